#pragma once
// What the driver core's files share and nobody else sees: the private
// parts of buses, drivers and classes, and the steps one file asks of
// another.
#include <quarn/device.h>
#include <quarn/devres.h>
#include <quarn/notifier.h>

struct bus_type_private {
	struct kset subsys; // /sys/bus/<name>
	struct kset *drivers_kset;
	struct kset *devices_kset;
	struct klist klist_devices; // holds a reference on each device
	struct klist klist_drivers;
	struct blocking_notifier_head bus_notifier;
	unsigned int drivers_autoprobe : 1;
	struct bus_type *bus;
};

struct driver_private {
	struct kobject kobj; // /sys/bus/<bus>/drivers/<name>
	struct klist klist_devices;
	struct klist_node knode_bus;
	struct device_driver *driver;
};
static inline struct driver_private *to_driver(struct kobject *obj)
{
	return container_of(obj, struct driver_private, kobj);
}

struct class_private {
	struct kset class_subsys; // /sys/class/<name>
	struct list_head class_devices;
	struct list_head class_interfaces;
	struct mutex class_mutex; // both lists
	struct dev_class *cls;
};

static inline struct device *dev_of_knode_bus(struct klist_node *n)
{
	return container_of(n, struct device, knode_bus);
}

EXTERN_C_BEGIN
extern struct kset *bus_kset;
extern struct kset *class_kset;

int devices_init(void);
int buses_init(void);
int classes_init(void);

// device_add's and device_del's bus steps.
int bus_link_device(struct device *dev);
void bus_probe_new_device(struct device *dev);
void bus_remove_device(struct device *dev);
void bus_notify(struct device *dev, unsigned long event);

// Probing; the caller holds the device's semaphore (and its parent's).
int driver_try_device(struct device_driver *drv, struct device *dev);
void device_unbind_locked(struct device *dev);
void driver_detach_all(struct device_driver *drv);
int bus_rescan_one(struct device *dev);

// A driver's "module" link and its link in the module's "drivers".
void module_add_driver(struct device_driver *drv);
void module_remove_driver(struct device_driver *drv);

struct kobject *class_kobj(struct dev_class *cls);
struct dev_class *class_get(struct dev_class *cls);
void class_put(struct dev_class *cls);

EXTERN_C_END
