#pragma once
// Shared by the ACK engine, the SACK scoreboard and loss recovery.
#include <net/dst.h>
#include <net/neighbour.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include <quarn/bug.h>
#include <quarn/jiffies.h>
#include <quarn/printk.h>

// The sent part of the write queue runs from its head up to the send head.
static inline struct skbuff *tcp_sent_first(struct sock *sk)
{
	struct skbuff *skb = skb_queue_first(&sk->send_queue);
	return skb == sk->send_head ? nullptr : skb;
}
static inline struct skbuff *tcp_sent_next(struct sock *sk, struct skbuff *skb)
{
	skb = skb->next;
	return skb == (struct skbuff *)&sk->send_queue || skb == sk->send_head ? nullptr : skb;
}
#define tcp_for_each_sent(skb, sk) for (skb = tcp_sent_first(sk); skb; skb = tcp_sent_next(sk, skb))
#define tcp_for_each_sent_from(skb, sk) for (; skb; skb = tcp_sent_next(sk, skb))

static inline void tcp_ack_count(struct sock *sk, int field) { net_inc_stats_bh(sk->net, field); }

static inline void tcp_cc_event(struct sock *sk, int event)
{
	const struct congestion_ops *ops = inet_csk(sk)->cc_ops;
	if (ops->window_event)
		ops->window_event(sk, event);
}

// Segments left out may never exceed those outstanding.
static inline void tcp_left_out_check(const struct tcp_connection *tp)
{
	WARN_ON(tcp_left_out(tp) > tp->unacked_segs);
}

// The next data segment carries CWR when ECN is in use.
static inline void tcp_queue_cwr(struct tcp_connection *tp)
{
	if (tp->ecn_bits & TCP_ECN_OK)
		tp->ecn_bits |= TCP_ECN_QUEUE_CWR;
}

static inline void tcp_moderate_cwnd(struct tcp_connection *tp)
{
	u32 limit = tcp_packets_in_flight(tp) + tp->reordering;
	if (tp->cwnd > limit)
		tp->cwnd = limit;
	tp->cwnd_stamp = (u32)jiffies;
}

// The head has waited longer than the timeout for its acknowledgement.
static inline bool tcp_head_timed_out(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct skbuff *head = tcp_sent_first(sk);
	return tp->unacked_segs && head && (u32)jiffies - TCP_SKB_CB(head)->when > inet_csk(sk)->conn_rto;
}
