// Stand-ins for the ACK side, until it lands: an ACK is taken as it is.
#include <net/tcp.h>

EXTERN_C_BEGIN
int tcp_ack_process(struct sock *sk, struct skbuff *skb, int flag)
{
	struct tcp_connection *tp = tcp_conn(sk);
	u32 ack = TCP_SKB_CB(skb)->ack_number;
	if (seq_after(ack, tp->send_next) || seq_before(ack, tp->send_unacked))
		return 0;
	tp->send_unacked = ack;
	return 1;
}
void tcp_rtt_from_timestamp(struct sock *sk) {}
u32 tcp_rto_floor(const struct sock *sk) { return TCP_RTO_MIN; }
u32 tcp_initial_cwnd(const struct tcp_connection *tp, const struct dst *dst) { return 2; }
void tcp_write_space_check(struct sock *sk) {}
EXTERN_C_END
