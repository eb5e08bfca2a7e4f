// The 8254x gigabit controller (8086:100e, QEMU's pc default): memory
// registers, legacy descriptor rings, one INTx line with the link-change
// cause, the receive filter from the address lists, frames handed up
// from the interrupt.
//
// Frames go up through netif_rx's backlog rather than a poll context of
// the driver's own, as virtio_net's do: the rings are freed at stop, and a
// poll context cannot yet be disabled and waited for, so a poll scheduled
// before stop could run on freed rings.
#include <quarn/etherdevice.h>
#include <quarn/ethtool.h>
#include <quarn/bug.h>
#include <quarn/delay.h>
#include <quarn/dma-mapping.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/iomap.h>
#include <quarn/irq.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/moduleparam.h>
#include <quarn/pci.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/sock.h>
#include <quarn/string.h>
#include <asm/io.h>

namespace {

enum : u32 {
	REG_CTRL = 0x0000,
	REG_STATUS = 0x0008,
	REG_ICR = 0x00c0,
	REG_IMS = 0x00d0,
	REG_IMC = 0x00d8,
	REG_RCTL = 0x0100,
	REG_TCTL = 0x0400,
	REG_TIPG = 0x0410,
	REG_RDBAL = 0x2800,
	REG_RDBAH = 0x2804,
	REG_RDLEN = 0x2808,
	REG_RDH = 0x2810,
	REG_RDT = 0x2818,
	REG_TDBAL = 0x3800,
	REG_TDBAH = 0x3804,
	REG_TDLEN = 0x3808,
	REG_TDH = 0x3810,
	REG_TDT = 0x3818,
	REG_MTA = 0x5200,
	REG_RAL0 = 0x5400,
	REG_RAH0 = 0x5404,
};
enum : u32 { CTRL_SLU = 1u << 6, CTRL_RST = 1u << 26 };
enum : u32 { STATUS_LU = 1u << 1 };
enum : u32 {
	RCTL_EN = 1u << 1,
	RCTL_UPE = 1u << 3,
	RCTL_MPE = 1u << 4,
	RCTL_BAM = 1u << 15,
	RCTL_SECRC = 1u << 26,
};
enum : u32 { TCTL_EN = 1u << 1, TCTL_PSP = 1u << 3 };
// Transmit control: retries before giving up on a collision (the collision
// threshold, bits 4..11) and the collision window in byte times (bits
// 12..21), at the values the manual gives for full duplex.
constexpr u32 TCTL_CT_SHIFT = 4, TCTL_COLD_SHIFT = 12;
constexpr u32 TCTL_CT_DEFAULT = 0x10, TCTL_COLD_FULL_DUPLEX = 0x40;
// Transmit inter-packet gap, in byte times: the gap itself (bits 0..9) and
// the two parts of the receive-to-transmit gap (bits 10..19, 20..29).
constexpr u32 TIPG_IPGR1_SHIFT = 10, TIPG_IPGR2_SHIFT = 20;
constexpr u32 TIPG_IPGT_COPPER = 10, TIPG_IPGR1_DEFAULT = 8, TIPG_IPGR2_DEFAULT = 6;
enum : u32 { ICR_TXDW = 1u << 0, ICR_LSC = 1u << 2, ICR_RXDMT0 = 1u << 4, ICR_RXO = 1u << 6, ICR_RXT0 = 1u << 7 };
enum : u8 { RXD_DD = 1, RXD_EOP = 2 };
enum : u8 { TXD_EOP = 1, TXD_IFCS = 2, TXD_RS = 8 };
enum : u8 { TXD_DD = 1 };

struct rx_desc {
	u64 addr;
	u16 length, csum;
	u8 status, errors;
	u16 special;
};
struct tx_desc {
	u64 addr;
	u16 length;
	u8 cso, cmd, status, css;
	u16 special;
};
static_assert(sizeof(rx_desc) == 16 && sizeof(tx_desc) == 16);

constexpr unsigned int e1000_ring_entries = 256;
constexpr unsigned int e1000_rx_buf_bytes = 2048;

struct e1000 {
	struct netdevice *dev;
	struct pci_dev *pdev;
	volatile u8 *regs;
	rx_desc *rx;
	tx_desc *tx;
	dma_addr_t rx_dma, tx_dma;
	struct skbuff *rx_skb[e1000_ring_entries], *tx_skb[e1000_ring_entries];
	dma_addr_t rx_map[e1000_ring_entries], tx_map[e1000_ring_entries];
	unsigned int rx_next; // the next descriptor the device fills
	unsigned int tx_next, tx_clean; // under tx_lock
	irq_spinlock_t tx_lock; // the transmit ring: the transmit path and the interrupt
};

// The test knob: while set, finished transmissions are never reaped.
int e1000_stop_reaping;
module_param_named(stop_reaping, e1000_stop_reaping, int, 0644);

u32 rd(e1000 *e, u32 reg) { return readl(e->regs + reg); }
void wr(e1000 *e, u32 reg, u32 v) { writel(v, e->regs + reg); }

// A fresh buffer in slot i; false, with the slot untouched, when none can
// be had or mapped.
bool rx_post(e1000 *e, unsigned int i, gfp_t gfp)
{
	struct skbuff *skb = skb_new(e1000_rx_buf_bytes + 2, gfp);
	if (!skb)
		return false;
	skb_reserve_head(skb, 2);
	dma_addr_t map = dma_map_single(&e->pdev->dev, skb->data, e1000_rx_buf_bytes, DMA_FROM_DEVICE);
	if (dma_mapping_error(&e->pdev->dev, map)) {
		kfree_skb(skb);
		return false;
	}
	e->rx_skb[i] = skb;
	e->rx_map[i] = map;
	e->rx[i] = {};
	e->rx[i].addr = map;
	return true;
}

void rx_handle(e1000 *e)
{
	struct netdevice *dev = e->dev;
	for (unsigned int budget = e1000_ring_entries; budget; budget--) {
		unsigned int i = e->rx_next;
		rx_desc *d = &e->rx[i];
		if (!(d->status & RXD_DD))
			break;
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
		struct skbuff *skb = e->rx_skb[i];
		dma_addr_t map = e->rx_map[i];
		unsigned int len = d->length;
		bool whole = d->status & RXD_EOP;
		u8 errors = d->errors; // before the slot is given a new buffer
		// The replacement first: without one the frame is dropped and its
		// buffer, still mapped, goes back to the device.
		if (rx_post(e, i, GFP_ATOMIC)) {
			dma_unmap_single(&e->pdev->dev, map, e1000_rx_buf_bytes, DMA_FROM_DEVICE);
		} else {
			dev->stats.rx_dropped++;
			e->rx[i] = {};
			e->rx[i].addr = map;
			skb = nullptr;
		}
		e->rx_next = (i + 1) % e1000_ring_entries;
		wr(e, REG_RDT, i);
		if (!skb)
			continue;
		// The device's length is checked before it sizes the packet.
		if (!whole || len < ETH_HLEN || len > ETH_FRAME_LEN || errors) {
			dev->stats.rx_errors++;
			if (!whole || len > ETH_FRAME_LEN || len < ETH_HLEN)
				dev->stats.rx_length_errors++;
			kfree_skb(skb);
			continue;
		}
		skb_put(skb, len);
		dev->stats.rx_packets++;
		dev->stats.rx_bytes += len;
		skb->protocol = eth_type_trans(skb, dev);
		if (skb->pkt_class == PACKET_MULTICAST)
			dev->stats.multicast++;
		dev->last_rx = jiffies;
		(void)netif_rx(skb);
	}
}

void tx_reap(e1000 *e)
{
	if (e1000_stop_reaping)
		return;
	irqsave_guard g(e->tx_lock);
	while (e->tx_clean != e->tx_next && (e->tx[e->tx_clean].status & TXD_DD)) {
		unsigned int i = e->tx_clean;
		dma_unmap_single(&e->pdev->dev, e->tx_map[i], e->tx_skb[i]->len, DMA_TO_DEVICE);
		dev_kfree_skb_irq(e->tx_skb[i]);
		e->tx_skb[i] = nullptr;
		e->tx_clean = (i + 1) % e1000_ring_entries;
	}
	if (netif_queue_stopped(e->dev) && (e->tx_next + 1) % e1000_ring_entries != e->tx_clean)
		netif_wake_queue(e->dev);
}

void link_update(e1000 *e)
{
	if (rd(e, REG_STATUS) & STATUS_LU)
		netif_carrier_on(e->dev);
	else
		netif_carrier_off(e->dev);
}

irqreturn_t e1000_interrupt(int, void *data)
{
	auto *e = (e1000 *)data;
	u32 icr = rd(e, REG_ICR); // reading clears
	if (!icr)
		return IRQ_NONE;
	if (icr & ICR_LSC)
		link_update(e);
	if (icr & (ICR_RXT0 | ICR_RXDMT0 | ICR_RXO))
		rx_handle(e);
	if (icr & ICR_TXDW)
		tx_reap(e);
	return IRQ_HANDLED;
}

int e1000_xmit(struct skbuff *skb, struct netdevice *dev)
{
	auto *e = (e1000 *)netdev_priv(dev);
	irqsave_guard g(e->tx_lock);
	unsigned int i = e->tx_next;
	if ((i + 1) % e1000_ring_entries == e->tx_clean) {
		netif_stop_queue(dev);
		return NETDEV_TX_BUSY;
	}
	dma_addr_t map = dma_map_single(&e->pdev->dev, skb->data, skb->len, DMA_TO_DEVICE);
	if (dma_mapping_error(&e->pdev->dev, map)) {
		dev->stats.tx_dropped++;
		dev_kfree_skb_any(skb);
		return NETDEV_TX_OK;
	}
	e->tx_skb[i] = skb;
	e->tx_map[i] = map;
	e->tx[i] = {};
	e->tx[i].addr = map;
	e->tx[i].length = (u16)skb->len;
	e->tx[i].cmd = TXD_EOP | TXD_IFCS | TXD_RS;
	dev->stats.tx_packets++;
	dev->stats.tx_bytes += skb->len;
	e->tx_next = (i + 1) % e1000_ring_entries;
	__atomic_thread_fence(__ATOMIC_RELEASE);
	wr(e, REG_TDT, e->tx_next);
	dev->trans_start = jiffies;
	if ((e->tx_next + 1) % e1000_ring_entries == e->tx_clean)
		netif_stop_queue(dev);
	return NETDEV_TX_OK;
}

// Unicast and multicast filters from the flags and the multicast list;
// the caller holds the address-list lock.
void e1000_set_rx_mode(struct netdevice *dev)
{
	auto *e = (e1000 *)netdev_priv(dev);
	u32 was = rd(e, REG_RCTL), rctl = was & ~(RCTL_UPE | RCTL_MPE);
	if (dev->flags & IFF_PROMISC)
		rctl |= RCTL_UPE | RCTL_MPE;
	else if (dev->flags & IFF_ALLMULTI)
		rctl |= RCTL_MPE;
	u32 mta[128] = {};
	for (struct dev_addr_entry *m = dev->mc_list; m; m = m->next) {
		if (m->addrlen != ETH_ALEN)
			continue;
		// The hash the filter uses with its default offset: bits 36..47.
		u32 hash = ((m->addr[4] >> 4) | ((u32)m->addr[5] << 4)) & 0xfff;
		mta[hash >> 5] |= 1u << (hash & 31);
	}
	for (int i = 0; i < 128; i++)
		wr(e, REG_MTA + 4 * i, mta[i]);
	// A write of the receive control, even an unchanged one, can hold
	// reception back for a while (a second on the emulated device).
	if (rctl != was)
		wr(e, REG_RCTL, rctl);
}

void e1000_write_address(e1000 *e)
{
	const u8 *a = e->dev->address;
	wr(e, REG_RAL0, a[0] | (a[1] << 8) | (a[2] << 16) | ((u32)a[3] << 24));
	wr(e, REG_RAH0, a[4] | (a[5] << 8) | (1u << 31));
}

int e1000_set_mac(struct netdevice *dev, void *addr)
{
	if (int err = ether_address_set(dev, addr); err)
		return err;
	e1000_write_address((e1000 *)netdev_priv(dev));
	return 0;
}

void free_rings(e1000 *e)
{
	for (unsigned int i = 0; i < e1000_ring_entries; i++) {
		if (e->rx_skb[i]) {
			dma_unmap_single(&e->pdev->dev, e->rx_map[i], e1000_rx_buf_bytes, DMA_FROM_DEVICE);
			kfree_skb(e->rx_skb[i]);
			e->rx_skb[i] = nullptr;
		}
		if (e->tx_skb[i]) {
			dma_unmap_single(&e->pdev->dev, e->tx_map[i], e->tx_skb[i]->len, DMA_TO_DEVICE);
			kfree_skb(e->tx_skb[i]);
			e->tx_skb[i] = nullptr;
		}
	}
	if (e->rx)
		dma_free_coherent(&e->pdev->dev, e1000_ring_entries * sizeof(rx_desc), e->rx, e->rx_dma);
	if (e->tx)
		dma_free_coherent(&e->pdev->dev, e1000_ring_entries * sizeof(tx_desc), e->tx, e->tx_dma);
	e->rx = nullptr;
	e->tx = nullptr;
}

void e1000_reset(e1000 *e)
{
	wr(e, REG_IMC, ~0u);
	wr(e, REG_RCTL, 0);
	wr(e, REG_TCTL, 0);
	wr(e, REG_CTRL, rd(e, REG_CTRL) | CTRL_RST);
	mdelay(1);
	wr(e, REG_IMC, ~0u);
	(void)rd(e, REG_ICR);
}

int e1000_open(struct netdevice *dev)
{
	auto *e = (e1000 *)netdev_priv(dev);
	e->rx = (rx_desc *)dma_alloc_coherent(&e->pdev->dev, e1000_ring_entries * sizeof(rx_desc), &e->rx_dma, GFP_KERNEL);
	e->tx = (tx_desc *)dma_alloc_coherent(&e->pdev->dev, e1000_ring_entries * sizeof(tx_desc), &e->tx_dma, GFP_KERNEL);
	int err = -ENOMEM;
	if (!e->rx || !e->tx)
		goto fail;
	memset(e->tx, 0, e1000_ring_entries * sizeof(tx_desc));
	for (unsigned int i = 0; i < e1000_ring_entries; i++)
		if (!rx_post(e, i, GFP_KERNEL))
			goto fail;
	e->rx_next = e->tx_next = e->tx_clean = 0;
	e1000_reset(e);
	wr(e, REG_CTRL, rd(e, REG_CTRL) | CTRL_SLU);
	e1000_write_address(e);
	wr(e, REG_RDBAL, (u32)e->rx_dma);
	wr(e, REG_RDBAH, (u32)(e->rx_dma >> 32));
	wr(e, REG_RDLEN, e1000_ring_entries * sizeof(rx_desc));
	wr(e, REG_RDH, 0);
	wr(e, REG_RDT, e1000_ring_entries - 1);
	wr(e, REG_TDBAL, (u32)e->tx_dma);
	wr(e, REG_TDBAH, (u32)(e->tx_dma >> 32));
	wr(e, REG_TDLEN, e1000_ring_entries * sizeof(tx_desc));
	wr(e, REG_TDH, 0);
	wr(e, REG_TDT, 0);
	wr(e, REG_TIPG,
	   TIPG_IPGT_COPPER | (TIPG_IPGR1_DEFAULT << TIPG_IPGR1_SHIFT) | (TIPG_IPGR2_DEFAULT << TIPG_IPGR2_SHIFT));
	wr(e, REG_TCTL,
	   TCTL_EN | TCTL_PSP | (TCTL_CT_DEFAULT << TCTL_CT_SHIFT) | (TCTL_COLD_FULL_DUPLEX << TCTL_COLD_SHIFT));
	wr(e, REG_RCTL, RCTL_EN | RCTL_BAM | RCTL_SECRC);
	err = request_irq(e->pdev->irq, e1000_interrupt, IRQA_SHARED, "e1000", e);
	if (err)
		goto fail_reset;
	wr(e, REG_IMS, ICR_TXDW | ICR_LSC | ICR_RXT0 | ICR_RXDMT0 | ICR_RXO);
	link_update(e);
	netif_start_queue(dev);
	return 0;
fail_reset:
	e1000_reset(e);
fail:
	free_rings(e);
	return err;
}

int e1000_stop(struct netdevice *dev)
{
	auto *e = (e1000 *)netdev_priv(dev);
	netif_stop_queue(dev);
	e1000_reset(e);
	free_irq(e->pdev->irq, e);
	free_rings(e);
	return 0;
}

void e1000_tx_timeout(struct netdevice *dev)
{
	dev->stats.tx_errors++;
	tx_reap((e1000 *)netdev_priv(dev));
}

void e1000_drvinfo(struct netdevice *dev, struct ethtool_drvinfo *info)
{
	auto *e = (e1000 *)netdev_priv(dev);
	strlcpy(info->driver, "e1000", sizeof(info->driver));
	strlcpy(info->version, "1", sizeof(info->version));
	strlcpy(info->bus_info, e->pdev->dev.bus_id, sizeof(info->bus_info));
}

const struct ethtool_ops e1000_ethtool_ops = {
	.get_drvinfo = e1000_drvinfo,
	.get_link = ethtool_op_get_link,
};

// Enables the device and maps its registers, both managed: the driver core
// unmaps and disables in reverse when probe fails or the driver goes.
int e1000_enable(struct pci_dev *pdev, volatile u8 **regs)
{
	struct resource *bar = &pdev->resource[0];
	if (!(bar->flags & IORESOURCE_MEM) || !bar->start || bar->end - bar->start + 1 < 0x20000)
		return -ENODEV;
	if (int err = pcim_enable_device(pdev); err)
		return err;
	if (int err = pcim_iomap_regions(pdev, 1 << 0, "e1000"); err)
		return err;
	*regs = (volatile u8 *)pcim_iomap_table(pdev)[0];
	pci_set_master(pdev);
	return 0;
}

// The address the EEPROM load put in the first receive-address pair.
void e1000_read_address(e1000 *e)
{
	struct netdevice *dev = e->dev;
	u32 ral = rd(e, REG_RAL0), rah = rd(e, REG_RAH0);
	for (int i = 0; i < 4; i++)
		dev->address[i] = (u8)(ral >> (8 * i));
	dev->address[4] = (u8)rah;
	dev->address[5] = (u8)(rah >> 8);
	memcpy(dev->perm_addr, dev->address, ETH_ALEN);
}

int e1000_probe(struct pci_dev *pdev, const struct pci_id_entry *)
{
	volatile u8 *regs;
	if (int err = e1000_enable(pdev, &regs); err)
		return err;
	struct netdevice *dev = alloc_etherdev_mq(sizeof(e1000), 1);
	if (!dev)
		return -ENOMEM;
	auto *e = (e1000 *)netdev_priv(dev);
	e->dev = dev;
	e->pdev = pdev;
	e->regs = regs;
	irq_spin_lock_init(&e->tx_lock);
	e1000_reset(e);
	e1000_read_address(e);
	dev->parent = &pdev->dev;
	dev->op_xmit = e1000_xmit;
	dev->op_open = e1000_open;
	dev->op_stop = e1000_stop;
	dev->op_set_rx_mode = e1000_set_rx_mode;
	dev->op_set_mac_address = e1000_set_mac;
	dev->op_tx_timeout = e1000_tx_timeout;
	dev->watchdog_timeo = 5 * HZ;
	dev->ethtool_ops = &e1000_ethtool_ops;
	// No carrier until the link is read at open; the rings and the
	// interrupt come with open too.
	netif_carrier_off(dev);
	if (int err = register_netdev(dev); err) {
		free_netdev(dev);
		return err;
	}
	dev_set_drvdata(&pdev->dev, e);
	return 0;
}

void e1000_remove(struct pci_dev *pdev)
{
	auto *e = (e1000 *)dev_get_drvdata(&pdev->dev);
	unregister_netdev(e->dev);
	free_netdev(e->dev);
}

const struct pci_id_entry e1000_ids[] = {{0x8086, 0x100e, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0}, {}};

struct pci_driver e1000_driver = {
	.name = "e1000",
	.id_list = e1000_ids,
	.probe = e1000_probe,
	.remove = e1000_remove,
};

int e1000_init(void) { return pci_register_driver(&e1000_driver); }

} // namespace

late_initcall(e1000_init);
