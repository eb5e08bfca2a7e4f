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

// Routing netlink messages (the network-namespace work publishes them):
// route, rule and address notifications reach no listener yet.
void fib_notify_route(int event, u32 key, const struct fib_route_alias *fa, int dst_len, u32 tb_id,
		      const struct fib_route_request *cfg, u32 nlflags)
{
}
void fib_rule_notify(int event, struct fib_policy_rule *r, struct fib_rules_family *ops) {}
void inet_addr_notify(int event, struct inet_ifaddr *ifa, const struct netlink_message *nlh, u32 pid) {}
void inet_addr_msg_register(void) {}

// The net sysctl tree (the network-namespace work): devices get no conf directory yet.
void devinet_sysctl_register(struct in_device *in_dev) {}
void devinet_sysctl_unregister(struct in_device *in_dev) {}

// IGMP: devices have no multicast state yet.
void ip_mc_init_dev(struct in_device *in_dev) {}
void ip_mc_up(struct in_device *in_dev) {}
void ip_mc_down(struct in_device *in_dev) {}
void ip_mc_destroy_dev(struct in_device *in_dev) {}

// ARP: no neighbour entries exist to forget; gateways count as reachable.
void arp_ifdown(struct netdevice *dev) {}
u8 fib_gateway_nud_state(u32 gw, struct netdevice *dev) { return NUD_REACHABLE; }

} // extern "C"
