// Stand-ins for the parts of the USB stack not built yet: enumeration and
// the hub driver, sysfs and the character devices, usbfs, binding and the
// generic driver. Until they exist the core is not started, so none of
// these is reached at run time.
#include "usb_core.h"
#include <quarn/errno.h>

extern "C" {

int usb_new_device(struct usb_device *) { return -ENODEV; }
void usb_disconnect(struct usb_device **pdev)
{
	usb_put_dev(*pdev);
	*pdev = nullptr;
}
void usb_set_device_state(struct usb_device *udev, enum usb_device_state new_state) { udev->state = new_state; }
void usb_hub_kick(struct usb_device *) {}
void usb_external_resume_device(struct usb_device *) {}

int usb_major_init(void) { return 0; }
void usb_major_cleanup(void) {}
int usbfs_driver_register(void) { return 0; }
void usbfs_driver_deregister(void) {}
int usb_devio_init(void) { return 0; }
void usb_devio_cleanup(void) {}
int usbfs_init(void) { return 0; }
void usbfs_cleanup(void) {}
int usb_hub_init(void) { return 0; }
void usb_hub_cleanup(void) {}
int usb_generic_register(void) { return 0; }
void usb_generic_deregister(void) {}

struct bus_type usb_bus_type = {.name = "usb"};

const struct attribute_group *usb_interface_groups[] = {nullptr};
void usb_create_sysfs_intf_files(struct usb_interface *) {}
void usb_remove_sysfs_intf_files(struct usb_interface *) {}

} // extern "C"
