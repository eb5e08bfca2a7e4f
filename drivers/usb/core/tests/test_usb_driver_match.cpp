// Matching interfaces against ID tables and dynamic IDs, "new_id", the
// quirk table and the hot-plug variables.
#include <gtest/gtest.h>
#include "host_shims.h"
#include "usb_fake_kernel.h"
#include "../usb_core.h"
#include <quarn/errno.h>
#include <quarn/slab.h>

namespace {

// Feeds hand-made descriptors to the ID matching, the quirk look-up and the hot-plug variables. A
// fixture is one device on bus 1 with a single interface, and its constructor arguments are the
// fields that matching looks at. Tests pass the interface or the device straight to the core, with
// no driver registered. Results the core sends outward are read from the shared fake_attaches and
// fake_uevent_vars, which a test resets before relying on them.
struct fixture {
	struct usb_bus bus = {};
	struct usb_device dev = {};
	struct usb_altsetting alt = {};
	struct usb_interface intf = {};
	// The interface reaches its device through dev.parent, which is how a match on the interface
	// can also see vendor, product and device class. These links point inside the fixture, so it
	// must not be copied.
	fixture(u16 vendor, u16 product, u16 bcd, u8 dev_class, u8 if_class, u8 if_sub, u8 if_proto)
	{
		bus.busnum = 1;
		dev.bus = &bus;
		dev.devnum = 2;
		dev.descriptor = {18, 1, 0x200, dev_class, 0, 0, 64, vendor, product, bcd, 1, 2, 3, 1};
		alt.desc = {9, 4, 0, 0, 2, if_class, if_sub, if_proto, 0};
		intf.altsetting = intf.cur_altsetting = &alt;
		intf.num_altsetting = 1;
		intf.dev.parent = &dev.dev;
		intf.dev.type = &usb_if_device_type;
	}
};

struct match_case {
	const char *name;
	struct usb_id_entry id;
	int match;
};

TEST(UsbMatchOneId, Rows)
{
	fixture f(0x0781, 0x5567, 0x0126, 0, 8, 6, 0x50);
	fixture vendor_specific(0x0781, 0x5567, 0x0126, 0xff, 8, 6, 0x50);
	// The device's release is 0x0126. It matches 0x0100 to 0x0126 because the upper limit is
	// included, misses 0x0100 to 0x0125, and misses a lower limit of 0x0127.
	const match_case rows[] = {
		{"vendor_product", {USB_DEVICE_ID_MATCH_DEVICE, 0x0781, 0x5567}, 1},
		{"other_product", {USB_DEVICE_ID_MATCH_DEVICE, 0x0781, 0x5568}, 0},
		{"bcd_in_range", {USB_DEVICE_ID_MATCH_DEVICE | 0x000c, 0x0781, 0x5567, 0x0100, 0x0126}, 1},
		{"bcd_above_range", {USB_DEVICE_ID_MATCH_DEVICE | 0x000c, 0x0781, 0x5567, 0x0100, 0x0125}, 0},
		{"bcd_below_range", {USB_DEVICE_ID_MATCH_DEVICE | 0x0004, 0x0781, 0x5567, 0x0127, 0}, 0},
		{"interface_info", {USB_DEVICE_ID_MATCH_INT_INFO, 0, 0, 0, 0, 0, 0, 0, 8, 6, 0x50}, 1},
		{"interface_protocol_differs", {USB_DEVICE_ID_MATCH_INT_INFO, 0, 0, 0, 0, 0, 0, 0, 8, 6, 0x62}, 0},
		{"device_class", {USB_DEVICE_ID_MATCH_DEV_CLASS, 0, 0, 0, 0, 9}, 0},
	};
	for (const auto &r : rows)
		EXPECT_EQ(usb_match_one_id(&f.intf, &r.id), r.match) << r.name;
	// A vendor-specific device matches interface rows only with its vendor.
	struct usb_id_entry by_class = {USB_DEVICE_ID_MATCH_INT_CLASS, 0, 0, 0, 0, 0, 0, 0, 8};
	struct usb_id_entry with_vendor = {USB_DEVICE_ID_MATCH_INT_CLASS | USB_DEVICE_ID_MATCH_VENDOR, 0x0781, 0, 0, 0, 0, 0,
					   0, 8};
	EXPECT_EQ(usb_match_one_id(&vendor_specific.intf, &by_class), 0);
	EXPECT_EQ(usb_match_one_id(&vendor_specific.intf, &with_vendor), 1);
}

TEST(UsbMatchId, FirstMatchUntilTheEndRow)
{
	fixture f(0x046d, 0xc52b, 0x1200, 0, 3, 1, 1);
	// The interface has class 3, so row 0 fails and row 1 is returned although row 2 fits as well.
	// The last row names this very device, but sits behind the empty row and is never reached.
	const struct usb_id_entry table[] = {
		{USB_DEVICE_ID_MATCH_INT_CLASS, 0, 0, 0, 0, 0, 0, 0, 8},
		{USB_DEVICE_ID_MATCH_INT_CLASS, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 1},
		{USB_DEVICE_ID_MATCH_INT_INFO, 0, 0, 0, 0, 0, 0, 0, 3, 1, 1, 2},
		{},
		{USB_DEVICE_ID_MATCH_DEVICE, 0x046d, 0xc52b},
	};
	EXPECT_EQ(usb_match_id(&f.intf, table), &table[1]);
	EXPECT_EQ(usb_match_id(&f.intf, table + 2), &table[2]);
	EXPECT_EQ(usb_match_id(&f.intf, table + 3), nullptr) << "the end row stops the walk";
	EXPECT_EQ(usb_match_id(&f.intf, nullptr), nullptr);
}

TEST(UsbNewId, TwoNumbersBindOneIsRefused)
{
	fixture f(0xabcd, 0x1234, 0, 0, 0xff, 0, 0);
	struct usb_driver drv = {};
	// No registration has run, so the lock and the list are set up by hand.
	spin_lock_init(&drv.dynids.lock);
	INIT_LIST_HEAD(&drv.dynids.list);
	fake_attaches = 0;
	// Taken before the refused write, to show that it leaves no allocation behind.
	long live = host_kmalloc_live;
	EXPECT_EQ(usb_store_new_id(&drv.dynids, &drv.drvwrap.driver, "abcd", 4), -EINVAL);
	EXPECT_TRUE(list_empty(&drv.dynids.list));
	EXPECT_EQ(fake_attaches, 0);
	EXPECT_EQ(host_kmalloc_live, live);
	EXPECT_EQ(usb_match_dynamic_id(&f.intf, &drv), nullptr);
	// The return value is the full length written, newline included: 4 + 1 + 4 + 1 = 10.
	EXPECT_EQ(usb_store_new_id(&drv.dynids, &drv.drvwrap.driver, "abcd 1234\n", 10), 10);
	EXPECT_EQ(fake_attaches, 1) << "matching interfaces are bound at once";
	const struct usb_id_entry *id = usb_match_dynamic_id(&f.intf, &drv);
	ASSERT_NE(id, nullptr);
	EXPECT_EQ(id->match_flags, USB_DEVICE_ID_MATCH_DEVICE);
	// The match returns a pointer to the id inside its usb_dynid, so container_of recovers the
	// block to free. The list is not walked again after this.
	kfree(container_of(id, struct usb_dynid, id));
}

TEST(UsbQuirks, TableByVendorAndProductAndPersistForAll)
{
	// The first two are listed by vendor and product; the third has no row, so it gets no quirks
	// but must still have persist set.
	fixture a(0x0971, 0x2000, 0, 0, 0, 0, 0), b(0x03f0, 0x0701, 0, 0, 0, 0, 0), c(0x1234, 0x5678, 0, 0, 0, 0, 0);
	usb_detect_quirks(&a.dev);
	usb_detect_quirks(&b.dev);
	usb_detect_quirks(&c.dev);
	EXPECT_EQ(a.dev.quirks, (u32)USB_QUIRK_NO_SET_INTERFACE);
	EXPECT_EQ(b.dev.quirks, (u32)USB_QUIRK_NO_255_STRING_FETCH);
	EXPECT_EQ(c.dev.quirks, 0u);
	EXPECT_TRUE(a.dev.persist && b.dev.persist && c.dev.persist);
}

TEST(UsbUevent, DeviceAndInterfaceVariables)
{
	fixture f(0x46f4, 0x0001, 0x0000, 0, 8, 6, 0x50);
	fake_uevent_vars.clear();
	EXPECT_EQ(usb_uevent(&f.intf.dev, nullptr), 0);
	// The variables print the same numbers differently. PRODUCT is lower-case hex without padding
	// (46f4/1/0), INTERFACE is decimal, so protocol 0x50 becomes 80, and MODALIAS is padded
	// upper-case hex (v46F4p0001).
	EXPECT_EQ(fake_uevent_vars,
		  (std::vector<std::string>{"DEVICE=/proc/bus/usb/001/002", "PRODUCT=46f4/1/0", "TYPE=0/0/0",
					    "INTERFACE=8/6/80",
					    "MODALIAS=usb:v46F4p0001d0000dc00dsc00dp00ic08isc06ip50"}));
	// The device number goes into the DEVICE path; a negative one must end in -ENODEV.
	f.dev.devnum = -1;
	EXPECT_EQ(usb_uevent(&f.dev.dev, nullptr), -ENODEV);
}

} // namespace
