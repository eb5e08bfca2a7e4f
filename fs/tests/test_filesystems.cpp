// The filesystem-type registry and its views, and the anonymous device
// numbers: a type registers once, lookups cut the subtype, the
// /proc/filesystems text stops starting lines at its cut, sysfs(2) walks
// the list, and anonymous ids run out at 2^20 and come back lowest first.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <quarn/super.h>
#include <quarn/errno.h>
#include <quarn/idr.h>
#include <quarn/string.h>
#include "host_shims.h"
#include "fake_user_copy.h"

extern "C" long strncpy_from_user(char *dst, const char *src, long count)
{
	long n = (long)strnlen(src, (size_t)count);
	memcpy(dst, src, (size_t)(n < count ? n + 1 : n));
	return n;
}

// The id map warns with a stack dump on a bad removal; none is expected.
extern "C" void dump_stack(void) { ADD_FAILURE() << "dump_stack"; }

namespace {

struct fs_fixture : ::testing::Test {
	// The case's types, all unregistered again at the end.
	std::vector<file_system_type *> registered;
	std::vector<std::string *> names;
	file_system_type *add(const std::string &name, int flags = 0)
	{
		names.push_back(new std::string(name));
		auto *t = new file_system_type{};
		t->name = names.back()->c_str();
		t->fs_flags = flags;
		EXPECT_EQ(register_filesystem(t), 0) << name;
		registered.push_back(t);
		return t;
	}
	~fs_fixture() override
	{
		for (auto *t : registered) {
			EXPECT_EQ(unregister_filesystem(t), 0) << t->name;
			delete t;
		}
		for (auto *n : names)
			delete n;
	}
};

TEST_F(fs_fixture, a_type_registers_once_and_lookups_cut_the_subtype)
{
	file_system_type *ram = add("ramfs");
	file_system_type *fuse = add("fuse", FS_HAS_SUBTYPE);
	EXPECT_EQ(register_filesystem(ram), -EBUSY); // already linked
	file_system_type twin{};
	twin.name = "ramfs";
	EXPECT_EQ(register_filesystem(&twin), -EBUSY); // same name
	EXPECT_EQ(twin.next, nullptr);
	EXPECT_EQ(unregister_filesystem(&twin), -EINVAL);

	struct {
		const char *name;
		file_system_type *want;
	} cases[] = {
		{"ramfs", ram},	     {"ramfs.x", nullptr}, {"ram", nullptr},
		{"ramfsx", nullptr}, {"fuse.sshfs", fuse}, {"fuse", fuse},
	};
	for (auto &c : cases)
		EXPECT_EQ(get_fs_type(c.name), c.want) << c.name;
}

TEST_F(fs_fixture, proc_filesystems_starts_no_line_past_the_cut)
{
	std::vector<char> page(4096, 0);
	add("ext", FS_REQUIRES_DEV);
	add("ramfs");
	int len = filesystem_list_format(page.data());
	EXPECT_EQ(std::string(page.data(), (size_t)len), "\text\nnodev\tramfs\n");

	// "nodev\t" + 40 characters + "\n": 47 bytes a line
	std::string long_name(40, 'a');
	for (int i = 0; i < 100; i++)
		add(long_name + std::to_string(1000 + i).substr(1));
	len = filesystem_list_format(page.data());
	int before = 0, lines = 0;
	for (int i = 0; i < len; i++)
		if (page[(size_t)i] == '\n') {
			lines++;
			if (i + 1 < len)
				before = i + 1;
		}
	EXPECT_LT(before, FS_LIST_TEXT_CUT); // the last line started before the cut
	EXPECT_GE(len, FS_LIST_TEXT_CUT);    // and ended past it
	EXPECT_EQ(page[(size_t)len - 1], '\n');
	EXPECT_LT(lines, 102);
}

TEST_F(fs_fixture, sysfs_walks_the_list_in_registration_order)
{
	long base = sys_sysfs(3, 0, 0);
	add("alpha");
	add("beta");
	EXPECT_EQ(sys_sysfs(3, 0, 0), base + 2);
	EXPECT_EQ(sys_sysfs(1, (unsigned long)"beta", 0), base + 1);
	EXPECT_EQ(sys_sysfs(1, (unsigned long)"gamma", 0), -EINVAL);
	char buf[16];
	EXPECT_EQ(sys_sysfs(2, (unsigned long)base, (unsigned long)buf), 0);
	EXPECT_STREQ(buf, "alpha");
	EXPECT_EQ(sys_sysfs(2, (unsigned long)(base + 2), (unsigned long)buf), -EINVAL);
	EXPECT_EQ(sys_sysfs(2, (unsigned long)base, (unsigned long)bad_page), -EFAULT);
	EXPECT_EQ(sys_sysfs(4, 0, 0), -EINVAL);
}

TEST(anon_dev_ids, run_out_at_two_to_the_twenty_and_come_back_lowest_first)
{
	idr_init_cache();
	anon_dev_ids_init();
	std::vector<int> ids;
	for (int i = 0; i < ANON_DEV_LIMIT; i++) {
		int id = anon_dev_id_get();
		ASSERT_EQ(id, i);
		ids.push_back(id);
	}
	EXPECT_EQ(anon_dev_id_get(), -EMFILE);
	EXPECT_EQ(anon_dev_id_get(), -EMFILE); // the refused id was not kept
	anon_dev_id_put(700);
	anon_dev_id_put(5);
	EXPECT_EQ(anon_dev_id_get(), 5);
	EXPECT_EQ(anon_dev_id_get(), 700);
	for (int id : ids)
		anon_dev_id_put(id);
	EXPECT_EQ(anon_dev_id_get(), 0);
	anon_dev_id_put(0);
}

} // namespace
