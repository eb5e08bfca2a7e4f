// A root bridge's address windows as its _CRS reports them ("pci=use_crs"):
// each range the bridge produces becomes a resource of the root bus.
#include <quarn/pci.h>
#include <quarn/acpi_bus.h>
#include <quarn/ioport.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <asm/pci_x86.h>

namespace {

// Walks the bridge's _CRS twice: the first pass counts the usable windows so that one array can be
// allocated for them, the second fills the array and hangs each window on the root bus. Both
// passes share one crs_walk as context and apply the same filter, which keeps the second pass
// within the array. Transparent bridges directly below the root then get the root's windows as
// well.
struct crs_walk {
	const char *name;
	unsigned int count;
	struct resource *res;
	struct pci_bus *bus;
};

bool usable(struct acpi_resource *r, struct acpi_resource_address64 *a)
{
	if (acpi_resource_to_address64(r, a) != AE_OK)
		return false;
	// A zero length is refused because setup_window computes the end as start + length - 1.
	return (a->resource_type == ACPI_MEMORY_RANGE || a->resource_type == ACPI_IO_RANGE) && a->address_length &&
	       a->producer_consumer == ACPI_PRODUCER;
}

acpi_status count_window(struct acpi_resource *r, void *context)
{
	auto *w = (crs_walk *)context;
	struct acpi_resource_address64 a;
	if (w->count < PCI_BUS_NUM_RESOURCES && usable(r, &a))
		w->count++;
	return AE_OK;
}

acpi_status setup_window(struct acpi_resource *r, void *context)
{
	auto *w = (crs_walk *)context;
	struct acpi_resource_address64 a;
	if (w->count >= PCI_BUS_NUM_RESOURCES || !usable(r, &a))
		return AE_OK;
	// The slot is claimed only when count advances after a successful insert, so a rejected
	// window's slot is overwritten by the next one.
	struct resource *res = &w->res[w->count];
	struct resource *root;
	if (a.resource_type == ACPI_MEMORY_RANGE) {
		res->flags = IORESOURCE_MEM;
		if (((a.type_specific >> 1) & 3) == 3)
			res->flags |= IORESOURCE_PREFETCH;
		root = &iomem_resource;
	} else {
		res->flags = IORESOURCE_IO;
		root = &ioport_resource;
	}
	// Minimum 0xa0000, offset 0 and length 0x20000 give [0xa0000, 0xbffff]: the end is inclusive.
	res->start = a.minimum + a.translation_offset;
	res->end = res->start + a.address_length - 1;
	res->name = w->name;
	if (insert_resource(root, res)) {
		printk(KERN_ERR "PCI: Failed to allocate 0x%lx-0x%lx from %s for %s\n", (unsigned long)res->start,
		       (unsigned long)res->end, root->name, w->name);
		return AE_OK;
	}
	w->bus->resource[w->count++] = res;
	return AE_OK;
}

} // namespace

extern "C" void pci_acpi_root_windows(struct acpi_device *device, struct pci_bus *bus)
{
	crs_walk w = {};
	w.bus = bus;
	(void)acpi_walk_resources(device->handle, "_CRS", count_window, &w);
	if (!w.count)
		return;
	// Kept for the bus's lifetime, as the root bus itself is.
	w.res = (struct resource *)kzalloc(sizeof(struct resource) * w.count, GFP_KERNEL);
	if (!w.res) {
		printk(KERN_ERR "PCI: No memory for %s resources\n", device->bus_id);
		return;
	}
	char *name = (char *)kmalloc(16, GFP_KERNEL);
	if (!name) {
		kfree(w.res);
		printk(KERN_ERR "PCI: No memory for %s resources\n", device->bus_id);
		return;
	}
	snprintf(name, 16, "PCI Bus %04x:%02x", pci_domain_nr(bus), bus->number);
	w.name = name;
	// From here count is the index of the next slot to fill, no longer the number of windows
	// found.
	w.count = 0;
	(void)acpi_walk_resources(device->handle, "_CRS", setup_window, &w);
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_link) {
		struct pci_bus *child = dev->subordinate;
		if (!child || !child->bridge || !dev->transparent)
			continue;
		// Slots 0 to 2 are left as they are; from slot 3 on the child shares the root's resource
		// pointers, not copies.
		for (int i = 3; i < PCI_BUS_NUM_RESOURCES; i++)
			child->resource[i] = bus->resource[i - 3];
	}
}
