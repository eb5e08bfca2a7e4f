// Parsers and chip drivers by name with their modules held and the loader
// asked for what is missing; the plain accessors of a mapping.
#include <gtest/gtest.h>
#include <host_shims.h>
#include <quarn/kernel.h>
#include <quarn/module.h>
#include <quarn/mtd_map.h>
#include "ram_flash.h"

#include <cstdarg>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// The module functions defined below record what the registries ask of them: requests keeps the
// names passed to the loader, and refs the net count of gets and puts per module. on_request lets
// a test register something while the loader call is still running. Being global, all three are
// reset by the fixture before each test.
std::vector<std::string> requests;
std::function<void()> on_request;
std::map<struct module *, int> refs;

} // namespace

extern "C" int request_module(const char *fmt, ...)
{
	char buf[64];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	requests.push_back(buf);
	if (on_request)
		on_request();
	// Fails even when on_request has just registered the wanted entry, so the caller has to search
	// its list again instead of going by this result.
	return -ENOENT;
}

extern "C" bool try_module_get(struct module *mod)
{
	if (!mod)
		return true;
	// A refusal takes no count, so the caller must not put the module afterwards.
	if (mod->state == MODULE_STATE_GOING)
		return false;
	refs[mod]++;
	return true;
}

extern "C" void module_put(struct module *mod)
{
	if (mod)
		refs[mod]--;
}

namespace {

int parse_none(struct mtd_device *, struct mtd_partition_spec **, unsigned long) { return 0; }
int parse_two(struct mtd_device *, struct mtd_partition_spec **, unsigned long) { return 2; }

class mtd_registries : public testing::Test {
protected:
	void SetUp() override
	{
		requests.clear();
		on_request = nullptr;
		refs.clear();
		host_log.clear();
	}
};

TEST_F(mtd_registries, parsers_are_tried_in_turn_until_one_finds_partitions)
{
	ram_flash master("ram", 0x10000, 0x1000);
	struct module mod_empty{}, mod_two{}, mod_going{};
	mod_going.state = MODULE_STATE_GOING;
	mtd_table_parser empty{{}, &mod_empty, "empty", parse_none};
	mtd_table_parser two{{}, &mod_two, "two", parse_two};
	// going would report two partitions if it were run, so a result of 0 shows that a parser whose
	// module cannot be held is passed over.
	mtd_table_parser going{{}, &mod_going, "going", parse_two};
	ASSERT_EQ(register_mtd_parser(&empty), 0);
	ASSERT_EQ(register_mtd_parser(&going), 0);
	// "late" arrives when the loader is asked for it.
	mtd_table_parser late{{}, nullptr, "late", parse_none};
	on_request = [&] {
		if (requests.back() == "late")
			(void)register_mtd_parser(&late);
	};
	// empty and late run and find nothing. late is requested but absent from the log, because it
	// is there on the second look; "two" is not registered yet and going cannot be held, so both
	// count as unavailable.
	const char *const types[] = {"missing", "going", "empty", "late", "two", "never", nullptr};
	EXPECT_EQ(parse_mtd_partitions(&master.mtd, types, nullptr, 0), 0);
	EXPECT_EQ(requests, (std::vector<std::string>{"missing", "going", "late", "two", "never"}));
	EXPECT_EQ(host_log, "<5>missing partition parsing not available\n<5>going partition parsing not available\n"
			    "<5>two partition parsing not available\n<5>never partition parsing not available\n");
	ASSERT_EQ(register_mtd_parser(&two), 0);
	host_log.clear();
	requests.clear();
	EXPECT_EQ(parse_mtd_partitions(&master.mtd, types + 2, nullptr, 0), 2);
	EXPECT_EQ(host_log, "<5>2 two partitions found on MTD device ram\n");
	EXPECT_TRUE(requests.empty());
	for (auto &r : refs)
		EXPECT_EQ(r.second, 0);
	// The parsers are locals, so they must leave the global list before the test returns.
	for (auto *p : {&empty, &two, &going, &late})
		EXPECT_EQ(deregister_mtd_parser(p), 0);
}

ram_flash probed("probed", 0x1000, 0x1000);
struct mtd_device *probe_old(struct mtd_map *) { return nullptr; }
struct mtd_device *probe_new(struct mtd_map *) { return &probed.mtd; }

TEST_F(mtd_registries, the_later_chip_driver_of_a_name_probes)
{
	struct module mod{};
	mtd_chip_probe_driver old_drv{probe_old, nullptr, &mod, "cfi", {}}, new_drv{probe_new, nullptr, &mod, "cfi", {}};
	register_mtd_chip_driver(&old_drv);
	register_mtd_chip_driver(&new_drv);
	mtd_map map{};
	EXPECT_EQ(do_map_probe("cfi", &map), &probed.mtd);
	EXPECT_EQ(refs[&mod], 0);
	unregister_mtd_chip_driver(&new_drv);
	// old_drv is found again and its null is the answer. No load is tried for a name that has a
	// driver, so only "jedec" reaches the loader.
	EXPECT_EQ(do_map_probe("cfi", &map), nullptr);
	EXPECT_EQ(do_map_probe("jedec", &map), nullptr);
	EXPECT_EQ(requests, std::vector<std::string>{"jedec"});
	unregister_mtd_chip_driver(&old_drv);
}

TEST_F(mtd_registries, plain_accessors_move_words_of_the_bank_width)
{
	alignas(8) u8 flash[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
	alignas(8) u8 shadow[16] = {0xAA, 0xBB};
	// The written values carry upper bytes that must not be stored: width 2 keeps 0x0102 of
	// 0xFFFF0102, laid down as 02 01 on a little-endian host, and leaves 77 88 alone.
	struct {
		int width;
		u32 read_at_0, written;
		u8 after[4];
	} const cases[] = {
		{1, 0x11, 0xFFFFFF01, {0x01, 0x66, 0x77, 0x88}},
		{2, 0x2211, 0xFFFF0102, {0x02, 0x01, 0x77, 0x88}},
		{4, 0x44332211, 0x04030201, {0x01, 0x02, 0x03, 0x04}},
	};
	for (auto c : cases) {
		SCOPED_TRACE(c.width);
		flash[4] = 0x55, flash[5] = 0x66, flash[6] = 0x77, flash[7] = 0x88;
		mtd_map map{};
		map.virt = flash;
		map.bankwidth = c.width;
		simple_map_init(&map);
		EXPECT_EQ(map.read(&map, 0), c.read_at_0);
		map.write(&map, c.written, 4);
		EXPECT_EQ(memcmp(flash + 4, c.after, 4), 0);
	}
	mtd_map map{};
	map.virt = flash;
	map.bankwidth = 1;
	simple_map_init(&map);
	u8 out[2];
	map.copy_from(&map, out, 1, 2);
	EXPECT_EQ(out[0], 0x22);
	map.copy_to(&map, 8, "xy", 2);
	EXPECT_EQ(flash[9], 'y');
	// With cached set, copy_from reads there instead of from virt: shadow[1] is 0xBB where
	// flash[1] is 0x22.
	map.cached = shadow;
	map.copy_from(&map, out, 0, 2);
	EXPECT_EQ(out[1], 0xBB);
	map.bankwidth = 8;
	EXPECT_DEATH(simple_map_init(&map), "kernel BUG at drivers/mtd/maps/map_funcs:34\n");
}

} // namespace
