// The usbfs device files: one per USB device, as a character node on
// major 189 and as a file in usbfs. Reading gives the descriptors; the
// ioctls (devio_ioctl.cpp) drive the device.
#include "devio.h"
#include <quarn/cdev.h>
#include <quarn/dcache.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fs.h>
#include <quarn/kernel.h>
#include <quarn/moduleparam.h>
#include <quarn/notifier.h>
#include <quarn/pid.h>
#include <quarn/poll.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/user_ptr.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "usbcore."

constinit int usbfs_snoop;
module_param(usbfs_snoop, bool, 0644);

namespace {

constexpr unsigned int usb_device_minors = 8192;
constinit struct cdev usb_device_cdev;

int usbfs_match_devnum(struct device *dev, void *data)
{
	return dev->type == &usb_device_type && dev->devt == *static_cast<u32 *>(data);
}

// The device of a node on major 189, with a reference.
struct usb_device *device_by_devt(u32 devt)
{
	struct device *d = bus_find_device(&usb_bus_type, nullptr, &devt, usbfs_match_devnum);
	return d ? to_usb_device(d) : nullptr;
}

// The device of a usbfs file, while the file is still that device's.
// Only usbfs's own files: another filesystem's i_private is not ours.
struct usb_device *device_by_inode(struct inode *inode)
{
	if (!S_ISREG(inode->i_mode) || !inode->i_sb || inode->i_sb->s_magic != USBFS_SUPER_MAGIC)
		return nullptr;
	auto *dev = static_cast<struct usb_device *>(inode->i_private);
	if (!dev || !dev->usbfs_dentry || dev->usbfs_dentry->d_inode != inode)
		return nullptr;
	return usb_get_dev(dev);
}

void init_usbdev_file(struct usbdev_file *ps, struct usb_device *dev, struct file *file)
{
	ps->dev = dev;
	ps->file = file;
	irq_spin_lock_init(&ps->lock);
	INIT_LIST_HEAD(&ps->list);
	INIT_LIST_HEAD(&ps->pending_urbs);
	INIT_LIST_HEAD(&ps->completed_urbs);
	init_waitqueue_head(&ps->wait);
	ps->disc_signal = 0;
	ps->disc_process = get_pid(task_pid(current));
	ps->disc_uid = current->uid;
	ps->disc_euid = current->euid;
	ps->disc_context = 0;
	ps->claimed = 0;
	security_task_getsecid(current, &ps->secid);
}

int usbdev_open(struct inode *inode, struct file *file)
{
	auto *ps = static_cast<struct usbdev_file *>(kzalloc(sizeof(struct usbdev_file), GFP_KERNEL));
	if (!ps)
		return -ENOMEM;
	lock_kernel();
	mutex_lock(&usbfs_mutex);
	struct usb_device *dev = nullptr;
	if (MAJOR(inode->i_rdev) == USB_DEVICE_MAJOR)
		dev = device_by_devt(inode->i_rdev);
	if (!dev)
		dev = device_by_inode(inode);
	int err = -ENODEV;
	if (dev && dev->state == USB_STATE_NOTATTACHED) {
		usb_put_dev(dev);
		dev = nullptr;
	}
	if (dev) {
		init_usbdev_file(ps, dev, file);
		list_add_tail(&ps->list, &dev->open_files);
		file->private_data = ps;
		err = 0;
	}
	mutex_unlock(&usbfs_mutex);
	unlock_kernel();
	if (err)
		kfree(ps);
	return err;
}

int usbdev_release(struct inode *, struct file *file)
{
	auto *ps = static_cast<struct usbdev_file *>(file->private_data);
	struct usb_device *dev = ps->dev;
	usb_lock_device(dev);
	mutex_lock(&usbfs_mutex);
	list_del_init(&ps->list);
	mutex_unlock(&usbfs_mutex);
	for (unsigned int n = 0; ps->claimed && n < USBFS_MAX_INTERFACES; n++)
		if (test_bit(n, &ps->claimed))
			(void)usbfs_release_interface(ps, n);
	usbfs_cancel_urbs(ps);
	usb_unlock_device(dev);
	usb_put_dev(dev);
	put_pid(ps->disc_process);
	usbfs_free_completed(ps);
	kfree(ps);
	return 0;
}

// Copies the part of [src, src + stored) at *pos on; counts length bytes
// (the declared size) whatever was stored. False on a fault.
bool read_piece(user_out<char> &buf, size_t &left, loff_t &pos, ssize_t &total, const void *src, size_t stored,
		size_t length)
{
	if (pos >= (loff_t)length) {
		pos -= (loff_t)length;
		return true;
	}
	size_t n = min(left, length - (size_t)pos);
	size_t copy = (size_t)pos < stored ? min(n, stored - (size_t)pos) : 0;
	if (copy && copy_to(buf, (const char *)src + pos, copy))
		return false;
	buf = buf.at(n);
	left -= n;
	total += (ssize_t)n;
	pos = 0;
	return true;
}

// The device descriptor, then each configuration's descriptors as read.
ssize_t read_descriptors(struct usb_device *dev, user_out<char> buf, size_t nbytes, loff_t *ppos)
{
	loff_t pos = *ppos;
	size_t left = nbytes;
	ssize_t total = 0;
	if (!read_piece(buf, left, pos, total, &dev->descriptor, USB_DT_DEVICE_SIZE, USB_DT_DEVICE_SIZE))
		return -EFAULT;
	for (unsigned int i = 0; left > 0 && dev->configs && dev->raw_descriptors &&
				 i < dev->descriptor.bNumConfigurations;
	     i++) {
		auto *raw = reinterpret_cast<const struct usb_config_descriptor *>(dev->raw_descriptors[i]);
		if (!raw)
			break;
		if (!read_piece(buf, left, pos, total, raw, dev->configs[i].desc.wTotalLength, raw->wTotalLength))
			return total ? total : -EFAULT;
	}
	return total;
}

ssize_t usbdev_read(struct file *file, char *buf, size_t nbytes, loff_t *ppos)
{
	auto *ps = static_cast<struct usbdev_file *>(file->private_data);
	struct usb_device *dev = ps->dev;
	usb_lock_device(dev);
	ssize_t ret;
	if (!usbdev_connected(ps))
		ret = -ENODEV;
	else if (*ppos < 0)
		ret = -EINVAL;
	else
		ret = read_descriptors(dev, user_out<char>(buf), nbytes, ppos);
	if (ret > 0)
		*ppos += ret;
	usb_unlock_device(dev);
	return ret;
}

loff_t usbdev_lseek(struct file *file, loff_t offset, int whence)
{
	loff_t ret;
	lock_kernel();
	switch (whence) {
	case 0:
		file->f_pos = offset;
		ret = file->f_pos;
		break;
	case 1:
		file->f_pos += offset;
		ret = file->f_pos;
		break;
	default:
		ret = -EINVAL;
	}
	unlock_kernel();
	return ret;
}

unsigned int usbdev_poll(struct file *file, struct poll_table_struct *wait)
{
	auto *ps = static_cast<struct usbdev_file *>(file->private_data);
	unsigned int mask = 0;
	poll_wait(file, &ps->wait, wait);
	bool completed;
	{
		irqsave_guard guard(ps->lock);
		completed = !list_empty(&ps->completed_urbs);
	}
	if ((file->f_mode & FILE_MODE_WRITE) && completed)
		mask |= POLLOUT | POLLWRNORM;
	if (!usbdev_connected(ps))
		mask |= POLLERR | POLLHUP;
	return mask;
}

// Each open file of a device that goes loses its URBs and hears of it.
void removed_file(struct usbdev_file *ps)
{
	usbfs_cancel_urbs(ps);
	wake_up_all(&ps->wait);
	list_del_init(&ps->list);
	if (!ps->disc_signal)
		return;
	struct siginfo info = {};
	info.si_signo = (int)ps->disc_signal;
	info.si_errno = EPIPE;
	info.si_code = SI_ASYNCIO;
	info._sifields._sigfault._addr = (void *)(unsigned long)ps->disc_context;
	(void)kill_pid_info_as_uid((int)ps->disc_signal, &info, ps->disc_process, ps->disc_uid, ps->disc_euid,
				   ps->secid);
}

int usbdev_notify(struct notifier_block *, unsigned long action, void *data)
{
	if (action == USB_DEVICE_REMOVE)
		usbfs_device_removed(static_cast<struct usb_device *>(data));
	return NOTIFY_OK;
}

constinit struct notifier_block usbdev_nb = {.notifier_call = usbdev_notify};

} // namespace

const struct file_operations usbdev_file_operations = {
	.llseek = usbdev_lseek,
	.read = usbdev_read,
	.poll = usbdev_poll,
	.ioctl = usbdev_ioctl,
	.open = usbdev_open,
	.release = usbdev_release,
};

extern "C" {

// Called with usbfs_mutex held (the removal notification).
void usbfs_device_removed(struct usb_device *dev)
{
	while (!list_empty(&dev->open_files))
		removed_file(list_first_entry(&dev->open_files, struct usbdev_file, list));
}

int usb_devio_init(void)
{
	const u32 first = MKDEV(USB_DEVICE_MAJOR, 0);
	if (int err = register_chrdev_region(first, usb_device_minors, "usb_device"); err) {
		printk(KERN_ERR "usbcore: unable to register minors for usb_device\n");
		return err;
	}
	cdev_init(&usb_device_cdev, &usbdev_file_operations);
	if (int err = cdev_add(&usb_device_cdev, first, usb_device_minors); err) {
		printk(KERN_ERR "usbcore: unable to get usb_device major %d\n", USB_DEVICE_MAJOR);
		unregister_chrdev_region(first, usb_device_minors);
		return err;
	}
	usb_register_notify(&usbdev_nb);
	return 0;
}

void usb_devio_cleanup(void)
{
	usb_unregister_notify(&usbdev_nb);
	cdev_del(&usb_device_cdev);
	unregister_chrdev_region(MKDEV(USB_DEVICE_MAJOR, 0), usb_device_minors);
}

} // extern "C"
