// The shared character major 180: interface drivers take minors on it
// with usb_register_dev, and an open is passed to the minor's operations.
#include "hub.h"
#include <quarn/cdev.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fs.h>
#include <quarn/kernel.h>
#include <quarn/module.h>
#include <quarn/rwsem.h>
#include <quarn/slab.h>
#include <quarn/string.h>

namespace {

constexpr int MAX_USB_MINORS = 256;

// The index is the minor and a null entry is a free one. usb_register_dev fills an entry and
// usb_deregister_dev clears it under the write lock; usb_open looks it up under the read lock.
constinit const struct file_operations *usb_minors[MAX_USB_MINORS];
constinit DECLARE_RWSEM(minor_rwsem); // usb_minors

// Class "usb", made by the first registration and kept while one exists.
struct usb_class {
	struct kref kref;
	struct dev_class *cls;
};
// Null while no class exists; usb_class_mutex guards changes to the pointer and its reference
// count.
constinit struct usb_class *usb_class;
constinit DEFINE_MUTEX(usb_class_mutex);

// Pins the module that owns the table, so its code stays loaded while a file uses it. A null
// table, or a module that refuses the reference, gives null.
const struct file_operations *fops_get(const struct file_operations *fops)
{
	return fops && try_module_get(fops->owner) ? fops : nullptr;
}

void fops_put(const struct file_operations *fops)
{
	if (fops)
		module_put(fops->owner);
}

int usb_open(struct inode *inode, struct file *file)
{
	int minor = (int)MINOR(inode->i_rdev);
	int err = -ENODEV;
	lock_kernel();
	down_read(&minor_rwsem);
	const struct file_operations *c = minor < MAX_USB_MINORS ? usb_minors[minor] : nullptr;
	const struct file_operations *new_fops = c ? fops_get(c) : nullptr;
	if (new_fops) {
		const struct file_operations *old_fops = file->f_op;
		// The table is swapped before the driver's open runs, so later calls on the file go
		// straight to the driver. minor_rwsem stays held for reading, so a deregistration waits
		// until this open has returned.
		file->f_op = new_fops;
		err = new_fops->open ? new_fops->open(inode, file) : 0;
		if (err) {
			// A failed open restores the old table with a fresh reference, because the fops_put
			// below drops the one the file came in with.
			fops_put(file->f_op);
			file->f_op = fops_get(old_fops);
		}
		fops_put(old_fops);
	}
	up_read(&minor_rwsem);
	unlock_kernel();
	return err;
}

const struct file_operations usb_fops = {.open = usb_open};

// Takes one reference on the class for the caller, creating the class if there is none. A result
// of 0 must be paired with one destroy_usb_class.
int init_usb_class(void)
{
	mutex_guard guard(usb_class_mutex);
	if (usb_class) {
		kref_get(&usb_class->kref);
		return 0;
	}
	auto *c = static_cast<struct usb_class *>(kzalloc(sizeof(struct usb_class), GFP_KERNEL));
	if (!c)
		return -ENOMEM;
	kref_init(&c->kref);
	c->cls = class_create(nullptr, "usb");
	if (IS_ERR(c->cls)) {
		int result = PTR_ERR(c->cls);
		printk(KERN_ERR "usbcore: class_create failed for usb devices\n");
		kfree(c);
		return result;
	}
	usb_class = c;
	return 0;
}

// Runs from kref_put inside destroy_usb_class, so usb_class_mutex is held and no init_usb_class
// can pick up the object being freed.
void release_usb_class(struct kref *kref)
{
	auto *c = container_of(kref, struct usb_class, kref);
	class_destroy(c->cls);
	kfree(c);
	usb_class = nullptr;
}

void destroy_usb_class(void)
{
	mutex_guard guard(usb_class_mutex);
	if (usb_class)
		kref_put(&usb_class->kref, release_usb_class);
}

// The node's name: the driver's format with the minor's offset, at most
// 19 characters, and only what follows a path's last '/'.
void usb_minor_node_name(char *out, size_t size, const char *format, int offset)
{
	// The format "foo/bar%d" with offset 3 gives "foo/bar3" and so the node name "bar3"; a name
	// that ends in '/' is kept whole.
	char name[20];
	snprintf(name, sizeof(name), format, offset);
	const char *temp = strrchr(name, '/');
	strlcpy(out, temp && temp[1] ? temp + 1 : name, size);
}

} // namespace

extern "C" {

int usb_major_init(void)
{
	int error = register_chrdev(USB_MAJOR, "usb", &usb_fops);
	if (error)
		printk(KERN_ERR "usbcore: unable to get major %d for usb devices\n", USB_MAJOR);
	return error;
}

void usb_major_cleanup(void) { unregister_chrdev(USB_MAJOR, "usb"); }

int usb_register_dev(struct usb_interface *intf, struct usb_class_driver *class_driver)
{
	int minor_base = class_driver->minor_base;
	int minor = 0;
	intf->minor = -1;
	if (!class_driver->fops)
		return -EINVAL;
	{
		write_guard guard(minor_rwsem);
		for (minor = minor_base < 0 ? 0 : minor_base; minor < MAX_USB_MINORS; ++minor)
			if (!usb_minors[minor]) {
				// The slot is claimed under the lock before the class and node exist, so two
				// drivers cannot get the same minor. With base 192 and minor 192 taken, the scan
				// gives 193 and the name offset is 1.
				usb_minors[minor] = class_driver->fops;
				break;
			}
	}
	if (minor >= MAX_USB_MINORS)
		return -EINVAL;
	int retval = init_usb_class();
	if (retval)
		goto out;
	intf->minor = minor;
	{
		char name[20];
		usb_minor_node_name(name, sizeof(name), class_driver->name, minor - minor_base);
		intf->usb_dev = device_create(usb_class->cls, &intf->dev, MKDEV(USB_MAJOR, minor), nullptr, "%s", name);
	}
	if (IS_ERR(intf->usb_dev)) {
		retval = PTR_ERR(intf->usb_dev);
		intf->usb_dev = nullptr;
		intf->minor = -1;
		destroy_usb_class();
		goto out;
	}
	return 0;
out:
	{
		write_guard guard(minor_rwsem);
		usb_minors[minor] = nullptr;
	}
	return retval;
}
EXPORT_SYMBOL(usb_register_dev);

void usb_deregister_dev(struct usb_interface *intf, struct usb_class_driver *)
{
	if (intf->minor == -1)
		return;
	{
		write_guard guard(minor_rwsem);
		// Emptied before the node goes, so no new open can find the driver.
		usb_minors[intf->minor] = nullptr;
	}
	device_destroy(usb_class->cls, MKDEV(USB_MAJOR, intf->minor));
	intf->usb_dev = nullptr;
	intf->minor = -1;
	// Comes last, since device_destroy above still needs the class.
	destroy_usb_class();
}
EXPORT_SYMBOL(usb_deregister_dev);

} // extern "C"
