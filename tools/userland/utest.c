/*
 * The test image's first program: runs the user cases named by "utest="
 * in its environment ("all" for every case that leaves the machine up),
 * each in a child under a time limit, and ends the machine with the
 * verdict on port 0xf4.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/io.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <quarn/sysctl_args.h>

#define EXIT_PORT 0xf4
#define EXIT_PASS 0x10
#define EXIT_FAIL 0x11
#define CASE_TIME_LIMIT_MS 20000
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
	CHECK(mount("proc", "/proc", "proc", 0, NULL) == 0);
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
	CHECK(umount("/proc") == 0);
}

/* A log reader that may not wait gets EAGAIN once it has read everything. */
static void case_kmsg_nonblocking(void)
{
	if (mkdir("/proc", 0555) != 0)
		CHECK(errno == EEXIST);
	CHECK(mount("proc", "/proc", "proc", 0, NULL) == 0);
	int fd = open("/proc/kmsg", O_RDONLY | O_NONBLOCK);
	CHECK(fd >= 0);
	char chunk[512];
	ssize_t n;
	while ((n = read(fd, chunk, sizeof(chunk))) > 0)
		;
	CHECK(n == -1 && errno == EAGAIN);
	close(fd);
	CHECK(umount("/proc") == 0);
}

struct utest_case {
	const char *name;
	void (*run)(void);
	int explicit_only; /* ends the machine or the runner: never part of "all" */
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
	{"sysctl_errors", case_sysctl_errors, 0},
	{"kmsg_nonblocking", case_kmsg_nonblocking, 0},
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
	while ((r = waitpid(child, &status, WNOHANG)) == 0 && waited < CASE_TIME_LIMIT_MS) {
		struct timespec t = {0, POLL_MS * 1000 * 1000};
		nanosleep(&t, NULL);
		waited += POLL_MS;
	}
	if (r == 0) {
		kill(child, SIGKILL);
		waitpid(child, &status, 0);
		snprintf(why, size, "no end within %d ms", CASE_TIME_LIMIT_MS);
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
	outb(failed ? EXIT_FAIL : EXIT_PASS, EXIT_PORT);
	for (;;)
		pause();
}

int main(int argc, char **argv)
{
	start.pid = getpid();
	start.argc = argc;
	snprintf(start.argv0, sizeof(start.argv0), "%s", argv[0]);
	for (int fd = 0; fd < 3; fd++) {
		struct stat st;
		start.fds_open[fd] = fstat(fd, &st) == 0;
		start.fd_rdev[fd] = start.fds_open[fd] ? st.st_rdev : 0;
	}
	const char *selection = getenv("utest");
	if (!selection || !selection[0]) {
		say("utest: no cases chosen (utest=all or utest=NAME,...)\n");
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
