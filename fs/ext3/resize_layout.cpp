// The arithmetic of online growth that needs no disk: which groups hold
// backups, the padding of a new group's bitmaps and the checks of a new
// group's layout.
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/string.h>

#include "ext3_internal.h"

// Each call returns the smallest of the three cursors and multiplies that cursor by its own base,
// so successive calls merge the powers of 3, 5 and 7 in rising order. Cursors that start at 1, 5
// and 7 give 1, 3, 5, 7, 9, 25, 27, 49. The caller owns the cursors, and they are the only state
// kept between calls.
unsigned long ext3_next_backup_group(const struct ext3_fs_info *sbi, unsigned *three, unsigned *five,
				     unsigned *seven)
{
	// Without sparse_super the groups are simply counted through, so only the first cursor moves,
	// by one a call.
	if (!(sbi->s_es->feature_ro_compat & EXT3_FEATURE_RO_COMPAT_SPARSE_SUPER))
		return (*three)++;
	unsigned *min = three;
	unsigned mult = 3;
	if (*five < *min) {
		min = five;
		mult = 5;
	}
	if (*seven < *min) {
		min = seven;
		mult = 7;
	}
	unsigned long ret = *min;
	*min *= mult;
	return ret;
}

// Sets the bits from start up to, but not including, end. With start 13 and end 32, bits 13 to 15
// are set singly and memset then fills bytes 2 and 3. The byte count is rounded down, so end has
// to be a multiple of 8.
void ext3_mark_bitmap_tail(unsigned start, unsigned end, char *bitmap)
{
	if (start >= end)
		return;
	unsigned i = start;
	for (; i < ((start + 7) & ~7u); i++)
		bitmap[i >> 3] |= (char)(1 << (i & 7));
	if (i < end)
		memset(bitmap + (i >> 3), 0xFF, (end - i) >> 3);
}

namespace {

bool outside(u64 block, u64 first, u64 last) { return block < first || block >= last; }
bool inside(u64 block, u64 first, u64 last) { return block >= first && block < last; }

} // namespace

// The first check that fails logs its reason and returns -EINVAL. The free count is stored in
// input before the checks, so it is filled in even when the group is refused.
int ext3_verify_group_input(struct super_block *sb, struct ext3_new_group_data *input,
			    bool (*readable)(struct super_block *sb, u64 block))
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	struct ext3_disk_super *es = sbi->s_es;
	// The new group begins where the filesystem ends now. The ranges here are half open: end,
	// itend and metaend are one past the last block.
	const u64 start = es->blocks_count, end = start + input->blocks_count;
	const u64 itend = (u64)input->inode_table + sbi->s_itb_per_group;
	const bool has_super = ext3_group_has_super_copy(sbi, input->group);
	const unsigned long overhead =
		has_super ? 1 + ext3_group_desc_blocks(sbi, input->group) + es->reserved_gdt_blocks : 0;
	const u64 metaend = start + overhead;
	// The 2 stands for the two bitmaps. The sum is signed so that a group too small for its own
	// metadata comes out negative instead of wrapping. For 8192 blocks, an overhead of 258 and a
	// 214-block inode table it gives 7718.
	const long free_blocks = (long)input->blocks_count - 2 - (long)overhead - (long)sbi->s_itb_per_group;
	input->free_blocks_count = (u32)free_blocks;
	if (sbi->s_mount_options & EXT3_MOUNT_DEBUG)
		printk(KERN_DEBUG "EXT3-fs: adding %s group %u: %u blocks (%ld free, %u reserved)\n",
		       has_super ? "normal" : "no-super", input->group, input->blocks_count, free_blocks,
		       input->reserved_blocks);
#define warn(...)                                                          \
	({                                                                 \
		ext3_report_warning(sb, "verify_group_input", __VA_ARGS__); \
		-EINVAL;                                                   \
	})
	if (input->group != sbi->s_groups_count)
		return warn("Cannot add at group %u (only %lu groups)", input->group, sbi->s_groups_count);
	// The new group has to start on a group boundary. With 8192 blocks per group and first data
	// block 1, a count of 16385 passes and 16000 does not.
	if ((start - es->first_data_block) % sbi->s_blocks_per_group)
		return warn("Last group not full");
	if (input->reserved_blocks > input->blocks_count / 5)
		return warn("Reserved blocks too high (%u)", input->reserved_blocks);
	// A group larger than a group's bitmap can describe would overrun it.
	if (free_blocks < 0 || input->blocks_count > sbi->s_blocks_per_group)
		return warn("Bad blocks count %u", input->blocks_count);
	if (!readable(sb, end - 1))
		return warn("Cannot read last block (%lu)", (unsigned long)(end - 1));
	if (outside(input->block_bitmap, start, end))
		return warn("Block bitmap not in group (block %u)", input->block_bitmap);
	if (outside(input->inode_bitmap, start, end))
		return warn("Inode bitmap not in group (block %u)", input->inode_bitmap);
	if (outside(input->inode_table, start, end) || outside(itend - 1, start, end))
		return warn("Inode table not in group (blocks %u-%lu)", input->inode_table, (unsigned long)(itend - 1));
	if (input->inode_bitmap == input->block_bitmap)
		return warn("Block bitmap same as inode bitmap (%u)", input->block_bitmap);
	if (inside(input->block_bitmap, input->inode_table, itend))
		return warn("Block bitmap (%u) in inode table (%u-%lu)", input->block_bitmap, input->inode_table,
			    (unsigned long)(itend - 1));
	if (inside(input->inode_bitmap, input->inode_table, itend))
		return warn("Inode bitmap (%u) in inode table (%u-%lu)", input->inode_bitmap, input->inode_table,
			    (unsigned long)(itend - 1));
	if (inside(input->block_bitmap, start, metaend))
		return warn("Block bitmap (%u) in GDT table (%lu-%lu)", input->block_bitmap, (unsigned long)start,
			    (unsigned long)(metaend - 1));
	if (inside(input->inode_bitmap, start, metaend))
		return warn("Inode bitmap (%u) in GDT table (%lu-%lu)", input->inode_bitmap, (unsigned long)start,
			    (unsigned long)(metaend - 1));
	// The table is already known to begin at or after start, so any overlap shows at its first
	// block. Without a backup metaend equals start, and the range is empty.
	if (inside(input->inode_table, start, metaend) || inside(itend - 1, start, metaend))
		return warn("Inode table (%u-%lu) overlapsGDT table (%lu-%lu)", input->inode_table,
			    (unsigned long)(itend - 1), (unsigned long)start, (unsigned long)(metaend - 1));
#undef warn
	return 0;
}
