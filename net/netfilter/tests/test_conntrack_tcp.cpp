// The TCP tracker on crafted segments: every cell of both transition
// tables, the four window bounds, option parsing, the timeouts it picks,
// reopening and the out-of-sync SYN-ACK.
#include <gtest/gtest.h>
#include <quarn/jiffies.h>
#include <quarn/string.h>
#include <string>
#include <vector>
#include "../nf_conntrack_tcp_internal.h"

namespace {

// Drives the TCP tracker with hand-built segments and checks what it returns, what it leaves in
// the connection and what it asks of the core. The core functions it calls are fakes that write to
// one shared record, rec, which a test clears before the step it wants to look at. The usual path
// is tcp_conntrack_new on the opening segment, then that segment and the later ones through send,
// in order, since states and window bounds build on what came before. handshake does this for the
// tests that need an established connection.
struct recorded {
	std::vector<std::string> logged;
	std::vector<unsigned long> refreshed; // timeouts, in jiffies
	int kills = 0;
	bool kill_succeeds = true;
} rec;

} // namespace

extern "C" {
volatile unsigned long jiffies; // the refresh test reads it; its connections are never confirmed
int nf_conntrack_checksum = 1;
int nf_ct_log_invalid = 255;
void nf_ct_log_invalid_packet(u8 proto, int family, const struct skbuff *skb, const char *msg)
{
	rec.logged.push_back(msg);
}
bool nf_ct_checksum_due(int family, unsigned int hooknum) { return false; }
u16 nf_ct_checksum(struct skbuff *skb, int family, unsigned int dataoff, u8 protocol) { return 0; }
const void *nf_ct_header_copy(const struct skbuff *skb, unsigned int off, unsigned int len, void *buf)
{
	return nullptr; // the segments are linear: only a short one gets here
}
void __nf_ct_refresh_acct(struct nf_conn *ct, enum conntrack_info info, const struct skbuff *skb,
			  unsigned long extra_jiffies, int do_acct)
{
	rec.refreshed.push_back(extra_jiffies);
}
int __nf_ct_kill_acct(struct nf_conn *ct, enum conntrack_info info, const struct skbuff *skb, int do_acct)
{
	rec.kills++;
	// False stands for a connection that could not be killed, which turns the reopening of a
	// TIME_WAIT connection into a drop.
	return rec.kill_succeeds;
}
int seq_printf(struct seq_file *m, const char *fmt, ...) { return 0; }
int proc_dointvec(struct ctl_table *, int, struct file *, void *, size_t *, long long *) { return 0; }
int proc_dointvec_jiffies(struct ctl_table *, int, struct file *, void *, size_t *, long long *) { return 0; }
}

namespace {

enum : u8 { FIN = TCPF_FIN, SYN = TCPF_SYN, RST = TCPF_RST, ACK = TCPF_ACK, URG = TCPF_URG, PSH = TCPF_PSH };

// One segment: header, options, payload; the packet starts at the header.
struct segment {
	struct skbuff skb = {};
	unsigned char bytes[128] = {};
	segment(u8 flags, u32 seq, u32 ack, u16 win, std::vector<u8> opts = {}, unsigned int payload = 0)
	{
		// The data offset counts 32-bit words, so the options are padded with zeros, which end an
		// option list: six bytes become eight, the header 28 bytes and the offset 7, stored as
		// 0x70.
		while (opts.size() % 4)
			opts.push_back(0);
		unsigned int hdr = 20 + (unsigned int)opts.size();
		bytes[0] = 0x9c, bytes[1] = 0x40, bytes[2] = 0x00, bytes[3] = 0x50;
		put32(4, seq);
		put32(8, ack);
		bytes[12] = (u8)((hdr / 4) << 4);
		bytes[13] = flags;
		bytes[14] = (u8)(win >> 8), bytes[15] = (u8)win;
		for (size_t i = 0; i < opts.size(); i++)
			bytes[20 + i] = opts[i];
		// The packet points into this object. A copy still points at the bytes of the segment it
		// was copied from, so that one must outlive the copy, as syn does when it is passed to
		// send.
		skb.head = skb.data = bytes;
		// The payload is only counted in the length and its bytes stay zero; header and payload
		// together have to fit into bytes.
		skb.len = hdr + payload;
		skb.tail = skb.end = skb.len;
	}
	void put32(int at, u32 v)
	{
		for (int i = 0; i < 4; i++)
			bytes[at + i] = (u8)(v >> (24 - 8 * i));
	}
	void doff(unsigned int words) { bytes[12] = (u8)(words << 4); }
};

struct TcpTracker : ::testing::Test {
	struct nf_conn ct = {};
	void SetUp() override
	{
		// The fixture's connection is new for each test, but the record and the two settings are
		// globals that another test may have changed.
		rec = {};
		nf_ct_tcp_loose = 1;
		nf_ct_tcp_be_liberal = 0;
	}
	// The packet as the connection's original (0) or reply (1) side sends it.
	int send(int dir, segment s)
	{
		enum conntrack_info info = dir ? CT_ESTABLISHED_REPLY : CT_ESTABLISHED;
		int ret = tcp_conntrack_packet(&ct, &s.skb, 0, info, 2, 0);
		// Set after the tracker has run, so the first reply is judged with the bit still clear;
		// ResetAsFirstReplyKillsAtOnce depends on that. A refused or dropped reply, with a result
		// of 0 or below, doesn't count.
		if (dir && ret > 0)
			nf_ct_set_bit(&ct, CT_SEEN_REPLY_BIT);
		return ret;
	}
	// Client 1000, server 5000, both windows 8192.
	void handshake()
	{
		segment syn(SYN, 1000, 0, 8192);
		// tcp_conntrack_new sets up the windows from the SYN but leaves the state at NONE; the
		// same SYN must go through send as well to reach SYN_SENT.
		ASSERT_TRUE(tcp_conntrack_new(&ct, &syn.skb, 0));
		ASSERT_EQ(send(0, syn), 1);
		ASSERT_EQ(send(1, segment(SYN | ACK, 5000, 1001, 8192)), 1);
		ASSERT_EQ(send(0, segment(ACK, 1001, 5001, 8192)), 1);
		ASSERT_EQ(ct.proto_state.tcp.state, TCP_CONNTRACK_ESTABLISHED);
	}
};

TEST_F(TcpTracker, HandshakeGoesThroughItsStatesAndAssuresOnTheThirdPacket)
{
	segment syn(SYN, 1000, 0, 8192);
	ASSERT_TRUE(tcp_conntrack_new(&ct, &syn.skb, 0));
	EXPECT_EQ(ct.proto_state.tcp.state, TCP_CONNTRACK_NONE);
	EXPECT_EQ(send(0, syn), 1);
	EXPECT_EQ(ct.proto_state.tcp.state, TCP_CONNTRACK_SYN_SENT);
	EXPECT_EQ(send(1, segment(SYN | ACK, 5000, 1001, 8192)), 1);
	EXPECT_EQ(ct.proto_state.tcp.state, TCP_CONNTRACK_SYN_RECV);
	EXPECT_FALSE(nf_ct_test_bit(&ct, CT_ASSURED_BIT));
	EXPECT_EQ(send(0, segment(ACK, 1001, 5001, 8192)), 1);
	EXPECT_EQ(ct.proto_state.tcp.state, TCP_CONNTRACK_ESTABLISHED);
	EXPECT_TRUE(nf_ct_test_bit(&ct, CT_ASSURED_BIT));
	EXPECT_EQ(rec.refreshed, (std::vector<unsigned long>{120 * HZ, 60 * HZ, 432000 * HZ}));
}

// Expected new state from every state for every flag class, per direction
// (TCP_CONNTRACK_MAX: refused as invalid; IGNORE: passed, state kept).
constexpr u8 IV = TCP_CONNTRACK_MAX, IG = TCP_CONNTRACK_IGNORE;
constexpr u8 SS = TCP_CONNTRACK_SYN_SENT, SR = TCP_CONNTRACK_SYN_RECV, ES = TCP_CONNTRACK_ESTABLISHED,
	     FW = TCP_CONNTRACK_FIN_WAIT, CW = TCP_CONNTRACK_CLOSE_WAIT, LA = TCP_CONNTRACK_LAST_ACK,
	     TW = TCP_CONNTRACK_TIME_WAIT, CL = TCP_CONNTRACK_CLOSE;
// Indexed by direction, flag class and old state. The rows follow class_flags and the columns the
// numbers of the states, so a new state needs a column in every row. Example:
// [0][2][TCP_CONNTRACK_ESTABLISHED], a FIN from the original side, gives FIN_WAIT.
const u8 expected_cells[2][6][10] = {
	{
		{SS, SS, IG, IG, IG, IG, IG, IG, IG, IV}, // SYN (TW, CL: ignored without a close or RST before)
		{IV, IV, IV, IV, IV, IV, IV, IV, IV, IV}, // SYN-ACK
		{IV, IV, FW, FW, LA, LA, LA, TW, CL, IV}, // FIN
		{ES, IV, ES, ES, CW, CW, TW, TW, CL, IV}, // ACK
		{IV, CL, CL, CL, CL, CL, CL, CL, CL, IV}, // RST
		{IV, IV, IV, IV, IV, IV, IV, IV, IV, IV}, // none
	},
	{
		{IV, IV, IV, IV, IV, IV, IV, IV, IV, IV},
		{IV, SR, SR, IG, IG, IG, IG, IG, IG, IV},
		{IV, IV, FW, FW, LA, LA, LA, TW, CL, IV},
		{IV, IG, SR, ES, CW, CW, TW, TW, CL, IV},
		{IV, CL, CL, CL, CL, CL, CL, CL, CL, IV},
		{IV, IV, IV, IV, IV, IV, IV, IV, IV, IV},
	},
};
const u8 class_flags[6] = {SYN, SYN | ACK, FIN | ACK, ACK, RST | ACK, 0};

TEST_F(TcpTracker, EveryCellOfBothTransitionTables)
{
	nf_ct_tcp_be_liberal = 1; // the window model is not under test here
	for (int dir = 0; dir < 2; dir++) {
		for (int cls = 0; cls < 6; cls++) {
			for (u8 state = 0; state < TCP_CONNTRACK_MAX; state++) {
				ct = {};
				// Without this bit an RST from the reply side would count as the first answer and
				// kill the connection instead of moving it to CLOSE.
				nf_ct_set_bit(&ct, CT_SEEN_REPLY_BIT);
				ct.proto_state.tcp.state = state;
				// No earlier segment is remembered; after an ignored SYN, a SYN-ACK could end in a
				// kill instead of the listed result.
				ct.proto_state.tcp.prev_index = TCP_NONE_SET;
				for (auto &w : ct.proto_state.tcp.windows)
					w = {.end = 1, .max_end = 100000, .max_win = 65535};
				rec = {};
				int ret = send(dir, segment(class_flags[cls], 1, 1, 1000));
				u8 want = expected_cells[dir][cls][state];
				SCOPED_TRACE("dir " + std::to_string(dir) + " class " + std::to_string(cls) + " state " +
					     tcp_conntrack_names[state]);
				if (want == IV) {
					EXPECT_EQ(ret, -NF_ACCEPT);
					EXPECT_EQ(ct.proto_state.tcp.state, state);
					EXPECT_EQ(rec.logged, std::vector<std::string>{"nf_ct_tcp: invalid state "});
				} else if (want == IG) {
					EXPECT_EQ(ret, NF_ACCEPT);
					EXPECT_EQ(ct.proto_state.tcp.state, state);
					EXPECT_TRUE(rec.refreshed.empty());
				} else {
					EXPECT_EQ(ret, NF_ACCEPT);
					EXPECT_EQ(ct.proto_state.tcp.state, want);
					ASSERT_EQ(rec.refreshed.size(), 1u);
					EXPECT_EQ(rec.refreshed[0], tcp_state_timeouts[want]);
				}
			}
		}
	}
}

struct bound_case {
	const char *name;
	u32 seq, ack;
	unsigned int payload;
	const char *message;
};

TEST_F(TcpTracker, EachWindowBoundRefusesWithItsMessage)
{
	// The offsets are far larger than the 8192-byte windows. 1001u - 100000u wraps to 4294868297,
	// which the tracker has to take as 98999 before zero, so behind the window and not ahead of
	// it.
	const bound_case cases[] = {
		{"seq past the receiver's window", 1001 + 200000, 5001, 10,
		 "nf_ct_tcp: SEQ is over the upper bound (over the window of the receiver) "},
		{"data already acknowledged long ago", 1001u - 100000u, 5001, 10,
		 "nf_ct_tcp: SEQ is under the lower bound (already ACKed data retransmitted) "},
		{"ack of data never sent", 1001, 5001 + 100000, 0,
		 "nf_ct_tcp: ACK is over the upper bound (ACKed data not seen yet) "},
		{"ack far behind", 1001, 5001u - 100000u, 0,
		 "nf_ct_tcp: ACK is under the lower bound (possible overly delayed ACK) "},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ct = {};
		handshake();
		rec = {};
		struct conntrack_tcp_state before = ct.proto_state.tcp;
		EXPECT_EQ(send(0, segment(ACK | PSH, c.seq, c.ack, 8192, {}, c.payload)), -NF_ACCEPT);
		EXPECT_EQ(rec.logged, std::vector<std::string>{c.message});
		EXPECT_TRUE(rec.refreshed.empty());
		// A refused segment must leave the whole tracking state as it was, or it would shift the
		// bounds for the segments after it.
		EXPECT_EQ(memcmp(&before, &ct.proto_state.tcp, sizeof(before)), 0);
		// In liberal mode the same segment passes. Strict mode has to be back before the next
		// case, which expects a refusal.
		nf_ct_tcp_be_liberal = 1;
		EXPECT_EQ(send(0, segment(ACK | PSH, c.seq, c.ack, 8192, {}, c.payload)), NF_ACCEPT);
		nf_ct_tcp_be_liberal = 0;
	}
}

TEST_F(TcpTracker, WindowScaleAboveFourteenIsFourteenAndOneSidedScaleIsDropped)
{
	// Window scale (kind 3, length 3) with a shift of 15, a NOP, then SACK-permitted (kind 4,
	// length 2). The largest shift TCP allows is 14.
	segment syn(SYN, 1000, 0, 8192, {3, 3, 15, 1, 4, 2});
	ASSERT_TRUE(tcp_conntrack_new(&ct, &syn.skb, 0));
	EXPECT_EQ(ct.proto_state.tcp.windows[0].scale, 14);
	EXPECT_EQ(ct.proto_state.tcp.windows[0].flags, CT_TCP_FLAG_WINDOW_SCALE | CT_TCP_FLAG_SACK_PERM);
	ASSERT_EQ(send(0, syn), 1);
	// The answer carries no scale: neither side scales.
	ASSERT_EQ(send(1, segment(SYN | ACK, 5000, 1001, 8192)), 1);
	EXPECT_EQ(ct.proto_state.tcp.windows[0].scale, 0);
	EXPECT_EQ(ct.proto_state.tcp.windows[1].scale, 0);

	ct = {};
	ASSERT_TRUE(tcp_conntrack_new(&ct, &syn.skb, 0));
	ASSERT_EQ(send(0, syn), 1);
	ASSERT_EQ(send(1, segment(SYN | ACK, 5000, 1001, 8192, {1, 3, 3, 2})), 1);
	EXPECT_EQ(ct.proto_state.tcp.windows[0].scale, 14);
	EXPECT_EQ(ct.proto_state.tcp.windows[1].scale, 2);
}

// Both sides offered a scale (client 3, server 7): a later window of the
// server's, raw 500, allows the client 500 << 7 = 64000 bytes past the
// acknowledgement; SYN windows are taken unscaled.
TEST_F(TcpTracker, LaterWindowsAreShiftedByTheSendersScale)
{
	segment syn(SYN, 1000, 0, 500, {3, 3, 3});
	ASSERT_TRUE(tcp_conntrack_new(&ct, &syn.skb, 0));
	ASSERT_EQ(send(0, syn), 1);
	ASSERT_EQ(send(1, segment(SYN | ACK, 5000, 1001, 500, {1, 3, 3, 7})), 1);
	ASSERT_EQ(send(0, segment(ACK, 1001, 5001, 500)), 1);
	// This is the server's first segment after its SYN-ACK; its raw 500 is shifted and moves the
	// client's limit to 1001 + 64000 = 65001.
	ASSERT_EQ(send(1, segment(ACK, 5001, 1001, 500)), 1);
	EXPECT_EQ(ct.proto_state.tcp.windows[0].scale, 3);
	EXPECT_EQ(ct.proto_state.tcp.windows[1].scale, 7);
	rec = {};
	// The bound applies to the segment's first byte, not its last: 65002 is refused, while 65001
	// passes below even with ten bytes of payload.
	EXPECT_EQ(send(0, segment(ACK | PSH, 1001 + 64000 + 1, 5001, 500, {}, 10)), -NF_ACCEPT);
	EXPECT_EQ(rec.logged,
		  std::vector<std::string>{"nf_ct_tcp: SEQ is over the upper bound (over the window of the receiver) "});
	EXPECT_EQ(send(0, segment(ACK | PSH, 1001 + 40 * 1024, 5001, 500, {}, 10)), NF_ACCEPT);
	EXPECT_EQ(send(0, segment(ACK | PSH, 1001 + 64000, 5001, 500, {}, 10)), NF_ACCEPT);
}

// The same handshake, but no later segment from the server yet: its
// SYN-ACK's raw window 500 is all the client may send past the
// acknowledgement, not 500 << 7.
TEST_F(TcpTracker, SynAckWindowIsTakenUnscaled)
{
	segment syn(SYN, 1000, 0, 500, {3, 3, 3});
	ASSERT_TRUE(tcp_conntrack_new(&ct, &syn.skb, 0));
	ASSERT_EQ(send(0, syn), 1);
	ASSERT_EQ(send(1, segment(SYN | ACK, 5000, 1001, 500, {1, 3, 3, 7})), 1);
	ASSERT_EQ(send(0, segment(ACK, 1001, 5001, 500)), 1);
	ASSERT_EQ(ct.proto_state.tcp.windows[1].scale, 7);
	rec = {};
	// The limit is 1001 + 500 = 1501: 2001 is over it, and 1401 below is not. A window shifted by
	// 7 would let both through.
	EXPECT_EQ(send(0, segment(ACK | PSH, 1001 + 1000, 5001, 500, {}, 10)), -NF_ACCEPT);
	EXPECT_EQ(rec.logged,
		  std::vector<std::string>{"nf_ct_tcp: SEQ is over the upper bound (over the window of the receiver) "});
	EXPECT_EQ(send(0, segment(ACK | PSH, 1001 + 400, 5001, 500, {}, 10)), NF_ACCEPT);
}

TEST_F(TcpTracker, OptionRunningPastTheHeaderIsNotRead)
{
	// NOP, then a scale option claiming 4 bytes where 3 remain.
	segment syn(SYN, 1000, 0, 8192, {1, 3, 4, 7});
	ASSERT_TRUE(tcp_conntrack_new(&ct, &syn.skb, 0));
	EXPECT_EQ(ct.proto_state.tcp.windows[0].scale, 0);
	EXPECT_EQ(ct.proto_state.tcp.windows[0].flags, 0);
	// A length below 2 ends the walk before the SACK-permitted option.
	segment zero(SYN, 1000, 0, 8192, {8, 1, 4, 2});
	ASSERT_TRUE(tcp_conntrack_new(&ct, &zero.skb, 0));
	EXPECT_EQ(ct.proto_state.tcp.windows[0].flags, 0);
}

TEST_F(TcpTracker, HighestSackTakesTheFurthestRightEdge)
{
	struct tcp_segment seg = {};
	// Two NOPs, then a SACK option (kind 5) of 18 bytes with the blocks 0x1000-0x2000 and
	// 0x3000-0x2800. The second has its left edge above its right one, so reading left edges too
	// would give 0x3000 instead of 0x2800.
	const u8 opts[] = {1, 1, 5, 18, 0, 0, 0x10, 0, 0, 0, 0x20, 0, 0, 0, 0x30, 0, 0, 0, 0x28, 0};
	seg.optlen = sizeof(opts);
	seg.opts = opts;
	EXPECT_EQ(tcp_highest_sack(&seg, 0x1000), 0x2800u);
	EXPECT_EQ(tcp_highest_sack(&seg, 0x3000), 0x3000u);
	// The timestamp-only layout is never searched.
	const u8 ts[] = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
	seg.optlen = sizeof(ts);
	seg.opts = ts;
	EXPECT_EQ(tcp_highest_sack(&seg, 7), 7u);
}

TEST_F(TcpTracker, FourthIdenticalAckCapsTheTimeout)
{
	handshake();
	rec = {};
	for (int i = 0; i < 4; i++)
		ASSERT_EQ(send(0, segment(ACK, 1001, 5001, 4000)), 1);
	// The window of 4000 differs from the handshake's 8192, so the first of the four counts as new
	// and the other three as repeats. The third repeat brings the timeout down to 300 seconds.
	EXPECT_EQ(ct.proto_state.tcp.retransmits, 3);
	EXPECT_EQ(rec.refreshed,
		  (std::vector<unsigned long>{432000 * HZ, 432000 * HZ, 432000 * HZ, 300 * HZ}));
}

TEST_F(TcpTracker, UnacknowledgedDataShortensTheTimeoutUntilAcked)
{
	handshake();
	rec = {};
	ASSERT_EQ(send(0, segment(ACK | PSH, 1001, 5001, 8192, {}, 10)), 1);
	EXPECT_TRUE(ct.proto_state.tcp.windows[0].flags & CT_TCP_FLAG_DATA_UNACKNOWLEDGED);
	// 1011 = 1001 + 10 covers all the data sent, which clears the flag and brings the long timeout
	// back.
	ASSERT_EQ(send(1, segment(ACK, 5001, 1011, 8192)), 1);
	EXPECT_FALSE(ct.proto_state.tcp.windows[0].flags & CT_TCP_FLAG_DATA_UNACKNOWLEDGED);
	EXPECT_EQ(rec.refreshed, (std::vector<unsigned long>{300 * HZ, 432000 * HZ}));
}

TEST_F(TcpTracker, SynInTimeWaitReopensAfterAClose)
{
	handshake();
	// A FIN takes up one sequence number, so the two sides acknowledge 1002 and 5002.
	ASSERT_EQ(send(0, segment(FIN | ACK, 1001, 5001, 8192)), 1);
	ASSERT_EQ(send(1, segment(FIN | ACK, 5001, 1002, 8192)), 1);
	ASSERT_EQ(send(0, segment(ACK, 1002, 5002, 8192)), 1);
	ASSERT_EQ(ct.proto_state.tcp.state, TCP_CONNTRACK_TIME_WAIT);
	EXPECT_TRUE(ct.proto_state.tcp.windows[0].flags & CT_TCP_FLAG_CLOSE_INIT);
	rec = {};
	// The old connection is killed and -NF_REPEAT hands the SYN back to be tracked afresh. The
	// fake kill leaves ct as it is, so the same SYN can be sent again with the kill failing.
	EXPECT_EQ(send(0, segment(SYN, 90000, 0, 8192)), -NF_REPEAT);
	EXPECT_EQ(rec.kills, 1);
	rec.kill_succeeds = false;
	EXPECT_EQ(send(0, segment(SYN, 90000, 0, 8192)), NF_DROP);
}

TEST_F(TcpTracker, SynAckAnsweringAnIgnoredSynKillsTheSession)
{
	handshake();
	rec = {};
	// A new SYN on the established connection is ignored but remembered.
	EXPECT_EQ(send(0, segment(SYN, 70000, 0, 8192)), NF_ACCEPT);
	EXPECT_EQ(rec.logged, std::vector<std::string>{"nf_ct_tcp: invalid packet ignored "});
	// 70001 is the remembered SYN's sequence number plus one, so the server is answering that SYN,
	// and the tracked connection no longer matches what the two sides are doing.
	EXPECT_EQ(send(1, segment(SYN | ACK, 9000, 70001, 8192)), NF_DROP);
	EXPECT_EQ(rec.kills, 1);
	EXPECT_EQ(rec.logged.back(), "nf_ct_tcp: killing out of sync session ");
}

TEST_F(TcpTracker, WhatMayStartAConnection)
{
	segment ack(ACK, 1000, 2000, 8192);
	nf_ct_tcp_loose = 0;
	EXPECT_FALSE(tcp_conntrack_new(&ct, &ack.skb, 0));
	nf_ct_tcp_loose = 1;
	ASSERT_TRUE(tcp_conntrack_new(&ct, &ack.skb, 0));
	// Picked up in the middle, the connection has shown no SYN and so no window scales; both sides
	// are marked liberal because their windows can't be judged.
	EXPECT_EQ(ct.proto_state.tcp.windows[0].flags, CT_TCP_FLAG_SACK_PERM | CT_TCP_FLAG_BE_LIBERAL);
	EXPECT_EQ(ct.proto_state.tcp.windows[1].flags, CT_TCP_FLAG_SACK_PERM | CT_TCP_FLAG_BE_LIBERAL);
	EXPECT_EQ(send(0, ack), 1);
	EXPECT_EQ(ct.proto_state.tcp.state, TCP_CONNTRACK_ESTABLISHED);
	// Loose pickup is still on here, yet neither a SYN-ACK nor an RST may open a connection.
	segment synack(SYN | ACK, 1000, 2000, 8192);
	EXPECT_FALSE(tcp_conntrack_new(&ct, &synack.skb, 0));
	segment rst(RST, 1000, 0, 0);
	EXPECT_FALSE(tcp_conntrack_new(&ct, &rst.skb, 0));
}

TEST_F(TcpTracker, ResetAsFirstReplyKillsAtOnce)
{
	segment syn(SYN, 1000, 0, 8192);
	ASSERT_TRUE(tcp_conntrack_new(&ct, &syn.skb, 0));
	ASSERT_EQ(send(0, syn), 1);
	rec = {};
	// No reply has been seen so far. The RST itself passes, but the connection is killed at once
	// instead of being refreshed with the timeout of CLOSE.
	EXPECT_EQ(send(1, segment(RST | ACK, 0, 1001, 0)), NF_ACCEPT);
	EXPECT_EQ(rec.kills, 1);
	EXPECT_TRUE(rec.refreshed.empty());
}

struct header_case {
	const char *name;
	u8 flags;
	unsigned int doff; // header words; 0: as built
	unsigned int len;  // bytes of the packet; 0: as built
	const char *message;
};

TEST_F(TcpTracker, HeaderChecksRefuseWithTheirMessages)
{
	// Rows with a null message must pass. An offset of 4 words is 16 bytes, below the 20 of a bare
	// header; 6 words are 24, more than the 20 the packet has.
	const header_case cases[] = {
		{"shorter than a header", ACK, 0, 19, "nf_ct_tcp: short packet "},
		{"data offset 4", ACK, 4, 0, "nf_ct_tcp: truncated/malformed packet "},
		{"data offset past the end", ACK, 6, 0, "nf_ct_tcp: truncated/malformed packet "},
		{"SYN with FIN", SYN | FIN, 0, 0, "nf_ct_tcp: invalid TCP flag combination "},
		{"no flags", 0, 0, 0, "nf_ct_tcp: invalid TCP flag combination "},
		{"FIN alone", FIN, 0, 0, "nf_ct_tcp: invalid TCP flag combination "},
		{"valid: FIN ACK URG PSH", FIN | ACK | URG | PSH, 0, 0, nullptr},
		{"valid: SYN URG", SYN | URG, 0, 0, nullptr},
		{"valid: RST", RST, 0, 0, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		rec = {};
		segment s(c.flags, 1, 1, 1);
		if (c.doff)
			s.doff(c.doff);
		if (c.len)
			s.skb.len = c.len;
		enum conntrack_info info;
		int ret = tcp_conntrack_error(&s.skb, 0, &info, 2, 0);
		if (c.message) {
			EXPECT_EQ(ret, -NF_ACCEPT);
			EXPECT_EQ(rec.logged, std::vector<std::string>{c.message});
		} else {
			EXPECT_EQ(ret, NF_ACCEPT);
			EXPECT_TRUE(rec.logged.empty());
		}
	}
}

} // namespace
