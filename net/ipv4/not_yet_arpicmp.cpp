// Stand-ins for ARP and ICMP until they land: routes get no neighbour and
// errors are not reported.
#include <net/arp.h>
#include <net/icmp.h>

extern "C" {
int arp_attach_neighbour(struct rt_cache_entry *rt) { return 0; }
void icmp_send(struct skbuff *skb, int type, int code, u32 info) {}
}
