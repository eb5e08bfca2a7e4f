// The quirk tables: static rows (the last match counts), the vendor
// ranges, quirks given at boot, and the report-descriptor fixes.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include <quarn/hid.h>
#include <quarn/kernel.h>
#include "../usbhid.h"
#include "host_shims.h"

// Calls the quirk lookup and the descriptor fix-ups directly, with no USB device behind them, and
// judges them by return values, changed bytes and the text in host_log. Quirks added at run time
// outlive the call that adds them, so a test that adds some has to drop them again. The log also
// carries over, which is why it is cleared ahead of the steps whose messages are checked.
int hid_debug = 1;
// The formatter's symbol names, which nothing here prints.
extern "C" int sprint_symbol(char *buffer, unsigned long address) { return snprintf(buffer, 32, "%lx", address); }

namespace {

// Drops the added quirks when the test's scope ends, even after an early return. The boot test
// also frees them by hand, so the free has to cope with an empty list.
struct dynamic_quirks {
	~dynamic_quirks() { usbhid_free_dynamic_quirks(); }
};

TEST(UsbhidQuirks, StaticRowsAndVendorRanges)
{
	// Both edges of a range are probed: 0x07c0 matches at products 0x1500 and 0x15ff and no longer
	// at 0x1600.
	struct {
		u16 vendor, product;
		u32 bits;
	} cases[] = {
		{0x0810, 0x0001, HIDQ_INPUT_PER_REPORT | HIDQ_NO_OUTPUT_INPUT}, // the later of two rows
		{0x056a, 0x1234, HIDQ_IGNORE_DEVICE},
		{0x07c0, 0x1500, HIDQ_IGNORE_DEVICE},
		{0x07c0, 0x15ff, HIDQ_IGNORE_DEVICE},
		{0x07c0, 0x1600, 0},
		{0x0404, 0x0300, HIDQ_NO_INITIAL_GET},
		{0x0404, 0x0400, 0},
		{0x046d, 0xc110, HIDQ_IGNORE_DEVICE},
		{0x046d, 0xc14f, HIDQ_IGNORE_DEVICE},
		{0x0458, 0x5003, HIDQ_IGNORE_DEVICE},
		{0x078c, 0x0309, HIDQ_IGNORE_DEVICE},
		{0x05ac, 0x0215, HIDQ_APPLE_FN | HIDQ_IGNORE_MOUSE | HIDQ_NUMLOCK_EMULATION | HIDQ_APPLE_ISO},
		{0x054c, 0x0268, HIDQ_FORCE_HIDDEV | HIDQ_CONTROLLER_INIT_REPORT},
		{0x0627, 0x0001, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(usbhid_lookup_quirk(c.vendor, c.product), c.bits) << std::hex << c.vendor << ":" << c.product;
}

TEST(UsbhidQuirks, BootTextsAddReplaceAndOverride)
{
	dynamic_quirks cleanup;
	host_log.clear();
	// Texts a and c name the same device, and the later bits replace the earlier ones: the lookup
	// gives 0x10, not 0x14. Text b lacks the 0x prefixes and d has vendor 0; both are logged and
	// skipped, and the call still returns 0.
	char a[] = "0x1234:0x5678:0x4", b[] = "1234:5678:4", c[] = "0x1234:0x5678:0x10", d[] = "0x0:0x1:0x1";
	char *texts[4] = {a, b, c, d};
	EXPECT_EQ(usbhid_quirks_init(texts), 0);
	EXPECT_NE(host_log.find("Could not parse HID quirk module param 1234:5678:4\n"), std::string::npos);
	EXPECT_NE(host_log.find("Could not parse HID quirk module param 0x0:0x1:0x1\n"), std::string::npos);
	EXPECT_EQ(host_log.find("param 0x1234"), std::string::npos);
	EXPECT_EQ(usbhid_lookup_quirk(0x1234, 0x5678), static_cast<u32>(HIDQ_FORCE_HIDDEV));
	// Dynamic over static; the vendor ranges over both.
	EXPECT_EQ(usbhid_add_dynamic_quirk(0x0810, 0x0001, HIDQ_IGNORE_DEVICE), 0);
	EXPECT_EQ(usbhid_lookup_quirk(0x0810, 0x0001), static_cast<u32>(HIDQ_IGNORE_DEVICE));
	EXPECT_EQ(usbhid_add_dynamic_quirk(0x056a, 0x0001, HIDQ_FORCE_HIDDEV), 0);
	EXPECT_EQ(usbhid_lookup_quirk(0x056a, 0x0001), static_cast<u32>(HIDQ_IGNORE_DEVICE));
	EXPECT_EQ(usbhid_add_dynamic_quirk(0, 1, 1), -22);
	usbhid_free_dynamic_quirks();
	// The static row shows again, so the dynamic entry had hidden it without changing it.
	EXPECT_EQ(usbhid_lookup_quirk(0x0810, 0x0001), static_cast<u32>(HIDQ_INPUT_PER_REPORT | HIDQ_NO_OUTPUT_INPUT));
	EXPECT_EQ(usbhid_lookup_quirk(0x1234, 0x5678), 0u);
}

using bytes = std::vector<u8>;

// Usage Minimum (0x19) and Usage Maximum (0x29) tags at the offsets the fix inspects. At 571 bytes
// they become Physical Minimum and Maximum (0x35, 0x45); at 570 nothing changes.
bytes receiver_descriptor(size_t size)
{
	bytes d(size, 0x00);
	d[557] = 0x19;
	d[559] = 0x29;
	return d;
}

TEST(UsbhidQuirks, DescriptorFixesCheckSizeAndBytes)
{
	char *none[4] = {};
	host_log.clear();
	bytes d = receiver_descriptor(571);
	usbhid_fix_descriptor(0x045e, 0x00f9, d.data(), static_cast<unsigned>(d.size()), none);
	EXPECT_EQ(d[557], 0x35);
	EXPECT_EQ(d[559], 0x45);
	EXPECT_NE(host_log.find("Fixing up Microsoft Wireless Receiver Model 1028 report descriptor\n"),
		  std::string::npos);
	host_log.clear();
	d = receiver_descriptor(570);
	usbhid_fix_descriptor(0x045e, 0x00f9, d.data(), static_cast<unsigned>(d.size()), none);
	EXPECT_EQ(d, receiver_descriptor(570));
	EXPECT_EQ(host_log, "");
	// A Usage Maximum before its Usage Minimum is swapped.
	bytes range = {0x05, 0x09, 0x29, 0x07, 0x19, 0x01, 0x81};
	usbhid_apply_descriptor_fixups(0x004, range.data(), static_cast<unsigned>(range.size()));
	EXPECT_EQ(range, (bytes{0x05, 0x09, 0x19, 0x01, 0x29, 0x07, 0x81}));
	bytes four = {0x29, 0x07, 0x19, 0x01};
	usbhid_apply_descriptor_fixups(0x004, four.data(), 4);
	EXPECT_EQ(four, (bytes{0x29, 0x07, 0x19, 0x01}));
	// A boot text applies its fixes to the device it names.
	bytes button(31, 0);
	button[29] = 0x05;
	button[30] = 0x09;
	// The unparsable first text must not keep the second from being applied.
	char text[] = "0x1111:0x2222:0x20", bad[] = "zz";
	char *texts[4] = {bad, text};
	host_log.clear();
	usbhid_fix_descriptor(0x1111, 0x2222, button.data(), 31, texts);
	EXPECT_EQ(button[30], 0x0c);
	EXPECT_NE(host_log.find("Could not parse HID quirk module param zz\n"), std::string::npos);
	button[30] = 0x09;
	usbhid_fix_descriptor(0x1111, 0x2223, button.data(), 31, texts);
	EXPECT_EQ(button[30], 0x09);
}

} // namespace
