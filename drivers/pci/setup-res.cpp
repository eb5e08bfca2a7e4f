// Writing resources back into BARs, finding a resource's window on its bus
// and claiming it in the resource trees.
#include <quarn/pci.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/ioport.h>

// Ties resource records to the hardware and to the resource trees. pci_update_resource copies a
// placed resource into its BAR and reads it back to check, while pci_claim_resource enters the
// range a resource already holds into a tree. The two window lookups differ in purpose:
// pci_find_parent_resource finds a window that can hold a given resource,
// pci_find_free_bus_resource one that still has to be sized and placed.
extern "C" void pci_update_resource(struct pci_dev *dev, struct resource *res, int resno)
{
	if (!res->flags || (res->flags & IORESOURCE_PCI_FIXED))
		return;
	// Only address bits are compared; the low bits describe the BAR's type.
	u32 mask = (res->flags & IORESOURCE_IO) ? ~3u : ~0xfu;
	u32 nw = (u32)res->start | (u32)(res->flags & 0xf);
	int reg;
	if (resno < 6) {
		reg = PCI_BASE_ADDRESS_0 + 4 * resno;
	} else if (resno == PCI_ROM_RESOURCE) {
		// The ROM BAR is written only while its decode is wanted.
		if (!(res->flags & IORESOURCE_ROM_ENABLE))
			return;
		nw |= PCI_ROM_ADDRESS_ENABLE;
		reg = dev->rom_reg;
	} else {
		return;
	}
	u32 check = 0;
	(void)pci_write_config_dword(dev, reg, nw);
	(void)pci_read_config_dword(dev, reg, &check);
	if ((nw ^ check) & mask)
		dev_printk(KERN_ERR, &dev->dev, "BAR %d: error updating (%#08x != %#08x)\n", resno, nw, check);
	// Low bits of 4 mean a 64-bit memory BAR, whose upper half sits in the next register: for
	// 0x1e0000000 with flag bits 0xc, nw is 0xe000000c and 1 goes to reg + 4. An enabled ROM has
	// bit 0 set and is not taken for one.
	if ((nw & 7) == 4) {
		nw = (u32)(res->start >> 32);
		(void)pci_write_config_dword(dev, reg + 4, nw);
		(void)pci_read_config_dword(dev, reg + 4, &check);
		if (check != nw)
			dev_printk(KERN_ERR, &dev->dev, "BAR %d: error updating (high %#08x != %#08x)\n", resno, nw,
				   check);
	}
	res->flags &= ~(unsigned long)IORESOURCE_UNSET;
}
EXPORT_SYMBOL(pci_update_resource);

// A window that agrees on prefetch is returned at once; a plain window for a prefetchable resource
// is only remembered, so a later exact match still wins. A start of 0 counts as unassigned and
// skips the range check.
extern "C" struct resource *pci_find_parent_resource(const struct pci_dev *dev, struct resource *res)
{
	const struct pci_bus *bus = dev->bus;
	struct resource *best = nullptr;
	for (int i = 0; i < PCI_BUS_NUM_RESOURCES; i++) {
		struct resource *r = bus->resource[i];
		if (!r)
			continue;
		if (res->start && !(res->start >= r->start && res->end <= r->end))
			continue;
		if ((res->flags ^ r->flags) & (IORESOURCE_IO | IORESOURCE_MEM))
			continue;
		if (!((res->flags ^ r->flags) & IORESOURCE_PREFETCH))
			return r;
		// A prefetchable window takes only prefetchable BARs.
		if ((res->flags & IORESOURCE_PREFETCH) && !(r->flags & IORESOURCE_PREFETCH))
			best = r;
	}
	return best;
}
EXPORT_SYMBOL(pci_find_parent_resource);

extern "C" int pci_claim_resource(struct pci_dev *dev, int resource)
{
	struct resource *res = &dev->resource[resource];
	struct resource *root = nullptr;
	if (res->flags & IORESOURCE_MEM)
		root = &iomem_resource;
	else if (res->flags & IORESOURCE_IO)
		root = &ioport_resource;
	// Insertion starts at the root of the tree, not at the bus window. With neither type flag set
	// there is no tree and the result is -EINVAL.
	int err = root ? insert_resource(root, res) : -EINVAL;
	if (err)
		dev_printk(KERN_ERR, &dev->dev, "BAR %d: %s of %s [%#llx-%#llx]\n", resource,
			   root ? "address space collision on" : "no parent found for",
			   resource < PCI_BRIDGE_RESOURCES ? "device" : "bridge", (unsigned long long)res->start,
			   (unsigned long long)res->end);
	return err;
}
EXPORT_SYMBOL(pci_claim_resource);

extern "C" void pci_disable_rom(struct pci_dev *dev)
{
	u32 rom = 0;
	(void)pci_read_config_dword(dev, dev->rom_reg, &rom);
	// Only the enable bit changes; the address stays in the register.
	rom &= ~(u32)PCI_ROM_ADDRESS_ENABLE;
	(void)pci_write_config_dword(dev, dev->rom_reg, rom);
}
EXPORT_SYMBOL(pci_disable_rom);

extern "C" struct resource *pci_find_free_bus_resource(struct pci_bus *bus, unsigned long type)
{
	for (int i = 0; i < PCI_BUS_NUM_RESOURCES; i++) {
		struct resource *r = bus->resource[i];
		if (r == &ioport_resource || r == &iomem_resource)
			continue;
		// No parent means the window is not placed yet. The type must match exactly, so a search
		// for plain memory passes over prefetchable windows.
		if (r && (r->flags & (IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH)) == type && !r->parent)
			return r;
	}
	return nullptr;
}

extern "C" void pci_bus_dump_resources(struct pci_bus *bus)
{
	for (int i = 0; i < PCI_BUS_NUM_RESOURCES; i++) {
		struct resource *r = bus->resource[i];
		if (!r)
			continue;
		printk(KERN_INFO "bus: %02x index %x %s: [%llx, %llx]\n", bus->number, i,
		       (r->flags & IORESOURCE_IO) ? "io port" : "mmio", (unsigned long long)r->start,
		       (unsigned long long)r->end);
	}
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_link)
		if (dev->subordinate)
			pci_bus_dump_resources(dev->subordinate);
}
