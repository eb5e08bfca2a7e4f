// The guest's hands for a crafted TCP peer: it runs socket calls that a
// peer on the wire asks for over UDP port 7000 and answers each request
// "ID ..." with "ID result" to the sender. Results are numbers, negated
// errors or hex bytes; sockets are named by their descriptors. The peer
// can thus drive a listener, a connect and their reads while it plays the
// other end's segments.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <quarn/inet_abi.h>

#define CONTROL_PORT 7000

// One reply is built at a time: main sets used to 0 for each request and puts the ID first, then
// command appends its result behind it.
static char out[1400];
static size_t used;

// Appends to the reply. vsnprintf returns the length the whole text would need, so used is
// clamped: at 1390, a 20-character text would give 1410, and used becomes 1399, leaving room for
// the NUL.
static void put(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(out + used, sizeof(out) - used, fmt, ap);
	va_end(ap);
	if (n > 0)
		used = used + (size_t)n < sizeof(out) ? used + (size_t)n : sizeof(out) - 1;
}

// Stops before a byte whose two digits would not fit, so long data is cut at a whole byte.
static void put_hex(const unsigned char *p, long n)
{
	for (long i = 0; i < n && used + 3 < sizeof(out); i++)
		put("%02x", p[i]);
}

// Wrap the call itself in rc(), as errno must be read before another call can change it.
static long rc(long r)
{
	return r < 0 ? -errno : r;
}

// Converts pairs of digits until the text or cap runs out; a null hex gives 0 bytes, and an odd
// last digit is dropped, so "0a1b2" gives 0a 1b.
static int hex_bytes(const char *hex, unsigned char *buf, int cap)
{
	int n = 0;
	while (hex && hex[0] && hex[1] && n < cap) {
		unsigned v;
		if (sscanf(hex, "%2x", &v) != 1)
			break;
		buf[n++] = (unsigned char)v;
		hex += 2;
	}
	return n;
}

// Returns the ready events, 0 on timeout or -1 on error. poll may report POLLERR or POLLHUP
// unasked, so a positive result need not contain the requested events.
static int wait_for(int fd, short events, int ms)
{
	struct pollfd p = { .fd = fd, .events = events };
	int n = poll(&p, 1, ms);
	return n > 0 ? p.revents : n;
}

// One column of /proc/net/snmp or /proc/net/netstat by group and name.
static long long counter(const char *group, const char *name)
{
	const char *files[] = { "/proc/net/snmp", "/proc/net/netstat" };
	char head[4096], vals[4096], want[64];
	snprintf(want, sizeof(want), "%s:", group);
	for (int f = 0; f < 2; f++) {
		FILE *fp = fopen(files[f], "r");
		if (!fp)
			continue;
		// A group is a line of names followed by a line of values. Both are read even when the
		// group doesn't match, to keep the pairs in step.
		while (fgets(head, sizeof(head), fp) && fgets(vals, sizeof(vals), fp)) {
			if (strncmp(head, want, strlen(want)))
				continue;
			char *hs, *vs;
			// The first token of each line is the group label and is skipped. Separate save
			// pointers let both lines be walked together: "Tcp: A B" over "Tcp: 1 2" gives 2 for
			// B.
			char *h = strtok_r(head, " \n", &hs);
			char *v = strtok_r(vals, " \n", &vs);
			while ((h = strtok_r(NULL, " \n", &hs)) && (v = strtok_r(NULL, " \n", &vs)))
				if (!strcmp(h, name)) {
					fclose(fp);
					return atoll(v);
				}
		}
		fclose(fp);
	}
	return -1;
}

// Splits line in place into at most 8 words; absent ones stay null, hence the checks on w[] below,
// and absent numbers read as 0.
static void command(char *line)
{
	char *w[8] = { 0 };
	int n = 0;
	for (char *s, *t = strtok_r(line, " \n", &s); t && n < 8; t = strtok_r(NULL, " \n", &s))
		w[n++] = t;
	if (n < 1)
		return;
	const char *c = w[0];
	long a = n > 1 ? atol(w[1]) : 0, b = n > 2 ? atol(w[2]) : 0, d = n > 3 ? atol(w[3]) : 0;
	static unsigned char buf[65536];
	if (!strcmp(c, "listen")) {
		int s = socket(AF_INET, SOCK_STREAM, 0);
		int one = 1;
		setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
		struct sockaddr_in sa = { .sin_family = AF_INET, .sin_port = htons((unsigned short)a) };
		if (bind(s, (struct sockaddr *)&sa, sizeof(sa)) || listen(s, b ? (int)b : 8))
			put("%ld", -(long)errno);
		else
			put("%d", s);
	} else if (!strcmp(c, "accept")) {
		// Polling first bounds the accept, which would otherwise block the agent's only thread.
		int r = wait_for((int)a, POLLIN, (int)b);
		put("%ld", r > 0 ? rc(accept((int)a, NULL, NULL)) : -ETIMEDOUT);
	} else if (!strcmp(c, "connect")) {
		int s = socket(AF_INET, SOCK_STREAM, 0);
		struct sockaddr_in sa = { .sin_family = AF_INET, .sin_port = htons((unsigned short)b) };
		inet_aton(w[1] ? w[1] : "", &sa.sin_addr);
		// An optional fourth word fixes the local port, which has to be bound before connecting.
		if (n > 3) {
			struct sockaddr_in me = { .sin_family = AF_INET, .sin_port = htons((unsigned short)d) };
			int one = 1;
			setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
			bind(s, (struct sockaddr *)&me, sizeof(me));
		}
		// Non-blocking, connect returns at once, normally with -EINPROGRESS, so the agent can take
		// further requests during the handshake. Blocking mode is restored afterwards because
		// brecv relies on it.
		fcntl(s, F_SETFL, O_NONBLOCK);
		long r = rc(connect(s, (struct sockaddr *)&sa, sizeof(sa)));
		fcntl(s, F_SETFL, 0);
		put("%d %ld", s, r);
	} else if (!strcmp(c, "wait")) {
		// A connect's outcome: its error once writable, or "pending".
		int r = wait_for((int)a, POLLOUT, (int)b);
		int err = 0;
		socklen_t len = sizeof(err);
		if (r <= 0)
			put("pending");
		else if (getsockopt((int)a, SOL_SOCKET, SO_ERROR, &err, &len))
			put("%ld", -(long)errno);
		else
			put("%d", -err);
	} else if (!strcmp(c, "recv")) {
		// recv FD N FLAGS MS: waits up to MS for input (urgent counts).
		if (b > (long)sizeof(buf))
			b = sizeof(buf);
		if (n > 4)
			wait_for((int)a, POLLIN | POLLPRI, atoi(w[4]));
		long r = rc(recv((int)a, buf, (size_t)b, (int)d | MSG_DONTWAIT));
		// The count goes ahead of the hex, so it stays right when the bytes are cut to fit the
		// reply.
		put("%ld ", r);
		if (r > 0)
			put_hex(buf, r);
	} else if (!strcmp(c, "brecv")) {
		// brecv FD N MS: a reader asleep in recv for up to MS.
		struct timeval tv = { .tv_sec = d / 1000, .tv_usec = d % 1000 * 1000 };
		// 1500 ms becomes 1 s and 500000 us. A zero timeout means no limit, and the setting stays
		// on the socket after this command.
		setsockopt((int)a, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
		if (b > (long)sizeof(buf))
			b = sizeof(buf);
		long r = rc(recv((int)a, buf, (size_t)b, 0));
		put("%ld ", r);
		if (r > 0)
			put_hex(buf, r);
	} else if (!strcmp(c, "readall")) {
		// readall FD N MS: reads until N bytes, EOF or MS pass; the count
		// and a checksum of what came.
		long got = 0;
		unsigned sum = 0;
		long r = 0;
		while (got < b) {
			// The time limit starts afresh for each wait.
			if (wait_for((int)a, POLLIN, (int)d) <= 0) {
				r = -ETIMEDOUT;
				break;
			}
			// Asks for a full buffer whatever N is, so the final count can exceed N.
			r = rc(recv((int)a, buf, sizeof(buf), MSG_DONTWAIT));
			if (r <= 0)
				break;
			// The checksum depends on byte order and wraps as unsigned: bytes 1, 2 give 1 * 31 + 2
			// = 33.
			for (long i = 0; i < r; i++)
				sum = sum * 31 + buf[i];
			got += r;
		}
		// The last number tells why reading ended: positive when N was reached, 0 at EOF, negative
		// on an error or timeout.
		put("%ld %u %ld", got, sum, r);
	} else if (!strcmp(c, "send") || !strcmp(c, "sendoob")) {
		int len = hex_bytes(w[2], buf, sizeof(buf));
		// c[4] is the terminating NUL in "send" and 'o' in "sendoob", so only the latter sets
		// MSG_OOB.
		put("%ld", rc(send((int)a, buf, (size_t)len, (c[4] ? MSG_OOB : 0) | MSG_DONTWAIT)));
	} else if (!strcmp(c, "sendn")) {
		// sendn FD N: N bytes of the pattern i & 255.
		if (b > (long)sizeof(buf))
			b = sizeof(buf);
		for (long i = 0; i < b; i++)
			buf[i] = (unsigned char)i;
		put("%ld", rc(send((int)a, buf, (size_t)b, MSG_DONTWAIT)));
	} else if (!strcmp(c, "geti")) {
		int v = 0;
		socklen_t len = sizeof(v);
		long r = rc(getsockopt((int)a, (int)b, (int)d, &v, &len));
		put("%ld", r < 0 ? r : v);
	} else if (!strcmp(c, "seti")) {
		int v = n > 4 ? atoi(w[4]) : 0;
		put("%ld", rc(setsockopt((int)a, (int)b, (int)d, &v, sizeof(v))));
	} else if (!strcmp(c, "info")) {
		struct tcp_conn_info info;
		socklen_t len = sizeof(info);
		// getsockopt updates len, so the dump covers just the bytes the kernel reports.
		long r = rc(getsockopt((int)a, IPPROTO_TCP, TCP_OPT_INFO, &info, &len));
		if (r < 0)
			put("%ld", r);
		else
			put_hex((unsigned char *)&info, len);
	} else if (!strcmp(c, "ioctl")) {
		int v = 0;
		// Base 0 accepts the request number in decimal or 0x form.
		long r = rc(ioctl((int)a, (unsigned long)strtoul(w[2] ? w[2] : "0", NULL, 0), &v));
		put("%ld", r < 0 ? r : v);
	} else if (!strcmp(c, "linger")) {
		struct linger l = { .l_onoff = (int)b, .l_linger = (int)d };
		put("%ld", rc(setsockopt((int)a, SOL_SOCKET, SO_LINGER, &l, sizeof(l))));
	} else if (!strcmp(c, "shutdown")) {
		put("%ld", rc(shutdown((int)a, (int)b)));
	} else if (!strcmp(c, "close")) {
		put("%ld", rc(close((int)a)));
	} else if (!strcmp(c, "stat")) {
		put("%lld", counter(w[1] ? w[1] : "", w[2] ? w[2] : ""));
	} else if (!strcmp(c, "write")) {
		int fd = open(w[1] ? w[1] : "", O_WRONLY);
		long r = fd < 0 ? -errno : rc(write(fd, w[2] ? w[2] : "", w[2] ? strlen(w[2]) : 0));
		if (fd >= 0)
			close(fd);
		put("%ld", r);
	} else if (!strcmp(c, "grep")) {
		// grep PATH TEXT: the file's lines holding TEXT.
		int fd = open(w[1] ? w[1] : "", O_RDONLY);
		// Starting r at 1 enters the loop only if the open worked; reading goes on to EOF, an
		// error or a full buffer, since one read may return only part.
		long got = 0, r = fd < 0 ? -errno : 1;
		while (r > 0 && got < (long)sizeof(buf) - 1) {
			r = rc(read(fd, buf + got, sizeof(buf) - 1 - (size_t)got));
			got += r > 0 ? r : 0;
		}
		if (fd >= 0)
			close(fd);
		buf[got] = 0;
		if (r < 0)
			put("%ld", r);
		// A missing TEXT becomes "", which strstr finds in every line.
		for (char *s, *l = strtok_r((char *)buf, "\n", &s); r >= 0 && l; l = strtok_r(NULL, "\n", &s))
			if (strstr(l, w[2] ? w[2] : ""))
				put("%s\n", l);
	} else {
		put("?");
	}
}

int main(void)
{
	// A send on a broken connection then returns -EPIPE instead of killing the agent.
	signal(SIGPIPE, SIG_IGN);
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in sa = { .sin_family = AF_INET, .sin_port = htons(CONTROL_PORT) };
	if (s < 0 || bind(s, (struct sockaddr *)&sa, sizeof(sa))) {
		perror("tcp_agent: control socket");
		return 1;
	}
	// Printed after the bind, so requests sent from now on are queued.
	printf("tcp_agent: ready\n");
	fflush(stdout);
	for (;;) {
		char req[1500];
		struct sockaddr_in from;
		socklen_t flen = sizeof(from);
		ssize_t n = recvfrom(s, req, sizeof(req) - 1, 0, (struct sockaddr *)&from, &flen);
		if (n <= 0)
			continue;
		req[n] = 0;
		// "7 listen 80" splits into the ID "7" and the command; a datagram without a space gets no
		// answer.
		char *sp = strchr(req, ' ');
		if (!sp)
			continue;
		*sp = 0;
		used = 0;
		put("%s ", req);
		if (!strncmp(sp + 1, "quit", 4)) {
			sendto(s, out, used, 0, (struct sockaddr *)&from, flen);
			return 0;
		}
		command(sp + 1);
		// Sent even when the command added nothing, as for a grep without matches.
		sendto(s, out, used, 0, (struct sockaddr *)&from, flen);
	}
}
