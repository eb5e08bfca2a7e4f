/*
 * Streaming and datagram costs of the socket and pipe paths: 64 MiB pushed
 * through a TCP loopback connection and through a pipe in 64 KiB writes,
 * per byte, and a 64-byte UDP datagram sent and received over loopback.
 * Benchmarks, not tests: under -icount shift=0 a cycle is an instruction.
 */
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include "utest.h"

enum { STREAM_BYTES = 64 << 20, STREAM_CHUNK = 64 << 10 };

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

static unsigned long long median(unsigned long long *s, int n)
{
	qsort(s, n, sizeof(*s), cmp_ull);
	return s[n / 2];
}

static void loopback_up(void)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "lo");
	CHECK(ioctl(fd, SIOCGIFFLAGS, &ifr) == 0);
	ifr.ifr_flags |= IFF_UP;
	CHECK(ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
	close(fd);
}

static struct sockaddr_in loop_addr(void)
{
	struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
	return a;
}

/* A child reads STREAM_BYTES from rd in STREAM_CHUNK reads and answers one
 * byte on ack; the parent writes them to wr in STREAM_CHUNK writes. The
 * span runs from the first write to the answer. */
static unsigned long long stream_once(int wr, int rd, int ack_wr, int ack_rd)
{
	static char buf[STREAM_CHUNK];
	pid_t sink = fork();
	CHECK(sink >= 0);
	if (sink == 0) {
		size_t got = 0;
		while (got < STREAM_BYTES) {
			ssize_t n = read(rd, buf, STREAM_CHUNK);
			if (n <= 0)
				_exit(1);
			got += (size_t)n;
		}
		_exit(write(ack_wr, "k", 1) == 1 ? 0 : 2);
	}
	memset(buf, 0x5a, sizeof(buf));
	unsigned long long t0 = tsc();
	for (size_t put = 0; put < STREAM_BYTES;) {
		ssize_t n = write(wr, buf, STREAM_CHUNK);
		CHECK(n > 0);
		put += (size_t)n;
	}
	char c;
	CHECK(read(ack_rd, &c, 1) == 1);
	unsigned long long spent = tsc() - t0;
	int status;
	CHECK(waitpid(sink, &status, 0) == sink && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	return spent;
}

static void report_per_byte(const char *what, unsigned long long *s, int n)
{
	unsigned long long m = median(s, n);
	unsigned long long thousandths = (m * 1000 + STREAM_BYTES / 2) / STREAM_BYTES;
	say("bench: %s: median %llu cycles, %llu.%03llu per byte (%d runs)\n", what, m, thousandths / 1000,
	    thousandths % 1000, n);
}

enum { STREAM_RUNS = 3 };

static void bench_tcp_stream(void)
{
	unsigned long long s[STREAM_RUNS];
	loopback_up();
	struct sockaddr_in a = loop_addr();
	socklen_t len = sizeof(a);
	int ls = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(ls >= 0 && bind(ls, (struct sockaddr *)&a, sizeof(a)) == 0 && listen(ls, 1) == 0);
	CHECK(getsockname(ls, (struct sockaddr *)&a, &len) == 0);
	int tx = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(tx >= 0 && connect(tx, (struct sockaddr *)&a, sizeof(a)) == 0);
	int rx = accept(ls, NULL, NULL);
	CHECK(rx >= 0);
	close(ls);
	for (int i = 0; i < STREAM_RUNS; i++)
		s[i] = stream_once(tx, rx, rx, tx);
	close(tx);
	close(rx);
	report_per_byte("64 MiB over TCP loopback in 64 KiB writes", s, STREAM_RUNS);
}

static void bench_pipe_stream(void)
{
	unsigned long long s[STREAM_RUNS];
	int data[2], ack[2];
	CHECK(pipe(data) == 0 && pipe(ack) == 0);
	for (int i = 0; i < STREAM_RUNS; i++)
		s[i] = stream_once(data[1], data[0], ack[1], ack[0]);
	close(data[0]);
	close(data[1]);
	close(ack[0]);
	close(ack[1]);
	report_per_byte("64 MiB through a pipe in 64 KiB writes", s, STREAM_RUNS);
}

/* One datagram sent on a connected socket and received on its peer. */
static void bench_udp_round(void)
{
	enum { RUNS = 1001 };
	static unsigned long long s[RUNS];
	loopback_up();
	struct sockaddr_in ra = loop_addr(), ta = loop_addr();
	socklen_t len = sizeof(ra);
	int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(rx >= 0 && tx >= 0);
	CHECK(bind(rx, (struct sockaddr *)&ra, sizeof(ra)) == 0 && getsockname(rx, (struct sockaddr *)&ra, &len) == 0);
	CHECK(bind(tx, (struct sockaddr *)&ta, sizeof(ta)) == 0);
	CHECK(connect(tx, (struct sockaddr *)&ra, sizeof(ra)) == 0);
	char buf[64] = {0};
	for (int i = 0; i < RUNS; i++) {
		unsigned long long t0 = tsc();
		CHECK(send(tx, buf, sizeof(buf), 0) == sizeof(buf));
		CHECK(recv(rx, buf, sizeof(buf), 0) == sizeof(buf));
		s[i] = tsc() - t0;
	}
	say("bench: 64-byte UDP datagram sent and received over loopback: median %llu cycles per datagram (%d runs)\n",
	    median(s, RUNS), RUNS);
	close(rx);
	close(tx);
}

static void case_bench_net(void)
{
	bench_tcp_stream();
	bench_pipe_stream();
	bench_udp_round();
}

UTEST_CASES(net_bench) = {
	{"bench_net", case_bench_net, 1},
};
