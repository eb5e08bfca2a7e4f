// Stand-ins for the ACK side until it lands.
#include <net/tcp.h>

extern "C" {
u32 tcp_initial_cwnd(const struct tcp_connection *tp, const struct dst *dst)
{
	u32 cwnd = tp->cur_mss > 1460 ? 2 : tp->cur_mss > 1095 ? 3 : 4;
	return cwnd < tp->cwnd_clamp ? cwnd : tp->cwnd_clamp;
}
void tcp_cwnd_app_limited(struct sock *sk) { tcp_conn(sk)->cwnd_used = 0; }
void tcp_enter_cwr_state(struct sock *sk, int recompute) {}
void tcp_enter_loss_state(struct sock *sk, int how) { inet_csk(sk)->cc_state = TCP_CA_Loss; }
int tcp_frto_usable(struct sock *sk) { return 0; }
void tcp_frto_start(struct sock *sk) {}
void tcp_cc_state_set(struct sock *sk, u8 state) { inet_csk(sk)->cc_state = state; }
int tcp_reno_sacked_limit(struct tcp_connection *tp) { return 0; }
u32 tcp_current_ssthresh(const struct sock *sk)
{
	const struct tcp_connection *tp = tcp_conn_const(sk);
	if ((1u << inet_csk_const(sk)->cc_state) & ((1u << TCP_CA_CWR) | (1u << TCP_CA_Recovery)))
		return tp->ssthresh;
	u32 three_quarters = (tp->cwnd >> 1) + (tp->cwnd >> 2);
	return tp->ssthresh > three_quarters ? tp->ssthresh : three_quarters;
}
}
