/* Time: clocks, the vDSO and vsyscall page, POSIX timers, adjtimex, the TSC. */
#include "utest_util.h"

static void case_time_calls(void)
{
	struct timeval tv, vtv;
	struct timezone tz = {0, 0};
	CHECK(syscall(SYS_gettimeofday, &tv, &tz) == 0 && tv.tv_sec >= 0 && tv.tv_usec < 1000000);
	long t = 0;
	CHECK(syscall(SYS_time, &t) >= tv.tv_sec && t >= tv.tv_sec);
	CHECK(syscall(SYS_gettimeofday, NULL, (void *)8) == -1 && errno == EFAULT);
	CHECK(syscall(SYS_time, (void *)8) == -1 && errno == EFAULT);

	/* Setting the clock forward a day shows in both reads at once. */
	struct timeval later = {tv.tv_sec + 86400, 0};
	CHECK(syscall(SYS_settimeofday, &later, NULL) == 0);
	CHECK(syscall(SYS_gettimeofday, &vtv, NULL) == 0 && vtv.tv_sec >= later.tv_sec && vtv.tv_sec < later.tv_sec + 5);
	struct timeval bad = {tv.tv_sec, 1000000};
	CHECK(syscall(SYS_settimeofday, &bad, NULL) == -1 && errno == EINVAL);
	struct timeval back = {tv.tv_sec + 1, 0};
	CHECK(syscall(SYS_settimeofday, &back, NULL) == 0);

	typedef int (*vgtod_fn)(struct timeval *, struct timezone *);
	typedef long (*vtime_fn)(long *);
	typedef long (*vgetcpu_fn)(unsigned *, unsigned *, void *);
	vgtod_fn vgtod = (vgtod_fn)0xffffffffff600000ul;
	vtime_fn vtime = (vtime_fn)0xffffffffff600400ul;
	vgetcpu_fn vgetcpu = (vgetcpu_fn)0xffffffffff600800ul;
	struct timezone vtz = {-1, -1};
	CHECK(vgtod(&vtv, &vtz) == 0);
	CHECK(syscall(SYS_gettimeofday, &tv, NULL) == 0 && vtv.tv_sec <= tv.tv_sec && vtv.tv_sec + 2 > tv.tv_sec);
	CHECK(vtz.tz_minuteswest == tz.tz_minuteswest && vtz.tz_dsttime == tz.tz_dsttime);
	long vt = 0;
	CHECK(vtime(&vt) == vt && vt >= vtv.tv_sec && vt <= tv.tv_sec + 1);
	unsigned here = pin_here(), cpu = 99, node = 99;
	unsigned long cache[16] = {0};
	CHECK(vgetcpu(&cpu, &node, NULL) == 0 && cpu == here && node == 0);
	cpu = 99;
	CHECK(vgetcpu(&cpu, NULL, cache) == 0 && cpu == here);
	/* Within the same jiffy the cache's number is what comes back. */
	cache[1] = here + 5;
	cpu = 99;
	CHECK(vgetcpu(&cpu, NULL, cache) == 0 && (cpu == here + 5 || cpu == here));

	struct sysinfo info;
	CHECK(sysinfo(&info) == 0);
	CHECK(info.uptime > 0 && info.mem_unit == 1 && info.totalram > 16u << 20 && info.freeram <= info.totalram);
	CHECK(info.procs >= 3 && info.totalswap == 0);
	CHECK(syscall(SYS_sysinfo, (void *)8) == -1 && errno == EFAULT);
}

static const char *vdso_soname(const unsigned char *base)
{
	const Elf64_Ehdr *eh = (const Elf64_Ehdr *)base;
	const Elf64_Phdr *ph = (const Elf64_Phdr *)(base + eh->e_phoff);
	for (int i = 0; i < eh->e_phnum; i++) {
		if (ph[i].p_type != PT_DYNAMIC)
			continue;
		const Elf64_Dyn *d = (const Elf64_Dyn *)(base + ph[i].p_offset);
		const char *strtab = NULL;
		unsigned long soname = 0;
		for (const Elf64_Dyn *e = d; e->d_tag != DT_NULL; e++) {
			if (e->d_tag == DT_STRTAB) strtab = (const char *)(base + e->d_un.d_ptr);
			if (e->d_tag == DT_SONAME) soname = e->d_un.d_val;
		}
		return strtab ? strtab + soname : NULL;
	}
	return NULL;
}

/* The vDSO: where the auxiliary vector says, named and versioned as the
 * kernel's, its slots pointing into the vsyscall page, its entries
 * agreeing with the real calls. */
static void case_vdso(void)
{
	const unsigned char *base = (const unsigned char *)getauxval(AT_SYSINFO_EHDR);
	CHECK(base != NULL && memcmp(base, ELFMAG, SELFMAG) == 0);
	const char *soname = vdso_soname(base);
	CHECK(soname && strcmp(soname, "quarn-vdso.so.1") == 0);
	const unsigned long *slots = (const unsigned long *)(base + 0x4c0);
	CHECK(slots[0] == 0xffffffffff600880ul && slots[1] == 0xffffffffff600860ul && slots[2] == 0xffffffffff600180ul);
	int (*vgtod)(struct timeval *, struct timezone *) =
	    (int (*)(struct timeval *, struct timezone *))vdso_symbol(base, "__vdso_gettimeofday", "QUARN_2.6");
	long (*vgetcpu)(unsigned *, unsigned *, void *) =
	    (long (*)(unsigned *, unsigned *, void *))vdso_symbol(base, "__vdso_getcpu", "QUARN_2.6");
	CHECK(vgtod && vgetcpu);
	CHECK(vdso_symbol(base, "__vdso_gettimeofday", "QUARN_2.5") == NULL);
	struct timeval a, b;
	CHECK(vgtod(&a, NULL) == 0 && syscall(SYS_gettimeofday, &b, NULL) == 0);
	CHECK(a.tv_sec <= b.tv_sec && a.tv_sec + 2 > b.tv_sec);
	unsigned here = pin_here(), cpu = 99, node = 99;
	CHECK(vgetcpu(&cpu, &node, NULL) == 0 && cpu == here && node == 0);
}

/* Booted with vdso=0: no vDSO, and the word reached the environment. */
static void case_vdso_off(void)
{
	CHECK(getauxval(AT_SYSINFO_EHDR) == 0);
	const char *v = getenv("vdso");
	CHECK(v && strcmp(v, "0") == 0);
}

/* The time-stamp counter's user mode: reads fault in mode 2, the mode is
 * inherited at fork, and mode 1 gives the reads back. */
static unsigned long long read_tsc(void)
{
	unsigned int lo, hi;
	__asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
	return (unsigned long long)hi << 32 | lo;
}

static int child_reads_tsc(void)
{
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		struct rlimit none = {0, 0};
		setrlimit(RLIMIT_CORE, &none);
		(void)read_tsc();
		_exit(0);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child);
	if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
		return 1;
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
	return 0;
}

static void case_tsc_mode(void)
{
	int mode = 0;
	CHECK(prctl(PR_GET_TSC, &mode) == 0 && mode == 1);
	CHECK(prctl(PR_GET_TSC, (int *)8) == -1 && errno == EFAULT);
	static const unsigned long bad[] = {0, 3, 0x100000001ul};
	for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); i++)
		CHECK(prctl(PR_SET_TSC, bad[i]) == -1 && errno == EINVAL);
	CHECK(child_reads_tsc());
	CHECK(prctl(PR_SET_TSC, 2) == 0);
	CHECK(prctl(PR_GET_TSC, &mode) == 0 && mode == 2);
	/* Twice: the flag was already set. */
	CHECK(prctl(PR_SET_TSC, 2) == 0);
	CHECK(!child_reads_tsc());
	CHECK(prctl(PR_SET_TSC, 1) == 0);
	CHECK(prctl(PR_GET_TSC, &mode) == 0 && mode == 1);
	CHECK(child_reads_tsc());
	CHECK(read_tsc() != 0);
}

/* The two vsyscall tunables through /proc/sys: the value read back after
 * each write, refused values leaving it as it was. */

/* kernel.vsyscall64 0 sends vtime to the real time call, which answers
 * EFAULT for a read-only result; 1 lets the page store it itself, and the
 * store into that page kills the caller. */
static void case_vsyscall64_sysctl(void)
{
	mount_proc();
	const char *path = "/proc/sys/kernel/vsyscall64";
	sysctl_text_is(path, "1\n");
	static const struct {
		const char *value;
		int dies; /* of SIGSEGV, else exits 0 */
	} runs[] = {{"0\n", 0}, {"1\n", 1}};
	for (size_t i = 0; i < sizeof(runs) / sizeof(runs[0]); i++) {
		sysctl_set(path, runs[i].value);
		sysctl_text_is(path, runs[i].value);
		pid_t child = fork();
		CHECK(child >= 0);
		if (child == 0) {
			long (*vtime)(long *) = (long (*)(long *))0xffffffffff600400ul;
			long *ro = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
			if (ro == MAP_FAILED)
				_exit(2);
			long now = time(NULL), t = vtime(NULL);
			if (t < now || t > now + 2)
				_exit(3);
			_exit(vtime(ro) == -EFAULT ? 0 : 4);
		}
		int status;
		CHECK(waitpid(child, &status, 0) == child);
		if (runs[i].dies ? !(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) : status != 0)
			say("utest: vsyscall64_sysctl: %s: status %#x\n", runs[i].value, status);
		CHECK(runs[i].dies ? WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV : status == 0);
	}
	write_fails(path, "x", EINVAL);
	sysctl_text_is(path, "1\n");
}

/* abi.vsyscall32 decides the vDSO of each 32-bit program exec'd after a
 * write: none (no AT_SYSINFO), at a free address, or at 0xffffe000. The
 * i386 program checks that AT_SYSINFO comes with the vDSO and works. */
static void case_ia32_vsyscall32_sysctl(void)
{
	mount_proc();
	const char *path = "/proc/sys/abi/vsyscall32";
	char before[16] = "";
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0 && read(fd, before, sizeof(before) - 1) > 0);
	close(fd);
	static const struct {
		const char *value;
		const char *vdso; /* the start of the program's "vdso=" */
		int fixed;	  /* at 0xffffe000 */
	} runs[] = {{"0\n", "vdso=none", 0}, {"1\n", "vdso=0x", 0}, {"2\n", "vdso=0xffffe000", 1}};
	for (size_t i = 0; i < sizeof(runs) / sizeof(runs[0]); i++) {
		sysctl_set(path, runs[i].value);
		sysctl_text_is(path, runs[i].value);
		static char out[1024];
		pid_t pid;
		char *const argv[] = {"ia32_doors", NULL};
		int status = run_captured_argv("/utest/ia32_doors", argv, out, sizeof(out), &pid);
		const char *v = strstr(out, "vdso=");
		int ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && strstr(out, "ia32_doors: ok\n") && v &&
			 !strncmp(v, runs[i].vdso, strlen(runs[i].vdso)) &&
			 (!strncmp(v, "vdso=0xffffe000", 15)) == runs[i].fixed;
		if (!ok)
			say("utest: ia32_vsyscall32_sysctl: %s: status %#x: %s", runs[i].value, status, out);
		CHECK(ok);
	}
	write_fails(path, "3", EINVAL);
	write_fails(path, "-1", EINVAL);
	sysctl_text_is(path, "2\n");
	sysctl_set(path, before);
}

/* The clock source's user-mode read: the vsyscall page's time data names
 * a routine inside the page (none for a source without one, such as the PM
 * timer's: then the page makes the real call), and the time it gives lies
 * between two real calls' times around it, to the microsecond. */
static void case_vread_clock(void)
{
	unsigned long vread = *(const volatile unsigned long *)(0xffffffffff600180ul + 0x38);
	CHECK(!vread || (vread >= 0xffffffffff600100ul && vread < 0xffffffffff600180ul));
	printf("utest: vread_clock: %s\n", vread ? "read in the page" : "no user-mode read");
	int (*vgtod)(struct timeval *, struct timezone *) =
	    (int (*)(struct timeval *, struct timezone *))0xffffffffff600000ul;
	for (int i = 0; i < 1000; i++) {
		struct timeval a, b, c;
		CHECK(syscall(SYS_gettimeofday, &a, NULL) == 0);
		CHECK(vgtod(&b, NULL) == 0);
		CHECK(syscall(SYS_gettimeofday, &c, NULL) == 0);
		long long ua = a.tv_sec * 1000000ll + a.tv_usec, ub = b.tv_sec * 1000000ll + b.tv_usec,
			  uc = c.tv_sec * 1000000ll + c.tv_usec;
		if (ua > ub || ub > uc) {
			printf("utest: vread_clock: %lld, %lld, %lld us out of order\n", ua, ub, uc);
			CHECK(0);
			break;
		}
	}
}

/* POSIX clocks and timers and the interval timers: each program checks
 * them itself and says "ok" (the 64-bit one from its second image, after
 * its exec). */
static void run_timer_program(const char *name)
{
	char path[64], out[512], want[64];
	pid_t pid;
	snprintf(path, sizeof(path), "/utest/%s", name);
	snprintf(want, sizeof(want), "%s: ok\n", name);
	char *const argv[] = {path, NULL};
	int status = run_captured_argv(path, argv, out, sizeof(out), &pid);
	if (strcmp(out, want) != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
		say("utest: %s: status %#x, got \"%s\"\n", name, status, out);
	CHECK(strcmp(out, want) == 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static void case_posix_timer_calls(void) { run_timer_program("posix_timer_calls"); }
static void case_ia32_posix_timers(void) { run_timer_program("ia32_posix_timers"); }
/* The clock discipline through the C library's adjtimex, clock_adjtime and
 * adjtime, and through an i386 program. What the case changes it undoes:
 * the frequency goes back to what it was, the offsets to none, the clock
 * to unsynchronised, and the wall clock is stepped back by what the slews
 * added. */
static long long wall_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	return ts.tv_sec * 1000000000ll + ts.tv_nsec;
}

static unsigned long long cycles(void)
{
	unsigned int lo, hi;
	__asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
	return ((unsigned long long)hi << 32) | lo;
}

/* The wall clock and the counter read together: of a few tries the one
 * that the counter brackets most tightly, so that a pause of the emulator
 * between the two reads does not count. */
static void clock_pair(long long *wall, double *cyc)
{
	unsigned long long best = ~0ull;
	for (int i = 0; i < 8; i++) {
		unsigned long long c0 = cycles();
		long long w = wall_ns();
		unsigned long long c1 = cycles();
		if (c1 - c0 < best) {
			best = c1 - c0;
			*wall = w;
			*cyc = (double)c0 + (double)(c1 - c0) / 2;
		}
	}
}

/* Wall-clock nanoseconds per cycle of the time-stamp counter, which no
 * slew touches, over ms milliseconds. */
static double wall_rate(int ms)
{
	long long w0, w1;
	double c0, c1;
	clock_pair(&w0, &c0);
	struct timespec d = {ms / 1000, (ms % 1000) * 1000000l};
	nanosleep(&d, NULL);
	clock_pair(&w1, &c1);
	return (double)(w1 - w0) / (c1 - c0);
}

static void case_adjtimex(void)
{
	struct timex t = {0};
	int state = adjtimex(&t);
	CHECK(state >= TIME_OK && state <= TIME_ERROR);
	CHECK(t.tick == 10000 && t.precision == 1 && t.tolerance == 32768000);
	CHECK(t.constant >= 0 && t.constant <= 10 && t.maxerror <= 16000000);
	struct timeval now;
	CHECK(gettimeofday(&now, NULL) == 0 && labs(now.tv_sec - t.time.tv_sec) <= 1);
	long freq = t.freq;

	static const struct {
		unsigned int modes;
		long tick;
	} bad[] = {
		{ADJ_OFFSET_SINGLESHOT | ADJ_FREQUENCY, 10000},
		{ADJ_OFFSET_SINGLESHOT | ADJ_STATUS, 10000},
		{ADJ_TICK | ADJ_FREQUENCY, 8999},
		{ADJ_TICK, 11001},
	};
	for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		struct timex b = {.modes = bad[i].modes, .tick = bad[i].tick, .freq = 400 << 16};
		errno = 0;
		CHECK(adjtimex(&b) == -1 && errno == EINVAL);
	}
	struct timex q = {0};
	CHECK(adjtimex(&q) == state && q.freq == freq && q.tick == 10000);

	/* Without the privilege a query still works; every change is refused. */
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		struct timex r = {0};
		struct timeval d = {0, 1000};
		if (setuid(1000) != 0 || adjtimex(&r) < 0)
			_exit(1);
		r.modes = ADJ_FREQUENCY;
		if (adjtimex(&r) != -1 || errno != EPERM)
			_exit(2);
		if (adjtime(&d, NULL) != -1 || errno != EPERM)
			_exit(3);
		_exit(0);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* Frequency, clamped at 500 ppm, and a phase offset slewed out. */
	struct timex s = {.modes = ADJ_FREQUENCY, .freq = 100 << 16};
	CHECK(adjtimex(&s) >= 0 && s.freq == 100 << 16);
	s = (struct timex){.modes = ADJ_FREQUENCY, .freq = 1000 << 16};
	CHECK(clock_adjtime(CLOCK_REALTIME, &s) >= 0 && s.freq == 500 << 16);
	/* A fresh maximum error, or the clock is unsynchronised within a second. */
	s = (struct timex){.modes = ADJ_STATUS | ADJ_OFFSET | ADJ_FREQUENCY | ADJ_MAXERROR,
			   .status = STA_PLL | STA_FREQHOLD, .offset = 2000, .freq = 0, .maxerror = 0};
	CHECK(adjtimex(&s) == TIME_OK && s.offset == 2000 && s.status == (STA_PLL | STA_FREQHOLD));
	struct timespec second = {1, 100000000};
	nanosleep(&second, NULL);
	s = (struct timex){0};
	CHECK(adjtimex(&s) == TIME_OK && s.offset > 0 && s.offset < 2000);
	/* What was taken from the offset is slewed in full, the current
	 * second's share included. */
	long pll_us = 2000 - s.offset;
	s = (struct timex){.modes = ADJ_OFFSET, .offset = 0};
	CHECK(adjtimex(&s) == TIME_OK && s.offset == 0);

	/* A one-shot slew: the clock runs 500 ppm fast until it is done. */
	double before = wall_rate(1000);
	struct timeval d = {0, 100000}, old;
	CHECK(adjtime(&d, &old) == 0 && old.tv_sec == 0 && old.tv_usec == 0);
	struct timespec settle = {0, 200000000};
	nanosleep(&settle, NULL);
	double during = wall_rate(2000);
	struct timex r = {.modes = ADJ_OFFSET_SS_READ};
	CHECK(adjtimex(&r) >= 0 && r.offset > 100000 - 4000 && r.offset < 100000);
	struct timeval none = {0, 0};
	CHECK(adjtime(&none, &old) == 0 && old.tv_sec == 0);
	long slewed_us = 100000 - old.tv_usec;
	double ppm = (during / before - 1) * 1e6;
	/* The clock is steered toward the slewed length at each tick taken:
	 * a busy host that folds ticks together slows the steering, so only
	 * most of the 500 ppm must show. */
	if (ppm < 250 || ppm > 600)
		say("utest: adjtimex: the slew ran at %.0f ppm\n", ppm);
	CHECK(ppm >= 250 && ppm <= 600);

	/* The 32-bit record, through int 0x80. */
	char out[256];
	pid_t pid;
	int st32 = run_captured("/utest/ia32_adjtimex", out, sizeof(out), &pid);
	if (strcmp(out, "ia32_adjtimex: ok\n") != 0 || !WIFEXITED(st32) || WEXITSTATUS(st32) != 0)
		say("utest: adjtimex: ia32: status %#x, got \"%s\"\n", st32, out);
	CHECK(strcmp(out, "ia32_adjtimex: ok\n") == 0 && WIFEXITED(st32) && WEXITSTATUS(st32) == 0);

	/* Undone. */
	s = (struct timex){.modes = ADJ_STATUS | ADJ_FREQUENCY, .status = STA_UNSYNC, .freq = freq};
	CHECK(adjtimex(&s) == TIME_ERROR && s.freq == freq);
	struct timeval back;
	CHECK(gettimeofday(&back, NULL) == 0);
	long long us = back.tv_sec * 1000000ll + back.tv_usec - slewed_us - pll_us;
	back.tv_sec = us / 1000000;
	back.tv_usec = us % 1000000;
	CHECK(syscall(SYS_settimeofday, &back, NULL) == 0);
}

/* CPU-time clocks, interval timers and the CPU limit as a program meets
 * them: spinning in user mode advances the virtual and profiling clocks. */

/* Spins in user mode until sig has come, or about ten seconds passed. The
 * clock is read only now and then: once the TSC is found unsynchronized it
 * is a system call, and a loop of readings alone would hardly gain user
 * time for the virtual timer. */
static int spin_for_signal(int sig)
{
	long long end = clock_ns(CLOCK_MONOTONIC) + 10000000000ll;
	while (!cpu_signals[sig]) {
		for (volatile int i = 0; i < 20000 && !cpu_signals[sig]; i++)
			;
		if (clock_ns(CLOCK_MONOTONIC) > end)
			return 0;
	}
	return 1;
}

static void case_cpu_time_clocks(void)
{
	/* The process profiling clock of the caller, and flavour 3. */
	const clockid_t prof = (clockid_t)(~0u << 3), bad = prof | 3;
	struct timespec res;
	CHECK(clock_getres(CLOCK_THREAD_CPUTIME_ID, &res) == 0 && res.tv_sec == 0 && res.tv_nsec == 1);
	CHECK(clock_getres(CLOCK_PROCESS_CPUTIME_ID, &res) == 0 && res.tv_nsec == 1);
	CHECK(clock_getres(prof, &res) == 0 && res.tv_sec == 0 && res.tv_nsec == 1000000);
	CHECK(syscall(SYS_clock_getres, bad, &res) == -1 && errno == EINVAL);
	CHECK(syscall(SYS_clock_settime, CLOCK_PROCESS_CPUTIME_ID, &res) == -1 && errno == EPERM);
	struct timespec tick = {0, 1000000};
	CHECK(clock_nanosleep(CLOCK_THREAD_CPUTIME_ID, 0, &tick, NULL) == EINVAL);

	long long t0 = clock_ns(CLOCK_THREAD_CPUTIME_ID), end = clock_ns(CLOCK_MONOTONIC) + 10000000000ll;
	while (clock_ns(CLOCK_THREAD_CPUTIME_ID) - t0 < 20000000 && clock_ns(CLOCK_MONOTONIC) < end)
		;
	long long t1 = clock_ns(CLOCK_THREAD_CPUTIME_ID);
	CHECK(t1 - t0 >= 20000000);
	CHECK(clock_ns(CLOCK_PROCESS_CPUTIME_ID) >= t1);

	/* Each interval timer signals once its 20 ms of CPU time are spun. */
	static const struct {
		int which, sig;
	} itimers[] = {{ITIMER_VIRTUAL, SIGVTALRM}, {ITIMER_PROF, SIGPROF}};
	for (unsigned i = 0; i < sizeof(itimers) / sizeof(itimers[0]); i++) {
		signal(itimers[i].sig, count_cpu_signal);
		struct itimerval it = {{0, 0}, {0, 20000}}, cur;
		CHECK(setitimer(itimers[i].which, &it, NULL) == 0);
		CHECK(getitimer(itimers[i].which, &cur) == 0);
		CHECK(cur.it_value.tv_sec == 0 && cur.it_value.tv_usec > 0 && cur.it_value.tv_usec <= 22000);
		CHECK(spin_for_signal(itimers[i].sig));
		CHECK(getitimer(itimers[i].which, &cur) == 0 && cur.it_value.tv_sec == 0 && cur.it_value.tv_usec == 0);
	}

	/* A POSIX timer on the process's run time. */
	signal(SIGUSR1, count_cpu_signal);
	struct sigevent sev;
	memset(&sev, 0, sizeof(sev));
	sev.sigev_notify = SIGEV_SIGNAL;
	sev.sigev_signo = SIGUSR1;
	timer_t timer;
	CHECK(timer_create(CLOCK_PROCESS_CPUTIME_ID, &sev, &timer) == 0);
	struct itimerspec its = {{0, 0}, {0, 10000000}};
	CHECK(timer_settime(timer, 0, &its, NULL) == 0);
	CHECK(spin_for_signal(SIGUSR1));
	CHECK(timer_delete(timer) == 0);

	/* One second of CPU time under a soft limit of one second. */
	signal(SIGXCPU, count_cpu_signal);
	struct rlimit rl = {1, RLIM_INFINITY};
	CHECK(setrlimit(RLIMIT_CPU, &rl) == 0);
	CHECK(spin_for_signal(SIGXCPU));
	CHECK(clock_ns(CLOCK_PROCESS_CPUTIME_ID) >= 900000000ll);
}

UTEST_CASES(time) = {
	{"time_calls", case_time_calls, 0},
	{"vdso", case_vdso, 0},
	{"vdso_off", case_vdso_off, 1},
	{"tsc_mode", case_tsc_mode, 0},
	{"vsyscall64_sysctl", case_vsyscall64_sysctl, 0},
	{"ia32_vsyscall32_sysctl", case_ia32_vsyscall32_sysctl, 0},
	{"vread_clock", case_vread_clock, 0},
	{"posix_timer_calls", case_posix_timer_calls, 0},
	{"ia32_posix_timers", case_ia32_posix_timers, 0},
	{"adjtimex", case_adjtimex, 0},
	{"cpu_time_clocks", case_cpu_time_clocks, 0},
};
