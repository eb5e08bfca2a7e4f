// The controllers against QEMU's devices: a usb-kbd on every EHCI and
// OHCI controller answers control requests, and interrupt URBs on its
// endpoint 0x81 (which NAKs while no key is pressed) are linked into the
// periodic schedule, unlinked and killed.
#include <quarn/completion.h>
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/ktest.h>
#include <quarn/pci.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/usb.h>
#include <quarn/usb_hcd.h>

namespace {

// The first device on a root port of each USB controller, once khubd has
// configured it (up to 5 s).
int find_devices(struct usb_device **devs, int max)
{
	// Each controller adds at most one entry, and one without a configured device adds none, so
	// entries are packed and n may be less than the number of controllers.
	int n = 0;
	// n < max is tested before the next lookup, so a full array ends the search without a write
	// past its end.
	for (struct pci_dev *pdev = nullptr; n < max && (pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev));) {
		if (pdev->class_code != 0x0c0320 && pdev->class_code != 0x0c0310)
			continue;
		auto *hcd = static_cast<struct usb_hcd *>(dev_get_drvdata(&pdev->dev));
		if (!hcd || !hcd->self.root_hub)
			continue;
		struct usb_device *found = nullptr;
		// The wait is per controller: 100 passes of 50 ms, so each one with nothing attached costs
		// the caller the full five seconds.
		for (int waited = 0; !found && waited < 5000; waited += 50) {
			struct usb_device *rh = hcd->self.root_hub;
			for (int i = 0; i < rh->maxchild && !found; i++)
				if (rh->children[i] && rh->children[i]->active_config)
					found = rh->children[i];
			if (!found)
				msleep(50);
		}
		if (found)
			devs[n++] = found;
	}
	return n;
}

void control_requests_reach_the_device(struct ktest *t)
{
	struct usb_device *devs[4];
	int n = find_devices(devs, 4);
	// find_devices gives one device per controller, so two entries mean that two controllers are
	// exercised.
	KEXPECT(t, n >= 2);
	for (int i = 0; i < n; i++) {
		auto *buf = static_cast<u8 *>(kmalloc(18, GFP_KERNEL));
		KEXPECT_EQ(t, usb_get_descriptor(devs[i], USB_DT_DEVICE, 0, buf, 18), 18);
		KEXPECT_EQ(t, buf[1], USB_DT_DEVICE);
		// Descriptor fields are little-endian on the wire: bytes f4 46 at offsets 8 and 9 make
		// 0xf4 | 0x46 << 8 = 0x46f4.
		KEXPECT_EQ(t, buf[8] | buf[9] << 8, devs[i]->descriptor.idVendor);
		KEXPECT_EQ(t, buf[10] | buf[11] << 8, devs[i]->descriptor.idProduct);
		kfree(buf);
	}
}

struct usb_device *root_hub_of(struct usb_device *udev) { return udev->bus->root_hub; }

// value holds the descriptor type in its high byte and the descriptor's number in its low byte;
// index is the language ID for strings. Returns the bytes received or a negative errno.
int rh_get_descriptor(struct usb_device *rh, u16 value, u16 index, u8 *buf, u16 len)
{
	return usb_control_msg(rh, usb_rcvctrlpipe(rh, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN, value, index, buf,
			       len, 5000);
}

// Stands in for a handler on a URB that must be refused at submission, so nobody waits on it.
void nothing_completes(struct urb *) {}

// The emulated root hub trims its answers to wLength and keeps only the
// hub driver's status URB.
void root_hub_answers_short_reads(struct ktest *t)
{
	struct usb_device *devs[4];
	int n = find_devices(devs, 4);
	KEXPECT(t, n >= 2);
	auto *buf = static_cast<u8 *>(kmalloc(64, GFP_KERNEL));
	for (int i = 0; i < n; i++) {
		struct usb_device *rh = root_hub_of(devs[i]);
		// The 0xaa fill shows an overrun: after a read of 8 bytes, buf[8] must still hold it,
		// while buf[0] gives the full length of 18 although less was sent.
		memset(buf, 0xaa, 64);
		KEXPECT_EQ(t, rh_get_descriptor(rh, USB_DT_DEVICE << 8, 0, buf, 8), 8);
		KEXPECT_EQ(t, buf[0], 18);
		KEXPECT_EQ(t, buf[1], USB_DT_DEVICE);
		KEXPECT_EQ(t, buf[8], 0xaa);

		memset(buf, 0xaa, 64);
		KEXPECT_EQ(t, rh_get_descriptor(rh, USB_DT_STRING << 8 | 1, 0x0409, buf, 2), 2);
		// The length byte tells the whole string's size even when 2 bytes are read: a 2-byte
		// header and 2 bytes per character, so a serial of 12 characters gives 2 * 13 = 26.
		KEXPECT_EQ(t, buf[0], 2 * (strlen(rh->serial) + 1));
		KEXPECT_EQ(t, buf[1], USB_DT_STRING);
		KEXPECT_EQ(t, buf[2], 0xaa);

		memset(buf, 0xaa, 64);
		KEXPECT_EQ(t, rh_get_descriptor(rh, USB_DT_STRING << 8, 0, buf, 255), 4);
		// The four bytes are 04 03 09 04: length 4, type 3 (string), and language 0x0409, low byte
		// first.
		KEXPECT_EQ(t, buf[0] | buf[1] << 8 | buf[2] << 16 | (u32)buf[3] << 24, 0x04090304u);
		// A string number the root hub does not have must come back as a stall, which
		// usb_control_msg reports as -EPIPE.
		KEXPECT_EQ(t, rh_get_descriptor(rh, USB_DT_STRING << 8 | 4, 0x0409, buf, 64), -EPIPE);

		struct urb *urb = usb_alloc_urb(0, GFP_KERNEL);
		usb_fill_int_urb(urb, rh, usb_rcvintpipe(rh, 1), buf, 4, nothing_completes, nullptr, 12);
		// Refused in the submit call itself, so the URB is never in flight and can be freed
		// straight away.
		KEXPECT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), -EINVAL);
		usb_free_urb(urb);
	}
	kfree(buf);
}

// A reset whose descriptors read back the same keeps the usb_device, its
// address, configuration and bound interfaces.
void reset_keeps_the_same_device(struct ktest *t)
{
	struct usb_device *devs[4];
	int n = find_devices(devs, 4);
	KEXPECT(t, n >= 2);
	for (int i = 0; i < n; i++) {
		struct usb_device *udev = devs[i];
		struct usb_device *parent = udev->parent;
		// Saved before the reset, to be compared afterwards with what the usb_device then holds.
		int port = udev->port_number, devnum = udev->devnum;
		struct usb_config *config = udev->active_config;
		struct usb_interface *intf = config->interface[0];
		struct device_driver *driver = intf->dev.driver;
		// The extra reference keeps udev valid for the checks below even if the reset ends in a
		// disconnect.
		usb_get_dev(udev);
		// A result of 1 says that this call took the device lock, which is what the
		// usb_unlock_device below pairs with.
		KEXPECT_EQ(t, usb_lock_device_for_reset(udev, nullptr), 1);
		KEXPECT_EQ(t, usb_reset_device(udev), 0);
		usb_unlock_device(udev);
		// Ports count from 1 and children from 0. Comparing pointers catches a device that was
		// dropped and enumerated anew, even if its descriptors are identical.
		KEXPECT(t, parent->children[port - 1] == udev);
		KEXPECT_EQ(t, udev->state, USB_STATE_CONFIGURED);
		KEXPECT_EQ(t, udev->devnum, devnum);
		KEXPECT(t, udev->active_config == config && config->interface[0] == intf);
		KEXPECT(t, intf->dev.driver == driver);
		auto *buf = static_cast<u8 *>(kmalloc(18, GFP_KERNEL));
		// The fields above are only the host's view; a real transfer proves that the device
		// answers at its address.
		KEXPECT_EQ(t, usb_get_descriptor(udev, USB_DT_DEVICE, 0, buf, 18), 18);
		kfree(buf);
		usb_put_dev(udev);
	}
}

// Shared by a test case and int_complete through urb->context. It sits on the case's stack, so the
// URB must be finished before the case moves on.
struct int_ctx {
	struct completion done;
	int calls;
	int last_status;
	bool resubmit;
};

void int_complete(struct urb *urb)
{
	auto *ctx = static_cast<struct int_ctx *>(urb->context);
	ctx->calls++;
	ctx->last_status = urb->status;
	// Completion handlers may not sleep, hence GFP_ATOMIC. An accepted resubmission leaves done
	// unsignalled, since the URB is in flight again; a refused one falls through and signals it.
	if (ctx->resubmit && usb_submit_urb(urb, GFP_ATOMIC) == 0)
		return;
	complete(&ctx->done);
}

struct urb *int_urb(struct usb_device *udev, struct int_ctx *ctx, void *buf)
{
	struct urb *urb = usb_alloc_urb(0, GFP_KERNEL);
	if (!urb)
		return nullptr;
	// in_endpoints is indexed by endpoint number, so entry 1 is address 0x81. Without a record the
	// interval falls back to 10.
	struct usb_ep_record *ep = udev->in_endpoints[1];
	int interval = ep ? ep->desc.bInterval : 10;
	// The length of 8 must match the buffers that the callers allocate.
	usb_fill_int_urb(urb, udev, usb_rcvintpipe(udev, 1), buf, 8, int_complete, ctx, interval);
	return urb;
}

void unlinked_interrupt_urb_ends_econnreset(struct ktest *t)
{
	struct usb_device *devs[4];
	int n = find_devices(devs, 4);
	KEXPECT(t, n >= 2);
	for (int i = 0; i < n; i++) {
		KEXPECT(t, devs[i]->in_endpoints[1] != nullptr);
		if (!devs[i]->in_endpoints[1])
			continue;
		struct int_ctx ctx = {};
		init_completion(&ctx.done);
		void *buf = kmalloc(8, GFP_KERNEL);
		struct urb *urb = int_urb(devs[i], &ctx, buf);
		// Taken as a baseline, since other interrupt URBs may already be counted on this bus. The
		// checks look for one more after submission and the same number after the unlink.
		int bw = bus_to_hcd(devs[i]->bus)->self.bandwidth_int_reqs;
		KEXPECT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), 0);
		KEXPECT_EQ(t, bus_to_hcd(devs[i]->bus)->self.bandwidth_int_reqs, bw + 1);
		msleep(60);
		// A NAK does not complete an interrupt URB; the controller just polls again, so the
		// handler must not have run yet.
		KEXPECT_EQ(t, ctx.calls, 0); // no key pressed: the device NAKs
		// The unlink is asynchronous: -EINPROGRESS says only that it has begun. The wait that
		// follows is needed before urb, buf and ctx may go away.
		KEXPECT_EQ(t, usb_unlink_urb(urb), -EINPROGRESS);
		KEXPECT(t, wait_for_completion_timeout(&ctx.done, KTEST_HANG_TICKS) != 0);
		// An asynchronous unlink ends with -ECONNRESET, a kill with -ENOENT; the next case checks
		// the other one.
		KEXPECT_EQ(t, ctx.last_status, -ECONNRESET);
		KEXPECT_EQ(t, bus_to_hcd(devs[i]->bus)->self.bandwidth_int_reqs, bw);
		usb_free_urb(urb);
		kfree(buf);
	}
}

void kill_of_resubmitting_urb_returns_after_its_completion(struct ktest *t)
{
	struct usb_device *devs[4];
	int n = find_devices(devs, 4);
	KEXPECT(t, n >= 2);
	for (int i = 0; i < n; i++) {
		if (!devs[i]->in_endpoints[1])
			continue;
		struct int_ctx ctx = {};
		init_completion(&ctx.done);
		ctx.resubmit = true;
		void *buf = kmalloc(8, GFP_KERNEL);
		struct urb *urb = int_urb(devs[i], &ctx, buf);
		KEXPECT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), 0);
		msleep(30);
		// While it waits, usb_kill_urb makes new submissions of this URB fail. The handler's
		// resubmission is therefore refused and calls stays at 1; were it accepted, the URB would
		// be live again when it is freed below.
		usb_kill_urb(urb);
		KEXPECT_EQ(t, ctx.calls, 1);
		KEXPECT_EQ(t, ctx.last_status, -ENOENT);
		KEXPECT_EQ(t, atomic_read(&urb->in_flight), 0);
		usb_free_urb(urb);
		kfree(buf);
	}
}

// Through the PCI glue: a freeze keeps the function in D0, a suspend
// puts it into D3hot where it has power management.
void pci_suspend_and_resume(struct ktest *t, struct usb_hcd *hcd, int event)
{
	// Calls the glue's suspend and resume directly on the controller's PCI function. The caller
	// must have suspended the bus already, and resumes it afterwards.
	struct pci_dev *pdev = to_pci_dev(hcd->self.controller);
	bool has_pm = pci_find_capability(pdev, PCI_CAP_ID_PM) != 0;
	// Without power management the state reads unknown and stays so.
	int on = has_pm ? PCI_D0 : pdev->power_state;
	pm_message_t msg = {};
	msg.event = event;
	KEXPECT_EQ(t, usb_hcd_pci_suspend(pdev, msg), 0);
	// This flag says whether the controller's registers may be accessed; it must be clear for as
	// long as the function is suspended and set again after the resume.
	KEXPECT(t, !test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->atomic_flags));
	// With power management, a suspend expects D3hot and a freeze D0. Without it, both expect the
	// state that was read at the start.
	KEXPECT_EQ(t, pdev->power_state, event == PM_EVENT_SUSPEND && has_pm ? PCI_D3hot : on);
	KEXPECT_EQ(t, usb_hcd_pci_resume(pdev), 0);
	KEXPECT_EQ(t, pdev->power_state, on);
	KEXPECT(t, test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->atomic_flags));
	printk(KERN_INFO "ktest usb_hcd: %s pci %s, pm %d\n", pci_name(pdev),
	       event == PM_EVENT_SUSPEND ? "suspend" : "freeze", has_pm);
}

// Bus suspend, controller suspend, and back, by the driver's own
// operations; the device answers again afterwards.
void suspend_and_resume_keep_the_device(struct ktest *t)
{
	struct usb_device *devs[4];
	int n = find_devices(devs, 4);
	KEXPECT(t, n >= 2);
	for (int i = 0; i < n; i++) {
		struct usb_hcd *hcd = bus_to_hcd(devs[i]->bus);
		const struct hc_driver *drv = hcd->driver;
		// The driver's operations are called directly, so the case sets hcd->state itself for each
		// step: quiescing, suspended, resuming, running. The bus goes down before the controller
		// and comes back after it.
		hcd->state = HC_STATE_QUIESCING;
		KEXPECT_EQ(t, drv->bus_suspend(hcd), 0);
		hcd->state = HC_STATE_SUSPENDED;
		// The freeze comes back to a resumed function before the suspend starts, so both paths are
		// tried within one bus suspend.
		pci_suspend_and_resume(t, hcd, PM_EVENT_FREEZE);
		pci_suspend_and_resume(t, hcd, PM_EVENT_SUSPEND);
		hcd->state = HC_STATE_RESUMING;
		KEXPECT_EQ(t, drv->bus_resume(hcd), 0);
		hcd->state = HC_STATE_RUNNING;
		// Leaves the device time before its first request; USB 2.0 allows 10 ms of recovery after
		// a resume.
		msleep(20);
		auto *buf = static_cast<u8 *>(kmalloc(18, GFP_KERNEL));
		KEXPECT_EQ(t, usb_get_descriptor(devs[i], USB_DT_DEVICE, 0, buf, 18), 18);
		KEXPECT_EQ(t, buf[8] | buf[9] << 8, devs[i]->descriptor.idVendor);
		kfree(buf);
	}
}

// Lets one completion stand for several URBs: iso_complete counts remaining down and only the last
// URB signals done.
struct iso_ctx {
	struct completion done;
	int remaining;
};

void iso_complete(struct urb *urb)
{
	auto *ctx = static_cast<struct iso_ctx *>(urb->context);
	if (--ctx->remaining == 0)
		complete(&ctx->done);
}

// QEMU's usb-audio: its streaming interface 1 takes isochronous OUT
// packets on alternate setting 1.
void isochronous_out_on_usb_audio(struct ktest *t)
{
	struct usb_device *devs[4];
	int n = find_devices(devs, 4);
	struct usb_device *audio = nullptr;
	for (int i = 0; i < n; i++)
		if (devs[i]->descriptor.idVendor == 0x46f4 && devs[i]->descriptor.idProduct == 0x0002)
			audio = devs[i];
	KEXPECT(t, audio != nullptr);
	if (!audio)
		return;
	// The alternate setting must be chosen before the search below, because it decides which
	// endpoints out_endpoints holds.
	KEXPECT_EQ(t, usb_set_interface(audio, 1, 1), 0);
	struct usb_ep_record *ep = nullptr;
	// Starts at 1, as endpoint 0 is the control endpoint and cannot be isochronous.
	for (int i = 1; i < 16 && !ep; i++)
		if (audio->out_endpoints[i] &&
		    (audio->out_endpoints[i]->desc.bmAttributes & USB_ENDPOINT_XFERTYPE_MASK) == USB_ENDPOINT_XFER_ISOC)
			ep = audio->out_endpoints[i];
	KEXPECT(t, ep != nullptr);
	if (!ep)
		return;
	// The low 11 bits of wMaxPacketSize are the packet size; the bits above them have other uses
	// and would spoil the buffer arithmetic.
	unsigned int epnum = ep->desc.bEndpointAddress & 0xf, maxp = ep->desc.wMaxPacketSize & 0x7ff;
	struct usb_hcd *hcd = bus_to_hcd(audio->bus);
	constexpr int URBS = 2, PACKETS = 8;
	struct urb *urbs[URBS];
	struct iso_ctx ctx;
	init_completion(&ctx.done);
	// Set to the full count before the first submission, since the first URB may complete while
	// the second is still being prepared.
	ctx.remaining = URBS;
	// One zeroed block serves both URBs. With maxp = 192, each takes 8 * 192 = 1536 bytes, so the
	// second starts at offset 1536 and its packet 3 lies 576 bytes further on.
	u8 *buf = static_cast<u8 *>(kzalloc(URBS * PACKETS * maxp, GFP_KERNEL));
	for (int u = 0; u < URBS; u++) {
		struct urb *urb = urbs[u] = usb_alloc_urb(PACKETS, GFP_KERNEL);
		urb->device = audio;
		urb->pipe = usb_sndisocpipe(audio, epnum);
		urb->interval = 1;
		// The host controller driver picks the starting frame, so none is set here.
		urb->flags = start_asap;
		urb->buffer = buf + u * PACKETS * maxp;
		urb->buffer_length = PACKETS * maxp;
		urb->packet_count = PACKETS;
		for (int p = 0; p < PACKETS; p++)
			urb->iso_packets[p] = {(u32)(p * maxp), maxp, 0, 0};
		urb->completion = iso_complete;
		urb->context = &ctx;
		KEXPECT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), 0);
	}
	KEXPECT(t, wait_for_completion_timeout(&ctx.done, KTEST_HANG_TICKS) != 0);
	for (int u = 0; u < URBS; u++) {
		KEXPECT_EQ(t, urbs[u]->status, 0);
		for (int p = 0; p < PACKETS; p++)
			KEXPECT_EQ(t, urbs[u]->iso_packets[p].status, 0);
		usb_free_urb(urbs[u]);
	}
	// Both counters are compared with zero and not with a saved value, so no other user of
	// periodic bandwidth may be active on this bus. The bandwidth itself is checked only once
	// alternate setting 0 has retired the endpoint.
	KEXPECT_EQ(t, hcd->self.bandwidth_isoc_reqs, 0);
	KEXPECT_EQ(t, usb_set_interface(audio, 1, 0), 0);
	KEXPECT_EQ(t, hcd->self.periodic_bandwidth, 0);
	kfree(buf);
}

// An iTD stream to an endpoint the high-speed device does not have: the
// controller gives up on every packet, the URB still comes back and the
// stream's bandwidth is released.
void itd_stream_to_a_missing_endpoint_is_given_back(struct ktest *t)
{
	struct usb_device *devs[4];
	int n = find_devices(devs, 4);
	struct usb_device *hs = nullptr;
	for (int i = 0; i < n; i++)
		if (devs[i]->speed == USB_SPEED_HIGH)
			hs = devs[i];
	KEXPECT(t, hs != nullptr);
	if (!hs)
		return;
	constexpr unsigned int EPNUM = 9, PACKETS = 8, MAXP = 64;
	// A hand-made endpoint record, hooked into the host's table so that submission finds endpoint
	// 9; the device knows nothing of it. It has to outlive the URB and whatever the driver hangs
	// on hcpriv.
	auto *ep = static_cast<struct usb_ep_record *>(kzalloc(sizeof(struct usb_ep_record), GFP_KERNEL));
	// A zeroed list head is not an empty list: its pointers must refer to itself before the URB
	// can be queued on it.
	INIT_LIST_HEAD(&ep->urb_list);
	ep->desc.bLength = USB_DT_ENDPOINT_SIZE;
	ep->desc.bDescriptorType = USB_DT_ENDPOINT;
	ep->desc.bEndpointAddress = EPNUM;
	ep->desc.bmAttributes = USB_ENDPOINT_XFER_ISOC;
	ep->desc.wMaxPacketSize = MAXP;
	// At high speed an interval of 1 means every microframe, so the eight packets fill exactly one
	// 1 ms frame.
	ep->desc.bInterval = 1;
	ep->enabled = 1;
	// The slot has to be free, because the end of the case puts a null pointer back into it.
	KEXPECT(t, hs->out_endpoints[EPNUM] == nullptr);
	hs->out_endpoints[EPNUM] = ep;

	struct usb_hcd *hcd = bus_to_hcd(hs->bus);
	struct iso_ctx ctx;
	init_completion(&ctx.done);
	ctx.remaining = 1;
	void *buf = kzalloc(PACKETS * MAXP, GFP_KERNEL);
	struct urb *urb = usb_alloc_urb(PACKETS, GFP_KERNEL);
	urb->device = hs;
	urb->pipe = usb_sndisocpipe(hs, EPNUM);
	urb->interval = 1;
	urb->flags = start_asap;
	urb->buffer = buf;
	urb->buffer_length = PACKETS * MAXP;
	urb->packet_count = PACKETS;
	// Packet p starts at p * 64, so the last begins at 448 and ends at 512, the size of the
	// buffer.
	for (unsigned int p = 0; p < PACKETS; p++)
		urb->iso_packets[p] = {p * MAXP, MAXP, 0, 0};
	urb->completion = iso_complete;
	urb->context = &ctx;
	KEXPECT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), 0);
	KEXPECT(t, hcd->self.periodic_bandwidth > 0);
	KEXPECT(t, wait_for_completion_timeout(&ctx.done, KTEST_HANG_TICKS) != 0);
	// The case leaves the URB's status unchecked: what counts is that it completes and that both
	// counters return to zero.
	KEXPECT_EQ(t, hcd->self.bandwidth_isoc_reqs, 0);
	KEXPECT_EQ(t, hcd->self.periodic_bandwidth, 0);
	msleep(5); // the frame changes: parked iTDs go back to the stream
	// A null hcpriv shows that the driver has let go of its stream for this endpoint, so the
	// record can be removed.
	KEXPECT(t, ep->hcpriv == nullptr);
	// Unhooked before the kfree below, or the device's table would point at freed memory.
	hs->out_endpoints[EPNUM] = nullptr;
	usb_free_urb(urb);
	kfree(buf);
	kfree(ep);
}

} // namespace

// A big-endian Toshiba OHCI is refused at reset, before its registers
// are touched: a record of its PCI IDs is enough.
void toshiba_big_endian_ohci_is_refused(struct ktest *t)
{
	// The driver's operations are borrowed from an OHCI controller that is already bound, so the
	// machine needs one for this case.
	const struct hc_driver *ohci = nullptr;
	for (struct pci_dev *pdev = nullptr; !ohci && (pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev));) {
		auto *hcd = static_cast<struct usb_hcd *>(dev_get_drvdata(&pdev->dev));
		if (pdev->class_code == 0x0c0310 && hcd)
			ohci = hcd->driver;
	}
	KEXPECT(t, ohci != nullptr);
	if (!ohci)
		return;
	auto *pdev = static_cast<struct pci_dev *>(kzalloc(sizeof(struct pci_dev), GFP_KERNEL));
	// The driver's private data follows struct usb_hcd in the same block, hence the extra
	// hcd_priv_size bytes.
	auto *hcd = static_cast<struct usb_hcd *>(kzalloc(sizeof(struct usb_hcd) + ohci->hcd_priv_size, GFP_KERNEL));
	pdev->vendor = 0x102f;
	pdev->device = 0x01b6;
	hcd->driver = ohci;
	// This link is how reset gets from the hcd to the PCI IDs set above.
	hcd->self.controller = &pdev->dev;
	// The zeroed hcd has no mapped registers, so the refusal has to come from the IDs alone.
	KEXPECT_EQ(t, ohci->reset(hcd), -ENXIO);
	kfree(hcd);
	kfree(pdev);
}

KTEST_SUITE_EXPLICIT(usb_hcd, "usb_hcd", KTEST_LATE,
		     {"control_requests_reach_the_device", control_requests_reach_the_device},
		     {"unlinked_interrupt_urb_ends_econnreset", unlinked_interrupt_urb_ends_econnreset},
		     {"kill_of_resubmitting_urb_returns_after_its_completion",
		      kill_of_resubmitting_urb_returns_after_its_completion},
		     {"suspend_and_resume_keep_the_device", suspend_and_resume_keep_the_device},
		     {"root_hub_answers_short_reads", root_hub_answers_short_reads},
		     {"reset_keeps_the_same_device", reset_keeps_the_same_device},
		     {"toshiba_big_endian_ohci_is_refused", toshiba_big_endian_ohci_is_refused});
// Fails unless usb-audio is among the devices found, which the usb_hcd cases do not ask for.
KTEST_SUITE_EXPLICIT(usb_hcd_iso, "usb_hcd_iso", KTEST_LATE,
		     {"isochronous_out_on_usb_audio", isochronous_out_on_usb_audio});
// Needs a high-speed device among those found, and fails without one.
KTEST_SUITE_EXPLICIT(usb_hcd_itd, "usb_hcd_itd", KTEST_LATE,
		     {"itd_stream_to_a_missing_endpoint_is_given_back", itd_stream_to_a_missing_endpoint_is_given_back});
