// The USB device and interface records: creation, references and release,
// the look-ups drivers use, "nousb", and the core's start-up order.
#include "usb_core.h"
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/kobject.h>
#include <quarn/sched.h>
#include <quarn/scatterlist.h>
#include <quarn/slab.h>
#include <quarn/string.h>

namespace {

constinit int nousb; // "nousb" on the command line: no USB at all

int nousb_option(char *)
{
	nousb = 1;
	// Nonzero tells the command-line parser that the option has been handled.
	return 1;
}

// Called by the device model when the last reference goes. The controller reference taken in
// usb_alloc_dev is dropped here, while udev->bus can still be read; the strings may be null, which
// kfree accepts.
void usb_release_dev(struct device *dev)
{
	struct usb_device *udev = to_usb_device(dev);
	usb_destroy_configs(udev);
	usb_put_hcd(bus_to_hcd(udev->bus));
	kfree(udev->product);
	kfree(udev->manufacturer);
	kfree(udev->serial);
	kfree(udev);
}

int usb_dev_uevent(struct device *dev, struct uevent_env *env)
{
	struct usb_device *usb_dev = to_usb_device(dev);
	// Numbers are padded to three digits, so bus 1 gives BUSNUM=001. A nonzero result means the
	// variable did not fit.
	if (add_uevent_var(env, "BUSNUM=%03d", usb_dev->bus->busnum))
		return -ENOMEM;
	if (add_uevent_var(env, "DEVNUM=%03d", usb_dev->devnum))
		return -ENOMEM;
	return 0;
}

void usb_release_interface(struct device *dev)
{
	struct usb_interface *intf = to_usb_interface(dev);
	// The settings are the first of their cache's members.
	auto *intfc = container_of(intf->altsetting, struct usb_intf_cache, altsetting[0]);
	// Only this interface's reference on the cache is dropped; the cache goes with its last
	// holder. It is found through intf->altsetting, so intf must be freed after this.
	kref_put(&intfc->ref, usb_release_interface_cache);
	kfree(intf);
}

// The device's own system-sleep hooks reach the device suspend and resume
// through the bus, so this file stays free of the driver-binding code.
int usb_dev_suspend_as(struct device *dev, int event) { return dev->bus->suspend(dev, pm_message_t{event}); }
int usb_dev_prepare(struct device *) { return 0; }
// This hook cannot return an error, so the result of the resume is discarded.
void usb_dev_complete(struct device *dev) { (void)dev->bus->resume(dev); }
int usb_dev_suspend(struct device *dev) { return usb_dev_suspend_as(dev, PM_EVENT_SUSPEND); }
int usb_dev_resume(struct device *dev) { return dev->bus->resume(dev); }
int usb_dev_freeze(struct device *dev) { return usb_dev_suspend_as(dev, PM_EVENT_FREEZE); }
int usb_dev_poweroff(struct device *dev) { return usb_dev_suspend_as(dev, PM_EVENT_HIBERNATE); }

// Suspend, freeze and poweroff differ only in the event they pass to the bus, and the three ways
// back share one resume.
constinit const struct dev_pm_ops usb_device_pm_ops = {
	.prepare = usb_dev_prepare,
	.complete = usb_dev_complete,
	.suspend = usb_dev_suspend,
	.resume = usb_dev_resume,
	.freeze = usb_dev_freeze,
	.thaw = usb_dev_resume,
	.poweroff = usb_dev_poweroff,
	.restore = usb_dev_resume,
};

void autosuspend_work_fn(struct work_struct *) {} // this system never autosuspends

// Carries the wanted minor into find_interface_fn and the match back out, as the search passes
// just one untyped pointer.
struct find_interface_arg {
	int minor;
	struct usb_interface *interface;
};

int find_interface_fn(struct device *dev, void *data)
{
	auto *arg = static_cast<find_interface_arg *>(data);
	// Must come before the conversion below, which would misread any record that is not an
	// interface.
	if (dev->type != &usb_if_device_type)
		return 0;
	struct usb_interface *intf = to_usb_interface(dev);
	// A minor of -1 marks an interface without one, so a search for -1 finds nothing. Returning 1
	// ends the search.
	if (intf->minor != -1 && intf->minor == arg->minor) {
		arg->interface = intf;
		return 1;
	}
	return 0;
}

} // namespace

__setup("nousb", nousb_option);

extern "C" {

// The address of this type also serves as a tag that tells device records from interface records,
// as in find_interface_fn.
constinit const struct device_type usb_device_type = {
	.name = "usb_device",
	.uevent = usb_dev_uevent,
	.release = usb_release_dev,
	.pm = &usb_device_pm_ops,
};

constinit const struct device_type usb_if_device_type = {
	.name = "usb_interface",
	.release = usb_release_interface,
};

int usb_disabled(void) { return nousb; }
EXPORT_SYMBOL(usb_disabled);

// The new record carries one reference, which the caller gives up with usb_put_dev. Returns null
// if memory or the controller reference cannot be had.
struct usb_device *usb_alloc_dev(struct usb_device *parent, struct usb_bus *bus, unsigned int port1)
{
	auto *dev = static_cast<usb_device *>(kzalloc(sizeof(usb_device), GFP_KERNEL));
	if (!dev)
		return nullptr;
	struct usb_hcd *hcd = usb_get_hcd(bus_to_hcd(bus));
	if (!hcd) {
		// A plain kfree is right only here, before device_initialize. After that the record has to
		// go through its release function.
		kfree(dev);
		return nullptr;
	}

	device_initialize(&dev->dev);
	dev->dev.bus = &usb_bus_type;
	dev->dev.type = &usb_device_type;
	dev->dev.dma_mask = bus->controller->dma_mask;
	dev->state = USB_STATE_ATTACHED;
	atomic_set(&dev->urbnum, 0);

	INIT_LIST_HEAD(&dev->ep0.urb_list);
	dev->ep0.desc.bLength = USB_DT_ENDPOINT_SIZE;
	dev->ep0.desc.bDescriptorType = USB_DT_ENDPOINT;
	// The packet size comes with the device descriptor.
	usb_enable_endpoint(dev, &dev->ep0);
	dev->submit_allowed = 1;

	// A root hub's path is "0"; below it the ports are joined with dots.
	// The bound keeps a too-deep chain from overrunning the field; the
	// hub driver refuses such chains before they get here.
	if (!parent) {
		strlcpy(dev->port_path, "0", sizeof(dev->port_path));
		dev->dev.parent = bus->controller;
		dev_set_name(&dev->dev, "usb%d", bus->busnum);
	} else {
		// Tells a root hub parent by its "0" path. On bus 1, port 2 of the root hub gets path "2"
		// and name "1-2"; port 3 of a hub there gets "2.3" and "1-2.3".
		if (parent->port_path[0] == '0')
			snprintf(dev->port_path, sizeof(dev->port_path), "%d", port1);
		else
			snprintf(dev->port_path, sizeof(dev->port_path), "%s.%d", parent->port_path, port1);
		dev->dev.parent = &parent->dev;
		dev_set_name(&dev->dev, "%d-%s", bus->busnum, dev->port_path);
	}

	dev->port_number = port1;
	dev->bus = bus;
	dev->parent = parent;
	INIT_LIST_HEAD(&dev->open_files);
	mutex_init(&dev->pm_mutex);
	INIT_DELAYED_WORK(&dev->autosuspend, autosuspend_work_fn);
	dev->autosuspend_delay = 0;
	dev->connect_time = jiffies;
	// Starting at minus the current time lets a later reader add jiffies to get the time elapsed;
	// unsigned wrap-around keeps the sum right.
	dev->active_duration = -jiffies;

	if (!parent)
		dev->authorized = 1;
	else {
		dev->authorized = hcd->authorized_default;
		dev->wireless = hcd->wireless;
	}
	return dev;
}

// Returns its argument so that a pointer can be stored and referenced in one expression; null
// passes through.
struct usb_device *usb_get_dev(struct usb_device *dev)
{
	if (dev)
		get_device(&dev->dev);
	return dev;
}
EXPORT_SYMBOL(usb_get_dev);

void usb_put_dev(struct usb_device *dev)
{
	if (dev)
		put_device(&dev->dev);
}
EXPORT_SYMBOL(usb_put_dev);

struct usb_interface *usb_get_intf(struct usb_interface *intf)
{
	if (intf)
		get_device(&intf->dev);
	return intf;
}
EXPORT_SYMBOL(usb_get_intf);

void usb_put_intf(struct usb_interface *intf)
{
	if (intf)
		put_device(&intf->dev);
}
EXPORT_SYMBOL(usb_put_intf);

// Searches by number because interface numbers need not match array positions: with interfaces 0
// and 2, number 2 sits at index 1. No reference is taken, so the caller must keep the
// configuration from going away.
struct usb_interface *usb_ifnum_to_if(const struct usb_device *dev, unsigned int ifnum)
{
	struct usb_config *config = dev->active_config;
	if (!config)
		return nullptr;
	for (int i = 0; i < config->desc.bNumInterfaces; i++)
		if (config->interface[i] && config->interface[i]->cur_altsetting->desc.bInterfaceNumber == ifnum)
			return config->interface[i];
	return nullptr;
}
EXPORT_SYMBOL(usb_ifnum_to_if);

// Setting numbers may likewise differ from array positions, so the array must not be indexed by
// altnum directly.
struct usb_altsetting *usb_altnum_to_altsetting(const struct usb_interface *intf, unsigned int altnum)
{
	for (unsigned int i = 0; i < intf->num_altsetting; i++)
		if (intf->altsetting[i].desc.bAlternateSetting == altnum)
			return &intf->altsetting[i];
	return nullptr;
}
EXPORT_SYMBOL(usb_altnum_to_altsetting);

struct usb_interface *usb_find_interface(struct usb_driver *drv, int minor)
{
	find_interface_arg arg = {minor, nullptr};
	// The search returns the device with a reference held, while the interface itself comes back
	// through arg and stays null without a match.
	struct device *dev = driver_find_device(&drv->drvwrap.driver, nullptr, &arg, find_interface_fn);
	if (dev)
		put_device(dev); // the interface stays bound to the caller's driver
	return arg.interface;
}
EXPORT_SYMBOL(usb_find_interface);

// The lengths are the device's: a descriptor that claims more bytes than
// are left ends the walk, so the caller never reads past the buffer.
int __usb_get_extra_descriptor(unsigned char *buffer, unsigned int size, unsigned char type, void **ptr)
{
	while (size >= sizeof(struct usb_descriptor_header)) {
		auto *header = reinterpret_cast<usb_descriptor_header *>(buffer);
		// A length below 2 cannot even cover the header, and 0 would keep the walk on the same
		// spot forever.
		if (header->bLength < 2) {
			printk(KERN_ERR "%s: bogus descriptor, type %d length %d\n", "usbcore",
			       header->bDescriptorType, header->bLength);
			return -1;
		}
		if (header->bLength > size)
			return -1;
		if (header->bDescriptorType == type) {
			*ptr = header;
			return 0;
		}
		buffer += header->bLength;
		// With 16 bytes holding descriptors of 9 and 7, size goes 16, 7, 0 and the loop ends. On
		// success *ptr points into the caller's buffer; on failure it is left alone.
		size -= header->bLength;
	}
	return -1;
}
EXPORT_SYMBOL(__usb_get_extra_descriptor);

// Returns 1 when the lock was taken here and must be released by the caller, 0 when the caller
// already held it, or a negated error with no lock taken.
int usb_lock_device_for_reset(struct usb_device *udev, const struct usb_interface *iface)
{
	unsigned long jiffies_expire = jiffies + HZ;

	if (udev->state == USB_STATE_NOTATTACHED)
		return -ENODEV;
	if (udev->state == USB_STATE_SUSPENDED)
		return -EHOSTUNREACH;
	if (iface) {
		switch (iface->condition) {
		case USB_INTERFACE_BINDING:
			return 0; // the caller holds the lock already
		case USB_INTERFACE_BOUND:
			break;
		default:
			return -EINTR;
		}
	}

	// Polls and does not block, because whoever holds the lock may be disconnecting this device or
	// unbinding the calling driver, and may be waiting for that driver to finish.
	while (!usb_trylock_device(udev)) {
		// A device lock can be held across a long probe: give up after
		// a second rather than wait behind it.
		if (time_after(jiffies, jiffies_expire))
			return -EBUSY;
		msleep(15);
		// The device can go away, suspend or lose its driver during the sleep, so the checks made
		// before the loop are repeated on each round.
		if (udev->state == USB_STATE_NOTATTACHED)
			return -ENODEV;
		if (udev->state == USB_STATE_SUSPENDED)
			return -EHOSTUNREACH;
		if (iface && iface->condition != USB_INTERFACE_BOUND)
			return -EINTR;
	}
	return 1;
}
EXPORT_SYMBOL(usb_lock_device_for_reset);

int usb_get_current_frame_number(struct usb_device *dev) { return usb_hcd_get_frame_number(dev); }
EXPORT_SYMBOL(usb_get_current_frame_number);

// Returns the CPU address and stores the controller's address in *dma. Both, with the same size,
// are needed again for usb_buffer_free.
void *usb_buffer_alloc(struct usb_device *dev, size_t size, gfp_t mem_flags, dma_addr_t *dma)
{
	if (!dev || !dev->bus)
		return nullptr;
	return hcd_buffer_alloc(dev->bus, size, mem_flags, dma);
}
EXPORT_SYMBOL(usb_buffer_alloc);

void usb_buffer_free(struct usb_device *dev, size_t size, void *addr, dma_addr_t dma)
{
	if (!dev || !dev->bus || !addr)
		return;
	hcd_buffer_free(dev->bus, size, addr, dma);
}
EXPORT_SYMBOL(usb_buffer_free);

int usb_buffer_map_sg(const struct usb_device *dev, int is_in, struct scatterlist *sg, int nents)
{
	struct usb_bus *bus;
	struct device *controller;
	// The controller does the DMA, so its mask decides whether mapping is possible. The
	// assignments rely on the tests running left to right, each pointer being checked before it is
	// followed.
	if (!dev || !(bus = dev->bus) || !(controller = bus->controller) || !controller->dma_mask)
		return -1;
	// May return fewer entries than nents, as neighbours can be merged, and 0 if mapping failed.
	// Callers must therefore treat both 0 and the -1 above as failure.
	return dma_map_sg(controller, sg, nents, is_in ? DMA_FROM_DEVICE : DMA_TO_DEVICE);
}
EXPORT_SYMBOL(usb_buffer_map_sg);

void usb_buffer_unmap_sg(const struct usb_device *dev, int is_in, struct scatterlist *sg, int n_hw_ents)
{
	struct usb_bus *bus;
	struct device *controller;
	if (!dev || !(bus = dev->bus) || !(controller = bus->controller) || !controller->dma_mask)
		return;
	// The direction must be the one used for mapping, so is_in has to match the earlier
	// usb_buffer_map_sg call.
	dma_unmap_sg(controller, sg, n_hw_ents, is_in ? DMA_FROM_DEVICE : DMA_TO_DEVICE);
}
EXPORT_SYMBOL(usb_buffer_unmap_sg);

// Initialised statically, so it can be taken before any start-up code has run.
constinit struct mutex usbfs_mutex = __MUTEX_INITIALIZER(usbfs_mutex);
EXPORT_SYMBOL(usbfs_mutex);

} // extern "C"
