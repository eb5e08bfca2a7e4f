// Stand-ins for sending, until it lands: nothing leaves.
#include <net/tcp.h>
#include <quarn/errno.h>

EXTERN_C_BEGIN
unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu) { return tcp_conn(sk)->cur_mss; }
void tcp_mtup_init(struct sock *sk) {}
unsigned int tcp_send_mss_now(struct sock *sk, int large_allowed) { return tcp_conn(sk)->cur_mss; }
void tcp_push_send_queue(struct sock *sk, unsigned int cur_mss, int nonagle) {}
void tcp_simple_retransmit(struct sock *sk) {}
void tcp_ack_now(struct sock *sk) {}
int tcp_send_synack(struct sock *sk) { return 0; }
int tcp_connect(struct sock *sk) { return -ENOBUFS; }
EXTERN_C_END
