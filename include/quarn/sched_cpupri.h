#pragma once
// The CPU priority map: for each level of importance, the CPUs whose
// running work is at that level, so that a real-time task can find a CPU
// running something less important without visiting every run queue.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/spinlock.h>
#include <quarn/cpumask.h>
#include <quarn/bitops.h>
#include <quarn/atomic.h>

struct task_struct;

// Levels: idle 0, fair 1, real-time priority p at 101 - p; higher is
// more important. -1 marks a CPU that is in no level.
#define CPUPRI_NR_PRIORITIES 102
#define CPUPRI_INVALID -1
#define CPUPRI_IDLE 0
#define CPUPRI_NORMAL 1

struct cpupri_vec {
	irq_spinlock_t lock; // the scheduler tick and wake-ups from interrupts take it
	// under lock:
	int count;
	cpumask_t mask;
};

struct cpupri {
	struct cpupri_vec pri_to_cpu[CPUPRI_NR_PRIORITIES];
	// read without locks by cpupri_find: a hint, checked again under rq locks
	unsigned long pri_active[BITS_TO_LONGS(CPUPRI_NR_PRIORITIES)];
	int cpu_to_pri[NR_CPUS];
};
static_assert(BITS_TO_LONGS(CPUPRI_NR_PRIORITIES) == 2);

// The CPUs that balance real-time tasks among themselves. The real-time
// class marks its overloaded run queues here.
struct root_domain {
	atomic_t refcount;
	cpumask_t span;
	cpumask_t online;
	// rto_mask's bit is set before rto_count rises, with a store fence
	// between, so that a puller that sees the count sees the bit.
	cpumask_t rto_mask;
	atomic_t rto_count;
	struct cpupri cpupri;
};

EXTERN_C_BEGIN
int cpupri_convert_prio(int prio);
int cpupri_find(struct cpupri *cp, struct task_struct *p, cpumask_t *lowest_mask);
void cpupri_set(struct cpupri *cp, int cpu, int prio);
void cpupri_init(struct cpupri *cp);
EXTERN_C_END
