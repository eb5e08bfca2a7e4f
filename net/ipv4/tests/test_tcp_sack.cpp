// The SACK scoreboard: which blocks are believed and which segments they
// tag, D-SACK detection, splitting a buffer at a block's edge, reordering,
// Reno's duplicate ACKs and lost marking with forward acknowledgement.
#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include "tcp_ack_fakes.h"

namespace {

// One letter per segment: S SACKed, L lost, . neither.
std::string board(ack_conn &c, int segs)
{
	std::string out;
	for (int i = 0; i < segs; i++) {
		u8 bits = TCP_SKB_CB(c.buffer_at(c.seg(i)))->sacked;
		out += bits & TCPCB_SACKED_ACKED ? 'S' : bits & TCPCB_LOST ? 'L' : '.';
	}
	return out;
}

struct counted {
	int field;
	u64 n;
};

TEST(TcpSack, TaggingTable)
{
	// Blocks are in segment numbers of a ten-segment flight starting at
	// send_unacked; negative numbers lie below it.
	struct Case {
		const char *name;
		std::vector<int> groups;
		std::vector<std::pair<int, int>> blocks; // [first, end) segment numbers
		u32 undo_seq_segs_below; // 0: no undo window
		int end_extra;           // bytes added to the last block's end
		bool split_fails;
		int flag;
		const char *board;
		std::vector<counted> counts;
		int unproven; // unproven_retrans after, from 1
	} cases[] = {
		{"a plain block", {}, {{3, 5}}, 0, 0, false, 0xa0, "...SS.....", {}, 1},
		{"D-SACK below send_unacked, undo window open", {}, {{-1, 0}}, 2, 0, false, 0x800, "..........",
		 {{NET_MIB_TCPDSACKRECV, 1}, {NET_MIB_TCPDSACKIGNOREDOLD, 1}}, 0},
		{"D-SACK below send_unacked, no undo window", {}, {{-1, 0}}, 0, 0, false, 0x800, "..........",
		 {{NET_MIB_TCPDSACKRECV, 1}, {NET_MIB_TCPDSACKIGNOREDNOUNDO, 1}}, 0},
		{"D-SACK below send_unacked, then a plain block", {}, {{-1, 0}, {6, 7}}, 0, 0, false, 0x8a0, "......S...",
		 {{NET_MIB_TCPDSACKRECV, 1}, {NET_MIB_TCPDSACKIGNOREDNOUNDO, 1}}, 0},
		{"first block contained in the second", {}, {{4, 5}, {3, 6}}, 0, 0, false, 0x8a0, "...SSS....",
		 {{NET_MIB_TCPDSACKOFORECV, 1}}, 1},
		{"[x, x)", {}, {{3, 3}}, 0, 0, false, 0, "..........", {{NET_MIB_TCPSACKDISCARD, 1}}, 1},
		{"reversed", {}, {{5, 3}}, 0, 0, false, 0, "..........", {{NET_MIB_TCPSACKDISCARD, 1}}, 1},
		{"past send_next", {}, {{8, 10}}, 0, 1, false, 0, "..........", {{NET_MIB_TCPSACKDISCARD, 1}}, 1},
		{"a good block beside a bad one", {}, {{8, 10}, {2, 3}}, 0, 1, false, 0xa0, "..S.......",
		 {{NET_MIB_TCPSACKDISCARD, 1}}, 1},
		{"half a buffer: split", {2, 4, 4}, {{2, 4}}, 0, 0, false, 0xa0, "..SS......", {}, 1},
		{"the upper half of a buffer: split", {2, 4, 4}, {{3, 6}}, 0, 0, false, 0xa0, "...SSS....", {}, 1},
		{"no memory to split: nothing tagged", {2, 4, 4}, {{3, 6}}, 0, 0, true, 0x80, "..........", {}, 1},
	};
	for (const Case &c : cases) {
		ack_conn conn(10, c.groups);
		struct tcp_connection *tp = conn.tp();
		tp->opts.sack_permitted = TCP_SACK_PERMITTED;
		tp->unproven_retrans = 1;
		if (c.undo_seq_segs_below)
			tp->undo_seq = conn.isn - c.undo_seq_segs_below * conn.mss;
		ack_fake::split_fails = c.split_fails;
		std::vector<std::pair<u32, u32>> blocks;
		for (const auto &b : c.blocks)
			blocks.push_back({conn.seg(b.first), conn.seg(b.second)});
		blocks[0].second += (u32)c.end_extra;
		ack_segment a(5000, conn.isn, 65535, blocks);
		int flag = tcp_sack_tag_queue(conn.sk(), a.get(), conn.isn);
		EXPECT_EQ(flag, c.flag) << c.name;
		EXPECT_EQ(board(conn, 10), c.board) << c.name;
		u32 tagged = (u32)std::count(c.board, c.board + 10, 'S');
		EXPECT_EQ(tp->sacked_segs, tagged) << c.name;
		for (const counted &k : c.counts)
			EXPECT_EQ(conn.count(k.field), k.n) << c.name << " counter " << k.field;
		for (int f : {NET_MIB_TCPDSACKRECV, NET_MIB_TCPDSACKOFORECV, NET_MIB_TCPSACKDISCARD,
			      NET_MIB_TCPDSACKIGNOREDOLD, NET_MIB_TCPDSACKIGNOREDNOUNDO}) {
			bool named = false;
			for (const counted &k : c.counts)
				named |= k.field == f;
			if (!named) {
				EXPECT_EQ(conn.count(f), 0u) << c.name << " counter " << f;
			}
		}
		EXPECT_EQ(tp->unproven_retrans, c.unproven) << c.name;
		EXPECT_EQ(tcp_left_out(tp) <= tp->unacked_segs, true) << c.name;
	}
}

TEST(TcpSack, RepeatedBlocksTagNothingNew)
{
	ack_conn conn(10);
	struct tcp_connection *tp = conn.tp();
	tp->opts.sack_permitted = TCP_SACK_PERMITTED;
	ack_segment first(5000, conn.isn, 65535, {{conn.seg(3), conn.seg(5)}, {conn.seg(7), conn.seg(8)}});
	EXPECT_EQ(tcp_sack_tag_queue(conn.sk(), first.get(), conn.isn) & TCP_ACKF_NEW_SACKED, TCP_ACKF_NEW_SACKED);
	ack_segment again(5000, conn.isn, 65535, {{conn.seg(7), conn.seg(8)}, {conn.seg(3), conn.seg(5)}});
	EXPECT_EQ(tcp_sack_tag_queue(conn.sk(), again.get(), conn.isn) & TCP_ACKF_NEW_SACKED, 0);
	EXPECT_EQ(tp->sacked_segs, 3u);
	EXPECT_EQ(tp->fack_segs, 8u);
	EXPECT_EQ(board(conn, 10), "...SS..S..");
	// A grown block tags only what is new.
	ack_segment grown(5000, conn.isn, 65535, {{conn.seg(3), conn.seg(6)}, {conn.seg(7), conn.seg(8)}});
	EXPECT_EQ(tcp_sack_tag_queue(conn.sk(), grown.get(), conn.isn) & TCP_ACKF_NEW_SACKED, TCP_ACKF_NEW_SACKED);
	EXPECT_EQ(board(conn, 10), "...SSS.S..");
	EXPECT_EQ(tp->sacked_segs, 4u);
}

TEST(TcpSack, DsackOfARetransmissionProvesIt)
{
	ack_conn conn(10);
	struct tcp_connection *tp = conn.tp();
	tp->opts.sack_permitted = TCP_SACK_PERMITTED;
	tp->undo_seq = conn.isn;
	tp->unproven_retrans = 1;
	conn.mark(2, 2, TCPCB_RETRANS);
	// The retransmission of segment 2 arrived twice: a D-SACK inside the
	// SACKed block that covers it.
	ack_segment a(5000, conn.isn, 65535, {{conn.seg(2), conn.seg(3)}, {conn.seg(2), conn.seg(4)}});
	int flag = tcp_sack_tag_queue(conn.sk(), a.get(), conn.isn);
	EXPECT_TRUE(flag & TCP_ACKF_DSACK);
	EXPECT_EQ(tp->unproven_retrans, 0);
	EXPECT_EQ(tp->retrans_segs, 0u) << "no longer believed in flight";
	EXPECT_EQ(board(conn, 10), "..SS......");
	EXPECT_TRUE(tp->opts.sack_permitted & TCP_SACK_DSACK_SEEN);
}

TEST(TcpSack, DsackAcrossSendUnackedInsideTheUndoWindow)
{
	ack_conn conn(10);
	struct tcp_connection *tp = conn.tp();
	tp->opts.sack_permitted = TCP_SACK_PERMITTED;
	tp->undo_seq = conn.isn - 2 * conn.mss;
	tp->unproven_retrans = 1;
	TCP_SKB_CB(conn.buffer_at(conn.seg(0)))->sacked = TCPCB_EVER_RETRANS;
	ack_segment a(5000, conn.isn, 65535, {{conn.seg(-1), conn.seg(1)}});
	EXPECT_EQ(tcp_sack_tag_queue(conn.sk(), a.get(), conn.isn), 0x8a0);
	EXPECT_EQ(board(conn, 10), "S.........");
	EXPECT_EQ(tp->unproven_retrans, 0) << "the retransmission of segment 0 was needless";
	EXPECT_EQ(conn.count(NET_MIB_TCPDSACKRECV), 1u);
	EXPECT_EQ(conn.count(NET_MIB_TCPDSACKIGNOREDOLD), 0u);
}

TEST(TcpSack, LateHoleRaisesReorderingAndTurnsFackOff)
{
	ack_conn conn(10);
	struct tcp_connection *tp = conn.tp();
	tp->opts.sack_permitted = TCP_SACK_PERMITTED | TCP_SACK_FACK;
	ack_segment high(5000, conn.isn, 65535, {{conn.seg(8), conn.seg(9)}});
	tcp_sack_tag_queue(conn.sk(), high.get(), conn.isn);
	EXPECT_EQ(tp->fack_segs, 9u);
	EXPECT_EQ(tp->reordering, 3);
	// Segment 2, sent once, arrives after segment 8: six segments reordered.
	ack_segment hole(5000, conn.isn, 65535, {{conn.seg(2), conn.seg(3)}, {conn.seg(8), conn.seg(9)}});
	tcp_sack_tag_queue(conn.sk(), hole.get(), conn.isn);
	EXPECT_EQ(tp->reordering, 7);
	EXPECT_EQ(conn.count(NET_MIB_TCPFACKREORDER), 1u);
	EXPECT_FALSE(tcp_is_fack(tp));
}

TEST(TcpSack, RenoDuplicatesBeyondTheFlightRaiseReordering)
{
	ack_conn conn(4);
	struct tcp_connection *tp = conn.tp();
	for (int i = 0; i < 5; i++)
		tcp_reno_dupack_count(conn.sk());
	EXPECT_EQ(tp->sacked_segs, 3u) << "one hole stays";
	EXPECT_EQ(tp->reordering, 4);
	EXPECT_EQ(conn.count(NET_MIB_TCPRENOREORDER), 1u);
}

TEST(TcpSack, BlocksFromAPeerWithoutSackAreIgnored)
{
	ack_conn conn(10);
	struct tcp_connection *tp = conn.tp();
	ack_segment a(tp->send_wl1, conn.isn, 65535, {{conn.seg(3), conn.seg(5)}});
	EXPECT_EQ(tcp_ack_process(conn.sk(), a.get(), TCP_ACKF_SLOW_PATH), 1);
	EXPECT_EQ(board(conn, 10), "..........");
	EXPECT_EQ(tp->sacked_segs, 1u) << "counted as a duplicate ACK";
}

TEST(TcpSack, RetransmissionOvertakenBySackedDataIsLostAgain)
{
	struct Case {
		const char *name;
		int sent_with_next; // send_next, in segments, when segment 0 was retransmitted
		u32 retrans_segs;
		u64 lost_again;
		u32 low_mark; // segments
	} cases[] = {
		{"sent before the SACKed segment", 3, 0, 1, 3},
		{"sent after it: still in flight", 8, 1, 0, 8},
	};
	for (const Case &c : cases) {
		ack_conn conn(10);
		struct tcp_connection *tp = conn.tp();
		tp->opts.sack_permitted = TCP_SACK_PERMITTED | TCP_SACK_FACK;
		tp->csk.cc_state = TCP_CA_Recovery;
		tp->recovery_point = tp->send_next;
		conn.mark(0, 0, TCPCB_LOST | TCPCB_RETRANS);
		TCP_SKB_CB(conn.buffer_at(conn.seg(0)))->ack_number = conn.seg(c.sent_with_next);
		tp->retrans_low_mark = conn.seg(c.sent_with_next);
		ack_segment a(5000, conn.isn, 65535, {{conn.seg(5), conn.seg(6)}});
		tcp_sack_tag_queue(conn.sk(), a.get(), conn.isn);
		EXPECT_EQ(tp->retrans_segs, c.retrans_segs) << c.name;
		EXPECT_EQ(tp->lost_segs, 1u) << c.name << ": lost once, not twice";
		EXPECT_EQ(conn.count(NET_MIB_TCPLOSTRETRANSMIT), c.lost_again) << c.name;
		EXPECT_EQ(tp->retrans_low_mark, conn.seg(c.low_mark)) << c.name;
		EXPECT_EQ(board(conn, 10), "L....S....") << c.name;
	}
}

TEST(TcpSack, MarkLostFromHead)
{
	struct Case {
		const char *name;
		u8 sack; // sack_permitted
		std::vector<int> groups;
		const char *sacked_before;
		int n;
		const char *board;
	} cases[] = {
		{"FACK counts every segment", TCP_SACK_PERMITTED | TCP_SACK_FACK, {}, "....S.S...", 4, "LLLLS.S..."},
		{"SACK counts only the SACKed", TCP_SACK_PERMITTED, {}, "..S.S.S...", 2, "LLSLSLS..."},
		{"Reno splits a buffer to lose exactly n", 0, {3, 3, 4}, "..........", 2, "LL........"},
	};
	for (const Case &c : cases) {
		ack_conn conn(10, c.groups);
		struct tcp_connection *tp = conn.tp();
		tp->opts.sack_permitted = c.sack;
		tp->recovery_point = tp->send_next;
		for (int i = 0; i < 10; i++)
			if (c.sacked_before[i] == 'S')
				conn.mark(i, i, TCPCB_SACKED_ACKED);
		tcp_mark_lost_from_head(conn.sk(), c.n);
		EXPECT_EQ(board(conn, 10), c.board) << c.name;
		EXPECT_EQ(tp->lost_segs, (u32)std::count(c.board, c.board + 10, 'L')) << c.name;
	}
}

} // namespace
