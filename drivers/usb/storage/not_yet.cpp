// Stand-ins for the vendor transports not built yet: their initialisers
// refuse the device, their transports fail every command.
#include <quarn/errno.h>

#include "usb_storage.h"

extern "C" {

int usbat_transport(struct scsi_command *, struct usb_stor_device *) { return USB_STOR_TRANSPORT_ERROR; }
int init_usbat_flash(struct usb_stor_device *) { return -ENODEV; }
int init_usbat_cd(struct usb_stor_device *) { return -ENODEV; }
int sddr09_transport(struct scsi_command *, struct usb_stor_device *) { return USB_STOR_TRANSPORT_ERROR; }
int dpcm_transport(struct scsi_command *, struct usb_stor_device *) { return USB_STOR_TRANSPORT_ERROR; }
int usb_stor_sddr09_init(struct usb_stor_device *) { return -ENODEV; }
int usb_stor_sddr09_dpcm_init(struct usb_stor_device *) { return -ENODEV; }

} // extern "C"
