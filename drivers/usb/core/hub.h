#pragma once
// What the hub driver and the enumeration code share: the hub record, the
// hub class requests and the port status bits.
#include "usb_core.h"
#include <quarn/bitops.h>
#include <quarn/usbfs_abi.h>

#define HUB_STATUS_LOCAL_POWER 0x0001
#define HUB_STATUS_OVERCURRENT 0x0002
#define HUB_CHANGE_LOCAL_POWER 0x0001
#define HUB_CHANGE_OVERCURRENT 0x0002

// wHubCharacteristics
#define HUB_CHAR_LPSM 0x0003
#define HUB_CHAR_TTTT 0x0060
#define HUB_CHAR_PORTIND 0x0080

// Indicator selectors and the modes kept per port.
enum { HUB_LED_AUTO = 0, HUB_LED_AMBER, HUB_LED_GREEN, HUB_LED_OFF };
enum hub_led_mode {
	INDICATOR_AUTO = 0,
	INDICATOR_CYCLE,
	INDICATOR_GREEN_BLINK,
	INDICATOR_GREEN_BLINK_OFF,
	INDICATOR_AMBER_BLINK,
	INDICATOR_AMBER_BLINK_OFF,
	INDICATOR_ALT_BLINK,
	INDICATOR_ALT_BLINK_OFF,
};


struct usb_hub_descriptor {
	u8 bDescLength;
	u8 bDescriptorType;
	u8 bNbrPorts;
	u16 wHubCharacteristics;
	u8 bPwrOn2PwrGood; // 2 ms units
	u8 bHubContrCurrent; // mA
	u8 DeviceRemovable[(USB_MAXCHILDREN + 1 + 7) / 8];
	u8 PortPwrCtrlMask[(USB_MAXCHILDREN + 1 + 7) / 8];
} __packed;
static_assert(__builtin_offsetof(struct usb_hub_descriptor, bPwrOn2PwrGood) == 5);

struct usb_port_status {
	u16 wPortStatus;
	u16 wPortChange;
} __packed;

struct usb_hub_status {
	u16 wHubStatus;
	u16 wHubChange;
} __packed;

struct usb_hub {
	struct device *intfdev;
	struct usb_device *hdev;
	struct kref kref;
	struct urb *urb; // the status URB
	u8 (*buffer)[8];
	dma_addr_t buffer_dma;
	union {
		struct usb_hub_status hub;
		struct usb_port_status port;
	} *status; // the reply buffer, under status_mutex
	struct mutex status_mutex;
	int last_error; // asks the thread for a hub reset
	int error_count; // consecutive status-URB errors
	struct list_head event_list; // under the event lock
	// Bit 0 the hub itself, bit n port n; changed atomically.
	unsigned long pending_events[1];
	unsigned long connect_recheck[1];
	unsigned long ports_busy[1];
	struct usb_hub_descriptor *descriptor;
	struct usb_tt tt;
	unsigned int port_budget_mA;
	unsigned int power_limited : 1;
	unsigned int stopping : 1;
	unsigned int gone : 1; // under the event lock
	unsigned int indicators : 1;
	u8 indicator[USB_MAXCHILDREN];
	struct delayed_work leds;
};

// An endpoint's node in the class "usb_endpoint".
struct usb_ep_device {
	struct usb_endpoint_descriptor *desc;
	struct usb_device *udev;
	struct device dev;
	int minor;
};

// A hub request's time-out, milliseconds.
#define USB_STS_TIMEOUT 1000
#define USB_STS_RETRIES 5

EXTERN_C_BEGIN

extern irq_spinlock_t device_state_lock;
extern int old_scheme_first;
extern int use_both_schemes;
extern int blinkenlights;
extern int highspeed_hubs;

extern struct usb_driver hub_driver;
struct usb_hub *hdev_to_hub(struct usb_device *hdev);

// Hub requests (hub.cpp).
int get_port_status(struct usb_device *hdev, int port1, struct usb_port_status *data);
int hub_port_status(struct usb_hub *hub, int port1, u16 *status, u16 *change);
int set_port_feature(struct usb_device *hdev, int port1, int feature);
int clear_port_feature(struct usb_device *hdev, int port1, int feature);
void set_port_led(struct usb_hub *hub, int port1, int selector);
void hub_power_on(struct usb_hub *hub);
void kick_khubd(struct usb_hub *hub);
int hub_port_disable(struct usb_hub *hub, int port1, int set_state);
void hub_port_logical_disconnect(struct usb_hub *hub, int port1);
void usb_hub_events(void);

// Enumeration (enumeration.cpp).
int choose_address(struct usb_device *udev);
void release_address(struct usb_device *udev);
int hub_port_debounce(struct usb_hub *hub, int port1);
int hub_port_reset(struct usb_hub *hub, int port1, struct usb_device *udev, unsigned int delay);
int hub_port_init(struct usb_hub *hub, struct usb_device *udev, int port1, int retry_counter);
void hub_port_connect_change(struct usb_hub *hub, int port1, u16 portstatus, u16 portchange);
int usb_reset_and_verify_device(struct usb_device *udev);
int usb_port_resume(struct usb_device *udev);
int usb_authorize_device(struct usb_device *udev);
int usb_deauthorize_device(struct usb_device *udev);
void usb_root_hub_lost_power(struct usb_device *rhdev);

// Binding (driver.cpp, generic.cpp).
int usb_choose_configuration(struct usb_device *udev);
int usb_external_suspend_device(struct usb_device *udev, pm_message_t msg);
void usb_rebind_intf(struct usb_interface *intf);
extern struct usb_dev_driver usb_generic_driver;
// System sleep of one device, for the in-kernel suites (event: freeze 1,
// suspend 2, hibernate 4).
int usb_system_suspend(struct usb_device *udev, int event);
int usb_system_resume(struct usb_device *udev);

// The device's files (sysfs.cpp).
int usb_create_sysfs_dev_files(struct usb_device *udev);
void usb_remove_sysfs_dev_files(struct usb_device *udev);
int usb_create_ep_files(struct device *parent, struct usb_ep_record *endpoint, struct usb_device *udev);
void usb_remove_ep_files(struct usb_ep_record *endpoint);
extern const struct attribute_group *usb_device_groups[];

EXTERN_C_END
