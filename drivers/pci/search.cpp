// Searches for functions and buses, each found function with a reference.
#include <quarn/pci.h>
#include <quarn/bug.h>
#include <quarn/export.h>
#include <quarn/hardirq.h>
#include <quarn/slab.h>

// Finds functions by walking the PCI bus type or one bus's own list, and root buses by walking
// pci_root_buses. The searches by id come down to pci_get_dev_by_id, which uses up the caller's
// reference on from and returns the next match with a new one. A loop that feeds each result back
// in therefore holds one reference at a time, and leaving it early leaves one to drop. Walks of
// the bus lists hold pci_bus_list_rwsem for reading.
static int match_pci_dev_by_id(struct device *d, void *data)
{
	return pci_match_id((const struct pci_id_entry *)data, to_pci_dev(d)) != nullptr;
}

// The next function after from that matches id; the reference on from is dropped.
static struct pci_dev *pci_get_dev_by_id(const struct pci_id_entry *id, struct pci_dev *from)
{
	struct device *start = from ? &from->dev : nullptr;
	struct device *d = bus_find_device(&pci_bus_type, start, (void *)id, match_pci_dev_by_id);
	pci_dev_put(from);
	return d ? to_pci_dev(d) : nullptr;
}

extern "C" struct pci_dev *pci_get_subsys(unsigned int vendor, unsigned int device, unsigned int ss_vendor,
					  unsigned int ss_device, struct pci_dev *from)
{
	WARN_ON(in_interrupt());
	// The early return must drop from as the normal path does, or a caller's loop would leak it.
	if (no_pci_devices()) {
		pci_dev_put(from);
		return nullptr;
	}
	// The second entry stays zero to end the table; pci_dev_present stops at the same kind of
	// entry.
	struct pci_id_entry id[2] = {};
	id[0].vendor = vendor;
	id[0].device = device;
	id[0].subsys_vendor = ss_vendor;
	id[0].subsys_device = ss_device;
	return pci_get_dev_by_id(id, from);
}
EXPORT_SYMBOL(pci_get_subsys);

extern "C" struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from)
{
	return pci_get_subsys(vendor, device, PCI_ANY_ID, PCI_ANY_ID, from);
}
EXPORT_SYMBOL(pci_get_device);

extern "C" struct pci_dev *pci_get_class(unsigned int cls, struct pci_dev *from)
{
	WARN_ON(in_interrupt());
	struct pci_id_entry id[2] = {};
	id[0].vendor = id[0].device = id[0].subsys_vendor = id[0].subsys_device = PCI_ANY_ID;
	id[0].class_bits = PCI_ANY_ID;
	id[0].class_code = cls;
	return pci_get_dev_by_id(id, from);
}
EXPORT_SYMBOL(pci_get_class);

extern "C" struct pci_dev *pci_get_slot(struct pci_bus *bus, unsigned int devfn)
{
	WARN_ON(in_interrupt());
	struct pci_dev *dev, *found = nullptr;
	down_read(&pci_bus_list_rwsem);
	list_for_each_entry(dev, &bus->devices, bus_link) {
		if (dev->dev_fn == devfn) {
			// The reference is taken under the lock, so pci_remove_bus_device cannot unlink the
			// function and drop its own reference in between.
			found = pci_dev_get(dev);
			break;
		}
	}
	up_read(&pci_bus_list_rwsem);
	return found;
}
EXPORT_SYMBOL(pci_get_slot);

extern "C" struct pci_dev *pci_get_bus_and_slot(unsigned int bus, unsigned int devfn)
{
	struct pci_dev *dev = nullptr;
	// Only domain 0 counts; a function with the same numbers in another domain is passed over.
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)))
		if (pci_domain_nr(dev->bus) == 0 && dev->bus->number == bus && dev->dev_fn == devfn)
			return dev;
	return nullptr;
}
EXPORT_SYMBOL(pci_get_bus_and_slot);

extern "C" struct pci_dev *pci_find_slot(unsigned int bus, unsigned int devfn)
{
	struct pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
		if (dev->bus->number == bus && dev->dev_fn == devfn) {
			pci_dev_put(dev);
			return dev;
		}
	}
	return nullptr;
}
EXPORT_SYMBOL(pci_find_slot);

extern "C" struct pci_dev *pci_find_device(unsigned int vendor, unsigned int device, struct pci_dev *from)
{
	// The search drops a reference on its starting point, so an extra one is taken and the
	// caller's own is left as it was.
	struct pci_dev *dev = pci_get_subsys(vendor, device, PCI_ANY_ID, PCI_ANY_ID, pci_dev_get(from));
	pci_dev_put(dev);
	return dev;
}
EXPORT_SYMBOL(pci_find_device);

extern "C" int pci_dev_present(const struct pci_id_entry *ids)
{
	WARN_ON(in_interrupt());
	for (; ids->vendor || ids->subsys_vendor || ids->class_bits; ids++) {
		if (struct pci_dev *found = pci_get_dev_by_id(ids, nullptr)) {
			pci_dev_put(found);
			return 1;
		}
	}
	return 0;
}
EXPORT_SYMBOL(pci_dev_present);

extern "C" struct pci_bus *pci_find_next_bus(const struct pci_bus *from)
{
	struct pci_bus *b = nullptr;
	down_read(&pci_bus_list_rwsem);
	// A null from starts at the first root bus; meeting the list head means the end.
	struct list_head *n = from ? from->node.next : pci_root_buses.next;
	if (n != &pci_root_buses)
		b = list_entry(n, struct pci_bus, node);
	up_read(&pci_bus_list_rwsem);
	return b;
}
EXPORT_SYMBOL(pci_find_next_bus);

extern "C" struct pci_dev *pci_upstream_express_bridge(struct pci_dev *dev)
{
	// Holds the last conventional bridge passed. If no Express bridge is met, the topmost one is
	// returned, and a device directly on a root bus gets null.
	struct pci_dev *conventional = nullptr;
	if (dev->express)
		return nullptr;
	while (dev->bus && dev->bus->self) {
		dev = dev->bus->self;
		if (!dev->express) {
			conventional = dev;
			continue;
		}
		// A conventional device hangs below Express only through such a bridge.
		if (dev->express_type != PCI_EXP_TYPE_PCI_BRIDGE) {
			WARN_ON_ONCE(1);
			return nullptr;
		}
		return dev;
	}
	return conventional;
}
