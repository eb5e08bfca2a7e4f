// Stand-ins for the ACK engine, until it lands: acknowledgements are
// ignored and no writer is woken by them.
#include <net/tcp.h>

extern "C" {
int tcp_ack_process(struct sock *sk, struct skbuff *skb, int flag) { return 0; }
void tcp_write_space_check(struct sock *sk) {}
}
