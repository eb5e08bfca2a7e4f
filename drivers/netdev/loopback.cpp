// The loopback device of each network namespace: every frame sent on it
// comes back through the receive path. Queueless and lock-free, it counts
// per processor.
#include <quarn/etherdevice.h>
#include <quarn/ethtool.h>
#include <net/net_namespace.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/panic.h>
#include <quarn/percpu.h>
#include <quarn/smp.h>
#include <quarn/sock.h>

namespace {

// Registers one device per namespace whose transmit hands the frame straight to netif_rx, adding
// to the current processor's counts on the way; a statistics read sums them. The counts hang off
// ml_priv, allocated by the init operation and released by the destructor. The namespace's
// loopback_dev is set once registration succeeds and cleared after unregistering.
struct loopback_counts {
	unsigned long packets, bytes;
};

int loopback_xmit_frame(struct skbuff *skb, struct netdevice *dev)
{
	// The frame is the receiver's now: the sender's charge goes.
	if (skb->destructor)
		skb->destructor(skb);
	// Cleared so that freeing the frame later cannot run the destructor a second time.
	skb->destructor = nullptr;
	skb->sk = nullptr;
	skb->protocol = eth_type_trans(skb, dev);
	dev->last_rx = jiffies;
	auto *c = per_cpu_ptr((loopback_counts *)dev->ml_priv, smp_processor_id());
	// Counted before netif_rx, which takes the frame over. eth_type_trans has already pulled the
	// 14-byte header, so a 98-byte frame adds 84.
	c->bytes += skb->len;
	c->packets++;
	(void)netif_rx(skb);
	return NETDEV_TX_OK;
}

struct netdev_stats *loopback_stats_sum(struct netdevice *dev)
{
	unsigned long packets = 0, bytes = 0;
	int cpu;
	// Possible rather than online processors, so counts made on one since taken offline still
	// show.
	for_each_possible_cpu(cpu)
	{
		auto *c = per_cpu_ptr((loopback_counts *)dev->ml_priv, cpu);
		packets += c->packets;
		bytes += c->bytes;
	}
	// One sum serves both directions, since a frame sent here is also the frame received.
	dev->stats.rx_packets = dev->stats.tx_packets = packets;
	dev->stats.rx_bytes = dev->stats.tx_bytes = bytes;
	return &dev->stats;
}

int loopback_dev_init_stats(struct netdevice *dev)
{
	dev->ml_priv = alloc_percpu(loopback_counts);
	return dev->ml_priv ? 0 : -ENOMEM;
}

void loopback_dev_free(struct netdevice *dev)
{
	free_percpu(dev->ml_priv);
	dev->ml_priv = nullptr;
	free_netdev(dev);
}

u32 always_on(struct netdevice *) { return 1; }

const struct ethtool_ops loopback_ethtool_ops = {
	.get_link = always_on,
	.get_rx_csum = always_on,
	.get_tx_csum = always_on,
	.get_sg = always_on,
	.set_tso = ethtool_op_set_tso,
};

void loopback_dev_setup(struct netdevice *dev)
{
	dev->op_get_stats = loopback_stats_sum;
	dev->mtu = 16436;
	dev->op_xmit = loopback_xmit_frame;
	dev->hard_header_len = ETH_HLEN;
	dev->addr_len = ETH_ALEN;
	dev->tx_queue_len = 0;
	dev->type = 772;
	dev->flags = IFF_LOOPBACK;
	// LLTX makes the core skip its transmit lock, which is why the counts are per processor;
	// NETNS_LOCAL keeps the device from moving to another namespace.
	dev->features = NETIF_F_SG | NETIF_F_NO_CSUM | NETIF_F_HIGHDMA | NETIF_F_FRAGLIST | NETIF_F_LLTX |
			NETIF_F_NETNS_LOCAL | NETIF_F_TSO;
	dev->op_destructor = loopback_dev_free;
	dev->header_ops = &eth_header_ops;
	dev->op_init = loopback_dev_init_stats;
	dev->ethtool_ops = &loopback_ethtool_ops;
}

int loopback_ns_create(struct net_namespace *net)
{
	char name[IFNAMSIZ];
	// With vrf_id 0 the name is "lo", with 3 it is "lo3".
	if (net->vrf_id == 0)
		snprintf(name, sizeof(name), "lo");
	else
		snprintf(name, sizeof(name), "lo%u", net->vrf_id);
	struct netdevice *dev = alloc_netdev(0, name, loopback_dev_setup);
	int err = -ENOMEM;
	if (dev) {
		dev->net = net;
		err = register_netdev(dev);
		if (!err) {
			net->loopback_dev = dev;
			return 0;
		}
		free_netdev(dev);
	}
	// Only the boot namespace cannot do without its loopback; elsewhere the error goes back to the
	// caller.
	if (net == &init_net)
		panic("loopback: Failed to register netdevice: %d\n", err);
	return err;
}

void loopback_ns_remove(struct net_namespace *net)
{
	struct netdevice *dev = net->loopback_dev;
	if (!dev)
		return;
	// The destructor frees the device, so dev must not be touched afterwards.
	unregister_netdev(dev);
	net->loopback_dev = nullptr;
}

// Every namespace gets its own, the boot VRFs' at once, later ones as
// they are made.
struct pernet_ops loopback_net_ops = {.init = loopback_ns_create, .exit = loopback_ns_remove};

int loopback_init(void) { return register_pernet_device(&loopback_net_ops); }

} // namespace

device_initcall(loopback_init);
