// Stand-ins for the route cache until it is built: no output route exists,
// and a membership change has no cached routes to purge.
#include <net/inetdevice.h>
#include <net/route.h>
#include <quarn/errno.h>

extern "C" {
int ip_route_output_key(struct net_namespace *net, struct rt_cache_entry **rp, struct flow_key *key)
{
	return -ENETUNREACH;
}
void rt_cache_mc_changed(struct in_device *in_dev) { rt_cache_purge(in_dev->dev->net, 0); }
}
