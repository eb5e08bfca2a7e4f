// Stand-ins for what this folder does not build yet; the code that builds
// each owner deletes its stand-in here.
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/route.h>
#include "fib_lookup.h"
#include "ipv4_internal.h"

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


} // extern "C"

#include "proc_tables.h"
extern "C" {
// TCP is not registered with the family yet: no sockets of it exist.
struct tcp_usage tcp_usage_of(struct net_namespace *net) { return {}; }
}
