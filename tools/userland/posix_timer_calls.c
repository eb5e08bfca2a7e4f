/*
 * POSIX clocks and timers and the interval timers from a 64-bit program:
 * the calls' refusals, a periodic timer's overrun, a thread's timer that
 * outlives the thread, an absolute real-time timer, SIGALRM from setitimer
 * and alarm, alarm's rounding, clock_nanosleep relative, absolute and
 * interrupted, and timers and their signals that do not survive exec (the
 * program runs itself again with "after_exec ID" to look). Prints
 * "posix_timer_calls: ok" and exits 0; a failed check prints its line and
 * exits 1.
 */
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#define SI_TIMER_CODE (-2)
/* The kernel's text: never reachable as user memory. */
#define KERNEL_ADDRESS ((long)0xffffffff81000000ul)

static void fail_at(int line, const char *what)
{
	printf("posix_timer_calls: fail line %d: %s (errno %d)\n", line, what, errno);
	exit(1);
}

#define CHECK(cond)                             \
	do {                                    \
		if (!(cond))                    \
			fail_at(__LINE__, #cond); \
	} while (0)

/* The raw calls: the kernel's answers, not the C library's. */
static long raw(long nr, long a, long b, long c, long d)
{
	long r = syscall(nr, a, b, c, d);
	return r == -1 ? -errno : r;
}

static long long now_ns(clockid_t clock)
{
	struct timespec ts;
	CHECK(clock_gettime(clock, &ts) == 0);
	return ts.tv_sec * 1000000000ll + ts.tv_nsec;
}

static void sleep_ns(long ns)
{
	struct timespec ts = {ns / 1000000000, ns % 1000000000};
	while (nanosleep(&ts, &ts) != 0)
		CHECK(errno == EINTR);
}

/* Blocks sig; the set of it alone. */
static sigset_t blocked(int sig)
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, sig);
	CHECK(sigprocmask(SIG_BLOCK, &set, NULL) == 0);
	return set;
}

static int new_timer_on(clockid_t clock, int notify, int signo, int tid, long value)
{
	struct sigevent ev;
	memset(&ev, 0, sizeof(ev));
	ev.sigev_notify = notify;
	ev.sigev_signo = signo;
	ev.sigev_notify_thread_id = tid;
	ev.sigev_value.sival_ptr = (void *)value;
	int id = -1;
	long r = raw(SYS_timer_create, clock, (long)&ev, (long)&id, 0);
	return r ? (int)r : id;
}

static int new_timer(int notify, int signo, int tid, long value)
{
	return new_timer_on(CLOCK_MONOTONIC, notify, signo, tid, value);
}

static void refusals(void)
{
	struct timespec ts = {1, 0}, too_many_ns = {0, 1000000000};
	struct itimerval too_many_us = {{0, 0}, {0, 1000000}};
	struct itimerspec its = {{0, 0}, {1, 0}};
	static const int sigev_notify_thread_id_flag = 4;
	const struct {
		const char *what;
		long got, want;
	} cases[] = {
		{"clock_getres(16)", raw(SYS_clock_getres, 16, (long)&ts, 0, 0), -EINVAL},
		{"clock_settime(monotonic)", raw(SYS_clock_settime, CLOCK_MONOTONIC, (long)&ts, 0, 0), -EINVAL},
		{"clock_gettime(16)", raw(SYS_clock_gettime, 16, (long)&ts, 0, 0), -EINVAL},
		{"signal 0", new_timer(SIGEV_SIGNAL, 0, 0, 0), -EINVAL},
		{"signal 65", new_timer(SIGEV_SIGNAL, 65, 0, 0), -EINVAL},
		{"a thread of another process", new_timer(sigev_notify_thread_id_flag, SIGUSR1, getppid(), 0), -EINVAL},
		{"setitimer of 1000000 us", raw(SYS_setitimer, ITIMER_REAL, (long)&too_many_us, 0, 0), -EINVAL},
		{"setitimer(3)", raw(SYS_setitimer, 3, (long)&too_many_us, 0, 0), -EINVAL},
		{"getitimer(3)", raw(SYS_getitimer, 3, (long)&too_many_us, 0, 0), -EINVAL},
		{"clock_nanosleep of 10^9 ns", raw(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, (long)&too_many_ns, 0), -EINVAL},
		{"timer_settime of no timer", raw(SYS_timer_settime, 12345, 0, (long)&its, 0), -EINVAL},
		{"timer_settime without a value", raw(SYS_timer_settime, 0, 0, 0, 0), -EINVAL},
		{"clock_gettime into no memory", raw(SYS_clock_gettime, CLOCK_REALTIME, 8, 0, 0), -EFAULT},
		{"getitimer into no memory", raw(SYS_getitimer, ITIMER_REAL, 0, 0, 0), -EFAULT},
		{"clock_gettime into the kernel", raw(SYS_clock_gettime, CLOCK_REALTIME, KERNEL_ADDRESS, 0, 0), -EFAULT},
		{"a sigevent in the kernel", raw(SYS_timer_create, CLOCK_MONOTONIC, KERNEL_ADDRESS, (long)&ts, 0), -EFAULT},
		{"setitimer from the kernel", raw(SYS_setitimer, ITIMER_REAL, KERNEL_ADDRESS, 0, 0), -EFAULT},
		{"timer_settime from the kernel", raw(SYS_timer_settime, 0, 0, KERNEL_ADDRESS, 0), -EFAULT},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		if (cases[i].got != cases[i].want) {
			printf("posix_timer_calls: %s: %ld, wanted %ld\n", cases[i].what, cases[i].got, cases[i].want);
			CHECK(0);
		}
	}
	/* Notify-none takes any signal number; the result pointer may be empty. */
	int id = new_timer(SIGEV_NONE, 1000, 0, 0);
	CHECK(id >= 0 && raw(SYS_timer_delete, id, 0, 0, 0) == 0);
	CHECK(raw(SYS_clock_getres, CLOCK_MONOTONIC, 0, 0, 0) == 0);
}

/* Blocked for 20 ms, a 1 ms timer's one signal reports the periods missed. */
static void periodic_overrun(void)
{
	sigset_t usr1 = blocked(SIGUSR1);
	int id = new_timer(SIGEV_SIGNAL, SIGUSR1, 0, 0x5678);
	CHECK(id >= 0);
	struct itimerspec its = {{0, 1000000}, {0, 1000000}}, cur;
	CHECK(raw(SYS_timer_settime, id, 0, (long)&its, 0) == 0);
	sleep_ns(20000000);
	siginfo_t info;
	struct timespec zero = {0, 0};
	CHECK(sigtimedwait(&usr1, &info, &zero) == SIGUSR1);
	CHECK(info.si_code == SI_TIMER_CODE && info.si_timerid == id && (long)info.si_ptr == 0x5678);
	CHECK(info.si_overrun >= 15);
	CHECK(raw(SYS_timer_getoverrun, id, 0, 0, 0) == info.si_overrun);
	/* Taking it re-armed the timer. */
	CHECK(raw(SYS_timer_gettime, id, (long)&cur, 0, 0) == 0);
	CHECK(cur.it_interval.tv_nsec == 1000000 && cur.it_value.tv_sec == 0 && cur.it_value.tv_nsec <= 1000000);
	CHECK(raw(SYS_timer_delete, id, 0, 0, 0) == 0);
	CHECK(raw(SYS_timer_delete, id, 0, 0, 0) == -EINVAL);
	CHECK(raw(SYS_timer_gettime, id, (long)&cur, 0, 0) == -EINVAL);
	/* What the deleted timer may have queued goes. */
	while (sigtimedwait(&usr1, &info, &zero) == SIGUSR1)
		;
	CHECK(sigprocmask(SIG_UNBLOCK, &usr1, NULL) == 0);
}

/* The thread says its id and lives on until its timer exists. */
static int thread_tid, timer_made;

static void *tell_tid(void *unused)
{
	__atomic_store_n(&thread_tid, (int)syscall(SYS_gettid), __ATOMIC_RELEASE);
	while (!__atomic_load_n(&timer_made, __ATOMIC_ACQUIRE))
		sleep_ns(1000000);
	return NULL;
}

/* A timer aimed at a thread that has gone signals the process instead. */
static void thread_timer_outlives_its_thread(void)
{
	sigset_t usr1 = blocked(SIGUSR1);
	pthread_t thread;
	CHECK(pthread_create(&thread, NULL, tell_tid, NULL) == 0);
	int tid;
	while (!(tid = __atomic_load_n(&thread_tid, __ATOMIC_ACQUIRE)))
		sleep_ns(1000000);
	int id = new_timer(SIGEV_THREAD_ID, SIGUSR1, tid, 0x77);
	__atomic_store_n(&timer_made, 1, __ATOMIC_RELEASE);
	CHECK(id >= 0);
	CHECK(pthread_join(thread, NULL) == 0);
	/* Joined once it cleared its id; let it be reaped too. */
	sleep_ns(20000000);
	struct itimerspec one_ms = {{0, 0}, {0, 1000000}};
	CHECK(raw(SYS_timer_settime, id, 0, (long)&one_ms, 0) == 0);
	siginfo_t info;
	struct timespec wait = {2, 0};
	CHECK(sigtimedwait(&usr1, &info, &wait) == SIGUSR1);
	CHECK(info.si_code == SI_TIMER_CODE && info.si_timerid == id && (long)info.si_ptr == 0x77);
	CHECK(raw(SYS_timer_delete, id, 0, 0, 0) == 0);
	CHECK(sigprocmask(SIG_UNBLOCK, &usr1, NULL) == 0);
}

/* A timer set for a moment of the real-time clock fires then. */
static void absolute_real_time_timer(void)
{
	sigset_t usr1 = blocked(SIGUSR1);
	int id = new_timer_on(CLOCK_REALTIME, SIGEV_SIGNAL, SIGUSR1, 0, 0);
	CHECK(id >= 0);
	/* Far enough ahead that a loaded host's pause between the two calls
	 * does not let it expire first. */
	long long at = now_ns(CLOCK_REALTIME) + 300000000;
	struct itimerspec its = {{0, 0}, {at / 1000000000, at % 1000000000}}, cur;
	CHECK(raw(SYS_timer_settime, id, TIMER_ABSTIME, (long)&its, 0) == 0);
	CHECK(raw(SYS_timer_gettime, id, (long)&cur, 0, 0) == 0);
	CHECK(cur.it_value.tv_sec == 0 && cur.it_value.tv_nsec > 0 && cur.it_value.tv_nsec <= 300000000);
	siginfo_t info;
	struct timespec wait = {2, 0};
	CHECK(sigtimedwait(&usr1, &info, &wait) == SIGUSR1 && info.si_timerid == id);
	CHECK(now_ns(CLOCK_REALTIME) >= at);
	CHECK(raw(SYS_timer_delete, id, 0, 0, 0) == 0);
	CHECK(sigprocmask(SIG_UNBLOCK, &usr1, NULL) == 0);
}

static volatile int alarms;
static void on_alarm(int sig) { alarms++; }

static void interval_timers(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_alarm;
	CHECK(sigaction(SIGALRM, &sa, NULL) == 0);

	/* Every 5 ms, three times, then off. */
	struct itimerval every5 = {{0, 5000}, {0, 5000}}, got, off = {{0, 0}, {0, 0}};
	CHECK(setitimer(ITIMER_REAL, &every5, NULL) == 0);
	CHECK(getitimer(ITIMER_REAL, &got) == 0);
	CHECK(got.it_interval.tv_sec == 0 && got.it_interval.tv_usec == 5000);
	CHECK(got.it_value.tv_sec == 0 && got.it_value.tv_usec > 0 && got.it_value.tv_usec <= 5000);
	long long start = now_ns(CLOCK_MONOTONIC);
	while (alarms < 3 && now_ns(CLOCK_MONOTONIC) - start < 5000000000ll)
		pause();
	CHECK(alarms >= 3);
	CHECK(setitimer(ITIMER_REAL, &off, &got) == 0);
	CHECK(got.it_interval.tv_usec == 5000);
	CHECK(getitimer(ITIMER_REAL, &got) == 0);
	CHECK(!got.it_value.tv_sec && !got.it_value.tv_usec && !got.it_interval.tv_usec);

	/* The call (the C library's alarm rounds by itself) rounds what was
	   left to the nearest second, and 0.2 s left is 1, never 0. */
	CHECK(raw(SYS_alarm, 10, 0, 0, 0) == 0);
	sleep_ns(4600000000l);
	CHECK(raw(SYS_alarm, 5, 0, 0, 0) == 5);
	struct itimerval fifth = {{0, 0}, {0, 300000}};
	CHECK(setitimer(ITIMER_REAL, &fifth, NULL) == 0);
	sleep_ns(100000000);
	CHECK(raw(SYS_alarm, 0, 0, 0, 0) == 1);
	CHECK(raw(SYS_alarm, 0, 0, 0, 0) == 0);

	/* An interrupted relative sleep reports what is left. */
	int before = alarms;
	struct itimerval soon = {{0, 0}, {0, 20000}};
	CHECK(setitimer(ITIMER_REAL, &soon, NULL) == 0);
	struct timespec second = {1, 0}, left = {0, 0};
	CHECK(raw(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, (long)&second, (long)&left) == -EINTR);
	CHECK(alarms == before + 1);
	CHECK(left.tv_sec == 0 && left.tv_nsec > 500000000);
}

static void sleeps(void)
{
	long long start = now_ns(CLOCK_MONOTONIC);
	struct timespec two_ms = {0, 2000000};
	CHECK(clock_nanosleep(CLOCK_MONOTONIC, 0, &two_ms, NULL) == 0);
	CHECK(now_ns(CLOCK_MONOTONIC) - start >= 2000000);
	long long end = now_ns(CLOCK_MONOTONIC) + 3000000;
	struct timespec until = {end / 1000000000, end % 1000000000};
	CHECK(clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) == 0);
	CHECK(now_ns(CLOCK_MONOTONIC) >= end);
	/* The real-time clock runs with the monotonic one. */
	long long r0 = now_ns(CLOCK_REALTIME);
	CHECK(clock_nanosleep(CLOCK_REALTIME, 0, &two_ms, NULL) == 0);
	CHECK(now_ns(CLOCK_REALTIME) - r0 >= 2000000);
}

static int after_exec(const char *arg)
{
	int id = atoi(arg);
	struct itimerspec cur;
	CHECK(raw(SYS_timer_gettime, id, (long)&cur, 0, 0) == -EINVAL);
	CHECK(raw(SYS_timer_delete, id, 0, 0, 0) == -EINVAL);
	sigset_t pending;
	CHECK(sigpending(&pending) == 0 && !sigismember(&pending, SIGUSR2));
	printf("posix_timer_calls: ok\n");
	return 0;
}

int main(int argc, char **argv)
{
	if (argc == 3 && !strcmp(argv[1], "after_exec"))
		return after_exec(argv[2]);
	refusals();
	periodic_overrun();
	thread_timer_outlives_its_thread();
	absolute_real_time_timer();
	sleeps();
	interval_timers();
	/* One timer armed across the exec, one whose signal waits blocked:
	   the new program sees neither. */
	(void)blocked(SIGUSR2);
	int id = new_timer(SIGEV_SIGNAL, SIGUSR2, 0, 0), fired = new_timer(SIGEV_SIGNAL, SIGUSR2, 0, 0);
	CHECK(id >= 0 && fired >= 0);
	struct itimerspec ten = {{0, 0}, {10, 0}}, one_ms = {{0, 0}, {0, 1000000}};
	CHECK(raw(SYS_timer_settime, id, 0, (long)&ten, 0) == 0);
	CHECK(raw(SYS_timer_settime, fired, 0, (long)&one_ms, 0) == 0);
	sleep_ns(5000000);
	sigset_t pending;
	CHECK(sigpending(&pending) == 0 && sigismember(&pending, SIGUSR2));
	char arg[16];
	snprintf(arg, sizeof(arg), "%d", id);
	char *const args[] = {argv[0], "after_exec", arg, NULL};
	fflush(stdout);
	execv(argv[0], args);
	fail_at(__LINE__, "execv");
}
