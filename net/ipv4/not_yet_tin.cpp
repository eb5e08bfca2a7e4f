// Stand-ins for the receive side of an established connection, until it
// lands: options are not parsed and no data is queued.
#include <net/tcp.h>

EXTERN_C_BEGIN
void tcp_parse_options(struct skbuff *skb, struct tcp_rx_options *opt, int estab) {}
int tcp_parse_options_fast(struct skbuff *skb, const struct tcphdr *th, struct tcp_connection *tp) { return 0; }
bool tcp_paws_discard(struct sock *sk, const struct skbuff *skb) { return false; }
void tcp_peer_stamp_update(struct tcp_connection *tp, u32 seq) {}
void tcp_data_send_check(struct sock *sk) {}
void tcp_ack_check(struct sock *sk) {}
void tcp_reset_received(struct sock *sk) { tcp_done(sk); }
void tcp_dupack_send(struct sock *sk, struct skbuff *skb) {}
void tcp_ack_decide(struct sock *sk, int ofo_possible) {}
void tcp_urgent_input(struct sock *sk, struct skbuff *skb, const struct tcphdr *th) {}
void tcp_data_enqueue(struct sock *sk, struct skbuff *skb) { __kfree_skb(skb); }
void tcp_quickack_add(struct sock *sk) {}
void tcp_quickack_enter(struct sock *sk) {}
void tcp_initialize_rcv_mss(struct sock *sk) {}
void tcp_buffers_init(struct sock *sk) {}
void tcp_fast_path_check(struct sock *sk) {}
EXTERN_C_END
