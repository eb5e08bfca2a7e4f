// The host-controller framework: controllers and their buses, the URB
// queues of endpoints, DMA mapping of transfer buffers, giveback, and the
// emulated root hub that answers standard requests itself and passes
// hub-class ones to the driver.
#include "usb_core.h"
#include <quarn/bitops.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/utsname.h>
#include <asm/irqflags.h>
#include <asm/page.h>

extern "C" {
constinit LIST_HEAD(usb_bus_list);
constinit unsigned long usb_hcds_loaded;
EXPORT_SYMBOL(usb_hcds_loaded);
constinit DEFINE_MUTEX(usb_bus_list_lock); // bus numbers and the bus list
constinit DECLARE_WAIT_QUEUE_HEAD(usb_kill_urb_queue);
}

namespace {

constinit unsigned long busmap; // bus numbers in use; bit 0 never
constinit struct dev_class *usb_host_class;
// The status URB and the root-hub flags; the root-hub timer and the
// controller's interrupt take it.
constinit irq_spinlock_t hcd_root_hub_lock = __IRQ_SPIN_LOCK_UNLOCKED(hcd_root_hub_lock);
// Every endpoint's URB queue; drivers link and unlink in their interrupt.
constinit irq_spinlock_t hcd_urb_list_lock = __IRQ_SPIN_LOCK_UNLOCKED(hcd_urb_list_lock);
// Keeps a device alive while an unlink is being started.
constinit irq_spinlock_t hcd_urb_unlink_lock = __IRQ_SPIN_LOCK_UNLOCKED(hcd_urb_unlink_lock);

// Having no parent is what marks a root hub. The test sends its URBs to the emulation below
// instead of the driver's queue, and keeps them out of DMA mapping.
bool is_root_hub(struct usb_device *udev) { return !udev->parent; }

// ---- The emulated root hub ----

constexpr u8 usb2_rh_dev_descriptor[18] = {
	0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x00, 0x40, 0, 0, 0x02, 0x00, 0, 0, 0x03, 0x02, 0x01, 0x01,
};
constexpr u8 usb11_rh_dev_descriptor[18] = {
	0x12, 0x01, 0x10, 0x01, 0x09, 0x00, 0x00, 0x40, 0, 0, 0x01, 0x00, 0, 0, 0x03, 0x02, 0x01, 0x01,
};
constexpr u8 hs_rh_config_descriptor[25] = {
	0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xc0, 0x00, // configuration
	0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00, // interface
	0x07, 0x05, 0x81, 0x03, 0x04, 0x00, 0x0c,	      // status endpoint: 2^11 microframes
};
constexpr u8 fs_rh_config_descriptor[25] = {
	0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xc0, 0x00, 0x09, 0x04, 0x00, 0x00,
	0x01, 0x09, 0x00, 0x00, 0x00, 0x07, 0x05, 0x81, 0x03, 0x02, 0x00, 0xff,
};

// Keeps the last two decimal digits, one per nibble: 26 becomes 0x26, and 126 becomes 0x26 as
// well.
u8 bin2bcd(unsigned int v) { return ((v / 10) % 10) << 4 | v % 10; }

// The root hub's device release: the system's major and minor release
// numbers in binary-coded decimal.
u16 release_bcd(void)
{
	// A release that starts "2.6." gives 0x0206 and "3.10" gives 0x0310. Parsing stops at the
	// first character after the minor number that is not a digit.
	const char *r = init_uts_ns.name.release;
	unsigned int major = 0, minor = 0;
	while (*r >= '0' && *r <= '9')
		major = major * 10 + (*r++ - '0');
	if (*r == '.')
		for (++r; *r >= '0' && *r <= '9';)
			minor = minor * 10 + (*r++ - '0');
	return bin2bcd(major) << 8 | bin2bcd(minor);
}

// A root-hub string descriptor into data (room len): byte 0 is the whole
// string's length, then the characters as 16-bit units while they fit.
unsigned int rh_string(int id, struct usb_hcd *hcd, u8 *data, unsigned int len)
{
	static constexpr u8 langids[4] = {4, USB_DT_STRING, 0x09, 0x04};
	// At most 99 characters fit, so the length byte written below, twice the character count plus
	// 2, is at most 200 and cannot overflow.
	char buf[100];
	if (id == 0) {
		len = min(len, 4u);
		memcpy(data, langids, len);
		return len;
	} else if (id == 1)
		strlcpy(buf, hcd->self.bus_name, sizeof(buf));
	else if (id == 2)
		strlcpy(buf, hcd->product_desc, sizeof(buf));
	else
		snprintf(buf, sizeof(buf), "%s %s %s", init_uts_ns.name.sysname, init_uts_ns.name.release,
			 hcd->driver->description);

	// Handled apart because len - 2 is unsigned and would wrap for 0 or 1. Even a one-byte read
	// learns the whole string's length and can ask again with enough room.
	if (len <= 2) {
		if (len >= 1)
			data[0] = 2 * (strlen(buf) + 1);
		if (len == 2)
			data[1] = USB_DT_STRING;
		return len;
	}
	data[0] = 2 * (strlen(buf) + 1);
	data[1] = USB_DT_STRING;
	unsigned int n = 0, room = len - 2;
	const char *s = buf;
	for (; *s && room > 1; room -= 2, n += 2) {
		data[2 + n] = *s++;
		data[3 + n] = 0;
	}
	// An odd room leaves space for half a unit. With "abc" and len 5 the loop stores 'a' and 0,
	// this stores 'b', and 5 is returned, while data[0] says 8.
	if (*s && room == 1)
		data[2 + n++] = *s;
	return 2 + n;
}

bool may_wakeup(struct device *dev) { return dev->power.can_wakeup && dev->power.should_wakeup; }

// Gives back a root-hub URB with status, the lock dropped around the
// completion but interrupts kept off, as a controller's completion runs.
void rh_giveback(struct usb_hcd *hcd, struct urb *urb, int status)
{
	// The caller holds hcd_root_hub_lock with interrupts off. The URB leaves its queue before the
	// completion runs, so the completion may submit it again; that submission takes the lock
	// itself, which is why the lock is dropped here.
	usb_hcd_unlink_urb_from_ep(hcd, urb);
	spin_unlock_irqs_off(&hcd_root_hub_lock);
	usb_hcd_giveback_urb(hcd, urb, status);
	spin_lock_irqs_off(&hcd_root_hub_lock);
}

// Answers a control request to the root hub at once.
int rh_call_control(struct usb_hcd *hcd, struct urb *urb)
{
	u8 tbuf[256];
	const u8 *bufp = tbuf;
	unsigned int len = 0;
	int status = 0;
	bool patch_wakeup = false, patch_protocol = false;
	struct usb_device *rhdev = hcd->self.root_hub;

	{
		unsigned long flags;
		spin_lock_irqsave(&hcd_root_hub_lock, flags);
		// A refusal here is returned to the submitter and no completion runs. Once the URB is
		// linked, this function returns 0 and each outcome, a stall included, reaches the
		// submitter through the giveback.
		status = usb_hcd_link_urb_to_ep(hcd, urb);
		spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
		if (status)
			return status;
	}
	urb->hc_private = hcd; // queued

	auto *cmd = reinterpret_cast<usb_ctrlrequest *>(urb->setup);
	// The request type is the high byte and the request the low one: bRequestType 0x80 with
	// bRequest 6 gives 0x8006.
	u16 typeReq = cmd->bRequestType << 8 | cmd->bRequest;
	u16 wValue = cmd->wValue, wIndex = cmd->wIndex, wLength = cmd->wLength;

	if (wLength > urb->buffer_length)
		goto error;
	urb->actual_bytes = 0;

	switch (typeReq) {
	case 0x8000: // device GET_STATUS
		tbuf[0] = 1 << USB_DEVICE_SELF_POWERED | (may_wakeup(&rhdev->dev) ? 1 << USB_DEVICE_REMOTE_WAKEUP : 0);
		tbuf[1] = 0;
		len = 2;
		break;
	case 0x0001: // device CLEAR_FEATURE
		if (wValue != USB_DEVICE_REMOTE_WAKEUP)
			goto error;
		rhdev->dev.power.should_wakeup = 0;
		break;
	case 0x0003: // device SET_FEATURE
		if (!rhdev->dev.power.can_wakeup || wValue != USB_DEVICE_REMOTE_WAKEUP)
			goto error;
		rhdev->dev.power.should_wakeup = 1;
		break;
	case 0x8008: // GET_CONFIGURATION
		tbuf[0] = 1;
		len = 1;
		[[fallthrough]];
	case 0x0009: // SET_CONFIGURATION
		break;
	case 0x8006: // GET_DESCRIPTOR
		switch (wValue & 0xff00) {
		case USB_DT_DEVICE << 8:
			if (hcd->driver->flags & HCD_USB2)
				memcpy(tbuf, usb2_rh_dev_descriptor, 18);
			else if (hcd->driver->flags & HCD_USB11)
				memcpy(tbuf, usb11_rh_dev_descriptor, 18);
			else
				goto error;
			tbuf[8] = USB_ROOT_HUB_VENDOR_ID & 0xff;
			tbuf[9] = USB_ROOT_HUB_VENDOR_ID >> 8;
			tbuf[12] = release_bcd() & 0xff;
			tbuf[13] = release_bcd() >> 8;
			len = 18;
			// Only noted here, because the change is made in the caller's buffer after the copy
			// and only if the read reaches that byte.
			patch_protocol = hcd->integrated_tt;
			break;
		case USB_DT_CONFIG << 8:
			// bufp points straight at a constant table, so the wake-up bit cannot be set in it; it
			// is set in the caller's copy instead.
			bufp = hcd->driver->flags & HCD_USB2 ? hs_rh_config_descriptor : fs_rh_config_descriptor;
			len = 25;
			patch_wakeup = rhdev->dev.power.can_wakeup;
			break;
		case USB_DT_STRING << 8:
			// The low byte is the string's index; rh_string knows 0 to 3, and a higher one stalls.
			if ((wValue & 0xff) >= 4)
				goto error;
			len = rh_string(wValue & 0xff, hcd, tbuf, min_t(unsigned int, wLength, sizeof(tbuf)));
			break;
		default:
			goto error;
		}
		break;
	case 0x800a: // GET_INTERFACE
		tbuf[0] = 0;
		len = 1;
		[[fallthrough]];
	case 0x000b: // SET_INTERFACE
		break;
	case 0x0005: // SET_ADDRESS: the root hub keeps address 1
		break;
	case 0x8100: // interface GET_STATUS
		tbuf[0] = tbuf[1] = 0;
		len = 2;
		[[fallthrough]];
	case 0x0101: // interface CLEAR_FEATURE
	case 0x0103: // interface SET_FEATURE
		break;
	default:
		// Hub-class requests are the driver's.
		switch (typeReq) {
		// These requests return data, and their reply length is fixed before the driver fills
		// tbuf. For other hub-class requests len stays 0 and nothing is copied back.
		case 0xa000:
		case 0xa300:
			len = 4;
			break;
		case 0xa006:
			len = 15;
			break;
		}
		status = hcd->driver->hub_control(hcd, typeReq, wValue, wIndex, reinterpret_cast<char *>(tbuf),
						  min_t(unsigned int, wLength, sizeof(tbuf)));
		break;
	error:
		// Reached by goto from the cases above and from the length check before the switch. A
		// stall is how a device refuses a control request.
		status = -EPIPE;
	}

	if (status)
		len = 0;
	if (len) {
		// A reply is cut to the buffer: an 18-byte device descriptor read into 8 bytes copies 8
		// and reports actual_bytes as 8.
		len = min_t(unsigned int, len, urb->buffer_length);
		urb->actual_bytes = len;
		auto *ubuf = static_cast<u8 *>(urb->buffer);
		memcpy(ubuf, bufp, len);
		// Past the field's offset only: a shorter read did not ask for it.
		if (patch_wakeup && len > __builtin_offsetof(usb_config_descriptor, bmAttributes))
			ubuf[__builtin_offsetof(usb_config_descriptor, bmAttributes)] |= USB_CONFIG_ATT_WAKEUP;
		// bDeviceProtocol is at offset 6, so a read of 7 bytes is patched and one of 6 is left
		// alone, which keeps the write inside what was copied.
		if (patch_protocol && len > __builtin_offsetof(usb_device_descriptor, bDeviceProtocol))
			ubuf[__builtin_offsetof(usb_device_descriptor, bDeviceProtocol)] = 1;
	}

	// The matching unlock turns interrupts on whatever their state was at entry, so a submitter
	// cannot count on them staying off across a root-hub control request.
	spin_lock_irq(&hcd_root_hub_lock);
	rh_giveback(hcd, urb, status);
	spin_unlock_irq(&hcd_root_hub_lock);
	return 0;
}

// The next multiple of 250 ms: all controllers' polls fire together.
unsigned long rh_poll_time(void) { return (jiffies / (HZ / 4) + 1) * (HZ / 4); }

// Parks the hub's status URB until usb_hcd_poll_rh_status has a change to report or
// usb_rh_urb_dequeue takes it back.
int rh_queue_status(struct usb_hcd *hcd, struct urb *urb)
{
	// The status bitmap has a bit for the hub itself and one for each port: 7 ports need 1 byte, 8
	// ports need 2.
	int len = 1 + urb->device->maxchild / 8;
	unsigned long flags;
	int retval;
	spin_lock_irqsave(&hcd_root_hub_lock, flags);
	// One status URB can wait at a time. A second one, or a buffer too small for the bitmap, is
	// refused before anything is linked.
	if (hcd->status_urb || urb->buffer_length < len) {
		retval = -EINVAL;
		goto done;
	}
	retval = usb_hcd_link_urb_to_ep(hcd, urb);
	if (retval)
		goto done;
	hcd->status_urb = urb;
	urb->hc_private = hcd;
	// If the driver does not steer the polling, a waiting URB is what starts the timer. Otherwise
	// the timer is fired at once only if a change was seen while no URB waited, so that change is
	// not lost.
	if (!hcd->polling_driver)
		mod_timer(&hcd->rh_timer, rh_poll_time());
	else if (hcd->change_pending)
		mod_timer(&hcd->rh_timer, jiffies);
done:
	spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
	return retval;
}

int rh_urb_enqueue(struct usb_hcd *hcd, struct urb *urb)
{
	int type = urb->endpoint->desc.bmAttributes & USB_ENDPOINT_XFERTYPE_MASK;
	if (type == USB_ENDPOINT_XFER_INT)
		return rh_queue_status(hcd, urb);
	if (type == USB_ENDPOINT_XFER_CONTROL)
		return rh_call_control(hcd, urb);
	return -EINVAL;
}

// Control URBs are completed within their own submission, so only the status URB can still be
// waiting here. Holding hcd_root_hub_lock over the check and the giveback settles the race with a
// poll.
int usb_rh_urb_dequeue(struct usb_hcd *hcd, struct urb *urb, int status)
{
	unsigned long flags;
	spin_lock_irqsave(&hcd_root_hub_lock, flags);
	int rc = usb_hcd_check_unlink_urb(hcd, urb, status);
	if (rc == 0 && (urb->endpoint->desc.bEndpointAddress & USB_ENDPOINT_NUMBER_MASK) != 0) {
		if (!hcd->polling_driver)
			del_timer(&hcd->rh_timer);
		// Whoever clears status_urb under the lock gives the URB back. If a poll got there first
		// the pointer no longer matches, and a second completion is avoided.
		if (urb == hcd->status_urb) {
			hcd->status_urb = nullptr;
			rh_giveback(hcd, urb, status);
		}
	}
	spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
	return rc;
}

void rh_timer_func(unsigned long data) { usb_hcd_poll_rh_status(reinterpret_cast<struct usb_hcd *>(data)); }

// usb_hcd_resume_root_hub queues this under a spinlock; the device lock taken here may sleep, so
// the resume has to run from the work queue.
void hcd_resume_work(struct work_struct *work)
{
	struct usb_hcd *hcd = container_of(work, struct usb_hcd, wakeup_work);
	struct usb_device *udev = hcd->self.root_hub;
	usb_lock_device(udev);
	(void)usb_external_resume_device(udev);
	usb_unlock_device(udev);
}

// ---- DMA mapping ----

// A bounce buffer in the controller's memory: the caller's address is kept
// just past its end, so the giveback can copy IN data back.
int hcd_alloc_coherent(struct usb_bus *bus, gfp_t mem_flags, dma_addr_t *dma_handle, void **vaddr_handle,
		       size_t size, int dir)
{
	// Swaps the caller's pointer for the bounce buffer, so the driver works on the copy until
	// hcd_free_coherent swaps it back. On failure the pointer is left as it was.
	if (!*vaddr_handle)
		return -EFAULT;
	auto *vaddr = static_cast<unsigned char *>(hcd_buffer_alloc(bus, size + sizeof(void *), mem_flags, dma_handle));
	if (!vaddr)
		return -ENOMEM;
	// With size 64 and 8-byte pointers, 72 bytes are allocated and bytes 64 to 71 hold the
	// caller's address. memcpy is used because size need not be a multiple of the pointer's
	// alignment.
	memcpy(vaddr + size, vaddr_handle, sizeof(void *));
	if (dir == DMA_TO_DEVICE)
		memcpy(vaddr, *vaddr_handle, size);
	*vaddr_handle = vaddr;
	return 0;
}

void hcd_free_coherent(struct usb_bus *bus, dma_addr_t *dma_handle, void **vaddr_handle, size_t size, int dir)
{
	auto *vaddr = static_cast<unsigned char *>(*vaddr_handle);
	// The order matters: the caller's address is restored first because it is the target of the
	// copy, and the bounce buffer is freed last because both steps read from it.
	memcpy(vaddr_handle, vaddr + size, sizeof(void *));
	if (dir == DMA_FROM_DEVICE)
		memcpy(*vaddr_handle, vaddr, size);
	hcd_buffer_free(bus, size + sizeof(void *), vaddr, *dma_handle);
	*dma_handle = 0;
}

bool is_control(struct urb *urb)
{
	return (urb->endpoint->desc.bmAttributes & USB_ENDPOINT_XFERTYPE_MASK) == USB_ENDPOINT_XFER_CONTROL;
}

// Prepares the setup packet and the data buffer, by one of three ways: DMA mapping, a bounce
// buffer in the controller's own memory, or nothing at all for a controller that uses neither. A
// part the submitter has already mapped is left alone.
int map_urb_for_dma(struct usb_hcd *hcd, struct urb *urb, gfp_t mem_flags)
{
	int ret = 0;
	bool local = hcd->driver->flags & HCD_LOCAL_MEM;
	if (is_control(urb) && !(urb->flags & setup_dma_mapped)) {
		if (hcd->self.uses_dma)
			urb->setup_bus_address = dma_map_single(hcd->self.controller, urb->setup,
								sizeof(struct usb_ctrlrequest), DMA_TO_DEVICE);
		else if (local)
			ret = hcd_alloc_coherent(urb->device->bus, mem_flags, &urb->setup_bus_address,
						 reinterpret_cast<void **>(&urb->setup), sizeof(struct usb_ctrlrequest),
						 DMA_TO_DEVICE);
	}
	int dir = urb->flags & direction_in ? DMA_FROM_DEVICE : DMA_TO_DEVICE;
	if (ret == 0 && urb->buffer_length != 0 && !(urb->flags & dma_mapped)) {
		if (hcd->self.uses_dma)
			urb->buffer_bus_address =
				dma_map_single(hcd->self.controller, urb->buffer, urb->buffer_length, dir);
		else if (local) {
			ret = hcd_alloc_coherent(urb->device->bus, mem_flags, &urb->buffer_bus_address, &urb->buffer,
						 urb->buffer_length, dir);
			// When mapping fails the submitter does not call unmap_urb_for_dma, so a setup packet
			// already bounced above has to be undone here, or urb->setup would keep pointing at
			// the bounce buffer.
			if (ret && is_control(urb) && !(urb->flags & setup_dma_mapped))
				hcd_free_coherent(urb->device->bus, &urb->setup_bus_address,
						  reinterpret_cast<void **>(&urb->setup), sizeof(struct usb_ctrlrequest),
						  DMA_TO_DEVICE);
		}
	}
	return ret;
}

// Tests the same conditions as map_urb_for_dma, so the URB's flags, buffer_length and endpoint
// must not change between the two. For bounced IN data this is also the step that fills the
// caller's buffer.
void unmap_urb_for_dma(struct usb_hcd *hcd, struct urb *urb)
{
	bool local = hcd->driver->flags & HCD_LOCAL_MEM;
	if (is_control(urb) && !(urb->flags & setup_dma_mapped)) {
		if (hcd->self.uses_dma)
			dma_unmap_single(hcd->self.controller, urb->setup_bus_address, sizeof(struct usb_ctrlrequest),
					 DMA_TO_DEVICE);
		else if (local)
			hcd_free_coherent(urb->device->bus, &urb->setup_bus_address,
					  reinterpret_cast<void **>(&urb->setup), sizeof(struct usb_ctrlrequest),
					  DMA_TO_DEVICE);
	}
	int dir = urb->flags & direction_in ? DMA_FROM_DEVICE : DMA_TO_DEVICE;
	if (urb->buffer_length != 0 && !(urb->flags & dma_mapped)) {
		if (hcd->self.uses_dma)
			dma_unmap_single(hcd->self.controller, urb->buffer_bus_address, urb->buffer_length, dir);
		else if (local)
			hcd_free_coherent(urb->device->bus, &urb->buffer_bus_address, &urb->buffer, urb->buffer_length,
					  dir);
	}
}

// Starts the unlink of one URB. The caller must hold neither hcd_urb_list_lock nor
// hcd_root_hub_lock, since the path below takes them.
int unlink1(struct usb_hcd *hcd, struct urb *urb, int status)
{
	if (is_root_hub(urb->device))
		return usb_rh_urb_dequeue(hcd, urb, status);
	return hcd->driver->urb_dequeue(hcd, urb, status);
}

// ---- Buses ----

int usb_register_bus(struct usb_bus *bus)
{
	int result = -E2BIG;
	mutex_lock(&usb_bus_list_lock);
	int busnum = 1;
	// Finds the lowest free number from 1: with bits 1 and 2 set, the new bus is number 3.
	while (busnum < USB_MAXBUS && (busmap >> busnum & 1))
		busnum++;
	if (busnum >= USB_MAXBUS) {
		printk(KERN_ERR "%s: too many buses\n", "usbcore");
		goto error_find_busnum;
	}
	// The number is claimed before the device is created because the device's name contains it;
	// the failure path below gives it back.
	busmap |= 1ul << busnum;
	bus->busnum = busnum;
	bus->dev = device_create(usb_host_class, bus->controller, 0, bus, "usb_host%d", busnum);
	if (IS_ERR(bus->dev)) {
		result = PTR_ERR(bus->dev);
		goto error_create_class_dev;
	}
	// Listed only once the device exists, so the failure path has nothing to take off the list.
	list_add(&bus->bus_list, &usb_bus_list);
	mutex_unlock(&usb_bus_list_lock);

	// Listeners are called after the lock is dropped, and at that point the bus is already on the
	// list.
	usb_notify_add_bus(bus);
	dev_printk(KERN_INFO, bus->controller, "new USB bus registered, assigned bus number %d\n", bus->busnum);
	return 0;

error_create_class_dev:
	busmap &= ~(1ul << busnum);
	bus->busnum = -1;
error_find_busnum:
	mutex_unlock(&usb_bus_list_lock);
	return result;
}

void usb_deregister_bus(struct usb_bus *bus)
{
	dev_printk(KERN_INFO, bus->controller, "USB bus %d deregistered\n", bus->busnum);
	mutex_lock(&usb_bus_list_lock);
	// Off the list first, so a walk of the buses no longer finds this one when listeners are told.
	list_del(&bus->bus_list);
	mutex_unlock(&usb_bus_list_lock);
	usb_notify_remove_bus(bus);
	busmap &= ~(1ul << bus->busnum);
	device_unregister(bus->dev);
}

int register_root_hub(struct usb_hcd *hcd)
{
	struct device *parent_dev = hcd->self.controller;
	struct usb_device *usb_dev = hcd->self.root_hub;
	const int devnum = 1;

	// The root hub gets address 1 by assignment, not by a request on a wire. The bus's map is
	// cleared and only bit 1 set, so other devices start from address 2.
	usb_dev->devnum = devnum;
	usb_dev->bus->next_address = devnum + 1;
	memset(usb_dev->bus->address_map, 0, sizeof(usb_dev->bus->address_map));
	set_bit(devnum, usb_dev->bus->address_map);
	usb_dev->state = USB_STATE_ADDRESS;

	mutex_lock(&usb_bus_list_lock);
	// Has to be set before the descriptor read below, which is the first transfer on endpoint 0.
	usb_dev->ep0.desc.wMaxPacketSize = 64;
	int retval = usb_get_device_descriptor(usb_dev, USB_DT_DEVICE_SIZE);
	// A short read counts as failure too: 8 bytes instead of the full descriptor gives -EMSGSIZE,
	// while a negative error is passed on.
	if (retval != USB_DT_DEVICE_SIZE) {
		mutex_unlock(&usb_bus_list_lock);
		return retval < 0 ? retval : -EMSGSIZE;
	}
	retval = usb_new_device(usb_dev);
	if (retval)
		dev_printk(KERN_ERR, parent_dev, "can't register root hub for %s, %d\n", dev_name(&usb_dev->dev), retval);
	mutex_unlock(&usb_bus_list_lock);

	if (retval == 0) {
		// From here on polls, root-hub resumes and the clean-up in usb_hc_died act on the root
		// hub; while the flag is 0 they leave it alone.
		spin_lock_irq(&hcd_root_hub_lock);
		hcd->root_hub_registered = 1;
		spin_unlock_irq(&hcd_root_hub_lock);
		// A death before the flag was set was logged but left the root hub untouched, so it is
		// reported again now that the hub can be torn down.
		if (hcd->state == HC_STATE_HALT) // died during start-up
			usb_hc_died(hcd);
	}
	return retval;
}

ssize_t authorized_default_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct usb_device *rh_usb_dev = to_usb_device(dev);
	struct usb_bus *usb_bus = rh_usb_dev->bus;
	if (!usb_bus)
		return -ENODEV;
	return snprintf(buf, PAGE_SIZE, "%u\n", bus_to_hcd(usb_bus)->authorized_default);
}

ssize_t authorized_default_store(struct device *dev, struct device_attribute *, const char *buf, size_t size)
{
	struct usb_device *rh_usb_dev = to_usb_device(dev);
	struct usb_bus *usb_bus = rh_usb_dev->bus;
	unsigned int val;
	if (!usb_bus)
		return -ENODEV;
	if (sscanf(buf, "%u\n", &val) != 1)
		return -EINVAL;
	// Any non-zero number is stored as 1, so writing 5 reads back as 1.
	bus_to_hcd(usb_bus)->authorized_default = val ? 1 : 0;
	return size;
}

DEVICE_ATTR(authorized_default, 0644, authorized_default_show, authorized_default_store);
struct attribute *usb_bus_attrs[] = {&dev_attr_authorized_default.attr, nullptr};
// Without a group name the attribute appears directly in the root hub's sysfs directory.
const struct attribute_group usb_bus_attr_group = {.name = nullptr, .attrs = usb_bus_attrs};

// Runs when the last reference goes. The bus and the driver's private area are part of the same
// allocation, so this one kfree ends them too.
void hcd_release(struct kref *kref)
{
	struct usb_hcd *hcd = container_of(kref, struct usb_hcd, kref);
	kfree(hcd);
}

irqreturn_t usb_hcd_irq(int, void *__hcd)
{
	auto *hcd = static_cast<struct usb_hcd *>(__hcd);
	unsigned long flags;
	irqreturn_t rc;
	// usb_add_hcd clears IRQA_IRQS_OFF for a shared line, so the handler can be entered with
	// interrupts on; the driver is still called with them off.
	local_irq_save(flags);
	// A halted controller, or one whose registers cannot be reached, must not be touched. IRQ_NONE
	// lets the other users of a shared line be tried.
	if (hcd->state == HC_STATE_HALT || !test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->atomic_flags))
		rc = IRQ_NONE;
	else if (hcd->driver->irq(hcd) == IRQ_NONE)
		rc = IRQ_NONE;
	else {
		// Tells usb_hcd_check_unlink_urb that the interrupt line works.
		set_bit(HCD_FLAG_SAW_IRQ, &hcd->atomic_flags);
		// A halted state was ruled out on entry, so the controller stopped while its handler ran,
		// and the root hub has to be cleaned up.
		if (hcd->state == HC_STATE_HALT)
			usb_hc_died(hcd);
		rc = IRQ_HANDLED;
	}
	local_irq_restore(flags);
	return rc;
}

} // namespace

extern "C" {

// Gives the approximate time of one transaction in nanoseconds, or -1 for an unknown speed. A
// full-speed interrupt transfer of 8 bytes has b = 448 / 6 = 74, then (83540 * 74 + 258974) / 1000
// = 6440, and with 10107 added the result is 16547.
long usb_calc_bus_time(int speed, int is_input, int isoc, int bytecount)
{
	// Each byte is 8 bits, and one bit may be stuffed after every six, hence the factor 7/6.
	// Multiplying before dividing keeps the precision.
	long b = 7L * 8L * bytecount / 6L; // bit stuffing, at worst
	switch (speed) {
	case USB_SPEED_LOW:
		if (is_input)
			return (676670L * b + 2097677L) / 1000L + 65726L;
		return (667000L * b + 2067700L) / 1000L + 65773L;
	case USB_SPEED_FULL:
		if (isoc)
			return (83540L * b + 258974L) / 1000L + (is_input ? 8268L : 7265L);
		return (83540L * b + 258974L) / 1000L + 10107L;
	case USB_SPEED_HIGH:
		if (isoc)
			return (2083L * b + 639481L) / 1000L + 5L;
		return (2083L * b + 639481L + 283288L) / 1000L + 5L;
	default:
		return -1;
	}
}
EXPORT_SYMBOL(usb_calc_bus_time);

int usb_host_init(void)
{
	usb_host_class = class_create(nullptr, "usb_host");
	if (IS_ERR(usb_host_class))
		return PTR_ERR(usb_host_class);
	return 0;
}

void usb_host_cleanup(void) { class_destroy(usb_host_class); }

// Queues the URB on its endpoint or says why not. The checks and the linking share one hold of the
// lock that usb_hcd_flush_endpoint also takes, so a flush sees the URB either on the list or not
// yet accepted.
int usb_hcd_link_urb_to_ep(struct usb_hcd *hcd, struct urb *urb)
{
	irqsave_guard guard(hcd_urb_list_lock);
	if (urb->reject_count)
		return -EPERM;
	if (!urb->endpoint->enabled)
		return -ENOENT;
	if (!urb->device->submit_allowed)
		return -EHOSTUNREACH;
	// Resuming is allowed besides running; a bus that is quiescing, suspended or halted takes no
	// new URBs.
	if (hcd->state != HC_STATE_RUNNING && hcd->state != HC_STATE_RESUMING)
		return -ESHUTDOWN;
	// Zero means no unlink has been asked for, so an URB used again starts clean of its last
	// cancellation.
	urb->unlink_status = 0;
	list_add_tail(&urb->urb_list, &urb->endpoint->urb_list);
	return 0;
}
EXPORT_SYMBOL(usb_hcd_link_urb_to_ep);

// Decides whether this caller may cancel the URB, and records the reason in unlink_status. The
// status must not be zero, since zero reads as no unlink requested.
int usb_hcd_check_unlink_urb(struct usb_hcd *hcd, struct urb *urb, int status)
{
	{
		irqsave_guard guard(hcd_urb_list_lock);
		if (!urb->endpoint) // never submitted
			return -EIDRM;
		struct list_head *tmp;
		// Looks for the URB on its endpoint's list. If it is absent the loop ends with tmp at the
		// list head, which means the URB was already given back.
		list_for_each(tmp, &urb->endpoint->urb_list) if (tmp == &urb->urb_list) break;
		if (tmp != &urb->urb_list)
			return -EIDRM;
		// The first unlink wins; a later one gets -EBUSY and does not change the recorded status.
		if (urb->unlink_status)
			return -EBUSY;
		urb->unlink_status = status;
	}
	// Asking to unlink before any interrupt came hints at a wrong line.
	if (!test_bit(HCD_FLAG_SAW_IRQ, &hcd->atomic_flags) && !is_root_hub(urb->device)) {
		dev_printk(KERN_WARNING, hcd->self.controller,
			   "Unlink after no-IRQ?  Controller is probably using the wrong IRQ.\n");
		// Set although no interrupt came, so the warning is printed once for the controller and
		// not at each unlink.
		set_bit(HCD_FLAG_SAW_IRQ, &hcd->atomic_flags);
	}
	return 0;
}
EXPORT_SYMBOL(usb_hcd_check_unlink_urb);

void usb_hcd_unlink_urb_from_ep(struct usb_hcd *, struct urb *urb)
{
	irqsave_guard guard(hcd_urb_list_lock);
	// The reinitialized node points to itself, so deleting it once more does no harm.
	list_del_init(&urb->urb_list);
}
EXPORT_SYMBOL(usb_hcd_unlink_urb_from_ep);

// Hands a finished URB back to its submitter. It must already be off the endpoint's list, and the
// caller must not use it afterwards, because the last reference may go here.
void usb_hcd_giveback_urb(struct usb_hcd *hcd, struct urb *urb, int status)
{
	urb->hc_private = nullptr;
	// A recorded unlink overrides what the hardware reported. Otherwise, with reject_short set, 10
	// bytes received of 64 and status 0 turn into -EREMOTEIO.
	if (urb->unlink_status)
		status = urb->unlink_status;
	else if ((urb->flags & reject_short) && urb->actual_bytes < urb->buffer_length && !status)
		status = -EREMOTEIO;
	// Done before the completion, which expects its own buffer address back and IN data in it.
	// Root-hub URBs were not mapped at submission.
	if (!is_root_hub(urb->device))
		unmap_urb_for_dma(hcd, urb);
	// Unanchored before the completion, so that the handler is free to anchor and submit the URB
	// again.
	usb_unanchor_urb(urb);
	urb->status = status;
	urb->completion(urb);
	// Drops only after the handler has returned, so a waiter that tests in_flight is not let go
	// while the handler still runs.
	atomic_dec(&urb->in_flight);
	if (urb->reject_count)
		wake_up(&usb_kill_urb_queue);
	// Drops the reference usb_hcd_submit_urb took.
	usb_free_urb(urb);
}
EXPORT_SYMBOL(usb_hcd_giveback_urb);

// Passes an URB to the root-hub emulation, or maps it and passes it to the driver. Success keeps
// the reference and the in_flight count until the giveback; failure undoes both and runs no
// completion.
int usb_hcd_submit_urb(struct urb *urb, gfp_t mem_flags)
{
	struct usb_hcd *hcd = bus_to_hcd(urb->device->bus);
	int status;

	(void)usb_get_urb(urb);
	atomic_inc(&urb->in_flight);
	atomic_inc(&urb->device->urbnum);

	if (is_root_hub(urb->device))
		status = rh_urb_enqueue(hcd, urb);
	else {
		status = map_urb_for_dma(hcd, urb, mem_flags);
		if (status == 0) {
			status = hcd->driver->urb_enqueue(hcd, urb, mem_flags);
			// The driver refused the URB, so no giveback will come to undo the mapping.
			if (status)
				unmap_urb_for_dma(hcd, urb);
		}
	}

	// On success the URB is not touched again: it may have completed already, as a root-hub
	// control request has by now.
	if (status) {
		urb->hc_private = nullptr;
		INIT_LIST_HEAD(&urb->urb_list);
		atomic_dec(&urb->in_flight);
		atomic_dec(&urb->device->urbnum);
		if (urb->reject_count)
			wake_up(&usb_kill_urb_queue);
		usb_free_urb(urb);
	}
	return status;
}

// Starts a cancellation and does not wait for it. -EINPROGRESS is the successful result; -EIDRM
// means the URB was not in flight or had already left its queue, and -EBUSY that another unlink
// came first.
int usb_hcd_unlink_urb(struct urb *urb, int status)
{
	int retval = -EIDRM;
	{
		irqsave_guard guard(hcd_urb_unlink_lock);
		// An URB in flight still has its device, so a reference can be taken here.
		// usb_hcd_synchronize_unlinks relies on the test and the reference sharing one hold of the
		// lock.
		if (atomic_read(&urb->in_flight) > 0) {
			retval = 0;
			(void)usb_get_dev(urb->device);
		}
	}
	if (retval == 0) {
		struct usb_hcd *hcd = bus_to_hcd(urb->device->bus);
		// Kept in a local because the URB can complete and be freed during unlink1, after which
		// urb->device may not be read.
		struct usb_device *udev = urb->device;
		retval = unlink1(hcd, urb, status);
		usb_put_dev(udev);
	}
	return retval == 0 ? -EINPROGRESS : retval;
}

// Cancels what is queued on the endpoint, then waits until the queue is empty. The caller must be
// able to sleep. Submissions should be stopped beforehand, or the queue may keep filling.
void usb_hcd_flush_endpoint(struct usb_device *udev, struct usb_ep_record *ep)
{
	if (!ep)
		return;
	might_sleep();
	struct usb_hcd *hcd = bus_to_hcd(udev->bus);
	unsigned long flags;
	spin_lock_irqsave(&hcd_urb_list_lock, flags);
rescan:
	{
		struct urb *urb;
		list_for_each_entry(urb, &ep->urb_list, urb_list)
		{
			// Already being cancelled; skipping it is also what lets the rescan come to an end.
			if (urb->unlink_status)
				continue;
			(void)usb_get_urb(urb);
			// The unlink takes this same lock, so it has to be dropped; the reference taken just
			// before keeps the URB alive meanwhile.
			spin_unlock_irqrestore(&hcd_urb_list_lock, flags);
			(void)unlink1(hcd, urb, -ESHUTDOWN);
			usb_free_urb(urb);
			spin_lock_irqsave(&hcd_urb_list_lock, flags);
			// The list may have changed while the lock was off, so the walk starts over from the
			// head instead of following a stale link.
			goto rescan;
		}
	}
	spin_unlock_irqrestore(&hcd_urb_list_lock, flags);

	// Wait for the ones already being unlinked.
	while (!list_empty(&ep->urb_list)) {
		struct urb *urb = nullptr;
		spin_lock_irqsave(&hcd_urb_list_lock, flags);
		// Tested again under the lock, since the loop's own test was made without it and the last
		// URB may have gone in between.
		if (!list_empty(&ep->urb_list))
			urb = usb_get_urb(list_entry(ep->urb_list.prev, struct urb, urb_list));
		spin_unlock_irqrestore(&hcd_urb_list_lock, flags);
		if (urb) {
			usb_kill_urb(urb);
			usb_free_urb(urb);
		}
	}
}

void usb_hcd_disable_endpoint(struct usb_device *udev, struct usb_ep_record *ep)
{
	struct usb_hcd *hcd = bus_to_hcd(udev->bus);
	// The hook is optional; a driver without it needs no work when an endpoint is disabled.
	if (hcd->driver->endpoint_disable)
		hcd->driver->endpoint_disable(hcd, ep);
}

void usb_hcd_synchronize_unlinks(struct usb_device *)
{
	unsigned long flags;
	// The empty critical section is the point: once the lock has been obtained, any unlink that
	// was inside it has taken its device reference.
	spin_lock_irqsave(&hcd_urb_unlink_lock, flags);
	spin_unlock_irqrestore(&hcd_urb_unlink_lock, flags);
}

// A controller that is not running gives -ESHUTDOWN, so callers must check for a negative result
// before using the frame number.
int usb_hcd_get_frame_number(struct usb_device *udev)
{
	struct usb_hcd *hcd = bus_to_hcd(udev->bus);
	if (!HC_IS_RUNNING(hcd->state))
		return -ESHUTDOWN;
	return hcd->driver->get_frame_number(hcd);
}

// Asks the driver for port changes and completes the waiting status URB with them. It runs from
// the root-hub timer, and drivers may call it as well.
void usb_hcd_poll_rh_status(struct usb_hcd *hcd)
{
	// Room for 32 bits, the hub's own and those of 31 ports; hub_status_data has to fit its bitmap
	// in here.
	char buffer[4];
	int length;
	unsigned long flags;

	if (!hcd->root_hub_registered)
		return;
	if (!hcd->polling_driver && !hcd->status_urb)
		return;

	length = hcd->driver->hub_status_data(hcd, buffer);
	if (length > 0) {
		spin_lock_irqsave(&hcd_root_hub_lock, flags);
		struct urb *urb = hcd->status_urb;
		if (urb) {
			hcd->change_pending = 0;
			// Cleared before the giveback, which drops the lock: the completion may queue the next
			// status URB, and rh_queue_status refuses it while this is set.
			hcd->status_urb = nullptr;
			length = min_t(int, min_t(int, length, sizeof(buffer)), urb->buffer_length);
			urb->actual_bytes = length;
			memcpy(urb->buffer, buffer, length);
			rh_giveback(hcd, urb, 0);
		} else {
			length = 0;
			// Nobody is waiting for the change, so it is remembered and the next rh_queue_status
			// fires the timer at once.
			hcd->change_pending = 1;
		}
		spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
	}

	// A driver that steers the polling is polled again while poll_root_hub is set. For the others
	// the timer continues only while an URB waits with nothing to report; after a report, the next
	// status URB starts it again.
	if (hcd->polling_driver ? hcd->poll_root_hub : (length == 0 && hcd->status_urb != nullptr))
		mod_timer(&hcd->rh_timer, rh_poll_time());
}
EXPORT_SYMBOL(usb_hcd_poll_rh_status);

int hcd_bus_suspend(struct usb_device *rhdev)
{
	struct usb_hcd *hcd = bus_to_hcd(rhdev->bus);
	int old_state = hcd->state;
	if (!hcd->driver->bus_suspend)
		return -ENOENT;
	// Leaving the running state first makes usb_hcd_link_urb_to_ep refuse new URBs while the
	// driver stops the bus. A failed suspend puts the old state back.
	hcd->state = HC_STATE_QUIESCING;
	int status = hcd->driver->bus_suspend(hcd);
	if (status == 0) {
		rhdev->state = USB_STATE_SUSPENDED;
		hcd->state = HC_STATE_SUSPENDED;
	} else
		hcd->state = old_state;
	return status;
}

int hcd_bus_resume(struct usb_device *rhdev)
{
	struct usb_hcd *hcd = bus_to_hcd(rhdev->bus);
	int old_state = hcd->state;
	if (!hcd->driver->bus_resume)
		return -ENOENT;
	if (hcd->state == HC_STATE_RUNNING)
		return 0;
	// URBs can be linked again in this state, before the bus counts as running.
	hcd->state = HC_STATE_RESUMING;
	int status = hcd->driver->bus_resume(hcd);
	if (status == 0) {
		// USB gives devices 10 ms to recover after resume signalling, so the bus is not declared
		// running before that.
		msleep(10);
		rhdev->state = rhdev->active_config ? USB_STATE_CONFIGURED : USB_STATE_ADDRESS;
		hcd->state = HC_STATE_RUNNING;
	} else {
		hcd->state = old_state;
		// A failed resume is treated as a dead controller, except for -ESHUTDOWN, which is only
		// passed to the caller.
		if (status != -ESHUTDOWN)
			usb_hc_died(hcd);
	}
	return status;
}

void usb_hcd_resume_root_hub(struct usb_hcd *hcd)
{
	unsigned long flags;
	spin_lock_irqsave(&hcd_root_hub_lock, flags);
	// The flag is tested and the work queued under one lock hold. usb_remove_hcd clears the flag
	// under the same lock before cancel_work_sync, so nothing can be queued after the cancel.
	if (hcd->root_hub_registered)
		queue_work(ksuspend_usb_wq, &hcd->wakeup_work);
	spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
}
EXPORT_SYMBOL(usb_hcd_resume_root_hub);

// QEMU's OHCI never retires a transfer to an address that has gone, and
// khubd would sit out every time-out behind a pulled hub before it got to
// the root port's change. So a timed-out transfer asks that root port: a
// lost connection marks the device gone, and what follows to it fails at
// once. Its parents are left to khubd, which disconnects them in order.
bool usb_hcd_root_port_lost(struct usb_device *udev)
{
	if (!udev->parent || !udev->bus)
		return false;
	struct usb_device *top = udev;
	// Climbs to the device plugged into the root hub itself. For a device behind an external hub
	// on root port 2, top ends as that hub and its port_number is 2.
	while (top->parent->parent)
		top = top->parent;
	struct usb_hcd *hcd = bus_to_hcd(top->bus);
	if (!hcd->driver->hub_control || !HC_IS_RUNNING(hcd->state) ||
	    !test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->atomic_flags))
		return false;
	u8 status[16] = {}; // room for drivers that fill more than the four bytes
	if (hcd->driver->hub_control(hcd, GetPortStatus, 0, top->port_number, reinterpret_cast<char *>(status), 4))
		return false;
	// The port status arrives low byte first. A port that still reports a connection means the
	// time-out had another cause, so the device keeps its state.
	if ((status[0] | status[1] << 8) & USB_PORT_STAT_CONNECTION)
		return false;
	usb_set_device_state(udev, USB_STATE_NOTATTACHED);
	return true;
}

// Marks the root hub as gone and wakes the hub code to act on it. Before the root hub is
// registered this only logs, and register_root_hub calls it again. It can run in the interrupt
// handler, so it must not sleep.
void usb_hc_died(struct usb_hcd *hcd)
{
	unsigned long flags;
	dev_printk(KERN_ERR, hcd->self.controller, "HC died; cleaning up\n");
	spin_lock_irqsave(&hcd_root_hub_lock, flags);
	if (hcd->root_hub_registered) {
		hcd->poll_root_hub = 0;
		usb_set_device_state(hcd->self.root_hub, USB_STATE_NOTATTACHED);
		usb_hub_kick(hcd->self.root_hub);
	}
	spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
}
EXPORT_SYMBOL(usb_hc_died);

// Allocates a controller with one reference, to be dropped by usb_put_hcd. Nothing is registered
// until usb_add_hcd. bus_name is kept as a pointer and read later, so the string must outlive the
// controller.
struct usb_hcd *usb_create_hcd(const struct hc_driver *driver, struct device *dev, const char *bus_name)
{
	// The driver's private area of hcd_priv_size bytes follows the structure. Zeroing leaves the
	// flags clear and the root hub unregistered.
	auto *hcd = static_cast<struct usb_hcd *>(kzalloc(sizeof(struct usb_hcd) + driver->hcd_priv_size, GFP_KERNEL));
	if (!hcd)
		return nullptr;
	dev_set_drvdata(dev, hcd);
	kref_init(&hcd->kref);

	struct usb_bus *bus = &hcd->self;
	memset(bus, 0, sizeof(*bus));
	bus->busnum = -1;
	bus->next_address = 1;
	bus->controller = dev;
	bus->bus_name = bus_name;
	// A device without a DMA mask gets no DMA mappings in map_urb_for_dma.
	bus->uses_dma = dev->dma_mask != nullptr;
	INIT_LIST_HEAD(&bus->bus_list);

	init_timer(&hcd->rh_timer);
	hcd->rh_timer.function = rh_timer_func;
	hcd->rh_timer.data = reinterpret_cast<unsigned long>(hcd);
	INIT_WORK(&hcd->wakeup_work, hcd_resume_work);

	hcd->driver = driver;
	hcd->product_desc = driver->product_desc ? driver->product_desc : "USB Host Controller";
	// -1 stands for no interrupt requested; the clean-up paths free the line only if the number is
	// 0 or more.
	hcd->irq = -1;
	return hcd;
}
EXPORT_SYMBOL(usb_create_hcd);

struct usb_hcd *usb_get_hcd(struct usb_hcd *hcd)
{
	if (hcd)
		kref_get(&hcd->kref);
	return hcd;
}
EXPORT_SYMBOL(usb_get_hcd);

void usb_put_hcd(struct usb_hcd *hcd)
{
	if (hcd)
		kref_put(&hcd->kref, hcd_release);
}
EXPORT_SYMBOL(usb_put_hcd);

// Brings a created controller into service: buffers, bus number, root hub, driver reset,
// interrupt, start, then registration of the root hub. On failure the labels at the end undo the
// finished steps in reverse order.
int usb_add_hcd(struct usb_hcd *hcd, unsigned int irqnum, unsigned long irqflags)
{
	int retval;
	struct usb_device *rhdev;

	dev_printk(KERN_INFO, hcd->self.controller, "%s\n", hcd->product_desc);
	hcd->authorized_default = hcd->wireless ? 0 : 1;
	// Set before the interrupt is requested, since usb_hcd_irq ignores the controller while this
	// flag is clear.
	set_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->atomic_flags);

	if ((retval = hcd_buffer_create(hcd)) != 0)
		return retval;
	if ((retval = usb_register_bus(&hcd->self)) < 0)
		goto err_register_bus;

	rhdev = usb_alloc_dev(nullptr, &hcd->self, 0);
	if (!rhdev) {
		dev_printk(KERN_ERR, hcd->self.controller, "unable to allocate root hub\n");
		retval = -ENOMEM;
		goto err_allocate_root_hub;
	}
	rhdev->speed = hcd->driver->flags & HCD_USB2 ? USB_SPEED_HIGH : USB_SPEED_FULL;
	hcd->self.root_hub = rhdev;
	device_init_wakeup(&rhdev->dev, 1);

	// Runs before request_irq, so the driver's interrupt routine is not called until the reset has
	// succeeded.
	if (hcd->driver->reset && (retval = hcd->driver->reset(hcd)) < 0) {
		dev_printk(KERN_ERR, hcd->self.controller, "can't setup\n");
		goto err_hcd_driver_setup;
	}

	{
		const char *kind = hcd->driver->flags & HCD_MEMORY ? "io mem" : "io base";
		if (hcd->driver->irq) {
			// A shared line cannot keep interrupts off for its other users.
			if (irqflags & IRQA_SHARED)
				irqflags &= ~IRQA_IRQS_OFF;
			// Built inside the hcd because the interrupt core keeps the pointer to the name for as
			// long as the line is held.
			snprintf(hcd->irq_descr, sizeof(hcd->irq_descr), "%s:usb%d", hcd->driver->description,
				 hcd->self.busnum);
			retval = request_irq(irqnum, usb_hcd_irq, irqflags, hcd->irq_descr, hcd);
			if (retval) {
				dev_printk(KERN_ERR, hcd->self.controller, "request interrupt %d failed\n", irqnum);
				goto err_request_irq;
			}
			hcd->irq = irqnum;
			dev_printk(KERN_INFO, hcd->self.controller, "irq %d, %s 0x%08llx\n", irqnum, kind,
				   (unsigned long long)hcd->rsrc_start);
		} else {
			hcd->irq = -1;
			if (hcd->rsrc_start)
				dev_printk(KERN_INFO, hcd->self.controller, "%s 0x%08llx\n", kind,
					   (unsigned long long)hcd->rsrc_start);
		}
	}

	if ((retval = hcd->driver->start(hcd)) < 0) {
		dev_printk(KERN_ERR, hcd->self.controller, "startup error %d\n", retval);
		goto err_hcd_driver_start;
	}

	// A budget of 100 gives 100 mA and one of 900 gives 500. It must be set before registration,
	// where usb_choose_configuration compares against it.
	rhdev->available_mA = min(500u, hcd->power_budget_mA);
	if ((retval = register_root_hub(hcd)) != 0)
		goto err_register_root_hub;

	retval = sysfs_create_group(&rhdev->dev.kobj, &usb_bus_attr_group);
	if (retval < 0) {
		printk(KERN_ERR "Cannot register USB bus sysfs attributes: %d\n", retval);
		goto error_create_attr_group;
	}
	// The first poll, which starts the timer for a driver that asked for polling.
	if (hcd->polling_driver && hcd->poll_root_hub)
		usb_hcd_poll_rh_status(hcd);
	return retval;

error_create_attr_group:
	{
		unsigned long flags;
		spin_lock_irqsave(&hcd_root_hub_lock, flags);
		// Cleared before the disconnect, so that polls and resume requests stop acting on a root
		// hub that is going away.
		hcd->root_hub_registered = 0;
		spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
	}
	mutex_lock(&usb_bus_list_lock);
	usb_disconnect(&hcd->self.root_hub);
	mutex_unlock(&usb_bus_list_lock);
	rhdev = nullptr; // the disconnect dropped it
err_register_root_hub:
	hcd->driver->stop(hcd);
err_hcd_driver_start:
	if (hcd->irq >= 0)
		free_irq(irqnum, hcd);
	hcd->irq = -1;
err_request_irq:
err_hcd_driver_setup:
	hcd->self.root_hub = nullptr;
	usb_put_dev(rhdev);
err_allocate_root_hub:
	usb_deregister_bus(&hcd->self);
err_register_bus:
	hcd_buffer_destroy(hcd);
	return retval;
}
EXPORT_SYMBOL(usb_add_hcd);

// Undoes usb_add_hcd. The hcd itself survives until its last usb_put_hcd.
void usb_remove_hcd(struct usb_hcd *hcd)
{
	dev_printk(KERN_INFO, hcd->self.controller, "remove, state %x\n", hcd->state);
	if (HC_IS_RUNNING(hcd->state))
		hcd->state = HC_STATE_QUIESCING;

	spin_lock_irq(&hcd_root_hub_lock);
	hcd->root_hub_registered = 0;
	spin_unlock_irq(&hcd_root_hub_lock);

	// Waits for a resume that is already running, which uses the root hub. With the flag cleared
	// above, no new one can be queued.
	cancel_work_sync(&hcd->wakeup_work);
	// Has to precede the disconnect, because it reaches the root hub through hcd->self.root_hub.
	sysfs_remove_group(&hcd->self.root_hub->dev.kobj, &usb_bus_attr_group);
	mutex_lock(&usb_bus_list_lock);
	usb_disconnect(&hcd->self.root_hub);
	mutex_unlock(&usb_bus_list_lock);

	// Stopped only after the disconnect, since the device drivers still need the controller to get
	// their outstanding URBs back.
	hcd->driver->stop(hcd);
	hcd->state = HC_STATE_HALT;
	hcd->poll_root_hub = 0;
	// Follows the clearing of poll_root_hub, because a poll that still saw it set could arm the
	// timer again. The call waits for a timer function that is running.
	del_timer_sync(&hcd->rh_timer);

	if (hcd->irq >= 0)
		free_irq(hcd->irq, hcd);
	usb_deregister_bus(&hcd->self);
	hcd_buffer_destroy(hcd);
}
EXPORT_SYMBOL(usb_remove_hcd);

void usb_hcd_platform_shutdown(struct device *dev)
{
	// The pointer is the one usb_create_hcd stored, so this works only for a device that a
	// controller was created on.
	auto *hcd = static_cast<struct usb_hcd *>(dev_get_drvdata(dev));
	if (hcd->driver->shutdown)
		hcd->driver->shutdown(hcd);
}
EXPORT_SYMBOL(usb_hcd_platform_shutdown);

} // extern "C"
