// The notification chain through which usbfs learns of devices and buses
// coming and going; the data is the usb_device or the usb_bus.
#include "usb_core.h"
#include <quarn/export.h>
#include <quarn/notifier.h>

namespace {
constinit BLOCKING_NOTIFIER_HEAD(usb_notifier_list);
}

extern "C" {

void usb_register_notify(struct notifier_block *nb)
{
	(void)blocking_notifier_chain_register(&usb_notifier_list, nb);
}
EXPORT_SYMBOL(usb_register_notify);

void usb_unregister_notify(struct notifier_block *nb)
{
	(void)blocking_notifier_chain_unregister(&usb_notifier_list, nb);
}
EXPORT_SYMBOL(usb_unregister_notify);

void usb_notify_add_device(struct usb_device *udev)
{
	blocking_notifier_call_chain(&usb_notifier_list, USB_DEVICE_ADD, udev);
}

// usbfs's openers must not see the device half gone.
void usb_notify_remove_device(struct usb_device *udev)
{
	mutex_lock(&usbfs_mutex);
	blocking_notifier_call_chain(&usb_notifier_list, USB_DEVICE_REMOVE, udev);
	mutex_unlock(&usbfs_mutex);
}

void usb_notify_add_bus(struct usb_bus *ubus) { blocking_notifier_call_chain(&usb_notifier_list, USB_BUS_ADD, ubus); }

void usb_notify_remove_bus(struct usb_bus *ubus)
{
	blocking_notifier_call_chain(&usb_notifier_list, USB_BUS_REMOVE, ubus);
}

} // extern "C"
