// The state machine outside ESTABLISHED: one table of transitions, the
// SYN-ACK's effects on the connection, orphans in FIN-WAIT-1, the end of a
// connection and what the route keeps of it.
#include <gtest/gtest.h>
#include <net/snmp.h>
#include <quarn/bitops.h>
#include "tcp_open_fakes.h"

namespace {

// Drives the receive code by hand: a test puts a socket into a chosen state, feeds it a hand-made
// segment through its fixture, and compares the return value, the socket's fields and the counters
// in host_open with expected numbers. The parse hook in host_open plays the part of the option
// parser, so options come from a lambda and not from header bytes. Most cases sit in tables with
// one fixture per row, because the counters are compared with absolute values and must start from
// zero. The later tests call tcp_done, tcp_set_state and the metrics functions directly, without a
// segment.
constexpr u8 SYN = TCPHDR_SYN, ACK = TCPHDR_ACK, RST = TCPHDR_RST, FIN = TCPHDR_FIN;
// One sequence number, 1000, is outstanding: our SYN or our FIN, depending on the state. An ACK of
// 1001 covers it and an ACK of 1000 does not. The peer's SYN sits at rcv - 1, as it takes a
// sequence number itself.
constexpr u32 una = 1000, nxt = 1001, rcv = 5000; // ours and the peer's next sequence

// The first two differ only in the return value: 1 asks the caller to send the reset, so no
// counter records it here.
enum sent { NOTHING, RESET_BY_CALLER, SYNACK, ACK_NOW, DUPACK };

struct transition {
	const char *what;
	int state;
	u8 flags;
	u32 seq, ack;
	u32 payload;
	int new_state;
	sent reply;
	// Zero makes the engine refuse the ACK; in SYN-RECV that leaves the state alone and asks for a
	// reset.
	int ack_result;	  // what the ACK engine answers
	u8 shutdown;	  // of the socket before the segment
	// Also true for some segments without payload: a bare ACK that passes the state checks still
	// goes through the queueing step, which then has to dispose of the buffer.
	bool enqueued;	  // the data went to the receive queue
	int netstat_field; // counted once, or -1
};

// Some rows hinge on one number. In CLOSE-WAIT, 10 bytes at 4995 start before recv_next (5000) and
// are passed on, while 10 bytes at 5000 lie past the peer's FIN and are dropped. In FIN-WAIT-2
// with reception shut down, 10 bytes abort the connection, but a bare FIN does not: it takes a
// sequence number without being data. A segment at 75000 is outside the window and draws a
// duplicate ACK, unless it is a RST, which is dropped without an answer.
const transition transitions[] = {
	{"listen: an ACK is refused", TCP_LISTEN, ACK, rcv, nxt, 0, TCP_LISTEN, RESET_BY_CALLER, 1, 0, false, -1},
	{"listen: a RST is dropped", TCP_LISTEN, RST, rcv, 0, 0, TCP_LISTEN, NOTHING, 1, 0, false, -1},
	{"listen: neither SYN, ACK nor RST", TCP_LISTEN, FIN, rcv, 0, 0, TCP_LISTEN, NOTHING, 1, 0, false, -1},
	{"syn-sent: SYN-ACK of our SYN", TCP_SYN_SENT, SYN | ACK, rcv - 1, nxt, 0, TCP_ESTABLISHED, ACK_NOW, 1, 0, false,
	 -1},
	{"syn-sent: SYN-ACK with a wrong ACK", TCP_SYN_SENT, SYN | ACK, rcv - 1, nxt + 7, 0, TCP_SYN_SENT, RESET_BY_CALLER,
	 1, 0, false, -1},
	{"syn-sent: crossed SYNs", TCP_SYN_SENT, SYN, rcv - 1, 0, 0, TCP_SYN_RECV, SYNACK, 1, 0, false, -1},
	{"syn-sent: crossed SYN with data", TCP_SYN_SENT, SYN, rcv - 1, 0, 100, TCP_SYN_RECV, SYNACK, 1, 0, false, -1},
	{"syn-sent: RST with our ACK", TCP_SYN_SENT, RST | ACK, rcv, nxt, 0, TCP_CLOSE, NOTHING, 1, 0, false, -1},
	{"syn-sent: RST without ACK", TCP_SYN_SENT, RST, rcv, 0, 0, TCP_SYN_SENT, NOTHING, 1, 0, false, -1},
	{"syn-sent: ACK without SYN", TCP_SYN_SENT, ACK, rcv, nxt, 0, TCP_SYN_SENT, NOTHING, 1, 0, false, -1},
	{"syn-recv: acceptable ACK", TCP_SYN_RECV, ACK, rcv, nxt, 0, TCP_ESTABLISHED, NOTHING, 1, 0, true, -1},
	{"syn-recv: ACK the engine refuses", TCP_SYN_RECV, ACK, rcv, nxt + 50, 0, TCP_SYN_RECV, RESET_BY_CALLER, 0, 0,
	 false, -1},
	{"syn-recv: ACK with data", TCP_SYN_RECV, ACK, rcv, nxt, 10, TCP_ESTABLISHED, NOTHING, 1, 0, true, -1},
	{"fin-wait-1: ACK of the FIN", TCP_FIN_WAIT1, ACK, rcv, nxt, 0, TCP_FIN_WAIT2, NOTHING, 1, 0, true, -1},
	{"fin-wait-1: ACK short of the FIN", TCP_FIN_WAIT1, ACK, rcv, una, 0, TCP_FIN_WAIT1, NOTHING, 1, 0, true, -1},
	{"fin-wait-2: data", TCP_FIN_WAIT2, ACK, rcv, nxt, 10, TCP_FIN_WAIT2, NOTHING, 1, 0, true, -1},
	{"fin-wait-2: data after shutting down reception", TCP_FIN_WAIT2, ACK, rcv, nxt, 10, TCP_CLOSE,
	 RESET_BY_CALLER, 1, RCV_SHUTDOWN, false, NET_MIB_TCPABORTONDATA},
	{"fin-wait-2: a bare FIN after shutting down reception", TCP_FIN_WAIT2, ACK | FIN, rcv, nxt, 0, TCP_FIN_WAIT2,
	 NOTHING, 1, RCV_SHUTDOWN, true, -1},
	{"fin-wait-2: in-window SYN", TCP_FIN_WAIT2, SYN | ACK, rcv + 10, nxt, 0, TCP_CLOSE, RESET_BY_CALLER, 1, 0, false,
	 NET_MIB_TCPABORTONSYN},
	{"closing: ACK of the FIN", TCP_CLOSING, ACK, rcv, nxt, 0, TCP_CLOSE, NOTHING, 1, 0, false, -1},
	{"last-ack: ACK of the FIN", TCP_LAST_ACK, ACK, rcv, nxt, 0, TCP_CLOSE, NOTHING, 1, 0, false, -1},
	{"last-ack: ACK short of the FIN", TCP_LAST_ACK, ACK, rcv, una, 0, TCP_LAST_ACK, NOTHING, 1, 0, false, -1},
	{"close-wait: data past the peer's FIN is ignored", TCP_CLOSE_WAIT, ACK, rcv, nxt, 10, TCP_CLOSE_WAIT, NOTHING, 1,
	 0, false, -1},
	{"close-wait: data from before the peer's FIN", TCP_CLOSE_WAIT, ACK, rcv - 5, nxt, 10, TCP_CLOSE_WAIT, NOTHING, 1,
	 0, true, -1},
	{"close-wait: in-window RST", TCP_CLOSE_WAIT, RST, rcv, 0, 0, TCP_CLOSE, NOTHING, 1, 0, false, -1},
	{"fin-wait-1: out-of-window data", TCP_FIN_WAIT1, ACK, rcv + 70000, nxt, 10, TCP_FIN_WAIT1, DUPACK, 1, 0, false,
	 -1},
	{"fin-wait-1: out-of-window RST", TCP_FIN_WAIT1, RST, rcv + 70000, 0, 0, TCP_FIN_WAIT1, NOTHING, 1, 0, false, -1},
	{"last-ack: no ACK flag", TCP_LAST_ACK, 0, rcv, 0, 0, TCP_LAST_ACK, NOTHING, 1, 0, false, -1},
	{"closed: anything", TCP_CLOSE, ACK, rcv, nxt, 0, TCP_CLOSE, NOTHING, 1, 0, false, -1},
};

TEST(TcpStateMachine, Transitions)
{
	for (const transition &t : transitions) {
		open_fixture f;
		struct tcp_connection *tp = f.tp();
		f.sk()->state = (u8)t.state;
		f.sk()->shutdown = t.shutdown;
		tp->send_unacked = una;
		tp->send_next = tp->queue_end_seq = nxt;
		tp->recv_next = tp->rcv_adv_seq = rcv;
		host_open.ack_result = t.ack_result;
		// Read before the segment so that the check can ask for exactly one more; -1 is not a
		// field and must not reach netstat.
		u64 before = t.netstat_field >= 0 ? f.net.netstat(t.netstat_field) : 0;

		int r = f.feed(t.flags, t.seq, t.ack, t.payload);

		EXPECT_EQ(r, t.reply == RESET_BY_CALLER ? 1 : 0) << t.what;
		EXPECT_EQ(f.sk()->state, t.new_state) << t.what;
		EXPECT_EQ(host_open.synacks, t.reply == SYNACK) << t.what;
		EXPECT_EQ(host_open.acks_now, t.reply == ACK_NOW) << t.what;
		EXPECT_EQ(host_open.dupacks, t.reply == DUPACK) << t.what;
		EXPECT_EQ(host_open.enqueued, t.enqueued) << t.what;
		// The return value also settles who owns the buffer. After 0 it has been freed or queued,
		// exactly once: a sum of 2 would be a double use and 0 a leak. After 1 the caller still
		// needs it to build the reset, so neither may have happened.
		if (r == 0) {
			EXPECT_EQ(host_open.freed + host_open.enqueued, 1) << t.what << ": consumed once";
		} else {
			EXPECT_EQ(host_open.freed + host_open.enqueued, 0) << t.what << ": left to the caller";
		}
		if (t.netstat_field >= 0) {
			EXPECT_EQ(f.net.netstat(t.netstat_field), before + 1) << t.what;
		}
	}
}

TEST(TcpStateMachine, ListenerHandsSynsToTheFamily)
{
	open_fixture f;
	f.sk()->state = TCP_LISTEN;
	EXPECT_EQ(f.feed(SYN, rcv, 0), 0);
	EXPECT_EQ(host_open.conn_requests, 1);
	EXPECT_EQ(host_open.freed, 1) << "the SYN is freed after the request is made";
	// The result stays in force for the next SYN. That one comes back with 1, so the count of
	// freed buffers remains at the 1 from the first SYN.
	host_open.conn_request_result = -1;
	EXPECT_EQ(f.feed(SYN, rcv, 0), 1) << "a refused request is answered with a reset";
	EXPECT_EQ(host_open.freed, 1);
}

// A SYN-SENT socket whose SYN carried these options.
struct syn_sent_fixture : open_fixture {
	syn_sent_fixture()
	{
		sk()->state = TCP_SYN_SENT;
		tp()->send_unacked = una;
		tp()->send_next = tp()->queue_end_seq = nxt;
		tp()->opts.mss_limit = 1460;
		// The SYN left 10 jiffies ago. An echoed timestamp is plausible only if it lies between
		// that moment and now.
		tp()->first_retrans_time = (u32)jiffies - 10;
	}
};

TEST(TcpSynSent, HandshakeTakesThePeersOptions)
{
	// Timestamps take 12 bytes in every segment, hence a header of 20 + 12 = 32 and an MSS of 1460
	// - 12 = 1448. Without scaling the window field can't express more than 65535, so the clamp
	// drops to that and both shifts become 0, even though we offered 5.
	struct Case {
		const char *what;
		bool scale, stamps, sack;
		u32 wnd_clamp, hdr_len, adv_mss;
		u8 send_scale, recv_scale;
	} cases[] = {
		{"no options", false, false, false, 65535, 20, 1460, 0, 0},
		{"window scaling", true, false, false, 1 << 20, 20, 1460, 7, 5},
		{"timestamps", false, true, false, 65535, 32, 1448, 0, 0},
		{"everything", true, true, true, 1 << 20, 32, 1448, 7, 5},
	};
	for (const Case &c : cases) {
		syn_sent_fixture f;
		struct tcp_connection *tp = f.tp();
		tp->opts.recv_scale = 5;
		host_open.parse = [&](struct tcp_rx_options *o) {
			o->scale_ok = c.scale;
			o->send_scale = c.scale ? 7 : 0;
			o->stamp_seen = c.stamps;
			o->seg_tsval = 777;
			// Five jiffies old, so newer than the SYN sent 10 jiffies ago; an older echo would
			// have the SYN-ACK refused.
			o->seg_tsecr = c.stamps ? (u32)jiffies - 5 : 0;
			o->sack_permitted = c.sack ? TCP_SACK_PERMITTED : 0;
		};
		ASSERT_EQ(f.feed(SYN | ACK, rcv - 1, nxt, 0, 5000), 0) << c.what;
		EXPECT_EQ(f.sk()->state, TCP_ESTABLISHED) << c.what;
		// The SYN at 4999 uses up one sequence number, so the next byte expected is 5000.
		EXPECT_EQ(tp->recv_next, rcv) << c.what;
		EXPECT_EQ(tp->read_seq, rcv) << c.what;
		EXPECT_EQ(tp->rcv_adv_seq, rcv) << c.what;
		// With a shift of 7 a scaled reading would give 640000; the shift applies only to segments
		// after the handshake.
		EXPECT_EQ(tp->send_window, 5000u) << c.what << ": a SYN's window is not scaled";
		EXPECT_EQ(tp->wnd_clamp, c.wnd_clamp) << c.what;
		EXPECT_EQ(tp->hdr_len, c.hdr_len) << c.what;
		EXPECT_EQ(tp->adv_mss, c.adv_mss) << c.what;
		EXPECT_EQ(tp->opts.send_scale, c.send_scale) << c.what;
		EXPECT_EQ(tp->opts.recv_scale, c.recv_scale) << c.what;
		EXPECT_EQ(tp->opts.stamps_ok, c.stamps) << c.what;
		if (c.stamps) {
			EXPECT_EQ(tp->opts.peer_stamp, 777u) << c.what;
		}
		EXPECT_EQ(tcp_is_fack(tp), c.sack) << c.what << ": FACK follows SACK";
		EXPECT_EQ(tp->pred_word != 0, !c.scale) << c.what << ": the fast path waits for a scaled window";
		EXPECT_EQ(tp->cwnd, host_open.initial_cwnd) << c.what;
		EXPECT_EQ(host_open.acks_now, 1) << c.what;
		EXPECT_EQ(f.tcp_stat(TCP_MIB_CURRESTAB), 1u) << c.what;
		EXPECT_EQ(host_open.state_changes, 1) << c.what;
	}
}

TEST(TcpSynSent, RefusedSynAckLeavesTheOptionsAsTheyWere)
{
	// Each row fails one test only. The first has a fresh echo but acknowledges 1002 instead of
	// 1001; the second has the right ACK but echoes a stamp 100 jiffies old, from before the SYN
	// of 10 jiffies ago. Only the second counts as a PAWS rejection.
	struct Case {
		const char *what;
		u32 ack;
		u32 tsecr_age; // how long before now the echoed stamp was sent
		int paws_active;
	} cases[] = {
		{"ACK other than send_next", nxt + 1, 5, 0},
		{"echo from before our SYN", nxt, 100, 1},
	};
	for (const Case &c : cases) {
		syn_sent_fixture f;
		struct tcp_connection *tp = f.tp();
		// The parser writes straight into the connection's options before the segment is judged,
		// so a refusal has to undo these values. Otherwise the next SYN-ACK would be handled with
		// a scale, stamps and an MSS of 512 that were never agreed.
		host_open.parse = [&](struct tcp_rx_options *o) {
			o->scale_ok = 1;
			o->send_scale = 9;
			o->stamps_ok = 1;
			o->stamp_seen = 1;
			o->seg_tsecr = (u32)jiffies - c.tsecr_age;
			o->sack_permitted = TCP_SACK_PERMITTED;
			o->mss_limit = 512;
		};
		EXPECT_EQ(f.feed(SYN | ACK, rcv - 1, c.ack), 1) << c.what;
		EXPECT_EQ(f.sk()->state, TCP_SYN_SENT) << c.what;
		EXPECT_EQ(tp->opts.scale_ok, 0) << c.what;
		EXPECT_EQ(tp->opts.send_scale, 0) << c.what;
		EXPECT_EQ(tp->opts.stamps_ok, 0) << c.what;
		EXPECT_EQ(tp->opts.sack_permitted, 0) << c.what;
		EXPECT_EQ(tp->opts.mss_limit, 1460) << c.what;
		EXPECT_EQ(f.net.netstat(NET_MIB_PAWSACTIVE), (u64)c.paws_active) << c.what;
	}
}

TEST(TcpSynSent, AckOfSynAckWaitsForComingData)
{
	syn_sent_fixture f;
	// A writer is waiting for the connection, so its data can carry the ACK. The bare ACK is put
	// off by 200 jiffies, with the timer as the fallback if no data follows.
	f.sk()->write_pending = 1;
	ASSERT_EQ(f.feed(SYN | ACK, rcv - 1, nxt), 0);
	EXPECT_EQ(f.sk()->state, TCP_ESTABLISHED);
	EXPECT_EQ(host_open.acks_now, 0);
	const struct inet_connection_sock *icsk = &f.tp()->csk;
	EXPECT_TRUE(icsk->ack_state.ack_pending & ICSK_ACK_SCHED);
	EXPECT_TRUE(icsk->ack_state.ack_pending & ICSK_ACK_TIMER);
	EXPECT_EQ(icsk->ack_state.ack_timeout, jiffies + 200);
	EXPECT_EQ(icsk->delack_timer.expires, jiffies + 200);
	EXPECT_EQ(host_open.freed, 1);
}

TEST(TcpSynSent, EcnNeedsTheRightFlags)
{
	// A SYN asks for ECN with ECE and CWR together, and a SYN-ACK agrees with ECE alone. Both bits
	// in a SYN-ACK may be a peer merely reflecting our SYN, so they don't count as agreement.
	struct Case {
		u8 flags;
		bool syn_ack;
		bool kept;
	} cases[] = {
		{TCPHDR_ECE, true, true},	 {TCPHDR_ECE | TCPHDR_CWR, true, false}, {0, true, false},
		{TCPHDR_ECE | TCPHDR_CWR, false, true}, {TCPHDR_ECE, false, false},
	};
	for (const Case &c : cases) {
		syn_sent_fixture f;
		f.tp()->ecn_bits = TCP_ECN_OK;
		f.feed((u8)(SYN | (c.syn_ack ? ACK : 0) | c.flags), rcv - 1, c.syn_ack ? nxt : 0);
		EXPECT_EQ(f.tp()->ecn_bits & TCP_ECN_OK, c.kept ? TCP_ECN_OK : 0)
			<< (c.syn_ack ? "SYN-ACK" : "SYN") << " flags " << (int)c.flags;
	}
}

TEST(TcpSynSent, CrossedSynTakesThePeersSequenceAndWindow)
{
	syn_sent_fixture f;
	// The peer's SYN at 70000 moves recv_next to 70001. Its window of 3000 is taken as it stands,
	// and send_wl1 remembers the segment it came from.
	ASSERT_EQ(f.feed(SYN, 70000, 0, 0, 3000), 0);
	EXPECT_EQ(f.tp()->recv_next, 70001u);
	EXPECT_EQ(f.tp()->send_window, 3000u);
	EXPECT_EQ(f.tp()->max_send_window, 3000u);
	EXPECT_EQ(f.tp()->send_wl1, 70000u);
	// the final ACK of the simultaneous open establishes it
	host_open.synacks = 0;
	// This ACK covers our SYN, so send_unacked reaches 1001, and its window of 4000 replaces the
	// 3000 from the SYN.
	ASSERT_EQ(f.feed(ACK, 70001, nxt, 0, 4000), 0);
	EXPECT_EQ(f.sk()->state, TCP_ESTABLISHED);
	EXPECT_EQ(f.tp()->send_unacked, nxt);
	EXPECT_EQ(f.tp()->send_window, 4000u);
}

// An orphan whose FIN is acknowledged.
struct orphan_fixture : open_fixture {
	orphan_fixture()
	{
		sk()->state = TCP_FIN_WAIT1;
		// Marks the socket as having no user left; without it FIN-WAIT-2 would just wait for the
		// peer.
		set_bit(SOCK_DEAD, &sk()->flags);
		tp()->send_unacked = una;
		tp()->send_next = tp()->queue_end_seq = nxt;
		tp()->recv_next = tp()->rcv_adv_seq = rcv;
	}
};

TEST(TcpFinWait1, OrphanWhoseFinIsAcknowledged)
{
	// A timeout of 0 means the default of 60000, and the floor is 3.5 times the RTO: 3000 gives
	// 10500, which overrides 1000 but not 20000. Up to 60000 the wait is handed to a time-wait
	// entry. Beyond that the full socket first waits out the excess on its keepalive timer, 90000
	// - 60000 = 30000. If a FIN arrives with the ACK or a user holds the socket, it can't be
	// handed over yet, so the timer is armed with the full 60000.
	struct Case {
		const char *what;
		s32 fin_wait2_timeout;
		u8 flags;
		u32 payload;
		bool user_owns;
		int result;
		int time_wait_timeo; // -1: no hand-over
		long keepalive;	     // -1: not armed
	} cases[] = {
		{"the default hands over at once", 0, ACK, 0, false, 0, 60000, -1},
		{"a shorter timeout", 20000, ACK, 0, false, 0, 20000, -1},
		{"the RTO bound", 1000, ACK, 0, false, 0, 10500, -1},
		{"a longer timeout waits for the excess", 90000, ACK, 0, false, 0, -1, 30000},
		{"the peer's FIN comes along", 0, ACK | FIN, 0, false, 0, -1, 60000},
		{"a user holds the socket", 0, ACK, 0, true, 0, -1, 60000},
		{"a negative timeout resets", -1, ACK, 0, false, 1, -1, -1},
		{"new data resets", 0, ACK, 10, false, 1, -1, -1},
	};
	for (const Case &c : cases) {
		orphan_fixture f;
		f.tp()->fin_wait2_timeout = c.fin_wait2_timeout;
		f.tp()->csk.conn_rto = 3000;
		f.sk()->lock.owned = c.user_owns;
		EXPECT_EQ(f.feed(c.flags, rcv, nxt, c.payload), c.result) << c.what;
		EXPECT_EQ(host_open.time_waits, c.time_wait_timeo >= 0) << c.what;
		if (c.time_wait_timeo >= 0) {
			EXPECT_EQ(host_open.time_wait_state, TCP_FIN_WAIT2) << c.what;
			EXPECT_EQ(host_open.time_wait_timeo, c.time_wait_timeo) << c.what;
		}
		EXPECT_EQ(timer_pending(&f.sk()->timer) != 0, c.keepalive >= 0) << c.what;
		if (c.keepalive >= 0) {
			EXPECT_EQ(f.sk()->timer.expires, jiffies + c.keepalive) << c.what;
			EXPECT_EQ(f.sk()->state, TCP_FIN_WAIT2) << c.what;
		}
		// Both resets are counted as aborts on data, also the one caused by the negative timeout,
		// which had no payload.
		if (c.result == 1) {
			EXPECT_EQ(host_open.destroyed, 1) << c.what;
			EXPECT_EQ(f.net.netstat(NET_MIB_TCPABORTONDATA), 1u) << c.what;
		}
		// The fixture doesn't set this bit: it must come from the segment's processing, whichever
		// way the row ends.
		EXPECT_EQ(f.sk()->shutdown & SEND_SHUTDOWN, SEND_SHUTDOWN) << c.what;
	}
}

TEST(TcpStateMachine, PawsRejectsOldStampsButNotResets)
{
	// Both segments carry a stamp that is made to fail the age check. The ACK is dropped with a
	// duplicate ACK and must not refresh the remembered stamp; the RST is let through, since a
	// peer that resets may no longer have a current stamp.
	for (u8 flags : {ACK, RST}) {
		open_fixture f;
		f.sk()->state = TCP_FIN_WAIT2;
		f.tp()->recv_next = f.tp()->rcv_adv_seq = rcv;
		f.tp()->send_unacked = f.tp()->send_next = f.tp()->queue_end_seq = nxt;
		host_open.parse_fast_result = 1;
		host_open.parse = [](struct tcp_rx_options *o) { o->stamp_seen = 1; };
		host_open.paws_fails = true;
		EXPECT_EQ(f.feed(flags, rcv, nxt, flags == ACK ? 10 : 0), 0);
		if (flags == ACK) {
			EXPECT_EQ(f.net.netstat(NET_MIB_PAWSESTAB), 1u);
			EXPECT_EQ(host_open.dupacks, 1);
			EXPECT_EQ(host_open.enqueued, 0);
			EXPECT_EQ(host_open.stamp_updates, 0);
			EXPECT_EQ(f.sk()->state, TCP_FIN_WAIT2);
		} else {
			EXPECT_EQ(f.net.netstat(NET_MIB_PAWSESTAB), 0u);
			EXPECT_EQ(host_open.resets_received, 1) << "a reset passes an old stamp";
		}
	}
}

TEST(TcpDone, CountsAndWakesOrDestroys)
{
	// Ending in SYN-SENT or SYN-RECV counts as a failed attempt, in ESTABLISHED or CLOSE-WAIT as a
	// reset of an established connection, and in LAST-ACK as neither.
	struct Case {
		const char *what;
		int state;
		bool orphan;
		u64 attempt_fails, estab_resets;
	} cases[] = {
		{"an attempt", TCP_SYN_SENT, false, 1, 0},
		{"a half-open child", TCP_SYN_RECV, false, 1, 0},
		{"an established connection", TCP_ESTABLISHED, false, 0, 1},
		{"a closing one", TCP_CLOSE_WAIT, false, 0, 1},
		{"an orphan", TCP_LAST_ACK, true, 0, 0},
	};
	for (const Case &c : cases) {
		open_fixture f;
		struct sock *sk = f.sk();
		// Entering ESTABLISHED through tcp_set_state raises the gauge of current connections to 1,
		// which tcp_done must bring back to 0. Writing the state directly would leave the gauge
		// without the increment that closing takes back.
		if (c.state == TCP_ESTABLISHED)
			tcp_set_state(sk, TCP_ESTABLISHED);
		else
			sk->state = (u8)c.state;
		if (c.orphan)
			set_bit(SOCK_DEAD, &sk->flags);
		// Only a non-null value is needed to show that a port is held; it is no real address and
		// must not be dereferenced.
		inet_csk(sk)->bind_bucket = (struct bind_bucket *)1;
		tcp_done(sk);
		EXPECT_EQ(sk->state, TCP_CLOSE) << c.what;
		EXPECT_EQ(sk->shutdown, SHUTDOWN_MASK) << c.what;
		EXPECT_EQ(f.tcp_stat(TCP_MIB_ATTEMPTFAILS), c.attempt_fails) << c.what;
		EXPECT_EQ(f.tcp_stat(TCP_MIB_ESTABRESETS), c.estab_resets) << c.what;
		EXPECT_EQ(f.tcp_stat(TCP_MIB_CURRESTAB), 0u) << c.what;
		EXPECT_EQ(host_open.unhashed, 1) << c.what;
		EXPECT_EQ(host_open.ports_put, 1) << c.what;
		// A socket with a user is only woken and is left for that user to close; an orphan has
		// nobody to wake and is destroyed at once.
		EXPECT_EQ(host_open.state_changes, c.orphan ? 0 : 1) << c.what;
		EXPECT_EQ(host_open.destroyed, c.orphan ? 1 : 0) << c.what;
	}
}

TEST(TcpSetState, PinnedPortStaysBound)
{
	open_fixture f;
	f.sk()->state = TCP_SYN_SENT;
	// The user chose this port, so closing takes the socket out of the hash but keeps the port
	// bound.
	f.sk()->user_locks = SOCK_BINDPORT_LOCK;
	inet_csk(f.sk())->bind_bucket = (struct bind_bucket *)1;
	tcp_set_state(f.sk(), TCP_CLOSE);
	EXPECT_EQ(host_open.ports_put, 0);
	EXPECT_EQ(host_open.unhashed, 1);
}

// A route with these metrics (milliseconds) for the socket.
struct metrics_fixture : open_fixture {
	struct rt_cache_entry *rt = new rt_cache_entry{};
	metrics_fixture()
	{
		atomic_set(&rt->dst.refcnt, 1);
		// Estimates are saved only on host routes, so saving would do nothing without this flag.
		rt->dst.flags = DST_F_HOST;
		sk()->route = &rt->dst;
	}
	// Metric numbers start at 1 and the array at 0.
	u32 &metric(int m) { return rt->dst.metrics[m - 1]; }
	// The lock word uses the metric number itself as the bit, without the shift by one that the
	// array index needs.
	void lock(int m) { metric(RTAX_LOCK) |= 1u << m; }
};

TEST(TcpMetrics, LoadTakesTheRoutesRtt)
{
	// The route keeps the RTT times 8: 32000 is 4000 ms, plus 200 of variance gives an RTO of
	// 4200. 20000 is 2500 ms and would give 2700, below the initial 3000, so with no measurement
	// of our own the estimate is thrown away and smoothed_rtt stays 0.
	struct Case {
		const char *what;
		u32 rtt, rttvar;
		u32 smoothed_rtt, conn_rto;
	} cases[] = {
		{"4 s remembered", 32000, 200, 32000, 4200},
		{"below 3 s with no estimate", 20000, 200, 0, 3000},
		{"nothing remembered", 0, 0, 0, 3000},
	};
	for (const Case &c : cases) {
		metrics_fixture f;
		f.metric(RTAX_RTT) = c.rtt;
		f.metric(RTAX_RTTVAR) = c.rttvar;
		tcp_metrics_load(f.sk());
		EXPECT_EQ(f.tp()->smoothed_rtt, c.smoothed_rtt) << c.what;
		EXPECT_EQ(f.tp()->csk.conn_rto, c.conn_rto) << c.what;
		EXPECT_EQ(f.tp()->cwnd, host_open.initial_cwnd) << c.what;
	}
}

TEST(TcpMetrics, LoadTakesWindowsAndReordering)
{
	metrics_fixture f;
	f.metric(RTAX_CWND) = 20;
	// The locked window of 20 becomes the clamp, which then also cuts the remembered ssthresh from
	// 50 to 20.
	f.lock(RTAX_CWND);
	f.metric(RTAX_SSTHRESH) = 50;
	f.metric(RTAX_REORDERING) = 9;
	f.tp()->opts.sack_permitted = TCP_SACK_PERMITTED | TCP_SACK_FACK;
	tcp_metrics_load(f.sk());
	EXPECT_EQ(f.tp()->cwnd_clamp, 20u);
	EXPECT_EQ(f.tp()->ssthresh, 20u) << "bounded by the clamp";
	EXPECT_EQ(f.tp()->reordering, 9);
	EXPECT_FALSE(tcp_is_fack(f.tp())) << "another reordering degree turns FACK off";
}

TEST(TcpMetrics, SaveBlendsTheEstimates)
{
	struct Case {
		const char *what;
		// A lower RTT is blended in by an eighth, 800 - 400 / 8 = 750, while a higher one is taken
		// whole. The variance candidate is the larger of half the RTT difference and rtt_dev. It
		// replaces a smaller metric at once (400 / 2 = 200 over 100) but pulls a larger one down
		// by only a quarter of the gap: 300 - 250 / 4 = 238.
		u32 rtt_metric, rttvar_metric, ssthresh_metric, cwnd_metric;
		u32 smoothed_rtt, rtt_dev, ssthresh, cwnd;
		u8 cc_state;
		// The first row is still in slow start, so ssthresh becomes half the window, 15, and the
		// window rises to 30. In the second, ssthresh is the larger of 15 and 20, and the window
		// is the mean of 10 and 30. In recovery the current window is not representative, so
		// ssthresh stands in for it: (16 + 20) / 2 = 18.
		u32 rtt, rttvar, ssthresh_after, cwnd_after;
	} cases[] = {
		{"faster than remembered", 800, 100, 10, 10, 400, 50, 0x7fffffff, 30, TCP_CA_Open, 750, 200, 15, 30},
		{"slower than remembered", 400, 100, 10, 10, 800, 50, 20, 30, TCP_CA_Open, 800, 200, 20, 20},
		{"in recovery", 400, 300, 10, 16, 400, 50, 20, 30, TCP_CA_Recovery, 400, 238, 20, 18},
	};
	for (const Case &c : cases) {
		metrics_fixture f;
		struct tcp_connection *tp = f.tp();
		f.metric(RTAX_RTT) = c.rtt_metric;
		f.metric(RTAX_RTTVAR) = c.rttvar_metric;
		f.metric(RTAX_SSTHRESH) = c.ssthresh_metric;
		f.metric(RTAX_CWND) = c.cwnd_metric;
		tp->smoothed_rtt = c.smoothed_rtt;
		tp->rtt_dev = c.rtt_dev;
		tp->ssthresh = c.ssthresh;
		tp->cwnd = c.cwnd;
		tp->csk.cc_state = c.cc_state;
		tcp_metrics_save(f.sk());
		EXPECT_EQ(f.metric(RTAX_RTT), c.rtt) << c.what;
		EXPECT_EQ(f.metric(RTAX_RTTVAR), c.rttvar) << c.what;
		EXPECT_EQ(f.metric(RTAX_SSTHRESH), c.ssthresh_after) << c.what;
		EXPECT_EQ(f.metric(RTAX_CWND), c.cwnd_after) << c.what;
	}
}

TEST(TcpMetrics, SaveKeepsLockedAndNonHostRoutes)
{
	{
		// Without the lock these numbers would give 750, as would a host route in the next block.
		metrics_fixture f;
		f.metric(RTAX_RTT) = 800;
		f.lock(RTAX_RTT);
		f.tp()->smoothed_rtt = 400;
		tcp_metrics_save(f.sk());
		EXPECT_EQ(f.metric(RTAX_RTT), 800u) << "locked";
	}
	{
		metrics_fixture f;
		f.rt->dst.flags = 0;
		f.metric(RTAX_RTT) = 800;
		f.tp()->smoothed_rtt = 400;
		tcp_metrics_save(f.sk());
		EXPECT_EQ(f.metric(RTAX_RTT), 800u) << "a network route";
	}
	{
		metrics_fixture f;
		f.metric(RTAX_RTT) = 800;
		f.tp()->smoothed_rtt = 400;
		// After a backoff the RTT samples can't be relied on, so the metric is cleared to 0
		// instead of being blended to 750; the next connection then starts without a remembered
		// RTT.
		f.tp()->csk.backoff = 2;
		tcp_metrics_save(f.sk());
		EXPECT_EQ(f.metric(RTAX_RTT), 0u) << "an estimate from a backed-off connection is forgotten";
	}
}

} // namespace
