#pragma once
// Per-CPU kernel statistics: CPU time in jiffies, and how many interrupts
// of each line the processor took.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/percpu.h>
#include <quarn/irq.h>

struct cpu_usage_stat {
	u64 user, nice, system, softirq, irq, idle, iowait, steal, guest;
};

struct kernel_stat {
	struct cpu_usage_stat cpustat;
	unsigned int irqs[NR_IRQS];
};

// Each processor writes only its own copy, without atomics.
DECLARE_PER_CPU(struct kernel_stat, kstat);
#define kstat_cpu(cpu) per_cpu(kstat, cpu)
#define kstat_this_cpu __get_cpu_var(kstat)

struct task_struct;

EXTERN_C_BEGIN
struct cpu_usage_stat *kstat_cpustat(int cpu);
void account_user_time(struct task_struct *p, u64 t);
void account_user_time_scaled(struct task_struct *p, u64 t);
void account_system_time(struct task_struct *p, int hardirq_offset, u64 t);
void account_system_time_scaled(struct task_struct *p, u64 t);
void account_steal_time(struct task_struct *p, u64 t);
void sched_clock_init(void);
unsigned long long sched_clock(void);
unsigned long long sched_clock_cpu(int cpu);
void sched_clock_tick(void);
void sched_clock_idle_sleep_event(void);
void sched_clock_idle_wakeup_event(u64 delta_ns);
unsigned long long cpu_clock(int cpu);
unsigned long long task_sched_runtime(struct task_struct *p);
u64 task_utime(struct task_struct *p);
u64 task_stime(struct task_struct *p);
u64 task_gtime(struct task_struct *p);
EXTERN_C_END

// The ticks a processor took: each is charged to one of these, idle
// included.
static inline u64 kstat_cpu_ticks(int cpu)
{
	const struct cpu_usage_stat *s = kstat_cpustat(cpu);
	return s->user + s->nice + s->system + s->softirq + s->irq + s->idle + s->iowait + s->steal;
}
