// Stand-ins for the family's socket options, control messages and switch,
// until they land: no options, no control messages, an empty error queue.
#include <net/inet_sock.h>
#include <net/protocol.h>
#include <quarn/errno.h>
#include <quarn/net.h>

extern "C" {
const struct socket_ops inet_dgram_ops = {.family = 2};
void inet_register_protosw(struct inet_protosw *p) {}
int ip_setsockopt(struct sock *sk, int level, int optname, char *optval, int optlen) { return -ENOPROTOOPT; }
int ip_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen) { return -ENOPROTOOPT; }
int compat_ip_setsockopt(struct sock *sk, int level, int optname, char *optval, int optlen) { return -ENOPROTOOPT; }
int compat_ip_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen) { return -ENOPROTOOPT; }
int ip_cmsg_parse_send(struct net_namespace *net, struct msghdr *msg, struct ip_send_params *ipc) { return -EINVAL; }
void ip_cmsg_recv(struct msghdr *msg, struct skbuff *skb) {}
void ip_queue_icmp_error(struct sock *sk, struct skbuff *skb, int err, u16 port, u32 info, u8 *payload) {}
int ip_read_error_queue(struct sock *sk, struct msghdr *msg, int len) { return -EAGAIN; }
void sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct skbuff *skb) { sk->stamp = skb->stamp; }
}
