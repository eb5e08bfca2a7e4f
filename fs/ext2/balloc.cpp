// Block groups: the descriptor accessor, where superblock copies lie, and
// the free-count sums over all groups.
#include <quarn/buffer_head.h>

#include "ext2.h"

struct ext3_disk_group *ext2_get_group_desc(struct super_block *sb, unsigned long group, struct buffer_head **bh)
{
	struct ext2_mount_info *sbi = EXT2_SB(sb);
	if (group >= sbi->s_groups_count) {
		ext2_error(sb, "ext2_get_group_desc", "block_group >= groups_count - block_group = %d, groups_count = %lu",
			   (int)group, sbi->s_groups_count);
		return nullptr;
	}
	unsigned long block = group >> sbi->s_desc_per_block_bits;
	unsigned long offset = group & (sbi->s_desc_per_block - 1);
	if (!sbi->s_group_desc[block]) {
		ext2_error(sb, "ext2_get_group_desc", "Group descriptor not loaded - block_group = %d, group_desc = %lu, desc = %lu",
			   (int)group, block, offset);
		return nullptr;
	}
	if (bh)
		*bh = sbi->s_group_desc[block];
	return (struct ext3_disk_group *)sbi->s_group_desc[block]->data + offset;
}

static bool is_power_of(unsigned long n, unsigned long base)
{
	unsigned long p = base;
	while (p < n)
		p *= base;
	return p == n;
}

int ext2_bg_has_super(struct super_block *sb, unsigned long group)
{
	if (!(EXT2_SB(sb)->s_es->feature_ro_compat & EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER) || group <= 1)
		return 1;
	if (!(group & 1))
		return 0;
	return is_power_of(group, 3) || is_power_of(group, 5) || is_power_of(group, 7);
}

unsigned long ext2_bg_num_gdb(struct super_block *sb, unsigned long group)
{
	return ext2_bg_has_super(sb, group) ? EXT2_SB(sb)->s_gdb_count : 0;
}

// The sums read the descriptors without the group locks: a statistic.
template <typename Field> static unsigned long sum_groups(struct super_block *sb, Field field)
{
	unsigned long sum = 0;
	for (unsigned long g = 0; g < EXT2_SB(sb)->s_groups_count; g++) {
		struct ext3_disk_group *gd = ext2_get_group_desc(sb, g, nullptr);
		if (gd)
			sum += field(gd);
	}
	return sum;
}

unsigned long ext2_count_free_blocks(struct super_block *sb)
{
	return sum_groups(sb, [](const struct ext3_disk_group *gd) { return gd->free_blocks_count; });
}

unsigned long ext2_count_free_inodes(struct super_block *sb)
{
	return sum_groups(sb, [](const struct ext3_disk_group *gd) { return gd->free_inodes_count; });
}

unsigned long ext2_count_dirs(struct super_block *sb)
{
	return sum_groups(sb, [](const struct ext3_disk_group *gd) { return gd->used_dirs_count; });
}
