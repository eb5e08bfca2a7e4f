// BAR mappings as I/O cookies, their managed forms, managed enabling and
// the DMA masks of PCI functions.
#include <quarn/iomap.h>
#include <quarn/bug.h>
#include <quarn/devres.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/msi.h>
#include <quarn/pci.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <asm/ioremap.h>

namespace {

// Hands out BAR mappings as cookies and ties mappings, region claims and device enabling to the
// device's devres list, so that they are undone when the driver detaches. The managed calls do
// their mapping through pci_iomap and pci_iounmap and keep the cookies in a per-device table,
// itself a devres record. A second record, made by pcim_enable_device, holds the flags that
// pcim_release acts on. Devres finds a record by its release function, so that function doubles as
// the record's type. The DMA mask setters stand apart from all this.
constexpr int PCIM_IOMAP_MAX = 6;

struct pcim_iomap_devres {
	// Indexed by BAR number; null means not mapped through the managed calls. Devres memory
	// arrives zeroed, so a new table starts empty.
	void *table[PCIM_IOMAP_MAX];
};

// Ends are inclusive: 0xf0000000 to 0xf0000fff is 0x1000 bytes. Without the zero test an unset BAR
// would count as one byte long.
u64 bar_len(const struct resource *r) { return (r->start == 0 && r->end == 0) ? 0 : r->end - r->start + 1; }


} // namespace

extern "C" void *pci_iomap(struct pci_dev *dev, int bar, unsigned long maxlen)
{
	if (bar < 0 || bar >= PCIM_IOMAP_MAX)
		return nullptr;
	struct resource *r = &dev->resource[bar];
	u64 start = r->start, len = bar_len(r);
	if (!len || !start)
		return nullptr;
	// A maxlen of 0 maps the whole BAR, and one above its length does not extend it.
	if (maxlen && len > maxlen)
		len = maxlen;
	if (r->flags & IORESOURCE_IO)
		return ioport_map(start, len);
	if (r->flags & IORESOURCE_MEM)
		return ioremap_nocache(start, len);
	return nullptr;
}

extern "C" void pci_iounmap(struct pci_dev *, void *addr)
{
	unsigned long a = (unsigned long)addr;
	// Cookies above 0x10000 and below 0x40000 stand for ports and need no unmapping, so they pass
	// silently. Lower values, null included, are reported.
	if (a >= 0x40000ul)
		iounmap(addr);
	else if (a <= 0x10000ul)
		printk(KERN_ERR "Bad IO access at port %#lx (%s)\n", a, "");
}

namespace {

void devm_ioremap_release(struct device *, void *res) { iounmap(*static_cast<void **>(res)); }
void devm_ioport_map_release(struct device *, void *res) { ioport_unmap(*static_cast<void **>(res)); }
int devm_match_addr(struct device *, void *res, void *match) { return *static_cast<void **>(res) == match; }

} // namespace

extern "C" void *devm_ioremap(struct device *dev, u64 offset, unsigned long size)
{
	// The record is allocated before the mapping, so nothing can fail once the mapping exists.
	auto **ptr = (void **)devres_alloc(devm_ioremap_release, sizeof(void *), GFP_KERNEL);
	if (!ptr)
		return nullptr;
	void *addr = ioremap_nocache(offset, size);
	if (!addr) {
		devres_free(ptr);
		return nullptr;
	}
	*ptr = addr;
	devres_add(dev, ptr);
	return addr;
}
EXPORT_SYMBOL(devm_ioremap);

extern "C" void *devm_ioremap_nocache(struct device *dev, u64 offset, unsigned long size)
{
	return devm_ioremap(dev, offset, size);
}
EXPORT_SYMBOL(devm_ioremap_nocache);

extern "C" void devm_iounmap(struct device *dev, void *addr)
{
	iounmap(addr);
	// devres_destroy drops the record without running its release function, hence the explicit
	// unmapping. A nonzero result means no record for addr was found on this device.
	if (devres_destroy(dev, devm_ioremap_release, devm_match_addr, addr))
		warn_on_slowpath("lib/devres", 83);
}
EXPORT_SYMBOL(devm_iounmap);

extern "C" void *devm_ioport_map(struct device *dev, unsigned long port, unsigned int nr)
{
	auto **ptr = (void **)devres_alloc(devm_ioport_map_release, sizeof(void *), GFP_KERNEL);
	if (!ptr)
		return nullptr;
	void *addr = ioport_map(port, nr);
	if (!addr) {
		devres_free(ptr);
		return nullptr;
	}
	*ptr = addr;
	devres_add(dev, ptr);
	return addr;
}
EXPORT_SYMBOL(devm_ioport_map);

extern "C" void devm_ioport_unmap(struct device *dev, void *addr)
{
	ioport_unmap(addr);
	if (devres_destroy(dev, devm_ioport_map_release, devm_match_addr, addr))
		warn_on_slowpath("lib/devres", 143);
}
EXPORT_SYMBOL(devm_ioport_unmap);

namespace {

void pcim_iomap_release(struct device *gendev, void *res)
{
	struct pci_dev *dev = to_pci_dev(gendev);
	auto *this_ = static_cast<pcim_iomap_devres *>(res);
	// Slots cleared by pcim_iounmap are null here, so those mappings are not undone twice.
	for (int i = 0; i < PCIM_IOMAP_MAX; i++)
		if (this_->table[i])
			pci_iounmap(dev, this_->table[i]);
}

} // namespace

extern "C" void **pcim_iomap_table(struct pci_dev *pdev)
{
	auto *dr = (pcim_iomap_devres *)devres_find(&pdev->dev, pcim_iomap_release, nullptr, nullptr);
	if (dr)
		return dr->table;
	auto *new_dr = (pcim_iomap_devres *)devres_alloc(pcim_iomap_release, sizeof(pcim_iomap_devres), GFP_KERNEL);
	if (!new_dr)
		return nullptr;
	// If a table was added since the lookup, devres_get frees new_dr and returns that one, so
	// new_dr must not be used after this.
	dr = (pcim_iomap_devres *)devres_get(&pdev->dev, new_dr, nullptr, nullptr);
	return dr->table;
}

extern "C" void *pcim_iomap(struct pci_dev *pdev, int bar, unsigned long maxlen)
{
	if (bar < 0 || bar >= PCIM_IOMAP_MAX)
		return nullptr;
	void **tbl = pcim_iomap_table(pdev);
	// A second mapping would overwrite the first cookie, so a BAR already mapped also gives null.
	if (!tbl || tbl[bar])
		return nullptr;
	tbl[bar] = pci_iomap(pdev, bar, maxlen);
	return tbl[bar];
}

extern "C" void pcim_iounmap(struct pci_dev *pdev, void *addr)
{
	pci_iounmap(pdev, addr);
	void **tbl = pcim_iomap_table(pdev);
	BUG_ON(!tbl);
	for (int i = 0; i < PCIM_IOMAP_MAX; i++) {
		if (tbl[i] == addr) {
			// An emptied slot lets the BAR be mapped again.
			tbl[i] = nullptr;
			return;
		}
	}
	warn_on_slowpath("lib/devres", 243);
}

// All or nothing. An empty BAR gives -EINVAL, a refused claim its own error, and a failed or
// repeated mapping -ENOMEM.
extern "C" int pcim_iomap_regions(struct pci_dev *pdev, u16 mask, const char *name)
{
	void **iomap = pcim_iomap_table(pdev);
	int rc, i;
	if (!iomap)
		return -ENOMEM;
	for (i = 0; i < PCIM_IOMAP_MAX; i++) {
		if (!(mask & (1 << i)))
			continue;
		rc = -EINVAL;
		if (!bar_len(&pdev->resource[i]))
			goto err_inval;
		rc = pci_request_region(pdev, i, name);
		if (rc)
			goto err_inval;
		rc = -ENOMEM;
		if (!pcim_iomap(pdev, i, 0))
			goto err_region;
	}
	return 0;
err_region:
	// BAR i is claimed but not mapped, so only its region goes back. Failing to map BAR 2 with
	// mask 0x7 releases region 2, then unmaps and releases 1 and 0.
	pci_release_region(pdev, i);
err_inval:
	while (--i >= 0) {
		if (!(mask & (1 << i)))
			continue;
		pcim_iounmap(pdev, iomap[i]);
		pci_release_region(pdev, i);
	}
	return rc;
}

extern "C" int pcim_iomap_regions_request_all(struct pci_dev *pdev, u16 mask, const char *name)
{
	// The BARs to claim without mapping: mask 0x05 gives 0x3a, that is BARs 1, 3, 4 and 5. The two
	// sets are disjoint, so no BAR is requested twice.
	int request_mask = ((1 << 6) - 1) & ~mask;
	int rc = pci_request_selected_regions(pdev, request_mask, name);
	if (rc)
		return rc;
	rc = pcim_iomap_regions(pdev, mask, name);
	if (rc)
		pci_release_selected_regions(pdev, request_mask);
	return rc;
}

extern "C" void pcim_iounmap_regions(struct pci_dev *pdev, u16 mask)
{
	void **iomap = pcim_iomap_table(pdev);
	if (!iomap)
		return;
	for (int i = 0; i < PCIM_IOMAP_MAX; i++) {
		if (!(mask & (1 << i)))
			continue;
		pcim_iounmap(pdev, iomap[i]);
		pci_release_region(pdev, i);
	}
}

namespace {

void pcim_release(struct device *gendev, void *res)
{
	struct pci_dev *dev = to_pci_dev(gendev);
	auto *this_ = static_cast<pcim_devres *>(res);
	if (dev->msi_on)
		pci_disable_msi(dev);
	if (dev->msix_on)
		pci_disable_msix(dev);
	for (int i = 0; i <= PCI_NUM_RESOURCES; i++)
		if (this_->claimed_bars & (1u << i))
			pci_release_region(dev, i);
	if (this_->intx_saved)
		pci_intx(dev, this_->intx_restore_value);
	if (this_->enabled && !this_->kept)
		pci_disable_device(dev);
	// The record goes with the binding; a later driver starts afresh.
	dev->managed = 0;
}

} // namespace

extern "C" int pcim_enable_device(struct pci_dev *pdev)
{
	auto *dr = (pcim_devres *)devres_find(&pdev->dev, pcim_release, nullptr, nullptr);
	if (!dr) {
		auto *n = (pcim_devres *)devres_alloc(pcim_release, sizeof(pcim_devres), GFP_KERNEL);
		if (!n)
			return -ENOMEM;
		dr = (pcim_devres *)devres_get(&pdev->dev, n, nullptr, nullptr);
	}
	// Repeated calls do not enable again, which matches the single pci_disable_device in
	// pcim_release.
	if (dr->enabled)
		return 0;
	int rc = pci_enable_device(pdev);
	if (!rc) {
		pdev->managed = 1;
		dr->enabled = 1;
	}
	return rc;
}

extern "C" struct pcim_devres *pci_find_managed_record(struct pci_dev *dev)
{
	// The flag is set after a successful enable, so a record left by a failed one is not returned.
	if (!dev->managed)
		return nullptr;
	return (pcim_devres *)devres_find(&dev->dev, pcim_release, nullptr, nullptr);
}

extern "C" void pcim_pin_device(struct pci_dev *pdev)
{
	auto *dr = (pcim_devres *)devres_find(&pdev->dev, pcim_release, nullptr, nullptr);
	WARN_ON(!dr || !dr->enabled);
	// Makes pcim_release leave the device enabled when the driver goes.
	if (dr)
		dr->kept = 1;
}

extern "C" int pci_set_dma_mask(struct pci_dev *dev, u64 mask)
{
	if (!dma_supported(&dev->dev, mask))
		return -EIO;
	// A refused mask leaves the old one in force. The generic device holds a pointer to this
	// field, so both see the same value.
	dev->dma_mask = mask;
	dev->dev.dma_mask = &dev->dma_mask;
	return 0;
}

extern "C" int pci_set_consistent_dma_mask(struct pci_dev *dev, u64 mask)
{
	if (!dma_supported(&dev->dev, mask))
		return -EIO;
	dev->dev.coherent_dma_mask = mask;
	return 0;
}

EXPORT_SYMBOL(pci_iomap);
EXPORT_SYMBOL(pci_iounmap);
EXPORT_SYMBOL(pcim_iomap_table);
EXPORT_SYMBOL(pcim_iomap);
EXPORT_SYMBOL(pcim_iounmap);
EXPORT_SYMBOL(pcim_iomap_regions);
EXPORT_SYMBOL(pcim_iomap_regions_request_all);
EXPORT_SYMBOL(pcim_iounmap_regions);
EXPORT_SYMBOL(pcim_enable_device);
EXPORT_SYMBOL(pcim_pin_device);
EXPORT_SYMBOL(pci_set_dma_mask);
EXPORT_SYMBOL(pci_set_consistent_dma_mask);
