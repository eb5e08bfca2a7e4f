#pragma once
// The host-controller framework's interface for controller drivers: the
// controller record with its bus, the driver's operation table, the URB
// queue calls a driver makes, and the bus-time formula.
#include <quarn/usb.h>
#include <quarn/irq.h>
#include <quarn/timer.h>
#include <quarn/rwsem.h>

struct dma_pool;
struct pci_dev;
struct pci_id_entry;

// Controller states: bit 0x01 counts as running, 0x04 as suspended.
#define HC_STATE_HALT 0
#define HC_STATE_RUNNING 0x01
#define HC_STATE_QUIESCING 0x85
#define HC_STATE_RESUMING 0x84
#define HC_STATE_SUSPENDED 0x04
#define HC_IS_RUNNING(state) ((state) & HC_STATE_RUNNING)
#define HC_IS_SUSPENDED(state) ((state) & HC_STATE_SUSPENDED)

// hc_driver.flags
#define HCD_MEMORY 0x0001 // registers are memory-mapped
#define HCD_LOCAL_MEM 0x0002 // buffers come from the controller's own memory
#define HCD_USB11 0x0010
#define HCD_USB2 0x0020

// usb_hcd.atomic_flags bits
#define HCD_FLAG_HW_ACCESSIBLE 1
#define HCD_FLAG_SAW_IRQ 2

#define HCD_BUFFER_POOLS 4

struct usb_hcd;

struct hc_driver {
	const char *description; // "ehci_hcd": names the line and the root hub's maker
	const char *product_desc;
	size_t hcd_priv_size;
	irqreturn_t (*irq)(struct usb_hcd *hcd);
	int flags;
	int (*reset)(struct usb_hcd *hcd);
	int (*start)(struct usb_hcd *hcd);
	int (*pci_suspend)(struct usb_hcd *hcd, pm_message_t message);
	int (*pci_resume)(struct usb_hcd *hcd);
	void (*stop)(struct usb_hcd *hcd);
	void (*shutdown)(struct usb_hcd *hcd);
	int (*get_frame_number)(struct usb_hcd *hcd);
	int (*urb_enqueue)(struct usb_hcd *hcd, struct urb *urb, gfp_t mem_flags);
	int (*urb_dequeue)(struct usb_hcd *hcd, struct urb *urb, int status);
	void (*endpoint_disable)(struct usb_hcd *hcd, struct usb_ep_record *ep);
	int (*hub_status_data)(struct usb_hcd *hcd, char *buf); // the change bitmap's length, 0: none
	int (*hub_control)(struct usb_hcd *hcd, u16 typeReq, u16 wValue, u16 wIndex, char *buf, u16 wLength);
	int (*bus_suspend)(struct usb_hcd *hcd);
	int (*bus_resume)(struct usb_hcd *hcd);
	int (*start_port_reset)(struct usb_hcd *hcd, unsigned int port);
	void (*relinquish_port)(struct usb_hcd *hcd, int port);
	int (*port_handed_over)(struct usb_hcd *hcd, int port);
};

struct usb_hcd {
	struct usb_bus self; // first: a bus and its controller convert into each other
	struct kref kref;
	const char *product_desc;
	char irq_descr[24]; // "%s:usb%d"
	struct wheel_timer rh_timer;
	struct urb *status_urb; // under the root-hub lock
	struct work_struct wakeup_work;
	const struct hc_driver *driver;
	unsigned long atomic_flags;
	unsigned int root_hub_registered : 1; // under the root-hub lock
	unsigned int polling_driver : 1;
	unsigned int poll_root_hub : 1;
	unsigned int change_pending : 1;
	unsigned int wireless : 1;
	unsigned int authorized_default : 1;
	unsigned int integrated_tt : 1;
	int irq; // -1: none
	void *regs; // the register mapping
	u64 rsrc_start;
	u64 rsrc_len;
	unsigned int power_budget_mA; // 0: no limit
	struct dma_pool *pool[HCD_BUFFER_POOLS];
	int state;
	unsigned long hcd_priv[] __aligned(sizeof(unsigned long));
};

static inline struct usb_hcd *bus_to_hcd(struct usb_bus *bus) { return container_of(bus, struct usb_hcd, self); }
static inline struct usb_bus *hcd_to_bus(struct usb_hcd *hcd) { return &hcd->self; }

// Root-hub device descriptor products, by root-hub kind.
#define USB_ROOT_HUB_PRODUCT_USB11 0x0001
#define USB_ROOT_HUB_PRODUCT_USB2 0x0002

// Hub-class requests as a root hub's hub_control sees them
// (bRequestType << 8 | bRequest).
#define ClearHubFeature 0x2001
#define ClearPortFeature 0x2301
#define GetHubDescriptor 0xa006
#define GetHubStatus 0xa000
#define GetPortStatus 0xa300
#define SetHubFeature 0x2003
#define SetPortFeature 0x2303

// Hub class requests' port features.
#define USB_PORT_FEAT_CONNECTION 0
#define USB_PORT_FEAT_ENABLE 1
#define USB_PORT_FEAT_SUSPEND 2
#define USB_PORT_FEAT_OVER_CURRENT 3
#define USB_PORT_FEAT_RESET 4
#define USB_PORT_FEAT_POWER 8
#define USB_PORT_FEAT_LOWSPEED 9
#define USB_PORT_FEAT_HIGHSPEED 10
#define USB_PORT_FEAT_C_CONNECTION 16
#define USB_PORT_FEAT_C_ENABLE 17
#define USB_PORT_FEAT_C_SUSPEND 18
#define USB_PORT_FEAT_C_OVER_CURRENT 19
#define USB_PORT_FEAT_C_RESET 20
#define USB_PORT_FEAT_TEST 21
#define USB_PORT_FEAT_INDICATOR 22
#define C_HUB_LOCAL_POWER 0
#define C_HUB_OVER_CURRENT 1

// Port status and change words.
#define USB_PORT_STAT_CONNECTION 0x0001
#define USB_PORT_STAT_ENABLE 0x0002
#define USB_PORT_STAT_SUSPEND 0x0004
#define USB_PORT_STAT_OVERCURRENT 0x0008
#define USB_PORT_STAT_RESET 0x0010
#define USB_PORT_STAT_POWER 0x0100
#define USB_PORT_STAT_LOW_SPEED 0x0200
#define USB_PORT_STAT_HIGH_SPEED 0x0400
#define USB_PORT_STAT_C_CONNECTION 0x0001
#define USB_PORT_STAT_C_ENABLE 0x0002
#define USB_PORT_STAT_C_SUSPEND 0x0004
#define USB_PORT_STAT_C_OVERCURRENT 0x0008
#define USB_PORT_STAT_C_RESET 0x0010
EXTERN_C_BEGIN

// Nanoseconds of bus time for one transaction of bytecount bytes; -1 for
// an unknown speed.
long usb_calc_bus_time(int speed, int is_input, int isoc, int bytecount);

struct usb_hcd *usb_create_hcd(const struct hc_driver *driver, struct device *dev, const char *bus_name);
struct usb_hcd *usb_get_hcd(struct usb_hcd *hcd);
void usb_put_hcd(struct usb_hcd *hcd);
[[nodiscard]] int usb_add_hcd(struct usb_hcd *hcd, unsigned int irqnum, unsigned long irqflags);
void usb_remove_hcd(struct usb_hcd *hcd);
void usb_hc_died(struct usb_hcd *hcd);
void usb_hcd_resume_root_hub(struct usb_hcd *hcd);
void usb_hcd_poll_rh_status(struct usb_hcd *hcd);
void usb_hcd_platform_shutdown(struct device *dev);
[[nodiscard]] int usb_hcd_link_urb_to_ep(struct usb_hcd *hcd, struct urb *urb);
[[nodiscard]] int usb_hcd_check_unlink_urb(struct usb_hcd *hcd, struct urb *urb, int status);
void usb_hcd_unlink_urb_from_ep(struct usb_hcd *hcd, struct urb *urb);
void usb_hcd_giveback_urb(struct usb_hcd *hcd, struct urb *urb, int status);

// The hub code's calls for controller drivers: a translator clear after a
// failed split (from completions too), and a root hub that lost power.
void usb_hub_tt_clear_buffer(struct usb_device *udev, unsigned int pipe);
void usb_root_hub_lost_power(struct usb_device *rhdev);
// Held for writing by the EHCI driver while it changes which controller
// owns its ports; port resets hold it for reading.
extern struct rwsem ehci_cf_port_reset_rwsem;
// A bit per controller driver loaded (UHCI 0, OHCI 1, EHCI 2).
#define USB_UHCI_LOADED 0
#define USB_OHCI_LOADED 1
#define USB_EHCI_LOADED 2
extern unsigned long usb_hcds_loaded;

// PCI controllers' driver callbacks; the ID row's driver_data is the
// hc_driver.
[[nodiscard]] int usb_hcd_pci_probe(struct pci_dev *dev, const struct pci_id_entry *id);
void usb_hcd_pci_remove(struct pci_dev *dev);
void usb_hcd_pci_shutdown(struct pci_dev *dev);
int usb_hcd_pci_suspend(struct pci_dev *dev, pm_message_t message);
int usb_hcd_pci_resume(struct pci_dev *dev);

EXTERN_C_END
