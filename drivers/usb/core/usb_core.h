/*
 * Declares the interface between the USB core's own source files: device records, configurations,
 * URB traffic, driver binding, enumeration, endpoints and the start-up steps. Apart from one
 * inline helper it holds no code, so what it fixes is signatures, linkage and which results a
 * caller has to look at. The functions that take a device work on a shared struct usb_device,
 * while those for URB traffic take the urb, the bus or the usb_hcd instead.
 */
#pragma once
// What the USB core's files share among themselves.
#include <quarn/usb.h>
#include <quarn/usb_hcd.h>
#include <quarn/pci.h> // dev_printk
#include <quarn/printk.h>

// Returns "s" for every count but 1, zero included, so a message reads "0 ports", "1 port", "2
// ports". Both results are literals and need no freeing.
static inline const char *plural(int n) { return n == 1 ? "" : "s"; }

// C linkage leaves parameter types out of the symbol name, so a definition that drifts from its
// declaration here can still link. Defining files should include this header to let the compiler
// compare the two.
EXTERN_C_BEGIN

extern const struct device_type usb_device_type;
extern const struct device_type usb_if_device_type;

// Records (usb.cpp).
struct usb_device *usb_alloc_dev(struct usb_device *parent, struct usb_bus *bus, unsigned int port);
[[nodiscard]] int usb_init(void);
void usb_exit(void);

// Configurations (config.cpp).
[[nodiscard]] int usb_read_configs(struct usb_device *dev);
void usb_destroy_configs(struct usb_device *dev);
// Has the shape of a kref release callback: it is handed just the embedded counter and has to work
// back to the object around it.
void usb_release_interface_cache(struct kref *ref);

// Messages (message.cpp).
int usb_get_device_descriptor(struct usb_device *dev, unsigned int size);
char *usb_cache_string(struct usb_device *udev, int index);

// The host-controller framework's side of URB traffic.
[[nodiscard]] int usb_hcd_submit_urb(struct urb *urb, gfp_t mem_flags);
int usb_hcd_unlink_urb(struct urb *urb, int status);
int usb_hcd_get_frame_number(struct usb_device *udev);
[[nodiscard]] int hcd_buffer_create(struct usb_hcd *hcd);
void hcd_buffer_destroy(struct usb_hcd *hcd);
// Returns the CPU address and hands the device's address back through dma. The caller keeps both,
// and the size, because hcd_buffer_free takes all three.
void *hcd_buffer_alloc(struct usb_bus *bus, size_t size, gfp_t mem_flags, dma_addr_t *dma);
void hcd_buffer_free(struct usb_bus *bus, size_t size, void *addr, dma_addr_t dma);
// Woken whenever a URB that a kill waits for is given back.
extern wait_queue_head_t usb_kill_urb_queue;

void usb_hcd_flush_endpoint(struct usb_device *udev, struct usb_ep_record *ep);
void usb_hcd_disable_endpoint(struct usb_device *udev, struct usb_ep_record *ep);
void usb_hcd_synchronize_unlinks(struct usb_device *udev);
bool usb_hcd_root_port_lost(struct usb_device *udev);
[[nodiscard]] int hcd_bus_suspend(struct usb_device *rhdev);
[[nodiscard]] int hcd_bus_resume(struct usb_device *rhdev);
extern struct list_head usb_bus_list;
// Being a mutex, it may sleep and cannot be taken from an interrupt or under a spinlock.
extern struct mutex usb_bus_list_lock;

// Binding (driver_match.cpp, quirks.cpp).
const struct usb_id_entry *usb_match_dynamic_id(struct usb_interface *intf, struct usb_driver *drv);
ssize_t usb_store_new_id(struct usb_dynids *dynids, struct device_driver *driver, const char *buf, size_t count);
int usb_uevent(struct device *dev, struct uevent_env *env);
void usb_detect_quirks(struct usb_device *udev);

// Enumeration, hubs and notifications, which the framework calls.
[[nodiscard]] int usb_new_device(struct usb_device *udev);
// Takes the address of the caller's pointer, so the slot that holds the device can be changed as
// well.
void usb_disconnect(struct usb_device **pdev);
void usb_set_device_state(struct usb_device *udev, enum usb_device_state new_state);
void usb_hub_kick(struct usb_device *hdev);
void usb_notify_add_device(struct usb_device *udev);
void usb_notify_remove_device(struct usb_device *udev);
void usb_notify_add_bus(struct usb_bus *ubus);
void usb_notify_remove_bus(struct usb_bus *ubus);
[[nodiscard]] int usb_external_resume_device(struct usb_device *udev);

// Endpoints of a device (enable puts the record in the device's tables).
void usb_enable_endpoint(struct usb_device *dev, struct usb_ep_record *ep);
void usb_enable_interface(struct usb_device *dev, struct usb_interface *intf);
// Takes an endpoint address where enabling takes the record itself.
void usb_disable_endpoint(struct usb_device *dev, unsigned int epaddr);
void usb_disable_interface(struct usb_device *dev, struct usb_interface *intf);
void usb_disable_device(struct usb_device *dev, int skip_ep0);
void usb_ep0_reinit(struct usb_device *dev);

// Configurations (configuration.cpp); -1 unconfigures.
int usb_set_configuration(struct usb_device *dev, int configuration);

// An interface's attributes and files.
extern const struct attribute_group *usb_interface_groups[];
void usb_create_sysfs_intf_files(struct usb_interface *intf);
void usb_remove_sysfs_intf_files(struct usb_interface *intf);

// The core's start-up steps owned by other parts of the stack, in order.
[[nodiscard]] int usb_major_init(void);
// Every init or register step in this group has a void counterpart, so a start-up that fails half
// way can undo the finished steps in reverse.
void usb_major_cleanup(void);
[[nodiscard]] int usb_host_init(void);
void usb_host_cleanup(void);
[[nodiscard]] int usbfs_init(void);
void usbfs_cleanup(void);
[[nodiscard]] int usb_devio_init(void);
void usb_devio_cleanup(void);
[[nodiscard]] int usbfs_driver_register(void);
void usbfs_driver_deregister(void);
void usbfs_touch_devices(void);
[[nodiscard]] int usb_hub_init(void);
void usb_hub_cleanup(void);
[[nodiscard]] int usb_generic_register(void);
void usb_generic_deregister(void);

extern struct workqueue_struct *ksuspend_usb_wq;

EXTERN_C_END
