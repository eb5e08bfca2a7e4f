// Stand-ins for usbfs, which comes with the mass-storage work: its
// interface driver, its device files and its filesystem, and the refresh
// of its devices file's time stamps.
#include "usb_core.h"

extern "C" {

int usbfs_driver_register(void) { return 0; }
void usbfs_driver_deregister(void) {}
int usb_devio_init(void) { return 0; }
void usb_devio_cleanup(void) {}
int usbfs_init(void) { return 0; }
void usbfs_cleanup(void) {}
void usbfs_update_special(void) {}

} // extern "C"
