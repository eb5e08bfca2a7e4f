// The active open, ICMP errors quoted for our segments, and the peer
// stamps kept across connections.
#include <gtest/gtest.h>
#include <cstring>
#include <net/icmp.h>
#include <net/inet_timewait_sock.h>
#include <net/snmp.h>
#include <quarn/errno.h>
#include <quarn/inet_abi.h>
#include <quarn/netdevice.h>
#include <quarn/slab.h>
#include "tcp_open_fakes.h"

namespace {

// Calls tcp_v4_connect, tcp_v4_icmp_error and the peer-stamp helpers directly, with routing,
// hashing, look-up and output replaced by fakes steered through the host_ globals. A case builds a
// fresh fixture, overrides socket fields and fake answers, makes the call, then compares the
// socket, the counters and the fakes' call counts with its table row. Overrides have to follow the
// fixture's construction, since the constructors write some of the same fields. Switches such as
// tcp_tw_recycle and sysctl_tcp_tw_reuse live outside the fixture and are put back by hand.
// Addresses and ports go into the records in network order.
u32 ip4(int a, int b, int c, int d) { return __builtin_bswap32((u32)(a << 24 | b << 16 | c << 8 | d)); }

// The port is given in host order and swapped here, but the address must already be in network
// order, as ip4 returns it. Family 2 is AF_INET; another value exercises the family check.
struct inet_sockaddr_record peer_addr(u32 addr = ip4(192, 0, 2, 254), u16 port = 8080, u16 family = 2)
{
	struct inet_sockaddr_record a = {};
	a.family = family;
	a.port = __builtin_bswap16(port);
	a.addr = addr;
	return a;
}

struct connect_fixture : open_fixture {
	connect_fixture()
	{
		host_route.rt_src = ip4(192, 0, 2, 1);
		host_route.rt_dst = ip4(192, 0, 2, 254);
	}
	// The length is separate from the record so that a case can claim 15 bytes while a full record
	// still lies behind the pointer. Taking the record by value gives the callee an address that
	// lives through the call.
	int connect(struct inet_sockaddr_record a, int len = sizeof(struct inet_sockaddr_record))
	{
		return tcp_v4_connect(sk(), (struct sockaddr *)&a, len);
	}
	// Reads this fixture's own namespace. The no-route row leaves 1 and the broadcast row after it
	// expects 0, so counts must start from zero with a new fixture.
	u64 ip_stat(int field) { return snmp_pair_sum(snmp_pair(net.net.get(), SNMP_IP), field); }
};

TEST(TcpConnect, RefusesBadAddressesAndRoutes)
{
	// route_err is what the faked route look-up returns and no_routes the expected OUTNOROUTES
	// count. A look-up failing with ENETUNREACH is counted; one failing with EINVAL is passed on
	// uncounted. A broadcast or multicast route is found and then refused, so it yields the same
	// ENETUNREACH with a count of 0.
	struct Case {
		const char *what;
		int len;
		u16 family;
		int route_err;
		u32 rt_flags;
		int err;
		u64 no_routes;
	} cases[] = {
		{"15 bytes", 15, 2, 0, 0, -EINVAL, 0},
		{"another family", 16, 10, 0, 0, -EAFNOSUPPORT, 0},
		{"no route", 16, 2, -ENETUNREACH, 0, -ENETUNREACH, 1},
		{"a broadcast route", 16, 2, 0, RT_F_BROADCAST, -ENETUNREACH, 0},
		{"a multicast route", 16, 2, 0, RT_F_MULTICAST, -ENETUNREACH, 0},
		{"the routing's own error", 16, 2, -EINVAL, 0, -EINVAL, 0},
	};
	for (const Case &c : cases) {
		connect_fixture f;
		host_route.err = c.route_err;
		host_route.rt_flags = c.rt_flags;
		EXPECT_EQ(f.connect(peer_addr(ip4(192, 0, 2, 255), 8080, c.family), c.len), c.err) << c.what;
		EXPECT_EQ(f.sk()->state, TCP_CLOSE) << c.what;
		// In the broadcast and multicast rows a route was obtained before the refusal, and it must
		// not stay attached to the socket.
		EXPECT_EQ(f.sk()->route, nullptr) << c.what;
		EXPECT_EQ(host_open.connects, 0) << c.what;
		EXPECT_EQ(f.ip_stat(IP_MIB_OUTNOROUTES), c.no_routes) << c.what;
	}
}

TEST(TcpConnect, SendsTheSynFromTheRoutesSource)
{
	connect_fixture f;
	struct tcp_connection *tp = f.tp();
	ASSERT_EQ(f.connect(peer_addr()), 0);
	EXPECT_EQ(f.sk()->state, TCP_SYN_SENT);
	EXPECT_EQ(host_open.connects, 1);
	const struct inet_sock_part *inet = inet_sk(f.sk());
	// The socket had no address of its own, so both address fields take the route's source,
	// 192.0.2.1.
	EXPECT_EQ(inet->saddr, ip4(192, 0, 2, 1));
	EXPECT_EQ(inet->bound_addr, ip4(192, 0, 2, 1));
	EXPECT_EQ(inet->dest_addr, ip4(192, 0, 2, 254));
	// dest_port is kept in network order, while local_port on the next line is compared as plain
	// 40000, in host order.
	EXPECT_EQ(inet->dest_port, __builtin_bswap16(8080));
	EXPECT_EQ(inet->local_port, 40000);
	// 536 is TCP's default segment size, which holds until the peer announces its own; at SYN time
	// no option from it can have arrived.
	EXPECT_EQ(tp->opts.mss_limit, 536);
	EXPECT_EQ(tp->queue_end_seq, 0x12345678u) << "the initial sequence of the four-tuple";
	EXPECT_EQ(f.sk()->route, &host_route_entry->dst) << "the socket holds the route";
	EXPECT_EQ(host_route.lookups, 3) << "learn the source, route, route again for the chosen port";
}

TEST(TcpConnect, FailureAfterThePortLeavesTheSocketClosed)
{
	// Pass 0 fails while the port is chosen and the socket hashed, pass 1 fails later, in the
	// faked connect output. Both must unwind to the same closed socket and hand the error through
	// unchanged.
	for (int which : {0, 1}) {
		connect_fixture f;
		if (which == 0)
			host_open.hash_connect_result = -EADDRNOTAVAIL;
		else
			host_open.connect_result = -ENOBUFS;
		EXPECT_EQ(f.connect(peer_addr()), which == 0 ? -EADDRNOTAVAIL : -ENOBUFS);
		EXPECT_EQ(f.sk()->state, TCP_CLOSE);
		EXPECT_EQ(f.sk()->route, nullptr);
		// The capabilities were taken from the route that has just been given up, so they have to
		// go with it; the destination port is cleared for the same reason.
		EXPECT_EQ(f.sk()->route_caps, 0);
		EXPECT_EQ(inet_sk(f.sk())->dest_port, 0);
	}
}

TEST(TcpConnect, StampsOfAnotherPeerAreForgotten)
{
	connect_fixture f;
	struct tcp_connection *tp = f.tp();
	inet_sk(f.sk())->dest_addr = ip4(198, 51, 100, 7);
	tp->opts.peer_stamp = 55;
	tp->opts.peer_stamp_time = (long)host_seconds;
	tp->queue_end_seq = 99;
	ASSERT_EQ(f.connect(peer_addr()), 0);
	EXPECT_EQ(tp->opts.peer_stamp, 0u);
	EXPECT_EQ(tp->opts.peer_stamp_time, 0);
	EXPECT_EQ(tp->queue_end_seq, 0x12345678u);
}

TEST(TcpConnect, RecyclingTakesAFreshPeerStamp)
{
	// The ages lie on both sides of the 60-second limit: a stamp 30 s old is adopted as 4242, one
	// 61 s old is ignored and peer_stamp stays 0.
	for (unsigned long age : {30ul, 61ul}) {
		connect_fixture f;
		tcp_death_row.tcp_tw_recycle = 1;
		host_peer_present = true;
		host_peer.tcp_ts = 4242;
		host_peer.tcp_ts_stamp = host_seconds - age;
		ASSERT_EQ(f.connect(peer_addr()), 0);
		EXPECT_EQ(f.tp()->opts.peer_stamp, age <= 60 ? 4242u : 0u) << age << " s old";
		tcp_death_row.tcp_tw_recycle = 0;
	}
}

// A quoted segment of ours from 192.0.2.1:40000 to 192.0.2.254:8080 in an
// ICMP error.
struct icmp_fixture : open_fixture {
	// 8 bytes of ICMP header, 20 of quoted IP header and 20 of quoted TCP header.
	unsigned char buf[8 + 20 + 20] = {};
	struct skbuff skb = {};
	icmp_fixture()
	{
		// The faked look-up returns this socket whatever the quoted addresses and ports are; a
		// test clears it to play the unmatched case.
		host_lookup_result = sk();
		sk()->state = TCP_ESTABLISHED;
		// The quoted sequence must lie from 1000 to 2000, both ends included: the tables accept
		// 1000 and 2000 and refuse 999 and 2001.
		tp()->send_unacked = 1000;
		tp()->send_next = 2000;
		skb.dev = dev;
		skb.head = buf;
		// data points at the quoted IP header and len covers the remaining 40 bytes, while the
		// transport offset of 0 still leads back to the ICMP header at the start of buf.
		skb.data = buf + 8;
		skb.len = sizeof(buf) - 8;
		skb.trans_hdr_off = 0;
		auto *iph = (struct iphdr *)(buf + 8);
		iph->version = 4;
		iph->ihl = 5;
		iph->saddr = ip4(192, 0, 2, 1);
		iph->daddr = ip4(192, 0, 2, 254);
	}
	// The quote is a segment we sent, so our port 40000 is the source. The TCP header starts at
	// 28, which is 8 + 20.
	void quote(u8 type, u8 code, u32 seq)
	{
		buf[0] = type;
		buf[1] = code;
		auto *th = (struct tcphdr *)(buf + 28);
		th->source = __builtin_bswap16(40000);
		th->dest = __builtin_bswap16(8080);
		th->seq = __builtin_bswap32(seq);
	}
	u64 icmp_stat(int field) { return snmp_pair_sum(snmp_pair(net.net.get(), SNMP_ICMP), field); }
};

TEST(TcpIcmpError, ErrorsReachTheConnectionByState)
{
	// An error is hard (err, reported) or soft (soft_err, silent). While connecting it is hard and
	// closes the socket, unless a user owns it, when it turns soft and is counted as LOCKDROPPED.
	// An established socket gets a hard error just when recv_errors is set, and even then stays
	// open.
	struct Case {
		const char *what;
		int state;
		u8 type, code;
		u32 seq;
		bool owned, recv_errors;
		int err, soft_err;
		bool done;
		int netstat_field; // counted once, or -1
	} cases[] = {
		{"port unreachable while connecting", TCP_SYN_SENT, 3, 3, 1000, false, false, ECONNREFUSED, 0, true, -1},
		{"host unreachable while connecting, user busy", TCP_SYN_SENT, 3, 1, 1000, true, false, 0, EHOSTUNREACH,
		 false, NET_MIB_LOCKDROPPEDICMPS},
		{"established: only a soft error", TCP_ESTABLISHED, 3, 3, 1500, false, false, 0, ECONNREFUSED, false, -1},
		{"established, asking for errors", TCP_ESTABLISHED, 3, 3, 1500, false, true, ECONNREFUSED, 0, false, -1},
		{"time exceeded", TCP_ESTABLISHED, 11, 0, 2000, false, false, 0, EHOSTUNREACH, false, -1},
		{"parameter problem", TCP_SYN_RECV, 12, 0, 1000, false, false, EPROTO, 0, true, -1},
		{"source quench is ignored", TCP_ESTABLISHED, 4, 0, 1500, false, true, 0, 0, false, -1},
		{"an unknown unreachable code", TCP_ESTABLISHED, 3, 16, 1500, false, true, 0, 0, false, -1},
		{"a redirect says nothing", TCP_ESTABLISHED, 5, 1, 1500, false, true, 0, 0, false, -1},
		{"below the window", TCP_SYN_SENT, 3, 3, 999, false, false, 0, 0, false, NET_MIB_OUTOFWINDOWICMPS},
		{"past the window", TCP_ESTABLISHED, 3, 3, 2001, false, true, 0, 0, false, NET_MIB_OUTOFWINDOWICMPS},
		{"a closed socket", TCP_CLOSE, 3, 3, 1500, false, true, 0, 0, false, -1},
	};
	for (const Case &c : cases) {
		icmp_fixture f;
		f.sk()->state = (u8)c.state;
		f.sk()->lock.owned = c.owned;
		inet_sk(f.sk())->recv_errors = c.recv_errors;
		f.quote(c.type, c.code, c.seq);
		// The second argument carries the reported MTU, which matters for fragmentation-needed
		// errors; none of these rows is one.
		tcp_v4_icmp_error(&f.skb, 0);
		EXPECT_EQ(f.sk()->err, c.err) << c.what;
		EXPECT_EQ(f.sk()->soft_err, c.soft_err) << c.what;
		EXPECT_EQ(host_open.error_reports, c.err != 0) << c.what;
		// The second half of the condition keeps the row that starts in TCP_CLOSE from counting as
		// closed by the error.
		EXPECT_EQ(f.sk()->state == TCP_CLOSE && c.state != TCP_CLOSE, c.done) << c.what;
		if (c.netstat_field >= 0) {
			EXPECT_EQ(f.net.netstat(c.netstat_field), 1u) << c.what;
		}
		EXPECT_EQ(atomic_read(&f.sk()->refcnt), 1) << c.what << ": the look-up's reference is dropped";
	}
}

TEST(TcpIcmpError, MalformedOrUnmatchedCountsInErrors)
{
	{
		icmp_fixture f;
		f.quote(3, 3, 1500);
		// The sequence number fills bytes 4 to 7 of the TCP header, so 8 bytes are needed to check
		// it and 7 cut off its last byte.
		f.skb.len = 20 + 7; // a TCP header of 7 bytes
		tcp_v4_icmp_error(&f.skb, 0);
		EXPECT_EQ(f.icmp_stat(ICMP_MIB_INERRORS), 1u);
		// The same quote in full would leave ECONNREFUSED here, so 0 shows that the handler
		// stopped before the socket was touched.
		EXPECT_EQ(f.sk()->soft_err, 0);
	}
	{
		icmp_fixture f;
		f.quote(3, 3, 1500);
		((struct iphdr *)(f.buf + 8))->ihl = 4; // shorter than any IPv4 header
		tcp_v4_icmp_error(&f.skb, 0);
		EXPECT_EQ(f.icmp_stat(ICMP_MIB_INERRORS), 1u);
		EXPECT_EQ(f.sk()->soft_err, 0);
	}
	{
		icmp_fixture f;
		host_lookup_result = nullptr;
		f.quote(3, 3, 1500);
		tcp_v4_icmp_error(&f.skb, 0);
		EXPECT_EQ(f.icmp_stat(ICMP_MIB_INERRORS), 1u);
	}
}

// A route that takes a lower path MTU unless it is locked or below 552.
void lower_mtu(struct dst *dst, u32 mtu)
{
	// Metrics are stored at their number minus one. With 1500 stored, 1280 is taken, 300 is
	// refused as below 552, and a value of 1500 or more changes nothing.
	if (mtu >= 552 && mtu < dst->metrics[RTAX_MTU - 1] && !dst_metric_locked(dst, RTAX_MTU))
		dst->metrics[RTAX_MTU - 1] = mtu;
}

TEST(TcpIcmpError, FragmentationNeededShrinksTheSegments)
{
	// EMSGSIZE appears when the route keeps an MTU above the reported one and the socket may not
	// fragment: 300 reported, 1500 kept, mode DO. A resync needs discovery on and a route MTU that
	// fell below the one the segments were sized for, as from 1500 to 1280.
	struct Case {
		const char *what;
		u8 pmtu_mode;
		u32 mtu;
		bool owned, locked;
		int soft_err;
		bool resync;
	} cases[] = {
		{"the route takes the MTU", IP_PMTUDISC_WANT, 1280, false, false, 0, true},
		{"the route refuses a tiny MTU", IP_PMTUDISC_DO, 300, false, false, EMSGSIZE, false},
		{"a locked MTU may fragment", IP_PMTUDISC_WANT, 1280, false, true, 0, false},
		{"a locked MTU with fragments forbidden", IP_PMTUDISC_DO, 1280, false, true, EMSGSIZE, false},
		{"discovery off", IP_PMTUDISC_DONT, 1280, false, false, 0, false},
		{"a user holds the socket", IP_PMTUDISC_WANT, 1280, true, false, 0, false},
	};
	for (const Case &c : cases) {
		icmp_fixture f;
		struct dst_ops ops = {};
		ops.update_pmtu = lower_mtu;
		auto *rt = new rt_cache_entry{};
		atomic_set(&rt->dst.refcnt, 1);
		rt->dst.ops = &ops;
		rt->dst.metrics[RTAX_MTU - 1] = 1500;
		if (c.locked)
			rt->dst.metrics[RTAX_LOCK - 1] = 1u << RTAX_MTU;
		f.sk()->route = &rt->dst;
		// The MTU the segments were last sized for; it is what the route's new value is compared
		// with.
		f.tp()->csk.pmtu_cookie = 1500;
		inet_sk(f.sk())->pmtu_mode = c.pmtu_mode;
		f.sk()->lock.owned = c.owned;
		f.quote(3, 4, 1500);
		tcp_v4_icmp_error(&f.skb, c.mtu);
		EXPECT_EQ(f.sk()->soft_err, c.soft_err) << c.what;
		EXPECT_EQ(f.sk()->err, 0) << c.what;
		EXPECT_EQ(host_open.sync_mss_calls, c.resync) << c.what;
		EXPECT_EQ(host_open.simple_retransmits, c.resync) << c.what;
		if (c.resync) {
			EXPECT_EQ(host_open.sync_mss_pmtu, 1280u) << c.what;
		}
		// Read in order: a resync implies 1280; otherwise an owned socket, a locked metric or a
		// tiny MTU leaves 1500; what remains is the row with discovery off, where the route still
		// learns 1280 though the connection does not react.
		EXPECT_EQ(rt->dst.metrics[RTAX_MTU - 1], c.resync ? 1280u : c.owned || c.locked || c.mtu < 552 ? 1500u : 1280u)
			<< c.what;
		EXPECT_EQ(f.sk()->state, TCP_ESTABLISHED) << c.what;
	}
}

TEST(TcpIcmpError, ListenerForgetsTheRequest)
{
	// For a listener the quoted sequence is checked against the pending request, not the socket's
	// own window: 777 equals local_isn and drops the request, 778 leaves it queued and counts as
	// out of window.
	struct Case {
		u32 seq;
		bool dropped;
	} cases[] = {{777, true}, {778, false}};
	for (const Case &c : cases) {
		icmp_fixture f;
		f.sk()->state = TCP_LISTEN;
		static struct request_kind_ops req_ops;
		req_ops.family = 2;
		req_ops.slab = kmem_cache_create("request_sock_TCP", sizeof(struct tcp_request_sock), 0, 0, nullptr);
		auto *req = (struct tcp_request_sock *)kmem_cache_alloc(req_ops.slab, 0);
		*req = {};
		req->ireq.req.ops = &req_ops;
		req->ireq.remote_addr = ip4(192, 0, 2, 254);
		req->ireq.remote_port = __builtin_bswap16(8080);
		req->ireq.local_addr = ip4(192, 0, 2, 1);
		req->local_isn = 777;
		// The bucket table follows the structure, so room for 8 pointers is added; calloc leaves
		// the other buckets empty.
		auto *q = (struct syn_queue *)calloc(1, sizeof(struct syn_queue) + 8 * sizeof(void *));
		q->table_size = 8;
		q->table[3] = &req->ireq.req;
		q->pending = q->pending_young = 1;
		f.tp()->csk.accept_queue.syn_queue = q;
		f.quote(3, 1, c.seq);
		tcp_v4_icmp_error(&f.skb, 0);
		EXPECT_EQ(q->table[3] == nullptr, c.dropped) << c.seq;
		EXPECT_EQ(q->pending, c.dropped ? 0 : 1) << c.seq;
		EXPECT_EQ(f.net.netstat(NET_MIB_OUTOFWINDOWICMPS), c.dropped ? 0u : 1u) << c.seq;
		EXPECT_EQ(f.sk()->err, 0) << "the listener itself is not hurt";
		// A dropped request has already gone back to the slab in the handler; freeing it again
		// here would be a double free.
		if (!c.dropped)
			kmem_cache_free(req_ops.slab, req);
		free(q);
		kmem_cache_destroy(req_ops.slab);
	}
}

TEST(TcpPeerStamps, RecordKeepsTheNewerStamp)
{
	// The connection's stamp replaces the record's if it is newer, or if the record is over 60 s
	// old and was taken no later than the connection's. In the last row the record dates from 61 s
	// ago and the connection's from 70 s ago, so 300 stays.
	struct Case {
		const char *what;
		u32 record_ts;
		unsigned long record_age;
		u32 conn_ts;
		unsigned long conn_age;
		u32 kept;
	} cases[] = {
		{"the connection's is newer", 100, 5, 200, 1, 200},
		{"the record's is newer and fresh", 300, 5, 200, 1, 300},
		{"the record's is newer but stale", 300, 61, 200, 1, 200},
		{"a stale record newer than the connection's stamp time", 300, 61, 200, 70, 300},
	};
	for (const Case &c : cases) {
		open_fixture f;
		host_peer.tcp_ts = c.record_ts;
		host_peer.tcp_ts_stamp = host_seconds - c.record_age;
		f.tp()->opts.peer_stamp = c.conn_ts;
		f.tp()->opts.peer_stamp_time = (long)(host_seconds - c.conn_age);
		EXPECT_EQ(tcp_v4_remember_stamp(f.sk()), 1) << c.what;
		EXPECT_EQ(host_peer.tcp_ts, c.kept) << c.what;

		// The first call may have overwritten the record, so it is set up again before the
		// time-wait variant runs on the same row.
		host_peer.tcp_ts = c.record_ts;
		host_peer.tcp_ts_stamp = host_seconds - c.record_age;
		struct tcp_timewait_sock tw = {};
		tw.tw_peer_stamp = c.conn_ts;
		tw.tw_peer_stamp_time = (long)(host_seconds - c.conn_age);
		EXPECT_EQ(tcp_v4_tw_save_stamp(&tw.tw), 1) << c.what;
		EXPECT_EQ(host_peer.tcp_ts, c.kept) << c.what << " (time-wait)";
	}
}

TEST(TcpPeerStamps, TimeWaitPairReuse)
{
	// A taken pair continues 65537 past the old sequence, beyond an unscaled window of 65535: 5000
	// becomes 70537. From (u32)-65537 the sum wraps to 0 and 1 is used instead. The stamp must be
	// more than one second old, so age 2 passes and age 1 does not.
	struct Case {
		const char *what;
		int reuse;
		long stamp_age; // seconds; -1: no stamp
		u32 send_seq;
		int taken;
		u32 write_seq;
	} cases[] = {
		{"an old stamp with reuse on", 1, 2, 5000, 1, 5000 + 65537},
		{"the sequence wraps to 0", 1, 2, (u32)-65537, 1, 1},
		{"reuse off", 0, 2, 5000, 0, 0},
		{"a stamp of this second", 1, 1, 5000, 0, 0},
		{"a peer without stamps", 1, -1, 5000, 0, 0},
	};
	for (const Case &c : cases) {
		open_fixture f;
		sysctl_tcp_tw_reuse = c.reuse;
		struct tcp_timewait_sock tw = {};
		atomic_set(&tw.tw.refcnt, 1);
		tw.tw_send_seq = c.send_seq;
		tw.tw_peer_stamp = 31337;
		// A stamp time of 0 means that the peer sent no stamps.
		tw.tw_peer_stamp_time = c.stamp_age < 0 ? 0 : (long)host_seconds - c.stamp_age;
		EXPECT_EQ(tcp_twsk_unique(f.sk(), &tw.tw), c.taken) << c.what;
		EXPECT_EQ(f.tp()->queue_end_seq, c.write_seq) << c.what;
		// A successful reuse takes an extra reference on the time-wait socket for the caller, so
		// the count goes from 1 to 2; a refusal takes none.
		EXPECT_EQ(atomic_read(&tw.tw.refcnt), 1 + c.taken) << c.what;
		if (c.taken) {
			EXPECT_EQ(f.tp()->opts.peer_stamp, 31337u) << c.what;
		}
		sysctl_tcp_tw_reuse = 0;
	}
}

} // namespace
