// The USB core's start-up and shutdown: each step brings up one part of
// the stack, in a fixed order; shutdown takes them down again.
#include "usb_core.h"
#include <quarn/errno.h>
#include <quarn/init.h>

extern "C" {

constinit struct workqueue_struct *ksuspend_usb_wq;

// Brings the core up in its fixed order; a failing step undoes the ones
// before it.
int usb_init(void)
{
	int retval;
	if (usb_disabled()) {
		printk(KERN_INFO "%s: USB support disabled\n", "usbcore");
		return 0;
	}

	ksuspend_usb_wq = create_freezeable_workqueue("ksuspend_usbd"); // power-management work
	if (!ksuspend_usb_wq)
		return -ENOMEM;
	retval = bus_register(&usb_bus_type); // the bus "usb"
	if (retval)
		goto bus_register_failed;
	retval = usb_host_init(); // class "usb_host"
	if (retval)
		goto host_init_failed;
	retval = usb_major_init(); // character major 180
	if (retval)
		goto major_init_failed;
	retval = usbfs_driver_register(); // usbfs's interface driver
	if (retval)
		goto driver_register_failed;
	retval = usb_devio_init(); // the usb_device character devices
	if (retval)
		goto usb_devio_init_failed;
	retval = usbfs_init(); // the usbfs filesystem
	if (retval)
		goto fs_init_failed;
	retval = usb_hub_init(); // the hub driver and its thread
	if (retval)
		goto hub_init_failed;
	retval = usb_generic_register(); // the generic device driver
	if (!retval)
		return 0;

	usb_hub_cleanup();
hub_init_failed:
	usbfs_cleanup();
fs_init_failed:
	usb_devio_cleanup();
usb_devio_init_failed:
	usbfs_driver_deregister();
driver_register_failed:
	usb_major_cleanup();
major_init_failed:
	usb_host_cleanup();
host_init_failed:
	bus_unregister(&usb_bus_type);
bus_register_failed:
	destroy_workqueue(ksuspend_usb_wq);
	ksuspend_usb_wq = nullptr;
	return retval;
}

subsys_initcall(usb_init);

void usb_exit(void)
{
	if (usb_disabled())
		return;
	usb_generic_deregister();
	usb_major_cleanup();
	usbfs_cleanup();
	usbfs_driver_deregister();
	usb_devio_cleanup();
	usb_hub_cleanup();
	usb_host_cleanup();
	bus_unregister(&usb_bus_type);
	destroy_workqueue(ksuspend_usb_wq);
	ksuspend_usb_wq = nullptr;
}

} // extern "C"
