// usbfs's "devices" file: every device of every bus with its
// descriptors, one letter-tagged line each, and a poll that wakes on
// connects and disconnects.
#include "devices.h"
#include <quarn/atomic.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/kernel.h>
#include <quarn/poll.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/wait.h>

namespace {

constexpr size_t text_size = 8192;
// Once p is past the soft end no new setting or endpoint is begun, which leaves room for the line
// in progress and the truncation mark.
constexpr size_t text_slack = 256; // no section starts this close to the end

constinit atomic_t event_count = ATOMIC_INIT(0);
constinit DECLARE_WAIT_QUEUE_HEAD(device_event);

// Class codes with the short names shown in the listing, padded to five columns there. Codes not
// in the table appear as "unk.".
struct class_name {
	int cls;
	const char *name;
};
constexpr class_name class_names[] = {
	{0x00, ">ifc"}, {0x01, "audio"}, {0x02, "comm."}, {0x03, "HID"},   {0x05, "PID"},   {0x06, "still"},
	{0x07, "print"}, {0x08, "stor."}, {0x09, "hub"},  {0x0a, "data"}, {0x0b, "scard"}, {0x0d, "c-sec"},
	{0x0e, "video"}, {0xfe, "app."},  {0xff, "vend."},
};

// Lines appended to a bounded buffer; full() once past the soft end.
struct text {
	// p always points at the terminating zero and stays below end, so end - p is at least 1.
	char *p;
	char *soft_end;
	char *end;
	bool full() const { return p > soft_end; }
	__printf(2, 3) void add(const char *fmt, ...)
	{
		va_list args;
		va_start(args, fmt);
		int n = vsnprintf(p, (size_t)(end - p), fmt, args);
		va_end(args);
		// vsnprintf returns the length the whole line needed, not what was written. With 50 bytes
		// left, an 80-character line moves p by 49, onto the terminator; without the cap p would
		// pass end.
		p += min((size_t)n, (size_t)(end - p) - 1);
	}
};

const char *speed_name(enum usb_device_speed speed)
{
	switch (speed) {
	case USB_SPEED_LOW:
		return "1.5";
	case USB_SPEED_UNKNOWN:
	case USB_SPEED_FULL:
		return "12 ";
	case USB_SPEED_HIGH:
		return "480";
	default:
		return "?? ";
	}
}

// 2^(bInterval - 1), with the exponent kept in 0..15: a device's 0 or
// 255 must not become a shift past the word.
unsigned int power_interval(unsigned int binterval)
{
	unsigned int shift = binterval ? binterval - 1 : 0;
	return 1u << (shift < 15 ? shift : 15);
}

void dump_endpoint(text &t, enum usb_device_speed speed, const struct usb_endpoint_descriptor *desc)
{
	bool high = speed == USB_SPEED_HIGH;
	char dir = (desc->bEndpointAddress & USB_DIR_IN) ? 'I' : 'O';
	unsigned int mult = 1;
	// At high speed bits 11 and 12 give the extra transactions per microframe: 0x0c00 has one
	// extra, so mult is 2 and the line shows 1024 * 2 = 2048.
	if (high && ((desc->wMaxPacketSize >> 11) & 3) == 1)
		mult = 2;
	else if (high && ((desc->wMaxPacketSize >> 11) & 3) == 2)
		mult = 3;
	const char *type;
	unsigned int interval;
	switch (desc->bmAttributes & USB_ENDPOINT_XFERTYPE_MASK) {
	case USB_ENDPOINT_XFER_CONTROL:
		type = "Ctrl";
		interval = high ? desc->bInterval : 0;
		// Control endpoints carry data both ways, so the direction bit is replaced by 'B'.
		dir = 'B';
		break;
	case USB_ENDPOINT_XFER_ISOC:
		type = "Isoc";
		interval = power_interval(desc->bInterval);
		break;
	case USB_ENDPOINT_XFER_BULK:
		type = "Bulk";
		// High-speed bulk OUT is the one bulk case where bInterval is used, as a NAK rate; the
		// others print 0.
		interval = high && dir == 'O' ? desc->bInterval : 0;
		break;
	default:
		type = "Int.";
		interval = high ? power_interval(desc->bInterval) : desc->bInterval;
		break;
	}
	// The count is in microframes at high speed and in frames otherwise. An interrupt endpoint
	// with bInterval 4 at high speed gives 8 * 125 = 1000 us, printed as 1ms; bInterval 1 stays
	// 125us.
	interval *= high ? 125 : 1000;
	char unit = 'u';
	if (interval % 1000 == 0) {
		unit = 'm';
		interval /= 1000;
	}
	t.add("E:  Ad=%02x(%c) Atr=%02x(%-4s) MxPS=%4d Ivl=%d%cs\n", desc->bEndpointAddress, dir, desc->bmAttributes,
	      type, (desc->wMaxPacketSize & 0x7ff) * mult, interval, unit);
}

void dump_interface(text &t, enum usb_device_speed speed, struct usb_altsetting *alt, struct usb_interface *intf)
{
	const char *driver = "";
	bool active = false;
	// Without an interface object the driver field stays empty, while "(none)" means the interface
	// exists but has no driver bound.
	if (intf) {
		driver = intf->dev.driver ? intf->dev.driver->name : "(none)";
		active = alt == intf->cur_altsetting;
	}
	const struct usb_interface_descriptor *d = &alt->desc;
	t.add("I:%c If#=%2d Alt=%2d #EPs=%2d Cls=%02x(%-5s) Sub=%02x Prot=%02x Driver=%s\n", active ? '*' : ' ',
	      d->bInterfaceNumber, d->bAlternateSetting, d->bNumEndpoints, d->bInterfaceClass,
	      usbfs_class_name(d->bInterfaceClass), d->bInterfaceSubClass, d->bInterfaceProtocol, driver);
	for (unsigned int e = 0; e < d->bNumEndpoints && !t.full(); e++)
		dump_endpoint(t, speed, &alt->endpoint[e].desc);
}

void dump_config(text &t, enum usb_device_speed speed, struct usb_config *config, bool active)
{
	const struct usb_config_descriptor *c = &config->desc;
	t.add("C:%c #Ifs=%2d Cfg#=%2d Atr=%02x MxPwr=%3dmA\n", active ? '*' : ' ', c->bNumInterfaces,
	      c->bConfigurationValue, c->bmAttributes, c->bMaxPower * 2);
	for (int i = 0; i < USB_MAXIADS && config->intf_assoc[i]; i++) {
		const struct usb_interface_assoc_descriptor *a = config->intf_assoc[i];
		t.add("A:  FirstIf#=%2d IfCount=%2d Cls=%02x(%-5s) Sub=%02x Prot=%02x\n", a->bFirstInterface,
		      a->bInterfaceCount, a->bFunctionClass, usbfs_class_name(a->bFunctionClass), a->bFunctionSubClass,
		      a->bFunctionProtocol);
	}
	for (unsigned int i = 0; i < c->bNumInterfaces && i < USB_MAXINTERFACES; i++) {
		struct usb_intf_cache *cache = config->intf_cache[i];
		// The same index i selects cache and interface, because usb_set_configuration fills
		// interface[] in the order of intf_cache[]. A slot whose allocation failed is null and is
		// passed over.
		for (unsigned int j = 0; cache && j < cache->num_altsetting; j++) {
			if (t.full())
				return;
			dump_interface(t, speed, &cache->altsetting[j], config->interface[i]);
		}
	}
}

void dump_descriptors(text &t, struct usb_device *dev)
{
	const struct usb_device_descriptor *d = &dev->descriptor;
	// Versions are binary-coded decimal, so printing the bytes in hex gives the usual form: 0x0110
	// becomes 1.10.
	t.add("D:  Ver=%2x.%02x Cls=%02x(%-5s) Sub=%02x Prot=%02x MxPS=%2d #Cfgs=%3d\n", d->bcdUSB >> 8, d->bcdUSB & 0xff,
	      d->bDeviceClass, usbfs_class_name(d->bDeviceClass), d->bDeviceSubClass, d->bDeviceProtocol,
	      d->bMaxPacketSize0, d->bNumConfigurations);
	t.add("P:  Vendor=%04x ProdID=%04x Rev=%2x.%02x\n", d->idVendor, d->idProduct, d->bcdDevice >> 8,
	      d->bcdDevice & 0xff);
	if (t.full())
		return;
	// Each string is cut at 100 characters, so no device can use up the buffer with its names.
	if (dev->manufacturer)
		t.add("S:  Manufacturer=%.100s\n", dev->manufacturer);
	if (dev->product)
		t.add("S:  Product=%.100s\n", dev->product);
	if (dev->serial)
		t.add("S:  SerialNumber=%.100s\n", dev->serial);
	for (unsigned int i = 0; dev->configs && i < d->bNumConfigurations; i++) {
		if (t.full())
			return;
		dump_config(t, dev->speed, &dev->configs[i], &dev->configs[i] == dev->active_config);
	}
}

// Copies the part of the device's text past the skip; false on a fault.
bool copy_text(struct usbfs_dump_cursor *cur, const char *text, size_t length, ssize_t *total)
{
	// skip is how much of the listing lies before the file position. At position 300 with texts of
	// 200 and 250 bytes, the first is passed over and leaves 100; the second is copied from its
	// byte 100 on.
	if ((loff_t)length <= cur->skip) {
		cur->skip -= (loff_t)length;
		return true;
	}
	size_t n = min(length - (size_t)cur->skip, cur->nbytes);
	if (copy_to(cur->buf, text + cur->skip, n))
		return false;
	cur->buf = cur->buf.at(n);
	cur->nbytes -= n;
	*cur->offset += (loff_t)n;
	*total += (ssize_t)n;
	// Once a text has been reached, all later ones are copied from their beginning.
	cur->skip = 0;
	return true;
}

// The children in port order; a fault ends them, a lack of memory the
// whole read.
ssize_t dump_children(struct usbfs_dump_cursor *cur, struct usb_device *dev, struct usb_bus *bus, int level,
		      ssize_t total)
{
	int count = 0;
	for (int i = 0; i < dev->maxchild && i < USB_MAXCHILDREN; i++) {
		struct usb_device *child = dev->children[i];
		if (!child)
			continue;
		// The caller holds the parent's lock, so locks are taken from the root hub downwards.
		usb_lock_device(child);
		ssize_t ret = usbfs_dump_device(cur, child, bus, level + 1, i, ++count);
		usb_unlock_device(child);
		if (ret == -EFAULT)
			return total;
		if (ret < 0) {
			// Bytes already copied are returned as a count, which hides the error from the levels
			// above. The flag tells them to stop, since going on would leave a gap in the listing.
			cur->out_of_memory = true;
			return total ? total : ret;
		}
		total += ret;
		if (cur->out_of_memory)
			break;
	}
	return total;
}

ssize_t usbfs_devices_read(struct file *file, char *buf, size_t nbytes, loff_t *ppos)
{
	if (*ppos < 0)
		return -EINVAL;
	if (nbytes == 0)
		return 0;
	if (!access_ok(buf, nbytes))
		return -EFAULT;
	// skip is a copy of the starting position, while the offset pointer moves on as bytes are
	// copied, so the next read continues where this one ended.
	struct usbfs_dump_cursor cur = {user_out<char>(buf), nbytes, *ppos, ppos, false};
	ssize_t total = 0;
	// The lock keeps the list of buses from changing during the whole walk; each root hub is
	// locked inside it.
	mutex_lock(&usb_bus_list_lock);
	struct usb_bus *bus;
	list_for_each_entry(bus, &usb_bus_list, bus_list) {
		if (!bus->root_hub)
			continue;
		usb_lock_device(bus->root_hub);
		ssize_t ret = usbfs_dump_device(&cur, bus->root_hub, bus, 0, 0, 0);
		usb_unlock_device(bus->root_hub);
		if (ret < 0) {
			// Running out of memory after some output gives a short read, and the next read can
			// carry on from there. Only with nothing copied is the error returned.
			total = ret == -ENOMEM && total ? total : ret;
			break;
		}
		total += ret;
		if (cur.out_of_memory)
			break;
	}
	mutex_unlock(&usb_bus_list_lock);
	return total;
}

// The event count a file saw at its last poll.
struct devices_poll_state {
	// This is only compared for equality, so a wrapping counter does no harm.
	unsigned int last_event;
};

unsigned int usbfs_devices_poll(struct file *file, struct poll_table_struct *wait)
{
	auto *st = static_cast<struct devices_poll_state *>(file->private_data);
	unsigned int event = (unsigned int)atomic_read(&event_count);
	lock_kernel();
	unsigned int mask = 0;
	// The first poll on an open file reports readable at once and records the current count
	// without waiting. If the allocation fails, the next poll is treated as the first again.
	if (!st) {
		st = static_cast<struct devices_poll_state *>(kmalloc(sizeof(*st), GFP_KERNEL));
		if (st) {
			st->last_event = event;
			file->private_data = st;
		}
		mask = POLLIN;
	} else {
		if (file->f_mode & FILE_MODE_READ)
			poll_wait(file, &device_event, wait);
		// The count is read again after joining the wait queue, so an event arriving in between is
		// seen here or wakes the poller. Storing it below means one event is reported by one poll.
		event = (unsigned int)atomic_read(&event_count);
		if (st->last_event != event)
			mask |= POLLIN;
		st->last_event = event;
	}
	unlock_kernel();
	return mask;
}

int usbfs_devices_open(struct inode *, struct file *file)
{
	file->private_data = nullptr;
	return 0;
}

int usbfs_devices_release(struct inode *, struct file *file)
{
	// Null when the file was never polled, which kfree accepts.
	kfree(file->private_data);
	file->private_data = nullptr;
	return 0;
}

loff_t usbfs_devices_lseek(struct file *file, loff_t offset, int whence)
{
	loff_t ret = -EINVAL;
	lock_kernel();
	// Positions are set from the start or the current place; seeking from the end stays -EINVAL,
	// as the listing's length is not known in advance.
	if (whence == 0)
		ret = file->f_pos = offset;
	else if (whence == 1)
		ret = file->f_pos += offset;
	unlock_kernel();
	return ret;
}

} // namespace

const struct file_operations usbfs_devices_file_operations = {
	.llseek = usbfs_devices_lseek,
	.read = usbfs_devices_read,
	.poll = usbfs_devices_poll,
	.open = usbfs_devices_open,
	.release = usbfs_devices_release,
};

extern "C" {

const char *usbfs_class_name(int cls)
{
	for (const auto &c : class_names)
		if (c.cls == cls)
			return c.name;
	return "unk.";
}

size_t usbfs_device_lines(char *buf, size_t size, struct usb_device *dev, struct usb_bus *bus, int level,
			  int index, int count)
{
	// size must be larger than text_slack, or the soft end would fall before the buffer.
	text t = {buf, buf + size - text_slack, buf + size};
	buf[0] = 0;
	int parent = dev->parent && dev->parent->devnum > 0 ? dev->parent->devnum : 0;
	t.add("\nT:  Bus=%2.2d Lev=%2.2d Prnt=%2.2d Port=%2.2d Cnt=%2.2d Dev#=%3d Spd=%3s MxCh=%2d\n", bus->busnum,
	      level, parent, index, count, dev->devnum, speed_name(dev->speed), dev->maxchild);
	if (level == 0) {
		int max = dev->speed == USB_SPEED_HIGH ? 800 : 900;
		// Adding max / 2 rounds the percentage to the nearest whole: 125 of 900 gives 12950 / 900
		// = 14, where plain division would show 13.
		t.add("B:  Alloc=%3d/%3d us (%2d%%), #Int=%3d, #Iso=%3d\n", bus->periodic_bandwidth, max,
		      (100 * bus->periodic_bandwidth + max / 2) / max, bus->bandwidth_int_reqs, bus->bandwidth_isoc_reqs);
	}
	dump_descriptors(t, dev);
	if (t.full())
		t.add("(truncated)\n");
	return (size_t)(t.p - buf);
}

ssize_t usbfs_dump_device(struct usbfs_dump_cursor *cur, struct usb_device *dev, struct usb_bus *bus, int level,
			  int index, int count)
{
	// The caller holds dev's lock. A full output buffer ends the walk without formatting more
	// text, and the level limit bounds the recursion through dump_children.
	if (cur->nbytes == 0 || level > USB_MAXLEVEL)
		return 0;
	auto *buf = static_cast<char *>(kmalloc(text_size, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	size_t length = usbfs_device_lines(buf, text_size, dev, bus, level, index, count);
	ssize_t total = 0;
	bool copied = copy_text(cur, buf, length, &total);
	// The text is freed before going down to the children, so only one such buffer is held however
	// deep the tree is.
	kfree(buf);
	if (!copied)
		return -EFAULT;
	return dump_children(cur, dev, bus, level, total);
}

void usbfs_note_event(void)
{
	// The count is raised before the wake-up, so that a woken poller finds it changed.
	atomic_inc(&event_count);
	wake_up(&device_event);
}

} // extern "C"
