// The x86 resource survey: the firmware's bridge windows and BARs claimed
// in the resource trees, enabled decodes first, expansion ROMs turned off;
// and the alignment that keeps I/O ranges off the ISA aliases.
#include <quarn/pci.h>
#include <quarn/export.h>
#include <quarn/ioport.h>
#include <quarn/init.h>
#include <asm/pci_x86.h>

extern "C" void pcibios_align_resource(void *data, struct resource *res, u64 size, u64 align)
{
	auto *dev = (struct pci_dev *)data;
	if (!(res->flags & IORESOURCE_IO))
		return;
	if ((pci_probe_flags & PCI_CAN_SKIP_ISA_ALIGN) && !(dev->bus->bridge_control & PCI_BRIDGE_CTL_ISA))
		return;
	// Bits 8 and 9 of an I/O address alias the ISA range of its 1 KiB block.
	if (res->start & 0x300)
		res->start = (res->start + 0x3ff) & ~0x3ffull;
}
EXPORT_SYMBOL(pcibios_align_resource);

static void pcibios_allocate_bus_resources(struct list_head *bus_list)
{
	struct pci_bus *bus;
	list_for_each_entry(bus, bus_list, node) {
		if (struct pci_dev *dev = bus->self) {
			for (int idx = PCI_BRIDGE_RESOURCES; idx < PCI_NUM_RESOURCES; idx++) {
				struct resource *r = &dev->resource[idx];
				if (!r->flags)
					continue;
				struct resource *pr = pci_find_parent_resource(dev, r);
				if (!r->start || !pr || request_resource(pr, r) < 0) {
					dev_printk(KERN_ERR, &dev->dev, "BAR %d: can't allocate resource\n", idx);
					r->flags = 0;
				}
			}
		}
		pcibios_allocate_bus_resources(&bus->children);
	}
}

static void pcibios_allocate_resources(int pass)
{
	struct pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
		u16 command = 0;
		(void)pci_read_config_word(dev, PCI_COMMAND, &command);
		for (int idx = 0; idx < PCI_ROM_RESOURCE; idx++) {
			struct resource *r = &dev->resource[idx];
			if (r->parent || !r->start)
				continue;
			int disabled = 0;
			if (r->flags & IORESOURCE_IO)
				disabled = !(command & PCI_COMMAND_IO);
			else
				disabled = !(command & PCI_COMMAND_MEMORY);
			if (pass != disabled)
				continue;
			struct resource *pr = pci_find_parent_resource(dev, r);
			if (!pr || request_resource(pr, r) < 0) {
				dev_printk(KERN_ERR, &dev->dev, "BAR %d: can't allocate resource\n", idx);
				// Keep the size: the address is assigned anew later.
				r->end -= r->start;
				r->start = 0;
			}
		}
		if (!pass) {
			struct resource *r = &dev->resource[PCI_ROM_RESOURCE];
			if (r->flags & IORESOURCE_ROM_ENABLE) {
				r->flags &= ~(unsigned long)IORESOURCE_ROM_ENABLE;
				pci_disable_rom(dev);
			}
		}
	}
}

extern "C" void pci_resource_survey(void)
{
	pcibios_allocate_bus_resources(&pci_root_buses);
	pcibios_allocate_resources(0);
	pcibios_allocate_resources(1);
}

static int __init pci_assign_resources_init(void)
{
	if (!(pci_probe_flags & PCI_ASSIGN_ROMS)) {
		struct pci_dev *dev = nullptr;
		while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
			struct resource *r = &dev->resource[PCI_ROM_RESOURCE];
			if (!r->flags || !r->start)
				continue;
			// Keep the firmware's ROM address when it fits, else only the size.
			struct resource *pr = pci_find_parent_resource(dev, r);
			if (!pr || request_resource(pr, r) < 0) {
				r->end -= r->start;
				r->start = 0;
			}
		}
	}
	pci_assign_unassigned_resources();
	return 0;
}
fs_initcall(pci_assign_resources_init);
