// URBs: allocation and references, the checks made before one is handed
// to the host-controller framework, unlinking and killing, and anchors.
#include "usb_core.h"
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/kernel.h>
#include <quarn/slab.h>
#include <quarn/string.h>

namespace {

// Serialises changes of reject_count.
constinit DEFINE_MUTEX(reject_mutex);

// Runs when usb_free_urb drops the last reference. The URB itself goes to kfree, so one set up in
// place with usb_init_urb must not lose its last reference while it is embedded in something else.
void urb_destroy(struct kref *kref)
{
	struct urb *urb = container_of(kref, struct urb, kref);
	if (urb->flags & free_buffer_on_free)
		kfree(urb->buffer);
	kfree(urb);
}

// The interval a periodic URB gets: 0, or a negated error.
int check_interval(struct urb *urb, int xfertype, struct usb_device *dev)
{
	// The largest interval after rounding. The rounding uses the highest set bit: for 10, fls
	// gives 4 and 1 << 3 makes it 8.
	int max;
	if (urb->interval <= 0)
		return -EINVAL;
	switch (dev->speed) {
	case USB_SPEED_HIGH: // units are microframes
		if (urb->interval > 1024 * 8)
			urb->interval = 1024 * 8;
		max = 1024 * 8;
		break;
	case USB_SPEED_FULL:
	case USB_SPEED_LOW:
		if (xfertype == USB_ENDPOINT_XFER_INT) {
			// Too long an interrupt interval is refused here, while the other cases clamp it.
			// Values from 128 to 255 pass and all become 128.
			if (urb->interval > 255)
				return -EINVAL;
			max = 128;
		} else {
			if (urb->interval > 1024)
				urb->interval = 1024;
			max = 1024;
		}
		break;
	default:
		return -EINVAL;
	}
	// Round down to a power of two, no more than max.
	urb->interval = min(max, 1 << (fls(urb->interval) - 1));
	return 0;
}

} // namespace

extern "C" {

void usb_init_urb(struct urb *urb)
{
	if (!urb)
		return;
	// Wipes the reference count and anchor links too, so this must not be called on a URB that is
	// in use.
	memset(urb, 0, sizeof(*urb));
	kref_init(&urb->kref);
	INIT_LIST_HEAD(&urb->anchor_list);
}
EXPORT_SYMBOL(usb_init_urb);

struct urb *usb_alloc_urb(int iso_packets, gfp_t mem_flags)
{
	if (iso_packets < 0)
		return nullptr;
	// The isochronous packet records follow the URB in the same allocation, so one kfree releases
	// both.
	auto *urb = static_cast<struct urb *>(
		kmalloc(sizeof(struct urb) + iso_packets * sizeof(struct usb_iso_packet), mem_flags));
	if (!urb) {
		printk(KERN_ERR "usbcore: alloc_urb: kmalloc failed\n");
		return nullptr;
	}
	// Clears only the fixed part. The packet records keep whatever kmalloc returned until the
	// caller sets their lengths.
	usb_init_urb(urb);
	return urb;
}
EXPORT_SYMBOL(usb_alloc_urb);

void usb_free_urb(struct urb *urb)
{
	if (urb)
		kref_put(&urb->kref, urb_destroy);
}
EXPORT_SYMBOL(usb_free_urb);

struct urb *usb_get_urb(struct urb *urb)
{
	if (urb)
		kref_get(&urb->kref);
	return urb;
}
EXPORT_SYMBOL(usb_get_urb);

int usb_submit_urb(struct urb *urb, gfp_t mem_flags)
{
	// A set hc_private means the controller still holds the URB, so submitting it twice is
	// refused.
	if (!urb || urb->hc_private || !urb->completion)
		return -EINVAL;
	struct usb_device *dev = urb->device;
	if (!dev || dev->state < USB_STATE_DEFAULT)
		return -ENODEV;

	unsigned int pipe = urb->pipe;
	// IN and OUT endpoints with the same number are separate, so the pipe's direction picks the
	// table and its number the slot.
	struct usb_ep_record *ep =
		(usb_pipein(pipe) ? dev->in_endpoints : dev->out_endpoints)[usb_pipeendpoint(pipe)];
	if (!ep)
		return -ENOENT;
	// Stays set even if a later check fails; usb_unlink_urb and usb_kill_urb take a null endpoint
	// to mean the URB never got this far.
	urb->endpoint = ep;
	urb->status = -EINPROGRESS;
	urb->actual_bytes = 0;

	int xfertype = ep->desc.bmAttributes & USB_ENDPOINT_XFERTYPE_MASK;
	int is_out;
	if (xfertype == USB_ENDPOINT_XFER_CONTROL) {
		auto *setup = reinterpret_cast<usb_ctrlrequest *>(urb->setup);
		if (!setup)
			return -ENOEXEC;
		// A control transfer's direction comes from its setup packet. One with no data stage
		// counts as OUT, even when bRequestType has the IN bit.
		is_out = !(setup->bRequestType & USB_DIR_IN) || !setup->wLength;
	} else {
		is_out = !(ep->desc.bEndpointAddress & USB_DIR_IN);
	}
	// Worked out afresh each time, since a reused URB may carry the previous direction.
	urb->flags = (urb->flags & ~direction_in) | (is_out ? 0u : unsigned(direction_in));

	if (xfertype != USB_ENDPOINT_XFER_CONTROL && dev->state < USB_STATE_CONFIGURED)
		return -ENODEV;

	int max = ep->desc.wMaxPacketSize;
	if (max <= 0)
		return -EMSGSIZE;

	if (xfertype == USB_ENDPOINT_XFER_ISOC) {
		if (dev->speed == USB_SPEED_HIGH) {
			// Bits 11 and 12 hold the extra transactions per microframe: 0x1400 gives a multiplier
			// of 3 and a size of 1024, so max is 3072.
			int mult = 1 + ((max >> 11) & 0x03);
			max = (max & 0x07ff) * mult;
		}
		if (urb->packet_count <= 0)
			return -EINVAL;
		for (int n = 0; n < urb->packet_count; n++) {
			int len = urb->iso_packets[n].length;
			if (len < 0 || len > max)
				return -EMSGSIZE;
			// Preset to an error with no bytes, so a packet the transfer never reaches does not
			// show results from an earlier use.
			urb->iso_packets[n].status = -EXDEV;
			urb->iso_packets[n].actual_length = 0;
		}
	}

	if (urb->buffer_length < 0)
		return -EMSGSIZE;

	if (xfertype == USB_ENDPOINT_XFER_ISOC || xfertype == USB_ENDPOINT_XFER_INT)
		if (int err = check_interval(urb, xfertype, dev); err < 0)
			return err;

	return usb_hcd_submit_urb(urb, mem_flags);
}
EXPORT_SYMBOL(usb_submit_urb);

// Does not wait for the giveback. A started unlink is reported as -EINPROGRESS, which
// usb_unlink_anchored_urbs counts as success.
int usb_unlink_urb(struct urb *urb)
{
	if (!urb)
		return -EINVAL;
	if (!urb->device)
		return -ENODEV;
	if (!urb->endpoint)
		return -EIDRM;
	return usb_hcd_unlink_urb(urb, -ECONNRESET);
}
EXPORT_SYMBOL(usb_unlink_urb);

// While reject_count is up, a completion that resubmits is refused, so the
// wait below ends.
void usb_kill_urb(struct urb *urb)
{
	might_sleep();
	if (!(urb && urb->device && urb->endpoint))
		return;
	// A count and not a flag, so that overlapping kills each keep resubmission blocked until their
	// own wait is over.
	mutex_lock(&reject_mutex);
	++urb->reject_count;
	mutex_unlock(&reject_mutex);

	(void)usb_hcd_unlink_urb(urb, -ENOENT);
	// The unlink result is ignored because this wait also covers a URB already on its way back. It
	// would never end if called from that URB's own completion.
	wait_event(usb_kill_urb_queue, atomic_read(&urb->in_flight) == 0);

	mutex_lock(&reject_mutex);
	--urb->reject_count;
	mutex_unlock(&reject_mutex);
}
EXPORT_SYMBOL(usb_kill_urb);

void usb_anchor_urb(struct urb *urb, struct usb_anchor *anchor)
{
	// The anchor holds its own reference, which usb_unanchor_urb drops. Adding at the tail keeps
	// the newest URB last.
	irqsave_guard guard(anchor->lock);
	(void)usb_get_urb(urb);
	list_add_tail(&urb->anchor_list, &anchor->urb_list);
	urb->anchor = anchor;
}
EXPORT_SYMBOL(usb_anchor_urb);

void usb_unanchor_urb(struct urb *urb)
{
	if (!urb)
		return;
	struct usb_anchor *anchor = urb->anchor;
	if (!anchor)
		return;
	{
		irqsave_guard guard(anchor->lock);
		// A completion on another processor may have taken it off first.
		if (anchor != urb->anchor)
			return;
		// Clearing this under the lock lets just one caller get past the check above, so the
		// anchor's reference is dropped once.
		urb->anchor = nullptr;
		list_del(&urb->anchor_list);
		if (list_empty(&anchor->urb_list))
			wake_up(&anchor->wait);
	}
	usb_free_urb(urb);
}
EXPORT_SYMBOL(usb_unanchor_urb);

void usb_kill_anchored_urbs(struct usb_anchor *anchor)
{
	unsigned long flags;
	spin_lock_irqsave(&anchor->lock, flags);
	while (!list_empty(&anchor->urb_list)) {
		// The extra reference keeps the victim valid after the lock is dropped, when its
		// completion may unanchor it. The lock has to go because usb_kill_urb sleeps.
		struct urb *victim = usb_get_urb(list_entry(anchor->urb_list.prev, struct urb, anchor_list));
		spin_unlock_irqrestore(&anchor->lock, flags);
		usb_kill_urb(victim);
		usb_free_urb(victim);
		spin_lock_irqsave(&anchor->lock, flags);
	}
	spin_unlock_irqrestore(&anchor->lock, flags);
}
EXPORT_SYMBOL(usb_kill_anchored_urbs);

// An unlinked URB stays anchored until its giveback, which may come much
// later: repeating until the list is empty would spin on the same URB.
// Each round takes, newest first, URBs no unlink has reached yet; it ends
// when a round unlinks none.
void usb_unlink_anchored_urbs(struct usb_anchor *anchor)
{
	// URBs are gathered under the lock and unlinked outside it, since a giveback may need the same
	// lock to unanchor.
	constexpr int batch_size = 16;
	struct urb *batch[batch_size];
	for (;;) {
		int n = 0, started = 0;
		unsigned long flags;
		struct urb *urb;
		spin_lock_irqsave(&anchor->lock, flags);
		list_for_each_entry_reverse(urb, &anchor->urb_list, anchor_list)
		{
			if (n == batch_size)
				break;
			if (!urb->unlink_status)
				batch[n++] = usb_get_urb(urb);
		}
		spin_unlock_irqrestore(&anchor->lock, flags);
		for (int i = 0; i < n; i++) {
			if (usb_unlink_urb(batch[i]) == -EINPROGRESS)
				started++;
			usb_free_urb(batch[i]);
		}
		// A short batch means the whole list was seen: 20 fresh URBs take rounds of 16 and 4. A
		// full batch that started nothing would only be collected again.
		if (n < batch_size || !started)
			return;
	}
}
EXPORT_SYMBOL(usb_unlink_anchored_urbs);

int usb_wait_anchor_empty_timeout(struct usb_anchor *anchor, unsigned int timeout)
{
	// The timeout is in milliseconds. The result is 0 if it ran out and otherwise the jiffies
	// left, at least 1.
	return wait_event_timeout(anchor->wait, list_empty(&anchor->urb_list), msecs_to_jiffies(timeout));
}
EXPORT_SYMBOL(usb_wait_anchor_empty_timeout);

} // extern "C"
