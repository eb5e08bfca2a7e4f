#pragma once
// The run queues, the scheduling classes and the queueing calls: only the
// scheduler's own files (and their tests) use them. The task record and
// the calls that the rest of the kernel makes live in <quarn/sched.h>.
#include <quarn/sched.h>
#include <quarn/hrtimer.h>
#include <quarn/smp.h>
#include <quarn/percpu.h>
#include <asm/irqflags.h>
#include <asm/tsc.h>

// The fair class's queue. There is no group scheduling: every entity is
// a task. The running entity is not in the tree.
struct cfs_rq {
	struct load_weight load;
	u64 nr_running;
	u64 exec_clock;
	u64 min_vruntime;
	u64 pair_start;
	struct rb_root timeline;
	struct rb_node *leftmost;
	struct list_head tasks;
	struct list_head *balance_cursor;
	struct sched_entity *curr;
	struct sched_entity *next;
	u64 nr_spread_over;
	// The inverses last computed for the queue's weight, newest first: by
	// the next pick the weight mostly comes back to one of two values
	// (two tasks switching, each the only one queued in turn).
	struct load_weight inv_memo[2];
};

// One FIFO list per real-time priority. Bit MAX_RT_PRIO stays set, so
// that the first set bit of an empty array is MAX_RT_PRIO.
struct rt_prio_array {
	unsigned long bitmap[BITS_TO_LONGS(MAX_RT_PRIO + 1)];
	struct list_head queue[MAX_RT_PRIO];
};

// The real-time class's queue, under the rq lock; the runtime fields
// also under rt_runtime_lock, taken after the rq lock.
struct rt_rq {
	struct rt_prio_array active;
	unsigned long rt_nr_running;
	int highest_prio; // MAX_RT_PRIO when empty
	unsigned long nr_migratory; // queued tasks allowed on more than one CPU
	int overloaded; // marked in the root domain's rto_mask
	// under rt_runtime_lock:
	int rt_throttled;
	u64 rt_time; // ns run in this period
	s64 rt_runtime; // ns allowed per period, RUNTIME_INF for no limit
	spinlock_t rt_runtime_lock;
};

struct mm_struct;
#include "sched_domain.h"

struct rq {
	spinlock_t lock;
	// under lock:
	u64 nr_running;
	u64 cpu_load[5];
	u8 idle_at_tick;
	struct load_weight load;
	u64 nr_load_updates;
	u64 nr_switches;
	struct cfs_rq cfs;
	struct rt_rq rt;
	// only the sum over CPUs means anything:
	u64 nr_uninterruptible;
	struct task_struct *curr, *idle;
	u64 next_balance;
	struct mm_struct *retired_mm;
	u64 clock;
	atomic_t nr_iowait;
	struct root_domain *root;
	struct sched_domain *domain;
	int active_balance, push_cpu;
	int cpu;
	int online;
	u64 avg_load_per_task;
	struct task_struct *migration_thread;
	struct list_head migration_queue;
	// The high-resolution tick: armed only on the rq's own processor; a
	// start from elsewhere goes there through hrtick_csd with its expiry.
	struct hrtimer hrtick_timer;
	struct call_single_data hrtick_csd;
	ktime_t hrtick_expires;
	int hrtick_pending;
	struct sched_info rq_sched_info;
	u32 yld_exp_empty, yld_act_empty, yld_both_empty, yld_count;
	u32 sched_switch, sched_count, sched_goidle;
	u32 ttwu_count, ttwu_local, bkl_count;
};

// How the core talks to a class. Every slot but next may be empty; the
// idle class's pick_next never returns none.
struct sched_class {
	const struct sched_class *next;
	void (*enqueue)(struct rq *rq, struct task_struct *p, int wakeup);
	void (*dequeue)(struct rq *rq, struct task_struct *p, int sleep);
	void (*yield)(struct rq *rq);
	int (*select_rq)(struct task_struct *p, int sync);
	void (*check_preempt)(struct rq *rq, struct task_struct *p);
	struct task_struct *(*pick_next)(struct rq *rq);
	void (*put_prev)(struct rq *rq, struct task_struct *p);
	unsigned long (*load_balance)(struct rq *this_rq, int this_cpu, struct rq *busiest,
				      unsigned long max_load_move, struct sched_domain *sd,
				      int idle, int *all_pinned, int *this_best_prio);
	int (*move_one)(struct rq *this_rq, int this_cpu, struct rq *busiest,
			struct sched_domain *sd, int idle);
	void (*pre_sched)(struct rq *rq, struct task_struct *prev);
	void (*post_sched)(struct rq *rq);
	void (*task_woken)(struct rq *rq, struct task_struct *p);
	void (*set_curr)(struct rq *rq);
	void (*tick)(struct rq *rq, struct task_struct *p, int queued);
	void (*task_new)(struct rq *rq, struct task_struct *p);
	void (*set_cpus_allowed)(struct task_struct *p, const cpumask_t *mask);
	void (*rq_online)(struct rq *rq);
	void (*rq_offline)(struct rq *rq);
	void (*switched_from)(struct rq *rq, struct task_struct *p, int running);
	void (*switched_to)(struct rq *rq, struct task_struct *p, int running);
	void (*prio_changed)(struct rq *rq, struct task_struct *p, int oldprio, int running);
};

// Fair-class feature bits.
#define SCHED_FEAT_NEW_FAIR_SLEEPERS (1u << 0)
#define SCHED_FEAT_NORMALIZED_SLEEPER (1u << 1)
#define SCHED_FEAT_WAKEUP_PREEMPT (1u << 2)
#define SCHED_FEAT_START_DEBIT (1u << 3)
#define SCHED_FEAT_AFFINE_WAKEUPS (1u << 4)
#define SCHED_FEAT_CACHE_HOT_BUDDY (1u << 5)
#define SCHED_FEAT_SYNC_WAKEUPS (1u << 6)
#define SCHED_FEAT_HRTICK (1u << 7)
#define SCHED_FEAT_DOUBLE_TICK (1u << 8)
#define SCHED_FEAT_ASYM_GRAN (1u << 9)
#define SCHED_FEAT_LB_BIAS (1u << 10)
#define SCHED_FEAT_LB_WAKEUP_UPDATE (1u << 11)
#define SCHED_FEAT_ASYM_EFF_LOAD (1u << 12)
#define sched_feat(x) (sysctl_sched_features & SCHED_FEAT_##x)

struct ctl_table;
struct file;

EXTERN_C_BEGIN
// The class chain, highest first.
extern const struct sched_class rt_sched_class;
extern const struct sched_class fair_sched_class;
extern const struct sched_class idle_sched_class;
#define sched_class_highest (&rt_sched_class)

extern const u32 nice_weight_table[40];
extern const u32 nice_inverse_table[40];

// Fair-class tunables.
extern unsigned int sysctl_sched_latency;
extern unsigned int sysctl_sched_min_granularity;
extern unsigned int sysctl_sched_wakeup_granularity;
extern unsigned int sysctl_sched_child_runs_first;
extern unsigned int sysctl_sched_compat_yield;
extern unsigned int sysctl_sched_features;
extern unsigned int sysctl_sched_shares_ratelimit;
extern unsigned int sched_nr_latency;
[[nodiscard]] int sched_nr_latency_handler(struct ctl_table *table, int write, struct file *filp, void *buffer,
			     size_t *lenp, long long *ppos);

// Run queues.
#ifdef QUARN_HOST
struct rq *cpu_rq(int cpu);
struct rq *this_rq(void);
struct rq *task_rq(struct task_struct *p);
#endif
void init_rq(struct rq *rq, int cpu);
void init_cfs_rq(struct cfs_rq *cfs_rq);
#ifdef QUARN_HOST
void update_rq_clock(struct rq *rq);
static inline void update_this_rq_clock(struct rq *rq) { update_rq_clock(rq); }
#endif
#ifdef QUARN_HOST
struct rq *task_rq_lock(struct task_struct *p, unsigned long *flags);
void task_rq_unlock(struct rq *rq, unsigned long *flags);
#endif
void double_rq_lock(struct rq *rq1, struct rq *rq2);
void double_rq_unlock(struct rq *rq1, struct rq *rq2);
int double_lock_balance(struct rq *this_rq, struct rq *busiest);
int runqueue_is_locked(void);

// Weights and priorities.
u64 scale_delta(u64 delta_exec, u64 weight, struct load_weight *lw);
void set_load_weight(struct task_struct *p);
int effective_prio(struct task_struct *p);
struct task_struct *idle_task(int cpu);
int task_is_current(struct task_struct *p);

// Queueing, for the classes and migration.
void enqueue_task(struct rq *rq, struct task_struct *p, int wakeup);
void dequeue_task(struct rq *rq, struct task_struct *p, int sleep);
void activate_task(struct rq *rq, struct task_struct *p, int wakeup);
void deactivate_task(struct rq *rq, struct task_struct *p, int sleep);
void resched_task(struct task_struct *p);
void check_preempt_curr(struct rq *rq, struct task_struct *p);
struct task_struct *pick_next_task(struct rq *rq, struct task_struct *prev);

// Load of one CPU, for balancing.
unsigned long cpu_avg_load_per_task(int cpu);
unsigned long weighted_cpuload(int cpu);

// The real-time class's slice and bandwidth.
#define DEF_TIMESLICE 100 // round-robin slice in ticks: 100 ms at 1000 ticks a second
#define RUNTIME_INF ((s64)-1)
extern int sysctl_sched_rt_period;  // us
extern int sysctl_sched_rt_runtime; // us, negative for no limit
void init_rt_rq(struct rt_rq *rt_rq, struct rq *rq);
void init_rt_bandwidth_defaults(void);
[[nodiscard]] int rt_bandwidth_sysctl_handler(struct ctl_table *table, int write, struct file *filp, void *buffer,
				size_t *lenp, long long *ppos);
void __setscheduler(struct rq *rq, struct task_struct *p, int policy, int prio);
struct notifier_block;
// The real-time runtime's CPU notifier.
int update_runtime(struct notifier_block *nfb, unsigned long action, void *hcpu);

// Balancing and the high-resolution tick.
int sched_balance_self(int cpu, int flag);
void idle_balance(int this_cpu, struct rq *this_rq);
void active_load_balance(struct rq *busiest_rq, int busiest_cpu);
// Balancing over the domains, for the classes and the tests.
struct softirq_action;
extern unsigned int sysctl_sched_migration_cost; // ns; -1 always cache-hot, 0 never
extern unsigned int sysctl_sched_nr_migrate;	 // tasks a pass examines
void run_rebalance_domains(struct softirq_action *h);
int load_balance(int this_cpu, struct rq *this_rq, struct sched_domain *sd, int idle, int *balance);
struct sched_group *find_busiest_group(struct sched_domain *sd, int this_cpu, unsigned long *imbalance,
				       int idle, int *sd_idle, const cpumask_t *cpus, int *balance);
struct rq *find_busiest_queue(struct sched_group *group, int idle, unsigned long imbalance,
			      const cpumask_t *cpus);
int task_hot(struct task_struct *p, u64 now, struct sched_domain *sd);
int can_migrate_task(struct task_struct *p, struct rq *rq, int this_cpu, struct sched_domain *sd, int idle,
		     int *all_pinned);
void pull_task(struct rq *src_rq, struct task_struct *p, struct rq *this_rq, int this_cpu);
int select_task_rq_fair(struct task_struct *p, int sync);
void set_rq_online(struct rq *rq);
void set_rq_offline(struct rq *rq);
void hrtick_clear(struct rq *rq);
int hotplug_hrtick(struct notifier_block *nfb, unsigned long action, void *hcpu);
void init_rq_hrtick(struct rq *rq);
// Whether the rq may end slices with the high-resolution tick, and the
// start of that tick delay ns from now (rq lock held).
int hrtick_enabled(struct rq *rq);
void hrtick_start(struct rq *rq, u64 delay);
u64 sched_slice(struct cfs_rq *cfs_rq, struct sched_entity *se);
EXTERN_C_END

// The scheduler clock's per-CPU record. Written by its own processor with
// interrupts off, so the tick and the local reads never overlap and need
// no lock; other processors only move `clock` forward, by
// compare-and-exchange, which the local update uses too.
// No lock: only the owning processor writes the tick fields, with
// interrupts off, and clock only ever moves forward by compare-exchange, so
// a remote reader that moves it can neither tear nor move it back.
struct sched_clock_data {
	u64 tick_raw;
	u64 tick_gtod;
	u64 clock;
};
DECLARE_PER_CPU(struct sched_clock_data, sched_clock_data);
extern int sched_clock_running;

// One tick at the programmed interval timer's real rate.
#define TICK_NSEC_WINDOW 999848ull

static inline bool sched_clock_advance(u64 *clock, u64 *seen, u64 value)
{
	return __atomic_compare_exchange_n(clock, seen, value, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

static inline u64 sched_clock_wrap_max(u64 x, u64 y) { return (s64)(x - y) > 0 ? x : y; }
static inline u64 sched_clock_wrap_min(u64 x, u64 y) { return (s64)(x - y) < 0 ? x : y; }

// The clock of this processor's record at raw reading now.
static __always_inline u64 sched_clock_update(struct sched_clock_data *scd, u64 now)
{
	s64 delta = now - scd->tick_raw;
	if (delta < 0)
		delta = 0;
	u64 old = __atomic_load_n(&scd->clock, __ATOMIC_RELAXED), clock;
	// The usual reading: past the last clock, within the tick's window and
	// the last clock within it too. The clamps below give it unchanged.
	u64 raw = scd->tick_gtod + delta, top = scd->tick_gtod + TICK_NSEC_WINDOW;
	if (likely((s64)(raw - old) > 0 && (s64)(raw - top) <= 0 && (s64)(old - top) <= 0) &&
	    sched_clock_advance(&scd->clock, &old, raw))
		return raw;
	do {
		u64 min_clock = sched_clock_wrap_max(scd->tick_gtod, old);
		u64 max_clock = sched_clock_wrap_max(old, scd->tick_gtod + TICK_NSEC_WINDOW);
		clock = sched_clock_wrap_min(sched_clock_wrap_max(scd->tick_gtod + delta, min_clock), max_clock);
	} while (!sched_clock_advance(&scd->clock, &old, clock));
	return clock;
}

#ifndef QUARN_HOST
// Inline: every switch and wake-up asks several times.
DECLARE_PER_CPU(struct rq, runqueues);
static inline struct rq *cpu_rq(int cpu) { return &per_cpu(runqueues, cpu); }
static inline struct rq *this_rq(void) { return &__get_cpu_var(runqueues); }
static inline struct rq *task_rq(struct task_struct *p) { return cpu_rq(task_cpu(p)); }

// sched_clock_cpu of this processor for a caller that has interrupts off,
// without the call and the checks that this makes true.
static __always_inline u64 sched_clock_this_cpu(void)
{
	if (likely(sched_clock_running && !tsc_off))
		return sched_clock_update(&__get_cpu_var(sched_clock_data), sched_clock_irqs_off());
	return sched_clock_cpu(smp_processor_id());
}

static __always_inline void update_rq_clock(struct rq *rq)
{
	if (likely(irqs_disabled() && rq->cpu == (int)smp_processor_id()))
		rq->clock = sched_clock_this_cpu();
	else
		rq->clock = sched_clock_cpu(rq->cpu);
}

// rq is this processor's and interrupts are off.
static __always_inline void update_this_rq_clock(struct rq *rq) { rq->clock = sched_clock_this_cpu(); }

// The rq p is on, locked with interrupts saved and off; p may move until
// the lock is held, hence the retry.
static inline struct rq *task_rq_lock(struct task_struct *p, unsigned long *flags)
{
	for (;;) {
		unsigned long f;
		local_irq_save(f);
		struct rq *rq = task_rq(p);
		spin_lock(&rq->lock);
		// Each rq is its CPU's: comparing the numbers saves the table.
		if (likely(task_cpu(p) == rq->cpu)) {
			*flags = f;
			return rq;
		}
		spin_unlock(&rq->lock);
		local_irq_restore(f);
	}
}

static inline void task_rq_unlock(struct rq *rq, unsigned long *flags)
{
	spin_unlock(&rq->lock);
	local_irq_restore(*flags);
}
#endif

// d * w / lw->weight, by multiplying with the cached inverse. The product
// is narrowed first when it would not fit 32 bits, losing 16 bits of the
// fraction rather than overflowing. Inline for the fair class, which asks
// several times a switch; scale_delta wraps it.
static __always_inline u64 inverse_weight(u64 weight)
{
	return weight >= (1ull << 32) ? 1 : 1 + ((1ull << 32) - weight / 2) / (weight + 1);
}

static __always_inline u64 __scale_delta(u64 delta_exec, u64 weight, struct load_weight *lw)
{
	if (!lw->inv_weight)
		lw->inv_weight = inverse_weight(lw->weight);
	u64 t = delta_exec * weight;
	if (t > (1ull << 32))
		return ((((t + (1ull << 15)) >> 16) * lw->inv_weight) + (1ull << 15)) >> 16;
	return (t * lw->inv_weight + (1ull << 31)) >> 32;
}

// The class calls the queueing steps make; schedule and the wake-up give
// the steps a form that calls the fair class in place.
struct sched_class_calls {
	static __always_inline void enqueue(struct rq *rq, struct task_struct *p, int wakeup)
	{
		p->sched_class->enqueue(rq, p, wakeup);
	}
	static __always_inline void dequeue(struct rq *rq, struct task_struct *p, int sleep)
	{
		p->sched_class->dequeue(rq, p, sleep);
	}
};

// The queueing steps, inline for schedule and the wake-up; the C calls of
// the same names wrap them.
template <class Calls = sched_class_calls>
static __always_inline void __enqueue_task(struct rq *rq, struct task_struct *p, int wakeup)
{
	if (!p->sched_info.last_queued)
		p->sched_info.last_queued = rq->clock;
	Calls::enqueue(rq, p, wakeup);
	p->se.on_rq = 1;
}

template <class Calls = sched_class_calls>
static __always_inline void __dequeue_task(struct rq *rq, struct task_struct *p, int sleep)
{
	if (sleep && p->se.last_wakeup) {
		s64 diff = (s64)(p->se.sum_exec_runtime - p->se.last_wakeup - p->se.avg_overlap);
		p->se.avg_overlap += (u64)(diff >> 3);
		p->se.last_wakeup = 0;
	}
	if (p->sched_info.last_queued) {
		u64 delta = rq->clock - p->sched_info.last_queued;
		p->sched_info.run_delay += delta;
		rq->rq_sched_info.run_delay += delta;
		p->sched_info.last_queued = 0;
	}
	Calls::dequeue(rq, p, sleep);
	p->se.on_rq = 0;
}

static __always_inline int task_contributes_to_load(const struct task_struct *p)
{
	return (p->state & TASK_UNINTERRUPTIBLE) && !(p->flags & PF_FROZEN);
}

template <class Calls = sched_class_calls>
static __always_inline void __activate_task(struct rq *rq, struct task_struct *p, int wakeup)
{
	if (task_contributes_to_load(p))
		rq->nr_uninterruptible--;
	__enqueue_task<Calls>(rq, p, wakeup);
	rq->nr_running++;
}

template <class Calls = sched_class_calls>
static __always_inline void __deactivate_task(struct rq *rq, struct task_struct *p, int sleep)
{
	if (task_contributes_to_load(p))
		rq->nr_uninterruptible++;
	__dequeue_task<Calls>(rq, p, sleep);
	rq->nr_running--;
}
