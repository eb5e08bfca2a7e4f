// TCP's IPv4 entry against crafted segments: header checks, the replies
// for segments without a socket, the bound on a held socket's backlog, the
// SYN-flood message, and the child made from a returning SYN cookie.
#include <gtest/gtest.h>
#include <memory>
#include <net/ip_fib.h>
#include <quarn/checksum.h>
#include <quarn/netdevice.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include "tcp_ipv4_fakes.h"

namespace {

// Builds complete IPv4 TCP segments and passes them to tcp_v4_receive, or straight to the
// listener's and the cookie code's entry points. The fixture swaps its own hash tables into the
// global tcp_hashinfo, so sockets the tests insert are the ones the receive path finds, and
// restores the old ones at the end. Resets and ACKs sent without a full socket are captured in
// host_replies and compared byte by byte. Time is the jiffies variable, moved by hand. Tests that
// bind or hash a socket must take it out again themselves.
const u32 guest = ip4(192, 0, 2, 1), peer = ip4(192, 0, 2, 254);

// Numbers are in host order and build swaps them. doff is written as given and not derived from
// options, so a malformed header can be made; a valid segment with 12 bytes of options has to say
// 8.
struct segment {
	u16 sport = 5000, dport = 8080;
	u32 seq = 1000, ack = 0;
	u8 flags = TCPHDR_SYN;
	u8 doff = 5; // as written in the header
	unsigned int payload = 0;
	bool bad_csum = false;
	std::vector<u8> options;
};

struct tcp_v4_fixture {
	inet_tables_fixture f;
	// Member initialisers run before the constructor body, so this copy is taken before the global
	// is replaced.
	struct inet_hash_tables saved = tcp_hashinfo;
	std::unique_ptr<struct netdevice> dev = std::make_unique<struct netdevice>();
	struct rt_cache_entry in_rt = {};
	struct rt_cache_entry out_rt = {};
	tcp_test_sock ctl;

	tcp_v4_fixture()
	{
		// A static local is initialised once, so the buffer caches are set up a single time
		// however many fixtures are built.
		static bool buffers_ready = (skb_init(), true);
		(void)buffers_ready;
		// The global must hold the fixture's tables before the protocol and the time-wait timers
		// are pointed at it, or insertions and look-ups would use different tables.
		tcp_hashinfo = f.h;
		f.prot.hashinfo = &tcp_hashinfo;
		inet_twdr_init(&tcp_death_row, &tcp_hashinfo);
		dev->net = f.net.net.get();
		dev->ifindex = 2;
		in_rt.rt_type = RTN_LOCAL;
		in_rt.rt_iif = 2;
		in_rt.dst.dev = dev.get();
		// The routes are members, not heap objects. The fixture's own reference keeps the count
		// above zero when the code under test drops the ones it took.
		atomic_set(&in_rt.dst.refcnt, 1);
		out_rt.dst.dev = dev.get();
		out_rt.dst.metrics[RTAX_ADVMSS - 1] = 1460;
		atomic_set(&out_rt.dst.refcnt, 1);
		ctl.sk()->net = f.net.net.get();
		host_ctl_sock = ctl.sk();
		host_output_route = nullptr;
		host_replies.clear();
		// -1 means that no diverter wants the segment; 0 means it was taken.
		host_diverter_answer = -1;
		host_diverter_calls = 0;
		host_parsed_options = {};
		tcp_v4_request_ops.obj_size = sizeof(struct tcp_request_sock);
		tcp_v4_request_ops.slab =
			kmem_cache_create("request_sock_TCP", sizeof(struct tcp_request_sock), 0, 0, nullptr);
		jiffies = 100000;
	}
	~tcp_v4_fixture()
	{
		// Requests come from this slab, so a test has to free those it still holds before the
		// fixture goes.
		kmem_cache_destroy(tcp_v4_request_ops.slab);
		tcp_hashinfo = saved;
		host_ctl_sock = nullptr;
	}

	struct skbuff *build(const segment &s, u32 saddr = peer, u32 daddr = guest)
	{
		unsigned int tcplen = 20 + (unsigned int)s.options.size() + s.payload;
		// 64 bytes of headroom, then the IP header and the TCP segment.
		struct skbuff *skb = alloc_skb(64 + 20 + tcplen, GFP_ATOMIC);
		skb_reserve_head(skb, 64);
		u8 *p = skb_put(skb, 20 + tcplen);
		memset(p, 0, 20 + tcplen);
		auto *iph = (struct iphdr *)p;
		iph->version = 4;
		iph->ihl = 5;
		iph->tot_len = n16((u16)(20 + tcplen));
		iph->ttl = 64;
		iph->protocol = 6;
		iph->saddr = saddr;
		iph->daddr = daddr;
		skb_reset_network_header(skb);
		// TCP receives a buffer whose data starts at its own header; the IP header stays reachable
		// through the network offset.
		skb_pull(skb, 20);
		skb_reset_transport_header(skb);
		auto *th = (struct tcphdr *)skb->data;
		th->source = n16(s.sport);
		th->dest = n16(s.dport);
		th->seq = __builtin_bswap32(s.seq);
		th->ack_seq = __builtin_bswap32(s.ack);
		th->doff = s.doff;
		((u8 *)th)[13] = s.flags;
		th->window = n16(8192);
		memcpy((u8 *)th + 20, s.options.data(), s.options.size());
		// Computed last, over the finished header, options and payload while the check field is
		// still zero. A later change to the header would need a new sum.
		th->check = csum_tcpudp_magic(saddr, daddr, tcplen, 6, csum_partial(th, (int)tcplen, 0));
		if (s.bad_csum)
			th->check ^= 0x1234;
		skb->pkt_class = PACKET_HOST;
		skb->dev = dev.get();
		skb->route = &in_rt.dst;
		// Claims no hardware verification, so the receive path has to check the sum itself.
		skb->csum_mode = CHECKSUM_NONE;
		return skb;
	}
	u64 tcp_stat(int field) { return snmp_pair_sum(snmp_pair(f.net.net.get(), SNMP_TCP), field); }
	u64 ext_stat(int field) { return f.net.netstat(field); }
};

const struct tcphdr *reply_hdr(const host_reply &r) { return (const struct tcphdr *)r.bytes.data(); }

TEST(TcpV4Receive, MalformedSegmentsCountInErrsAndGetNoReply)
{
	// Segments of up to 76 bytes are verified on entry: 20 + 56 is exactly 76. The 220-byte one is
	// verified later, once no socket was found. Either way it counts as one input error, and no
	// reset may answer a segment whose addresses and ports cannot be relied on.
	struct Case {
		const char *name;
		u8 doff;
		bool bad_csum;
		unsigned int payload;
		u64 inerrs;
	} cases[] = {
		{"data offset 4", 4, false, 0, 1},
		{"a bad checksum in 76 bytes or less", 5, true, 0, 1},
		{"a bad checksum in 76 bytes exactly", 5, true, 56, 1},
		{"a bad checksum found late, with no socket", 5, true, 200, 1},
	};
	for (const Case &c : cases) {
		tcp_v4_fixture t;
		segment s;
		s.flags = TCPHDR_ACK;
		s.doff = c.doff;
		s.bad_csum = c.bad_csum;
		s.payload = c.payload;
		EXPECT_EQ(tcp_v4_receive(t.build(s)), 0) << c.name;
		// Counted before the header is examined, so a malformed segment is in both totals.
		EXPECT_EQ(t.tcp_stat(TCP_MIB_INSEGS), 1u) << c.name;
		EXPECT_EQ(t.tcp_stat(TCP_MIB_INERRS), c.inerrs) << c.name;
		EXPECT_TRUE(host_replies.empty()) << c.name;
		EXPECT_EQ(t.tcp_stat(TCP_MIB_OUTRSTS), 0u) << c.name;
	}
}

TEST(TcpV4Receive, NotForThisHostIsDroppedUncounted)
{
	tcp_v4_fixture t;
	struct skbuff *skb = t.build(segment{});
	// A frame meant for another machine is dropped ahead of the INSEGS count.
	skb->pkt_class = PACKET_OTHERHOST;
	EXPECT_EQ(tcp_v4_receive(skb), 0);
	EXPECT_EQ(t.tcp_stat(TCP_MIB_INSEGS), 0u);
	EXPECT_TRUE(host_replies.empty());
}

TEST(TcpV4Receive, SegmentsWithoutASocket)
{
	// If the segment has an ACK, the reset takes that number as its sequence and carries no ACK.
	// Otherwise its sequence is 0 and it acknowledges what the segment occupied, with SYN and FIN
	// counting one each: 0xfffffff0 + 20 + 1 wraps to 5.
	struct Case {
		const char *name;
		segment seg;
		u16 route_type;
		bool reply;
		u32 rst_seq, rst_ack; // of the reset
		bool rst_has_ack;
	} cases[] = {
		{"a reset is never answered", {.ack = 77, .flags = TCPHDR_RST | TCPHDR_ACK}, RTN_LOCAL, false, 0, 0, false},
		{"an ACK gets a reset with its sequence", {.seq = 1000, .ack = 0xdeadbeef, .flags = TCPHDR_ACK},
		 RTN_LOCAL, true, 0xdeadbeef, 0, false},
		{"a SYN gets RST/ACK covering it", {.seq = 1000, .flags = TCPHDR_SYN}, RTN_LOCAL, true, 0, 1001, true},
		{"data and FIN are covered too", {.seq = 0xfffffff0, .flags = TCPHDR_FIN | TCPHDR_PSH, .payload = 20},
		 RTN_LOCAL, true, 0, 0xfffffff0 + 21, true},
		{"to port 179 nothing", {.dport = 179, .flags = TCPHDR_SYN}, RTN_LOCAL, false, 0, 0, false},
		{"from port 179 nothing", {.sport = 179, .ack = 5, .flags = TCPHDR_ACK}, RTN_LOCAL, false, 0, 0, false},
		{"through a broadcast route nothing", {.flags = TCPHDR_SYN}, RTN_BROADCAST, false, 0, 0, false},
		{"through a multicast route nothing", {.flags = TCPHDR_SYN}, RTN_MULTICAST, false, 0, 0, false},
	};
	for (const Case &c : cases) {
		tcp_v4_fixture t;
		t.in_rt.rt_type = c.route_type;
		EXPECT_EQ(tcp_v4_receive(t.build(c.seg)), 0) << c.name;
		EXPECT_EQ(t.tcp_stat(TCP_MIB_INERRS), 0u) << c.name;
		bool bgp = c.seg.sport == 179 || c.seg.dport == 179;
		EXPECT_EQ(host_diverter_calls, bgp ? 0 : 1) << c.name << ": diverters see all but port 179";
		ASSERT_EQ(host_replies.size(), c.reply ? 1u : 0u) << c.name;
		EXPECT_EQ(t.tcp_stat(TCP_MIB_OUTRSTS), c.reply ? 1u : 0u) << c.name;
		if (!c.reply)
			continue;
		const host_reply &r = host_replies[0];
		// A bare header, without options or payload.
		ASSERT_EQ(r.bytes.size(), 20u) << c.name;
		const struct tcphdr *th = reply_hdr(r);
		// The ports change places, as the reset travels back to the sender.
		EXPECT_EQ(th->source, n16(c.seg.dport)) << c.name;
		EXPECT_EQ(th->dest, n16(c.seg.sport)) << c.name;
		EXPECT_EQ(th->doff, 5) << c.name;
		EXPECT_TRUE(th->rst) << c.name;
		EXPECT_FALSE(th->syn || th->fin || th->psh) << c.name;
		EXPECT_EQ(th->ack, c.rst_has_ack) << c.name;
		EXPECT_EQ(__builtin_bswap32(th->seq), c.rst_seq) << c.name;
		EXPECT_EQ(__builtin_bswap32(th->ack_seq), c.rst_ack) << c.name;
		EXPECT_EQ(r.bound_dev_if, 0) << c.name;
		// valid on the wire: from the segment's destination to its source
		EXPECT_EQ(csum_tcpudp_magic(guest, peer, 20, 6, csum_partial(r.bytes.data(), 20, 0)), 0) << c.name;
	}
}

TEST(TcpV4Receive, ADiverterThatTakesTheSegmentLeavesNoReset)
{
	tcp_v4_fixture t;
	// Compared with the default of -1, this answer ends processing, so the SYN that would have
	// drawn a RST/ACK stays unanswered.
	host_diverter_answer = 0;
	EXPECT_EQ(tcp_v4_receive(t.build(segment{})), 0);
	EXPECT_EQ(host_diverter_calls, 1);
	EXPECT_TRUE(host_replies.empty());
}

// An established socket in the tables, as a peer's segments find it.
struct sock *established(tcp_v4_fixture &t)
{
	// Bound to the guest address. The port must be taken before the socket is hashed, because the
	// hash covers the port, the peer's address and its port, all of which have to be in place by
	// then.
	struct sock *sk = t.f.new_sock(guest, true);
	sk->state = TCP_ESTABLISHED;
	inet_sk(sk)->dest_addr = peer;
	inet_sk(sk)->dest_port = n16(5000);
	inet_sk(sk)->saddr = guest;
	EXPECT_EQ(inet_csk_get_port(sk, 8080), 0);
	inet_hash(sk);
	sk->backlog_rcv = tcp_v4_do_rcv;
	return sk;
}

TEST(TcpV4Receive, AHeldSocketsBacklogIsBoundedByItsBuffers)
{
	tcp_v4_fixture t;
	struct sock *sk = established(t);
	// Together the buffers allow 8192 + 4096 = 12288 bytes, far less than 40 buffers need once
	// their overhead is counted.
	sk->recv_buf = 8192;
	sk->send_buf = 4096;
	sk->lock.owned = 1; // a user holds it
	int queued = 0;
	for (int i = 0; i < 40; i++) {
		segment s;
		s.flags = TCPHDR_ACK | TCPHDR_PSH;
		s.seq = 1000 + (u32)i * 500;
		s.payload = 500;
		EXPECT_EQ(tcp_v4_receive(t.build(s)), 0);
		// Counts segments up to the first drop. The owner never releases the socket, so the
		// backlog cannot shrink and all later segments must be dropped too, which the sum below
		// confirms.
		if (atomic_read(&sk->drops) == 0)
			queued++;
	}
	EXPECT_GT(queued, 0);
	EXPECT_LT(queued, 40) << "a peer must not fill memory while the owner sleeps";
	EXPECT_EQ(atomic_read(&sk->drops), 40 - queued);
	EXPECT_LE(sk->backlog.len, sk->recv_buf + sk->send_buf);
	// The limit must be used and not just respected: one more buffer of this size would bring the
	// backlog to within 2000 bytes of it or past it.
	EXPECT_GT(sk->backlog.len + (int)sk->backlog.head->true_size, sk->recv_buf + sk->send_buf - 2000);
	EXPECT_TRUE(host_replies.empty());

	// what is already received counts against the bound as well
	int before = atomic_read(&sk->drops);
	// Nobody releases the lock here to drain the backlog, so it is emptied by hand, and its tail
	// and length are reset to match.
	while (struct skbuff *skb = sk->backlog.head) {
		sk->backlog.head = skb->next;
		kfree_skb(skb);
	}
	sk->backlog.tail = nullptr;
	sk->backlog.len = 0;
	// With the whole allowance charged as received data, even an ACK without payload has to be
	// refused.
	atomic_set(&sk->recv_alloc, sk->recv_buf + sk->send_buf);
	segment s;
	s.flags = TCPHDR_ACK;
	EXPECT_EQ(tcp_v4_receive(t.build(s)), 0);
	EXPECT_EQ(atomic_read(&sk->drops), before + 1);
	EXPECT_EQ(sk->backlog.head, nullptr);
	// No buffers stand behind this charge, so it is taken back before the socket is let go.
	atomic_set(&sk->recv_alloc, 0);
	inet_unhash(sk);
	inet_put_port(sk);
}

int host_backlog_runs;
// Replaces the socket's normal handler so that running the queue can be counted. The handler owns
// the buffer and must free it.
int count_and_free(struct sock *sk, struct skbuff *skb)
{
	host_backlog_runs++;
	kfree_skb(skb);
	return 0;
}

// A reader waiting in receive gets segments on the prequeue, woken by the
// first with the delayed ACK armed; past the receive buffer the queue is
// run at once.
TEST(TcpV4Receive, AWaitingReaderTakesSegmentsFromThePrequeue)
{
	tcp_v4_fixture t;
	struct sock *sk = established(t);
	struct tcp_connection *tp = tcp_conn(sk);
	skb_queue_init(&tp->direct_reader.prequeue);
	// The fixture's address serves just as a non-null mark that someone is waiting; it is not a
	// task.
	tp->direct_reader.reader_task = (struct task_struct *)&t; // someone waits
	sk->backlog_rcv = count_and_free;
	sk->recv_buf = 3000;
	host_backlog_runs = 0;

	segment s;
	s.flags = TCPHDR_ACK | TCPHDR_PSH;
	s.payload = 500;
	EXPECT_EQ(tcp_v4_receive(t.build(s)), 0);
	EXPECT_EQ(skb_queue_len(&tp->direct_reader.prequeue), 1u);
	// Memory is charged by buffer size, overhead included, which is why it exceeds the 500 bytes
	// of payload.
	int one = tp->direct_reader.prequeue_mem;
	EXPECT_GT(one, 500);
	struct inet_csk_ack_state *ack = &tp->csk.ack_state;
	EXPECT_TRUE(ack->ack_pending & ICSK_ACK_TIMER);
	EXPECT_EQ(ack->ack_timeout, jiffies + 150);

	int n = 1;
	// Sends until the total passes the buffer. If one buffer counted 800, the loop would stop at n
	// = 4, since 3200 is more than 3000, and that fourth segment sets off the run of all four.
	while (n * one <= sk->recv_buf) {
		s.seq += 500;
		EXPECT_EQ(tcp_v4_receive(t.build(s)), 0);
		n++;
	}
	EXPECT_EQ(host_backlog_runs, n) << "the whole queue is run once it holds more than the buffer";
	// The counter covers segments handled because the queue overflowed; they went through the
	// handler and were not lost.
	EXPECT_EQ(t.ext_stat(NET_MIB_TCPPREQUEUEDROPPED), (u64)n);
	EXPECT_EQ(skb_queue_len(&tp->direct_reader.prequeue), 0u);
	EXPECT_EQ(tp->direct_reader.prequeue_mem, 0);

	// with tcp_low_latency the segment is processed at once
	sysctl_tcp_low_latency = 1;
	EXPECT_EQ(tcp_v4_receive(t.build(s)), 0);
	EXPECT_EQ(skb_queue_len(&tp->direct_reader.prequeue), 0u);
	// A global switch, so it is put back for the tests that follow.
	sysctl_tcp_low_latency = 0;
	inet_unhash(sk);
	inet_put_port(sk);
}

// A time-wait socket answers an old SYN with a bare ACK of its own
// sequences, window and the peer's last stamp, on its bound interface; a
// reset it refuses is treated as if no socket existed.
TEST(TcpV4Receive, TimeWaitAnswersWithABareAck)
{
	tcp_v4_fixture t;
	struct sock *sk = established(t);
	// Set before the time-wait socket is made from this one, so that the reply can be expected on
	// interface 2.
	sk->bound_ifindex = 2;
	struct inet_timewait_sock *tw = inet_twsk_alloc(sk, TCP_TIME_WAIT);
	ASSERT_NE(tw, nullptr);
	struct tcp_timewait_sock *tcptw = tcp_twsk(tw);
	tcptw->tw_expect_seq = 5000;
	tcptw->tw_send_seq = 9000;
	// The window goes out shifted by the scale of 3: 0x40000 >> 3 is 0x8000.
	tcptw->tw_window = 0x40000;
	tw->tw_recv_scale = 3;
	tcptw->tw_peer_stamp = 0x01020304;
	tcptw->tw_peer_stamp_time = (long)host_seconds - 10;
	// Puts the time-wait socket into the tables in place of the established one, so the next
	// look-up finds it.
	__inet_twsk_hashdance(tw, sk, &tcp_hashinfo);
	inet_put_port(sk);
	inet_twsk_schedule(tw, &tcp_death_row, 1000, TCP_TW_PERIOD);

	// an old SYN: the connection is not reopened
	EXPECT_EQ(tcp_v4_receive(t.build(segment{.seq = 4000, .flags = TCPHDR_SYN})), 0);
	ASSERT_EQ(host_replies.size(), 1u);
	const host_reply &r = host_replies[0];
	// 20 bytes of header and 12 of options: two padding bytes, then a timestamp of kind 8 and
	// length 10. This makes the data offset 8.
	ASSERT_EQ(r.bytes.size(), 32u);
	const struct tcphdr *th = reply_hdr(r);
	EXPECT_EQ(th->doff, 8);
	EXPECT_TRUE(th->ack);
	EXPECT_FALSE(th->rst || th->syn || th->fin);
	EXPECT_EQ(__builtin_bswap32(th->seq), 9000u);
	EXPECT_EQ(__builtin_bswap32(th->ack_seq), 5000u);
	EXPECT_EQ(th->window, n16(0x8000));
	const u8 *opt = r.bytes.data() + 20;
	EXPECT_EQ(opt[0], 1);
	EXPECT_EQ(opt[1], 1);
	EXPECT_EQ(opt[2], 8);
	EXPECT_EQ(opt[3], 10);
	// First our own clock, then the peer's last stamp echoed back.
	EXPECT_EQ(__builtin_bswap32(*(const u32 *)(opt + 4)), (u32)jiffies);
	EXPECT_EQ(__builtin_bswap32(*(const u32 *)(opt + 8)), 0x01020304u);
	EXPECT_EQ(r.bound_dev_if, 2);
	EXPECT_EQ(csum_tcpudp_magic(guest, peer, 32, 6, csum_partial(r.bytes.data(), 32, 0)), 0);
	EXPECT_EQ(t.tcp_stat(TCP_MIB_OUTRSTS), 0u);

	// a malformed segment reaching it is counted, not answered
	host_replies.clear();
	EXPECT_EQ(tcp_v4_receive(t.build(segment{.seq = 5000, .flags = TCPHDR_ACK, .payload = 100, .bad_csum = true})), 0);
	EXPECT_TRUE(host_replies.empty());
	EXPECT_EQ(t.tcp_stat(TCP_MIB_INERRS), 1u);

	// The timer is stopped first; then the reference from the allocation is dropped.
	inet_twsk_deschedule(tw, &tcp_death_row);
	inet_twsk_put(tw); // the one it was made with
}

// A listener on 8080 whose SYN table is full.
struct sock *flooded_listener(tcp_v4_fixture &t)
{
	struct sock *sk = t.f.new_sock(0, true);
	EXPECT_EQ(inet_csk_get_port(sk, 8080), 0);
	EXPECT_EQ(reqsk_listen_queue_alloc(&inet_csk(sk)->accept_queue, 8), 0);
	struct syn_queue *q = inet_csk(sk)->accept_queue.syn_queue;
	// Just the count is raised, with no requests behind it: at two to the power max_len_log the
	// table is treated as full.
	q->pending = 1 << q->max_len_log;
	sk->state = TCP_LISTEN;
	sk->max_ack_backlog = 8;
	return sk;
}

TEST(TcpV4ConnRequest, AFloodSendsCookiesAndWarnsOnce)
{
	tcp_v4_fixture t;
	struct sock *sk = flooded_listener(t);
	int saved = sysctl_tcp_syncookies;
	sysctl_tcp_syncookies = 1;
	host_output_route = &t.out_rt;
	host_last_printk[0] = 0;
	const char *warning = "<6>possible SYN flooding on port 8080. Sending cookies.\n";
	// The SYNs come 1000 jiffies apart, well inside the minute, so the first one alone may log
	// although all three get a cookie.
	for (int i = 0; i < 3; i++) {
		struct skbuff *skb = t.build(segment{.seq = 5000u + (u32)i});
		// tcp_v4_receive normally fills in the control block; calling the handler directly skips
		// that, so the sequence is set here.
		TCP_SKB_CB(skb)->seq = 5000u + (u32)i;
		EXPECT_EQ(tcp_v4_conn_request(sk, skb), 0);
		// The handler leaves the buffer with its caller.
		kfree_skb(skb);
		EXPECT_STREQ(host_last_printk, i == 0 ? warning : "") << "SYN " << i;
		// Emptied after each SYN, so that an empty string next time proves silence.
		host_last_printk[0] = 0;
		jiffies = jiffies + 1000;
	}
	EXPECT_EQ(t.ext_stat(NET_MIB_SYNCOOKIESSENT), 3u);
	EXPECT_EQ(inet_csk(sk)->accept_queue.syn_queue->pending, 1 << inet_csk(sk)->accept_queue.syn_queue->max_len_log)
		<< "a cookie keeps no request";

	// a minute on, the message may come again
	jiffies = jiffies + 60000;
	struct skbuff *skb = t.build(segment{});
	TCP_SKB_CB(skb)->seq = 1000;
	EXPECT_EQ(tcp_v4_conn_request(sk, skb), 0);
	kfree_skb(skb);
	EXPECT_STREQ(host_last_printk, warning);

	// without cookies a full table drops the SYN, and counts nothing
	sysctl_tcp_syncookies = 0;
	skb = t.build(segment{});
	EXPECT_EQ(tcp_v4_conn_request(sk, skb), 0);
	kfree_skb(skb);
	// Three from the loop and one from the SYN a minute later; the one dropped with cookies off
	// adds nothing.
	EXPECT_EQ(t.ext_stat(NET_MIB_SYNCOOKIESSENT), 4u);
	sysctl_tcp_syncookies = saved;
	reqsk_listen_queue_destroy(&inet_csk(sk)->accept_queue);
	inet_put_port(sk);
}

TEST(TcpV4SynRecvSock, TheChildTakesTheRequestsAddressesAndTheRoutesMss)
{
	tcp_v4_fixture t;
	struct sock *sk = t.f.new_sock(0, true);
	ASSERT_EQ(inet_csk_get_port(sk, 8080), 0);
	inet_sk(sk)->source_port = n16(8080);
	sk->state = TCP_LISTEN;
	sk->max_ack_backlog = 1;
	// The child's advertised size is the smaller of this and the route's 1460, hence 1000.
	tcp_conn(sk)->opts.mss_user = 1000; // lowers the route's 1460
	auto *req = (struct request_sock *)kmem_cache_alloc(tcp_v4_request_ops.slab, GFP_ATOMIC);
	memset(req, 0, sizeof(struct tcp_request_sock));
	req->ops = &tcp_v4_request_ops;
	inet_rsk(req)->local_addr = guest;
	inet_rsk(req)->remote_addr = peer;
	inet_rsk(req)->remote_port = n16(5000);
	// A SYN takes up one sequence number, so the child expects 101 and sends 201 next; the ACK
	// built below carries the same two numbers.
	tcp_rsk(req)->peer_isn = 100;
	tcp_rsk(req)->local_isn = 200;
	req->mss = 1460;
	req->rcv_wnd = req->window_clamp = 65535;
	struct skbuff *skb = t.build(segment{.seq = 101, .ack = 201, .flags = TCPHDR_ACK});

	struct sock *child = tcp_v4_syn_recv_sock(sk, skb, req, &t.out_rt.dst);
	ASSERT_NE(child, nullptr);
	const struct inet_sock_part *inet = inet_sk(child);
	EXPECT_EQ(inet->dest_addr, peer);
	EXPECT_EQ(inet->dest_port, n16(5000));
	EXPECT_EQ(inet->saddr, guest);
	EXPECT_EQ(inet->bound_addr, guest);
	// Taken from the ACK itself: the TTL of its IP header and the interface it came in on.
	EXPECT_EQ(inet->mcast_ttl, 64);
	EXPECT_EQ(inet->mcast_ifindex, 2);
	EXPECT_EQ(inet_csk(child)->ip_options_len, 0);
	EXPECT_EQ(tcp_conn(child)->adv_mss, 1000);
	EXPECT_EQ(tcp_conn(child)->recv_next, 101u);
	EXPECT_EQ(tcp_conn(child)->send_next, 201u);
	EXPECT_TRUE(inet_csk(child)->bind_bucket != nullptr) << "it holds the listener's port";
	// The peer's port is passed in network order, our own in host order. A hit returns with a
	// reference, which is dropped below.
	struct sock *found = __inet_lookup_established(t.f.net.net.get(), &tcp_hashinfo, peer, n16(5000), guest, 8080, 2);
	EXPECT_EQ(found, child);
	if (found)
		sock_put(found);

	// with the accept queue over its limit the next completion is dropped
	inet_csk_ack_backlog(sk) = 2;
	// No route is needed, as the refusal comes before one would be used. An overflow is also a
	// drop, so both counters rise.
	EXPECT_EQ(tcp_v4_syn_recv_sock(sk, skb, req, nullptr), nullptr);
	EXPECT_EQ(t.ext_stat(NET_MIB_LISTENOVERFLOWS), 1u);
	EXPECT_EQ(t.ext_stat(NET_MIB_LISTENDROPS), 1u);
	kfree_skb(skb);
	// The request was not queued anywhere, so it still belongs to the test.
	kmem_cache_free(tcp_v4_request_ops.slab, req);
	inet_unhash(child);
	inet_put_port(child);
	inet_put_port(sk);
}

// What the listener's child maker was asked for.
struct request_sock *host_child_req;
struct sock *host_child;
struct sock *record_child(struct sock *sk, struct skbuff *skb, struct request_sock *req, struct dst *dst)
{
	host_child_req = req;
	// The route reference passed in belongs to the child. This fake returns a socket that does not
	// keep it, so it has to be released here.
	dst_release(dst);
	return host_child;
}

TEST(SyncookieValidate, TheFinalAckOfACookieMakesTheChild)
{
	// There are three results: the child, the listener itself, which means carry on with ordinary
	// processing, or null, where child and same_listener are both false. The last row ends in null
	// yet counts as received, since the cookie was proved valid before the route was looked up.
	struct Case {
		const char *name;
		int syncookies;
		u32 ack_delta;          // added to cookie + 1
		unsigned long late;     // jiffies since the listener's last cookie
		bool route;
		bool child, same_listener;
		u64 recv, failed;
	} cases[] = {
		{"a valid cookie", 1, 0, 100, true, true, false, 1, 0},
		{"a forged cookie", 1, 1 << 24, 100, true, false, true, 0, 1},
		{"past the 3-second window", 1, 0, 3001, true, false, true, 0, 1},
		{"cookies off: the listener's own", 0, 0, 100, true, false, true, 0, 0},
		{"no route: dropped", 1, 0, 100, false, false, false, 1, 0},
	};
	for (const Case &c : cases) {
		tcp_v4_fixture t;
		struct sock *sk = t.f.new_sock(0, true);
		sk->state = TCP_LISTEN;
		sk->recv_buf = 87380;
		// A local copy, so that replacing one function does not change the shared table. The
		// socket must be pointed back at the shared one before this copy goes out of scope.
		struct connection_af_ops af = t.f.af_ops;
		af.syn_recv_sock = record_child;
		inet_csk(sk)->af_ops = &af;
		host_child = t.f.new_sock(guest);
		host_child_req = nullptr;
		host_output_route = c.route ? &t.out_rt : nullptr;
		int saved = sysctl_tcp_syncookies;
		sysctl_tcp_syncookies = c.syncookies;

		u32 peer_isn = 0x01020304;
		u16 mss = 1400;
		// Built for the same addresses, ports and minute that the validation will use. The size
		// 1400 is encoded as an entry of a small table, so 1024 is what comes back.
		u32 cookie = syncookie_make(peer, guest, n16(5000), n16(8080), peer_isn, &mss, syncookie_minute(jiffies));
		// Cookies are accepted for 3000 jiffies after the listener last sent one: 100 passes and
		// 3001 is just too late.
		tcp_conn(sk)->synq_overflow_time = jiffies - c.late;
		// the echo carries peer scale 3, own scale 2 and SACK
		const u32 tsval = 777, tsecr = (((u32)jiffies - 200) & ~0x1ffu) | 0x123;
		host_parsed_options.stamp_seen = 1;
		host_parsed_options.seg_tsval = tsval;
		// Its low nine bits, 0x123, split into 1, 2 and 3: SACK, own scale, peer's scale. At
		// 100000 jiffies the whole value is 99619, which is still in the past as an echo must be.
		host_parsed_options.seg_tsecr = tsecr;
		segment s;
		s.flags = TCPHDR_ACK;
		s.seq = peer_isn + 1;
		// The ACK of a genuine cookie is the cookie plus one; a delta of 1 << 24 alters the top
		// byte, and the cookie no longer verifies.
		s.ack = cookie + 1 + c.ack_delta;
		s.doff = 8;
		// The same stamps as in the parsed options above: 0x0309 is 777, followed by the echo in
		// network order.
		s.options = {1, 1, 8, 10, 0, 0, 0x03, 0x09, (u8)(tsecr >> 24), (u8)(tsecr >> 16), (u8)(tsecr >> 8),
			     (u8)tsecr};
		struct skbuff *skb = t.build(s);
		TCP_SKB_CB(skb)->seq = s.seq;

		struct sock *got = syncookie_v4_validate(sk, skb, &IP_CB(skb)->options);
		EXPECT_EQ(got == sk, c.same_listener) << c.name;
		EXPECT_EQ(got == host_child, c.child) << c.name;
		EXPECT_EQ(t.ext_stat(NET_MIB_SYNCOOKIESRECV), c.recv) << c.name;
		EXPECT_EQ(t.ext_stat(NET_MIB_SYNCOOKIESFAILED), c.failed) << c.name;
		struct listener_queue *queue = &inet_csk(sk)->accept_queue;
		if (c.child) {
			ASSERT_NE(host_child_req, nullptr) << c.name;
			struct request_sock *req = host_child_req;
			EXPECT_EQ(queue->accept_head, req) << c.name;
			EXPECT_EQ(req->child, host_child) << c.name;
			EXPECT_EQ(inet_csk_ack_backlog(sk), 1) << c.name;
			EXPECT_EQ(req->mss, 1024) << c.name << ": the table's value for 1400";
			// No request was kept, so both initial sequences are worked out from the ACK: its
			// sequence less one and its acknowledgement less one.
			EXPECT_EQ(tcp_rsk(req)->peer_isn, peer_isn) << c.name;
			EXPECT_EQ(tcp_rsk(req)->local_isn, cookie) << c.name;
			EXPECT_EQ(inet_rsk(req)->remote_port, n16(5000)) << c.name;
			EXPECT_EQ(inet_rsk(req)->remote_addr, peer) << c.name;
			EXPECT_EQ(inet_rsk(req)->local_addr, guest) << c.name;
			EXPECT_EQ(inet_rsk(req)->send_scale, 3) << c.name;
			EXPECT_EQ(inet_rsk(req)->scale_ok, 1) << c.name;
			EXPECT_EQ(inet_rsk(req)->sack_permitted, 1) << c.name;
			EXPECT_EQ(inet_rsk(req)->stamps_ok, 1) << c.name;
			EXPECT_EQ(inet_rsk(req)->ecn_granted, 0) << c.name;
			EXPECT_EQ(req->peer_stamp, tsval) << c.name;
			EXPECT_GT(req->rcv_wnd, 0u) << c.name << ": chosen for the listener's space";
			// Nobody accepts the connection here, so the queued request is returned by hand to the
			// slab it came from.
			kmem_cache_free(req->ops->slab, req);
		} else {
			EXPECT_EQ(queue->accept_head, nullptr) << c.name;
			EXPECT_EQ(inet_csk_ack_backlog(sk), 0) << c.name;
		}
		kfree_skb(skb);
		sysctl_tcp_syncookies = saved;
		inet_csk(sk)->af_ops = &t.f.af_ops;
	}
}

} // namespace
