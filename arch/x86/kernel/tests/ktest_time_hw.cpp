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

// What a processor has taken by a moment of the guest's clock, read on
// that processor with interrupts off once none of its ticks is due: every
// period before the moment is then charged, however late the host let
// its timer interrupt through.
struct tick_sample {
	ktime_t at;
	u64 ticks, jiffies;
	unsigned irqs;
};

// A tick due this long and still not taken is a tick that never comes.
#define TICK_DUE_LIMIT_NS (10 * NSEC_PER_SEC)

bool sample_ticks(struct ktest *t, int cpu, struct tick_sample *s)
{
	cpumask_t only = cpumask_of_cpu(cpu);
	if (set_cpus_allowed_ptr(current, &only) || smp_processor_id() != cpu) {
		ktest_fail(t, __FILE__, __LINE__, "could not move to CPU%d", cpu);
		return false;
	}
	const struct hrtimer *tick = &tick_get_tick_sched(cpu)->sched_timer;
	for (ktime_t first = ktime_get();;) {
		unsigned long flags;
		local_irq_save(flags);
		s->at = ktime_get();
		ktime_t due = tick->expires;
		s->ticks = kstat_cpu_ticks(cpu);
		s->jiffies = jiffies_64;
		s->irqs = cpu_pda(cpu)->apic_timer_irqs;
		local_irq_restore(flags);
		if (due > s->at)
			return true;
		if (s->at - first > TICK_DUE_LIMIT_NS) {
			ktest_fail(t, __FILE__, __LINE__, "CPU%d: its tick due at %lld ns never came", cpu,
				   (long long)due);
			return false;
		}
		cpu_relax();
	}
}

u64 per_second(u64 count, ktime_t took) { return count * NSEC_PER_SEC / (u64)took; }

void each_processor_ticks_1000_times_a_second(struct ktest *t)
{
	static struct tick_sample before[NR_CPUS], after[NR_CPUS];
	cpumask_t allowed = current->cpus_allowed;
	int cpu;
	bool sampled = true;
	for_each_online_cpu(cpu)
		sampled = sampled && sample_ticks(t, cpu, &before[cpu]);
	msleep(1000);
	for_each_online_cpu(cpu)
		sampled = sampled && sample_ticks(t, cpu, &after[cpu]);
	KEXPECT_EQ(t, set_cpus_allowed_ptr(current, &allowed), 0);
	if (!sampled)
		return;
	for_each_online_cpu(cpu) {
		ktime_t took = after[cpu].at - before[cpu].at;
		u64 rate = per_second(after[cpu].ticks - before[cpu].ticks, took);
		unsigned irqs = after[cpu].irqs - before[cpu].irqs;
		printk(KERN_INFO "time_hw: CPU%d took %llu ticks a second, %u timer interrupts in %lld ns\n",
		       cpu, (unsigned long long)rate, irqs, (long long)took);
		// The periods a held-up processor missed come with the interrupt
		// that ends the hold-up, so interrupts may be fewer than ticks.
		if (rate < 980 || rate > 1020 || !irqs)
			ktest_fail(t, __FILE__, __LINE__, "CPU%d ticks %llu times a second, %u timer interrupts", cpu,
				   (unsigned long long)rate, irqs);
		if (cpu == timekeeping_cpu) {
			u64 jiffies_rate = per_second(after[cpu].jiffies - before[cpu].jiffies, took);
			printk(KERN_INFO "time_hw: jiffies advanced %llu a second\n", (unsigned long long)jiffies_rate);
			KEXPECT(t, jiffies_rate >= 980 && jiffies_rate <= 1020);
		}
	}
}

// A wall-clock read and a monotonic one between two wall-clock reads: the
// clocks' offset lies between the two wall reads' offsets. A host that
// holds the processor up between reads only widens that bracket.
struct clock_offset {
	s64 low, high;
};

struct clock_offset read_clock_offset(void)
{
	struct clock_offset best = {0, 0};
	for (int i = 0; i < 100; i++) {
		struct timespec w0, w1;
		getnstimeofday(&w0);
		ktime_t mono = ktime_get();
		getnstimeofday(&w1);
		struct clock_offset o = {timespec_to_ns(&w0) - mono, timespec_to_ns(&w1) - mono};
		if (!i || o.high - o.low < best.high - best.low)
			best = o;
		if (best.high - best.low < 10000)
			break;
	}
	return best;
}

void wall_clock_keeps_to_the_monotonic_clock(struct ktest *t)
{
	struct clock_offset o0 = read_clock_offset();
	ktime_t mono0 = ktime_get();
	msleep(200);
	struct timespec wall1;
	getnstimeofday(&wall1);
	ktime_t mono1 = ktime_get();
	struct clock_offset o1 = read_clock_offset();
	printk(KERN_INFO "time_hw: wall clock %ld.%09ld\n", (long)wall1.tv_sec, (long)wall1.tv_nsec);
	// Both read one clock source, so over the sleep their offset moves by
	// less than a millisecond. (The sleep itself may end early by the
	// clock: jiffies lag while a busy host holds up the processor that
	// advances them, and catch up.)
	s64 least = o1.low > o0.high ? o1.low - o0.high : o0.low > o1.high ? o0.low - o1.high : 0;
	if (least >= 1000000 || mono1 <= mono0)
		ktest_fail(t, __FILE__, __LINE__, "200 ms of sleep: the wall clock moved %lld ns from the monotonic one",
			   (long long)least);
}

} // namespace

// It wants every processor ticking from its local APIC in high-resolution
// mode: not part of "all".
KTEST_SUITE_EXPLICIT(time_hw, "time_hw", KTEST_LATE,
	    {"clock source and tick devices", clock_source_and_tick_devices},
	    {"each processor ticks 1000 times a second", each_processor_ticks_1000_times_a_second},
	    {"wall clock keeps to the monotonic clock", wall_clock_keeps_to_the_monotonic_clock});
