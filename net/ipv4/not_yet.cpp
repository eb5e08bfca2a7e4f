// Stand-ins for what this folder does not build yet; the code that builds
// each owner deletes its stand-in here.
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/route.h>
#include "fib_lookup.h"
#include "ipv4_internal.h"
#include <net/inet_hashtables.h>
#include <net/tcp.h>
#include <quarn/bitops.h>

extern "C" {

// The route cache (its maintenance): nothing is cached yet, so there is nothing to purge.
void rt_cache_purge(struct net_namespace *net, int delay) {}

// The route cache's listing: nothing is cached, so a dump of cloned routes is empty.
int rt_cache_dump(struct skbuff *skb, struct netlink_dump_state *cb) { return 0; }

// IGMP: devices have no multicast state yet.
void ip_mc_init_dev(struct in_device *in_dev) {}
void ip_mc_up(struct in_device *in_dev) {}
void ip_mc_down(struct in_device *in_dev) {}
void ip_mc_destroy_dev(struct in_device *in_dev) {}

// ARP: no neighbour entries exist to forget; gateways count as reachable.
void arp_ifdown(struct netdevice *dev) {}
u8 fib_gateway_nud_state(u32 gw, struct netdevice *dev) { return NUD_REACHABLE; }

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
