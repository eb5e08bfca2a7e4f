// TCP segment output: the header and options of every segment, the window
// we advertise, MSS and path MTU, the send tests and the push loop, and the
// splitting of queued buffers.
#include <net/dst.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include <quarn/bug.h>
#include <quarn/checksum.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include <quarn/ktime.h>
#include <quarn/netdevice.h>
#include <quarn/string.h>
#include <quarn/pagevec.h>
#include <quarn/sock.h>
#include "tcp_output_internal.h"

extern "C" {
int sysctl_tcp_retrans_collapse = 1;
// Nonzero holds an unscaled window to 32767, for peers that read the 16-bit window field as a
// signed number.
int sysctl_tcp_workaround_signed_windows = 0;
int sysctl_tcp_slow_start_after_idle = 1;
// tcp_mtup_init turns probing on only for values above 1; a value of 1 leaves mtup_enabled clear
// there.
int sysctl_tcp_mtu_probing = 0;
int sysctl_tcp_base_mss = 512;
}

namespace {

inline u32 htonl(u32 v) { return __builtin_bswap32(v); }
inline u16 htons(u16 v) { return __builtin_bswap16(v); }

// Shift counts come from settings anyone may write; past 31 the shift is
// undefined.
inline int clamp_shift(int s) { return s < 0 ? 0 : s > 31 ? 31 : s; }

inline bool sk_can_gso(const struct sock *sk)
{
	// Segment kinds sit 16 bits up in the capability word, and the route must have every bit the
	// socket needs. A seg_kind of 0 means no offload, whatever the route can do.
	u32 kind = (u32)sk->seg_kind << 16;
	return kind && ((u32)sk->route_caps & kind) == kind;
}

inline u32 route_mtu(const struct dst *dst) { return dst_metric(dst, RTAX_MTU); }

void ca_event(struct sock *sk, int event)
{
	const struct congestion_ops *ca = inet_csk(sk)->cc_ops;
	if (ca && ca->window_event)
		ca->window_event(sk, event);
}

u32 bound_to_half_window(const struct tcp_connection *tp, u32 size)
{
	// Capping at half the largest window seen keeps one segment from filling a small window. With
	// hdr_len 20, a window of 1000 turns 1460 into 500; a window of 60 gives the floor, 68 - 20 =
	// 48. A max_send_window of 0 means no cap.
	if (tp->max_send_window && size > (tp->max_send_window >> 1)) {
		u32 half = tp->max_send_window >> 1, floor = 68u - tp->hdr_len;
		return half > floor ? half : floor;
	}
	return size;
}

// Option bytes and contents of an established segment; skb may be none
// for the size alone.
unsigned int established_options(struct tcp_connection *tp, const struct skbuff *skb, struct tcp_tx_options *opts)
{
	unsigned int size = 0;
	if (tp->opts.stamps_ok) {
		// Bits are only added here and fields of absent options are left alone, so opts must
		// arrive zeroed.
		opts->options |= TCP_TXOPT_TS;
		opts->tsval = skb ? TCP_SKB_CB(skb)->when : 0;
		opts->tsecr = tp->opts.peer_stamp;
		size += TCP_TIMESTAMP_OPT_BYTES;
	}
	unsigned int blocks = tp->opts.sack_blocks_sent;
	if (blocks) {
		// TCP allows 40 option bytes and the SACK header with its padding takes 4, leaving 36.
		// With timestamps (36 - 12) / 8 = 3 blocks fit, without them 4.
		unsigned int room = (36 - size) / 8;
		opts->num_sack_blocks = (u8)(blocks < room ? blocks : room);
		size += 4 + 8 * opts->num_sack_blocks;
	}
	return size;
}

unsigned int syn_options(struct sock *sk, const struct skbuff *skb, struct tcp_tx_options *opts)
{
	struct tcp_connection *tp = tcp_conn(sk);
	u16 mss = tp->adv_mss;
	if (struct dst *dst = sk->route) {
		u32 metric = dst_metric(dst, RTAX_ADVMSS);
		// The route can lower the advertised MSS but not raise it. The lower value is stored, so a
		// repeated SYN starts from it.
		if (metric < mss) {
			mss = (u16)metric;
			tp->adv_mss = mss;
		}
	}
	opts->mss = mss;
	unsigned int size = 4;
	if (sysctl_tcp_timestamps) {
		opts->options |= TCP_TXOPT_TS;
		opts->tsval = TCP_SKB_CB(skb)->when;
		opts->tsecr = tp->opts.peer_stamp;
		size += TCP_TIMESTAMP_OPT_BYTES;
	}
	if (sysctl_tcp_window_scaling) {
		opts->ws = tp->opts.recv_scale;
		// A scale of 0 counts no bytes here and write_options writes none for it, so the option is
		// then left out of the SYN.
		if (opts->ws)
			size += 4;
	}
	if (sysctl_tcp_sack) {
		opts->options |= TCP_TXOPT_SACK_ADVERTISE;
		// SACK-permitted needs two bytes and takes the place of the two padding bytes before the
		// timestamp, so it costs 4 only when there is no timestamp. The full set is 4 + 12 + 4 =
		// 20 bytes, a 40-byte header.
		if (!(opts->options & TCP_TXOPT_TS))
			size += 4;
	}
	return size;
}

inline u8 *put32(u8 *p, u32 v)
{
	p[0] = (u8)(v >> 24);
	p[1] = (u8)(v >> 16);
	p[2] = (u8)(v >> 8);
	p[3] = (u8)v;
	return p + 4;
}

// Must write exactly the bytes that the size calculations counted, under the same conditions,
// because the header was already pushed with that size. Each option is padded to four bytes, since
// the header length is sent in 32-bit words.
void write_options(u8 *p, struct tcp_connection *tp, const struct tcp_tx_options *opts)
{
	if (opts->mss)
		p = put32(p, (2u << 24) | (4u << 16) | opts->mss);
	if (opts->options & TCP_TXOPT_TS) {
		p = put32(p, opts->options & TCP_TXOPT_SACK_ADVERTISE ? 0x0402080au : 0x0101080au);
		p = put32(p, opts->tsval);
		p = put32(p, opts->tsecr);
	}
	if ((opts->options & TCP_TXOPT_SACK_ADVERTISE) && !(opts->options & TCP_TXOPT_TS))
		p = put32(p, 0x01010402u);
	if (opts->ws)
		p = put32(p, 0x01030300u | opts->ws);
	if (unsigned int n = opts->num_sack_blocks) {
		// The length byte covers kind, length and 8 bytes a block: three blocks give 26, and the
		// two padding bytes bring it to the 28 counted in established_options.
		p = put32(p, 0x01010500u | (2 + 8 * n));
		const struct tcp_sack_block *sp = tp->sack_blocks;
		// The duplicate report must come first among the blocks. It uses one of the n slots, so
		// one ordinary block fewer follows.
		if (tp->opts.dsack) {
			p = put32(p, tp->dsack_block.start_seq);
			p = put32(p, tp->dsack_block.end_seq);
			n--;
		}
		for (unsigned int i = 0; i < n; i++) {
			p = put32(p, sp[i].start_seq);
			p = put32(p, sp[i].end_seq);
		}
		if (tp->opts.dsack) {
			// A duplicate is reported once. Dropping it from the count keeps the next segment's
			// option size in step with what will be written.
			tp->opts.dsack = 0;
			tp->opts.sack_blocks_sent--;
		}
	}
}

// Halves the congestion window for each RTO spent idle, but not below the restart window. With
// cwnd 40, restart 10, RTO 200 and 700 ticks idle, delta goes 500, 300, 100 and cwnd goes 20, 10,
// then stops.
void cwnd_restart(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	s32 delta = (s32)((u32)jiffies - tp->data_send_time);
	u32 restart = tcp_initial_cwnd(tp, sk->route);
	if (restart > tp->cwnd)
		restart = tp->cwnd;
	ca_event(sk, CA_EVENT_CWND_RESTART);
	// Has to come before the halving, while cwnd still holds the value from before the idle time.
	tp->ssthresh = tcp_current_ssthresh(sk);
	u32 rto = inet_csk(sk)->conn_rto ? inet_csk(sk)->conn_rto : 1;
	while ((delta -= (s32)rto) > 0 && tp->cwnd > restart)
		tp->cwnd >>= 1;
	// Halving can overshoot: 15 with a restart window of 10 becomes 7 and is put back to 10.
	if (tp->cwnd < restart)
		tp->cwnd = restart;
	tp->cwnd_stamp = (u32)jiffies;
	tp->cwnd_used = 0;
}

void data_sent(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	u32 now = (u32)jiffies;
	// The idle time is measured from the previous data_send_time, so this test must run before the
	// stamp is renewed below. Unacknowledged segments mean the connection was not idle.
	if (sysctl_tcp_slow_start_after_idle && !tp->unacked_segs && (s32)(now - tp->data_send_time) > (s32)icsk->conn_rto)
		cwnd_restart(sk);
	tp->data_send_time = now;
	if (now - icsk->ack_state.last_rcv_time < icsk->ack_state.ato)
		icsk->ack_state.ack_pingpong = 1;
}

void ack_sent(struct sock *sk, unsigned int pkts)
{
	struct inet_csk_ack_state *ack = &inet_csk(sk)->ack_state;
	if (ack->ack_quick) {
		// Each segment that carries an ACK spends quick-ACK credit. The comparison keeps the
		// unsigned credit from wrapping when a large buffer counts for more segments than are
		// left.
		if (pkts >= ack->ack_quick) {
			ack->ack_quick = 0;
			ack->ato = TCP_DELACK_MIN;
		} else {
			ack->ack_quick -= (u8)pkts;
		}
	}
	// The ACK has just gone out with this segment, so no delayed one is owed any more.
	ack->ack_pending = 0;
	ack->ack_blocked = 0;
}

void ecn_send(struct sock *sk, struct skbuff *skb, struct tcphdr *th, bool new_data)
{
	struct tcp_connection *tp = tcp_conn(sk);
	if (!(tp->ecn_bits & TCP_ECN_OK))
		return;
	// Only data sent for the first time is marked ECN-capable, by setting the low two TOS bits to
	// 2. Retransmissions and bare ACKs get those bits cleared.
	if (new_data) {
		inet_sk(sk)->tos = (u8)((inet_sk(sk)->tos & ~3) | 2);
		// The window reduction is announced once, hence the cleared bit. Kind 8 marks the buffer
		// as ECN so that segmentation can keep CWR on the first piece alone.
		if (tp->ecn_bits & TCP_ECN_QUEUE_CWR) {
			tp->ecn_bits &= ~TCP_ECN_QUEUE_CWR;
			th->cwr = 1;
			skb_info(skb)->seg_kinds |= 8;
		}
	} else {
		inet_sk(sk)->tos &= (u8)~3;
	}
	// Unlike CWR, the echo is repeated on bare ACKs and retransmissions too, for as long as the
	// demand bit stays set.
	if (tp->ecn_bits & TCP_ECN_DEMAND_CWR)
		th->ece = 1;
}

// Recounts a buffer whose count is missing or was made for another MSS.
int init_segs(struct sock *sk, struct skbuff *skb, unsigned int mss_now)
{
	int segs = tcp_skb_pcount(skb);
	// A count of 1 is kept even if the MSS has changed. Should such a buffer be longer than the
	// MSS, the senders still cut it, because their limit is then mss_now.
	if (!segs || (segs > 1 && (unsigned int)tcp_skb_mss(skb) != mss_now)) {
		tcp_set_skb_segs(sk, skb, mss_now);
		segs = tcp_skb_pcount(skb);
	}
	return segs;
}

unsigned int cwnd_quota(const struct tcp_connection *tp, const struct skbuff *skb)
{
	// A lone FIN may go out even when the congestion window is full, so that closing is not held
	// up.
	if ((TCP_SKB_CB(skb)->flags & TCPHDR_FIN) && tcp_skb_pcount(skb) == 1)
		return 1;
	u32 in_flight = tcp_packets_in_flight(tp);
	return in_flight < tp->cwnd ? tp->cwnd - in_flight : 0;
}

bool send_window_fits(const struct tcp_connection *tp, const struct skbuff *skb, unsigned int cur_mss)
{
	u32 end_seq = TCP_SKB_CB(skb)->end_seq;
	// Only the first segment has to fit, as the rest can be split off. With seq 1000, length 4000
	// and MSS 1460 the window must reach 2460, not 5000.
	if (skb->len > cur_mss)
		end_seq = TCP_SKB_CB(skb)->seq + cur_mss;
	return !seq_after(end_seq, tcp_send_window_end(tp));
}

// Minshall's variant: one small segment may be out at a time.
bool small_segment_out(const struct tcp_connection *tp)
{
	return seq_after(tp->small_seg_end, tp->send_unacked) && !seq_after(tp->small_seg_end, tp->send_next);
}

bool nagle_allows(const struct tcp_connection *tp, const struct skbuff *skb, unsigned int cur_mss, int nonagle)
{
	// The order of these tests matters: a push, urgent data, a FIN or a full segment goes out even
	// on a corked socket, and a cork wins over Nagle being off.
	if (nonagle & TCP_NAGLE_PUSH)
		return true;
	if (tp->urg_sending || tp->frto_step == 2 || (TCP_SKB_CB(skb)->flags & TCPHDR_FIN))
		return true;
	if (skb->len >= cur_mss)
		return true;
	if (nonagle & TCP_NAGLE_CORK)
		return false;
	if (nonagle)
		return true;
	// With Nagle on, a short segment waits only while an earlier short one is unacknowledged; full
	// segments in flight do not hold it back.
	return !(tp->unacked_segs && small_segment_out(tp));
}

bool should_defer(struct sock *sk, const struct skbuff *skb)
{
	struct tcp_connection *tp = tcp_conn(sk);
	if (TCP_SKB_CB(skb)->flags & TCPHDR_FIN)
		return false;
	if (inet_csk(sk)->cc_state != TCP_CA_Open)
		return false;
	// Time is doubled so that bit 0 can mark the stamp as set, even at jiffy 0. A deferral at
	// jiffy 100 stores 201: at 101 the difference is 1 and waiting goes on, at 102 it is 3 and the
	// buffer is sent.
	u32 now2 = 2 * (u32)jiffies;
	if (tp->tso_defer_stamp && (s32)(now2 - tp->tso_defer_stamp) > 2) // more than a jiffy ago
		goto send_now;
	{
		u32 in_flight = tcp_packets_in_flight(tp);
		u32 window_left = tcp_send_window_end(tp) - TCP_SKB_CB(skb)->seq;
		u32 cong_win = (tp->cwnd > in_flight ? tp->cwnd - in_flight : 0) * tp->cur_mss;
		u32 limit = window_left < cong_win ? window_left : cong_win;
		// Both windows already allow the largest offload buffer, so waiting could not make the
		// send any bigger.
		if (limit >= sk->seg_max_size)
			goto send_now;
		// Sends once a fixed share of the usable window is open. With divisor 3, cwnd 10, MSS 1000
		// and a send window of 60000, chunk is 10000 and 3333 bytes are enough.
		if (int d = sysctl_tcp_tso_win_divisor) {
			u32 chunk = tp->send_window < tp->cwnd * tp->cur_mss ? tp->send_window : tp->cwnd * tp->cur_mss;
			if (limit >= chunk / (u32)d)
				goto send_now;
		} else if (limit > (u32)tp->reordering * tp->cur_mss) {
			goto send_now;
		}
	}
	tp->tso_defer_stamp = now2 | 1;
	return true;
send_now:
	tp->tso_defer_stamp = 0;
	return false;
}

unsigned int split_point(struct sock *sk, const struct skbuff *skb, unsigned int mss_now, unsigned int quota)
{
	// Callers come here with more than one segment, a nonzero quota and room for one MSS in the
	// window, so the result is at least one MSS. The result may exceed skb->len, in which case the
	// caller does not split.
	const struct tcp_connection *tp = tcp_conn_const(sk);
	u32 window_left = tcp_send_window_end(tp) - TCP_SKB_CB(skb)->seq;
	u32 cwnd_len = mss_now * quota;
	if (cwnd_len <= window_left && !tcp_skb_is_last(sk, skb))
		return cwnd_len;
	u32 needed = skb->len < window_left ? skb->len : window_left;
	if (cwnd_len <= needed)
		return cwnd_len;
	// Cuts on a segment boundary so that a short tail becomes its own buffer and meets the Nagle
	// test. For the last buffer, with MSS 1000, quota 5, 3500 bytes and an ample window, 3000 go
	// now and 500 stay.
	return needed - needed % mss_now;
}

void reset_hints(struct tcp_connection *tp)
{
	// These hints remember places in the send queue, which a split makes stale.
	tp->lost_hint = tp->scoreboard_hint = tp->retransmit_hint = tp->forward_hint = nullptr;
}

// Moves the bytes from len on into a new buffer linked after skb and fixes
// sequence, flags and checksums of both.
int split_buffer(struct sock *sk, struct skbuff *skb, u32 len, struct skbuff **out)
{
	BUG_ON(len > skb->len);
	// A clone shares the page fragment list, which the split rewrites, so this buffer needs its
	// own copy first. Failing here leaves the queue untouched.
	if (skb_is_clone(skb) && skb_is_nonlinear(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
		return -ENOMEM;
	u32 linear = skb_linear_len(skb);
	// Room is needed only for linear bytes beyond len; page fragments move over without copying.
	struct skbuff *buff = tcp_alloc_queued(sk, linear > len ? linear - len : 0, GFP_ATOMIC);
	if (!buff)
		return -ENOMEM;
	tcp_charge_queued(sk, buff);
	skb_split(skb, buff, len);
	// Moves the accounting between the two buffers without changing their sum, so the socket
	// totals need nothing beyond the charge made above.
	skb->true_size -= buff->len;
	buff->true_size += buff->len;
	struct tcp_segment_cb *cb = TCP_SKB_CB(skb), *ncb = TCP_SKB_CB(buff);
	ncb->seq = cb->seq + len;
	ncb->end_seq = cb->end_seq;
	cb->end_seq = ncb->seq;
	ncb->flags = cb->flags;
	// FIN and PSH belong with the last byte and so stay with the second buffer only.
	cb->flags &= (u8) ~(TCPHDR_FIN | TCPHDR_PSH);
	ncb->when = cb->when;
	buff->stamp = skb->stamp;
	buff->csum_mode = skb->csum_mode;
	if (skb->csum_mode == CHECKSUM_PARTIAL) {
		buff->csum = 0; // filled in when each piece is sent
	} else {
		skb->csum = skb_checksum(skb, 0, (int)skb->len, 0);
		buff->csum = skb_checksum(buff, 0, (int)buff->len, 0);
	}
	skb_append(skb, buff, &sk->send_queue);
	*out = buff;
	return 0;
}

} // namespace

extern "C" {

void tcp_set_skb_segs(struct sock *sk, struct skbuff *skb, unsigned int mss_now)
{
	struct data_area_info *info = skb_info(skb);
	if (skb->len <= mss_now || !sk_can_gso(sk)) {
		// seg_size 0 marks a buffer that is sent whole. Otherwise the count is rounded up: 3000
		// bytes at MSS 1460 make 3 segments.
		info->seg_count = 1;
		info->seg_size = 0;
		info->seg_kinds = 0;
	} else {
		info->seg_count = (u16)((skb->len + mss_now - 1) / mss_now);
		info->seg_size = (u16)mss_now;
		info->seg_kinds = (u16)sk->seg_kind;
	}
}

u16 tcp_select_window(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	int s = tp->opts.recv_scale;
	u32 window = tcp_window_offer(sk);
	u32 cur = tcp_receive_window(tp);
	// Space already offered must not be taken back. Rounding up to the scale unit keeps the shift
	// below from losing bytes: 1001 at scale 3 becomes 1008 and is sent as 126.
	if (window < cur)
		window = (cur + (1u << s) - 1) & ~((1u << s) - 1);
	tp->recv_window = window;
	tp->rcv_adv_seq = tp->recv_next;
	u32 cap = (!s && sysctl_tcp_workaround_signed_windows) ? 32767u : 65535u << s;
	if (window > cap)
		window = cap;
	window >>= s;
	if (!window)
		tp->pred_word = 0;
	return (u16)window;
}
EXPORT_SYMBOL(tcp_select_window);

int tcp_send_segment(struct sock *sk, struct skbuff *skb, int clone_it, gfp_t gfp_mask)
{
	BUG_ON(!skb || !tcp_skb_pcount(skb));
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct inet_sock_part *inet = inet_sk(sk);
	// Stamped before cloning so that the original, which stays queued, carries the time as well.
	if (icsk->cc_ops && (icsk->cc_ops->flags & TCP_CONG_RTT_STAMP))
		skb->stamp = ktime_get_real();
	if (clone_it) {
		// The headers go onto a duplicate while the original waits for its ACK. If an earlier
		// clone still exists it shares the linear data, so that part must be copied before new
		// headers are written.
		skb = skb_is_clone(skb) ? pskb_copy(skb, gfp_mask) : skb_clone(skb, gfp_mask);
		if (!skb)
			return -ENOBUFS;
	}
	struct tcp_segment_cb *tcb = TCP_SKB_CB(skb);
	struct tcp_tx_options opts = {};
	unsigned int header_size;
	if (tcb->flags & TCPHDR_SYN)
		header_size = syn_options(sk, skb, &opts) + sizeof(struct tcphdr);
	else
		header_size = established_options(tp, skb, &opts) + sizeof(struct tcphdr);
	if (!tcp_packets_in_flight(tp))
		ca_event(sk, CA_EVENT_TX_START);
	bool has_payload = skb->len != 0;
	// Both flags are taken before skb_push adds the header to skb->len; a bare ACK would look like
	// data afterwards.
	bool new_data = has_payload && !seq_before(tcb->seq, tp->send_next);
	u8 *raw = skb_push(skb, header_size);
	skb_reset_transport_header(skb);
	sock_own_wbuf(skb, sk);
	struct tcphdr *th = (struct tcphdr *)raw;
	th->source = inet->source_port;
	th->dest = inet->dest_port;
	th->seq = htonl(tcb->seq);
	th->ack_seq = htonl(tp->recv_next);
	*((u16 *)th + 6) = htons((u16)(((header_size >> 2) << 12) | tcb->flags));
	// The window in a SYN is not scaled, so anything larger is cut to 65535.
	if (tcb->flags & TCPHDR_SYN)
		th->window = htons((u16)(tp->recv_window < 65535 ? tp->recv_window : 65535));
	else
		th->window = htons(tcp_select_window(sk));
	th->check = 0;
	th->urg_ptr = 0;
	// The urgent pointer is a 16-bit offset, so it is set only when the urgent end lies 1 to 65535
	// bytes past seq.
	if (tp->urg_sending && seq_between(tp->send_up, tcb->seq + 1, tcb->seq + 0xFFFF)) {
		th->urg_ptr = htons((u16)(tp->send_up - tcb->seq));
		th->urg = 1;
	}
	write_options(raw + sizeof(struct tcphdr), tp, &opts);
	if (!(tcb->flags & TCPHDR_SYN))
		ecn_send(sk, skb, th, new_data);
	// The checksum comes after the options and the ECN bits because it covers them.
	icsk->af_ops->send_check(sk, (int)skb->len, skb);
	if (tcb->flags & TCPHDR_ACK)
		ack_sent(sk, (unsigned int)tcp_skb_pcount(skb));
	if (has_payload)
		data_sent(sk);
	// Retransmitted data is left out of this counter; segments that take no sequence space are
	// counted.
	if (seq_after(tcb->end_seq, tp->send_next) || tcb->seq == tcb->end_seq)
		tcp_inc_stats(sk->net, TCP_MIB_OUTSEGS);
	int err = icsk->af_ops->queue_xmit(skb, 0);
	if (err <= 0)
		return err;
	// A positive result signals congestion below, so the window is reduced. Result 2 is then
	// passed on as success and the caller advances the queue; other positive values remain
	// failures.
	tcp_enter_cwr_state(sk, 1);
	return err == 2 ? 0 : err;
}
EXPORT_SYMBOL(tcp_send_segment);

void tcp_select_initial_window(int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp, int wscale_ok, u8 *rcv_wscale)
{
	if (*window_clamp == 0)
		*window_clamp = 65535u << 14;
	u32 sp = space < 0 ? 0 : (u32)space;
	if (sp > *window_clamp)
		sp = *window_clamp;
	// Offers whole segments only: 65535 at MSS 1460 becomes 44 * 1460 = 64240.
	if (mss && sp > mss)
		sp = (sp / mss) * mss;
	*rcv_wnd = sp;
	if (sysctl_tcp_workaround_signed_windows && *rcv_wnd > 32767)
		*rcv_wnd = 32767;
	*rcv_wscale = 0;
	if (wscale_ok) {
		// The scale cannot change after the handshake, so it is chosen for the largest size the
		// buffer may reach, not for today's space. A limit of 4194304 needs 7 shifts, since 6
		// leave 65536, just over the field.
		u32 big = (u32)(sysctl_tcp_rmem[2] > sysctl_rmem_max ? sysctl_tcp_rmem[2] : sysctl_rmem_max);
		if (big > *window_clamp)
			big = *window_clamp;
		while (big > 65535 && *rcv_wscale < TCP_MAX_WSCALE) {
			big >>= 1;
			(*rcv_wscale)++;
		}
	}
	// Starts with an offer of two to four segments depending on MSS; at 1460 that is at most 5840
	// bytes.
	if (mss > (1u << *rcv_wscale)) {
		u32 k = mss > 4380 ? 2 : mss > 1460 ? 3 : 4;
		if (*rcv_wnd > k * mss)
			*rcv_wnd = k * mss;
	}
	u32 cap = 65535u << *rcv_wscale;
	if (*window_clamp > cap)
		*window_clamp = cap;
}
EXPORT_SYMBOL(tcp_select_initial_window);

int tcp_mss_for_mtu(struct sock *sk, int pmtu)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	// With MTU 1500, a 20-byte network header and a hdr_len of 32, this gives 1460 and finally
	// 1448. The floor of 48 is applied before TCP options come off, so the result can be 36 in
	// that setup.
	int mss = pmtu - icsk->af_ops->net_header_len - (int)sizeof(struct tcphdr);
	if (tp->opts.mss_limit && mss > tp->opts.mss_limit)
		mss = tp->opts.mss_limit;
	mss -= icsk->ip_options_len;
	if (mss < 48)
		mss = 48;
	return mss - (tp->hdr_len - (int)sizeof(struct tcphdr));
}
EXPORT_SYMBOL(tcp_mss_for_mtu);

int tcp_mtu_for_mss(struct sock *sk, int mss)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	// Reverses the subtractions of tcp_mss_for_mtu but not its limit or floor.
	return mss + tcp_conn(sk)->hdr_len + icsk->ip_options_len + icsk->af_ops->net_header_len;
}
EXPORT_SYMBOL(tcp_mtu_for_mss);

void tcp_mtup_init(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	icsk->mtup.mtup_enabled = sysctl_tcp_mtu_probing > 1;
	icsk->mtup.mtup_search_high =
		tcp_conn(sk)->opts.mss_limit + (int)sizeof(struct tcphdr) + icsk->af_ops->net_header_len;
	icsk->mtup.mtup_search_low = tcp_mtu_for_mss(sk, sysctl_tcp_base_mss);
	icsk->mtup.mtup_probe_size = 0;
}
EXPORT_SYMBOL(tcp_mtup_init);

unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	if (icsk->mtup.mtup_search_high > (int)pmtu)
		icsk->mtup.mtup_search_high = (int)pmtu;
	int mss = tcp_mss_for_mtu(sk, (int)pmtu);
	mss = (int)bound_to_half_window(tp, (u32)mss);
	// tcp_send_mss_now compares the route's MTU with this value to notice a change and sync again.
	icsk->pmtu_cookie = pmtu;
	if (icsk->mtup.mtup_enabled) {
		int low = tcp_mss_for_mtu(sk, icsk->mtup.mtup_search_low);
		if (low < mss)
			mss = low;
	}
	tp->cur_mss = (u32)mss;
	return (unsigned int)mss;
}
EXPORT_SYMBOL(tcp_sync_mss);

unsigned int tcp_send_mss_now(struct sock *sk, int large_allowed)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	u32 mss_now = tp->cur_mss;
	bool large = large_allowed && sk_can_gso(sk) && !tp->urg_sending;
	if (struct dst *dst = sk->route) {
		u32 mtu = route_mtu(dst);
		if (mtu && mtu != icsk->pmtu_cookie)
			mss_now = tcp_sync_mss(sk, mtu);
	}
	struct tcp_tx_options opts = {};
	unsigned int header = established_options(tp, nullptr, &opts) + sizeof(struct tcphdr);
	// hdr_len does not include SACK blocks, which come and go. One block on a 32-byte header makes
	// 44, so this segment carries 12 bytes less.
	if (header > tp->hdr_len)
		mss_now -= header - tp->hdr_len;
	u16 goal = (u16)mss_now;
	if (large) {
		// The largest offload payload, rounded down to whole segments. For a seg_max_size of 65536
		// with 20 and 32 header bytes, 65483 is left, and at MSS 1448 the goal is 45 * 1448 =
		// 65160.
		u32 g = sk->seg_max_size - 1 - icsk->af_ops->net_header_len - icsk->ip_options_len - tp->hdr_len;
		g = bound_to_half_window(tp, g);
		goal = (u16)g;
		goal = (u16)(goal - goal % (u16)mss_now);
	}
	tp->size_goal = goal;
	return mss_now;
}
EXPORT_SYMBOL(tcp_send_mss_now);

int tcp_split_queued(struct sock *sk, struct skbuff *skb, u32 len, unsigned int mss_now)
{
	struct tcp_connection *tp = tcp_conn(sk);
	reset_hints(tp);
	int old_factor = tcp_skb_pcount(skb);
	u8 sacked = TCP_SKB_CB(skb)->sacked;
	struct skbuff *buff;
	if (int err = split_buffer(sk, skb, len, &buff))
		return err;
	TCP_SKB_CB(buff)->sacked = sacked;
	tcp_set_skb_segs(sk, skb, mss_now);
	tcp_set_skb_segs(sk, buff, mss_now);
	// The counters cover sent data only, so they change only if the whole buffer lies before
	// send_next.
	if (!seq_before(tp->send_next, TCP_SKB_CB(buff)->end_seq)) {
		// Can be negative: 3000 bytes at MSS 1000 count 3, but cut at 1500 they make 2 + 2, so
		// diff is -1 and the subtractions below add one.
		int diff = old_factor - tcp_skb_pcount(skb) - tcp_skb_pcount(buff);
		tp->unacked_segs -= diff;
		if (sacked & TCPCB_SACKED_ACKED)
			tp->sacked_segs -= diff;
		if (sacked & TCPCB_SACKED_RETRANS)
			tp->retrans_segs -= diff;
		if (sacked & TCPCB_LOST)
			tp->lost_segs -= diff;
		// Without SACK, sacked_segs is an estimate not tied to particular buffers, so it is
		// lowered with a stop at zero.
		if (diff > 0 && !tcp_is_sack(tp)) {
			tp->sacked_segs = tp->sacked_segs > (u32)diff ? tp->sacked_segs - diff : 0;
			WARN_ON(tcp_left_out(tp) > tp->unacked_segs);
		}
		// A split off the MSS grid adds a segment as often as it removes one;
		// the forward count below the highest SACK follows either way.
		if (tp->sacked_segs && tcp_is_sack(tp)) {
			u32 highest = tp->highest_sacked ? TCP_SKB_CB(tp->highest_sacked)->seq : tp->send_next;
			if (seq_after(highest, TCP_SKB_CB(skb)->seq))
				tp->fack_segs -= diff;
		}
	}
	return 0;
}
EXPORT_SYMBOL(tcp_split_queued);

int tcp_trim_acked(struct sock *sk, struct skbuff *skb, u32 len)
{
	if (skb_is_clone(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
		return -ENOMEM;
	if (len > skb->len)
		len = skb->len;
	u32 linear = skb_linear_len(skb);
	if (len <= linear) {
		skb_pull(skb, len);
	} else {
		// the whole linear part and the first page bytes go
		u32 eat = len - linear;
		skb->data += linear;
		skb->len -= linear;
		struct data_area_info *info = skb_info(skb);
		unsigned int k = 0;
		for (unsigned int i = 0; i < info->frag_count; i++) {
			u32 size = info->frags[i].size;
			// Fragments that are wholly acknowledged drop their page reference. The first survivor
			// starts later in its page, and the rest are packed to the front of the array.
			if (size <= eat) {
				put_page(info->frags[i].page);
				eat -= size;
			} else {
				info->frags[k] = info->frags[i];
				info->frags[k].page_off += eat;
				info->frags[k].size -= eat;
				eat = 0;
				k++;
			}
		}
		info->frag_count = (u16)k;
		skb->len -= len - linear;
		skb->paged_len = skb->len;
	}
	TCP_SKB_CB(skb)->seq += len;
	// A stored sum would still include the removed bytes, so the checksum is left to be finished
	// at send time.
	skb->csum_mode = CHECKSUM_PARTIAL;
	// The buffer, the queue total and the socket's memory charge must drop by the same amount, or
	// tcp_free_queued would later release the wrong sum.
	skb->true_size -= len;
	sk->send_queued -= (int)len;
	sock_mem_uncharge(sk, (int)len);
	__set_bit(SOCK_QUEUE_SHRUNK, &sk->flags);
	if (tcp_skb_pcount(skb) > 1)
		tcp_set_skb_segs(sk, skb, tcp_send_mss_now(sk, 1));
	return 0;
}
EXPORT_SYMBOL(tcp_trim_acked);

int tcp_head_sendable(struct sock *sk)
{
	struct skbuff *skb = tcp_send_head(sk);
	if (!skb)
		return 0;
	struct tcp_connection *tp = tcp_conn(sk);
	unsigned int mss = tcp_send_mss_now(sk, 1);
	// The count must be current before cwnd_quota reads it.
	init_segs(sk, skb, mss);
	// With more data queued behind it, this buffer will not grow, so Nagle has nothing to wait
	// for.
	int nonagle = tcp_skb_is_last(sk, skb) ? (int)tp->nagle_bits : (int)TCP_NAGLE_PUSH;
	return cwnd_quota(tp, skb) && send_window_fits(tp, skb, mss) && nagle_allows(tp, skb, mss, nonagle);
}
EXPORT_SYMBOL(tcp_head_sendable);

} // extern "C"

struct skbuff *tcp_alloc_queued(struct sock *sk, unsigned int size, gfp_t gfp)
{
	struct skbuff *skb = skb_new(size + TCP_HEADER_ROOM, gfp);
	if (!skb)
		return nullptr;
	// Only reserves the memory. The caller still has to call tcp_charge_queued when the buffer
	// joins the send queue, and tcp_free_queued undoes that charge.
	if (!sock_wmem_reserve(sk, (int)skb->true_size)) {
		kfree_skb(skb);
		return nullptr;
	}
	skb_reserve_head(skb, TCP_HEADER_ROOM);
	return skb;
}

void tcp_charge_queued(struct sock *sk, struct skbuff *skb)
{
	sk->send_queued += (int)skb->true_size;
	sock_mem_charge(sk, (int)skb->true_size);
}

void tcp_free_queued(struct sock *sk, struct skbuff *skb)
{
	__set_bit(SOCK_QUEUE_SHRUNK, &sk->flags);
	sk->send_queued -= (int)skb->true_size;
	sock_mem_uncharge(sk, (int)skb->true_size);
	kfree_skb(skb);
}


// What sending a buffer changes: the send head moves on, and the first
// segment out starts the retransmission timer.
void tcp_advance_after_send(struct sock *sk, struct skbuff *skb)
{
	struct tcp_connection *tp = tcp_conn(sk);
	u32 prior = tp->unacked_segs;
	// The buffer must still be linked here, since the next send head is found through it. It stays
	// queued until acknowledged.
	sk->send_head = tcp_write_queue_next(sk, skb);
	tp->send_next = TCP_SKB_CB(skb)->end_seq;
	if (tp->frto_step == 2)
		tp->frto_step = 3;
	tp->unacked_segs += (u32)tcp_skb_pcount(skb);
	if (!prior)
		tcp_reset_xmit_timer(sk, ICSK_TIME_RETRANS, inet_csk(sk)->conn_rto, TCP_RTO_MAX);
}

namespace {

void cwnd_validate(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	// A full window shows that congestion control is the limit, so the usage record starts afresh.
	// Otherwise the peak use is noted, and after an RTO without filling the window
	// tcp_cwnd_app_limited is called.
	if (tp->unacked_segs >= tp->cwnd) {
		tp->cwnd_used = 0;
		tp->cwnd_stamp = (u32)jiffies;
		return;
	}
	if (tp->unacked_segs > tp->cwnd_used)
		tp->cwnd_used = tp->unacked_segs;
	if (sysctl_tcp_slow_start_after_idle && (s32)((u32)jiffies - tp->cwnd_stamp) >= (s32)inet_csk(sk)->conn_rto)
		tcp_cwnd_app_limited(sk);
}

// Sends two segments' worth as one to learn whether a larger MTU passes.
// -1: not probing now, 0: wait for the window, 1: the probe went out.
int mtu_probe(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	if (!icsk->mtup.mtup_enabled || icsk->mtup.mtup_probe_size || icsk->cc_state != TCP_CA_Open ||
	    tp->cwnd < 11 || tp->opts.sack_blocks_sent)
		return -1;
	u32 mss_now = tcp_send_mss_now(sk, 0);
	u32 probe_size = 2 * tp->cur_mss;
	// Data for reordering + 1 more segments must follow the probe, so that a lost probe can be
	// noticed from the ACKs those segments cause.
	u32 size_needed = probe_size + (tp->reordering + 1u) * tp->cur_mss;
	if ((int)probe_size > tcp_mss_for_mtu(sk, icsk->mtup.mtup_search_high))
		return -1;
	if (tp->queue_end_seq - tp->send_next < size_needed)
		return -1;
	if (tp->send_window < size_needed)
		return -1;
	if (seq_after(tp->send_next + size_needed, tcp_send_window_end(tp)))
		return 0;
	if (tcp_packets_in_flight(tp) + 2 > tp->cwnd)
		return tcp_packets_in_flight(tp) ? 0 : -1;
	struct skbuff *head = tcp_send_head(sk);
	struct skbuff *nskb = tcp_alloc_queued(sk, probe_size, GFP_ATOMIC);
	if (!nskb)
		return -1;
	tcp_charge_queued(sk, nskb);
	// Goes in before the old head and becomes the send head, taking over the start of its sequence
	// range; the loop below removes the copied bytes from the buffers behind it.
	skb_insert(head, nskb, &sk->send_queue);
	sk->send_head = nskb;
	struct tcp_segment_cb *ncb = TCP_SKB_CB(nskb);
	ncb->seq = TCP_SKB_CB(head)->seq;
	ncb->end_seq = ncb->seq + probe_size;
	ncb->flags = TCPHDR_ACK;
	ncb->sacked = 0;
	nskb->csum_mode = head->csum_mode;
	nskb->csum = 0;
	u32 len = 0;
	struct skbuff *skb = head;
	while (skb && len < probe_size) {
		u32 copy = skb->len < probe_size - len ? skb->len : probe_size - len;
		u8 *to = skb_put(nskb, copy);
		if (nskb->csum_mode == CHECKSUM_PARTIAL)
			(void)skb_copy_bits(skb, 0, to, (int)copy);
		else
			nskb->csum = csum_combine_at(nskb->csum, skb_copy_and_csum_bits(skb, 0, to, (int)copy, 0), (int)len);
		struct skbuff *next = tcp_write_queue_next(sk, skb);
		// A buffer copied in full leaves the queue and passes on all its flags. One copied in part
		// is trimmed and keeps FIN and PSH, as its last byte is not in the probe.
		if (copy >= skb->len) {
			ncb->flags |= TCP_SKB_CB(skb)->flags;
			skb_unlink(skb, &sk->send_queue);
			tcp_free_queued(sk, skb);
		} else {
			ncb->flags |= TCP_SKB_CB(skb)->flags & (u8) ~(TCPHDR_FIN | TCPHDR_PSH);
			if (tcp_trim_acked(sk, skb, copy))
				break; // the piece stays; the probe still covers its bytes
			tcp_set_skb_segs(sk, skb, mss_now);
		}
		len += copy;
		skb = next;
	}
	// Passing the buffer's own length as MSS makes it count as one segment, so it goes out uncut.
	tcp_set_skb_segs(sk, nskb, nskb->len);
	ncb->when = (u32)jiffies;
	// After a failure the probe buffer stays at the send head, and the push loop then cuts it at
	// mss_now like other data.
	if (tcp_send_segment(sk, nskb, 1, GFP_ATOMIC))
		return -1;
	// The probe holds two segments' worth of data but is counted as one in flight, so the window
	// pays for the other.
	tp->cwnd--;
	tcp_advance_after_send(sk, nskb);
	icsk->mtup.mtup_probe_size = tcp_mtu_for_mss(sk, (int)nskb->len);
	tp->mtu_probe_start = ncb->seq;
	tp->mtu_probe_end = ncb->end_seq;
	return 1;
}

// Splits a never-sent buffer; the pieces carry no scoreboard yet.
int tcp_split_unsent(struct sock *sk, struct skbuff *skb, u32 len, unsigned int mss_now)
{
	// Linear bytes take the general path. Its counters stay untouched here because unsent data
	// ends after send_next.
	if (skb->len != skb->paged_len)
		return tcp_split_queued(sk, skb, len, mss_now);
	struct skbuff *buff;
	if (int err = split_buffer(sk, skb, len, &buff))
		return err;
	TCP_SKB_CB(buff)->sacked = 0;
	tcp_set_skb_segs(sk, skb, mss_now);
	tcp_set_skb_segs(sk, buff, mss_now);
	return 0;
}

} // namespace

extern "C" {

void tcp_push_send_queue(struct sock *sk, unsigned int mss_now, int nonagle)
{
	struct tcp_connection *tp = tcp_conn(sk);
	if (!tcp_send_head(sk) || sk->state == TCP_CLOSE)
		return;
	int sent = 0;
	// A result of 0 ends the push even if ordinary segments could go, so that the queued data is
	// kept for the probe.
	int probe = mtu_probe(sk);
	if (probe == 0)
		return;
	if (probe > 0)
		sent = 1;
	while (struct skbuff *skb = tcp_send_head(sk)) {
		int segs = init_segs(sk, skb, mss_now);
		unsigned int quota = cwnd_quota(tp, skb);
		if (!quota)
			break;
		if (!send_window_fits(tp, skb, mss_now))
			break;
		if (segs == 1) {
			if (!nagle_allows(tp, skb, mss_now, tcp_skb_is_last(sk, skb) ? nonagle : (int)TCP_NAGLE_PUSH))
				break;
		} else if (should_defer(sk, skb)) {
			break;
		}
		unsigned int limit = mss_now;
		if (segs > 1)
			limit = split_point(sk, skb, mss_now, quota);
		if (skb->len > limit && tcp_split_unsent(sk, skb, limit, mss_now))
			break;
		TCP_SKB_CB(skb)->when = (u32)jiffies;
		if (tcp_send_segment(sk, skb, 1, GFP_ATOMIC))
			break;
		tcp_advance_after_send(sk, skb);
		// skb is still valid because a clone was sent. Recording its end lets the next Nagle test
		// see a short segment outstanding.
		if (skb->len < mss_now)
			tp->small_seg_end = TCP_SKB_CB(skb)->end_seq;
		sent++;
	}
	if (sent) {
		cwnd_validate(sk);
		return;
	}
	// With nothing in flight no ACK is due to restart sending, so a timer must do it unless one is
	// already pending.
	if (!tp->unacked_segs && tcp_send_head(sk) && !inet_csk(sk)->pending_timer)
		tcp_reset_xmit_timer(sk, ICSK_TIME_PROBE0, inet_csk(sk)->conn_rto, TCP_RTO_MAX);
}
EXPORT_SYMBOL(tcp_push_send_queue);

void tcp_push_head(struct sock *sk, unsigned int mss_now)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct skbuff *skb = tcp_send_head(sk);
	// Callers must have a full segment at the send head, so a short one never reaches the tests
	// below.
	BUG_ON(!skb || skb->len < mss_now);
	int segs = init_segs(sk, skb, mss_now);
	unsigned int quota = cwnd_quota(tp, skb);
	if (!quota || !send_window_fits(tp, skb, mss_now))
		return;
	unsigned int limit = mss_now;
	if (segs > 1) {
		if (should_defer(sk, skb))
			return;
		limit = split_point(sk, skb, mss_now, quota);
	} else if (!nagle_allows(tp, skb, mss_now, TCP_NAGLE_PUSH)) {
		return;
	}
	if (skb->len > limit && tcp_split_unsent(sk, skb, limit, mss_now))
		return;
	TCP_SKB_CB(skb)->when = (u32)jiffies;
	if (tcp_send_segment(sk, skb, 1, sk->alloc_flags))
		return;
	tcp_advance_after_send(sk, skb);
	cwnd_validate(sk);
}
EXPORT_SYMBOL(tcp_push_head);

struct skbuff *tcp_make_synack(struct sock *sk, struct dst *dst, struct request_sock *req)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_request_sock *ireq = inet_rsk(req);
	struct skbuff *skb = sock_wmalloc(sk, TCP_HEADER_ROOM + 15, 1, GFP_ATOMIC);
	if (!skb)
		return nullptr;
	skb_reserve_head(skb, TCP_HEADER_ROOM);
	skb->route = dst_clone(dst);
	u16 mss = (u16)dst_metric(dst, RTAX_ADVMSS);
	if (tp->opts.mss_user && tp->opts.mss_user < mss)
		mss = tp->opts.mss_user;
	// The window is chosen once per request; a repeated SYN-ACK finds rcv_wnd set and offers the
	// same window and scale.
	if (req->rcv_wnd == 0) {
		req->window_clamp = tp->wnd_clamp ? tp->wnd_clamp : dst_metric(dst, RTAX_WINDOW);
		u8 scale = 0;
		tcp_select_initial_window(tcp_space_full(sk), mss - (ireq->stamps_ok ? 12 : 0), &req->rcv_wnd,
					  &req->window_clamp, ireq->scale_ok, &scale);
		ireq->recv_scale = scale;
	}
	struct tcp_segment_cb *tcb = TCP_SKB_CB(skb);
	memset(tcb, 0, sizeof(*tcb));
	// With a cookie the timestamp comes from syncookie_stamp instead of the clock.
	tcb->when = ireq->cookie_stamp ? syncookie_stamp(req) : (u32)jiffies;
	struct tcp_tx_options opts = {};
	opts.mss = mss;
	unsigned int size = 4;
	if (ireq->stamps_ok) {
		opts.options |= TCP_TXOPT_TS;
		opts.tsval = tcb->when;
		opts.tsecr = req->peer_stamp;
		size += TCP_TIMESTAMP_OPT_BYTES;
	}
	if (ireq->scale_ok) {
		opts.ws = ireq->recv_scale;
		if (opts.ws)
			size += 4;
	}
	if (ireq->sack_permitted) {
		opts.options |= TCP_TXOPT_SACK_ADVERTISE;
		if (!ireq->stamps_ok)
			size += 4;
	}
	unsigned int header_size = size + sizeof(struct tcphdr);
	u8 *raw = skb_push(skb, header_size);
	skb_reset_transport_header(skb);
	memset(raw, 0, sizeof(struct tcphdr));
	struct tcphdr *th = (struct tcphdr *)raw;
	u8 flags = TCPHDR_SYN | TCPHDR_ACK | (ireq->ecn_granted ? TCPHDR_ECE : 0);
	*((u16 *)th + 6) = htons((u16)(((header_size >> 2) << 12) | flags));
	th->source = inet_sk(sk)->source_port;
	th->dest = ireq->remote_port;
	th->seq = htonl(tcp_rsk(req)->local_isn);
	th->ack_seq = htonl(tcp_rsk(req)->peer_isn + 1);
	th->window = htons((u16)(req->rcv_wnd < 65535 ? req->rcv_wnd : 65535));
	write_options(raw + sizeof(struct tcphdr), tp, &opts);
	tcb->seq = tcp_rsk(req)->local_isn;
	// SYN takes one sequence number although no data is carried.
	tcb->end_seq = tcb->seq + 1;
	tcb->flags = flags;
	skb_info(skb)->seg_count = 1;
	tcp_inc_stats(sk->net, TCP_MIB_OUTSEGS);
	return skb;
}
EXPORT_SYMBOL(tcp_make_synack);

// Offload kinds a TCP packet may carry: over IPv4, untrusted source, ECN,
// over IPv6.
constexpr u16 TCP_SEG_KINDS = 0x1 | 0x4 | 0x8 | 0x10;

struct skbuff *tcp_tso_segment(struct skbuff *skb, int features)
{
	if (!pskb_may_pull(skb, sizeof(struct tcphdr)))
		return (struct skbuff *)ERR_PTR(-EINVAL);
	struct tcphdr *th = tcp_hdr(skb);
	unsigned int thlen = th->doff * 4u;
	if (thlen < sizeof(struct tcphdr) || !pskb_may_pull(skb, thlen))
		return (struct skbuff *)ERR_PTR(-EINVAL);
	th = tcp_hdr(skb);
	// The complement of the old length lets each piece's checksum be corrected by adding its new
	// length, without summing the pseudo-header again. It is taken before the pull, so it includes
	// the TCP header.
	u32 oldlen = ~skb->len;
	skb_pull(skb, thlen);
	struct data_area_info *info = skb_info(skb);
	unsigned int mss = info->seg_size;
	// Null tells the caller that there are no pieces and the original buffer is to be used; errors
	// come back as error pointers.
	if (!mss || skb->len <= mss)
		return nullptr;
	u64 kinds = (u64)info->seg_kinds << 16;
	if (((u64)(unsigned int)features & kinds) == kinds &&
	    (!info->frag_chain || (features & NETIF_F_FRAGLIST))) {
		// the device cuts it: only check what it claims to be
		if ((info->seg_kinds & ~TCP_SEG_KINDS) || !(info->seg_kinds & (0x1 | 0x10)))
			return (struct skbuff *)ERR_PTR(-EINVAL);
		info->seg_count = (u16)((skb->len + mss - 1) / mss);
		return nullptr;
	}
	struct skbuff *segs = skb_segment(skb, features);
	if (!segs || IS_ERR(segs))
		return segs;
	// All pieces but the last have the same length, so one correction serves them; the last gets
	// its own in the loop.
	u32 delta = htonl(oldlen + (thlen + mss));
	u32 seq = __builtin_bswap32(th->seq);
	for (struct skbuff *seg = segs; seg; seg = seg->next) {
		th = tcp_hdr(seg);
		if (seg->next) {
			th->fin = 0;
			th->psh = 0;
		} else {
			delta = htonl(oldlen + (seg->tail - seg->trans_hdr_off) + seg->paged_len);
		}
		// CWR is a single announcement, so only the first piece keeps it, while FIN and PSH
		// survive only on the last.
		if (seg != segs)
			th->cwr = 0;
		th->seq = htonl(seq);
		th->check = (u16)~csum_fold((u32)th->check + delta);
		// When the device will not finish the checksum, it is completed here from the header and
		// the payload sum held in seg->csum.
		if (seg->csum_mode != CHECKSUM_PARTIAL)
			th->check = csum_fold(csum_partial(th, (int)thlen, seg->csum));
		seq += mss;
	}
	return segs;
}
EXPORT_SYMBOL(tcp_tso_segment);

} // extern "C"
