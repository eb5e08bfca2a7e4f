// Data queueing: in-order and out-of-order placement with the SACK and
// D-SACK blocks it leaves, FIN in and out of order, urgent pointers, and
// collapsing under memory pressure without losing a byte.
#include <gtest/gtest.h>
#include "tcp_rcv_fakes.h"

namespace {

using blocks = std::vector<std::pair<u32, u32>>;

// Sequence numbers start at 1000, and each payload byte is the low eight bits of its own sequence
// number, so bytes lost or moved while queueing can be found. tcp_data_enqueue takes over the
// segment put() builds.
struct TcpQueue : ::testing::Test, tcp_rcv_fixture {
	void put(u32 seq, u32 len, u8 flags = TCPHDR_ACK) { tcp_data_enqueue(sk, segment(seq, len, flags)); }
};

TEST_F(TcpQueue, ReverseOrderSegmentsThenHolesFilled)
{
	put(1400, 100);
	put(1250, 100);
	put(1100, 100);
	// Blocks are listed with the latest arrival first, which here happens to be ascending order.
	EXPECT_EQ(sack_blocks(), (blocks{{1100, 1200}, {1250, 1350}, {1400, 1500}}));
	EXPECT_EQ(tp->opts.sack_blocks_sent, 3);
	// Header prediction is off while a hole exists, so segments take the full path that looks at
	// the out-of-order queue.
	EXPECT_EQ(tp->pred_word, 0u);
	EXPECT_EQ(tp->recv_next, 1000u);

	// Fills 1000-1100, and the waiting 1100-1200 follows at once, so recv_next jumps by 200 and
	// the block for that range disappears.
	put(1000, 100);
	EXPECT_EQ(tp->recv_next, 1200u);
	EXPECT_EQ(sack_blocks(), (blocks{{1250, 1350}, {1400, 1500}}));
	put(1200, 50);
	EXPECT_EQ(tp->recv_next, 1350u);
	EXPECT_EQ(sack_blocks(), (blocks{{1400, 1500}}));
	put(1350, 50);
	EXPECT_EQ(tp->recv_next, 1500u);
	EXPECT_TRUE(skb_queue_empty(&tp->ofo_queue));
	EXPECT_EQ(tp->opts.sack_block_count, 0);
	EXPECT_EQ(queued_bytes_intact(), 500u);
	EXPECT_NE(tp->pred_word, 0u) << "prediction back on with the holes gone";
}

// Follows one segment that overlaps two queued ones in different ways, then one that brings
// nothing new.
TEST_F(TcpQueue, OverlapReportsDsackAndFreesCoveredSegments)
{
	put(1100, 100);
	put(1300, 100);
	put(1450, 50);
	put(1150, 270); // overlaps 1100-1200's tail, covers 1300-1400
	EXPECT_TRUE(tp->opts.dsack);
	// The block names the first repeated range, 1150-1200. The covered 1300-1400 does not touch it
	// and is not merged in, as one block can only describe one range.
	EXPECT_EQ(tp->dsack_block.start_seq, 1150u);
	EXPECT_EQ(tp->dsack_block.end_seq, 1200u);
	EXPECT_EQ(ext(NET_MIB_TCPDSACKOFOSENT), 1u);
	// 1300-1400 is gone; what stays is 1100-1200, the new data up to 1420 and 1450-1500.
	EXPECT_EQ(skb_queue_len(&tp->ofo_queue), 3u);
	EXPECT_EQ(sack_blocks(), (blocks{{1100, 1420}, {1450, 1500}}));
	EXPECT_EQ(tp->opts.sack_blocks_sent, 3) << "two SACK blocks and the D-SACK block";

	// Fills the hole below 1100, so everything up to 1420 moves to the receive queue and 1450-1500
	// waits on alone.
	put(1000, 100);
	EXPECT_EQ(tp->recv_next, 1420u);
	EXPECT_EQ(queued_bytes_intact(), 420u);
	EXPECT_EQ(sack_blocks(), (blocks{{1450, 1500}}));

	// wholly inside what is queued out of order: freed, reported as D-SACK
	put(1460, 20);
	EXPECT_EQ(tp->dsack_block.start_seq, 1460u);
	EXPECT_EQ(tp->dsack_block.end_seq, 1480u);
	EXPECT_EQ(skb_queue_len(&tp->ofo_queue), 1u);
}

TEST_F(TcpQueue, ContinuingTheHighestSegmentWidensTheNewestBlock)
{
	put(1100, 100);
	put(1200, 100);
	EXPECT_EQ(sack_blocks(), (blocks{{1100, 1300}}));
	// Opens a second block at 1400-1410. The next segment, 1300-1400, extends the first block
	// until it meets this one, and the two have to become a single block.
	put(1400, 10);
	put(1300, 100); // joins both neighbours
	EXPECT_EQ(sack_blocks(), (blocks{{1100, 1410}}));
	EXPECT_EQ(tp->opts.sack_blocks_sent, 1);
}

TEST_F(TcpQueue, FifthDisjointRangeForgetsTheOldestBlock)
{
	for (u32 seq : {1100u, 1200u, 1300u, 1400u, 1500u})
		put(seq, 10);
	// Four blocks are kept, newest first, so the one for 1100-1110 falls out.
	EXPECT_EQ(sack_blocks(), (blocks{{1500, 1510}, {1400, 1410}, {1300, 1310}, {1200, 1210}}));
	EXPECT_EQ(skb_queue_len(&tp->ofo_queue), 5u) << "the data stays queued";
}

TEST_F(TcpQueue, WithoutSackNoBlocksAreKept)
{
	tp->opts.sack_permitted = 0;
	put(1100, 100);
	// An exact repeat: it is freed like any duplicate, but without SACK there is no way to report
	// it.
	put(1100, 100);
	EXPECT_EQ(tp->opts.sack_block_count, 0);
	EXPECT_FALSE(tp->opts.dsack);
	EXPECT_EQ(skb_queue_len(&tp->ofo_queue), 1u);
}

TEST_F(TcpQueue, ZeroWindowAndOutOfWindowSegmentsAreDroppedWithAnAckScheduled)
{
	struct Case {
		const char *name;
		// The edge is exclusive: with recv_next 1000 and a window of 100, sequence 1100 is the
		// first one outside.
		u32 window, seq;
	} cases[] = {{"window closed", 0, 1000}, {"past the window's edge", 100, 1100}};
	for (const Case &c : cases) {
		tp->recv_window = c.window;
		// Cleared so that the second case has to schedule its own ACK.
		inet_csk(sk)->ack_state.ack_pending = 0;
		put(c.seq, 10);
		EXPECT_EQ(tp->recv_next, 1000u) << c.name;
		EXPECT_TRUE(skb_queue_empty(&sk->recv_queue)) << c.name;
		EXPECT_TRUE(skb_queue_empty(&tp->ofo_queue)) << c.name;
		EXPECT_TRUE(inet_csk(sk)->ack_state.ack_pending & ICSK_ACK_SCHED) << c.name;
	}
}

// Bytes 1050-1100 of the second segment are already queued. They are reported as a duplicate, and
// the segment adds the 50 bytes up to 1150.
TEST_F(TcpQueue, PartialSegmentKeepsOnlyTheNewBytes)
{
	put(1000, 100);
	put(1050, 100);
	EXPECT_EQ(tp->recv_next, 1150u);
	EXPECT_EQ(tp->dsack_block.start_seq, 1050u);
	EXPECT_EQ(tp->dsack_block.end_seq, 1100u);
	EXPECT_EQ(queued_bytes_intact(), 150u);
}

TEST_F(TcpQueue, FinInOrderClosesTheReceiveSideAndDropsDataBeyondIt)
{
	put(1200, 100); // after the FIN to come
	put(1000, 100, TCPHDR_ACK | TCPHDR_FIN);
	// The FIN takes a sequence number of its own: 1000 + 100 + 1.
	EXPECT_EQ(tp->recv_next, 1101u);
	EXPECT_EQ(sk->state, TCP_CLOSE_WAIT);
	EXPECT_EQ(inet_csk(sk)->ack_state.ack_pingpong, 1);
	EXPECT_TRUE(sk->shutdown & RCV_SHUTDOWN);
	EXPECT_TRUE(test_bit(SOCK_DONE, &sk->flags));
	EXPECT_EQ(rcv_calls.state_change, 1);
	// Nothing valid can follow the FIN, so the segment at 1200 is discarded together with its SACK
	// block.
	EXPECT_TRUE(skb_queue_empty(&tp->ofo_queue));
	EXPECT_EQ(tp->opts.sack_block_count, 0);
	EXPECT_EQ(queued_bytes_intact(), 100u);
}

TEST_F(TcpQueue, FinOutOfOrderTakesEffectWhenTheHoleFills)
{
	put(1100, 50, TCPHDR_ACK | TCPHDR_FIN);
	// The FIN waits in the out-of-order queue with its data. Acting on it now would close the
	// stream before bytes 1000-1100 have arrived.
	EXPECT_EQ(sk->state, TCP_ESTABLISHED);
	put(1000, 100);
	EXPECT_EQ(tp->recv_next, 1151u);
	EXPECT_EQ(sk->state, TCP_CLOSE_WAIT);
	EXPECT_EQ(queued_bytes_intact(), 150u);
}

// A FIN in FIN_WAIT1 means both sides are closing, so it goes to CLOSING and is acknowledged at
// once. In FIN_WAIT2 it ends the connection for this socket, hence the done call. A repeat in
// CLOSE_WAIT changes nothing, and a listener logs the event and keeps its state.
TEST(TcpFin, ByState)
{
	struct Case {
		int state, after, ack_now, done;
		const char *message;
	} cases[] = {
		{TCP_ESTABLISHED, TCP_CLOSE_WAIT, 0, 0, ""},
		{TCP_SYN_RECV, TCP_CLOSE_WAIT, 0, 0, ""},
		{TCP_CLOSE_WAIT, TCP_CLOSE_WAIT, 0, 0, ""},
		{TCP_FIN_WAIT1, TCP_CLOSING, 1, 0, ""},
		{TCP_FIN_WAIT2, TCP_CLOSE, 1, 1, ""},
		{TCP_LISTEN, TCP_LISTEN, 0, 0, "<3>tcp_fin: Impossible, sk->sk_state=10\n"},
	};
	for (const Case &c : cases) {
		tcp_rcv_fixture f;
		f.sk->state = (u8)c.state;
		struct skbuff *skb = f.segment(1000, 0, TCPHDR_ACK | TCPHDR_FIN);
		// Called directly, without the queueing that would normally lead here, so the segment
		// stays with the test and is freed below.
		tcp_fin(skb, f.sk, tcp_hdr(skb));
		kfree_skb(skb);
		EXPECT_EQ(f.sk->state, c.after) << c.state;
		EXPECT_EQ(rcv_calls.ack_now, c.ack_now) << c.state;
		EXPECT_EQ(rcv_calls.done, c.done) << c.state;
		EXPECT_EQ(rcv_calls.last_printk, c.message) << c.state;
	}
}

TEST_F(TcpQueue, UrgentPointers)
{
	auto urgent = [&](u32 seq, u32 len, u16 ptr, u8 flags = TCPHDR_ACK | TCPHDR_URG) {
		struct skbuff *skb = segment(seq, len, flags, {}, 0xffff, ptr);
		// The urgent pointer has to be looked at first, because tcp_data_enqueue takes the segment
		// away.
		tcp_urgent_input(sk, skb, tcp_hdr(skb));
		tcp_data_enqueue(sk, skb);
	};
	// the byte before the pointer is the urgent one
	urgent(1000, 10, 5);
	// 1000 + 5 - 1. The state then holds that byte's value, which in these payloads is the low
	// part of 1004.
	EXPECT_EQ(tp->rcv_urg_seq, 1004u);
	EXPECT_EQ(tp->urg_state, TCP_URG_VALID | (1004 & 0xff));
	EXPECT_EQ(rcv_calls.sigurg, 1);
	EXPECT_EQ(tp->pred_word, 0u);

	// into data already received (a retransmission): ignored
	urgent(1005, 5, 2);
	// This pointer names byte 1006, below recv_next at 1010, so no further signal is sent.
	EXPECT_EQ(rcv_calls.sigurg, 1);
	EXPECT_EQ(tp->rcv_urg_seq, 1004u);

	// two announced in a row: only the second stays pending
	urgent(1010, 10, 100);
	urgent(1020, 10, 200);
	EXPECT_EQ(rcv_calls.sigurg, 3);
	// The pointers name 1010 + 100 - 1 = 1109 and then 1020 + 200 - 1 = 1219. Each sends its own
	// signal, and the later mark replaces the earlier one.
	EXPECT_EQ(tp->rcv_urg_seq, 1219u);
	EXPECT_EQ(tp->urg_state, TCP_URG_NOTYET);

	// a segment just past the mark (the byte's own is still missing): none
	// of its header bytes is taken for the urgent byte
	urgent(1225, 10, 0, TCPHDR_ACK);
	EXPECT_EQ(tp->urg_state, TCP_URG_NOTYET);
	// the byte arrives
	urgent(1030, 200, 0, TCPHDR_ACK);
	EXPECT_EQ(tp->urg_state, TCP_URG_VALID | (1219 & 0xff));
	// The segment covers 1030-1230 and so includes byte 1219; the piece queued earlier at
	// 1225-1235 then carries recv_next on to 1235.
	EXPECT_EQ(tp->recv_next, 1235u);
}

// The pointer names 1990 + 5 - 1 = 1994, which the reader has passed at 2000, so neither a mark
// nor a signal may result.
TEST_F(TcpQueue, UrgentPointerIntoReadDataIsIgnored)
{
	tp->recv_next = tp->read_seq = 2000;
	struct skbuff *skb = segment(1990, 10, TCPHDR_ACK | TCPHDR_URG, {}, 0xffff, 5);
	tcp_urgent_input(sk, skb, tcp_hdr(skb));
	kfree_skb(skb);
	EXPECT_EQ(tp->urg_state, 0);
	EXPECT_EQ(rcv_calls.sigurg, 0);
}

// A one-byte segment is charged far more buffer than its one byte, so merging segments can win
// back enough memory without giving up data.
TEST_F(TcpQueue, PruningCollapsesSmallSegmentsBeforeDroppingAny)
{
	// A locked buffer cannot be enlarged, so the pressure has to be met by collapsing.
	sk->user_locks |= SOCK_RCVBUF_LOCK;
	sk->recv_buf = 32768;
	// one-byte segments in order, and a run of them out of order past a hole
	const u32 in_order = 150, ahead = 50;
	// These occupy 1151 to 1200 and leave byte 1150 as the hole.
	for (u32 i = 0; i < ahead; i++)
		put(1000 + in_order + 1 + i, 1);
	for (u32 i = 0; i < in_order; i++)
		put(1000 + i, 1);
	EXPECT_EQ(tp->recv_next, 1000 + in_order) << "every in-order byte admitted";
	EXPECT_GT(ext(NET_MIB_PRUNECALLED), 0u);
	EXPECT_GT(ext(NET_MIB_TCPRCVCOLLAPSED), 0u);
	EXPECT_EQ(ext(NET_MIB_RCVPRUNED), 0u);
	EXPECT_EQ(ext(NET_MIB_OFOPRUNED), 0u) << "collapsing was enough";
	// Fewer segments than bytes shows that some were merged, in this queue and in the out-of-order
	// one.
	EXPECT_LT(skb_queue_len(&sk->recv_queue), in_order);
	EXPECT_LT(skb_queue_len(&tp->ofo_queue), ahead);

	put(1000 + in_order, 1); // the hole
	// Ends at 1201, with all 201 bytes in place after the merged segments are joined.
	EXPECT_EQ(tp->recv_next, 1000 + in_order + 1 + ahead);
	EXPECT_EQ(queued_bytes_intact(), in_order + 1 + ahead);
}

TEST_F(TcpQueue, OutOfOrderQueueIsSacrificedBeforeTheNewSegment)
{
	sk->user_locks |= SOCK_RCVBUF_LOCK;
	put(1100, 100);
	// Returns 1 when it had something to drop and 0 on an empty queue, and only the first call
	// counts in the statistics.
	EXPECT_EQ(tcp_ofo_purge(sk), 1);
	EXPECT_EQ(tcp_ofo_purge(sk), 0);
	EXPECT_EQ(ext(NET_MIB_OFOPRUNED), 1u);
	// The SACK blocks go with the data: they would otherwise go on describing bytes that are no
	// longer held.
	EXPECT_EQ(tp->opts.sack_block_count, 0);
	EXPECT_EQ(atomic_read(&sk->recv_alloc), 0);
}

// A reader waiting in receive on the socket it owns takes in-order data
// straight into its buffer; only a wholly copied segment without FIN is
// consumed there.
TEST(TcpQueueReader, InOrderDataGoesStraightToTheWaitingReader)
{
	struct Case {
		const char *name;
		int reader_len;
		u8 flags;
		u16 urg_state;
		u32 read_seq;    // afterwards
		bool queued;     // the segment stays on the receive queue
		int data_ready;
	} cases[] = {
		{"the whole segment is eaten", 150, TCPHDR_ACK, 0, 1100, false, 0},
		{"a FIN keeps it queued for the end of the stream", 150, TCPHDR_ACK | TCPHDR_FIN, 0, 1100, true, 1},
		{"a smaller read takes its part, the rest stays queued", 50, TCPHDR_ACK, 0, 1050, true, 1},
		{"not while urgent data is pending", 150, TCPHDR_ACK, TCP_URG_NOTYET, 1000, true, 1},
	};
	for (const Case &c : cases) {
		tcp_rcv_fixture f;
		u8 buf[200] = {};
		struct iovec iov = {buf, sizeof(buf)};
		f.tp->direct_reader.reader_task = current;
		f.tp->direct_reader.reader_iov = &iov;
		f.tp->direct_reader.reader_len = c.reader_len;
		f.tp->urg_state = c.urg_state;
		// Direct copying is for the time the reader itself owns the socket and is the running
		// task, so ownership is held around this one call.
		f.sk->lock.owned = 1;
		tcp_data_enqueue(f.sk, f.segment(1000, 100, c.flags));
		f.sk->lock.owned = 0;
		// Follows the bytes copied, not the segment: a reader asking for 50 stops at 1050. With a
		// FIN it stays at 1100, one short of recv_next, as the FIN is not data.
		EXPECT_EQ(f.tp->read_seq, c.read_seq) << c.name;
		EXPECT_EQ(f.tp->recv_next, 1100u + (c.flags & TCPHDR_FIN ? 1 : 0)) << c.name;
		EXPECT_EQ(skb_queue_len(&f.sk->recv_queue), c.queued ? 1u : 0u) << c.name;
		// No wakeup when the segment is eaten whole, since nothing is left on the queue to read.
		EXPECT_EQ(rcv_calls.data_ready, c.data_ready) << c.name;
		u32 copied = c.read_seq - 1000;
		// The remaining request shrinks by what was copied: 150 becomes 50, and 50 becomes 0.
		EXPECT_EQ(f.tp->direct_reader.reader_len, c.reader_len - (int)copied) << c.name;
		for (u32 i = 0; i < copied; i++)
			ASSERT_EQ(buf[i], (u8)(1000 + i)) << c.name << " byte " << i;
		f.tp->urg_state = 0;
	}
}

} // namespace
