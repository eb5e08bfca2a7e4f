// The ACK engine in the running kernel, on real packet buffers: what an
// ACK acknowledges leaves the write queue and is freed, SACK blocks tag it
// and a cumulative ACK then frees the SACKed buffers too.
#include <net/net_namespace.h>
#include <net/tcp.h>
#include <quarn/jiffies.h>
#include <quarn/ktest.h>
#include <quarn/skbuff.h>
#include <quarn/slab.h>

namespace {

// Both tests build a bare connection with conn_with_flight, hand tcp_ack_process segments made by
// ack_for, and compare the counters and the send queue with values worked out from isn and mss.
// The connection is filled in by hand, so a field the ACK engine reads must be set there or stay
// zero. Segment i covers 100 sequence numbers from 7000 + 100 * i. conn_free ends both tests.
constexpr u32 isn = 7000, mss = 100;
struct transport_protocol ack_test_prot;

void no_timer(unsigned long) {}

// A failed buffer allocation ends the loop early, and unacked_segs and send_next then describe
// just what was queued. Callers therefore check the segment count as well as the pointer.
struct tcp_connection *conn_with_flight(int segs)
{
	auto *tp = (struct tcp_connection *)kzalloc(sizeof(struct tcp_connection), GFP_KERNEL);
	if (!tp)
		return nullptr;
	struct sock *sk = &tp->sk;
	sk->prot = &ack_test_prot;
	sk->net = &init_net;
	sk->state = TCP_ESTABLISHED;
	atomic_set(&sk->refcnt, 1);
	skb_queue_init(&sk->send_queue);
	inet_csk_init_xmit_timers(sk, no_timer, no_timer, no_timer);
	tp->csk.cc_ops = &tcp_reno;
	tp->csk.conn_rto = TCP_TIMEOUT_INIT;
	for (int i = 0; i < segs; i++) {
		struct skbuff *skb = alloc_skb(mss, GFP_KERNEL);
		if (!skb)
			break;
		skb_info(skb)->seg_count = 1;
		skb_info(skb)->seg_size = (u16)mss;
		TCP_SKB_CB(skb)->seq = isn + (u32)i * mss;
		TCP_SKB_CB(skb)->end_seq = isn + (u32)(i + 1) * mss;
		// Backdating gives the round-trip sample an age of at least 100 jiffies. The smoothed
		// value is kept times eight, hence the 800 expected later.
		TCP_SKB_CB(skb)->when = (u32)jiffies - 100;
		TCP_SKB_CB(skb)->flags = TCPHDR_ACK;
		skb_queue_tail(&sk->send_queue, skb);
		sk->send_queued += (int)skb->true_size;
		tp->unacked_segs++;
	}
	tp->send_unacked = tp->send_wl1 = isn;
	tp->send_next = isn + tp->unacked_segs * mss;
	tp->cur_mss = mss;
	tp->cwnd = 10;
	tp->ssthresh = 0x7fffffff;
	tp->reordering = 3;
	tp->send_window = tp->max_send_window = 65535;
	tp->recovery_point = isn;
	return tp;
}

void conn_free(struct tcp_connection *tp)
{
	// Timers go first: one still armed by an ACK would otherwise run on freed memory.
	inet_csk_clear_xmit_timers(&tp->sk);
	skb_queue_purge(&tp->sk.send_queue);
	kfree(tp);
}

// An ACK segment acknowledging ack, with one SACK block when sack_end is set.
struct skbuff *ack_for(u32 ack, u32 sack_start, u32 sack_end)
{
	struct skbuff *skb = alloc_skb(64, GFP_KERNEL);
	if (!skb)
		return nullptr;
	// Marked while the buffer is still empty, so that tcp_hdr finds the header at the first byte
	// put.
	skb_reset_transport_header(skb);
	u8 *p = skb_put(skb, sack_end ? 32 : 20);
	for (unsigned i = 0; i < skb->len; i++)
		p[i] = 0;
	struct tcphdr *th = tcp_hdr(skb);
	// Counted in 32-bit words: 5 for the bare 20 bytes, 8 with the 12 option bytes.
	th->doff = (u16)(skb->len / 4);
	th->ack = 1;
	th->window = __builtin_bswap16(65535);
	if (sack_end) {
		// Two padding bytes, then kind 5 and length 10: two bytes of kind and length plus two
		// 4-byte edges. The edges follow in network order, so 7200 is stored as 0, 0, 0x1c, 0x20.
		u8 opt[12] = {1, 1, 5, 10};
		u32 edges[2] = {sack_start, sack_end};
		for (int e = 0; e < 2; e++)
			for (int b = 0; b < 4; b++)
				opt[4 + 4 * e + b] = (u8)(edges[e] >> (24 - 8 * b));
		for (int i = 0; i < 12; i++)
			p[20 + i] = opt[i];
	}
	TCP_SKB_CB(skb)->seq = TCP_SKB_CB(skb)->end_seq = 1;
	TCP_SKB_CB(skb)->ack_number = ack;
	// Offset of the SACK option from the TCP header: 20 fixed bytes plus the two padding bytes.
	// Zero means no SACK option.
	TCP_SKB_CB(skb)->sacked = sack_end ? 22 : 0;
	return skb;
}

void acknowledged_buffers_are_freed(struct ktest *t)
{
	struct tcp_connection *tp = conn_with_flight(5);
	KEXPECT(t, tp && tp->unacked_segs == 5);
	if (!tp)
		return;
	struct sock *sk = &tp->sk;
	// Read before the ACK frees this buffer; the buffers are allocated alike, so one size serves
	// for all.
	int one = (int)sk->send_queue.next->true_size;
	int queued = sk->send_queued;
	struct skbuff *ack = ack_for(isn + 3 * mss, 0, 0);
	KEXPECT(t, ack);
	if (ack) {
		KEXPECT(t, tcp_ack_process(sk, ack, TCP_ACKF_SLOW_PATH) == 1);
		KEXPECT(t, tp->send_unacked == isn + 3 * mss);
		KEXPECT(t, tp->unacked_segs == 2);
		KEXPECT(t, skb_queue_len(&sk->send_queue) == 2);
		KEXPECT(t, sk->send_queued == queued - 3 * one);
		KEXPECT(t, tp->smoothed_rtt >= 800); // at least the 100 jiffies' age
		KEXPECT(t, tp->csk.pending_timer == ICSK_TIME_RETRANS);
		kfree_skb(ack);
	}
	conn_free(tp);
}

void sacked_buffers_go_with_the_cumulative_ack(struct ktest *t)
{
	struct tcp_connection *tp = conn_with_flight(6);
	KEXPECT(t, tp && tp->unacked_segs == 6);
	if (!tp)
		return;
	struct sock *sk = &tp->sk;
	tp->opts.sack_permitted = TCP_SACK_PERMITTED;
	// The block 7200 to 7400 tags segments 2 and 3, while the ACK number stays at 7000.
	struct skbuff *sack = ack_for(isn, isn + 2 * mss, isn + 4 * mss);
	KEXPECT(t, sack);
	if (sack) {
		KEXPECT(t, tcp_ack_process(sk, sack, TCP_ACKF_SLOW_PATH) == 1);
		KEXPECT(t, tp->sacked_segs == 2);
		// Counted from the oldest unacknowledged segment up to the highest SACKed one, so the two
		// missing segments are included.
		KEXPECT(t, tp->fack_segs == 4);
		KEXPECT(t, tp->csk.cc_state == TCP_CA_Disorder);
		kfree_skb(sack);
	}
	// 7500 covers segments 0 to 4, the SACKed pair among them, and leaves segment 5.
	struct skbuff *ack = ack_for(isn + 5 * mss, 0, 0);
	KEXPECT(t, ack);
	if (ack) {
		KEXPECT(t, tcp_ack_process(sk, ack, TCP_ACKF_SLOW_PATH) == 1);
		KEXPECT(t, tp->unacked_segs == 1);
		KEXPECT(t, tp->sacked_segs == 0);
		KEXPECT(t, tp->fack_segs == 0);
		KEXPECT(t, skb_queue_len(&sk->send_queue) == 1);
		kfree_skb(ack);
	}
	conn_free(tp);
}

} // namespace

KTEST_SUITE(tcp_ack, "tcp_ack", KTEST_LATE, {"acknowledged_buffers_are_freed", acknowledged_buffers_are_freed},
	    {"sacked_buffers_go_with_the_cumulative_ack", sacked_buffers_go_with_the_cumulative_ack});
