// POSIX clocks and timers: the clock table, the timer record and the
// CPU-time clock operations that the negative clock ids dispatch to.
#pragma once
#include <quarn/types.h>
#include <quarn/signal_types.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/hrtimer.h>
#include <quarn/time.h>
#include <quarn/user_ptr.h>

struct task_struct;
struct sigqueue;
struct siginfo;
struct signal_struct;
struct restart_block;
struct itimerval;

#ifdef QUARN_HOST
#include "host_timer_names.h"
#endif
typedef int clockid_t;
typedef int timer_t;

#define MAX_CLOCKS 16
// The time of the last tick, on the real-time and the monotonic clock.
#define CLOCK_REALTIME_COARSE 5
#define CLOCK_MONOTONIC_COARSE 6
#define CLOCK_PROCESS_CPUTIME_ID 2
#define CLOCK_THREAD_CPUTIME_ID 3
#define TIMER_ABSTIME 1

// A CPU-time clock id: flavour in bits 0-1, per-thread in bit 2, the
// complemented pid above.
#define CPUCLOCK_PROF 0
#define CPUCLOCK_VIRT 1
#define CPUCLOCK_SCHED 2
#define CPUCLOCK_MAX 3
#define CPUCLOCK_CLOCK_MASK 3
#define CPUCLOCK_PERTHREAD_MASK 4
#define CPUCLOCK_PID(clock) ((int)~((clock) >> 3))
#define CPUCLOCK_PERTHREAD(clock) (((clock) & (clockid_t)CPUCLOCK_PERTHREAD_MASK) != 0)
#define CPUCLOCK_WHICH(clock) ((clock) & (clockid_t)CPUCLOCK_CLOCK_MASK)
#define MAKE_PROCESS_CPUCLOCK(pid, clock) ((~(clockid_t)(pid) << 3) | (clockid_t)(clock))
#define MAKE_THREAD_CPUCLOCK(tid, clock) MAKE_PROCESS_CPUCLOCK((tid), (clock) | CPUCLOCK_PERTHREAD_MASK)

// sigevent notify values.
#define SIGEV_SIGNAL 0
#define SIGEV_NONE 1
#define SIGEV_THREAD_ID 4

// What timer_create is told to do at expiry; the rest of the 64 bytes
// belongs to the C library's thread notification.
struct sigevent {
	u64 sigev_value;
	int sigev_signo;
	int sigev_notify;
	int sigev_notify_thread_id; // with SIGEV_THREAD_ID
	int sigev_pad[11];
};
static_assert(sizeof(struct sigevent) == 64);
static_assert(__builtin_offsetof(struct sigevent, sigev_signo) == 8);
static_assert(__builtin_offsetof(struct sigevent, sigev_notify) == 12);
static_assert(__builtin_offsetof(struct sigevent, sigev_notify_thread_id) == 16);

// Interval timers.
#ifndef QUARN_HOST
#define ITIMER_REAL 0
#define ITIMER_VIRTUAL 1
#define ITIMER_PROF 2
#endif

struct cpu_timer_list {
	struct list_head entry;
	u64 expires, incr; // sample units; expires 0 = disarmed
	struct task_struct *task; // the clock's thread or leader, referenced
	int firing; // 1 on a firing list, -1 when a reset met a firing
};

struct posix_timer {
	struct list_head list; // in the process's posix_timers
	irq_spinlock_t it_lock;
	clockid_t it_clock;
	timer_t it_id;
	int it_overrun;
	int it_overrun_last;
	int it_requeue_pending;
	int it_sigev_notify;
	int it_sigev_signo;
	u64 it_sigev_value;
	struct task_struct *it_process;
	struct sigqueue *sigq;
	union {
		struct {
			struct hrtimer timer;
			ktime_t interval;
		} real;
		struct cpu_timer_list cpu;
	} it;
};

struct posix_clock {
	int res; // ns, when clock_getres is empty
	int (*clock_getres)(clockid_t which, struct timespec *tp);
	int (*clock_set)(clockid_t which, struct timespec *tp);
	int (*clock_get)(clockid_t which, struct timespec *tp);
	int (*timer_create)(struct posix_timer *timer);
	int (*nsleep)(clockid_t which, int flags, struct timespec *t, user_out<struct timespec> rmtp);
	long (*nsleep_restart)(struct restart_block *restart);
	int (*timer_set)(struct posix_timer *timer, int flags, struct itimerspec *nw, struct itimerspec *old);
	int (*timer_del)(struct posix_timer *timer);
	void (*timer_get)(struct posix_timer *timer, struct itimerspec *cur);
};
static_assert(sizeof(struct posix_clock) == 80);

// The retry result of a set or delete that met a running handler.
#define TIMER_RETRY 1

EXTERN_C_BEGIN
void register_posix_clock(clockid_t clock_id, struct posix_clock *new_clock);
[[nodiscard]] int posix_timer_event(struct posix_timer *timr, int si_private);
void exit_itimers(struct signal_struct *sig);
// The real interval timer's expiry: SIGALRM to the process.
enum hrtimer_restart it_real_fn(struct hrtimer *timer);
[[nodiscard]] int do_posix_clock_nosettime(clockid_t clockid, struct timespec *tp);
[[nodiscard]] int do_posix_clock_nonanosleep(clockid_t clock, int flags, struct timespec *t, user_out<struct timespec> r);

// Interval timers, for the 32-bit forms: kernel records on both sides.
[[nodiscard]] int do_getitimer(int which, struct itimerval *value);
[[nodiscard]] int do_setitimer(int which, struct itimerval *value, struct itimerval *ovalue);

// The clock and timer calls on kernel records, for the 32-bit forms; the
// timer id and the time left of a sleep stay user pointers (rmtp may be
// empty).
[[nodiscard]] long do_timer_create(clockid_t which_clock, struct sigevent *event, user_out<timer_t> created_timer_id);
[[nodiscard]] long do_timer_settime(timer_t timer_id, int flags, struct itimerspec *nw, struct itimerspec *old);
[[nodiscard]] long do_timer_gettime(timer_t timer_id, struct itimerspec *cur);
[[nodiscard]] long do_clock_settime(clockid_t which_clock, struct timespec *tp);
[[nodiscard]] long do_clock_gettime(clockid_t which_clock, struct timespec *tp);
[[nodiscard]] long do_clock_getres(clockid_t which_clock, struct timespec *tp);
[[nodiscard]] long do_clock_nanosleep(clockid_t which_clock, int flags, struct timespec *t, user_out<struct timespec> rmtp);

// The CPU-time clocks (negative ids, and 2 and 3 mapped onto them).
[[nodiscard]] int posix_cpu_clock_getres(clockid_t which_clock, struct timespec *tp);
[[nodiscard]] int posix_cpu_clock_get(clockid_t which_clock, struct timespec *tp);
[[nodiscard]] int posix_cpu_clock_set(clockid_t which_clock, struct timespec *tp);
[[nodiscard]] int posix_cpu_timer_create(struct posix_timer *timer);
[[nodiscard]] int posix_cpu_nsleep(clockid_t which_clock, int flags, struct timespec *rqtp, user_out<struct timespec> rmtp);
[[nodiscard]] long posix_cpu_nsleep_restart(struct restart_block *restart_block);
[[nodiscard]] int posix_cpu_timer_set(struct posix_timer *timer, int flags, struct itimerspec *nw, struct itimerspec *old);
[[nodiscard]] int posix_cpu_timer_del(struct posix_timer *timer);
void posix_cpu_timer_get(struct posix_timer *timer, struct itimerspec *itp);
void posix_cpu_timer_schedule(struct posix_timer *timer);
// Arms the process-wide profiling or virtual timer; *oldval in, remaining out.
void set_process_cpu_timer(struct task_struct *tsk, unsigned int clock_idx, u64 *newval, u64 *oldval);
// A new RLIMIT_CPU soft limit of the caller's process, in seconds.
void update_rlimit_cpu(unsigned long rlim_new);
void posix_cpu_timers_exit(struct task_struct *tsk);
void posix_cpu_timers_exit_group(struct task_struct *tsk);
EXTERN_C_END

// alarm's answer for the time a real timer had left: whole seconds,
// rounded to the nearest, and never 0 while it was still armed.
static inline unsigned int itimer_alarm_seconds(const struct timeval *left)
{
	unsigned long sec = left->tv_sec;
	if ((!sec && left->tv_usec) || left->tv_usec >= 500000)
		sec++;
	return (unsigned int)sec;
}
