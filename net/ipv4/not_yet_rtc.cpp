// Stand-ins for the route cache, until its code lands: no output route
// exists, so sends fail as they would without any route, and a membership
// change has no cached routes to purge.
#include <net/dst.h>
#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/route.h>
#include <quarn/errno.h>
#include <quarn/sock.h>
#include "af_inet_internal.h"

extern "C" {

int __ip_route_output_key(struct net_namespace *net, struct rt_cache_entry **rp, const struct flow_key *key)
{
	return -ENETUNREACH;
}
int ip_route_output_flow(struct net_namespace *net, struct rt_cache_entry **rp, struct flow_key *key,
			 struct sock *sk, int flags)
{
	return -ENETUNREACH;
}
void __ip_select_ident(struct iphdr *iph, struct dst *dst, int more) {}
void ip_route_sysctl_init(void) {}
int ip_route_output_key(struct net_namespace *net, struct rt_cache_entry **rp, struct flow_key *key)
{
	return -ENETUNREACH;
}
void rt_cache_mc_changed(struct in_device *in_dev) { rt_cache_purge(in_dev->dev->net, 0); }
void sk_setup_caps(struct sock *sk, struct dst *dst)
{
	write_lock_guard<irq_mode::save> g(sk->route_lock);
	struct dst *old = sk->route;
	sk->route = dst;
	if (old)
		dst_release(old);
}

} // extern "C"
