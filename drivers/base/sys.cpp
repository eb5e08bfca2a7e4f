// System devices: their classes under /sys/devices/system, the auxiliary
// drivers told about each device of a class, the attribute dispatch and
// the machine-wide suspend, resume and shutdown walks.
#include "base.h"
#include <quarn/sysdev.h>
#include <quarn/bug.h>
#include <quarn/ctype.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/export.h>

// Classes hang off system_kset in registration order, and each class holds its devices in its kset
// and its drivers in a list. Registering a device or a driver walks the other list and calls add
// for every pairing; unregistering calls remove. Sysfs reads and writes enter through the two
// ktypes, whose ops recover the outer structure and call its own show or store. system_bus_init
// must run before any class is registered, and a class must be registered before its devices and
// drivers. The add, remove and shutdown operations run under sysdev_drivers_lock, so they must not
// register or unregister system devices or drivers themselves.
EXTERN_C_BEGIN
struct kset *system_kset;
EXTERN_C_END

namespace {

constexpr size_t page_size = 4096;

// Every class's drivers list and the walks that call driver operations.
DEFINE_MUTEX(sysdev_drivers_lock);

ssize_t sysdev_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	// attr is embedded in a sysdev_attribute and the cast is unchecked, so only attributes of that
	// type may be put on a system device.
	auto *sa = container_of(attr, struct sysdev_attribute, attr);
	if (!sa->show)
		return -EIO;
	return sa->show(kobj_to_sysdev(kobj), sa, buf);
}

ssize_t sysdev_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	auto *sa = container_of(attr, struct sysdev_attribute, attr);
	if (!sa->store)
		return -EIO;
	return sa->store(kobj_to_sysdev(kobj), sa, buf, count);
}

const struct sysfs_ops sysfs_ops = {.show = sysdev_attr_show, .store = sysdev_attr_store};
// There is no release because the kobject is embedded in a sys_device that its owner provides;
// dropping the last reference frees no structure here.
struct ktype ktype_sysdev = {.release = nullptr, .sysfs_ops = &sysfs_ops};

struct sysdev_class *kobj_to_class(struct kobject *kobj)
{
	// Two embeddings are undone in turn: the kobject lies in a kset, and the kset lies in the
	// class.
	return container_of(to_kset(kobj), struct sysdev_class, kset);
}

ssize_t sysdev_class_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *ca = container_of(attr, struct sysdev_class_attribute, attr);
	if (!ca->show)
		return -EIO;
	return ca->show(kobj_to_class(kobj), buf);
}

ssize_t sysdev_class_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	auto *ca = container_of(attr, struct sysdev_class_attribute, attr);
	if (!ca->store)
		return -EIO;
	return ca->store(kobj_to_class(kobj), buf, count);
}

const struct sysfs_ops sysfs_class_ops = {.show = sysdev_class_show, .store = sysdev_class_store};
struct ktype ktype_sysdev_class = {.release = nullptr, .sysfs_ops = &sysfs_class_ops};

// The set's members in order; the callers hold the driver lock, which
// every addition and removal of a system device also takes.
#define for_each_sysdev(sysdev, cls) list_for_each_entry(sysdev, &(cls)->kset.list, kobj.entry)
// A class joins this list when its kobject is added with system_kset as its kset, so the order is
// that of registration.
#define for_each_class(cls) list_for_each_entry(cls, &system_kset->list, kset.kobj.entry)
#define for_each_class_reverse(cls) list_for_each_entry_reverse(cls, &system_kset->list, kset.kobj.entry)
#define for_each_driver(drv, cls) list_for_each_entry(drv, &(cls)->drivers, entry)

// Under the driver lock.
struct sysdev_class *class_holding(struct sysdev_driver *drv)
{
	struct sysdev_class *cls;
	// A list node does not record which list it is on, so each class's drivers are compared by
	// address.
	for_each_class(cls) {
		struct sysdev_driver *d;
		for_each_driver(d, cls)
			if (d == drv)
				return cls;
	}
	return nullptr;
}

void resume_device_fully(struct sys_device *dev)
{
	struct sysdev_class *cls = dev->cls;
	// The class resumes before its drivers, the opposite of sysdev_suspend, where the drivers go
	// first. Errors are dropped so that one failure does not keep the rest asleep.
	if (cls->resume)
		(void)cls->resume(dev);
	struct sysdev_driver *drv;
	for_each_driver(drv, cls)
		if (drv->resume)
			(void)drv->resume(dev);
}

// Parses a signed number with a base prefix; false when no digit was
// found or the value does not fit 32 bits signed.
bool parse_int32(const char *buf, size_t count, int *out)
{
	size_t i = 0;
	bool negative = false;
	if (i < count && (buf[i] == '-' || buf[i] == '+'))
		negative = buf[i++] == '-';
	unsigned int base = 10;
	if (i < count && buf[i] == '0') {
		base = 8;
		// The prefix counts only when a hex digit follows it. "0x1f" gives 31, while "0x" alone
		// stays octal, reads the 0 and stops at the x with the value 0.
		if (i + 2 < count && (buf[i + 1] == 'x' || buf[i + 1] == 'X') && isxdigit(buf[i + 2])) {
			base = 16;
			i += 2;
		}
	}
	// The negative side reaches one further: "-2147483648" is accepted, while "2147483648" is
	// refused.
	const u64 limit = negative ? 0x80000000ull : 0x7fffffffull;
	u64 value = 0;
	size_t digits = 0;
	for (; i < count; i++, digits++) {
		const char c = buf[i];
		unsigned int d;
		if (c >= '0' && c <= '9')
			d = c - '0';
		else if (isxdigit(c))
			d = (tolower(c) - 'a') + 10;
		else
			break;
		// A digit too large for the base ends the number without an error, just as other text
		// does: "12ab" gives 12 and "08" gives 0.
		if (d >= base)
			break;
		// value is at most 0x80000000 before this step and base at most 16, so the product fits
		// easily in 64 bits.
		value = value * base + d;
		if (value > limit)
			return false; // stops before the 64-bit value can wrap
	}
	if (!digits)
		return false;
	*out = negative ? (int)(0 - value) : (int)value;
	return true;
}

} // namespace

EXTERN_C_BEGIN

ssize_t sysdev_show_int(struct sys_device *dev, struct sysdev_attribute *attr, char *buf)
{
	auto *ea = container_of(attr, struct sysdev_ext_attribute, attr);
	return snprintf(buf, page_size, "%d\n", *(int *)ea->var);
}
EXPORT_SYMBOL(sysdev_show_int);

ssize_t sysdev_store_int(struct sys_device *dev, struct sysdev_attribute *attr, const char *buf, size_t count)
{
	auto *ea = container_of(attr, struct sysdev_ext_attribute, attr);
	int value;
	if (!parse_int32(buf, count, &value))
		return -EINVAL;
	*(int *)ea->var = value;
	// The whole write is reported as consumed, including a newline or other text after the number,
	// so the writer does not send the rest again.
	return count;
}
EXPORT_SYMBOL(sysdev_store_int);

ssize_t sysdev_show_ulong(struct sys_device *dev, struct sysdev_attribute *attr, char *buf)
{
	auto *ea = container_of(attr, struct sysdev_ext_attribute, attr);
	return snprintf(buf, page_size, "%lx\n", *(unsigned long *)ea->var);
}
EXPORT_SYMBOL(sysdev_show_ulong);

ssize_t sysdev_store_ulong(struct sys_device *dev, struct sysdev_attribute *attr, const char *buf, size_t count)
{
	auto *ea = container_of(attr, struct sysdev_ext_attribute, attr);
	char *end;
	const unsigned long value = simple_strtoul(buf, &end, 0);
	// end stays at buf when no digit was found, which tells bad input from a real 0.
	if (end == buf)
		return -EINVAL;
	*(unsigned long *)ea->var = value;
	return count;
}
EXPORT_SYMBOL(sysdev_store_ulong);

int sysdev_create_file(struct sys_device *dev, struct sysdev_attribute *attr)
{
	// Sysfs keeps the pointer to attr, so the attribute must stay in place until
	// sysdev_remove_file.
	return sysfs_create_file(&dev->kobj, &attr->attr);
}
EXPORT_SYMBOL(sysdev_create_file);

void sysdev_remove_file(struct sys_device *dev, struct sysdev_attribute *attr)
{
	sysfs_remove_file(&dev->kobj, &attr->attr);
}
EXPORT_SYMBOL(sysdev_remove_file);

int sysdev_class_create_file(struct sysdev_class *cls, struct sysdev_class_attribute *attr)
{
	return sysfs_create_file(&cls->kset.kobj, &attr->attr);
}
EXPORT_SYMBOL(sysdev_class_create_file);

void sysdev_class_remove_file(struct sysdev_class *cls, struct sysdev_class_attribute *attr)
{
	sysfs_remove_file(&cls->kset.kobj, &attr->attr);
}
EXPORT_SYMBOL(sysdev_class_remove_file);

int sysdev_class_register(struct sysdev_class *cls)
{
	if (!system_kset)
		return -ENODEV; // the start-up step that makes it failed
	// This empties the drivers list, so drivers can join only after their class is registered.
	INIT_LIST_HEAD(&cls->drivers);
	// Clears what an earlier registration may have left; the parent, type, set and name have to be
	// filled in again before kset_register uses them.
	memset(&cls->kset.kobj, 0, sizeof(cls->kset.kobj));
	cls->kset.kobj.parent = &system_kset->kobj;
	cls->kset.kobj.ktype = &ktype_sysdev_class;
	cls->kset.kobj.kset = system_kset;
	if (int err = kobject_set_name(&cls->kset.kobj, "%s", cls->name); err)
		return err;
	return kset_register(&cls->kset);
}
EXPORT_SYMBOL(sysdev_class_register);

void sysdev_class_unregister(struct sysdev_class *cls) { kset_unregister(&cls->kset); }
EXPORT_SYMBOL(sysdev_class_unregister);

int sysdev_driver_register(struct sysdev_class *cls, struct sysdev_driver *drv)
{
	if (!cls) {
		WARN(1, KERN_WARNING "sysdev: invalid class passed to sysdev_driver_register!\n");
		return -EINVAL;
	}
	mutex_guard guard(sysdev_drivers_lock);
	// A zero-filled driver has a null next and was never linked; one that was unregistered has an
	// entry pointing at itself. Anything else is still on a list.
	if (drv->entry.next && !list_empty(&drv->entry)) {
		WARN(1,
		     KERN_WARNING "sysdev: class %s: driver (%p) has already been registered to a class, "
				  "something is wrong, but will forge on!\n",
		     cls->name, drv);
		// Appending a node still linked elsewhere would corrupt that list;
		// the class it leaves gives back the reference it took.
		struct sysdev_class *old = class_holding(drv);
		list_del_init(&drv->entry);
		if (old)
			kobject_put(&old->kset.kobj);
	}
	// This reference keeps the class's kobject held while the driver is attached;
	// sysdev_driver_unregister gives it back.
	if (!kobject_get(&cls->kset.kobj)) {
		WARN(1, KERN_ERR "%s: invalid device class\n", "sysdev_driver_register");
		return -EINVAL;
	}
	list_add_tail(&drv->entry, &cls->drivers);
	if (drv->add) {
		struct sys_device *dev;
		// Catches up on devices registered before the driver; later ones are announced by
		// sysdev_register.
		for_each_sysdev(dev, cls)
			(void)drv->add(dev);
	}
	return 0;
}
EXPORT_SYMBOL(sysdev_driver_register);

void sysdev_driver_unregister(struct sysdev_class *cls, struct sysdev_driver *drv)
{
	mutex_guard guard(sysdev_drivers_lock);
	list_del_init(&drv->entry);
	// Without a class the driver is only unlinked: no remove calls are made and no reference is
	// dropped.
	if (cls) {
		if (drv->remove) {
			struct sys_device *dev;
			for_each_sysdev(dev, cls)
				(void)drv->remove(dev);
		}
		kobject_put(&cls->kset.kobj);
	}
}
EXPORT_SYMBOL(sysdev_driver_unregister);

int sysdev_register(struct sys_device *dev)
{
	struct sysdev_class *cls = dev->cls;
	if (!cls)
		return -EINVAL;
	memset(&dev->kobj, 0, sizeof(dev->kobj));
	// With no explicit parent given below, the device's directory lands in that of its set, the
	// class, and the device joins the list that for_each_sysdev walks.
	dev->kobj.kset = &cls->kset;
	int err;
	{
		// Adding the device and telling the drivers form one step under the lock. A driver
		// registering at the same time either finds the device in its own walk or is already on
		// the list here, so add is called once, not twice or never. The name joins class and id:
		// class "qtest" with id 0 gives "qtest0".
		mutex_guard guard(sysdev_drivers_lock);
		err = kobject_init_and_add(&dev->kobj, &ktype_sysdev, nullptr, "%s%d", kobject_name(&cls->kset.kobj),
					   dev->id);
		if (!err) {
			struct sysdev_driver *drv;
			for_each_driver(drv, cls)
				if (drv->add)
					(void)drv->add(dev);
		}
	}
	(void)kobject_uevent(&dev->kobj, KOBJ_ADD);
	return err;
}
EXPORT_SYMBOL(sysdev_register);

void sysdev_unregister(struct sys_device *dev)
{
	{
		mutex_guard guard(sysdev_drivers_lock);
		struct sysdev_driver *drv;
		for_each_driver(drv, dev->cls)
			if (drv->remove)
				(void)drv->remove(dev);
	}
	// The reference goes only after the drivers' remove calls, which still use the device.
	kobject_put(&dev->kobj);
}
EXPORT_SYMBOL(sysdev_unregister);

void sysdev_shutdown_all(void)
{
	mutex_guard guard(sysdev_drivers_lock);
	struct sysdev_class *cls;
	// Classes registered last shut down first, so a class that builds on an earlier one stops
	// before it.
	for_each_class_reverse(cls) {
		struct sys_device *dev;
		for_each_sysdev(dev, cls) {
			struct sysdev_driver *drv;
			for_each_driver(drv, cls)
				if (drv->shutdown)
					(void)drv->shutdown(dev);
			if (cls->shutdown)
				(void)cls->shutdown(dev);
		}
	}
}

// Runs with interrupts off on the last processor, so it takes no lock.
int sysdev_suspend(pm_message_t state)
{
	struct sysdev_class *cls;
	for_each_class_reverse(cls) {
		struct sys_device *dev;
		for_each_sysdev(dev, cls) {
			struct sysdev_driver *drv, *failed = nullptr;
			int err = 0;
			for_each_driver(drv, cls) {
				// The first driver to refuse ends the walk; failed marks how far the undo for this
				// device must go.
				if (drv->suspend && (err = drv->suspend(dev, state))) {
					failed = drv;
					printk(KERN_ERR "Class driver suspend failed for %s\n", kobject_name(&dev->kobj));
					break;
				}
			}
			// Reached with err at 0 only when all drivers agreed, so the class sleeps after its
			// drivers. If the class itself refuses, failed stays null.
			if (!err && cls->suspend && (err = cls->suspend(dev, state)))
				printk(KERN_ERR "Class suspend failed for %s\n", kobject_name(&dev->kobj));
			// With classes A, B, C and a failure at B's second device, the undo covers that
			// device's drivers, then B's first device, then all of C. A was never reached and is
			// left alone.
			if (!err)
				continue;
			// This device: the drivers before the failing one (all when
			// the class failed).
			for_each_driver(drv, cls) {
				if (drv == failed)
					break;
				if (drv->resume)
					(void)drv->resume(dev);
			}
			// The devices of this class done before it.
			struct sys_device *done;
			for_each_sysdev(done, cls) {
				if (done == dev)
					break;
				resume_device_fully(done);
			}
			// The classes done before this one, registered after it.
			struct sysdev_class *later = cls;
			// The suspend walk ran backwards, so the classes already asleep are those after cls in
			// list order; continue starts at the one following it.
			list_for_each_entry_continue(later, &system_kset->list, kset.kobj.entry)
				for_each_sysdev(done, later)
					resume_device_fully(done);
			return err;
		}
	}
	return 0;
}

int sysdev_resume(void)
{
	struct sysdev_class *cls;
	// Forward order mirrors the suspend walk: the class that slept last wakes first.
	for_each_class(cls) {
		struct sys_device *dev;
		for_each_sysdev(dev, cls)
			resume_device_fully(dev);
	}
	return 0;
}

int system_bus_init(void)
{
	if (!devices_kset)
		return -ENOMEM;
	// On failure system_kset stays null, which sysdev_class_register turns into -ENODEV.
	system_kset = kset_create_and_add("system", nullptr, &devices_kset->kobj);
	return system_kset ? 0 : -ENOMEM;
}

EXTERN_C_END
