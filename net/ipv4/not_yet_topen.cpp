// Stand-in for the state change of every TCP socket, until it lands: the
// state is stored and a closed socket leaves the tables and its port.
#include <net/inet_hashtables.h>
#include <net/tcp.h>

extern "C" void tcp_set_state(struct sock *sk, int state)
{
	if (state == TCP_CLOSE) {
		sk->prot->unhash(sk);
		if (inet_csk(sk)->bind_bucket && !(sk->user_locks & SOCK_BINDPORT_LOCK))
			inet_put_port(sk);
	}
	sk->state = (u8)state;
}
