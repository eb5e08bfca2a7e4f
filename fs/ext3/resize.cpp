// Online growth inside the last block group, and the rewriting of the
// superblock backups after it.
#include <quarn/buffer_head.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/jbd.h>
#include <quarn/printk.h>
#include <quarn/string.h>

#include "ext3_internal.h"

namespace {

constexpr int EXT3_MAX_TRANS_DATA = 64;

unsigned long next_backup_group(struct super_block *sb, unsigned *three, unsigned *five, unsigned *seven)
{
	unsigned *min = three;
	int mult = 3;
	if (!(EXT3_SB(sb)->s_es->feature_ro_compat & EXT3_FEATURE_RO_COMPAT_SPARSE_SUPER)) {
		unsigned long ret = *min;
		*min += 1;
		return ret;
	}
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

void update_backups(struct super_block *sb, u64 blk_off, const char *data, unsigned size)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	unsigned long last = sbi->s_groups_count;
	unsigned three = 1, five = 5, seven = 7;
	unsigned long group = 1;
	int err = 0;
	struct journal_handle *handle = ext3_journal_start_sb(sb, EXT3_MAX_TRANS_DATA);
	if (IS_ERR(handle)) {
		err = (int)PTR_ERR(handle);
		goto exit_err;
	}
	while ((group = next_backup_group(sb, &three, &five, &seven)) < last) {
		if (handle->h_buffer_credits == 0 && journal_extend(handle, EXT3_MAX_TRANS_DATA) &&
		    (err = journal_restart(handle, EXT3_MAX_TRANS_DATA)))
			break;
		u64 block = (u64)group * sbi->s_blocks_per_group + blk_off;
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
	if (int e = ext3_journal_end("update_backups", handle); !err)
		err = e;
exit_err:
	if (err) {
		ext3_report_warning(sb, "update_backups",
				    "can't update backup for group %lu (err %d), forcing fsck on next reboot", group, err);
		sbi->s_state_bits &= ~EXT3_VALID_FS;
		sbi->s_es->state &= (u16)~EXT3_VALID_FS;
		mark_buffer_dirty(sbi->s_sbh);
	}
}

} // namespace

int ext3_group_extend(struct super_block *sb, struct ext3_disk_super *es, u32 n_blocks_count)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	u32 o_blocks_count = es->blocks_count;
	if (sbi->s_mount_options & EXT3_MOUNT_DEBUG)
		printk("<7>EXT3-fs: extending last group from %u uto %u blocks\n", o_blocks_count, n_blocks_count);
	if (n_blocks_count == 0 || n_blocks_count == o_blocks_count)
		return 0;
	if ((u64)n_blocks_count > (~0ull >> (sb->s_blocksize_bits - 9))) {
		printk("<3>EXT3-fs: filesystem on %s: too large to resize to %u blocks safely\n", sb->s_id,
		       n_blocks_count);
		return -EINVAL;
	}
	if (n_blocks_count < o_blocks_count) {
		ext3_report_warning(sb, "ext3_group_extend", "can't shrink FS - resize aborted");
		return -EBUSY;
	}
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
	struct buffer_head *bh = __bread(sb->s_bdev, o_blocks_count + add - 1, sb->s_blocksize);
	if (!bh) {
		ext3_report_warning(sb, "ext3_group_extend", "can't read last block, resize aborted");
		return -ENOSPC;
	}
	brelse(bh);
	struct journal_handle *handle = ext3_journal_start_sb(sb, 3);
	if (IS_ERR(handle)) {
		int err = (int)PTR_ERR(handle);
		ext3_report_warning(sb, "ext3_group_extend", "error %d on journal start", err);
		return err;
	}
	mutex_lock(&sbi->s_resize_lock);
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
	ext3_free_blocks_sb(handle, sb, o_blocks_count, (unsigned long)add, &freed);
	err = ext3_journal_end("ext3_group_extend", handle);
	if (err)
		return err;
	if (sbi->s_mount_options & EXT3_MOUNT_DEBUG)
		printk("<7>EXT3-fs: extended group to %u blocks\n", es->blocks_count);
	update_backups(sb, sbi->s_sbh->blocknr, (const char *)es, sizeof(struct ext3_disk_super));
	return 0;
}
