// Inode allocation: the group a new inode goes to (directories spread,
// other inodes near their parent), its bit and record, freeing, and the
// checked fetch of orphan-list entries at mount.
#include <quarn/bitops.h>
#include <quarn/buffer_head.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/identity.h>
#include <quarn/jbd.h>
#include <quarn/printk.h>
#include <quarn/random.h>
#include <quarn/sched.h>
#include <quarn/stat.h>
#include <quarn/string.h>
#include <quarn/time.h>

#include "ext3_internal.h"

namespace {

// Descriptor counts change under one of EXT3_GROUP_LOCKS spinlocks chosen by group number. Groups
// whose numbers differ by a multiple of EXT3_GROUP_LOCKS share a lock, so code holding one group's
// lock must not take another's. The pick functions below read the counts without it, so the group
// they return is only a hint.
spinlock_t *group_lock(struct ext3_fs_info *sbi, unsigned long group)
{
	return &sbi->s_group_lock[group % EXT3_GROUP_LOCKS];
}

// Among groups with at least the average number of free inodes, the one with the most free blocks
// wins, and a tie keeps the lower number. With 100, 10, 90 and 0 free inodes the average is 50, so
// groups 0 and 2 compete; with 500 and 800 free blocks, group 2 is returned. The result is -1 when
// no group qualifies.
long ext3_pick_group_spread(struct super_block *sb)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	unsigned long n = sbi->s_groups_count;
	s64 avefreei = percpu_counter_read_positive(&sbi->s_freeinodes_counter) / (s64)n;
	long best = -1;
	for (unsigned long g = 0; g < n; g++) {
		struct ext3_disk_group *d = ext3_get_group_desc(sb, g, nullptr);
		if (!d || !d->free_inodes_count || d->free_inodes_count < avefreei)
			continue;
		struct ext3_disk_group *b = best >= 0 ? ext3_get_group_desc(sb, (unsigned long)best, nullptr) : nullptr;
		if (!b || d->free_blocks_count > b->free_blocks_count)
			best = (long)g;
	}
	return best;
}

// A directory made in the root or in a parent flagged EXT3_TOPDIR_FL goes to the group with the
// fewest directories, which spreads unrelated trees. Any other directory takes the first group,
// from the parent's onward, that is not too crowded. Both searches end in the fallback when no
// group meets their limits.
long ext3_pick_group_orlov(struct super_block *sb, struct inode *parent)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	unsigned long n = sbi->s_groups_count, ipg = sbi->s_inodes_per_group, bpg = sbi->s_blocks_per_group;
	unsigned long pgroup = EXT3_I(parent)->i_block_group;
	s64 freei = percpu_counter_read_positive(&sbi->s_freeinodes_counter);
	s64 freeb = percpu_counter_read_positive(&sbi->s_freeblocks_counter);
	s64 avefreei = freei / (s64)n, avefreeb = freeb / (s64)n;
	s64 ndirs = percpu_counter_read_positive(&sbi->s_dirs_counter);

	if (parent == sb->s_root->d_inode || (EXT3_I(parent)->i_flags & EXT3_TOPDIR_FL)) {
		u32 r = random32();
		// Only a strictly lower directory count replaces the best group so far, so with a fixed
		// start equal groups would keep losing to the same one.
		unsigned long start = r % n;
		long best = -1;
		s64 best_ndir = (s64)ipg;
		for (unsigned long i = 0; i < n; i++) {
			unsigned long g = (start + i) % n;
			struct ext3_disk_group *d = ext3_get_group_desc(sb, g, nullptr);
			if (!d || !d->free_inodes_count || d->used_dirs_count >= best_ndir ||
			    d->free_inodes_count < avefreei || d->free_blocks_count < avefreeb)
				continue;
			best = (long)g;
			best_ndir = d->used_dirs_count;
		}
		if (best >= 0)
			return best;
		goto fallback;
	}
	{
		// With 400 directories in 10 groups of 8192 inodes, a group must hold fewer than 40 + 512
		// = 552 directories. An average of 4000 free inodes gives a floor of 4000 - 2048 = 1952.
		// The casts keep the subtractions signed: a floor may go below zero, and then it excludes
		// no group.
		s64 max_dirs = ndirs / (s64)n + (s64)(ipg / 16);
		s64 min_inodes = avefreei - (s64)(ipg / 4), min_blocks = avefreeb - (s64)(bpg / 4);
		for (unsigned long i = 0; i < n; i++) {
			unsigned long g = (pgroup + i) % n;
			struct ext3_disk_group *d = ext3_get_group_desc(sb, g, nullptr);
			if (!d || !d->free_inodes_count || d->used_dirs_count >= max_dirs ||
			    d->free_inodes_count < min_inodes || d->free_blocks_count < min_blocks)
				continue;
			return (long)g;
		}
	}
fallback:
	// The first pass wants an average share of free inodes, and the second, with the average set
	// to zero, takes any group that has one. The average comes from approximate counters, so it
	// can be higher than what any group really has.
	for (;;) {
		for (unsigned long i = 0; i < n; i++) {
			unsigned long g = (pgroup + i) % n;
			struct ext3_disk_group *d = ext3_get_group_desc(sb, g, nullptr);
			if (d && d->free_inodes_count && d->free_inodes_count >= avefreei)
				return (long)g;
		}
		if (!avefreei)
			return -1;
		avefreei = 0;
	}
}

// Tries the parent's group, then a few hashed groups, both needing a free inode and a free block,
// and last any group with a free inode.
long ext3_pick_group_near_parent(struct super_block *sb, struct inode *parent)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	unsigned long n = sbi->s_groups_count, p = EXT3_I(parent)->i_block_group;
	struct ext3_disk_group *d = ext3_get_group_desc(sb, p, nullptr);
	if (d && d->free_inodes_count && d->free_blocks_count)
		return (long)p;
	// Mixing in the parent's inode number sends the overflow of different directories in one group
	// to different places. The step doubles each time: with 8 groups, parent group 2 and parent
	// inode 13, the start is 15 % 8 = 7 and the groups probed are 0, 2 and 6.
	unsigned long g = (p + parent->i_ino) % n;
	for (unsigned long i = 1; i < n; i <<= 1) {
		g += i;
		if (g >= n)
			g -= n;
		d = ext3_get_group_desc(sb, g, nullptr);
		if (d && d->free_inodes_count && d->free_blocks_count)
			return (long)g;
	}
	// The increment comes before the test, so the parent's group is looked at last; it may still
	// have inodes though it has no blocks.
	g = p;
	for (unsigned long i = 0; i < n; i++) {
		if (++g >= n)
			g = 0;
		d = ext3_get_group_desc(sb, g, nullptr);
		if (d && d->free_inodes_count)
			return (long)g;
	}
	return -1;
}

} // namespace

// Yields between groups: a large filesystem has many thousands.
unsigned long ext3_sum_free_inodes(struct super_block *sb)
{
	unsigned long sum = 0;
	for (unsigned long g = 0; g < EXT3_SB(sb)->s_groups_count; g++) {
		if (const struct ext3_disk_group *d = ext3_get_group_desc(sb, g, nullptr))
			sum += ext3_le16(d->free_inodes_count);
		cond_resched();
	}
	return sum;
}

// Walks the descriptors themselves, where s_dirs_counter gives only a quick approximate figure.
unsigned long ext3_sum_dirs(struct super_block *sb)
{
	unsigned long sum = 0;
	for (unsigned long g = 0; g < EXT3_SB(sb)->s_groups_count; g++)
		if (const struct ext3_disk_group *d = ext3_get_group_desc(sb, g, nullptr))
			sum += ext3_le16(d->used_dirs_count);
	return sum;
}

// The caller owns the returned buffer reference and must brelse it. Null means either a missing
// descriptor or a failed read, and only the failed read is reported here.
struct buffer_head *read_inode_bitmap(struct super_block *sb, unsigned long group)
{
	struct ext3_disk_group *gd = ext3_get_group_desc(sb, group, nullptr);
	if (!gd)
		return nullptr;
	struct buffer_head *bh = __bread(sb->s_bdev, gd->inode_bitmap, sb->s_blocksize);
	if (!bh)
		ext3_report_error(sb, "read_inode_bitmap", "Cannot read inode bitmap - block_group = %lu, inode_bitmap = %u",
				  group, gd->inode_bitmap);
	return bh;
}

// Needs a running handle, since the bitmap, descriptor and inode record are all changed under it.
// Returns the hashed inode or an ERR_PTR, never null. A parent without links is already deleted
// and is refused with -EPERM.
struct inode *ext3_new_inode(struct journal_handle *handle, struct inode *dir, int mode)
{
	if (!dir || !dir->i_nlink)
		return (struct inode *)ERR_PTR(-EPERM);
	struct super_block *sb = dir->i_sb;
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	struct inode *inode = new_inode(sb);
	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);
	struct ext3_incore_inode *ei = EXT3_I(inode);
	struct buffer_head *bitmap = nullptr, *gd_bh = nullptr;
	struct ext3_disk_group *gdp = nullptr;
	unsigned long ino = 0;
	int err = -ENOSPC;
	long group;

	if (S_ISDIR(mode))
		group = (sbi->s_mount_options & EXT3_MOUNT_OLDALLOC) ? ext3_pick_group_spread(sb) : ext3_pick_group_orlov(sb, dir);
	else
		group = ext3_pick_group_near_parent(sb, dir);
	if (group < 0)
		goto fail;
	// The picked group may have filled up since it was chosen, so the search moves on through the
	// following groups, wrapping at the end, and visits each at most once.
	for (unsigned long i = 0; i < sbi->s_groups_count; i++) {
		err = -EIO;
		gdp = ext3_get_group_desc(sb, (unsigned long)group, &gd_bh);
		if (!gdp)
			goto fail;
		brelse(bitmap);
		bitmap = read_inode_bitmap(sb, (unsigned long)group);
		if (!bitmap)
			goto fail;
		unsigned long bit = 0;
		for (;;) {
			bit = find_next_zero_bit((const unsigned long *)bitmap->data, sbi->s_inodes_per_group, bit);
			if (bit >= sbi->s_inodes_per_group)
				break;
			// The journal must be given the buffer before the bit changes. This also sets err to
			// 0, which is why -ENOSPC is assigned again after the loop.
			err = __ext3_journal_get_write_access("ext3_new_inode", handle, bitmap);
			if (err)
				goto fail;
			// Another task can take the bit between the search and this point. The atomic test
			// decides who owns it; the loser hands back its journal access and searches on from
			// the next bit.
			if (!test_and_set_bit(bit, (unsigned long *)bitmap->data)) {
				err = __ext3_journal_dirty_metadata("ext3_new_inode", handle, bitmap);
				if (err)
					goto fail;
				// Inode numbers start at 1. With 8192 inodes per group, bit 10 of group 2 is inode
				// 10 + 16384 + 1 = 16395; ext3_free_inode reverses this by subtracting 1 before
				// dividing.
				ino = bit + (unsigned long)group * sbi->s_inodes_per_group + 1;
				goto got;
			}
			journal_release_buffer(handle, bitmap);
			bit++;
		}
		if (++group == (long)sbi->s_groups_count)
			group = 0;
	}
	err = -ENOSPC;
	goto fail;

got:
	// A damaged bitmap can show a reserved inode as free, or a bit past the last inode, so the
	// number is checked before any count changes.
	if (ino < (unsigned long)sbi->s_first_ino || ino > sbi->s_es->inodes_count) {
		ext3_report_error(sb, "ext3_new_inode", "reserved inode or inode > inodes count - block_group = %ld, inode=%lu",
				  group, ino);
		err = -EIO;
		goto fail;
	}
	err = __ext3_journal_get_write_access("ext3_new_inode", handle, gd_bh);
	if (err)
		goto fail;
	spin_lock(group_lock(sbi, (unsigned long)group));
	gdp->free_inodes_count = (u16)(gdp->free_inodes_count - 1);
	if (S_ISDIR(mode))
		gdp->used_dirs_count = (u16)(gdp->used_dirs_count + 1);
	spin_unlock(group_lock(sbi, (unsigned long)group));
	err = __ext3_journal_dirty_metadata("ext3_new_inode", handle, gd_bh);
	if (err)
		goto fail;
	percpu_counter_dec(&sbi->s_freeinodes_counter);
	if (S_ISDIR(mode))
		percpu_counter_inc(&sbi->s_dirs_counter);
	sb->s_dirt = 1;

	inode->i_uid = current->fsuid;
	// Under the GRPID mount option the group is inherited without passing on S_ISGID. In the
	// S_ISGID case a new directory gets the bit too, so mode must be final before it is stored in
	// i_mode.
	if (sbi->s_mount_options & EXT3_MOUNT_GRPID) {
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
	ei->i_dir_acl = 0;
	ei->i_dtime = 0;
	ei->i_file_acl = 0;
	ei->i_disksize = 0;
	// EXT3_INDEX_FL describes how the parent's own entries are laid out, so a new inode must not
	// inherit it.
	ei->i_flags = EXT3_I(dir)->i_flags & ~EXT3_INDEX_FL;
	if (S_ISLNK(mode))
		ei->i_flags &= ~(EXT3_IMMUTABLE_FL | EXT3_APPEND_FL);
	if (!S_ISDIR(mode))
		ei->i_flags &= ~EXT3_DIRSYNC_FL;
	ei->i_block_alloc_info = nullptr;
	ei->i_block_group = (u32)group;
	// Must run after i_flags is settled and before the test below, which reads the VFS bits 0x1
	// and 0x40 that flag_map derives from EXT3_SYNC_FL and EXT3_DIRSYNC_FL.
	ext3_flags_to_vfs(inode);
	if ((sb->s_flags & (0x10 | 0x80)) || (inode->i_flags & (0x1 | 0x40)))
		handle->h_sync = 1;
	insert_inode_hash(inode);
	spin_lock(&sbi->s_next_gen_lock);
	inode->i_generation = sbi->s_next_generation++;
	spin_unlock(&sbi->s_next_gen_lock);
	// Makes ext3_do_update_inode zero the whole record first, so nothing of the inode that last
	// used the slot survives.
	ei->i_state = EXT3_STATE_NEW;
	ei->i_extra_isize = sbi->s_inode_size > (int)EXT3_GOOD_OLD_INODE_SIZE ? 4 : 0;
	err = ext3_mark_inode_changed(handle, inode);
	// The inode is hashed by now, so this failure has its own exit. With i_nlink at zero, the
	// final iput deletes the inode instead of keeping it cached.
	if (err) {
		ext3_report_errno(sb, "ext3_new_inode", err);
		inode->i_flags |= 0x20;
		inode->i_nlink = 0;
		iput(inode);
		brelse(bitmap);
		return (struct inode *)ERR_PTR(err);
	}
	brelse(bitmap);
	return inode;

fail:
	// A full filesystem is an ordinary result for the caller, not an error to report.
	if (err != -ENOSPC)
		ext3_report_errno(sb, "ext3_new_inode", err);
	// Nothing of it is on disk: dropping it must free nothing.
	make_bad_inode(inode);
	iput(inode);
	brelse(bitmap);
	return (struct inode *)ERR_PTR(err);
}

// Works only on an inode with no links and no other user; otherwise it logs and leaves everything
// as it was.
void ext3_free_inode(struct journal_handle *handle, struct inode *inode)
{
	if (atomic_read(&inode->i_count) > 1) {
		printk("ext3_free_inode: inode has count=%d\n", atomic_read(&inode->i_count));
		return;
	}
	if (inode->i_nlink) {
		printk("ext3_free_inode: inode has nlink=%d\n", inode->i_nlink);
		return;
	}
	struct super_block *sb = inode->i_sb;
	if (!sb) {
		printk("ext3_free_inode: inode on nonexistent device\n");
		return;
	}
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	// The number and type are saved here because they are needed after clear_inode has ended the
	// inode's life.
	unsigned long ino = inode->i_ino;
	bool is_dir = S_ISDIR(inode->i_mode);
	// Attributes and in-memory state go before the bit is cleared: once it is clear,
	// ext3_new_inode may hand out the same number.
	ext3_xattr_delete_inode(handle, inode);
	clear_inode(inode);
	if (ino < (unsigned long)sbi->s_first_ino || ino > sbi->s_es->inodes_count) {
		ext3_report_error(sb, "ext3_free_inode", "reserved or nonexistent inode %lu", ino);
		return;
	}
	unsigned long group = (ino - 1) / sbi->s_inodes_per_group, bit = (ino - 1) % sbi->s_inodes_per_group;
	struct buffer_head *bitmap = read_inode_bitmap(sb, group);
	if (!bitmap)
		return;
	int err = __ext3_journal_get_write_access("ext3_free_inode", handle, bitmap);
	if (!err) {
		// If the bit was already clear, the counts stay untouched, since raising them again would
		// count one inode as free twice.
		if (!test_and_clear_bit(bit, (unsigned long *)bitmap->data)) {
			ext3_report_error(sb, "ext3_free_inode", "bit already cleared for inode %lu", ino);
		} else {
			struct buffer_head *gd_bh;
			struct ext3_disk_group *gdp = ext3_get_group_desc(sb, group, &gd_bh);
			if (gdp)
				err = __ext3_journal_get_write_access("ext3_free_inode", handle, gd_bh);
			if (gdp && !err) {
				spin_lock(group_lock(sbi, group));
				gdp->free_inodes_count = (u16)(gdp->free_inodes_count + 1);
				if (is_dir)
					gdp->used_dirs_count = (u16)(gdp->used_dirs_count - 1);
				spin_unlock(group_lock(sbi, group));
				percpu_counter_inc(&sbi->s_freeinodes_counter);
				if (is_dir)
					percpu_counter_dec(&sbi->s_dirs_counter);
				err = __ext3_journal_dirty_metadata("ext3_free_inode", handle, gd_bh);
			}
		}
		// Runs even after a descriptor error, and err keeps the earlier failure if there was one.
		if (int e = __ext3_journal_dirty_metadata("ext3_free_inode", handle, bitmap); !err)
			err = e;
	}
	brelse(bitmap);
	sb->s_dirt = 1;
	if (err)
		ext3_report_errno(sb, "ext3_free_inode", err);
}

// Returns a referenced inode that the caller must iput, or an ERR_PTR.
struct inode *ext3_orphan_get(struct super_block *sb, unsigned long ino)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	unsigned long max_ino = sbi->s_es->inodes_count;
	// Zero has to be refused before the arithmetic below, where ino - 1 would wrap to a huge group
	// number.
	if (ino > max_ino || ino < 1) {
		ext3_report_warning(sb, "ext3_orphan_get", "bad orphan ino %lu!  e2fsck was run?", ino);
		return (struct inode *)ERR_PTR(-EIO);
	}
	unsigned long group = (ino - 1) / sbi->s_inodes_per_group;
	int bit = (int)((ino - 1) % sbi->s_inodes_per_group);
	struct buffer_head *bitmap = read_inode_bitmap(sb, group);
	if (!bitmap) {
		ext3_report_warning(sb, "ext3_orphan_get", "inode bitmap error for orphan %lu", ino);
		return (struct inode *)ERR_PTR(-EIO);
	}
	int set = test_bit((unsigned long)bit, (const unsigned long *)bitmap->data);
	struct inode *inode = nullptr;
	int err = -EIO;
	if (set) {
		// Unlinked inodes load only while EXT3_ORPHAN_FS is set in s_state_bits; otherwise this
		// gives -ESTALE, which is passed on. An inode that still has links belongs on the list
		// only for an unfinished truncate, hence the ext3_truncatable test.
		inode = ext3_load_inode(sb, ino);
		if (IS_ERR(inode)) {
			err = (int)PTR_ERR(inode);
			inode = nullptr;
		} else if ((inode->i_nlink && !ext3_truncatable(inode)) ||
			   ext3_next_orphan(inode) > max_ino) {
			// bad: fall through to the report
		} else {
			brelse(bitmap);
			return inode;
		}
	}
	ext3_report_warning(sb, "ext3_orphan_get", "bad orphan inode %lu!  e2fsck was run?", ino);
	printk(KERN_NOTICE "ext3_test_bit(bit=%d, block=%llu) = %d\n", bit, (unsigned long long)bitmap->blocknr,
	       set ? -1 : 0);
	printk(KERN_NOTICE "inode=%p\n", inode);
	if (inode) {
		printk(KERN_NOTICE "is_bad_inode(inode)=%d\n", is_bad_inode(inode));
		printk(KERN_NOTICE "NEXT_ORPHAN(inode)=%u\n", ext3_next_orphan(inode));
		printk(KERN_NOTICE "max_ino=%lu\n", max_ino);
		printk(KERN_NOTICE "i_nlink=%u\n", inode->i_nlink);
		// Dropping it must free none of what its record claims.
		if (!inode->i_nlink)
			inode->i_blocks = 0;
		// With i_blocks at zero, ext3_delete_inode skips ext3_truncate, so the blocks named in a
		// doubtful record are left alone.
		iput(inode);
	}
	brelse(bitmap);
	return (struct inode *)ERR_PTR(err);
}
