// PCI drivers: identifier tables, the identifiers added through "new_id",
// and the bus operations that match, probe, remove and shut down.
#include <quarn/pci.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/kernel.h>
#include <quarn/slab.h>
#include <quarn/string.h>

// Pairs PCI devices with drivers and runs the drivers' callbacks. Matching searches the
// identifiers added at run time, a list in each driver guarded by dynids.lock, before the driver's
// static table; bus match and probe share that search. A write to "new_id" appends to the list and
// then attaches the driver again, so devices already present get another chance. Registration sets
// up the lock and list first, and unregistration frees the list last.
struct pci_dynid {
	struct list_head node;
	struct pci_id_entry id;
};

static bool pci_id_matches(const struct pci_id_entry *id, const struct pci_dev *dev)
{
	// XOR leaves the differing class bits and class_bits picks those that count: code 0x020000
	// with bits 0xffff00 accepts 0x020001 but not 0x020100. Zero class_bits accept any class.
	return (id->vendor == PCI_ANY_ID || id->vendor == dev->vendor) &&
	       (id->device == PCI_ANY_ID || id->device == dev->device) &&
	       (id->subsys_vendor == PCI_ANY_ID || id->subsys_vendor == dev->subsystem_vendor) &&
	       (id->subsys_device == PCI_ANY_ID || id->subsys_device == dev->subsystem_device) &&
	       !((id->class_code ^ dev->class_code) & id->class_bits);
}

extern "C" const struct pci_id_entry *pci_match_id(const struct pci_id_entry *ids, struct pci_dev *dev)
{
	if (!ids)
		return nullptr;
	// The table must end with an entry whose vendor, subsys_vendor and class_bits are all zero; an
	// entry that sets only device or driver_data would also stop the search.
	for (; ids->vendor || ids->subsys_vendor || ids->class_bits; ids++)
		if (pci_id_matches(ids, dev))
			return ids;
	return nullptr;
}
EXPORT_SYMBOL(pci_match_id);

static const struct pci_id_entry *pci_match_driver_ids(struct pci_driver *drv, struct pci_dev *dev)
{
	{
		spin_lock_guard<irq_mode::unchanged> g(drv->dynids.lock);
		struct pci_dynid *d;
		list_for_each_entry(d, &drv->dynids.list, node)
			if (pci_id_matches(&d->id, dev))
				return &d->id;
	}
	return pci_match_id(drv->id_list, dev);
}

extern "C" int pci_bus_match(struct device *dev, struct device_driver *drv)
{
	return pci_match_driver_ids(to_pci_driver(drv), to_pci_dev(dev)) != nullptr;
}

extern "C" int pci_device_probe(struct device *d)
{
	struct pci_dev *dev = to_pci_dev(d);
	struct pci_driver *drv = to_pci_driver(d->driver);
	int error = 0;
	(void)pci_dev_get(dev);
	// With a driver already set, or no probe callback, this returns 0 and keeps the reference just
	// taken.
	if (!dev->driver && drv->probe) {
		const struct pci_id_entry *id = pci_match_driver_ids(drv, dev);
		error = -ENODEV;
		if (id)
			error = drv->probe(dev, id);
		// A positive result from the callback also counts as success and is reported as 0.
		if (error >= 0) {
			dev->driver = drv;
			error = 0;
		}
	}
	// After a success the reference stays for as long as the device is bound; pci_device_remove
	// drops it.
	if (error)
		pci_dev_put(dev);
	return error;
}

extern "C" int pci_device_remove(struct device *d)
{
	struct pci_dev *dev = to_pci_dev(d);
	struct pci_driver *drv = dev->driver;
	if (drv) {
		if (drv->remove)
			drv->remove(dev);
		dev->driver = nullptr;
	}
	// The state may change before the next driver loads.
	if (dev->power_state == PCI_D0)
		dev->power_state = PCI_UNKNOWN;
	pci_dev_put(dev);
	return 0;
}

extern "C" void pci_device_shutdown(struct device *d)
{
	struct pci_dev *dev = to_pci_dev(d);
	if (dev->driver && dev->driver->shutdown)
		dev->driver->shutdown(dev);
	// The driver's own hook has run by now, so it still had its message interrupts set up.
	pci_msi_shutdown(dev);
	pci_msix_shutdown(dev);
}

extern "C" ssize_t pci_driver_new_id(struct pci_driver *pdrv, const char *buf, size_t count)
{
	u32 vendor, device, subvendor = PCI_ANY_ID, subdevice = PCI_ANY_ID, cls = 0, class_mask = 0;
	unsigned long driver_data = 0;
	// Two fields are enough: "1234 5678" leaves both subsystem identifiers at PCI_ANY_ID and the
	// class mask at 0, so they match anything. The numbers are read as hex.
	int fields = sscanf(buf, "%x %x %x %x %x %x %lux", &vendor, &device, &subvendor, &subdevice, &cls,
			    &class_mask, &driver_data);
	if (fields < 2)
		return -EINVAL;
	auto *d = (struct pci_dynid *)kzalloc(sizeof(struct pci_dynid), GFP_KERNEL);
	if (!d)
		return -ENOMEM;
	d->id.vendor = vendor;
	d->id.device = device;
	d->id.subsys_vendor = subvendor;
	d->id.subsys_device = subdevice;
	d->id.class_code = cls;
	d->id.class_bits = class_mask;
	// A value written by the user reaches the driver only if the driver set keep_driver_data;
	// otherwise it sees 0.
	d->id.driver_data = pdrv->dynids.keep_driver_data ? driver_data : 0;
	{
		spin_lock_guard<irq_mode::unchanged> g(pdrv->dynids.lock);
		// The entry must be on the list before driver_attach, whose matching looks for it there.
		// It stays listed even if attaching fails.
		list_add_tail(&d->node, &pdrv->dynids.list);
	}
	if (get_driver(&pdrv->driver)) {
		int ret = driver_attach(&pdrv->driver);
		put_driver(&pdrv->driver);
		if (ret)
			return ret;
	}
	return (ssize_t)count;
}
static ssize_t store_new_id(struct device_driver *driver, const char *buf, size_t count)
{
	return pci_driver_new_id(to_pci_driver(driver), buf, count);
}
static DRIVER_ATTR(new_id, 0200, nullptr, store_new_id);

static void pci_free_dynids(struct pci_driver *drv)
{
	spin_lock_guard<irq_mode::unchanged> g(drv->dynids.lock);
	struct pci_dynid *d, *n;
	list_for_each_entry_safe(d, n, &drv->dynids.list, node) {
		list_del(&d->node);
		kfree(d);
	}
}

extern "C" int __pci_register_driver(struct pci_driver *drv, struct module *owner, const char *mod_name)
{
	drv->driver.name = drv->name;
	drv->driver.bus = &pci_bus_type;
	drv->driver.owner = owner;
	drv->driver.mod_name = mod_name;
	if (drv->pm)
		drv->driver.pm = drv->pm;
	// driver_register can match and probe devices before it returns, and that takes this lock and
	// walks this list.
	spin_lock_init(&drv->dynids.lock);
	INIT_LIST_HEAD(&drv->dynids.list);
	if (int error = driver_register(&drv->driver); error)
		return error;
	if (drv->probe) {
		if (int error = driver_create_file(&drv->driver, &driver_attr_new_id); error) {
			driver_unregister(&drv->driver);
			return error;
		}
	}
	return 0;
}
EXPORT_SYMBOL(__pci_register_driver);

extern "C" void pci_unregister_driver(struct pci_driver *drv)
{
	// Same test as at registration: a driver without a probe callback never got the file.
	if (drv->probe)
		driver_remove_file(&drv->driver, &driver_attr_new_id);
	driver_unregister(&drv->driver);
	pci_free_dynids(drv);
}
EXPORT_SYMBOL(pci_unregister_driver);

static struct pci_driver pci_compat_driver = {
	.name = "compat",
};

extern "C" struct pci_driver *pci_dev_driver(const struct pci_dev *dev)
{
	if (dev->driver)
		return dev->driver;
	// No bound driver, but a busy resource shows that something has claimed the device, so the
	// caller gets a placeholder driver instead of null.
	for (int i = 0; i <= PCI_ROM_RESOURCE; i++)
		if (dev->resource[i].flags & IORESOURCE_BUSY)
			return &pci_compat_driver;
	return nullptr;
}
EXPORT_SYMBOL(pci_dev_driver);
