// File blocks to block-map paths on the host through ext2's mount record,
// and the warnings for blocks outside the map.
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

// The map's shape is tested with ext3's, which shares it; here the
// wrapper's own part: the mount's pointer count and the warnings.
TEST_F(ext2_block_paths, a_path_within_the_map)
{
	set_block_size(10);
	int offsets[4] = {-1, -1, -1, -1}, boundary = -1;
	ASSERT_EQ(ext2_block_to_path(&inode, 268 + 256 + 5, offsets, &boundary), 3);
	EXPECT_EQ(offsets[0], 13);
	EXPECT_EQ(offsets[1], 1);
	EXPECT_EQ(offsets[2], 5);
	EXPECT_EQ(boundary, 250);
	EXPECT_TRUE(warnings.empty()) << warnings;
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
