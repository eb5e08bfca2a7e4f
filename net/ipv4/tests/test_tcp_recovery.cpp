// Loss recovery through the ACK engine: entering fast recovery on Reno's
// third duplicate and on forward acknowledgement, undoing a needless
// reduction, F-RTO after a timeout, and CWR on an ECN echo.
#include <gtest/gtest.h>
#include "tcp_ack_fakes.h"

namespace {

int slow_ack(ack_conn &c, ack_segment &a) { return tcp_ack_process(c.sk(), a.get(), TCP_ACKF_SLOW_PATH); }

TEST(TcpRecovery, RenoThirdDuplicateAckStartsRecovery)
{
	ack_conn conn(10);
	struct tcp_connection *tp = conn.tp();
	struct Step {
		u32 sacked, lost;
		u8 state;
		u32 ssthresh, cwnd;
		int walks;
	} steps[] = {
		{1, 0, TCP_CA_Disorder, 0x7fffffff, 10, 0},
		{2, 0, TCP_CA_Disorder, 0x7fffffff, 10, 0},
		{3, 1, TCP_CA_Recovery, 5, 7, 1}, // sacked + 1 > reordering; flight 6 + 1
	};
	int n = 1;
	for (const Step &s : steps) {
		ack_segment dup(tp->send_wl1, conn.isn, 65535);
		EXPECT_EQ(slow_ack(conn, dup), 1);
		EXPECT_EQ(tp->sacked_segs, s.sacked) << "duplicate " << n;
		EXPECT_EQ(tp->lost_segs, s.lost) << "duplicate " << n;
		EXPECT_EQ(tp->csk.cc_state, s.state) << "duplicate " << n;
		EXPECT_EQ(tp->ssthresh, s.ssthresh) << "duplicate " << n;
		EXPECT_EQ(tp->cwnd, s.cwnd) << "duplicate " << n;
		EXPECT_EQ(ack_fake::queue_walks, s.walks) << "duplicate " << n;
		n++;
	}
	EXPECT_EQ(TCP_SKB_CB(conn.buffer_at(conn.seg(0)))->sacked, TCPCB_LOST) << "the head is lost";
	EXPECT_EQ(conn.count(NET_MIB_TCPRENORECOVERY), 1u);
	EXPECT_EQ(conn.count(NET_MIB_TCPSACKRECOVERY), 0u);
	EXPECT_EQ(tp->recovery_point, tp->send_next);
	EXPECT_EQ(tp->undo_seq, conn.isn);
	EXPECT_EQ(tp->undo_ssthresh, 0x7fffffffu);
}

TEST(TcpRecovery, FackMarksFromTheHead)
{
	struct Case {
		int sacked_seg;
		u8 state;
		u32 lost;
	} cases[] = {
		{2, TCP_CA_Disorder, 0}, // fack_segs 3: not beyond reordering
		{3, TCP_CA_Recovery, 1}, // 4 - 3
		{6, TCP_CA_Recovery, 4}, // 7 - 3
	};
	for (const Case &c : cases) {
		ack_conn conn(10);
		struct tcp_connection *tp = conn.tp();
		tp->opts.sack_permitted = TCP_SACK_PERMITTED | TCP_SACK_FACK;
		ack_segment a(5000, conn.isn, 65535, {{conn.seg(c.sacked_seg), conn.seg(c.sacked_seg + 1)}});
		EXPECT_EQ(slow_ack(conn, a), 1);
		EXPECT_EQ(tp->fack_segs, (u32)c.sacked_seg + 1) << c.sacked_seg;
		EXPECT_EQ(tp->csk.cc_state, c.state) << c.sacked_seg;
		EXPECT_EQ(tp->lost_segs, c.lost) << c.sacked_seg;
		for (u32 i = 0; i < c.lost; i++)
			EXPECT_EQ(TCP_SKB_CB(conn.buffer_at(conn.seg((int)i)))->sacked, TCPCB_LOST) << c.sacked_seg;
		EXPECT_EQ(conn.count(NET_MIB_TCPSACKRECOVERY), c.state == TCP_CA_Recovery ? 1u : 0u) << c.sacked_seg;
		if (c.state == TCP_CA_Recovery) {
			EXPECT_EQ(tp->ssthresh, 5u) << c.sacked_seg;
		}
	}
}

TEST(TcpRecovery, LeavingAnEpisode)
{
	struct Case {
		const char *name;
		bool sack;
		u8 state;
		int acked_to; // segments; the recovery point is segment 3
		u8 state_after;
		u32 cwnd;
	} cases[] = {
		{"CWR holds at the recovery point", true, TCP_CA_CWR, 3, TCP_CA_CWR, 8},
		{"CWR ends when data above it is acknowledged", true, TCP_CA_CWR, 4, TCP_CA_Open, 5},
		{"with SACK, recovery ends at the recovery point", true, TCP_CA_Recovery, 3, TCP_CA_Open, 5},
		{"without SACK, recovery holds at the recovery point", false, TCP_CA_Recovery, 3, TCP_CA_Recovery, 8},
		{"without SACK, recovery ends above it", false, TCP_CA_Recovery, 4, TCP_CA_Open, 5},
	};
	for (const Case &c : cases) {
		ack_conn conn(10);
		struct tcp_connection *tp = conn.tp();
		tp->opts.sack_permitted = c.sack ? TCP_SACK_PERMITTED : 0;
		tp->csk.cc_state = c.state;
		tp->recovery_point = conn.seg(3);
		tp->cwnd = 8;
		tp->ssthresh = 5;
		ack_segment a(5000, conn.seg(c.acked_to), 65535);
		EXPECT_EQ(slow_ack(conn, a), 1) << c.name;
		EXPECT_EQ(tp->csk.cc_state, c.state_after) << c.name;
		EXPECT_EQ(tp->cwnd, c.cwnd) << c.name;
	}
}

TEST(TcpRecovery, UndoTable)
{
	// An episode that cut ssthresh from 20 to 5 after retransmitting
	// segment 0; the ACKs then show whether that was needless.
	struct Ack {
		int acked_to; // segment number the ACK acknowledges up to
		bool dsack_seg0;
	};
	struct Case {
		const char *name;
		u8 state;
		int recovery_point; // segment number
		bool stamps;        // the ACKs echo a time before the retransmission
		std::vector<Ack> acks;
		int undo_counter; // 0: none counted
		u32 ssthresh, cwnd;
		u8 state_after;
	} cases[] = {
		{"recovery ends, timestamps show the original arrived", TCP_CA_Recovery, 5, true, {{5, false}},
		 NET_MIB_TCPFULLUNDO, 20, 8, TCP_CA_Open},
		{"alert ends, a D-SACK shows the retransmission needless", TCP_CA_Disorder, 5, false,
		 {{5, false}, {5, true}}, NET_MIB_TCPDSACKUNDO, 20, 8, TCP_CA_Open},
		{"a partial ACK in recovery, timestamps", TCP_CA_Recovery, 10, true, {{3, false}}, NET_MIB_TCPPARTIALUNDO, 5,
		 8, TCP_CA_Recovery}, // rate halving keeps one beyond the flight
		{"loss, timestamps", TCP_CA_Loss, 10, true, {{1, false}}, NET_MIB_TCPLOSSUNDO, 20, 10, TCP_CA_Open},
		{"alert ends before the D-SACK: nothing proven yet", TCP_CA_Disorder, 5, false, {{5, false}}, 0, 5, 6,
		 TCP_CA_Disorder}, // the window grows in Alert
		{"recovery ends without proof: no undo", TCP_CA_Recovery, 5, false, {{5, false}}, 0, 5, 5, TCP_CA_Disorder},
	};
	for (const Case &c : cases) {
		ack_conn conn(10);
		struct tcp_connection *tp = conn.tp();
		tp->opts.sack_permitted = TCP_SACK_PERMITTED;
		tp->csk.cc_state = c.state;
		tp->recovery_point = conn.seg(c.recovery_point);
		tp->undo_seq = conn.isn;
		tp->undo_ssthresh = 20;
		tp->ssthresh = 5;
		tp->cwnd = 5;
		tp->unproven_retrans = 1;
		tp->first_retrans_time = (u32)jiffies - 10;
		TCP_SKB_CB(conn.buffer_at(conn.seg(0)))->sacked = TCPCB_EVER_RETRANS;
		if (c.state == TCP_CA_Loss) {
			conn.mark(1, 9, TCPCB_LOST);
			tp->csk.retransmits = 1;
		}
		if (c.stamps) {
			tp->opts.stamp_seen = 1;
			tp->opts.seg_tsecr = (u32)jiffies - 20;
		}
		u32 seq = 5000;
		for (const Ack &a : c.acks) {
			std::vector<std::pair<u32, u32>> blocks;
			if (a.dsack_seg0)
				blocks.push_back({conn.seg(0), conn.seg(1)});
			ack_segment seg(seq, conn.seg(a.acked_to), 65535, blocks);
			EXPECT_EQ(slow_ack(conn, seg), 1) << c.name;
		}
		for (int f : {NET_MIB_TCPFULLUNDO, NET_MIB_TCPDSACKUNDO, NET_MIB_TCPPARTIALUNDO, NET_MIB_TCPLOSSUNDO})
			EXPECT_EQ(conn.count(f), f == c.undo_counter ? 1u : 0u) << c.name << " counter " << f;
		EXPECT_EQ(tp->ssthresh, c.ssthresh) << c.name;
		EXPECT_EQ(tp->cwnd, c.cwnd) << c.name;
		EXPECT_EQ(tp->csk.cc_state, c.state_after) << c.name;
		if (c.undo_counter == NET_MIB_TCPLOSSUNDO) {
			EXPECT_EQ(tp->lost_segs, 0u) << c.name;
		}
	}
}

TEST(TcpRecovery, FrtoSpuriousTimeout)
{
	struct Case {
		const char *name;
		bool second_acks_new_data;
		int head_sendable;
		u8 state;
		u64 spurious;
	} cases[] = {
		{"two ACKs of new data: spurious, CWR", true, 1, TCP_CA_CWR, 1},
		{"then a duplicate: the timeout was real", false, 1, TCP_CA_Loss, 0},
		{"nothing new to send after the first: loss", true, 0, TCP_CA_Loss, 0},
	};
	for (const Case &c : cases) {
		ack_conn conn(10);
		struct tcp_connection *tp = conn.tp();
		struct sock *sk = conn.sk();
		ack_fake::head_sendable = c.head_sendable;
		// The retransmission timer: F-RTO, then the head again.
		ASSERT_EQ(tcp_frto_usable(sk), 1) << c.name;
		tcp_frto_start(sk);
		EXPECT_EQ(tp->frto_step, 1) << c.name;
		EXPECT_EQ(tp->csk.cc_state, TCP_CA_Disorder) << c.name;
		EXPECT_EQ(tp->ssthresh, 5u) << c.name;
		EXPECT_EQ(tp->frto_high, tp->send_next) << c.name;
		struct skbuff *head = conn.buffer_at(conn.seg(0));
		TCP_SKB_CB(head)->sacked |= TCPCB_RETRANS;
		tp->retrans_segs = 1;
		tp->unproven_retrans = 1;
		tp->first_retrans_time = (u32)jiffies;

		ack_segment first(5000, conn.seg(2), 65535);
		EXPECT_EQ(slow_ack(conn, first), 1) << c.name;
		ack_segment second(5000, conn.seg(c.second_acks_new_data ? 3 : 2), 65535);
		EXPECT_EQ(slow_ack(conn, second), 1) << c.name;
		EXPECT_EQ(tp->csk.cc_state, c.state) << c.name;
		EXPECT_EQ(conn.count(NET_MIB_TCPSPURIOUSRTOS), c.spurious) << c.name;
		EXPECT_EQ(tp->frto_step, 0) << c.name;
		if (c.state == TCP_CA_Loss) {
			EXPECT_EQ(tp->lost_segs, tp->unacked_segs) << c.name;
		}
	}
}

TEST(TcpRecovery, TimeoutWithoutFrtoEntersLoss)
{
	ack_conn conn(6);
	struct tcp_connection *tp = conn.tp();
	tp->opts.sack_permitted = TCP_SACK_PERMITTED;
	conn.mark(3, 3, TCPCB_SACKED_ACKED);
	tcp_enter_loss_state(conn.sk(), 0);
	EXPECT_EQ(tp->csk.cc_state, TCP_CA_Loss);
	EXPECT_EQ(tp->cwnd, 1u);
	EXPECT_EQ(tp->ssthresh, 5u);
	EXPECT_EQ(tp->lost_segs, 5u) << "all but the SACKed one";
	EXPECT_EQ(tp->sacked_segs, 1u);
	EXPECT_EQ(tp->undo_seq, conn.isn);
	EXPECT_EQ(tp->recovery_point, tp->send_next);
}

TEST(TcpRecovery, EcnEchoEntersCwrOncePerWindow)
{
	ack_conn conn(10);
	struct tcp_connection *tp = conn.tp();
	tp->ecn_bits = TCP_ECN_OK;
	ack_segment echo(5000, conn.seg(1), 65535, {}, true);
	EXPECT_EQ(slow_ack(conn, echo), 1);
	EXPECT_EQ(tp->csk.cc_state, TCP_CA_CWR);
	EXPECT_EQ(tp->ssthresh, 5u);
	EXPECT_EQ(tp->undo_ssthresh, 0u) << "an ECN reduction is never undone";
	EXPECT_TRUE(tp->ecn_bits & TCP_ECN_QUEUE_CWR) << "the next data segment carries CWR";
	EXPECT_EQ(tp->recovery_point, tp->send_next);
	EXPECT_TRUE(ack_fake::retransmitted.empty());

	tp->ssthresh = 4; // a second cut would overwrite this
	ack_segment again(5000, conn.seg(2), 65535, {}, true);
	EXPECT_EQ(slow_ack(conn, again), 1);
	EXPECT_EQ(tp->csk.cc_state, TCP_CA_CWR);
	EXPECT_EQ(tp->ssthresh, 4u);
	EXPECT_TRUE(ack_fake::retransmitted.empty());
}

TEST(TcpRecovery, LostMtuProbeLowersTheCeilingInsteadOfRecovering)
{
	struct Case {
		const char *name;
		int probe_at; // segment the probe starts at
		u8 state;
		int search_high, probe_size;
	} cases[] = {
		{"the probe heads the queue", 0, TCP_CA_Disorder, 279, 0},
		{"the hole is below the probe", 1, TCP_CA_Recovery, 1500, 280},
	};
	for (const Case &c : cases) {
		ack_conn conn(10);
		struct tcp_connection *tp = conn.tp();
		tp->csk.mtup.mtup_search_high = 1500;
		tp->csk.mtup.mtup_probe_size = 280;
		tp->mtu_probe_start = conn.seg(c.probe_at);
		for (int n = 0; n < 3; n++) {
			ack_segment dup(tp->send_wl1, conn.isn, 65535);
			EXPECT_EQ(slow_ack(conn, dup), 1) << c.name;
		}
		EXPECT_EQ(tp->csk.cc_state, c.state) << c.name;
		EXPECT_EQ(tp->csk.mtup.mtup_search_high, c.search_high) << c.name;
		EXPECT_EQ(tp->csk.mtup.mtup_probe_size, c.probe_size) << c.name;
		bool probe_lost = c.state == TCP_CA_Disorder;
		EXPECT_EQ(ack_fake::simple_retransmits, probe_lost ? 1 : 0) << c.name;
		EXPECT_EQ(tp->cwnd, probe_lost ? 11u : 7u) << c.name << ": one more, or the recovery's halving";
		EXPECT_EQ(tp->ssthresh, probe_lost ? 0x7fffffffu : 5u) << c.name;
		EXPECT_EQ(conn.count(NET_MIB_TCPRENORECOVERY), probe_lost ? 0u : 1u) << c.name;
	}
}

} // namespace
