// usbfs's claims on interfaces: its interface driver, which binds only
// by claiming, and the checks every request makes of the interface it
// touches.
#include "devio.h"
#include <quarn/bitops.h>
#include <quarn/errno.h>
#include <quarn/sched.h>

namespace {

int usbfs_probe(struct usb_interface *, const struct usb_id_entry *) { return -ENODEV; }

// A claimed interface went away under its file.
void usbfs_driver_disconnect(struct usb_interface *intf)
{
	auto *ps = static_cast<struct usbdev_file *>(usb_get_intfdata(intf));
	unsigned int ifnum = intf->altsetting->desc.bInterfaceNumber;
	if (!ps)
		return;
	if (ifnum >= USBFS_MAX_INTERFACES)
		printk(KERN_WARNING "usbcore: interface number %u out of range\n", ifnum);
	else
		clear_bit(ifnum, &ps->claimed);
	usb_set_intfdata(intf, nullptr);
	usbfs_cancel_interface_urbs(ps, (int)ifnum);
}

int usbfs_suspend(struct usb_interface *, pm_message_t) { return 0; }
int usbfs_resume(struct usb_interface *) { return 0; }

} // namespace

constinit struct usb_driver usbfs_driver = {
	.name = "usbfs",
	.probe = usbfs_probe,
	.disconnect = usbfs_driver_disconnect,
	.suspend = usbfs_suspend,
	.resume = usbfs_resume,
};

extern "C" {

int usbfs_driver_register(void) { return usb_register_driver(&usbfs_driver, nullptr, "usbcore"); }
void usbfs_driver_deregister(void) { usb_deregister(&usbfs_driver); }

// The interface whose settings hold endpoint address ep, or a negated error.
int usbfs_endpoint_interface(struct usb_device *dev, unsigned int ep)
{
	if (ep & ~0x8fu)
		return -EINVAL;
	struct usb_config *config = dev->active_config;
	if (!config)
		return -ESRCH;
	for (unsigned int i = 0; i < config->desc.bNumInterfaces; i++) {
		struct usb_interface *intf = config->interface[i];
		if (!intf)
			continue;
		for (unsigned int j = 0; j < intf->num_altsetting; j++) {
			struct usb_altsetting *alt = &intf->altsetting[j];
			for (unsigned int e = 0; e < alt->desc.bNumEndpoints; e++)
				if (alt->endpoint[e].desc.bEndpointAddress == ep)
					return alt->desc.bInterfaceNumber;
		}
	}
	return -ENOENT;
}

int usbfs_claim_interface(struct usbdev_file *ps, unsigned int n)
{
	if (n >= USBFS_MAX_INTERFACES)
		return -EINVAL;
	if (test_bit(n, &ps->claimed))
		return 0;
	struct usb_interface *intf = usb_ifnum_to_if(ps->dev, n);
	if (!intf)
		return -ENOENT;
	if (int err = usb_driver_claim_interface(&usbfs_driver, intf, ps); err)
		return err;
	set_bit(n, &ps->claimed);
	return 0;
}

int usbfs_release_interface(struct usbdev_file *ps, unsigned int n)
{
	if (n >= USBFS_MAX_INTERFACES)
		return -EINVAL;
	struct usb_interface *intf = usb_ifnum_to_if(ps->dev, n);
	if (!intf)
		return -ENOENT;
	if (!test_and_clear_bit(n, &ps->claimed))
		return -EINVAL;
	usb_driver_release_interface(&usbfs_driver, intf);
	return 0;
}

// An interface used before it was claimed is claimed now, with a warning.
int usbfs_check_interface(struct usbdev_file *ps, unsigned int n)
{
	if (ps->dev->state != USB_STATE_CONFIGURED)
		return -EHOSTUNREACH;
	if (n >= USBFS_MAX_INTERFACES)
		return -EINVAL;
	if (test_bit(n, &ps->claimed))
		return 0;
	dev_printk(KERN_WARNING, &ps->dev->dev, "usbfs: process %d (%s) did not claim interface %u before use\n",
		   current->pid, current->comm, n);
	return usbfs_claim_interface(ps, n);
}

// The interface a control request addresses must be claimed too.
int usbfs_check_recipient(struct usbdev_file *ps, unsigned int requesttype, unsigned int index)
{
	enum usb_device_state state = ps->dev->state;
	if (state != USB_STATE_ADDRESS && state != USB_STATE_CONFIGURED)
		return -EHOSTUNREACH;
	if ((requesttype & USB_TYPE_MASK) == USB_TYPE_VENDOR)
		return 0;
	index &= 0xff;
	switch (requesttype & USB_RECIP_MASK) {
	case USB_RECIP_ENDPOINT: {
		int ifnum = usbfs_endpoint_interface(ps->dev, index);
		if (ifnum < 0)
			return ifnum;
		return usbfs_check_interface(ps, (unsigned int)ifnum);
	}
	case USB_RECIP_INTERFACE:
		return usbfs_check_interface(ps, index);
	default:
		return 0;
	}
}

} // extern "C"
