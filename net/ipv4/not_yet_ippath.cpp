// Stand-ins for the IPv4 packet path until it is built: local output drops
// what it is given, and IP start-up, not yet run by the socket family,
// creates the multicast files here.
#include <net/igmp.h>
#include <net/ip.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/skbuff.h>

extern "C" int ip_local_out(struct skbuff *skb)
{
	kfree_skb(skb);
	return -ENETUNREACH;
}

static int ip_start_stand_in(void) { return igmp_mc_proc_init(); }
late_initcall(ip_start_stand_in);
