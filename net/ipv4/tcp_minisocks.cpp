// What segments do to the light forms of a connection: a time-wait socket,
// and a pending request that an ACK turns into a child socket.
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet6_hashtables.h>
#include <net/inet_sock.h>
#include <net/inet_timewait_sock.h>
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include <quarn/bitops.h>
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include <quarn/net.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/time.h>

namespace {

constexpr unsigned long paws_msl_seconds = 60; // a reset may pass an old stamp after this

struct tw_stamp {
	bool seen;
	u32 tsval;
};

// The timestamp option of a header whose length was checked by the caller;
// a malformed option list ends the walk.
tw_stamp find_timestamp(const struct tcphdr *th)
{
	const u8 *p = (const u8 *)(th + 1), *end = (const u8 *)th + th->doff * 4;
	while (p < end) {
		u8 kind = *p;
		if (kind == 0)
			break;
		if (kind == 1) {
			p++;
			continue;
		}
		if (end - p < 2 || p[1] < 2 || p[1] > end - p)
			break;
		if (kind == 8 && p[1] == 10)
			return {true, (u32)p[2] << 24 | (u32)p[3] << 16 | (u32)p[4] << 8 | p[5]};
		p += p[1];
	}
	return {false, 0};
}

// The acceptable-segment test against a window [s_win, e_win].
bool in_window(u32 seq, u32 end_seq, u32 s_win, u32 e_win)
{
	if (seq == s_win)
		return true;
	if (seq_after(end_seq, s_win) && seq_before(seq, e_win))
		return true;
	return seq == e_win && seq == end_seq;
}

// Whether a stamp older than the remembered one is refused.
bool paws_rejects(u32 tsval, u32 recent, unsigned long recent_time, bool rst)
{
	unsigned long now = get_seconds();
	return (s32)(tsval - recent) < 0 && now < recent_time + TCP_PAWS_24DAYS &&
	       !(rst && now >= recent_time + paws_msl_seconds);
}

void empty_queue(struct packet_queue *q)
{
	q->next = q->prev = (struct skbuff *)q;
	q->qlen = 0;
}

void kill(struct inet_timewait_sock *tw)
{
	inet_twsk_deschedule(tw, &tcp_death_row);
	inet_twsk_put(tw);
}

} // namespace

extern "C" enum tcp_tw_verdict tcp_timewait_state_process(struct inet_timewait_sock *tw, struct skbuff *skb,
							  const struct tcphdr *th)
{
	struct tcp_timewait_sock *tcptw = tcp_twsk(tw);
	const struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
	tw_stamp ts = {false, 0};
	bool paws_reject = false;
	if (th->doff > 5 && tcptw->tw_peer_stamp_time) {
		ts = find_timestamp(th);
		if (ts.seen) {
			paws_reject = paws_rejects(ts.tsval, tcptw->tw_peer_stamp,
						   (unsigned long)tcptw->tw_peer_stamp_time, th->rst);
		}
	}

	if (tw->tw_prior_state == TCP_FIN_WAIT2) {
		if (paws_reject ||
		    !in_window(cb->seq, cb->end_seq, tcptw->tw_expect_seq, tcptw->tw_expect_seq + tcptw->tw_window))
			return TCP_TW_ACK;
		if (th->rst) {
			kill(tw);
			return TCP_TW_SUCCESS;
		}
		if (th->syn && !seq_before(cb->seq, tcptw->tw_expect_seq)) {
			kill(tw);
			return TCP_TW_RST;
		}
		if (!seq_after(cb->end_seq, tcptw->tw_expect_seq) || cb->end_seq == cb->seq) {
			inet_twsk_put(tw);
			return TCP_TW_SUCCESS;
		}
		// data after a half-duplex close is refused
		if (!th->fin || cb->end_seq != tcptw->tw_expect_seq + 1) {
			kill(tw);
			return TCP_TW_RST;
		}
		tw->tw_prior_state = TCP_TIME_WAIT;
		tcptw->tw_expect_seq = cb->end_seq;
		if (ts.seen) {
			tcptw->tw_peer_stamp_time = (long)get_seconds();
			tcptw->tw_peer_stamp = ts.tsval;
		}
		if (tw->family == 2 && tcp_death_row.tcp_tw_recycle && tcptw->tw_peer_stamp_time &&
		    tcp_v4_tw_save_stamp(tw))
			inet_twsk_schedule(tw, &tcp_death_row, (unsigned long)tw->tw_timeout, TCP_TW_PERIOD);
		else
			inet_twsk_schedule(tw, &tcp_death_row, TCP_TW_PERIOD, TCP_TW_PERIOD);
		return TCP_TW_ACK;
	}

	// TIME-WAIT: an in-window reset or bare ACK
	if (!paws_reject && cb->seq == tcptw->tw_expect_seq && (cb->seq == cb->end_seq || th->rst)) {
		if (th->rst && !sysctl_tcp_rfc1337) {
			kill(tw);
			return TCP_TW_SUCCESS;
		}
		inet_twsk_schedule(tw, &tcp_death_row, TCP_TW_PERIOD, TCP_TW_PERIOD);
		if (ts.seen) {
			tcptw->tw_peer_stamp = ts.tsval;
			tcptw->tw_peer_stamp_time = (long)get_seconds();
		}
		inet_twsk_put(tw);
		return TCP_TW_SUCCESS;
	}
	// a new connection may reuse the pair when its SYN is newer
	if (th->syn && !th->rst && !th->ack && !paws_reject &&
	    (seq_after(cb->seq, tcptw->tw_expect_seq) || (ts.seen && (s32)(tcptw->tw_peer_stamp - ts.tsval) < 0))) {
		u32 isn = tcptw->tw_send_seq + 65535 + 2;
		if (!isn)
			isn = 1;
		TCP_SKB_CB(skb)->when = isn;
		return TCP_TW_SYN;
	}
	if (paws_reject)
		net_inc_stats_bh(tw->net, NET_MIB_PAWSESTAB);
	if (!th->rst) {
		if (paws_reject || th->ack)
			inet_twsk_schedule(tw, &tcp_death_row, TCP_TW_PERIOD, TCP_TW_PERIOD);
		return TCP_TW_ACK;
	}
	inet_twsk_put(tw);
	return TCP_TW_SUCCESS;
}
EXPORT_SYMBOL(tcp_timewait_state_process);

extern "C" {

int sysctl_tcp_abort_on_overflow = 0;

struct sock *tcp_create_openreq_child(struct sock *sk, struct request_sock *req, struct skbuff *skb)
{
	struct sock *newsk = inet_csk_clone(sk, req, GFP_ATOMIC);
	if (!newsk)
		return nullptr;
	struct inet_request_sock *ireq = inet_rsk(req);
	struct tcp_request_sock *treq = tcp_rsk(req);
	struct tcp_connection *tp = tcp_conn(newsk);
	struct inet_connection_sock *icsk = inet_csk(newsk);

	tp->pred_word = 0;
	tp->recv_next = tp->read_seq = tp->rcv_adv_seq = treq->peer_isn + 1;
	tp->send_unacked = tp->send_next = tp->small_seg_end = treq->local_isn + 1;
	tp->queue_end_seq = tp->last_push_seq = treq->local_isn + 1;
	tp->send_wl1 = treq->peer_isn;

	empty_queue(&tp->direct_reader.prequeue);
	tp->direct_reader.reader_task = nullptr;
	tp->direct_reader.reader_iov = nullptr;
	tp->direct_reader.prequeue_mem = 0;
	tp->direct_reader.reader_len = 0;
	tp->direct_reader.dma_chan = nullptr;
	tp->direct_reader.pinned_list = nullptr;
	empty_queue(&tp->ofo_queue);
	// The clone copied the listener's timers, pending links and owner included.
	tcp_init_xmit_timers(newsk);

	tp->smoothed_rtt = 0;
	tp->rtt_dev = TCP_TIMEOUT_INIT;
	icsk->conn_rto = TCP_TIMEOUT_INIT;
	tp->unacked_segs = tp->retrans_segs = tp->sacked_segs = tp->fack_segs = 0;
	tp->ssthresh = 0x7fffffff;
	tp->cwnd = 2;
	tp->cwnd_cnt = 0;
	tp->abc_bytes = 0;
	tp->frto_step = 0;
	tp->frto_high = 0;

	icsk->cc_ops = &tcp_init_congestion_ops;
	if (icsk->cc_ops->state_changed)
		icsk->cc_ops->state_changed(newsk, TCP_CA_Open);
	icsk->cc_state = TCP_CA_Open;

	tp->opts.stamp_seen = 0;
	tp->opts.dsack = 0;
	tp->opts.sack_blocks_sent = 0;
	tp->opts.sack_block_count = 0;
	tp->urg_state = 0;
	if (test_bit(SOCK_KEEPOPEN, &newsk->flags))
		inet_csk_reset_keepalive_timer(newsk, tp->ka_idle ? tp->ka_idle : (u32)sysctl_tcp_keepalive_time);

	tp->opts.stamps_ok = ireq->stamps_ok;
	tp->opts.sack_permitted = ireq->sack_permitted ? TCP_SACK_PERMITTED | (sysctl_tcp_fack ? TCP_SACK_FACK : 0) : 0;
	tp->wnd_clamp = req->window_clamp;
	tp->rcv_thresh = tp->recv_window = req->rcv_wnd;
	tp->opts.scale_ok = ireq->scale_ok;
	if (ireq->scale_ok) {
		tp->opts.send_scale = ireq->send_scale;
		tp->opts.recv_scale = ireq->recv_scale;
	} else {
		tp->opts.send_scale = tp->opts.recv_scale = 0;
		if (tp->wnd_clamp > 65535)
			tp->wnd_clamp = 65535;
	}
	const struct tcphdr *th = tcp_hdr(skb);
	tp->send_window = (u32)__builtin_bswap16(th->window) << tp->opts.send_scale;
	tp->max_send_window = tp->send_window;

	if (tp->opts.stamps_ok) {
		tp->opts.peer_stamp = req->peer_stamp;
		tp->opts.peer_stamp_time = (long)get_seconds();
		tp->hdr_len = 32;
	} else {
		tp->opts.peer_stamp_time = 0;
		tp->hdr_len = 20;
	}
	if (skb->len >= (u32)TCP_MSS_DEFAULT + tp->hdr_len)
		icsk->ack_state.last_seg_len = (u16)(skb->len - tp->hdr_len);
	tp->opts.mss_limit = req->mss;
	tp->ecn_bits = ireq->ecn_granted ? TCP_ECN_OK : 0;
	tcp_inc_stats_bh(sk->net, TCP_MIB_PASSIVEOPENS);
	return newsk;
}
EXPORT_SYMBOL(tcp_create_openreq_child);

// Takes req out of the listener's SYN table; the caller frees or moves it.
static void synq_unlink(struct sock *sk, struct request_sock *req, struct request_sock **prev)
{
	struct listener_queue *queue = &inet_csk(sk)->accept_queue;
	struct syn_queue *q = queue->syn_queue;
	unsigned long flags;
	write_lock_irqsave(&queue->syn_wait_lock, flags);
	*prev = req->next;
	write_unlock_irqrestore(&queue->syn_wait_lock, flags);
	if (req->retrans == 0)
		q->pending_young--;
	if (--q->pending == 0)
		inet_csk_delete_keepalive_timer(sk);
}

struct sock *tcp_check_req(struct sock *sk, struct skbuff *skb, struct request_sock *req, struct request_sock **prev)
{
	const struct tcphdr *th = tcp_hdr(skb);
	const struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
	struct tcp_request_sock *treq = tcp_rsk(req);
	tw_stamp ts = {false, 0};
	bool paws_reject = false, syn = th->syn;
	if (th->doff > 5) {
		ts = find_timestamp(th);
		// the stamp's age is estimated from the SYN-ACK retransmissions
		if (ts.seen && req->peer_stamp)
			paws_reject = paws_rejects(ts.tsval, req->peer_stamp, get_seconds() - (3ul << req->retrans),
						   th->rst);
	}
	// a retransmitted SYN: answer it again
	if (cb->seq == treq->peer_isn && syn && !th->rst && !th->ack && !paws_reject) {
		(void)req->ops->rtx_syn_ack(sk, req);
		return nullptr;
	}
	if (th->ack && __builtin_bswap32(th->ack_seq) != treq->local_isn + 1)
		return sk;
	if (paws_reject || !in_window(cb->seq, cb->end_seq, treq->peer_isn + 1, treq->peer_isn + 1 + req->rcv_wnd)) {
		if (!th->rst)
			req->ops->send_ack(skb, req);
		if (paws_reject)
			net_inc_stats_bh(sk->net, NET_MIB_PAWSESTAB);
		return nullptr;
	}
	if (ts.seen && !seq_after(cb->seq, treq->peer_isn + 1))
		req->peer_stamp = ts.tsval;
	if (cb->seq == treq->peer_isn)
		syn = false; // the SYN lies outside the window
	if (th->rst || syn) {
		tcp_inc_stats_bh(sk->net, TCP_MIB_ATTEMPTFAILS);
		goto embryonic_reset;
	}
	if (!th->ack)
		return nullptr;
	if (inet_csk(sk)->accept_queue.defer_accept && cb->end_seq == treq->peer_isn + 1) {
		inet_rsk(req)->acked = 1;
		return nullptr;
	}
	{
		struct sock *child = inet_csk(sk)->af_ops->syn_recv_sock(sk, skb, req, nullptr);
		if (!child) {
			if (!sysctl_tcp_abort_on_overflow) {
				inet_rsk(req)->acked = 1;
				return nullptr;
			}
			goto embryonic_reset;
		}
		synq_unlink(sk, req, prev);
		req->child = child;
		struct listener_queue *queue = &inet_csk(sk)->accept_queue;
		inet_csk_ack_backlog(sk)++;
		req->next = nullptr;
		if (queue->accept_tail)
			queue->accept_tail->next = req;
		else
			queue->accept_head = req;
		queue->accept_tail = req;
		return child;
	}
embryonic_reset:
	net_inc_stats_bh(sk->net, NET_MIB_EMBRYONICRSTS);
	if (!th->rst)
		req->ops->send_reset(sk, skb);
	synq_unlink(sk, req, prev);
	if (req->ops->destructor)
		req->ops->destructor(req);
	kmem_cache_free(req->ops->slab, req);
	return nullptr;
}
EXPORT_SYMBOL(tcp_check_req);

void tcp_enter_time_wait(struct sock *sk, int state, int timeo)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	bool recycle_ok = false;
	if (tcp_death_row.tcp_tw_recycle && tp->opts.peer_stamp_time)
		recycle_ok = icsk->af_ops->remember_stamp && icsk->af_ops->remember_stamp(sk);

	struct inet_timewait_sock *tw = nullptr;
	if (tcp_death_row.doomed_count < tcp_death_row.tcp_max_tw_buckets)
		tw = inet_twsk_alloc(sk, state);
	if (tw) {
		struct tcp_timewait_sock *tcptw = tcp_twsk(tw);
		const int rto = (int)(icsk->conn_rto << 2) - (int)(icsk->conn_rto >> 1); // 3.5 RTO
		tw->tw_recv_scale = tp->opts.recv_scale;
		tcptw->tw_expect_seq = tp->recv_next;
		tcptw->tw_send_seq = tp->send_next;
		tcptw->tw_window = tcp_receive_window(tp);
		tcptw->tw_peer_stamp = tp->opts.peer_stamp;
		tcptw->tw_peer_stamp_time = tp->opts.peer_stamp_time;
		if (sk->family == 10 && inet_sk(sk)->ipv6) {
			// the IPv6 addresses follow the record, when the cache makes room for them
			const struct timewait_sock_ops *ops = (const struct timewait_sock_ops *)sk->prot->timewait_ops;
			if (ops->obj_size >= sizeof(struct tcp_timewait_sock) + 32) {
				const struct ipv6_part *np = inet_sk(sk)->ipv6;
				tw->tw_addr6_offset = sizeof(struct tcp_timewait_sock);
				u32 *addrs = (u32 *)((char *)tw + tw->tw_addr6_offset);
				__builtin_memcpy(addrs, np->dest_addr6, 16);
				__builtin_memcpy(addrs + 4, np->bound_addr6, 16);
				tw->tw_ipv6only = np->ipv6only;
			}
		}
		__inet_twsk_hashdance(tw, sk, &tcp_hashinfo);
		if (timeo < rto)
			timeo = rto;
		if (recycle_ok) {
			tw->tw_timeout = rto;
		} else {
			tw->tw_timeout = TCP_TW_PERIOD;
			if (state == TCP_TIME_WAIT)
				timeo = TCP_TW_PERIOD;
		}
		inet_twsk_schedule(tw, &tcp_death_row, (unsigned long)timeo, TCP_TW_PERIOD);
		inet_twsk_put(tw);
	} else if (net_msg_warn && net_ratelimit()) {
		printk(KERN_INFO "TCP: time wait bucket table overflow\n");
	}
	tcp_metrics_save(sk);
	tcp_done(sk);
}
EXPORT_SYMBOL(tcp_enter_time_wait);

} // extern "C"
