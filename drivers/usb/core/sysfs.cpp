// The attributes of USB devices and interfaces, a device's raw
// descriptors as one binary file, and "persist".
#include "hub.h"
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <asm/page.h>
#include <quarn/string.h>

namespace {

// "descriptors": the device descriptor and each configuration in full.
constexpr size_t descriptors_size = 18 + 65535;

// The device attribute handlers receive the generic struct device embedded in the usb_device and
// get back to the outer structure through this; the interface handlers further down use
// to_usb_interface instead.
struct usb_device *dev_of(struct device *dev) { return to_usb_device(dev); }

// Attributes of the active configuration print nothing without one.
#define usb_actconfig_attr(field, fmt, expr)                                                   \
	ssize_t show_##field(struct device *dev, struct device_attribute *, char *buf)         \
	{                                                                                      \
		struct usb_config *actconfig = dev_of(dev)->active_config;                     \
		if (!actconfig)                                                                \
			return 0;                                                              \
		return snprintf(buf, PAGE_SIZE, fmt, expr);                                    \
	}

// The last argument may name actconfig because the macro pastes it into a function where that
// local exists. bMaxPower is stored in units of 2 mA, so a value of 50 prints as 100mA.
usb_actconfig_attr(bNumInterfaces, "%2d\n", actconfig->desc.bNumInterfaces)
usb_actconfig_attr(bmAttributes, "%2x\n", actconfig->desc.bmAttributes)
usb_actconfig_attr(bMaxPower, "%3dmA\n", actconfig->desc.bMaxPower * 2)

ssize_t show_configuration_string(struct device *dev, struct device_attribute *, char *buf)
{
	// The pointer is read once into a local, so the test and the print work on the same
	// configuration.
	struct usb_config *actconfig = dev_of(dev)->active_config;
	if (!actconfig || !actconfig->string)
		return 0;
	return snprintf(buf, PAGE_SIZE, "%s\n", actconfig->string);
}

ssize_t show_bConfigurationValue(struct device *dev, struct device_attribute *, char *buf)
{
	struct usb_config *actconfig = dev_of(dev)->active_config;
	if (!actconfig)
		return 0;
	return snprintf(buf, PAGE_SIZE, "%u\n", actconfig->desc.bConfigurationValue);
}

// Selects a configuration by its number. Values from -1 to 255 are passed on and anything else is
// refused before the device is locked. Success returns count, which tells the writer that the
// whole input was taken.
ssize_t set_bConfigurationValue(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct usb_device *udev = dev_of(dev);
	int config, value;
	if (sscanf(buf, "%d", &config) != 1 || config < -1 || config > 255)
		return -EINVAL;
	// The device lock is held across the change, so it cannot interleave with an authorization
	// change from set_authorized, which takes the same lock.
	usb_lock_device(udev);
	value = usb_set_configuration(udev, config);
	usb_unlock_device(udev);
	return value < 0 ? value : (ssize_t)count;
}

#define usb_string_attr(name)                                                                  \
	ssize_t show_##name(struct device *dev, struct device_attribute *, char *buf)          \
	{                                                                                      \
		struct usb_device *udev = dev_of(dev);                                         \
		return udev->name ? snprintf(buf, PAGE_SIZE, "%s\n", udev->name) : 0;          \
	}
// The three names are both fields of usb_device and the suffixes of the generated show functions,
// so the DEVICE_ATTR lines below depend on them.
usb_string_attr(product)
usb_string_attr(manufacturer)
usb_string_attr(serial)

#define usb_descriptor_attr(field, fmt)                                                        \
	ssize_t show_##field(struct device *dev, struct device_attribute *, char *buf)         \
	{                                                                                      \
		return snprintf(buf, PAGE_SIZE, fmt, dev_of(dev)->descriptor.field);           \
	}
usb_descriptor_attr(idVendor, "%04x\n")
usb_descriptor_attr(idProduct, "%04x\n")
usb_descriptor_attr(bcdDevice, "%04x\n")
usb_descriptor_attr(bDeviceClass, "%02x\n")
usb_descriptor_attr(bDeviceSubClass, "%02x\n")
usb_descriptor_attr(bDeviceProtocol, "%02x\n")
usb_descriptor_attr(bNumConfigurations, "%d\n")
usb_descriptor_attr(bMaxPacketSize0, "%d\n")

ssize_t show_speed(struct device *dev, struct device_attribute *, char *buf)
{
	const char *speed;
	switch (dev_of(dev)->speed) {
	case USB_SPEED_LOW:
		speed = "1.5";
		break;
	// A speed not yet known is shown as full speed, sharing that case; "unknown" appears only for
	// values not listed here. The figures are megabits per second.
	case USB_SPEED_UNKNOWN:
	case USB_SPEED_FULL:
		speed = "12";
		break;
	case USB_SPEED_HIGH:
		speed = "480";
		break;
	default:
		speed = "unknown";
	}
	return snprintf(buf, PAGE_SIZE, "%s\n", speed);
}

ssize_t show_urbnum(struct device *dev, struct device_attribute *, char *buf)
{
	// The counter is atomic and read without the device lock, so the number is a snapshot.
	return snprintf(buf, PAGE_SIZE, "%d\n", atomic_read(&dev_of(dev)->urbnum));
}
ssize_t show_busnum(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%d\n", dev_of(dev)->bus->busnum);
}
ssize_t show_devnum(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%d\n", dev_of(dev)->devnum);
}
ssize_t show_maxchild(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%d\n", dev_of(dev)->maxchild);
}
ssize_t show_version(struct device *dev, struct device_attribute *, char *buf)
{
	// The version is binary-coded decimal, hence the hexadecimal formats: 0x0210 prints as "
	// 2.10", with the major part padded to two places.
	u16 bcd = dev_of(dev)->descriptor.bcdUSB;
	return snprintf(buf, PAGE_SIZE, "%2x.%02x\n", bcd >> 8, bcd & 0xff);
}
ssize_t show_quirks(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "0x%x\n", dev_of(dev)->quirks);
}

ssize_t show_authorized(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%u\n", dev_of(dev)->authorized);
}

// Zero withdraws authorization and any other number grants it. A negative result from either call
// goes back to the writer; otherwise the whole input counts as consumed.
ssize_t set_authorized(struct device *dev, struct device_attribute *, const char *buf, size_t size)
{
	struct usb_device *udev = dev_of(dev);
	unsigned int val;
	if (sscanf(buf, "%u\n", &val) != 1)
		return -EINVAL;
	usb_lock_device(udev);
	int result = val ? usb_authorize_device(udev) : usb_deauthorize_device(udev);
	usb_unlock_device(udev);
	return result < 0 ? result : (ssize_t)size;
}

// Each DEVICE_ATTR line defines a dev_attr_ object with the file's name, mode and handlers. It
// creates no file by itself: that takes an entry in one of the attribute lists below or an
// explicit create call.
DEVICE_ATTR(configuration, 0444, show_configuration_string, nullptr);
DEVICE_ATTR(bNumInterfaces, 0444, show_bNumInterfaces, nullptr);
// Mode 0644 goes with having a store handler: only the owner may write, while everyone may read.
DEVICE_ATTR(bConfigurationValue, 0644, show_bConfigurationValue, set_bConfigurationValue);
DEVICE_ATTR(bmAttributes, 0444, show_bmAttributes, nullptr);
DEVICE_ATTR(bMaxPower, 0444, show_bMaxPower, nullptr);
DEVICE_ATTR(urbnum, 0444, show_urbnum, nullptr);
DEVICE_ATTR(idVendor, 0444, show_idVendor, nullptr);
DEVICE_ATTR(idProduct, 0444, show_idProduct, nullptr);
DEVICE_ATTR(bcdDevice, 0444, show_bcdDevice, nullptr);
DEVICE_ATTR(bDeviceClass, 0444, show_bDeviceClass, nullptr);
DEVICE_ATTR(bDeviceSubClass, 0444, show_bDeviceSubClass, nullptr);
DEVICE_ATTR(bDeviceProtocol, 0444, show_bDeviceProtocol, nullptr);
DEVICE_ATTR(bNumConfigurations, 0444, show_bNumConfigurations, nullptr);
DEVICE_ATTR(bMaxPacketSize0, 0444, show_bMaxPacketSize0, nullptr);
DEVICE_ATTR(speed, 0444, show_speed, nullptr);
DEVICE_ATTR(busnum, 0444, show_busnum, nullptr);
DEVICE_ATTR(devnum, 0444, show_devnum, nullptr);
DEVICE_ATTR(maxchild, 0444, show_maxchild, nullptr);
DEVICE_ATTR(version, 0444, show_version, nullptr);
DEVICE_ATTR(quirks, 0444, show_quirks, nullptr);
DEVICE_ATTR(authorized, 0644, show_authorized, set_authorized);
DEVICE_ATTR(manufacturer, 0444, show_manufacturer, nullptr);
DEVICE_ATTR(product, 0444, show_product, nullptr);
DEVICE_ATTR(serial, 0444, show_serial, nullptr);

// The files a device has regardless of its strings. The closing nullptr ends the list, so new
// entries go before it. persist is absent because it is added separately, and not for hubs.
struct attribute *dev_attrs[] = {
	&dev_attr_configuration.attr, &dev_attr_bNumInterfaces.attr, &dev_attr_bConfigurationValue.attr,
	&dev_attr_bmAttributes.attr,  &dev_attr_bMaxPower.attr,	     &dev_attr_urbnum.attr,
	&dev_attr_idVendor.attr,      &dev_attr_idProduct.attr,	     &dev_attr_bcdDevice.attr,
	&dev_attr_bDeviceClass.attr,  &dev_attr_bDeviceSubClass.attr, &dev_attr_bDeviceProtocol.attr,
	&dev_attr_bNumConfigurations.attr, &dev_attr_bMaxPacketSize0.attr, &dev_attr_speed.attr,
	&dev_attr_busnum.attr,	      &dev_attr_devnum.attr,	     &dev_attr_maxchild.attr,
	&dev_attr_version.attr,	      &dev_attr_quirks.attr,	     &dev_attr_authorized.attr,
	nullptr,
};
// Without a group name the files appear directly in the device's directory, and without is_visible
// each one is created.
const struct attribute_group dev_attr_grp = {.name = nullptr, .is_visible = nullptr, .attrs = dev_attrs};

// The strings exist only when the device has them.
struct attribute *dev_string_attrs[] = {&dev_attr_manufacturer.attr, &dev_attr_product.attr, &dev_attr_serial.attr,
					nullptr};
// Called for each attribute when the group is created; returning 0 leaves the file out, and
// a->mode keeps its normal permissions. The strings must therefore be read before the group is
// registered.
u16 dev_string_attrs_are_visible(struct kobject *kobj, struct attribute *a, int)
{
	struct usb_device *udev = to_usb_device(kobj_to_dev(kobj));
	if (a == &dev_attr_manufacturer.attr)
		return udev->manufacturer ? a->mode : 0;
	if (a == &dev_attr_product.attr)
		return udev->product ? a->mode : 0;
	// Reached for whatever is left, which is the serial number alone as long as the list has three
	// entries. Another string would need its own test above.
	return udev->serial ? a->mode : 0;
}
const struct attribute_group dev_string_attr_grp = {
	.name = nullptr, .is_visible = dev_string_attrs_are_visible, .attrs = dev_string_attrs};

// Any offset, any length: the descriptors read back as the device sent
// them, the configurations after the device descriptor.
ssize_t read_descriptors(struct kobject *kobj, struct bin_attribute *, char *buf, loff_t off, size_t count)
{
	struct usb_device *udev = to_usb_device(kobj_to_dev(kobj));
	size_t nleft = count;
	// The first source is the device descriptor held inside usb_device. From the second round on,
	// the raw configuration blocks take its place.
	size_t srclen = sizeof(struct usb_device_descriptor);
	const char *src = reinterpret_cast<const char *>(&udev->descriptor);
	// Round -1 stands for the device descriptor and 0 upwards for the configurations. Example:
	// offset 20, count 100, and one configuration of 32 bytes. The 18-byte device descriptor is
	// skipped, leaving offset 2; then 30 bytes are copied and 30 is returned.
	for (int cfgno = -1; cfgno < udev->descriptor.bNumConfigurations && nleft > 0; ++cfgno) {
		if (cfgno >= 0) {
			// Missing raw data ends the read early, and what was copied so far is still returned.
			if (!udev->configs || !udev->raw_descriptors || !udev->raw_descriptors[cfgno])
				break;
			src = reinterpret_cast<const char *>(udev->raw_descriptors[cfgno]);
			srclen = udev->configs[cfgno].desc.wTotalLength;
		}
		if (off < (loff_t)srclen) {
			// Copies the smaller of the room left and the rest of this block. Afterwards off is 0,
			// because the following block is read from its beginning.
			size_t n = min(nleft, srclen - (size_t)off);
			memcpy(buf, src + off, n);
			nleft -= n;
			buf += n;
			off = 0;
		} else
			off -= srclen;
	}
	// Reading past the last descriptor gives 0, which the reader sees as end of file.
	return count - nleft;
}

// Binary attribute, so reads arrive with an offset and are not limited to one formatted page of
// text. It is read-only and is created by hand in usb_create_sysfs_dev_files.
struct bin_attribute dev_bin_attr_descriptors = {
	.attr = {"descriptors", nullptr, 0444},
	.size = descriptors_size,
	.private_data = nullptr,
	.read = read_descriptors,
	.write = nullptr,
	.mmap = nullptr,
};

ssize_t show_persist(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%d\n", dev_of(dev)->persist);
}

// Decides whether the device is to keep its identity across a loss of bus power. Hubs have no such
// file, and the class test refuses them here as well.
ssize_t set_persist(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct usb_device *udev = dev_of(dev);
	int value;
	// Hubs are always persistent.
	if (udev->descriptor.bDeviceClass == USB_CLASS_HUB)
		return -EPERM;
	if (sscanf(buf, "%d", &value) != 1)
		return -EINVAL;
	mutex_lock(&udev->pm_mutex);
	// Any nonzero number is stored as 1, so writing 5 reads back as 1. The power-management mutex
	// keeps the flag from changing under code that holds it.
	udev->persist = value != 0;
	mutex_unlock(&udev->pm_mutex);
	return count;
}
// Not listed in dev_attrs: usb_create_sysfs_dev_files puts it in the "power" group.
DEVICE_ATTR(persist, 0644, show_persist, set_persist);

// ---- Interfaces ----

#define usb_intf_attr(field, fmt)                                                              \
	ssize_t show_##field(struct device *dev, struct device_attribute *, char *buf)         \
	{                                                                                      \
		return snprintf(buf, PAGE_SIZE, fmt, to_usb_interface(dev)->cur_altsetting->desc.field); \
	}
// These read cur_altsetting at the moment of the read, so the values follow a change of alternate
// setting without the files being recreated.
usb_intf_attr(bInterfaceNumber, "%02x\n")
usb_intf_attr(bAlternateSetting, "%2d\n")
usb_intf_attr(bNumEndpoints, "%02x\n")
usb_intf_attr(bInterfaceClass, "%02x\n")
usb_intf_attr(bInterfaceSubClass, "%02x\n")
usb_intf_attr(bInterfaceProtocol, "%02x\n")

ssize_t show_interface_string(struct device *dev, struct device_attribute *, char *buf)
{
	// Filled in by usb_create_sysfs_intf_files, and possibly null for another alternate setting,
	// which then reads as empty.
	const char *string = to_usb_interface(dev)->cur_altsetting->string;
	return string ? snprintf(buf, PAGE_SIZE, "%s\n", string) : 0;
}

// Builds the string that module aliases are matched against, so field order, upper case and widths
// must stay exactly as they are. A device 1234:ABCD, release 0x0100, class 0, with an interface of
// class 3, subclass 1, protocol 2, gives "usb:v1234pABCDd0100dc00dsc00dp00ic03isc01ip02".
ssize_t show_modalias(struct device *dev, struct device_attribute *, char *buf)
{
	struct usb_interface *intf = to_usb_interface(dev);
	const auto &d = interface_to_usbdev(intf)->descriptor;
	const auto &alt = intf->cur_altsetting->desc;
	return snprintf(buf, PAGE_SIZE, "usb:v%04Xp%04Xd%04Xdc%02Xdsc%02Xdp%02Xic%02Xisc%02Xip%02X\n", d.idVendor,
			d.idProduct, d.bcdDevice, d.bDeviceClass, d.bDeviceSubClass, d.bDeviceProtocol, alt.bInterfaceClass,
			alt.bInterfaceSubClass, alt.bInterfaceProtocol);
}

// The generated functions follow intf_assoc without testing it. They rely on
// intf_assoc_attrs_are_visible, which keeps the files from existing when the interface has no
// association.
#define usb_iad_attr(field, fmt)                                                               \
	ssize_t show_iad_##field(struct device *dev, struct device_attribute *, char *buf)     \
	{                                                                                      \
		return snprintf(buf, PAGE_SIZE, fmt, to_usb_interface(dev)->intf_assoc->field); \
	}
usb_iad_attr(bFirstInterface, "%02x\n")
usb_iad_attr(bInterfaceCount, "%02d\n")
usb_iad_attr(bFunctionClass, "%02x\n")
usb_iad_attr(bFunctionSubClass, "%02x\n")
usb_iad_attr(bFunctionProtocol, "%02x\n")

DEVICE_ATTR(bInterfaceNumber, 0444, show_bInterfaceNumber, nullptr);
DEVICE_ATTR(bAlternateSetting, 0444, show_bAlternateSetting, nullptr);
DEVICE_ATTR(bNumEndpoints, 0444, show_bNumEndpoints, nullptr);
DEVICE_ATTR(bInterfaceClass, 0444, show_bInterfaceClass, nullptr);
DEVICE_ATTR(bInterfaceSubClass, 0444, show_bInterfaceSubClass, nullptr);
DEVICE_ATTR(bInterfaceProtocol, 0444, show_bInterfaceProtocol, nullptr);
DEVICE_ATTR(modalias, 0444, show_modalias, nullptr);
// Left out of intf_attrs because it exists only for settings with a string;
// usb_create_sysfs_intf_files adds it.
DEVICE_ATTR(interface, 0444, show_interface_string, nullptr);
// The iad_ prefix keeps the association's files apart from the interface's own in the same
// directory.
DEVICE_ATTR(iad_bFirstInterface, 0444, show_iad_bFirstInterface, nullptr);
DEVICE_ATTR(iad_bInterfaceCount, 0444, show_iad_bInterfaceCount, nullptr);
DEVICE_ATTR(iad_bFunctionClass, 0444, show_iad_bFunctionClass, nullptr);
DEVICE_ATTR(iad_bFunctionSubClass, 0444, show_iad_bFunctionSubClass, nullptr);
DEVICE_ATTR(iad_bFunctionProtocol, 0444, show_iad_bFunctionProtocol, nullptr);

// Files that suit any interface; each can be answered from its current setting and its device
// alone.
struct attribute *intf_attrs[] = {
	&dev_attr_bInterfaceNumber.attr,  &dev_attr_bAlternateSetting.attr,  &dev_attr_bNumEndpoints.attr,
	&dev_attr_bInterfaceClass.attr,	  &dev_attr_bInterfaceSubClass.attr, &dev_attr_bInterfaceProtocol.attr,
	&dev_attr_modalias.attr,	  nullptr,
};
const struct attribute_group intf_attr_grp = {.name = nullptr, .is_visible = nullptr, .attrs = intf_attrs};

struct attribute *intf_assoc_attrs[] = {
	&dev_attr_iad_bFirstInterface.attr, &dev_attr_iad_bInterfaceCount.attr, &dev_attr_iad_bFunctionClass.attr,
	&dev_attr_iad_bFunctionSubClass.attr, &dev_attr_iad_bFunctionProtocol.attr, nullptr,
};
// One answer for the whole group: an interface either belongs to an association and shows all five
// files, or shows none.
u16 intf_assoc_attrs_are_visible(struct kobject *kobj, struct attribute *a, int)
{
	return to_usb_interface(kobj_to_dev(kobj))->intf_assoc ? a->mode : 0;
}
const struct attribute_group intf_assoc_attr_grp = {
	.name = nullptr, .is_visible = intf_assoc_attrs_are_visible, .attrs = intf_assoc_attrs};

} // namespace

extern "C" {

// Null-terminated lists of groups, visible outside this namespace so that registration code can
// attach them to devices and interfaces. Files that need more than a visibility test are made by
// the functions below.
const struct attribute_group *usb_device_groups[] = {&dev_attr_grp, &dev_string_attr_grp, nullptr};
const struct attribute_group *usb_interface_groups[] = {&intf_attr_grp, &intf_assoc_attr_grp, nullptr};

// Adds the files the groups do not cover: the raw descriptors, persist for anything but a hub, and
// those of endpoint 0. Either all are made and 0 is returned, or the earlier ones are removed
// again and the error is returned.
int usb_create_sysfs_dev_files(struct usb_device *udev)
{
	struct device *dev = &udev->dev;
	int retval = device_create_bin_file(dev, &dev_bin_attr_descriptors);
	if (retval)
		return retval;
	if (udev->descriptor.bDeviceClass != USB_CLASS_HUB) {
		retval = sysfs_add_file_to_group(&dev->kobj, &dev_attr_persist.attr, "power");
		if (retval)
			goto error;
	}
	retval = usb_create_ep_files(dev, &udev->ep0, udev);
	if (retval == 0)
		return 0;
	// Repeats the hub test from above, since persist was added only for other devices; then falls
	// through to remove the descriptors file as well.
	if (udev->descriptor.bDeviceClass != USB_CLASS_HUB)
		sysfs_remove_file_from_group(&dev->kobj, &dev_attr_persist.attr, "power");
error:
	device_remove_bin_file(dev, &dev_bin_attr_descriptors);
	return retval;
}

// Undoes usb_create_sysfs_dev_files in reverse order. The hub test must stay the same in both, or
// a file would be left behind or one that was never made be removed.
void usb_remove_sysfs_dev_files(struct usb_device *udev)
{
	struct device *dev = &udev->dev;
	usb_remove_ep_files(&udev->ep0);
	if (udev->descriptor.bDeviceClass != USB_CLASS_HUB)
		sysfs_remove_file_from_group(&dev->kobj, &dev_attr_persist.attr, "power");
	device_remove_bin_file(dev, &dev_bin_attr_descriptors);
}

// Best effort: an interface works without its files.
void usb_create_sysfs_intf_files(struct usb_interface *intf)
{
	struct usb_device *udev = interface_to_usbdev(intf);
	struct usb_altsetting *alt = intf->cur_altsetting;
	// The flag makes a second call harmless, and an interface on its way out gets no new files.
	if (intf->sysfs_files_created || intf->unregistering)
		return;
	// The string is fetched from the device once and kept in the setting, so later calls for the
	// same setting reuse it.
	if (!alt->string && alt->desc.iInterface)
		alt->string = usb_cache_string(udev, alt->desc.iInterface);
	if (alt->string)
		(void)device_create_file(&intf->dev, &dev_attr_interface);
	// The endpoint files belong to the current alternate setting. Before that setting changes they
	// must be removed, and made anew afterwards.
	for (int i = 0; i < alt->desc.bNumEndpoints; ++i)
		(void)usb_create_ep_files(&intf->dev, &alt->endpoint[i], udev);
	intf->sysfs_files_created = 1;
}

void usb_remove_sysfs_intf_files(struct usb_interface *intf)
{
	// Looks up the current setting again rather than remembering the one used at creation, so this
	// must run while cur_altsetting is still the same; otherwise the wrong endpoints would be
	// visited.
	struct usb_altsetting *alt = intf->cur_altsetting;
	if (!intf->sysfs_files_created)
		return;
	for (int i = 0; i < alt->desc.bNumEndpoints; ++i)
		usb_remove_ep_files(&alt->endpoint[i]);
	device_remove_file(&intf->dev, &dev_attr_interface);
	// Clearing the flag lets usb_create_sysfs_intf_files build the files again, for instance for a
	// new alternate setting.
	intf->sysfs_files_created = 0;
}

} // extern "C"
