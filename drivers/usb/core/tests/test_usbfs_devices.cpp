// The text of usbfs's devices file from fixture devices: the lines of
// one device, the endpoint intervals, the tree's levels and counts, and
// reading from a position however the text falls among devices.
#include <gtest/gtest.h>
#include "../usb_core.h"
#include "host_shims.h"
#include "fake_user_copy.h"
#include "../devices.h"
#include <quarn/errno.h>
#include <quarn/semaphore.h>
#include <quarn/string.h>
#include <memory>
#include <string>

// Allocation that can be made to fail: the nth call from now (1-based).
static int kmalloc_fails_at;
extern "C" void *__kmalloc(size_t size, gfp_t flags)
{
	if (kmalloc_fails_at && --kmalloc_fails_at == 0)
		return nullptr;
	void *p = (flags & __GFP_ZERO) ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
	if (p)
		host_kmalloc_live++;
	return p;
}

// The bus list the devices file walks, without the controller framework.
LIST_HEAD(usb_bus_list);
DEFINE_MUTEX(usb_bus_list_lock);
extern "C" int access_ok(const void *, unsigned long) { return 1; }
extern "C" int sprint_symbol(char *buffer, unsigned long) { return buffer[0] = 0; }
extern "C" void lock_kernel(void) {}
extern "C" void unlock_kernel(void) {}

namespace {

struct fixture_ep {
	u8 address, attributes;
	u16 max_packet;
	u8 interval;
};

// A device with one configuration of one interface, its endpoints given.
struct fixture_device {
	struct usb_device dev = {};
	struct usb_config config = {};
	struct usb_intf_cache *cache = nullptr;
	std::vector<struct usb_ep_record> eps;

	fixture_device(enum usb_device_speed speed, int devnum, std::vector<fixture_ep> endpoints = {})
	{
		dev.speed = speed;
		dev.devnum = devnum;
		dev.state = USB_STATE_CONFIGURED;
		sema_init(&dev.dev.sem, 1);
		dev.descriptor = {18, 1, 0x0200, 0, 0, 0, 64, 0x46f4, 0x0001, 0x0100, 1, 2, 0, 1};
		eps.resize(endpoints.size());
		for (size_t i = 0; i < endpoints.size(); i++) {
			auto &d = eps[i].desc;
			d = {7, 5, endpoints[i].address, endpoints[i].attributes, endpoints[i].max_packet,
			     endpoints[i].interval, 0, 0};
		}
		cache = static_cast<struct usb_intf_cache *>(
			calloc(1, sizeof(struct usb_intf_cache) + sizeof(struct usb_altsetting)));
		cache->num_altsetting = 1;
		cache->altsetting[0].desc = {9, 4, 0, 0, (u8)eps.size(), 8, 6, 0x50, 0};
		cache->altsetting[0].endpoint = eps.data();
		config.desc = {9, 2, 32, 1, 1, 0, 0xc0, 50};
		config.intf_cache[0] = cache;
		dev.configs = &config;
	}
	~fixture_device() { free(cache); }
	fixture_device(const fixture_device &) = delete;
};

struct usb_bus fixture_bus(int busnum)
{
	struct usb_bus bus = {};
	bus.busnum = busnum;
	bus.periodic_bandwidth = 100;
	bus.bandwidth_int_reqs = 2;
	return bus;
}

std::string lines(struct usb_device *dev, struct usb_bus *bus, int level = 1, int index = 0, int count = 1)
{
	char buf[8192];
	size_t n = usbfs_device_lines(buf, sizeof(buf), dev, bus, level, index, count);
	return std::string(buf, n);
}

// The one E: line of a device with one endpoint.
std::string endpoint_line(enum usb_device_speed speed, fixture_ep ep)
{
	fixture_device d(speed, 2, {ep});
	struct usb_bus bus = fixture_bus(1);
	std::string text = lines(&d.dev, &bus);
	size_t at = text.find("E:  ");
	return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
}

TEST(usbfs_devices, endpoint_intervals_and_packet_sizes)
{
	static const struct {
		const char *name;
		enum usb_device_speed speed;
		fixture_ep ep;
		const char *line;
	} cases[] = {
		{"full_speed_interrupt_10", USB_SPEED_FULL, {0x81, 3, 8, 10}, "E:  Ad=81(I) Atr=03(Int.) MxPS=   8 Ivl=10ms"},
		{"high_speed_interrupt_4", USB_SPEED_HIGH, {0x81, 3, 64, 4}, "E:  Ad=81(I) Atr=03(Int.) MxPS=  64 Ivl=1ms"},
		{"high_speed_bulk_out_1", USB_SPEED_HIGH, {0x02, 2, 512, 1}, "E:  Ad=02(O) Atr=02(Bulk) MxPS= 512 Ivl=125us"},
		{"high_speed_bulk_in", USB_SPEED_HIGH, {0x81, 2, 512, 1}, "E:  Ad=81(I) Atr=02(Bulk) MxPS= 512 Ivl=0ms"},
		{"full_speed_control", USB_SPEED_FULL, {0x00, 0, 64, 5}, "E:  Ad=00(B) Atr=00(Ctrl) MxPS=  64 Ivl=0ms"},
		{"high_speed_control", USB_SPEED_HIGH, {0x00, 0, 64, 3}, "E:  Ad=00(B) Atr=00(Ctrl) MxPS=  64 Ivl=375us"},
		{"full_speed_iso_1", USB_SPEED_FULL, {0x83, 1, 1023, 1}, "E:  Ad=83(I) Atr=01(Isoc) MxPS=1023 Ivl=1ms"},
		{"high_bandwidth_two", USB_SPEED_HIGH, {0x83, 1, 0x0800 | 1024, 1}, "E:  Ad=83(I) Atr=01(Isoc) MxPS=2048 Ivl=125us"},
		{"high_bandwidth_three", USB_SPEED_HIGH, {0x83, 1, 0x1000 | 1024, 2}, "E:  Ad=83(I) Atr=01(Isoc) MxPS=3072 Ivl=250us"},
		{"multiplier_ignored_at_full_speed", USB_SPEED_FULL, {0x83, 1, 0x1000 | 1000, 1}, "E:  Ad=83(I) Atr=01(Isoc) MxPS=1000 Ivl=1ms"},
		// A device's bInterval 0 or 255 must not shift past the word.
		{"iso_interval_0_counts_as_1", USB_SPEED_FULL, {0x83, 1, 8, 0}, "E:  Ad=83(I) Atr=01(Isoc) MxPS=   8 Ivl=1ms"},
		{"interval_255_capped", USB_SPEED_HIGH, {0x81, 3, 8, 255}, "E:  Ad=81(I) Atr=03(Int.) MxPS=   8 Ivl=4096ms"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(endpoint_line(c.speed, c.ep), c.line) << c.name;
}

TEST(usbfs_devices, root_hub_lines)
{
	fixture_device root(USB_SPEED_HIGH, 1, {{0x81, 3, 4, 12}});
	root.dev.maxchild = 6;
	root.dev.descriptor.bDeviceClass = 9;
	root.dev.manufacturer = const_cast<char *>("Quarn ehci_hcd");
	root.dev.product = const_cast<char *>("EHCI Host Controller");
	root.dev.active_config = &root.config;
	struct usb_bus bus = fixture_bus(1);
	EXPECT_EQ(lines(&root.dev, &bus, 0, 0, 0),
		  "\nT:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480 MxCh= 6\n"
		  "B:  Alloc=100/800 us (13%), #Int=  2, #Iso=  0\n"
		  "D:  Ver= 2.00 Cls=09(hub  ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n"
		  "P:  Vendor=46f4 ProdID=0001 Rev= 1.00\n"
		  "S:  Manufacturer=Quarn ehci_hcd\n"
		  "S:  Product=EHCI Host Controller\n"
		  "C:* #Ifs= 1 Cfg#= 1 Atr=c0 MxPwr=100mA\n"
		  // Active, but no interface record: as the configuration holds it.
		  "I:  If#= 0 Alt= 0 #EPs= 1 Cls=08(stor.) Sub=06 Prot=50 Driver=\n"
		  "E:  Ad=81(I) Atr=03(Int.) MxPS=   4 Ivl=256ms\n");
	// At full speed the maximum is 900.
	root.dev.speed = USB_SPEED_FULL;
	EXPECT_NE(lines(&root.dev, &bus, 0, 0, 0).find("B:  Alloc=100/900 us (11%)"), std::string::npos);
}

TEST(usbfs_devices, class_names)
{
	static const struct {
		int cls;
		const char *name;
	} cases[] = {{0x00, ">ifc"}, {0x03, "HID"}, {0x08, "stor."}, {0x09, "hub"}, {0x0d, "c-sec"},
		     {0xfe, "app."}, {0xff, "vend."}, {0x04, "unk."}, {0x10, "unk."}};
	for (const auto &c : cases)
		EXPECT_STREQ(usbfs_class_name(c.cls), c.name) << c.cls;
}

// A root hub with a chain of hubs below it, one per level, and a second
// child on the root.
struct fixture_tree {
	std::vector<std::unique_ptr<fixture_device>> devs;
	struct usb_bus bus = fixture_bus(1);
	explicit fixture_tree(int depth)
	{
		for (int i = 0; i <= depth; i++) {
			devs.push_back(std::make_unique<fixture_device>(USB_SPEED_FULL, i + 1));
			if (i > 0) {
				devs[i]->dev.parent = &devs[i - 1]->dev;
				devs[i - 1]->dev.maxchild = 4;
				devs[i - 1]->dev.children[2] = &devs[i]->dev;
			}
		}
		devs.push_back(std::make_unique<fixture_device>(USB_SPEED_LOW, 50));
		devs.back()->dev.parent = &devs[0]->dev;
		devs[0]->dev.children[3] = &devs.back()->dev;
	}
	struct usb_device *root() { return &devs[0]->dev; }
};

// The whole text read from pos with a buffer of size bytes.
std::pair<ssize_t, std::string> read_tree(fixture_tree &t, loff_t pos, size_t size, bool *oom = nullptr)
{
	std::string out(size, '\0');
	loff_t offset = pos;
	struct usbfs_dump_cursor cur = {user_out<char>(out.data()), size, pos, &offset, false};
	ssize_t n = usbfs_dump_device(&cur, t.root(), &t.bus, 0, 0, 0);
	if (oom)
		*oom = cur.out_of_memory;
	if (n >= 0) {
		EXPECT_EQ(offset, pos + n);
		out.resize((size_t)n);
	}
	return {n, out};
}

TEST(usbfs_devices, tree_levels_and_counts)
{
	fixture_tree t(7);
	auto [n, text] = read_tree(t, 0, 1 << 20);
	ASSERT_GT(n, 0);
	EXPECT_NE(text.find("T:  Bus=01 Lev=01 Prnt=01 Port=02 Cnt=01 Dev#=  2 Spd=12 "), std::string::npos);
	EXPECT_NE(text.find("T:  Bus=01 Lev=01 Prnt=01 Port=03 Cnt=02 Dev#= 50 Spd=1.5"), std::string::npos);
	EXPECT_NE(text.find("T:  Bus=01 Lev=06 Prnt=06 Port=02 Cnt=01 Dev#=  7"), std::string::npos);
	// Seven hubs below the root: not listed.
	EXPECT_EQ(text.find("Lev=07"), std::string::npos);
	// The low-speed child follows the whole chain on the port before it.
	EXPECT_LT(text.find("Lev=06"), text.find("Dev#= 50"));
}

TEST(usbfs_devices, reading_from_a_position_skips_across_devices)
{
	fixture_tree t(3);
	auto [n, whole] = read_tree(t, 0, 1 << 20);
	ASSERT_GT(n, 400);
	for (loff_t pos : {1, 100, 250, 399}) {
		auto [m, tail] = read_tree(t, pos, 1 << 20);
		EXPECT_EQ(m, n - pos) << pos;
		EXPECT_EQ(tail, whole.substr((size_t)pos)) << pos;
	}
	// A small buffer stops where it is full.
	auto [k, piece] = read_tree(t, 100, 37);
	EXPECT_EQ(k, 37);
	EXPECT_EQ(piece, whole.substr(100, 37));
	// Past the end: nothing.
	EXPECT_EQ(read_tree(t, n + 5, 100).first, 0);
}

TEST(usbfs_devices, child_out_of_memory_ends_the_read_with_what_was_copied)
{
	fixture_tree t(3);
	auto [n, whole] = read_tree(t, 0, 1 << 20);
	long live = host_kmalloc_live;
	bool oom = false;
	kmalloc_fails_at = 2; // the root's text is made, its first child's is not
	auto [m, part] = read_tree(t, 0, 1 << 20, &oom);
	kmalloc_fails_at = 0;
	EXPECT_TRUE(oom);
	ASSERT_GT(m, 0);
	EXPECT_EQ(part, whole.substr(0, (size_t)m));
	EXPECT_EQ(whole.find("\nT:", 1), (size_t)m) << "only the root's text";
	EXPECT_EQ(host_kmalloc_live, live);
	// The root's own text cannot be made: the error itself.
	kmalloc_fails_at = 1;
	EXPECT_EQ(read_tree(t, 0, 100).first, -ENOMEM);
	kmalloc_fails_at = 0;
}

} // namespace
