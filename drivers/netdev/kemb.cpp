// kemb, the internal pseudo-Ethernet device between the system's stack and
// the dual-stack driver module: what is sent on it goes to the diverter,
// and the module hands frames in through its inject operation.
#include <quarn/etherdevice.h>
#include <net/net_namespace.h>
#include <quarn/bottom_half.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/sock.h>
#include <quarn/string.h>

EXTERN_C_BEGIN
struct netdevice *kemb_dev;
EXPORT_SYMBOL(kemb_dev);
EXTERN_C_END

namespace {

constexpr u32 kemb_vrf = 8;

void detach_from_sender(struct skbuff *skb)
{
	if (skb->destructor)
		skb->destructor(skb);
	skb->destructor = nullptr;
	skb->sk = nullptr;
}

int kemb_xmit(struct skbuff *skb, struct netdevice *dev)
{
	detach_from_sender(skb);
	skb->protocol = eth_type_trans(skb, dev);
	skb->dev = dev;
	dev->last_rx = jiffies;
	if (inet_dualstack_handler(17, skb) == 0) {
		dev->stats.tx_packets++;
		dev->stats.tx_bytes += skb->len;
	} else {
		dev->stats.tx_errors++;
	}
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

// The module's frame becomes one received on kemb: an Ethernet header of
// zero addresses in front of its IPv4 packet.
int kemb_inject(struct skbuff *skb, struct netdevice *dev)
{
	if (skb_headroom(skb) < ETH_HLEN) {
		dev->stats.rx_dropped++;
		kfree_skb(skb);
		return 0;
	}
	skb->dev = dev;
	auto *eth = (struct ethhdr *)(skb->data - ETH_HLEN);
	memset(eth, 0, 2 * ETH_ALEN);
	eth->h_proto = eth_htons(ETH_P_IP);
	skb->link_hdr_off = (u32)((unsigned char *)eth - skb->head);
	skb_reset_network_header(skb);
	skb->protocol = eth_htons(ETH_P_IP);
	skb->pkt_class = PACKET_HOST;
	dev->last_rx = jiffies;
	dev->stats.rx_packets++;
	dev->stats.rx_bytes += skb->len;
	local_bh_disable();
	(void)netif_rx(skb);
	local_bh_enable();
	return 0;
}

const struct link_header_ops kemb_header_ops = {
	.create = eth_header,
	.parse = eth_header_parse,
	.rebuild = nullptr,
};

void kemb_setup(struct netdevice *dev)
{
	dev->header_ops = &kemb_header_ops;
	dev->hard_header_len = ETH_HLEN;
	dev->mtu = ETH_DATA_LEN;
	dev->addr_len = ETH_ALEN;
	dev->tx_queue_len = 0;
	dev->type = 1;
	memset(dev->broadcast, 0xFF, ETH_ALEN);
	dev->op_rx_inject = kemb_inject;
	dev->op_xmit = kemb_xmit;
	dev->flags = IFF_MULTICAST | IFF_NOARP | IFF_DEBUG | IFF_BROADCAST;
	dev->priv_flags |= 0x8;
}

int kemb_init(void)
{
	struct netdevice *dev = alloc_netdev(0, "kemb", kemb_setup);
	if (!dev)
		return -ENOMEM;
	if (struct net_namespace *net = get_net_ns_by_vrfid(kemb_vrf))
		dev->net = net;
	int err = register_netdev(dev);
	if (err) {
		free_netdev(dev);
		kemb_dev = nullptr;
		return err;
	}
	kemb_dev = dev;
	return 0;
}

} // namespace

late_initcall(kemb_init);
