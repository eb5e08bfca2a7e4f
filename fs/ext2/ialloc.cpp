// Inode allocation and freeing: the group a new inode goes to (Orlov's
// spreading for directories, the most-free rule under "oldalloc", near the
// parent for the rest), its bit in the inode bitmap, and its first fields.
#include <quarn/bitops.h>
#include <quarn/buffer_head.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/random.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/time.h>
#include <quarn/writeback.h>

#include "ext2.h"

namespace {

constexpr u32 EXT2_INDEX_FL = 0x1000, EXT2_TOPDIR_FL = 0x20000, EXT2_DIRSYNC_FL = 0x10000;
// Set on a fresh inode so that ext2_update_inode zeroes the whole disk record before filling it
// for the first time.
constexpr u16 EXT2_STATE_NEW = 1;

// The caller owns the returned buffer and must brelse it; null means either no group descriptor or
// a failed read.
struct buffer_head *read_inode_bitmap(struct super_block *sb, unsigned long group)
{
	struct ext3_disk_group *gd = ext2_get_group_desc(sb, group, nullptr);
	return gd ? __bread(sb->s_bdev, gd->inode_bitmap, sb->s_blocksize) : nullptr;
}

// Among groups with at least the average number of free inodes, takes the one with the most free
// blocks; a tie keeps the lower group. With free inodes 10, 40, 40 and free blocks 900, 200, 300
// the average is 30, so group 0 is passed over and group 2 wins. Returns -1 when no group
// qualifies.
long find_group_dir(struct super_block *sb)
{
	struct ext2_mount_info *sbi = EXT2_SB(sb);
	unsigned long avefreei = ext2_count_free_inodes(sb) / sbi->s_groups_count;
	long best = -1;
	unsigned long best_blocks = 0;
	for (unsigned long g = 0; g < sbi->s_groups_count; g++) {
		struct ext3_disk_group *gd = ext2_get_group_desc(sb, g, nullptr);
		if (!gd || !gd->free_inodes_count || gd->free_inodes_count < avefreei)
			continue;
		if (best < 0 || gd->free_blocks_count > best_blocks) {
			best = (long)g;
			best_blocks = gd->free_blocks_count;
		}
	}
	return best;
}

long find_group_orlov(struct super_block *sb, struct inode *parent)
{
	struct ext2_mount_info *sbi = EXT2_SB(sb);
	const unsigned long ngroups = sbi->s_groups_count, ipg = sbi->s_inodes_per_group;
	const unsigned long parent_group = EXT2_I(parent)->i_block_group;
	// These per-CPU totals are estimates. They only steer the averages; whether a group really has
	// a free inode is read from its descriptor.
	unsigned long freei = (unsigned long)percpu_counter_read_positive(&sbi->s_freeinodes_counter);
	unsigned long freeb = (unsigned long)percpu_counter_read_positive(&sbi->s_freeblocks_counter);
	unsigned long ndirs = (unsigned long)percpu_counter_read_positive(&sbi->s_dirs_counter);
	if (!freei)
		freei = 1;
	if (!freeb)
		freeb = 1;
	unsigned long avefreei = freei / ngroups, avefreeb = freeb / ngroups;
	// Directories directly below the root, or below one flagged TOPDIR, are spread out: the group
	// with the fewest directories wins, and the random start keeps ties from favouring low groups.
	if (parent == sb->s_root->d_inode || (EXT2_I(parent)->i_flags & EXT2_TOPDIR_FL)) {
		unsigned long best_ndir = ipg;
		long best = -1;
		unsigned long start = random32() % ngroups;
		for (unsigned long i = 0; i < ngroups; i++) {
			unsigned long g = (start + i) % ngroups;
			struct ext3_disk_group *gd = ext2_get_group_desc(sb, g, nullptr);
			if (!gd || !gd->free_inodes_count || gd->used_dirs_count >= best_ndir ||
			    gd->free_inodes_count < avefreei || gd->free_blocks_count < avefreeb)
				continue;
			best = (long)g;
			best_ndir = gd->used_dirs_count;
		}
		if (best >= 0)
			return best;
	} else {
		if (!ndirs)
			ndirs = 1;
		unsigned long blocks_per_dir = (sbi->s_es->blocks_count - freeb) / ndirs;
		unsigned long max_dirs = ndirs / ngroups + ipg / 16;
		// Signed on purpose: with an average of 1000 and 8192 inodes per group this is 1000 - 2048
		// = -1048, which every group passes. Unsigned arithmetic would wrap to a huge minimum and
		// reject them all.
		long min_inodes = (long)avefreei - (long)(ipg / 4);
		long min_blocks = (long)avefreeb - (long)(sbi->s_blocks_per_group / 4);
		unsigned long max_debt = sbi->s_blocks_per_group / (blocks_per_dir > 256 ? blocks_per_dir : 256);
		if (max_debt * 64 > ipg)
			max_debt = ipg / 64;
		// s_debts saturates at 255, so a higher limit could never be reached.
		if (max_debt > 255)
			max_debt = 255;
		// A limit of 0 would reject every group, since the loop skips any whose debt is at least
		// max_debt.
		if (!max_debt)
			max_debt = 1;
		for (unsigned long i = 0; i < ngroups; i++) {
			unsigned long g = (parent_group + i) % ngroups;
			struct ext3_disk_group *gd = ext2_get_group_desc(sb, g, nullptr);
			if (!gd || !gd->free_inodes_count || sbi->s_debts[g] >= max_debt ||
			    gd->used_dirs_count >= max_dirs || (long)gd->free_inodes_count < min_inodes ||
			    (long)gd->free_blocks_count < min_blocks)
				continue;
			return (long)g;
		}
	}
	// Fallback: the first group from the parent's with an average share.
	for (;;) {
		for (unsigned long i = 0; i < ngroups; i++) {
			unsigned long g = (parent_group + i) % ngroups;
			struct ext3_disk_group *gd = ext2_get_group_desc(sb, g, nullptr);
			if (gd && gd->free_inodes_count && gd->free_inodes_count >= avefreei)
				return (long)g;
		}
		// The second pass runs with an average of 0 and accepts any group with a free inode;
		// failing that too, there is none to give.
		if (!avefreei)
			return -1;
		avefreei = 0;
	}
}

long find_group_other(struct super_block *sb, struct inode *parent)
{
	struct ext2_mount_info *sbi = EXT2_SB(sb);
	const unsigned long ngroups = sbi->s_groups_count;
	unsigned long g = EXT2_I(parent)->i_block_group;
	struct ext3_disk_group *gd = ext2_get_group_desc(sb, g, nullptr);
	if (gd && gd->free_inodes_count && gd->free_blocks_count)
		return (long)g;
	// A quadratic probe from a start that spreads the parent's children.
	g = (g + parent->i_ino) % ngroups;
	// The step doubles each time: from 3 among 16 groups it tries 4, 6, 10 and 2.
	for (unsigned long i = 1; i < ngroups; i <<= 1) {
		g = (g + i) % ngroups;
		gd = ext2_get_group_desc(sb, g, nullptr);
		if (gd && gd->free_inodes_count && gd->free_blocks_count)
			return (long)g;
	}
	// Last resort: a linear scan that ends at the parent's own group and no longer asks for free
	// blocks.
	g = EXT2_I(parent)->i_block_group;
	for (unsigned long i = 0; i < ngroups; i++) {
		if (++g >= ngroups)
			g = 0;
		gd = ext2_get_group_desc(sb, g, nullptr);
		if (gd && gd->free_inodes_count)
			return (long)g;
	}
	return -1;
}

} // namespace

// Picks a group, claims a bit in its bitmap, adjusts the counts, then fills in the inode. Returns
// it hashed and dirty, or an ERR_PTR, never null.
struct inode *ext2_new_inode(struct inode *dir, int mode)
{
	struct super_block *sb = dir->i_sb;
	struct ext2_mount_info *sbi = EXT2_SB(sb);
	struct inode *inode = new_inode(sb);
	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);
	struct ext2_incore_inode *ei = EXT2_I(inode);
	long group;
	if (S_ISDIR(mode))
		group = (sbi->s_mount_opt & opt_oldalloc) ? find_group_dir(sb) : find_group_orlov(sb, dir);
	else
		group = find_group_other(sb, dir);
	int err = -ENOSPC;
	unsigned long ino = 0;
	struct buffer_head *bitmap = nullptr;
	if (group < 0)
		goto fail;
	// The group was chosen from its descriptor without a lock, so its bitmap may turn out full;
	// the search then moves on, trying each group at most once.
	for (unsigned long tries = 0; tries < sbi->s_groups_count; tries++) {
		brelse(bitmap);
		bitmap = read_inode_bitmap(sb, (unsigned long)group);
		if (!bitmap) {
			err = -EIO;
			goto fail;
		}
		unsigned long bit = 0;
		bool got = false;
		while ((bit = find_next_zero_bit((unsigned long *)bitmap->data, sbi->s_inodes_per_group, bit)) <
		       sbi->s_inodes_per_group) {
			// The search and the claim are separate steps. If another CPU sets the bit in between,
			// the atomic test fails and the search resumes one bit further.
			if (!test_and_set_bit(bit, (unsigned long *)bitmap->data)) {
				got = true;
				break;
			}
			bit++;
		}
		if (got) {
			// Inode numbers start at 1: bit 10 of group 2 with 8192 per group is 10 + 16384 + 1 =
			// 16395. That leaves 0 free to mean that nothing was found.
			ino = bit + (unsigned long)group * sbi->s_inodes_per_group + 1;
			break;
		}
		if ((unsigned long)++group >= sbi->s_groups_count)
			group = 0;
	}
	if (!ino)
		goto fail;
	mark_buffer_dirty(bitmap);
	if (sb->s_flags & MS_SYNCHRONOUS)
		(void)sync_dirty_buffer(bitmap);
	brelse(bitmap);
	// Cleared so that the brelse at fail does not drop the same reference twice.
	bitmap = nullptr;
	if (ino < (unsigned long)sbi->s_first_ino || ino > sbi->s_es->inodes_count) {
		ext2_error(sb, "ext2_new_inode", "reserved inode or inode > inodes count - block_group = %d,inode=%lu",
			   (int)group, ino);
		err = -EIO;
		goto fail;
	}
	{
		struct buffer_head *gdp_bh;
		struct ext3_disk_group *gd = ext2_get_group_desc(sb, (unsigned long)group, &gdp_bh);
		if (!gd) {
			err = -EIO;
			goto fail;
		}
		percpu_counter_dec(&sbi->s_freeinodes_counter);
		if (S_ISDIR(mode))
			percpu_counter_inc(&sbi->s_dirs_counter);
		// The group lock covers the descriptor's counts and s_debts. The debt rises with each new
		// directory and falls with each other inode, which is how find_group_orlov notices a group
		// filling up with directories alone.
		spin_lock(ext2_group_lock(sbi, (unsigned long)group));
		gd->free_inodes_count--;
		if (S_ISDIR(mode)) {
			if (sbi->s_debts[group] < 255)
				sbi->s_debts[group]++;
			gd->used_dirs_count++;
		} else if (sbi->s_debts[group]) {
			sbi->s_debts[group]--;
		}
		spin_unlock(ext2_group_lock(sbi, (unsigned long)group));
		sb->s_dirt = 1;
		mark_buffer_dirty(gdp_bh);
	}
	inode->i_uid = current->fsuid;
	if (sbi->s_mount_opt & opt_grpid) {
		inode->i_gid = dir->i_gid;
	} else if (dir->i_mode & S_ISGID) {
		inode->i_gid = dir->i_gid;
		if (S_ISDIR(mode))
			mode |= S_ISGID;
	} else {
		inode->i_gid = current->fsgid;
	}
	inode->i_mode = (unsigned short)mode;
	inode->i_ino = ino;
	inode->i_blocks = 0;
	inode->i_mtime = inode->i_atime = inode->i_ctime = {(long)get_seconds(), 0};
	memset(ei->i_data, 0, sizeof(ei->i_data));
	ei->i_flags = EXT2_I(dir)->i_flags & ~EXT2_INDEX_FL;
	// Either flag would also make ext2_truncate return early and keep the link's blocks.
	if (S_ISLNK(mode))
		ei->i_flags &= ~(EXT3_IMMUTABLE_FL | EXT3_APPEND_FL);
	if (!S_ISDIR(mode))
		ei->i_flags &= ~EXT2_DIRSYNC_FL;
	ei->i_faddr = 0;
	ei->i_frag_no = 0;
	ei->i_frag_size = 0;
	ei->i_file_acl = 0;
	ei->i_dir_acl = 0;
	ei->i_dtime = 0;
	ei->i_block_alloc_info = nullptr;
	ei->i_block_group = (u32)group;
	ei->i_dir_start_lookup = 0;
	ei->i_state = EXT2_STATE_NEW;
	// Derives the VFS flags from i_flags, so it has to follow the masking above.
	ext2_set_inode_flags(inode);
	spin_lock(&sbi->s_next_gen_lock);
	inode->i_generation = sbi->s_next_generation++;
	spin_unlock(&sbi->s_next_gen_lock);
	// The hash is keyed by inode number, so i_ino must be set by now.
	insert_inode_hash(inode);
	mark_inode_dirty(inode);
	return inode;
fail:
	brelse(bitmap);
	// For a bad inode ext2_delete_inode stops after clear_inode, so a half-built one does not
	// reach ext2_free_inode.
	make_bad_inode(inode);
	iput(inode);
	return (struct inode *)ERR_PTR(err);
}

void ext2_free_inode(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	struct ext2_mount_info *sbi = EXT2_SB(sb);
	// Number and type are saved first because the inode is not touched again after clear_inode.
	unsigned long ino = inode->i_ino;
	bool is_dir = S_ISDIR(inode->i_mode);
	if (!is_bad_inode(inode))
		ext2_xattr_delete_inode(inode);
	// Must come before the bitmap bit is cleared; otherwise a new file could get this number while
	// the old inode is still in memory.
	clear_inode(inode);
	if (ino < (unsigned long)sbi->s_first_ino || ino > sbi->s_es->inodes_count) {
		ext2_error(sb, "ext2_free_inode", "reserved or nonexistent inode %lu", ino);
		return;
	}
	// The reverse of the numbering in ext2_new_inode: 16395 gives 16394 / 8192 = group 2, bit 10.
	unsigned long group = (ino - 1) / sbi->s_inodes_per_group, bit = (ino - 1) % sbi->s_inodes_per_group;
	struct buffer_head *bitmap = read_inode_bitmap(sb, group);
	if (!bitmap)
		return;
	// If the bit was already clear the counts stay as they are, so a double free cannot raise them
	// twice.
	if (!test_and_clear_bit(bit, (unsigned long *)bitmap->data)) {
		ext2_error(sb, "ext2_free_inode", "bit already cleared for inode %lu", ino);
	} else {
		struct buffer_head *gdp_bh;
		struct ext3_disk_group *gd = ext2_get_group_desc(sb, group, &gdp_bh);
		if (!gd) {
			ext2_error(sb, "ext2_release_inode", "can't get descriptor for group %d", (int)group);
		} else {
			spin_lock(ext2_group_lock(sbi, group));
			gd->free_inodes_count++;
			if (is_dir)
				gd->used_dirs_count--;
			spin_unlock(ext2_group_lock(sbi, group));
			percpu_counter_inc(&sbi->s_freeinodes_counter);
			if (is_dir)
				percpu_counter_dec(&sbi->s_dirs_counter);
			sb->s_dirt = 1;
			mark_buffer_dirty(gdp_bh);
		}
	}
	mark_buffer_dirty(bitmap);
	if (sb->s_flags & MS_SYNCHRONOUS)
		(void)sync_dirty_buffer(bitmap);
	brelse(bitmap);
}
