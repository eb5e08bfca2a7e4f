// Devices: naming, references, and the links to parent, bus and class.
// Nothing reaches sysfs and no driver is bound yet, so adding a device
// only records it where its later users will look for it.
#include <quarn/device.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/string.h>

namespace {

// Guards every parent's children and every bus's lists.
DEFINE_MUTEX(device_links_lock);

void device_release(struct kobject *kobj)
{
	struct device *dev = container_of(kobj, struct device, kobj);
	if (dev->release)
		dev->release(dev);
	else if (dev->type && dev->type->release)
		dev->type->release(dev);
	else if (dev->cls && dev->cls->dev_release)
		dev->cls->dev_release(dev);
	else
		printk(KERN_ERR "Device '%s' does not have a release() function, it is broken and must be fixed.\n",
		       dev->bus_id);
}

struct kobj_type device_ktype = {.release = device_release};

// A bus set up statically has empty list heads until its first device.
void bus_lists_ready(struct bus_type *bus)
{
	if (!bus->devices.next)
		INIT_LIST_HEAD(&bus->devices);
	if (!bus->drivers.next)
		INIT_LIST_HEAD(&bus->drivers);
}

} // namespace

EXTERN_C_BEGIN

const char *dev_name(struct device *dev) { return dev->bus_id; }

const char *dev_driver_string(struct device *dev)
{
	if (dev->driver && dev->driver->name)
		return dev->driver->name;
	if (dev->bus && dev->bus->name)
		return dev->bus->name;
	if (dev->cls && dev->cls->name)
		return dev->cls->name;
	return "";
}

// No sysfs yet: the file is accepted so callers go on as they will later.
int device_create_file(struct device *dev, struct device_attribute *attr)
{
	return dev && attr && attr->name ? 0 : -EINVAL;
}

void device_remove_file(struct device *dev, struct device_attribute *attr) {}

int dev_set_name(struct device *dev, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vsnprintf(dev->bus_id, BUS_ID_SIZE, fmt, args);
	va_end(args);
	return 0;
}

void device_initialize(struct device *dev)
{
	kobject_init(&dev->kobj, &device_ktype);
	INIT_LIST_HEAD(&dev->children);
	INIT_LIST_HEAD(&dev->knode_parent);
	INIT_LIST_HEAD(&dev->knode_bus);
	INIT_LIST_HEAD(&dev->node);
}

struct device *get_device(struct device *dev)
{
	if (dev)
		kobject_get(&dev->kobj);
	return dev;
}

void put_device(struct device *dev)
{
	if (dev)
		kobject_put(&dev->kobj);
}

int device_add(struct device *dev)
{
	if (!dev || !dev->bus_id[0])
		return -EINVAL;
	if (dev->is_registered)
		return -EEXIST;
	struct device *parent = get_device(dev->parent);
	{
		mutex_guard g(device_links_lock);
		if (parent)
			list_add_tail(&dev->knode_parent, &parent->children);
		if (dev->bus) {
			bus_lists_ready(dev->bus);
			list_add_tail(&dev->knode_bus, &dev->bus->devices);
		}
	}
	if (dev->cls) {
		mutex_guard g(dev->cls->mutex);
		list_add_tail(&dev->node, &dev->cls->devices);
	}
	dev->is_registered = 1;
	return 0;
}

int device_register(struct device *dev)
{
	device_initialize(dev);
	return device_add(dev);
}

void device_del(struct device *dev)
{
	if (!dev || !dev->is_registered)
		return;
	if (dev->cls) {
		mutex_guard g(dev->cls->mutex);
		list_del_init(&dev->node);
	}
	{
		mutex_guard g(device_links_lock);
		list_del_init(&dev->knode_bus);
		list_del_init(&dev->knode_parent);
	}
	dev->is_registered = 0;
	put_device(dev->parent);
}

void device_unregister(struct device *dev)
{
	device_del(dev);
	put_device(dev);
}

int bus_register(struct bus_type *bus)
{
	if (!bus || !bus->name)
		return -EINVAL;
	mutex_guard g(device_links_lock);
	bus_lists_ready(bus);
	return 0;
}

void bus_unregister(struct bus_type *bus) {}

int driver_register(struct device_driver *drv)
{
	if (!drv || !drv->name || !drv->bus)
		return -EINVAL;
	mutex_guard g(device_links_lock);
	bus_lists_ready(drv->bus);
	struct device_driver *other;
	list_for_each_entry(other, &drv->bus->drivers, node)
	{
		if (other == drv || !strcmp(other->name, drv->name))
			return -EEXIST;
	}
	list_add_tail(&drv->node, &drv->bus->drivers);
	return 0;
}

void driver_unregister(struct device_driver *drv)
{
	mutex_guard g(device_links_lock);
	if (drv->node.next)
		list_del_init(&drv->node);
}

EXTERN_C_END
