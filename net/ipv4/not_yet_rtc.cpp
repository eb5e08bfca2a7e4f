// Stand-ins for the route cache's lookups and reports until it is built:
// no route is found, so ARP answers nothing routed and ICMP sends nothing.
#include <net/route.h>
#include <quarn/errno.h>

EXTERN_C_BEGIN
int ip_route_input(struct skbuff *skb, u32 daddr, u32 saddr, u8 tos, struct netdevice *dev) { return -EHOSTUNREACH; }
int __ip_route_output_key(struct net_namespace *net, struct rt_cache_entry **rp, const struct flow_key *key)
{
	return -ENETUNREACH;
}
int ip_route_output_key(struct net_namespace *net, struct rt_cache_entry **rp, struct flow_key *key)
{
	return -ENETUNREACH;
}
void rt_cache_redirect(u32 old_gw, u32 daddr, u32 new_gw, u32 saddr, struct netdevice *dev) {}
u16 rt_cache_frag_needed(struct net_namespace *net, const struct iphdr *iph, u16 new_mtu, struct netdevice *dev)
{
	return 0;
}
EXTERN_C_END
