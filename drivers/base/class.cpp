// Classes: /sys/class/<name>, their files, their members and the
// interfaces told about every member that comes and goes.
#include "base.h"
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>

// Hangs a class_private, with its kset, device list, interface list and mutex, behind cls->p, and
// a null cls->p marks a class that is not registered. classes_init() has to run before classes
// register, since they take class_kset as their kset. class_mutex covers both lists, so the find,
// for-each and interface calls run their callbacks with it held. The kset's reference count
// decides how long class_private lives.
EXTERN_C_BEGIN
struct kset *class_kset;
EXTERN_C_END

namespace {

struct class_private *to_class(struct kobject *kobj)
{
	return container_of(to_kset(kobj), struct class_private, class_subsys);
}

// sysfs passes the embedded kobject and attribute; container_of() steps back out to the class and
// its class_attribute.
ssize_t class_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *ca = container_of(attr, struct class_attribute, attr);
	return ca->show ? ca->show(to_class(kobj)->cls, buf) : -EIO;
}

ssize_t class_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	auto *ca = container_of(attr, struct class_attribute, attr);
	return ca->store ? ca->store(to_class(kobj)->cls, buf, count) : -EIO;
}

// Runs on the last kobject_put(). A class_release hook may free cls, so cls->p is cleared just in
// the other case, where the dev_class outlives its registration. cp goes last because the kobject
// sits inside it.
void class_kobj_release(struct kobject *kobj)
{
	struct class_private *cp = to_class(kobj);
	struct dev_class *cls = cp->cls;
	if (cls->class_release)
		cls->class_release(cls);
	else
		cls->p = nullptr;
	kfree(cp);
}

const struct sysfs_ops class_sysfs_ops = {.show = class_attr_show, .store = class_attr_store};
struct ktype class_ktype = {.release = class_kobj_release, .sysfs_ops = &class_sysfs_ops};

void class_create_release(struct dev_class *cls) { kfree(cls); }

bool class_ready(struct dev_class *cls, const char *who)
{
	if (cls->p)
		return true;
	printk(KERN_WARNING "WARNING: at drivers/base/class: %s called for class '%s' before it was initialized\n",
	       who, cls->name);
	return false;
}

} // namespace

EXTERN_C_BEGIN

struct kobject *class_kobj(struct dev_class *cls) { return &cls->p->class_subsys.kobj; }

struct dev_class *class_get(struct dev_class *cls)
{
	if (cls && cls->p)
		kobject_get(&cls->p->class_subsys.kobj);
	return cls;
}

void class_put(struct dev_class *cls)
{
	if (cls && cls->p)
		kobject_put(&cls->p->class_subsys.kobj);
}

int class_create_file(struct dev_class *cls, const struct class_attribute *attr)
{
	return cls && cls->p ? sysfs_create_file(class_kobj(cls), &attr->attr) : -EINVAL;
}

void class_remove_file(struct dev_class *cls, const struct class_attribute *attr)
{
	if (cls && cls->p)
		sysfs_remove_file(class_kobj(cls), &attr->attr);
}

int class_register(struct dev_class *cls)
{
	// Static, so classes registered through here share one lock class.
	static char class_key;
	return __class_register(cls, &class_key);
}

// The key names the class mutex's lock class for whoever registers.
int __class_register(struct dev_class *cls, void *key)
{
	if (!cls || !cls->name)
		return -EINVAL;
	auto *cp = static_cast<struct class_private *>(kzalloc(sizeof(struct class_private), GFP_KERNEL));
	if (!cp)
		return -ENOMEM;
	INIT_LIST_HEAD(&cp->class_devices);
	INIT_LIST_HEAD(&cp->class_interfaces);
	__mutex_init(&cp->class_mutex, "struct class mutex", key);
	if (int err = kobject_set_name(&cp->class_subsys.kobj, "%s", cls->name); err) {
		kfree(cp);
		return err;
	}
	if (!cls->dev_kobj)
		cls->dev_kobj = sysfs_dev_char_kobj;
	// The block class keeps its old place at the root.
	cp->class_subsys.kobj.kset = strcmp(cls->name, "block") ? class_kset : nullptr;
	cp->class_subsys.kobj.ktype = &class_ktype;
	cp->cls = cls;
	cls->p = cp;
	// The failure path frees the name and cp by hand instead of through class_kobj_release(), and
	// clears cls->p so the class reads as unregistered.
	if (int err = kset_register(&cp->class_subsys); err) {
		cls->p = nullptr;
		kfree(cp->class_subsys.kobj.name);
		kfree(cp);
		return err;
	}
	// Extra reference while the files are made. Both exits drop it, the failing one before
	// class_unregister() gives up the registration's own.
	class_get(cls);
	for (int i = 0; cls->class_attrs && cls->class_attrs[i].attr.name; i++) {
		if (int err = class_create_file(cls, &cls->class_attrs[i]); err) {
			// If index 2 fails, this removes files 1 and 0.
			while (--i >= 0)
				class_remove_file(cls, &cls->class_attrs[i]);
			class_put(cls);
			class_unregister(cls);
			return err;
		}
	}
	class_put(cls);
	return 0;
}

// cls may be gone on return: dropping the kset can run class_release, which frees classes made by
// __class_create().
void class_unregister(struct dev_class *cls)
{
	if (!cls->p)
		return;
	for (int i = 0; cls->class_attrs && cls->class_attrs[i].attr.name; i++)
		class_remove_file(cls, &cls->class_attrs[i]);
	kset_unregister(&cls->p->class_subsys);
}

struct dev_class *__class_create(struct module *owner, const char *name, void *key)
{
	auto *cls = static_cast<struct dev_class *>(kzalloc(sizeof(struct dev_class), GFP_KERNEL));
	if (!cls)
		return static_cast<struct dev_class *>(ERR_PTR(-ENOMEM));
	// The pointer is stored, not the text, so the string must outlive the class.
	cls->name = name;
	cls->owner = owner;
	if (int err = __class_register(cls, key); err) {
		kfree(cls);
		return static_cast<struct dev_class *>(ERR_PTR(err));
	}
	// Only now: a registration undone on its way out must not free it too.
	cls->class_release = class_create_release;
	return cls;
}

// Takes the result of __class_create() as it is, error pointer included.
void class_destroy(struct dev_class *cls)
{
	if (!IS_ERR_OR_NULL(cls))
		class_unregister(cls);
}

// Returns the first match after start, with a reference the caller must drop by put_device(). With
// devices A, B, C and start B, just C is tried; a null start begins at A, and a start not on the
// list gives null. match() must not call functions that take this class's mutex.
struct device *class_find_device(struct dev_class *cls, struct device *start, void *data,
				 int (*match)(struct device *dev, void *data))
{
	if (!cls || !class_ready(cls, "class_find_device"))
		return nullptr;
	struct class_private *cp = cls->p;
	mutex_guard g(cp->class_mutex);
	bool past_start = !start;
	struct device *dev;
	list_for_each_entry(dev, &cp->class_devices, node)
	{
		if (!past_start) {
			past_start = dev == start;
			continue;
		}
		get_device(dev);
		if (match(dev, data))
			return dev;
		put_device(dev);
	}
	return nullptr;
}

// Walks like class_find_device(), but stops at the first nonzero result of fn() and returns it. An
// empty class gives 0.
int class_for_each_device(struct dev_class *cls, struct device *start, void *data,
			  int (*fn)(struct device *dev, void *data))
{
	if (!cls || !class_ready(cls, "class_for_each_device"))
		return -EINVAL;
	struct class_private *cp = cls->p;
	mutex_guard g(cp->class_mutex);
	bool past_start = !start;
	struct device *dev;
	list_for_each_entry(dev, &cp->class_devices, node)
	{
		if (!past_start) {
			past_start = dev == start;
			continue;
		}
		get_device(dev);
		int err = fn(dev, data);
		put_device(dev);
		if (err)
			return err;
	}
	return 0;
}

// Joining the list and walking the present devices happen under one hold of class_mutex, which
// class_join() takes too, so a device is announced either here or there, not twice.
int class_interface_register(struct class_interface *intf)
{
	if (!intf || !intf->cls)
		return -ENODEV;
	// This reference stays with the interface until class_interface_unregister() drops it.
	struct dev_class *cls = class_get(intf->cls);
	if (!cls->p)
		return -EINVAL;
	mutex_guard g(cls->p->class_mutex);
	list_add_tail(&intf->node, &cls->p->class_interfaces);
	if (intf->add_dev) {
		struct device *dev;
		list_for_each_entry(dev, &cls->p->class_devices, node)(void) intf->add_dev(dev, intf);
	}
	return 0;
}

void class_interface_unregister(struct class_interface *intf)
{
	struct dev_class *cls = intf ? intf->cls : nullptr;
	if (!cls || !cls->p)
		return;
	{
		mutex_guard g(cls->p->class_mutex);
		list_del_init(&intf->node);
		if (intf->remove_dev) {
			struct device *dev;
			// Devices still in the class are reported as removed, so the interface can undo its
			// add_dev() work.
			list_for_each_entry(dev, &cls->p->class_devices, node) intf->remove_dev(dev, intf);
		}
	}
	// Outside the guard's block, as the last put may free the class_private that holds the mutex.
	class_put(cls);
}

int classes_init(void)
{
	class_kset = kset_create_and_add("class", nullptr, nullptr);
	return class_kset ? 0 : -ENOMEM;
}

EXTERN_C_END
