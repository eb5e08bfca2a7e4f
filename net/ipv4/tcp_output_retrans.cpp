// Retransmission and the segments that carry no new data: ACKs, window
// probes, resets, the FIN, the SYN of an active open.
#include <net/dst.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/sock.h>
#include "tcp_output_internal.h"

namespace {

// Sequence number for a segment without data: send_next, unless the peer has pulled its window
// back below it. With send_next 5000 and a window ending at 4000 the result is 4000, which the
// peer still accepts.
u32 acceptable_seq(const struct tcp_connection *tp)
{
	u32 end = tcp_send_window_end(tp);
	return seq_after(tp->send_next, end) ? end : tp->send_next;
}

// Upper bound for fack_segs and forward retransmission. With nothing SACKed it is send_unacked, so
// no segment lies below it; a null highest_sacked beside a nonzero count puts it at send_next,
// past everything sent.
u32 highest_sacked_seq(const struct tcp_connection *tp)
{
	if (!tp->sacked_segs)
		return tp->send_unacked;
	if (!tp->highest_sacked)
		return tp->send_next;
	return TCP_SKB_CB(tp->highest_sacked)->seq;
}

// The hints are bare pointers into the write queue and must be dropped when a buffer is freed or
// marks change behind them. The next walk then starts at the head.
void reset_hints(struct tcp_connection *tp)
{
	tp->lost_hint = tp->scoreboard_hint = tp->retransmit_hint = tp->forward_hint = nullptr;
}

// A header-only buffer carrying flags at seq.
struct skbuff *control_segment(u8 flags, u32 seq, gfp_t gfp)
{
	struct skbuff *skb = skb_new(TCP_HEADER_ROOM, gfp);
	if (!skb)
		return nullptr;
	skb_reserve_head(skb, TCP_HEADER_ROOM);
	skb->csum = 0;
	struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
	cb->flags = flags;
	cb->sacked = 0;
	cb->seq = seq;
	// SYN and FIN take one sequence number without carrying a byte: a FIN at 1000 gets end_seq
	// 1001, a bare ACK keeps 1000.
	if (flags & (TCPHDR_SYN | TCPHDR_FIN))
		seq++;
	cb->end_seq = seq;
	cb->when = (u32)jiffies;
	struct data_area_info *info = skb_info(skb);
	info->seg_count = 1;
	info->seg_size = 0;
	info->seg_kinds = 0;
	return skb;
}

void append_to_queue(struct sock *sk, struct skbuff *skb)
{
	skb_queue_tail(&sk->send_queue, skb);
	tcp_charge_queued(sk, skb);
}

// Two small neighbours go out as one segment.
void try_collapse(struct sock *sk, struct skbuff *skb, unsigned int mss)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct skbuff *next = tcp_write_queue_next(sk, skb);
	if (!next || next == tcp_send_head(sk))
		return;
	// Bytes are appended in place, so both buffers must be single linear segments and neither may
	// share its data with a clone.
	if (tcp_skb_pcount(skb) != 1 || tcp_skb_pcount(next) != 1 || skb_is_nonlinear(skb) || skb_is_nonlinear(next) ||
	    skb_is_clone(skb) || skb_is_clone(next))
		return;
	struct tcp_segment_cb *cb = TCP_SKB_CB(skb), *ncb = TCP_SKB_CB(next);
	if (ncb->sacked & TCPCB_SACKED_ACKED)
		return;
	if (seq_after(ncb->end_seq, tcp_send_window_end(tp)))
		return;
	u32 skb_size = skb->len, next_size = next->len;
	// With an mss of 1460, lengths 400 and 500 merge into 900; 700 and 800 would need 1500 and
	// stay apart.
	if (next_size > skb_tailroom(skb) || skb_size + next_size > mss)
		return;
	// next is freed below, so highest_sacked has to move off it first.
	if (next == tp->highest_sacked)
		tp->highest_sacked = skb;
	skb_unlink(next, &sk->send_queue);
	(void)skb_copy_bits(next, 0, skb_put(skb, next_size), (int)next_size);
	if (skb->csum_mode != CHECKSUM_PARTIAL)
		skb->csum = csum_combine_at(skb->csum, next->csum, (int)skb_size);
	cb->end_seq = ncb->end_seq;
	cb->flags |= ncb->flags;
	cb->sacked |= ncb->sacked & TCPCB_EVER_RETRANS;
	// next stops being a segment of its own, so each counter that included it gives up its share;
	// otherwise the packets in flight would be miscounted.
	if (ncb->sacked & TCPCB_SACKED_RETRANS)
		tp->retrans_segs -= (u32)tcp_skb_pcount(next);
	if (ncb->sacked & TCPCB_LOST)
		tp->lost_segs -= (u32)tcp_skb_pcount(next);
	// Without SACK, sacked_segs is a bare count not tied to marks on buffers, so it drops by one
	// whichever buffer went.
	if (!tcp_is_sack(tp) && tp->sacked_segs)
		tp->sacked_segs--;
	if (tcp_is_sack(tp) && tp->sacked_segs && seq_after(highest_sacked_seq(tp), ncb->seq))
		tp->fack_segs -= (u32)tcp_skb_pcount(next);
	tp->unacked_segs -= (u32)tcp_skb_pcount(next);
	reset_hints(tp);
	tcp_free_queued(sk, next);
}

// A segment the peer must answer: an old byte, or the urgent one.
int send_probe_segment(struct sock *sk, int urgent)
{
	struct tcp_connection *tp = tcp_conn(sk);
	// The plain probe uses send_unacked - 1, a byte already acknowledged; the urgent one uses
	// send_unacked itself. The buffer is not queued, hence the 0 below where queued segments pass
	// 1.
	struct skbuff *skb = control_segment(TCPHDR_ACK, tp->send_unacked - !urgent, GFP_ATOMIC);
	if (!skb)
		return -1;
	return tcp_send_segment(sk, skb, 0, GFP_ATOMIC);
}

// rto doubled backoff times, at most cap: 200 with backoff 3 gives 1600. In 64 bits a 32-bit rto
// survives shifts up to 31; from 32 on the value counts as unlimited and cap applies.
unsigned long capped_backoff(u32 rto, u8 backoff, unsigned long cap)
{
	u64 v = backoff >= 32 ? ~0ull : (u64)rto << backoff;
	return v < cap ? (unsigned long)v : cap;
}

void tcp_retrans_counts_clear(struct tcp_connection *tp)
{
	tp->retrans_segs = tp->lost_segs = tp->sacked_segs = tp->fack_segs = 0;
	tp->undo_seq = 0;
	tp->unproven_retrans = 0;
}

} // namespace

extern "C" {

// Trims what is already acknowledged, fits the segment to the present mss and window, then sends
// it. On an error it is neither marked nor counted as retransmitted, so it can be tried again,
// though it may have been trimmed, split or merged by then.
int tcp_retransmit_segment(struct sock *sk, struct skbuff *skb)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
	if (icsk->mtup.mtup_probe_size)
		icsk->mtup.mtup_probe_size = 0;
	// A quarter above the queued total is tolerated, so 8000 queued allows 10000, but never more
	// than send_buf. Beyond that, earlier copies still wait locally and another would only add to
	// them.
	int room = sk->send_queued + (sk->send_queued >> 2);
	if (room > sk->send_buf)
		room = sk->send_buf;
	if (atomic_read(&sk->send_alloc) > room)
		return -EAGAIN;
	if (seq_before(cb->seq, tp->send_unacked)) {
		BUG_ON(!seq_before(tp->send_unacked, cb->end_seq));
		if (tcp_trim_acked(sk, skb, tp->send_unacked - cb->seq))
			return -ENOMEM;
	}
	if (icsk->af_ops->rebuild_header(sk))
		return -EHOSTUNREACH;
	unsigned int cur_mss = tcp_send_mss_now(sk, 0);
	// Nothing past the window's end is resent, except the first unacknowledged segment, which may
	// go out even into a closed window.
	if (!seq_before(cb->seq, tcp_send_window_end(tp)) && cb->seq != tp->send_unacked)
		return -EAGAIN;
	if (skb->len > cur_mss && tcp_split_queued(sk, skb, cur_mss, cur_mss))
		return -ENOMEM;
	if (sysctl_tcp_retrans_collapse && !(cb->flags & TCPHDR_SYN) && skb->len < (cur_mss >> 1) &&
	    !tcp_skb_is_last(sk, skb))
		try_collapse(sk, skb, cur_mss);
	// Only the FIN is left unacknowledged: send it alone.
	if (skb->len > 0 && (cb->flags & TCPHDR_FIN) && tp->send_unacked == cb->end_seq - 1 && !pskb_trim(skb, 0)) {
		// The data is already acknowledged, so only the FIN's sequence number remains: with
		// end_seq 1001 and send_unacked 1000, seq becomes 1000.
		cb->seq = cb->end_seq - 1;
		tcp_set_skb_segs(sk, skb, cur_mss);
		skb->csum_mode = CHECKSUM_NONE;
		skb->csum = 0;
	}
	cb->when = (u32)jiffies;
	int err = tcp_send_segment(sk, skb, 1, GFP_ATOMIC);
	if (err)
		return err;
	tcp_inc_stats(sk->net, TCP_MIB_RETRANSSEGS);
	tp->lifetime_retrans++;
	if ((cb->sacked & TCPCB_SACKED_RETRANS) && net_ratelimit())
		printk(KERN_DEBUG "retrans_out leaked.\n");
	if (!tp->retrans_segs)
		tp->retrans_low_mark = tp->send_next;
	cb->sacked |= TCPCB_RETRANS;
	tp->retrans_segs += (u32)tcp_skb_pcount(skb);
	if (!tp->first_retrans_time)
		tp->first_retrans_time = cb->when;
	tp->unproven_retrans++;
	// Records how far sending had got. If data sent after this point is acknowledged and this
	// segment is not, the retransmission was lost too.
	cb->ack_number = tp->send_next;
	return 0;
}
EXPORT_SYMBOL(tcp_retransmit_segment);

// Two passes: first the segments marked lost, then, in Recovery with SACK, the unmarked holes
// below the highest SACKed segment. Both stop once packets in flight fill cwnd, and both keep
// their place in a hint for the next call.
void tcp_retransmit_queue_walk(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	if (tp->lost_segs) {
		struct skbuff *skb = tp->retransmit_hint;
		int count = tp->retransmit_count_hint;
		if (!skb) {
			skb = tcp_write_queue_head(sk);
			count = 0;
		}
		for (; skb && skb != tcp_send_head(sk); skb = tcp_write_queue_next(sk, skb)) {
			u8 sacked = TCP_SKB_CB(skb)->sacked;
			tp->retransmit_hint = skb;
			tp->retransmit_count_hint = count;
			if (tcp_packets_in_flight(tp) >= tp->cwnd)
				return;
			if (!(sacked & TCPCB_LOST))
				continue;
			// A lost segment that was already resent is skipped but still counted below, since
			// lost_segs includes it.
			if (!(sacked & (TCPCB_SACKED_ACKED | TCPCB_SACKED_RETRANS))) {
				// This call may merge the following buffer into skb and free it. The loop fetches
				// the successor only afterwards, so it never steps onto the freed one.
				if (tcp_retransmit_segment(sk, skb)) {
					tp->retransmit_hint = nullptr;
					return;
				}
				net_inc_stats(sk->net, icsk->cc_state != TCP_CA_Loss ? NET_MIB_TCPFASTRETRANS
										: NET_MIB_TCPSLOWSTARTRETRANS);
				if (skb == tcp_write_queue_head(sk))
					tcp_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->conn_rto, TCP_RTO_MAX);
			}
			count += tcp_skb_pcount(skb);
			// With lost_segs 3 the walk ends at the third lost packet and leaves the rest of the
			// queue unread.
			if ((u32)count >= tp->lost_segs)
				break;
		}
	}
	if (icsk->cc_state != TCP_CA_Recovery || !tcp_is_sack(tp))
		return;
	// New data that may go now comes before guesses about unmarked holes, and with nothing SACKed
	// there is no bound to search below.
	if (tcp_head_sendable(sk) || !tp->sacked_segs)
		return;
	struct skbuff *skb = tp->forward_hint ? tp->forward_hint : tcp_write_queue_head(sk);
	for (; skb && skb != tcp_send_head(sk); skb = tcp_write_queue_next(sk, skb)) {
		tp->forward_hint = skb;
		if (!seq_before(TCP_SKB_CB(skb)->seq, highest_sacked_seq(tp)))
			break;
		if (tcp_packets_in_flight(tp) >= tp->cwnd)
			break;
		if (TCP_SKB_CB(skb)->sacked & (TCPCB_SACKED_ACKED | TCPCB_SACKED_RETRANS | TCPCB_LOST))
			continue;
		if (tcp_retransmit_segment(sk, skb)) {
			tp->forward_hint = nullptr;
			break;
		}
		if (skb == tcp_write_queue_head(sk))
			tcp_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->conn_rto, TCP_RTO_MAX);
		net_inc_stats(sk->net, NET_MIB_TCPFORWARDRETRANS);
	}
}
EXPORT_SYMBOL(tcp_retransmit_queue_walk);

// For use once the mss has shrunk: sent buffers now too long and not SACKed are marked lost and
// resent without waiting for the timer.
void tcp_simple_retransmit(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	unsigned int mss = tcp_send_mss_now(sk, 0);
	bool lost = false;
	for (struct skbuff *skb = tcp_write_queue_head(sk); skb && skb != tcp_send_head(sk);
	     skb = tcp_write_queue_next(sk, skb)) {
		struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
		if (skb->len <= mss || (cb->sacked & TCPCB_SACKED_ACKED))
			continue;
		// The earlier retransmission was too long as well. Its mark must go, because
		// tcp_retransmit_queue_walk skips segments that carry it.
		if (cb->sacked & TCPCB_SACKED_RETRANS) {
			cb->sacked &= (u8)~TCPCB_SACKED_RETRANS;
			tp->retrans_segs -= (u32)tcp_skb_pcount(skb);
		}
		if (!(cb->sacked & TCPCB_LOST)) {
			cb->sacked |= TCPCB_LOST;
			tp->lost_segs += (u32)tcp_skb_pcount(skb);
			lost = true;
		}
	}
	reset_hints(tp);
	tp->lost_count_hint = tp->retransmit_count_hint = 0;
	if (!lost)
		return;
	// Without SACK, sacked_segs is an estimate; it is limited so that together with lost_segs it
	// does not exceed unacked_segs, as checked next.
	if (!tcp_is_sack(tp))
		tcp_reno_sacked_limit(tp);
	WARN_ON(tcp_left_out(tp) > tp->unacked_segs);
	if (icsk->cc_state != TCP_CA_Loss) {
		tp->recovery_point = tp->send_next;
		tp->ssthresh = tcp_current_ssthresh(sk);
		tp->undo_ssthresh = 0;
		tp->undo_seq = 0;
		tcp_cc_state_set(sk, TCP_CA_Loss);
	}
	tcp_retransmit_queue_walk(sk);
}
EXPORT_SYMBOL(tcp_simple_retransmit);

void tcp_ack_now(struct sock *sk)
{
	if (sk->state == TCP_CLOSE)
		return;
	struct tcp_connection *tp = tcp_conn(sk);
	struct skbuff *skb = control_segment(TCPHDR_ACK, acceptable_seq(tp), GFP_ATOMIC);
	// Without memory the ACK is noted as owed and left to the delayed-ACK timer.
	if (!skb) {
		struct inet_connection_sock *icsk = inet_csk(sk);
		icsk->ack_state.ack_pending |= ICSK_ACK_SCHED;
		icsk->ack_state.ato = TCP_DELACK_MIN;
		tcp_reset_xmit_timer(sk, ICSK_TIME_DACK, TCP_DELACK_MAX, TCP_RTO_MAX);
		return;
	}
	tcp_send_segment(sk, skb, 0, GFP_ATOMIC);
}
EXPORT_SYMBOL(tcp_ack_now);

void tcp_ack_later(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_csk_ack_state *ack = &inet_csk(sk)->ack_state;
	u32 ato = ack->ato;
	if (ato > TCP_DELACK_MIN) {
		u32 max_ato = 500;
		if (ack->ack_pingpong || (ack->ack_pending & ICSK_ACK_PUSHED))
			max_ato = TCP_DELACK_MAX;
		// smoothed_rtt is kept times eight, so 800 means 100 ticks. The ACK is held no longer than
		// a round trip, but the limit stays at TCP_DELACK_MIN or above.
		if (tp->smoothed_rtt) {
			u32 rtt = tp->smoothed_rtt >> 3;
			if (rtt < TCP_DELACK_MIN)
				rtt = TCP_DELACK_MIN;
			if (rtt < max_ato)
				max_ato = rtt;
		}
		if (ato > max_ato)
			ato = max_ato;
	}
	unsigned long timeout = jiffies + ato;
	if (ack->ack_pending & ICSK_ACK_TIMER) {
		// With ato 40, a timer due within 10 ticks counts as due now. The signed difference stays
		// right when jiffies wraps.
		if (ack->ack_blocked || (long)(ack->ack_timeout - (jiffies + (ato >> 2))) <= 0) {
			tcp_ack_now(sk);
			return;
		}
		// An earlier deadline stands; otherwise each new segment would push the ACK further off.
		if ((long)(timeout - ack->ack_timeout) >= 0)
			timeout = ack->ack_timeout;
	}
	ack->ack_pending |= ICSK_ACK_SCHED | ICSK_ACK_TIMER;
	ack->ack_timeout = timeout;
	// Mostly the timer already runs to this very tick: re-arming it would
	// change nothing.
	struct wheel_timer *timer = &inet_csk(sk)->delack_timer;
	if (!timer_pending(timer) || timer->expires != timeout)
		sk_reset_timer(sk, timer, timeout);
}
EXPORT_SYMBOL(tcp_ack_later);

// Sends new data if the window has room for some, otherwise a probe. tcp_zero_window_probe depends
// on the sign of the result.
int tcp_wakeup_probe(struct sock *sk)
{
	if (sk->state == TCP_CLOSE)
		return -1;
	struct tcp_connection *tp = tcp_conn(sk);
	struct skbuff *skb = tcp_send_head(sk);
	if (skb && seq_before(TCP_SKB_CB(skb)->seq, tcp_send_window_end(tp))) {
		struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
		unsigned int mss = tcp_send_mss_now(sk, 0);
		// Room left in the window. With 300 bytes of room, an mss of 1000 and a 700-byte buffer,
		// the first 300 are split off and sent.
		u32 seg_size = tcp_send_window_end(tp) - cb->seq;
		if (seq_before(tp->last_push_seq, cb->end_seq))
			tp->last_push_seq = cb->end_seq;
		if (seg_size < cb->end_seq - cb->seq || skb->len > mss) {
			if (seg_size > mss)
				seg_size = mss;
			cb->flags |= TCPHDR_PSH;
			if (seg_size < skb->len && tcp_split_queued(sk, skb, seg_size, mss))
				return -1;
		} else if (!tcp_skb_pcount(skb)) {
			tcp_set_skb_segs(sk, skb, mss);
		}
		cb->flags |= TCPHDR_PSH;
		cb->when = (u32)jiffies;
		int err = tcp_send_segment(sk, skb, 1, GFP_ATOMIC);
		if (!err)
			tcp_advance_after_send(sk, skb);
		return err;
	}
	// The urgent pointer is a 16-bit offset, so an urgent mark further ahead cannot be announced.
	// The plain probe follows either way.
	if (tp->urg_sending && seq_between(tp->send_up, tp->send_unacked + 1, tp->send_unacked + 0xFFFF))
		send_probe_segment(sk, 1);
	return send_probe_segment(sk, 0);
}
EXPORT_SYMBOL(tcp_wakeup_probe);

void tcp_zero_window_probe(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	int err = tcp_wakeup_probe(sk);
	// Data in flight is covered by the retransmission timer, and without a send head there is
	// nothing to probe for.
	if (tp->unacked_segs || !tcp_send_head(sk)) {
		icsk->probes_out = 0;
		icsk->backoff = 0;
		return;
	}
	if (err <= 0) {
		// The interval grows: with conn_rto 200 and backoff going from 2 to 3, the next probe
		// comes after 1600 ticks, if TCP_RTO_MAX allows.
		if (icsk->backoff < sysctl_tcp_retries2)
			icsk->backoff++;
		icsk->probes_out++;
		tcp_reset_xmit_timer(sk, ICSK_TIME_PROBE0, capped_backoff(icsk->conn_rto, icsk->backoff, TCP_RTO_MAX),
				     TCP_RTO_MAX);
	} else {
		// A positive result means local congestion, which says nothing about the peer: the backoff
		// is used but not raised, and the wait is capped at TCP_RESOURCE_PROBE_INTERVAL.
		if (!icsk->probes_out)
			icsk->probes_out = 1;
		tcp_reset_xmit_timer(sk, ICSK_TIME_PROBE0,
				     capped_backoff(icsk->conn_rto, icsk->backoff, TCP_RESOURCE_PROBE_INTERVAL), TCP_RTO_MAX);
	}
}
EXPORT_SYMBOL(tcp_zero_window_probe);

void tcp_abort_reset(struct sock *sk, gfp_t priority)
{
	// The sequence number must lie in the peer's window, or the peer would ignore the reset.
	struct skbuff *skb = control_segment(TCPHDR_ACK | TCPHDR_RST, acceptable_seq(tcp_conn(sk)), priority);
	if (!skb) {
		net_inc_stats(sk->net, NET_MIB_TCPABORTFAILED);
		return;
	}
	if (tcp_send_segment(sk, skb, 0, priority))
		net_inc_stats(sk->net, NET_MIB_TCPABORTFAILED);
	tcp_inc_stats(sk->net, TCP_MIB_OUTRSTS);
}
EXPORT_SYMBOL(tcp_abort_reset);

void tcp_queue_fin(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	unsigned int mss = tcp_send_mss_now(sk, 1);
	// Unsent data is waiting, so the FIN rides on the last buffer; both ends grow by the one
	// sequence number it takes.
	if (tcp_send_head(sk)) {
		struct skbuff *tail = tcp_write_queue_tail(sk);
		TCP_SKB_CB(tail)->flags |= TCPHDR_FIN;
		TCP_SKB_CB(tail)->end_seq++;
		tp->queue_end_seq++;
	} else {
		// Only the allocator is waited for: the charge is forced, as a
		// close must not spin while the protocol is over its memory limit.
		struct skbuff *skb;
		while (!(skb = skb_new(TCP_HEADER_ROOM, GFP_KERNEL)))
			yield();
		skb_reserve_head(skb, TCP_HEADER_ROOM);
		skb->csum = 0;
		struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
		cb->flags = TCPHDR_ACK | TCPHDR_FIN;
		cb->sacked = 0;
		cb->seq = tp->queue_end_seq;
		cb->end_seq = cb->seq + 1;
		cb->when = 0;
		skb_info(skb)->seg_count = 1;
		skb_info(skb)->seg_size = 0;
		append_to_queue(sk, skb);
		sk->send_head = skb;
		// A null highest_sacked stands for the end of what was sent, and the FIN is now the first
		// buffer there.
		if (!tp->highest_sacked)
			tp->highest_sacked = skb;
		tp->queue_end_seq = cb->end_seq;
	}
	tcp_push_send_queue(sk, mss, TCP_NAGLE_OFF);
}
EXPORT_SYMBOL(tcp_queue_fin);

// Resets the connection's state, then queues and sends the SYN. A failed send is not reported,
// since the retransmission timer started at the end repeats the SYN.
int tcp_connect(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct dst *dst = sk->route;
	tp->hdr_len = (u16)(sizeof(struct tcphdr) + (sysctl_tcp_timestamps ? TCP_TIMESTAMP_OPT_BYTES : 0));
	if (tp->opts.mss_user)
		tp->opts.mss_limit = tp->opts.mss_user;
	tp->max_send_window = 0;
	tcp_mtup_init(sk);
	tcp_sync_mss(sk, dst ? dst_metric(dst, RTAX_MTU) : 576);
	if (!tp->wnd_clamp && dst)
		tp->wnd_clamp = dst_metric(dst, RTAX_WINDOW);
	tp->adv_mss = (u16)(dst ? dst_metric(dst, RTAX_ADVMSS) : TCP_MSS_DEFAULT);
	if (tp->opts.mss_user && tp->opts.mss_user < tp->adv_mss)
		tp->adv_mss = tp->opts.mss_user;
	tcp_initialize_rcv_mss(sk);
	u8 scale = 0;
	int full = sk->recv_buf;
	// Part of the receive buffer is set aside for overhead: from 80000, a scale of 2 leaves 60000
	// and a scale of -2 leaves 20000. Shifts stop at 31, as shifting an int by its full width is
	// undefined.
	full = sysctl_tcp_adv_win_scale <= 0 ? full >> (-sysctl_tcp_adv_win_scale > 31 ? 31 : -sysctl_tcp_adv_win_scale)
					     : full - (full >> (sysctl_tcp_adv_win_scale > 31 ? 31 : sysctl_tcp_adv_win_scale));
	tcp_select_initial_window(full, tp->adv_mss - (tp->opts.peer_stamp_time ? TCP_TIMESTAMP_OPT_BYTES : 0),
				  &tp->recv_window, &tp->wnd_clamp, sysctl_tcp_window_scaling, &scale);
	tp->opts.recv_scale = scale;
	tp->rcv_thresh = tp->recv_window;
	sk->err = 0;
	__clear_bit(SOCK_DONE, &sk->flags);
	tp->send_window = 0;
	tp->send_wl1 = 0;
	tp->send_unacked = tp->small_seg_end = tp->queue_end_seq;
	tp->recv_next = tp->rcv_adv_seq = tp->read_seq = 0;
	icsk->conn_rto = TCP_TIMEOUT_INIT;
	icsk->retransmits = 0;
	tcp_retrans_counts_clear(tp);

	struct skbuff *skb = skb_new(TCP_HEADER_ROOM + 15, sk->alloc_flags);
	if (!skb)
		return -ENOBUFS;
	skb_reserve_head(skb, TCP_HEADER_ROOM);
	skb->csum = 0;
	tp->send_next = tp->queue_end_seq;
	struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
	cb->flags = TCPHDR_SYN;
	cb->sacked = 0;
	cb->seq = tp->queue_end_seq++;
	cb->end_seq = tp->queue_end_seq;
	skb_info(skb)->seg_count = 1;
	skb_info(skb)->seg_size = 0;
	skb_info(skb)->seg_kinds = 0;
	tp->ecn_bits = 0;
	if (sysctl_tcp_ecn) {
		// ECE and CWR together on a SYN offer ECN to the peer.
		cb->flags |= TCPHDR_ECE | TCPHDR_CWR;
		tp->ecn_bits = TCP_ECN_OK;
	}
	cb->when = (u32)jiffies;
	tp->first_retrans_time = cb->when;
	append_to_queue(sk, skb);
	tp->unacked_segs += 1;
	(void)tcp_send_segment(sk, skb, 1, sk->alloc_flags);
	tp->send_next = tp->last_push_seq = tp->queue_end_seq;
	tcp_inc_stats(sk->net, TCP_MIB_ACTIVEOPENS);
	tcp_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->conn_rto, TCP_RTO_MAX);
	return 0;
}
EXPORT_SYMBOL(tcp_connect);

// Answers a SYN that crossed ours: the queued SYN itself becomes the SYN-ACK, keeping its sequence
// number and its place at the head.
int tcp_send_synack(struct sock *sk)
{
	struct skbuff *skb = tcp_write_queue_head(sk);
	if (!skb || !(TCP_SKB_CB(skb)->flags & TCPHDR_SYN)) {
		printk(KERN_DEBUG "tcp_send_synack: wrong queue state\n");
		return -EFAULT;
	}
	if (!(TCP_SKB_CB(skb)->flags & TCPHDR_ACK)) {
		// A clone shares this buffer's data, so a private copy takes its place in the queue; the
		// free and the charge keep the queued total right.
		if (skb_is_clone(skb)) {
			struct skbuff *copy = skb_copy(skb, GFP_ATOMIC);
			if (!copy)
				return -ENOMEM;
			skb_unlink(skb, &sk->send_queue);
			skb_queue_head(&sk->send_queue, copy);
			tcp_free_queued(sk, skb);
			tcp_charge_queued(sk, copy);
			skb = copy;
		}
		struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
		cb->flags |= TCPHDR_ACK;
		// On a SYN-ACK, ECE without CWR accepts ECN; if the connection does not use ECN, ECE goes
		// as well.
		cb->flags &= (u8)~TCPHDR_CWR;
		if (!(tcp_conn(sk)->ecn_bits & TCP_ECN_OK))
			cb->flags &= (u8)~TCPHDR_ECE;
	}
	TCP_SKB_CB(skb)->when = (u32)jiffies;
	return tcp_send_segment(sk, skb, 1, GFP_ATOMIC);
}
EXPORT_SYMBOL(tcp_send_synack);

} // extern "C"
