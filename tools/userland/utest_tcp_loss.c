/*
 * Bulk sends to the host's sink through a lossy relay (tools/tests/
 * loss_relay.py). Each datagram "send BYTES" to port 7000 starts a round:
 * BYTES of the relay's pattern go to 192.0.2.254:5002, then the case waits
 * for the sink's close and prints the time it took, the mean window and
 * smoothed round trip over the sends (sampled after each 64 KiB) and how
 * the recovery counters moved. "end" ends the case.
 */
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>
#include <quarn/inet_abi.h>
#include "utest.h"

static const char *const counters[] = {
	"TCPTimeouts",	  "TCPSackRecovery", "TCPSackRecoveryFail", "TCPSackFailures",   "TCPFastRetrans",
	"TCPForwardRetrans", "TCPSlowStartRetrans", "TCPLostRetransmit", "PAWSEstab", "TCPLossUndo",
	"TCPFullUndo",	  "TCPPartialUndo",  "TCPDSACKUndo",	  "TCPSpuriousRTOs",
};
enum { ncounters = sizeof(counters) / sizeof(counters[0]) };

/* All TcpExt values in the order of counters[]. */
static void read_counters(long *out)
{
	static char text[8192];
	int fd = open("/proc/net/netstat", O_RDONLY);
	CHECK(fd >= 0);
	ssize_t len = 0, n;
	while (len < (ssize_t)sizeof(text) - 1 && (n = read(fd, text + len, sizeof(text) - 1 - len)) > 0)
		len += n;
	close(fd);
	text[len] = 0;
	char *names = strstr(text, "TcpExt:");
	CHECK(names != NULL);
	char *values = strstr(names + 7, "TcpExt:");
	CHECK(values != NULL);
	char *name_end = strchr(names, '\n');
	CHECK(name_end != NULL);
	for (int k = 0; k < ncounters; k++)
		out[k] = -1;
	char *nm = names + 7, *v = values + 7;
	while (nm < name_end) {
		while (*nm == ' ')
			nm++;
		while (*v == ' ')
			v++;
		size_t l = strcspn(nm, " \n");
		for (int k = 0; k < ncounters; k++)
			if (strlen(counters[k]) == l && !strncmp(nm, counters[k], l))
				out[k] = strtol(v, NULL, 10);
		nm += l;
		v += strcspn(v, " \n");
	}
	for (int k = 0; k < ncounters; k++)
		CHECK(out[k] >= 0);
}

static long long ms_now(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

static void send_round(long bytes, const unsigned char *pattern, int period)
{
	long before[ncounters], after[ncounters];
	read_counters(before);
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sink = {.sin_family = AF_INET, .sin_port = htons(5002), .sin_addr.s_addr = htonl(0xc00002fe)};
	CHECK(fd >= 0 && connect(fd, (struct sockaddr *)&sink, sizeof(sink)) == 0);
	long long start = ms_now();
	/* The window and the smoothed round trip, sampled after each send. */
	unsigned long long cwnd_sum = 0, rtt_sum = 0, samples = 0;
	struct tcp_conn_info info;
	for (long done = 0; done < bytes;) {
		long at = done % period, n = period - at < bytes - done ? period - at : bytes - done;
		ssize_t w = send(fd, pattern + at, n < 65536 ? n : 65536, 0);
		CHECK(w > 0);
		done += w;
		socklen_t len = sizeof(info);
		CHECK(getsockopt(fd, IPPROTO_TCP, TCP_OPT_INFO, &info, &len) == 0);
		cwnd_sum += info.snd_cwnd;
		rtt_sum += info.rtt_us;
		samples++;
	}
	CHECK(shutdown(fd, SHUT_WR) == 0);
	char c;
	CHECK(recv(fd, &c, 1, 0) == 0);
	long long spent = ms_now() - start;
	close(fd);
	read_counters(after);
	char line[1024];
	int len = snprintf(line, sizeof(line), "utest: tcp_lossy_sender: sent %ld ms %lld cwnd %llu rtt_us %llu rto_us %u",
			   bytes, spent, cwnd_sum / samples, rtt_sum / samples, info.rto_us);
	for (int k = 0; k < ncounters; k++)
		len += snprintf(line + len, sizeof(line) - len, " %s %ld", counters[k], after[k] - before[k]);
	say("%s\n", line);
}

static void case_tcp_lossy_sender(void)
{
	enum { period = 512 << 10 }; /* the pattern repeats after this */
	static unsigned char pattern[period];
	for (int i = 0; i < period; i++)
		pattern[i] = (unsigned char)(i * 7 + (i >> 11));
	struct stat st;
	if (stat("/proc/self", &st) != 0)
		CHECK(mount("proc", "/proc", "proc", 0, NULL) == 0);
	int go = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in at = {.sin_family = AF_INET, .sin_port = htons(7000)};
	CHECK(go >= 0 && bind(go, (struct sockaddr *)&at, sizeof(at)) == 0);
	say("utest: tcp_lossy_sender: ready\n");
	for (;;) {
		char round[64];
		struct pollfd p = {.fd = go, .events = POLLIN};
		CHECK(poll(&p, 1, 300000) == 1);
		ssize_t n = recv(go, round, sizeof(round) - 1, 0);
		CHECK(n > 0);
		round[n] = 0;
		if (strncmp(round, "send ", 5))
			break;
		long bytes = strtol(round + 5, NULL, 10);
		CHECK(bytes > 0);
		send_round(bytes, pattern, period);
	}
	close(go);
}

UTEST_CASES(tcp_loss) = {
	{"tcp_lossy_sender", case_tcp_lossy_sender, 1},
};
