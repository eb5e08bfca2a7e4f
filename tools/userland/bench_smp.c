/*
 * Multiprocessor scaling, outside icount: the work four workers pinned to
 * four processors get through in a fixed span of wall time, against one
 * worker alone, for four kinds of work. One line per kind on standard
 * output; the exit status is 0 when every worker came back with its count.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int failures;

#define say(...) (printf(__VA_ARGS__), fflush(stdout))
#define CHECK(cond)                                                      \
	do {                                                             \
		if (!(cond)) {                                           \
			say("bench_smp: line %d: %s\n", __LINE__, #cond); \
			failures++;                                      \
		}                                                        \
	} while (0)

enum smp_work { SMP_CPU, SMP_GETPPID, SMP_PIPE, SMP_OPEN_CLOSE };
#define SMP_SPAN_NS 300000000ll
#define SMP_WORKERS 4

static long long monotonic_ns(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000000000ll + t.tv_nsec;
}

/* Rounds of the work until the span ends, counted in batches of 64. */
static unsigned long long smp_worker(enum smp_work work, int index, long long until)
{
	char path[32];
	int p[2] = {-1, -1};
	snprintf(path, sizeof(path), "/tmp/bench_smp.%d", index);
	if (work == SMP_PIPE && pipe(p) != 0)
		return 0;
	if (work == SMP_OPEN_CLOSE) {
		int fd = open(path, O_RDWR | O_CREAT, 0600);
		if (fd < 0)
			return 0;
		close(fd);
	}
	volatile unsigned long sink = 0;
	unsigned long long rounds = 0;
	while (monotonic_ns() < until) {
		for (int i = 0; i < 64; i++) {
			char c = 'x';
			switch (work) {
			case SMP_CPU:
				for (int k = 0; k < 100; k++)
					sink += k * rounds;
				break;
			case SMP_GETPPID:
				getppid();
				break;
			case SMP_PIPE:
				if (write(p[1], &c, 1) != 1 || read(p[0], &c, 1) != 1)
					return 0;
				break;
			case SMP_OPEN_CLOSE: {
				int fd = open(path, O_RDONLY);
				if (fd < 0)
					return 0;
				close(fd);
				break;
			}
			}
		}
		rounds += 64;
	}
	if (work == SMP_OPEN_CLOSE)
		unlink(path);
	return rounds;
}

/* Rounds per second of n workers together, each on its own processor;
 * 0 when a worker failed. */
static double smp_rate(enum smp_work work, int n)
{
	int done[2];
	CHECK(pipe(done) == 0);
	long long start = monotonic_ns() + 50000000ll, until = start + SMP_SPAN_NS;
	pid_t kids[SMP_WORKERS];
	for (int i = 0; i < n; i++) {
		kids[i] = fork();
		CHECK(kids[i] >= 0);
		if (kids[i] == 0) {
			unsigned long one = 1ul << i;
			unsigned long long rounds = 0;
			if (syscall(SYS_sched_setaffinity, 0, sizeof one, &one) == 0) {
				while (monotonic_ns() < start)
					;
				rounds = smp_worker(work, i, until);
			}
			_exit(write(done[1], &rounds, sizeof(rounds)) == sizeof(rounds) ? 0 : 1);
		}
	}
	close(done[1]);
	unsigned long long total = 0, rounds;
	int reported = 0, failed = 0;
	/* A worker that is not back a few seconds after the span is stuck:
	 * say so rather than hold the runner until its limit. */
	struct pollfd back = {done[0], POLLIN, 0};
	while (reported < n && poll(&back, 1, 5000) == 1 &&
	       read(done[0], &rounds, sizeof(rounds)) == sizeof(rounds)) {
		reported++;
		failed |= rounds == 0;
		total += rounds;
	}
	close(done[0]);
	if (reported < n) {
		say("bench_smp: %d of %d workers did not come back\n", n - reported, n);
		for (int i = 0; i < n; i++)
			kill(kids[i], SIGKILL);
	}
	for (int i = 0; i < n; i++)
		CHECK(waitpid(kids[i], NULL, 0) == kids[i]);
	CHECK(reported == n && !failed);
	return reported == n && !failed ? total * 1e9 / SMP_SPAN_NS : 0;
}

int main(void)
{
	static const struct {
		enum smp_work work;
		const char *what;
	} kinds[] = {
		{SMP_CPU, "CPU-bound loop"},
		{SMP_GETPPID, "getppid"},
		{SMP_PIPE, "one-byte write and read on the worker's own pipe"},
		{SMP_OPEN_CLOSE, "open+close of the worker's own file in /tmp"},
	};
	unsigned long online = 0;
	CHECK(syscall(SYS_sched_getaffinity, 0, sizeof online, &online) > 0);
	if ((online & 0xf) != 0xf) {
		say("bench_smp: skipped, processors 0 to 3 are not all online\n");
		return failures != 0;
	}
	for (size_t k = 0; k < sizeof(kinds) / sizeof(kinds[0]); k++) {
		double one = smp_rate(kinds[k].work, 1);
		double four = smp_rate(kinds[k].work, SMP_WORKERS);
		if (one > 0 && four > 0)
			say("bench_smp: %s: %d workers %.2fx one (%.0f and %.0f rounds/s)\n", kinds[k].what,
			    SMP_WORKERS, four / one, four, one);
	}
	return failures != 0;
}
