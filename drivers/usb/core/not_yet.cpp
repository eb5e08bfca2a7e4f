// Stand-ins for the parts of the USB stack not built yet: the
// host-controller framework, the sysfs and character-device side, usbfs,
// the hub driver and the generic driver. Until they exist the core is
// not started, so none of these is reached at run time.
#include "usb_core.h"
#include <quarn/errno.h>

extern "C" {

int usb_hcd_submit_urb(struct urb *, gfp_t) { return -ENODEV; }
int usb_hcd_unlink_urb(struct urb *, int) { return -EIDRM; }
int usb_hcd_get_frame_number(struct usb_device *) { return -ESHUTDOWN; }
void *hcd_buffer_alloc(struct usb_bus *, size_t, gfp_t, dma_addr_t *) { return nullptr; }
void hcd_buffer_free(struct usb_bus *, size_t, void *, dma_addr_t) {}
struct usb_hcd *usb_get_hcd(struct usb_hcd *hcd) { return hcd; }
void usb_put_hcd(struct usb_hcd *) {}
constinit DECLARE_WAIT_QUEUE_HEAD(usb_kill_urb_queue);

int usb_host_init(void) { return 0; }
void usb_host_cleanup(void) {}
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

} // extern "C"
