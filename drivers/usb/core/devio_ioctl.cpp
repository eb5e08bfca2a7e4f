// The ioctls of the usbfs device files. Each runs under the device lock,
// which the synchronous transfers and the reaping let go while they wait.
#include "devio.h"
#include <quarn/dcache.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/user_ptr.h>

namespace {

template <typename T> user_in<T> uin(unsigned long addr) { return user_in<T>((const T *)addr); }
template <typename T> user_out<T> uout(unsigned long addr) { return user_out<T>((T *)addr); }

template <typename T> int read_arg(T *to, unsigned long arg) { return copy_from(to, uin<T>(arg)) ? -EFAULT : 0; }

// Whether a user range may be written: the transfer waits for the device
// before the copy, so a bad address is refused first.
bool user_writable(u64 addr, unsigned long len) { return access_ok((const void *)(unsigned long)addr, len); }

int control_in(struct usbdev_file *ps, const struct usbdevfs_control *ctrl, u8 *tbuf)
{
	struct usb_device *dev = ps->dev;
	if (!user_writable(ctrl->data, ctrl->wLength))
		return -EINVAL;
	usbfs_snoop_msg(&dev->dev, "control read: bRequest=%02x bRrequestType=%02x wValue=%04x wIndex=%04x wLength=%04x\n",
			ctrl->bRequest, ctrl->bRequestType, ctrl->wValue, ctrl->wIndex, ctrl->wLength);
	usb_unlock_device(dev);
	int n = usb_control_msg(dev, usb_rcvctrlpipe(dev, 0), ctrl->bRequest, ctrl->bRequestType, ctrl->wValue,
				ctrl->wIndex, tbuf, ctrl->wLength, (int)ctrl->timeout);
	usb_lock_device(dev);
	if (n > 0 && ctrl->wLength > 0) {
		if (usbfs_snoop) {
			dev_printk(KERN_INFO, &dev->dev, "control read: data ");
			usbfs_snoop_bytes(tbuf, (unsigned int)n);
		}
		if (copy_to(user_out<u8>((u8 *)(unsigned long)ctrl->data), tbuf, (unsigned long)n))
			return -EFAULT;
	}
	return n;
}

int control_out(struct usbdev_file *ps, const struct usbdevfs_control *ctrl, u8 *tbuf)
{
	struct usb_device *dev = ps->dev;
	if (ctrl->wLength && copy_from(tbuf, user_in<u8>((const u8 *)(unsigned long)ctrl->data), ctrl->wLength))
		return -EFAULT;
	usbfs_snoop_msg(&dev->dev,
			"control write: bRequest=%02x bRrequestType=%02x wValue=%04x wIndex=%04x wLength=%04x\n",
			ctrl->bRequest, ctrl->bRequestType, ctrl->wValue, ctrl->wIndex, ctrl->wLength);
	if (usbfs_snoop) {
		dev_printk(KERN_INFO, &dev->dev, "control write: data: ");
		usbfs_snoop_bytes(tbuf, ctrl->wLength);
	}
	usb_unlock_device(dev);
	int n = usb_control_msg(dev, usb_sndctrlpipe(dev, 0), ctrl->bRequest, ctrl->bRequestType, ctrl->wValue,
				ctrl->wIndex, tbuf, ctrl->wLength, (int)ctrl->timeout);
	usb_lock_device(dev);
	return n;
}

int proc_control(struct usbdev_file *ps, unsigned long arg)
{
	struct usbdevfs_control ctrl;
	if (int err = read_arg(&ctrl, arg); err)
		return err;
	if (int err = usbfs_check_recipient(ps, ctrl.bRequestType, ctrl.wIndex); err)
		return err;
	if (ctrl.wLength > USBFS_MAX_CONTROL_DATA)
		return -EINVAL;
	auto *tbuf = static_cast<u8 *>(kzalloc(USBFS_MAX_CONTROL_DATA, GFP_KERNEL));
	if (!tbuf)
		return -ENOMEM;
	int ret = (ctrl.bRequestType & USB_DIR_IN) ? control_in(ps, &ctrl, tbuf) : control_out(ps, &ctrl, tbuf);
	kfree(tbuf);
	if (ret < 0 && ret != -EPIPE)
		dev_printk(KERN_DEBUG, &ps->dev->dev, "usbfs: USBDEVFS_CONTROL failed cmd %s rqt %u rq %u len %u ret %d\n",
			   current->comm, ctrl.bRequestType, ctrl.bRequest, ctrl.wLength, ret);
	return ret;
}

int bulk_transfer(struct usbdev_file *ps, const struct usbdevfs_bulk *bulk, unsigned int pipe, u8 *tbuf)
{
	struct usb_device *dev = ps->dev;
	bool in = bulk->endpoint & USB_DIR_IN;
	int len = (int)bulk->length, done = 0;
	if (in) {
		if (!user_writable(bulk->data, bulk->length))
			return -EINVAL;
		usbfs_snoop_msg(&dev->dev, "bulk read: len=0x%02x timeout=%04d\n", bulk->length, bulk->timeout);
	} else {
		if (len && copy_from(tbuf, user_in<u8>((const u8 *)(unsigned long)bulk->data), (unsigned long)len))
			return -EFAULT;
		usbfs_snoop_msg(&dev->dev, "bulk write: len=0x%02x timeout=%04d\n", bulk->length, bulk->timeout);
		if (usbfs_snoop) {
			dev_printk(KERN_INFO, &dev->dev, "bulk write: data: ");
			usbfs_snoop_bytes(tbuf, bulk->length);
		}
	}
	usb_unlock_device(dev);
	int err = usb_bulk_msg(dev, pipe, tbuf, len, &done, (int)bulk->timeout);
	usb_lock_device(dev);
	if (err)
		return err;
	if (in && done > 0) {
		if (usbfs_snoop) {
			dev_printk(KERN_INFO, &dev->dev, "bulk read: data ");
			usbfs_snoop_bytes(tbuf, (unsigned int)done);
		}
		if (copy_to(user_out<u8>((u8 *)(unsigned long)bulk->data), tbuf, (unsigned long)done))
			return -EFAULT;
	}
	return done;
}

int proc_bulk(struct usbdev_file *ps, unsigned long arg)
{
	struct usbdevfs_bulk bulk;
	struct usb_device *dev = ps->dev;
	if (int err = read_arg(&bulk, arg); err)
		return err;
	int ifnum = usbfs_endpoint_interface(dev, bulk.endpoint);
	if (ifnum < 0)
		return ifnum;
	if (int err = usbfs_check_interface(ps, (unsigned int)ifnum); err)
		return err;
	bool in = bulk.endpoint & USB_DIR_IN;
	unsigned int ep = bulk.endpoint & 0x7f;
	unsigned int pipe = in ? usb_rcvbulkpipe(dev, ep) : usb_sndbulkpipe(dev, ep);
	if (!usb_maxpacket(dev, pipe, !in) || bulk.length > USBFS_MAX_TRANSFER)
		return -EINVAL;
	auto *tbuf = static_cast<u8 *>(kzalloc(bulk.length ? bulk.length : 1, GFP_KERNEL));
	if (!tbuf)
		return -ENOMEM;
	int ret = bulk_transfer(ps, &bulk, pipe, tbuf);
	kfree(tbuf);
	return ret;
}

// The endpoint named by the u32 at arg, its interface checked.
int endpoint_arg(struct usbdev_file *ps, unsigned long arg, unsigned int *ep)
{
	if (int err = read_arg(ep, arg); err)
		return err;
	int ifnum = usbfs_endpoint_interface(ps->dev, *ep);
	if (ifnum < 0)
		return ifnum;
	return usbfs_check_interface(ps, (unsigned int)ifnum);
}

int proc_resetep(struct usbdev_file *ps, unsigned long arg)
{
	unsigned int ep;
	if (int err = endpoint_arg(ps, arg, &ep); err)
		return err;
	usb_settoggle(ps->dev, ep & 0xf, !(ep & USB_DIR_IN), 0);
	return 0;
}

int proc_clearhalt(struct usbdev_file *ps, unsigned long arg)
{
	unsigned int ep;
	if (int err = endpoint_arg(ps, arg, &ep); err)
		return err;
	unsigned int n = ep & 0x7f;
	unsigned int pipe = (ep & USB_DIR_IN) ? usb_rcvbulkpipe(ps->dev, n) : usb_sndbulkpipe(ps->dev, n);
	return usb_clear_halt(ps->dev, pipe);
}

int proc_setintf(struct usbdev_file *ps, unsigned long arg)
{
	struct usbdevfs_setinterface setintf;
	if (int err = read_arg(&setintf, arg); err)
		return err;
	if (int err = usbfs_check_interface(ps, setintf.interface); err)
		return err;
	return usb_set_interface(ps->dev, (int)setintf.interface, (int)setintf.setting);
}

int proc_setconfig(struct usbdev_file *ps, unsigned long arg)
{
	unsigned int value;
	if (int err = read_arg(&value, arg); err)
		return err;
	struct usb_device *dev = ps->dev;
	struct usb_config *config = dev->active_config;
	if (config) {
		for (unsigned int i = 0; i < config->desc.bNumInterfaces && i < USB_MAXINTERFACES; i++) {
			struct usb_interface *intf = config->interface[i];
			if (intf && intf->dev.driver) {
				dev_printk(KERN_WARNING, &dev->dev,
					   "usbfs: interface %d claimed by %s while '%s' sets config #%d\n",
					   intf->cur_altsetting->desc.bInterfaceNumber, intf->dev.driver->name,
					   current->comm, (int)value);
				return -EBUSY;
			}
		}
		if ((int)value == config->desc.bConfigurationValue)
			return usb_reset_configuration(dev);
	}
	return usb_set_configuration(dev, (int)value);
}

int proc_getdriver(struct usbdev_file *ps, unsigned long arg)
{
	struct usbdevfs_getdriver gd;
	if (int err = read_arg(&gd, arg); err)
		return err;
	struct usb_interface *intf = usb_ifnum_to_if(ps->dev, gd.interface);
	if (!intf || !intf->dev.driver)
		return -ENODATA;
	memset(gd.driver, 0, sizeof(gd.driver));
	strncpy(gd.driver, intf->dev.driver->name, sizeof(gd.driver) - 1);
	return copy_to(uout<struct usbdevfs_getdriver>(arg), &gd) ? -EFAULT : 0;
}

int proc_connectinfo(struct usbdev_file *ps, unsigned long arg)
{
	struct usbdevfs_connectinfo ci = {};
	ci.address = (unsigned int)ps->dev->devnum;
	ci.low_speed = ps->dev->speed == USB_SPEED_LOW;
	return copy_to(uout<struct usbdevfs_connectinfo>(arg), &ci) ? -EFAULT : 0;
}

int proc_submiturb(struct usbdev_file *ps, unsigned long arg)
{
	struct usbdevfs_user_urb uurb;
	if (int err = read_arg(&uurb, arg); err)
		return err;
	return usbfs_submit_urb(ps, &uurb, arg + sizeof(uurb), arg, false);
}

int proc_submiturb32(struct usbdev_file *ps, unsigned long arg)
{
	struct usbdevfs_user_urb32 u32rec;
	if (int err = read_arg(&u32rec, arg); err)
		return err;
	struct usbdevfs_user_urb uurb = {
		.type = u32rec.type,
		.endpoint = u32rec.endpoint,
		.status = u32rec.status,
		.flags = u32rec.flags,
		.buffer = u32rec.buffer,
		.buffer_length = u32rec.buffer_length,
		.actual_length = u32rec.actual_length,
		.first_frame = u32rec.first_frame,
		.packet_count = u32rec.packet_count,
		.iso_errors = u32rec.iso_errors,
		.signal = u32rec.signal,
		.user_context = u32rec.user_context,
	};
	return usbfs_submit_urb(ps, &uurb, arg + sizeof(u32rec), arg, true);
}

int proc_discsignal(struct usbdev_file *ps, unsigned long arg)
{
	struct usbdevfs_discsignal ds;
	if (int err = read_arg(&ds, arg); err)
		return err;
	if (ds.signal != 0 && (ds.signal < 32 || ds.signal > 64))
		return -EINVAL;
	ps->disc_signal = ds.signal;
	ps->disc_context = ds.context;
	return 0;
}

int proc_claim(struct usbdev_file *ps, unsigned long arg)
{
	unsigned int n;
	if (int err = read_arg(&n, arg); err)
		return err;
	return usbfs_claim_interface(ps, n);
}

int proc_release(struct usbdev_file *ps, unsigned long arg)
{
	unsigned int n;
	if (int err = read_arg(&n, arg); err)
		return err;
	if (int err = usbfs_release_interface(ps, n); err)
		return err;
	usbfs_cancel_interface_urbs(ps, (int)n);
	return 0;
}

// The core's own codes, then the bound driver's ioctl.
int interface_command(struct usb_interface *intf, unsigned int code, void *buf)
{
	struct usb_driver *driver = intf->dev.driver ? to_usb_driver(intf->dev.driver) : nullptr;
	switch (code) {
	case USBDEVFS_DRIVER_UNBIND:
		if (!driver)
			return -ENODATA;
		usb_driver_release_interface(driver, intf);
		return 0;
	case USBDEVFS_DRIVER_BIND:
		return driver ? -EBUSY : device_attach(&intf->dev);
	default: {
		if (!driver || !driver->ioctl)
			return -ENOTTY;
		int ret = driver->ioctl(intf, code, buf);
		return ret == -ENOIOCTLCMD ? -ENOTTY : ret;
	}
	}
}

int usbfs_interface_ioctl(struct usbdev_file *ps, const struct usbdevfs_ioctl *ctl)
{
	unsigned int code = (unsigned int)ctl->code;
	unsigned int size = (code >> 16) & 0x3fff;
	void *buf = nullptr;
	if (size > 0) {
		buf = kzalloc(size, GFP_KERNEL);
		if (!buf)
			return -ENOMEM;
		if ((code & (1u << 30)) && copy_from((u8 *)buf, user_in<u8>((const u8 *)(unsigned long)ctl->data), size)) {
			kfree(buf);
			return -EFAULT;
		}
	}
	int ret;
	struct usb_interface *intf;
	if (!usbdev_connected(ps))
		ret = -ENODEV;
	else if (ps->dev->state != USB_STATE_CONFIGURED)
		ret = -EHOSTUNREACH;
	else if (ctl->interface < 0 || !(intf = usb_ifnum_to_if(ps->dev, (unsigned int)ctl->interface)))
		ret = -EINVAL;
	else
		ret = interface_command(intf, code, buf);
	if (ret >= 0 && (code & (1u << 31)) && size > 0 &&
	    copy_to(user_out<u8>((u8 *)(unsigned long)ctl->data), (const u8 *)buf, size))
		ret = -EFAULT;
	kfree(buf);
	return ret;
}

int proc_ioctl(struct usbdev_file *ps, unsigned long arg)
{
	struct usbdevfs_ioctl ctl;
	if (int err = read_arg(&ctl, arg); err)
		return err;
	return usbfs_interface_ioctl(ps, &ctl);
}

int proc_ioctl32(struct usbdev_file *ps, unsigned long arg)
{
	struct usbdevfs_ioctl32 narrow;
	if (int err = read_arg(&narrow, arg); err)
		return err;
	struct usbdevfs_ioctl ctl = {.interface = narrow.interface, .code = narrow.code, .data = narrow.data};
	return usbfs_interface_ioctl(ps, &ctl);
}

int proc_discard(struct usbdev_file *ps, unsigned long arg) { return usbfs_discard_urb(ps, arg); }
int proc_reap(struct usbdev_file *ps, unsigned long arg) { return usbfs_reap(ps, arg, true, false); }
int proc_reap32(struct usbdev_file *ps, unsigned long arg) { return usbfs_reap(ps, arg, true, true); }
int proc_reapdelay(struct usbdev_file *ps, unsigned long arg) { return usbfs_reap(ps, arg, false, false); }
int proc_reapdelay32(struct usbdev_file *ps, unsigned long arg) { return usbfs_reap(ps, arg, false, true); }
int proc_reset(struct usbdev_file *ps, unsigned long) { return usb_reset_device(ps->dev); }

struct usbfs_command {
	unsigned int cmd;
	const char *name; // of the snoop message
	int (*run)(struct usbdev_file *ps, unsigned long arg);
	bool sets_mtime;
};

constexpr usbfs_command usbfs_commands[] = {
	{USBDEVFS_CONTROL, "CONTROL", proc_control, true},
	{USBDEVFS_BULK, "BULK", proc_bulk, true},
	{USBDEVFS_RESETEP, "RESETEP", proc_resetep, true},
	{USBDEVFS_SETINTERFACE, "SETINTERFACE", proc_setintf, false},
	{USBDEVFS_SETCONFIGURATION, "SETCONFIGURATION", proc_setconfig, false},
	{USBDEVFS_GETDRIVER, "GETDRIVER", proc_getdriver, false},
	{USBDEVFS_SUBMITURB, "SUBMITURB", proc_submiturb, true},
	{USBDEVFS_SUBMITURB32, "SUBMITURB32", proc_submiturb32, true},
	{USBDEVFS_DISCARDURB, "DISCARDURB", proc_discard, false},
	{USBDEVFS_REAPURB, "REAPURB", proc_reap, false},
	{USBDEVFS_REAPURB32, "REAPURB32", proc_reap32, false},
	{USBDEVFS_REAPURBDELAY, "REAPURBDELAY", proc_reapdelay, false},
	{USBDEVFS_REAPURBDELAY32, "REAPURBDELAY32", proc_reapdelay32, false},
	{USBDEVFS_DISCSIGNAL, "DISCSIGNAL", proc_discsignal, false},
	{USBDEVFS_CLAIMINTERFACE, "CLAIMINTERFACE", proc_claim, false},
	{USBDEVFS_RELEASEINTERFACE, "RELEASEINTERFACE", proc_release, false},
	{USBDEVFS_CONNECTINFO, "CONNECTINFO", proc_connectinfo, false},
	{USBDEVFS_IOCTL, "IOCTL", proc_ioctl, false},
	{USBDEVFS_IOCTL32, "IOCTL", proc_ioctl32, false},
	{USBDEVFS_RESET, "RESET", proc_reset, false},
	{USBDEVFS_CLEAR_HALT, "CLEAR_HALT", proc_clearhalt, true},
};

const usbfs_command *find_command(unsigned int cmd)
{
	for (const auto &c : usbfs_commands)
		if (c.cmd == cmd)
			return &c;
	return nullptr;
}

} // namespace

extern "C" int usbdev_ioctl(struct inode *, struct file *file, unsigned int cmd, unsigned long arg)
{
	auto *ps = static_cast<struct usbdev_file *>(file->private_data);
	if (!(file->f_mode & FILE_MODE_WRITE))
		return -EPERM;
	const usbfs_command *c = find_command(cmd);
	struct usb_device *dev = ps->dev;
	usb_lock_device(dev);
	int ret = -ENOTTY;
	if (!usbdev_connected(ps)) {
		ret = -ENODEV;
	} else if (c) {
		usbfs_snoop_msg(&dev->dev, "%s: %s\n", "usbdev_ioctl", c->name);
		ret = c->run(ps, arg);
	}
	struct inode *inode = file->f_path.dentry ? file->f_path.dentry->d_inode : nullptr;
	if (inode && ret >= 0) {
		inode->i_atime = current_fs_time(inode->i_sb);
		if (c && c->sets_mtime)
			inode->i_mtime = inode->i_atime;
	}
	usb_unlock_device(dev);
	return ret;
}
