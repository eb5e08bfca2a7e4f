// Matching interfaces against drivers' ID tables and dynamic IDs, the
// "new_id" attribute's parse, and the hot-plug variables.
#include "usb_core.h"
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/kernel.h>
#include <quarn/kobject.h>
#include <quarn/slab.h>

namespace {

// Every flag present holds for the device.
bool usb_match_device(struct usb_device *dev, const struct usb_id_entry *id)
{
	// A criterion counts only if its flag is set, so a row with no flags passes here for any
	// device. The two bcdDevice bounds are inclusive: with lo 0x0100 and hi 0x0200, a device at
	// 0x0200 passes and one at 0x0201 fails.
	const auto &d = dev->descriptor;
	if ((id->match_flags & USB_DEVICE_ID_MATCH_VENDOR) && id->idVendor != d.idVendor)
		return false;
	if ((id->match_flags & USB_DEVICE_ID_MATCH_PRODUCT) && id->idProduct != d.idProduct)
		return false;
	if ((id->match_flags & USB_DEVICE_ID_MATCH_DEV_LO) && id->bcdDevice_lo > d.bcdDevice)
		return false;
	if ((id->match_flags & USB_DEVICE_ID_MATCH_DEV_HI) && id->bcdDevice_hi < d.bcdDevice)
		return false;
	if ((id->match_flags & USB_DEVICE_ID_MATCH_DEV_CLASS) && id->bDeviceClass != d.bDeviceClass)
		return false;
	if ((id->match_flags & USB_DEVICE_ID_MATCH_DEV_SUBCLASS) && id->bDeviceSubClass != d.bDeviceSubClass)
		return false;
	if ((id->match_flags & USB_DEVICE_ID_MATCH_DEV_PROTOCOL) && id->bDeviceProtocol != d.bDeviceProtocol)
		return false;
	return true;
}

// The terminating row of an ID table.
bool is_table_end(const struct usb_id_entry *id)
{
	// match_flags isn't looked at. A row that matches on, say, the interface subclass alone must
	// carry a nonzero driver_info, or the table ends there and the rows after it are not tried.
	return !id->idVendor && !id->idProduct && !id->bDeviceClass && !id->bInterfaceClass && !id->driver_info;
}

} // namespace

extern "C" {

// Returns 1 on a match and 0 otherwise, a null row included. The device criteria are checked
// first, then the interface criteria against the current alternate setting, so the answer can
// change when another setting is selected.
int usb_match_one_id(struct usb_interface *interface, const struct usb_id_entry *id)
{
	if (!id)
		return 0;
	struct usb_device *dev = interface_to_usbdev(interface);
	if (!usb_match_device(dev, id))
		return 0;
	// A vendor-specific device's interface classes mean nothing without
	// its vendor.
	if (dev->descriptor.bDeviceClass == USB_CLASS_VENDOR_SPEC &&
	    !(id->match_flags & USB_DEVICE_ID_MATCH_VENDOR) && (id->match_flags & USB_DEVICE_ID_MATCH_INT_INFO))
		return 0;
	const auto &alt = interface->cur_altsetting->desc;
	if ((id->match_flags & USB_DEVICE_ID_MATCH_INT_CLASS) && id->bInterfaceClass != alt.bInterfaceClass)
		return 0;
	if ((id->match_flags & USB_DEVICE_ID_MATCH_INT_SUBCLASS) && id->bInterfaceSubClass != alt.bInterfaceSubClass)
		return 0;
	if ((id->match_flags & USB_DEVICE_ID_MATCH_INT_PROTOCOL) && id->bInterfaceProtocol != alt.bInterfaceProtocol)
		return 0;
	return 1;
}
EXPORT_SYMBOL(usb_match_one_id);

// The first matching row wins, so narrower rows belong before broader ones. The table must finish
// with a row that is_table_end accepts, because nothing else bounds the walk.
const struct usb_id_entry *usb_match_id(struct usb_interface *interface, const struct usb_id_entry *id)
{
	if (!id)
		return nullptr;
	for (; !is_table_end(id); id++)
		if (usb_match_one_id(interface, id))
			return id;
	return nullptr;
}
EXPORT_SYMBOL(usb_match_id);

const struct usb_id_entry *usb_match_dynamic_id(struct usb_interface *intf, struct usb_driver *drv)
{
	// The lock keeps usb_store_new_id from adding to the list during the walk. The result points
	// into the list entry itself, not to a copy.
	spin_guard guard(drv->dynids.lock);
	struct usb_dynid *dynid;
	list_for_each_entry(dynid, &drv->dynids.list, node) if (usb_match_one_id(intf, &dynid->id)) return &dynid->id;
	return nullptr;
}

// Both numbers are read as hexadecimal, so "1234 abcd" gives vendor 0x1234 and product 0xabcd,
// while "1234" alone is refused with -EINVAL. On success the whole of count is reported as
// consumed.
ssize_t usb_store_new_id(struct usb_dynids *dynids, struct device_driver *driver, const char *buf, size_t count)
{
	unsigned int idVendor = 0, idProduct = 0;
	if (sscanf(buf, "%x %x", &idVendor, &idProduct) < 2)
		return -EINVAL;
	// Allocated before the lock is taken, since a GFP_KERNEL allocation may sleep and that isn't
	// allowed under a spinlock.
	auto *dynid = static_cast<usb_dynid *>(kzalloc(sizeof(usb_dynid), GFP_KERNEL));
	if (!dynid)
		return -ENOMEM;
	INIT_LIST_HEAD(&dynid->node);
	dynid->id.idVendor = idVendor;
	dynid->id.idProduct = idProduct;
	dynid->id.match_flags = USB_DEVICE_ID_MATCH_DEVICE;
	{
		spin_guard guard(dynids->lock);
		list_add_tail(&dynid->node, &dynids->list);
	}
	// The ID must be on the list by now, because the attach looks at devices already present and
	// they can match only what usb_match_dynamic_id finds. The reference keeps the driver in place
	// meanwhile. If the attach fails, its error is returned but the ID stays listed.
	if (get_driver(driver)) {
		int retval = driver_attach(driver);
		put_driver(driver);
		if (retval)
			return retval;
	}
	return count;
}
EXPORT_SYMBOL(usb_store_new_id);

// The hot-plug variables of a device or one of its interfaces.
int usb_uevent(struct device *dev, struct uevent_env *env)
{
	struct usb_device *usb_dev;
	struct usb_interface *intf = nullptr;
	if (dev->type == &usb_if_device_type) {
		intf = to_usb_interface(dev);
		usb_dev = interface_to_usbdev(intf);
	} else
		usb_dev = to_usb_device(dev);
	// release_address leaves devnum at -1, so a device that has lost its address yields no
	// variables.
	if (usb_dev->devnum < 0 || !usb_dev->bus)
		return -ENODEV;
	const auto &d = usb_dev->descriptor;
	if (add_uevent_var(env, "DEVICE=/proc/bus/usb/%03d/%03d", usb_dev->bus->busnum, usb_dev->devnum))
		return -ENOMEM;
	// Unpadded here but padded and upper case in MODALIAS: vendor 0x1234, product 0x00ab, release
	// 0x0100 give "PRODUCT=1234/ab/100" and "v1234p00ABd0100".
	if (add_uevent_var(env, "PRODUCT=%x/%x/%x", d.idVendor, d.idProduct, d.bcdDevice))
		return -ENOMEM;
	if (add_uevent_var(env, "TYPE=%d/%d/%d", d.bDeviceClass, d.bDeviceSubClass, d.bDeviceProtocol))
		return -ENOMEM;
	// The remaining variables need an interface's descriptor, so a plain device ends here.
	if (!intf)
		return 0;
	const auto &alt = intf->cur_altsetting->desc;
	if (add_uevent_var(env, "INTERFACE=%d/%d/%d", alt.bInterfaceClass, alt.bInterfaceSubClass,
			   alt.bInterfaceProtocol))
		return -ENOMEM;
	if (add_uevent_var(env, "MODALIAS=usb:v%04Xp%04Xd%04Xdc%02Xdsc%02Xdp%02Xic%02Xisc%02Xip%02X", d.idVendor,
			   d.idProduct, d.bcdDevice, d.bDeviceClass, d.bDeviceSubClass, d.bDeviceProtocol,
			   alt.bInterfaceClass, alt.bInterfaceSubClass, alt.bInterfaceProtocol))
		return -ENOMEM;
	return 0;
}

} // extern "C"
