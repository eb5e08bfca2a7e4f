// Stand-ins for the route cache's output lookups, until they land: no
// output route exists yet.
#include <net/route.h>
#include <quarn/errno.h>

extern "C" {
int __ip_route_output_key(struct net_namespace *net, struct rt_cache_entry **rp, const struct flow_key *key)
{
	*rp = nullptr;
	return -ENETUNREACH;
}
int ip_route_output_flow(struct net_namespace *net, struct rt_cache_entry **rp, struct flow_key *key, struct sock *sk,
			 int flags)
{
	*rp = nullptr;
	return -ENETUNREACH;
}
}
