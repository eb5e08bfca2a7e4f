// Cubic: the cube root, the reaction to losses, the curve's centre and
// the RTT samples it keeps.
#include <gtest/gtest.h>
#include <quarn/errno.h>
#include "tcp_fakes.h"

namespace {

// The twelve words cubic keeps in the socket's private area.
enum { ACK_PER_STEP, W_MAX, LOSS_WINDOW, SEEN_WINDOW, SEEN_TIME, ORIGIN, K_PERIOD, MIN_DELAY, EPOCH, ACK_COUNT,
       RENO_ESTIMATE, ACK_RATIO };

struct Cubic : ::testing::Test {
	tcp_test_sock s;
	u32 *ca = s.conn->csk.cc_private;
	void SetUp() override
	{
		cubic_beta = 717;
		cubic_bic_scale = 41;
		cubic_fast_convergence = 1;
		cubic_tcp_friendliness = 1;
		cubic_initial_ssthresh = 0;
		ASSERT_EQ(cubic_register(), 0);
		s.conn->csk.cc_ops = &cubic_ops;
		cubic_ops.start(s.sk());
		jiffies = 100000;
	}
	void TearDown() override { cubic_unregister(); }
	u32 loss_at(u32 cwnd)
	{
		s.conn->cwnd = cwnd;
		return cubic_ops.loss_threshold(s.sk());
	}
};

TEST(CubicRoot, Table)
{
	struct Case {
		u64 a;
		u32 root;
	} cases[] = {{0, 0}, {1, 1}, {63, 4}, {64, 4}, {1000, 10}, {1ull << 30, 1024}, {1ull << 63, 2098142},
		     {2681735677ull * 30, 4316}};
	for (const Case &c : cases)
		EXPECT_EQ(cubic_cube_root(c.a), c.root) << "cube root of " << c.a;
}

TEST_F(Cubic, LossesAndFastConvergence)
{
	EXPECT_EQ(loss_at(100), 70u);
	EXPECT_EQ(ca[W_MAX], 100u);
	EXPECT_EQ(ca[LOSS_WINDOW], 100u);
	// A loss before the last w_max was reached lowers w_max further.
	EXPECT_EQ(loss_at(80), 56u);
	EXPECT_EQ(ca[W_MAX], 68u);
	s.conn->cwnd = 56;
	EXPECT_EQ(cubic_ops.undo_window(s.sk()), 68u) << "undo returns to w_max";
	EXPECT_EQ(loss_at(2), 2u) << "never below 2";

	cubic_fast_convergence = 0;
	loss_at(100);
	EXPECT_EQ(loss_at(80), 56u);
	EXPECT_EQ(ca[W_MAX], 80u);
}

TEST_F(Cubic, FirstGrowthAfterLossCentresTheCurve)
{
	loss_at(100);
	s.conn->cwnd = 70;
	s.conn->ssthresh = 70 - 1;
	cubic_ops.grow_window(s.sk(), 0, 70);
	EXPECT_EQ(ca[EPOCH], 100000u);
	EXPECT_EQ(ca[K_PERIOD], 4316u) << "about 4.2 s to climb back to w_max";
	EXPECT_EQ(ca[ORIGIN], 100u);
	EXPECT_EQ(ca[ACK_COUNT], 1u);
	EXPECT_EQ(ca[RENO_ESTIMATE], 70u);
	u32 step = ca[ACK_PER_STEP];
	EXPECT_GT(step, 0u);

	// Within 32 jiffies at the same window only the ACK is counted.
	jiffies = jiffies + 31;
	ca[ACK_PER_STEP] = 12345;
	cubic_ops.grow_window(s.sk(), 0, 70);
	EXPECT_EQ(ca[ACK_PER_STEP], 12345u);
	EXPECT_EQ(ca[ACK_COUNT], 2u);
	EXPECT_EQ(ca[SEEN_TIME], 100000u);
	jiffies = jiffies + 1;
	cubic_ops.grow_window(s.sk(), 0, 70);
	EXPECT_NE(ca[ACK_PER_STEP], 12345u);
	EXPECT_EQ(ca[SEEN_TIME], 100032u);
}

TEST_F(Cubic, GrowthAboveTheOldMaximum)
{
	// No loss yet: the curve starts at the window and grows beyond it.
	s.conn->cwnd = 20;
	s.conn->ssthresh = 10;
	cubic_ops.grow_window(s.sk(), 0, 20);
	EXPECT_EQ(ca[K_PERIOD], 0u);
	EXPECT_EQ(ca[ORIGIN], 20u);
	u32 grown = s.conn->cwnd;
	for (int i = 0; i < 2000; i++) {
		jiffies = jiffies + 5;
		cubic_ops.grow_window(s.sk(), 0, s.conn->cwnd);
	}
	EXPECT_GT(s.conn->cwnd, grown) << "ten seconds of ACKs grow the window";
}

TEST_F(Cubic, StartAndLossStateReset)
{
	cubic_initial_ssthresh = 10;
	ca[W_MAX] = 5;
	cubic_ops.start(s.sk());
	EXPECT_EQ(s.conn->ssthresh, 10u);
	EXPECT_EQ(ca[W_MAX], 0u);
	EXPECT_EQ(ca[ACK_RATIO], 32u);

	ca[W_MAX] = 50;
	ca[MIN_DELAY] = 80;
	cubic_ops.state_changed(s.sk(), TCP_CA_Recovery);
	EXPECT_EQ(ca[W_MAX], 50u) << "fast recovery keeps w_max";
	cubic_ops.state_changed(s.sk(), TCP_CA_Loss);
	EXPECT_EQ(ca[W_MAX], 0u);
	EXPECT_EQ(ca[MIN_DELAY], 0u);
}

TEST_F(Cubic, RttSamples)
{
	s.conn->csk.cc_state = TCP_CA_Open;
	ca[EPOCH] = 100000 - 1000;
	struct Case {
		const char *what;
		s32 rtt_us;
		u32 min_before, min_after;
	} cases[] = {
		{"no sample", -1, 0, 0},
		{"0 us counts as 1", 0, 0, 1},
		{"rounded up to jiffies, x 8", 1001, 0, 16},
		{"a larger one is not kept", 50000, 16, 16},
		{"a smaller one is", 999, 16, 8},
	};
	for (const Case &c : cases) {
		ca[MIN_DELAY] = c.min_before;
		cubic_ops.segments_acked(s.sk(), 1, c.rtt_us);
		EXPECT_EQ(ca[MIN_DELAY], c.min_after) << c.what;
	}
	// In the first second of an epoch samples are queueing delay.
	ca[EPOCH] = 100000 - 999;
	ca[MIN_DELAY] = 0;
	cubic_ops.segments_acked(s.sk(), 1, 5000);
	EXPECT_EQ(ca[MIN_DELAY], 0u);

	ca[ACK_RATIO] = 32;
	cubic_ops.segments_acked(s.sk(), 2, -1);
	EXPECT_EQ(ca[ACK_RATIO], 32u - 2 + 2);
	s.conn->csk.cc_state = TCP_CA_Recovery;
	cubic_ops.segments_acked(s.sk(), 5, -1);
	EXPECT_EQ(ca[ACK_RATIO], 32u) << "only counted while Open";
}

TEST_F(Cubic, BetaFromTheCommandLineCannotStopGrowth)
{
	// beta 1024 divided by zero at registration; beta 0 made a Reno step of
	// 0 at a small window, and the loop that counts it never ended.
	cubic_unregister();
	for (int beta : {1024, 0, 2000}) {
		cubic_beta = beta;
		ASSERT_EQ(cubic_register(), 0) << "beta " << beta;
		cubic_ops.start(s.sk());
		s.conn->cwnd = 2;
		s.conn->ssthresh = 1;
		cubic_ops.grow_window(s.sk(), 0, 2);
		EXPECT_EQ(ca[EPOCH], 100000u) << "beta " << beta;
		cubic_unregister();
	}
	cubic_beta = 717;
	ASSERT_EQ(cubic_register(), 0);
}

} // namespace
