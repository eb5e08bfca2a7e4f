// Stand-ins for the route cache and the socket core's route calls; the
// route cache's own code replaces them.
#include <net/ip.h>
#include <net/route.h>
#include <quarn/errno.h>
#include <quarn/skbuff.h>
#include <quarn/sock.h>
#include <quarn/string.h>

extern "C" {

// No cache yet: no input route can be made.
int ip_route_input(struct skbuff *skb, u32 daddr, u32 saddr, u8 tos, struct netdevice *dev) { return -ENETUNREACH; }
int ip_route_output_flow(struct net_namespace *net, struct rt_cache_entry **rp, struct flow_key *key, struct sock *sk,
			 int flags)
{
	return -ENETUNREACH;
}
int ip_route_output_key(struct net_namespace *net, struct rt_cache_entry **rp, struct flow_key *key)
{
	return -ENETUNREACH;
}
// Without peer records every datagram counts on its own.
void __ip_select_ident(struct iphdr *iph, struct dst *dst, int more)
{
	static u16 next;
	iph->id = ip_htons(next++);
	next = (u16)(next + more);
}
void ip_send_redirect(struct skbuff *skb) {}
void route_pick_source_address(u8 *addr, struct rt_cache_entry *rt) { memcpy(addr, &rt->rt_spec_dst, 4); }

// The cached route of a socket, kept until it is replaced.
struct dst *__sk_dst_check(struct sock *sk, u32 cookie) { return sk->route; }
void sk_setup_caps(struct sock *sk, struct dst *dst)
{
	struct dst *old = sk->route;
	sk->route = dst;
	if (old)
		dst_release(old);
}

} // extern "C"
