// The time hardware as the running machine uses it: which clock source
// keeps the time, which device ticks on each processor, how fast each
// ticks when idle, and the wall clock, printed for the boot checks to
// compare with the host.
#include <quarn/clockchips.h>
#include <quarn/clocksource.h>
#include <quarn/cpumask.h>
#include <quarn/hrtimer.h>
#include <quarn/kernel_stat.h>
#include <quarn/ktest.h>
#include <quarn/jiffies.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/tick.h>
#include <quarn/time.h>
#include <asm/pda.h>
#include <asm/page.h>

namespace {

// The clock source moves to the best one at the end of start-up and the
// processors to high-resolution mode at their next timer softirq; a TSC
// waits for the watchdog's first check, half a second later.
#define SETTLE_MS 3000

bool all_in_highres_mode(void)
{
	int cpu;
	for_each_online_cpu(cpu)
		if (!hrtimer_cpu_base_of(cpu)->hres_active)
			return false;
	return true;
}

void clock_source_and_tick_devices(struct ktest *t)
{
	for (int i = 0; i < SETTLE_MS / 10 && !all_in_highres_mode(); i++)
		msleep(10);
	static char buf[PAGE_SIZE];
	KEXPECT(t, current_clocksource_show(buf) > 1);
	if (char *nl = strchr(buf, '\n'))
		*nl = 0;
	printk(KERN_INFO "time_hw: clocksource %s\n", buf);
	// Only a continuous source carries high-resolution timers.
	KEXPECT(t, strcmp(buf, "jiffies") != 0);
	KEXPECT(t, all_in_highres_mode());

	int cpu;
	for_each_online_cpu(cpu) {
		struct clock_event_device *dev = tick_get_device(cpu)->evtdev;
		printk(KERN_INFO "time_hw: CPU%d tick device %s\n", cpu, dev ? dev->name : "none");
		KEXPECT(t, dev && !strcmp(dev->name, "lapic"));
		KEXPECT(t, dev && !(dev->features & CLOCK_EVT_FEAT_DUMMY));
	}
}

// A busy host holds up a processor past a tick now and then, and the ticks
// it missed are folded into one (jiffies still count them): each CPU must
// keep the rate in one of a few one-second windows, or, in a window where
// jiffies kept it, take at least nine ticks in ten itself.
#define TICK_WINDOWS 3
#define FOLDED_TICKS_FLOOR 900

void each_processor_ticks_1000_times_a_second(struct ktest *t)
{
	static u64 ticks[NR_CPUS], rates[NR_CPUS], irq_rates[NR_CPUS];
	static unsigned interrupts[NR_CPUS];
	static bool steady[NR_CPUS];
	int cpu;
	for_each_online_cpu(cpu)
		steady[cpu] = false;
	for (int w = 0; w < TICK_WINDOWS; w++) {
		for_each_online_cpu(cpu) {
			ticks[cpu] = kstat_cpu_ticks(cpu);
			interrupts[cpu] = cpu_pda(cpu)->apic_timer_irqs;
		}
		unsigned long j0 = jiffies;
		ktime_t start = ktime_get();
		msleep(1000);
		ktime_t took = ktime_get() - start;
		u64 jiffies_rate = (u64)(jiffies - j0) * NSEC_PER_SEC / (u64)took;
		bool jiffies_kept = jiffies_rate >= 980 && jiffies_rate <= 1020;
		printk(KERN_INFO "time_hw: jiffies advanced %llu a second\n", (unsigned long long)jiffies_rate);
		bool all = true;
		for_each_online_cpu(cpu) {
			u64 rate = (kstat_cpu_ticks(cpu) - ticks[cpu]) * NSEC_PER_SEC / (u64)took;
			unsigned irqs = cpu_pda(cpu)->apic_timer_irqs - interrupts[cpu];
			u64 irq_rate = irqs * NSEC_PER_SEC / (u64)took;
			printk(KERN_INFO "time_hw: CPU%d took %llu ticks a second, %u timer interrupts in %lld ns\n",
			       cpu, (unsigned long long)rate, irqs, (long long)took);
			// Each tick is an interrupt of the processor's own timer.
			bool kept = rate >= 980 || (jiffies_kept && rate >= FOLDED_TICKS_FLOOR);
			if (kept && rate <= 1020 && irq_rate + 20 >= rate) {
				steady[cpu] = true;
			} else {
				rates[cpu] = rate;
				irq_rates[cpu] = irq_rate;
			}
			all = all && steady[cpu];
		}
		if (all)
			break;
	}
	for_each_online_cpu(cpu)
		if (!steady[cpu])
			ktest_fail(t, __FILE__, __LINE__, "CPU%d ticks %llu times a second, %llu timer interrupts",
				   cpu, (unsigned long long)rates[cpu], (unsigned long long)irq_rates[cpu]);
}

void wall_clock_keeps_to_the_monotonic_clock(struct ktest *t)
{
	struct timespec wall0, wall1;
	getnstimeofday(&wall0);
	ktime_t mono0 = ktime_get();
	msleep(200);
	getnstimeofday(&wall1);
	ktime_t mono1 = ktime_get();
	printk(KERN_INFO "time_hw: wall clock %ld.%09ld\n", (long)wall1.tv_sec, (long)wall1.tv_nsec);
	s64 wall = timespec_to_ns(&wall1) - timespec_to_ns(&wall0);
	s64 mono = mono1 - mono0;
	// Both read one clock source; the reads lie a few microseconds apart.
	// (The sleep itself may end early by the clock: jiffies lag while a
	// busy host holds up the processor that advances them, and catch up.)
	if (wall - mono >= 1000000 || mono - wall >= 1000000 || mono <= 0)
		ktest_fail(t, __FILE__, __LINE__, "200 ms of sleep: %lld ns of wall clock, %lld ns monotonic",
			   (long long)wall, (long long)mono);
}

} // namespace

// Its rates hold on an idle host only: not part of "all".
KTEST_SUITE_EXPLICIT(time_hw, "time_hw", KTEST_LATE,
	    {"clock source and tick devices", clock_source_and_tick_devices},
	    {"each processor ticks 1000 times a second", each_processor_ticks_1000_times_a_second},
	    {"wall clock keeps to the monotonic clock", wall_clock_keeps_to_the_monotonic_clock});
