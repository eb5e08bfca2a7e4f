// AGP 3.5: the bridge's isochronous bandwidth, transactions and request
// queue divided among the AGP 3.0 cards behind it.
#include <quarn/agp_backend.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/pci.h>
#include <quarn/printk.h>
#include <quarn/slab.h>

// Shares the bridge's isochronous capacity and request queue among the display and multimedia
// functions on the PCI bus. Control enters at agp_3_5_enable, which collects one record per card
// and refuses the whole set if a card is not running in AGP 3.0 mode. The records then go to
// divide_isochronous, which sorts them, settles one payload size, checks bandwidth, transactions
// and queue slots against the bridge, and programs the cards. If a check fails,
// divide_asynchronous reuses the same records and splits only the queue. Bridge registers are read
// again where needed, not cached.
#define AGP_STATUS 0x04
#define AGP_COMMAND 0x08
#define AGP_NISTAT 0x0c
#define AGP_NICMD 0x20
#define AGPSTAT_ISOCH (1u << 17)

namespace {

// One card's share. maxbw, n and y are first read from the card's isochronous status;
// divide_isochronous then overwrites n and y with what the card is granted, and rq is filled in by
// whichever divider runs.
struct isoch_dev {
	struct pci_dev *dev;
	int cap;
	u32 maxbw, n, y, rq;
};

// Drops the read's error code: v starts at 0, so a read that stores nothing shows up as a register
// with no capabilities.
u32 cfg32(struct pci_dev *dev, int where)
{
	u32 v = 0;
	(void)pci_read_config_dword(dev, where, &v);
	return v;
}

// Bits 24-31 of the command word: the request queue the card may fill.
void set_rq(const struct isoch_dev &d)
{
	// Read, modify, write, so the low 24 bits survive. rq must fit in 8 bits; it does because both
	// dividers hand out exactly the bridge's own 8-bit depth in total.
	u32 cmd = cfg32(d.dev, d.cap + AGP_COMMAND);
	(void)pci_write_config_dword(d.dev, d.cap + AGP_COMMAND, (cmd & 0x00ffffffu) | d.rq << 24);
}

// Needs ndevs of at least 1, for it divides by it and indexes ndevs - 1. The sort puts the card
// with the largest bandwidth last, and that card receives the remainders. No card is written until
// the last check has passed.
int divide_isochronous(struct agp_bridge_data *bridge, struct isoch_dev *devs, int ndevs)
{
	struct pci_dev *td = bridge->dev;
	int tcap = bridge->capndx;
	// By bandwidth, smallest first; equals keep their order.
	for (int i = 1; i < ndevs; i++)
		for (int j = i; j > 0 && devs[j - 1].maxbw > devs[j].maxbw; j--) {
			struct isoch_dev tmp = devs[j];
			devs[j] = devs[j - 1];
			devs[j - 1] = tmp;
		}
	u32 tnistat = cfg32(td, tcap + AGP_NISTAT), tstatus = cfg32(td, tcap + AGP_STATUS);
	u32 t_maxbw = (tnistat >> 16) & 0xff, t_n, t_rq = (tstatus >> 24) & 0xff;
	// A single payload code serves everyone: the largest found on the bridge or on any card.
	u32 y = (tnistat >> 6) & 3, tot_bw = 0;
	for (int i = 0; i < ndevs; i++) {
		if (devs[i].y > y)
			y = devs[i].y;
		tot_bw += devs[i].maxbw;
	}
	if (tot_bw > t_maxbw) {
		dev_printk(KERN_ERR, &td->dev, "isochronous bandwidth required by AGP 3.0 devices exceeds that which is supported by the AGP 3.0 bridge!\n");
		return -ENODEV;
	}
	u32 tnicmd = cfg32(td, tcap + AGP_NICMD);
	(void)pci_write_config_dword(td, tcap + AGP_NICMD, (tnicmd & ~(3u << 6)) | y << 6);
	// Read only after the new payload code is written, so the count compared below is the one the
	// bridge reports under that code.
	t_n = (cfg32(td, tcap + AGP_NISTAT) >> 8) & 0xff;

	u32 tot_n = 0;
	for (int i = 0; i < ndevs; i++) {
		devs[i].y = y;
		// Bandwidth 12 with y = 2 gives 12 / 3 = 4 transactions per period; the division rounds
		// down.
		devs[i].n = devs[i].maxbw / (y + 1);
		tot_n += devs[i].n;
	}
	if (tot_n > t_n) {
		dev_printk(KERN_ERR, &td->dev, "number of isochronous transactions per period required by AGP 3.0 devices exceeds that which is supported by the AGP 3.0 bridge!\n");
		return -ENODEV;
	}
	// Comes before the slots are worked out, so that the last card's queue share also covers its
	// extra transactions. The check above keeps the subtraction from going below zero.
	devs[ndevs - 1].n += t_n - tot_n;

	// Slots needed for n transactions: n itself for y of 0 or 1, 2n for y = 2, 4n for y = 3.
	auto slots = [y](u32 n) { return y > 1 ? n << (y - 1) : n; };
	u32 rq_isoch = slots(t_n), tot_rq = 0;
	for (int i = 0; i < ndevs; i++) {
		devs[i].rq = slots(devs[i].n);
		tot_rq += devs[i].rq;
	}
	if (tot_rq > rq_isoch || rq_isoch > t_rq) {
		dev_printk(KERN_ERR, &td->dev, "number of request queue slots required by the isochronous bandwidth requested by AGP 3.0 devices exceeds the number provided by the AGP 3.0 bridge!\n");
		return -ENODEV;
	}
	// With t_rq = 32, t_n = 8, y = 2 and three cards, 16 slots are isochronous and 16 are left:
	// each card gets 5 more and the last one also the odd slot. The shares add up to t_rq.
	u32 rq_async = t_rq - rq_isoch, step = rq_async / (u32)ndevs;
	for (int i = 0; i < ndevs; i++)
		devs[i].rq += step;
	devs[ndevs - 1].rq += (rq_isoch - tot_rq) + rq_async % (u32)ndevs;

	for (int i = 0; i < ndevs; i++) {
		u32 mnicmd = cfg32(devs[i].dev, devs[i].cap + AGP_NICMD);
		mnicmd = (mnicmd & ~(0xffu << 8) & ~(3u << 6)) | devs[i].n << 8 | devs[i].y << 6;
		(void)pci_write_config_dword(devs[i].dev, devs[i].cap + AGP_NICMD, mnicmd);
		set_rq(devs[i]);
	}
	return 0;
}

void divide_asynchronous(struct agp_bridge_data *bridge, struct isoch_dev *devs, int ndevs)
{
	// Even shares with the remainder to the last card: a depth of 31 over two cards gives 15 and
	// 16.
	u32 t_rq = (cfg32(bridge->dev, bridge->capndx + AGP_STATUS) >> 24) & 0xff;
	for (int i = 0; i < ndevs; i++) {
		devs[i].rq = t_rq / (u32)ndevs + (i == ndevs - 1 ? t_rq % (u32)ndevs : 0);
		set_rq(devs[i]);
	}
}

bool is_agp_client_class(const struct pci_dev *dev)
{
	u32 base = dev->class_code >> 16;
	return base == 0x03 || base == 0x04;
}

} // namespace

// Returns 0 even when the isochronous split fails and the plain split takes its place; errors mean
// no isochronous support, no memory, or an unsuitable card.
extern "C" int agp_3_5_enable(struct agp_bridge_data *bridge)
{
	struct pci_dev *td = bridge->dev;
	if (!(cfg32(td, bridge->capndx + AGP_STATUS) & AGPSTAT_ISOCH))
		return -ENODEV;
	int ndevs = 0;
	struct pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)))
		if (is_agp_client_class(dev))
			ndevs++;
	// Leaving here also keeps a zero count away from the allocation and the divisions.
	if (!ndevs)
		return 0;
	auto *devs = (struct isoch_dev *)kcalloc((size_t)ndevs, sizeof(struct isoch_dev), GFP_KERNEL);
	if (!devs)
		return -ENOMEM;
	int found = 0, ret = 0;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
		// The bus is walked twice, to count and to fill, so a card appearing in between must not
		// run past the array. Continuing lets the walk finish and end with dev null.
		if (!is_agp_client_class(dev) || found == ndevs)
			continue;
		u16 status = 0;
		(void)pci_read_config_word(dev, PCI_STATUS, &status);
		int cap = (status & PCI_STATUS_CAP_LIST) ? pci_find_capability(dev, PCI_CAP_ID_AGP) : 0;
		if (!cap) {
			dev_printk(KERN_ERR, &td->dev, "woah!  Non-AGP device %s on secondary bus of AGP 3.5 bridge!\n",
				   pci_name(dev));
			ret = -ENODEV;
			break;
		}
		// The major version is the high nibble: 0x35 is 3.5 and passes, 0x20 is 2.0 and is
		// refused.
		u8 version = 0;
		(void)pci_read_config_byte(dev, cap + 2, &version);
		if ((version >> 4) < 3) {
			dev_printk(KERN_ERR, &td->dev, "woah!  AGP 2.0 device %s on secondary bus of AGP 3.5 bridge operating with AGP 3.0 electricals!\n",
				   pci_name(dev));
			ret = -ENODEV;
			break;
		}
		u32 mstatus = cfg32(dev, cap + AGP_STATUS);
		if (!(mstatus & AGPSTAT_MODE_3_0)) {
			dev_printk(KERN_ERR, &td->dev, "woah!  AGP 3.x device %s not operating in AGP 3.x mode on secondary bus of AGP 3.5 bridge operating with AGP 3.0 electricals!\n",
				   pci_name(dev));
			ret = -ENODEV;
			break;
		}
		u32 mnistat = cfg32(dev, cap + AGP_NISTAT);
		devs[found++] = {dev, cap, (mnistat >> 16) & 0xff, (mnistat >> 8) & 0xff, (mnistat >> 6) & 3, 0};
	}
	// A break above leaves the loop still holding a reference to the refused card; it is dropped
	// only after the message has used its name.
	pci_dev_put(dev);
	if (!ret && found) {
		if (divide_isochronous(bridge, devs, found)) {
			dev_printk(KERN_INFO, &td->dev, "something bad happened setting up isochronous xfers; falling back to non-isochronous xfer mode\n");
			divide_asynchronous(bridge, devs, found);
		}
	}
	kfree(devs);
	return ret;
}
EXPORT_SYMBOL(agp_3_5_enable);
