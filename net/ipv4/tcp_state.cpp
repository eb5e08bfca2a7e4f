// A connection's segments outside ESTABLISHED and TIME-WAIT: the opening
// handshake from both sides, the closing states, the state changes every
// TCP file goes through, and what the route keeps of a finished path.
#include <net/dst.h>
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_sock.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include <quarn/bitops.h>
#include <quarn/export.h>
#include <quarn/fcntl.h>
#include <quarn/jiffies.h>
#include <quarn/security.h>
#include <quarn/time.h>

namespace {

// Handles segments for connections that are opening or closing, and owns the state changes behind
// them. A segment enters tcp_rcv_state_process, which first deals with the states that have no
// peer sequence yet, then checks stamps, sequence range, RST and SYN before it lets the ACK move
// the state and the data be queued. A result of 1 asks the caller for a reset and leaves the
// segment unfreed; 0 means it was freed or queued. tcp_set_state and tcp_done keep counters, port
// and hash in step with the state. Both handshake paths load the route's remembered metrics, and
// the end of LAST_ACK stores them back.
constexpr int ack_slow_path = 0x100; // tcp_ack_process: not from header prediction
constexpr int wake_io = 0;	      // sock_wake_async: a state change, not data
constexpr u16 max_unscaled_window = 65535;

bool orphaned(const struct sock *sk) { return test_bit(SOCK_DEAD, &sk->flags); }

// Progress on the connection proves the next hop reachable, so its entry is marked fresh. A
// missing route or neighbour is accepted.
void confirm_neighbour(struct dst *dst)
{
	if (dst && dst->neighbour)
		dst->neighbour->confirmed = jiffies;
}

// Keeps the peer's stamp with the wall-clock second it arrived, because stamp_stale judges age in
// seconds, not jiffies.
void store_stamp(struct tcp_connection *tp)
{
	tp->opts.peer_stamp = tp->opts.seg_tsval;
	tp->opts.peer_stamp_time = (long)get_seconds();
}

// After 24 days the peer's stamp clock may have wrapped, so a stamp that looks older no longer
// proves the segment old.
bool stamp_stale(const struct tcp_connection *tp)
{
	return get_seconds() >= (unsigned long)tp->opts.peer_stamp_time + TCP_PAWS_24DAYS;
}

// Builds the fourth word of the expected TCP header in network order. The header length in bytes
// shifted by 26 equals its count of 32-bit words shifted by 28: length 32, ACK and window 65535
// give 0x8010FFFF before the swap.
void fast_path_on(struct tcp_connection *tp, u32 send_window)
{
	tp->pred_word = __builtin_bswap32((u32)tp->hdr_len << 26 | 0x10u << 16 | (send_window >> tp->opts.send_scale));
}

void wake_writers(struct sock *sk)
{
	sk->state_change(sk);
	if (sk->socket)
		sk_wake_async(sk, wake_io, POLL_OUT);
}

// What a refused SYN-ACK or SYN must not leave behind of its options.
void undo_options(struct tcp_connection *tp, u16 mss_limit)
{
	tp->opts.stamps_ok = 0;
	tp->opts.scale_ok = 0;
	tp->opts.sack_permitted = 0;
	tp->opts.send_scale = 0;
	tp->opts.mss_limit = mss_limit;
}

// Holds the handshake's ACK back, marking it scheduled and leaving the delayed-ACK timer as a
// fallback. The estimate starts at TCP_DELACK_MIN, but the timer waits TCP_DELACK_MAX so that data
// has time to carry the ACK.
void arm_delayed_ack(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	icsk->ack_state.ack_pending |= ICSK_ACK_SCHED;
	icsk->ack_state.last_rcv_time = (u32)jiffies;
	icsk->ack_state.ato = TCP_DELACK_MIN;
	tcp_quickack_add(sk);
	tcp_quickack_enter(sk);
	icsk->ack_state.ack_pending |= ICSK_ACK_TIMER;
	icsk->ack_state.ack_timeout = jiffies + TCP_DELACK_MAX;
	sk_reset_timer(sk, &icsk->delack_timer, icsk->ack_state.ack_timeout);
}

// -1: go on with the segment as an established one; 0: consumed; 1: reset.
int syn_sent(struct sock *sk, struct skbuff *skb, const struct tcphdr *th)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	const struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
	// Parsing overwrites the limit, so it is saved first for undo_options to restore.
	u16 saved_mss_limit = tp->opts.mss_limit;

	tcp_parse_options(skb, &tp->opts, 0);

	if (th->ack) {
		// Only our SYN is outstanding, so a valid ACK must name exactly send_next.
		if (cb->ack_number != tp->send_next)
			goto reset_and_undo;
		// The echoed stamp must lie between first_retrans_time and now, compared by unsigned
		// distance. With 1000 and 1500, an echo of 1200 passes (500 < 200 is false), 1600 fails,
		// and 900 fails because its distance wraps to a huge number.
		if (tp->opts.stamp_seen && tp->opts.seg_tsecr &&
		    (u32)jiffies - tp->first_retrans_time < tp->opts.seg_tsecr - tp->first_retrans_time) {
			net_inc_stats_bh(sk->net, NET_MIB_PAWSACTIVE);
			goto reset_and_undo;
		}
		if (th->rst) {
			tcp_reset_received(sk);
			goto discard;
		}
		if (!th->syn)
			goto discard_and_undo;

		// A proper ECN answer has ECE set and CWR clear; with both set, the peer may merely have
		// reflected our flags.
		if ((tp->ecn_bits & TCP_ECN_OK) && (!th->ece || th->cwr))
			tp->ecn_bits &= ~TCP_ECN_OK;
		tp->send_wl1 = cb->seq;
		tcp_ack_process(sk, skb, ack_slow_path);
		// The SYN itself takes one sequence number.
		tp->recv_next = tp->rcv_adv_seq = cb->seq + 1;
		tp->send_window = __builtin_bswap16(th->window); // a SYN's window is never scaled
		tp->send_wl1 = cb->seq;
		// Scaling holds only if both sides offered it, so our own shift is dropped too, and the
		// window must then fit the 16-bit field.
		if (!tp->opts.scale_ok) {
			tp->opts.send_scale = tp->opts.recv_scale = 0;
			if (tp->wnd_clamp > max_unscaled_window)
				tp->wnd_clamp = max_unscaled_window;
		}
		if (tp->opts.stamp_seen) {
			tp->opts.stamps_ok = 1;
			tp->hdr_len = 32;
			// The padded timestamp option takes 12 bytes of each segment, which is also why the
			// header grows from 20 to 32.
			tp->adv_mss -= 12;
			store_stamp(tp);
		} else {
			tp->hdr_len = 20;
		}
		if (tcp_is_sack(tp) && sysctl_tcp_fack)
			tp->opts.sack_permitted |= TCP_SACK_FACK;

		tcp_mtup_init(sk);
		tcp_sync_mss(sk, icsk->pmtu_cookie);
		tcp_initialize_rcv_mss(sk);
		// The reader's position is set before the state becomes ESTABLISHED, so that a reader who
		// sees the new state starts just after the SYN.
		tp->read_seq = tp->recv_next;
		tcp_set_state(sk, TCP_ESTABLISHED);
		security_inet_conn_established(sk, skb);
		(void)icsk->af_ops->rebuild_header(sk);
		// Metrics come from sk->route, so this follows the header rebuild, which may renew the
		// route.
		tcp_metrics_load(sk);
		tcp_cc_assign(sk);
		tp->data_send_time = (u32)jiffies;
		tcp_buffers_init(sk);
		if (test_bit(SOCK_KEEPOPEN, &sk->flags))
			inet_csk_reset_keepalive_timer(sk, tp->ka_idle ? tp->ka_idle : sysctl_tcp_keepalive_time);
		// The predicted word is built at once only for an unscaled window. Zero matches no real
		// header, since a header length is never zero, so segments take the slow path until the
		// word is set.
		if (!tp->opts.send_scale)
			fast_path_on(tp, tp->send_window);
		else
			tp->pred_word = 0;
		if (!orphaned(sk))
			wake_writers(sk);

		// the first data will carry the ACK when it is coming soon
		if (sk->write_pending || icsk->accept_queue.defer_accept || icsk->ack_state.ack_pingpong) {
			arm_delayed_ack(sk);
			goto discard;
		}
		tcp_ack_now(sk);
		return -1;
	}

	// Without an ACK nothing ties this RST to our SYN, so it is ignored.
	if (th->rst)
		goto discard_and_undo;
	// A peer stamp may already be held from before this SYN; an older one marks an old duplicate
	// unless the held stamp has expired.
	if (tp->opts.peer_stamp_time && tp->opts.stamp_seen && seq_before(tp->opts.seg_tsval, tp->opts.peer_stamp) &&
	    !stamp_stale(tp))
		goto discard_and_undo;

	if (th->syn) {
		// crossed SYNs
		tcp_set_state(sk, TCP_SYN_RECV);
		if (tp->opts.stamp_seen) {
			// adv_mss is left alone here: syn_recv_established takes the 12 bytes off when the
			// handshake ends, and doing it twice would shrink it by 24.
			tp->opts.stamps_ok = 1;
			store_stamp(tp);
			tp->hdr_len = 32;
		} else {
			tp->hdr_len = 20;
		}
		tp->recv_next = tp->rcv_adv_seq = cb->seq + 1;
		tp->send_window = tp->max_send_window = __builtin_bswap16(th->window);
		tp->send_wl1 = cb->seq;
		if ((tp->ecn_bits & TCP_ECN_OK) && !(th->ece && th->cwr))
			tp->ecn_bits &= ~TCP_ECN_OK;
		tcp_mtup_init(sk);
		tcp_sync_mss(sk, icsk->pmtu_cookie);
		tcp_initialize_rcv_mss(sk);
		(void)tcp_send_synack(sk);
		goto discard; // data on a SYN waits for the handshake to end
	}

// Also reached by a segment with none of ACK, RST and SYN. The attempt stays alive, so its options
// must look as if the segment had never come.
discard_and_undo:
	undo_options(tp, saved_mss_limit);
discard:
	__kfree_skb(skb);
	return 0;
reset_and_undo:
	undo_options(tp, saved_mss_limit);
	return 1;
}

// The segment carries data past what was received (a FIN alone does not count).
bool brings_new_data(const struct tcp_connection *tp, const struct tcp_segment_cb *cb, const struct tcphdr *th)
{
	// end_seq counts the FIN, so it is taken off. With recv_next 100, a bare FIN at 100 ends at
	// 101 and gives 100, nothing new; ten bytes and a FIN give 110, which is new.
	return cb->end_seq != cb->seq && seq_after(cb->end_seq - th->fin, tp->recv_next);
}

// The orphan's FIN was acknowledged: 0 to go on, 1 to reset, 2 when it was
// handed to a time-wait socket.
int orphan_fin_acked(struct sock *sk, const struct skbuff *skb, const struct tcphdr *th)
{
	struct tcp_connection *tp = tcp_conn(sk);
	// A negative timeout means no waiting in FIN_WAIT2, and new data has no reader left to take
	// it.
	if (tp->fin_wait2_timeout < 0 || brings_new_data(tp, TCP_SKB_CB(skb), th)) {
		tcp_done(sk);
		net_inc_stats_bh(sk->net, NET_MIB_TCPABORTONDATA);
		return 1;
	}
	u32 rto = inet_csk(sk)->conn_rto;
	int tmo = tp->fin_wait2_timeout ? tp->fin_wait2_timeout : sysctl_tcp_fin_timeout;
	// This is 3.5 times the RTO, a floor under the wait: an RTO of 200 gives 800 - 100 = 700.
	int rto_based = (int)((rto << 2) - (rto >> 1));
	if (tmo < rto_based)
		tmo = rto_based;
	// For a long wait the full socket stays only for the part beyond TCP_TW_PERIOD. It also stays
	// when a FIN is still to be processed or a user holds the socket; otherwise the smaller
	// time-wait socket takes over now.
	if (tmo > TCP_TW_PERIOD) {
		inet_csk_reset_keepalive_timer(sk, (unsigned long)(tmo - TCP_TW_PERIOD));
	} else if (th->fin || sock_owned_by_user(sk)) {
		inet_csk_reset_keepalive_timer(sk, (unsigned long)tmo);
	} else {
		tcp_enter_time_wait(sk, TCP_FIN_WAIT2, tmo);
		return 2;
	}
	return 0;
}

void syn_recv_established(struct sock *sk, const struct skbuff *skb, const struct tcphdr *th)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	const struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
	tp->read_seq = tp->recv_next;
	tcp_set_state(sk, TCP_ESTABLISHED);
	wake_writers(sk);
	tp->send_unacked = cb->ack_number;
	// Unlike the window of a SYN, the one in this ACK is scaled.
	tp->send_window = (u32)__builtin_bswap16(th->window) << tp->opts.send_scale;
	tp->send_wl1 = cb->seq;
	// The echoed stamp supplies a first RTT sample if the handshake has given none.
	if (tp->opts.stamp_seen && tp->opts.seg_tsecr && !tp->smoothed_rtt)
		tcp_rtt_from_timestamp(sk);
	if (tp->opts.stamps_ok)
		tp->adv_mss -= 12;
	(void)icsk->af_ops->rebuild_header(sk);
	tcp_metrics_load(sk);
	tcp_cc_assign(sk);
	tp->data_send_time = (u32)jiffies;
	tcp_mtup_init(sk);
	tcp_initialize_rcv_mss(sk);
	tcp_buffers_init(sk);
	tcp_fast_path_check(sk);
}

u32 metric_jiffies(const struct dst *dst, int metric) { return (u32)msecs_to_jiffies(dst_metric(dst, metric)); }
// Metric numbers start at 1, the array at 0.
void set_metric(struct dst *dst, int metric, u32 value) { dst->metrics[metric - 1] = value; }
void set_metric_jiffies(struct dst *dst, int metric, u32 j) { set_metric(dst, metric, jiffies_to_msecs(j)); }

} // namespace

EXTERN_C_BEGIN

void tcp_set_state(struct sock *sk, int state)
{
	// The old state decides the counters, so it is read before the new one is stored at the end.
	int old = sk->state;
	switch (state) {
	case TCP_ESTABLISHED:
		if (old != TCP_ESTABLISHED)
			tcp_inc_stats(sk->net, TCP_MIB_CURRESTAB);
		break;
	case TCP_CLOSE:
		if (old == TCP_CLOSE_WAIT || old == TCP_ESTABLISHED)
			tcp_inc_stats(sk->net, TCP_MIB_ESTABRESETS);
		sk->prot->unhash(sk);
		// A port the user bound explicitly stays with the socket after the close.
		if (inet_csk(sk)->bind_bucket && !(sk->user_locks & SOCK_BINDPORT_LOCK))
			inet_put_port(sk);
		// Closing must also lower the established count when it starts from ESTABLISHED.
		[[fallthrough]];
	default:
		if (old == TCP_ESTABLISHED)
			tcp_dec_stats(sk->net, TCP_MIB_CURRESTAB);
	}
	sk->state = (u8)state;
}
EXPORT_SYMBOL_GPL(tcp_set_state);

void tcp_done(struct sock *sk)
{
	// Tested before tcp_set_state replaces the state, or a failed handshake would not be counted.
	if ((1u << sk->state) & (TCPF_SYN_SENT | TCPF_SYN_RECV))
		tcp_inc_stats_bh(sk->net, TCP_MIB_ATTEMPTFAILS);
	tcp_set_state(sk, TCP_CLOSE);
	inet_csk_clear_xmit_timers(sk);
	sk->shutdown = SHUTDOWN_MASK;
	// A socket with an owner is only reported closed, and the owner releases it; an orphan has
	// nobody to do so and is destroyed here.
	if (!orphaned(sk))
		sk->state_change(sk);
	else
		inet_csk_destroy_sock(sk);
}
EXPORT_SYMBOL_GPL(tcp_done);

int tcp_rcv_state_process(struct sock *sk, struct skbuff *skb, struct tcphdr *th, unsigned int len)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	const struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
	bool queued = false;

	// The flag may be left from an earlier segment, and later steps trust it to describe this one.
	tp->opts.stamp_seen = 0;

	switch (sk->state) {
	case TCP_CLOSE:
		goto discard;
	case TCP_LISTEN:
		if (th->ack)
			return 1;
		if (th->rst)
			goto discard;
		if (th->syn) {
			if (icsk->af_ops->conn_request(sk, skb) < 0)
				return 1;
		}
		goto discard;
	case TCP_SYN_SENT: {
		int r = syn_sent(sk, skb, th);
		if (r >= 0)
			return r;
		tcp_urgent_input(sk, skb, th);
		__kfree_skb(skb);
		tcp_data_send_check(sk);
		return 0;
	}
	}

	// A RST with an old stamp is not dropped here, but must still pass the sequence check below.
	if (tcp_parse_options_fast(skb, th, tp) && tp->opts.stamp_seen && tcp_paws_discard(sk, skb) && !th->rst) {
		net_inc_stats_bh(sk->net, NET_MIB_PAWSESTAB);
		tcp_dupack_send(sk, skb);
		goto discard;
	}
	if (!tcp_sequence_ok(tp, cb->seq, cb->end_seq)) {
		if (!th->rst)
			tcp_dupack_send(sk, skb);
		goto discard;
	}
	if (th->rst) {
		tcp_reset_received(sk);
		goto discard;
	}
	// Runs only after the stamp and sequence checks, so a rejected segment cannot replace the
	// remembered stamp.
	tcp_peer_stamp_update(tp, cb->seq);
	// A SYN before recv_next may be a repeat of the original and is let through; one at or past it
	// is new and ends the connection.
	if (th->syn && !seq_before(cb->seq, tp->recv_next)) {
		net_inc_stats_bh(sk->net, NET_MIB_TCPABORTONSYN);
		tcp_reset_received(sk);
		return 1;
	}
	if (!th->ack)
		goto discard;

	{
		bool acceptable = tcp_ack_process(sk, skb, ack_slow_path) > 0;
		// queue_end_seq lies past our FIN in the closing states, so equality means that the FIN
		// was acknowledged with all data before it.
		bool fin_acked = tp->send_unacked == tp->queue_end_seq;
		switch (sk->state) {
		case TCP_SYN_RECV:
			if (!acceptable)
				return 1;
			syn_recv_established(sk, skb, th);
			break;
		case TCP_FIN_WAIT1:
			if (!fin_acked)
				break;
			tcp_set_state(sk, TCP_FIN_WAIT2);
			sk->shutdown |= SEND_SHUTDOWN;
			confirm_neighbour(sk->route);
			if (!orphaned(sk)) {
				sk->state_change(sk);
				break;
			}
			switch (orphan_fin_acked(sk, skb, th)) {
			case 1:
				return 1;
			case 2:
				goto discard;
			}
			break;
		case TCP_CLOSING:
			if (fin_acked) {
				tcp_enter_time_wait(sk, TCP_TIME_WAIT, 0);
				goto discard;
			}
			break;
		case TCP_LAST_ACK:
			if (fin_acked) {
				tcp_metrics_save(sk);
				tcp_done(sk);
				goto discard;
			}
			break;
		}
	}

	tcp_urgent_input(sk, skb, th);

	// The state is read afresh because the ACK may have just changed it: a segment that completes
	// SYN_RECV has its data queued as ESTABLISHED.
	switch (sk->state) {
	case TCP_CLOSE_WAIT:
	case TCP_CLOSING:
	case TCP_LAST_ACK:
		// only what the peer sent before its FIN
		if (!seq_before(cb->seq, tp->recv_next))
			break;
		[[fallthrough]];
	case TCP_FIN_WAIT1:
	case TCP_FIN_WAIT2:
		if ((sk->shutdown & RCV_SHUTDOWN) && brings_new_data(tp, cb, th)) {
			net_inc_stats_bh(sk->net, NET_MIB_TCPABORTONDATA);
			tcp_reset_received(sk);
			return 1;
		}
		[[fallthrough]];
	case TCP_ESTABLISHED:
		tcp_data_enqueue(sk, skb);
		queued = true;
		break;
	}

	if (sk->state != TCP_CLOSE) {
		tcp_data_send_check(sk);
		tcp_ack_check(sk);
	}
	// A queued segment belongs to tcp_data_enqueue now, so freeing it below would be a second
	// release.
	if (queued)
		return 0;
discard:
	__kfree_skb(skb);
	return 0;
}
EXPORT_SYMBOL(tcp_rcv_state_process);

void tcp_metrics_load(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct dst *dst = sk->route;

	if (!dst)
		goto reset;
	confirm_neighbour(dst);
	// The stored window caps this connection only when the metric is locked. The cap is set first
	// because ssthresh is cut to it next.
	if (dst_metric_locked(dst, RTAX_CWND))
		tp->cwnd_clamp = dst_metric(dst, RTAX_CWND);
	if (dst_metric(dst, RTAX_SSTHRESH)) {
		tp->ssthresh = dst_metric(dst, RTAX_SSTHRESH);
		if (tp->ssthresh > tp->cwnd_clamp)
			tp->ssthresh = tp->cwnd_clamp;
	}
	// FACK reads gaps as loss, which misleads on a path known to reorder, so it is switched off.
	if (dst_metric(dst, RTAX_REORDERING) && tp->reordering != dst_metric(dst, RTAX_REORDERING)) {
		tp->opts.sack_permitted &= ~TCP_SACK_FACK;
		tp->reordering = (u8)dst_metric(dst, RTAX_REORDERING);
	}
	if (!dst_metric(dst, RTAX_RTT))
		goto reset;
	// a remembered RTT below the initial timeout would only shorten the first one
	if (!tp->smoothed_rtt && metric_jiffies(dst, RTAX_RTT) < (TCP_TIMEOUT_INIT << 3))
		goto reset;
	if (metric_jiffies(dst, RTAX_RTT) > tp->smoothed_rtt) {
		tp->smoothed_rtt = metric_jiffies(dst, RTAX_RTT);
		tp->rtt_variance_seq = tp->send_next;
	}
	if (metric_jiffies(dst, RTAX_RTTVAR) > tp->rtt_dev) {
		u32 floor = tcp_rto_floor(sk);
		tp->rtt_dev = metric_jiffies(dst, RTAX_RTTVAR);
		tp->rtt_dev_max = tp->rtt_variance = tp->rtt_dev > floor ? tp->rtt_dev : floor;
	}
	// smoothed_rtt is held times eight: 800 with a variance of 200 gives an RTO of 300.
	icsk->conn_rto = (tp->smoothed_rtt >> 3) + tp->rtt_variance;
	if (icsk->conn_rto > TCP_RTO_MAX)
		icsk->conn_rto = TCP_RTO_MAX;
	if (icsk->conn_rto >= TCP_TIMEOUT_INIT || tp->opts.stamp_seen)
		goto cwnd;
reset:
	// an estimate from a SYN-ACK without stamps may be a retransmission's
	if (!tp->opts.stamp_seen && tp->smoothed_rtt) {
		tp->smoothed_rtt = 0;
		tp->rtt_dev = tp->rtt_dev_max = tp->rtt_variance = TCP_TIMEOUT_INIT;
		icsk->conn_rto = TCP_TIMEOUT_INIT;
	}
cwnd:
	tp->cwnd = tcp_initial_cwnd(tp, dst);
	tp->cwnd_stamp = (u32)jiffies;
}
EXPORT_SYMBOL(tcp_metrics_load);

void tcp_metrics_save(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct dst *dst = sk->route;

	if (sysctl_tcp_nometrics_save || !dst)
		return;
	confirm_neighbour(dst);
	// Only a route to a single host can stand for one path.
	if (!(dst->flags & DST_F_HOST))
		return;

	if (inet_csk(sk)->backoff || !tp->smoothed_rtt) {
		// no valid estimate: the next connection starts afresh
		if (!dst_metric_locked(dst, RTAX_RTT))
			set_metric(dst, RTAX_RTT, 0);
		return;
	}
	s64 rtt = metric_jiffies(dst, RTAX_RTT);
	s64 m = rtt - tp->smoothed_rtt;
	// A longer measured RTT is stored at once, a shorter one moves the store by an eighth of the
	// gap: 800 stored and 400 measured give 750.
	if (!dst_metric_locked(dst, RTAX_RTT))
		set_metric_jiffies(dst, RTAX_RTT, (u32)(m <= 0 ? tp->smoothed_rtt : rtt - (m >> 3)));
	if (!dst_metric_locked(dst, RTAX_RTTVAR)) {
		if (m < 0)
			m = -m;
		// Half the RTT gap or the measured deviation, whichever is larger, is the new sample. The
		// store rises to it at once but falls by a quarter of the difference: 300 with a sample of
		// 200 becomes 275.
		m >>= 1;
		if (m < tp->rtt_dev)
			m = tp->rtt_dev;
		s64 var = metric_jiffies(dst, RTAX_RTTVAR);
		var = m >= var ? m : var - ((var - m) >> 2);
		set_metric_jiffies(dst, RTAX_RTTVAR, (u32)var);
	}

	bool ss_locked = dst_metric_locked(dst, RTAX_SSTHRESH), cwnd_locked = dst_metric_locked(dst, RTAX_CWND);
	u32 ss = dst_metric(dst, RTAX_SSTHRESH), cw = dst_metric(dst, RTAX_CWND);
	if (tp->ssthresh >= 0xFFFF) {
		// slow start never ended: the window reached is a lower bound
		if (ss && !ss_locked && (tp->cwnd >> 1) > ss)
			set_metric(dst, RTAX_SSTHRESH, tp->cwnd >> 1);
		if (!cwnd_locked && tp->cwnd > cw)
			set_metric(dst, RTAX_CWND, tp->cwnd);
	} else if (tp->cwnd > tp->ssthresh && inet_csk(sk)->cc_state == TCP_CA_Open) {
		// The window grew past ssthresh without trouble, so half of it may raise the threshold,
		// and the stored window becomes the mean of old and new: 10 and 30 give 20.
		if (!ss_locked)
			set_metric(dst, RTAX_SSTHRESH, (tp->cwnd >> 1) > tp->ssthresh ? tp->cwnd >> 1 : tp->ssthresh);
		if (!cwnd_locked)
			set_metric(dst, RTAX_CWND, (cw + tp->cwnd) >> 1);
	} else {
		// In recovery, or at or below ssthresh, the current window says little, so ssthresh stands
		// in for it.
		if (!cwnd_locked)
			set_metric(dst, RTAX_CWND, (cw + tp->ssthresh) >> 1);
		if (ss && !ss_locked && tp->ssthresh > ss)
			set_metric(dst, RTAX_SSTHRESH, tp->ssthresh);
	}
	if (!dst_metric_locked(dst, RTAX_REORDERING) && dst_metric(dst, RTAX_REORDERING) < tp->reordering &&
	    tp->reordering != sysctl_tcp_reordering)
		set_metric(dst, RTAX_REORDERING, tp->reordering);
}
EXPORT_SYMBOL(tcp_metrics_save);

EXTERN_C_END
