/* The system-call and exec benchmarks, and the multiprocessor scaling run. */
#include "utest_util.h"

#define CHAIN_LENGTH 10

/* One link of the self-exec chain: "/init --exec-chain LEFT START FD". */
void __attribute__((noreturn)) exec_chain(char **argv)
{
	int left = atoi(argv[2]);
	int fd = atoi(argv[4]);
	/* The last link reads the clock before doing anything else. The start stamp travels as decimal
	   text in argv because no memory survives an execve. */
	if (left == 0) {
		unsigned long long spent = tsc() - strtoull(argv[3], NULL, 10);
		_exit(write(fd, &spent, sizeof(spent)) == sizeof(spent) ? 0 : 1);
	}
	char next[16];
	snprintf(next, sizeof(next), "%d", left - 1);
	char *args[] = {argv[0], CHAIN_ARG, next, argv[3], argv[4], NULL};
	execv(argv[0], args);
	/* execv returns only on failure. The missing eight bytes and the non-zero status both fail
	   case_bench's checks. */
	_exit(2);
}

/* The 32-bit figures, printed beside these by a 32-bit program. */
static void ia32_bench_report(void);
/* Tracing's figures: ptrace stops and secure computing. */
static void trace_bench_report(void);
/* 64 KiB over a TCP loopback connection. */
static void bench_tcp_loopback(void);

/* The sections reuse one samples array, so each must call bench_report before the next starts
   writing. */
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
		/* While the echo child held this write end itself, its read would never see end of file
		   after the parent's close, and the waitpid below would hang. */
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
			/* Stamped after the fork, so the fork is left out of the figure. */
			snprintf(start_at, sizeof(start_at), "%llu", tsc());
			char *args[] = {start.argv0, CHAIN_ARG, left, start_at, fd, NULL};
			execv(start.argv0, args);
			_exit(2);
		}
		/* With the parent's write end gone, a chain that dies makes the read return 0 instead of
		   blocking for ever. */
		close(p[1]);
		unsigned long long spent = 0;
		int status;
		CHECK(read(p[0], &spent, sizeof(spent)) == sizeof(spent));
		CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
		close(p[0]);
		/* The child's own execv starts a link with LEFT 10 and ten more go down to 0, so the chain
		   makes 11 execs: 1,100,000 ticks spent are reported as 100,000. */
		samples[i] = spent / (CHAIN_LENGTH + 1);
	}
	bench_report("execve of a static program", samples, CHAINS);
	bench_tcp_loopback();
	ia32_bench_report();
	trace_bench_report();
}

static void case_bench_smp(void)
{
	int status = run_relayed("/utest/bench_smp", "");
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static void ia32_bench_report(void)
{
	int status = run_relayed("/utest/ia32_bench", "");
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* Benchmarks of tracing, printed by case_bench. A traced getppid's round
 * trip through its entry and exit stops, PTRACE_SYSCALL each time. */
enum { PT_BENCH_RUNS = 201 };

static int pt_getppid_loop(void)
{
	/* The first entry stop and 201 round trips use up 202 calls. The loop makes 209, so the child
	   is still inside it when the last sample ends. */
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
		/* Strict mode lets through only read, write, exit and sigreturn. Hence the raw system
		   calls here, and SYS_exit rather than _exit, whose exit_group would get the child killed. */
		if (strict && prctl(PR_SET_SECCOMP, 1, 0, 0, 0) != 0)
			syscall(SYS_exit, 2);
		if (syscall(SYS_read, go[0], &c, 1) != 1)
			syscall(SYS_exit, 3);
		/* Zero-length writes put nothing in the pipe, so the parent's read sleeps until the
		   one-byte write after the loop. The two pipe hand-overs are counted too, spread over
		   10,000 writes. */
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
	/* On x86-64 the entry stop shows -ENOSYS in rax, so the loop passes over exit stops and other
	   calls and leaves the child at an entry. */
	do {
		CHECK(pt(PTRACE_SYSCALL, pid, 0, 0) == 0);
		CHECK(pt_stopped_by(pt_wait(pid), SIGTRAP | 0x80));
		CHECK(pt(PTRACE_GETREGS, pid, 0, (unsigned long)&regs) == 0);
	} while (regs.orig_rax != SYS_getppid || regs.rax != (unsigned long)-ENOSYS);
	/* Each sample runs to the exit stop of the current call and on to the entry stop of the next,
	   so every sample starts from the same state. */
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
	/* Port 0 lets the kernel choose, so the port must be read back before connecting. The connect
	   completes against the listen backlog, which is why one process can connect first and accept
	   afterwards. */
	CHECK(getsockname(ls, (struct sockaddr *)&a, &len) == 0);
	int tx = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(tx >= 0 && connect(tx, (struct sockaddr *)&a, sizeof(a)) == 0);
	int rx = accept(ls, NULL, NULL);
	CHECK(rx >= 0);
	close(ls);
	pid_t sink = fork();
	CHECK(sink >= 0);
	if (sink == 0) {
		/* The sink must drop its copy of tx, or it would never read end of file once the parent
		   closes its own. */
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

UTEST_CASES(bench) = {
	{"bench", case_bench, 1},
	{"bench_smp", case_bench_smp, 1},
};
