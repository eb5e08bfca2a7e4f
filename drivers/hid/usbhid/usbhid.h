#pragma once
// The USB HID transport's own record: one per bound interface, reached
// through its hid_device's transport pointer.
#include <quarn/hid.h>
#include <quarn/printk.h>
#include <quarn/device.h>
#include <quarn/dma-mapping.h>
#include <quarn/spinlock.h>
#include <quarn/timer.h>
#include <quarn/types.h>
#include <quarn/wait.h>
#include <quarn/workqueue.h>

struct urb;
struct usb_interface;
struct usb_device;
struct usb_id_entry;

static constexpr const char usbhid_source[] = "usbhid";

#define dbg_usbhid(fmt, ...)                                                   \
	do {                                                                   \
		if (hid_debug)                                                 \
			printk(KERN_DEBUG fmt, usbhid_source, ##__VA_ARGS__);  \
	} while (0)

#define USBHID_OUT_QUEUE 64
#define USBHID_CTRL_QUEUE 256
#define USBHID_MAX_BUFFER 4096
#define USBHID_MIN_BUFFER 64

// Bits of usbhid_state.io_flags.
#define USBHID_CTRL_RUNNING 1
#define USBHID_OUT_RUNNING 2
#define USBHID_IN_RUNNING 3
#define USBHID_RESET_PENDING 4
#define USBHID_SUSPENDED 5
#define USBHID_CLEAR_HALT 6
#define USBHID_DISCONNECTED 7

struct usbhid_ctrl_entry {
	u8 dir; // 0x00 out, 0x80 in
	struct hid_report *report;
};

struct usbhid_state {
	struct hid_device *device;
	struct usb_interface *interface;
	u32 ifnum;
	u32 bufsize;
	u32 insize;

	struct urb *urb_in;
	u8 *in_buffer;
	dma_addr_t in_dma;
	irq_spinlock_t inlock;

	struct urb *urb_ctrl;
	struct usb_ctrlrequest *ctrl_setup;
	dma_addr_t setup_dma;
	u8 *ctrl_buffer;
	dma_addr_t ctrl_dma;
	struct usbhid_ctrl_entry ctrl_queue[USBHID_CTRL_QUEUE];
	u8 ctrl_head, ctrl_tail;
	irq_spinlock_t ctrllock;

	struct urb *urb_out;
	u8 *out_buffer;
	dma_addr_t out_dma;
	struct hid_report *out_queue[USBHID_OUT_QUEUE];
	u8 out_head, out_tail;
	irq_spinlock_t outlock;

	unsigned long io_flags;
	struct wheel_timer retry_timer;
	unsigned long stop_retry;
	u32 retry_delay;
	struct work_struct reset_work;
	wait_queue_head_t wait;
};

extern "C" {
// The interface driver's probe, disconnect and power hooks.
int usbhid_probe(struct usb_interface *intf, const struct usb_id_entry *id);
void usbhid_disconnect(struct usb_interface *intf);
int usbhid_suspend(struct usb_interface *intf, pm_message_t message);
int usbhid_resume(struct usb_interface *intf);
int usbhid_pre_reset(struct usb_interface *intf);
int usbhid_post_reset(struct usb_interface *intf);
// Queues a report to send (dir 0x00) or fetch (dir 0x80); never sleeps.
void usbhid_queue_report(struct hid_device *hid, struct hid_report *report, unsigned char dir);
// 0 once neither send queue is busy, -1 after 10 s.
int usbhid_wait_queues(struct hid_device *hid);
void usbhid_fetch_initial_reports(struct hid_device *hid);
int usbhid_open_device(struct hid_device *hid);
void usbhid_close_device(struct hid_device *hid);
// Deregisters the "usbhid" and "hiddev" drivers and drops the dynamic
// quirks.
void usbhid_exit(void);

// The quirk tables and descriptor fix-ups.
u32 usbhid_lookup_quirk(u16 vendor, u16 product);
int usbhid_quirks_init(char **texts);
int usbhid_add_dynamic_quirk(u16 vendor, u16 product, u32 bits);
void usbhid_free_dynamic_quirks(void);
void usbhid_fix_descriptor(u16 vendor, u16 product, u8 *bytes, unsigned int size, char **texts);
void usbhid_apply_descriptor_fixups(u32 bits, u8 *bytes, unsigned int size);
// The parameters: usbhid.quirks, usbhid.rdesc_quirks, usbhid.mousepoll.
extern char *usbhid_quirks_param[4];
extern char *usbhid_rdesc_quirks_param[4];
extern unsigned int usbhid_mousepoll;

// hiddev and force feedback, set up beside the transport.
int hiddev_attach(struct hid_device *hid);
void hiddev_detach(struct hid_device *hid);
void hiddev_hid_event(struct hid_device *hid, struct hid_field *field, struct hid_usage_entry *usage, s32 value);
void hiddev_report_done(struct hid_device *hid, struct hid_report *report);
int hiddev_driver_register(void);
void hiddev_driver_deregister(void);
int hid_ff_init(struct hid_device *hid);
int lgff_attach(struct hid_device *hid);
int plff_attach(struct hid_device *hid);
int tmff_attach(struct hid_device *hid);
int zpff_attach(struct hid_device *hid);
int pidff_attach(struct hid_device *hid);

// The input force-feedback core's entry for events towards the device.
int input_ff_event(struct input_dev *dev, unsigned int type, unsigned int code, int value);
}
