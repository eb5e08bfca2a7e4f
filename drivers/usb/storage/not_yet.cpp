// Stand-ins for the USBAT transport, not built yet: its initialisers
// refuse the device, its transport fails every command.
#include <quarn/errno.h>

#include "usb_storage.h"

extern "C" {

int usbat_transport(struct scsi_command *, struct usb_stor_device *) { return USB_STOR_TRANSPORT_ERROR; }
int usbat_flash_init(struct usb_stor_device *) { return -ENODEV; }
int usbat_cd_init(struct usb_stor_device *) { return -ENODEV; }

} // extern "C"
