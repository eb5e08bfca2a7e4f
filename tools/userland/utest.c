/*
 * The test image's first program: runs the user cases named by "utest="
 * in its environment ("all" for every case that leaves the machine up),
 * each in a child under a time limit, and ends the machine with the
 * verdict on port 0xf4.
 */
#define _GNU_SOURCE /* unshare and the clone flags */
#include <dirent.h>
#include <errno.h>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <setjmp.h>
#include <ucontext.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/io.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/quota.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <sys/times.h>
#include <sys/timex.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <quarn/futex_ops.h>
#include <quarn/random_ioctl.h>
#include <quarn/termbits.h>
#include <quarn/sysctl_args.h>
#include <quarn/aio_abi.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <stddef.h>

#define EXIT_PORT 0xf4
#define EXIT_PASS 0x10
#define EXIT_FAIL 0x11
#define CASE_TIME_LIMIT_MS 20000
/* "utest_limit=MS" on the command line shortens it. */
static int case_limit_ms = CASE_TIME_LIMIT_MS;
#define POLL_MS 10

/* What the runner found at its start, before any case ran. */
static struct {
	pid_t pid;
	int argc;
	char argv0[64];
	int fds_open[3];
	dev_t fd_rdev[3];
} start;

/* A failing case writes why here; the runner reads it after the child ends. */
static int report_fd = -1;

static void say(const char *fmt, ...)
{
	char line[512];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(line, sizeof(line), fmt, ap);
	va_end(ap);
	if (n > (int)sizeof(line) - 1)
		n = sizeof(line) - 1;
	if (write(1, line, n) < 0)
		_exit(2);
}

static void __attribute__((noreturn)) fail_at(int line, const char *what)
{
	char text[256];
	int n = snprintf(text, sizeof(text), "line %d: %s (errno %d)", line, what, errno);
	if (write(report_fd, text, n) < 0)
		_exit(3);
	_exit(1);
}

#define CHECK(cond)                             \
	do {                                    \
		if (!(cond))                    \
			fail_at(__LINE__, #cond); \
	} while (0)

static void case_start(void)
{
	CHECK(start.pid == 1);
	CHECK(start.argc == 1);
	CHECK(strcmp(start.argv0, "/init") == 0);
	const char *home = getenv("HOME"), *term = getenv("TERM");
	CHECK(home && strcmp(home, "/") == 0);
	CHECK(term && strcmp(term, "quarn") == 0);
	for (int fd = 0; fd < 3; fd++) {
		CHECK(start.fds_open[fd]);
		CHECK(major(start.fd_rdev[fd]) == 5 && minor(start.fd_rdev[fd]) == 1);
	}
	CHECK(getppid() == 1);
	/* The command line's unknown words with "=" reach the environment. */
	CHECK(getenv("utest") != NULL);
	const char *execfn = (const char *)getauxval(AT_EXECFN);
	CHECK(execfn && strcmp(execfn, "/init") == 0);
	CHECK(getauxval(AT_PAGESZ) == 4096 && getauxval(AT_CLKTCK) == 100);
	CHECK(getauxval(AT_PHDR) == 0x400040 && getauxval(AT_BASE) == 0);
}

static void case_ramfs_file(void)
{
	int fd = open("/tmp/f", O_RDWR | O_CREAT | O_EXCL, 0640);
	CHECK(fd >= 0);
	CHECK(write(fd, "abc", 3) == 3);
	CHECK(lseek(fd, 0, 3) == -1 && errno == EINVAL);
	/* A write past the end leaves a hole that reads as zeros. */
	CHECK(lseek(fd, 8192, SEEK_SET) == 8192);
	CHECK(write(fd, "z", 1) == 1);
	char buf[16];
	CHECK(lseek(fd, 0, SEEK_SET) == 0);
	CHECK(read(fd, buf, 3) == 3 && memcmp(buf, "abc", 3) == 0);
	CHECK(lseek(fd, 4000, SEEK_SET) == 4000);
	CHECK(read(fd, buf, 16) == 16);
	for (int i = 0; i < 16; i++)
		CHECK(buf[i] == 0);
	CHECK(lseek(fd, -1, SEEK_END) == 8192);
	CHECK(read(fd, buf, 16) == 1 && buf[0] == 'z');
	CHECK(read(fd, buf, 16) == 0);
	struct stat st;
	CHECK(fstat(fd, &st) == 0);
	CHECK(S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0640 && st.st_size == 8193 && st.st_nlink == 1);
	/* An empty name with the empty-path flag is the descriptor itself
	 * (the C library of Debian's busybox makes its fstat so); without
	 * the flag it names nothing. */
	struct stat by_fd;
	CHECK(fstatat(fd, "", &by_fd, AT_EMPTY_PATH) == 0 && by_fd.st_ino == st.st_ino && by_fd.st_size == 8193);
	CHECK(fstatat(fd, "", &by_fd, 0) == -1 && errno == ENOENT);
	CHECK(fstatat(fd, "", &by_fd, 0x8000) == -1 && errno == EINVAL);
	CHECK(close(fd) == 0);
	CHECK(open("/tmp/f", O_RDWR | O_CREAT | O_EXCL, 0640) == -1 && errno == EEXIST);
	CHECK(unlink("/tmp/f") == 0);
	CHECK(stat("/tmp/f", &st) == -1 && errno == ENOENT);
}

/* The names getdents64 gives for one directory, joined by blanks in order. */
static int list_dir(const char *path, char *out, size_t size)
{
	int fd = open(path, O_RDONLY | O_DIRECTORY);
	if (fd < 0)
		return -1;
	char buf[1024];
	out[0] = 0;
	long n;
	while ((n = syscall(SYS_getdents64, fd, buf, sizeof(buf))) > 0) {
		for (long off = 0; off < n;) {
			struct dirent *d = (struct dirent *)(buf + off);
			if (strcmp(d->d_name, ".") && strcmp(d->d_name, "..")) {
				if (out[0])
					strncat(out, " ", size - strlen(out) - 1);
				strncat(out, d->d_name, size - strlen(out) - 1);
			}
			off += d->d_reclen;
		}
	}
	close(fd);
	return n < 0 ? -1 : 0;
}

static void case_ramfs_dir(void)
{
	char names[256];
	struct stat st;
	CHECK(mkdir("/tmp/d", 0755) == 0);
	CHECK(mkdir("/tmp/d/sub", 0700) == 0);
	int fd = open("/tmp/d/a", O_WRONLY | O_CREAT, 0600);
	CHECK(fd >= 0 && close(fd) == 0);
	CHECK(list_dir("/tmp/d", names, sizeof(names)) == 0);
	CHECK(strcmp(names, "sub a") == 0 || strcmp(names, "a sub") == 0);
	CHECK(rename("/tmp/d", "/tmp/d/sub/in") == -1 && errno == EINVAL);
	CHECK(rename("/tmp/d/a", "/tmp/d/sub/b") == 0);
	CHECK(stat("/tmp/d/a", &st) == -1 && errno == ENOENT);
	CHECK(stat("/tmp/d/sub/b", &st) == 0 && S_ISREG(st.st_mode));
	CHECK(list_dir("/tmp/d", names, sizeof(names)) == 0 && strcmp(names, "sub") == 0);
	CHECK(unlink("/tmp/d/sub") == -1 && errno == EISDIR);
	CHECK(rmdir("/tmp/d/sub") == -1 && errno == ENOTEMPTY);
	CHECK(unlink("/tmp/d/sub/b") == 0);
	CHECK(rmdir("/tmp/d/sub") == 0 && rmdir("/tmp/d") == 0);
	CHECK(stat("/tmp/d", &st) == -1 && errno == ENOENT);
}

static void case_pipe(void)
{
	int p[2];
	CHECK(pipe(p) == 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		close(p[0]);
		_exit(write(p[1], "through", 7) == 7 ? 0 : 1);
	}
	close(p[1]);
	char buf[16];
	ssize_t got = 0, n;
	while ((n = read(p[0], buf + got, sizeof(buf) - got)) > 0)
		got += n;
	CHECK(n == 0 && got == 7 && memcmp(buf, "through", 7) == 0);
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(p[0]);
}

/* A pipe holds 16 pages; without a reader a write gets SIGPIPE, or EPIPE
 * when the signal is ignored. */
static void case_pipe_limits(void)
{
	int p[2];
	CHECK(pipe(p) == 0);
	CHECK(fcntl(p[1], F_SETFL, O_NONBLOCK) == 0);
	static char page[4096];
	long total = 0;
	ssize_t n;
	while ((n = write(p[1], page, sizeof(page))) > 0)
		total += n;
	CHECK(n == -1 && errno == EAGAIN);
	CHECK(total == 16 * 4096);
	close(p[0]);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		write(p[1], "x", 1);
		_exit(0);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE);
	signal(SIGPIPE, SIG_IGN);
	CHECK(write(p[1], "x", 1) == -1 && errno == EPIPE);
	close(p[1]);
}

/* The first process ignores what would kill it; the sender is told 0. */
static void case_init_unkillable(void)
{
	CHECK(kill(1, SIGKILL) == 0);
	struct timespec t = {0, 20 * 1000 * 1000};
	nanosleep(&t, NULL);
	CHECK(getppid() == 1);
	CHECK(kill(1, 0) == 0);
}

static void case_fork_wait(void)
{
	int status;
	CHECK(waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD);
	int parent = getpid();
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		/* Only the low byte of the exit code is kept. */
		_exit(getppid() == parent ? 256 + 7 : 1);
	}
	CHECK(child != parent);
	CHECK(waitpid(child, &status, 0) == child);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 7);
	child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		struct timespec t = {0, 50 * 1000 * 1000};
		nanosleep(&t, NULL);
		_exit(0);
	}
	CHECK(waitpid(child, &status, WNOHANG) == 0);
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(waitpid(-1, &status, 0) == -1 && errno == ECHILD);
}

/* The memory devices: a sink, a source of zeros and a full disk. */
static void case_mem_devices(void)
{
	char buf[300];
	int fd = open("/dev/null", O_RDWR);
	CHECK(fd >= 0);
	CHECK(write(fd, buf, sizeof(buf)) == (ssize_t)sizeof(buf));
	CHECK(read(fd, buf, sizeof(buf)) == 0);
	CHECK(lseek(fd, 100, SEEK_SET) == 0);
	close(fd);
	fd = open("/dev/full", O_RDWR);
	CHECK(fd >= 0);
	errno = 0;
	CHECK(write(fd, buf, 100) == -1 && errno == ENOSPC);
	memset(buf, 'x', sizeof(buf));
	CHECK(read(fd, buf, sizeof(buf)) == (ssize_t)sizeof(buf));
	for (size_t i = 0; i < sizeof(buf); i++)
		CHECK(buf[i] == 0);
	close(fd);
	fd = open("/dev/zero", O_RDONLY);
	CHECK(fd >= 0);
	memset(buf, 'x', sizeof(buf));
	CHECK(read(fd, buf, 7) == 7 && buf[0] == 0 && buf[6] == 0 && buf[7] == 'x');
	close(fd);
}

/* Benchmarks, not tests: each prints the median of its samples in TSC
 * cycles (instructions under -icount shift=0). */
static inline unsigned long long tsc(void)
{
	unsigned int lo, hi;
	__asm__ volatile("lfence; rdtsc" : "=a"(lo), "=d"(hi));
	return ((unsigned long long)hi << 32) | lo;
}

static int cmp_ull(const void *a, const void *b)
{
	unsigned long long x = *(const unsigned long long *)a, y = *(const unsigned long long *)b;
	return x < y ? -1 : x > y;
}

static void bench_report(const char *what, unsigned long long *samples, int n)
{
	qsort(samples, n, sizeof(*samples), cmp_ull);
	say("bench: %s: median %llu cycles (%d runs)\n", what, samples[n / 2], n);
}

#define CHAIN_LENGTH 10
#define CHAIN_ARG "--exec-chain"

/* One link of the self-exec chain: "/init --exec-chain LEFT START FD". */
static void __attribute__((noreturn)) exec_chain(char **argv)
{
	int left = atoi(argv[2]);
	int fd = atoi(argv[4]);
	if (left == 0) {
		unsigned long long spent = tsc() - strtoull(argv[3], NULL, 10);
		_exit(write(fd, &spent, sizeof(spent)) == sizeof(spent) ? 0 : 1);
	}
	char next[16];
	snprintf(next, sizeof(next), "%d", left - 1);
	char *args[] = {argv[0], CHAIN_ARG, next, argv[3], argv[4], NULL};
	execv(argv[0], args);
	_exit(2);
}

/* The 32-bit figures, printed beside these by a 32-bit program. */
static void ia32_bench_report(void);

static void case_bench(void)
{
	enum { RUNS = 201 };
	static unsigned long long samples[RUNS];

	for (int i = 0; i < RUNS; i++) {
		unsigned long long t0 = tsc();
		getppid();
		samples[i] = tsc() - t0;
	}
	bench_report("getppid", samples, RUNS);

	for (int i = 0; i < RUNS; i++) {
		unsigned long long t0 = tsc();
		pid_t child = fork();
		if (child == 0)
			_exit(0);
		CHECK(child > 0 && waitpid(child, NULL, 0) == child);
		samples[i] = tsc() - t0;
	}
	bench_report("fork+exit+wait", samples, RUNS);

	int ping[2], pong[2];
	CHECK(pipe(ping) == 0 && pipe(pong) == 0);
	pid_t echo = fork();
	CHECK(echo >= 0);
	if (echo == 0) {
		char c;
		close(ping[1]);
		close(pong[0]);
		while (read(ping[0], &c, 1) == 1 && write(pong[1], &c, 1) == 1)
			;
		_exit(0);
	}
	for (int i = 0; i < RUNS; i++) {
		char c = 'x';
		unsigned long long t0 = tsc();
		CHECK(write(ping[1], &c, 1) == 1 && read(pong[0], &c, 1) == 1);
		samples[i] = tsc() - t0;
	}
	close(ping[1]);
	close(ping[0]);
	close(pong[0]);
	close(pong[1]);
	CHECK(waitpid(echo, NULL, 0) == echo);
	bench_report("one-byte pipe round trip", samples, RUNS);

	enum { CHAINS = 21 };
	for (int i = 0; i < CHAINS; i++) {
		int p[2];
		CHECK(pipe(p) == 0);
		char left[16], start_at[32], fd[16];
		snprintf(left, sizeof(left), "%d", CHAIN_LENGTH);
		snprintf(fd, sizeof(fd), "%d", p[1]);
		pid_t child = fork();
		CHECK(child >= 0);
		if (child == 0) {
			snprintf(start_at, sizeof(start_at), "%llu", tsc());
			char *args[] = {start.argv0, CHAIN_ARG, left, start_at, fd, NULL};
			execv(start.argv0, args);
			_exit(2);
		}
		close(p[1]);
		unsigned long long spent = 0;
		int status;
		CHECK(read(p[0], &spent, sizeof(spent)) == sizeof(spent));
		CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
		close(p[0]);
		samples[i] = spent / (CHAIN_LENGTH + 1);
	}
	bench_report("execve of a static program", samples, CHAINS);
	ia32_bench_report();
}

/* Multiprocessor scaling, outside icount, from its own program so that
 * this one, which the exec benchmark runs, keeps its size. */
static int run_relayed(const char *path, const char *prefix);

static void case_bench_smp(void)
{
	int status = run_relayed("/utest/bench_smp", "");
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* The time calls, and the vsyscall page's entries at their fixed
 * addresses agreeing with them. */
static void mount_proc(void);

/* Field n (from 1) of /proc/PID/stat (pid 0: our own) as a number; the
 * command name in field 2 may hold spaces, so counting starts after it. */
static long long stat_field(pid_t pid, int n)
{
	char path[64], buf[1024];
	mount_proc();
	if (pid)
		snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
	else
		snprintf(path, sizeof(path), "/proc/self/stat");
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	ssize_t len = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	CHECK(len > 0);
	buf[len] = 0;
	char *p = strrchr(buf, ')');
	CHECK(p != NULL && n >= 3);
	p += 2;
	for (int field = 3; field < n; field++) {
		p = strchr(p, ' ');
		CHECK(p != NULL);
		p++;
	}
	return strtoll(p, NULL, 10);
}

/* Pins the caller to the processor it runs on and gives its number, as
 * /proc/self/stat says it before and after. */
static unsigned pin_here(void)
{
	long long cpu = stat_field(0, 39);
	CHECK(cpu >= 0 && cpu < 64);
	unsigned long one = 1ul << cpu;
	CHECK(syscall(SYS_sched_setaffinity, 0, sizeof one, &one) == 0);
	CHECK(stat_field(0, 39) == cpu);
	return (unsigned)cpu;
}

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

/* The vDSO's symbol by name and version, or NULL: the C library here
 * does not look it up itself. */
static void *vdso_symbol(const unsigned char *base, const char *name, const char *version)
{
	const Elf64_Ehdr *eh = (const Elf64_Ehdr *)base;
	const Elf64_Phdr *ph = (const Elf64_Phdr *)(base + eh->e_phoff);
	const Elf64_Dyn *dyn = NULL;
	for (int i = 0; i < eh->e_phnum; i++)
		if (ph[i].p_type == PT_DYNAMIC)
			dyn = (const Elf64_Dyn *)(base + ph[i].p_offset);
	if (!dyn)
		return NULL;
	const char *strtab = NULL;
	const Elf64_Sym *symtab = NULL;
	const Elf64_Word *hash = NULL;
	const Elf64_Half *versym = NULL;
	const Elf64_Verdef *verdef = NULL;
	for (; dyn->d_tag != DT_NULL; dyn++) {
		const unsigned char *at = base + dyn->d_un.d_ptr;
		if (dyn->d_tag == DT_STRTAB) strtab = (const char *)at;
		if (dyn->d_tag == DT_SYMTAB) symtab = (const Elf64_Sym *)at;
		if (dyn->d_tag == DT_HASH) hash = (const Elf64_Word *)at;
		if (dyn->d_tag == DT_VERSYM) versym = (const Elf64_Half *)at;
		if (dyn->d_tag == DT_VERDEF) verdef = (const Elf64_Verdef *)at;
	}
	if (!strtab || !symtab || !hash || !versym || !verdef)
		return NULL;
	for (Elf64_Word i = 0; i < hash[1]; i++) {
		if (strcmp(strtab + symtab[i].st_name, name))
			continue;
		for (const Elf64_Verdef *d = verdef;; d = (const Elf64_Verdef *)((const char *)d + d->vd_next)) {
			const Elf64_Verdaux *aux = (const Elf64_Verdaux *)((const char *)d + d->vd_aux);
			if (d->vd_ndx == (versym[i] & 0x7fff) && !strcmp(strtab + aux->vda_name, version))
				return (void *)(base + symtab[i].st_value);
			if (!d->vd_next)
				break;
		}
	}
	return NULL;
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

/* The processes' and memory calls as programs meet them. */
static volatile char *accerr_page;
static volatile int accerr_code;

static void on_accerr(int sig, siginfo_t *si, void *ctx)
{
	accerr_code = si->si_code;
	/* Let the faulting write through, so it completes on return. */
	mprotect((void *)accerr_page, 4096, PROT_READ | PROT_WRITE);
}

static void case_memory_calls(void)
{
	/* Clone flag rules: threads share the handlers, handlers the memory. */
	CHECK(syscall(SYS_clone, 0x10000 /* THREAD */ | SIGCHLD, 0, 0, 0, 0) == -1 && errno == EINVAL);
	CHECK(syscall(SYS_clone, 0x800 /* SIGHAND */ | SIGCHLD, 0, 0, 0, 0) == -1 && errno == EINVAL);
	int status;
	CHECK(wait4(-1, &status, WNOHANG, NULL) == -1 && errno == ECHILD);

	CHECK(mmap(NULL, 0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED && errno == EINVAL);
	char *p = mmap(NULL, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p != MAP_FAILED);
	p[0] = 1;
	p[2 * 4096] = 3;
	/* Unmapping the middle page leaves both halves in place. */
	CHECK(munmap(p + 4096, 4096) == 0);
	CHECK(p[0] == 1 && p[2 * 4096] == 3);
	CHECK(mincore(p + 4096, 4096, (unsigned char[1]){0}) == -1 && errno == ENOMEM);

	/* A write to a read-only page reaches the handler as an access
	 * error; once it changed the protection the write completes. */
	struct sigaction sa = {0}, old;
	sa.sa_sigaction = on_accerr;
	sa.sa_flags = SA_SIGINFO;
	CHECK(sigaction(SIGSEGV, &sa, &old) == 0);
	accerr_page = p;
	CHECK(mprotect(p, 4096, PROT_READ) == 0);
	((volatile char *)p)[1] = 7;
	CHECK(accerr_code == SEGV_ACCERR);
	CHECK(p[1] == 7);
	CHECK(sigaction(SIGSEGV, &old, NULL) == 0);
	CHECK(munmap(p, 3 * 4096) == 0);

	/* The break grows into usable memory and shrinks back (the call
	 * itself: this C library's brk refuses to move it). */
	char *brk0 = (char *)syscall(SYS_brk, 0);
	CHECK(brk0 != NULL);
	CHECK((char *)syscall(SYS_brk, brk0 + 3 * 4096) == brk0 + 3 * 4096);
	((volatile char *)brk0)[3 * 4096 - 1] = 9;
	CHECK((char *)syscall(SYS_brk, brk0) == brk0);

	/* poll: a negative descriptor is skipped, a closed one invalid, a
	 * pipe whose writer went hung up. */
	int fds[2];
	CHECK(pipe(fds) == 0);
	struct pollfd pf[3] = {{-1, POLLIN, 0}, {fds[1], POLLOUT, 0}, {fds[0], POLLIN, 0}};
	CHECK(close(fds[1]) == 0);
	CHECK(poll(pf, 3, 0) == 2);
	CHECK(pf[0].revents == 0 && pf[1].revents == POLLNVAL && (pf[2].revents & POLLHUP));
	close(fds[0]);
}

/* Readahead, file advice and the file-server control each reach their
 * body through their own slot: an answer of the call, never -ENOSYS. */
static void case_advice_calls_reach_their_bodies(void)
{
	int fd = open("/tmp/advice_calls", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0);
	CHECK(write(fd, "data", 4) == 4);
	int p[2];
	CHECK(pipe(p) == 0);
	static const struct {
		long nr;
		int on_pipe;
		long a1, a2, a3;
		int err;
	} cases[] = {
		{SYS_readahead, 0, 0, 4096, 0, 0},
		{SYS_readahead, 1, 0, 4096, 0, EINVAL},
		{SYS_fadvise64, 0, 0, 4096, POSIX_FADV_WILLNEED, 0},
		{SYS_fadvise64, 0, 0, 4096, 99, EINVAL},
		{SYS_fadvise64, 1, 0, 0, POSIX_FADV_WILLNEED, ESPIPE},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long r = syscall(cases[i].nr, cases[i].on_pipe ? p[0] : fd, cases[i].a1, cases[i].a2, cases[i].a3);
		if (cases[i].err)
			CHECK(r == -1 && errno == cases[i].err);
		else
			CHECK(r == 0);
	}
	/* No "nfsd" filesystem: the right version gets as far as its mount. */
	static int arg[2048];
	arg[0] = 0x0201;
	CHECK(syscall(SYS_nfsservctl, 0, arg, NULL) == -1 && errno == ENODEV);
	arg[0] = 0x0200;
	CHECK(syscall(SYS_nfsservctl, 0, arg, NULL) == -1 && errno == EINVAL);
	close(p[0]);
	close(p[1]);
	close(fd);
	CHECK(unlink("/tmp/advice_calls") == 0);
}

/* sysfs as a program sees it: the slab cache files through their alias
 * link, and a parameter file that refuses what its type cannot take. */
static void case_sysfs_files(void)
{
	CHECK(mount("sysfs", "/sys", "sysfs", 0, NULL) == 0);
	char buf[64] = {0};
	int fd = open("/sys/kernel/slab/kmalloc-64/object_size", O_RDONLY);
	CHECK(fd >= 0);
	CHECK(read(fd, buf, sizeof(buf)) == 3 && !memcmp(buf, "64\n", 3));
	close(fd);
	fd = open("/sys/module/printk/parameters/time", O_WRONLY);
	CHECK(fd >= 0);
	errno = 0;
	CHECK(write(fd, "2", 1) == -1 && errno == EINVAL);
	close(fd);
	DIR *d = opendir("/sys/kernel");
	CHECK(d != NULL);
	int seen = 0;
	for (struct dirent *e; (e = readdir(d));)
		if (!strcmp(e->d_name, "slab"))
			seen |= 1;
		else if (!strcmp(e->d_name, "uevent_helper"))
			seen |= 2;
	closedir(d);
	CHECK(seen == 3);
	CHECK(umount("/sys") == 0);
}

/* Core dumps: a child that writes to address 0 with no core limit ends
 * with its core flag, leaving core.gz (never the temporary name); with a
 * limit below a page nothing is written. The core goes to the log in
 * base64, for the boot check to unpack on the host. */
static const char core_marker[] = "utest core marker 7f3a";

static void crash_with_core_limit(rlim_t limit)
{
	struct rlimit rl = {limit, limit};
	if (setrlimit(RLIMIT_CORE, &rl) || chdir("/tmp/cores"))
		_exit(2);
	/* On the stack, which the default filter writes out. */
	volatile char marker[sizeof(core_marker)];
	for (size_t i = 0; i < sizeof(core_marker); i++)
		marker[i] = core_marker[i];
	*(volatile int *)0 = marker[0];
	_exit(3);
}

static void print_base64(const char *path)
{
	static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return;
	unsigned char in[57];
	char line[80];
	ssize_t n;
	say("utest: core base64 begin\n");
	while ((n = read(fd, in, sizeof(in))) > 0) {
		int o = 0;
		for (ssize_t i = 0; i < n; i += 3) {
			unsigned v = in[i] << 16 | (i + 1 < n ? in[i + 1] << 8 : 0) | (i + 2 < n ? in[i + 2] : 0);
			line[o++] = digits[v >> 18];
			line[o++] = digits[(v >> 12) & 63];
			line[o++] = i + 1 < n ? digits[(v >> 6) & 63] : '=';
			line[o++] = i + 2 < n ? digits[v & 63] : '=';
		}
		line[o++] = '\n';
		if (write(1, line, o) < 0)
			break;
	}
	say("utest: core base64 end\n");
	close(fd);
}

static void case_core_dump(void)
{
	struct stat st;
	CHECK(mkdir("/tmp/cores", 0777) == 0 || errno == EEXIST);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0)
		crash_with_core_limit(RLIM_INFINITY);
	int status;
	CHECK(waitpid(child, &status, 0) == child);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV && WCOREDUMP(status));
	CHECK(stat("/tmp/cores/core.gz", &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0600);
	CHECK(stat("/tmp/cores/core.gz.TEMP_IN_PROGRESS", &st) == -1 && errno == ENOENT);
	unsigned char head[10];
	int fd = open("/tmp/cores/core.gz", O_RDONLY);
	CHECK(fd >= 0 && read(fd, head, 10) == 10);
	close(fd);
	static const unsigned char gzip_head[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
	CHECK(memcmp(head, gzip_head, 10) == 0);
	say("utest: core pid %d\n", child);
	print_base64("/tmp/cores/core.gz");
	CHECK(unlink("/tmp/cores/core.gz") == 0);

	child = fork();
	CHECK(child >= 0);
	if (child == 0)
		crash_with_core_limit(4095);
	CHECK(waitpid(child, &status, 0) == child);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV && !WCOREDUMP(status));
	CHECK(stat("/tmp/cores/core.gz", &st) == -1 && stat("/tmp/cores/core.gz.TEMP_IN_PROGRESS", &st) == -1);
	CHECK(rmdir("/tmp/cores") == 0);
}

/* A core pattern starting with "|" pipes the core to a helper program; the
 * pattern is split into words before its codes are expanded, and the core
 * size limit does not apply. The helper copies its input to a file. */
static void mount_proc(void);
static void sysctl_set(const char *path, const char *text);

static void case_core_pipe(void)
{
	struct stat st;
	char path[64];
	mount_proc();
	CHECK(mkdir("/tmp/corepipe", 0777) == 0 || errno == EEXIST);
	CHECK(mkdir("/tmp/cores", 0777) == 0 || errno == EEXIST); /* the crash's directory */
	sysctl_set("/proc/sys/kernel/core_pattern", "|/bb/busybox dd of=/tmp/corepipe/c.%p");
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0)
		crash_with_core_limit(0);
	int status;
	CHECK(waitpid(child, &status, 0) == child);
	sysctl_set("/proc/sys/kernel/core_pattern", "core");
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV && WCOREDUMP(status));
	/* The helper may still be writing when the dumper is gone. */
	snprintf(path, sizeof(path), "/tmp/corepipe/c.%d.gz", (int)child);
	off_t last = -1;
	for (int i = 0; i < 100; i++) {
		if (stat(path, &st) == 0 && st.st_size > 0 && st.st_size == last)
			break;
		last = stat(path, &st) == 0 ? st.st_size : -1;
		usleep(50000);
	}
	CHECK(stat(path, &st) == 0 && st.st_size > 10);
	unsigned char head[10];
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0 && read(fd, head, 10) == 10);
	close(fd);
	static const unsigned char gzip_head[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
	CHECK(memcmp(head, gzip_head, 10) == 0);
	CHECK(unlink(path) == 0);
	/* No dump when the helper would be the crashing program itself (this
	 * runner is "init"), or cannot be started; the log says which. */
	static const struct {
		const char *pattern, *message;
	} refused[] = {
		{"|/utest/init %p", "<5>Recursive core dump detected, aborting\n"},
		{"|/nope", "<6>Core dump to |/nope.gz pipe failed\n"},
	};
	for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		sysctl_set("/proc/sys/kernel/core_pattern", refused[i].pattern);
		child = fork();
		CHECK(child >= 0);
		if (child == 0)
			crash_with_core_limit(RLIM_INFINITY);
		CHECK(waitpid(child, &status, 0) == child);
		sysctl_set("/proc/sys/kernel/core_pattern", "core");
		CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV && !WCOREDUMP(status));
		static char log[1 << 17];
		int n = klogctl(3, log, sizeof(log) - 1);
		log[n > 0 ? n : 0] = 0;
		if (!strstr(log, refused[i].message))
			say("utest: core_pipe: no \"%s\" in the log\n", refused[i].message);
		CHECK(strstr(log, refused[i].message) != NULL);
	}
	CHECK(rmdir("/tmp/corepipe") == 0);
	CHECK(rmdir("/tmp/cores") == 0);
}

/* Module requests run kernel.modprobe with "-q -- name" and a fixed
 * environment, here a program that logs its calls and exits with 1: a
 * missing filesystem type, an unknown executable format (asked twice), an
 * unknown personality, a character device without a driver (the long name
 * first, then the major alone). An empty kernel.modprobe runs nothing. */
static void case_umh_requests(void)
{
	static const char env[] = ";HOME=/|TERM=quarn|PATH=/sbin:/usr/sbin:/bin:/usr/bin|\n";
	static const char *const names[] = {"nosuchfs", "binfmt-0403", "binfmt-0403", "personality-66",
					    "char-major-240-0", "char-major-240"};
	char want[1024] = "", got[1024];
	mount_proc();
	unlink("/tmp/umh.log");
	sysctl_set("/proc/sys/kernel/modprobe", "/utest/umh_log");
	CHECK(mount("none", "/tmp", "nosuchfs", 0, NULL) == -1 && errno == ENODEV);
	int fd = open("/tmp/umh_strange", O_CREAT | O_WRONLY | O_TRUNC, 0755);
	CHECK(fd >= 0 && write(fd, "\x01\x02\x03\x04", 4) == 4);
	close(fd);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		char *const argv[] = {"umh_strange", NULL};
		execve("/tmp/umh_strange", argv, argv + 1);
		_exit(errno == ENOEXEC ? 0 : 1);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	long old = syscall(SYS_personality, 0xffffffffUL);
	CHECK(syscall(SYS_personality, 0x42UL) == old);
	CHECK(syscall(SYS_personality, (unsigned long)old) == 0x42);
	CHECK(mknod("/tmp/umh_c", S_IFCHR | 0600, makedev(240, 0)) == 0);
	CHECK(open("/tmp/umh_c", O_RDONLY) == -1 && errno == ENXIO);
	sysctl_set("/proc/sys/kernel/modprobe", "\n");
	CHECK(mount("none", "/tmp", "nosuchfs", 0, NULL) == -1 && errno == ENODEV);
	sysctl_set("/proc/sys/kernel/modprobe", "/sbin/modprobe");
	CHECK(unlink("/tmp/umh_c") == 0 && unlink("/tmp/umh_strange") == 0);
	for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); i++)
		snprintf(want + strlen(want), sizeof(want) - strlen(want), "/utest/umh_log|-q|--|%s|%s", names[i], env);
	fd = open("/tmp/umh.log", O_RDONLY);
	CHECK(fd >= 0);
	ssize_t n = read(fd, got, sizeof(got) - 1);
	close(fd);
	got[n > 0 ? n : 0] = 0;
	if (strcmp(got, want) != 0)
		say("utest: umh_requests: logged \"%s\", wanted \"%s\"\n", got, want);
	CHECK(strcmp(got, want) == 0);
	CHECK(unlink("/tmp/umh.log") == 0);
}

/* The uevent helper runs for every event with the subsystem as its
 * argument and the event's keys as its environment: a module's load and
 * unload are two events with consecutive numbers. */
static void case_umh_uevent_helper(void)
{
	struct utsname u;
	char path[128], line[256], got[4096];
	CHECK(uname(&u) == 0);
	int mounted = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	snprintf(path, sizeof(path), "/lib/modules/%s/qtest_a.ko", u.release);
	static char image[1 << 20];
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	ssize_t len = read(fd, image, sizeof(image));
	close(fd);
	CHECK(len > 0);
	unlink("/tmp/umh.log");
	sysctl_set("/sys/kernel/uevent_helper", "/utest/umh_log\n");
	CHECK(syscall(SYS_init_module, image, (unsigned long)len, "") == 0);
	CHECK(syscall(SYS_delete_module, "qtest_a", O_NONBLOCK) == 0);
	sysctl_set("/sys/kernel/uevent_helper", "\n");
	/* Each helper logs on its own time: wait for both lines. */
	char *add = NULL, *remove = NULL;
	for (int i = 0; i < 200 && !(add && remove); i++) {
		usleep(20000);
		fd = open("/tmp/umh.log", O_RDONLY);
		if (fd < 0)
			continue;
		ssize_t n = read(fd, got, sizeof(got) - 1);
		close(fd);
		got[n > 0 ? n : 0] = 0;
		add = strstr(got, "/utest/umh_log|module|;ACTION=add|DEVPATH=/module/qtest_a|SUBSYSTEM=module|SEQNUM=");
		remove = strstr(got, "/utest/umh_log|module|;ACTION=remove|DEVPATH=/module/qtest_a|SUBSYSTEM=module|SEQNUM=");
	}
	if (!add || !remove)
		say("utest: umh_uevent_helper: logged \"%s\"\n", got);
	CHECK(add && remove);
	unsigned long seq_add = strtoul(strstr(add, "SEQNUM=") + 7, NULL, 10);
	unsigned long seq_remove = strtoul(strstr(remove, "SEQNUM=") + 7, NULL, 10);
	CHECK(seq_remove == seq_add + 1);
	snprintf(line, sizeof(line), "SEQNUM=%lu|HOME=/|PATH=/sbin:/bin:/usr/sbin:/usr/bin|\n", seq_add);
	CHECK(strstr(add, line) == strstr(add, "SEQNUM="));
	CHECK(unlink("/tmp/umh.log") == 0);
	if (mounted)
		CHECK(umount("/sys") == 0);
}

/* Terminals: a case runs without a controlling terminal until it leads a
 * session and opens the console; the requests on groups check the session;
 * a hangup leaves the line's old files dead. The console's own files are
 * never hung up, so the runner keeps its output. */
static void case_tty_sessions(void)
{
	int pg = 0;
	CHECK(ioctl(0, TIOCGPGRP, &pg) == -1 && errno == ENOTTY);
	CHECK(open("/dev/tty", O_RDWR) == -1 && errno == ENXIO);

	/* A group of another session, for TIOCSPGRP to refuse. */
	int ready[2];
	CHECK(pipe(ready) == 0);
	pid_t other = fork();
	CHECK(other >= 0);
	if (other == 0) {
		if (setsid() < 0)
			_exit(1);
		if (write(ready[1], "r", 1) != 1)
			_exit(1);
		pause();
		_exit(0);
	}
	char r;
	CHECK(read(ready[0], &r, 1) == 1);

	/* The hangup that ends the case sends the leader SIGHUP. */
	signal(SIGHUP, SIG_IGN);
	pid_t me = setsid();
	CHECK(me == getpid());
	int con = open("/dev/console", O_RDWR);
	CHECK(con >= 0);
	CHECK(ioctl(con, TIOCGPGRP, &pg) == 0 && pg == me);
	int sid = 0;
	CHECK(ioctl(con, TIOCGSID, &sid) == 0 && sid == me);
	int tty = open("/dev/tty", O_RDWR);
	CHECK(tty >= 0);

	CHECK(ioctl(con, TCSETS, (void *)8) == -1 && errno == EFAULT);
	int v = -1;
	CHECK(ioctl(con, TIOCSPGRP, &v) == -1 && errno == EINVAL);
	v = other;
	CHECK(ioctl(con, TIOCSPGRP, &v) == -1 && errno == EPERM);
	v = 99999;
	CHECK(ioctl(con, TIOCSPGRP, &v) == -1 && errno == ESRCH);
	v = me;
	CHECK(ioctl(con, TIOCSPGRP, &v) == 0);
	kill(other, SIGKILL);
	CHECK(waitpid(other, NULL, 0) == other);

	/* The line through a node of its own, as a plain terminal file. */
	unlink("/tmp/tty_line");
	CHECK(mknod("/tmp/tty_line", S_IFCHR | 0600, makedev(4, 64)) == 0);
	int line = open("/tmp/tty_line", O_RDWR | O_NOCTTY);
	CHECK(line >= 0);
	CHECK(write(line, "", 0) == 0);
	CHECK(syscall(SYS_vhangup) == 0);
	char buf[4];
	CHECK(read(line, buf, sizeof(buf)) == 0);
	CHECK(write(line, "x", 1) == -1 && errno == EIO);
	CHECK(read(tty, buf, sizeof(buf)) == 0);
	/* The hangup took the line from the session. */
	CHECK(ioctl(con, TIOCGPGRP, &pg) == -1 && errno == ENOTTY);
	CHECK(write(con, "", 0) == 0);
	close(line);
	close(tty);
	close(con);
	CHECK(unlink("/tmp/tty_line") == 0);

	/* The hung-up line is free to be taken again, and given up. */
	con = open("/dev/console", O_RDWR);
	CHECK(con >= 0);
	CHECK(ioctl(con, TIOCGPGRP, &pg) == 0 && pg == me);
	CHECK(ioctl(con, TIOCNOTTY) == 0);
	CHECK(ioctl(con, TIOCGPGRP, &pg) == -1 && errno == ENOTTY);
	CHECK(ioctl(con, TIOCNOTTY) == -1 && errno == ENOTTY);
	close(con);
}

/* Leads a new session whose controlling terminal is the console. */
static int console_session(void)
{
	signal(SIGHUP, SIG_IGN);
	if (setsid() < 0)
		return -1;
	return open("/dev/console", O_RDWR);
}

/* Job control on the console line; both need its line discipline, and the
 * first a check that types ^C once "tty_intr: ready" was printed. */
static void case_tty_intr(void)
{
	int con = console_session();
	CHECK(con >= 0);
	signal(SIGINT, SIG_IGN);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		signal(SIGINT, SIG_DFL);
		setpgid(0, 0);
		pid_t me = getpid();
		/* Taking the foreground from the background would stop us. */
		signal(SIGTTOU, SIG_IGN);
		if (ioctl(con, TIOCSPGRP, &me) < 0)
			_exit(1);
		signal(SIGTTOU, SIG_DFL);
		say("utest: tty_intr: ready\n");
		for (;;)
			pause();
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
	CHECK(ioctl(con, TIOCNOTTY) == 0);
}

static void case_tty_background_read(void)
{
	int con = console_session();
	CHECK(con >= 0);
	/* Reads through the console's own files are exempt: use the line's. */
	int tty = open("/dev/tty", O_RDONLY);
	CHECK(tty >= 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		/* A group of its own, never the foreground one. */
		setpgid(0, 0);
		char c;
		_exit(read(tty, &c, 1) < 0 ? 2 : 3);
	}
	int status;
	CHECK(waitpid(child, &status, WUNTRACED) == child);
	CHECK(WIFSTOPPED(status) && WSTOPSIG(status) == SIGTTIN);
	kill(child, SIGKILL);
	CHECK(waitpid(child, &status, 0) == child);
	CHECK(ioctl(con, TIOCNOTTY) == 0);
}

/* /proc/PID/stat's terminal fields: none without a controlling terminal;
 * with the console line as one, its number and its foreground group,
 * which follows TIOCSPGRP. */
static void case_proc_stat_tty(void)
{
	CHECK(stat_field(0, 7) == 0 && stat_field(0, 8) == -1);
	int con = console_session();
	CHECK(con >= 0);
	pid_t me = getpid();
	/* The console stands for ttyS0: major 4, minor 64. */
	CHECK(stat_field(0, 7) == (64 | 4 << 8) && stat_field(0, 8) == me);
	int ready[2];
	CHECK(pipe(ready) == 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		setpgid(0, 0);
		char c;
		_exit(read(ready[0], &c, 1) == 1 ? 0 : 1);
	}
	CHECK(setpgid(child, child) == 0 || errno == EACCES);
	signal(SIGTTOU, SIG_IGN);
	CHECK(ioctl(con, TIOCSPGRP, &child) == 0);
	CHECK(stat_field(0, 8) == child && stat_field(child, 8) == child);
	CHECK(stat_field(child, 7) == (64 | 4 << 8));
	CHECK(ioctl(con, TIOCSPGRP, &me) == 0);
	CHECK(stat_field(child, 8) == me);
	CHECK(write(ready[1], "g", 1) == 1);
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(ioctl(con, TIOCNOTTY) == 0);
	CHECK(stat_field(0, 7) == 0 && stat_field(0, 8) == -1);
}

static void case_stuck(void)
{
	for (;;)
		pause();
}

#define FLOOD_LINES 16384
#define FLOOD_KMSG 200

/* 1 MiB of numbered lines to the console while a second process logs
 * through /dev/kmsg; the boot check finds every line whole. */
static void case_console_flood(void)
{
	pid_t logger = fork();
	CHECK(logger >= 0);
	if (logger == 0) {
		int k = open("/dev/kmsg", O_WRONLY);
		if (k < 0)
			_exit(1);
		for (int i = 0; i < FLOOD_KMSG; i++) {
			char line[64];
			int n = snprintf(line, sizeof(line), "<4>flood_kmsg %05d the log's line\n", i);
			if (write(k, line, n) != n)
				_exit(2);
			struct timespec t = {0, 5 * 1000 * 1000};
			nanosleep(&t, NULL);
		}
		_exit(0);
	}
	char buf[64 * 64 + 1];
	int at = 0;
	for (int i = 0; i < FLOOD_LINES; i++) {
		/* 64 bytes: the number, then a body that depends on it. */
		at += snprintf(buf + at, sizeof(buf) - at, "flood %06d %08x%08x%08x%08x%08x%08x..\n", i, i * 7u,
			       i * 11u, i * 13u, i * 17u, i * 19u, i * 23u);
		if (at + 64 > (int)sizeof(buf) || i == FLOOD_LINES - 1) {
			for (int off = 0; off < at;) {
				ssize_t n = write(1, buf + off, at - off);
				CHECK(n > 0);
				off += n;
			}
			at = 0;
		}
	}
	int status;
	CHECK(waitpid(logger, &status, 0) == logger && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(tcdrain(1) == 0);
}

#define HOTPLUG_LINES 4096
#define HOTPLUG_ROUNDS 24

/* Numbered lines to the console while another process takes processor 3
 * down and brings it back, logging each round through /dev/kmsg: the
 * console's interrupt moves with every round and no line may be lost. */
static void case_console_hotplug(void)
{
	const char *online = "/sys/devices/system/cpu/cpu3/online";
	int mounted = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	CHECK(mounted || errno == EBUSY);
	pid_t plug = fork();
	CHECK(plug >= 0);
	if (plug == 0) {
		int k = open("/dev/kmsg", O_WRONLY);
		if (k < 0)
			_exit(1);
		for (int i = 0; i < HOTPLUG_ROUNDS; i++) {
			for (int up = 0; up < 2; up++) {
				int fd = open(online, O_WRONLY);
				if (fd < 0 || write(fd, up ? "1" : "0", 1) != 1)
					_exit(2);
				close(fd);
				struct timespec t = {0, 10 * 1000 * 1000};
				nanosleep(&t, NULL);
			}
			char line[64];
			int n = snprintf(line, sizeof(line), "<3>plug_kmsg %05d processor 3 back\n", i);
			if (write(k, line, n) != n)
				_exit(3);
		}
		_exit(0);
	}
	char buf[64 * 16 + 1];
	int at = 0;
	for (int i = 0; i < HOTPLUG_LINES; i++) {
		at += snprintf(buf + at, sizeof(buf) - at, "plug %06d %08x%08x%08x%08x%08x%08x..\n", i, i * 7u,
			       i * 11u, i * 13u, i * 17u, i * 19u, i * 23u);
		if (at + 64 > (int)sizeof(buf) || i == HOTPLUG_LINES - 1) {
			for (int off = 0; off < at;) {
				ssize_t n = write(1, buf + off, at - off);
				CHECK(n > 0);
				off += n;
			}
			at = 0;
		}
	}
	int status;
	CHECK(waitpid(plug, &status, 0) == plug && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(tcdrain(1) == 0);
	if (mounted)
		CHECK(umount("/sys") == 0);
}

/* The other memory devices: ports, physical memory, the log writer. */
static void case_mem_devices_more(void)
{
	char buf[4096];
	int fd = open("/dev/port", O_RDONLY);
	CHECK(fd >= 0);
	CHECK(lseek(fd, 0xfffc, SEEK_SET) == 0xfffc);
	CHECK(read(fd, buf, 10) == 4);
	CHECK(lseek(fd, 0, SEEK_CUR) == 0x10000);
	close(fd);
	fd = open("/dev/mem", O_RDONLY);
	CHECK(fd >= 0);
	errno = 0;
	CHECK(lseek(fd, 0, SEEK_END) == -1 && errno == EINVAL);
	/* A mapping shows the same frames a read does. */
	const off_t bios = 0xf0000;
	const unsigned char *map = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, bios);
	CHECK(map != MAP_FAILED);
	CHECK(pread(fd, buf, 4096, bios) == 4096);
	CHECK(memcmp(map, buf, 4096) == 0);
	CHECK(munmap((void *)map, 4096) == 0);
	errno = 0;
	CHECK(mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, (off_t)1 << 50) == MAP_FAILED && errno == EINVAL);
	close(fd);
	fd = open("/dev/kmsg", O_WRONLY);
	CHECK(fd >= 0);
	static const char line[] = "<3>utest kmsg hi\n";
	CHECK(write(fd, line, sizeof(line) - 1) > 0);
	close(fd);
	/* The log keeps the level the line asked for. */
	int n = klogctl(3, buf, sizeof(buf) - 1);
	CHECK(n > 0);
	buf[n] = 0;
	CHECK(strstr(buf, "<3>utest kmsg hi\n") != NULL);
}

/* Entropy: nothing credited at boot, then what root credits is spent by
   /dev/random eight bits a byte, and others may only read the count. */
static void case_random_devices(void)
{
	char buf[1000];
	int fd = open("/dev/random", O_RDONLY | O_NONBLOCK);
	CHECK(fd >= 0);
	errno = 0;
	CHECK(read(fd, buf, sizeof(buf)) == -1 && errno == EAGAIN);
	int ufd = open("/dev/urandom", O_RDONLY);
	CHECK(ufd >= 0);
	CHECK(read(ufd, buf, sizeof(buf)) == (ssize_t)sizeof(buf));
	close(ufd);
	int bits = 4096;
	CHECK(ioctl(fd, RNDADDTOENTCNT, &bits) == 0);
	CHECK(read(fd, buf, sizeof(buf)) == 128);
	int count = -1;
	CHECK(ioctl(fd, RNDGETENTCNT, &count) == 0);
	CHECK(count == 3072);
	CHECK(setuid(1000) == 0);
	struct {
		struct rand_pool_info info;
		unsigned int data[2];
	} add = {{64, 8}, {1, 2}};
	errno = 0;
	CHECK(ioctl(fd, RNDADDENTROPY, &add) == -1 && errno == EPERM);
	CHECK(ioctl(fd, RNDGETENTCNT, &count) == 0 && count == 3072);
	close(fd);
}

/* Reads path whole in pieces of size bytes into buf; the length or -1. */
static long read_in_pieces(const char *path, char *buf, size_t cap, size_t size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	size_t got = 0;
	for (;;) {
		size_t want = size < cap - got ? size : cap - got;
		if (!want)
			break;
		ssize_t n = read(fd, buf + got, want);
		if (n < 0) {
			close(fd);
			return -1;
		}
		if (!n)
			break;
		got += (size_t)n;
	}
	close(fd);
	return (long)got;
}

/* The process filesystem at /proc, mounted by the first case that needs it. */
static void mount_proc(void)
{
	struct stat st;
	if (stat("/proc/self", &st) != 0)
		CHECK(mount("proc", "/proc", "proc", 0, NULL) == 0);
}

/* The process's own /proc files: maps and mounts read at every buffer size
 * from 1 to the length + 1 give the bytes of one large read; the formats
 * and links say what the process is. */
static void case_proc_self_files(void)
{
	static char whole[16384], piece[16384];
	mount_proc();
	static const char *const paths[] = {"/proc/self/maps", "/proc/self/mounts"};
	for (size_t i = 0; i < sizeof(paths) / sizeof(paths[0]); i++) {
		long len = read_in_pieces(paths[i], whole, sizeof(whole), sizeof(whole));
		CHECK(len > 0 && len < (long)sizeof(whole));
		for (size_t size = 1; size <= (size_t)len + 1; size++) {
			long n = read_in_pieces(paths[i], piece, sizeof(piece), size);
			CHECK(n == len && memcmp(piece, whole, (size_t)len) == 0);
		}
	}
	whole[read_in_pieces("/proc/self/maps", whole, sizeof(whole) - 1, sizeof(whole))] = 0;
	CHECK(strstr(whole, "[stack]\n") != NULL);
	long n = read_in_pieces("/proc/self/status", whole, sizeof(whole) - 1, sizeof(whole));
	CHECK(n > 0);
	whole[n] = 0;
	CHECK(strstr(whole, "Name:\tinit\n") != NULL && strstr(whole, "State:\tR (running)\n") != NULL);
	/* The environment as the process started with it. */
	n = read_in_pieces("/proc/self/environ", whole, sizeof(whole) - 1, sizeof(whole));
	CHECK(n > 0);
	whole[n] = 0;
	int home = 0;
	for (long i = 0; i < n; i += (long)strlen(whole + i) + 1)
		home |= !strcmp(whole + i, "HOME=/");
	CHECK(home);
	/* The links name the program, the working directory and the console. */
	char link[64];
	CHECK(readlink("/proc/self/exe", link, sizeof(link)) == 5 && !memcmp(link, "/init", 5));
	CHECK(readlink("/proc/self/cwd", link, sizeof(link)) == 1 && link[0] == '/');
	CHECK(readlink("/proc/self/fd/0", link, sizeof(link)) == 12 && !memcmp(link, "/dev/console", 12));
}

/* The memory-map files over the process's own pages: page 0 is never
 * mapped, a touched page is present, and clearing the referenced bits
 * shows in smaps. */
static void case_proc_memory_maps(void)
{
	static char whole[65536];
	static volatile char touched[4096] __attribute__((aligned(4096)));
	touched[0] = 1;
	mount_proc();
	int fd = open("/proc/self/pagemap", O_RDONLY);
	CHECK(fd >= 0);
	unsigned long long entry = 0;
	CHECK(pread(fd, &entry, 8, 0) == 8 && entry == 0x0600000000000000ull);
	errno = 0;
	CHECK(pread(fd, &entry, 8, 4) == -1 && errno == EINVAL);
	CHECK(pread(fd, &entry, 8, ((unsigned long)touched >> 12) * 8) == 8);
	CHECK((entry >> 61) == 4 && ((entry >> 55) & 0x3f) == 12 && (entry & ((1ull << 55) - 1)) != 0);
	/* Past the address space there is nothing, however far. */
	CHECK(pread(fd, &entry, 8, 1ll << 60) == 0);
	close(fd);
	fd = open("/proc/self/clear_refs", O_WRONLY);
	CHECK(fd >= 0);
	errno = 0;
	CHECK(write(fd, "0", 1) == -1 && errno == EINVAL);
	CHECK(write(fd, "1", 1) == 1);
	close(fd);
	long n = read_in_pieces("/proc/self/smaps", whole, sizeof(whole) - 1, sizeof(whole));
	CHECK(n > 0);
	whole[n] = 0;
	CHECK(strstr(whole, "Size:           ") != NULL && strstr(whole, "Referenced:     ") != NULL);
	CHECK(strstr(whole, "[stack]\n") != NULL);
}

/* What another user may not see of a process: its stack, registers and
 * wait channel in stat, its environment, its links. */
static void case_proc_other_user(void)
{
	static char buf[1024];
	mount_proc();
	CHECK(setuid(1000) == 0);
	long n = read_in_pieces("/proc/1/stat", buf, sizeof(buf) - 1, sizeof(buf));
	CHECK(n > 0);
	buf[n] = 0;
	char *p = strrchr(buf, ')');
	CHECK(p != NULL);
	/* Fields from the state on: the state is field 3. */
	char *field[64];
	int nf = 2;
	for (char *tok = strtok(p + 1, " \n"); tok && nf < 63; tok = strtok(NULL, " \n"))
		field[++nf] = tok;
	CHECK(nf == 44);
	CHECK(!strcmp(field[28], "0") && !strcmp(field[29], "0") && !strcmp(field[30], "0"));
	CHECK(!strcmp(field[35], "18446744073709551615"));
	errno = 0; /* its owner alone may open it */
	CHECK(read_in_pieces("/proc/1/environ", buf, sizeof(buf), sizeof(buf)) == -1 && errno == EACCES);
	char link[64];
	errno = 0;
	CHECK(readlink("/proc/1/exe", link, sizeof(link)) == -1 && errno == EACCES);
	/* Another user's map reads as empty. */
	CHECK(read_in_pieces("/proc/1/maps", buf, sizeof(buf), sizeof(buf)) == 0);
	/* Its own files stay open to it. */
	CHECK(readlink("/proc/self/exe", link, sizeof(link)) == 5);
}

/* Field n of /proc/self/stat as a number (the state is field 3). */
static unsigned long self_stat_field(int n)
{
	static char buf[1024];
	long len = read_in_pieces("/proc/self/stat", buf, sizeof(buf) - 1, sizeof(buf));
	CHECK(len > 0);
	buf[len] = 0;
	char *p = strrchr(buf, ')');
	CHECK(p != NULL);
	int at = 2;
	for (char *tok = strtok(p + 1, " \n"); tok; tok = strtok(NULL, " \n"))
		if (++at == n)
			return strtoul(tok, NULL, 10);
	CHECK(!"a field that stat has");
	return 0;
}

/* Every page a process touches first counts a minor fault, in getrusage
 * and /proc/self/stat alike; a reaped child's count reaches its parent. */
static void case_fault_counters(void)
{
	enum { pages = 100 };
	mount_proc();
	struct rusage before, after;
	unsigned long stat_before = self_stat_field(10);
	CHECK(getrusage(RUSAGE_SELF, &before) == 0);
	char *p = mmap(NULL, pages * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p != MAP_FAILED);
	for (int i = 0; i < pages; i++)
		((volatile char *)p)[i * 4096] = 1;
	CHECK(getrusage(RUSAGE_SELF, &after) == 0);
	CHECK(after.ru_minflt - before.ru_minflt >= pages);
	CHECK(after.ru_majflt == before.ru_majflt); /* nothing was read from a device */
	CHECK(self_stat_field(10) - stat_before >= pages);
	CHECK(munmap(p, pages * 4096) == 0);

	struct rusage children;
	CHECK(getrusage(RUSAGE_CHILDREN, &children) == 0 && children.ru_minflt == 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		char *q = mmap(NULL, pages * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (q == MAP_FAILED)
			_exit(1);
		for (int i = 0; i < pages; i++)
			((volatile char *)q)[i * 4096] = 1;
		_exit(0);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(getrusage(RUSAGE_CHILDREN, &children) == 0 && children.ru_minflt >= pages);
	CHECK(self_stat_field(11) >= pages);
}

/* The serial port record: an administrator may not name an interrupt
 * beyond the table, anyone else may not move it at all; a refused
 * request changes nothing. */
static void case_serial_set_info(void)
{
	int fd = open("/dev/ttyS0", O_RDWR | O_NOCTTY);
	CHECK(fd >= 0);
	struct serial_struct now, ss;
	CHECK(ioctl(fd, TIOCGSERIAL, &now) == 0);
	CHECK(now.type == 4 && now.port == 0x3f8 && now.irq == 4 && now.xmit_fifo_size == 16);
	ss = now;
	ss.irq = 2304;
	errno = 0;
	CHECK(ioctl(fd, TIOCSSERIAL, &ss) == -1 && errno == EINVAL);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		if (setuid(1000) != 0)
			_exit(2);
		struct serial_struct moved = now;
		moved.irq = 5;
		errno = 0;
		_exit(ioctl(fd, TIOCSSERIAL, &moved) == -1 && errno == EPERM ? 0 : 1);
	}
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(ioctl(fd, TIOCGSERIAL, &ss) == 0 && ss.irq == 4 && ss.port == 0x3f8);
	close(fd);
}

/* A pseudo terminal in canonical mode, as a program uses one: lines come
 * whole, erase edits them, end-of-file at a line's start reads 0, and a
 * short read leaves the rest of the line for the next. */
static void case_pty_canonical(void)
{
	CHECK(mount("devpts", "/dev/pts", "devpts", 0, "") == 0 || errno == EBUSY);
	int m = posix_openpt(O_RDWR | O_NOCTTY);
	CHECK(m >= 0 && grantpt(m) == 0 && unlockpt(m) == 0);
	int s = open(ptsname(m), O_RDWR | O_NOCTTY);
	CHECK(s >= 0);
	struct termios t;
	CHECK(tcgetattr(s, &t) == 0 && (t.c_lflag & ICANON));
	t.c_lflag &= ~ECHO;
	CHECK(tcsetattr(s, TCSANOW, &t) == 0);
	char buf[100];
	const struct {
		const char *typed;
		size_t ask;
		const char *want;
		ssize_t got;
	} rows[] = {
	    {"abc\n", 100, "abc\n", 4},
	    {"ab\x7f" "c\n", 100, "ac\n", 3},
	    {"\x04", 100, "", 0},
	    {"abcd\n", 2, "ab", 2},
	    {NULL, 100, "cd\n", 3},
	};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		if (rows[i].typed)
			CHECK(write(m, rows[i].typed, strlen(rows[i].typed)) == (ssize_t)strlen(rows[i].typed));
		CHECK(read(s, buf, rows[i].ask) == rows[i].got && memcmp(buf, rows[i].want, rows[i].got) == 0);
	}
	close(s);
	close(m);
}

/* The tunables' errors as a program sees them: refused values, and who
 * may write through /proc/sys and the sysctl call. */
static int sysctl_write(int *name, int nlen, void *newval, size_t newlen)
{
	struct __sysctl_args args = {name, nlen, NULL, NULL, newval, newlen, {0}};
	return syscall(SYS__sysctl, &args);
}

static void write_fails(const char *path, const char *text, int want)
{
	int fd = open(path, O_WRONLY);
	CHECK(fd >= 0);
	errno = 0;
	CHECK(write(fd, text, strlen(text)) == -1 && errno == want);
	close(fd);
}

static void case_sysctl_errors(void)
{
	if (mkdir("/proc", 0555) != 0)
		CHECK(errno == EEXIST);
	mount_proc();
	static const struct {
		const char *path, *text;
	} refused[] = {
		{"/proc/sys/vm/swappiness", "200"},	 {"/proc/sys/kernel/pid_max", "300"},
		{"/proc/sys/kernel/panic", "abc"},	 {"/proc/sys/vm/min_free_kbytes", "-1"},
		{"/proc/sys/kernel/sched_rt_period_us", "0"},
	};
	for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); i++)
		write_fails(refused[i].path, refused[i].text, EINVAL);
	int swappiness[] = {CTL_VM, VM_SWAPPINESS}, value = 200;
	errno = 0;
	CHECK(sysctl_write(swappiness, 2, &value, sizeof(value)) == -1 && errno == EINVAL);
	char text[16] = "";
	int fd = open("/proc/sys/vm/swappiness", O_RDONLY);
	CHECK(fd >= 0 && read(fd, text, sizeof(text) - 1) == 3 && strcmp(text, "60\n") == 0);
	close(fd);

	/* uid 0 without the capability to administer the system (21). */
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		unsigned int header[2] = {0x19980330, 0}, sets[3];
		CHECK(syscall(SYS_capget, header, sets) == 0);
		sets[0] &= ~(1u << 21);
		CHECK(syscall(SYS_capset, header, sets) == 0);
		write_fails("/proc/sys/kernel/tainted", "1", EPERM);
		_exit(0);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* uid 1000, with descriptors opened before the change: the change
	 * also makes its own /proc directory root's. */
	int early = open("/proc/sys/vm/swappiness", O_WRONLY);
	CHECK(early >= 0);
	child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		int times = open("/proc/self/times", O_WRONLY);
		CHECK(times >= 0);
		CHECK(setuid(1000) == 0);
		errno = 0;
		CHECK(open("/proc/sys/vm/swappiness", O_WRONLY) == -1 && errno == EACCES);
		errno = 0;
		CHECK(write(early, "50", 2) == -1 && errno == EPERM);
		value = 50;
		errno = 0;
		CHECK(sysctl_write(swappiness, 2, &value, sizeof(value)) == -1 && errno == EPERM);
		errno = 0;
		CHECK(write(times, "5 9", 3) == -1 && errno == EPERM);
		_exit(0);
	}
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(early);
}

/* A log reader that may not wait gets EAGAIN once it has read everything. */
static void case_kmsg_nonblocking(void)
{
	if (mkdir("/proc", 0555) != 0)
		CHECK(errno == EEXIST);
	mount_proc();
	int fd = open("/proc/kmsg", O_RDONLY | O_NONBLOCK);
	CHECK(fd >= 0);
	char chunk[512];
	ssize_t n;
	while ((n = read(fd, chunk, sizeof(chunk))) > 0)
		;
	CHECK(n == -1 && errno == EAGAIN);
	struct pollfd p = {.fd = fd, .events = POLLIN};
	CHECK(poll(&p, 1, 0) == 0);
	/* A poller and then a blocking reader wait until the log grows: a
	 * child makes the kernel print (sysrq's help) after a while. */
	int blocking = open("/proc/kmsg", O_RDONLY);
	CHECK(blocking >= 0);
	for (int round = 0; round < 2; round++) {
		pid_t child = fork();
		CHECK(child >= 0);
		if (child == 0) {
			usleep(100 * 1000);
			int t = open("/proc/sysrq-trigger", O_WRONLY);
			_exit(t >= 0 && write(t, "?", 1) == 1 ? 0 : 1);
		}
		if (round == 0) {
			CHECK(poll(&p, 1, 5000) == 1 && (p.revents & POLLIN));
		} else {
			CHECK(read(blocking, chunk, sizeof(chunk)) > 0);
		}
		int status;
		CHECK(waitpid(child, &status, 0) == child && status == 0);
		while (read(fd, chunk, sizeof(chunk)) > 0)
			;
	}
	close(blocking);
	close(fd);
}

/* Futexes in a shared file mapping: two processes, each with its own
 * mapping of the file at its own address, wake each other. */
static long futex_call(volatile int *word, int op, int val, const struct timespec *limit)
{
	return syscall(SYS_futex, word, op, val, limit, NULL, 0);
}

/* Wakes the word's one waiter once it is there; a private wake, keyed on
 * this process alone, must never reach a waiter of another process. */
static int wake_other_process(volatile int *word)
{
	for (int tries = 0; tries < 1000; tries++) {
		if (futex_call(word, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, NULL) != 0)
			return 0;
		long woken = futex_call(word, FUTEX_WAKE, 1, NULL);
		if (woken)
			return woken == 1;
		struct timespec t = {0, POLL_MS * 1000 * 1000};
		nanosleep(&t, NULL);
	}
	return 0;
}

static void case_futex_shared_file(void)
{
	const long page = 4096;
	int fd = open("/tmp/futex_words", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0);
	CHECK(ftruncate(fd, 2 * page) == 0);
	/* The words sit in the file's second page, at different offsets
	 * into each process's mapping. */
	char *whole = mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(whole != MAP_FAILED);
	volatile int *to_child = (volatile int *)(whole + page + 8);
	volatile int *to_parent = (volatile int *)(whole + page + 16);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		char *second = mmap(NULL, page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, page);
		CHECK(second != MAP_FAILED && second != whole + page);
		CHECK(munmap(whole, 2 * page) == 0);
		struct timespec limit = {5, 0};
		CHECK(futex_call((volatile int *)(second + 8), FUTEX_WAIT, 0, &limit) == 0);
		CHECK(wake_other_process((volatile int *)(second + 16)));
		_exit(0);
	}
	CHECK(wake_other_process(to_child));
	struct timespec limit = {5, 0};
	CHECK(futex_call(to_parent, FUTEX_WAIT, 0, &limit) == 0);
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(munmap(whole, 2 * page) == 0);
	CHECK(close(fd) == 0 && unlink("/tmp/futex_words") == 0);
}

/* A thread other than the first runs a new program: the process keeps its
 * pid, so the new program sees the old pid and its parent waits for it. */
#define THREAD_EXEC_ARG "--after-thread-exec"

static void __attribute__((noreturn)) after_thread_exec(char **argv)
{
	report_fd = atoi(argv[4]);
	CHECK(getpid() == atoi(argv[2]));
	CHECK(getppid() == atoi(argv[3]));
	/* the other thread is gone: one thread in the group */
	char status[2048] = "";
	int fd = open("/proc/self/status", O_RDONLY);
	if (fd >= 0) {
		ssize_t n = read(fd, status, sizeof(status) - 1);
		status[n > 0 ? n : 0] = 0;
		close(fd);
		const char *threads = strstr(status, "Threads:");
		CHECK(!threads || atoi(threads + 8) == 1);
	}
	_exit(0);
}

static void *exec_from_thread(void *arg)
{
	char pid[16], ppid[16], fd[16];
	snprintf(pid, sizeof(pid), "%d", (int)getpid());
	snprintf(ppid, sizeof(ppid), "%d", (int)getppid());
	snprintf(fd, sizeof(fd), "%d", report_fd);
	char *args[] = {start.argv0, THREAD_EXEC_ARG, pid, ppid, fd, NULL};
	execv(start.argv0, args);
	fail_at(__LINE__, "execv from a thread");
}

static void case_exec_thread(void)
{
	pthread_t thread;
	CHECK(pthread_create(&thread, NULL, exec_from_thread, NULL) == 0);
	/* the exec ends this thread; a failed one ends the case itself */
	for (;;)
		pause();
}

/* 32-bit programs: an i386 file runs through int 0x80 beside 64-bit ones,
 * and malformed i386 headers are refused before the caller is lost. */
#define IA32_PROGRAM "/utest/ia32_hello"

/* Runs path with its output on a pipe: the exit status, the output in out. */
static int run_captured_with(const char *path, char *const argv[], char *const envp[], char *out, size_t size,
			     pid_t *pid)
{
	int p[2];
	CHECK(pipe(p) == 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		close(p[0]);
		dup2(p[1], 1);
		execve(path, argv, envp);
		_exit(errno);
	}
	close(p[1]);
	size_t got = 0;
	ssize_t n;
	while (got < size - 1 && (n = read(p[0], out + got, size - 1 - got)) > 0)
		got += n;
	out[got] = 0;
	close(p[0]);
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child);
	*pid = child;
	return status;
}

static int run_captured_argv(const char *path, char *const argv[], char *out, size_t size, pid_t *pid)
{
	char *const envp[] = {"K=v", NULL};
	return run_captured_with(path, argv, envp, out, size, pid);
}

static int run_captured(const char *path, char *out, size_t size, pid_t *pid)
{
	char *const argv[] = {"ia32_hello", "one", "two", NULL};
	return run_captured_argv(path, argv, out, size, pid);
}

static void case_ia32_program(void)
{
	char out[256], want[256];
	pid_t pid;
	int status = run_captured(IA32_PROGRAM, out, sizeof(out), &pid);
	snprintf(want, sizeof(want), "ia32: argc=3 one two env=K=v pid=%d\n", (int)pid);
	if (strcmp(out, want) != 0)
		say("utest: ia32_program: got \"%s\"\n", out);
	CHECK(strcmp(out, want) == 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 7);

	static char image[64 * 1024];
	int fd = open(IA32_PROGRAM, O_RDONLY);
	CHECK(fd >= 0);
	ssize_t len = read(fd, image, sizeof(image));
	close(fd);
	CHECK(len > (ssize_t)sizeof(Elf32_Ehdr) && len < (ssize_t)sizeof(image));
	const Elf32_Ehdr good = *(Elf32_Ehdr *)image;
	static const struct {
		const char *what;
		int field; /* 0 e_machine, 1 e_phentsize, 2 e_phnum, 3 the stack note made a PT_INTERP */
		unsigned int value;
		int want_exit; /* the program's 7, or the errno of the refused exec */
		const char *interp;
	} cases[] = {
		{"e_machine 6 (i486)", 0, 6, 7},
		{"e_machine 62 in a 32-bit file", 0, EM_X86_64, ENOEXEC},
		{"e_phentsize 56", 1, 56, ENOEXEC},
		{"e_phnum 0", 2, 0, ENOEXEC},
		{"e_phnum 2049", 2, 2049, ENOEXEC},
		{"a 64-bit interpreter", 3, 0, ELIBBAD, "/utest/exec_round64"},
		{"a text interpreter", 3, 0, ELIBBAD, "/tmp/ia32_text_interp"},
		{"a missing interpreter", 3, 0, ENOENT, "/utest/none"},
	};
	static char text[200];
	memset(text, 'a', sizeof(text));
	fd = open("/tmp/ia32_text_interp", O_WRONLY | O_CREAT | O_TRUNC, 0755);
	CHECK(fd >= 0 && write(fd, text, sizeof(text)) == sizeof(text));
	close(fd);
	Elf32_Phdr *stack_note = NULL;
	for (int i = 0; i < good.e_phnum; i++) {
		Elf32_Phdr *p = (Elf32_Phdr *)(image + good.e_phoff) + i;
		if (p->p_type == PT_GNU_STACK)
			stack_note = p;
	}
	CHECK(stack_note != NULL);
	const Elf32_Phdr good_note = *stack_note;
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		Elf32_Ehdr *h = (Elf32_Ehdr *)image;
		*h = good;
		*stack_note = good_note;
		ssize_t variant_len = len;
		if (cases[i].field == 0)
			h->e_machine = cases[i].value;
		else if (cases[i].field == 1)
			h->e_phentsize = cases[i].value;
		else if (cases[i].field == 2)
			h->e_phnum = cases[i].value;
		else {
			size_t n = strlen(cases[i].interp) + 1;
			CHECK(len + n < sizeof(image));
			memcpy(image + len, cases[i].interp, n);
			*stack_note = (Elf32_Phdr){.p_type = PT_INTERP, .p_offset = len, .p_filesz = n, .p_memsz = n, .p_align = 1};
			variant_len += n;
		}
		fd = open("/tmp/ia32_variant", O_WRONLY | O_CREAT | O_TRUNC, 0755);
		CHECK(fd >= 0);
		CHECK(write(fd, image, variant_len) == variant_len);
		close(fd);
		status = run_captured("/tmp/ia32_variant", out, sizeof(out), &pid);
		if (!WIFEXITED(status) || WEXITSTATUS(status) != cases[i].want_exit)
			say("utest: ia32_program: %s: status %#x\n", cases[i].what, status);
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == cases[i].want_exit);
	}
	CHECK(unlink("/tmp/ia32_variant") == 0);
	CHECK(unlink("/tmp/ia32_text_interp") == 0);
}

/* The 32-bit wrappers and the 32-bit process, limit, time and 16-bit id
   calls, checked by the i386 program itself. */
static void case_ia32_compat_calls(void)
{
	char out[256];
	pid_t pid;
	int status = run_captured("/utest/ia32_compat_calls", out, sizeof(out), &pid);
	if (strcmp(out, "ia32_compat_calls: ok\n") != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
		say("utest: ia32_compat_calls: status %#x, got \"%s\"\n", status, out);
	CHECK(strcmp(out, "ia32_compat_calls: ok\n") == 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* The 32-bit file-system calls: an i386 program checks them itself, against
 * two write locks this process holds on a file, one of them past 4 GiB. */
static void case_ia32_files(void)
{
	const char *lockfile = "/tmp/ia32_lock";
	int fd = open(lockfile, O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK(fd >= 0);
	struct flock low = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 100, .l_len = 100};
	struct flock high = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 1ll << 32, .l_len = 10};
	CHECK(fcntl(fd, F_SETLK, &low) == 0);
	CHECK(fcntl(fd, F_SETLK, &high) == 0);
	char pid[16];
	snprintf(pid, sizeof(pid), "%d", (int)getpid());
	int p[2];
	CHECK(pipe(p) == 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		close(p[0]);
		dup2(p[1], 1);
		char *const argv[] = {"ia32_files", (char *)lockfile, pid, NULL};
		char *const envp[] = {NULL};
		execve("/utest/ia32_files", argv, envp);
		_exit(errno);
	}
	close(p[1]);
	char out[256];
	size_t got = 0;
	ssize_t n;
	while (got < sizeof(out) - 1 && (n = read(p[0], out + got, sizeof(out) - 1 - got)) > 0)
		got += n;
	out[got] = 0;
	close(p[0]);
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child);
	if (strcmp(out, "ia32_files: ok\n") != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
		say("utest: ia32_files: status %#x, got \"%s\"\n", status, out);
	CHECK(strcmp(out, "ia32_files: ok\n") == 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(fd);
	CHECK(unlink(lockfile) == 0);
}

/* The 32-bit ioctl call: a 32-bit program's requests on a pseudo terminal
 * and the serial line (see ia32_ioctl_pty.c). A 32-bit program of user
 * 70000 that faults with the core limit raised leaves an ELF32 core,
 * printed for the boot check to read on the host. */
static void case_ia32_ioctl(void)
{
	char out[256];
	pid_t pid;
	CHECK(mount("devpts", "/dev/pts", "devpts", 0, "") == 0 || errno == EBUSY);
	int status = run_captured("/utest/ia32_ioctl_pty", out, sizeof(out), &pid);
	if (strcmp(out, "ioctl32: ok\n") != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
		say("utest: ia32_ioctl: status %#x, got \"%s\"\n", status, out);
	CHECK(strcmp(out, "ioctl32: ok\n") == 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static void case_ia32_core_dump(void)
{
	struct stat st;
	CHECK(mkdir("/tmp/cores32", 0777) == 0 || errno == EEXIST);
	CHECK(chmod("/tmp/cores32", 0777) == 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		/* Ids beyond 16 bits: the core's process record has 65534. */
		struct rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
		if (setrlimit(RLIMIT_CORE, &rl) || chdir("/tmp/cores32") || setgid(70001) || setuid(70000))
			_exit(2);
		char *const argv[] = {"ia32_core_fault", NULL};
		char *const envp[] = {NULL};
		execve("/utest/ia32_core_fault", argv, envp);
		_exit(3);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV && WCOREDUMP(status));
	CHECK(stat("/tmp/cores32/core.gz", &st) == 0 && S_ISREG(st.st_mode));
	say("utest: core pid %d\n", child);
	print_base64("/tmp/cores32/core.gz");
	CHECK(unlink("/tmp/cores32/core.gz") == 0);
	CHECK(rmdir("/tmp/cores32") == 0);
}

/* 32-bit signal frames: the program checks its handlers' frames itself.
 * A handler that writes a garbage selector into its frame dies of SIGSEGV
 * at the return, and the next program runs as before. */
#define IA32_SIGNAL_PROGRAM "/utest/ia32_signal_frames"

static int run_ia32_signal_frames(const char *mode, char *out, size_t size)
{
	char *const argv[] = {"ia32_signal_frames", (char *)mode, NULL};
	char *const envp[] = {NULL};
	pid_t pid;
	return run_captured_with(IA32_SIGNAL_PROGRAM, argv, envp, out, size, &pid);
}

static void case_ia32_signal_frames(void)
{
	char out[512];
	int status = run_ia32_signal_frames("frames", out, sizeof(out));
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		say("utest: ia32_signal_frames: status %#x: %s", status, out);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(strcmp(out, "ia32_signal_frames: ok\n") == 0);
}

static void case_ia32_sigreturn_bad_selectors(void)
{
	char out[512];
	int status;
	static const char *const garbage[] = {"bad_gs", "bad_fs", "bad_es", "bad_ds", "bad_cs", "bad_ss"};
	for (size_t i = 0; i < sizeof(garbage) / sizeof(garbage[0]); i++) {
		status = run_ia32_signal_frames(garbage[i], out, sizeof(out));
		if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGSEGV)
			say("utest: ia32_sigreturn_bad_selectors: %s: status %#x: %s", garbage[i], status, out);
		CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
	}
	status = run_ia32_signal_frames("frames", out, sizeof(out));
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static void case_ia32_unwritable_frame_kills(void)
{
	char out[512];
	static const char *const modes[] = {"unwritable_frame", "unwritable_rt_frame"};
	for (size_t i = 0; i < sizeof(modes) / sizeof(modes[0]); i++) {
		int status = run_ia32_signal_frames(modes[i], out, sizeof(out));
		if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGSEGV)
			say("utest: ia32_unwritable_frame_kills: %s: status %#x: %s", modes[i], status, out);
		CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
	}
}

/* Runs a 32-bit program and passes its lines on to the log, each after
 * prefix: its exit status. */
static int run_relayed(const char *path, const char *prefix)
{
	static char out[1024];
	pid_t pid;
	int status = run_captured(path, out, sizeof(out), &pid);
	for (char *line = strtok(out, "\n"); line; line = strtok(NULL, "\n"))
		say("%s%s\n", prefix, line);
	return status;
}

/* The doors of 32-bit calls: the program names the one its vDSO takes
 * (the boot checks pick the processor and "vdso32=") and makes the same
 * calls through it and through int 0x80. */
static void case_ia32_doors(void)
{
	int status = run_relayed("/utest/ia32_doors", "utest: ");
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* Debian's i386 busybox through whichever door its C library finds (the
 * boot checks pick it): an applet, and the shell with a builtin that
 * signals itself. */
static void case_ia32_busybox(void)
{
	static const struct {
		const char *path;
		char *argv[4];
		const char *want;
	} runs[] = {
		{"/bb32/busybox", {"busybox", "echo", "ok", NULL}, "ok\n"},
		{"/bb32/sh", {"sh", "-c", "echo ok; kill -0 $$ && echo done", NULL}, "ok\ndone\n"},
		/* Each exec sets up TLS again: the old program's slots must be gone. */
		{"/bb32/sh",
		 {"sh", "-c", "exec 2>&1; /bb32/sh -c \"/bb32/sh -c '/bb32/sh -c \\\"echo deep\\\"'\"", NULL},
		 "deep\n"},
		/* The compressor is the same program run again. */
		{"/bb32/sh",
		 {"sh", "-c",
		  "exec 2>&1; cd /tmp && bb=/bb32/busybox && $bb mkdir tz tz/bin && $bb ln -s $bb tz/bin/gzip && "
		  "PATH=/tmp/tz/bin && echo hi > tz/f && $bb tar czf tz.tgz tz/f && $bb rm tz/f && "
		  "$bb tar xzf tz.tgz && $bb cat tz/f && $bb rm -r tz tz.tgz",
		  NULL},
		 "hi\n"},
	};
	/* Applets that are not the shell's own run as /proc/self/exe. */
	mount_proc();
	for (size_t i = 0; i < sizeof(runs) / sizeof(runs[0]); i++) {
		static char out[256];
		pid_t pid;
		int status = run_captured_argv(runs[i].path, runs[i].argv, out, sizeof(out), &pid);
		if (strcmp(out, runs[i].want) != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
			say("utest: ia32_busybox: %s: status %#x, output \"%s\"\n", runs[i].argv[0], status, out);
		CHECK(strcmp(out, runs[i].want) == 0);
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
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

/* A script of file, directory and process work by the i386 busybox and
 * by the 64-bit build of the same busybox: the same output, byte for
 * byte. The work is done in a directory that "ls -l /" does not show, so
 * the first run changes nothing the second one lists. */
#define BUSYBOX_SCRIPT "echo ok; ls -l /; mkdir d; echo x > d/f; cat d/f; rm -r d; kill -0 $$; echo done"

static int run_busybox_script(const char *sh, char *out, size_t size)
{
	char *const argv[] = {"sh", "-c", BUSYBOX_SCRIPT, NULL};
	pid_t pid;
	int status = run_captured_argv(sh, argv, out, size, &pid);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		say("utest: ia32_busybox_script: %s: status %#x, output \"%s\"\n", sh, status, out);
	return status;
}

static void case_ia32_busybox_script(void)
{
	static char out32[4096], out64[4096];
	/* Applets that are not the shell's own run as /proc/self/exe. */
	mount_proc();
	CHECK(mkdir("/tmp/bb32_work", 0755) == 0);
	CHECK(chdir("/tmp/bb32_work") == 0);
	int status32 = run_busybox_script("/bb32/sh", out32, sizeof(out32));
	int status64 = run_busybox_script("/bb/sh", out64, sizeof(out64));
	CHECK(WIFEXITED(status32) && WEXITSTATUS(status32) == 0);
	CHECK(WIFEXITED(status64) && WEXITSTATUS(status64) == 0);
	if (strcmp(out32, out64) != 0) {
		size_t at = 0, line = 0;
		while (out32[at] && out32[at] == out64[at])
			line += out32[at++] == '\n';
		while (at > 0 && out32[at - 1] != '\n')
			at--;
		say("utest: ia32_busybox_script: line %d differs: \"%.*s\" against \"%.*s\"\n", (int)line + 1,
		    (int)strcspn(out32 + at, "\n"), out32 + at, (int)strcspn(out64 + at, "\n"), out64 + at);
	}
	CHECK(strcmp(out32, out64) == 0);
	/* What does not depend on the machine: the words, and the archive's
	   top directories as the listing gives them. */
	size_t len = strlen(out32);
	CHECK(strncmp(out32, "ok\ntotal ", 9) == 0);
	CHECK(len > 7 && strcmp(out32 + len - 7, "x\ndone\n") == 0);
	static const char *const top[] = {" bb\n", " bb32\n", " etc\n", " utest\n"};
	for (size_t i = 0; i < sizeof(top) / sizeof(top[0]); i++) {
		const char *name = strstr(out32, top[i]);
		CHECK(name != NULL);
		const char *line = name;
		while (line > out32 && line[-1] != '\n')
			line--;
		CHECK(strncmp(line, "drwxr-xr-x ", 11) == 0);
	}
	struct stat st;
	CHECK(stat("d", &st) == -1 && errno == ENOENT);
	CHECK(chdir("/") == 0);
	CHECK(rmdir("/tmp/bb32_work") == 0);
}

/* A 32-bit fork, exec of a 64-bit program and exec back: the i386 program
 * checks both runs and the exit status its 32-bit wait sees. */
/* Runs /utest/NAME, which checks itself: it must print "NAME: ok" alone
 * and exit 0. */
static void run_ia32_checker(const char *name)
{
	char path[64], want[64], out[512];
	snprintf(path, sizeof(path), "/utest/%s", name);
	snprintf(want, sizeof(want), "%s: ok\n", name);
	pid_t pid;
	char *const argv[] = {(char *)name, NULL};
	int status = run_captured_argv(path, argv, out, sizeof(out), &pid);
	if (strcmp(out, want) != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
		say("utest: %s: status %#x, got \"%s\"\n", name, status, out);
	CHECK(strcmp(out, want) == 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static void case_ia32_exec_round(void) { run_ia32_checker("ia32_exec_round"); }

/* uselib from a 32-bit program: the runner prepares the files it must
 * refuse (variants of the library, a noexec mount), the program checks
 * the library it maps and each refusal. */
#define USELIB_LIB "/utest/ia32_uselib_lib"

static void uselib_write(const char *path, const void *data, size_t len, mode_t mode)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
	CHECK(fd >= 0);
	CHECK(write(fd, data, len) == (ssize_t)len);
	CHECK(fchmod(fd, mode) == 0);
	close(fd);
}

static void case_ia32_uselib(void)
{
	static char lib[4096];
	int fd = open(USELIB_LIB, O_RDONLY);
	CHECK(fd >= 0);
	ssize_t len = read(fd, lib, sizeof(lib));
	close(fd);
	CHECK(len > (ssize_t)sizeof(Elf32_Ehdr) && len < (ssize_t)sizeof(lib));
	Elf32_Ehdr *h = (Elf32_Ehdr *)lib;
	CHECK(h->e_phnum == 2);
	Elf32_Phdr *ph = (Elf32_Phdr *)(lib + h->e_phoff);
	CHECK(ph[0].p_type == PT_LOAD && ph[1].p_type != PT_LOAD);
	CHECK(mkdir("/tmp/uselib", 0755) == 0 && mkdir("/tmp/uselib/nx", 0755) == 0);
	CHECK(mount("none", "/tmp/uselib/nx", "ramfs", MS_NOEXEC, NULL) == 0);
	uselib_write("/tmp/uselib/nx/lib", lib, len, 0755);
	uselib_write("/tmp/uselib/no_exec", lib, len, 0644);
	uselib_write("/tmp/uselib/text", "#!/bin/sh\nexit 0\n", 18, 0755);
	uselib_write("/tmp/uselib/short", lib, 40, 0755);
	static const struct {
		const char *path;
		int field; /* 0 e_machine, 1 e_type, 2 the second header's type */
		unsigned int value;
	} variants[] = {
		{"/tmp/uselib/machine62", 0, EM_X86_64},
		{"/tmp/uselib/dynamic", 1, ET_DYN},
		{"/tmp/uselib/two_loads", 2, PT_LOAD},
	};
	static char variant[4096];
	for (size_t i = 0; i < sizeof(variants) / sizeof(variants[0]); i++) {
		memcpy(variant, lib, len);
		Elf32_Ehdr *vh = (Elf32_Ehdr *)variant;
		if (variants[i].field == 0)
			vh->e_machine = variants[i].value;
		else if (variants[i].field == 1)
			vh->e_type = variants[i].value;
		else
			((Elf32_Phdr *)(variant + vh->e_phoff))[1].p_type = variants[i].value;
		uselib_write(variants[i].path, variant, len, 0755);
	}
	run_ia32_checker("ia32_uselib");
	static const char *const made[] = {"/tmp/uselib/no_exec", "/tmp/uselib/text", "/tmp/uselib/short",
					   "/tmp/uselib/machine62", "/tmp/uselib/dynamic", "/tmp/uselib/two_loads"};
	for (size_t i = 0; i < sizeof(made) / sizeof(made[0]); i++)
		CHECK(unlink(made[i]) == 0);
	CHECK(unlink("/tmp/uselib/nx/lib") == 0);
	CHECK(umount("/tmp/uselib/nx") == 0);
	CHECK(rmdir("/tmp/uselib/nx") == 0 && rmdir("/tmp/uselib") == 0);
}

/* The two vsyscall tunables through /proc/sys: the value read back after
 * each write, refused values leaving it as it was. */
static void sysctl_text_is(const char *path, const char *want)
{
	char text[16] = "";
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	ssize_t n = read(fd, text, sizeof(text) - 1);
	close(fd);
	if (n < 0 || strcmp(text, want) != 0)
		say("utest: %s reads \"%s\", not \"%s\"\n", path, text, want);
	CHECK(n >= 0 && strcmp(text, want) == 0);
}

static void sysctl_set(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	CHECK(fd >= 0);
	CHECK(write(fd, text, strlen(text)) == (ssize_t)strlen(text));
	close(fd);
}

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

static void ia32_bench_report(void)
{
	int status = run_relayed("/utest/ia32_bench", "");
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* The processor number in user mode, pinned to each online processor in
 * turn: the vsyscall page's entry and the vDSO's say where the program
 * runs, read the way the processor allows (RDTSCP's auxiliary word where
 * it has the instruction, mode 1, else the per-CPU segment's limit). */
static void case_getcpu_pinned(void)
{
	unsigned eax = 0x80000001u, ebx, ecx = 0, edx;
	__asm__ __volatile__("cpuid" : "+a"(eax), "=b"(ebx), "+c"(ecx), "=d"(edx));
	int mode = *(const volatile int *)0xffffffffff600860ul;
	CHECK(mode == ((edx >> 27) & 1 ? 1 : 2));

	long (*vsys_getcpu)(unsigned *, unsigned *, void *) =
	    (long (*)(unsigned *, unsigned *, void *))0xffffffffff600800ul;
	const unsigned char *base = (const unsigned char *)getauxval(AT_SYSINFO_EHDR);
	CHECK(base != NULL);
	if (!base)
		return;
	long (*vdso_getcpu)(unsigned *, unsigned *, void *) =
	    (long (*)(unsigned *, unsigned *, void *))vdso_symbol(base, "__vdso_getcpu", "QUARN_2.6");
	CHECK(vdso_getcpu != NULL);
	if (!vdso_getcpu)
		return;

	unsigned long online = 0;
	CHECK(syscall(SYS_sched_getaffinity, 0, sizeof online, &online) > 0 && online);
	int seen = 0;
	for (unsigned k = 0; k < 64; k++) {
		unsigned long one = 1ul << k;
		if (!(online & one))
			continue;
		seen++;
		CHECK(syscall(SYS_sched_setaffinity, 0, sizeof one, &one) == 0);
		unsigned cpu = 99, node = 99, vcpu = 99, vnode = 99;
		CHECK(vsys_getcpu(&cpu, &node, NULL) == 0 && cpu == k && node == 0);
		CHECK(vdso_getcpu(&vcpu, &vnode, NULL) == 0 && vcpu == k && vnode == 0);
	}
	CHECK(seen >= 1);
	CHECK(syscall(SYS_sched_setaffinity, 0, sizeof online, &online) == 0);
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

/* Asynchronous I/O through the raw calls: a context on a /tmp file,
 * reads and writes in both forms, an eventfd told of a completion,
 * waits with time-outs or a signal, the refusals, another process's view of the
 * context and the teardown at exit and exec. */
#define KERNEL_ADDR ((void *)0xffffffff80000000ul)

static long aio_sys(long nr, long a, long b, long c, long d, long e)
{
	long r = syscall(nr, a, b, c, d, e);
	return r < 0 ? -errno : r;
}

static long io_setup_call(unsigned nr, aio_context_t *ctx) { return aio_sys(SYS_io_setup, nr, (long)ctx, 0, 0, 0); }
static long io_submit_call(aio_context_t ctx, long n, struct iocb **list)
{
	return aio_sys(SYS_io_submit, (long)ctx, n, (long)list, 0, 0);
}
static long io_getevents_call(aio_context_t ctx, long min, long max, struct io_event *ev, struct timespec *ts)
{
	return aio_sys(SYS_io_getevents, (long)ctx, min, max, (long)ev, (long)ts);
}
static long io_destroy_call(aio_context_t ctx) { return aio_sys(SYS_io_destroy, (long)ctx, 0, 0, 0, 0); }

static struct iocb aio_request(int fd, unsigned short op, void *buf, unsigned long n, long long off, unsigned long data)
{
	struct iocb cb = {.aio_data = data, .aio_lio_opcode = op, .aio_fildes = (unsigned)fd,
			  .aio_buf = (unsigned long)buf, .aio_nbytes = n, .aio_offset = off};
	return cb;
}

static long aio_submit_one_call(aio_context_t ctx, struct iocb *cb)
{
	struct iocb *list[1] = {cb};
	return io_submit_call(ctx, 1, list);
}

static unsigned long aio_nr_now(void)
{
	char text[32] = "";
	mount_proc();
	int fd = open("/proc/sys/fs/aio-nr", O_RDONLY);
	CHECK(fd >= 0);
	CHECK(read(fd, text, sizeof(text) - 1) > 0);
	close(fd);
	return strtoul(text, NULL, 10);
}

static void aio_note_signal(int sig) { (void)sig; }

/* A reaper waiting with no time-out is woken by a signal: -EINTR. */
static void aio_reap_interrupted(void)
{
	int ready[2];
	CHECK(pipe(ready) == 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		struct sigaction sa = {.sa_handler = aio_note_signal};
		if (sigaction(SIGUSR1, &sa, NULL) != 0)
			_exit(1);
		aio_context_t mine = 0;
		struct io_event ev;
		if (io_setup_call(1, &mine) != 0 || write(ready[1], "r", 1) != 1)
			_exit(2);
		_exit(io_getevents_call(mine, 1, 1, &ev, NULL) == -EINTR ? 0 : 3);
	}
	char byte;
	CHECK(read(ready[0], &byte, 1) == 1);
	struct timespec settle = {0, 50 * 1000 * 1000};
	nanosleep(&settle, NULL);
	CHECK(kill(child, SIGUSR1) == 0);
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(ready[0]);
	close(ready[1]);
}

static void case_aio_calls(void)
{
	int fd = open("/tmp/aio_calls", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0);
	unsigned long before = aio_nr_now();
	aio_context_t ctx = 0;
	CHECK(io_setup_call(16, &ctx) == 0 && ctx);
	CHECK(aio_nr_now() == before + 16);

	static char page[4096], two[2][100], back[4096 + 200];
	memset(page, 'p', sizeof(page));
	memset(two[0], 'x', 100);
	memset(two[1], 'y', 100);
	struct iovec wv[2] = {{two[0], 100}, {two[1], 100}};
	struct iovec rv[2] = {{back, 4000}, {back + 4000, 296}};
	int efd = eventfd(0, 0);
	CHECK(efd >= 0);
	struct iocb w = aio_request(fd, IOCB_CMD_PWRITE, page, 4096, 0, 1);
	struct iocb wvec = aio_request(fd, IOCB_CMD_PWRITEV, wv, 2, 4096, 2);
	wvec.aio_flags = IOCB_FLAG_RESFD;
	wvec.aio_resfd = (unsigned)efd;
	struct iocb r = aio_request(fd, IOCB_CMD_PREAD, back, 150, 4050, 3);
	struct iocb rvec = aio_request(fd, IOCB_CMD_PREADV, rv, 2, 0, 4);
	struct iocb *list[4] = {&w, &wvec, &r, &rvec};
	CHECK(io_submit_call(ctx, 2, list) == 2);
	CHECK(io_submit_call(ctx, 1, list + 2) == 1);
	struct io_event ev[4];
	struct timespec second = {1, 0};
	/* Events that cannot be copied out stay for the next reap. */
	CHECK(io_getevents_call(ctx, 3, 4, (struct io_event *)0x10, &second) == -EFAULT);
	CHECK(io_getevents_call(ctx, 3, 4, ev, &second) == 3);
	CHECK(ev[0].data == 1 && ev[0].obj == (unsigned long)&w && ev[0].res == 4096 && ev[0].res2 == 0);
	CHECK(ev[1].data == 2 && ev[1].res == 200);
	CHECK(ev[2].data == 3 && ev[2].res == 150);
	CHECK(back[0] == 'p' && back[45] == 'p' && back[46] == 'x' && back[146] == 'y' && back[149] == 'y');
	uint64_t told = 0;
	CHECK(read(efd, &told, 8) == 8 && told == 1);
	CHECK(io_submit_call(ctx, 1, list + 3) == 1);
	CHECK(io_getevents_call(ctx, 1, 4, ev, NULL) == 1);
	CHECK(ev[0].data == 4 && ev[0].res == 4296 && back[4095] == 'p' && back[4096] == 'x' && back[4295] == 'y');

	/* Nothing pending: a zero time-out answers at once, a short one after it
	 * and never before it by the wall clock, wherever in a tick it starts. */
	struct timespec zero = {0, 0};
	CHECK(io_getevents_call(ctx, 1, 4, ev, &zero) == 0);
	static const long waits_us[] = {50000, 15000, 15000, 15000, 15000, 15000, 15000, 15000, 15000, 1500, 1500, 25000};
	for (size_t k = 0; k < sizeof(waits_us) / sizeof(waits_us[0]); k++) {
		struct timespec wait = {0, waits_us[k] * 1000};
		struct timeval t0, t1;
		CHECK(gettimeofday(&t0, NULL) == 0);
		CHECK(io_getevents_call(ctx, 1, 4, ev, &wait) == 0);
		CHECK(gettimeofday(&t1, NULL) == 0);
		CHECK((t1.tv_sec - t0.tv_sec) * 1000000l + (t1.tv_usec - t0.tv_usec) >= waits_us[k]);
	}
	/* The same right after ticks were held off: the tick count then lags
	 * the wall clock until it catches up. */
	CHECK(iopl(3) == 0);
	for (int k = 0; k < 4; k++) {
		struct timespec wait = {0, 15 * 1000 * 1000};
		struct timeval t0, t1;
		CHECK(gettimeofday(&t0, NULL) == 0);
		__asm__ __volatile__("cli" ::: "memory");
		do
			CHECK(gettimeofday(&t1, NULL) == 0);
		while ((t1.tv_sec - t0.tv_sec) * 1000000l + (t1.tv_usec - t0.tv_usec) < 35000);
		__asm__ __volatile__("sti" ::: "memory");
		CHECK(gettimeofday(&t0, NULL) == 0);
		CHECK(io_getevents_call(ctx, 1, 4, ev, &wait) == 0);
		CHECK(gettimeofday(&t1, NULL) == 0);
		long took = (t1.tv_sec - t0.tv_sec) * 1000000l + (t1.tv_usec - t0.tv_usec);
		if (took < 15000)
			say("utest: aio_calls: a 15 ms time-out after held-off ticks took %ld us\n", took);
		CHECK(took >= 15000);
	}
	CHECK(iopl(0) == 0);
	struct io_event got;
	CHECK(aio_sys(SYS_io_cancel, (long)ctx, (long)&w, (long)&got, 0, 0) == -EINVAL); /* done long ago */

	int ro = open("/tmp/aio_calls", O_RDONLY);
	CHECK(ro >= 0);
	struct iocb reserved = aio_request(fd, IOCB_CMD_PREAD, back, 1, 0, 0);
	reserved.aio_reserved1 = 1;
	static struct {
		const char *what;
		struct iocb cb;
		long err;
	} refused[] = {
		{"opcode 4", {.aio_lio_opcode = 4}, -EINVAL},
		{"opcode 5", {.aio_lio_opcode = 5}, -EINVAL},
		{"opcode 9", {.aio_lio_opcode = 9}, -EINVAL},
		{"fsync with no method", {.aio_lio_opcode = IOCB_CMD_FSYNC}, -EINVAL},
		{"a kernel buffer", {.aio_lio_opcode = IOCB_CMD_PREAD, .aio_nbytes = 16}, -EFAULT},
		{"a negative count", {.aio_lio_opcode = IOCB_CMD_PREAD, .aio_nbytes = -1ull}, -EINVAL},
		{"a write on a read-only descriptor", {.aio_lio_opcode = IOCB_CMD_PWRITE, .aio_nbytes = 1}, -EBADF},
		{"no such descriptor", {.aio_lio_opcode = IOCB_CMD_PREAD, .aio_nbytes = 1}, -EBADF},
	};
	for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		refused[i].cb.aio_fildes = (unsigned)fd;
		refused[i].cb.aio_buf = (unsigned long)back;
	}
	refused[4].cb.aio_buf = (unsigned long)KERNEL_ADDR;
	refused[6].cb.aio_fildes = (unsigned)ro;
	refused[7].cb.aio_fildes = 999;
	for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		long e = aio_submit_one_call(ctx, &refused[i].cb);
		if (e != refused[i].err)
			say("utest: aio_calls: %s gave %ld\n", refused[i].what, e);
		CHECK(e == refused[i].err);
	}
	struct iocb *kernel_ptr[1] = {KERNEL_ADDR};
	aio_context_t other = 0, nonzero = 5;
	const struct {
		const char *what;
		long got, err;
	} calls[] = {
		{"setup of 0 events", io_setup_call(0, &other), -EINVAL},
		{"setup of 1118482 events", io_setup_call(1118482, &other), -EINVAL},
		{"setup past aio-max-nr", io_setup_call(65537, &other), -EAGAIN},
		{"setup with a kernel id pointer", io_setup_call(1, KERNEL_ADDR), -EFAULT},
		{"setup over an id that is not 0", io_setup_call(1, &nonzero), -EINVAL},
		{"reserved1 set", aio_submit_one_call(ctx, &reserved), -EINVAL},
		{"submit to no context", io_submit_call(ctx + 4096, 1, list), -EINVAL},
		{"a negative submit count", io_submit_call(ctx, -1, list), -EINVAL},
		{"a kernel pointer array", io_submit_call(ctx, 1, KERNEL_ADDR), -EFAULT},
		{"a kernel iocb pointer", io_submit_call(ctx, 1, kernel_ptr), -EFAULT},
		{"reap from no context", io_getevents_call(ctx + 4096, 0, 1, ev, &zero), -EINVAL},
		{"reap minimum above maximum", io_getevents_call(ctx, 2, 1, ev, &zero), -EINVAL},
		{"reap into kernel memory", io_getevents_call(ctx, 0, 1, KERNEL_ADDR, &zero), -EFAULT},
		{"reap with a kernel time-out", io_getevents_call(ctx, 1, 1, ev, KERNEL_ADDR), -EFAULT},
		{"cancel in no context", aio_sys(SYS_io_cancel, (long)ctx + 4096, (long)&w, (long)&got, 0, 0), -EINVAL},
		{"destroy no context", io_destroy_call(ctx + 4096), -EINVAL},
	};
	for (size_t i = 0; i < sizeof(calls) / sizeof(calls[0]); i++) {
		if (calls[i].got != calls[i].err)
			say("utest: aio_calls: %s gave %ld\n", calls[i].what, calls[i].got);
		CHECK(calls[i].got == calls[i].err);
	}
	CHECK(other == 0);
	CHECK(aio_nr_now() == before + 16);

	/* A child's space has none of its parent's contexts; one it sets up
	 * and leaves ends with it. */
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		struct iocb cb = aio_request(fd, IOCB_CMD_PREAD, back, 1, 0, 0);
		if (aio_submit_one_call(ctx, &cb) != -EINVAL || io_getevents_call(ctx, 0, 1, ev, &zero) != -EINVAL ||
		    io_destroy_call(ctx) != -EINVAL)
			_exit(1);
		aio_context_t mine = 0;
		if (io_setup_call(100, &mine) != 0 || aio_submit_one_call(mine, &cb) != 1)
			_exit(2);
		_exit(0);
	}
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(aio_nr_now() == before + 16);
	aio_reap_interrupted();

	/* An exec ends the contexts of the space it leaves: the new program
	 * already reads the count without the child's. */
	int p[2];
	CHECK(pipe(p) == 0);
	child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		aio_context_t mine = 0;
		if (io_setup_call(100, &mine) != 0 || aio_nr_now() != before + 116)
			_exit(1);
		close(p[0]);
		dup2(p[1], 1);
		char *const argv[] = {"cat", "/proc/sys/fs/aio-nr", NULL};
		char *const envp[] = {NULL};
		execve("/bb/busybox", argv, envp);
		_exit(2);
	}
	close(p[1]);
	char shown[32] = "";
	size_t seen = 0;
	ssize_t n;
	while (seen < sizeof(shown) - 1 && (n = read(p[0], shown + seen, sizeof(shown) - 1 - seen)) > 0)
		seen += n;
	close(p[0]);
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(strtoul(shown, NULL, 10) == before + 16);
	CHECK(aio_submit_one_call(ctx, &r) == 1); /* still the parent's */
	CHECK(io_getevents_call(ctx, 1, 1, ev, NULL) == 1 && ev[0].data == 3);

	CHECK(io_destroy_call(ctx) == 0);
	CHECK(io_destroy_call(ctx) == -EINVAL);
	CHECK(io_getevents_call(ctx, 0, 1, ev, &zero) == -EINVAL);
	CHECK(aio_nr_now() == before);
	close(ro);
	close(efd);
	close(fd);
	unlink("/tmp/aio_calls");
}

#define IA32_AIO_PROGRAM "/utest/ia32_aio"

static void case_ia32_aio(void)
{
	char out[256];
	pid_t pid;
	char *const argv[] = {"ia32_aio", NULL};
	int status = run_captured_argv(IA32_AIO_PROGRAM, argv, out, sizeof(out), &pid);
	if (strcmp(out, "ia32_aio: ok\n") != 0)
		say("utest: ia32_aio: got \"%s\"\n", out);
	CHECK(strcmp(out, "ia32_aio: ok\n") == 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* CPU-time clocks, interval timers and the CPU limit as a program meets
 * them: spinning in user mode advances the virtual and profiling clocks. */
static volatile int cpu_signals[65];

static void count_cpu_signal(int sig) { cpu_signals[sig]++; }

static long long ns_of_ts(const struct timespec *ts) { return ts->tv_sec * 1000000000ll + ts->tv_nsec; }

static long long clock_ns(clockid_t clock)
{
	struct timespec ts = {0, 0};
	CHECK(clock_gettime(clock, &ts) == 0);
	return ns_of_ts(&ts);
}

/* Spins in user mode until sig has come, or about ten seconds passed. */
static int spin_for_signal(int sig)
{
	long long end = clock_ns(CLOCK_MONOTONIC) + 10000000000ll;
	while (!cpu_signals[sig])
		if (clock_ns(CLOCK_MONOTONIC) > end)
			return 0;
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

/* Waits for n children until the deadline; how many ended with status 0,
 * or -1 when one is still running then. */
static int reap_within(pid_t *kids, int n, int ms)
{
	int ok = 0, left = n;
	for (int waited = 0; left && waited <= ms; waited += POLL_MS) {
		for (int i = 0; i < n; i++) {
			int st;
			if (kids[i] > 0 && waitpid(kids[i], &st, WNOHANG) == kids[i]) {
				ok += WIFEXITED(st) && WEXITSTATUS(st) == 0;
				kids[i] = 0;
				left--;
			}
		}
		struct timespec t = {0, POLL_MS * 1000 * 1000};
		nanosleep(&t, NULL);
	}
	return left ? -1 : ok;
}

/* Processes faulting the same pages of one file wait for each other's
 * page lock; a release that wakes nobody leaves one asleep for good. */
static void case_file_fault_shared_pages(void)
{
	enum { PAGES = 16, PROCS = 8, ROUNDS = 150 };
	const char *path = "/tmp/shared_fault_file";
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0);
	static char page[4096];
	for (int i = 0; i < PAGES; i++) {
		memset(page, 'a' + i, sizeof(page));
		CHECK(write(fd, page, sizeof(page)) == (ssize_t)sizeof(page));
	}
	pid_t kids[PROCS];
	for (int k = 0; k < PROCS; k++) {
		kids[k] = fork();
		CHECK(kids[k] >= 0);
		if (kids[k] == 0) {
			for (int r = 0; r < ROUNDS; r++) {
				/* Private write faults copy the page under its lock too. */
				int prot = PROT_READ | ((r + k) % 3 == 0 ? PROT_WRITE : 0);
				char *m = mmap(NULL, PAGES * 4096, prot, (r & 1) ? MAP_SHARED : MAP_PRIVATE, fd, 0);
				if (m == MAP_FAILED)
					_exit(2);
				for (int i = 0; i < PAGES; i++) {
					int at = (i + k) % PAGES;
					if (m[at * 4096 + k] != 'a' + at)
						_exit(3);
					if ((prot & PROT_WRITE) && !(r & 1))
						m[at * 4096 + k] = 'a' + at;
				}
				munmap(m, PAGES * 4096);
			}
			_exit(0);
		}
	}
	CHECK(reap_within(kids, PROCS, 15000) == PROCS);
	close(fd);
	unlink(path);
}

/* A failed call and its error; ENOSYS stands for a call not built. */
#define REFUSED(call, err) ((call) == -1 && (errno == (err) || errno == ENOSYS))

/* The privileged calls refuse an ordinary user: every kernel-log action
 * but reading the whole log and its size, from both program widths, and
 * the clock, tunables, quotas, accounting, capabilities and commitment. */
static void case_unprivileged_refusals(void)
{
	CHECK(setgid(1000) == 0 && setuid(1000) == 0);
	CHECK(geteuid() == 1000);
	static char buf[256];
	for (int action = 0; action <= 10; action++) {
		errno = 0;
		int r = klogctl(action, buf, action == 8 ? 1 : (int)sizeof(buf));
		if (action == 3 || action == 10) {
			if (r < 0)
				say("utest: syslog action %d: errno %d\n", action, errno);
			CHECK(r >= 0);
		} else {
			if (!(r == -1 && errno == EPERM))
				say("utest: syslog action %d as uid 1000: %d errno %d\n", action, r, errno);
			CHECK(r == -1 && errno == EPERM);
		}
	}

	struct timeval tv;
	CHECK(gettimeofday(&tv, NULL) == 0);
	errno = 0;
	CHECK(settimeofday(&tv, NULL) == -1 && errno == EPERM);
	struct timespec ts;
	CHECK(clock_gettime(CLOCK_REALTIME, &ts) == 0);
	errno = 0;
	CHECK(clock_settime(CLOCK_REALTIME, &ts) == -1 && errno == EPERM);
	struct timex tx = {.modes = ADJ_FREQUENCY, .freq = 0};
	errno = 0;
	CHECK(adjtimex(&tx) == -1 && errno == EPERM);

	int name[] = {CTL_KERN, KERN_NODENAME};
	char host[] = "intruder";
	errno = 0;
	CHECK(sysctl_write(name, 2, host, sizeof(host) - 1) == -1 && errno == EPERM);

	errno = 0;
	CHECK(REFUSED(quotactl(QCMD(Q_QUOTAON, USRQUOTA), "/", 0, "/tmp"), EPERM));
	errno = 0;
	CHECK(REFUSED(syscall(SYS_acct, "/tmp"), EPERM));

	/* The call says which record version it speaks. */
	struct {
		unsigned int version;
		int pid;
	} hdr = {0, 0};
	struct {
		unsigned int effective, permitted, inheritable;
	} caps[2] = {{0}};
	CHECK(syscall(SYS_capget, &hdr, caps) == -1 && errno == EINVAL && hdr.version);
	CHECK(syscall(SYS_capget, &hdr, caps) == 0 && caps[0].permitted == 0 && caps[0].effective == 0);
	caps[0].effective = caps[0].permitted = ~0u;
	errno = 0;
	CHECK(syscall(SYS_capset, &hdr, caps) == -1 && errno == EPERM);

	/* More than the machine can ever back. */
	errno = 0;
	CHECK(mmap(NULL, 1ul << 40, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED &&
	      errno == ENOMEM);

	char out[256];
	pid_t pid;
	char *const argv[] = {"ia32_syslog", NULL};
	int status = run_captured_argv("/utest/ia32_syslog", argv, out, sizeof(out), &pid);
	if (strcmp(out, "ia32_syslog: ok\n") != 0)
		say("utest: ia32_syslog: status %#x, got \"%s\"\n", status, out);
	CHECK(strcmp(out, "ia32_syslog: ok\n") == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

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
static long race_cpus;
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
	race_phase = RACE_WRITING;
	while (!race_seen)
		sched_yield();
}

static void pin_to(int cpu)
{
	unsigned long one = 1ul << cpu;
	(void)syscall(SYS_sched_setaffinity, 0, sizeof one, &one);
}

static void *race_flipper(void *arg)
{
	pin_to(race_cpus > 1);
	unsigned long k = 0;
	for (;;) {
		int phase = race_phase;
		if (phase == RACE_QUIT)
			return NULL;
		if (phase == RACE_WRITING) {
			k++;
			race_uc->uc_mcontext.gregs[FRAME_RAX] = (long)k;
			__asm__ __volatile__("" ::: "memory");
			race_uc->uc_stack.ss_size = RACE_ALT_SIZE + k;
			race_seen = 1;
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
		pid_t child = fork();
		CHECK(child >= 0);
		if (child == 0) {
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
		/* Asleep in its call, under the mask it gave. */
		int waited = 0;
		while (status_mask(child, "SigBlk") != shown && waited < 5000) {
			struct timespec t = {0, POLL_MS * 1000 * 1000};
			nanosleep(&t, NULL);
			waited += POLL_MS;
		}
		if (status_mask(child, "SigBlk") != shown)
			say("utest: %s: SigBlk %016llx\n", ways[way], status_mask(child, "SigBlk"));
		CHECK(status_mask(child, "SigBlk") == shown);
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

/* A child that waits for the end of a pipe, then exits with code. */
static pid_t child_until_closed(int *p, int code)
{
	pid_t pid = fork();
	if (pid == 0) {
		char c;
		close(p[1]);
		while (read(p[0], &c, 1) > 0)
			;
		_exit(code);
	}
	return pid;
}

/* Waiting by process group: two children moved into a new group are
 * reaped by it and then the group has none, while a child of another
 * group still runs; a group of none of ours has nothing to wait for. */
static void case_wait_by_group(void)
{
	/* A group of our own, which none of our children will be in. */
	CHECK(setpgid(0, 0) == 0);
	for (int by_waitid = 0; by_waitid < 2; by_waitid++) {
		int hold[2], release[2];
		CHECK(pipe(hold) == 0);
		pid_t other = child_until_closed(hold, 9);
		CHECK(pipe(release) == 0);
		pid_t a = child_until_closed(release, 7);
		pid_t b = child_until_closed(release, 8);
		CHECK(other > 0 && a > 0 && b > 0);
		close(release[0]);
		close(hold[0]);
		CHECK(setpgid(other, other) == 0);
		CHECK(setpgid(a, a) == 0 && setpgid(b, a) == 0);
		int status;
		CHECK(waitpid(-a, &status, WNOHANG) == 0);
		close(release[1]);
		int seen = 0;
		for (int i = 0; i < 2; i++) {
			pid_t got;
			int code;
			if (by_waitid) {
				siginfo_t si = {0};
				CHECK(waitid(P_PGID, a, &si, WEXITED) == 0);
				got = si.si_pid, code = si.si_status;
				CHECK(si.si_code == CLD_EXITED);
			} else {
				got = waitpid(-a, &status, 0);
				CHECK(WIFEXITED(status));
				code = WEXITSTATUS(status);
			}
			CHECK((got == a && code == 7) || (got == b && code == 8));
			seen |= got == a ? 1 : 2;
		}
		CHECK(seen == 3);
		errno = 0;
		if (by_waitid) {
			siginfo_t si;
			CHECK(waitid(P_PGID, a, &si, WEXITED) == -1 && errno == ECHILD);
			errno = 0;
			CHECK(waitid(P_PGID, getpgrp(), &si, WEXITED | WNOHANG) == -1 && errno == ECHILD);
		} else {
			CHECK(waitpid(-a, &status, 0) == -1 && errno == ECHILD);
			errno = 0;
			CHECK(waitpid(-getpgrp(), &status, WNOHANG) == -1 && errno == ECHILD);
		}
		/* The other child was running all along. */
		CHECK(waitpid(other, &status, WNOHANG) == 0);
		close(hold[1]);
		CHECK(waitpid(other, &status, 0) == other && WIFEXITED(status) && WEXITSTATUS(status) == 9);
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

/* What the line discipline makes of typed carriage returns and newlines:
 * typed on out, read on in after the flags are set on in. Output
 * processing and echo are off, so that a line looped back arrives as
 * written. */
static void check_input_flags(int in, int out, const char *line)
{
	static const struct {
		const char *what;
		tcflag_t iflag;
		int canonical;
		const char *typed, *more; /* more: typed after no line came */
		const char *want;
	} rows[] = {
		{"ICRNL ends the line", ICRNL, 1, "ab\r", NULL, "ab\n"},
		{"without ICRNL no line ends", 0, 1, "ab\r", "\n", "ab\r\n"},
		{"IGNCR drops the CR", IGNCR | ICRNL, 1, "ab\r", "\n", "ab\n"},
		{"INLCR makes NL a CR", INLCR, 0, "ab\n", NULL, "ab\r"},
		{"raw ICRNL", ICRNL, 0, "a\r", NULL, "a\n"},
		{"raw CR stays", 0, 0, "a\r", NULL, "a\r"},
	};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		struct termios t;
		CHECK(tcgetattr(in, &t) == 0);
		t.c_iflag = rows[i].iflag;
		t.c_oflag &= ~OPOST;
		t.c_lflag = rows[i].canonical ? ICANON : 0;
		t.c_cflag |= CREAD | CLOCAL;
		t.c_cc[VMIN] = 1;
		t.c_cc[VTIME] = 0;
		CHECK(tcsetattr(in, TCSANOW, &t) == 0);
		CHECK(tcflush(in, TCIFLUSH) == 0);
		CHECK(write(out, rows[i].typed, strlen(rows[i].typed)) == (ssize_t)strlen(rows[i].typed));
		struct pollfd pfd = {in, POLLIN, 0};
		if (rows[i].more) {
			int r = poll(&pfd, 1, 300);
			if (r != 0)
				say("utest: %s: %s: a line came early\n", line, rows[i].what);
			CHECK(r == 0);
			CHECK(write(out, rows[i].more, strlen(rows[i].more)) == (ssize_t)strlen(rows[i].more));
		}
		char buf[16] = {0};
		size_t want = strlen(rows[i].want), got = 0;
		while (got < want && poll(&pfd, 1, 2000) == 1) {
			ssize_t n = read(in, buf + got, sizeof(buf) - 1 - got);
			if (n <= 0)
				break;
			got += n;
		}
		if (got != want || memcmp(buf, rows[i].want, want) != 0)
			say("utest: %s: %s: read %zu bytes \"%s\"\n", line, rows[i].what, got, buf);
		CHECK(got == want && memcmp(buf, rows[i].want, want) == 0);
	}
}

static void case_tty_input_flags(void)
{
	CHECK(mount("devpts", "/dev/pts", "devpts", 0, "") == 0 || errno == EBUSY);
	int m = posix_openpt(O_RDWR | O_NOCTTY);
	CHECK(m >= 0 && grantpt(m) == 0 && unlockpt(m) == 0);
	int s = open(ptsname(m), O_RDWR | O_NOCTTY);
	CHECK(s >= 0);
	check_input_flags(s, m, "pty");
	close(s);
	close(m);
}

/* The same on the second serial line, its transmitter looped back to its
 * receiver inside the UART. */
static void case_tty_input_flags_serial(void)
{
	int fd = open("/dev/ttyS1", O_RDWR | O_NOCTTY);
	CHECK(fd >= 0);
	int loop = TIOCM_LOOP;
	CHECK(ioctl(fd, TIOCMBIS, &loop) == 0);
	check_input_flags(fd, fd, "ttyS1");
	CHECK(ioctl(fd, TIOCMBIC, &loop) == 0);
	close(fd);
}

/* A change to an address space that needs a whole flush reaches another
 * processor running it: a thread there keeps its translations of a region
 * loaded and spins in user mode while the other unmaps or protects the
 * whole region, then touches one page of it, which must fault. */
#define SHOOT_PAGES 64
enum { SHOOT_IDLE, SHOOT_WARM, SHOOT_WARMED, SHOOT_TOUCH, SHOOT_DONE, SHOOT_QUIT };
static volatile int shoot_phase, shoot_write, shoot_faulted;
static char *volatile shoot_region;
static sigjmp_buf shoot_jump;

static void shoot_fault(int sig)
{
	siglongjmp(shoot_jump, 1);
}

static void *shoot_toucher(void *arg)
{
	pin_to(race_cpus > 1);
	for (;;) {
		int phase = shoot_phase;
		if (phase == SHOOT_QUIT)
			return NULL;
		if (phase == SHOOT_WARM) {
			for (int i = 0; i < SHOOT_PAGES; i++) {
				if (shoot_write)
					shoot_region[i * 4096] = 1;
				else
					(void)*(volatile char *)&shoot_region[i * 4096];
			}
			shoot_phase = SHOOT_WARMED;
			/* In user mode, holding the translations, until told. */
			while (shoot_phase == SHOOT_WARMED)
				;
		} else if (phase == SHOOT_TOUCH) {
			volatile char *p = &shoot_region[37 * 4096];
			shoot_faulted = 0;
			if (sigsetjmp(shoot_jump, 1) == 0) {
				if (shoot_write)
					*p = 2;
				else
					(void)*p;
			} else {
				shoot_faulted = 1;
			}
			shoot_phase = SHOOT_DONE;
		} else {
			sched_yield();
		}
	}
}

static void case_remote_flush_all(void)
{
	race_cpus = sysconf(_SC_NPROCESSORS_ONLN);
	pin_to(0);
	signal(SIGSEGV, shoot_fault);
	pthread_t toucher;
	CHECK(pthread_create(&toucher, NULL, shoot_toucher, NULL) == 0);
	static const char *const ways[] = {"munmap", "mprotect to none", "mprotect to read-only"};
	for (int round = 0; round < 30; round++) {
		int way = round % 3;
		char *r = mmap(NULL, SHOOT_PAGES * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		CHECK(r != MAP_FAILED);
		memset(r, 7, SHOOT_PAGES * 4096);
		shoot_region = r;
		shoot_write = way == 2;
		shoot_phase = SHOOT_WARM;
		while (shoot_phase != SHOOT_WARMED)
			sched_yield();
		if (way == 0)
			CHECK(munmap(r, SHOOT_PAGES * 4096) == 0);
		else
			CHECK(mprotect(r, SHOOT_PAGES * 4096, way == 1 ? PROT_NONE : PROT_READ) == 0);
		shoot_phase = SHOOT_TOUCH;
		while (shoot_phase != SHOOT_DONE)
			sched_yield();
		if (!shoot_faulted)
			say("utest: remote_flush_all: no fault after %s (round %d)\n", ways[way], round);
		CHECK(shoot_faulted);
		if (way)
			CHECK(munmap(r, SHOOT_PAGES * 4096) == 0);
		shoot_phase = SHOOT_IDLE;
	}
	shoot_phase = SHOOT_QUIT;
	CHECK(pthread_join(toucher, NULL) == 0);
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

/* Set-id programs: run as uid 1000, a copy of this program reports the
 * ids it got and the secure flag, and busybox's id the effective uid. */
#define CREDS_ARG "--print-creds"

static void __attribute__((noreturn)) print_creds(void)
{
	printf("%u %u %u %u %lu\n", getuid(), geteuid(), getgid(), getegid(), getauxval(AT_SECURE));
	exit(0);
}

static void copy_file(const char *from, const char *to, uid_t uid, gid_t gid, mode_t mode)
{
	static char buf[65536];
	int in = open(from, O_RDONLY), out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0700);
	CHECK(in >= 0 && out >= 0);
	ssize_t n;
	while ((n = read(in, buf, sizeof(buf))) > 0)
		CHECK(write(out, buf, n) == n);
	CHECK(n == 0);
	close(in);
	close(out);
	CHECK(chown(to, uid, gid) == 0);
	CHECK(chmod(to, mode) == 0);
}

/* Runs path as uid and gid 1000 and returns its output in out. */
static void run_as_user(const char *path, char *const argv[], char *out, size_t size)
{
	int p[2];
	CHECK(pipe(p) == 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		close(p[0]);
		dup2(p[1], 1);
		if (setgid(1000) || setuid(1000))
			_exit(100);
		char *const envp[] = {NULL};
		execve(path, argv, envp);
		_exit(101);
	}
	close(p[1]);
	size_t got = 0;
	ssize_t n;
	while (got < size - 1 && (n = read(p[0], out + got, size - 1 - got)) > 0)
		got += n;
	out[got] = 0;
	close(p[0]);
	int status;
	CHECK(waitpid(child, &status, 0) == child);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static void case_setid_exec(void)
{
	CHECK(mkdir("/tmp/setid", 0755) == 0 || errno == EEXIST);
	CHECK(mkdir("/tmp/setid/nosuid", 0755) == 0 || errno == EEXIST);
	CHECK(mount("none", "/tmp/setid/nosuid", "ramfs", MS_NOSUID, NULL) == 0);
	static const struct {
		const char *path, *from;
		gid_t gid;
		mode_t mode;
		int busybox; /* 2: with /etc/busybox.conf letting id keep a set-uid root */
		const char *want; /* uid euid gid egid secure, or busybox's id -u */
	} rows[] = {
		{"/tmp/setid/plain", "/init", 0, 0755, 0, "1000 1000 1000 1000 0\n"},
		{"/tmp/setid/uid0", "/init", 0, 04755, 0, "1000 0 1000 1000 1\n"},
		{"/tmp/setid/gid50", "/init", 50, 02755, 0, "1000 1000 1000 50 1\n"},
		/* Set-gid without group execute marks mandatory locking. */
		{"/tmp/setid/gid50_locking", "/init", 50, 02745, 0, "1000 1000 1000 1000 0\n"},
		{"/tmp/setid/nosuid/uid0", "/init", 50, 06755, 0, "1000 1000 1000 1000 0\n"},
		{"/tmp/setid/nosuid/busybox", "/bb/busybox", 0, 04755, 1, "1000\n"},
		/* Busybox drops a set-uid root unless its configuration keeps it. */
		{"/tmp/setid/busybox", "/bb/busybox", 0, 04755, 2, "0\n"},
	};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		copy_file(rows[i].from, rows[i].path, 0, rows[i].gid, rows[i].mode);
		char *const own[] = {(char *)rows[i].path, CREDS_ARG, NULL};
		char *const bb[] = {"id", "-u", NULL};
		char out[128];
		static const char conf[] = "[SUID]\nid = ssx 0.0\n";
		int cf = -1;
		if (rows[i].busybox == 2) {
			cf = open("/etc/busybox.conf", O_WRONLY | O_CREAT | O_TRUNC, 0644);
			CHECK(cf >= 0 && write(cf, conf, sizeof(conf) - 1) == sizeof(conf) - 1);
			close(cf);
		}
		run_as_user(rows[i].path, rows[i].busybox ? bb : own, out, sizeof(out));
		if (cf >= 0)
			CHECK(unlink("/etc/busybox.conf") == 0);
		if (strcmp(out, rows[i].want)) {
			char what[256];
			snprintf(what, sizeof(what), "%s printed \"%.60s\"", rows[i].path, out);
			fail_at(__LINE__, what);
		}
	}
	CHECK(umount("/tmp/setid/nosuid") == 0);
}

/* A write by a user without CAP_FSETID clears the set-id bits; root's
 * write keeps them. */
static void case_setid_write_clears(void)
{
	static const struct {
		uid_t writer;
		mode_t mode, after;
	} rows[] = {
		{1000, 06777, 0777},
		{1000, 04777, 0777},
		{1000, 02777, 0777}, /* group-executable set-gid goes */
		{1000, 02767, 02767}, /* without group execute: mandatory locking, stays */
		{0, 06777, 06777},
	};
	CHECK(mkdir("/tmp/setid", 0755) == 0 || errno == EEXIST);
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		const char *path = "/tmp/setid/written";
		unlink(path);
		copy_file("/init", path, 0, 0, rows[i].mode);
		pid_t child = fork();
		CHECK(child >= 0);
		if (child == 0) {
			if (setgid(rows[i].writer) || setuid(rows[i].writer))
				_exit(100);
			int fd = open(path, O_WRONLY | O_APPEND);
			_exit(fd >= 0 && write(fd, "x", 1) == 1 ? 0 : 101);
		}
		int status;
		CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
		struct stat st;
		CHECK(stat(path, &st) == 0);
		if ((st.st_mode & 07777) != rows[i].after) {
			char what[128];
			snprintf(what, sizeof(what), "writer %u: mode %o became %o", rows[i].writer, rows[i].mode,
				 st.st_mode & 07777);
			fail_at(__LINE__, what);
		}
	}
}

/* A new user namespace has per-user records of its own: a uid that
 * already runs a process in the first namespace starts from a count of 0
 * there, so a process limit of 1 no longer refuses the switch to it. */
static int setuid_with_one_process(int newuser)
{
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		if (newuser && unshare(CLONE_NEWUSER) != 0)
			_exit(100);
		struct rlimit one = {1, 1};
		if (setrlimit(RLIMIT_NPROC, &one) != 0)
			_exit(101);
		_exit(setuid(1000) == 0 ? 0 : errno);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status));
	return WEXITSTATUS(status);
}

static void case_user_namespace(void)
{
	int p[2], ready[2];
	CHECK(pipe(p) == 0 && pipe(ready) == 0);
	pid_t holder = fork();
	CHECK(holder >= 0);
	if (holder == 0) {
		/* uid 1000's one process in the first namespace, until the pipe closes. */
		close(p[1]);
		close(ready[0]);
		if (setuid(1000) != 0)
			_exit(1);
		close(ready[1]);
		char c;
		_exit(read(p[0], &c, 1) < 0);
	}
	close(p[0]);
	close(ready[1]);
	/* the count holds the holder only once its setuid is done */
	char c;
	CHECK(read(ready[0], &c, 1) == 0);
	close(ready[0]);
	CHECK(setuid_with_one_process(0) == EAGAIN);
	CHECK(setuid_with_one_process(1) == 0);

	/* clone makes one too, and the child runs in it. */
	pid_t child = syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, 0, 0, 0, 0);
	CHECK(child >= 0);
	if (child == 0)
		_exit(7);
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 7);

	/* Only an administrator may make one. */
	child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		if (setuid(2000) != 0)
			_exit(100);
		_exit(unshare(CLONE_NEWUSER) == -1 ? errno : 0);
	}
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == EPERM);
	close(p[1]);
	CHECK(waitpid(holder, &status, 0) == holder && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* Writes one key to /proc/sysrq-trigger and returns the log from the
 * first line the key's action printed that contains mark (within 5 s). */
static const char *sysrq_log(char key, const char *mark)
{
	static char log[1 << 18];
	mount_proc();
	int before = klogctl(3, log, sizeof(log) - 1);
	CHECK(before >= 0);
	log[before] = 0;
	/* Only what follows the last earlier report counts. */
	const char *old = log, *p;
	while ((p = strstr(old, mark)))
		old = p + 1;
	size_t skip = (size_t)(old - log);
	int t = open("/proc/sysrq-trigger", O_WRONLY);
	CHECK(t >= 0 && write(t, &key, 1) == 1);
	close(t);
	/* An action may run later, from a worker. */
	for (int tries = 0; tries < 500; tries++) {
		int n = klogctl(3, log, sizeof(log) - 1);
		CHECK(n > 0);
		log[n] = 0;
		const char *found = (size_t)n > skip ? strstr(log + skip, mark) : NULL;
		if (found)
			return found;
		usleep(10 * 1000);
	}
	fail_at(__LINE__, mark);
}

/* The memory report of sysrq m: the census adds up against sysinfo. */
static void case_sysrq_show_mem(void)
{
	const char *report = sysrq_log('m', "Mem-Info:");
	unsigned long ram = 0, reserved = 0, shared = 0, nonshared = 0;
	const char *p = strstr(report, "pages RAM");
	CHECK(p != NULL);
	while (p > report && p[-1] != '>' && p[-1] != '\n')
		p--;
	CHECK(sscanf(p, "%lu pages RAM", &ram) == 1);
	p = strstr(p, "\n");
	CHECK(p && sscanf(strchr(p, '>') + 1, "%lu pages reserved", &reserved) == 1);
	p = strstr(p + 1, "\n");
	CHECK(p && sscanf(strchr(p, '>') + 1, "%lu pages shared", &shared) == 1);
	p = strstr(p + 1, "\n");
	CHECK(p && sscanf(strchr(p, '>') + 1, "%lu pages non-shared", &nonshared) == 1);
	CHECK(strstr(report, "total pagecache pages") != NULL);
	struct sysinfo si;
	CHECK(sysinfo(&si) == 0);
	unsigned long total = si.totalram * si.mem_unit / 4096;
	/* Every page the allocator manages is a page record; the kernel's
	 * own are reserved. */
	CHECK(ram >= total && reserved > 0 && reserved < ram);
	CHECK(nonshared + reserved <= ram);
}

/* sysrq u: the emergency read-only remount runs and says it is done. */
static void case_sysrq_emergency_remount(void) { sysrq_log('u', "Emergency Remount complete"); }

/* The shared system page through its vm rows and prctl 17: each write
 * reaches the page this process sees, read-only, at 0x7fffffffd000. */
#define SYSPAGE_AT ((const volatile unsigned char *)0x7fffffffd000ul)

static int sysctl_read(int *name, int nlen, void *oldval, size_t *oldlenp)
{
	struct __sysctl_args args = {name, nlen, oldval, oldlenp, NULL, 0, {0}};
	return syscall(SYS__sysctl, &args);
}

static void case_syspage_rows(void)
{
	mount_proc();
	const char *tz = "CET-1CEST,M3.5.0,M10.5.0/3";
	sysctl_set("/proc/sys/vm/syspage_tz_string", tz);
	CHECK(!strcmp((const char *)SYSPAGE_AT + 1560, tz));
	sysctl_set("/proc/sys/vm/syspage_log_level", "5");
	CHECK(SYSPAGE_AT[5] == 5);
	sysctl_text_is("/proc/sys/vm/syspage_log_level", "5\n");
	/* The variable keeps what was written, the page its low byte. */
	sysctl_set("/proc/sys/vm/syspage_chassis_type", "300");
	CHECK(SYSPAGE_AT[6] == 300 % 256);
	sysctl_text_is("/proc/sys/vm/syspage_chassis_type", "300\n");
	/* The address in its big-endian bytes, read as two integers. */
	char text[64] = "";
	int fd = open("/proc/sys/vm/syspage_uaddr", O_RDONLY);
	CHECK(fd >= 0 && read(fd, text, sizeof(text) - 1) > 0);
	close(fd);
	CHECK(!strcmp(text, "-8454144\t13697023\n"));

	int uaddr[] = {CTL_VM, 36}, tzrow[] = {CTL_VM, 37}, level[] = {CTL_VM, 38};
	unsigned char be[8];
	size_t len = sizeof(be);
	CHECK(sysctl_read(uaddr, 2, be, &len) == 0 && len == 8);
	static const unsigned char want[8] = {0, 0, 0x7f, 0xff, 0xff, 0xff, 0xd0, 0};
	CHECK(!memcmp(be, want, 8));
	len = 4;
	errno = 0;
	CHECK(sysctl_read(uaddr, 2, be, &len) == -1 && errno == EINVAL);
	errno = 0;
	CHECK(sysctl_write(uaddr, 2, be, 8) == -1 && errno == EPERM);
	CHECK(sysctl_write(tzrow, 2, "UTC0", 4) == 0);
	CHECK(!strcmp((const char *)SYSPAGE_AT + 1560, "UTC0"));
	int seven = 7;
	CHECK(sysctl_write(level, 2, &seven, sizeof(seven)) == 0 && SYSPAGE_AT[5] == 7);
	errno = 0;
	CHECK(sysctl_write(level, 2, &seven, 2) == -1 && errno == EINVAL && SYSPAGE_AT[5] == 7);

	/* A time slot: the same index twice; a child gets another. */
	int slot = prctl(17, 0, 0, 0, 0);
	CHECK(slot >= 1 && slot <= 127);
	CHECK(prctl(17, 0, 0, 0, 0) == slot);
	const volatile unsigned char *entry = SYSPAGE_AT + 24 + 12 * slot;
	unsigned pid = (unsigned)getpid();
	CHECK(entry[0] == (pid >> 24 & 255) && entry[1] == (pid >> 16 & 255) && entry[2] == (pid >> 8 & 255) &&
	      entry[3] == (pid & 255));
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		int other = prctl(17, 0, 0, 0, 0);
		_exit(other >= 1 && other <= 127 && other != slot ? 0 : 1);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* prctl 3 and 4: the dump permission, 0 or 1 from the process itself. */
static void case_prctl_dumpable(void)
{
	CHECK(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1);
	CHECK(prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0);
	CHECK(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0);
	errno = 0;
	CHECK(prctl(PR_SET_DUMPABLE, 2, 0, 0, 0) == -1 && errno == EINVAL);
	CHECK(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0);
	CHECK(prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0);
	CHECK(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1);
}

/* Devices and drivers (PnP bus, firmware loading). */

/* The PnP bus is there with its board driver, and no protocol adds a device. */
static void case_pnp_bus(void)
{
	int mounted = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	CHECK(mounted || errno == EBUSY);
	struct stat st;
	CHECK(stat("/sys/bus/pnp/drivers/system", &st) == 0 && S_ISDIR(st.st_mode));
	DIR *d = opendir("/sys/bus/pnp/devices");
	CHECK(d != NULL);
	int entries = 0;
	for (struct dirent *e; (e = readdir(d));)
		if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
			entries++;
	closedir(d);
	CHECK(entries == 0);
	CHECK(!mounted || umount("/sys") == 0);
}

/* The classes that start-up registers for drivers to fill. */
static void case_driver_classes(void)
{
	int mounted = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	CHECK(mounted || errno == EBUSY);
	static const char *const dirs[] = {"/sys/class/firmware", "/sys/class/power_supply", "/sys/class/thermal",
					   "/sys/class/dma"};
	struct stat st;
	for (size_t i = 0; i < sizeof(dirs) / sizeof(dirs[0]); i++)
		CHECK(stat(dirs[i], &st) == 0 && S_ISDIR(st.st_mode));
	char buf[16] = "";
	int fd = open("/sys/class/firmware/timeout", O_RDONLY);
	CHECK(fd >= 0 && read(fd, buf, sizeof(buf) - 1) == 3 && !strcmp(buf, "60\n"));
	close(fd);
	CHECK(!mounted || umount("/sys") == 0);
}

static unsigned int fw_crc32(const unsigned char *p, size_t n)
{
	unsigned int crc = ~0u;
	for (size_t i = 0; i < n; i++) {
		crc ^= p[i];
		for (int k = 0; k < 8; k++)
			crc = (crc >> 1) ^ (0xedb88320u & -(crc & 1));
	}
	return ~crc;
}

static int fw_put(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -1;
	ssize_t n = write(fd, text, strlen(text));
	int saved = errno;
	close(fd);
	errno = saved;
	return n == (ssize_t)strlen(text) ? 0 : -1;
}

static int fw_get(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, buf, size - 1);
	close(fd);
	if (n < 0)
		return -1;
	buf[n] = 0;
	return (int)n;
}

/* Asks the fixture for "qtest.bin" and waits for the loading device. */
static void fw_request(void)
{
	CHECK(fw_put("/sys/kernel/qtest_firmware/request", "1") == 0);
	struct stat st;
	int tries = 0;
	while (stat("/sys/class/firmware/qtest.0/loading", &st) != 0 && tries++ < 200)
		usleep(10000);
	CHECK(tries < 200);
}

/* The fixture's answer once the request has ended. */
static void fw_result(char *buf, size_t size)
{
	for (int tries = 0; tries < 500; tries++) {
		CHECK(fw_get("/sys/kernel/qtest_firmware/result", buf, size) > 0);
		if (strcmp(buf, "pending\n"))
			return;
		usleep(10000);
	}
	CHECK(!"the request never ended");
}

/* A loader in user space answers the fixture's request for "qtest.bin". */
static void case_firmware_loading(void)
{
	static const char loading[] = "/sys/class/firmware/qtest.0/loading";
	static const char data_file[] = "/sys/class/firmware/qtest.0/data";
	static const char timeout[] = "/sys/class/firmware/timeout";
	char buf[256];
	int mounted = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	CHECK(mounted || errno == EBUSY);
	CHECK(fw_get(timeout, buf, sizeof(buf)) > 0 && !strcmp(buf, "60\n"));

	/* The event's variables, a gap that reads as zeros, then a whole image
	 * in pieces after a restart. */
	fw_request();
	CHECK(fw_get("/sys/class/firmware/qtest.0/uevent", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "FIRMWARE=qtest.bin\n") && strstr(buf, "TIMEOUT=60\n"));
	CHECK(fw_put(loading, "1") == 0);
	CHECK(fw_get(loading, buf, sizeof(buf)) > 0 && !strcmp(buf, "1\n"));
	int fd = open(data_file, O_RDWR);
	CHECK(fd >= 0);
	CHECK(pwrite(fd, "0123456789", 10, 0) == 10);
	CHECK(pwrite(fd, "tail", 4, 8192) == 4);
	static unsigned char gap[8182], image[5000];
	char want[64];
	memset(gap, 0xa5, sizeof(gap));
	for (size_t got = 0; got < sizeof(gap);) { /* a page per read */
		ssize_t n = pread(fd, gap + got, sizeof(gap) - got, (off_t)(10 + got));
		CHECK(n > 0);
		got += (size_t)n;
	}
	for (size_t i = 0; i < sizeof(gap); i++)
		CHECK(gap[i] == 0);
	CHECK(fw_put(loading, "1") == 0); /* starts again from nothing */
	for (size_t i = 0; i < sizeof(image); i++)
		image[i] = (unsigned char)(i * 7 + i / 256);
	for (size_t off = 0; off < sizeof(image); off += 1200) {
		size_t n = sizeof(image) - off < 1200 ? sizeof(image) - off : 1200;
		CHECK(pwrite(fd, image + off, n, (off_t)off) == (ssize_t)n);
	}
	CHECK(fw_put(loading, "0") == 0);
	fw_result(buf, sizeof(buf));
	errno = 0;
	CHECK(pread(fd, want, 16, 0) == -1 && errno == ENODEV); /* the device is gone */
	close(fd);
	snprintf(want, sizeof(want), "5000 %08x\n", fw_crc32(image, sizeof(image)));
	CHECK(!strcmp(buf, want));

	/* A bad value fails the request. */
	fw_request();
	CHECK(fw_put(loading, "2") == 0);
	fw_result(buf, sizeof(buf));
	CHECK(!strcmp(buf, "-2\n"));

	/* Only a writer with the raw-I/O capability (17) may write the image. */
	fw_request();
	CHECK(fw_put(loading, "1") == 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		unsigned int header[2] = {0x19980330, 0}, sets[3];
		CHECK(syscall(SYS_capget, header, sets) == 0);
		sets[0] &= ~(1u << 17);
		CHECK(syscall(SYS_capset, header, sets) == 0);
		int cfd = open(data_file, O_WRONLY);
		CHECK(cfd >= 0);
		errno = 0;
		CHECK(pwrite(cfd, "x", 1, 0) == -1 && errno == EPERM);
		_exit(0);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(fw_put(loading, "-1") == 0);
	fw_result(buf, sizeof(buf));
	CHECK(!strcmp(buf, "-2\n"));

	/* An image past what the buffer size can hold ends the load. */
	fw_request();
	CHECK(fw_put(loading, "1") == 0);
	fd = open(data_file, O_WRONLY);
	CHECK(fd >= 0);
	errno = 0;
	CHECK(pwrite(fd, "x", 1, (off_t)1 << 31) == -1 && errno == ENOMEM);
	close(fd);
	fw_result(buf, sizeof(buf));
	CHECK(!strcmp(buf, "-2\n"));

	/* Nobody answers: the time limit ends the request. */
	CHECK(fw_put(timeout, "1") == 0);
	struct timespec t0, t1;
	clock_gettime(CLOCK_MONOTONIC, &t0);
	fw_request();
	fw_result(buf, sizeof(buf));
	clock_gettime(CLOCK_MONOTONIC, &t1);
	long ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
	CHECK(!strcmp(buf, "-2\n"));
	CHECK(ms >= 900 && ms < 4000);
	CHECK(fw_put(timeout, "-5") == 0);
	CHECK(fw_get(timeout, buf, sizeof(buf)) > 0 && !strcmp(buf, "0\n"));
	CHECK(fw_put(timeout, "60") == 0);
	CHECK(!mounted || umount("/sys") == 0);
}

/* Memory: the write-back tunables. Intervals are jiffies read in
 * centiseconds; refused values stay as they were; the thread count is
 * read-only; the pool starts with two threads. */
static int tasks_named(const char *name)
{
	char want[40];
	snprintf(want, sizeof(want), "(%s)", name);
	DIR *d = opendir("/proc");
	CHECK(d != NULL);
	int n = 0;
	for (struct dirent *e; (e = readdir(d));) {
		if (e->d_name[0] < '1' || e->d_name[0] > '9')
			continue;
		char path[300], text[128] = "";
		snprintf(path, sizeof(path), "/proc/%s/stat", e->d_name);
		int fd = open(path, O_RDONLY);
		if (fd < 0)
			continue;
		if (read(fd, text, sizeof(text) - 1) > 0 && strstr(text, want))
			n++;
		close(fd);
	}
	closedir(d);
	return n;
}

static void case_vm_writeback_tunables(void)
{
	mount_proc();
	CHECK(tasks_named("pdflush") >= 2);
	const char *writeback = "/proc/sys/vm/dirty_writeback_centisecs";
	sysctl_text_is(writeback, "499\n");
	sysctl_text_is("/proc/sys/vm/dirty_expire_centisecs", "2999\n");
	static const struct {
		const char *name, *bad, *kept;
	} refused[] = {
		{"dirty_ratio", "101", "10\n"},
		{"dirty_background_ratio", "-1", "5\n"},
		{"dirty_expire_centisecs", "abc", "2999\n"},
		{"dirty_writeback_centisecs", "x", "499\n"},
		{"laptop_mode", "x", "0\n"},
	};
	for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		char path[64];
		snprintf(path, sizeof(path), "/proc/sys/vm/%s", refused[i].name);
		write_fails(path, refused[i].bad, EINVAL);
		sysctl_text_is(path, refused[i].kept);
	}
	errno = 0;
	CHECK(open("/proc/sys/vm/nr_pdflush_threads", O_WRONLY) == -1 && errno == EACCES);
	/* 0 stops the periodic pass; a value starts it again. */
	sysctl_set(writeback, "0");
	sysctl_text_is(writeback, "0\n");
	sysctl_set(writeback, "500");
	sysctl_text_is(writeback, "499\n");
}

/* Memory: the class "bdi" and its statistics in debugfs. */
static void case_bdi_class(void)
{
	CHECK(mount("sysfs", "/sys", "sysfs", 0, NULL) == 0);
	const char *ra = "/sys/class/bdi/default/read_ahead_kb";
	sysctl_text_is(ra, "128\n");
	write_fails(ra, "abc", EINVAL);
	write_fails(ra, "64 \n", EINVAL);
	sysctl_set(ra, "64\n");
	sysctl_text_is(ra, "64\n");
	sysctl_set(ra, "128");
	static const struct {
		const char *file, *bad, *kept;
	} refused[] = {
		{"min_ratio", "101", "0\n"},
		{"max_ratio", "120", "100\n"},
		{"min_ratio", "5 \n", "0\n"},
		{"max_ratio", "", "100\n"},
	};
	for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		char path[64];
		snprintf(path, sizeof(path), "/sys/class/bdi/default/%s", refused[i].file);
		write_fails(path, refused[i].bad, EINVAL);
		sysctl_text_is(path, refused[i].kept);
	}
	/* A minimum above the maximum. */
	sysctl_set("/sys/class/bdi/default/max_ratio", "30\n");
	write_fails("/sys/class/bdi/default/min_ratio", "40", EINVAL);
	sysctl_set("/sys/class/bdi/default/min_ratio", "20");
	sysctl_text_is("/sys/class/bdi/default/min_ratio", "20\n");
	sysctl_set("/sys/class/bdi/default/min_ratio", "0");
	sysctl_set("/sys/class/bdi/default/max_ratio", "100");
	CHECK(umount("/sys") == 0);

	if (mkdir("/dbg", 0755) != 0)
		CHECK(errno == EEXIST);
	CHECK(mount("debugfs", "/dbg", "debugfs", 0, NULL) == 0);
	char text[512] = "";
	int fd = open("/dbg/bdi/default/stats", O_RDONLY);
	CHECK(fd >= 0);
	CHECK(read(fd, text, sizeof(text) - 1) > 0);
	close(fd);
	static const char *const lines[] = {"BdiWriteback:     ", "BdiReclaimable:   ", "BdiDirtyThresh:   ",
					    "DirtyThresh:      ", "BackgroundThresh: "};
	const char *at = text;
	for (size_t i = 0; i < sizeof(lines) / sizeof(lines[0]); i++) {
		CHECK(strncmp(at, lines[i], strlen(lines[i])) == 0);
		const char *end = strchr(at, '\n');
		CHECK(end && end - at == (long)strlen(lines[i]) + 11 && !strncmp(end - 3, " kB", 3));
		at = end + 1;
	}
	CHECK(*at == 0);
	CHECK(umount("/dbg") == 0);
}

/* Memory: reclaim. A figure of /proc/vmstat or /proc/meminfo, -1 when
 * absent. */
static long proc_figure(const char *path, const char *name)
{
	static char text[8192];
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	ssize_t n = read(fd, text, sizeof(text) - 1);
	close(fd);
	CHECK(n > 0);
	text[n] = 0;
	size_t len = strlen(name);
	for (char *line = text; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : NULL)
		if (!strncmp(line, name, len) && (line[len] == ' ' || line[len] == ':'))
			return strtol(line + len + 1, NULL, 10);
	return -1;
}

/* The reclaim thread runs; a hog past all memory, with no swap, has to be
 * killed once direct reclaim found nothing more to free. */
static void case_reclaim_oom_hog(void)
{
	mount_proc();
	CHECK(tasks_named("kswapd0") == 1);
	long stalls = proc_figure("/proc/vmstat", "allocstall");
	long total_kb = proc_figure("/proc/meminfo", "MemTotal");
	CHECK(stalls >= 0 && total_kb > 0);
	/* Past the heuristic's refusal, to where only reclaim decides. */
	sysctl_set("/proc/sys/vm/overcommit_memory", "1");
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		const size_t chunk = 8u << 20;
		for (size_t done = 0; done < (size_t)total_kb * 1024 + (32u << 20); done += chunk) {
			char *p = mmap(NULL, chunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
			if (p == MAP_FAILED)
				_exit(2);
			for (size_t i = 0; i < chunk; i += 4096)
				p[i] = 1;
		}
		_exit(0);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child);
	sysctl_set("/proc/sys/vm/overcommit_memory", "0");
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
	CHECK(proc_figure("/proc/vmstat", "allocstall") > stalls);
}

/* Block devices: RAM disk 0 and loop units through nodes made here. */
#include <quarn/loop.h>
#ifndef BLKFLSBUF
#define BLKFLSBUF 0x1261
#endif
#ifndef BLKRRPART
#define BLKRRPART 0x125f
#endif
#define BLK_MIB (1 << 20)

static int blk_node(const char *path, unsigned major, unsigned minor)
{
	unlink(path);
	return mknod(path, S_IFBLK | 0600, makedev(major, minor));
}

static unsigned char *blk_buffer(size_t size, int fill)
{
	void *p = NULL;
	if (posix_memalign(&p, 4096, size))
		return NULL;
	memset(p, fill, size);
	return p;
}

static int all_bytes(const unsigned char *p, size_t n, unsigned char v)
{
	for (size_t i = 0; i < n; i++)
		if (p[i] != v)
			return 0;
	return 1;
}

/* A pattern written straight to the disk at a sector-aligned byte reads
 * back, unwritten areas as zeros; the flush empties the disk only when one
 * opener holds it. */
static void case_ram_disk_direct(void)
{
	CHECK(blk_node("/blk_ram0", 1, 0) == 0);
	int fd = open("/blk_ram0", O_RDWR | O_DIRECT);
	CHECK(fd >= 0);
	unsigned char *pat = blk_buffer(BLK_MIB, 0), *back = blk_buffer(BLK_MIB + 8192, 0xff);
	CHECK(pat && back);
	for (size_t i = 0; i < BLK_MIB; i++)
		pat[i] = (unsigned char)(i * 7 + (i >> 12));
	CHECK(pwrite(fd, pat, BLK_MIB, 3584) == BLK_MIB);
	CHECK(pread(fd, back, BLK_MIB + 8192, 0) == BLK_MIB + 8192);
	CHECK(all_bytes(back, 3584, 0));
	CHECK(memcmp(back + 3584, pat, BLK_MIB) == 0);
	CHECK(all_bytes(back + 3584 + BLK_MIB, 8192 - 3584, 0));

	CHECK(lseek(fd, 0, SEEK_END) == 16777216);
	errno = 0;
	CHECK(pwrite(fd, pat, 4096, 16777216) == -1 && errno == ENOSPC);
	errno = 0;
	CHECK(pread(fd, back, 4096, 100) == -1 && errno == EINVAL);
	errno = 0;
	CHECK(ioctl(fd, 0x1234, 0) == -1 && errno == ENOTTY);

	int fd2 = open("/blk_ram0", O_RDONLY);
	CHECK(fd2 >= 0);
	errno = 0;
	CHECK(ioctl(fd, BLKFLSBUF, 0) == -1 && errno == EBUSY);
	close(fd2);
	CHECK(pread(fd, back, 4096, 3584) == 4096 && memcmp(back, pat, 4096) == 0);
	CHECK(ioctl(fd, BLKFLSBUF, 0) == 0);
	CHECK(pread(fd, back, 8192, 0) == 8192 && all_bytes(back, 8192, 0));
	close(fd);

	int excl = open("/blk_ram0", O_RDONLY | O_EXCL);
	CHECK(excl >= 0);
	errno = 0;
	CHECK(open("/blk_ram0", O_RDONLY | O_EXCL) == -1 && errno == EBUSY);
	close(excl);
	free(pat);
	free(back);
	unlink("/blk_ram0");
}

/* A number of major 1 past the units made at start-up makes its unit. */
static void case_ram_disk_probe_creates_units(void)
{
	CHECK(blk_node("/blk_ram20", 1, 20) == 0);
	int fd = open("/blk_ram20", O_RDWR);
	CHECK(fd >= 0);
	CHECK(lseek(fd, 0, SEEK_END) == 16777216);
	close(fd);
	unlink("/blk_ram20");
}

/* Under brd.rd_nr=4 ramdisk_size=0x1000: four units of 4 MiB, no probing past them. */
static void case_ram_disk_units_limited(void)
{
	CHECK(blk_node("/blk_ram3", 1, 3) == 0 && blk_node("/blk_ram20", 1, 20) == 0);
	int fd = open("/blk_ram3", O_RDONLY);
	CHECK(fd >= 0);
	CHECK(lseek(fd, 0, SEEK_END) == 8192LL * 512);
	close(fd);
	errno = 0;
	CHECK(open("/blk_ram20", O_RDONLY) == -1 && errno == ENXIO);
	unlink("/blk_ram3");
	unlink("/blk_ram20");
}

/* The flush, on the one open another processor reads through directly,
 * never frees a page under a copy. */
static void case_ram_disk_flush_races_direct_reads(void)
{
	CHECK(blk_node("/blk_ram1", 1, 1) == 0);
	int fd = open("/blk_ram1", O_RDWR | O_DIRECT);
	CHECK(fd >= 0);
	unsigned char *buf = blk_buffer(65536, 0x5a);
	CHECK(buf);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		for (int i = 0; i < 3000; i++) {
			if (pwrite(fd, buf, 65536, (i % 64) * 65536) != 65536)
				_exit(1);
			if (pread(fd, buf, 65536, (i % 64) * 65536) != 65536)
				_exit(2);
		}
		_exit(0);
	}
	for (int i = 0; i < 3000; i++)
		CHECK(ioctl(fd, BLKFLSBUF, 0) == 0);
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(fd);
	free(buf);
	unlink("/blk_ram1");
}

static int blk_backing_file(const char *path, size_t size, unsigned char fill)
{
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (fd < 0)
		return -1;
	unsigned char chunk[4096];
	memset(chunk, fill, sizeof(chunk));
	for (size_t at = 0; at < size; at += sizeof(chunk))
		if (write(fd, chunk, sizeof(chunk)) != sizeof(chunk))
			return -1;
	return fd;
}

static int loop_set_offset(int fd, unsigned long long offset, unsigned long long limit)
{
	struct loop_info64 info;
	memset(&info, 0, sizeof(info));
	info.lo_offset = offset;
	info.lo_sizelimit = limit;
	return ioctl(fd, LOOP_SET_STATUS64, &info);
}

/* A loop unit over a ramfs file: direct writes land in the file, offset
 * and limit shape its size, chains back to itself and unbound links are
 * refused, keys are checked and XOR reaches the file. */
static void case_loop_over_ramfs_file(void)
{
	int file = blk_backing_file("/blk_loopfile", 10 * BLK_MIB, 0);
	CHECK(file >= 0);
	CHECK(blk_node("/blk_loop0", 7, 0) == 0 && blk_node("/blk_loop1", 7, 1) == 0 && blk_node("/blk_loop2", 7, 2) == 0);
	int lo = open("/blk_loop0", O_RDWR);
	CHECK(lo >= 0);
	CHECK(ioctl(lo, LOOP_SET_FD, file) == 0);
	errno = 0;
	CHECK(ioctl(lo, LOOP_SET_FD, file) == -1 && errno == EBUSY);
	CHECK(lseek(lo, 0, SEEK_END) == 10 * BLK_MIB);

	int direct = open("/blk_loop0", O_RDWR | O_DIRECT);
	CHECK(direct >= 0);
	unsigned char *pat = blk_buffer(BLK_MIB, 0), *back = blk_buffer(BLK_MIB, 0);
	CHECK(pat && back);
	for (size_t i = 0; i < BLK_MIB; i++)
		pat[i] = (unsigned char)(i * 13 + 1);
	CHECK(pwrite(direct, pat, BLK_MIB, 4096) == BLK_MIB);
	CHECK(pread(file, back, BLK_MIB, 4096) == BLK_MIB && memcmp(back, pat, BLK_MIB) == 0);
	memset(back, 0, BLK_MIB);
	CHECK(pread(direct, back, BLK_MIB, 4096) == BLK_MIB && memcmp(back, pat, BLK_MIB) == 0);

	/* offset and limit */
	CHECK(loop_set_offset(lo, BLK_MIB, 0) == 0);
	CHECK(lseek(lo, 0, SEEK_END) == 18432LL * 512);
	CHECK(loop_set_offset(lo, BLK_MIB, 4194304) == 0);
	CHECK(lseek(lo, 0, SEEK_END) == 8192LL * 512);
	CHECK(loop_set_offset(lo, 0, 0) == 0);

	/* the old status record cannot carry an offset of 4 GiB */
	CHECK(loop_set_offset(lo, 4ULL << 30, 0) == 0);
	struct loop_info old;
	errno = 0;
	CHECK(ioctl(lo, LOOP_GET_STATUS, &old) == -1 && errno == EOVERFLOW);
	CHECK(loop_set_offset(lo, 0, 0) == 0);
	CHECK(ioctl(lo, LOOP_GET_STATUS, &old) == 0 && old.lo_number == 0 && old.lo_offset == 0);

	/* keys: too long or negative lengths are refused */
	struct loop_info64 info;
	memset(&info, 0, sizeof(info));
	info.lo_encrypt_key_size = 33;
	errno = 0;
	CHECK(ioctl(lo, LOOP_SET_STATUS64, &info) == -1 && errno == EINVAL);
	info.lo_encrypt_key_size = (unsigned)-1;
	errno = 0;
	CHECK(ioctl(lo, LOOP_SET_STATUS64, &info) == -1 && errno == EINVAL);

	/* XOR with "abc": zeros written through the unit are the key in the file */
	memset(&info, 0, sizeof(info));
	info.lo_encrypt_type = LO_CRYPT_XOR;
	info.lo_encrypt_key_size = 3;
	memcpy(info.lo_encrypt_key, "abc", 3);
	CHECK(ioctl(lo, LOOP_SET_STATUS64, &info) == 0);
	memset(pat, 0, 4096);
	CHECK(pwrite(direct, pat, 4096, 0) == 4096);
	CHECK(pread(file, back, 4096, 0) == 4096);
	int xor_ok = 1;
	for (int i = 0; i < 4096; i++)
		if (back[i] != "abc"[(i % 512) % 3])
			xor_ok = 0;
	CHECK(xor_ok);
	CHECK(pread(direct, back, 4096, 0) == 4096 && all_bytes(back, 4096, 0));
	memset(&info, 0, sizeof(info));
	CHECK(ioctl(lo, LOOP_SET_STATUS64, &info) == 0);

	/* a unit on itself, a chain back to it, a link through an unbound unit */
	int lo1 = open("/blk_loop1", O_RDWR), lo2 = open("/blk_loop2", O_RDWR);
	CHECK(lo1 >= 0 && lo2 >= 0);
	errno = 0;
	CHECK(ioctl(lo1, LOOP_SET_FD, lo1) == -1 && errno == EBUSY);
	errno = 0;
	CHECK(ioctl(lo1, LOOP_SET_FD, lo2) == -1 && errno == EINVAL);
	CHECK(ioctl(lo1, LOOP_SET_FD, lo) == 0);
	errno = 0;
	CHECK(ioctl(lo, LOOP_SET_FD, lo1) == -1 && errno == EBUSY);
	CHECK(ioctl(lo1, LOOP_CLR_FD, 0) == 0);

	/* detaching while another holds the unit */
	errno = 0;
	CHECK(ioctl(lo, LOOP_CLR_FD, 0) == -1 && errno == EBUSY);
	close(direct);
	CHECK(ioctl(lo, LOOP_CLR_FD, 0) == 0);
	errno = 0;
	CHECK(ioctl(lo, LOOP_CLR_FD, 0) == -1 && errno == ENXIO);

	/* a read-only backing file: writes fail, the size can be swapped for an equal one only */
	int ro = open("/blk_loopfile", O_RDONLY);
	CHECK(ro >= 0);
	CHECK(ioctl(lo1, LOOP_SET_FD, ro) == 0);
	errno = 0;
	CHECK(pwrite(lo1, pat, 4096, 0) == -1 && errno == EPERM);
	int same = open("/blk_loopfile", O_RDONLY);
	CHECK(ioctl(lo1, LOOP_CHANGE_FD, same) == 0);
	int other = blk_backing_file("/blk_loopfile2", BLK_MIB, 1);
	CHECK(other >= 0);
	errno = 0;
	CHECK(ioctl(lo1, LOOP_CHANGE_FD, other) == -1 && errno == EINVAL);
	CHECK(ioctl(lo1, LOOP_CLR_FD, 0) == 0);

	/* flag 4: the unit lets go at its last close */
	CHECK(ioctl(lo1, LOOP_SET_FD, file) == 0);
	memset(&info, 0, sizeof(info));
	info.lo_flags = LO_FLAGS_AUTOCLEAR;
	CHECK(ioctl(lo1, LOOP_SET_STATUS64, &info) == 0);
	close(lo1);
	lo1 = open("/blk_loop1", O_RDWR);
	errno = 0;
	CHECK(ioctl(lo1, LOOP_GET_STATUS64, &info) == -1 && errno == ENXIO);

	close(lo1);
	close(lo2);
	close(lo);
	close(ro);
	close(same);
	close(other);
	close(file);
	free(pat);
	free(back);
	unlink("/blk_loopfile");
	unlink("/blk_loopfile2");
}

static void blk_put_entry(unsigned char *sector, int i, unsigned char type, unsigned start, unsigned count)
{
	unsigned char *e = sector + 0x1be + 16 * i;
	memset(e, 0, 16);
	e[4] = type;
	for (int b = 0; b < 4; b++) {
		e[8 + b] = (unsigned char)(start >> (8 * b));
		e[12 + b] = (unsigned char)(count >> (8 * b));
	}
	sector[510] = 0x55;
	sector[511] = 0xaa;
}

/* Under loop.max_part=15: a table in the backing file gives partitions at
 * attach, re-read on request, and a re-read is refused while one is open. */
static void case_loop_partitions(void)
{
	int file = blk_backing_file("/blk_partfile", 4 * BLK_MIB, 0);
	CHECK(file >= 0);
	unsigned char sector[512];
	memset(sector, 0, sizeof(sector));
	blk_put_entry(sector, 0, 0x83, 2048, 1024);
	blk_put_entry(sector, 1, 0x05, 3072, 2048);
	blk_put_entry(sector, 2, 0x83, 5120, 1024);
	CHECK(pwrite(file, sector, 512, 0) == 512);
	memset(sector, 0, sizeof(sector));
	blk_put_entry(sector, 0, 0x83, 8, 504);
	blk_put_entry(sector, 1, 0x05, 512, 1024);
	CHECK(pwrite(file, sector, 512, 3072 * 512) == 512);
	memset(sector, 0, sizeof(sector));
	blk_put_entry(sector, 0, 0x83, 8, 512);
	CHECK(pwrite(file, sector, 512, 3584 * 512) == 512);

	CHECK(blk_node("/blk_ploop", 7, 0) == 0 && blk_node("/blk_ploop1", 7, 1) == 0 &&
	      blk_node("/blk_ploop2", 7, 2) == 0 && blk_node("/blk_ploop6", 7, 6) == 0);
	int lo = open("/blk_ploop", O_RDWR);
	CHECK(lo >= 0);
	char log[8192];
	(void)klogctl(5, NULL, 0); /* clear */
	CHECK(ioctl(lo, LOOP_SET_FD, file) == 0);
	int n = klogctl(3, log, sizeof(log) - 1);
	CHECK(n > 0);
	log[n > 0 ? n : 0] = 0;
	CHECK(strstr(log, " loop0: p1 p2 < p5 p6 > p3") != NULL);

	int p1 = open("/blk_ploop1", O_RDONLY);
	CHECK(p1 >= 0);
	CHECK(lseek(p1, 0, SEEK_END) == 1024LL * 512);
	int p2 = open("/blk_ploop2", O_RDONLY);
	CHECK(p2 >= 0 && lseek(p2, 0, SEEK_END) == 2 * 512);
	close(p2);
	int p6 = open("/blk_ploop6", O_RDONLY);
	CHECK(p6 >= 0 && lseek(p6, 0, SEEK_END) == 512LL * 512);
	close(p6);
	errno = 0;
	CHECK(ioctl(lo, BLKRRPART, 0) == -1 && errno == EBUSY);
	close(p1);

	/* a table rewritten: the re-read shows it */
	memset(sector, 0, sizeof(sector));
	blk_put_entry(sector, 0, 0x83, 2048, 4096);
	CHECK(pwrite(file, sector, 512, 0) == 512);
	CHECK(ioctl(lo, BLKRRPART, 0) == 0);
	p1 = open("/blk_ploop1", O_RDONLY);
	CHECK(p1 >= 0 && lseek(p1, 0, SEEK_END) == 4096LL * 512);
	close(p1);
	errno = 0;
	CHECK(open("/blk_ploop2", O_RDONLY) == -1 && errno == ENXIO);

	CHECK(ioctl(lo, LOOP_CLR_FD, 0) == 0);
	close(lo);
	close(file);
	unlink("/blk_partfile");
}

/* Figures, not checks: 4 KiB reads and writes on RAM disk 0 and a loop
 * unit over a ramfs file, direct and cached; run under -icount shift=0. */
static void case_bench_blkdev(void)
{
	enum { RUNS = 1001 };
	static unsigned long long samples[RUNS];
	unsigned char *buf = blk_buffer(4096, 0x33);
	CHECK(buf);
	CHECK(blk_node("/blk_bram0", 1, 0) == 0);
	int dfd = open("/blk_bram0", O_RDWR | O_DIRECT), cfd = open("/blk_bram0", O_RDWR);
	CHECK(dfd >= 0 && cfd >= 0);
	for (int pass = 0; pass < 3; pass++) {
		const char *what[] = {"ram0 direct pwrite 4k", "ram0 direct pread 4k", "ram0 cached pread 4k"};
		for (int i = 0; i < RUNS; i++) {
			off_t at = (off_t)(i % 256) * 4096;
			unsigned long long t0 = tsc();
			ssize_t n = pass == 0 ? pwrite(dfd, buf, 4096, at) : pread(pass == 1 ? dfd : cfd, buf, 4096, at);
			samples[i] = tsc() - t0;
			CHECK(n == 4096);
		}
		bench_report(what[pass], samples, RUNS);
	}
	close(dfd);
	close(cfd);

	int file = blk_backing_file("/blk_bfile", BLK_MIB, 0);
	CHECK(file >= 0 && blk_node("/blk_bloop0", 7, 0) == 0);
	int lo = open("/blk_bloop0", O_RDWR);
	CHECK(lo >= 0 && ioctl(lo, LOOP_SET_FD, file) == 0);
	dfd = open("/blk_bloop0", O_RDWR | O_DIRECT);
	CHECK(dfd >= 0);
	for (int pass = 0; pass < 2; pass++) {
		const char *what[] = {"loop0 direct pwrite 4k", "loop0 direct pread 4k"};
		for (int i = 0; i < RUNS; i++) {
			off_t at = (off_t)(i % 256) * 4096;
			unsigned long long t0 = tsc();
			ssize_t n = pass == 0 ? pwrite(dfd, buf, 4096, at) : pread(dfd, buf, 4096, at);
			samples[i] = tsc() - t0;
			CHECK(n == 4096);
		}
		bench_report(what[pass], samples, RUNS);
	}
	close(dfd);
	CHECK(ioctl(lo, LOOP_CLR_FD, 0) == 0);
	close(lo);
	close(file);
	free(buf);
	unlink("/blk_bfile");
}

/* Block core: the disk lists in /proc, and reqdisk0's queue directory:
 * the scheduler switched by name, the pool and sector limits checked. */
static long block_read(const char *path, char *buf, size_t cap)
{
	long n = read_in_pieces(path, buf, cap - 1, cap);
	if (n >= 0)
		buf[n] = 0;
	return n;
}

static int block_write(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -1;
	ssize_t n = write(fd, text, strlen(text));
	int saved = errno;
	close(fd);
	errno = saved;
	return n == (ssize_t)strlen(text) ? 0 : -1;
}

static void case_block_proc_and_queue(void)
{
	static char buf[4096];
	mount_proc();
	CHECK(block_read("/proc/devices", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "\nBlock devices:\n") != NULL);
	CHECK(strstr(buf, "\n254 reqdisk\n") != NULL);
	CHECK(block_read("/proc/partitions", buf, sizeof(buf)) > 0);
	CHECK(!strncmp(buf, "major minor  #blocks  name\n\n", 28));
	CHECK(strstr(buf, " 254     0       4096 reqdisk0\n") != NULL);
	CHECK(block_read("/proc/diskstats", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, " 254    0 reqdisk0 ") != NULL);

	CHECK(mount("sysfs", "/sys", "sysfs", 0, NULL) == 0);
	const char *q = "/sys/block/reqdisk0/queue/";
	char path[128];
#define QPATH(name) (snprintf(path, sizeof(path), "%s%s", q, name), path)
	CHECK(block_read("/sys/block/reqdisk0/size", buf, sizeof(buf)) > 0 && !strcmp(buf, "8192\n"));
	CHECK(block_read("/sys/block/reqdisk0/range", buf, sizeof(buf)) > 0 && !strcmp(buf, "16\n"));
	/* The disk's backing device, named by its first number, with a link to it. */
	char target[256];
	ssize_t tl = readlink("/sys/block/reqdisk0/bdi", target, sizeof(target) - 1);
	target[tl > 0 ? tl : 0] = 0;
	CHECK(tl > 0 && strstr(target, "/class/bdi/254:0") != NULL);
	CHECK(block_read("/sys/class/bdi/254:0/read_ahead_kb", buf, sizeof(buf)) > 0);
	CHECK(block_read(QPATH("scheduler"), buf, sizeof(buf)) > 0 && !strcmp(buf, "noop anticipatory deadline [cfq] \n"));
	static const struct {
		const char *name, *value;
	} cfq_defaults[] = {
		{"quantum", "4\n"}, {"fifo_expire_sync", "125\n"}, {"fifo_expire_async", "250\n"},
		{"back_seek_max", "16384\n"}, {"back_seek_penalty", "2\n"}, {"slice_sync", "100\n"},
		{"slice_async", "40\n"}, {"slice_async_rq", "2\n"}, {"slice_idle", "8\n"},
	};
	for (size_t i = 0; i < sizeof(cfq_defaults) / sizeof(cfq_defaults[0]); i++) {
		char p2[160];
		snprintf(p2, sizeof(p2), "%siosched/%s", q, cfq_defaults[i].name);
		CHECK(block_read(p2, buf, sizeof(buf)) > 0 && !strcmp(buf, cfq_defaults[i].value));
	}
	CHECK(block_write(QPATH("iosched/quantum"), "0") == 0);
	CHECK(block_read(QPATH("iosched/quantum"), buf, sizeof(buf)) > 0 && !strcmp(buf, "1\n"));
	CHECK(block_write(QPATH("scheduler"), "deadline\n") == 0);
	CHECK(block_read(QPATH("scheduler"), buf, sizeof(buf)) > 0 && !strcmp(buf, "noop anticipatory [deadline] cfq \n"));
	CHECK(block_read("/sys/block/reqdisk0/queue/iosched/read_expire", buf, sizeof(buf)) > 0 && !strcmp(buf, "500\n"));
	CHECK(block_read("/sys/block/reqdisk0/queue/iosched/front_merges", buf, sizeof(buf)) > 0 && !strcmp(buf, "1\n"));
	CHECK(block_write("/sys/block/reqdisk0/queue/iosched/read_expire", "-3") == 0);
	CHECK(block_read("/sys/block/reqdisk0/queue/iosched/read_expire", buf, sizeof(buf)) > 0 && !strcmp(buf, "0\n"));
	CHECK(block_write("/sys/block/reqdisk0/queue/iosched/front_merges", "7") == 0);
	CHECK(block_read("/sys/block/reqdisk0/queue/iosched/front_merges", buf, sizeof(buf)) > 0 && !strcmp(buf, "1\n"));
	CHECK(block_write(QPATH("scheduler"), "anticipatory") == 0);
	CHECK(block_read(QPATH("iosched/antic_expire"), buf, sizeof(buf)) > 0 && !strcmp(buf, "6\n"));
	CHECK(block_read(QPATH("iosched/read_batch_expire"), buf, sizeof(buf)) > 0 && !strcmp(buf, "500\n"));
	CHECK(block_read(QPATH("iosched/est_time"), buf, sizeof(buf)) > 0 && strstr(buf, "% exit probability\n"));
	CHECK(block_write(QPATH("iosched/antic_expire"), "4294967296") == 0);
	CHECK(block_read(QPATH("iosched/antic_expire"), buf, sizeof(buf)) > 0 && !strcmp(buf, "2147483647\n"));
	CHECK(block_write(QPATH("scheduler"), "bogus") == -1 && errno == EINVAL);
	CHECK(block_write(QPATH("scheduler"), "noop") == 0);
	CHECK(block_write(QPATH("nr_requests"), "2") == 0);
	CHECK(block_read(QPATH("nr_requests"), buf, sizeof(buf)) > 0 && !strcmp(buf, "4\n"));
	CHECK(block_write(QPATH("nr_requests"), "128") == 0);
	CHECK(block_read(QPATH("max_hw_sectors_kb"), buf, sizeof(buf)) > 0);
	long hw_kb = strtol(buf, NULL, 10);
	char text[32];
	snprintf(text, sizeof(text), "%ld", hw_kb + 1);
	CHECK(block_write(QPATH("max_sectors_kb"), text) == -1 && errno == EINVAL);
	CHECK(block_write(QPATH("max_sectors_kb"), "3") == -1 && errno == EINVAL);
	CHECK(block_read(QPATH("hw_sector_size"), buf, sizeof(buf)) > 0 && !strcmp(buf, "512\n"));
	CHECK(block_read(QPATH("nomerges"), buf, sizeof(buf)) > 0 && !strcmp(buf, "0\n"));
#undef QPATH
	CHECK(umount("/sys") == 0);
}

/* I/O priorities: class and level checked, real time for the
 * administrator only, a group reads its best member. */
static void case_ioprio(void)
{
	enum { WHO_PROCESS = 1, WHO_PGRP = 2, SHIFT = 13, RT = 1, BE = 2 };
	CHECK(syscall(SYS_ioprio_get, WHO_PROCESS, 0) == 4);
	CHECK(syscall(SYS_ioprio_set, WHO_PROCESS, 0, BE << SHIFT | 8) == -1 && errno == EINVAL);
	CHECK(syscall(SYS_ioprio_set, WHO_PROCESS, 0, 4 << SHIFT) == -1 && errno == EINVAL);
	CHECK(syscall(SYS_ioprio_set, 4, 0, BE << SHIFT) == -1 && errno == EINVAL);
	CHECK(syscall(SYS_ioprio_get, 4, 0) == -1 && errno == EINVAL);
	CHECK(syscall(SYS_ioprio_get, WHO_PROCESS, 999999) == -1 && errno == ESRCH);

	CHECK(setpgid(0, 0) == 0);
	CHECK(syscall(SYS_ioprio_set, WHO_PROCESS, 0, BE << SHIFT | 2) == 0);
	CHECK(syscall(SYS_ioprio_get, WHO_PROCESS, 0) == (BE << SHIFT | 2));
	int ready[2];
	CHECK(pipe(ready) == 0);
	pid_t child = fork();
	if (child == 0) {
		char c = syscall(SYS_ioprio_set, WHO_PROCESS, 0, RT << SHIFT | 6) == 0 ? 'y' : 'n';
		(void)!write(ready[1], &c, 1);
		pause();
		_exit(0);
	}
	char c = 0;
	CHECK(read(ready[0], &c, 1) == 1 && c == 'y');
	CHECK(syscall(SYS_ioprio_get, WHO_PGRP, 0) == (RT << SHIFT | 6));
	kill(child, SIGKILL);
	CHECK(waitpid(child, NULL, 0) == child);

	CHECK(setuid(1000) == 0);
	CHECK(syscall(SYS_ioprio_set, WHO_PROCESS, 0, RT << SHIFT) == -1 && errno == EPERM);
	CHECK(syscall(SYS_ioprio_set, WHO_PROCESS, 1, BE << SHIFT) == -1 && errno == EPERM);
}

/* bsg on reqdisk0: headers of 160 bytes written start commands, read
 * back finished; the queue limit, poll, the bidirectional refusal and a
 * non-blocking read with nothing done. */
struct utest_bsg_hdr {
	uint32_t guard, protocol, subprotocol, request_len;
	uint64_t request, request_tag;
	uint32_t request_attr, request_priority, request_extra, max_response_len;
	uint64_t response;
	uint32_t dout_iovec_count, dout_xfer_len, din_iovec_count, din_xfer_len;
	uint64_t dout_xferp, din_xferp;
	uint32_t timeout, flags;
	uint64_t usr_ptr;
	uint32_t spare_in, driver_status, transport_status, device_status, retry_delay, info, duration, response_len;
	int32_t din_resid, dout_resid;
	uint64_t generated_tag, spare_out;
};

static int bsg_node(void)
{
	static char buf[4096];
	mount_proc();
	if (block_read("/proc/devices", buf, sizeof(buf)) <= 0)
		return -1;
	char *p = strstr(buf, " bsg\n");
	if (!p)
		return -1;
	while (p > buf && p[-1] != '\n')
		p--;
	int major = atoi(p);
	unlink("/bsg0");
	if (mknod("/bsg0", S_IFCHR | 0600, makedev(major, 0)) != 0)
		return -1;
	return 0;
}

static void bsg_inquiry(struct utest_bsg_hdr *h, unsigned char *cmd, unsigned char *data)
{
	memset(h, 0, sizeof(*h));
	h->guard = 'Q';
	h->request_len = 6;
	h->request = (uintptr_t)cmd;
	h->din_xfer_len = 36;
	h->din_xferp = (uintptr_t)data;
}

static void case_bsg_commands(void)
{
	static unsigned char cmd[6] = {0x12, 0, 0, 0, 36, 0}, data[2][36];
	static struct utest_bsg_hdr h[2];
	CHECK(sizeof(struct utest_bsg_hdr) == 160);
	CHECK(bsg_node() == 0);
	int fd = open("/bsg0", O_RDWR);
	CHECK(fd >= 0);
	bsg_inquiry(&h[0], cmd, data[0]);
	bsg_inquiry(&h[1], cmd, data[1]);
	CHECK(write(fd, h, 320) == 320);
	memset(h, 0, sizeof(h));
	CHECK(read(fd, h, 320) == 320);
	CHECK(!memcmp(data[0] + 8, "QUARN", 5) && !memcmp(data[1] + 8, "QUARN", 5));
	CHECK(h[0].device_status == 0 && h[0].info == 0 && h[0].din_resid == 0);
	CHECK(write(fd, h, 100) == -1 && errno == EINVAL);

	int one = 1;
	CHECK(ioctl(fd, 0x2271, &one) == 0);
	bsg_inquiry(&h[0], cmd, data[0]);
	CHECK(write(fd, h, 160) == 160);
	CHECK(write(fd, h, 160) == -1 && errno == EINVAL);
	struct pollfd pfd = {fd, POLLIN | POLLOUT, 0};
	CHECK(poll(&pfd, 1, 5000) == 1 && (pfd.revents & POLLIN) && !(pfd.revents & POLLOUT));
	CHECK(read(fd, h, 160) == 160);

	bsg_inquiry(&h[0], cmd, data[0]);
	h[0].dout_xfer_len = 36;
	h[0].dout_xferp = (uintptr_t)data[1];
	CHECK(write(fd, h, 160) == -1 && errno == EOPNOTSUPP);
	close(fd);

	fd = open("/bsg0", O_RDWR | O_NONBLOCK);
	CHECK(fd >= 0);
	CHECK(read(fd, h, 160) == -1 && errno == EAGAIN);
	close(fd);
	unlink("/bsg0");
}

/* tmpfs: limits, names and the shared-memory uses. */
#define TMPFS_MAGIC_NUMBER 0x01021994
#define SHM_READER_ARG "--shm-reader"

static long tmpfs_free_blocks(const char *dir)
{
	struct statfs sf;
	return statfs(dir, &sf) == 0 ? (long)sf.f_bfree : -1;
}

/* The /proc/mounts options of the mount at dir, or "" when none. */
static void mount_options_of(const char *dir, char *out, size_t size)
{
	static char text[8192];
	out[0] = 0;
	int fd = open("/proc/mounts", O_RDONLY);
	if (fd < 0)
		return;
	ssize_t n = read(fd, text, sizeof(text) - 1);
	close(fd);
	text[n > 0 ? n : 0] = 0;
	for (char *line = strtok(text, "\n"); line; line = strtok(NULL, "\n")) {
		char dev[64], at[128], type[32], opts[256];
		if (sscanf(line, "%63s %127s %31s %255s", dev, at, type, opts) == 4 && !strcmp(at, dir))
			snprintf(out, size, "%s %s", type, opts);
	}
}

static void tmpfs_fill_page(char *page, int index)
{
	for (int i = 0; i < 4096; i++)
		page[i] = (char)(index * 31 + i);
}

static void case_tmpfs_limits(void)
{
	mount_proc();
	static char page[4096], back[4096], name[4200];
	char opts[300];
	mkdir("/tmp/tm", 0755);
	CHECK(mount("t", "/tmp/tm", "tmpfs", 0, "size=1m,nr_inodes=4,mode=755") == 0);
	mount_options_of("/tmp/tm", opts, sizeof(opts));
	CHECK(strcmp(opts, "tmpfs rw,size=1024k,nr_inodes=4,mode=755") == 0);
	struct statfs sf;
	CHECK(statfs("/tmp/tm", &sf) == 0);
	CHECK(sf.f_type == TMPFS_MAGIC_NUMBER && sf.f_bsize == 4096 && sf.f_blocks == 256 && sf.f_bfree == 256);
	CHECK(sf.f_files == 4 && sf.f_ffree == 3); /* the root holds one */

	/* Symlink targets: 207 characters inline, 208 and 4095 in a page (one block), 4096 too long. */
	static const size_t lengths[] = {207, 208, 4095};
	for (size_t i = 0; i < sizeof(lengths) / sizeof(lengths[0]); i++) {
		memset(name, 'a' + (int)i, lengths[i]);
		name[lengths[i]] = 0;
		CHECK(symlink(name, "/tmp/tm/l") == 0);
		ssize_t got = readlink("/tmp/tm/l", back, sizeof(back));
		CHECK(got == (ssize_t)lengths[i] && memcmp(back, name, got) == 0);
		CHECK(tmpfs_free_blocks("/tmp/tm") == (lengths[i] < 208 ? 256 : 255));
		CHECK(unlink("/tmp/tm/l") == 0);
		CHECK(tmpfs_free_blocks("/tmp/tm") == 256);
	}
	memset(name, 'x', 4096);
	name[4096] = 0;
	CHECK(symlink(name, "/tmp/tm/l") == -1 && errno == ENAMETOOLONG);

	/* 254 data pages: the other two blocks hold the index past page 15. */
	int fd = open("/tmp/tm/a", O_RDWR | O_CREAT, 0644);
	CHECK(fd >= 0);
	int pages = 0;
	for (;; pages++) {
		tmpfs_fill_page(page, pages);
		if (write(fd, page, 4096) != 4096)
			break;
	}
	CHECK(errno == ENOSPC && pages == 254);
	struct stat st;
	CHECK(fstat(fd, &st) == 0 && st.st_size == 1040384 && st.st_blocks == 256 * 8);
	CHECK(statfs("/tmp/tm", &sf) == 0 && sf.f_bfree == 0 && sf.f_bavail == 0);
	/* busybox df reads the same figures. */
	static char df[512];
	char *const df_argv[] = {"df", "-k", "/tmp/tm", NULL};
	pid_t df_pid;
	int df_status = run_captured_argv("/bb/busybox", df_argv, df, sizeof(df), &df_pid);
	long df_total = -1, df_used = -1, df_avail = -1;
	const char *df_line = strchr(df, '\n');
	CHECK(WIFEXITED(df_status) && WEXITSTATUS(df_status) == 0 && df_line);
	CHECK(sscanf(df_line + 1, "%*s %ld %ld %ld", &df_total, &df_used, &df_avail) == 3);
	if (df_total != 1024 || df_used != 1024 || df_avail != 0)
		say("utest: tmpfs_limits: df says \"%s\"\n", df);
	CHECK(df_total == 1024 && df_used == 1024 && df_avail == 0);

	/* A hole reads as zeros without taking a block, even on a full mount. */
	int hole = open("/tmp/tm/b", O_RDWR | O_CREAT, 0644);
	CHECK(hole >= 0 && ftruncate(hole, 1 << 20) == 0);
	CHECK(pread(hole, back, 4096, 40960) == 4096);
	for (int i = 0; i < 4096; i++)
		CHECK(back[i] == 0);
	CHECK(tmpfs_free_blocks("/tmp/tm") == 0);
	CHECK(pwrite(hole, "x", 1, 0) == -1 && errno == ENOSPC);
	close(hole);
	/* The fourth inode: the root, a, b and c. */
	int third = open("/tmp/tm/c", O_RDWR | O_CREAT, 0644);
	CHECK(third >= 0);
	close(third);
	CHECK(open("/tmp/tm/d", O_RDWR | O_CREAT, 0644) == -1 && errno == ENOSPC);
	CHECK(mkdir("/tmp/tm/e", 0755) == -1 && errno == ENOSPC);
	CHECK(link("/tmp/tm/c", "/tmp/tm/c2") == -1 && errno == ENOSPC);

	/* Remounts keep what is in use; unlimited counts as 0. */
	static const char *const refused[] = {"nr_inodes=0", "nr_inodes=3", "size=512k", "size=0", "mode=9"};
	for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		snprintf(opts, sizeof(opts), "%s", refused[i]);
		CHECK(mount("t", "/tmp/tm", "tmpfs", MS_REMOUNT, opts) == -1 && errno == EINVAL);
	}
	CHECK(mount("t", "/tmp/tm", "tmpfs", MS_REMOUNT, "size=2m,mode=700") == 0);
	mount_options_of("/tmp/tm", opts, sizeof(opts));
	CHECK(strcmp(opts, "tmpfs rw,size=2048k,nr_inodes=4,mode=755") == 0);
	CHECK(tmpfs_free_blocks("/tmp/tm") == 256);

	/* MADV_REMOVE zeroes a page of the file and gives its block back. */
	char *map = mmap(NULL, 8 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(map != MAP_FAILED);
	CHECK(madvise(map + 4096, 4096, MADV_REMOVE) == 0);
	CHECK(tmpfs_free_blocks("/tmp/tm") == 257);
	for (int i = 0; i < 4096; i++)
		CHECK(map[4096 + i] == 0);
	tmpfs_fill_page(page, 2);
	CHECK(memcmp(map + 2 * 4096, page, 4096) == 0);
	CHECK(munmap(map, 8 * 4096) == 0);

	/* Dropping caches leaves tmpfs data where it is. */
	int drop = open("/proc/sys/vm/drop_caches", O_WRONLY);
	CHECK(drop >= 0 && write(drop, "3", 1) == 1);
	close(drop);
	for (int i = 2; i < 254; i += 37) {
		tmpfs_fill_page(page, i);
		CHECK(pread(fd, back, 4096, (off_t)i * 4096) == 4096 && memcmp(back, page, 4096) == 0);
	}
	close(fd);
	CHECK(unlink("/tmp/tm/a") == 0 && unlink("/tmp/tm/b") == 0 && unlink("/tmp/tm/c") == 0);
	CHECK(statfs("/tmp/tm", &sf) == 0 && sf.f_bfree == 512 && sf.f_ffree == 3);
	CHECK(umount("/tmp/tm") == 0);

	/* Options that refuse the mount. */
	static const char *const bad[] = {"size=1x", "foo", "foo=1", "mpol=default", "mode=9", "uid=x"};
	for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		snprintf(opts, sizeof(opts), "%s", bad[i]);
		CHECK(mount("t", "/tmp/tm", "tmpfs", 0, opts) == -1 && errno == EINVAL);
	}
	/* Remounting from unlimited to limited. */
	CHECK(mount("t", "/tmp/tm", "tmpfs", 0, "size=0,nr_inodes=0") == 0);
	CHECK(mount("t", "/tmp/tm", "tmpfs", MS_REMOUNT, "size=1m") == -1 && errno == EINVAL);
	CHECK(umount("/tmp/tm") == 0);
}

/* Blocks a one-page write at a page index takes in a fresh file: index
 * pages appear past the 16 direct entries and again past 16 + 131072. */
static void case_tmpfs_index_pages(void)
{
	mkdir("/tmp/ti", 0755);
	CHECK(mount("t", "/tmp/ti", "tmpfs", 0, "nr_blocks=16") == 0);
	static const struct {
		long index;
		long blocks;
	} rows[] = {{0, 1}, {15, 1}, {16, 3}, {16 + 131071, 3}, {16 + 131072, 4}, {16 + 131072 + 262144, 4}};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int fd = open("/tmp/ti/f", O_RDWR | O_CREAT | O_TRUNC, 0644);
		CHECK(fd >= 0);
		CHECK(pwrite(fd, "q", 1, rows[i].index * 4096) == 1);
		struct stat st;
		CHECK(fstat(fd, &st) == 0 && st.st_blocks == rows[i].blocks * 8);
		CHECK(tmpfs_free_blocks("/tmp/ti") == 16 - rows[i].blocks);
		char c = 0;
		CHECK(pread(fd, &c, 1, rows[i].index * 4096) == 1 && c == 'q');
		/* Truncation gives the index pages back with the data. */
		CHECK(ftruncate(fd, 0) == 0 && tmpfs_free_blocks("/tmp/ti") == 16);
		close(fd);
	}
	CHECK(unlink("/tmp/ti/f") == 0);
	CHECK(umount("/tmp/ti") == 0);
	/* With one block, page 16 cannot have its index page and its data. */
	CHECK(mount("t", "/tmp/ti", "tmpfs", 0, "nr_blocks=1") == 0);
	int fd = open("/tmp/ti/f", O_RDWR | O_CREAT, 0644);
	CHECK(fd >= 0);
	CHECK(pwrite(fd, "q", 1, 16 * 4096) == -1 && errno == ENOSPC);
	CHECK(pwrite(fd, "q", 1, 0) == 1 && tmpfs_free_blocks("/tmp/ti") == 0);
	CHECK(pwrite(fd, "q", 1, 4096) == -1 && errno == ENOSPC);
	close(fd);
	CHECK(unlink("/tmp/ti/f") == 0 && tmpfs_free_blocks("/tmp/ti") == 1);
	CHECK(umount("/tmp/ti") == 0);
}

/* Memory: private writable regions count in Committed_AS, and strict
 * overcommit refuses one beyond its limit. */
static void case_overcommit_counts_commitments(void)
{
	mount_proc();
	const size_t len = 64 << 20;
	long before = proc_figure("/proc/meminfo", "Committed_AS");
	void *p = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p != MAP_FAILED);
	long during = proc_figure("/proc/meminfo", "Committed_AS");
	CHECK(munmap(p, len) == 0);
	long after = proc_figure("/proc/meminfo", "Committed_AS");
	/* Every processor holds up to 128 pages back from the count. */
	CHECK(labs(during - before - 65536) < 4096 && labs(after - before) < 4096);
	long total = proc_figure("/proc/meminfo", "MemTotal");
	sysctl_set("/proc/sys/vm/overcommit_memory", "2");
	void *big = mmap(NULL, (size_t)total * 1024, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	int err = errno;
	void *small = mmap(NULL, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	sysctl_set("/proc/sys/vm/overcommit_memory", "0");
	CHECK(big == MAP_FAILED && err == ENOMEM);
	CHECK(small != MAP_FAILED && munmap(small, 1 << 20) == 0);
}

/* A 4 KiB pwrite into a tmpfs file: into a new page, then over one. */
static void case_bench_tmpfs(void)
{
	enum { RUNS = 1001 };
	static unsigned long long samples[RUNS];
	static char buf[4096];
	memset(buf, 0x5a, sizeof(buf));
	mkdir("/tmp/tb", 0755);
	CHECK(mount("t", "/tmp/tb", "tmpfs", 0, NULL) == 0);
	int fd = open("/tmp/tb/f", O_RDWR | O_CREAT, 0644);
	CHECK(fd >= 0);
	for (int pass = 0; pass < 2; pass++) {
		const char *what[] = {"tmpfs_write_4k new page", "tmpfs_write_4k over a page"};
		for (int i = 0; i < RUNS; i++) {
			off_t at = pass == 0 ? (off_t)i * 4096 : 0;
			unsigned long long t0 = tsc();
			ssize_t n = pwrite(fd, buf, 4096, at);
			samples[i] = tsc() - t0;
			CHECK(n == 4096);
		}
		bench_report(what[pass], samples, RUNS);
	}
	close(fd);
	CHECK(unlink("/tmp/tb/f") == 0 && umount("/tmp/tb") == 0);
}

static void __attribute__((noreturn)) shm_reader(void)
{
	int fd = shm_open("/q", O_RDWR, 0);
	if (fd < 0)
		_exit(2);
	unsigned *p = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (p == MAP_FAILED)
		_exit(3);
	for (unsigned i = 1; i < 2048; i++)
		if (p[i] != i * 7)
			_exit(4);
	p[0] = 0xfeed;
	_exit(0);
}

static void case_shm_open(void)
{
	mkdir("/dev/shm", 01777);
	CHECK(mount("shm", "/dev/shm", "tmpfs", 0, NULL) == 0);
	int fd = shm_open("/q", O_RDWR | O_CREAT | O_EXCL, 0600);
	CHECK(fd >= 0 && ftruncate(fd, 8192) == 0);
	unsigned *p = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(p != MAP_FAILED);
	for (unsigned i = 0; i < 2048; i++)
		p[i] = i * 7;
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		char *const argv[] = {start.argv0, SHM_READER_ARG, NULL};
		char *const envp[] = {NULL};
		execve(start.argv0, argv, envp);
		_exit(5);
	}
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(p[0] == 0xfeed);
	CHECK(munmap(p, 8192) == 0);
	/* A page of the region past the end of the object is a bus error. */
	child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		volatile unsigned *past = mmap(NULL, 3 * 4096, PROT_READ, MAP_SHARED, fd, 0);
		if (past == MAP_FAILED || past[1024] != 7 * 1024)
			_exit(6);
		(void)past[2048];
		_exit(7);
	}
	CHECK(waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS);
	close(fd);
	CHECK(shm_unlink("/q") == 0);
	CHECK(shm_open("/q", O_RDWR, 0) == -1 && errno == ENOENT);
	CHECK(umount("/dev/shm") == 0);
}

/* The /proc/self/maps line of the region at addr, or "". */
static void maps_line_of(const void *addr, char *out, size_t size)
{
	static char text[16384];
	out[0] = 0;
	int fd = open("/proc/self/maps", O_RDONLY);
	if (fd < 0)
		return;
	ssize_t n, len = 0;
	while ((n = read(fd, text + len, sizeof(text) - 1 - len)) > 0)
		len += n;
	close(fd);
	text[len] = 0;
	for (char *line = strtok(text, "\n"); line; line = strtok(NULL, "\n"))
		if (strtoul(line, NULL, 16) == (unsigned long)addr)
			snprintf(out, size, "%s", line);
}

/* Shared anonymous and /dev/zero regions are one object across fork;
 * private ones are copies. */
static void case_shared_anon_maps(void)
{
	mount_proc();
	static const struct {
		const char *what;
		int flags;
		int zero_file;
	} rows[] = {
		{"shared anonymous", MAP_SHARED | MAP_ANONYMOUS, 0},
		{"shared /dev/zero", MAP_SHARED, 1},
		{"private anonymous", MAP_PRIVATE | MAP_ANONYMOUS, 0},
		{"private /dev/zero", MAP_PRIVATE, 1},
	};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int shared = (rows[i].flags & MAP_SHARED) != 0;
		int fd = rows[i].zero_file ? open("/dev/zero", O_RDWR) : -1;
		CHECK(!rows[i].zero_file || fd >= 0);
		volatile int *p = mmap(NULL, 3 * 4096, PROT_READ | PROT_WRITE, rows[i].flags, fd, 0);
		CHECK(p != MAP_FAILED);
		char line[512];
		maps_line_of((const void *)p, line, sizeof(line));
		size_t len = strlen(line);
		const char *tail = "/dev/zero (deleted)";
		int named = len > strlen(tail) && !strcmp(line + len - strlen(tail), tail);
		if (named != shared)
			say("utest: shared_anon_maps: %s: \"%s\"\n", rows[i].what, line);
		CHECK(named == shared);
		p[0] = 1;
		int go[2];
		CHECK(pipe(go) == 0);
		pid_t child = fork();
		CHECK(child >= 0);
		if (child == 0) {
			char c;
			if (p[0] != 1 || read(go[0], &c, 1) != 1)
				_exit(10);
			if (p[1024] != (shared ? 3 : 0))
				_exit(11);
			p[2048] = 5;
			_exit(0);
		}
		p[1024] = 3;
		CHECK(write(go[1], "g", 1) == 1);
		int status = -1;
		CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
		CHECK(p[2048] == (shared ? 5 : 0));
		close(go[0]);
		close(go[1]);
		CHECK(munmap((void *)p, 3 * 4096) == 0);
		if (fd >= 0)
			close(fd);
	}
}

/* Local sockets. */
static int sigpipe_seen;
static void count_sigpipe(int sig) { sigpipe_seen++; }

/* Socket creation's refusals, then a pair: flags, file identity, data in
 * order, and a write after the peer's close. */
static void case_local_stream_pair(void)
{
	mount_proc();
	static const struct {
		int family, type, protocol, err;
	} bad[] = {
		{35, SOCK_STREAM, 0, EAFNOSUPPORT},
		{AF_UNIX, 0x1001, 0, EINVAL},
		{AF_UNIX, 4, 0, ESOCKTNOSUPPORT},
		{AF_UNIX, SOCK_STREAM, 2, EPROTONOSUPPORT},
		{AF_UNIX, 11, 0, EINVAL},
	};
	for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		errno = 0;
		if (socket(bad[i].family, bad[i].type, bad[i].protocol) != -1 || errno != bad[i].err)
			say("utest: socket(%d, %#x, %d): errno %d\n", bad[i].family, bad[i].type, bad[i].protocol, errno);
		CHECK(errno == bad[i].err);
	}
	int sv[2];
	CHECK(socketpair(AF_UNIX, 0x80801, 0, sv) == 0);
	CHECK(fcntl(sv[0], F_GETFL) & O_NONBLOCK);
	CHECK(fcntl(sv[1], F_GETFD) & FD_CLOEXEC);
	char c;
	CHECK(read(sv[0], &c, 1) == -1 && errno == EAGAIN);

	struct stat st;
	CHECK(fstat(sv[0], &st) == 0 && S_ISSOCK(st.st_mode));
	char path[64], link[64], want[64];
	snprintf(path, sizeof(path), "/proc/self/fd/%d", sv[0]);
	ssize_t n = readlink(path, link, sizeof(link) - 1);
	CHECK(n > 0);
	link[n] = 0;
	snprintf(want, sizeof(want), "socket:[%lu]", (unsigned long)st.st_ino);
	CHECK(strcmp(link, want) == 0);
	CHECK(open(path, O_RDWR) == -1 && errno == ENXIO);
	CHECK(pread(sv[0], &c, 1, 0) == -1 && errno == ESPIPE);

	struct sockaddr_un sun;
	socklen_t len = 4;
	CHECK(getsockname(sv[0], (struct sockaddr *)&sun, &len) == 0 && len == 2 && sun.sun_family == AF_UNIX);
	len = (socklen_t)-1;
	CHECK(getsockname(sv[0], (struct sockaddr *)&sun, &len) == -1 && errno == EINVAL);
	struct ucred cred;
	len = sizeof(cred);
	CHECK(getsockopt(sv[0], SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof(cred));
	CHECK(cred.pid == (pid_t)getpid() && cred.uid == getuid() && cred.gid == getgid());
	close(sv[0]);
	close(sv[1]);

	/* 100000 bytes from another process arrive whole and in order. */
	CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		static unsigned char out[100000];
		for (size_t i = 0; i < sizeof(out); i++)
			out[i] = (unsigned char)(i * 7 + i / 251);
		close(sv[0]);
		_exit(write(sv[1], out, sizeof(out)) == (ssize_t)sizeof(out) ? 0 : 1);
	}
	close(sv[1]);
	static unsigned char in[100001];
	size_t got = 0;
	while ((n = read(sv[0], in + got, sizeof(in) - got)) > 0)
		got += (size_t)n;
	CHECK(n == 0 && got == 100000);
	for (size_t i = 0; i < got; i++)
		if (in[i] != (unsigned char)(i * 7 + i / 251))
			fail_at(__LINE__, "byte out of order");
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* The peer is gone: -EPIPE and SIGPIPE, or -EPIPE alone with MSG_NOSIGNAL. */
	signal(SIGPIPE, count_sigpipe);
	CHECK(write(sv[0], "x", 1) == -1 && errno == EPIPE && sigpipe_seen == 1);
	CHECK(send(sv[0], "x", 1, MSG_NOSIGNAL) == -1 && errno == EPIPE && sigpipe_seen == 1);
	signal(SIGPIPE, SIG_DFL);
	close(sv[0]);
}

static socklen_t sun_at(struct sockaddr_un *sun, const char *path, int abstract)
{
	memset(sun, 0, sizeof(*sun));
	sun->sun_family = AF_UNIX;
	size_t n = strlen(path);
	memcpy(sun->sun_path + abstract, path, n);
	return (socklen_t)(offsetof(struct sockaddr_un, sun_path) + abstract + n + !abstract);
}

/* Bind, listen, connect and accept on a path; names, the backlog and the
 * refusals. */
static void case_local_stream_path(void)
{
	struct sockaddr_un sun, got;
	unlink("/lsock");
	unlink("/ldgram");
	socklen_t slen = sun_at(&sun, "/lsock", 0);
	int l = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK(l >= 0);
	CHECK(bind(l, (struct sockaddr *)&sun, slen) == 0);
	struct stat st;
	CHECK(stat("/lsock", &st) == 0 && S_ISSOCK(st.st_mode));
	int again = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK(bind(again, (struct sockaddr *)&sun, slen) == -1 && errno == EADDRINUSE);
	CHECK(bind(l, (struct sockaddr *)&sun, slen) == -1 && errno == EINVAL);
	close(again);
	int c0 = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK(connect(c0, (struct sockaddr *)&sun, slen) == -1 && errno == ECONNREFUSED);
	CHECK(listen(l, 1) == 0);

	/* Backlog 1: two connects are queued, a third non-blocking one waits. */
	CHECK(connect(c0, (struct sockaddr *)&sun, slen) == 0);
	CHECK(connect(c0, (struct sockaddr *)&sun, slen) == -1 && errno == EISCONN);
	int c1 = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK(connect(c1, (struct sockaddr *)&sun, slen) == 0);
	int c2 = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
	CHECK(connect(c2, (struct sockaddr *)&sun, slen) == -1 && errno == EAGAIN);

	socklen_t glen = sizeof(got);
	int a0 = accept(l, (struct sockaddr *)&got, &glen);
	CHECK(a0 >= 0 && glen == 2);
	glen = sizeof(got);
	CHECK(getsockname(a0, (struct sockaddr *)&got, &glen) == 0 && glen == slen && strcmp(got.sun_path, "/lsock") == 0);
	glen = sizeof(got);
	CHECK(getpeername(c0, (struct sockaddr *)&got, &glen) == 0 && strcmp(got.sun_path, "/lsock") == 0);
	CHECK(write(c0, "ping", 4) == 4);
	char buf[8];
	CHECK(read(a0, buf, sizeof(buf)) == 4 && memcmp(buf, "ping", 4) == 0);
	CHECK(shutdown(a0, 3) == 0);
	CHECK(shutdown(a0, SHUT_WR) == 0);
	CHECK(read(c0, buf, sizeof(buf)) == 0);
	int a1 = accept4(l, NULL, NULL, SOCK_CLOEXEC);
	CHECK(a1 >= 0 && (fcntl(a1, F_GETFD) & FD_CLOEXEC));
	CHECK(fcntl(l, F_SETFL, O_NONBLOCK) == 0);
	CHECK(accept(l, NULL, NULL) == -1 && errno == EAGAIN);

	/* Releasing a listener resets the connections still queued. */
	CHECK(connect(c2, (struct sockaddr *)&sun, slen) == 0);
	close(l);
	int err = 0;
	socklen_t elen = sizeof(err);
	CHECK(getsockopt(c2, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == ECONNRESET);

	/* A stream connect to a datagram socket's path. */
	int d = socket(AF_UNIX, SOCK_DGRAM, 0);
	socklen_t dlen = sun_at(&sun, "/ldgram", 0);
	CHECK(bind(d, (struct sockaddr *)&sun, dlen) == 0);
	int s = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK(connect(s, (struct sockaddr *)&sun, dlen) == -1 && errno == EPROTOTYPE);

	/* Automatic names: NUL and five hex digits; abstract names are unique. */
	struct sockaddr_un fam = {.sun_family = AF_UNIX};
	CHECK(bind(s, (struct sockaddr *)&fam, sizeof(short)) == 0);
	glen = sizeof(got);
	CHECK(getsockname(s, (struct sockaddr *)&got, &glen) == 0 && glen == 8 && got.sun_path[0] == 0);
	for (int i = 1; i < 6; i++)
		CHECK(strchr("0123456789abcdef", got.sun_path[i]) != NULL);
	int t = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK(bind(t, (struct sockaddr *)&got, glen) == -1 && errno == EADDRINUSE);
	slen = sun_at(&sun, "qtest-abstract", 1);
	CHECK(bind(t, (struct sockaddr *)&sun, slen) == 0);
	int t2 = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK(bind(t2, (struct sockaddr *)&sun, slen) == 0);
	int t3 = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK(bind(t3, (struct sockaddr *)&sun, slen) == -1 && errno == EADDRINUSE);
	CHECK(bind(t3, (struct sockaddr *)&sun, 1) == -1 && errno == EINVAL);
	CHECK(bind(t3, (struct sockaddr *)&sun, 111) == -1 && errno == EINVAL);
	int fds[] = {c0, c1, c2, a0, a1, d, s, t, t2, t3};
	for (size_t i = 0; i < sizeof(fds) / sizeof(fds[0]); i++)
		close(fds[i]);
	CHECK(unlink("/lsock") == 0 && unlink("/ldgram") == 0);
}

/* Datagrams: the queue limit, the size limit, addresses, truncation and
 * connecting to a socket that has a peer elsewhere. */
static void case_local_dgram(void)
{
	struct sockaddr_un rs, from;
	socklen_t rlen = sun_at(&rs, "qtest-dgram-r", 1);
	int r = socket(AF_UNIX, SOCK_DGRAM, 0), s = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK(bind(r, (struct sockaddr *)&rs, rlen) == 0);
	for (int i = 0; i < 11; i++)
		CHECK(sendto(s, "d", 1, MSG_DONTWAIT, (struct sockaddr *)&rs, rlen) == 1);
	CHECK(sendto(s, "d", 1, MSG_DONTWAIT, (struct sockaddr *)&rs, rlen) == -1 && errno == EAGAIN);
	int q = -1;
	CHECK(ioctl(r, FIONREAD, &q) == 0 && q == 1);
	char buf[4];
	for (int i = 0; i < 11; i++)
		CHECK(recv(r, buf, sizeof(buf), MSG_DONTWAIT) == 1);
	CHECK(recv(r, buf, sizeof(buf), MSG_DONTWAIT) == -1 && errno == EAGAIN);

	int sndbuf;
	socklen_t olen = sizeof(sndbuf);
	CHECK(getsockopt(s, SOL_SOCKET, SO_SNDBUF, &sndbuf, &olen) == 0);
	static char big[262144];
	CHECK(sendto(s, big, (size_t)sndbuf - 31, 0, (struct sockaddr *)&rs, rlen) == -1 && errno == EMSGSIZE);
	CHECK(sendto(s, big, 8192, 0, (struct sockaddr *)&rs, rlen) == 8192);
	CHECK(recv(r, buf, sizeof(buf), 0) == 4);

	struct sockaddr_un ss;
	socklen_t slen = sun_at(&ss, "qtest-dgram-s", 1);
	CHECK(bind(s, (struct sockaddr *)&ss, slen) == 0);
	CHECK(sendto(s, "hello", 5, 0, (struct sockaddr *)&rs, rlen) == 5);
	socklen_t flen = sizeof(from);
	struct iovec iov = {buf, 3};
	struct msghdr mh = {.msg_name = &from, .msg_namelen = flen, .msg_iov = &iov, .msg_iovlen = 1};
	CHECK(recvmsg(r, &mh, 0) == 3 && (mh.msg_flags & MSG_TRUNC) && mh.msg_namelen == slen);
	CHECK(memcmp(from.sun_path, ss.sun_path, slen - 2) == 0);

	/* r connected to s: a third socket may not connect to r. */
	CHECK(connect(r, (struct sockaddr *)&ss, slen) == 0);
	int o = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK(connect(o, (struct sockaddr *)&rs, rlen) == -1 && errno == EPERM);
	CHECK(sendto(o, "x", 1, 0, (struct sockaddr *)&rs, rlen) == -1 && errno == EPERM);
	CHECK(send(o, "x", 1, 0) == -1 && errno == ENOTCONN);
	close(o);
	close(r);
	close(s);
}

static int send_fds(int sock, const int *fds, int n, const void *extra, size_t extra_len)
{
	char ctl[CMSG_SPACE(sizeof(int) * 256) + CMSG_SPACE(sizeof(struct ucred))];
	memset(ctl, 0, sizeof(ctl));
	struct iovec iov = {"f", 1};
	struct msghdr mh = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = ctl};
	struct cmsghdr *cm = (struct cmsghdr *)ctl;
	cm->cmsg_level = SOL_SOCKET;
	cm->cmsg_type = SCM_RIGHTS;
	cm->cmsg_len = CMSG_LEN(sizeof(int) * (size_t)n);
	memcpy(CMSG_DATA(cm), fds, sizeof(int) * (size_t)n);
	mh.msg_controllen = CMSG_SPACE(sizeof(int) * (size_t)n);
	if (extra) {
		memcpy(ctl + mh.msg_controllen, extra, extra_len);
		mh.msg_controllen += extra_len;
	}
	/* The C library refuses control data over 1024 bytes itself. */
	return (int)syscall(SYS_sendmsg, sock, &mh, 0);
}

/* Descriptors and credentials travel as control messages. */
static void case_local_rights(void)
{
	int sv[2], p[2];
	CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
	CHECK(pipe(p) == 0);
	int three[3] = {0, 1, p[1]};
	CHECK(send_fds(sv[0], three, 3, NULL, 0) == 1);
	close(p[1]);
	char ctl[CMSG_SPACE(sizeof(int) * 2)], c;
	struct iovec iov = {&c, 1};
	struct msghdr mh = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = ctl, .msg_controllen = sizeof(ctl)};
	CHECK(recvmsg(sv[1], &mh, 0) == 1);
	CHECK(mh.msg_flags & MSG_CTRUNC);
	struct cmsghdr *cm = CMSG_FIRSTHDR(&mh);
	CHECK(cm && cm->cmsg_type == SCM_RIGHTS && cm->cmsg_len == CMSG_LEN(2 * sizeof(int)));
	int got[2];
	memcpy(got, CMSG_DATA(cm), sizeof(got));
	struct stat a, b;
	CHECK(fstat(got[0], &a) == 0 && fstat(0, &b) == 0 && a.st_ino == b.st_ino);
	close(got[0]);
	close(got[1]);
	/* The dropped write end was the last: the pipe reads end of file. */
	CHECK(read(p[0], &c, 1) == 0);
	close(p[0]);

	/* 256 descriptors, and a closed one: refused, nothing passed. */
	int many[256];
	for (int i = 0; i < 256; i++)
		many[i] = 0;
	CHECK(send_fds(sv[0], many, 256, NULL, 0) == -1 && errno == EINVAL);
	int closed[2] = {0, 999};
	CHECK(send_fds(sv[0], closed, 2, NULL, 0) == -1 && errno == EBADF);
	CHECK(recv(sv[1], &c, 1, MSG_DONTWAIT) == -1 && errno == EAGAIN);

	/* Credentials: the sender's own by default, forged ones only with privilege. */
	int on = 1;
	CHECK(setsockopt(sv[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) == 0);
	CHECK(write(sv[0], "c", 1) == 1);
	char cctl[CMSG_SPACE(sizeof(struct ucred))];
	mh = (struct msghdr){.msg_iov = &iov, .msg_iovlen = 1, .msg_control = cctl, .msg_controllen = sizeof(cctl)};
	CHECK(recvmsg(sv[1], &mh, 0) == 1);
	cm = CMSG_FIRSTHDR(&mh);
	CHECK(cm && cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_CREDENTIALS);
	struct ucred uc;
	memcpy(&uc, CMSG_DATA(cm), sizeof(uc));
	CHECK(uc.pid == getpid() && uc.uid == getuid() && uc.gid == getgid());
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		if (setgid(65534) || setuid(65534))
			_exit(2);
		char fctl[CMSG_SPACE(sizeof(struct ucred))];
		memset(fctl, 0, sizeof(fctl));
		struct cmsghdr *f = (struct cmsghdr *)fctl;
		f->cmsg_level = SOL_SOCKET;
		f->cmsg_type = SCM_CREDENTIALS;
		f->cmsg_len = CMSG_LEN(sizeof(struct ucred));
		struct ucred forged = {1, 65534, 65534};
		memcpy(CMSG_DATA(f), &forged, sizeof(forged));
		struct iovec fi = {"f", 1};
		struct msghdr fm = {.msg_iov = &fi, .msg_iovlen = 1, .msg_control = fctl, .msg_controllen = sizeof(fctl)};
		_exit(sendmsg(sv[0], &fm, 0) == -1 && errno == EPERM ? 0 : 1);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(sv[0]);
	close(sv[1]);

	/* A datagram read with peek, then for real, delivers its file twice. */
	CHECK(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0);
	int one = 0;
	CHECK(send_fds(sv[0], &one, 1, NULL, 0) == 1);
	for (int pass = 0; pass < 2; pass++) {
		char pctl[CMSG_SPACE(sizeof(int))];
		mh = (struct msghdr){.msg_iov = &iov, .msg_iovlen = 1, .msg_control = pctl, .msg_controllen = sizeof(pctl)};
		CHECK(recvmsg(sv[1], &mh, pass ? 0 : MSG_PEEK) == 1 && !(mh.msg_flags & MSG_CTRUNC));
		cm = CMSG_FIRSTHDR(&mh);
		CHECK(cm && cm->cmsg_type == SCM_RIGHTS);
		int fd;
		memcpy(&fd, CMSG_DATA(cm), sizeof(fd));
		CHECK(fstat(fd, &a) == 0 && a.st_ino == b.st_ino);
		close(fd);
	}
	close(sv[0]);
	close(sv[1]);
}

/* Sockets kept alive only by their own queued passings are collected at
 * the next release of a local socket; one still open elsewhere stays. A
 * pipe's write end sent along shows when the message is freed. */
static void case_local_gc(void)
{
	for (int keep = 0; keep < 2; keep++) {
		int sv[2], p[2];
		CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
		CHECK(pipe2(p, O_NONBLOCK) == 0);
		int pass[2] = {sv[1], p[1]};
		CHECK(send_fds(sv[0], pass, 2, NULL, 0) == 1);
		int held = keep ? dup(sv[1]) : -1;
		close(sv[1]);
		close(p[1]);
		close(sv[0]);
		char c;
		if (keep) {
			CHECK(read(p[0], &c, 1) == -1 && errno == EAGAIN);
			close(held);
			close(socket(AF_UNIX, SOCK_DGRAM, 0));
		}
		CHECK(read(p[0], &c, 1) == 0);
		close(p[0]);
	}

	/* A pair, each end sent over the other, then both closed. */
	int sv[2], p[2];
	CHECK(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0);
	CHECK(pipe2(p, O_NONBLOCK) == 0);
	int a[2] = {sv[0], p[1]}, b = sv[1];
	CHECK(send_fds(sv[1], a, 2, NULL, 0) == 1);
	CHECK(send_fds(sv[0], &b, 1, NULL, 0) == 1);
	close(p[1]);
	close(sv[0]);
	close(sv[1]);
	close(socket(AF_UNIX, SOCK_DGRAM, 0));
	char c;
	CHECK(read(p[0], &c, 1) == 0);
	close(p[0]);
}

/* Level-1 options and the message calls' bad input. */
static void case_socket_options(void)
{
	int s = socket(AF_UNIX, SOCK_STREAM, 0), v;
	socklen_t len = sizeof(v);
	CHECK(setsockopt(999, SOL_SOCKET, SO_SNDBUF, &v, -1) == -1 && errno == EINVAL);
	CHECK(setsockopt(999, SOL_SOCKET, SO_SNDBUF, &v, sizeof(v)) == -1 && errno == EBADF);
	CHECK(setsockopt(0, SOL_SOCKET, SO_SNDBUF, &v, sizeof(v)) == -1 && errno == ENOTSOCK);
	CHECK(setsockopt(s, SOL_SOCKET, 0, &v, sizeof(v)) == -1 && errno == ENOPROTOOPT);
	CHECK(getsockopt(s, SOL_SOCKET, 40, &v, &len) == -1 && errno == ENOPROTOOPT);
	static const struct {
		int name, set, want;
	} bufs[] = {
		{SO_SNDBUF, 1000, 2048},
		{SO_RCVBUF, 100, 256},
		{SO_SNDBUF, 100000, 200000},
		{SO_SNDBUF, 1 << 30, 262142},
		{SO_RCVBUF, -1, 262142},
	};
	for (size_t i = 0; i < sizeof(bufs) / sizeof(bufs[0]); i++) {
		v = bufs[i].set;
		CHECK(setsockopt(s, SOL_SOCKET, bufs[i].name, &v, sizeof(v)) == 0);
		len = sizeof(v);
		CHECK(getsockopt(s, SOL_SOCKET, bufs[i].name, &v, &len) == 0 && len == sizeof(v));
		if (v != bufs[i].want)
			say("utest: option %d set %d reads %d\n", bufs[i].name, bufs[i].set, v);
		CHECK(v == bufs[i].want);
	}
	len = sizeof(v);
	CHECK(getsockopt(s, SOL_SOCKET, SO_TYPE, &v, &len) == 0 && v == SOCK_STREAM);
	struct timeval tv = {1, 1000000};
	CHECK(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == -1 && errno == EDOM);
	tv = (struct timeval){5, 0};
	CHECK(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0);
	len = sizeof(tv);
	CHECK(getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) == 0 && tv.tv_sec == 5 && tv.tv_usec == 0);
	CHECK(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, 4) == -1 && errno == EINVAL);

	/* A short receive time-out ends a wait with EAGAIN; a negative one does not wait. */
	int sv[2];
	CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
	tv = (struct timeval){0, 20000};
	CHECK(setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0);
	char c;
	CHECK(read(sv[0], &c, 1) == -1 && errno == EAGAIN);
	tv = (struct timeval){-1, 0};
	CHECK(setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0);
	CHECK(read(sv[0], &c, 1) == -1 && errno == EAGAIN);

	static struct iovec iov[1025];
	for (int i = 0; i < 1025; i++)
		iov[i] = (struct iovec){&c, 1};
	struct msghdr mh = {.msg_iov = iov, .msg_iovlen = 1025};
	CHECK(sendmsg(sv[1], &mh, 0) == -1 && errno == EMSGSIZE);
	mh.msg_iovlen = 9;
	CHECK(sendmsg(sv[1], &mh, 0) == 9);
	char nine[16];
	CHECK(read(sv[0], nine, sizeof(nine)) == 9);
	CHECK(syscall(SYS_sendmsg, sv[1], (struct msghdr *)8, 0) == -1 && errno == EFAULT);
	close(sv[0]);
	close(sv[1]);

	/* Socket ioctls no family answers: bridge commands without their module, device commands without devices. */
	static const struct {
		unsigned long cmd;
		int err;
	} ioctls[] = {{0x8940, ENOPKG}, {0x8982, ENOPKG}, {0x8910, ENODEV}, {0x89F0, ENODEV}, {0x1234, EINVAL}};
	char arg[64] = {0};
	for (size_t i = 0; i < sizeof(ioctls) / sizeof(ioctls[0]); i++) {
		errno = 0;
		if (ioctl(s, ioctls[i].cmd, arg) != -1 || errno != ioctls[i].err)
			say("utest: socket ioctl %#lx: errno %d\n", ioctls[i].cmd, errno);
		CHECK(errno == ioctls[i].err);
	}
	int owner = getpid();
	CHECK(ioctl(s, 0x8902, &owner) == 0);
	owner = 0;
	CHECK(ioctl(s, 0x8904, &owner) == 0 && owner == getpid());

	/* Privileged options: root binds to no device, uid 65534 is refused. */
	CHECK(setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, "nosuch", 7) == -1 && errno == ENODEV);
	v = 1;
	CHECK(setsockopt(s, SOL_SOCKET, SO_BSDCOMPAT, &v, sizeof(v)) == 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		if (setgid(65534) || setuid(65534))
			_exit(2);
		static const struct {
			int name, value, err;
		} refused[] = {
			{SO_DEBUG, 1, EACCES}, {SO_PRIORITY, 7, EPERM},	 {SO_BINDTODEVICE, 0, EPERM},
			{32, 4096, EPERM},     {33, 4096, EPERM},	 {39, 1, EPERM},
		};
		for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
			v = refused[i].value;
			errno = 0;
			if (setsockopt(s, SOL_SOCKET, refused[i].name, &v, sizeof(v)) != -1 || errno != refused[i].err) {
				say("utest: option %d as uid 65534: errno %d\n", refused[i].name, errno);
				_exit(1);
			}
		}
		v = 6;
		_exit(setsockopt(s, SOL_SOCKET, SO_PRIORITY, &v, sizeof(v)) == 0 ? 0 : 1);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(s);
}

/* Sequenced packets keep record boundaries; a closed peer reads as end of file. */
static void case_local_seqpacket(void)
{
	int sv[2];
	CHECK(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) == 0);
	CHECK(write(sv[0], "abc", 3) == 3 && write(sv[0], "de", 2) == 2);
	char buf[8];
	CHECK(read(sv[1], buf, sizeof(buf)) == 3 && memcmp(buf, "abc", 3) == 0);
	CHECK(recv(sv[1], buf, 1, 0) == 1 && buf[0] == 'd');
	CHECK(recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT) == -1 && errno == EAGAIN);
	int l = socket(AF_UNIX, SOCK_SEQPACKET, 0);
	struct sockaddr_un sun;
	socklen_t slen = sun_at(&sun, "qtest-seq", 1);
	CHECK(bind(l, (struct sockaddr *)&sun, slen) == 0 && listen(l, 4) == 0);
	int c = socket(AF_UNIX, SOCK_SEQPACKET, 0);
	CHECK(send(c, "x", 1, 0) == -1 && errno == ENOTCONN);
	CHECK(connect(c, (struct sockaddr *)&sun, slen) == 0);
	int a = accept(l, NULL, NULL);
	CHECK(a >= 0);
	CHECK(send(c, "rec", 3, 0) == 3 && recv(a, buf, sizeof(buf), 0) == 3);
	close(c);
	CHECK(recv(a, buf, sizeof(buf), MSG_DONTWAIT) == 0);
	close(sv[0]);
	CHECK(recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT) == 0);
	close(sv[1]);
	close(a);
	close(l);
}

struct utest_case {
	const char *name;
	void (*run)(void);
	int explicit_only; /* a benchmark, or ends the machine or the runner: never part of "all" */
};

static const struct utest_case cases[] = {
	{"start", case_start, 0},
	{"ramfs_file", case_ramfs_file, 0},
	{"ramfs_dir", case_ramfs_dir, 0},
	{"pipe", case_pipe, 0},
	{"pipe_limits", case_pipe_limits, 0},
	{"init_unkillable", case_init_unkillable, 0},
	{"fork_wait", case_fork_wait, 0},
	{"mem_devices", case_mem_devices, 0},
	{"time_calls", case_time_calls, 0},
	{"vdso", case_vdso, 0},
	{"memory_calls", case_memory_calls, 0},
	{"advice_calls_reach_their_bodies", case_advice_calls_reach_their_bodies, 0},
	{"pty_canonical", case_pty_canonical, 0},
	{"vdso_off", case_vdso_off, 1},
	{"core_dump", case_core_dump, 1},
	{"core_pipe", case_core_pipe, 0},
	{"umh_requests", case_umh_requests, 0},
	{"umh_uevent_helper", case_umh_uevent_helper, 0},
	{"bench", case_bench, 1},
	{"bench_smp", case_bench_smp, 1},
	{"sysfs_files", case_sysfs_files, 0},
	{"tty_sessions", case_tty_sessions, 0},
	{"serial_set_info", case_serial_set_info, 0},
	{"mem_devices_more", case_mem_devices_more, 0},
	{"random_devices", case_random_devices, 0},
	{"proc_self_files", case_proc_self_files, 0},
	{"proc_memory_maps", case_proc_memory_maps, 0},
	{"proc_other_user", case_proc_other_user, 0},
	{"fault_counters", case_fault_counters, 0},
	{"futex_shared_file", case_futex_shared_file, 0},
	{"exec_thread", case_exec_thread, 0},
	{"ia32_program", case_ia32_program, 0},
	{"ia32_compat_calls", case_ia32_compat_calls, 0},
	{"ia32_files", case_ia32_files, 0},
	{"ia32_ioctl", case_ia32_ioctl, 0},
	{"ia32_core_dump", case_ia32_core_dump, 1},
	{"ia32_signal_frames", case_ia32_signal_frames, 0},
	{"ia32_sigreturn_bad_selectors", case_ia32_sigreturn_bad_selectors, 0},
	{"ia32_unwritable_frame_kills", case_ia32_unwritable_frame_kills, 0},
	{"ia32_doors", case_ia32_doors, 0},
	{"ia32_busybox", case_ia32_busybox, 0},
	{"tsc_mode", case_tsc_mode, 0},
	{"ia32_busybox_script", case_ia32_busybox_script, 0},
	{"ia32_exec_round", case_ia32_exec_round, 0},
	{"ia32_uselib", case_ia32_uselib, 0},
	{"vsyscall64_sysctl", case_vsyscall64_sysctl, 0},
	{"ia32_vsyscall32_sysctl", case_ia32_vsyscall32_sysctl, 0},
	/* They need a check that types on the console line. */
	{"tty_intr", case_tty_intr, 1},
	{"tty_background_read", case_tty_background_read, 1},
	{"proc_stat_tty", case_proc_stat_tty, 0},
	/* Never ends: its boot check sees the runner name it and its stack. */
	{"stuck", case_stuck, 1},
	/* Its boot check reads every line it writes. */
	{"console_flood", case_console_flood, 1},
	{"console_hotplug", case_console_hotplug, 1},
	{"sysctl_errors", case_sysctl_errors, 0},
	{"kmsg_nonblocking", case_kmsg_nonblocking, 0},
	{"setid_exec", case_setid_exec, 0},
	{"setid_write_clears", case_setid_write_clears, 0},
	{"user_namespace", case_user_namespace, 0},
	{"sysrq_show_mem", case_sysrq_show_mem, 0},
	{"syspage_rows", case_syspage_rows, 0},
	{"prctl_dumpable", case_prctl_dumpable, 0},
	/* Once disks exist it would leave them read-only. */
	{"sysrq_emergency_remount", case_sysrq_emergency_remount, 1},
	{"getcpu_pinned", case_getcpu_pinned, 0},
	{"times_under_prof_timer", case_times_under_prof_timer, 0},
	{"wait_under_prof_timer", case_wait_under_prof_timer, 0},
	{"tty_jobctl_under_prof_timer", case_tty_jobctl_under_prof_timer, 0},
	{"vread_clock", case_vread_clock, 0},
	{"posix_timer_calls", case_posix_timer_calls, 0},
	{"ia32_posix_timers", case_ia32_posix_timers, 0},
	{"adjtimex", case_adjtimex, 0},
	{"aio_calls", case_aio_calls, 0},
	{"ia32_aio", case_ia32_aio, 0},
	{"cpu_time_clocks", case_cpu_time_clocks, 0},
	{"file_fault_shared_pages", case_file_fault_shared_pages, 0},
	{"unprivileged_refusals", case_unprivileged_refusals, 0},
	{"signal_stack_read_once", case_signal_stack_read_once, 0},
	{"kill_and_stop_unblockable", case_kill_and_stop_unblockable, 0},
	{"wait_by_group", case_wait_by_group, 0},
	{"proc_status_signal_masks", case_proc_status_signal_masks, 0},
	{"tty_input_flags", case_tty_input_flags, 0},
	{"remote_flush_all", case_remote_flush_all, 0},
	/* Needs the second serial line. */
	{"tty_input_flags_serial", case_tty_input_flags_serial, 1},
	/* Block core. */
	{"block_proc_and_queue", case_block_proc_and_queue, 0},
	{"ioprio", case_ioprio, 0},
	{"bsg_commands", case_bsg_commands, 0},
	/* Devices and drivers (PnP bus, firmware loading). */
	{"pnp_bus", case_pnp_bus, 0},
	{"driver_classes", case_driver_classes, 0},
	/* Needs the test image's firmware fixture. */
	{"firmware_loading", case_firmware_loading, 0},
	/* Memory. */
	{"vm_writeback_tunables", case_vm_writeback_tunables, 0},
	{"bdi_class", case_bdi_class, 0},
	/* Kills a hog: run on its own. */
	{"reclaim_oom_hog", case_reclaim_oom_hog, 1},
	/* Block devices */
	{"ram_disk_direct", case_ram_disk_direct, 0},
	{"loop_over_ramfs_file", case_loop_over_ramfs_file, 0},
	{"ram_disk_probe_creates_units", case_ram_disk_probe_creates_units, 0},
	/* Needs brd.rd_nr=4 ramdisk_size=0x1000 on the command line. */
	{"ram_disk_units_limited", case_ram_disk_units_limited, 1},
	/* local sockets */
	{"local_stream_pair", case_local_stream_pair, 0},
	{"local_stream_path", case_local_stream_path, 0},
	{"local_dgram", case_local_dgram, 0},
	{"local_rights", case_local_rights, 0},
	{"socket_options", case_socket_options, 0},
	{"local_seqpacket", case_local_seqpacket, 0},
	{"local_gc", case_local_gc, 0},
	{"ram_disk_flush_races_direct_reads", case_ram_disk_flush_races_direct_reads, 0},
	/* Needs loop.max_part=15 on the command line. */
	{"loop_partitions", case_loop_partitions, 1},
	{"bench_blkdev", case_bench_blkdev, 1},
	/* tmpfs */
	{"tmpfs_limits", case_tmpfs_limits, 0},
	{"tmpfs_index_pages", case_tmpfs_index_pages, 0},
	{"shm_open", case_shm_open, 0},
	{"shared_anon_maps", case_shared_anon_maps, 0},
	{"bench_tmpfs", case_bench_tmpfs, 1},
	{"overcommit_counts_commitments", case_overcommit_counts_commitments, 0},
};

static int chosen(const char *selection, const struct utest_case *c)
{
	size_t len = strlen(c->name);
	for (const char *p = selection; *p;) {
		const char *end = strchr(p, ',');
		size_t n = end ? (size_t)(end - p) : strlen(p);
		if (n == 3 && !strncmp(p, "all", 3) && !c->explicit_only)
			return 1;
		if (n == len && !strncmp(p, c->name, n))
			return 1;
		p += n + (end != NULL);
	}
	return 0;
}

/* The runner still runs, so the machine does: say which case is stuck and
 * where, with every task's stack from the kernel (sysrq t). */
static void show_stuck(const struct utest_case *c, pid_t child)
{
	char path[64], text[128] = "?";
	struct stat st;
	if (stat("/proc/self", &st) != 0)
		(void)mount("proc", "/proc", "proc", 0, NULL);
	snprintf(path, sizeof(path), "/proc/%d/wchan", (int)child);
	int fd = open(path, O_RDONLY);
	if (fd >= 0) {
		ssize_t n = read(fd, text, sizeof(text) - 1);
		text[n > 0 ? n : 0] = 0;
		close(fd);
	}
	say("utest: %s: stuck after %d ms: pid %d waits in %s; the tasks' stacks follow\n", c->name,
	    case_limit_ms, (int)child, text);
	fd = open("/proc/sysrq-trigger", O_WRONLY);
	if (fd >= 0) {
		if (write(fd, "t", 1) != 1)
			say("utest: sysrq t: errno %d\n", errno);
		close(fd);
	}
}

/* 0 when the case passed; else why it did not, in why. */
static int run_case(const struct utest_case *c, char *why, size_t size)
{
	int p[2];
	if (pipe(p) != 0) {
		snprintf(why, size, "pipe: errno %d", errno);
		return -1;
	}
	pid_t child = fork();
	if (child < 0) {
		snprintf(why, size, "fork: errno %d", errno);
		close(p[0]);
		close(p[1]);
		return -1;
	}
	if (child == 0) {
		close(p[0]);
		report_fd = p[1];
		c->run();
		_exit(0);
	}
	close(p[1]);
	int status = 0, waited = 0;
	pid_t r;
	while ((r = waitpid(child, &status, WNOHANG)) == 0 && waited < case_limit_ms) {
		struct timespec t = {0, POLL_MS * 1000 * 1000};
		nanosleep(&t, NULL);
		waited += POLL_MS;
	}
	if (r == 0) {
		show_stuck(c, child);
		kill(child, SIGKILL);
		waitpid(child, &status, 0);
		snprintf(why, size, "no end within %d ms", case_limit_ms);
		close(p[0]);
		return -1;
	}
	ssize_t n = read(p[0], why, size - 1);
	why[n > 0 ? n : 0] = 0;
	close(p[0]);
	if (r != child) {
		snprintf(why, size, "waitpid: errno %d", errno);
		return -1;
	}
	if (WIFSIGNALED(status)) {
		snprintf(why, size, "signal %d", WTERMSIG(status));
		return -1;
	}
	if (WEXITSTATUS(status) != 0) {
		if (!why[0])
			snprintf(why, size, "exit status %d", WEXITSTATUS(status));
		return -1;
	}
	return 0;
}

static void __attribute__((noreturn)) end_machine(int failed)
{
	if (ioperm(EXIT_PORT, 1, 1) != 0) {
		say("utest: ioperm: errno %d\n", errno);
		for (;;)
			pause();
	}
	/* The verdict ends the machine at once: the lines still queued for
	 * the serial line go out first. */
	tcdrain(1);
	outb(failed ? EXIT_FAIL : EXIT_PASS, EXIT_PORT);
	for (;;)
		pause();
}

int main(int argc, char **argv)
{
	if (argc == 5 && !strcmp(argv[1], CHAIN_ARG))
		exec_chain(argv);
	if (argc == 5 && !strcmp(argv[1], THREAD_EXEC_ARG))
		after_thread_exec(argv);
	if (argc == 2 && !strcmp(argv[1], CREDS_ARG))
		print_creds();
	if (argc == 2 && !strcmp(argv[1], SHM_READER_ARG))
		shm_reader();
	start.pid = getpid();
	start.argc = argc;
	snprintf(start.argv0, sizeof(start.argv0), "%s", argv[0]);
	for (int fd = 0; fd < 3; fd++) {
		struct stat st;
		start.fds_open[fd] = fstat(fd, &st) == 0;
		start.fd_rdev[fd] = start.fds_open[fd] ? st.st_rdev : 0;
	}
	const char *limit = getenv("utest_limit");
	if (limit && atoi(limit) > 0)
		case_limit_ms = atoi(limit);
	const char *selection = getenv("utest");
	if (!selection || !selection[0]) {
		say("utest: no cases chosen (utest=all or utest=NAME,...)\n");
		end_machine(1);
	}
	if (!strcmp(selection, "list")) {
		for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
			say("utest: list: %s%s\n", cases[i].name, cases[i].explicit_only ? " (by name only)" : "");
		end_machine(0);
	}
	if (!strcmp(selection, "init_divide")) {
		/* Not a case: pid 1 itself faults, and the kernel must say so and
		 * stop rather than let init die quietly. */
		volatile int zero = 0, seven = 7;
		say("utest: init_divide: %d\n", seven / zero);
		end_machine(1);
	}
	int passed = 0, failed = 0;
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		if (!chosen(selection, &cases[i]))
			continue;
		char why[256] = "";
		if (run_case(&cases[i], why, sizeof(why)) == 0) {
			say("utest: %s: ok\n", cases[i].name);
			passed++;
		} else {
			say("utest: %s: FAIL %s\n", cases[i].name, why);
			failed++;
		}
	}
	if (!passed && !failed)
		say("utest: no case matches \"%s\"\n", selection);
	say("utest: %d passed, %d failed\n", passed, failed);
	end_machine(failed || !passed);
}
