#pragma once
// ARP: the IPv4 instance of the neighbour cache, its packets, proxies and
// ioctls.
#include <net/neighbour.h>
#include <quarn/compiler.h>
#include <quarn/types.h>

struct netdevice;
struct net_namespace;
struct skbuff;
struct ptype;
struct rt_cache_entry;

// Link types the resolution rules tell apart.
enum : u16 {
	ARPHRD_NETROM = 0,
	ARPHRD_ETHER = 1,
	ARPHRD_AX25 = 3,
	ARPHRD_IEEE802 = 6,
	ARPHRD_DLCI = 15,
	ARPHRD_INFINIBAND = 32,
	ARPHRD_LOOPBACK = 772,
	ARPHRD_FDDI = 774,
	ARPHRD_IEEE802_TR = 800,
};

enum : u16 { ARPOP_REQUEST = 1, ARPOP_REPLY = 2, ARPOP_RREQUEST = 3, ARPOP_RREPLY = 4 };

// The fixed head of an ARP packet (network order); the two hardware and
// two protocol addresses follow, sender first.
struct arp_header {
	u16 hw_type;
	u16 proto;
	u8 hw_len;
	u8 proto_len;
	u16 op;
};
static_assert(sizeof(struct arp_header) == 8);

static inline unsigned arp_packet_len(unsigned addr_len) { return sizeof(struct arp_header) + 2 * (addr_len + 4); }

// Flags of the ARP request record (struct arpreq_record in quarn/inet_abi.h).
#define ATF_COM 0x02
#define ATF_PERM 0x04
#define ATF_PUBL 0x08
#define ATF_NETMASK 0x20
#define ATF_DONTPUB 0x40

// The ioctls.
#define SIOCDARP 0x8953
#define SIOCGARP 0x8954
#define SIOCSARP 0x8955

EXTERN_C_BEGIN
extern struct neigh_table arp_tbl;
extern const struct neigh_ops arp_broken_ops;

int arp_receive(struct skbuff *skb, struct netdevice *dev, struct ptype *pt, struct netdevice *orig_dev);
int arp_process_packet(struct skbuff *skb);
// Addresses in network order; a hardware address of none takes the
// device's (sender), its broadcast (link destination) or zeros (target).
struct skbuff *arp_create(int op, int ptype, u32 dest_ip, struct netdevice *dev, u32 src_ip,
			  const u8 *dest_hw, const u8 *src_hw, const u8 *target_hw);
void arp_xmit(struct skbuff *skb);
void arp_send(int op, int ptype, u32 dest_ip, struct netdevice *dev, u32 src_ip, const u8 *dest_hw,
	      const u8 *src_hw, const u8 *target_hw);
// 0 with haddr filled; 1 when the packet was queued or dropped.
int arp_find(u8 *haddr, struct skbuff *skb);
// Binds a route to the neighbour of its next hop.
int arp_attach_neighbour(struct rt_cache_entry *rt);
// The link-level address of a multicast group (dir non-zero: fall back to
// the broadcast address on other link types).
int arp_map_multicast(u32 addr, u8 *haddr, struct netdevice *dev, int dir);
int arp_table_ioctl(struct net_namespace *net, unsigned int cmd, void *arg);
void arp_device_down(struct netdevice *dev);
// The forwarding table's default-gateway choice: the neighbour state of
// gw on dev, 0 without an entry.
u8 fib_gateway_nud_state(u32 gw, struct netdevice *dev);
void arp_start(void);
EXTERN_C_END
