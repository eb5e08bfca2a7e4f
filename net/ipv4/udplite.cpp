// UDP-Lite over IPv4: UDP's routines with a partial checksum coverage, its
// own table, protocol 136 and the datagram switch entry.
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/protocol.h>
#include <net/udp.h>
#include <quarn/export.h>
#include <quarn/printk.h>
#include <quarn/sock.h>

extern "C" {

int udplite_receive(struct skbuff *skb) { return udp_receive_common(skb, udplite_hash, IPPROTO_UDPLITE_NR); }

void udplite_icmp_error(struct skbuff *skb, u32 info) { udp_icmp_error_common(skb, info, udplite_hash); }

// Defined with UDP's.
void udp_sock_destroy(struct sock *sk);
int udp_set_option(struct sock *sk, int level, int name, user_in<char> value, int len);
int udp_get_option(struct sock *sk, int level, int name, user_inout<char> value, user_inout<int> len);
int udp_set_option_compat(struct sock *sk, int level, int name, user_in<char> value, int len);
int udp_get_option_compat(struct sock *sk, int level, int name, user_inout<char> value, user_inout<int> len);

} // extern "C"

namespace {

void udplite_sock_close(struct sock *sk, long timeout) { sk_common_release(sk); }

int udplite_sock_init(struct sock *sk)
{
	udp_sk(sk)->lite_flags = UDPLITE_BIT;
	return 0;
}

const struct inet_protocol udplite_protocol = {
	.handler = udplite_receive,
	.err_handler = udplite_icmp_error,
	.no_policy = 1,
	.netns_ok = 1,
};

struct inet_protosw udplite4_protosw = {
	.type = 2,
	.protocol = IPPROTO_UDPLITE_NR,
	.prot = &udplite_prot,
	.ops = &inet_dgram_ops,
	.capability = -1,
	.no_check = 0,
	.flags = PROTOSW_F_PERMANENT,
};

struct udp_seq_afinfo udplite4_seq_afinfo = {.name = "udplite", .family = 2, .hashtable = udplite_hash};

int udplite4_proc_init_net(struct net_namespace *net) { return udp_proc_register(net, &udplite4_seq_afinfo); }
void udplite4_proc_exit_net(struct net_namespace *net) { udp_proc_unregister(net, &udplite4_seq_afinfo); }
struct pernet_ops udplite4_net_ops = {.init = udplite4_proc_init_net, .exit = udplite4_proc_exit_net};

} // namespace

extern "C" {

struct transport_protocol udplite_prot = {
	.close = udplite_sock_close,
	.connect = ip4_datagram_connect,
	.disconnect = udp_disconnect,
	.ioctl = udp_ioctl,
	.init = udplite_sock_init,
	.destroy = udp_sock_destroy,
	.setsockopt = udp_set_option,
	.getsockopt = udp_get_option,
	.compat_setsockopt = udp_set_option_compat,
	.compat_getsockopt = udp_get_option_compat,
	.sendmsg = udp_sendmsg,
	.recvmsg = udp_recv_datagram,
	.sendpage = udp_send_page,
	.backlog_rcv = udp_queue_direct,
	.unhash = udp_sock_unhash,
	.get_port = udp_ipv4_get_port,
	.obj_size = UDP_SOCK_OBJ_SIZE,
	.hashinfo = udplite_hash,
	.name = "UDP-Lite",
};
EXPORT_SYMBOL(udplite_prot);

void udplite4_register(void)
{
	if (proto_register(&udplite_prot, 1))
		goto out_register_err;
	if (inet_add_protocol(&udplite_protocol, IPPROTO_UDPLITE_NR) < 0)
		goto out_unregister_proto;
	inet_register_protosw(&udplite4_protosw);
	if (register_pernet_subsys(&udplite4_net_ops))
		printk(KERN_ERR "%s: Cannot register /proc!\n", __func__);
	return;

out_unregister_proto:
	proto_unregister(&udplite_prot);
out_register_err:
	printk(KERN_CRIT "%s: Cannot add UDP-Lite protocol.\n", __func__);
}

} // extern "C"
