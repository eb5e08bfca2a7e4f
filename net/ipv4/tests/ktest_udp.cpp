// The UDP and UDP-Lite receive path on crafted datagrams: length and
// checksum checks, coverage, which socket gets a datagram and broadcast
// copies.
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/icmp.h>
#include <net/inet_port_range.h>
#include <net/udp.h>
#include <quarn/checksum.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/inet_abi.h>
#include <quarn/socket_abi.h>
#include <quarn/ktest.h>
#include <quarn/poll.h>
#include <quarn/netdevice.h>
#include <quarn/sock.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/slab.h>
#include <quarn/sysctl.h>

namespace {

// The tests bind sockets to port 5353, build packets or ICMP errors byte by byte and call the
// receive, error, poll, option or send functions directly. They then judge by the socket's queue,
// its error or the return value. make_packet and udp_socket share the address and port constants,
// so a default packet matches a default socket. Sockets sit in the shared port table, so one bound
// without reuse must be closed before the port is bound again. The port range test changes a
// system-wide setting and has to put it back.
constexpr u32 ip(u8 a, u8 b, u8 c, u8 d) { return (u32)a | (u32)b << 8 | (u32)c << 16 | (u32)d << 24; }
u16 be16(unsigned v) { return __builtin_bswap16((u16)v); }

// Addresses are kept as they lie in the packet, first octet in the lowest byte, and are stored
// unconverted. The ports below are plain numbers and need be16 at each use in a header or socket.
constexpr u32 SRC = ip(127, 0, 0, 9), DST = ip(127, 0, 0, 1);
constexpr unsigned SPORT = 4000, DPORT = 5353;

enum csum_kind { CSUM_GOOD, CSUM_ZERO, CSUM_BAD };

// The defaults describe a valid UDP datagram of 100 bytes, 8 of header and 92 of payload; a test
// case names just the fields it changes.
struct dgram {
	int proto = IPPROTO_UDP_NR;
	unsigned payload = 92; // bytes after the header
	int len_field = -1;    // -1: the true length (UDP) or 0 (UDP-Lite)
	csum_kind csum = CSUM_GOOD;
	unsigned extra = 0; // bytes past the UDP length that IP still carries
	u32 daddr = DST;
};

// An IPv4 packet as local delivery hands it on: data at the UDP header.
struct skbuff *make_packet(const dgram &d, struct rt_cache_entry *rt = nullptr)
{
	unsigned ulen = 8 + d.payload;
	// With payload 40 and extra 52 the UDP length is 48 and the IP packet 120 bytes, so 52 bytes
	// trail the datagram.
	unsigned total = 20 + ulen + d.extra;
	struct skbuff *skb = skb_new(total + 64, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve_head(skb, 32);
	unsigned char *p = skb_put(skb, total);
	memset(p, 0, total);
	struct iphdr *iph = (struct iphdr *)p;
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = (u8)d.proto;
	iph->tot_len = be16(total);
	iph->saddr = SRC;
	iph->daddr = d.daddr;
	struct udp_header *uh = (struct udp_header *)(p + 20);
	uh->source_port = be16(SPORT);
	uh->dest_port = be16(DPORT);
	for (unsigned i = 0; i < d.payload + d.extra; i++)
		p[28 + i] = (u8)(i * 7 + 1);
	bool lite = d.proto == IPPROTO_UDPLITE_NR;
	// An explicit length wins, even a wrong one. Otherwise UDP gets its true length and UDP-Lite
	// 0, which means the checksum covers everything.
	unsigned field = d.len_field >= 0 ? (unsigned)d.len_field : lite ? 0 : ulen;
	uh->len = be16(field);
	// UDP-Lite sums just the covered bytes: a field of 20 covers the header and 12 payload bytes.
	// A field of 101 is cut to 100 here so that the sum stays inside the datagram, while the
	// header keeps 101.
	unsigned cov = lite && field ? field : ulen;
	if (cov > ulen)
		cov = ulen;
	// The sum needs the finished payload and a check field that is still zero from the memset.
	// UDP-Lite puts the IP payload length into the pseudo-header, because its own length field
	// carries the coverage.
	u16 sum = csum_tcpudp_magic(SRC, d.daddr, lite ? ulen + d.extra : ulen, (u16)d.proto,
				    csum_partial(uh, (int)cov, 0));
	// A computed sum of 0 is sent as 0xffff, since 0 in the field means that no checksum was made.
	uh->check = d.csum == CSUM_ZERO ? 0 : d.csum == CSUM_BAD ? (u16)(sum ^ 0x5a5a) : (sum ? sum : 0xffff);

	// The order matters: the network header is marked at the IP header, then 20 bytes are pulled,
	// and the transport header is marked at the UDP header.
	skb_reset_network_header(skb);
	skb_pull(skb, 20);
	skb_reset_transport_header(skb);
	skb->dev = init_net.loopback_dev;
	// Tells the receive path that no hardware has verified the sum, so software has to do it.
	skb->csum_mode = CHECKSUM_NONE;
	if (rt) {
		// The packet owns this reference and gives it back when it is freed.
		dst_hold(&rt->dst);
		skb->route = &rt->dst;
	}
	return skb;
}

// Returns a socket bound to DPORT on the address in bound, where 0 means any local address, or
// null when allocation fails. The caller closes it with close_socket.
struct sock *udp_socket(struct ktest *t, struct transport_protocol *prot, u32 bound, bool reuse)
{
	// The family's start-up sizes the budgets; without it every charge fails.
	if (!sysctl_udp_mem[2])
		udp_init_limits();
	struct sock *sk = sk_alloc(&init_net, 2, GFP_KERNEL, prot);
	KEXPECT(t, sk != nullptr);
	if (!sk)
		return nullptr;
	sock_init_data(nullptr, sk);
	sk->protocol = prot == &udplite_prot ? IPPROTO_UDPLITE_NR : IPPROTO_UDP_NR;
	if (prot->init)
		(void)prot->init(sk);
	// The reuse flag and the address must be in place before get_port, which weighs both when it
	// looks for a conflict. Tests with several sockets on the one port depend on this.
	sk->reuse = reuse;
	inet_sk(sk)->bound_addr = inet_sk(sk)->saddr = bound;
	KEXPECT_EQ(t, prot->get_port(sk, DPORT), 0);
	inet_sk(sk)->source_port = be16(DPORT);
	return sk;
}

void close_socket(struct sock *sk)
{
	if (sk)
		sk->prot->close(sk, 0);
}

int receive(struct skbuff *skb, int proto)
{
	return proto == IPPROTO_UDPLITE_NR ? udplite_receive(skb) : udp_receive(skb);
}

struct rx_case {
	const char *what;
	dgram d;
	int recv_cov; // -1: option 11 never set
	// Counts the 8 header bytes as well, so an empty datagram is queued with length 8.
	int queued_len; // UDP length of the queued datagram, -1: dropped
};

void length_checksum_and_coverage(struct ktest *t)
{
	const int L = IPPROTO_UDPLITE_NR;
	// The short-packet rows sit just outside the limits: 7 is one less than the header and 101 one
	// more than the 100 bytes that arrived. The trimmed row queues 48 of its 100 bytes. Coverage 3
	// is refused because a nonzero coverage must take in at least the 8-byte header.
	const rx_case cases[] = {
		{"good datagram", {}, -1, 100},
		{"checksum 0 is not checked", {.csum = CSUM_ZERO}, -1, 100},
		{"length field 7 is a short packet", {.len_field = 7}, -1, -1},
		{"length field past the packet is a short packet", {.len_field = 101}, -1, -1},
		{"length below the packet trims it", {.payload = 40, .extra = 52}, -1, 48},
		{"empty datagram", {.payload = 0}, -1, 8},
		{"lite: zero checksum refused", {.proto = L, .csum = CSUM_ZERO}, -1, -1},
		{"lite: coverage 0 covers all", {.proto = L}, -1, 100},
		{"lite: coverage 3 refused", {.proto = L, .len_field = 3}, -1, -1},
		{"lite: coverage past the packet refused", {.proto = L, .len_field = 101}, -1, -1},
		{"lite: partial coverage without option 11", {.proto = L, .len_field = 20}, -1, 100},
		{"lite: partial coverage refused by option 11 = 0", {.proto = L, .len_field = 20}, 0, -1},
		{"lite: coverage 20 meets option 11 = 20", {.proto = L, .len_field = 20}, 20, 100},
		{"lite: coverage 20 below option 11 = 40", {.proto = L, .len_field = 20}, 40, -1},
		{"lite: full coverage passes option 11 = 0", {.proto = L}, 0, 100},
	};
	for (const auto &c : cases) {
		struct transport_protocol *prot = c.d.proto == L ? &udplite_prot : &udp_prot;
		// A fresh socket for each row keeps one row's coverage setting or leftover datagram from
		// reaching the next.
		struct sock *sk = udp_socket(t, prot, 0, false);
		if (!sk)
			return;
		// A minimum of 0 differs from none set: with the flag on, 0 accepts full coverage only,
		// while without the flag partial coverage passes.
		if (c.recv_cov >= 0) {
			udp_sk(sk)->recv_cov = (u16)c.recv_cov;
			udp_sk(sk)->lite_flags |= UDPLITE_RECV_CC;
		}
		struct skbuff *skb = make_packet(c.d);
		KEXPECT(t, skb != nullptr);
		// Dropped datagrams return 0 as well, so the verdict has to come from the queue.
		if (skb)
			KEXPECT_EQ(t, receive(skb, c.d.proto), 0);
		struct skbuff *got = skb_dequeue(&sk->recv_queue);
		if (c.queued_len < 0) {
			if (got)
				ktest_fail(t, __FILE__, __LINE__, "%s: queued, wanted dropped", c.what);
		} else if (!got) {
			ktest_fail(t, __FILE__, __LINE__, "%s: dropped, wanted queued", c.what);
		} else if ((int)got->len != c.queued_len) {
			ktest_fail(t, __FILE__, __LINE__, "%s: %u bytes queued, wanted %d", c.what, got->len,
				   c.queued_len);
		}
		if (got)
			kfree_skb(got);
		close_socket(sk);
	}
}

// The better-bound socket takes the datagram; a connected one matching
// the sender beats both.
void best_match_gets_the_datagram(struct ktest *t)
{
	struct sock *any = udp_socket(t, &udp_prot, 0, true);
	struct sock *bound = udp_socket(t, &udp_prot, DST, true);
	struct sock *conn = udp_socket(t, &udp_prot, 0, true);
	if (!any || !bound || !conn)
		return;
	// Connected to the right address but to port 4001, while the packet comes from 4000. That
	// rules this socket out, and the one bound to DST wins over the wildcard.
	inet_sk(conn)->dest_addr = SRC;
	inet_sk(conn)->dest_port = be16(SPORT + 1);

	struct skbuff *skb = make_packet({});
	KEXPECT_EQ(t, udp_receive(skb), 0);
	KEXPECT_EQ(t, skb_queue_len(&bound->recv_queue), 1);
	KEXPECT_EQ(t, skb_queue_len(&any->recv_queue), 0);
	KEXPECT_EQ(t, skb_queue_len(&conn->recv_queue), 0);

	// Now address and port both match the sender, which outweighs a bound local address. The queue
	// lengths are running totals, so bound still shows its one earlier datagram.
	inet_sk(conn)->dest_port = be16(SPORT);
	skb = make_packet({});
	KEXPECT_EQ(t, udp_receive(skb), 0);
	KEXPECT_EQ(t, skb_queue_len(&conn->recv_queue), 1);
	KEXPECT_EQ(t, skb_queue_len(&bound->recv_queue), 1);

	// Another destination address: only the wildcard-bound sockets match.
	skb = make_packet({.daddr = ip(127, 0, 0, 2)});
	// bound is out, since it is tied to 127.0.0.1. Both any and conn accept the address, and the
	// connected one wins again.
	KEXPECT_EQ(t, udp_receive(skb), 0);
	KEXPECT_EQ(t, skb_queue_len(&any->recv_queue), 0);
	KEXPECT_EQ(t, skb_queue_len(&conn->recv_queue), 2);

	close_socket(any);
	close_socket(bound);
	close_socket(conn);
	// Closed sockets leave the table: nothing matches any more.
	KEXPECT(t, udp_socket_lookup(&init_net, SRC, be16(SPORT), DST, be16(DPORT), 1, udp_hash) == nullptr);
}

// A broadcast reaches every matching socket, each with its own copy.
void broadcast_reaches_every_socket(struct ktest *t)
{
	struct sock *a = udp_socket(t, &udp_prot, 0, true);
	struct sock *b = udp_socket(t, &udp_prot, 0, true);
	struct sock *other = udp_socket(t, &udp_prot, ip(127, 0, 0, 3), true);
	if (!a || !b || !other)
		return;
	struct rt_cache_entry *rt = (struct rt_cache_entry *)kzalloc(sizeof(*rt), GFP_KERNEL);
	KEXPECT(t, rt != nullptr);
	if (!rt)
		return;
	// Held by the test throughout: the packets' references never free it.
	atomic_set(&rt->dst.refcnt, 1000);
	// The receive path learns from the route, not from the address, that this is a broadcast,
	// which is why the packet needs a route at all.
	rt->rt_flags = RT_F_BROADCAST;
	const u32 bcast = ip(127, 255, 255, 255);

	struct skbuff *skb = make_packet({.daddr = bcast}, rt);
	KEXPECT_EQ(t, udp_receive(skb), 0);
	struct skbuff *qa = skb_dequeue(&a->recv_queue), *qb = skb_dequeue(&b->recv_queue);
	KEXPECT(t, qa != nullptr);
	KEXPECT(t, qb != nullptr);
	// The two sockets must hold separate buffers, because each reader frees its own.
	KEXPECT(t, qa != qb);
	KEXPECT_EQ(t, skb_queue_len(&other->recv_queue), 0);
	if (qa && qb) {
		KEXPECT_EQ(t, qa->len, 100);
		KEXPECT_EQ(t, memcmp(qa->data, qb->data, qa->len), 0);
	}
	kfree_skb(qa);
	kfree_skb(qb);
	// Back at 1000, so the original packet and its copies have returned their references and rt
	// can be freed below.
	KEXPECT_EQ(t, atomic_read(&rt->dst.refcnt), 1000);

	close_socket(a);
	close_socket(b);
	close_socket(other);
	kfree(rt);
}

// Option 10 and 11 clamp; both refuse on a plain UDP socket.
void coverage_options(struct ktest *t)
{
	struct sock *lite = udp_socket(t, &udplite_prot, 0, false);
	struct sock *plain = udp_socket(t, &udp_prot, 0, false);
	if (!lite || !plain)
		return;
	// A nonzero coverage below the header is raised to 8, and 70000 is capped at 65535, the most a
	// 16-bit field holds. Zero stays zero for sending, where it asks for full coverage.
	struct {
		int name, value, stored;
	} rows[] = {
		{UDPLITE_OPT_SEND_CSCOV, 5, 8},     {UDPLITE_OPT_SEND_CSCOV, 0, 0}, {UDPLITE_OPT_RECV_CSCOV, 7, 8},
		{UDPLITE_OPT_RECV_CSCOV, 70000, 65535}, {UDPLITE_OPT_RECV_CSCOV, 20, 20},
	};
	// The option calls expect user pointers; this lets them accept the kernel variables wrapped in
	// as_user.
	kernel_limit_guard kernel_buffers;
	for (const auto &r : rows) {
		int v = r.value, out = -1, len = sizeof(out);
		KEXPECT_EQ(t, udp_lib_setsockopt(lite, IPPROTO_UDPLITE_NR, r.name, as_user{&v}, sizeof(v), udp_push_datagram),
			   0);
		KEXPECT_EQ(t, udp_lib_getsockopt(lite, IPPROTO_UDPLITE_NR, r.name, as_user{&out}, as_user{&len}), 0);
		KEXPECT_EQ(t, out, r.stored);
		KEXPECT_EQ(t, udp_lib_setsockopt(plain, IPPROTO_UDP_NR, r.name, as_user{&v}, sizeof(v), udp_push_datagram),
			   -ENOPROTOOPT);
	}
	int v = 1;
	// The assignment inside the argument stores 4 in v before its address is taken, and v keeps
	// that value for the calls below.
	KEXPECT_EQ(t, udp_lib_setsockopt(lite, IPPROTO_UDPLITE_NR, UDP_OPT_ENCAP, as_user{&(v = 4)}, sizeof(v),
					 udp_push_datagram),
		   -ENOPROTOOPT);
	KEXPECT_EQ(t, udp_lib_setsockopt(lite, IPPROTO_UDPLITE_NR, 12345, as_user{&v}, sizeof(v), udp_push_datagram),
		   -ENOPROTOOPT);
	// Two bytes are too few for the int an option value is read as.
	KEXPECT_EQ(t, udp_lib_setsockopt(lite, IPPROTO_UDPLITE_NR, UDP_OPT_CORK, as_user{&v}, 2, udp_push_datagram),
		   -EINVAL);
	KEXPECT(t, udp_sk(lite)->lite_flags & UDPLITE_SEND_CC);
	close_socket(lite);
	close_socket(plain);
}

// net.ipv4.ip_local_port_range, through its text handler and by number:
// only an ordered pair inside 1..65535 is stored.
struct ctl_table *find_port_range_row(struct ctl_table_header **head)
{
	// sysctl_head_next drops its hold on the header passed in and takes one on the next. Returning
	// from inside the loop therefore leaves the found header held, and the caller must release it
	// with sysctl_head_finish.
	for (struct ctl_table_header *h = sysctl_head_next(nullptr); h; h = sysctl_head_next(h)) {
		// A table ends at the entry with neither a number nor a name. Several headers may carry a
		// "net" branch, so the search goes on when one lacks the row.
		for (struct ctl_table *net = h->ctl_table; net && (net->ctl_name || net->procname); net++) {
			if (!net->procname || strcmp(net->procname, "net") || !net->child)
				continue;
			for (struct ctl_table *v4 = net->child; v4->ctl_name || v4->procname; v4++) {
				if (!v4->procname || strcmp(v4->procname, "ipv4") || !v4->child)
					continue;
				for (struct ctl_table *r = v4->child; r->ctl_name || r->procname; r++) {
					if (r->procname && !strcmp(r->procname, "ip_local_port_range")) {
						*head = h;
						return r;
					}
				}
			}
		}
	}
	return nullptr;
}

void local_port_range_setting(struct ktest *t)
{
	struct ctl_table_header *head = nullptr;
	struct ctl_table *row = find_port_range_row(&head);
	KEXPECT(t, row != nullptr);
	if (!row)
		return;
	// The rows run in order on one live setting. The refused ones expect 32768 to 61000 to be
	// still in force, so the test needs that range at the start, and the last row restores it.
	struct {
		const char *text;
		int ret, low, high; // the range afterwards
	} rows[] = {
		{"5000 4000", -EINVAL, 32768, 61000}, {"0 100", -EINVAL, 32768, 61000},
		{"70000 1000", -EINVAL, 32768, 61000}, {"1000 2000", 0, 1000, 2000},
		{"3000 3000", 0, 3000, 3000},        {"32768 61000", 0, 32768, 61000},
	};
	for (const auto &r : rows) {
		char buf[32];
		// The handler takes a writable buffer, so the constant text is copied first.
		strlcpy(buf, r.text, sizeof(buf));
		size_t len = strlen(buf);
		long long pos = 0;
		int ret = row->proc_handler(row, 1, nullptr, buf, &len, &pos);
		int low, high;
		inet_get_local_port_range(&low, &high);
		if (ret != r.ret || low != r.low || high != r.high)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": %d, range %d %d", r.text, ret, low, high);
	}
	char out[32] = {};
	// One byte is held back so that the text stays terminated for strcmp.
	size_t len = sizeof(out) - 1;
	long long pos = 0;
	KEXPECT_EQ(t, row->proc_handler(row, 0, nullptr, out, &len, &pos), 0);
	KEXPECT(t, !strcmp(out, "32768\t61000\n"));
	// The row belongs to this header, so the hold is released only after the last use of row.
	sysctl_head_finish(head);

	// By number (net 3, ipv4 5, 60): the same rule, and the old pair comes back.
	kernel_limit_guard kernel_buffers;
	int name[] = {3, 5, 60};
	int reversed[] = {5000, 4000}, pair[] = {2000, 3000}, old[2] = {};
	size_t oldlen = sizeof(old);
	KEXPECT_EQ(t, do_sysctl(name, 3, nullptr, nullptr, reversed, sizeof(reversed)), -EINVAL);
	int low, high;
	inet_get_local_port_range(&low, &high);
	KEXPECT_EQ(t, low, 32768);
	KEXPECT_EQ(t, high, 61000);
	// The old pair is copied out as the new one is stored: old receives 32768 and 61000 while the
	// range becomes 2000 to 3000.
	KEXPECT(t, do_sysctl(name, 3, old, &oldlen, pair, sizeof(pair)) >= 0);
	KEXPECT_EQ(t, old[0], 32768);
	KEXPECT_EQ(t, old[1], 61000);
	inet_get_local_port_range(&low, &high);
	KEXPECT_EQ(t, low, 2000);
	KEXPECT_EQ(t, high, 3000);
	int restore[] = {32768, 61000};
	// The range serves the whole system, so leaving 2000 to 3000 behind would change the ports
	// later sockets are given.
	KEXPECT(t, do_sysctl(name, 3, nullptr, nullptr, restore, sizeof(restore)) >= 0);
}

// An ICMP error quoting a datagram this socket sent to SRC:SPORT.
struct skbuff *make_icmp_error(u8 type, u8 code)
{
	struct skbuff *skb = skb_new(256, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve_head(skb, 32);
	// 36 bytes: the ICMP header, the quoted IP header and the quoted UDP header, with no payload.
	unsigned char *p = skb_put(skb, 8 + 20 + 8);
	memset(p, 0, 36);
	struct icmp_header *icmph = (struct icmp_header *)p;
	icmph->type = type;
	icmph->code = code;
	struct iphdr *inner = (struct iphdr *)(p + 8);
	inner->version = 4;
	inner->ihl = 5;
	inner->protocol = IPPROTO_UDP_NR;
	// The quoted packet was outgoing, so source and destination are the reverse of those in
	// make_packet.
	inner->saddr = DST;
	inner->daddr = SRC;
	struct udp_header *uh = (struct udp_header *)(p + 28);
	uh->source_port = be16(DPORT);
	uh->dest_port = be16(SPORT);
	// The transport header stays at the ICMP header, while the pull moves the data on to the
	// quoted IP header.
	skb_reset_transport_header(skb);
	skb_pull(skb, 8);
	skb->dev = init_net.loopback_dev;
	return skb;
}

void icmp_errors_reach_the_socket(struct ktest *t)
{
	// The wanted error depends on more than the ICMP type: port unreachable is reported only to
	// the connected socket, and fragmentation needed gives EMSGSIZE with pmtu_mode 1 but nothing
	// with 0. Code 20 lies beyond the known unreachable codes and must leave the error at 0.
	struct {
		const char *what;
		u8 type, code;
		bool connected;
		u8 pmtu_mode;
		int err;
	} rows[] = {
		{"port unreachable, connected", ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, true, 1, ECONNREFUSED},
		{"port unreachable, not connected", ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, false, 1, 0},
		{"time exceeded is not fatal", ICMP_TIME_EXCEEDED, 0, true, 1, 0},
		{"parameter problem is fatal", ICMP_PARAMETERPROB, 0, true, 1, EPROTO},
		{"fragmentation needed", ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, true, 1, EMSGSIZE},
		{"fragmentation needed without discovery", ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, true, 0, 0},
		{"source quench is ignored", ICMP_SOURCE_QUENCH, 0, true, 1, 0},
		{"unreachable code past the table", ICMP_DEST_UNREACH, 20, true, 1, 0},
	};
	for (const auto &r : rows) {
		struct sock *sk = udp_socket(t, &udp_prot, DST, false);
		if (!sk)
			return;
		inet_sk(sk)->pmtu_mode = r.pmtu_mode;
		if (r.connected) {
			inet_sk(sk)->dest_addr = SRC;
			inet_sk(sk)->dest_port = be16(SPORT);
			// State 1 is the established state, which marks a UDP socket as connected.
			sk->state = 1;
		}
		struct skbuff *skb = make_icmp_error(r.type, r.code);
		KEXPECT(t, skb != nullptr);
		if (skb) {
			udp_icmp_error(skb, 0);
			// The error handler leaves the buffer to its caller, unlike udp_receive, which
			// consumes it.
			kfree_skb(skb);
		}
		if (sk->err != r.err)
			ktest_fail(t, __FILE__, __LINE__, "%s: error %d, wanted %d", r.what, sk->err, r.err);
		close_socket(sk);
	}
	// A quote too short to name the ports is ignored.
	struct skbuff *skb = make_icmp_error(ICMP_DEST_UNREACH, ICMP_PORT_UNREACH);
	if (skb) {
		// Keeps the quoted IP header and 4 of the 8 UDP header bytes. No result is compared; the
		// call just has to return.
		skb_trim(skb, 24);
		udp_icmp_error(skb, 0);
		kfree_skb(skb);
	}
}

// What the send call refuses before it looks for a route.
void send_refusals(struct ktest *t)
{
	struct sock *sk = udp_socket(t, &udp_prot, 0, false);
	if (!sk)
		return;
	struct inet_sockaddr_record to = {2, be16(53), DST, {}};
	struct inet_sockaddr_record zero_port = {2, 0, DST, {}};
	struct inet_sockaddr_record other_family = {1, be16(53), DST, {}};
	// 65536 is one more than a 16-bit length can express, and 8 bytes are fewer than an IPv4
	// socket address takes.
	struct {
		const char *what;
		void *name;
		int namelen;
		unsigned flags;
		size_t len;
		int err;
	} rows[] = {
		{"65536 bytes", &to, sizeof(to), 0, 65536, -EMSGSIZE},
		{"out-of-band", &to, sizeof(to), MSG_OOB, 1, -EOPNOTSUPP},
		{"no address, not connected", nullptr, 0, 0, 1, -EDESTADDRREQ},
		{"address of 8 bytes", &to, 8, 0, 1, -EINVAL},
		{"family 1", &other_family, sizeof(other_family), 0, 1, -EAFNOSUPPORT},
		{"port 0", &zero_port, sizeof(zero_port), 0, 1, -EINVAL},
	};
	for (const auto &r : rows) {
		struct msghdr msg = {};
		msg.msg_name = r.name;
		msg.msg_namelen = r.namelen;
		msg.msg_flags = r.flags;
		// The message carries no data buffers, so the refusal has to come before anything is
		// copied.
		int ret = udp_sendmsg(nullptr, sk, &msg, r.len);
		if (ret != r.err)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, wanted %d", r.what, ret, r.err);
	}
	// A refused send must not leave the socket looking as if it held a half-built datagram.
	KEXPECT_EQ(t, udp_sk(sk)->pending_family, 0);
	KEXPECT_EQ(t, udp_sk(sk)->pending_len, 0);
	close_socket(sk);
}

// An empty datagram (or an error entry, all header) copies nothing and
// is no fault.
void empty_datagram_copies_nothing(struct ktest *t)
{
	struct skbuff *skb = make_packet({.payload = 0});
	KEXPECT(t, skb != nullptr);
	if (!skb)
		return;
	char buf[4];
	struct iovec iov = {buf, sizeof(buf)};
	kernel_limit_guard kernel_buffers;
	// The packet is 8 bytes long and the copy starts at offset 8, so nothing is left to copy.
	// Asking for one byte from there runs past the end and fails.
	KEXPECT_EQ(t, skb_copy_datagram_iovec(skb, sizeof(struct udp_header), &iov, 0), 0);
	KEXPECT_EQ(t, skb_copy_datagram_iovec(skb, sizeof(struct udp_header), &iov, 1), -EFAULT);
	kfree_skb(skb);
}

// A blocking reader is never told "readable" for datagrams whose sum
// fails: poll drops them from the head of the queue first.
void poll_drops_bad_datagrams(struct ktest *t)
{
	struct sock *sk = udp_socket(t, &udp_prot, 0, false);
	if (!sk)
		return;
	// udp_poll reaches the sock through a struct socket, so a bare one on the stack with just sk
	// set is enough.
	struct socket sock = {};
	sock.sk = sk;
	sk->type = 2;
	struct file file = {};

	KEXPECT_EQ(t, udp_receive(make_packet({.csum = CSUM_BAD})), 0);
	KEXPECT_EQ(t, skb_queue_len(&sk->recv_queue), 1); // checked at the reader, not on arrival
	// The mask leaves out other bits, such as writable, that poll may report at the same time.
	KEXPECT_EQ(t, udp_poll(&file, &sock, nullptr) & (POLLIN | POLLRDNORM), 0);
	KEXPECT_EQ(t, skb_queue_len(&sk->recv_queue), 0);

	KEXPECT_EQ(t, udp_receive(make_packet({.csum = CSUM_BAD})), 0);
	KEXPECT_EQ(t, udp_receive(make_packet({})), 0);
	// The bad datagram at the head is dropped and the good one behind it makes the socket
	// readable, so the queue goes from two to one.
	KEXPECT_EQ(t, udp_poll(&file, &sock, nullptr) & (POLLIN | POLLRDNORM), POLLIN | POLLRDNORM);
	KEXPECT_EQ(t, skb_queue_len(&sk->recv_queue), 1);

	// A non-blocking file is told as it is: the reader drops bad ones itself.
	KEXPECT_EQ(t, udp_receive(make_packet({.csum = CSUM_BAD})), 0);
	// Takes out the good datagram left from the step above, so that just the bad one is queued.
	struct skbuff *good = skb_dequeue(&sk->recv_queue);
	kfree_skb(good);
	file.f_flags = O_NONBLOCK;
	KEXPECT_EQ(t, udp_poll(&file, &sock, nullptr) & (POLLIN | POLLRDNORM), POLLIN | POLLRDNORM);
	// Still queued, so poll did not run the checksum for the non-blocking file.
	KEXPECT_EQ(t, skb_queue_len(&sk->recv_queue), 1);
	close_socket(sk);
}

} // namespace

KTEST_SUITE(udp, "udp", KTEST_LATE, {"length, checksum and coverage", length_checksum_and_coverage},
	    {"best match gets the datagram", best_match_gets_the_datagram},
	    {"broadcast reaches every socket", broadcast_reaches_every_socket},
	    {"coverage options", coverage_options}, {"local port range setting", local_port_range_setting},
	    {"icmp errors reach the socket", icmp_errors_reach_the_socket}, {"send refusals", send_refusals},
	    {"empty datagram copies nothing", empty_datagram_copies_nothing},
	    {"poll drops bad datagrams", poll_drops_bad_datagrams});
