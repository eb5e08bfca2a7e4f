// Stand-in for the state changes of a connection, until the state machine
// lands.
#include <net/inet_hashtables.h>
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <net/tcp.h>

extern "C" void tcp_set_state(struct sock *sk, int state)
{
	int old = sk->state;
	if (state == TCP_ESTABLISHED && old != TCP_ESTABLISHED)
		tcp_inc_stats(sk->net, TCP_MIB_CURRESTAB);
	if (state == TCP_CLOSE) {
		if (old == TCP_CLOSE_WAIT || old == TCP_ESTABLISHED)
			tcp_inc_stats(sk->net, TCP_MIB_ESTABRESETS);
		sk->prot->unhash(sk);
		if (inet_csk(sk)->bind_bucket && !(sk->user_locks & SOCK_BINDPORT_LOCK))
			inet_put_port(sk);
	}
	if (old == TCP_ESTABLISHED && state != TCP_ESTABLISHED)
		tcp_dec_stats(sk->net, TCP_MIB_CURRESTAB);
	sk->state = (u8)state;
}
