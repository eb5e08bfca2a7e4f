// Stand-ins for what this folder does not build yet; the code that builds
// each owner deletes its stand-in here.
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/route.h>
#include "fib_lookup.h"
#include "ipv4_internal.h"

extern "C" {

// IGMP: devices have no multicast state yet.
void ip_mc_init_dev(struct in_device *in_dev) {}
void ip_mc_up(struct in_device *in_dev) {}
void ip_mc_down(struct in_device *in_dev) {}
void ip_mc_destroy_dev(struct in_device *in_dev) {}

// ARP: no neighbour entries exist to forget; gateways count as reachable.
void arp_ifdown(struct netdevice *dev) {}
u8 fib_gateway_nud_state(u32 gw, struct netdevice *dev) { return NUD_REACHABLE; }

} // extern "C"
