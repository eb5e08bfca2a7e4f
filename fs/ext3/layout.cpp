// The layout rules of the ext3 format: record lengths, where backups of
// the superblock and descriptors lie, valid inode numbers, directory
// entries.
#include <quarn/bug.h>
#include <quarn/ext3_fs.h>

// Calculations on the on-disk format that read the super block's fields and change nothing. A
// record length of 65536 does not fit in 16 bits and is stored as 0xFFFF, which no valid record
// has, since lengths are multiples of 4. The group rules build on each other: the backup rule
// helps to place descriptor blocks, and both feed the sum of overhead blocks.
u16 ext3_rec_len_to_disk(unsigned len)
{
	if (len == 65536)
		return ext3_le16(0xFFFF);
	BUG_ON(len > 65536);
	return ext3_le16((u16)len);
}

// Starts at base, so 1 does not count as a power. For 27 and base 3, p runs 3, 9, 27 and matches;
// for 15 it goes on to 27 and fails.
static bool is_power_of(unsigned long n, unsigned long base)
{
	unsigned long p = base;
	while (p < n)
		p *= base;
	return p == n;
}

bool ext3_group_has_super_copy(const struct ext3_fs_info *sbi, unsigned long group)
{
	if (!(ext3_le32(sbi->s_es->feature_ro_compat) & EXT3_FEATURE_RO_COMPAT_SPARSE_SUPER))
		return true;
	if (group <= 1)
		return true;
	if (!(group & 1))
		return false;
	return is_power_of(group, 3) || is_power_of(group, 5) || is_power_of(group, 7);
}

unsigned long ext3_group_desc_blocks(const struct ext3_fs_info *sbi, unsigned long group)
{
	unsigned long per_block = sbi->s_desc_per_block;
	// In the meta layout a run of per_block groups has a single descriptor block, kept in its
	// first, second and last group: with 128 per block, groups 0, 1 and 127 of the run.
	if ((ext3_le32(sbi->s_es->feature_incompat) & EXT3_FEATURE_INCOMPAT_META_BG) &&
	    group / per_block >= ext3_le32(sbi->s_es->first_meta_bg)) {
		unsigned long in_meta = group % per_block;
		return in_meta == 0 || in_meta == 1 || in_meta == per_block - 1;
	}
	return ext3_group_has_super_copy(sbi, group) ? sbi->s_gdb_count : 0;
}

bool ext3_valid_ino(const struct ext3_fs_info *sbi, unsigned long ino)
{
	return ino == EXT3_ROOT_INO || ino == EXT3_RESIZE_INO || ino == EXT3_JOURNAL_INO ||
	       (ino >= (unsigned long)sbi->s_first_ino && ino <= ext3_le32(sbi->s_es->inodes_count));
}

const char *ext3_dir_entry_problem(const struct ext3_fs_info *sbi, const struct ext3_dir_entry *de,
				   unsigned long offset_in_block, unsigned blocksize)
{
	unsigned rlen = ext3_rec_len_from_disk(de->rec_len);
	if (rlen < ext3_dir_rec_len(1))
		return "rec_len is smaller than minimal";
	if (rlen % 4)
		return "rec_len % 4 != 0";
	if (rlen < ext3_dir_rec_len(de->name_len))
		return "rec_len is too small for name_len";
	if (offset_in_block + rlen > blocksize)
		return "directory entry across blocks";
	if (ext3_le32(de->inode) > ext3_le32(sbi->s_es->inodes_count))
		return "inode out of bounds";
	return nullptr;
}

unsigned long ext3_overhead_blocks(const struct ext3_fs_info *sbi)
{
	unsigned long overhead = ext3_le32(sbi->s_es->first_data_block);
	for (unsigned long g = 0; g < sbi->s_groups_count; g++)
		overhead += ext3_group_has_super_copy(sbi, g) + ext3_group_desc_blocks(sbi, g);
	// the two bitmaps and the inode table of every group
	return overhead + sbi->s_groups_count * (2 + sbi->s_itb_per_group);
}
