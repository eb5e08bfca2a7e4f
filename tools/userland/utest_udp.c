/* UDP and UDP-Lite. */
#include "utest_util.h"

/* UDP and UDP-Lite over the loopback. */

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

/* A send whose data cannot be read fails whole: no datagram leaves, the
 * socket's write charge is back to none, and the next send, plain or
 * corked, goes out as it should. */
static void case_udp_send_fault(void)
{
	struct sockaddr_in ra, sa;
	int rx = udp_bound(0, &ra), tx = udp_bound(0, &sa);
	CHECK(connect(tx, (struct sockaddr *)&ra, sizeof(ra)) == 0);
	char buf[16];
	for (int more = 0; more <= 1; more++) {
		errno = 0;
		CHECK(send(tx, (void *)8, 64, more ? MSG_MORE : 0) == -1 && errno == EFAULT);
		int queued = -1;
		CHECK(ioctl(tx, TIOCOUTQ, &queued) == 0 && queued == 0);
		CHECK(recv(rx, buf, sizeof(buf), MSG_DONTWAIT) == -1 && errno == EAGAIN);
		CHECK(send(tx, "o", 1, MSG_MORE) == 1 && send(tx, "k", 1, 0) == 1);
		CHECK(recv(rx, buf, sizeof(buf), 0) == 2 && !memcmp(buf, "ok", 2));
		CHECK(send(tx, "plain", 5, 0) == 5);
		CHECK(recv(rx, buf, sizeof(buf), 0) == 5 && !memcmp(buf, "plain", 5));
	}
	close(rx);
	close(tx);
}

#ifndef SO_NO_CHECK
#define SO_NO_CHECK 11
#endif

/* Whichever way a send builds its datagram (one piece, pieces under a
 * cork, fragments past the MTU), it is counted once, arrives whole, and
 * carries a checksum unless SO_NO_CHECK asks for none; a fault counts a
 * discard and nothing else. A raw socket sees the header as sent. */
static void case_udp_send_counters(void)
{
	struct sockaddr_in ra, ta;
	int rx = udp_bound(0, &ra), tx = udp_bound(0, &ta);
	int raw = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
	CHECK(raw >= 0);
	int rcvbuf = 1 << 20;
	CHECK(setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf)) == 0);
	CHECK(setsockopt(raw, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf)) == 0);
	CHECK(connect(tx, (struct sockaddr *)&ra, sizeof(ra)) == 0);
	int mtu = udp_loopback_up();
	static unsigned char data[65536], back[65536];
	for (int i = 0; i < (int)sizeof(data); i++)
		data[i] = (unsigned char)(i * 11 + (i >> 9));
	static const struct {
		const char *what;
		int len; /* payload; 0 below: relative to the MTU */
		int corked, no_check, fault;
	} rows[] = {
		{"one piece", 64, 0, 0, 0},
		{"one piece, no checksum", 64, 0, 1, 0},
		{"largest unfragmented", -28, 0, 0, 0},
		{"one byte more", -27, 0, 0, 0},
		{"one byte more, no checksum", -27, 0, 1, 0},
		{"corked", 64, 1, 0, 0},
		{"corked, no checksum", 64, 1, 1, 0},
		{"fault", 64, 0, 0, 1},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int len = rows[i].len > 0 ? rows[i].len : mtu + rows[i].len;
		int frags = 20 + 8 + len > mtu ? 2 : 0;
		CHECK(setsockopt(tx, SOL_SOCKET, SO_NO_CHECK, &rows[i].no_check, sizeof(int)) == 0);
		long long out = net_counter("/proc/net/snmp", "Udp", "OutDatagrams");
		long long discards = net_counter("/proc/net/snmp", "Ip", "OutDiscards");
		long long created = net_counter("/proc/net/snmp", "Ip", "FragCreates");
		if (rows[i].fault) {
			errno = 0;
			CHECK(send(tx, (void *)8, len, 0) == -1 && errno == EFAULT);
		} else if (rows[i].corked) {
			CHECK(send(tx, data, len - 1, MSG_MORE) == len - 1 && send(tx, data + len - 1, 1, 0) == 1);
		} else {
			CHECK(send(tx, data, len, 0) == len);
		}
		int ok = !rows[i].fault;
		if (net_counter("/proc/net/snmp", "Udp", "OutDatagrams") != out + ok ||
		    net_counter("/proc/net/snmp", "Ip", "OutDiscards") != discards + !ok ||
		    net_counter("/proc/net/snmp", "Ip", "FragCreates") != created + (ok ? frags : 0)) {
			say("udp_send_counters: %s: counters\n", rows[i].what);
			CHECK(!"counted as sent");
		}
		if (!ok) {
			CHECK(recv(rx, back, sizeof(back), MSG_DONTWAIT) == -1 && errno == EAGAIN);
			continue;
		}
		CHECK(recv(rx, back, sizeof(back), 0) == len && !memcmp(back, data, len));
		/* The raw copy: 20 bytes of IP header, then the UDP header. */
		int got;
		do
			got = recv(raw, back, sizeof(back), 0);
		while (got >= 28 && memcmp(back + 22, &ra.sin_port, 2));
		CHECK(got == 28 + len && !memcmp(back + 28, data, len));
		unsigned short check;
		memcpy(&check, back + 26, 2);
		if ((check == 0) != rows[i].no_check) {
			say("udp_send_counters: %s: checksum field %#x\n", rows[i].what, check);
			CHECK(!"checksum as asked");
		}
	}
	close(raw);
	close(rx);
	close(tx);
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

UTEST_CASES(udp) = {
	/* These need the PF_INET family and the packet path: run by name. */
	{"udp_loopback", case_udp_loopback, 1},
	{"udp_send_errors", case_udp_send_errors, 1},
	{"udp_cork", case_udp_cork, 1},
	{"udp_send_fault", case_udp_send_fault, 1},
	{"udp_send_counters", case_udp_send_counters, 1},
	{"udplite_coverage", case_udplite_coverage, 1},
	{"udp_largest_datagram", case_udp_largest_datagram, 1},
	{"bench_udp", case_bench_udp, 1},
	{"udp_host_echo", case_udp_host_echo, 1},
};
