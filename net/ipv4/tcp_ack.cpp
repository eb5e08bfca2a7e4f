// The ACK engine: the send window, cleaning acknowledged segments off the
// write queue, RTT samples and the retransmission timeout, the transmit
// timer, and feeding the congestion control.
#include <quarn/bitops.h>
#include <quarn/ktime.h>
#include <quarn/net.h>
#include "tcp_ack_internal.h"
#include <quarn/printk.h>

extern "C" {

// Only a locked route metric overrides the default floor; an unlocked one is ignored.
u32 tcp_rto_floor(const struct sock *sk)
{
	const struct dst *dst = sk->route;
	if (dst && dst_metric_locked(dst, RTAX_RTO_MIN))
		return (u32)msecs_to_jiffies(dst_metric(dst, RTAX_RTO_MIN));
	return TCP_RTO_MIN;
}

// The shift undoes the factor 8 in smoothed_rtt, while rtt_variance is added as it stands. After a
// first sample of 100 ticks, with a floor below 200, the sum is 100 + 200 = 300. Only the upper
// limit is applied here, since tcp_rtt_sample already keeps the floor inside rtt_variance.
void tcp_rto_recompute(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	u32 rto = (tp->smoothed_rtt >> 3) + tp->rtt_variance;
	inet_csk(sk)->conn_rto = rto > TCP_RTO_MAX ? TCP_RTO_MAX : rto;
}

// smoothed_rtt holds 8 x the mean and rtt_dev 4 x the mean deviation;
// rtt_variance follows the largest deviation of each window and decays by a
// quarter of the excess once a window has passed.
void tcp_rtt_sample(struct sock *sk, long m)
{
	struct tcp_connection *tp = tcp_conn(sk);
	// A timestamp echo is the peer's to choose: one from the future or from
	// long ago must not overflow the scaled estimates.
	if (m <= 0)
		m = 1;
	if (m > TCP_RTO_MAX)
		m = TCP_RTO_MAX;
	if (tp->smoothed_rtt) {
		// Adding the whole error to a value scaled by 8 moves the mean by an eighth of it. With a
		// mean of 100 (stored as 800), a sample of 180 gives err 80 and stores 880, a mean of 110.
		long err = m - (long)(tp->smoothed_rtt >> 3);
		tp->smoothed_rtt = (u32)((long)tp->smoothed_rtt + err);
		if (err < 0) {
			// A sample below the mean that would widen the deviation counts for only an eighth, so
			// a sudden drop in RTT does not inflate the timeout. With rtt_dev 200, an error of +80
			// adds 30, but an error of -80 adds 30 >> 3 = 3.
			err = -err - (long)(tp->rtt_dev >> 2);
			if (err > 0)
				err >>= 3;
		} else {
			err -= (long)(tp->rtt_dev >> 2);
		}
		tp->rtt_dev = (u32)((long)tp->rtt_dev + err);
		// Growth takes effect at once, whereas shrinking waits for the end of the window below.
		if (tp->rtt_dev > tp->rtt_dev_max) {
			tp->rtt_dev_max = tp->rtt_dev;
			if (tp->rtt_dev_max > tp->rtt_variance)
				tp->rtt_variance = tp->rtt_dev_max;
		}
		// One window has passed when everything sent before rtt_variance_seq is acknowledged. With
		// rtt_variance 400 and a window maximum of 200, the variance falls to 350. The maximum
		// then restarts from the floor, which keeps the variance from decaying below it.
		if (seq_after(tp->send_unacked, tp->rtt_variance_seq)) {
			if (tp->rtt_dev_max < tp->rtt_variance)
				tp->rtt_variance -= (tp->rtt_variance - tp->rtt_dev_max) >> 2;
			tp->rtt_variance_seq = tp->send_next;
			tp->rtt_dev_max = tcp_rto_floor(sk);
		}
	} else {
		u32 floor = tcp_rto_floor(sk);
		// The first sample sets the mean to m and the deviation to m/2, in their scaled forms. A
		// sample of 100 stores 800 and 200.
		tp->smoothed_rtt = (u32)m << 3;
		tp->rtt_dev = (u32)m << 1;
		tp->rtt_dev_max = tp->rtt_variance = tp->rtt_dev > floor ? tp->rtt_dev : floor;
		tp->rtt_variance_seq = tp->send_next;
	}
}

void tcp_rtt_from_timestamp(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	// The subtraction is done in 32 bits and read as signed, so it survives a wrap of jiffies: a
	// clock of 5 and an echo of 0xfffffffb give 10. A negative result is raised to 1 by
	// tcp_rtt_sample.
	tcp_rtt_sample(sk, (s32)((u32)jiffies - tp->opts.seg_tsecr));
	tcp_rto_recompute(sk);
	inet_csk(sk)->backoff = 0;
}

// During CWR and Recovery ssthresh has already been reduced, so it is returned unchanged.
// Otherwise it is raised to at least about three quarters of cwnd: a cwnd of 10 gives 5 + 2 = 7.
u32 tcp_current_ssthresh(const struct sock *sk)
{
	const struct tcp_connection *tp = tcp_conn_const(sk);
	u8 state = inet_csk_const(sk)->cc_state;
	if (state == TCP_CA_CWR || state == TCP_CA_Recovery)
		return tp->ssthresh;
	u32 three_quarters = (tp->cwnd >> 1) + (tp->cwnd >> 2);
	return tp->ssthresh > three_quarters ? tp->ssthresh : three_quarters;
}

void tcp_cong_avoid_call(struct sock *sk, u32 ack, u32 in_flight)
{
	inet_csk(sk)->cc_ops->grow_window(sk, ack, in_flight);
	tcp_conn(sk)->cwnd_stamp = (u32)jiffies;
}

u32 tcp_initial_cwnd(const struct tcp_connection *tp, const struct dst *dst)
{
	u32 cwnd = dst ? dst_metric(dst, RTAX_INITCWND) : 0;
	// Without a route metric, larger segments start with fewer of them: an MSS of 536 gives 4,
	// 1460 gives 3 and 4312 gives 2. The clamp applies to a route's value too.
	if (!cwnd)
		cwnd = tp->cur_mss > 1460 ? 2 : tp->cur_mss > 1095 ? 3 : 4;
	return cwnd < tp->cwnd_clamp ? cwnd : tp->cwnd_clamp;
}

void tcp_cwnd_app_limited(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	// SOCK_NOSPACE means the sender ran out of buffer rather than data, so the unused window is
	// not the application's doing and cwnd is left alone.
	if (inet_csk(sk)->cc_state == TCP_CA_Open && sk->socket && !test_bit(SOCK_NOSPACE, &sk->socket->flags)) {
		u32 init = tcp_initial_cwnd(tp, sk->route);
		u32 used = tp->cwnd_used > init ? tp->cwnd_used : init;
		if (used < tp->cwnd) {
			// ssthresh is taken before cwnd shrinks, so slow start can regain the old size
			// quickly. With cwnd 20 and 10 used, ssthresh becomes at least 15 and cwnd 15.
			tp->ssthresh = tcp_current_ssthresh(sk);
			tp->cwnd = (tp->cwnd + used) >> 1;
		}
		tp->cwnd_used = 0;
	}
	tp->cwnd_stamp = (u32)jiffies;
}

// Wakes a writer only if the queue shrank since the last call and someone found the buffer full.
// The shrunk bit is consumed even when nobody is waiting.
void tcp_write_space_check(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	if (!test_and_clear_bit(SOCK_QUEUE_SHRUNK, &sk->flags))
		return;
	if (!sk->socket || !test_bit(SOCK_NOSPACE, &sk->socket->flags))
		return;
	// The buffer grows only if the user did not fix its size, memory is not short and the
	// congestion window has room, since otherwise more queued data could not be sent anyway.
	if (!(sk->user_locks & SOCK_SNDBUF_LOCK) && !tcp_memory_pressure &&
	    atomic_read(&tcp_memory_allocated) < sysctl_tcp_mem[0] && tp->unacked_segs < tp->cwnd) {
		u32 mss = tp->opts.mss_limit > tp->cur_mss ? tp->opts.mss_limit : tp->cur_mss;
		u32 segs = tp->cwnd > (u32)tp->reordering + 1 ? tp->cwnd : (u32)tp->reordering + 1;
		// An MSS of 1460 and 10 segments ask for 2 * 1860 * 10 = 37200 bytes. The 64-bit product
		// cannot wrap before it is compared with the limit, and send_buf is never lowered here.
		u64 sndmem = 2ull * (mss + 400) * segs;
		if (sndmem > (u64)sk->send_buf)
			sk->send_buf = sndmem < (u64)sysctl_tcp_wmem[2] ? (int)sndmem : sysctl_tcp_wmem[2];
		tp->cwnd_stamp = (u32)jiffies;
	}
	sk->write_space(sk);
}

} // extern "C"

namespace {

// An acknowledged send buffer leaves the queue and gives back its charge.
// The socket's owner lock guards the write queue, as where it is appended.
void free_acked(struct sock *sk, struct skbuff *skb)
{
	skb_unlink_locked(skb, &sk->send_queue);
	set_bit(SOCK_QUEUE_SHRUNK, &sk->flags);
	sk->send_queued -= (int)skb->true_size;
	sock_mem_uncharge(sk, (int)skb->true_size);
	kfree_skb(skb);
}

// A fully acknowledged MTU probe: the path takes the larger size.
void mtu_probe_succeeded(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	tp->undo_ssthresh = tcp_current_ssthresh(sk);
	// Keeps the bytes in flight about equal as segments grow: cwnd 10 at an MTU of 1500 becomes 5
	// at a probe size of 3000. This must come before tcp_sync_mss, while cur_mss is still the old
	// size.
	tp->cwnd = (u32)((u64)tp->cwnd * (u32)tcp_mtu_for_mss(sk, (int)tp->cur_mss) / (u32)icsk->mtup.mtup_probe_size);
	tp->cwnd_cnt = 0;
	tp->cwnd_stamp = (u32)jiffies;
	tp->ssthresh = tcp_current_ssthresh(sk);
	icsk->mtup.mtup_search_low = icsk->mtup.mtup_probe_size;
	icsk->mtup.mtup_probe_size = 0;
	tcp_sync_mss(sk, icsk->pmtu_cookie);
}

// Walks the sent segments from the oldest, undoing each one's share of the counters, and stops at
// the first not wholly covered by send_unacked. The caller must have advanced send_unacked
// already. Returns flag with what was learned added.
int clean_rtx_queue(struct sock *sk, u32 fack_before, int flag)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	u32 now = (u32)jiffies;
	bool fully_acked = true;
	u32 acked = 0, reord = tp->unacked_segs;
	long rtt_from_seq = -1, rtt_for_cc = -1;
	s64 sent_stamp = 0;
	struct skbuff *skb;

	while ((skb = tcp_sent_first(sk))) {
		struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
		u32 n, acked_end;
		if (seq_after(cb->end_seq, tp->send_unacked)) {
			// A single segment cannot be partly released, and neither can one whose start is not
			// yet passed. Only a multi-segment buffer is trimmed, and n then counts the segments
			// removed: 10 before and 7 after give 3.
			if (tcp_segs(skb) == 1 || !seq_after(tp->send_unacked, cb->seq))
				break;
			u32 segs_before = tcp_segs(skb);
			if (tcp_trim_acked(sk, skb, tp->send_unacked - cb->seq))
				break;
			n = segs_before - tcp_segs(skb);
			if (!n)
				break;
			fully_acked = false;
			acked_end = tp->send_unacked;
		} else {
			n = tcp_segs(skb);
			acked_end = cb->end_seq;
		}
		if (fully_acked && icsk->mtup.mtup_probe_size && !seq_after(tp->mtu_probe_end, cb->end_seq))
			mtu_probe_succeeded(sk);

		u8 sacked = cb->sacked;
		if (sacked & TCPCB_RETRANS) {
			if (sacked & TCPCB_SACKED_RETRANS)
				tp->retrans_segs -= n;
			// New data acknowledged earlier in this walk, or more than one segment here, means the
			// retransmission was not the only thing at the head of the queue.
			if ((flag & TCP_ACKF_NEW_DATA) || n > 1)
				flag |= TCP_ACKF_LATER_RETRANS_ACKED;
			flag |= TCP_ACKF_RETRANS_ACKED;
			// Drops samples collected so far as well, because one ambiguous segment spoils the
			// timing of the whole ACK.
			rtt_from_seq = rtt_for_cc = -1;
		} else {
			rtt_for_cc = (s32)(now - cb->when);
			sent_stamp = skb->stamp;
			// rtt_from_seq keeps the oldest usable segment, giving the longer time for the
			// timeout, while rtt_for_cc ends up with the newest.
			if (rtt_from_seq < 0)
				rtt_from_seq = rtt_for_cc;
			// Records the lowest position among segments never retransmitted nor SACKed. If a
			// later one had already been SACKed, this one was merely late, which reveals
			// reordering.
			if (!(sacked & TCPCB_SACKED_ACKED) && acked < reord)
				reord = acked;
		}
		if (sacked & TCPCB_SACKED_ACKED)
			tp->sacked_segs -= n;
		if (sacked & TCPCB_LOST)
			tp->lost_segs -= n;
		if (tp->urg_sending && !seq_before(acked_end, tp->send_up))
			tp->urg_sending = 0;
		tp->unacked_segs -= n;
		acked += n;
		// A SYN occupies the queue but carries no new data, so it must not count towards window
		// growth.
		if (!(cb->flags & TCPHDR_SYN)) {
			flag |= TCP_ACKF_NEW_DATA;
		} else {
			flag |= TCP_ACKF_SYN_ACKED;
			tp->first_retrans_time = 0;
		}
		if (!fully_acked)
			break;
		free_acked(sk, skb);
		// The cached queue positions may point at the buffer just freed.
		tcp_hints_clear(tp);
	}
	// The peer SACKed this head segment, yet its cumulative ACK stops short of it, so it may have
	// discarded the data.
	if (skb && (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED))
		flag |= TCP_ACKF_RENEGED;

	if (!(flag & TCP_ACKF_ACKED))
		return flag;
	if (tp->opts.stamp_seen && tp->opts.seg_tsecr) {
		tcp_rtt_from_timestamp(sk);
	} else if (rtt_from_seq >= 0 && !(flag & TCP_ACKF_RETRANS_ACKED)) {
		// Karn: a retransmitted segment's ACK does not say which copy it answers.
		tcp_rtt_sample(sk, rtt_from_seq);
		icsk->backoff = 0;
		tcp_rto_recompute(sk);
	}
	if (!tp->unacked_segs) {
		// An expiry with nothing pending does nothing; no need to stop it.
		icsk->pending_timer = ICSK_TIME_NONE;
	} else {
		tcp_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->conn_rto, TCP_RTO_MAX);
	}
	if (!tcp_is_sack(tp)) {
		// One acknowledged segment filled the hole; the rest used up duplicate ACKs.
		if (acked > 0) {
			// With 5 duplicates counted and 3 segments acknowledged, 2 are taken off and 3 remain.
			// The comparison keeps the unsigned count from wrapping below zero.
			if (acked - 1 >= tp->sacked_segs)
				tp->sacked_segs = 0;
			else
				tp->sacked_segs -= acked - 1;
			tcp_reno_reorder_check(sk, (int)acked);
		}
	} else if (reord < fack_before) {
		// With fack_segs 5 and a late segment at position 2, the reordering reported is 3. This
		// must precede the reduction of fack_segs below.
		tcp_reordering_raise(sk, (int)(tp->fack_segs - reord), 0);
	}
	tp->fack_segs -= acked < tp->fack_segs ? acked : tp->fack_segs;

	const struct congestion_ops *ops = icsk->cc_ops;
	if (ops->segments_acked) {
		// -1 tells the congestion control that there is no usable sample. The cap keeps a long
		// interval from overflowing the signed 32-bit value.
		s32 rtt_us = -1;
		if (!(flag & TCP_ACKF_RETRANS_ACKED)) {
			if ((ops->flags & TCP_CONG_RTT_STAMP) && sent_stamp) {
				s64 us = (ktime_get_real() - sent_stamp) / 1000;
				rtt_us = us > 0x7fffffff ? 0x7fffffff : (s32)us;
			} else if (rtt_for_cc > 0) {
				rtt_us = (s32)jiffies_to_usecs((unsigned long)rtt_for_cc);
			}
		}
		ops->segments_acked(sk, acked, rtt_us);
	}
	return flag;
}

// The slow path's window rule: a newer segment, or the same one with a
// larger window, updates it.
int window_update(struct sock *sk, struct skbuff *skb, u32 ack)
{
	struct tcp_connection *tp = tcp_conn(sk);
	const struct tcphdr *th = tcp_hdr(skb);
	u32 seq = TCP_SKB_CB(skb)->seq;
	u32 nwin = __builtin_bswap16(th->window);
	int flag = 0;
	// The window in a SYN is never scaled.
	if (!th->syn)
		nwin <<= tp->opts.send_scale;
	if (seq_after(ack, tp->send_unacked) || seq_after(seq, tp->send_wl1) ||
	    (seq == tp->send_wl1 && nwin > tp->send_window)) {
		flag |= TCP_ACKF_WINDOW;
		tp->send_wl1 = seq;
		if (nwin != tp->send_window) {
			tp->send_window = nwin;
			// The prediction word must be dropped because it was built for the old window;
			// tcp_fast_path_check may then set it up again.
			tp->pred_word = 0;
			tcp_fast_path_check(sk);
			if (nwin > tp->max_send_window) {
				tp->max_send_window = nwin;
				tcp_sync_mss(sk, inet_csk(sk)->pmtu_cookie);
			}
		}
	}
	// Stored even when the window is refused. The old value is needed for the test above, so this
	// comes last.
	tp->send_unacked = ack;
	return flag;
}

// Nothing was outstanding: a send head beyond the peer's window needs the
// zero-window probe.
void probe_check(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	// The head now fits the window, so ordinary sending can resume and no probe is needed.
	if (!seq_after(TCP_SKB_CB(sk->send_head)->end_seq, tcp_send_window_end(tp))) {
		icsk->backoff = 0;
		icsk->pending_timer = ICSK_TIME_NONE;
		return;
	}
	// Doubles the wait for each backoff step: a conn_rto of 200 with backoff 3 gives 1600. Shifts
	// of 32 or more go straight to the maximum, and the 64-bit value cannot wrap before it is
	// capped.
	u64 when = icsk->backoff < 32 ? (u64)icsk->conn_rto << icsk->backoff : TCP_RTO_MAX;
	tcp_reset_xmit_timer(sk, ICSK_TIME_PROBE0, when < TCP_RTO_MAX ? (unsigned long)when : TCP_RTO_MAX, TCP_RTO_MAX);
}

void ignored_ack_note(struct sock *sk, u32 ack)
{
	struct tcp_connection *tp = tcp_conn(sk);
	if (test_bit(SOCK_DBG, &sk->flags))
		printk(KERN_DEBUG "Ack %u out of %u:%u\n", ack, tp->send_unacked, tp->send_next);
}

// The sums must be zero once nothing is outstanding.
void leak_check(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	u8 state = inet_csk(sk)->cc_state;
	WARN_ON((s32)tp->sacked_segs < 0);
	WARN_ON((s32)tp->lost_segs < 0);
	WARN_ON((s32)tp->retrans_segs < 0);
	// Without SACK, sacked_segs counts duplicate ACKs, so the zero rule is applied only to SACK
	// connections.
	if (tp->unacked_segs || !tcp_is_sack(tp))
		return;
	if (tp->lost_segs) {
		printk(KERN_DEBUG "Leak l=%u %d\n", tp->lost_segs, state);
		tp->lost_segs = 0;
	}
	if (tp->sacked_segs) {
		printk(KERN_DEBUG "Leak s=%u %d\n", tp->sacked_segs, state);
		tp->sacked_segs = 0;
	}
	if (tp->retrans_segs) {
		printk(KERN_DEBUG "Leak r=%u %d\n", tp->retrans_segs, state);
		tp->retrans_segs = 0;
	}
}

} // namespace

// Returns 0 for an ACK outside send_unacked..send_next and 1 otherwise. An ACK equal to
// send_unacked is processed, since it may be a duplicate or a window update.
extern "C" int tcp_ack_process(struct sock *sk, struct skbuff *skb, int flag)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
	u32 prior = tp->send_unacked;
	u32 ack = cb->ack_number;

	if (seq_after(ack, tp->send_next)) {
		ignored_ack_note(sk, ack);
		return 0;
	}
	if (seq_before(ack, prior)) {
		// An old ACK still brings news of what the peer holds.
		if (cb->sacked && tcp_is_sack(tp)) {
			tcp_sack_tag_queue(sk, skb, prior);
			if (icsk->cc_state == TCP_CA_Open)
				tcp_keep_open_or_alert(sk);
		}
		ignored_ack_note(sk, ack);
		return 0;
	}
	if (seq_after(ack, prior))
		flag |= TCP_ACKF_UNA_ADVANCED;
	if (sysctl_tcp_abc) {
		// Bytes are credited in full before any reduction, by at most one MSS per ACK in Loss, and
		// not at all in CWR or Recovery.
		if (icsk->cc_state < TCP_CA_CWR)
			tp->abc_bytes += ack - prior;
		else if (icsk->cc_state == TCP_CA_Loss)
			tp->abc_bytes += ack - prior < tp->cur_mss ? ack - prior : tp->cur_mss;
	}
	// Both values must be read before SACK tagging and queue cleaning change the counters they
	// come from.
	u32 fack_before = tp->fack_segs;
	u32 in_flight_before = tcp_packets_in_flight(tp);

	// On the fast path the window is not read from the header: send_window stays and only the
	// positions move.
	if (!(flag & TCP_ACKF_SLOW_PATH) && seq_after(ack, prior)) {
		tp->send_wl1 = cb->seq;
		tp->send_unacked = ack;
		flag |= TCP_ACKF_WINDOW;
		tcp_cc_event(sk, CA_EVENT_FAST_ACK);
		tcp_ack_count(sk, NET_MIB_TCPHPACKS);
	} else {
		if (cb->seq != cb->end_seq)
			flag |= TCP_ACKF_DATA;
		else
			tcp_ack_count(sk, NET_MIB_TCPPUREACKS);
		// This already moves send_unacked, so the SACK tagging below is given prior.
		flag |= window_update(sk, skb, ack);
		// Without SACK, sacked_segs counts duplicates and the scoreboard's
		// positions are not kept: blocks from such a peer are ignored.
		if (cb->sacked && tcp_is_sack(tp))
			flag |= tcp_sack_tag_queue(sk, skb, prior);
		const struct tcphdr *th = tcp_hdr(skb);
		if (th->ece && !th->syn && (tp->ecn_bits & TCP_ECN_OK))
			flag |= TCP_ACKF_ECE;
		tcp_cc_event(sk, CA_EVENT_SLOW_ACK);
	}

	sk->soft_err = 0;
	icsk->probes_out = 0;
	tp->ack_rcv_time = (u32)jiffies;
	u32 outstanding_before = tp->unacked_segs;
	if (!outstanding_before) {
		// With nothing in flight there is no queue to clean, and only unsent data held back by the
		// window matters.
		if (sk->send_head)
			probe_check(sk);
		return 1;
	}

	flag = clean_rtx_queue(sk, fack_before, flag);
	leak_check(sk);

	int frto_limits = tp->frto_step ? tcp_frto_step(sk, flag) : 0;
	if (seq_before(tp->frto_high, tp->send_unacked))
		tp->frto_high = 0;

	// An ACK is dubious if it brings nothing new, signals congestion or arrives outside the Open
	// state. Only these go through tcp_recovery_step.
	bool dubious = !(flag & TCP_ACKF_NOT_DUP) || (flag & TCP_ACKF_CONG_ALERT) || icsk->cc_state != TCP_CA_Open;
	if (!dubious) {
		if ((flag & TCP_ACKF_NEW_DATA) && !frto_limits)
			tcp_cong_avoid_call(sk, ack, in_flight_before);
	} else {
		// Even a dubious ACK may grow cwnd, but not while it is being reduced, nor on an ECN echo
		// once cwnd has reached ssthresh.
		bool may_raise = (!(flag & TCP_ACKF_ECE) || tp->cwnd < tp->ssthresh) &&
				 icsk->cc_state != TCP_CA_CWR && icsk->cc_state != TCP_CA_Recovery;
		if ((flag & TCP_ACKF_NEW_DATA) && !frto_limits && may_raise)
			tcp_cong_avoid_call(sk, ack, in_flight_before);
		tcp_recovery_step(sk, (int)(outstanding_before - tp->unacked_segs), flag);
	}
	// Progress by the peer proves that packets reach the next hop, so the neighbour entry is
	// refreshed without a separate probe.
	if (((flag & TCP_ACKF_FORWARD) || !(flag & TCP_ACKF_NOT_DUP)) && sk->route && sk->route->neighbour)
		sk->route->neighbour->confirmed = jiffies;
	return 1;
}
