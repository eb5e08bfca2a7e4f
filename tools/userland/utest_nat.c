/* Address translation from user space: the "nat" table's initial rules,
 * DNAT rules on local output sent with the rule socket options, the
 * redirected UDP and TCP flows, their /proc/net/nf_conntrack lines and the
 * original destination (get option 80) of a redirected connection. */
#include "utest_util.h"
#include <quarn/ip_tables_abi.h>

struct nat_range_rec {
	unsigned flags, min_ip, max_ip;
	unsigned short min, max;
};

struct std_rule {
	struct ipt_rule_entry e;
	struct ipt_rule_target t;
	int verdict;
	int pad;
};
_Static_assert(sizeof(struct std_rule) == 176, "standard rule");

struct dnat_rule {
	struct ipt_rule_entry e;
	struct ipt_rule_target t;
	unsigned rangesize;
	struct nat_range_rec r;
	unsigned pad;
};
_Static_assert(sizeof(struct dnat_rule) == 192, "DNAT rule");

struct err_rule {
	struct ipt_rule_entry e;
	struct ipt_rule_target t;
	char name[32];
};

/* Hooks 0 and 4 accept; hook 3 redirects UDP and TCP for 127.0.0.2. */
struct nat_blob {
	struct std_rule pre;
	struct std_rule post;
	struct dnat_rule udp, tcp;
	struct std_rule out;
	struct err_rule end;
};

struct nat_replace {
	struct ipt_replace_request r;
	struct nat_blob b;
};

#define NAT_HOOKS 0x19
#define NAT_MAP_IPS 1
#define NAT_PROTO_SPECIFIED 2

static void std_fill(struct std_rule *s)
{
	memset(s, 0, sizeof(*s));
	s->e.target_start = sizeof(s->e);
	s->e.next_entry = sizeof(*s);
	s->t.size = IPT_STANDARD_TARGET_SIZE;
	s->verdict = IPT_V_ACCEPT;
}

static void dnat_fill(struct dnat_rule *d, int proto, unsigned short port, unsigned rangesize)
{
	memset(d, 0, sizeof(*d));
	d->e.dst = htonl(0x7f000002);
	d->e.dst_mask = 0xffffffff;
	d->e.proto = proto;
	d->e.target_start = sizeof(d->e);
	d->e.next_entry = sizeof(*d);
	d->t.size = sizeof(*d) - sizeof(d->e);
	strcpy(d->t.name, "DNAT");
	d->rangesize = rangesize;
	d->r.flags = NAT_MAP_IPS | NAT_PROTO_SPECIFIED;
	d->r.min_ip = d->r.max_ip = htonl(0x7f000001);
	d->r.min = d->r.max = htons(port);
}

static void nat_fill(struct nat_replace *nr, unsigned rangesize, void *old, unsigned num_counters)
{
	memset(nr, 0, sizeof(*nr));
	struct nat_blob *b = &nr->b;
	std_fill(&b->pre);
	std_fill(&b->post);
	dnat_fill(&b->udp, 17, 7001, rangesize);
	dnat_fill(&b->tcp, 6, 7101, 1);
	std_fill(&b->out);
	b->end.e.target_start = sizeof(b->end.e);
	b->end.e.next_entry = sizeof(b->end);
	b->end.t.size = IPT_ERROR_TARGET_SIZE;
	strcpy(b->end.t.name, IPT_ERROR_NAME);
	strcpy(b->end.name, IPT_ERROR_NAME);
	struct ipt_replace_request *r = &nr->r;
	strcpy(r->name, "nat");
	r->served_hooks = NAT_HOOKS;
	r->num_entries = 6;
	r->size = sizeof(*b);
	for (int h = 0; h < IPT_HOOKS; h++)
		r->hook_start[h] = r->hook_policy[h] = 0xFFFFFFFF;
	r->hook_start[0] = r->hook_policy[0] = offsetof(struct nat_blob, pre);
	r->hook_start[4] = r->hook_policy[4] = offsetof(struct nat_blob, post);
	r->hook_start[3] = offsetof(struct nat_blob, udp);
	r->hook_policy[3] = offsetof(struct nat_blob, out);
	r->num_counters = num_counters;
	r->counters = (unsigned long)old;
}

/* The initial rules back: three accepting hooks and the end. */
static void restore_nat(int s, unsigned num_counters)
{
	static struct {
		struct ipt_replace_request r;
		struct std_rule accept[3];
		struct err_rule end;
	} init;
	static struct ipt_counter_record old[8];
	memset(&init, 0, sizeof(init));
	for (int i = 0; i < 3; i++)
		std_fill(&init.accept[i]);
	init.end.e.target_start = sizeof(init.end.e);
	init.end.e.next_entry = sizeof(init.end);
	init.end.t.size = IPT_ERROR_TARGET_SIZE;
	strcpy(init.end.t.name, IPT_ERROR_NAME);
	strcpy(init.end.name, IPT_ERROR_NAME);
	strcpy(init.r.name, "nat");
	init.r.served_hooks = NAT_HOOKS;
	init.r.num_entries = 4;
	init.r.size = sizeof(init) - sizeof(init.r);
	for (int h = 0; h < IPT_HOOKS; h++)
		init.r.hook_start[h] = init.r.hook_policy[h] = 0xFFFFFFFF;
	init.r.hook_start[0] = init.r.hook_policy[0] = 0;
	init.r.hook_start[4] = init.r.hook_policy[4] = 176;
	init.r.hook_start[3] = init.r.hook_policy[3] = 352;
	init.r.num_counters = num_counters;
	init.r.counters = (unsigned long)old;
	CHECK(setsockopt(s, IPPROTO_IP, IPT_SO_SET_REPLACE, &init, sizeof(init)) == 0);
}

static struct sockaddr_in addr_of(unsigned ip, unsigned short port)
{
	struct sockaddr_in a = {0};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(ip);
	a.sin_port = htons(port);
	return a;
}

/* Whether one line of /proc/net/nf_conntrack holds both texts. */
static int ct_quiet_has(const char *a, const char *b)
{
	static char table[65536];
	mount_proc();
	long n = read_in_pieces("/proc/net/nf_conntrack", table, sizeof(table) - 1, 4096);
	CHECK(n >= 0);
	table[n] = 0;
	for (char *p = table; *p;) {
		char *end = strchr(p, '\n');
		CHECK(end != NULL);
		*end = 0;
		if (strstr(p, a) && strstr(p, b))
			return 1;
		p = end + 1;
	}
	return 0;
}

/* The same, showing the table when the line is missing. */
static int ct_has(const char *a, const char *b)
{
	if (ct_quiet_has(a, b))
		return 1;
	static char table[65536];
	long n = read_in_pieces("/proc/net/nf_conntrack", table, sizeof(table) - 1, 4096);
	table[n > 0 ? n : 0] = 0;
	say("nf_conntrack: %s", table);
	return 0;
}

/* The summary of "nat" as the boot leaves it, and the targets' names. */
static void case_nat_table(void)
{
	int s = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
	CHECK(s >= 0);
	struct ipt_table_summary info;
	memset(&info, 0, sizeof(info));
	strcpy(info.name, "nat");
	socklen_t len = sizeof(info);
	CHECK(getsockopt(s, IPPROTO_IP, IPT_SO_GET_INFO, &info, &len) == 0);
	CHECK(info.served_hooks == NAT_HOOKS && info.num_entries == 4 && info.size == 728);
	CHECK(info.hook_start[0] == 0 && info.hook_start[3] == 352 && info.hook_start[4] == 176);
	CHECK(info.hook_policy[0] == 0 && info.hook_policy[3] == 352 && info.hook_policy[4] == 176);
	close(s);
}

/* A DNAT rule with two ranges is refused and the rules stay. */
static void case_nat_multiple_ranges(void)
{
	int s = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
	CHECK(s >= 0);
	static struct nat_replace nr;
	static struct ipt_counter_record old[4];
	nat_fill(&nr, 2, old, 4);
	errno = 0;
	CHECK(setsockopt(s, IPPROTO_IP, IPT_SO_SET_REPLACE, &nr, sizeof(nr)) == -1 && errno == EINVAL);
	struct ipt_table_summary info;
	memset(&info, 0, sizeof(info));
	strcpy(info.name, "nat");
	socklen_t len = sizeof(info);
	CHECK(getsockopt(s, IPPROTO_IP, IPT_SO_GET_INFO, &info, &len) == 0 && info.num_entries == 4);
	close(s);
}

static void udp_redirect(void)
{
	int srv = socket(AF_INET, SOCK_DGRAM, 0), cli = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(srv >= 0 && cli >= 0);
	struct sockaddr_in a = addr_of(0x7f000001, 7001), to = addr_of(0x7f000002, 7000), from;
	CHECK(bind(srv, (struct sockaddr *)&a, sizeof(a)) == 0);
	struct timeval tv = {2, 0};
	CHECK(setsockopt(srv, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0);
	CHECK(setsockopt(cli, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0);
	CHECK(connect(cli, (struct sockaddr *)&to, sizeof(to)) == 0);
	CHECK(send(cli, "nat", 3, 0) == 3);
	char buf[8];
	socklen_t fl = sizeof(from);
	CHECK(recvfrom(srv, buf, sizeof(buf), 0, (struct sockaddr *)&from, &fl) == 3);
	CHECK(sendto(srv, "ack", 3, 0, (struct sockaddr *)&from, fl) == 3);
	/* The answer comes from the address the client asked for. */
	CHECK(recvfrom(cli, buf, sizeof(buf), 0, (struct sockaddr *)&from, &fl) == 3);
	CHECK(from.sin_addr.s_addr == htonl(0x7f000002) && from.sin_port == htons(7000));
	/* Both tuples: as sent (the route's source for 127.0.0.2 is itself)
	 * and as answered. */
	CHECK(ct_has("udp      17 ", "src=127.0.0.2 dst=127.0.0.2 sport=") &&
	      ct_has(" dport=7000 src=127.0.0.1 dst=127.0.0.2 sport=7001 ", "src=127.0.0.2 dst=127.0.0.2 sport="));
	close(cli);
	close(srv);
}

static void tcp_redirect(void)
{
	int l = socket(AF_INET, SOCK_STREAM, 0), c = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(l >= 0 && c >= 0);
	int one = 1;
	struct sockaddr_in a = addr_of(0x7f000001, 7101), to = addr_of(0x7f000002, 7100), got;
	CHECK(setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0);
	CHECK(bind(l, (struct sockaddr *)&a, sizeof(a)) == 0 && listen(l, 1) == 0);
	CHECK(connect(c, (struct sockaddr *)&to, sizeof(to)) == 0);
	int s = accept(l, NULL, NULL);
	CHECK(s >= 0);
	CHECK(write(c, "hello", 5) == 5);
	char buf[8];
	CHECK(read(s, buf, sizeof(buf)) == 5 && !memcmp(buf, "hello", 5));
	CHECK(write(s, "back", 4) == 4 && read(c, buf, sizeof(buf)) == 4);
	socklen_t len = sizeof(got);
	CHECK(getpeername(c, (struct sockaddr *)&got, &len) == 0 && got.sin_port == htons(7100));
	/* The server's socket learns where the client meant to go. */
	len = sizeof(got);
	memset(&got, 0, sizeof(got));
	CHECK(getsockopt(s, IPPROTO_IP, 80, &got, &len) == 0);
	CHECK(got.sin_family == AF_INET && got.sin_addr.s_addr == htonl(0x7f000002) && got.sin_port == htons(7100));
	CHECK(ct_has(" dport=7100 src=127.0.0.1 dst=127.0.0.2 sport=7101 ", "ESTABLISHED src=127.0.0.2 dst=127.0.0.2 "));
	close(s);
	close(c);
	close(l);
}

/* DNAT on local output sends 127.0.0.2:7000 (UDP) and :7100 (TCP) to
 * 127.0.0.1:7001 and :7101; replies come back translated. */
static void case_nat_dnat_local(void)
{
	udp_loopback_up();
	int s = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
	CHECK(s >= 0);
	static struct nat_replace nr;
	static struct ipt_counter_record old[4];
	nat_fill(&nr, 1, old, 4);
	CHECK(setsockopt(s, IPPROTO_IP, IPT_SO_SET_REPLACE, &nr, sizeof(nr)) == 0);
	udp_redirect();
	tcp_redirect();
	restore_nat(s, 6);
	close(s);
}

/* DNAT to 127.0.0.1 ports 2000-2010: a port outside the range gets one
 * inside it and one inside keeps its own. 1000 and 40000 lie below and
 * above the range, their byte-swapped values above and below it; 469 and
 * 1491 lie below it while their byte-swapped values fall inside it, so a
 * bound compared in network order keeps them. */
static void case_nat_port_range(void)
{
	udp_loopback_up();
	int s = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
	CHECK(s >= 0);
	static struct nat_replace nr;
	static struct ipt_counter_record old[4];
	nat_fill(&nr, 1, old, 4);
	nr.b.udp.r.min = htons(2000);
	nr.b.udp.r.max = htons(2010);
	CHECK(setsockopt(s, IPPROTO_IP, IPT_SO_SET_REPLACE, &nr, sizeof(nr)) == 0);
	/* A server on each port of the range: the one that receives a
	 * datagram shows the port it was given. */
	int srv[11];
	struct pollfd p[11];
	for (int i = 0; i < 11; i++) {
		srv[i] = socket(AF_INET, SOCK_DGRAM, 0);
		CHECK(srv[i] >= 0);
		struct sockaddr_in a = addr_of(0x7f000001, 2000 + i);
		CHECK(bind(srv[i], (struct sockaddr *)&a, sizeof(a)) == 0);
		p[i].fd = srv[i];
		p[i].events = POLLIN;
	}
	const struct {
		unsigned short port;
		int lo, hi;
	} rows[] = {{1000, 2000, 2010}, {2005, 2005, 2005}, {40000, 2000, 2010}, {469, 2000, 2010}, {1491, 2000, 2010}};
	for (unsigned r = 0; r < sizeof(rows) / sizeof(rows[0]); r++) {
		int cli = socket(AF_INET, SOCK_DGRAM, 0);
		CHECK(cli >= 0);
		struct sockaddr_in to = addr_of(0x7f000002, rows[r].port);
		CHECK(sendto(cli, "range", 5, 0, (struct sockaddr *)&to, sizeof(to)) == 5);
		CHECK(poll(p, 11, 2000) == 1);
		int got = -1;
		char buf[8];
		for (int i = 0; i < 11; i++)
			if (p[i].revents & POLLIN) {
				got = 2000 + i;
				CHECK(recv(srv[i], buf, sizeof(buf), 0) == 5);
			}
		if (got < rows[r].lo || got > rows[r].hi)
			say("utest: port %u became %d\n", rows[r].port, got);
		CHECK(got >= rows[r].lo && got <= rows[r].hi);
		close(cli);
	}
	for (int i = 0; i < 11; i++)
		close(srv[i]);
	restore_nat(s, 6);
	close(s);
}

/* The router of the frame test: eth0 192.0.2.1 (lan), eth1 198.51.100.1
 * (wan), forwarding; what leaves eth1 takes its address (SNAT), UDP to
 * 198.51.100.1 goes on to 192.0.2.254:5353 (DNAT). */
struct router_blob {
	struct dnat_rule dnat;
	struct std_rule pre;
	struct dnat_rule snat;
	struct std_rule post;
	struct std_rule out;
	struct err_rule end;
};

static void iface_up(int fd, const char *name, unsigned ip)
{
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, name);
	struct sockaddr_in *sin = (struct sockaddr_in *)&ifr.ifr_addr;
	sin->sin_family = AF_INET;
	sin->sin_addr.s_addr = htonl(ip);
	CHECK(ioctl(fd, SIOCSIFADDR, &ifr) == 0);
	CHECK(ifreq_call(fd, SIOCGIFFLAGS, &ifr, name) == 0);
	ifr.ifr_flags |= IFF_UP;
	CHECK(ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
}

static void router_fill(struct ipt_replace_request *r, struct router_blob *b)
{
	memset(r, 0, sizeof(*r));
	memset(b, 0, sizeof(*b));
	dnat_fill(&b->dnat, 17, 5353, 1);
	b->dnat.e.dst = htonl(0xc6336401);
	b->dnat.r.min_ip = b->dnat.r.max_ip = htonl(0xc00002fe);
	std_fill(&b->pre);
	dnat_fill(&b->snat, 0, 0, 1);
	strcpy(b->snat.t.name, "SNAT");
	b->snat.e.dst = b->snat.e.dst_mask = 0;
	strcpy(b->snat.e.out_iface, "eth1");
	memset(b->snat.e.out_iface_mask, 0xff, 5);
	b->snat.r.flags = NAT_MAP_IPS;
	b->snat.r.min_ip = b->snat.r.max_ip = htonl(0xc6336401);
	b->snat.r.min = b->snat.r.max = 0;
	std_fill(&b->post);
	std_fill(&b->out);
	b->end.e.target_start = sizeof(b->end.e);
	b->end.e.next_entry = sizeof(b->end);
	b->end.t.size = IPT_ERROR_TARGET_SIZE;
	strcpy(b->end.t.name, IPT_ERROR_NAME);
	strcpy(b->end.name, IPT_ERROR_NAME);
	strcpy(r->name, "nat");
	r->served_hooks = NAT_HOOKS;
	r->num_entries = 6;
	r->size = sizeof(*b);
	for (int h = 0; h < IPT_HOOKS; h++)
		r->hook_start[h] = r->hook_policy[h] = 0xFFFFFFFF;
	r->hook_start[0] = offsetof(struct router_blob, dnat);
	r->hook_policy[0] = offsetof(struct router_blob, pre);
	r->hook_start[4] = offsetof(struct router_blob, snat);
	r->hook_policy[4] = offsetof(struct router_blob, post);
	r->hook_start[3] = r->hook_policy[3] = offsetof(struct router_blob, out);
}

/* Rules in, "ready" for the peer; after its exchanges the table shows
 * both tuples of the translated flows. */
static void case_nat_router(void)
{
	mount_proc();
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	iface_up(fd, "eth0", 0xc0000201);
	iface_up(fd, "eth1", 0xc6336401);
	sysctl_set("/proc/sys/net/ipv4/ip_forward", "1");
	static struct {
		struct ipt_replace_request r;
		struct router_blob b;
	} req;
	static struct ipt_counter_record old[4];
	router_fill(&req.r, &req.b);
	req.r.num_counters = 4;
	req.r.counters = (unsigned long)old;
	int s = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
	CHECK(s >= 0);
	CHECK(setsockopt(s, IPPROTO_IP, IPT_SO_SET_REPLACE, &req, sizeof(req)) == 0);
	iface_wait_running(fd, "eth0");
	iface_wait_running(fd, "eth1");
	say("utest: nat: ready\n");
	/* The peer's last exchange answers the redirected flow. */
	for (int i = 0; i < 600 && !ct_quiet_has("sport=6000 dport=8080 ", " mark="); i++)
		usleep(100000);
	for (int i = 0; i < 600 && ct_quiet_has("sport=6000 dport=8080 ", "[UNREPLIED]"); i++)
		usleep(100000);
	CHECK(ct_has("src=192.0.2.254 dst=198.51.100.254 sport=40000 dport=53 ",
		     "src=198.51.100.254 dst=198.51.100.1 sport=53 dport=40000 "));
	CHECK(ct_has("src=198.51.100.254 dst=198.51.100.1 sport=6000 dport=8080 ",
		     "src=192.0.2.254 dst=198.51.100.254 sport=5353 dport=6000 "));
	say("utest: nat: done\n");
	close(s);
	close(fd);
}

UTEST_CASES(nat) = {
	{"nat_table", case_nat_table, 1},
	{"nat_multiple_ranges", case_nat_multiple_ranges, 1},
	{"nat_dnat_local", case_nat_dnat_local, 1},
	{"nat_port_range", case_nat_port_range, 1},
	{"nat_router", case_nat_router, 1},
};
