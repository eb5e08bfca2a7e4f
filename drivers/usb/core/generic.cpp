// The generic device driver "usb": it binds every device, chooses and
// sets its configuration, and suspends root hubs with their buses.
#include "hub.h"
#include <quarn/errno.h>

namespace {

// Networking-over-USB first configurations this system has no host
// driver for: the device's other configuration serves better.
bool is_unserved_network_function(const struct usb_interface_descriptor *desc)
{
	return (desc->bInterfaceClass == 2 && desc->bInterfaceSubClass == 2 && desc->bInterfaceProtocol == 0xff) ||
	       (desc->bInterfaceClass == 0xef && desc->bInterfaceSubClass == 1 && desc->bInterfaceProtocol == 1);
}

const struct usb_interface_descriptor *first_interface(const struct usb_config *c)
{
	if (c->desc.bNumInterfaces == 0 || !c->intf_cache[0] || c->intf_cache[0]->num_altsetting == 0)
		return nullptr;
	return &c->intf_cache[0]->altsetting[0].desc;
}

// Returns 0 even if the device is unauthorized or no configuration could be set: it stays bound
// and is announced to listeners, just without a configuration.
int generic_probe(struct usb_device *udev)
{
	if (!udev->authorized)
		dev_printk(KERN_ERR, &udev->dev, "Device is not authorized for usage\n");
	else {
		int c = usb_choose_configuration(udev);
		if (c >= 0) {
			if (int err = usb_set_configuration(udev, c); err)
				dev_printk(KERN_ERR, &udev->dev, "can't set config #%d, error %d\n", c, err);
		}
	}
	usb_notify_add_device(udev);
	return 0;
}

void generic_disconnect(struct usb_device *udev)
{
	// Listeners hear of the removal while the configuration is still in place; -1 then
	// unconfigures the device.
	usb_notify_remove_device(udev);
	if (udev->active_config)
		(void)usb_set_configuration(udev, -1);
}

// Ports are never suspended here: only a root hub's bus goes down.
int generic_suspend(struct usb_device *udev, pm_message_t)
{
	return udev->parent ? 0 : hcd_bus_suspend(udev);
}

int generic_resume(struct usb_device *udev)
{
	return udev->parent ? usb_port_resume(udev) : hcd_bus_resume(udev);
}

} // namespace

extern "C" {

struct usb_dev_driver usb_generic_driver = {
	.name = "usb",
	.probe = generic_probe,
	.disconnect = generic_disconnect,
	.suspend = generic_suspend,
	.resume = generic_resume,
	.drvwrap = {},
	.may_autosuspend = 1,
};

// Returns a bConfigurationValue, or -1 if nothing is acceptable. The first configuration that
// passes the checks is kept as a fallback, and one whose first interface is not vendor-specific
// ends the search. If configuration 0 starts with a vendor interface and configuration 1 does not,
// best is first 0, then 1.
int usb_choose_configuration(struct usb_device *udev)
{
	int num_configs = udev->descriptor.bNumConfigurations;
	int insufficient_power = 0;
	struct usb_config *best = nullptr;

	for (int i = 0; i < num_configs && udev->configs; i++) {
		struct usb_config *c = &udev->configs[i];
		const struct usb_interface_descriptor *desc = first_interface(c);
		// bMaxPower counts in units of 2 mA: a value of 250 means 500 mA and is rejected where
		// only 100 mA is available.
		if (c->desc.bMaxPower * 2 > udev->available_mA) {
			insufficient_power++;
			continue;
		}
		// Only index 0 is passed over this way, and it is not kept as a fallback, so a device with
		// no other configuration ends with -1.
		if (i == 0 && desc && is_unserved_network_function(desc))
			continue;
		// A configuration without interfaces has a null desc and counts as not vendor-specific. If
		// the device's own class is vendor-specific this branch is not taken, and the first
		// acceptable configuration stays chosen.
		if (udev->descriptor.bDeviceClass != USB_CLASS_VENDOR_SPEC &&
		    (!desc || desc->bInterfaceClass != USB_CLASS_VENDOR_SPEC)) {
			best = c;
			break;
		}
		if (!best)
			best = c;
	}
	if (insufficient_power > 0)
		dev_printk(KERN_INFO, &udev->dev, "rejected %d configuration%s due to insufficient available bus power\n",
			   insufficient_power, plural(insufficient_power));
	if (!best) {
		dev_printk(KERN_WARNING, &udev->dev, "no configuration chosen from %d choice%s\n", num_configs,
			   plural(num_configs));
		return -1;
	}
	// The device's own number for the configuration, which need not follow from its index in the
	// array.
	int value = best->desc.bConfigurationValue;
	dev_printk(KERN_INFO, &udev->dev, "configuration #%d chosen from %d choice%s\n", value, num_configs,
		   plural(num_configs));
	return value;
}

int usb_generic_register(void) { return usb_register_device_driver(&usb_generic_driver, nullptr); }
void usb_generic_deregister(void) { usb_deregister_device_driver(&usb_generic_driver); }

} // extern "C"
