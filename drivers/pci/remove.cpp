// Withdrawing functions and buses: the mirror of the scan and publishing.
#include <quarn/pci.h>
#include <quarn/export.h>
#include <quarn/ioport.h>

// Takes functions and buses out of the system, children before the bridge above them. Both
// stopping and removing call pci_stop_dev, whose published flag makes a second call do nothing, so
// a function may be stopped first and removed later. Removal goes on to unlink the function, free
// its vectors and resources and drop a reference.
static void pci_stop_dev(struct pci_dev *dev)
{
	if (!dev->published)
		return;
	pci_withdraw_files(dev);
	device_del(&dev->dev);
	dev->published = 0;
}

extern "C" void pci_remove_bus(struct pci_bus *b)
{
	pci_proc_detach_bus(b);
	down_write(&pci_bus_list_rwsem);
	list_del(&b->node);
	up_write(&pci_bus_list_rwsem);
	if (b->registered) {
		device_remove_file(&b->dev, &pci_bus_cpuaffinity_attr);
		device_del(&b->dev);
	}
	// The class release frees the record and drops the bridge.
	put_device(&b->dev);
}
EXPORT_SYMBOL(pci_remove_bus);

extern "C" void pci_remove_bus_device(struct pci_dev *dev)
{
	if (struct pci_bus *b = dev->subordinate) {
		// The child list must be emptied while the bus record still exists, as pci_remove_bus may
		// free it.
		pci_remove_behind_bridge(dev);
		pci_remove_bus(b);
		dev->subordinate = nullptr;
	}
	pci_stop_dev(dev);
	down_write(&pci_bus_list_rwsem);
	list_del_init(&dev->bus_link);
	up_write(&pci_bus_list_rwsem);
	pci_msi_free_vectors(dev);
	for (int i = 0; i < PCI_NUM_RESOURCES; i++)
		if (dev->resource[i].parent)
			(void)release_resource(&dev->resource[i]);
	pci_dev_put(dev);
}
EXPORT_SYMBOL(pci_remove_bus_device);

extern "C" void pci_remove_behind_bridge(struct pci_dev *dev)
{
	if (!dev->subordinate)
		return;
	struct pci_dev *d, *n;
	// Each pass unlinks d and may free it, so n is fetched beforehand.
	list_for_each_entry_safe(d, n, &dev->subordinate->devices, bus_link)
		pci_remove_bus_device(d);
}
EXPORT_SYMBOL(pci_remove_behind_bridge);

extern "C" void pci_stop_bus_device(struct pci_dev *dev)
{
	if (dev->subordinate) {
		struct pci_dev *d, *n;
		list_for_each_entry_safe(d, n, &dev->subordinate->devices, bus_link)
			pci_stop_bus_device(d);
	}
	pci_stop_dev(dev);
}
EXPORT_SYMBOL(pci_stop_bus_device);
