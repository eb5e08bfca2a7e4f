// The established input path: option parsing with malformed options, header
// prediction, the slow path's acceptance tests (PAWS, window, RST, SYN) and
// the reset's errors.
#include <gtest/gtest.h>
#include "tcp_rcv_fakes.h"

namespace {

// Feeds built segments to the established-state receive path and also calls the option parser, the
// reset handler and the ACK decision on their own. The fixture supplies a connection expecting
// sequence 1000, and rcv_calls records what would have gone to the ACK engine, the reader or the
// log. Tests steer a segment between the fast and slow paths through its header layout or by
// zeroing pred_word, then check counters, sequences and queues. Payload bytes follow their
// sequence numbers, so misplaced data shows up.
TEST(TcpParseOptions, WellFormedAndMalformedOptions)
{
	// Options are raw bytes: {1, 3, 3, 7} is one padding byte, then kind 3, length 3, shift 7. In
	// the rows with a bad length a valid timestamp or a cut-off MSS follows, and it must stay
	// unseen, because a walk that went on from a length of 0 would not advance.
	struct Case {
		const char *name;
		u8 flags;
		int established;
		std::vector<u8> options;
		u16 mss_limit;
		int scale_ok, send_scale, sack_permitted, stamp_seen;
		u8 sack_offset;
	} cases[] = {
		{"mss on a SYN", TCPHDR_SYN, 0, {2, 4, 0x05, 0xb4}, 1460, 0, 0, 0, 0, 0},
		{"mss ignored when established", TCPHDR_ACK, 1, {2, 4, 0x05, 0xb4}, 0, 0, 0, 0, 0, 0},
		{"window scale 7", TCPHDR_SYN, 0, {1, 3, 3, 7}, 0, 1, 7, 0, 0, 0},
		{"window scale 15 taken as 14", TCPHDR_SYN, 0, {1, 3, 3, 15}, 0, 1, 14, 0, 0, 0},
		{"SACK permitted", TCPHDR_SYN, 0, {4, 2, 1, 1}, 0, 0, 0, 1, 0, 0},
		{"timestamp", TCPHDR_SYN, 0, {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 0}, 0, 0, 0, 0, 1, 0},
		{"length 0 ends the walk", TCPHDR_SYN, 0, {3, 0, 8, 10, 0, 0, 0, 9, 0, 0, 0, 0}, 0, 0, 0, 0, 0, 0},
		{"length 1 ends the walk", TCPHDR_SYN, 0, {3, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 0}, 0, 0, 0, 0, 0, 0},
		{"length past the header ends the walk", TCPHDR_SYN, 0, {1, 1, 1, 2, 8}, 0, 0, 0, 0, 0, 0},
		{"end of options stops", TCPHDR_SYN, 0, {0, 2, 4, 0x05, 0xb4}, 0, 0, 0, 0, 0, 0},
	};
	for (const Case &c : cases) {
		tcp_rcv_fixture f;
		struct tcp_rx_options opt = {};
		// The log text is checked per case, so a message from an earlier one must not linger.
		rcv_calls.last_printk.clear();
		struct skbuff *skb = f.segment(1000, 0, c.flags, c.options);
		tcp_parse_options(skb, &opt, c.established);
		EXPECT_EQ(opt.mss_limit, c.mss_limit) << c.name;
		EXPECT_EQ(opt.scale_ok, c.scale_ok) << c.name;
		EXPECT_EQ(opt.send_scale, c.send_scale) << c.name;
		EXPECT_EQ(opt.sack_permitted, c.sack_permitted) << c.name;
		EXPECT_EQ(opt.stamp_seen, c.stamp_seen) << c.name;
		if (c.stamp_seen) {
			EXPECT_EQ(opt.seg_tsval, 9u) << c.name;
		}
		kfree_skb(skb);
		// Just the row announcing shift 15 ends with 14, the largest shift TCP allows, so this
		// condition picks out the row that must log.
		if (c.send_scale == 14) {
			EXPECT_EQ(rcv_calls.last_printk,
				  "<6>tcp_parse_options: Illegal window scaling value 15 >14 received.\n");
		}
	}
}

TEST(TcpParseOptions, SackBlocksOnlyWithWellFormedLength)
{
	tcp_rcv_fixture f;
	// The offset counts from the start of the TCP header: 20 fixed bytes and two of padding put
	// the option at 22. Its length must be 2 plus a multiple of 8 with at least one block, so 10
	// passes while 11 and 2 leave 0.
	struct Case {
		std::vector<u8> options;
		u8 offset;
	} cases[] = {
		{{1, 1, 5, 10, 0, 0, 3, 0xe8, 0, 0, 4, 0}, 22},
		{{1, 1, 5, 11, 0, 0, 3, 0xe8, 0, 0, 4, 0, 0}, 0}, // length 11: not SACK information
		{{1, 1, 5, 2, 0, 0}, 0},
	};
	for (const Case &c : cases) {
		struct skbuff *skb = f.segment(1000, 0, TCPHDR_ACK, c.options);
		tcp_parse_options(skb, &f.tp->opts, 1);
		EXPECT_EQ(TCP_SKB_CB(skb)->sacked, c.offset) << (int)c.options[3];
		kfree_skb(skb);
	}
	// nothing permitted SACK: the option is ignored
	f.tp->opts.sack_permitted = 0;
	// These are the bytes of the first row, so the missing permission alone makes the difference.
	struct skbuff *skb = f.segment(1000, 0, TCPHDR_ACK, {1, 1, 5, 10, 0, 0, 3, 0xe8, 0, 0, 4, 0});
	tcp_parse_options(skb, &f.tp->opts, 1);
	EXPECT_EQ(TCP_SKB_CB(skb)->sacked, 0);
	kfree_skb(skb);
}

TEST(TcpEstablished, FastPathQueuesInOrderDataAndIgnoresPshAndReservedBits)
{
	tcp_rcv_fixture f;
	struct skbuff *a = f.segment(1000, 100);
	struct skbuff *b = f.segment(1100, 100, TCPHDR_ACK | TCPHDR_PSH);
	// The reserved bits and PSH are outside the predicted header bits, so this segment still has
	// to hit the fast path.
	tcp_hdr(b)->res1 = 0xf;
	EXPECT_EQ(f.feed(a), 0);
	EXPECT_EQ(f.feed(b), 0);
	EXPECT_EQ(f.ext(NET_MIB_TCPHPHITS), 2u);
	EXPECT_EQ(f.tp->recv_next, 1200u);
	EXPECT_EQ(f.queued_bytes_intact(), 200u);
	EXPECT_EQ(rcv_calls.data_ready, 2);
	EXPECT_EQ(rcv_calls.ack_process, 0) << "nothing new acknowledged";

	// a pure ACK of new data goes to the ACK engine without the slow-path flag
	f.tp->send_next = 6000;
	f.tp->send_unacked = 5000;
	struct skbuff *ack = f.segment(1200, 0);
	// 5500 lies between send_unacked 5000 and send_next 6000, so it acknowledges new data and has
	// to reach the ACK engine.
	TCP_SKB_CB(ack)->ack_number = 5500;
	EXPECT_EQ(f.feed(ack), 0);
	EXPECT_EQ(rcv_calls.ack_process, 1);
	// 0 marks the fast path; a segment that came through the slow path passes 0x100, as the test
	// on stamp layouts shows.
	EXPECT_EQ(rcv_calls.ack_process_flag, 0);
	EXPECT_EQ(f.ext(NET_MIB_TCPHPHITS), 2u);
}

TEST(TcpEstablished, WaitingReaderGetsInOrderDataDirectly)
{
	tcp_rcv_fixture f;
	u8 buf[300] = {};
	struct iovec iov = {buf, sizeof(buf)};
	f.tp->direct_reader.reader_task = current;
	f.tp->direct_reader.reader_iov = &iov;
	f.tp->direct_reader.reader_len = 150;
	// Copying straight to the reader needs the reader to be the current task and to own the
	// socket, and the data to be next in order.
	f.sk->lock.owned = 1;
	EXPECT_EQ(f.feed(f.segment(1000, 100)), 0);
	EXPECT_EQ(f.ext(NET_MIB_TCPHPHITSTOUSER), 1u);
	EXPECT_EQ(f.ext(NET_MIB_TCPHPHITS), 0u);
	EXPECT_EQ(f.tp->read_seq, 1100u);
	EXPECT_EQ(f.tp->recv_next, 1100u);
	// 150 wanted less 100 copied leaves 50, so the next 100 bytes do not fit and go to the queue,
	// with read_seq left at 1100.
	EXPECT_EQ(f.tp->direct_reader.reader_len, 50);
	EXPECT_TRUE(skb_queue_empty(&f.sk->recv_queue));
	for (int i = 0; i < 100; i++)
		ASSERT_EQ(buf[i], (u8)(1000 + i)) << i;

	// more than the reader still wants: queued for it instead
	EXPECT_EQ(f.feed(f.segment(1100, 100)), 0);
	EXPECT_EQ(f.ext(NET_MIB_TCPHPHITS), 1u);
	EXPECT_EQ(f.tp->read_seq, 1100u);
	EXPECT_EQ(skb_queue_len(&f.sk->recv_queue), 1u);
	f.sk->lock.owned = 0;
}

TEST(TcpEstablished, StampsInAnotherLayoutTakeTheSlowPathAndAreAccepted)
{
	tcp_rcv_fixture f(true);
	struct skbuff *aligned = f.stamped(1000, 100, 600);
	EXPECT_EQ(f.feed(aligned), 0);
	EXPECT_EQ(f.ext(NET_MIB_TCPHPHITS), 1u);
	EXPECT_EQ(f.tp->opts.peer_stamp, 600u);

	// timestamp first, then the padding: same length, other layout; an ACK
	// went out meanwhile, so its stamp is the one to echo
	f.tp->rcv_adv_seq = f.tp->recv_next;
	// The stamp bytes 0x028a are 650. It replaces 600 because the segment starts at 1100, not
	// beyond the sequence last acknowledged.
	struct skbuff *odd = f.segment(1100, 100, TCPHDR_ACK, {8, 10, 0, 0, 2, 0x8a, 0, 0, 0, 0, 1, 1});
	EXPECT_EQ(f.feed(odd), 0);
	EXPECT_EQ(f.ext(NET_MIB_TCPHPHITS), 1u);
	EXPECT_EQ(rcv_calls.ack_process_flag, 0x100);
	EXPECT_EQ(f.tp->recv_next, 1200u);
	EXPECT_EQ(f.tp->opts.peer_stamp, 650u);
	EXPECT_EQ(f.queued_bytes_intact(), 200u);
}

TEST(TcpEstablished, SlowPathAcceptanceTests)
{
	// A result of 1 asks the caller to answer with a reset. A reset segment is exempt from PAWS
	// but not from the window check. A SYN inside the window aborts the connection, while one
	// below recv_next is treated as an old duplicate and acknowledged. Error 104 is ECONNRESET.
	struct Case {
		const char *name;
		u32 seq, len;
		u8 flags;
		u32 tsval; // 0: no timestamp
		int result, ack_now;
		u64 paws, abort_on_syn;
		int err; // socket error afterwards
		u32 recv_next;
	} cases[] = {
		{"in window", 1000, 10, TCPHDR_ACK, 0, 0, 0, 0, 0, 0, 1010},
		{"beyond the window", 1000 + 70000, 10, TCPHDR_ACK, 0, 0, 1, 0, 0, 0, 1000},
		{"wholly old", 500, 10, TCPHDR_ACK, 0, 0, 1, 0, 0, 0, 1000},
		{"PAWS-old stamp", 1000, 10, TCPHDR_ACK, 400, 0, 1, 1, 0, 0, 1000},
		{"RST failing PAWS but in window", 1000, 0, TCPHDR_RST | TCPHDR_ACK, 400, 0, 0, 0, 0, 104, 1000},
		{"RST outside the window", 200000, 0, TCPHDR_RST, 0, 0, 0, 0, 0, 0, 1000},
		{"SYN in the window", 1000, 0, TCPHDR_SYN | TCPHDR_ACK, 0, 1, 0, 0, 1, 104, 1000},
		{"SYN below recv_next", 900, 0, TCPHDR_SYN | TCPHDR_ACK, 0, 0, 1, 0, 0, 0, 1000},
	};
	for (const Case &c : cases) {
		tcp_rcv_fixture f(true);
		// Zero matches no real header, so header prediction fails and all rows take the slow path.
		f.tp->pred_word = 0;
		struct skbuff *skb = c.tsval ? f.stamped(c.seq, c.len, c.tsval, 0, c.flags)
					     : f.segment(c.seq, c.len, c.flags, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
		EXPECT_EQ(f.feed(skb), c.result) << c.name;
		// With result 1 the segment was not consumed and still belongs to the caller.
		if (c.result == 1)
			kfree_skb(skb);
		EXPECT_EQ(rcv_calls.ack_now, c.ack_now) << c.name;
		EXPECT_EQ(f.ext(NET_MIB_PAWSESTAB), c.paws) << c.name;
		EXPECT_EQ(f.ext(NET_MIB_TCPABORTONSYN), c.abort_on_syn) << c.name;
		EXPECT_EQ(f.sk->err, c.err) << c.name;
		EXPECT_EQ(f.tp->recv_next, c.recv_next) << c.name;
		EXPECT_EQ(rcv_calls.done, c.err ? 1 : 0) << c.name;
	}
}

TEST(TcpEstablished, ReorderedDuplicateAckExcusedFromPaws)
{
	// The stored stamp is slightly ahead of 498. An old stamp is forgiven for a pure duplicate ACK
	// if it lags by less than a retransmission timeout; 200 lags too far, and 5100 acknowledges
	// new data.
	struct Case {
		const char *name;
		u32 tsval;
		u32 ack;
		int accepted;
	} cases[] = {
		{"exact duplicate, two ticks old", 498, 5000, 1},
		{"exact duplicate older than a timeout", 200, 5000, 0},
		{"acknowledges something", 498, 5100, 0},
	};
	for (const Case &c : cases) {
		tcp_rcv_fixture f(true);
		f.tp->send_next = 6000;
		struct skbuff *skb = f.stamped(1000, 0, c.tsval);
		TCP_SKB_CB(skb)->ack_number = c.ack;
		f.feed(skb);
		EXPECT_EQ(f.ext(NET_MIB_PAWSESTAB), c.accepted ? 0u : 1u) << c.name;
		EXPECT_EQ(rcv_calls.ack_process, c.accepted) << c.name;
	}
}

TEST(TcpEstablished, DuplicateSegmentGetsDsackAndImmediateAck)
{
	tcp_rcv_fixture f;
	// Moving both sequences to 2000 makes 1500 to 1600 old data that was already read; the
	// duplicate block reported back covers just that range.
	f.tp->recv_next = f.tp->read_seq = 2000;
	f.tp->pred_word = 0;
	EXPECT_EQ(f.feed(f.segment(1500, 100)), 0);
	EXPECT_EQ(f.ext(NET_MIB_DELAYEDACKLOST), 1u);
	EXPECT_EQ(rcv_calls.ack_now, 1);
	EXPECT_TRUE(f.tp->opts.dsack);
	EXPECT_EQ(f.tp->dsack_block.start_seq, 1500u);
	EXPECT_EQ(f.tp->dsack_block.end_seq, 1600u);
	EXPECT_EQ(f.ext(NET_MIB_TCPDSACKOLDSENT), 1u);
	EXPECT_TRUE(skb_queue_empty(&f.sk->recv_queue));
}

TEST(TcpEstablished, BadDataOffsetIsAnInputError)
{
	// An offset of 4 means 16 bytes, less than the fixed 20; 15 means 60 bytes, but the segment
	// has 20 of header and 20 of data.
	for (int doff : {4, 0xf}) { // below the fixed header; past the segment
		tcp_rcv_fixture f;
		struct skbuff *skb = f.segment(1000, 20, TCPHDR_ACK, {}, 0xffff, 0, doff);
		EXPECT_EQ(f.feed(skb), 0) << doff;
		EXPECT_EQ(f.tcp_stat(TCP_MIB_INERRS), 1u) << doff;
		EXPECT_EQ(f.tp->recv_next, 1000u) << doff;
		EXPECT_EQ(rcv_calls.ack_now + rcv_calls.ack_process, 0) << doff;
	}
}

TEST(TcpResetReceived, ErrorByState)
{
	// On Linux 111 is ECONNREFUSED, 32 EPIPE and 104 ECONNRESET. A socket already closed gets no
	// error and no second teardown.
	struct Case {
		int state, err, done;
	} cases[] = {
		{TCP_SYN_SENT, 111, 1}, {TCP_CLOSE_WAIT, 32, 1}, {TCP_ESTABLISHED, 104, 1},
		{TCP_FIN_WAIT2, 104, 1}, {TCP_CLOSE, 0, 0},
	};
	for (const Case &c : cases) {
		tcp_rcv_fixture f;
		f.sk->state = (u8)c.state;
		tcp_reset_received(f.sk);
		EXPECT_EQ(f.sk->err, c.err) << c.state;
		EXPECT_EQ(rcv_calls.done, c.done) << c.state;
		EXPECT_EQ(rcv_calls.error_report, c.done) << c.state;
	}
}

TEST(TcpAckDecide, NowOrLater)
{
	// An immediate ACK needs more than one segment's worth of data with a window that would not
	// shrink, quick ACKs owed outside interactive mode, or held out-of-order data that the caller
	// asked about.
	struct Case {
		const char *name;
		u32 unadvertised; // bytes received since the last window advertisement
		int recv_buf;
		u8 quick, pingpong;
		bool ofo, ofo_possible;
		int now;
	} cases[] = {
		{"nothing owed", 100, 87380, 0, 0, false, true, 0},
		{"more than one segment, window still open", 600, 87380, 0, 0, false, false, 1},
		{"more than one segment, window would shrink", 600, 20000, 0, 0, false, false, 0},
		{"quick-ACK mode", 100, 87380, 2, 0, false, false, 1},
		{"quick ACKs owed, but interactive", 100, 87380, 2, 1, false, false, 0},
		{"data held out of order", 100, 87380, 0, 0, true, true, 1},
		{"out of order, not asked about", 100, 87380, 0, 0, true, false, 0},
	};
	for (const Case &c : cases) {
		tcp_rcv_fixture f;
		f.tp->recv_next = f.tp->rcv_adv_seq + c.unadvertised;
		f.sk->recv_buf = c.recv_buf;
		inet_csk(f.sk)->ack_state.ack_quick = c.quick;
		inet_csk(f.sk)->ack_state.ack_pingpong = c.pingpong;
		if (c.ofo)
			skb_queue_tail(&f.tp->ofo_queue, f.segment(f.tp->recv_next + 100, 10));
		tcp_ack_decide(f.sk, c.ofo_possible);
		EXPECT_EQ(rcv_calls.ack_now, c.now) << c.name;
		// Exactly one of the two must happen: an ACK not sent now has to be scheduled.
		EXPECT_EQ(rcv_calls.ack_later, !c.now) << c.name;
	}
}

} // namespace
