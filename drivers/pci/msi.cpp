// MSI and MSI-X: switching a function from its INTx pin to message
// interrupts and back, masking single vectors and writing their messages.
#include <quarn/pci.h>
#include <quarn/msi.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/irq.h>
#include <quarn/slab.h>
#include <asm/io.h>
#include <asm/ioremap.h>

// Moves a device between its INTx pin and message interrupts. Enabling checks that messages are
// allowed, builds one msi_desc per vector on dev->msi_descs, lets the architecture code assign
// interrupts, then turns INTx off and the capability on. Shutdown reverses the switch, and
// pci_free_msi_descs releases the descriptors. Each descriptor also remembers its last message and
// mask state, from which pci_restore_msi_state rewrites the registers. MSI and MSI-X exclude each
// other on one device.
#define PCI_MSI_FLAGS_QMASK 0x000e
#define PCI_MSI_FLAGS_QSIZE 0x0070
#define PCI_MSI_FLAGS_64BIT 0x0080
#define PCI_MSI_FLAGS_MASKBIT 0x0100
#define PCI_MSI_ADDRESS_LO 4
#define PCI_MSI_ADDRESS_HI 8
// The optional upper address half pushes what follows it back by four bytes: data moves from 8 to
// 12 and the mask from 12 to 16.
#define PCI_MSI_DATA_32 8
#define PCI_MSI_DATA_64 12
#define PCI_MSI_MASK_32 12
#define PCI_MSI_MASK_64 16
#define PCI_MSIX_FLAGS 2
#define PCI_MSIX_FLAGS_QSIZE 0x07ff
#define PCI_MSIX_FLAGS_MASKALL 0x4000
#define PCI_MSIX_TABLE 4
#define PCI_MSIX_FLAGS_BIRMASK 0x7
// An entry holds the address halves at 0 and 4, the data at 8 and the control word, with its mask
// bit, at 12.
#define PCI_MSIX_ENTRY_SIZE 16
#define PCI_MSIX_ENTRY_VECTOR_CTRL 12

constinit int pci_msi_allowed = 1;
EXPORT_SYMBOL(pci_msi_allowed);

// This also turns the shutdown and disable calls into no-ops, so it must come before a device has
// vectors on.
extern "C" void pci_msi_forbid_all(void) { pci_msi_allowed = 0; }
EXPORT_SYMBOL(pci_msi_forbid_all);

// Null for a number out of range and for an interrupt without a message descriptor.
static struct msi_desc *msi_of(unsigned int irq) { return irq < NR_IRQS ? irq_desc[irq].msi_desc : nullptr; }

static void msi_set_enable(struct pci_dev *dev, int pos, bool on)
{
	u16 control = 0;
	(void)pci_read_config_word(dev, pos + PCI_MSI_FLAGS, &control);
	control = on ? (u16)(control | PCI_MSI_FLAGS_ENABLE) : (u16)(control & ~PCI_MSI_FLAGS_ENABLE);
	(void)pci_write_config_word(dev, pos + PCI_MSI_FLAGS, control);
}

static void msix_set_enable(struct pci_dev *dev, int pos, bool on)
{
	u16 control = 0;
	(void)pci_read_config_word(dev, pos + PCI_MSIX_FLAGS, &control);
	control = on ? (u16)(control | PCI_MSIX_FLAGS_ENABLE) : (u16)(control & ~PCI_MSIX_FLAGS_ENABLE);
	(void)pci_write_config_word(dev, pos + PCI_MSIX_FLAGS, control);
}

// Some functions keep signalling INTx when its disable bit is set.
static void msi_intx(struct pci_dev *dev, int enable)
{
	if (!(dev->quirk_flags & PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG))
		pci_intx(dev, enable);
}

static volatile u8 *msix_entry_of(struct msi_desc *e)
{
	// The mapping starts at entry 0 of the table, so entry 3 lies 48 bytes in.
	return (volatile u8 *)e->mask_ref + (size_t)e->msi_attrib.table_index * PCI_MSIX_ENTRY_SIZE;
}

// 1 when the entry can be masked (and now is as flag says), else 0.
extern "C" int msi_mask_update(unsigned int irq, u32 mask, u32 flag)
{
	struct msi_desc *e = msi_of(irq);
	BUG_ON(!e || !e->dev);
	switch (e->msi_attrib.type) {
	case PCI_CAP_ID_MSI_TYPE: {
		if (!e->msi_attrib.can_mask)
			return 0;
		// For MSI, mask_ref holds a configuration-space offset; for MSI-X it is the mapped table.
		int pos = (int)(unsigned long)e->mask_ref;
		u32 bits = 0;
		(void)pci_read_config_dword(e->dev, pos, &bits);
		// Changes only the bits in mask: bits 0xf0 with mask 1 and flag 1 become 0xf1.
		bits = (bits & ~mask) | (flag & mask);
		(void)pci_write_config_dword(e->dev, pos, bits);
		break;
	}
	case PCI_CAP_ID_MSIX_TYPE: {
		volatile u8 *ent = msix_entry_of(e);
		// The whole control word is written, so mask plays no part here. The read after it pushes
		// the posted write out to the device.
		writel(flag, ent + PCI_MSIX_ENTRY_VECTOR_CTRL);
		(void)readl(ent + PCI_MSIX_ENTRY_VECTOR_CTRL);
		break;
	}
	default:
		BUG();
	}
	// Kept so that pci_restore_msi_state can bring back the same setting.
	e->msi_attrib.masked = !!flag;
	return 1;
}

// Posted table writes reach the device before what follows.
extern "C" void msix_flush(unsigned int irq)
{
	struct msi_desc *e = msi_of(irq);
	if (e && e->msi_attrib.type == PCI_CAP_ID_MSIX_TYPE)
		(void)readl(msix_entry_of(e) + PCI_MSIX_ENTRY_VECTOR_CTRL);
}

extern "C" void msi_vector_mask(unsigned int irq) { (void)msi_mask_update(irq, 1, 1); }
extern "C" void msi_vector_unmask(unsigned int irq) { (void)msi_mask_update(irq, 1, 0); }

extern "C" void read_msi_msg(unsigned int irq, struct msi_msg *msg)
{
	struct msi_desc *e = msi_of(irq);
	if (e->msi_attrib.type == PCI_CAP_ID_MSI_TYPE) {
		int pos = e->msi_attrib.pos;
		(void)pci_read_config_dword(e->dev, pos + PCI_MSI_ADDRESS_LO, &msg->address_lo);
		// MSI data is 16 bits wide, so it is read as a word and widened; MSI-X stores a full 32
		// bits.
		u16 data = 0;
		if (e->msi_attrib.addr64) {
			(void)pci_read_config_dword(e->dev, pos + PCI_MSI_ADDRESS_HI, &msg->address_hi);
			(void)pci_read_config_word(e->dev, pos + PCI_MSI_DATA_64, &data);
		} else {
			msg->address_hi = 0;
			(void)pci_read_config_word(e->dev, pos + PCI_MSI_DATA_32, &data);
		}
		msg->data = data;
	} else {
		volatile u8 *ent = msix_entry_of(e);
		msg->address_lo = readl(ent);
		msg->address_hi = readl(ent + 4);
		msg->data = readl(ent + 8);
	}
}

extern "C" void write_msi_msg(unsigned int irq, struct msi_msg *msg)
{
	struct msi_desc *e = msi_of(irq);
	if (e->msi_attrib.type == PCI_CAP_ID_MSI_TYPE) {
		int pos = e->msi_attrib.pos;
		(void)pci_write_config_dword(e->dev, pos + PCI_MSI_ADDRESS_LO, msg->address_lo);
		if (e->msi_attrib.addr64) {
			(void)pci_write_config_dword(e->dev, pos + PCI_MSI_ADDRESS_HI, msg->address_hi);
			(void)pci_write_config_word(e->dev, pos + PCI_MSI_DATA_64, (u16)msg->data);
		} else {
			(void)pci_write_config_word(e->dev, pos + PCI_MSI_DATA_32, (u16)msg->data);
		}
	} else {
		volatile u8 *ent = msix_entry_of(e);
		writel(msg->address_lo, ent);
		writel(msg->address_hi, ent + 4);
		writel(msg->data, ent + 8);
	}
	// Remembered because the registers may lose it; the restore code writes this copy back.
	e->msg = *msg;
}

static struct msi_desc *alloc_msi_entry(struct pci_dev *dev)
{
	auto *e = (struct msi_desc *)kzalloc(sizeof(struct msi_desc), GFP_KERNEL);
	if (e) {
		INIT_LIST_HEAD(&e->list);
		e->dev = dev;
	}
	return e;
}

// Shared by both enable calls. Zero means allowed, and the capability is then known to exist, so
// the callers look up its position without testing it.
static int pci_msi_check_device(struct pci_dev *dev, int nvec, int type)
{
	if (!pci_msi_allowed || !pci_msi_enable || !dev || dev->msi_forbidden)
		return -EINVAL;
	if (nvec < 1)
		return -ERANGE;
	// One bridge that cannot pass messages rules them out for everything below it, so the whole
	// path to the root is checked.
	for (struct pci_bus *bus = dev->bus; bus; bus = bus->parent)
		if (bus->bus_restrictions & PCI_BUS_FLAGS_NO_MSI)
			return -EINVAL;
	if (!pci_find_capability(dev, type))
		return -EINVAL;
	return 0;
}

// Stops at the first failure. Descriptors served before it keep their irq, which pci_enable_msix
// counts afterwards.
static int arch_setup_msi_irqs(struct pci_dev *dev)
{
	struct msi_desc *e;
	list_for_each_entry(e, &dev->msi_descs, list) {
		if (int ret = arch_setup_msi_irq(dev, e); ret < 0)
			return ret;
	}
	return 0;
}

// Frees every descriptor; their interrupts must have no handler left.
extern "C" void pci_free_msi_descs(struct pci_dev *dev)
{
	struct msi_desc *e, *n;
	// Checked for the whole list before anything is freed, so a handler still in place stops the
	// kernel with the descriptors intact.
	list_for_each_entry(e, &dev->msi_descs, list) {
		if (e->irq)
			BUG_ON(irq_desc[e->irq].action);
	}
	list_for_each_entry_safe(e, n, &dev->msi_descs, list) {
		// Zero means setup never reached this descriptor.
		if (e->irq)
			arch_teardown_msi_irq(e->irq);
		if (e->msi_attrib.type == PCI_CAP_ID_MSIX_TYPE) {
			writel(1, msix_entry_of(e) + PCI_MSIX_ENTRY_VECTOR_CTRL);
			// The descriptors share one mapping, so it must outlive the mask write of the last
			// one.
			if (list_is_last(&e->list, &dev->msi_descs))
				iounmap(e->mask_ref);
		}
		list_del(&e->list);
		kfree(e);
	}
}

// A device going away with its vectors still on.
extern "C" void pci_msi_free_vectors(struct pci_dev *dev)
{
	if (pci_msi_allowed && (dev->msi_on || dev->msix_on))
		pci_free_msi_descs(dev);
}

extern "C" int pci_enable_msi(struct pci_dev *dev)
{
	if (int ret = pci_msi_check_device(dev, 1, PCI_CAP_ID_MSI); ret)
		return ret;
	WARN_ON(!!dev->msi_on);
	if (dev->msix_on) {
		dev_printk(KERN_INFO, &dev->dev, "can't enable MSI (MSI-X already enabled)\n");
		return -EINVAL;
	}
	int pos = pci_find_capability(dev, PCI_CAP_ID_MSI);
	// Kept off while address, data and mask are incomplete, so no message goes out half
	// configured.
	msi_set_enable(dev, pos, false);
	u16 control = 0;
	(void)pci_read_config_word(dev, pos + PCI_MSI_FLAGS, &control);
	struct msi_desc *e = alloc_msi_entry(dev);
	if (!e)
		return -ENOMEM;
	e->msi_attrib.type = PCI_CAP_ID_MSI_TYPE;
	e->msi_attrib.addr64 = !!(control & PCI_MSI_FLAGS_64BIT);
	e->msi_attrib.can_mask = !!(control & PCI_MSI_FLAGS_MASKBIT);
	e->msi_attrib.masked = 1;
	e->msi_attrib.pos = (u8)pos;
	e->msi_attrib.intx_irq = dev->irq;
	if (e->msi_attrib.can_mask) {
		int mask_pos = pos + (e->msi_attrib.addr64 ? PCI_MSI_MASK_64 : PCI_MSI_MASK_32);
		e->mask_ref = (void *)(unsigned long)mask_pos;
		// The field is the base-2 logarithm of the supported vectors: 3 means 8 vectors and mask
		// 0xff. From 32 up the mask is all ones, as a 32-bit shift by 32 is undefined.
		u32 n = 1u << ((control & PCI_MSI_FLAGS_QMASK) >> 1);
		u32 bits = n >= 32 ? ~0u : (1u << n) - 1;
		u32 cur = 0;
		(void)pci_read_config_dword(dev, mask_pos, &cur);
		(void)pci_write_config_dword(dev, mask_pos, cur | bits);
		e->msi_attrib.mask_bits_used = bits;
	}
	// Linked before the architecture setup, which walks this list, and so that the failure path
	// can free it.
	list_add_tail(&e->list, &dev->msi_descs);
	if (int ret = arch_setup_msi_irqs(dev); ret) {
		pci_free_msi_descs(dev);
		return ret;
	}
	// INTx goes off before messages go on, so the device does not signal both ways.
	msi_intx(dev, 0);
	msi_set_enable(dev, pos, true);
	dev->msi_on = 1;
	// Drivers request dev->irq, so it now names the vector. The pin's number waits in intx_irq
	// until shutdown.
	dev->irq = e->irq;
	return 0;
}
EXPORT_SYMBOL(pci_enable_msi);

// Puts the device back on its pin but keeps the descriptors; pci_disable_msi frees them too. With
// MSI off it does nothing, so repeated calls do no harm.
extern "C" void pci_msi_shutdown(struct pci_dev *dev)
{
	if (!pci_msi_allowed || !dev || !dev->msi_on)
		return;
	int pos = pci_find_capability(dev, PCI_CAP_ID_MSI);
	msi_set_enable(dev, pos, false);
	msi_intx(dev, 1);
	dev->msi_on = 0;
	if (list_empty(&dev->msi_descs))
		return;
	struct msi_desc *e = list_first_entry(&dev->msi_descs, struct msi_desc, list);
	// A reset must find the vectors unmasked.
	if (e->msi_attrib.can_mask) {
		u32 cur = 0;
		int mask_pos = (int)(unsigned long)e->mask_ref;
		(void)pci_read_config_dword(dev, mask_pos, &cur);
		(void)pci_write_config_dword(dev, mask_pos, cur & ~e->msi_attrib.mask_bits_used);
	}
	// Must happen before the descriptor is freed, since it holds the saved number.
	if (e->msi_attrib.type == PCI_CAP_ID_MSI_TYPE)
		dev->irq = e->msi_attrib.intx_irq;
}

extern "C" void pci_disable_msi(struct pci_dev *dev)
{
	if (!pci_msi_allowed || !dev || !dev->msi_on)
		return;
	pci_msi_shutdown(dev);
	if (list_empty(&dev->msi_descs))
		return;
	struct msi_desc *e = list_first_entry(&dev->msi_descs, struct msi_desc, list);
	if (e->msi_attrib.type == PCI_CAP_ID_MSI_TYPE)
		pci_free_msi_descs(dev);
}
EXPORT_SYMBOL(pci_disable_msi);

// Returns 0 with a vector filled in for each entry, a negative error, or a positive count of
// interrupts that could be set up, which a driver can use to retry with fewer. After a nonzero
// result no vectors remain.
extern "C" int pci_enable_msix(struct pci_dev *dev, struct msix_entry *entries, int nvec)
{
	if (!entries)
		return -EINVAL;
	if (int ret = pci_msi_check_device(dev, nvec, PCI_CAP_ID_MSIX); ret)
		return ret;
	int pos = pci_find_capability(dev, PCI_CAP_ID_MSIX);
	u16 control = 0;
	(void)pci_read_config_word(dev, pos + PCI_MSIX_FLAGS, &control);
	// The register stores the table size minus one: 0x007 means 8 entries.
	int nr_entries = (control & PCI_MSIX_FLAGS_QSIZE) + 1;
	if (nvec > nr_entries)
		return -EINVAL;
	// The caller may pick table entries in any order, but each must exist and appear once; two
	// descriptors on one entry would overwrite each other's message.
	for (int i = 0; i < nvec; i++) {
		if (entries[i].entry >= nr_entries)
			return -EINVAL;
		for (int j = i + 1; j < nvec; j++)
			if (entries[i].entry == entries[j].entry)
				return -EINVAL;
	}
	WARN_ON(!!dev->msix_on);
	if (dev->msi_on) {
		dev_printk(KERN_INFO, &dev->dev, "can't enable MSI-X (MSI IRQ already assigned)\n");
		return -EINVAL;
	}
	msix_set_enable(dev, pos, false);
	u32 table_offset = 0;
	(void)pci_read_config_dword(dev, pos + PCI_MSIX_TABLE, &table_offset);
	// The low three bits choose the BAR and the rest is the offset in it: 0x2003 is offset 0x2000
	// in BAR 3.
	int bir = (int)(table_offset & PCI_MSIX_FLAGS_BIRMASK);
	u64 phys = dev->resource[bir].start + (table_offset & ~(u32)PCI_MSIX_FLAGS_BIRMASK);
	void *base = ioremap_nocache((unsigned long)phys, (unsigned long)nr_entries * PCI_MSIX_ENTRY_SIZE);
	if (!base)
		return -ENOMEM;
	for (int i = 0; i < nvec; i++) {
		struct msi_desc *e = alloc_msi_entry(dev);
		if (!e) {
			// Freeing the last descriptor also unmaps the table, so the mapping is dropped
			// directly only when no descriptor owns it yet.
			if (list_empty(&dev->msi_descs))
				iounmap(base);
			else
				pci_free_msi_descs(dev);
			return -ENOMEM;
		}
		e->msi_attrib.type = PCI_CAP_ID_MSIX_TYPE;
		e->msi_attrib.addr64 = 1;
		e->msi_attrib.can_mask = 1;
		e->msi_attrib.masked = 1;
		e->msi_attrib.table_index = entries[i].entry;
		e->msi_attrib.intx_irq = dev->irq;
		e->msi_attrib.pos = (u8)pos;
		e->mask_ref = base;
		list_add_tail(&e->list, &dev->msi_descs);
	}
	if (int ret = arch_setup_msi_irqs(dev); ret < 0) {
		// Counted before the free below, which destroys the descriptors along with their irq
		// numbers.
		int avail = 0;
		struct msi_desc *e;
		list_for_each_entry(e, &dev->msi_descs, list)
			if (e->irq)
				avail++;
		pci_free_msi_descs(dev);
		return avail > 0 ? avail : ret;
	}
	int i = 0;
	struct msi_desc *e;
	// Descriptors were appended in the order of entries, so walking the list matches each vector
	// to its request.
	list_for_each_entry(e, &dev->msi_descs, list)
		entries[i++].vector = (u16)e->irq;
	msi_intx(dev, 0);
	msix_set_enable(dev, pos, true);
	dev->msix_on = 1;
	return 0;
}
EXPORT_SYMBOL(pci_enable_msix);

// dev->irq needs no restoring here, because enabling MSI-X leaves it unchanged.
extern "C" void pci_msix_shutdown(struct pci_dev *dev)
{
	if (!pci_msi_allowed || !dev || !dev->msix_on)
		return;
	msix_set_enable(dev, pci_find_capability(dev, PCI_CAP_ID_MSIX), false);
	msi_intx(dev, 1);
	dev->msix_on = 0;
}

extern "C" void pci_disable_msix(struct pci_dev *dev)
{
	if (!pci_msi_allowed || !dev || !dev->msix_on)
		return;
	pci_msix_shutdown(dev);
	pci_free_msi_descs(dev);
}
EXPORT_SYMBOL(pci_disable_msix);

// Rewrites the registers from the descriptors after the device has lost them. Both parts keep the
// capability off while messages and masks are written and turn it on last.
extern "C" void pci_restore_msi_state(struct pci_dev *dev)
{
	if (dev->msi_on) {
		int pos = pci_find_capability(dev, PCI_CAP_ID_MSI);
		// While MSI is on, dev->irq is the vector, which leads to its descriptor.
		struct msi_desc *e = msi_of(dev->irq);
		msi_intx(dev, 0);
		msi_set_enable(dev, pos, false);
		write_msi_msg(dev->irq, &e->msg);
		if (e->msi_attrib.can_mask)
			(void)msi_mask_update(dev->irq, e->msi_attrib.mask_bits_used, e->msi_attrib.masked ? ~0u : 0);
		u16 control = 0;
		(void)pci_read_config_word(dev, pos + PCI_MSI_FLAGS, &control);
		// Clearing the size field asks for a single message, matching the one vector set up by
		// pci_enable_msi.
		control = (u16)((control & ~PCI_MSI_FLAGS_QSIZE) | PCI_MSI_FLAGS_ENABLE);
		(void)pci_write_config_word(dev, pos + PCI_MSI_FLAGS, control);
	}
	if (dev->msix_on) {
		BUG_ON(list_empty(&dev->msi_descs));
		int pos = pci_find_capability(dev, PCI_CAP_ID_MSIX);
		msi_intx(dev, 0);
		msix_set_enable(dev, pos, false);
		struct msi_desc *e;
		list_for_each_entry(e, &dev->msi_descs, list) {
			write_msi_msg(e->irq, &e->msg);
			(void)msi_mask_update(e->irq, 1, e->msi_attrib.masked);
		}
		u16 control = 0;
		(void)pci_read_config_word(dev, pos + PCI_MSIX_FLAGS, &control);
		// The function-wide mask is lifted along with enabling, so the masks just restored for the
		// single entries decide what gets through.
		control = (u16)((control & ~PCI_MSIX_FLAGS_MASKALL) | PCI_MSIX_FLAGS_ENABLE);
		(void)pci_write_config_word(dev, pos + PCI_MSIX_FLAGS, control);
	}
}
EXPORT_SYMBOL(pci_restore_msi_state);
