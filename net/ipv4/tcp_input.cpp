// The input path of an established connection: header prediction for
// in-order data and pure ACKs, the slow path's acceptance tests in their
// fixed order, option parsing, PAWS, a valid reset, and the choice between
// an immediate and a delayed ACK.
#include <net/net_namespace.h>
#include <net/netdma.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include <quarn/bitops.h>
#include <quarn/bottom_half.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include <quarn/net.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/time.h>

namespace {

constexpr int ack_flag_data = 0x1;
constexpr int ack_flag_slowpath = 0x100;
// NOP, NOP, timestamp kind 8 length 10: the only layout the fast path reads.
constexpr u32 aligned_stamp_word = 0x0101080a;
// Data offset nibble, flags without PSH, window: what the prediction compares.
constexpr u32 pred_mask = 0xf0f7ffff;

inline u32 load_be32(const u8 *p)
{
	u32 v;
	__builtin_memcpy(&v, p, 4);
	return __builtin_bswap32(v);
}
inline u16 load_be16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }

// A segment still waiting for its checksum never left this machine (the
// loopback): nothing can have damaged it.
inline bool csum_verified(const struct skbuff *skb)
{
	return skb->csum_mode == CHECKSUM_UNNECESSARY || skb->csum_mode == CHECKSUM_PARTIAL;
}

inline void store_peer_stamp(struct tcp_connection *tp)
{
	tp->opts.peer_stamp = tp->opts.seg_tsval;
	tp->opts.peer_stamp_time = (long)get_seconds();
}

// A receiver RTT sample from the echoed stamp, once a full segment arrived.
void rtt_sample_from_stamp(struct sock *sk, const struct skbuff *skb, unsigned int payload)
{
	struct tcp_connection *tp = tcp_conn(sk);
	if (tp->opts.stamp_seen && tp->opts.seg_tsecr && payload >= inet_csk(sk)->ack_state.recv_mss_estimate)
		tcp_rcv_rtt_sample(sk, (u32)jiffies - tp->opts.seg_tsecr, 0);
}

// A pure duplicate ACK whose old stamp is explained by reordering, not by a
// wrapped sequence space.
bool tcp_ack_reordered_paws(struct sock *sk, const struct skbuff *skb)
{
	struct tcp_connection *tp = tcp_conn(sk);
	const struct tcphdr *th = tcp_hdr(skb);
	const struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
	u32 seq = cb->seq;
	if (!th->ack || seq != cb->end_seq || seq != tp->recv_next || cb->ack_number != tp->send_unacked)
		return false;
	u32 nwin = (u32)__builtin_bswap16(th->window) << tp->opts.send_scale;
	if (seq_after(seq, tp->send_wl1) || (seq == tp->send_wl1 && nwin > tp->send_window))
		return false;
	return (u32)(tp->opts.peer_stamp - tp->opts.seg_tsval) <= (inet_csk(sk)->conn_rto * 1024) / 1000;
}

} // namespace

extern "C" {

void tcp_fast_path_check(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	if (skb_queue_empty(&tp->ofo_queue) && tp->recv_window && atomic_read(&sk->recv_alloc) < sk->recv_buf &&
	    !tp->urg_state)
		tp->pred_word = __builtin_bswap32(((u32)(tp->hdr_len >> 2) << 28) | ((u32)TCPHDR_ACK << 16) |
						  (tp->send_window >> tp->opts.send_scale));
}
EXPORT_SYMBOL(tcp_fast_path_check);

void tcp_parse_options(struct skbuff *skb, struct tcp_rx_options *opt, int established)
{
	const struct tcphdr *th = tcp_hdr(skb);
	const u8 *ptr = (const u8 *)(th + 1);
	int length = th->doff * 4 - (int)sizeof(*th);

	opt->stamp_seen = 0;
	while (length > 0) {
		int kind = *ptr++;
		if (kind == 0)
			return;
		if (kind == 1) {
			length--;
			continue;
		}
		if (length < 2)
			return;
		int size = *ptr++;
		if (size < 2 || size > length)
			return;
		switch (kind) {
		case 2:
			if (size == 4 && th->syn && !established) {
				u16 mss = load_be16(ptr);
				if (mss) {
					if (opt->mss_user && opt->mss_user < mss)
						mss = opt->mss_user;
					opt->mss_limit = mss;
				}
			}
			break;
		case 3:
			if (size == 3 && th->syn && !established && sysctl_tcp_window_scaling) {
				int scale = *ptr;
				opt->scale_ok = 1;
				if (scale > TCP_MAX_WSCALE) {
					if (net_ratelimit())
						printk(KERN_INFO "tcp_parse_options: Illegal window scaling value %d >14 received.\n",
						       scale);
					scale = TCP_MAX_WSCALE;
				}
				opt->send_scale = (u8)scale;
			}
			break;
		case 4:
			if (size == 2 && th->syn && !established && sysctl_tcp_sack) {
				opt->sack_permitted = TCP_SACK_PERMITTED;
				opt->dsack = 0;
				opt->sack_blocks_sent = 0;
				opt->sack_block_count = 0;
			}
			break;
		case 5:
			if (size >= 10 && (size - 2) % 8 == 0 && opt->sack_permitted)
				TCP_SKB_CB(skb)->sacked = (u8)((ptr - 2) - (const u8 *)th);
			break;
		case 8:
			if (size == 10 && ((established && opt->stamps_ok) || (!established && sysctl_tcp_timestamps))) {
				opt->stamp_seen = 1;
				opt->seg_tsval = load_be32(ptr);
				opt->seg_tsecr = load_be32(ptr + 4);
			}
			break;
		}
		ptr += size - 2;
		length -= size;
	}
}
EXPORT_SYMBOL(tcp_parse_options);

int tcp_parse_options_fast(struct skbuff *skb, const struct tcphdr *th, struct tcp_connection *tp)
{
	if (th->doff == sizeof(*th) / 4) {
		tp->opts.stamp_seen = 0;
		return 0;
	}
	if (tp->opts.stamps_ok && th->doff == (sizeof(*th) + 12) / 4) {
		const u8 *ptr = (const u8 *)(th + 1);
		if (load_be32(ptr) == aligned_stamp_word) {
			tp->opts.stamp_seen = 1;
			tp->opts.seg_tsval = load_be32(ptr + 4);
			tp->opts.seg_tsecr = load_be32(ptr + 8);
			return 1;
		}
	}
	tcp_parse_options(skb, &tp->opts, 1);
	return 1;
}

u16 tcp_csum_verify(struct sock *sk, struct skbuff *skb)
{
	if (!sock_owned_by_user(sk))
		return __skb_checksum_complete(skb);
	local_bh_enable();
	u16 result = __skb_checksum_complete(skb);
	local_bh_disable();
	return result;
}

bool tcp_paws_discard(struct sock *sk, const struct skbuff *skb)
{
	struct tcp_connection *tp = tcp_conn(sk);
	return (s32)(tp->opts.peer_stamp - tp->opts.seg_tsval) > 1 &&
	       (long)get_seconds() < tp->opts.peer_stamp_time + TCP_PAWS_24DAYS && !tcp_ack_reordered_paws(sk, skb);
}

void tcp_peer_stamp_update(struct tcp_connection *tp, u32 seq)
{
	if (!tp->opts.stamp_seen || seq_after(seq, tp->rcv_adv_seq))
		return;
	if ((s32)(tp->opts.seg_tsval - tp->opts.peer_stamp) >= 0 ||
	    (long)get_seconds() >= tp->opts.peer_stamp_time + TCP_PAWS_24DAYS)
		store_peer_stamp(tp);
}

void tcp_reset_received(struct sock *sk)
{
	switch (sk->state) {
	case TCP_SYN_SENT:
		sk->err = ECONNREFUSED;
		break;
	case TCP_CLOSE_WAIT:
		sk->err = EPIPE;
		break;
	case TCP_CLOSE:
		return;
	default:
		sk->err = ECONNRESET;
	}
	if (!test_bit(SOCK_DEAD, &sk->flags))
		sk->error_report(sk);
	tcp_done(sk);
}
EXPORT_SYMBOL(tcp_reset_received);

void tcp_dupack_send(struct sock *sk, struct skbuff *skb)
{
	struct tcp_connection *tp = tcp_conn(sk);
	const struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
	if (cb->end_seq != cb->seq && seq_before(cb->seq, tp->recv_next)) {
		net_inc_stats_bh(sk->net, NET_MIB_DELAYEDACKLOST);
		tcp_quickack_enter(sk);
		if (tcp_is_sack(tp) && sysctl_tcp_dsack) {
			u32 end = seq_after(cb->end_seq, tp->recv_next) ? tp->recv_next : cb->end_seq;
			tcp_dsack_record(sk, cb->seq, end);
		}
	}
	tcp_ack_now(sk);
}

void tcp_ack_decide(struct sock *sk, int ofo_possible)
{
	struct tcp_connection *tp = tcp_conn(sk);
	const struct inet_csk_ack_state *ack = &inet_csk(sk)->ack_state;
	if ((tp->recv_next - tp->rcv_adv_seq > ack->recv_mss_estimate && tcp_window_offer(sk) >= tp->recv_window) ||
	    (ack->ack_quick && !ack->ack_pingpong) || (ofo_possible && !skb_queue_empty(&tp->ofo_queue)))
		tcp_ack_now(sk);
	else
		tcp_ack_later(sk);
}

void tcp_data_send_check(struct sock *sk)
{
	tcp_push_send_queue(sk, tcp_send_mss_now(sk, 1), tcp_conn(sk)->nagle_bits);
	tcp_write_space_check(sk);
}

void tcp_ack_check(struct sock *sk)
{
	if (inet_csk(sk)->ack_state.ack_pending & ICSK_ACK_SCHED)
		tcp_ack_decide(sk, 1);
}

// Header prediction: the next segment in order with the flags and window
// expected, and a time stamp (when the connection uses them) not older.
static bool tcp_predicted(struct tcp_connection *tp, const struct tcp_segment_cb *cb, const struct tcphdr *th)
{
	u32 word;
	tp->opts.stamp_seen = 0;
	__builtin_memcpy(&word, (const u8 *)th + 12, 4);
	if ((word & __builtin_bswap32(pred_mask)) != tp->pred_word || cb->seq != tp->recv_next)
		return false;
	if (tp->hdr_len != sizeof(*th) + 12)
		return true;
	const u8 *ptr = (const u8 *)(th + 1);
	if (load_be32(ptr) != aligned_stamp_word)
		return false;
	tp->opts.stamp_seen = 1;
	tp->opts.seg_tsval = load_be32(ptr + 4);
	tp->opts.seg_tsecr = load_be32(ptr + 8);
	return (s32)(tp->opts.seg_tsval - tp->opts.peer_stamp) >= 0;
}

// A predicted segment's stamp becomes the peer's when it starts the window.
static void tcp_fast_stamp(struct tcp_connection *tp)
{
	if (tp->hdr_len == sizeof(struct tcphdr) + 12 && tp->recv_next == tp->rcv_adv_seq)
		store_peer_stamp(tp);
}

// What a segment's checks decided: go on to its ACK and data, drop it
// (counted as a bad segment or not), answer a SYN with a reset, or (fast
// path) it is queued.
enum est_verdict { est_ack, est_discard, est_bad_segment, est_reset, est_queued };

static int tcp_est_drop(struct sock *sk, struct skbuff *skb, bool bad)
{
	if (bad)
		tcp_inc_stats_bh(sk->net, TCP_MIB_INERRS);
	kfree_skb(skb);
	return 0;
}

// An in-order segment's chunk bytes straight to the waiting reader: by the
// DMA engine (*copied_early) or copied while the reader holds the socket
// (*eaten).
static void tcp_fast_to_reader(struct sock *sk, struct skbuff *skb, const struct tcphdr *th, unsigned int chunk,
			       bool *eaten, bool *copied_early)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct tcp_direct_reader *dr = &tp->direct_reader;
	const unsigned int hdr_len = tp->hdr_len;
	if (!dr->reader_woken) {
		if (!dr->dma_chan && dr->pinned_list)
			dr->dma_chan = softnet_dma_take();
		if (dr->dma_chan && csum_verified(skb)) {
			int cookie = skb_dma_copy_to_iovec(dr->dma_chan, skb, (int)hdr_len, dr->reader_iov, chunk,
							   dr->pinned_list);
			if (cookie >= 0) {
				dr->dma_cookie = cookie;
				dr->reader_len -= (int)chunk;
				tp->read_seq += chunk;
				tcp_rcv_buffer_tune(sk);
				*copied_early = true;
				if (!dr->reader_len || th->psh || atomic_read(&sk->recv_alloc) > (sk->recv_buf >> 1)) {
					dr->reader_woken = 1;
					sk->data_ready(sk, 0);
				}
			}
		} else if (chunk > 0) {
			dr->reader_woken = 1;
			sk->data_ready(sk, 0);
		}
	}
	if (dr->reader_task == current && sock_owned_by_user(sk) && !*copied_early) {
		__set_current_state(TASK_RUNNING);
		local_bh_enable();
		int err = csum_verified(skb) ? skb_copy_datagram_iovec(skb, (int)hdr_len, dr->reader_iov, (int)chunk)
					     : skb_copy_and_csum_datagram_iovec(skb, (int)hdr_len, dr->reader_iov);
		if (!err) {
			dr->reader_len -= (int)chunk;
			tp->read_seq += chunk;
			*eaten = true;
			tcp_rcv_buffer_tune(sk);
		}
		local_bh_disable();
	}
	if (*eaten || *copied_early) {
		tcp_fast_stamp(tp);
		rtt_sample_from_stamp(sk, skb, chunk);
		skb_pull(skb, hdr_len);
		tp->recv_next = TCP_SKB_CB(skb)->end_seq;
		net_inc_stats_bh(sk->net, NET_MIB_TCPHPHITSTOUSER);
	}
	if (*copied_early)
		tcp_rbuf_cleanup(sk, (int)skb->len);
}

// An in-order segment onto the receive queue: est_queued, est_bad_segment
// for a bad sum, est_ack when the socket's memory needs the general path.
static enum est_verdict tcp_fast_to_queue(struct sock *sk, struct skbuff *skb, unsigned int chunk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	if (!csum_verified(skb) && tcp_csum_verify(sk, skb))
		return est_bad_segment;
	tcp_fast_stamp(tp);
	rtt_sample_from_stamp(sk, skb, chunk);
	if (sk_accounts(sk) && (int)skb->true_size > sk->prepaid)
		return est_ack;
	net_inc_stats_bh(sk->net, NET_MIB_TCPHPHITS);
	skb_pull(skb, tp->hdr_len);
	// The socket's lock guards its receive queue, as the reader walks it.
	skb_queue_tail_locked(&sk->recv_queue, skb);
	sock_own_rbuf(skb, sk);
	tp->recv_next = TCP_SKB_CB(skb)->end_seq;
	return est_queued;
}

// After the data went in: the segment's ACK, our own ACK's timing, and the
// buffer handed to its last holder.
static void tcp_fast_finish(struct sock *sk, struct skbuff *skb, bool eaten, bool copied_early)
{
	struct tcp_connection *tp = tcp_conn(sk);
	tcp_data_arrived(sk, skb);
	bool decide = true;
	if (TCP_SKB_CB(skb)->ack_number != tp->send_unacked) {
		tcp_ack_process(sk, skb, ack_flag_data);
		tcp_data_send_check(sk);
		decide = inet_csk(sk)->ack_state.ack_pending & ICSK_ACK_SCHED;
	}
	if (decide && (!copied_early || tp->recv_next != tp->rcv_adv_seq))
		tcp_ack_decide(sk, 0);
	if (copied_early) {
		skb->dma_cookie = tp->direct_reader.dma_cookie;
		skb_queue_tail(&sk->async_wait_queue, skb);
	} else if (eaten) {
		kfree_skb(skb);
	} else {
		sk->data_ready(sk, 0);
	}
}

// The checks of a segment off the prediction: header and sum, PAWS, the
// window, RST and an in-window SYN.
static enum est_verdict tcp_slow_checks(struct sock *sk, struct skbuff *skb, const struct tcphdr *th,
					unsigned int len)
{
	struct tcp_connection *tp = tcp_conn(sk);
	const struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
	if (th->doff < sizeof(*th) / 4 || len < (unsigned int)th->doff * 4 ||
	    (!csum_verified(skb) && tcp_csum_verify(sk, skb)))
		return est_bad_segment;
	if (tcp_parse_options_fast(skb, th, tp) && tp->opts.stamp_seen && tcp_paws_discard(sk, skb) && !th->rst) {
		net_inc_stats_bh(sk->net, NET_MIB_PAWSESTAB);
		tcp_dupack_send(sk, skb);
		return est_discard;
	}
	if (!tcp_sequence_ok(tp, cb->seq, cb->end_seq)) {
		if (!th->rst)
			tcp_dupack_send(sk, skb);
		return est_discard;
	}
	if (th->rst) {
		tcp_reset_received(sk);
		return est_discard;
	}
	tcp_peer_stamp_update(tp, cb->seq);
	if (th->syn && !seq_before(cb->seq, tp->recv_next)) {
		tcp_inc_stats_bh(sk->net, TCP_MIB_INERRS);
		net_inc_stats_bh(sk->net, NET_MIB_TCPABORTONSYN);
		tcp_reset_received(sk);
		return est_reset;
	}
	return est_ack;
}

// The general path of a checked segment: its ACK, urgent pointer and data.
static int tcp_slow_ack(struct sock *sk, struct skbuff *skb, const struct tcphdr *th, unsigned int len)
{
	if (th->ack)
		tcp_ack_process(sk, skb, ack_flag_slowpath);
	rtt_sample_from_stamp(sk, skb, len - th->doff * 4);
	tcp_urgent_input(sk, skb, th);
	tcp_data_enqueue(sk, skb);
	tcp_data_send_check(sk);
	tcp_ack_check(sk);
	return 0;
}

// A data segment the prediction covers.
static int tcp_fast_data(struct sock *sk, struct skbuff *skb, const struct tcphdr *th, unsigned int len)
{
	struct tcp_connection *tp = tcp_conn(sk);
	const unsigned int chunk = len - tp->hdr_len;
	bool eaten = false, copied_early = false;
	if (tp->read_seq == tp->recv_next && (int)chunk <= tp->direct_reader.reader_len)
		tcp_fast_to_reader(sk, skb, th, chunk, &eaten, &copied_early);
	if (!eaten && !copied_early) {
		const enum est_verdict v = tcp_fast_to_queue(sk, skb, chunk);
		if (v == est_bad_segment)
			return tcp_est_drop(sk, skb, true);
		if (v == est_ack)
			return tcp_slow_ack(sk, skb, th, len);
	}
	tcp_fast_finish(sk, skb, eaten, copied_early);
	return 0;
}

int tcp_rcv_established(struct sock *sk, struct skbuff *skb, const struct tcphdr *th, unsigned int len)
{
	struct tcp_connection *tp = tcp_conn(sk);
	const unsigned int hdr_len = tp->hdr_len;
	if (!tcp_predicted(tp, TCP_SKB_CB(skb), th)) {
		switch (tcp_slow_checks(sk, skb, th, len)) {
		case est_ack:
			return tcp_slow_ack(sk, skb, th, len);
		case est_reset:
			return 1;
		case est_bad_segment:
			return tcp_est_drop(sk, skb, true);
		default:
			return tcp_est_drop(sk, skb, false);
		}
	}
	if (len > hdr_len)
		return tcp_fast_data(sk, skb, th, len);
	if (len < hdr_len)
		return tcp_est_drop(sk, skb, true);
	// A pure ACK.
	tcp_fast_stamp(tp);
	tcp_ack_process(sk, skb, 0);
	kfree_skb(skb);
	tcp_data_send_check(sk);
	return 0;
}
EXPORT_SYMBOL(tcp_rcv_established);

} // extern "C"
