// The receive estimators: quick ACKs owed, the delayed-ACK timeout, the
// peer's MSS, receive-buffer tuning, the window of a byte count and the
// buffers at establishment.
#include <gtest/gtest.h>
#include "tcp_rcv_fakes.h"

namespace {

// The destructor puts back the two window settings, which are globals that would carry over into
// later tests. Tests that change the buffer limits save and restore those themselves.
struct TcpEstimate : ::testing::Test, tcp_rcv_fixture {
	struct inet_csk_ack_state *ack() { return &inet_csk(sk)->ack_state; }
	// A data segment as the receive path hands it on: its header pulled.
	void arrive(u32 len, u8 flags = TCPHDR_ACK)
	{
		// Fills the header beyond the basic 20 bytes with no-operation options, 12 of them when
		// hdr_len is 32. hdr_len must be at least 20, or the unsigned size would wrap.
		std::vector<u8> opts(tp->hdr_len - 20, 1);
		struct skbuff *skb = segment(tp->recv_next, len, flags, opts);
		skb_pull(skb, tp->hdr_len);
		// Moves on by hand, as nothing is queued here; the next call then builds a segment that
		// follows this one.
		tp->recv_next += len;
		tcp_data_arrived(sk, skb);
		// tcp_data_arrived leaves the segment to its caller, unlike tcp_data_enqueue.
		kfree_skb(skb);
	}
	~TcpEstimate() override
	{
		sysctl_tcp_adv_win_scale = 2;
		sysctl_tcp_app_win = 31;
	}
};

// The grant is the window divided by two segments, held between 2 and 16. 5840 / 2920 gives 2,
// 65535 / 1072 gives 61 and is cut to 16, and 1000 / 2920 gives 0 and is raised to 2. An estimate
// of 0 must not be divided by.
TEST_F(TcpEstimate, QuickAckGrant)
{
	struct Case {
		u32 window;
		u16 mss;
		u8 quick;
	} cases[] = {{5840, 1460, 2}, {65535, 536, 16}, {1000, 1460, 2}, {0, 0, 2}};
	for (const Case &c : cases) {
		tp->recv_window = c.window;
		ack()->recv_mss_estimate = c.mss;
		// Cleared so that the 16 of one case cannot stand in for the smaller grant of the next.
		ack()->ack_quick = 0;
		tcp_quickack_add(sk);
		EXPECT_EQ(ack()->ack_quick, c.quick) << c.window << "/" << c.mss;
	}
}

TEST_F(TcpEstimate, DelayedAckTimeoutFollowsArrivals)
{
	ack()->ato = 0; // first data
	tp->recv_window = 5840;
	ack()->recv_mss_estimate = 1460;
	arrive(100);
	EXPECT_EQ(ack()->ato, 40u);
	EXPECT_EQ(ack()->ack_quick, 2);
	EXPECT_TRUE(ack()->ack_pending & ICSK_ACK_SCHED);

	ack()->ato = 200;
	u32 seen[4];
	for (u32 &ato : seen) {
		// With arrivals 10 jiffies apart each timeout is half the previous one plus 20: 200, 120,
		// 80, 60, 50, closing in on 40.
		jiffies = jiffies + 10;
		arrive(100);
		ato = ack()->ato;
	}
	EXPECT_EQ(seen[0], 120u);
	EXPECT_EQ(seen[1], 80u);
	EXPECT_EQ(seen[2], 60u);
	EXPECT_EQ(seen[3], 50u);

	ack()->ack_quick = 0;
	// With the window still 5840, this estimate makes the grant after the gap 5840 / 2920 = 2.
	ack()->recv_mss_estimate = 1460;
	jiffies = jiffies + inet_csk(sk)->conn_rto + 1; // an idle gap
	arrive(1460);
	EXPECT_EQ(ack()->ack_quick, 2);
}

// A single shorter segment may just be the end of a write, so the first 1448 is remembered in
// last_seg_len and the estimate stays. The second one of the same size brings it down.
TEST_F(TcpEstimate, PeerMssLearntFromRepeatedSegmentSize)
{
	tp->hdr_len = 32;
	ack()->recv_mss_estimate = 1460;
	arrive(1448);
	EXPECT_EQ(ack()->recv_mss_estimate, 1460);
	EXPECT_EQ(ack()->last_seg_len, 1448);
	EXPECT_TRUE(ack()->ack_pending & ICSK_ACK_PUSHED);
	arrive(1448);
	EXPECT_EQ(ack()->recv_mss_estimate, 1448);
	// a larger one raises it at once
	arrive(1460);
	EXPECT_EQ(ack()->recv_mss_estimate, 1460);
}

TEST_F(TcpEstimate, ReceiveBufferFollowsTheReader)
{
	int saved = sysctl_tcp_rmem[2];
	// Raises the upper limit so that it does not cut the 270368 bytes expected below.
	sysctl_tcp_rmem[2] = 4 << 20;
	for (bool locked : {false, true}) {
		sk->recv_buf = 87380;
		tp->wnd_clamp = 65535;
		sk->user_locks = locked ? SOCK_RCVBUF_LOCK : 0;
		// The receiver RTT is kept times eight, so this is 100 jiffies, and a measurement begun
		// 100 jiffies ago is just due.
		tp->rcv_rtt.rtt8 = 8 * 100;
		tp->rcv_space.space = 65535;
		tp->rcv_space.time = (u32)jiffies - 100;
		tp->rcv_space.seq = tp->read_seq;
		tp->read_seq += 100000;
		tcp_rcv_buffer_tune(sk);
		// Twice the 100000 bytes read since the last measurement, recorded even when the buffer is
		// locked.
		EXPECT_EQ(tp->rcv_space.space, 200000) << locked;
		// 200000 / 1460 is 136 whole segments, each charged 1988 bytes of buffer. A size set by
		// the user stays as it is, and so does the clamp.
		EXPECT_EQ(sk->recv_buf, locked ? 87380 : 136 * 1988) << locked;
		EXPECT_EQ(tp->wnd_clamp, locked ? 65535u : 200000u) << locked;
		EXPECT_EQ(tp->rcv_space.seq, tp->read_seq) << locked;
	}
	// within one receiver RTT nothing is measured
	tp->rcv_space.time = (u32)jiffies - 10;
	u32 seq = tp->rcv_space.seq;
	tp->read_seq += 100000;
	tcp_rcv_buffer_tune(sk);
	EXPECT_EQ(tp->rcv_space.seq, seq);
	sysctl_tcp_rmem[2] = saved;
}

// A positive scale s takes bytes >> s away, so 4000 at 2 leaves 3000. Zero or a negative one
// shifts the whole count right by -s, so -1 leaves 2000.
TEST_F(TcpEstimate, WindowOfBytesForAnyScaleSetting)
{
	struct Case {
		int scale, bytes, window;
	} cases[] = {{2, 4000, 3000}, {-1, 4000, 2000}, {0, 4000, 4000}, {1, 4000, 2000},
		     // shift counts past the width act as the largest one
		     {40, 4000, 4000}, {-40, 4000, 0}, {31, 4000, 4000}};
	for (const Case &c : cases) {
		sysctl_tcp_adv_win_scale = c.scale;
		EXPECT_EQ(tcp_window_of(c.bytes), c.window) << c.scale;
	}
}

TEST_F(TcpEstimate, BuffersAtEstablishment)
{
	int saved_r = sysctl_tcp_rmem[2], saved_w = sysctl_tcp_wmem[2];
	sysctl_tcp_rmem[2] = 87380;
	sysctl_tcp_wmem[2] = 65536;
	// At scale 2 a buffer of 87380 gives a window of 65535, and 65535 - 1460 = 64075. A buffer of
	// 4000 gives 3000, where the floor of two segments, 2920, applies. With app_win 0 nothing is
	// reserved.
	struct Case {
		int app_win;
		int recv_buf;
		u32 clamp;
	} cases[] = {
		{31, 87380, 64075}, // one segment of buffer stays reserved
		{40, 87380, 64075}, // the shift is clamped, not undefined
		{0, 87380, 65535},
		{31, 4000, 2920},
	};
	for (const Case &c : cases) {
		sysctl_tcp_app_win = c.app_win;
		sk->recv_buf = c.recv_buf;
		// Keeps tcp_buffers_init from enlarging the buffer, so the clamp comes from the size of
		// the case. The send buffer is not locked and grows to three segments of 1860.
		sk->user_locks = SOCK_RCVBUF_LOCK;
		tp->wnd_clamp = 65535;
		tp->rcv_thresh = 65535;
		tp->opts.mss_limit = 1460;
		sk->send_buf = 1000;
		tcp_buffers_init(sk);
		EXPECT_EQ(tp->wnd_clamp, c.clamp) << c.app_win << " " << c.recv_buf;
		EXPECT_EQ(tp->rcv_thresh, c.clamp) << c.app_win;
		EXPECT_EQ(sk->send_buf, 3 * 1860) << c.app_win;
		EXPECT_EQ(tp->rcv_space.space, (s32)tp->recv_window);
	}
	// Without the lock, a buffer that is too small is raised to four segments of 1988 bytes.
	sk->user_locks = 0;
	sk->recv_buf = 1000;
	tcp_buffers_init(sk);
	EXPECT_EQ(sk->recv_buf, 4 * 1988);
	sysctl_tcp_rmem[2] = saved_r;
	sysctl_tcp_wmem[2] = saved_w;
}

// Takes the smallest of the current MSS, the advertised MSS, half the window and 536, but no less
// than 88. A window of 100 would give 50 and is raised to 88.
TEST_F(TcpEstimate, InitialReceiveMss)
{
	struct Case {
		u32 cur_mss, window;
		u16 adv, expect;
	} cases[] = {{1460, 65535, 1460, 536}, {1460, 100, 1460, 88}, {400, 65535, 1460, 400}, {1460, 600, 300, 300}};
	for (const Case &c : cases) {
		tp->cur_mss = c.cur_mss;
		tp->recv_window = c.window;
		tp->adv_mss = c.adv;
		tcp_initialize_rcv_mss(sk);
		EXPECT_EQ(ack()->recv_mss_estimate, c.expect) << c.cur_mss << " " << c.window << " " << c.adv;
	}
}

// rtt8 holds eight times the estimate. A first sample of 10 gives 80, and a sample of 0 counts as
// 1. Later ones move it by an eighth, 80 + (20 - 10) = 90, while window-based ones can only lower
// it: 5 gives 40, but 20 leaves 80.
TEST_F(TcpEstimate, ReceiverRttSamples)
{
	struct Case {
		u32 rtt8, sample;
		int win_dep;
		u32 expect;
	} cases[] = {{0, 10, 0, 80}, {0, 0, 1, 8}, {80, 20, 0, 90}, {80, 5, 1, 40}, {80, 20, 1, 80}};
	for (const Case &c : cases) {
		tp->rcv_rtt.rtt8 = c.rtt8;
		tcp_rcv_rtt_sample(sk, c.sample, c.win_dep);
		EXPECT_EQ(tp->rcv_rtt.rtt8, c.expect) << c.rtt8 << " " << c.sample << " " << c.win_dep;
	}
}

TEST_F(TcpEstimate, WindowLimitGrowsWithWellFilledBuffers)
{
	int saved = sysctl_tcp_rmem[2];
	sysctl_tcp_rmem[2] = 4 << 20;
	struct Case {
		u32 len, true_size, thresh;
	} cases[] = {
		{1448, 1900, 10000 + 2 * 1460}, // little overhead: two full segments
		{1448, 4000, 10000 + 2 * 1448}, // more: two of the peer's segments
		{200, 100000, 10000},           // bloated: no growth
		{100, 1900, 10000},             // too small to count
	};
	for (const Case &c : cases) {
		tp->rcv_thresh = 10000;
		ack()->ack_quick = 0;
		struct skbuff *skb = segment(tp->recv_next, c.len);
		skb_pull(skb, 20);
		u32 real_size = skb->true_size;
		skb->true_size = c.true_size;
		tcp_data_arrived(sk, skb);
		// The pretended size is for tcp_data_arrived alone; the real one is back before the
		// segment is freed.
		skb->true_size = real_size;
		kfree_skb(skb);
		EXPECT_EQ(tp->rcv_thresh, c.thresh) << c.len << "/" << c.true_size;
		// Growth also sets the lowest bit of ack_quick, so that the larger window is announced
		// soon.
		EXPECT_EQ(ack()->ack_quick & 1, c.thresh != 10000) << c.len << "/" << c.true_size;
	}
	sysctl_tcp_rmem[2] = saved;
}

TEST_F(TcpEstimate, CongestionMarksAreEchoedUntilCwr)
{
	tp->ecn_bits = TCP_ECN_OK;
	struct skbuff *skb = segment(1000, 100);
	TCP_SKB_CB(skb)->flags = 3; // congestion experienced
	tcp_data_enqueue(sk, skb);
	EXPECT_TRUE(tp->ecn_bits & TCP_ECN_DEMAND_CWR);
	// Set so that the fall to 0 below can be put down to the segment without an ECN mark.
	ack()->ack_pingpong = 1;
	skb = segment(1100, 100);
	TCP_SKB_CB(skb)->flags = 0; // not ECN-capable: quick ACKs
	tcp_data_enqueue(sk, skb);
	EXPECT_EQ(ack()->ack_pingpong, 0);
	tcp_data_enqueue(sk, segment(1200, 100, TCPHDR_ACK | TCPHDR_CWR));
	EXPECT_FALSE(tp->ecn_bits & TCP_ECN_DEMAND_CWR);
}

} // namespace
