// Choosing a device's configuration and its interfaces' alternate
// settings. Callers hold the device lock.
#include "usb_core.h"
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/slab.h>
#include <quarn/workqueue.h>

namespace {

// Never more than the record has room for, whatever the device declared.
int interface_count(const struct usb_config *config)
{
	return config->desc.bNumInterfaces < USB_MAXINTERFACES ? config->desc.bNumInterfaces : USB_MAXINTERFACES;
}

struct usb_altsetting *first_setting(struct usb_interface *intf)
{
	// Setting 0 is what a device uses after being configured. If it has no descriptor for 0, the
	// first one parsed stands in, so the interface must have at least one setting;
	// usb_set_configuration checks that.
	struct usb_altsetting *alt = usb_altnum_to_altsetting(intf, 0);
	return alt ? alt : &intf->altsetting[0];
}

unsigned int endpoint_pipe(struct usb_device *dev, const struct usb_endpoint_descriptor *d)
{
	unsigned int epnum = d->bEndpointAddress & USB_ENDPOINT_NUMBER_MASK;
	bool in = d->bEndpointAddress & USB_DIR_IN;
	switch (d->bmAttributes & USB_ENDPOINT_XFERTYPE_MASK) {
	case USB_ENDPOINT_XFER_CONTROL:
		return in ? usb_rcvctrlpipe(dev, epnum) : usb_sndctrlpipe(dev, epnum);
	case USB_ENDPOINT_XFER_ISOC:
		return in ? usb_rcvisocpipe(dev, epnum) : usb_sndisocpipe(dev, epnum);
	case USB_ENDPOINT_XFER_BULK:
		return in ? usb_rcvbulkpipe(dev, epnum) : usb_sndbulkpipe(dev, epnum);
	default:
		return in ? usb_rcvintpipe(dev, epnum) : usb_sndintpipe(dev, epnum);
	}
}

struct usb_interface_assoc_descriptor *find_iad(struct usb_device *dev, struct usb_config *config, int inum)
{
	struct usb_interface_assoc_descriptor *found = nullptr;
	for (int i = 0; i < USB_MAXIADS; i++) {
		struct usb_interface_assoc_descriptor *iad = config->intf_assoc[i];
		if (!iad || !iad->bInterfaceCount)
			continue;
		int first = iad->bFirstInterface;
		// The range includes both ends: a first interface of 2 with a count of 3 covers 2, 3 and
		// 4. If several ranges match, the first is kept and the others are reported.
		if (inum < first || inum > first + iad->bInterfaceCount - 1)
			continue;
		if (!found)
			found = iad;
		else
			dev_printk(KERN_ERR, &dev->dev, "Interface #%d referenced by multiple IADs\n", inum);
	}
	return found;
}

// One queued change of configuration. It holds a reference on udev, and the work function drops
// that and frees the request.
struct set_config_request {
	struct usb_device *udev;
	int config;
	struct work_struct work;
};

void driver_set_config_work(struct work_struct *work)
{
	auto *req = container_of(work, struct set_config_request, work);
	usb_lock_device(req->udev);
	(void)usb_set_configuration(req->udev, req->config);
	usb_unlock_device(req->udev);
	// The reference is dropped after the unlock, since it may be the last one and the lock belongs
	// to the device.
	usb_put_dev(req->udev);
	kfree(req);
}

} // namespace

extern "C" {

int usb_set_configuration(struct usb_device *dev, int configuration)
{
	struct usb_config *cp = nullptr;
	// An unauthorized device can only be unconfigured, whatever was asked for; -1 asks for the
	// same.
	if (dev->authorized == 0 || configuration == -1) {
		configuration = 0;
	} else {
		for (int i = 0; i < dev->descriptor.bNumConfigurations; i++)
			if (dev->configs[i].desc.bConfigurationValue == configuration) {
				cp = &dev->configs[i];
				break;
			}
	}
	if (!cp && configuration != 0)
		return -EINVAL;
	if (cp && configuration == 0)
		dev_printk(KERN_WARNING, &dev->dev, "config 0 descriptor??\n");

	// All checks and allocations are done before the device is touched, so a failure up to here
	// leaves the current configuration working.
	int nintf = 0;
	struct usb_interface **new_interfaces = nullptr;
	if (cp) {
		nintf = interface_count(cp);
		// A setting-less interface would leave nothing to make current.
		for (int i = 0; i < nintf; i++)
			if (!cp->intf_cache[i] || cp->intf_cache[i]->num_altsetting == 0)
				return -EINVAL;
		new_interfaces = static_cast<usb_interface **>(kcalloc(nintf ? nintf : 1, sizeof(*new_interfaces), GFP_KERNEL));
		if (!new_interfaces) {
			dev_printk(KERN_ERR, &dev->dev, "Out of memory\n");
			return -ENOMEM;
		}
		for (int i = 0; i < nintf; i++) {
			new_interfaces[i] = static_cast<usb_interface *>(kzalloc(sizeof(usb_interface), GFP_KERNEL));
			if (!new_interfaces[i]) {
				dev_printk(KERN_ERR, &dev->dev, "Out of memory\n");
				while (--i >= 0)
					kfree(new_interfaces[i]);
				kfree(new_interfaces);
				return -ENOMEM;
			}
		}
		// bMaxPower counts in units of 2 mA: 250 means 500 mA, and with 100 available over is
		// -400. The excess is reported but does not stop the change.
		int over = dev->available_mA - cp->desc.bMaxPower * 2;
		if (over < 0)
			dev_printk(KERN_WARNING, &dev->dev, "new config #%d exceeds power limit by %dmA\n", configuration,
				   -over);
	}

	// The old configuration's interfaces are taken down before the request, because their
	// endpoints stop being valid once the device switches.
	if (dev->state != USB_STATE_ADDRESS)
		usb_disable_device(dev, 1);

	int ret = usb_control_msg(dev, usb_sndctrlpipe(dev, 0), USB_REQ_SET_CONFIGURATION, 0, configuration, 0, nullptr,
				  0, USB_CTRL_SET_TIMEOUT);
	if (ret < 0)
		cp = nullptr; // the device is left unconfigured

	dev->active_config = cp;
	// Reached both when unconfiguring was asked for and when the request failed; ret tells the
	// caller which. In the first case with no cp from the start, nintf is 0 and the array is null,
	// so nothing is freed.
	if (!cp) {
		usb_set_device_state(dev, USB_STATE_ADDRESS);
		for (int i = 0; i < nintf; i++)
			kfree(new_interfaces[i]);
		kfree(new_interfaces);
		return ret;
	}
	usb_set_device_state(dev, USB_STATE_CONFIGURED);

	for (int i = 0; i < nintf; i++) {
		struct usb_interface *intf = new_interfaces[i];
		cp->interface[i] = intf;
		struct usb_intf_cache *intfc = cp->intf_cache[i];
		intf->altsetting = intfc->altsetting;
		intf->num_altsetting = intfc->num_altsetting;
		intf->intf_assoc = find_iad(dev, cp, i);
		// altsetting points into the cache, so the interface needs a reference of its own to keep
		// the cache from being freed under it.
		kref_get(&intfc->ref);
		intf->cur_altsetting = first_setting(intf);
		intf->minor = -1;
		usb_enable_interface(dev, intf);
		intf->dev.parent = &dev->dev;
		intf->dev.bus = &usb_bus_type;
		intf->dev.type = &usb_if_device_type;
		intf->dev.groups = usb_interface_groups;
		intf->dev.dma_mask = dev->dev.dma_mask;
		device_initialize(&intf->dev);
		intf->active = 0;
		dev_set_name(&intf->dev, "%d-%s:%d.%d", dev->bus->busnum, dev->port_path, configuration,
			     intf->cur_altsetting->desc.bInterfaceNumber);
	}
	kfree(new_interfaces);

	if (cp->string == nullptr)
		cp->string = usb_cache_string(dev, cp->desc.iConfiguration);

	// Registration waits until all interfaces are filled in, since device_add can bind a driver at
	// once and its probe may look up or claim a sibling interface.
	for (int i = 0; i < nintf; i++) {
		struct usb_interface *intf = cp->interface[i];
		int err = device_add(&intf->dev);
		if (err != 0) {
			// A failed registration does not undo the configuration: the other interfaces are
			// still added and the call returns 0.
			dev_printk(KERN_ERR, &dev->dev, "device_add(%s) --> %d\n", dev_name(&intf->dev), err);
			continue;
		}
		usb_create_sysfs_intf_files(intf);
	}
	return 0;
}

int usb_set_interface(struct usb_device *dev, int interface, int alternate)
{
	if (dev->state == USB_STATE_SUSPENDED)
		return -EHOSTUNREACH;
	struct usb_interface *iface = usb_ifnum_to_if(dev, interface);
	if (!iface)
		return -EINVAL;
	struct usb_altsetting *alt = usb_altnum_to_altsetting(iface, alternate);
	if (!alt) {
		printk(KERN_WARNING "usbcore: selecting invalid altsetting %d\n", alternate);
		return -EINVAL;
	}

	int ret;
	// A device marked with this quirk is never sent the request. It is handled as if it had
	// stalled, which succeeds only for an interface with a single setting.
	if (dev->quirks & USB_QUIRK_NO_SET_INTERFACE)
		ret = -EPIPE;
	else
		ret = usb_control_msg(dev, usb_sndctrlpipe(dev, 0), USB_REQ_SET_INTERFACE, USB_RECIP_INTERFACE,
				      alternate, interface, nullptr, 0, USB_CTRL_SET_TIMEOUT);
	bool manual = false;
	if (ret == -EPIPE && iface->num_altsetting == 1)
		manual = true; // the device has nothing to switch: take the stall as success
	else if (ret < 0)
		return ret;

	if (iface->cur_altsetting != alt)
		usb_remove_sysfs_intf_files(iface);
	// The old endpoints are shut down while cur_altsetting still names the old setting; only then
	// is the pointer changed.
	usb_disable_interface(dev, iface);
	iface->cur_altsetting = alt;

	// A completed request would have reset the data toggles on the device. Here it was stalled or
	// not sent, so clearing the halt on each endpoint resets them instead; the results are
	// ignored.
	if (manual)
		for (int i = 0; i < alt->desc.bNumEndpoints; i++)
			(void)usb_clear_halt(dev, endpoint_pipe(dev, &alt->endpoint[i].desc));

	usb_enable_interface(dev, iface);
	if (device_is_registered(&iface->dev))
		usb_create_sysfs_intf_files(iface);
	return 0;
}
EXPORT_SYMBOL(usb_set_interface);

int usb_reset_configuration(struct usb_device *dev)
{
	if (dev->state == USB_STATE_SUSPENDED)
		return -EHOSTUNREACH;
	// Endpoint 0 is left out because the request below travels over it. Each other number is
	// disabled in both directions.
	for (int i = 1; i < 16; i++) {
		usb_disable_endpoint(dev, i);
		usb_disable_endpoint(dev, i | USB_DIR_IN);
	}
	struct usb_config *config = dev->active_config;
	int ret = usb_control_msg(dev, usb_sndctrlpipe(dev, 0), USB_REQ_SET_CONFIGURATION, 0,
				  config ? config->desc.bConfigurationValue : 0, 0, nullptr, 0, USB_CTRL_SET_TIMEOUT);
	if (ret < 0)
		return ret;
	// Being configured sets the device's data toggles back to DATA0, so the host's record for both
	// directions must match or the next packets would be taken for repeats.
	dev->toggle_bits[0] = dev->toggle_bits[1] = 0;
	if (!config)
		return 0;
	for (int i = 0; i < interface_count(config); i++) {
		struct usb_interface *intf = config->interface[i];
		if (!intf)
			continue;
		usb_remove_sysfs_intf_files(intf);
		intf->cur_altsetting = first_setting(intf);
		usb_enable_interface(dev, intf);
		if (device_is_registered(&intf->dev))
			usb_create_sysfs_intf_files(intf);
	}
	return 0;
}
EXPORT_SYMBOL(usb_reset_configuration);

// Returning 0 means only that the change was queued; its outcome is not reported. The work
// function takes the device lock itself, so a driver already running under that lock can call this
// without waiting for itself.
int usb_driver_set_configuration(struct usb_device *udev, int config)
{
	auto *req = static_cast<set_config_request *>(kmalloc(sizeof(set_config_request), GFP_KERNEL));
	if (!req)
		return -ENOMEM;
	// This reference keeps the device alive until the work has run, even if it is unplugged before
	// then.
	req->udev = usb_get_dev(udev);
	req->config = config;
	INIT_WORK(&req->work, driver_set_config_work);
	schedule_work(&req->work);
	return 0;
}
EXPORT_SYMBOL(usb_driver_set_configuration);

} // extern "C"
