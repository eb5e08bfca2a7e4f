// Dirty inodes and their write-back: each super block keeps its dirty
// inodes in order of first dirtying, passes move the expired ones to an
// I/O list and write them oldest first, and inodes that could not be
// finished wait on the more-I/O list for the next pass.
#include <quarn/fs.h>
#include <quarn/dcache.h>
#include <quarn/backing-dev.h>
#include <quarn/writeback.h>
#include <quarn/pagemap.h>
#include <quarn/radix-tree.h>
#include <quarn/vmstat.h>
#include <quarn/jiffies.h>
#include <quarn/sched.h>
#include <quarn/spinlock.h>
#include <quarn/rwsem.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <quarn/string.h>
#include <quarn/bitops.h>
#include <quarn/export.h>
#include "vfs_internal.h"

int block_dump;

static void block_dump_dirtied(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	if (!inode->i_ino && sb->s_magic == BDEVFS_MAGIC)
		return;
	const char *name = "?";
	spin_lock(&dcache_lock);
	if (!list_empty(&inode->i_dentry)) {
		struct dentry *d = list_first_entry(&inode->i_dentry, struct dentry, d_alias);
		if (d->d_name.name && d->d_name.name[0])
			name = (const char *)d->d_name.name;
	}
	printk(KERN_DEBUG "%s(%d): dirtied inode %lu (%s) on %s\n", current->comm, current->pid, inode->i_ino,
	       name, sb->s_id);
	spin_unlock(&dcache_lock);
}

extern "C" void __mark_inode_dirty(struct inode *inode, int flags)
{
	struct super_block *sb = inode->i_sb;
	const unsigned long want = (unsigned long)flags;
	if ((flags & (I_DIRTY_SYNC | I_DIRTY_DATASYNC)) && sb->s_op->dirty_inode)
		sb->s_op->dirty_inode(inode);
	// Pairs with the clearing of the dirty bits in inode_writeback_one: a
	// page dirtied after the writer looked must be seen as new dirt here.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if ((READ_ONCE(inode->i_state) & want) == want)
		return;
	if (unlikely(block_dump))
		block_dump_dirtied(inode);

	spin_guard g(icache_lock);
	if ((inode->i_state & want) == want)
		return;
	const bool was_dirty = inode->i_state & I_DIRTY;
	inode->i_state |= want;
	// The writer requeues it when it is done.
	if (inode->i_state & I_SYNC)
		return;
	if (!S_ISBLK(inode->i_mode) && hlist_unhashed(&inode->i_hash))
		return;
	if (inode->i_state & (I_FREEING | I_CLEAR))
		return;
	if (!was_dirty) {
		inode->dirtied_when = jiffies;
		list_move(&inode->i_list, &sb->s_dirty);
	}
}
EXPORT_SYMBOL(__mark_inode_dirty);

// Back to the newest end of the dirty list; its time is advanced if it
// would otherwise be older than the head, keeping the list in order.
static void dirty_list_requeue(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	if (!list_empty(&sb->s_dirty)) {
		struct inode *newest = list_first_entry(&sb->s_dirty, struct inode, i_list);
		if (time_before(inode->dirtied_when, newest->dirtied_when))
			inode->dirtied_when = jiffies;
	}
	list_move(&inode->i_list, &sb->s_dirty);
}

static void more_io_requeue(struct inode *inode) { list_move(&inode->i_list, &inode->i_sb->s_more_io); }

static int write_inode(struct inode *inode, int sync)
{
	if (inode->i_sb->s_op->write_inode && !is_bad_inode(inode))
		return inode->i_sb->s_op->write_inode(inode, sync);
	return 0;
}

// icache_lock held on entry and on return, dropped around the I/O.
static int inode_writeback_one(struct inode *inode, struct writeback_control *wbc)
{
	struct address_space *mapping = inode->i_mapping;
	const bool wait = wbc->sync_mode == WB_SYNC_ALL;
	if (!atomic_read(&inode->i_count))
		WARN_ON(!(inode->i_state & (I_WILL_FREE | I_FREEING)));
	else
		WARN_ON(inode->i_state & I_WILL_FREE);

	if (inode->i_state & I_SYNC) {
		if (!wait) {
			more_io_requeue(inode);
			return 0;
		}
		do {
			spin_unlock(&icache_lock);
			inode_sync_wait(inode);
			spin_lock(&icache_lock);
		} while (inode->i_state & I_SYNC);
	}

	const unsigned long dirty = inode->i_state & I_DIRTY;
	inode->i_state |= I_SYNC;
	inode->i_state &= ~I_DIRTY;
	spin_unlock(&icache_lock);

	int ret = mapping_write_pages(mapping, wbc);
	if (dirty & (I_DIRTY_SYNC | I_DIRTY_DATASYNC)) {
		int err = write_inode(inode, wait);
		if (!ret)
			ret = err;
	}
	if (wait) {
		int err = filemap_fdatawait(mapping);
		if (!ret)
			ret = err;
	}

	spin_lock(&icache_lock);
	inode->i_state &= ~I_SYNC;
	if (!(inode->i_state & I_FREEING)) {
		if (!(inode->i_state & I_DIRTY) && radix_tree_tagged(&mapping->page_tree, PAGECACHE_TAG_DIRTY)) {
			// Pages were left (budget, congestion, locked buffers).
			// Redirtying, not a requeue at the I/O head, keeps one busy
			// file from holding up the rest of the super block.
			inode->i_state |= I_DIRTY_PAGES;
			if (wbc->for_kupdate && wbc->pages_to_write <= 0)
				more_io_requeue(inode);
			else
				dirty_list_requeue(inode);
		} else if (inode->i_state & I_DIRTY) {
			dirty_list_requeue(inode); // dirtied again while written
		} else {
			inode_list_clean(inode);
		}
	}
	inode_sync_wake(inode);
	return ret;
}

extern "C" int sync_inode(struct inode *inode, struct writeback_control *wbc)
{
	spin_guard g(icache_lock);
	return inode_writeback_one(inode, wbc);
}
EXPORT_SYMBOL(sync_inode);

extern "C" int write_inode_now(struct inode *inode, int sync)
{
	struct writeback_control wbc = {
		.sync_mode = sync ? WB_SYNC_ALL : WB_SYNC_NONE,
		.pages_to_write = __LONG_MAX__,
		.range_start = 0,
		.range_end = __LONG_MAX__,
	};
	// Only the inode's own fields when its pages are never written back.
	if (!mapping_cap_writeback_dirty(inode->i_mapping))
		wbc.pages_to_write = 0;
	might_sleep();
	spin_lock(&icache_lock);
	int ret = inode_writeback_one(inode, &wbc);
	spin_unlock(&icache_lock);
	if (sync)
		inode_sync_wait(inode);
	return ret;
}
EXPORT_SYMBOL(write_inode_now);

extern "C" int generic_osync_inode(struct inode *inode, struct address_space *mapping, int what)
{
	int ret = 0;
	if (what & OSYNC_DATA)
		ret = filemap_fdatawrite(mapping);
	if (what & (OSYNC_METADATA | OSYNC_DATA)) {
		int err = sync_mapping_buffers(mapping);
		if (!ret)
			ret = err;
	}
	if (what & OSYNC_DATA) {
		int err = filemap_fdatawait(mapping);
		if (!ret)
			ret = err;
	}
	spin_lock(&icache_lock);
	const bool write_now = (inode->i_state & I_DIRTY) &&
			       ((what & OSYNC_INODE) || (inode->i_state & I_DIRTY_DATASYNC));
	spin_unlock(&icache_lock);
	if (write_now) {
		int err = write_inode_now(inode, 1);
		if (!ret)
			ret = err;
	} else {
		inode_sync_wait(inode);
	}
	return ret;
}
EXPORT_SYMBOL(generic_osync_inode);

extern "C" int sb_has_dirty_inodes(struct super_block *sb)
{
	return !list_empty(&sb->s_dirty) || !list_empty(&sb->s_io) || !list_empty(&sb->s_more_io);
}

// The I/O list gets what waited for more I/O, then the dirty inodes from
// the oldest up to the cut-off. icache_lock held.
static void io_list_refill(struct super_block *sb, const unsigned long *older_than_this)
{
	list_splice_init(&sb->s_more_io, sb->s_io.prev);
	while (!list_empty(&sb->s_dirty)) {
		struct inode *inode = list_entry(sb->s_dirty.prev, struct inode, i_list);
		if (older_than_this && time_after(inode->dirtied_when, *older_than_this))
			break;
		list_move(&inode->i_list, &sb->s_io);
	}
}

// The block-device super block holds one inode per device, so a device
// that cannot be written skips that inode, not the whole super block.
static bool is_bdev_super(struct super_block *sb) { return sb->s_magic == BDEVFS_MAGIC; }

static bool current_is_flusher(void) { return current->flags & TASK_IS_FLUSHER; }

static bool bdi_writeback_acquire(struct backing_dev_info *bdi)
{
	return !test_and_set_bit(BDI_WRITEBACK_RUNNING, &bdi->state);
}

static void bdi_writeback_release(struct backing_dev_info *bdi)
{
	BUG_ON(!test_and_clear_bit(BDI_WRITEBACK_RUNNING, &bdi->state));
}

// icache_lock held: every inode with pages waits for its page I/O.
static void sb_inodes_wait(struct super_block *sb)
{
	struct inode *inode, *old = nullptr;
	list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
		if (inode->i_state & (I_FREEING | I_CLEAR | I_WILL_FREE | I_NEW))
			continue;
		if (!inode->i_mapping->nr_pages)
			continue;
		inode_get_locked(inode);
		spin_unlock(&icache_lock);
		// The previous inode is dropped only now: its reference kept it
		// on the list, so the walk can go on from it.
		if (old)
			iput(old);
		(void)filemap_fdatawait(inode->i_mapping);
		cond_resched();
		spin_lock(&icache_lock);
		old = inode;
	}
	spin_unlock(&icache_lock);
	if (old)
		iput(old);
	spin_lock(&icache_lock);
}

extern "C" void generic_sync_sb_inodes(struct super_block *sb, struct writeback_control *wbc)
{
	const unsigned long start = jiffies; // inodes dirtied later wait for the next pass
	const bool bdev_sb = is_bdev_super(sb);

	spin_lock(&icache_lock);
	if (!wbc->for_kupdate || list_empty(&sb->s_io))
		io_list_refill(sb, wbc->older_than_this);

	while (!list_empty(&sb->s_io)) {
		struct inode *inode = list_entry(sb->s_io.prev, struct inode, i_list);
		struct backing_dev_info *bdi = inode->i_mapping->backing_dev_info;

		if (!bdi_cap_writeback_dirty(bdi)) {
			dirty_list_requeue(inode);
			if (bdev_sb)
				continue;
			break;
		}
		if (inode->i_state & I_NEW) {
			more_io_requeue(inode);
			continue;
		}
		if (wbc->nonblocking && bdi_write_congested(bdi)) {
			wbc->encountered_congestion = 1;
			if (!bdev_sb)
				break;
			more_io_requeue(inode);
			continue;
		}
		if (wbc->bdi && bdi != wbc->bdi) {
			if (!bdev_sb)
				break;
			more_io_requeue(inode);
			continue;
		}
		if (time_after(inode->dirtied_when, start))
			break;
		const bool flusher = current_is_flusher();
		if (flusher && !bdi_writeback_acquire(bdi))
			break;

		BUG_ON(inode->i_state & I_FREEING);
		inode_get_locked(inode);
		const long pages_skipped = wbc->pages_skipped;
		(void)inode_writeback_one(inode, wbc);
		if (flusher)
			bdi_writeback_release(bdi);
		if (wbc->pages_skipped != pages_skipped)
			dirty_list_requeue(inode);
		spin_unlock(&icache_lock);
		iput(inode);
		cond_resched();
		spin_lock(&icache_lock);
		if (wbc->pages_to_write <= 0) {
			wbc->more_io = 1;
			break;
		}
		if (!list_empty(&sb->s_more_io))
			wbc->more_io = 1;
	}

	if (wbc->sync_mode == WB_SYNC_ALL)
		sb_inodes_wait(sb);
	spin_unlock(&icache_lock);
}
EXPORT_SYMBOL(generic_sync_sb_inodes);

static long at_least_zero(long v) { return v < 0 ? 0 : v; }

extern "C" void sb_inodes_sync(struct super_block *sb, int wait)
{
	struct writeback_control wbc = {
		.sync_mode = wait ? WB_SYNC_ALL : WB_SYNC_NONE,
		.range_start = 0,
		.range_end = __LONG_MAX__,
	};
	if (wait) {
		wbc.pages_to_write = __LONG_MAX__;
	} else {
		wbc.pages_to_write = at_least_zero((long)global_page_state(NR_FILE_DIRTY)) +
				     at_least_zero((long)global_page_state(NR_UNSTABLE_NFS)) +
				     (long)(icache_counters.nr_inodes - icache_counters.nr_unused);
	}
	generic_sync_sb_inodes(sb, &wbc);
}

static void sync_all_sb_inodes_pass(int wait)
{
	spin_lock(&sb_lock);
restart:
	struct super_block *sb;
	list_for_each_entry(sb, &super_blocks, s_list) {
		sb->s_count++;
		spin_unlock(&sb_lock);
		down_read(&sb->s_umount);
		if (sb->s_root) {
			sb_inodes_sync(sb, wait);
			(void)sync_blockdev(sb->s_bdev);
		}
		up_read(&sb->s_umount);
		spin_lock(&sb_lock);
		if (super_put_restart(sb))
			goto restart;
	}
	spin_unlock(&sb_lock);
}

static void sync_all_sb_inodes(int wait)
{
	sync_all_sb_inodes_pass(0);
	if (wait)
		sync_all_sb_inodes_pass(1);
}

extern "C" void sync_all_inodes(struct writeback_control *wbc)
{
	might_sleep();
	spin_lock(&sb_lock);
restart:
	struct super_block *sb;
	list_for_each_entry_reverse(sb, &super_blocks, s_list) {
		if (sb_has_dirty_inodes(sb)) {
			sb->s_count++;
			spin_unlock(&sb_lock);
			// An unmount in progress holds it for writing: skip it
			// rather than wait behind it.
			if (down_read_trylock(&sb->s_umount)) {
				if (sb->s_root)
					generic_sync_sb_inodes(sb, wbc);
				up_read(&sb->s_umount);
			}
			spin_lock(&sb_lock);
			if (super_put_restart(sb))
				goto restart;
		}
		if (wbc->pages_to_write <= 0)
			break;
	}
	spin_unlock(&sb_lock);
}

extern "C" void sync_everything(int wait)
{
	(void)pdflush_wake_background(0);
	sync_all_sb_inodes(0);
	sync_dirty_supers();
	sync_all_filesystems(0);
	sync_all_filesystems(wait);
	sync_all_sb_inodes(wait);
	if (!wait)
		printk("Emergency Sync complete\n");
	if (unlikely(laptop_mode))
		laptop_sync_done();
}

static void sync_emergency_work(unsigned long) { sync_everything(0); }

extern "C" void sync_emergency(void) { (void)pdflush_dispatch(sync_emergency_work, 0); }
