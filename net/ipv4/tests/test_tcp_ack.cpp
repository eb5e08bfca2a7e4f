// The ACK engine: RTT estimation and the timeout, which segments give a
// sample, ignored ACKs, the window rule, cleaning the write queue, the
// zero-window probe and SACK reneging.
#include <gtest/gtest.h>
#include <net/dst.h>
#include <quarn/bitops.h>
#include "tcp_ack_fakes.h"

namespace {

// Runs one ACK through the slow path and hands back the engine's verdict: 1 when the ACK was
// processed, 0 when it was ignored.
int slow_ack(ack_conn &c, ack_segment &a) { return tcp_ack_process(c.sk(), a.get(), TCP_ACKF_SLOW_PATH); }

TEST(TcpRtt, EstimatorAndTimeout)
{
	// srtt is kept at eight times its value and dev at four times. A first sample of 100 gives 800
	// and 200, and the timeout is 800 / 8 + 200 = 300. A following 300 differs by 200: srtt
	// becomes 800 + 200 = 1000, dev becomes 200 + 200 - 50 = 350, and the timeout 125 + 350 = 475.
	// The variance column is dev raised to the floor, which is 200 unless a route locks another.
	struct Case {
		const char *name;
		std::vector<long> samples;
		u32 locked_floor_ms; // 0: no route
		u32 srtt, dev, variance, rto;
	} cases[] = {
		{"first sample of 100", {100}, 0, 800, 200, 200, 300},
		{"first sample of 10 takes the floor", {10}, 0, 80, 20, 200, 210},
		{"a sample of 0 counts as 1", {0}, 0, 8, 2, 200, 201},
		{"a smaller second sample", {100, 60}, 0, 760, 190, 200, 295},
		{"a larger second sample raises the variance", {100, 300}, 0, 1000, 350, 350, 475},
		{"a route's locked minimum is the floor", {10}, 50, 80, 20, 50, 60},
		{"an echo from the future counts as 1", {-5}, 0, 8, 2, 200, 201},
		{"an echo from long ago is cut to the ceiling", {1l << 30}, 0, 960000, 240000, 240000, TCP_RTO_MAX},
	};
	for (const Case &c : cases) {
		ack_conn conn(4);
		struct dst route = {};
		if (c.locked_floor_ms) {
			// Metric numbers start at 1 while the array starts at 0, hence the - 1. The bit inside
			// the lock word is the metric number itself, without that shift. Without the lock bit
			// the route's value would not be a locked minimum.
			route.metrics[RTAX_LOCK - 1] = 1u << RTAX_RTO_MIN;
			route.metrics[RTAX_RTO_MIN - 1] = c.locked_floor_ms;
			conn.sk()->route = &route;
		}
		for (long m : c.samples)
			tcp_rtt_sample(conn.sk(), m);
		tcp_rto_recompute(conn.sk());
		struct tcp_connection *tp = conn.tp();
		EXPECT_EQ(tp->smoothed_rtt, c.srtt) << c.name;
		EXPECT_EQ(tp->rtt_dev, c.dev) << c.name;
		EXPECT_EQ(tp->rtt_variance, c.variance) << c.name;
		EXPECT_EQ(tp->csk.conn_rto, c.rto) << c.name;
		// The route lives on the stack and is destroyed before conn, so the socket must let go of
		// it first.
		conn.sk()->route = nullptr;
	}
}

TEST(TcpRtt, WhichAcksGiveASample)
{
	// A retransmitted segment's ACK could belong to either transmission, so its age says nothing
	// about the round trip. An echoed timestamp names the transmission and removes the doubt. The
	// backoff of 3 is cleared only together with a valid sample, which is why the rows without one
	// still expect 3.
	struct Case {
		const char *name;
		u8 head_bits;   // scoreboard bits of the first acknowledged segment
		int tsecr_age;  // -1: no timestamp on the ACK
		u32 srtt;       // 0: no sample taken
		u8 backoff;
	} cases[] = {
		{"segments sent once give their age", 0, -1, 800, 0},
		{"a retransmitted segment gives none", TCPCB_EVER_RETRANS, -1, 0, 3},
		{"one in flight again gives none", TCPCB_RETRANS, -1, 0, 3},
		{"a timestamp gives one regardless", TCPCB_RETRANS, 50, 400, 0},
	};
	for (const Case &c : cases) {
		ack_conn conn(4);
		struct tcp_connection *tp = conn.tp();
		for (int i = 0; i < 4; i++)
			TCP_SKB_CB(conn.buffer_at(conn.seg(i)))->when = (u32)jiffies - 100;
		TCP_SKB_CB(conn.buffer_at(conn.seg(0)))->sacked = c.head_bits;
		// The counter has to agree with the scoreboard bit just set, since cleaning the
		// acknowledged segment is expected to bring it back to 0.
		if (c.head_bits & TCPCB_SACKED_RETRANS)
			tp->retrans_segs = 1;
		tp->csk.backoff = 3;
		if (c.tsecr_age >= 0) {
			tp->opts.stamp_seen = 1;
			tp->opts.seg_tsecr = (u32)jiffies - (u32)c.tsecr_age;
		}
		ack_segment a(5000, conn.seg(2), 65535);
		EXPECT_EQ(slow_ack(conn, a), 1) << c.name;
		EXPECT_EQ(tp->smoothed_rtt, c.srtt) << c.name;
		EXPECT_EQ(tp->csk.backoff, c.backoff) << c.name;
		EXPECT_EQ(tp->retrans_segs, 0u) << c.name;
	}
}

TEST(TcpAck, AcksOutsideWhatWasSentAreIgnored)
{
	struct Case {
		const char *name;
		int ack_offset; // from send_next, or from send_unacked when old
		bool old;
	} cases[] = {
		{"beyond send_next", 1, false},
		{"far beyond send_next", 100000, false},
		{"older than send_unacked", -1, true},
	};
	for (const Case &c : cases) {
		ack_conn conn(5);
		struct tcp_connection *tp = conn.tp();
		u32 ack = c.old ? tp->send_unacked + (u32)c.ack_offset : tp->send_next + (u32)c.ack_offset;
		// The window of 100 differs from the 65535 in force, so an ignored ACK that still updated
		// the window would be noticed.
		ack_segment a(5000, ack, 100);
		long live = ack_fake::live_buffers;
		EXPECT_EQ(slow_ack(conn, a), 0) << c.name;
		EXPECT_EQ(tp->send_unacked, conn.isn) << c.name;
		EXPECT_EQ(tp->send_window, 65535u) << c.name;
		EXPECT_EQ(tp->unacked_segs, 5u) << c.name;
		EXPECT_EQ(ack_fake::live_buffers, live) << c.name;
	}
}

TEST(TcpAck, WindowUpdateRule)
{
	// A window is taken when the ACK covers new data, when its sequence is newer than send_wl1, or
	// when the sequence is equal and the window is larger. This keeps a reordered old segment from
	// overwriting a later window. With 5000 and 1000 in force, 4990 offering 2000 is refused,
	// while 5010 offering 500 is accepted although it shrinks the window.
	struct Case {
		const char *name;
		int seq_delta; // segment seq against send_wl1
		int ack_segs;  // segments the ACK acknowledges
		u16 window;
		bool updated;
	} cases[] = {
		{"duplicate ACK, same seq, larger window", 0, 0, 2000, true},
		{"duplicate ACK, same seq, smaller window", 0, 0, 500, false},
		{"duplicate ACK, newer seq, smaller window", 10, 0, 500, true},
		{"duplicate ACK, older seq, larger window", -10, 0, 2000, false},
		{"new data acknowledged, older seq", -10, 1, 500, true},
	};
	for (const Case &c : cases) {
		ack_conn conn(5);
		struct tcp_connection *tp = conn.tp();
		tp->send_wl1 = 5000;
		tp->send_window = 1000;
		ack_segment a(5000 + (u32)c.seq_delta, conn.seg(c.ack_segs), c.window);
		EXPECT_EQ(slow_ack(conn, a), 1) << c.name;
		EXPECT_EQ(tp->send_window, c.updated ? c.window : 1000u) << c.name;
		EXPECT_EQ(tp->send_wl1, c.updated ? 5000 + (u32)c.seq_delta : 5000u) << c.name;
		EXPECT_EQ(ack_fake::fast_path_checks, c.updated ? 1 : 0) << c.name;
		EXPECT_EQ(tp->max_send_window, c.updated && c.window > 65535 ? c.window : 65535u) << c.name;
	}
}

TEST(TcpAck, ScaledWindowIgnoresScaleOnSyn)
{
	ack_conn conn(2);
	struct tcp_connection *tp = conn.tp();
	tp->opts.send_scale = 4;
	tp->send_wl1 = 5000;
	// The window field is shifted left by the peer's scale: 0x1000 << 4 is 0x10000, more than the
	// 16-bit field could carry. The newer sequence number 5001 lets the update through.
	ack_segment a(5001, conn.isn, 0x1000);
	EXPECT_EQ(slow_ack(conn, a), 1);
	EXPECT_EQ(tp->send_window, 0x10000u);
	EXPECT_EQ(tp->max_send_window, 0x10000u);
}

TEST(TcpAck, CleaningFreesAcknowledgedBuffersAndRearmsTheTimer)
{
	ack_conn conn(5);
	struct tcp_connection *tp = conn.tp();
	struct sock *sk = conn.sk();
	for (int i = 0; i < 5; i++)
		TCP_SKB_CB(conn.buffer_at(conn.seg(i)))->when = (u32)jiffies - 100;
	// Growth is meant only for a sender that uses its whole window, so without this the later
	// check for a cwnd of 6 would not be about slow start.
	tp->cwnd = 5; // the flight fills the window
	int queued = sk->send_queued;
	// The size has to be read now, because the ACK frees this buffer. All five buffers are alike,
	// so three times this value is what the queue gives back.
	int one = (int)conn.buffer_at(conn.seg(0))->true_size;
	long live = ack_fake::live_buffers;

	ack_segment a(5000, conn.seg(3), 65535);
	// Passing 0 instead of the slow-path flag makes this count as a fast-path ACK. The second ACK
	// below goes through slow_ack and lands in the other counter.
	EXPECT_EQ(tcp_ack_process(sk, a.get(), 0), 1);
	EXPECT_EQ(tp->send_unacked, conn.seg(3));
	EXPECT_EQ(tp->unacked_segs, 2u);
	EXPECT_EQ(sk->send_queue.qlen, 2u);
	EXPECT_EQ(ack_fake::live_buffers, live - 3);
	EXPECT_EQ(sk->send_queued, queued - 3 * one);
	EXPECT_TRUE(test_bit(SOCK_QUEUE_SHRUNK, &sk->flags));
	EXPECT_EQ(conn.count(NET_MIB_TCPHPACKS), 1u);
	// The acknowledged segments are 100 ticks old, so this first sample gives 100 + 200 = 300, and
	// the timer for the two remaining segments starts again from now with that value.
	EXPECT_EQ(tp->csk.conn_rto, 300u);
	EXPECT_EQ(tp->csk.pending_timer, ICSK_TIME_RETRANS);
	EXPECT_EQ(tp->csk.xmit_timer_expires, jiffies + 300);
	EXPECT_EQ(tp->cwnd, 6u) << "slow start grows by the one ACK";

	ack_segment rest(5000, tp->send_next, 65535);
	EXPECT_EQ(slow_ack(conn, rest), 1);
	EXPECT_EQ(tp->unacked_segs, 0u);
	EXPECT_EQ(sk->send_queue.qlen, 0u);
	EXPECT_EQ(tp->csk.pending_timer, ICSK_TIME_NONE) << "nothing outstanding: nothing pending";
	EXPECT_EQ(conn.count(NET_MIB_TCPPUREACKS), 1u);
}

TEST(TcpAck, PartlyAcknowledgedBufferIsTrimmed)
{
	// The first buffer holds three segments of 100 bytes, the second holds one. An ACK of 200
	// bytes cuts two segments off the front and leaves one in the head. An ACK of 50 bytes
	// completes no segment, so all four still count as outstanding.
	struct Case {
		const char *name;
		u32 acked_bytes;
		u32 unacked_segs, queued_buffers, head_segs;
	} cases[] = {
		{"two of three segments", 200, 2, 2, 1},
		{"inside the first segment", 50, 4, 2, 3},
		{"the whole buffer", 300, 1, 1, 1},
	};
	for (const Case &c : cases) {
		ack_conn conn(4, {3, 1});
		struct tcp_connection *tp = conn.tp();
		ack_segment a(5000, conn.isn + c.acked_bytes, 65535);
		EXPECT_EQ(slow_ack(conn, a), 1) << c.name;
		EXPECT_EQ(tp->unacked_segs, c.unacked_segs) << c.name;
		EXPECT_EQ(conn.sk()->send_queue.qlen, c.queued_buffers) << c.name;
		EXPECT_EQ(tcp_segs(conn.sk()->send_queue.next), c.head_segs) << c.name;
	}
}

TEST(TcpAck, ZeroWindowProbeArmedWhenNothingIsOutstanding)
{
	// The probe's delay is the timeout doubled once per backoff step: 300 << 2 is 1200, while 300
	// << 10 is 307200 and is cut to TCP_RTO_MAX. A window of 100 just fits the waiting segment, so
	// the timer is stopped and the backoff returns to 0.
	struct Case {
		const char *name;
		u16 window;
		u8 backoff;
		u8 pending;
		unsigned long timeout;
	} cases[] = {
		{"window too small for the send head", 50, 2, ICSK_TIME_PROBE0, 1200},
		{"backed off beyond the ceiling", 0, 10, ICSK_TIME_PROBE0, TCP_RTO_MAX},
		{"window open: no probe", 100, 2, ICSK_TIME_NONE, 0},
	};
	for (const Case &c : cases) {
		ack_conn conn(1);
		struct tcp_connection *tp = conn.tp();
		struct sock *sk = conn.sk();
		// Together these three lines describe data that is queued but was never sent: the send
		// head is the first buffer, send_next is back at the start, and nothing counts as
		// outstanding.
		sk->send_head = sk->send_queue.next; // queued, not sent
		tp->send_next = conn.isn;
		tp->unacked_segs = 0;
		tp->csk.backoff = c.backoff;
		tp->csk.pending_timer = ICSK_TIME_RETRANS;
		ack_segment a(5001, conn.isn, c.window);
		EXPECT_EQ(slow_ack(conn, a), 1) << c.name;
		EXPECT_EQ(tp->csk.pending_timer, c.pending) << c.name;
		if (c.timeout) {
			EXPECT_EQ(tp->csk.xmit_timer_expires, jiffies + c.timeout) << c.name;
		} else {
			EXPECT_EQ(tp->csk.backoff, 0) << c.name;
		}
	}
}

TEST(TcpAck, RenegedSackStartsTimeoutRecovery)
{
	ack_conn conn(4);
	struct tcp_connection *tp = conn.tp();
	tp->opts.sack_permitted = TCP_SACK_PERMITTED;
	tp->csk.cc_state = TCP_CA_Disorder;
	// The receiver claimed by SACK to hold data that its cumulative ACK then stops short of, so it
	// must have dropped it. From then on its SACK reports count for nothing: the marks are removed
	// and everything left in the queue is treated as lost.
	conn.mark(1, 2, TCPCB_SACKED_ACKED);
	tp->fack_segs = 3;
	ack_segment a(5000, conn.seg(1), 65535);
	EXPECT_EQ(slow_ack(conn, a), 1);
	EXPECT_EQ(conn.count(NET_MIB_TCPSACKRENEGING), 1u);
	EXPECT_EQ(tp->csk.cc_state, TCP_CA_Loss);
	EXPECT_EQ(tp->sacked_segs, 0u);
	EXPECT_EQ(tp->lost_segs, 3u) << "the SACKed ones too";
	EXPECT_EQ(conn.sacked_bits(), (std::vector<u8>{TCPCB_LOST, TCPCB_LOST, TCPCB_LOST}));
	EXPECT_EQ(ack_fake::retransmitted, std::vector<u32>{conn.seg(1)}) << "the head at once";
	EXPECT_EQ(tp->csk.pending_timer, ICSK_TIME_RETRANS);
	EXPECT_EQ(tp->cwnd, 1u);
}

TEST(TcpAck, WriteSpaceGrowsTheSendBuffer)
{
	// Growth needs three things: the queue shrank, a writer is waiting, and the user did not fix
	// the size. A fixed size blocks only the growth, so the writer is still woken in that row.
	struct Case {
		const char *name;
		bool shrunk, nospace, locked;
		int send_buf;
		int calls;
	} cases[] = {
		{"grows to fit the window", true, true, false, 2 * 500 * 11, 1},
		{"locked by the user", true, true, true, 1000, 1},
		{"writer not waiting", true, false, false, 1000, 0},
		{"queue did not shrink", false, true, false, 1000, 0},
	};
	for (const Case &c : cases) {
		ack_conn conn(2);
		struct sock *sk = conn.sk();
		struct socket sock = {};
		sk->socket = &sock;
		sk->send_buf = 1000;
		// The ceiling is far above the wanted 11000, and memory is neither scarce nor under
		// pressure, so nothing but the row's own flags decides the outcome.
		sysctl_tcp_wmem[2] = 1 << 20;
		sysctl_tcp_mem[0] = 1000;
		tcp_memory_pressure = 0;
		conn.tp()->cwnd = 4;
		conn.tp()->opts.mss_limit = 100;
		conn.tp()->reordering = 10; // 11 segments beat the window
		if (c.shrunk)
			set_bit(SOCK_QUEUE_SHRUNK, &sk->flags);
		if (c.nospace)
			set_bit(SOCK_NOSPACE, &sock.flags);
		if (c.locked)
			sk->user_locks = SOCK_SNDBUF_LOCK;
		tcp_write_space_check(sk);
		EXPECT_EQ(sk->send_buf, c.send_buf) << c.name;
		EXPECT_EQ(ack_fake::write_space_calls, c.calls) << c.name;
		EXPECT_FALSE(test_bit(SOCK_QUEUE_SHRUNK, &sk->flags)) << c.name;
		// The socket structure is a local that is destroyed before conn, so the link is cut first.
		sk->socket = nullptr;
	}
}

TEST(TcpAck, ApplicationLimitedWindowShrinksTowardsUse)
{
	// The new window is the mean of the current one and the used one: (20 + 6) / 2 = 13. Usage
	// counts as at least the initial window, here 4, so a use of 1 gives (20 + 4) / 2 = 12.
	// ssthresh rises to three quarters of the old window, 15, so that the sender can grow back
	// quickly. A writer waiting for buffer space is not idle, so that row keeps its window.
	struct Case {
		const char *name;
		u8 state;
		bool nospace;
		u32 used;
		u32 cwnd, ssthresh;
	} cases[] = {
		{"half-way to what was used", TCP_CA_Open, false, 6, 13, 15},
		{"never below the initial window", TCP_CA_Open, false, 1, 12, 15},
		{"the window was used", TCP_CA_Open, false, 20, 20, 10},
		{"the writer waits for room", TCP_CA_Open, true, 6, 20, 10},
		{"in recovery", TCP_CA_Recovery, false, 6, 20, 10},
	};
	for (const Case &c : cases) {
		ack_conn conn(1);
		struct tcp_connection *tp = conn.tp();
		struct socket sock = {};
		conn.sk()->socket = &sock;
		if (c.nospace)
			set_bit(SOCK_NOSPACE, &sock.flags);
		tp->csk.cc_state = c.state;
		tp->cwnd = 20;
		tp->ssthresh = 10;
		tp->cwnd_used = c.used;
		tcp_cwnd_app_limited(conn.sk());
		EXPECT_EQ(tp->cwnd, c.cwnd) << c.name;
		EXPECT_EQ(tp->ssthresh, c.ssthresh) << c.name;
		// The stamp is renewed in all rows, including those that leave the window alone, so that a
		// new measuring period starts.
		EXPECT_EQ(tp->cwnd_stamp, (u32)jiffies) << c.name;
		conn.sk()->socket = nullptr;
	}
}

TEST(TcpAck, InitialWindowByMss)
{
	// Without a route metric the size decides: 4 segments up to 1095 bytes, 3 up to 1460, 2 above.
	// A metric of 0 means none is set; any other replaces the rule but is still limited by the
	// clamp, so 10 becomes 6.
	struct Case {
		u32 mss, route_metric, clamp, cwnd;
	} cases[] = {
		{1460, 0, ~0u, 3}, {1461, 0, ~0u, 2}, {1095, 0, ~0u, 4}, {536, 0, ~0u, 4}, {536, 10, ~0u, 10}, {536, 10, 6, 6},
	};
	for (const Case &c : cases) {
		ack_conn conn(1);
		conn.tp()->cur_mss = c.mss;
		conn.tp()->cwnd_clamp = c.clamp;
		struct dst route = {};
		route.metrics[RTAX_INITCWND - 1] = c.route_metric;
		EXPECT_EQ(tcp_initial_cwnd(conn.tp(), &route), c.cwnd) << c.mss << " " << c.route_metric;
	}
}

TEST(TcpAck, MtuProbeSucceedsOnlyWhenWhollyAcknowledged)
{
	// On success the old threshold is saved for undo as three quarters of the window of 10,
	// rounded down to 7. The new one is worked out the same way from the reduced window of 5,
	// which gives 3. The probe size returning to 0 means no probe is in flight any more.
	struct Case {
		const char *name;
		int acked_segs;
		int probe_size, search_low;
		u32 cwnd, ssthresh, undo_ssthresh;
	} cases[] = {
		{"acknowledged short of the probe's end", 1, 280, 140, 10, 2, 0},
		{"the probe acknowledged", 2, 0, 280, 5, 3, 7},
	};
	for (const Case &c : cases) {
		ack_conn conn(4);
		struct tcp_connection *tp = conn.tp();
		// A threshold below the window keeps the connection out of slow start, so the ACK itself
		// does not add a segment and blur the expected windows.
		tp->ssthresh = 2;
		tp->cwnd_cnt = 3;
		tp->csk.mtup.mtup_search_low = 140;
		tp->csk.mtup.mtup_probe_size = 280; // the second segment carried the probe
		tp->mtu_probe_end = conn.seg(2);
		ack_segment a(5000, conn.seg(c.acked_segs), 65535);
		EXPECT_EQ(slow_ack(conn, a), 1) << c.name;
		EXPECT_EQ(tp->csk.mtup.mtup_probe_size, c.probe_size) << c.name;
		EXPECT_EQ(tp->csk.mtup.mtup_search_low, c.search_low) << c.name;
		// the window keeps its bytes at the larger size: 10 x 140 / 280
		EXPECT_EQ(tp->cwnd, c.cwnd) << c.name;
		EXPECT_EQ(tp->ssthresh, c.ssthresh) << c.name;
		EXPECT_EQ(tp->undo_ssthresh, c.undo_ssthresh) << c.name;
	}
}

struct acked_call {
	u32 acked;
	s32 rtt_us;
};
// The hook is a plain function pointer without room for context, so the calls are collected in a
// global that must be emptied before each case.
std::vector<acked_call> acked_calls;
void record_acked(struct sock *, u32 acked, s32 rtt_us) { acked_calls.push_back({acked, rtt_us}); }

TEST(TcpAck, CongestionControlHearsWhatWasAcknowledgedAndTheLastAge)
{
	struct Case {
		const char *name;
		u8 second_bits; // scoreboard bits of the second acknowledged segment
		s32 rtt_us;
	} cases[] = {
		{"segments sent once: the youngest one's age", 0, 60000},
		{"a retransmission among them: no RTT", TCPCB_EVER_RETRANS, -1},
	};
	// The hook goes into a copy, so the shared tcp_reno table stays as it is for the other tests.
	struct congestion_ops hooked = tcp_reno;
	hooked.segments_acked = record_acked;
	for (const Case &c : cases) {
		ack_conn conn(4);
		struct tcp_connection *tp = conn.tp();
		tp->csk.cc_ops = &hooked;
		// The two ages differ on purpose: the result must be 60 ticks, reported as 60000
		// microseconds, and not the 100 of the older segment.
		TCP_SKB_CB(conn.buffer_at(conn.seg(0)))->when = (u32)jiffies - 100;
		TCP_SKB_CB(conn.buffer_at(conn.seg(1)))->when = (u32)jiffies - 60;
		TCP_SKB_CB(conn.buffer_at(conn.seg(1)))->sacked = c.second_bits;
		acked_calls.clear();
		ack_segment a(5000, conn.seg(2), 65535);
		EXPECT_EQ(slow_ack(conn, a), 1) << c.name;
		ASSERT_EQ(acked_calls.size(), 1u) << c.name;
		EXPECT_EQ(acked_calls[0].acked, 2u) << c.name;
		EXPECT_EQ(acked_calls[0].rtt_us, c.rtt_us) << c.name;
		tp->csk.cc_ops = &tcp_reno;
	}
}

TEST(TcpAck, CountersLeftOverWhenNothingIsOutstandingAreCleared)
{
	ack_conn conn(2);
	struct tcp_connection *tp = conn.tp();
	tp->opts.sack_permitted = TCP_SACK_PERMITTED;
	// These counts contradict the queue. Segments in flight are estimated from them, so values
	// surviving an empty queue would distort every later decision on how much may be sent.
	tp->retrans_segs = 1; // no queued segment is marked for it
	tp->lost_segs = 2;
	ack_segment a(5000, tp->send_next, 65535);
	EXPECT_EQ(slow_ack(conn, a), 1);
	EXPECT_EQ(tp->unacked_segs, 0u);
	EXPECT_EQ(tp->retrans_segs, 0u);
	EXPECT_EQ(tp->lost_segs, 0u);
	EXPECT_EQ(tp->sacked_segs, 0u);
}

} // namespace
