// The scheduler's per-CPU nanosecond clock, built from the raw processor
// clock and kept monotonic and near the global time by the tick; and the
// CPU-time accounting the tick feeds.
#include <quarn/kernel_stat.h>
#include "sched_rq.h"
#include <quarn/hardirq.h>
#include <quarn/ktime.h>
#include <quarn/jiffies.h>
#include <quarn/percpu.h>
#include <quarn/bug.h>
#include <asm/irqflags.h>
#include <quarn/time.h>
#include <asm/tsc.h>

// The per-CPU record (struct sched_clock_data) is in sched_rq.h, whose
// inline fast read shares update_clock with the calls here.
DEFINE_PER_CPU(struct sched_clock_data, sched_clock_data);
int sched_clock_running;

extern "C" void sched_clock_init(void)
{
	u64 now = ktime_get();
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		struct sched_clock_data *scd = &per_cpu(sched_clock_data, cpu);
		scd->tick_raw = 0;
		scd->tick_gtod = scd->clock = now;
	}
	sched_clock_running = 1;
}

// The whole read: the warning for a caller with interrupts on, the clock
// without the TSC, another processor's clock.
static noinline u64 sched_clock_cpu_slow(int cpu)
{
	WARN_ON_ONCE(!irqs_disabled());
	u64 now = sched_clock_irqs_off();
	struct sched_clock_data *my = &__get_cpu_var(sched_clock_data);
	struct sched_clock_data *scd = &per_cpu(sched_clock_data, cpu);
	u64 mine = sched_clock_update(my, now);
	if (scd == my)
		return mine;
	// Both move forward together: the one behind takes the other's value.
	u64 theirs = __atomic_load_n(&scd->clock, __ATOMIC_RELAXED);
	while ((s64)(theirs - mine) < 0)
		if (sched_clock_advance(&scd->clock, &theirs, mine))
			return mine;
	u64 seen = mine;
	while ((s64)(theirs - seen) > 0 && !sched_clock_advance(&my->clock, &seen, theirs))
		;
	return theirs;
}

// The common case inline: this processor's clock from the TSC, interrupts
// off; it makes no call, so it needs no frame.
extern "C" unsigned long long sched_clock_cpu(int cpu)
{
	if (unlikely(!sched_clock_running))
		return 0;
	if (likely(!tsc_off && irqs_disabled() && cpu == (int)smp_processor_id())) {
		u32 lo, hi;
		__asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
		u64 now = ((((u64)hi << 32) | lo) * __get_cpu_var(tsc_ns_scale)) >> TSC_NS_SCALE_SHIFT;
		return sched_clock_update(&__get_cpu_var(sched_clock_data), now);
	}
	return sched_clock_cpu_slow(cpu);
}

extern "C" void sched_clock_tick(void)
{
	if (unlikely(!sched_clock_running))
		return;
	WARN_ON_ONCE(!irqs_disabled());
	u64 gtod = ktime_get();
	u64 raw = sched_clock();
	struct sched_clock_data *scd = &__get_cpu_var(sched_clock_data);
	scd->tick_raw = raw;
	scd->tick_gtod = gtod;
	sched_clock_update(scd, raw);
}

extern "C" void sched_clock_idle_sleep_event(void) { (void)sched_clock_cpu(smp_processor_id()); }

extern "C" void sched_clock_idle_wakeup_event(u64 delta_ns)
{
	if (timekeeping_frozen)
		return;
	sched_clock_tick();
	touch_softlockup_watchdog();
}

extern "C" unsigned long long cpu_clock(int cpu)
{
	unsigned long flags;
	local_irq_save(flags);
	unsigned long long clock = sched_clock_cpu(cpu);
	local_irq_restore(flags);
	return clock;
}

// CPU-time accounting, in jiffies.
#define TASK_GUEST 0x10

extern "C" void account_user_time(struct task_struct *p, u64 t)
{
	struct cpu_usage_stat *cs = &kstat_this_cpu.cpustat;
	p->utime += t;
	if (task_nice(p) > 0)
		cs->nice += t;
	else
		cs->user += t;
}

extern "C" void account_user_time_scaled(struct task_struct *p, u64 t) { p->utimescaled += t; }

static void account_idle_or_iowait(struct cpu_usage_stat *cs, u64 t)
{
	if (atomic_read(&this_rq()->nr_iowait) > 0)
		cs->iowait += t;
	else
		cs->idle += t;
}

extern "C" void account_system_time(struct task_struct *p, int hardirq_offset, u64 t)
{
	struct cpu_usage_stat *cs = &kstat_this_cpu.cpustat;
	if ((p->flags & TASK_GUEST) && ((int)(preempt_count() & 0xfffff00) - hardirq_offset) == 0) {
		p->utime += t;
		p->gtime += t;
		cs->user += t;
		cs->guest += t;
		return;
	}
	p->stime += t;
	if ((int)(preempt_count() & HARDIRQ_MASK) - hardirq_offset)
		cs->irq += t;
	else if (preempt_count() & SOFTIRQ_MASK)
		cs->softirq += t;
	else if (p != this_rq()->idle)
		cs->system += t;
	else
		account_idle_or_iowait(cs, t);
}

extern "C" void account_system_time_scaled(struct task_struct *p, u64 t) { p->stimescaled += t; }

extern "C" void account_steal_time(struct task_struct *p, u64 t)
{
	struct cpu_usage_stat *cs = &kstat_this_cpu.cpustat;
	if (p == this_rq()->idle) {
		p->stime += t;
		account_idle_or_iowait(cs, t);
	} else {
		cs->steal += t;
	}
}

extern "C" unsigned long long task_sched_runtime(struct task_struct *p)
{
	unsigned long flags;
	struct rq *rq = task_rq_lock(p, &flags);
	u64 ns = p->se.sum_exec_runtime;
	if (task_is_current(p)) {
		update_rq_clock(rq);
		s64 delta = rq->clock - p->se.exec_start;
		if (delta > 0)
			ns += delta;
	}
	task_rq_unlock(rq, &flags);
	return ns;
}

// The user/system split of the sampled ticks applied to the precise run
// time; both results only ever grow.
extern "C" u64 task_utime(struct task_struct *p)
{
	u64 u = jiffies_to_clock_t(p->utime), s = jiffies_to_clock_t(p->stime);
	u64 r = nsec_to_clock_t(p->se.sum_exec_runtime);
	// Full-width divisor: a truncated one could be 0 for a non-zero sum.
	if (u + s)
		r = r * u / (u + s);
	u64 j = clock_t_to_jiffies(r);
	if (j > p->prev_utime)
		p->prev_utime = j;
	return p->prev_utime;
}

extern "C" u64 task_stime(struct task_struct *p)
{
	s64 s = (s64)(nsec_to_clock_t(p->se.sum_exec_runtime) - jiffies_to_clock_t(task_utime(p)));
	if (s >= 0) {
		u64 j = clock_t_to_jiffies(s);
		if (j > p->prev_stime)
			p->prev_stime = j;
	}
	return p->prev_stime;
}

extern "C" u64 task_gtime(struct task_struct *p) { return p->gtime; }
