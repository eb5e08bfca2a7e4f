/*
 * The 32-bit interval-timer, clock and timer calls from an i386 program:
 * each record narrowed and widened (itimerval, itimerspec, timespec, the
 * 64-byte sigevent with its thread id), the refusals, a sleep on each
 * clock, a stopped sleep restarting through the 32-bit restart, and
 * -EFAULT for every record at an address above the task's top.
 * Prints "ia32_posix_timers: ok" and exits 0; a failed check exits with
 * its number.
 */
#include "ia32_rt.h"
#include <asm/compat.h>

const char ia32_program_name[] = "ia32_posix_timers";

#define EINVAL 22
#define EFAULT 14
#define EOPNOTSUPP 95
#define SIGUSR1 10
#define SIG_BLOCK 0
#define SIGCONT 18
#define SIGSTOP 19
#define WUNTRACED 2
#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#define CLOCK_REALTIME_COARSE 5
#define TIMER_ABSTIME 1
#define SIGEV_SIGNAL 0
#define SIGEV_NONE 1
#define SIGEV_THREAD_ID 4
/* Above the top of a 32-bit task: never one of its pages. */
#define ABOVE_TOP 0xfffff000u

static long sys4(long nr, long a, long b, long c, long d) { return sys6(nr, a, b, c, d, 0, 0); }

static long long ns_of(const struct compat_timespec *ts) { return ts->tv_sec * 1000000000ll + ts->tv_nsec; }

static long long now(int clock)
{
	struct compat_timespec ts;
	check(sys2(IA32_NR_clock_gettime, clock, (long)&ts) == 0, 2);
	return ns_of(&ts);
}

static long new_timer(int notify, int signo, int tid, s32 value, s32 *id)
{
	struct compat_sigevent ev = {value, signo, notify, tid, {0}};
	return sys3(IA32_NR_timer_create, CLOCK_MONOTONIC, (long)&ev, (long)id);
}

static void clocks(void)
{
	struct compat_timespec ts = {-1, -1};
	check(sys2(IA32_NR_clock_getres, CLOCK_MONOTONIC, (long)&ts) == 0, 10);
	check(ts.tv_sec == 0 && (ts.tv_nsec == 1 || ts.tv_nsec == 999848), 11);
	check(sys2(IA32_NR_clock_getres, CLOCK_REALTIME, 0) == 0, 12);
	check(sys2(IA32_NR_clock_getres, 16, (long)&ts) == -EINVAL, 13);
	check(sys2(IA32_NR_clock_gettime, 16, (long)&ts) == -EINVAL, 14);
	check(sys2(IA32_NR_clock_settime, CLOCK_MONOTONIC, (long)&ts) == -EINVAL, 15);
	/* time() of i386 C libraries reads the coarse clock. */
	struct compat_timespec real, coarse;
	check(sys2(IA32_NR_clock_gettime, CLOCK_REALTIME, (long)&real) == 0, 16);
	check(sys2(IA32_NR_clock_gettime, CLOCK_REALTIME_COARSE, (long)&coarse) == 0, 17);
	check(real.tv_sec > 1000000000 && ns_of(&real) - ns_of(&coarse) < 2000000000ll, 18);

	struct compat_timespec two_ms = {0, 2000000}, bad = {0, 1000000000};
	long long start = now(CLOCK_MONOTONIC);
	check(sys4(IA32_NR_clock_nanosleep, CLOCK_MONOTONIC, 0, (long)&two_ms, 0) == 0, 20);
	check(now(CLOCK_MONOTONIC) - start >= 2000000, 21);
	struct compat_timespec until;
	check(sys2(IA32_NR_clock_gettime, CLOCK_REALTIME, (long)&until) == 0, 19);
	until.tv_nsec += 2000000;
	if (until.tv_nsec >= 1000000000) {
		until.tv_nsec -= 1000000000;
		until.tv_sec++;
	}
	long long end = ns_of(&until);
	check(sys4(IA32_NR_clock_nanosleep, CLOCK_REALTIME, TIMER_ABSTIME, (long)&until, 0) == 0, 22);
	check(now(CLOCK_REALTIME) >= end, 23);
	check(sys4(IA32_NR_clock_nanosleep, CLOCK_MONOTONIC, 0, (long)&bad, 0) == -EINVAL, 24);
	check(sys4(IA32_NR_clock_nanosleep, CLOCK_REALTIME_COARSE, 0, (long)&two_ms, 0) == -EOPNOTSUPP, 25);
}

static void interval_timer(void)
{
	struct compat_itimerval ten = {{0, 250000}, {10, 0}}, got, old;
	check(sys3(IA32_NR_setitimer, 0, (long)&ten, 0) == 0, 30);
	check(sys2(IA32_NR_getitimer, 0, (long)&got) == 0, 31);
	check(got.it_interval.tv_sec == 0 && got.it_interval.tv_usec == 250000, 32);
	check(got.it_value.tv_sec == 9 || (got.it_value.tv_sec == 10 && got.it_value.tv_usec == 0), 33);
	struct compat_itimerval too_many = {{0, 0}, {0, 1000000}};
	check(sys3(IA32_NR_setitimer, 0, (long)&too_many, 0) == -EINVAL, 34);
	/* No new value disarms; the old one comes back narrowed. */
	check(sys3(IA32_NR_setitimer, 0, 0, (long)&old) == 0, 35);
	check(old.it_interval.tv_usec == 250000 && old.it_value.tv_sec >= 9, 36);
	check(sys2(IA32_NR_getitimer, 0, (long)&got) == 0 && !got.it_value.tv_sec && !got.it_value.tv_usec, 37);
	check(sys2(IA32_NR_getitimer, 3, (long)&got) == -EINVAL, 38);
	check(sys1(IA32_NR_alarm, 7) == 0 && sys1(IA32_NR_alarm, 0) == 7, 39);
}

static void posix_timers(void)
{
	s32 id = -1, other = -1;
	const int me = sys0(IA32_NR_gettid);
	check(new_timer(SIGEV_SIGNAL, 0, 0, 0, &id) == -EINVAL, 40);
	check(new_timer(SIGEV_SIGNAL, 65, 0, 0, &id) == -EINVAL, 41);
	/* The thread id is read from its 32-bit place. */
	check(new_timer(SIGEV_THREAD_ID, SIGUSR1, sys0(IA32_NR_getppid), 0, &id) == -EINVAL, 42);
	check(new_timer(SIGEV_THREAD_ID, SIGUSR1, me, 0, &other) == 0 && other >= 0, 43);
	check(new_timer(SIGEV_NONE, 1000, 0, 0, &id) == 0 && id >= 0 && id != other, 44);

	/* Notify-none: read, never queued. */
	struct compat_itimerspec set = {{0, 3000000}, {5, 0}}, cur, old;
	check(sys4(IA32_NR_timer_settime, id, 0, (long)&set, (long)&old) == 0, 45);
	check(!old.it_value.tv_sec && !old.it_value.tv_nsec && !old.it_interval.tv_nsec, 46);
	check(sys2(IA32_NR_timer_gettime, id, (long)&cur) == 0, 47);
	check(cur.it_interval.tv_sec == 0 && cur.it_interval.tv_nsec == 3000000, 48);
	check(cur.it_value.tv_sec == 4 || (cur.it_value.tv_sec == 5 && cur.it_value.tv_nsec == 0), 49);
	struct compat_itimerspec off = {{0, 0}, {0, 0}};
	check(sys4(IA32_NR_timer_settime, id, 0, (long)&off, (long)&old) == 0, 50);
	check(old.it_interval.tv_nsec == 3000000 && old.it_value.tv_sec >= 4, 51);
	check(sys4(IA32_NR_timer_settime, id, 0, 0, 0) == -EINVAL, 52);
	struct compat_itimerspec bad = {{0, 0}, {0, 1000000000}};
	check(sys4(IA32_NR_timer_settime, id, 0, (long)&bad, 0) == -EINVAL, 53);

	/* A thread-directed one-shot expires with its signal blocked. */
	u32 mask[2] = {1u << (SIGUSR1 - 1), 0}, pending[2] = {0, 0};
	check(sys4(IA32_NR_rt_sigprocmask, SIG_BLOCK, (long)mask, 0, 8) == 0, 55);
	struct compat_itimerspec one_ms = {{0, 0}, {0, 1000000}};
	check(sys4(IA32_NR_timer_settime, other, 0, (long)&one_ms, 0) == 0, 56);
	struct compat_timespec five_ms = {0, 5000000};
	check(sys2(IA32_NR_nanosleep, (long)&five_ms, 0) == 0, 57);
	check(sys2(IA32_NR_rt_sigpending, (long)pending, 8) == 0 && (pending[0] & mask[0]), 58);
	check(sys2(IA32_NR_timer_gettime, other, (long)&cur) == 0 && !cur.it_value.tv_sec && !cur.it_value.tv_nsec, 59);
	check(sys1(IA32_NR_timer_getoverrun, other) == 0, 60);
	check(sys1(IA32_NR_timer_delete, other) == 0 && sys1(IA32_NR_timer_delete, other) == -EINVAL, 61);
	check(sys2(IA32_NR_timer_gettime, other, (long)&cur) == -EINVAL, 62);
	check(sys1(IA32_NR_timer_delete, id) == 0, 63);
}

/* No record is reached through an address the task does not have, and a
   refused create leaves no timer behind. */
static void bad_addresses(void)
{
	const long top = ABOVE_TOP;
	struct compat_sigevent ev = {0, SIGUSR1, SIGEV_NONE, 0, {0}};
	struct compat_itimerspec set = {{0, 0}, {1, 0}};
	s32 id = -1;
	check(sys2(IA32_NR_clock_gettime, CLOCK_MONOTONIC, top) == -EFAULT, 70);
	check(sys2(IA32_NR_clock_getres, CLOCK_MONOTONIC, top) == -EFAULT, 71);
	check(sys2(IA32_NR_clock_settime, CLOCK_REALTIME, top) == -EFAULT, 72);
	check(sys4(IA32_NR_clock_nanosleep, CLOCK_MONOTONIC, 0, top, 0) == -EFAULT, 73);
	check(sys2(IA32_NR_getitimer, 0, top) == -EFAULT, 74);
	check(sys3(IA32_NR_setitimer, 0, top, 0) == -EFAULT, 75);
	check(sys3(IA32_NR_timer_create, CLOCK_MONOTONIC, top, (long)&id) == -EFAULT, 76);
	check(sys3(IA32_NR_timer_create, CLOCK_MONOTONIC, (long)&ev, top) == -EFAULT, 77);
	check(sys3(IA32_NR_timer_create, CLOCK_MONOTONIC, (long)&ev, (long)&id) == 0, 78);
	check(sys4(IA32_NR_timer_settime, id, 0, top, 0) == -EFAULT, 79);
	check(sys4(IA32_NR_timer_settime, id, 0, (long)&set, top) == -EFAULT, 80);
	check(sys2(IA32_NR_timer_gettime, id, top) == -EFAULT, 81);
	check(sys1(IA32_NR_timer_delete, id) == 0, 82);
	/* The refused creates took no id: the next one gets the freed one. */
	s32 again = -1;
	check(sys3(IA32_NR_timer_create, CLOCK_MONOTONIC, (long)&ev, (long)&again) == 0 && again == id, 83);
	check(sys1(IA32_NR_timer_delete, again) == 0, 84);
}

static void sleep_ms(int ms)
{
	struct compat_timespec ts = {0, ms * 1000000};
	check(sys2(IA32_NR_nanosleep, (long)&ts, 0) == 0, 90);
}

/* A child stopped and continued in the middle of its sleep: the sleep
   restarts through the 32-bit restart and still lasts its whole time. */
static void stopped_sleep_restarts(void)
{
	long child = sys0(IA32_NR_fork);
	check(child >= 0, 91);
	if (child == 0) {
		struct compat_timespec req = {0, 400000000}, left = {-1, -1};
		long long start = now(CLOCK_MONOTONIC);
		long ret = sys4(IA32_NR_clock_nanosleep, CLOCK_MONOTONIC, 0, (long)&req, (long)&left);
		finish(ret == 0 && now(CLOCK_MONOTONIC) - start >= 400000000 ? 0 : 1);
	}
	int status = -1;
	sleep_ms(100);
	check(sys2(IA32_NR_kill, child, SIGSTOP) == 0, 92);
	check(sys3(IA32_NR_waitpid, child, (long)&status, WUNTRACED) == child && (status & 0xff) == 0x7f, 93);
	sleep_ms(50);
	check(sys2(IA32_NR_kill, child, SIGCONT) == 0, 94);
	check(sys3(IA32_NR_waitpid, child, (long)&status, 0) == child, 95);
	check(status == 0, 96);
}

int test_main(int argc, char **argv, char **envp, unsigned int *auxv)
{
	clocks();
	interval_timer();
	posix_timers();
	bad_addresses();
	stopped_sleep_restarts();
	put("ia32_posix_timers: ok\n");
	return 0;
}
