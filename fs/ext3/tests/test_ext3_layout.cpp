// The ext3 layout rules on the host: record lengths, backup placement,
// valid inode numbers and the directory-entry checks in their order.
#include <gtest/gtest.h>
#include <quarn/ext3_fs.h>
#include <quarn/string.h>

namespace {

// Checks the arithmetic of the ext3 disk layout: record lengths, which groups hold superblock and
// descriptor copies, valid inode numbers, directory entries, overhead and inode sizes. The fixture
// joins a zeroed disk superblock to the in-memory info, and each test sets the feature bits and
// geometry it needs before calling the rule. The functions read both structures, so a change to
// either takes effect at the next call.
struct ext3_layout_rules : ::testing::Test {
	ext3_disk_super es{};
	ext3_fs_info sbi{};
	void SetUp() override
	{
		sbi.s_es = &es;
		sbi.s_desc_per_block = 32; // 1 KiB blocks
		sbi.s_gdb_count = 3;
		sbi.s_first_ino = 11;
		es.inodes_count = 2048;
	}
};

} // namespace

TEST(ext3_layout, record_length_of_a_whole_64k_block)
{
	// A 16-bit field cannot hold 65536, so 0xFFFF stands for it. An entry needs 8 bytes plus the
	// name, rounded up to 4: a 5-byte name makes 13, hence 16.
	EXPECT_EQ(ext3_rec_len_to_disk(65536), 0xFFFF);
	EXPECT_EQ(ext3_rec_len_from_disk(0xFFFF), 65536u);
	EXPECT_EQ(ext3_rec_len_to_disk(4096), 4096);
	EXPECT_EQ(ext3_rec_len_from_disk(12), 12u);
	EXPECT_EQ(ext3_dir_rec_len(1), 12u);
	EXPECT_EQ(ext3_dir_rec_len(4), 12u);
	EXPECT_EQ(ext3_dir_rec_len(5), 16u);
}

TEST_F(ext3_layout_rules, sparse_backups_in_powers_of_3_5_7)
{
	es.feature_ro_compat = EXT3_FEATURE_RO_COMPAT_SPARSE_SUPER;
	struct row {
		unsigned long group;
		bool copy;
	} rows[] = {{0, true}, {1, true}, {2, false}, {3, true}, {5, true}, {7, true}, {9, true},
		    {25, true}, {27, true}, {49, true}, {63, false}, {125, true}, {343, true}, {4, false}};
	// Group 1 counts as a power (3 to the 0), but 63 = 7 * 9 mixes two bases and gets no copy. A
	// group with a copy also carries all 3 descriptor blocks.
	for (auto &r : rows) {
		EXPECT_EQ(ext3_group_has_super_copy(&sbi, r.group), r.copy) << r.group;
		EXPECT_EQ(ext3_group_desc_blocks(&sbi, r.group), r.copy ? 3u : 0u) << r.group;
	}
	es.feature_ro_compat = 0;
	EXPECT_TRUE(ext3_group_has_super_copy(&sbi, 2)) << "every group without sparse superblocks";
}

TEST_F(ext3_layout_rules, meta_groups_keep_first_second_and_last)
{
	es.feature_ro_compat = EXT3_FEATURE_RO_COMPAT_SPARSE_SUPER;
	es.feature_incompat = EXT3_FEATURE_INCOMPAT_META_BG;
	es.first_meta_bg = 1;
	// With 32 descriptors a block, groups 32 to 63 form meta group 1, whose single descriptor
	// block is kept in three places. Group 27 is in meta group 0, below first_meta_bg, and as a
	// power of 3 still follows the sparse rule.
	for (unsigned long g = 32; g < 64; g++)
		EXPECT_EQ(ext3_group_desc_blocks(&sbi, g), (g == 32 || g == 33 || g == 63) ? 1u : 0u) << g;
	EXPECT_EQ(ext3_group_desc_blocks(&sbi, 27), 3u) << "before the first meta group";
}

TEST_F(ext3_layout_rules, reserved_inodes_7_and_8_are_valid)
{
	// Below s_first_ino just the root (2), resize (7) and journal (8) inodes pass; the upper
	// limit, 2048, is itself valid.
	struct row {
		unsigned long ino;
		bool valid;
	} rows[] = {{1, false}, {2, true}, {7, true}, {8, true}, {9, false}, {10, false},
		    {11, true}, {2048, true}, {2049, false}};
	for (auto &r : rows)
		EXPECT_EQ(ext3_valid_ino(&sbi, r.ino), r.valid) << r.ino;
}

TEST_F(ext3_layout_rules, entry_checks_in_order)
{
	struct row {
		u32 inode;
		u16 rec_len;
		u8 name_len;
		unsigned long offset;
		const char *problem;
	} rows[] = {
		{12, 8, 1, 0, "rec_len is smaller than minimal"},
		{12, 14, 1, 0, "rec_len % 4 != 0"},
		{12, 12, 5, 0, "rec_len is too small for name_len"},
		{12, 16, 5, 1016, "directory entry across blocks"},
		{4096, 16, 5, 0, "inode out of bounds"},
		{99999, 10, 20, 1020, "rec_len is smaller than minimal"}, // the first failing test wins
		{12, 16, 5, 1008, nullptr},
	};
	for (auto &r : rows) {
		ext3_dir_entry de{};
		de.inode = r.inode;
		de.rec_len = r.rec_len;
		de.name_len = r.name_len;
		// A null result means the entry is sound. An entry may end exactly at the block's end,
		// 1008 + 16 = 1024, while 1016 + 16 = 1032 crosses it.
		const char *got = ext3_dir_entry_problem(&sbi, &de, r.offset, 1024);
		if (!r.problem)
			EXPECT_EQ(got, nullptr);
		else
			EXPECT_STREQ(got, r.problem) << r.rec_len << "/" << (int)r.name_len;
	}
}

// The geometry of images mke2fs makes (size, block size, sparse backups as
// named; groups and inode-table blocks as dumpe2fs shows them).
TEST_F(ext3_layout_rules, overhead_counts_backups_bitmaps_and_tables)
{
	struct row {
		const char *image;
		u32 first_data_block;
		unsigned long groups, desc_blocks, itb_per_group;
		bool sparse;
		unsigned long overhead;
	} rows[] = {
		// 8 MiB, 1 KiB blocks: groups 0, 1, 3, 5, 7 hold backups
		{"8M 1k sparse", 1, 1, 1, 256, true, 1 + 2 + 2 + 256},
		{"64M 1k sparse", 1, 8, 1, 256, true, 1 + 5 * 2 + 8 * 258},
		{"64M 1k ^sparse", 1, 8, 1, 256, false, 1 + 8 * 2 + 8 * 258},
		{"64M 4k", 0, 1, 1, 512, true, 0 + 2 + 514},
	};
	// The sum is the first data block, a superblock plus descriptors for each group with a backup,
	// and two bitmaps plus the inode table for every group. For 64M 1k sparse that is 1 + 10 +
	// 2064 = 2075.
	for (auto &r : rows) {
		es.first_data_block = r.first_data_block;
		es.feature_ro_compat = r.sparse ? EXT3_FEATURE_RO_COMPAT_SPARSE_SUPER : 0;
		es.feature_incompat = 0;
		sbi.s_groups_count = r.groups;
		sbi.s_gdb_count = r.desc_blocks;
		sbi.s_itb_per_group = r.itb_per_group;
		EXPECT_EQ(ext3_overhead_blocks(&sbi), r.overhead) << r.image;
	}
}

TEST(ext3_layout, inode_sizes_a_superblock_may_give)
{
	// A valid size is a power of two from 128 up to the block size, so 192 fails in any block and
	// 2048 fails in a 1024-byte one.
	struct row {
		int inode_size, blocksize;
		bool valid;
	} rows[] = {
		{128, 1024, true}, {256, 1024, true}, {1024, 1024, true}, {4096, 4096, true},
		{64, 1024, false}, {192, 1024, false}, {2048, 1024, false}, {0, 1024, false}, {-128, 1024, false},
	};
	for (const auto &r : rows)
		EXPECT_EQ(ext3_inode_size_valid(r.inode_size, r.blocksize), r.valid) << r.inode_size << " in " << r.blocksize;
}
