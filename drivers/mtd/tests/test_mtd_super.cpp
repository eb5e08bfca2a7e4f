// Mounting on flash devices: which device each kind of name reaches, one
// instance per device, and the device's reference through a failed fill,
// a second mount and the unmount.
#include <gtest/gtest.h>
#include <host_shims.h>
#include <quarn/blockdev.h>
#include <quarn/err.h>
#include <quarn/mtd_super.h>
#include <quarn/rwsem.h>
#include "ram_flash.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

// The filesystem side, as far as these calls use it.
namespace {
// get_sb_mtd runs against small versions of the filesystem calls: sget finds or makes an instance
// and returns it with s_umount held, simple_set_mnt releases it after a successful mount, and
// deactivate_super leads through kill_sb to kill_mtd_super. supers owns the instances until
// TearDown, so a test can still look at one after its shutdown.
std::vector<std::unique_ptr<struct super_block>> supers;
std::map<std::string, u32> nodes; // path → device number
std::vector<struct super_block *> mounted, shut_down;
int bdev_refs;
struct dentry root_dentry;
// Held count per instance: each mount path must leave it at 0.
std::map<struct rwsem *, int> held;
} // namespace

extern "C" void down_write(struct rwsem *sem) { held[sem]++; }
extern "C" void up_write(struct rwsem *sem) { held[sem]--; }

extern "C" struct super_block *sget(struct file_system_type *type, int (*test)(struct super_block *, void *),
				    int (*set)(struct super_block *, void *), void *data)
{
	for (auto &sb : supers)
		if (sb->s_type == type && test(sb.get(), data)) {
			down_write(&sb->s_umount);
			return sb.get();
		}
	auto sb = std::make_unique<struct super_block>();
	sb->s_type = type;
	// On failure the new instance is freed on return, neither listed nor locked.
	if (int err = set(sb.get(), data))
		return static_cast<struct super_block *>(ERR_PTR(err));
	down_write(&sb->s_umount);
	supers.push_back(std::move(sb));
	return supers.back().get();
}

// Leaves s_umount alone, so a mount that fails after sget has to release it itself, or TearDown
// finds a nonzero count.
extern "C" void deactivate_super(struct super_block *sb) { sb->s_type->kill_sb(sb); }
extern "C" void generic_shutdown_super(struct super_block *sb) { shut_down.push_back(sb); }

extern "C" int simple_set_mnt(struct vfsmount *, struct super_block *sb)
{
	mounted.push_back(sb);
	up_write(&sb->s_umount);
	return 0;
}

extern "C" struct block_device *lookup_bdev(const char *path)
{
	auto it = nodes.find(path);
	if (it == nodes.end())
		return static_cast<struct block_device *>(ERR_PTR(-ENOENT));
	// One object serves all lookups and is overwritten by the next, so a caller must take the
	// number out before looking up again.
	static struct block_device bdev;
	bdev.dev_number = it->second;
	bdev_refs++;
	return &bdev;
}

extern "C" void bdput(struct block_device *) { bdev_refs--; }

namespace {

int fill_result;
int fills;
int fill(struct super_block *sb, void *, int)
{
	fills++;
	if (!fill_result)
		sb->s_root = &root_dentry;
	return fill_result;
}

struct file_system_type flashfs = {.name = "flashfs", .kill_sb = kill_mtd_super};

class mtd_super_test : public testing::Test {
protected:
	ram_flash boot{"boot", 0x10000, 0x1000}, data{"data", 0x10000, 0x1000};
	struct vfsmount mnt {};
	void SetUp() override
	{
		// boot gets index 0 and data index 1; the mtdN names and the node numbers below rely on
		// this order.
		ASSERT_EQ(add_mtd_device(&boot.mtd), 0);
		ASSERT_EQ(add_mtd_device(&data.mtd), 0);
		nodes = {{"/dev/mtdblock1", MKDEV(MTD_BLOCK_MAJOR, 1)},
			 {"/dev/mtdblock9", MKDEV(MTD_BLOCK_MAJOR, 9)},
			 {"/dev/sda", MKDEV(8, 0)}};
	}
	void TearDown() override
	{
		EXPECT_EQ(bdev_refs, 0);
		for (auto [sem, n] : held)
			EXPECT_EQ(n, 0);
		held.clear();
		// The slots are emptied directly, since del_mtd_device refuses a device that a mount still
		// holds.
		for (auto *&slot : mtd_table)
			slot = nullptr;
		supers.clear();
		mounted.clear();
		shut_down.clear();
		fill_result = fills = 0;
	}
	int mount(const char *name, int flags = 0) { return get_sb_mtd(&flashfs, flags, name, nullptr, fill, &mnt); }
};

TEST_F(mtd_super_test, each_kind_of_name_reaches_its_device_or_fails)
{
	// mtd4294967296 is 2 to the 32nd, which cut to 32 bits would be 0 and mount boot. A number
	// without a device gives -ENODEV, while a name that is no number is tried as a path and ends
	// in -ENOENT.
	struct {
		const char *name;
		int flags, result;
		struct mtd_device *dev; // mounted on, when result is 0
		const char *log;
	} const cases[] = {
		{"mtd:data", 0, 0, &data.mtd, ""},
		{"mtd0", 0, 0, &boot.mtd, ""},
		{"mtd0x1", 0, 0, &data.mtd, ""},
		{"mtd01", 0, 0, &data.mtd, ""},
		{"/dev/mtdblock1", 0, 0, &data.mtd, ""},
		{"mtd5", 0, -ENODEV, nullptr, ""},
		{"mtd4294967296", 0, -ENODEV, nullptr, ""},
		{"/dev/mtdblock9", 0, -ENODEV, nullptr, ""},
		// Neither a label nor a number: a path, which names nothing.
		{"mtd:nand", 0, -ENOENT, nullptr, "<5>MTD: MTD device with name \"nand\" not found.\n"},
		{"mtd1x", 0, -ENOENT, nullptr, ""},
		{"/dev/sda", 0, -EINVAL, nullptr, "<5>MTD: Attempt to mount non-MTD device \"/dev/sda\"\n"},
		{"/dev/sda", MS_SILENT, -EINVAL, nullptr, ""},
		{nullptr, 0, -EINVAL, nullptr, ""},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name ? c.name : "(null)");
		host_log.clear();
		mounted.clear();
		EXPECT_EQ(mount(c.name, c.flags), c.result);
		EXPECT_EQ(host_log, c.log);
		if (c.result == 0) {
			ASSERT_EQ(mounted.size(), 1u);
			EXPECT_EQ(mounted[0]->s_mtd, c.dev);
			EXPECT_EQ(mounted[0]->s_dev, MKDEV(MTD_BLOCK_MAJOR, c.dev->index));
		}
		EXPECT_TRUE(mounted.empty() || c.result == 0);
	}
	// Each device has one instance, filled once, holding one reference.
	EXPECT_EQ(supers.size(), 2u);
	// Four of the five successful mounts reach data, yet it is filled once and holds one
	// reference: a repeated mount must not keep one of its own.
	EXPECT_EQ(fills, 2);
	EXPECT_EQ(boot.mtd.usecount, 1);
	EXPECT_EQ(data.mtd.usecount, 1);
}

TEST_F(mtd_super_test, a_failed_fill_and_the_unmount_give_the_device_back)
{
	// A failed fill must run the shutdown once and drop both the reference and s_mtd, without
	// reaching simple_set_mnt.
	fill_result = -EINVAL;
	EXPECT_EQ(mount("mtd:boot"), -EINVAL);
	EXPECT_EQ(boot.mtd.usecount, 0);
	ASSERT_EQ(shut_down.size(), 1u);
	EXPECT_EQ(shut_down[0]->s_mtd, nullptr);
	EXPECT_TRUE(mounted.empty());

	fill_result = 0;
	ASSERT_EQ(mount("mtd1"), 0);
	struct super_block *sb = mounted.back();
	EXPECT_EQ(sb->s_flags & MS_ACTIVE, MS_ACTIVE);
	kill_mtd_super(sb);
	EXPECT_EQ(data.mtd.usecount, 0);
	EXPECT_EQ(sb->s_mtd, nullptr);
	// Deleting succeeds only once the unmount has returned the reference.
	EXPECT_EQ(del_mtd_device(&data.mtd), 0);
}

} // namespace

// "mtd" and a hexadecimal number is that device; digits with a tail are a
// path, reaching the device its node's number names.
TEST_F(mtd_super_test, a_hex_number_and_a_number_with_a_tail)
{
	std::vector<std::unique_ptr<ram_flash>> more;
	// With boot and data at 0 and 1, the last of these fifteen gets index 16, which is 0x10.
	// Reading "0x10" as decimal would stop after the 0 and miss it.
	for (int i = 2; i <= 16; i++) {
		more.push_back(std::make_unique<ram_flash>("more", 0x10000, 0x1000));
		ASSERT_EQ(add_mtd_device(&more.back()->mtd), 0);
	}
	ASSERT_EQ(more.back()->mtd.index, 16);
	EXPECT_EQ(mount("mtd0x10"), 0);
	ASSERT_EQ(mounted.size(), 1u);
	EXPECT_EQ(mounted[0]->s_mtd, &more.back()->mtd);
	mounted.clear();
	// Device 3 exists, but the tail makes this a path, and no node has that name yet.
	EXPECT_EQ(mount("mtd3x"), -ENOENT);
	EXPECT_EQ(host_log, "");
	nodes["mtd3x"] = MKDEV(MTD_BLOCK_MAJOR, 3);
	EXPECT_EQ(mount("mtd3x"), 0);
	ASSERT_EQ(mounted.size(), 1u);
	// more starts at index 2, so more[1] is device 3.
	EXPECT_EQ(mounted[0]->s_mtd, &more[1]->mtd);
}
