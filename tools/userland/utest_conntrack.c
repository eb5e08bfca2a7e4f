/* Connection tracking seen from user space: /proc/net/nf_conntrack lines
 * for UDP, TCP and ICMP flows, their states and timeouts, the statistics
 * file and the tunables. */
#include "utest_util.h"
#include <netinet/ip_icmp.h>

/* The whole of /proc/net/nf_conntrack in buf. */
static void ct_table(char *buf, size_t size)
{
	/* One byte of the buffer is held back from the read, so the terminator written at buf[n] stays
	   inside it even when the table fills the rest. */
	mount_proc();
	long n = read_in_pieces("/proc/net/nf_conntrack", buf, size - 1, 4096);
	CHECK(n >= 0);
	buf[n] = 0;
}

/* The line holding every one of the texts (a NULL-ended list), copied into
 * line; 0 when there is none. */
static int ct_line(char *line, size_t size, const char *const *texts)
{
	/* The buffer is static, which keeps 64 KiB off the stack. Each call reads the table afresh
	   into it, so two calls may see different states of the same flow. */
	static char table[65536];
	ct_table(table, sizeof(table));
	/* An empty table ends the loop at once and gives 0, the same as a table without a matching
	   line. */
	for (char *p = table; *p;) {
		char *end = strchr(p, '\n');
		/* Each line must end in a newline. Text cut off in the middle of a line fails here and is
		   not matched as half a line. */
		CHECK(end != NULL);
		*end = 0;
		int all = 1;
		/* Each text is looked for from the start of the line, so their order in the list does not
		   matter. Where order or adjacency matters, a caller puts the neighbouring fields into one
		   text. The search stops at the first text that is missing. */
		for (const char *const *t = texts; *t && all; t++)
			all = strstr(p, *t) != NULL;
		if (all) {
			/* A line longer than the caller's buffer is cut to size - 1 characters. The match
			   above was made on the whole line, so a text may have matched and still be absent
			   from the copy. */
			size_t n = strlen(p) < size - 1 ? strlen(p) : size - 1;
			memcpy(line, p, n);
			line[n] = 0;
			return 1;
		}
		p = end + 1;
	}
	return 0;
}

/* Seconds left on a line: its fifth field. */
static long ct_seconds(const char *line)
{
	/* The widths of 15 in the scan leave room for the terminator in these 16-byte arrays. A line
	   beginning "ipv4     2 udp      17 29 src=" gives "ipv4", 2, "udp", 17 and then 29 as the
	   seconds. */
	char l3[16], l4[16];
	unsigned f, p;
	long secs = -1;
	CHECK(sscanf(line, "%15s %u %15s %u %ld", l3, &f, l4, &p, &secs) == 5);
	return secs;
}

static int udp_socket_on(unsigned short port)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	struct sockaddr_in a = udp_loop_addr(port);
	CHECK(bind(fd, (struct sockaddr *)&a, sizeof(a)) == 0);
	/* With this two-second limit a lost datagram makes udp_from fail rather than hang the run. */
	struct timeval tv = {2, 0};
	CHECK(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0);
	return fd;
}

static void udp_to(int fd, unsigned short port)
{
	struct sockaddr_in a = udp_loop_addr(port);
	/* The payload is two bytes long, and the accounting case counts on that: 20 bytes of IP
	   header, 8 of UDP header and 2 of data make 30 for each packet. */
	CHECK(sendto(fd, "ct", 2, 0, (struct sockaddr *)&a, sizeof(a)) == 2);
}

static void udp_from(int fd)
{
	char buf[8];
	/* Receiving the datagram also orders the test: once it is here, the packet has crossed the
	   loopback, and the table can be read for its effect. */
	CHECK(recv(fd, buf, sizeof(buf), 0) == 2);
}

/* One way: new and unreplied, 30 s; answered: no longer unreplied; the
 * next packet after the answer makes it assured, 180 s. */
static void case_conntrack_udp_loopback(void)
{
	udp_loopback_up();
	int a = udp_socket_on(47001), b = udp_socket_on(47002);
	char line[512];
	/* The reply direction is the original with its ports swapped. In the last text mark= follows
	   the reply ports directly, which rules out [ASSURED] as well. */
	const char *unreplied[] = {"ipv4     2 udp      17 ", "src=127.0.0.1 dst=127.0.0.1 sport=47001 dport=47002 [UNREPLIED] ",
				   "src=127.0.0.1 dst=127.0.0.1 sport=47002 dport=47001 mark=0 use=", NULL};
	udp_to(a, 47002);
	udp_from(b);
	CHECK(ct_line(line, sizeof(line), unreplied));
	long secs = ct_seconds(line);
	/* The lower bound leaves two seconds for the time between the packet and the reading of the
	   table. */
	CHECK(secs >= 28 && secs <= 30);

	udp_to(b, 47001);
	udp_from(a);
	/* Here src= follows the original ports directly, where [UNREPLIED] stood before the answer. */
	const char *replied[] = {"sport=47001 dport=47002 src=127.0.0.1", "sport=47002 dport=47001 mark=0 use=", NULL};
	CHECK(ct_line(line, sizeof(line), replied));
	CHECK(strstr(line, "[UNREPLIED]") == NULL && strstr(line, "[ASSURED]") == NULL);

	/* This is the third packet of the flow. The answer alone did not make it assured, as the check
	   above shows. */
	udp_to(a, 47002);
	udp_from(b);
	const char *assured[] = {"sport=47002 dport=47001 [ASSURED] mark=0 use=", NULL};
	CHECK(ct_line(line, sizeof(line), assured));
	secs = ct_seconds(line);
	CHECK(secs >= 178 && secs <= 180);
	close(a);
	close(b);
}

/* A handshake over the loopback leaves an established, assured line with
 * the five-day timeout; the close moves it on. */
static void case_conntrack_tcp_loopback(void)
{
	udp_loopback_up();
	int l = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(l >= 0);
	struct sockaddr_in a = udp_loop_addr(47010);
	/* Without this option the bind could fail while an earlier connection on the same port is
	   still in TIME_WAIT. */
	int one = 1;
	CHECK(setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0);
	CHECK(bind(l, (struct sockaddr *)&a, sizeof(a)) == 0);
	CHECK(listen(l, 1) == 0);
	int c = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(c >= 0);
	CHECK(connect(c, (struct sockaddr *)&a, sizeof(a)) == 0);
	int s = accept(l, NULL, NULL);
	CHECK(s >= 0);
	CHECK(write(c, "hello", 5) == 5);
	char buf[8];
	CHECK(read(s, buf, sizeof(buf)) == 5);
	/* The pause lets acknowledgements still under way reach the tracker before the table is read. */
	usleep(50000);
	char line[512];
	/* The client's port is picked by the kernel, so the texts break off after "sport=" and
	   "dport=" where it would stand. The fixed port 47010 identifies the line. */
	const char *est[] = {"ipv4     2 tcp      6 ", " ESTABLISHED src=127.0.0.1 dst=127.0.0.1 sport=",
			     " dport=47010 src=127.0.0.1 dst=127.0.0.1 sport=47010 dport=", "[ASSURED] mark=0 use=", NULL};
	CHECK(ct_line(line, sizeof(line), est));
	long secs = ct_seconds(line);
	/* Five days are 5 * 86400 = 432000 seconds, and the check allows just under ten seconds to
	   have passed. */
	CHECK(secs > 431990 && secs <= 432000);

	close(c);
	usleep(50000);
	const char *closing[] = {"dport=47010 src=127.0.0.1", NULL};
	CHECK(ct_line(line, sizeof(line), closing));
	/* With one side closed the state depends on how far the tracker has got: FIN_WAIT once the FIN
	   is seen, CLOSE_WAIT once it is acknowledged. Either will do. */
	CHECK(strstr(line, "FIN_WAIT") || strstr(line, "CLOSE_WAIT"));
	/* The second close sends the other FIN. Its acknowledgement takes the entry to TIME_WAIT, with
	   a timeout of 120 seconds. */
	close(s);
	usleep(50000);
	CHECK(ct_line(line, sizeof(line), closing));
	CHECK(strstr(line, " TIME_WAIT ") != NULL);
	secs = ct_seconds(line);
	CHECK(secs >= 118 && secs <= 120);
	close(l);
}

/* The Internet checksum: the ones' complement of the sum of big-endian 16-bit words, returned in
   network order. For the echo with id 0x4711 the words that are not zero are 0x0800, 0x4711 and
   0x0001. They add up to 0x4f12, so the result is 0xb0ed. */
static unsigned short icmp_sum(const void *p, int n)
{
	const unsigned char *b = p;
	unsigned long s = 0;
	for (int i = 0; i + 1 < n; i += 2)
		s += (unsigned)(b[i] << 8 | b[i + 1]);
	/* An odd last byte counts as the high half of a word whose low half is zero. */
	if (n & 1)
		s += (unsigned)b[n - 1] << 8;
	/* One fold may carry again, hence the loop: 0x1ffff becomes 0x10000 and only then 1. */
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return htons((unsigned short)~s);
}

/* The id and dst are given in host order. The packet is type 8, code 0, a checksum, the id,
   sequence number 1 and eight zero bytes of data. */
static void echo_request(int fd, unsigned short id, unsigned int dst)
{
	unsigned char pkt[16] = {8, 0, 0, 0, (unsigned char)(id >> 8), (unsigned char)id, 0, 1};
	/* The checksum field must still be zero while the sum is taken. The result is already in
	   network order, so it is copied in as it is. */
	unsigned short sum = icmp_sum(pkt, sizeof(pkt));
	memcpy(pkt + 2, &sum, 2);
	struct sockaddr_in to = {.sin_family = AF_INET};
	to.sin_addr.s_addr = htonl(dst);
	CHECK(sendto(fd, pkt, sizeof(pkt), 0, (struct sockaddr *)&to, sizeof(to)) == sizeof(pkt));
}

/* An answered echo leaves no line: its reply ends the connection. */
static void case_conntrack_icmp_echo(void)
{
	udp_loopback_up();
	int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
	CHECK(fd >= 0);
	char line[512];
	echo_request(fd, 0x4711, 0x7f000001);
	usleep(100000);
	/* The table prints the id in decimal: 0x4711 is 18193. */
	const char *answered[] = {"icmp     1 ", "id=18193 ", NULL};
	CHECK(!ct_line(line, sizeof(line), answered));
	close(fd);
}

/* A one-way flow goes once its timeout passes. */
static void case_conntrack_udp_timeout(void)
{
	udp_loopback_up();
	/* The timeout is lowered before the first packet, so that the flow starts out with two
	   seconds. */
	sysctl_set("/proc/sys/net/netfilter/nf_conntrack_udp_timeout", "2");
	int a = udp_socket_on(47021), b = udp_socket_on(47022);
	udp_to(a, 47022);
	udp_from(b);
	char line[512];
	const char *flow[] = {"sport=47021 dport=47022 [UNREPLIED]", NULL};
	CHECK(ct_line(line, sizeof(line), flow));
	CHECK(ct_seconds(line) <= 2);
	sleep(3);
	CHECK(!ct_line(line, sizeof(line), flow));
	/* The default goes back, since the UDP loopback case expects 28 to 30 seconds on a new flow. */
	sysctl_set("/proc/sys/net/netfilter/nf_conntrack_udp_timeout", "30");
	close(a);
	close(b);
}

/* With accounting on, new connections count packets and bytes (network
 * header on) per direction; one made before stays without counters. */
static void case_conntrack_accounting(void)
{
	udp_loopback_up();
	int a = udp_socket_on(47041), b = udp_socket_on(47042), c = udp_socket_on(47043);
	/* This flow is made while accounting is still off. It is the one looked for without counters
	   at the end. */
	udp_to(a, 47043);
	udp_from(c);
	sysctl_set("/proc/sys/net/netfilter/nf_conntrack_acct", "1");
	udp_to(a, 47042);
	udp_from(b);
	udp_to(b, 47041);
	udp_from(a);
	udp_to(a, 47042);
	udp_from(b);
	/* Switching accounting off does not take the counters from the entry that has them: the line
	   read below must still show them. */
	sysctl_set("/proc/sys/net/netfilter/nf_conntrack_acct", "0");
	char line[512];
	/* Two packets went out and one came back, at 30 bytes each, which gives 60 and 30. The third
	   packet followed the answer, so the flow is assured too. */
	const char *counted[] = {"sport=47041 dport=47042 packets=2 bytes=60 src=",
				 "sport=47042 dport=47041 packets=1 bytes=30 [ASSURED]", NULL};
	if (!ct_line(line, sizeof(line), counted)) {
		const char *any[] = {"sport=47041 dport=47042", NULL};
		if (ct_line(line, sizeof(line), any))
			say("utest: conntrack_accounting: %s\n", line);
		/* A negated string literal is 0, so this check fails whenever it is reached, after the
		   line actually found has been printed. */
		CHECK(!"counted line");
	}
	const char *before[] = {"sport=47041 dport=47043 [UNREPLIED]", NULL};
	CHECK(ct_line(line, sizeof(line), before));
	CHECK(strstr(line, "packets=") == NULL);
	close(a);
	close(b);
	close(c);
}

/* The parameters under /sys/module; a write of the table size resizes the
 * live table, whose entries stay. */
static void case_conntrack_parameters(void)
{
	/* Only a return of 1 makes the case unmount /sys at its end. */
	int mounted = mount_sys();
	CHECK(mounted >= 0);
	static const struct {
		const char *path;
		unsigned int mode;
	} params[] = {{"/sys/module/nf_conntrack/parameters/hashsize", 0600},
		      {"/sys/module/nf_conntrack/parameters/expect_hashsize", 0600},
		      {"/sys/module/nf_conntrack/parameters/acct", 0644},
		      {"/sys/module/nf_conntrack_ipv4/parameters/hashsize", 0600}};
	for (size_t i = 0; i < sizeof(params) / sizeof(params[0]); i++) {
		struct stat st;
		if (stat(params[i].path, &st) != 0 || (st.st_mode & 0777) != params[i].mode)
			say("utest: %s: mode %o\n", params[i].path, (unsigned int)(st.st_mode & 0777));
		CHECK(stat(params[i].path, &st) == 0 && (st.st_mode & 0777) == params[i].mode);
	}
	char text[32];
	CHECK(read_small(params[0].path, text, sizeof(text)) > 0 && strcmp(text, "2048\n") == 0);
	udp_loopback_up();
	int a = udp_socket_on(47051), b = udp_socket_on(47052);
	udp_to(a, 47052);
	udp_from(b);
	/* The size is written through the nf_conntrack_ipv4 name and read back through the sysctl, so
	   both must reach the same table. The value read is not the one written: 3000 becomes 3072,
	   while 2048 further down comes back unchanged. */
	CHECK(write_small(params[3].path, "3000") == 0);
	sysctl_text_is("/proc/sys/net/netfilter/nf_conntrack_buckets", "3072\n");
	char line[512];
	const char *flow[] = {"sport=47051 dport=47052 [UNREPLIED]", NULL};
	CHECK(ct_line(line, sizeof(line), flow));
	/* The answer has to find the old entry in the resized table. If it did not, it would open a
	   flow of its own, with [UNREPLIED] after these ports where mark=0 is expected. */
	udp_to(b, 47051);
	udp_from(a);
	const char *replied[] = {"sport=47052 dport=47051 mark=0", NULL};
	CHECK(ct_line(line, sizeof(line), replied) && strstr(line, "[UNREPLIED]") == NULL);
	/* A size of zero must be refused. The write after it restores the 2048 buckets that the sysctl
	   case expects. */
	CHECK(write_small(params[0].path, "0") == -1);
	CHECK(write_small(params[0].path, "2048") == 0);
	sysctl_text_is("/proc/sys/net/netfilter/nf_conntrack_buckets", "2048\n");
	close(a);
	close(b);
	if (mounted == 1)
		umount("/sys");
}

/* The statistics file: its header and one line per possible processor,
 * each starting with the entry count. */
static void case_conntrack_stat_file(void)
{
	mount_proc();
	FILE *f = fopen("/proc/net/stat/nf_conntrack", "r");
	CHECK(f != NULL);
	char line[512];
	CHECK(fgets(line, sizeof(line), f) != NULL);
	CHECK(strcmp(line, "entries  searched found new invalid ignore delete delete_list insert insert_failed drop "
			   "early_drop icmp_error  expect_new expect_create expect_delete\n") == 0);
	int lines = 0;
	while (fgets(line, sizeof(line), f)) {
		/* The entry count takes 8 characters and two spaces. Then come twelve columns of 8
		   characters and a space, one more space, three expectation columns of the same width and
		   the newline: 8 + 2 + 108 + 1 + 27 + 1 = 147. */
		CHECK(strlen(line) == 8 + 2 + 12 * 9 + 1 + 3 * 9 + 1);
		lines++;
	}
	fclose(f);
	/* The configured processors are counted, not the ones online, since the file has a line for
	   each possible one. */
	CHECK(lines == (int)sysconf(_SC_NPROCESSORS_CONF));
}

/* The tunables' defaults, and the log level's range. */
static void case_conntrack_sysctls(void)
{
	mount_proc();
	/* These checks hold only while no earlier case has left a tunable changed, which is why the
	   cases above set theirs back. */
	sysctl_text_is("/proc/sys/net/netfilter/nf_conntrack_tcp_timeout_established", "432000\n");
	sysctl_text_is("/proc/sys/net/netfilter/nf_conntrack_udp_timeout_stream", "180\n");
	sysctl_text_is("/proc/sys/net/netfilter/nf_conntrack_generic_timeout", "600\n");
	sysctl_text_is("/proc/sys/net/netfilter/nf_conntrack_icmp_timeout", "30\n");
	sysctl_text_is("/proc/sys/net/netfilter/nf_conntrack_checksum", "1\n");
	sysctl_text_is("/proc/sys/net/netfilter/nf_conntrack_acct", "0\n");
	/* 2048 buckets (256 MiB): 8 expectation buckets, 4 expectations each. */
	sysctl_text_is("/proc/sys/net/netfilter/nf_conntrack_expect_max", "32\n");
	sysctl_text_is("/proc/sys/net/netfilter/nf_conntrack_buckets", "2048\n");
	/* The largest value allowed is 255. The refused write must leave the old 0 in place, which the
	   next line checks. */
	write_fails("/proc/sys/net/netfilter/nf_conntrack_log_invalid", "256", EINVAL);
	sysctl_text_is("/proc/sys/net/netfilter/nf_conntrack_log_invalid", "0\n");
	sysctl_set("/proc/sys/net/netfilter/nf_conntrack_log_invalid", "255");
	sysctl_text_is("/proc/sys/net/netfilter/nf_conntrack_log_invalid", "255\n");
	sysctl_set("/proc/sys/net/netfilter/nf_conntrack_log_invalid", "0");
	char max[32], netmax[32];
	FILE *f = fopen("/proc/sys/net/netfilter/nf_conntrack_max", "r");
	CHECK(f && fgets(max, sizeof(max), f));
	fclose(f);
	f = fopen("/proc/sys/net/nf_conntrack_max", "r");
	CHECK(f && fgets(netmax, sizeof(netmax), f));
	fclose(f);
	/* The limit appears under two paths. Its value is not fixed here, only that both show the same
	   text. */
	CHECK(strcmp(max, netmax) == 0);
}

/* Flows to the host through user networking (10.0.2.2): a UDP echo on
 * "ct_udp_port" and a TCP server on "ct_tcp_port". */
static void case_conntrack_user_net(void)
{
	const char *uport = getenv("ct_udp_port"), *tport = getenv("ct_tcp_port");
	CHECK(uport && tport);
	struct sockaddr_in host = {.sin_family = AF_INET};
	host.sin_addr.s_addr = htonl(0x0a000202);
	int u = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(u >= 0);
	struct timeval tv = {1, 0};
	CHECK(setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0);
	host.sin_port = htons((unsigned short)atoi(uport));
	char buf[16];
	int got = -1;
	/* Datagrams may be lost, so the first exchange gets up to five tries, each waiting at most one
	   second for the answer. */
	for (int tries = 0; tries < 5 && got != 2; tries++) {
		CHECK(sendto(u, "ct", 2, 0, (struct sockaddr *)&host, sizeof(host)) == 2);
		got = recv(u, buf, sizeof(buf), 0);
	}
	CHECK(got == 2);
	/* A further exchange after the first answer makes the flow assured, as in the loopback case. */
	CHECK(sendto(u, "ct", 2, 0, (struct sockaddr *)&host, sizeof(host)) == 2);
	CHECK(recv(u, buf, sizeof(buf), 0) == 2);
	char line[512], dport[64];
	snprintf(dport, sizeof(dport), " dport=%s src=10.0.2.2 dst=10.0.2.15 sport=%s ", uport, uport);
	const char *udp[] = {"udp      17 ", "src=10.0.2.15 dst=10.0.2.2 sport=", dport, "[ASSURED]", NULL};
	CHECK(ct_line(line, sizeof(line), udp));

	int t = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(t >= 0);
	host.sin_port = htons((unsigned short)atoi(tport));
	CHECK(connect(t, (struct sockaddr *)&host, sizeof(host)) == 0);
	CHECK(write(t, "ping", 4) == 4);
	CHECK(read(t, buf, sizeof(buf)) == 4);
	/* The buffer is filled again for TCP. The udp list points at the same buffer, so it no longer
	   describes the UDP flow from here on. */
	snprintf(dport, sizeof(dport), " dport=%s src=10.0.2.2 dst=10.0.2.15 sport=%s ", tport, tport);
	const char *tcp[] = {"tcp      6 ", " ESTABLISHED src=10.0.2.15 dst=10.0.2.2 ", dport, "[ASSURED]", NULL};
	CHECK(ct_line(line, sizeof(line), tcp));
	close(t);
	close(u);

	/* Nobody answers 10.0.2.123: the echo stays unreplied for 30 s. */
	int icmp = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
	CHECK(icmp >= 0);
	/* 0x0815 is the 2069 in the texts below, and 0x0a00027b is 10.0.2.123. */
	echo_request(icmp, 0x0815, 0x0a00027b);
	usleep(100000);
	const char *echo[] = {"icmp     1 ", "src=10.0.2.15 dst=10.0.2.123 type=8 code=0 id=2069 [UNREPLIED] ",
			      "src=10.0.2.123 dst=10.0.2.15 type=0 code=0 id=2069 mark=0 use=", NULL};
	CHECK(ct_line(line, sizeof(line), echo));
	long secs = ct_seconds(line);
	CHECK(secs >= 28 && secs <= 30);
	close(icmp);
}

/* Option 80 at the IP level: the original destination of a TCP socket's
 * connection (untranslated here: the peer itself). */
static void case_conntrack_original_dst(void)
{
	udp_loopback_up();
	struct sockaddr_in got;
	socklen_t len = sizeof(got);
	int u = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(u >= 0);
	errno = 0;
	/* On a UDP socket the option does not exist, whereas an unconnected TCP socket knows it but
	   has no tracked connection to report, hence ENOENT below. */
	CHECK(getsockopt(u, IPPROTO_IP, 80, &got, &len) == -1 && errno == ENOPROTOOPT);
	close(u);
	int idle = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(idle >= 0);
	len = sizeof(got);
	errno = 0;
	CHECK(getsockopt(idle, IPPROTO_IP, 80, &got, &len) == -1 && errno == ENOENT);
	close(idle);

	int l = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(l >= 0);
	struct sockaddr_in a = udp_loop_addr(47030);
	int one = 1;
	CHECK(setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0);
	CHECK(bind(l, (struct sockaddr *)&a, sizeof(a)) == 0 && listen(l, 1) == 0);
	/* The server side is never accepted: the handshake completes in the listen queue, and that is
	   enough for the connection to be tracked. */
	int c = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(c >= 0 && connect(c, (struct sockaddr *)&a, sizeof(a)) == 0);
	/* A sockaddr_in takes 16 bytes, so 15 is one too few. */
	len = 15;
	errno = 0;
	CHECK(getsockopt(c, IPPROTO_IP, 80, &got, &len) == -1 && errno == EINVAL);
	len = sizeof(got);
	/* The 0xff fill shows that the call itself writes the zeros expected in sin_zero. */
	memset(&got, 0xff, sizeof(got));
	CHECK(getsockopt(c, IPPROTO_IP, 80, &got, &len) == 0);
	CHECK(got.sin_family == AF_INET && got.sin_port == htons(47030) && got.sin_addr.s_addr == htonl(0x7f000001));
	CHECK(all_bytes((const unsigned char *)got.sin_zero, 8, 0));
	close(c);
	close(l);
}

/* The cases look at one shared table, so each loopback case has ports of its own between 47001 and
   47052, and a case that changes a tunable sets it back. A new case needs unused ports, or it may
   match another's lingering entry. */
UTEST_CASES(conntrack) = {
	/* They need the PF_INET family and the packet path: run by name. */
	{"conntrack_udp_loopback", case_conntrack_udp_loopback, 1},
	{"conntrack_tcp_loopback", case_conntrack_tcp_loopback, 1},
	{"conntrack_icmp_echo", case_conntrack_icmp_echo, 1},
	{"conntrack_udp_timeout", case_conntrack_udp_timeout, 1},
	{"conntrack_stat_file", case_conntrack_stat_file, 1},
	{"conntrack_sysctls", case_conntrack_sysctls, 1},
	{"conntrack_original_dst", case_conntrack_original_dst, 1},
	{"conntrack_accounting", case_conntrack_accounting, 1},
	{"conntrack_parameters", case_conntrack_parameters, 1},
	{"conntrack_user_net", case_conntrack_user_net, 1},
};
