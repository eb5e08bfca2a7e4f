// TCP's shared rules: sequence order across wrap-around, the receive
// window, memory limits sized from the machine, and the deferred-accept
// option's conversion.
#include <gtest/gtest.h>
#include "tcp_fakes.h"

namespace {

TEST(TcpSequence, OrderAcrossWrapAround)
{
	// Order is judged by distance modulo 2^32, not by plain size. From 0xfffffff0 to 0x10 is 0x20
	// steps forward, so the larger number comes first. 0x7fffffff ahead still counts as later,
	// while 0x80000001 is nearer going backwards, 0x7fffffff steps, and so counts as earlier.
	struct Case {
		u32 a, b;
		bool before, after;
	} cases[] = {
		{0xfffffff0, 0x10, true, false}, {0x10, 0xfffffff0, false, true}, {5, 5, false, false},
		{0, 0x7fffffff, true, false},    {0, 0x80000001, false, true},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(seq_before(c.a, c.b), c.before) << std::hex << c.a << " " << c.b;
		EXPECT_EQ(seq_after(c.a, c.b), c.after) << std::hex << c.a << " " << c.b;
	}
}

TEST(TcpSequence, ReceiveWindowAndAcceptableSegments)
{
	tcp_test_sock s;
	struct tcp_connection *tp = s.tp();
	// The window's right edge is rcv_adv_seq + recv_window: 0xffffff00 + 0x200 wraps to 0x100.
	// Taking recv_next, 0xffffff80, from that leaves 0x180 still open.
	tp->rcv_adv_seq = 0xffffff00;
	tp->recv_window = 0x200;
	tp->recv_next = 0xffffff80;
	EXPECT_EQ(tcp_receive_window(tp), 0x180u);
	EXPECT_TRUE(tcp_sequence_ok(tp, 0xffffff80, 0x10));
	EXPECT_TRUE(tcp_sequence_ok(tp, 0x100, 0x100)) << "at the window's right edge";
	EXPECT_FALSE(tcp_sequence_ok(tp, 0x101, 0x200)) << "past the window";
	// This range ends at 0xfffffeff, one short of rcv_adv_seq.
	EXPECT_FALSE(tcp_sequence_ok(tp, 0xfffffe00, 0xfffffeff)) << "wholly old";
	// The edge is still 0x100, so the difference is -0x100. It has to read as an empty window, not
	// as a huge unsigned one.
	tp->recv_next = 0x200; // beyond what was advertised
	EXPECT_EQ(tcp_receive_window(tp), 0u);
}

TEST(TcpMemory, LimitsFromMachineSize)
{
	struct Case {
		unsigned long pages;
		// In each row the first limit is three quarters of the second and the third is twice the
		// first, as in 96, 128, 192.
		int mem[3];
		int wmem_max, rmem_max;
	} cases[] = {
		{65536, {24576, 32768, 49152}, 1048576, 1048576},
		{16384, {1536, 2048, 3072}, 65536, 87380},
		{1024, {96, 128, 192}, 65536, 87380}, // the floor of 128 pages
		{1ul << 20, {393216, 524288, 786432}, 4 << 20, 4 << 20},
	};
	for (const Case &c : cases) {
		tcp_size_memory_limits(c.pages);
		EXPECT_EQ(sysctl_tcp_mem[0], c.mem[0]) << c.pages << " pages";
		EXPECT_EQ(sysctl_tcp_mem[1], c.mem[1]) << c.pages << " pages";
		EXPECT_EQ(sysctl_tcp_mem[2], c.mem[2]) << c.pages << " pages";
		EXPECT_EQ(sysctl_tcp_wmem[0], 4096);
		EXPECT_EQ(sysctl_tcp_wmem[1], 16384);
		EXPECT_EQ(sysctl_tcp_wmem[2], c.wmem_max) << c.pages << " pages";
		EXPECT_EQ(sysctl_tcp_rmem[0], 4096);
		EXPECT_EQ(sysctl_tcp_rmem[1], 87380);
		EXPECT_EQ(sysctl_tcp_rmem[2], c.rmem_max) << c.pages << " pages";
	}
}

TEST(TcpMemory, PressureCountedOnEntryOnly)
{
	tcp_test_net ns;
	tcp_test_sock s;
	// The counter is read from this test's own namespace, so the socket must point at it.
	s.conn->sk.net = ns.net.get();
	tcp_memory_pressure = 0;
	tcp_enter_memory_pressure(s.sk());
	tcp_enter_memory_pressure(s.sk());
	EXPECT_EQ(tcp_memory_pressure, 1);
	EXPECT_EQ(ns.netstat(NET_MIB_TCPMEMORYPRESSURES), 1u);
	tcp_memory_pressure = 0;
}

TEST(TcpDeferAccept, ShiftInSixtyFourBitsReadsBackBounded)
{
	struct Case {
		int seconds;
		u8 stored;
		int reads;
	} cases[] = {
		{0, 0, 0},   {-5, 0, 0},  {1, 1, 3},  {3, 1, 3}, {4, 2, 6}, {10, 3, 12},
		{1610612736, 30, 1610612736}, {2147483647, 31, 2147483647},
	};
	for (const Case &c : cases) {
		// A stored n reads back as 3 << (n - 1) seconds, and the smallest n that covers the
		// request is kept: 10 s needs n = 3, which reads 12. At n = 31 the value 3 << 30 no longer
		// fits an int, so it reads as 2147483647.
		u8 stored = tcp_defer_accept_from_seconds(c.seconds);
		EXPECT_EQ(stored, c.stored) << c.seconds << " s";
		EXPECT_EQ(tcp_defer_accept_to_seconds(stored), c.reads) << c.seconds << " s";
	}
	EXPECT_EQ(tcp_defer_accept_to_seconds(33), 2147483647);
	EXPECT_EQ(tcp_defer_accept_to_seconds(255), 2147483647);
}

} // namespace
