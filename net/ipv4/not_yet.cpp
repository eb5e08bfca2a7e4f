// Stand-ins for what this folder does not build yet; the code that builds
// each owner deletes its stand-in here.
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/route.h>
#include <quarn/errno.h>
#include "af_inet_internal.h"
#include "fib_lookup.h"
#include "ipv4_internal.h"
#include <net/inet_hashtables.h>
#include <net/tcp.h>
#include <quarn/bitops.h>

extern "C" {



} // extern "C"

// TCP: no /proc file lists its sockets yet.
extern "C" {
int tcp4_proc_setup(void) { return 0; }
void tcp4_proc_exit(void) {}
} // extern "C"
// TCP's peer records keep no time stamps yet: a recycled time-wait socket
// keeps the ordinary period.
extern "C" int tcp_v4_tw_save_stamp(struct inet_timewait_sock *tw) { return 0; }

// TCP's end of a connection, until its state machine lands: the socket
// leaves the tables and its port, its timers stop, an orphan is destroyed.
extern "C" void tcp_done(struct sock *sk)
{
	sk->state = TCP_CLOSE;
	sk->prot->unhash(sk);
	if (inet_csk(sk)->bind_bucket)
		inet_put_port(sk);
	inet_csk_clear_xmit_timers(sk);
	sk->shutdown = SHUTDOWN_MASK;
	if (!test_bit(SOCK_DEAD, &sk->flags))
		sk->state_change(sk);
	else
		inet_csk_destroy_sock(sk);
}

// No route metrics are kept from connections yet.
extern "C" void tcp_metrics_save(struct sock *sk) {}
