// The host-controller framework over a fake controller driver: the
// emulated root hub's answers, status URBs and polling, bus numbers, URB
// queues, giveback and the bus-time formula.
#include <gtest/gtest.h>
#include "host_shims.h"
#include "usb_fake_kernel.h"
#include "../usb_core.h"
#include <quarn/dmapool.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/irq.h>
#include <quarn/ioport.h>
#include <quarn/pci.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/utsname.h>
#include <stdlib.h>
#include <string>
#include <vector>

// Drives the host-controller framework from both sides: tests act as USB drivers above it, and a
// fake controller driver records in calls what reaches it below. A test adds a controller, submits
// URBs that stop in fake_enqueue, and completes them itself by taking them off the endpoint and
// giving them back. The PCI tests follow probe, removal, suspend and resume through pm_log,
// regions and pci_enabled. The functions at the end take the place of the kernel services the
// framework calls; timers and queued work are accepted but never run, so tests poll by hand. This
// state is global, and the Hcd fixture resets only the part that its SetUp names.
struct device_attribute *fake_group_attr(const char *name); // the attribute group last created

namespace {

// Assigning {} brings back the defaults as well, so port_status returns to -1 and not to 0, which
// would count as an answer.
struct driver_calls {
	int starts, stops, enqueues, dequeues;
	int status_bytes; // what hub_status_data reports
	std::vector<u16> hub_requests;
	std::vector<struct urb *> queued;
	int port_status = -1; // GetPortStatus's answer when set
	// When false, a dequeued URB stays queued until the test gives it back, which lets a test look
	// at the time between unlink and completion.
	bool giveback_on_dequeue = false;
	std::vector<u16> status_ports;
} calls;

// The framework refuses URBs for a halted controller, so the state has to be running by the time
// start returns.
int fake_start(struct usb_hcd *hcd)
{
	calls.starts++;
	hcd->state = HC_STATE_RUNNING;
	return 0;
}
void fake_stop(struct usb_hcd *) { calls.stops++; }
int fake_enqueue(struct usb_hcd *hcd, struct urb *urb, gfp_t)
{
	// Linking comes first because it can refuse the URB; enqueues therefore counts only those
	// accepted.
	if (int err = usb_hcd_link_urb_to_ep(hcd, urb); err)
		return err;
	calls.enqueues++;
	calls.queued.push_back(urb);
	return 0;
}
int fake_dequeue(struct usb_hcd *hcd, struct urb *urb, int status)
{
	calls.dequeues++;
	// Only a zero result allows the URB to be given back. An error means that it is not queued or
	// is already being unlinked, and completing it then would finish it twice.
	int err = usb_hcd_check_unlink_urb(hcd, urb, status);
	if (!err && calls.giveback_on_dequeue) {
		// The URB leaves the endpoint's queue before the giveback, because its completion function
		// may submit it again.
		usb_hcd_unlink_urb_from_ep(hcd, urb);
		usb_hcd_giveback_urb(hcd, urb, status);
	}
	return err;
}
// Returns the number of bytes filled in, with 0 for no change. Bit 0 of the map is the hub and bit
// n is port n, so 0x02 reports port 1.
int fake_hub_status(struct usb_hcd *, char *buf)
{
	if (!calls.status_bytes)
		return 0;
	buf[0] = 0x02;
	return calls.status_bytes;
}
int fake_hub_control(struct usb_hcd *, u16 typeReq, u16, u16 wIndex, char *buf, u16)
{
	calls.hub_requests.push_back(typeReq);
	// Fifteen bytes are written whatever length was asked for, so the caller's buffer must hold
	// that many. The framework has to cut the answer to wLength, as the four-byte port status row
	// checks.
	memset(buf, 0x5a, 15);
	if (typeReq == GetPortStatus && calls.port_status >= 0) {
		calls.status_ports.push_back(wIndex);
		// Stored low byte first: 0x0103 becomes 0x03, 0x01. The two change bytes stay 0.
		buf[0] = calls.port_status, buf[1] = calls.port_status >> 8, buf[2] = buf[3] = 0;
	}
	return 0;
}
irqreturn_t fake_irq(struct usb_hcd *) { return IRQ_HANDLED; }

// HCD_USB2 is what gives the root hub high speed and the USB 2 product number checked in the first
// test.
const struct hc_driver usb2_driver = {
	.description = "fake_hcd",
	.product_desc = "Fake Host Controller",
	.hcd_priv_size = 16,
	.irq = fake_irq,
	.flags = HCD_MEMORY | HCD_USB2,
	.start = fake_start,
	.stop = fake_stop,
	.urb_enqueue = fake_enqueue,
	.urb_dequeue = fake_dequeue,
	.hub_status_data = fake_hub_status,
	.hub_control = fake_hub_control,
};

// There is no interrupt handler, so this controller is added with interrupt 0. HCD_LOCAL_MEM makes
// the framework copy data through the controller's memory.
const struct hc_driver local_mem_driver = {
	.description = "fake_hcd",
	.flags = HCD_LOCAL_MEM | HCD_USB11,
	.start = fake_start,
	.stop = fake_stop,
	.urb_enqueue = fake_enqueue,
	.urb_dequeue = fake_dequeue,
	.hub_status_data = fake_hub_status,
	.hub_control = fake_hub_control,
};

// The expiry times passed to mod_timer, in order; the last one shows what the framework armed most
// recently.
std::vector<unsigned long> timer_arms;
int new_devices;

// Holds one reference to the hcd, from construction to destruction. A test that adds the
// controller must also remove it before this object goes, and the object must not be copied, since
// dev points at its own mask.
struct controller {
	struct device dev = {};
	u64 mask = ~0ull;
	struct usb_hcd *hcd;
	// With dma false the device has no DMA mask, as for a controller that cannot reach system
	// memory.
	explicit controller(const hc_driver *drv = &usb2_driver, bool dma = true)
	{
		snprintf(dev.bus_id, sizeof(dev.bus_id), "0000:00:1d.0");
		if (dma)
			dev.dma_mask = &mask;
		hcd = usb_create_hcd(drv, &dev, "0000:00:1d.0");
		hcd->rsrc_start = 0xfebf0000;
	}
	~controller() { usb_put_hcd(hcd); }
	// Usable only between usb_add_hcd and usb_remove_hcd, since removal frees the root hub.
	struct usb_device *rh() { return hcd->self.root_hub; }
};

// A control request to the root hub; the bytes it answered, or its status.
struct rh_answer {
	int status;
	std::vector<u8> data;
};
// The buffer has one byte more than the request, filled with 0xee. For a length of 8, buf[8] must
// still be 0xee afterwards, or the answer ran past wLength. The top bit of type picks the IN or
// OUT pipe, and the data is cut to the count returned, so short answers compare exactly.
rh_answer rh_control(struct usb_device *rh, u8 type, u8 req, u16 value, u16 index, u16 length)
{
	std::vector<u8> buf(length + 1, 0xee);
	int n = usb_control_msg(rh, type & USB_DIR_IN ? usb_rcvctrlpipe(rh, 0) : usb_sndctrlpipe(rh, 0), req, type, value,
				index, buf.data(), length, 5000);
	if (n < 0)
		return {n, {}};
	EXPECT_EQ(buf[length], 0xee) << "written past wLength";
	buf.resize(n);
	return {0, buf};
}

struct Hcd : ::testing::Test {
	void SetUp() override
	{
		// PCI power settings are not reset here; HcdPciPm does that in its TearDown.
		calls = {};
		timer_arms.clear();
		new_devices = 0;
		host_log.clear();
	}
};

TEST_F(Hcd, AddPrintsAndRegistersTheRootHub)
{
	controller c;
	ASSERT_EQ(usb_add_hcd(c.hcd, 11, IRQA_SHARED | IRQA_IRQS_OFF), 0);
	// The product line comes out before a bus number is taken, and the interrupt line last. The
	// order matters to SixtyFourthControllerRefused, which sees the first line even for a
	// controller that is turned away.
	EXPECT_EQ(host_log, "<6>usb 0000:00:1d.0: Fake Host Controller\n"
			    "<6>usb 0000:00:1d.0: new USB bus registered, assigned bus number 1\n"
			    "<6>usb 0000:00:1d.0: irq 11, io mem 0xfebf0000\n");
	EXPECT_EQ(new_devices, 1);
	EXPECT_EQ(c.hcd->self.busnum, 1);
	EXPECT_STREQ(c.hcd->irq_descr, "fake_hcd:usb1");
	EXPECT_EQ(c.rh()->devnum, 1);
	EXPECT_EQ(c.rh()->speed, USB_SPEED_HIGH);
	EXPECT_EQ(c.rh()->descriptor.idVendor, USB_ROOT_HUB_VENDOR_ID);
	EXPECT_EQ(c.rh()->descriptor.idProduct, USB_ROOT_HUB_PRODUCT_USB2);
	// Major and minor number take one byte each, 2 and 3; the final 4 is dropped.
	EXPECT_EQ(c.rh()->descriptor.bcdDevice, 0x0203) << "release 2.3.4";
	EXPECT_TRUE(c.hcd->root_hub_registered);
	EXPECT_TRUE(c.hcd->authorized_default);
	for (auto *pool : c.hcd->pool)
		EXPECT_NE(pool, nullptr);
	host_log.clear();
	usb_remove_hcd(c.hcd);
	EXPECT_EQ(host_log, "<6>usb 0000:00:1d.0: remove, state 1\n<6>usb 0000:00:1d.0: USB bus 1 deregistered\n");
	EXPECT_EQ(calls.stops, 1);
	// Removal must clear the pointers as well as free the pools, because the hcd outlives it until
	// the controller's destructor.
	for (auto *pool : c.hcd->pool)
		EXPECT_EQ(pool, nullptr);
}

struct rh_case {
	const char *name;
	u8 type, req;
	u16 value, index, length;
	bool integrated_tt;
	// Zero, or the negative error from the transfer; a request that the root hub stalls gives
	// -EPIPE and no data.
	int status;
	std::vector<u8> expect;
};
struct HcdRootHub : ::testing::TestWithParam<rh_case> {};

// Depends on the kernel release set near the end of the file: 2.3 gives 0x0203, stored low byte
// first as 0x03, 0x02 in the thirteenth and fourteenth bytes. A change to that string changes this
// table and the string_3 row.
std::vector<u8> dev_desc = {0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x00, 0x40, 0xff, 0xff,
			    0x02, 0x00, 0x03, 0x02, 0x03, 0x02, 0x01, 0x01};

TEST_P(HcdRootHub, Answers)
{
	const rh_case &r = GetParam();
	// This suite does not derive from Hcd, so it resets the driver's record itself.
	calls = {};
	controller c;
	c.hcd->integrated_tt = r.integrated_tt;
	ASSERT_EQ(usb_add_hcd(c.hcd, 11, 0), 0);
	rh_answer a = rh_control(c.rh(), r.type, r.req, r.value, r.index, r.length);
	EXPECT_EQ(a.status, r.status);
	EXPECT_EQ(a.data, r.expect);
	usb_remove_hcd(c.hcd);
}

// Builds a string descriptor: total length, type 3, then two bytes per character. The 12
// characters of "0000:00:1d.0" give 2 * 13 = 26. The length is one byte, so 126 characters is the
// most that fits.
std::vector<u8> str(const char *s)
{
	std::vector<u8> v{(u8)(2 * (strlen(s) + 1)), 3};
	for (; *s; s++) {
		v.push_back(*s);
		v.push_back(0);
	}
	return v;
}

// A short wLength cuts the answer but not the length it states: the 20 characters of string 2
// still report 42 when only 5 bytes are sent. The protocol byte is at offset 6, so with a wLength
// of 6 the integrated translator must change nothing. The last three rows reach fake_hub_control,
// whose 0x5a bytes show that the answer came from the driver.
const rh_case rh_cases[] = {
	{"device_descriptor", 0x80, 6, 0x0100, 0, 18, false, 0, dev_desc},
	{"device_descriptor_wlength_8", 0x80, 6, 0x0100, 0, 8, false, 0, {0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x00, 0x40}},
	{"integrated_tt_sets_protocol_1", 0x80, 6, 0x0100, 0, 8, true, 0, {0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x01, 0x40}},
	{"integrated_tt_needs_seven_bytes", 0x80, 6, 0x0100, 0, 6, true, 0, {0x12, 0x01, 0x00, 0x02, 0x09, 0x00}},
	{"config_patched_for_wakeup", 0x80, 6, 0x0200, 0, 9, false, 0, {0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xe0, 0x00}},
	{"string_0", 0x80, 6, 0x0300, 0, 255, false, 0, {0x04, 0x03, 0x09, 0x04}},
	{"string_1_wlength_2", 0x80, 6, 0x0301, 0x0409, 2, false, 0, {26, 3}},
	{"string_1_serial_is_bus_name", 0x80, 6, 0x0301, 0x0409, 255, false, 0, str("0000:00:1d.0")},
	{"string_2_wlength_5_odd_byte", 0x80, 6, 0x0302, 0x0409, 5, false, 0, {42, 3, 'F', 0, 'a'}},
	{"string_3", 0x80, 6, 0x0303, 0x0409, 255, false, 0, str("Quarn 2.3.4 fake_hcd")},
	{"string_4_stalls", 0x80, 6, 0x0304, 0x0409, 255, false, -EPIPE, {}},
	{"qualifier_stalls", 0x80, 6, 0x0600, 0, 10, false, -EPIPE, {}},
	{"get_status_self_powered_wakeup", 0x80, 0, 0, 0, 2, false, 0, {0x03, 0x00}},
	{"get_configuration", 0x80, 8, 0, 0, 1, false, 0, {1}},
	{"get_interface", 0x80, 10, 0, 0, 1, false, 0, {0}},
	{"interface_status", 0x81, 0, 0, 0, 2, false, 0, {0, 0}},
	{"clear_feature_other_than_wakeup_stalls", 0x00, 1, 2, 0, 0, false, -EPIPE, {}},
	{"hub_descriptor_from_driver", 0xa0, 6, 0x2900, 0, 15, false, 0, std::vector<u8>(15, 0x5a)},
	{"port_status_from_driver", 0xa3, 0, 0, 1, 4, false, 0, {0x5a, 0x5a, 0x5a, 0x5a}},
	{"set_port_feature_from_driver", 0x23, 3, 4, 1, 0, false, 0, {}},
};
INSTANTIATE_TEST_SUITE_P(Rows, HcdRootHub, ::testing::ValuesIn(rh_cases),
			 [](const auto &info) { return std::string(info.param.name); });

void status_done(struct urb *urb) { *static_cast<int *>(urb->context) += 1; }

TEST_F(Hcd, StatusUrbOnePerRootHubAndPolled)
{
	controller c;
	ASSERT_EQ(usb_add_hcd(c.hcd, 11, 0), 0);
	// Six ports and the hub itself need seven bits, so the one-byte buffer below holds a whole
	// status map.
	c.rh()->maxchild = 6;
	struct usb_ep_record ep = {};
	ep.desc = {7, 5, 0x81, 3, 4, 12, 0, 0};
	INIT_LIST_HEAD(&ep.urb_list);
	// Nothing enumerates the root hub here, so its interrupt endpoint and its configured state are
	// set by hand before a status URB can be submitted.
	usb_enable_endpoint(c.rh(), &ep);
	c.rh()->state = USB_STATE_CONFIGURED;
	int done = 0;
	char bits[4];
	struct urb *a = usb_alloc_urb(0, GFP_KERNEL), *b = usb_alloc_urb(0, GFP_KERNEL);
	usb_fill_int_urb(a, c.rh(), usb_rcvintpipe(c.rh(), 1), bits, 1, status_done, &done, 12);
	usb_fill_int_urb(b, c.rh(), usb_rcvintpipe(c.rh(), 1), bits, 1, status_done, &done, 12);
	ASSERT_EQ(usb_submit_urb(a, GFP_KERNEL), 0);
	EXPECT_EQ(timer_arms.back(), 250u) << "the next multiple of 250 jiffies";
	EXPECT_EQ(usb_submit_urb(b, GFP_KERNEL), -EINVAL) << "a second status URB";

	calls.status_bytes = 1;
	// The timer only records its expiry, so the test makes the poll that it would have made.
	usb_hcd_poll_rh_status(c.hcd);
	EXPECT_EQ(done, 1);
	EXPECT_EQ(a->actual_bytes, 1);
	EXPECT_EQ(bits[0], 0x02);
	EXPECT_EQ(c.hcd->status_urb, nullptr);

	// A polling driver's change with no URB waiting is delivered when
	// the next one comes.
	c.hcd->polling_driver = 1;
	usb_hcd_poll_rh_status(c.hcd);
	EXPECT_TRUE(c.hcd->change_pending);
	ASSERT_EQ(usb_submit_urb(b, GFP_KERNEL), 0);
	EXPECT_EQ(timer_arms.back(), jiffies) << "fired at once";

	// A status URB never reaches the driver, so its unlink completes it before returning; done is
	// already 2 on the next line.
	EXPECT_EQ(usb_unlink_urb(b), -EINPROGRESS);
	EXPECT_EQ(done, 2);
	EXPECT_EQ(b->status, -ECONNRESET);
	usb_free_urb(a);
	usb_free_urb(b);
	usb_remove_hcd(c.hcd);
}

TEST_F(Hcd, SixtyFourthControllerRefused)
{
	// Pointers, because the controllers refer to themselves and could not be moved when the vector
	// grows.
	std::vector<controller *> all;
	for (int i = 1; i <= 63; i++) {
		all.push_back(new controller);
		ASSERT_EQ(usb_add_hcd(all.back()->hcd, 11, 0), 0);
		EXPECT_EQ(all.back()->hcd->self.busnum, i);
	}
	controller last;
	host_log.clear();
	// Bus numbers run from 1 to 63, so the next controller finds none free. The failed add leaves
	// the hcd usable, and the same one is added again below.
	EXPECT_EQ(usb_add_hcd(last.hcd, 11, 0), -E2BIG);
	EXPECT_EQ(host_log, "<6>usb 0000:00:1d.0: Fake Host Controller\n<3>usbcore: too many buses\n");
	// all[4] was the fifth added and holds bus number 5.
	usb_remove_hcd(all[4]->hcd);
	ASSERT_EQ(usb_add_hcd(last.hcd, 11, 0), 0);
	EXPECT_EQ(last.hcd->self.busnum, 5) << "the lowest free number";
	usb_remove_hcd(last.hcd);
	for (size_t i = 0; i < all.size(); i++) {
		// Index 4 was already removed, but its object still has to be deleted to drop its
		// reference.
		if (i != 4)
			usb_remove_hcd(all[i]->hcd);
		delete all[i];
	}
}

// Makes a configured device at port 1 without enumeration and enables one endpoint on it. The
// endpoint record belongs to the caller and must outlive the device. Pair it with release_child
// before the controller is removed.
struct usb_device *child_of(controller &c, struct usb_ep_record *ep)
{
	struct usb_device *d = usb_alloc_dev(c.rh(), &c.hcd->self, 1);
	d->state = USB_STATE_CONFIGURED;
	d->devnum = 2;
	INIT_LIST_HEAD(&ep->urb_list);
	usb_enable_endpoint(d, ep);
	return d;
}

// Drops the hold that the device has on its controller and then frees it; the bus is read through
// d, so the order cannot be turned round.
void release_child(struct usb_device *d)
{
	usb_put_hcd(bus_to_hcd(d->bus));
	kfree(d);
}

TEST_F(Hcd, UnlinkChecksAndTheNoIrqWarningOnce)
{
	controller c;
	ASSERT_EQ(usb_add_hcd(c.hcd, 11, 0), 0);
	struct usb_ep_record ep = {};
	ep.desc = {7, 5, 0x82, 2, 512, 0, 0, 0};
	struct usb_device *d = child_of(c, &ep);
	int done = 0;
	static u8 buf[512];
	struct urb *urb = usb_alloc_urb(0, GFP_KERNEL);
	usb_fill_bulk_urb(urb, d, usb_rcvbulkpipe(d, 2), buf, 512, status_done, &done);
	EXPECT_EQ(usb_hcd_check_unlink_urb(c.hcd, urb, -ECONNRESET), -EIDRM) << "not queued";
	ASSERT_EQ(usb_submit_urb(urb, GFP_KERNEL), 0);
	EXPECT_EQ(atomic_read(&d->urbnum), 1);
	host_log.clear();
	// giveback_on_dequeue is off, so the first unlink leaves the URB queued. That is why a second
	// one finds it busy, and the warning about a missing interrupt must still appear only once.
	EXPECT_EQ(usb_unlink_urb(urb), -EINPROGRESS);
	EXPECT_EQ(usb_unlink_urb(urb), -EBUSY);
	EXPECT_EQ(host_log, "<4>usb 0000:00:1d.0: Unlink after no-IRQ?  Controller is probably using the wrong IRQ.\n");
	usb_hcd_unlink_urb_from_ep(c.hcd, urb);
	// Passes status 0, as a driver would for a transfer that finished while it was being unlinked.
	usb_hcd_giveback_urb(c.hcd, urb, 0);
	EXPECT_EQ(urb->status, -ECONNRESET) << "the unlink's status wins";
	EXPECT_EQ(done, 1);

	// A short IN with reject_short fails; a whole one does not.
	urb->flags |= reject_short;
	ASSERT_EQ(usb_submit_urb(urb, GFP_KERNEL), 0);
	// 100 of 512 bytes is a short read, so the 0 passed at giveback must be turned into an error.
	urb->actual_bytes = 100;
	usb_hcd_unlink_urb_from_ep(c.hcd, urb);
	usb_hcd_giveback_urb(c.hcd, urb, 0);
	EXPECT_EQ(urb->status, -EREMOTEIO);

	// A halted controller takes no URBs; nor does a disabled endpoint.
	c.hcd->state = HC_STATE_HALT;
	EXPECT_EQ(usb_submit_urb(urb, GFP_KERNEL), -ESHUTDOWN);
	c.hcd->state = HC_STATE_RUNNING;
	ep.enabled = 0;
	EXPECT_EQ(usb_submit_urb(urb, GFP_KERNEL), -ENOENT);
	// Refused submissions must take back their own count, or the URB would look busy for good.
	EXPECT_EQ(atomic_read(&urb->in_flight), 0);
	EXPECT_EQ(atomic_read(&d->urbnum), 2) << "refused URBs are not counted";
	usb_free_urb(urb);
	release_child(d);
	usb_remove_hcd(c.hcd);
}

// A control transfer that times out asks the root port it hangs from: a
// port that lost its connection marks the device asked gone (not the hub
// above it, which khubd disconnects), so the next request to it fails at
// once; a connected port changes nothing.
struct lost_case {
	const char *name;
	bool behind_hub; // the device asked hangs below a hub at the root port
	// Bit 0 is the connection: set in 0x0103 and 0x0101, clear in 0x0100.
	u16 port_status;
	bool gone;
};
// Deriving from Hcd brings its SetUp along, so port_status and status_ports start clean for each
// row.
struct RootPortLost : Hcd, ::testing::WithParamInterface<lost_case> {};

TEST_P(RootPortLost, AfterATimeOut)
{
	const lost_case &r = GetParam();
	controller c;
	ASSERT_EQ(usb_add_hcd(c.hcd, 11, 0), 0);
	struct usb_device *top = usb_alloc_dev(c.rh(), &c.hcd->self, 3);
	top->state = USB_STATE_CONFIGURED;
	top->devnum = 2;
	struct usb_device *asked = top;
	if (r.behind_hub) {
		asked = usb_alloc_dev(top, &c.hcd->self, 2); // being enumerated: not yet a child
		asked->state = USB_STATE_DEFAULT;
		asked->devnum = 0;
	}
	asked->ep0.desc.wMaxPacketSize = 64;
	calls.port_status = r.port_status;
	// Nothing completes the request, so it runs into the time-out and is killed. Without this flag
	// the kill would wait for a giveback that never comes.
	calls.giveback_on_dequeue = true; // the kill at the time-out
	u8 buf[18];
	auto get = [&] {
		return usb_control_msg(asked, usb_rcvctrlpipe(asked, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN, 0x0100, 0,
				       buf, 18, 5000);
	};
	EXPECT_EQ(get(), -ETIMEDOUT);
	// Port 3 is where the chain meets the root hub. The device behind the hub sits at port 2 of
	// top, and that number must not be the one asked about.
	EXPECT_EQ(calls.status_ports, std::vector<u16>{3});
	EXPECT_EQ(asked->state == USB_STATE_NOTATTACHED, r.gone);
	EXPECT_EQ(top->state == USB_STATE_NOTATTACHED, r.gone && !r.behind_hub);
	// A device marked gone is refused before its URB reaches the driver, so the count stays;
	// otherwise it rises by one and the request times out again.
	int enqueues = calls.enqueues;
	EXPECT_EQ(get(), r.gone ? -ENODEV : -ETIMEDOUT);
	EXPECT_EQ(calls.enqueues, enqueues + (r.gone ? 0 : 1));
	// Without a hub in between, asked and top are the same record, and releasing both would free
	// it twice.
	if (asked != top)
		release_child(asked);
	release_child(top);
	usb_remove_hcd(c.hcd);
}

const lost_case lost_cases[] = {
	{"connected_port_keeps_the_device", false, 0x0103, false},
	{"lost_port_marks_its_device", false, 0x0100, true},
	{"lost_port_marks_the_device_behind_the_hub_only", true, 0x0100, true},
	{"connected_port_keeps_the_device_behind_the_hub", true, 0x0101, false},
};
INSTANTIATE_TEST_SUITE_P(Rows, RootPortLost, ::testing::ValuesIn(lost_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// A controller with its own memory gets bounce buffers: OUT data is
// copied in at submission, IN data back at giveback.
TEST_F(Hcd, LocalMemoryBounceBuffers)
{
	controller c(&local_mem_driver, false);
	ASSERT_EQ(usb_add_hcd(c.hcd, 0, 0), 0);
	struct usb_ep_record ep = {};
	ep.desc = {7, 5, 0x81, 2, 64, 0, 0, 0};
	struct usb_device *d = child_of(c, &ep);
	u8 buf[40];
	// The caller's buffer starts with a different value from the controller's, so 0x77 can only
	// arrive by the copy back.
	memset(buf, 0x11, sizeof(buf));
	int done = 0;
	struct urb *urb = usb_alloc_urb(0, GFP_KERNEL);
	usb_fill_bulk_urb(urb, d, usb_rcvbulkpipe(d, 1), buf, sizeof(buf), status_done, &done);
	ASSERT_EQ(usb_submit_urb(urb, GFP_KERNEL), 0);
	// While the URB is queued its buffer points at the bounce memory; the giveback must restore
	// the caller's pointer after copying.
	EXPECT_NE(urb->buffer, (void *)buf);
	memset(urb->buffer, 0x77, 40); // the controller writes its memory
	urb->actual_bytes = 40;
	usb_hcd_unlink_urb_from_ep(c.hcd, urb);
	usb_hcd_giveback_urb(c.hcd, urb, 0);
	EXPECT_EQ(urb->buffer, (void *)buf);
	EXPECT_EQ(buf[0], 0x77);
	// The first and last bytes together show that all 40 were copied.
	EXPECT_EQ(buf[39], 0x77);
	usb_free_urb(urb);
	release_child(d);
	usb_remove_hcd(c.hcd);
}

TEST_F(Hcd, AuthorizedDefaultAttribute)
{
	controller c;
	ASSERT_EQ(usb_add_hcd(c.hcd, 11, 0), 0);
	// The framework hands its attribute group to sysfs_create_group when the controller is added,
	// so the look-up only works after usb_add_hcd.
	struct device_attribute *attr = fake_group_attr("authorized_default");
	ASSERT_NE(attr, nullptr);
	char buf[16];
	EXPECT_EQ(attr->show(&c.rh()->dev, attr, buf), 2);
	EXPECT_STREQ(buf, "1\n");
	EXPECT_EQ(attr->store(&c.rh()->dev, attr, "x", 1), -EINVAL);
	EXPECT_EQ(attr->store(&c.rh()->dev, attr, "0\n", 2), 2);
	EXPECT_FALSE(c.hcd->authorized_default);
	// Any nonzero number counts as true, and the newline is optional; a good write returns the
	// length it was given.
	EXPECT_EQ(attr->store(&c.rh()->dev, attr, "7", 1), 1);
	EXPECT_TRUE(c.hcd->authorized_default);
	usb_remove_hcd(c.hcd);
}

// Enables minus disables, so 0 after a failed probe or a removal means that the calls were
// balanced.
int pci_enabled;
std::vector<std::string> regions; // requested and not released

// A PCI function with one memory region and an id whose driver_data carries the controller driver
// to probe. It points at its own mask and must not be copied.
struct pci_function {
	struct pci_dev pdev = {};
	struct pci_id_entry id = {};
	u64 mask = ~0ull;
	pci_function(unsigned int irq, const hc_driver *drv)
	{
		snprintf(pdev.dev.bus_id, sizeof(pdev.dev.bus_id), "0000:00:1d.7");
		pdev.dev.dma_mask = &mask;
		pdev.irq = irq;
		pdev.resource[0].start = 0xfebf1000;
		// The end address is included, so the length is 0x13ff - 0x1000 + 1 = 0x400, as the probe
		// test expects.
		pdev.resource[0].end = 0xfebf13ff;
		pdev.resource[0].flags = IORESOURCE_MEM;
		id.driver_data = reinterpret_cast<unsigned long>(drv);
	}
};

TEST_F(Hcd, PciProbeWithoutIrqFailsWithBothLines)
{
	pci_function f(0, &usb2_driver);
	pci_enabled = 0;
	EXPECT_EQ(usb_hcd_pci_probe(&f.pdev, &f.id), -ENODEV);
	// Both the cause and the general failure are logged; -19 is -ENODEV, the value returned.
	EXPECT_EQ(host_log, "<3>usb 0000:00:1d.7: Found HC with no IRQ.  Check BIOS/PCI 0000:00:1d.7 setup!\n"
			    "<3>usb 0000:00:1d.7: init 0000:00:1d.7 fail, -19\n");
	EXPECT_EQ(pci_enabled, 0) << "left disabled";
	EXPECT_EQ(usb_hcd_pci_probe(&f.pdev, nullptr), -EINVAL);
}

TEST_F(Hcd, PciProbeMapsRegistersAndRemoveUndoesIt)
{
	pci_function f(10, &usb2_driver);
	pci_enabled = 0;
	// Neither this list nor pci_enabled is reset by SetUp.
	regions.clear();
	ASSERT_EQ(usb_hcd_pci_probe(&f.pdev, &f.id), 0);
	auto *hcd = static_cast<struct usb_hcd *>(dev_get_drvdata(&f.pdev.dev));
	EXPECT_EQ(hcd->rsrc_start, 0xfebf1000u);
	EXPECT_EQ(hcd->rsrc_len, 0x400u);
	EXPECT_EQ(regions, (std::vector<std::string>{"fake_hcd"}));
	EXPECT_TRUE(f.pdev.bus_master_on);
	EXPECT_NE(host_log.find("irq 10, io mem 0xfebf1000"), std::string::npos);
	usb_hcd_pci_remove(&f.pdev);
	EXPECT_TRUE(regions.empty());
	EXPECT_EQ(pci_enabled, 0);

	// A region another driver holds.
	regions = {"busy"};
	// __request_region refuses while the list starts with "busy". The function has been enabled by
	// then, so the probe must disable it again.
	EXPECT_EQ(usb_hcd_pci_probe(&f.pdev, &f.id), -EBUSY);
	EXPECT_EQ(pci_enabled, 0);
}

// The PCI side of controller power: what reaches the PCI layer, in order.
std::string pm_log;
// The first is returned by the driver's suspend and resume, the second by pci_set_power_state; 0
// lets them succeed.
int pm_driver_error, pm_power_error;
bool pm_has_capability = true;

// Logs before returning, so a failing driver still shows in pm_log.
int pm_drv_suspend(struct usb_hcd *, pm_message_t)
{
	pm_log += "drv_suspend ";
	return pm_driver_error;
}
int pm_drv_resume(struct usb_hcd *)
{
	pm_log += "drv_resume ";
	return pm_driver_error;
}
// Has no start or enqueue functions, so an hcd made from it can be suspended and resumed but is
// never added.
const struct hc_driver pm_driver = {
	.description = "fake_hcd",
	.flags = HCD_MEMORY | HCD_USB2,
	.pci_suspend = pm_drv_suspend,
	.pci_resume = pm_drv_resume,
};

struct pci_pm_case {
	const char *name;
	int state, event;
	bool has_pm;
	int driver_error, power_error;
	int result;
	const char *log;
	// The state expected afterwards. PCI_UNKNOWN here also makes the function start in that state;
	// other rows start in D0.
	int power_state;
};

// The log shows how far each suspend got. A running controller is refused before its driver is
// asked, and a halted one stops right after the driver. Freeze, prethaw and a missing capability
// end after "save disable" without a change of power state. When entering D3hot fails, the log
// goes on with "enable restore drv_resume", so the controller works again although the error is
// returned.
const pci_pm_case pci_pm_rows[] = {
	{"running_is_busy_without_the_driver", HC_STATE_RUNNING, PM_EVENT_SUSPEND, true, 0, 0, -EBUSY, "", PCI_D0},
	{"halted_stops_after_the_driver", HC_STATE_HALT, PM_EVENT_SUSPEND, true, 0, 0, 0, "drv_suspend ", PCI_D0},
	{"driver_error_returned", HC_STATE_SUSPENDED, PM_EVENT_SUSPEND, true, -EIO, 0, -EIO, "drv_suspend ", PCI_D0},
	{"freeze_saves_and_keeps_d0", HC_STATE_SUSPENDED, PM_EVENT_FREEZE, true, 0, 0, 0, "drv_suspend save disable ",
	 PCI_D0},
	{"prethaw_keeps_d0", HC_STATE_SUSPENDED, PM_EVENT_PRETHAW, true, 0, 0, 0, "drv_suspend save disable ", PCI_D0},
	{"no_pm_capability_keeps_d0", HC_STATE_SUSPENDED, PM_EVENT_SUSPEND, false, 0, 0, 0, "drv_suspend save disable ",
	 PCI_D0},
	{"no_pm_capability_unknown_state_is_saved", HC_STATE_SUSPENDED, PM_EVENT_SUSPEND, false, 0, 0, 0,
	 "drv_suspend save disable ", PCI_UNKNOWN},
	{"suspend_goes_to_d3hot", HC_STATE_SUSPENDED, PM_EVENT_SUSPEND, true, 0, 0, 0,
	 "drv_suspend save disable D3hot wake3=0 wake4=0 ", PCI_D3hot},
	{"failed_d3hot_resumes_at_once", HC_STATE_SUSPENDED, PM_EVENT_SUSPEND, true, 0, -EIO, -EIO,
	 "drv_suspend save disable D3hot enable restore drv_resume ", PCI_D0},
};

struct HcdPciPm : Hcd, ::testing::WithParamInterface<pci_pm_case> {
	// Done here and not at the end of the test, because a failed ASSERT leaves the test body early
	// and would pass the settings on to the next row.
	void TearDown() override
	{
		pm_driver_error = pm_power_error = 0;
		pm_has_capability = true;
	}
};

TEST_P(HcdPciPm, SuspendRows)
{
	const pci_pm_case &r = GetParam();
	pci_function f(10, &pm_driver);
	f.pdev.power_state = r.power_state == PCI_UNKNOWN ? PCI_UNKNOWN : PCI_D0;
	struct usb_hcd *hcd = usb_create_hcd(&pm_driver, &f.pdev.dev, "0000:00:1d.7");
	ASSERT_NE(hcd, nullptr);
	// The controller is never started, so its state is written directly.
	hcd->state = r.state;
	pm_has_capability = r.has_pm;
	pm_driver_error = r.driver_error;
	pm_power_error = r.power_error;
	pm_log.clear();
	EXPECT_EQ(usb_hcd_pci_suspend(&f.pdev, {r.event}), r.result);
	EXPECT_EQ(pm_log, r.log);
	EXPECT_EQ(f.pdev.power_state, r.power_state);
	usb_put_hcd(hcd);
}
INSTANTIATE_TEST_SUITE_P(Rows, HcdPciPm, ::testing::ValuesIn(pci_pm_rows),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(Hcd, PciResumeBringsTheFunctionBackBeforeTheDriver)
{
	pci_function f(10, &pm_driver);
	struct usb_hcd *hcd = usb_create_hcd(&pm_driver, &f.pdev.dev, "0000:00:1d.7");
	ASSERT_NE(hcd, nullptr);
	f.pdev.power_state = PCI_D3hot;
	pm_log.clear();
	hcd->state = HC_STATE_RUNNING;
	EXPECT_EQ(usb_hcd_pci_resume(&f.pdev), 0);
	EXPECT_EQ(pm_log, "") << "only a suspended controller is resumed";

	hcd->state = HC_STATE_SUSPENDED;
	// Both are set to the wrong value first, so the checks after the resume show that the flag was
	// cleared and bus mastering turned back on.
	set_bit(HCD_FLAG_SAW_IRQ, &hcd->atomic_flags);
	f.pdev.bus_master_on = 0;
	EXPECT_EQ(usb_hcd_pci_resume(&f.pdev), 0);
	// Wake-up is switched off before the function is enabled, and the driver comes last, since it
	// needs the restored PCI state to reach its registers.
	EXPECT_EQ(pm_log, "wake3=0 wake4=0 enable restore drv_resume ");
	EXPECT_TRUE(f.pdev.bus_master_on);
	EXPECT_FALSE(test_bit(HCD_FLAG_SAW_IRQ, &hcd->atomic_flags));

	// pm_drv_resume leaves hcd->state alone, so the controller still counts as suspended and this
	// resume reaches the driver again.
	pm_driver_error = -EIO;
	f.pdev.power_state = PCI_D0;
	host_log.clear();
	EXPECT_EQ(usb_hcd_pci_resume(&f.pdev), -EIO);
	EXPECT_EQ(host_log, "<3>usb 0000:00:1d.7: PCI post-resume error -5!\n<3>usb 0000:00:1d.7: HC died; cleaning up\n");
	pm_driver_error = 0;
	usb_put_hcd(hcd);
}

struct bus_time_case {
	int speed, is_input, isoc, bytes;
	long ns;
};
TEST(UsbCalcBusTime, Table)
{
	// The multiplier is the bits sent, with 7/6 for bit stuffing, rounded down: 64 bytes give 64 *
	// 8 * 7 / 6 = 597, 8 bytes give 74 and 1024 give 9557. The sum is divided by 1000 before the
	// fixed delay is added. For the first row that is 50132 + 10107 = 60239. An unknown speed
	// gives -1.
	const bus_time_case rows[] = {
		{USB_SPEED_FULL, 0, 0, 64, 60239},
		{USB_SPEED_FULL, 1, 1, 64, (83540L * 597 + 258974) / 1000 + 8268},
		{USB_SPEED_FULL, 0, 1, 64, (83540L * 597 + 258974) / 1000 + 7265},
		{USB_SPEED_LOW, 1, 0, 8, (676670L * 74 + 2097677) / 1000 + 65726},
		{USB_SPEED_LOW, 0, 0, 8, (667000L * 74 + 2067700) / 1000 + 65773},
		{USB_SPEED_HIGH, 1, 1, 1024, (2083L * 9557 + 639481) / 1000 + 5},
		{USB_SPEED_HIGH, 1, 0, 1024, (2083L * 9557 + 639481 + 283288) / 1000 + 5},
		{USB_SPEED_UNKNOWN, 0, 0, 8, -1},
	};
	for (const auto &r : rows)
		EXPECT_EQ(usb_calc_bus_time(r.speed, r.is_input, r.isoc, r.bytes), r.ns)
			<< "speed " << r.speed << " in " << r.is_input << " iso " << r.isoc << " bytes " << r.bytes;
}

} // namespace

// What the framework calls outside itself.
namespace {
// Set by sysfs_create_group and null until then; each new group replaces the one before.
const struct attribute_group *last_group;
}
// Walks the null-terminated attribute list and steps from the embedded attr to the
// device_attribute around it. Returns null when no group was created or the name is not in it.
struct device_attribute *fake_group_attr(const char *name)
{
	for (struct attribute **a = last_group ? last_group->attrs : nullptr; a && *a; a++)
		if (!strcmp((*a)->name, name))
			return container_of(*a, struct device_attribute, attr);
	return nullptr;
}

extern "C" {
struct uts_namespace init_uts_ns = {};
// Runs during static initialization, so the release is in place before a test builds a root hub or
// reads its strings.
[[maybe_unused]] static bool uts_set = [] {
	strlcpy(init_uts_ns.name.sysname, "Quarn", sizeof(init_uts_ns.name.sysname));
	strlcpy(init_uts_ns.name.release, "2.3.4", sizeof(init_uts_ns.name.release));
	return true;
}();
// Enabling also puts the function in D0, which is why a failed suspend ends there.
int pci_enable_device(struct pci_dev *dev)
{
	pm_log += "enable ";
	dev->power_state = PCI_D0;
	return ++pci_enabled, 0;
}
void pci_disable_device(struct pci_dev *)
{
	pm_log += "disable ";
	--pci_enabled;
}
int pci_save_state(struct pci_dev *) { return pm_log += "save ", 0; }
int pci_restore_state(struct pci_dev *) { return pm_log += "restore ", 0; }
int pci_set_power_state(struct pci_dev *dev, int state)
{
	// Logged before the failure is decided, so the attempt shows in pm_log; on failure power_state
	// keeps its old value.
	pm_log += state == PCI_D3hot ? "D3hot " : "D? ";
	if (pm_power_error)
		return pm_power_error;
	dev->power_state = state;
	return 0;
}
int pci_enable_wake(struct pci_dev *, int state, int enable)
{
	pm_log += "wake" + std::to_string(state) + "=" + std::to_string(enable) + " ";
	return 0;
}
// A nonzero offset means that the capability was found. Only power management is ever reported,
// and only while pm_has_capability is true.
int pci_find_capability(struct pci_dev *, int cap) { return cap == PCI_CAP_ID_PM && pm_has_capability ? 0x50 : 0; }
void synchronize_irq(unsigned int) {}
void pci_set_master(struct pci_dev *dev) { dev->bus_master_on = 1; }
struct resource ioport_resource, iomem_resource;
// Any non-null result means success, so the parent is returned. Addresses are ignored and only the
// name is kept.
struct resource *__request_region(struct resource *parent, u64, u64, const char *name)
{
	if (!regions.empty() && regions[0] == "busy")
		return nullptr;
	regions.push_back(name);
	return parent;
}
// Drops the most recent entry whatever region is named, so it must be called only after a
// successful request.
void __release_region(struct resource *, u64, u64) { regions.pop_back(); }
// The physical address is handed back as the pointer; the fake drivers never read through it.
void *ioremap_nocache(unsigned long phys, unsigned long) { return reinterpret_cast<void *>(phys); }
void iounmap(volatile void *) {}
// Only counts. The device is not enumerated, so tests set states and endpoints themselves.
int usb_new_device(struct usb_device *) { return new_devices++, 0; }
// The hcd is found through the device's bus, so its reference is dropped before the record is
// freed. The caller's pointer is then cleared.
void usb_disconnect(struct usb_device **pdev)
{
	usb_destroy_configs(*pdev);
	usb_put_hcd(bus_to_hcd((*pdev)->bus)); // what the device's release does
	kfree(*pdev);
	*pdev = nullptr;
}
void usb_set_device_state(struct usb_device *udev, enum usb_device_state s) { udev->state = s; }
void usb_hub_kick(struct usb_device *) {}
void usb_notify_add_bus(struct usb_bus *) {}
void usb_notify_remove_bus(struct usb_bus *) {}
int usb_external_resume_device(struct usb_device *) { return 0; }
struct device *device_create(struct dev_class *, struct device *parent, u32, void *, const char *, ...)
{
	return parent;
}
void device_unregister(struct device *) {}
struct dev_class *__class_create(struct module *, const char *, void *) { return nullptr; }
void class_destroy(struct dev_class *) {}
int sysfs_create_group(struct kobject *, const struct attribute_group *grp)
{
	last_group = grp;
	return 0;
}
void sysfs_remove_group(struct kobject *, const struct attribute_group *) {}
int request_irq(unsigned int, irq_handler_t, unsigned long, const char *, void *) { return 0; }
void free_irq(unsigned int, void *) {}
// Records the expiry and never fires; a test that needs the timer's effect calls the poll itself.
int mod_timer(struct wheel_timer *t, unsigned long expires)
{
	timer_arms.push_back(expires);
	t->expires = expires;
	return 0;
}
int del_timer(struct wheel_timer *) { return 0; }
int del_timer_sync(struct wheel_timer *) { return 0; }
int cancel_work_sync(struct work_struct *) { return 0; }
// Reports the work as queued but never runs it, and ignores the queue, so the null ksuspend_usb_wq
// does no harm.
int queue_work(struct workqueue_struct *, struct work_struct *) { return 1; }
struct workqueue_struct *ksuspend_usb_wq;
// Keeps the block size, because dma_pool_alloc is given only the pool.
struct dma_pool *dma_pool_create(const char *name, struct device *, size_t size, size_t, size_t)
{
	auto *p = static_cast<dma_pool *>(calloc(1, sizeof(dma_pool)));
	p->size = size;
	strlcpy(p->name, name, sizeof(p->name));
	return p;
}
void dma_pool_destroy(struct dma_pool *pool) { free(pool); }
// The bus address is the same as the pointer, so no translation is needed here or in the other DMA
// functions.
void *dma_pool_alloc(struct dma_pool *pool, gfp_t, dma_addr_t *handle)
{
	void *p = malloc(pool->size);
	*handle = (dma_addr_t)p;
	return p;
}
void dma_pool_free(struct dma_pool *, void *vaddr, dma_addr_t) { free(vaddr); }
// Fresh heap memory, so a bounce buffer always has an address different from the caller's.
void *dma_alloc_coherent(struct device *, size_t size, dma_addr_t *dma, gfp_t)
{
	void *p = malloc(size);
	*dma = (dma_addr_t)p;
	return p;
}
void dma_free_coherent(struct device *, size_t, void *vaddr, dma_addr_t) { free(vaddr); }
dma_addr_t dma_map_single(struct device *, void *ptr, size_t, int) { return (dma_addr_t)ptr; }
void dma_unmap_single(struct device *, dma_addr_t, size_t, int) {}
}
