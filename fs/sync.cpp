// Syncing files and the whole system, and dropping clean caches.
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/writeback.h>
#include <quarn/pagemap.h>
#include <quarn/backing-dev.h>
#include <quarn/errno.h>
#include <quarn/mm.h>
#include <quarn/gfp.h>
#include <quarn/mutex.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/spinlock.h>
#include <quarn/super.h>
#include <quarn/sysctl.h>
#include <quarn/export.h>
#include "vfs_internal.h"

// Carries out sync requests for the whole system, for one file or for a byte range of it, and
// empties caches when a sysctl is written. The descriptor calls pin the file with fget, hand it to
// an exported helper and drop it afterwards. A file sync runs all its steps and returns the first
// error, while a range sync stops at the first step that fails. Dropping the page cache walks the
// super blocks and then their inodes, releasing the list lock around work that may sleep and
// holding a reference to keep its place.
extern "C" long sys_sync(void)
{
	sync_everything(1);
	return 0;
}

extern "C" int file_fsync(struct file *file, struct dentry *dentry, int datasync)
{
	struct inode *inode = dentry->d_inode;
	struct super_block *sb = inode->i_sb;
	// The inode's write is only started here; sync_blockdev below flushes the device after the
	// super block has been written too.
	int ret = write_inode_now(inode, 0);
	lock_super(sb);
	if (sb->s_dirt && sb->s_op->write_super)
		sb->s_op->write_super(sb);
	unlock_super(sb);
	int err = sync_blockdev(sb->s_bdev);
	return ret ? ret : err;
}
EXPORT_SYMBOL(file_fsync);

extern "C" int fsync_file(struct file *file, int datasync)
{
	if (!file->f_op || !file->f_op->fsync)
		return -EINVAL;
	struct address_space *mapping = file->f_mapping;
	// Data write-out starts before i_mutex is taken and is waited for after it is released, so the
	// mutex covers just the filesystem's own fsync.
	int ret = filemap_fdatawrite(mapping);
	{
		mutex_guard g(mapping->host->i_mutex);
		int err = file->f_op->fsync(file, file->f_dentry, datasync);
		if (!ret)
			ret = err;
	}
	int err = filemap_fdatawait(mapping);
	return ret ? ret : err;
}
EXPORT_SYMBOL(fsync_file);

static long fsync_fd(unsigned int fd, int datasync)
{
	struct file *file = fget(fd);
	if (!file)
		return -EBADF;
	long ret = fsync_file(file, datasync);
	fput(file);
	return ret;
}

extern "C" long sys_fsync(unsigned int fd) { return fsync_fd(fd, 0); }
extern "C" long sys_fdatasync(unsigned int fd) { return fsync_fd(fd, 1); }

extern "C" int do_sync_mapping_range(struct address_space *mapping, long long start, long long end,
				     unsigned int flags)
{
	if (!mapping)
		return -EINVAL;
	int ret = 0;
	if (flags & SYNC_FILE_RANGE_WAIT_BEFORE) {
		// A page already under write-back may have been dirtied again, so the wait comes before
		// the write step. The end byte is inclusive: with 4096-byte pages, bytes 5000 to 12287 are
		// pages 1 and 2.
		ret = mapping_wait_writeback_range(mapping, (unsigned long)start >> PAGE_SHIFT,
						   (unsigned long)end >> PAGE_SHIFT);
		if (ret < 0)
			return ret;
	}
	if (flags & SYNC_FILE_RANGE_WRITE) {
		ret = mapping_fdatawrite_range(mapping, start, end, WB_SYNC_ALL);
		if (ret < 0)
			return ret;
	}
	if (flags & SYNC_FILE_RANGE_WAIT_AFTER)
		ret = mapping_wait_writeback_range(mapping, (unsigned long)start >> PAGE_SHIFT,
						   (unsigned long)end >> PAGE_SHIFT);
	return ret;
}
EXPORT_SYMBOL(do_sync_mapping_range);

extern "C" long sys_sync_file_range(int fd, long long offset, long long nbytes, unsigned int flags)
{
	constexpr unsigned int valid =
		SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
	if (flags & ~valid)
		return -EINVAL;
	// Unsigned, so a wrap is seen rather than left undefined.
	const unsigned long long uend = (unsigned long long)offset + (unsigned long long)nbytes;
	const long long endbyte = (long long)uend;
	// Offset 100 with nbytes -10 ends at 90, below the offset, and a sum past the signed range
	// comes out negative; both are refused.
	if (offset < 0 || endbyte < 0 || endbyte < offset)
		return -EINVAL;
	// Offset 4096 with 8192 bytes gives 12287 as the last byte. A zero length means everything
	// from the offset on.
	const long long last = nbytes == 0 ? __LONG_LONG_MAX__ : endbyte - 1;

	struct file *file = fget((unsigned int)fd);
	if (!file)
		return -EBADF;
	long ret;
	const auto mode = file->f_dentry->d_inode->i_mode;
	if (!S_ISREG(mode) && !S_ISBLK(mode) && !S_ISDIR(mode) && !S_ISLNK(mode))
		ret = -ESPIPE;
	else
		ret = do_sync_mapping_range(file->f_mapping, offset, last, flags);
	fput(file);
	return ret;
}

// The same call with the flags second, for callers that need the 64-bit
// arguments aligned in register pairs.
extern "C" long sys_sync_file_range2(int fd, unsigned int flags, long long offset, long long nbytes)
{
	return sys_sync_file_range(fd, offset, nbytes, flags);
}

int sysctl_drop_caches;

static void drop_pagecache_sb(struct super_block *sb)
{
	struct inode *inode, *old = nullptr;
	spin_lock(&icache_lock);
	list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
		if (inode->i_state & (I_FREEING | I_CLEAR | I_WILL_FREE))
			continue;
		if (!inode->i_mapping->nr_pages)
			continue;
		// The reference keeps the inode on the list while the lock is dropped, so the walk can
		// continue from it.
		inode_get_locked(inode);
		spin_unlock(&icache_lock);
		(void)invalidate_mapping_range_clean(inode->i_mapping, 0, ~0ul, false);
		// The previous inode is put late and outside the lock: iput may sleep, and the walk needed
		// that inode to find this one.
		if (old)
			iput(old);
		old = inode;
		spin_lock(&icache_lock);
	}
	spin_unlock(&icache_lock);
	if (old)
		iput(old);
}

static void drop_pagecache(void)
{
	spin_lock(&sb_lock);
restart:
	struct super_block *sb;
	list_for_each_entry(sb, &super_blocks, s_list) {
		sb->s_count++;
		spin_unlock(&sb_lock);
		down_read(&sb->s_umount);
		if (sb->s_root)
			drop_pagecache_sb(sb);
		up_read(&sb->s_umount);
		spin_lock(&sb_lock);
		// True means the instance has left the list and the walk has lost its place. Starting over
		// costs little, as earlier instances have already lost their clean pages.
		if (super_put_restart(sb))
			goto restart;
	}
	spin_unlock(&sb_lock);
}

static void drop_slab(void)
{
	unsigned long freed;
	do {
		// A pass that frees ten or fewer ends the loop, so caches that keep refilling a little
		// don't hold it here.
		freed = shrink_slab_caches(1000, GFP_KERNEL_NORMAL, 1000);
	} while (freed > 10);
}

extern "C" void drop_caches_apply(int mask)
{
	if (mask & 1)
		drop_pagecache();
	if (mask & 2)
		drop_slab();
}

extern "C" int drop_caches_handler(struct ctl_table *table, int write, struct file *file, void *buffer,
				   size_t *length, long long *ppos)
{
	int ret = proc_dointvec_minmax(table, write, file, buffer, length, ppos);
	if (ret)
		return ret;
	// The drop happens once per write; reading the sysctl just reports the stored value.
	if (write)
		drop_caches_apply(sysctl_drop_caches);
	return 0;
}
