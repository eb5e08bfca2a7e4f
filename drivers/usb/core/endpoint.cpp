// Enabling a device's endpoints: an enabled endpoint is in the device's
// tables, where URB submission finds it by pipe.
#include "usb_core.h"

extern "C" {

void usb_enable_endpoint(struct usb_device *dev, struct usb_ep_record *ep)
{
	int epnum = ep->desc.bEndpointAddress & USB_ENDPOINT_NUMBER_MASK;
	int is_control = (ep->desc.bmAttributes & USB_ENDPOINT_XFERTYPE_MASK) == USB_ENDPOINT_XFER_CONTROL;
	int is_in = ep->desc.bEndpointAddress & USB_DIR_IN;
	if (!is_in || is_control) {
		usb_settoggle(dev, epnum, 1, 0);
		dev->out_endpoints[epnum] = ep;
	}
	if (is_in || is_control) {
		usb_settoggle(dev, epnum, 0, 0);
		dev->in_endpoints[epnum] = ep;
	}
	ep->enabled = 1;
}

} // extern "C"
