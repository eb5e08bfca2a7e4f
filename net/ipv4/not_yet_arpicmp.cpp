// Stand-in for ARP's multicast mapping until ARP is built: Ethernet only.
#include <net/arp.h>
#include <quarn/errno.h>
#include <quarn/netdevice.h>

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
