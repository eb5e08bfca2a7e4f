// A device node per endpoint, in the class "usb_endpoint", with the
// endpoint descriptor's fields as attributes.
#include "hub.h"
#include <quarn/cdev.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/idr.h>
#include <quarn/kernel.h>
#include <asm/page.h>
#include <quarn/slab.h>
#include <quarn/string.h>

namespace {

// The product is 262144. It is both the size of the reserved region and the exclusive upper limit
// for a minor, so the reserve and the release must use the same value.
constexpr int MAX_ENDPOINT_MINORS = 64 * 128 * 32;

// The class and its region live while some endpoint device does.
struct ep_device_class {
	struct kref kref;
	struct dev_class *cls;
	u32 devt;
};
constinit struct ep_device_class *ep_class;
constinit DEFINE_MUTEX(ep_class_mutex); // ep_class and its count
constinit DEFINE_IDR(endpoint_idr);
constinit DEFINE_MUTEX(endpoint_mutex); // the minors

struct usb_ep_device *to_ep_device(struct device *dev) { return container_of(dev, struct usb_ep_device, dev); }

// Makes one show function per raw descriptor byte. The field argument must be a member name of the
// endpoint descriptor, as it forms both the function's name and the access.
#define usb_ep_attr(field, fmt)                                                                \
	ssize_t show_ep_##field(struct device *dev, struct device_attribute *, char *buf)      \
	{                                                                                      \
		return snprintf(buf, PAGE_SIZE, fmt, to_ep_device(dev)->desc->field);          \
	}
usb_ep_attr(bLength, "%02x\n")
usb_ep_attr(bEndpointAddress, "%02x\n")
usb_ep_attr(bmAttributes, "%02x\n")
usb_ep_attr(bInterval, "%02x\n")

ssize_t show_ep_wMaxPacketSize(struct device *dev, struct device_attribute *, char *buf)
{
	// The low 11 bits hold the packet size; the bits above them count extra transactions per
	// microframe. 0x1400 is thus shown as 0400, that is 1024 bytes.
	return snprintf(buf, PAGE_SIZE, "%04x\n", to_ep_device(dev)->desc->wMaxPacketSize & 0x07ff);
}

ssize_t show_ep_type(struct device *dev, struct device_attribute *, char *buf)
{
	const char *type = "unknown";
	switch (to_ep_device(dev)->desc->bmAttributes & USB_ENDPOINT_XFERTYPE_MASK) {
	case USB_ENDPOINT_XFER_CONTROL:
		type = "Control";
		break;
	case USB_ENDPOINT_XFER_ISOC:
		type = "Isoc";
		break;
	case USB_ENDPOINT_XFER_BULK:
		type = "Bulk";
		break;
	case USB_ENDPOINT_XFER_INT:
		type = "Interrupt";
		break;
	}
	return snprintf(buf, PAGE_SIZE, "%s\n", type);
}

// Turns bInterval into time. The switch gives a count of 125 us microframes at high speed or of 1
// ms frames otherwise, and the count is then scaled to microseconds. A high speed interrupt
// endpoint with bInterval 4 gives 8 * 125 = 1000, shown as "1ms"; with 3 it gives "500us".
ssize_t show_ep_interval(struct device *dev, struct device_attribute *, char *buf)
{
	struct usb_ep_device *ep = to_ep_device(dev);
	bool high = ep->udev->speed == USB_SPEED_HIGH;
	bool in = ep->desc->bEndpointAddress & USB_DIR_IN;
	unsigned int b = ep->desc->bInterval;
	unsigned int interval = 0;
	switch (ep->desc->bmAttributes & USB_ENDPOINT_XFERTYPE_MASK) {
	case USB_ENDPOINT_XFER_CONTROL:
		if (high)
			interval = b;
		break;
	case USB_ENDPOINT_XFER_ISOC:
		// Here bInterval is an exponent: the period is 2^(b-1). Zero is handled apart because b -
		// 1 would wrap, and the cap of 16 keeps the shift at 15 or less.
		interval = b ? 1u << (min(b, 16u) - 1) : 0;
		break;
	case USB_ENDPOINT_XFER_BULK:
		// For high speed bulk OUT, as for high speed control, bInterval is a plain count of
		// microframes. Other bulk endpoints keep 0 and show "0ms".
		if (high && !in)
			interval = b;
		break;
	case USB_ENDPOINT_XFER_INT:
		// At low and full speed the value is already in frames, so bInterval 10 becomes "10ms".
		interval = high ? (b ? 1u << (min(b, 16u) - 1) : 0) : b;
		break;
	}
	interval *= high ? 125 : 1000;
	char unit = 'u';
	// Whole milliseconds are shown as such, and zero counts as whole.
	if (interval % 1000 == 0) {
		unit = 'm';
		interval /= 1000;
	}
	return snprintf(buf, PAGE_SIZE, "%d%cs\n", interval, unit);
}

ssize_t show_ep_direction(struct device *dev, struct device_attribute *, char *buf)
{
	struct usb_ep_device *ep = to_ep_device(dev);
	const char *direction;
	// The type is tested before the address, since the direction bit says nothing about a control
	// endpoint.
	if ((ep->desc->bmAttributes & USB_ENDPOINT_XFERTYPE_MASK) == USB_ENDPOINT_XFER_CONTROL)
		direction = "both";
	else if (ep->desc->bEndpointAddress & USB_DIR_IN)
		direction = "in";
	else
		direction = "out";
	return snprintf(buf, PAGE_SIZE, "%s\n", direction);
}

struct device_attribute ep_attr_bLength = __ATTR(bLength, 0444, show_ep_bLength, nullptr);
struct device_attribute ep_attr_bEndpointAddress = __ATTR(bEndpointAddress, 0444, show_ep_bEndpointAddress, nullptr);
struct device_attribute ep_attr_bmAttributes = __ATTR(bmAttributes, 0444, show_ep_bmAttributes, nullptr);
struct device_attribute ep_attr_bInterval = __ATTR(bInterval, 0444, show_ep_bInterval, nullptr);
struct device_attribute ep_attr_wMaxPacketSize = __ATTR(wMaxPacketSize, 0444, show_ep_wMaxPacketSize, nullptr);
struct device_attribute ep_attr_interval = __ATTR(interval, 0444, show_ep_interval, nullptr);
struct device_attribute ep_attr_type = __ATTR(type, 0444, show_ep_type, nullptr);
struct device_attribute ep_attr_direction = __ATTR(direction, 0444, show_ep_direction, nullptr);

// The null entry ends the list. A new attribute has to be added here as well as defined above, or
// it gets no file.
struct attribute *ep_dev_attrs[] = {
	&ep_attr_bLength.attr,	 &ep_attr_bEndpointAddress.attr, &ep_attr_bmAttributes.attr, &ep_attr_bInterval.attr,
	&ep_attr_wMaxPacketSize.attr, &ep_attr_interval.attr,	 &ep_attr_type.attr,	     &ep_attr_direction.attr,
	nullptr,
};
const struct attribute_group ep_dev_attr_grp = {.name = nullptr, .is_visible = nullptr, .attrs = ep_dev_attrs};
const struct attribute_group *ep_dev_groups[] = {&ep_dev_attr_grp, nullptr};

// Each success takes one reference, which a later destroy_endpoint_class must give back. The first
// caller builds the class and the region; later ones only count up.
int init_endpoint_class(void)
{
	mutex_guard guard(ep_class_mutex);
	if (ep_class) {
		kref_get(&ep_class->kref);
		return 0;
	}
	auto *c = static_cast<ep_device_class *>(kzalloc(sizeof(ep_device_class), GFP_KERNEL));
	if (!c)
		return -ENOMEM;
	kref_init(&c->kref);
	c->cls = class_create(nullptr, "usb_endpoint");
	// class_create reports failure as an encoded error pointer, not as null.
	if (IS_ERR(c->cls)) {
		int result = PTR_ERR(c->cls);
		kfree(c);
		return result;
	}
	if (int result = alloc_chrdev_region(&c->devt, 0, MAX_ENDPOINT_MINORS, "usb_endpoint"); result) {
		printk(KERN_ERR "usbcore: unable to get a dynamic major for usb endpoints\n");
		class_destroy(c->cls);
		kfree(c);
		return result;
	}
	// Published only when both the class and the region exist, so a failed attempt leaves ep_class
	// null and the next caller starts afresh.
	ep_class = c;
	return 0;
}

// Runs inside the kref_put of destroy_endpoint_class, with ep_class_mutex already held, so it must
// not take that mutex. Clearing ep_class lets the next init_endpoint_class build a new one.
void release_endpoint_class(struct kref *kref)
{
	auto *c = container_of(kref, struct ep_device_class, kref);
	unregister_chrdev_region(c->devt, MAX_ENDPOINT_MINORS);
	class_destroy(c->cls);
	kfree(c);
	ep_class = nullptr;
}

void destroy_endpoint_class(void)
{
	mutex_guard guard(ep_class_mutex);
	if (ep_class)
		kref_put(&ep_class->kref, release_endpoint_class);
}

int endpoint_get_minor(struct usb_ep_device *ep_dev)
{
	mutex_guard guard(endpoint_mutex);
	// This preallocation may sleep, which a mutex permits and a spinlock would not. It returns 0
	// when memory is short.
	if (!idr_pre_get(&endpoint_idr, GFP_KERNEL))
		return -ENOMEM;
	int id;
	if (idr_get_new(&endpoint_idr, ep_dev, &id) < 0 || id >= MAX_ENDPOINT_MINORS) {
		if (id >= MAX_ENDPOINT_MINORS)
			idr_remove(&endpoint_idr, id);
		return -ENOMEM;
	}
	ep_dev->minor = id;
	return 0;
}

void endpoint_free_minor(struct usb_ep_device *ep_dev)
{
	mutex_guard guard(endpoint_mutex);
	idr_remove(&endpoint_idr, ep_dev->minor);
}

// Called when the last reference goes. The minor is held until then, so it can't pass to another
// endpoint while someone still has this device; it is freed first because it is read from ep_dev.
void ep_device_release(struct device *dev)
{
	struct usb_ep_device *ep_dev = to_ep_device(dev);
	endpoint_free_minor(ep_dev);
	kfree(ep_dev);
}

} // namespace

extern "C" {

// Creates the node, for example "usbdev1.4_ep81", and a link "ep_81" to it in the parent's
// directory. On success the endpoint keeps one class reference, returned in usb_remove_ep_files;
// each failure path gives it back here.
int usb_create_ep_files(struct device *parent, struct usb_ep_record *endpoint, struct usb_device *udev)
{
	char name[8], node[BUS_ID_SIZE];
	snprintf(node, sizeof(node), "usbdev%d.%d_ep%02x", udev->bus->busnum, udev->devnum,
		 endpoint->desc.bEndpointAddress);
	int retval = init_endpoint_class();
	if (retval)
		return retval;
	auto *ep_dev = static_cast<usb_ep_device *>(kzalloc(sizeof(usb_ep_device), GFP_KERNEL));
	if (!ep_dev) {
		destroy_endpoint_class();
		return -ENOMEM;
	}
	if (endpoint_get_minor(ep_dev)) {
		dev_printk(KERN_ERR, parent, "can not allocate minor number for %s\n", node);
		// Plain kfree is right only up to device_initialize. From there on the structure is
		// reference counted and has to go through put_device.
		kfree(ep_dev);
		destroy_endpoint_class();
		return -ENOMEM;
	}
	ep_dev->desc = &endpoint->desc;
	ep_dev->udev = udev;
	device_initialize(&ep_dev->dev);
	ep_dev->dev.groups = ep_dev_groups;
	// ep_class can be read without its mutex, because the reference taken above keeps it alive.
	ep_dev->dev.devt = MKDEV(MAJOR(ep_class->devt), ep_dev->minor);
	ep_dev->dev.cls = ep_class->cls;
	ep_dev->dev.parent = parent;
	ep_dev->dev.release = ep_device_release;
	dev_set_name(&ep_dev->dev, "%s", node);
	if ((retval = device_add(&ep_dev->dev)) != 0)
		goto error;
	snprintf(name, sizeof(name), "ep_%02x", endpoint->desc.bEndpointAddress);
	if ((retval = sysfs_create_link(&parent->kobj, &ep_dev->dev.kobj, name)) != 0) {
		device_del(&ep_dev->dev);
		goto error;
	}
	// Set only after full success, so usb_remove_ep_files does nothing for an endpoint whose
	// creation failed.
	endpoint->ep_dev = ep_dev;
	return 0;
error:
	put_device(&ep_dev->dev); // its release frees the minor
	destroy_endpoint_class();
	return retval;
}

void usb_remove_ep_files(struct usb_ep_record *endpoint)
{
	struct usb_ep_device *ep_dev = endpoint->ep_dev;
	if (!ep_dev)
		return;
	char name[8];
	snprintf(name, sizeof(name), "ep_%02x", endpoint->desc.bEndpointAddress);
	// The link goes first: the parent is reached through ep_dev, which may be freed once the
	// device is unregistered.
	sysfs_remove_link(&ep_dev->dev.parent->kobj, name);
	device_unregister(&ep_dev->dev);
	endpoint->ep_dev = nullptr;
	destroy_endpoint_class();
}

} // extern "C"
