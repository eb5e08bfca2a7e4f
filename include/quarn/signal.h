#pragma once
// Signals: the records of a thread group's signal state, the constants of
// the signal and wait calls, and the calls that send, deliver and wait.
#include <quarn/signal_types.h>
#include <quarn/atomic.h>
#include <quarn/spinlock.h>
#include <quarn/wait.h>
#include <quarn/hrtimer.h>
#include <quarn/resource.h>
#include <generated/syscall_handlers.h>

// Class marks in si_code's upper half; user memory sees only the low half.
#define __SI_MASK 0xffff0000u
#define __SI_KILL (0 << 16)
#define __SI_TIMER (1 << 16)
#define __SI_POLL (2 << 16)
#define __SI_FAULT (3 << 16)
#define __SI_CHLD (4 << 16)
#define __SI_RT (5 << 16)
#define __SI_MESGQ (6 << 16)

// si_code values; a negative code came from user space.
#define SI_USER 0
#define SI_KERNEL 0x80
#define SI_QUEUE (-1)
#define SI_TIMER (__SI_TIMER | (-2 & 0xffff))
#define SI_MESGQ (__SI_MESGQ | (-3 & 0xffff))
#define SI_ASYNCIO (-4)
#define SI_SIGIO (-5)
#define SI_TKILL (-6)
#define SI_FROMUSER(info) ((info)->si_code <= 0)

// Fault codes of the trap table.
#define ILL_ILLOPN (__SI_FAULT | 2)
#define ILL_ILLADR (__SI_FAULT | 3)
#define ILL_PRVOPC (__SI_FAULT | 5)
#define ILL_COPROC (__SI_FAULT | 7)
#define ILL_BADSTK (__SI_FAULT | 8)
#define FPE_INTDIV (__SI_FAULT | 1)
#define FPE_INTOVF (__SI_FAULT | 2)
#define FPE_FLTDIV (__SI_FAULT | 3)
#define FPE_FLTOVF (__SI_FAULT | 4)
#define FPE_FLTUND (__SI_FAULT | 5)
#define FPE_FLTRES (__SI_FAULT | 6)
#define FPE_FLTINV (__SI_FAULT | 7)
#define FPE_FLTSUB (__SI_FAULT | 8)
#define SEGV_MAPERR (__SI_FAULT | 1)
#define SEGV_ACCERR (__SI_FAULT | 2)
#define BUS_ADRALN (__SI_FAULT | 1)
#define BUS_ADRERR (__SI_FAULT | 2)
#define TRAP_BRKPT (__SI_FAULT | 1)
#define TRAP_TRACE (__SI_FAULT | 2)
#define TRAP_HWBKPT (__SI_FAULT | 4)

// Child codes of SIGCHLD.
#define CLD_EXITED (__SI_CHLD | 1)
#define CLD_KILLED (__SI_CHLD | 2)
#define CLD_DUMPED (__SI_CHLD | 3)
#define CLD_TRAPPED (__SI_CHLD | 4)
#define CLD_STOPPED (__SI_CHLD | 5)
#define CLD_CONTINUED (__SI_CHLD | 6)

// Wait options.
#define WNOHANG 0x00000001
#define WUNTRACED 0x00000002
#define WSTOPPED WUNTRACED
#define WEXITED 0x00000004
#define WCONTINUED 0x00000008
#define WNOWAIT 0x01000000
#define __WNOTHREAD 0x20000000
#define __WALL 0x40000000
#define __WCLONE 0x80000000u

// Action flags.
#define SA_NOCLDSTOP 0x00000001ul
#define SA_NOCLDWAIT 0x00000002ul
#define SA_SIGINFO 0x00000004ul
#define SA_RESTORER 0x04000000ul
#define SA_ONSTACK 0x08000000ul
#define SA_RESTART 0x10000000ul
#define SA_NODEFER 0x40000000ul
#define SA_RESETHAND 0x80000000ul

// Handlers that are not addresses; 2 is a kernel thread's own handling.
typedef void (*__sighandler_t)(int);
#define SIG_DFL ((__sighandler_t)0)
#define SIG_IGN ((__sighandler_t)1)
#define SIG_KTHREAD ((__sighandler_t)2)
#define SIG_ERR ((__sighandler_t)-1)

// sigprocmask's how.
#define SIG_BLOCK 0
#define SIG_UNBLOCK 1
#define SIG_SETMASK 2

// The alternate stack.
#define SS_ONSTACK 1
#define SS_DISABLE 2
#define MINSIGSTKSZ 2048

// In place of a siginfo pointer when sending.
#define SEND_SIG_NOINFO ((struct siginfo *)0)
#define SEND_SIG_PRIV ((struct siginfo *)1)
#define SEND_SIG_FORCED ((struct siginfo *)2)

// sigqueue flags.
#define SIGQUEUE_PREALLOC 0x1

// signal_struct flags.
#define SIGNAL_STOP_STOPPED 0x00000001
#define SIGNAL_STOP_DEQUEUED 0x00000002
#define SIGNAL_STOP_CONTINUED 0x00000004
#define SIGNAL_GROUP_EXIT 0x00000008
#define SIGNAL_CLD_STOPPED 0x00000010
#define SIGNAL_CLD_CONTINUED 0x00000020
#define SIGNAL_UNKILLABLE 0x00000040

struct task_struct;
struct user_struct;
struct pid;
struct key;
struct tty_struct;
struct entry_regs;

// One queued instance.
struct sigqueue {
	struct list_head list;
	int flags;
	struct siginfo info;
	struct user_struct *user; // charged for it, with a reference
};

// The action as rt_sigaction passes it, 32 bytes.
struct sigaction {
	__sighandler_t sa_handler;
	unsigned long sa_flags;
	void (*sa_restorer)(void);
	sigset_t sa_mask;
};
static_assert(sizeof(struct sigaction) == 32);
static_assert(__builtin_offsetof(struct sigaction, sa_flags) == 8);
static_assert(__builtin_offsetof(struct sigaction, sa_restorer) == 16);
static_assert(__builtin_offsetof(struct sigaction, sa_mask) == 24);

struct k_sigaction {
	struct sigaction sa;
};

// The alternate stack as sigaltstack passes it, 24 bytes.
typedef struct sigaltstack {
	void *ss_sp;
	int ss_flags;
	size_t ss_size;
} stack_t;
static_assert(sizeof(stack_t) == 24);
static_assert(__builtin_offsetof(stack_t, ss_flags) == 8);
static_assert(__builtin_offsetof(stack_t, ss_size) == 16);

// The actions, shared by the tasks of CLONE_SIGHAND.
struct sighand_struct {
	atomic_t count;
	struct k_sigaction action[_NSIG];
	irq_spinlock_t siglock; // all signal state of the tasks sharing this table
	wait_queue_head_t signalfd_wqh;
};
EXTERN_C struct kmem_cache *sighand_cachep; // "sighand_cache", made by the process caches' start-up

// One per thread group; everything below count and live is under the
// group's siglock unless marked.
struct signal_struct {
	atomic_t count; // threads not yet released
	atomic_t live;	// threads not yet exiting
	wait_queue_head_t wait_chldexit;
	struct task_struct *curr_target; // where the search for a waker starts
	struct sigpending shared_pending;
	int group_exit_code;
	struct task_struct *group_exit_task; // waits for the others to die (exec)
	int notify_count;
	int group_stop_count; // threads still to stop
	unsigned int flags;

	// Interval and POSIX timers.
	struct list_head posix_timers;
	struct hrtimer real_timer;
	struct pid *leader_pid;
	ktime_t it_real_incr;
	u64 it_prof_expires, it_virt_expires;
	u64 it_prof_incr, it_virt_incr;

	// Job control, under tasklist_lock.
	int pgrp;
	int session;
	struct pid *tty_old_pgrp;
	int leader; // session leader
	struct tty_struct *tty;

	// Accounting: the dead threads' sums, then the reaped children's.
	u64 utime, stime, cutime, cstime;
	u64 gtime, cgtime;
	u64 nvcsw, nivcsw, cnvcsw, cnivcsw;
	u64 min_flt, maj_flt, cmin_flt, cmaj_flt;
	u64 inblock, oublock, cinblock, coublock;
	u64 sum_sched_runtime;

	// Resource limits, under the group leader's alloc_lock.
	struct rlimit rlim[RLIM_NLIMITS];

	struct list_head cpu_timers[3];

	// Key rings, changed under siglock.
	struct key *session_keyring;
	struct key *process_keyring;
};

// The boot task's group records.
extern "C" struct signal_struct init_signals;
extern "C" struct sighand_struct init_sighand;

// Signals whose default action is to ignore, to stop, or to dump core.
#define SIG_KERNEL_ONLY_MASK (sigmask(SIGKILL) | sigmask(SIGSTOP))
#define SIG_KERNEL_STOP_MASK (sigmask(SIGSTOP) | sigmask(SIGTSTP) | sigmask(SIGTTIN) | sigmask(SIGTTOU))
#define SIG_KERNEL_IGNORE_MASK (sigmask(SIGCHLD) | sigmask(SIGCONT) | sigmask(SIGURG) | sigmask(SIGWINCH))
#define SIG_KERNEL_COREDUMP_MASK                                                                   \
	(sigmask(SIGQUIT) | sigmask(SIGILL) | sigmask(SIGTRAP) | sigmask(SIGABRT) | sigmask(SIGBUS) | \
	 sigmask(SIGFPE) | sigmask(SIGSEGV) | sigmask(SIGALRM) | sigmask(SIGXCPU) | sigmask(SIGXFSZ) | \
	 sigmask(SIGSYS))
static inline int sig_in_mask(int sig, sigset_t mask) { return sig < SIGRTMIN && (mask & sigmask(sig)); }
static inline int sig_kernel_only(int sig) { return sig_in_mask(sig, SIG_KERNEL_ONLY_MASK); }
static inline int sig_kernel_stop(int sig) { return sig_in_mask(sig, SIG_KERNEL_STOP_MASK); }
static inline int sig_kernel_ignore(int sig) { return sig_in_mask(sig, SIG_KERNEL_IGNORE_MASK); }
static inline int sig_kernel_coredump(int sig) { return sig_in_mask(sig, SIG_KERNEL_COREDUMP_MASK); }
static inline int valid_signal(unsigned long sig) { return sig <= _NSIG; }

struct restart_block;
struct timespec;

EXTERN_C_BEGIN
extern int print_fatal_signals;

// Sending (0 or a negated error).
[[nodiscard]] int send_sig_info(int sig, struct siginfo *info, struct task_struct *p);
[[nodiscard]] int send_sig(int sig, struct task_struct *p, int priv);
[[nodiscard]] int force_sig_info(int sig, struct siginfo *info, struct task_struct *p);
void force_sig(int sig, struct task_struct *p);
void force_sig_specific(int sig, struct task_struct *p);
int force_sigsegv(int sig, struct task_struct *p);
[[nodiscard]] int group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p);
[[nodiscard]] int __group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p);
[[nodiscard]] int kill_pid_info(int sig, struct siginfo *info, struct pid *pid);
[[nodiscard]] int kill_proc_info(int sig, struct siginfo *info, int nr);
[[nodiscard]] int kill_pid(struct pid *pid, int sig, int priv);
[[nodiscard]] int kill_pgrp(struct pid *pid, int sig, int priv);
[[nodiscard]] int __kill_pgrp_info(int sig, struct siginfo *info, struct pid *pgrp);
[[nodiscard]] int kill_pid_info_as_uid(int sig, struct siginfo *info, struct pid *pid, u32 uid, u32 euid,
				       u32 secid);

// POSIX-timer records, allocated ahead of their expiry.
struct sigqueue *sigqueue_alloc(void);
void sigqueue_free(struct sigqueue *q);
[[nodiscard]] int send_sigqueue(struct sigqueue *q, struct task_struct *p, int group);

// Delivery.
int dequeue_signal(struct task_struct *tsk, sigset_t *mask, struct siginfo *info);
// Under siglock: a dequeued signal goes back to the head of the private queue.
void push_back_signal(struct task_struct *t, const struct siginfo *info);
int get_signal_to_deliver(struct siginfo *info, struct k_sigaction *return_ka, struct entry_regs *regs,
			  void *cookie);
void recalc_sigpending(void);
void recalc_sigpending_and_wake(struct task_struct *t);
int recalc_sigpending_tsk(struct task_struct *t);
void signal_wake_up(struct task_struct *t, int resume);
int __fatal_signal_pending(struct task_struct *p);
int unhandled_signal(struct task_struct *tsk, int sig);

// Flushing.
void flush_signals(struct task_struct *t);
void flush_sigqueue(struct sigpending *queue);
void flush_signal_handlers(struct task_struct *t, int force_default);
void flush_itimer_signals(void);
void ignore_signals(struct task_struct *t);

struct sighand_struct *lock_task_sighand(struct task_struct *tsk, unsigned long *flags);
void unlock_task_sighand(struct task_struct *tsk, unsigned long *flags);

// Group exit, stop and the reports to the parent.
void zap_other_threads(struct task_struct *p);
void exit_signals(struct task_struct *tsk);
void ptrace_notify(int exit_code);
void do_notify_parent_cldstop(struct task_struct *tsk, int why);

// A driver's filter on the current task's signals.
void block_all_signals(int (*notifier)(void *priv), void *priv, sigset_t *mask);
void unblock_all_signals(void);

void signals_init(void);

// The POSIX-timer code re-arms the timer of a delivered expiry.
void do_schedule_next_timer(struct siginfo *info);

// Copies the 128-byte record to user memory: its class's fields only.
[[nodiscard]] int copy_siginfo_to_user(user_out<struct siginfo> to, const struct siginfo *from);

// The signal calls and their kernel sides.
[[nodiscard]] int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact);
// Kernel records: the system calls copy them in and out.
[[nodiscard]] int do_sigaltstack(const stack_t *in, stack_t *out, unsigned long sp);
// The pending signals that are blocked.
void do_sigpending(sigset_t *set);
// Sleeps under the mask until a signal is handled; -ERESTARTNOHAND.
[[nodiscard]] long do_sigsuspend(const sigset_t *mask);
[[nodiscard]] int sigprocmask(int how, sigset_t *set, sigset_t *oldset);
// sigprocmask for the calls: a null set only reads the mask, and the
// signals nobody may block are taken out of a new one.
[[nodiscard]] long do_sigprocmask(int how, const sigset_t *set, sigset_t *oldset);
// Waits for one of these (none of them one that nobody may wait for), at
// most ts when given: the signal with info filled, -EAGAIN or -EINTR.
[[nodiscard]] long do_sigtimedwait(const sigset_t *these, struct siginfo *info, const struct timespec *ts);
long no_restart_syscall(struct restart_block *param);
[[nodiscard]] long sys_sigprocmask(int how, user_in<sigset_t> set, user_out<sigset_t> oset);
[[nodiscard]] long sys_sigpending(sigset_t *set);
EXTERN_C_END
