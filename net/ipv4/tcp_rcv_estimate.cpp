// What the receive side learns from arriving data: the peer's MSS, the
// delayed-ACK timeout, quick ACKs owed, a receiver RTT, and from them the
// receive buffer, the window clamp and the window's growth limit.
#include <net/tcp.h>
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include "tcp_rcv_internal.h"

namespace {

// Shift counts from settings that accept any value.
inline int clamp_shift(int s) { return s < 0 ? 0 : s > 31 ? 31 : s; }

// The memory one segment of adv_mss is expected to take.
int segment_memory(const struct tcp_connection *tp)
{
	int rcvmem = tp->adv_mss + 400;
	// The estimate grows in steps of 128 until the window share tcp_window_of grants it covers a
	// whole adv_mss, so a buffer of n such units can back n full segments.
	while (tcp_window_of(rcvmem) < tp->adv_mss)
		rcvmem += 128;
	return rcvmem;
}

void grow_rcv_thresh(struct sock *sk, const struct skbuff *skb)
{
	struct tcp_connection *tp = tcp_conn(sk);
	if (tp->rcv_thresh >= tp->wnd_clamp || (int)tp->rcv_thresh >= tcp_space_free(sk) || tcp_memory_pressure)
		return;
	u32 incr = 0;
	int truesize_win = tcp_window_of((int)skb->true_size);
	if (truesize_win <= (int)skb->len) {
		incr = 2u * tp->adv_mss;
	} else {
		int t = truesize_win, w = tcp_window_of(sysctl_tcp_rmem[2]);
		// Halving both sides tests whether a poor payload ratio is still affordable while
		// rcv_thresh is small. With len 500 and truesize_win 1536 the test fails at 768 and passes
		// at 384, provided a quarter of the largest window is not below rcv_thresh.
		for (;;) {
			t >>= 1;
			w >>= 1;
			if (w < (int)tp->rcv_thresh || t <= 0)
				break;
			if ((int)skb->len >= t) {
				incr = 2u * inet_csk(sk)->ack_state.recv_mss_estimate;
				break;
			}
		}
	}
	if (incr) {
		tp->rcv_thresh = tp->rcv_thresh + incr < tp->wnd_clamp ? tp->rcv_thresh + incr : tp->wnd_clamp;
		// A quick-ACK count of zero becomes one, so the peer learns of the larger window without
		// waiting for a delayed ACK.
		inet_csk(sk)->ack_state.ack_quick |= 1;
	}
}

void measure_peer_mss(struct sock *sk, const struct skbuff *skb)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_csk_ack_state *ack = &inet_csk(sk)->ack_state;
	unsigned int lss = ack->last_seg_len;
	// Cleared on each call, so a smaller size is believed when two segments in a row have it. A
	// larger one raises the estimate at once.
	ack->last_seg_len = 0;
	unsigned int seg_size = skb_info(skb)->seg_size;
	unsigned int len = seg_size ? seg_size : skb->len;
	if (len >= ack->recv_mss_estimate) {
		ack->recv_mss_estimate = (u16)(len < 0xffff ? len : 0xffff);
		return;
	}
	const struct tcphdr *th = tcp_hdr(skb);
	// Adds the TCP header back, so that options count towards the size, until hdr_len comes off
	// again. Payload 1000 with a 32-byte header gives 1032, then 1000; the second such segment in
	// a row lowers an estimate of 1460 to 1000.
	len += skb->data - skb_transport_header(skb);
	if (len >= TCP_MSS_DEFAULT + 20 || (len >= 88 + 20 && !th->fin && !th->urg && !th->syn && !th->psh)) {
		len -= tp->hdr_len;
		ack->last_seg_len = (u16)len;
		if (len == lss) {
			ack->recv_mss_estimate = (u16)len;
			return;
		}
	}
	// Reached by segments that did not set the estimate: the first marks PUSHED, another one while
	// that mark stands adds PUSHED2.
	if (ack->ack_pending & ICSK_ACK_PUSHED)
		ack->ack_pending |= ICSK_ACK_PUSHED2;
	ack->ack_pending |= ICSK_ACK_PUSHED;
}

} // namespace

extern "C" {

void tcp_ecn_check_ce(struct sock *sk, const struct skbuff *skb)
{
	struct tcp_connection *tp = tcp_conn(sk);
	if (!(tp->ecn_bits & TCP_ECN_OK))
		return;
	int field = TCP_SKB_CB(skb)->flags & TCP_ECN_FIELD_MASK;
	if (field == TCP_ECN_FIELD_CE)
		tp->ecn_bits |= TCP_ECN_DEMAND_CWR;
	else if (field == TCP_ECN_FIELD_NOT_ECT)
		tcp_quickack_enter(sk);
}

void tcp_quickack_add(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_csk_ack_state *ack = &inet_csk(sk)->ack_state;
	u32 mss2 = 2u * ack->recv_mss_estimate;
	// One ACK for every two segments of the window: 29200 bytes at 1460 give 10. A zero estimate
	// or a tiny window falls back to 2, and a count already at q or above stays.
	u32 q = mss2 ? tp->recv_window / mss2 : 0;
	if (!q)
		q = 2;
	if (q > ack->ack_quick)
		ack->ack_quick = (u8)(q < TCP_MAX_QUICKACKS ? q : TCP_MAX_QUICKACKS);
}
EXPORT_SYMBOL(tcp_quickack_add);

void tcp_quickack_enter(struct sock *sk)
{
	struct inet_csk_ack_state *ack = &inet_csk(sk)->ack_state;
	tcp_quickack_add(sk);
	ack->ack_pingpong = 0;
	ack->ato = TCP_DELACK_MIN;
}
EXPORT_SYMBOL(tcp_quickack_enter);

void tcp_rcv_rtt_sample(struct sock *sk, u32 sample, int win_dep)
{
	struct tcp_connection *tp = tcp_conn(sk);
	// Zero in rtt8 means no estimate yet, so a sample of zero ticks counts as one.
	u32 m = sample ? sample : 1;
	// rtt8 holds eighths. From 800, a sample of 60 gives 800 - 100 + 60 = 760, but with win_dep it
	// gives the minimum, 480, because a window-based sample can overstate the round trip.
	u32 rtt8 = tp->rcv_rtt.rtt8, updated;
	if (!rtt8)
		updated = m << 3;
	else if (!win_dep)
		updated = rtt8 - (rtt8 >> 3) + m;
	else
		updated = rtt8 > m << 3 ? m << 3 : rtt8; // both in eighths: the smaller one
	if (updated != rtt8)
		tp->rcv_rtt.rtt8 = updated;
}

void tcp_data_arrived(struct sock *sk, struct skbuff *skb)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct inet_csk_ack_state *ack = &icsk->ack_state;
	u32 now = (u32)jiffies;

	ack->ack_pending |= ICSK_ACK_SCHED;
	measure_peer_mss(sk, skb);

	// Expects recv_next to include this segment already. The mark lies one window ahead: from 5000
	// with a window of 10000, reaching 15000 took about a round trip or longer.
	if (tp->rcv_rtt.time && !seq_before(tp->recv_next, tp->rcv_rtt.seq))
		tcp_rcv_rtt_sample(sk, now - tp->rcv_rtt.time, 1);
	if (!tp->rcv_rtt.time || !seq_before(tp->recv_next, tp->rcv_rtt.seq)) {
		tp->rcv_rtt.seq = tp->recv_next + tp->recv_window;
		tp->rcv_rtt.time = now;
	}

	if (!ack->ato) {
		tcp_quickack_add(sk);
		ack->ato = TCP_DELACK_MIN;
	} else {
		// With TCP_DELACK_MIN at 40, a gap of 10 moves ato from 100 to 70 and a gap of 60 moves it
		// to 110, capped by conn_rto. After a gap beyond conn_rto the sender may be starting
		// slowly again, so it gets quick ACKs.
		u32 m = now - ack->last_rcv_time;
		if (m <= TCP_DELACK_MIN / 2) {
			ack->ato = (ack->ato >> 1) + TCP_DELACK_MIN / 2;
		} else if (m < ack->ato) {
			ack->ato = (ack->ato >> 1) + m;
			if (ack->ato > icsk->conn_rto)
				ack->ato = icsk->conn_rto;
		} else if (m > icsk->conn_rto) {
			tcp_quickack_add(sk);
			sock_mem_trim(sk);
		}
	}
	ack->last_rcv_time = now;

	tcp_ecn_check_ce(sk, skb);
	if (skb->len >= 128)
		grow_rcv_thresh(sk, skb);
}
EXPORT_SYMBOL(tcp_data_arrived);

void tcp_rcv_buffer_tune(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	u32 now = (u32)jiffies;
	if (tp->rcv_space.time) {
		u32 elapsed = now - tp->rcv_space.time;
		if (!tp->rcv_rtt.rtt8 || elapsed < (tp->rcv_rtt.rtt8 >> 3))
			return;
		// Twice what the application read in about one round trip, leaving room for the sender to
		// double its rate. 29200 bytes read give 58400, or 40 segments at 1460, each charged at
		// segment_memory.
		s32 space = (s32)(2 * (tp->read_seq - tp->rcv_space.seq));
		if (space < tp->rcv_space.space)
			space = tp->rcv_space.space;
		if (space != tp->rcv_space.space) {
			tp->rcv_space.space = space;
			if (sysctl_tcp_moderate_rcvbuf && !(sk->user_locks & SOCK_RCVBUF_LOCK)) {
				int segs = tp->adv_mss ? space / tp->adv_mss : 1;
				if (segs < 1)
					segs = 1;
				long size = (long)segment_memory(tp) * segs;
				if (size > sysctl_tcp_rmem[2])
					size = sysctl_tcp_rmem[2];
				if (size > sk->recv_buf) {
					sk->recv_buf = (int)size;
					tp->wnd_clamp = (u32)space;
				}
			}
		}
	}
	tp->rcv_space.seq = tp->read_seq;
	tp->rcv_space.time = now;
}
EXPORT_SYMBOL(tcp_rcv_buffer_tune);

void tcp_initialize_rcv_mss(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	// Starts low on purpose, since measure_peer_mss corrects upwards at once but downwards slowly.
	// A window of 100 gives 50, which the floor lifts to 88.
	u32 hint = tp->cur_mss < tp->adv_mss ? tp->cur_mss : tp->adv_mss;
	if (hint > tp->recv_window / 2)
		hint = tp->recv_window / 2;
	if (hint > TCP_MSS_DEFAULT)
		hint = TCP_MSS_DEFAULT;
	if (hint < 88)
		hint = 88;
	inet_csk(sk)->ack_state.recv_mss_estimate = (u16)hint;
}
EXPORT_SYMBOL(tcp_initialize_rcv_mss);

void tcp_buffers_init(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	int rcvmem = segment_memory(tp);
	if (!(sk->user_locks & SOCK_RCVBUF_LOCK) && sk->recv_buf < 4 * rcvmem)
		sk->recv_buf = 4 * rcvmem < sysctl_tcp_rmem[2] ? 4 * rcvmem : sysctl_tcp_rmem[2];
	int sndmem = tp->opts.mss_limit + 400;
	if (!(sk->user_locks & SOCK_SNDBUF_LOCK) && sk->send_buf < 3 * sndmem)
		sk->send_buf = 3 * sndmem < sysctl_tcp_wmem[2] ? 3 * sndmem : sysctl_tcp_wmem[2];

	tp->rcv_space.space = (s32)tp->recv_window;

	u32 maxwin = (u32)tcp_space_full(sk);
	u32 adv = tp->adv_mss;
	int app_win = sysctl_tcp_app_win;
	if (tp->wnd_clamp >= maxwin) {
		tp->wnd_clamp = maxwin;
		if (app_win && maxwin > 4 * adv) {
			// Holds back a share for the application: maxwin 65536 with app_win 2 leaves 49152,
			// but not less than four segments.
			u32 w = maxwin - (maxwin >> clamp_shift(app_win));
			tp->wnd_clamp = w > 4 * adv ? w : 4 * adv;
		}
	}
	if (app_win && tp->wnd_clamp > 2 * adv && tp->wnd_clamp + adv > maxwin) {
		long reserved = (long)maxwin - adv; // one segment of buffer stays free
		tp->wnd_clamp = (long)(2 * adv) > reserved ? 2 * adv : (u32)reserved;
	}
	if (tp->rcv_thresh > tp->wnd_clamp)
		tp->rcv_thresh = tp->wnd_clamp;
	tp->cwnd_stamp = (u32)jiffies;
}
EXPORT_SYMBOL(tcp_buffers_init);

} // extern "C"
