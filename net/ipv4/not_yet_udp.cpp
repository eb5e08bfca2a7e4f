// Stand-ins for UDP and UDP-Lite, until their code lands: datagram
// sockets exist, take options and ports, and send or receive nothing.
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/udp.h>
#include <quarn/atomic.h>
#include <quarn/errno.h>
#include <quarn/net.h>
#include <quarn/skbuff.h>
#include <quarn/slab.h>
#include <quarn/sock.h>

namespace {
int udp_standin_get_port(struct sock *sk, unsigned short port)
{
	static atomic_t next = {32768};
	inet_sk(sk)->local_port = port ? port : (u16)atomic_inc_return(&next);
	return 0;
}
void udp_standin_close(struct sock *sk, long timeout) { sk_common_release(sk); }
void udp_standin_hash(struct sock *sk) {}
// Control messages are checked as UDP would; nothing is sent.
int udp_standin_sendmsg(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len)
{
	struct ip_send_params ipc = {};
	if (msg->msg_controllen) {
		int err = ip_cmsg_parse_send(sk->net, msg, &ipc);
		kfree(ipc.opt);
		if (err)
			return err;
	}
	return -ENETUNREACH;
}
int udp_standin_recvmsg(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags,
			int *addr_len)
{
	return -EAGAIN;
}
} // namespace

extern "C" {

struct transport_protocol udp_prot = {
	.close = udp_standin_close,
	.connect = ip4_datagram_connect,
	.disconnect = udp_disconnect,
	.setsockopt = ip_setsockopt,
	.getsockopt = ip_getsockopt,
	.compat_setsockopt = compat_ip_setsockopt,
	.compat_getsockopt = compat_ip_getsockopt,
	.sendmsg = udp_standin_sendmsg,
	.recvmsg = udp_standin_recvmsg,
	.hash = udp_standin_hash,
	.unhash = udp_standin_hash,
	.get_port = udp_standin_get_port,
	.obj_size = UDP_SOCK_OBJ_SIZE,
	.name = "UDP",
};

int udp_receive(struct skbuff *skb)
{
	kfree_skb(skb);
	return 0;
}
void udp_icmp_error(struct skbuff *skb, u32 info) {}
unsigned int udp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
	return datagram_poll(file, sock, wait);
}
int ip4_datagram_connect(struct sock *sk, struct sockaddr *addr, int len) { return -ENETUNREACH; }
int udp_disconnect(struct sock *sk, int flags)
{
	struct inet_sock_part *inet = inet_sk(sk);
	sk->state = 7;
	inet->dest_addr = 0;
	inet->dest_port = 0;
	return 0;
}
void udp_init_limits(void) {}
void udplite4_register(void) {}
int udp_proc_init(void) { return 0; }
void udp_proc_exit(void) {}

} // extern "C"
