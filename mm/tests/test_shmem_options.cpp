// tmpfs mount options and remount limits.
#include <gtest/gtest.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/shmem_fs.h>
#include <quarn/string.h>
#include <cstdio>
#include <cstring>
#include <string>

// Runs two tables of cases, one through the tmpfs option parser and one through the check that a
// remount's new limits must pass. Each row starts from freshly built limits, so no row depends on
// another. The parser rows do share host_log, which is cleared before each call and then compared
// whole. The remount rows also check that a refusal leaves the current limits untouched.
extern std::string host_log;
extern "C" unsigned long totalram_pages;
// The odd page count makes the percentage row show its rounding: half of 1001 is 500.5 pages, and
// 501 are expected.
unsigned long totalram_pages = 1001;

namespace {

TEST(shmem_options, values_and_refusals)
{
	struct row {
		const char *options;
		int remount;
		// Nonzero means refused. The limits are not compared then, so the numbers in such a row
		// expect nothing.
		int result;
		// Blocks are pages: 1m is 1048576 / 4096 = 256, and 4097 bytes spill into a second page.
		unsigned long blocks, inodes;
		unsigned int mode;
		u32 uid, gid;
		const char *log;
	} rows[] = {
		{"size=1m,nr_inodes=4,mode=755", 0, 0, 256, 4, 0755, 0, 0, ""},
		{"size=4097", 0, 0, 2, 0, 01777, 0, 0, ""},
		{"size=50%", 0, 0, 501, 0, 01777, 0, 0, ""}, // half of 1001 pages, rounded up
		{"nr_blocks=2k,uid=0x10,gid=010", 0, 0, 2048, 0, 01777, 16, 8, ""},
		{"mode=17777", 0, 0, 0, 0, 07777, 0, 0, ""},
		{"mode=700,uid=5", 1, 0, 0, 0, 01777, 0, 0, ""}, // remount keeps the root's
		{",,size=1k,", 0, 0, 1, 0, 01777, 0, 0, ""},
		{"size=1x", 0, 1, 0, 0, 01777, 0, 0, "<3>tmpfs: Bad value '1x' for mount option 'size'\n"},
		{"size=", 0, 1, 0, 0, 01777, 0, 0, "<3>tmpfs: Bad value '' for mount option 'size'\n"},
		{"foo", 0, 1, 0, 0, 01777, 0, 0, "<3>tmpfs: No value for mount option 'foo'\n"},
		{"foo=1", 0, 1, 0, 0, 01777, 0, 0, "<3>tmpfs: Bad mount option foo\n"},
		{"mpol=default", 0, 1, 0, 0, 01777, 0, 0, "<3>tmpfs: Bad value 'default' for mount option 'mpol'\n"},
		{"mode=9", 0, 1, 0, 0, 01777, 0, 0, "<3>tmpfs: Bad value '9' for mount option 'mode'\n"},
		{"uid=x", 0, 1, 0, 0, 01777, 0, 0, "<3>tmpfs: Bad value 'x' for mount option 'uid'\n"},
		// A comma before a digit stays in the option.
		{"nr_inodes=1,2", 0, 1, 0, 0, 01777, 0, 0, "<3>tmpfs: Bad value '1,2' for mount option 'nr_inodes'\n"},
	};
	for (const row &r : rows) {
		struct shmem_sb_limits l = {};
		// A row that sets no mode, or a remount that ignores it, must still show this value
		// afterwards.
		l.mode = 01777;
		char buf[64];
		snprintf(buf, sizeof(buf), "%s", r.options);
		host_log.clear();
		EXPECT_EQ(shmem_parse_mount_options(buf, &l, r.remount), r.result) << r.options;
		EXPECT_EQ(host_log, r.log) << r.options;
		if (r.result)
			continue;
		EXPECT_EQ(l.max_blocks, r.blocks) << r.options;
		EXPECT_EQ(l.max_inodes, r.inodes) << r.options;
		EXPECT_EQ(l.mode, r.mode) << r.options;
		EXPECT_EQ(l.uid, r.uid) << r.options;
		EXPECT_EQ(l.gid, r.gid) << r.options;
	}
}

TEST(shmem_options, remount_keeps_what_is_in_use)
{
	struct row {
		unsigned long max_blocks, free_blocks, max_inodes, free_inodes; // before
		unsigned long new_blocks, new_inodes;
		int result;
	} rows[] = {
		{256, 200, 4, 2, 100, 2, 0},	// 56 blocks and 2 inodes in use fit
		{256, 200, 4, 2, 55, 4, -EINVAL}, // below the blocks in use
		{256, 200, 4, 2, 256, 1, -EINVAL}, // below the inodes in use
		{256, 200, 4, 2, 0, 4, -EINVAL},   // unlimited counts as 0 while blocks are used
		{256, 256, 4, 4, 0, 0, 0},	   // nothing in use: unlimited is fine
		{0, 0, 4, 2, 100, 4, -EINVAL},	   // unlimited to limited
		{256, 200, 0, 0, 256, 5, -EINVAL},
	};
	for (const row &r : rows) {
		struct shmem_sb_limits l = {};
		l.max_blocks = r.max_blocks;
		l.free_blocks = r.free_blocks;
		l.max_inodes = r.max_inodes;
		l.free_inodes = r.free_inodes;
		// The request differs from the current limits in the two maxima alone.
		struct shmem_sb_limits before = l, config = l;
		config.max_blocks = r.new_blocks;
		config.max_inodes = r.new_inodes;
		EXPECT_EQ(shmem_limits_change(&l, &config), r.result) << r.new_blocks << " " << r.new_inodes;
		if (r.result) {
			// Comparing all bytes also catches a change applied halfway, such as new blocks stored
			// before the inodes were refused.
			EXPECT_EQ(memcmp(&l, &before, sizeof(l)), 0);
			continue;
		}
		EXPECT_EQ(l.max_blocks, r.new_blocks);
		// Use carries over: 256 - 200 = 56 blocks in use leave 100 - 56 = 44 free.
		EXPECT_EQ(l.free_blocks, r.new_blocks - (r.max_blocks - r.free_blocks));
		EXPECT_EQ(l.max_inodes, r.new_inodes);
		EXPECT_EQ(l.free_inodes, r.new_inodes - (r.max_inodes - r.free_inodes));
	}
}

} // namespace
