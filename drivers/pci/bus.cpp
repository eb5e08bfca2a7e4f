// The "pci" bus type and the "pci_bus" class, publishing scanned functions
// and buses in the driver model, and the walks over the bus tree.
#include <quarn/pci.h>
#include <quarn/bitmap.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/kobject.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <asm/page.h>

// Publishes scanned PCI functions and buses in the driver model and walks the tree they form. The
// bus type and class are registered at start-up; pci_bus_add_devices then adds the functions of a
// bus, links the buses behind them, recurses into those and registers them. Searching by number
// and the tree walk hold pci_bus_list_rwsem for reading, while linking a child takes it for
// writing. The uevent callback describes a function to user space and gives up with -ENOMEM when a
// variable cannot be added.
static int pci_uevent(struct device *d, struct uevent_env *env)
{
	struct pci_dev *pdev = to_pci_dev(d);
	if (add_uevent_var(env, "PCI_CLASS=%04X", pdev->class_code))
		return -ENOMEM;
	if (add_uevent_var(env, "PCI_ID=%04X:%04X", pdev->vendor, pdev->device))
		return -ENOMEM;
	if (add_uevent_var(env, "PCI_SUBSYS_ID=%04X:%04X", pdev->subsystem_vendor, pdev->subsystem_device))
		return -ENOMEM;
	if (add_uevent_var(env, "PCI_SLOT_NAME=%s", pci_name(pdev)))
		return -ENOMEM;
	// class_code holds three bytes, split here: 0x020000 becomes bc02sc00i00. Vendor 0x8086 is
	// widened to v00008086.
	if (add_uevent_var(env, "MODALIAS=pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02x", pdev->vendor, pdev->device,
			   pdev->subsystem_vendor, pdev->subsystem_device, (u8)(pdev->class_code >> 16),
			   (u8)(pdev->class_code >> 8), (u8)pdev->class_code))
		return -ENOMEM;
	return 0;
}

constinit struct bus_type pci_bus_type = {
	.name = "pci",
	.dev_attrs = pci_dev_attrs,
	.match = pci_bus_match,
	.uevent = pci_uevent,
	.probe = pci_device_probe,
	.remove = pci_device_remove,
	.shutdown = pci_device_shutdown,
};
EXPORT_SYMBOL(pci_bus_type);

// Runs when the last reference to the bus device is dropped. The bridge reference is given back
// first, because its pointer lives in the memory freed next.
static void release_pcibus_dev(struct device *d)
{
	struct pci_bus *b = container_of(d, struct pci_bus, dev);
	if (b->bridge)
		put_device(b->bridge);
	kfree(b);
}

static constinit struct dev_class pcibus_class_record = {
	.name = "pci_bus",
	.dev_release = release_pcibus_dev,
};
constinit struct dev_class *pci_bus_class = &pcibus_class_record;

// Every bus is local to CPUs 0-31 on this machine; printed in the 64-CPU form.
static ssize_t cpuaffinity_show(struct device *d, struct device_attribute *attr, char *buf)
{
	unsigned long mask = 0xfffffffful;
	// Two bytes are kept back for the newline and the terminating zero. The text is
	// 00000000,ffffffff and a newline, 18 bytes.
	int n = bitmap_scnprintf(buf, PAGE_SIZE - 2, &mask, 64);
	buf[n++] = '\n';
	buf[n] = 0;
	return n;
}
constinit struct device_attribute pci_bus_cpuaffinity_attr = __ATTR(cpuaffinity, 0444, cpuaffinity_show, nullptr);

extern "C" int pci_bus_create_cpuaffinity(struct pci_bus *b)
{
	return device_create_file(&b->dev, &pci_bus_cpuaffinity_attr);
}

extern "C" int pci_bus_add_device(struct pci_dev *dev)
{
	if (int ret = device_add(&dev->dev); ret)
		return ret;
	// Set only once device_add has succeeded: pci_bus_add_devices reads it to skip functions
	// already visible and to stay out of the buses behind one that failed.
	dev->published = 1;
	pci_publish_files(dev);
	return 0;
}
EXPORT_SYMBOL(pci_bus_add_device);

// Tells a linked node from one still zero-filled (null next) and from an initialised one that
// points at itself.
static bool list_linked(struct list_head *n) { return n->next && !list_empty(n); }

extern "C" void pci_bus_add_devices(struct pci_bus *bus)
{
	struct pci_dev *dev;
	// The functions of this bus go first, so a bridge is published before the buses behind it. One
	// failure does not stop the others.
	list_for_each_entry(dev, &bus->devices, bus_link) {
		if (dev->published)
			continue;
		if (pci_bus_add_device(dev))
			dev_printk(KERN_ERR, &dev->dev, "Error adding device, continuing\n");
	}
	list_for_each_entry(dev, &bus->devices, bus_link) {
		if (!dev->published)
			continue;
		struct pci_bus *child = dev->subordinate;
		if (!child)
			continue;
		// On a repeated call the child may be linked already, and a second insertion would corrupt
		// the list. The write lock is dropped before the recursion, which may need it again.
		if (!list_linked(&child->node)) {
			down_write(&pci_bus_list_rwsem);
			list_add_tail(&child->node, &dev->bus->children);
			up_write(&pci_bus_list_rwsem);
		}
		pci_bus_add_devices(child);
		// A repeated call still descends to pick up new functions, but must not add the bus device
		// twice.
		if (child->registered)
			continue;
		child->dev.parent = child->bridge;
		if (device_add(&child->dev)) {
			dev_printk(KERN_ERR, &dev->dev, "Error registering pci_bus, continuing...\n");
			continue;
		}
		child->registered = 1;
		if (pci_bus_create_cpuaffinity(child))
			dev_printk(KERN_ERR, &dev->dev, "Error creating cpuaffinity file, continuing...\n");
	}
}
EXPORT_SYMBOL(pci_bus_add_devices);

static struct pci_bus *pci_find_bus_in(struct pci_bus *bus, unsigned char busnr)
{
	if (bus->number == busnr)
		return bus;
	struct pci_bus *child;
	list_for_each_entry(child, &bus->children, node)
		if (struct pci_bus *b = pci_find_bus_in(child, busnr))
			return b;
	return nullptr;
}

extern "C" struct pci_bus *pci_find_bus(int domain, int busnr)
{
	// Checked before the cast below, which would turn 256 into bus 0.
	if (busnr < 0 || busnr > 255)
		return nullptr;
	struct pci_bus *found = nullptr, *root;
	down_read(&pci_bus_list_rwsem);
	list_for_each_entry(root, &pci_root_buses, node) {
		if (pci_domain_nr(root) != domain)
			continue;
		found = pci_find_bus_in(root, (unsigned char)busnr);
		if (found)
			break;
	}
	up_read(&pci_bus_list_rwsem);
	// No reference is taken on the bus, and the lock is already released.
	return found;
}
EXPORT_SYMBOL(pci_find_bus);

// The largest subordinate number in the whole subtree, since a child may reach past what its
// parent records. It takes no lock itself.
extern "C" unsigned char pci_bus_max_busnr(struct pci_bus *bus)
{
	unsigned char max = bus->subordinate;
	struct pci_bus *child;
	list_for_each_entry(child, &bus->children, node) {
		unsigned char n = pci_bus_max_busnr(child);
		if (n > max)
			max = n;
	}
	return max;
}
EXPORT_SYMBOL(pci_bus_max_busnr);

// Accepts the first device offered, which turns bus_find_device into a test for an empty bus.
static int any_device(struct device *, void *) { return 1; }

extern "C" int no_pci_devices(void)
{
	struct device *d = bus_find_device(&pci_bus_type, nullptr, nullptr, any_device);
	// The search returns its device with a reference held.
	if (d)
		put_device(d);
	return d == nullptr;
}
EXPORT_SYMBOL(no_pci_devices);

extern "C" struct pci_dev *pci_dev_get(struct pci_dev *dev)
{
	if (dev)
		get_device(&dev->dev);
	return dev;
}
EXPORT_SYMBOL(pci_dev_get);

extern "C" void pci_dev_put(struct pci_dev *dev)
{
	if (dev)
		put_device(&dev->dev);
}
EXPORT_SYMBOL(pci_dev_put);

// Compares domain, then bus number, then dev_fn, so 00:1f.0 comes before 01:00.0.
static bool pci_sorts_before(struct pci_dev *a, struct pci_dev *b)
{
	int da = pci_domain_nr(a->bus), db = pci_domain_nr(b->bus);
	if (da != db)
		return da < db;
	if (a->bus->number != b->bus->number)
		return a->bus->number < b->bus->number;
	return a->dev_fn < b->dev_fn;
}

static struct pci_dev *pci_of_knode(struct list_head *n)
{
	struct klist_node *kn = list_entry(n, struct klist_node, n_node);
	return to_pci_dev(container_of(kn, struct device, knode_bus));
}

// An insertion sort that relinks the nodes in place, leaving their reference counts alone. The
// klist lock is held throughout because the list is incomplete until the final splice.
extern "C" void pci_sort_breadthfirst(void)
{
	struct klist *k = bus_get_device_klist(&pci_bus_type);
	if (!k)
		return;
	LIST_HEAD(sorted);
	spin_lock_guard<irq_mode::unchanged> g(k->k_lock);
	while (!list_empty(&k->k_list)) {
		struct list_head *n = k->k_list.next;
		list_del(n);
		struct pci_dev *dev = pci_of_knode(n);
		struct list_head *pos;
		// Before the first element that is not smaller: equal keys go first.
		for (pos = sorted.next; pos != &sorted; pos = pos->next)
			if (!pci_sorts_before(pci_of_knode(pos), dev))
				break;
		list_add_tail(n, pos);
	}
	list_splice(&sorted, &k->k_list);
}

// Visits functions depth first without recursion: a bridge, then what lies behind it, then the
// bridge's successor. The callback runs with the tree lock held for reading and the device's
// semaphore down, so it must take neither that lock for writing nor that semaphore. The links are
// read after the callback, so dev must still be on its list.
extern "C" void pci_walk_bus_tree(struct pci_bus *top, void (*cb)(struct pci_dev *dev, void *data), void *data)
{
	down_read(&pci_bus_list_rwsem);
	struct pci_bus *bus = top;
	struct list_head *next = top->devices.next;
	for (;;) {
		// Reaching the list head means the bus is finished; an empty child bus is in that position
		// at once.
		if (next == &bus->devices) {
			if (bus == top)
				break;
			// Climb back to the bridge's successor.
			next = bus->self->bus_link.next;
			// bus changes last, as the line before still needs the child's self pointer.
			bus = bus->self->bus;
			continue;
		}
		struct pci_dev *dev = list_entry(next, struct pci_dev, bus_link);
		down(&dev->dev.sem);
		cb(dev, data);
		up(&dev->dev.sem);
		if (dev->subordinate) {
			bus = dev->subordinate;
			next = bus->devices.next;
		} else {
			next = dev->bus_link.next;
		}
	}
	up_read(&pci_bus_list_rwsem);
}

// /sys/bus/pci/slots, where physical slots appear.
constinit struct kset *pci_slots_kset;
EXPORT_SYMBOL(pci_slots_kset);

static int __init pci_driver_init(void)
{
	if (int err = bus_register(&pci_bus_type); err)
		return err;
	struct kset *bus_kset = bus_get_kset(&pci_bus_type);
	pci_slots_kset = kset_create_and_add("slots", nullptr, bus_kset ? &bus_kset->kobj : nullptr);
	if (!pci_slots_kset) {
		printk(KERN_ERR "PCI: Slot initialization failure\n");
		return -ENOMEM;
	}
	return 0;
}
postcore_initcall(pci_driver_init);

static int __init pci_bus_class_init(void) { return class_register(pci_bus_class); }
postcore_initcall(pci_bus_class_init);
