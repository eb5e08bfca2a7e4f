#pragma once
// The text of usbfs's "devices" file, device by device.
#include "usb_core.h"
#include <quarn/user_ptr.h>

// A read in progress: where the text goes and how much of it is still
// to be skipped.
struct usbfs_dump_cursor {
	user_out<char> buf;
	size_t nbytes;	  // still wanted
	loff_t skip;	  // bytes of the text before the file position
	loff_t *offset;	  // the file position, advanced by what is copied
	bool out_of_memory; // a device's text could not be built: the read ends
};

EXTERN_C_BEGIN
// The lines of one device (no children) in buf of size bytes; its length.
size_t usbfs_device_lines(char *buf, size_t size, struct usb_device *dev, struct usb_bus *bus, int level,
			  int index, int count);
// The device's text and its subtree's; the bytes copied or a negated error.
ssize_t usbfs_dump_device(struct usbfs_dump_cursor *cur, struct usb_device *dev, struct usb_bus *bus, int level,
			  int index, int count);
const char *usbfs_class_name(int cls);
extern const struct file_operations usbfs_devices_file_operations;
void usbfs_note_event(void);
EXTERN_C_END
