// Device records, the extra-descriptor walk, look-ups and the core's
// start-up order.
#include <gtest/gtest.h>
#include "usb_fake_hcd.h"
#include "host_shims.h"
#include "../usb_core.h"
#include <quarn/errno.h>
#include <quarn/slab.h>
#include <string>

namespace {

// Checks how the core builds device records, walks descriptors, looks things up and starts itself.
// Device records come from usb_alloc_dev on a controller that lives in the test, and are released
// with kfree instead of going through the device model. The start-up tests replace each
// subsystem's init and cleanup with functions that append a name to steps, so the whole order can
// be compared as one list. The logs and failing_step are shared between tests, so a test clears or
// sets what it uses before the call it checks.
struct fake_controller {
	struct device controller = {};
	u64 mask = ~0ull;
	struct usb_hcd hcd = {};
	// The record points into itself: dma_mask at its own mask, and the bus at its own controller.
	// A copy would still point at the original, so it must stay where it was built.
	fake_controller()
	{
		controller.dma_mask = &mask;
		hcd.self.controller = &controller;
		hcd.self.busnum = 1;
	}
};

// Six levels of two-digit ports fill the path without overrunning it,
// and every device keeps a name of its own.
TEST(UsbAllocDev, DeepPortPathsFitAndStayDistinct)
{
	fake_controller fc;
	fc.hcd.authorized_default = 1;
	struct usb_device *root = usb_alloc_dev(nullptr, &fc.hcd.self, 0);
	ASSERT_NE(root, nullptr);
	EXPECT_STREQ(root->port_path, "0");
	EXPECT_STREQ(root->dev.bus_id, "usb1");
	EXPECT_TRUE(root->authorized);
	EXPECT_EQ(root->state, USB_STATE_ATTACHED);
	EXPECT_EQ(root->in_endpoints[0], &root->ep0);
	EXPECT_EQ(root->out_endpoints[0], &root->ep0);
	EXPECT_EQ(root->dev.parent, &fc.controller);

	// The longest path has 17 characters, six two-digit ports and five dots. With "1-" in front
	// and the closing null, bus_id needs 20 bytes.
	const int ports[] = {15, 31, 31, 31, 31, 31};
	const char *paths[] = {"15", "15.31", "15.31.31", "15.31.31.31", "15.31.31.31.31", "15.31.31.31.31.31"};
	std::vector<usb_device *> chain{root};
	for (int i = 0; i < 6; i++) {
		struct usb_device *d = usb_alloc_dev(chain.back(), &fc.hcd.self, ports[i]);
		ASSERT_NE(d, nullptr);
		EXPECT_STREQ(d->port_path, paths[i]);
		EXPECT_EQ(std::string(d->dev.bus_id), std::string("1-") + paths[i]);
		EXPECT_EQ(d->dev.parent, &chain.back()->dev);
		EXPECT_EQ(d->port_number, ports[i]);
		chain.push_back(d);
	}
	// chain[0] is the root, so chain[5] is the device at "15.31.31.31.31", the parent of the last
	// one made. Port 3 gives a path that is a prefix of its neighbour's, which a cut-off name
	// would not tell apart.
	struct usb_device *sibling = usb_alloc_dev(chain[5], &fc.hcd.self, 3);
	EXPECT_STREQ(sibling->port_path, "15.31.31.31.31.3");
	chain.push_back(sibling);
	for (auto *d : chain)
		kfree(d);
}

TEST(UsbAllocDev, ChildrenTakeTheControllersAuthorization)
{
	fake_controller fc;
	// Both settings are the opposite of what the root hub must end with, so the checks tell a
	// value fixed for the root from one taken from the controller.
	fc.hcd.authorized_default = 0;
	fc.hcd.wireless = 1;
	struct usb_device *root = usb_alloc_dev(nullptr, &fc.hcd.self, 0);
	struct usb_device *child = usb_alloc_dev(root, &fc.hcd.self, 1);
	EXPECT_TRUE(root->authorized);
	EXPECT_FALSE(root->wireless);
	EXPECT_FALSE(child->authorized);
	EXPECT_TRUE(child->wireless);
	kfree(child);
	kfree(root);
}

// The device's sleep hooks: each transition reaches the device suspend
// with its own event, or the device resume; prepare does nothing.
std::vector<int> sleep_calls; // an event, or -1 for a resume
int record_suspend(struct device *, pm_message_t msg)
{
	sleep_calls.push_back(msg.event);
	return 0;
}
int record_resume(struct device *)
{
	sleep_calls.push_back(-1);
	return 0;
}

TEST(UsbDeviceSleepHooks, EachTransitionTakesItsEvent)
{
	fake_controller fc;
	struct usb_device *udev = usb_alloc_dev(nullptr, &fc.hcd.self, 0);
	ASSERT_NE(udev, nullptr);
	// The type's hooks are expected to act through dev.bus, so a bus whose two functions only log
	// shows which was called and with what event.
	struct bus_type recorder = {.name = "usb", .suspend = record_suspend, .resume = record_resume};
	udev->dev.bus = &recorder;
	const struct dev_pm_ops *pm = udev->dev.type->pm;
	ASSERT_NE(pm, nullptr);
	struct {
		const char *name;
		int (*hook)(struct device *);
		int call;
	} cases[] = {
		{"suspend", pm->suspend, PM_EVENT_SUSPEND}, {"resume", pm->resume, -1},
		{"freeze", pm->freeze, PM_EVENT_FREEZE},    {"thaw", pm->thaw, -1},
		{"poweroff", pm->poweroff, PM_EVENT_HIBERNATE}, {"restore", pm->restore, -1},
	};
	for (auto &c : cases) {
		sleep_calls.clear();
		ASSERT_NE(c.hook, nullptr) << c.name;
		EXPECT_EQ(c.hook(&udev->dev), 0) << c.name;
		// The comparison is with a one-element vector, so a hook that called the bus twice, or not
		// at all, fails too.
		EXPECT_EQ(sleep_calls, std::vector<int>{c.call}) << c.name;
	}
	sleep_calls.clear();
	EXPECT_EQ(pm->prepare(&udev->dev), 0);
	EXPECT_TRUE(sleep_calls.empty());
	// Although prepare reaches no bus function, complete does run the resume, hence the single -1.
	pm->complete(&udev->dev);
	EXPECT_EQ(sleep_calls, std::vector<int>{-1});
	kfree(udev);
}

struct extra_case {
	const char *name;
	std::vector<unsigned char> bytes;
	unsigned char type;
	int result;
	int offset; // of the descriptor found
	// The exact text expected in host_log; a row that must fail silently compares against an empty
	// log.
	const char *log;
};
struct UsbExtraDescriptor : ::testing::TestWithParam<extra_case> {};

TEST_P(UsbExtraDescriptor, FindsOnlyWhatFits)
{
	const extra_case &c = GetParam();
	std::vector<unsigned char> buf = c.bytes;
	// Starting from null shows whether a failed walk left an address behind.
	void *found = nullptr;
	host_log.clear();
	EXPECT_EQ(__usb_get_extra_descriptor(buf.data(), buf.size(), c.type, &found), c.result);
	if (c.result == 0) {
		EXPECT_EQ(found, buf.data() + c.offset);
	} else {
		EXPECT_EQ(found, nullptr);
	}
	EXPECT_EQ(host_log, c.log);
}

// In the first row the walk steps over 3 bytes and finds type 0x21 at offset 3, where 9 more bytes
// end exactly at the buffer's 12. In runs_past_the_buffer the same header sits in 7 bytes, so it
// is not returned. A zero length could never advance the walk, and is the one case logged; 33 is
// 0x21 in decimal. With one byte left there is no room for a length and a type.
const extra_case extra_cases[] = {
	{"second_descriptor_found", {3, 0x24, 1, 9, 0x21, 1, 1, 0, 1, 0x22, 0x3f, 0}, 0x21, 0, 3, ""},
	{"length_zero_is_bogus", {0, 0x21, 1, 1}, 0x21, -1, 0, "<3>usbcore: bogus descriptor, type 33 length 0\n"},
	{"runs_past_the_buffer", {3, 0x24, 1, 9, 0x21, 1, 1}, 0x21, -1, 0, ""},
	{"absent", {3, 0x24, 1, 3, 0x24, 2}, 0x21, -1, 0, ""},
	{"one_byte_left", {3, 0x24, 1, 0x21}, 0x21, -1, 0, ""},
};
INSTANTIATE_TEST_SUITE_P(Rows, UsbExtraDescriptor, ::testing::ValuesIn(extra_cases),
			 [](const auto &info) { return std::string(info.param.name); });

TEST(UsbLookups, InterfaceAndSettingByNumber)
{
	// Numbers and array positions differ on purpose: the interface at index 0 has number 3, and
	// the setting at index 1 has number 5. A look-up by position would fail these checks.
	struct usb_altsetting alts[2] = {};
	alts[0].desc.bInterfaceNumber = 3;
	alts[0].desc.bAlternateSetting = 0;
	alts[1].desc.bInterfaceNumber = 3;
	alts[1].desc.bAlternateSetting = 5;
	struct usb_interface intf = {};
	intf.altsetting = alts;
	intf.cur_altsetting = &alts[0];
	intf.num_altsetting = 2;
	struct usb_config config = {};
	config.desc.bNumInterfaces = 1;
	config.interface[0] = &intf;
	struct usb_device dev = {};
	EXPECT_EQ(usb_ifnum_to_if(&dev, 3), nullptr) << "no active configuration";
	dev.active_config = &config;
	EXPECT_EQ(usb_ifnum_to_if(&dev, 3), &intf);
	EXPECT_EQ(usb_ifnum_to_if(&dev, 0), nullptr);
	EXPECT_EQ(usb_altnum_to_altsetting(&intf, 5), &alts[1]);
	EXPECT_EQ(usb_altnum_to_altsetting(&intf, 1), nullptr);
}

TEST(UsbLockForReset, StatesAndConditions)
{
	struct usb_device dev = {};
	struct usb_interface intf = {};
	dev.state = USB_STATE_NOTATTACHED;
	EXPECT_EQ(usb_lock_device_for_reset(&dev, nullptr), -ENODEV);
	dev.state = USB_STATE_SUSPENDED;
	EXPECT_EQ(usb_lock_device_for_reset(&dev, nullptr), -EHOSTUNREACH);
	// From here the device state stays acceptable, so only the interface's condition decides the
	// result.
	dev.state = USB_STATE_CONFIGURED;
	intf.condition = USB_INTERFACE_BINDING;
	EXPECT_EQ(usb_lock_device_for_reset(&dev, &intf), 0) << "the binder holds the lock";
	intf.condition = USB_INTERFACE_UNBINDING;
	EXPECT_EQ(usb_lock_device_for_reset(&dev, &intf), -EINTR);
	intf.condition = USB_INTERFACE_BOUND;
	EXPECT_EQ(usb_lock_device_for_reset(&dev, &intf), 1);
}

// ---- start-up order ----

std::vector<std::string> steps;
std::string failing_step;
// The name is logged before the outcome is chosen, so a step that fails still shows in the list.
int step(const char *name)
{
	steps.push_back(name);
	return failing_step == name ? -ENOMEM : 0;
}

} // namespace

extern "C" {
// The short name "wq" selects failure here, because the logged text also carries the queue's name
// and flags. On success the address of steps serves as a non-null handle; destroy_workqueue
// ignores it.
struct workqueue_struct *__create_workqueue_key(const char *name, int singlethread, int freezeable, void *, const char *)
{
	steps.push_back(std::string("wq ") + name + (singlethread && freezeable ? " single freezable" : ""));
	return failing_step == "wq" ? nullptr : reinterpret_cast<workqueue_struct *>(&steps);
}
void destroy_workqueue(struct workqueue_struct *) { steps.push_back("-wq"); }
// The joined name, "bus usb", is what failing_step would have to hold. step copies it before the
// temporary string goes away.
int bus_register(struct bus_type *bus) { return step((std::string("bus ") + bus->name).c_str()); }
void bus_unregister(struct bus_type *) { steps.push_back("-bus"); }
int usb_host_init(void) { return step("host"); }
void usb_host_cleanup(void) { steps.push_back("-host"); }
int usb_major_init(void) { return step("major"); }
void usb_major_cleanup(void) { steps.push_back("-major"); }
int usbfs_driver_register(void) { return step("usbfs driver"); }
void usbfs_driver_deregister(void) { steps.push_back("-usbfs driver"); }
int usb_devio_init(void) { return step("devio"); }
void usb_devio_cleanup(void) { steps.push_back("-devio"); }
int usbfs_init(void) { return step("usbfs"); }
void usbfs_cleanup(void) { steps.push_back("-usbfs"); }
int usb_hub_init(void) { return step("hub"); }
void usb_hub_cleanup(void) { steps.push_back("-hub"); }
int usb_generic_register(void) { return step("generic"); }
void usb_generic_deregister(void) { steps.push_back("-generic"); }
}

namespace {

using list = std::vector<std::string>;

TEST(UsbStartup, StepsInOrderAndShutdownOrder)
{
	steps.clear();
	failing_step = "";
	EXPECT_EQ(usb_init(), 0);
	EXPECT_EQ(steps, (list{"wq ksuspend_usbd single freezable", "bus usb", "host", "major", "usbfs driver", "devio",
			       "usbfs", "hub", "generic"}));
	steps.clear();
	usb_exit();
	// Normal shutdown is not the mirror of start-up: major goes second, ahead of usbfs, and the
	// hub goes after devio.
	EXPECT_EQ(steps,
		  (list{"-generic", "-major", "-usbfs", "-usbfs driver", "-devio", "-hub", "-host", "-bus", "-wq"}));
}

TEST(UsbStartup, FailureUndoesInReverse)
{
	steps.clear();
	failing_step = "hub";
	EXPECT_EQ(usb_init(), -ENOMEM);
	// The failing hub step appears, but no "-hub" follows, since only finished steps are undone.
	// This path, unlike usb_exit, is the exact reverse, and generic is never reached.
	EXPECT_EQ(steps, (list{"wq ksuspend_usbd single freezable", "bus usb", "host", "major", "usbfs driver", "devio",
			       "usbfs", "hub", "-usbfs", "-devio", "-usbfs driver", "-major", "-host", "-bus", "-wq"}));
	steps.clear();
	failing_step = "wq";
	EXPECT_EQ(usb_init(), -ENOMEM);
	// With the first step failing there is nothing to undo, and the null queue must turn into
	// -ENOMEM.
	EXPECT_EQ(steps, (list{"wq ksuspend_usbd single freezable"}));
	failing_step = "";
}

} // namespace
