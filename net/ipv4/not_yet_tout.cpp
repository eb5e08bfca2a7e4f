// Stand-ins for the sending side, until it lands: nothing is transmitted,
// the MSS stays the connection's current one.
#include <net/tcp.h>

extern "C" {
unsigned int tcp_send_mss_now(struct sock *sk, int large_allowed)
{
	struct tcp_connection *tp = tcp_conn(sk);
	tp->size_goal = (u16)tp->cur_mss;
	return tp->cur_mss;
}
void tcp_push_send_queue(struct sock *sk, unsigned int cur_mss, int nonagle) {}
void tcp_push_head(struct sock *sk, unsigned int mss_now) {}
void tcp_ack_now(struct sock *sk) {}
void tcp_abort_reset(struct sock *sk, gfp_t priority) {}
void tcp_queue_fin(struct sock *sk) {}
} // extern "C"
