// Binding ordinary devices to their namespace objects: each bus registers
// how its devices (and its bridges) find their object; a bound device and
// its ACPI device are linked both ways in sysfs.
#include "aml.h"
#include <quarn/acpi.h>
#include <quarn/acpi_bus.h>
#include <quarn/device.h>
#include <quarn/errno.h>
#include <quarn/list.h>
#include <quarn/pci.h>
#include <quarn/printk.h>
#include <quarn/rwsem.h>
#include <quarn/sysfs.h>

namespace {

// Links each bus device to its ACPI namespace object as the device comes and goes. Buses register
// a finder; acpi_platform_notify asks it for the handle, and bind stores the device on the object
// and the handle in the device. acpi_platform_notify_remove undoes this in turn. A binding holds
// one reference on the device from bind until removal.
LIST_HEAD(bus_types);
// Lookups read, registration writes. find_bridge callbacks run under the read side, so they must
// not register or unregister a type.
DECLARE_RWSEM(bus_type_sem);

// Marks the object bound; the bound device is the data.
void acpi_glue_data_handler(acpi_handle, u32, void *) {}

// Bridges and bus-less devices: the first registered type that knows them.
int find_bridge(struct device *dev, acpi_handle *handle)
{
	down_read(&bus_type_sem);
	struct acpi_bus_type *t;
	list_for_each_entry(t, &bus_types, list) {
		// A finder returns 0 for success; other values pass the device to the next type.
		if (t->find_bridge && !t->find_bridge(dev, handle)) {
			up_read(&bus_type_sem);
			return 0;
		}
	}
	up_read(&bus_type_sem);
	return -ENODEV;
}

int find_device(struct device *dev, acpi_handle *handle)
{
	down_read(&bus_type_sem);
	struct acpi_bus_type *t, *found = nullptr;
	list_for_each_entry(t, &bus_types, list) {
		if (t->bus == dev->bus) {
			found = t;
			break;
		}
	}
	up_read(&bus_type_sem);
	return found ? found->find_device(dev, handle) : -EINVAL;
}

void bind(struct device *dev, acpi_handle handle)
{
	// A device is bound to one object at most; a handle already set is left alone.
	if (dev->archdata.acpi_handle) {
		dev_printk(KERN_WARNING, dev, "Drivers changed 'acpi_handle'\n");
		return;
	}
	get_device(dev);
	// Also fails when the object already carries a device, since a node takes one entry per
	// handler. The reference just taken is then given back.
	if (acpi_attach_data(handle, acpi_glue_data_handler, dev) != AE_OK) {
		put_device(dev);
		return;
	}
	dev->archdata.acpi_handle = handle;
	// Without an ACPI device the binding still stands, just without links or wakeup flags.
	struct acpi_device *a = nullptr;
	if (acpi_bus_get_device(handle, &a) || !a)
		return;
	(void)sysfs_create_link(&dev->kobj, &a->dev.kobj, "firmware_node");
	(void)sysfs_create_link(&a->dev.kobj, &dev->kobj, "physical_node");
	if (a->wakeup.valid) {
		dev->power.can_wakeup = 1;
		dev->power.should_wakeup = a->wakeup.enabled;
	}
}

} // namespace

extern "C" int register_acpi_bus_type(struct acpi_bus_type *type)
{
	if (acpi_disabled || !type || !type->bus || !type->find_device)
		return -ENODEV;
	down_write(&bus_type_sem);
	list_add_tail(&type->list, &bus_types);
	up_write(&bus_type_sem);
	printk(KERN_INFO "ACPI: bus type %s registered\n", type->bus->name);
	return 0;
}

extern "C" int unregister_acpi_bus_type(struct acpi_bus_type *type)
{
	if (acpi_disabled)
		return 0;
	if (!type)
		return -ENODEV;
	down_write(&bus_type_sem);
	list_del_init(&type->list);
	up_write(&bus_type_sem);
	printk(KERN_INFO "ACPI: ACPI bus type %s unregistered\n", type->bus->name);
	return 0;
}

// Returns a counted reference; the caller must drop it with put_device.
extern "C" struct device *acpi_get_physical_device(acpi_handle handle)
{
	struct device *dev = nullptr;
	if (!handle || acpi_get_data(handle, acpi_glue_data_handler, (void **)&dev) != AE_OK || !dev)
		return nullptr;
	return get_device(dev);
}

// 0 when a handle was found, whether or not it could be bound.
extern "C" int acpi_platform_notify(struct device *dev)
{
	acpi_handle handle = nullptr;
	// A device without a bus or parent has no bus finder to ask, so the bridge finders are tried.
	int ret = !dev->bus || !dev->parent ? find_bridge(dev, &handle) : find_device(dev, &handle);
	if (!ret)
		bind(dev, handle);
	return ret;
}

extern "C" int acpi_platform_notify_remove(struct device *dev)
{
	acpi_handle handle = dev->archdata.acpi_handle;
	if (!handle)
		return 0;
	struct device *bound = acpi_get_physical_device(handle);
	// Only the device the object names may undo the binding; otherwise another device's data would
	// be detached.
	if (bound != dev) {
		dev_printk(KERN_ERR, dev, "Oops, 'acpi_handle' corrupt\n");
		if (bound)
			put_device(bound);
		return 0;
	}
	// Drops the lookup's reference; the one from bind is dropped last, once nothing points to the
	// device.
	put_device(bound);
	struct acpi_device *a = nullptr;
	if (!acpi_bus_get_device(handle, &a) && a) {
		sysfs_remove_link(&dev->kobj, "firmware_node");
		sysfs_remove_link(&a->dev.kobj, "physical_node");
	}
	(void)acpi_detach_data(handle, acpi_glue_data_handler);
	dev->archdata.acpi_handle = nullptr;
	put_device(dev);
	return 0;
}
