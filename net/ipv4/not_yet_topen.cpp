// Stand-ins for the active open and the state machine, until they land:
// no connect succeeds, no ICMP error reaches a socket, and a segment for a
// socket in any other state than established is answered with a reset.
#include <net/tcp.h>
#include <quarn/errno.h>

extern "C" {
int tcp_rcv_state_process(struct sock *sk, struct skbuff *skb, struct tcphdr *th, unsigned int len) { return 1; }
int tcp_v4_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len) { return -EOPNOTSUPP; }
void tcp_v4_icmp_error(struct skbuff *skb, u32 info) {}
int tcp_v4_remember_stamp(struct sock *sk) { return 0; }
int tcp_twsk_unique(struct sock *sk, struct inet_timewait_sock *tw) { return 0; }
} // extern "C"
