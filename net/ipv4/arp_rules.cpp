// ARP's pure decisions: which packets are ARP for IPv4, how arp_ignore
// judges a request, how a neighbour is probed and updated, multicast
// mapping.
#include <net/arp.h>
#include <net/ip_fib.h>
#include <net/neighbour.h>
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/string.h>
#include "arp_rules.h"

// The protocol number AX.25 and NET/ROM carry IPv4 under.
#define AX25_P_IP 0xcc

EXTERN_C_BEGIN

bool arp_hw_proto_ok(u16 dev_type, u16 hw, u16 proto)
{
	switch (dev_type) {
	case ARPHRD_ETHER:
	case ARPHRD_IEEE802:
	case ARPHRD_FDDI:
	case ARPHRD_IEEE802_TR:
		return (hw == ARPHRD_ETHER || hw == ARPHRD_IEEE802) && proto == 0x0800;
	case ARPHRD_AX25:
		return hw == ARPHRD_AX25 && proto == AX25_P_IP;
	case ARPHRD_NETROM:
		return hw == ARPHRD_NETROM && proto == AX25_P_IP;
	default:
		return hw == dev_type && proto == 0x0800;
	}
}

struct arp_ignore_rule arp_ignore_rule_of(int mode)
{
	switch (mode) {
	case 1:
		return {ARP_IGNORE_CONFIRM, false, RT_SCOPE_HOST};
	case 2:
		return {ARP_IGNORE_CONFIRM, true, RT_SCOPE_HOST};
	case 3:
		return {ARP_IGNORE_CONFIRM, false, RT_SCOPE_LINK};
	case 8:
		return {ARP_IGNORE_REFUSE, false, 0};
	default: // 0, 4-7 and unknown values
		return {ARP_IGNORE_ANSWER, false, 0};
	}
}

enum arp_probe_kind arp_probe_kind_of(int probes, int ucast_solicit, int app_solicit)
{
	int left = probes - ucast_solicit;
	if (left < 0)
		return ARP_PROBE_UNICAST;
	if (left - app_solicit < 0)
		return ARP_PROBE_NONE;
	return ARP_PROBE_BROADCAST;
}

struct arp_update arp_update_of(bool reply, bool to_host, unsigned long now, unsigned long updated,
				unsigned long locktime)
{
	struct arp_update u;
	u.state = reply && to_host ? NUD_REACHABLE : NUD_STALE;
	u.flags = time_after(now, updated + locktime) ? NEIGH_UPDATE_F_OVERRIDE : 0;
	return u;
}

int arp_mc_map(u32 addr, u8 *haddr, u16 dev_type, const u8 *broadcast, unsigned addr_len, int dir)
{
	u32 h = ip_ntohl(addr);
	switch (dev_type) {
	case ARPHRD_ETHER:
	case ARPHRD_IEEE802:
	case ARPHRD_FDDI:
		haddr[0] = 0x01;
		haddr[1] = 0x00;
		haddr[2] = 0x5e;
		haddr[3] = (u8)((h >> 16) & 0x7f);
		haddr[4] = (u8)(h >> 8);
		haddr[5] = (u8)h;
		return 0;
	case ARPHRD_IEEE802_TR: {
		static const u8 functional[6] = {0xc0, 0x00, 0x00, 0x04, 0x00, 0x00};
		memcpy(haddr, functional, 6);
		return 0;
	}
	case ARPHRD_INFINIBAND: {
		const u8 *a = (const u8 *)&addr;
		haddr[0] = 0x00;
		haddr[1] = 0xff;
		haddr[2] = 0xff;
		haddr[3] = 0xff;
		haddr[4] = 0xff;
		haddr[5] = (u8)(0x10 | (broadcast[5] & 0x0f));
		haddr[6] = 0x40;
		haddr[7] = 0x1b;
		haddr[8] = broadcast[8];
		haddr[9] = broadcast[9];
		memset(haddr + 10, 0, 6);
		haddr[16] = a[0] & 0x0f;
		haddr[17] = a[1];
		haddr[18] = a[2];
		haddr[19] = a[3];
		return 0;
	}
	default:
		if (dir) {
			memcpy(haddr, broadcast, addr_len);
			return 0;
		}
		return -EINVAL;
	}
}

int arp_state_to_flags(u8 state)
{
	if (state & NUD_PERMANENT)
		return ATF_PERM | ATF_COM;
	if (state & NUD_VALID)
		return ATF_COM;
	return 0;
}

EXTERN_C_END
