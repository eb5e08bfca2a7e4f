// Online growth: finishing the last block group, adding whole groups
// (with descriptor blocks reserved in advance by the resize inode), and
// rewriting the superblock and descriptor backups after either.
#include <quarn/bitops.h>
#include <quarn/buffer_head.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/jbd.h>
#include <quarn/printk.h>
#include <quarn/rcupdate.h>
#include <quarn/slab.h>
#include <quarn/string.h>

#include "ext3_internal.h"

namespace {

// Grows a mounted filesystem, either by filling up its last block group or by adding one new group
// at the end. ext3_group_add first has the new group's blocks prepared in a transaction of their
// own, while the group is still past s_groups_count, and then makes it visible in a second one
// that updates descriptor, superblock and counters. A group that opens a new descriptor block
// takes that block from those the resize inode holds in reserve. Both entry points start the
// journal handle before taking s_resize_lock, recheck under the lock what they read earlier, and
// refresh the backups only after the main transaction has ended.
constexpr int EXT3_MAX_TRANS_DATA = 64;

// Block numbers on disk take four bytes: a 1024-byte block holds 256 of them, a 4096-byte block
// 1024.
unsigned long addr_per_block(struct super_block *sb) { return sb->s_blocksize / 4; }

// Copies data over the same block of each backup group, blk_off being the primary's block number.
// With 8192 blocks per group, a primary at block 2 has its copy for group 3 at 24578. It returns
// nothing: the resize has already happened, so a failure here only marks the filesystem for
// checking.
void update_backups(struct super_block *sb, u64 blk_off, const char *data, unsigned size)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	// Read after the resize, so a group just added is included if it is one that keeps backups.
	unsigned long last = sbi->s_groups_count;
	unsigned three = 1, five = 5, seven = 7;
	unsigned long group = 1;
	int err = 0;
	struct journal_handle *handle = ext3_journal_start_sb(sb, EXT3_MAX_TRANS_DATA);
	if (IS_ERR(handle)) {
		err = (int)PTR_ERR(handle);
		goto exit_err;
	}
	while ((group = ext3_next_backup_group(sbi, &three, &five, &seven)) < last) {
		// journal_extend returns nonzero if it could not add credits; only then is the handle
		// restarted, which moves the remaining backups into a later transaction.
		if (handle->h_buffer_credits == 0 && journal_extend(handle, EXT3_MAX_TRANS_DATA) &&
		    (err = journal_restart(handle, EXT3_MAX_TRANS_DATA)))
			break;
		u64 block = (u64)group * sbi->s_blocks_per_group + blk_off;
		// The block is not read from disk, because all of it is overwritten: data first, then
		// zeros up to the block's end.
		struct buffer_head *bh = __getblk(sb->s_bdev, block, sb->s_blocksize);
		if (!bh) {
			err = -EIO;
			break;
		}
		err = __ext3_journal_get_write_access("update_backups", handle, bh);
		if (err) {
			brelse(bh);
			break;
		}
		lock_buffer(bh);
		memcpy(bh->data, data, size);
		if (size < sb->s_blocksize)
			memset(bh->data + size, 0, sb->s_blocksize - size);
		set_buffer_uptodate(bh);
		unlock_buffer(bh);
		(void)__ext3_journal_dirty_metadata("update_backups", handle, bh);
		brelse(bh);
	}
	// The handle is ended after a failed loop too, and its own error counts only if there was none
	// before.
	if (int e = ext3_journal_end("update_backups", handle); !err)
		err = e;
exit_err:
	if (err) {
		ext3_report_warning(sb, "update_backups",
				    "can't update backup for group %lu (err %d), forcing fsck on next reboot", group, err);
		// Clears the valid bit both in memory and in the superblock buffer, and dirties that
		// buffer directly, as there may be no usable handle at this point.
		sbi->s_state_bits &= ~EXT3_VALID_FS;
		sbi->s_es->state &= (u16)~EXT3_VALID_FS;
		mark_buffer_dirty(sbi->s_sbh);
	}
}

// The number of backups a reserved descriptor block lists, each where the
// backup groups put it; never reads past the block.
int verify_reserved_gdb(struct super_block *sb, struct buffer_head *primary)
{
	// The list holds one block number per backup group, in the order ext3_next_backup_group gives
	// them. For reserved block 5, with 8192 blocks per group and backups in groups 1, 3 and 5, it
	// must read 8197, 24581, 40965.
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	const u64 blk = primary->blocknr;
	const u32 *p = (const u32 *)primary->data;
	unsigned three = 1, five = 5, seven = 7;
	unsigned long grp;
	int count = 0;
	while ((grp = ext3_next_backup_group(sbi, &three, &five, &seven)) < sbi->s_groups_count) {
		// Tested before p[count] is read. A list that is exactly full still passes and returns
		// addr_per_block, so a caller wanting to append has to check for that.
		if ((unsigned long)count == addr_per_block(sb))
			return -EFBIG;
		u64 want = (u64)grp * sbi->s_blocks_per_group + blk;
		if (ext3_le32(p[count]) != want) {
			ext3_report_warning(sb, "verify_reserved_gdb", "reserved GDT %lu missing grp %d (%lu)",
					    (unsigned long)blk, (int)grp, (unsigned long)want);
			return -EINVAL;
		}
		count++;
	}
	return count;
}

// Zeroed without reading: its old contents mean nothing.
struct buffer_head *bclean(struct journal_handle *handle, struct super_block *sb, u64 blk)
{
	// On success the caller owns a reference and has write access in the handle, but must still
	// mark the buffer dirty and release it. Failures come back as ERR_PTR, never as null.
	struct buffer_head *bh = __getblk(sb->s_bdev, blk, sb->s_blocksize);
	if (!bh)
		return (struct buffer_head *)ERR_PTR(-EIO);
	if (int err = __ext3_journal_get_write_access("bclean", handle, bh); err) {
		brelse(bh);
		return (struct buffer_head *)ERR_PTR(err);
	}
	lock_buffer(bh);
	memset(bh->data, 0, sb->s_blocksize);
	set_buffer_uptodate(bh);
	unlock_buffer(bh);
	return bh;
}

// Makes sure the handle has at least thresh credits, keeping bh writable under it. Callers use it
// before each further block, since a group's inode table alone can outgrow one transaction.
int extend_or_restart_transaction(struct journal_handle *handle, int thresh, struct buffer_head *bh)
{
	if (handle->h_buffer_credits >= thresh)
		return 0;
	int err = journal_extend(handle, EXT3_MAX_TRANS_DATA);
	// Zero means the transaction grew and negative is an error; a positive result means it cannot
	// grow, and the handle must be restarted.
	if (err <= 0)
		return err;
	if ((err = journal_restart(handle, EXT3_MAX_TRANS_DATA)))
		return err;
	// After a restart the handle belongs to a new transaction, where the write access gained
	// earlier for bh no longer holds.
	return __ext3_journal_get_write_access("extend_or_restart_transaction", handle, bh);
}

// The bit is the block's distance from the first block of its group, not its block number.
void set_group_bit(struct buffer_head *bitmap, u64 bit) { __set_bit((unsigned long)bit, (unsigned long *)bitmap->data); }

// A new group with backups: its reserved descriptor blocks join the lists
// the reserved primary blocks keep. One word in each of them can take more
// credits than a whole transaction may hold with small journals, so the
// words go in before the group exists, renewing credits as they go: past
// the backups below the groups count they are read by nobody, and adding
// the group again writes the same words.
int reserve_backup_gdb(struct journal_handle *handle, struct super_block *sb, struct inode *inode,
		       struct ext3_new_group_data *input)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	// The caller makes sure this is not zero and that the resize inode was loaded.
	const unsigned long reserved_gdb = sbi->s_es->reserved_gdt_blocks;
	const unsigned long apb = addr_per_block(sb);
	struct reserved {
		struct buffer_head *bh;
		int listed;
	};
	auto *primary = (struct reserved *)kmalloc(reserved_gdb * sizeof(struct reserved), GFP_KERNEL);
	if (!primary)
		return -ENOMEM;
	int err = 0;
	unsigned long res = 0;
	struct buffer_head *dind = __bread(sb->s_bdev, EXT3_I(inode)->i_data[EXT3_DIND_BLOCK], sb->s_blocksize);
	if (!dind) {
		err = -EIO;
		goto exit_free;
	}
	{
		// The reserved blocks follow the descriptor blocks in use. With the superblock at block 1
		// and one descriptor block at 2, the first reserved block is 3, and entry 1 of the
		// double-indirect block must point to it.
		u64 blk = sbi->s_sbh->blocknr + 1 + sbi->s_gdb_count;
		const u32 *entries = (const u32 *)dind->data;
		unsigned long index = sbi->s_gdb_count % apb;
		// This pass reads and checks every reserved block before the next one changes any, so a
		// bad list is found with nothing written. res counts the buffers held in primary, which is
		// what the cleanup releases.
		for (; res < reserved_gdb; res++, blk++) {
			if (ext3_le32(entries[index]) != blk) {
				ext3_report_warning(sb, "reserve_backup_gdb", "reserved block %lu not at offset %ld",
						    (unsigned long)blk, (long)index);
				err = -EINVAL;
				goto exit_bh;
			}
			primary[res].bh = __bread(sb->s_bdev, blk, sb->s_blocksize);
			if (!primary[res].bh) {
				err = -EIO;
				goto exit_bh;
			}
			int listed = verify_reserved_gdb(sb, primary[res].bh);
			// A full list has no room for this group's copy.
			if (listed >= 0 && (unsigned long)listed == apb)
				listed = -EFBIG;
			if (listed < 0) {
				// res has not been advanced for this buffer, so the cleanup loop would miss it.
				brelse(primary[res].bh);
				err = listed;
				goto exit_bh;
			}
			primary[res].listed = listed;
			// The slot for a descriptor block is its number modulo the entries in a block, so it
			// wraps to the start.
			if (++index == apb)
				index = 0;
		}
	}
	for (unsigned long i = 0; i < reserved_gdb && !err; i++) {
		if (handle->h_buffer_credits < 1 && journal_extend(handle, EXT3_MAX_TRANS_DATA) &&
		    (err = journal_restart(handle, EXT3_MAX_TRANS_DATA)))
			break;
		struct buffer_head *bh = primary[i].bh;
		if ((err = __ext3_journal_get_write_access("reserve_backup_gdb", handle, bh)))
			break;
		u32 *data = (u32 *)bh->data;
		// Goes into the first slot after the backups already counted. Adding group 5 when groups 1
		// and 3 are listed fills slot 2; for reserved block 5 and 8192 blocks per group the word
		// is 40965.
		data[primary[i].listed] = ext3_le32((u32)((u64)input->group * sbi->s_blocks_per_group + bh->blocknr));
		err = __ext3_journal_dirty_metadata("reserve_backup_gdb", handle, bh);
	}
exit_bh:
	while (res > 0)
		brelse(primary[--res].bh);
	brelse(dind);
exit_free:
	kfree(primary);
	return err;
}

// The new group's bitmaps, its copies of the descriptor table, its zeroed
// reserved descriptor blocks and inode table, before the group is visible.
int setup_new_group_blocks(struct super_block *sb, struct ext3_new_group_data *input, struct inode *resize_inode)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	// First block of the new group; the bitmap bits below are counted from here.
	const u64 start = (u64)input->group * sbi->s_blocks_per_group + sbi->s_es->first_data_block;
	const bool has_super = ext3_group_has_super_copy(sbi, input->group);
	const unsigned long reserved_gdb = has_super ? sbi->s_es->reserved_gdt_blocks : 0;
	const unsigned long gdblocks = ext3_group_desc_blocks(sbi, input->group);
	struct journal_handle *handle = ext3_journal_start_sb(sb, EXT3_MAX_TRANS_DATA);
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);
	int err = 0;
	struct buffer_head *bh = nullptr;
	mutex_lock(&sbi->s_resize_lock);
	// Only the group directly after the last one can be added. Checked under the lock, as another
	// resize may have added it meanwhile.
	if (input->group != sbi->s_groups_count) {
		err = -EBUSY;
		goto exit_journal;
	}
	bh = bclean(handle, sb, input->block_bitmap);
	if (IS_ERR(bh)) {
		err = (int)PTR_ERR(bh);
		bh = nullptr;
		goto exit_journal;
	}
	// Only marks the block as used. The superblock copy itself is written by update_backups once
	// the group counts.
	if (has_super)
		set_group_bit(bh, 0);
	// These copies do not yet hold the new group's own descriptor; update_backups later rewrites
	// the block that does.
	for (unsigned long i = 0; i < gdblocks; i++) {
		if ((err = extend_or_restart_transaction(handle, 1, bh)))
			goto exit_bh;
		struct buffer_head *gdb = __getblk(sb->s_bdev, start + 1 + i, sb->s_blocksize);
		if (!gdb) {
			err = -EIO;
			goto exit_bh;
		}
		if ((err = __ext3_journal_get_write_access("setup_new_group_blocks", handle, gdb))) {
			brelse(gdb);
			goto exit_bh;
		}
		lock_buffer(gdb);
		memcpy(gdb->data, sbi->s_group_desc[i]->data, sb->s_blocksize);
		set_buffer_uptodate(gdb);
		unlock_buffer(gdb);
		(void)__ext3_journal_dirty_metadata("setup_new_group_blocks", handle, gdb);
		set_group_bit(bh, 1 + i);
		brelse(gdb);
	}
	// Cleared so that stale data is not left in blocks that will one day hold descriptors.
	for (unsigned long j = 0; j < reserved_gdb; j++) {
		if ((err = extend_or_restart_transaction(handle, 1, bh)))
			goto exit_bh;
		struct buffer_head *gdb = bclean(handle, sb, start + 1 + gdblocks + j);
		if (IS_ERR(gdb)) {
			err = (int)PTR_ERR(gdb);
			goto exit_bh;
		}
		(void)__ext3_journal_dirty_metadata("setup_new_group_blocks", handle, gdb);
		set_group_bit(bh, 1 + gdblocks + j);
		brelse(gdb);
	}
	// The group's own bitmaps occupy blocks in it and must show as used, as must the inode table
	// below.
	set_group_bit(bh, input->block_bitmap - start);
	set_group_bit(bh, input->inode_bitmap - start);
	for (unsigned long i = 0; i < sbi->s_itb_per_group; i++) {
		if ((err = extend_or_restart_transaction(handle, 1, bh)))
			goto exit_bh;
		struct buffer_head *it = bclean(handle, sb, input->inode_table + i);
		if (IS_ERR(it)) {
			err = (int)PTR_ERR(it);
			goto exit_bh;
		}
		(void)__ext3_journal_dirty_metadata("setup_new_group_blocks", handle, it);
		set_group_bit(bh, input->inode_table - start + i);
		brelse(it);
	}
	// Two blocks are still to be logged: this block bitmap and the inode bitmap.
	if ((err = extend_or_restart_transaction(handle, 2, bh)))
		goto exit_bh;
	// Padding to the end of the block, as the offline tools leave it and
	// the checker wants it, not only to the end of the group.
	ext3_mark_bitmap_tail(input->blocks_count, sb->s_blocksize * 8, bh->data);
	(void)__ext3_journal_dirty_metadata("setup_new_group_blocks", handle, bh);
	brelse(bh);
	// bh now stands for the inode bitmap. It is cleared and only its tail gets marked, so all the
	// group's inodes start out free.
	bh = bclean(handle, sb, input->inode_bitmap);
	if (IS_ERR(bh)) {
		err = (int)PTR_ERR(bh);
		bh = nullptr;
		goto exit_journal;
	}
	ext3_mark_bitmap_tail(sbi->s_inodes_per_group, sb->s_blocksize * 8, bh->data);
	(void)__ext3_journal_dirty_metadata("setup_new_group_blocks", handle, bh);
	// Skipped for the first group of a descriptor block, whose reserved block add_new_gdb takes
	// over instead. Needs resize_inode, which the caller loads whenever the group has reserved
	// blocks.
	if (reserved_gdb && gdblocks && input->group % sbi->s_desc_per_block)
		err = reserve_backup_gdb(handle, sb, resize_inode, input);
exit_bh:
	brelse(bh);
exit_journal:
	mutex_unlock(&sbi->s_resize_lock);
	if (int e = ext3_journal_end("setup_new_group_blocks", handle); !err)
		err = e;
	return err;
}

// The first group of a new descriptor block: the block reserved for it
// leaves the resize inode and joins the descriptor table.
int add_new_gdb(struct journal_handle *handle, struct inode *inode, struct ext3_new_group_data *input,
		struct buffer_head **primary)
{
	struct super_block *sb = inode->i_sb;
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	// With 32 descriptors to a block, group 32 gives descriptor block 1, which lies at block 3 if
	// the superblock is at 1.
	const unsigned long gdb_num = input->group / sbi->s_desc_per_block;
	const u64 gdblock = sbi->s_sbh->blocknr + 1 + gdb_num;
	const unsigned long apb = addr_per_block(sb);
	if (sbi->s_mount_options & EXT3_MOUNT_DEBUG)
		printk(KERN_DEBUG "EXT3-fs: ext3_add_new_gdb: adding group block %lu\n", gdb_num);
	// gdblock is worked out from the superblock's own position, so it is right only when the
	// primary superblock is the one mounted.
	if (sbi->s_sbh->blocknr != sbi->s_es->first_data_block) {
		ext3_report_warning(sb, "add_new_gdb", "won't resize using backup superblock at %llu",
				    (unsigned long long)sbi->s_sbh->blocknr);
		return -EPERM;
	}
	// The descriptor array grows by exactly this block.
	if (gdb_num != sbi->s_gdb_count)
		return -EINVAL;
	*primary = __bread(sb->s_bdev, gdblock, sb->s_blocksize);
	// On success this reference passes to the descriptor array and stays held; on failure it is
	// dropped and *primary is reset to null.
	if (!*primary)
		return -EIO;
	int err;
	int backups = verify_reserved_gdb(sb, *primary);
	struct buffer_head *dind = nullptr, **n_group_desc, **o_group_desc;
	struct ext3_iloc iloc;
	u32 *entries;
	if (backups < 0) {
		err = backups;
		goto exit_bh;
	}
	dind = __bread(sb->s_bdev, EXT3_I(inode)->i_data[EXT3_DIND_BLOCK], sb->s_blocksize);
	if (!dind) {
		err = -EIO;
		goto exit_bh;
	}
	entries = (u32 *)dind->data;
	if (ext3_le32(entries[gdb_num % apb]) != gdblock) {
		ext3_report_warning(sb, "add_new_gdb", "new group %u GDT block %lu not reserved", input->group,
				    (unsigned long)gdblock);
		err = -EINVAL;
		goto exit_dind;
	}
	// Write access to all the blocks, the inode's included, and the memory for the array are
	// gained before the first change, so a failure needs nothing undone.
	if ((err = __ext3_journal_get_write_access("add_new_gdb", handle, sbi->s_sbh)) ||
	    (err = __ext3_journal_get_write_access("add_new_gdb", handle, *primary)) ||
	    (err = __ext3_journal_get_write_access("add_new_gdb", handle, dind)))
		goto exit_dind;
	if ((err = ext3_reserve_inode_write(handle, inode, &iloc)))
		goto exit_dind;
	n_group_desc = (struct buffer_head **)kmalloc((sbi->s_gdb_count + 1) * sizeof(void *), GFP_KERNEL);
	if (!n_group_desc) {
		// Past this point ext3_do_update_inode takes over the inode's buffer; leaving before that,
		// it has to be released here.
		brelse(iloc.bh);
		ext3_report_warning(sb, "add_new_gdb", "not enough memory for %lu groups", gdb_num + 1);
		err = -ENOMEM;
		goto exit_dind;
	}
	// Nothing fails from here on. The backups the block listed become
	// descriptor backups, in use already in their groups' bitmaps.
	entries[gdb_num % apb] = 0;
	(void)__ext3_journal_dirty_metadata("add_new_gdb", handle, dind);
	brelse(dind);
	// i_blocks counts 512-byte units. The descriptor block and its listed backups leave the resize
	// inode: with 1024-byte blocks and 3 backups that is 4 * 2 = 8.
	inode->i_blocks -= (u64)(backups + 1) * (sb->s_blocksize >> 9);
	(void)ext3_do_update_inode(handle, inode, &iloc);
	lock_buffer(*primary);
	// The block held a list of backup block numbers, which must not be read as group descriptors.
	memset((*primary)->data, 0, sb->s_blocksize);
	unlock_buffer(*primary);
	(void)__ext3_journal_dirty_metadata("add_new_gdb", handle, *primary);
	o_group_desc = sbi->s_group_desc;
	memcpy(n_group_desc, o_group_desc, sbi->s_gdb_count * sizeof(void *));
	n_group_desc[gdb_num] = *primary;
	// The release store lets a lock-free reader that sees the new array also see its entries. The
	// count is raised only afterwards, so it never runs ahead of the array.
	__atomic_store_n(&sbi->s_group_desc, n_group_desc, __ATOMIC_RELEASE);
	sbi->s_gdb_count++;
	// Descriptor lookups read the array without a lock and never sleep
	// while they hold it.
	synchronize_rcu();
	// By now no reader can still be using the old array. Its buffers live on, as the new array
	// holds the same pointers.
	kfree(o_group_desc);
	sbi->s_es->reserved_gdt_blocks--;
	(void)__ext3_journal_dirty_metadata("add_new_gdb", handle, sbi->s_sbh);
	return 0;
exit_dind:
	brelse(dind);
exit_bh:
	brelse(*primary);
	*primary = nullptr;
	return err;
}

// Handed to ext3_verify_group_input as its test for a block the device can deliver. brelse accepts
// null, and the pointer is afterwards only turned into a yes or no.
bool block_readable(struct super_block *sb, u64 block)
{
	struct buffer_head *bh = __bread(sb->s_bdev, block, sb->s_blocksize);
	brelse(bh);
	return bh;
}

} // namespace

// Adds blocks to the last group only, up to its end or to n_blocks_count, whichever comes first.
// Returns 0 for a count of zero or the present size, and also when a larger request was met in
// part, which is only logged.
int ext3_group_extend(struct super_block *sb, struct ext3_disk_super *es, u32 n_blocks_count)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	u32 o_blocks_count = es->blocks_count;
	if (sbi->s_mount_options & EXT3_MOUNT_DEBUG)
		printk(KERN_DEBUG "EXT3-fs: extending last group from %u uto %u blocks\n", o_blocks_count, n_blocks_count);
	if (n_blocks_count == 0 || n_blocks_count == o_blocks_count)
		return 0;
	if ((u64)n_blocks_count > (~0ull >> (sb->s_blocksize_bits - 9))) {
		printk(KERN_ERR "EXT3-fs: filesystem on %s: too large to resize to %u blocks safely\n", sb->s_id,
		       n_blocks_count);
		return -EINVAL;
	}
	if (n_blocks_count < o_blocks_count) {
		ext3_report_warning(sb, "ext3_group_extend", "can't shrink FS - resize aborted");
		return -EBUSY;
	}
	// Blocks already in the last group. With first_data_block 1, 8192 blocks per group and 20001
	// blocks, last is 3616 and up to 4576 more fit, ending at 24577. Zero means the group is full
	// and only a whole new group could help.
	u32 last = (u32)((o_blocks_count - es->first_data_block) % sbi->s_blocks_per_group);
	if (last == 0) {
		ext3_report_warning(sb, "ext3_group_extend", "need to use ext2online to resize further");
		return -EPERM;
	}
	u64 add = sbi->s_blocks_per_group - last;
	if ((u64)o_blocks_count + add > 0xFFFFFFFFull) {
		ext3_report_warning(sb, "ext3_group_extend", "blocks_count overflow");
		return -EINVAL;
	}
	if ((u64)o_blocks_count + add > n_blocks_count)
		add = n_blocks_count - o_blocks_count;
	if ((u64)o_blocks_count + add < n_blocks_count)
		ext3_report_warning(sb, "ext3_group_extend", "will only finish group (%u blocks, %u new)",
				    (u32)(o_blocks_count + add), (u32)add);
	// Reading the last block to be gained shows that the device really reaches that far.
	struct buffer_head *bh = __bread(sb->s_bdev, o_blocks_count + add - 1, sb->s_blocksize);
	if (!bh) {
		ext3_report_warning(sb, "ext3_group_extend", "can't read last block, resize aborted");
		return -ENOSPC;
	}
	brelse(bh);
	// Credits for the superblock and for the block bitmap and descriptor that freeing blocks in
	// one group changes.
	struct journal_handle *handle = ext3_journal_start_sb(sb, 3);
	if (IS_ERR(handle)) {
		int err = (int)PTR_ERR(handle);
		ext3_report_warning(sb, "ext3_group_extend", "error %d on journal start", err);
		return err;
	}
	mutex_lock(&sbi->s_resize_lock);
	// o_blocks_count was read without the lock, and add was worked out from it; if the size has
	// moved since, both are stale.
	if (o_blocks_count != es->blocks_count) {
		ext3_report_warning(sb, "ext3_group_extend", "multiple resizers run on filesystem!");
		mutex_unlock(&sbi->s_resize_lock);
		(void)ext3_journal_end("ext3_group_extend", handle);
		return -EBUSY;
	}
	int err = __ext3_journal_get_write_access("ext3_group_extend", handle, sbi->s_sbh);
	if (err) {
		ext3_report_warning(sb, "ext3_group_extend", "error %d on journal write access", err);
		mutex_unlock(&sbi->s_resize_lock);
		(void)ext3_journal_end("ext3_group_extend", handle);
		return err;
	}
	es->blocks_count = (u32)(o_blocks_count + add);
	(void)__ext3_journal_dirty_metadata("ext3_group_extend", handle, sbi->s_sbh);
	sb->s_dirt = 1;
	mutex_unlock(&sbi->s_resize_lock);
	unsigned long freed;
	// The new blocks were never allocated, but stand as used in the bitmap's padding. Freeing them
	// is what makes them available, and comes after blocks_count has grown to cover them.
	ext3_free_blocks_sb(handle, sb, o_blocks_count, (unsigned long)add, &freed);
	err = ext3_journal_end("ext3_group_extend", handle);
	if (err)
		return err;
	if (sbi->s_mount_options & EXT3_MOUNT_DEBUG)
		printk(KERN_DEBUG "EXT3-fs: extended group to %u blocks\n", es->blocks_count);
	// Runs after the handle has ended, so the backups get a transaction of their own. The growth
	// stands even if they fail.
	update_backups(sb, sbi->s_sbh->blocknr, (const char *)es, sizeof(struct ext3_disk_super));
	return 0;
}

int ext3_group_add(struct super_block *sb, struct ext3_new_group_data *input)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	struct ext3_disk_super *es = sbi->s_es;
	const bool has_super = ext3_group_has_super_copy(sbi, input->group);
	const unsigned long reserved_gdb = has_super ? es->reserved_gdt_blocks : 0;
	const unsigned long gdb_num = input->group / sbi->s_desc_per_block;
	const unsigned long gdb_off = input->group % sbi->s_desc_per_block;
	// A group that opens a descriptor block has an even number, such as 32. With sparse
	// superblocks, backups sit in group 1 and powers of 3, 5 and 7, so such a group carries no
	// copies of its own.
	if (gdb_off == 0 && !(es->feature_ro_compat & EXT3_FEATURE_RO_COMPAT_SPARSE_SUPER)) {
		ext3_report_warning(sb, "ext3_group_add", "Can't resize non-sparse filesystem further");
		return -EPERM;
	}
	// Summed in 64 bits, since the on-disk count has only 32 and would wrap unnoticed.
	if ((u64)es->blocks_count + input->blocks_count > 0xFFFFFFFFull) {
		ext3_report_warning(sb, "ext3_group_add", "blocks_count overflow");
		return -EINVAL;
	}
	if ((u64)es->inodes_count + sbi->s_inodes_per_group > 0xFFFFFFFFull) {
		ext3_report_warning(sb, "ext3_group_add", "inodes_count overflow");
		return -EINVAL;
	}
	struct inode *inode = nullptr;
	// The resize inode is needed in two cases: the group has reserved blocks to be listed, or it
	// takes one of them as a new descriptor block.
	if (reserved_gdb || gdb_off == 0) {
		if (!(es->feature_compat & EXT3_FEATURE_COMPAT_RESIZE_INODE) || !es->reserved_gdt_blocks) {
			ext3_report_warning(sb, "ext3_group_add", "No reserved GDT blocks, can't resize");
			return -EPERM;
		}
		inode = ext3_load_inode(sb, EXT3_RESIZE_INO);
		if (IS_ERR(inode) || is_bad_inode(inode)) {
			ext3_report_warning(sb, "ext3_group_add", "Error opening resize inode");
			// An error pointer holds no reference, while a bad inode does and must be put.
			if (IS_ERR(inode))
				return (int)PTR_ERR(inode);
			iput(inode);
			return -ENOENT;
		}
	}
	struct buffer_head *primary = nullptr;
	struct journal_handle *handle;
	struct ext3_disk_group *gdp;
	int err = ext3_verify_group_input(sb, input, block_readable);
	if (err)
		goto exit_put;
	// Works in its own transaction and drops the lock at the end. If a later step fails, the group
	// is still not counted, and the same call can be made again.
	if ((err = setup_new_group_blocks(sb, input, inode)))
		goto exit_put;
	// The superblock and a descriptor block, and the resize inode; for a
	// new descriptor block also the double-indirect block.
	handle = ext3_journal_start_sb(sb, 4);
	if (IS_ERR(handle)) {
		err = (int)PTR_ERR(handle);
		goto exit_put;
	}
	mutex_lock(&sbi->s_resize_lock);
	// Checked a second time because the lock was free between the two transactions.
	if (input->group != sbi->s_groups_count) {
		ext3_report_warning(sb, "ext3_group_add", "multiple resizers run on filesystem!");
		err = -EBUSY;
		goto exit_journal;
	}
	if ((err = __ext3_journal_get_write_access("ext3_group_add", handle, sbi->s_sbh)))
		goto exit_journal;
	if (gdb_off) {
		// Borrowed from the descriptor array, which keeps the reference, so it is not released
		// here.
		primary = sbi->s_group_desc[gdb_num];
		if ((err = __ext3_journal_get_write_access("ext3_group_add", handle, primary)))
			goto exit_journal;
		// The reserved blocks listed this group's copies already: the
		// resize inode now holds them.
		if (reserved_gdb && ext3_group_desc_blocks(sbi, input->group)) {
			struct ext3_iloc iloc;
			if ((err = ext3_reserve_inode_write(handle, inode, &iloc)))
				goto exit_journal;
			// In 512-byte units: 12 reserved blocks of 1024 bytes add 24.
			inode->i_blocks += reserved_gdb * (sb->s_blocksize >> 9);
			if ((err = ext3_do_update_inode(handle, inode, &iloc)))
				goto exit_journal;
		}
	} else if ((err = add_new_gdb(handle, inode, input, &primary))) {
		goto exit_journal;
	}
	// Group 37 with 32 descriptors to a block is entry 5 of descriptor block 1.
	gdp = (struct ext3_disk_group *)primary->data + gdb_off;
	memset(gdp, 0, sizeof(*gdp));
	gdp->block_bitmap = ext3_le32(input->block_bitmap);
	gdp->inode_bitmap = ext3_le32(input->inode_bitmap);
	gdp->inode_table = ext3_le32(input->inode_table);
	gdp->free_blocks_count = ext3_le16((u16)input->free_blocks_count);
	gdp->free_inodes_count = ext3_le16((u16)sbi->s_inodes_per_group);
	es->blocks_count += input->blocks_count;
	es->inodes_count += sbi->s_inodes_per_group;
	// Allocators look only below the groups count: the group is complete
	// before they can see it.
	__atomic_store_n(&sbi->s_groups_count, sbi->s_groups_count + 1, __ATOMIC_RELEASE);
	(void)__ext3_journal_dirty_metadata("ext3_group_add", handle, primary);
	es->r_blocks_count += input->reserved_blocks;
	// The running totals of free blocks and inodes are kept apart from the descriptors and have to
	// be raised as well.
	percpu_counter_add(&sbi->s_freeblocks_counter, input->free_blocks_count);
	percpu_counter_add(&sbi->s_freeinodes_counter, sbi->s_inodes_per_group);
	(void)__ext3_journal_dirty_metadata("ext3_group_add", handle, sbi->s_sbh);
	sb->s_dirt = 1;
exit_journal:
	mutex_unlock(&sbi->s_resize_lock);
	if (int e = ext3_journal_end("ext3_group_add", handle); !err)
		err = e;
	// primary is sure to be set only when no step failed. Both the superblock and the descriptor
	// block changed, so both sets of backups are rewritten, the new group's included if it keeps
	// any.
	if (!err) {
		update_backups(sb, sbi->s_sbh->blocknr, (const char *)es, sizeof(struct ext3_disk_super));
		update_backups(sb, primary->blocknr, primary->data, sb->s_blocksize);
	}
exit_put:
	if (inode)
		iput(inode);
	return err;
}
