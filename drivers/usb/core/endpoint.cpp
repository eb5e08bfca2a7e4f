// Enabling and disabling a device's endpoints: an enabled endpoint is in
// the device's tables, where URB submission finds it by pipe.
#include "usb_core.h"
#include <quarn/export.h>

extern "C" {

// A control endpoint works both ways and fills both tables; others fill the one for their
// direction. A bulk endpoint at address 0x81 goes to in_endpoints[1] alone, while endpoint 0 takes
// slot 0 of both.
void usb_enable_endpoint(struct usb_device *dev, struct usb_ep_record *ep)
{
	int epnum = ep->desc.bEndpointAddress & USB_ENDPOINT_NUMBER_MASK;
	int is_control = (ep->desc.bmAttributes & USB_ENDPOINT_XFERTYPE_MASK) == USB_ENDPOINT_XFER_CONTROL;
	int is_in = ep->desc.bEndpointAddress & USB_DIR_IN;
	if (!is_in || is_control) {
		// The host's data toggle restarts at DATA0 for the newly enabled direction.
		usb_settoggle(dev, epnum, 1, 0);
		dev->out_endpoints[epnum] = ep;
	}
	if (is_in || is_control) {
		usb_settoggle(dev, epnum, 0, 0);
		dev->in_endpoints[epnum] = ep;
	}
	ep->enabled = 1;
}

void usb_enable_interface(struct usb_device *dev, struct usb_interface *intf)
{
	struct usb_altsetting *alt = intf->cur_altsetting;
	for (int i = 0; i < alt->desc.bNumEndpoints; i++)
		usb_enable_endpoint(dev, &alt->endpoint[i]);
}

// Works on one direction's slot, so a control endpoint needs a call for each. An empty slot is
// left as it is.
void usb_disable_endpoint(struct usb_device *dev, unsigned int epaddr)
{
	if (!dev)
		return;
	unsigned int epnum = epaddr & USB_ENDPOINT_NUMBER_MASK;
	struct usb_ep_record **slot = (epaddr & USB_DIR_IN) ? &dev->in_endpoints[epnum] : &dev->out_endpoints[epnum];
	// The slot is emptied before the flush, so that no new URB can find the endpoint while the
	// pending ones are being cancelled.
	struct usb_ep_record *ep = *slot;
	*slot = nullptr;
	if (ep) {
		ep->enabled = 0;
		usb_hcd_flush_endpoint(dev, ep);
		usb_hcd_disable_endpoint(dev, ep);
	}
}

void usb_disable_interface(struct usb_device *dev, struct usb_interface *intf)
{
	// Goes by the current setting, so call this before switching cur_altsetting.
	struct usb_altsetting *alt = intf->cur_altsetting;
	for (int i = 0; i < alt->desc.bNumEndpoints; i++)
		usb_disable_endpoint(dev, alt->endpoint[i].desc.bEndpointAddress);
}

void usb_disable_device(struct usb_device *dev, int skip_ep0)
{
	// skip_ep0 doubles as the first endpoint number: 1 spares endpoint 0, 0 takes it too.
	for (int i = skip_ep0; i < 16; i++) {
		usb_disable_endpoint(dev, i);
		usb_disable_endpoint(dev, i | USB_DIR_IN);
	}
	dev->toggle_bits[0] = dev->toggle_bits[1] = 0;

	struct usb_config *config = dev->active_config;
	if (!config)
		return;
	for (int i = 0; i < config->desc.bNumInterfaces; i++) {
		struct usb_interface *intf = config->interface[i];
		if (!intf || !device_is_registered(&intf->dev))
			continue;
		intf->unregistering = 1;
		usb_remove_sysfs_intf_files(intf);
		device_del(&intf->dev);
	}
	// References are dropped in a second pass, so every interface structure survives until all of
	// them have been deleted.
	for (int i = 0; i < config->desc.bNumInterfaces; i++) {
		if (config->interface[i])
			put_device(&config->interface[i]->dev);
		config->interface[i] = nullptr;
	}
	dev->active_config = nullptr;
	if (dev->state == USB_STATE_CONFIGURED)
		usb_set_device_state(dev, USB_STATE_ADDRESS);
}

// Needed after the address or the maximum packet size of endpoint 0 changes, so that the host
// controller drops what it set up from the old values.
void usb_ep0_reinit(struct usb_device *dev)
{
	usb_disable_endpoint(dev, 0 | USB_DIR_IN);
	usb_disable_endpoint(dev, 0);
	usb_enable_endpoint(dev, &dev->ep0);
}
EXPORT_SYMBOL(usb_ep0_reinit);

} // extern "C"
