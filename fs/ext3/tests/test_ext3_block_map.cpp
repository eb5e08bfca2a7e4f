// Logical blocks to block-map paths on the host, at every depth and its
// boundaries, the two refusals, and the texts of error reports.
#include <gtest/gtest.h>
#include <quarn/ext3_fs.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/jbd.h>
#include <quarn/string.h>
#include "host_shims.h"

namespace {

// Checks how a logical block number becomes slots in the block map, and which text an error code
// gets. Edge cases go straight to ext3_block_map_path, which needs just the pointer bits, while
// ext3_block_to_path and ext3_error_text run on this fixture. Tests using it call set_block_size
// first, since that links inode, superblock and private info.
struct ext3_block_paths : ::testing::Test {
	struct super_block sb{};
	struct inode inode{};
	struct ext3_fs_info sbi{};
	void set_block_size(int bits)
	{
		// A map pointer takes 4 bytes, so 12 block bits leave 10 pointer bits: 1024 pointers a
		// block.
		sbi.s_addr_per_block_bits = bits - 2;
		sb.s_fs_info = &sbi;
		strcpy(sb.s_id, "ram0");
		inode.i_sb = &sb;
	}
};

} // namespace

// The map's shape, which ext2 shares: both block sizes' pointer counts.
TEST(block_map_path, every_depth_and_its_edges)
{
	// The boundary counts the blocks that still follow in the same run of pointers. With 1 KiB
	// blocks, block 529 lies 529 - 12 - 256 = 261 into the double-indirect range: slots 1 and 5,
	// with 255 - 5 = 250 left.
	struct row {
		int block_bits;
		long block;
		int depth;
		int offsets[4];
		int boundary;
	} rows[] = {
		{12, 0, 1, {0}, 11},
		{12, 11, 1, {11}, 0},
		{12, 12, 2, {12, 0}, 1023},
		{12, 1035, 2, {12, 1023}, 0},
		{12, 1036, 3, {13, 0, 0}, 1023},
		{12, 1036 + 1024 * 1024 - 1, 3, {13, 1023, 1023}, 0},
		{12, 1049612, 4, {14, 0, 0, 0}, 1023},
		{12, 1074791435, 4, {14, 1023, 1023, 1023}, 0},
		{12, 1074791436, 0, {}, 0},
		{10, 12, 2, {12, 0}, 255},
		{10, 267, 2, {12, 255}, 0},
		{10, 12 + 256, 3, {13, 0, 0}, 255},
		{10, 268 + 256 + 5, 3, {13, 1, 5}, 250},
		{10, 65803, 3, {13, 255, 255}, 0},
		{10, 12 + 256 + 65536 + 5, 4, {14, 0, 0, 5}, 250},
		{10, 16843019, 4, {14, 255, 255, 255}, 0},
		{10, 16843020, 0, {}, 0},
		{10, -1, -1, {}, 0},
	};
	for (auto &r : rows) {
		int offsets[4] = {-1, -1, -1, -1}, boundary = -1;
		// A wrong depth ends the test, as the slots would then mean nothing. Depth 0 is past the
		// map, -1 a negative block.
		ASSERT_EQ(ext3_block_map_path(r.block, r.block_bits - 2, offsets, &boundary), r.depth) << r.block;
		for (int i = 0; i < r.depth; i++)
			EXPECT_EQ(offsets[i], r.offsets[i]) << r.block << " level " << i;
		if (r.depth > 0) {
			EXPECT_EQ(boundary, r.boundary) << r.block;
		}
	}
}

TEST_F(ext3_block_paths, a_path_within_the_map)
{
	set_block_size(12);
	int offsets[4] = {-1, -1, -1, -1}, boundary = -1;
	ASSERT_EQ(ext3_block_to_path(&inode, 1036, offsets, &boundary), 3);
	EXPECT_EQ(offsets[0], 13);
	EXPECT_EQ(boundary, 1023);
}

TEST_F(ext3_block_paths, beyond_the_map_and_negative_are_refused)
{
	set_block_size(12);
	struct row {
		long block;
		const char *warning;
	} rows[] = {
		{1074791436, "EXT3-fs warning (device ram0): ext3_block_to_path: block > big\n"},
		{-1, "EXT3-fs warning (device ram0): ext3_block_to_path: block < 0\n"},
	};
	for (auto &r : rows) {
		// Both refusals return 0, so the log alone tells them apart; clearing it keeps an earlier
		// row's warning from matching.
		host_log.clear();
		int offsets[4];
		EXPECT_EQ(ext3_block_to_path(&inode, r.block, offsets, nullptr), 0) << r.block;
		EXPECT_NE(host_log.find(r.warning), std::string::npos) << host_log;
	}
}

TEST_F(ext3_block_paths, error_texts)
{
	set_block_size(12);
	char buf[16];
	EXPECT_STREQ(ext3_error_text(&sb, -EIO, buf), "IO failure");
	EXPECT_STREQ(ext3_error_text(&sb, -ENOMEM, buf), "Out of memory");
	EXPECT_STREQ(ext3_error_text(&sb, -EROFS, buf), "Readonly filesystem");
	EXPECT_STREQ(ext3_error_text(nullptr, -EROFS, buf), "Journal has aborted");
	// With an aborted journal attached, -EROFS no longer reads as a read-only filesystem.
	struct jbd_journal journal{};
	journal.j_flags = JBD_ABORT;
	sbi.s_journal = &journal;
	EXPECT_STREQ(ext3_error_text(&sb, -EROFS, buf), "Journal has aborted");
	EXPECT_STREQ(ext3_error_text(&sb, -ENOSPC, buf), "error 28");
	EXPECT_EQ(ext3_error_text(&sb, -ENOSPC, nullptr), nullptr);
}
