// Ethernet framing: device defaults, receive classification, header
// creation and parsing, address checks and their text form.
#include <net/arp.h>
#include <net/neighbour.h>
#include <quarn/bug.h>
#include <quarn/etherdevice.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/socket_abi.h>
#include <quarn/sock.h>
#include <quarn/string.h>

EXTERN_C_BEGIN

int eth_header(struct skbuff *skb, struct netdevice *dev, unsigned short type, const void *daddr, const void *saddr,
	       unsigned int len)
{
	auto *eth = (struct ethhdr *)skb_push(skb, ETH_HLEN);
	if (!eth)
		return -ENOMEM;
	eth->h_proto = eth_htons(type == ETH_P_802_3 ? (u16)len : type);
	memcpy(eth->h_source, saddr ? saddr : dev->address, ETH_ALEN);
	if (daddr) {
		memcpy(eth->h_dest, daddr, ETH_ALEN);
		return ETH_HLEN;
	}
	if (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) {
		memset(eth->h_dest, 0, ETH_ALEN);
		return ETH_HLEN;
	}
	return -ETH_HLEN;
}
EXPORT_SYMBOL(eth_header);

int eth_rebuild_header(struct skbuff *skb)
{
	auto *eth = (struct ethhdr *)skb->data;
	struct netdevice *dev = skb->dev;
	if (eth->h_proto == eth_htons(ETH_P_IP))
		return arp_find(eth->h_dest, skb);
	printk(KERN_DEBUG "%s: unable to resolve type %X addresses.\n", dev->name, (int)eth->h_proto);
	memcpy(eth->h_source, dev->address, ETH_ALEN);
	return 0;
}
EXPORT_SYMBOL(eth_rebuild_header);

u16 eth_type_trans(struct skbuff *skb, struct netdevice *dev)
{
	skb->dev = dev;
	skb_reset_link_header(skb);
	if (skb->len < ETH_HLEN)
		return 0;
	skb->len -= ETH_HLEN;
	BUG_ON(skb->len < skb->paged_len);
	skb->data += ETH_HLEN;
	auto *eth = (const struct ethhdr *)skb_link_header(skb);
	if (is_multicast_ether_addr(eth->h_dest))
		skb->pkt_class = ether_addr_equal(eth->h_dest, dev->broadcast) ? PACKET_BROADCAST : PACKET_MULTICAST;
	else if (!ether_addr_equal(eth->h_dest, dev->address))
		skb->pkt_class = PACKET_OTHERHOST;
	u16 type = eth_htons(eth->h_proto);
	if (type >= 1536)
		return eth->h_proto;
	if (skb->len >= 2 && skb->data[0] == 0xFF && skb->data[1] == 0xFF)
		return eth_htons(ETH_P_802_3);
	return eth_htons(ETH_P_802_2);
}
EXPORT_SYMBOL(eth_type_trans);

int eth_header_parse(const struct skbuff *skb, unsigned char *haddr)
{
	memcpy(haddr, ((const struct ethhdr *)skb_link_header(skb))->h_source, ETH_ALEN);
	return ETH_ALEN;
}
EXPORT_SYMBOL(eth_header_parse);

// The header sits at the end of the first 16 bytes, so that its readers
// copy one aligned 16-byte block in front of the network header.
static constexpr unsigned eth_hdr_cache_off = 16 - ETH_HLEN;
static_assert(eth_hdr_cache_off + ETH_HLEN <= HDR_CACHE_DATA_BYTES);

int eth_header_cache(const struct neighbour *n, struct link_hdr_cache *hc)
{
	// 802.3 frames carry their length in the type field: no fixed header.
	if (hc->protocol == eth_htons(ETH_P_802_3))
		return -1;
	auto *eth = (struct ethhdr *)(hc->data + eth_hdr_cache_off);
	eth->h_proto = hc->protocol;
	memcpy(eth->h_source, n->dev->address, ETH_ALEN);
	memcpy(eth->h_dest, n->hw_addr, ETH_ALEN);
	hc->len = ETH_HLEN;
	return 0;
}
EXPORT_SYMBOL(eth_header_cache);

// The caller holds the cache's sequence lock for writing.
void eth_header_cache_update(struct link_hdr_cache *hc, const struct netdevice *dev, const unsigned char *haddr)
{
	memcpy(hc->data + eth_hdr_cache_off, haddr, ETH_ALEN);
}
EXPORT_SYMBOL(eth_header_cache_update);

const struct link_header_ops eth_header_ops = {
	.create = eth_header,
	.parse = eth_header_parse,
	.rebuild = eth_rebuild_header,
	.cache = eth_header_cache,
	.cache_update = eth_header_cache_update,
};
EXPORT_SYMBOL(eth_header_ops);

int ether_address_set(struct netdevice *dev, void *p)
{
	auto *sa = (struct sockaddr *)p;
	if (netif_running(dev))
		return -EBUSY;
	if (!is_valid_ether_addr((const u8 *)sa->sa_data))
		return -EADDRNOTAVAIL;
	memcpy(dev->address, sa->sa_data, ETH_ALEN);
	return 0;
}
EXPORT_SYMBOL(ether_address_set);

int ether_mtu_change(struct netdevice *dev, int mtu)
{
	if (mtu < 68 || mtu > ETH_DATA_LEN)
		return -EINVAL;
	dev->mtu = (unsigned int)mtu;
	return 0;
}
EXPORT_SYMBOL(ether_mtu_change);

int ether_address_check(struct netdevice *dev)
{
	return is_valid_ether_addr(dev->address) ? 0 : -EADDRNOTAVAIL;
}
EXPORT_SYMBOL(ether_address_check);

void ether_setup(struct netdevice *dev)
{
	dev->header_ops = &eth_header_ops;
	dev->op_change_mtu = ether_mtu_change;
	dev->op_set_mac_address = ether_address_set;
	dev->op_validate_addr = ether_address_check;
	dev->type = 1;
	dev->hard_header_len = ETH_HLEN;
	dev->mtu = ETH_DATA_LEN;
	dev->addr_len = ETH_ALEN;
	dev->tx_queue_len = 1000;
	dev->flags = IFF_BROADCAST | IFF_MULTICAST;
	memset(dev->broadcast, 0xFF, ETH_ALEN);
}
EXPORT_SYMBOL(ether_setup);

struct netdevice *alloc_etherdev_mq(int sizeof_priv, unsigned int queue_count)
{
	return alloc_netdev_mq(sizeof_priv, "eth%d", ether_setup, queue_count);
}
EXPORT_SYMBOL(alloc_etherdev_mq);

char *print_mac(char *buf, const u8 *a)
{
	snprintf(buf, 18, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
	return buf;
}
EXPORT_SYMBOL(print_mac);

ssize_t sysfs_format_mac(char *buf, const unsigned char *addr, int len)
{
	constexpr int page = 4096;
	int l = 0;
	for (int i = 0; i < len && l < page - 4; i++)
		l += snprintf(buf + l, (size_t)(page - l), i ? ":%02x" : "%02x", addr[i]);
	l += snprintf(buf + l, (size_t)(page - l), "\n");
	return l;
}
EXPORT_SYMBOL(sysfs_format_mac);

EXTERN_C_END
