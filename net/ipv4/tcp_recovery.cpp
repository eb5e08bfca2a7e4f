// The congestion state machine: fast recovery with rate halving, leaving
// an episode, undoing a needless reduction, the loss state after a
// timeout, F-RTO's test for spurious timeouts, and CWR after ECN.
#include "tcp_ack_internal.h"

namespace {

bool sack_enhanced_frto(const struct tcp_connection *tp) { return sysctl_tcp_frto == 2 && tcp_is_sack(tp); }

void complete_cwr(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	if (tp->cwnd > tp->ssthresh)
		tp->cwnd = tp->ssthresh;
	tp->cwnd_stamp = (u32)jiffies;
	tcp_cc_event(sk, CA_EVENT_COMPLETE_CWR);
}

// The reduction was needless: every retransmission was reported as a
// duplicate, or the original arrived before the first retransmission.
bool undo_possible(const struct tcp_connection *tp)
{
	// A zero undo_seq means that undo is ruled out for this episode.
	if (!tp->undo_seq)
		return false;
	if (tp->unproven_retrans == 0 || !tp->first_retrans_time)
		return true;
	// The echoed timestamp tells which copy was acknowledged: with the first retransmission at
	// 5000, an echo of 4990 must come from the original.
	return tp->opts.stamp_seen && tp->opts.seg_tsecr && seq_before(tp->opts.seg_tsecr, tp->first_retrans_time);
}

// Handles an ACK that advances without ending recovery, and returns whether further segments
// should be marked lost. If undo succeeds, the hole was filled by a late original, so the others
// are probably late too and nothing more is marked.
bool tcp_undo_partial(struct sock *sk, int acked)
{
	struct tcp_connection *tp = tcp_conn(sk);
	bool failed = !tcp_is_sack(tp) || tcp_fackets_out(tp) > tp->reordering;
	if (undo_possible(tp)) {
		if (!tp->retrans_segs)
			tp->first_retrans_time = 0;
		tcp_reordering_raise(sk, (int)tcp_fackets_out(tp) + acked, 1);
		// Recovery goes on, so the window is raised but ssthresh keeps its reduced value.
		tcp_undo_reduction(sk, 0);
		tcp_ack_count(sk, NET_MIB_TCPPARTIALUNDO);
		failed = false;
	}
	return failed;
}

bool tcp_undo_loss(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	if (!undo_possible(tp))
		return false;
	struct skbuff *skb;
	// The timeout was needless, so its loss marks go, and lost_segs with them; the count must
	// match the marks.
	tcp_for_each_sent(skb, sk)
		TCP_SKB_CB(skb)->sacked &= (u8)~TCPCB_LOST;
	tcp_hints_clear(tp);
	tp->lost_segs = 0;
	tcp_undo_reduction(sk, 1);
	tcp_ack_count(sk, NET_MIB_TCPLOSSUNDO);
	inet_csk(sk)->retransmits = 0;
	tp->undo_seq = 0;
	// Without SACK the state stays Loss, and tcp_recovery_step returns early on that.
	if (tcp_is_sack(tp))
		tcp_cc_state_set(sk, TCP_CA_Open);
	return true;
}

bool time_to_recover(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	if (tp->frto_step)
		return false;
	if (tp->lost_segs)
		return true;
	if (tcp_dupack_heuristics(tp) > tp->reordering)
		return true;
	if (tcp_is_fack(tp) && tcp_head_timed_out(sk))
		return true;
	// Too few segments out for three duplicates: recover once half are
	// SACKed and nothing new can go out.
	u32 out = tp->unacked_segs;
	// With 4 segments out and tcp_reordering 3, the larger of 2 and 3 applies, so three must be
	// SACKed.
	u32 half = out / 2 > (u32)sysctl_tcp_reordering ? out / 2 : (u32)sysctl_tcp_reordering;
	return out <= tp->reordering && tp->sacked_segs >= half && !tcp_head_sendable(sk);
}

void update_scoreboard(struct sock *sk, int fast_resend)
{
	struct tcp_connection *tp = tcp_conn(sk);
	if (!tcp_is_sack(tp)) {
		tcp_mark_lost_from_head(sk, 1);
	} else if (tcp_is_fack(tp)) {
		// Segments more than the reordering distance below the highest SACK count as lost:
		// fack_segs 7 with reordering 3 gives 4. At least one is requested, so recovery has
		// something to resend.
		int lost = (int)tp->fack_segs - tp->reordering;
		tcp_mark_lost_from_head(sk, lost > 1 ? lost : 1);
	} else {
		int upto = (int)tp->sacked_segs - tp->reordering;
		tcp_mark_lost_from_head(sk, upto > fast_resend ? upto : fast_resend);
	}
	if (!tcp_is_fack(tp) || !tcp_head_timed_out(sk))
		return;
	struct skbuff *skb = tp->scoreboard_hint ? tp->scoreboard_hint : tcp_sent_first(sk);
	u32 now = (u32)jiffies;
	tcp_for_each_sent_from(skb, sk) {
		struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
		// The queue is in sending order, so the walk ends at the first segment that has not timed
		// out. The hint saved below lets the next walk resume there.
		if (now - cb->when <= inet_csk(sk)->conn_rto)
			break;
		if (!(cb->sacked & (TCPCB_SACKED_ACKED | TCPCB_LOST))) {
			cb->sacked |= TCPCB_LOST;
			tp->lost_segs += tcp_segs(skb);
			tcp_retrans_hint_check(tp, skb);
		}
	}
	tp->scoreboard_hint = skb;
	tcp_left_out_check(tp);
}

void try_to_open(struct sock *sk, int flag)
{
	struct tcp_connection *tp = tcp_conn(sk);
	tcp_left_out_check(tp);
	if (!tp->frto_step && !tp->retrans_segs)
		tp->first_retrans_time = 0;
	// May change the state to CWR, which is why the state is read after it.
	if (flag & TCP_ACKF_ECE)
		tcp_enter_cwr_state(sk, 1);
	if (inet_csk(sk)->cc_state != TCP_CA_CWR) {
		tcp_keep_open_or_alert(sk);
		tcp_moderate_cwnd(tp);
	} else {
		tcp_cwnd_rate_halve(sk, flag);
	}
}

void enter_recovery(struct sock *sk, int flag)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	tcp_ack_count(sk, tcp_is_sack(tp) ? NET_MIB_TCPSACKRECOVERY : NET_MIB_TCPRENORECOVERY);
	// Zero means the old threshold is not to be restored; it is filled in below when this
	// reduction may be undone.
	tp->undo_ssthresh = 0;
	tp->recovery_point = tp->send_next;
	tp->undo_seq = tp->send_unacked;
	// Counts retransmissions not yet reported as duplicates. When D-SACKs bring it to zero,
	// undo_possible takes the reduction as needless.
	tp->unproven_retrans = (s32)tp->retrans_segs;
	// From CWR or a later state the window was already reduced for this flight, so it is not cut
	// twice.
	if (icsk->cc_state < TCP_CA_CWR) {
		if (!(flag & TCP_ACKF_ECE))
			tp->undo_ssthresh = tcp_current_ssthresh(sk);
		tp->ssthresh = icsk->cc_ops->loss_threshold(sk);
		tcp_queue_cwr(tp);
	}
	tp->abc_bytes = 0;
	tp->cwnd_cnt = 0;
	tcp_cc_state_set(sk, TCP_CA_Recovery);
}

// F-RTO could not show the timeout spurious: continue as after a timeout,
// with `allowed` segments beyond those in flight.
void frto_to_loss(struct sock *sk, int allowed, int flag)
{
	struct tcp_connection *tp = tcp_conn(sk);
	tp->lost_segs = 0;
	tp->retrans_segs = 0;
	if (!tcp_is_sack(tp))
		tp->sacked_segs = 0;
	struct skbuff *skb;
	tcp_for_each_sent(skb, sk) {
		struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
		cb->sacked &= (u8)~TCPCB_LOST;
		if (tp->frto_step == 1 && !(flag & TCP_ACKF_NEW_DATA)) {
			// The retransmission the timeout made is still in flight.
			if (cb->sacked & TCPCB_SACKED_RETRANS)
				tp->retrans_segs += tcp_segs(skb);
			// Set in the local copy so that the first segment alone takes this branch; the others
			// have their retransmission mark cleared.
			flag |= TCP_ACKF_NEW_DATA;
		} else {
			if (cb->sacked & TCPCB_RETRANS)
				tp->undo_seq = 0;
			cb->sacked &= (u8)~TCPCB_SACKED_RETRANS;
		}
		if (!(cb->sacked & TCPCB_SACKED_ACKED)) {
			cb->sacked |= TCPCB_LOST;
			tp->lost_segs += tcp_segs(skb);
		}
	}
	tcp_left_out_check(tp);
	// Computed after the marks are rebuilt, since the lost segments no longer count as in flight.
	tp->cwnd = tcp_packets_in_flight(tp) + (u32)allowed;
	tp->cwnd_cnt = 0;
	tp->cwnd_stamp = (u32)jiffies;
	tp->frto_step = 0;
	tp->abc_bytes = 0;
	if (tp->reordering > sysctl_tcp_reordering)
		tp->reordering = (u8)sysctl_tcp_reordering;
	tcp_cc_state_set(sk, TCP_CA_Loss);
	tp->recovery_point = tp->send_next;
	tcp_queue_cwr(tp);
	tcp_hints_clear(tp);
}

} // namespace

extern "C" {

void tcp_cc_state_set(struct sock *sk, u8 state)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	// The algorithm is told first, so its hook can still find the previous state in cc_state.
	if (icsk->cc_ops->state_changed)
		icsk->cc_ops->state_changed(sk, state);
	icsk->cc_state = state;
}

void tcp_keep_open_or_alert(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	u8 target = tcp_left_out(tp) || tp->retrans_segs || tp->undo_seq ? TCP_CA_Disorder : TCP_CA_Open;
	if (inet_csk(sk)->cc_state != target) {
		tcp_cc_state_set(sk, target);
		tp->recovery_point = tp->send_next;
	}
}

// One segment less per two ACKs, never more than one beyond the flight.
void tcp_cwnd_rate_halve(struct sock *sk, int flag)
{
	struct tcp_connection *tp = tcp_conn(sk);
	if (!(flag & (TCP_ACKF_FORWARD | TCP_ACKF_UNA_ADVANCED | TCP_ACKF_DSACK)) &&
	    (tcp_is_sack(tp) || (flag & TCP_ACKF_NOT_DUP)))
		return;
	const struct congestion_ops *ops = inet_csk(sk)->cc_ops;
	// cwnd_cnt holds the odd ACK. From 0, the first ACK stores 1 and takes nothing; the second
	// makes 2, stores 0 and takes one segment, so a window of 10 becomes 9.
	u32 decr = tp->cwnd_cnt + 1;
	tp->cwnd_cnt = decr & 1;
	decr >>= 1;
	u32 floor = ops->floor_window ? ops->floor_window(sk) : tp->ssthresh;
	if (decr && tp->cwnd > floor)
		tp->cwnd -= decr;
	// Follows the flight down, so that a sudden drop in it cannot release a burst.
	u32 limit = tcp_packets_in_flight(tp) + 1;
	if (tp->cwnd > limit)
		tp->cwnd = limit;
	tp->cwnd_stamp = (u32)jiffies;
}

// Reverses a window reduction. A saved undo_ssthresh allows the full return, for example to a
// window of 20 with ssthresh 10; without one the window rises to ssthresh at most. With restore
// set, ssthresh may go back up, but it is not lowered.
void tcp_undo_reduction(struct sock *sk, int restore)
{
	struct tcp_connection *tp = tcp_conn(sk);
	const struct congestion_ops *ops = inet_csk(sk)->cc_ops;
	if (tp->undo_ssthresh) {
		if (ops->undo_window)
			tp->cwnd = ops->undo_window(sk);
		else if (tp->cwnd < tp->ssthresh << 1)
			tp->cwnd = tp->ssthresh << 1;
		if (restore && tp->undo_ssthresh > tp->ssthresh) {
			tp->ecn_bits &= (u8)~TCP_ECN_DEMAND_CWR;
			tp->ssthresh = tp->undo_ssthresh;
		}
	} else if (tp->cwnd < tp->ssthresh) {
		tp->cwnd = tp->ssthresh;
	}
	// A raised window could let out many segments at once, so it is bounded by the flight again.
	tcp_moderate_cwnd(tp);
	tcp_hints_clear(tp);
}

// Returns 1 if the connection must stay in its state and the caller has to stop, 0 once it is
// Open.
int tcp_undo_after_recovery(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	if (undo_possible(tp)) {
		tcp_undo_reduction(sk, 1);
		tcp_ack_count(sk, inet_csk(sk)->cc_state == TCP_CA_Loss ? NET_MIB_TCPLOSSUNDO : NET_MIB_TCPFULLUNDO);
		tp->undo_seq = 0;
	}
	if (tp->send_unacked == tp->recovery_point && !tcp_is_sack(tp)) {
		// Without SACK a partial window would look like new duplicates:
		// stay until data above the recovery point is acknowledged.
		tcp_moderate_cwnd(tp);
		return 1;
	}
	tcp_cc_state_set(sk, TCP_CA_Open);
	return 0;
}

void tcp_undo_by_dsack(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	if (tp->undo_seq && !tp->unproven_retrans) {
		tcp_undo_reduction(sk, 1);
		tp->undo_seq = 0;
		tcp_ack_count(sk, NET_MIB_TCPDSACKUNDO);
	}
}

void tcp_enter_cwr_state(struct sock *sk, int recompute)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	// Cleared even when the function returns below: a congestion signal during an episode means
	// that its reduction stays.
	tp->undo_ssthresh = 0;
	tp->abc_bytes = 0;
	// One reduction per flight; from CWR upwards it has been made already.
	if (icsk->cc_state >= TCP_CA_CWR)
		return;
	tp->undo_seq = 0;
	if (recompute)
		tp->ssthresh = icsk->cc_ops->loss_threshold(sk);
	tp->cwnd_cnt = 0;
	u32 limit = tcp_packets_in_flight(tp) + 1;
	if (tp->cwnd > limit)
		tp->cwnd = limit;
	tp->recovery_point = tp->send_next;
	tp->cwnd_stamp = (u32)jiffies;
	tcp_queue_cwr(tp);
	tcp_cc_state_set(sk, TCP_CA_CWR);
}

void tcp_enter_cwr_keep(struct sock *sk) { tcp_enter_cwr_state(sk, 0); }

void tcp_enter_loss_state(struct sock *sk, int how)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	// Saves and lowers the threshold at the first timeout of an episode. Repeated timeouts without
	// progress skip this, or each would cut it again and overwrite the value undo needs.
	if (icsk->cc_state <= TCP_CA_Disorder || tp->send_unacked == tp->recovery_point ||
	    (icsk->cc_state == TCP_CA_Loss && !icsk->retransmits)) {
		tp->undo_ssthresh = tcp_current_ssthresh(sk);
		tp->ssthresh = icsk->cc_ops->loss_threshold(sk);
		tcp_cc_event(sk, CA_EVENT_LOSS);
	}
	tp->cwnd = 1;
	tp->cwnd_cnt = 0;
	tp->cwnd_stamp = (u32)jiffies;
	tp->abc_bytes = 0;
	tp->retrans_segs = 0;
	tp->lost_segs = 0;
	tp->undo_seq = 0;
	tp->unproven_retrans = 0;
	if (!tcp_is_sack(tp))
		tp->sacked_segs = 0;
	// A nonzero how distrusts the SACK marks, as after reneging, and marks everything lost.
	// Otherwise SACKed segments keep their marks and undo stays possible, unless the walk below
	// finds an earlier retransmission.
	if (!how) {
		tp->undo_seq = tp->send_unacked;
	} else {
		tp->sacked_segs = 0;
		tp->fack_segs = 0;
	}
	tcp_hints_clear(tp);
	struct skbuff *skb;
	tcp_for_each_sent(skb, sk) {
		struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
		if (cb->sacked & TCPCB_EVER_RETRANS)
			tp->undo_seq = 0;
		cb->sacked &= (u8)~(TCPCB_SACKED_RETRANS | TCPCB_LOST);
		if (!(cb->sacked & TCPCB_SACKED_ACKED) || how) {
			cb->sacked &= (u8)~TCPCB_SACKED_ACKED;
			cb->sacked |= TCPCB_LOST;
			tp->lost_segs += tcp_segs(skb);
		}
	}
	tcp_left_out_check(tp);
	// Reordering learned earlier would delay loss detection now, so it falls back to the
	// configured value at most.
	if (tp->reordering > sysctl_tcp_reordering)
		tp->reordering = (u8)sysctl_tcp_reordering;
	tcp_cc_state_set(sk, TCP_CA_Loss);
	tp->recovery_point = tp->send_next;
	tcp_queue_cwr(tp);
	tp->frto_step = 0;
}

int tcp_frto_usable(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	// A pending MTU probe could explain the loss by its size, which would blur the test.
	if (!sysctl_tcp_frto || inet_csk(sk)->mtup.mtup_probe_size)
		return 0;
	if (sack_enhanced_frto(tp))
		return 1;
	if (tp->retrans_segs > 1)
		return 0;
	struct skbuff *skb = tcp_sent_first(sk);
	if (!skb)
		return 1;
	// Without SACK-based F-RTO the test is valid if nothing but the head was retransmitted.
	// Looking as far as the first segment not SACKed settles that; an empty queue passes.
	for (skb = tcp_sent_next(sk, skb); skb; skb = tcp_sent_next(sk, skb)) {
		if (TCP_SKB_CB(skb)->sacked & TCPCB_RETRANS)
			return 0;
		if (!(TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED))
			break;
	}
	return 1;
}

void tcp_frto_start(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	if ((!tp->frto_step && icsk->cc_state <= TCP_CA_Disorder) || tp->send_unacked == tp->recovery_point ||
	    ((icsk->cc_state == TCP_CA_Loss || tp->frto_step) && !icsk->retransmits)) {
		tp->undo_ssthresh = tcp_current_ssthresh(sk);
		if (tp->frto_step) {
			// A timeout during F-RTO: the threshold of a window of two.
			u32 cwnd = tp->cwnd;
			// The window is set to 2 just for the call, since loss_threshold may derive its result
			// from cwnd, and is then put back.
			tp->cwnd = 2;
			tp->ssthresh = icsk->cc_ops->loss_threshold(sk);
			tp->cwnd = cwnd;
		} else {
			tp->ssthresh = icsk->cc_ops->loss_threshold(sk);
		}
		tcp_cc_event(sk, CA_EVENT_FRTO);
	}
	tp->undo_seq = tp->send_unacked;
	tp->unproven_retrans = 0;
	if (struct skbuff *head = tcp_sent_first(sk)) {
		struct tcp_segment_cb *cb = TCP_SKB_CB(head);
		if (cb->sacked & TCPCB_RETRANS)
			tp->undo_seq = 0;
		// The earlier copy is taken as gone, so its mark and its share of retrans_segs go together
		// and the flight is counted right.
		if (cb->sacked & TCPCB_SACKED_RETRANS) {
			cb->sacked &= (u8)~TCPCB_SACKED_RETRANS;
			tp->retrans_segs -= tcp_segs(head);
		}
	}
	tcp_left_out_check(tp);
	u32 limit = tcp_packets_in_flight(tp) + 1;
	if (tp->cwnd > limit)
		tp->cwnd = limit;
	// An unfinished earlier recovery keeps its own end point, so ACKs of segments resent in it are
	// not mistaken for proof.
	if (sack_enhanced_frto(tp) &&
	    (tp->frto_step || icsk->cc_state == TCP_CA_Recovery || icsk->cc_state == TCP_CA_Loss) &&
	    seq_after(tp->recovery_point, tp->send_unacked))
		tp->frto_high = tp->recovery_point;
	else
		tp->frto_high = tp->send_next;
	tcp_cc_state_set(sk, TCP_CA_Disorder);
	tp->recovery_point = tp->send_next;
	tp->frto_step = 1;
}

// Judges one ACK after a timeout by whether original data is still being acknowledged. Returns 1
// while the test goes on or has ended in the loss state, and 0 when the timeout proved spurious.
int tcp_frto_step(struct sock *sk, int flag)
{
	struct tcp_connection *tp = tcp_conn(sk);
	tcp_left_out_check(tp);
	if (flag & TCP_ACKF_NEW_DATA)
		inet_csk(sk)->retransmits = 0;
	if ((flag & TCP_ACKF_LATER_RETRANS_ACKED) || (tp->frto_step >= 2 && (flag & TCP_ACKF_RETRANS_ACKED)))
		tp->undo_seq = 0;
	// Everything outstanding at the timeout is acknowledged, which the retransmission may have
	// caused, so nothing is proven and loss handling follows.
	if (!seq_before(tp->send_unacked, tp->frto_high)) {
		frto_to_loss(sk, tp->frto_step == 1 ? 2 : 3, flag);
		return 1;
	}
	if (!sack_enhanced_frto(tp)) {
		if (!(flag & TCP_ACKF_ANY_PROGRESS) && (flag & TCP_ACKF_NOT_DUP))
			return 1;
		if (!(flag & TCP_ACKF_NEW_DATA)) {
			frto_to_loss(sk, tp->frto_step == 1 ? 0 : 3, flag);
			return 1;
		}
	} else {
		if (!(flag & TCP_ACKF_NEW_DATA) && tp->frto_step == 1) {
			// With SACK a duplicate does not end the test, but the window is held to the flight so
			// no new data goes out yet.
			u32 in_flight = tcp_packets_in_flight(tp);
			if (tp->cwnd > in_flight)
				tp->cwnd = in_flight;
			return 1;
		}
		// In the second step an ACK must show progress made by originals alone. Without progress,
		// a mere window update is passed over, while a duplicate ends the test.
		if (tp->frto_step >= 2 && (!(flag & TCP_ACKF_FORWARD) || ((flag & TCP_ACKF_NEW_SACKED) &&
									  !(flag & TCP_ACKF_ORIG_ONLY_SACKED)))) {
			if (!(flag & TCP_ACKF_FORWARD) && (flag & TCP_ACKF_NOT_DUP))
				return 1;
			frto_to_loss(sk, 3, flag);
			return 1;
		}
	}
	if (tp->frto_step == 1) {
		// Room for two new segments, whose ACKs decide the test. With nothing to send no such ACK
		// can come, so it ends in the loss state.
		tp->cwnd = tcp_packets_in_flight(tp) + 2;
		tp->frto_step = 2;
		if (!tcp_head_sendable(sk))
			frto_to_loss(sk, 2, flag);
		return 1;
	}
	// Two ACKs of new data: the timeout was spurious.
	switch (sysctl_tcp_frto_response) {
	case 1:
		tp->cwnd_cnt = 0;
		tp->abc_bytes = 0;
		if (tp->cwnd > tp->ssthresh)
			tp->cwnd = tp->ssthresh;
		tcp_queue_cwr(tp);
		tcp_moderate_cwnd(tp);
		break;
	case 2:
		if (!(flag & TCP_ACKF_ECE)) {
			tcp_undo_reduction(sk, 1);
			break;
		}
		[[fallthrough]];
	default:
		tcp_enter_cwr_keep(sk);
		break;
	}
	tp->frto_step = 0;
	tp->undo_seq = 0;
	tcp_ack_count(sk, NET_MIB_TCPSPURIOUSRTOS);
	return 0;
}

// Runs for one ACK in a fixed order: repair counters, handle reneging, leave an episode whose
// recovery point is reached, act on the state that results, then mark losses, shrink the window
// and retransmit.
void tcp_recovery_step(struct sock *sk, int acked, int flag)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	bool is_dup = !(flag & (TCP_ACKF_NOT_DUP | TCP_ACKF_UNA_ADVANCED));
	bool lost_marking_due = is_dup || ((flag & TCP_ACKF_NEW_SACKED) && tcp_fackets_out(tp) > tp->reordering);
	int fast_resend = 0;

	if (WARN_ON(!tp->unacked_segs && tp->sacked_segs))
		tp->sacked_segs = 0;
	if (WARN_ON(!tp->sacked_segs && tp->fack_segs))
		tp->fack_segs = 0;
	if (flag & TCP_ACKF_ECE)
		tp->undo_ssthresh = 0; // a congestion signal: this reduction stays

	if (flag & TCP_ACKF_RENEGED) {
		tcp_ack_count(sk, NET_MIB_TCPSACKRENEGING);
		// The receiver dropped data it had SACKed, so the marks are worthless and the head is
		// resent at once.
		tcp_enter_loss_state(sk, 1);
		icsk->retransmits++;
		if (struct skbuff *head = tcp_sent_first(sk))
			(void)tcp_retransmit_segment(sk, head);
		tcp_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->conn_rto, TCP_RTO_MAX);
		return;
	}
	if (tcp_is_fack(tp) && (flag & TCP_ACKF_LOST_ABOVE) && seq_before(tp->send_unacked, tp->recovery_point) &&
	    icsk->cc_state != TCP_CA_Open && tp->fack_segs > tp->reordering) {
		tcp_mark_lost_from_head(sk, (int)tp->fack_segs - tp->reordering);
		tcp_ack_count(sk, NET_MIB_TCPLOSS);
	}
	tcp_left_out_check(tp);

	if (icsk->cc_state == TCP_CA_Open) {
		WARN_ON(tp->retrans_segs);
		tp->first_retrans_time = 0;
	} else if (!seq_before(tp->send_unacked, tp->recovery_point)) {
		switch (icsk->cc_state) {
		case TCP_CA_Loss:
			icsk->retransmits = 0;
			if (tcp_undo_after_recovery(sk))
				return;
			break;
		case TCP_CA_CWR:
			// Data above the recovery point is acknowledged: the peer saw CWR.
			if (tp->send_unacked != tp->recovery_point) {
				complete_cwr(sk);
				tcp_cc_state_set(sk, TCP_CA_Open);
			}
			break;
		case TCP_CA_Disorder:
			tcp_undo_by_dsack(sk);
			// With SACK and an ACK exactly at the recovery point the state is kept while undo is
			// possible, because a late D-SACK may still prove the retransmissions needless.
			if (!tp->undo_seq || !tcp_is_sack(tp) || tp->send_unacked != tp->recovery_point) {
				tp->undo_seq = 0;
				tcp_cc_state_set(sk, TCP_CA_Open);
			}
			break;
		case TCP_CA_Recovery:
			if (!tcp_is_sack(tp))
				tp->sacked_segs = 0;
			if (tcp_undo_after_recovery(sk))
				return;
			complete_cwr(sk);
			break;
		}
	}

	// Read afresh, as the block above may have opened the connection. An ACK that ended recovery
	// is then handled as in the Open state.
	switch (icsk->cc_state) {
	case TCP_CA_Recovery:
		if (!(flag & TCP_ACKF_UNA_ADVANCED)) {
			if (!tcp_is_sack(tp) && is_dup)
				tcp_reno_dupack_count(sk);
		} else {
			// Without SACK this is true unless undo succeeds: a partial ACK points at the next
			// hole, which is then marked lost.
			lost_marking_due = tcp_undo_partial(sk, acked);
		}
		break;
	case TCP_CA_Loss:
		if (flag & TCP_ACKF_NEW_DATA)
			icsk->retransmits = 0;
		if (!tcp_is_sack(tp) && (flag & TCP_ACKF_UNA_ADVANCED))
			tp->sacked_segs = 0;
		if (!tcp_undo_loss(sk)) {
			tcp_moderate_cwnd(tp);
			tcp_retransmit_queue_walk(sk);
			return;
		}
		// Goes on to the common path after a successful undo with SACK; otherwise the state is
		// still Loss and this ACK is done.
		if (icsk->cc_state != TCP_CA_Open)
			return;
		[[fallthrough]];
	default:
		if (!tcp_is_sack(tp)) {
			if (flag & TCP_ACKF_UNA_ADVANCED)
				tp->sacked_segs = 0;
			if (is_dup)
				tcp_reno_dupack_count(sk);
		}
		if (icsk->cc_state == TCP_CA_Disorder)
			tcp_undo_by_dsack(sk);
		if (!time_to_recover(sk)) {
			try_to_open(sk, flag);
			return;
		}
		if (icsk->cc_state <= TCP_CA_Disorder && icsk->mtup.mtup_probe_size &&
		    tp->send_unacked == tp->mtu_probe_start) {
			// The probe was lost, not the data: the path takes no larger size.
			icsk->mtup.mtup_search_high = icsk->mtup.mtup_probe_size - 1;
			icsk->mtup.mtup_probe_size = 0;
			tp->cwnd++;
			tcp_simple_retransmit(sk);
			return;
		}
		enter_recovery(sk, flag);
		// Makes update_scoreboard request at least one lost segment, even if the SACK count does
		// not exceed reordering and the difference is zero or less.
		fast_resend = 1;
		break;
	}

	if (lost_marking_due || (tcp_is_fack(tp) && tcp_head_timed_out(sk)))
		update_scoreboard(sk, fast_resend);
	// The window shrinks before the queue walk, so the retransmissions are sent under the reduced
	// limit.
	tcp_cwnd_rate_halve(sk, flag);
	tcp_retransmit_queue_walk(sk);
}

} // extern "C"
