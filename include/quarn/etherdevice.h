/*
 * Describes the 14-byte Ethernet header and declares what a driver needs to set up a device, build
 * headers and classify received frames. The inline helpers test and compare raw six-byte addresses
 * and need no alignment.
 */
#pragma once
// Ethernet framing: the defaults of an Ethernet device, the receive
// classification and the header operations.
#include <quarn/netdevice.h>

#define ETH_ALEN 6
#define ETH_HLEN 14
// Shortest frame without the 4-byte checksum, which brings it to 64 on the wire.
#define ETH_ZLEN 60
#define ETH_DATA_LEN 1500
// ETH_HLEN + ETH_DATA_LEN: 14 + 1500, again without the checksum.
#define ETH_FRAME_LEN 1514

struct ethhdr {
	u8 h_dest[ETH_ALEN];
	u8 h_source[ETH_ALEN];
	u16 h_proto; // network order
} __attribute__((packed));
static_assert(sizeof(struct ethhdr) == ETH_HLEN);

EXTERN_C_BEGIN
extern const struct link_header_ops eth_header_ops;
void ether_setup(struct netdevice *dev);
struct netdevice *alloc_etherdev_mq(int sizeof_priv, unsigned int queue_count);
u16 eth_type_trans(struct skbuff *skb, struct netdevice *dev);
int eth_header(struct skbuff *skb, struct netdevice *dev, unsigned short type, const void *daddr, const void *saddr,
	       unsigned int len);
int eth_header_parse(const struct skbuff *skb, unsigned char *haddr);
int eth_rebuild_header(struct skbuff *skb);
// The neighbour layer's cached headers: build one, change its destination.
int eth_header_cache(const struct neighbour *n, struct link_hdr_cache *hc);
void eth_header_cache_update(struct link_hdr_cache *hc, const struct netdevice *dev, const unsigned char *haddr);
int ether_address_set(struct netdevice *dev, void *addr);
int ether_mtu_change(struct netdevice *dev, int mtu);
int ether_address_check(struct netdevice *dev);
char *print_mac(char *buf, const u8 *addr);
ssize_t sysfs_format_mac(char *buf, const unsigned char *addr, int len);
EXTERN_C_END

static inline bool is_multicast_ether_addr(const u8 *a) { return a[0] & 1; }
static inline bool is_zero_ether_addr(const u8 *a) { return !(a[0] | a[1] | a[2] | a[3] | a[4] | a[5]); }
// Broadcast is refused too: its first byte, 0xff, has the multicast bit set.
static inline bool is_valid_ether_addr(const u8 *a) { return !is_multicast_ether_addr(a) && !is_zero_ether_addr(a); }
static inline bool ether_addr_equal(const u8 *a, const u8 *b)
{
	u32 a0, b0;
	u16 a1, b1;
	// Copying 4 + 2 bytes reads exactly the six of each address, at any alignment; the XORs leave
	// 0 only when all of them agree.
	__builtin_memcpy(&a0, a, 4);
	__builtin_memcpy(&b0, b, 4);
	__builtin_memcpy(&a1, a + 4, 2);
	__builtin_memcpy(&b1, b + 4, 2);
	return ((a0 ^ b0) | (u32)(a1 ^ b1)) == 0;
}
// Swaps unconditionally, which is right on a little-endian machine: 0x0800 becomes 0x0008.
// Applying it twice restores the value.
static inline u16 eth_htons(u16 v) { return (u16)((v >> 8) | (v << 8)); }
