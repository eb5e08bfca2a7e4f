// Stand-ins for ARP's calls until ARP lands here.
#include <net/arp.h>
#include <quarn/netdevice.h>
#include <quarn/skbuff.h>
#include <quarn/string.h>

extern "C" {

// Just enough of an ARP sender for the reverse requests of the boot-time
// configuration: one Ethernet-sized packet, straight to the device.
void arp_send(int op, int ptype, u32 dest_ip, struct netdevice *dev, u32 src_ip, const u8 *dest_hw,
	      const u8 *src_hw, const u8 *target_hw)
{
	unsigned int alen = dev->addr_len, head = (dev->hard_header_len & ~15u) + 16;
	struct skbuff *skb = alloc_skb(arp_packet_len(alen) + head + 15, GFP_ATOMIC);
	if (!skb)
		return;
	skb_reserve_head(skb, head);
	skb_reset_network_header(skb);
	u8 *p = skb_put(skb, arp_packet_len(alen));
	auto *h = (struct arp_header *)p;
	h->hw_type = __builtin_bswap16(dev->type);
	h->proto = __builtin_bswap16(ETH_P_IP);
	h->hw_len = (u8)alen;
	h->proto_len = 4;
	h->op = __builtin_bswap16((u16)op);
	p += sizeof(*h);
	memcpy(p, src_hw ? src_hw : dev->address, alen);
	memcpy(p + alen, &src_ip, 4);
	p += alen + 4;
	if (target_hw)
		memcpy(p, target_hw, alen);
	else
		memset(p, 0, alen);
	memcpy(p + alen, &dest_ip, 4);
	skb->dev = dev;
	skb->protocol = __builtin_bswap16((u16)ptype);
	if (dev->header_ops && dev->header_ops->create(skb, dev, (unsigned short)ptype,
						       dest_hw ? dest_hw : dev->broadcast, src_hw, skb->len) < 0) {
		kfree_skb(skb);
		return;
	}
	(void)dev_queue_xmit(skb);
}

} // extern "C"
