// TCP as the running family registered it: protocol 6, the stream entry,
// the control socket, and a stream socket's first and last moments.
#include <net/inet_connection_sock.h>
#include <net/net_namespace.h>
#include <net/protocol.h>
#include <net/tcp.h>
#include <quarn/inet_abi.h>
#include <quarn/ktest.h>
#include <quarn/net.h>

namespace {

// The first test reads what start-up left behind: the protocol table entry, the control socket and
// the slab caches. The second creates one kernel stream socket, compares its fields with the
// defaults and releases it. Neither registers anything, so both depend on the IPv4 family already
// running.
void protocol_six_and_the_control_socket(struct ktest *t)
{
	const struct inet_protocol *p = inet_protocol_table[6];
	KEXPECT(t, p == &tcp_inet_protocol);
	if (p) {
		KEXPECT(t, p->handler == tcp_v4_receive && p->gso_send_check == tcp_v4_gso_check);
		KEXPECT_EQ(t, p->flags, INET_PROTO_NO_POLICY | INET_PROTO_NETNS_OK);
	}
	struct sock *ctl = tcp_v4_control_sock(&init_net);
	KEXPECT(t, ctl != nullptr);
	if (ctl) {
		KEXPECT_EQ(t, ctl->type, SOCK_RAW);
		KEXPECT_EQ(t, ctl->family, AF_INET);
		KEXPECT(t, ctl->net == &init_net);
	}
	// registering the protocol made its side caches
	KEXPECT(t, tcp_v4_request_ops.slab && tcp_tw_ops.slab && tcp_prot.slab);
	// The names are compared only when present, because strcmp would read through a null pointer.
	if (tcp_v4_request_ops.slab_name && tcp_tw_ops.slab_name) {
		KEXPECT_EQ(t, __builtin_strcmp(tcp_v4_request_ops.slab_name, "request_sock_TCP"), 0);
		KEXPECT_EQ(t, __builtin_strcmp(tcp_tw_ops.slab_name, "tw_sock_TCP"), 0);
	}
}

// The allocation counter is read before creation and after release, so a TCP socket opened or
// freed elsewhere in between would upset the expected difference.
void a_stream_socket_starts_with_tcp_defaults(struct ktest *t)
{
	int before = atomic_read(&tcp_sockets_allocated);
	struct socket *sock;
	KEXPECT_EQ(t, sock_create_kern(AF_INET, SOCK_STREAM, 0, &sock), 0);
	if (!sock)
		return;
	struct sock *sk = sock->sk;
	struct tcp_connection *tp = tcp_conn(sk);
	KEXPECT(t, sk->prot == &tcp_prot);
	KEXPECT_EQ(t, sk->state, TCP_CLOSE);
	KEXPECT_EQ(t, sk->protocol, 6);
	KEXPECT_EQ(t, tp->cwnd, 2u);
	KEXPECT_EQ(t, tp->ssthresh, 0x7fffffffu);
	KEXPECT_EQ(t, tp->cwnd_clamp, ~0u);
	KEXPECT_EQ(t, tp->cur_mss, 536u);
	// No round trip has been measured yet, so the deviation and the retransmit timeout both still
	// hold the initial 3000.
	KEXPECT_EQ(t, tp->rtt_dev, 3000u);
	KEXPECT_EQ(t, tp->csk.conn_rto, 3000u);
	// Compared with the setting instead of a number, so a tuned system passes too; the buffer
	// sizes below are handled alike.
	KEXPECT_EQ(t, tp->reordering, sysctl_tcp_reordering);
	KEXPECT(t, tp->csk.af_ops == &ipv4_specific);
	KEXPECT(t, tp->csk.cc_ops == &tcp_init_congestion_ops);
	KEXPECT(t, sk->backlog_rcv == tcp_v4_do_rcv);
	KEXPECT_EQ(t, sk->send_buf, sysctl_tcp_wmem[1]);
	KEXPECT_EQ(t, sk->recv_buf, sysctl_tcp_rmem[1]);
	KEXPECT_EQ(t, atomic_read(&tcp_sockets_allocated), before + 1);
	sock_release(sock);
	KEXPECT_EQ(t, atomic_read(&tcp_sockets_allocated), before);
}

} // namespace

KTEST_SUITE(tcp_ipv4, "tcp_ipv4", KTEST_LATE,
	    {"protocol 6 and the control socket are TCP's", protocol_six_and_the_control_socket},
	    {"a stream socket starts with TCP's defaults", a_stream_socket_starts_with_tcp_defaults});
