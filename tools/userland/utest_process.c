/* Processes: fork and wait, exec, credentials, namespaces, core dumps, futexes. */
#include "utest_util.h"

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

/* Core dumps: a child that writes to address 0 with no core limit ends
 * with its core flag, leaving core.gz (never the temporary name), or core
 * when cores are not compressed; with a limit below a page nothing is
 * written. The cores go to the log in base64, for the boot check to
 * unpack on the host. */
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

	/* Uncompressed, the same crash leaves "core" with the marker; its
	 * headers and notes (its pages are too many for the log) and its size
	 * go to the boot check, to lay beside the unpacked one. */
	mount_proc();
	sysctl_set("/proc/sys/kernel/core_dump_gzip", "0");
	child = fork();
	CHECK(child >= 0);
	if (child == 0)
		crash_with_core_limit(RLIM_INFINITY);
	CHECK(waitpid(child, &status, 0) == child);
	sysctl_set("/proc/sys/kernel/core_dump_gzip", "1");
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV && WCOREDUMP(status));
	CHECK(stat("/tmp/cores/core.gz", &st) == -1 && stat("/tmp/cores/core", &st) == 0 && S_ISREG(st.st_mode));
	fd = open("/tmp/cores/core", O_RDONLY);
	CHECK(fd >= 0);
	char *plain = malloc(st.st_size);
	CHECK(plain && read(fd, plain, st.st_size) == st.st_size);
	close(fd);
	const Elf64_Ehdr *eh = (const Elf64_Ehdr *)plain;
	CHECK(st.st_size > (off_t)sizeof(*eh) && !memcmp(eh->e_ident, ELFMAG, SELFMAG) &&
	      eh->e_phoff + (off_t)eh->e_phnum * sizeof(Elf64_Phdr) <= (size_t)st.st_size);
	off_t data_at = st.st_size;
	for (int i = 0; i < eh->e_phnum; i++) {
		const Elf64_Phdr *ph = (const Elf64_Phdr *)(plain + eh->e_phoff) + i;
		if (ph->p_type == PT_LOAD && (off_t)ph->p_offset < data_at)
			data_at = ph->p_offset;
	}
	CHECK(memmem(plain, st.st_size, core_marker, sizeof(core_marker) - 1) != NULL);
	free(plain);
	say("utest: plain core pid %d size %lld\n", child, (long long)st.st_size);
	print_base64_head("/tmp/cores/core", data_at);
	CHECK(unlink("/tmp/cores/core") == 0);

	child = fork();
	CHECK(child >= 0);
	if (child == 0)
		crash_with_core_limit(4095);
	CHECK(waitpid(child, &status, 0) == child);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV && !WCOREDUMP(status));
	CHECK(stat("/tmp/cores/core.gz", &st) == -1 && stat("/tmp/cores/core.gz.TEMP_IN_PROGRESS", &st) == -1);
	CHECK(rmdir("/tmp/cores") == 0);
}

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

void __attribute__((noreturn)) after_thread_exec(char **argv)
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

/* Set-id programs: run as uid 1000, a copy of this program reports the
 * ids it got and the secure flag, and busybox's id the effective uid. */

void __attribute__((noreturn)) print_creds(void)
{
	printf("%u %u %u %u %lu\n", getuid(), geteuid(), getgid(), getegid(), getauxval(AT_SECURE));
	exit(0);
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

/* A process in a mount namespace of its own, made by unshare or by clone,
 * mounts on its own copy of the tree: the parent never sees the mount. */
static int mount_in_own_namespace(void)
{
	if (mount("none", "/tmp/mntns", "ramfs", 0, NULL) != 0)
		return 10 + errno % 100;
	int fd = open("/tmp/mntns/mine", O_CREAT | O_WRONLY, 0644);
	if (fd < 0)
		return 2;
	close(fd);
	return 0;
}

static void case_mount_namespace(void)
{
	CHECK(mkdir("/tmp/mntns", 0755) == 0 || errno == EEXIST);
	for (int by_clone = 0; by_clone < 2; by_clone++) {
		pid_t child = by_clone ? (pid_t)syscall(SYS_clone, CLONE_NEWNS | SIGCHLD, 0, 0, 0, 0) : fork();
		CHECK(child >= 0);
		if (child == 0) {
			if (!by_clone && unshare(CLONE_NEWNS) != 0)
				_exit(1);
			_exit(mount_in_own_namespace());
		}
		int status;
		CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status));
		if (WEXITSTATUS(status) != 0)
			printf("utest: mount_namespace: %s child gave %d\n", by_clone ? "clone" : "unshare",
			       WEXITSTATUS(status));
		CHECK(WEXITSTATUS(status) == 0);
		CHECK(access("/tmp/mntns/mine", F_OK) != 0 && errno == ENOENT);
	}
	rmdir("/tmp/mntns");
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

UTEST_CASES(process) = {
	{"init_unkillable", case_init_unkillable, 0},
	{"fork_wait", case_fork_wait, 0},
	{"core_dump", case_core_dump, 1},
	{"core_pipe", case_core_pipe, 0},
	{"futex_shared_file", case_futex_shared_file, 0},
	{"exec_thread", case_exec_thread, 0},
	{"setid_exec", case_setid_exec, 0},
	{"setid_write_clears", case_setid_write_clears, 0},
	{"user_namespace", case_user_namespace, 0},
	{"mount_namespace", case_mount_namespace, 0},
	{"prctl_dumpable", case_prctl_dumpable, 0},
	{"getcpu_pinned", case_getcpu_pinned, 0},
	{"unprivileged_refusals", case_unprivileged_refusals, 0},
	{"wait_by_group", case_wait_by_group, 0},
};
