// Regular files: writes, truncation in both directions, attribute changes
// (times only), the inode written back into its record, and fsync.
#include "ntfs.h"
#include <quarn/aio.h>
#include <quarn/blockdev.h>
#include <quarn/errno.h>
#include <quarn/mm.h>
#include <quarn/pagemap.h>
#include <quarn/printk.h>
#include <quarn/stat.h>
#include <quarn/writeback.h>

namespace {

int refuse_size_change(struct ntfs_inode_info *ni)
{
	if (!ni->compressed && !ni->encrypted)
		return 0;
	ntfs_warning(VFS_I(ni)->i_sb, "Changes in inode size are not supported yet for %s files, ignoring.",
		     ni->compressed ? "compressed" : "encrypted");
	return -EOPNOTSUPP;
}

int grow_allocation(struct ntfs_inode_info *ni, s64 new_size)
{
	// A sparse value grows by a hole, any other by clusters.
	s64 from = ni->sparse ? new_size : ni->allocated_size;
	if (ni->sparse) {
		struct ntfs_volume *vol = NTFS_SB(VFS_I(ni)->i_sb);
		s64 vcns = (new_size + vol->cluster_size - 1) >> vol->cluster_size_bits;
		if ((vcns << vol->cluster_size_bits) <= ni->allocated_size)
			return 0;
		if (!ntfs_data_in_base(ni))
			return -EOPNOTSUPP;
		mutex_lock(&vol->lcnbmp_lock);
		s64 old_alloc = ni->allocated_size;
		int err = ntfs_rl_truncate_nolock(&ni->runs, vcns);
		ni->allocated_size = vcns << vol->cluster_size_bits;
		if (!err)
			err = ntfs_update_record(ni, true);
		if (err) {
			(void)ntfs_rl_truncate_nolock(&ni->runs, old_alloc >> vol->cluster_size_bits);
			ni->allocated_size = old_alloc;
		}
		mutex_unlock(&vol->lcnbmp_lock);
		return err;
	}
	return ntfs_attr_alloc_range(ni, from, new_size, new_size, new_size);
}

int truncate_non_resident(struct ntfs_inode_info *ni, s64 new_size)
{
	if (new_size <= ni->data_size)
		return ntfs_attr_shrink(ni, new_size);
	int err = grow_allocation(ni, new_size);
	if (err)
		return err;
	struct ntfs_volume *vol = NTFS_SB(VFS_I(ni)->i_sb);
	s64 old = ni->data_size;
	ni->data_size = new_size;
	mutex_lock(&vol->lcnbmp_lock);
	err = ntfs_update_record(ni, true);
	mutex_unlock(&vol->lcnbmp_lock);
	if (err)
		ni->data_size = old;
	return err;
}

} // namespace

extern "C" int ntfs_truncate(struct inode *vi, s64 new_size)
{
	struct ntfs_inode_info *ni = NTFS_I(vi);
	int err = refuse_size_change(ni);
	if (err)
		return err;
	down_write(&ni->runlist_lock);
	if (!ni->non_resident && new_size < (s64)NTFS_SB(vi->i_sb)->mft_record_size)
		err = ntfs_resident_resize(ni, (u32)new_size, nullptr, 0, 0);
	else if (!ni->non_resident)
		err = ntfs_attr_make_non_resident(ni);
	if (!err && ni->non_resident)
		err = truncate_non_resident(ni, new_size);
	up_write(&ni->runlist_lock);
	ni->truncate_failed = err && err != -EOPNOTSUPP;
	if (err && err != -ENOMEM && err != -EOPNOTSUPP && err != -ENOSPC)
		NVolSetErrors(NTFS_SB(vi->i_sb));
	return err;
}

namespace {

int ntfs_setattr(struct dentry *dentry, struct iattr *attr)
{
	struct inode *vi = dentry->d_inode;
	int err = inode_change_ok(vi, attr);
	if (err)
		return err;
	if (attr->ia_valid & (IATTR_MODE | IATTR_UID | IATTR_GID)) {
		ntfs_warning(vi->i_sb, "Changes in user/group/mode are not supported yet, ignoring.");
		return -EOPNOTSUPP;
	}
	if (attr->ia_valid & IATTR_SIZE) {
		struct ntfs_inode_info *ni = NTFS_I(vi);
		if (attr->ia_size != vi->i_size) {
			if (S_ISDIR(vi->i_mode))
				return -EISDIR;
			if (ni->compressed || ni->encrypted) {
				ntfs_warning(vi->i_sb, "Changes in inode size are not supported yet for %s files, ignoring.",
					     ni->compressed ? "compressed" : "encrypted");
				return -EOPNOTSUPP;
			}
			// The record first: the page cache is cut only once the
			// size has changed on disk.
			err = ntfs_truncate(vi, attr->ia_size);
			if (err)
				return err;
			err = vmtruncate(vi, attr->ia_size);
			if (err || attr->ia_valid == IATTR_SIZE)
				return err;
		} else {
			attr->ia_valid |= IATTR_MTIME | IATTR_CTIME;
		}
	}
	struct timespec now = current_fs_time(vi->i_sb);
	if (attr->ia_valid & IATTR_ATIME)
		vi->i_atime = attr->ia_valid & IATTR_ATIME_SET ? attr->ia_atime : now;
	if (attr->ia_valid & IATTR_MTIME)
		vi->i_mtime = attr->ia_valid & IATTR_MTIME_SET ? attr->ia_mtime : now;
	if (attr->ia_valid & IATTR_CTIME)
		vi->i_ctime = attr->ia_ctime;
	mark_inode_dirty(vi);
	return 0;
}

ssize_t ntfs_file_buffered_write(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos)
{
	struct inode *vi = iocb->file->f_mapping->host;
	struct ntfs_inode_info *ni = NTFS_I(vi);
	size_t count = 0;
	for (unsigned long i = 0; i < nr_segs; i++)
		count += iov[i].iov_len;
	if (!count)
		return 0;
	if (ni->encrypted)
		return -EACCES;
	if (ni->compressed) {
		ntfs_error(vi->i_sb, "Writing to compressed files is not implemented yet.  Sorry.");
		return -EOPNOTSUPP;
	}
	// A truncate that failed half-way is finished before anything else.
	if (ni->truncate_failed) {
		mutex_lock(&vi->i_mutex);
		int err = ntfs_truncate(vi, vi->i_size);
		mutex_unlock(&vi->i_mutex);
		if (err || ni->truncate_failed) {
			err = err ? err : -EIO;
			ntfs_error(vi->i_sb,
				   "Cannot perform write to inode 0x%lx, attribute type 0x%x, because ntfs_truncate() failed "
				   "(error code %i).",
				   ni->mft_no, AT_DATA, err);
			return err;
		}
	}
	return generic_file_aio_write(iocb, iov, nr_segs, pos);
}

int ntfs_fsync(struct file *file, struct dentry *dentry, int datasync)
{
	int err = file_fsync(file, dentry, datasync);
	struct ntfs_volume *vol = NTFS_SB(dentry->d_inode->i_sb);
	return err ? err : NVolTest(vol, NV_Errors) ? -EIO : 0;
}

} // namespace

extern "C" int ntfs_write_inode(struct inode *vi, int wait)
{
	struct ntfs_inode_info *ni = NTFS_I(vi);
	struct ntfs_volume *vol = NTFS_SB(vi->i_sb);
	if (S_ISDIR(vi->i_mode) || vi->i_sb->s_flags & MS_RDONLY || vi->i_ino < FILE_first_user)
		return 0;
	down_read(&ni->runlist_lock);
	mutex_lock(&vol->lcnbmp_lock);
	int err = ntfs_update_record(ni, !ni->compressed && !ni->encrypted);
	mutex_unlock(&vol->lcnbmp_lock);
	up_read(&ni->runlist_lock);
	if (err)
		ntfs_error(vi->i_sb, "Failed to write inode 0x%lx (error %i).", ni->mft_no, err);
	(void)wait;
	return err;
}

extern "C" int ntfs_sync_fs(struct super_block *sb, int wait)
{
	(void)wait;
	return sync_blockdev(sb->s_bdev);
}

const struct file_operations ntfs_file_ops = {
	.llseek = generic_file_llseek,
	.read = do_sync_read,
	.write = do_sync_write,
	.aio_read = generic_file_aio_read,
	.aio_write = ntfs_file_buffered_write,
	.mmap = generic_file_mmap,
	.fsync = ntfs_fsync,
	.splice_read = generic_file_splice_read,
};

const struct inode_operations ntfs_file_inode_ops = {
	.setattr = ntfs_setattr,
};
