// What a segment does to a time-wait socket in each of its two substates.
#include <gtest/gtest.h>
#include "inet_tables_fakes.h"

namespace {

enum : u8 { F = TCPHDR_FIN, S = TCPHDR_SYN, R = TCPHDR_RST, A = TCPHDR_ACK };

struct Segment {
	u32 seq;
	u32 len; // payload
	u8 flags;
	s64 tsval_delta; // against the remembered stamp; 0: no timestamp option
};

// One segment sent to a fresh time-wait socket, with what must come of it. The bare 5 and 6 in the
// after_substate column are TCP_FIN_WAIT2 and TCP_TIME_WAIT.
struct Case {
	const char *name;
	int substate;
	int rfc1337;
	Segment seg;
	tcp_tw_verdict verdict;
	bool killed;
	bool rescheduled; // moved to the 60 s slot
	int after_substate;
};

// With these values the FIN-WAIT-2 window ends at 6000, so expect + 2000 is outside it. The
// TIME-WAIT rows are stricter: there expect + 50 is already treated as out of window.
constexpr u32 expect = 5000, send_seq = 90000, window = 1000;

TEST(TcpTimeWait, Verdicts)
{
	const Case cases[] = {
		{"FIN-WAIT-2: out of window", TCP_FIN_WAIT2, 0, {expect + 2000, 10, A, 0}, TCP_TW_ACK, false, false, 5},
		{"FIN-WAIT-2: in-window reset", TCP_FIN_WAIT2, 0, {expect, 0, R, 0}, TCP_TW_SUCCESS, true, false, 5},
		{"FIN-WAIT-2: SYN", TCP_FIN_WAIT2, 0, {expect + 10, 0, S, 0}, TCP_TW_RST, true, false, 5},
		{"FIN-WAIT-2: bare ACK", TCP_FIN_WAIT2, 0, {expect, 0, A, 0}, TCP_TW_SUCCESS, false, false, 5},
		{"FIN-WAIT-2: data after the close", TCP_FIN_WAIT2, 0, {expect, 100, A, 0}, TCP_TW_RST, true, false, 5},
		{"FIN-WAIT-2: the FIN", TCP_FIN_WAIT2, 0, {expect, 0, F | A, 0}, TCP_TW_ACK, false, true, 6},
		{"in-window reset kills", TCP_TIME_WAIT, 0, {expect, 0, R, 0}, TCP_TW_SUCCESS, true, false, 6},
		{"in-window reset ignored with rfc1337", TCP_TIME_WAIT, 1, {expect, 0, R, 0}, TCP_TW_SUCCESS, false, true,
		 6},
		{"bare ACK restarts the timer", TCP_TIME_WAIT, 0, {expect, 0, A, 0}, TCP_TW_SUCCESS, false, true, 6},
		{"newer SYN opens a connection", TCP_TIME_WAIT, 0, {expect + 1, 0, S, 0}, TCP_TW_SYN, false, false, 6},
		{"old SYN with a newer stamp", TCP_TIME_WAIT, 0, {expect - 10, 0, S, 5}, TCP_TW_SYN, false, false, 6},
		{"old SYN", TCP_TIME_WAIT, 0, {expect - 10, 0, S, 0}, TCP_TW_ACK, false, false, 6},
		{"out-of-window data", TCP_TIME_WAIT, 0, {expect + 50, 10, A, 0}, TCP_TW_ACK, false, true, 6},
		{"PAWS-old stamp", TCP_TIME_WAIT, 0, {expect, 0, A, -5}, TCP_TW_ACK, false, true, 6},
		{"out-of-window reset", TCP_TIME_WAIT, 0, {expect + 50, 0, R, 0}, TCP_TW_SUCCESS, false, false, 6},
	};
	for (const Case &c : cases) {
		// A fresh set of tables for each row, since a row may kill its socket or move it to
		// another slot.
		inet_tables_fixture f;
		inet_twdr_init(&tcp_death_row, &f.h);
		tcp_death_row.slot = 0;
		sysctl_tcp_rfc1337 = c.rfc1337;
		struct sock *sk = f.new_sock(ip4(192, 0, 2, 1), true);
		sk->state = TCP_ESTABLISHED;
		inet_sk(sk)->dest_addr = ip4(192, 0, 2, 254);
		inet_sk(sk)->dest_port = n16(5000);
		ASSERT_EQ(inet_csk_get_port(sk, 8080), 0);
		inet_hash(sk);
		// The time-wait socket is made from a full socket that is already bound and hashed,
		// because the hashdance below puts it in the tables in that socket's place. The full
		// socket can then give up its port.
		struct inet_timewait_sock *tw = inet_twsk_alloc(sk, c.substate);
		struct tcp_timewait_sock *tcptw = tcp_twsk(tw);
		tcptw->tw_expect_seq = expect;
		tcptw->tw_send_seq = send_seq;
		tcptw->tw_window = window;
		// The remembered stamp is 7777, taken ten seconds ago. A tsval_delta of -5 therefore sends
		// 7772, which is older and must be refused, and 5 sends 7782, which is newer.
		tcptw->tw_peer_stamp = 7777;
		tcptw->tw_peer_stamp_time = (long)host_seconds - 10;
		__inet_twsk_hashdance(tw, sk, &f.h);
		inet_put_port(sk);
		inet_twsk_schedule(tw, &tcp_death_row, 1000, TCP_TW_PERIOD); // calendar, not the 60 s slot

		// The option bytes must lie directly behind the header, because the code under test is
		// handed only the header's address and finds the options from there.
		struct {
			struct tcphdr th;
			u8 opt[12];
		} hdr = {};
		hdr.th.doff = 5;
		hdr.th.fin = !!(c.seg.flags & F);
		hdr.th.syn = !!(c.seg.flags & S);
		hdr.th.rst = !!(c.seg.flags & R);
		hdr.th.ack = !!(c.seg.flags & A);
		if (c.seg.tsval_delta) {
			// The stamp goes in big-endian, as on the wire. Twelve option bytes after the 20 of
			// the header make 32, hence doff 8 in units of four bytes.
			u32 v = (u32)(7777 + c.seg.tsval_delta);
			u8 opt[12] = {1, 1, 8, 10, (u8)(v >> 24), (u8)(v >> 16), (u8)(v >> 8), (u8)v, 0, 0, 0, 0};
			__builtin_memcpy(hdr.opt, opt, 12);
			hdr.th.doff = 8;
		}
		struct skbuff skb = {};
		struct tcp_segment_cb *cb = TCP_SKB_CB(&skb);
		cb->seq = c.seg.seq;
		// SYN and FIN each take up one sequence number. The FIN row has no payload, so it runs
		// from 5000 to 5001.
		cb->end_seq = c.seg.seq + c.seg.len + !!(c.seg.flags & S) + !!(c.seg.flags & F);
		u64 paws_before = f.net.netstat(NET_MIB_PAWSESTAB);
		// Without this extra reference a row that kills the socket could free it before the checks
		// below read it.
		atomic_inc(&tw->refcnt); // the test's own, to look afterwards
		int refs = atomic_read(&tw->refcnt);

		EXPECT_EQ(tcp_timewait_state_process(tw, &skb, &hdr.th), c.verdict) << c.name;
		// SUCCESS and RST end the caller's business with the socket, so its reference is dropped
		// for it. ACK and SYN leave that reference with the caller. Data after the close gives RST
		// and a kill, so three references go.
		bool dropped = c.verdict == TCP_TW_SUCCESS || c.verdict == TCP_TW_RST;
		int lost = (dropped ? 1 : 0) + (c.killed ? 2 : 0); // caller's; table's and death row's
		EXPECT_EQ(atomic_read(&tw->refcnt), refs - lost) << c.name;
		EXPECT_EQ(hlist_unhashed(&tw->hash_link), c.killed) << c.name;
		// Being on death row is not enough, as the socket was put there before the call. Only a
		// death time of a full period from now shows that it was moved.
		EXPECT_EQ(!hlist_unhashed(&tw->tw_death_link) && tw->tw_death_time == jiffies + TCP_TW_PERIOD,
			  c.rescheduled)
			<< c.name;
		EXPECT_EQ(tw->tw_prior_state, c.after_substate) << c.name;
		// Only the row with the older stamp may raise this counter; the other refusals are for
		// sequence numbers.
		EXPECT_EQ(f.net.netstat(NET_MIB_PAWSESTAB) - paws_before, c.seg.tsval_delta < 0 ? 1u : 0u) << c.name;
		// For a SYN that may open a new connection, the starting sequence number is passed back in
		// cb->when: 90000 + 65537 = 155537.
		if (c.verdict == TCP_TW_SYN) {
			EXPECT_EQ(cb->when, send_seq + 65537) << c.name;
		}
		// Accepting the peer's FIN moves the substate on and steps the expected number past the
		// FIN, from 5000 to 5001.
		if (c.substate == TCP_FIN_WAIT2 && c.after_substate == TCP_TIME_WAIT) {
			EXPECT_EQ(tcptw->tw_expect_seq, expect + 1) << c.name;
		}

		// tidy: off death row and out of the tables, then the last references
		if (!c.killed)
			inet_twsk_deschedule(tw, &tcp_death_row);
		// How many references remain depends on the verdict, so they are counted down by hand to
		// one. The last goes through inet_twsk_put, since a bare decrement would free nothing.
		while (atomic_read(&tw->refcnt) > 1)
			atomic_dec(&tw->refcnt);
		inet_twsk_put(tw);
	}
	// The setting is global and would otherwise leak into later tests.
	sysctl_tcp_rfc1337 = 0;
}

TEST(TcpTimeWait, NewSequenceSkipsZero)
{
	inet_tables_fixture f;
	inet_twdr_init(&tcp_death_row, &f.h);
	struct sock *sk = f.new_sock();
	// This socket is neither hashed nor scheduled. The SYN verdict leaves it alone, so the single
	// put at the end is enough.
	struct inet_timewait_sock *tw = inet_twsk_alloc(sk, TCP_TIME_WAIT);
	tcp_twsk(tw)->tw_expect_seq = 100;
	tcp_twsk(tw)->tw_send_seq = 0xfffeffff; // + 65537 wraps to 0
	struct tcphdr th = {};
	th.doff = 5;
	th.syn = 1;
	struct skbuff skb = {};
	// Sequence 200 is past the expected 100, so the SYN counts as new without any timestamp. The
	// computed start of 0 must then come back as 1.
	TCP_SKB_CB(&skb)->seq = 200;
	TCP_SKB_CB(&skb)->end_seq = 201;
	EXPECT_EQ(tcp_timewait_state_process(tw, &skb, &th), TCP_TW_SYN);
	EXPECT_EQ(TCP_SKB_CB(&skb)->when, 1u);
	inet_twsk_put(tw);
}

} // namespace

namespace {

TEST(TcpTimeWait, EnteringTimeWait)
{
	// The retransmission time-out is set to 200 below, so 3.5 times it is 700. A requested 100 is
	// raised to that, while 10000 is already longer and stays.
	struct Case {
		const char *name;
		int state, timeo, max_tw;
		bool made;
		bool calendar;   // a short time-out
		int slot;        // of the calendar or the slow wheel
	} cases[] = {
		{"TIME-WAIT always waits 60 s", TCP_TIME_WAIT, 0, 16384, true, false, 7},
		{"FIN-WAIT-2 raised to 3.5 RTO", TCP_FIN_WAIT2, 100, 16384, true, true, 6},
		{"FIN-WAIT-2 keeps a longer time-out", TCP_FIN_WAIT2, 10000, 16384, true, false, 2},
		{"the limit is reached", TCP_TIME_WAIT, 0, 0, false, false, 0},
	};
	for (const Case &c : cases) {
		inet_tables_fixture f;
		// tcp_enter_time_wait is given no table and works on the global tcp_hashinfo. The
		// fixture's tables are copied into it for the row and the old contents put back at the
		// end.
		struct inet_hash_tables saved = tcp_hashinfo;
		tcp_hashinfo = f.h; // the tables the socket is in
		f.prot.hashinfo = &tcp_hashinfo;
		inet_twdr_init(&tcp_death_row, &tcp_hashinfo);
		// A limit of 0 is reached by the very first socket, which forces the overflow path.
		tcp_death_row.tcp_max_tw_buckets = c.max_tw;
		jiffies = 20000;
		host_done_calls = 0;
		host_last_printk[0] = 0;

		struct sock *sk = f.new_sock(ip4(192, 0, 2, 1), true);
		sk->state = TCP_FIN_WAIT1;
		inet_sk(sk)->dest_addr = ip4(192, 0, 2, 254);
		inet_sk(sk)->dest_port = n16(5000);
		ASSERT_EQ(inet_csk_get_port(sk, 8080), 0);
		inet_hash(sk);
		struct tcp_connection *tp = tcp_conn(sk);
		// With rcv_adv_seq equal to recv_next the whole window of 4000 is still open, and that is
		// the value the time-wait socket must take over.
		tp->recv_next = 100;
		tp->rcv_adv_seq = 100;
		tp->recv_window = 4000;
		tp->send_next = 200;
		tp->csk.conn_rto = 200;
		tcp_enter_time_wait(sk, c.state, c.timeo);

		// The full socket is finished whether or not a time-wait socket could be made.
		EXPECT_EQ(host_done_calls, 1) << c.name;
		struct sock *found = __inet_lookup_established(f.net.net.get(), &tcp_hashinfo, ip4(192, 0, 2, 254),
								n16(5000), ip4(192, 0, 2, 1), 8080, 0);
		// host_done_calls shows that tcp_done was called, but here it does not unhash, so the
		// look-up still finds the full socket. The look-up took a reference, which is given back.
		if (!c.made) {
			EXPECT_EQ(found, sk) << c.name << ": only the full sock, which tcp_done removes";
			sock_put(found);
			EXPECT_STREQ(host_last_printk, "<6>TCP: time wait bucket table overflow\n") << c.name;
		} else {
			ASSERT_NE(found, nullptr) << c.name;
			// The look-up returns both kinds of socket as a struct sock. The state checked next is
			// TCP_TIME_WAIT even for a FIN-WAIT-2 entry; the real substate is in tw_prior_state.
			auto *tw = (struct inet_timewait_sock *)found;
			EXPECT_EQ(tw->state, TCP_TIME_WAIT) << c.name;
			EXPECT_EQ(tw->tw_prior_state, c.state) << c.name;
			EXPECT_EQ(tcp_twsk(tw)->tw_expect_seq, 100u) << c.name;
			EXPECT_EQ(tcp_twsk(tw)->tw_send_seq, 200u) << c.name;
			EXPECT_EQ(tcp_twsk(tw)->tw_window, 4000u) << c.name;
			// The stored time-out is the full period even where the socket was queued for a
			// shorter wait.
			EXPECT_EQ(tw->tw_timeout, TCP_TW_PERIOD) << c.name;
			struct hlist_head *slot = c.calendar ? &tcp_death_row.calendar_slots[c.slot]
							     : &tcp_death_row.cells[c.slot];
			// The wheel was initialised for this row, so the socket must be the first entry in its
			// slot.
			EXPECT_EQ(slot->first, &tw->tw_death_link) << c.name;
			EXPECT_EQ(atomic_read(&tw->refcnt), 3) << c.name << ": table, death row, look-up";
			inet_twsk_deschedule(tw, &tcp_death_row);
			inet_twsk_put(tw);
		}
		inet_unhash(sk);
		inet_put_port(sk);
		tcp_hashinfo = saved;
	}
}

} // namespace
