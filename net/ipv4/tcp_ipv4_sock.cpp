// TCP's records as IPv4 knows them (the protocol, the address-family and
// request operations), the birth and end of a TCP socket, and the
// per-namespace control socket that sends resets and socketless ACKs.
#include <net/inet_hashtables.h>
#include <net/inet_sock.h>
#include <net/inet_timewait_sock.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/protocol.h>
#include <net/tcp.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/kernel.h>
#include <quarn/net.h>
#include <quarn/pagevec.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include "proc_tables.h"

namespace {

void tcp_twsk_destructor(struct inet_timewait_sock *tw) {}

int tcp_v4_ctl_sock_init_net(struct net_namespace *net)
{
	struct socket *sock;
	int err = inet_ctl_sock_create(&sock, AF_INET, SOCK_RAW, 6, net);
	if (err < 0)
		return err;
	net->ipv4.tcp_sock = sock->sk;
	return 0;
}

void tcp_v4_ctl_sock_exit_net(struct net_namespace *net)
{
	if (struct sock *sk = net->ipv4.tcp_sock) {
		net->ipv4.tcp_sock = nullptr;
		sock_release(sk->socket);
	}
	inet_twsk_purge(net, &tcp_hashinfo, &tcp_death_row, AF_INET);
}

struct pernet_ops tcp_ctl_net_ops = {.init = tcp_v4_ctl_sock_init_net, .exit = tcp_v4_ctl_sock_exit_net};

} // namespace

extern "C" {

struct timewait_sock_ops tcp_tw_ops = {
	.slab = nullptr,
	.slab_name = nullptr,
	.obj_size = sizeof(struct tcp_timewait_sock),
	.twsk_unique = tcp_twsk_unique,
	.twsk_destructor = tcp_twsk_destructor,
};
EXPORT_SYMBOL(tcp_tw_ops);

struct request_kind_ops tcp_v4_request_ops = {
	.family = AF_INET,
	.obj_size = sizeof(struct tcp_request_sock),
	.slab = nullptr,
	.slab_name = nullptr,
	.rtx_syn_ack = tcp_v4_synack_resend,
	.send_ack = tcp_v4_request_ack,
	.send_reset = tcp_v4_reset_reply,
	.destructor = tcp_v4_request_free,
};
EXPORT_SYMBOL(tcp_v4_request_ops);

const struct connection_af_ops ipv4_specific = {
	.queue_xmit = ip_queue_xmit,
	.send_check = tcp_v4_send_check,
	.rebuild_header = inet_sk_rebuild_header,
	.conn_request = tcp_v4_conn_request,
	.syn_recv_sock = tcp_v4_syn_recv_sock,
	.remember_stamp = tcp_v4_remember_stamp,
	.net_header_len = sizeof(struct iphdr),
	.sockaddr_len = 16,
	.setsockopt = ip_setsockopt,
	.getsockopt = ip_getsockopt,
	.compat_setsockopt = compat_ip_setsockopt,
	.compat_getsockopt = compat_ip_getsockopt,
	.addr2sockaddr = inet_csk_addr2sockaddr,
	.bind_conflict = inet_csk_bind_conflict,
};
EXPORT_SYMBOL(ipv4_specific);

const struct inet_protocol tcp_inet_protocol = {
	.handler = tcp_v4_receive,
	.err_handler = tcp_v4_icmp_error,
	.gso_send_check = tcp_v4_gso_check,
	.gso_segment = tcp_tso_segment,
	.no_policy = 1,
	.netns_ok = 1,
};

int tcp_v4_sock_init(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	skb_queue_init(&tp->ofo_queue);
	tcp_init_xmit_timers(sk);
	skb_queue_init(&tp->direct_reader.prequeue);
	tp->direct_reader.reader_task = nullptr;
	tp->direct_reader.reader_iov = nullptr;
	tp->direct_reader.reader_len = 0;
	tp->direct_reader.prequeue_mem = 0;
	tp->direct_reader.dma_chan = nullptr;
	tp->direct_reader.pinned_list = nullptr;
	icsk->conn_rto = TCP_TIMEOUT_INIT;
	tp->rtt_dev = TCP_TIMEOUT_INIT;
	tp->cwnd = 2;
	tp->ssthresh = 0x7fffffff;
	tp->cwnd_clamp = ~0u;
	tp->cur_mss = TCP_MSS_DEFAULT;
	tp->reordering = (u8)sysctl_tcp_reordering;
	icsk->cc_ops = &tcp_init_congestion_ops;
	sk->state = TCP_CLOSE;
	sk->write_space = sk_stream_write_space;
	set_bit(SOCK_USE_WRITE_QUEUE, &sk->flags);
	icsk->af_ops = &ipv4_specific;
	icsk->sync_mss = tcp_sync_mss;
	sk->send_buf = sysctl_tcp_wmem[1];
	sk->recv_buf = sysctl_tcp_rmem[1];
	atomic_inc(&tcp_sockets_allocated);
	return 0;
}
EXPORT_SYMBOL(tcp_v4_sock_init);

void tcp_v4_destroy_sock(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	inet_csk_clear_xmit_timers(sk);
	tcp_cc_drop(sk);
	while (struct skbuff *skb = skb_dequeue(&sk->send_queue)) {
		__set_bit(SOCK_QUEUE_SHRUNK, &sk->flags);
		sk->send_queued -= (int)skb->true_size;
		sock_mem_uncharge(sk, (int)skb->true_size);
		kfree_skb(skb);
	}
	sock_mem_trim(sk);
	skb_queue_purge(&tp->ofo_queue);
	skb_queue_purge(&sk->async_wait_queue);
	skb_queue_purge(&tp->direct_reader.prequeue);
	tp->direct_reader.prequeue_mem = 0;
	if (inet_csk(sk)->bind_bucket)
		inet_put_port(sk);
	if (sk->send_page) {
		put_page(sk->send_page);
		sk->send_page = nullptr;
	}
	atomic_dec(&tcp_sockets_allocated);
}
EXPORT_SYMBOL(tcp_v4_destroy_sock);

struct transport_protocol tcp_prot = {
	.close = tcp_close,
	.connect = tcp_v4_connect,
	.disconnect = tcp_disconnect,
	.accept = inet_csk_accept,
	.ioctl = tcp_ioctl,
	.init = tcp_v4_sock_init,
	.destroy = tcp_v4_destroy_sock,
	.shutdown = tcp_shutdown,
	.setsockopt = tcp_setsockopt,
	.getsockopt = tcp_getsockopt,
	.compat_setsockopt = compat_tcp_setsockopt,
	.compat_getsockopt = compat_tcp_getsockopt,
	.sendmsg = nullptr, // the stream operations call TCP's sends directly
	.recvmsg = tcp_recvmsg,
	.sendpage = nullptr,
	.bind = nullptr,
	.backlog_rcv = tcp_v4_do_rcv,
	.hash = inet_hash,
	.unhash = inet_unhash,
	.get_port = inet_csk_get_port,
	.inuse_index = 0,
	.enter_memory_pressure = tcp_enter_memory_pressure,
	.memory_allocated = &tcp_memory_allocated,
	.sockets_allocated = &tcp_sockets_allocated,
	.memory_pressure = &tcp_memory_pressure,
	.mem_limits = sysctl_tcp_mem,
	.wmem_limits = sysctl_tcp_wmem,
	.rmem_limits = sysctl_tcp_rmem,
	.max_hdr_len = 160,
	.slab = nullptr,
	.obj_size = sizeof(struct tcp_connection),
	.orphan_count = &tcp_orphan_count,
	.request_ops = &tcp_v4_request_ops,
	.timewait_ops = &tcp_tw_ops,
	.hashinfo = &tcp_hashinfo,
	.owner = nullptr,
	.name = "TCP",
	.node = {},
	.inuse = {},
};
EXPORT_SYMBOL(tcp_prot);

struct sock *tcp_v4_control_sock(struct net_namespace *net) { return net->ipv4.tcp_sock; }

void tcp_v4_ctl_init(void)
{
	if (register_pernet_subsys(&tcp_ctl_net_ops))
		panic("Failed to create the TCP control socket.\n");
}

struct tcp_usage tcp_usage_of(struct net_namespace *net)
{
	struct tcp_usage u = {};
	u.inuse = sock_prot_inuse_get(net, &tcp_prot);
	u.orphans = atomic_read(&tcp_orphan_count);
	u.timewait = tcp_death_row.doomed_count;
	u.allocated = atomic_read(&tcp_sockets_allocated);
	u.pages = atomic_read(&tcp_memory_allocated);
	return u;
}

} // extern "C"
