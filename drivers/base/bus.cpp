// Buses and drivers: their sysfs directories and control files, and the
// binding of drivers to devices by match and probe, under the device's
// semaphore with its parent's taken first.
#include "base.h"
#include <quarn/atomic.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/kstrdup.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/wait.h>
#include <quarn/export.h>

// Registers buses and drivers in sysfs and brings drivers and devices together from either side:
// with autoprobe on, a new driver is offered to the bus's devices through driver_attach, and a new
// device to the bus's drivers through device_attach. Both paths meet in driver_try_device, which
// matches, links and probes, and undoes its work on failure. A bound device sits on its driver's
// klist_devices until device_unbind_locked takes it off. Private state hangs off bus->p and
// drv->p, and a null p stands for not registered.
EXTERN_C_BEGIN
struct kset *bus_kset;
EXTERN_C_END

namespace {

// Counts the calls of driver_try_device that are past the match step; device_probe_wait sleeps on
// probe_waitqueue until it is zero.
atomic_t probe_in_flight = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(probe_waitqueue);

// Pins the bus's subsys kobject and also tells whether the bus is registered: a null bus or null p
// gives null and takes no reference. A non-null result needs a bus_put.
struct bus_type *bus_get(struct bus_type *bus)
{
	if (bus && bus->p) {
		kobject_get(&bus->p->subsys.kobj);
		return bus;
	}
	return nullptr;
}

void bus_put(struct bus_type *bus)
{
	if (bus && bus->p)
		kobject_put(&bus->p->subsys.kobj);
}

// Attribute dispatch.

ssize_t bus_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	// The bus directory is the kobject inside subsys, so the private part is reached through the
	// kset. An attribute without show reads as empty.
	auto *ba = container_of(attr, struct bus_attribute, attr);
	auto *priv = container_of(to_kset(kobj), struct bus_type_private, subsys);
	return ba->show ? ba->show(priv->bus, buf) : 0;
}

ssize_t bus_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	auto *ba = container_of(attr, struct bus_attribute, attr);
	auto *priv = container_of(to_kset(kobj), struct bus_type_private, subsys);
	return ba->store ? ba->store(priv->bus, buf, count) : 0;
}

const struct sysfs_ops bus_sysfs_ops = {.show = bus_attr_show, .store = bus_attr_store};
struct ktype bus_ktype = {.sysfs_ops = &bus_sysfs_ops};

// Lets events through only for the bus directories themselves, recognised by their ktype.
int bus_uevent_filter(struct kset *kset, struct kobject *kobj) { return kobj->ktype == &bus_ktype; }
const struct kset_uevent_ops bus_uevent_ops = {.filter = bus_uevent_filter};

// Unlike the bus files, a driver file without a handler gives -EIO rather than 0.
ssize_t drv_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *da = container_of(attr, struct driver_attribute, attr);
	return da->show ? da->show(to_driver(kobj)->driver, buf) : -EIO;
}

ssize_t drv_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	auto *da = container_of(attr, struct driver_attribute, attr);
	return da->store ? da->store(to_driver(kobj)->driver, buf, count) : -EIO;
}

const struct sysfs_ops driver_sysfs_ops = {.show = drv_attr_show, .store = drv_attr_store};
// Frees the driver_private once its kobject's last reference goes; the device_driver itself is not
// touched.
void driver_release(struct kobject *kobj) { kfree(to_driver(kobj)); }
struct ktype driver_ktype = {.release = driver_release, .sysfs_ops = &driver_sysfs_ops};

// Keeps a device alive while its node is on a bus's klist_devices or an iterator stands on it.
void klist_devices_get(struct klist_node *n) { get_device(dev_of_knode_bus(n)); }
void klist_devices_put(struct klist_node *n) { put_device(dev_of_knode_bus(n)); }

// A written name: the text up to a newline, as a device name.
void name_of(const char *buf, size_t count, char (&name)[BUS_ID_SIZE + 1])
{
	// The array is one byte longer than BUS_ID_SIZE, so the terminator fits even when the input is
	// cut. For "usb1\n" count is 5: five bytes are copied, name[5] becomes 0, then the newline at
	// name[4] does too, leaving "usb1".
	size_t len = count < BUS_ID_SIZE ? count : BUS_ID_SIZE;
	memcpy(name, buf, len);
	name[len] = 0;
	if (char *nl = strchr(name, '\n'))
		*nl = 0;
}

int match_name(struct device *dev, void *data) { return !strncmp(dev->bus_id, (const char *)data, BUS_ID_SIZE); }

// Control files.

ssize_t store_bus_uevent(struct bus_type *bus, const char *buf, size_t count)
{
	enum kobject_action action;
	// kobject_action_type returns 0 for a word it knows. Other words send no event, yet the write
	// still reports the full count.
	if (!kobject_action_type(buf, count, &action))
		(void)kobject_uevent(&bus->p->subsys.kobj, action);
	return (ssize_t)count;
}
struct bus_attribute bus_attr_uevent = __ATTR(uevent, 0200, nullptr, store_bus_uevent);

ssize_t store_drivers_probe(struct bus_type *bus, const char *buf, size_t count)
{
	char name[BUS_ID_SIZE + 1];
	name_of(buf, count, name);
	struct device *dev = bus_find_device_by_name(bus, nullptr, name);
	if (!dev)
		return -ENODEV;
	// Finding no driver is not an error: bus_rescan_one returns 0 for that, as for a device
	// already bound, and only a failure becomes -EINVAL.
	ssize_t ret = bus_rescan_one(dev) ? -EINVAL : (ssize_t)count;
	put_device(dev);
	return ret;
}
struct bus_attribute bus_attr_drivers_probe = __ATTR(drivers_probe, 0200, nullptr, store_drivers_probe);

ssize_t show_drivers_autoprobe(struct bus_type *bus, char *buf)
{
	return snprintf(buf, 4096, "%d\n", bus->p->drivers_autoprobe);
}
ssize_t store_drivers_autoprobe(struct bus_type *bus, const char *buf, size_t count)
{
	// Only the first character counts: "0\n" turns autoprobe off, while "1\n", any other text or
	// an empty write turns it on.
	bus->p->drivers_autoprobe = !(count && buf[0] == '0');
	return (ssize_t)count;
}
struct bus_attribute bus_attr_drivers_autoprobe =
	__ATTR(drivers_autoprobe, 0644, show_drivers_autoprobe, store_drivers_autoprobe);

ssize_t store_driver_uevent(struct device_driver *drv, const char *buf, size_t count)
{
	enum kobject_action action;
	if (!kobject_action_type(buf, count, &action))
		(void)kobject_uevent(&drv->p->kobj, action);
	return (ssize_t)count;
}
struct driver_attribute driver_attr_uevent = __ATTR(uevent, 0200, nullptr, store_driver_uevent);

// A path that took the child first could deadlock against one that holds the parent and waits for
// the child.
void lock_pair(struct device *dev)
{
	if (dev->parent)
		down(&dev->parent->sem);
	down(&dev->sem);
}

void unlock_pair(struct device *dev)
{
	up(&dev->sem);
	if (dev->parent)
		up(&dev->parent->sem);
}

ssize_t store_bind(struct device_driver *drv, const char *buf, size_t count)
{
	char name[BUS_ID_SIZE + 1];
	name_of(buf, count, name);
	struct bus_type *bus = bus_get(drv->bus);
	struct device *dev = bus_find_device_by_name(bus, nullptr, name);
	ssize_t ret = -ENODEV;
	if (dev && !dev->driver) {
		lock_pair(dev);
		const int r = driver_try_device(drv, dev);
		unlock_pair(dev);
		// driver_try_device gives 1 for bound, 0 for no match or a failed probe, and a negative
		// value for an unregistered device. The writer sees the full count, -ENODEV or that error.
		ret = r > 0 ? (ssize_t)count : r == 0 ? -ENODEV : r;
	}
	put_device(dev);
	bus_put(bus);
	return ret;
}
struct driver_attribute driver_attr_bind = __ATTR(bind, 0200, nullptr, store_bind);

ssize_t store_unbind(struct device_driver *drv, const char *buf, size_t count)
{
	char name[BUS_ID_SIZE + 1];
	name_of(buf, count, name);
	struct bus_type *bus = bus_get(drv->bus);
	struct device *dev = bus_find_device_by_name(bus, nullptr, name);
	ssize_t ret = -ENODEV;
	// Only a device held by this very driver is unbound; naming another driver's device gives
	// -ENODEV.
	if (dev && dev->driver == drv) {
		// The parent's semaphore alone is taken, because device_release_driver takes the device's
		// own and would block on itself after lock_pair.
		if (dev->parent)
			down(&dev->parent->sem);
		device_release_driver(dev);
		if (dev->parent)
			up(&dev->parent->sem);
		ret = (ssize_t)count;
	}
	put_device(dev);
	bus_put(bus);
	return ret;
}
struct driver_attribute driver_attr_unbind = __ATTR(unbind, 0200, nullptr, store_unbind);

// The array ends at the first entry with a null name. A failure at index 2 removes files 1 and 0,
// so an error leaves none behind.
int add_bus_attrs(struct bus_type *bus)
{
	for (int i = 0; bus->bus_attrs && bus->bus_attrs[i].attr.name; i++) {
		if (int err = bus_create_file(bus, &bus->bus_attrs[i]); err) {
			while (--i >= 0)
				bus_remove_file(bus, &bus->bus_attrs[i]);
			return err;
		}
	}
	return 0;
}

void remove_bus_attrs(struct bus_type *bus)
{
	for (int i = 0; bus->bus_attrs && bus->bus_attrs[i].attr.name; i++)
		bus_remove_file(bus, &bus->bus_attrs[i]);
}

struct device *next_device(struct klist_iter *i)
{
	struct klist_node *n = klist_next(i);
	// The end of the list is tested first, since container_of on a null node would give a non-null
	// pointer and the walks would not stop.
	return n ? dev_of_knode_bus(n) : nullptr;
}

struct device_driver *next_driver(struct klist_iter *i)
{
	struct klist_node *n = klist_next(i);
	return n ? container_of(n, struct driver_private, knode_bus)->driver : nullptr;
}

struct device *next_driver_device(struct klist_iter *i)
{
	struct klist_node *n = klist_next(i);
	return n ? container_of(n, struct device, knode_driver) : nullptr;
}

// Probing.

int driver_link_device(struct device *dev)
{
	struct device_driver *drv = dev->driver;
	// Needs dev->driver set. If the second link fails the first is taken back, so an error leaves
	// neither.
	int err = sysfs_create_link(&drv->p->kobj, &dev->kobj, kobject_name(&dev->kobj));
	if (err)
		return err;
	err = sysfs_create_link(&dev->kobj, &drv->p->kobj, "driver");
	if (err)
		sysfs_remove_link(&drv->p->kobj, kobject_name(&dev->kobj));
	return err;
}

void driver_unlink_device(struct device *dev)
{
	// The directory is found through dev->driver, so this has to run before that field is cleared.
	if (struct device_driver *drv = dev->driver) {
		sysfs_remove_link(&drv->p->kobj, kobject_name(&dev->kobj));
		sysfs_remove_link(&dev->kobj, "driver");
	}
}

void driver_mark_bound(struct device *dev)
{
	// Adding a node that is already on a list would corrupt both its old and new neighbours'
	// links.
	if (klist_node_attached(&dev->knode_driver)) {
		printk(KERN_WARNING "%s: device %s already bound\n", "driver_bound", kobject_name(&dev->kobj));
		return;
	}
	// Listeners are told before the device joins the driver's list, so a listener that walks that
	// list does not find it yet.
	bus_notify(dev, BUS_EVENT_DRIVER_BOUND);
	klist_add_tail(&dev->knode_driver, &dev->driver->p->klist_devices);
}

// Callback for bus_for_each_drv, with the semaphore already held by device_attach. The 1 for a
// bound device ends the walk, 0 moves on to the next driver, and a negative value ends it with an
// error.
int device_attach_one(struct device_driver *drv, void *data)
{
	return driver_try_device(drv, static_cast<struct device *>(data));
}

// Returns 0 whatever the probe gave, so one failing device does not keep the driver from the rest.
// dev->driver is tested under the semaphore, as another path may have bound the device meanwhile.
int driver_attach_one(struct device *dev, void *data)
{
	auto *drv = static_cast<struct device_driver *>(data);
	lock_pair(dev);
	if (!dev->driver)
		(void)driver_try_device(drv, dev);
	unlock_pair(dev);
	return 0;
}

void bus_unlink_driver(struct device_driver *drv)
{
	if (!drv->bus)
		return;
	driver_remove_file(drv, &driver_attr_bind);
	driver_remove_file(drv, &driver_attr_unbind);
	for (int i = 0; drv->bus->drv_attrs && drv->bus->drv_attrs[i].attr.name; i++)
		driver_remove_file(drv, &drv->bus->drv_attrs[i]);
	driver_remove_file(drv, &driver_attr_uevent);
	// Comes before the detach: klist_remove waits until no walk stands on the driver, so
	// device_attach cannot hand it a new device while driver_detach_all empties its list.
	klist_remove(&drv->p->knode_bus);
	driver_detach_all(drv);
	module_remove_driver(drv);
	struct bus_type *bus = drv->bus;
	// May free the driver_private through driver_release, so drv->p is dead afterwards; the
	// callers set it to null.
	kobject_put(&drv->p->kobj);
	bus_put(bus);
}

int bus_link_driver(struct device_driver *drv)
{
	// On success this reference is kept until bus_unlink_driver drops it.
	struct bus_type *bus = bus_get(drv->bus);
	if (!bus)
		return -EINVAL;
	auto *priv = static_cast<struct driver_private *>(kzalloc(sizeof(struct driver_private), GFP_KERNEL));
	if (!priv) {
		bus_put(bus);
		return -ENOMEM;
	}
	// Without get and put functions this list holds no references on its devices;
	// device_unbind_locked takes them off.
	klist_init(&priv->klist_devices, nullptr, nullptr);
	priv->driver = drv;
	drv->p = priv;
	// From here on priv is released by kobject_put, not by kfree.
	kobject_init(&priv->kobj, &driver_ktype);
	priv->kobj.kset = bus->p->drivers_kset;
	int err = kobject_add(&priv->kobj, nullptr, "%s", drv->name);
	// driver_attach_one hides probe results, so a driver that binds nothing still registers.
	if (!err && bus->p->drivers_autoprobe)
		err = driver_attach(drv);
	if (err) {
		drv->p = nullptr;
		kobject_put(&priv->kobj);
		bus_put(bus);
		return err;
	}
	klist_add_tail(&priv->knode_bus, &bus->p->klist_drivers);
	module_add_driver(drv);
	// The driver counts as registered by now, so a control file that cannot be made is only
	// logged.
	if (driver_create_file(drv, &driver_attr_uevent))
		printk(KERN_ERR "%s: uevent attr (%s) failed\n", "bus_add_driver", drv->name);
	for (int i = 0; bus->drv_attrs && bus->drv_attrs[i].attr.name; i++) {
		if (driver_create_file(drv, &bus->drv_attrs[i])) {
			while (--i >= 0)
				driver_remove_file(drv, &bus->drv_attrs[i]);
			printk(KERN_ERR "%s: driver_add_attrs(%s) failed\n", "bus_add_driver", drv->name);
			break;
		}
	}
	// The two files come as a pair: if bind fails, unbind is removed again.
	err = driver_create_file(drv, &driver_attr_unbind);
	if (!err) {
		err = driver_create_file(drv, &driver_attr_bind);
		if (err)
			driver_remove_file(drv, &driver_attr_unbind);
	}
	if (err)
		printk(KERN_ERR "%s: add_bind_files(%s) failed\n", "bus_add_driver", drv->name);
	(void)kobject_uevent(&priv->kobj, KOBJ_ADD);
	return 0;
}

} // namespace

EXTERN_C_BEGIN

void bus_notify(struct device *dev, unsigned long event)
{
	if (dev->bus && dev->bus->p)
		(void)blocking_notifier_call_chain(&dev->bus->p->bus_notifier, event, dev);
}

int bus_create_file(struct bus_type *bus, struct bus_attribute *attr)
{
	// The reference keeps the bus directory in place while the file is added.
	if (!bus_get(bus))
		return -EINVAL;
	int err = sysfs_create_file(&bus->p->subsys.kobj, &attr->attr);
	bus_put(bus);
	return err;
}

void bus_remove_file(struct bus_type *bus, struct bus_attribute *attr)
{
	if (bus_get(bus)) {
		sysfs_remove_file(&bus->p->subsys.kobj, &attr->attr);
		bus_put(bus);
	}
}

int bus_register(struct bus_type *bus)
{
	auto *priv = static_cast<struct bus_type_private *>(kzalloc(sizeof(struct bus_type_private), GFP_KERNEL));
	if (!priv)
		return -ENOMEM;
	priv->bus = bus;
	bus->p = priv;
	BLOCKING_INIT_NOTIFIER_HEAD(&priv->bus_notifier);
	int err = kobject_set_name(&priv->subsys.kobj, "%s", bus->name);
	if (err)
		goto out_free;
	// The kset places the bus under bus_kset, whose event filter recognises it by this ktype; both
	// must be set before kset_register.
	priv->subsys.kobj.kset = bus_kset;
	priv->subsys.kobj.ktype = &bus_ktype;
	priv->drivers_autoprobe = 1;
	if ((err = kset_register(&priv->subsys)))
		goto out_free;
	if ((err = bus_create_file(bus, &bus_attr_uevent)))
		goto out_unregister;
	priv->devices_kset = kset_create_and_add("devices", nullptr, &priv->subsys.kobj);
	if (!priv->devices_kset) {
		err = -ENOMEM;
		goto out_uevent;
	}
	priv->drivers_kset = kset_create_and_add("drivers", nullptr, &priv->subsys.kobj);
	if (!priv->drivers_kset) {
		err = -ENOMEM;
		goto out_devices;
	}
	// The lists must be ready before drivers_probe appears, because a write to that file walks
	// klist_devices.
	klist_init(&priv->klist_devices, klist_devices_get, klist_devices_put);
	klist_init(&priv->klist_drivers, nullptr, nullptr);
	if ((err = bus_create_file(bus, &bus_attr_drivers_probe)))
		goto out_drivers;
	if ((err = bus_create_file(bus, &bus_attr_drivers_autoprobe))) {
		bus_remove_file(bus, &bus_attr_drivers_probe);
		goto out_drivers;
	}
	if ((err = add_bus_attrs(bus))) {
		bus_remove_file(bus, &bus_attr_drivers_autoprobe);
		bus_remove_file(bus, &bus_attr_drivers_probe);
		goto out_drivers;
	}
	return 0;
// Each label undoes one finished step and falls through to the earlier ones. If "drivers" cannot
// be made, the jump to out_devices removes the devices kset, then the uevent file, then subsys.
out_drivers:
	kset_unregister(priv->drivers_kset);
out_devices:
	kset_unregister(priv->devices_kset);
out_uevent:
	bus_remove_file(bus, &bus_attr_uevent);
out_unregister:
	kset_unregister(&priv->subsys);
	bus->p = nullptr;
	kfree(priv);
	return err;
// Nothing is unregistered on this path, so the name given by kobject_set_name is freed by hand.
out_free:
	bus->p = nullptr;
	kfree(priv->subsys.kobj.name);
	kfree(priv);
	return err;
}

void bus_unregister(struct bus_type *bus)
{
	if (!bus->p)
		return;
	// bus_remove_file works through bus->p, so p stays set until the files and subsys are gone.
	remove_bus_attrs(bus);
	bus_remove_file(bus, &bus_attr_drivers_probe);
	bus_remove_file(bus, &bus_attr_drivers_autoprobe);
	kset_unregister(bus->p->drivers_kset);
	kset_unregister(bus->p->devices_kset);
	bus_remove_file(bus, &bus_attr_uevent);
	struct bus_type_private *priv = bus->p;
	kset_unregister(&priv->subsys);
	bus->p = nullptr;
	kfree(priv);
}

// Needs a registered bus: bus->p is used without a test, as in bus_unregister_notifier and the two
// getters below.
int bus_register_notifier(struct bus_type *bus, struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&bus->p->bus_notifier, nb);
}

int bus_unregister_notifier(struct bus_type *bus, struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&bus->p->bus_notifier, nb);
}

struct kset *bus_get_kset(struct bus_type *bus) { return &bus->p->subsys; }
EXPORT_SYMBOL(bus_get_kset);
struct klist *bus_get_device_klist(struct bus_type *bus) { return &bus->p->klist_devices; }
EXPORT_SYMBOL(bus_get_device_klist);

int bus_for_each_dev(struct bus_type *bus, struct device *start, void *data,
		     int (*fn)(struct device *dev, void *data))
{
	if (!bus || !bus->p)
		return -EINVAL;
	struct klist_iter i;
	// klist_next steps to the node after start, so start itself is not visited; null begins at the
	// head. A nonzero result from fn ends the walk and is returned.
	klist_iter_init_node(&bus->p->klist_devices, &i, start ? &start->knode_bus : nullptr);
	int err = 0;
	while (struct device *dev = next_device(&i)) {
		if ((err = fn(dev, data)))
			break;
	}
	klist_iter_exit(&i);
	return err;
}

struct device *bus_find_device(struct bus_type *bus, struct device *start, void *data,
			       int (*match)(struct device *dev, void *data))
{
	if (!bus || !bus->p)
		return nullptr;
	struct klist_iter i;
	klist_iter_init_node(&bus->p->klist_devices, &i, start ? &start->knode_bus : nullptr);
	struct device *found = nullptr;
	while (struct device *dev = next_device(&i)) {
		// The reference is taken while the iterator still pins the node. The caller has to drop it
		// with put_device.
		if (match(dev, data) && get_device(dev)) {
			found = dev;
			break;
		}
	}
	klist_iter_exit(&i);
	return found;
}

struct device *bus_find_device_by_name(struct bus_type *bus, struct device *start, const char *name)
{
	return bus_find_device(bus, start, const_cast<char *>(name), match_name);
}

int bus_for_each_drv(struct bus_type *bus, struct device_driver *start, void *data,
		     int (*fn)(struct device_driver *drv, void *data))
{
	if (!bus || !bus->p)
		return -EINVAL;
	struct klist_iter i;
	// klist_drivers holds no references. What keeps a driver from going away under fn is the
	// klist_remove in bus_unlink_driver, which waits for this iterator to move on.
	klist_iter_init_node(&bus->p->klist_drivers, &i, start ? &start->p->knode_bus : nullptr);
	int err = 0;
	while (struct device_driver *drv = next_driver(&i)) {
		if ((err = fn(drv, data)))
			break;
	}
	klist_iter_exit(&i);
	return err;
}

// Takes the parent's semaphore here and the device's inside device_attach, so the caller must hold
// neither. The 1 of a successful bind is folded into 0, which lets bus_rescan_devices go on to the
// next device.
int bus_rescan_one(struct device *dev)
{
	int ret = 0;
	if (!dev->driver) {
		if (dev->parent)
			down(&dev->parent->sem);
		ret = device_attach(dev);
		if (dev->parent)
			up(&dev->parent->sem);
	}
	return ret < 0 ? ret : 0;
}

int bus_rescan_devices(struct bus_type *bus)
{
	return bus_for_each_dev(bus, nullptr, nullptr, [](struct device *dev, void *) { return bus_rescan_one(dev); });
}

int bus_link_device(struct device *dev)
{
	// On success the reference stays until bus_remove_device drops it. A device without a bus has
	// nothing to link and counts as success.
	struct bus_type *bus = bus_get(dev->bus);
	if (!bus)
		return 0;
	int i = 0, err = 0;
	for (; bus->dev_attrs && bus->dev_attrs[i].attr.name; i++)
		if ((err = device_create_file(dev, &bus->dev_attrs[i])))
			goto out_attrs;
	if ((err = sysfs_create_link(&bus->p->devices_kset->kobj, &dev->kobj, dev->bus_id)))
		goto out_attrs;
	if ((err = sysfs_create_link(&dev->kobj, &bus->p->subsys.kobj, "subsystem")))
		goto out_id;
	if ((err = sysfs_create_link(&dev->kobj, &bus->p->subsys.kobj, "bus")))
		goto out_subsys;
	return 0;
out_subsys:
	sysfs_remove_link(&dev->kobj, "subsystem");
out_id:
	sysfs_remove_link(&bus->p->devices_kset->kobj, dev->bus_id);
out_attrs:
	// i is the number of files made, whichever step failed. If entry 2 fails, files 1 and 0 go; if
	// a link fails after three files, i is 3 and files 2, 1 and 0 go.
	while (--i >= 0)
		device_remove_file(dev, &bus->dev_attrs[i]);
	bus_put(bus);
	return err;
}

void bus_probe_new_device(struct device *dev)
{
	struct bus_type *bus = dev->bus;
	if (!bus)
		return;
	if (bus->p->drivers_autoprobe) {
		// A result of 0 means that no driver took the device; it still joins the list below, where
		// a driver registered later will find it.
		if (int ret = device_attach(dev); ret < 0) {
			printk(KERN_WARNING "WARNING: at drivers/base/bus:510 bus_probe_new_device: %s: attach failed (%d)\n",
			       dev->bus_id, ret);
			return;
		}
	}
	klist_add_tail(&dev->knode_bus, &bus->p->klist_devices);
}

void bus_remove_device(struct device *dev)
{
	struct bus_type *bus = dev->bus;
	if (!bus)
		return;
	sysfs_remove_link(&dev->kobj, "subsystem");
	sysfs_remove_link(&dev->kobj, "bus");
	sysfs_remove_link(&bus->p->devices_kset->kobj, dev->bus_id);
	for (int i = 0; bus->dev_attrs && bus->dev_attrs[i].attr.name; i++)
		device_remove_file(dev, &bus->dev_attrs[i]);
	// A device whose attach failed never joined the list. Leaving it before the unbind keeps later
	// walks from offering the device to a driver again.
	if (klist_node_attached(&dev->knode_bus))
		klist_del(&dev->knode_bus);
	device_release_driver(dev);
	bus_put(bus);
}

// Drivers.

struct device_driver *get_driver(struct device_driver *drv)
{
	if (drv && drv->p)
		kobject_get(&drv->p->kobj);
	// Returns drv even when p is null and no reference was taken.
	return drv;
}

void put_driver(struct device_driver *drv)
{
	if (drv && drv->p)
		kobject_put(&drv->p->kobj);
}

struct device_driver *driver_find(const char *name, struct bus_type *bus)
{
	if (!bus || !bus->p)
		return nullptr;
	// kset_find_obj takes a reference on the kobject, so a non-null result has to go back through
	// put_driver.
	struct kobject *k = kset_find_obj(bus->p->drivers_kset, name);
	return k ? to_driver(k)->driver : nullptr;
}

int driver_create_file(struct device_driver *drv, struct driver_attribute *attr)
{
	if (!drv || !drv->p)
		return -EINVAL;
	return sysfs_create_file(&drv->p->kobj, &attr->attr);
}

int driver_add_kobj(struct device_driver *drv, struct kobject *kobj, const char *fmt, ...)
{
	if (!drv || !drv->p)
		return -EINVAL;
	va_list args;
	va_start(args, fmt);
	char *name = kvasprintf(GFP_KERNEL, fmt, args);
	va_end(args);
	if (!name)
		return -ENOMEM;
	// Passing the finished name through "%s" keeps a percent sign in it from being read as a
	// format again.
	int err = kobject_add(kobj, &drv->p->kobj, "%s", name);
	kfree(name);
	return err;
}
EXPORT_SYMBOL(driver_add_kobj);

void driver_remove_file(struct device_driver *drv, struct driver_attribute *attr)
{
	if (drv && drv->p)
		sysfs_remove_file(&drv->p->kobj, &attr->attr);
}
EXPORT_SYMBOL(driver_remove_file);

// fn must not unbind the device it is given: the klist_remove in device_unbind_locked would wait
// for this iterator to let go of the node.
int driver_for_each_device(struct device_driver *drv, struct device *start, void *data,
			   int (*fn)(struct device *dev, void *data))
{
	if (!drv || !drv->p)
		return -EINVAL;
	struct klist_iter i;
	klist_iter_init_node(&drv->p->klist_devices, &i, start ? &start->knode_driver : nullptr);
	int err = 0;
	while (struct device *dev = next_driver_device(&i)) {
		if ((err = fn(dev, data)))
			break;
	}
	klist_iter_exit(&i);
	return err;
}

struct device *driver_find_device(struct device_driver *drv, struct device *start, void *data,
				  int (*match)(struct device *dev, void *data))
{
	if (!drv || !drv->p)
		return nullptr;
	struct klist_iter i;
	klist_iter_init_node(&drv->p->klist_devices, &i, start ? &start->knode_driver : nullptr);
	struct device *found = nullptr;
	while (struct device *dev = next_driver_device(&i)) {
		// As in bus_find_device, the result carries a reference for the caller to drop.
		if (match(dev, data) && get_device(dev)) {
			found = dev;
			break;
		}
	}
	klist_iter_exit(&i);
	return found;
}

int driver_register(struct device_driver *drv)
{
	if (!drv || !drv->name || !drv->bus)
		return -EINVAL;
	if ((drv->bus->probe && drv->probe) || (drv->bus->remove && drv->remove) ||
	    (drv->bus->shutdown && drv->shutdown))
		printk(KERN_WARNING "Driver '%s' needs updating - please use bus_type methods\n", drv->name);
	// The lookup serves only to detect a duplicate name before anything is created, so its
	// reference is returned at once.
	if (struct device_driver *other = driver_find(drv->name, drv->bus)) {
		put_driver(other);
		printk(KERN_ERR "Error: Driver '%s' is already registered, aborting...\n", drv->name);
		return -EBUSY;
	}
	if (int err = bus_link_driver(drv); err)
		return err;
	for (int i = 0; drv->groups && drv->groups[i]; i++) {
		if (int err = sysfs_create_group(&drv->p->kobj, drv->groups[i]); err) {
			// Earlier groups are removed newest first; bus_unlink_driver then undoes the rest,
			// including devices the driver has already bound.
			while (--i >= 0)
				sysfs_remove_group(&drv->p->kobj, drv->groups[i]);
			bus_unlink_driver(drv);
			drv->p = nullptr;
			return err;
		}
	}
	return 0;
}

void driver_unregister(struct device_driver *drv)
{
	if (!drv || !drv->p)
		return;
	// The groups belong to the driver's kobject, so they go before bus_unlink_driver drops it.
	// Clearing p at the end makes a second call do nothing.
	for (int i = 0; drv->groups && drv->groups[i]; i++)
		sysfs_remove_group(&drv->p->kobj, drv->groups[i]);
	bus_unlink_driver(drv);
	drv->p = nullptr;
}
EXPORT_SYMBOL(driver_unregister);

// Binding.

int driver_try_device(struct device_driver *drv, struct device *dev)
{
	// The negative value also ends a walk in device_attach, as no other driver could take the
	// device either.
	if (!device_is_registered(dev))
		return -ENODEV;
	if (drv->bus->match && !drv->bus->match(dev, drv))
		return 0;
	atomic_inc(&probe_in_flight);
	if (!list_empty(&dev->devres_head))
		printk(KERN_WARNING "WARNING: at drivers/base/dd:108 really_probe: %s has managed resources before its probe\n",
		       dev->bus_id);
	// Set before linking and probing: driver_link_device reads it, and the bus's probe is given
	// only the device.
	dev->driver = drv;
	int ret;
	if (driver_link_device(dev)) {
		printk(KERN_ERR "%s: driver_sysfs_add(%s) failed\n", "really_probe", dev->bus_id);
		ret = 0;
		goto probe_failed;
	}
	// The bus's probe takes precedence over the driver's. With neither, the device binds without
	// further checks.
	ret = dev->bus->probe ? dev->bus->probe(dev) : drv->probe ? drv->probe(dev) : 0;
	if (ret) {
		driver_unlink_device(dev);
		goto probe_failed;
	}
	driver_mark_bound(dev);
	ret = 1;
	goto done;
// A probe that returns -EIO ends here with its links gone, its managed resources released, the
// driver pointer cleared and a warning; -ENODEV and -ENXIO skip only the warning.
probe_failed:
	(void)devres_release_device(dev);
	dev->driver = nullptr;
	if (ret != -ENODEV && ret != -ENXIO)
		printk(KERN_WARNING "%s: probe of %s failed with error %d\n", drv->name, dev->bus_id, ret);
	// A failed probe is reported as 0, so that device_attach tries the next driver instead of
	// stopping.
	ret = 0;
done:
	// Only the last probe wakes the waiters: with two running, the first to finish takes the count
	// from 2 to 1 and wakes nobody.
	if (atomic_dec_and_test(&probe_in_flight))
		wake_up(&probe_waitqueue);
	return ret;
}

// Binds without match or probe, so dev->driver must already name the driver.
int device_bind_driver(struct device *dev)
{
	int ret = driver_link_device(dev);
	if (!ret)
		driver_mark_bound(dev);
	return ret;
}

int device_attach(struct device *dev)
{
	down(&dev->sem);
	int ret;
	// A driver already set in dev->driver is bound without match or probe. If linking fails the
	// field is cleared and 0 returned, so the device counts as unbound.
	if (dev->driver) {
		ret = device_bind_driver(dev) ? 0 : 1;
		if (!ret)
			dev->driver = nullptr;
	} else {
		ret = bus_for_each_drv(dev->bus, nullptr, dev, device_attach_one);
	}
	up(&dev->sem);
	return ret;
}

int driver_attach(struct device_driver *drv) { return bus_for_each_dev(drv->bus, nullptr, drv, driver_attach_one); }

void device_unbind_locked(struct device *dev)
{
	struct device_driver *drv = dev->driver;
	if (!drv)
		return;
	driver_unlink_device(dev);
	sysfs_remove_link(&dev->kobj, "driver");
	// Sent before remove runs and while dev->driver is still set, so listeners can still see the
	// driver.
	bus_notify(dev, BUS_EVENT_DRIVER_UNBINDING);
	// Managed resources are released only after remove has returned, as it may still be using
	// them.
	if (dev->bus && dev->bus->remove)
		dev->bus->remove(dev);
	else if (drv->remove)
		drv->remove(dev);
	(void)devres_release_device(dev);
	dev->driver = nullptr;
	// Waits until no walk of the driver's devices stands on this node, so it may sleep.
	klist_remove(&dev->knode_driver);
}

void device_release_driver(struct device *dev)
{
	down(&dev->sem);
	device_unbind_locked(dev);
	up(&dev->sem);
}

void driver_detach_all(struct device_driver *drv)
{
	for (;;) {
		struct klist *k = &drv->p->klist_devices;
		// The spinlock guards the look at the list but cannot be held across lock_pair, which may
		// sleep. The device is therefore pinned by a reference, the lock dropped, and the list
		// read afresh on each pass, last device first.
		spin_lock(&k->k_lock);
		if (list_empty(&k->k_list)) {
			spin_unlock(&k->k_lock);
			return;
		}
		struct device *dev =
			container_of(list_entry(k->k_list.prev, struct klist_node, n_node), struct device, knode_driver);
		get_device(dev);
		spin_unlock(&k->k_lock);
		lock_pair(dev);
		// Another path may have unbound the device between the unlock and lock_pair, so its driver
		// is checked again.
		if (dev->driver == drv)
			device_unbind_locked(dev);
		unlock_pair(dev);
		put_device(dev);
	}
}

// Unbinds the device and then offers it to the bus's drivers from the start, so the same driver
// may get it back. The parent's semaphore is released in between because bus_rescan_one takes it
// itself.
int device_reprobe(struct device *dev)
{
	if (dev->driver) {
		if (dev->parent)
			down(&dev->parent->sem);
		device_release_driver(dev);
		if (dev->parent)
			up(&dev->parent->sem);
	}
	return bus_rescan_one(dev);
}

// Gives only a snapshot: another probe may start right after the read.
int probe_idle_check(void) { return atomic_read(&probe_in_flight) ? -EBUSY : 0; }

// Must not be called from within a probe, whose own count would keep the total from reaching zero.
void device_probe_wait(void) { wait_event(probe_waitqueue, atomic_read(&probe_in_flight) == 0); }

int buses_init(void)
{
	// bus_register places buses in this set, so it has to exist before the first of them is
	// registered.
	bus_kset = kset_create_and_add("bus", &bus_uevent_ops, nullptr);
	return bus_kset ? 0 : -ENOMEM;
}

EXTERN_C_END
