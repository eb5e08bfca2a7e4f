// CPU-time accounting on the real machine: a thread that spins in the
// kernel is charged system time, and its reported times follow its run time.
// A periodic tick advances jiffies once per charge; in high-resolution mode
// jiffies catch up on ticks a busy host delayed, while each charge is one
// tick the processor really took.
#include <quarn/jiffies.h>
#include <quarn/kernel_stat.h>
#include <quarn/hrtimer.h>
#include <quarn/ktest.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <asm/irqflags.h>

namespace {

// A task's system tick lands in the processor's system, irq or softirq
// count, by what the tick interrupted.
u64 system_time_all_cpus(void)
{
	u64 sum = 0;
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_online(cpu)) {
			struct cpu_usage_stat *cs = kstat_cpustat(cpu);
			sum += cs->system + cs->irq + cs->softirq;
		}
	return sum;
}

void spinning_is_charged_as_system_time(struct ktest *t)
{
	struct task_struct *p = current;
	u64 ut = task_utime(p), st = task_stime(p);
	unsigned long long run = task_sched_runtime(p);
	// Kernel code is not preempted: the spin stays on this processor.
	int cpu = smp_processor_id();
	bool hres = hrtimer_cpu_base_of(cpu)->hres_active;
	// Each set of counters is read between two ticks.
	unsigned long flags;
	local_irq_save(flags);
	u64 stime = p->stime, sys = system_time_all_cpus(), taken = kstat_cpu_ticks(cpu);
	local_irq_restore(flags);

	// A loaded host delivers fewer tick interrupts than jiffies advance
	// (one interrupt catches up several): spin on until enough came, giving
	// up only when none comes for a hang's worth of jiffies.
	unsigned long start = jiffies, last_tick = start;
	u64 seen = taken;
	while (jiffies - start < 300 || (kstat_cpu_ticks(cpu) - taken < 100 && jiffies - last_tick < KTEST_HANG_TICKS)) {
		if (kstat_cpu_ticks(cpu) != seen) {
			seen = kstat_cpu_ticks(cpu);
			last_tick = jiffies;
		}
		cpu_relax();
	}

	local_irq_save(flags);
	u64 ticks = p->stime - stime;
	taken = kstat_cpu_ticks(cpu) - taken;
	sys = system_time_all_cpus() - sys;
	local_irq_restore(flags);
	unsigned long long ran = task_sched_runtime(p) - run;
	printk(KERN_INFO "ktest: 300 jiffies of spinning: %llu system ticks of %llu taken, %llu ns run\n",
	       (unsigned long long)ticks, (unsigned long long)taken, ran);
	if (hres) {
		// A tick that found the processor in an interrupt or a software
		// interrupt is charged there.
		KEXPECT(t, ticks + 5 >= taken);
		KEXPECT(t, taken >= 100);
		KEXPECT(t, sys >= ticks);
	} else {
		KEXPECT(t, ticks >= 250);
		KEXPECT(t, sys >= 250);
	}
	KEXPECT(t, ran >= 250000000ull);

	u64 ut2 = task_utime(p), st2 = task_stime(p);
	KEXPECT(t, ut2 >= ut);
	KEXPECT(t, st2 >= st + 200);
	// Both are shares of the run time, in jiffies.
	KEXPECT(t, ut2 + st2 <= task_sched_runtime(p) / 1000000 + 2);
	KEXPECT(t, task_utime(p) == ut2 && task_stime(p) >= st2);
}

} // namespace

KTEST_SUITE(cpu_time, "cpu_time", KTEST_LATE, {"spinning is charged as system time", spinning_is_charged_as_system_time});
