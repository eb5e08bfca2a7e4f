#pragma once
// The USB core's interface for interface drivers: the records every part
// of the stack shares (devices, configurations, interfaces, endpoints,
// buses), the wire layouts of the standard descriptors, URBs and the
// synchronous helpers built on them, and driver registration.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/atomic.h>
#include <quarn/completion.h>
#include <quarn/device.h>
#include <quarn/dma-mapping.h>
#include <quarn/kref.h>
#include <quarn/list.h>
#include <quarn/mutex.h>
#include <quarn/spinlock.h>
#include <quarn/wait.h>
#include <quarn/workqueue.h>

struct scatterlist;
struct file_operations;
struct notifier_block;
struct dentry;

// The vendor identifier of our root hubs: no registered vendor's, so no
// driver or quirk table written for real hardware matches a root hub.
#define USB_ROOT_HUB_VENDOR_ID 0xffff

// ---- Standard descriptors (wire layouts; 16-bit fields little-endian,
// which is also the processor's order) ----

#define USB_DT_DEVICE 0x01
#define USB_DT_CONFIG 0x02
#define USB_DT_STRING 0x03
#define USB_DT_INTERFACE 0x04
#define USB_DT_ENDPOINT 0x05
#define USB_DT_DEVICE_QUALIFIER 0x06
#define USB_DT_INTERFACE_ASSOCIATION 0x0b
#define USB_DT_HUB 0x29

#define USB_DT_DEVICE_SIZE 18
#define USB_DT_CONFIG_SIZE 9
#define USB_DT_INTERFACE_SIZE 9
#define USB_DT_ENDPOINT_SIZE 7
#define USB_DT_ENDPOINT_AUDIO_SIZE 9
#define USB_DT_INTERFACE_ASSOCIATION_SIZE 8

struct usb_descriptor_header {
	u8 bLength;
	u8 bDescriptorType;
} __packed;

struct usb_device_descriptor {
	u8 bLength;
	u8 bDescriptorType;
	u16 bcdUSB;
	u8 bDeviceClass;
	u8 bDeviceSubClass;
	u8 bDeviceProtocol;
	u8 bMaxPacketSize0;
	u16 idVendor;
	u16 idProduct;
	u16 bcdDevice;
	u8 iManufacturer;
	u8 iProduct;
	u8 iSerialNumber;
	u8 bNumConfigurations;
} __packed;
static_assert(sizeof(struct usb_device_descriptor) == USB_DT_DEVICE_SIZE);
static_assert(__builtin_offsetof(struct usb_device_descriptor, bMaxPacketSize0) == 7);
static_assert(__builtin_offsetof(struct usb_device_descriptor, idVendor) == 8);
static_assert(__builtin_offsetof(struct usb_device_descriptor, bcdDevice) == 12);
static_assert(__builtin_offsetof(struct usb_device_descriptor, bNumConfigurations) == 17);

#define USB_CONFIG_ATT_ONE 0x80
#define USB_CONFIG_ATT_SELFPOWER 0x40
#define USB_CONFIG_ATT_WAKEUP 0x20

struct usb_config_descriptor {
	u8 bLength;
	u8 bDescriptorType;
	u16 wTotalLength;
	u8 bNumInterfaces;
	u8 bConfigurationValue;
	u8 iConfiguration;
	u8 bmAttributes;
	u8 bMaxPower; // units of 2 mA
} __packed;
static_assert(sizeof(struct usb_config_descriptor) == USB_DT_CONFIG_SIZE);
static_assert(__builtin_offsetof(struct usb_config_descriptor, bConfigurationValue) == 5);
static_assert(__builtin_offsetof(struct usb_config_descriptor, bMaxPower) == 8);

struct usb_string_descriptor {
	u8 bLength;
	u8 bDescriptorType;
	u16 wData[1]; // UTF-16LE units, or string 0's language list
} __packed;
static_assert(sizeof(struct usb_string_descriptor) == 4);

struct usb_interface_descriptor {
	u8 bLength;
	u8 bDescriptorType;
	u8 bInterfaceNumber;
	u8 bAlternateSetting;
	u8 bNumEndpoints;
	u8 bInterfaceClass;
	u8 bInterfaceSubClass;
	u8 bInterfaceProtocol;
	u8 iInterface;
} __packed;
static_assert(sizeof(struct usb_interface_descriptor) == USB_DT_INTERFACE_SIZE);
static_assert(__builtin_offsetof(struct usb_interface_descriptor, bInterfaceClass) == 5);

// The audio form's two extra bytes are kept; the 7-byte form leaves them 0.
struct usb_endpoint_descriptor {
	u8 bLength;
	u8 bDescriptorType;
	u8 bEndpointAddress;
	u8 bmAttributes;
	u16 wMaxPacketSize;
	u8 bInterval;
	u8 bRefresh;
	u8 bSynchAddress;
} __packed;
static_assert(sizeof(struct usb_endpoint_descriptor) == USB_DT_ENDPOINT_AUDIO_SIZE);
static_assert(__builtin_offsetof(struct usb_endpoint_descriptor, wMaxPacketSize) == 4);
static_assert(__builtin_offsetof(struct usb_endpoint_descriptor, bInterval) == 6);

#define USB_ENDPOINT_NUMBER_MASK 0x0f
#define USB_ENDPOINT_DIR_MASK 0x80
#define USB_DIR_OUT 0x00
#define USB_DIR_IN 0x80
#define USB_ENDPOINT_XFERTYPE_MASK 0x03
#define USB_ENDPOINT_XFER_CONTROL 0
#define USB_ENDPOINT_XFER_ISOC 1
#define USB_ENDPOINT_XFER_BULK 2
#define USB_ENDPOINT_XFER_INT 3

struct usb_qualifier_descriptor {
	u8 bLength;
	u8 bDescriptorType;
	u16 bcdUSB;
	u8 bDeviceClass;
	u8 bDeviceSubClass;
	u8 bDeviceProtocol;
	u8 bMaxPacketSize0;
	u8 bNumConfigurations;
	u8 bRESERVED;
} __packed;
static_assert(sizeof(struct usb_qualifier_descriptor) == 10);

struct usb_interface_assoc_descriptor {
	u8 bLength;
	u8 bDescriptorType;
	u8 bFirstInterface;
	u8 bInterfaceCount;
	u8 bFunctionClass;
	u8 bFunctionSubClass;
	u8 bFunctionProtocol;
	u8 iFunction;
} __packed;
static_assert(sizeof(struct usb_interface_assoc_descriptor) == USB_DT_INTERFACE_ASSOCIATION_SIZE);

// The setup packet of a control request.
struct usb_ctrlrequest {
	u8 bRequestType;
	u8 bRequest;
	u16 wValue;
	u16 wIndex;
	u16 wLength;
} __packed;
static_assert(sizeof(struct usb_ctrlrequest) == 8);

#define USB_TYPE_MASK (0x03 << 5)
#define USB_TYPE_STANDARD (0x00 << 5)
#define USB_TYPE_CLASS (0x01 << 5)
#define USB_TYPE_VENDOR (0x02 << 5)
#define USB_RECIP_MASK 0x1f
#define USB_RECIP_DEVICE 0x00
#define USB_RECIP_INTERFACE 0x01
#define USB_RECIP_ENDPOINT 0x02
#define USB_RECIP_OTHER 0x03

#define USB_REQ_GET_STATUS 0x00
#define USB_REQ_CLEAR_FEATURE 0x01
#define USB_REQ_SET_FEATURE 0x03
#define USB_REQ_SET_ADDRESS 0x05
#define USB_REQ_GET_DESCRIPTOR 0x06
#define USB_REQ_SET_DESCRIPTOR 0x07
#define USB_REQ_GET_CONFIGURATION 0x08
#define USB_REQ_SET_CONFIGURATION 0x09
#define USB_REQ_GET_INTERFACE 0x0a
#define USB_REQ_SET_INTERFACE 0x0b

#define USB_ENDPOINT_HALT 0
#define USB_DEVICE_REMOTE_WAKEUP 1
#define USB_DEVICE_SELF_POWERED 0

#define USB_CLASS_PER_INTERFACE 0
#define USB_CLASS_HID 3
#define USB_CLASS_MASS_STORAGE 8
#define USB_CLASS_HUB 9
#define USB_CLASS_VENDOR_SPEC 0xff

// ---- Limits ----
#define USB_MAXCONFIG 8
#define USB_MAXINTERFACES 32
#define USB_MAXALTSETTING 128
#define USB_MAXENDPOINTS 30
#define USB_MAXIADS 16
#define USB_MAXCHILDREN 31
#define USB_MAXLEVEL 6
#define USB_MAXBUS 64
#define USB_STRING_BUFFER 256
#define USB_PORT_PATH_SIZE 32 // six levels of two-digit ports need 18 with the NUL

// Time-outs of the core's own control requests, milliseconds.
#define USB_CTRL_GET_TIMEOUT 5000
#define USB_CTRL_SET_TIMEOUT 5000

enum usb_device_state {
	USB_STATE_NOTATTACHED = 0,
	USB_STATE_ATTACHED,
	USB_STATE_POWERED,
	USB_STATE_UNAUTHENTICATED,
	USB_STATE_RECONNECTING,
	USB_STATE_DEFAULT,
	USB_STATE_ADDRESS,
	USB_STATE_CONFIGURED,
	USB_STATE_SUSPENDED,
};

enum usb_device_speed {
	USB_SPEED_UNKNOWN = 0,
	USB_SPEED_LOW,
	USB_SPEED_FULL,
	USB_SPEED_HIGH,
	USB_SPEED_VARIABLE,
};

// ---- The pipe word: type in bits 30-31, endpoint 15-18, address 8-14,
// direction (1 = IN) in bit 7 ----
#define PIPE_ISOCHRONOUS 0u
#define PIPE_INTERRUPT 1u
#define PIPE_CONTROL 2u
#define PIPE_BULK 3u

static inline unsigned int usb_pipein(unsigned int pipe) { return pipe & USB_DIR_IN; }
static inline unsigned int usb_pipeout(unsigned int pipe) { return !usb_pipein(pipe); }
static inline unsigned int usb_pipedevice(unsigned int pipe) { return (pipe >> 8) & 0x7f; }
static inline unsigned int usb_pipeendpoint(unsigned int pipe) { return (pipe >> 15) & 0xf; }
static inline unsigned int usb_pipetype(unsigned int pipe) { return (pipe >> 30) & 3; }
static inline int usb_pipeisoc(unsigned int pipe) { return usb_pipetype(pipe) == PIPE_ISOCHRONOUS; }
static inline int usb_pipeint(unsigned int pipe) { return usb_pipetype(pipe) == PIPE_INTERRUPT; }
static inline int usb_pipecontrol(unsigned int pipe) { return usb_pipetype(pipe) == PIPE_CONTROL; }
static inline int usb_pipebulk(unsigned int pipe) { return usb_pipetype(pipe) == PIPE_BULK; }

// ---- Records ----

struct usb_device;
struct usb_interface;
struct usb_driver;
struct usb_ep_device;
struct urb;

// One endpoint of an alternate setting (endpoint 0 is in the device).
struct usb_ep_record {
	struct usb_endpoint_descriptor desc;
	struct list_head urb_list; // queued URBs, under the framework's URB-list lock
	void *hcpriv;		   // the controller driver's state
	struct usb_ep_device *ep_dev;
	unsigned char *extra; // class and vendor descriptors after it
	int extralen;
	int enabled;
};

struct usb_altsetting {
	struct usb_interface_descriptor desc; // bNumEndpoints: the records parsed
	struct usb_ep_record *endpoint;
	char *string;
	unsigned char *extra;
	int extralen;
};

// The settings of one interface number, shared by the configuration and
// the interfaces made from it.
struct usb_intf_cache {
	struct kref ref;
	unsigned int num_altsetting;
	struct usb_altsetting altsetting[];
};

struct usb_config {
	struct usb_config_descriptor desc; // bNumInterfaces, wTotalLength: what was parsed
	char *string;
	struct usb_interface_assoc_descriptor *intf_assoc[USB_MAXIADS]; // into the raw descriptor
	struct usb_interface *interface[USB_MAXINTERFACES];		  // while active
	struct usb_intf_cache *intf_cache[USB_MAXINTERFACES];
	unsigned char *extra;
	int extralen;
};

enum usb_interface_condition {
	USB_INTERFACE_UNBOUND = 0,
	USB_INTERFACE_BINDING,
	USB_INTERFACE_BOUND,
	USB_INTERFACE_UNBINDING,
};

struct usb_interface {
	struct usb_altsetting *altsetting; // from the cache
	struct usb_altsetting *cur_altsetting;
	unsigned int num_altsetting;
	struct usb_interface_assoc_descriptor *intf_assoc;
	int minor; // -1: none
	enum usb_interface_condition condition;
	unsigned int active : 1;
	unsigned int sysfs_files_created : 1;
	unsigned int unregistering : 1;
	unsigned int needs_remote_wakeup : 1;
	unsigned int altsetting0_pending : 1;
	unsigned int rebind_pending : 1;
	struct device dev;
	struct device *usb_dev; // the class device of its minor
	atomic_t pm_usage_cnt;
};

static inline struct usb_interface *to_usb_interface(struct device *d)
{
	return container_of(d, struct usb_interface, dev);
}
static inline void *usb_get_intfdata(struct usb_interface *intf) { return dev_get_drvdata(&intf->dev); }
static inline void usb_set_intfdata(struct usb_interface *intf, void *data) { dev_set_drvdata(&intf->dev, data); }

// Embedded first in the controller's record (usb_hcd.h).
struct usb_bus {
	struct device *controller;
	int busnum; // -1 until registered
	const char *bus_name;
	u8 uses_dma;
	u8 otg_port;
	unsigned int is_b_host : 1;
	unsigned int b_hnp_enable : 1;
	int next_address; // the rotating address search starts here
	unsigned long address_map[128 / (8 * sizeof(unsigned long))]; // bit 0 never used
	struct usb_device *root_hub;
	struct list_head bus_list; // under the bus-list mutex
	int periodic_bandwidth;	   // microseconds per frame
	int bandwidth_int_reqs;
	int bandwidth_isoc_reqs;
	struct dentry *usbfs_dentry;
	struct device *dev; // in class "usb_host"
};

// The transaction translator of a high-speed hub.
struct usb_tt {
	struct usb_device *hub;
	int multi; // one per port
	unsigned int think_time; // ns
	irq_spinlock_t lock;	 // "&hub->tt.lock"; the hub's completion takes it
	struct list_head clear_list;
	struct work_struct clear_work;
};

struct usb_device {
	int devnum; // 0 from the port reset until SET_ADDRESS; -1 once released
	char port_path[USB_PORT_PATH_SIZE];
	enum usb_device_state state;
	enum usb_device_speed speed;
	struct usb_tt *translator;
	int translator_port;
	unsigned int toggle_bits[2]; // [0] IN, [1] OUT, a bit per endpoint number
	struct usb_device *parent;
	struct usb_bus *bus;
	struct usb_ep_record ep0;
	struct device dev;
	struct usb_device_descriptor descriptor;
	struct usb_config *configs;
	struct usb_config *active_config;
	struct usb_ep_record *in_endpoints[16];
	struct usb_ep_record *out_endpoints[16];
	unsigned char **raw_descriptors;
	unsigned short available_mA;
	u8 port_number;
	u8 level;
	unsigned int submit_allowed : 1;
	unsigned int disconnected_suspended : 1;
	unsigned int persist : 1;
	unsigned int language_known : 1;
	unsigned int authorized : 1;
	unsigned int authenticated : 1;
	unsigned int wireless : 1;
	int string_language;
	char *product;
	char *manufacturer;
	char *serial;
	struct list_head open_files; // usbfs
	struct dentry *usbfs_dentry; // its file in usbfs, under usbfs_mutex
	int maxchild;
	struct usb_device *children[USB_MAXCHILDREN];
	int usage_count;
	u32 quirks;
	atomic_t urbnum;
	unsigned long active_duration;
	struct delayed_work autosuspend;
	struct work_struct autoresume;
	struct mutex pm_mutex;
	unsigned long last_busy;
	int autosuspend_delay;
	unsigned long connect_time;
	unsigned int auto_pm : 1;
	unsigned int do_remote_wakeup : 1;
	unsigned int resume_by_reset : 1;
	unsigned int autosuspend_disabled : 1;
	unsigned int autoresume_disabled : 1;
	unsigned int skip_sys_resume : 1;
};

static inline struct usb_device *to_usb_device(struct device *d) { return container_of(d, struct usb_device, dev); }
static inline struct usb_device *interface_to_usbdev(struct usb_interface *intf)
{
	return to_usb_device(intf->dev.parent);
}

// Quirk bits of a device.
#define USB_QUIRK_NO_255_STRING_FETCH 0x1
#define USB_QUIRK_RESET_ON_RESUME 0x2
#define USB_QUIRK_NO_SET_INTERFACE 0x4

// The device lock: a sleeping lock per device node.
static inline void usb_lock_device(struct usb_device *udev) { down(&udev->dev.sem); }
static inline void usb_unlock_device(struct usb_device *udev) { up(&udev->dev.sem); }
[[nodiscard]] static inline int usb_trylock_device(struct usb_device *udev) { return down_trylock(&udev->dev.sem) == 0; }

static inline unsigned int __create_pipe(struct usb_device *dev, unsigned int endpoint)
{
	return ((unsigned int)dev->devnum & 0x7f) << 8 | endpoint << 15;
}
static inline unsigned int usb_sndctrlpipe(struct usb_device *d, unsigned int ep) { return PIPE_CONTROL << 30 | __create_pipe(d, ep); }
static inline unsigned int usb_rcvctrlpipe(struct usb_device *d, unsigned int ep) { return PIPE_CONTROL << 30 | __create_pipe(d, ep) | USB_DIR_IN; }
static inline unsigned int usb_sndisocpipe(struct usb_device *d, unsigned int ep) { return PIPE_ISOCHRONOUS << 30 | __create_pipe(d, ep); }
static inline unsigned int usb_rcvisocpipe(struct usb_device *d, unsigned int ep) { return PIPE_ISOCHRONOUS << 30 | __create_pipe(d, ep) | USB_DIR_IN; }
static inline unsigned int usb_sndbulkpipe(struct usb_device *d, unsigned int ep) { return PIPE_BULK << 30 | __create_pipe(d, ep); }
static inline unsigned int usb_rcvbulkpipe(struct usb_device *d, unsigned int ep) { return PIPE_BULK << 30 | __create_pipe(d, ep) | USB_DIR_IN; }
static inline unsigned int usb_sndintpipe(struct usb_device *d, unsigned int ep) { return PIPE_INTERRUPT << 30 | __create_pipe(d, ep); }
static inline unsigned int usb_rcvintpipe(struct usb_device *d, unsigned int ep) { return PIPE_INTERRUPT << 30 | __create_pipe(d, ep) | USB_DIR_IN; }

// The data toggle of an endpoint: out is 1 for an OUT pipe.
static inline int usb_gettoggle(struct usb_device *d, unsigned int ep, int out) { return (d->toggle_bits[out] >> ep) & 1; }
static inline void usb_settoggle(struct usb_device *d, unsigned int ep, int out, int bit)
{
	d->toggle_bits[out] = (d->toggle_bits[out] & ~(1u << ep)) | ((unsigned int)bit << ep);
}

// The largest packet of the endpoint a pipe names, 0 if there is none.
static inline u16 usb_maxpacket(struct usb_device *udev, unsigned int pipe, int is_out)
{
	struct usb_ep_record *ep = (is_out ? udev->out_endpoints : udev->in_endpoints)[usb_pipeendpoint(pipe)];
	return ep ? ep->desc.wMaxPacketSize : 0;
}

// ---- URBs ----

// Transfer flags. The core acts on reject_short, dma_mapped,
// setup_dma_mapped, free_buffer_on_free and direction_in; the rest are
// for the controller drivers.
enum : unsigned int {
	reject_short = 0x1,
	start_asap = 0x2,
	dma_mapped = 0x4,
	setup_dma_mapped = 0x8,
	no_full_speed_reclaim = 0x20,
	end_with_zero_packet = 0x40,
	no_completion_interrupt = 0x80,
	free_buffer_on_free = 0x100,
	direction_in = 0x200,
};

struct usb_iso_packet {
	u32 offset;
	u32 length;
	u32 actual_length;
	s32 status;
};
static_assert(sizeof(struct usb_iso_packet) == 16);

typedef void (*usb_complete_t)(struct urb *urb);

struct usb_anchor {
	struct list_head urb_list;
	wait_queue_head_t wait; // woken when the list becomes empty
	irq_spinlock_t lock;	// completions unanchor
};

struct urb {
	struct kref kref;
	void *hc_private; // set while queued
	atomic_t in_flight;
	u8 reject_count; // > 0 while a kill is in progress
	int unlink_status;
	struct list_head urb_list;    // on the endpoint's queue
	struct list_head anchor_list; // on its anchor
	struct usb_anchor *anchor;
	struct usb_device *device;
	struct usb_ep_record *endpoint;
	unsigned int pipe;
	int status;
	unsigned int flags;
	void *buffer;
	dma_addr_t buffer_bus_address;
	int buffer_length;
	int actual_bytes;
	unsigned char *setup;
	dma_addr_t setup_bus_address;
	int first_frame;
	int packet_count;
	int interval;
	int iso_errors;
	void *context;
	usb_complete_t completion;
	struct usb_iso_packet iso_packets[];
};

static inline void usb_fill_control_urb(struct urb *urb, struct usb_device *dev, unsigned int pipe,
					unsigned char *setup, void *buffer, int length, usb_complete_t fn,
					void *context)
{
	urb->device = dev;
	urb->pipe = pipe;
	urb->setup = setup;
	urb->buffer = buffer;
	urb->buffer_length = length;
	urb->completion = fn;
	urb->context = context;
}

static inline void usb_fill_bulk_urb(struct urb *urb, struct usb_device *dev, unsigned int pipe, void *buffer,
				     int length, usb_complete_t fn, void *context)
{
	urb->device = dev;
	urb->pipe = pipe;
	urb->buffer = buffer;
	urb->buffer_length = length;
	urb->completion = fn;
	urb->context = context;
}

// interval is the endpoint's bInterval: at high speed the URB's interval
// is 2^(interval-1) microframes, else interval frames.
static inline void usb_fill_int_urb(struct urb *urb, struct usb_device *dev, unsigned int pipe, void *buffer,
				    int length, usb_complete_t fn, void *context, int interval)
{
	urb->device = dev;
	urb->pipe = pipe;
	urb->buffer = buffer;
	urb->buffer_length = length;
	urb->completion = fn;
	urb->context = context;
	if (dev->speed == USB_SPEED_HIGH)
		urb->interval = 1 << (interval - 1);
	else
		urb->interval = interval;
	urb->first_frame = -1;
}

static inline void init_usb_anchor(struct usb_anchor *anchor)
{
	INIT_LIST_HEAD(&anchor->urb_list);
	init_waitqueue_head(&anchor->wait);
	irq_spin_lock_init(&anchor->lock);
}

// A scatter-gather bulk or interrupt transfer, owned by the caller.
struct usb_sg_request {
	int status;
	size_t bytes;
	int count; // URBs not yet completed
	struct usb_device *dev;
	unsigned int pipe;
	struct scatterlist *sg;
	int nents;
	int entries;
	struct urb **urbs;
	irq_spinlock_t lock; // "&io->lock"; taken in completions
	struct completion complete;
};

// ---- Drivers ----

#define USB_DEVICE_ID_MATCH_VENDOR 0x0001
#define USB_DEVICE_ID_MATCH_PRODUCT 0x0002
#define USB_DEVICE_ID_MATCH_DEV_LO 0x0004
#define USB_DEVICE_ID_MATCH_DEV_HI 0x0008
#define USB_DEVICE_ID_MATCH_DEV_CLASS 0x0010
#define USB_DEVICE_ID_MATCH_DEV_SUBCLASS 0x0020
#define USB_DEVICE_ID_MATCH_DEV_PROTOCOL 0x0040
#define USB_DEVICE_ID_MATCH_INT_CLASS 0x0080
#define USB_DEVICE_ID_MATCH_INT_SUBCLASS 0x0100
#define USB_DEVICE_ID_MATCH_INT_PROTOCOL 0x0200
#define USB_DEVICE_ID_MATCH_DEVICE (USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_PRODUCT)
#define USB_DEVICE_ID_MATCH_INT_INFO \
	(USB_DEVICE_ID_MATCH_INT_CLASS | USB_DEVICE_ID_MATCH_INT_SUBCLASS | USB_DEVICE_ID_MATCH_INT_PROTOCOL)

// One row of a driver's ID table; a table ends at a row whose idVendor,
// idProduct, bDeviceClass, bInterfaceClass and driver_info are all zero.
struct usb_id_entry {
	u16 match_flags;
	u16 idVendor;
	u16 idProduct;
	u16 bcdDevice_lo;
	u16 bcdDevice_hi;
	u8 bDeviceClass;
	u8 bDeviceSubClass;
	u8 bDeviceProtocol;
	u8 bInterfaceClass;
	u8 bInterfaceSubClass;
	u8 bInterfaceProtocol;
	unsigned long driver_info;
};
static_assert(sizeof(struct usb_id_entry) == 24);
static_assert(__builtin_offsetof(struct usb_id_entry, bInterfaceClass) == 13);
static_assert(__builtin_offsetof(struct usb_id_entry, driver_info) == 16);

struct usb_dynids {
	spinlock_t lock; // "&new_driver->dynids.lock"
	struct list_head list;
};

struct usb_dynid {
	struct list_head node;
	struct usb_id_entry id;
};

// The driver-model driver inside both kinds of USB driver.
struct usb_driver_wrap {
	struct device_driver driver;
	int for_devices;
};

struct usb_driver {
	const char *name;
	int (*probe)(struct usb_interface *intf, const struct usb_id_entry *id);
	void (*disconnect)(struct usb_interface *intf);
	int (*ioctl)(struct usb_interface *intf, unsigned int code, void *buf);
	int (*suspend)(struct usb_interface *intf, pm_message_t message);
	int (*resume)(struct usb_interface *intf);
	int (*reset_resume)(struct usb_interface *intf);
	int (*pre_reset)(struct usb_interface *intf);  // nonzero: unbind me
	int (*post_reset)(struct usb_interface *intf); // nonzero: rebind me
	const struct usb_id_entry *id_table;
	struct usb_dynids dynids;
	struct usb_driver_wrap drvwrap;
	unsigned int no_new_ids : 1;
	unsigned int may_autosuspend : 1;
	unsigned int keeps_endpoints_on_unbind : 1;
};

struct usb_dev_driver {
	const char *name;
	int (*probe)(struct usb_device *udev);
	void (*disconnect)(struct usb_device *udev);
	int (*suspend)(struct usb_device *udev, pm_message_t message);
	int (*resume)(struct usb_device *udev);
	struct usb_driver_wrap drvwrap;
	unsigned int may_autosuspend : 1;
};

static inline struct usb_driver *to_usb_driver(struct device_driver *d)
{
	return container_of(d, struct usb_driver, drvwrap.driver);
}

// An interface driver's request for a minor on major 180.
struct usb_class_driver {
	const char *name; // one %d; only what follows the last '/' names the node
	const struct file_operations *fops;
	int minor_base;
};

#define USB_MAJOR 180
#define USB_DEVICE_MAJOR 189

// Notification events; the data is the usb_device or the usb_bus.
#define USB_DEVICE_ADD 0x0001
#define USB_DEVICE_REMOVE 0x0002
#define USB_BUS_ADD 0x0003
#define USB_BUS_REMOVE 0x0004


EXTERN_C_BEGIN

extern struct bus_type usb_bus_type;
extern struct mutex usbfs_mutex;

int usb_disabled(void);

struct usb_device *usb_get_dev(struct usb_device *dev);
void usb_put_dev(struct usb_device *dev);
struct usb_interface *usb_get_intf(struct usb_interface *intf);
void usb_put_intf(struct usb_interface *intf);
struct usb_interface *usb_ifnum_to_if(const struct usb_device *dev, unsigned int ifnum);
struct usb_altsetting *usb_altnum_to_altsetting(const struct usb_interface *intf, unsigned int altnum);
struct usb_interface *usb_find_interface(struct usb_driver *drv, int minor);
int __usb_get_extra_descriptor(unsigned char *buffer, unsigned int size, unsigned char type, void **ptr);
[[nodiscard]] int usb_lock_device_for_reset(struct usb_device *udev, const struct usb_interface *iface);
int usb_get_current_frame_number(struct usb_device *dev);
void *usb_buffer_alloc(struct usb_device *dev, size_t size, gfp_t mem_flags, dma_addr_t *dma);
void usb_buffer_free(struct usb_device *dev, size_t size, void *addr, dma_addr_t dma);
int usb_buffer_map_sg(const struct usb_device *dev, int is_in, struct scatterlist *sg, int nents);
void usb_buffer_unmap_sg(const struct usb_device *dev, int is_in, struct scatterlist *sg, int n_hw_ents);

void usb_init_urb(struct urb *urb);
struct urb *usb_alloc_urb(int iso_packets, gfp_t mem_flags);
void usb_free_urb(struct urb *urb);
struct urb *usb_get_urb(struct urb *urb);
[[nodiscard]] int usb_submit_urb(struct urb *urb, gfp_t mem_flags);
int usb_unlink_urb(struct urb *urb);
void usb_kill_urb(struct urb *urb);
void usb_anchor_urb(struct urb *urb, struct usb_anchor *anchor);
void usb_unanchor_urb(struct urb *urb);
void usb_kill_anchored_urbs(struct usb_anchor *anchor);
void usb_unlink_anchored_urbs(struct usb_anchor *anchor);
int usb_wait_anchor_empty_timeout(struct usb_anchor *anchor, unsigned int timeout);

int usb_control_msg(struct usb_device *dev, unsigned int pipe, u8 request, u8 requesttype, u16 value,
		    u16 index, void *data, u16 size, int timeout);
int usb_bulk_msg(struct usb_device *dev, unsigned int pipe, void *data, int len, int *actual_length,
		 int timeout);
int usb_interrupt_msg(struct usb_device *dev, unsigned int pipe, void *data, int len, int *actual_length,
		      int timeout);
[[nodiscard]] int usb_sg_init(struct usb_sg_request *io, struct usb_device *dev, unsigned int pipe,
			      unsigned int period, struct scatterlist *sg, int nents, size_t length,
			      gfp_t mem_flags);
void usb_sg_wait(struct usb_sg_request *io);
void usb_sg_cancel(struct usb_sg_request *io);
int usb_get_descriptor(struct usb_device *dev, unsigned char desctype, unsigned char descindex, void *buf,
		       int size);
int usb_get_status(struct usb_device *dev, int type, int target, void *data);
int usb_clear_halt(struct usb_device *dev, unsigned int pipe);
int usb_string(struct usb_device *dev, int index, char *buf, size_t size);

// Built with the binding, configuration and hub code; declared here for
// the interface drivers written against them.
[[nodiscard]] int usb_register_driver(struct usb_driver *drv, struct module *owner, const char *mod_name);
void usb_deregister(struct usb_driver *drv);
[[nodiscard]] int usb_register_device_driver(struct usb_dev_driver *drv, struct module *owner);
void usb_deregister_device_driver(struct usb_dev_driver *drv);
const struct usb_id_entry *usb_match_id(struct usb_interface *intf, const struct usb_id_entry *id);
int usb_match_one_id(struct usb_interface *intf, const struct usb_id_entry *id);
[[nodiscard]] int usb_driver_claim_interface(struct usb_driver *drv, struct usb_interface *intf, void *priv);
void usb_driver_release_interface(struct usb_driver *drv, struct usb_interface *intf);
[[nodiscard]] int usb_register_dev(struct usb_interface *intf, struct usb_class_driver *class_driver);
void usb_deregister_dev(struct usb_interface *intf, struct usb_class_driver *class_driver);
void usb_register_notify(struct notifier_block *nb);
void usb_unregister_notify(struct notifier_block *nb);
int usb_set_interface(struct usb_device *dev, int ifnum, int alternate);
int usb_reset_configuration(struct usb_device *dev);
int usb_driver_set_configuration(struct usb_device *udev, int config);
int usb_reset_device(struct usb_device *udev);

EXTERN_C_END
