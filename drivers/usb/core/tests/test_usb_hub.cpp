// The hub driver and enumeration over the scripted fake controller: a hub
// at address 1 whose ports answer GET_STATUS from a script, and one device
// behind its first port answering from its descriptors.
#include <gtest/gtest.h>
#include "host_shims.h"
#include "usb_fake_hcd.h"
#include "usb_fake_kernel.h"
#include "../hub.h"
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/fs.h>
#include <quarn/idr.h>
#include <quarn/moduleparam.h>
#include <quarn/rcupdate.h>
#include <quarn/timer.h>
#include <stdarg.h>
#include <map>
#include <string>
#include <vector>

// Drives the hub, enumeration, sysfs, binding and power code with no hardware: each control URB
// the code submits ends in answer(), which replies from the shared model and records the request.
// A test usually makes a hub_fixture, fills in the model, calls one function of the driver, and
// compares the result with the recorded requests, the sleeps and the whole kernel log. The
// fixture's constructor clears the model, the logs and the fake controller, so scripts must be set
// after it is built. The stubs at the end of the file record calls in the vectors declared here,
// which tests clear before use, or give the plainest success.
std::vector<std::string> created_nodes;		       // device_create's names
std::vector<struct bin_attribute *> created_bin_attrs; // device_create_bin_file's
std::vector<const struct attribute *> group_added;     // sysfs_add_file_to_group's

namespace {

// The endpoint minors come from an ID allocator, whose cache the kernel
// makes at boot.
[[maybe_unused]] const bool idr_ready = (idr_init_cache(), true);

using status_pair = std::pair<u16, u16>; // port status, change

// Compares in the type of the first argument, so a signed length and an unsigned one can be mixed
// without a sign-compare warning. The result has the first argument's type too. A negative b with
// an unsigned a would convert to a huge value and lose.
template <class A, class B> auto lesser(A a, B b) { return a < (A)b ? a : (A)b; }

// The defaults describe hardware that behaves: a self-powered hub, a device that accepts its
// address, and no timeouts. A test changes just the members that its case is about.
struct bus_model {
	// Keyed by port number as it stands in wIndex, so the first port is 1, not 0.
	std::map<int, std::vector<status_pair>> ports; // answers in order, the last one repeated
	// Counts the status reads made so far per port. It is not reset when a script is replaced, so
	// a test that installs a new script after enumeration must clear it too, or the new script
	// starts part way through or at its last entry.
	std::map<int, size_t> next;
	std::vector<u8> hub_descriptor;
	u16 hub_device_status = 1; // self-powered
	// Holds the decimal wValue and wIndex: "clear 20 1" is CLEAR_FEATURE of feature 20,
	// C_PORT_RESET, on port 1. Clears of the translator buffer go in as "tt V I".
	std::vector<std::string> hub_requests; // "set F P", "clear F P"
	// The key is wValue split in two: {1, 0} is the device descriptor, {2, 0} the first
	// configuration, {3, n} string n, with {3, 0} the language table. A missing key is answered
	// with -EPIPE, as a stall is.
	std::map<std::pair<int, int>, std::vector<u8>> device; // descriptors by (type, index)
	u16 device_status = 0;
	int address_error = 0;
	int tt_error = 0; // CLEAR_TT_BUFFER's answer
	bool no_64 = false; // the 64-byte read before SET_ADDRESS is never answered
	// The wValue of the last SET_ADDRESS that was accepted; 0 while there was none, and a refused
	// one does not change it.
	int addressed = 0;
} model;

// Returns the status the URB completes with. The hub's own status (0x80), the hub class status
// (0xa0) and a port's status (0xa3) share one bRequest, so the request type has to be matched as
// well. A request not handled here gets -EPIPE.
int answer_hub(struct urb *urb, const usb_ctrlrequest *s)
{
	// Cuts the answer to the caller's buffer and reports the copied length, so a short read
	// behaves as on the bus. It returns 0 so that a branch can return its result directly.
	auto fill = [urb](const void *data, int n) {
		n = lesser(n, urb->buffer_length);
		memcpy(urb->buffer, data, n);
		urb->actual_bytes = n;
		return 0;
	};
	if (s->bRequestType == 0xa3 && s->bRequest == USB_REQ_GET_STATUS) {
		// The lookup creates an empty script for a port the test did not mention. Such a port then
		// answers 0x0100, powered with nothing connected, rather than failing the read.
		auto &v = model.ports[s->wIndex];
		if (v.empty())
			v.push_back({0x0100, 0});
		// The counter keeps growing past the end while the index is held at the last entry. A
		// script {A, B} thus answers A, B, B, B, so a steady final state needs to be written once.
		size_t &i = model.next[s->wIndex];
		status_pair p = v[lesser(i, v.size() - 1)];
		i++;
		// The order on the wire is status first, then change, two bytes each.
		u16 words[2] = {p.first, p.second};
		return fill(words, 4);
	}
	// Zero status and zero change: the hub itself reports no local power loss and no over-current.
	if (s->bRequestType == 0xa0 && s->bRequest == USB_REQ_GET_STATUS) {
		u16 words[2] = {0, 0};
		return fill(words, 4);
	}
	if (s->bRequestType == 0xa0 && s->bRequest == USB_REQ_GET_DESCRIPTOR)
		return fill(model.hub_descriptor.data(), model.hub_descriptor.size());
	if (s->bRequestType == 0x80 && s->bRequest == USB_REQ_GET_STATUS)
		return fill(&model.hub_device_status, 2);
	// Masking off the direction bit lets port requests of both directions through; port GET_STATUS
	// has already been answered above. Type 0x20 is a feature request to the hub itself.
	if ((s->bRequestType & 0x7f) == 0x23 || s->bRequestType == 0x20) {
		const char *what = s->bRequest == USB_REQ_SET_FEATURE ? "set" : s->bRequest == 8 ? "tt" : "clear";
		// Recorded before the result is chosen, so a translator clear that fails still shows up in
		// the list. A request that is neither SET_FEATURE nor 8 is filed as "clear".
		model.hub_requests.push_back(std::string(what) + " " + std::to_string(s->wValue) + " " +
					     std::to_string(s->wIndex));
		return s->bRequest == 8 ? model.tt_error : 0;
	}
	return -EPIPE;
}

// The fake controller's handler for a submitted URB; its return value becomes the URB's status.
// Address 1 belongs to the hub, and each other address, 0 included, reaches the one device under
// test, so the model does not check that the driver uses the address it assigned.
int answer(struct urb *urb)
{
	auto *s = reinterpret_cast<usb_ctrlrequest *>(urb->setup);
	if (!usb_pipecontrol(urb->pipe))
		return 0;
	// Kept before any answer is chosen, so refused and timed-out requests are counted as well; the
	// tests that count SET_ADDRESS or check the order of requests rely on it.
	fake.requests.push_back(*s);
	if (usb_pipedevice(urb->pipe) == 1)
		return answer_hub(urb, s);
	if (s->bRequest == USB_REQ_SET_ADDRESS) {
		if (model.address_error)
			return model.address_error;
		model.addressed = s->wValue;
		return 0;
	}
	if (s->bRequest == USB_REQ_GET_STATUS) {
		memcpy(urb->buffer, &model.device_status, 2);
		urb->actual_bytes = 2;
		return 0;
	}
	// Other requests without data, such as SET_CONFIGURATION, succeed with nothing done.
	if (s->bRequest != USB_REQ_GET_DESCRIPTOR)
		return 0;
	// Just the 64-byte read at address 0 times out. The 8-byte and 18-byte reads are still
	// answered, which is what lets the scheme that sets the address first succeed with the same
	// device.
	if (model.no_64 && usb_pipedevice(urb->pipe) == 0 && s->wLength == 64)
		return -ETIMEDOUT;
	auto d = model.device.find({s->wValue >> 8, s->wValue & 0xff});
	if (d == model.device.end())
		return -EPIPE;
	// The read is cut to the buffer, so asking for 8 bytes of the 18-byte device descriptor gives
	// its first 8, which already include bMaxPacketSize0 at byte 7.
	int n = lesser(d->second.size(), urb->buffer_length);
	memcpy(urb->buffer, d->second.data(), n);
	urb->actual_bytes = n;
	return 0;
}

// Builds an 18-byte device descriptor with multi-byte fields low byte first: 0x34, 0x12 is vendor
// 0x1234, and the default bcd_usb 0x0200 becomes 0x00, 0x02. Bytes 14 to 16 are the string indexes
// for manufacturer, product and serial, where 0 means no string; the last byte is one
// configuration.
std::vector<u8> device_descriptor(u8 maxpacket, u8 cls = 0, u8 serial = 0, u16 bcd_usb = 0x0200)
{
	return {18, 1, (u8)bcd_usb, (u8)(bcd_usb >> 8), cls, 0, 0, maxpacket, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 0, 0,
		serial, 1};
}

const struct hc_driver fake_driver = {.description = "fake_hcd"};

// A hub with its interface, record and bus; the device under test is
// allocated on its first port.
struct hub_fixture {
	// The controller's dma_mask points at this member, and other members point at each other in
	// the same way, so a fixture must not be copied or moved.
	u64 mask = ~0ull;
	struct device controller = {};
	struct usb_hcd *hcd;
	struct usb_device *hdev;
	struct usb_device grandparent = {};
	struct usb_interface intf = {};
	struct usb_config cfg = {};
	struct usb_hub *hub;

	// With root set, the hub is "usb1" at level 0 with no parent and is the bus's root hub.
	// Otherwise it is "1-1" at level 1, with an empty grandparent as parent so that it does not
	// look like a root hub.
	explicit hub_fixture(bool root = false, int nports = 4)
	{
		fake.reset();
		model = {};
		host_log.clear();
		fake_sleeps.clear();
		// Must follow fake.reset(), and both must come before any URB is submitted.
		fake.handler = answer;
		controller.dma_mask = &mask;
		hcd = static_cast<usb_hcd *>(kzalloc(sizeof(usb_hcd), GFP_KERNEL));
		hcd->driver = &fake_driver;
		hcd->self.controller = &controller;
		hcd->self.busnum = 1;
		hcd->self.next_address = 2;
		hcd->authorized_default = 1;
		// Address 1 is the hub's, so the first device enumerated gets 2, the number the expected
		// log lines carry.
		set_bit(1, hcd->self.address_map);
		hdev = fake.make_device(USB_SPEED_HIGH, root ? "usb1" : "1-1");
		hdev->devnum = 1;
		hdev->bus = &hcd->self;
		hdev->maxchild = nports;
		strlcpy(hdev->port_path, root ? "0" : "1", sizeof(hdev->port_path));
		hdev->parent = root ? nullptr : &grandparent;
		hdev->level = root ? 0 : 1;
		if (root)
			hcd->self.root_hub = hdev;
		snprintf(intf.dev.bus_id, sizeof(intf.dev.bus_id), "%s", root ? "1-0:1.0" : "1-1:1.0");
		intf.dev.parent = &hdev->dev;
		cfg.interface[0] = &intf;
		cfg.desc.bNumInterfaces = 1;
		hdev->active_config = &cfg;

		// The record is filled in by hand, not by the driver's probe. What is not set here stays
		// zero, the kref among it, so a test that runs code needing such a member must set it
		// first, as the HubEvents test does.
		hub = static_cast<usb_hub *>(kzalloc(sizeof(usb_hub), GFP_KERNEL));
		hub->hdev = hdev;
		hub->intfdev = &intf.dev;
		hub->status = static_cast<decltype(hub->status)>(kzalloc(sizeof(*hub->status), GFP_KERNEL));
		hub->descriptor = static_cast<usb_hub_descriptor *>(kzalloc(sizeof(usb_hub_descriptor), GFP_KERNEL));
		hub->descriptor->bNbrPorts = nports;
		hub->port_budget_mA = 500;
		INIT_LIST_HEAD(&hub->event_list);
		usb_set_intfdata(&intf, hub);
	}
	// The hub's buffers go before the hub that points at them, and the hcd last because it holds
	// the bus. Devices from new_device() are not tracked here; a test frees them itself while the
	// fixture is still alive.
	~hub_fixture()
	{
		kfree(hub->status);
		kfree(hub->descriptor);
		kfree(hub);
		delete hdev;
		kfree(hcd);
	}
	// Gives a device that is powered but has no address yet; on port 1 of the default hub it is
	// named "1-1.1". Callers pick an address with choose_address() or set devnum by hand, and must
	// end with free_device().
	struct usb_device *new_device(int port1 = 1)
	{
		struct usb_device *udev = usb_alloc_dev(hdev, &hcd->self, port1);
		udev->state = USB_STATE_POWERED;
		udev->available_mA = 500;
		udev->level = hdev->level + 1;
		return udev;
	}
};

// Frees the memory outright instead of dropping a reference. The configurations and cached strings
// hang off the device, so they go first, and the device must no longer be used through the hub's
// children.
void free_device(struct usb_device *udev)
{
	usb_destroy_configs(udev);
	kfree(udev->product);
	kfree(udev->manufacturer);
	kfree(udev->serial);
	kfree(udev);
}

// ---- Port reset ----

struct reset_case {
	const char *name;
	unsigned int delay;
	std::vector<status_pair> statuses;
	int result;
	std::vector<unsigned int> sleeps;
	enum usb_device_speed speed;
	enum usb_device_state state;
	const char *log;
};
struct PortReset : ::testing::TestWithParam<reset_case> {};

// Five attempts take 5 + 4 * 3 = 17 polls. The delay has grown to 200 ms within the first attempt
// and is kept for the later ones, which therefore fit three polls each. There is no final 50 ms
// entry, since that wait follows a reset that worked.
std::vector<unsigned int> never_enabled_sleeps()
{
	// Polls at 10, 20, 30, 230 and 430 ms, then 200 ms apart.
	std::vector<unsigned int> v = {10, 10, 10, 200, 200};
	for (int attempt = 1; attempt < 5; attempt++)
		v.insert(v.end(), {200, 200, 200});
	return v;
}

TEST_P(PortReset, PollsAndResult)
{
	const reset_case &r = GetParam();
	hub_fixture f;
	model.ports[1] = r.statuses;
	struct usb_device *udev = f.new_device();
	// A nonzero address is put in first, so that finding 0 afterwards shows the reset cleared it.
	udev->devnum = 5;
	EXPECT_EQ(hub_port_reset(f.hub, 1, udev, r.delay), r.result);
	EXPECT_EQ(fake_sleeps, r.sleeps);
	EXPECT_EQ(udev->state, r.state);
	if (r.result == 0) {
		EXPECT_EQ(udev->speed, r.speed);
		EXPECT_EQ(udev->devnum, 0) << "address 0 until SET_ADDRESS";
		EXPECT_EQ(model.hub_requests.back(), "clear 20 1") << "C_PORT_RESET acknowledged";
	}
	EXPECT_EQ(host_log, r.log);
	free_device(udev);
}

// The status bits are 0x1 connected, 0x2 enabled, 0x10 in reset, 0x100 powered, 0x200 low speed
// and 0x400 high speed; in the change word 0x10 is reset finished. So 0x503 is an enabled
// high-speed port, and 0x103, with neither speed bit, full speed. The trailing 50 in the rows that
// succeed is the wait after the reset.
const reset_case reset_cases[] = {
	{"done_at_the_fifth_poll", 10, {{0x111, 0}, {0x111, 0}, {0x111, 0}, {0x111, 0}, {0x503, 0x10}}, 0,
	 {10, 10, 10, 200, 200, 50}, USB_SPEED_HIGH, USB_STATE_DEFAULT, ""},
	{"root_port_polls_every_50_ms", 50, {{0x111, 0}, {0x103, 0x10}}, 0, {50, 50, 50}, USB_SPEED_FULL,
	 USB_STATE_DEFAULT, ""},
	{"low_speed", 10, {{0x303, 0x10}}, 0, {10, 50}, USB_SPEED_LOW, USB_STATE_DEFAULT, ""},
	{"gone_during_reset", 10, {{0x110, 0}}, -ENOTCONN, {10}, USB_SPEED_UNKNOWN, USB_STATE_NOTATTACHED, ""},
	{"connection_change_during_reset", 10, {{0x111, 0x1}}, -ENOTCONN, {10}, USB_SPEED_UNKNOWN,
	 USB_STATE_NOTATTACHED, ""},
	{"never_enabled", 10, {{0x111, 0}}, -EBUSY, never_enabled_sleeps(), USB_SPEED_UNKNOWN, USB_STATE_POWERED,
	 "<3>usb 1-1:1.0: Cannot enable port 1.  Maybe the USB cable is bad?\n"},
};
INSTANTIATE_TEST_SUITE_P(Rows, PortReset, ::testing::ValuesIn(reset_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// ---- Debounce ----

TEST(PortDebounce, StableForAHundredMilliseconds)
{
	hub_fixture f;
	// The first read carries a connection change, which restarts the count; the next four are
	// stable and add 25 ms each. That makes five reads with four sleeps between them, and one
	// change to acknowledge.
	model.ports[1] = {{0x0101, 0x1}, {0x0101, 0}};
	EXPECT_EQ(hub_port_debounce(f.hub, 1), 0x0101);
	EXPECT_EQ(fake_sleeps, (std::vector<unsigned int>(4, 25)));
	EXPECT_EQ(model.hub_requests, (std::vector<std::string>{"clear 16 1"}));
}

TEST(PortDebounce, BouncingPastOnePointFiveSecondsIsReported)
{
	hub_fixture f;
	std::vector<status_pair> bounce;
	// Each answer flips the connection bit and reports a change, so the port is at no time stable.
	// The 100 entries outlast the reads that fit into 1500 ms, so the repeated last entry is not
	// reached.
	for (int i = 0; i < 100; i++)
		bounce.push_back({(u16)(0x0100 | (i & 1)), 0x1});
	model.ports[1] = bounce;
	hub_port_connect_change(f.hub, 1, 0x0101, 0x1);
	EXPECT_EQ(fake_sleeps.size(), 60u) << "every 25 ms up to 1500";
	EXPECT_EQ(host_log, "<3>usb 1-1:1.0: connect-debounce failed, port 1 disabled\n");
	// A request to enable or reset the port would show as a "set" line, so comparing each request
	// also proves that nothing further was tried.
	for (auto &rq : model.hub_requests)
		EXPECT_EQ(rq, "clear 16 1") << "only the connection changes acknowledged; the port was not enabled";
}

// ---- Addresses ----

TEST(UsbAddress, AfterAddress127TheLowestFreeFromOne)
{
	hub_fixture f;
	struct usb_bus *bus = &f.hcd->self;
	// With address 1 taken by the fixture's hub, this leaves 4 as the lowest free one.
	for (int a : {2, 3, 5})
		set_bit(a, bus->address_map);
	bus->next_address = 127;
	struct usb_device *a = f.new_device(), *b = f.new_device(2);
	EXPECT_EQ(choose_address(a), 127);
	// Past 127 the next search starts from 1 again, since 0 is kept for devices that have no
	// address yet.
	EXPECT_EQ(bus->next_address, 1);
	EXPECT_EQ(choose_address(b), 4) << "1, 2, 3 taken";
	release_address(a);
	EXPECT_EQ(a->devnum, -1);
	EXPECT_FALSE(test_bit(127, bus->address_map));
	// Fills the rest of the map: 1, 2, 3 and 5 were set before and 4 is still held by b. The
	// search from 5 then finds nothing, and neither does the one from 1, which gives 0.
	for (int n = 6; n < 127; n++)
		set_bit(n, bus->address_map);
	set_bit(127, bus->address_map);
	bus->next_address = 5;
	struct usb_device *c = f.new_device(3);
	EXPECT_EQ(choose_address(c), 0) << "no address left";
	EXPECT_EQ(c->devnum, 0);
	free_device(a);
	free_device(b);
	free_device(c);
}

// ---- Enumeration of one device ----

struct init_case {
	const char *name;
	u16 port_status;
	std::vector<u8> descriptor;
	bool no_64;
	int address_error;
	int attempt;
	int result;
	int ep0;
	const char *log;
};
struct PortInit : ::testing::TestWithParam<init_case> {};

TEST_P(PortInit, Rows)
{
	const init_case &r = GetParam();
	hub_fixture f;
	model.ports[1] = {{r.port_status, 0x10}};
	model.device[{1, 0}] = r.descriptor;
	model.no_64 = r.no_64;
	model.address_error = r.address_error;
	struct usb_device *udev = f.new_device();
	// The address has to be chosen before hub_port_init(), which talks to the device at address 0
	// after the reset and must leave the chosen number in devnum, on failure too, so that the
	// caller can release it.
	ASSERT_EQ(choose_address(udev), 2);
	EXPECT_EQ(hub_port_init(f.hub, udev, 1, r.attempt), r.result);
	EXPECT_EQ(host_log, r.log);
	EXPECT_EQ(udev->devnum, 2) << "the chosen address, kept or put back";
	if (r.result == 0) {
		EXPECT_EQ(model.addressed, 2);
		EXPECT_EQ(udev->state, USB_STATE_ADDRESS);
		EXPECT_EQ(udev->ep0.desc.wMaxPacketSize, r.ep0);
		EXPECT_EQ(udev->descriptor.idVendor, 0x1234);
	} else
		EXPECT_EQ(model.hub_requests.back(), "clear 1 1") << "the port is disabled";
	free_device(udev);
}

// USB 2.0 fixes the control packet at 64 bytes for high speed, so 8 is refused there, while full
// speed may have 8, 16, 32 or 64 and 16 is adopted. Without the 64-byte answer the packet size
// stays unknown: two reads fail with -110, -ETIMEDOUT, and the result is -EMSGSIZE. The same
// device works at attempt 2.
const init_case init_cases[] = {
	{"full_speed_packet_16_is_adopted", 0x103, device_descriptor(16), false, 0, 0, 0, 16,
	 "<6>usb 1-1.1: new full speed USB device using fake_hcd and address 2\n"},
	{"high_speed_packet_8_is_refused", 0x503, device_descriptor(8), false, 0, 0, -EMSGSIZE, 0,
	 "<6>usb 1-1.1: new high speed USB device using fake_hcd and address 2\n"
	 "<3>usb 1-1.1: ep0 maxpacket = 8\n"},
	{"no_64_byte_answer_fails_the_new_scheme", 0x503, device_descriptor(64), true, 0, 0, -EMSGSIZE, 0,
	 "<6>usb 1-1.1: new high speed USB device using fake_hcd and address 2\n"
	 "<3>usb 1-1.1: device descriptor read/64, error -110\n"
	 "<3>usb 1-1.1: device descriptor read/64, error -110\n"},
	{"no_64_byte_answer_third_attempt_old_scheme", 0x503, device_descriptor(64), true, 0, 2, 0, 64,
	 "<6>usb 1-1.1: new high speed USB device using fake_hcd and address 2\n"},
	{"address_refused", 0x503, device_descriptor(64), false, -EPROTO, 0, -EPROTO, 0,
	 "<6>usb 1-1.1: new high speed USB device using fake_hcd and address 2\n"
	 "<3>usb 1-1.1: device not accepting address 2, error -71\n"},
};
INSTANTIATE_TEST_SUITE_P(Rows, PortInit, ::testing::ValuesIn(init_cases),
			 [](const auto &info) { return std::string(info.param.name); });

TEST(PortInitScheme, OldSchemeAddressesBeforeEightBytes)
{
	hub_fixture f;
	model.ports[1] = {{0x503, 0x10}};
	model.device[{1, 0}] = device_descriptor(64);
	struct usb_device *udev = f.new_device();
	ASSERT_EQ(choose_address(udev), 2);
	ASSERT_EQ(hub_port_init(f.hub, udev, 1, 2), 0);
	std::vector<std::pair<int, int>> seen; // (bRequest, wLength) to the device
	for (auto &rq : fake.requests)
		if (rq.bRequestType != 0xa3 && (rq.bRequestType & 0x60) == 0)
			seen.push_back({(int)rq.bRequest, (int)rq.wLength});
	// Request 5 is SET_ADDRESS and 6 GET_DESCRIPTOR: the address, then 8 bytes to learn the packet
	// size, then all 18.
	EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{5, 0}, {6, 8}, {6, 18}}));
	free_device(udev);
}

// A bus-powered hub on a 100 mA port: refused at the first attempt, with
// no retries.
TEST(PortConnect, BusPoweredHubOnALowPowerPortIsRefusedOnce)
{
	hub_fixture f;
	f.hub->port_budget_mA = 100;
	// The scripted status carries no connection change, so the debounce finds the port stable, and
	// the reset then sees an enabled full-speed port at once.
	model.ports[1] = {{0x0103, 0x10}};
	model.device[{1, 0}] = device_descriptor(64, USB_CLASS_HUB);
	model.device_status = 0; // not self-powered
	std::vector<struct device *> put;
	// Collects the devices whose reference is dropped, so the test can check the refused device
	// and free it. The pointer is to a local vector and must be cleared before the test returns.
	fake_put_usb_devices = &put;
	hub_port_connect_change(f.hub, 1, 0x0101, 0x1);
	fake_put_usb_devices = nullptr;
	const std::string refused = "<3>usb 1-1.1: can't connect bus-powered hub to this port\n";
	size_t at = host_log.find(refused);
	EXPECT_NE(at, std::string::npos) << host_log;
	EXPECT_EQ(host_log.find(refused, at + 1), std::string::npos) << "refused once";
	int addresses = 0;
	for (auto &rq : fake.requests)
		addresses += rq.bRequestType == 0 && rq.bRequest == USB_REQ_SET_ADDRESS;
	EXPECT_EQ(addresses, 1) << "no second attempt";
	EXPECT_EQ(f.hdev->children[0], nullptr);
	ASSERT_EQ(put.size(), 1u) << "the refused device is put";
	free_device(to_usb_device(put[0]));
}

// ---- Port information ----

TEST(HubIoctl, PortInformation)
{
	hub_fixture f;
	struct usb_device child = {};
	child.devnum = 5;
	f.hdev->children[1] = &child;
	struct usbdevfs_hub_portinfo info;
	// Filled with a pattern first, so an entry the driver leaves unwritten would show up as 0x77
	// instead of passing for an empty port.
	memset(&info, 0x77, sizeof(info));
	// The result is the number of ports plus one, 4 + 1 = 5. children[] counts from 0, so the
	// child in children[1] is on port 2 and its address appears as the second entry.
	EXPECT_EQ(hub_driver.ioctl(&f.intf, USBDEVFS_HUB_PORTINFO, &info), 5);
	EXPECT_EQ(std::vector<int>(info.port, info.port + 4), (std::vector<int>{0, 5, 0, 0}));
	EXPECT_EQ(info.nports, 4);
	f.hdev->devnum = 0;
	EXPECT_EQ(hub_driver.ioctl(&f.intf, USBDEVFS_HUB_PORTINFO, &info), 1) << "no address: no ports";
	EXPECT_EQ(info.nports, 0);
	EXPECT_EQ(hub_driver.ioctl(&f.intf, 0x1234, &info), -ENOSYS);
	// The child lives on this stack frame, so the hub must not keep a pointer to it.
	f.hdev->children[1] = nullptr;
}

// ---- The generic driver's configuration choice ----

struct cfg_spec {
	// max_power is in the descriptor's 2 mA units: 50 stands for 100 mA and 250 for 500 mA.
	u8 value, max_power, cls, sub, proto;
};
struct choice_case {
	const char *name;
	u8 device_class;
	std::vector<cfg_spec> configs;
	int chosen;
	const char *log;
};
struct ConfigChoice : ::testing::TestWithParam<choice_case> {};

// Needs no fixture, as the choice is made from the descriptors in memory alone. The configurations
// are built with kernel allocations because usb_destroy_configs() frees them.
TEST_P(ConfigChoice, Rows)
{
	const choice_case &r = GetParam();
	host_log.clear();
	struct usb_device *udev = fake.make_device(USB_SPEED_FULL, "1-1");
	udev->available_mA = 100;
	udev->descriptor.bDeviceClass = r.device_class;
	udev->descriptor.bNumConfigurations = r.configs.size();
	udev->configs = static_cast<usb_config *>(kcalloc(r.configs.size(), sizeof(usb_config), GFP_KERNEL));
	for (size_t i = 0; i < r.configs.size(); i++) {
		struct usb_config *c = &udev->configs[i];
		c->desc.bConfigurationValue = r.configs[i].value;
		c->desc.bMaxPower = r.configs[i].max_power;
		c->desc.bNumInterfaces = 1;
		// The cache ends in an array of altsettings, so room for one is added to the size.
		// kref_init() leaves one reference, which usb_destroy_configs() drops.
		auto *cache = static_cast<usb_intf_cache *>(
			kzalloc(sizeof(usb_intf_cache) + sizeof(usb_altsetting), GFP_KERNEL));
		kref_init(&cache->ref);
		cache->num_altsetting = 1;
		cache->altsetting[0].desc = {9, 4, 0, 0, 0, r.configs[i].cls, r.configs[i].sub, r.configs[i].proto, 0};
		c->intf_cache[0] = cache;
	}
	EXPECT_EQ(usb_choose_configuration(udev), r.chosen);
	EXPECT_EQ(host_log, r.log);
	usb_destroy_configs(udev);
	delete udev;
}

// The device may draw 100 mA, so the limit is a max_power of 50: 250 (500 mA) and 200 (400 mA) are
// rejected, and a rejected configuration still counts among the "choices". A vendor-specific
// configuration is taken when it is the single one or when the device itself is class 0xff. In the
// network row both configurations fit, and the first is passed over for its class.
const choice_case choice_cases[] = {
	{"second_after_the_rejection_line", 0, {{1, 250, 8, 6, 0x50}, {2, 50, 8, 6, 0x50}}, 2,
	 "<6>usb 1-1: rejected 1 configuration due to insufficient available bus power\n"
	 "<6>usb 1-1: configuration #2 chosen from 2 choices\n"},
	{"vendor_specific_only_configuration", 0, {{1, 50, 0xff, 0, 0}}, 1,
	 "<6>usb 1-1: configuration #1 chosen from 1 choice\n"},
	{"vendor_specific_device_takes_the_first", 0xff, {{3, 50, 0xff, 0, 0}, {4, 50, 0xff, 0, 0}}, 3,
	 "<6>usb 1-1: configuration #3 chosen from 2 choices\n"},
	{"unserved_network_first_is_skipped", 0, {{1, 50, 2, 2, 0xff}, {2, 50, 2, 6, 0}}, 2,
	 "<6>usb 1-1: configuration #2 chosen from 2 choices\n"},
	{"none_fits", 0, {{1, 250, 8, 6, 0x50}, {2, 200, 8, 6, 0x50}}, -1,
	 "<6>usb 1-1: rejected 2 configurations due to insufficient available bus power\n"
	 "<4>usb 1-1: no configuration chosen from 2 choices\n"},
};
INSTANTIATE_TEST_SUITE_P(Rows, ConfigChoice, ::testing::ValuesIn(choice_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// ---- The hub driver's probe and status URB ----

struct hub_intf {
	struct usb_altsetting alt = {};
	struct usb_ep_record ep = {};
	hub_intf(hub_fixture &f, u8 attributes = USB_ENDPOINT_XFER_INT, u8 subclass = 0)
	{
		ep.desc = {7, 5, 0x81, attributes, 1, 12, 0, 0};
		INIT_LIST_HEAD(&ep.urb_list);
		alt.desc = {9, 4, 0, 0, 1, 9, subclass, 0, 0};
		alt.endpoint = &ep;
		f.intf.altsetting = f.intf.cur_altsetting = &alt;
		f.intf.num_altsetting = 1;
		usb_enable_endpoint(f.hdev, &ep);
		// Keeps interrupt URBs queued until a test gives them back, instead of completing them at
		// submission. The fixture's constructor resets the fake, so this has to be set afterwards.
		fake.queue_interrupt = true;
	}
};

// power_good is in the hub descriptor's 2 ms units and contr_current in mA. A device_status of 1
// is a self-powered hub, 0 a bus-powered one. power_wait is checked just when the probe succeeds.
struct probe_case {
	const char *name;
	u8 nports, power_good, contr_current;
	u8 attributes;
	int level;
	u16 device_status;
	int result;
	unsigned int power_wait;
	const char *log;
};
struct HubProbe : ::testing::TestWithParam<probe_case> {};

TEST_P(HubProbe, Rows)
{
	const probe_case &r = GetParam();
	hub_fixture f;
	hub_intf hi(f, r.attributes);
	f.hdev->level = r.level;
	f.hdev->available_mA = 100;
	model.hub_device_status = r.device_status;
	model.hub_descriptor = {9, 0x29, r.nports, 0, 0, r.power_good, r.contr_current, 0, 0xff};
	// Probe makes a record of its own. Clearing the fixture's first means that null at the end
	// proves that a failed probe, or the disconnect, left nothing behind; the fixture still frees
	// its own record through f.hub.
	usb_set_intfdata(&f.intf, nullptr);
	EXPECT_EQ(hub_driver.probe(&f.intf, nullptr), r.result);
	EXPECT_EQ(host_log, r.log);
	if (r.result == 0) {
		ASSERT_FALSE(fake_sleeps.empty());
		EXPECT_EQ(fake_sleeps[0], r.power_wait) << "after powering the ports";
		// Every port, the last one too: a hub with switched power leaves
		// an unpowered port's device unseen.
		std::vector<std::string> powered;
		// Feature 8 is PORT_POWER. The prefix search at position 0 picks those requests, and the
		// comparison then demands one per port from 1 to nports, in order.
		for (const std::string &req : model.hub_requests)
			if (req.rfind("set 8 ", 0) == 0)
				powered.push_back(req);
		std::vector<std::string> every;
		for (int port1 = 1; port1 <= r.nports; port1++)
			every.push_back("set 8 " + std::to_string(port1));
		EXPECT_EQ(powered, every);
		EXPECT_EQ(fake.queued.size(), 1u) << "the status URB";
		EXPECT_EQ(f.hdev->maxchild, r.nports);
		hub_driver.disconnect(&f.intf);
		EXPECT_TRUE(fake.queued.empty()) << "killed";
	}
	EXPECT_EQ(usb_get_intfdata(&f.intf), nullptr);
}

// A power_good of 10 is 20 ms, but the wait is at least 100 ms; 100 gives 200 ms. In the
// bus-powered row 100 mA less the hub's own 50 leaves 50 mA, short of four ports' need, which is a
// warning and not a failure. The last three rows fail before any port is powered.
const probe_case probe_cases[] = {
	{"four_ports_wait_100_ms", 4, 10, 0, USB_ENDPOINT_XFER_INT, 1, 1, 0, 100,
	 "<6>usb 1-1:1.0: USB hub found\n<6>usb 1-1:1.0: 4 ports detected\n"},
	{"power_good_100_waits_200_ms", 4, 100, 0, USB_ENDPOINT_XFER_INT, 1, 1, 0, 200,
	 "<6>usb 1-1:1.0: USB hub found\n<6>usb 1-1:1.0: 4 ports detected\n"},
	{"one_port", 1, 0, 0, USB_ENDPOINT_XFER_INT, 1, 1, 0, 100,
	 "<6>usb 1-1:1.0: USB hub found\n<6>usb 1-1:1.0: 1 port detected\n"},
	{"fifteen_ports", 15, 0, 0, USB_ENDPOINT_XFER_INT, 1, 1, 0, 100,
	 "<6>usb 1-1:1.0: USB hub found\n<6>usb 1-1:1.0: 15 ports detected\n"},
	{"bus_powered_short_of_power", 4, 0, 50, USB_ENDPOINT_XFER_INT, 1, 0, 0, 100,
	 "<6>usb 1-1:1.0: USB hub found\n<6>usb 1-1:1.0: 4 ports detected\n"
	 "<4>usb 1-1:1.0: insufficient power available to use all downstream ports\n"},
	{"thirty_two_ports", 32, 0, 0, USB_ENDPOINT_XFER_INT, 1, 1, -ENODEV, 0,
	 "<6>usb 1-1:1.0: USB hub found\n<3>usb 1-1:1.0: config failed, hub has too many ports! (err -19)\n"},
	{"nested_too_deep", 4, 0, 0, USB_ENDPOINT_XFER_INT, 6, 1, -E2BIG, 0,
	 "<3>usb 1-1:1.0: Unsupported bus topology: hub nested too deep\n"},
	{"bulk_status_endpoint", 4, 0, 0, USB_ENDPOINT_XFER_BULK, 1, 1, -EIO, 0,
	 "<3>usb 1-1:1.0: bad descriptor, ignoring hub\n"},
};
INSTANTIATE_TEST_SUITE_P(Rows, HubProbe, ::testing::ValuesIn(probe_cases),
			 [](const auto &info) { return std::string(info.param.name); });

TEST(HubStatusUrb, NineErrorsResubmitSilentlyTheTenthAsksForAReset)
{
	hub_fixture f;
	hub_intf hi(f);
	model.hub_descriptor = {9, 0x29, 2, 0, 0, 0, 0, 0, 0xff};
	ASSERT_EQ(hub_driver.probe(&f.intf, nullptr), 0);
	struct usb_hub *hub = hdev_to_hub(f.hdev);
	// Probe has already put the hub on the event list. Taking it off makes a later non-empty list
	// mean that the completion handler asked for the thread.
	list_del_init(&hub->event_list); // as if the thread had run
	host_log.clear();
	for (int i = 1; i <= 9; i++) {
		ASSERT_EQ(fake.queued.size(), 1u);
		// Completing the URB makes the handler submit it again, which is why the queue holds
		// exactly one entry at each turn and its first entry is the one to give back.
		fake.give_back(fake.queued[0], -EPROTO);
		EXPECT_EQ(hub->error_count, i);
	}
	EXPECT_EQ(hub->last_error, 0);
	EXPECT_TRUE(list_empty(&hub->event_list)) << "not kicked";
	fake.give_back(fake.queued[0], -EPROTO);
	EXPECT_EQ(hub->last_error, -EPROTO);
	// The count starts over once the error is handed to the thread, so another run of errors is
	// needed for the next request.
	EXPECT_EQ(hub->error_count, 0);
	EXPECT_FALSE(list_empty(&hub->event_list)) << "the thread will reset the hub";
	EXPECT_EQ(fake.queued.size(), 1u) << "still resubmitted";
	EXPECT_EQ(host_log, "");

	// A change bitmap becomes the pending events.
	list_del_init(&hub->event_list);
	struct urb *urb = fake.queued[0];
	(*hub->buffer)[0] = 0x05;
	// One byte of the buffer is valid. In the bitmap bit 0 is the hub and bit n is port n, so 0x05
	// reports the hub itself and port 2.
	urb->actual_bytes = 1;
	fake.give_back(urb, 0);
	EXPECT_EQ(hub->pending_events[0], 0x05ul);
	EXPECT_FALSE(list_empty(&hub->event_list));
	hub_driver.disconnect(&f.intf);
}

TEST(HubEvents, EnableChangeWithAChildIsReEnabledThroughConnectionHandling)
{
	hub_fixture f;
	struct usb_device *child = f.new_device();
	ASSERT_EQ(choose_address(child), 2);
	child->state = USB_STATE_CONFIGURED;
	f.hdev->children[0] = child;
	list_add_tail(&f.hub->event_list, &f.hub->event_list); // keep it off the global list
	INIT_LIST_HEAD(&f.hub->event_list);
	kref_init(&f.hub->kref);
	kref_get(&f.hub->kref); // the fixture's own
	// The enable change first, then a port found empty by the debounce.
	model.ports[1] = {{0x0101, 0x0002}, {0x0100, 0}};
	// Bit 1 is port 1, as bit 0 stands for the hub. The first scripted status is connected and
	// powered but not enabled, with the enable change set, which together with a child in
	// children[0] takes the re-enabling path.
	set_bit(1, f.hub->pending_events);
	kick_khubd(f.hub);
	usb_hub_events();
	EXPECT_EQ(host_log, "<3>usb 1-1:1.0: port 1 disabled by hub (EMI?), re-enabling...\n"
			    "<6>usb 1-1.1: USB disconnect, address 2\n");
	EXPECT_EQ(f.hdev->children[0], nullptr);
	EXPECT_FALSE(test_bit(2, f.hcd->self.address_map)) << "address released";
	EXPECT_EQ(model.hub_requests.front(), "clear 17 1") << "C_PORT_ENABLE acknowledged";
	free_device(child);
}

// ---- Reset and verify ----

std::vector<u8> string_bytes(const char *s)
{
	std::vector<u8> v{(u8)(2 + 2 * strlen(s)), 3};
	for (; *s; s++)
		v.insert(v.end(), {(u8)*s, 0});
	return v;
}

struct verify_case {
	const char *name;
	const char *serial_after;
	int result;
	bool firmware_changed;
};
struct ResetVerify : ::testing::TestWithParam<verify_case> {};

TEST_P(ResetVerify, Rows)
{
	const verify_case &r = GetParam();
	hub_fixture f;
	model.ports[1] = {{0x503, 0x10}};
	model.device[{1, 0}] = device_descriptor(64, 0, 3);
	model.device[{2, 0}] = config_bytes({{9, 2, 0, 0, 1, 1, 0, 0x80, 50}, {9, 4, 0, 0, 0, 8, 6, 0x50, 0}});
	// The language table, with one entry: 0x0409, US English. Strings are read in a language taken
	// from here, so it must be present for the serial to be read.
	model.device[{3, 0}] = {4, 3, 9, 4};
	model.device[{3, 3}] = string_bytes("AB");
	struct usb_device *udev = f.new_device();
	ASSERT_EQ(choose_address(udev), 2);
	ASSERT_EQ(hub_port_init(f.hub, udev, 1, 0), 0);
	ASSERT_EQ(usb_read_configs(udev), 0);
	udev->serial = usb_cache_string(udev, 3);
	ASSERT_STREQ(udev->serial, "AB");
	f.hdev->children[0] = udev;
	// Changed after the serial was cached, so the difference can come to light just in the
	// comparison made after the reset.
	model.device[{3, 3}] = string_bytes(r.serial_after);
	host_log.clear();
	EXPECT_EQ(usb_reset_and_verify_device(udev), r.result);
	std::string expect = "<6>usb 1-1.1: reset high speed USB device using fake_hcd and address 2\n";
	if (r.firmware_changed)
		expect += "<6>usb 1-1.1: device firmware changed\n";
	EXPECT_EQ(host_log, expect);
	// A changed device is not re-read in place. The port is marked for the hub thread, which will
	// treat it as disconnected and connected anew.
	EXPECT_EQ(test_bit(1, f.hub->connect_recheck), r.firmware_changed) << "logical disconnect";
	EXPECT_FALSE(test_bit(1, f.hub->ports_busy));
	f.hdev->children[0] = nullptr;
	// A logical disconnect queues the hub for the thread. The record must leave that list before
	// the fixture frees it, or the list would keep a pointer to freed memory.
	list_del_init(&f.hub->event_list);
	free_device(udev);
}

// In the last row the cached "AB" is a prefix of the new "ABC", so comparing just the cached
// length would wrongly find them equal; the lengths have to match too.
const verify_case verify_cases[] = {
	{"same_device_is_kept", "AB", 0, false},
	{"changed_serial", "XY", -ENODEV, true},
	{"longer_serial_counts_as_changed", "ABC", -ENODEV, true},
};
INSTANTIATE_TEST_SUITE_P(Rows, ResetVerify, ::testing::ValuesIn(verify_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// ---- Attributes ----

struct device_attribute *find_attr(const struct attribute_group *const *groups, const char *name)
{
	for (; *groups; groups++)
		for (struct attribute **a = (*groups)->attrs; *a; a++)
			if (!strcmp((*a)->name, name))
				return container_of(*a, struct device_attribute, attr);
	return nullptr;
}

// Returns distinct texts for a missing file and for a show() that fails, so neither is mistaken
// for a file that reads as empty. The buffer is 4096 bytes because show() methods assume a page.
std::string show(struct device *dev, const struct attribute_group *const *groups, const char *name)
{
	struct device_attribute *attr = find_attr(groups, name);
	if (!attr)
		return "(none)";
	char buf[4096] = {};
	ssize_t n = attr->show(dev, attr, buf);
	return n < 0 ? "error" : std::string(buf, n);
}

struct interval_case {
	const char *name;
	enum usb_device_speed speed;
	u8 address, attributes, interval;
	const char *shown, *type, *direction;
};
struct EndpointFiles : ::testing::TestWithParam<interval_case> {};

TEST_P(EndpointFiles, Rows)
{
	const interval_case &r = GetParam();
	hub_fixture f;
	struct usb_device *udev = f.new_device();
	udev->devnum = 2;
	udev->speed = r.speed;
	struct usb_ep_record ep = {};
	ep.desc = {7, 5, r.address, r.attributes, 64, r.interval, 0, 0};
	ASSERT_EQ(usb_create_ep_files(&udev->dev, &ep, udev), 0);
	ASSERT_NE(ep.ep_dev, nullptr);
	struct device *node = &ep.ep_dev->dev;
	// The name is built from bus, device and endpoint address in hex: "usbdev1.2_ep81" is endpoint
	// 1 IN of device 2 on bus 1. This is why devnum is set before the files are created.
	char name[32];
	snprintf(name, sizeof(name), "usbdev1.2_ep%02x", r.address);
	EXPECT_STREQ(node->bus_id, name);
	EXPECT_EQ(show(node, node->groups, "interval"), r.shown);
	EXPECT_EQ(show(node, node->groups, "type"), r.type);
	EXPECT_EQ(show(node, node->groups, "direction"), r.direction);
	EXPECT_EQ(show(node, node->groups, "wMaxPacketSize"), "0040\n");
	usb_remove_ep_files(&ep);
	EXPECT_EQ(ep.ep_dev, nullptr);
	free_device(udev);
}

// At high speed an interrupt interval n means 2^(n-1) microframes of 125 us, so 4 gives 8 * 125 us
// = 1 ms. Full-speed interrupt endpoints give milliseconds directly, and full-speed isochronous
// ones 2^(n-1) ms. Bit 7 of the address is the direction, which has no meaning for a control
// endpoint.
const interval_case interval_cases[] = {
	{"high_speed_interrupt_4_is_1ms", USB_SPEED_HIGH, 0x81, 3, 4, "1ms\n", "Interrupt\n", "in\n"},
	{"full_speed_interrupt_10_is_10ms", USB_SPEED_FULL, 0x81, 3, 10, "10ms\n", "Interrupt\n", "in\n"},
	{"high_speed_bulk_out_1_is_125us", USB_SPEED_HIGH, 0x02, 2, 1, "125us\n", "Bulk\n", "out\n"},
	{"full_speed_bulk_has_none", USB_SPEED_FULL, 0x82, 2, 1, "0ms\n", "Bulk\n", "in\n"},
	{"control_is_both_ways", USB_SPEED_FULL, 0x00, 0, 0, "0ms\n", "Control\n", "both\n"},
	{"full_speed_iso_1_is_1ms", USB_SPEED_FULL, 0x83, 1, 1, "1ms\n", "Isoc\n", "in\n"},
};
INSTANTIATE_TEST_SUITE_P(Rows, EndpointFiles, ::testing::ValuesIn(interval_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// A device with one configuration read from the model.
struct configured_device {
	hub_fixture f;
	struct usb_device *udev;
	configured_device()
	{
		model.ports[1] = {{0x503, 0x10}};
		model.device[{1, 0}] = device_descriptor(64, 0, 0);
		model.device[{1, 0}][15] = 2; // iProduct
		model.device[{2, 0}] =
			config_bytes({{9, 2, 0, 0, 1, 1, 0, 0x80, 50}, {9, 4, 0, 0, 1, 8, 6, 0x50, 0},
				      {7, 5, 0x81, 2, 0, 2, 0}});
		model.device[{3, 0}] = {4, 3, 9, 4};
		model.device[{3, 2}] = string_bytes("Disk");
		udev = f.new_device();
		EXPECT_EQ(choose_address(udev), 2);
		EXPECT_EQ(hub_port_init(f.hub, udev, 1, 0), 0);
		EXPECT_EQ(usb_read_configs(udev), 0) << host_log;
		udev->product = usb_cache_string(udev, udev->descriptor.iProduct);
		host_log.clear();
	}
	// An active configuration owns interfaces made from the descriptors, so it has to be taken
	// down before free_device() releases them.
	~configured_device()
	{
		if (udev->active_config)
			usb_disable_device(udev, 0);
		free_device(udev);
	}
};

TEST(UsbSysfs, DescriptorsReadAtOffset18GiveTheConfiguration)
{
	configured_device d;
	created_bin_attrs.clear();
	ASSERT_EQ(usb_create_sysfs_dev_files(d.udev), 0);
	ASSERT_EQ(created_bin_attrs.size(), 1u);
	struct bin_attribute *attr = created_bin_attrs[0];
	EXPECT_STREQ(attr->attr.name, "descriptors");
	// The largest possible content: the 18-byte device descriptor plus one configuration of up to
	// 65535 bytes.
	EXPECT_EQ(attr->size, 65553u);
	char buf[64] = {};
	// Offset 18 is the first byte after the device descriptor. The configuration holds 9 + 9 + 7 =
	// 25 bytes, so a read of 64 from 0 returns 43, and one at offset 100 lies past the end and
	// returns 0.
	EXPECT_EQ(attr->read(&d.udev->dev.kobj, attr, buf, 18, 9), 9);
	EXPECT_EQ(memcmp(buf, d.udev->raw_descriptors[0], 9), 0);
	EXPECT_EQ(attr->read(&d.udev->dev.kobj, attr, buf, 0, 64), 18 + 25) << "all there is";
	EXPECT_EQ(buf[18 + 9], 9) << "the interface descriptor follows";
	EXPECT_EQ(attr->read(&d.udev->dev.kobj, attr, buf, 100, 8), 0);
	usb_remove_sysfs_dev_files(d.udev);
}

TEST(UsbSysfs, ConfigurationValueTakesMinusOneAndRefuses256)
{
	configured_device d;
	struct device_attribute *attr = find_attr(usb_device_groups, "bConfigurationValue");
	ASSERT_NE(attr, nullptr);
	// The configuration value is one byte in the descriptor, so 256 is out of range, while -1 is
	// allowed and means unconfigured. A successful store returns the number of characters it was
	// given.
	EXPECT_EQ(attr->store(&d.udev->dev, attr, "256", 3), -EINVAL);
	EXPECT_EQ(attr->store(&d.udev->dev, attr, "x", 1), -EINVAL);
	EXPECT_EQ(attr->store(&d.udev->dev, attr, "1", 1), 1);
	EXPECT_EQ(show(&d.udev->dev, usb_device_groups, "bConfigurationValue"), "1\n");
	EXPECT_EQ(show(&d.udev->dev, usb_device_groups, "bMaxPower"), "100mA\n");
	EXPECT_EQ(show(&d.udev->dev, usb_device_groups, "bNumInterfaces"), " 1\n");
	EXPECT_EQ(attr->store(&d.udev->dev, attr, "-1", 2), 2);
	EXPECT_EQ(d.udev->active_config, nullptr);
	// With no active configuration the file reads as empty. The files that follow come from the
	// device itself and keep their values.
	EXPECT_EQ(show(&d.udev->dev, usb_device_groups, "bConfigurationValue"), "");
	EXPECT_EQ(show(&d.udev->dev, usb_device_groups, "version"), " 2.00\n");
	EXPECT_EQ(show(&d.udev->dev, usb_device_groups, "speed"), "480\n");
	EXPECT_EQ(show(&d.udev->dev, usb_device_groups, "idVendor"), "1234\n");
}

TEST(UsbSysfs, DeauthorizedThenAuthorizedAgain)
{
	configured_device d;
	struct device_attribute *attr = find_attr(usb_device_groups, "authorized");
	ASSERT_NE(attr, nullptr);
	EXPECT_EQ(attr->store(&d.udev->dev, attr, "x", 1), -EINVAL);
	ASSERT_EQ(usb_set_configuration(d.udev, 1), 0);
	// Deauthorizing drops the configurations and the cached strings, not just the right to
	// connect. Authorizing again has to read them from the device anew, which works because the
	// model still holds the descriptors.
	EXPECT_EQ(attr->store(&d.udev->dev, attr, "0", 1), 1);
	EXPECT_EQ(show(&d.udev->dev, usb_device_groups, "authorized"), "0\n");
	EXPECT_STREQ(d.udev->product, "n/a (unauthorized)");
	EXPECT_EQ(show(&d.udev->dev, usb_device_groups, "bNumConfigurations"), "0\n");
	EXPECT_EQ(d.udev->active_config, nullptr) << "interfaces gone";
	host_log.clear();
	EXPECT_EQ(attr->store(&d.udev->dev, attr, "1", 1), 1);
	EXPECT_EQ(host_log, "<6>usb 1-1.1: configuration #1 chosen from 1 choice\n"
			    "<6>usb 1-1.1: authorized to connect\n");
	EXPECT_STREQ(d.udev->product, "Disk");
	ASSERT_NE(d.udev->active_config, nullptr) << "configured again";
	EXPECT_EQ(d.udev->descriptor.bNumConfigurations, 1);
}

TEST(UsbMinors, PathNameGivesTheLastPartAndMinorsAreTaken)
{
	hub_fixture f;
	static const struct file_operations fops = {};
	struct usb_class_driver lp = {"usb/lp%d", &fops, 0};
	struct usb_interface a = {}, b = {};
	created_nodes.clear();
	ASSERT_EQ(usb_register_dev(&a, &lp), 0);
	ASSERT_EQ(usb_register_dev(&b, &lp), 0);
	// The part of the name pattern up to the last slash is left out of the device name, so
	// "usb/lp%d" gives "lp0". The names arrive here through the device_create() stub.
	EXPECT_EQ(created_nodes, (std::vector<std::string>{"lp0", "lp1"}));
	EXPECT_EQ(a.minor, 0);
	EXPECT_EQ(b.minor, 1);
	usb_deregister_dev(&a, &lp);
	EXPECT_EQ(a.minor, -1);
	// A driver without file operations cannot be registered. The interface must then carry minor
	// -1, so that it does not look like the owner of minor 0.
	struct usb_class_driver none = {"x%d", nullptr, 0};
	struct usb_interface c = {};
	EXPECT_EQ(usb_register_dev(&c, &none), -EINVAL);
	EXPECT_EQ(c.minor, -1);
	ASSERT_EQ(usb_register_dev(&c, &lp), 0);
	EXPECT_EQ(c.minor, 0) << "the freed minor again";
	usb_deregister_dev(&b, &lp);
	usb_deregister_dev(&c, &lp);
}

// ---- A hub bound by the hub driver ----

// The fixture's hub taken through the driver's probe: a high-speed hub
// with one translator, four ports and port indicators.
struct probed_hub {
	hub_fixture f;
	struct usb_ep_record status_ep = {};
	struct usb_altsetting alt = {};
	struct usb_hub *hub;
	explicit probed_hub(u8 protocol = 1)
	{
		fake.queue_interrupt = true; // the status URB waits for changes
		fake_scheduled.clear();
		model.hub_descriptor = {9, 0x29, 4, HUB_CHAR_PORTIND | 0x20, 0, 50, 0, 0, 0xff};
		f.hdev->descriptor.bDeviceClass = USB_CLASS_HUB;
		f.hdev->descriptor.bDeviceProtocol = protocol;
		status_ep.desc = {7, 5, 0x81, 3, 1, 12, 0, 0};
		INIT_LIST_HEAD(&status_ep.urb_list);
		usb_enable_endpoint(f.hdev, &status_ep);
		alt.desc = {9, 4, 0, 0, 1, USB_CLASS_HUB, 0, 0, 0};
		alt.endpoint = &status_ep;
		f.intf.cur_altsetting = &alt;
		f.intf.altsetting = &alt;
		f.intf.num_altsetting = 1;
		EXPECT_EQ(hub_driver.probe(&f.intf, nullptr), 0) << host_log;
		hub = static_cast<struct usb_hub *>(usb_get_intfdata(&f.intf));
		// Drops the requests and messages of the probe itself, so a test sees just what its own
		// steps cause.
		model.hub_requests.clear();
		host_log.clear();
	}
	~probed_hub()
	{
		// Disconnect frees the record made by probe, so hub is invalid afterwards. Devices from
		// behind() point into that record and must be freed before this runs.
		hub_driver.disconnect(&f.intf);
		usb_set_intfdata(&f.intf, f.hub); // the fixture frees its own
	}
	// A full-speed device behind the translator at port1, address devnum.
	struct usb_device *behind(int port1, int devnum)
	{
		struct usb_device *udev = f.new_device(port1);
		udev->devnum = devnum;
		udev->translator = &hub->tt;
		udev->translator_port = port1;
		return udev;
	}
	// Scheduled work is recorded and not started, so a test runs it by hand at the moment it
	// chooses, passing the work item just as a workqueue would.
	void run(struct work_struct *w) { w->func(w); }
};

// A translator clear names the endpoint, the address, the type and the
// direction, and the translator's port only for one translator per port.
struct tt_case {
	const char *name;
	bool multi;
	bool in, control;
	int endpoint;
	const char *request;
};
struct TtClear : ::testing::TestWithParam<tt_case> {};

TEST_P(TtClear, RequestSentByTheWork)
{
	const tt_case &r = GetParam();
	probed_hub h;
	h.hub->tt.multi = r.multi;
	struct usb_device *udev = h.behind(3, 5);
	unsigned int pipe = r.control ? (r.in ? usb_rcvctrlpipe(udev, r.endpoint) : usb_sndctrlpipe(udev, r.endpoint))
				      : (r.in ? usb_rcvbulkpipe(udev, r.endpoint) : usb_sndbulkpipe(udev, r.endpoint));
	usb_hub_tt_clear_buffer(udev, pipe);
	// The clear is asked for when a transfer completes, where sleeping is not allowed, while the
	// control request has to wait for its answer. So the call queues it and leaves the sending to
	// the work item.
	EXPECT_TRUE(model.hub_requests.empty()) << "sent later, not from the completion";
	ASSERT_EQ(fake_scheduled.size(), 1u);
	EXPECT_EQ(fake_scheduled[0], &h.hub->tt.clear_work);
	h.run(fake_scheduled[0]);
	EXPECT_EQ(model.hub_requests, std::vector<std::string>{r.request});
	EXPECT_EQ(host_log, "");
	free_device(udev);
}

// For device 5 the first row is 2 + (5 << 4 = 80) + (2 << 11 = 4096) + 32768 = 36946, and the
// second 1 + 80 + 4096 = 4177. Control is type 0 and adds nothing. The device sits on port 3, but
// with a single translator the index is 1.
const tt_case tt_cases[] = {
	// wValue = endpoint | address << 4 | type << 11 | IN << 15
	{"bulk_in_single_translator", false, true, false, 2, "tt 36946 1"},
	{"bulk_out_multi_translator", true, false, false, 1, "tt 4177 3"},
	{"control_in_is_type_0", false, true, true, 0, "tt 32848 1"},
	{"control_out", true, false, true, 0, "tt 80 3"},
};
INSTANTIATE_TEST_SUITE_P(Rows, TtClear, ::testing::ValuesIn(tt_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// The work sends at most 99 clears a run; a failed one is reported.
TEST(TtClearWork, NinetyNineARunAndFailuresReported)
{
	probed_hub h;
	struct usb_device *udev = h.behind(2, 7);
	for (int i = 0; i < 120; i++)
		usb_hub_tt_clear_buffer(udev, usb_rcvbulkpipe(udev, 1));
	// 120 clears are waiting: the first run sends 99 and the second the remaining 21, so the list
	// ends up empty.
	h.run(&h.hub->tt.clear_work);
	EXPECT_EQ(model.hub_requests.size(), 99u);
	h.run(&h.hub->tt.clear_work);
	EXPECT_EQ(model.hub_requests.size(), 120u);
	EXPECT_TRUE(list_empty(&h.hub->tt.clear_list));
	model.tt_error = -EPIPE;
	usb_hub_tt_clear_buffer(udev, usb_rcvbulkpipe(udev, 1));
	h.run(&h.hub->tt.clear_work);
	EXPECT_EQ(host_log, "<3>usb 1-1: clear tt 1 (9071) error -32\n"); // 1 | 7 << 4 | 2 << 11 | 1 << 15
	free_device(udev);
}

// Each indicator mode's selector, and the mode it leaves for the next run.
struct led_case {
	const char *name;
	enum hub_led_mode mode;
	int selector;
	enum hub_led_mode next;
};
struct Indicators : ::testing::TestWithParam<led_case> {};

// The array counts from 0, so indicator[1] is port 2, and feature 22 is PORT_INDICATOR with the
// selector in the upper byte of wIndex. Green, selector 2 in USB 2.0, gives 2 | 2 << 8 = 514. The
// other ports are automatic and send nothing, hence exactly one request.
TEST_P(Indicators, OneStep)
{
	const led_case &r = GetParam();
	probed_hub h;
	ASSERT_TRUE(h.hub->indicators);
	h.hub->indicator[1] = r.mode;
	h.run(&h.hub->leds.work);
	EXPECT_EQ(model.hub_requests, std::vector<std::string>{"set 22 " + std::to_string(2 | r.selector << 8)});
	EXPECT_EQ(h.hub->indicator[1], r.next);
}

// A blinking mode is a pair of states that hand over to each other on each run. The row for the
// cycle mode ends in automatic, so one run gives the indicator back to the hub.
const led_case led_cases[] = {
	{"cycle_goes_automatic", INDICATOR_CYCLE, HUB_LED_AUTO, INDICATOR_AUTO},
	{"green_blink_on", INDICATOR_GREEN_BLINK, HUB_LED_GREEN, INDICATOR_GREEN_BLINK_OFF},
	{"green_blink_off", INDICATOR_GREEN_BLINK_OFF, HUB_LED_OFF, INDICATOR_GREEN_BLINK},
	{"amber_blink_on", INDICATOR_AMBER_BLINK, HUB_LED_AMBER, INDICATOR_AMBER_BLINK_OFF},
	{"amber_blink_off", INDICATOR_AMBER_BLINK_OFF, HUB_LED_OFF, INDICATOR_AMBER_BLINK},
	{"alternate_green", INDICATOR_ALT_BLINK, HUB_LED_GREEN, INDICATOR_ALT_BLINK_OFF},
	{"alternate_amber", INDICATOR_ALT_BLINK_OFF, HUB_LED_AMBER, INDICATOR_ALT_BLINK},
};
INSTANTIATE_TEST_SUITE_P(Rows, Indicators, ::testing::ValuesIn(led_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// Automatic ports are left alone, and nothing is sent by a hub that is not
// configured or is quiescing.
TEST(IndicatorWork, AutomaticPortsAndStoppedHubsSendNothing)
{
	probed_hub h;
	h.run(&h.hub->leds.work);
	EXPECT_TRUE(model.hub_requests.empty());
	h.hub->indicator[0] = INDICATOR_GREEN_BLINK;
	h.hub->stopping = 1;
	h.run(&h.hub->leds.work);
	h.hub->stopping = 0;
	h.f.hdev->state = USB_STATE_ADDRESS;
	h.run(&h.hub->leds.work);
	EXPECT_TRUE(model.hub_requests.empty());
	EXPECT_EQ(h.hub->indicator[0], INDICATOR_GREEN_BLINK);
	// Put back before the destructor disconnects the hub, so teardown starts from the state probe
	// left.
	h.f.hdev->state = USB_STATE_CONFIGURED;
}

// ---- Port resume ----

struct resume_case {
	const char *name;
	std::vector<status_pair> statuses;
	bool persist;
	int result;
	bool logical_disconnect; // the port is marked for the thread
	bool reset_resume;
};
struct PortResume : ::testing::TestWithParam<resume_case> {};

TEST_P(PortResume, Rows)
{
	const resume_case &r = GetParam();
	configured_device d;
	d.udev->persist = r.persist;
	d.f.hdev->children[0] = d.udev;
	model.ports[1] = r.statuses;
	// Enumeration has already read this port's status several times; without the reset the new
	// script would not start at its first entry.
	model.next.clear();
	EXPECT_EQ(usb_port_resume(d.udev), r.result) << host_log;
	EXPECT_EQ(test_bit(1, d.f.hub->connect_recheck), r.logical_disconnect);
	list_del_init(&d.f.hub->event_list); // kicked for the thread: not run here
	EXPECT_EQ(d.udev->resume_by_reset, r.reset_resume);
	if (r.reset_resume) {
		EXPECT_NE(host_log.find("reset high speed USB device"), std::string::npos) << host_log;
	}
	d.f.hdev->children[0] = nullptr;
}

// Bit 0x4 is suspended, so 0x0107 is a port that did not wake up, and 0x0003 lacks the power bit
// 0x100. A port that is connected but disabled, 0x0101, has lost the device's state: without
// persist the device is given up, with it the port is reset and the device compared with its old
// descriptors.
const resume_case resume_cases[] = {
	{"connected_and_enabled", {{0x0103, 0}}, false, 0, false, false},
	{"not_connected", {{0x0100, 0x0001}}, true, -ENODEV, true, false},
	{"not_powered", {{0x0003, 0}}, true, -ENODEV, true, false},
	{"still_suspended", {{0x0107, 0}}, true, -ENODEV, true, false},
	{"disabled_without_persist", {{0x0101, 0x0002}}, false, -ENODEV, true, false},
	// Reset-resume: the reset's polls and the identity check follow.
	{"disabled_with_persist_is_reset", {{0x0101, 0x0003}, {0x0503, 0x10}}, true, 0, false, true},
};
INSTANTIATE_TEST_SUITE_P(Rows, PortResume, ::testing::ValuesIn(resume_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// ---- "persist" ----

TEST(UsbSysfs, PersistOnDevicesNotOnHubs)
{
	configured_device d;
	group_added.clear();
	ASSERT_EQ(usb_create_sysfs_dev_files(d.udev), 0);
	ASSERT_EQ(group_added.size(), 1u);
	EXPECT_STREQ(group_added[0]->name, "persist");
	// The stub records the plain attribute, so the device attribute around it has to be recovered
	// to reach show() and store().
	auto *attr = container_of(const_cast<struct attribute *>(group_added[0]), struct device_attribute, attr);
	char buf[16];
	EXPECT_EQ(attr->store(&d.udev->dev, attr, "0", 1), 1);
	EXPECT_EQ(d.udev->persist, 0u);
	EXPECT_EQ(attr->show(&d.udev->dev, attr, buf), 2);
	EXPECT_STREQ(buf, "0\n");
	EXPECT_EQ(attr->store(&d.udev->dev, attr, "x", 1), -EINVAL);
	// A nonzero number is stored as 1; the flag does not keep the value written.
	EXPECT_EQ(attr->store(&d.udev->dev, attr, "7", 1), 1);
	EXPECT_EQ(d.udev->persist, 1u);
	usb_remove_sysfs_dev_files(d.udev);

	// A hub is always persistent: the file is not made, and a write is refused.
	d.udev->descriptor.bDeviceClass = USB_CLASS_HUB;
	group_added.clear();
	ASSERT_EQ(usb_create_sysfs_dev_files(d.udev), 0);
	EXPECT_TRUE(group_added.empty());
	EXPECT_EQ(attr->store(&d.udev->dev, attr, "0", 1), -EPERM);
	EXPECT_EQ(d.udev->persist, 1u);
	usb_remove_sysfs_dev_files(d.udev);
}

// ---- Suspend and resume through the interfaces ----

std::vector<std::string> pm_calls; // "suspend N", "resume N", "reset_resume N" by interface number
// Indexed by interface number; a nonzero entry is the error that interface's suspend returns. The
// constructor of two_interfaces clears both entries.
int suspend_error[2];

int number_of(struct usb_interface *intf) { return intf->cur_altsetting->desc.bInterfaceNumber; }
int pm_suspend(struct usb_interface *intf, pm_message_t)
{
	// Recorded before the error is returned, so an interface that refuses to suspend still appears
	// in the list.
	pm_calls.push_back("suspend " + std::to_string(number_of(intf)));
	return suspend_error[number_of(intf)];
}
int pm_resume(struct usb_interface *intf)
{
	pm_calls.push_back("resume " + std::to_string(number_of(intf)));
	return 0;
}
int pm_reset_resume(struct usb_interface *intf)
{
	pm_calls.push_back("reset_resume " + std::to_string(number_of(intf)));
	return 0;
}
struct usb_driver full_pm = {.name = "full", .suspend = pm_suspend, .resume = pm_resume,
			     .reset_resume = pm_reset_resume};
// Having resume but no suspend, this driver cannot take part in a suspend, so its interface has to
// be unbound for it.
struct usb_driver no_suspend = {.name = "nosuspend", .resume = pm_resume};

// A configured device with two interfaces, each bound to a driver.
struct two_interfaces {
	hub_fixture f;
	struct usb_device *udev;
	struct usb_interface *intf[2];
	two_interfaces(struct usb_driver *d0, struct usb_driver *d1)
	{
		pm_calls.clear();
		suspend_error[0] = suspend_error[1] = 0;
		model.ports[1] = {{0x503, 0x10}};
		model.device[{1, 0}] = device_descriptor(64);
		model.device[{2, 0}] = config_bytes({{9, 2, 0, 0, 2, 1, 0, 0x80, 50}, {9, 4, 0, 0, 0, 0xff, 0, 0, 0},
						     {9, 4, 1, 0, 0, 0xff, 0, 0, 0}});
		udev = f.new_device();
		EXPECT_EQ(choose_address(udev), 2);
		EXPECT_EQ(hub_port_init(f.hub, udev, 1, 0), 0);
		EXPECT_EQ(usb_read_configs(udev), 0);
		EXPECT_EQ(usb_set_configuration(udev, 1), 0);
		// The device itself needs a driver as well, since device suspend and resume are carried
		// out through the driver it is bound to.
		udev->dev.driver = &usb_generic_driver.drvwrap.driver;
		f.hdev->children[0] = udev;
		struct usb_driver *drivers[2] = {d0, d1};
		for (int i = 0; i < 2; i++) {
			intf[i] = udev->active_config->interface[i];
			intf[i]->dev.driver = &drivers[i]->drvwrap.driver;
			intf[i]->condition = USB_INTERFACE_BOUND;
			intf[i]->active = 1;
		}
		// Replaces the enumeration script, so this must come after hub_port_init(), which needs
		// the finished-reset status.
		model.ports[1] = {{0x0103, 0}}; // connected and enabled: port resume has nothing to do
		model.next.clear();
		host_log.clear();
	}
	~two_interfaces()
	{
		f.hdev->children[0] = nullptr;
		// The driver pointers set above did not come from the driver core, so the device's is
		// cleared before the device is taken down.
		udev->dev.driver = nullptr;
		usb_disable_device(udev, 0);
		free_device(udev);
	}
};

using strings = std::vector<std::string>;

TEST(UsbSuspend, InterfacesThenTheDeviceAndBackAgain)
{
	two_interfaces d(&full_pm, &full_pm);
	pm_message_t msg = {PM_EVENT_SUSPEND};
	EXPECT_EQ(usb_external_suspend_device(d.udev, msg), 0);
	EXPECT_EQ(pm_calls, (strings{"suspend 0", "suspend 1"}));
	EXPECT_FALSE(d.intf[0]->active || d.intf[1]->active);
	EXPECT_FALSE(d.udev->submit_allowed) << "no URBs while suspended";
	EXPECT_EQ(usb_external_resume_device(d.udev), 0);
	EXPECT_EQ(pm_calls, (strings{"suspend 0", "suspend 1", "resume 0", "resume 1"}));
	EXPECT_TRUE(d.intf[0]->active && d.intf[1]->active);
	EXPECT_TRUE(d.udev->submit_allowed);
	EXPECT_EQ(host_log, "");
}

TEST(UsbSuspend, AFailedInterfaceResumesThoseBeforeIt)
{
	two_interfaces d(&full_pm, &full_pm);
	suspend_error[1] = -EIO;
	d.udev->submit_allowed = 1;
	EXPECT_EQ(usb_external_suspend_device(d.udev, {PM_EVENT_SUSPEND}), -EIO);
	// Interface 1 failed and so did not suspend; just interface 0, which had, is resumed. The
	// suspend as a whole is undone, and the first error is returned.
	EXPECT_EQ(pm_calls, (strings{"suspend 0", "suspend 1", "resume 0"}));
	EXPECT_TRUE(d.intf[0]->active && d.intf[1]->active);
	EXPECT_TRUE(d.udev->submit_allowed);
	EXPECT_EQ(host_log, "<3>usb 1-1.1:1.1: suspend error -5\n");
}

TEST(UsbSuspend, ADriverWithoutSuspendIsUnboundAndRebound)
{
	two_interfaces d(&full_pm, &no_suspend);
	EXPECT_EQ(usb_external_suspend_device(d.udev, {PM_EVENT_SUSPEND}), 0);
	EXPECT_EQ(pm_calls, (strings{"suspend 0"}));
	EXPECT_EQ(d.intf[1]->dev.driver, nullptr);
	// The mark tells the later resume to look for a driver again. The device_attach() stub binds
	// none, so resume sees no driver on this interface and calls nothing for it.
	EXPECT_TRUE(d.intf[1]->rebind_pending);
	EXPECT_EQ(d.intf[1]->condition, USB_INTERFACE_UNBOUND);
	EXPECT_EQ(usb_external_resume_device(d.udev), 0);
	EXPECT_EQ(pm_calls, (strings{"suspend 0", "resume 0"})) << "the unbound one is rebound, not resumed";
}

// A driver releasing its own interface from its disconnect.
struct usb_driver self_release;
void release_self(struct usb_interface *intf)
{
	// Called while the interface is being unbound by this same driver. The release must notice
	// this from the condition and return, since going on would unbind the interface a second time
	// from within its own disconnect.
	usb_driver_release_interface(&self_release, intf);
	pm_calls.push_back(std::string("disconnect, still bound ") + (intf->dev.driver ? "yes" : "no") + ", condition " +
			   std::to_string(intf->condition));
}

TEST(UsbRelease, FromWithinItsOwnDisconnectChangesNothing)
{
	self_release.name = "self";
	// Filled in at run time, because release_self() refers to the driver and so had to be defined
	// after it.
	self_release.disconnect = release_self;
	two_interfaces d(&self_release, &full_pm);
	// As the unbind path calls it: the interface is already unbinding.
	d.intf[0]->condition = USB_INTERFACE_UNBINDING;
	self_release.disconnect(d.intf[0]);
	EXPECT_EQ(pm_calls, (strings{"disconnect, still bound yes, condition " +
				     std::to_string(USB_INTERFACE_UNBINDING)}));

	// From outside, the bound interface is released.
	d.intf[0]->dev.driver = &self_release.drvwrap.driver;
	d.intf[0]->condition = USB_INTERFACE_BOUND;
	usb_driver_release_interface(&self_release, d.intf[0]);
	EXPECT_EQ(d.intf[0]->dev.driver, nullptr);
	EXPECT_EQ(d.intf[0]->condition, USB_INTERFACE_UNBOUND);
	// Another driver's interface is left alone.
	usb_driver_release_interface(&self_release, d.intf[1]);
	EXPECT_EQ(d.intf[1]->dev.driver, &full_pm.drvwrap.driver);
}

// A device to be resumed by reset goes through reset-and-verify, and its
// interfaces get reset_resume.
TEST(UsbSuspend, ResumeByResetUsesResetResume)
{
	two_interfaces d(&full_pm, &full_pm);
	EXPECT_EQ(usb_external_suspend_device(d.udev, {PM_EVENT_SUSPEND}), 0);
	// Set after the suspend, as if the controller had lost power in the meantime. The script then
	// shows a disabled port followed by a finished reset.
	d.udev->resume_by_reset = 1;
	model.ports[1] = {{0x0101, 0x0002}, {0x0503, 0x10}}; // disabled while suspended, then the reset
	model.next.clear();
	EXPECT_EQ(usb_external_resume_device(d.udev), 0) << host_log;
	EXPECT_EQ(pm_calls, (strings{"suspend 0", "suspend 1", "reset_resume 0", "reset_resume 1"}));
	EXPECT_FALSE(d.udev->resume_by_reset);
	EXPECT_NE(host_log.find("reset high speed USB device"), std::string::npos) << host_log;
}

// A system suspend of a device already suspended skips its next system
// resume, except for a high-speed root hub.
struct skip_case {
	const char *name;
	bool root;
	enum usb_device_speed speed;
	bool skip;
};
struct SystemSuspend : ::testing::TestWithParam<skip_case> {};

// With the device already suspended there is nothing to do for its interfaces, hence the empty
// call list. What counts is skip_sys_resume, which keeps the system resume from waking a device
// that slept before the system did.
TEST_P(SystemSuspend, AlreadySuspended)
{
	const skip_case &r = GetParam();
	hub_fixture f(r.root);
	struct usb_device *udev = r.root ? f.hdev : f.new_device();
	udev->dev.type = &usb_device_type; // the fixture's hub is not allocated as a device
	udev->speed = r.speed;
	udev->state = USB_STATE_SUSPENDED;
	pm_calls.clear();
	EXPECT_EQ(usb_system_suspend(udev, PM_EVENT_SUSPEND), 0);
	EXPECT_EQ(udev->skip_sys_resume, r.skip);
	EXPECT_TRUE(pm_calls.empty());
	// In the root rows the device is the fixture's own hub, which the fixture deletes.
	if (!r.root)
		free_device(udev);
}

const skip_case skip_cases[] = {
	{"device_skips", false, USB_SPEED_HIGH, true},
	{"full_speed_root_hub_skips", true, USB_SPEED_FULL, true},
	{"high_speed_root_hub_does_not", true, USB_SPEED_HIGH, false},
};
INSTANTIATE_TEST_SUITE_P(Rows, SystemSuspend, ::testing::ValuesIn(skip_cases),
			 [](const auto &info) { return std::string(info.param.name); });

} // namespace

// The kernel services the hub, binding and sysfs code call that these
// tests do not reach, or only record.

extern "C" {
// Nonzero means no message is held back, so rate-limited lines reach the log that the tests
// compare in full.
int printk_ratelimit(void) { return 1; }
int hcd_bus_suspend(struct usb_device *) { return 0; }
int hcd_bus_resume(struct usb_device *) { return 0; }
void usb_hcd_synchronize_unlinks(struct usb_device *) {}
void usb_notify_add_device(struct usb_device *) {}
void usb_notify_remove_device(struct usb_device *) {}
int driver_register(struct device_driver *) { return 0; }
void driver_unregister(struct device_driver *) {}
int driver_create_file(struct device_driver *, struct driver_attribute *) { return 0; }
void driver_remove_file(struct device_driver *, struct driver_attribute *) {}
// Zero is the driver core's answer for "no driver found", so a rebind attempt succeeds without
// binding anything.
int device_attach(struct device *) { return 0; }
int device_bind_driver(struct device *) { return 0; }
// Clears just the pointer and does not call the driver's disconnect, which is why an unbound
// interface leaves no trace in pm_calls.
void device_release_driver(struct device *dev) { dev->driver = nullptr; }
int device_create_file(struct device *, struct device_attribute *) { return 0; }
void device_remove_file(struct device *, struct device_attribute *) {}
int device_create_bin_file(struct device *, struct bin_attribute *attr)
{
	created_bin_attrs.push_back(attr);
	return 0;
}
void device_remove_bin_file(struct device *, struct bin_attribute *) {}
int sysfs_add_file_to_group(struct kobject *, const struct attribute *attr, const char *)
{
	group_added.push_back(attr);
	return 0;
}
void sysfs_remove_file_from_group(struct kobject *, const struct attribute *, const char *) {}
int sysfs_create_link(struct kobject *, struct kobject *, const char *) { return 0; }
void sysfs_remove_link(struct kobject *, const char *) {}
// Calls release at once, with no reference counting, so the device's memory may be gone when this
// returns.
void device_unregister(struct device *dev) { dev->release(dev); }
struct dev_class *__class_create(struct module *, const char *name, void *)
{
	auto *cls = new dev_class{};
	cls->name = name;
	return cls;
}
void class_destroy(struct dev_class *cls) { delete cls; }
int alloc_chrdev_region(u32 *dev, unsigned int, unsigned int, const char *)
{
	*dev = MKDEV(250, 0);
	return 0;
}
void unregister_chrdev_region(u32, unsigned int) {}
int register_chrdev(unsigned int, const char *, const struct file_operations *) { return 0; }
void unregister_chrdev(unsigned int, const char *) {}
void lock_kernel(void) {}
void unlock_kernel(void) {}
// Formats the name the way the kernel does and keeps it for the tests. Each call returns the same
// static device, which is enough for a caller that just checks the result, but the devices cannot
// be told apart.
struct device *device_create(struct dev_class *, struct device *, u32, void *, const char *fmt, ...)
{
	char name[64];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(name, sizeof(name), fmt, ap);
	va_end(ap);
	created_nodes.push_back(name);
	static struct device node;
	return &node;
}
void device_destroy(struct dev_class *, u32) {}
// Reports the work as queued and does not run it; the indicator tests call the work function
// themselves.
int schedule_delayed_work(struct delayed_work *, unsigned long) { return 1; }
int cancel_work_sync(struct work_struct *) { return 0; }
int cancel_delayed_work_sync(struct delayed_work *) { return 0; }
int del_timer(struct wheel_timer *) { return 0; }
// Runs the callback immediately, without a grace period, so whatever it frees is gone once
// call_rcu() returns.
void call_rcu(struct rcu_head *head, void (*func)(struct rcu_head *)) { func(head); }
void usbfs_touch_devices(void) {}
int param_set_bool(char *, const struct kernel_param *) { return 0; }
int param_get_bool(char *, const struct kernel_param *) { return 0; }
}
