// hugetlbfs mount options: limits, the root's owner and mode, the page
// size, and the refusals with their messages.
#include <gtest/gtest.h>
#include <quarn/errno.h>
#include <quarn/string.h>
#include <string>
#include "../hugetlbfs_internal.h"
#include "host_shims.h"

namespace {
// Two pools: 2 MiB with 64 pages, 1 GiB with 2.
struct hstate pools[2];
} // namespace

// Feeds a table of option strings to hugetlbfs_parse_options and compares the result, the logged
// text and, on success, the config fields. The lookup defined here serves the parser from two
// local pools and matches the page size exactly, which is why pagesize=3M is refused. The test
// sets up the pools before the first row is parsed.
EXTERN_C_BEGIN
struct hstate *hugetlb_size_to_hstate(unsigned long size)
{
	for (auto &h : pools)
		if (huge_page_size(&h) == size)
			return &h;
	return nullptr;
}
EXTERN_C_END

namespace {

TEST(hugetlbfs_options, values_and_refusals)
{
	// The order is a shift of the base page: 4 KiB shifted by 9 is 2 MiB, and by 18 is 1 GiB.
	pools[0].order = 9;
	pools[0].max_huge_pages = 64;
	pools[1].order = 18;
	pools[1].max_huge_pages = 2;
	// pool is the index in pools that config.hstate must point at. For a row with an error, only
	// result and log are compared.
	struct row {
		const char *options;
		int result;
		long blocks, inodes;
		unsigned int mode;
		u32 uid, gid;
		int pool;
		const char *log;
	} rows[] = {
		{"", 0, -1, -1, 0755, 7, 8, 0, ""},
		{"size=50%", 0, 32, -1, 0755, 7, 8, 0, ""},
		{"size=4M,nr_inodes=2", 0, 2, 2, 0755, 7, 8, 0, ""},
		{"size=3M", 0, 1, -1, 0755, 7, 8, 0, ""}, // whole pages only
		{"mode=7777", 0, -1, -1, 01777, 7, 8, 0, ""},
		{"uid=1000,gid=100,mode=700", 0, -1, -1, 0700, 1000, 100, 0, ""},
		{",,nr_inodes=1k,", 0, -1, 1024, 0755, 7, 8, 0, ""},
		// The share is of the pool named, wherever the size stands.
		{"size=100%,pagesize=1G", 0, 2, -1, 0755, 7, 8, 1, ""},
		{"pagesize=2M", 0, -1, -1, 0755, 7, 8, 0, ""},
		{"foo", -EINVAL, -1, -1, 0755, 7, 8, 0, "<3>hugetlbfs: Bad mount option: \"foo\"\n"},
		{"foo=1", -EINVAL, -1, -1, 0755, 7, 8, 0, "<3>hugetlbfs: Bad mount option: \"foo=1\"\n"},
		{"size=abc", -EINVAL, -1, -1, 0755, 7, 8, 0,
		 "<3>hugetlbfs: Bad value 'abc' for mount option 'size=abc'\n"},
		{"nr_inodes=k", -EINVAL, -1, -1, 0755, 7, 8, 0,
		 "<3>hugetlbfs: Bad value 'k' for mount option 'nr_inodes=k'\n"},
		{"uid=x", -EINVAL, -1, -1, 0755, 7, 8, 0, "<3>hugetlbfs: Bad value 'x' for mount option 'uid=x'\n"},
		{"mode=9", -EINVAL, -1, -1, 0755, 7, 8, 0, "<3>hugetlbfs: Bad value '9' for mount option 'mode=9'\n"},
		{"pagesize=3M", -EINVAL, -1, -1, 0755, 7, 8, 0, "<3>hugetlbfs: Unsupported page size 3 MB\n"},
	};
	for (const auto &r : rows) {
		host_log.clear();
		// The starting owner 7 and 8 differs from zero, so a row that names neither shows that the
		// parser left them alone.
		struct hugetlbfs_config config = {-1, -1, 7, 8, 0755, &pools[0]};
		// The parser writes into its input, so the literal is copied first; a new row must fit in
		// 64 bytes with its terminator.
		char buf[64];
		strcpy(buf, r.options);
		EXPECT_EQ(hugetlbfs_parse_options(buf, &config), r.result) << r.options;
		EXPECT_EQ(host_log, r.log) << r.options;
		if (r.result)
			continue;
		EXPECT_EQ(config.nr_blocks, r.blocks) << r.options;
		EXPECT_EQ(config.nr_inodes, r.inodes) << r.options;
		EXPECT_EQ(config.mode, r.mode) << r.options;
		EXPECT_EQ(config.uid, r.uid) << r.options;
		EXPECT_EQ(config.gid, r.gid) << r.options;
		EXPECT_EQ(config.hstate, &pools[r.pool]) << r.options;
	}
}

} // namespace
