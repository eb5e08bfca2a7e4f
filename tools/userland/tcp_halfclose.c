/*
 * Half-close against a host peer: "tcp_halfclose peer ADDR PORT" waits
 * for the peer's shutdown (POLLIN | POLLRDHUP, then EOF) and sends it
 * BYTES of the pattern; "tcp_halfclose self ADDR PORT" shuts down its own
 * sending side first and reads the peer's BYTES to the end. BYTES is the
 * fourth argument; prints "tcp_halfclose: ok" or what went wrong.
 * "tcp_halfclose send ADDR PORT BYTES" only sends, and before closing
 * prints the connection's snapshot: "tcp_halfclose: info state S cc C
 * options O cwnd N rtt R".
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <quarn/inet_abi.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static unsigned char pattern(size_t at) { return (unsigned char)(at * 31 + (at >> 12) + 7); }

static int fail(const char *what)
{
	printf("tcp_halfclose: FAIL: %s\n", what);
	return 1;
}

int main(int argc, char **argv)
{
	if (argc != 5 || (strcmp(argv[1], "peer") && strcmp(argv[1], "self") && strcmp(argv[1], "send"))) {
		fprintf(stderr, "usage: tcp_halfclose peer|self|send ADDR PORT BYTES\n");
		return 2;
	}
	size_t bytes = strtoul(argv[4], NULL, 0);
	struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(atoi(argv[3]))};
	if (inet_pton(AF_INET, argv[2], &a.sin_addr) != 1)
		return fail("address");
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	if (fd < 0 || connect(fd, (struct sockaddr *)&a, sizeof(a)))
		return fail("connect");
	static unsigned char buf[65536];
	if (strcmp(argv[1], "self")) {
		if (!strcmp(argv[1], "peer")) {
			struct pollfd p = {.fd = fd, .events = POLLIN | POLLRDHUP};
			if (poll(&p, 1, 30000) != 1 || (p.revents & (POLLIN | POLLRDHUP)) != (POLLIN | POLLRDHUP))
				return fail("poll without POLLIN | POLLRDHUP");
			if (read(fd, buf, 1) != 0)
				return fail("no EOF after the peer's shutdown");
		}
		for (size_t at = 0; at < bytes;) {
			size_t n = bytes - at < sizeof(buf) ? bytes - at : sizeof(buf);
			for (size_t i = 0; i < n; i++)
				buf[i] = pattern(at + i);
			ssize_t w = write(fd, buf, n);
			if (w <= 0)
				return fail("write");
			at += (size_t)w;
		}
		if (!strcmp(argv[1], "send")) {
			struct tcp_conn_info info;
			socklen_t len = sizeof(info);
			if (getsockopt(fd, IPPROTO_TCP, TCP_OPT_INFO, &info, &len) || len != sizeof(info))
				return fail("snapshot");
			printf("tcp_halfclose: info state %u cc %u options %u cwnd %u rtt %u\n", info.state,
			       info.cc_state, info.options, info.snd_cwnd, info.rtt_us);
		}
	} else {
		if (shutdown(fd, SHUT_WR))
			return fail("shutdown");
		size_t got = 0;
		ssize_t r;
		while ((r = read(fd, buf, sizeof(buf))) > 0) {
			for (ssize_t i = 0; i < r; i++)
				if (buf[i] != pattern(got + (size_t)i))
					return fail("data out of order");
			got += (size_t)r;
		}
		if (r < 0 || got != bytes) {
			printf("tcp_halfclose: FAIL: %zu of %zu bytes\n", got, bytes);
			return 1;
		}
	}
	if (close(fd))
		return fail("close");
	printf("tcp_halfclose: ok\n");
	return 0;
}
