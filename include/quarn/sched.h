#pragma once
// The task record's scheduling side and the scheduling calls the rest of
// the kernel makes; the run queues and the classes are the scheduler's own
// (kernel/sched_rq.h). The process code owns the rest of the task record.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/rbtree.h>
#include <quarn/bitops.h>
#include <quarn/spinlock.h>
#include <quarn/cpumask.h>
#include <quarn/atomic.h>
#include <quarn/list.h>
#include <quarn/plist.h>
#include <quarn/proportions.h>
#include <quarn/signal_types.h>
#include <quarn/capability.h>
#include <quarn/pid.h>
#include <quarn/resource.h>
#include <quarn/rcupdate.h>
#include <asm/pda.h>
#include <asm/thread_info.h>
#include <asm/thread_state.h>
#include <generated/syscall_handlers.h>

#define TASK_COMM_LEN 16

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

// Task flags.
#define TASK_STARTING 0x00000002
#define TASK_EXITING 0x00000004
#define TASK_EXIT_FUTEX_DONE 0x00000008
#define TASK_FORKED_NO_EXEC 0x00000040
#define TASK_USED_SUPERPRIV 0x00000100
#define TASK_DUMPCORE 0x00000200 // writing its own core
#define TASK_KILLED_BY_SIGNAL 0x00000400
#define TASK_IN_RECLAIM 0x00000800 // reclaiming: no recursion into reclaim, no watermarks
#define TASK_IS_FLUSHER 0x00001000 // a write-back thread
#define PF_FROZEN 0x00010000 // frozen for suspend; such a sleeper is not load
#define TASK_IS_KSWAPD 0x00040000 // a node's reclaim thread
#define TASK_IN_SWAPOFF 0x00080000 // running swap-off: the OOM killer's first choice
#define TASK_LESS_THROTTLE 0x00100000 // higher dirty limits: it writes for others
#define TASK_IS_KTHREAD 0x00200000
#define TASK_RANDOMIZE 0x00400000 // exec randomises the layout
#define TASK_MAY_SWAPWRITE 0x00800000 // may write to swap past congestion
#define TASK_CPU_BOUND 0x04000000

// Clone flags.
#define CSIGNAL 0x000000ff
#define CLONE_VM 0x00000100
#define CLONE_FS 0x00000200
#define CLONE_FILES 0x00000400
#define CLONE_SIGHAND 0x00000800
#define CLONE_PTRACE 0x00002000
#define CLONE_VFORK 0x00004000
#define CLONE_PARENT 0x00008000
#define CLONE_THREAD 0x00010000
#define CLONE_NEWNS 0x00020000
#define CLONE_SYSVSEM 0x00040000
#define CLONE_SETTLS 0x00080000
#define CLONE_PARENT_SETTID 0x00100000
#define CLONE_CHILD_CLEARTID 0x00200000
#define CLONE_UNTRACED 0x00800000
#define CLONE_CHILD_SETTID 0x01000000
#define CLONE_STOPPED 0x02000000
#define CLONE_NEWUTS 0x04000000
#define CLONE_NEWIPC 0x08000000
#define CLONE_NEWUSER 0x10000000
#define CLONE_NEWPID 0x20000000
#define CLONE_NEWNET 0x40000000
#define CLONE_IO 0x80000000ul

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

// A task's place in the real-time class.
struct sched_rt_entity {
	struct list_head run_list; // in its priority's list, empty when not queued
	u64 timeout;		   // ticks run since it last slept
	unsigned int time_slice;   // round-robin ticks left
	int nr_cpus_allowed;	   // CPUs in cpus_allowed
	struct sched_rt_entity *back; // none: there is no group scheduling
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

struct bio;
struct sched_class;
struct completion;
struct mm_struct;
struct entry_regs;
struct robust_list_head;
struct pi_record;
struct user_struct;
struct group_info;
struct fs_struct;
struct files_struct;
struct pipe_inode_info;
struct nsproxy;
struct sem_undo_list;
struct signal_struct;
struct sighand_struct;

// The first five fields keep their order: the boot task's initialisers
// list them positionally.
struct key;
struct utrace;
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
	irq_spinlock_t pi_lock; // after a held rt_mutex's wait_lock, before any rq lock
	// under pi_lock:
	struct plist_head pi_waiters; // the top waiter of each rt_mutex held
	struct rt_waiter *pi_blocked_on;
	// the mutex checks' record of the waiter the task sleeps in:
	struct mutex_waiter *blocked_on;
	// Filesystem-exclusive sections held (super-block locks): the I/O
	// scheduler lifts the task's queue while any is held. 0 at fork.
	atomic_t fs_excl;

	// Life and kinship, under tasklist_lock.
	atomic_t usage;
	int tgid;
	int exit_state;
	int exit_code;
	int exit_signal;
	struct task_struct *real_parent, *parent, *group_leader;
	struct list_head children, sibling;
	struct list_head tasks;
	struct mm_struct *mm, *active_mm;
	spinlock_t alloc_lock;
	u64 utime, stime, utimescaled, stimescaled, gtime, prev_utime, prev_stime;
	u64 nvcsw, nivcsw;
	u64 start_time;
	struct completion *vfork_done;
	int *set_child_tid, *clear_child_tid;

	// Futexes, the task's own (pi_state_list also under pi_lock):
	struct robust_list_head *robust_list; // user pointer
	u32 compat_robust_list;		      // 32-bit user pointer
	struct list_head pi_state_list;	      // pi_records of the futexes it owns
	struct pi_record *pi_state_cache;     // a spare

	// Credentials, changed only by the task itself:
	u32 uid, euid, suid, fsuid;
	u32 gid, egid, sgid, fsgid;
	kernel_cap_t cap_effective, cap_inheritable, cap_permitted, cap_bset;
	unsigned int securebits;
	void *security; // the security module's data
	struct sem_undo_list *sysvsem_undo; // shared with CLONE_SYSVSEM; under the list's own count

	// Supplementary groups (none when absent), replaced under alloc_lock:
	struct group_info *group_info;

	// Ids and owner: links under tasklist_lock (read under RCU); the user
	// record changes only in the task itself.
	struct pid_link pids[PIDTYPE_MAX];
	struct user_struct *user;
	// Keys: the assumed authorisation key and the thread keyring (under
	// alloc_lock), and the request-key default, only reported.
	struct key *request_key_auth;
	struct key *thread_keyring;
	unsigned char jit_keyring;

	int pdeath_signal; // sent to the task when its parent dies

	// Process life (fork, exit, wait); the links under tasklist_lock,
	// fs and files replaced under alloc_lock:
	struct fs_struct *fs;
	struct files_struct *files; // the descriptor table; none for some kernel threads
	struct list_head thread_group; // ring of the group's threads (RCU-safe)
	u32 parent_exec_id, self_exec_id;
	unsigned int did_exec : 1;
	u64 min_flt, maj_flt;
	u64 real_start_time;
	struct rcu_head rcu; // the final put after a grace period
	u64 it_prof_expires, it_virt_expires, it_sched_expires; // CPU-time timers
	struct list_head cpu_timers[3];

	// The program format: the current image's loader (for core dumps).
	struct binary_format *binfmt;

	// Namespaces and personality, changed only by the task itself; the
	// namespace record is published for RCU readers.
	struct nsproxy *nsproxy;
	unsigned int personality; // the low byte picks the execution domain

	// Signals, under sighand->siglock (the stack and filter only the task's own):
	sigset_t blocked, real_blocked, saved_sigmask;
	struct sigpending pending;
	unsigned long sas_ss_sp;
	size_t sas_ss_size;
	int (*notifier)(void *priv);
	void *notifier_data;
	sigset_t *notifier_mask;
	struct siginfo *last_siginfo; // of the current tracing stop
	u8 fault_notify;	      // children dying of a fatal signal send SIGUSR1
	struct signal_struct *signal;
	struct sighand_struct *sighand;

	// Block I/O, only the task itself (and its creator before it runs):
	struct io_context *io_context;
	// Bios submitted while this task's own submission runs, done after it
	// (tail set while one runs); empty outside a submission.
	struct bio *bio_list, **bio_tail;

	// Direct splices, only the task itself: their pipe, made on first use
	// and freed at exit (never copied at fork):
	struct pipe_inode_info *splice_pipe;

	// The journal handle the task has open, the task's own (none at fork).
	void *journal_info;

	// Descriptor lists waiting while the task destroys one (none outside).
	struct list_head *scm_work_list;

	// Out-of-memory and the system page, the task's own (copied at fork):
	s8 oomkilladj;	  // -17 exempt; else a power-of-two score scale
	s16 syspage_slot; // time slot in the system page, 0 for none

	// Path-name lookup, the task's own: links nested now, links this lookup.
	int link_count, total_link_count;

	// Process tracing, under tasklist_lock: the ptrace word (PT_*), the
	// tracer's list of its tracees and the link in it; the event message.
	unsigned int ptrace;
	struct list_head ptraced, ptrace_entry;
	unsigned long ptrace_message;
	int seccomp; // secure-computing mode: the task's own, inherited at fork
	// The tracing engine's record (changed under alloc_lock, read under
	// RCU) and the union of its engines' events.
	struct utrace *utrace;
	unsigned long utrace_flags;
	// The hung-task scan's record (under tasklist_lock read by one scanner):
	// the switch count and the time unit it was last seen at (0: not yet).
	u64 last_switch_count, last_switch_timestamp;
	// The block tracer's start count when this task's name was last noted.
	unsigned int btrace_seq;

	// Memory management, the task's own: the reclaim it runs (pages the
	// slab gives back meanwhile), the device it is writing to (reclaim may
	// write there while it is congested), and its share of recent page
	// dirtying. None of the first two at fork.
	struct reclaim_state *reclaim_state;
	struct backing_dev_info *backing_dev_info;
	struct prop_local_single dirties;

	struct thread_state thread;
};

// A thread's process group and session are its group leader's.
static inline struct pid *task_pid(struct task_struct *t) { return t->pids[PIDTYPE_PID].pid; }
static inline struct pid *task_tgid(struct task_struct *t) { return t->group_leader->pids[PIDTYPE_PID].pid; }
static inline struct pid *task_pgrp(struct task_struct *t) { return t->group_leader->pids[PIDTYPE_PGID].pid; }
static inline struct pid *task_session(struct task_struct *t) { return t->group_leader->pids[PIDTYPE_SID].pid; }

static inline struct thread_info *task_thread_info(const struct task_struct *p)
{
	return (struct thread_info *)p->stack;
}
static inline int task_cpu(const struct task_struct *p) { return task_thread_info(p)->cpu; }
static inline void __set_task_cpu(struct task_struct *p, int cpu) { task_thread_info(p)->cpu = cpu; }
static inline int test_tsk_thread_flag(struct task_struct *p, int flag)
{
	return test_ti_thread_flag(task_thread_info(p), flag);
}
static inline void set_tsk_ti_flag(struct task_struct *p, int flag) { set_ti_thread_flag(task_thread_info(p), flag); }
static inline void clear_tsk_ti_flag(struct task_struct *p, int flag)
{
	clear_ti_thread_flag(task_thread_info(p), flag);
}
static inline int test_tsk_need_resched(struct task_struct *p) { return test_tsk_thread_flag(p, TI_NEED_RESCHED); }
static inline void set_tsk_need_resched(struct task_struct *p)
{
	set_ti_thread_flag(task_thread_info(p), TI_NEED_RESCHED);
}
static inline void clear_tsk_need_resched(struct task_struct *p)
{
	clear_ti_thread_flag(task_thread_info(p), TI_NEED_RESCHED);
}
static inline int tsk_is_polling(const struct task_struct *p)
{
	return (READ_ONCE(task_thread_info(p)->status) & TST_POLLING) != 0;
}

union thread_union {
	struct thread_info thread_info;
	unsigned long stack[THREAD_SIZE / sizeof(long)];
};

#define MAX_SCHEDULE_TIMEOUT 0x7fffffffffffffffl

EXTERN_C_BEGIN
extern struct task_struct init_task;
extern union thread_union init_thread_union;
int need_resched(void);

// Priorities.
int normal_prio(struct task_struct *p);
void set_user_nice(struct task_struct *p, long nice);
int task_nice(const struct task_struct *p);
int task_prio(const struct task_struct *p);
int idle_cpu(int cpu);

// Placement and the scheduler's side of processor hot-plug.
void set_task_cpu(struct task_struct *p, int new_cpu);
void sched_exec(void);
void sched_idle_next(void);

// Counters over CPUs, read without locks.
unsigned long nr_running(void);
// /proc/schedstat's text.
struct seq_file;
int show_schedstat(struct seq_file *seq, void *v);
unsigned long nr_active(void);
unsigned long nr_uninterruptible(void);
unsigned long long nr_context_switches(void);
unsigned long nr_iowait(void);

// Voluntary rescheduling points.
void yield(void);
void io_schedule(void);
long io_schedule_timeout(long timeout);

// Real-time class and policy calls.
struct timespec;
struct sched_param {
	int sched_priority;
};
[[nodiscard]] int sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param);
[[nodiscard]] int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param);
void normalize_rt_tasks(void);
// Prints the tasks whose state has a bit of the filter (0: every task).
void show_state_filter(unsigned long state_filter);
int can_nice(const struct task_struct *p, int nice);
struct task_struct *find_process_by_pid(int pid);
// The same into kernel memory, for the 32-bit form.
[[nodiscard]] long sched_rr_interval(int pid, struct timespec *interval);
[[nodiscard]] long sched_setaffinity(int pid, const cpumask_t *new_mask);
[[nodiscard]] long sched_getaffinity(int pid, cpumask_t *mask);
// The caller's effective user id is the task's real or effective one.
int sched_same_owner(struct task_struct *p);

// Built with the context switch; declared here for the sleeping paths.
void schedule(void);
long schedule_timeout(long timeout);
int try_to_wake_up(struct task_struct *p, unsigned int state, int sync);
int wake_up_process(struct task_struct *p);
// The reschedule interrupt comes with the other processors.
void smp_send_reschedule(int cpu);
unsigned long long sched_clock_cpu(int cpu);
int signal_pending(struct task_struct *p);
int fatal_signal_pending(struct task_struct *p);
void __might_sleep(const char *file, int line);
#ifdef QUARN_HOST
#define might_sleep() __might_sleep(__FILE__, __LINE__)
#else
// __might_sleep's first test inline (atomic or interrupts off, the bit
// 0x10000000 of an active preemption aside): a caller that may sleep
// makes no call.
#define might_sleep()                                                                                      \
	do {                                                                                                 \
		if (unlikely((current_thread_info()->preempt_count & ~0x10000000u) || irqs_disabled()))       \
			__might_sleep(__FILE__, __LINE__);                                                   \
	} while (0)
#endif
// The scheduler's processor bring-up and take-down, and moving a task to
// the processors it may run on.
void sched_init_smp(void);
void idle_task_exit(void);
[[nodiscard]] int set_cpus_allowed_ptr(struct task_struct *p, const cpumask_t *new_mask);
// Scheduling domains: the power-saving levels that shape them (0, or 1
// to pack tasks on fewer cores or threads).
extern int sched_mc_power_savings, sched_smt_power_savings;
// The CPU class's files of the two levels (smt: the thread level's):
// "%u\n" of the level; a write whose first character is not 0 or 1 is
// -EINVAL, else the level changes, every domain is rebuilt and the count
// is returned.
ssize_t sched_power_savings_show(char *page, int smt);
[[nodiscard]] ssize_t sched_power_savings_store(const char *buf, size_t count, int smt);

// Task life: creation, the task list and exit.
extern irq_rwlock_t tasklist_lock; // read in interrupts: written with them off
extern int nr_threads;
extern int max_threads;
extern unsigned long total_forks;
[[nodiscard]] long do_fork(unsigned long clone_flags, unsigned long stack_start, struct entry_regs *regs,
	     unsigned long stack_size, user_out<int> parent_tidptr, user_out<int> child_tidptr);
struct task_struct *copy_process(unsigned long clone_flags, unsigned long stack_start,
				 struct entry_regs *regs, unsigned long stack_size,
				 user_out<int> child_tidptr, int idle_pid, int trace);
[[nodiscard]] long kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
__noreturn void do_exit(long code);
__noreturn void complete_and_exit(struct completion *comp, long code);
void __put_task_struct(struct task_struct *t);
void free_task(struct task_struct *t);
void init_task_pi(struct task_struct *p); // a new task's priority-inheritance state
void release_task(struct task_struct *p);
__noreturn void do_group_exit(int exit_code);
// Under tasklist_lock; -1 when the child is now to reap itself.
int do_notify_parent(struct task_struct *tsk, int sig);
int is_current_pgrp_orphaned(void);
struct pid *session_of_pgrp(struct pid *pgrp);
void __set_special_pids(struct pid *pid);
void __cleanup_sighand(struct sighand_struct *sighand);
void __cleanup_signal(struct signal_struct *sig);
__noreturn void sys_exit(int error_code);
__noreturn void sys_exit_group(int error_code);
struct rusage;
struct siginfo;
// waitid's which: any child, a pid, a process group.
#define P_ALL 0
#define P_PID 1
#define P_PGID 2
// wait4 with the usage record (when not null) in kernel memory; the status
// still goes to the user's address.
[[nodiscard]] long wait4_kernel_usage(int upid, user_out<int> stat_addr, int options, struct rusage *ru);
// waitid with both records (each may be null) in kernel memory.
[[nodiscard]] long waitid_kernel_records(int which, int upid, struct siginfo *infop, int options, struct rusage *ru);
int nr_processes(void);
// The idle task of a processor being brought up, or an error pointer.
struct task_struct *fork_idle(int cpu);
void sched_fork(struct task_struct *p, unsigned long clone_flags);
void wake_up_new_task(struct task_struct *p, unsigned long clone_flags);
void schedule_tail(struct task_struct *prev);
void scheduler_tick(void);
int wake_up_state(struct task_struct *p, unsigned int state);
unsigned long wait_task_inactive(struct task_struct *p, long match_state);
void kick_process(struct task_struct *p);
int in_sched_functions(unsigned long addr);
void init_idle(struct task_struct *idle, int cpu);
void init_idle_bootup_task(struct task_struct *idle);
__noreturn void idle_loop(void);
int _cond_resched(void);
int cond_resched_lock(spinlock_t *lock);
int cond_resched_softirq(void);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_killable(long timeout);
void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);
extern int scheduler_running;

// The soft-lockup watchdog.
void touch_softlockup_watchdog(void);
void softlockup_check_tick(void);

// Address spaces: a reference held by a task that borrows one.
void mmgrab(struct mm_struct *mm);
void mmdrop(struct mm_struct *mm);
// Frees the record when the last mm_count reference goes.
void __mmdrop(struct mm_struct *mm);

// Per-task CPU-time timers, checked every tick.
void run_posix_cpu_timers(struct task_struct *p);

// Priority changes for priority inheritance.
void rt_mutex_setprio(struct task_struct *p, int prio);
EXTERN_C_END

static inline struct task_struct *get_current(void) { return read_pda(pcurrent); }
#define current get_current()

static inline void get_task_struct(struct task_struct *t) { atomic_inc(&t->usage); }
static inline void put_task_struct(struct task_struct *t)
{
	if (atomic_dec_and_test(&t->usage))
		__put_task_struct(t);
}

// Thread-group leaders, the boot task first.
#define next_task(p) list_entry((p)->tasks.next, struct task_struct, tasks)
#define for_each_process(p) for (p = &init_task; (p = next_task(p)) != &init_task;)

// The threads of a group: a ring through thread_group, walked under
// tasklist_lock or RCU.
static inline struct task_struct *next_thread(const struct task_struct *p)
{
	return list_entry(rcu_dereference(p->thread_group.next), struct task_struct, thread_group);
}
#define while_each_thread(g, t) while ((t = next_thread(t)) != g)
static inline int thread_group_leader(const struct task_struct *p) { return p->group_leader == p; }
static inline int thread_group_empty(const struct task_struct *p) { return list_empty(&p->thread_group); }
static inline int same_thread_group(const struct task_struct *a, const struct task_struct *b)
{
	return a->group_leader == b->group_leader;
}
// A detached task tells nobody of its exit and reaps itself.
static inline int task_detached(const struct task_struct *p) { return p->exit_signal == -1; }
// Traced by a task other than its real parent.
static inline bool ptrace_reparented(const struct task_struct *p) { return p->real_parent != p->parent; }

#define cond_resched() _cond_resched()

// The state store is ordered before the caller's later loads.
#define set_current_state(s) ((void)__atomic_exchange_n(&current->state, (long)(s), __ATOMIC_SEQ_CST))
#define __set_current_state(s) (current->state = (s))
