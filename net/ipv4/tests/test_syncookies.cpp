// SYN cookies under a fixed secret: the MSS they carry, how long they
// live, the listener's window and the grants carried in the timestamp.
#include <gtest/gtest.h>
#include <net/ip.h>
#include "tcp_fakes.h"

namespace {

// The addresses and ports are passed in one fixed order (peer, local, peer port, local port) to
// both syncookie_make and syncookie_check. The order has to match, because a cookie is accepted
// only for the connection it was made for.
constexpr u32 peer = 0x0a000001, local = 0x0a000002;
constexpr u16 peer_port = 40000, local_port = 8080;
constexpr u32 peer_isn = 0xfffffff0; // the sum wraps

struct Syncookies : ::testing::Test {
	void SetUp() override
	{
		// Known secrets make every run produce the same cookies. The factor 17 gives the second
		// secret other words than the first as long as a secret has no more than 17 words, and the
		// + 1 keeps word 0 from being zero.
		for (int s = 0; s < 2; s++)
			for (int i = 0; i < SYNCOOKIE_SECRET_WORDS; i++)
				syncookie_secret[s][i] = 0x9e3779b9u * (u32)(s * 17 + i + 1);
	}
	// The MSS goes in and out through the reference: afterwards it holds the table value that the
	// cookie can carry. Callers that still need the original must pass a copy.
	u32 cookie(u16 &mss, u32 minute)
	{
		return syncookie_make(peer, local, peer_port, local_port, peer_isn, &mss, minute);
	}
	// Returns the MSS recovered from the cookie, or 0 when it is refused. The port can be
	// overridden to present a cookie from a different connection.
	u16 check(u32 cookie, u32 minute, u16 port = peer_port)
	{
		return syncookie_check(peer, local, port, local_port, peer_isn, cookie, minute);
	}
};

TEST_F(Syncookies, MssIsCarriedAsTheTableValueBelowIt)
{
	// Values between table entries round down, as 1400 does to 1024. Below the smallest entry the
	// result is raised instead, 40 becoming 64, and anything above the largest is cut to 4312.
	struct Case {
		u16 mss, encoded;
	} cases[] = {{1460, 1460}, {1400, 1024}, {536, 536}, {40, 64}, {9000, 4312}, {64, 64}, {65535, 4312}};
	for (const Case &c : cases) {
		u16 mss = c.mss;
		u32 ck = cookie(mss, 77);
		EXPECT_EQ(mss, c.encoded) << "MSS " << c.mss;
		EXPECT_EQ(check(ck, 77), c.encoded) << "MSS " << c.mss << " comes back";
	}
}

TEST_F(Syncookies, LifetimeAndForgery)
{
	u16 mss = 1460;
	const u32 n = 0x1ff; // the minute's top byte wraps in the cookie
	u32 ck = cookie(mss, n);
	struct Case {
		u32 minute;
		u16 mss;
	} cases[] = {{n, 1460}, {n + 1, 1460}, {n + 3, 1460}, {n + 4, 0}, {n - 1, 0}, {n + 256, 0}};
	for (const Case &c : cases)
		EXPECT_EQ(check(ck, c.minute), c.mss) << "minute n + " << (int)(c.minute - n);
	EXPECT_EQ(check(ck, n, peer_port + 1), 0) << "another connection's cookie";
	EXPECT_EQ(check(ck ^ 0x100000, n), 0) << "a changed hash bit";
	EXPECT_EQ(syncookie_minute(59999), 0u);
	EXPECT_EQ(syncookie_minute(60000), 1u);
}

TEST_F(Syncookies, ListenerWindow)
{
	tcp_test_sock listener;
	listener.conn->synq_overflow_time = 500000;
	EXPECT_TRUE(syncookie_window_open(listener.sk(), 500000 + 3000));
	EXPECT_FALSE(syncookie_window_open(listener.sk(), 500000 + 3001));
}

TEST(SyncookieStamp, GrantsInTheLowBits)
{
	// The grants fill the low nine bits: send scale in bits 0 to 3, receive scale in bits 4 to 7,
	// SACK in bit 8. Scales 3 and 2 with SACK give 0x123. At 0x1005 the result 0x1123 would lie
	// ahead of the clock, so the upper part drops by 0x200 and gives 0x0f23.
	struct Case {
		const char *what;
		unsigned long now;
		int scale_ok;
		u8 send_scale, recv_scale;
		int sack;
		u32 stamp;
	} cases[] = {
		{"fits below the clock", 0x11ff, 1, 3, 2, 1, 0x1123},
		{"would lie ahead: one step back", 0x1005, 1, 3, 2, 1, 0x0f23},
		{"no scaling granted", 0x1fff, 0, 3, 2, 1, 0x1f00},
		{"nothing granted", 0x1234, 0, 0, 0, 0, 0x1200},
	};
	for (const Case &c : cases) {
		u32 ts = syncookie_stamp_value(c.now, c.scale_ok, c.send_scale, c.recv_scale, c.sack);
		EXPECT_EQ(ts, c.stamp) << c.what;
		EXPECT_LE(ts, (u32)c.now) << c.what;
	}
}

TEST(SyncookieStamp, EchoDecoded)
{
	struct Case {
		u32 tsecr;
		u8 send_scale, recv_scale, sack, scale_ok;
	} cases[] = {
		{0x123, 3, 2, 1, 1},
		{0xabc0e00, 0, 0, 0, 0},
		{0x00f, 14, 0, 0, 1}, // the peer asks more than any SYN may
		{0x1f0, 0, 15, 1, 1},
	};
	for (const Case &c : cases) {
		struct tcp_rx_options opts = {};
		opts.seg_tsecr = c.tsecr;
		// These start out nonzero so that the check below can tell cleared fields from fields
		// nobody touched.
		opts.dsack = 1;
		opts.sack_blocks_sent = 2;
		opts.sack_block_count = 1;
		cookie_check_timestamp(&opts);
		EXPECT_EQ(opts.send_scale, c.send_scale) << std::hex << c.tsecr;
		EXPECT_EQ(opts.recv_scale, c.recv_scale) << std::hex << c.tsecr;
		EXPECT_EQ(opts.sack_permitted, c.sack) << std::hex << c.tsecr;
		EXPECT_EQ(opts.scale_ok, c.scale_ok) << std::hex << c.tsecr;
		if (c.sack) {
			EXPECT_EQ(opts.dsack + opts.sack_blocks_sent + opts.sack_block_count, 0)
				<< "SACK state starts empty";
		}
	}
}

// A listener's namespace with counters, and one segment to hand over.
struct CookieSegments : Syncookies {
	tcp_test_net ns;
	tcp_test_sock listener;
	alignas(8) unsigned char frame[40] = {};
	struct skbuff skb = {};
	struct iphdr *iph = (struct iphdr *)frame;
	struct tcphdr *th = (struct tcphdr *)(frame + 20);
	void SetUp() override
	{
		// The override hides the base SetUp, so the secrets are installed only through this call.
		Syncookies::SetUp();
		listener.conn->sk.net = ns.net.get();
		skb.head = skb.data = frame;
		skb.net_hdr_off = 0;
		skb.trans_hdr_off = 20;
		iph->saddr = __builtin_bswap32(0xc0000201);
		iph->daddr = __builtin_bswap32(0xc0000202);
		th->source = __builtin_bswap16(40000);
		th->dest = __builtin_bswap16(8080);
		// This is 500 ticks into minute 3. Adding 3001 ticks stays in the same minute, so the late
		// case below is refused by the listener's window and not by the cookie's age.
		jiffies = 3 * 60000 + 500;
		sysctl_tcp_syncookies = 1;
	}
	void TearDown() override { sysctl_tcp_syncookies = 0; }
	u64 count(int field) { return ns.netstat(field); }
	void ack(u32 seq, u32 ack_seq)
	{
		th->syn = 0;
		th->ack = 1;
		th->seq = __builtin_bswap32(seq);
		th->ack_seq = __builtin_bswap32(ack_seq);
	}
};

TEST_F(CookieSegments, SynThenFinalAck)
{
	th->syn = 1;
	th->seq = __builtin_bswap32(0xfffffffe);
	u16 mss = 1400;
	u32 isn = syncookie_v4_isn(listener.sk(), &skb, &mss);
	EXPECT_EQ(mss, 1024);
	EXPECT_EQ(listener.conn->synq_overflow_time, jiffies);
	EXPECT_EQ(count(NET_MIB_SYNCOOKIESSENT), 1u);

	ack(0xffffffff, isn + 1);
	EXPECT_EQ(syncookie_v4_check(listener.sk(), &skb), 1024);
	EXPECT_EQ(count(NET_MIB_SYNCOOKIESRECV), 1u);

	// The failure counts are running totals over the rows, so the order of the rows matters. A
	// result of 0 is a refused cookie and adds one; -1 means no cookie was examined and leaves the
	// count alone.
	struct Case {
		const char *what;
		u32 seq, ack_seq;
		unsigned long later;
		int syncookies, ack_flag, result;
		u64 failed;
	} cases[] = {
		{"another peer sequence", 0x1000, isn + 1, 0, 1, 1, 0, 1},
		{"a forged cookie", 0xffffffff, isn + 1 + 0x100000, 0, 1, 1, 0, 2},
		{"more than 3 s after the last cookie", 0xffffffff, isn + 1, 3001, 1, 1, 0, 3},
		{"cookies off: the listener's own path", 0xffffffff, isn + 1, 0, 0, 1, -1, 3},
		{"no ACK flag", 0xffffffff, isn + 1, 0, 1, 0, -1, 3},
	};
	// Each row's delay counts from the moment the cookie was sent, not from the previous row's
	// clock.
	unsigned long sent = jiffies;
	for (const Case &c : cases) {
		jiffies = sent + c.later;
		sysctl_tcp_syncookies = c.syncookies;
		ack(c.seq, c.ack_seq);
		th->ack = c.ack_flag;
		EXPECT_EQ(syncookie_v4_check(listener.sk(), &skb), c.result) << c.what;
		EXPECT_EQ(count(NET_MIB_SYNCOOKIESFAILED), c.failed) << c.what;
		EXPECT_EQ(count(NET_MIB_SYNCOOKIESRECV), 1u) << c.what;
	}
}

} // namespace
