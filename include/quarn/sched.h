#pragma once
// The task record's scheduling side, the run queues and the scheduling
// classes. The process code owns the rest of the task record.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/rbtree.h>
#include <quarn/bitops.h>
#include <quarn/spinlock.h>
#include <quarn/cpumask.h>
#include <asm/pda.h>

#define TASK_COMM_LEN 16
#define THREAD_SIZE 8192

// Task states: bit flags, tested with masks.
#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2
#define TASK_STOPPED 4
#define TASK_TRACED 8
#define EXIT_ZOMBIE 16
#define EXIT_DEAD 32
#define TASK_DEAD 64
#define TASK_WAKEKILL 128
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_NORMAL_SLEEP (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)
#define TASK_ANY_STATE (TASK_NORMAL_SLEEP | TASK_STOPPED | TASK_TRACED)

// Letters of task dumps, by lowest set state bit plus one.
#define TASK_STATE_TO_CHAR_STR "RSDTtZX"

// Task flag: frozen for suspend; such a sleeper is not load.
#define PF_FROZEN 0x00010000

// Scheduling policies (user ABI numbers; 4 is invalid).
#define POLICY_NORMAL 0
#define POLICY_FIFO 1
#define POLICY_RR 2
#define POLICY_BATCH 3
#define POLICY_IDLE 5

// One priority scale: 0..99 real time, 100..139 fair (120 + nice), 140 idle.
#define MAX_USER_RT_PRIO 100
#define MAX_RT_PRIO MAX_USER_RT_PRIO
#define MAX_PRIO (MAX_RT_PRIO + 40)
#define IDLE_PRIO MAX_PRIO
#define NICE_0_PRIO (MAX_RT_PRIO + 20)
#define NICE_TO_PRIO(nice) (NICE_0_PRIO + (nice))
#define PRIO_TO_NICE(prio) ((prio) - NICE_0_PRIO)

#define NICE_0_LOAD 1024ul
#define WEIGHT_RT 177522ul
#define WMULT_RT 24194ul
#define WEIGHT_IDLEPRIO 2ul
#define WMULT_IDLEPRIO 2147483648ul

// inv_weight is 2^32 / weight, 0 while not computed.
struct load_weight {
	u64 weight;
	u64 inv_weight;
};

struct sched_entity {
	struct load_weight load;
	struct rb_node tree_node;
	struct list_head rq_link;
	int on_rq;
	u64 exec_start;
	u64 sum_exec_runtime;
	u64 vruntime;
	u64 slice_start;
	u64 last_wakeup;
	u64 avg_overlap;
	u64 wait_start, wait_max, wait_count, wait_sum;
	u64 sleep_start, sleep_max, sum_sleep_runtime;
	u64 block_start, block_max;
	u64 exec_max, slice_max;
	u64 nr_migrations, nr_migrations_cold, nr_failed_migrations_affine,
		nr_failed_migrations_running, nr_failed_migrations_hot, nr_forced_migrations,
		nr_forced2_migrations;
	u64 nr_wakeups, nr_wakeups_sync, nr_wakeups_migrate, nr_wakeups_local,
		nr_wakeups_remote, nr_wakeups_affine, nr_wakeups_affine_attempts,
		nr_wakeups_passive, nr_wakeups_idle;
};

// The real-time class fills this in.
struct sched_rt_entity {
	struct list_head run_list;
	unsigned int time_slice;
	int nr_cpus_allowed;
};

// last_arrival and last_queued are rq clock stamps, 0 meaning none.
struct sched_info {
	u64 run_count;
	u64 cpu_time;
	u64 run_delay;
	u64 last_arrival;
	u64 last_queued;
	u32 bkl_count;
};

struct sched_class;

// The first five fields keep their order: the boot task's initialisers
// list them positionally.
struct task_struct {
	volatile long state;
	void *stack;
	int lock_depth;
	int pid;
	char comm[TASK_COMM_LEN];
	unsigned int flags;

	// scheduling, under the task's rq lock:
	int prio, static_prio, normal_prio;
	unsigned int rt_priority;
	const struct sched_class *sched_class;
	struct sched_entity se;
	struct sched_rt_entity rt;
	unsigned int policy;
	cpumask_t cpus_allowed;
	struct sched_info sched_info;
	u64 nr_voluntary_switches, nr_involuntary_switches;

	// Priority inheritance (the rt_mutex code's fields go here).

	// Stand-ins for the thread information's CPU number, flags and status
	// until it exists; only the accessors below touch them.
	int sched_cpu;
	unsigned long sched_ti_flags;
	unsigned long sched_ti_status;
};

#define TI_NEED_RESCHED 3
#define TST_POLLING 4

static inline int task_cpu(const struct task_struct *p) { return p->sched_cpu; }
static inline void __set_task_cpu(struct task_struct *p, int cpu) { p->sched_cpu = cpu; }
static inline int test_tsk_need_resched(struct task_struct *p)
{
	return test_bit(TI_NEED_RESCHED, &p->sched_ti_flags);
}
static inline void set_tsk_need_resched(struct task_struct *p)
{
	set_bit(TI_NEED_RESCHED, &p->sched_ti_flags);
}
static inline void clear_tsk_need_resched(struct task_struct *p)
{
	clear_bit(TI_NEED_RESCHED, &p->sched_ti_flags);
}
static inline int tsk_is_polling(const struct task_struct *p)
{
	return (READ_ONCE(p->sched_ti_status) & TST_POLLING) != 0;
}

union thread_union {
	struct task_struct *task;
	unsigned long stack[THREAD_SIZE / sizeof(long)];
};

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
};

// The real-time class fills this in.
struct rt_rq {
	unsigned long rt_nr_running;
};

struct mm_struct;
struct root_domain;
struct sched_domain;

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

#define MAX_SCHEDULE_TIMEOUT 0x7fffffffffffffffl

struct ctl_table;
struct file;

EXTERN_C_BEGIN
extern struct task_struct init_task;
extern union thread_union init_thread_union;
int need_resched(void);

// The class chain, highest first.
extern const struct sched_class rt_sched_class;
extern const struct sched_class fair_sched_class;
extern const struct sched_class idle_sched_class;
#define sched_class_highest (&rt_sched_class)

extern const u32 prio_to_weight[40];
extern const u32 prio_to_wmult[40];

// Fair-class tunables.
extern unsigned int sysctl_sched_latency;
extern unsigned int sysctl_sched_min_granularity;
extern unsigned int sysctl_sched_wakeup_granularity;
extern unsigned int sysctl_sched_child_runs_first;
extern unsigned int sysctl_sched_compat_yield;
extern unsigned int sysctl_sched_features;
extern unsigned int sysctl_sched_shares_ratelimit;
extern unsigned int sched_nr_latency;
int sched_nr_latency_handler(struct ctl_table *table, int write, struct file *filp, void *buffer,
			     size_t *lenp, long long *ppos);

// Run queues.
struct rq *cpu_rq(int cpu);
struct rq *this_rq(void);
struct rq *task_rq(struct task_struct *p);
void init_rq(struct rq *rq, int cpu);
void init_cfs_rq(struct cfs_rq *cfs_rq);
void update_rq_clock(struct rq *rq);
struct rq *task_rq_lock(struct task_struct *p, unsigned long *flags);
void task_rq_unlock(struct rq *rq, unsigned long *flags);
void double_rq_lock(struct rq *rq1, struct rq *rq2);
void double_rq_unlock(struct rq *rq1, struct rq *rq2);
int double_lock_balance(struct rq *this_rq, struct rq *busiest);
int runqueue_is_locked(void);

// Weights and priorities.
u64 scale_delta(u64 delta_exec, u64 weight, struct load_weight *lw);
void set_load_weight(struct task_struct *p);
int normal_prio(struct task_struct *p);
int effective_prio(struct task_struct *p);
void set_user_nice(struct task_struct *p, long nice);
int task_nice(const struct task_struct *p);
int task_prio(const struct task_struct *p);
int idle_cpu(int cpu);
struct task_struct *idle_task(int cpu);
int task_is_current(struct task_struct *p);

// Queueing, for the classes and migration.
void enqueue_task(struct rq *rq, struct task_struct *p, int wakeup);
void dequeue_task(struct rq *rq, struct task_struct *p, int sleep);
void activate_task(struct rq *rq, struct task_struct *p, int wakeup);
void deactivate_task(struct rq *rq, struct task_struct *p, int sleep);
void set_task_cpu(struct task_struct *p, int new_cpu);
void resched_task(struct task_struct *p);
void check_preempt_curr(struct rq *rq, struct task_struct *p);

// Counters over CPUs, read without locks.
unsigned long nr_running(void);
unsigned long nr_active(void);
unsigned long nr_uninterruptible(void);
unsigned long long nr_context_switches(void);
unsigned long nr_iowait(void);
unsigned long cpu_avg_load_per_task(int cpu);
unsigned long weighted_cpuload(int cpu);

// Voluntary rescheduling points.
long sys_sched_yield(void);
void yield(void);
void io_schedule(void);
long io_schedule_timeout(long timeout);

// Built with the context switch; declared here for the sleeping paths.
void schedule(void);
long schedule_timeout(long timeout);
int try_to_wake_up(struct task_struct *p, unsigned int state, int sync);
int wake_up_process(struct task_struct *p);
void smp_send_reschedule(int cpu);
unsigned long long sched_clock_cpu(int cpu);
int signal_pending(struct task_struct *p);
int fatal_signal_pending(struct task_struct *p);
void __might_sleep(const char *file, int line);

// Priority changes for priority inheritance.
void rt_mutex_setprio(struct task_struct *p, int prio);
int rt_mutex_getprio(struct task_struct *p);
EXTERN_C_END

static inline struct task_struct *get_current(void) { return read_pda(pcurrent); }
#define current get_current()

// The state store is ordered before the caller's later loads.
#define set_current_state(s) ((void)__atomic_exchange_n(&current->state, (long)(s), __ATOMIC_SEQ_CST))
#define __set_current_state(s) (current->state = (s))
