// Attribute containers: class devices that follow the devices a
// container's match accepts, without the devices' drivers knowing.
#include <quarn/attribute_container.h>
#include <quarn/errno.h>
#include <quarn/mutex.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/export.h>

// Keeps a global list of containers and, for a device that a container's match accepts, creates a
// class device parented to it and stores it on that container's klist. Adding, removing and
// triggering walk the list under attribute_container_mutex and hand each hit to a callback or to
// the default attribute code. Since match and fn run with the mutex held, neither may register or
// unregister a container, or add, remove or trigger devices. A class device is embedded in its
// internal_container, and both are freed together when the last reference goes.
static LIST_HEAD(attribute_container_list);
static DEFINE_MUTEX(attribute_container_mutex);

static struct internal_container *ic_of_node(struct klist_node *n)
{
	return container_of(n, struct internal_container, node);
}

// The container's list holds a reference on each class device.
static void internal_container_klist_get(struct klist_node *n) { get_device(&ic_of_node(n)->classdev); }
static void internal_container_klist_put(struct klist_node *n) { put_device(&ic_of_node(n)->classdev); }

// Runs when the last reference to the class device goes. classdev lies inside ic, so its parent is
// read before the kfree; the put then returns the reference attribute_container_add_device took on
// the parent.
static void attribute_container_release(struct device *classdev)
{
	struct internal_container *ic = container_of(classdev, struct internal_container, classdev);
	struct device *dev = classdev->parent;
	kfree(ic);
	put_device(dev);
}

EXTERN_C_BEGIN

struct attribute_container *attribute_container_classdev_to_container(struct device *classdev)
{
	return container_of(classdev, struct internal_container, classdev)->cont;
}
EXPORT_SYMBOL(attribute_container_classdev_to_container);

int attribute_container_register(struct attribute_container *cont)
{
	INIT_LIST_HEAD(&cont->node);
	klist_init(&cont->containers, internal_container_klist_get, internal_container_klist_put);
	mutex_guard g(attribute_container_mutex);
	list_add_tail(&cont->node, &attribute_container_list);
	return 0;
}
EXPORT_SYMBOL(attribute_container_register);

int attribute_container_unregister(struct attribute_container *cont)
{
	mutex_guard g(attribute_container_mutex);
	spin_guard k(cont->containers.k_lock);
	// A container with class devices left stays registered, as they point back to it through
	// ic->cont.
	if (!list_empty(&cont->containers.k_list))
		return -EBUSY;
	list_del(&cont->node);
	return 0;
}
EXPORT_SYMBOL(attribute_container_unregister);

void attribute_container_add_device(struct device *dev, attribute_container_fn fn)
{
	mutex_guard g(attribute_container_mutex);
	struct attribute_container *cont;
	list_for_each_entry(cont, &attribute_container_list, node) {
		if (attribute_container_no_classdevs(cont) || !cont->match(cont, dev))
			continue;
		auto *ic = static_cast<struct internal_container *>(kzalloc(sizeof(struct internal_container), GFP_KERNEL));
		if (!ic) {
			printk(KERN_ERR "%s %s: failed to allocate class container\n", dev_driver_string(dev), dev_name(dev));
			continue;
		}
		ic->cont = cont;
		// The reference count starts at one here, so later failures end in put_device, not kfree.
		// attribute_container_release then frees ic and drops the parent, which is why both are
		// set before the name, the first step that can fail.
		device_initialize(&ic->classdev);
		ic->classdev.parent = get_device(dev);
		ic->classdev.cls = cont->cls;
		cont->cls->dev_release = attribute_container_release;
		if (dev_set_name(&ic->classdev, "%s", dev_name(dev))) {
			put_device(&ic->classdev);
			continue;
		}
		if (fn)
			(void)fn(cont, dev, &ic->classdev);
		else
			(void)attribute_container_add_class_device(&ic->classdev);
		// Joining the klist takes a second reference through internal_container_klist_get, on top
		// of the initial one.
		klist_add_tail(&ic->node, &cont->containers);
	}
}

void attribute_container_remove_device(struct device *dev, attribute_container_fn fn)
{
	mutex_guard g(attribute_container_mutex);
	struct attribute_container *cont;
	list_for_each_entry(cont, &attribute_container_list, node) {
		if (attribute_container_no_classdevs(cont) || !cont->match(cont, dev))
			continue;
		struct klist_iter iter;
		klist_iter_init(&cont->containers, &iter);
		while (struct klist_node *n = klist_next(&iter)) {
			struct internal_container *ic = ic_of_node(n);
			if (ic->classdev.parent != dev)
				continue;
			// Drops the list's reference. The iterator still pins this node until the next
			// klist_next, so classdev stays usable below.
			klist_del(&ic->node);
			// fn replaces the whole teardown, so the initial reference is then its to drop;
			// otherwise device_unregister does that.
			if (fn) {
				(void)fn(cont, dev, &ic->classdev);
			} else {
				attribute_container_remove_attrs(&ic->classdev);
				device_unregister(&ic->classdev);
			}
		}
		klist_iter_exit(&iter);
	}
}

void attribute_container_device_trigger(struct device *dev, attribute_container_fn fn)
{
	mutex_guard g(attribute_container_mutex);
	struct attribute_container *cont;
	list_for_each_entry(cont, &attribute_container_list, node) {
		if (!cont->match(cont, dev))
			continue;
		// A container that keeps no class devices still gets one call, with a null class device,
		// so fn must expect null.
		if (attribute_container_no_classdevs(cont)) {
			(void)fn(cont, dev, nullptr);
			continue;
		}
		struct klist_iter iter;
		klist_iter_init(&cont->containers, &iter);
		while (struct klist_node *n = klist_next(&iter)) {
			struct internal_container *ic = ic_of_node(n);
			if (ic->classdev.parent == dev)
				(void)fn(cont, dev, &ic->classdev);
		}
		klist_iter_exit(&iter);
	}
}

void attribute_container_trigger(struct device *dev, int (*fn)(struct attribute_container *, struct device *))
{
	mutex_guard g(attribute_container_mutex);
	struct attribute_container *cont;
	list_for_each_entry(cont, &attribute_container_list, node)
		if (cont->match(cont, dev))
			(void)fn(cont, dev);
}

int attribute_container_add_attrs(struct device *classdev)
{
	struct attribute_container *cont = attribute_container_classdev_to_container(classdev);
	// A group takes precedence: with grp set, attrs is ignored. Otherwise attrs must end with a
	// null pointer.
	if (!cont->grp && !cont->attrs)
		return 0;
	if (cont->grp)
		return sysfs_create_group(&classdev->kobj, cont->grp);
	for (int i = 0; cont->attrs[i]; i++)
		if (int error = device_create_file(classdev, cont->attrs[i]); error)
			return error;
	return 0;
}

void attribute_container_remove_attrs(struct device *classdev)
{
	struct attribute_container *cont = attribute_container_classdev_to_container(classdev);
	// Makes the same choice as attribute_container_add_attrs, so grp and attrs must not change in
	// between.
	if (!cont->grp && !cont->attrs)
		return;
	if (cont->grp) {
		sysfs_remove_group(&classdev->kobj, cont->grp);
		return;
	}
	for (int i = 0; cont->attrs[i]; i++)
		device_remove_file(classdev, cont->attrs[i]);
}

int attribute_container_add_class_device(struct device *classdev)
{
	// device_add comes first because the files need the device's sysfs directory.
	if (int error = device_add(classdev); error)
		return error;
	return attribute_container_add_attrs(classdev);
}

// Has the shape of attribute_container_fn, so the default adding can be passed where a callback is
// wanted.
int attribute_container_add_class_device_adapter(struct attribute_container *cont, struct device *dev,
						 struct device *classdev)
{
	return attribute_container_add_class_device(classdev);
}

void attribute_container_class_device_del(struct device *classdev)
{
	// The files go while their directory still exists. device_del keeps the reference, so the
	// caller still has to drop it.
	attribute_container_remove_attrs(classdev);
	device_del(classdev);
}

struct device *attribute_container_find_class_device(struct attribute_container *cont, struct device *dev)
{
	struct device *cdev = nullptr;
	struct klist_iter iter;
	klist_iter_init(&cont->containers, &iter);
	while (struct klist_node *n = klist_next(&iter)) {
		struct internal_container *ic = ic_of_node(n);
		if (ic->classdev.parent == dev) {
			// No reference is taken for the caller; the iterator's hold on the node ends below.
			cdev = &ic->classdev;
			break;
		}
	}
	klist_iter_exit(&iter);
	return cdev;
}
EXPORT_SYMBOL(attribute_container_find_class_device);

EXTERN_C_END
