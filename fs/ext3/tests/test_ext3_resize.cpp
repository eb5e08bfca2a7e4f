// The arithmetic of online growth on the host: the backup groups in both
// layouts, the used tail of a new group's bitmap, and each check of a new
// group's record in its order, with its warning.
#include <gtest/gtest.h>
#include <quarn/errno.h>
#include <quarn/string.h>
#include "../ext3_internal.h"
#include "host_shims.h"

namespace {

// Checks the arithmetic of adding block groups without a device: the walk over backup groups, the
// marking of a bitmap's tail and the checks on a new group's record. The ext3_new_group fixture
// describes a small filesystem in memory. Its tests hand a record to ext3_verify_group_input and
// compare the return code, the computed free blocks and the warning left in host_log. The readable
// callback takes the place of a disk read and refuses the single block number held in unreadable.
std::vector<unsigned long> backups(const ext3_fs_info &sbi, unsigned long below)
{
	std::vector<unsigned long> out;
	// The iterator keeps its place in these three counters. Only one of them starts at 1, so group
	// 1 comes out once.
	unsigned three = 1, five = 5, seven = 7;
	// The first group at or above the bound ends the loop and is dropped: a bound of 25 stops
	// after 9.
	for (unsigned long g; (g = ext3_next_backup_group(&sbi, &three, &five, &seven)) < below;)
		out.push_back(g);
	return out;
}

TEST(ext3_resize, backup_groups_in_powers_of_3_5_7_or_every_group)
{
	ext3_disk_super es{};
	ext3_fs_info sbi{};
	sbi.s_es = &es;
	es.feature_ro_compat = EXT3_FEATURE_RO_COMPAT_SPARSE_SUPER;
	std::vector<unsigned long> sparse = {1, 3, 5, 7, 9, 25, 27, 49, 81, 125, 243, 343};
	EXPECT_EQ(backups(sbi, 344), sparse);
	EXPECT_EQ(backups(sbi, 25), (std::vector<unsigned long>{1, 3, 5, 7, 9}));
	es.feature_ro_compat = 0;
	EXPECT_EQ(backups(sbi, 6), (std::vector<unsigned long>{1, 2, 3, 4, 5}));
}

TEST(ext3_resize, bitmap_tail_marks_bits_then_whole_bytes)
{
	struct row {
		// Bits from start up to, but not including, end are set, lowest bit of a byte first. 3 to
		// 32 spares bits 0 to 2 and gives 0xF8; 12 to 16 sets the upper half of the second byte,
		// 0xF0.
		unsigned start, end;
		std::vector<unsigned char> want; // the first four bytes
	} rows[] = {
		{3, 32, {0xF8, 0xFF, 0xFF, 0xFF}},
		{8, 24, {0x00, 0xFF, 0xFF, 0x00}},
		{12, 16, {0x00, 0xF0, 0x00, 0x00}},
		{20, 20, {0x00, 0x00, 0x00, 0x00}}, // nothing to mark
		{30, 8, {0x00, 0x00, 0x00, 0x00}},
	};
	for (auto &r : rows) {
		// Twice the size the rows need, so a write past bit 31 shows up in map[4].
		unsigned char map[8] = {};
		ext3_mark_bitmap_tail(r.start, r.end, (char *)map);
		EXPECT_EQ(std::vector<unsigned char>(map, map + 4), r.want) << r.start << "-" << r.end;
		EXPECT_EQ(map[4], 0) << "never past the end";
	}
}

// 1 KiB blocks, groups of 1024 blocks and 256 inodes (32 table blocks),
// 20 full groups and 256 reserved descriptor blocks, as the grown image.
struct ext3_new_group : ::testing::Test {
	super_block sb{};
	ext3_fs_info sbi{};
	ext3_disk_super es{};
	// Static so that the static readable can see it; it outlives each test, which is why SetUp
	// resets it.
	static inline u64 unreadable = ~0ull;
	void SetUp() override
	{
		sb.s_fs_info = &sbi;
		strcpy(sb.s_id, "ram0");
		sbi.s_es = &es;
		sbi.s_blocks_per_group = 1024;
		sbi.s_inodes_per_group = 256;
		sbi.s_itb_per_group = 32;
		sbi.s_desc_per_block = 32;
		sbi.s_groups_count = 20;
		sbi.s_gdb_count = 1;
		es.first_data_block = 1;
		// 1 + 20 * 1024 = 20481: the last group is full, and group 20 starts at this block.
		es.blocks_count = 20481;
		es.reserved_gdt_blocks = 256;
		es.feature_ro_compat = EXT3_FEATURE_RO_COMPAT_SPARSE_SUPER;
		unreadable = ~0ull;
	}
	static bool readable(super_block *, u64 block) { return block != unreadable; }
	ext3_new_group_data plain() // group 20: no backups
	{
		// Two bitmaps, then a 32-block table from 20483 to 20514. The 51 reserved blocks stay
		// under a fifth of 1024.
		return {20, 20481, 20482, 20483, 1024, 51, 0, 0};
	}
};

TEST_F(ext3_new_group, a_sound_group_and_its_free_blocks)
{
	auto in = plain();
	EXPECT_EQ(ext3_verify_group_input(&sb, &in, readable), 0);
	EXPECT_EQ(in.free_blocks_count, 1024u - 2 - 32);
	// group 25 holds a superblock, one descriptor block and 256 reserved
	sbi.s_groups_count = 25;
	// 1 + 25 * 1024, the first block of group 25. Its 258 blocks of copies come before the bitmaps
	// and leave 732 blocks free.
	es.blocks_count = 25601;
	in = {25, 25601 + 258, 25601 + 259, 25601 + 260, 1024, 51, 0, 0};
	EXPECT_EQ(ext3_verify_group_input(&sb, &in, readable), 0);
	EXPECT_EQ(in.free_blocks_count, 1024u - 2 - 258 - 32);
}

TEST_F(ext3_new_group, each_refusal_with_its_warning)
{
	struct row {
		const char *name;
		void (*change)(ext3_new_group_data &, ext3_new_group &);
		const char *warning;
	} rows[] = {
		{"wrong group", [](auto &in, auto &) { in.group = 22; },
		 "verify_group_input: Cannot add at group 22 (only 20 groups)"},
		{"partial last group", [](auto &, auto &f) { f.es.blocks_count = 20000; }, "Last group not full"},
		{"reserved above a fifth", [](auto &in, auto &) { in.reserved_blocks = 205; },
		 "Reserved blocks too high (205)"},
		{"no room for the table",
		 [](auto &in, auto &) {
			 // Two bitmaps and 32 table blocks need 34. The reserve goes to 0 because 51 is more
			 // than a fifth of 33 and would break that rule too.
			 in.blocks_count = 33;
			 in.reserved_blocks = 0;
		 },
		 "Bad blocks count 33"},
		{"larger than a group", [](auto &in, auto &) { in.blocks_count = 2048; }, "Bad blocks count 2048"},
		{"unreadable end", [](auto &, auto &) { unreadable = 21504; }, "Cannot read last block (21504)"},
		{"block bitmap outside", [](auto &in, auto &) { in.block_bitmap = 21505; },
		 "Block bitmap not in group (block 21505)"},
		{"inode bitmap outside", [](auto &in, auto &) { in.inode_bitmap = 100; },
		 "Inode bitmap not in group (block 100)"},
		{"table past the end", [](auto &in, auto &) { in.inode_table = 21480; },
		 "Inode table not in group (blocks 21480-21511)"},
		{"bitmaps equal", [](auto &in, auto &) { in.inode_bitmap = in.block_bitmap; },
		 "Block bitmap same as inode bitmap (20481)"},
		{"block bitmap in the table", [](auto &in, auto &) { in.block_bitmap = 20490; },
		 "Block bitmap (20490) in inode table (20483-20514)"},
		{"inode bitmap in the table", [](auto &in, auto &) { in.inode_bitmap = 20514; },
		 "Inode bitmap (20514) in inode table (20483-20514)"},
	};
	for (auto &r : rows) {
		// Also undoes what the row before changed in es or unreadable.
		SetUp();
		auto in = plain();
		r.change(in, *this);
		host_log.clear();
		EXPECT_EQ(ext3_verify_group_input(&sb, &in, readable), -EINVAL) << r.name;
		EXPECT_NE(host_log.find(r.warning), std::string::npos) << r.name << ": " << host_log;
		EXPECT_NE(host_log.find("EXT3-fs warning (device ram0): verify_group_input: "), std::string::npos);
	}
}

TEST_F(ext3_new_group, backup_group_metadata_must_leave_the_copies_alone)
{
	sbi.s_groups_count = 25;
	es.blocks_count = 25601;
	struct row {
		// The copies fill 25601 to 25858. The rows put a bitmap inside them, a bitmap on their
		// last block, and a table that starts inside at 25830 and ends beyond at 25861.
		ext3_new_group_data in;
		const char *warning;
	} rows[] = {
		{{25, 25602, 25901, 25902, 1024, 0, 0, 0}, "Block bitmap (25602) in GDT table (25601-25858)"},
		{{25, 25900, 25858, 25902, 1024, 0, 0, 0}, "Inode bitmap (25858) in GDT table (25601-25858)"},
		{{25, 25900, 25901, 25830, 1024, 0, 0, 0}, "Inode table (25830-25861) overlapsGDT table (25601-25858)"},
	};
	for (auto &r : rows) {
		host_log.clear();
		EXPECT_EQ(ext3_verify_group_input(&sb, &r.in, readable), -EINVAL) << r.warning;
		EXPECT_NE(host_log.find(r.warning), std::string::npos) << host_log;
	}
}

TEST_F(ext3_new_group, debug_names_the_kind_of_group)
{
	sbi.s_mount_options |= EXT3_MOUNT_DEBUG;
	// 20 is no power of 3, 5 or 7, hence no-super; 990 is 1024 - 2 - 32.
	auto in = plain();
	host_log.clear();
	EXPECT_EQ(ext3_verify_group_input(&sb, &in, readable), 0);
	EXPECT_NE(host_log.find("EXT3-fs: adding no-super group 20: 1024 blocks (990 free, 51 reserved)"),
		  std::string::npos)
		<< host_log;
}

} // namespace
