// Stand-ins for ARP, ICMP and the statistics files, until their code
// lands: nothing is answered, and the tables the family reads exist.
#include <net/arp.h>
#include <net/icmp.h>
#include <quarn/errno.h>
#include <quarn/netdevice.h>
#include <quarn/skbuff.h>
#include "af_inet_internal.h"

extern "C" {

void arp_start(void) {}
int arp_table_ioctl(struct net_namespace *net, unsigned int cmd, void *arg) { return -ENOIOCTLCMD; }

int icmp_receive(struct skbuff *skb)
{
	kfree_skb(skb);
	return 0;
}
int icmp_init(void) { return 0; }
void icmp_count_out_type(struct net_namespace *net, int type) {}
// What each unreachable code means to a socket.
const struct icmp_err_entry icmp_err_convert[NR_ICMP_UNREACH + 1] = {
	{ENETUNREACH, 0}, {EHOSTUNREACH, 0}, {ENOPROTOOPT, 1}, {ECONNREFUSED, 1}, {EMSGSIZE, 0}, {EOPNOTSUPP, 0},
	{ENETUNREACH, 1}, {EHOSTDOWN, 1},  {64 /* not on the network */, 1},	      {ENETUNREACH, 1},	 {ENETUNREACH, 1}, {ENETUNREACH, 0},
	{EHOSTUNREACH, 0}, {EHOSTUNREACH, 1}, {EHOSTUNREACH, 1}, {EHOSTUNREACH, 1},
};

int ip_stats_files_start(void) { return 0; }

} // extern "C"

// Multicast mapping: Ethernet only.
extern "C" int arp_map_multicast(u32 addr, u8 *haddr, struct netdevice *dev, int dir)
{
	if (dev->addr_len != 6)
		return -EINVAL;
	const u8 *a = (const u8 *)&addr;
	haddr[0] = 0x01;
	haddr[1] = 0x00;
	haddr[2] = 0x5e;
	haddr[3] = a[1] & 0x7f;
	haddr[4] = a[2];
	haddr[5] = a[3];
	return 0;
}
