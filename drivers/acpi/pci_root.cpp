// The drivers of PCI root bridges ("PNP0A03") and of interrupt links
// ("PNP0C0F") on the ACPI bus: a root scans its bus, binds the namespace
// objects below it to their functions and reads its _PRT.
#include <quarn/acpi_bus.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/pci.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/sysdev.h>
#include <asm/pci_x86.h>

// Brings up PCI root bridges and connects the PCI layer to ACPI. For a matching device,
// acpi_pci_root_add settles the segment and bus number, scans the bus, binds the namespace objects
// below it and loads the routing table; acpi_pci_root_start then hands the scanned devices to the
// driver core. The list acpi_pci_roots ties the parts together: add and remove edit it, while
// lookups by segment and bus and the calls to registered sub-drivers walk it. Initcalls register
// the interrupt router's resume hook and the ACPI power operations for PCI devices.
constinit int acpi_pci_root_count;

namespace {

LIST_HEAD(acpi_pci_roots);

// Called for each resource of _CRS. Returning AE_OK keeps the walk going, so with several bus
// number ranges the last one's start remains; without any, the caller's initial value is left
// alone.
acpi_status busnr_callback(struct acpi_resource *r, void *context)
{
	int *busnr = (int *)context;
	struct acpi_resource_address64 a;
	if (acpi_resource_to_address64(r, &a) == AE_OK && a.address_length > 0 &&
	    a.resource_type == ACPI_BUS_NUMBER_RANGE)
		*busnr = (int)a.minimum;
	return AE_OK;
}

// Binds every child with an address through its parent, depth first.
void bind_children(struct acpi_device *parent)
{
	acpi_handle child = nullptr;
	while (acpi_get_next_object(ACPI_TYPE_DEVICE, parent->handle, child, &child) == AE_OK) {
		struct acpi_device *d = nullptr;
		// An object without a device or an address is skipped together with its whole subtree.
		if (acpi_bus_get_device(child, &d) || !d || !d->bus_address)
			continue;
		// The walk goes below a child only if binding it succeeded, because the grandchildren are
		// bound through that child's own bind hook.
		if (d->parent && d->parent->bind && !d->parent->bind(d))
			bind_children(d);
	}
}

bool has_method(acpi_handle h, const char *name)
{
	acpi_handle m;
	return acpi_get_handle(h, name, &m) == AE_OK;
}

// 0 when the object has no such method.
int eval_number(struct acpi_device *device, const char *name, u16 *out)
{
	u64 v = 0;
	acpi_status s = acpi_evaluate_integer(device->handle, name, nullptr, &v);
	// A missing _SEG or _BBN is normal and means segment 0 or bus 0; only a method that exists and
	// fails stops the bridge from being added.
	if (s == AE_NOT_FOUND) {
		*out = 0;
		return 0;
	}
	if (s != AE_OK) {
		acpi_exception("pci_root", s, "Evaluating %s", name);
		return -ENODEV;
	}
	*out = (u16)v;
	return 0;
}

int acpi_pci_root_add(struct acpi_device *device)
{
	if (!device)
		return -EINVAL;
	auto *root = (struct acpi_pci_root *)kzalloc(sizeof(struct acpi_pci_root), GFP_KERNEL);
	if (!root)
		return -ENOMEM;
	INIT_LIST_HEAD(&root->node);
	root->device = device;
	strlcpy(device->device_name, "PCI Root Bridge", sizeof(device->device_name));
	strlcpy(device->device_class, "pci_bridge", sizeof(device->device_class));
	device->driver_data = root;
	// The hook must be in place before bind_children runs, since the first level of children is
	// bound through it.
	device->bind = acpi_pci_bind;
	int result = eval_number(device, "_SEG", &root->id.segment);
	if (!result)
		result = eval_number(device, "_BBN", &root->id.bus);
	if (result)
		goto fail;
	{
		// Two bridges may not share a segment and bus. If neither has _BBN both start as bus 0;
		// should the second one's _CRS list a bus range starting at 128, it becomes bus 128.
		// Without a differing number from _CRS the duplicate is only reported. The inner blocks
		// also keep these variables out of the way of the jumps to the labels below, which C++
		// would otherwise reject.
		struct acpi_pci_root *r;
		list_for_each_entry(r, &acpi_pci_roots, node) {
			if (r->id.segment != root->id.segment || r->id.bus != root->id.bus)
				continue;
			printk(KERN_ERR "ACPI: Wrong _BBN value, reboot and use option 'pci=noacpi'\n");
			int bus = -1;
			if (acpi_walk_resources(device->handle, "_CRS", busnr_callback, &bus) == AE_OK && bus != -1 &&
			    bus != root->id.bus) {
				printk(KERN_INFO "ACPI: PCI _CRS %d overrides _BBN 0\n", bus);
				root->id.bus = (u16)bus;
			}
			break;
		}
	}
	{
		// Device and function are packed as in any PCI _ADR: 0x00180000 is device 24, function 0.
		u64 adr = 0;
		(void)acpi_evaluate_integer(device->handle, "_ADR", nullptr, &adr);
		root->id.device = (u16)(adr >> 16);
		root->id.function = (u16)adr;
	}
	// From here on the bridge can be found by segment and bus, also while its bus is being
	// scanned. Each later failure must therefore leave through unlist, not fail.
	list_add_tail(&root->node, &acpi_pci_roots);
	printk(KERN_INFO "ACPI: %s [%s] (%04x:%02x)\n", device->device_name, device->bus_id, root->id.segment,
	       root->id.bus);
	root->bus = pci_acpi_scan_root(device, root->id.segment, root->id.bus);
	if (!root->bus) {
		printk(KERN_ERR "ACPI: Bus %04x:%02x not present in PCI namespace\n", root->id.segment, root->id.bus);
		result = -ENODEV;
		goto unlist;
	}
	result = acpi_pci_bind_root(device, &root->id, root->bus);
	if (result)
		goto unlist;
	// The routing table is optional, and a failure to read it does not stop the bridge.
	if (has_method(device->handle, "_PRT"))
		(void)acpi_pci_irq_add_prt(device->handle, root->id.segment, root->id.bus);
	bind_children(device);
	acpi_pci_root_count++;
	return 0;
// Falls through to fail: the root must be off the list before its memory is freed.
unlist:
	list_del(&root->node);
fail:
	device->driver_data = nullptr;
	kfree(root);
	return result;
}

// Depends on a successful acpi_pci_root_add, which put the root on the list with its scanned bus;
// a device that is not listed gets -ENODEV.
int acpi_pci_root_start(struct acpi_device *device)
{
	struct acpi_pci_root *root;
	list_for_each_entry(root, &acpi_pci_roots, node) {
		if (root->device == device) {
			pci_bus_add_devices(root->bus);
			return 0;
		}
	}
	return -ENODEV;
}

int acpi_pci_root_remove(struct acpi_device *device, int)
{
	// Clearing driver_data below makes a second removal end here instead of freeing the root
	// twice.
	if (!device || !device->driver_data)
		return -EINVAL;
	auto *root = (struct acpi_pci_root *)device->driver_data;
	list_del(&root->node);
	device->driver_data = nullptr;
	kfree(root);
	return 0;
}

const struct acpi_device_id root_ids[] = {{"PNP0A03"}, {""}};
struct acpi_driver acpi_pci_root_driver = {
	.name = "pci_root",
	.dev_class = "pci_bridge",
	.ids = root_ids,
	.ops = {.add = acpi_pci_root_add, .remove = acpi_pci_root_remove, .start = acpi_pci_root_start},
	.drv = {},
};

const struct acpi_device_id link_ids[] = {{"PNP0C0F"}, {""}};
struct acpi_driver acpi_pci_link_driver = {
	.name = "pci_link",
	.dev_class = "pci_irq_routing",
	.ids = link_ids,
	.ops = {.add = acpi_pci_link_add, .remove = acpi_pci_link_remove, .start = nullptr},
	.drv = {},
};

// Links keep their IRQ across a sleep: each one in use is programmed again.
int irqrouter_resume(struct sys_device *) { return acpi_pci_link_resume_all(); }

struct sysdev_class irqrouter_sysdev_class = {.name = "irqrouter", .resume = irqrouter_resume};
struct sys_device device_irqrouter = {.id = 0, .cls = &irqrouter_sysdev_class};

} // namespace

// Users told about every root bridge, now and as roots are added.
static struct acpi_pci_driver *sub_driver_list;

// Appends the driver at the end of the chain and calls its add hook once for each listed root,
// returning the number of calls, or 0 if it has no hook. The structure itself is linked, not
// copied, so it must stay in memory until it is unregistered.
extern "C" int acpi_pci_register_driver(struct acpi_pci_driver *driver)
{
	struct acpi_pci_driver **pptr = &sub_driver_list;
	while (*pptr)
		pptr = &(*pptr)->next;
	*pptr = driver;
	driver->next = nullptr;
	if (!driver->add)
		return 0;
	int n = 0;
	struct acpi_pci_root *root;
	list_for_each_entry(root, &acpi_pci_roots, node) {
		driver->add(root->device->handle);
		n++;
	}
	return n;
}

// The driver is unlinked first, then its remove hook runs for each listed root. A driver that was
// never registered is ignored.
extern "C" void acpi_pci_unregister_driver(struct acpi_pci_driver *driver)
{
	for (struct acpi_pci_driver **pptr = &sub_driver_list; *pptr; pptr = &(*pptr)->next) {
		if (*pptr != driver)
			continue;
		*pptr = driver->next;
		if (driver->remove) {
			struct acpi_pci_root *root;
			list_for_each_entry(root, &acpi_pci_roots, node)
				driver->remove(root->device->handle);
		}
		return;
	}
}

extern "C" acpi_handle acpi_get_pci_rootbridge_handle(unsigned int segment, unsigned int bus)
{
	struct acpi_pci_root *root;
	list_for_each_entry(root, &acpi_pci_roots, node)
		if (root->id.segment == segment && root->id.bus == bus)
			return root->device->handle;
	return nullptr;
}

extern "C" int acpi_pci_root_init(void)
{
	if (acpi_disabled || acpi_pci_disabled)
		return 0;
	return acpi_bus_register_driver(&acpi_pci_root_driver) < 0 ? -ENODEV : 0;
}

extern "C" int acpi_pci_link_init(void)
{
	if (acpi_disabled || acpi_irq_routing_off)
		return 0;
	return acpi_bus_register_driver(&acpi_pci_link_driver) < 0 ? -ENODEV : 0;
}

static int __init irqrouter_init_sysfs(void)
{
	if (acpi_disabled || acpi_irq_routing_off)
		return 0;
	// The class has to exist before the device that belongs to it is registered.
	if (int err = sysdev_class_register(&irqrouter_sysdev_class); err)
		return err;
	return sysdev_register(&device_irqrouter);
}
device_initcall(irqrouter_init_sysfs);

extern "C" acpi_handle acpi_pci_function_handle(struct pci_dev *dev);

namespace {

bool acpi_pci_power_manageable(struct pci_dev *dev)
{
	acpi_handle h = acpi_pci_function_handle(dev);
	return h && acpi_bus_power_manageable(h);
}

int acpi_pci_set_power_state(struct pci_dev *dev, int state)
{
	// Indexed by PCI power state. ACPI has a single D3 here, so both D3hot and D3cold select it;
	// the range check below keeps the index within the five entries.
	static const int acpi_state[] = {ACPI_STATE_D0, ACPI_STATE_D1, ACPI_STATE_D2, ACPI_STATE_D3, ACPI_STATE_D3};
	acpi_handle h = acpi_pci_function_handle(dev), ej0;
	// An ejectable slot's power belongs to its hot-plug driver.
	if (!h || acpi_get_handle(h, "_EJ0", &ej0) == AE_OK)
		return -ENODEV;
	if (state < PCI_D0 || state > PCI_D3cold)
		return -EINVAL;
	int error = acpi_bus_set_power(h, acpi_state[state]);
	if (!error)
		dev_printk(KERN_INFO, &dev->dev, "power state changed by ACPI to D%d\n", acpi_state[state]);
	return error;
}

int acpi_pci_choose_state(struct pci_dev *) { return PCI_D3hot; }

// A function without an ACPI object cannot be woken through ACPI, so a null handle gives false.
bool acpi_pci_can_wakeup(struct pci_dev *dev)
{
	acpi_handle h = acpi_pci_function_handle(dev);
	return h && acpi_bus_can_wakeup(h);
}

int acpi_pci_sleep_wake(struct pci_dev *, bool) { return -ENODEV; }

int acpi_pci_find_device(struct device *dev, acpi_handle *handle)
{
	acpi_handle h = acpi_pci_function_handle(to_pci_dev(dev));
	if (!h)
		return -ENODEV;
	*handle = h;
	return 0;
}

// A root bus's device is named "pci%04x:%02x" after its segment and bus.
int acpi_pci_find_root_bridge(struct device *dev, acpi_handle *handle)
{
	unsigned int seg, bus;
	// Both numbers must parse: "pci0000:80" gives segment 0 and bus 0x80, while a name of another
	// form is no root bus.
	if (sscanf(dev_name(dev), "pci%04x:%02x", &seg, &bus) != 2)
		return -ENODEV;
	*handle = acpi_get_pci_rootbridge_handle(seg, bus);
	return *handle ? 0 : -ENODEV;
}

// Lets the ACPI core find the handle for a PCI device or, through find_bridge, for the root bridge
// device above it.
struct acpi_bus_type acpi_pci_bus = {
	.list = LIST_HEAD_INIT(acpi_pci_bus.list),
	.bus = &pci_bus_type,
	.find_device = acpi_pci_find_device,
	.find_bridge = acpi_pci_find_root_bridge,
};

const struct pci_platform_pm_ops acpi_pci_platform_pm = {
	.can_manage = acpi_pci_power_manageable,
	.set_power = acpi_pci_set_power_state,
	.pick_state = acpi_pci_choose_state,
	.wake_capable = acpi_pci_can_wakeup,
	.set_wake = acpi_pci_sleep_wake,
};

} // namespace

// The firmware's word on features the whole platform lacks.
extern "C" void acpi_pci_fadt_flags(u16 boot_flags)
{
	if (boot_flags & ACPI_FADT_NO_MSI) {
		printk(KERN_INFO "ACPI FADT declares the system doesn't support MSI, so disable it\n");
		pci_no_msi();
	}
	if (boot_flags & ACPI_FADT_NO_ASPM)
		printk(KERN_INFO "ACPI FADT declares the system doesn't support PCIe ASPM, so disable it\n");
}

static int __init acpi_pci_glue_init(void)
{
	if (acpi_disabled)
		return 0;
	acpi_pci_fadt_flags(acpi_gbl_FADT.boot_flags);
	// The power operations are installed only if the bus type was accepted, and the initcall
	// reports success either way.
	if (!register_acpi_bus_type(&acpi_pci_bus))
		(void)pci_register_platform_power(&acpi_pci_platform_pm);
	return 0;
}
subsys_initcall(acpi_pci_glue_init);
