/* TCP: tunables, options, loopback and tap ends, loss, listen overflow. */
#include "utest_util.h"

/* TCP's congestion controls: the default, the lists, writes that are
 * refused and the allowed list's parsing; restored afterwards. */
#define TCP_CC_DIR "/proc/sys/net/ipv4/"
static void tcp_cc_expect(const char *key, const char *want)
{
	char text[256];
	if (read_small(key, text, sizeof(text)) < 0 || strcmp(text, want) != 0) {
		say("utest: %s reads '%s', wanted '%s'\n", key, text, want);
		CHECK(0);
	}
}

static void case_tcp_congestion_settings(void)
{
	nl_need_proc();
	const char *def = TCP_CC_DIR "tcp_congestion_control";
	const char *available = TCP_CC_DIR "tcp_available_congestion_control";
	const char *allowed = TCP_CC_DIR "tcp_allowed_congestion_control";
	tcp_cc_expect(def, "cubic\n");
	tcp_cc_expect(available, "cubic reno\n");
	tcp_cc_expect(allowed, "cubic reno\n");
	struct stat st;
	CHECK(stat(available, &st) == 0 && (st.st_mode & 0777) == 0444);
	CHECK(write_small(available, "reno") == -1);

	static const struct {
		const char *text, *reads;
		int error;
	} rows[] = {
		{"reno cubic", "cubic reno\n", 0}, /* registry order */
		{"cubic  reno", "cubic\n", 0},      /* two blanks end the list */
		{" cubic", "\n", 0},                /* a leading blank clears every mark */
		{"nope", "cubic reno\n", ENOENT},
		{"cubic nope", "cubic reno\n", ENOENT},
	};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		CHECK(write_small(allowed, "cubic reno") == 0);
		errno = 0;
		int got = write_small(allowed, rows[i].text) == 0 ? 0 : errno;
		if (got != rows[i].error)
			say("utest: allowed '%s': errno %d, wanted %d\n", rows[i].text, got, rows[i].error);
		CHECK(got == rows[i].error);
		tcp_cc_expect(allowed, rows[i].reads);
	}
	CHECK(write_small(allowed, "cubic reno") == 0);

	errno = 0;
	CHECK(write_small(def, "nope") == -1 && errno == ENOENT);
	tcp_cc_expect(def, "cubic\n");
	CHECK(write_small(def, "reno") == 0);
	tcp_cc_expect(def, "reno\n");
	tcp_cc_expect(available, "reno cubic\n");
	CHECK(write_small(def, "cubic") == 0);
	tcp_cc_expect(available, "cubic reno\n");

	/* The numeric interface: the allowed key reads every registered name. */
	int def_name[] = {3, 5, 110}, allowed_name[] = {3, 5, 123};
	char text[64];
	size_t len = sizeof(text);
	CHECK(sysctl_read(def_name, 3, text, &len) == 0 && len == 5 && memcmp(text, "cubic", 5) == 0);
	CHECK(write_small(allowed, " ") == 0);
	len = sizeof(text);
	CHECK(sysctl_read(allowed_name, 3, text, &len) == 0 && len == 10 && memcmp(text, "cubic reno", 10) == 0);
	CHECK(sysctl_write(allowed_name, 3, "reno", 4) == 0);
	tcp_cc_expect(allowed, "reno\n");
	errno = 0;
	CHECK(sysctl_write(def_name, 3, "nope", 4) == -1 && errno == ENOENT);
	tcp_cc_expect(def, "cubic\n");
	CHECK(write_small(allowed, "cubic reno") == 0);

	char mem[64];
	long lo, pressure, hi;
	CHECK(read_small(TCP_CC_DIR "tcp_mem", mem, sizeof(mem)) > 0);
	CHECK(sscanf(mem, "%ld %ld %ld", &lo, &pressure, &hi) == 3 && lo == pressure / 4 * 3 && hi == 2 * lo);
}

/* Cubic's parameters under /sys/module; the value of beta is printed for
 * the boot check that set it on the command line. */
static void case_tcp_cubic_parameters(void)
{
	int mounted = mount_sys();
	CHECK(mounted >= 0);
	const char *dir = "/sys/module/tcp_cubic/parameters/";
	static const struct {
		const char *name;
		unsigned int mode;
	} params[] = {{"bic_scale", 0444}, {"beta", 0644}, {"fast_convergence", 0644},
		      {"initial_ssthresh", 0644}, {"tcp_friendliness", 0644}};
	char path[128], text[64];
	for (size_t i = 0; i < sizeof(params) / sizeof(params[0]); i++) {
		snprintf(path, sizeof(path), "%s%s", dir, params[i].name);
		struct stat st;
		if (stat(path, &st) != 0 || (st.st_mode & 0777) != params[i].mode)
			say("utest: %s: mode %o\n", path, (unsigned int)(st.st_mode & 0777));
		CHECK(stat(path, &st) == 0 && (st.st_mode & 0777) == params[i].mode);
	}
	snprintf(path, sizeof(path), "%sbic_scale", dir);
	CHECK(read_small(path, text, sizeof(text)) > 0 && strcmp(text, "41\n") == 0);
	CHECK(write_small(path, "40") == -1);
	snprintf(path, sizeof(path), "%sbeta", dir);
	CHECK(read_small(path, text, sizeof(text)) > 0);
	say("utest: tcp_cubic beta %s", text);
	if (mounted == 1)
		umount("/sys");
}

/* The limits TCP's start-up derives from its bind table's size, printed
 * for the boot checks that choose the size. */
static void case_tcp_table_limits(void)
{
	nl_need_proc();
	char text[64];
	long orphans = -1, tw = -1, syn = -1;
	if (read_small(TCP_CC_DIR "tcp_max_orphans", text, sizeof(text)) > 0)
		orphans = strtol(text, NULL, 10);
	if (read_small(TCP_CC_DIR "tcp_max_tw_buckets", text, sizeof(text)) > 0)
		tw = strtol(text, NULL, 10);
	if (read_small(TCP_CC_DIR "tcp_max_syn_backlog", text, sizeof(text)) > 0)
		syn = strtol(text, NULL, 10);
	CHECK(orphans > 0 && tw > 0 && syn > 0);
	say("utest: tcp limits orphans %ld tw %ld syn %ld\n", orphans, tw, syn);
	CHECK(read_small(TCP_CC_DIR "tcp_synack_retries", text, sizeof(text)) > 0 && strcmp(text, "5\n") == 0);
	CHECK(read_small(TCP_CC_DIR "tcp_tw_recycle", text, sizeof(text)) > 0 && strcmp(text, "0\n") == 0);
}

/* /proc/net/tcp: a header and one row per endpoint, every line 149
 * columns, the same whether read whole or a few bytes at a time. */
static void case_tcp_proc_listing(void)
{
	nl_need_proc();
	static char whole[16384], pieces[16384];
	size_t lens[2] = {0, 0};
	for (int pass = 0; pass < 2; pass++) {
		char *buf = pass ? pieces : whole;
		int fd = open("/proc/net/tcp", O_RDONLY);
		CHECK(fd >= 0);
		if (fd < 0)
			return;
		ssize_t r;
		while (lens[pass] < sizeof(whole) - 1 &&
		       (r = read(fd, buf + lens[pass], pass ? 7 : sizeof(whole) - 1 - lens[pass])) > 0)
			lens[pass] += (size_t)r;
		buf[lens[pass]] = 0;
		close(fd);
	}
	CHECK(lens[0] >= 150 && lens[0] == lens[1] && memcmp(whole, pieces, lens[0]) == 0);
	CHECK(strncmp(whole, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt", 75) == 0);
	int lines = 0;
	for (char *line = whole; *line; lines++) {
		char *nl = strchr(line, '\n');
		CHECK(nl && nl - line == 149);
		if (!nl)
			break;
		line = nl + 1;
	}
	say("utest: tcp_proc_listing %d lines\n", lines);
}

/* TCP's tunables beyond the tables' limits: each row with its default,
 * tcp_retries1 bounded to a byte's worth, and the sockstat line. */
static void case_tcp_tunables(void)
{
	nl_need_proc();
	static const struct {
		const char *key, *value;
	} rows[] = {
		{"tcp_retrans_collapse", "1\n"}, {"tcp_retries1", "3\n"},	    {"tcp_retries2", "15\n"},
		{"tcp_orphan_retries", "0\n"},	  {"tcp_tw_reuse", "0\n"},	    {"tcp_mtu_probing", "0\n"},
		{"tcp_base_mss", "512\n"},	  {"tcp_workaround_signed_windows", "0\n"},
		{"tcp_slow_start_after_idle", "1\n"},
	};
	char path[128], text[128];
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		snprintf(path, sizeof(path), TCP_CC_DIR "%s", rows[i].key);
		int n = read_small(path, text, sizeof(text));
		if (n <= 0 || strcmp(text, rows[i].value) != 0)
			say("tcp_tunables: %s reads \"%s\"\n", rows[i].key, n > 0 ? text : "(none)");
		CHECK(n > 0 && strcmp(text, rows[i].value) == 0);
	}
	CHECK(write_small(TCP_CC_DIR "tcp_retries1", "256") == -1 && errno == EINVAL);
	CHECK(write_small(TCP_CC_DIR "tcp_retries1", "255") == 0);
	CHECK(read_small(TCP_CC_DIR "tcp_retries1", text, sizeof(text)) > 0 && strcmp(text, "255\n") == 0);
	CHECK(write_small(TCP_CC_DIR "tcp_retries1", "3") == 0);
	/* a listening stream socket is counted in use */
	int s = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(s >= 0);
	struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(18080)};
	CHECK(bind(s, (struct sockaddr *)&a, sizeof(a)) == 0 && listen(s, 4) == 0);
	FILE *f = fopen("/proc/net/sockstat", "r");
	CHECK(f != NULL);
	int inuse = -1, orphan = -1, tw = -1, alloc = -1, mem = -1;
	while (fgets(text, sizeof(text), f))
		if (sscanf(text, "TCP: inuse %d orphan %d tw %d alloc %d mem %d", &inuse, &orphan, &tw, &alloc, &mem) == 5)
			break;
	fclose(f);
	if (inuse < 1 || alloc < 1)
		say("tcp_tunables: sockstat inuse %d alloc %d\n", inuse, alloc);
	CHECK(inuse >= 1 && alloc >= 1 && orphan >= 0 && tw >= 0 && mem >= 0);
	close(s);
}

/* The TCP ioctls from a 32-bit program (see ia32_tcp_ioctls.c). */
static void case_ia32_tcp_ioctls(void)
{
	udp_loopback_up();
	run_ia32_checker("ia32_tcp_ioctls");
}

/* TCP calls that need no peer: stream protocols other than TCP, options
 * both ways on an unconnected socket, the snapshot's lengths, the
 * congestion control a user may choose, and the calls of a socket that
 * never connected. */
static int tcp_opt(int fd, int name, int value)
{
	return setsockopt(fd, IPPROTO_TCP, name, &value, sizeof(value)) ? -errno : 0;
}

static int tcp_opt_get(int fd, int name)
{
	int value = -12345;
	socklen_t len = sizeof(value);
	CHECK(getsockopt(fd, IPPROTO_TCP, name, &value, &len) == 0 && len == sizeof(value));
	return value;
}

/* What needs no privilege: run as root and as uid 65534. */
static void tcp_unprivileged_calls(void)
{
	mount_proc();
	CHECK(socket(AF_INET, SOCK_STREAM, IPPROTO_UDP) == -1 && errno == EPROTONOSUPPORT);
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(fd >= 0);
	static const struct {
		int name, value, err, read_back;
	} rows[] = {
		{TCP_OPT_MAXSEG, 7, -EINVAL, 536},	   {TCP_OPT_MAXSEG, 32768, -EINVAL, 536},
		{TCP_OPT_MAXSEG, 536, 0, 536},	   {TCP_OPT_DEFER_ACCEPT, 1, 0, 3},
		{TCP_OPT_DEFER_ACCEPT, 10, 0, 12},	   {TCP_OPT_WINDOW_CLAMP, 50, 0, 128},
		{TCP_OPT_WINDOW_CLAMP, 0, 0, 0},	   {TCP_OPT_LINGER2, -5, 0, -1},
		{TCP_OPT_LINGER2, 100, 0, 60},	   {TCP_OPT_KEEPCNT, 128, -EINVAL, 9},
		{TCP_OPT_KEEPCNT, 3, 0, 3},
	};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int err = tcp_opt(fd, rows[i].name, rows[i].value);
		int got = tcp_opt_get(fd, rows[i].name);
		if (err != rows[i].err || got != rows[i].read_back)
			say("utest: option %d = %d: %d, reads %d\n", rows[i].name, rows[i].value, err, got);
		CHECK(err == rows[i].err && got == rows[i].read_back);
	}
	CHECK(tcp_opt(fd, TCP_OPT_INFO, 1) == -ENOPROTOOPT);

	struct tcp_conn_info info;
	socklen_t len = 8;
	CHECK(getsockopt(fd, IPPROTO_TCP, TCP_OPT_INFO, &info, &len) == 0 && len == 8 && info.state == 7);
	unsigned char big[200];
	len = sizeof(big);
	CHECK(getsockopt(fd, IPPROTO_TCP, TCP_OPT_INFO, big, &len) == 0 && len == 104);

	char name[16] = "";
	CHECK(setsockopt(fd, IPPROTO_TCP, TCP_OPT_CONGESTION, "reno", 4) == 0);
	len = sizeof(name);
	CHECK(getsockopt(fd, IPPROTO_TCP, TCP_OPT_CONGESTION, name, &len) == 0 && strcmp(name, "reno") == 0);
	CHECK(setsockopt(fd, IPPROTO_TCP, TCP_OPT_CONGESTION, "nope", 4) == -1 && errno == ENOENT);

	int n = 0;
	CHECK(recv(fd, name, sizeof(name), 0) == -1 && errno == ENOTCONN);
	CHECK(ioctl(fd, TCP_IOCTL_OUTQ, &n) == 0 && n == 0);
	close(fd);
}

static void case_tcp_call_options(void)
{
	mount_proc();
	tcp_unprivileged_calls();
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		CHECK(setgid(65534) == 0 && setuid(65534) == 0);
		tcp_unprivileged_calls();
		_exit(0);
	}
	int status = -1;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);

	char saved[256];
	const char *allowed = "/proc/sys/net/ipv4/tcp_allowed_congestion_control";
	CHECK(sys_text(allowed, saved, sizeof(saved)) == 0);
	CHECK(sys_write(allowed, "cubic") == 0);
	pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		int user = socket(AF_INET, SOCK_STREAM, 0);
		if (user < 0 || setgid(65534) || setuid(65534))
			_exit(2);
		if (setsockopt(user, IPPROTO_TCP, TCP_OPT_CONGESTION, "reno", 4) != -1 || errno != EPERM)
			_exit(3);
		_exit(setsockopt(user, IPPROTO_TCP, TCP_OPT_CONGESTION, "cubic", 5) ? 4 : 0);
	}
	status = -1;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status));
	CHECK(sys_write(allowed, saved) == 0);
	CHECK(WEXITSTATUS(status) == 0);

	int n = 0, listener = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(listener >= 0 && listen(listener, 1) == 0);
	CHECK(ioctl(listener, TCP_IOCTL_INQ, &n) == -1 && errno == EINVAL);
	close(listener);
}

/* TCP between two sockets of this program over the loopback. */
static int tcp_lo_listener(unsigned short *port)
{
	udp_loopback_up();
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(fd >= 0);
	struct sockaddr_in a = udp_loop_addr(*port);
	CHECK(bind(fd, (struct sockaddr *)&a, sizeof(a)) == 0 && listen(fd, 8) == 0);
	socklen_t len = sizeof(a);
	CHECK(getsockname(fd, (struct sockaddr *)&a, &len) == 0);
	*port = ntohs(a.sin_port);
	return fd;
}

static int tcp_lo_connect(int fd, unsigned short port)
{
	struct sockaddr_in a = udp_loop_addr(port);
	return connect(fd, (struct sockaddr *)&a, sizeof(a)) ? -errno : 0;
}

/* A connected pair: the connecting end returned, the accepted one in *peer. */
static int tcp_lo_pair(int *peer)
{
	unsigned short port = 0;
	int l = tcp_lo_listener(&port);
	int c = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(c >= 0 && tcp_lo_connect(c, port) == 0);
	*peer = accept(l, NULL, NULL);
	CHECK(*peer >= 0);
	close(l);
	return c;
}

static struct tcp_conn_info tcp_info_of(int fd)
{
	struct tcp_conn_info info;
	socklen_t len = sizeof(info);
	memset(&info, 0xff, sizeof(info));
	CHECK(getsockopt(fd, IPPROTO_TCP, TCP_OPT_INFO, &info, &len) == 0 && len == sizeof(info));
	return info;
}

static long long tcp_ext(const char *name) { return net_counter("/proc/net/netstat", "TcpExt", name); }

/* Waits up to ms for events on fd; the events seen. */
static int tcp_wait_for(int fd, short events, int ms)
{
	struct pollfd p = {fd, events, 0};
	return poll(&p, 1, ms) == 1 ? p.revents : 0;
}

/* Every caller expects an error or the end: the limit is for a peer that
 * hung, not for a slow one. */
static int tcp_recv_err(int fd)
{
	char c;
	tcp_wait_for(fd, POLLIN, 60000);
	ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
	return n < 0 ? -errno : (int)n;
}

/* The ports of fd's address and of its peer's. */
static void tcp_ports(int fd, unsigned short *local, unsigned short *remote)
{
	struct sockaddr_in a;
	socklen_t len = sizeof(a);
	CHECK(getsockname(fd, (struct sockaddr *)&a, &len) == 0);
	*local = ntohs(a.sin_port);
	len = sizeof(a);
	CHECK(getpeername(fd, (struct sockaddr *)&a, &len) == 0);
	*remote = ntohs(a.sin_port);
}

/* The state of the /proc/net/tcp row between two ports of 127.0.0.1, -1
 * without one. */
static int tcp_row_state(unsigned short local, unsigned short remote)
{
	char want[64], text[16384];
	snprintf(want, sizeof(want), "0100007F:%04X 0100007F:%04X ", local, remote);
	mount_proc();
	CHECK(sys_text("/proc/net/tcp", text, sizeof(text)) == 0);
	char *row = strstr(text, want);
	return row ? (int)strtol(row + strlen(want), NULL, 16) : -1;
}

static volatile sig_atomic_t tcp_sigpipes;
static void tcp_on_sigpipe(int sig)
{
	(void)sig;
	tcp_sigpipes++;
}

static void tcp_set_linger(int fd, int on, int secs)
{
	struct linger lg = {on, secs};
	CHECK(setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) == 0);
}

/* The ends of a connection over the loopback: refusals, the port that gets
 * no answer, resets and what the other end reads after them. */
static void case_tcp_loopback_ends(void)
{
	long long out_rsts = net_counter("/proc/net/snmp", "Tcp", "OutRsts");
	unsigned short port = 0;
	int l = tcp_lo_listener(&port);
	close(l);
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(fd >= 0 && tcp_lo_connect(fd, port) == -ECONNREFUSED);
	close(fd);
	CHECK(net_counter("/proc/net/snmp", "Tcp", "OutRsts") == out_rsts + 1);

	/* Port 179 without a listener: no reset, the connect keeps trying. */
	fd = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(fd >= 0 && fcntl(fd, F_SETFL, O_NONBLOCK) == 0);
	CHECK(tcp_lo_connect(fd, 179) == -EINPROGRESS);
	usleep(300000);
	CHECK(tcp_lo_connect(fd, 179) == -EALREADY);
	CHECK(tcp_info_of(fd).state == 2);
	close(fd);
	CHECK(net_counter("/proc/net/snmp", "Tcp", "OutRsts") == out_rsts + 1);

	/* A reset to a closed port is never answered. */
	int raw = socket(AF_INET, SOCK_RAW, IPPROTO_TCP);
	CHECK(raw >= 0);
	unsigned char seg[20] = {0x9c, 0x40, 0x9c, 0x41, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x04, 0x10, 0x00};
	uint32_t sum = 0x7f00 + 0x0001 + 0x7f00 + 0x0001 + IPPROTO_TCP + sizeof(seg);
	for (size_t i = 0; i < sizeof(seg); i += 2)
		sum += (seg[i] << 8) | seg[i + 1];
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	seg[16] = (unsigned char)(~sum >> 8);
	seg[17] = (unsigned char)~sum;
	struct sockaddr_in to = udp_loop_addr(0);
	long long in_segs = net_counter("/proc/net/snmp", "Tcp", "InSegs");
	CHECK(sendto(raw, seg, sizeof(seg), 0, (struct sockaddr *)&to, sizeof(to)) == sizeof(seg));
	/* Until the segment was taken in, however late a loaded host runs
	 * the receive: a limit for a hang only. */
	for (int i = 0; i < 1000 && net_counter("/proc/net/snmp", "Tcp", "InSegs") == in_segs; i++)
		usleep(10000);
	CHECK(net_counter("/proc/net/snmp", "Tcp", "InSegs") == in_segs + 1);
	CHECK(net_counter("/proc/net/snmp", "Tcp", "OutRsts") == out_rsts + 1);
	close(raw);

	/* The peer aborts: a reset is read once, then sending breaks the pipe. */
	struct sigaction sa = {.sa_handler = tcp_on_sigpipe}, old;
	CHECK(sigaction(SIGPIPE, &sa, &old) == 0);
	int peer, c = tcp_lo_pair(&peer);
	tcp_set_linger(peer, 1, 0);
	close(peer);
	CHECK(tcp_recv_err(c) == -ECONNRESET);
	tcp_sigpipes = 0;
	CHECK(send(c, "x", 1, 0) == -1 && errno == EPIPE && tcp_sigpipes == 1);
	CHECK(send(c, "x", 1, MSG_NOSIGNAL) == -1 && errno == EPIPE && tcp_sigpipes == 1);
	CHECK(tcp_info_of(c).state == 7);
	close(c);
	CHECK(sigaction(SIGPIPE, &old, NULL) == 0);

	/* Closing with unread data, or with a zero linger, resets the peer. */
	static const struct {
		const char *counter;
		int unread, linger;
	} aborts[] = {{"TCPAbortOnClose", 1, 0}, {"TCPAbortOnData", 0, 1}};
	for (size_t i = 0; i < sizeof(aborts) / sizeof(aborts[0]); i++) {
		long long before = tcp_ext(aborts[i].counter);
		c = tcp_lo_pair(&peer);
		if (aborts[i].unread) {
			CHECK(send(c, "u", 1, 0) == 1);
			CHECK(tcp_wait_for(peer, POLLIN, 2000) & POLLIN);
		}
		if (aborts[i].linger)
			tcp_set_linger(peer, 1, 0);
		close(peer);
		int got = tcp_recv_err(c);
		if (got != -ECONNRESET || tcp_ext(aborts[i].counter) != before + 1)
			say("utest: %s: recv %d, counter %lld -> %lld\n", aborts[i].counter, got, before,
			    tcp_ext(aborts[i].counter));
		CHECK(got == -ECONNRESET && tcp_ext(aborts[i].counter) == before + 1);
		close(c);
	}

	/* Closing after the peer's FIN sends ours: the peer reads the end, no reset. */
	c = tcp_lo_pair(&peer);
	unsigned short local, remote;
	tcp_ports(c, &local, &remote);
	CHECK(shutdown(c, SHUT_WR) == 0);
	CHECK(tcp_recv_err(peer) == 0);
	CHECK(tcp_info_of(peer).state == 8);
	close(peer);
	CHECK(tcp_recv_err(c) == 0);
	usleep(50000);
	CHECK(tcp_row_state(local, remote) == 6);
	close(c);
}

static void lo_set_up(int up)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	struct ifreq ifr;
	CHECK(fd >= 0 && ifreq_call(fd, SIOCGIFFLAGS, &ifr, "lo") == 0);
	ifr.ifr_flags = up ? ifr.ifr_flags | IFF_UP : ifr.ifr_flags & ~IFF_UP;
	CHECK(ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
	close(fd);
}

static long now_ms(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

enum tcp_watched { WATCH_RETRANSMITS, WATCH_PROBES, WATCH_BACKOFF };

/* The times (ms) at which a counter of the snapshot rose, for up to ms or
 * until the connection ended; how many were seen. */
static int tcp_watch(int fd, enum tcp_watched which, long ms, long *at, int max)
{
	long start = now_ms();
	int seen = 0, last = -1;
	while (now_ms() - start < ms && seen < max) {
		struct tcp_conn_info info = tcp_info_of(fd);
		if (info.state == 7)
			break;
		int v = which == WATCH_RETRANSMITS ? info.retransmits
			: which == WATCH_PROBES	   ? info.probes_out
						   : info.backoff;
		/* A count already above 0 at the start rose before we looked. */
		if (last >= 0 && v > last)
			at[seen++] = now_ms();
		last = v;
		usleep(10000);
	}
	return seen;
}

/* Each gap between the times grows on the one before: 1.3 times at least
 * leaves room for a late timer and still fails equal gaps. */
static int gaps_double(const long *at, int n)
{
	for (int i = 2; i < n; i++)
		if ((at[i] - at[i - 1]) * 10 < (at[i - 1] - at[i - 2]) * 13)
			return 0;
	return 1;
}

static void say_times(const char *what, const long *at, int n)
{
	for (int i = 0; i < n; i++)
		say("utest: %s %d at +%ld ms\n", what, i + 1, at[i] - at[0]);
}

/* A peer at 10.9.9.9, an address of lo's alias "lo:9" that can vanish:
 * a route of 10.9.0.0/16 through lo outlives it, so segments still leave
 * and are then lost on the way in. */
static void lost_peer_addr(int add)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "lo:9");
	if (add) {
		struct sockaddr_in *sin = (struct sockaddr_in *)&ifr.ifr_addr;
		sin->sin_family = AF_INET;
		sin->sin_addr.s_addr = htonl(0x0a090909);
		CHECK(ioctl(fd, SIOCSIFADDR, &ifr) == 0);
	} else {
		ifr.ifr_flags = 0;
		CHECK(ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
		/* Cached routes go now, not at the next cache scan. */
		CHECK(sys_write("/proc/sys/net/ipv4/route/flush", "0") == 0);
		usleep(100000);
	}
	close(fd);
}

static void lost_peer_route(int add)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	struct rtentry_record rt;
	memset(&rt, 0, sizeof(rt));
	rt.rt_dst.family = rt.rt_genmask.family = AF_INET;
	rt.rt_dst.addr = htonl(0x0a090000);
	rt.rt_genmask.addr = htonl(0xffff0000);
	rt.rt_flags = RTF_UP;
	rt.rt_dev = (uintptr_t) "lo";
	int ret = ioctl(fd, add ? SIOCADDRT : SIOCDELRT, &rt);
	if (ret)
		say("utest: route %s: errno %d\n", add ? "add" : "delete", errno);
	CHECK(ret == 0);
	close(fd);
}

/* A connection from 127.0.0.1 to 10.9.9.9: the connecting end returned. */
static int lost_peer_pair(int *peer)
{
	udp_loopback_up();
	lost_peer_addr(1);
	lost_peer_route(1);
	int l = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in a = udp_loop_addr(0);
	a.sin_addr.s_addr = htonl(0x0a090909);
	CHECK(l >= 0 && bind(l, (struct sockaddr *)&a, sizeof(a)) == 0 && listen(l, 1) == 0);
	socklen_t len = sizeof(a);
	CHECK(getsockname(l, (struct sockaddr *)&a, &len) == 0);
	int c = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in me = udp_loop_addr(0);
	CHECK(c >= 0 && bind(c, (struct sockaddr *)&me, sizeof(me)) == 0);
	CHECK(connect(c, (struct sockaddr *)&a, sizeof(a)) == 0);
	*peer = accept(l, NULL, NULL);
	CHECK(*peer >= 0);
	close(l);
	return c;
}

/* A peer that vanished: unacknowledged data is sent again at doubling
 * intervals up to tcp_retries2 times and the connection then times out;
 * an idle one with keepalive gives up after its probes; a FIN nobody
 * answers holds LAST-ACK. */
static void case_tcp_lost_peer(void)
{
	mount_proc();
	const char *retries = "/proc/sys/net/ipv4/tcp_retries2";
	char saved[32];
	CHECK(sys_text(retries, saved, sizeof(saved)) == 0 && sys_write(retries, "3") == 0);
	long long aborts = tcp_ext("TCPAbortOnTimeout");
	int peer, c = lost_peer_pair(&peer);
	lost_peer_addr(0);
	CHECK(send(c, "data", 4, 0) == 4);
	long at[8];
	long sent_at = now_ms();
	int n = tcp_watch(c, WATCH_RETRANSMITS, 12000, at, 8);
	int err = tcp_recv_err(c);
	say_times("retransmission", at, n);
	say("utest: lost peer: gave up after %ld ms with %d\n", now_ms() - sent_at, err);
	lost_peer_route(0);
	CHECK(sys_write(retries, saved) == 0);
	CHECK(n == 3 && gaps_double(at, n));
	CHECK(err == -ETIMEDOUT && tcp_ext("TCPAbortOnTimeout") == aborts + 1);
	close(c);
	close(peer);

	c = lost_peer_pair(&peer);
	int on = 1;
	CHECK(setsockopt(c, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) == 0);
	CHECK(tcp_opt(c, TCP_OPT_KEEPIDLE, 1) == 0 && tcp_opt(c, TCP_OPT_KEEPINTVL, 1) == 0);
	CHECK(tcp_opt(c, TCP_OPT_KEEPCNT, 3) == 0);
	lost_peer_addr(0);
	n = tcp_watch(c, WATCH_PROBES, 8000, at, 8);
	err = tcp_recv_err(c);
	say_times("keepalive probe", at, n);
	lost_peer_route(0);
	CHECK(n == 3 && err == -ETIMEDOUT);
	close(c);
	close(peer);

	/* Closing in CLOSE-WAIT sends a FIN; with lo down it goes unanswered
	 * and the row stays in LAST-ACK until lo is back. */
	c = tcp_lo_pair(&peer);
	CHECK(shutdown(c, SHUT_WR) == 0);
	CHECK(tcp_recv_err(peer) == 0);
	CHECK(tcp_info_of(peer).state == 8);
	unsigned short local, remote;
	tcp_ports(peer, &local, &remote);
	lo_set_up(0);
	close(peer);
	usleep(100000);
	int held = tcp_row_state(local, remote);
	lo_set_up(1);
	CHECK(held == 9);
	CHECK(tcp_recv_err(c) == 0);
	long start = now_ms();
	while (tcp_row_state(local, remote) == 9 && now_ms() - start < 5000)
		usleep(20000);
	CHECK(tcp_row_state(local, remote) == -1);
	close(c);
}

/* A reader that stops: the writer probes the zero window at doubling
 * intervals, and everything arrives in order once reading resumes. */
static void case_tcp_zero_window(void)
{
	int peer, c = tcp_lo_pair(&peer);
	CHECK(fcntl(c, F_SETFL, O_NONBLOCK) == 0);
	static unsigned char buf[65536];
	size_t sent = 0;
	for (;;) {
		for (size_t i = 0; i < sizeof(buf); i++)
			buf[i] = (unsigned char)((sent + i) % 251);
		ssize_t n = send(c, buf, sizeof(buf), 0);
		if (n < 0) {
			CHECK(errno == EAGAIN);
			break;
		}
		sent += (size_t)n;
		usleep(20000);
	}
	long at[8];
	int n = tcp_watch(c, WATCH_BACKOFF, 5000, at, 4);
	say_times("zero-window probe", at, n);
	CHECK(n >= 3 && gaps_double(at, n));
	CHECK(tcp_info_of(c).unacked == 0);

	size_t got = 0;
	while (got < sent) {
		CHECK(tcp_wait_for(peer, POLLIN, 3000) & POLLIN);
		ssize_t r = recv(peer, buf, sizeof(buf), MSG_DONTWAIT);
		CHECK(r > 0);
		for (ssize_t i = 0; i < r; i++)
			if (buf[i] != (unsigned char)((got + (size_t)i) % 251)) {
				say("utest: byte %zu is %u\n", got + (size_t)i, buf[i]);
				CHECK(0);
			}
		got += (size_t)r;
	}
	CHECK(got == sent && recv(peer, buf, 1, MSG_DONTWAIT) == -1 && errno == EAGAIN);
	close(c);
	close(peer);
}

/* The calls of a connection over the loopback. */
static void case_tcp_connected_calls(void)
{
	mount_proc();
	udp_loopback_up();
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(fd >= 0);
	struct sockaddr_in a = udp_loop_addr(9);
	CHECK(connect(fd, (struct sockaddr *)&a, 15) == -1 && errno == EINVAL);
	a.sin_family = 10;
	CHECK(connect(fd, (struct sockaddr *)&a, sizeof(a)) == -1 && errno == EAFNOSUPPORT);
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(0xc00002ff);
	CHECK(connect(fd, (struct sockaddr *)&a, sizeof(a)) == -1 && errno == ENETUNREACH);
	CHECK(accept(fd, NULL, NULL) == -1 && errno == EINVAL);
	socklen_t alen = sizeof(a);
	CHECK(getpeername(fd, (struct sockaddr *)&a, &alen) == -1 && errno == ENOTCONN);
	close(fd);

	unsigned short port = 0;
	int l = tcp_lo_listener(&port);
	CHECK(fcntl(l, F_SETFL, O_NONBLOCK) == 0);
	CHECK(accept(l, NULL, NULL) == -1 && errno == EAGAIN);
	fd = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(fd >= 0 && setsockopt(fd, IPPROTO_TCP, TCP_OPT_CONGESTION, "reno", 4) == 0);
	CHECK(tcp_lo_connect(fd, port) == 0 && tcp_lo_connect(fd, port) == -EISCONN);
	char name[16] = "";
	socklen_t len = sizeof(name);
	CHECK(getsockopt(fd, IPPROTO_TCP, TCP_OPT_CONGESTION, name, &len) == 0 && strcmp(name, "reno") == 0);
	CHECK(tcp_opt(fd, TCP_OPT_WINDOW_CLAMP, 0) == -EINVAL);
	CHECK(tcp_wait_for(l, POLLIN, 2000) & POLLIN);
	int peer = accept(l, NULL, NULL);
	CHECK(peer >= 0);
	/* The FIN takes a sequence number but is not a byte to read. */
	CHECK(send(peer, "abcde", 5, 0) == 5 && shutdown(peer, SHUT_WR) == 0);
	CHECK(tcp_wait_for(fd, POLLRDHUP, 2000) & POLLRDHUP);
	CHECK(tcp_wait_for(fd, POLLIN | POLLRDHUP, 0) == (POLLIN | POLLRDHUP));
	int n = -1;
	CHECK(ioctl(fd, TCP_IOCTL_INQ, &n) == 0 && n == 5);
	close(fd);
	close(peer);

	/* Every port of the range in use: no port to connect from. */
	const char *range = "/proc/sys/net/ipv4/ip_local_port_range";
	char saved[64], one[32];
	CHECK(sys_text(range, saved, sizeof(saved)) == 0);
	snprintf(one, sizeof(one), "%u %u", port, port);
	CHECK(sys_write(range, one) == 0);
	fd = socket(AF_INET, SOCK_STREAM, 0);
	int err = tcp_lo_connect(fd, port);
	CHECK(sys_write(range, saved) == 0);
	CHECK(err == -EADDRNOTAVAIL);
	close(fd);

	/* No orphan allowed: a closed connection is reset instead. */
	const char *orphans = "/proc/sys/net/ipv4/tcp_max_orphans";
	CHECK(sys_text(orphans, saved, sizeof(saved)) == 0 && sys_write(orphans, "0") == 0);
	/* Unsent data keeps the FIN back, so the orphan is still in FIN-WAIT-1. */
	fd = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(fd >= 0 && tcp_lo_connect(fd, port) == 0);
	CHECK(tcp_wait_for(l, POLLIN, 2000) & POLLIN);
	peer = accept(l, NULL, NULL);
	CHECK(peer >= 0 && fcntl(fd, F_SETFL, O_NONBLOCK) == 0);
	static char fill[65536];
	while (send(fd, fill, sizeof(fill), 0) > 0)
		usleep(20000);
	close(fd);
	tcp_wait_for(peer, POLLERR, 2000);
	CHECK(sys_write(orphans, saved) == 0);
	err = 0;
	len = sizeof(err);
	CHECK(getsockopt(peer, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == ECONNRESET);
	close(peer);
	close(l);
}

/* The ends of connections with the host's own stack on a tap: the host
 * side is net/ipv4/tests/tcp_tap_boot.py at 192.0.2.254. */
static int tap_connect(unsigned short port)
{
	struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
	a.sin_addr.s_addr = htonl(0xc00002fe);
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(fd >= 0);
	return connect(fd, (struct sockaddr *)&a, sizeof(a)) ? -errno : fd;
}

static void case_tcp_tap_ends(void)
{
	/* The link and the neighbour may still be settling. */
	int err = -ETIMEDOUT;
	for (int tries = 0; tries < 20 && err != -ECONNREFUSED && err < 0; tries++) {
		err = tap_connect(7003);
		if (err != -ECONNREFUSED)
			sleep(1);
	}
	if (err != -ECONNREFUSED)
		say("utest: tcp_tap_ends: connect to a closed port: %d\n", err);
	CHECK(err == -ECONNREFUSED);

	struct sigaction sa = {.sa_handler = tcp_on_sigpipe}, old;
	CHECK(sigaction(SIGPIPE, &sa, &old) == 0);
	int fd = tap_connect(7001);
	CHECK(fd >= 0 && send(fd, "g", 1, 0) == 1);
	CHECK(tcp_recv_err(fd) == -ECONNRESET);
	tcp_sigpipes = 0;
	CHECK(send(fd, "x", 1, 0) == -1 && errno == EPIPE && tcp_sigpipes == 1);
	CHECK(send(fd, "x", 1, MSG_NOSIGNAL) == -1 && errno == EPIPE && tcp_sigpipes == 1);
	close(fd);
	CHECK(sigaction(SIGPIPE, &old, NULL) == 0);

	long long before = tcp_ext("TCPAbortOnClose");
	fd = tap_connect(7002);
	CHECK(fd >= 0 && (tcp_wait_for(fd, POLLIN, 5000) & POLLIN));
	close(fd);
	CHECK(tcp_ext("TCPAbortOnClose") == before + 1);

	before = tcp_ext("TCPAbortOnData");
	fd = tap_connect(7006);
	CHECK(fd >= 0);
	tcp_set_linger(fd, 1, 0);
	close(fd);
	CHECK(tcp_ext("TCPAbortOnData") == before + 1);

	/* A reader that stops: zero-window probes at doubling intervals, and
	 * the host counts every byte once it reads again. */
	fd = tap_connect(7009);
	CHECK(fd >= 0 && fcntl(fd, F_SETFL, O_NONBLOCK) == 0);
	static unsigned char buf[16384];
	size_t sent = 0;
	for (int idle = 0; idle < 10;) {
		for (size_t i = 0; i < sizeof(buf); i++)
			buf[i] = (unsigned char)((sent + i) % 251);
		ssize_t n = send(fd, buf, sizeof(buf), 0);
		CHECK(n > 0 || errno == EAGAIN);
		if (n > 0)
			sent += (size_t)n;
		idle = n > 0 ? 0 : idle + 1;
		usleep(50000);
	}
	long at[8];
	int n = tcp_watch(fd, WATCH_BACKOFF, 5000, at, 4);
	say_times("zero-window probe", at, n);
	CHECK(n >= 3 && gaps_double(at, n));
	CHECK(fcntl(fd, F_SETFL, 0) == 0 && shutdown(fd, SHUT_WR) == 0);
	char count[32] = "";
	CHECK(tcp_wait_for(fd, POLLIN, 60000) & POLLIN);
	CHECK(recv(fd, count, sizeof(count) - 1, 0) > 0);
	if (strtoull(count, NULL, 10) != sent)
		say("utest: tcp_tap_ends: sent %zu, the host read %s\n", sent, count);
	CHECK(strtoull(count, NULL, 10) == sent);
	close(fd);

	/* Held until the host's connects to us are done. */
	int data = tap_connect(7007), idle = tap_connect(7007), ending = tap_connect(7007);
	CHECK(data >= 0 && idle >= 0 && ending >= 0);
	CHECK(tcp_recv_err(ending) == 0 && tcp_info_of(ending).state == 8);
	/* The host says to this port that its address is gone: data sent
	 * earlier would still be acknowledged. */
	struct sockaddr_in gone_at = {.sin_family = AF_INET, .sin_port = htons(7011)};
	int gone = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(gone >= 0 && bind(gone, (struct sockaddr *)&gone_at, sizeof(gone_at)) == 0);
	fd = tap_connect(7005);
	CHECK(fd >= 0);
	char word[8] = "";
	CHECK(tcp_wait_for(fd, POLLIN, 100000) & POLLIN);
	CHECK(recv(fd, word, sizeof(word), 0) == 4 && !memcmp(word, "done", 4));
	close(fd);

	/* Then the host deletes its address: data is sent again three times at
	 * doubling intervals, the idle connection probed three times. */
	const char *retries = "/proc/sys/net/ipv4/tcp_retries2";
	char saved[32];
	mount_proc();
	CHECK(sys_text(retries, saved, sizeof(saved)) == 0 && sys_write(retries, "3") == 0);
	int on = 1;
	CHECK(setsockopt(idle, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) == 0);
	CHECK(tcp_opt(idle, TCP_OPT_KEEPIDLE, 1) == 0 && tcp_opt(idle, TCP_OPT_KEEPINTVL, 1) == 0);
	CHECK(tcp_opt(idle, TCP_OPT_KEEPCNT, 3) == 0);
	before = tcp_ext("TCPAbortOnTimeout");
	/* The host deletes its address once it sees our close of 7005; the
	 * limit is for a host that hung. */
	if (!(tcp_wait_for(gone, POLLIN, 300000) & POLLIN))
		say("utest: tcp_tap_ends: hung: no word that the host's address is gone\n");
	CHECK(recv(gone, word, sizeof(word), 0) == 4 && !memcmp(word, "gone", 4));
	close(gone);
	CHECK(send(data, "data", 4, 0) == 4);
	n = tcp_watch(data, WATCH_RETRANSMITS, 15000, at, 8);
	err = tcp_recv_err(data);
	say_times("retransmission", at, n);
	int idle_err = tcp_recv_err(idle);
	CHECK(sys_write(retries, saved) == 0);
	CHECK(n == 3 && gaps_double(at, n) && err == -ETIMEDOUT);
	CHECK(idle_err == -ETIMEDOUT && tcp_ext("TCPAbortOnTimeout") == before + 2);
	close(data);
	close(idle);

	/* Closing in CLOSE-WAIT sends a FIN; unanswered, the row stays in LAST-ACK. */
	struct sockaddr_in me;
	socklen_t len = sizeof(me);
	CHECK(getsockname(ending, (struct sockaddr *)&me, &len) == 0);
	char want[64], text[16384];
	snprintf(want, sizeof(want), "010200C0:%04X FE0200C0:1B5F 09", ntohs(me.sin_port));
	close(ending);
	sleep(1);
	CHECK(sys_text("/proc/net/tcp", text, sizeof(text)) == 0);
	if (!strstr(text, want))
		say("utest: tcp_tap_ends: no row \"%s\" in\n%s", want, text);
	CHECK(strstr(text, want) != NULL);
}

/* TCP over the loopback: half-close each way (the peer's shutdown polls
 * as POLLIN | POLLRDHUP and reads as EOF, after which 1 MiB still crosses
 * the other way whole), a fresh connection's listing row, and a deferred
 * accept whose request row stays in state 03 until data arrives. */
static struct sockaddr_in tcp_loop_addr(int port)
{
	struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return a;
}

static int tcp_loop_listener(int port, int defer)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	int one = 1;
	struct sockaddr_in a = tcp_loop_addr(port);
	CHECK(fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0);
	if (defer)
		CHECK(tcp_opt(fd, TCP_OPT_DEFER_ACCEPT, defer) == 0);
	CHECK(bind(fd, (struct sockaddr *)&a, sizeof(a)) == 0 && listen(fd, 4) == 0);
	return fd;
}

static int tcp_loop_connect(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in a = tcp_loop_addr(port);
	CHECK(fd >= 0 && connect(fd, (struct sockaddr *)&a, sizeof(a)) == 0);
	return fd;
}

static unsigned char tcp_pattern(size_t at) { return (unsigned char)(at * 31 + (at >> 12) + 7); }

/* In a child: writes bytes of the pattern on fd, then shuts down sending. */
static pid_t tcp_pattern_writer(int fd, size_t bytes)
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		static unsigned char out[65536];
		for (size_t at = 0; at < bytes;) {
			size_t n = bytes - at < sizeof(out) ? bytes - at : sizeof(out);
			for (size_t i = 0; i < n; i++)
				out[i] = tcp_pattern(at + i);
			ssize_t w = write(fd, out, n);
			if (w <= 0)
				_exit(1);
			/* a partial write leaves the pattern's rest for the next round */
			at += (size_t)w;
		}
		_exit(shutdown(fd, SHUT_WR) ? 2 : 0);
	}
	return pid;
}

/* A child writes bytes of the pattern on from; the caller's copy of from
 * is closed; to is read to its end. 1 when all came, in order. */
static int tcp_bulk(int from, int to, size_t bytes)
{
	pid_t pid = tcp_pattern_writer(from, bytes);
	close(from);
	static unsigned char in[40000];
	size_t got = 0;
	int in_order = 1;
	ssize_t r;
	while ((r = read(to, in, sizeof(in))) > 0) {
		for (ssize_t i = 0; i < r; i++)
			if (in[i] != tcp_pattern(got + (size_t)i))
				in_order = 0;
		got += (size_t)r;
	}
	int status = -1;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	if (got != bytes || !in_order || r < 0)
		say("utest: tcp bulk: %zu of %zu bytes, in order %d, last read %zd\n", got, bytes, in_order, r);
	return got == bytes && in_order && r == 0;
}

/* The /proc/net/tcp row whose text has key, into row; 1 when found. */
static int tcp_row(const char *key, char *row, size_t size)
{
	FILE *f = fopen("/proc/net/tcp", "r");
	CHECK(f != NULL);
	int found = 0;
	while (f && !found && fgets(row, (int)size, f))
		found = strstr(row, key) != NULL;
	if (f)
		fclose(f);
	return found;
}

/* Both ends send 4 MiB at once over one loopback connection: data and
 * ACKs share the segments each way, and both streams arrive whole. */
static void case_tcp_duplex(void)
{
	const size_t bytes = 4 << 20;
	udp_loopback_up();
	int lfd = tcp_loop_listener(47003, 0);
	int ends[2] = {tcp_loop_connect(47003), accept(lfd, NULL, NULL)};
	CHECK(ends[1] >= 0);
	close(lfd);
	pid_t writers[2] = {tcp_pattern_writer(ends[0], bytes), tcp_pattern_writer(ends[1], bytes)};
	size_t got[2] = {0, 0};
	int in_order[2] = {1, 1}, open_ends = 2;
	static unsigned char in[40000];
	struct pollfd p[2] = {{.fd = ends[0], .events = POLLIN}, {.fd = ends[1], .events = POLLIN}};
	while (open_ends > 0) {
		int ready = poll(p, 2, 20000);
		CHECK(ready > 0);
		if (ready <= 0)
			break;
		for (int i = 0; i < 2; i++) {
			if (p[i].fd < 0 || !p[i].revents)
				continue;
			ssize_t r = read(p[i].fd, in, sizeof(in));
			if (r <= 0) {
				CHECK(r == 0);
				p[i].fd = -1;
				open_ends--;
				continue;
			}
			for (ssize_t k = 0; k < r; k++)
				if (in[k] != tcp_pattern(got[i] + (size_t)k))
					in_order[i] = 0;
			got[i] += (size_t)r;
		}
	}
	for (int i = 0; i < 2; i++) {
		int status = -1;
		CHECK(waitpid(writers[i], &status, 0) == writers[i] && WIFEXITED(status) && WEXITSTATUS(status) == 0);
		if (got[i] != bytes || !in_order[i])
			say("utest: tcp duplex: end %d got %zu of %zu, in order %d\n", i, got[i], bytes, in_order[i]);
		CHECK(got[i] == bytes && in_order[i]);
		close(ends[i]);
	}
}

/* A full send buffer: a non-blocking write says -11 and the socket polls
 * unwritable, a blocking one with a send time-out returns what fitted or
 * -11; once the reader drains, POLLOUT comes back and everything sent
 * arrives, in order. */
static void case_tcp_send_waits(void)
{
	udp_loopback_up();
	int lfd = tcp_loop_listener(47004, 0);
	int cli = tcp_loop_connect(47004), srv = accept(lfd, NULL, NULL);
	CHECK(srv >= 0);
	close(lfd);
	static unsigned char out[65536];
	size_t sent = 0;
	int flags = fcntl(cli, F_GETFL);
	CHECK(fcntl(cli, F_SETFL, flags | O_NONBLOCK) == 0);
	/* Write until the reader's window and the send buffer are both full:
	 * what is still in flight when a write first fails may yet be
	 * acknowledged and make room. */
	struct pollfd p = {.fd = cli, .events = POLLOUT};
	for (;;) {
		for (size_t i = 0; i < sizeof(out); i++)
			out[i] = tcp_pattern(sent + i);
		ssize_t w = write(cli, out, sizeof(out));
		if (w < 0) {
			CHECK(errno == EAGAIN);
			if (poll(&p, 1, 300) == 0)
				break;
			continue;
		}
		sent += (size_t)w;
		CHECK(sent < (64u << 20));
		if (sent >= (64u << 20))
			return;
	}
	CHECK(fcntl(cli, F_SETFL, flags) == 0);
	struct timeval tv = {.tv_usec = 200000};
	CHECK(setsockopt(cli, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0);
	for (size_t i = 0; i < sizeof(out); i++)
		out[i] = tcp_pattern(sent + i);
	ssize_t w = write(cli, out, sizeof(out));
	CHECK((w > 0 && w < (ssize_t)sizeof(out)) || (w < 0 && errno == EAGAIN));
	if (w > 0)
		sent += (size_t)w;

	static unsigned char in[65536];
	size_t got = 0;
	int in_order = 1;
	while (got < sent / 2) {
		ssize_t r = read(srv, in, sizeof(in));
		CHECK(r > 0);
		if (r <= 0)
			break;
		for (ssize_t k = 0; k < r; k++)
			if (in[k] != tcp_pattern(got + (size_t)k))
				in_order = 0;
		got += (size_t)r;
	}
	CHECK(poll(&p, 1, 5000) == 1 && (p.revents & POLLOUT));
	CHECK(shutdown(cli, SHUT_WR) == 0);
	ssize_t r;
	while ((r = read(srv, in, sizeof(in))) > 0) {
		for (ssize_t k = 0; k < r; k++)
			if (in[k] != tcp_pattern(got + (size_t)k))
				in_order = 0;
		got += (size_t)r;
	}
	if (got != sent || !in_order)
		say("utest: tcp send waits: %zu of %zu, in order %d\n", got, sent, in_order);
	CHECK(r == 0 && got == sent && in_order);
	close(cli);
	close(srv);
}

static void case_tcp_half_close(void)
{
	udp_loopback_up();
	mount_proc();
	for (int client_first = 1; client_first >= 0; client_first--) {
		int port = 47000 + client_first;
		int lfd = tcp_loop_listener(port, 0);
		int cli = tcp_loop_connect(port);
		int srv = accept(lfd, NULL, NULL);
		CHECK(srv >= 0);
		close(lfd);
		if (client_first) {
			char key[40], row[256];
			snprintf(key, sizeof(key), "0100007F:%04X 01 ", port);
			CHECK(tcp_row(key, row, sizeof(row)));
			/* slow-start threshold not yet known */
			size_t n = strlen(row);
			while (n && (row[n - 1] == ' ' || row[n - 1] == '\n'))
				row[--n] = 0;
			CHECK(n > 3 && strcmp(row + n - 3, " -1") == 0);
		}
		int closer = client_first ? cli : srv, other = client_first ? srv : cli;
		CHECK(shutdown(closer, SHUT_WR) == 0);
		struct pollfd p = {.fd = other, .events = POLLIN | POLLRDHUP};
		CHECK(poll(&p, 1, 5000) == 1 && (p.revents & (POLLIN | POLLRDHUP)) == (POLLIN | POLLRDHUP));
		char c;
		CHECK(read(other, &c, 1) == 0);
		/* the half-closed side still receives */
		CHECK(tcp_bulk(other, closer, 1 << 20));
		close(closer);
	}

	/* Deferred accept: the handshake's last ACK leaves a request. */
	int lfd = tcp_loop_listener(47002, 1);
	int cli = tcp_loop_connect(47002);
	char key[40], row[256];
	snprintf(key, sizeof(key), "0100007F:%04X 0100007F:", 47002);
	CHECK(tcp_row(key, row, sizeof(row)) && strstr(row, " 03 ") != NULL);
	struct pollfd p = {.fd = lfd, .events = POLLIN};
	CHECK(poll(&p, 1, 300) == 0);
	CHECK(write(cli, "x", 1) == 1);
	CHECK(poll(&p, 1, 5000) == 1);
	int srv = accept(lfd, NULL, NULL);
	char c = 0;
	CHECK(srv >= 0 && read(srv, &c, 1) == 1 && c == 'x');
	CHECK(tcp_row(key, row, sizeof(row)) && strstr(row, " 01 ") != NULL);
	close(srv);
	close(cli);
	close(lfd);
}

/* A listener's queues against the frame peer's crafted clients
 * (net/ipv4/tests/tcp_flood_frames.py); a datagram to port 7000 says when
 * to go on. */
static long tcp_ext_counter(const char *key)
{
	static char text[8192];
	CHECK(read_small("/proc/net/netstat", text, sizeof(text)) > 0);
	char *names = strstr(text, "TcpExt:");
	CHECK(names != NULL);
	char *values = strstr(names + 7, "TcpExt:");
	CHECK(values != NULL);
	char *name_end = strchr(names, '\n');
	CHECK(name_end != NULL);
	size_t len = strlen(key);
	char *n = names + 7, *v = values + 7;
	while (n < name_end) {
		while (*n == ' ')
			n++;
		while (*v == ' ')
			v++;
		if (!strncmp(n, key, len) && (n[len] == ' ' || n[len] == '\n'))
			return strtol(v, NULL, 10);
		n += strcspn(n, " \n");
		v += strcspn(v, " \n");
	}
	fail_at(__LINE__, key);
}

static int flood_go_socket(void)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in at = {.sin_family = AF_INET, .sin_port = htons(7000)};
	CHECK(fd >= 0 && bind(fd, (struct sockaddr *)&at, sizeof(at)) == 0);
	return fd;
}

static void flood_wait(int go)
{
	struct pollfd p = {.fd = go, .events = POLLIN};
	char text[8];
	CHECK(poll(&p, 1, 300000) == 1 && recv(go, text, sizeof(text), 0) > 0);
}

static int flood_listener(int port, int backlog)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0), one = 1;
	struct sockaddr_in at = {.sin_family = AF_INET, .sin_port = htons(port)};
	CHECK(fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0);
	CHECK(bind(fd, (struct sockaddr *)&at, sizeof(at)) == 0 && listen(fd, backlog) == 0);
	return fd;
}

static int flood_accept(int listener, int ms)
{
	struct pollfd p = {.fd = listener, .events = POLLIN};
	if (poll(&p, 1, ms) != 1)
		return -1;
	return accept(listener, NULL, NULL);
}

static void case_tcp_listen_overflow(void)
{
	sysv_need_proc();
	int go = flood_go_socket();
	const char *abort_key = TCP_CC_DIR "tcp_abort_on_overflow";
	CHECK(write_small(abort_key, "0") == 0);
	long overflows = tcp_ext_counter("ListenOverflows"), drops = tcp_ext_counter("ListenDrops");
	int listener = flood_listener(8080, 1);
	say("utest: tcp_listen_overflow: ready\n");
	flood_wait(go);
	overflows = tcp_ext_counter("ListenOverflows") - overflows;
	drops = tcp_ext_counter("ListenDrops") - drops;
	say("utest: tcp_listen_overflow: overflows %ld drops %ld\n", overflows, drops);
	CHECK(overflows > 0 && drops >= overflows);
	int conns[8], seen = 0;
	for (int i = 0; i < 8; i++) {
		conns[i] = flood_accept(listener, 90000);
		char c = 0;
		CHECK(conns[i] >= 0 && recv(conns[i], &c, 1, 0) == 1 && c >= 'a' && c < 'a' + 8);
		seen |= 1 << (c - 'a');
	}
	CHECK(seen == 0xff);
	say("utest: tcp_listen_overflow: accepted 8\n");
	for (int i = 0; i < 8; i++)
		close(conns[i]);
	close(listener);

	CHECK(write_small(abort_key, "1") == 0);
	listener = flood_listener(8081, 1);
	say("utest: tcp_listen_overflow: abort ready\n");
	flood_wait(go);
	int taken = 0;
	for (int fd; (fd = flood_accept(listener, 0)) >= 0; taken++)
		close(fd);
	say("utest: tcp_listen_overflow: abort accepted %d\n", taken);
	close(listener);
	close(go);
	CHECK(write_small(abort_key, "0") == 0);
}

static void case_tcp_syn_flood(void)
{
	enum { bulk = 1 << 20 };
	sysv_need_proc();
	int go = flood_go_socket();
	const char *cookies_key = TCP_CC_DIR "tcp_syncookies";
	char saved[16];
	CHECK(read_small(cookies_key, saved, sizeof(saved)) > 0);
	CHECK(write_small(cookies_key, "1") == 0);
	long sent = tcp_ext_counter("SyncookiesSent"), failed = tcp_ext_counter("SyncookiesFailed");
	int listener = flood_listener(8080, 8);
	say("utest: tcp_syn_flood: ready\n");
	int fd = flood_accept(listener, 180000);
	CHECK(fd >= 0);
	static unsigned char data[bulk];
	for (int i = 0; i < bulk; i++)
		data[i] = (unsigned char)(i * 7 + (i >> 11));
	for (int done = 0; done < bulk;) {
		ssize_t n = send(fd, data + done, bulk - done, 0);
		CHECK(n > 0);
		done += n;
	}
	close(fd);
	flood_wait(go);
	sent = tcp_ext_counter("SyncookiesSent") - sent;
	failed = tcp_ext_counter("SyncookiesFailed") - failed;
	say("utest: tcp_syn_flood: moved sent %ld failed %ld\n", sent, failed);
	close(listener);
	close(go);
	CHECK(write_small(cookies_key, saved) == 0);
}

/* Bulk sends to the host's sink through a relay that loses, reorders or
 * marks segments (net/ipv4/tests/tcp_loss_relay.py): each datagram to port
 * 7000 names a round ("go NAME", "ecn" for ECN); "end" ends the case. */
/* Sends the pattern over and over for 20 s through a shaped path,
 * sampling the connection every 10 ms; prints each recovery episode as
 * the window before it, the threshold it set, the window after it and
 * at its peak before the next. */
static void tcp_shaped_send(int fd, const unsigned char *data, int size)
{
	enum { most = 4096 };
	static struct {
		unsigned char cc_state;
		unsigned int cwnd, ssthresh;
	} samples[most];
	int n = 0;
	long long sent = 0;
	struct timespec start, now, last = {0, 0};
	clock_gettime(CLOCK_MONOTONIC, &start);
	for (;;) {
		clock_gettime(CLOCK_MONOTONIC, &now);
		long long ms = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
		if (ms >= 20000)
			break;
		if (n < most && (now.tv_sec - last.tv_sec) * 1000LL + (now.tv_nsec - last.tv_nsec) / 1000000 >= 10) {
			struct tcp_conn_info info;
			socklen_t len = sizeof(info);
			CHECK(getsockopt(fd, IPPROTO_TCP, TCP_OPT_INFO, &info, &len) == 0);
			samples[n].cc_state = info.cc_state;
			samples[n].cwnd = info.snd_cwnd;
			samples[n].ssthresh = info.snd_ssthresh;
			n++;
			last = now;
		}
		struct pollfd p = {.fd = fd, .events = POLLOUT};
		if (poll(&p, 1, 10) == 1) {
			int at = (int)(sent % size);
			ssize_t w = send(fd, data + at, size - at, MSG_DONTWAIT);
			CHECK(w > 0 || errno == EAGAIN);
			if (w > 0)
				sent += w;
		}
	}
	for (int i = 1, shown = 0; i < n && shown < 40; i++) {
		if (samples[i].cc_state == 0 || samples[i - 1].cc_state != 0)
			continue;
		int j = i;
		while (j < n && samples[j].cc_state != 0)
			j++;
		if (j == n)
			break;
		unsigned int peak = samples[j].cwnd;
		for (int k = j; k < n && samples[k].cc_state == 0; k++)
			peak = samples[k].cwnd > peak ? samples[k].cwnd : peak;
		say("utest: tcp_loss_sender: episode before %u ssthresh %u after %u peak %u\n", samples[i - 1].cwnd,
		    samples[i].ssthresh, samples[j].cwnd, peak);
		shown++;
	}
	say("utest: tcp_loss_sender: shaped sent %lld samples %d\n", sent, n);
}

/* Adds (or takes away) a host route to the relay's sink whose floor of the
 * retransmission timeout is locked at 10 s: a round that shows a recovery
 * other than the timeout then sees a timeout only when the guest hangs,
 * not when a loaded host holds the emulator back past 200 ms. */
static void sink_rto_floor(int on)
{
	int s = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
	CHECK(s >= 0);
	struct {
		struct netlink_message h;
		struct rtmsg_record r;
		struct netlink_attribute dst_a;
		unsigned int dst;
		struct netlink_attribute oif_a;
		int oif;
		struct netlink_attribute mx_a, lock_a;
		unsigned int lock;
		struct netlink_attribute rto_a;
		unsigned int rto;
	} m;
	memset(&m, 0, sizeof(m));
	m.h = (struct netlink_message){sizeof(m), (unsigned short)(on ? RTM_NEWROUTE : RTM_DELROUTE),
				       (unsigned short)(NLM_F_REQUEST | NLM_F_ACK | (on ? NLM_F_CREATE | NLM_F_EXCL : 0)),
				       1, 0};
	m.r = (struct rtmsg_record){AF_INET, 32, 0, 0, 254, 3, 253, 1, 0};
	m.dst_a = (struct netlink_attribute){8, 1};
	m.dst = htonl(0xc00002fe);
	m.oif_a = (struct netlink_attribute){8, 4};
	m.oif = (int)if_nametoindex("eth0");
	m.mx_a = (struct netlink_attribute){4 + 16, 8};
	m.lock_a = (struct netlink_attribute){8, RTAX_LOCK};
	m.lock = 1u << RTAX_RTO_MIN;
	m.rto_a = (struct netlink_attribute){8, RTAX_RTO_MIN};
	m.rto = 10000;
	CHECK(m.oif > 0 && send(s, &m, sizeof(m), 0) == (ssize_t)sizeof(m));
	unsigned char buf[256];
	ssize_t n = recv(s, buf, sizeof(buf), 0);
	struct netlink_message *h = (struct netlink_message *)buf;
	CHECK(n >= (ssize_t)(sizeof(*h) + sizeof(int)) && h->type == NLMSG_ERROR);
	int err = ((struct netlink_error *)(h + 1))->error;
	if (err)
		say("utest: tcp_loss_sender: route %s: %d\n", on ? "add" : "delete", err);
	CHECK(err == 0);
	close(s);
}

static void case_tcp_loss_sender(void)
{
	enum { bulk = 4 << 20 };
	static const char *const keys[] = {"TCPSackRecovery", "TCPRenoRecovery", "TCPLostRetransmit",
					   "TCPTimeouts",     "TCPFullUndo",	 "TCPPartialUndo",
					   "TCPDSACKUndo",    "TCPLossUndo",	 "TCPSackFailures",
					   "TCPSackRecoveryFail", "TCPFastRetrans", "TCPForwardRetrans", "TCPSlowStartRetrans"};
	enum { nkeys = sizeof(keys) / sizeof(keys[0]) };
	sysv_need_proc();
	static unsigned char data[bulk];
	for (int i = 0; i < bulk; i++)
		data[i] = (unsigned char)(i * 7 + (i >> 11));
	const char *ecn_key = TCP_CC_DIR "tcp_ecn";
	char saved[16];
	CHECK(read_small(ecn_key, saved, sizeof(saved)) > 0);
	int go = flood_go_socket();
	say("utest: tcp_loss_sender: ready\n");
	for (;;) {
		char round[64] = "";
		struct pollfd p = {.fd = go, .events = POLLIN};
		CHECK(poll(&p, 1, 300000) == 1);
		ssize_t n = recv(go, round, sizeof(round) - 1, 0);
		CHECK(n > 0);
		round[n] = 0;
		if (strncmp(round, "go ", 3))
			break;
		char *name = round + 3, *ecn = strstr(name, " ecn"), *shaped = strstr(name, " shaped");
		char *slow_rto = strstr(name, " slow_rto");
		if (ecn)
			*ecn = 0;
		if (shaped)
			*shaped = 0;
		if (slow_rto) {
			*slow_rto = 0;
			sink_rto_floor(1);
		}
		CHECK(write_small(ecn_key, ecn ? "1" : "0") == 0);
		long before[nkeys];
		for (int k = 0; k < nkeys; k++)
			before[k] = tcp_ext_counter(keys[k]);
		int fd = socket(AF_INET, SOCK_STREAM, 0);
		struct sockaddr_in sink = {.sin_family = AF_INET, .sin_port = htons(5001),
					   .sin_addr.s_addr = htonl(0xc00002fe)};
		CHECK(fd >= 0 && connect(fd, (struct sockaddr *)&sink, sizeof(sink)) == 0);
		if (shaped)
			tcp_shaped_send(fd, data, bulk);
		for (int done = 0; done < bulk && !shaped;) {
			ssize_t w = send(fd, data + done, bulk - done, 0);
			CHECK(w > 0);
			done += w;
		}
		CHECK(shutdown(fd, SHUT_WR) == 0);
		char c;
		CHECK(recv(fd, &c, 1, 0) == 0);
		close(fd);
		if (slow_rto)
			sink_rto_floor(0);
		char line[512];
		int len = snprintf(line, sizeof(line), "utest: tcp_loss_sender: %s", name);
		for (int k = 0; k < nkeys; k++)
			len += snprintf(line + len, sizeof(line) - len, " %s %ld", keys[k],
					tcp_ext_counter(keys[k]) - before[k]);
		say("%s\n", line);
	}
	close(go);
	CHECK(write_small(ecn_key, saved) == 0);
}

/* Writes whose source runs into a PROT_NONE page count only the whole
 * pages queued before it (a write that starts in the hole fails), for
 * sources aligned and not; the reader gets exactly those bytes. */
static void case_tcp_send_source_hole(void)
{
	enum { PG = 4096, PAGES = 8, HOLE = 5 };
	unsigned char *src = mmap(NULL, PAGES * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(src != MAP_FAILED);
	for (int i = 0; i < PAGES * PG; i++)
		src[i] = (unsigned char)(i * 13 + i / PG);
	CHECK(mprotect(src + HOLE * PG, PG, PROT_NONE) == 0);
	int rx, tx = tcp_lo_pair(&rx);
	struct {
		size_t start;
		ssize_t sent;
	} rows[] = {{0, HOLE * PG}, {100, (HOLE - 1) * PG}, {2 * PG, (HOLE - 2) * PG}};
	static unsigned char got[PAGES * PG];
	for (size_t r = 0; r < sizeof(rows) / sizeof(rows[0]); r++) {
		ssize_t n = write(tx, src + rows[r].start, PAGES * PG - rows[r].start);
		if (n != rows[r].sent)
			say("utest: write from %zu sent %zd, wanted %zd\n", rows[r].start, n, rows[r].sent);
		CHECK(n == rows[r].sent);
		size_t have = 0;
		while (have < (size_t)n) {
			ssize_t k = read(rx, got + have, (size_t)n - have);
			CHECK(k > 0);
			have += (size_t)k;
		}
		CHECK(memcmp(got, src + rows[r].start, have) == 0);
	}
	errno = 0;
	CHECK(write(tx, src + HOLE * PG + 8, PG) == -1 && errno == EFAULT);
	CHECK(fcntl(rx, F_SETFL, O_NONBLOCK) == 0);
	CHECK(read(rx, got, 1) == -1 && errno == EAGAIN);
	close(tx);
	close(rx);
	munmap(src, PAGES * PG);
}

UTEST_CASES(tcp) = {
	{"ia32_tcp_ioctls", case_ia32_tcp_ioctls, 0},
	{"tcp_congestion_settings", case_tcp_congestion_settings, 0},
	{"tcp_cubic_parameters", case_tcp_cubic_parameters, 0},
	{"tcp_table_limits", case_tcp_table_limits, 0},
	{"tcp_proc_listing", case_tcp_proc_listing, 0},
	{"tcp_tunables", case_tcp_tunables, 0},
	/* Needs the TCP protocol: run by name. */
	{"tcp_call_options", case_tcp_call_options, 1},
	{"tcp_connected_calls", case_tcp_connected_calls, 1},
	{"tcp_loopback_ends", case_tcp_loopback_ends, 1},
	{"tcp_lost_peer", case_tcp_lost_peer, 1},
	{"tcp_zero_window", case_tcp_zero_window, 1},
	{"tcp_send_source_hole", case_tcp_send_source_hole, 1},
	/* Needs tcp_tap_boot.py's host end. */
	{"tcp_tap_ends", case_tcp_tap_ends, 1},
	{"tcp_half_close", case_tcp_half_close, 1},
	{"tcp_duplex", case_tcp_duplex, 1},
	{"tcp_send_waits", case_tcp_send_waits, 1},
	{"tcp_listen_overflow", case_tcp_listen_overflow, 1},
	{"tcp_syn_flood", case_tcp_syn_flood, 1},
	{"tcp_loss_sender", case_tcp_loss_sender, 1},
};
