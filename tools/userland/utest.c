/*
 * The test image's first program: runs the user cases named by "utest="
 * in its environment ("all" for every case that leaves the machine up),
 * each in a child under a time limit, and ends the machine with the
 * verdict on port 0xf4. Run as a program at a shell (not as the first
 * one), it takes the cases as its argument and exits with the verdict.
 */
#include "utest_util.h"

#define EXIT_PORT 0xf4
#define EXIT_PASS 0x10
#define EXIT_FAIL 0x11
/* For a hang only: a loaded host runs a case several times slower than an
 * idle one (the boot checks' own hang factor is 5). "utest_limit=MS" on the
 * command line replaces it. */
#define CASE_TIME_LIMIT_MS 100000
static int case_limit_ms = CASE_TIME_LIMIT_MS;

/* What the runner found at its start, before any case ran. */
struct utest_start start;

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

UTEST_CASES(core) = {
	{"start", case_start, 0},
	/* Before every other case: no disk has credited entropy yet. */
	{"random_devices", case_random_devices, 0},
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
	if (start.pid != 1)
		exit(failed ? 1 : 0);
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
	const char *selection = start.pid != 1 && argc == 2 ? argv[1] : getenv("utest");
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
