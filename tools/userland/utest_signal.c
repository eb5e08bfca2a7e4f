/* Signals: the signal stack, masks, stops, and calls under a profiling timer. */
#include "utest_util.h"

/* A signal's return reads the alternate-stack record of its frame once,
 * with the rest of the context: a second thread writes, over and over,
 * first a count into the saved RAX and then a stack size holding the same
 * count, while the handler returns. The size installed can never hold a
 * later count than the RAX that came back. The frame is on the alternate
 * stack, so the writes never reach the stack the program runs on. */
#define RACE_ALT_SIZE 32768ul
#define FRAME_RAX 13 /* after r8-r15, rdi, rsi, rbp, rbx and rdx */
enum { RACE_IDLE, RACE_WRITING, RACE_STOP, RACE_ACKED, RACE_QUIT };
static volatile int race_phase, race_seen;
static ucontext_t *volatile race_uc;
static char race_alt[RACE_ALT_SIZE + 4096] __attribute__((aligned(16)));

static void race_handler(int sig, siginfo_t *si, void *ucv)
{
	ucontext_t *uc = ucv;
	uc->uc_stack.ss_sp = race_alt;
	uc->uc_stack.ss_flags = 0;
	uc->uc_stack.ss_size = RACE_ALT_SIZE;
	uc->uc_mcontext.gregs[FRAME_RAX] = 0;
	race_seen = 0;
	race_uc = uc;
	/* The compiler may sink the frame's plain stores past a volatile
	 * one: they would land over the flipper's first pair. */
	__atomic_store_n(&race_phase, RACE_WRITING, __ATOMIC_RELEASE);
	while (!race_seen)
		sched_yield();
}

static void *race_flipper(void *arg)
{
	pin_to(race_cpus > 1);
	unsigned long k = 0;
	for (;;) {
		int phase = __atomic_load_n(&race_phase, __ATOMIC_ACQUIRE);
		if (phase == RACE_QUIT)
			return NULL;
		if (phase == RACE_WRITING) {
			k++;
			race_uc->uc_mcontext.gregs[FRAME_RAX] = (long)k;
			__asm__ __volatile__("" ::: "memory");
			race_uc->uc_stack.ss_size = RACE_ALT_SIZE + k;
			__atomic_store_n(&race_seen, 1, __ATOMIC_RELEASE);
			/* A turn for the handler when both share a processor. */
			if (!(k & 255))
				sched_yield();
		} else if (phase == RACE_STOP) {
			race_phase = RACE_ACKED;
		} else {
			sched_yield();
		}
	}
}

static void case_signal_stack_read_once(void)
{
	race_cpus = sysconf(_SC_NPROCESSORS_ONLN);
	pin_to(0);
	struct sigaction sa = {.sa_sigaction = race_handler, .sa_flags = SA_SIGINFO | SA_ONSTACK};
	CHECK(sigaction(SIGUSR1, &sa, NULL) == 0);
	pthread_t flipper;
	CHECK(pthread_create(&flipper, NULL, race_flipper, NULL) == 0);
	long tid = syscall(SYS_gettid);
	for (int round = 0; round < 400; round++) {
		stack_t ss = {.ss_sp = race_alt, .ss_size = RACE_ALT_SIZE}, now;
		CHECK(sigaltstack(&ss, NULL) == 0);
		race_phase = RACE_IDLE;
		long ax = SYS_tgkill;
		__asm__ __volatile__("syscall" : "+a"(ax) : "D"((long)getpid()), "S"(tid), "d"((long)SIGUSR1)
				     : "rcx", "r11", "memory");
		race_phase = RACE_STOP;
		while (race_phase != RACE_ACKED)
			sched_yield();
		CHECK(sigaltstack(NULL, &now) == 0);
		CHECK(now.ss_sp == race_alt && now.ss_size >= RACE_ALT_SIZE);
		if (now.ss_size - RACE_ALT_SIZE > (unsigned long)ax) {
			say("utest: signal_stack_read_once: size count %lu after rax %ld\n", now.ss_size - RACE_ALT_SIZE, ax);
			race_phase = RACE_QUIT;
			CHECK(now.ss_size - RACE_ALT_SIZE <= (unsigned long)ax);
		}
	}
	race_phase = RACE_QUIT;
	CHECK(pthread_join(flipper, NULL) == 0);
	unsigned long all = race_cpus >= 64 ? ~0ul : (1ul << race_cpus) - 1;
	CHECK(syscall(SYS_sched_setaffinity, 0, sizeof all, &all) == 0);

	char out[256];
	pid_t pid;
	char *const argv[] = {"ia32_sigaltstack_race", NULL};
	int status = run_captured_argv("/utest/ia32_sigaltstack_race", argv, out, sizeof(out), &pid);
	if (strcmp(out, "ia32_sigaltstack_race: ok\n") != 0)
		say("utest: ia32_sigaltstack_race: status %#x, got \"%s\"\n", status, out);
	CHECK(strcmp(out, "ia32_sigaltstack_race: ok\n") == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* A mask line of /proc/PID/status ("SigBlk" and the like), or ~0 when the
 * file or the line cannot be read. */
static unsigned long long status_mask(pid_t pid, const char *field)
{
	char path[64], text[4096];
	snprintf(path, sizeof(path), "/proc/%d/status", (int)pid);
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return ~0ull;
	ssize_t n = read(fd, text, sizeof(text) - 1);
	close(fd);
	if (n <= 0)
		return ~0ull;
	text[n] = 0;
	char key[16];
	snprintf(key, sizeof(key), "\n%s:\t", field);
	const char *at = strstr(text, key);
	return at ? strtoull(at + strlen(key), NULL, 16) : ~0ull;
}

/* Waits up to ms for a change of the child; the pid, 0 at the limit. */
static pid_t wait_within(pid_t pid, int *status, int flags, int ms)
{
	for (int waited = 0; waited <= ms; waited += POLL_MS) {
		pid_t r = waitpid(pid, status, flags | WNOHANG);
		if (r != 0)
			return r;
		struct timespec t = {0, POLL_MS * 1000 * 1000};
		nanosleep(&t, NULL);
	}
	return 0;
}

/* SIGKILL and SIGSTOP cannot be blocked: by the mask calls, nor by the
 * masks sigsuspend, pselect, ppoll and epoll_pwait sleep under. A child that blocks every
 * signal shows a mask without them, stops on SIGSTOP and dies of SIGKILL. */
static void case_kill_and_stop_unblockable(void)
{
	mount_proc();
	static const unsigned long long every = ~0ull;
	const unsigned long long shown = every & ~(1ull << (SIGKILL - 1)) & ~(1ull << (SIGSTOP - 1));
	static const char *const ways[] = {"rt_sigprocmask", "rt_sigsuspend", "pselect6", "ppoll", "epoll_pwait"};
	for (int way = 0; way < 5; way++) {
		/* The C library's fork blocks every signal until the child is
		 * on its way: the child says when it is past that. */
		int ready[2];
		CHECK(pipe(ready) == 0);
		pid_t child = fork();
		CHECK(child >= 0);
		if (child == 0) {
			close(ready[0]);
			if (way == 0) {
				if (syscall(SYS_rt_sigprocmask, SIG_SETMASK, &every, NULL, 8) != 0)
					_exit(2);
				if (status_mask(getpid(), "SigBlk") != shown)
					_exit(3);
			}
			struct {
				const void *set;
				size_t size;
			} pselect_mask = {&every, 8};
			int ep = epoll_create1(0);
			struct epoll_event ev;
			if (write(ready[1], "r", 1) != 1)
				_exit(4);
			for (;;) {
				if (way == 0)
					pause();
				else if (way == 1)
					syscall(SYS_rt_sigsuspend, &every, 8);
				else if (way == 2)
					syscall(SYS_pselect6, 0, NULL, NULL, NULL, NULL, &pselect_mask);
				else if (way == 3)
					syscall(SYS_ppoll, NULL, 0, NULL, &every, 8);
				else
					syscall(SYS_epoll_pwait, ep, &ev, 1, -1, &every, 8);
			}
		}
		close(ready[1]);
		char byte;
		CHECK(read(ready[0], &byte, 1) == 1);
		close(ready[0]);
		/* Asleep in its call, under the mask it gave. */
		int waited = 0;
		while (status_mask(child, "SigBlk") != shown && waited < 5000) {
			struct timespec t = {0, POLL_MS * 1000 * 1000};
			nanosleep(&t, NULL);
			waited += POLL_MS;
		}
		unsigned long long mask = status_mask(child, "SigBlk");
		if (mask != shown)
			say("utest: %s: SigBlk %016llx\n", ways[way], mask);
		CHECK(mask == shown);
		int status;
		CHECK(kill(child, SIGSTOP) == 0);
		if (wait_within(child, &status, WUNTRACED, 5000) != child)
			say("utest: %s: no stop\n", ways[way]);
		CHECK(WIFSTOPPED(status) && WSTOPSIG(status) == SIGSTOP);
		CHECK(kill(child, SIGKILL) == 0);
		if (wait_within(child, &status, 0, 5000) != child)
			say("utest: %s: no death\n", ways[way]);
		CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
	}
}

/* The five mask lines of /proc/self/status, each shown for one signal at
 * a time at both ends of the range. */
static void case_proc_status_signal_masks(void)
{
	mount_proc();
	static const char *const fields[] = {"SigPnd", "ShdPnd", "SigBlk", "SigIgn", "SigCgt"};
	static const int sigs[] = {1, 2, 3, 4, 61, 62, 63, 64};
	unsigned long long base[5];
	for (int f = 0; f < 5; f++) {
		base[f] = status_mask(getpid(), fields[f]);
		CHECK(base[f] != ~0ull);
	}
	CHECK(base[0] == 0 && base[1] == 0 && base[2] == 0);
	for (int f = 0; f < 5; f++) {
		for (size_t i = 0; i < sizeof(sigs) / sizeof(sigs[0]); i++) {
			int sig = sigs[i];
			unsigned long long one = 1ull << (sig - 1), want[5];
			memcpy(want, base, sizeof(want));
			want[f] |= one;
			unsigned long long mask = 0;
			if (f <= 2) {
				mask = one;
				want[2] |= one;
				CHECK(syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, NULL, 8) == 0);
			}
			if (f == 0)
				CHECK(syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), sig) == 0);
			if (f == 1)
				CHECK(kill(getpid(), sig) == 0);
			struct sigaction sa = {.sa_handler = f == 3 ? SIG_IGN : count_cpu_signal};
			if (f >= 3)
				CHECK(sigaction(sig, &sa, NULL) == 0);
			for (int g = 0; g < 5; g++) {
				unsigned long long got = status_mask(getpid(), fields[g]);
				if (got != want[g])
					say("utest: signal %d in %s: %s %016llx, not %016llx\n", sig, fields[f], fields[g], got, want[g]);
				CHECK(got == want[g]);
			}
			/* Ignoring drops what is pending. */
			struct sigaction ign = {.sa_handler = SIG_IGN}, dfl = {.sa_handler = SIG_DFL};
			CHECK(sigaction(sig, &ign, NULL) == 0 && sigaction(sig, &dfl, NULL) == 0);
			mask = 0;
			CHECK(syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, NULL, 8) == 0);
		}
	}
}

/*
 * A 1 ms profiling timer: its tick takes the process's signal lock from
 * the timer interrupt while the calls below hold it in process context.
 */
static void arm_prof_timer(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = count_cpu_signal;
	sa.sa_flags = SA_RESTART;
	CHECK(sigaction(SIGPROF, &sa, NULL) == 0);
	struct itimerval it = {{0, 1000}, {0, 1000}};
	CHECK(setitimer(ITIMER_PROF, &it, NULL) == 0);
}

static void disarm_prof_timer(void)
{
	struct itimerval off;
	memset(&off, 0, sizeof(off));
	CHECK(setitimer(ITIMER_PROF, &off, NULL) == 0);
}

#define PROF_LOOP_NS 2000000000ll

static void case_times_under_prof_timer(void)
{
	arm_prof_timer();
	long long end = clock_ns(CLOCK_MONOTONIC) + PROF_LOOP_NS;
	struct tms t;
	while (clock_ns(CLOCK_MONOTONIC) < end)
		CHECK(times(&t) != (clock_t)-1);
	disarm_prof_timer();
	CHECK(cpu_signals[SIGPROF] > 0);
	CHECK(t.tms_utime + t.tms_stime > 0);
}

static void case_wait_under_prof_timer(void)
{
	arm_prof_timer();
	long long end = clock_ns(CLOCK_MONOTONIC) + PROF_LOOP_NS;
	int rounds = 0;
	while (clock_ns(CLOCK_MONOTONIC) < end) {
		pid_t child = fork();
		CHECK(child >= 0);
		if (child == 0)
			_exit(7);
		int status = 0;
		CHECK(waitpid(child, &status, 0) == child);
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 7);
		rounds++;
	}
	disarm_prof_timer();
	struct tms t;
	CHECK(times(&t) != (clock_t)-1);
	CHECK(rounds > 0 && cpu_signals[SIGPROF] > 0);
}

/* One session on the slave: its leader takes the line as controlling
 * terminal, moves the foreground and lets the line go, over and over. */
static int tty_calls_under_prof_timer(const char *slave)
{
	signal(SIGHUP, SIG_IGN);
	signal(SIGTTOU, SIG_IGN);
	arm_prof_timer();
	if (setsid() != getpid())
		return 10;
	int s = open(slave, O_RDWR);
	if (s < 0)
		return 11;
	if (tcgetsid(s) != getpid())
		return 12;
	/* 25 ms, and on a loaded host on until the timer has fired at least once */
	long long start = clock_ns(CLOCK_MONOTONIC), end = start + 25000000ll, last = start + 2000000000ll;
	for (long long now = start; now < end || (!cpu_signals[SIGPROF] && now < last); now = clock_ns(CLOCK_MONOTONIC)) {
		if (tcsetpgrp(s, getpid()) != 0 || tcgetpgrp(s) != getpid())
			return 13;
		if (ioctl(s, TIOCNOTTY) != 0)
			return 14;
		if (ioctl(s, TIOCSCTTY, 0) != 0)
			return 15;
	}
	disarm_prof_timer();
	return cpu_signals[SIGPROF] > 0 ? 0 : 16;
}

static void case_tty_jobctl_under_prof_timer(void)
{
	CHECK(mount("devpts", "/dev/pts", "devpts", 0, "") == 0 || errno == EBUSY);
	int m = posix_openpt(O_RDWR | O_NOCTTY);
	CHECK(m >= 0 && grantpt(m) == 0 && unlockpt(m) == 0);
	char slave[64];
	CHECK(ptsname(m) && strlen(ptsname(m)) < sizeof(slave));
	strcpy(slave, ptsname(m));
	long long end = clock_ns(CLOCK_MONOTONIC) + PROF_LOOP_NS;
	int rounds = 0;
	while (clock_ns(CLOCK_MONOTONIC) < end) {
		pid_t child = fork();
		CHECK(child >= 0);
		if (child == 0)
			_exit(tty_calls_under_prof_timer(slave));
		int status = 0;
		CHECK(waitpid(child, &status, 0) == child);
		if (!WIFEXITED(status) || WEXITSTATUS(status)) {
			errno = (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) * 1000 + rounds;
			CHECK(!"session calls under the profiling timer");
		}
		rounds++;
	}
	CHECK(rounds > 0);
	close(m);
}

UTEST_CASES(signal) = {
	{"times_under_prof_timer", case_times_under_prof_timer, 0},
	{"wait_under_prof_timer", case_wait_under_prof_timer, 0},
	{"tty_jobctl_under_prof_timer", case_tty_jobctl_under_prof_timer, 0},
	{"signal_stack_read_once", case_signal_stack_read_once, 0},
	{"kill_and_stop_unblockable", case_kill_and_stop_unblockable, 0},
	{"proc_status_signal_masks", case_proc_status_signal_masks, 0},
};
