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
#include <sys/ptrace.h>
#include <sys/user.h>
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
#include <sys/xattr.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <quarn/futex_ops.h>
#include <quarn/mtrr_ioctl.h>
#include <quarn/rtc_ioctl.h>
#include <quarn/hpet_ioctl.h>
#include <quarn/mce_abi.h>
#include <quarn/random_ioctl.h>
#include <quarn/sg_abi.h>
#include <quarn/hdreg.h>
#include <quarn/termbits.h>
#include <quarn/sysctl_args.h>
#include <quarn/aio_abi.h>
#include <quarn/kexec_abi.h>
#include <quarn/keyctl.h>
#include <quarn/netlink_abi.h>
#include <quarn/inet_abi.h>
#include <quarn/sockopt_abi.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/un.h>
#include <stddef.h>
#include "utest.h"

#define EXIT_PORT 0xf4
#define EXIT_PASS 0x10
#define EXIT_FAIL 0x11
#define CASE_TIME_LIMIT_MS 20000
/* "utest_limit=MS" on the command line replaces it. */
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

int report_fd = -1;

void say(const char *fmt, ...)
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

void __attribute__((noreturn)) fail_at(int line, const char *what)
{
	char text[256];
	int n = snprintf(text, sizeof(text), "line %d: %s (errno %d)", line, what, errno);
	if (write(report_fd, text, n) < 0)
		_exit(3);
	_exit(1);
}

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

/* A write whose source pages are not mapped in yet: the copy that may not
 * fault misses, and the data must still arrive whole, from a file mapping
 * and from fresh anonymous memory, across a page boundary. */
static void case_pipe_unfaulted_source(void)
{
	enum { LEN = 6000 };
	static char pattern[LEN], back[LEN];
	for (int i = 0; i < LEN; i++)
		pattern[i] = (char)(i * 7 + 1);
	int fd = open("/tmp/pipe_src", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0 && write(fd, pattern, LEN) == LEN);
	char *file = mmap(NULL, 2 * 4096, PROT_READ, MAP_PRIVATE, fd, 0);
	char *anon = mmap(NULL, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(file != MAP_FAILED && anon != MAP_FAILED);
	static char zero[LEN];
	struct {
		const char *src, *want;
	} rows[] = {{file, pattern}, {anon + 100, zero}};
	for (unsigned r = 0; r < sizeof(rows) / sizeof(rows[0]); r++) {
		int p[2];
		CHECK(pipe(p) == 0);
		CHECK(write(p[1], "h", 1) == 1); /* the rest merges behind it */
		CHECK(write(p[1], rows[r].src, LEN) == LEN);
		char h;
		ssize_t got = 0, n = 0;
		CHECK(read(p[0], &h, 1) == 1 && h == 'h');
		while (got < LEN && (n = read(p[0], back + got, LEN - got)) > 0)
			got += n;
		CHECK(got == LEN && memcmp(back, rows[r].want, LEN) == 0);
		close(p[0]);
		close(p[1]);
	}
	munmap(file, 2 * 4096);
	munmap(anon, 2 * 4096);
	close(fd);
	CHECK(unlink("/tmp/pipe_src") == 0);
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
/* Tracing's figures: ptrace stops and secure computing. */
static void trace_bench_report(void);
/* 64 KiB over a TCP loopback connection. */
static void bench_tcp_loopback(void);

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
	bench_tcp_loopback();
	ia32_bench_report();
	trace_bench_report();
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

/* mincore of a file mapping nobody touched reads the file's cache: the
 * written pages are resident, the hole between them is not, and a private
 * mapping at an offset reads the page at its own offset. */
static void case_mincore_file_cache(void)
{
	static char page[4096];
	int fd = open("/tmp/mincore_f", O_CREAT | O_RDWR | O_TRUNC, 0644);
	CHECK(fd >= 0);
	memset(page, 7, sizeof(page));
	CHECK(pwrite(fd, page, 4096, 0) == 4096 && pwrite(fd, page, 4096, 3 * 4096) == 4096);
	unsigned char vec[4] = {9, 9, 9, 9};
	char *shared = mmap(NULL, 4 * 4096, PROT_READ, MAP_SHARED, fd, 0);
	CHECK(shared != MAP_FAILED);
	CHECK(mincore(shared, 4 * 4096, vec) == 0);
	CHECK(vec[0] == 1 && vec[1] == 0 && vec[2] == 0 && vec[3] == 1);
	/* From an offset: the region's first page is the file's fourth. */
	char *tail = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE, fd, 3 * 4096);
	CHECK(tail != MAP_FAILED && mincore(tail, 4096, vec) == 0 && vec[0] == 1);
	CHECK(munmap(shared, 4 * 4096) == 0 && munmap(tail, 4096) == 0);
	CHECK(close(fd) == 0 && unlink("/tmp/mincore_f") == 0);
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

/* A module whose relocated parameter table points outside it (a name, a
 * set function or an argument moved by 2^56) is refused before anything
 * reads through it; the good module loads afterwards. */
static void case_module_param_outside_module(void)
{
	static const char *const bad[] = {"bad_param_name", "bad_param_set", "bad_param_arg"};
	static char image[1 << 20];
	char path[128];
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		snprintf(path, sizeof(path), "/lib/modules/bad/%s.ko", bad[i]);
		int fd = open(path, O_RDONLY);
		CHECK(fd >= 0);
		ssize_t len = read(fd, image, sizeof(image));
		close(fd);
		CHECK(len > 0);
		errno = 0;
		if (syscall(SYS_init_module, image, (unsigned long)len, "count=5") != -1 || errno != ENOEXEC) {
			say("utest: module_param_outside_module: %s: errno %d\n", bad[i], errno);
			CHECK(0);
		}
	}
	struct utsname u;
	CHECK(uname(&u) == 0);
	snprintf(path, sizeof(path), "/lib/modules/%s/qtest_a.ko", u.release);
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	ssize_t len = read(fd, image, sizeof(image));
	close(fd);
	CHECK(len > 0);
	CHECK(syscall(SYS_init_module, image, (unsigned long)len, "count=5") == 0);
	CHECK(syscall(SYS_delete_module, "qtest_a", O_NONBLOCK) == 0);
}

/* Each open's first write drains. The open tests whether the transmitter
 * interrupts when enabled; the handler on another processor reading the
 * interrupt first made a sound port look as if it never did, and the
 * write path then took the interrupt itself and sent nothing. Needs a
 * second port (QEMU's "-serial null"). */
static void case_serial_open_write_drains(void)
{
	/* On the last processor: the port's interrupt goes to the first. */
	unsigned long online = 0;
	CHECK(syscall(SYS_sched_getaffinity, 0, sizeof online, &online) > 0 && online);
	unsigned long last = 1ul << (63 - __builtin_clzl(online));
	CHECK(syscall(SYS_sched_setaffinity, 0, sizeof last, &last) == 0);
	for (int round = 0; round < 300; round++) {
		int fd = open("/dev/ttyS1", O_RDWR | O_NOCTTY);
		CHECK(fd >= 0);
		CHECK(write(fd, "0123456789abcdef0123456789abcdef\n", 33) == 33);
		int queued = -1;
		for (int waited = 0; waited < 2000; waited += 10) {
			CHECK(ioctl(fd, TIOCOUTQ, &queued) == 0);
			if (!queued)
				break;
			usleep(10000);
		}
		if (queued)
			say("utest: serial_open_write_drains: round %d: %d bytes never sent\n", round, queued);
		CHECK(queued == 0);
		CHECK(close(fd) == 0);
	}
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

/* The 32-bit socket call: headers, vectors, control messages, time-outs
 * and filters in 32-bit layout (see ia32_sockets.c). */
static void case_ia32_sockets(void)
{
	char out[256];
	pid_t pid;
	int status = run_captured("/utest/ia32_sockets", out, sizeof(out), &pid);
	if (strcmp(out, "ia32_sockets: ok\n") != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
		say("utest: ia32_sockets: status %#x, got \"%s\"\n", status, out);
	CHECK(strcmp(out, "ia32_sockets: ok\n") == 0);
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

/* Descriptor tables under concurrent use: threads sharing one table open,
 * dup and close their own files at once, and a process with a table of
 * its own does the same while its parent reads its /proc/PID/fd. Every
 * descriptor must name the file it was opened on. */
#define FD_RACE_THREADS 4
#define FD_RACE_ROUNDS 3000

static ino_t fd_race_ino[FD_RACE_THREADS];

static void fd_race_path(int who, char *path, size_t n)
{
	snprintf(path, n, "/tmp/fd_race.%d", who);
}

static int fd_race_rounds(int who)
{
	char path[32];
	fd_race_path(who, path, sizeof(path));
	for (int i = 0; i < FD_RACE_ROUNDS; i++) {
		int fd = open(path, O_RDONLY | (i & 1 ? O_CLOEXEC : 0));
		int copy = fd >= 0 ? dup(fd) : -1;
		struct stat a, b;
		if (copy < 0 || fstat(fd, &a) || fstat(copy, &b))
			return 1;
		if (a.st_ino != fd_race_ino[who] || b.st_ino != fd_race_ino[who])
			return 2;
		if (close(copy) || close(fd))
			return 3;
	}
	return 0;
}

static void *fd_race_thread(void *arg)
{
	int who = (int)(long)arg;
	pin_to(who % race_cpus);
	return (void *)(long)fd_race_rounds(who);
}

static void case_fd_table_races(void)
{
	race_cpus = sysconf(_SC_NPROCESSORS_ONLN);
	for (int i = 0; i < FD_RACE_THREADS; i++) {
		char path[32];
		struct stat st;
		fd_race_path(i, path, sizeof(path));
		int fd = open(path, O_CREAT | O_TRUNC | O_WRONLY, 0644);
		CHECK(fd >= 0 && fstat(fd, &st) == 0 && close(fd) == 0);
		fd_race_ino[i] = st.st_ino;
	}
	pthread_t threads[FD_RACE_THREADS];
	for (long i = 0; i < FD_RACE_THREADS; i++)
		CHECK(pthread_create(&threads[i], NULL, fd_race_thread, (void *)i) == 0);
	for (int i = 0; i < FD_RACE_THREADS; i++) {
		void *bad;
		CHECK(pthread_join(threads[i], &bad) == 0);
		if (bad)
			say("utest: fd_table_races: thread %d: check %ld\n", i, (long)bad);
		CHECK(!bad);
	}

	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		pin_to(1 % race_cpus);
		_exit(fd_race_rounds(0));
	}
	pin_to(0);
	char dir[32];
	snprintf(dir, sizeof(dir), "/proc/%d/fd", child);
	int status, looks = 0;
	while (waitpid(child, &status, WNOHANG) == 0) {
		DIR *d = opendir(dir);
		if (!d)
			continue;
		for (struct dirent *e; (e = readdir(d));) {
			char link[320], target[64];
			snprintf(link, sizeof(link), "%s/%s", dir, e->d_name);
			(void)readlink(link, target, sizeof(target));
		}
		closedir(d);
		looks++;
	}
	if (!WIFEXITED(status) || WEXITSTATUS(status))
		say("utest: fd_table_races: process: status %#x after %d looks\n", status, looks);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	for (int i = 0; i < FD_RACE_THREADS; i++) {
		char path[32];
		fd_race_path(i, path, sizeof(path));
		CHECK(unlink(path) == 0);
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

/* The dock station of the test SSDT: an empty write to "undock" is
 * refused; a real one undocks it. */
static int read_dock_file(const char *path, char *buf, size_t n)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t got = read(fd, buf, n - 1);
	close(fd);
	buf[got > 0 ? got : 0] = 0;
	return got > 0 ? 0 : -1;
}

static void case_dock_undock(void)
{
	int mounted = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	CHECK(mounted || errno == EBUSY);
	char buf[16];
	CHECK(read_dock_file("/sys/devices/platform/dock.0/docked", buf, sizeof(buf)) == 0 && !strcmp(buf, "1\n"));
	int fd = open("/sys/devices/platform/dock.0/undock", O_WRONLY);
	CHECK(fd >= 0);
	errno = 0;
	CHECK(write(fd, "", 0) == -1 && errno == EINVAL);
	CHECK(read_dock_file("/sys/devices/platform/dock.0/flags", buf, sizeof(buf)) == 0 && !strcmp(buf, "0\n"));
	CHECK(write(fd, "1", 1) == 1);
	close(fd);
	CHECK(read_dock_file("/sys/devices/platform/dock.0/docked", buf, sizeof(buf)) == 0 && !strcmp(buf, "0\n"));
	CHECK(read_dock_file("/sys/devices/platform/dock.0/flags", buf, sizeof(buf)) == 0 && !strcmp(buf, "0\n"));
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
	sysctl_text_is(writeback, "500\n");
	sysctl_text_is("/proc/sys/vm/dirty_expire_centisecs", "3000\n");
	static const struct {
		const char *name, *bad, *kept;
	} refused[] = {
		{"dirty_ratio", "101", "10\n"},
		{"dirty_background_ratio", "-1", "5\n"},
		{"dirty_expire_centisecs", "abc", "3000\n"},
		{"dirty_writeback_centisecs", "x", "500\n"},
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
	sysctl_set(writeback, "499");
	sysctl_text_is(writeback, "499\n");
	sysctl_set(writeback, "500");
	sysctl_text_is(writeback, "500\n");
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

/* /proc/meminfo's "Slab:" line carries the slab's pages: the sum of its
 * two parts, and it grows with the dentries and inodes of new files. */
static void case_meminfo_slab_counts_slab_pages(void)
{
	mount_proc();
	long slab = proc_figure("/proc/meminfo", "Slab");
	CHECK(slab > 0);
	CHECK(slab == proc_figure("/proc/meminfo", "SReclaimable") + proc_figure("/proc/meminfo", "SUnreclaim"));
	CHECK(mkdir("/tmp/slab_files", 0755) == 0);
	char name[64];
	for (int i = 0; i < 3000; i++) {
		snprintf(name, sizeof(name), "/tmp/slab_files/%d", i);
		int fd = open(name, O_CREAT | O_WRONLY, 0644);
		CHECK(fd >= 0 && close(fd) == 0);
	}
	long grown = proc_figure("/proc/meminfo", "Slab");
	if (grown < slab + 500)
		say("utest: Slab: %ld kB before, %ld kB with 3000 more files\n", slab, grown);
	CHECK(grown >= slab + 500); /* a dentry and an inode each, at least */
	for (int i = 0; i < 3000; i++) {
		snprintf(name, sizeof(name), "/tmp/slab_files/%d", i);
		CHECK(unlink(name) == 0);
	}
	CHECK(rmdir("/tmp/slab_files") == 0);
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

/* Memory: swap on the test store (boot with memmap= and tstore=). Runs a
 * busybox applet with its output in out; the exit status, -1 when it did
 * not exit. */
static int swap_bb(char *out, size_t size, char *const argv[])
{
	int p[2];
	CHECK(pipe(p) == 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		close(p[0]);
		dup2(p[1], 1);
		dup2(p[1], 2);
		char *const envp[] = {NULL};
		execve("/bb/busybox", argv, envp);
		_exit(127);
	}
	close(p[1]);
	size_t seen = 0;
	ssize_t n;
	while (seen < size - 1 && (n = read(p[0], out + seen, size - 1 - seen)) > 0)
		seen += n;
	out[seen] = 0;
	close(p[0]);
	int status;
	CHECK(waitpid(child, &status, 0) == child);
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static long swap_call(long nr, const char *path)
{
	return syscall(nr, path, 0) == 0 ? 0 : -errno;
}

#define SWAP_HOG_KEEP (8u << 20)

/* The hog: fills its memory with a word per page and checks it; then, a
 * step each time the parent says, keeps only the first part and checks
 * that part again. */
static void swap_hog(size_t size, int tell, int wait_for)
{
	unsigned long *p = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		_exit(2);
	const size_t words = 4096 / sizeof(*p);
	for (size_t i = 0; i < size / 4096; i++)
		p[i * words] = i ^ 0x5a5a5a5aul;
	for (size_t i = 0; i < size / 4096; i++)
		if (p[i * words] != (i ^ 0x5a5a5a5aul))
			_exit(3);
	/* More than memory holds: mincore finds pages out, and pagemap names
	 * their swap slots. */
	static unsigned char vec[1 << 16];
	if (size / 4096 > sizeof(vec) || mincore(p, size, vec) != 0)
		_exit(6);
	size_t out = 0;
	while (out < size / 4096 && (vec[out] & 1))
		out++;
	if (out == size / 4096)
		_exit(7);
	int pm = open("/proc/self/pagemap", O_RDONLY);
	uint64_t e = 0;
	if (pm < 0 || pread(pm, &e, 8, (off_t)(((unsigned long)p >> 12) + out) * 8) != 8 || e >> 61 != 2 ||
	    !(e & ((1ull << 55) - 1)))
		_exit(8);
	close(pm);
	char c = 1;
	if (write(tell, &c, 1) != 1 || read(wait_for, &c, 1) != 1)
		_exit(4);
	munmap((char *)p + SWAP_HOG_KEEP, size - SWAP_HOG_KEEP);
	if (write(tell, &c, 1) != 1 || read(wait_for, &c, 1) != 1)
		_exit(4);
	for (size_t i = 0; i < SWAP_HOG_KEEP / 4096; i++)
		if (p[i * words] != (i ^ 0x5a5a5a5aul))
			_exit(5);
	_exit(0);
}

static void case_swap_tstore(void)
{
	char out[2048];
	mount_proc();
	if (mkdir("/t", 0755) != 0)
		CHECK(errno == EEXIST);
	CHECK(mount("tstore", "/t", "tstore", 0, NULL) == 0);
	CHECK(swap_bb(out, sizeof(out), (char *[]){"mkswap", "/t/swap", NULL}) == 0);
	int on = swap_bb(out, sizeof(out), (char *[]){"swapon", "/t/swap", NULL});
	if (on)
		printf("swapon: %s\n", out);
	CHECK(on == 0);
	int fd = open("/proc/swaps", O_RDONLY);
	CHECK(fd >= 0);
	ssize_t n = read(fd, out, sizeof(out) - 1);
	close(fd);
	CHECK(n > 0);
	out[n] = 0;
	CHECK(!strcmp(out, "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n"
			   "/t/swap                                 file\t\t32760\t0\t-1\n"));
	CHECK(swap_bb(out, sizeof(out), (char *[]){"free", NULL}) == 0);
	char *swap_line = strstr(out, "Swap:");
	CHECK(swap_line && strtol(swap_line + 5, NULL, 10) == 32760);
	struct sysinfo si;
	CHECK(sysinfo(&si) == 0 && si.totalswap * si.mem_unit == 32760ul * 1024);

	/* A hog of free memory and three quarters of the swap. */
	long free_kb = proc_figure("/proc/meminfo", "MemFree");
	long swap_free_kb = proc_figure("/proc/meminfo", "SwapFree");
	long out0 = proc_figure("/proc/vmstat", "pswpout"), in0 = proc_figure("/proc/vmstat", "pswpin");
	CHECK(swap_free_kb == 32760 && out0 >= 0 && in0 >= 0);
	sysctl_set("/proc/sys/vm/overcommit_memory", "1");
	int up[2], down[2];
	CHECK(pipe(up) == 0 && pipe(down) == 0);
	pid_t hog = fork();
	CHECK(hog >= 0);
	if (hog == 0)
		swap_hog((size_t)(free_kb + swap_free_kb * 3 / 4) * 1024, up[1], down[0]);
	char c;
	CHECK(read(up[0], &c, 1) == 1);
	CHECK(proc_figure("/proc/vmstat", "pswpout") > out0);
	CHECK(proc_figure("/proc/vmstat", "pswpin") > in0);
	CHECK(proc_figure("/proc/meminfo", "SwapFree") < swap_free_kb);
	CHECK(proc_figure("/proc/meminfo", "SwapCached") > 0);
	/* The hog's own map counts what went out. */
	char smaps[64];
	snprintf(smaps, sizeof(smaps), "/proc/%d/smaps", (int)hog);
	FILE *f = fopen(smaps, "r");
	CHECK(f != NULL);
	long swapped_kb = 0, kb;
	char line[256];
	while (fgets(line, sizeof(line), f))
		if (sscanf(line, "Swap: %ld kB", &kb) == 1)
			swapped_kb += kb;
	fclose(f);
	CHECK(swapped_kb > 0);
	CHECK(write(down[1], &c, 1) == 1 && read(up[0], &c, 1) == 1);
	/* Swapoff brings the hog's kept pages back while it lives. */
	CHECK(swap_bb(out, sizeof(out), (char *[]){"swapoff", "/t/swap", NULL}) == 0);
	CHECK(proc_figure("/proc/meminfo", "SwapTotal") == 0);
	CHECK(write(down[1], &c, 1) == 1);
	int status;
	CHECK(waitpid(hog, &status, 0) == hog);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	sysctl_set("/proc/sys/vm/overcommit_memory", "0");
	close(up[0]);
	close(up[1]);
	close(down[0]);
	close(down[1]);
	CHECK(swap_call(SYS_swapon, "/t/swap") == 0);
	CHECK(proc_figure("/proc/meminfo", "SwapFree") == 32760);

	/* Refusals. */
	CHECK(swap_call(SYS_swapon, "/t/swap") == -EBUSY);
	CHECK(swap_call(SYS_swapoff, "/t/data") == -EINVAL);
	unlink("/swap_null");
	CHECK(mknod("/swap_null", S_IFCHR | 0666, makedev(1, 3)) == 0);
	CHECK(swap_call(SYS_swapon, "/swap_null") == -EINVAL);
	CHECK(swap_call(SYS_swapon, "/t/data") == -EINVAL); /* no header */
	fd = open("/swap_ramfs", O_CREAT | O_RDWR | O_TRUNC, 0600);
	CHECK(fd >= 0 && ftruncate(fd, 1 << 20) == 0);
	close(fd);
	CHECK(swap_bb(out, sizeof(out), (char *[]){"mkswap", "/swap_ramfs", NULL}) == 0);
	CHECK(swap_call(SYS_swapon, "/swap_ramfs") == -EINVAL); /* holes */
	pid_t user = fork();
	CHECK(user >= 0);
	if (user == 0)
		_exit(setuid(1000) == 0 && swap_call(SYS_swapoff, "/t/swap") == -EPERM &&
		      swap_call(SYS_swapon, "/t/data") == -EPERM ? 0 : 1);
	CHECK(waitpid(user, &status, 0) == user && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(swap_call(SYS_swapoff, "/t/swap") == 0);
	CHECK(swap_call(SYS_swapoff, "/t/swap") == -EINVAL);
	/* A hole in the file. */
	sync();
	CHECK(umount("/t") == 0);
	CHECK(mount("tstore", "/t", "tstore", 0, "hole=5") == 0);
	CHECK(swap_call(SYS_swapon, "/t/swap") == -EINVAL);
	CHECK(umount("/t") == 0);
	unlink("/swap_null");
	unlink("/swap_ramfs");
}

/* Memory: swap on a whole SATA disk (a blank image the host made, on q35's
 * own controller): mkswap, swapon, a hog of free memory and three quarters
 * of the swap out and back, swapoff. */
static void case_swap_disk(void)
{
	char out[2048];
	mount_proc();
	unlink("/swap_sda");
	CHECK(mknod("/swap_sda", S_IFBLK | 0600, makedev(8, 0)) == 0);
	CHECK(swap_bb(out, sizeof(out), (char *[]){"mkswap", "/swap_sda", NULL}) == 0);
	int on = swap_bb(out, sizeof(out), (char *[]){"swapon", "/swap_sda", NULL});
	if (on)
		printf("swapon: %s\n", out);
	CHECK(on == 0);
	long swap_kb = proc_figure("/proc/meminfo", "SwapTotal");
	CHECK(swap_kb > 60000);
	int fd = open("/proc/swaps", O_RDONLY);
	CHECK(fd >= 0);
	ssize_t n = read(fd, out, sizeof(out) - 1);
	close(fd);
	CHECK(n > 0);
	out[n] = 0;
	char line[128];
	snprintf(line, sizeof(line), "\n/swap_sda%*s%s\t%ld\t0\t-1\n", 40 - 9, " ", "partition", swap_kb);
	CHECK(strstr(out, line) != NULL);

	long free_kb = proc_figure("/proc/meminfo", "MemFree");
	long out0 = proc_figure("/proc/vmstat", "pswpout"), in0 = proc_figure("/proc/vmstat", "pswpin");
	sysctl_set("/proc/sys/vm/overcommit_memory", "1");
	int up[2], down[2];
	CHECK(pipe(up) == 0 && pipe(down) == 0);
	pid_t hog = fork();
	CHECK(hog >= 0);
	if (hog == 0)
		swap_hog((size_t)(free_kb + swap_kb * 3 / 4) * 1024, up[1], down[0]);
	char c;
	CHECK(read(up[0], &c, 1) == 1);
	CHECK(proc_figure("/proc/vmstat", "pswpout") > out0);
	CHECK(proc_figure("/proc/vmstat", "pswpin") > in0);
	CHECK(proc_figure("/proc/meminfo", "SwapFree") < swap_kb);
	CHECK(write(down[1], &c, 1) == 1 && read(up[0], &c, 1) == 1);
	/* Swapoff reads the hog's kept pages back from the disk. */
	CHECK(swap_bb(out, sizeof(out), (char *[]){"swapoff", "/swap_sda", NULL}) == 0);
	CHECK(proc_figure("/proc/meminfo", "SwapTotal") == 0);
	CHECK(write(down[1], &c, 1) == 1);
	int status;
	CHECK(waitpid(hog, &status, 0) == hog);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	sysctl_set("/proc/sys/vm/overcommit_memory", "0");
	close(up[0]);
	close(up[1]);
	close(down[0]);
	close(down[1]);
	/* The area is the disk's: once off, swapon finds its header again. */
	CHECK(swap_call(SYS_swapon, "/swap_sda") == 0);
	CHECK(swap_call(SYS_swapon, "/swap_sda") == -EBUSY);
	CHECK(swap_call(SYS_swapoff, "/swap_sda") == 0);
	unlink("/swap_sda");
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

/* Network block device 0, served by a child over a local stream socket
 * pair from a ramfs file, in the wire format or with a chosen fault. */
#include <quarn/nbd.h>
#define NBD_SIZE (4 * BLK_MIB)
#define NBD_GOT_DISCONNECT 10 /* the server's status after a 28-byte disconnect header */
enum { NBD_SERVE, NBD_LE_MAGIC, NBD_BAD_HANDLE, NBD_ERROR_REPLY, NBD_STALL, NBD_LE_MAGIC_THEN_STALL };

static int inet_klog_count(const char *text);

static int nbd_full(int fd, void *buf, size_t n, int writing)
{
	for (size_t done = 0; done < n;) {
		ssize_t r = writing ? write(fd, (char *)buf + done, n - done) : read(fd, (char *)buf + done, n - done);
		if (r <= 0)
			return -1;
		done += r;
	}
	return 0;
}

static unsigned long long nbd_get_be(const unsigned char *p, int n)
{
	unsigned long long v = 0;
	for (int i = 0; i < n; i++)
		v = v << 8 | p[i];
	return v;
}

static void nbd_put_be32(unsigned char *p, unsigned v)
{
	for (int i = 0; i < 4; i++)
		p[i] = (unsigned char)(v >> (24 - 8 * i));
}

static void nbd_server(int sock, int file, int mode)
{
	if (mode == NBD_STALL)
		for (;;)
			pause();
	for (;;) {
		unsigned char h[28], r[16];
		if (nbd_full(sock, h, sizeof(h), 0))
			_exit(1);
		unsigned type = nbd_get_be(h + 4, 4), len = nbd_get_be(h + 24, 4);
		unsigned long long from = nbd_get_be(h + 16, 8);
		if (nbd_get_be(h, 4) != NBD_REQUEST_MAGIC)
			_exit(2);
		if (type == NBD_CMD_DISC)
			_exit(from == 0 && len == 0 ? NBD_GOT_DISCONNECT : 3);
		if (mode == NBD_LE_MAGIC_THEN_STALL) {
			/* answered before the data: the sender stays stuck on a full socket */
			unsigned char bad[16] = {0x98, 0x66, 0x44, 0x67};
			if (nbd_full(sock, bad, sizeof(bad), 1))
				_exit(7);
			for (;;)
				pause();
		}
		if (len > 16 * BLK_MIB || from + len > NBD_SIZE)
			_exit(4);
		unsigned char *buf = calloc(1, len + 1);
		if (!buf)
			_exit(5);
		if (type == NBD_CMD_WRITE && (nbd_full(sock, buf, len, 0) || pwrite(file, buf, len, from) != len))
			_exit(6);
		nbd_put_be32(r, NBD_REPLY_MAGIC);
		nbd_put_be32(r + 4, mode == NBD_ERROR_REPLY);
		memcpy(r + 8, h + 8, 8);
		if (mode == NBD_LE_MAGIC)
			memcpy(r, "\x98\x66\x44\x67", 4);
		if (mode == NBD_BAD_HANDLE)
			r[8] ^= 0x5a;
		if (nbd_full(sock, r, sizeof(r), 1))
			_exit(7);
		if (type == NBD_CMD_READ && mode == NBD_SERVE &&
		    (pread(file, buf, len, from) != len || nbd_full(sock, buf, len, 1)))
			_exit(8);
		free(buf);
	}
}

struct nbd_session {
	int dev;
	pid_t server, doit;
};

static int nbd_pid_file_exists(void) { return access("/sys/block/nbd0/pid", F_OK) == 0; }

/* Hands one end of a pair to nbd0 and serves the other; do-it runs in a
 * second child whose exit status is its errno. */
static int nbd_start(struct nbd_session *s, int file, int mode)
{
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv))
		return -1;
	s->server = fork();
	if (s->server == 0) {
		close(sv[0]);
		nbd_server(sv[1], file, mode);
	}
	close(sv[1]);
	if (s->server < 0 || ioctl(s->dev, NBD_SET_SOCK, sv[0]) || ioctl(s->dev, NBD_SET_SIZE, NBD_SIZE))
		return -1;
	close(sv[0]);
	s->doit = fork();
	if (s->doit == 0)
		_exit(ioctl(s->dev, NBD_DO_IT, 0) == 0 ? 0 : errno);
	for (int i = 0; i < 500 && !nbd_pid_file_exists(); i++)
		usleep(10000);
	return s->doit > 0 && nbd_pid_file_exists() ? 0 : -1;
}

/* The exit statuses of do-it (its errno) and of the server, which ends by
 * itself unless it stalls. */
static void nbd_finish(struct nbd_session *s, int *doit_errno, int *server_status, int stalled)
{
	int st = 0;
	*doit_errno = waitpid(s->doit, &st, 0) == s->doit && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	if (stalled)
		kill(s->server, SIGKILL);
	*server_status = waitpid(s->server, &st, 0) == s->server && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

/* 1 when mounted here, for nbd_umount_sys. */
static int nbd_mount_sys(void)
{
	if (access("/sys/block", F_OK) == 0)
		return 0;
	CHECK(mount("sysfs", "/sys", "sysfs", 0, NULL) == 0);
	return 1;
}

static void nbd_umount_sys(int mounted)
{
	if (mounted)
		CHECK(umount("/sys") == 0);
}

/* The unit's controls before any connection: sizes, refusals, and a read
 * with no socket failed at once. */
static void case_nbd_controls(void)
{
	static char buf[256];
	int sys = nbd_mount_sys();
	CHECK(block_read("/sys/block/nbd0/queue/scheduler", buf, sizeof(buf)) > 0 &&
	      !strcmp(buf, "noop anticipatory [deadline] cfq \n"));
	CHECK(blk_node("/blk_nbd0", 43, 0) == 0);
	int dev = open("/blk_nbd0", O_RDWR);
	CHECK(dev >= 0);
	CHECK(ioctl(dev, NBD_SET_SIZE, 1000000) == 0);
	CHECK(block_read("/sys/block/nbd0/size", buf, sizeof(buf)) > 0 && !strcmp(buf, "1952\n"));
	CHECK(lseek(dev, 0, SEEK_END) == 999424);
	static const unsigned long bad_blksize[] = {0, 256, 1000, 8192};
	for (size_t i = 0; i < sizeof(bad_blksize) / sizeof(bad_blksize[0]); i++) {
		errno = 0;
		CHECK(ioctl(dev, NBD_SET_BLKSIZE, bad_blksize[i]) == -1 && errno == EINVAL);
	}
	errno = 0;
	CHECK(ioctl(dev, NBD_SET_SIZE_BLOCKS, ~0UL) == -1 && errno == EINVAL);
	CHECK(lseek(dev, 0, SEEK_END) == 999424);
	CHECK(ioctl(dev, NBD_SET_BLKSIZE, 4096) == 0 && ioctl(dev, NBD_SET_SIZE, 9216) == 0);
	CHECK(lseek(dev, 0, SEEK_END) == 8192);
	CHECK(ioctl(dev, NBD_SET_BLKSIZE, 1024) == 0 && ioctl(dev, NBD_SET_SIZE_BLOCKS, 64) == 0);
	CHECK(lseek(dev, 0, SEEK_END) == 65536);

	errno = 0;
	CHECK(ioctl(dev, NBD_DISCONNECT, 0) == -1 && errno == EINVAL);
	errno = 0;
	CHECK(ioctl(dev, NBD_DO_IT, 0) == -1 && errno == EINVAL);
	errno = 0;
	CHECK(ioctl(dev, NBD_SET_SOCK, dev) == -1 && errno == EINVAL);
	errno = 0;
	CHECK(ioctl(dev, NBD_SET_SOCK, 999) == -1 && errno == EINVAL);
	errno = 0;
	CHECK(ioctl(dev, 0xAB42, 0) == -1 && errno == EINVAL);

	pid_t child = fork();
	if (child == 0) {
		if (setuid(1000))
			_exit(1);
		_exit(ioctl(dev, NBD_SET_SIZE, 4096) == -1 && errno == EPERM ? 0 : 2);
	}
	int st;
	CHECK(waitpid(child, &st, 0) == child && WIFEXITED(st) && WEXITSTATUS(st) == 0);

	int closed = inet_klog_count("nbd0: Attempted send on closed socket");
	int direct = open("/blk_nbd0", O_RDONLY | O_DIRECT);
	unsigned char *b = blk_buffer(4096, 0);
	CHECK(direct >= 0 && b);
	errno = 0;
	CHECK(pread(direct, b, 4096, 0) == -1 && errno == EIO);
	CHECK(inet_klog_count("nbd0: Attempted send on closed socket") > closed);
	CHECK(ioctl(dev, NBD_SET_SIZE, 0) == 0);
	free(b);
	close(direct);
	close(dev);
	unlink("/blk_nbd0");
	nbd_umount_sys(sys);
}

/* Direct and cached transfers through nbd0 reach the served file; the pid
 * file names do-it's task; a disconnect sends the server a 28-byte
 * header of type 2 and ends the connection with the size cleared. */
static void case_nbd_serves_a_file(void)
{
	static char text[64];
	int sys = nbd_mount_sys();
	int file = open("/blk_nbdfile", O_RDWR | O_CREAT | O_TRUNC, 0600);
	unsigned char *pat = blk_buffer(NBD_SIZE, 0), *back = blk_buffer(NBD_SIZE, 0);
	CHECK(file >= 0 && pat && back);
	for (size_t i = 0; i < NBD_SIZE; i++)
		pat[i] = (unsigned char)(i * 31 + (i >> 9));
	CHECK(pwrite(file, pat, NBD_SIZE, 0) == NBD_SIZE);
	CHECK(blk_node("/blk_nbd0", 43, 0) == 0);
	struct nbd_session s = {open("/blk_nbd0", O_RDWR)};
	CHECK(s.dev >= 0);
	CHECK(nbd_start(&s, file, NBD_SERVE) == 0);
	snprintf(text, sizeof(text), "%d\n", (int)s.doit);
	static char pid[64];
	CHECK(block_read("/sys/block/nbd0/pid", pid, sizeof(pid)) > 0 && !strcmp(pid, text));
	errno = 0;
	CHECK(ioctl(s.dev, NBD_SET_SOCK, s.dev) == -1 && errno == EBUSY);

	int direct = open("/blk_nbd0", O_RDWR | O_DIRECT);
	CHECK(direct >= 0);
	CHECK(pread(direct, back, NBD_SIZE, 0) == NBD_SIZE && memcmp(back, pat, NBD_SIZE) == 0);
	for (size_t i = 0; i < BLK_MIB; i++)
		pat[3 * BLK_MIB / 2 + i] = (unsigned char)~pat[i];
	CHECK(pwrite(direct, pat + 3 * BLK_MIB / 2, BLK_MIB, 3 * BLK_MIB / 2) == BLK_MIB);
	CHECK(pread(file, back, NBD_SIZE, 0) == NBD_SIZE && memcmp(back, pat, NBD_SIZE) == 0);
	memset(back, 0, NBD_SIZE);
	CHECK(pread(direct, back, NBD_SIZE, 0) == NBD_SIZE && memcmp(back, pat, NBD_SIZE) == 0);
	close(direct);

	/* Cached: written back on fsync, and a region never cached read from the server. */
	int cached = open("/blk_nbd0", O_RDWR);
	CHECK(cached >= 0);
	memset(pat + 12288, 0xc3, 65536 + 100);
	CHECK(pwrite(cached, pat + 12288, 65536 + 100, 12288) == 65536 + 100);
	CHECK(fsync(cached) == 0);
	CHECK(pread(file, back, NBD_SIZE, 0) == NBD_SIZE && memcmp(back, pat, NBD_SIZE) == 0);
	close(cached);
	memset(pat + 3 * BLK_MIB, 0x3c, 8192);
	CHECK(pwrite(file, pat + 3 * BLK_MIB, 8192, 3 * BLK_MIB) == 8192);
	cached = open("/blk_nbd0", O_RDONLY);
	CHECK(cached >= 0);
	CHECK(pread(cached, back, 8192, 3 * BLK_MIB) == 8192 && memcmp(back, pat + 3 * BLK_MIB, 8192) == 0);
	close(cached);

	/* busybox dd: a cached write at block 100 made durable by conv=fsync,
	 * then a direct copy of the unit whose md5sum is the served file's. */
	int src = blk_backing_file("/blk_nbdsrc", 65536, 0x77);
	CHECK(src >= 0);
	close(src);
	static char out[512];
	char *const argv[] = {"sh", "-c",
			      "bb=/bb/busybox; $bb dd if=/blk_nbdsrc of=/blk_nbd0 bs=4096 seek=100 conv=fsync,notrunc "
			      "2>/dev/null && $bb dd if=/blk_nbd0 of=/blk_nbdcopy bs=65536 iflag=direct 2>/dev/null && "
			      "$bb md5sum /blk_nbdcopy /blk_nbdfile",
			      NULL};
	pid_t sh;
	int status = run_captured_argv("/bb/sh", argv, out, sizeof(out), &sh);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(strlen(out) > 66 && !memcmp(out, strchr(out, '\n') + 1, 32));
	memset(pat + 409600, 0x77, 65536);
	CHECK(pread(file, back, NBD_SIZE, 0) == NBD_SIZE && memcmp(back, pat, NBD_SIZE) == 0);
	unlink("/blk_nbdsrc");
	unlink("/blk_nbdcopy");

	CHECK(ioctl(s.dev, NBD_DISCONNECT, 0) == 0);
	int doit_errno, server_status;
	nbd_finish(&s, &doit_errno, &server_status, 0);
	CHECK(server_status == NBD_GOT_DISCONNECT);
	CHECK(doit_errno == EPIPE);
	CHECK(!nbd_pid_file_exists());
	CHECK(block_read("/sys/block/nbd0/size", text, sizeof(text)) > 0 && !strcmp(text, "0\n"));
	CHECK(lseek(s.dev, 0, SEEK_END) == 0);

	/* Cleared from here while do-it serves: the connection ends, and the
	 * unit takes a socket again. */
	CHECK(nbd_start(&s, file, NBD_SERVE) == 0);
	CHECK(ioctl(s.dev, NBD_CLEAR_SOCK, 0) == 0);
	nbd_finish(&s, &doit_errno, &server_status, 0);
	CHECK(doit_errno == EPIPE || doit_errno == EINVAL);
	CHECK(server_status == 1);
	CHECK(!nbd_pid_file_exists());
	CHECK(nbd_start(&s, file, NBD_SERVE) == 0);
	direct = open("/blk_nbd0", O_RDONLY | O_DIRECT);
	CHECK(direct >= 0 && pread(direct, back, 8192, 0) == 8192 && memcmp(back, pat, 8192) == 0);
	close(direct);
	CHECK(ioctl(s.dev, NBD_DISCONNECT, 0) == 0);
	nbd_finish(&s, &doit_errno, &server_status, 0);
	CHECK(server_status == NBD_GOT_DISCONNECT);
	close(s.dev);
	close(file);
	free(pat);
	free(back);
	unlink("/blk_nbdfile");
	unlink("/blk_nbd0");
	nbd_umount_sys(sys);
}

/* A server's faults: the reply's magic in little-endian order, a handle
 * nothing was sent with, an error, a stall past the send time-out, and a
 * wrong reply while a write is stuck on the full socket. */
static void case_nbd_faulty_servers(void)
{
	static const struct {
		int mode;
		int doit_errno; /* 0: the connection lasts until the disconnect */
		const char *log;
	} faults[] = {
		{NBD_LE_MAGIC, EPROTO, "nbd0: Wrong magic (0x98664467)"},
		{NBD_BAD_HANDLE, EBADR, "nbd0: Unexpected reply ("},
		{NBD_ERROR_REPLY, 0, "nbd0: Other side returned error (1)"},
		{NBD_STALL, EPIPE, "nbd: killing hung xmit (nbd0, pid: "},
		{NBD_LE_MAGIC_THEN_STALL, EPROTO, "nbd0: Wrong magic (0x98664467)"},
	};
	int sys = nbd_mount_sys();
	int file = blk_backing_file("/blk_nbdfile", NBD_SIZE, 0x11);
	unsigned char *buf = blk_buffer(NBD_SIZE, 0);
	CHECK(file >= 0 && buf);
	CHECK(blk_node("/blk_nbd0", 43, 0) == 0);
	for (size_t i = 0; i < sizeof(faults) / sizeof(faults[0]); i++) {
		int seen = inet_klog_count(faults[i].log);
		struct nbd_session s = {open("/blk_nbd0", O_RDWR)};
		CHECK(s.dev >= 0);
		if (faults[i].mode == NBD_STALL)
			CHECK(ioctl(s.dev, NBD_SET_TIMEOUT, 5) == 0);
		CHECK(nbd_start(&s, file, faults[i].mode) == 0);
		int direct = open("/blk_nbd0", O_RDWR | O_DIRECT);
		CHECK(direct >= 0);
		errno = 0;
		if (faults[i].mode == NBD_STALL || faults[i].mode == NBD_LE_MAGIC_THEN_STALL)
			CHECK(pwrite(direct, buf, NBD_SIZE, 0) == -1 && errno == EIO);
		else
			CHECK(pread(direct, buf, 4096, 0) == -1 && errno == EIO);
		close(direct);
		if (!faults[i].doit_errno)
			CHECK(ioctl(s.dev, NBD_DISCONNECT, 0) == 0);
		int doit_errno, server_status;
		nbd_finish(&s, &doit_errno, &server_status,
			   faults[i].mode == NBD_STALL || faults[i].mode == NBD_LE_MAGIC_THEN_STALL);
		CHECK(doit_errno == (faults[i].doit_errno ? faults[i].doit_errno : EPIPE));
		CHECK(inet_klog_count(faults[i].log) > seen);
		CHECK(ioctl(s.dev, NBD_SET_TIMEOUT, 0) == 0);
		close(s.dev);
	}
	close(file);
	free(buf);
	unlink("/blk_nbdfile");
	unlink("/blk_nbd0");
	nbd_umount_sys(sys);
}

/* Under nbd.max_part=15: the served table gives partitions at the first
 * open after set-sock, and they go when the connection ends. */
static void case_nbd_partitions(void)
{
	static char text[64];
	int sys = nbd_mount_sys();
	int file = blk_backing_file("/blk_nbdfile", NBD_SIZE, 0);
	CHECK(file >= 0);
	unsigned char sector[512];
	memset(sector, 0, sizeof(sector));
	blk_put_entry(sector, 0, 0x83, 2048, 4096);
	CHECK(pwrite(file, sector, 512, 0) == 512);
	CHECK(blk_node("/blk_nbd0", 43, 0) == 0);
	struct nbd_session s = {open("/blk_nbd0", O_RDWR)};
	CHECK(s.dev >= 0);
	CHECK(nbd_start(&s, file, NBD_SERVE) == 0);
	int again = open("/blk_nbd0", O_RDONLY);
	CHECK(again >= 0);
	CHECK(block_read("/sys/block/nbd0/nbd0p1/start", text, sizeof(text)) > 0 && !strcmp(text, "2048\n"));
	CHECK(block_read("/sys/block/nbd0/nbd0p1/size", text, sizeof(text)) > 0 && !strcmp(text, "4096\n"));
	close(again);
	CHECK(ioctl(s.dev, NBD_DISCONNECT, 0) == 0);
	int doit_errno, server_status;
	nbd_finish(&s, &doit_errno, &server_status, 0);
	CHECK(server_status == NBD_GOT_DISCONNECT);
	CHECK(access("/sys/block/nbd0/nbd0p1", F_OK) != 0);
	close(s.dev);
	close(file);
	unlink("/blk_nbdfile");
	unlink("/blk_nbd0");
	nbd_umount_sys(sys);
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

static int mount_sys(void);

/* /bsg0 for the test image's request-queue disk: another machine's own
 * devices (q35's SATA CD drive) may take the first minor. */
static int bsg_node(void)
{
	char text[64];
	int mounted = mount_sys();
	long n = block_read("/sys/block/reqdisk0/queue/bsg/dev", text, sizeof(text));
	if (mounted == 1)
		umount("/sys");
	unsigned int major, minor;
	if (n <= 0 || sscanf(text, "%u:%u", &major, &minor) != 2)
		return -1;
	unlink("/bsg0");
	return mknod("/bsg0", S_IFCHR | 0600, makedev(major, minor)) ? -1 : 0;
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

static int sysv_read_file(const char *path, char *buf, size_t size);
/* Huge pages: hugetlbfs at /h, the pool's files and sysctls, reservations,
 * copy-on-write after fork, and System V segments with SHM_HUGETLB. */
#define HUGETLBFS_MAGIC_NUMBER 0x958458f6
#define HUGE_SIZE (2ul << 20)
#define HUGE_SYSFS "/sys/kernel/mm/hugepages/hugepages-2048kB/"

/* A /proc/meminfo figure by its label, or -1. */
static long huge_meminfo(const char *label)
{
	static char text[4096];
	int fd = open("/proc/meminfo", O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, text, sizeof(text) - 1);
	close(fd);
	text[n > 0 ? n : 0] = 0;
	char *at = strstr(text, label);
	return at ? strtol(at + strlen(label), NULL, 10) : -1;
}

/* 0, or the errno of the write. */
static int huge_write(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return errno;
	ssize_t n = write(fd, text, strlen(text));
	int err = n < 0 ? errno : 0;
	close(fd);
	return err;
}

static int huge_counts(long total, long free_pages, long rsvd, long surp)
{
	return huge_meminfo("HugePages_Total:") == total && huge_meminfo("HugePages_Free:") == free_pages &&
	       huge_meminfo("HugePages_Rsvd:") == rsvd && huge_meminfo("HugePages_Surp:") == surp;
}

static void case_hugetlbfs_files(void)
{
	mount_proc();
	CHECK(mount_sys() >= 0);
	mkdir("/h", 0755);
	CHECK(mount("none", "/h", "hugetlbfs", 0, NULL) == 0);
	CHECK(huge_write("/proc/sys/vm/nr_overcommit_hugepages", "0") == 0);
	CHECK(huge_write("/proc/sys/vm/nr_hugepages", "8") == 0);
	CHECK(huge_counts(8, 8, 0, 0) && huge_meminfo("Hugepagesize:") == 2048);
	char text[64];
	CHECK(sysv_read_file(HUGE_SYSFS "nr_hugepages", text, sizeof(text)) > 0 && strcmp(text, "8\n") == 0);
	CHECK(huge_write(HUGE_SYSFS "nr_hugepages", "abc") == EINVAL);
	CHECK(huge_write(HUGE_SYSFS "nr_hugepages", "8 x") == EINVAL);
	CHECK(huge_meminfo("HugePages_Total:") == 8);
	struct statfs sf;
	CHECK(statfs("/h", &sf) == 0 && sf.f_type == HUGETLBFS_MAGIC_NUMBER && sf.f_bsize == (long)HUGE_SIZE);
	CHECK(sf.f_blocks == 0);

	/* A shared map reserves its pages; a touch takes one; another
	 * process sees it. */
	int fd = open("/h/f", O_CREAT | O_RDWR, 0600);
	CHECK(fd >= 0);
	char *p = mmap(NULL, 2 * HUGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(p != MAP_FAILED && (uintptr_t)p % HUGE_SIZE == 0);
	CHECK(huge_counts(8, 8, 2, 0));
	p[0] = 'x';
	CHECK(huge_counts(8, 7, 1, 0));
	pid_t child = fork();
	if (child == 0) {
		int cfd = open("/h/f", O_RDWR);
		char *q = cfd < 0 ? MAP_FAILED : mmap(NULL, 2 * HUGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, cfd, 0);
		if (q == MAP_FAILED || q[0] != 'x')
			_exit(1);
		q[4096] = 'y';
		_exit(0);
	}
	int status;
	CHECK(child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(p[4096] == 'y' && huge_counts(8, 7, 1, 0));

	/* read() sees the pages and zeros in holes; write() and odd sizes
	 * and offsets are refused. */
	static char buf[8192];
	CHECK(pread(fd, buf, sizeof(buf), 0) == (ssize_t)sizeof(buf) && buf[0] == 'x' && buf[4096] == 'y');
	memset(buf, 1, sizeof(buf));
	CHECK(pread(fd, buf, sizeof(buf), HUGE_SIZE) == (ssize_t)sizeof(buf));
	CHECK(buf[0] == 0 && buf[8191] == 0 && huge_counts(8, 7, 1, 0));
	CHECK(write(fd, "a", 1) == -1 && errno == EINVAL);
	CHECK(mmap(NULL, HUGE_SIZE, PROT_READ, MAP_SHARED, fd, 4096) == MAP_FAILED && errno == EINVAL);
	CHECK(mmap((void *)0x600000001000ul, HUGE_SIZE, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED &&
	      errno == EINVAL);
	CHECK(ftruncate(fd, 3ul << 20) == -1 && errno == EINVAL);

	/* Residency, locking (which faults in through get_user_pages) and
	 * protection changes work on the huge entries; a split must keep to
	 * whole pages. */
	static unsigned char vec[1024];
	CHECK(mincore(p, 2 * HUGE_SIZE, vec) == 0 && vec[0] == 1 && vec[511] == 1 && vec[512] == 0);
	CHECK(mlock(p, 2 * HUGE_SIZE) == 0 && huge_counts(8, 6, 0, 0) && munlock(p, 2 * HUGE_SIZE) == 0);
	CHECK(mincore(p, 2 * HUGE_SIZE, vec) == 0 && vec[512] == 1);
	CHECK(mprotect(p + 4096, HUGE_SIZE, PROT_READ) == -1 && errno == EINVAL);
	child = fork();
	if (child == 0) {
		if (mprotect(p, HUGE_SIZE, PROT_READ) != 0 || p[0] != 'x')
			_exit(1);
		p[0] = 'w';
		_exit(2);
	}
	CHECK(child > 0 && waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
	CHECK(p[0] == 'x');
	CHECK(munmap(p, 2 * HUGE_SIZE) == 0 && close(fd) == 0 && unlink("/h/f") == 0);
	CHECK(huge_counts(8, 8, 0, 0));

	/* Beyond the free pool (no overcommit) and beyond a mount's quota. */
	fd = open("/h/big", O_CREAT | O_RDWR, 0600);
	CHECK(fd >= 0);
	CHECK(mmap(NULL, 9 * HUGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED && errno == ENOMEM);
	CHECK(close(fd) == 0 && unlink("/h/big") == 0 && huge_counts(8, 8, 0, 0));
	mkdir("/h2", 0755);
	CHECK(mount("none", "/h2", "hugetlbfs", 0, "size=4M,mode=7777") == 0);
	struct stat st;
	CHECK(stat("/h2", &st) == 0 && (st.st_mode & 07777) == 01777);
	CHECK(statfs("/h2", &sf) == 0 && sf.f_blocks == 2 && sf.f_bfree == 2);
	fd = open("/h2/q", O_CREAT | O_RDWR, 0600);
	CHECK(fd >= 0);
	CHECK(mmap(NULL, 3 * HUGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED && errno == ENOMEM);
	p = mmap(NULL, 2 * HUGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(p != MAP_FAILED && statfs("/h2", &sf) == 0 && sf.f_bfree == 0);
	CHECK(munmap(p, 2 * HUGE_SIZE) == 0 && close(fd) == 0 && unlink("/h2/q") == 0);
	CHECK(statfs("/h2", &sf) == 0 && sf.f_bfree == 2 && umount("/h2") == 0);
	/* An inode limit of 2: the root and one file. */
	CHECK(mount("none", "/h2", "hugetlbfs", 0, "nr_inodes=2") == 0);
	fd = open("/h2/a", O_CREAT | O_RDWR, 0600);
	CHECK(fd >= 0 && close(fd) == 0);
	CHECK(open("/h2/b", O_CREAT | O_RDWR, 0600) == -1 && errno == ENOSPC);
	CHECK(unlink("/h2/a") == 0 && (fd = open("/h2/b", O_CREAT | O_RDWR, 0600)) >= 0 && close(fd) == 0);
	CHECK(unlink("/h2/b") == 0 && umount("/h2") == 0);

	/* A pool shrunk below its pages in use keeps them as surplus until
	 * they are freed. */
	fd = open("/h/s", O_CREAT | O_RDWR, 0600);
	p = mmap(NULL, 2 * HUGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(fd >= 0 && p != MAP_FAILED);
	p[0] = p[HUGE_SIZE] = 1;
	CHECK(huge_write("/proc/sys/vm/nr_hugepages", "0") == 0);
	CHECK(huge_counts(2, 0, 0, 2));
	CHECK(munmap(p, 2 * HUGE_SIZE) == 0 && close(fd) == 0 && unlink("/h/s") == 0);
	CHECK(huge_counts(0, 0, 0, 0));

	/* Bad mounts. */
	static const char *const bad[] = {"foo", "size=abc", "pagesize=3M"};
	for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); i++)
		CHECK(mount("none", "/h2", "hugetlbfs", 0, bad[i]) == -1 && errno == EINVAL);
	CHECK(umount("/h") == 0);
}

/* With one pool page, the owner of a private map keeps its page when its
 * copy-on-write after fork finds no other: the child loses the page and
 * its next touch is a bus error. */
static void case_hugetlb_private_cow(void)
{
	mount_proc();
	mkdir("/h", 0755);
	CHECK(mount("none", "/h", "hugetlbfs", 0, NULL) == 0);
	CHECK(huge_write("/proc/sys/vm/nr_overcommit_hugepages", "0") == 0);
	CHECK(huge_write("/proc/sys/vm/nr_hugepages", "1") == 0 && huge_counts(1, 1, 0, 0));
	int fd = open("/h/c", O_CREAT | O_RDWR, 0600);
	char *p = mmap(NULL, HUGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	CHECK(fd >= 0 && p != MAP_FAILED && huge_counts(1, 1, 1, 0));
	p[0] = 1;
	CHECK(huge_counts(1, 0, 0, 0));
	int go[2];
	CHECK(pipe(go) == 0);
	pid_t child = fork();
	if (child == 0) {
		char c;
		if (read(go[0], &c, 1) != 1)
			_exit(1);
		_exit(p[0] == 1 ? 2 : 3); /* a bus error comes first */
	}
	CHECK(child > 0);
	p[0] = 2;
	CHECK(p[0] == 2 && write(go[1], "g", 1) == 1);
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS);
	say("utest: hugetlb_private_cow: child %d\n", (int)child);
	CHECK(munmap(p, HUGE_SIZE) == 0 && close(fd) == 0 && unlink("/h/c") == 0);
	CHECK(huge_counts(1, 1, 0, 0) && umount("/h") == 0);
	CHECK(huge_write("/proc/sys/vm/nr_hugepages", "0") == 0 && huge_counts(0, 0, 0, 0));
}

/* A System V segment of huge pages reserves at creation and gives back at
 * removal; its attach address is huge-aligned. */
static void case_shm_hugetlb(void)
{
	mount_proc();
	CHECK(huge_write("/proc/sys/vm/nr_hugepages", "4") == 0 && huge_counts(4, 4, 0, 0));
	int id = shmget(IPC_PRIVATE, 2 * HUGE_SIZE, IPC_CREAT | SHM_HUGETLB | 0600);
	CHECK(id >= 0 && huge_counts(4, 4, 2, 0));
	char *p = shmat(id, NULL, 0);
	CHECK(p != (char *)-1 && (uintptr_t)p % HUGE_SIZE == 0);
	p[0] = 5;
	p[HUGE_SIZE + 1] = 6;
	CHECK(huge_counts(4, 2, 0, 0));
	pid_t child = fork();
	if (child == 0)
		_exit(p[0] == 5 && p[HUGE_SIZE + 1] == 6 ? 0 : 1);
	int status;
	CHECK(child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	/* Beyond the pool: refused at creation. */
	CHECK(shmget(IPC_PRIVATE, 4 * HUGE_SIZE, IPC_CREAT | SHM_HUGETLB | 0600) == -1 && errno == ENOMEM);
	CHECK(shmdt(p) == 0 && shmctl(id, IPC_RMID, NULL) == 0);
	CHECK(huge_counts(4, 4, 0, 0));
	CHECK(huge_write("/proc/sys/vm/nr_hugepages", "0") == 0 && huge_counts(0, 0, 0, 0));
}

/* Under hugepagesz=1G hugepages=1: a 1 GiB page maps at the upper level. */
static void case_hugetlb_gigantic_map(void)
{
	mount_proc();
	mkdir("/hg", 0755);
	CHECK(mount("none", "/hg", "hugetlbfs", 0, "pagesize=1G") == 0);
	struct statfs sf;
	CHECK(statfs("/hg", &sf) == 0 && sf.f_bsize == 1l << 30);
	int fd = open("/hg/g", O_CREAT | O_RDWR, 0600);
	char *p = mmap(NULL, 1ul << 30, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(fd >= 0 && p != MAP_FAILED && (uintptr_t)p % (1ul << 30) == 0);
	CHECK(mmap(NULL, HUGE_SIZE, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED && errno == EINVAL);
	CHECK(p[12345] == 0);
	p[0] = 'a';
	p[(1ul << 30) - 1] = 'z';
	pid_t child = fork();
	if (child == 0)
		_exit(p[0] == 'a' && p[(1ul << 30) - 1] == 'z' ? 0 : 1);
	int status;
	CHECK(child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(munmap(p, 1ul << 30) == 0 && close(fd) == 0 && unlink("/hg/g") == 0 && umount("/hg") == 0);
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

/* A directory of the root file system binds like any other: it shows in
 * /proc/mounts, its files appear at the target, and it unmounts. A new
 * mount of the root file system's type stays refused. */
static void case_bind_mount_root_directory(void)
{
	mount_proc();
	char opts[300];
	mkdir("/tmp/bind_src", 0755);
	mkdir("/tmp/bind_at", 0755);
	int fd = open("/tmp/bind_src/f", O_CREAT | O_WRONLY | O_TRUNC, 0644);
	CHECK(fd >= 0 && write(fd, "bound", 5) == 5 && close(fd) == 0);
	CHECK(mount("/tmp/bind_src", "/tmp/bind_at", NULL, MS_BIND, NULL) == 0);
	mount_options_of("/tmp/bind_at", opts, sizeof(opts));
	CHECK(strncmp(opts, "rootfs ", 7) == 0);
	struct stat a, b;
	CHECK(stat("/tmp/bind_src/f", &a) == 0 && stat("/tmp/bind_at/f", &b) == 0);
	CHECK(a.st_ino == b.st_ino && a.st_dev == b.st_dev);
	CHECK(umount("/tmp/bind_at") == 0);
	mount_options_of("/tmp/bind_at", opts, sizeof(opts));
	CHECK(opts[0] == 0 && stat("/tmp/bind_at/f", &b) == -1 && errno == ENOENT);
	/* The root itself binds too. */
	CHECK(mount("/", "/tmp/bind_at", NULL, MS_BIND, NULL) == 0);
	CHECK(stat("/tmp/bind_at/tmp/bind_src/f", &b) == 0 && b.st_ino == a.st_ino);
	CHECK(umount("/tmp/bind_at") == 0);
	CHECK(mount("none", "/tmp/bind_at", "rootfs", 0, NULL) == -1 && errno == EINVAL);
	CHECK(unlink("/tmp/bind_src/f") == 0 && rmdir("/tmp/bind_src") == 0 && rmdir("/tmp/bind_at") == 0);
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

/* A sender blocked on a full datagram queue wakes when the receiver takes
 * one: its send completes without any other event. */
static void case_local_dgram_read_wakes_blocked_sender(void)
{
	struct sockaddr_un rs;
	socklen_t rlen = sun_at(&rs, "qtest-dgram-wake", 1);
	int r = socket(AF_UNIX, SOCK_DGRAM, 0), s = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK(bind(r, (struct sockaddr *)&rs, rlen) == 0);
	/* Connected one way only: the full-queue wait is not skipped for a
	 * receiver's own peer. */
	CHECK(connect(s, (struct sockaddr *)&rs, rlen) == 0);
	int queued = 0;
	while (queued < 64 && send(s, "d", 1, MSG_DONTWAIT) == 1)
		queued++;
	CHECK(queued > 0 && errno == EAGAIN);
	pid_t child = fork();
	if (child == 0)
		_exit(send(s, "w", 1, 0) == 1 ? 0 : 1);
	/* The child is asleep on the queue before the read. */
	usleep(200000);
	int status = 0;
	CHECK(waitpid(child, &status, WNOHANG) == 0);
	char c;
	CHECK(recv(r, &c, 1, MSG_DONTWAIT) == 1);
	pid_t done = 0;
	for (int i = 0; i < 300 && done == 0; i++) {
		done = waitpid(child, &status, WNOHANG);
		if (done == 0)
			usleep(10000);
	}
	if (done == 0) {
		kill(child, SIGKILL);
		(void)waitpid(child, &status, 0);
	}
	CHECK(done == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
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

/* A process that ends holding cycles of passed local sockets leaves none
 * of them: its own last closes collect them, with no later release of any
 * other local socket (this case closes none until it has looked). The
 * child's last descriptor is a datagram socket that holds itself. */
static int unix_inode_listed(unsigned long want)
{
	FILE *f = fopen("/proc/net/unix", "r");
	if (!f)
		return -1;
	char line[256];
	int found = 0;
	while (fgets(line, sizeof(line), f)) {
		unsigned long ino;
		if (sscanf(line, "%*s %*x %*x %*x %*x %*x %lu", &ino) == 1 && ino == want)
			found = 1;
	}
	fclose(f);
	return found;
}

static void case_local_cycle_outlives_its_process(void)
{
	enum { PAIRS = 64 };
	mount_proc();
	int p[2];
	CHECK(pipe(p) == 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		close(p[0]);
		static int sv[PAIRS][2];
		static unsigned long ino[2 * PAIRS];
		for (int i = 0; i < PAIRS; i++) {
			/* Every third a stream pair whose ends each travel over the other. */
			int stream = i % 3 == 1;
			if (socketpair(AF_UNIX, stream ? SOCK_STREAM : SOCK_DGRAM, 0, sv[i]) != 0)
				_exit(2);
			for (int k = 0; k < 2; k++) {
				struct stat st;
				if (fstat(sv[i][k], &st) != 0)
					_exit(3);
				ino[2 * i + k] = st.st_ino;
			}
			if (stream) {
				if (send_fds(sv[i][0], &sv[i][0], 1, NULL, 0) != 1 ||
				    send_fds(sv[i][1], &sv[i][1], 1, NULL, 0) != 1)
					_exit(4);
			} else if (i % 3 == 0 && send_fds(sv[i][0], &sv[i][1], 1, NULL, 0) != 1) {
				/* The receiving end, queued on itself. */
				_exit(5);
			}
		}
		if (write(p[1], ino, sizeof(ino)) != sizeof(ino))
			_exit(6);
		_exit(0);
	}
	close(p[1]);
	static unsigned long ino[2 * PAIRS];
	size_t got = 0;
	ssize_t n;
	while (got < sizeof(ino) && (n = read(p[0], (char *)ino + got, sizeof(ino) - got)) > 0)
		got += n;
	close(p[0]);
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(got == sizeof(ino));
	int left = 0;
	for (int i = 0; i < 2 * PAIRS && got == sizeof(ino); i++)
		if (unix_inode_listed(ino[i]) != 0) {
			say("utest: local_cycle_outlives_its_process: socket %d (inode %lu) still listed\n", i, ino[i]);
			left++;
		}
	CHECK(left == 0);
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
	/* The ceilings are sized from the memory at start-up. */
	int wmem_max = 0, rmem_max = 0;
	FILE *f = fopen("/proc/sys/net/core/wmem_max", "r");
	CHECK(f && fscanf(f, "%d", &wmem_max) == 1);
	if (f)
		fclose(f);
	f = fopen("/proc/sys/net/core/rmem_max", "r");
	CHECK(f && fscanf(f, "%d", &rmem_max) == 1);
	if (f)
		fclose(f);
	const struct {
		int name, set, want;
	} bufs[] = {
		{SO_SNDBUF, 1000, 2048},
		{SO_RCVBUF, 100, 256},
		{SO_SNDBUF, 100000, 200000},
		{SO_SNDBUF, 1 << 30, 2 * wmem_max},
		{SO_RCVBUF, -1, 2 * rmem_max},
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

/* The ramhost unit the boot option "ramhost=" makes: /proc/scsi/scsi
 * lists it, and SG_IO and the SCSI ioctls reach it through its disk. */
static void case_scsi_disk_ioctls(void)
{
	static const char want[] = "Attached devices:\n"
				   "Host: scsi0 Channel: 00 Id: 00 Lun: 00\n"
				   "  Vendor: QUARN    Model: RAMHOST DISK     Rev: 0001\n"
				   "  Type:   Direct-Access                    ANSI  SCSI revision: 05\n";
	char text[512] = {0};
	struct stat st;
	if (stat("/proc/self", &st) != 0)
		CHECK(mount("proc", "/proc", "proc", 0, NULL) == 0);
	int pfd = open("/proc/scsi/scsi", O_RDONLY);
	CHECK(pfd >= 0);
	CHECK(read(pfd, text, sizeof(text) - 1) == (ssize_t)strlen(want));
	CHECK(strcmp(text, want) == 0);
	close(pfd);
	CHECK(blk_node("/blk_sda", 8, 0) == 0);
	int fd = open("/blk_sda", O_RDONLY);
	CHECK(fd >= 0);
	unsigned char cdb[6] = {0x12, 0, 0, 0, 36, 0}, inq[36] = {0}, sense[32];
	struct sg_io_hdr h;
	memset(&h, 0, sizeof(h));
	h.interface_id = 'S';
	h.dxfer_direction = SG_DXFER_FROM_DEV;
	h.cmd_len = sizeof(cdb);
	h.mx_sb_len = sizeof(sense);
	h.dxfer_len = sizeof(inq);
	h.dxferp = (unsigned long)inq;
	h.cmdp = (unsigned long)cdb;
	h.sbp = (unsigned long)sense;
	h.timeout = 5000;
	CHECK(ioctl(fd, SG_IO, &h) == 0);
	CHECK(h.status == 0 && h.host_status == 0 && h.driver_status == 0);
	CHECK(memcmp(inq + 8, "QUARN   RAMHOST DISK    0001", 28) == 0);
	int v = 0;
	CHECK(ioctl(fd, SG_GET_VERSION_NUM, &v) == 0 && v == 30527);
	unsigned int idlun[2] = {1, 1};
	CHECK(ioctl(fd, SCSI_IOCTL_GET_IDLUN, idlun) == 0 && idlun[0] == 0);
	int bus = -1;
	CHECK(ioctl(fd, SCSI_IOCTL_GET_BUS_NUMBER, &bus) == 0 && bus == 0);
	/* A write on a file opened for reading is refused to a user without
	 * the raw-I/O capability; root's passes. */
	unsigned char wcdb[10] = {0x2a, 0, 0, 0, 0, 0, 0, 0, 1, 0}, block[512] = {0};
	h.dxfer_direction = SG_DXFER_TO_DEV;
	h.cmd_len = sizeof(wcdb);
	h.cmdp = (unsigned long)wcdb;
	h.dxfer_len = sizeof(block);
	h.dxferp = (unsigned long)block;
	CHECK(ioctl(fd, SG_IO, &h) == 0 && h.status == 0);
	close(fd);
	unlink("/blk_sda");
}

/* A SATA disk behind AHCI (the 64 MiB image ata_boot.py makes): the
 * host's sector patterns read back through sd, O_DIRECT writes read back,
 * and the commands libata answers itself or passes through. */
static void ata_pattern(unsigned long long lba, unsigned char *out)
{
	char line[64];
	int n = snprintf(line, sizeof(line), "QUARN LBA %016llx ", lba);
	for (int i = 0; i < 512; i++)
		out[i] = line[i % n];
}

static int ata_sg(int fd, const unsigned char *cdb, int cdb_len, int dir, void *buf, int len,
		  unsigned char *sense)
{
	struct sg_io_hdr h;
	memset(&h, 0, sizeof(h));
	memset(sense, 0, 32);
	h.interface_id = 'S';
	h.dxfer_direction = dir;
	h.cmd_len = cdb_len;
	h.mx_sb_len = 32;
	h.dxfer_len = len;
	h.dxferp = (unsigned long)buf;
	h.cmdp = (unsigned long)cdb;
	h.sbp = (unsigned long)sense;
	h.timeout = 10000;
	if (ioctl(fd, SG_IO, &h) != 0)
		return -1;
	return h.status;
}

/* Sense key, ASC and ASCQ of fixed or descriptor sense, as one number. */
static unsigned ata_sense_code(const unsigned char *s)
{
	if ((s[0] & 0x7f) >= 0x72)
		return s[1] << 16 | s[2] << 8 | s[3];
	return (s[2] & 0xf) << 16 | s[12] << 8 | s[13];
}

/* A read that fails once at the disk's sector 2048 (QEMU's blkdebug):
 * error handling retries it and the host's bytes arrive. */
static void case_ata_read_error_once(void)
{
	unsigned char want_sector[512];
	CHECK(blk_node("/blk_sda", 8, 0) == 0);
	int fd = open("/blk_sda", O_RDONLY | O_DIRECT);
	CHECK(fd >= 0);
	unsigned char *buf = blk_buffer(4096, 0);
	CHECK(buf != NULL);
	CHECK(pread(fd, buf, 4096, 2048 * 512LL) == 4096);
	ata_pattern(2048, want_sector);
	CHECK(memcmp(buf, want_sector, 512) == 0);
	/* Its neighbours and the disk afterwards read right. */
	CHECK(pread(fd, buf, 4096, 0) == 4096);
	CHECK(pread(fd, buf, 4096, 131064 * 512LL) == 4096);
	ata_pattern(131071, want_sector);
	CHECK(memcmp(buf + 3584, want_sector, 512) == 0);
	close(fd);
	free(buf);
	unlink("/blk_sda");
}

/* A 3 TiB disk (sparse on the host, no table): the host's sectors on
 * both sides of the 28-bit and 32-bit limits and the last one, 64 KiB
 * written below and across each limit, the two READ CAPACITY forms and a cache
 * flush through SG_IO. */
static void case_ata_big_disk(void)
{
	static const unsigned long long last = 3ull * 1024 * 1024 * 1024 * 2 - 1;
	static const unsigned long long lbas[] = {(1ull << 28) - 1, 1ull << 28, (1ull << 32) + 7, last};
	unsigned char want_sector[512], sense[32];
	CHECK(blk_node("/blk_sda", 8, 0) == 0);
	int fd = open("/blk_sda", O_RDWR | O_DIRECT);
	CHECK(fd >= 0);
	unsigned char *buf = blk_buffer(65536, 0);
	CHECK(buf != NULL);
	for (unsigned i = 0; i < sizeof(lbas) / sizeof(lbas[0]); i++) {
		CHECK(pread(fd, buf, 512, (off_t)(lbas[i] * 512)) == 512);
		ata_pattern(lbas[i], want_sector);
		CHECK(memcmp(buf, want_sector, 512) == 0);
	}
	static const unsigned long long across[] = {4096, (1ull << 28) - 64, (1ull << 32) - 64};
	for (unsigned i = 0; i < 3; i++) {
		for (int j = 0; j < 65536; j++)
			buf[j] = (unsigned char)(j * 13 + i);
		CHECK(pwrite(fd, buf, 65536, (off_t)(across[i] * 512)) == 65536);
		memset(buf, 0, 65536);
		CHECK(pread(fd, buf, 65536, (off_t)(across[i] * 512)) == 65536);
		for (int j = 0; j < 65536; j++)
			if (buf[j] != (unsigned char)(j * 13 + i)) {
				printf("utest: across %u byte %d is %#x\n", i, j, buf[j]);
				CHECK(0);
			}
	}
	unsigned char rc10[10] = {0x25}, rc16[16] = {0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32};
	unsigned char cap[32] = {0};
	CHECK(ata_sg(fd, rc10, 10, SG_DXFER_FROM_DEV, cap, 8, sense) == 0);
	CHECK(cap[0] == 0xff && cap[1] == 0xff && cap[2] == 0xff && cap[3] == 0xff);
	CHECK(ata_sg(fd, rc16, 16, SG_DXFER_FROM_DEV, cap, 32, sense) == 0);
	unsigned long long got = 0;
	for (int i = 0; i < 8; i++)
		got = got << 8 | cap[i];
	CHECK(got == last);
	unsigned char sync[10] = {0x35};
	CHECK(ata_sg(fd, sync, 10, SG_DXFER_NONE, NULL, 0, sense) == 0);
	close(fd);
	free(buf);
	unlink("/blk_sda");
}

/* Reads of sector 2048 fail every time: the 4 KiB holding it gives EIO,
 * its neighbours read right and the disk works on. */
static void case_ata_read_error_always(void)
{
	unsigned char want_sector[512];
	CHECK(blk_node("/blk_sda", 8, 0) == 0);
	int fd = open("/blk_sda", O_RDONLY | O_DIRECT);
	CHECK(fd >= 0);
	unsigned char *buf = blk_buffer(4096, 0);
	CHECK(buf != NULL);
	errno = 0;
	CHECK(pread(fd, buf, 4096, 2048 * 512LL) == -1 && errno == EIO);
	CHECK(pread(fd, buf, 4096, 2040 * 512LL) == 4096);
	CHECK(pread(fd, buf, 4096, 131064 * 512LL) == 4096);
	ata_pattern(131071, want_sector);
	CHECK(memcmp(buf + 3584, want_sector, 512) == 0);
	close(fd);
	free(buf);
	unlink("/blk_sda");
}

/* An empty CD drive on the second AHCI port, through sg1: INQUIRY by
 * packet says CD-ROM, TEST UNIT READY says no medium (2/3a), and the
 * drive answers again afterwards. */
static void case_ata_atapi_empty(void)
{
	unsigned char sense[32], inq[36] = {0};
	unlink("/chr_sg1");
	CHECK(mknod("/chr_sg1", S_IFCHR | 0600, makedev(21, 1)) == 0);
	int fd = open("/chr_sg1", O_RDWR);
	CHECK(fd >= 0);
	unsigned char inquiry[6] = {0x12, 0, 0, 0, 36, 0};
	CHECK(ata_sg(fd, inquiry, 6, SG_DXFER_FROM_DEV, inq, 36, sense) == 0);
	CHECK((inq[0] & 0x1f) == 5);
	unsigned char tur[6] = {0};
	for (int i = 0; i < 3; i++) {
		CHECK(ata_sg(fd, tur, 6, SG_DXFER_NONE, NULL, 0, sense) == 2);
		if ((ata_sense_code(sense) >> 8) == 0x023a)
			break;
		CHECK(i < 2); /* a unit attention may come first */
	}
	CHECK(ata_sg(fd, inquiry, 6, SG_DXFER_FROM_DEV, inq, 36, sense) == 0);
	close(fd);
	unlink("/chr_sg1");
}

/* A CD drive holding an ISO 9660 image on the second port: /proc/scsi/scsi
 * lists it as a CD-ROM, READ CAPACITY gives the image's 2048-byte blocks
 * and READ(10) of block 16 the primary volume descriptor; the host
 * compares the printed count and sum with its own image. */
static void case_ata_atapi_iso(void)
{
	unsigned char sense[32], cap[8] = {0};
	char text[1024] = {0};
	struct stat st;
	if (stat("/proc/self", &st) != 0)
		CHECK(mount("proc", "/proc", "proc", 0, NULL) == 0);
	int pfd = open("/proc/scsi/scsi", O_RDONLY);
	CHECK(pfd >= 0);
	CHECK(read(pfd, text, sizeof(text) - 1) > 0);
	close(pfd);
	CHECK(strstr(text, "Type:   CD-ROM") != NULL);
	unlink("/chr_sg1");
	CHECK(mknod("/chr_sg1", S_IFCHR | 0600, makedev(21, 1)) == 0);
	int fd = open("/chr_sg1", O_RDWR);
	CHECK(fd >= 0);
	unsigned char rc10[10] = {0x25};
	int status = -1;
	for (int i = 0; i < 3 && status != 0; i++) /* a unit attention may come first */
		status = ata_sg(fd, rc10, 10, SG_DXFER_FROM_DEV, cap, 8, sense);
	CHECK(status == 0);
	unsigned last = (unsigned)cap[0] << 24 | cap[1] << 16 | cap[2] << 8 | cap[3];
	unsigned blksz = (unsigned)cap[4] << 24 | cap[5] << 16 | cap[6] << 8 | cap[7];
	CHECK(blksz == 2048);
	printf("utest: atapi capacity %u blocks\n", last + 1);
	unsigned char *buf = malloc(2048);
	CHECK(buf != NULL);
	memset(buf, 0, 2048);
	unsigned char rd10[10] = {0x28, 0, 0, 0, 0, 16, 0, 0, 1, 0};
	CHECK(ata_sg(fd, rd10, 10, SG_DXFER_FROM_DEV, buf, 2048, sense) == 0);
	CHECK(memcmp(buf + 1, "CD001", 5) == 0);
	unsigned h = 0x811c9dc5;
	for (int i = 0; i < 2048; i++)
		h = (h ^ buf[i]) * 0x01000193;
	printf("utest: atapi block 16 sum %08x\n", h);
	/* READ TOC asking for more than its 4-byte buffer holds (the queue adds
	 * its drain entry behind such commands): the header arrives. */
	unsigned char toc_cdb[10] = {0x43, 0, 0, 0, 0, 0, 0, 0x03, 0x24, 0};
	unsigned char toc[4] = {0};
	CHECK(ata_sg(fd, toc_cdb, 10, SG_DXFER_FROM_DEV, toc, 4, sense) == 0);
	CHECK(toc[0] == 0 && toc[1] == 0x12 && toc[2] == 1 && toc[3] == 1);
	/* Past the end the drive refuses, and still reads afterwards. */
	unsigned past = last + 1;
	unsigned char rd_past[10] = {0x28, 0, past >> 24, past >> 16, past >> 8, past, 0, 0, 1, 0};
	CHECK(ata_sg(fd, rd_past, 10, SG_DXFER_FROM_DEV, buf, 2048, sense) == 2);
	CHECK(ata_sg(fd, rd10, 10, SG_DXFER_FROM_DEV, buf, 2048, sense) == 0);
	CHECK(memcmp(buf + 1, "CD001", 5) == 0);
	free(buf);
	close(fd);
	unlink("/chr_sg1");
}

/* Pages of [p, p + size) the kernel placed at or above 4 GiB. */
static int pages_above_4g(const void *p, size_t size)
{
	int fd = open("/proc/self/pagemap", O_RDONLY), high = 0;
	if (fd < 0)
		return -1;
	for (size_t off = 0; off < size; off += 4096) {
		unsigned long long entry = 0;
		if (pread(fd, &entry, 8, ((unsigned long)p + off) / 4096 * 8) != 8)
			break;
		if ((entry >> 63) && (entry & ((1ull << 55) - 1)) >= 0x100000)
			high++;
	}
	close(fd);
	return high;
}

/* On a machine with memory above 4 GiB, 1 MiB written and read back
 * directly through buffers in that memory: the commands must carry the
 * upper halves of the addresses. The host checks what the disk holds. */
static void case_ata_dma_above_4g(void)
{
	mount_proc();
	CHECK(blk_node("/blk_sda", 8, 0) == 0);
	int fd = open("/blk_sda", O_RDWR | O_DIRECT);
	CHECK(fd >= 0);
	const size_t size = 1 << 20;
	unsigned char *out = blk_buffer(size, 0x3c), *in = blk_buffer(size, 0);
	CHECK(out != NULL && in != NULL);
	int high_out = pages_above_4g(out, size), high_in = pages_above_4g(in, size);
	say("utest: pages above 4 GiB: %d written, %d read\n", high_out, high_in);
	CHECK(high_out > 128 && high_in > 128);
	CHECK(pwrite(fd, out, size, 16384 * 512LL) == (ssize_t)size);
	CHECK(fsync(fd) == 0);
	CHECK(pread(fd, in, size, 16384 * 512LL) == (ssize_t)size);
	CHECK(all_bytes(in, size, 0x3c));
	close(fd);
	free(out);
	free(in);
	unlink("/blk_sda");
}

/* A disk stopped through SG_IO, then power-off: at shutdown the disk's own
 * stop is skipped with a warning and its completion comes 5 s later from a
 * timer, which must run the completion the command was issued with. Ends
 * the machine. */
static void case_ata_stopped_disk_powers_off(void)
{
	CHECK(blk_node("/blk_sda", 8, 0) == 0);
	int fd = open("/blk_sda", O_RDWR);
	CHECK(fd >= 0);
	unsigned char sense[32], stop[6] = {0x1b, 0, 0, 0, 0, 0};
	CHECK(ata_sg(fd, stop, 6, SG_DXFER_NONE, NULL, 0, sense) == 0);
	close(fd);
	say("utest: disk stopped, powering off\n");
	sync();
	syscall(SYS_reboot, 0xfee1dead, 672274793, 0x4321fedc, NULL);
	fail_at(__LINE__, "power-off returned");
}

/* Writes meeting an error at sector 2048: met once, the O_DIRECT write
 * succeeds; met every time, it gives EIO and a write elsewhere still
 * succeeds. The host checks what arrived. */
static void case_ata_write_error(void)
{
	CHECK(blk_node("/blk_sda", 8, 0) == 0);
	int fd = open("/blk_sda", O_RDWR | O_DIRECT);
	CHECK(fd >= 0);
	unsigned char *buf = blk_buffer(4096, 0x5a);
	CHECK(buf != NULL);
	int rc = pwrite(fd, buf, 4096, 2048 * 512LL);
	printf("utest: write at 2048: %d errno %d\n", rc, rc < 0 ? errno : 0);
	memset(buf, 0xa5, 4096);
	CHECK(pwrite(fd, buf, 4096, 8192 * 512LL) == 4096);
	CHECK(fsync(fd) == 0 || errno == EIO);
	close(fd);
	free(buf);
	unlink("/blk_sda");
}

static void case_ata_disk(void)
{
	static const char want[] = "  Vendor: ATA      Model: QUARN SATA DISK  Rev: 1.25\n";
	char text[512] = {0};
	struct stat st;
	if (stat("/proc/self", &st) != 0)
		CHECK(mount("proc", "/proc", "proc", 0, NULL) == 0);
	int pfd = open("/proc/scsi/scsi", O_RDONLY);
	CHECK(pfd >= 0);
	CHECK(read(pfd, text, sizeof(text) - 1) > 0);
	CHECK(strstr(text, want) != NULL);
	close(pfd);
	CHECK(blk_node("/blk_sda", 8, 0) == 0);
	int fd = open("/blk_sda", O_RDWR | O_DIRECT);
	CHECK(fd >= 0);
	unsigned char *buf = blk_buffer(65536, 0), want_sector[512], sense[32];
	CHECK(buf != NULL);
	/* The host's patterns, through sd. */
	static const unsigned long long lbas[] = {2048, 131071};
	for (unsigned i = 0; i < sizeof(lbas) / sizeof(lbas[0]); i++) {
		CHECK(pread(fd, buf, 4096, (off_t)lbas[i] * 512) == 4096 ||
		      pread(fd, buf, 512, (off_t)lbas[i] * 512) == 512);
		ata_pattern(lbas[i], want_sector);
		CHECK(memcmp(buf, want_sector, 512) == 0);
	}
	/* 64 KiB written directly, then read back. */
	for (int i = 0; i < 65536; i++)
		buf[i] = (unsigned char)(i * 7 + 3);
	CHECK(pwrite(fd, buf, 65536, 40960 * 512LL) == 65536);
	memset(buf, 0, 65536);
	CHECK(pread(fd, buf, 65536, 40960 * 512LL) == 65536);
	for (int i = 0; i < 65536; i++)
		if (buf[i] != (unsigned char)(i * 7 + 3)) {
			printf("utest: byte %d is %#x\n", i, buf[i]);
			CHECK(0);
		}
	/* Answers libata builds itself. */
	unsigned char rc10[10] = {0x25}, rc16[16] = {0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32};
	unsigned char cap[32] = {0};
	CHECK(ata_sg(fd, rc10, 10, SG_DXFER_FROM_DEV, cap, 8, sense) == 0);
	CHECK(cap[0] == 0 && cap[1] == 0x01 && cap[2] == 0xff && cap[3] == 0xff && cap[6] == 2 && cap[7] == 0);
	CHECK(ata_sg(fd, rc16, 16, SG_DXFER_FROM_DEV, cap, 32, sense) == 0);
	CHECK(cap[4] == 0 && cap[5] == 0x01 && cap[6] == 0xff && cap[7] == 0xff && cap[10] == 2 && cap[11] == 0);
	unsigned char vpd0[6] = {0x12, 1, 0x00, 0, 64, 0}, pages[64] = {0};
	CHECK(ata_sg(fd, vpd0, 6, SG_DXFER_FROM_DEV, pages, 64, sense) == 0);
	CHECK(pages[3] == 5 && memcmp(pages + 4, "\x00\x80\x83\x89\xb1", 5) == 0);
	unsigned char vpd80[6] = {0x12, 1, 0x80, 0, 64, 0};
	CHECK(ata_sg(fd, vpd80, 6, SG_DXFER_FROM_DEV, pages, 64, sense) == 0);
	CHECK(memcmp(pages + 4, "QS0001", 6) == 0);
	unsigned char *vpd89 = blk_buffer(1024, 0);
	unsigned char vpd89cdb[6] = {0x12, 1, 0x89, 0x02, 0x40, 0};
	CHECK(ata_sg(fd, vpd89cdb, 6, SG_DXFER_FROM_DEV, vpd89, 576, sense) == 0);
	CHECK(vpd89[2] == 0x02 && vpd89[3] == 0x38 && memcmp(vpd89 + 8, "quarn   libata          ", 24) == 0);
	unsigned char ms[6] = {0x1a, 0, 0x3f, 0, 255, 0}, msd[255] = {0};
	CHECK(ata_sg(fd, ms, 6, SG_DXFER_FROM_DEV, msd, 255, sense) == 0);
	CHECK(msd[0] + 1 == 56 && msd[3] == 8);
	unsigned char verify[10] = {0x2f, 0, 0, 0x02, 0, 0, 0, 0, 1, 0};
	CHECK(ata_sg(fd, verify, 10, SG_DXFER_NONE, NULL, 0, sense) == 2);
	CHECK(ata_sense_code(sense) == 0x052100);
	unsigned char unknown[6] = {0x04 | 0xc0, 0, 0, 0, 0, 0};
	CHECK(ata_sg(fd, unknown, 6, SG_DXFER_NONE, NULL, 0, sense) == 2);
	CHECK(ata_sense_code(sense) == 0x052000);
	/* Pass-through: protocol 12 refused, SET FEATURES transfer mode
	 * refused, a READ DMA of LBA 2048 gives the host's sector. */
	unsigned char pt12[16] = {0x85, 12 << 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xec, 0};
	CHECK(ata_sg(fd, pt12, 16, SG_DXFER_NONE, NULL, 0, sense) == 2);
	CHECK((ata_sense_code(sense) & 0xffff00) == 0x052400);
	unsigned char xfer[16] = {0x85, 3 << 1, 0, 0, 0x03, 0, 0x45, 0, 0, 0, 0, 0, 0, 0, 0xef, 0};
	CHECK(ata_sg(fd, xfer, 16, SG_DXFER_NONE, NULL, 0, sense) == 2);
	CHECK((ata_sense_code(sense) & 0xffff00) == 0x052400);
	unsigned char rdma[12] = {0xa1, 6 << 1, 0x0e, 0, 1, 0x00, 0x08, 0, 0x40, 0xc8, 0, 0};
	memset(buf, 0, 512);
	CHECK(ata_sg(fd, rdma, 12, SG_DXFER_FROM_DEV, buf, 512, sense) == 0);
	ata_pattern(2048, want_sector);
	CHECK(memcmp(buf, want_sector, 512) == 0);
	/* The HDIO calls. */
	unsigned char b32 = 9;
	CHECK(ioctl(fd, HDIO_GET_32BIT, &b32) == 0 && b32 == 0);
	CHECK(ioctl(fd, HDIO_SET_32BIT, 1) == -1 && errno == EINVAL);
	CHECK(ioctl(fd, 0x03ff, 0) == -1 && errno == ENOTTY);
	unsigned short id[256];
	CHECK(ioctl(fd, HDIO_GET_IDENTITY, id) == 0);
	CHECK(memcmp((char *)&id[27], "QUARN SATA DISK ", 16) == 0);
	CHECK(memcmp((char *)&id[23], "1.25    ", 8) == 0);
	CHECK(memcmp((char *)&id[10], "QS0001  ", 8) == 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		unsigned char cmd[4] = {0xec, 0, 0, 0};
		if (setuid(1000) != 0)
			_exit(2);
		_exit(ioctl(fd, HDIO_DRIVE_CMD, cmd) == -1 && errno == EACCES ? 0 : 1);
	}
	int wst = 0;
	CHECK(waitpid(pid, &wst, 0) == pid && WIFEXITED(wst) && WEXITSTATUS(wst) == 0);
	unsigned char task[7] = {0x40, 0, 1, 0, 0, 0, 0x40};
	CHECK(ioctl(fd, HDIO_DRIVE_TASK, task) == 0 && task[0] == 0x50);
	unsigned char drive_cmd[4 + 512] = {0xec, 0, 0, 1};
	CHECK(ioctl(fd, HDIO_DRIVE_CMD, drive_cmd) == 0);
	CHECK(((unsigned short *)(drive_cmd + 4))[0] == id[0] && ((unsigned short *)(drive_cmd + 4))[80] == id[80]);
	struct {
		unsigned char heads, sectors;
		unsigned short cylinders;
		unsigned long start;
	} geo;
	CHECK(ioctl(fd, HDIO_GETGEO, &geo) == 0 && geo.heads == 255 && geo.sectors == 63 && geo.cylinders == 8);
	close(fd);
	free(buf);
	free(vpd89);
	unlink("/blk_sda");
}

/* Writes text to a file; the call's result, errno kept. */
static int scsi_write(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -1;
	int n = write(fd, text, strlen(text));
	int saved = errno;
	close(fd);
	errno = saved;
	return n;
}

static int scsi_path_exists(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0;
}

/* Reads a small sysfs file into buf; the length, or -1 with errno. */
static int ata_read_text(const char *path, char *buf, int size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	int n = read(fd, buf, size - 1);
	int saved = errno;
	close(fd);
	if (n >= 0)
		buf[n] = 0;
	errno = saved;
	return n;
}

/* The AHCI disk's attributes: queue depth bounds, the link power policy
 * (this controller cannot save power, so it stays at maximum
 * performance), the enclosure files it does not have, and scans. */
static void case_ata_sysfs(void)
{
	char text[64];
	if (!scsi_path_exists("/sys/bus"))
		CHECK(mount("sysfs", "/sys", "sysfs", 0, NULL) == 0);
	const char *depth = "/sys/bus/scsi/devices/0:0:0:0/queue_depth";
	CHECK(ata_read_text(depth, text, sizeof(text)) > 0 && strcmp(text, "31\n") == 0);
	CHECK(ata_read_text("/sys/bus/scsi/devices/0:0:0:0/queue_type", text, sizeof(text)) > 0 &&
	      strcmp(text, "simple\n") == 0);
	CHECK(scsi_write(depth, "1") == 1);
	CHECK(ata_read_text(depth, text, sizeof(text)) > 0 && strcmp(text, "1\n") == 0);
	CHECK(scsi_write(depth, "31") == 2);
	CHECK(ata_read_text(depth, text, sizeof(text)) > 0 && strcmp(text, "31\n") == 0);
	errno = 0;
	CHECK(scsi_write(depth, "0") == -1 && errno == EINVAL);
	errno = 0;
	CHECK(scsi_write(depth, "64") == -1 && errno == EINVAL);
	const char *lpm = "/sys/class/scsi_host/host0/link_power_management_policy";
	CHECK(ata_read_text(lpm, text, sizeof(text)) > 0 && strcmp(text, "max_performance\n") == 0);
	CHECK(scsi_write(lpm, "min_power\n") == 10);
	int settled = 0;
	for (int i = 0; i < 40 && !settled; i++) {
		usleep(50000);
		settled = ata_read_text(lpm, text, sizeof(text)) > 0 && strcmp(text, "max_performance\n") == 0;
	}
	CHECK(settled);
	errno = 0;
	CHECK(scsi_write(lpm, "min_power") == -1 && errno == EINVAL);
	errno = 0;
	CHECK(ata_read_text("/sys/class/scsi_host/host0/em_message", text, sizeof(text)) == -1 && errno == EINVAL);
	CHECK(ata_read_text("/sys/class/scsi_host/host0/em_message_type", text, sizeof(text)) > 0 &&
	      strcmp(text, "0\n") == 0);
	errno = 0;
	CHECK(ata_read_text("/sys/bus/scsi/devices/0:0:0:0/sw_activity", text, sizeof(text)) == -1 &&
	      errno == EINVAL);
	CHECK(scsi_write("/sys/class/scsi_host/host0/scan", "- - -") == 5);
	errno = 0;
	CHECK(scsi_write("/sys/class/scsi_host/host0/scan", "0 0 1") == -1 && errno == EINVAL);
	CHECK(scsi_path_exists("/sys/bus/scsi/devices/0:0:0:0"));
	/* Deleted, the disk goes; a scan finds it again with the same data. */
	CHECK(scsi_write("/sys/bus/scsi/devices/0:0:0:0/delete", "1") == 1);
	int gone = 0;
	for (int i = 0; i < 40 && !gone; i++) {
		usleep(50000);
		gone = !scsi_path_exists("/sys/block/sda");
	}
	CHECK(gone);
	CHECK(scsi_write("/sys/class/scsi_host/host0/scan", "- - -") == 5);
	int back = 0;
	for (int i = 0; i < 60 && !back; i++) {
		usleep(50000);
		back = scsi_path_exists("/sys/block/sda");
	}
	CHECK(back);
	unsigned char want_sector[512];
	CHECK(blk_node("/blk_sda", 8, 0) == 0);
	int fd = open("/blk_sda", O_RDONLY | O_DIRECT);
	CHECK(fd >= 0);
	unsigned char *buf = blk_buffer(4096, 0);
	CHECK(pread(fd, buf, 4096, 2048 * 512LL) == 4096);
	ata_pattern(2048, want_sector);
	CHECK(memcmp(buf, want_sector, 512) == 0);
	close(fd);
	free(buf);
	unlink("/blk_sda");
}

/* The files that change the ramhost unit's state: /proc/scsi/scsi drops
 * and restores it, its sysfs state and queue depth check what they are
 * given, the host's scan file wants three fields, and the disk's cache
 * type goes to the unit by MODE SELECT. */
static void case_scsi_control_files(void)
{
	struct stat st;
	if (stat("/proc/self", &st) != 0)
		CHECK(mount("proc", "/proc", "proc", 0, NULL) == 0);
	if (!scsi_path_exists("/sys/bus"))
		CHECK(mount("sysfs", "/sys", "sysfs", 0, NULL) == 0);
	const char *unit = "/sys/bus/scsi/devices/0:0:0:0";
	CHECK(scsi_path_exists(unit));
	char path[128];
	snprintf(path, sizeof(path), "%s/state", unit);
	errno = 0;
	CHECK(scsi_write(path, "offline") == -1 && errno == EINVAL);
	CHECK(scsi_write(path, "offline\n") == 8);
	CHECK(scsi_write(path, "running\n") == 8);
	snprintf(path, sizeof(path), "%s/queue_depth", unit);
	errno = 0;
	CHECK(scsi_write(path, "0") == -1 && errno == EINVAL);
	CHECK(scsi_write(path, "2") == 1);
	errno = 0;
	CHECK(scsi_write("/sys/class/scsi_host/host0/scan", "- -") == -1 && errno == EINVAL);
	errno = 0;
	CHECK(scsi_write("/sys/class/scsi_host/host0/scan", "0 0 x") == -1 && errno == EINVAL);
	CHECK(scsi_write("/sys/class/scsi_host/host0/scan", "- - -") == 5);
	const char *cache = "/sys/class/scsi_disk/0:0:0:0/cache_type";
	errno = 0;
	CHECK(scsi_write(cache, "write back") == -1 && errno == EINVAL);
	CHECK(scsi_write(cache, "write back\n") == 11);
	char text[64] = {0};
	int fd = open(cache, O_RDONLY);
	CHECK(fd >= 0 && read(fd, text, sizeof(text) - 1) > 0);
	close(fd);
	CHECK(strcmp(text, "write back\n") == 0);
	CHECK(scsi_write(cache, "write through\n") == 14);
	char level[16] = {0};
	int lfd = open("/proc/sys/dev/scsi/logging_level", O_RDONLY);
	CHECK(lfd >= 0 && read(lfd, level, sizeof(level) - 1) > 0);
	close(lfd);
	CHECK(strcmp(level, "0\n") == 0);

	errno = 0;
	CHECK(scsi_write("/proc/scsi/scsi", "scsi remove-single-device 0 0 1 0") == -1 && errno == ENXIO);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		if (setuid(1000) != 0)
			_exit(2);
		errno = 0;
		_exit(scsi_write("/proc/scsi/scsi", "scsi remove-single-device 0 0 0 0") == -1 && errno == EACCES ? 0 : 1);
	}
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		if (setuid(1000) != 0)
			_exit(2);
		errno = 0;
		_exit(scsi_write("/proc/scsi/device_info", "ACME:DISK:0x240") == -1 && errno == EACCES ? 0 : 1);
	}
	status = -1;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(scsi_write("/proc/scsi/device_info", "ACME:DISK:0x240") == 15);
	static char list[16384];
	int dfd = open("/proc/scsi/device_info", O_RDONLY);
	CHECK(dfd >= 0);
	ssize_t got = 0, n;
	while ((n = read(dfd, list + got, sizeof(list) - 1 - got)) > 0)
		got += n;
	close(dfd);
	list[got] = 0;
	static const char first[] = "'ACME    ' 'DISK            ' 0x240\n";
	CHECK(strncmp(list, first, sizeof(first) - 1) == 0);
	CHECK(strstr(list, "'Zzyzx' 'RocketStor 2000' 0x40\n") != NULL);
	CHECK(scsi_write("/proc/scsi/scsi", "scsi remove-single-device 0 0 0 0") > 0);
	CHECK(!scsi_path_exists("/sys/block/sda"));
	CHECK(scsi_write("/proc/scsi/scsi", "scsi add-single-device 0 0 0 0") > 0);
	CHECK(scsi_path_exists("/sys/block/sda"));
	CHECK(scsi_path_exists(unit));
}

/* With "scsi_mod.scan=none" the ramhost unit waits for a scan request. */
static void case_scsi_scan_on_request(void)
{
	if (!scsi_path_exists("/sys/bus"))
		CHECK(mount("sysfs", "/sys", "sysfs", 0, NULL) == 0);
	CHECK(!scsi_path_exists("/sys/block/sda"));
	CHECK(!scsi_path_exists("/sys/bus/scsi/devices/0:0:0:0"));
	CHECK(scsi_write("/sys/class/scsi_host/host0/scan", "- - -") == 5);
	CHECK(scsi_path_exists("/sys/bus/scsi/devices/0:0:0:0"));
	CHECK(scsi_path_exists("/sys/block/sda"));
	/* The host's /proc file counts what the unit was sent. */
	struct stat st;
	if (stat("/proc/self", &st) != 0)
		CHECK(mount("proc", "/proc", "proc", 0, NULL) == 0);
	char text[256] = {0};
	int fd = open("/proc/scsi/ramhost/0", O_RDONLY);
	CHECK(fd >= 0 && read(fd, text, sizeof(text) - 1) > 0);
	close(fd);
	CHECK(strstr(text, "0x12 ") != NULL);
	CHECK(strstr(text, "0x25 ") != NULL);
}

/* The ramhost unit's generic node: SG_IO answers as the disk does, the
 * header is checked first, and the file keeps its own time-out. */
static void case_scsi_generic_node(void)
{
	struct stat st;
	if (stat("/proc/self", &st) != 0)
		CHECK(mount("proc", "/proc", "proc", 0, NULL) == 0);
	if (!scsi_path_exists("/sys/bus"))
		CHECK(mount("sysfs", "/sys", "sysfs", 0, NULL) == 0);
	CHECK(scsi_path_exists("/sys/bus/scsi/devices/0:0:0:0/generic"));
	char text[64] = {0};
	int vfd = open("/proc/scsi/sg/version", O_RDONLY);
	CHECK(vfd >= 0 && read(vfd, text, sizeof(text) - 1) > 0);
	close(vfd);
	CHECK(strcmp(text, "30534\t3.5.34 [20061027]\n") == 0);
	unlink("/chr_sg0");
	CHECK(mknod("/chr_sg0", S_IFCHR | 0600, makedev(21, 0)) == 0);
	CHECK(blk_node("/blk_sda", 8, 0) == 0);
	int sg = open("/chr_sg0", O_RDWR), sd = open("/blk_sda", O_RDONLY);
	CHECK(sg >= 0 && sd >= 0);
	unsigned char cdb[6] = {0x12, 0, 0, 0, 36, 0}, a[36] = {0}, b[36] = {0}, sense[32];
	struct sg_io_hdr h;
	memset(&h, 0, sizeof(h));
	h.interface_id = 'S';
	h.dxfer_direction = SG_DXFER_FROM_DEV;
	h.cmd_len = sizeof(cdb);
	h.mx_sb_len = sizeof(sense);
	h.dxfer_len = sizeof(a);
	h.dxferp = (unsigned long)a;
	h.cmdp = (unsigned long)cdb;
	h.sbp = (unsigned long)sense;
	h.timeout = 5000;
	CHECK(ioctl(sg, SG_IO, &h) == 0 && h.status == 0);
	h.dxferp = (unsigned long)b;
	CHECK(ioctl(sd, SG_IO, &h) == 0 && h.status == 0);
	CHECK(memcmp(a, b, sizeof(a)) == 0);
	h.cmd_len = 17;
	errno = 0;
	CHECK(ioctl(sg, SG_IO, &h) == -1 && errno == EMSGSIZE);
	h.cmd_len = 6;
	h.interface_id = 'Q';
	errno = 0;
	CHECK(ioctl(sg, SG_IO, &h) == -1 && errno == ENOSYS);
	int v = 0;
	CHECK(ioctl(sg, SG_GET_VERSION_NUM, &v) == 0 && v == 30534);
	v = 3000;
	CHECK(ioctl(sg, SG_SET_TIMEOUT, &v) == 0);
	CHECK(ioctl(sg, SG_GET_TIMEOUT, 0) == 3000);
	v = -1;
	errno = 0;
	CHECK(ioctl(sg, SG_SET_TIMEOUT, &v) == -1 && errno == EIO);
	v = 5;
	errno = 0;
	CHECK(ioctl(sg, SG_SCSI_RESET, &v) == -1 && errno == EINVAL);
	v = 0;
	CHECK(ioctl(sg, SG_SCSI_RESET, &v) == 0);
	unsigned int idlun[2] = {1, 1};
	CHECK(ioctl(sg, SCSI_IOCTL_GET_IDLUN, idlun) == 0 && idlun[0] == 0);
	unsigned int probe[4] = {4, 0, 0, 0};
	CHECK(ioctl(sg, SCSI_IOCTL_PROBE_HOST, probe) == 1 && memcmp(probe, "ramh", 4) == 0);
	/* A user without the raw-I/O capability may not write through a node
	 * opened for reading. */
	CHECK(chmod("/chr_sg0", 0666) == 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		if (setuid(1000) != 0)
			_exit(2);
		int ro = open("/chr_sg0", O_RDONLY);
		if (ro < 0)
			_exit(3);
		unsigned char wcdb[10] = {0x2a, 0, 0, 0, 0, 0, 0, 0, 1, 0}, block[512] = {0};
		struct sg_io_hdr w;
		memset(&w, 0, sizeof(w));
		w.interface_id = 'S';
		w.dxfer_direction = SG_DXFER_TO_DEV;
		w.cmd_len = sizeof(wcdb);
		w.dxfer_len = sizeof(block);
		w.dxferp = (unsigned long)block;
		w.cmdp = (unsigned long)wcdb;
		w.timeout = 5000;
		errno = 0;
		_exit(ioctl(ro, SG_IO, &w) == -1 && errno == EPERM ? 0 : 1);
	}
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(sg);
	close(sd);
	unlink("/chr_sg0");
	unlink("/blk_sda");
}

/* The generic node's own engine: version-2 and version-3 writes and reads,
 * request slots, the reserve buffer and its mapping, poll, the /proc/scsi/sg
 * files, and a removed unit. */
struct utest_sg_header {
	int pack_len, reply_len, pack_id, result;
	unsigned int bits;
	unsigned char sense[16];
};

static int sg_v2_write(int fd, const unsigned char *cdb, int cdb_len, int reply_len, int pack_id)
{
	unsigned char buf[64];
	struct utest_sg_header h;
	memset(&h, 0, sizeof(h));
	h.reply_len = reply_len;
	h.pack_id = pack_id;
	memcpy(buf, &h, sizeof(h));
	memcpy(buf + sizeof(h), cdb, cdb_len);
	return (int)write(fd, buf, sizeof(h) + cdb_len);
}

static void sg_v3_read10(struct sg_io_hdr *h, unsigned char *cdb, void *data, unsigned len)
{
	static const unsigned char read10[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0};
	memcpy(cdb, read10, sizeof(read10));
	cdb[8] = (unsigned char)(len / 512);
	memset(h, 0, sizeof(*h));
	h->interface_id = 'S';
	h->dxfer_direction = SG_DXFER_FROM_DEV;
	h->cmd_len = 10;
	h->dxfer_len = len;
	h->dxferp = (unsigned long)data;
	h->cmdp = (unsigned long)cdb;
	h->timeout = 5000;
}

static void case_scsi_generic_engine(void)
{
	struct stat st;
	if (stat("/proc/self", &st) != 0)
		CHECK(mount("proc", "/proc", "proc", 0, NULL) == 0);
	if (!scsi_path_exists("/sys/bus"))
		CHECK(mount("sysfs", "/sys", "sysfs", 0, NULL) == 0);
	unlink("/chr_sg0");
	CHECK(mknod("/chr_sg0", S_IFCHR | 0600, makedev(21, 0)) == 0);
	int fd = open("/chr_sg0", O_RDWR);
	CHECK(fd >= 0);
	static const unsigned char inquiry[6] = {0x12, 0, 0, 0, 36, 0}, tur[6] = {0};
	static unsigned char reply[36 + 4096];
	struct utest_sg_header *rh = (struct utest_sg_header *)reply;

	/* version 2: INQUIRY's data after the header; a bare command has none */
	struct pollfd pfd = {fd, POLLIN | POLLOUT, 0};
	CHECK(poll(&pfd, 1, 0) == 1 && pfd.revents == POLLOUT);
	CHECK(sg_v2_write(fd, inquiry, 6, 36 + 36, 7) == 42);
	pfd.revents = 0;
	CHECK(poll(&pfd, 1, 5000) == 1 && (pfd.revents & POLLIN) && !(pfd.revents & POLLOUT));
	memset(reply, 0, sizeof(reply));
	CHECK(read(fd, reply, sizeof(reply)) == 72);
	CHECK(rh->pack_id == 7 && rh->result == 0 && rh->pack_len == 72 && !memcmp(reply + 36 + 8, "QUARN   ", 8));
	CHECK(sg_v2_write(fd, tur, 6, 36, 8) == 42);
	CHECK(read(fd, reply, sizeof(reply)) == 36 && rh->pack_id == 8 && rh->result == 0);

	/* slots: one without command queueing, sixteen with it */
	CHECK(sg_v2_write(fd, tur, 6, 36, 1) == 42);
	errno = 0;
	CHECK(sg_v2_write(fd, tur, 6, 36, 2) == -1 && errno == EDOM);
	CHECK(read(fd, reply, 36) == 36);
	int one = 1, v = 0;
	CHECK(ioctl(fd, 0x2271, &one) == 0 && ioctl(fd, 0x2270, &v) == 0 && v == 1);
	for (int i = 0; i < 16; i++)
		CHECK(sg_v2_write(fd, tur, 6, 36, 100 + i) == 42);
	errno = 0;
	CHECK(sg_v2_write(fd, tur, 6, 36, 116) == -1 && errno == EDOM);
	CHECK(ioctl(fd, 0x227b, &one) == 0); /* reads pick by pack_id */
	memset(rh, 0, 36);
	rh->pack_id = 105;
	CHECK(read(fd, reply, 36) == 36 && rh->pack_id == 105);
	int zero = 0;
	CHECK(ioctl(fd, 0x227b, &zero) == 0);
	for (int i = 0; i < 15; i++)
		CHECK(read(fd, reply, 36) == 36);
	CHECK(ioctl(fd, 0x227d, &v) == 0 && v == 0);
	static unsigned char table[16 * 24];
	memset(table, 0xff, sizeof(table));
	CHECK(ioctl(fd, 0x2286, table) == 0 && table[0] == 0 && table[24 * 15] == 0);

	/* version 3 through write and read: the data lands in the caller's buffer */
	static unsigned char direct[4096], mapped_copy[4096];
	unsigned char cdb[10];
	struct sg_io_hdr h;
	sg_v3_read10(&h, cdb, direct, sizeof(direct));
	CHECK(write(fd, &h, sizeof(h)) == (ssize_t)sizeof(h));
	memset(&h, 0, sizeof(h));
	CHECK(read(fd, &h, sizeof(h)) == (ssize_t)sizeof(h) && h.status == 0 && h.resid == 0);
	h.cmd_len = 17;
	errno = 0;
	CHECK(write(fd, &h, sizeof(h)) == -1 && errno == EMSGSIZE);

	/* the reserve buffer, mapped */
	CHECK(ioctl(fd, 0x2272, &v) == 0 && v == 32768);
	v = 32768;
	CHECK(ioctl(fd, 0x2275, &v) == 0);
	errno = 0;
	CHECK(mmap(NULL, 32768, PROT_READ, MAP_SHARED, fd, 4096) == MAP_FAILED && errno == EINVAL);
	unsigned char *map = mmap(NULL, 32768, PROT_READ, MAP_SHARED, fd, 0);
	CHECK(map != MAP_FAILED);
	if (map != MAP_FAILED) {
		sg_v3_read10(&h, cdb, NULL, sizeof(direct));
		h.flags = 0x4;
		CHECK(ioctl(fd, SG_IO, &h) == 0 && h.status == 0);
		memcpy(mapped_copy, map, sizeof(mapped_copy));
		CHECK(!memcmp(mapped_copy, direct, sizeof(direct)));
		v = 65536;
		errno = 0;
		CHECK(ioctl(fd, 0x2275, &v) == -1 && errno == EBUSY);
		munmap(map, 32768);
	}

	/* /proc/scsi/sg */
	static char text[512];
	CHECK(block_read("/proc/scsi/sg/device_hdr", text, sizeof(text)) > 0 &&
	      !strcmp(text, "host\tchan\tid\tlun\ttype\topens\tqdepth\tbusy\tonline\n"));
	CHECK(block_read("/proc/scsi/sg/devices", text, sizeof(text)) > 0 && !strncmp(text, "0\t0\t0\t0\t0\t1\t", 12));
	CHECK(block_read("/proc/scsi/sg/device_strs", text, sizeof(text)) > 0 &&
	      !strcmp(text, "QUARN   \tRAMHOST DISK    \t0001\n"));
	int pfile = open("/proc/scsi/sg/def_reserved_size", O_WRONLY);
	CHECK(pfile >= 0);
	errno = 0;
	CHECK(write(pfile, "2000000", 7) == -1 && errno == ERANGE);
	close(pfile);
	CHECK(block_read("/proc/scsi/sg/def_reserved_size", text, sizeof(text)) > 0 && !strcmp(text, "32768\n"));

	/* the same from a 32-bit program, through the 64-byte header */
	CHECK(blk_node("/blk_sda", 8, 0) == 0);
	char out32[128];
	pid_t pid32;
	int status32 = run_captured("/utest/ia32_sg", out32, sizeof(out32), &pid32);
	if (strcmp(out32, "sg32: ok\n"))
		say("utest: scsi_generic_engine: 32-bit: status %#x, got \"%s\"\n", status32, out32);
	CHECK(!strcmp(out32, "sg32: ok\n") && WIFEXITED(status32) && WEXITSTATUS(status32) == 0);
	unlink("/blk_sda");

	/* a removed unit: poll hangs up, reads and writes end */
	int del = open("/sys/bus/scsi/devices/0:0:0:0/delete", O_WRONLY);
	CHECK(del >= 0 && write(del, "1", 1) == 1);
	close(del);
	for (int i = 0; i < 50 && scsi_path_exists("/sys/bus/scsi/devices/0:0:0:0"); i++)
		usleep(100000);
	pfd.events = POLLIN;
	pfd.revents = 0;
	CHECK(poll(&pfd, 1, 1000) == 1 && (pfd.revents & POLLHUP));
	errno = 0;
	CHECK(read(fd, reply, 36) == -1 && errno == ENODEV);
	errno = 0;
	CHECK(sg_v2_write(fd, tur, 6, 36, 1) == -1 && errno == ENODEV);
	close(fd);
	unlink("/chr_sg0");
}

/* The block tracer on reqdisk0: its set-up ioctls, its debugfs files, and
 * a direct 4 KiB read's records read back from the processors' files. */
struct utest_trace_setup {
	char name[32];
	unsigned short act_mask;
	unsigned int buf_size, buf_nr;
	unsigned long long start_lba, end_lba;
	unsigned int pid;
};

struct utest_trace_record {
	unsigned int magic, sequence;
	unsigned long long time, sector;
	unsigned int bytes, action, pid, device, cpu;
	unsigned short error, pdu_len;
};

/* Each trace file in base64 on the second serial line, for the host's
 * own decoder to read back. */
static void send_trace_files(unsigned char (*data)[4 * 8192], const ssize_t *sizes, int files)
{
	static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	int out = open("/dev/ttyS1", O_WRONLY | O_NOCTTY);
	CHECK(out >= 0);
	struct termios tio;
	CHECK(tcgetattr(out, &tio) == 0);
	cfmakeraw(&tio);
	CHECK(tcsetattr(out, TCSANOW, &tio) == 0);
	for (int cpu = 0; cpu < files; cpu++) {
		char line[96];
		int o = snprintf(line, sizeof(line), "trace%d base64 begin\n", cpu);
		CHECK(write(out, line, o) == o);
		for (ssize_t at = 0; at < sizes[cpu]; at += 57) {
			const unsigned char *in = data[cpu] + at;
			ssize_t n = sizes[cpu] - at < 57 ? sizes[cpu] - at : 57;
			o = 0;
			for (ssize_t i = 0; i < n; i += 3) {
				unsigned v = in[i] << 16 | (i + 1 < n ? in[i + 1] << 8 : 0) | (i + 2 < n ? in[i + 2] : 0);
				line[o++] = digits[v >> 18];
				line[o++] = digits[(v >> 12) & 63];
				line[o++] = i + 1 < n ? digits[(v >> 6) & 63] : '=';
				line[o++] = i + 2 < n ? digits[v & 63] : '=';
			}
			line[o++] = '\n';
			CHECK(write(out, line, o) == o);
		}
		o = snprintf(line, sizeof(line), "trace%d base64 end\n", cpu);
		CHECK(write(out, line, o) == o);
	}
	CHECK(tcdrain(out) == 0);
	close(out);
}

static void block_trace(int send)
{
	CHECK(sizeof(struct utest_trace_setup) == 72 && sizeof(struct utest_trace_record) == 48);
	if (mkdir("/dbg", 0755) != 0)
		CHECK(errno == EEXIST);
	struct stat st;
	int mounted = stat("/dbg/bdi", &st) != 0;
	if (mounted)
		CHECK(mount("debugfs", "/dbg", "debugfs", 0, NULL) == 0);
	CHECK(blk_node("/blk_reqdisk0", 254, 0) == 0);
	int fd = open("/blk_reqdisk0", O_RDONLY | O_DIRECT);
	CHECK(fd >= 0);
	struct utest_trace_setup ts;
	memset(&ts, 0, sizeof(ts));
	ts.buf_nr = 4;
	errno = 0;
	CHECK(ioctl(fd, 0xc0481273, &ts) == -1 && errno == EINVAL);
	ts.buf_size = 8192;
	CHECK(ioctl(fd, 0xc0481273, &ts) == 0 && !strcmp(ts.name, "reqdisk0"));
	errno = 0;
	CHECK(ioctl(fd, 0xc0481273, &ts) == -1 && errno == ENOENT);
	CHECK(ioctl(fd, 0x1274) == 0);
	errno = 0;
	CHECK(ioctl(fd, 0x1274) == -1 && errno == EINVAL);

	static char text[200];
	memset(text, 'm', sizeof(text));
	int msg = open("/dbg/block/reqdisk0/msg", O_WRONLY);
	CHECK(msg >= 0);
	errno = 0;
	CHECK(write(msg, text, 129) == -1 && errno == EINVAL);
	CHECK(write(msg, "hello", 5) == 5);
	close(msg);

	void *buf = NULL;
	CHECK(posix_memalign(&buf, 4096, 4096) == 0);
	CHECK(pread(fd, buf, 4096, 24 * 512) == 4096);
	CHECK(ioctl(fd, 0x1275) == 0);
	CHECK(block_read("/dbg/block/reqdisk0/dropped", text, sizeof(text)) > 0 && !strcmp(text, "0\n"));

	/* Every processor's file; the read's steps in time order. */
	static unsigned char data[4][4 * 8192];
	static struct utest_trace_record seen[256];
	static char notes[256][16];
	ssize_t sizes[4] = {0};
	int n = 0, files = 0;
	for (int cpu = 0; cpu < 4; cpu++) {
		char path[64];
		snprintf(path, sizeof(path), "/dbg/block/reqdisk0/trace%d", cpu);
		int tf = open(path, O_RDONLY);
		if (tf < 0)
			break;
		files++;
		ssize_t got = 0, r;
		while ((r = read(tf, data[cpu] + got, sizeof(data[cpu]) - got)) > 0)
			got += r;
		close(tf);
		sizes[cpu] = got;
		for (ssize_t at = 0; at + 48 <= got && n < 256;) {
			memcpy(&seen[n], data[cpu] + at, 48);
			unsigned pdu = seen[n].pdu_len;
			memset(notes[n], 0, 16);
			memcpy(notes[n], data[cpu] + at + 48, pdu < 16 ? pdu : 16);
			at += 48 + pdu;
			n++;
		}
	}
	CHECK(files >= 1);
	for (int i = 1; i < n; i++)
		for (int j = i; j > 0 && seen[j].time < seen[j - 1].time; j--) {
			struct utest_trace_record t = seen[j];
			char c[16];
			seen[j] = seen[j - 1];
			seen[j - 1] = t;
			memcpy(c, notes[j], 16);
			memcpy(notes[j], notes[j - 1], 16);
			memcpy(notes[j - 1], c, 16);
		}
	static const unsigned want[] = {1, 4, 12, 7, 8}; /* queue, get request, insert, issue, complete */
	unsigned next = 0;
	int hello = 0;
	for (int i = 0; i < n; i++) {
		CHECK(seen[i].magic == 0x65617407);
		CHECK(seen[i].device == (254u << 20));
		if (seen[i].action == (0x0400u << 16 | 2) && !strcmp(notes[i], "hello"))
			hello = 1;
		if (next < 5 && !(seen[i].action >> 16 & 0x0400) && seen[i].sector == 24 &&
		    (seen[i].action & 0xffff) == want[next]) {
			CHECK(seen[i].bytes == 4096 && (seen[i].action >> 16 & 1));
			next++;
		}
	}
	CHECK(next == 5);
	CHECK(hello);
	if (send)
		send_trace_files(data, sizes, files);
	CHECK(ioctl(fd, 0x1276) == 0);
	CHECK(stat("/dbg/block/reqdisk0", &st) != 0);
	free(buf);
	close(fd);
	unlink("/blk_reqdisk0");
	/* Later cases mount debugfs there themselves. */
	CHECK(!mounted || umount("/dbg") == 0);
}

static void case_block_trace(void)
{
	block_trace(0);
}

static void case_block_trace_serial(void)
{
	block_trace(1);
}

/* ramhost's store loaded by the host with an sfdisk-made disk: the
 * partitions the host wrote and the bytes at their starts. */
static void case_scsi_ramhost_partitions(void)
{
	static char text[64];
	if (!scsi_path_exists("/sys/bus"))
		CHECK(mount("sysfs", "/sys", "sysfs", 0, NULL) == 0);
	static const struct {
		const char *part;
		unsigned minor;
		const char *start, *size, *marker;
	} parts[] = {
		{"sda1", 1, "2048\n", "32768\n", "ramhost sda1\n"},
		{"sda5", 5, "36864\n", "40960\n", "ramhost sda5\n"},
	};
	for (size_t i = 0; i < sizeof(parts) / sizeof(parts[0]); i++) {
		char path[96];
		snprintf(path, sizeof(path), "/sys/block/sda/%s/start", parts[i].part);
		CHECK(block_read(path, text, sizeof(text)) > 0 && !strcmp(text, parts[i].start));
		snprintf(path, sizeof(path), "/sys/block/sda/%s/size", parts[i].part);
		CHECK(block_read(path, text, sizeof(text)) > 0 && !strcmp(text, parts[i].size));
		snprintf(path, sizeof(path), "/blk_%s", parts[i].part);
		CHECK(blk_node(path, 8, parts[i].minor) == 0);
		int fd = open(path, O_RDONLY);
		CHECK(fd >= 0);
		memset(text, 0, sizeof(text));
		CHECK(read(fd, text, 13) == 13 && !strcmp(text, parts[i].marker));
		close(fd);
		unlink(path);
	}
}

/* Seeded 64 KiB patterns written with O_DIRECT to sda and sda5, for the
 * host to find in the store it saves (drivers/scsi/tests/ramhost_roundtrip.py
 * knows the same places and pattern). */
static void case_scsi_ramhost_writes(void)
{
	static const struct {
		unsigned minor;
		long long sector;
	} writes[] = {{0, 8}, {0, 12345}, {0, 131072 - 128}, {5, 0}, {5, 5000}, {5, 40960 - 128}};
	void *buf = NULL;
	CHECK(posix_memalign(&buf, 4096, 65536) == 0);
	unsigned char *p = buf;
	for (int k = 0; k < 6; k++) {
		char path[32];
		snprintf(path, sizeof(path), "/blk_sd%u", writes[k].minor);
		CHECK(blk_node(path, 8, writes[k].minor) == 0);
		int fd = open(path, O_RDWR | O_DIRECT);
		CHECK(fd >= 0);
		for (int i = 0; i < 65536; i++)
			p[i] = (unsigned char)(i * 7 + k * 13 + (i >> 9));
		CHECK(pwrite(fd, p, 65536, writes[k].sector * 512) == 65536);
		close(fd);
		unlink(path);
	}
	free(buf);
	/* the host saves the store meanwhile */
	printf("utest: ramhost patterns written\n");
	fflush(stdout);
	sleep(3);
}

/* Two ramhost hosts scanned asynchronously register in host order: an
 * empty removable unit (sda) refuses opens but for O_NDELAY, and a
 * write-protected one (sdb) is read-only. */
static void case_scsi_medium_states(void)
{
	if (!scsi_path_exists("/sys/bus"))
		CHECK(mount("sysfs", "/sys", "sysfs", 0, NULL) == 0);
	char text[16] = {0};
	int fd;
	CHECK(scsi_path_exists("/sys/bus/scsi/devices/0:0:0:0") && scsi_path_exists("/sys/bus/scsi/devices/1:0:0:0"));
	CHECK(blk_node("/blk_sda", 8, 0) == 0);
	CHECK(blk_node("/blk_sdb", 8, 16) == 0);
	errno = 0;
	CHECK(open("/blk_sda", O_RDONLY) == -1 && errno == ENOMEDIUM);
	int nd = open("/blk_sda", O_RDONLY | O_NDELAY);
	CHECK(nd >= 0);
	close(nd);
	memset(text, 0, sizeof(text));
	fd = open("/sys/block/sdb/ro", O_RDONLY);
	CHECK(fd >= 0 && read(fd, text, sizeof(text) - 1) > 0);
	close(fd);
	CHECK(strcmp(text, "1\n") == 0);
	errno = 0;
	CHECK(open("/blk_sdb", O_RDWR) == -1 && errno == EROFS);
	int ro = open("/blk_sdb", O_RDONLY);
	CHECK(ro >= 0);
	close(ro);
	unlink("/blk_sda");
	unlink("/blk_sdb");
}

/* Network devices: the interface ioctls on lo through any socket. */
#include <net/if.h>
#include <arpa/inet.h>

static int ifreq_call(int fd, unsigned long cmd, struct ifreq *ifr, const char *name)
{
	memset(ifr->ifr_name, 0, sizeof(ifr->ifr_name));
	strncpy(ifr->ifr_name, name, sizeof(ifr->ifr_name) - 1);
	return ioctl(fd, cmd, ifr) == 0 ? 0 : -errno;
}

static int sys_text(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = read(fd, buf, size - 1);
	int err = n < 0 ? -errno : 0;
	close(fd);
	buf[n > 0 ? n : 0] = 0;
	return err;
}

static int sys_write(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = write(fd, text, strlen(text));
	int err = n < 0 ? -errno : 0;
	close(fd);
	return err;
}

/* lo in the class "net": attributes, statistics, hot-plug variables, and
 * the writable ones parsed with any base. */
static void case_netdev_sysfs(void)
{
	int mounted = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	CHECK(mounted || errno == EBUSY);
	char text[256];
	static const struct {
		const char *path, *want;
	} reads[] = {
		{"/sys/class/net/lo/type", "772\n"},
		{"/sys/class/net/lo/ifindex", "1\n"},
		{"/sys/class/net/lo/address", "00:00:00:00:00:00\n"},
		{"/sys/class/net/lo/mtu", "16436\n"},
		{"/sys/class/net/lo/tx_queue_len", "0\n"},
		{"/sys/class/net/lo/operstate", "down\n"},
		{"/sys/class/net/lo/statistics/tx_errors", "0\n"},
	};
	for (size_t i = 0; i < sizeof(reads) / sizeof(reads[0]); i++) {
		int err = sys_text(reads[i].path, text, sizeof(text));
		if (err || strcmp(text, reads[i].want))
			say("utest: %s: %d \"%s\"\n", reads[i].path, err, text);
		CHECK(err == 0 && strcmp(text, reads[i].want) == 0);
	}
	CHECK(sys_text("/sys/class/net/lo/uevent", text, sizeof(text)) == 0);
	CHECK(strstr(text, "INTERFACE=lo\n") && strstr(text, "IFINDEX=1\n"));
	/* lo is down: it has no carrier to show. */
	CHECK(sys_text("/sys/class/net/lo/carrier", text, sizeof(text)) == -EINVAL);
	CHECK(sys_write("/sys/class/net/lo/mtu", "0x5dc") == 0);
	CHECK(sys_text("/sys/class/net/lo/mtu", text, sizeof(text)) == 0 && strcmp(text, "1500\n") == 0);
	CHECK(sys_write("/sys/class/net/lo/mtu", "abc") == -EINVAL);
	/* Opened while privileged, written after the privilege is gone. */
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		int mfd = open("/sys/class/net/lo/mtu", O_WRONLY);
		if (mfd < 0 || setgid(65534) || setuid(65534))
			_exit(2);
		_exit(write(mfd, "1400", 4) == -1 && errno == EPERM ? 0 : 1);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(sys_write("/sys/class/net/lo/mtu", "16436") == 0);
	CHECK(!mounted || umount("/sys") == 0);
}

/* Reads, flag changes, renames and the appliance's words on lo; the
 * changing requests refused to an unprivileged caller. */
static void case_netdev_ioctls(void)
{
	int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	struct ifreq ifr;
	CHECK(ifreq_call(fd, SIOCGIFINDEX, &ifr, "lo") == 0 && ifr.ifr_ifindex == 1);
	/* An alias reaches its device and comes back as it went. */
	CHECK(ifreq_call(fd, SIOCGIFINDEX, &ifr, "lo:1") == 0 && ifr.ifr_ifindex == 1);
	CHECK(strcmp(ifr.ifr_name, "lo:1") == 0);
	CHECK(ifreq_call(fd, SIOCGIFINDEX, &ifr, "nonesuch") == -ENODEV);
	memset(&ifr, 0, sizeof(ifr));
	ifr.ifr_ifindex = 1;
	CHECK(ioctl(fd, SIOCGIFNAME, &ifr) == 0 && strcmp(ifr.ifr_name, "lo") == 0);
	ifr.ifr_ifindex = 0x7ffffff0;
	CHECK(ioctl(fd, SIOCGIFNAME, &ifr) == -1 && errno == ENODEV);
	/* IPv4 lists the loopback's address once lo has been up; nothing else. */
	char buf[256];
	struct ifconf ifc = {.ifc_len = sizeof(buf), .ifc_buf = buf};
	CHECK(ioctl(fd, SIOCGIFCONF, &ifc) == 0 && ifc.ifc_len <= (int)sizeof(struct ifreq) &&
	      ifc.ifc_len % (int)sizeof(struct ifreq) == 0);
	struct sockaddr_in *lo_addr = (struct sockaddr_in *)&ifc.ifc_req[0].ifr_addr;
	CHECK(ifc.ifc_len == 0 || (strcmp(ifc.ifc_req[0].ifr_name, "lo") == 0 && lo_addr->sin_family == AF_INET &&
				   lo_addr->sin_addr.s_addr == htonl(0x7f000001)));

	CHECK(ifreq_call(fd, SIOCGIFFLAGS, &ifr, "lo") == 0);
	short was = ifr.ifr_flags;
	CHECK(ifr.ifr_flags & IFF_LOOPBACK);
	ifr.ifr_flags = was | IFF_UP;
	CHECK(ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
	CHECK(ifreq_call(fd, SIOCGIFFLAGS, &ifr, "lo") == 0);
	CHECK((ifr.ifr_flags & (IFF_UP | IFF_RUNNING | IFF_LOOPBACK)) == (IFF_UP | IFF_RUNNING | IFF_LOOPBACK));
	short up_flags = ifr.ifr_flags;
	CHECK(ifreq_call(fd, SIOCGIFMTU, &ifr, "lo") == 0 && ifr.ifr_mtu == 16436);
	CHECK(ifreq_call(fd, SIOCGIFHWADDR, &ifr, "lo") == 0 && ifr.ifr_hwaddr.sa_family == 772);
	CHECK(ifreq_call(fd, SIOCGIFTXQLEN, &ifr, "lo") == 0 && ifr.ifr_qlen == 0);

	static const struct {
		unsigned long cmd;
		int value, err;
	} bad_values[] = {
		{SIOCSIFMTU, -1, -EINVAL},
		{SIOCSIFTXQLEN, -1, -EINVAL},
	};
	for (size_t i = 0; i < sizeof(bad_values) / sizeof(bad_values[0]); i++) {
		ifr.ifr_mtu = bad_values[i].value;
		int got = ifreq_call(fd, bad_values[i].cmd, &ifr, "lo");
		if (got != bad_values[i].err)
			say("utest: ioctl %#lx value %d: %d\n", bad_values[i].cmd, bad_values[i].value, got);
		CHECK(got == bad_values[i].err);
	}
	/* Renames are refused while up. */
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "lo");
	strcpy(ifr.ifr_newname, "lo9");
	CHECK(ioctl(fd, SIOCSIFNAME, &ifr) == -1 && errno == EBUSY);

	/* The management words, and the statistics record that ends with the flags. */
	ifr.ifr_ifindex = 0x1234;
	CHECK(ifreq_call(fd, 0x893a, &ifr, "lo") == 0);
	ifr.ifr_ifindex = 0x5678;
	CHECK(ifreq_call(fd, 0x893b, &ifr, "lo") == 0);
	CHECK(ifreq_call(fd, 0x893c, &ifr, "lo") == 0 && ifr.ifr_ifindex == 0);
	/* /proc/net/dev ends each line with the VRF and both words. */
	mount_proc();
	static char text[2048];
	CHECK(sys_text("/proc/net/dev", text, sizeof(text)) == 0);
	CHECK(strncmp(text, "Inter-|   Receive ", 18) == 0);
	char *lo_line = strstr(text, "    lo:");
	CHECK(lo_line);
	static const char tail[] = "   0     4660    22136\n";
	char *nl = strchr(lo_line, '\n');
	CHECK(nl && nl + 1 - lo_line > (long)strlen(tail) && strncmp(nl + 1 - strlen(tail), tail, strlen(tail)) == 0);
	CHECK(sys_text("/proc/net/ptype", text, sizeof(text)) == 0);
	// IPv4 takes its frames without binding a device.
	CHECK(strncmp(text, "Type Device      Function\n", 26) == 0);
	CHECK(strstr(text, "\n0800          ip_receive+0x0\n") != NULL);
	unsigned char stats[144];
	memset(stats, 0xee, sizeof(stats));
	ifr.ifr_data = (char *)stats;
	CHECK(ifreq_call(fd, 0x893e, &ifr, "lo") == 0);
	unsigned int flags_in_stats;
	memcpy(&flags_in_stats, stats + 100, 4);
	CHECK((short)flags_in_stats == up_flags);
	CHECK(stats[104] == 0 && stats[143] == 0);

	/* The device tool: the link is up; lo has no driver information. */
	unsigned int value[2] = {10, 7};
	ifr.ifr_data = (char *)value;
	CHECK(ifreq_call(fd, 0x8946, &ifr, "lo") == 0 && value[0] == 10 && value[1] == 1);
	unsigned char info[196] = {3};
	ifr.ifr_data = (char *)info;
	CHECK(ifreq_call(fd, 0x8946, &ifr, "lo") == -EOPNOTSUPP);

	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		if (setgid(65534) || setuid(65534))
			_exit(2);
		struct ifreq r;
		int bad = 0;
		bad |= ifreq_call(fd, SIOCGIFFLAGS, &r, "lo") != 0;
		r.ifr_flags = 0;
		bad |= (ifreq_call(fd, SIOCSIFFLAGS, &r, "lo") != -EPERM) << 1;
		bad |= (ifreq_call(fd, 0x893c, &r, "lo") != -EPERM) << 2;
		unsigned int v[2] = {10, 0};
		r.ifr_data = (char *)v;
		bad |= (ifreq_call(fd, 0x8946, &r, "lo") != -EPERM) << 3;
		_exit(bad ? 10 + bad : 0);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status));
	if (WEXITSTATUS(status))
		say("utest: unprivileged child: %d\n", WEXITSTATUS(status));
	CHECK(WEXITSTATUS(status) == 0);

	ifr.ifr_flags = was;
	CHECK(ifreq_call(fd, SIOCSIFFLAGS, &ifr, "lo") == 0);
	CHECK(ifreq_call(fd, SIOCGIFFLAGS, &ifr, "lo") == 0 && !(ifr.ifr_flags & IFF_UP));
	/* Down, a rename goes through: an invalid name, a taken one, then back. */
	static const struct {
		const char *to;
		int err;
	} renames[] = {{"a/b", -EINVAL}, {"", -EINVAL}, {"lo%s", -EINVAL}, {"lo9", 0}, {"lo", 0}};
	const char *current = "lo";
	for (size_t i = 0; i < sizeof(renames) / sizeof(renames[0]); i++) {
		memset(&ifr, 0, sizeof(ifr));
		strcpy(ifr.ifr_name, current);
		strcpy(ifr.ifr_newname, renames[i].to);
		int got = ioctl(fd, SIOCSIFNAME, &ifr) == 0 ? 0 : -errno;
		if (got != renames[i].err)
			say("utest: rename %s to \"%s\": %d\n", current, renames[i].to, got);
		CHECK(got == renames[i].err);
		if (!got)
			current = renames[i].to;
	}
	CHECK(ifreq_call(fd, SIOCGIFINDEX, &ifr, "lo") == 0 && ifr.ifr_ifindex == 1);
	close(fd);
}

/* Link-level packet sockets over lo: a raw frame out, a copy to a socket
 * of its protocol and two to an all-protocol one; the refusals. */
struct link_addr {
	unsigned short family, protocol;
	int ifindex;
	unsigned short hatype;
	unsigned char pkttype, halen;
	unsigned char addr[8];
};

static void case_packet_lo(void)
{
	errno = 0;
	CHECK(socket(17, 1, 0) == -1 && errno == ESOCKTNOSUPPORT);
	int ctl = socket(AF_UNIX, SOCK_DGRAM, 0);
	struct ifreq ifr;
	CHECK(ifreq_call(ctl, SIOCGIFFLAGS, &ifr, "lo") == 0);
	short was = ifr.ifr_flags;
	ifr.ifr_flags = was | IFF_UP;
	CHECK(ioctl(ctl, SIOCSIFFLAGS, &ifr) == 0);

	int proto = socket(17, SOCK_RAW, htons(0x88b5));
	int all = socket(17, SOCK_RAW, htons(3));
	int tx = socket(17, SOCK_RAW, 0);
	CHECK(proto >= 0 && all >= 0 && tx >= 0);
	struct link_addr bind_to = {.family = 17, .protocol = htons(0x88b5), .ifindex = 1};
	CHECK(bind(proto, (struct sockaddr *)&bind_to, sizeof(bind_to)) == 0);
	struct link_addr name;
	socklen_t len = sizeof(name);
	CHECK(getsockname(tx, (struct sockaddr *)&name, &len) == 0 && len == 12 && name.ifindex == 0);

	unsigned char frame[60] = {0};
	frame[12] = 0x88;
	frame[13] = 0xb5;
	for (int i = 14; i < 60; i++)
		frame[i] = (unsigned char)i;
	struct link_addr to = {.family = 17, .protocol = htons(0x88b5), .ifindex = 1, .halen = 6};
	CHECK(sendto(tx, frame, sizeof(frame), 0, (struct sockaddr *)&to, sizeof(to)) == 60);

	unsigned char got[100];
	struct link_addr from;
	len = sizeof(from);
	CHECK(recvfrom(proto, got, sizeof(got), 0, (struct sockaddr *)&from, &len) == 60);
	CHECK(memcmp(got, frame, 60) == 0);
	CHECK(from.family == 17 && from.ifindex == 1 && from.hatype == 772 && from.pkttype == 0);
	CHECK(from.protocol == htons(0x88b5) && len == 18);
	/* The all-protocol socket sees the frame leave, then arrive. */
	len = sizeof(from);
	CHECK(recvfrom(all, got, sizeof(got), 0, (struct sockaddr *)&from, &len) == 60 && from.pkttype == 4);
	len = sizeof(from);
	CHECK(recvfrom(all, got, sizeof(got), 0, (struct sockaddr *)&from, &len) == 60 && from.pkttype == 0);
	CHECK(memcmp(got, frame, 60) == 0);
	/* The sender saw nothing of its own: it has no protocol. */
	CHECK(recv(tx, got, sizeof(got), MSG_DONTWAIT) == -1 && errno == EAGAIN);
	unsigned int stats[2];
	len = sizeof(stats);
	CHECK(getsockopt(proto, 263, 6, stats, &len) == 0 && len == 8 && stats[0] == 1 && stats[1] == 0);
	CHECK(getsockopt(proto, 263, 6, stats, &len) == 0 && stats[0] == 0 && stats[1] == 0);
	/* A short buffer truncates; MSG_TRUNC tells the whole length. */
	CHECK(sendto(tx, frame, sizeof(frame), 0, (struct sockaddr *)&to, sizeof(to)) == 60);
	struct iovec iov = {got, 10};
	struct msghdr mh = {.msg_iov = &iov, .msg_iovlen = 1};
	CHECK(recvmsg(proto, &mh, MSG_TRUNC) == 60 && (mh.msg_flags & MSG_TRUNC));

	/* Sizes: a datagram socket has MTU bytes, a raw one the header more. */
	int dg = socket(17, SOCK_DGRAM, 0);
	static unsigned char big[16436 + 15];
	CHECK(sendto(dg, big, 16437, 0, (struct sockaddr *)&to, sizeof(to)) == -1 && errno == EMSGSIZE);
	CHECK(sendto(tx, big, 16436 + 14, 0, (struct sockaddr *)&to, sizeof(to)) == 16436 + 14);
	CHECK(sendto(tx, big, 16436 + 15, 0, (struct sockaddr *)&to, sizeof(to)) == -1 && errno == EMSGSIZE);
	close(dg);

	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		if (setgid(65534) || setuid(65534))
			_exit(2);
		_exit(socket(17, SOCK_RAW, 0) == -1 && errno == EPERM ? 0 : 1);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* Down: sends fail, the bound socket is told. */
	ifr.ifr_flags = was & ~IFF_UP;
	CHECK(ifreq_call(ctl, SIOCSIFFLAGS, &ifr, "lo") == 0);
	CHECK(sendto(tx, frame, sizeof(frame), 0, (struct sockaddr *)&to, sizeof(to)) == -1 && errno == ENETDOWN);
	int err = 0;
	len = sizeof(err);
	CHECK(getsockopt(proto, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == ENETDOWN);
	close(proto);
	close(all);
	close(tx);
	close(ctl);
}

/* The old packet type: bound and addressed by device name, frames sent
 * and received whole with their link header. */
struct named_addr {
	unsigned short family;
	char device[14];
	unsigned short protocol;
};

static void case_packet_named(void)
{
	int ctl = socket(AF_UNIX, SOCK_DGRAM, 0);
	struct ifreq ifr;
	CHECK(ifreq_call(ctl, SIOCGIFFLAGS, &ifr, "lo") == 0);
	short was = ifr.ifr_flags;
	ifr.ifr_flags = was | IFF_UP;
	CHECK(ioctl(ctl, SIOCSIFFLAGS, &ifr) == 0);

	int s = socket(17, 10, htons(0x88b5));
	CHECK(s >= 0);
	struct sockaddr by_name = {.sa_family = 17};
	strcpy(by_name.sa_data, "lo");
	struct named_addr wide = {.family = 17, .device = "lo", .protocol = htons(0x88b5)};
	errno = 0;
	CHECK(bind(s, (struct sockaddr *)&wide, sizeof(wide)) == -1 && errno == EINVAL);
	struct sockaddr unknown = {.sa_family = 17};
	strcpy(unknown.sa_data, "nosuch0");
	CHECK(bind(s, &unknown, sizeof(unknown)) == -1 && errno == ENODEV);
	CHECK(bind(s, &by_name, sizeof(by_name)) == 0);
	struct sockaddr name;
	socklen_t len = sizeof(name);
	CHECK(getsockname(s, &name, &len) == 0 && len == 16 && name.sa_family == 17);
	CHECK(strcmp(name.sa_data, "lo") == 0);
	int one = 1;
	CHECK(setsockopt(s, 263, 8, &one, sizeof(one)) == -1 && errno == EOPNOTSUPP);

	unsigned char frame[60] = {0};
	frame[12] = 0x88;
	frame[13] = 0xb5;
	for (int i = 14; i < 60; i++)
		frame[i] = (unsigned char)(i * 3);
	CHECK(send(s, frame, sizeof(frame), 0) == -1 && errno == ENOTCONN);
	CHECK(sendto(s, frame, sizeof(frame), 0, &unknown, sizeof(unknown)) == -1 && errno == ENODEV);
	static unsigned char big[16436 + 15];
	CHECK(sendto(s, big, sizeof(big), 0, &by_name, sizeof(by_name)) == -1 && errno == EMSGSIZE);
	CHECK(sendto(s, frame, sizeof(frame), 0, (struct sockaddr *)&wide, sizeof(wide)) == 60);

	unsigned char got[100];
	struct named_addr from;
	len = sizeof(from);
	CHECK(recvfrom(s, got, sizeof(got), 0, (struct sockaddr *)&from, &len) == 60);
	CHECK(memcmp(got, frame, 60) == 0);
	CHECK(len == 18 && from.family == 772 && strcmp(from.device, "lo") == 0);
	CHECK(from.protocol == htons(0x88b5));
	close(s);
	/* Later cases watch lo come up. */
	ifr.ifr_flags = was;
	CHECK(ifreq_call(ctl, SIOCSIFFLAGS, &ifr, "lo") == 0);
	close(ctl);
}

/* eth0 against QEMU's user network: its address in sysfs, up with
 * carrier, and an ARP request for the gateway answered through packet
 * sockets. Needs the NIC: run by name only. */
static void case_packet_eth0_arp(void)
{
	int mounted = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	CHECK(mounted || errno == EBUSY);
	char text[64];
	CHECK(sys_text("/sys/class/net/eth0/address", text, sizeof(text)) == 0);
	say("utest: eth0 address %s", text);
	CHECK(strcmp(text, "52:54:00:12:34:56\n") == 0);
	int ctl = socket(AF_UNIX, SOCK_DGRAM, 0);
	struct ifreq ifr;
	CHECK(ifreq_call(ctl, SIOCGIFFLAGS, &ifr, "eth0") == 0);
	ifr.ifr_flags |= IFF_UP;
	CHECK(ioctl(ctl, SIOCSIFFLAGS, &ifr) == 0);
	CHECK(ifreq_call(ctl, SIOCGIFINDEX, &ifr, "eth0") == 0);
	int index = ifr.ifr_ifindex;
	/* The carrier shows once link-watch has run. */
	int up = 0;
	for (int i = 0; i < 50 && !up; i++) {
		up = sys_text("/sys/class/net/eth0/operstate", text, sizeof(text)) == 0 && strcmp(text, "up\n") == 0;
		if (!up)
			usleep(100000);
	}
	CHECK(up);
	CHECK(sys_text("/sys/class/net/eth0/carrier", text, sizeof(text)) == 0 && strcmp(text, "1\n") == 0);

	int arp = socket(17, SOCK_DGRAM, htons(0x0806));
	CHECK(arp >= 0);
	struct link_addr bind_to = {.family = 17, .protocol = htons(0x0806), .ifindex = index};
	CHECK(bind(arp, (struct sockaddr *)&bind_to, sizeof(bind_to)) == 0);
	/* who has 10.0.2.2? tell 10.0.2.15 */
	unsigned char req[28] = {0, 1, 8, 0, 6, 4, 0, 1, 0x52, 0x54, 0, 0x12, 0x34, 0x56, 10, 0, 2, 15,
				 0, 0, 0, 0, 0, 0, 10, 0, 2, 2};
	struct link_addr to = {.family = 17, .protocol = htons(0x0806), .ifindex = index, .halen = 6,
			       .addr = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};
	struct timeval tv = {1, 0};
	CHECK(setsockopt(arp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0);
	int answered = 0;
	for (int attempt = 0; attempt < 5 && !answered; attempt++) {
		CHECK(sendto(arp, req, sizeof(req), 0, (struct sockaddr *)&to, sizeof(to)) == sizeof(req));
		unsigned char got[64];
		struct link_addr from;
		socklen_t len = sizeof(from);
		ssize_t n = recvfrom(arp, got, sizeof(got), 0, (struct sockaddr *)&from, &len);
		if (n >= 28 && got[7] == 2 && memcmp(got + 14, req + 24, 4) == 0) {
			CHECK(from.ifindex == index && from.hatype == 1 && from.pkttype == 0);
			answered = 1;
		}
	}
	CHECK(answered);
	/* A membership changes the multicast filter only: reception goes on,
	 * the next answer comes well within a second. */
	struct {
		int ifindex;
		unsigned short type, alen;
		unsigned char addr[8];
	} group = {.ifindex = index, .type = 0, .alen = 6, .addr = {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb}};
	CHECK(setsockopt(arp, 263, 1, &group, sizeof(group)) == 0);
	struct timespec t0, t1;
	clock_gettime(CLOCK_MONOTONIC, &t0);
	CHECK(sendto(arp, req, sizeof(req), 0, (struct sockaddr *)&to, sizeof(to)) == sizeof(req));
	answered = 0;
	for (int i = 0; i < 10 && !answered; i++) {
		unsigned char got[64];
		ssize_t n = recv(arp, got, sizeof(got), 0);
		answered = n >= 28 && got[7] == 2 && memcmp(got + 14, req + 24, 4) == 0;
	}
	clock_gettime(CLOCK_MONOTONIC, &t1);
	long ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
	say("utest: eth0 answer after a membership in %ld ms\n", ms);
	CHECK(answered && ms < 300);
	close(arp);
	close(ctl);
	CHECK(!mounted || umount("/sys") == 0);
}

/* eth0 on a host tap (packet_tap_boot.py): the host's own ARP request for
 * 192.0.2.1 reaches a socket of protocol 0x0806 as a broadcast from the
 * tap's address (tap_mac=), and a guest frame of type 0x88b5 goes back to
 * a host packet socket. Run by name only. */
static void case_packet_tap(void)
{
	const char *want = getenv("tap_mac");
	CHECK(want != NULL);
	unsigned int m[6] = {0};
	CHECK(want && sscanf(want, "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) == 6);
	int ctl = socket(AF_UNIX, SOCK_DGRAM, 0);
	struct ifreq ifr;
	CHECK(ifreq_call(ctl, SIOCGIFFLAGS, &ifr, "eth0") == 0);
	ifr.ifr_flags |= IFF_UP;
	CHECK(ioctl(ctl, SIOCSIFFLAGS, &ifr) == 0);
	CHECK(ifreq_call(ctl, SIOCGIFINDEX, &ifr, "eth0") == 0);
	int index = ifr.ifr_ifindex;
	CHECK(ifreq_call(ctl, SIOCGIFHWADDR, &ifr, "eth0") == 0);
	unsigned char own[6];
	memcpy(own, ifr.ifr_hwaddr.sa_data, 6);

	int arp = socket(17, SOCK_DGRAM, htons(0x0806));
	CHECK(arp >= 0);
	struct link_addr bind_to = {.family = 17, .protocol = htons(0x0806), .ifindex = index};
	CHECK(bind(arp, (struct sockaddr *)&bind_to, sizeof(bind_to)) == 0);
	struct timeval tv = {1, 0};
	CHECK(setsockopt(arp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0);
	say("utest: packet_tap: listening\n");
	int asked = 0;
	for (int i = 0; i < 90 && !asked; i++) {
		unsigned char got[64];
		struct link_addr from;
		socklen_t len = sizeof(from);
		ssize_t n = recvfrom(arp, got, sizeof(got), 0, (struct sockaddr *)&from, &len);
		/* A request (operation 1) for 192.0.2.1. */
		if (n < 28 || got[7] != 1 || memcmp(got + 24, "\xc0\x00\x02\x01", 4) != 0)
			continue;
		asked = 1;
		CHECK(from.family == 17 && from.ifindex == index && from.hatype == 1 && from.pkttype == 1);
		CHECK(from.protocol == htons(0x0806) && from.halen == 6);
		for (int k = 0; k < 6; k++)
			CHECK(from.addr[k] == m[k] && got[8 + k] == m[k]);
	}
	CHECK(asked);
	close(arp);

	int tx = socket(17, SOCK_RAW, 0);
	CHECK(tx >= 0);
	unsigned char frame[64];
	memset(frame, 0xff, 6);
	memcpy(frame + 6, own, 6);
	frame[12] = 0x88;
	frame[13] = 0xb5;
	memcpy(frame + 14, "quarn packet tap", 16);
	for (int i = 30; i < 64; i++)
		frame[i] = (unsigned char)i;
	struct link_addr to = {.family = 17, .protocol = htons(0x88b5), .ifindex = index, .halen = 6};
	for (int i = 0; i < 10; i++) {
		CHECK(sendto(tx, frame, sizeof(frame), 0, (struct sockaddr *)&to, sizeof(to)) == sizeof(frame));
		usleep(200000);
	}
	close(tx);
	close(ctl);
}

/* After eth0 has carried frames: each interrupt row of its driver with
 * the count summed over the processors and the chip and handler names,
 * for the boot test to tell MSI-X from INTx. Run by name only. */
static void case_eth0_interrupts(void)
{
	mount_proc();
	FILE *f = fopen("/proc/interrupts", "r");
	CHECK(f != NULL);
	if (!f)
		return;
	char line[256];
	int counted = 0;
	while (fgets(line, sizeof(line), f)) {
		if (!strstr(line, "virtio_net") && !strstr(line, "e1000"))
			continue;
		char *p = strchr(line, ':');
		if (!p)
			continue;
		unsigned long total = 0;
		for (p++;;) {
			char *end;
			unsigned long n = strtoul(p, &end, 10);
			if (end == p || (*end != ' ' && *end != '\n'))
				break;
			total += n;
			p = end;
		}
		while (*p == ' ')
			p++;
		line[strcspn(line, "\n")] = 0;
		say("utest: eth0 irq %lu %s\n", total, p);
		counted += total > 0;
	}
	fclose(f);
	CHECK(counted > 0);
}

/* Routing netlink: a link dump names lo, and a group-1 listener hears
 * lo come up. */
struct nl_msg {
	unsigned int len;
	unsigned short type, flags;
	unsigned int seq, pid;
};
struct nl_ifinfo {
	unsigned char family, pad;
	unsigned short type;
	int index;
	unsigned int flags, change;
};

static void case_netlink_links(void)
{
	int nl = socket(16, SOCK_RAW, 0);
	CHECK(nl >= 0);
	struct {
		unsigned short family, pad;
		unsigned int pid, groups;
	} local = {16, 0, 0, 1}, got;
	CHECK(bind(nl, (struct sockaddr *)&local, sizeof(local)) == 0);
	socklen_t len = sizeof(got);
	CHECK(getsockname(nl, (struct sockaddr *)&got, &len) == 0 && len == 12 && got.pid == (unsigned)getpid());
	struct {
		struct nl_msg h;
		unsigned char family, pad[3];
	} req = {{sizeof(req), 18, 0x301, 7, 0}, 17, {0}};
	CHECK(send(nl, &req, sizeof(req), 0) == sizeof(req));
	static unsigned char buf[4096];
	int saw_lo = 0, done = 0;
	for (int i = 0; i < 10 && !done; i++) {
		ssize_t n = recv(nl, buf, sizeof(buf), 0);
		CHECK(n >= (ssize_t)sizeof(struct nl_msg));
		struct nl_msg *h = (struct nl_msg *)buf;
		CHECK(h->seq == 7 && h->pid == got.pid);
		if (h->type == 3)
			done = 1;
		else if (h->type == 16 && ((struct nl_ifinfo *)(h + 1))->index == 1)
			saw_lo = 1;
	}
	CHECK(done && saw_lo);
	int ctl = socket(AF_UNIX, SOCK_DGRAM, 0);
	struct ifreq ifr;
	CHECK(ifreq_call(ctl, SIOCGIFFLAGS, &ifr, "lo") == 0);
	short was = ifr.ifr_flags;
	ifr.ifr_flags = was | IFF_UP;
	CHECK(ioctl(ctl, SIOCSIFFLAGS, &ifr) == 0);
	int heard = 0;
	for (int i = 0; i < 10 && !heard; i++) {
		ssize_t n = recv(nl, buf, sizeof(buf), MSG_DONTWAIT);
		if (n < (ssize_t)(sizeof(struct nl_msg) + sizeof(struct nl_ifinfo)))
			break;
		struct nl_msg *h = (struct nl_msg *)buf;
		struct nl_ifinfo *ifi = (struct nl_ifinfo *)(h + 1);
		heard = h->type == 16 && ifi->index == 1 && ifi->change == 0x41 && (ifi->flags & IFF_UP);
	}
	CHECK(heard);
	ifr.ifr_flags = was;
	CHECK(ifreq_call(ctl, SIOCSIFFLAGS, &ifr, "lo") == 0);
	close(ctl);
	close(nl);
}

/* Processor devices: /dev/cpu/N/msr and /dev/cpu/N/cpuid (majors 202 and
 * 203), and the cache directories under each CPU's system device. */
static int read_small(const char *path, char *buf, size_t size)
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

static int write_small(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -1;
	ssize_t n = write(fd, text, strlen(text));
	close(fd);
	return n == (ssize_t)strlen(text) ? 0 : -1;
}

static int mount_sys(void)
{
	struct stat st;
	if (stat("/sys/devices", &st) == 0)
		return 0;
	return mount("sysfs", "/sys", "sysfs", 0, NULL) == 0 ? 1 : -1;
}

static void run_on_cpu(int cpu)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	CHECK(sched_setaffinity(0, sizeof(set), &set) == 0);
}

static void cpuid_here(uint32_t leaf, uint32_t sub, uint32_t r[4])
{
	__asm__ volatile("cpuid" : "=a"(r[0]), "=b"(r[1]), "=c"(r[2]), "=d"(r[3]) : "a"(leaf), "c"(sub));
}

static int set_cpu_online(int cpu, int on)
{
	char path[64];
	snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%d/online", cpu);
	return write_small(path, on ? "1" : "0");
}

static int path_exists(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0;
}

static int msr_read_at(int fd, uint32_t reg, uint64_t *v, size_t n)
{
	if (lseek(fd, reg, SEEK_SET) != (off_t)reg)
		return -1;
	return (int)read(fd, v, n * 8);
}

static void case_msr_cpuid_devices(void)
{
	int mounted = mount_sys();
	CHECK(mounted >= 0);
	int cpus = (int)sysconf(_SC_NPROCESSORS_ONLN);
	char path[64];
	for (int cpu = 0; cpu < cpus && cpu < 2; cpu++) {
		snprintf(path, sizeof(path), "/tmp/msr%d", cpu);
		unlink(path);
		CHECK(mknod(path, S_IFCHR | 0666, makedev(202, cpu)) == 0);
		CHECK(chmod(path, 0666) == 0);
		snprintf(path, sizeof(path), "/tmp/cpuid%d", cpu);
		unlink(path);
		CHECK(mknod(path, S_IFCHR | 0666, makedev(203, cpu)) == 0);
		snprintf(path, sizeof(path), "/sys/class/msr/msr%d", cpu);
		CHECK(path_exists(path));
		snprintf(path, sizeof(path), "/sys/class/cpuid/cpu%d", cpu);
		CHECK(path_exists(path));
	}

	for (int cpu = 0; cpu < cpus && cpu < 2; cpu++) {
		snprintf(path, sizeof(path), "/tmp/msr%d", cpu);
		int fd = open(path, O_RDWR);
		CHECK(fd >= 0);
		/* The time-stamp counter's register reads (QEMU's TCG gives 0). */
		uint64_t v[2] = {0, 0}, w = 0;
		CHECK(msr_read_at(fd, 0x10, &v[0], 1) == 8);
		/* The position stays: 16 bytes are the same register twice. */
		CHECK(msr_read_at(fd, 0xfe, v, 2) == 16);
		CHECK(v[0] == 0x508 && v[1] == 0x508);
		CHECK(lseek(fd, 0, SEEK_CUR) == 0xfe);
		/* Only the boot processor has the APIC base's BSP bit. */
		CHECK(msr_read_at(fd, 0x1b, v, 1) == 8);
		CHECK(!!(v[0] & 0x100) == (cpu == 0));
		/* A bank's MISC register keeps what was written. */
		w = 0x1234 + (uint64_t)cpu;
		CHECK(lseek(fd, 0x403, SEEK_SET) == 0x403 && write(fd, &w, 8) == 8);
		CHECK(msr_read_at(fd, 0x403, v, 1) == 8 && v[0] == w);
		/* Framing and origin errors; a write that faults is the device's EIO. */
		errno = 0;
		CHECK(read(fd, v, 12) == -1 && errno == EINVAL);
		errno = 0;
		CHECK(lseek(fd, 0, SEEK_END) == -1 && errno == EINVAL);
		w = 1ull << 32;
		errno = 0;
		CHECK(lseek(fd, 0x6e1, SEEK_SET) == 0x6e1 && write(fd, &w, 8) == -1 && errno == EIO);
		close(fd);

		/* CPUID as the CPU itself answers it: leaves 0 and 1, position 2. */
		run_on_cpu(cpu);
		snprintf(path, sizeof(path), "/tmp/cpuid%d", cpu);
		fd = open(path, O_RDONLY);
		CHECK(fd >= 0);
		uint32_t got[8], want[8];
		CHECK(read(fd, got, sizeof(got)) == 32);
		cpuid_here(0, 0, want);
		cpuid_here(1, 0, want + 4);
		CHECK(!memcmp(got, want, sizeof(got)));
		CHECK(lseek(fd, 0, SEEK_CUR) == 2);
		char vendor[13];
		memcpy(vendor, &got[1], 4);
		memcpy(vendor + 4, &got[3], 4);
		memcpy(vendor + 8, &got[2], 4);
		vendor[12] = 0;
		CHECK(!strcmp(vendor, "AuthenticAMD") || !strcmp(vendor, "GenuineIntel"));
		errno = 0;
		CHECK(read(fd, got, 12) == -1 && errno == EINVAL);
		close(fd);
	}

	/* Only the raw I/O capability opens an MSR node, whatever its mode;
	 * CPUID stays open to everyone. */
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(2);
		errno = 0;
		if (open("/tmp/msr0", O_RDONLY) != -1 || errno != EPERM)
			_exit(3);
		int fd = open("/tmp/cpuid0", O_RDONLY);
		_exit(fd >= 0 ? 0 : 4);
	}
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* A CPU taken offline: its open files and new opens give ENXIO, its
	 * class devices go, and come back with it. */
	if (cpus >= 2) {
		run_on_cpu(0);
		int fd = open("/tmp/msr1", O_RDONLY);
		CHECK(fd >= 0);
		CHECK(set_cpu_online(1, 0) == 0);
		uint64_t v;
		errno = 0;
		CHECK(msr_read_at(fd, 0x10, &v, 1) == -1 && errno == ENXIO);
		errno = 0;
		CHECK(open("/tmp/cpuid1", O_RDONLY) == -1 && errno == ENXIO);
		CHECK(!path_exists("/sys/class/msr/msr1") && !path_exists("/sys/class/cpuid/cpu1"));
		CHECK(set_cpu_online(1, 1) == 0);
		CHECK(path_exists("/sys/class/msr/msr1") && path_exists("/sys/class/cpuid/cpu1"));
		CHECK(msr_read_at(fd, 0x10, &v, 1) == 8);
		close(fd);
	}
	if (mounted == 1)
		CHECK(umount("/sys") == 0);
}

/* The cache directories: the rows are those of the model named by
 * utest_cache (QEMU's "max" unless "Nehalem"); utest_l3_shared is the list
 * each CPU's last level is shared with ("0-1"), else the CPU alone. */
struct cache_row {
	const char *type, *level, *size, *ways, *line, *sets;
};

static void check_cache_dir(int cpu, const struct cache_row *rows, int nrows, const char *l3_shared)
{
	char path[96], buf[64], want[32];
	for (int i = 0; i < nrows; i++) {
		const char *files[] = {"type", "level", "size", "ways_of_associativity", "coherency_line_size",
				       "number_of_sets"};
		const char *values[] = {rows[i].type, rows[i].level, rows[i].size,
					rows[i].ways, rows[i].line, rows[i].sets};
		for (int f = 0; f < 6; f++) {
			snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%d/cache/index%d/%s", cpu, i,
				 files[f]);
			snprintf(want, sizeof(want), "%s\n", values[f]);
			if (read_small(path, buf, sizeof(buf)) < 0 || strcmp(buf, want)) {
				say("utest: cache: %s is \"%s\", not %s", path, buf, want);
				fail_at(__LINE__, "cache file");
			}
		}
		snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%d/cache/index%d/shared_cpu_list", cpu, i);
		if (i == nrows - 1 && l3_shared)
			snprintf(want, sizeof(want), "%s\n", l3_shared);
		else
			snprintf(want, sizeof(want), "%d\n", cpu);
		CHECK(read_small(path, buf, sizeof(buf)) > 0 && !strcmp(buf, want));
		snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%d/cache/index%d/physical_line_partition",
			 cpu, i);
		CHECK(read_small(path, buf, sizeof(buf)) > 0 && !strcmp(buf, "1\n"));
	}
	snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%d/cache/index%d", cpu, nrows);
	CHECK(!path_exists(path));
}

static void case_cache_sysfs_files(void)
{
	static const struct cache_row max_rows[] = {
		{"Data", "1", "64K", "2", "64", "512"},
		{"Instruction", "1", "64K", "2", "64", "512"},
		{"Unified", "2", "512K", "16", "64", "512"},
		{"Unified", "3", "16384K", "16", "64", "16384"},
	};
	static const struct cache_row nehalem_rows[] = {
		{"Data", "1", "32K", "8", "64", "64"},
		{"Instruction", "1", "32K", "8", "64", "64"},
		{"Unified", "2", "4096K", "16", "64", "4096"},
		{"Unified", "3", "16384K", "16", "64", "16384"},
	};
	const char *model = getenv("utest_cache");
	const struct cache_row *rows = model && !strcmp(model, "Nehalem") ? nehalem_rows : max_rows;
	const char *l3_shared = getenv("utest_l3_shared");
	int mounted = mount_sys();
	CHECK(mounted >= 0);
	int cpus = (int)sysconf(_SC_NPROCESSORS_ONLN);
	for (int cpu = 0; cpu < cpus && cpu < 2; cpu++)
		check_cache_dir(cpu, rows, 4, l3_shared);
	/* A CPU taken down loses its directories and gets them back. */
	if (cpus >= 2) {
		run_on_cpu(0);
		CHECK(set_cpu_online(1, 0) == 0);
		CHECK(!path_exists("/sys/devices/system/cpu/cpu1/cache"));
		CHECK(set_cpu_online(1, 1) == 0);
		check_cache_dir(1, rows, 4, l3_shared);
		check_cache_dir(0, rows, 4, l3_shared);
	}
	if (mounted == 1)
		CHECK(umount("/sys") == 0);
}

/* /proc/mtrr as root: the firmware's range, a write-combining range added
 * and counted, removed by number, the refused forms, the ioctls, and a
 * range added while CPU 1 is down reaching its registers when it is back. */
static int mtrr_listing(char *buf, size_t size)
{
	return read_small("/proc/mtrr", buf, size);
}

static int mtrr_command(const char *text)
{
	int fd = open("/proc/mtrr", O_WRONLY);
	if (fd < 0)
		return -1;
	ssize_t n = write(fd, text, strlen(text));
	int saved = errno;
	close(fd);
	errno = saved;
	return n == (ssize_t)strlen(text) ? 0 : -1;
}

static uint64_t msr_of(int cpu, uint32_t reg)
{
	char path[32];
	snprintf(path, sizeof(path), "/tmp/mtrr_msr%d", cpu);
	unlink(path);
	if (mknod(path, S_IFCHR | 0600, makedev(202, cpu)) != 0)
		return ~0ull;
	int fd = open(path, O_RDONLY);
	uint64_t v = ~0ull;
	if (fd >= 0 && msr_read_at(fd, reg, &v, 1) != 8)
		v = ~0ull;
	if (fd >= 0)
		close(fd);
	return v;
}

static void case_proc_mtrr(void)
{
	int mounted = mount_sys();
	CHECK(mounted >= 0);
	mount_proc();
	char buf[1024];
	CHECK(mtrr_listing(buf, sizeof(buf)) > 0);
	const char *pc = "reg00: base=0x80000000 (2048MB), size=2048MB: uncachable, count=1\n";
	const char *q35 = "reg00: base=0xc0000000 (3072MB), size=1024MB: uncachable, count=1\n";
	CHECK(!strncmp(buf, pc, strlen(pc)) || !strncmp(buf, q35, strlen(q35)));

	const char *add = "base=0xd0000000 size=0x100000 type=write-combining\n";
	const char *line1 = "reg01: base=0xd0000000 (3328MB), size=   1MB: write-combining, count=1\n";
	const char *line2 = "reg01: base=0xd0000000 (3328MB), size=   1MB: write-combining, count=2\n";
	CHECK(mtrr_command(add) == 0);
	CHECK(mtrr_listing(buf, sizeof(buf)) > 0 && strstr(buf, line1));
	int cpus = (int)sysconf(_SC_NPROCESSORS_ONLN);
	for (int cpu = 0; cpu < cpus && cpu < 2; cpu++) {
		CHECK(msr_of(cpu, 0x202) == 0xd0000001);
		CHECK(msr_of(cpu, 0x203) == msr_of(0, 0x203) && (msr_of(cpu, 0x203) & 0x800));
	}
	CHECK(mtrr_command(add) == 0);
	CHECK(mtrr_listing(buf, sizeof(buf)) > 0 && strstr(buf, line2));
	CHECK(mtrr_command("disable=1\n") == 0);
	CHECK(mtrr_command("disable=1\n") == 0);
	CHECK(mtrr_listing(buf, sizeof(buf)) > 0 && !strstr(buf, "reg01"));
	CHECK(msr_of(0, 0x203) == 0);

	const char *bad[] = {"base=0xd0000000 size=0x1001 type=write-combining\n",
			     "base=0xd0000000 size=0x100000 type=foo\n", "disable=9\n", "size=0x1000\n"};
	for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		errno = 0;
		CHECK(mtrr_command(bad[i]) == -1 && errno == EINVAL);
	}

	/* The get requests: register 0 as listed, 8 is past the count. */
	int fd = open("/proc/mtrr", O_RDONLY);
	CHECK(fd >= 0);
	struct mtrr_gentry g = {0};
	CHECK(ioctl(fd, MTRRIOC_GET_ENTRY, &g) == 0);
	CHECK((g.base == 0x80000000 && g.size == 0x80000000) || (g.base == 0xc0000000 && g.size == 0x40000000));
	CHECK(g.type == 0);
	struct mtrr_gentry gp = {0};
	CHECK(ioctl(fd, MTRRIOC_GET_PAGE_ENTRY, &gp) == 0);
	CHECK(gp.base == g.base >> 12 && gp.size == g.size >> 12 && gp.type == 0);
	g.regnum = 8;
	errno = 0;
	CHECK(ioctl(fd, MTRRIOC_GET_ENTRY, &g) == -1 && errno == EINVAL);
	errno = 0;
	CHECK(ioctl(fd, 0x4d77, &g) == -1 && errno == ENOTTY);
	/* Added through this file: gone when it closes. */
	struct mtrr_sentry se = {0xd0000000, 0x100000, 1};
	int reg = ioctl(fd, MTRRIOC_ADD_ENTRY, &se);
	CHECK(reg == 1);
	close(fd);
	CHECK(mtrr_listing(buf, sizeof(buf)) > 0 && !strstr(buf, "reg01"));

	/* Only the administrator changes them. */
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(2);
		int ufd = open("/proc/mtrr", O_RDONLY);
		errno = 0;
		_exit(ufd >= 0 && ioctl(ufd, MTRRIOC_ADD_ENTRY, &se) == -1 && errno == EPERM ? 0 : 3);
	}
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* A CPU that was down when the range came gets it when it is back. */
	if (cpus >= 2) {
		run_on_cpu(0);
		CHECK(set_cpu_online(1, 0) == 0);
		CHECK(mtrr_command(add) == 0);
		CHECK(set_cpu_online(1, 1) == 0);
		CHECK(msr_of(1, 0x202) == 0xd0000001 && msr_of(1, 0x203) == msr_of(0, 0x203));
		CHECK(mtrr_command("disable=1\n") == 0);
		CHECK(msr_of(1, 0x203) == 0);
	}
	/* The 32-bit records agree (see ia32_mtrr.c). */
	char out[128];
	pid_t pid;
	status = run_captured("/utest/ia32_mtrr", out, sizeof(out), &pid);
	if (strcmp(out, "mtrr32: ok\n") != 0)
		say("utest: proc_mtrr: 32-bit: status %#x, got \"%s\"\n", status, out);
	CHECK(strcmp(out, "mtrr32: ok\n") == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(mtrr_listing(buf, sizeof(buf)) > 0 && !strstr(buf, "reg01"));
	if (mounted == 1)
		CHECK(umount("/sys") == 0);
}

/* /dev/rtc (misc 10, 135): the time QEMU's clock was started with (the
 * boot check passes -rtc base=2024-02-29T12:34:56), sets that the clock
 * holds and those it cannot, one opener, no reads, the alarm shown as
 * "any hour" in /proc/driver/rtc. */
static void case_rtc_device(void)
{
	unlink("/tmp/rtc");
	CHECK(mknod("/tmp/rtc", S_IFCHR | 0600, makedev(10, 135)) == 0);
	CHECK(chmod("/tmp/rtc", 0666) == 0);
	int fd = open("/tmp/rtc", O_RDONLY);
	CHECK(fd >= 0);
	struct rtc_time t;
	CHECK(ioctl(fd, RTC_RD_TIME, &t) == 0);
	const char *want = getenv("utest_rtc_date"); /* "2024-02-29" */
	if (want) {
		char got[40];
		snprintf(got, sizeof(got), "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
		CHECK(!strcmp(got, want));
	}
	errno = 0;
	CHECK(open("/tmp/rtc", O_RDONLY) == -1 && errno == EBUSY);
	char byte[8];
	errno = 0;
	CHECK(read(fd, byte, sizeof(byte)) == -1 && errno == EIO);
	errno = 0;
	CHECK(ioctl(fd, 0x7011, 0) == -1 && errno == ENOTTY);

	struct rtc_time saved = t;
	struct rtc_time leap = {.tm_sec = 1, .tm_min = 2, .tm_hour = 3, .tm_mday = 29, .tm_mon = 1, .tm_year = 104};
	CHECK(ioctl(fd, RTC_SET_TIME, &leap) == 0);
	CHECK(ioctl(fd, RTC_RD_TIME, &t) == 0);
	CHECK(t.tm_year == 104 && t.tm_mon == 1 && t.tm_mday == 29 && t.tm_hour == 3);
	struct rtc_time bad[] = {
		{.tm_mday = 29, .tm_mon = 1, .tm_year = 101},
		{.tm_mday = 1, .tm_mon = 0, .tm_year = 69},
	};
	for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		errno = 0;
		CHECK(ioctl(fd, RTC_SET_TIME, &bad[i]) == -1 && errno == EINVAL);
	}
	CHECK(ioctl(fd, RTC_SET_TIME, &saved) == 0);

	struct rtc_time alarm = {.tm_sec = 5, .tm_min = 6, .tm_hour = 25};
	CHECK(ioctl(fd, RTC_ALM_SET, &alarm) == 0);
	char text[1024];
	mount_proc();
	CHECK(read_small("/proc/driver/rtc", text, sizeof(text)) > 0);
	CHECK(strstr(text, "alarm\t\t: **:06:05\n") != NULL);
	CHECK(strstr(text, "rtc_epoch\t: 1900\n") != NULL);

	/* Setting the clock takes the time capability. */
	close(fd);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(2);
		int ufd = open("/tmp/rtc", O_RDONLY);
		errno = 0;
		_exit(ufd >= 0 && ioctl(ufd, RTC_SET_TIME, &leap) == -1 && errno == EACCES ? 0 : 3);
	}
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* Benchmark: an 8-byte read of CPU 1's MSR device from CPU 0, a cross
 * call each (two processors; run under -icount shift=0). */
static void case_bench_msr(void)
{
	enum { RUNS = 201 };
	static unsigned long long samples[RUNS];
	CHECK(sysconf(_SC_NPROCESSORS_ONLN) >= 2);
	run_on_cpu(0);
	unlink("/tmp/bench_msr1");
	CHECK(mknod("/tmp/bench_msr1", S_IFCHR | 0600, makedev(202, 1)) == 0);
	int fd = open("/tmp/bench_msr1", O_RDONLY);
	CHECK(fd >= 0);
	for (int i = 0; i < RUNS; i++) {
		uint64_t v;
		unsigned long long t0 = tsc();
		CHECK(pread(fd, &v, 8, 0xfe) == 8);
		samples[i] = tsc() - t0;
	}
	close(fd);
	bench_report("msr read on another cpu", samples, RUNS);
}

/* /dev/hpet (misc 10, 228) on QEMU's block: timers 0 and 1 are the
 * platform's, so one open gets timer 2 and a second is refused; timer 2
 * has no interrupt route, so enabling interrupts fails. */
static void case_hpet_device(void)
{
	unlink("/tmp/hpet");
	CHECK(mknod("/tmp/hpet", S_IFCHR | 0644, makedev(10, 228)) == 0);
	errno = 0;
	CHECK(open("/tmp/hpet", O_WRONLY) == -1 && errno == EINVAL);
	int fd = open("/tmp/hpet", O_RDONLY);
	CHECK(fd >= 0);
	errno = 0;
	CHECK(open("/tmp/hpet", O_RDONLY) == -1 && errno == EBUSY);
	unsigned long count;
	errno = 0;
	CHECK(read(fd, &count, sizeof(count)) == -1 && errno == EIO);
	errno = 0;
	CHECK(ioctl(fd, HPET_IRQFREQ, 0ul) == -1 && errno == EINVAL);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(2);
		errno = 0;
		_exit(ioctl(fd, HPET_IRQFREQ, 100ul) == -1 && errno == EACCES ? 0 : 3);
	}
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(ioctl(fd, HPET_IRQFREQ, 64ul) == 0);
	struct hpet_info info;
	memset(&info, 0xff, sizeof(info));
	CHECK(ioctl(fd, HPET_INFO, &info) == 0);
	CHECK(info.hi_ireqfreq == 64 && info.hi_flags == 0x10 && info.hi_hpet == 0 && info.hi_timer == 2);
	errno = 0;
	CHECK(ioctl(fd, HPET_IE_ON, 0) == -1 && errno == EIO);
	errno = 0;
	CHECK(ioctl(fd, 0x6877, 0) == -1 && errno == EINVAL);
	CHECK(ioctl(fd, HPET_EPI, 0) == 0 && ioctl(fd, HPET_DPI, 0) == 0);

	/* The block's page: the main counter at 0xf0 moves. */
	volatile uint32_t *regs = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 0);
	CHECK(regs != MAP_FAILED);
	uint32_t c0 = regs[0xf0 / 4];
	struct timespec ms = {0, 1000000};
	nanosleep(&ms, NULL);
	CHECK(regs[0xf0 / 4] != c0);
	CHECK(munmap((void *)regs, 4096) == 0);
	errno = 0;
	CHECK(mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 4096) == MAP_FAILED && errno == EINVAL);
	close(fd);
	/* Closed, the timer is free again. */
	fd = open("/tmp/hpet", O_RDONLY);
	CHECK(fd >= 0);
	close(fd);
}

/* The DMA controllers' system device and the PC speaker's platform device. */
static void case_i8237_pcspkr_devices(void)
{
	int mounted = mount_sys();
	CHECK(mounted >= 0);
	CHECK(path_exists("/sys/devices/system/i8237/i82370"));
	CHECK(path_exists("/sys/devices/platform/pcspkr"));
	if (mounted == 1)
		CHECK(umount("/sys") == 0);
}

/* Machine checks: /dev/mcelog and the machinecheck settings, with the errors
 * that the boot checks inject into bank 1 through QEMU's monitor once a case
 * says it is ready. */
#define MCE_SETTINGS "/sys/devices/system/machinecheck/machinecheck0/"

static int mcelog_open_node(int flags)
{
	if (mknod("/tmp/mcelog", S_IFCHR | 0600, makedev(10, 227)) != 0 && errno != EEXIST)
		return -1;
	return open("/tmp/mcelog", flags);
}

/* The first record of the next read, once the log has one; the bytes read. */
static int mcelog_next_record(int fd, struct machine_check_record *rec)
{
	struct pollfd p = {fd, POLLIN, 0};
	if (poll(&p, 1, 60000) != 1)
		return -1;
	static char buf[MCE_LOG_LEN * sizeof(struct machine_check_record)];
	ssize_t n = read(fd, buf, sizeof(buf));
	if (n < (ssize_t)sizeof(*rec))
		return -1;
	memcpy(rec, buf, sizeof(*rec));
	return (int)n;
}

static void case_mcelog_device(void)
{
	int mounted = mount_sys();
	CHECK(mounted >= 0);
	char text[32];
	CHECK(read_small(MCE_SETTINGS "check_interval", text, sizeof(text)) > 0);
	CHECK(strcmp(text, "12c\n") == 0);
	int fd = open(MCE_SETTINGS "check_interval", O_WRONLY);
	CHECK(fd >= 0);
	CHECK(write(fd, "abc", 3) == -1 && errno == EINVAL);
	close(fd);
	CHECK(write_small(MCE_SETTINGS "check_interval", "1") == 0);
	CHECK(read_small(MCE_SETTINGS "check_interval", text, sizeof(text)) > 0 && strcmp(text, "1\n") == 0);

	int log = mcelog_open_node(O_RDONLY);
	CHECK(log >= 0);
	unsigned int v = 0;
	CHECK(ioctl(log, MCE_GET_RECORD_LEN, &v) == 0 && v == 72);
	CHECK(ioctl(log, MCE_GET_LOG_LEN, &v) == 0 && v == 32);
	CHECK(ioctl(log, MCE_GETCLEAR_FLAGS, &v) == 0 && v == 0);
	CHECK(open("/tmp/mcelog", O_RDONLY | O_EXCL) == -1 && errno == EBUSY);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		if (setuid(1000) != 0)
			_exit(2);
		_exit(ioctl(log, MCE_GET_LOG_LEN, &v) == -1 && errno == EPERM ? 0 : 1);
	}
	int status;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	static char buf[MCE_LOG_LEN * sizeof(struct machine_check_record)];
	CHECK(read(log, buf, sizeof(buf) - 1) == -1 && errno == EINVAL);
	CHECK(read(log, buf, sizeof(buf)) == 0);

	/* The trigger runs with its path as its only argument, no environment. */
	unlink("/tmp/umh.log");
	CHECK(write_small(MCE_SETTINGS "trigger", "/utest/umh_log\nrest") == 0);
	CHECK(read_small(MCE_SETTINGS "trigger", text, sizeof(text)) > 0 && strcmp(text, "/utest/umh_log\n") == 0);

	say("utest: mcelog: inject a corrected error\n");
	struct machine_check_record rec;
	CHECK(mcelog_next_record(log, &rec) == 72);
	CHECK(rec.bank == 1 && rec.cpu == 0 && rec.finished == 1);
	CHECK(rec.status == 0x9000000000000000ull);
	close(log);
	char ran[64] = "";
	for (int i = 0; i < 50 && read_small("/tmp/umh.log", ran, sizeof(ran)) <= 0; i++)
		usleep(100000);
	CHECK(strcmp(ran, "/utest/umh_log|;\n") == 0);
	CHECK(write_small(MCE_SETTINGS "trigger", "\n") == 0);
	CHECK(read_small(MCE_SETTINGS "trigger", text, sizeof(text)) > 0 && strcmp(text, "\n") == 0);
	/* Exclusive while nobody else has it open; then nobody else may. */
	log = open("/tmp/mcelog", O_RDONLY | O_EXCL);
	CHECK(log >= 0);
	CHECK(open("/tmp/mcelog", O_RDONLY) == -1 && errno == EBUSY);
	close(log);
	CHECK(write_small(MCE_SETTINGS "check_interval", "300") == 0);
	if (mounted == 1)
		CHECK(umount("/sys") == 0);
}

/* An uncorrected error pinned on user code ends only that task. The task
 * spins alone on CPU 1, where the error is injected: CPU 0 is still in the
 * kernel printing the line that asks for it. Its boot check keeps CPU 1's
 * own timer off, whose interrupt QEMU tends to deliver just before an
 * injected error. */
static void case_mce_kills_user_spinner(void)
{
	int log = mcelog_open_node(O_RDONLY);
	CHECK(log >= 0);
	run_on_cpu(0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		run_on_cpu(1);
		for (;;)
			__asm__ __volatile__("" ::: "memory");
	}
	sleep(1);
	say("utest: mce: a user task spins\n");
	int status;
	CHECK(waitpid(pid, &status, 0) == pid);
	int shell_status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
	say("utest: mce: the spinner's status %d\n", shell_status);
	CHECK(shell_status == 135);
	char text[32];
	struct stat st;
	if (stat("/proc/self", &st) != 0)
		CHECK(mount("proc", "/proc", "proc", 0, NULL) == 0);
	CHECK(read_small("/proc/sys/kernel/tainted", text, sizeof(text)) > 0 && (atoi(text) & 16));
	struct machine_check_record rec;
	CHECK(mcelog_next_record(log, &rec) == 72);
	CHECK(rec.bank == 1 && rec.cpu == 1 && rec.status == 0xb000000000000000ull && rec.mcgstatus == 7);
	CHECK((rec.cs & 3) == 3 && rec.ip != 0);
	close(log);
}

/* CPU 1 taken down and back: its device follows, and its banks are set up
 * again; with machine checks off there, QEMU would reset the machine at the
 * uncorrected error its boot check then injects (logged only, at mce=3). */
static void case_mce_cpu_back_is_set_up(void)
{
	int log = mcelog_open_node(O_RDONLY);
	CHECK(log >= 0);
	int mounted = mount_sys();
	CHECK(mounted >= 0);
	CHECK(path_exists("/sys/devices/system/machinecheck/machinecheck1/tolerant"));
	CHECK(set_cpu_online(1, 0) == 0);
	CHECK(!path_exists("/sys/devices/system/machinecheck/machinecheck1"));
	CHECK(set_cpu_online(1, 1) == 0);
	CHECK(path_exists("/sys/devices/system/machinecheck/machinecheck1/tolerant"));
	say("utest: mce: cpu 1 is back\n");
	struct machine_check_record rec;
	CHECK(mcelog_next_record(log, &rec) == 72);
	CHECK(rec.bank == 1 && rec.cpu == 1 && rec.status == 0xb000000000000000ull);
	close(log);
	if (mounted == 1)
		CHECK(umount("/sys") == 0);
}

/* An uncorrected error without a restart IP while the CPU idles: logged,
 * unless the tolerance lets nothing panic, never reached. */
static void case_mce_uncorrected_logged(void)
{
	int log = mcelog_open_node(O_RDONLY);
	CHECK(log >= 0);
	say("utest: mce: waiting for an uncorrected error\n");
	struct machine_check_record rec;
	CHECK(mcelog_next_record(log, &rec) == 72);
	CHECK(rec.bank == 1 && rec.status == 0xb000000000000000ull && rec.mcgstatus == 0);
	close(log);
}

#define PTRACE_SINGLEBLOCK_REQ 33

/* Process tracing and secure computing. The tracer is the case itself,
 * its tracee a forked child; raw calls, so that each error shows. */
static long pt(long request, pid_t pid, unsigned long addr, unsigned long data)
{
	return syscall(SYS_ptrace, request, pid, addr, data);
}

/* The status of the child's next stop or end; __WALL sees clones too. */
static int pt_wait(pid_t pid)
{
	int status;
	CHECK(waitpid(pid, &status, __WALL) == pid);
	return status;
}

static int pt_stopped_by(int status, int sig) { return WIFSTOPPED(status) && WSTOPSIG(status) == sig; }

/* A child that asked to be traced and stopped itself; it runs fn when
 * let go and exits with its result. */
static pid_t pt_child(int (*fn)(void))
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		if (pt(PTRACE_TRACEME, 0, 0, 0) != 0)
			_exit(100);
		raise(SIGSTOP);
		_exit(fn());
	}
	CHECK(pt_stopped_by(pt_wait(pid), SIGSTOP));
	return pid;
}

static void pt_end(pid_t pid, int code)
{
	CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
	int status = pt_wait(pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == code);
}

static volatile long pt_word = 0x1122334455667788;

static int pt_word_changed(void) { return pt_word == 0x0102030405060708 ? 0 : 1; }

/* Exec under a tracer stops with SIGTRAP, or with the exec event when
 * the tracer asked for it. */
static void case_ptrace_exec_stop(void)
{
	for (int with_option = 0; with_option < 2; with_option++) {
		pid_t pid = fork();
		CHECK(pid >= 0);
		if (pid == 0) {
			if (pt(PTRACE_TRACEME, 0, 0, 0) != 0)
				_exit(100);
			raise(SIGSTOP);
			execl("/bb/busybox", "busybox", "true", (char *)NULL);
			_exit(101);
		}
		CHECK(pt_stopped_by(pt_wait(pid), SIGSTOP));
		if (with_option)
			CHECK(pt(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACEEXEC) == 0);
		CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
		int status = pt_wait(pid);
		CHECK(pt_stopped_by(status, SIGTRAP));
		CHECK((status >> 16) == (with_option ? PTRACE_EVENT_EXEC : 0));
		if (!with_option) {
			siginfo_t si;
			CHECK(pt(PTRACE_GETSIGINFO, pid, 0, (unsigned long)&si) == 0 && si.si_signo == SIGTRAP);
		}
		pt_end(pid, 0);
	}
}

/* Words of the tracee's memory and of its user area, read and written. */
static void case_ptrace_peek_poke(void)
{
	pid_t pid = pt_child(pt_word_changed);
	unsigned long w = 0;
	CHECK(pt(PTRACE_PEEKDATA, pid, (unsigned long)&pt_word, (unsigned long)&w) == 0);
	CHECK(w == 0x1122334455667788);
	CHECK(pt(PTRACE_POKEDATA, pid, (unsigned long)&pt_word, 0x0102030405060708) == 0);
	/* Text is written through its read-only mapping, as breakpoints are. */
	unsigned long text = 0;
	CHECK(pt(PTRACE_PEEKTEXT, pid, (unsigned long)pt_word_changed, (unsigned long)&text) == 0);
	CHECK(pt(PTRACE_POKETEXT, pid, (unsigned long)pt_word_changed, text) == 0);
	struct user_regs_struct regs;
	CHECK(pt(PTRACE_GETREGS, pid, 0, (unsigned long)&regs) == 0);
	CHECK(pt(PTRACE_PEEKUSER, pid, offsetof(struct user_regs_struct, rip), (unsigned long)&w) == 0);
	CHECK(w == regs.rip && regs.cs == 0x33);
	CHECK(pt(PTRACE_PEEKUSER, pid, 0x398, (unsigned long)&w) == 0 && w == 0);
	const struct {
		unsigned long offset;
		int err;
	} bad[] = {{0x3a0, EIO}, {0x351, EIO}, {0x1000, EIO}};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++)
		CHECK(pt(PTRACE_PEEKUSER, pid, bad[i].offset, (unsigned long)&w) == -1 && errno == bad[i].err);
	/* A write watchpoint of 8 bytes is taken; an execution one of 4 is not. */
	unsigned long dr7 = 0;
	CHECK(pt(PTRACE_POKEUSER, pid, 0x350, (unsigned long)&pt_word) == 0);
	CHECK(pt(PTRACE_POKEUSER, pid, 0x388, 1 | (12ul << 16)) == -1 && errno == EIO);
	CHECK(pt(PTRACE_POKEUSER, pid, 0x388, 1 | (9ul << 16)) == 0);
	CHECK(pt(PTRACE_PEEKUSER, pid, 0x388, (unsigned long)&dr7) == 0 && dr7 == (1 | (9ul << 16)));
	CHECK(pt(PTRACE_POKEUSER, pid, 0x388, 0) == 0);
	/* Only the flags a program may change change. */
	CHECK(pt(PTRACE_POKEUSER, pid, offsetof(struct user_regs_struct, eflags), 0x3000 | 0x1) == 0);
	CHECK(pt(PTRACE_PEEKUSER, pid, offsetof(struct user_regs_struct, eflags), (unsigned long)&w) == 0);
	CHECK((w & 0x3001) == 0x1);
	pt_end(pid, 0);
}

static int pt_getppid_result(void)
{
	long r = syscall(SYS_getppid);
	return r == 4242 ? 0 : 1;
}

/* PTRACE_SYSCALL stops at entry and exit (0x85 with the sysgood option);
 * the tracer's SETREGS at the exit stop is the call's result. */
static void case_ptrace_syscall_stops(void)
{
	pid_t pid = pt_child(pt_getppid_result);
	CHECK(pt(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD) == 0);
	struct user_regs_struct regs;
	for (int stops = 0;;) {
		CHECK(pt(PTRACE_SYSCALL, pid, 0, 0) == 0);
		int status = pt_wait(pid);
		CHECK(WIFSTOPPED(status) && WSTOPSIG(status) == (SIGTRAP | 0x80));
		CHECK(pt(PTRACE_GETREGS, pid, 0, (unsigned long)&regs) == 0);
		if (regs.orig_rax != SYS_getppid)
			continue;
		if (stops++ == 0) {
			CHECK(regs.rax == (unsigned long)-ENOSYS);
			continue;
		}
		CHECK(regs.rax == (unsigned long)getpid());
		regs.rax = 4242;
		CHECK(pt(PTRACE_SETREGS, pid, 0, (unsigned long)&regs) == 0);
		break;
	}
	pt_end(pid, 0);
}

static int pt_steps(void)
{
	__asm__ volatile("nop; nop; nop; nop");
	return 0;
}

/* A single step runs one instruction; the step trap is a SIGTRAP with
 * the breakpoint code. */
static void case_ptrace_single_step(void)
{
	pid_t pid = pt_child(pt_steps);
	struct user_regs_struct before, after;
	for (int i = 0; i < 20; i++) {
		CHECK(pt(PTRACE_GETREGS, pid, 0, (unsigned long)&before) == 0);
		CHECK(pt(PTRACE_SINGLESTEP, pid, 0, 0) == 0);
		CHECK(pt_stopped_by(pt_wait(pid), SIGTRAP));
		CHECK(pt(PTRACE_GETREGS, pid, 0, (unsigned long)&after) == 0);
		CHECK(after.rip != before.rip);
		/* The flag the step forced stays hidden from the tracer. */
		CHECK(!(after.eflags & 0x100));
	}
	siginfo_t si;
	CHECK(pt(PTRACE_GETSIGINFO, pid, 0, (unsigned long)&si) == 0);
	CHECK(si.si_signo == SIGTRAP && si.si_code == TRAP_BRKPT);
	CHECK(pt(PTRACE_SINGLEBLOCK_REQ, pid, 0, 0) == 0);
	CHECK(pt_stopped_by(pt_wait(pid), SIGTRAP));
	pt_end(pid, 0);
}

static int pt_word_written(void)
{
	pt_word = 5;
	return 0;
}

/* A write watchpoint's hit stops the tracee with the hardware-breakpoint
 * code, and the status register names the address register that hit. */
static void case_ptrace_watchpoint_hit(void)
{
	pid_t pid = pt_child(pt_word_written);
	CHECK(pt(PTRACE_POKEUSER, pid, 0x350, (unsigned long)&pt_word) == 0);
	CHECK(pt(PTRACE_POKEUSER, pid, 0x388, 1 | (9ul << 16)) == 0);
	CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
	CHECK(pt_stopped_by(pt_wait(pid), SIGTRAP));
	siginfo_t si;
	CHECK(pt(PTRACE_GETSIGINFO, pid, 0, (unsigned long)&si) == 0);
	CHECK(si.si_signo == SIGTRAP && si.si_code == TRAP_HWBKPT);
	unsigned long dr6 = 0, w = 0;
	CHECK(pt(PTRACE_PEEKUSER, pid, 0x380, (unsigned long)&dr6) == 0 && (dr6 & 0xf) == 1);
	CHECK(pt(PTRACE_PEEKDATA, pid, (unsigned long)&pt_word, (unsigned long)&w) == 0 && w == 5);
	CHECK(pt(PTRACE_POKEUSER, pid, 0x388, 0) == 0);
	pt_end(pid, 0);
}

static int pt_forks(void)
{
	pid_t g = fork();
	if (g == 0)
		_exit(5);
	int status;
	if (waitpid(g, &status, 0) != g || !WIFEXITED(status) || WEXITSTATUS(status) != 5)
		return 1;
	pid_t v = vfork();
	if (v == 0)
		_exit(6);
	if (waitpid(v, &status, 0) != v)
		return 2;
	/* No exit signal: a clone, not a fork. */
	pid_t c = syscall(SYS_clone, 0, 0, 0, 0, 0);
	if (c == 0)
		_exit(8);
	if (c < 0 || waitpid(c, &status, __WALL) != c || !WIFEXITED(status) || WEXITSTATUS(status) != 8)
		return 3;
	return 0;
}

/* Fork, vfork and clone events: the new child's pid as event message, the
 * child traced from its start with SIGSTOP; the vfork-done report; the
 * exit event with the code. */
static void case_ptrace_fork_events(void)
{
	mount_proc();
	pid_t pid = pt_child(pt_forks);
	CHECK(pt(PTRACE_SETOPTIONS, pid, 0,
		 PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACEVFORKDONE | PTRACE_O_TRACECLONE |
			 PTRACE_O_TRACEEXIT) == 0);
	const int events[] = {PTRACE_EVENT_FORK, PTRACE_EVENT_VFORK, PTRACE_EVENT_VFORK_DONE, PTRACE_EVENT_CLONE};
	for (unsigned i = 0; i < 4; i++) {
		/* SIGCHLD of the earlier child is a signal stop passed on. */
		int status, sig = 0;
		do {
			CHECK(pt(PTRACE_CONT, pid, 0, sig) == 0);
			status = pt_wait(pid);
			sig = WIFSTOPPED(status) ? WSTOPSIG(status) : 0;
		} while (sig == SIGCHLD);
		CHECK(pt_stopped_by(status, SIGTRAP) && (status >> 16) == events[i]);
		unsigned long msg = 0;
		CHECK(pt(PTRACE_GETEVENTMSG, pid, 0, (unsigned long)&msg) == 0 && msg > 0);
		if (events[i] == PTRACE_EVENT_VFORK_DONE)
			continue;
		pid_t g = (pid_t)msg;
		CHECK(pt_stopped_by(pt_wait(g), SIGSTOP));
		char path[64], line[256];
		snprintf(path, sizeof(path), "/proc/%d/status", g);
		int fd = open(path, O_RDONLY);
		CHECK(fd >= 0);
		ssize_t n = read(fd, line, sizeof(line) - 1);
		close(fd);
		CHECK(n > 0);
		line[n] = 0;
		char want[32];
		snprintf(want, sizeof(want), "TracerPid:\t%d\n", getpid());
		CHECK(strstr(line, want) != NULL);
		/* The new child ends at its exit event, then as a zombie the tracer
		 * sees first; its real parent collects it afterwards. */
		CHECK(pt(PTRACE_CONT, g, 0, 0) == 0);
		status = pt_wait(g);
		CHECK(pt_stopped_by(status, SIGTRAP) && (status >> 16) == PTRACE_EVENT_EXIT);
		CHECK(pt(PTRACE_GETEVENTMSG, g, 0, (unsigned long)&msg) == 0 && msg == (unsigned long)((5 + i) << 8));
		CHECK(pt(PTRACE_CONT, g, 0, 0) == 0);
		status = pt_wait(g);
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 5 + (int)i);
	}
	int status, sig = 0;
	do {
		CHECK(pt(PTRACE_CONT, pid, 0, sig) == 0);
		status = pt_wait(pid);
		sig = WIFSTOPPED(status) ? WSTOPSIG(status) : 0;
	} while (sig == SIGCHLD);
	CHECK(pt_stopped_by(status, SIGTRAP) && (status >> 16) == PTRACE_EVENT_EXIT);
	pt_end(pid, 0);
}

static int __attribute__((noreturn)) pt_spin(void)
{
	for (;;)
		__asm__ volatile("pause");
}

static void *pt_thread_attach(void *arg)
{
	long r = pt(PTRACE_ATTACH, getpid(), 0, 0);
	return (void *)(long)(r == -1 && errno == EPERM);
}

/* Requests that must fail, each with its error, and the tracee still
 * traced afterwards; kill works on a running tracee. */
static void case_ptrace_refusals(void)
{
	pthread_t th;
	void *ok;
	CHECK(pthread_create(&th, NULL, pt_thread_attach, NULL) == 0 && pthread_join(th, &ok) == 0 && ok);
	CHECK(pt(PTRACE_ATTACH, getpid(), 0, 0) == -1 && errno == EPERM);
	CHECK(pt(PTRACE_ATTACH, 2, 0, 0) == -1 && errno == EPERM); /* a kernel thread */
	CHECK(pt(PTRACE_ATTACH, 999999, 0, 0) == -1 && errno == ESRCH);

	pid_t other = fork();
	CHECK(other >= 0);
	if (other == 0)
		_exit(pt_spin());
	CHECK(pt(PTRACE_PEEKDATA, other, 0, 0) == -1 && errno == ESRCH);
	CHECK(pt(PTRACE_ATTACH, other, 0, 0) == 0);
	CHECK(pt(PTRACE_ATTACH, other, 0, 0) == -1 && errno == EPERM);
	CHECK(pt_stopped_by(pt_wait(other), SIGSTOP));
	unsigned long w;
	const struct {
		long request;
		unsigned long addr, data;
		int err;
	} bad[] = {
		{PTRACE_PEEKDATA, 0x10, (unsigned long)&w, EIO},
		{PTRACE_PEEKDATA, (unsigned long)&pt_word, 0x10, EFAULT},
		{PTRACE_POKEDATA, 0x10, 0, EIO},
		{PTRACE_DETACH, 0, 65, EIO},
		{PTRACE_CONT, 0, 65, EIO},
		{PTRACE_SETOPTIONS, 0, 0x80, EINVAL},
		{PTRACE_GETREGS, 0, 0x10, EFAULT},
		{0x4204, 0, 0, EIO},
		{0x4206, 0, 0, EIO},
		{0x420e, 0, 0, EIO},
		{1000, 0, 0, EIO},
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		errno = 0;
		if (pt(bad[i].request, other, bad[i].addr, bad[i].data) != -1 || errno != bad[i].err) {
			say("utest: ptrace request %#lx: errno %d\n", bad[i].request, errno);
			CHECK(0);
		}
	}
	/* Still traced and stopped: a good request works. */
	CHECK(pt(PTRACE_PEEKDATA, other, (unsigned long)&pt_word, (unsigned long)&w) == 0);
	CHECK(pt(PTRACE_SETOPTIONS, other, 0, 0) == 0);
	/* A stop of the group, not a tracing one, has no signal record. */
	CHECK(pt(PTRACE_CONT, other, 0, SIGSTOP) == 0);
	CHECK(pt_stopped_by(pt_wait(other), SIGSTOP));
	siginfo_t si;
	CHECK(pt(PTRACE_GETSIGINFO, other, 0, (unsigned long)&si) == -1 && errno == EINVAL);
	CHECK(pt(PTRACE_CONT, other, 0, 0) == 0);
	CHECK(pt(PTRACE_PEEKDATA, other, (unsigned long)&pt_word, (unsigned long)&w) == -1 && errno == ESRCH);
	/* Running, yet PTRACE_KILL is taken. */
	CHECK(pt(PTRACE_KILL, other, 0, 0) == 0);
	CHECK(kill(other, SIGKILL) == 0);
	int status = pt_wait(other);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

	/* Another user's process needs the capability. */
	pid_t low = fork();
	CHECK(low >= 0);
	if (low == 0) {
		if (setuid(1000) != 0)
			_exit(2);
		_exit(pt(PTRACE_ATTACH, 1, 0, 0) == -1 && errno == EPERM ? 0 : 1);
	}
	status = pt_wait(low);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* Attach to a running program and detach again: it runs on untraced. */
static void case_ptrace_attach_detach(void)
{
	mount_proc();
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0)
		_exit(pt_spin());
	CHECK(pt(PTRACE_ATTACH, pid, 0, 0) == 0);
	CHECK(pt_stopped_by(pt_wait(pid), SIGSTOP));
	CHECK(pt(PTRACE_SYSCALL, pid, 0, 0) == 0);
	usleep(20000);
	CHECK(kill(pid, SIGSTOP) == 0);
	/* The child's own calls after fork may stop first. */
	int st;
	while (pt_stopped_by(st = pt_wait(pid), SIGTRAP))
		CHECK(pt(PTRACE_SYSCALL, pid, 0, 0) == 0);
	CHECK(pt_stopped_by(st, SIGSTOP));
	CHECK(pt(PTRACE_DETACH, pid, 0, 0) == 0);
	char path[64], line[512];
	snprintf(path, sizeof(path), "/proc/%d/status", pid);
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	ssize_t n = read(fd, line, sizeof(line) - 1);
	close(fd);
	CHECK(n > 0);
	line[n] = 0;
	CHECK(strstr(line, "TracerPid:\t0\n") != NULL);
	CHECK(pt(PTRACE_PEEKDATA, pid, 0, 0) == -1 && errno == ESRCH);
	CHECK(kill(pid, SIGKILL) == 0);
	int status;
	CHECK(waitpid(pid, &status, 0) == pid && WIFSIGNALED(status));
}

/* The selector in ds (0), es (1), fs (2) or gs (3) now. */
static unsigned short seg_now(int which)
{
	unsigned short v = 0;
	switch (which) {
	case 0: __asm__ volatile("mov %%ds, %0" : "=r"(v)); break;
	case 1: __asm__ volatile("mov %%es, %0" : "=r"(v)); break;
	case 2: __asm__ volatile("mov %%fs, %0" : "=r"(v)); break;
	default: __asm__ volatile("mov %%gs, %0" : "=r"(v)); break;
	}
	return v;
}

/* The tracer set ds and es to the user data selector: both came in. */
static int pt_user_data_selectors(void) { return seg_now(0) == 0x2b && seg_now(1) == 0x2b ? 0 : 1; }

/* A tracer may write only a selector its tracee could load itself: the
 * switch into the tracee loads it, and a bad one there faulted the kernel.
 * Any user may trace a child of their own, so this runs as uid 65534. */
static void case_ptrace_bad_data_selector(void)
{
	CHECK(setgid(65534) == 0 && setuid(65534) == 0);
	pid_t pid = pt_child(pt_user_data_selectors);
	const unsigned long ds = offsetof(struct user_regs_struct, ds), es = offsetof(struct user_regs_struct, es),
			    fs = offsetof(struct user_regs_struct, fs), gs = offsetof(struct user_regs_struct, gs);
	const struct {
		const char *what;
		unsigned long offset, value;
	} bad[] = {
		{"ds: an empty entry", ds, 0x3b},
		{"es: the task-state segment", es, 0x43},
		{"fs: an empty entry", fs, 0x3b},
		{"gs: an empty entry", gs, 0x3b},
		{"ds: kernel data at privilege 3", ds, 0x1b},
		{"ds: a TLS slot the tracee never set", ds, 0x73},
		{"es: an LDT entry the tracee has not", es, 0x07},
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		unsigned long before = 0, after = 1;
		CHECK(pt(PTRACE_PEEKUSER, pid, bad[i].offset, (unsigned long)&before) == 0);
		errno = 0;
		if (pt(PTRACE_POKEUSER, pid, bad[i].offset, bad[i].value) != -1 || errno != EIO) {
			say("utest: ptrace_bad_data_selector: %s (%#lx) taken, errno %d\n", bad[i].what, bad[i].value,
			    errno);
			CHECK(0);
		}
		CHECK(pt(PTRACE_PEEKUSER, pid, bad[i].offset, (unsigned long)&after) == 0 && after == before);
	}
	struct user_regs_struct regs, back;
	CHECK(pt(PTRACE_GETREGS, pid, 0, (unsigned long)&regs) == 0);
	unsigned long had = regs.ds;
	regs.ds = 0x3b;
	CHECK(pt(PTRACE_SETREGS, pid, 0, (unsigned long)&regs) == -1 && errno == EIO);
	CHECK(pt(PTRACE_GETREGS, pid, 0, (unsigned long)&back) == 0 && back.ds == had);
	/* What the tracee could load is taken, the null selector too. */
	unsigned long w = 0;
	CHECK(pt(PTRACE_POKEUSER, pid, ds, 0x2b) == 0 && pt(PTRACE_POKEUSER, pid, es, 0x2b) == 0);
	CHECK(pt(PTRACE_PEEKUSER, pid, ds, (unsigned long)&w) == 0 && w == 0x2b);
	CHECK(pt(PTRACE_POKEUSER, pid, gs, 0) == 0);
	pt_end(pid, 0);
}

/* The record of set_thread_area; int $0x80 passes a 32-bit pointer, so
 * it lives in the program's data, below 4 GiB. */
static struct {
	unsigned int entry_number, base_addr, limit, flags;
} tls_record;
#define TLS_FLAT_DATA 0x51 /* 32-bit, limit in pages, usable */
#define TLS_CLEARED 0x28   /* read-exec-only and not present: an empty slot */

static long int80_set_thread_area(void)
{
	long ret;
	__asm__ volatile("int $0x80" : "=a"(ret) : "a"(243L), "b"(&tls_record) : "memory", "r8", "r9", "r10", "r11");
	return ret;
}

static void set_tls_record(unsigned int entry, unsigned int base, unsigned int limit, unsigned int flags)
{
	tls_record.entry_number = entry;
	tls_record.base_addr = base;
	tls_record.limit = limit;
	tls_record.flags = flags;
}

static void switch_away_and_back(void)
{
	for (int i = 0; i < 5; i++) {
		struct timespec t = {0, 1000 * 1000};
		nanosleep(&t, NULL);
		sched_yield();
	}
}

/* fs after its TLS slot was cleared under it and the program was switched
 * out and in; no C library code runs until the base is back. */
static unsigned long fs_after_cleared_slot(unsigned long base)
{
	static struct timespec t = {0, 1000 * 1000};
	unsigned long rec = (unsigned long)&tls_record, fs = 1;
	__asm__ volatile("movl $243, %%eax\n\t"
			 "movq %[rec], %%rbx\n\t"
			 "int $0x80\n\t"
			 "movl $5, %%r12d\n"
			 "1:\tmovl $35, %%eax\n\t"
			 "leaq %[t], %%rdi\n\t"
			 "xorl %%esi, %%esi\n\t"
			 "syscall\n\t"
			 "movl $24, %%eax\n\t"
			 "syscall\n\t"
			 "decl %%r12d\n\t"
			 "jnz 1b\n\t"
			 "movl %%fs, %%r13d\n\t"
			 "movl $158, %%eax\n\t"
			 "movl $0x1002, %%edi\n\t"
			 "movq %[base], %%rsi\n\t"
			 "syscall\n\t"
			 "movq %%r13, %[fs]"
			 : [fs] "=m"(fs)
			 : [rec] "m"(rec), [base] "m"(base), [t] "m"(t)
			 : "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "r12", "r13", "memory");
	return fs;
}

/* A data selector of the program's own TLS slot keeps working across
 * switches out and back in (the slot is in place before the selector is
 * loaded), and one whose slot was cleared since comes back null instead
 * of faulting the kernel's switch. As uid 65534, with another process
 * running on the same processor. */
static void case_tls_selector_across_switch(void)
{
	mount_proc();
	(void)pin_here();
	CHECK(setgid(65534) == 0 && setuid(65534) == 0);
	pid_t spinner = fork();
	CHECK(spinner >= 0);
	if (spinner == 0) {
		for (;;)
			sched_yield();
	}
	CHECK((unsigned long)&tls_record < 0x100000000ul);
	for (int which = 0; which < 2; which++) {
		set_tls_record(~0u, 0, 0xfffff, TLS_FLAT_DATA);
		CHECK(int80_set_thread_area() == 0);
		unsigned int entry = tls_record.entry_number;
		unsigned short sel = (unsigned short)(entry << 3 | 3);
		if (which == 0)
			__asm__ volatile("mov %0, %%ds" : : "r"(sel));
		else
			__asm__ volatile("mov %0, %%es" : : "r"(sel));
		switch_away_and_back();
		if (seg_now(which) != sel)
			say("utest: tls_selector_across_switch: %s %#x became %#x\n", which ? "es" : "ds", sel,
			    seg_now(which));
		CHECK(seg_now(which) == sel);
		set_tls_record(entry, 0, 0, TLS_CLEARED);
		CHECK(int80_set_thread_area() == 0);
		switch_away_and_back();
		CHECK(seg_now(which) == 0);
	}
	/* fs names the C library's own slot: cleared, it comes back null. */
	unsigned long base = 0;
	CHECK(syscall(SYS_arch_prctl, 0x1003 /* ARCH_GET_FS */, &base) == 0);
	CHECK(base < 0x100000000ul && seg_now(2) != 0);
	set_tls_record(seg_now(2) >> 3, 0, 0, TLS_CLEARED);
	CHECK(fs_after_cleared_slot(base) == 0);
	CHECK(seg_now(2) != 0);
	errno = 0;
	CHECK(errno == 0);
	CHECK(kill(spinner, SIGKILL) == 0);
	CHECK(waitpid(spinner, NULL, 0) == spinner);
}

/* The first process is neither traced nor stopped: an attach's SIGSTOP
 * stopped it for good, and with it the reaping of orphans. The runner is
 * that process and must go on to the next case. */
static void case_ptrace_attach_init_refused(void)
{
	CHECK(getppid() == 1);
	CHECK(pt(PTRACE_ATTACH, 1, 0, 0) == -1 && errno == EPERM);
	CHECK(pt(PTRACE_DETACH, 1, 0, 0) == -1 && errno == ESRCH);
	mount_proc();
	char line[1024];
	int fd = open("/proc/1/status", O_RDONLY);
	CHECK(fd >= 0);
	ssize_t n = read(fd, line, sizeof(line) - 1);
	close(fd);
	CHECK(n > 0);
	line[n] = 0;
	CHECK(strstr(line, "TracerPid:\t0\n") != NULL);
	CHECK(strstr(line, "State:\tT") == NULL && strstr(line, "State:\tt") == NULL);
}

/* A 32-bit tracee: the 64-bit tracer sees the 216-byte layout with the
 * 32-bit code selector, and its system calls by their 32-bit numbers. */
static void case_ptrace_ia32_tracee(void)
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		if (pt(PTRACE_TRACEME, 0, 0, 0) != 0)
			_exit(100);
		/* A base no 32-bit program can hold, which the exec must drop. */
		if (syscall(SYS_arch_prctl, 0x1001 /* ARCH_SET_GS */, 0x7f0000000000ul) != 0)
			_exit(102);
		char *const argv[] = {"ia32_hello", NULL};
		char *const envp[] = {NULL};
		execve("/utest/ia32_hello", argv, envp);
		_exit(101);
	}
	CHECK(pt_stopped_by(pt_wait(pid), SIGTRAP));
	struct user_regs_struct regs;
	CHECK(pt(PTRACE_GETREGS, pid, 0, (unsigned long)&regs) == 0);
	CHECK(regs.cs == 0x23 && regs.ss == 0x2b && regs.rip < 0xffffffff);
	/* The new program starts with no segment bases, so a debugger's
	 * write-back of what it read is taken. */
	CHECK(regs.fs_base == 0 && regs.gs_base == 0);
	CHECK(pt(PTRACE_SETREGS, pid, 0, (unsigned long)&regs) == 0);
	int writes = 0;
	for (;;) {
		CHECK(pt(PTRACE_SYSCALL, pid, 0, 0) == 0);
		int status = pt_wait(pid);
		if (WIFEXITED(status)) {
			CHECK(WEXITSTATUS(status) == 7);
			break;
		}
		CHECK(pt_stopped_by(status, SIGTRAP));
		CHECK(pt(PTRACE_GETREGS, pid, 0, (unsigned long)&regs) == 0);
		if (regs.orig_rax == 4) /* write */
			writes++;
	}
	CHECK(writes >= 2); /* entry and exit of each */
}

/* A 32-bit tracer: the i386 program checks the 32-bit request forms itself. */
static void case_ptrace_ia32_tracer(void)
{
	char out[256];
	pid_t pid;
	int status = run_captured("/utest/ia32_tracer", out, sizeof(out), &pid);
	if (strcmp(out, "ia32_tracer: ok\n") != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
		say("utest: ia32_tracer: status %#x, got \"%s\"\n", status, out);
	CHECK(strcmp(out, "ia32_tracer: ok\n") == 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static volatile sig_atomic_t pt_alarmed;
static void pt_on_alarm(int sig) { pt_alarmed = 1; }

/* Secure computing mode 1: read, write, exit and a handler's return work;
 * anything else ends the task with SIGKILL, a 32-bit call of a 64-bit
 * program too, and a read of the time-stamp counter with SIGSEGV. */
static void case_seccomp_strict(void)
{
	CHECK(prctl(PR_GET_SECCOMP, 0, 0, 0, 0) == 0);
	CHECK(prctl(PR_SET_SECCOMP, 2, 0, 0, 0) == -1 && errno == EINVAL);
	for (int what = 0; what < 5; what++) {
		pid_t pid = fork();
		CHECK(pid >= 0);
		if (pid == 0) {
			signal(SIGALRM, pt_on_alarm);
			struct itimerval it = {{0, 0}, {0, 20000}};
			if (what == 0 && setitimer(ITIMER_REAL, &it, NULL) != 0)
				_exit(3);
			if (prctl(PR_SET_SECCOMP, 1, 0, 0, 0) != 0)
				_exit(2);
			char c = 'x';
			if (syscall(SYS_write, 2, &c, 0) != 0 || syscall(SYS_read, 0, &c, 0) != 0)
				syscall(SYS_exit, 4);
			if (what == 0) {
				while (!pt_alarmed)
					;
				syscall(SYS_exit, 0);
			}
			if (what == 1)
				syscall(SYS_open, "/", O_RDONLY);
			if (what == 3) {
				/* 15 is 64-bit sigreturn but 32-bit chmod through int 0x80. */
				long r;
				__asm__ volatile("int $0x80" : "=a"(r) : "a"(15L), "b"("/tmp"), "c"(0777L) : "memory");
				syscall(SYS_exit, 6);
			}
			if (what == 4) {
				/* 0 is 64-bit read but 32-bit restart_syscall. */
				long r;
				__asm__ volatile("int $0x80" : "=a"(r) : "a"(0L) : "memory");
				syscall(SYS_exit, 7);
			}
			unsigned int lo, hi;
			__asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
			syscall(SYS_exit, 5);
		}
		int status;
		CHECK(waitpid(pid, &status, 0) == pid);
		if (what == 0)
			CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
		else
			CHECK(WIFSIGNALED(status) && WTERMSIG(status) == (what == 2 ? SIGSEGV : SIGKILL));
	}
}

/* Secure computing in a 32-bit program: its handler's sigreturn works; a
 * forbidden call ends it with SIGKILL, rdtsc with SIGSEGV. */
static void case_seccomp_ia32(void)
{
	static const struct {
		const char *end;
		int sig; /* 0: exits 0 */
	} rows[] = {{"ok", 0}, {"open", SIGKILL}, {"zero", SIGKILL}, {"rdtsc", SIGSEGV}};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		pid_t pid = fork();
		CHECK(pid >= 0);
		if (pid == 0) {
			char *const argv[] = {"ia32_seccomp", (char *)rows[i].end, NULL};
			char *const envp[] = {NULL};
			execve("/utest/ia32_seccomp", argv, envp);
			_exit(100);
		}
		int status;
		CHECK(waitpid(pid, &status, 0) == pid);
		int ok = rows[i].sig ? WIFSIGNALED(status) && WTERMSIG(status) == rows[i].sig
				     : WIFEXITED(status) && WEXITSTATUS(status) == 0;
		if (!ok)
			say("utest: ia32_seccomp %s: status %#x\n", rows[i].end, status);
		CHECK(ok);
	}
}

/* A set-uid-root program run by uid 1000: untraced it runs as root;
 * traced by a tracer without capabilities (uid 1000 too) the exec is
 * unsafe and keeps the caller's ids. */
static void case_ptrace_setuid_exec(void)
{
	CHECK(mkdir("/tmp/pt_setid", 0755) == 0 || errno == EEXIST);
	copy_file("/init", "/tmp/pt_setid/uid0", 0, 0, 04755);
	/* uid euid gid egid secure: a set-uid exec stays a secure one */
	static const char *const want[] = {"1000 0 1000 1000 1\n", "1000 1000 1000 1000 1\n"};
	for (int traced = 0; traced < 2; traced++) {
		int p[2];
		CHECK(pipe(p) == 0);
		pid_t user = fork();
		CHECK(user >= 0);
		if (user == 0) {
			close(p[0]);
			if (setgid(1000) || setuid(1000))
				_exit(100);
			pid_t pid = fork();
			if (pid == 0) {
				dup2(p[1], 1);
				if (traced && pt(PTRACE_TRACEME, 0, 0, 0) != 0)
					_exit(101);
				char *const argv[] = {"/tmp/pt_setid/uid0", CREDS_ARG, NULL};
				char *const envp[] = {NULL};
				execve(argv[0], argv, envp);
				_exit(102);
			}
			close(p[1]);
			int status;
			if (traced && (waitpid(pid, &status, 0) != pid || !pt_stopped_by(status, SIGTRAP) ||
				       pt(PTRACE_CONT, pid, 0, 0) != 0))
				_exit(103);
			if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
				_exit(104);
			_exit(0);
		}
		close(p[1]);
		char out[64];
		size_t got = 0;
		ssize_t n;
		while (got < sizeof(out) - 1 && (n = read(p[0], out + got, sizeof(out) - 1 - got)) > 0)
			got += n;
		out[got] = 0;
		close(p[0]);
		int status;
		CHECK(waitpid(user, &status, 0) == user);
		if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || strcmp(out, want[traced]))
			say("utest: traced %d: status %#x, printed \"%s\"\n", traced, status, out);
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
		CHECK(strcmp(out, want[traced]) == 0);
	}
	CHECK(unlink("/tmp/pt_setid/uid0") == 0);
}

/* Runs argv with stdout and stderr on one pipe: the exit status, what
 * both said in out. */
static int run_merged(char *const argv[], char *out, size_t size)
{
	int p[2];
	CHECK(pipe(p) == 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		close(p[0]);
		dup2(p[1], 1);
		dup2(p[1], 2);
		char *const envp[] = {"PATH=/bb", NULL};
		execve(argv[0], argv, envp);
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
	return status;
}

/* Whether hay holds pat, where a tab in pat stands for one or more
 * spaces (strace pads a call to the column of its result). */
static int has_padded(const char *hay, const char *pat)
{
	for (; *hay; hay++) {
		const char *h = hay, *p = pat;
		while (*p) {
			if (*p == '\t') {
				if (*h != ' ')
					break;
				while (*h == ' ')
					h++;
				p++;
			} else if (*h == *p) {
				h++;
				p++;
			} else {
				break;
			}
		}
		if (!*p)
			return 1;
	}
	return 0;
}

/* Debian's strace following a shell that writes a file and reads it
 * back, 64-bit and 32-bit: the lines strace prints. The shell runs its
 * last command in its own place, so a command after it makes a child. */
static void case_strace_follows_a_shell(void)
{
	mount_proc();
	static const struct {
		const char *busybox, *script;
		const char *want[4];
	} rows[] = {
		{"/bb/busybox",
		 "echo hi >/t1; /bb/busybox cat /t1",
		 {"execve(\"/bb/busybox\", [\"/bb/busybox\", \"sh\", \"-c\", \"echo hi >/t1; /bb/busybox cat /t1\"]",
		  "openat(AT_FDCWD, \"/t1\", O_WRONLY|O_CREAT|O_TRUNC, 0666)\t= 3", "write(1, \"hi\\n\", 3)\t= 3",
		  "+++ exited with 0 +++"}},
		{"/bb/busybox",
		 "echo hi >/t1; /bb/busybox cat /t1; exit 0",
		 {"write(1, \"hi\\n\", 3)\t= 3", "] execve(\"/bb/busybox\", [\"/bb/busybox\", \"cat\", \"/t1\"]",
		  "] +++ exited with 0 +++", "\n+++ exited with 0 +++"}},
		{"/bb32/busybox",
		 "echo hi >/t1; /bb32/busybox cat /t1; exit 0",
		 {"[ Process PID=", " runs in 32 bit mode. ]", "write(1, \"hi\\n\", 3)\t= 3", "] +++ exited with 0 +++"}},
	};
	static char out[65536];
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		char *const argv[] = {"/usr/bin/strace", "-f", "-s", "64", (char *)rows[i].busybox, "sh", "-c",
				      (char *)rows[i].script, NULL};
		int status = run_merged(argv, out, sizeof(out));
		int ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
		for (int w = 0; w < 4; w++)
			if (!has_padded(out, rows[i].want[w])) {
				say("utest: %s: no \"%s\"\n", rows[i].script, rows[i].want[w]);
				ok = 0;
			}
		if (!ok) {
			say("utest: status %#x, strace said:\n", status);
			for (size_t at = 0; out[at]; at += 400)
				say("%.400s", out + at);
		}
		CHECK(ok);
		unlink("/t1");
	}
}

/* strace attached to a looping shell shows its calls; after SIGINT it lets
 * the shell go, which runs on untraced. */
static void case_strace_attach_and_leave(void)
{
	mount_proc();
	pid_t shell = fork();
	CHECK(shell >= 0);
	if (shell == 0) {
		char *const argv[] = {"sh", "-c", "while :; do echo x >/dev/null; done", NULL};
		char *const envp[] = {NULL};
		execve("/bb/busybox", argv, envp);
		_exit(errno);
	}
	usleep(100000);
	int p[2];
	CHECK(pipe(p) == 0);
	pid_t tracer = fork();
	CHECK(tracer >= 0);
	if (tracer == 0) {
		close(p[0]);
		dup2(p[1], 1);
		dup2(p[1], 2);
		char pid[16];
		snprintf(pid, sizeof(pid), "%d", shell);
		char *const argv[] = {"strace", "-p", pid, NULL};
		char *const envp[] = {NULL};
		execve("/usr/bin/strace", argv, envp);
		_exit(errno);
	}
	close(p[1]);
	usleep(500000);
	CHECK(kill(tracer, SIGINT) == 0);
	static char out[65536];
	size_t got = 0;
	ssize_t n;
	while (got < sizeof(out) - 1 && (n = read(p[0], out + got, sizeof(out) - 1 - got)) > 0)
		got += n;
	out[got] = 0;
	close(p[0]);
	int status;
	CHECK(waitpid(tracer, &status, 0) == tracer);
	char want[64];
	snprintf(want, sizeof(want), "strace: Process %d attached", shell);
	int ok = strstr(out, want) && has_padded(out, "write(1, \"x\\n\", 2)\t= 2") &&
		 strstr(out, "strace: Process ") && strstr(out, " detached");
	if (!ok) {
		say("utest: strace status %#x, said:\n", status);
		for (size_t at = 0; out[at] && at < 4000; at += 400)
			say("%.400s", out + at);
	}
	CHECK(ok);
	/* Untraced and running on: no tracer, and still alive a while later. */
	char path[64], line[512];
	snprintf(path, sizeof(path), "/proc/%d/status", shell);
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	n = read(fd, line, sizeof(line) - 1);
	close(fd);
	CHECK(n > 0);
	line[n] = 0;
	CHECK(strstr(line, "TracerPid:\t0\n") != NULL);
	CHECK(strstr(line, "State:\tT") == NULL);
	usleep(50000);
	CHECK(waitpid(shell, &status, WNOHANG) == 0);
	CHECK(kill(shell, SIGKILL) == 0);
	CHECK(waitpid(shell, &status, 0) == shell && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

/* The value gdb printed for history entry n ("$n = 0x..."), or 0. */
static unsigned long gdb_value(const char *out, int n)
{
	char tag[16];
	snprintf(tag, sizeof(tag), "$%d = 0x", n);
	const char *at = strstr(out, tag);
	return at ? strtoul(at + strlen(tag), NULL, 16) : 0;
}

/* The host's gdb from the disk the test gives (/dev/sda, ext2, with its
 * libraries and loader) on a 64-bit C-library program and on a 32-bit one:
 * a breakpoint at main, one instruction stepped, a register the program
 * set, a variable set by the debugger and watched as the program changes
 * it, and the exit code. */
static void case_gdb_debugs_programs(void)
{
	mount_proc();
	mkdir("/g", 0755);
	CHECK(blk_node("/g_sda", 8, 0) == 0);
	CHECK(mount("/g_sda", "/g", "ext2", MS_RDONLY, NULL) == 0);
	static const struct {
		const char *program, *reg, *width;
		unsigned long step;
	} rows[] = {
		{"/g/gdb_target", "p/x $r12", "64-bit", 7},
		{"/g/gdb_target32", "p/x $esi", "32-bit", 5},
	};
	static char out[65536];
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		char *const argv[] = {"/g/lib/loader", "--library-path", "/g/lib", "/g/gdb", "-batch", "-nx",
				      "-ex", "set startup-with-shell off", "-ex", "break main", "-ex", "run",
				      "-ex", "p/x $pc", "-ex", "stepi", "-ex", "p/x $pc", "-ex", (char *)rows[i].reg,
				      "-ex", "set var counter = 42", "-ex", "watch counter", "-ex", "continue",
				      "-ex", "continue", (char *)rows[i].program, NULL};
		int status = run_merged(argv, out, sizeof(out));
		static const char *const want[] = {
		    "Breakpoint 1, main", "$3 = 0x5eed1234", "counter 42\n", "Hardware watchpoint 2: counter",
		    "Old value = 42", "New value = 43", "exited with code 03]",
		};
		int ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
		for (unsigned w = 0; w < sizeof(want) / sizeof(want[0]); w++)
			if (!strstr(out, want[w])) {
				say("utest: gdb, %s: no \"%s\"\n", rows[i].width, want[w]);
				ok = 0;
			}
		unsigned long before = gdb_value(out, 1), after = gdb_value(out, 2);
		if (!before || after - before != rows[i].step) {
			say("utest: gdb, %s: stepi moved $pc from %#lx to %#lx\n", rows[i].width, before, after);
			ok = 0;
		}
		if (!ok) {
			say("utest: status %#x, gdb said:\n", status);
			for (size_t at = 0; out[at]; at += 400)
				say("%.400s", out + at);
		}
		CHECK(ok);
	}
	CHECK(umount("/g") == 0);
}

/* Benchmarks of tracing, printed by case_bench. A traced getppid's round
 * trip through its entry and exit stops, PTRACE_SYSCALL each time. */
enum { PT_BENCH_RUNS = 201 };

static int pt_getppid_loop(void)
{
	for (int i = 0; i < PT_BENCH_RUNS + 8; i++)
		syscall(SYS_getppid);
	return 0;
}

/* The parent's view of a child's 10,000 zero-length writes, per write:
 * in mode 1 the child may not read the time-stamp counter itself. */
static unsigned long long seccomp_writes_cost(int strict)
{
	enum { WRITES = 10000 };
	int go[2], done[2];
	CHECK(pipe(go) == 0 && pipe(done) == 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		char c;
		if (strict && prctl(PR_SET_SECCOMP, 1, 0, 0, 0) != 0)
			syscall(SYS_exit, 2);
		if (syscall(SYS_read, go[0], &c, 1) != 1)
			syscall(SYS_exit, 3);
		for (int i = 0; i < WRITES; i++)
			syscall(SYS_write, done[1], &c, 0);
		syscall(SYS_write, done[1], &c, 1);
		syscall(SYS_exit, 0);
	}
	char c = 'g';
	unsigned long long t0 = tsc();
	CHECK(write(go[1], &c, 1) == 1 && read(done[0], &c, 1) == 1);
	unsigned long long spent = tsc() - t0;
	int status;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(go[0]);
	close(go[1]);
	close(done[0]);
	close(done[1]);
	return spent / WRITES;
}

static void trace_bench_report(void)
{
	static unsigned long long samples[PT_BENCH_RUNS];
	pid_t pid = pt_child(pt_getppid_loop);
	CHECK(pt(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD) == 0);
	/* To the entry stop of the first getppid. */
	struct user_regs_struct regs;
	do {
		CHECK(pt(PTRACE_SYSCALL, pid, 0, 0) == 0);
		CHECK(pt_stopped_by(pt_wait(pid), SIGTRAP | 0x80));
		CHECK(pt(PTRACE_GETREGS, pid, 0, (unsigned long)&regs) == 0);
	} while (regs.orig_rax != SYS_getppid || regs.rax != (unsigned long)-ENOSYS);
	for (int i = 0; i < PT_BENCH_RUNS; i++) {
		unsigned long long t0 = tsc();
		CHECK(pt(PTRACE_SYSCALL, pid, 0, 0) == 0);
		CHECK(pt_stopped_by(pt_wait(pid), SIGTRAP | 0x80));
		CHECK(pt(PTRACE_SYSCALL, pid, 0, 0) == 0);
		CHECK(pt_stopped_by(pt_wait(pid), SIGTRAP | 0x80));
		samples[i] = tsc() - t0;
	}
	pt_end(pid, 0);
	bench_report("ptrace system-call stop round trip", samples, PT_BENCH_RUNS);

	enum { SECCOMP_RUNS = 11 };
	static const char *const what[] = {"zero-length write, no seccomp", "zero-length write, seccomp mode 1"};
	for (int strict = 0; strict < 2; strict++) {
		for (int i = 0; i < SECCOMP_RUNS; i++)
			samples[i] = seccomp_writes_cost(strict);
		bench_report(what[strict], samples, SECCOMP_RUNS);
	}
}


/* The address of a kernel symbol from /proc/kallsyms, 0 when missing. */
static unsigned long kernel_symbol(const char *name)
{
	FILE *f = fopen("/proc/kallsyms", "r");
	if (!f)
		return 0;
	char line[256], sym[128], type;
	unsigned long addr, found = 0;
	while (fgets(line, sizeof(line), f))
		if (sscanf(line, "%lx %c %127s", &addr, &type, sym) == 3 && strcmp(sym, name) == 0) {
			found = addr;
			break;
		}
	fclose(f);
	return found;
}

/* /proc/profile as "profile=" on the command line asks: with a shift of 0
 * to 31 the step word, one counter per step of the main text, a 4-byte
 * write refused and any other resetting; otherwise no file at all. */
static void case_profile_file(void)
{
	mount_proc();
	char cmdline[1024] = "";
	int fd = open("/proc/cmdline", O_RDONLY);
	CHECK(fd >= 0);
	CHECK(read(fd, cmdline, sizeof(cmdline) - 1) > 0);
	close(fd);
	const char *opt = strstr(cmdline, "profile=");
	long shift = opt ? strtol(opt + 8, NULL, 10) : -1;
	struct stat st;
	if (shift < 0 || shift > 31) {
		CHECK(stat("/proc/profile", &st) == -1 && errno == ENOENT);
		return;
	}
	unsigned long stext = kernel_symbol("_stext"), etext = kernel_symbol("_etext");
	CHECK(stext && etext > stext);
	CHECK(stat("/proc/profile", &st) == 0);
	CHECK((unsigned long)st.st_size == (((etext - stext) >> shift) + 1) * 4);
	fd = open("/proc/profile", O_RDWR);
	CHECK(fd >= 0);
	unsigned int word = 0;
	CHECK(read(fd, &word, 4) == 4 && word == 1u << shift);
	unsigned char two[6];
	CHECK(pread(fd, two, 6, 2) == 6 && two[0] == (unsigned char)((1u << shift) >> 16));
	CHECK(write(fd, &word, 4) == -1 && errno == EINVAL);
	CHECK(write(fd, "x", 1) == 1);
	close(fd);
}

/* Network namespaces and netlink: each namespace's /proc/net and net
 * sysctls, netlink ports, groups and delivery, and routing requests. */
static void nl_need_proc(void)
{
	struct stat st;
	if (stat("/proc/self", &st) != 0)
		(void)mount("proc", "/proc", "proc", 0, NULL);
}

/* Kernel sockets of protocol proto that /proc/net/netlink lists, or -1
 * when the header is not the expected one. */
static int nl_kernel_sockets(int proto)
{
	FILE *f = fopen("/proc/net/netlink", "r");
	if (!f)
		return -1;
	char line[256];
	int count = -1;
	if (fgets(line, sizeof(line), f) &&
	    strcmp(line, "sk       Eth Pid    Groups   Rmem     Wmem     Dump     Locks\n") == 0) {
		count = 0;
		while (fgets(line, sizeof(line), f)) {
			char sk[32];
			int eth, pid;
			if (sscanf(line, "%31s %d %d", sk, &eth, &pid) == 3 && eth == proto && pid == 0)
				count++;
		}
	}
	fclose(f);
	return count;
}

static int nl_socket(int proto, unsigned int port, unsigned int groups)
{
	int s = socket(AF_NETLINK, SOCK_RAW, proto);
	struct netlink_address a = {AF_NETLINK, 0, port, groups};
	if (s < 0 || bind(s, (struct sockaddr *)&a, sizeof(a)) != 0) {
		if (s >= 0)
			close(s);
		return -1;
	}
	return s;
}

static unsigned int nl_port(int s)
{
	struct netlink_address a;
	socklen_t len = sizeof(a);
	return getsockname(s, (struct sockaddr *)&a, &len) == 0 && len == sizeof(a) ? a.port_id : 0;
}

/* A routing request of type with a family byte (or an ifinfomsg when
 * body is 16), padded to len bytes. */
static int nl_request(int s, int type, int flags, unsigned int seq, unsigned int len)
{
	unsigned char buf[64] = {0};
	struct netlink_message *h = (struct netlink_message *)buf;
	if (len > sizeof(buf))
		return -1;
	*h = (struct netlink_message){len, (unsigned short)type, (unsigned short)(NLM_F_REQUEST | flags), seq, 0};
	return send(s, buf, len, 0) == (ssize_t)len ? 0 : -1;
}

/* The error the next answer of seq carries (0 for an acknowledgement),
 * 1 for a done message, or -1000 when none arrives. */
static int nl_answer(int s, unsigned int seq)
{
	static unsigned char buf[8192];
	for (int i = 0; i < 64; i++) {
		ssize_t n = recv(s, buf, sizeof(buf), MSG_DONTWAIT);
		if (n < (ssize_t)sizeof(struct netlink_message))
			return -1000;
		for (struct netlink_message *h = (struct netlink_message *)buf;
		     n >= (ssize_t)sizeof(*h) && h->length >= sizeof(*h) && h->length <= (unsigned)n;) {
			if (h->sequence == seq && h->type == NLMSG_ERROR)
				return ((struct netlink_error *)(h + 1))->error;
			if (h->sequence == seq && h->type == NLMSG_DONE)
				return 1;
			unsigned int step = NLMSG_ALIGN(h->length);
			n -= step;
			h = (struct netlink_message *)((char *)h + step);
		}
	}
	return -1000;
}

/* Whether /proc/net/unix starts with its header and lists name. */
static int unix_listed(const char *name)
{
	FILE *f = fopen("/proc/net/unix", "r");
	if (!f)
		return -1;
	char line[256];
	int found = -1;
	if (fgets(line, sizeof(line), f) && strcmp(line, "Num       RefCount Protocol Flags    Type St Inode Path\n") == 0) {
		found = 0;
		while (fgets(line, sizeof(line), f)) {
			size_t n = strlen(line), k = strlen(name);
			if (n > k + 1 && line[n - 1] == '\n' && line[n - k - 2] == ' ' && memcmp(line + n - k - 1, name, k) == 0)
				found = 1;
		}
	}
	fclose(f);
	return found;
}

/* A one-instruction socket filter program: return k (bytes to keep). */
struct filter_insn {
	unsigned short code;
	unsigned char jt, jf;
	unsigned int k;
};
struct filter_prog {
	unsigned short len;
	struct filter_insn *insns;
};
static int keep_bytes(int s, unsigned int k)
{
	static struct filter_insn ret;
	ret = (struct filter_insn){0x06, 0, 0, k};
	struct filter_prog prog = {1, &ret};
	return setsockopt(s, SOL_SOCKET, 26 /* attach filter */, &prog, sizeof(prog));
}

/* Netlink delivery runs the receiver's filter: a refused unicast still
 * counts as sent whole, a cut one as what arrived, a broadcast copy is
 * kept or dropped for each listener, a dump's buffers are cut to what the filter keeps or
 * dropped. */
static void case_netlink_filters(void)
{
	int rx = nl_socket(NETLINK_ROUTE, 0, 0), tx = nl_socket(NETLINK_ROUTE, 0, 0);
	CHECK(rx >= 0 && tx >= 0);
	struct netlink_address to = {AF_NETLINK, 0, nl_port(rx), 0};
	unsigned char msg[100] = {0};
	*(struct netlink_message *)msg = (struct netlink_message){sizeof(msg), 0x7777, 0, 1, nl_port(tx)};
	CHECK(keep_bytes(rx, 0) == 0);
	CHECK(sendto(tx, msg, sizeof(msg), 0, (struct sockaddr *)&to, sizeof(to)) == (ssize_t)sizeof(msg));
	static unsigned char buf[8192];
	errno = 0;
	CHECK(recv(rx, buf, sizeof(buf), MSG_DONTWAIT) == -1 && errno == EAGAIN);
	/* The send reports what was delivered. */
	CHECK(keep_bytes(rx, 24) == 0);
	CHECK(sendto(tx, msg, sizeof(msg), 0, (struct sockaddr *)&to, sizeof(to)) == 24);
	CHECK(recv(rx, buf, sizeof(buf), MSG_DONTWAIT) == 24);
	int none = 0;
	CHECK(setsockopt(rx, SOL_SOCKET, 27 /* detach filter */, &none, sizeof(none)) == 0);
	CHECK(sendto(tx, msg, sizeof(msg), 0, (struct sockaddr *)&to, sizeof(to)) == (ssize_t)sizeof(msg));
	CHECK(recv(rx, buf, sizeof(buf), MSG_DONTWAIT) == (ssize_t)sizeof(msg));

	/* A link dump through a filter keeping 20 bytes: each buffer is cut. */
	CHECK(keep_bytes(tx, 20) == 0);
	CHECK(nl_request(tx, RTM_GETLINK, NLM_F_DUMP, 2, 20) == 0);
	CHECK(recv(tx, buf, sizeof(buf), MSG_DONTWAIT) == 20);
	CHECK(((struct netlink_message *)buf)->sequence == 2);
	close(tx);
	/* A uevent listener keeping only "add@" messages: the add, not the
	 * change after it. */
	int mounted = mount_sys();
	CHECK(mounted >= 0);
	int ue = nl_socket(NETLINK_KOBJECT_UEVENT, 0, 1);
	CHECK(ue >= 0);
	static struct filter_insn adds[4];
	adds[0] = (struct filter_insn){0x20, 0, 0, 0};             /* load the first word */
	adds[1] = (struct filter_insn){0x15, 0, 1, 0x61646440};    /* "add@"? */
	adds[2] = (struct filter_insn){0x06, 0, 0, 0xffff};        /* keep */
	adds[3] = (struct filter_insn){0x06, 0, 0, 0};             /* drop */
	struct filter_prog only_adds = {4, adds};
	CHECK(setsockopt(ue, SOL_SOCKET, 26, &only_adds, sizeof(only_adds)) == 0);
	CHECK(write_small("/sys/class/mem/null/uevent", "add") == 0);
	CHECK(write_small("/sys/class/mem/null/uevent", "change") == 0);
	ssize_t got = recv(ue, buf, sizeof(buf), MSG_DONTWAIT);
	CHECK(got > 4 && memcmp(buf, "add@", 4) == 0);
	errno = 0;
	CHECK(recv(ue, buf, sizeof(buf), MSG_DONTWAIT) == -1 && errno == EAGAIN);
	close(ue);
	if (mounted == 1)
		umount("/sys");
	/* Keeping nothing: the dump's buffers and its end are all dropped. */
	tx = nl_socket(NETLINK_ROUTE, 0, 0);
	CHECK(tx >= 0 && keep_bytes(tx, 0) == 0);
	CHECK(nl_request(tx, RTM_GETLINK, NLM_F_DUMP, 3, 20) == 0);
	errno = 0;
	CHECK(recv(tx, buf, sizeof(buf), MSG_DONTWAIT) == -1 && errno == EAGAIN);
	close(tx);
	close(rx);
}

/* Options 35 and 36: a socket, or the calling task, moves into a VRF's
 * namespace, with no capability needed; the stamp options 29 and 38. */
static void case_netns_vrf_options(void)
{
	nl_need_proc();
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		/* As uid 65534: neither option asks for a capability. */
		if (setresuid(65534, 65534, 65534) != 0)
			_exit(10);
		int s = socket(AF_UNIX, SOCK_DGRAM, 0);
		int v = 0;
		socklen_t len = sizeof(v);
		if (s < 0 || getsockopt(s, SOL_SOCKET, SO_VRF, &v, &len) || v != 0 || len != sizeof(v))
			_exit(11);
		v = 3;
		errno = 0;
		if (setsockopt(s, SOL_SOCKET, SO_VRF, &v, sizeof(v)) != -1 || errno != EINVAL)
			_exit(12);
		v = 16;
		if (setsockopt(s, SOL_SOCKET, SO_VRF, &v, sizeof(v)) ||
		    getsockopt(s, SOL_SOCKET, SO_VRF, &v, &len) || v != 16)
			_exit(13);
		/* Again with the current id: nothing to do. */
		if (setsockopt(s, SOL_SOCKET, SO_VRF, &v, sizeof(v)))
			_exit(14);
		int t = socket(AF_UNIX, SOCK_DGRAM, 0);
		v = 2;
		if (t < 0 || setsockopt(t, SOL_SOCKET, SO_TASK_VRF, &v, sizeof(v)))
			_exit(15);
		errno = 0;
		if (getsockopt(t, SOL_SOCKET, SO_TASK_VRF, &v, &len) != -1 || errno != ENOPROTOOPT)
			_exit(16);
		char text[16];
		if (read_small("/proc/self/net/vrfid", text, sizeof(text)) != 2 || strcmp(text, "2\n"))
			_exit(17);
		/* The socket of the call stays; the next one is in VRF 2. */
		if (getsockopt(t, SOL_SOCKET, SO_VRF, &v, &len) || v != 0)
			_exit(18);
		int u = socket(AF_UNIX, SOCK_DGRAM, 0);
		if (u < 0 || getsockopt(u, SOL_SOCKET, SO_VRF, &v, &len) || v != 2)
			_exit(19);
		v = 16;
		if (setsockopt(u, SOL_SOCKET, SO_TASK_VRF, &v, sizeof(v)) ||
		    read_small("/proc/self/net/vrfid", text, sizeof(text)) != 3 || strcmp(text, "10\n"))
			_exit(20);
		v = 99;
		errno = 0;
		if (setsockopt(u, SOL_SOCKET, SO_TASK_VRF, &v, sizeof(v)) != -1 || errno != EINVAL)
			_exit(21);
		_exit(0);
	}
	int status = -1;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status));
	if (WEXITSTATUS(status))
		say("utest: netns_vrf_options: step %d\n", WEXITSTATUS(status));
	CHECK(WEXITSTATUS(status) == 0);
	/* Options 29 and 38 share the stamp flags: the later one wins. */
	int d = socket(AF_UNIX, SOCK_DGRAM, 0), on = 1, off = 0, v = -1;
	socklen_t vlen = sizeof(v);
	CHECK(d >= 0 && setsockopt(d, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof(on)) == 0);
	CHECK(getsockopt(d, SOL_SOCKET, SO_TIMESTAMP, &v, &vlen) == 0 && v == 1);
	CHECK(setsockopt(d, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) == 0);
	CHECK(getsockopt(d, SOL_SOCKET, SO_TIMESTAMP, &v, &vlen) == 0 && v == 0);
	CHECK(getsockopt(d, SOL_SOCKET, SO_TIMESTAMPNS, &v, &vlen) == 0 && v == 1);
	CHECK(setsockopt(d, SOL_SOCKET, SO_TIMESTAMP, &off, sizeof(off)) == 0);
	CHECK(getsockopt(d, SOL_SOCKET, SO_TIMESTAMPNS, &v, &vlen) == 0 && v == 0);
	close(d);
	/* The parent's namespace never changed. */
	char text[16];
	CHECK(read_small("/proc/self/net/vrfid", text, sizeof(text)) == 2 && strcmp(text, "0\n") == 0);
}

static void case_netns_proc_net(void)
{
	nl_need_proc();
	char text[64];
	ssize_t n = readlink("/proc/net", text, sizeof(text));
	CHECK(n == 8 && memcmp(text, "self/net", 8) == 0);
	CHECK(read_small("/proc/self/net/vrfid", text, sizeof(text)) == 2 && strcmp(text, "0\n") == 0);
	struct stat st;
	CHECK(stat("/proc/net/stat", &st) == 0 && S_ISDIR(st.st_mode));
	/* Kernel sockets: routing in every namespace, the others in the first. */
	CHECK(nl_kernel_sockets(NETLINK_ROUTE) == 1 && nl_kernel_sockets(NETLINK_CONNECTOR) == 1 &&
	      nl_kernel_sockets(NETLINK_KOBJECT_UEVENT) == 1 && nl_kernel_sockets(NETLINK_GENERIC) == 1);
	CHECK(read_small("/proc/sys/net/core/somaxconn", text, sizeof(text)) > 0 && strcmp(text, "128\n") == 0);
	/* Network administrators get the owner's bits for everyone. */
	CHECK(stat("/proc/sys/net/core/somaxconn", &st) == 0 && (st.st_mode & 0777) == 0666);

	/* Local sockets of this namespace, abstract names with "@". */
	int us = socket(AF_UNIX, SOCK_DGRAM, 0);
	struct sockaddr_un sun = {.sun_family = AF_UNIX};
	memcpy(sun.sun_path, "\0netns-proc", 11);
	CHECK(us >= 0 && bind(us, (struct sockaddr *)&sun, offsetof(struct sockaddr_un, sun_path) + 11) == 0);
	CHECK(unix_listed("@netns-proc") == 1);
	CHECK(read_small("/proc/sys/net/unix/max_dgram_qlen", text, sizeof(text)) > 0 && strcmp(text, "10\n") == 0);

	pid_t child = fork();
	if (child == 0) {
		int ok = unshare(CLONE_NEWNET) == 0 && unix_listed("@netns-proc") == 0 &&
			 read_small("/proc/net/vrfid", text, sizeof(text)) == 2 &&
			 strcmp(text, "0\n") == 0 && nl_kernel_sockets(NETLINK_ROUTE) == 1 &&
			 nl_kernel_sockets(NETLINK_GENERIC) == 0 && nl_kernel_sockets(NETLINK_CONNECTOR) == 0 &&
			 stat("/proc/net/stat", &st) == 0 && write_small("/proc/sys/net/core/somaxconn", "256") == 0 &&
			 read_small("/proc/sys/net/core/somaxconn", text, sizeof(text)) > 0 && strcmp(text, "256\n") == 0;
		_exit(ok ? 0 : 1);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(read_small("/proc/sys/net/core/somaxconn", text, sizeof(text)) > 0 && strcmp(text, "128\n") == 0);
	close(us);

	child = fork();
	if (child == 0) {
		int ok = setgid(65534) == 0 && setuid(65534) == 0 && stat("/proc/sys/net/core/somaxconn", &st) == 0 &&
			 (st.st_mode & 0777) == 0644 && write_small("/proc/sys/net/core/somaxconn", "1") != 0;
		_exit(ok ? 0 : 1);
	}
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* The slab cache of namespace records: its active objects. A processor's
 * own slab counts as active whole, free objects and all, so the cache is
 * shrunk first (sysfs mounted by the caller). */
static long netns_objects(void)
{
	if (write_small("/sys/kernel/slab/net_namespace/shrink", "1") != 0)
		return -1;
	FILE *f = fopen("/proc/slabinfo", "r");
	if (!f)
		return -1;
	char line[512];
	long active = -1;
	while (fgets(line, sizeof(line), f))
		if (strncmp(line, "net_namespace ", 14) == 0 && sscanf(line + 14, "%ld", &active) == 1)
			break;
	fclose(f);
	return active;
}

static void case_netns_children_leave_nothing(void)
{
	nl_need_proc();
	int mounted = mount_sys();
	CHECK(mounted >= 0);
	/* An earlier case's namespace may still be on its way out: start
	 * from a count that has held for a second. */
	long before = netns_objects();
	for (int i = 0, same = 0; i < 100 && same < 10; i++) {
		usleep(100000);
		long now = netns_objects();
		same = now == before ? same + 1 : 0;
		before = now;
	}
	CHECK(before >= 0);
	for (int i = 0; i < 20; i++) {
		pid_t child = fork();
		if (child == 0)
			_exit(unshare(CLONE_NEWNET) == 0 && nl_kernel_sockets(NETLINK_ROUTE) == 1 ? 0 : 1);
		int status;
		CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
	/* Teardown runs on the namespace work queue. */
	long after = -1;
	for (int i = 0; i < 300 && (after = netns_objects()) != before; i++)
		usleep(50000);
	if (after != before)
		say("utest: netns_children_leave_nothing: %ld namespace records before, %ld after\n", before, after);
	CHECK(after == before);
	if (mounted == 1)
		umount("/sys");
}

/* A namespace of one's own has a loopback named "lo" like the initial
 * one's: busybox's ip (set-link and address messages), ifconfig (the
 * interface ioctls) and ping in it reach its own device, which gets
 * 127.0.0.1/8 when up; the initial lo keeps its flags and address. */
#define NETNS_LO_SCRIPT                                                                                  \
	"B=/bb/busybox; step() { out=$(eval \"$1\" 2>&1) || { echo \"failed: $1: $out\"; exit 1; }; }; "   \
	"step '$B ip link set lo up'; step '$B ip -o link show lo | $B grep LOOPBACK,UP'; "              \
	"step '$B ip -o addr show lo | $B grep 127.0.0.1/8'; step '$B ip addr add 10.8.8.8/24 dev lo'; "    \
	"step '$B ip -o addr show lo | $B grep 10.8.8.8/24'; "                                             \
	"step '$B ping -c 1 -W 3 127.0.0.1'; step '$B ifconfig lo 10.9.9.9 up'; "                          \
	"step '$B ip -o addr show lo | $B grep 10.9.9.9/8'; step '$B grep \" lo:\" /proc/net/dev'; echo child-ok"

static void case_netns_child_changes_initial_lo(void)
{
	nl_need_proc();
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	struct ifreq ifr;
	CHECK(ifreq_call(fd, SIOCGIFFLAGS, &ifr, "lo") == 0);
	short flags_before = ifr.ifr_flags;
	int addr_before = ifreq_call(fd, SIOCGIFADDR, &ifr, "lo");
	struct sockaddr_in sin_before;
	memcpy(&sin_before, &ifr.ifr_addr, sizeof(sin_before));

	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		if (unshare(CLONE_NEWNET) != 0)
			_exit(2);
		/* The new namespace's lo starts down and without an address. */
		int own = socket(AF_INET, SOCK_DGRAM, 0);
		struct ifreq r;
		if (own < 0 || ifreq_call(own, SIOCGIFFLAGS, &r, "lo") != 0 || (r.ifr_flags & IFF_UP) ||
		    ifreq_call(own, SIOCGIFADDR, &r, "lo") != -EADDRNOTAVAIL)
			_exit(3);
		char *const argv[] = {"sh", "-c", NETNS_LO_SCRIPT, NULL};
		char *const envp[] = {"PATH=/bb", NULL};
		static char out[1024];
		pid_t pid;
		int status = run_captured_with("/bb/busybox", argv, envp, out, sizeof(out), &pid);
		if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || strcmp(out, "child-ok\n") != 0) {
			say("utest: netns_child_changes_initial_lo: status %#x, output \"%s\"\n", status, out);
			_exit(4);
		}
		_exit(0);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		say("utest: netns_child_changes_initial_lo: child status %#x\n", status);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	CHECK(ifreq_call(fd, SIOCGIFFLAGS, &ifr, "lo") == 0 && ifr.ifr_flags == flags_before);
	CHECK(ifreq_call(fd, SIOCGIFADDR, &ifr, "lo") == addr_before);
	if (addr_before == 0)
		CHECK(memcmp(&ifr.ifr_addr, &sin_before, sizeof(sin_before)) == 0);
	close(fd);
}

/* /proc/net/protocols: the header, the local and netlink protocols of the
 * start-up registrations, and no such file in another namespace. */
static void case_net_protocols_file(void)
{
	nl_need_proc();
	FILE *f = fopen("/proc/net/protocols", "r");
	CHECK(f != NULL);
	char line[256];
	CHECK(fgets(line, sizeof(line), f) &&
	      strcmp(line, "protocol  size sockets  memory press maxhdr  slab module     cl co di ac io in de sh ss gs se "
			   "re sp bi br ha uh gp em\n") == 0);
	/* Newest first: the local family registers after netlink. */
	int row = 0, unix_row = 0, netlink_row = 0;
	while (fgets(line, sizeof(line), f)) {
		char name[16], press[8], slab[8], module[16];
		unsigned size, maxhdr;
		int sockets, memory;
		row++;
		CHECK(sscanf(line, "%15s %u %d %d %7s %u %7s %15s", name, &size, &sockets, &memory, press, &maxhdr, slab,
			     module) == 8);
		CHECK(strlen(line) == 60 + 19 * 3 + 1);
		/* No operations, counters or pressure flag of its own; its own cache. */
		if (strcmp(name, "UNIX") == 0) {
			unix_row = row;
			CHECK(sockets == -1 && memory == -1 && strcmp(press, "NI") == 0 && strcmp(slab, "yes") == 0 &&
			      strcmp(module, "kernel") == 0 &&
			      strcmp(line + 60, "  n  n  n  n  n  n  n  n  n  n  n  n  n  n  n  n  n  n  n\n") == 0);
		}
		if (strcmp(name, "NETLINK") == 0)
			netlink_row = row;
	}
	fclose(f);
	CHECK(unix_row && netlink_row > unix_row);
	pid_t child = fork();
	if (child == 0)
		_exit(unshare(CLONE_NEWNET) == 0 && access("/proc/net/protocols", F_OK) != 0 && errno == ENOENT ? 0 : 1);
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static void case_netlink_ports(void)
{
	nl_need_proc();
	int a = nl_socket(NETLINK_ROUTE, 54321, 0);
	CHECK(a >= 0);
	CHECK(nl_socket(NETLINK_ROUTE, 54321, 0) == -1 && errno == EADDRINUSE);
	pid_t child = fork();
	if (child == 0)
		_exit(unshare(CLONE_NEWNET) == 0 && nl_socket(NETLINK_ROUTE, 54321, 0) >= 0 ? 0 : 1);
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* Automatic ids: the process id, then counting down from -4097. */
	int b = nl_socket(NETLINK_ROUTE, 0, 0), c = nl_socket(NETLINK_ROUTE, 0, 0), d = nl_socket(NETLINK_ROUTE, 0, 0);
	CHECK(b >= 0 && c >= 0 && d >= 0);
	CHECK(nl_port(b) == (unsigned)getpid());
	CHECK((int)nl_port(c) <= -4097 && nl_port(d) == nl_port(c) - 1);

	struct netlink_address to = {AF_NETLINK, 0, 99999, 0};
	char byte = 0;
	CHECK(sendto(b, &byte, 1, 0, (struct sockaddr *)&to, sizeof(to)) == -1 && errno == ECONNREFUSED);
	/* Protocols have at least 32 groups; the uevent one no more. */
	int ue = nl_socket(NETLINK_KOBJECT_UEVENT, 0, 0), group = 40;
	CHECK(ue >= 0 && setsockopt(ue, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof(group)) == -1 &&
	      errno == EINVAL);
	close(ue);
	group = RTNLGRP_LINK;
	CHECK(setsockopt(b, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof(group)) == 0);
	struct netlink_address got;
	socklen_t len = sizeof(got);
	CHECK(getsockname(b, (struct sockaddr *)&got, &len) == 0 && got.groups == 1);

	/* A user sender filling a user receiver gets -EAGAIN without marking
	 * an overrun, so the receiver reads data, not an error. */
	to.port_id = nl_port(c);
	static char big[8000];
	int sent = 0, again = 0;
	for (int i = 0; i < 200 && !again; i++) {
		if (sendto(b, big, sizeof(big), MSG_DONTWAIT, (struct sockaddr *)&to, sizeof(to)) == sizeof(big))
			sent++;
		else
			again = errno == EAGAIN;
	}
	CHECK(again && sent > 0);
	CHECK(recv(c, big, sizeof(big), MSG_DONTWAIT) == sizeof(big));
	struct netlink_address from;
	socklen_t flen = sizeof(from);
	CHECK(recvfrom(c, big, sizeof(big), MSG_DONTWAIT, (struct sockaddr *)&from, &flen) == sizeof(big) &&
	      flen == sizeof(from) && from.port_id == nl_port(b));

	/* A receiver that asks for credentials gets the sender's. */
	int on = 1;
	CHECK(setsockopt(a, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) == 0);
	struct netlink_address to_a = {AF_NETLINK, 0, 54321, 0};
	CHECK(sendto(b, "c", 1, 0, (struct sockaddr *)&to_a, sizeof(to_a)) == 1);
	char cbuf[CMSG_SPACE(sizeof(struct ucred))], one;
	struct iovec iov = {&one, 1};
	struct msghdr mh = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = cbuf, .msg_controllen = sizeof(cbuf)};
	CHECK(recvmsg(a, &mh, MSG_DONTWAIT) == 1);
	struct cmsghdr *cm = CMSG_FIRSTHDR(&mh);
	CHECK(cm && cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_CREDENTIALS);
	struct ucred uc;
	if (cm)
		memcpy(&uc, CMSG_DATA(cm), sizeof(uc));
	CHECK(cm && uc.pid == getpid() && uc.uid == getuid());

	/* Enough ports to grow the port hash several times: each is still found. */
	int many[48];
	for (int i = 0; i < 48; i++)
		CHECK((many[i] = nl_socket(NETLINK_ROUTE, 70000 + i, 0)) >= 0);
	for (int i = 0; i < 48; i++) {
		struct netlink_address dst = {AF_NETLINK, 0, 70000 + i, 0};
		char got = 0;
		byte = (char)i;
		CHECK(sendto(b, &byte, 1, 0, (struct sockaddr *)&dst, sizeof(dst)) == 1);
		CHECK(recv(many[i], &got, 1, MSG_DONTWAIT) == 1 && got == (char)i);
	}
	for (int i = 0; i < 48; i++)
		close(many[i]);

	/* Types past the routing table are refused; control types never reach it. */
	CHECK(nl_request(b, 76, NLM_F_ACK, 1, 20) == 0 && nl_answer(b, 1) == -EOPNOTSUPP);
	CHECK(nl_request(b, NLMSG_NOOP, NLM_F_ACK, 2, 20) == 0 && nl_answer(b, 2) == 0);
	close(a);
	close(b);
	close(c);
	close(d);
}

static void case_netlink_routing(void)
{
	int s = nl_socket(NETLINK_ROUTE, 0, 0);
	CHECK(s >= 0);
	/* An address dump with nothing registered is a done message of 0. */
	CHECK(nl_request(s, RTM_GETADDR, NLM_F_DUMP, 3, 20) == 0 && nl_answer(s, 3) == 1);
	/* A new-link one byte short of its header. */
	CHECK(nl_request(s, RTM_NEWLINK, NLM_F_ACK, 4, 31) == 0 && nl_answer(s, 4) == -EINVAL);
	CHECK(nl_request(s, 80, 0, 5, 20) == 0 && nl_answer(s, 5) == -EOPNOTSUPP);
	/* A second dump on a socket whose first is still running. */
	CHECK(nl_request(s, RTM_GETLINK, NLM_F_DUMP, 6, 20) == 0);
	CHECK(nl_request(s, RTM_GETLINK, NLM_F_DUMP, 7, 20) == 0);
	CHECK(nl_answer(s, 7) == -EBUSY);
	CHECK(nl_answer(s, 6) == 1);
	close(s);

	pid_t child = fork();
	if (child == 0) {
		int ok = setgid(65534) == 0 && setuid(65534) == 0;
		int u = ok ? nl_socket(NETLINK_ROUTE, 0, 0) : -1;
		ok = ok && u >= 0 && nl_request(u, RTM_SETLINK, NLM_F_ACK, 8, 32) == 0 && nl_answer(u, 8) == -EPERM &&
		     nl_request(u, RTM_GETLINK, NLM_F_DUMP, 9, 20) == 0 && nl_answer(u, 9) == 1;
		_exit(ok ? 0 : 1);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* The cache information of a route-get answer for 127.0.0.1: 0, or a
 * negative step that failed. */
static int route_get_cacheinfo(int s, unsigned int seq, struct rta_cacheinfo *ci)
{
	struct {
		struct netlink_message h;
		struct rtmsg_record r;
		struct netlink_attribute a;
		unsigned int dst;
	} q;
	memset(&q, 0, sizeof(q));
	q.h = (struct netlink_message){sizeof(q), RTM_GETROUTE, NLM_F_REQUEST, seq, 0};
	q.r.rtm_family = AF_INET;
	q.a = (struct netlink_attribute){NLA_HDRLEN + 4, 1 /* destination */};
	q.dst = htonl(0x7f000001);
	if (send(s, &q, sizeof(q), 0) != (ssize_t)sizeof(q))
		return -1;
	static unsigned char buf[4096];
	ssize_t n = -1;
	for (int i = 0; i < 100 && n < 0; i++) {
		n = recv(s, buf, sizeof(buf), MSG_DONTWAIT);
		if (n < 0)
			usleep(10000);
	}
	struct netlink_message *h = (struct netlink_message *)buf;
	const unsigned int first = NLMSG_ALIGN(sizeof(*h) + sizeof(struct rtmsg_record));
	if (n < (ssize_t)first || h->type != RTM_NEWROUTE || h->sequence != seq || h->length > (unsigned)n)
		return -2;
	int found = 0;
	for (unsigned int off = first; off + NLA_HDRLEN <= h->length;) {
		struct netlink_attribute *a = (struct netlink_attribute *)(buf + off);
		if (a->length < NLA_HDRLEN || off + a->length > h->length)
			return -3;
		if (a->type == RTA_CACHEINFO) {
			if (a->length != NLA_HDRLEN + sizeof(*ci))
				return -4;
			memcpy(ci, (char *)a + NLA_HDRLEN, sizeof(*ci));
			found = 1;
		}
		off += NLA_ALIGN(a->length);
	}
	return found ? 0 : -5;
}

/* A route-get answer carries the cache entry's information: a live entry
 * with no error or expiry, used just now, whose uses a second look-up of
 * the same destination counts. */
static void case_route_get_cache_info(void)
{
	int ctl = socket(AF_UNIX, SOCK_DGRAM, 0);
	struct ifreq ifr;
	CHECK(ifreq_call(ctl, SIOCGIFFLAGS, &ifr, "lo") == 0);
	short was = ifr.ifr_flags;
	ifr.ifr_flags = was | IFF_UP;
	CHECK(ioctl(ctl, SIOCSIFFLAGS, &ifr) == 0);
	int s = nl_socket(NETLINK_ROUTE, 0, 0);
	CHECK(s >= 0);
	struct rta_cacheinfo one, two;
	CHECK(route_get_cacheinfo(s, 1, &one) == 0);
	CHECK(route_get_cacheinfo(s, 2, &two) == 0);
	CHECK(one.rta_clntref >= 1 && two.rta_clntref >= 1);
	CHECK(one.rta_error == 0 && one.rta_expires == 0);
	CHECK(two.rta_lastuse < 100); /* clock ticks: under a second */
	CHECK(two.rta_used > one.rta_used);
	close(s);
	CHECK(ifreq_call(ctl, SIOCGIFFLAGS, &ifr, "lo") == 0);
	ifr.ifr_flags = was;
	CHECK(ioctl(ctl, SIOCSIFFLAGS, &ifr) == 0);
	close(ctl);
}

/* A link request: the fixed header, then attributes added by nl_link_attr. */
struct nl_link_req {
	struct netlink_message h;
	struct nl_ifinfo ifi;
	unsigned char attrs[256];
};

static void nl_link_start(struct nl_link_req *r, int type, int flags, unsigned int seq, int index)
{
	memset(r, 0, sizeof(*r));
	r->h = (struct netlink_message){sizeof(r->h) + sizeof(r->ifi), (unsigned short)type,
					(unsigned short)(NLM_F_REQUEST | NLM_F_ACK | flags), seq, 0};
	r->ifi.index = index;
}

static void nl_link_attr(struct nl_link_req *r, int type, const void *data, unsigned int len)
{
	struct netlink_attribute *a = (struct netlink_attribute *)((char *)r + NLMSG_ALIGN(r->h.length));
	a->length = (unsigned short)(NLA_HDRLEN + len);
	a->type = (unsigned short)type;
	memcpy((char *)a + NLA_HDRLEN, data, len);
	r->h.length = NLMSG_ALIGN(r->h.length) + NLA_ALIGN(a->length);
}

static void nl_link_u32(struct nl_link_req *r, int type, unsigned int v) { nl_link_attr(r, type, &v, 4); }

/* The request's answer: 0 or the negated error. */
static int nl_link_send(int s, struct nl_link_req *r)
{
	if (send(s, r, r->h.length, 0) != (ssize_t)r->h.length)
		return -1000;
	for (int i = 0; i < 100; i++) {
		int a = nl_answer(s, r->h.sequence);
		if (a != -1000)
			return a;
		usleep(10000);
	}
	return -1000;
}

static int dev_index(const char *name)
{
	int ctl = socket(AF_UNIX, SOCK_DGRAM, 0);
	struct ifreq ifr;
	int index = ifreq_call(ctl, SIOCGIFINDEX, &ifr, name) == 0 ? ifr.ifr_ifindex : -1;
	close(ctl);
	return index;
}

/* Whether the namespace of VRF vrf lists name in its /proc/net/dev. */
static int vrf_lists(unsigned int vrf, const char *name)
{
	pid_t pid = fork();
	if (pid == 0) {
		int v = (int)vrf, t = socket(AF_UNIX, SOCK_DGRAM, 0);
		char buf[4096], want[24];
		if (t < 0 || setsockopt(t, SOL_SOCKET, SO_TASK_VRF, &v, sizeof(v)))
			_exit(2);
		int n = read_small("/proc/self/net/dev", buf, sizeof(buf));
		snprintf(want, sizeof(want), " %s:", name);
		_exit(n > 0 && strstr(buf, want) ? 0 : 1);
	}
	int status;
	return waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) == 0 : -1;
}

/* Routing netlink's set-link, new-link and delete-link: refusals, a change
 * found by name, VRF moves by attribute 20 (name and index kept) and a move
 * by attribute 19 into a child's namespace, from which the device comes
 * back to the initial one when the child ends. */
static void case_netlink_set_link(void)
{
	nl_need_proc();
	int mounted = mount_sys();
	CHECK(mounted >= 0);
	int s = nl_socket(NETLINK_ROUTE, 0, 0);
	CHECK(s >= 0);
	struct nl_link_req r;
	int kemb = dev_index("kemb");
	CHECK(kemb > 0);
	CHECK(vrf_lists(8, "kemb") == 1 && vrf_lists(0, "kemb") == 0);
	/* Each namespace has its own loopback, named after its VRF. */
	CHECK(vrf_lists(4, "lo4") == 1 && vrf_lists(4, "lo") == 0 && vrf_lists(8, "lo8") == 1);
	static const unsigned char two[2] = {2, 0}, mac[6] = {0x02, 0, 0, 0, 0, 0x42};
	static const struct {
		const char *what;
		int type, flags, index;
		const char *name;
		int attr;
		const void *data;
		unsigned int len;
		int err;
	} rows[] = {
	    {"no index, no name", RTM_SETLINK, 0, 0, NULL, 0, NULL, 0, -EINVAL},
	    {"unknown index", RTM_SETLINK, 0, 99999, NULL, 0, NULL, 0, -ENODEV},
	    {"short address", RTM_SETLINK, 0, 0, "kemb", IFLA_ADDRESS, two, 2, -EINVAL},
	    {"address without the operation", RTM_SETLINK, 0, 0, "kemb", IFLA_ADDRESS, mac, 6, -EOPNOTSUPP},
	    {"a VRF no namespace carries", RTM_SETLINK, 0, 0, "kemb", IFLA_VRF, "\3\0\0\0", 4, -EINVAL},
	    {"a process that does not exist", RTM_SETLINK, 0, 0, "kemb", 19, "\xff\xff\xff\x7f", 4, -ESRCH},
	    {"a loopback stays in its namespace", RTM_SETLINK, 0, 1, NULL, IFLA_VRF, "\2\0\0\0", 4, -EINVAL},
	    {"new-link, exclusive, existing", RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, 0, "lo", 0, NULL, 0, -EEXIST},
	    {"new-link, replace, existing", RTM_NEWLINK, NLM_F_REPLACE, 0, "lo", 0, NULL, 0, -EOPNOTSUPP},
	    {"new-link without create", RTM_NEWLINK, 0, 0, "nosuch0", 0, NULL, 0, -ENODEV},
	    {"new-link, no kind", RTM_NEWLINK, NLM_F_CREATE, 0, "nosuch0", 0, NULL, 0, -EOPNOTSUPP},
	    {"delete-link, no index, no name", RTM_DELLINK, 0, 0, NULL, 0, NULL, 0, -EINVAL},
	    {"delete-link of a device of no kind", RTM_DELLINK, 0, 1, NULL, 0, NULL, 0, -EOPNOTSUPP},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		nl_link_start(&r, rows[i].type, rows[i].flags, 100 + i, rows[i].index);
		if (rows[i].name)
			nl_link_attr(&r, IFLA_IFNAME, rows[i].name, strlen(rows[i].name) + 1);
		if (rows[i].attr)
			nl_link_attr(&r, rows[i].attr, rows[i].data, rows[i].len);
		int got = nl_link_send(s, &r);
		if (got != rows[i].err)
			say("utest: %s: %d, not %d\n", rows[i].what, got, rows[i].err);
		CHECK(got == rows[i].err);
	}
	CHECK(vrf_lists(8, "kemb") == 1 && dev_index("kemb") == kemb);

	/* An unknown kind asks for its module first. */
	nl_link_start(&r, RTM_NEWLINK, NLM_F_CREATE, 200, 0);
	unsigned char info[16] = {0};
	struct netlink_attribute *kind = (struct netlink_attribute *)info;
	kind->length = NLA_HDRLEN + 8;
	kind->type = 1;
	memcpy(info + NLA_HDRLEN, "nokind0", 8);
	nl_link_attr(&r, 18, info, NLA_ALIGN(kind->length));
	CHECK(nl_link_send(s, &r) == -EOPNOTSUPP);

	/* Found by name with no index: changed, never renamed. */
	nl_link_start(&r, RTM_SETLINK, 0, 201, 0);
	nl_link_attr(&r, IFLA_IFNAME, "lo", 3);
	nl_link_u32(&r, IFLA_TXQLEN, 7);
	nl_link_u32(&r, IFLA_MTU, 1500);
	CHECK(nl_link_send(s, &r) == 0);
	char text[64];
	CHECK(read_small("/sys/class/net/lo/tx_queue_len", text, sizeof(text)) > 0 && strcmp(text, "7\n") == 0);
	CHECK(read_small("/sys/class/net/lo/mtu", text, sizeof(text)) > 0 && strcmp(text, "1500\n") == 0);
	nl_link_start(&r, RTM_SETLINK, 0, 202, 1);
	nl_link_u32(&r, IFLA_TXQLEN, 0);
	nl_link_u32(&r, IFLA_MTU, 16436);
	CHECK(nl_link_send(s, &r) == 0);

	/* Attribute 20: into VRF 2 and back to 8, name and index kept. */
	nl_link_start(&r, RTM_SETLINK, 0, 203, kemb);
	nl_link_u32(&r, IFLA_VRF, 2);
	CHECK(nl_link_send(s, &r) == 0);
	CHECK(vrf_lists(2, "kemb") == 1 && vrf_lists(8, "kemb") == 0 && dev_index("kemb") == kemb);
	nl_link_start(&r, RTM_SETLINK, 0, 204, kemb);
	nl_link_u32(&r, IFLA_VRF, 8);
	CHECK(nl_link_send(s, &r) == 0);
	CHECK(vrf_lists(8, "kemb") == 1 && vrf_lists(2, "kemb") == 0);

	/* Attribute 19: into a child's own namespace, which sees it; when the
	 * child ends the device lands in the initial namespace. */
	int go[2], ready[2];
	CHECK(pipe(go) == 0 && pipe(ready) == 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		char c = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
		(void)write(ready[1], &c, 1);
		if (read(go[0], &c, 1) != 1)
			_exit(3);
		char buf[4096];
		int n = read_small("/proc/self/net/dev", buf, sizeof(buf));
		_exit(n > 0 && strstr(buf, " kemb:") && strstr(buf, " lo:") ? 0 : 1);
	}
	char c = 0;
	CHECK(read(ready[0], &c, 1) == 1 && c == 'y');
	nl_link_start(&r, RTM_SETLINK, 0, 205, kemb);
	nl_link_u32(&r, 19, (unsigned int)child);
	CHECK(nl_link_send(s, &r) == 0);
	CHECK(vrf_lists(8, "kemb") == 0);
	CHECK(write(go[1], "g", 1) == 1);
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	int back = 0;
	for (int i = 0; i < 100 && !back; i++) {
		back = vrf_lists(0, "kemb") == 1;
		if (!back)
			usleep(20000);
	}
	CHECK(back);
	struct stat st;
	CHECK(stat("/sys/class/net/kemb", &st) == 0);
	nl_link_start(&r, RTM_SETLINK, 0, 206, dev_index("kemb"));
	nl_link_u32(&r, IFLA_VRF, 8);
	CHECK(nl_link_send(s, &r) == 0);
	CHECK(vrf_lists(8, "kemb") == 1 && vrf_lists(0, "kemb") == 0);
	close(go[0]), close(go[1]), close(ready[0]), close(ready[1]);
	close(s);
	CHECK(!mounted || umount("/sys") == 0);
}

/* One line of /proc/net/packet, found by the socket's inode. */
struct packet_row {
	int refs, type, ifindex, running;
	unsigned int proto, rmem, uid;
	int order; /* its place in the file, from 0 */
};

/* The rows of the reader's namespace: -1 without the header, else how
 * many; the row of inode ino in *row when it is there. */
static int packet_rows(unsigned long ino, struct packet_row *row)
{
	FILE *f = fopen("/proc/net/packet", "r");
	if (!f)
		return -1;
	char line[256];
	int n = -1;
	if (row)
		row->order = -1;
	if (fgets(line, sizeof(line), f) && strcmp(line, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n") == 0) {
		n = 0;
		while (fgets(line, sizeof(line), f)) {
			char sk[32];
			struct packet_row r;
			unsigned long inode;
			if (sscanf(line, "%31s %d %d %x %d %d %u %u %lu", sk, &r.refs, &r.type, &r.proto, &r.ifindex,
				   &r.running, &r.rmem, &r.uid, &inode) != 9) {
				n = -1;
				break;
			}
			r.order = n++;
			if (row && inode == ino)
				*row = r;
		}
	}
	fclose(f);
	return n;
}

static unsigned long inode_of(int fd)
{
	struct stat st;
	return fstat(fd, &st) == 0 ? (unsigned long)st.st_ino : 0;
}

/* /proc/net/packet: each socket of the namespace newest first with its
 * type, protocol, device, tap state, queued memory, owner and inode; a
 * child namespace lists only its own. */
static void case_packet_proc(void)
{
	nl_need_proc();
	int ctl = socket(AF_UNIX, SOCK_DGRAM, 0);
	struct ifreq ifr;
	CHECK(ifreq_call(ctl, SIOCGIFFLAGS, &ifr, "lo") == 0);
	short was = ifr.ifr_flags;
	ifr.ifr_flags = was & ~IFF_UP;
	CHECK(ioctl(ctl, SIOCSIFFLAGS, &ifr) == 0);

	int any = socket(17, SOCK_RAW, htons(0x88b5));
	int idle = socket(17, SOCK_DGRAM, 0);
	int on_lo = socket(17, SOCK_RAW, 0);
	CHECK(any >= 0 && idle >= 0 && on_lo >= 0);
	/* Bound while lo is down: no tap until lo comes up. */
	struct link_addr bind_to = {.family = 17, .protocol = htons(0x88b6), .ifindex = 1};
	CHECK(bind(on_lo, (struct sockaddr *)&bind_to, sizeof(bind_to)) == 0);
	int err = 0;
	socklen_t err_len = sizeof(err);
	CHECK(getsockopt(on_lo, SOL_SOCKET, SO_ERROR, &err, &err_len) == 0 && err == ENETDOWN);
	struct packet_row r;
	CHECK(packet_rows(inode_of(on_lo), &r) >= 3);
	CHECK(r.order == 0 && r.type == 3 && r.proto == 0x88b6 && r.ifindex == 1 && r.running == 0);
	CHECK(packet_rows(inode_of(idle), &r) >= 3);
	CHECK(r.order == 1 && r.type == 2 && r.proto == 0 && r.ifindex == 0 && r.running == 0 && r.uid == 0);
	CHECK(packet_rows(inode_of(any), &r) >= 3);
	CHECK(r.order == 2 && r.type == 3 && r.proto == 0x88b5 && r.ifindex == 0 && r.running == 1 && r.rmem == 0);
	/* The list and the tap each hold the socket. */
	CHECK(r.refs >= 3);

	ifr.ifr_flags = was | IFF_UP;
	CHECK(ifreq_call(ctl, SIOCSIFFLAGS, &ifr, "lo") == 0);
	CHECK(packet_rows(inode_of(on_lo), &r) >= 3 && r.running == 1);
	unsigned char frame[60] = {0};
	frame[12] = 0x88;
	frame[13] = 0xb5;
	struct link_addr to = {.family = 17, .protocol = htons(0x88b5), .ifindex = 1, .halen = 6};
	CHECK(sendto(on_lo, frame, sizeof(frame), 0, (struct sockaddr *)&to, sizeof(to)) == 60);
	struct pollfd pfd = {.fd = any, .events = POLLIN};
	CHECK(poll(&pfd, 1, 2000) == 1);
	CHECK(packet_rows(inode_of(any), &r) >= 3 && r.rmem > 0);
	unsigned char got[64];
	CHECK(recv(any, got, sizeof(got), 0) == 60);
	CHECK(packet_rows(inode_of(any), &r) >= 3 && r.rmem == 0);

	int to_child[2], from_child[2];
	CHECK(pipe(to_child) == 0 && pipe(from_child) == 0);
	pid_t child = fork();
	if (child == 0) {
		struct packet_row cr;
		int ok = unshare(CLONE_NEWNET) == 0 && packet_rows(0, NULL) == 0;
		int own = ok ? socket(17, SOCK_RAW, htons(0x88b5)) : -1;
		unsigned long ino = own >= 0 ? inode_of(own) : 0;
		ok = ok && own >= 0 && packet_rows(ino, &cr) == 1 && cr.order == 0 && cr.running == 1;
		if (write(from_child[1], &ino, sizeof(ino)) != sizeof(ino))
			ok = 0;
		char go;
		if (read(to_child[0], &go, 1) != 1)
			ok = 0;
		_exit(ok ? 0 : 1);
	}
	unsigned long child_ino = 0;
	CHECK(read(from_child[0], &child_ino, sizeof(child_ino)) == sizeof(child_ino) && child_ino);
	CHECK(packet_rows(child_ino, &r) >= 3 && r.order == -1);
	CHECK(write(to_child[1], "x", 1) == 1);
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(to_child[0]);
	close(to_child[1]);
	close(from_child[0]);
	close(from_child[1]);

	unsigned long gone = inode_of(any);
	int before = packet_rows(0, NULL);
	close(any);
	CHECK(packet_rows(gone, &r) == before - 1 && r.order == -1);
	close(idle);
	close(on_lo);
	ifr.ifr_flags = was;
	CHECK(ifreq_call(ctl, SIOCSIFFLAGS, &ifr, "lo") == 0);
	close(ctl);
}

/* A controller request for the family named name, or of command cmd to
 * family type; flags beyond the request flag as given. */
static int genl_request(int s, int type, int cmd, int flags, unsigned int seq, const char *name)
{
	unsigned char buf[64] = {0};
	struct netlink_message *h = (struct netlink_message *)buf;
	struct genl_header *g = (struct genl_header *)(h + 1);
	unsigned int len = sizeof(*h) + sizeof(*g);
	g->cmd = (unsigned char)cmd;
	g->version = 1;
	if (name) {
		struct netlink_attribute *a = (struct netlink_attribute *)(buf + len);
		a->type = CTRL_ATTR_FAMILY_NAME;
		a->length = (unsigned short)(sizeof(*a) + strlen(name) + 1);
		memcpy(a + 1, name, strlen(name) + 1);
		len += NLA_ALIGN(a->length);
	}
	*h = (struct netlink_message){len, (unsigned short)type, (unsigned short)(NLM_F_REQUEST | flags), seq, 0};
	return send(s, buf, len, 0) == (ssize_t)len ? 0 : -1;
}

/* The attribute of type in the stream, or none. */
static struct netlink_attribute *genl_attr(void *head, int len, int type)
{
	for (struct netlink_attribute *a = head; len >= 4 && a->length >= 4 && a->length <= len;) {
		if ((a->type & NLA_TYPE_MASK) == type)
			return a;
		len -= NLA_ALIGN(a->length);
		a = (struct netlink_attribute *)((char *)a + NLA_ALIGN(a->length));
	}
	return NULL;
}

static unsigned int genl_u32(struct netlink_attribute *a)
{
	unsigned int v = 0;
	if (a && a->length >= 6)
		memcpy(&v, a + 1, a->length >= 8 ? 4 : 2);
	return v;
}

/* A 60-byte frame sent on lo through one packet socket and read back
 * from another bound to its protocol. */
static void case_bench_packet(void)
{
	enum { RUNS = 201 };
	static unsigned long long samples[RUNS];
	int ctl = socket(AF_UNIX, SOCK_DGRAM, 0);
	struct ifreq ifr;
	CHECK(ifreq_call(ctl, SIOCGIFFLAGS, &ifr, "lo") == 0);
	ifr.ifr_flags |= IFF_UP;
	CHECK(ioctl(ctl, SIOCSIFFLAGS, &ifr) == 0);
	int rx = socket(17, SOCK_RAW, htons(0x88b5));
	int tx = socket(17, SOCK_RAW, 0);
	CHECK(rx >= 0 && tx >= 0);
	struct link_addr bind_to = {.family = 17, .protocol = htons(0x88b5), .ifindex = 1};
	CHECK(bind(rx, (struct sockaddr *)&bind_to, sizeof(bind_to)) == 0);
	unsigned char frame[60] = {0}, got[64];
	frame[12] = 0x88;
	frame[13] = 0xb5;
	struct link_addr to = {.family = 17, .protocol = htons(0x88b5), .ifindex = 1, .halen = 6};
	for (int i = 0; i < RUNS; i++) {
		unsigned long long t0 = tsc();
		CHECK(sendto(tx, frame, sizeof(frame), 0, (struct sockaddr *)&to, sizeof(to)) == 60);
		CHECK(recv(rx, got, sizeof(got), 0) == 60);
		samples[i] = tsc() - t0;
	}
	bench_report("60-byte frame out and back on lo", samples, RUNS);
	close(rx);
	close(tx);
	close(ctl);
}

/* Socket figures: a one-byte round trip between two processes over a
 * local stream pair and a datagram pair, a 64 KiB stream transfer, and
 * one "nlctrl" request answered. */
static void case_bench_sockets(void)
{
	enum { RUNS = 201, CHUNK = 64 * 1024 };
	static unsigned long long samples[RUNS];
	static char big[CHUNK];
	const int types[] = {SOCK_STREAM, SOCK_DGRAM};
	const char *names[] = {"local stream round trip", "local datagram round trip"};
	for (int t = 0; t < 2; t++) {
		int sv[2];
		CHECK(socketpair(AF_UNIX, types[t], 0, sv) == 0);
		pid_t echo = fork();
		CHECK(echo >= 0);
		if (echo == 0) {
			char c;
			close(sv[0]);
			while (read(sv[1], &c, 1) == 1 && write(sv[1], &c, 1) == 1)
				;
			_exit(0);
		}
		close(sv[1]);
		for (int i = 0; i < RUNS; i++) {
			char c = 'x';
			unsigned long long t0 = tsc();
			CHECK(write(sv[0], &c, 1) == 1 && read(sv[0], &c, 1) == 1);
			samples[i] = tsc() - t0;
		}
		/* A datagram peer never reads an end. */
		close(sv[0]);
		kill(echo, SIGKILL);
		CHECK(waitpid(echo, NULL, 0) == echo);
		bench_report(names[t], samples, RUNS);
	}

	int sv[2];
	CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
	pid_t sink = fork();
	CHECK(sink >= 0);
	if (sink == 0) {
		close(sv[0]);
		/* Reads each transfer whole, then says so with one byte. */
		for (;;) {
			size_t got = 0;
			while (got < CHUNK) {
				ssize_t n = read(sv[1], big, CHUNK - got);
				if (n <= 0)
					_exit(0);
				got += (size_t)n;
			}
			if (write(sv[1], "k", 1) != 1)
				_exit(1);
		}
	}
	close(sv[1]);
	for (int i = 0; i < RUNS; i++) {
		char c;
		unsigned long long t0 = tsc();
		size_t put = 0;
		while (put < CHUNK) {
			ssize_t n = write(sv[0], big + put, CHUNK - put);
			CHECK(n > 0);
			if (n <= 0)
				break;
			put += (size_t)n;
		}
		CHECK(read(sv[0], &c, 1) == 1);
		samples[i] = tsc() - t0;
	}
	close(sv[0]);
	CHECK(waitpid(sink, NULL, 0) == sink);
	bench_report("64 KiB local stream transfer", samples, RUNS);

	int nl = nl_socket(NETLINK_GENERIC, 0, 0);
	CHECK(nl >= 0);
	static unsigned char buf[4096];
	for (int i = 0; i < RUNS; i++) {
		unsigned long long t0 = tsc();
		int sent = genl_request(nl, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 0, (unsigned)i + 1, "nlctrl");
		ssize_t n = recv(nl, buf, sizeof(buf), 0);
		samples[i] = tsc() - t0;
		CHECK(sent == 0 && n > 0);
	}
	close(nl);
	bench_report("nlctrl request", samples, RUNS);
}

static void case_genl_controller(void)
{
	int s = nl_socket(NETLINK_GENERIC, 0, 0);
	CHECK(s >= 0);
	CHECK(genl_request(s, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 0, 1, "nlctrl") == 0);
	static unsigned char buf[4096];
	ssize_t n = recv(s, buf, sizeof(buf), 0);
	struct netlink_message *h = (struct netlink_message *)buf;
	CHECK(n >= (ssize_t)(sizeof(*h) + 4) && h->type == GENL_ID_CTRL && h->sequence == 1);
	struct genl_header *g = (struct genl_header *)(h + 1);
	CHECK(g->cmd == CTRL_CMD_NEWFAMILY && g->version == 2);
	void *attrs = g + 1;
	int alen = (int)h->length - (int)(sizeof(*h) + sizeof(*g));
	struct netlink_attribute *name = genl_attr(attrs, alen, CTRL_ATTR_FAMILY_NAME);
	CHECK(name && strcmp((char *)(name + 1), "nlctrl") == 0);
	CHECK(genl_u32(genl_attr(attrs, alen, CTRL_ATTR_FAMILY_ID)) == 16);
	CHECK(genl_u32(genl_attr(attrs, alen, CTRL_ATTR_VERSION)) == 2);
	CHECK(genl_u32(genl_attr(attrs, alen, CTRL_ATTR_HDRSIZE)) == 0);
	CHECK(genl_u32(genl_attr(attrs, alen, CTRL_ATTR_MAXATTR)) == 7);
	/* One command: 3, with request and dump handlers and a policy. */
	struct netlink_attribute *ops = genl_attr(attrs, alen, CTRL_ATTR_OPS);
	CHECK(ops != NULL);
	struct netlink_attribute *op1 = ops ? genl_attr(ops + 1, ops->length - 4, 1) : NULL;
	CHECK(op1 && genl_u32(genl_attr(op1 + 1, op1->length - 4, CTRL_ATTR_OP_ID)) == 3 &&
	      genl_u32(genl_attr(op1 + 1, op1->length - 4, CTRL_ATTR_OP_FLAGS)) == 0xe);
	CHECK(ops && !genl_attr(ops + 1, ops->length - 4, 2));
	struct netlink_attribute *grps = genl_attr(attrs, alen, CTRL_ATTR_MCAST_GROUPS);
	struct netlink_attribute *grp1 = grps ? genl_attr(grps + 1, grps->length - 4, 1) : NULL;
	struct netlink_attribute *gname = grp1 ? genl_attr(grp1 + 1, grp1->length - 4, CTRL_ATTR_MCAST_GRP_NAME) : NULL;
	CHECK(gname && strcmp((char *)(gname + 1), "notify") == 0 &&
	      genl_u32(genl_attr(grp1 + 1, grp1->length - 4, CTRL_ATTR_MCAST_GRP_ID)) == 16);

	/* No such family, no such command. */
	CHECK(genl_request(s, 999, 1, NLM_F_ACK, 2, NULL) == 0 && nl_answer(s, 2) == -ENOENT);
	CHECK(genl_request(s, GENL_ID_CTRL, 99, 0, 3, NULL) == 0 && nl_answer(s, 3) == -EOPNOTSUPP);
	CHECK(genl_request(s, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 0, 4, "nosuch") == 0 && nl_answer(s, 4) == -ENOENT);
	/* A second dump before the first was read. */
	CHECK(genl_request(s, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, NLM_F_DUMP, 5, NULL) == 0);
	CHECK(genl_request(s, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, NLM_F_DUMP, 6, NULL) == 0);
	CHECK(nl_answer(s, 6) == -EBUSY);
	CHECK(nl_answer(s, 5) == 1);
	close(s);
}

/* Process events on the connector (protocol 11, group 1). */
static int cn_send_op(int s, unsigned int op, unsigned int seq, unsigned int ack)
{
	struct {
		struct netlink_message h;
		struct cn_msg m;
		unsigned int op;
	} req;
	memset(&req, 0, sizeof(req));
	req.h = (struct netlink_message){sizeof(req), NLMSG_DONE, 0, seq, 0};
	req.m.id = (struct cb_id){CN_IDX_PROC, CN_VAL_PROC};
	req.m.seq = seq;
	req.m.ack = ack;
	req.m.len = sizeof(op);
	req.op = op;
	return send(s, &req, sizeof(req), 0) == (ssize_t)sizeof(req) ? 0 : -1;
}

/* The next process event, 0 when one arrived within the wait. */
static int cn_next_event(int s, struct cn_msg *m, struct proc_event *ev, int wait_ms)
{
	struct pollfd p = {s, POLLIN, 0};
	if (poll(&p, 1, wait_ms) != 1)
		return -1;
	unsigned char buf[256];
	ssize_t n = recv(s, buf, sizeof(buf), 0);
	struct netlink_message *h = (struct netlink_message *)buf;
	if (n < (ssize_t)(sizeof(*h) + sizeof(*m) + sizeof(*ev)) || h->type != NLMSG_DONE ||
	    h->length != NLMSG_ALIGN(sizeof(*h) + sizeof(*m) + sizeof(*ev)))
		return -1;
	memcpy(m, h + 1, sizeof(*m));
	memcpy(ev, (char *)(h + 1) + sizeof(*m), sizeof(*ev));
	return 0;
}

/* The next event of the given process, skipping everyone else's. */
static int cn_event_of(int s, unsigned int pid, struct proc_event *ev)
{
	struct cn_msg m;
	for (int i = 0; i < 200; i++) {
		if (cn_next_event(s, &m, ev, 2000))
			return -1;
		unsigned int who = ev->what == PROC_EVENT_FORK ? ev->event_data.fork.child_pid : ev->event_data.exec.process_pid;
		if (ev->what != PROC_EVENT_NONE && who == pid)
			return 0;
	}
	return -1;
}

static void case_cn_proc_events(void)
{
	nl_need_proc();
	int s = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_CONNECTOR);
	struct netlink_address a = {AF_NETLINK, 0, 0, 1u << (CN_IDX_PROC - 1)};
	CHECK(s >= 0 && bind(s, (struct sockaddr *)&a, sizeof(a)) == 0);
	struct cn_msg m;
	struct proc_event ev;
	CHECK(cn_send_op(s, PROC_CN_MCAST_LISTEN, 5, 7) == 0);
	CHECK(cn_next_event(s, &m, &ev, 2000) == 0 && m.id.idx == CN_IDX_PROC && m.seq == 5 && m.ack == 8 &&
	      ev.what == PROC_EVENT_NONE && ev.cpu == 0xffffffffu && ev.event_data.ack.err == 0);
	CHECK(cn_send_op(s, 3, 6, 0) == 0);
	CHECK(cn_next_event(s, &m, &ev, 2000) == 0 && m.seq == 6 && ev.event_data.ack.err == EINVAL);

	pid_t child = fork();
	if (child == 0) {
		if (setgid(65534) || setuid(65534))
			_exit(1);
		execl("/utest/exec_tiny", "exec_tiny", (char *)NULL);
		_exit(2);
	}
	CHECK(child > 0);
	CHECK(cn_event_of(s, (unsigned)child, &ev) == 0 && ev.what == PROC_EVENT_FORK &&
	      ev.event_data.fork.parent_pid == (unsigned)getpid() && ev.event_data.fork.child_tgid == (unsigned)child);
	/* The group change comes first, then the user change. */
	CHECK(cn_event_of(s, (unsigned)child, &ev) == 0 && ev.what == PROC_EVENT_GID && ev.event_data.id.r == 65534);
	CHECK(cn_event_of(s, (unsigned)child, &ev) == 0 && ev.what == PROC_EVENT_UID &&
	      ev.event_data.id.r == 65534 && ev.event_data.id.e == 65534);
	CHECK(cn_event_of(s, (unsigned)child, &ev) == 0 && ev.what == PROC_EVENT_EXEC);
	CHECK(cn_event_of(s, (unsigned)child, &ev) == 0 && ev.what == PROC_EVENT_EXIT &&
	      ev.event_data.exit.process_tgid == (unsigned)child && ev.event_data.exit.exit_code == 42 << 8);
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 42);

	/* The last listener leaving is not acknowledged; a second leave keeps
	 * the count at 0, so the next listen is acknowledged again. */
	CHECK(cn_send_op(s, PROC_CN_MCAST_IGNORE, 7, 0) == 0);
	CHECK(cn_send_op(s, PROC_CN_MCAST_IGNORE, 8, 0) == 0);
	CHECK(cn_send_op(s, PROC_CN_MCAST_LISTEN, 9, 0) == 0);
	int acked9 = 0;
	for (int i = 0; i < 200 && !acked9; i++) {
		if (cn_next_event(s, &m, &ev, 2000))
			break;
		CHECK(!(ev.what == PROC_EVENT_NONE && (m.seq == 7 || m.seq == 8)));
		acked9 = ev.what == PROC_EVENT_NONE && m.seq == 9;
	}
	CHECK(acked9);
	CHECK(cn_send_op(s, PROC_CN_MCAST_IGNORE, 10, 0) == 0);
	close(s);

	FILE *f = fopen("/proc/net/connector", "r");
	CHECK(f != NULL);
	char line[128];
	int header = 0, proc = 0, self = 0;
	while (f && fgets(line, sizeof(line), f)) {
		header |= strcmp(line, "Name            ID\n") == 0;
		proc |= strcmp(line, "cn_proc         1:1\n") == 0;
		self |= strcmp(line, "connector       4294967295:4294967295\n") == 0;
	}
	if (f)
		fclose(f);
	CHECK(header && proc && self);
}

/* net.core, shared by all namespaces: sized from memory at start-up,
 * read-only outside the initial namespace. */
static void case_net_core_settings(void)
{
	nl_need_proc();
	static const struct {
		const char *path, *want;
	} rows[] = {
		{"/proc/sys/net/core/wmem_max", "131071\n"},	{"/proc/sys/net/core/rmem_max", "131071\n"},
		{"/proc/sys/net/core/wmem_default", "122880\n"}, {"/proc/sys/net/core/rmem_default", "122880\n"},
		{"/proc/sys/net/core/message_cost", "5\n"},	{"/proc/sys/net/core/message_burst", "10\n"},
		{"/proc/sys/net/core/netdev_budget", "300\n"},	{"/proc/sys/net/core/optmem_max", "20480\n"},
	};
	char text[64];
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++)
		if (read_small(rows[i].path, text, sizeof(text)) < 0 || strcmp(text, rows[i].want) != 0) {
			say("utest: %s reads %s\n", rows[i].path, text);
			CHECK(0);
		}
	struct stat st;
	CHECK(stat("/proc/sys/net/core/wmem_max", &st) == 0 && (st.st_mode & 0777) == 0644);
	pid_t child = fork();
	if (child == 0) {
		int ok = unshare(CLONE_NEWNET) == 0 && stat("/proc/sys/net/core/wmem_max", &st) == 0 &&
			 (st.st_mode & 0777) == 0444 && open("/proc/sys/net/core/wmem_max", O_WRONLY) == -1 &&
			 errno == EACCES && read_small("/proc/sys/net/core/wmem_max", text, sizeof(text)) > 0 &&
			 strcmp(text, "131071\n") == 0;
		_exit(ok ? 0 : 1);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* Hot-plug events on netlink protocol 15, group 1. */
static void case_uevent_socket(void)
{
	nl_need_proc();
	int mounted = mount_sys();
	CHECK(mounted >= 0);
	int s = nl_socket(NETLINK_KOBJECT_UEVENT, 0, 1);
	CHECK(s >= 0);
	struct netlink_address to = {AF_NETLINK, 0, 0, 0};
	char byte = 0;
	CHECK(sendto(s, &byte, 1, 0, (struct sockaddr *)&to, sizeof(to)) == -1 && errno == ECONNREFUSED);
	CHECK(write_small("/sys/class/mem/null/uevent", "add") == 0);
	static char buf[4096];
	ssize_t n = recv(s, buf, sizeof(buf) - 1, 0);
	CHECK(n > 0);
	buf[n > 0 ? n : 0] = 0;
	/* "add@" and the object's path, then the keys. */
	const char *devpath = NULL;
	int action = 0, seqnum = 0;
	for (char *p = buf + strlen(buf) + 1; n > 0 && p < buf + n; p += strlen(p) + 1) {
		action |= strcmp(p, "ACTION=add") == 0;
		seqnum |= strncmp(p, "SEQNUM=", 7) == 0;
		if (strncmp(p, "DEVPATH=", 8) == 0)
			devpath = p + 8;
	}
	CHECK(action && seqnum && devpath && strncmp(buf, "add@", 4) == 0 && strcmp(buf + 4, devpath) == 0);
	CHECK(devpath && strlen(devpath) > 9 && strcmp(devpath + strlen(devpath) - 9, "/mem/null") == 0);

	/* A listener that falls behind reads the overrun once, then events. */
	int small = 256;
	CHECK(setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)) == 0);
	for (int i = 0; i < 20; i++)
		CHECK(write_small("/sys/class/mem/null/uevent", "change") == 0);
	CHECK(recv(s, buf, sizeof(buf), MSG_DONTWAIT) == -1 && errno == ENOBUFS);
	CHECK(recv(s, buf, sizeof(buf), MSG_DONTWAIT) > 0);
	while (recv(s, buf, sizeof(buf), MSG_DONTWAIT) > 0)
		;
	close(s);
	CHECK(!mounted || umount("/sys") == 0);
}

/* An IPv4 address message on interface index with prefix length plen and,
 * when local is not 0, a local address; sent as len bytes. */
static int ipv4_addr_msg(int s, int type, unsigned int seq, int index, int plen, unsigned int local, unsigned int len)
{
	unsigned char buf[64] = {0};
	struct netlink_message *h = (struct netlink_message *)buf;
	struct ifaddrmsg_record *ifa = (struct ifaddrmsg_record *)(h + 1);
	ifa->ifa_family = AF_INET;
	ifa->ifa_prefixlen = (unsigned char)plen;
	ifa->ifa_index = (unsigned int)index;
	unsigned int full = sizeof(*h) + sizeof(*ifa);
	if (local) {
		struct netlink_attribute *a = (struct netlink_attribute *)(buf + full);
		a->type = IFA_LOCAL;
		a->length = sizeof(*a) + 4;
		memcpy(a + 1, &local, 4);
		full += 8;
	}
	if (!len)
		len = full;
	*h = (struct netlink_message){len, (unsigned short)type,
				      (unsigned short)(NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL), seq, 0};
	return send(s, buf, len, 0) == (ssize_t)len ? 0 : -1;
}

/* A route (rule) message: the 12-byte header hdr, then 32-bit attributes
 * (type, value) pairs; sent as len bytes (0: the whole message). */
static int ipv4_rt_msg(int s, int type, unsigned int seq, const void *hdr, const unsigned int (*attrs)[2], int n,
		       unsigned int len)
{
	unsigned char buf[128] = {0};
	struct netlink_message *h = (struct netlink_message *)buf;
	unsigned int full = sizeof(*h) + 12;
	memcpy(h + 1, hdr, 12);
	for (int i = 0; i < n; i++) {
		struct netlink_attribute *a = (struct netlink_attribute *)(buf + full);
		a->type = (unsigned short)attrs[i][0];
		a->length = sizeof(*a) + 4;
		memcpy(a + 1, &attrs[i][1], 4);
		full += 8;
	}
	if (!len)
		len = full;
	*h = (struct netlink_message){len, (unsigned short)type,
				      (unsigned short)(NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE), seq, 0};
	return send(s, buf, len, 0) == (ssize_t)len ? 0 : -1;
}

static void case_ipv4_route_messages(void)
{
	int s = nl_socket(NETLINK_ROUTE, 0, 0);
	CHECK(s >= 0);
	struct rtmsg_record unicast = {AF_INET, 16, 0, 0, 254, 3, 253, 1, 0}, bad_type = unicast;
	bad_type.rtm_type = 12;
	const unsigned int dst[][2] = {{1, htonl(0x0a0c0000)}, {4, 1}}, host_bits[][2] = {{1, htonl(0x0a0c0001)}, {4, 1}};
	const unsigned int table77[][2] = {{1, htonl(0x0a0c0000)}, {16, 77}};
	/* Rules: family, lengths, TOS, table, two reserved, action, flags. */
	const unsigned char rule_hdr[12] = {AF_INET, 0, 0, 0, 0, 0, 0, 2};
	const unsigned char del_hdr[12] = {AF_INET};
	const unsigned int goto_back[][2] = {{6, 100}, {4, 50}}, pref0[][2] = {{6, 0}};
	static const char *names[] = {"route header cut", "route type 12", "host bits", "down device",
				      "delete from a missing table", "goto backwards", "local rule"};
	int got[7], want[7] = {-EINVAL, -EINVAL, -EINVAL, -ENETDOWN, -ESRCH, -EINVAL, -EPERM};
	got[0] = ipv4_rt_msg(s, RTM_NEWROUTE, 200, &unicast, dst, 2, 27) ? -1001 : nl_answer(s, 200);
	got[1] = ipv4_rt_msg(s, RTM_NEWROUTE, 201, &bad_type, dst, 2, 0) ? -1001 : nl_answer(s, 201);
	got[2] = ipv4_rt_msg(s, RTM_NEWROUTE, 202, &unicast, host_bits, 2, 0) ? -1001 : nl_answer(s, 202);
	got[3] = ipv4_rt_msg(s, RTM_NEWROUTE, 203, &unicast, dst, 2, 0) ? -1001 : nl_answer(s, 203);
	got[4] = ipv4_rt_msg(s, RTM_DELROUTE, 204, &unicast, table77, 2, 0) ? -1001 : nl_answer(s, 204);
	got[5] = ipv4_rt_msg(s, RTM_NEWRULE, 205, rule_hdr, goto_back, 2, 0) ? -1001 : nl_answer(s, 205);
	got[6] = ipv4_rt_msg(s, RTM_DELRULE, 206, del_hdr, pref0, 1, 0) ? -1001 : nl_answer(s, 206);
	for (int i = 0; i < 7; i++) {
		if (got[i] != want[i])
			printf("ipv4_route_messages: %s: %d, wanted %d\n", names[i], got[i], want[i]);
		CHECK(got[i] == want[i]);
	}
	close(s);
}

/* The forwarding-table lookup protocol: the answer is the request with
 * its result filled in. */
static int fib_lookup_answer(int s, unsigned int addr, unsigned char table, struct fib_result_nl_record *out)
{
	unsigned char buf[64] = {0};
	struct netlink_message *h = (struct netlink_message *)buf;
	struct fib_result_nl_record *r = (struct fib_result_nl_record *)(h + 1);
	r->fl_addr = addr;
	r->tb_id_in = table;
	r->err = 12345;
	*h = (struct netlink_message){sizeof(*h) + sizeof(*r), 0, NLM_F_REQUEST, 1, 0};
	if (send(s, buf, h->length, 0) != (ssize_t)h->length)
		return -1;
	memset(buf, 0, sizeof(buf));
	for (int i = 0; i < 100; i++) {
		ssize_t n = recv(s, buf, sizeof(buf), MSG_DONTWAIT);
		if (n >= (ssize_t)(sizeof(*h) + sizeof(*r))) {
			*out = *r;
			return 0;
		}
		usleep(10000);
	}
	return -1;
}

static void case_ipv4_fib_lookup(void)
{
	int s = nl_socket(NETLINK_FIB_LOOKUP, 0, 0);
	CHECK(s >= 0);
	struct fib_result_nl_record r;
	/* No route in main: the lookup's "no match". */
	CHECK(fib_lookup_answer(s, htonl(0x0a630001), 0, &r) == 0 && r.err == 1 && r.tb_id == 254);
	CHECK(fib_lookup_answer(s, htonl(0x0a630001), 77, &r) == 0 && r.err == -ENOENT);
	close(s);
}

/* The route cache's flush setting: write-only (mode 0200, so reading is
 * refused before its handler), and through the sysctl call a 4-byte
 * value only (net 3, ipv4 5, route 18). */
static void case_route_flush_calls(void)
{
	mount_proc();
	int flush[] = {3, 5, 18, 1}, gc_thresh[] = {3, 5, 18, 4};
	errno = 0;
	CHECK(open("/proc/sys/net/ipv4/route/flush", O_RDONLY) == -1 && errno == EACCES);
	int fd = open("/proc/sys/net/ipv4/route/flush", O_WRONLY);
	CHECK(fd >= 0 && write(fd, "-1\n", 3) == 3);
	close(fd);
	int value = 0;
	size_t len = sizeof(value);
	errno = 0;
	CHECK(sysctl_read(flush, 4, &value, &len) == -1 && errno == EPERM);
	short half = 0;
	errno = 0;
	CHECK(sysctl_write(flush, 4, &half, sizeof(half)) == -1 && errno == EINVAL);
	errno = 0;
	CHECK(sysctl_write(flush, 4, (void *)8, sizeof(int)) == -1 && errno == EFAULT);
	value = 0;
	CHECK(sysctl_write(flush, 4, &value, sizeof(value)) == 0);
	char text[16] = "";
	fd = open("/proc/sys/net/ipv4/route/gc_thresh", O_RDONLY);
	CHECK(fd >= 0 && read(fd, text, sizeof(text) - 1) > 0);
	close(fd);
	len = sizeof(value);
	CHECK(sysctl_read(gc_thresh, 4, &value, &len) == 0 && len == sizeof(value) && value == atoi(text));
}

static void case_ipv4_addr_messages(void)
{
	int s = nl_socket(NETLINK_ROUTE, 0, 0);
	CHECK(s >= 0);
	unsigned int a1 = htonl(0x0a0b0001), a9 = htonl(0x0a0b0009);
	static const struct {
		const char *name;
		int type, index, plen;
		unsigned int local, len;
		int error;
	} rows[] = {
		{"header cut to 20 bytes", RTM_NEWADDR, 1, 24, 0, 20, -EINVAL},
		{"prefix 33", RTM_NEWADDR, 1, 33, 1, 0, -EINVAL},
		{"no local address", RTM_NEWADDR, 1, 24, 0, 0, -EINVAL},
		{"no such interface", RTM_NEWADDR, 999, 24, 1, 0, -ENODEV},
		{"new", RTM_NEWADDR, 1, 24, 1, 0, 0},
		{"new again", RTM_NEWADDR, 1, 24, 1, 0, -EEXIST},
		{"delete of an address not there", RTM_DELADDR, 1, 24, 9, 0, -EADDRNOTAVAIL},
		{"delete", RTM_DELADDR, 1, 24, 1, 0, 0},
		{"delete again", RTM_DELADDR, 1, 24, 1, 0, -EADDRNOTAVAIL},
	};
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		unsigned int local = rows[i].local == 1 ? a1 : rows[i].local == 9 ? a9 : 0;
		int got = ipv4_addr_msg(s, rows[i].type, 100 + i, rows[i].index, rows[i].plen, local, rows[i].len) == 0
				  ? nl_answer(s, 100 + i)
				  : -1001;
		if (got != rows[i].error)
			printf("ipv4_addr_messages: %s: %d, wanted %d\n", rows[i].name, got, rows[i].error);
		CHECK(got == rows[i].error);
	}
	close(s);
}

/* TCP's congestion controls: the default, the lists, writes that are
 * refused and the allowed list's parsing; restored afterwards. */
#define TCP_CC_DIR "/proc/sys/net/ipv4/"
static void tcp_cc_expect(const char *key, const char *want)
{
	char text[256];
	if (read_small(key, text, sizeof(text)) < 0 || strcmp(text, want) != 0) {
		say("utest: %s reads '%s', wanted '%s'\n", key, text, want);
		CHECK(0);
	}
}

static void case_tcp_congestion_settings(void)
{
	nl_need_proc();
	const char *def = TCP_CC_DIR "tcp_congestion_control";
	const char *available = TCP_CC_DIR "tcp_available_congestion_control";
	const char *allowed = TCP_CC_DIR "tcp_allowed_congestion_control";
	tcp_cc_expect(def, "cubic\n");
	tcp_cc_expect(available, "cubic reno\n");
	tcp_cc_expect(allowed, "cubic reno\n");
	struct stat st;
	CHECK(stat(available, &st) == 0 && (st.st_mode & 0777) == 0444);
	CHECK(write_small(available, "reno") == -1);

	static const struct {
		const char *text, *reads;
		int error;
	} rows[] = {
		{"reno cubic", "cubic reno\n", 0}, /* registry order */
		{"cubic  reno", "cubic\n", 0},      /* two blanks end the list */
		{" cubic", "\n", 0},                /* a leading blank clears every mark */
		{"nope", "cubic reno\n", ENOENT},
		{"cubic nope", "cubic reno\n", ENOENT},
	};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		CHECK(write_small(allowed, "cubic reno") == 0);
		errno = 0;
		int got = write_small(allowed, rows[i].text) == 0 ? 0 : errno;
		if (got != rows[i].error)
			say("utest: allowed '%s': errno %d, wanted %d\n", rows[i].text, got, rows[i].error);
		CHECK(got == rows[i].error);
		tcp_cc_expect(allowed, rows[i].reads);
	}
	CHECK(write_small(allowed, "cubic reno") == 0);

	errno = 0;
	CHECK(write_small(def, "nope") == -1 && errno == ENOENT);
	tcp_cc_expect(def, "cubic\n");
	CHECK(write_small(def, "reno") == 0);
	tcp_cc_expect(def, "reno\n");
	tcp_cc_expect(available, "reno cubic\n");
	CHECK(write_small(def, "cubic") == 0);
	tcp_cc_expect(available, "cubic reno\n");

	/* The numeric interface: the allowed key reads every registered name. */
	int def_name[] = {3, 5, 110}, allowed_name[] = {3, 5, 123};
	char text[64];
	size_t len = sizeof(text);
	CHECK(sysctl_read(def_name, 3, text, &len) == 0 && len == 5 && memcmp(text, "cubic", 5) == 0);
	CHECK(write_small(allowed, " ") == 0);
	len = sizeof(text);
	CHECK(sysctl_read(allowed_name, 3, text, &len) == 0 && len == 10 && memcmp(text, "cubic reno", 10) == 0);
	CHECK(sysctl_write(allowed_name, 3, "reno", 4) == 0);
	tcp_cc_expect(allowed, "reno\n");
	errno = 0;
	CHECK(sysctl_write(def_name, 3, "nope", 4) == -1 && errno == ENOENT);
	tcp_cc_expect(def, "cubic\n");
	CHECK(write_small(allowed, "cubic reno") == 0);

	char mem[64];
	long lo, pressure, hi;
	CHECK(read_small(TCP_CC_DIR "tcp_mem", mem, sizeof(mem)) > 0);
	CHECK(sscanf(mem, "%ld %ld %ld", &lo, &pressure, &hi) == 3 && lo == pressure / 4 * 3 && hi == 2 * lo);
}

/* Cubic's parameters under /sys/module; the value of beta is printed for
 * the boot check that set it on the command line. */
static void case_tcp_cubic_parameters(void)
{
	int mounted = mount_sys();
	CHECK(mounted >= 0);
	const char *dir = "/sys/module/tcp_cubic/parameters/";
	static const struct {
		const char *name;
		unsigned int mode;
	} params[] = {{"bic_scale", 0444}, {"beta", 0644}, {"fast_convergence", 0644},
		      {"initial_ssthresh", 0644}, {"tcp_friendliness", 0644}};
	char path[128], text[64];
	for (size_t i = 0; i < sizeof(params) / sizeof(params[0]); i++) {
		snprintf(path, sizeof(path), "%s%s", dir, params[i].name);
		struct stat st;
		if (stat(path, &st) != 0 || (st.st_mode & 0777) != params[i].mode)
			say("utest: %s: mode %o\n", path, (unsigned int)(st.st_mode & 0777));
		CHECK(stat(path, &st) == 0 && (st.st_mode & 0777) == params[i].mode);
	}
	snprintf(path, sizeof(path), "%sbic_scale", dir);
	CHECK(read_small(path, text, sizeof(text)) > 0 && strcmp(text, "41\n") == 0);
	CHECK(write_small(path, "40") == -1);
	snprintf(path, sizeof(path), "%sbeta", dir);
	CHECK(read_small(path, text, sizeof(text)) > 0);
	say("utest: tcp_cubic beta %s", text);
	if (mounted == 1)
		umount("/sys");
}

/* PF_INET sockets: creation, binding, level-0 options, control messages,
 * raw sockets and the address and route ioctls. */
#include <netinet/in.h>

/* errno of a call as -errno, 0 on success. */
static int inet_err(long r) { return r < 0 ? -errno : 0; }

/* Runs fn as uid 65534 in a child; its exit status (0 when all held). */
static int inet_as_nobody(int (*fn)(void))
{
	pid_t child = fork();
	if (child == 0) {
		if (setgid(65534) || setuid(65534))
			_exit(2);
		_exit(fn());
	}
	int status;
	if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

static struct sockaddr_in inet_addr_of(unsigned int addr, unsigned short port)
{
	struct sockaddr_in sin;
	memset(&sin, 0, sizeof(sin));
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(addr);
	sin.sin_port = htons(port);
	return sin;
}

static int inet_nobody_sockets(void)
{
	int raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
	if (raw >= 0 || errno != EPERM)
		return 1;
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	if (s < 0)
		return 2;
	struct sockaddr_in low = inet_addr_of(0, 1023), high = inet_addr_of(0, 1024);
	if (bind(s, (struct sockaddr *)&low, sizeof(low)) != -1 || errno != EACCES)
		return 3;
	if (bind(s, (struct sockaddr *)&high, sizeof(high)) != 0)
		return 4;
	/* only raw sockets take the router alert, and only root makes them */
	close(s);
	return 0;
}

static void case_inet_socket_types(void)
{
	static const struct {
		const char *name;
		int type, protocol, error;
	} rows[] = {
		{"datagram, protocol 0", SOCK_DGRAM, 0, 0},
		{"datagram, UDP", SOCK_DGRAM, IPPROTO_UDP, 0},
		{"datagram, TCP", SOCK_DGRAM, IPPROTO_TCP, -EPROTONOSUPPORT},
		{"raw, protocol 0", SOCK_RAW, 0, -EPROTONOSUPPORT},
		{"raw, ICMP", SOCK_RAW, IPPROTO_ICMP, 0},
		{"raw, 255", SOCK_RAW, IPPROTO_RAW, 0},
		{"type 5", 5, 0, -ESOCKTNOSUPPORT},
		{"stream, protocol 0", SOCK_STREAM, 0, 0},
		{"stream, TCP", SOCK_STREAM, IPPROTO_TCP, 0},
		{"stream, UDP", SOCK_STREAM, IPPROTO_UDP, -EPROTONOSUPPORT},
	};
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int s = socket(AF_INET, rows[i].type, rows[i].protocol);
		int got = inet_err(s);
		if (got != rows[i].error)
			say("inet_socket_types: %s: %d, wanted %d\n", rows[i].name, got, rows[i].error);
		CHECK(got == rows[i].error);
		if (s >= 0)
			close(s);
	}
	/* Protocol 255 builds its own headers; a datagram socket takes none. */
	int raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW), icmp = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
	int dgram = socket(AF_INET, SOCK_DGRAM, 0);
	int v = -1;
	socklen_t len = sizeof(v);
	CHECK(getsockopt(raw, IPPROTO_IP, IP_HDRINCL, &v, &len) == 0 && v == 1);
	len = sizeof(v);
	CHECK(getsockopt(icmp, IPPROTO_IP, IP_HDRINCL, &v, &len) == 0 && v == 0);
	v = 1;
	CHECK(setsockopt(dgram, IPPROTO_IP, IP_HDRINCL, &v, sizeof(v)) == -1 && errno == ENOPROTOOPT);
	close(raw);
	close(icmp);
	close(dgram);
	CHECK(inet_as_nobody(inet_nobody_sockets) == 0);
}

static void case_inet_bind(void)
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(s >= 0);
	/* 127.0.0.1 is local once lo is up */
	struct ifreq up;
	memset(&up, 0, sizeof(up));
	strcpy(up.ifr_name, "lo");
	CHECK(ioctl(s, SIOCGIFFLAGS, &up) == 0);
	up.ifr_flags |= IFF_UP;
	CHECK(ioctl(s, SIOCSIFFLAGS, &up) == 0);
	struct sockaddr_in far = inet_addr_of(0x0a090909, 0), lo = inet_addr_of(0x7f000001, 0), got;
	CHECK(bind(s, (struct sockaddr *)&far, sizeof(far)) == -1 && errno == EADDRNOTAVAIL);
	CHECK(bind(s, (struct sockaddr *)&lo, sizeof(lo) - 1) == -1 && errno == EINVAL);
	CHECK(bind(s, (struct sockaddr *)&lo, sizeof(lo)) == 0);
	socklen_t len = sizeof(got);
	CHECK(getsockname(s, (struct sockaddr *)&got, &len) == 0 && len == sizeof(got));
	CHECK(got.sin_family == AF_INET && got.sin_addr.s_addr == htonl(0x7f000001) && got.sin_port != 0);
	CHECK(bind(s, (struct sockaddr *)&lo, sizeof(lo)) == -1 && errno == EINVAL);
	len = sizeof(got);
	CHECK(getpeername(s, (struct sockaddr *)&got, &len) == -1 && errno == ENOTCONN);
	/* shutdown: how 0 to 2 only; a socket never connected is not connected */
	CHECK(shutdown(s, 3) == -1 && errno == EINVAL);
	CHECK(shutdown(s, -1) == -1 && errno == EINVAL);
	CHECK(shutdown(s, SHUT_RDWR) == -1 && errno == ENOTCONN);
	/* connecting to family 0 disconnects */
	struct sockaddr_in unspec;
	memset(&unspec, 0, sizeof(unspec));
	CHECK(connect(s, (struct sockaddr *)&unspec, sizeof(unspec)) == 0);
	close(s);

	/* A multicast address binds (the source is then the route's). */
	s = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in group = inet_addr_of(0xe0010203, 0);
	CHECK(bind(s, (struct sockaddr *)&group, sizeof(group)) == 0);
	len = sizeof(got);
	CHECK(getsockname(s, (struct sockaddr *)&got, &len) == 0 && got.sin_addr.s_addr == group.sin_addr.s_addr);
	close(s);
	/* The non-local setting lets any address bind. */
	nl_need_proc();
	CHECK(write_small("/proc/sys/net/ipv4/ip_nonlocal_bind", "1") == 0);
	s = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(bind(s, (struct sockaddr *)&far, sizeof(far)) == 0);
	close(s);
	CHECK(write_small("/proc/sys/net/ipv4/ip_nonlocal_bind", "0") == 0);

	/* A socket with option 15 binds to an address that is not local. */
	s = socket(AF_INET, SOCK_DGRAM, 0);
	int on = 1;
	CHECK(setsockopt(s, IPPROTO_IP, IP_FREEBIND, &on, sizeof(on)) == 0);
	CHECK(bind(s, (struct sockaddr *)&far, sizeof(far)) == 0);
	close(s);
	/* Root binds a privileged port; uid 65534 is refused one (with the
	 * creation rows). */
	s = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in low = inet_addr_of(0, 1023);
	CHECK(bind(s, (struct sockaddr *)&low, sizeof(low)) == 0);
	close(s);
}

/* Sets an integer option; -errno or 0. */
static int inet_set_int(int s, int opt, int value, socklen_t len)
{
	return inet_err(setsockopt(s, IPPROTO_IP, opt, &value, len));
}

static void case_inet_ip_options(void)
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(s >= 0);
	static const struct {
		const char *name;
		int opt, value;
		socklen_t len;
		int error;
	} rows[] = {
		{"TTL 0", IP_TTL, 0, 4, -EINVAL},
		{"TTL 256", IP_TTL, 256, 4, -EINVAL},
		{"TTL of no bytes", IP_TTL, 5, 0, -EINVAL},
		{"TTL -1", IP_TTL, -1, 4, 0},
		{"path-MTU mode 4", IP_MTU_DISCOVER, 4, 4, -EINVAL},
		{"path-MTU mode 3", IP_MTU_DISCOVER, 3, 4, 0},
		{"multicast TTL 256", IP_MULTICAST_TTL, 256, 4, -EINVAL},
		{"multicast TTL -1", IP_MULTICAST_TTL, -1, 4, 0},
		{"header included on UDP", IP_HDRINCL, 1, 4, -ENOPROTOOPT},
		{"router alert on UDP", IP_ROUTER_ALERT, 1, 4, -EINVAL},
		{"option 9", 9, 1, 4, -ENOPROTOOPT},
		{"option 19", 19, 1, 4, -ENOPROTOOPT},
		{"TOS 0x13", IP_TOS, 0x13, 4, 0},
	};
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int got = inet_set_int(s, rows[i].opt, rows[i].value, rows[i].len);
		if (got != rows[i].error)
			say("inet_ip_options: %s: %d, wanted %d\n", rows[i].name, got, rows[i].error);
		CHECK(got == rows[i].error);
	}
	/* -1 is the default TTL; -1 as multicast TTL is 1. */
	int v = 0;
	socklen_t len = sizeof(v);
	CHECK(getsockopt(s, IPPROTO_IP, IP_TTL, &v, &len) == 0 && v == 64 && len == 4);
	len = sizeof(v);
	CHECK(getsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &v, &len) == 0 && v == 1);
	len = sizeof(v);
	CHECK(getsockopt(s, IPPROTO_IP, IP_TOS, &v, &len) == 0 && v == 0x13);
	/* Short buffers get one byte, long ones four. */
	CHECK(inet_set_int(s, IP_TTL, 200, 4) == 0);
	unsigned char small[8];
	memset(small, 0xee, sizeof(small));
	len = 1;
	CHECK(getsockopt(s, IPPROTO_IP, IP_TTL, small, &len) == 0 && len == 1 && small[0] == 200 && small[1] == 0xee);
	len = 8;
	CHECK(getsockopt(s, IPPROTO_IP, IP_TTL, small, &len) == 0 && len == 4 && small[4] == 0xee);
	/* A one-byte value sets the option. */
	unsigned char one = 7;
	CHECK(setsockopt(s, IPPROTO_IP, IP_TTL, &one, 1) == 0);
	len = sizeof(v);
	CHECK(getsockopt(s, IPPROTO_IP, IP_TTL, &v, &len) == 0 && v == 7);
	/* Other levels, and a route not yet known. */
	len = sizeof(v);
	CHECK(getsockopt(s, 99, 1, &v, &len) == -1 && errno == EOPNOTSUPP);
	len = sizeof(v);
	CHECK(getsockopt(s, IPPROTO_IP, IP_MTU, &v, &len) == -1 && errno == ENOTCONN);
	len = sizeof(v);
	CHECK(getsockopt(s, IPPROTO_IP, 9, &v, &len) == -1 && errno == ENOPROTOOPT);
	len = (socklen_t)-1;
	CHECK(getsockopt(s, IPPROTO_IP, IP_TTL, &v, &len) == -1 && errno == EINVAL);

	/* IP options: none read as length 0; more than 40 bytes are refused. */
	unsigned char opts[44], back[44];
	memset(opts, 1, sizeof(opts)); /* no-operation options */
	len = sizeof(back);
	CHECK(getsockopt(s, IPPROTO_IP, IP_OPTIONS, back, &len) == 0 && len == 0);
	CHECK(setsockopt(s, IPPROTO_IP, IP_OPTIONS, opts, 41) == -1 && errno == EINVAL);
	CHECK(setsockopt(s, IPPROTO_IP, IP_OPTIONS, opts, 4) == 0);
	len = sizeof(back);
	CHECK(getsockopt(s, IPPROTO_IP, IP_OPTIONS, back, &len) == 0 && len == 4 && memcmp(back, opts, 4) == 0);
	CHECK(setsockopt(s, IPPROTO_IP, IP_OPTIONS, opts, 0) == 0);
	len = sizeof(back);
	CHECK(getsockopt(s, IPPROTO_IP, IP_OPTIONS, back, &len) == 0 && len == 0);
	close(s);

	/* The default TTL is the net.ipv4 setting's; the other socket settings are there too. */
	nl_need_proc();
	char text[32];
	CHECK(read_small("/proc/sys/net/ipv4/ip_default_ttl", text, sizeof(text)) > 0 && strcmp(text, "64\n") == 0);
	CHECK(read_small("/proc/sys/net/ipv4/ip_nonlocal_bind", text, sizeof(text)) > 0 && strcmp(text, "0\n") == 0);
	CHECK(read_small("/proc/sys/net/ipv4/ip_no_pmtu_disc", text, sizeof(text)) > 0 && strcmp(text, "0\n") == 0);
	CHECK(read_small("/proc/sys/net/ipv4/ip_dynaddr", text, sizeof(text)) > 0 && strcmp(text, "0\n") == 0);
	CHECK(write_small("/proc/sys/net/ipv4/ip_default_ttl", "80") == 0);
	s = socket(AF_INET, SOCK_DGRAM, 0);
	len = sizeof(v);
	CHECK(getsockopt(s, IPPROTO_IP, IP_TTL, &v, &len) == 0 && v == 80);
	CHECK(write_small("/proc/sys/net/ipv4/ip_default_ttl", "64") == 0);
	/* path-MTU discovery off: new sockets start in mode 0 */
	CHECK(write_small("/proc/sys/net/ipv4/ip_no_pmtu_disc", "1") == 0);
	int d = socket(AF_INET, SOCK_DGRAM, 0);
	len = sizeof(v);
	CHECK(getsockopt(d, IPPROTO_IP, IP_MTU_DISCOVER, &v, &len) == 0 && v == 0);
	CHECK(write_small("/proc/sys/net/ipv4/ip_no_pmtu_disc", "0") == 0);
	close(d);
	d = socket(AF_INET, SOCK_DGRAM, 0);
	len = sizeof(v);
	CHECK(getsockopt(d, IPPROTO_IP, IP_MTU_DISCOVER, &v, &len) == 0 && v == 1);
	close(d);
	close(s);

	/* Router alert: raw sockets only, never protocol 255, once each. */
	int icmp = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP), raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
	CHECK(inet_set_int(icmp, IP_ROUTER_ALERT, 0, 4) == -ENOBUFS);
	CHECK(inet_set_int(icmp, IP_ROUTER_ALERT, 1, 4) == 0);
	CHECK(inet_set_int(icmp, IP_ROUTER_ALERT, 1, 4) == -EADDRINUSE);
	CHECK(inet_set_int(icmp, IP_ROUTER_ALERT, 0, 4) == 0);
	CHECK(inet_set_int(icmp, IP_ROUTER_ALERT, 0, 4) == -ENOBUFS);
	CHECK(inet_set_int(raw, IP_ROUTER_ALERT, 1, 4) == -EINVAL);
	/* One left on at close goes with the socket. */
	CHECK(inet_set_int(icmp, IP_ROUTER_ALERT, 1, 4) == 0);
	close(icmp);
	close(raw);
}

/* sendmsg with one control message of the given level, type and data length. */
static int inet_send_cmsg(int s, unsigned int dst, int level, int type, unsigned int data_len)
{
	union {
		struct cmsghdr h;
		unsigned char bytes[CMSG_SPACE(64)];
	} ctl;
	memset(&ctl, 0, sizeof(ctl));
	ctl.h.cmsg_level = level;
	ctl.h.cmsg_type = type;
	ctl.h.cmsg_len = CMSG_LEN(data_len);
	unsigned char data[8] = {8, 0, 0, 0, 0, 1, 0, 1}; /* an ICMP echo request */
	struct iovec iov = {data, sizeof(data)};
	struct sockaddr_in to = inet_addr_of(dst, 9);
	struct msghdr msg = {.msg_name = &to, .msg_namelen = sizeof(to), .msg_iov = &iov, .msg_iovlen = 1,
			     .msg_control = &ctl, .msg_controllen = CMSG_SPACE(data_len)};
	return inet_err(sendmsg(s, &msg, MSG_DONTWAIT));
}

static void case_inet_cmsg_send(void)
{
	int icmp = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP), udp = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(icmp >= 0 && udp >= 0);
	int socks[2] = {icmp, udp};
	for (int i = 0; i < 2; i++) {
		int s = socks[i];
		CHECK(inet_send_cmsg(s, 0x7f000001, IPPROTO_IP, IP_PKTINFO, 11) == -EINVAL);
		CHECK(inet_send_cmsg(s, 0x7f000001, IPPROTO_IP, IP_PKTINFO, 13) == -EINVAL);
		CHECK(inet_send_cmsg(s, 0x7f000001, IPPROTO_IP, 99, 4) == -EINVAL);
		/* other levels are not this family's */
		CHECK(inet_send_cmsg(s, 0x7f000001, 77, 99, 4) != -EINVAL);
	}
	/* A header length under the header's own is refused. */
	union {
		struct cmsghdr h;
		unsigned char bytes[64];
	} ctl;
	memset(&ctl, 0, sizeof(ctl));
	ctl.h.cmsg_level = IPPROTO_IP;
	ctl.h.cmsg_type = IP_PKTINFO;
	ctl.h.cmsg_len = 8;
	char byte = 0;
	struct iovec iov = {&byte, 1};
	struct sockaddr_in to = inet_addr_of(0x7f000001, 9);
	struct msghdr msg = {.msg_name = &to, .msg_namelen = sizeof(to), .msg_iov = &iov, .msg_iovlen = 1,
			     .msg_control = &ctl, .msg_controllen = sizeof(ctl)};
	CHECK(sendmsg(udp, &msg, MSG_DONTWAIT) == -1 && errno == EINVAL);
	close(icmp);
	close(udp);
}

/* Occurrences of text in the kernel log. */
static int inet_klog_count(const char *text)
{
	static char log[1 << 17];
	int n = klogctl(3, log, sizeof(log) - 1);
	if (n < 0)
		return -1;
	log[n] = 0;
	int count = 0;
	for (char *p = log; (p = strstr(p, text)) != NULL; p += strlen(text))
		count++;
	return count;
}

static void case_inet_raw_sockets(void)
{
	int icmp = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP), tcp = socket(AF_INET, SOCK_RAW, IPPROTO_TCP);
	int raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
	CHECK(icmp >= 0 && tcp >= 0 && raw >= 0);
	/* The ICMP filter: protocol 1 only, at most four bytes. */
	unsigned int filter = 1u << 8, back = 0;
	socklen_t len = sizeof(back);
	CHECK(setsockopt(tcp, SOL_RAW_NR, ICMP_FILTER_NR, &filter, sizeof(filter)) == -1 && errno == EOPNOTSUPP);
	CHECK(getsockopt(tcp, SOL_RAW_NR, ICMP_FILTER_NR, &back, &len) == -1 && errno == EOPNOTSUPP);
	CHECK(setsockopt(icmp, SOL_RAW_NR, ICMP_FILTER_NR, &filter, sizeof(filter)) == 0);
	len = 8;
	unsigned char eight[8];
	memset(eight, 0xee, sizeof(eight));
	CHECK(getsockopt(icmp, SOL_RAW_NR, ICMP_FILTER_NR, eight, &len) == 0 && len == 4);
	memcpy(&back, eight, 4);
	CHECK(back == filter && eight[4] == 0xee);
	CHECK(setsockopt(icmp, SOL_RAW_NR, 2, &filter, sizeof(filter)) == -1 && errno == ENOPROTOOPT);

	/* Sends refused before anything leaves. */
	char data[16] = {0x45};
	struct sockaddr_in to = inet_addr_of(0x7f000001, 0), short_to = to;
	struct sockaddr_in6 to6;
	memset(&to6, 0, sizeof(to6));
	to6.sin6_family = AF_INET6;
	int warned = inet_klog_count("forgot to set AF_INET in raw sendmsg. Fix it!");
	CHECK(warned == 0 || warned == 1);
	const struct {
		const char *name;
		int sock; /* 0 icmp, 1 raw */
		const void *name_addr;
		socklen_t namelen;
		size_t len;
		int flags, error;
	} rows[] = {
		{"header-included, 10 bytes", 1, &to, sizeof(to), 10, 0, -EINVAL},
		{"header-included, 19 bytes", 1, &to, sizeof(to), 19, 0, -EINVAL},
		{"name of 15 bytes", 0, &short_to, 15, 8, 0, -EINVAL},
		{"family 10", 0, &to6, sizeof(to6), 8, 0, -EAFNOSUPPORT},
		{"family 10 again", 0, &to6, sizeof(to6), 8, 0, -EAFNOSUPPORT},
		{"no name, not connected", 0, NULL, 0, 8, 0, -EDESTADDRREQ},
		{"out of band", 0, &to, sizeof(to), 8, MSG_OOB, -EOPNOTSUPP},
	};
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int s = rows[i].sock ? raw : icmp;
		int got = inet_err(sendto(s, data, rows[i].len, rows[i].flags | MSG_DONTWAIT,
					  (const struct sockaddr *)rows[i].name_addr, rows[i].namelen));
		if (got != rows[i].error)
			say("inet_raw_sockets: %s: %d, wanted %d\n", rows[i].name, got, rows[i].error);
		CHECK(got == rows[i].error);
	}
	static char big[65536];
	CHECK(sendto(icmp, big, sizeof(big), MSG_DONTWAIT, (struct sockaddr *)&to, sizeof(to)) == -1 &&
	      errno == EMSGSIZE);
	/* The warning came once in this boot, however often it was earned. */
	CHECK(inet_klog_count("forgot to set AF_INET in raw sendmsg. Fix it!") == 1);

	/* Nothing queued: the next packet's length is 0. */
	int pending = -1;
	CHECK(ioctl(icmp, FIONREAD, &pending) == 0 && pending == 0);

	/* /proc/net/raw lists each socket with its protocol as the port. */
	nl_need_proc();
	static char text[8192];
	CHECK(read_small("/proc/net/raw", text, sizeof(text)) > 0);
	CHECK(strncmp(text, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
			    "inode ref pointer drops\n",
		      113) == 0);
	CHECK(strstr(text, "   1: 00000000:0001 00000000:0000 07 ") != NULL);
	CHECK(strstr(text, "   6: 00000000:0006 00000000:0000 07 ") != NULL);
	CHECK(strstr(text, " 255: 00000000:00FF 00000000:0000 07 ") != NULL);
	close(icmp);
	close(tcp);
	close(raw);
	CHECK(read_small("/proc/net/raw", text, sizeof(text)) > 0 && strstr(text, "00000000:0006") == NULL);
}

static int inet_nobody_route(void)
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	struct rtentry_record rt;
	memset(&rt, 0, sizeof(rt));
	return ioctl(s, 0x890B, &rt) == -1 && errno == EPERM ? 0 : 1;
}

/* An address request on a PF_INET socket. */
static int inet_ifreq(int s, unsigned long cmd, const char *name, unsigned int addr, unsigned int *out)
{
	struct inet_ifreq_record ifr;
	memset(&ifr, 0, sizeof(ifr));
	strncpy(ifr.name, name, sizeof(ifr.name) - 1);
	ifr.addr.family = AF_INET;
	ifr.addr.addr = htonl(addr);
	if (ioctl(s, cmd, &ifr) < 0)
		return -errno;
	if (out)
		*out = ntohl(ifr.addr.addr);
	return 0;
}

/* The 32-bit route entry through a PF_INET socket (see ia32_inet_route.c). */
static void case_ia32_inet_route(void) { run_ia32_checker("ia32_inet_route"); }

/* Addresses and routes through a PF_INET socket's ioctls. Needs eth0:
 * run by name only. */
static void case_inet_addr_ioctls(void)
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(s >= 0);
	unsigned int v = 0;
	struct ifreq up;
	memset(&up, 0, sizeof(up));
	strcpy(up.ifr_name, "eth0");
	CHECK(ioctl(s, SIOCGIFFLAGS, &up) == 0);
	up.ifr_flags |= IFF_UP;
	CHECK(ioctl(s, SIOCSIFFLAGS, &up) == 0);
	CHECK(inet_ifreq(s, 0x8916, "eth0", 0xe0000001, NULL) == -EINVAL);
	CHECK(inet_ifreq(s, 0x8916, "eth0", 0xc0a80105, NULL) == 0);
	CHECK(inet_ifreq(s, 0x8915, "eth0", 0, &v) == 0 && v == 0xc0a80105);
	CHECK(inet_ifreq(s, 0x891b, "eth0", 0, &v) == 0 && v == 0xffffff00);
	CHECK(inet_ifreq(s, 0x8919, "eth0", 0, &v) == 0 && v == 0xc0a801ff);
	CHECK(inet_ifreq(s, 0x892a, "eth0:zz", 0, NULL) == -EADDRNOTAVAIL);

	struct rtentry_record rt;
	memset(&rt, 0, sizeof(rt));
	rt.rt_dst = (struct inet_sockaddr_record){AF_INET, 0, htonl(0x0a050000), {0}};
	rt.rt_genmask = (struct inet_sockaddr_record){AF_INET, 0, htonl(0xffff0000), {0}};
	rt.rt_gateway = (struct inet_sockaddr_record){AF_INET, 0, htonl(0xc0a801fe), {0}};
	rt.rt_flags = RTF_UP | RTF_GATEWAY;
	char label[16] = "eth0:x";
	rt.rt_dev = (unsigned long)label;
	CHECK(ioctl(s, 0x890B, &rt) == -1 && errno == ENODEV);
	rt.rt_dev = 0;
	CHECK(ioctl(s, 0x890D, &rt) == -1 && errno == EINVAL);
	CHECK(ioctl(s, 0x890B, &rt) == 0);
	nl_need_proc();
	static char text[4096];
	CHECK(read_small("/proc/net/route", text, sizeof(text)) > 0 && strstr(text, "eth0\t0000050A\tFE01A8C0\t0003") != NULL);
	CHECK(ioctl(s, 0x890C, &rt) == 0);
	CHECK(read_small("/proc/net/route", text, sizeof(text)) > 0 && strstr(text, "0000050A") == NULL);
	CHECK(inet_as_nobody(inet_nobody_route) == 0);
	/* Commands the family does not know go on to the device ioctls. */
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "eth0");
	CHECK(ioctl(s, SIOCGIFINDEX, &ifr) == 0 && ifr.ifr_ifindex > 0);
	close(s);
}

/* The limits TCP's start-up derives from its bind table's size, printed
 * for the boot checks that choose the size. */
static void case_tcp_table_limits(void)
{
	nl_need_proc();
	char text[64];
	long orphans = -1, tw = -1, syn = -1;
	if (read_small(TCP_CC_DIR "tcp_max_orphans", text, sizeof(text)) > 0)
		orphans = strtol(text, NULL, 10);
	if (read_small(TCP_CC_DIR "tcp_max_tw_buckets", text, sizeof(text)) > 0)
		tw = strtol(text, NULL, 10);
	if (read_small(TCP_CC_DIR "tcp_max_syn_backlog", text, sizeof(text)) > 0)
		syn = strtol(text, NULL, 10);
	CHECK(orphans > 0 && tw > 0 && syn > 0);
	say("utest: tcp limits orphans %ld tw %ld syn %ld\n", orphans, tw, syn);
	CHECK(read_small(TCP_CC_DIR "tcp_synack_retries", text, sizeof(text)) > 0 && strcmp(text, "5\n") == 0);
	CHECK(read_small(TCP_CC_DIR "tcp_tw_recycle", text, sizeof(text)) > 0 && strcmp(text, "0\n") == 0);
}

/* /proc/net/tcp: a header and one row per endpoint, every line 149
 * columns, the same whether read whole or a few bytes at a time. */
static void case_tcp_proc_listing(void)
{
	nl_need_proc();
	static char whole[16384], pieces[16384];
	size_t lens[2] = {0, 0};
	for (int pass = 0; pass < 2; pass++) {
		char *buf = pass ? pieces : whole;
		int fd = open("/proc/net/tcp", O_RDONLY);
		CHECK(fd >= 0);
		if (fd < 0)
			return;
		ssize_t r;
		while (lens[pass] < sizeof(whole) - 1 &&
		       (r = read(fd, buf + lens[pass], pass ? 7 : sizeof(whole) - 1 - lens[pass])) > 0)
			lens[pass] += (size_t)r;
		buf[lens[pass]] = 0;
		close(fd);
	}
	CHECK(lens[0] >= 150 && lens[0] == lens[1] && memcmp(whole, pieces, lens[0]) == 0);
	CHECK(strncmp(whole, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt", 75) == 0);
	int lines = 0;
	for (char *line = whole; *line; lines++) {
		char *nl = strchr(line, '\n');
		CHECK(nl && nl - line == 149);
		if (!nl)
			break;
		line = nl + 1;
	}
	say("utest: tcp_proc_listing %d lines\n", lines);
}

/* TCP's tunables beyond the tables' limits: each row with its default,
 * tcp_retries1 bounded to a byte's worth, and the sockstat line. */
static void case_tcp_tunables(void)
{
	nl_need_proc();
	static const struct {
		const char *key, *value;
	} rows[] = {
		{"tcp_retrans_collapse", "1\n"}, {"tcp_retries1", "3\n"},	    {"tcp_retries2", "15\n"},
		{"tcp_orphan_retries", "0\n"},	  {"tcp_tw_reuse", "0\n"},	    {"tcp_mtu_probing", "0\n"},
		{"tcp_base_mss", "512\n"},	  {"tcp_workaround_signed_windows", "0\n"},
		{"tcp_slow_start_after_idle", "1\n"},
	};
	char path[128], text[128];
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		snprintf(path, sizeof(path), TCP_CC_DIR "%s", rows[i].key);
		int n = read_small(path, text, sizeof(text));
		if (n <= 0 || strcmp(text, rows[i].value) != 0)
			say("tcp_tunables: %s reads \"%s\"\n", rows[i].key, n > 0 ? text : "(none)");
		CHECK(n > 0 && strcmp(text, rows[i].value) == 0);
	}
	CHECK(write_small(TCP_CC_DIR "tcp_retries1", "256") == -1 && errno == EINVAL);
	CHECK(write_small(TCP_CC_DIR "tcp_retries1", "255") == 0);
	CHECK(read_small(TCP_CC_DIR "tcp_retries1", text, sizeof(text)) > 0 && strcmp(text, "255\n") == 0);
	CHECK(write_small(TCP_CC_DIR "tcp_retries1", "3") == 0);
	/* a listening stream socket is counted in use */
	int s = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(s >= 0);
	struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(18080)};
	CHECK(bind(s, (struct sockaddr *)&a, sizeof(a)) == 0 && listen(s, 4) == 0);
	FILE *f = fopen("/proc/net/sockstat", "r");
	CHECK(f != NULL);
	int inuse = -1, orphan = -1, tw = -1, alloc = -1, mem = -1;
	while (fgets(text, sizeof(text), f))
		if (sscanf(text, "TCP: inuse %d orphan %d tw %d alloc %d mem %d", &inuse, &orphan, &tw, &alloc, &mem) == 5)
			break;
	fclose(f);
	if (inuse < 1 || alloc < 1)
		say("tcp_tunables: sockstat inuse %d alloc %d\n", inuse, alloc);
	CHECK(inuse >= 1 && alloc >= 1 && orphan >= 0 && tw >= 0 && mem >= 0);
	close(s);
}

/* Loading a second kernel. */
#define KEXEC_LOADER "/utest/kexec_loader"
#define KEXEC_IMAGE "/utest/quarn.bin"
#define NR_KEXEC_LOAD 246
#define KEXEC_REBOOT_CMD 0x45584543u

static long kexec_load_call(unsigned long entry, unsigned long n, const void *segs, unsigned long flags)
{
	long r = syscall(NR_KEXEC_LOAD, entry, n, segs, flags);
	return r < 0 ? -errno : r;
}

static int kexec_crash_area(unsigned long *start, unsigned long *end)
{
	FILE *f = fopen("/proc/iomem", "r");
	if (!f)
		return -1;
	char line[160];
	int found = -1;
	while (fgets(line, sizeof(line), f))
		if (strstr(line, ": Crash kernel") && sscanf(line, " %lx-%lx", start, end) == 2)
			found = 0;
	fclose(f);
	return found;
}

static void kexec_expect_loaded(const char *file, const char *want)
{
	char path[64], text[16];
	snprintf(path, sizeof(path), "/sys/kernel/%s", file);
	CHECK(sys_text(path, text, sizeof(text)) == 0);
	if (strcmp(text, want))
		say("utest: %s reads \"%s\"\n", path, text);
	CHECK(!strcmp(text, want));
}

/* The loading call's refusals, then a small image loaded and unloaded of
 * each kind, and sysrq c with no dump kernel, which returns. */
static void case_kexec_load_checks(void)
{
	mount_proc();
	int mounted = mount_sys();
	CHECK(mounted >= 0);
	unsigned long cs, ce;
	CHECK(kexec_crash_area(&cs, &ce) == 0);
	static char buf[2 * 4096];
	const unsigned long dst = 0x4000000, tib = 1ul << 40;
	struct kexec_segment many[17];
	for (int i = 0; i < 17; i++)
		many[i] = (struct kexec_segment){buf, 16, dst + i * 0x1000ul, 0x1000};
	struct {
		const char *what;
		unsigned long flags, n;
		struct kexec_segment segs[2];
		const void *array;
		long err;
	} cases[] = {
		{"flags 2", 2, 1, {{buf, 16, dst, 0x1000}}, NULL, -EINVAL},
		{"architecture 3", KEXEC_ARCH_386, 1, {{buf, 16, dst, 0x1000}}, NULL, -EINVAL},
		{"17 segments", 0, 17, {{0}}, many, -EINVAL},
		{"overlap", 0, 2, {{buf, 16, dst, 0x2000}, {buf, 16, dst + 0x1000, 0x1000}}, NULL, -EINVAL},
		{"buffer above destination", 0, 1, {{buf, 0x1001, dst, 0x1000}}, NULL, -EINVAL},
		{"unaligned destination", 0, 1, {{buf, 16, dst + 0x800, 0x1000}}, NULL, -EADDRNOTAVAIL},
		{"destination at 1 TiB", 0, 1, {{buf, 16, tib, 0x1000}}, NULL, -EADDRNOTAVAIL},
		{"destination wraps", 0, 1, {{buf, 16, dst, -dst + 0x1000}}, NULL, -EADDRNOTAVAIL},
		{"bad array", 0, 1, {{0}}, (const void *)8, -EFAULT},
		{"crash segment below the area", KEXEC_ON_CRASH, 1, {{buf, 16, cs - 0x1000, 0x2000}}, NULL, -EADDRNOTAVAIL},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const void *array = cases[i].array ? cases[i].array : cases[i].segs;
		unsigned long entry = cases[i].flags & KEXEC_ON_CRASH ? cs : dst;
		long r = kexec_load_call(entry, cases[i].n, array, cases[i].flags);
		if (r != cases[i].err)
			say("utest: kexec %s: %ld, wanted %ld\n", cases[i].what, r, cases[i].err);
		CHECK(r == cases[i].err);
	}
	struct kexec_segment crash_seg = {buf, sizeof(buf), cs, 0x2000};
	CHECK(kexec_load_call(cs - 0x1000, 1, &crash_seg, KEXEC_ON_CRASH) == -EADDRNOTAVAIL);

	/* A good crash image, then a bad one: the bad one unloads it. */
	CHECK(kexec_load_call(cs, 1, &crash_seg, KEXEC_ON_CRASH | KEXEC_ARCH_X86_64) == 0);
	kexec_expect_loaded("kexec_crash_loaded", "1\n");
	crash_seg.mem = ce + 1;
	CHECK(kexec_load_call(cs, 1, &crash_seg, KEXEC_ON_CRASH) == -EADDRNOTAVAIL);
	kexec_expect_loaded("kexec_crash_loaded", "0\n");
	crash_seg.mem = cs;
	CHECK(kexec_load_call(cs, 1, &crash_seg, KEXEC_ON_CRASH) == 0);
	CHECK(kexec_load_call(cs, 1, (const void *)8, KEXEC_ON_CRASH) == -EFAULT);
	kexec_expect_loaded("kexec_crash_loaded", "0\n");

	struct kexec_segment seg = {buf, sizeof(buf), dst, 0x3000};
	kexec_expect_loaded("kexec_loaded", "0\n");
	CHECK(syscall(SYS_reboot, 0xfee1dead, 672274793, KEXEC_REBOOT_CMD, NULL) == -1 && errno == EINVAL);
	CHECK(kexec_load_call(dst, 1, &seg, 0) == 0);
	kexec_expect_loaded("kexec_loaded", "1\n");
	CHECK(kexec_load_call(0, 0, NULL, 0) == 0);
	kexec_expect_loaded("kexec_loaded", "0\n");

	char text[64];
	unsigned long addr;
	unsigned int size;
	CHECK(sys_text("/sys/kernel/vmcoreinfo", text, sizeof(text)) == 0);
	CHECK(sscanf(text, "%lx %x", &addr, &size) == 2 && addr && size >= 4096);
	CHECK(sys_text("/sys/devices/system/cpu/cpu0/crash_notes", text, sizeof(text)) == 0);
	CHECK(strtoul(text, NULL, 16) != 0);

	int fd = open("/proc/sysrq-trigger", O_WRONLY);
	CHECK(fd >= 0);
	CHECK(write(fd, "c", 1) == 1);
	close(fd);

	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		if (setuid(1000) != 0)
			_exit(2);
		_exit(kexec_load_call(dst, 1, &seg, 0) == -EPERM ? 0 : 1);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	if (mounted == 1)
		umount("/sys");
}

/* The loader with its arguments; returns only when it failed. */
static void kexec_run_loader(const char *mode, const char *cmdline)
{
	char *const argv[] = {KEXEC_LOADER, (char *)mode, KEXEC_IMAGE, (char *)cmdline, NULL};
	char *const envp[] = {NULL};
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		execve(KEXEC_LOADER, argv, envp);
		_exit(127);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

#define KEXEC_SECOND_LINE "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 kexec_second=1"
#define KEXEC_CRASH_LINE "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 maxcpus=1 kexec_crash=1"

/* The product image started by the reboot command: this never returns. */
static void case_kexec_boot(void)
{
	mount_proc();
	CHECK(mount_sys() >= 0);
	kexec_run_loader("-e", KEXEC_SECOND_LINE);
	fail_at(__LINE__, "the reboot command returned");
}

/* The product image as the dump kernel, started by sysrq c from the last
 * processor: with more than one, not the one the machine booted on. */
static void case_kexec_crash(void)
{
	long last = sysconf(_SC_NPROCESSORS_ONLN) - 1;
	if (last > 0)
		run_on_cpu((int)last);
	mount_proc();
	CHECK(mount_sys() >= 0);
	kexec_run_loader("-p", KEXEC_CRASH_LINE);
	kexec_expect_loaded("kexec_crash_loaded", "1\n");
	char text[64];
	CHECK(sys_text("/sys/devices/system/cpu/cpu0/crash_notes", text, sizeof(text)) == 0);
	say("utest: kexec: cpu0 crash_notes %s", text);
	CHECK(sys_text("/sys/kernel/vmcoreinfo", text, sizeof(text)) == 0);
	say("utest: kexec: vmcoreinfo %s", text);
	say("utest: kexec: crashing pid %d (%08x)\n", (int)getpid(), (unsigned)getpid());
	int fd = open("/proc/sysrq-trigger", O_WRONLY);
	CHECK(fd >= 0);
	CHECK(write(fd, "c", 1) == 1);
	fail_at(__LINE__, "sysrq c returned with a dump kernel loaded");
}


/* System V IPC. */
#define SYSV_PEER_ARG "--sysv-peer"

/* The runner leaves /proc unmounted. */
static void sysv_need_proc(void)
{
	struct stat st;
	if (stat("/proc/self", &st) != 0)
		(void)mount("proc", "/proc", "proc", 0, NULL);
}

static int sysv_read_file(const char *path, char *buf, size_t size)
{
	sysv_need_proc();
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	size_t n = 0;
	ssize_t r;
	while (n < size - 1 && (r = read(fd, buf + n, size - 1 - n)) > 0)
		n += r;
	buf[n] = 0;
	close(fd);
	return (int)n;
}

static long sysv_read_long(const char *path)
{
	char buf[64];
	if (sysv_read_file(path, buf, sizeof(buf)) <= 0)
		return -1;
	return strtol(buf, NULL, 10);
}

static int sysv_write_file(const char *path, const char *text)
{
	sysv_need_proc();
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -1;
	ssize_t n = write(fd, text, strlen(text));
	close(fd);
	return n == (ssize_t)strlen(text) ? 0 : -1;
}

struct sysv_msg {
	long mtype;
	char mtext[10000];
};

static void case_sysv_msg_queue(void)
{
	static struct sysv_msg m, r;
	int q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
	CHECK(q >= 0);
	/* Selection by type: -5 over 7, 3, 5, 3 takes the first 3. */
	static const long types[] = {7, 3, 5, 3};
	for (int i = 0; i < 4; i++) {
		m.mtype = types[i];
		m.mtext[0] = (char)('a' + i);
		CHECK(msgsnd(q, &m, 1, 0) == 0);
	}
	CHECK(msgrcv(q, &r, sizeof(r.mtext), -5, 0) == 1 && r.mtype == 3 && r.mtext[0] == 'b');
	CHECK(msgrcv(q, &r, sizeof(r.mtext), 3, MSG_EXCEPT) == 1 && r.mtype == 7);
	CHECK(msgrcv(q, &r, sizeof(r.mtext), 3, 0) == 1 && r.mtext[0] == 'd');
	CHECK(msgrcv(q, &r, sizeof(r.mtext), 0, 0) == 1 && r.mtype == 5);
	CHECK(msgrcv(q, &r, sizeof(r.mtext), 0, IPC_NOWAIT) == -1 && errno == ENOMSG);
	/* Sizes: 8192 passes, 8193 and type 0 do not. */
	m.mtype = 1;
	CHECK(msgsnd(q, &m, 8193, 0) == -1 && errno == EINVAL);
	m.mtype = 0;
	CHECK(msgsnd(q, &m, 1, 0) == -1 && errno == EINVAL);
	m.mtype = 1;
	memset(m.mtext, 'x', 8192);
	CHECK(msgsnd(q, &m, 8192, 0) == 0);
	CHECK(msgsnd(q, &m, 8192, 0) == 0);
	CHECK(msgsnd(q, &m, 1, IPC_NOWAIT) == -1 && errno == EAGAIN);
	/* A small buffer: E2BIG and the message stays; MSG_NOERROR cuts it. */
	CHECK(msgrcv(q, &r, 100, 0, IPC_NOWAIT) == -1 && errno == E2BIG);
	struct msqid_ds ds;
	CHECK(msgctl(q, IPC_STAT, &ds) == 0 && ds.msg_qnum == 2 && ds.msg_cbytes == 16384);
	CHECK(msgrcv(q, &r, 100, 0, MSG_NOERROR) == 100);
	CHECK(msgrcv(q, &r, sizeof(r.mtext), 0, 0) == 8192 && r.mtext[8191] == 'x');
	/* Empty messages are bounded by the byte limit too. */
	for (int i = 0; i < 16384; i++)
		CHECK(msgsnd(q, &m, 0, IPC_NOWAIT) == 0);
	CHECK(msgsnd(q, &m, 0, IPC_NOWAIT) == -1 && errno == EAGAIN);
	CHECK(msgctl(q, IPC_RMID, NULL) == 0);
	CHECK(msgctl(q, IPC_STAT, &ds) == -1 && errno == EINVAL);
	/* A command with the 0x100 bit is unknown. */
	q = msgget(0x5151, IPC_CREAT | 0600);
	CHECK(q >= 0);
	CHECK(msgctl(q, IPC_STAT | 0x100, &ds) == -1 && errno == EINVAL);
	CHECK(msgget(0x5151, IPC_CREAT | IPC_EXCL | 0600) == -1 && errno == EEXIST);
	CHECK(msgget(0x5152, 0600) == -1 && errno == ENOENT);
	CHECK(msgget(0x5151, 0) == q);
	/* Raising the byte limit above msgmnb needs CAP_SYS_RESOURCE, even for the owner. */
	CHECK(msgctl(q, IPC_STAT, &ds) == 0 && ds.msg_qbytes == 16384);
	CHECK(msgctl(q, IPC_RMID, NULL) == 0);
	pid_t owner = fork();
	if (owner == 0) {
		struct msqid_ds mine;
		int ok = setresgid(1000, 1000, 1000) == 0 && setresuid(1000, 1000, 1000) == 0;
		int own = ok ? msgget(IPC_PRIVATE, 0600) : -1;
		ok = own >= 0 && msgctl(own, IPC_STAT, &mine) == 0 && mine.msg_qbytes == 16384;
		mine.msg_qbytes = 16385;
		errno = 0;
		ok = ok && msgctl(own, IPC_SET, &mine) == -1 && errno == EPERM;
		mine.msg_qbytes = 100;
		ok = ok && msgctl(own, IPC_SET, &mine) == 0 && msgctl(own, IPC_STAT, &mine) == 0 && mine.msg_qbytes == 100;
		mine.msg_qbytes = 16384;
		ok = ok && msgctl(own, IPC_SET, &mine) == 0;
		ok = ok && msgctl(own, IPC_RMID, NULL) == 0;
		_exit(ok ? 0 : 1);
	}
	int owner_status = -1;
	CHECK(waitpid(owner, &owner_status, 0) == owner && WIFEXITED(owner_status) && WEXITSTATUS(owner_status) == 0);
	/* A message of 10000 bytes in one block and two segments. */
	CHECK(sysv_write_file("/proc/sys/kernel/msgmax", "65536") == 0);
	CHECK(sysv_write_file("/proc/sys/kernel/msgmnb", "65536") == 0);
	q = msgget(IPC_PRIVATE, 0600);
	CHECK(q >= 0);
	for (int i = 0; i < 10000; i++)
		m.mtext[i] = (char)(i * 7);
	m.mtype = 9;
	CHECK(msgsnd(q, &m, 10000, 0) == 0);
	memset(&r, 0, sizeof(r));
	CHECK(msgrcv(q, &r, sizeof(r.mtext), 9, 0) == 10000 && memcmp(r.mtext, m.mtext, 10000) == 0);
	CHECK(msgctl(q, IPC_RMID, NULL) == 0);
	CHECK(sysv_write_file("/proc/sys/kernel/msgmax", "8192") == 0);
	CHECK(sysv_write_file("/proc/sys/kernel/msgmnb", "16384") == 0);
}

/* Sleepers: a receiver with a small buffer wakes with E2BIG and the
 * message stays queued; a sleeping sender whose queue goes gets EIDRM. */
static void case_sysv_msg_sleepers(void)
{
	static struct sysv_msg m;
	int q = msgget(IPC_PRIVATE, 0600);
	CHECK(q >= 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		static struct sysv_msg r;
		_exit(msgrcv(q, &r, 4, 0, 0) == -1 && errno == E2BIG ? 0 : 1);
	}
	struct timespec t = {0, 100 * 1000 * 1000};
	nanosleep(&t, NULL);
	m.mtype = 2;
	CHECK(msgsnd(q, &m, 64, 0) == 0);
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	struct msqid_ds ds;
	CHECK(msgctl(q, IPC_STAT, &ds) == 0 && ds.msg_qnum == 1);
	/* Fill the queue and sleep as a sender until it is removed. */
	memset(m.mtext, 0, 8192);
	CHECK(msgsnd(q, &m, 8192, 0) == 0);
	child = fork();
	CHECK(child >= 0);
	if (child == 0)
		_exit(msgsnd(q, &m, 8192, 0) == -1 && errno == EIDRM ? 0 : 1);
	nanosleep(&t, NULL);
	CHECK(msgctl(q, IPC_RMID, NULL) == 0);
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* Whether pid sleeps within 5 s, as /proc/PID/stat's state says. */
static int sleeps_within_5s(pid_t pid)
{
	char path[64], buf[512];
	mount_proc();
	snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
	for (int tries = 0; tries < 500; tries++) {
		int fd = open(path, O_RDONLY);
		ssize_t n = fd >= 0 ? read(fd, buf, sizeof(buf) - 1) : -1;
		if (fd >= 0)
			close(fd);
		buf[n > 0 ? n : 0] = 0;
		const char *p = strrchr(buf, ')');
		if (p && p[1] == ' ' && p[2] == 'S')
			return 1;
		struct timespec t = {0, 10 * 1000 * 1000};
		nanosleep(&t, NULL);
	}
	return 0;
}

/* A buffer exactly the message's size takes it, whether the receiver
 * finds it queued or sleeps until it is sent; one byte less is E2BIG. */
static void case_sysv_msg_exact_size_buffer(void)
{
	static struct sysv_msg m, r;
	int q = msgget(IPC_PRIVATE, 0600);
	CHECK(q >= 0);
	m.mtype = 4;
	memset(m.mtext, 'e', 64);
	CHECK(msgsnd(q, &m, 64, 0) == 0);
	CHECK(msgrcv(q, &r, 63, 0, IPC_NOWAIT) == -1 && errno == E2BIG);
	memset(r.mtext, 0, 64);
	CHECK(msgrcv(q, &r, 64, 0, IPC_NOWAIT) == 64 && r.mtype == 4 && memcmp(r.mtext, m.mtext, 64) == 0);
	for (int size = 63; size <= 64; size++) {
		pid_t child = fork();
		CHECK(child >= 0);
		if (child == 0) {
			memset(r.mtext, 0, 64);
			long n = msgrcv(q, &r, (size_t)size, 0, 0);
			if (size == 64)
				_exit(n == 64 && r.mtype == 4 && memcmp(r.mtext, m.mtext, 64) == 0 ? 0 : 1);
			_exit(n == -1 && errno == E2BIG ? 0 : 1);
		}
		CHECK(sleeps_within_5s(child));
		CHECK(msgsnd(q, &m, 64, 0) == 0);
		int status;
		CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
		/* The refused receiver left the message queued; the other took it. */
		struct msqid_ds ds;
		CHECK(msgctl(q, IPC_STAT, &ds) == 0 && ds.msg_qnum == (size == 63 ? 1u : 0u));
		if (size == 63)
			CHECK(msgrcv(q, &r, 64, 0, IPC_NOWAIT) == 64);
	}
	CHECK(msgctl(q, IPC_RMID, NULL) == 0);
}

union sysv_semun {
	int val;
	struct semid_ds *buf;
	unsigned short *array;
};

static void case_sysv_sem_undo(void)
{
	int s = semget(IPC_PRIVATE, 2, 0600);
	CHECK(s >= 0);
	/* {+1, -2} on a semaphore of 1 leaves 0. */
	CHECK(semctl(s, 0, SETVAL, 1) == 0);
	struct sembuf two[2] = {{0, 1, 0}, {0, -2, 0}};
	CHECK(semop(s, two, 2) == 0 && semctl(s, 0, GETVAL) == 0);
	CHECK(semctl(s, 0, SETVAL, 32768) == -1 && errno == ERANGE);
	struct sembuf big = {5, 1, 0};
	CHECK(semop(s, &big, 1) == -1 && errno == EFBIG);
	static struct sembuf many[33];
	CHECK(semop(s, many, 33) == -1 && errno == E2BIG);
	/* A child's SEM_UNDO +3 is undone at its exit; GETPID names it. */
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		struct sembuf up = {1, 3, SEM_UNDO};
		_exit(semop(s, &up, 1) == 0 && semctl(s, 1, GETVAL) == 3 ? 0 : 1);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(semctl(s, 1, GETVAL) == 0 && semctl(s, 1, GETPID) == child);
	/* An exit adjustment below 0 leaves 0. */
	CHECK(semctl(s, 1, SETVAL, 5) == 0);
	child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		struct sembuf up = {1, 2, SEM_UNDO};
		if (semop(s, &up, 1) != 0 || semctl(s, 1, SETVAL, 0) != 0)
			_exit(1);
		/* SETVAL zeroed the adjustment: this one stays alone. */
		struct sembuf up1 = {1, 1, SEM_UNDO};
		_exit(semop(s, &up1, 1) == 0 ? 0 : 1);
	}
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(semctl(s, 1, GETVAL) == 0);
	/* A list shared through CLONE_SYSVSEM is applied when the last sharer exits,
	 * and unshare(CLONE_SYSVSEM) applies it at once. */
	child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		struct sembuf up = {0, 4, SEM_UNDO};
		if (semop(s, &up, 1) != 0)
			_exit(1);
		if (unshare(CLONE_SYSVSEM) != 0 || semctl(s, 0, GETVAL) != 0)
			_exit(2);
		_exit(0);
	}
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	/* Zero timeout that would block; a bad timeout. */
	struct sembuf down = {0, -1, 0};
	struct timespec zero = {0, 0}, bad = {0, 1000000000};
	CHECK(semtimedop(s, &down, 1, &zero) == -1 && errno == EAGAIN);
	CHECK(semtimedop(s, &down, 1, &bad) == -1 && errno == EINVAL);
	/* A sleeper whose set is removed gets EIDRM. */
	child = fork();
	CHECK(child >= 0);
	if (child == 0)
		_exit(semop(s, &down, 1) == -1 && errno == EIDRM ? 0 : 1);
	struct timespec t = {0, 100 * 1000 * 1000};
	nanosleep(&t, NULL);
	CHECK(semctl(s, 0, GETNCNT) == 1);
	CHECK(semctl(s, 0, IPC_RMID) == 0);
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* A zero-waiter wakes when a sleeping decrementer's completion reaches 0. */
static void case_sysv_sem_wakeups(void)
{
	int s = semget(IPC_PRIVATE, 1, 0600);
	CHECK(s >= 0);
	pid_t zw = fork();
	CHECK(zw >= 0);
	if (zw == 0) {
		CHECK(semctl(s, 0, SETVAL, 1) == 0);
		struct sembuf zero = {0, 0, 0};
		_exit(semop(s, &zero, 1) == 0 ? 0 : 1);
	}
	struct timespec t = {0, 100 * 1000 * 1000};
	nanosleep(&t, NULL);
	pid_t dec = fork();
	CHECK(dec >= 0);
	if (dec == 0) {
		struct sembuf down = {0, -2, 0};
		_exit(semop(s, &down, 1) == 0 ? 0 : 1);
	}
	nanosleep(&t, NULL);
	CHECK(semctl(s, 0, GETZCNT) == 1 && semctl(s, 0, GETNCNT) == 1);
	struct sembuf up = {0, 1, 0};
	CHECK(semop(s, &up, 1) == 0);
	int status;
	CHECK(waitpid(dec, &status, 0) == dec && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(waitpid(zw, &status, 0) == zw && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(semctl(s, 0, IPC_RMID) == 0);
}

static void __attribute__((noreturn)) sysv_peer(const char *idtext)
{
	int id = atoi(idtext);
	unsigned char *p = shmat(id, NULL, 0);
	if (p == (void *)-1)
		_exit(10);
	for (int i = 0; i < (1 << 20); i++)
		if (p[i] != (unsigned char)(i * 13))
			_exit(11);
	struct shmid_ds ds;
	if (shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_nattch != 2)
		_exit(12);
	char maps[8192], want[64];
	if (sysv_read_file("/proc/self/maps", maps, sizeof(maps)) <= 0)
		_exit(13);
	snprintf(want, sizeof(want), " %d ", id);
	char *line = strstr(maps, "/SYSV00001234 (deleted)");
	if (!line)
		_exit(14);
	while (line > maps && line[-1] != '\n')
		line--;
	if (!strstr(line, want))
		_exit(15);
	p[0] = 0xee; /* the answer */
	_exit(shmdt(p) == 0 ? 0 : 16);
}

static void case_sysv_shm_segment(void)
{
	int id = shmget(0x1234, 1 << 20, IPC_CREAT | 0600);
	CHECK(id >= 0);
	unsigned char *p = shmat(id, NULL, 0);
	CHECK(p != (void *)-1);
	for (int i = 0; i < (1 << 20); i++)
		p[i] = (unsigned char)(i * 13);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		char idtext[16];
		snprintf(idtext, sizeof(idtext), "%d", id);
		/* exec drops the inherited attach. */
		char *const argv[] = {start.argv0, SYSV_PEER_ARG, idtext, NULL};
		execv("/init", argv);
		_exit(20);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status));
	CHECK(WEXITSTATUS(status) == 0);
	CHECK(p[0] == 0xee);
	struct shmid_ds ds;
	CHECK(shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_nattch == 1 && ds.shm_segsz == 1 << 20);
	/* The shm file lists the segment. */
	char text[4096], want[64];
	CHECK(sysv_read_file("/proc/sysvipc/shm", text, sizeof(text)) > 0);
	static const char shm_header[] = "       key      shmid perms       size  cpid  lpid nattch   uid   gid  cuid  cgid "
					 "     atime      dtime      ctime\n";
	CHECK(strncmp(text, shm_header, sizeof(shm_header) - 1) == 0);
	snprintf(want, sizeof(want), "      4660 %10d   600               1048576", id);
	CHECK(strstr(text, want) != NULL);
	/* Removed while attached: key 0, dest; the key makes a new id; the old one still attaches. */
	CHECK(shmctl(id, IPC_RMID, NULL) == 0);
	CHECK(shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_perm.__ipc_perm_key == 0 && (ds.shm_perm.mode & 01000));
	int id2 = shmget(0x1234, 4096, IPC_CREAT | 0600);
	CHECK(id2 >= 0 && id2 != id);
	void *again = shmat(id, NULL, SHM_RDONLY);
	CHECK(again != (void *)-1);
	CHECK(shmdt(again) == 0);
	/* shmdt inside a segment is refused; the last detach destroys it. */
	CHECK(shmdt(p + 4096) == -1 && errno == EINVAL);
	CHECK(shmdt(p) == 0);
	CHECK(shmctl(id, IPC_STAT, &ds) == -1 && errno == EINVAL);
	/* SHM_RND one byte past a page maps at the page; without it EINVAL. */
	unsigned char *area = mmap(NULL, 8 * 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(area != MAP_FAILED);
	CHECK(munmap(area, 8 * 4096) == 0);
	CHECK(shmat(id2, area + 1, 0) == (void *)-1 && errno == EINVAL);
	CHECK(shmat(id2, area + 1, SHM_RND) == area);
	CHECK(shmdt(area) == 0);
	/* Bad sizes and limits. */
	CHECK(shmget(IPC_PRIVATE, 0, 0600) == -1 && errno == EINVAL);
	CHECK(shmget(IPC_PRIVATE, 0x2000001, 0600) == -1 && errno == EINVAL);
	CHECK(shmget(0x1234, 8192, 0600) == -1 && errno == EINVAL);
	CHECK(shmget(0x1234, 4096, IPC_CREAT | IPC_EXCL | 0600) == -1 && errno == EEXIST);
	/* A size of 2^64 - 1 is too many pages, not none. */
	CHECK(sysv_write_file("/proc/sys/kernel/shmmax", "18446744073709551615") == 0);
	CHECK(shmget(IPC_PRIVATE, (size_t)-1, 0600) == -1 && errno == ENOSPC);
	CHECK(sysv_write_file("/proc/sys/kernel/shmmax", "33554432") == 0);
	CHECK(sysv_write_file("/proc/sys/kernel/shmall", "256") == 0);
	CHECK(shmget(IPC_PRIVATE, 2 << 20, 0600) == -1 && errno == ENOSPC);
	CHECK(sysv_write_file("/proc/sys/kernel/shmall", "2097152") == 0);
	/* The lock flag shows in the mode column. */
	CHECK(shmctl(id2, SHM_LOCK, NULL) == 0);
	CHECK(sysv_read_file("/proc/sysvipc/shm", text, sizeof(text)) > 0);
	snprintf(want, sizeof(want), " %10d  2600 ", id2);
	CHECK(strstr(text, want) != NULL);
	CHECK(shmctl(id2, SHM_UNLOCK, NULL) == 0);
	/* A write after SHM_RDONLY faults. */
	child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		volatile char *ro = shmat(id2, NULL, SHM_RDONLY);
		if (ro == (void *)-1)
			_exit(1);
		(void)ro[0];
		ro[0] = 1;
		_exit(2);
	}
	CHECK(waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
	CHECK(shmctl(id2, IPC_RMID, NULL) == 0);
}

/* Another uid on uid 1000's 0600 objects: EACCES for use, EPERM for control. */
static void case_sysv_permissions(void)
{
	int p[2];
	CHECK(pipe(p) == 0);
	pid_t owner = fork();
	CHECK(owner >= 0);
	if (owner == 0) {
		if (setresuid(1000, 1000, 1000) != 0)
			_exit(1);
		int ids[3] = {shmget(0x7001, 4096, IPC_CREAT | 0600), msgget(0x7002, IPC_CREAT | 0600),
			      semget(0x7003, 1, IPC_CREAT | 0600)};
		_exit(write(p[1], ids, sizeof(ids)) == sizeof(ids) ? 0 : 2);
	}
	int status, ids[3];
	CHECK(waitpid(owner, &status, 0) == owner && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(read(p[0], ids, sizeof(ids)) == sizeof(ids));
	CHECK(ids[0] >= 0 && ids[1] >= 0 && ids[2] >= 0);
	pid_t other = fork();
	CHECK(other >= 0);
	if (other == 0) {
		CHECK(setresuid(1001, 1001, 1001) == 0);
		CHECK(shmget(0x7001, 0, 0600) == -1 && errno == EACCES);
		CHECK(shmat(ids[0], NULL, 0) == (void *)-1 && errno == EACCES);
		struct { long t; char c; } m = {1, 0};
		CHECK(msgsnd(ids[1], &m, 1, 0) == -1 && errno == EACCES);
		struct sembuf op = {0, 1, 0};
		CHECK(semop(ids[2], &op, 1) == -1 && errno == EACCES);
		struct shmid_ds sds;
		CHECK(shmctl(ids[0], IPC_STAT, &sds) == -1 && errno == EACCES);
		CHECK(shmctl(ids[0], IPC_RMID, NULL) == -1 && errno == EPERM);
		struct msqid_ds mds = {0};
		CHECK(msgctl(ids[1], IPC_SET, &mds) == -1 && errno == EPERM);
		/* Checked before permission. */
		CHECK(shmget(0x7001, 0, IPC_CREAT | IPC_EXCL | 0600) == -1 && errno == EEXIST);
		_exit(0);
	}
	CHECK(waitpid(other, &status, 0) == other && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(shmctl(ids[0], IPC_RMID, NULL) == 0);
	CHECK(msgctl(ids[1], IPC_RMID, NULL) == 0);
	CHECK(semctl(ids[2], 0, IPC_RMID) == 0);
	/* A removed id: EINVAL, then EIDRM once its index is reused. */
	struct shmid_ds sds;
	CHECK(shmctl(ids[0], IPC_STAT, &sds) == -1 && errno == EINVAL);
	int again = shmget(IPC_PRIVATE, 4096, 0600);
	CHECK(again >= 0 && again % 32768 == ids[0] % 32768 && again != ids[0]);
	CHECK(shmctl(ids[0], IPC_STAT, &sds) == -1 && errno == EIDRM);
	CHECK(shmctl(again, IPC_RMID, NULL) == 0);
}

/* The automatic msgmni with n namespaces: 1/32 of the memory in queues of
 * 16384 bytes, shared out. */
static long sysv_msgmni_for(int n)
{
	char text[4096];
	if (sysv_read_file("/proc/meminfo", text, sizeof(text)) <= 0)
		return -1;
	char *p = strstr(text, "MemTotal:");
	if (!p)
		return -1;
	long pages = strtol(p + 9, NULL, 10) / 4;
	long allowed = pages / 32 * 4096 / 16384 / n;
	return allowed < 16 ? 16 : allowed;
}

/* A new IPC namespace: its own objects, tunables and msgmni. */
static void case_sysv_namespace(void)
{
	int outside = shmget(0x4321, 4096, IPC_CREAT | 0600);
	CHECK(outside >= 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		CHECK(unshare(CLONE_NEWIPC) == 0);
		char text[4096];
		CHECK(sysv_read_file("/proc/sysvipc/shm", text, sizeof(text)) > 0);
		CHECK(strchr(text, '\n') == text + strlen(text) - 1);
		CHECK(sysv_read_file("/proc/sysvipc/msg", text, sizeof(text)) > 0);
		CHECK(strchr(text, '\n') == text + strlen(text) - 1);
		int inside = shmget(0x4321, 4096, IPC_CREAT | 0600);
		CHECK(inside == 0);
		CHECK(sysv_write_file("/proc/sys/kernel/shmmni", "10") == 0);
		CHECK(sysv_read_long("/proc/sys/kernel/shmmni") == 10);
		/* Two namespaces share the memory's allowance. */
		CHECK(sysv_read_long("/proc/sys/kernel/msgmni") == sysv_msgmni_for(2));
		_exit(0);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(sysv_read_long("/proc/sys/kernel/shmmni") == 4096);
	/* Its removal recomputed the boot namespace's share. */
	CHECK(sysv_read_long("/proc/sys/kernel/msgmni") == sysv_msgmni_for(1));
	struct shmid_ds ds;
	CHECK(shmctl(outside, IPC_STAT, &ds) == 0 && ds.shm_segsz == 4096);
	CHECK(shmctl(outside, IPC_RMID, NULL) == 0);
}


/* The 32-bit ipc call on a 64-bit program's segment and queue. */
/* Runs one of the host's IPC tools; its output in out. */
static int ipc_tool(char *out, size_t size, const char *tool, const char *a1, const char *a2)
{
	char path[32];
	snprintf(path, sizeof(path), "/usr/bin/%s", tool);
	char *const argv[] = {(char *)tool, (char *)a1, (char *)a2, NULL};
	pid_t pid;
	memset(out, 0, size);
	int status = run_captured_argv(path, argv, out, size, &pid);
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* The host's dynamically linked ipcs and ipcrm read and change what the
 * calls made: limits, a segment's row and pages, a removed segment still
 * attached, removal by key. The image has no user database, so owners
 * show as numbers. */
static void case_sysv_ipc_tools(void)
{
	mount_proc();
	static char out[8192];
	CHECK(ipc_tool(out, sizeof(out), "ipcs", "-l", NULL) == 0);
	CHECK(strstr(out, "max seg size (kbytes) = 32768\n") && strstr(out, "max number of arrays = 128\n") &&
	      strstr(out, "max ops per semop call = 32\n"));

	int id = shmget(0x1234, 1 << 20, IPC_CREAT | IPC_EXCL | 0600);
	CHECK(id >= 0);
	char *p = shmat(id, NULL, 0);
	CHECK(p != (char *)-1);
	memset(p, 0x5a, 1 << 20);
	CHECK(ipc_tool(out, sizeof(out), "ipcs", "-m", NULL) == 0);
	char row[128];
	snprintf(row, sizeof(row), "0x00001234 %-10d 0          600        1048576    1", id);
	if (!strstr(out, row))
		say("utest: sysv_ipc_tools: ipcs -m gave \"%s\"\n", out);
	CHECK(strstr(out, row) != NULL);
	CHECK(ipc_tool(out, sizeof(out), "ipcs", "-u", NULL) == 0);
	CHECK(strstr(out, "segments allocated 1\n") && strstr(out, "pages allocated 256\n") &&
	      strstr(out, "pages resident  256\n"));

	/* Removed while attached: key 0 and "dest" until the last detach. */
	CHECK(shmctl(id, IPC_RMID, NULL) == 0);
	CHECK(ipc_tool(out, sizeof(out), "ipcs", "-m", NULL) == 0);
	snprintf(row, sizeof(row), "0x00000000 %-10d 0          600        1048576    1          dest", id);
	if (!strstr(out, row))
		say("utest: sysv_ipc_tools: ipcs -m gave \"%s\"\n", out);
	CHECK(strstr(out, row) != NULL);
	CHECK(shmdt(p) == 0);
	CHECK(ipc_tool(out, sizeof(out), "ipcs", "-m", NULL) == 0);
	snprintf(row, sizeof(row), " %-10d ", id);
	CHECK(strstr(out, row) == NULL);

	/* ipcrm by key; a key nobody holds is an error. */
	id = shmget(0x1234, 4096, IPC_CREAT | 0600);
	CHECK(id >= 0);
	CHECK(ipc_tool(out, sizeof(out), "ipcrm", "-M", "0x1234") == 0);
	errno = 0;
	CHECK(shmget(0x1234, 0, 0) == -1 && errno == ENOENT);
	CHECK(ipc_tool(out, sizeof(out), "ipcrm", "-M", "0x1234") != 0);
	int sem = semget(0x4321, 3, IPC_CREAT | 0600);
	CHECK(sem >= 0);
	CHECK(ipc_tool(out, sizeof(out), "ipcrm", "-S", "0x4321") == 0);
	errno = 0;
	CHECK(semget(0x4321, 0, 0) == -1 && errno == ENOENT);
}

static void case_sysv_ia32(void)
{
	int shmid = shmget(IPC_PRIVATE, 4096, 0600);
	CHECK(shmid >= 0);
	char *seg = shmat(shmid, NULL, 0);
	CHECK(seg != (void *)-1);
	strcpy(seg, "from64");
	struct shmid_ds ds;
	CHECK(shmctl(shmid, IPC_STAT, &ds) == 0);
	ds.shm_perm.uid = 70000;
	CHECK(shmctl(shmid, IPC_SET, &ds) == 0);
	int q = msgget(IPC_PRIVATE, 0600);
	CHECK(q >= 0);
	struct {
		long mtype;
		char mtext[32];
	} m = {5, "from64"};
	CHECK(msgsnd(q, &m, 7, 0) == 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		char a1[16], a2[16];
		snprintf(a1, sizeof(a1), "%d", shmid);
		snprintf(a2, sizeof(a2), "%d", q);
		char *const argv[] = {"ia32_sysv_ipc", a1, a2, NULL};
		execv("/utest/ia32_sysv_ipc", argv);
		_exit(99);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status));
	CHECK(WEXITSTATUS(status) == 0);
	CHECK(strcmp(seg + 64, "from32") == 0);
	CHECK(msgrcv(q, &m, sizeof(m.mtext), 6, IPC_NOWAIT) == 7 && strcmp(m.mtext, "from32") == 0);
	CHECK(shmdt(seg) == 0);
	CHECK(shmctl(shmid, IPC_RMID, NULL) == 0);
	CHECK(msgctl(q, IPC_RMID, NULL) == 0);
}


/* Directory notification: F_NOTIFY signals with the descriptor and band. */
static int dnotify_count(int sig, int fd)
{
	int n = 0;
	siginfo_t si;
	struct timespec none = {0, 0};
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, sig);
	while (sigtimedwait(&set, &si, &none) == sig) {
		if (si.si_fd != fd || si.si_band != 0x441)
			return -1;
		n++;
	}
	return n;
}

static void case_dnotify_signals(void)
{
	const int sig = SIGRTMIN;
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, sig);
	CHECK(sigprocmask(SIG_BLOCK, &set, NULL) == 0);
	CHECK(mkdir("/tmp/dn", 0755) == 0 || errno == EEXIST);
	int dir = open("/tmp/dn", O_RDONLY | O_DIRECTORY);
	CHECK(dir >= 0);
	CHECK(fcntl(dir, F_SETSIG, sig) == 0);
	CHECK(fcntl(dir, F_NOTIFY, DN_CREATE | DN_DELETE | DN_RENAME | DN_MULTISHOT) == 0);
	int f = open("/tmp/dn/a", O_CREAT | O_WRONLY, 0644);
	CHECK(f >= 0);
	close(f);
	CHECK(rename("/tmp/dn/a", "/tmp/dn/b") == 0);
	CHECK(unlink("/tmp/dn/b") == 0);
	CHECK(dnotify_count(sig, dir) == 3);
	/* Without DN_MULTISHOT only one. */
	CHECK(fcntl(dir, F_NOTIFY, 0) == 0);
	CHECK(fcntl(dir, F_NOTIFY, DN_CREATE) == 0);
	for (int i = 0; i < 2; i++) {
		char name[32];
		snprintf(name, sizeof(name), "/tmp/dn/c%d", i);
		f = open(name, O_CREAT | O_WRONLY, 0644);
		CHECK(f >= 0);
		close(f);
		unlink(name);
	}
	CHECK(dnotify_count(sig, dir) == 1);
	/* Closing a duplicate ends the request. */
	CHECK(fcntl(dir, F_NOTIFY, DN_CREATE | DN_MULTISHOT) == 0);
	int dup_fd = dup(dir);
	CHECK(dup_fd >= 0);
	close(dup_fd);
	f = open("/tmp/dn/d", O_CREAT | O_WRONLY, 0644);
	CHECK(f >= 0);
	close(f);
	unlink("/tmp/dn/d");
	CHECK(dnotify_count(sig, dir) == 0);
	/* A write reaches the directory through the file's parent only while
	 * a request is there: none with every request gone, one when made again. */
	f = open("/tmp/dn/w", O_CREAT | O_WRONLY, 0644);
	CHECK(f >= 0);
	CHECK(write(f, "x", 1) == 1);
	CHECK(dnotify_count(sig, dir) == 0);
	CHECK(fcntl(dir, F_NOTIFY, DN_MODIFY) == 0);
	CHECK(write(f, "x", 1) == 1 && write(f, "x", 1) == 1);
	CHECK(dnotify_count(sig, dir) == 1);
	close(f);
	unlink("/tmp/dn/w");
	/* A regular file, and the setting off. */
	f = open("/tmp/dn_file", O_CREAT | O_RDONLY, 0644);
	CHECK(f >= 0);
	CHECK(fcntl(f, F_NOTIFY, DN_CREATE) == -1 && errno == ENOTDIR);
	close(f);
	unlink("/tmp/dn_file");
	CHECK(sysv_write_file("/proc/sys/fs/dir-notify-enable", "0") == 0);
	int rc = fcntl(dir, F_NOTIFY, DN_CREATE);
	int err = errno;
	CHECK(sysv_write_file("/proc/sys/fs/dir-notify-enable", "1") == 0);
	CHECK(rc == -1 && err == EINVAL);
	close(dir);
	rmdir("/tmp/dn");
}


/* inotify: records as the watched directory and file change, folding,
 * overflow, removal and the refusals. */
#include <sys/inotify.h>

struct in_rec {
	int wd;
	unsigned mask, cookie, len;
	char name[64];
};

/* Reads every queued record (the descriptor is non-blocking). */
static int in_drain(int fd, struct in_rec *out, int max)
{
	char buf[4096] __attribute__((aligned(8)));
	int n = 0;
	for (;;) {
		ssize_t got = read(fd, buf, sizeof(buf));
		if (got < 0)
			return errno == EAGAIN ? n : -1;
		for (ssize_t off = 0; off < got && n < max;) {
			struct inotify_event *ev = (struct inotify_event *)(buf + off);
			out[n].wd = ev->wd;
			out[n].mask = ev->mask;
			out[n].cookie = ev->cookie;
			out[n].len = ev->len;
			snprintf(out[n].name, sizeof(out[n].name), "%s", ev->len ? ev->name : "");
			off += sizeof(*ev) + ev->len;
			n++;
		}
	}
}

static void in_touch(const char *path)
{
	int f = open(path, O_CREAT | O_WRONLY, 0644);
	CHECK(f >= 0);
	close(f);
}

static void case_inotify_events(void)
{
	struct in_rec r[64];
	CHECK(mkdir("/tmp/in", 0755) == 0 || errno == EEXIST);
	int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	CHECK(fd >= 0);
	CHECK(fcntl(fd, F_GETFD) == FD_CLOEXEC);
	char c;
	CHECK(read(fd, &c, 1) == -1 && errno == EAGAIN);
	int wd = inotify_add_watch(fd, "/tmp/in", IN_CREATE);
	CHECK(wd == 1);
	/* The same inode again: the same descriptor, the mask replaced or added to. */
	CHECK(inotify_add_watch(fd, "/tmp/in", IN_DELETE) == wd);
	CHECK(inotify_add_watch(fd, "/tmp/in", IN_ALL_EVENTS | IN_MASK_ADD) == wd);

	/* 15 bytes of name pad to 16, 16 to 32; two writes fold into one record. */
	int f = open("/tmp/in/abcdefghijklmno", O_CREAT | O_WRONLY, 0644);
	CHECK(f >= 0);
	CHECK(write(f, "x", 1) == 1 && write(f, "y", 1) == 1);
	close(f);
	in_touch("/tmp/in/abcdefghijklmnop");
	int queued = -1;
	CHECK(ioctl(fd, FIONREAD, &queued) == 0);
	CHECK(queued == 4 * (16 + 16) + 3 * (16 + 32));
	/* A buffer too small for the first record takes nothing. */
	char small[31];
	CHECK(read(fd, small, sizeof(small)) == -1 && errno == EINVAL);
	struct pollfd p = {fd, POLLIN, 0};
	CHECK(poll(&p, 1, 0) == 1 && (p.revents & POLLIN));
	int n = in_drain(fd, r, 64);
	CHECK(n == 7);
	const unsigned want[7] = {IN_CREATE, IN_OPEN, IN_MODIFY, IN_CLOSE_WRITE, IN_CREATE, IN_OPEN, IN_CLOSE_WRITE};
	for (int i = 0; i < 7 && i < n; i++) {
		CHECK(r[i].wd == wd && r[i].mask == want[i] && r[i].cookie == 0);
		CHECK(r[i].len == (i < 4 ? 16u : 32u));
		CHECK(strcmp(r[i].name, i < 4 ? "abcdefghijklmno" : "abcdefghijklmnop") == 0);
	}
	CHECK(poll(&p, 1, 0) == 0);

	/* A write, a read and a write are three records; a rename's halves share a cookie. */
	f = open("/tmp/in/abcdefghijklmno", O_RDWR);
	CHECK(f >= 0);
	(void)in_drain(fd, r, 64);
	CHECK(write(f, "a", 1) == 1 && pread(f, &c, 1, 0) == 1 && write(f, "b", 1) == 1);
	close(f);
	CHECK(in_drain(fd, r, 64) == 4 && r[0].mask == IN_MODIFY && r[1].mask == IN_ACCESS && r[2].mask == IN_MODIFY);
	CHECK(rename("/tmp/in/abcdefghijklmno", "/tmp/in/m") == 0);
	CHECK(mkdir("/tmp/in/sub", 0755) == 0 && rmdir("/tmp/in/sub") == 0);
	CHECK(unlink("/tmp/in/m") == 0);
	n = in_drain(fd, r, 64);
	CHECK(n == 5);
	CHECK(r[0].mask == IN_MOVED_FROM && r[1].mask == IN_MOVED_TO && r[0].cookie && r[0].cookie == r[1].cookie);
	CHECK(strcmp(r[1].name, "m") == 0);
	CHECK(r[2].mask == (IN_CREATE | IN_ISDIR) && r[3].mask == (IN_DELETE | IN_ISDIR) && r[4].mask == IN_DELETE);

	/* A one-shot watch on the file: its event, then it is gone. */
	int fw = inotify_add_watch(fd, "/tmp/in/abcdefghijklmnop", IN_MODIFY | IN_ONESHOT);
	CHECK(fw == wd + 1);
	f = open("/tmp/in/abcdefghijklmnop", O_WRONLY);
	CHECK(f >= 0);
	CHECK(write(f, "x", 1) == 1 && write(f, "x", 1) == 1);
	close(f);
	n = in_drain(fd, r, 64);
	int oneshot = 0;
	for (int i = 0; i < n; i++)
		oneshot += r[i].wd == fw;
	CHECK(oneshot == 1);
	CHECK(inotify_rm_watch(fd, fw) == -1 && errno == EINVAL);
	/* Removal delivers IN_IGNORED; the next descriptor is not the freed one. */
	CHECK(inotify_rm_watch(fd, wd) == 0);
	CHECK(in_drain(fd, r, 64) == 1 && r[0].wd == wd && r[0].mask == IN_IGNORED);
	CHECK(inotify_add_watch(fd, "/tmp/in", IN_CREATE) == fw + 1);
	CHECK(unlink("/tmp/in/abcdefghijklmnop") == 0);

	/* Refusals. */
	CHECK(inotify_add_watch(fd, "/tmp/in", 0) == -1 && errno == EINVAL);
	CHECK(inotify_add_watch(fd, "/tmp/in", IN_ISDIR | IN_UNMOUNT) == -1 && errno == EINVAL);
	in_touch("/tmp/in_file");
	CHECK(inotify_add_watch(fd, "/tmp/in_file", IN_ONLYDIR | IN_OPEN) == -1 && errno == ENOTDIR);
	CHECK(inotify_add_watch(fd, "/tmp/no/such", IN_OPEN) == -1 && errno == ENOENT);
	CHECK(inotify_add_watch(999, "/tmp/in", IN_OPEN) == -1 && errno == EBADF);
	CHECK(inotify_add_watch(0, "/tmp/in", IN_OPEN) == -1 && errno == EINVAL);
	CHECK(inotify_rm_watch(fd, 12345) == -1 && errno == EINVAL);
	CHECK(inotify_init1(0x1) == -1 && errno == EINVAL);
	CHECK(lseek(fd, 0, SEEK_SET) == -1 && errno == ESPIPE);
	CHECK(write(fd, "x", 1) == -1 && errno == EBADF);
	CHECK(ioctl(fd, TCGETS, &queued) == -1 && errno == ENOTTY);
	close(fd);

	/* The queue limit: the extra event becomes one overflow record. */
	CHECK(sysv_write_file("/proc/sys/fs/inotify/max_queued_events", "3") == 0);
	fd = inotify_init1(IN_NONBLOCK);
	CHECK(sysv_write_file("/proc/sys/fs/inotify/max_queued_events", "16384") == 0);
	CHECK(fd >= 0);
	wd = inotify_add_watch(fd, "/tmp/in", IN_CREATE | IN_DELETE);
	for (int i = 0; i < 6; i++) {
		char name[32];
		snprintf(name, sizeof(name), "/tmp/in/q%d", i);
		in_touch(name);
	}
	n = in_drain(fd, r, 64);
	CHECK(n == 4 && r[2].mask == IN_CREATE && r[3].wd == -1 && r[3].mask == IN_Q_OVERFLOW);
	for (int i = 0; i < 6; i++) {
		char name[32];
		snprintf(name, sizeof(name), "/tmp/in/q%d", i);
		unlink(name);
	}
	close(fd);

	/* An unmount ends the watches on it: IN_UNMOUNT, then IN_IGNORED. */
	CHECK(mkdir("/tmp/inm", 0755) == 0 || errno == EEXIST);
	CHECK(mount("none", "/tmp/inm", "tmpfs", 0, NULL) == 0);
	fd = inotify_init1(IN_NONBLOCK);
	wd = inotify_add_watch(fd, "/tmp/inm", IN_CREATE);
	CHECK(wd == 1);
	CHECK(umount("/tmp/inm") == 0);
	n = in_drain(fd, r, 64);
	CHECK(n == 2 && r[0].wd == wd && r[0].mask == IN_UNMOUNT && r[1].mask == IN_IGNORED);
	close(fd);
	rmdir("/tmp/inm");
	unlink("/tmp/in_file");
	rmdir("/tmp/in");
}

/* The per-user limits. */
/* An inotify descriptor's root passes for a directory (mode 040600, as
 * the pseudo file systems' roots are) but holds no names: a walk that
 * starts at it, as a dirfd or as the working directory, gives ENOTDIR as a
 * later component would. An anonymous inode has no type at all. */
static void case_inotify_fd_as_start_directory(void)
{
	int in = inotify_init();
	CHECK(in >= 0);
	struct stat st;
	CHECK(fstat(in, &st) == 0 && st.st_mode == (S_IFDIR | 0600));
	CHECK(mkdirat(in, "x", 0755) == -1 && errno == ENOTDIR);
	CHECK(openat(in, "x", O_RDONLY) == -1 && errno == ENOTDIR);
	CHECK(openat(in, "x", O_CREAT | O_WRONLY, 0644) == -1 && errno == ENOTDIR);
	CHECK(fstatat(in, ".", &st, 0) == -1 && errno == ENOTDIR);
	CHECK(fchdir(in) == 0);
	char list[64];
	CHECK(mkdir("x", 0755) == -1 && errno == ENOTDIR);
	CHECK(listxattr("x", list, sizeof(list)) == -1 && errno == ENOTDIR);
	CHECK(listxattr(".", list, sizeof(list)) == -1 && errno == ENOTDIR);
	CHECK(chdir("/") == 0 && close(in) == 0);
	int ev = eventfd(0, 0);
	CHECK(ev >= 0 && fstat(ev, &st) == 0 && st.st_mode == 0600);
	CHECK(mkdirat(ev, "x", 0755) == -1 && errno == ENOTDIR && fchdir(ev) == -1 && errno == ENOTDIR);
	CHECK(close(ev) == 0);
}

static void case_inotify_limits(void)
{
	CHECK(sysv_write_file("/proc/sys/fs/inotify/max_user_instances", "3") == 0);
	int fds[4], made = 0;
	for (; made < 4; made++) {
		fds[made] = inotify_init();
		if (fds[made] < 0)
			break;
	}
	int err = errno;
	CHECK(sysv_write_file("/proc/sys/fs/inotify/max_user_instances", "128") == 0);
	CHECK(made == 3 && err == EMFILE);
	CHECK(sysv_write_file("/proc/sys/fs/inotify/max_user_watches", "2") == 0);
	CHECK(inotify_add_watch(fds[0], "/", IN_OPEN) == 1);
	CHECK(inotify_add_watch(fds[1], "/tmp", IN_OPEN) == 1);
	int rc = inotify_add_watch(fds[2], "/proc", IN_OPEN);
	err = errno;
	/* Watching an inode again costs nothing. */
	int again = inotify_add_watch(fds[0], "/", IN_CREATE);
	CHECK(sysv_write_file("/proc/sys/fs/inotify/max_user_watches", "8192") == 0);
	CHECK(rc == -1 && err == ENOSPC && again == 1);
	for (int i = 0; i < made; i++)
		close(fds[i]);
	/* Closed instances give their counts back. */
	int fd = inotify_init();
	CHECK(fd >= 0);
	CHECK(inotify_add_watch(fd, "/", IN_OPEN) == 1);
	close(fd);
}

/* Leases: a writer's open breaks a read lease within lease-break-time. */
static double lease_now(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec + t.tv_nsec / 1e9;
}

static int lease_sigio(double seconds)
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGIO);
	struct timespec t = {(time_t)seconds, (long)((seconds - (time_t)seconds) * 1e9)};
	return sigtimedwait(&set, NULL, &t) == SIGIO;
}

/* A child that opens the file for writing: exits 0 when the open took
 * between lo and hi seconds, after a non-blocking try saw EWOULDBLOCK. */
static pid_t lease_breaker(const char *path, double lo, double hi)
{
	pid_t child = fork();
	if (child != 0)
		return child;
	double t0 = lease_now();
	int fd = open(path, O_WRONLY | O_NONBLOCK);
	if (fd >= 0 || errno != EWOULDBLOCK)
		_exit(1);
	fd = open(path, O_WRONLY);
	double took = lease_now() - t0;
	if (fd < 0)
		_exit(2);
	_exit(took >= lo && took <= hi ? 0 : 3);
}

static void case_lease_break(void)
{
	const char *path = "/tmp/lease_file";
	char text[4096];
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGIO);
	CHECK(sigprocmask(SIG_BLOCK, &set, NULL) == 0);
	CHECK(sysv_write_file("/proc/sys/fs/lease-break-time", "1") == 0);
	int fd = open(path, O_CREAT | O_RDONLY, 0644);
	CHECK(fd >= 0);
	CHECK(fcntl(fd, F_SETLEASE, F_RDLCK) == 0 && fcntl(fd, F_GETLEASE) == F_RDLCK);
	CHECK(sysv_read_file("/proc/locks", text, sizeof(text)) > 0 && strstr(text, "LEASE  ACTIVE    READ") != NULL);
	/* The holder is told; the writer's open waits out the break time. */
	pid_t child = lease_breaker(path, 0.9, 1.6);
	CHECK(child > 0);
	CHECK(lease_sigio(2.0));
	CHECK(fcntl(fd, F_GETLEASE) == F_UNLCK);
	CHECK(sysv_read_file("/proc/locks", text, sizeof(text)) > 0 && strstr(text, "LEASE  BREAKING  UNLCK") != NULL);
	/* Its own lease on the way out counts as a pending writer. */
	CHECK(fcntl(fd, F_SETLEASE, F_RDLCK) == -1 && errno == EAGAIN);
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(fcntl(fd, F_GETLEASE) == F_UNLCK && fcntl(fd, F_SETLEASE, F_UNLCK) == 0);
	/* Given up by the holder: the open returns at once. */
	CHECK(fcntl(fd, F_SETLEASE, F_RDLCK) == 0);
	child = lease_breaker(path, 0.0, 0.8);
	CHECK(child > 0);
	CHECK(lease_sigio(2.0));
	CHECK(fcntl(fd, F_SETLEASE, F_UNLCK) == 0);
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	int wfd = open(path, O_RDONLY);
	CHECK(wfd >= 0);
	close(fd);
	CHECK(fcntl(wfd, F_SETLEASE, F_RDLCK) == 0);
	/* truncate breaks read leases. */
	child = fork();
	CHECK(child >= 0);
	if (child == 0)
		_exit(truncate(path, 0) == 0 ? 0 : 1);
	CHECK(lease_sigio(2.0));
	CHECK(fcntl(wfd, F_SETLEASE, F_UNLCK) == 0);
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	/* Refusals. */
	int writer = open(path, O_WRONLY);
	CHECK(writer >= 0);
	CHECK(fcntl(wfd, F_SETLEASE, F_RDLCK) == -1 && errno == EAGAIN);
	close(writer);
	CHECK(fcntl(wfd, F_SETLEASE, 3) == -1 && errno == EINVAL);
	int dir = open("/tmp", O_RDONLY | O_DIRECTORY);
	CHECK(dir >= 0 && fcntl(dir, F_SETLEASE, F_RDLCK) == -1 && errno == EINVAL);
	close(dir);
	child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		if (setresuid(1000, 1000, 1000) != 0)
			_exit(1);
		_exit(fcntl(wfd, F_SETLEASE, F_RDLCK) == -1 && errno == EACCES ? 0 : 2);
	}
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(fcntl(wfd, F_SETLEASE, F_RDLCK) == 0);
	CHECK(sysv_write_file("/proc/sys/fs/leases-enable", "0") == 0);
	int other = open(path, O_RDONLY);
	CHECK(other >= 0);
	int rc = fcntl(other, F_SETLEASE, F_RDLCK), err = errno;
	int unlock_rc = fcntl(wfd, F_SETLEASE, F_UNLCK);
	CHECK(sysv_write_file("/proc/sys/fs/leases-enable", "1") == 0);
	CHECK(rc == -1 && err == EINVAL && unlock_rc == 0);
	close(other);
	close(wfd);
	unlink(path);
}


/* A write lease needs a file nobody else holds, which ramfs's pinned
 * entries never are: on ext2 on a RAM disk, a reader's open turns the
 * holder's write lease into a read lease. */
static void case_lease_write_break(void)
{
	mount_proc();
	CHECK(blk_node("/blk_lease", 1, 1) == 0);
	char out[1024];
	pid_t pid;
	char *const mkfs[] = {"mke2fs", "-q", "/blk_lease", NULL};
	int status = run_captured_argv("/bb/busybox", mkfs, out, sizeof(out), &pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	mkdir("/lease_mnt", 0755);
	CHECK(mount("/blk_lease", "/lease_mnt", "ext2", 0, NULL) == 0);
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGIO);
	CHECK(sigprocmask(SIG_BLOCK, &set, NULL) == 0);
	CHECK(sysv_write_file("/proc/sys/fs/lease-break-time", "1") == 0);
	const char *path = "/lease_mnt/f";
	/* Read-only: the holder's own write access would refuse the read
	 * lease it is broken to. */
	int fd = open(path, O_CREAT | O_RDONLY, 0644);
	CHECK(fd >= 0);
	CHECK(fcntl(fd, F_SETLEASE, F_WRLCK) == 0 && fcntl(fd, F_GETLEASE) == F_WRLCK);
	char text[4096];
	CHECK(sysv_read_file("/proc/locks", text, sizeof(text)) > 0 && strstr(text, "LEASE  ACTIVE    WRITE") != NULL);
	/* Another open of the file refuses a second write lease. */
	int other = open(path, O_RDONLY | O_NONBLOCK);
	CHECK(other == -1 && errno == EWOULDBLOCK);
	pid_t reader = fork();
	CHECK(reader >= 0);
	if (reader == 0) {
		int r = open(path, O_RDONLY);
		_exit(r >= 0 ? 0 : 1);
	}
	CHECK(lease_sigio(2.0));
	/* Being broken to a read lease; the holder gives up writing. */
	CHECK(fcntl(fd, F_GETLEASE) == F_RDLCK);
	CHECK(fcntl(fd, F_SETLEASE, F_RDLCK) == 0);
	CHECK(waitpid(reader, &status, 0) == reader && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(fcntl(fd, F_GETLEASE) == F_RDLCK);
	CHECK(sysv_read_file("/proc/locks", text, sizeof(text)) > 0 && strstr(text, "LEASE  ACTIVE    READ") != NULL);
	CHECK(fcntl(fd, F_SETLEASE, F_UNLCK) == 0);
	close(fd);
	CHECK(sigprocmask(SIG_UNBLOCK, &set, NULL) == 0);
	CHECK(umount("/lease_mnt") == 0);
}

/* System V IPC figures: one semop with and without undo, a 64-byte message
 * sent and received. */
static void case_bench_sysv(void)
{
	enum { RUNS = 1001 };
	static unsigned long long samples[RUNS];
	int s = semget(IPC_PRIVATE, 1, 0600);
	CHECK(s >= 0);
	for (int pass = 0; pass < 2; pass++) {
		const char *what[] = {"semop", "semop SEM_UNDO"};
		struct sembuf op = {0, 1, (short)(pass ? SEM_UNDO : 0)};
		for (int i = 0; i < RUNS; i++) {
			op.sem_op = (i & 1) ? -1 : 1;
			unsigned long long t0 = tsc();
			int rc = semop(s, &op, 1);
			samples[i] = tsc() - t0;
			CHECK(rc == 0);
		}
		bench_report(what[pass], samples, RUNS);
	}
	CHECK(semctl(s, 0, IPC_RMID) == 0);
	int q = msgget(IPC_PRIVATE, 0600);
	CHECK(q >= 0);
	struct {
		long mtype;
		char mtext[64];
	} m = {1, {0}};
	for (int i = 0; i < RUNS; i++) {
		unsigned long long t0 = tsc();
		int sent = msgsnd(q, &m, sizeof(m.mtext), 0);
		ssize_t got = msgrcv(q, &m, sizeof(m.mtext), 0, 0);
		samples[i] = tsc() - t0;
		CHECK(sent == 0 && got == (ssize_t)sizeof(m.mtext));
	}
	bench_report("msgsnd+msgrcv 64 bytes", samples, RUNS);
	CHECK(msgctl(q, IPC_RMID, NULL) == 0);

	/* A one-byte write to a file nobody watches, then watched with the
	 * event read back. */
	int fd = open("/tmp/bench_watched", O_CREAT | O_TRUNC | O_WRONLY, 0644);
	CHECK(fd >= 0);
	for (int i = 0; i < RUNS; i++) {
		unsigned long long t0 = tsc();
		ssize_t n = write(fd, "x", 1);
		samples[i] = tsc() - t0;
		CHECK(n == 1);
	}
	bench_report("1-byte write, unwatched", samples, RUNS);
	int in = inotify_init();
	CHECK(in >= 0);
	CHECK(inotify_add_watch(in, "/tmp/bench_watched", IN_MODIFY) >= 0);
	char ev[sizeof(struct inotify_event) + 16];
	for (int i = 0; i < RUNS; i++) {
		unsigned long long t0 = tsc();
		ssize_t n = write(fd, "x", 1);
		ssize_t got = read(in, ev, sizeof(ev));
		samples[i] = tsc() - t0;
		CHECK(n == 1 && got == (ssize_t)sizeof(struct inotify_event));
	}
	bench_report("1-byte write, watched, event read", samples, RUNS);
	close(in);
	close(fd);
	unlink("/tmp/bench_watched");
}

/* Extended attributes: the calls check their arguments before the
 * filesystem, which here (ramfs) keeps none. */
static void case_xattr_argument_checks(void)
{
	char name[300];
	static char value[65537];
	memset(name, 'n', sizeof(name));
	memcpy(name, "user.", 5);
	name[255] = 0; /* 255 bytes: reaches the filesystem */
	errno = 0;
	CHECK(setxattr("/", name, "v", 1, 0) == -1 && errno == EOPNOTSUPP);
	name[255] = 'n';
	name[256] = 0;
	const struct {
		const char *name;
		size_t size;
		int flags, want;
	} rows[] = {
		{name, 1, 0, ERANGE},         /* 256 bytes */
		{"", 1, 0, ERANGE},
		{"user.a", 1, 4, EINVAL},
		{"user.a", 1, XATTR_CREATE | XATTR_REPLACE, EOPNOTSUPP},
		{"user.a", sizeof(value), 0, E2BIG},
		{"user.a", 0, 0, EOPNOTSUPP},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		errno = 0;
		CHECK(setxattr("/", rows[i].name, value, rows[i].size, rows[i].flags) == -1 && errno == rows[i].want);
		errno = 0;
		CHECK(lsetxattr("/", rows[i].name, value, rows[i].size, rows[i].flags) == -1 && errno == rows[i].want);
	}
	errno = 0;
	CHECK(getxattr("/", name, value, 10) == -1 && errno == ERANGE);
	errno = 0;
	CHECK(getxattr("/", "user.a", NULL, 0) == -1 && errno == EOPNOTSUPP);
	errno = 0;
	CHECK(removexattr("/", "user.a") == -1 && errno == EOPNOTSUPP);
	errno = 0;
	CHECK(removexattr("/", "") == -1 && errno == ERANGE);
	/* No attributes and no security names: an empty list. */
	CHECK(listxattr("/", NULL, 0) == 0);
	CHECK(llistxattr("/", value, 10) == 0);
	errno = 0;
	CHECK(getxattr("/nonexistent", "user.a", NULL, 0) == -1 && errno == ENOENT);
	errno = 0;
	CHECK(getxattr("/", (const char *)8, NULL, 0) == -1 && errno == EFAULT);
	int fd = open("/", O_RDONLY | O_DIRECTORY);
	CHECK(fd >= 0);
	errno = 0;
	CHECK(fsetxattr(fd, "user.a", "v", 1, 0) == -1 && errno == EOPNOTSUPP);
	CHECK(flistxattr(fd, NULL, 0) == 0);
	CHECK(close(fd) == 0);
	errno = 0;
	CHECK(fgetxattr(fd, "user.a", NULL, 0) == -1 && errno == EBADF);
	errno = 0;
	CHECK(fremovexattr(-1, "user.a") == -1 && errno == EBADF);
}

/* Keys: the calls through syscall(), the numbers from Quarn's header. */
static long add_key_call(const char *type, const char *desc, const void *payload, size_t len, int ring)
{
	return syscall(SYS_add_key, type, desc, payload, len, ring);
}
static long keyctl_call(int op, unsigned long a2, unsigned long a3, unsigned long a4, unsigned long a5)
{
	return syscall(SYS_keyctl, op, a2, a3, a4, a5);
}
static long request_key_call(const char *type, const char *desc, const char *callout, int dest)
{
	return syscall(SYS_request_key, type, desc, callout, dest);
}

/* The /proc/keys line of the key with this serial, or "" when absent. */
static void proc_keys_line(long serial, char *line, size_t size)
{
	char want[16], buf[8192];
	snprintf(want, sizeof(want), "%08lx ", serial);
	line[0] = 0;
	int fd = open("/proc/keys", O_RDONLY);
	CHECK(fd >= 0);
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	CHECK(n >= 0);
	close(fd);
	buf[n] = 0;
	for (char *p = buf; *p;) {
		char *end = strchr(p, '\n');
		if (end)
			*end = 0;
		if (strncmp(p, want, strlen(want)) == 0) {
			size_t len = strlen(p) < size - 1 ? strlen(p) : size - 1;
			memcpy(line, p, len);
			line[len] = 0;
			return;
		}
		if (!end)
			break;
		p = end + 1;
	}
}

static void case_keys_user_key(void)
{
	mount_proc();
	CHECK(keyctl_call(KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0) >= 3);
	long k = add_key_call("user", "qk", "hello", 5, KEY_SPEC_SESSION_KEYRING);
	CHECK(k >= 3);
	char buf[64], line[256], want[256];
	CHECK(keyctl_call(KEYCTL_DESCRIBE, k, (unsigned long)buf, sizeof(buf), 0) == 21);
	CHECK(strcmp(buf, "user;0;0;3b3f0000;qk") == 0);
	memset(buf, 0, sizeof(buf));
	CHECK(keyctl_call(KEYCTL_READ, k, (unsigned long)buf, 2, 0) == 5 && memcmp(buf, "he\0", 3) == 0);
	proc_keys_line(k, line, sizeof(line));
	snprintf(want, sizeof(want), "%08lx I--Q--     1 perm 3b3f0000     0     0 user      qk: 5", k);
	CHECK(strcmp(line, want) == 0);

	/* The same description in the same keyring updates the key. */
	CHECK(add_key_call("user", "qk", "world!", 6, KEY_SPEC_SESSION_KEYRING) == k);
	CHECK(keyctl_call(KEYCTL_READ, k, (unsigned long)buf, sizeof(buf), 0) == 6 && memcmp(buf, "world!", 6) == 0);

	static const struct {
		unsigned timeout;
		const char *column;
	} expiry[] = {{90, "1m"}, {59, "59s"}, {0, "perm"}};
	for (size_t i = 0; i < sizeof(expiry) / sizeof(expiry[0]); i++) {
		CHECK(keyctl_call(KEYCTL_SET_TIMEOUT, k, expiry[i].timeout, 0, 0) == 0);
		proc_keys_line(k, line, sizeof(line));
		snprintf(want, sizeof(want), " %4s ", expiry[i].column);
		CHECK(strstr(line, want) == line + 21);
	}

	/* Reading needs no READ bit from its possessor. */
	CHECK(keyctl_call(KEYCTL_SETPERM, k, KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_SETATTR | KEY_USR_VIEW, 0, 0) == 0);
	CHECK(keyctl_call(KEYCTL_READ, k, (unsigned long)buf, sizeof(buf), 0) == 6);
	errno = 0;
	CHECK(keyctl_call(KEYCTL_UPDATE, k, (unsigned long)"x", 1, 0) == -1 && errno == EACCES);

	long e = add_key_call("user", "soon", "x", 1, KEY_SPEC_SESSION_KEYRING);
	CHECK(e >= 3 && keyctl_call(KEYCTL_SET_TIMEOUT, e, 1, 0, 0) == 0);
	sleep(2);
	errno = 0;
	CHECK(keyctl_call(KEYCTL_READ, e, (unsigned long)buf, sizeof(buf), 0) == -1 && errno == EKEYEXPIRED);
	proc_keys_line(e, line, sizeof(line));
	CHECK(strstr(line, " expd ") != NULL);

	long r = add_key_call("user", "gone", "x", 1, KEY_SPEC_SESSION_KEYRING);
	CHECK(r >= 3 && keyctl_call(KEYCTL_REVOKE, r, 0, 0, 0) == 0);
	errno = 0;
	CHECK(keyctl_call(KEYCTL_READ, r, (unsigned long)buf, sizeof(buf), 0) == -1 && errno == EKEYREVOKED);
	proc_keys_line(r, line, sizeof(line));
	CHECK(strncmp(line + 9, "IR-Q--", 6) == 0);

	/* The session keyring lists its keys by serial. */
	int serials[8];
	long ses = keyctl_call(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0, 0, 0);
	CHECK(keyctl_call(KEYCTL_READ, ses, (unsigned long)serials, sizeof(serials), 0) == 12);
	CHECK(serials[0] == k && serials[1] == e && serials[2] == r);
	CHECK(keyctl_call(KEYCTL_UNLINK, k, ses, 0, 0) == 0);
}

static void case_keys_bad_input(void)
{
	CHECK(keyctl_call(KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0) >= 3);
	static char big[32768];
	static const struct {
		const char *what, *type, *desc;
		size_t len;
		int err;
	} adds[] = {
		{"the authorisation type", ".request_key_auth", "d", 1, EPERM},
		{"a 32-character type", "abcdefghijklmnopqrstuvwxyz012345", "d", 1, EINVAL},
		{"an unknown type", "nosuch", "d", 1, ENODEV},
		{"an empty payload", "user", "d", 0, EINVAL},
		{"a 32768-byte payload", "user", "d", 32768, EINVAL},
		{"an empty description", "user", "", 1, EINVAL},
	};
	for (size_t i = 0; i < sizeof(adds) / sizeof(adds[0]); i++) {
		errno = 0;
		if (add_key_call(adds[i].type, adds[i].desc, big, adds[i].len, KEY_SPEC_SESSION_KEYRING) != -1 ||
		    errno != adds[i].err)
			fail_at(__LINE__, adds[i].what);
	}
	static const struct {
		const char *what;
		int op;
		long a2, a3;
		int err;
	} ctls[] = {
		{"option 18", 18, 0, 0, EOPNOTSUPP},
		{"the group keyring", KEYCTL_GET_KEYRING_ID, KEY_SPEC_GROUP_KEYRING, 0, ENOKEY},
		{"id -8", KEYCTL_GET_KEYRING_ID, -8, 0, EINVAL},
		{"no such key", KEYCTL_GET_KEYRING_ID, 0x7ffffff0, 0, ENOKEY},
		{"negate without authority", KEYCTL_NEGATE, 0x7ffffff0, 10, EPERM},
		{"instantiate without authority", KEYCTL_INSTANTIATE, 0x7ffffff0, 0, EPERM},
		{"no assumed authority", KEYCTL_GET_KEYRING_ID, KEY_SPEC_REQKEY_AUTH_KEY, 0, ENOKEY},
		{"bad permission bits", KEYCTL_SETPERM, KEY_SPEC_SESSION_KEYRING, 0x40, EINVAL},
		{"group request-key default", KEYCTL_SET_REQKEY_KEYRING, KEY_REQKEY_DEFL_GROUP_KEYRING, 0, EINVAL},
		{"negative authority id", KEYCTL_ASSUME_AUTHORITY, -1, 0, EINVAL},
	};
	for (size_t i = 0; i < sizeof(ctls) / sizeof(ctls[0]); i++) {
		errno = 0;
		if (keyctl_call(ctls[i].op, ctls[i].a2, ctls[i].a3, 0, 0) != -1 || errno != ctls[i].err)
			fail_at(__LINE__, ctls[i].what);
	}
	errno = 0;
	CHECK(request_key_call("user", "nosuch", NULL, 0) == -1 && errno == ENOKEY);
	/* The thread keyring is made on demand, and only then. */
	errno = 0;
	CHECK(keyctl_call(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD_KEYRING, 0, 0, 0) == -1 && errno == ENOKEY);
	CHECK(keyctl_call(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD_KEYRING, 1, 0, 0) >= 3);
	CHECK(keyctl_call(KEYCTL_SET_REQKEY_KEYRING, KEY_REQKEY_DEFL_USER_KEYRING, 0, 0, 0) == 4);
	CHECK(keyctl_call(KEYCTL_SET_REQKEY_KEYRING, KEY_REQKEY_DEFL_NO_CHANGE, 0, 0, 0) == 4);
}

static void case_keys_keyrings(void)
{
	mount_proc();
	CHECK(keyctl_call(KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0) >= 3);
	/* A chain of eight keyrings: r[0] holds r[1] and so on. */
	long r[8];
	for (int i = 0; i < 8; i++) {
		char name[8];
		snprintf(name, sizeof(name), "r%d", i);
		r[i] = add_key_call("keyring", name, NULL, 0, i ? (int)r[i - 1] : KEY_SPEC_SESSION_KEYRING);
		CHECK(r[i] >= 3);
	}
	errno = 0;
	CHECK(keyctl_call(KEYCTL_LINK, r[0], r[0], 0, 0) == -1 && errno == EDEADLK);
	errno = 0;
	CHECK(keyctl_call(KEYCTL_LINK, r[0], r[3], 0, 0) == -1 && errno == EDEADLK);
	/* The cycle check runs out of depth before r[7]. */
	long top = add_key_call("keyring", "top", NULL, 0, KEY_SPEC_SESSION_KEYRING);
	errno = 0;
	CHECK(top >= 3 && keyctl_call(KEYCTL_LINK, r[0], top, 0, 0) == -1 && errno == ELOOP);
	CHECK(keyctl_call(KEYCTL_LINK, r[1], top, 0, 0) == 0);

	/* A key 6 levels below the top is found; 7 levels below, not. */
	long six = add_key_call("user", "six", "6", 1, (int)r[6]);
	long seven = add_key_call("user", "seven", "7", 1, (int)r[7]);
	CHECK(six >= 3 && seven >= 3);
	CHECK(keyctl_call(KEYCTL_SEARCH, r[0], (unsigned long)"user", (unsigned long)"six", 0) == six);
	errno = 0;
	CHECK(keyctl_call(KEYCTL_SEARCH, r[0], (unsigned long)"user", (unsigned long)"seven", 0) == -1 &&
	      errno == ENOKEY);

	/* A second key of one description displaces the first in its slot. */
	long a = add_key_call("keyring", "a", NULL, 0, KEY_SPEC_SESSION_KEYRING);
	long k1 = add_key_call("user", "same", "1", 1, (int)a);
	long other = add_key_call("user", "other", "o", 1, (int)a);
	long b = add_key_call("keyring", "b", NULL, 0, KEY_SPEC_SESSION_KEYRING);
	long k2 = add_key_call("user", "same", "2", 1, (int)b);
	CHECK(k1 >= 3 && k2 >= 3 && k1 != k2 && other >= 3);
	CHECK(keyctl_call(KEYCTL_LINK, k2, a, 0, 0) == 0);
	int serials[4];
	CHECK(keyctl_call(KEYCTL_READ, a, (unsigned long)serials, sizeof(serials), 0) == 8);
	CHECK(serials[0] == k2 && serials[1] == other);
	/* Reading 6 bytes of two serials copies one and a half. */
	memset(serials, 0, sizeof(serials));
	CHECK(keyctl_call(KEYCTL_READ, a, (unsigned long)serials, 6, 0) == 8);
	CHECK(serials[0] == k2 && (serials[1] & 0xffff) == (other & 0xffff) && (serials[1] >> 16) == 0);
	CHECK(keyctl_call(KEYCTL_CLEAR, a, 0, 0, 0) == 0);
	CHECK(keyctl_call(KEYCTL_READ, a, (unsigned long)serials, sizeof(serials), 0) == 0);
	errno = 0;
	CHECK(keyctl_call(KEYCTL_UNLINK, k2, a, 0, 0) == -1 && errno == ENOENT);
	CHECK(keyctl_call(KEYCTL_UNLINK, k2, b, 0, 0) == 0);

	/* With room in the quota, a keyring holds 508 keys and no more. */
	int fd = open("/proc/sys/kernel/keys/root_maxkeys", O_WRONLY);
	CHECK(fd >= 0 && write(fd, "1000", 4) == 4);
	long big = add_key_call("keyring", "big", NULL, 0, KEY_SPEC_SESSION_KEYRING);
	CHECK(big >= 3);
	for (int i = 0; i < 508; i++) {
		char name[8];
		snprintf(name, sizeof(name), "%d", i);
		if (add_key_call("user", name, "x", 1, (int)big) < 3)
			fail_at(__LINE__, "a link below 509");
	}
	errno = 0;
	long last = add_key_call("user", "508", "x", 1, (int)big);
	int err = errno;
	CHECK(keyctl_call(KEYCTL_CLEAR, big, 0, 0, 0) == 0);
	CHECK(lseek(fd, 0, SEEK_SET) == 0 && write(fd, "200", 3) == 3);
	close(fd);
	CHECK(last == -1 && err == ENFILE);
}

/* uid 1000 holds at most 199 charged keys by default. */
static void case_keys_quota(void)
{
	mount_proc();
	CHECK(keyctl_call(KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0) >= 3);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		if (setresuid(1000, 1000, 1000) != 0 || keyctl_call(KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0) < 3)
			_exit(2);
		long ret;
		int i = 0;
		do {
			char name[8];
			snprintf(name, sizeof(name), "q%d", i++);
			ret = add_key_call("user", name, "x", 1, KEY_SPEC_SESSION_KEYRING);
		} while (ret >= 3 && i < 300);
		if (ret != -1 || errno != EDQUOT)
			_exit(3);
		char buf[4096];
		int fd = open("/proc/key-users", O_RDONLY);
		ssize_t n = fd >= 0 ? read(fd, buf, sizeof(buf) - 1) : -1;
		if (n < 0)
			_exit(4);
		buf[n] = 0;
		char *line = strstr(buf, " 1000: ");
		_exit(line && strstr(line, " 199/200 ") && strstr(line, " 199/200 ") < strchr(line, '\n') ? 0 : 5);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* Root's listing skips a key it may not view (another uid: the keys
	 * above may still be on their way out). */
	int to_parent[2], to_child[2];
	CHECK(pipe(to_parent) == 0 && pipe(to_child) == 0);
	child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		int k = -1;
		char c;
		if (setresuid(1001, 1001, 1001) == 0 && keyctl_call(KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0) >= 3)
			k = (int)add_key_call("user", "hidden", "x", 1, KEY_SPEC_SESSION_KEYRING);
		if (write(to_parent[1], &k, sizeof(k)) != sizeof(k) || read(to_child[0], &c, 1) < 0)
			_exit(2);
		_exit(0);
	}
	int hidden;
	char line[256];
	CHECK(read(to_parent[0], &hidden, sizeof(hidden)) == sizeof(hidden) && hidden >= 3);
	proc_keys_line(hidden, line, sizeof(line));
	CHECK(write(to_child[1], "x", 1) == 1);
	CHECK(waitpid(child, &status, 0) == child);
	CHECK(line[0] == 0);
	long k = add_key_call("user", "mine", "x", 1, KEY_SPEC_SESSION_KEYRING);
	CHECK(k >= 3);
	proc_keys_line(k, line, sizeof(line));
	CHECK(line[0] != 0);
}

/* A request with callout information and no program: the helper's error,
 * then the negative key refuses at once. */
static void case_keys_request_without_program(void)
{
	CHECK(keyctl_call(KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0) >= 3);
	errno = 0;
	CHECK(request_key_call("user", "absent", "info", KEY_SPEC_SESSION_KEYRING) == -1 && errno != 0);
	errno = 0;
	CHECK(request_key_call("user", "absent", "info", KEY_SPEC_SESSION_KEYRING) == -1 && errno == ENOKEY);
}

/* The lines /sbin/request-key logged for one key serial. */
static int request_key_runs(long serial, char *last, size_t size)
{
	char want[24], buf[4096];
	snprintf(want, sizeof(want), "create|%ld|", serial);
	int fd = open("/tmp/request_key.log", O_RDONLY);
	if (fd < 0)
		return 0;
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n < 0)
		return 0;
	buf[n] = 0;
	int runs = 0;
	for (char *p = buf; *p;) {
		char *end = strchr(p, '\n');
		if (end)
			*end = 0;
		if (!strncmp(p, want, strlen(want))) {
			runs++;
			size_t len = strlen(p) < size - 1 ? strlen(p) : size - 1;
			memcpy(last, p, len);
			last[len] = 0;
		}
		if (!end)
			break;
		p = end + 1;
	}
	return runs;
}

static void case_keys_request_program(void)
{
	CHECK(keyctl_call(KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0) >= 3);
	long session = keyctl_call(KEYCTL_GET_KEYRING_ID, (unsigned long)KEY_SPEC_SESSION_KEYRING, 0, 0, 0);
	CHECK(session >= 3);
	unlink("/tmp/request_key.log");
	CHECK(symlink("/utest/request_key", "/sbin/request-key") == 0);

	/* "ok..." is made from the callout; the program saw the requester's rings. */
	long k = request_key_call("user", "made", "ok-made", KEY_SPEC_SESSION_KEYRING);
	CHECK(k >= 3);
	char buf[64] = {0}, line[256] = "", want[256];
	CHECK(keyctl_call(KEYCTL_READ, k, (unsigned long)buf, sizeof(buf), 0) == 7 && !memcmp(buf, "ok-made", 7));
	CHECK(request_key_runs(k, line, sizeof(line)) == 1);
	snprintf(want, sizeof(want), "create|%ld|%d|%d|0|0|%ld|", k, (int)getuid(), (int)getgid(), session);
	CHECK(!strcmp(line, want));
	/* Found again without a run. */
	CHECK(request_key_call("user", "made", "ok-made", KEY_SPEC_SESSION_KEYRING) == k);
	CHECK(request_key_runs(k, line, sizeof(line)) == 1);

	/* Negated: the call gives the key without waiting for it to be
	 * positive; in @s the negative key answers searches and the retry. */
	long neg = request_key_call("user", "refused", "nope", KEY_SPEC_SESSION_KEYRING);
	CHECK(neg >= 3 && neg != k);
	errno = 0;
	CHECK(keyctl_call(KEYCTL_SEARCH, (unsigned long)KEY_SPEC_SESSION_KEYRING, (unsigned long)"user",
			  (unsigned long)"refused", 0) == -1 && errno == ENOKEY);
	int fd = open("/tmp/request_key.log", O_RDONLY);
	CHECK(fd >= 0);
	ssize_t before = read(fd, buf, sizeof(buf));
	close(fd);
	errno = 0;
	CHECK(request_key_call("user", "refused", "nope", KEY_SPEC_SESSION_KEYRING) == -1 && errno == ENOKEY);
	fd = open("/tmp/request_key.log", O_RDONLY);
	CHECK(fd >= 0);
	CHECK(read(fd, buf, sizeof(buf)) == before);
	close(fd);

	/* Two racing requesters: one run, one key for both. */
	int pipes[2];
	CHECK(pipe(pipes) == 0);
	pid_t kids[2];
	for (int i = 0; i < 2; i++) {
		kids[i] = fork();
		if (kids[i] == 0) {
			long got = request_key_call("user", "raced", "ok-slow", KEY_SPEC_SESSION_KEYRING);
			(void)!write(pipes[1], &got, sizeof(got));
			_exit(got >= 3 ? 0 : 1);
		}
	}
	long got[2] = {0, 0};
	for (int i = 0; i < 2; i++) {
		int status = -1;
		CHECK(waitpid(kids[i], &status, 0) == kids[i] && WIFEXITED(status) && WEXITSTATUS(status) == 0);
		CHECK(read(pipes[0], &got[i], sizeof(got[i])) == sizeof(got[i]));
	}
	close(pipes[0]);
	close(pipes[1]);
	CHECK(got[0] == got[1] && got[0] >= 3);
	CHECK(request_key_runs(got[0], line, sizeof(line)) == 1);
	CHECK(unlink("/sbin/request-key") == 0);
}

/* The 32-bit calls give the 64-bit results. */
static void case_keys_ia32(void)
{
	char out[256];
	pid_t pid;
	char *const argv[] = {"ia32_keys", NULL};
	int status = run_captured_argv("/utest/ia32_keys", argv, out, sizeof(out), &pid);
	if (strcmp(out, "ia32_keys: ok\n") != 0)
		say("utest: ia32_keys: status %#x, got \"%s\"\n", status, out);
	CHECK(strcmp(out, "ia32_keys: ok\n") == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* After exec the process keyring is gone and the session keyring stays. */
#define KEYS_AFTER_EXEC_ARG "--keys-after-exec"
static void keys_after_exec(const char *session)
{
	errno = 0;
	int gone = keyctl_call(KEYCTL_GET_KEYRING_ID, (unsigned long)KEY_SPEC_PROCESS_KEYRING, 0, 0, 0) == -1 &&
		   errno == ENOKEY;
	long now = keyctl_call(KEYCTL_GET_KEYRING_ID, (unsigned long)KEY_SPEC_SESSION_KEYRING, 0, 0, 0);
	_exit(gone && now == atol(session) ? 0 : 1);
}

static void case_keys_across_exec(void)
{
	CHECK(keyctl_call(KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0) >= 3);
	pid_t pid = fork();
	if (pid == 0) {
		long proc = keyctl_call(KEYCTL_GET_KEYRING_ID, (unsigned long)KEY_SPEC_PROCESS_KEYRING, 1, 0, 0);
		long session = keyctl_call(KEYCTL_GET_KEYRING_ID, (unsigned long)KEY_SPEC_SESSION_KEYRING, 0, 0, 0);
		if (proc < 3 || session < 3)
			_exit(2);
		char arg[24];
		snprintf(arg, sizeof(arg), "%ld", session);
		char *const argv[] = {start.argv0, KEYS_AFTER_EXEC_ARG, arg, NULL};
		execv(start.argv0, argv);
		_exit(3);
	}
	int status = -1;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* UDP and UDP-Lite over the loopback. */
static struct sockaddr_in udp_loop_addr(unsigned short port)
{
	struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port), .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
	return a;
}

/* Brings lo up (with 127.0.0.1); its MTU. */
static int udp_loopback_up(void)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	struct ifreq ifr;
	CHECK(ifreq_call(fd, SIOCGIFFLAGS, &ifr, "lo") == 0);
	ifr.ifr_flags |= IFF_UP;
	CHECK(ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
	CHECK(ifreq_call(fd, SIOCGIFMTU, &ifr, "lo") == 0);
	close(fd);
	return ifr.ifr_mtu;
}

/* A socket bound to 127.0.0.1 on an automatic port; its address in *a. */
static int udp_bound(int protocol, struct sockaddr_in *a)
{
	udp_loopback_up();
	int fd = socket(AF_INET, SOCK_DGRAM, protocol);
	CHECK(fd >= 0);
	*a = udp_loop_addr(0);
	CHECK(bind(fd, (struct sockaddr *)a, sizeof(*a)) == 0);
	socklen_t len = sizeof(*a);
	CHECK(getsockname(fd, (struct sockaddr *)a, &len) == 0 && a->sin_port != 0);
	return fd;
}

/* Whether /proc/net/NAME lists a line holding text. */
static int proc_net_lists(const char *name, const char *text)
{
	char path[64], line[256];
	mount_proc();
	snprintf(path, sizeof(path), "/proc/net/%s", name);
	FILE *f = fopen(path, "r");
	CHECK(f != NULL);
	int found = 0;
	CHECK(fgets(line, sizeof(line), f) && strncmp(line, "  sl  local_address", 19) == 0);
	CHECK(strlen(line) == 128);
	while (fgets(line, sizeof(line), f)) {
		CHECK(strlen(line) == 128);
		if (strstr(line, text))
			found = 1;
	}
	fclose(f);
	return found;
}

/* Protocol 0 is UDP: the socket is listed in /proc/net/udp, and datagrams
 * go both ways with their source address, connected or not. */
static void case_udp_loopback(void)
{
	udp_loopback_up();
	int srv = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(srv >= 0);
	struct sockaddr_in a53 = udp_loop_addr(53);
	CHECK(bind(srv, (struct sockaddr *)&a53, sizeof(a53)) == 0);
	CHECK(proc_net_lists("udp", "0100007F:0035"));
	CHECK(!proc_net_lists("udplite", "0100007F:0035"));

	struct sockaddr_in ca;
	int cli = udp_bound(0, &ca);
	CHECK(sendto(cli, "ping", 4, 0, (struct sockaddr *)&a53, sizeof(a53)) == 4);
	char buf[16];
	struct sockaddr_in from;
	socklen_t flen = sizeof(from);
	CHECK(recvfrom(srv, buf, sizeof(buf), 0, (struct sockaddr *)&from, &flen) == 4 && !memcmp(buf, "ping", 4));
	CHECK(flen == sizeof(from) && from.sin_port == ca.sin_port && from.sin_addr.s_addr == htonl(INADDR_LOOPBACK));
	/* An empty datagram is one too. */
	CHECK(sendto(cli, "", 0, 0, (struct sockaddr *)&a53, sizeof(a53)) == 0);
	CHECK(recv(srv, buf, sizeof(buf), 0) == 0);
	CHECK(sendto(srv, "pong!", 5, 0, (struct sockaddr *)&from, flen) == 5);
	/* A short buffer truncates and says so. */
	struct iovec iov = {buf, 3};
	struct msghdr m = {.msg_iov = &iov, .msg_iovlen = 1};
	CHECK(recvmsg(cli, &m, 0) == 3 && (m.msg_flags & MSG_TRUNC) && !memcmp(buf, "pon", 3));

	CHECK(connect(cli, (struct sockaddr *)&a53, sizeof(a53)) == 0);
	CHECK(send(cli, "again", 5, 0) == 5);
	/* The first datagram's payload length; a peek leaves it queued. */
	int queued = -1;
	CHECK(ioctl(srv, FIONREAD, &queued) == 0 && queued == 5);
	CHECK(recv(srv, buf, sizeof(buf), MSG_PEEK) == 5);
	CHECK(recv(srv, buf, sizeof(buf), 0) == 5 && !memcmp(buf, "again", 5));
	CHECK(ioctl(srv, FIONREAD, &queued) == 0 && queued == 0);
	/* A connected socket takes only its peer's datagrams. */
	struct sockaddr_in oa;
	int other = udp_bound(0, &oa);
	CHECK(sendto(other, "x", 1, 0, (struct sockaddr *)&ca, sizeof(ca)) == 1);
	CHECK(sendto(srv, "y", 1, 0, (struct sockaddr *)&ca, sizeof(ca)) == 1);
	CHECK(recv(cli, buf, sizeof(buf), 0) == 1 && buf[0] == 'y');
	CHECK(recv(cli, buf, sizeof(buf), MSG_DONTWAIT) == -1 && errno == EAGAIN);
	close(other);
	close(cli);
	close(srv);
	CHECK(!proc_net_lists("udp", "0100007F:0035"));
}

/* The send call's refusals. */
static void case_udp_send_errors(void)
{
	struct sockaddr_in a;
	int fd = udp_bound(0, &a);
	static char big[65536];
	errno = 0;
	CHECK(send(fd, "x", 1, 0) == -1 && errno == EDESTADDRREQ);
	errno = 0;
	CHECK(sendto(fd, big, sizeof(big), 0, (struct sockaddr *)&a, sizeof(a)) == -1 && errno == EMSGSIZE);
	errno = 0;
	CHECK(sendto(fd, "x", 1, MSG_OOB, (struct sockaddr *)&a, sizeof(a)) == -1 && errno == EOPNOTSUPP);
	errno = 0;
	CHECK(sendto(fd, "x", 1, 0, (struct sockaddr *)&a, 8) == -1 && errno == EINVAL);
	struct sockaddr_in zero_port = udp_loop_addr(0);
	errno = 0;
	CHECK(sendto(fd, "x", 1, 0, (struct sockaddr *)&zero_port, sizeof(zero_port)) == -1 && errno == EINVAL);
	/* A connected socket hears of a closed port: the port unreachable
	 * that comes back is its error. */
	int conn = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in closed = udp_loop_addr(9);
	struct timeval tv = {2, 0};
	CHECK(conn >= 0 && setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0);
	CHECK(connect(conn, (struct sockaddr *)&closed, sizeof(closed)) == 0);
	CHECK(send(conn, "x", 1, 0) == 1);
	char one;
	errno = 0;
	CHECK(recv(conn, &one, 1, 0) == -1 && errno == ECONNREFUSED);
	close(conn);
	/* Coverage options belong to UDP-Lite. */
	int v = 20;
	errno = 0;
	CHECK(setsockopt(fd, IPPROTO_UDP, UDPLITE_SEND_CSCOV_NR, &v, sizeof(v)) == -1 && errno == ENOPROTOOPT);
	errno = 0;
	CHECK(setsockopt(fd, IPPROTO_UDP, UDP_CORK, &v, 2) == -1 && errno == EINVAL);
	close(fd);
}

/* Corked sends leave as one datagram when the cork comes off. */
static void case_udp_cork(void)
{
	struct sockaddr_in ra, sa;
	int rx = udp_bound(0, &ra), tx = udp_bound(0, &sa);
	int on = 1, off = 0;
	CHECK(setsockopt(tx, IPPROTO_UDP, UDP_CORK, &on, sizeof(on)) == 0);
	CHECK(sendto(tx, "ab", 2, 0, (struct sockaddr *)&ra, sizeof(ra)) == 2);
	CHECK(sendto(tx, "cd", 2, 0, NULL, 0) == 2);
	char buf[16];
	CHECK(recv(rx, buf, sizeof(buf), MSG_DONTWAIT) == -1 && errno == EAGAIN);
	CHECK(setsockopt(tx, IPPROTO_UDP, UDP_CORK, &off, sizeof(off)) == 0);
	CHECK(recv(rx, buf, sizeof(buf), 0) == 4 && !memcmp(buf, "abcd", 4));
	/* MSG_MORE collects the same way. */
	CHECK(sendto(tx, "e", 1, MSG_MORE, (struct sockaddr *)&ra, sizeof(ra)) == 1);
	CHECK(sendto(tx, "f", 1, 0, (struct sockaddr *)&ra, sizeof(ra)) == 1);
	CHECK(recv(rx, buf, sizeof(buf), 0) == 2 && !memcmp(buf, "ef", 2));
	socklen_t len = sizeof(on);
	CHECK(getsockopt(tx, IPPROTO_UDP, UDP_CORK, &on, &len) == 0 && on == 0 && len == sizeof(on));
	close(rx);
	close(tx);
}

/* UDP-Lite coverage: a partial one is refused by a receiver that asked
 * for full coverage, accepted by one whose minimum it meets. */
static void case_udplite_coverage(void)
{
	struct sockaddr_in full_a, min_a, any_a, tx_a;
	int full = udp_bound(IPPROTO_UDPLITE, &full_a), min20 = udp_bound(IPPROTO_UDPLITE, &min_a);
	int any = udp_bound(IPPROTO_UDPLITE, &any_a), tx = udp_bound(IPPROTO_UDPLITE, &tx_a);
	int zero = 0, twenty = 20, five = 5, got;
	socklen_t len = sizeof(got);
	CHECK(setsockopt(full, IPPROTO_UDPLITE, UDPLITE_RECV_CSCOV_NR, &zero, sizeof(zero)) == 0);
	CHECK(setsockopt(min20, IPPROTO_UDPLITE, UDPLITE_RECV_CSCOV_NR, &twenty, sizeof(twenty)) == 0);
	CHECK(setsockopt(tx, IPPROTO_UDPLITE, UDPLITE_SEND_CSCOV_NR, &five, sizeof(five)) == 0);
	CHECK(getsockopt(tx, IPPROTO_UDPLITE, UDPLITE_SEND_CSCOV_NR, &got, &len) == 0 && got == 8);
	CHECK(setsockopt(tx, IPPROTO_UDPLITE, UDPLITE_SEND_CSCOV_NR, &twenty, sizeof(twenty)) == 0);

	char data[92], buf[128];
	for (int i = 0; i < (int)sizeof(data); i++)
		data[i] = (char)(i * 3);
	CHECK(sendto(tx, data, sizeof(data), 0, (struct sockaddr *)&full_a, sizeof(full_a)) == sizeof(data));
	CHECK(sendto(tx, data, sizeof(data), 0, (struct sockaddr *)&min_a, sizeof(min_a)) == sizeof(data));
	CHECK(sendto(tx, data, sizeof(data), 0, (struct sockaddr *)&any_a, sizeof(any_a)) == sizeof(data));
	CHECK(recv(min20, buf, sizeof(buf), 0) == sizeof(data) && !memcmp(buf, data, sizeof(data)));
	CHECK(recv(any, buf, sizeof(buf), 0) == sizeof(data) && !memcmp(buf, data, sizeof(data)));
	CHECK(recv(full, buf, sizeof(buf), MSG_DONTWAIT) == -1 && errno == EAGAIN);
	CHECK(proc_net_lists("udplite", ":"));
	close(full);
	close(min20);
	close(any);
	close(tx);
}

/* The largest datagram crosses whole; one byte more is refused locally
 * and, with option 11, leaves an error entry carrying the MTU. */
static void case_udp_largest_datagram(void)
{
	struct sockaddr_in ra, ta;
	int rx = udp_bound(0, &ra), tx = udp_bound(0, &ta);
	int on = 1, rcvbuf = 1 << 20;
	CHECK(setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf)) == 0);
	CHECK(setsockopt(tx, IPPROTO_IP, IP_RECVERR, &on, sizeof(on)) == 0);
	static unsigned char data[65508], back[65536];
	for (int i = 0; i < (int)sizeof(data); i++)
		data[i] = (unsigned char)(i * 7 + (i >> 8));
	CHECK(sendto(tx, data, 65507, 0, (struct sockaddr *)&ra, sizeof(ra)) == 65507);
	CHECK(recv(rx, back, sizeof(back), 0) == 65507 && !memcmp(back, data, 65507));

	errno = 0;
	CHECK(sendto(tx, data, 65508, 0, (struct sockaddr *)&ra, sizeof(ra)) == -1 && errno == EMSGSIZE);
	char control[256];
	struct sockaddr_in off;
	struct iovec iov = {back, sizeof(back)};
	struct msghdr m = {.msg_name = &off, .msg_namelen = sizeof(off), .msg_iov = &iov, .msg_iovlen = 1,
			   .msg_control = control, .msg_controllen = sizeof(control)};
	CHECK(recvmsg(tx, &m, MSG_ERRQUEUE) >= 0);
	struct cmsghdr *c = CMSG_FIRSTHDR(&m);
	CHECK(c && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR_CMSG);
	struct sock_ee_record ee;
	memcpy(&ee, CMSG_DATA(c), sizeof(ee));
	CHECK(ee.ee_errno == EMSGSIZE && ee.ee_origin == SO_EE_ORIGIN_LOCAL_NR);
	CHECK(ee.ee_info == (unsigned)udp_loopback_up());
	CHECK(recvmsg(tx, &m, MSG_ERRQUEUE | MSG_DONTWAIT) == -1 && errno == EAGAIN);
	close(rx);
	close(tx);
}

/* 64-byte datagrams on a connected loopback socket: send, then receive. */
static void case_bench_udp(void)
{
	enum { RUNS = 201 };
	static unsigned long long send_samples[RUNS], recv_samples[RUNS];
	struct sockaddr_in ra, ta;
	int rx = udp_bound(0, &ra), tx = udp_bound(0, &ta);
	CHECK(connect(tx, (struct sockaddr *)&ra, sizeof(ra)) == 0);
	char buf[64] = {0};
	for (int i = 0; i < RUNS; i++) {
		unsigned long long t0 = tsc();
		CHECK(send(tx, buf, sizeof(buf), 0) == sizeof(buf));
		unsigned long long t1 = tsc();
		CHECK(recv(rx, buf, sizeof(buf), 0) == sizeof(buf));
		recv_samples[i] = tsc() - t1;
		send_samples[i] = t1 - t0;
	}
	bench_report("64-byte UDP send, connected loopback", send_samples, RUNS);
	bench_report("64-byte UDP receive, connected loopback", recv_samples, RUNS);
	close(rx);
	close(tx);
}

/* 64 KiB written into a TCP loopback connection and read whole by another
 * process, which says so with one byte back. */
static void bench_tcp_loopback(void)
{
	enum { RUNS = 201, CHUNK = 64 * 1024 };
	static unsigned long long samples[RUNS];
	static char big[CHUNK];
	udp_loopback_up();
	struct sockaddr_in a = udp_loop_addr(0);
	socklen_t len = sizeof(a);
	int ls = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(ls >= 0 && bind(ls, (struct sockaddr *)&a, sizeof(a)) == 0 && listen(ls, 1) == 0);
	CHECK(getsockname(ls, (struct sockaddr *)&a, &len) == 0);
	int tx = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(tx >= 0 && connect(tx, (struct sockaddr *)&a, sizeof(a)) == 0);
	int rx = accept(ls, NULL, NULL);
	CHECK(rx >= 0);
	close(ls);
	pid_t sink = fork();
	CHECK(sink >= 0);
	if (sink == 0) {
		close(tx);
		for (;;) {
			size_t got = 0;
			while (got < CHUNK) {
				ssize_t n = read(rx, big, CHUNK - got);
				if (n <= 0)
					_exit(0);
				got += (size_t)n;
			}
			if (write(rx, "k", 1) != 1)
				_exit(1);
		}
	}
	close(rx);
	int i;
	for (i = 0; i < RUNS; i++) {
		char c;
		unsigned long long t0 = tsc();
		size_t put = 0;
		while (put < CHUNK) {
			ssize_t n = write(tx, big + put, CHUNK - put);
			if (n <= 0)
				break;
			put += (size_t)n;
		}
		if (put < CHUNK || read(tx, &c, 1) != 1)
			break;
		samples[i] = tsc() - t0;
	}
	CHECK(i == RUNS);
	close(tx);
	CHECK(waitpid(sink, NULL, 0) == sink);
	if (i)
		bench_report("64 KiB written and read over TCP loopback", samples, i);
}

/* The TCP ioctls from a 32-bit program (see ia32_tcp_ioctls.c). */
static void case_ia32_tcp_ioctls(void)
{
	udp_loopback_up();
	run_ia32_checker("ia32_tcp_ioctls");
}

/* Datagrams echoed by a host program through user networking's 10.0.2.2
 * (port in "udp_echo_port="): 8192 bytes a number of times, then sizes
 * from 1 to 65507, each back byte for byte. */
static void case_udp_host_echo(void)
{
	const char *port = getenv("udp_echo_port");
	CHECK(port != NULL);
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	int rcvbuf = 1 << 20;
	struct timeval tv = {2, 0};
	CHECK(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf)) == 0);
	CHECK(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0);
	struct sockaddr_in host = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(port))};
	host.sin_addr.s_addr = htonl(0x0a000202);
	static unsigned char out[65507], back[65536];
	static const int sizes[] = {8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 1, 2, 7, 8, 100, 1471, 1472, 1473,
				    1480, 2000, 2952, 2953, 4096, 16384, 32768, 65000, 65506, 65507};
	for (unsigned i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) {
		int n = sizes[i];
		for (int j = 0; j < n; j++)
			out[j] = (unsigned char)(j * 13 + i);
		int got = -1;
		/* User networking may drop a datagram: a few tries each. */
		for (int tries = 0; tries < 5 && got != n; tries++) {
			CHECK(sendto(fd, out, n, 0, (struct sockaddr *)&host, sizeof(host)) == n);
			struct sockaddr_in from;
			socklen_t flen = sizeof(from);
			got = recvfrom(fd, back, sizeof(back), 0, (struct sockaddr *)&from, &flen);
			CHECK(got >= 0 || errno == EAGAIN);
			if (got >= 0)
				CHECK(from.sin_addr.s_addr == host.sin_addr.s_addr && from.sin_port == host.sin_port);
		}
		if (got != n || memcmp(out, back, n)) {
			say("udp_host_echo: %d bytes came back as %d\n", n, got);
			CHECK(!"echo byte for byte");
		}
	}
	close(fd);
}

/* Multicast memberships of a socket: twenty groups, one join per group and
 * interface, leaving what was never joined, ten sources per membership,
 * and a filter read into less room than it holds. */
static short mc_lo_flags = -1;
static int mc_lo_up(void)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	struct ifreq ifr;
	if (fd < 0 || ifreq_call(fd, SIOCGIFFLAGS, &ifr, "lo"))
		return -1;
	if (mc_lo_flags == -1)
		mc_lo_flags = ifr.ifr_flags;
	ifr.ifr_flags |= IFF_UP;
	if (ioctl(fd, SIOCSIFFLAGS, &ifr) || ifreq_call(fd, SIOCGIFINDEX, &ifr, "lo"))
		return -1;
	close(fd);
	return ifr.ifr_ifindex;
}

/* Later cases expect lo as the boot left it. */
static void mc_lo_restore(void)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	struct ifreq ifr;
	if (mc_lo_flags != -1 && fd >= 0 && ifreq_call(fd, SIOCGIFFLAGS, &ifr, "lo") == 0) {
		ifr.ifr_flags = mc_lo_flags;
		CHECK(ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
	}
	if (fd >= 0)
		close(fd);
	mc_lo_flags = -1;
}

static int mc_set(int s, int opt, const void *v, socklen_t len)
{
	return setsockopt(s, IPPROTO_IP, opt, v, len) == 0 ? 0 : -errno;
}

static uint32_t mc_addr(unsigned a, unsigned b, unsigned c, unsigned d) { return htonl(a << 24 | b << 16 | c << 8 | d); }

static void case_ipv4_multicast_memberships(void)
{
	struct stat st;
	if (stat("/proc/self", &st) != 0)
		CHECK(mount("proc", "/proc", "proc", 0, NULL) == 0);
	int lo = mc_lo_up();
	CHECK(lo > 0);
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(s >= 0);
	struct ip_mreqn_record mr = {mc_addr(10, 1, 1, 1), 0, lo};
	CHECK(mc_set(s, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) == -EINVAL);
	for (unsigned i = 0; i < 20; i++) {
		mr.imr_multiaddr = mc_addr(239, 9, 0, i);
		CHECK(mc_set(s, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) == 0);
	}
	mr.imr_multiaddr = mc_addr(239, 9, 1, 0);
	CHECK(mc_set(s, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) == -ENOBUFS);
	mr.imr_multiaddr = mc_addr(239, 9, 0, 3);
	CHECK(mc_set(s, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) == -EADDRINUSE);
	CHECK(mc_set(s, IP_DROP_MEMBERSHIP, &mr, sizeof(mr)) == 0);
	CHECK(mc_set(s, IP_DROP_MEMBERSHIP, &mr, sizeof(mr)) == -EADDRNOTAVAIL);
	char text[4096];
	CHECK(sys_text("/proc/net/igmp", text, sizeof(text)) == 0);
	CHECK(strstr(text, "\t\t\t\t040009EF     1 0:") != NULL && strstr(text, "030009EF") == NULL);
	close(s);
	CHECK(sys_text("/proc/net/igmp", text, sizeof(text)) == 0 && strstr(text, "040009EF") == NULL);

	/* Ten sources, joined by the interface's address; an eleventh is refused. */
	s = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(s >= 0);
	struct ip_mreq_source_record ms = {mc_addr(239, 1, 2, 3), mc_addr(127, 0, 0, 1), 0};
	for (unsigned i = 1; i <= 10; i++) {
		ms.imr_sourceaddr = mc_addr(10, 0, 0, i);
		CHECK(mc_set(s, IP_ADD_SOURCE_MEMBERSHIP, &ms, sizeof(ms)) == 0);
	}
	ms.imr_sourceaddr = mc_addr(10, 0, 0, 11);
	CHECK(mc_set(s, IP_ADD_SOURCE_MEMBERSHIP, &ms, sizeof(ms)) == -ENOBUFS);
	CHECK(sys_text("/proc/net/mcfilter", text, sizeof(text)) == 0);
	CHECK(strstr(text, "0xef010203 0x0a00000a      1      0") != NULL);

	/* A whole filter of five, read back into room for two. */
	uint32_t f[4 + 5] = {mc_addr(239, 1, 2, 3), mc_addr(127, 0, 0, 1), 1, 5};
	for (unsigned i = 0; i < 5; i++)
		f[4 + i] = mc_addr(10, 0, 1, i + 1);
	CHECK(mc_set(s, IP_MSFILTER, f, sizeof(f)) == 0);
	uint32_t out[4 + 2] = {mc_addr(239, 1, 2, 3), mc_addr(127, 0, 0, 1), 0, 2};
	socklen_t len = sizeof(out);
	CHECK(getsockopt(s, IPPROTO_IP, IP_MSFILTER, out, &len) == 0);
	CHECK(len == IP_MSFILTER_RECORD_SIZE(2) && out[3] == 5 && out[2] == 1);
	CHECK(out[4] == mc_addr(10, 0, 1, 1) && out[5] == mc_addr(10, 0, 1, 2));
	close(s);
	mc_lo_restore();
}

/* The group filter option from a 32-bit program (ia32_mc_filter.c). */
static void case_ipv4_multicast_ia32_filter(void)
{
	CHECK(mc_lo_up() == 1);
	char out[256];
	pid_t pid;
	int status = run_captured("/utest/ia32_mc_filter", out, sizeof(out), &pid);
	if (strcmp(out, "ia32_mc_filter: ok\n") != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
		say("utest: ipv4_multicast_ia32_filter: status %#x, got \"%s\"\n", status, out);
	CHECK(strcmp(out, "ia32_mc_filter: ok\n") == 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	mc_lo_restore();
}

/* eth0 at 192.0.2.1/24 joins 239.1.2.3 and stays a while for the peer. */
static void case_igmp_eth0_join(void)
{
	struct stat st;
	if (stat("/proc/self", &st) != 0)
		CHECK(mount("proc", "/proc", "proc", 0, NULL) == 0);
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "eth0");
	struct sockaddr_in *sin = (struct sockaddr_in *)&ifr.ifr_addr;
	sin->sin_family = AF_INET;
	sin->sin_addr.s_addr = mc_addr(192, 0, 2, 1);
	CHECK(ioctl(fd, SIOCSIFADDR, &ifr) == 0);
	CHECK(ifreq_call(fd, SIOCGIFFLAGS, &ifr, "eth0") == 0);
	ifr.ifr_flags |= IFF_UP;
	CHECK(ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
	CHECK(ifreq_call(fd, SIOCGIFINDEX, &ifr, "eth0") == 0);
	sleep(1);
	say("utest: igmp: joining\n");
	struct ip_mreqn_record mr = {mc_addr(239, 1, 2, 3), 0, ifr.ifr_ifindex};
	CHECK(mc_set(fd, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) == 0);
	char text[2048];
	sleep(2);
	CHECK(sys_text("/proc/net/igmp", text, sizeof(text)) == 0);
	say("%s", text);
	for (int i = 0; i < 30; i++) {
		sleep(1);
		CHECK(sys_text("/proc/net/igmp", text, sizeof(text)) == 0);
		if (strstr(text, "V1"))
			break;
	}
	say("%s", text);
	CHECK(strstr(text, "V1") != NULL);
	sleep(12);
	close(fd);
}

/* The receive filter of eth0 against the frame harness: in each mode the
 * peer sends frames to a foreign unicast address (kind 1), a multicast
 * group nobody joined (2), a joined group (3) and eth0's own address (4),
 * then a broadcast marker; a packet socket counts what was handed up. */
static void case_eth0_drops_foreign_frames(void)
{
	enum { PER_KIND = 10 };
	static const struct {
		const char *mode;
		short flags;
		int want[5]; /* by kind; 0 unused */
	} phases[] = {
		{"off", 0, {0, 0, 0, PER_KIND, PER_KIND}},
		{"allmulti", IFF_ALLMULTI, {0, 0, PER_KIND, PER_KIND, PER_KIND}},
		{"promisc", IFF_PROMISC, {0, PER_KIND, PER_KIND, PER_KIND, PER_KIND}},
	};
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "eth0");
	struct sockaddr_in *sin = (struct sockaddr_in *)&ifr.ifr_addr;
	sin->sin_family = AF_INET;
	sin->sin_addr.s_addr = mc_addr(192, 0, 2, 1);
	CHECK(ioctl(fd, SIOCSIFADDR, &ifr) == 0);
	CHECK(ifreq_call(fd, SIOCGIFFLAGS, &ifr, "eth0") == 0);
	short base = (short)((ifr.ifr_flags | IFF_UP) & ~(IFF_PROMISC | IFF_ALLMULTI));
	ifr.ifr_flags = base;
	CHECK(ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
	CHECK(ifreq_call(fd, SIOCGIFINDEX, &ifr, "eth0") == 0);
	int ifindex = ifr.ifr_ifindex;
	/* 239.1.2.3 is the group of 01:00:5e:01:02:03. */
	struct ip_mreqn_record mr = {mc_addr(239, 1, 2, 3), 0, ifindex};
	CHECK(mc_set(fd, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) == 0);
	int ps = socket(17, SOCK_RAW, htons(0x88b5));
	CHECK(ps >= 0);
	struct link_addr at = {.family = 17, .protocol = htons(0x88b5), .ifindex = ifindex};
	CHECK(bind(ps, (struct sockaddr *)&at, sizeof(at)) == 0);
	for (unsigned p = 0; p < sizeof(phases) / sizeof(phases[0]); p++) {
		CHECK(ifreq_call(fd, SIOCGIFFLAGS, &ifr, "eth0") == 0);
		ifr.ifr_flags = (short)(base | phases[p].flags);
		CHECK(ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
		say("utest: rx_filter: %s\n", phases[p].mode);
		int got[5] = {0}, marker = 0;
		while (!marker) {
			struct pollfd pfd = {.fd = ps, .events = POLLIN};
			if (poll(&pfd, 1, 30000) != 1)
				break;
			unsigned char frame[128];
			ssize_t n = recv(ps, frame, sizeof(frame), 0);
			if (n < 17 || frame[15] != p)
				continue;
			if (frame[14] == 0)
				marker = 1;
			else if (frame[14] < 5)
				got[frame[14]]++;
		}
		say("utest: rx_filter: %s: %d %d %d %d%s\n", phases[p].mode, got[1], got[2], got[3], got[4],
		    marker ? "" : ", no marker");
		CHECK(marker);
		for (int k = 1; k < 5; k++)
			CHECK(got[k] == phases[p].want[k]);
	}
	ifr.ifr_flags = base;
	CHECK(ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
	close(ps);
	close(fd);
}

/* TCP calls that need no peer: stream protocols other than TCP, options
 * both ways on an unconnected socket, the snapshot's lengths, the
 * congestion control a user may choose, and the calls of a socket that
 * never connected. */
static int tcp_opt(int fd, int name, int value)
{
	return setsockopt(fd, IPPROTO_TCP, name, &value, sizeof(value)) ? -errno : 0;
}

static int tcp_opt_get(int fd, int name)
{
	int value = -12345;
	socklen_t len = sizeof(value);
	CHECK(getsockopt(fd, IPPROTO_TCP, name, &value, &len) == 0 && len == sizeof(value));
	return value;
}

/* What needs no privilege: run as root and as uid 65534. */
static void tcp_unprivileged_calls(void)
{
	mount_proc();
	CHECK(socket(AF_INET, SOCK_STREAM, IPPROTO_UDP) == -1 && errno == EPROTONOSUPPORT);
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(fd >= 0);
	static const struct {
		int name, value, err, read_back;
	} rows[] = {
		{TCP_OPT_MAXSEG, 7, -EINVAL, 536},	   {TCP_OPT_MAXSEG, 32768, -EINVAL, 536},
		{TCP_OPT_MAXSEG, 536, 0, 536},	   {TCP_OPT_DEFER_ACCEPT, 1, 0, 3},
		{TCP_OPT_DEFER_ACCEPT, 10, 0, 12},	   {TCP_OPT_WINDOW_CLAMP, 50, 0, 128},
		{TCP_OPT_WINDOW_CLAMP, 0, 0, 0},	   {TCP_OPT_LINGER2, -5, 0, -1},
		{TCP_OPT_LINGER2, 100, 0, 60},	   {TCP_OPT_KEEPCNT, 128, -EINVAL, 9},
		{TCP_OPT_KEEPCNT, 3, 0, 3},
	};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int err = tcp_opt(fd, rows[i].name, rows[i].value);
		int got = tcp_opt_get(fd, rows[i].name);
		if (err != rows[i].err || got != rows[i].read_back)
			say("utest: option %d = %d: %d, reads %d\n", rows[i].name, rows[i].value, err, got);
		CHECK(err == rows[i].err && got == rows[i].read_back);
	}
	CHECK(tcp_opt(fd, TCP_OPT_INFO, 1) == -ENOPROTOOPT);

	struct tcp_conn_info info;
	socklen_t len = 8;
	CHECK(getsockopt(fd, IPPROTO_TCP, TCP_OPT_INFO, &info, &len) == 0 && len == 8 && info.state == 7);
	unsigned char big[200];
	len = sizeof(big);
	CHECK(getsockopt(fd, IPPROTO_TCP, TCP_OPT_INFO, big, &len) == 0 && len == 104);

	char name[16] = "";
	CHECK(setsockopt(fd, IPPROTO_TCP, TCP_OPT_CONGESTION, "reno", 4) == 0);
	len = sizeof(name);
	CHECK(getsockopt(fd, IPPROTO_TCP, TCP_OPT_CONGESTION, name, &len) == 0 && strcmp(name, "reno") == 0);
	CHECK(setsockopt(fd, IPPROTO_TCP, TCP_OPT_CONGESTION, "nope", 4) == -1 && errno == ENOENT);

	int n = 0;
	CHECK(recv(fd, name, sizeof(name), 0) == -1 && errno == ENOTCONN);
	CHECK(ioctl(fd, TCP_IOCTL_OUTQ, &n) == 0 && n == 0);
	close(fd);
}

static void case_tcp_call_options(void)
{
	mount_proc();
	tcp_unprivileged_calls();
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		CHECK(setgid(65534) == 0 && setuid(65534) == 0);
		tcp_unprivileged_calls();
		_exit(0);
	}
	int status = -1;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);

	char saved[256];
	const char *allowed = "/proc/sys/net/ipv4/tcp_allowed_congestion_control";
	CHECK(sys_text(allowed, saved, sizeof(saved)) == 0);
	CHECK(sys_write(allowed, "cubic") == 0);
	pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		int user = socket(AF_INET, SOCK_STREAM, 0);
		if (user < 0 || setgid(65534) || setuid(65534))
			_exit(2);
		if (setsockopt(user, IPPROTO_TCP, TCP_OPT_CONGESTION, "reno", 4) != -1 || errno != EPERM)
			_exit(3);
		_exit(setsockopt(user, IPPROTO_TCP, TCP_OPT_CONGESTION, "cubic", 5) ? 4 : 0);
	}
	status = -1;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status));
	CHECK(sys_write(allowed, saved) == 0);
	CHECK(WEXITSTATUS(status) == 0);

	int n = 0, listener = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(listener >= 0 && listen(listener, 1) == 0);
	CHECK(ioctl(listener, TCP_IOCTL_INQ, &n) == -1 && errno == EINVAL);
	close(listener);
}

/* TCP between two sockets of this program over the loopback. */
static int tcp_lo_listener(unsigned short *port)
{
	udp_loopback_up();
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(fd >= 0);
	struct sockaddr_in a = udp_loop_addr(*port);
	CHECK(bind(fd, (struct sockaddr *)&a, sizeof(a)) == 0 && listen(fd, 8) == 0);
	socklen_t len = sizeof(a);
	CHECK(getsockname(fd, (struct sockaddr *)&a, &len) == 0);
	*port = ntohs(a.sin_port);
	return fd;
}

static int tcp_lo_connect(int fd, unsigned short port)
{
	struct sockaddr_in a = udp_loop_addr(port);
	return connect(fd, (struct sockaddr *)&a, sizeof(a)) ? -errno : 0;
}

/* A connected pair: the connecting end returned, the accepted one in *peer. */
static int tcp_lo_pair(int *peer)
{
	unsigned short port = 0;
	int l = tcp_lo_listener(&port);
	int c = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(c >= 0 && tcp_lo_connect(c, port) == 0);
	*peer = accept(l, NULL, NULL);
	CHECK(*peer >= 0);
	close(l);
	return c;
}

static struct tcp_conn_info tcp_info_of(int fd)
{
	struct tcp_conn_info info;
	socklen_t len = sizeof(info);
	memset(&info, 0xff, sizeof(info));
	CHECK(getsockopt(fd, IPPROTO_TCP, TCP_OPT_INFO, &info, &len) == 0 && len == sizeof(info));
	return info;
}

/* A counter of /proc/net/netstat or /proc/net/snmp: the row "group: names"
 * is followed by "group: values". */
static long long net_counter(const char *file, const char *group, const char *name)
{
	static char text[16384];
	mount_proc();
	CHECK(sys_text(file, text, sizeof(text)) == 0);
	size_t glen = strlen(group);
	for (char *line = text; line && *line;) {
		char *next = strchr(line, '\n');
		if (!strncmp(line, group, glen) && line[glen] == ':' && next) {
			char *names = line + glen + 1, *values = next + 1 + glen + 1;
			char *vend = strchr(values, '\n');
			if (vend)
				*vend = 0;
			*next = 0;
			for (char *n = strtok(names, " "); n; n = strtok(NULL, " ")) {
				char *end;
				long long v = strtoll(values, &end, 10);
				if (!strcmp(n, name))
					return v;
				values = end;
			}
			return -1;
		}
		line = next ? next + 1 : NULL;
	}
	return -1;
}

static long long tcp_ext(const char *name) { return net_counter("/proc/net/netstat", "TcpExt", name); }

/* Waits up to ms for events on fd; the events seen. */
static int tcp_wait_for(int fd, short events, int ms)
{
	struct pollfd p = {fd, events, 0};
	return poll(&p, 1, ms) == 1 ? p.revents : 0;
}

static int tcp_recv_err(int fd)
{
	char c;
	tcp_wait_for(fd, POLLIN, 2000);
	ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
	return n < 0 ? -errno : (int)n;
}

/* The ports of fd's address and of its peer's. */
static void tcp_ports(int fd, unsigned short *local, unsigned short *remote)
{
	struct sockaddr_in a;
	socklen_t len = sizeof(a);
	CHECK(getsockname(fd, (struct sockaddr *)&a, &len) == 0);
	*local = ntohs(a.sin_port);
	len = sizeof(a);
	CHECK(getpeername(fd, (struct sockaddr *)&a, &len) == 0);
	*remote = ntohs(a.sin_port);
}

/* The state of the /proc/net/tcp row between two ports of 127.0.0.1, -1
 * without one. */
static int tcp_row_state(unsigned short local, unsigned short remote)
{
	char want[64], text[16384];
	snprintf(want, sizeof(want), "0100007F:%04X 0100007F:%04X ", local, remote);
	mount_proc();
	CHECK(sys_text("/proc/net/tcp", text, sizeof(text)) == 0);
	char *row = strstr(text, want);
	return row ? (int)strtol(row + strlen(want), NULL, 16) : -1;
}

static volatile sig_atomic_t tcp_sigpipes;
static void tcp_on_sigpipe(int sig)
{
	(void)sig;
	tcp_sigpipes++;
}

static void tcp_set_linger(int fd, int on, int secs)
{
	struct linger lg = {on, secs};
	CHECK(setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) == 0);
}

/* The ends of a connection over the loopback: refusals, the port that gets
 * no answer, resets and what the other end reads after them. */
static void case_tcp_loopback_ends(void)
{
	long long out_rsts = net_counter("/proc/net/snmp", "Tcp", "OutRsts");
	unsigned short port = 0;
	int l = tcp_lo_listener(&port);
	close(l);
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(fd >= 0 && tcp_lo_connect(fd, port) == -ECONNREFUSED);
	close(fd);
	CHECK(net_counter("/proc/net/snmp", "Tcp", "OutRsts") == out_rsts + 1);

	/* Port 179 without a listener: no reset, the connect keeps trying. */
	fd = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(fd >= 0 && fcntl(fd, F_SETFL, O_NONBLOCK) == 0);
	CHECK(tcp_lo_connect(fd, 179) == -EINPROGRESS);
	usleep(300000);
	CHECK(tcp_lo_connect(fd, 179) == -EALREADY);
	CHECK(tcp_info_of(fd).state == 2);
	close(fd);
	CHECK(net_counter("/proc/net/snmp", "Tcp", "OutRsts") == out_rsts + 1);

	/* A reset to a closed port is never answered. */
	int raw = socket(AF_INET, SOCK_RAW, IPPROTO_TCP);
	CHECK(raw >= 0);
	unsigned char seg[20] = {0x9c, 0x40, 0x9c, 0x41, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x04, 0x10, 0x00};
	uint32_t sum = 0x7f00 + 0x0001 + 0x7f00 + 0x0001 + IPPROTO_TCP + sizeof(seg);
	for (size_t i = 0; i < sizeof(seg); i += 2)
		sum += (seg[i] << 8) | seg[i + 1];
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	seg[16] = (unsigned char)(~sum >> 8);
	seg[17] = (unsigned char)~sum;
	struct sockaddr_in to = udp_loop_addr(0);
	long long in_segs = net_counter("/proc/net/snmp", "Tcp", "InSegs");
	CHECK(sendto(raw, seg, sizeof(seg), 0, (struct sockaddr *)&to, sizeof(to)) == sizeof(seg));
	usleep(100000);
	CHECK(net_counter("/proc/net/snmp", "Tcp", "InSegs") == in_segs + 1);
	CHECK(net_counter("/proc/net/snmp", "Tcp", "OutRsts") == out_rsts + 1);
	close(raw);

	/* The peer aborts: a reset is read once, then sending breaks the pipe. */
	struct sigaction sa = {.sa_handler = tcp_on_sigpipe}, old;
	CHECK(sigaction(SIGPIPE, &sa, &old) == 0);
	int peer, c = tcp_lo_pair(&peer);
	tcp_set_linger(peer, 1, 0);
	close(peer);
	CHECK(tcp_recv_err(c) == -ECONNRESET);
	tcp_sigpipes = 0;
	CHECK(send(c, "x", 1, 0) == -1 && errno == EPIPE && tcp_sigpipes == 1);
	CHECK(send(c, "x", 1, MSG_NOSIGNAL) == -1 && errno == EPIPE && tcp_sigpipes == 1);
	CHECK(tcp_info_of(c).state == 7);
	close(c);
	CHECK(sigaction(SIGPIPE, &old, NULL) == 0);

	/* Closing with unread data, or with a zero linger, resets the peer. */
	static const struct {
		const char *counter;
		int unread, linger;
	} aborts[] = {{"TCPAbortOnClose", 1, 0}, {"TCPAbortOnData", 0, 1}};
	for (size_t i = 0; i < sizeof(aborts) / sizeof(aborts[0]); i++) {
		long long before = tcp_ext(aborts[i].counter);
		c = tcp_lo_pair(&peer);
		if (aborts[i].unread) {
			CHECK(send(c, "u", 1, 0) == 1);
			CHECK(tcp_wait_for(peer, POLLIN, 2000) & POLLIN);
		}
		if (aborts[i].linger)
			tcp_set_linger(peer, 1, 0);
		close(peer);
		int got = tcp_recv_err(c);
		if (got != -ECONNRESET || tcp_ext(aborts[i].counter) != before + 1)
			say("utest: %s: recv %d, counter %lld -> %lld\n", aborts[i].counter, got, before,
			    tcp_ext(aborts[i].counter));
		CHECK(got == -ECONNRESET && tcp_ext(aborts[i].counter) == before + 1);
		close(c);
	}

	/* Closing after the peer's FIN sends ours: the peer reads the end, no reset. */
	c = tcp_lo_pair(&peer);
	unsigned short local, remote;
	tcp_ports(c, &local, &remote);
	CHECK(shutdown(c, SHUT_WR) == 0);
	CHECK(tcp_recv_err(peer) == 0);
	CHECK(tcp_info_of(peer).state == 8);
	close(peer);
	CHECK(tcp_recv_err(c) == 0);
	usleep(50000);
	CHECK(tcp_row_state(local, remote) == 6);
	close(c);
}

static void lo_set_up(int up)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	struct ifreq ifr;
	CHECK(fd >= 0 && ifreq_call(fd, SIOCGIFFLAGS, &ifr, "lo") == 0);
	ifr.ifr_flags = up ? ifr.ifr_flags | IFF_UP : ifr.ifr_flags & ~IFF_UP;
	CHECK(ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
	close(fd);
}

static long now_ms(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

enum tcp_watched { WATCH_RETRANSMITS, WATCH_PROBES, WATCH_BACKOFF };

/* The times (ms) at which a counter of the snapshot rose, for up to ms or
 * until the connection ended; how many were seen. */
static int tcp_watch(int fd, enum tcp_watched which, long ms, long *at, int max)
{
	long start = now_ms();
	int seen = 0, last = -1;
	while (now_ms() - start < ms && seen < max) {
		struct tcp_conn_info info = tcp_info_of(fd);
		if (info.state == 7)
			break;
		int v = which == WATCH_RETRANSMITS ? info.retransmits
			: which == WATCH_PROBES	   ? info.probes_out
						   : info.backoff;
		/* A count already above 0 at the start rose before we looked. */
		if (last >= 0 && v > last)
			at[seen++] = now_ms();
		last = v;
		usleep(10000);
	}
	return seen;
}

/* Each gap between the times grows on the one before: 1.3 times at least
 * leaves room for a late timer and still fails equal gaps. */
static int gaps_double(const long *at, int n)
{
	for (int i = 2; i < n; i++)
		if ((at[i] - at[i - 1]) * 10 < (at[i - 1] - at[i - 2]) * 13)
			return 0;
	return 1;
}

static void say_times(const char *what, const long *at, int n)
{
	for (int i = 0; i < n; i++)
		say("utest: %s %d at +%ld ms\n", what, i + 1, at[i] - at[0]);
}

/* A peer at 10.9.9.9, an address of lo's alias "lo:9" that can vanish:
 * a route of 10.9.0.0/16 through lo outlives it, so segments still leave
 * and are then lost on the way in. */
static void lost_peer_addr(int add)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "lo:9");
	if (add) {
		struct sockaddr_in *sin = (struct sockaddr_in *)&ifr.ifr_addr;
		sin->sin_family = AF_INET;
		sin->sin_addr.s_addr = htonl(0x0a090909);
		CHECK(ioctl(fd, SIOCSIFADDR, &ifr) == 0);
	} else {
		ifr.ifr_flags = 0;
		CHECK(ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
		/* Cached routes go now, not at the next cache scan. */
		CHECK(sys_write("/proc/sys/net/ipv4/route/flush", "0") == 0);
		usleep(100000);
	}
	close(fd);
}

static void lost_peer_route(int add)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	struct rtentry_record rt;
	memset(&rt, 0, sizeof(rt));
	rt.rt_dst.family = rt.rt_genmask.family = AF_INET;
	rt.rt_dst.addr = htonl(0x0a090000);
	rt.rt_genmask.addr = htonl(0xffff0000);
	rt.rt_flags = RTF_UP;
	rt.rt_dev = (uintptr_t) "lo";
	int ret = ioctl(fd, add ? SIOCADDRT : SIOCDELRT, &rt);
	if (ret)
		say("utest: route %s: errno %d\n", add ? "add" : "delete", errno);
	CHECK(ret == 0);
	close(fd);
}

/* A connection from 127.0.0.1 to 10.9.9.9: the connecting end returned. */
static int lost_peer_pair(int *peer)
{
	udp_loopback_up();
	lost_peer_addr(1);
	lost_peer_route(1);
	int l = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in a = udp_loop_addr(0);
	a.sin_addr.s_addr = htonl(0x0a090909);
	CHECK(l >= 0 && bind(l, (struct sockaddr *)&a, sizeof(a)) == 0 && listen(l, 1) == 0);
	socklen_t len = sizeof(a);
	CHECK(getsockname(l, (struct sockaddr *)&a, &len) == 0);
	int c = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in me = udp_loop_addr(0);
	CHECK(c >= 0 && bind(c, (struct sockaddr *)&me, sizeof(me)) == 0);
	CHECK(connect(c, (struct sockaddr *)&a, sizeof(a)) == 0);
	*peer = accept(l, NULL, NULL);
	CHECK(*peer >= 0);
	close(l);
	return c;
}

/* A peer that vanished: unacknowledged data is sent again at doubling
 * intervals up to tcp_retries2 times and the connection then times out;
 * an idle one with keepalive gives up after its probes; a FIN nobody
 * answers holds LAST-ACK. */
static void case_tcp_lost_peer(void)
{
	mount_proc();
	const char *retries = "/proc/sys/net/ipv4/tcp_retries2";
	char saved[32];
	CHECK(sys_text(retries, saved, sizeof(saved)) == 0 && sys_write(retries, "3") == 0);
	long long aborts = tcp_ext("TCPAbortOnTimeout");
	int peer, c = lost_peer_pair(&peer);
	lost_peer_addr(0);
	CHECK(send(c, "data", 4, 0) == 4);
	long at[8];
	long sent_at = now_ms();
	int n = tcp_watch(c, WATCH_RETRANSMITS, 12000, at, 8);
	int err = tcp_recv_err(c);
	say_times("retransmission", at, n);
	say("utest: lost peer: gave up after %ld ms with %d\n", now_ms() - sent_at, err);
	lost_peer_route(0);
	CHECK(sys_write(retries, saved) == 0);
	CHECK(n == 3 && gaps_double(at, n));
	CHECK(err == -ETIMEDOUT && tcp_ext("TCPAbortOnTimeout") == aborts + 1);
	close(c);
	close(peer);

	c = lost_peer_pair(&peer);
	int on = 1;
	CHECK(setsockopt(c, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) == 0);
	CHECK(tcp_opt(c, TCP_OPT_KEEPIDLE, 1) == 0 && tcp_opt(c, TCP_OPT_KEEPINTVL, 1) == 0);
	CHECK(tcp_opt(c, TCP_OPT_KEEPCNT, 3) == 0);
	lost_peer_addr(0);
	n = tcp_watch(c, WATCH_PROBES, 8000, at, 8);
	err = tcp_recv_err(c);
	say_times("keepalive probe", at, n);
	lost_peer_route(0);
	CHECK(n == 3 && err == -ETIMEDOUT);
	close(c);
	close(peer);

	/* Closing in CLOSE-WAIT sends a FIN; with lo down it goes unanswered
	 * and the row stays in LAST-ACK until lo is back. */
	c = tcp_lo_pair(&peer);
	CHECK(shutdown(c, SHUT_WR) == 0);
	CHECK(tcp_recv_err(peer) == 0);
	CHECK(tcp_info_of(peer).state == 8);
	unsigned short local, remote;
	tcp_ports(peer, &local, &remote);
	lo_set_up(0);
	close(peer);
	usleep(100000);
	int held = tcp_row_state(local, remote);
	lo_set_up(1);
	CHECK(held == 9);
	CHECK(tcp_recv_err(c) == 0);
	long start = now_ms();
	while (tcp_row_state(local, remote) == 9 && now_ms() - start < 5000)
		usleep(20000);
	CHECK(tcp_row_state(local, remote) == -1);
	close(c);
}

/* A reader that stops: the writer probes the zero window at doubling
 * intervals, and everything arrives in order once reading resumes. */
static void case_tcp_zero_window(void)
{
	int peer, c = tcp_lo_pair(&peer);
	CHECK(fcntl(c, F_SETFL, O_NONBLOCK) == 0);
	static unsigned char buf[65536];
	size_t sent = 0;
	for (;;) {
		for (size_t i = 0; i < sizeof(buf); i++)
			buf[i] = (unsigned char)((sent + i) % 251);
		ssize_t n = send(c, buf, sizeof(buf), 0);
		if (n < 0) {
			CHECK(errno == EAGAIN);
			break;
		}
		sent += (size_t)n;
		usleep(20000);
	}
	long at[8];
	int n = tcp_watch(c, WATCH_BACKOFF, 5000, at, 4);
	say_times("zero-window probe", at, n);
	CHECK(n >= 3 && gaps_double(at, n));
	CHECK(tcp_info_of(c).unacked == 0);

	size_t got = 0;
	while (got < sent) {
		CHECK(tcp_wait_for(peer, POLLIN, 3000) & POLLIN);
		ssize_t r = recv(peer, buf, sizeof(buf), MSG_DONTWAIT);
		CHECK(r > 0);
		for (ssize_t i = 0; i < r; i++)
			if (buf[i] != (unsigned char)((got + (size_t)i) % 251)) {
				say("utest: byte %zu is %u\n", got + (size_t)i, buf[i]);
				CHECK(0);
			}
		got += (size_t)r;
	}
	CHECK(got == sent && recv(peer, buf, 1, MSG_DONTWAIT) == -1 && errno == EAGAIN);
	close(c);
	close(peer);
}

/* The calls of a connection over the loopback. */
static void case_tcp_connected_calls(void)
{
	mount_proc();
	udp_loopback_up();
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(fd >= 0);
	struct sockaddr_in a = udp_loop_addr(9);
	CHECK(connect(fd, (struct sockaddr *)&a, 15) == -1 && errno == EINVAL);
	a.sin_family = 10;
	CHECK(connect(fd, (struct sockaddr *)&a, sizeof(a)) == -1 && errno == EAFNOSUPPORT);
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(0xc00002ff);
	CHECK(connect(fd, (struct sockaddr *)&a, sizeof(a)) == -1 && errno == ENETUNREACH);
	CHECK(accept(fd, NULL, NULL) == -1 && errno == EINVAL);
	socklen_t alen = sizeof(a);
	CHECK(getpeername(fd, (struct sockaddr *)&a, &alen) == -1 && errno == ENOTCONN);
	close(fd);

	unsigned short port = 0;
	int l = tcp_lo_listener(&port);
	CHECK(fcntl(l, F_SETFL, O_NONBLOCK) == 0);
	CHECK(accept(l, NULL, NULL) == -1 && errno == EAGAIN);
	fd = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(fd >= 0 && setsockopt(fd, IPPROTO_TCP, TCP_OPT_CONGESTION, "reno", 4) == 0);
	CHECK(tcp_lo_connect(fd, port) == 0 && tcp_lo_connect(fd, port) == -EISCONN);
	char name[16] = "";
	socklen_t len = sizeof(name);
	CHECK(getsockopt(fd, IPPROTO_TCP, TCP_OPT_CONGESTION, name, &len) == 0 && strcmp(name, "reno") == 0);
	CHECK(tcp_opt(fd, TCP_OPT_WINDOW_CLAMP, 0) == -EINVAL);
	CHECK(tcp_wait_for(l, POLLIN, 2000) & POLLIN);
	int peer = accept(l, NULL, NULL);
	CHECK(peer >= 0);
	/* The FIN takes a sequence number but is not a byte to read. */
	CHECK(send(peer, "abcde", 5, 0) == 5 && shutdown(peer, SHUT_WR) == 0);
	CHECK(tcp_wait_for(fd, POLLRDHUP, 2000) & POLLRDHUP);
	CHECK(tcp_wait_for(fd, POLLIN | POLLRDHUP, 0) == (POLLIN | POLLRDHUP));
	int n = -1;
	CHECK(ioctl(fd, TCP_IOCTL_INQ, &n) == 0 && n == 5);
	close(fd);
	close(peer);

	/* Every port of the range in use: no port to connect from. */
	const char *range = "/proc/sys/net/ipv4/ip_local_port_range";
	char saved[64], one[32];
	CHECK(sys_text(range, saved, sizeof(saved)) == 0);
	snprintf(one, sizeof(one), "%u %u", port, port);
	CHECK(sys_write(range, one) == 0);
	fd = socket(AF_INET, SOCK_STREAM, 0);
	int err = tcp_lo_connect(fd, port);
	CHECK(sys_write(range, saved) == 0);
	CHECK(err == -EADDRNOTAVAIL);
	close(fd);

	/* No orphan allowed: a closed connection is reset instead. */
	const char *orphans = "/proc/sys/net/ipv4/tcp_max_orphans";
	CHECK(sys_text(orphans, saved, sizeof(saved)) == 0 && sys_write(orphans, "0") == 0);
	/* Unsent data keeps the FIN back, so the orphan is still in FIN-WAIT-1. */
	fd = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(fd >= 0 && tcp_lo_connect(fd, port) == 0);
	CHECK(tcp_wait_for(l, POLLIN, 2000) & POLLIN);
	peer = accept(l, NULL, NULL);
	CHECK(peer >= 0 && fcntl(fd, F_SETFL, O_NONBLOCK) == 0);
	static char fill[65536];
	while (send(fd, fill, sizeof(fill), 0) > 0)
		usleep(20000);
	close(fd);
	tcp_wait_for(peer, POLLERR, 2000);
	CHECK(sys_write(orphans, saved) == 0);
	err = 0;
	len = sizeof(err);
	CHECK(getsockopt(peer, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == ECONNRESET);
	close(peer);
	close(l);
}

/* The ends of connections with the host's own stack on a tap: the host
 * side is net/ipv4/tests/tcp_tap_boot.py at 192.0.2.254. */
static int tap_connect(unsigned short port)
{
	struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
	a.sin_addr.s_addr = htonl(0xc00002fe);
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(fd >= 0);
	return connect(fd, (struct sockaddr *)&a, sizeof(a)) ? -errno : fd;
}

static void case_tcp_tap_ends(void)
{
	/* The link and the neighbour may still be settling. */
	int err = -ETIMEDOUT;
	for (int tries = 0; tries < 20 && err != -ECONNREFUSED && err < 0; tries++) {
		err = tap_connect(7003);
		if (err != -ECONNREFUSED)
			sleep(1);
	}
	if (err != -ECONNREFUSED)
		say("utest: tcp_tap_ends: connect to a closed port: %d\n", err);
	CHECK(err == -ECONNREFUSED);

	struct sigaction sa = {.sa_handler = tcp_on_sigpipe}, old;
	CHECK(sigaction(SIGPIPE, &sa, &old) == 0);
	int fd = tap_connect(7001);
	CHECK(fd >= 0 && send(fd, "g", 1, 0) == 1);
	CHECK(tcp_recv_err(fd) == -ECONNRESET);
	tcp_sigpipes = 0;
	CHECK(send(fd, "x", 1, 0) == -1 && errno == EPIPE && tcp_sigpipes == 1);
	CHECK(send(fd, "x", 1, MSG_NOSIGNAL) == -1 && errno == EPIPE && tcp_sigpipes == 1);
	close(fd);
	CHECK(sigaction(SIGPIPE, &old, NULL) == 0);

	long long before = tcp_ext("TCPAbortOnClose");
	fd = tap_connect(7002);
	CHECK(fd >= 0 && (tcp_wait_for(fd, POLLIN, 5000) & POLLIN));
	close(fd);
	CHECK(tcp_ext("TCPAbortOnClose") == before + 1);

	before = tcp_ext("TCPAbortOnData");
	fd = tap_connect(7006);
	CHECK(fd >= 0);
	tcp_set_linger(fd, 1, 0);
	close(fd);
	CHECK(tcp_ext("TCPAbortOnData") == before + 1);

	/* A reader that stops: zero-window probes at doubling intervals, and
	 * the host counts every byte once it reads again. */
	fd = tap_connect(7009);
	CHECK(fd >= 0 && fcntl(fd, F_SETFL, O_NONBLOCK) == 0);
	static unsigned char buf[16384];
	size_t sent = 0;
	for (int idle = 0; idle < 10;) {
		for (size_t i = 0; i < sizeof(buf); i++)
			buf[i] = (unsigned char)((sent + i) % 251);
		ssize_t n = send(fd, buf, sizeof(buf), 0);
		CHECK(n > 0 || errno == EAGAIN);
		if (n > 0)
			sent += (size_t)n;
		idle = n > 0 ? 0 : idle + 1;
		usleep(50000);
	}
	long at[8];
	int n = tcp_watch(fd, WATCH_BACKOFF, 5000, at, 4);
	say_times("zero-window probe", at, n);
	CHECK(n >= 3 && gaps_double(at, n));
	CHECK(fcntl(fd, F_SETFL, 0) == 0 && shutdown(fd, SHUT_WR) == 0);
	char count[32] = "";
	CHECK(tcp_wait_for(fd, POLLIN, 60000) & POLLIN);
	CHECK(recv(fd, count, sizeof(count) - 1, 0) > 0);
	if (strtoull(count, NULL, 10) != sent)
		say("utest: tcp_tap_ends: sent %zu, the host read %s\n", sent, count);
	CHECK(strtoull(count, NULL, 10) == sent);
	close(fd);

	/* Held until the host's connects to us are done. */
	int data = tap_connect(7007), idle = tap_connect(7007), ending = tap_connect(7007);
	CHECK(data >= 0 && idle >= 0 && ending >= 0);
	CHECK(tcp_recv_err(ending) == 0 && tcp_info_of(ending).state == 8);
	fd = tap_connect(7005);
	CHECK(fd >= 0);
	char word[8] = "";
	CHECK(tcp_wait_for(fd, POLLIN, 100000) & POLLIN);
	CHECK(recv(fd, word, sizeof(word), 0) == 4 && !memcmp(word, "done", 4));
	close(fd);

	/* Then the host deletes its address: data is sent again three times at
	 * doubling intervals, the idle connection probed three times. */
	const char *retries = "/proc/sys/net/ipv4/tcp_retries2";
	char saved[32];
	mount_proc();
	CHECK(sys_text(retries, saved, sizeof(saved)) == 0 && sys_write(retries, "3") == 0);
	int on = 1;
	CHECK(setsockopt(idle, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) == 0);
	CHECK(tcp_opt(idle, TCP_OPT_KEEPIDLE, 1) == 0 && tcp_opt(idle, TCP_OPT_KEEPINTVL, 1) == 0);
	CHECK(tcp_opt(idle, TCP_OPT_KEEPCNT, 3) == 0);
	before = tcp_ext("TCPAbortOnTimeout");
	/* The host deletes its address once it sees our close of 7005. */
	sleep(2);
	CHECK(send(data, "data", 4, 0) == 4);
	n = tcp_watch(data, WATCH_RETRANSMITS, 15000, at, 8);
	err = tcp_recv_err(data);
	say_times("retransmission", at, n);
	int idle_err = tcp_recv_err(idle);
	CHECK(sys_write(retries, saved) == 0);
	CHECK(n == 3 && gaps_double(at, n) && err == -ETIMEDOUT);
	CHECK(idle_err == -ETIMEDOUT && tcp_ext("TCPAbortOnTimeout") == before + 2);
	close(data);
	close(idle);

	/* Closing in CLOSE-WAIT sends a FIN; unanswered, the row stays in LAST-ACK. */
	struct sockaddr_in me;
	socklen_t len = sizeof(me);
	CHECK(getsockname(ending, (struct sockaddr *)&me, &len) == 0);
	char want[64], text[16384];
	snprintf(want, sizeof(want), "010200C0:%04X FE0200C0:1B5F 09", ntohs(me.sin_port));
	close(ending);
	sleep(1);
	CHECK(sys_text("/proc/net/tcp", text, sizeof(text)) == 0);
	if (!strstr(text, want))
		say("utest: tcp_tap_ends: no row \"%s\" in\n%s", want, text);
	CHECK(strstr(text, want) != NULL);
}

/* TCP over the loopback: half-close each way (the peer's shutdown polls
 * as POLLIN | POLLRDHUP and reads as EOF, after which 1 MiB still crosses
 * the other way whole), a fresh connection's listing row, and a deferred
 * accept whose request row stays in state 03 until data arrives. */
static struct sockaddr_in tcp_loop_addr(int port)
{
	struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return a;
}

static int tcp_loop_listener(int port, int defer)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	int one = 1;
	struct sockaddr_in a = tcp_loop_addr(port);
	CHECK(fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0);
	if (defer)
		CHECK(tcp_opt(fd, TCP_OPT_DEFER_ACCEPT, defer) == 0);
	CHECK(bind(fd, (struct sockaddr *)&a, sizeof(a)) == 0 && listen(fd, 4) == 0);
	return fd;
}

static int tcp_loop_connect(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in a = tcp_loop_addr(port);
	CHECK(fd >= 0 && connect(fd, (struct sockaddr *)&a, sizeof(a)) == 0);
	return fd;
}

static unsigned char tcp_pattern(size_t at) { return (unsigned char)(at * 31 + (at >> 12) + 7); }

/* In a child: writes bytes of the pattern on fd, then shuts down sending. */
static pid_t tcp_pattern_writer(int fd, size_t bytes)
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		static unsigned char out[65536];
		for (size_t at = 0; at < bytes;) {
			size_t n = bytes - at < sizeof(out) ? bytes - at : sizeof(out);
			for (size_t i = 0; i < n; i++)
				out[i] = tcp_pattern(at + i);
			ssize_t w = write(fd, out, n);
			if (w <= 0)
				_exit(1);
			/* a partial write leaves the pattern's rest for the next round */
			at += (size_t)w;
		}
		_exit(shutdown(fd, SHUT_WR) ? 2 : 0);
	}
	return pid;
}

/* A child writes bytes of the pattern on from; the caller's copy of from
 * is closed; to is read to its end. 1 when all came, in order. */
static int tcp_bulk(int from, int to, size_t bytes)
{
	pid_t pid = tcp_pattern_writer(from, bytes);
	close(from);
	static unsigned char in[40000];
	size_t got = 0;
	int in_order = 1;
	ssize_t r;
	while ((r = read(to, in, sizeof(in))) > 0) {
		for (ssize_t i = 0; i < r; i++)
			if (in[i] != tcp_pattern(got + (size_t)i))
				in_order = 0;
		got += (size_t)r;
	}
	int status = -1;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	if (got != bytes || !in_order || r < 0)
		say("utest: tcp bulk: %zu of %zu bytes, in order %d, last read %zd\n", got, bytes, in_order, r);
	return got == bytes && in_order && r == 0;
}

/* The /proc/net/tcp row whose text has key, into row; 1 when found. */
static int tcp_row(const char *key, char *row, size_t size)
{
	FILE *f = fopen("/proc/net/tcp", "r");
	CHECK(f != NULL);
	int found = 0;
	while (f && !found && fgets(row, (int)size, f))
		found = strstr(row, key) != NULL;
	if (f)
		fclose(f);
	return found;
}

/* Both ends send 4 MiB at once over one loopback connection: data and
 * ACKs share the segments each way, and both streams arrive whole. */
static void case_tcp_duplex(void)
{
	const size_t bytes = 4 << 20;
	udp_loopback_up();
	int lfd = tcp_loop_listener(47003, 0);
	int ends[2] = {tcp_loop_connect(47003), accept(lfd, NULL, NULL)};
	CHECK(ends[1] >= 0);
	close(lfd);
	pid_t writers[2] = {tcp_pattern_writer(ends[0], bytes), tcp_pattern_writer(ends[1], bytes)};
	size_t got[2] = {0, 0};
	int in_order[2] = {1, 1}, open_ends = 2;
	static unsigned char in[40000];
	struct pollfd p[2] = {{.fd = ends[0], .events = POLLIN}, {.fd = ends[1], .events = POLLIN}};
	while (open_ends > 0) {
		int ready = poll(p, 2, 20000);
		CHECK(ready > 0);
		if (ready <= 0)
			break;
		for (int i = 0; i < 2; i++) {
			if (p[i].fd < 0 || !p[i].revents)
				continue;
			ssize_t r = read(p[i].fd, in, sizeof(in));
			if (r <= 0) {
				CHECK(r == 0);
				p[i].fd = -1;
				open_ends--;
				continue;
			}
			for (ssize_t k = 0; k < r; k++)
				if (in[k] != tcp_pattern(got[i] + (size_t)k))
					in_order[i] = 0;
			got[i] += (size_t)r;
		}
	}
	for (int i = 0; i < 2; i++) {
		int status = -1;
		CHECK(waitpid(writers[i], &status, 0) == writers[i] && WIFEXITED(status) && WEXITSTATUS(status) == 0);
		if (got[i] != bytes || !in_order[i])
			say("utest: tcp duplex: end %d got %zu of %zu, in order %d\n", i, got[i], bytes, in_order[i]);
		CHECK(got[i] == bytes && in_order[i]);
		close(ends[i]);
	}
}

/* A full send buffer: a non-blocking write says -11 and the socket polls
 * unwritable, a blocking one with a send time-out returns what fitted or
 * -11; once the reader drains, POLLOUT comes back and everything sent
 * arrives, in order. */
static void case_tcp_send_waits(void)
{
	udp_loopback_up();
	int lfd = tcp_loop_listener(47004, 0);
	int cli = tcp_loop_connect(47004), srv = accept(lfd, NULL, NULL);
	CHECK(srv >= 0);
	close(lfd);
	static unsigned char out[65536];
	size_t sent = 0;
	int flags = fcntl(cli, F_GETFL);
	CHECK(fcntl(cli, F_SETFL, flags | O_NONBLOCK) == 0);
	/* Write until the reader's window and the send buffer are both full:
	 * what is still in flight when a write first fails may yet be
	 * acknowledged and make room. */
	struct pollfd p = {.fd = cli, .events = POLLOUT};
	for (;;) {
		for (size_t i = 0; i < sizeof(out); i++)
			out[i] = tcp_pattern(sent + i);
		ssize_t w = write(cli, out, sizeof(out));
		if (w < 0) {
			CHECK(errno == EAGAIN);
			if (poll(&p, 1, 300) == 0)
				break;
			continue;
		}
		sent += (size_t)w;
		CHECK(sent < (64u << 20));
		if (sent >= (64u << 20))
			return;
	}
	CHECK(fcntl(cli, F_SETFL, flags) == 0);
	struct timeval tv = {.tv_usec = 200000};
	CHECK(setsockopt(cli, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0);
	for (size_t i = 0; i < sizeof(out); i++)
		out[i] = tcp_pattern(sent + i);
	ssize_t w = write(cli, out, sizeof(out));
	CHECK((w > 0 && w < (ssize_t)sizeof(out)) || (w < 0 && errno == EAGAIN));
	if (w > 0)
		sent += (size_t)w;

	static unsigned char in[65536];
	size_t got = 0;
	int in_order = 1;
	while (got < sent / 2) {
		ssize_t r = read(srv, in, sizeof(in));
		CHECK(r > 0);
		if (r <= 0)
			break;
		for (ssize_t k = 0; k < r; k++)
			if (in[k] != tcp_pattern(got + (size_t)k))
				in_order = 0;
		got += (size_t)r;
	}
	CHECK(poll(&p, 1, 5000) == 1 && (p.revents & POLLOUT));
	CHECK(shutdown(cli, SHUT_WR) == 0);
	ssize_t r;
	while ((r = read(srv, in, sizeof(in))) > 0) {
		for (ssize_t k = 0; k < r; k++)
			if (in[k] != tcp_pattern(got + (size_t)k))
				in_order = 0;
		got += (size_t)r;
	}
	if (got != sent || !in_order)
		say("utest: tcp send waits: %zu of %zu, in order %d\n", got, sent, in_order);
	CHECK(r == 0 && got == sent && in_order);
	close(cli);
	close(srv);
}

static void case_tcp_half_close(void)
{
	udp_loopback_up();
	mount_proc();
	for (int client_first = 1; client_first >= 0; client_first--) {
		int port = 47000 + client_first;
		int lfd = tcp_loop_listener(port, 0);
		int cli = tcp_loop_connect(port);
		int srv = accept(lfd, NULL, NULL);
		CHECK(srv >= 0);
		close(lfd);
		if (client_first) {
			char key[40], row[256];
			snprintf(key, sizeof(key), "0100007F:%04X 01 ", port);
			CHECK(tcp_row(key, row, sizeof(row)));
			/* slow-start threshold not yet known */
			size_t n = strlen(row);
			while (n && (row[n - 1] == ' ' || row[n - 1] == '\n'))
				row[--n] = 0;
			CHECK(n > 3 && strcmp(row + n - 3, " -1") == 0);
		}
		int closer = client_first ? cli : srv, other = client_first ? srv : cli;
		CHECK(shutdown(closer, SHUT_WR) == 0);
		struct pollfd p = {.fd = other, .events = POLLIN | POLLRDHUP};
		CHECK(poll(&p, 1, 5000) == 1 && (p.revents & (POLLIN | POLLRDHUP)) == (POLLIN | POLLRDHUP));
		char c;
		CHECK(read(other, &c, 1) == 0);
		/* the half-closed side still receives */
		CHECK(tcp_bulk(other, closer, 1 << 20));
		close(closer);
	}

	/* Deferred accept: the handshake's last ACK leaves a request. */
	int lfd = tcp_loop_listener(47002, 1);
	int cli = tcp_loop_connect(47002);
	char key[40], row[256];
	snprintf(key, sizeof(key), "0100007F:%04X 0100007F:", 47002);
	CHECK(tcp_row(key, row, sizeof(row)) && strstr(row, " 03 ") != NULL);
	struct pollfd p = {.fd = lfd, .events = POLLIN};
	CHECK(poll(&p, 1, 300) == 0);
	CHECK(write(cli, "x", 1) == 1);
	CHECK(poll(&p, 1, 5000) == 1);
	int srv = accept(lfd, NULL, NULL);
	char c = 0;
	CHECK(srv >= 0 && read(srv, &c, 1) == 1 && c == 'x');
	CHECK(tcp_row(key, row, sizeof(row)) && strstr(row, " 01 ") != NULL);
	close(srv);
	close(cli);
	close(lfd);
}

/* A listener's queues against the frame peer's crafted clients
 * (net/ipv4/tests/tcp_flood_frames.py); a datagram to port 7000 says when
 * to go on. */
static long tcp_ext_counter(const char *key)
{
	static char text[8192];
	CHECK(read_small("/proc/net/netstat", text, sizeof(text)) > 0);
	char *names = strstr(text, "TcpExt:");
	CHECK(names != NULL);
	char *values = strstr(names + 7, "TcpExt:");
	CHECK(values != NULL);
	char *name_end = strchr(names, '\n');
	CHECK(name_end != NULL);
	size_t len = strlen(key);
	char *n = names + 7, *v = values + 7;
	while (n < name_end) {
		while (*n == ' ')
			n++;
		while (*v == ' ')
			v++;
		if (!strncmp(n, key, len) && (n[len] == ' ' || n[len] == '\n'))
			return strtol(v, NULL, 10);
		n += strcspn(n, " \n");
		v += strcspn(v, " \n");
	}
	fail_at(__LINE__, key);
}

static int flood_go_socket(void)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in at = {.sin_family = AF_INET, .sin_port = htons(7000)};
	CHECK(fd >= 0 && bind(fd, (struct sockaddr *)&at, sizeof(at)) == 0);
	return fd;
}

static void flood_wait(int go)
{
	struct pollfd p = {.fd = go, .events = POLLIN};
	char text[8];
	CHECK(poll(&p, 1, 300000) == 1 && recv(go, text, sizeof(text), 0) > 0);
}

static int flood_listener(int port, int backlog)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0), one = 1;
	struct sockaddr_in at = {.sin_family = AF_INET, .sin_port = htons(port)};
	CHECK(fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0);
	CHECK(bind(fd, (struct sockaddr *)&at, sizeof(at)) == 0 && listen(fd, backlog) == 0);
	return fd;
}

static int flood_accept(int listener, int ms)
{
	struct pollfd p = {.fd = listener, .events = POLLIN};
	if (poll(&p, 1, ms) != 1)
		return -1;
	return accept(listener, NULL, NULL);
}

static void case_tcp_listen_overflow(void)
{
	sysv_need_proc();
	int go = flood_go_socket();
	const char *abort_key = TCP_CC_DIR "tcp_abort_on_overflow";
	CHECK(write_small(abort_key, "0") == 0);
	long overflows = tcp_ext_counter("ListenOverflows"), drops = tcp_ext_counter("ListenDrops");
	int listener = flood_listener(8080, 1);
	say("utest: tcp_listen_overflow: ready\n");
	flood_wait(go);
	overflows = tcp_ext_counter("ListenOverflows") - overflows;
	drops = tcp_ext_counter("ListenDrops") - drops;
	say("utest: tcp_listen_overflow: overflows %ld drops %ld\n", overflows, drops);
	CHECK(overflows > 0 && drops >= overflows);
	int conns[8], seen = 0;
	for (int i = 0; i < 8; i++) {
		conns[i] = flood_accept(listener, 90000);
		char c = 0;
		CHECK(conns[i] >= 0 && recv(conns[i], &c, 1, 0) == 1 && c >= 'a' && c < 'a' + 8);
		seen |= 1 << (c - 'a');
	}
	CHECK(seen == 0xff);
	say("utest: tcp_listen_overflow: accepted 8\n");
	for (int i = 0; i < 8; i++)
		close(conns[i]);
	close(listener);

	CHECK(write_small(abort_key, "1") == 0);
	listener = flood_listener(8081, 1);
	say("utest: tcp_listen_overflow: abort ready\n");
	flood_wait(go);
	int taken = 0;
	for (int fd; (fd = flood_accept(listener, 0)) >= 0; taken++)
		close(fd);
	say("utest: tcp_listen_overflow: abort accepted %d\n", taken);
	close(listener);
	close(go);
	CHECK(write_small(abort_key, "0") == 0);
}

static void case_tcp_syn_flood(void)
{
	enum { bulk = 1 << 20 };
	sysv_need_proc();
	int go = flood_go_socket();
	const char *cookies_key = TCP_CC_DIR "tcp_syncookies";
	char saved[16];
	CHECK(read_small(cookies_key, saved, sizeof(saved)) > 0);
	CHECK(write_small(cookies_key, "1") == 0);
	long sent = tcp_ext_counter("SyncookiesSent"), failed = tcp_ext_counter("SyncookiesFailed");
	int listener = flood_listener(8080, 8);
	say("utest: tcp_syn_flood: ready\n");
	int fd = flood_accept(listener, 180000);
	CHECK(fd >= 0);
	static unsigned char data[bulk];
	for (int i = 0; i < bulk; i++)
		data[i] = (unsigned char)(i * 7 + (i >> 11));
	for (int done = 0; done < bulk;) {
		ssize_t n = send(fd, data + done, bulk - done, 0);
		CHECK(n > 0);
		done += n;
	}
	close(fd);
	flood_wait(go);
	sent = tcp_ext_counter("SyncookiesSent") - sent;
	failed = tcp_ext_counter("SyncookiesFailed") - failed;
	say("utest: tcp_syn_flood: moved sent %ld failed %ld\n", sent, failed);
	close(listener);
	close(go);
	CHECK(write_small(cookies_key, saved) == 0);
}

/* Bulk sends to the host's sink through a relay that loses, reorders or
 * marks segments (net/ipv4/tests/tcp_loss_relay.py): each datagram to port
 * 7000 names a round ("go NAME", "ecn" for ECN); "end" ends the case. */
/* Sends the pattern over and over for 20 s through a shaped path,
 * sampling the connection every 10 ms; prints each recovery episode as
 * the window before it, the threshold it set, the window after it and
 * at its peak before the next. */
static void tcp_shaped_send(int fd, const unsigned char *data, int size)
{
	enum { most = 4096 };
	static struct {
		unsigned char cc_state;
		unsigned int cwnd, ssthresh;
	} samples[most];
	int n = 0;
	long long sent = 0;
	struct timespec start, now, last = {0, 0};
	clock_gettime(CLOCK_MONOTONIC, &start);
	for (;;) {
		clock_gettime(CLOCK_MONOTONIC, &now);
		long long ms = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
		if (ms >= 20000)
			break;
		if (n < most && (now.tv_sec - last.tv_sec) * 1000LL + (now.tv_nsec - last.tv_nsec) / 1000000 >= 10) {
			struct tcp_conn_info info;
			socklen_t len = sizeof(info);
			CHECK(getsockopt(fd, IPPROTO_TCP, TCP_OPT_INFO, &info, &len) == 0);
			samples[n].cc_state = info.cc_state;
			samples[n].cwnd = info.snd_cwnd;
			samples[n].ssthresh = info.snd_ssthresh;
			n++;
			last = now;
		}
		struct pollfd p = {.fd = fd, .events = POLLOUT};
		if (poll(&p, 1, 10) == 1) {
			int at = (int)(sent % size);
			ssize_t w = send(fd, data + at, size - at, MSG_DONTWAIT);
			CHECK(w > 0 || errno == EAGAIN);
			if (w > 0)
				sent += w;
		}
	}
	for (int i = 1, shown = 0; i < n && shown < 40; i++) {
		if (samples[i].cc_state == 0 || samples[i - 1].cc_state != 0)
			continue;
		int j = i;
		while (j < n && samples[j].cc_state != 0)
			j++;
		if (j == n)
			break;
		unsigned int peak = samples[j].cwnd;
		for (int k = j; k < n && samples[k].cc_state == 0; k++)
			peak = samples[k].cwnd > peak ? samples[k].cwnd : peak;
		say("utest: tcp_loss_sender: episode before %u ssthresh %u after %u peak %u\n", samples[i - 1].cwnd,
		    samples[i].ssthresh, samples[j].cwnd, peak);
		shown++;
	}
	say("utest: tcp_loss_sender: shaped sent %lld samples %d\n", sent, n);
}

static void case_tcp_loss_sender(void)
{
	enum { bulk = 4 << 20 };
	static const char *const keys[] = {"TCPSackRecovery", "TCPRenoRecovery", "TCPLostRetransmit",
					   "TCPTimeouts",     "TCPFullUndo",	 "TCPPartialUndo",
					   "TCPDSACKUndo",    "TCPLossUndo",	 "TCPSackFailures",
					   "TCPSackRecoveryFail", "TCPFastRetrans", "TCPForwardRetrans", "TCPSlowStartRetrans"};
	enum { nkeys = sizeof(keys) / sizeof(keys[0]) };
	sysv_need_proc();
	static unsigned char data[bulk];
	for (int i = 0; i < bulk; i++)
		data[i] = (unsigned char)(i * 7 + (i >> 11));
	const char *ecn_key = TCP_CC_DIR "tcp_ecn";
	char saved[16];
	CHECK(read_small(ecn_key, saved, sizeof(saved)) > 0);
	int go = flood_go_socket();
	say("utest: tcp_loss_sender: ready\n");
	for (;;) {
		char round[64] = "";
		struct pollfd p = {.fd = go, .events = POLLIN};
		CHECK(poll(&p, 1, 300000) == 1);
		ssize_t n = recv(go, round, sizeof(round) - 1, 0);
		CHECK(n > 0);
		round[n] = 0;
		if (strncmp(round, "go ", 3))
			break;
		char *name = round + 3, *ecn = strstr(name, " ecn"), *shaped = strstr(name, " shaped");
		if (ecn)
			*ecn = 0;
		if (shaped)
			*shaped = 0;
		CHECK(write_small(ecn_key, ecn ? "1" : "0") == 0);
		long before[nkeys];
		for (int k = 0; k < nkeys; k++)
			before[k] = tcp_ext_counter(keys[k]);
		int fd = socket(AF_INET, SOCK_STREAM, 0);
		struct sockaddr_in sink = {.sin_family = AF_INET, .sin_port = htons(5001),
					   .sin_addr.s_addr = htonl(0xc00002fe)};
		CHECK(fd >= 0 && connect(fd, (struct sockaddr *)&sink, sizeof(sink)) == 0);
		if (shaped)
			tcp_shaped_send(fd, data, bulk);
		for (int done = 0; done < bulk && !shaped;) {
			ssize_t w = send(fd, data + done, bulk - done, 0);
			CHECK(w > 0);
			done += w;
		}
		CHECK(shutdown(fd, SHUT_WR) == 0);
		char c;
		CHECK(recv(fd, &c, 1, 0) == 0);
		close(fd);
		char line[512];
		int len = snprintf(line, sizeof(line), "utest: tcp_loss_sender: %s", name);
		for (int k = 0; k < nkeys; k++)
			len += snprintf(line + len, sizeof(line) - len, " %s %ld", keys[k],
					tcp_ext_counter(keys[k]) - before[k]);
		say("%s\n", line);
	}
	close(go);
	CHECK(write_small(ecn_key, saved) == 0);
}

/* /dev/agpgart on the RAM-backed test chipset (pci-testdev): the numbers
 * and records are include/quarn/agpgart.h's native ones. */
#define AGPIOC_INFO 0x80084100u
#define AGPIOC_ACQUIRE 0x4101u
#define AGPIOC_RELEASE 0x4102u
#define AGPIOC_RESERVE 0x40084104u
#define AGPIOC_PROTECT 0x40084105u
#define AGPIOC_ALLOCATE 0xc0084106u
#define AGPIOC_DEALLOCATE 0x40044107u
#define AGPIOC_BIND 0x40084108u
#define AGPIOC_UNBIND 0x40084109u
struct agp_info_rec {
	unsigned short major, minor;
	unsigned int bridge_id, agp_mode;
	unsigned long aper_base;
	size_t aper_size, pg_total, pg_system, pg_used;
};
struct agp_allocate_rec {
	int key;
	size_t pg_count;
	unsigned int type, physical;
};
struct agp_bind_rec {
	int key;
	long pg_start;
};
struct agp_unbind_rec {
	int key;
	unsigned int priority;
};
struct agp_segment_rec {
	long pg_start;
	size_t pg_count;
	int prot;
};
struct agp_region_rec {
	int pid;
	size_t seg_count;
	struct agp_segment_rec *seg_list;
};

/* The AGP page limit for this much memory, as the system's table says. */
static long agp_limit_pages(long mem_mb)
{
	static const long rows[9][2] = {{0, 0},	    {32, 4},	 {64, 28},     {128, 96},   {256, 204},
					{512, 440}, {1024, 942}, {2048, 1920}, {4096, 3932}};
	int i = 1;
	while (i < 8 && mem_mb > rows[i][0])
		i++;
	return (rows[i - 1][1] + (mem_mb - rows[i - 1][0]) * (rows[i][1] - rows[i - 1][1]) / (rows[i][0] - rows[i - 1][0])) *
	       256;
}

/* The 32-bit layouts, through the 32-bit system call entry. */
struct agp_info32_rec {
	unsigned short major, minor;
	unsigned int bridge_id, agp_mode, aper_base, aper_size, pg_total, pg_system, pg_used;
};
struct agp_allocate32_rec {
	int key;
	unsigned int pg_count, type, physical;
};
struct agp_bind32_rec {
	int key, pg_start;
};
static struct agp_info32_rec agp_info32;
static struct agp_allocate32_rec agp_alloc32;
static struct agp_bind32_rec agp_bind32;

static long agp_ioctl32(int fd, unsigned int cmd, void *arg)
{
	long r;
	__asm__ volatile("int $0x80"
			 : "=a"(r)
			 : "a"(54L), "b"((long)fd), "c"((long)cmd), "d"((long)(unsigned long)arg)
			 : "memory", "r8", "r9", "r10", "r11");
	return r;
}

static void agp_check_ia32(int fd, size_t pg_total)
{
	CHECK(agp_ioctl32(fd, 0x80044100u, &agp_info32) == 0);
	CHECK(agp_info32.major == 0 && agp_info32.minor == 103 && agp_info32.bridge_id == 0x00051b36);
	CHECK(agp_info32.aper_size == 4 && agp_info32.pg_total == pg_total);
	/* A user type has no pages to bind: refused here as natively. */
	agp_alloc32 = (struct agp_allocate32_rec){0, 1, 0x10000, 0};
	CHECK(agp_ioctl32(fd, 0xc0044106u, &agp_alloc32) == -EINVAL);
	agp_alloc32 = (struct agp_allocate32_rec){0, 1, 0, 0};
	CHECK(agp_ioctl32(fd, 0xc0044106u, &agp_alloc32) == 0);
	agp_bind32 = (struct agp_bind32_rec){agp_alloc32.key, -1};
	CHECK(agp_ioctl32(fd, 0x40044108u, &agp_bind32) == -EINVAL);
	agp_bind32.pg_start = 1024;
	CHECK(agp_ioctl32(fd, 0x40044108u, &agp_bind32) == -EINVAL);
	agp_bind32.pg_start = 1023;
	CHECK(agp_ioctl32(fd, 0x40044108u, &agp_bind32) == 0);
	CHECK(agp_ioctl32(fd, 0x40044107u, (void *)(long)agp_alloc32.key) == 0);
}

static int agp_open_node(void)
{
	unlink("/tmp/agpgart");
	CHECK(mknod("/tmp/agpgart", S_IFCHR | 0666, makedev(10, 175)) == 0 && chmod("/tmp/agpgart", 0666) == 0);
	return open("/tmp/agpgart", O_RDWR);
}

static int agp_bind_at(int fd, int key, long pg)
{
	struct agp_bind_rec b = {key, pg};
	return ioctl(fd, AGPIOC_BIND, &b);
}

static void case_agpgart(void)
{
	int fd = agp_open_node();
	CHECK(fd >= 0);
	struct agp_info_rec info;
	/* Nothing but acquiring before there is a controller. */
	CHECK(ioctl(fd, AGPIOC_INFO, &info) == -1 && errno == EINVAL);
	CHECK(ioctl(fd, AGPIOC_ACQUIRE) == 0);
	CHECK(ioctl(fd, AGPIOC_INFO, &info) == 0);
	CHECK(info.major == 0 && info.minor == 103 && info.bridge_id == 0x00051b36 && info.aper_size == 4);
	struct sysinfo si;
	CHECK(sysinfo(&si) == 0);
	/* The limit is taken when the bridge registers; the boot gives back
	 * less than a MiB after that (init text and data among it). */
	long mem_mb = (long)(si.totalram * si.mem_unit >> 20);
	int limit_ok = (long)info.pg_total == agp_limit_pages(mem_mb) || (long)info.pg_total == agp_limit_pages(mem_mb - 1);
	if (!limit_ok)
		say("utest: agpgart: %zu pages for %ld MiB, the table gives %ld\n", info.pg_total, mem_mb, agp_limit_pages(mem_mb));
	CHECK(limit_ok && info.pg_system == info.pg_total);
	/* The scratch page behind empty entries counts too. */
	size_t base_used = info.pg_used;
	CHECK(base_used <= 1);
	agp_check_ia32(fd, info.pg_total);

	/* Another process, and one without the raw-I/O right, cannot take it. */
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		int c = open("/tmp/agpgart", O_RDWR);
		CHECK(c >= 0);
		CHECK(ioctl(c, AGPIOC_ACQUIRE) == -1 && errno == EBUSY);
		CHECK(setuid(65534) == 0);
		int u = open("/tmp/agpgart", O_RDWR);
		CHECK(u >= 0);
		CHECK(ioctl(u, AGPIOC_ACQUIRE) == -1 && errno == EPERM);
		_exit(0);
	}
	int status;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);

	struct agp_allocate_rec a = {0, 4, 0, 0};
	CHECK(ioctl(fd, AGPIOC_ALLOCATE, &a) == 0);
	struct agp_allocate_rec b = {0, 2, 0, 0};
	CHECK(ioctl(fd, AGPIOC_ALLOCATE, &b) == 0 && b.key != a.key);
	struct agp_allocate_rec bad = {0, 1, 0x10000, 0};
	CHECK(ioctl(fd, AGPIOC_ALLOCATE, &bad) == -1 && errno == EINVAL);
	bad.type = 0;
	bad.pg_count = (size_t)1 << 40;
	CHECK(ioctl(fd, AGPIOC_ALLOCATE, &bad) == -1 && errno == ENOMEM);
	CHECK(ioctl(fd, AGPIOC_INFO, &info) == 0 && info.pg_used == base_used + 6);

	/* The table's bounds, and entries already taken. */
	CHECK(agp_bind_at(fd, a.key, -1) == -1 && errno == EINVAL);
	CHECK(agp_bind_at(fd, a.key, 1021) == -1 && errno == EINVAL);
	CHECK(agp_bind_at(fd, a.key, 1L << 62) == -1 && errno == EINVAL);
	CHECK(agp_bind_at(fd, 12345, 0) == -1 && errno == EINVAL);
	CHECK(agp_bind_at(fd, a.key, 2) == 0);
	CHECK(agp_bind_at(fd, b.key, 5) == -1 && errno == EBUSY);
	CHECK(agp_bind_at(fd, a.key, 20) == -1 && errno == EINVAL);

	/* Through the aperture: a pattern written where the block is bound
	 * follows it to its new place; unbound pages read zero. */
	size_t aper = 4u << 20;
	unsigned char *ap = mmap(NULL, aper, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(ap != MAP_FAILED);
	CHECK(mmap(NULL, aper / 2, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED && errno == EINVAL);
	for (size_t i = 0; i < 4 * 4096; i++)
		ap[2 * 4096 + i] = (unsigned char)(i * 7 + 1);
	for (size_t i = 0; i < 4 * 4096; i += 512)
		CHECK(ap[10 * 4096 + i] == 0);
	struct agp_unbind_rec u = {a.key, 0};
	CHECK(ioctl(fd, AGPIOC_UNBIND, &u) == 0);
	CHECK(ioctl(fd, AGPIOC_UNBIND, &u) == -1 && errno == EINVAL);
	CHECK(agp_bind_at(fd, a.key, 10) == 0);
	for (size_t i = 0; i < 4 * 4096; i++)
		CHECK(ap[10 * 4096 + i] == (unsigned char)(i * 7 + 1));
	for (size_t i = 0; i < 4 * 4096; i += 512)
		CHECK(ap[2 * 4096 + i] == 0);

	/* A client gets only the segment reserved for it. */
	int go[2];
	CHECK(pipe(go) == 0);
	pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		char c;
		CHECK(read(go[0], &c, 1) == 1);
		int cfd = open("/tmp/agpgart", O_RDWR);
		CHECK(cfd >= 0);
		CHECK(mmap(NULL, 4096, PROT_READ, MAP_SHARED, cfd, 11 * 4096) == MAP_FAILED && errno == EINVAL);
		/* Not with another protection than the segment's either. */
		CHECK(mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, cfd, 10 * 4096) == MAP_FAILED && errno == EINVAL);
		unsigned char *seg = mmap(NULL, 4096, PROT_READ, MAP_SHARED, cfd, 10 * 4096);
		CHECK(seg != MAP_FAILED && seg[0] == 1 && seg[1] == 8);
		_exit(0);
	}
	struct agp_segment_rec segment = {10, 1, PROT_READ};
	struct agp_region_rec region = {pid, 1, &segment};
	CHECK(ioctl(fd, AGPIOC_RESERVE, &region) == 0);
	CHECK(write(go[1], "g", 1) == 1);
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(go[0]);
	close(go[1]);
	region.seg_count = 0;
	CHECK(ioctl(fd, AGPIOC_RESERVE, &region) == 0);

	CHECK(ioctl(fd, AGPIOC_PROTECT, &region) == -1 && errno == EINVAL);
	CHECK(ioctl(fd, 0x41ff) == -1 && errno == ENOTTY);
	char byte;
	CHECK(read(fd, &byte, 1) == -1 && errno == EINVAL);
	CHECK(ioctl(fd, AGPIOC_DEALLOCATE, b.key) == 0);
	CHECK(ioctl(fd, AGPIOC_DEALLOCATE, b.key) == -1 && errno == EINVAL);
	CHECK(munmap(ap, aper) == 0);
	CHECK(ioctl(fd, AGPIOC_RELEASE) == 0);
	CHECK(close(fd) == 0);
	/* Closing the controller frees its blocks. */
	fd = open("/tmp/agpgart", O_RDWR);
	CHECK(fd >= 0 && ioctl(fd, AGPIOC_ACQUIRE) == 0 && ioctl(fd, AGPIOC_INFO, &info) == 0 && info.pg_used == base_used);
	CHECK(close(fd) == 0);
}

/* A function's BAR and ROM files: edu at 00:08.0 and the e1000 at 00:03.0
 * of the pc machine. */
/* A function's configuration bytes through its sysfs "config" file and
 * its /proc/bus/pci file, at every start and at lengths that take every
 * split into byte, word and dword accesses (an odd start, a 2-byte tail):
 * each read gives the bytes one-byte reads give, and those start with the
 * e1000's vendor and device. */
static void check_config_file(const char *path)
{
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	unsigned char ref[256], got[256];
	for (int i = 0; i < 256; i++)
		CHECK(pread(fd, &ref[i], 1, i) == 1);
	CHECK(ref[0] == 0x86 && ref[1] == 0x80 && ref[2] == 0x0e && ref[3] == 0x10);
	for (int off = 0; off < 256; off++)
		for (int len = 1; len <= 11 && off + len <= 256; len++) {
			memset(got, 0xa5, sizeof(got));
			if (pread(fd, got, len, off) != len || memcmp(got, ref + off, len)) {
				printf("utest: %s: read of %d at %d differs\n", path, len, off);
				CHECK(0);
			}
		}
	/* Whole and tail reads, and a read at the end. */
	CHECK(pread(fd, got, 256, 0) == 256 && memcmp(got, ref, 256) == 0);
	CHECK(pread(fd, got, 64, 250) == 6 && memcmp(got, ref + 250, 6) == 0);
	CHECK(pread(fd, got, 4, 256) == 0);
	CHECK(close(fd) == 0);
}

static void case_pci_config_reads_every_byte(void)
{
	int mounted = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	mount_proc();
	check_config_file("/sys/bus/pci/devices/0000:00:03.0/config");
	check_config_file("/proc/bus/pci/00/03.0");
	if (mounted)
		CHECK(umount("/sys") == 0);
}

static void case_pci_bar_files(void)
{
	int mounted = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	int fd = open("/sys/bus/pci/devices/0000:00:08.0/resource0", O_RDWR);
	CHECK(fd >= 0);
	struct stat st;
	CHECK(fstat(fd, &st) == 0 && st.st_size == 1 << 20);
	volatile unsigned int *regs = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(regs != MAP_FAILED);
	CHECK(regs[0] == 0x010000ed);
	/* The liveness register answers the inverse of what it was given. */
	regs[1] = 0x12345678;
	CHECK(regs[1] == ~0x12345678u);
	CHECK(munmap((void *)regs, 4096) == 0);
	/* Two pages from the last one run past the BAR. */
	CHECK(mmap(NULL, 2 * 4096, PROT_READ, MAP_SHARED, fd, 255 * 4096) == MAP_FAILED && errno == EINVAL);
	CHECK(close(fd) == 0);
	/* The /proc file maps by bus address, memory kind only, and only
	 * with the raw-I/O right. */
	unsigned long long bar0 = 0;
	FILE *res = fopen("/sys/bus/pci/devices/0000:00:08.0/resource", "r");
	CHECK(res && fscanf(res, "%llx", &bar0) == 1 && fclose(res) == 0 && bar0);
	mount_proc();
	int pfd = open("/proc/bus/pci/00/08.0", O_RDWR);
	CHECK(pfd >= 0);
	CHECK(mmap(NULL, 4096, PROT_READ, MAP_SHARED, pfd, (off_t)bar0) == MAP_FAILED && errno == EINVAL);
	CHECK(ioctl(pfd, 0x50434900) == 0);
	CHECK(ioctl(pfd, 0x50434999) == -1 && errno == EINVAL);
	CHECK(ioctl(pfd, 0x50434902) == 0);
	CHECK(mmap(NULL, 4096, PROT_READ, MAP_SHARED, pfd, (off_t)bar0 + (1 << 20)) == MAP_FAILED && errno == EINVAL);
	volatile unsigned int *pregs = mmap(NULL, 4096, PROT_READ, MAP_SHARED, pfd, (off_t)bar0);
	CHECK(pregs != MAP_FAILED && pregs[0] == 0x010000ed);
	CHECK(munmap((void *)pregs, 4096) == 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		CHECK(setuid(65534) == 0);
		int u = open("/proc/bus/pci/00/08.0", O_RDONLY);
		CHECK(u >= 0 && ioctl(u, 0x50434902) == 0);
		CHECK(mmap(NULL, 4096, PROT_READ, MAP_SHARED, u, (off_t)bar0) == MAP_FAILED && errno == EPERM);
		_exit(0);
	}
	int status;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(close(pfd) == 0);
	/* No file for a BAR the function does not have. */
	CHECK(access("/sys/bus/pci/devices/0000:00:08.0/resource1", F_OK) == -1 && errno == ENOENT);

	fd = open("/sys/bus/pci/devices/0000:00:03.0/rom", O_RDWR);
	CHECK(fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 0);
	static unsigned char rom[1 << 20];
	CHECK(pread(fd, rom, 16, 0) == -1 && errno == EINVAL);
	CHECK(pwrite(fd, "1", 1, 0) == 1);
	ssize_t got = 0, n;
	while ((n = pread(fd, rom + got, 65536, got)) > 0)
		got += n;
	CHECK(n == 0 && got > 0 && got <= st.st_size && got % 512 == 0);
	CHECK(rom[0] == 0x55 && rom[1] == 0xaa);
	CHECK(pwrite(fd, "0\n", 2, 0) == 2);
	CHECK(pread(fd, rom, 16, 0) == -1 && errno == EINVAL);
	CHECK(close(fd) == 0);
	if (mounted)
		CHECK(umount("/sys") == 0);
}

/* Benchmark: a 256-byte read of the host bridge's "config" file from a user
 * program (run under -icount shift=0). */
static void case_bench_pci_config(void)
{
	enum { RUNS = 1001 };
	static unsigned long long samples[RUNS];
	int mounted = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	int fd = open("/sys/bus/pci/devices/0000:00:00.0/config", O_RDONLY);
	CHECK(fd >= 0);
	unsigned char buf[256];
	int n = 0;
	for (int i = 0; i < RUNS && fd >= 0; i++) {
		unsigned long long t0 = tsc();
		ssize_t got = pread(fd, buf, sizeof(buf), 0);
		samples[n] = tsc() - t0;
		if (got != (ssize_t)sizeof(buf))
			break;
		n++;
	}
	CHECK(n == RUNS);
	if (fd >= 0)
		CHECK(close(fd) == 0);
	if (n)
		bench_report("256-byte read of a function's config file", samples, n);
	if (mounted)
		CHECK(umount("/sys") == 0);
}

/* "new_id" hands the test driver (drivers/pci/tests) edu's identifiers, and
 * the driver core binds it at once; only the administrator may write it. */
static void case_pci_new_id(void)
{
	int mounted = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	const char *new_id = "/sys/bus/pci/drivers/pci-idtest/new_id";
	char link[256];
	CHECK(readlink("/sys/bus/pci/devices/0000:00:08.0/driver", link, sizeof(link)) == -1 && errno == ENOENT);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		CHECK(setuid(65534) == 0);
		CHECK(open(new_id, O_WRONLY) == -1 && errno == EACCES);
		_exit(0);
	}
	int status;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	int fd = open(new_id, O_WRONLY);
	CHECK(fd >= 0);
	CHECK(write(fd, "1234", 4) == -1 && errno == EINVAL);
	CHECK(readlink("/sys/bus/pci/devices/0000:00:08.0/driver", link, sizeof(link)) == -1);
	CHECK(write(fd, "1234 11e8", 9) == 9);
	CHECK(close(fd) == 0);
	ssize_t n = readlink("/sys/bus/pci/devices/0000:00:08.0/driver", link, sizeof(link) - 1);
	CHECK(n > 0);
	link[n > 0 ? n : 0] = 0;
	CHECK(strstr(link, "/pci-idtest") != NULL);
	if (mounted)
		CHECK(umount("/sys") == 0);
}

/* The input core with nothing driving it: its /proc files are empty and
 * poll quiet; major 13's minors open nothing without a handler, and past
 * its 256 minors no device has the number. */
static void case_input_proc_and_major(void)
{
	char buf[256];
	mount_proc();
	int fd = open("/proc/bus/input/devices", O_RDONLY);
	CHECK(fd >= 0);
	struct pollfd p = {.fd = fd, .events = POLLIN};
	CHECK(poll(&p, 1, 0) == 0);
	CHECK(read(fd, buf, sizeof(buf)) == 0);
	close(fd);
	fd = open("/proc/bus/input/handlers", O_RDONLY);
	CHECK(fd >= 0);
	CHECK(read(fd, buf, sizeof(buf)) == 0);
	close(fd);
	static const struct {
		unsigned int minor;
		int err;
	} nodes[] = {{0, ENODEV}, {63, ENODEV}, {255, ENODEV}, {256, ENXIO}, {300, ENXIO}};
	for (size_t i = 0; i < sizeof(nodes) / sizeof(nodes[0]); i++) {
		unlink("/input_node");
		CHECK(mknod("/input_node", S_IFCHR | 0600, makedev(13, nodes[i].minor)) == 0);
		errno = 0;
		CHECK(open("/input_node", O_RDONLY) == -1 && errno == nodes[i].err);
	}
	unlink("/input_node");
}

UTEST_CASES(core) = {
	{"start", case_start, 0},
	{"kexec_load_checks", case_kexec_load_checks, 0},
	{"kexec_boot", case_kexec_boot, 1},
	{"kexec_crash", case_kexec_crash, 1},
	{"ramfs_file", case_ramfs_file, 0},
	{"ramfs_dir", case_ramfs_dir, 0},
	{"bind_mount_root_directory", case_bind_mount_root_directory, 0},
	{"xattr_argument_checks", case_xattr_argument_checks, 0},
	{"ipv4_multicast_memberships", case_ipv4_multicast_memberships, 0},
	{"ipv4_multicast_ia32_filter", case_ipv4_multicast_ia32_filter, 0},
	{"igmp_eth0_join", case_igmp_eth0_join, 1},
	{"eth0_drops_foreign_frames", case_eth0_drops_foreign_frames, 1},
	{"pipe", case_pipe, 0},
	{"pipe_limits", case_pipe_limits, 0},
	{"pipe_unfaulted_source", case_pipe_unfaulted_source, 0},
	{"init_unkillable", case_init_unkillable, 0},
	{"fork_wait", case_fork_wait, 0},
	{"mem_devices", case_mem_devices, 0},
	{"time_calls", case_time_calls, 0},
	{"vdso", case_vdso, 0},
	{"memory_calls", case_memory_calls, 0},
	{"mincore_file_cache", case_mincore_file_cache, 0},
	{"advice_calls_reach_their_bodies", case_advice_calls_reach_their_bodies, 0},
	{"pty_canonical", case_pty_canonical, 0},
	{"vdso_off", case_vdso_off, 1},
	{"core_dump", case_core_dump, 1},
	{"core_pipe", case_core_pipe, 0},
	{"umh_requests", case_umh_requests, 0},
	{"umh_uevent_helper", case_umh_uevent_helper, 0},
	{"serial_open_write_drains", case_serial_open_write_drains, 1},
	{"module_param_outside_module", case_module_param_outside_module, 0},
	{"keys_user_key", case_keys_user_key, 0},
	{"keys_bad_input", case_keys_bad_input, 0},
	{"keys_keyrings", case_keys_keyrings, 0},
	{"keys_quota", case_keys_quota, 0},
	{"keys_request_without_program", case_keys_request_without_program, 0},
	{"keys_request_program", case_keys_request_program, 0},
	{"keys_across_exec", case_keys_across_exec, 0},
	{"keys_ia32", case_keys_ia32, 0},
	{"bench", case_bench, 1},
	{"bench_smp", case_bench_smp, 1},
	{"sysfs_files", case_sysfs_files, 0},
	/* They take a CPU down and up: their own boot checks run them. */
	{"msr_cpuid_devices", case_msr_cpuid_devices, 1},
	{"cache_sysfs_files", case_cache_sysfs_files, 1},
	{"proc_mtrr", case_proc_mtrr, 1},
	{"rtc_device", case_rtc_device, 0},
	{"bench_msr", case_bench_msr, 1},
	{"hpet_device", case_hpet_device, 0},
	{"i8237_pcspkr_devices", case_i8237_pcspkr_devices, 0},
	/* Their boot checks inject the errors. */
	{"mcelog_device", case_mcelog_device, 1},
	{"mce_kills_user_spinner", case_mce_kills_user_spinner, 1},
	{"mce_uncorrected_logged", case_mce_uncorrected_logged, 1},
	{"mce_cpu_back_is_set_up", case_mce_cpu_back_is_set_up, 1},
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
	{"ia32_sockets", case_ia32_sockets, 0},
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
	{"fd_table_races", case_fd_table_races, 0},
	/* Needs the PCI test device behind the AGP test chipset. */
	{"agpgart", case_agpgart, 1},
	/* Needs edu at 00:08.0. */
	{"pci_bar_files", case_pci_bar_files, 1},
	{"bench_pci_config", case_bench_pci_config, 1},
	{"pci_new_id", case_pci_new_id, 1},
	/* Needs the e1000 at 00:03.0 (the pc machine's network card). */
	{"pci_config_reads_every_byte", case_pci_config_reads_every_byte, 1},
	/* Needs the second serial line. */
	{"tty_input_flags_serial", case_tty_input_flags_serial, 1},
	/* Block core. */
	{"block_proc_and_queue", case_block_proc_and_queue, 0},
	{"input_proc_and_major", case_input_proc_and_major, 0},
	{"ioprio", case_ioprio, 0},
	{"bsg_commands", case_bsg_commands, 0},
	{"block_trace", case_block_trace, 0},
	{"block_trace_serial", case_block_trace_serial, 1},
	/* Devices and drivers (PnP bus, firmware loading). */
	{"pnp_bus", case_pnp_bus, 0},
	{"dock_undock", case_dock_undock, 1},
	{"driver_classes", case_driver_classes, 0},
	/* Needs the test image's firmware fixture. */
	{"firmware_loading", case_firmware_loading, 0},
	/* Memory. */
	{"vm_writeback_tunables", case_vm_writeback_tunables, 0},
	{"meminfo_slab_counts_slab_pages", case_meminfo_slab_counts_slab_pages, 0},
	{"bdi_class", case_bdi_class, 0},
	/* Kills a hog: run on its own. */
	{"reclaim_oom_hog", case_reclaim_oom_hog, 1},
	/* Needs the test store: run on its own. */
	{"swap_tstore", case_swap_tstore, 1},
	/* Needs a blank SATA disk: run on its own. */
	{"swap_disk", case_swap_disk, 1},
	/* Block devices */
	{"ram_disk_direct", case_ram_disk_direct, 0},
	{"scsi_disk_ioctls", case_scsi_disk_ioctls, 1},
	{"scsi_control_files", case_scsi_control_files, 1},
	{"scsi_scan_on_request", case_scsi_scan_on_request, 1},
	{"scsi_generic_node", case_scsi_generic_node, 1},
	{"scsi_generic_engine", case_scsi_generic_engine, 1},
	{"scsi_ramhost_partitions", case_scsi_ramhost_partitions, 1},
	{"scsi_ramhost_writes", case_scsi_ramhost_writes, 1},
	{"scsi_medium_states", case_scsi_medium_states, 1},
	/* Needs the AHCI disk ata_boot.py makes. */
	{"ata_disk", case_ata_disk, 1},
	{"ata_sysfs", case_ata_sysfs, 1},
	/* Needs the 3 TiB disk. */
	{"ata_big_disk", case_ata_big_disk, 1},
	/* Needs the disk with a read error at sector 2048. */
	{"ata_read_error_once", case_ata_read_error_once, 1},
	{"ata_read_error_always", case_ata_read_error_always, 1},
	{"ata_write_error", case_ata_write_error, 1},
	/* Needs memory above 4 GiB. */
	{"ata_dma_above_4g", case_ata_dma_above_4g, 1},
	{"ata_stopped_disk_powers_off", case_ata_stopped_disk_powers_off, 1},
	/* Needs an empty ide-cd on the second port. */
	{"ata_atapi_empty", case_ata_atapi_empty, 1},
	{"ata_atapi_iso", case_ata_atapi_iso, 1},
	{"loop_over_ramfs_file", case_loop_over_ramfs_file, 0},
	{"ram_disk_probe_creates_units", case_ram_disk_probe_creates_units, 0},
	/* Needs brd.rd_nr=4 ramdisk_size=0x1000 on the command line. */
	{"ram_disk_units_limited", case_ram_disk_units_limited, 1},
	/* local sockets */
	{"local_stream_pair", case_local_stream_pair, 0},
	{"local_stream_path", case_local_stream_path, 0},
	{"local_dgram", case_local_dgram, 0},
	{"local_dgram_read_wakes_blocked_sender", case_local_dgram_read_wakes_blocked_sender, 0},
	{"route_get_cache_info", case_route_get_cache_info, 0},
	{"local_rights", case_local_rights, 0},
	{"socket_options", case_socket_options, 0},
	{"local_seqpacket", case_local_seqpacket, 0},
	{"local_gc", case_local_gc, 0},
	{"local_cycle_outlives_its_process", case_local_cycle_outlives_its_process, 0},
	{"ram_disk_flush_races_direct_reads", case_ram_disk_flush_races_direct_reads, 0},
	{"nbd_controls", case_nbd_controls, 0},
	{"nbd_serves_a_file", case_nbd_serves_a_file, 0},
	{"nbd_faulty_servers", case_nbd_faulty_servers, 0},
	/* Under nbd.max_part=15. */
	{"nbd_partitions", case_nbd_partitions, 1},
	/* Needs loop.max_part=15 on the command line. */
	{"loop_partitions", case_loop_partitions, 1},
	{"bench_blkdev", case_bench_blkdev, 1},
	/* tmpfs */
	{"tmpfs_limits", case_tmpfs_limits, 0},
	{"tmpfs_index_pages", case_tmpfs_index_pages, 0},
	{"shm_open", case_shm_open, 0},
	{"shared_anon_maps", case_shared_anon_maps, 0},
	/* Huge pages */
	{"hugetlbfs_files", case_hugetlbfs_files, 0},
	{"hugetlb_private_cow", case_hugetlb_private_cow, 0},
	{"shm_hugetlb", case_shm_hugetlb, 0},
	/* Needs hugepagesz=1G hugepages=1. */
	{"hugetlb_gigantic_map", case_hugetlb_gigantic_map, 1},
	{"bench_tmpfs", case_bench_tmpfs, 1},
	{"bench_sysv", case_bench_sysv, 1},
	{"bench_sockets", case_bench_sockets, 1},
	{"bench_packet", case_bench_packet, 1},
	{"overcommit_counts_commitments", case_overcommit_counts_commitments, 0},
	{"sysv_msg_queue", case_sysv_msg_queue, 0},
	{"sysv_msg_sleepers", case_sysv_msg_sleepers, 0},
	{"sysv_msg_exact_size_buffer", case_sysv_msg_exact_size_buffer, 0},
	{"sysv_sem_undo", case_sysv_sem_undo, 0},
	{"sysv_sem_wakeups", case_sysv_sem_wakeups, 0},
	{"sysv_shm_segment", case_sysv_shm_segment, 0},
	{"sysv_ipc_tools", case_sysv_ipc_tools, 0},
	{"sysv_permissions", case_sysv_permissions, 0},
	{"sysv_namespace", case_sysv_namespace, 0},
	{"sysv_ia32", case_sysv_ia32, 0},
	{"dnotify_signals", case_dnotify_signals, 0},
	{"lease_break", case_lease_break, 0},
	{"lease_write_break", case_lease_write_break, 0},
	{"inotify_events", case_inotify_events, 0},
	{"inotify_limits", case_inotify_limits, 0},
	{"inotify_fd_as_start_directory", case_inotify_fd_as_start_directory, 0},
	{"netdev_ioctls", case_netdev_ioctls, 0},
	{"netdev_sysfs", case_netdev_sysfs, 0},
	{"packet_lo", case_packet_lo, 0},
	{"packet_named", case_packet_named, 0},
	{"netlink_links", case_netlink_links, 0},
	{"netlink_set_link", case_netlink_set_link, 0},
	{"packet_proc", case_packet_proc, 0},
	{"netns_proc_net", case_netns_proc_net, 0},
	{"netns_vrf_options", case_netns_vrf_options, 0},
	/* needs "slub_nomerge": a merged cache hides its own count */
	{"netns_children_leave_nothing", case_netns_children_leave_nothing, 1},
	{"netns_child_changes_initial_lo", case_netns_child_changes_initial_lo, 0},
	{"net_protocols_file", case_net_protocols_file, 0},
	{"netlink_ports", case_netlink_ports, 0},
	{"netlink_filters", case_netlink_filters, 0},
	{"netlink_routing", case_netlink_routing, 0},
	{"genl_controller", case_genl_controller, 0},
	{"cn_proc_events", case_cn_proc_events, 0},
	/* needs 1 GiB of memory, which sizes the buffer ceilings */
	{"net_core_settings", case_net_core_settings, 1},
	{"uevent_socket", case_uevent_socket, 0},
	{"ipv4_addr_messages", case_ipv4_addr_messages, 0},
	{"ipv4_route_messages", case_ipv4_route_messages, 0},
	{"ipv4_fib_lookup", case_ipv4_fib_lookup, 0},
	{"route_flush_calls", case_route_flush_calls, 0},
	{"inet_socket_types", case_inet_socket_types, 0},
	{"inet_bind", case_inet_bind, 0},
	{"inet_ip_options", case_inet_ip_options, 0},
	{"inet_cmsg_send", case_inet_cmsg_send, 0},
	{"inet_raw_sockets", case_inet_raw_sockets, 0},
	{"inet_addr_ioctls", case_inet_addr_ioctls, 1},
	{"ia32_inet_route", case_ia32_inet_route, 0},
	{"ia32_tcp_ioctls", case_ia32_tcp_ioctls, 0},
	{"packet_eth0_arp", case_packet_eth0_arp, 1},
	{"eth0_interrupts", case_eth0_interrupts, 1},
	{"packet_tap", case_packet_tap, 1},
	{"tcp_congestion_settings", case_tcp_congestion_settings, 0},
	{"tcp_cubic_parameters", case_tcp_cubic_parameters, 0},
	{"tcp_table_limits", case_tcp_table_limits, 0},
	{"tcp_proc_listing", case_tcp_proc_listing, 0},
	{"tcp_tunables", case_tcp_tunables, 0},
	/* Process tracing and secure computing. */
	{"ptrace_exec_stop", case_ptrace_exec_stop, 0},
	{"ptrace_peek_poke", case_ptrace_peek_poke, 0},
	{"ptrace_watchpoint_hit", case_ptrace_watchpoint_hit, 0},
	{"ptrace_syscall_stops", case_ptrace_syscall_stops, 0},
	{"ptrace_single_step", case_ptrace_single_step, 0},
	{"ptrace_fork_events", case_ptrace_fork_events, 0},
	{"ptrace_refusals", case_ptrace_refusals, 0},
	{"ptrace_attach_detach", case_ptrace_attach_detach, 0},
	{"ptrace_bad_data_selector", case_ptrace_bad_data_selector, 0},
	{"tls_selector_across_switch", case_tls_selector_across_switch, 0},
	{"ptrace_attach_init_refused", case_ptrace_attach_init_refused, 0},
	{"ptrace_ia32_tracee", case_ptrace_ia32_tracee, 0},
	{"ptrace_ia32_tracer", case_ptrace_ia32_tracer, 0},
	{"seccomp_strict", case_seccomp_strict, 0},
	{"seccomp_ia32", case_seccomp_ia32, 0},
	{"ptrace_setuid_exec", case_ptrace_setuid_exec, 0},
	{"strace_follows_a_shell", case_strace_follows_a_shell, 0},
	{"strace_attach_and_leave", case_strace_attach_and_leave, 0},
	{"gdb_debugs_programs", case_gdb_debugs_programs, 1},
	/* Follows "profile=" on the command line. */
	{"profile_file", case_profile_file, 0},
	/* These need the PF_INET family and the packet path: run by name. */
	{"udp_loopback", case_udp_loopback, 1},
	{"udp_send_errors", case_udp_send_errors, 1},
	{"udp_cork", case_udp_cork, 1},
	{"udplite_coverage", case_udplite_coverage, 1},
	{"udp_largest_datagram", case_udp_largest_datagram, 1},
	{"bench_udp", case_bench_udp, 1},
	/* Needs the TCP protocol: run by name. */
	{"tcp_call_options", case_tcp_call_options, 1},
	{"tcp_connected_calls", case_tcp_connected_calls, 1},
	{"tcp_loopback_ends", case_tcp_loopback_ends, 1},
	{"tcp_lost_peer", case_tcp_lost_peer, 1},
	{"tcp_zero_window", case_tcp_zero_window, 1},
	/* Needs tcp_tap_boot.py's host end. */
	{"tcp_tap_ends", case_tcp_tap_ends, 1},
	{"tcp_half_close", case_tcp_half_close, 1},
	{"tcp_duplex", case_tcp_duplex, 1},
	{"tcp_send_waits", case_tcp_send_waits, 1},
	{"tcp_listen_overflow", case_tcp_listen_overflow, 1},
	{"tcp_syn_flood", case_tcp_syn_flood, 1},
	{"tcp_loss_sender", case_tcp_loss_sender, 1},
	{"udp_host_echo", case_udp_host_echo, 1},
};

/* The linker bounds the section that every file's UTEST_CASES fill. */
extern const struct utest_case __start_utest_cases[], __stop_utest_cases[];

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
	if (argc == 3 && !strcmp(argv[1], SYSV_PEER_ARG))
		sysv_peer(argv[2]);
	if (argc == 2 && !strcmp(argv[1], SHM_READER_ARG))
		shm_reader();
	if (argc == 3 && !strcmp(argv[1], KEYS_AFTER_EXEC_ARG))
		keys_after_exec(argv[2]);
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
		for (const struct utest_case *c = __start_utest_cases; c < __stop_utest_cases; c++)
			say("utest: list: %s%s\n", c->name, c->explicit_only ? " (by name only)" : "");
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
	for (const struct utest_case *c = __start_utest_cases; c < __stop_utest_cases; c++) {
		if (!chosen(selection, c))
			continue;
		char why[256] = "";
		if (run_case(c, why, sizeof(why)) == 0) {
			say("utest: %s: ok\n", c->name);
			passed++;
		} else {
			say("utest: %s: FAIL %s\n", c->name, why);
			failed++;
		}
	}
	if (!passed && !failed)
		say("utest: no case matches \"%s\"\n", selection);
	say("utest: %d passed, %d failed\n", passed, failed);
	end_machine(failed || !passed);
}
