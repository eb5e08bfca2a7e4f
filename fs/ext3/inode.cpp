// ext3 inodes: finding, loading and writing their records, the VFS inode
// callbacks and the read side of the block map.
#include <quarn/buffer_head.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/ext3_fs.h>
#include <quarn/fs.h>
#include <quarn/identity.h>
#include <quarn/namei.h>
#include <quarn/time.h>
#include <quarn/writeback.h>
#include <quarn/xattr.h>
#include <quarn/jbd.h>
#include <quarn/kernel.h>
#include <quarn/pagemap.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/string.h>

#include "ext3_internal.h"

namespace {

// ext3 flag, VFS flag.
constexpr struct {
	u32 ext3;
	// These values add up to 0x4F, the mask ext3_flags_to_vfs clears. A new row needs its bits
	// added to that mask and to the one in ext3_flags_from_vfs, or a flag once set could not be
	// cleared through the copy.
	unsigned vfs;
} flag_map[] = {{EXT3_SYNC_FL, 0x1}, {EXT3_APPEND_FL, 0x4}, {EXT3_IMMUTABLE_FL, 0x8},
		{EXT3_NOATIME_FL, 0x2}, {EXT3_DIRSYNC_FL, 0x40}};

// Returns a pointer into a descriptor block held by s_group_desc and takes no reference. The shift
// and mask need a power of two per block: with 128 descriptors, group 300 is entry 44 of block 2.
// An out-of-range group gives null.
struct ext3_disk_group *group_of(struct super_block *sb, unsigned long group)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	if (group >= sbi->s_groups_count)
		return nullptr;
	struct buffer_head *bh = sbi->s_group_desc[group >> sbi->s_desc_per_block_bits];
	return (struct ext3_disk_group *)bh->data + (group & (sbi->s_desc_per_block - 1));
}

} // namespace

// Rebuilds the mapped VFS bits from the ext3 flags and keeps the other bits of i_flags.
void ext3_flags_to_vfs(struct inode *inode)
{
	u32 fl = EXT3_I(inode)->i_flags;
	unsigned v = inode->i_flags & ~0x4Fu;
	for (const auto &f : flag_map)
		if (fl & f.ext3)
			v |= f.vfs;
	inode->i_flags = v;
}

// The reverse copy, run before a record is written so that flags changed on the VFS side reach the
// disk.
void ext3_flags_from_vfs(struct inode *inode)
{
	u32 fl = EXT3_I(inode)->i_flags & ~0x100B8u;
	for (const auto &f : flag_map)
		if (inode->i_flags & f.vfs)
			fl |= f.ext3;
	EXT3_I(inode)->i_flags = fl;
}

namespace {

// True when every other inode in the block holding ino is free, judged from
// a bitmap that is already in memory: then the block need not be read.
bool others_in_block_free(struct super_block *sb, const struct ext3_disk_group *gd, unsigned long ino)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	// Looks only in the buffer cache and starts no read; reading the bitmap would cost as much as
	// the read this check tries to avoid.
	struct buffer_head *bitmap = __find_get_block(sb->s_bdev, gd->inode_bitmap, sb->s_blocksize);
	if (!bitmap)
		return false;
	bool all_free = buffer_uptodate(bitmap);
	const unsigned long per_block = sb->s_blocksize / sbi->s_inode_size;
	const unsigned long bit = (ino - 1) % sbi->s_inodes_per_group;
	// Rounds down to the first inode of the block, which needs a power of two per block. With
	// 4096-byte blocks and 256-byte inodes, inode 40 has bit 39, so bits 32 to 47 are checked,
	// leaving out 39 itself.
	const unsigned long start = bit & ~(per_block - 1);
	for (unsigned long i = start; all_free && i < start + per_block && i < sbi->s_inodes_per_group; i++)
		if (i != bit && test_bit(i, (const unsigned long *)bitmap->data))
			all_free = false;
	brelse(bitmap);
	return all_free;
}

} // namespace

// On success iloc->bh holds a reference the caller must release; on failure it is null. A nonzero
// in_mem says the caller can rebuild the record from memory, which permits skipping the disk read.
int ext3_get_inode_loc(struct inode *inode, struct ext3_iloc *iloc, int in_mem)
{
	struct super_block *sb = inode->i_sb;
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	iloc->bh = nullptr;
	if (!ext3_valid_ino(sbi, inode->i_ino))
		return -EIO;
	unsigned long group = (inode->i_ino - 1) / sbi->s_inodes_per_group;
	struct ext3_disk_group *gd = group_of(sb, group);
	if (!gd)
		return -EIO;
	// With 128-byte inodes, 4096-byte blocks and 8192 inodes per group, inode 100 lies at byte 99
	// * 128 = 12672 of its group's table: block 3, offset 384.
	unsigned long pos = ((inode->i_ino - 1) % sbi->s_inodes_per_group) * sbi->s_inode_size;
	unsigned long block = gd->inode_table + pos / sb->s_blocksize;
	iloc->block_group = group;
	iloc->offset = pos % sb->s_blocksize;
	struct buffer_head *bh = __getblk(sb->s_bdev, block, sb->s_blocksize);
	if (!bh)
		goto unreadable;
	// The state is tested again under the buffer lock because another task may have filled the
	// block meanwhile. Each path drops the lock, bh_submit_read doing so when its read ends.
	if (!buffer_uptodate(bh)) {
		lock_buffer(bh);
		// A failed write left the data in memory still good.
		if (buffer_write_io_error(bh) && !buffer_uptodate(bh))
			set_buffer_uptodate(bh);
		if (buffer_uptodate(bh)) {
			unlock_buffer(bh);
		} else if (in_mem && others_in_block_free(sb, gd, inode->i_ino)) {
			// Zeroes stand in for the free neighbours, and the caller writes its own record over
			// its slot.
			memset(bh->data, 0, sb->s_blocksize);
			set_buffer_uptodate(bh);
			unlock_buffer(bh);
		} else if (bh_submit_read(bh) < 0) {
			brelse(bh);
			goto unreadable;
		}
	}
	iloc->bh = bh;
	return 0;
unreadable:
	ext3_report_error(sb, "ext3_get_inode_loc", "unable to read inode block - inode=%lu, block=%lu", inode->i_ino,
			  block);
	return -EIO;
}

// Attributes stored inside the record have no copy in the inode's memory, so with EXT3_STATE_XATTR
// set the block must really be read.
int ext3_locate_inode(struct inode *inode, struct ext3_iloc *iloc)
{
	return ext3_get_inode_loc(inode, iloc, !(EXT3_I(inode)->i_state & EXT3_STATE_XATTR));
}

// Returns a referenced inode or an ERR_PTR. A cached inode comes back at once; a new one stays
// locked against other lookups until unlock_new_inode, and every failure before that must go
// through iget_failed to release those waiting.
struct inode *ext3_load_inode(struct super_block *sb, unsigned long ino)
{
	struct inode *inode = iget_locked(sb, ino);
	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);
	if (!(inode->i_state & I_NEW))
		return inode;
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	struct ext3_incore_inode *ei = EXT3_I(inode);
	ei->i_block_alloc_info = nullptr;
	struct ext3_iloc iloc;
	int err = ext3_get_inode_loc(inode, &iloc, 0);
	if (err) {
		iget_failed(inode);
		return (struct inode *)ERR_PTR(err);
	}
	const auto *raw = (const struct ext3_disk_inode *)(iloc.bh->data + iloc.offset);
	inode->i_mode = raw->mode;
	inode->i_uid = raw->uid;
	inode->i_gid = raw->gid;
	if (!(sbi->s_mount_options & EXT3_MOUNT_NO_UID32)) {
		inode->i_uid |= (u32)raw->uid_high << 16;
		inode->i_gid |= (u32)raw->gid_high << 16;
	}
	inode->i_nlink = raw->links_count;
	inode->i_size = raw->size;
	inode->i_atime = {(long)raw->atime, 0};
	inode->i_ctime = {(long)raw->ctime, 0};
	inode->i_mtime = {(long)raw->mtime, 0};
	ei->i_state = 0;
	ei->i_dtime = raw->dtime;
	// An inode without links is deleted, or was never used if its mode is zero too. Only orphan
	// processing may load one, and only with a mode.
	if (!inode->i_nlink && (!inode->i_mode || !(sbi->s_state_bits & EXT3_ORPHAN_FS))) {
		brelse(iloc.bh);
		iget_failed(inode);
		return (struct inode *)ERR_PTR(-ESTALE);
	}
	inode->i_blocks = raw->blocks;
	ei->i_flags = raw->flags;
	ei->i_file_acl = raw->file_acl;
	ei->i_dir_acl = 0;
	// Regular files keep the upper half of their size in dir_acl: size 0 with dir_acl 1 means 4
	// GiB. For other types the field keeps its own meaning.
	if (S_ISREG(inode->i_mode))
		inode->i_size |= (loff_t)raw->dir_acl << 32;
	else
		ei->i_dir_acl = raw->dir_acl;
	ei->i_disksize = inode->i_size;
	inode->i_generation = raw->generation;
	ei->i_block_group = (u32)iloc.block_group;
	memcpy(ei->i_data, raw->block, sizeof(ei->i_data));
	ei->i_extra_isize = 0;
	if (inode->i_ino > (unsigned long)sbi->s_first_ino && sbi->s_inode_size > (int)EXT3_GOOD_OLD_INODE_SIZE) {
		u16 extra = raw->extra_isize;
		// A corrupt extra_isize would put the attribute marker outside the record, so it is
		// refused before being used as an offset.
		if (EXT3_GOOD_OLD_INODE_SIZE + extra > (unsigned)sbi->s_inode_size) {
			brelse(iloc.bh);
			iget_failed(inode);
			return (struct inode *)ERR_PTR(-EIO);
		}
		// Zero means the field was never filled in; 4 is the value ext3_new_inode gives new
		// inodes.
		ei->i_extra_isize = extra ? extra : 4;
		if (EXT3_GOOD_OLD_INODE_SIZE + ei->i_extra_isize + 4 <= (unsigned)sbi->s_inode_size) {
			u32 magic;
			memcpy(&magic, (const char *)raw + EXT3_GOOD_OLD_INODE_SIZE + ei->i_extra_isize, 4);
			if (magic == 0xEA020000)
				ei->i_state |= EXT3_STATE_XATTR;
		}
	}
	if (S_ISREG(inode->i_mode)) {
		inode->i_op = &ext3_file_inode_ops;
		inode->i_fop = &ext3_file_ops;
		ext3_choose_aops(inode);
	} else if (S_ISDIR(inode->i_mode)) {
		inode->i_op = &ext3_dir_ops;
		inode->i_fop = &ext3_dir_file_ops;
		ext3_choose_aops(inode);
	} else if (S_ISLNK(inode->i_mode)) {
		// This test reads i_blocks and i_file_acl, so both must be loaded by now.
		if (ext3_is_inline_symlink(inode)) {
			inode->i_op = &ext3_inline_symlink_ops;
		} else {
			inode->i_op = &ext3_page_symlink_ops;
			ext3_choose_aops(inode);
		}
	} else if (S_ISCHR(inode->i_mode) || S_ISBLK(inode->i_mode) || S_ISFIFO(inode->i_mode) ||
	    S_ISSOCK(inode->i_mode)) {
		// A nonzero block[0] holds the short form, 8 bits each for major and minor. Otherwise
		// block[1] holds the wide form that ext3_do_update_inode packs.
		u32 rdev;
		if (raw->block[0])
			rdev = MKDEV((raw->block[0] >> 8) & 0xFF, raw->block[0] & 0xFF);
		else
			rdev = MKDEV((raw->block[1] >> 8) & 0xFFF,
				     (raw->block[1] & 0xFF) | ((raw->block[1] >> 12) & 0xFFF00));
		inode->i_op = &ext3_special_ops;
		init_special_inode(inode, inode->i_mode, rdev);
	}
	brelse(iloc.bh);
	ext3_flags_to_vfs(inode);
	// Other tasks may use the inode from here on, so every field must be set before this.
	unlock_new_inode(inode);
	return inode;
}

// Finds the record and gets journal write access before anything in it changes. On success the
// buffer reference passes to ext3_do_update_inode, which drops it. With a null handle it returns 0
// and leaves iloc unset, so callers must check the handle too.
int ext3_reserve_inode_write(struct journal_handle *handle, struct inode *inode, struct ext3_iloc *iloc)
{
	if (!handle)
		return 0;
	int err = ext3_locate_inode(inode, iloc);
	if (!err) {
		err = journal_get_write_access(handle, iloc->bh);
		if (err) {
			brelse(iloc->bh);
			iloc->bh = nullptr;
		}
	}
	if (err)
		ext3_report_errno(inode->i_sb, "ext3_reserve_inode_write", err);
	return err;
}

// Needs an iloc from ext3_reserve_inode_write under the same handle. It releases the buffer on
// every path, so iloc cannot be used again.
int ext3_do_update_inode(struct journal_handle *handle, struct inode *inode, struct ext3_iloc *iloc)
{
	struct super_block *sb = inode->i_sb;
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	struct ext3_incore_inode *ei = EXT3_I(inode);
	auto *raw = (struct ext3_disk_inode *)(iloc->bh->data + iloc->offset);
	int err = 0;
	if (ei->i_state & EXT3_STATE_NEW)
		memset(raw, 0, sbi->s_inode_size);
	ext3_flags_from_vfs(inode);
	raw->mode = inode->i_mode;
	if (sbi->s_mount_options & EXT3_MOUNT_NO_UID32) {
		// Without 32-bit ids, one that doesn't fit is stored as the overflow id rather than cut
		// short, since 70000 would otherwise become 4464, another user's id.
		raw->uid = (u16)(inode->i_uid > 65535 ? (u32)fs_overflowuid : inode->i_uid);
		raw->gid = (u16)(inode->i_gid > 65535 ? (u32)fs_overflowgid : inode->i_gid);
		raw->uid_high = raw->gid_high = 0;
	} else {
		raw->uid = (u16)inode->i_uid;
		raw->gid = (u16)inode->i_gid;
		raw->uid_high = ei->i_dtime ? 0 : (u16)(inode->i_uid >> 16);
		raw->gid_high = ei->i_dtime ? 0 : (u16)(inode->i_gid >> 16);
	}
	raw->links_count = (u16)inode->i_nlink;
	// Stores i_disksize, not i_size: ext3_setattr lowers it before the truncate, while i_size
	// still has the old value.
	raw->size = (u32)ei->i_disksize;
	raw->atime = (u32)inode->i_atime.tv_sec;
	raw->ctime = (u32)inode->i_ctime.tv_sec;
	raw->mtime = (u32)inode->i_mtime.tv_sec;
	raw->blocks = (u32)inode->i_blocks;
	raw->dtime = ei->i_dtime;
	raw->flags = ei->i_flags;
	raw->file_acl = ei->i_file_acl;
	if (S_ISREG(inode->i_mode)) {
		raw->dir_acl = (u32)((u64)ei->i_disksize >> 32);
		struct ext3_disk_super *es = sbi->s_es;
		// The first regular file of 2 GiB or more sets the large-file feature in the superblock,
		// under the same handle as the inode. Later files find it set and skip this.
		if (ei->i_disksize >= 0x80000000ll &&
		    (!(es->feature_ro_compat & EXT3_FEATURE_RO_COMPAT_LARGE_FILE) || es->rev_level == 0)) {
			err = journal_get_write_access(handle, sbi->s_sbh);
			if (err)
				goto out;
			ext3_update_dynamic_rev(sb);
			es->feature_ro_compat |= EXT3_FEATURE_RO_COMPAT_LARGE_FILE;
			sb->s_dirt = 1;
			handle->h_sync = 1;
			err = journal_dirty_metadata(handle, sbi->s_sbh);
		}
	} else {
		raw->dir_acl = ei->i_dir_acl;
	}
	raw->generation = inode->i_generation;
	if (S_ISCHR(inode->i_mode) || S_ISBLK(inode->i_mode)) {
		unsigned major = MAJOR(inode->i_rdev), minor = MINOR(inode->i_rdev);
		if (major < 256 && minor < 256) {
			raw->block[0] = (major << 8) | minor;
			raw->block[1] = 0;
		} else {
			raw->block[0] = 0;
			// Major 8, minor 300 (0x12C) packs as 0x2C | 0x800 | 0x100000 = 0x10082C.
			// ext3_load_inode takes major 8 from bits 8 to 19 and rebuilds 0x12C from the rest.
			raw->block[1] = (minor & 0xFF) | (major << 8) | ((minor & ~0xFFu) << 12);
			raw->block[2] = 0;
		}
	} else {
		// For an inline symlink these words are the target text itself, so they are copied
		// unchanged.
		memcpy(raw->block, ei->i_data, sizeof(raw->block));
	}
	if (ei->i_extra_isize)
		raw->extra_isize = ei->i_extra_isize;
	if (int rc = journal_dirty_metadata(handle, iloc->bh); rc && !err)
		err = rc;
	ei->i_state &= ~EXT3_STATE_NEW;
out:
	brelse(iloc->bh);
	iloc->bh = nullptr;
	if (err)
		ext3_report_errno(sb, "ext3_do_update_inode", err);
	return err;
}

int ext3_mark_inode_changed(struct journal_handle *handle, struct inode *inode)
{
	struct ext3_iloc iloc;
	int err = ext3_reserve_inode_write(handle, inode, &iloc);
	// The handle test is needed because the reserve step returns 0 for a null handle without
	// filling iloc.
	if (err || !handle)
		return err;
	return ext3_do_update_inode(handle, inode, &iloc);
}

// True means the owner of this handle will write the record later, so the caller must not.
// ext3_delete_inode uses this to fold several updates into one.
bool ext3_defer_inode_mark(struct journal_handle *handle, struct inode *inode)
{
	struct ext3_incore_inode *ei = EXT3_I(inode);
	if (!handle || ei->i_write_handle != handle)
		return false;
	ei->i_write_changed = true;
	return true;
}

void ext3_dirty_inode(struct inode *inode)
{
	struct journal_handle *current_handle = journal_current_handle();
	if (ext3_defer_inode_mark(current_handle, inode))
		return;
	struct journal_handle *handle = ext3_journal_start_sb(inode->i_sb, 2);
	if (IS_ERR(handle))
		return;
	// A handle opened inside another must join its transaction, or the inode change could commit
	// apart from the work it belongs to.
	if (current_handle && current_handle->h_transaction != handle->h_transaction)
		printk(KERN_EMERG "%s: transactions do not match!\n", "ext3_dirty_inode");
	else
		(void)ext3_mark_inode_changed(handle, inode);
	(void)ext3_journal_end("ext3_dirty_inode", handle);
}

int ext3_flush_inode(struct inode *inode, int wait)
{
	if (current->flags & 0x800)
		return 0;
	// Waiting for a commit with a handle open would deadlock, as the commit itself waits for open
	// handles to finish.
	if (journal_current_handle()) {
		printk(KERN_DEBUG "ext3_flush_inode: called with a journal handle open\n");
		dump_stack();
		return -EIO;
	}
	// Inode changes go through the journal when they are made, so only a caller that must wait
	// needs a commit forced.
	if (!wait)
		return 0;
	return ext3_force_commit(inode->i_sb);
}

// Ends the life of an unlinked inode: drop its pages, free its blocks, take it off the orphan
// list, write its deletion time and give its number back, all under one handle.
void ext3_delete_inode(struct inode *inode)
{
	truncate_inode_pages(&inode->i_data, 0);
	if (is_bad_inode(inode)) {
		clear_inode(inode);
		return;
	}
	struct journal_handle *handle = ext3_journal_start_sb(inode->i_sb, ext3_truncate_credits(inode));
	if (IS_ERR(handle)) {
		// Without a handle the inode stays allocated for the orphan replay.
		ext3_orphan_del(nullptr, inode);
		clear_inode(inode);
		return;
	}
	if (ext3_inode_sync(inode))
		handle->h_sync = 1;
	// The truncate's and the orphan list's updates of the inode wait
	// for the one below.
	struct ext3_incore_inode *ei = EXT3_I(inode);
	ei->i_write_handle = handle;
	// A size of zero makes the truncate free every block of the file.
	inode->i_size = 0;
	if (inode->i_blocks)
		ext3_truncate(inode);
	ext3_orphan_del(handle, inode);
	// Deferring ends here. The note that changes are pending can be dropped, because the mark
	// below writes the record in any case.
	ei->i_write_handle = nullptr;
	ei->i_write_changed = false;
	// The ext3 format links the orphan list through the dtime field, so the deletion time is set
	// only after the inode has left the list.
	ei->i_dtime = (u32)get_seconds();
	// If the record can't be written, the number is not freed. That path calls clear_inode itself,
	// which ext3_free_inode does otherwise.
	if (ext3_mark_inode_changed(handle, inode))
		clear_inode(inode);
	else
		ext3_free_inode(handle, inode);
	(void)ext3_journal_end("ext3_delete_inode", handle);
}

void ext3_clear_inode(struct inode *inode)
{
	ext3_discard_reservation(inode);
}

bool ext3_is_inline_symlink(struct inode *inode)
{
	// i_blocks counts 512-byte units and includes the attribute block. With 4096-byte blocks that
	// is 8, so a link with i_blocks 8 and an attribute block has no data block and its target is
	// inline.
	u64 ea_blocks = EXT3_I(inode)->i_file_acl ? inode->i_sb->s_blocksize >> 9 : 0;
	return S_ISLNK(inode->i_mode) && inode->i_blocks - ea_blocks == 0;
}

namespace {
void *ext3_inline_link_follow(struct dentry *dentry, struct nameidata *nd)
{
	struct ext3_incore_inode *ei = EXT3_I(dentry->d_inode);
	// A corrupt size must not make the walk read past the map.
	loff_t len = dentry->d_inode->i_size;
	if (len < 0 || len > (loff_t)sizeof(ei->i_data) - 1)
		len = sizeof(ei->i_data) - 1;
	((char *)ei->i_data)[len] = 0;
	// Passes the inode's own memory without copying it, so there is nothing to release and
	// ext3_inline_symlink_ops needs no put_link.
	nd_set_link(nd, (char *)ei->i_data);
	return nullptr;
}
} // namespace

const struct inode_operations ext3_file_inode_ops = {
	.truncate = ext3_truncate,
	.setattr = ext3_setattr,
	.setxattr = generic_setxattr,
	.getxattr = generic_getxattr,
	.listxattr = ext3_xattr_list,
	.removexattr = generic_removexattr,
};

const struct inode_operations ext3_special_ops = {
	.setattr = ext3_setattr,
	.setxattr = generic_setxattr,
	.getxattr = generic_getxattr,
	.listxattr = ext3_xattr_list,
	.removexattr = generic_removexattr,
};

const struct inode_operations ext3_inline_symlink_ops = {
	.readlink = generic_readlink,
	.follow_link = ext3_inline_link_follow,
	.setxattr = generic_setxattr,
	.getxattr = generic_getxattr,
	.listxattr = ext3_xattr_list,
	.removexattr = generic_removexattr,
};

// page_follow_link_light keeps the page holding the target in use, and put_link releases it after
// the walk.
const struct inode_operations ext3_page_symlink_ops = {
	.readlink = generic_readlink,
	.follow_link = page_follow_link_light,
	.put_link = page_put_link,
	.setxattr = generic_setxattr,
	.getxattr = generic_getxattr,
	.listxattr = ext3_xattr_list,
	.removexattr = generic_removexattr,
};

// Ownership changes and the preparation for a shrink each run in their own transaction, both
// before inode_setattr applies the attributes.
int ext3_setattr(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = dentry->d_inode;
	int error = inode_change_ok(inode, attr), rc = 0;
	if (error)
		return error;
	if (((attr->ia_valid & IATTR_UID) && attr->ia_uid != inode->i_uid) ||
	    ((attr->ia_valid & IATTR_GID) && attr->ia_gid != inode->i_gid)) {
		struct journal_handle *handle = ext3_journal_start_sb(inode->i_sb, 3);
		if (IS_ERR(handle)) {
			error = (int)PTR_ERR(handle);
			goto err_out;
		}
		if (attr->ia_valid & IATTR_UID)
			inode->i_uid = attr->ia_uid;
		if (attr->ia_valid & IATTR_GID)
			inode->i_gid = attr->ia_gid;
		error = ext3_mark_inode_changed(handle, inode);
		(void)ext3_journal_end("ext3_setattr", handle);
		if (error)
			goto err_out;
	}
	// Only shrinking needs this, as it frees blocks. Cutting 10000 bytes to 4000 first records
	// size 4000 and puts the inode on the orphan list; after a crash midway, the mount finds it
	// there and can finish the truncate.
	if (S_ISREG(inode->i_mode) && (attr->ia_valid & IATTR_SIZE) && attr->ia_size < inode->i_size) {
		struct journal_handle *handle = ext3_journal_start_sb(inode->i_sb, 3);
		if (IS_ERR(handle)) {
			error = (int)PTR_ERR(handle);
			goto err_out;
		}
		error = ext3_orphan_add(handle, inode);
		EXT3_I(inode)->i_disksize = attr->ia_size;
		rc = ext3_mark_inode_changed(handle, inode);
		if (!error)
			error = rc;
		(void)ext3_journal_end("ext3_setattr", handle);
		if (error)
			goto err_out;
	}
	// This does the actual truncate. An inode without links stays on the orphan list afterwards,
	// because its deletion still depends on being there.
	rc = inode_setattr(inode, attr);
	// The truncate may have failed to take the inode off the list.
	if (inode->i_nlink)
		ext3_orphan_del(nullptr, inode);
	return rc;
err_out:
	ext3_report_errno(inode->i_sb, "ext3_setattr", error);
	return error;
}

int ext3_change_inode_journal_flag(struct inode *inode, int val)
{
	struct jbd_journal *journal = EXT3_SB(inode->i_sb)->s_journal;
	if (is_journal_aborted(journal))
		return -EROFS;
	// Holds off new handles and waits for running ones, so no update sees the flag change halfway.
	journal_lock_updates(journal);
	// Empties the journal first, so that a later replay can't put old journaled copies of this
	// file's data over newer blocks.
	int err = journal_flush(journal);
	if (err < 0) {
		journal_unlock_updates(journal);
		return err;
	}
	if (val)
		EXT3_I(inode)->i_flags |= EXT3_JOURNAL_DATA_FL;
	else
		EXT3_I(inode)->i_flags &= ~EXT3_JOURNAL_DATA_FL;
	ext3_choose_aops(inode);
	journal_unlock_updates(journal);
	// Starting a handle blocks while updates are locked, so this must follow the unlock.
	struct journal_handle *handle = ext3_journal_start_sb(inode->i_sb, 1);
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);
	err = ext3_mark_inode_changed(handle, inode);
	// Makes ending the handle wait for the commit, so the new mode is on disk when the call
	// returns.
	handle->h_sync = 1;
	(void)ext3_journal_end("ext3_change_inode_journal_flag", handle);
	if (err)
		ext3_report_errno(inode->i_sb, "ext3_change_inode_journal_flag", err);
	return err;
}
