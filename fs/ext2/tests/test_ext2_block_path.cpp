// File blocks to block-map paths on the host: the first block of every
// depth, the ends of each range, and the block past the last one.
#include <gtest/gtest.h>
#include <quarn/fs.h>
#include <quarn/string.h>
#include "../ext2.h"
#include "host_shims.h"
#include <string>

namespace {

std::string warnings;

struct ext2_block_paths : ::testing::Test {
	struct super_block sb{};
	struct inode inode{};
	struct ext2_mount_info sbi{};
	void set_block_size(int bits)
	{
		sbi.s_addr_per_block_bits = bits - 2;
		sb.s_fs_info = &sbi;
		inode.i_sb = &sb;
		warnings.clear();
	}
};

} // namespace

extern "C" void ext2_warning(struct super_block *, const char *function, const char *fmt, ...)
{
	warnings += std::string(function) + ": " + fmt + "\n";
}

TEST_F(ext2_block_paths, every_depth_and_its_edges)
{
	struct row {
		int block_bits;
		long block;
		int depth;
		int offsets[4];
		int boundary;
	} rows[] = {
		{10, 0, 1, {0}, 11},
		{10, 11, 1, {11}, 0},
		{10, 12, 2, {12, 0}, 255},
		{10, 267, 2, {12, 255}, 0},
		{10, 268, 3, {13, 0, 0}, 255},
		{10, 268 + 256 + 5, 3, {13, 1, 5}, 250},
		{10, 65803, 3, {13, 255, 255}, 0},
		{10, 65804, 4, {14, 0, 0, 0}, 255},
		{10, 16843019, 4, {14, 255, 255, 255}, 0},
		{12, 1035, 2, {12, 1023}, 0},
		{12, 1036, 3, {13, 0, 0}, 1023},
	};
	for (const auto &r : rows) {
		set_block_size(r.block_bits);
		int offsets[4] = {-1, -1, -1, -1}, boundary = -1;
		ASSERT_EQ(ext2_block_to_path(&inode, r.block, offsets, &boundary), r.depth) << r.block;
		for (int i = 0; i < r.depth; i++)
			EXPECT_EQ(offsets[i], r.offsets[i]) << r.block << " level " << i;
		EXPECT_EQ(boundary, r.boundary) << r.block;
		EXPECT_TRUE(warnings.empty()) << r.block << ": " << warnings;
	}
}

TEST_F(ext2_block_paths, beyond_the_map_warns)
{
	set_block_size(10);
	int offsets[4];
	EXPECT_EQ(ext2_block_to_path(&inode, 16843020, offsets, nullptr), 0);
	EXPECT_EQ(warnings, "ext2_block_to_path: block > big\n");
	warnings.clear();
	EXPECT_EQ(ext2_block_to_path(&inode, -1, offsets, nullptr), 0);
	EXPECT_EQ(warnings, "ext2_block_to_path: block < 0\n");
}
