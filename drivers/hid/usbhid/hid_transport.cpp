// The USB HID transport: report intake from the interrupt pipe, two send
// queues (interrupt out and the default pipe), retries with growing
// delays, and a device reset when the retries do not help. Completions and
// the retry timer run in interrupt context: nothing on those paths sleeps.
#include <quarn/bitops.h>
#include <quarn/hid.h>
#include <quarn/input.h>
#include <quarn/jiffies.h>
#include <quarn/printk.h>
#include <quarn/usb.h>
#include "usbhid.h"

using irq_guard = spin_lock_guard<irq_mode::save>;

// Goes through the transport state, so hid->transport and its interface have to be set before this
// is used.
static struct usb_device *hid_to_usb_dev(struct hid_device *hid)
{
	return interface_to_usbdev(hid->transport->interface);
}

// The report's byte length with its id byte.
static u32 report_length(const struct hid_report *report)
{
	// Bits are rounded up to whole bytes: 12 bits take 2 bytes, and a nonzero id makes it 3.
	return (report->size_bits + 7) / 8 + (report->id ? 1 : 0);
}

extern "C" void usbhid_io_error(struct hid_device *hid);

// Submits the input request when someone has the device open and it is
// neither suspended nor gone.
extern "C" int usbhid_start_in(struct hid_device *hid)
{
	struct usbhid_state *usbhid = hid->transport;
	irq_guard g(usbhid->inlock);
	// The test_and_set_bit comes last so that IN_RUNNING is set only when a submission follows.
	// Placed earlier, it would leave a closed or suspended device marked as running, and input
	// could not start later. A result of 0 also covers the case where nothing was submitted.
	if (atomic_read(&hid->open_count) > 0 && !test_bit(USBHID_SUSPENDED, &usbhid->io_flags) &&
	    !test_bit(USBHID_DISCONNECTED, &usbhid->io_flags) &&
	    !test_and_set_bit(USBHID_IN_RUNNING, &usbhid->io_flags)) {
		int rc = usb_submit_urb(usbhid->urb_in, GFP_ATOMIC);
		if (rc) {
			clear_bit(USBHID_IN_RUNNING, &usbhid->io_flags);
			return rc;
		}
	}
	return 0;
}

static void usbhid_retry_timer(unsigned long data)
{
	auto *hid = reinterpret_cast<struct hid_device *>(data);
	// usbhid_start_in has released inlock when it returns, which matters because usbhid_io_error
	// takes the same lock. That call arms this timer again.
	if (usbhid_start_in(hid))
		usbhid_io_error(hid);
}

// Does what the completions cannot, since clearing a halt and resetting a device sleep. A flagged
// halt is handled first, and a reset is tried only in a run that finds no halt flagged.
static void usbhid_reset_work(struct work_struct *work)
{
	struct usbhid_state *usbhid = container_of(work, struct usbhid_state, reset_work);
	struct hid_device *hid = usbhid->device;
	struct usb_device *udev = hid_to_usb_dev(hid);
	int rc = 0;
	if (test_bit(USBHID_CLEAR_HALT, &usbhid->io_flags)) {
		dbg_usbhid("%s: clear halt\n");
		rc = usb_clear_halt(udev, usbhid->urb_in->pipe);
		clear_bit(USBHID_CLEAR_HALT, &usbhid->io_flags);
		(void)usbhid_start_in(hid);
	} else if (test_bit(USBHID_RESET_PENDING, &usbhid->io_flags)) {
		// A negative result means no reset, and it stays in rc for the checks below. Of the other
		// results, only a nonzero one is paired with an unlock.
		rc = usb_lock_device_for_reset(udev, usbhid->interface);
		if (rc >= 0) {
			int taken = rc;
			rc = usb_reset_device(udev);
			if (taken)
				usb_unlock_device(udev);
		}
		// Cleared only after the reset, so errors reported meanwhile cannot schedule another one.
		clear_bit(USBHID_RESET_PENDING, &usbhid->io_flags);
	}
	if (rc == 0) {
		// Also picks up a usbhid_start_in that failed after the halt was cleared, whose result is
		// not looked at there.
		if (!test_bit(USBHID_IN_RUNNING, &usbhid->io_flags))
			usbhid_io_error(hid);
	} else if (rc != -113 && rc != -19 && rc != -4) {
		printk(KERN_ERR "%s: can't reset device, %s-%s/input%d, status %d\n", usbhid_source,
		       udev->bus->bus_name, udev->port_path, usbhid->ifnum, rc);
	}
}

// A burst of errors: retry after 13, 26, 52, then 104 ms; after a second
// of failures, reset the device from the work queue.
extern "C" void usbhid_io_error(struct hid_device *hid)
{
	struct usbhid_state *usbhid = hid->transport;
	irq_guard g(usbhid->inlock);
	if (test_bit(USBHID_DISCONNECTED, &usbhid->io_flags))
		return;
	// More than half a second past the end of the last window, an error starts a new burst with a
	// fresh delay and a fresh second.
	if (time_after(jiffies, usbhid->stop_retry + HZ / 2))
		usbhid->retry_delay = 0;
	if (usbhid->retry_delay == 0) {
		usbhid->retry_delay = 13;
		usbhid->stop_retry = jiffies + msecs_to_jiffies(1000);
	} else if (usbhid->retry_delay < 100) {
		usbhid->retry_delay *= 2;
	}
	// If each retry fails at once, the calls come about 13, 39, 91 and 195 ms after the first
	// error and then every 104 ms, so the one near 1027 ms schedules the reset. While a reset is
	// pending, further errors only rearm the timer.
	if (time_after(jiffies, usbhid->stop_retry) && !test_and_set_bit(USBHID_RESET_PENDING, &usbhid->io_flags)) {
		schedule_work(&usbhid->reset_work);
		return;
	}
	mod_timer(&usbhid->retry_timer, jiffies + msecs_to_jiffies(usbhid->retry_delay));
}

// Handles a finished input request and normally submits it again. IN_RUNNING stays set across
// that, so usbhid_start_in cannot submit the same request twice; each path that gives up clears
// the bit.
static void usbhid_irq_in(struct urb *urb)
{
	auto *hid = static_cast<struct hid_device *>(urb->context);
	struct usbhid_state *usbhid = hid->transport;
	switch (urb->status) {
	case 0:
		usbhid->retry_delay = 0;
		hid_input_report(hid, HID_INPUT_REPORT, static_cast<u8 *>(urb->buffer),
				 static_cast<u32>(urb->actual_bytes), 1);
		break;
	case -32:
		// Both bits are settled before the work is scheduled: usbhid_reset_work decides by
		// CLEAR_HALT, and it can restart input only if IN_RUNNING is clear.
		clear_bit(USBHID_IN_RUNNING, &usbhid->io_flags);
		set_bit(USBHID_CLEAR_HALT, &usbhid->io_flags);
		schedule_work(&usbhid->reset_work);
		return;
	// Neither resubmitted nor retried: input stays off until usbhid_start_in runs again, for
	// example from an open or a resume.
	case -104:
	case -2:
	case -108:
		clear_bit(USBHID_IN_RUNNING, &usbhid->io_flags);
		return;
	case -84:
	case -71:
	case -62:
	case -110:
		clear_bit(USBHID_IN_RUNNING, &usbhid->io_flags);
		usbhid_io_error(hid);
		return;
	default:
		printk(KERN_WARNING "usbhid: input irq status %d received\n", urb->status);
		break;
	}
	int rc = usb_submit_urb(urb, GFP_ATOMIC);
	if (rc) {
		clear_bit(USBHID_IN_RUNNING, &usbhid->io_flags);
		if (rc != -1) {
			struct usb_device *udev = hid_to_usb_dev(hid);
			printk(KERN_ERR "%s: can't resubmit intr, %s-%s/input%d, status %d\n", usbhid_source,
			       udev->bus->bus_name, udev->port_path, usbhid->ifnum, rc);
			usbhid_io_error(hid);
		}
	}
}

// Sends the report at the tail; the caller holds outlock and has set OUT_RUNNING. The queue holds
// pointers and the bytes are built only here, so a field changed while its report waits goes out
// with the newer value.
static int usbhid_start_out(struct hid_device *hid)
{
	struct usbhid_state *usbhid = hid->transport;
	struct hid_report *report = usbhid->out_queue[usbhid->out_tail % USBHID_OUT_QUEUE];
	hid_output_report(report, usbhid->out_buffer);
	usbhid->urb_out->buffer_length = static_cast<int>(report_length(report));
	dbg_usbhid("%s: submitting out urb\n");
	if (usb_submit_urb(usbhid->urb_out, GFP_ATOMIC)) {
		printk(KERN_ERR "%s: usb_submit_urb(out) failed\n", usbhid_source);
		return -1;
	}
	return 0;
}

static int usbhid_start_ctrl(struct hid_device *hid)
{
	struct usbhid_state *usbhid = hid->transport;
	struct usbhid_ctrl_entry *e = &usbhid->ctrl_queue[usbhid->ctrl_tail];
	struct hid_report *report = e->report;
	struct usb_device *udev = hid_to_usb_dev(hid);
	u32 len = report_length(report);
	struct urb *urb = usbhid->urb_ctrl;
	if (e->dir == USB_DIR_OUT) {
		hid_output_report(report, usbhid->ctrl_buffer);
		urb->pipe = usb_sndctrlpipe(udev, 0);
		urb->buffer_length = static_cast<int>(len);
	} else {
		u32 maxpacket = udev->descriptor.bMaxPacketSize0;
		u32 padded = 0;
		if (maxpacket) {
			// Room is given in whole packets: a 9-byte report with 8-byte packets gets 16, capped
			// at the buffer size. wLength below still asks for 9.
			padded = (len + maxpacket - 1) / maxpacket * maxpacket;
			if (padded > usbhid->bufsize)
				padded = usbhid->bufsize;
		}
		urb->pipe = usb_rcvctrlpipe(udev, 0);
		urb->buffer_length = static_cast<int>(padded);
	}
	struct usb_ctrlrequest *setup = usbhid->ctrl_setup;
	setup->bRequestType = static_cast<u8>(USB_TYPE_CLASS | USB_RECIP_INTERFACE | e->dir);
	setup->bRequest = e->dir == USB_DIR_OUT ? 9 : 1;
	// The type sent is one higher than the type stored: type 2 with id 5 gives 0x0305.
	setup->wValue = static_cast<u16>(((report->type + 1) << 8) | report->id);
	setup->wIndex = static_cast<u16>(usbhid->ifnum);
	setup->wLength = static_cast<u16>(len);
	dbg_usbhid("%s: submitting ctrl urb: %s wValue=0x%04x wIndex=0x%04x wLength=%u\n",
		   setup->bRequest == 9 ? "Set_Report" : "Get_Report", setup->wValue, setup->wIndex,
		   setup->wLength);
	if (usb_submit_urb(urb, GFP_ATOMIC)) {
		printk(KERN_ERR "%s: usb_submit_urb(ctrl) failed\n", usbhid_source);
		return -1;
	}
	return 0;
}

// Takes the finished report off the queue and starts the next. A report that failed is not sent
// again, and status -108 drops the whole queue.
static void usbhid_irq_out(struct urb *urb)
{
	auto *hid = static_cast<struct hid_device *>(urb->context);
	struct usbhid_state *usbhid = hid->transport;
	int unplug = 0;
	switch (urb->status) {
	case -108:
		unplug = 1;
		break;
	case 0:
	case -84:
	case -71:
	case -104:
	case -2:
		break;
	default:
		printk(KERN_WARNING "usbhid: output irq status %d received\n", urb->status);
	}
	irq_guard g(usbhid->outlock);
	if (unplug)
		usbhid->out_tail = usbhid->out_head;
	else
		usbhid->out_tail = static_cast<u8>((usbhid->out_tail + 1) % USBHID_OUT_QUEUE);
	if (usbhid->out_head != usbhid->out_tail && usbhid_start_out(hid) == 0)
		return;
	// Cleared before wake_up, because the woken waiter tests this bit.
	clear_bit(USBHID_OUT_RUNNING, &usbhid->io_flags);
	wake_up(&usbhid->wait);
}

static void usbhid_irq_ctrl(struct urb *urb)
{
	auto *hid = static_cast<struct hid_device *>(urb->context);
	struct usbhid_state *usbhid = hid->transport;
	irq_guard g(usbhid->ctrllock);
	int unplug = 0;
	// The finished entry is still at the tail, which moves only further down. Its direction and
	// report type tell how to treat the reply.
	struct usbhid_ctrl_entry *e = &usbhid->ctrl_queue[usbhid->ctrl_tail];
	switch (urb->status) {
	case 0:
		if (e->dir == USB_DIR_IN)
			hid_input_report(hid, e->report->type, static_cast<u8 *>(urb->buffer),
					 static_cast<u32>(urb->actual_bytes), 0);
		break;
	case -108:
		unplug = 1;
		break;
	case -84:
	case -71:
	case -104:
	case -2:
	case -32:
		break;
	default:
		printk(KERN_WARNING "usbhid: ctrl urb status %d received\n", urb->status);
	}
	if (unplug)
		usbhid->ctrl_tail = usbhid->ctrl_head;
	else
		usbhid->ctrl_tail++;
	if (usbhid->ctrl_head != usbhid->ctrl_tail && usbhid_start_ctrl(hid) == 0)
		return;
	clear_bit(USBHID_CTRL_RUNNING, &usbhid->io_flags);
	wake_up(&usbhid->wait);
}

// Output reports use the interrupt queue when the device has an out request; everything else goes
// through the control queue. A full queue drops the report with a warning, and the caller is not
// told.
extern "C" void usbhid_queue_report(struct hid_device *hid, struct hid_report *report, unsigned char dir)
{
	struct usbhid_state *usbhid = hid->transport;
	if ((hid->quirks & HIDQ_NO_INITIAL_GET) && dir == USB_DIR_IN)
		return;
	if (usbhid->urb_out && dir == USB_DIR_OUT && report->type == HID_OUTPUT_REPORT) {
		irq_guard g(usbhid->outlock);
		u8 head = static_cast<u8>((usbhid->out_head + 1) % USBHID_OUT_QUEUE);
		// One slot stays unused, so that equal head and tail can only mean an empty queue.
		if (head == usbhid->out_tail) {
			printk(KERN_WARNING "usbhid: output queue full\n");
			return;
		}
		usbhid->out_queue[usbhid->out_head] = report;
		usbhid->out_head = head;
		// The report is stored first, because usbhid_start_out reads it from the queue. If
		// submission fails it stays there and goes first when another report is queued.
		if (!test_and_set_bit(USBHID_OUT_RUNNING, &usbhid->io_flags) && usbhid_start_out(hid))
			clear_bit(USBHID_OUT_RUNNING, &usbhid->io_flags);
		return;
	}
	irq_guard g(usbhid->ctrllock);
	// The cast makes index 0 follow 255.
	if (static_cast<u8>(usbhid->ctrl_head + 1) == usbhid->ctrl_tail) {
		printk(KERN_WARNING "usbhid: control queue full\n");
		return;
	}
	usbhid->ctrl_queue[usbhid->ctrl_head] = {dir, report};
	usbhid->ctrl_head++;
	if (!test_and_set_bit(USBHID_CTRL_RUNNING, &usbhid->io_flags) && usbhid_start_ctrl(hid))
		clear_bit(USBHID_CTRL_RUNNING, &usbhid->io_flags);
}

// Tests the running bits, not the indexes, so reports left behind by a failed submission keep
// nobody waiting.
static bool queues_idle(struct usbhid_state *usbhid)
{
	return !test_bit(USBHID_CTRL_RUNNING, &usbhid->io_flags) && !test_bit(USBHID_OUT_RUNNING, &usbhid->io_flags);
}

extern "C" int usbhid_wait_queues(struct hid_device *hid)
{
	struct usbhid_state *usbhid = hid->transport;
	if (queues_idle(usbhid))
		return 0;
	if (!wait_event_timeout(usbhid->wait, queues_idle(usbhid), 10 * HZ)) {
		dbg_usbhid("%s: timeout waiting for ctrl or out queue to clear\n");
		return -1;
	}
	return 0;
}

extern "C" void usbhid_fetch_initial_reports(struct hid_device *hid)
{
	struct usbhid_state *usbhid = hid->transport;
	static constexpr unsigned int types[] = {HID_INPUT_REPORT, HID_FEATURE_REPORT};
	for (unsigned int type : types) {
		struct hid_report *report;
		list_for_each_entry(report, &hid->report_tables[type].report_list, link)
			usbhid_queue_report(hid, report, USB_DIR_IN);
	}
	bool failed = false;
	// After each timeout of ten seconds, whatever is still marked running is killed, and the wait
	// repeats until both queues are idle.
	while (usbhid_wait_queues(hid)) {
		failed = true;
		if (test_bit(USBHID_CTRL_RUNNING, &usbhid->io_flags))
			usb_kill_urb(usbhid->urb_ctrl);
		if (test_bit(USBHID_OUT_RUNNING, &usbhid->io_flags))
			usb_kill_urb(usbhid->urb_out);
	}
	if (failed)
		printk(KERN_WARNING "usbhid: timeout initializing reports\n");
}

extern "C" int usbhid_open_device(struct hid_device *hid)
{
	// Counted first, because usbhid_start_in submits nothing while the count is 0. A failed start
	// is left to the retries, so the open still succeeds.
	atomic_inc(&hid->open_count);
	if (usbhid_start_in(hid))
		usbhid_io_error(hid);
	return 0;
}

extern "C" void usbhid_close_device(struct hid_device *hid)
{
	if (atomic_dec_and_test(&hid->open_count))
		usb_kill_urb(hid->transport->urb_in);
}

extern "C" int usbhid_input_event(struct input_dev *dev, unsigned int type, unsigned int code, int value)
{
	auto *hid = static_cast<struct hid_device *>(input_get_drvdata(dev));
	if (type == EV_FF)
		return input_ff_event(dev, type, code, value);
	if (type != EV_LED)
		return -1;
	struct hid_field *field = nullptr;
	int offset = hidinput_find_field(hid, type, code, &field);
	if (offset < 0) {
		printk(KERN_WARNING "usbhid: event field not found\n");
		return -1;
	}
	(void)hid_set_field(field, static_cast<unsigned int>(offset), value);
	usbhid_queue_report(hid, field->report, USB_DIR_OUT);
	return 0;
}

// Sends by a synchronous control transfer outside the queues, so it may sleep. The first byte is
// the report id and travels in the setup value: a count of 5 sends 4 bytes, and a full send
// returns 5.
extern "C" long usbhid_send_raw_report(struct hid_device *hid, const u8 *bytes, unsigned long count)
{
	struct usbhid_state *usbhid = hid->transport;
	struct usb_device *udev = hid_to_usb_dev(hid);
	// Without this, bytes[0] would be read from an empty buffer and count - 1 would wrap.
	if (count == 0)
		return -22;
	int rc = usb_control_msg(udev, usb_sndctrlpipe(udev, 0), 9, USB_TYPE_CLASS | USB_RECIP_INTERFACE,
				 static_cast<u16>(((HID_OUTPUT_REPORT + 1) << 8) | bytes[0]),
				 static_cast<u16>(usbhid->ifnum), const_cast<u8 *>(bytes + 1),
				 static_cast<u16>(count - 1), USB_CTRL_SET_TIMEOUT);
	return rc > 0 ? rc + 1 : rc;
}

extern "C" int usbhid_set_idle(struct usb_device *udev, int ifnum, int report, int duration)
{
	return usb_control_msg(udev, usb_sndctrlpipe(udev, 0), 0x0a, USB_TYPE_CLASS | USB_RECIP_INTERFACE,
			       static_cast<u16>((duration << 8) | report), static_cast<u16>(ifnum), nullptr, 0,
			       USB_CTRL_SET_TIMEOUT);
}

// The three completions and the retry machinery, for the probe.
extern "C" void usbhid_init_io(struct usbhid_state *usbhid)
{
	init_waitqueue_head(&usbhid->wait);
	INIT_WORK(&usbhid->reset_work, usbhid_reset_work);
	init_timer(&usbhid->retry_timer);
	usbhid->retry_timer.function = usbhid_retry_timer;
	// Copies the pointer, so usbhid->device has to be set before usbhid_init_io is called.
	usbhid->retry_timer.data = reinterpret_cast<unsigned long>(usbhid->device);
	irq_spin_lock_init(&usbhid->inlock);
	irq_spin_lock_init(&usbhid->outlock);
	irq_spin_lock_init(&usbhid->ctrllock);
}

// These three expect urb->context to hold the hid_device.
extern "C" usb_complete_t usbhid_in_completion(void) { return usbhid_irq_in; }
extern "C" usb_complete_t usbhid_out_completion(void) { return usbhid_irq_out; }
extern "C" usb_complete_t usbhid_ctrl_completion(void) { return usbhid_irq_ctrl; }

extern "C" int usbhid_suspend(struct usb_interface *intf, pm_message_t message)
{
	(void)message;
	auto *hid = static_cast<struct hid_device *>(usb_get_intfdata(intf));
	if (!hid)
		return 0;
	struct usbhid_state *usbhid = hid->transport;
	{
		// Setting the bit under inlock means a usbhid_start_in running now has either submitted
		// already, and is caught by the kill below, or sees the bit and submits nothing. The kill
		// sleeps, so it comes after the lock is released.
		irq_guard g(usbhid->inlock);
		set_bit(USBHID_SUSPENDED, &usbhid->io_flags);
	}
	del_timer(&usbhid->retry_timer);
	usb_kill_urb(usbhid->urb_in);
	return 0;
}

extern "C" int usbhid_resume(struct usb_interface *intf)
{
	auto *hid = static_cast<struct hid_device *>(usb_get_intfdata(intf));
	if (!hid)
		return 0;
	struct usbhid_state *usbhid = hid->transport;
	clear_bit(USBHID_SUSPENDED, &usbhid->io_flags);
	// Lets the first error after a resume open a new one-second window.
	usbhid->retry_delay = 0;
	return usbhid_start_in(hid);
}

extern "C" int usbhid_pre_reset(struct usb_interface *intf)
{
	(void)usbhid_suspend(intf, pm_message_t{});
	return 0;
}

// Sends the idle setting again, ignoring a failure, and then restarts input through the resume
// path, which undoes the suspend done in usbhid_pre_reset.
extern "C" int usbhid_post_reset(struct usb_interface *intf)
{
	auto *hid = static_cast<struct hid_device *>(usb_get_intfdata(intf));
	if (hid)
		(void)usbhid_set_idle(interface_to_usbdev(intf), static_cast<int>(hid->transport->ifnum), 0, 0);
	return usbhid_resume(intf);
}
