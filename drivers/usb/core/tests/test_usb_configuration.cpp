// Choosing configurations and alternate settings on a scripted device:
// what is sent, which interfaces exist and are registered, which
// endpoints are enabled, and the exact messages.
#include <gtest/gtest.h>
#include "usb_fake_hcd.h"
#include "usb_fake_kernel.h"
#include "host_shims.h"
#include "../usb_core.h"
#include <quarn/errno.h>
#include <quarn/slab.h>
#include <quarn/workqueue.h>
#include <string>

namespace {

using bytes = std::vector<unsigned char>;
using strings = std::vector<std::string>;

// max_power is the raw bMaxPower byte in units of 2 mA, so the default 50 asks for 100 mA and 250
// for 500 mA.
bytes cfg(int nintf, int value, int max_power = 50)
{
	return {9, 2, 0, 0, (unsigned char)nintf, (unsigned char)value, 0, 0x80, (unsigned char)max_power};
}
bytes intf(int num, int alt, int neps) { return {9, 4, (unsigned char)num, (unsigned char)alt, (unsigned char)neps, 0xff, 0, 0, 0}; }
// The packet size is fixed at 64 and the interval at 0. attr 2 is bulk and 3 interrupt.
bytes ep(int addr, int attr = 2) { return {7, 5, (unsigned char)addr, (unsigned char)attr, 64, 0, 0}; }
// An interface association: it groups count interfaces starting at number first, so iad(0, 2)
// covers interfaces 0 and 1.
bytes iad(int first, int count) { return {8, 11, (unsigned char)first, (unsigned char)count, 0xff, 0, 0, 0}; }

// Two interfaces: 0 with a bulk pair, 1 with settings 0 (no endpoints) and
// 1 (an interrupt IN endpoint).
const bytes two_interfaces = config_bytes({cfg(2, 1), intf(0, 0, 2), ep(0x81), ep(0x02), intf(1, 0, 0), intf(1, 1, 1),
					    ep(0x83, 3)});

// Gives each test a full-speed device in the address state whose configurations are read but not
// set. A test calls make first, then acts; TearDown dismantles whatever state it ends in and
// checks for leaks.
struct Configured : ::testing::Test {
	struct usb_bus bus = {};
	struct usb_device *dev = nullptr;
	long live = 0;

	void make(std::vector<bytes> configs, int available_mA = 500)
	{
		// The fakes are global, so everything an earlier test recorded or injected is dropped
		// before new descriptors go in.
		fake.reset();
		fake_device_log.clear();
		fake_device_add_fails.clear();
		fake_scheduled.clear();
		for (size_t i = 0; i < configs.size(); i++)
			fake.descriptors[{USB_DT_CONFIG, (int)i}] = configs[i];
		live = host_kmalloc_live;
		dev = fake.make_device(USB_SPEED_FULL);
		bus.busnum = 1;
		dev->bus = &bus;
		// Bus number and port path form the start of the interface names the tests expect: 1-1:2.0
		// is bus 1, port 1, configuration 2, interface 0.
		dev->port_path[0] = '1';
		dev->port_path[1] = 0;
		dev->state = USB_STATE_ADDRESS;
		dev->available_mA = available_mA;
		dev->descriptor.bNumConfigurations = configs.size();
		ASSERT_EQ(usb_read_configs(dev), 0);
		// Reading the configurations sent requests of its own, and may have logged: endpoint 0x83
		// in two_interfaces has interval 0, which draws a warning at full speed. Both records are
		// emptied so that tests see just their own effects.
		fake.requests.clear();
		host_log.clear();
	}
	void TearDown() override
	{
		// make may not have run, and then there is nothing to take down.
		if (!dev)
			return;
		// Comes before usb_destroy_configs because a test may end with a configuration set, its
		// interfaces registered and endpoints enabled. All of that must be released before the
		// leak count is compared.
		usb_disable_device(dev, 0);
		usb_destroy_configs(dev);
		EXPECT_EQ(host_kmalloc_live, live) << "records leaked";
		delete dev;
	}
	// The requests sent, as "bRequest/wValue/wIndex".
	strings sent()
	{
		// Numbers are decimal, so endpoint address 0x81 shows up as 129.
		strings out;
		for (auto &r : fake.requests)
			out.push_back(std::to_string(r.bRequest) + "/" + std::to_string(r.wValue) + "/" +
				      std::to_string(r.wIndex));
		return out;
	}
	// i is a position in the active configuration, not an interface number, and a configuration
	// must be set.
	struct usb_interface *iface(int i) { return dev->active_config->interface[i]; }
};

// One call of usb_set_configuration and all its visible effects. The request, message and device
// lists are compared in full and in order, so an empty one means that nothing of the kind may
// happen.
struct set_config_case {
	const char *name;
	std::vector<bytes> configs;
	int available_mA;
	int value;
	std::function<void(struct usb_device *)> before; // after the configs are read
	int result;
	strings requests;
	const char *log;
	strings device_log;
	int active; // bConfigurationValue of the active configuration, -1: none
};

// Joins the fixture with the row parameter, so that TEST_P can use make and TearDown.
struct UsbSetConfiguration : Configured, ::testing::WithParamInterface<set_config_case> {};

TEST_P(UsbSetConfiguration, Rows)
{
	const set_config_case &c = GetParam();
	make(c.configs, c.available_mA);
	// Has to follow make, whose reset would wipe injected errors, and whose own reads should not
	// meet them.
	if (c.before)
		c.before(dev);
	EXPECT_EQ(usb_set_configuration(dev, c.value), c.result);
	EXPECT_EQ(sent(), c.requests);
	EXPECT_EQ(host_log, c.log);
	EXPECT_EQ(fake_device_log, c.device_log);
	// The sentinel is negative because 0 is a possible configuration value, as the
	// value_zero_descriptor row shows. Without an active configuration the device must be back in
	// the address state.
	if (c.active < 0) {
		EXPECT_EQ(dev->active_config, nullptr);
		EXPECT_EQ(dev->state, USB_STATE_ADDRESS);
	} else {
		ASSERT_NE(dev->active_config, nullptr);
		EXPECT_EQ(dev->active_config->desc.bConfigurationValue, c.active);
		EXPECT_EQ(dev->state, USB_STATE_CONFIGURED);
	}
}

const std::string SET_CONFIG = std::to_string(USB_REQ_SET_CONFIGURATION);

// Both -1 and an unauthorized device lead to a request with value 0, which unconfigures. The power
// rows compare bMaxPower times 2 with the budget: 250 gives 500 mA, 400 over a budget of 100,
// while 50 gives exactly 100 and stays quiet. Exceeding the budget only warns.
const set_config_case set_config_cases[] = {
	{"first_configuration", {two_interfaces}, 500, 1, nullptr, 0, {SET_CONFIG + "/1/0"}, "",
	 {"add 1-1:1.0", "add 1-1:1.1"}, 1},
	{"second_of_two", {config_bytes({cfg(1, 1), intf(0, 0, 0)}), config_bytes({cfg(1, 2), intf(0, 0, 0)})}, 500, 2,
	 nullptr, 0, {SET_CONFIG + "/2/0"}, "", {"add 1-1:2.0"}, 2},
	{"unlisted_value_changes_nothing", {two_interfaces}, 500, 3, nullptr, -EINVAL, {}, "", {}, -1},
	{"minus_one_unconfigures",
	 {two_interfaces},
	 500,
	 -1,
	 [](usb_device *d) {
		 ASSERT_EQ(usb_set_configuration(d, 1), 0);
		 // Forgets the request and the two additions of the setup call, so the row compares the
		 // unconfiguring alone.
		 fake.requests.clear();
		 fake_device_log.clear();
	 },
	 0,
	 {SET_CONFIG + "/0/0"},
	 "",
	 {"del 1-1:1.0", "del 1-1:1.1"},
	 -1},
	{"unauthorized_device_is_unconfigured", {two_interfaces}, 500, 1, [](usb_device *d) { d->authorized = 0; }, 0,
	 {SET_CONFIG + "/0/0"}, "", {}, -1},
	{"over_the_power_budget_is_still_set", {config_bytes({cfg(1, 1, 250), intf(0, 0, 0)})}, 100, 1, nullptr, 0,
	 {SET_CONFIG + "/1/0"}, "<4>usb 1-1: new config #1 exceeds power limit by 400mA\n", {"add 1-1:1.0"}, 1},
	{"exactly_the_budget_is_quiet", {config_bytes({cfg(1, 1, 50), intf(0, 0, 0)})}, 100, 1, nullptr, 0,
	 {SET_CONFIG + "/1/0"}, "", {"add 1-1:1.0"}, 1},
	{"value_zero_descriptor", {config_bytes({cfg(1, 0), intf(0, 0, 0)})}, 500, 0, nullptr, 0, {SET_CONFIG + "/0/0"},
	 "<4>usb 1-1: config 0 descriptor??\n", {"add 1-1:0.0"}, 0},
	{"refused_set_configuration_leaves_it_unconfigured",
	 {two_interfaces},
	 500,
	 1,
	 [](usb_device *) { fake.request_errors[USB_REQ_SET_CONFIGURATION] = -EPIPE; },
	 -EPIPE,
	 {SET_CONFIG + "/1/0"},
	 "",
	 {},
	 -1},
	{"failed_registration_skips_that_interface",
	 {two_interfaces},
	 500,
	 1,
	 [](usb_device *) {
		 // Registration fails for this name alone. The call still returns 0 and interface 1 is
		 // added; -12 in the message is -ENOMEM.
		 fake_device_add_fails = "1-1:1.0";
		 fake_device_add_error = -ENOMEM;
	 },
	 0,
	 {SET_CONFIG + "/1/0"},
	 "<3>usb 1-1: device_add(1-1:1.0) --> -12\n",
	 {"add 1-1:1.1"},
	 1},
	{"interface_in_two_associations",
	 {config_bytes({cfg(2, 1), iad(0, 2), intf(0, 0, 0), iad(1, 1), intf(1, 0, 0)})},
	 500,
	 1,
	 nullptr,
	 0,
	 {SET_CONFIG + "/1/0"},
	 "<3>usb 1-1: Interface #1 referenced by multiple IADs\n",
	 {"add 1-1:1.0", "add 1-1:1.1"},
	 1},
};

INSTANTIATE_TEST_SUITE_P(Rows, UsbSetConfiguration, ::testing::ValuesIn(set_config_cases),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(Configured, InterfacesTakeTheirSettingAndEnableItsEndpoints)
{
	make({two_interfaces});
	ASSERT_EQ(usb_set_configuration(dev, 1), 0);
	EXPECT_EQ(iface(0)->cur_altsetting->desc.bAlternateSetting, 0);
	EXPECT_EQ(iface(1)->num_altsetting, 2u);
	// The tables are indexed by endpoint number, the low four bits of the address, and bit 7 picks
	// the direction: 0x81 is in_endpoints[1], 0x02 is out_endpoints[2].
	EXPECT_NE(dev->in_endpoints[1], nullptr);
	EXPECT_NE(dev->out_endpoints[2], nullptr);
	EXPECT_EQ(dev->in_endpoints[3], nullptr) << "setting 1 of interface 1 is not current";
	EXPECT_EQ(iface(0)->minor, -1);
	EXPECT_EQ(interface_to_usbdev(iface(0)), dev);
	EXPECT_TRUE(iface(0)->sysfs_files_created);

	// A new configuration replaces the interfaces and disables the old
	// endpoints, keeping endpoint 0.
	ASSERT_EQ(usb_set_configuration(dev, -1), 0);
	EXPECT_EQ(dev->in_endpoints[1], nullptr);
	EXPECT_EQ(dev->out_endpoints[2], nullptr);
	EXPECT_EQ(dev->in_endpoints[0], &dev->ep0);
	EXPECT_EQ(dev->out_endpoints[0], &dev->ep0);
	// 0x83 is missing because its setting was never current, and endpoint 0 because it stays
	// enabled.
	EXPECT_EQ(fake.disabled, (std::vector<int>{0x81, 0x02}));
}

TEST_F(Configured, WithoutSettingZeroTheFirstListedIsCurrent)
{
	// Setting 2 is listed before setting 1 and there is no setting 0. Position in the list
	// decides, not the lowest number.
	make({config_bytes({cfg(1, 1), intf(0, 2, 1), ep(0x81), intf(0, 1, 0)})});
	ASSERT_EQ(usb_set_configuration(dev, 1), 0);
	EXPECT_EQ(iface(0)->cur_altsetting->desc.bAlternateSetting, 2);
	EXPECT_NE(dev->in_endpoints[1], nullptr);
}

TEST_F(Configured, InterfaceWithoutSettingsIsRefusedBeforeAnyChange)
{
	make({two_interfaces});
	ASSERT_EQ(usb_set_configuration(dev, 1), 0);
	fake.requests.clear();
	struct usb_intf_cache *kept = dev->configs[0].intf_cache[1];
	// Zeroed memory gives a cache with num_altsetting 0, the condition under test.
	auto *empty = static_cast<usb_intf_cache *>(kzalloc(sizeof(usb_intf_cache), GFP_KERNEL));
	kref_init(&empty->ref);
	dev->configs[0].intf_cache[1] = empty;
	// The refusal has to come before the old configuration is torn down: no request is sent and
	// the device stays configured.
	EXPECT_EQ(usb_set_configuration(dev, 1), -EINVAL);
	EXPECT_TRUE(sent().empty());
	EXPECT_EQ(dev->state, USB_STATE_CONFIGURED);
	dev->configs[0].intf_cache[1] = kept;
	kfree(empty);
}

TEST_F(Configured, SetInterfaceSwitchesEndpoints)
{
	make({two_interfaces});
	ASSERT_EQ(usb_set_configuration(dev, 1), 0);
	fake.requests.clear();
	ASSERT_EQ(usb_set_interface(dev, 1, 1), 0);
	// For this request wValue is the setting and wIndex the interface.
	EXPECT_EQ(sent(), (strings{std::to_string(USB_REQ_SET_INTERFACE) + "/1/1"}));
	EXPECT_EQ(iface(1)->cur_altsetting->desc.bAlternateSetting, 1);
	EXPECT_NE(dev->in_endpoints[3], nullptr);
	EXPECT_TRUE(iface(1)->sysfs_files_created);

	ASSERT_EQ(usb_set_interface(dev, 1, 0), 0);
	EXPECT_EQ(dev->in_endpoints[3], nullptr);
	// The first switch adds nothing to this list, since setting 0 of interface 1 has no endpoints
	// to disable.
	EXPECT_EQ(fake.disabled, (std::vector<int>{0x83}));
}

struct set_interface_case {
	const char *name;
	int ifnum, alt;
	std::function<void(struct usb_device *)> before;
	int result;
	strings requests;
	const char *log;
};

struct UsbSetInterface : Configured, ::testing::WithParamInterface<set_interface_case> {};

TEST_P(UsbSetInterface, Rows)
{
	const set_interface_case &c = GetParam();
	make({two_interfaces});
	ASSERT_EQ(usb_set_configuration(dev, 1), 0);
	fake.requests.clear();
	// The log is not cleared after the setup, so each row also relies on usb_set_configuration
	// printing nothing here.
	if (c.before)
		c.before(dev);
	EXPECT_EQ(usb_set_interface(dev, c.ifnum, c.alt), c.result);
	EXPECT_EQ(sent(), c.requests);
	EXPECT_EQ(host_log, c.log);
}

const std::string SET_INTF = std::to_string(USB_REQ_SET_INTERFACE);
// The wIndex of a cleared halt is the endpoint address with its direction bit: 129 is 0x81 and 2
// is 0x02.
const std::string CLEAR = std::to_string(USB_REQ_CLEAR_FEATURE);

// Interface 0 has one setting and interface 1 has two. With one setting a stall can be made good
// by clearing halts, as nothing needs switching; with two it is returned as -EPIPE. The quirk
// takes the same two paths without sending the request, and a timeout is returned even for one
// setting.
const set_interface_case set_interface_cases[] = {
	// One setting that stalls: each endpoint's halt is cleared instead.
	{"one_setting_stall_clears_halts", 0, 0,
	 [](usb_device *) { fake.request_errors[USB_REQ_SET_INTERFACE] = -EPIPE; }, 0,
	 {SET_INTF + "/0/0", CLEAR + "/0/129", CLEAR + "/0/2"}, ""},
	{"stall_with_two_settings_is_an_error", 1, 1,
	 [](usb_device *) { fake.request_errors[USB_REQ_SET_INTERFACE] = -EPIPE; }, -EPIPE, {SET_INTF + "/1/1"}, ""},
	{"other_error_returned", 0, 0, [](usb_device *) { fake.request_errors[USB_REQ_SET_INTERFACE] = -ETIMEDOUT; },
	 -ETIMEDOUT, {SET_INTF + "/0/0"}, ""},
	{"quirk_sends_nothing", 1, 1, [](usb_device *d) { d->quirks |= USB_QUIRK_NO_SET_INTERFACE; }, -EPIPE, {}, ""},
	{"quirk_one_setting_is_manual", 0, 0, [](usb_device *d) { d->quirks |= USB_QUIRK_NO_SET_INTERFACE; }, 0,
	 {CLEAR + "/0/129", CLEAR + "/0/2"}, ""},
	{"invalid_setting", 1, 5, nullptr, -EINVAL, {}, "<4>usbcore: selecting invalid altsetting 5\n"},
	{"no_such_interface", 7, 0, nullptr, -EINVAL, {}, ""},
	{"suspended_device", 0, 0, [](usb_device *d) { d->state = USB_STATE_SUSPENDED; }, -EHOSTUNREACH, {}, ""},
};

INSTANTIATE_TEST_SUITE_P(Rows, UsbSetInterface, ::testing::ValuesIn(set_interface_cases),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(Configured, ResetConfigurationResendsAndReturnsToSettingZero)
{
	make({two_interfaces});
	ASSERT_EQ(usb_set_configuration(dev, 1), 0);
	ASSERT_EQ(usb_set_interface(dev, 1, 1), 0);
	// Sets the data toggle of IN endpoint 1, so that the later check for 0 proves the reset
	// cleared it.
	usb_settoggle(dev, 1, 0, 1);
	fake.requests.clear();
	fake.disabled.clear();

	ASSERT_EQ(usb_reset_configuration(dev), 0);
	// Sending the configuration again returns all interfaces to setting 0 on the device, so no
	// SET_INTERFACE is expected.
	EXPECT_EQ(sent(), (strings{SET_CONFIG + "/1/0"}));
	EXPECT_EQ(iface(1)->cur_altsetting->desc.bAlternateSetting, 0);
	EXPECT_EQ(dev->in_endpoints[3], nullptr);
	EXPECT_NE(dev->in_endpoints[1], nullptr) << "enabled again";
	EXPECT_EQ(usb_gettoggle(dev, 1, 0), 0);
	// Interface 0's endpoints are disabled too, although its setting does not change, and then
	// enabled afresh. 0x83 belonged to setting 1 and stays off.
	EXPECT_EQ(fake.disabled, (std::vector<int>{0x81, 0x02, 0x83}));
	EXPECT_EQ(dev->in_endpoints[0], &dev->ep0);

	fake.request_errors[USB_REQ_SET_CONFIGURATION] = -EPIPE;
	EXPECT_EQ(usb_reset_configuration(dev), -EPIPE);
	// The injected -EPIPE is still in place, so getting -EHOSTUNREACH shows that the state is
	// checked before anything is sent.
	dev->state = USB_STATE_SUSPENDED;
	EXPECT_EQ(usb_reset_configuration(dev), -EHOSTUNREACH);
	// Restores the state that matches the active configuration before TearDown disables the
	// device.
	dev->state = USB_STATE_CONFIGURED;
}

TEST_F(Configured, DriverSetConfigurationHappensInTheWorkItem)
{
	make({two_interfaces});
	// A result of 0 means the change was queued, not that it succeeded.
	ASSERT_EQ(usb_driver_set_configuration(dev, 1), 0);
	EXPECT_EQ(dev->active_config, nullptr) << "nothing changes before the work runs";
	ASSERT_EQ(fake_scheduled.size(), 1u);
	// The fake only records scheduled work, so the test runs the function itself, passing the work
	// item as the kernel would.
	fake_scheduled[0]->func(fake_scheduled[0]);
	ASSERT_NE(dev->active_config, nullptr);
	EXPECT_EQ(sent(), (strings{SET_CONFIG + "/1/0"}));
}

} // namespace
