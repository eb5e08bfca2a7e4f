// Stand-in for the route cache's output look-up; goes when its code lands.
#include <net/route.h>
#include <quarn/errno.h>

extern "C" int ip_route_output_flow(struct net_namespace *net, struct rt_cache_entry **rp, struct flow_key *key,
				    struct sock *sk, int flags)
{
	return -ENETUNREACH;
}
