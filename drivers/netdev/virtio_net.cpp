// Legacy virtio network device (1af4:1000 through its I/O window): queue 0
// receives, queue 1 transmits, each frame behind the 10-byte header; only
// the MAC and STATUS features, so the receive filter is the driver's. The
// interrupt schedules a poll context that reaps both rings. With MSI-X one
// vector tells of configuration changes and one of both queues; without it
// the shared INTx line and the ISR register.
#include <quarn/etherdevice.h>
#include <quarn/ethtool.h>
#include <quarn/bug.h>
#include <quarn/dma-mapping.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/iomap.h>
#include <quarn/irq.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/moduleparam.h>
#include <quarn/msi.h>
#include <quarn/pci.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/sock.h>
#include <quarn/string.h>
#include <asm/io.h>

namespace {

// The legacy register window.
enum : u16 {
	VIRTIO_HOST_FEATURES = 0x00,
	VIRTIO_GUEST_FEATURES = 0x04,
	VIRTIO_QUEUE_PFN = 0x08,
	VIRTIO_QUEUE_SIZE = 0x0c,
	VIRTIO_QUEUE_SEL = 0x0e,
	VIRTIO_QUEUE_NOTIFY = 0x10,
	VIRTIO_STATUS = 0x12,
	VIRTIO_ISR = 0x13,
	VIRTIO_CONFIG = 0x14, // without MSI-X
	VIRTIO_MSI_CONFIG_VECTOR = 0x14,
	VIRTIO_MSI_QUEUE_VECTOR = 0x16,
	VIRTIO_CONFIG_MSIX = 0x18, // once MSI-X is enabled
};
constexpr u16 VIRTIO_MSI_NO_VECTOR = 0xffff;
enum : u8 { STATUS_ACK = 1, STATUS_DRIVER = 2, STATUS_DRIVER_OK = 4, STATUS_FAILED = 0x80 };
enum : u32 { F_MAC = 1u << 5, F_STATUS = 1u << 16 };
enum : u16 { DESC_F_NEXT = 1, DESC_F_WRITE = 2 };

struct vring_desc {
	u64 addr;
	u32 len;
	u16 flags, next;
};
struct vring_used_elem {
	u32 id, len;
};

constexpr unsigned int hdr_len = 10;
constexpr unsigned int vnet_rx_buf_bytes = hdr_len + ETH_FRAME_LEN + 4;
constexpr unsigned int max_queue = 1024;

// One virtqueue: the rings in one coherent allocation, a packet per descriptor.
struct vqueue {
	u16 index, size;
	vring_desc *desc;
	u16 *avail; // flags, idx, ring[size]
	volatile u16 *used; // flags, idx, then the elements
	void *mem;
	dma_addr_t mem_dma;
	size_t mem_len;
	struct skbuff **skbs;
	dma_addr_t *dmas;
	u16 free_head, num_free;
	u16 last_used;
};

struct vnet {
	struct netdevice *dev;
	struct pci_dev *pdev;
	u16 io;
	vqueue rx, tx;
	struct napi_instance napi;
	bh_spinlock_t tx_lock; // the transmit ring, against the poll's reaping
	bool has_status;
	bool msix, intx;
	u16 config; // the device configuration's offset in the window
	unsigned int irq_config, irq_queues; // with MSI-X
};

// The test knob: while set, sent frames are never reaped, so the queue
// fills and stops and the watchdog fires.
int virtio_net_stop_reaping;
module_param_named(stop_reaping, virtio_net_stop_reaping, int, 0644);

size_t ring_bytes(u16 n)
{
	size_t first = (16u * n + 2u * (3 + n) + 4095) & ~(size_t)4095;
	return first + ((2u * 3 + 8u * n + 4095) & ~(size_t)4095);
}

volatile vring_used_elem *used_elem(vqueue *q, u16 i) { return (volatile vring_used_elem *)(q->used + 2) + i; }

int vq_setup(vnet *vn, vqueue *q, u16 index)
{
	outw(index, vn->io + VIRTIO_QUEUE_SEL);
	u16 n = inw(vn->io + VIRTIO_QUEUE_SIZE);
	// A device's queue size is outside input: a power of two within bounds.
	if (!n || n > max_queue || (n & (n - 1)))
		return -EINVAL;
	q->index = index;
	q->size = n;
	q->mem_len = ring_bytes(n);
	q->mem = dma_alloc_coherent(&vn->pdev->dev, q->mem_len, &q->mem_dma, GFP_KERNEL);
	if (!q->mem)
		return -ENOMEM;
	memset(q->mem, 0, q->mem_len);
	q->desc = (vring_desc *)q->mem;
	q->avail = (u16 *)((char *)q->mem + 16u * n);
	q->used = (volatile u16 *)((char *)q->mem + ((16u * n + 2u * (3 + n) + 4095) & ~(size_t)4095));
	q->skbs = (struct skbuff **)kzalloc(sizeof(void *) * n, GFP_KERNEL);
	q->dmas = (dma_addr_t *)kzalloc(sizeof(dma_addr_t) * n, GFP_KERNEL);
	if (!q->skbs || !q->dmas)
		return -ENOMEM;
	for (u16 i = 0; i < n; i++)
		q->desc[i].next = (u16)(i + 1);
	q->free_head = 0;
	q->num_free = n;
	q->last_used = 0;
	outl((u32)(q->mem_dma >> 12), vn->io + VIRTIO_QUEUE_PFN);
	return 0;
}

void vq_free(vnet *vn, vqueue *q)
{
	if (q->skbs)
		for (u16 i = 0; i < q->size; i++)
			if (q->skbs[i])
				kfree_skb(q->skbs[i]);
	kfree(q->skbs);
	kfree(q->dmas);
	if (q->mem)
		dma_free_coherent(&vn->pdev->dev, q->mem_len, q->mem, q->mem_dma);
	*q = {};
}

// Puts one buffer on the ring; false when the ring is full.
bool vq_add(vqueue *q, struct skbuff *skb, dma_addr_t dma, u32 len, bool device_writes)
{
	if (!q->num_free)
		return false;
	u16 id = q->free_head;
	q->free_head = q->desc[id].next;
	q->num_free--;
	q->desc[id].addr = dma;
	q->desc[id].len = len;
	q->desc[id].flags = device_writes ? DESC_F_WRITE : 0;
	q->skbs[id] = skb;
	q->dmas[id] = dma;
	u16 idx = q->avail[1];
	q->avail[2 + (idx % q->size)] = id;
	__atomic_thread_fence(__ATOMIC_RELEASE);
	q->avail[1] = (u16)(idx + 1);
	return true;
}

// The next finished buffer, or none; its length in *len.
struct skbuff *vq_get(vqueue *q, u32 *len, dma_addr_t *dma)
{
	u16 used_idx = q->used[1];
	if (q->last_used == used_idx)
		return nullptr;
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	volatile vring_used_elem *e = used_elem(q, (u16)(q->last_used % q->size));
	u32 id = e->id;
	*len = e->len;
	q->last_used++;
	// An identifier from the device is checked before it indexes anything.
	if (id >= q->size || !q->skbs[id])
		return nullptr;
	struct skbuff *skb = q->skbs[id];
	*dma = q->dmas[id];
	q->skbs[id] = nullptr;
	q->desc[id].next = q->free_head;
	q->free_head = (u16)id;
	q->num_free++;
	return skb;
}

void vq_kick(vnet *vn, vqueue *q) { outw(q->index, vn->io + VIRTIO_QUEUE_NOTIFY); }

// Fills the receive ring; from probe and the poll.
void rx_refill(vnet *vn, gfp_t gfp)
{
	bool added = false;
	while (vn->rx.num_free) {
		struct skbuff *skb = skb_new(vnet_rx_buf_bytes + 2, gfp);
		if (!skb)
			break;
		skb_reserve_head(skb, 2);
		dma_addr_t dma = dma_map_single(&vn->pdev->dev, skb->data, vnet_rx_buf_bytes, DMA_FROM_DEVICE);
		if (dma_mapping_error(&vn->pdev->dev, dma)) {
			kfree_skb(skb);
			break;
		}
		if (!vq_add(&vn->rx, skb, dma, vnet_rx_buf_bytes, true)) {
			dma_unmap_single(&vn->pdev->dev, dma, vnet_rx_buf_bytes, DMA_FROM_DEVICE);
			kfree_skb(skb);
			break;
		}
		added = true;
	}
	if (added)
		vq_kick(vn, &vn->rx);
}

void tx_reap(vnet *vn)
{
	if (virtio_net_stop_reaping)
		return;
	spin_bh_guard g(vn->tx_lock);
	u32 len;
	dma_addr_t dma;
	while (struct skbuff *skb = vq_get(&vn->tx, &len, &dma)) {
		dma_unmap_single(&vn->pdev->dev, dma, skb->len, DMA_TO_DEVICE);
		dev_kfree_skb_any(skb);
	}
	if (netif_queue_stopped(vn->dev) && vn->tx.num_free)
		netif_wake_queue(vn->dev);
}

// Whether addr is on one of the device's address lists; under its lock.
bool on_addr_list(const struct dev_addr_entry *e, const u8 *addr)
{
	for (; e; e = e->next)
		if (e->addrlen == ETH_ALEN && ether_addr_equal(e->addr, addr))
			return true;
	return false;
}

// No receive-mode control is negotiated, so the device hands up every
// frame on the wire: what a filtering card would refuse while neither
// promiscuity nor all-multicast is on goes no further than here. Unicast
// to the interface's address and broadcast pass; other unicast and
// multicast only when on the interface's lists.
bool vnet_rx_admits(struct netdevice *dev, const struct skbuff *skb)
{
	if (dev->flags & IFF_PROMISC)
		return true;
	const u8 *dst = ((const struct ethhdr *)skb_link_header(skb))->h_dest;
	switch (skb->pkt_class) {
	case PACKET_HOST:
	case PACKET_BROADCAST:
		return true;
	case PACKET_MULTICAST: {
		if (dev->flags & IFF_ALLMULTI)
			return true;
		spin_bh_guard g(dev->addr_list_lock);
		return on_addr_list(dev->mc_list, dst);
	}
	default: {
		spin_bh_guard g(dev->addr_list_lock);
		return on_addr_list(dev->uc_list, dst);
	}
	}
}

// The receive path filters from the lists themselves: a reload has
// nothing to program, and secondary unicast addresses need no promiscuity.
void vnet_set_rx_mode(struct netdevice *) {}

int vnet_poll(struct napi_instance *napi, int budget)
{
	vnet *vn = container_of(napi, vnet, napi);
	struct netdevice *dev = vn->dev;
	tx_reap(vn);
	int done = 0;
	u32 len;
	dma_addr_t dma;
	while (done < budget) {
		struct skbuff *skb = vq_get(&vn->rx, &len, &dma);
		if (!skb)
			break;
		dma_unmap_single(&vn->pdev->dev, dma, vnet_rx_buf_bytes, DMA_FROM_DEVICE);
		done++;
		// The device delivers from the moment its queues exist; until the
		// interface is open nothing above it is ready for a frame (its
		// address lists are set up only when it registers).
		if (!netif_running(dev)) {
			kfree_skb(skb);
			continue;
		}
		// The device's length is checked before it sizes the packet.
		if (len < hdr_len + ETH_HLEN || len > vnet_rx_buf_bytes) {
			dev->stats.rx_length_errors++;
			dev->stats.rx_errors++;
			kfree_skb(skb);
			continue;
		}
		skb_put(skb, len);
		(void)skb_pull(skb, hdr_len);
		if (skb->len > ETH_FRAME_LEN) {
			dev->stats.rx_length_errors++;
			dev->stats.rx_errors++;
			kfree_skb(skb);
			continue;
		}
		unsigned int frame_len = skb->len;
		skb->protocol = eth_type_trans(skb, dev);
		if (!vnet_rx_admits(dev, skb)) {
			kfree_skb(skb);
			continue;
		}
		dev->stats.rx_packets++;
		dev->stats.rx_bytes += frame_len;
		if (skb->pkt_class == PACKET_MULTICAST)
			dev->stats.multicast++;
		dev->last_rx = jiffies;
		(void)netif_receive_skb(skb);
	}
	rx_refill(vn, GFP_ATOMIC);
	if (done < budget) {
		napi_complete(napi);
		// A frame that came while completing would wait for the next interrupt.
		if (vn->rx.used[1] != vn->rx.last_used)
			(void)napi_schedule(napi);
	}
	return done;
}

void vnet_link_update(vnet *vn)
{
	u16 status = inw(vn->io + vn->config + 6);
	if (status & 1)
		netif_carrier_on(vn->dev);
	else
		netif_carrier_off(vn->dev);
}

irqreturn_t vnet_interrupt(int, void *data)
{
	vnet *vn = (vnet *)data;
	u8 isr = inb(vn->io + VIRTIO_ISR); // reading acknowledges
	if (!isr)
		return IRQ_NONE;
	if ((isr & 2) && vn->has_status)
		vnet_link_update(vn);
	if (isr & 1)
		(void)napi_schedule(&vn->napi);
	return IRQ_HANDLED;
}

// Takes the vectors back from the device before they are freed.
void vnet_release_msix_vectors(vnet *vn)
{
	outw(VIRTIO_MSI_NO_VECTOR, vn->io + VIRTIO_MSI_CONFIG_VECTOR);
	for (u16 q = 0; q < 2; q++) {
		outw(q, vn->io + VIRTIO_QUEUE_SEL);
		outw(VIRTIO_MSI_NO_VECTOR, vn->io + VIRTIO_MSI_QUEUE_VECTOR);
	}
}

irqreturn_t vnet_config_interrupt(int, void *data)
{
	vnet *vn = (vnet *)data;
	if (vn->has_status)
		vnet_link_update(vn);
	return IRQ_HANDLED;
}

irqreturn_t vnet_queue_interrupt(int, void *data)
{
	vnet *vn = (vnet *)data;
	(void)napi_schedule(&vn->napi);
	return IRQ_HANDLED;
}

// Binds vector 0 to configuration changes and vector 1 to both queues; 0, or
// an error with MSI-X off again so that the caller falls back to INTx.
int vnet_setup_msix(vnet *vn)
{
	struct msix_entry entries[2] = {{0, 0}, {0, 1}};
	if (int err = pci_enable_msix(vn->pdev, entries, 2); err)
		return err < 0 ? err : -ENOSPC;
	vn->irq_config = entries[0].vector;
	vn->irq_queues = entries[1].vector;
	int err = request_irq(vn->irq_config, vnet_config_interrupt, 0, "virtio_net-config", vn);
	if (err)
		goto disable;
	err = request_irq(vn->irq_queues, vnet_queue_interrupt, 0, "virtio_net-queues", vn);
	if (err)
		goto free_config;
	// The device answers a vector it cannot take with NO_VECTOR.
	outw(0, vn->io + VIRTIO_MSI_CONFIG_VECTOR);
	err = -EBUSY;
	if (inw(vn->io + VIRTIO_MSI_CONFIG_VECTOR) == VIRTIO_MSI_NO_VECTOR)
		goto unbind;
	for (u16 q = 0; q < 2; q++) {
		outw(q, vn->io + VIRTIO_QUEUE_SEL);
		outw(1, vn->io + VIRTIO_MSI_QUEUE_VECTOR);
		if (inw(vn->io + VIRTIO_MSI_QUEUE_VECTOR) == VIRTIO_MSI_NO_VECTOR)
			goto unbind;
	}
	vn->msix = true;
	vn->config = VIRTIO_CONFIG_MSIX;
	return 0;
unbind:
	vnet_release_msix_vectors(vn);
	free_irq(vn->irq_queues, vn);
free_config:
	free_irq(vn->irq_config, vn);
disable:
	pci_disable_msix(vn->pdev);
	return err;
}

int vnet_xmit(struct skbuff *skb, struct netdevice *dev)
{
	vnet *vn = (vnet *)netdev_priv(dev);
	spin_bh_guard g(vn->tx_lock);
	// Full: the packet stays the caller's, untouched.
	if (!vn->tx.num_free) {
		netif_stop_queue(dev);
		return NETDEV_TX_BUSY;
	}
	if (skb_headroom(skb) < hdr_len) {
		struct skbuff *n = skb_new(skb->len + hdr_len + 16, GFP_ATOMIC);
		if (!n) {
			dev->stats.tx_dropped++;
			kfree_skb(skb);
			return NETDEV_TX_OK;
		}
		skb_reserve_head(n, hdr_len + 16);
		memcpy(skb_put(n, skb->len), skb->data, skb->len);
		kfree_skb(skb);
		skb = n;
	}
	unsigned char *h = skb_push(skb, hdr_len);
	memset(h, 0, hdr_len);
	dma_addr_t dma = dma_map_single(&vn->pdev->dev, skb->data, skb->len, DMA_TO_DEVICE);
	if (dma_mapping_error(&vn->pdev->dev, dma)) {
		dev->stats.tx_dropped++;
		kfree_skb(skb);
		return NETDEV_TX_OK;
	}
	(void)vq_add(&vn->tx, skb, dma, skb->len, false); // room was checked above
	dev->stats.tx_packets++;
	dev->stats.tx_bytes += skb->len - hdr_len;
	dev->trans_start = jiffies;
	vq_kick(vn, &vn->tx);
	if (!vn->tx.num_free)
		netif_stop_queue(dev);
	return NETDEV_TX_OK;
}

void vnet_tx_timeout(struct netdevice *dev)
{
	dev->stats.tx_errors++;
	vnet *vn = (vnet *)netdev_priv(dev);
	tx_reap(vn);
}

int vnet_open(struct netdevice *dev)
{
	vnet *vn = (vnet *)netdev_priv(dev);
	if (vn->has_status)
		vnet_link_update(vn);
	netif_start_queue(dev);
	(void)napi_schedule(&vn->napi);
	return 0;
}

int vnet_stop(struct netdevice *dev)
{
	netif_stop_queue(dev);
	return 0;
}

void vnet_drvinfo(struct netdevice *dev, struct ethtool_drvinfo *info)
{
	vnet *vn = (vnet *)netdev_priv(dev);
	strlcpy(info->driver, "virtio_net", sizeof(info->driver));
	strlcpy(info->version, "1", sizeof(info->version));
	strlcpy(info->bus_info, vn->pdev->dev.bus_id, sizeof(info->bus_info));
}

const struct ethtool_ops vnet_ethtool_ops = {
	.get_drvinfo = vnet_drvinfo,
	.get_link = ethtool_op_get_link,
};

// After the device's reset, which also drops its vector bindings.
void vnet_free_irqs(vnet *vn)
{
	if (vn->msix) {
		free_irq(vn->irq_queues, vn);
		free_irq(vn->irq_config, vn);
		pci_disable_msix(vn->pdev);
		vn->msix = false;
	} else if (vn->intx) {
		free_irq(vn->pdev->irq, vn);
		vn->intx = false;
	}
}

// Enables the device and claims its legacy I/O window, both managed: the
// driver core lets go of them in reverse when probe fails or the driver
// goes. Only the legacy window: a modern-only device has no I/O BAR 0.
int vnet_enable(struct pci_dev *pdev)
{
	if (!(pdev->resource[0].flags & IORESOURCE_IO) || !pdev->resource[0].start)
		return -ENODEV;
	if (int err = pcim_enable_device(pdev); err)
		return err;
	if (int err = pcim_iomap_regions(pdev, 1 << 0, "virtio_net"); err)
		return err;
	pci_set_master(pdev);
	return 0;
}

// Resets the device, says a driver is here and takes the features this one
// knows of the ones offered; returns the agreed set.
u32 vnet_negotiate(vnet *vn)
{
	outb(0, vn->io + VIRTIO_STATUS);
	outb(STATUS_ACK | STATUS_DRIVER, vn->io + VIRTIO_STATUS);
	u32 features = inl(vn->io + VIRTIO_HOST_FEATURES) & (F_MAC | F_STATUS);
	outl(features, vn->io + VIRTIO_GUEST_FEATURES);
	return features;
}

// The receive and transmit rings, handed to the device; 0 or an error with
// what was set up left for vq_free.
int vnet_setup_queues(vnet *vn)
{
	if (int err = vq_setup(vn, &vn->rx, 0); err)
		return err;
	return vq_setup(vn, &vn->tx, 1);
}

// MSI-X vectors when the device takes them, else the shared line; 0 or an
// error with no handler left registered.
int vnet_setup_interrupts(vnet *vn)
{
	int err = vnet_setup_msix(vn);
	if (!err)
		return 0;
	dev_printk(KERN_INFO, &vn->pdev->dev, "virtio_net: MSI-X unavailable (%d), using INTx\n", err);
	err = request_irq(vn->pdev->irq, vnet_interrupt, IRQA_SHARED, "virtio_net", vn);
	if (err)
		return err;
	vn->intx = true;
	return 0;
}

// Reads the address (after the interrupts: MSI-X moves the configuration),
// fills the receive ring, tells the device the driver is ready, and
// registers the interface with its carrier computed.
int vnet_register(vnet *vn, u32 features)
{
	struct netdevice *dev = vn->dev;
	if (features & F_MAC) {
		for (int i = 0; i < ETH_ALEN; i++)
			dev->address[i] = inb(vn->io + vn->config + i);
	} else {
		static const u8 fallback[6] = {0x02, 0x51, 0x52, 0x00, 0x00, 0x01};
		memcpy(dev->address, fallback, 6);
	}
	memcpy(dev->perm_addr, dev->address, ETH_ALEN);
	dev->op_xmit = vnet_xmit;
	dev->op_open = vnet_open;
	dev->op_stop = vnet_stop;
	dev->op_tx_timeout = vnet_tx_timeout;
	dev->op_set_rx_mode = vnet_set_rx_mode;
	dev->watchdog_timeo = 5 * HZ;
	dev->ethtool_ops = &vnet_ethtool_ops;
	rx_refill(vn, GFP_KERNEL);
	outb(STATUS_ACK | STATUS_DRIVER | STATUS_DRIVER_OK, vn->io + VIRTIO_STATUS);
	// From no carrier to the device's word, so that the state is computed;
	// without the status feature the link is taken as up.
	vn->has_status = features & F_STATUS;
	netif_carrier_off(dev);
	if (vn->has_status)
		vnet_link_update(vn);
	else
		netif_carrier_on(dev);
	return register_netdev(dev);
}

int vnet_probe(struct pci_dev *pdev, const struct pci_id_entry *)
{
	if (int err = vnet_enable(pdev); err)
		return err;
	struct netdevice *dev = alloc_etherdev_mq(sizeof(vnet), 1);
	if (!dev)
		return -ENOMEM;
	vnet *vn = (vnet *)netdev_priv(dev);
	vn->dev = dev;
	vn->pdev = pdev;
	vn->io = (u16)pdev->resource[0].start;
	vn->config = VIRTIO_CONFIG;
	bh_spin_lock_init(&vn->tx_lock);
	dev->parent = &pdev->dev;
	vn->napi.poll = vnet_poll;
	vn->napi.weight = 64;
	INIT_LIST_HEAD(&vn->napi.poll_list);

	u32 features = vnet_negotiate(vn);
	int err = vnet_setup_queues(vn);
	if (!err)
		err = vnet_setup_interrupts(vn);
	if (!err)
		err = vnet_register(vn, features);
	if (err) {
		outb(STATUS_FAILED, vn->io + VIRTIO_STATUS);
		outb(0, vn->io + VIRTIO_STATUS);
		vnet_free_irqs(vn);
		vq_free(vn, &vn->tx);
		vq_free(vn, &vn->rx);
		free_netdev(dev);
		return err;
	}
	dev_set_drvdata(&pdev->dev, vn);
	return 0;
}

void vnet_remove(struct pci_dev *pdev)
{
	vnet *vn = (vnet *)dev_get_drvdata(&pdev->dev);
	struct netdevice *dev = vn->dev;
	unregister_netdev(dev);
	outb(0, vn->io + VIRTIO_STATUS); // reset: the device lets go of the rings
	vnet_free_irqs(vn);
	vq_free(vn, &vn->tx);
	vq_free(vn, &vn->rx);
	free_netdev(dev);
}

const struct pci_id_entry vnet_ids[] = {{0x1af4, 0x1000, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0}, {}};

struct pci_driver vnet_driver = {
	.name = "virtio_net",
	.id_list = vnet_ids,
	.probe = vnet_probe,
	.remove = vnet_remove,
};

int vnet_init(void) { return pci_register_driver(&vnet_driver); }

} // namespace

late_initcall(vnet_init);
