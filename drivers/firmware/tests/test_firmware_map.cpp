// The firmware memory map's entries: kept in map order, shown through the
// files each directory will carry, and a failed boot allocation reported
// without losing the entries before it.
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/firmware-map.h>
#include <quarn/kobject.h>
#include <quarn/list.h>
#include <quarn/slab.h>
#include <quarn/sysfs.h>
#include "host_shims.h"
#include "fake_kobject.h"
#include <gtest/gtest.h>

// Runs the firmware memory map code in a host process, with allocation and directory creation
// replaced by fakes. The allocators remember the blocks they hand out, and kobject_add records the
// names it accepts; boot memory, the kset and one chosen directory can be made to fail. Tests add
// entries and then read them back through files(), which uses the kobject's own type tables, or
// publish them and inspect the names. The list links run through the allocated blocks, so the
// fixture empties the list before it frees them.
extern "C" struct list_head *host_firmware_map_entries(void);
extern "C" struct kobject *host_firmware_map_kobject(struct list_head *pos);
extern "C" void host_firmware_map_reset(void);

extern "C" int host_firmware_map_publish(void);

namespace {

bool boot_memory_exhausted;
// Publishing: the directories made, by name, and the one that fails.
struct kobject firmware_dir;
struct kset memmap_dir;
bool memmap_dir_fails;
std::string failing_name;
std::vector<std::string> published;

} // namespace

// Declaring the variable with C linkage first gives the definition below the same linkage.
extern "C" struct kobject *firmware_kobj;
struct kobject *firmware_kobj = &firmware_dir;

extern "C" struct kset *kset_create_and_add(const char *name, const struct kset_uevent_ops *ops,
					    struct kobject *parent)
{
	EXPECT_STREQ(name, "memmap");
	EXPECT_EQ(parent, &firmware_dir);
	return memmap_dir_fails ? nullptr : &memmap_dir;
}

extern "C" int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...)
{
	// Sixteen bytes hold any int in decimal, sign and terminator included.
	char name[16];
	va_list args;
	va_start(args, fmt);
	vsnprintf(name, sizeof(name), fmt, args);
	va_end(args);
	// Checks that the kset is already set when the kobject is added.
	EXPECT_EQ(kobj->kset, &memmap_dir) << name;
	// Failing before the name is recorded keeps published to the directories that were really
	// made.
	if (name == failing_name)
		return -EEXIST;
	published.push_back(name);
	return 0;
}

namespace {
std::vector<void *> handed_out;

} // namespace

extern "C" void *bootmem_alloc_nopanic(unsigned long size, unsigned long align, unsigned long goal)
{
	if (boot_memory_exhausted)
		return nullptr;
	// The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 130 bytes
	// at alignment 128 become 256.
	void *p = aligned_alloc(align, (size + align - 1) / align * align);
	handed_out.push_back(p);
	return p;
}

extern "C" void *__kmalloc(size_t size, gfp_t flags)
{
	void *p = malloc(size);
	handed_out.push_back(p);
	return p;
}

namespace {

struct firmware_map_fixture : ::testing::Test {
	void SetUp() override
	{
		host_firmware_map_reset();
		host_log.clear();
		boot_memory_exhausted = false;
		memmap_dir_fails = false;
		failing_name.clear();
		published.clear();
	}
	void TearDown() override
	{
		host_firmware_map_reset();
		for (void *p : handed_out)
			free(p);
		handed_out.clear();
	}
	// Each entry as its directory's files read, in file order.
	std::vector<std::string> files()
	{
		std::vector<std::string> all;
		// The list is circular, so the walk ends when it is back at the head, and an empty list
		// gives no entries.
		for (list_head *pos = host_firmware_map_entries()->next; pos != host_firmware_map_entries();
		     pos = pos->next) {
			kobject *kobj = host_firmware_map_kobject(pos);
			std::string dir;
			for (attribute **a = kobj->ktype->default_attributes; *a; a++) {
				char buf[4096];
				ssize_t n = kobj->ktype->sysfs_ops->show(kobj, *a, buf);
				EXPECT_GT(n, 0);
				// The length returned by show leaves out the terminating zero, and a result of
				// zero or less adds no text.
				dir += std::string((*a)->name) + "=" + std::string(buf, n > 0 ? n : 0);
				EXPECT_EQ((*a)->mode, 0444) << (*a)->name;
			}
			all.push_back(dir);
		}
		return all;
	}
};

TEST_F(firmware_map_fixture, entries_keep_map_order_and_show_inclusive_ends)
{
	ASSERT_EQ(firmware_map_add_early(0x0, 0x9fbff, "System RAM"), 0);
	// The end is start + size - 1, here 0x100fff for a range of 0x1000 bytes.
	ASSERT_EQ(firmware_map_add_early(0x100000, 0x100000 + 0x1000 - 1, "ACPI Tables"), 0);
	ASSERT_EQ(firmware_map_add_early(0xfffc0000, 0xffffffff, "reserved"), 0);
	const std::vector<std::string> want = {
	    "start=0x0\nend=0x9fbff\ntype=System RAM\n",
	    "start=0x100000\nend=0x100fff\ntype=ACPI Tables\n",
	    "start=0xfffc0000\nend=0xffffffff\ntype=reserved\n",
	};
	EXPECT_EQ(files(), want);
	// Each early entry must start on the 128-byte boundary that was asked for.
	for (void *p : handed_out)
		EXPECT_EQ((uintptr_t)p % 128, 0u);
}

TEST_F(firmware_map_fixture, exhausted_boot_memory_warns_and_keeps_earlier_entries)
{
	ASSERT_EQ(firmware_map_add_early(0x0, 0xfff, "System RAM"), 0);
	boot_memory_exhausted = true;
	EXPECT_EQ(firmware_map_add_early(0x1000, 0x1fff, "reserved"), -ENOMEM);
	EXPECT_NE(host_log.find("WARNING: at "), std::string::npos) << host_log;
	boot_memory_exhausted = false;
	ASSERT_EQ(firmware_map_add_early(0x2000, 0x2fff, "ACPI Non-volatile Storage"), 0);
	const std::vector<std::string> want = {
	    "start=0x0\nend=0xfff\ntype=System RAM\n",
	    "start=0x2000\nend=0x2fff\ntype=ACPI Non-volatile Storage\n",
	};
	EXPECT_EQ(files(), want);
}

TEST_F(firmware_map_fixture, late_entries_join_the_same_list)
{
	ASSERT_EQ(firmware_map_add_early(0x0, 0xfff, "System RAM"), 0);
	ASSERT_EQ(firmware_map_add_late(0x10000000, 0x1fffffff, "System RAM"), 0);
	EXPECT_EQ(files().back(), "start=0x10000000\nend=0x1fffffff\ntype=System RAM\n");
	// One block came from each allocator, so the late entry got its own memory and still joined
	// the early one's list.
	EXPECT_EQ(handed_out.size(), 2u);
}

TEST_F(firmware_map_fixture, published_directories_are_numbered_in_map_order_and_a_failed_one_leaves_a_gap)
{
	for (u64 start : {0x0, 0x100000, 0x200000})
		ASSERT_EQ(firmware_map_add_early(start, start + 0xfff, "System RAM"), 0);
	// The names are list positions, so this fails the second of the three entries. The third must
	// still be called "2".
	failing_name = "1";
	EXPECT_EQ(host_firmware_map_publish(), 0);
	EXPECT_EQ(published, (std::vector<std::string>{"0", "2"}));
	// The failed entry's reference went; its record stays in the list.
	EXPECT_EQ(files().size(), 3u);

	// Without the kset, publishing returns before it touches an entry, so no name may be recorded.
	memmap_dir_fails = true;
	published.clear();
	host_log.clear();
	EXPECT_EQ(host_firmware_map_publish(), -ENOMEM);
	EXPECT_NE(host_log.find("WARNING: at "), std::string::npos) << host_log;
	EXPECT_TRUE(published.empty());
}

} // namespace
