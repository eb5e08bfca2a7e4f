// Devices: their place in sysfs, the links that tie a class device to its
// parent, the hot-plug environment, removal, renaming, moving, and the
// one-call class devices.
#include "base.h"
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/export.h>

// Carries a device from device_initialize() through device_add() to device_del() and the last
// put_device(), which ends in device_kobj_release(). Adding goes in steps (files, links,
// attributes, bus, power group), and the error labels undo them, so a new step needs its undo both
// there and in device_del(). A parent is tied in twice: by a reference that lasts as long as the
// child is added, and by its klist of children. devices_init() must come first, since the kset and
// the directories it makes are used throughout.
EXTERN_C_BEGIN
struct kset *devices_kset;
struct kobject *dev_kobj;
struct kobject *sysfs_dev_char_kobj;
struct kobject *sysfs_dev_block_kobj;
int (*device_notify_add)(struct device *dev);
int (*device_notify_remove)(struct device *dev);
EXTERN_C_END

namespace {

// Taken as the size of the buffer that show methods get; the formatters here bound their output by
// it.
constexpr size_t page_size = 4096;

// Runs once the last reference is gone. One hook frees the device: its own release comes before
// its type's, and that before its class's.
void device_kobj_release(struct kobject *kobj)
{
	struct device *dev = kobj_to_dev(kobj);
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

ssize_t device_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *da = container_of(attr, struct device_attribute, attr);
	if (!da->show)
		return -EIO;
	ssize_t ret = da->show(kobj_to_dev(kobj), da, buf);
	// The message just points at the faulty show method; the count goes back unchanged.
	if (ret >= (ssize_t)page_size)
		printk("dev_attr_show: %pS returned bad count\n", (void *)da->show);
	return ret;
}

ssize_t device_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	auto *da = container_of(attr, struct device_attribute, attr);
	if (!da->store)
		return -EIO;
	return da->store(kobj_to_dev(kobj), da, buf, count);
}

const struct sysfs_ops dev_sysfs_ops = {.show = device_attr_show, .store = device_attr_store};

struct ktype device_ktype = {.release = device_kobj_release, .sysfs_ops = &dev_sysfs_ops};

// The kset may hold kobjects of other types, so the ktype is checked before kobj_to_dev() computes
// a device pointer from one. Devices with neither bus nor class send no events, since
// dev_uevent_name() would have no subsystem to name.
int dev_uevent_filter(struct kset *kset, struct kobject *kobj)
{
	if (kobj->ktype != &device_ktype)
		return 0;
	struct device *dev = kobj_to_dev(kobj);
	if (dev->uevent_suppress)
		return 0;
	return dev->bus || dev->cls;
}

const char *dev_uevent_name(struct kset *kset, struct kobject *kobj)
{
	struct device *dev = kobj_to_dev(kobj);
	if (dev->bus)
		return dev->bus->name;
	if (dev->cls)
		return dev->cls->name;
	return nullptr;
}

const struct kset_uevent_ops device_uevent_ops = {
	.filter = dev_uevent_filter,
	.name = dev_uevent_name,
	.uevent = dev_uevent,
};

// Lets user space read the variables an event would carry, one per line, by running dev_uevent()
// on a scratch environment. A device that the filter holds back reads as an empty file.
ssize_t show_uevent(struct device *dev, struct device_attribute *attr, char *buf)
{
	if (!dev_uevent_filter(devices_kset, &dev->kobj))
		return 0;
	auto *env = static_cast<struct uevent_env *>(kzalloc(sizeof(struct uevent_env), GFP_KERNEL));
	if (!env)
		return -ENOMEM;
	size_t count = 0;
	if (!dev_uevent(devices_kset, &dev->kobj, env)) {
		for (int i = 0; i < env->envp_idx; i++)
			count += snprintf(buf + count, page_size - count, "%s\n", env->envp[i]);
		if (count >= page_size)
			count = page_size - 1;
	}
	kfree(env);
	return (ssize_t)count;
}

// Sends the named event again for a device that is already there. Text that is no known action
// counts as "add", so the write succeeds either way.
ssize_t store_uevent(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	enum kobject_action action;
	if (kobject_action_type(buf, count, &action)) {
		printk(KERN_ERR "%s %s: uevent: unsupported action-string; this will be ignored in a future kernel version\n",
		       dev_driver_string(dev), dev_name(dev));
		action = KOBJ_ADD;
	}
	(void)kobject_uevent(&dev->kobj, action);
	return (ssize_t)count;
}

struct device_attribute uevent_attr = __ATTR(uevent, 0644, show_uevent, store_uevent);

// Major 8 and minor 1 read as "8:1".
ssize_t show_dev(struct device *dev, struct device_attribute *attr, char *buf)
{
	return snprintf(buf, page_size, "%u:%u\n", MAJOR(dev->devt), MINOR(dev->devt));
}

struct device_attribute devt_attr = __ATTR(dev, 0444, show_dev, nullptr);

ssize_t wakeup_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	const char *s = !dev->power.can_wakeup ? "" : dev->power.should_wakeup ? "enabled" : "disabled";
	return snprintf(buf, page_size, "%s\n", s);
}

// The length is measured up to the first newline, so "enabled" written with a newline has n = 8
// and len = 7. Checking length as well as text refuses both "enable" and "enabledx". The full n is
// returned, or the writer would take the newline as unsent.
ssize_t wakeup_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t n)
{
	if (!dev->power.can_wakeup)
		return -EINVAL;
	const char *nl = static_cast<const char *>(memchr(buf, '\n', n));
	const size_t len = nl ? (size_t)(nl - buf) : n;
	if (len == 7 && !strncmp(buf, "enabled", 7))
		dev->power.should_wakeup = 1;
	else if (len == 8 && !strncmp(buf, "disabled", 8))
		dev->power.should_wakeup = 0;
	else
		return -EINVAL;
	return (ssize_t)n;
}

struct device_attribute wakeup_attr = __ATTR(wakeup, 0644, wakeup_show, wakeup_store);
struct attribute *power_attrs[] = {&wakeup_attr.attr, nullptr};
// The group's name puts the wakeup file in a "power" directory below the device's own.
const struct attribute_group pm_attr_group = {.name = "power", .attrs = power_attrs};

int dpm_sysfs_add(struct device *dev) { return sysfs_create_group(&dev->kobj, &pm_attr_group); }
void dpm_sysfs_remove(struct device *dev) { sysfs_remove_group(&dev->kobj, &pm_attr_group); }

// The klist runs these as it takes and drops a node, so a child stays allocated while it is on the
// list or a walk stands on it.
void klist_children_get(struct klist_node *n) { get_device(container_of(n, struct device, knode_parent)); }
void klist_children_put(struct klist_node *n) { put_device(container_of(n, struct device, knode_parent)); }

// A class device goes into its class directory unless its parent is of the same class, as with a
// partition below its disk; then it nests under the parent. A device without class sits under its
// parent, and null leaves the place to kobject_add().
struct kobject *device_sysfs_parent(struct device *dev, struct device *parent)
{
	if (dev->cls && (!parent || parent->cls != dev->cls))
		return class_kobj(dev->cls);
	return parent ? &parent->kobj : nullptr;
}

// The "device" link skips pure class devices: those with a class, no bus
// and a parent of their own.
struct device *physical_ancestor(struct device *parent)
{
	// Given a class device without bus whose parent sits on a bus, the first is passed over and
	// the second ends the walk. The topmost device ends it too, so a non-null argument gives a
	// non-null result.
	while (parent->cls && !parent->bus && parent->parent)
		parent = parent->parent;
	return parent;
}

// The caller frees the result, which is null when memory runs out. The two extra bytes are the
// colon and the terminator: "net" and "eth0" need 3 + 1 + 4 + 1 = 9. The name is read from the
// kobject as it stands, so the result differs before and after a rename.
char *class_link_name(struct device *dev)
{
	const size_t len = strlen(dev->cls->name) + 1 + strlen(kobject_name(&dev->kobj)) + 1;
	auto *name = static_cast<char *>(kmalloc(len, GFP_KERNEL));
	if (name)
		snprintf(name, len, "%s:%s", dev->cls->name, kobject_name(&dev->kobj));
	return name;
}

// The device's own directory is then already the entry in the class directory, and a link of the
// same name would collide with it. Depends on kobj.parent, so it has meaning once kobject_add()
// has run.
bool in_class_dir(struct device *dev) { return dev->kobj.parent == class_kobj(dev->cls); }

// A disk's partitions live in the disk's directory and get no class links;
// the block layer's partition type is known by its name, so this file
// needs nothing of the block layer.
bool is_partition(struct device *dev)
{
	return dev->type && dev->type->name && !strcmp(dev->type->name, "partition");
}

// Makes up to four links: "subsystem" to the class, the device's name in the class directory,
// "device" to the physical ancestor, and "class:name" in the parent's directory. On failure the
// ones already made are removed.
int device_add_class_symlinks(struct device *dev)
{
	if (!dev->cls)
		return 0;
	struct kobject *ckobj = class_kobj(dev->cls);
	int err = sysfs_create_link(&dev->kobj, ckobj, "subsystem");
	if (err)
		return err;
	if (!in_class_dir(dev) && !is_partition(dev)) {
		err = sysfs_create_link(ckobj, &dev->kobj, dev->bus_id);
		if (err)
			goto out_subsys;
	}
	if (dev->parent && !is_partition(dev)) {
		err = sysfs_create_link(&dev->kobj, &physical_ancestor(dev->parent)->kobj, "device");
		if (err)
			goto out_busid;
		// Without memory for the name this one link is left out and the add goes on.
		if (char *name = class_link_name(dev)) {
			err = sysfs_create_link(&dev->parent->kobj, &dev->kobj, name);
			kfree(name);
			if (err)
				goto out_device;
		}
	}
	return 0;
out_device:
	sysfs_remove_link(&dev->kobj, "device");
out_busid:
	// Same test as when the link was made, so a name that is the device's own directory is left
	// alone.
	if (!in_class_dir(dev) && !is_partition(dev))
		sysfs_remove_link(ckobj, dev->bus_id);
out_subsys:
	sysfs_remove_link(&dev->kobj, "subsystem");
	return err;
}

// Which links exist is worked out again from the parent, class and names, not remembered. It must
// therefore run before kobject_del() and with the names the links were made under.
void device_remove_class_symlinks(struct device *dev)
{
	if (!dev->cls)
		return;
	if (dev->parent && !is_partition(dev)) {
		if (char *name = class_link_name(dev)) {
			sysfs_remove_link(&dev->parent->kobj, name);
			kfree(name);
		}
		sysfs_remove_link(&dev->kobj, "device");
	}
	if (!in_class_dir(dev) && !is_partition(dev))
		sysfs_remove_link(class_kobj(dev->cls), dev->bus_id);
	sysfs_remove_link(&dev->kobj, "subsystem");
}

// Registration gives classes a dev_kobj, so devices without a class are the ones that fall back to
// the char directory.
struct kobject *devt_dir(struct device *dev)
{
	if (dev->cls && dev->cls->dev_kobj)
		return dev->cls->dev_kobj;
	return sysfs_dev_char_kobj;
}

int device_create_sys_dev_entry(struct device *dev)
{
	// A 32-bit number has at most 10 digits, so the longest text is 10 + 1 + 10 characters, 22
	// bytes with the terminator.
	char name[24];
	snprintf(name, sizeof(name), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
	return sysfs_create_link(devt_dir(dev), &dev->kobj, name);
}

void device_remove_sys_dev_entry(struct device *dev)
{
	char name[24];
	snprintf(name, sizeof(name), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
	sysfs_remove_link(devt_dir(dev), name);
}

// The array ends at an entry with a null name, and a null array counts as empty. It is all or
// nothing: if entry 2 fails, entries 1 and 0 are removed again.
int device_add_attributes(struct device *dev, struct device_attribute *attrs)
{
	for (int i = 0; attrs && attrs[i].attr.name; i++) {
		if (int err = device_create_file(dev, &attrs[i]); err) {
			while (--i >= 0)
				device_remove_file(dev, &attrs[i]);
			return err;
		}
	}
	return 0;
}

void device_remove_attributes(struct device *dev, struct device_attribute *attrs)
{
	for (int i = 0; attrs && attrs[i].attr.name; i++)
		device_remove_file(dev, &attrs[i]);
}

// Same all-or-nothing rule, but the array holds pointers and ends at a null one.
int device_add_groups(struct device *dev, const struct attribute_group **groups)
{
	for (int i = 0; groups && groups[i]; i++) {
		if (int err = sysfs_create_group(&dev->kobj, groups[i]); err) {
			while (--i >= 0)
				sysfs_remove_group(&dev->kobj, groups[i]);
			return err;
		}
	}
	return 0;
}

void device_remove_groups(struct device *dev, const struct attribute_group **groups)
{
	for (int i = 0; groups && groups[i]; i++)
		sysfs_remove_group(&dev->kobj, groups[i]);
}

// The helpers clean up after themselves when they fail, so the labels undo just the stages that
// had finished: a failure in the device's own groups takes back the type's groups and then the
// class attributes.
int device_add_attrs(struct device *dev)
{
	int err = dev->cls ? device_add_attributes(dev, dev->cls->dev_attrs) : 0;
	if (err)
		return err;
	if (dev->type && (err = device_add_groups(dev, dev->type->groups)))
		goto out_class;
	if ((err = device_add_groups(dev, dev->groups)))
		goto out_type;
	return 0;
out_type:
	if (dev->type)
		device_remove_groups(dev, dev->type->groups);
out_class:
	if (dev->cls)
		device_remove_attributes(dev, dev->cls->dev_attrs);
	return err;
}

void device_remove_attrs(struct device *dev)
{
	device_remove_groups(dev, dev->groups);
	if (dev->type)
		device_remove_groups(dev, dev->type->groups);
	if (dev->cls)
		device_remove_attributes(dev, dev->cls->dev_attrs);
}

// add_dev() results are ignored, so an interface cannot keep a device out. The hooks run with
// class_mutex held and must not call functions that take it, such as class_find_device() on this
// class.
void class_join(struct device *dev)
{
	struct class_private *cp = dev->cls->p;
	mutex_guard g(cp->class_mutex);
	list_add_tail(&dev->node, &cp->class_devices);
	struct class_interface *intf;
	list_for_each_entry(intf, &cp->class_interfaces, node)
	{
		if (intf->add_dev)
			(void)intf->add_dev(dev, intf);
	}
}

// Interfaces are told while the device is still on the class list; it leaves the list under the
// same hold of the mutex.
void class_leave(struct device *dev)
{
	struct class_private *cp = dev->cls->p;
	mutex_guard g(cp->class_mutex);
	struct class_interface *intf;
	list_for_each_entry(intf, &cp->class_interfaces, node)
	{
		if (intf->remove_dev)
			intf->remove_dev(dev, intf);
	}
	list_del_init(&dev->node);
}

void device_create_release(struct device *dev) { kfree(dev); }

// data points at the u32 whose address device_destroy() passes.
int device_match_devt(struct device *dev, void *data) { return dev->devt == *static_cast<u32 *>(data); }

} // namespace

EXTERN_C_BEGIN

const char *dev_name(struct device *dev) { return dev->bus_id; }

// Takes the nearest owner that has a name: driver, then bus, then class.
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

// Serves both real events and reads of the uevent file, so it must do no more than fill env.
int dev_uevent(struct kset *kset, struct kobject *kobj, struct uevent_env *env)
{
	struct device *dev = kobj_to_dev(kobj);
	int err = 0;
	// Major 0 stands for a device without a node; device_add() makes the "dev" file under the same
	// test.
	if (MAJOR(dev->devt)) {
		// The node's name: without it user space can only name the
		// node by its number, and a block and a character device of the
		// same number would share one node.
		if ((err = add_uevent_var(env, "MAJOR=%u", MAJOR(dev->devt))) ||
		    (err = add_uevent_var(env, "MINOR=%u", MINOR(dev->devt))) ||
		    (err = add_uevent_var(env, "DEVNAME=%s", dev_name(dev))))
			return err;
	}
	if (dev->type && dev->type->name && (err = add_uevent_var(env, "DEVTYPE=%s", dev->type->name)))
		return err;
	if (dev->driver && (err = add_uevent_var(env, "DRIVER=%s", dev->driver->name)))
		return err;
	if (dev->cls) {
		// A class device describes the hardware behind it: the nearest ancestor with a bus. If no
		// ancestor has one, the PHYSDEV variables are left out.
		struct device *phys = dev->parent;
		while (phys && !phys->bus)
			phys = phys->parent;
		if (phys) {
			// A null path drops this variable but not the event. The text is copied into env by
			// the formatting, so the path can be freed before the result is checked.
			if (char *path = kobject_get_path(&phys->kobj, GFP_KERNEL)) {
				err = add_uevent_var(env, "PHYSDEVPATH=%s", path);
				kfree(path);
				if (err)
					return err;
			}
			if ((err = add_uevent_var(env, "PHYSDEVBUS=%s", phys->bus->name)))
				return err;
			if (phys->driver && (err = add_uevent_var(env, "PHYSDEVDRIVER=%s", phys->driver->name)))
				return err;
		}
	} else if (dev->bus) {
		if ((err = add_uevent_var(env, "PHYSDEVBUS=%s", dev->bus->name)))
			return err;
		if (dev->driver && (err = add_uevent_var(env, "PHYSDEVDRIVER=%s", dev->driver->name)))
			return err;
	}
	// Bus, class and type hooks add their variables after the common ones.
	if (dev->bus && dev->bus->uevent)
		err = dev->bus->uevent(dev, env);
	if (dev->cls && dev->cls->dev_uevent)
		err = dev->cls->dev_uevent(dev, env);
	if (dev->type && dev->type->uevent)
		err = dev->type->uevent(dev, env);
	return err;
}

// A null device counts as success here, whereas device_create_bin_file() answers -EINVAL.
int device_create_file(struct device *dev, struct device_attribute *attr)
{
	return dev ? sysfs_create_file(&dev->kobj, &attr->attr) : 0;
}

void device_remove_file(struct device *dev, struct device_attribute *attr)
{
	if (dev)
		sysfs_remove_file(&dev->kobj, &attr->attr);
}

int device_create_bin_file(struct device *dev, struct bin_attribute *attr)
{
	return dev ? sysfs_create_bin_file(&dev->kobj, attr) : -EINVAL;
}

void device_remove_bin_file(struct device *dev, struct bin_attribute *attr)
{
	if (dev)
		sysfs_remove_bin_file(&dev->kobj, attr);
}

int device_schedule_callback_owner(struct device *dev, void (*func)(struct device *), struct module *owner)
{
	return sysfs_schedule_callback(&dev->kobj, reinterpret_cast<void (*)(void *)>(func), dev, owner);
}

// Changes bus_id and nothing else; the kobject gets its name in device_add(), so a device already
// added needs device_rename(). Longer names are cut to fit BUS_ID_SIZE with the terminator, and
// the result is 0 even then.
int dev_set_name(struct device *dev, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vsnprintf(dev->bus_id, BUS_ID_SIZE, fmt, args);
	va_end(args);
	return 0;
}

// Starts the reference count with one reference, the caller's. From here on the device must be
// given up with put_device(), not kfree(), even if it was not added.
void device_initialize(struct device *dev)
{
	kobject_init(&dev->kobj, &device_ktype);
	// Set ahead of kobject_add(), which puts the device on this kset's list; device_shutdown_all()
	// walks that list.
	dev->kobj.kset = devices_kset;
	klist_init(&dev->klist_children, klist_children_get, klist_children_put);
	INIT_LIST_HEAD(&dev->dma_pools);
	INIT_LIST_HEAD(&dev->node);
	INIT_LIST_HEAD(&dev->devres_head);
	// A count of 1 makes the semaphore a lock that starts out free.
	sema_init(&dev->sem, 1);
	spin_lock_init(&dev->devres_lock);
	dev->power.can_wakeup = dev->power.should_wakeup = 0;
	dev->power.status = 1;
}

struct device *get_device(struct device *dev) { return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : nullptr; }

void put_device(struct device *dev)
{
	if (dev)
		kobject_put(&dev->kobj);
}
EXPORT_SYMBOL(put_device);

// Holds a reference on dev for the length of the call and one on the parent that stays until
// device_del() or a move. A failure drops both but not the caller's own, so the caller still has
// to call put_device().
int device_add(struct device *dev)
{
	dev = get_device(dev);
	if (!dev)
		return -EINVAL;
	// init_name wins over a name already in bus_id.
	if (dev->init_name)
		dev_set_name(dev, "%s", dev->init_name);
	// The name becomes the directory's name, so it cannot be empty. The parent has no reference
	// yet, hence the direct return instead of out_put.
	if (!dev->bus_id[0]) {
		put_device(dev);
		return -EINVAL;
	}
	struct device *parent = get_device(dev->parent);
	int err = kobject_add(&dev->kobj, device_sysfs_parent(dev, parent), "%s", dev->bus_id);
	if (err)
		goto out_put;
	if (device_notify_add)
		(void)device_notify_add(dev);
	if (dev->bus)
		bus_notify(dev, BUS_EVENT_DEVICE_ADDED);
	if ((err = device_create_file(dev, &uevent_attr)))
		goto out_kobj;
	if (MAJOR(dev->devt)) {
		if ((err = device_create_file(dev, &devt_attr)))
			goto out_uevent;
		if ((err = device_create_sys_dev_entry(dev)))
			goto out_devt;
	}
	if ((err = device_add_class_symlinks(dev)))
		goto out_sysdev;
	if ((err = device_add_attrs(dev)))
		goto out_symlinks;
	if ((err = bus_link_device(dev)))
		goto out_attrs;
	if ((err = dpm_sysfs_add(dev)))
		goto out_bus;
	(void)kobject_uevent(&dev->kobj, KOBJ_ADD);
	// Probing waits until files, links, bus entry and add event are done, so a driver that binds
	// here finds the device's sysfs entries in place.
	bus_probe_new_device(dev);
	if (parent)
		klist_add_tail(&dev->knode_parent, &parent->klist_children);
	// Interfaces see the device last, when a driver may already be bound. Nothing after this can
	// fail, which is why no label calls class_leave().
	if (dev->cls)
		class_join(dev);
	put_device(dev);
	return 0;

// The labels fall through, and a jump enters at the last step that succeeded. When
// device_add_attrs() fails, out_symlinks takes down the links, the number entry and the files, but
// not the attributes, which that call has already undone.
out_bus:
	bus_remove_device(dev);
out_attrs:
	if (dev->bus)
		bus_notify(dev, BUS_EVENT_DEVICE_REMOVED);
	device_remove_attrs(dev);
out_symlinks:
	device_remove_class_symlinks(dev);
out_sysdev:
	// Tested again because a device with major 0 comes through here without having made the entry.
	if (MAJOR(dev->devt))
		device_remove_sys_dev_entry(dev);
out_devt:
	if (MAJOR(dev->devt))
		device_remove_file(dev, &devt_attr);
out_uevent:
	device_remove_file(dev, &uevent_attr);
out_kobj:
	(void)kobject_uevent(&dev->kobj, KOBJ_REMOVE);
	kobject_del(&dev->kobj);
out_put:
	put_device(parent);
	put_device(dev);
	return err;
}

int device_register(struct device *dev)
{
	device_initialize(dev);
	return device_add(dev);
}

// Takes back what device_add() set up but leaves the caller's reference, so dev stays valid until
// that is put.
void device_del(struct device *dev)
{
	struct device *parent = dev->parent;
	dpm_sysfs_remove(dev);
	if (parent)
		klist_del(&dev->knode_parent);
	if (MAJOR(dev->devt)) {
		device_remove_sys_dev_entry(dev);
		device_remove_file(dev, &devt_attr);
	}
	if (dev->cls) {
		device_remove_class_symlinks(dev);
		class_leave(dev);
	}
	device_remove_file(dev, &uevent_attr);
	device_remove_attrs(dev);
	bus_remove_device(dev);
	(void)devres_release_device(dev);
	if (device_notify_remove)
		(void)device_notify_remove(dev);
	if (dev->bus)
		bus_notify(dev, BUS_EVENT_DEVICE_REMOVED);
	(void)kobject_uevent(&dev->kobj, KOBJ_REMOVE);
	kobject_del(&dev->kobj);
	// Drops the parent reference from device_add() or device_move(), after kobject_del() has taken
	// the child out of the parent's directory.
	put_device(parent);
}
EXPORT_SYMBOL(device_del);

// Gives up the creator's reference as well, so dev may be freed on return.
void device_unregister(struct device *dev)
{
	device_del(dev);
	put_device(dev);
}
EXPORT_SYMBOL(device_unregister);

// Stops at the first nonzero result of fn() and returns it; a null parent or one without children
// gives 0. The iterator keeps a reference on the child it stands on while fn() runs.
int device_for_each_child(struct device *parent, void *data, int (*fn)(struct device *dev, void *data))
{
	if (!parent)
		return 0;
	struct klist_iter i;
	klist_iter_init(&parent->klist_children, &i);
	int err = 0;
	while (struct klist_node *n = klist_next(&i)) {
		if ((err = fn(container_of(n, struct device, knode_parent), data)))
			break;
	}
	// After an early break the iterator still holds its node; this lets it go.
	klist_iter_exit(&i);
	return err;
}

// The child is returned with a reference of its own, taken before klist_iter_exit() drops the
// iterator's. The caller must put it.
struct device *device_find_child(struct device *parent, void *data, int (*match)(struct device *dev, void *data))
{
	if (!parent)
		return nullptr;
	struct klist_iter i;
	klist_iter_init(&parent->klist_children, &i);
	struct device *child = nullptr;
	while (struct klist_node *n = klist_next(&i)) {
		struct device *d = container_of(n, struct device, knode_parent);
		if (match(d, data) && get_device(d)) {
			child = d;
			break;
		}
	}
	klist_iter_exit(&i);
	return child;
}

int device_rename(struct device *dev, const char *new_name)
{
	dev = get_device(dev);
	if (!dev)
		return -EINVAL;
	// Built now because class_link_name() reads the kobject name that is about to change. Null
	// means there is no link to replace, or no memory for its name, and the link step is skipped.
	char *old_link = dev->cls && dev->parent ? class_link_name(dev) : nullptr;
	char old_id[BUS_ID_SIZE];
	// Kept so that bus_id can be put back if kobject_rename() refuses the new name.
	memcpy(old_id, dev->bus_id, BUS_ID_SIZE);
	strlcpy(dev->bus_id, new_name, BUS_ID_SIZE);
	int err = kobject_rename(&dev->kobj, new_name);
	if (err) {
		memcpy(dev->bus_id, old_id, BUS_ID_SIZE);
	} else if (old_link) {
		if (char *new_link = class_link_name(dev)) {
			// The new link is made before the old one goes, so a failure here leaves the old link
			// in place.
			err = sysfs_create_link_quiet(&dev->parent->kobj, &dev->kobj, new_link);
			if (!err)
				sysfs_remove_link(&dev->parent->kobj, old_link);
			kfree(new_link);
		} else {
			err = -ENOMEM;
		}
	}
	kfree(old_link);
	put_device(dev);
	return err;
}
EXPORT_SYMBOL(device_rename);

// new_parent may be null, leaving the device without a parent. On success the reference taken on
// new_parent stays with dev->parent, and the one held on the old parent is dropped at the end.
int device_move(struct device *dev, struct device *new_parent)
{
	dev = get_device(dev);
	if (!dev)
		return -EINVAL;
	new_parent = get_device(new_parent);
	struct device *old_parent = dev->parent;
	int err = kobject_move(&dev->kobj, device_sysfs_parent(dev, new_parent));
	if (err) {
		put_device(new_parent);
		put_device(dev);
		return err;
	}
	dev->parent = new_parent;
	// klist_remove() waits until the node is really off the list, which klist_del() does not. The
	// wait is needed because the same node joins the new parent's list next.
	if (old_parent)
		klist_remove(&dev->knode_parent);
	if (new_parent)
		klist_add_tail(&dev->knode_parent, &new_parent->klist_children);
	if (dev->cls) {
		// A move does not change the name, so one string serves for the old parent's link and the
		// new one's.
		char *name = class_link_name(dev);
		if (old_parent) {
			sysfs_remove_link(&dev->kobj, "device");
			if (name)
				sysfs_remove_link(&old_parent->kobj, name);
		}
		if (new_parent) {
			err = sysfs_create_link(&dev->kobj, &physical_ancestor(new_parent)->kobj, "device");
			if (!err && name) {
				err = sysfs_create_link(&new_parent->kobj, &dev->kobj, name);
				if (err)
					sysfs_remove_link(&dev->kobj, "device");
			}
		}
		if (err) {
			// Back where it was, as far as that goes.
			if (old_parent && !sysfs_create_link(&dev->kobj, &physical_ancestor(old_parent)->kobj, "device") &&
			    name)
				(void)sysfs_create_link(&old_parent->kobj, &dev->kobj, name);
			if (!kobject_move(&dev->kobj, device_sysfs_parent(dev, old_parent))) {
				if (new_parent)
					klist_remove(&dev->knode_parent);
				dev->parent = old_parent;
				if (old_parent)
					klist_add_tail(&dev->knode_parent, &old_parent->klist_children);
			}
			kfree(name);
			put_device(new_parent);
			put_device(dev);
			return err;
		}
		kfree(name);
	}
	put_device(old_parent);
	put_device(dev);
	return 0;
}
EXPORT_SYMBOL(device_move);

void device_shutdown_all(void)
{
	// The list is walked by hand because the lock has to be let go around the shutdown hooks.
	if (devices_kset) {
		// Children joined the set after their parents: last first.
		spin_lock(&devices_kset->list_lock);
		struct list_head *pos = devices_kset->list.prev;
		while (pos != &devices_kset->list) {
			// The reference is taken under the lock, so dev stays allocated after the lock is
			// dropped.
			struct device *dev = get_device(kobj_to_dev(container_of(pos, struct kobject, entry)));
			// Shutdown hooks may sleep, which is forbidden under a spinlock.
			spin_unlock(&devices_kset->list_lock);
			// The bus hook comes first; the driver's own is called just when the bus has none.
			if (dev->bus && dev->bus->shutdown)
				dev->bus->shutdown(dev);
			else if (dev->driver && dev->driver->shutdown)
				dev->driver->shutdown(dev);
			spin_lock(&devices_kset->list_lock);
			pos = pos->prev;
			// put_device() may drop the last reference and run a release function, so it is called
			// without the lock.
			spin_unlock(&devices_kset->list_lock);
			put_device(dev);
			spin_lock(&devices_kset->list_lock);
		}
		spin_unlock(&devices_kset->list_lock);
	}
	kobject_put(sysfs_dev_char_kobj);
	kobject_put(sysfs_dev_block_kobj);
	kobject_put(dev_kobj);
	sysfs_dev_char_kobj = sysfs_dev_block_kobj = dev_kobj = nullptr;
}

// Allocates and registers a device that frees itself on its last put. Errors come back as ERR_PTR
// values, so callers must test with IS_ERR() and not for null.
struct device *device_create_vargs(struct dev_class *cls, struct device *parent, u32 devt, void *drvdata,
				   const char *fmt, va_list args)
{
	if (IS_ERR_OR_NULL(cls))
		return static_cast<struct device *>(ERR_PTR(-ENODEV));
	auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
	if (!dev)
		return static_cast<struct device *>(ERR_PTR(-ENOMEM));
	dev->devt = devt;
	dev->cls = cls;
	dev->parent = parent;
	// Set before registration, because the put on the failure path already relies on it.
	dev->release = device_create_release;
	dev->driver_data = drvdata;
	vsnprintf(dev->bus_id, BUS_ID_SIZE, fmt, args);
	if (int err = device_register(dev); err) {
		// Not kfree(): device_register() has started the reference count, so this put frees dev
		// through device_create_release().
		put_device(dev);
		return static_cast<struct device *>(ERR_PTR(err));
	}
	return dev;
}
EXPORT_SYMBOL(device_create_vargs);

struct device *device_create(struct dev_class *cls, struct device *parent, u32 devt, void *drvdata,
			     const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	struct device *dev = device_create_vargs(cls, parent, devt, drvdata, fmt, args);
	va_end(args);
	return dev;
}
EXPORT_SYMBOL(device_create);

// Finds the device by its number within the class; with no match it does nothing.
void device_destroy(struct dev_class *cls, u32 devt)
{
	struct device *dev = class_find_device(cls, nullptr, &devt, device_match_devt);
	if (dev) {
		// Drops the reference class_find_device() took. The one from device_create() is left for
		// device_unregister() to give up.
		put_device(dev);
		device_unregister(dev);
	}
}
EXPORT_SYMBOL(device_destroy);

// Must run before classes register, since __class_register() copies sysfs_dev_char_kobj as it is
// at that time. "dev" is made ahead of "block" and "char", which live inside it, and a failure
// takes down what was made in reverse order.
int devices_init(void)
{
	devices_kset = kset_create_and_add("devices", &device_uevent_ops, nullptr);
	if (!devices_kset)
		return -ENOMEM;
	dev_kobj = kobject_create_and_add("dev", nullptr);
	if (!dev_kobj)
		goto out_devices;
	sysfs_dev_block_kobj = kobject_create_and_add("block", dev_kobj);
	if (!sysfs_dev_block_kobj)
		goto out_dev;
	sysfs_dev_char_kobj = kobject_create_and_add("char", dev_kobj);
	if (!sysfs_dev_char_kobj)
		goto out_block;
	return 0;
out_block:
	kobject_put(sysfs_dev_block_kobj);
out_dev:
	kobject_put(dev_kobj);
out_devices:
	kset_unregister(devices_kset);
	return -ENOMEM;
}

EXTERN_C_END
