// The USB HID transport on a fake USB core: the probe's descriptor reads
// and refusals, the send queues, the retry delays and the reset, the
// stall, and the Get_Report lengths. The fake records every control
// request and URB; a test completes URBs and fires timers and work by hand.
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include <vector>

#include <quarn/bitops.h>
#include <quarn/hid.h>
#include <quarn/input.h>
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/usb.h>
#include <quarn/vmalloc.h>
#include "../usbhid.h"
#include "host_shims.h"

// Links the real transport against fake kernel, input and USB functions that record calls in the
// globals below. A test builds a fake_device, whose constructor empties those records and lays out
// the descriptors, then calls probe(). From there it plays the hardware: complete() ends a URB,
// and timer and work functions are called directly. Descriptor answers have to be set before the
// probe, and the destructor clears them. The minor, the mouse polling setting, jiffies and dynamic
// quirks are not reset by the fixture, so tests set or restore what they depend on.
int hid_debug = 1;
int hid_pb_fnmode = 1;
char *usbhid_quirks_param[4];
char *usbhid_rdesc_quirks_param[4];
unsigned int usbhid_mousepoll;

namespace {

using bytes = std::vector<u8>;

// One usb_control_msg call. The data is filled for requests towards the device; for reads it stays
// empty.
struct control {
	u8 request, requesttype;
	u16 value, index, size;
	bytes data;
};

std::vector<control> controls;
// URBs submitted and not yet completed, oldest first. They belong to the transport, so nothing
// here frees them through this list.
std::vector<urb *> submitted;
int submit_result;
bytes report_descriptor;
std::vector<int> descriptor_answers; // bytes given per GET_DESCRIPTOR, the last repeats
unsigned int descriptor_calls;
std::vector<work_struct *> scheduled;
std::vector<int> resets, halts_cleared;
int next_minor = 96;

} // namespace

extern "C" {
volatile unsigned long jiffies;
int sprint_symbol(char *buffer, unsigned long address) { return sprintf(buffer, "%lx", address); }
void *vmalloc(unsigned long size) { return malloc(size); }
void vfree(const void *p) { free(const_cast<void *>(p)); }
// One jiffy is one millisecond, so the delays the tests expect read directly as milliseconds.
unsigned long msecs_to_jiffies(unsigned int m) { return m; }
void init_timer(struct wheel_timer *t) { t->expires = 0; }
// Stores the expiry and nothing more. A test reads it, moves jiffies and calls the timer's
// function itself.
int mod_timer(struct wheel_timer *t, unsigned long expires)
{
	t->expires = expires;
	return 0;
}
int del_timer(struct wheel_timer *t) { return 0; }
int del_timer_sync(struct wheel_timer *t) { return 0; }
// The work does not run here, so a test can check the state between queueing and running. Unlike
// the kernel's, it keeps no pending state: work queued twice is listed twice.
int schedule_work(struct work_struct *work)
{
	scheduled.push_back(work);
	return 1;
}
int cancel_work_sync(struct work_struct *work) { return 0; }
void init_waitqueue_head(struct wait_queue_head *) {}
void __wake_up(struct wait_queue_head *, unsigned int, int, void *) {}
void __mutex_init(struct mutex *, const char *, void *) {}
void mutex_lock(struct mutex *) {}
void mutex_unlock(struct mutex *) {}
void lock_kernel(void) {}
void unlock_kernel(void) {}
void __init_rwsem(struct rwsem *, const char *, void *) {}
void down_read(struct rwsem *) {}
void up_read(struct rwsem *) {}
void down_write(struct rwsem *) {}
void up_write(struct rwsem *) {}
int fasync_helper(int, struct file *, int, struct fasync_struct **) { return 0; }
void kill_fasync(struct fasync_struct **, int, int) {}

// The input core: devices are recorded, events dropped.
struct input_dev *input_allocate_device(void) { return static_cast<input_dev *>(calloc(1, sizeof(input_dev))); }
void input_free_device(struct input_dev *dev) { free(dev); }
int input_register_device(struct input_dev *) { return 0; }
// Frees at once, with no reference count, so the device must not be touched after it is
// unregistered.
void input_unregister_device(struct input_dev *dev) { free(dev); }
void input_event(struct input_dev *, unsigned int, unsigned int, int) {}
int input_ff_event(struct input_dev *, unsigned int, unsigned int, int) { return -38; }
int hid_ff_init(struct hid_device *) { return -19; }
// Hidraw refuses every device, which is why the tests can expect the claimed bits to be input, or
// input and hiddev, with nothing else.
int hidraw_connect(struct hid_device *) { return -1; }
void hidraw_disconnect(struct hid_device *) {}
int hidraw_minor(struct hid_device *) { return -1; }
void hidraw_report_event(struct hid_device *, const u8 *, u32) {}

// The USB core.
int usb_control_msg(struct usb_device *, unsigned int, u8 request, u8 requesttype, u16 value, u16 index,
		    void *data, u16 size, int)
{
	control c = {request, requesttype, value, index, size, {}};
	// The payload is copied because the caller may reuse or free its buffer once the call returns.
	if (data && !(requesttype & USB_DIR_IN))
		c.data.assign(static_cast<u8 *>(data), static_cast<u8 *>(data) + size);
	controls.push_back(c);
	if (request == USB_REQ_GET_DESCRIPTOR) {
		// Past the end of the list the last answer repeats: {-71} fails every read. The list must
		// not be empty here, as size() - 1 would wrap; the fixture's constructor sees to that.
		unsigned int n = descriptor_calls < descriptor_answers.size() ? descriptor_calls : descriptor_answers.size() - 1;
		descriptor_calls++;
		int give = descriptor_answers[n];
		// A negative answer is handed back as the error. Others are cut to the requested size, and
		// the copy also stops at the end of report_descriptor so that it never reads past the
		// vector.
		if (give < 0)
			return give;
		if (give > size)
			give = size;
		memcpy(data, report_descriptor.data(), static_cast<size_t>(give) < report_descriptor.size()
							     ? static_cast<size_t>(give)
							     : report_descriptor.size());
		return give;
	}
	// Other requests succeed in full, so a caller sees the whole length as transferred.
	return size;
}
struct urb *usb_alloc_urb(int, gfp_t) { return static_cast<urb *>(calloc(1, sizeof(urb))); }
void usb_free_urb(struct urb *u) { free(u); }
int usb_submit_urb(struct urb *u, gfp_t)
{
	// A refused URB is not recorded, so the list holds just those that would be in flight.
	if (submit_result)
		return submit_result;
	submitted.push_back(u);
	return 0;
}
// Does not complete the URB as the real call would. A test that needs the kill to take effect
// calls complete(-2) afterwards.
void usb_kill_urb(struct urb *) {}
void *usb_buffer_alloc(struct usb_device *, size_t size, gfp_t, dma_addr_t *dma)
{
	*dma = 0x1000;
	return calloc(1, size);
}
void usb_buffer_free(struct usb_device *, size_t, void *addr, dma_addr_t) { free(addr); }
// Fails with -32 (EPIPE), so no product string can be had; the probe test expects a name made from
// the IDs, "HID 0627:0001".
int usb_string(struct usb_device *, int, char *, size_t) { return -32; }
int __usb_get_extra_descriptor(unsigned char *buffer, unsigned int size, unsigned char type, void **ptr)
{
	// Steps from one descriptor to the next by its length byte. A length below 2 could not advance
	// properly, and one beyond the remaining size would leave the buffer, so both end the search.
	while (size >= 2 && buffer[0] >= 2 && buffer[0] <= size) {
		if (buffer[1] == type) {
			*ptr = buffer;
			return 0;
		}
		size -= buffer[0];
		buffer += buffer[0];
	}
	return -1;
}
int usb_clear_halt(struct usb_device *, unsigned int pipe)
{
	halts_cleared.push_back(static_cast<int>(pipe));
	return 0;
}
int usb_lock_device_for_reset(struct usb_device *, const struct usb_interface *) { return 0; }
int usb_reset_device(struct usb_device *)
{
	resets.push_back(1);
	return 0;
}
int usb_register_driver(struct usb_driver *, struct module *, const char *) { return 0; }
void usb_deregister(struct usb_driver *) {}
// Always succeeds, whatever the minor. Refusing a minor beyond hiddev's range is therefore left to
// the code under test.
int usb_register_dev(struct usb_interface *intf, struct usb_class_driver *)
{
	intf->minor = next_minor;
	return 0;
}
void usb_deregister_dev(struct usb_interface *, struct usb_class_driver *) {}
}

namespace {

// QEMU's mouse, a boot interface: no report is fetched at probe.
const bytes qemu_mouse = {
	0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x05,
	0x15, 0x00, 0x25, 0x01, 0x95, 0x05, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x03, 0x81, 0x01,
	0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x03,
	0x81, 0x06, 0xc0, 0xc0,
};

// A mouse whose input report is 11 bytes, and one that declares 5000.
bytes mouse_of(u8 count, u8 size_item, u16 size)
{
	bytes d = {0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x30, 0x15, 0x00, 0x25, 0x7f, 0x75, 0x08};
	// 0x95 is Report Count with one data byte, 0x96 the same item with two, low byte first: 5000
	// is 0x1388, stored as 0x88, 0x13. Fields are 8 bits wide, so the count is also the report's
	// length in bytes.
	if (size_item == 0x95)
		d.insert(d.end(), {0x95, count});
	else
		d.insert(d.end(), {0x96, static_cast<u8>(size), static_cast<u8>(size >> 8)});
	// Report Count is a global item and still holds for the output item (0x91), so input and
	// output reports have the same length: a count of 11 gives 11 bytes each way.
	d.insert(d.end(), {0x81, 0x02, 0x09, 0x31, 0x91, 0x02, 0xc0});
	return d;
}

// An interface with its descriptors, and the hid_device once a probe has succeeded. The interface
// points at members of this object, so it must not be copied or moved while bound. Only udev is
// allocated separately, and the destructor frees it.
struct fake_device {
	usb_bus bus = {};
	usb_device *udev;
	usb_interface intf = {};
	usb_altsetting alt = {};
	usb_ep_record eps[2] = {};
	bytes extra;
	hid_device *hid = nullptr;

	// class_entries: bNumDescriptors; class_length: bLength.
	fake_device(const bytes &rdesc, u8 protocol = 2, u8 class_entries = 1, u8 class_length = 9, int desc_size = -1)
	{
		controls.clear();
		submitted.clear();
		scheduled.clear();
		resets.clear();
		halts_cleared.clear();
		submit_result = 0;
		descriptor_calls = 0;
		// An empty list means a device that answers with its full descriptor. A test wanting short
		// or failing reads fills the list before the probe.
		if (descriptor_answers.empty())
			descriptor_answers = {static_cast<int>(rdesc.size())};
		report_descriptor = rdesc;
		// A desc_size of -1 declares the true length; other values let the class descriptor lie
		// about it. 4097 is 0x1001 and is stored as 0x01, 0x10.
		u16 len = static_cast<u16>(desc_size < 0 ? rdesc.size() : static_cast<size_t>(desc_size));
		// The HID class descriptor: length, type 0x21, version 0x0111 low byte first, country 0,
		// the number of entries, then one entry of type 0x22 (report) with its length.
		extra = {class_length, 0x21, 0x11, 0x01, 0x00, class_entries, 0x22, static_cast<u8>(len),
			 static_cast<u8>(len >> 8)};
		// More entries than bLength holds: bytes a careless reader would take.
		extra.insert(extra.end(), {0x22, 0xff, 0x7f, 0x22, 0xff, 0x7f});
		udev = static_cast<usb_device *>(calloc(1, sizeof(usb_device)));
		bus.bus_name = "0000:00:04.0";
		bus.busnum = 1;
		udev->bus = &bus;
		strcpy(udev->port_path, "2");
		udev->speed = USB_SPEED_FULL;
		udev->descriptor.idVendor = 0x0627;
		udev->descriptor.idProduct = 0x0001;
		udev->descriptor.bMaxPacketSize0 = 8;
		intf.dev.parent = &udev->dev;
		intf.altsetting = &alt;
		intf.cur_altsetting = &alt;
		intf.num_altsetting = 1;
		alt.desc.bInterfaceClass = 3;
		alt.desc.bInterfaceSubClass = 1;
		alt.desc.bInterfaceProtocol = protocol;
		alt.desc.bNumEndpoints = 1;
		alt.endpoint = eps;
		// Taken after the last insert, since growing the vector may move its storage.
		alt.extra = extra.data();
		// Normally ends at bLength, leaving the six trailing bytes outside: 9 of 15. One test
		// widens it to bring them into reach.
		alt.extralen = static_cast<int>(class_length < extra.size() ? class_length : extra.size());
		// Endpoint 1, direction IN (0x80), of interrupt type (3).
		eps[0].desc.bEndpointAddress = 0x81;
		eps[0].desc.bmAttributes = 3;
		eps[0].desc.bInterval = 10;
	}
	int probe()
	{
		int rc = usbhid_probe(&intf, nullptr);
		// Read back after a failed probe too: the refusal tests expect null here, so a refused
		// interface must not keep its driver data.
		hid = static_cast<hid_device *>(usb_get_intfdata(&intf));
		return rc;
	}
	~fake_device()
	{
		// Disconnects while udev and the descriptors still exist. After a refused probe there is
		// nothing to disconnect.
		if (hid)
			usbhid_disconnect(&intf);
		descriptor_answers.clear();
		free(udev);
	}
	// Completes the last submitted URB.
	void complete(int status, int actual = 0)
	{
		ASSERT_FALSE(submitted.empty());
		urb *u = submitted.back();
		// Removed before the callback runs, because the callback may submit again and push a new
		// entry. Popping afterwards would drop that new one instead.
		submitted.pop_back();
		u->status = status;
		u->actual_bytes = actual;
		u->completion(u);
	}
	int descriptor_reads() const
	{
		int n = 0;
		for (const control &c : controls)
			n += c.request == USB_REQ_GET_DESCRIPTOR;
		return n;
	}
};

TEST(UsbhidProbe, ShortDescriptorReadsAreRetried)
{
	// The descriptor is 52 bytes long, so the first three answers are short by 32, 32 and 1 byte,
	// and the fourth read, the last one allowed, gets it all.
	descriptor_answers = {20, 20, 51, 52};
	fake_device d(qemu_mouse);
	EXPECT_EQ(d.probe(), 0);
	EXPECT_EQ(d.descriptor_reads(), 4);
	ASSERT_NE(d.hid, nullptr);
	EXPECT_EQ(d.hid->claimed, static_cast<u32>(HID_CLAIMED_INPUT));
	EXPECT_EQ(d.hid->version, 0x0111u);
	EXPECT_STREQ(d.hid->name, "HID 0627:0001");
	EXPECT_STREQ(d.hid->phys, "usb-0000:00:04.0-2/input0");
	EXPECT_NE(host_log.find("input: USB HID v1.11 Mouse [HID 0627:0001] on usb-0000:00:04.0-2\n"), std::string::npos);
	// Set idle came first; a boot mouse gets no Get_Report.
	EXPECT_EQ(controls[0].request, 0x0a);
	for (const control &c : controls)
		EXPECT_NE(c.request, 1);
}

TEST(UsbhidProbe, RefusedDescriptors)
{
	// The 8-byte class descriptor is found by its type but is one byte too short to hold its
	// entry. The unparsable one ends in 0xa1, a Collection item whose data byte is missing.
	struct {
		const char *what;
		int desc_size;
		u8 class_length;
		bytes rdesc;
		const char *message;
	} cases[] = {
		{"size 0", 0, 9, qemu_mouse, "weird size of report descriptor (0)"},
		{"size 4097", 4097, 9, qemu_mouse, "weird size of report descriptor (4097)"},
		{"class descriptor of 8 bytes", -1, 8, qemu_mouse, "class descriptor not present"},
		{"a 5000-byte report", -1, 9, mouse_of(0, 0x96, 5000), "report too long"},
		{"an unparsable descriptor", -1, 9, bytes{0x05, 0x01, 0xa1}, "parsing report descriptor failed"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		host_log.clear();
		fake_device d(c.rdesc, 2, 1, c.class_length, c.desc_size);
		EXPECT_EQ(d.probe(), -19);
		EXPECT_EQ(d.hid, nullptr);
		EXPECT_NE(host_log.find(c.message), std::string::npos) << host_log;
	}
	// Set after the loop, since each fixture in it clears the list on destruction. The single -71
	// (EPROTO) then repeats for all four reads.
	descriptor_answers = {-71};
	host_log.clear();
	fake_device failing(qemu_mouse);
	EXPECT_EQ(failing.probe(), -19);
	EXPECT_EQ(failing.descriptor_reads(), 4);
	EXPECT_NE(host_log.find("reading report descriptor failed"), std::string::npos);
}

TEST(UsbhidProbe, OnlyTheEntriesInsideBLengthCount)
{
	// Five entries declared in a 9-byte descriptor: the one that fits
	// counts, the bytes after it are never read as entries.
	fake_device d(qemu_mouse, 2, 5, 9);
	// Puts all 15 bytes in reach, so bLength alone has to stop the entry loop. Taking the next
	// entry would give a length of 0x7fff instead of 52.
	d.alt.extralen = static_cast<int>(d.extra.size());
	EXPECT_EQ(d.probe(), 0);
	ASSERT_FALSE(controls.empty());
	for (const control &c : controls) {
		if (c.request == USB_REQ_GET_DESCRIPTOR) {
			EXPECT_EQ(c.size, qemu_mouse.size());
		}
	}
}

TEST(UsbhidQueues, OutputQueueHoldsSixtyThree)
{
	bytes rdesc = mouse_of(1, 0x95, 0);
	fake_device d(rdesc);
	// An interrupt OUT endpoint, number 2, with 8-byte packets. It must be in place before the
	// probe, which picks the endpoints.
	d.eps[1].desc = {7, 5, 0x02, 3, 8, 10};
	d.alt.desc.bNumEndpoints = 2;
	ASSERT_EQ(d.probe(), 0);
	hid_report *out = d.hid->report_tables[HID_OUTPUT_REPORT].by_id[0];
	ASSERT_NE(out, nullptr);
	host_log.clear();
	// The ring has 64 slots, and one stays empty so that full differs from empty. The report in
	// flight keeps its slot until it completes, so the 64th call is the one refused.
	for (int n = 0; n < 63; n++)
		usbhid_queue_report(d.hid, out, USB_DIR_OUT);
	EXPECT_EQ(host_log.find("output queue full"), std::string::npos);
	usbhid_queue_report(d.hid, out, USB_DIR_OUT);
	EXPECT_NE(host_log.find("usbhid: output queue full\n"), std::string::npos);
	EXPECT_EQ(submitted.size(), 1u); // one in flight
	EXPECT_EQ(submitted[0]->buffer_length, 1);
	// Each completion starts the next.
	d.complete(0);
	EXPECT_EQ(submitted.size(), 1u);
	d.complete(-108); // unplugged: the rest is dropped
	EXPECT_TRUE(submitted.empty());
	EXPECT_EQ(usbhid_wait_queues(d.hid), 0);
}

TEST(UsbhidQueues, GetReportAsksWholePackets)
{
	fake_device d(mouse_of(11, 0x95, 0));
	ASSERT_EQ(d.probe(), 0);
	// While this bit is set, fetches are silently dropped, as the second half of the test shows,
	// so it is cleared first.
	d.hid->quirks &= ~HIDQ_NO_INITIAL_GET;
	hid_report *in = d.hid->report_tables[HID_INPUT_REPORT].by_id[0];
	usbhid_queue_report(d.hid, in, USB_DIR_IN);
	ASSERT_EQ(submitted.size(), 1u);
	urb *ctrl = submitted[0];
	auto *setup = reinterpret_cast<usb_ctrlrequest *>(ctrl->setup);
	// The buffer length is rounded up to whole packets of bMaxPacketSize0: 11 bytes in packets of
	// 8 make 16. The setup packet still asks for 11.
	EXPECT_EQ(ctrl->buffer_length, 16);
	EXPECT_EQ(setup->wLength, 11);
	EXPECT_EQ(setup->bRequestType, 0xa1);
	EXPECT_EQ(setup->bRequest, 1);
	// The high byte is the report type, 1 for input and 2 for output; the low byte is the report
	// ID, 0 here.
	EXPECT_EQ(setup->wValue, 0x0100);
	// Without the quirk cleared nothing is fetched.
	d.complete(0, 11);
	d.hid->quirks |= HIDQ_NO_INITIAL_GET;
	usbhid_queue_report(d.hid, in, USB_DIR_IN);
	EXPECT_TRUE(submitted.empty());
	// An output report without an interrupt OUT endpoint goes as SET_REPORT.
	hid_report *out = d.hid->report_tables[HID_OUTPUT_REPORT].by_id[0];
	usbhid_queue_report(d.hid, out, USB_DIR_OUT);
	ASSERT_EQ(submitted.size(), 1u);
	setup = reinterpret_cast<usb_ctrlrequest *>(submitted[0]->setup);
	EXPECT_EQ(setup->bRequestType, 0x21);
	EXPECT_EQ(setup->bRequest, 9);
	EXPECT_EQ(setup->wValue, 0x0200);
	EXPECT_EQ(setup->wLength, 11);
	// Unlike a fetch, a send is not rounded up, since the device would receive the padding.
	EXPECT_EQ(submitted[0]->buffer_length, 11);
	d.complete(0);
}

TEST(UsbhidErrors, ProtocolErrorsRetryWithGrowingDelaysThenReset)
{
	fake_device d(qemu_mouse);
	ASSERT_EQ(d.probe(), 0);
	// A known start time, set before the first error, because the one-second limit is measured
	// from there.
	jiffies = 100000;
	ASSERT_EQ(usbhid_open_device(d.hid), 0);
	ASSERT_EQ(submitted.size(), 1u);
	usbhid_state *s = d.hid->transport;
	std::vector<unsigned long> delays;
	// Each round fails the input URB, moves the clock to the expiry and fires the timer, which
	// must submit again. The delays double, 13 + 26 + 52 = 91 ms, well inside the second allowed
	// before a reset.
	for (int n = 0; n < 3; n++) {
		d.complete(-71);
		delays.push_back(s->retry_timer.expires - jiffies);
		jiffies = jiffies + delays.back();
		s->retry_timer.function(s->retry_timer.data);
		ASSERT_EQ(submitted.size(), 1u);
	}
	EXPECT_EQ(delays, (std::vector<unsigned long>{13, 26, 52}));
	EXPECT_TRUE(scheduled.empty());
	// Still failing a second after the first: the device is reset.
	jiffies = 100000 + 1001;
	d.complete(-71);
	// The completion only queues the reset, because it may not sleep and a reset does.
	ASSERT_EQ(scheduled.size(), 1u);
	scheduled[0]->func(scheduled[0]);
	EXPECT_EQ(resets.size(), 1u);
	usbhid_close_device(d.hid);
}

TEST(UsbhidErrors, StallClearsTheHaltFromTheWorkQueue)
{
	fake_device d(qemu_mouse);
	ASSERT_EQ(d.probe(), 0);
	ASSERT_EQ(usbhid_open_device(d.hid), 0);
	// A stall (-32, EPIPE). Clearing the halt takes a control request that sleeps, so the
	// completion leaves it to the work, and input stays stopped until that has run.
	d.complete(-32);
	EXPECT_TRUE(submitted.empty());
	EXPECT_TRUE(halts_cleared.empty());
	ASSERT_EQ(scheduled.size(), 1u);
	scheduled[0]->func(scheduled[0]);
	EXPECT_EQ(halts_cleared.size(), 1u);
	EXPECT_EQ(submitted.size(), 1u); // input restarted
	EXPECT_TRUE(resets.empty());
	// A report on the restarted pipe reaches intake, and it resubmits.
	memcpy(submitted[0]->buffer, "\x01\x0a\xfb\x00", 4);
	// The four bytes are button 1 down, X +10, Y -5 (0xfb) and wheel 0.
	d.complete(0, 4);
	EXPECT_EQ(submitted.size(), 1u);
	usbhid_close_device(d.hid);
}

} // namespace

namespace {

TEST(UsbhidQueues, RawOutputIsASetReportOfTheRest)
{
	fake_device d(qemu_mouse);
	ASSERT_EQ(d.probe(), 0);
	controls.clear();
	const u8 bytes_in[] = {0x00, 0x02};
	// The first byte is the report number. Being 0, it is left out of the payload, yet it counts
	// in the returned length: 2 for one byte sent.
	EXPECT_EQ(d.hid->raw_output_hook(d.hid, bytes_in, 2), 2);
	ASSERT_EQ(controls.size(), 1u);
	EXPECT_EQ(controls[0].request, 9);
	EXPECT_EQ(controls[0].requesttype, 0x21);
	EXPECT_EQ(controls[0].value, 0x0200);
	EXPECT_EQ(controls[0].data, bytes{0x02});
}

} // namespace

namespace {

TEST(UsbhidProbe, PollingIntervals)
{
	// At full speed the interval is in frames of 1 ms. At high speed it is 2^(n-1) microframes
	// with n kept within 1 to 16: mousepoll 2 gives 2, bInterval 0 counts as 1, and 200 as 16,
	// hence 1 << 15.
	struct {
		const char *what;
		enum usb_device_speed speed;
		u8 binterval;
		unsigned int mousepoll;
		bool fullspeed_quirk;
		int want;
	} cases[] = {
		{"full speed, the device's own", USB_SPEED_FULL, 10, 0, false, 10},
		{"full speed, mousepoll 2", USB_SPEED_FULL, 10, 2, false, 2},
		{"high speed, mousepoll 2", USB_SPEED_HIGH, 4, 2, false, 2},
		{"high speed, bInterval 0", USB_SPEED_HIGH, 0, 0, false, 1},
		{"high speed, bInterval 200", USB_SPEED_HIGH, 200, 0, false, 1 << 15},
		// 10 frames are 80 microframes: exponent 7, 2^6 = 64 microframes.
		{"high speed, full-speed interval 10", USB_SPEED_HIGH, 10, 0, true, 64},
		{"high speed, full-speed interval 1", USB_SPEED_HIGH, 1, 0, true, 8},
		{"full speed ignores the quirk", USB_SPEED_FULL, 10, 0, true, 10},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		char text[] = "0x0627:0x0001:0x10000000";
		char *texts[4] = {text};
		// The quirk has to be added before the probe, which is when the interval is worked out. It
		// is dropped right after, so that the next row starts without it.
		if (c.fullspeed_quirk) {
			ASSERT_EQ(usbhid_quirks_init(texts), 0);
		}
		fake_device d(qemu_mouse);
		// Replaces the constructor's full speed and interval of 10; this has no effect once the
		// probe has read them.
		d.udev->speed = c.speed;
		d.eps[0].desc.bInterval = c.binterval;
		usbhid_mousepoll = c.mousepoll;
		host_log.clear();
		ASSERT_EQ(d.probe(), 0);
		usbhid_free_dynamic_quirks();
		EXPECT_EQ(d.hid->transport->urb_in->interval, c.want);
		EXPECT_EQ(host_log.find("Fixing fullspeed to highspeed interval") != std::string::npos,
			  c.fullspeed_quirk && c.speed == USB_SPEED_HIGH);
	}
	// The fixture does not reset this global, and a leftover value would change the interval in
	// later tests.
	usbhid_mousepoll = 0;
}

} // namespace

namespace {

TEST(UsbhidProbe, HiddevTakesForcedDevicesWhileItHasSlots)
{
	u32 forced = 0;
	// Minors 96 to 111 are hiddev's 16 slots: the first and last work, and 112 is one too far.
	// Losing hiddev does not fail the probe, because input has still claimed the device.
	for (int minor : {96, 111, 112}) {
		SCOPED_TRACE(minor);
		char text[] = "0x0627:0x0001:0x10";
		char *texts[4] = {text};
		ASSERT_EQ(usbhid_quirks_init(texts), 0);
		next_minor = minor;
		fake_device d(qemu_mouse);
		ASSERT_EQ(d.probe(), 0);
		usbhid_free_dynamic_quirks();
		forced = d.hid->claimed;
		if (minor < 112) {
			EXPECT_EQ(forced, static_cast<u32>(HID_CLAIMED_INPUT | HID_CLAIMED_HIDDEV));
			EXPECT_EQ(d.hid->hiddev_minor, minor);
			EXPECT_NE(host_log.find("input,hiddev" + std::to_string(minor) + ": USB HID"), std::string::npos);
		} else {
			EXPECT_EQ(forced, static_cast<u32>(HID_CLAIMED_INPUT));
		}
	}
	next_minor = 96;
}

} // namespace

namespace {

TEST(UsbhidPower, SuspendStopsInputResumeAndResetStartItAgain)
{
	fake_device d(qemu_mouse);
	ASSERT_EQ(d.probe(), 0);
	ASSERT_EQ(usbhid_open_device(d.hid), 0);
	ASSERT_EQ(submitted.size(), 1u);
	EXPECT_EQ(usbhid_suspend(&d.intf, pm_message_t{}), 0);
	// The fake kill leaves the URB listed, so its completion with -2 (ENOENT) is delivered by
	// hand.
	d.complete(-2); // the kill
	// Suspended: neither an open nor a retry submits.
	ASSERT_EQ(usbhid_open_device(d.hid), 0);
	EXPECT_TRUE(submitted.empty());
	EXPECT_EQ(usbhid_resume(&d.intf), 0);
	EXPECT_EQ(submitted.size(), 1u);
	// Ends the URB that resume submitted, so that the one seen after the reset must be new.
	d.complete(-2);
	EXPECT_EQ(usbhid_pre_reset(&d.intf), 0);
	EXPECT_TRUE(submitted.empty());
	controls.clear();
	EXPECT_EQ(usbhid_post_reset(&d.intf), 0);
	ASSERT_FALSE(controls.empty());
	EXPECT_EQ(controls[0].request, 0x0a); // Set idle again
	EXPECT_EQ(submitted.size(), 1u);
	// Two closes, to match the two opens; the second open was made while suspended.
	usbhid_close_device(d.hid);
	usbhid_close_device(d.hid);
}

} // namespace
