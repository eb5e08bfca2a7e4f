// Stand-ins for the output side until it lands; TCP is not registered with
// the family yet, so nothing reaches them.
#include <net/tcp.h>
#include <quarn/errno.h>
#include <quarn/jiffies.h>

extern "C" {
int tcp_trim_acked(struct sock *sk, struct skbuff *skb, u32 len) { return -ENOMEM; }
int tcp_split_queued(struct sock *sk, struct skbuff *skb, u32 len, unsigned int mss) { return -ENOMEM; }
unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu) { return tcp_conn(sk)->cur_mss; }
int tcp_mtu_for_mss(struct sock *sk, int mss) { return mss + 40; }
int tcp_head_sendable(struct sock *sk) { return 0; }
int tcp_retransmit_segment(struct sock *sk, struct skbuff *skb) { return -EAGAIN; }
void tcp_retransmit_queue_walk(struct sock *sk) {}
void tcp_simple_retransmit(struct sock *sk) {}
void tcp_reset_xmit_timer(struct sock *sk, int what, unsigned long when, unsigned long max_when)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	icsk->pending_timer = (u8)what;
	icsk->xmit_timer_expires = jiffies + (when < max_when ? when : max_when);
	sk_reset_timer(sk, &icsk->retransmit_timer, icsk->xmit_timer_expires);
}
} // extern "C"
