#pragma once
// What the usbfs device files share among their parts: the open-file
// record, the record of a submitted user URB, and the steps the ioctls
// are built from.
#include "usb_core.h"
#include <quarn/usbfs_abi.h>

struct pid;
struct file;

// One open device file.
struct usbdev_file {
	struct list_head list; // in the device's open_files; self-linked once it is gone
	struct usb_device *dev;
	struct file *file;
	irq_spinlock_t lock; // the two URB lists; completions take it
	// under lock:
	struct list_head pending_urbs;
	struct list_head completed_urbs;
	wait_queue_head_t wait; // reapers and poll
	// under the device lock:
	unsigned int disc_signal;
	struct pid *disc_process;
	u32 disc_uid, disc_euid;
	u64 disc_context;
	unsigned long claimed; // interfaces 0 to 63
	u32 secid;
};

// One submitted user URB.
struct usbfs_async {
	struct list_head list; // in pending_urbs or completed_urbs, under the file's lock
	struct usbdev_file *ps;
	struct pid *pid;
	u32 uid, euid;
	unsigned int signal;
	int interface; // -1: control on the default pipe
	u64 user_buffer; // IN with data only, else 0
	u64 user_record;
	bool compat; // the record is the 32-bit form
	struct urb *urb;
	int status;
	u32 secid;
	struct usb_ctrlrequest setup;
};

#define USBFS_MAX_INTERFACES 64

extern int usbfs_snoop;
extern struct usb_driver usbfs_driver;
extern const struct file_operations usbdev_file_operations;

// Snoop messages: info, only while usbcore.usbfs_snoop is set.
#define usbfs_snoop_msg(d, fmt, ...)                                     \
	do {                                                             \
		if (usbfs_snoop)                                         \
			dev_printk(KERN_INFO, d, fmt, ##__VA_ARGS__);    \
	} while (0)

// A file whose device is gone (unlinked by the removal) refuses everything.
static inline bool usbdev_connected(const struct usbdev_file *ps)
{
	return !list_empty(&ps->list) && ps->dev->state != USB_STATE_NOTATTACHED;
}

EXTERN_C_BEGIN
void usbfs_snoop_bytes(const void *data, unsigned int len);
[[nodiscard]] int usbfs_endpoint_interface(struct usb_device *dev, unsigned int ep);
[[nodiscard]] int usbfs_claim_interface(struct usbdev_file *ps, unsigned int n);
[[nodiscard]] int usbfs_release_interface(struct usbdev_file *ps, unsigned int n);
[[nodiscard]] int usbfs_check_interface(struct usbdev_file *ps, unsigned int n);
[[nodiscard]] int usbfs_check_recipient(struct usbdev_file *ps, unsigned int requesttype, unsigned int index);
[[nodiscard]] int usbfs_submit_urb(struct usbdev_file *ps, struct usbdevfs_user_urb *uurb,
				   u64 packets_addr, u64 user_record, bool compat);
[[nodiscard]] int usbfs_discard_urb(struct usbdev_file *ps, u64 user_record);
[[nodiscard]] int usbfs_reap(struct usbdev_file *ps, unsigned long arg, bool wait, bool compat);
void usbfs_cancel_urbs(struct usbdev_file *ps);
void usbfs_cancel_interface_urbs(struct usbdev_file *ps, int interface);
void usbfs_free_completed(struct usbdev_file *ps);
void usbfs_device_removed(struct usb_device *dev);
int usbdev_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg);
EXTERN_C_END
