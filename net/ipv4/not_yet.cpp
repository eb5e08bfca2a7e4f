// Stand-ins for what this folder does not build yet; the code that builds
// each owner deletes its stand-in here.
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/route.h>
#include <quarn/errno.h>
#include "fib_lookup.h"
#include "ipv4_internal.h"

extern "C" {

// The route cache (its maintenance): nothing is cached yet, so there is nothing to purge.
void rt_cache_purge(struct net_namespace *net, int delay) {}

// The route cache's listing: nothing is cached, so a dump of cloned routes is empty.
int rt_cache_dump(struct skbuff *skb, struct netlink_dump_state *cb) { return 0; }

// ARP: no neighbour entries exist to forget; gateways count as reachable.
void arp_ifdown(struct netdevice *dev) {}
u8 fib_gateway_nud_state(u32 gw, struct netdevice *dev) { return NUD_REACHABLE; }

} // extern "C"

// TCP: no stream sockets exist, so nothing listens and nothing is set up.
#include "af_inet_internal.h"
extern "C" {
int inet_csk_listen_start(struct sock *sk, int backlog) { return -EOPNOTSUPP; }
void tcp_v4_ctl_init(void) {}
void tcp_init_tables(void) {}
int tcp4_proc_setup(void) { return 0; }
void tcp4_proc_exit(void) {}
} // extern "C"
