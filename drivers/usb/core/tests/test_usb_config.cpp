// Reading and parsing configuration descriptors from a scripted device:
// each row is a device's answers, the exact warnings the parse prints,
// and what it keeps.
#include <gtest/gtest.h>
#include "usb_fake_hcd.h"
#include "host_shims.h"
#include "../usb_core.h"
#include <quarn/errno.h>

namespace {

using bytes = std::vector<unsigned char>;

// The builders return one raw descriptor, length and type first. cfg leaves bytes 2 and 3,
// wTotalLength, at zero for config_bytes: the rows expect the real sum, 9 + 9 = 18 for cfg plus
// one intf, or the second argument when one is given, such as 100 in the short-answer row.
bytes cfg(int nintf, int value = 1) { return {9, 2, 0, 0, (unsigned char)nintf, (unsigned char)value, 0, 0x80, 50}; }
bytes intf(int num, int alt, int neps) { return {9, 4, (unsigned char)num, (unsigned char)alt, (unsigned char)neps, 0xff, 0, 0, 0}; }
// wMaxPacketSize is little-endian in the descriptor, so maxp goes in low byte first: 64 becomes
// 64, 0 and 512 would become 0, 2.
bytes ep(int addr, int attr, int maxp, int interval)
{
	return {7, 5, (unsigned char)addr, (unsigned char)attr, (unsigned char)(maxp & 0xff), (unsigned char)(maxp >> 8),
		(unsigned char)interval};
}

// num_configs is what the device descriptor claims, configs what the device can answer. They may
// differ: a claim of two with one supplied leaves index 1 unanswered, and the read of it fails
// with -32.
struct config_case {
	const char *name;
	enum usb_device_speed speed;
	int num_configs;
	std::vector<bytes> configs; // by index; empty: the device stalls
	int result;
	// Compared as a whole, level prefix included, so an empty string demands that the parse prints
	// nothing.
	const char *log;
	// Runs while the parsed configurations still exist; nullptr when the result and the log say
	// enough.
	std::function<void(struct usb_device *)> check;
};

struct UsbConfig : ::testing::TestWithParam<config_case> {};

TEST_P(UsbConfig, ParsesWithTheExactWarnings)
{
	const config_case &c = GetParam();
	// The fake device is shared by all tests, so answers and recorded requests of the previous row
	// must go before new ones are scripted.
	fake.reset();
	for (size_t i = 0; i < c.configs.size(); i++)
		if (!c.configs[i].empty())
			fake.descriptors[{USB_DT_CONFIG, (int)i}] = c.configs[i];
	struct usb_device *dev = fake.make_device(c.speed);
	dev->descriptor.bNumConfigurations = c.num_configs;
	// Sampled just before the read, so the comparison after usb_destroy_configs covers what the
	// parse allocated, on failing rows as well.
	long live = host_kmalloc_live;
	host_log.clear();

	EXPECT_EQ(usb_read_configs(dev), c.result);
	EXPECT_EQ(host_log, c.log);
	if (c.check)
		c.check(dev);

	// Must come after the check, which reads dev->configs, and before the leak comparison. It also
	// runs when usb_read_configs failed.
	usb_destroy_configs(dev);
	EXPECT_EQ(host_kmalloc_live, live) << "the configurations leaked";
	delete dev;
}

// Has to stay above the table: objects in one source file are initialised from top to bottom, and
// the rows copy these 18 bytes.
const bytes simple = config_bytes({cfg(1), intf(0, 0, 0)});
// Returns the first setting in array order, which need not be setting 0. It goes through the
// parsed cache because no configuration has been set, so there are no active interfaces to ask.
struct usb_altsetting *alt0(struct usb_device *d, int i = 0) { return &d->configs[0].intf_cache[i]->altsetting[0]; }

// Warnings appear in the order the parse prints them, and a row with several depends on that
// order. Most malformed input is repaired or skipped with result 0; -EINVAL is left for a device
// without a usable first configuration.
const config_case cases[] = {
	{"nine_configurations_keep_eight", USB_SPEED_FULL, 9,
	 {simple, simple, simple, simple, simple, simple, simple, simple, simple}, 0,
	 "<4>usb 1-1: too many configurations: 9, using maximum allowed: 8\n",
	 [](usb_device *d) { EXPECT_EQ(d->descriptor.bNumConfigurations, 8); }},
	{"total_length_5_is_read_as_9", USB_SPEED_FULL, 1, {config_bytes({cfg(0)}, 5)}, 0,
	 "<4>usb 1-1: config 1 has no interfaces?\n",
	 [](usb_device *d) {
		 // An ASSERT inside a lambda leaves just the lambda, so the test body still destroys the
		 // configurations and checks for leaks. Here it guards requests[1].
		 ASSERT_EQ(fake.requests.size(), 2u);
		 // The first request fetches the 9-byte header, the second the whole configuration. The
		 // claimed total of 5 is smaller than the header itself, so 9 is asked for.
		 EXPECT_EQ(fake.requests[1].wLength, 9);
		 EXPECT_EQ(d->configs[0].desc.wTotalLength, 9);
	 }},
	{"settings_0_and_2_keep_both", USB_SPEED_FULL, 1, {config_bytes({cfg(1), intf(0, 0, 0), intf(0, 2, 0)})}, 0,
	 "<4>usb 1-1: config 1 interface 0 has no altsetting 1\n",
	 [](usb_device *d) {
		 auto *c = d->configs[0].intf_cache[0];
		 ASSERT_EQ(c->num_altsetting, 2u);
		 // The array position is not the setting number: position 1 holds setting 2.
		 EXPECT_EQ(c->altsetting[1].desc.bAlternateSetting, 2);
	 }},
	{"eight_byte_interface_skipped_with_its_endpoints", USB_SPEED_FULL, 1,
	 {config_bytes({cfg(1), intf(0, 0, 1), ep(0x81, 2, 64, 0), {8, 4, 1, 0, 1, 0xff, 0, 0}, ep(0x82, 2, 64, 0)})}, 0,
	 "<4>usb 1-1: config 1 has an invalid interface descriptor of length 8, skipping\n",
	 [](usb_device *d) {
		 // The malformed descriptor names interface 1. Neither it nor endpoint 0x82 behind it may
		 // count, and 0x82 must not be attached to interface 0.
		 EXPECT_EQ(d->configs[0].desc.bNumInterfaces, 1);
		 EXPECT_EQ(alt0(d)->desc.bNumEndpoints, 1);
		 EXPECT_EQ(alt0(d)->endpoint[0].desc.bEndpointAddress, 0x81);
	 }},
	{"high_speed_interrupt_intervals", USB_SPEED_HIGH, 1,
	 {config_bytes({cfg(1), intf(0, 0, 4), ep(0x81, 3, 8, 32), ep(0x82, 3, 8, 20), ep(0x83, 3, 8, 0),
			ep(0x84, 3, 8, 16)})},
	 0,
	 "<4>usb 1-1: config 1 interface 0 altsetting 0 endpoint 0x81 has an invalid bInterval 32, changing to 9\n"
	 "<4>usb 1-1: config 1 interface 0 altsetting 0 endpoint 0x82 has an invalid bInterval 20, changing to 8\n"
	 "<4>usb 1-1: config 1 interface 0 altsetting 0 endpoint 0x83 has an invalid bInterval 0, changing to 9\n",
	 [](usb_device *d) {
		 auto *e = alt0(d)->endpoint;
		 // High-speed intervals are exponents over 125 us microframes. The bad values come out as
		 // if given in milliseconds: 32 ms is 256 microframes, 2^(9-1), hence 9.
		 EXPECT_EQ(e[0].desc.bInterval, 9);
		 // 20 ms is 160 microframes, rounded down to 128 = 2^(8-1), hence 8.
		 EXPECT_EQ(e[1].desc.bInterval, 8);
		 // Zero has no duration to convert, so the default of 32 ms, again 9, is used.
		 EXPECT_EQ(e[2].desc.bInterval, 9);
		 // 16 is the largest valid exponent and stays without a warning.
		 EXPECT_EQ(e[3].desc.bInterval, 16);
	 }},
	{"full_speed_interval_and_iso_bounds", USB_SPEED_FULL, 1,
	 {config_bytes({cfg(1), intf(0, 0, 2), ep(0x81, 3, 8, 0), ep(0x02, 1, 64, 17)})}, 0,
	 "<4>usb 1-1: config 1 interface 0 altsetting 0 endpoint 0x81 has an invalid bInterval 0, changing to 32\n"
	 "<4>usb 1-1: config 1 interface 0 altsetting 0 endpoint 0x2 has an invalid bInterval 17, changing to 6\n",
	 nullptr},
	{"one_trailing_byte_is_excess", USB_SPEED_FULL, 1, {config_bytes({cfg(1), intf(0, 0, 0), {0}})}, 0,
	 "<4>usb 1-1: config 1 descriptor has 1 excess byte, ignoring\n",
	 [](usb_device *d) { EXPECT_EQ(d->configs[0].desc.wTotalLength, 18); }},
	{"short_answer_parses_what_came", USB_SPEED_FULL, 1, {config_bytes({cfg(1), intf(0, 0, 0)}, 100)}, 0,
	 "<4>usb 1-1: config index 0 descriptor too short (expected 100, got 18)\n",
	 [](usb_device *d) { EXPECT_EQ(d->configs[0].desc.wTotalLength, 18); }},
	{"descriptor_past_the_end_stops_the_walk", USB_SPEED_FULL, 1,
	 {config_bytes({cfg(1), intf(0, 0, 1), {40, 5, 0x81, 2, 64, 0, 0}})}, 0,
	 "<4>usb 1-1: config 1 has an invalid descriptor of length 40, skipping remainder of the config\n"
	 "<4>usb 1-1: config 1 interface 0 altsetting 0 has 0 endpoint descriptors, different from the interface "
	 "descriptor's value: 1\n",
	 [](usb_device *d) {
		 // The bytes sent are 9 + 9 + 7 = 25, but the last descriptor claims 40. The total is cut
		 // back to where the walk stopped.
		 EXPECT_EQ(d->configs[0].desc.wTotalLength, 18);
		 // The count is corrected to the endpoints found, so later loops over bNumEndpoints stay
		 // inside what was parsed.
		 EXPECT_EQ(alt0(d)->desc.bNumEndpoints, 0);
	 }},
	{"low_speed_bulk_becomes_interrupt", USB_SPEED_LOW, 1, {config_bytes({cfg(1), intf(0, 0, 1), ep(0x81, 2, 64, 0)})},
	 0, "<4>usb 1-1: config 1 interface 0 altsetting 0 endpoint 0x81 is Bulk; changing to Interrupt\n",
	 [](usb_device *d) {
		 auto &e = alt0(d)->endpoint[0].desc;
		 // Low speed has no bulk transfers. The changed endpoint also gets an interval of 1 and a
		 // packet size of 8, the low-speed maximum, in place of 64.
		 EXPECT_EQ(e.bmAttributes, USB_ENDPOINT_XFER_INT);
		 EXPECT_EQ(e.bInterval, 1);
		 EXPECT_EQ(e.wMaxPacketSize, 8);
	 }},
	{"high_speed_bulk_maxpacket_64", USB_SPEED_HIGH, 1, {config_bytes({cfg(1), intf(0, 0, 1), ep(0x81, 2, 64, 0)})}, 0,
	 "<4>usb 1-1: config 1 interface 0 altsetting 0 bulk endpoint 0x81 has invalid maxpacket 64\n",
	 [](usb_device *d) { EXPECT_EQ(alt0(d)->endpoint[0].desc.wMaxPacketSize, 64); }},
	{"endpoint_zero_and_short_endpoint_skipped", USB_SPEED_FULL, 1,
	 {config_bytes({cfg(1), intf(0, 0, 2), ep(0x00, 2, 64, 0), {6, 5, 0x81, 2, 64, 0}})}, 0,
	 "<4>usb 1-1: config 1 interface 0 altsetting 0 has an invalid endpoint with address 0x0, skipping\n"
	 "<4>usb 1-1: config 1 interface 0 altsetting 0 has an invalid endpoint descriptor of length 6, skipping\n",
	 [](usb_device *d) { EXPECT_EQ(alt0(d)->desc.bNumEndpoints, 0); }},
	{"audio_endpoint_keeps_nine_bytes", USB_SPEED_FULL, 1,
	 {config_bytes({cfg(1), intf(0, 0, 1), {9, 5, 0x81, 1, 64, 0, 1, 0, 0x02}, {5, 0x25, 1, 0, 0}})}, 0, "",
	 [](usb_device *d) {
		 auto &e = alt0(d)->endpoint[0];
		 // Audio endpoints are two bytes longer, and bSynchAddress is the ninth. Copying the usual
		 // seven would lose it.
		 EXPECT_EQ(e.desc.bSynchAddress, 0x02);
		 // The class-specific descriptor that follows, 5 bytes of type 0x25, is kept as the
		 // endpoint's extra bytes.
		 EXPECT_EQ(e.extralen, 5);
	 }},
	{"duplicate_setting_skipped", USB_SPEED_FULL, 1, {config_bytes({cfg(1), intf(0, 0, 0), intf(0, 0, 0)})}, 0,
	 "<4>usb 1-1: Duplicate descriptor for config 1 interface 0 altsetting 0, skipping\n"
	 "<4>usb 1-1: config 1 interface 0 has no altsetting 1\n",
	 nullptr},
	{"interface_number_beyond_the_count", USB_SPEED_FULL, 1, {config_bytes({cfg(1), intf(1, 0, 0)})}, 0,
	 "<4>usb 1-1: config 1 has an invalid interface number: 1 but max is 0\n"
	 "<4>usb 1-1: config 1 has no interface number 0\n",
	 nullptr},
	{"interface_count_differs", USB_SPEED_FULL, 1, {config_bytes({cfg(2), intf(0, 0, 0)})}, 0,
	 "<4>usb 1-1: config 1 has 1 interface, different from the descriptor's value: 2\n",
	 [](usb_device *d) { EXPECT_EQ(d->configs[0].desc.bNumInterfaces, 1); }},
	{"unexpected_descriptor_inside", USB_SPEED_FULL, 1, {config_bytes({cfg(1), intf(0, 0, 0), {4, 1, 0, 0}})}, 0,
	 "<4>usb 1-1: config 1 contains an unexpected descriptor of type 0x1, skipping\n", nullptr},
	{"invalid_header_fails", USB_SPEED_FULL, 1, {{7, 2, 9, 0, 1, 1, 0, 0x80, 0}}, -EINVAL,
	 "<3>usb 1-1: invalid descriptor for config index 0: type = 0x2, length = 7\n",
	 [](usb_device *d) { EXPECT_EQ(d->descriptor.bNumConfigurations, 1); }},
	{"unreadable_second_config_is_chopped", USB_SPEED_FULL, 2, {simple}, 0,
	 "<3>usb 1-1: unable to read config index 1 descriptor/start: -32\n"
	 "<3>usb 1-1: chopping to 1 config(s)\n",
	 [](usb_device *d) { EXPECT_EQ(d->descriptor.bNumConfigurations, 1); }},
	{"header_of_two_bytes_fails", USB_SPEED_FULL, 1, {{9, 2}}, -EINVAL,
	 "<3>usb 1-1: config index 0 descriptor too short (expected 9, got 2)\n", nullptr},
	{"no_configurations", USB_SPEED_FULL, 0, {}, -EINVAL, "<3>usb 1-1: no configurations\n", nullptr},
};

// The row name becomes part of the test name, so it must be unique and use letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Rows, UsbConfig, ::testing::ValuesIn(cases),
			 [](const auto &info) { return std::string(info.param.name); });

// Lack of authorization is not an error: the read returns 0, sends no request and sets the
// configuration count to 0, so the clean-up has nothing to walk.
TEST(UsbConfigAuthorization, UnauthorizedDeviceReadsNothing)
{
	fake.reset();
	struct usb_device *dev = fake.make_device(USB_SPEED_HIGH);
	dev->authorized = 0;
	dev->descriptor.bNumConfigurations = 2;
	EXPECT_EQ(usb_read_configs(dev), 0);
	EXPECT_EQ(dev->descriptor.bNumConfigurations, 0);
	EXPECT_TRUE(fake.requests.empty());
	usb_destroy_configs(dev);
	delete dev;
}

// The header's own fields come from the device: a header that fails to
// parse leaves no interface count for the clean-up to walk past the
// 32 caches.
TEST(UsbConfigDestroy, InvalidHeaderWithHugeInterfaceCount)
{
	fake.reset();
	// Length 7 makes the header invalid, while byte 4, bNumInterfaces, claims 200.
	fake.descriptors[{USB_DT_CONFIG, 0}] = {7, 2, 9, 0, 200, 1, 0, 0x80, 0};
	struct usb_device *dev = fake.make_device(USB_SPEED_FULL);
	dev->descriptor.bNumConfigurations = 1;
	long live = host_kmalloc_live;
	EXPECT_EQ(usb_read_configs(dev), -EINVAL);
	usb_destroy_configs(dev);
	EXPECT_EQ(host_kmalloc_live, live);
	delete dev;
}

} // namespace
