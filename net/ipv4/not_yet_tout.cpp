// Stand-ins for TCP output, until it lands: nothing is sent, and an ACK
// asked for stays scheduled.
#include <net/tcp.h>

extern "C" {
void tcp_ack_now(struct sock *sk) { inet_csk(sk)->ack_state.ack_pending |= ICSK_ACK_SCHED; }
void tcp_ack_later(struct sock *sk) { inet_csk(sk)->ack_state.ack_pending |= ICSK_ACK_SCHED | ICSK_ACK_TIMER; }
unsigned int tcp_send_mss_now(struct sock *sk, int large_allowed) { return tcp_conn(sk)->cur_mss; }
void tcp_push_send_queue(struct sock *sk, unsigned int cur_mss, int nagle) {}
}
