// tmpfs: a filesystem whose files are page-cache pages only, with block and
// inode limits per mount, and the internal mount behind shared anonymous
// and /dev/zero mappings. Each inode keeps an index of swap entries for
// pages not in the cache; its index pages count against the mount's blocks.
#include <quarn/shmem_fs.h>
#include <quarn/aio.h>
#include <quarn/backing-dev.h>
#include <quarn/bug.h>
#include <quarn/capability.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/exportfs.h>
#include <quarn/file.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/libfs.h>
#include <quarn/mm.h>
#include <quarn/memory.h>
#include <quarn/mount.h>
#include <quarn/mutex.h>
#include <quarn/namei.h>
#include <quarn/pagemap.h>
#include <quarn/pagevec.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/seq_file.h>
#include <quarn/slab.h>
#include <quarn/statfs.h>
#include <quarn/string.h>
#include <quarn/super.h>
#include <quarn/swap.h>
#include <quarn/vmstat.h>
#include <quarn/time.h>
#include <quarn/uaccess.h>
#include <quarn/uio.h>
#include <quarn/user.h>
#include <quarn/writeback.h>

// Serves reads, writes, faults and long symlinks through shmem_obtain_page, which looks in the
// page cache, then the swap index, and then allocates. Reclaim goes the other way:
// shmem_page_to_swap trades a cached page for an index entry, and shmem_reclaim_swap_entry
// reverses that for swapoff. Under info->lock, the inode's alloced and swapped counts are compared
// with the cache's page count to learn how many blocks to give back. The mount's free counts have
// their own stat_lock, taken inside info->lock. The internal mount must be set up by shmem_fs_init
// before shmem_create_file can succeed.
#define ENTRIES_PER_PAGE 512ul
// The indices one middle page covers: 512 entry pages of 512 slots, or 262144.
#define ENTRIES_PER_PAGEPAGE (ENTRIES_PER_PAGE * ENTRIES_PER_PAGE)
// i_blocks counts units of 512 bytes.
#define BLOCKS_PER_PAGE 8
// Bytes a directory grows by per name, so that its size says something.
#define BOGO_DIRENT_SIZE 20
// Pages may wait, do I/O and call filesystems, and come from high memory.
#define SHMEM_PAGE_GFP 0x200d2

// Holds an error pointer after a failed start, which shmem_create_file checks for and hands on.
struct vfsmount *shmem_internal_mount;
static struct kmem_cache *shmem_inode_cachep;
// Inodes that may have entries on swap. shmem_page_to_swap adds them; an inode whose entries are
// all gone stays until shmem_reclaim_swap_entry comes past or the inode is deleted.
static LIST_HEAD(shmem_swap_inodes);
// Taken outside info->lock, so code holding that spinlock must drop it first.
static DEFINE_MUTEX(shmem_swap_inodes_mutex);

// Pages are written only to swap, never through dirty accounting.
static struct backing_dev_info shmem_backing_dev = {
	.readahead_pages = 0,
	.capabilities = BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_WRITEBACK | BDI_CAP_NO_ACCT_WB,
	.unplug = default_unplug_io_fn,
};

extern const struct super_operations shmem_ops;
extern const struct address_space_operations shmem_aops;
extern const struct inode_operations shmem_inode_operations;
extern const struct file_operations shmem_file_operations;
extern const struct inode_operations shmem_dir_inode_operations;
static const struct inode_operations shmem_special_inode_operations = {};
extern const struct inode_operations shmem_symlink_inline_operations;
extern const struct inode_operations shmem_symlink_inode_operations;
extern const struct vm_operations shmem_mapping_ops;

static inline struct shmem_sb_limits *SHMEM_SB(struct super_block *sb)
{
	return (struct shmem_sb_limits *)sb->s_fs_info;
}

// SGP_READ leaves holes unfilled and allocates no index pages. SGP_CACHE fills them, SGP_DIRTY
// also marks the new page dirty, and SGP_WRITE alone may go past the file size.
enum shmem_mode { SGP_READ, SGP_CACHE, SGP_DIRTY, SGP_WRITE };

static unsigned long shmem_default_block_limit(void) { return totalram_pages / 2; }
static unsigned long shmem_default_inode_limit(void) { return totalram_pages / 2; }

// A file charged whole at creation is not charged per page.
static int shmem_acct_block(unsigned long flags)
{
	return (flags & SHMEM_ACCOUNTED) ? 0 : security_vm_enough_memory(1);
}

static void shmem_unacct_blocks(unsigned long flags, long pages)
{
	if (!(flags & SHMEM_ACCOUNTED))
		vm_commit_account(-pages);
}

// Gives back pages no longer held: in neither the cache nor the swap index.
static void shmem_release_blocks(struct inode *inode, long pages)
{
	struct shmem_sb_limits *sbinfo = SHMEM_SB(inode->i_sb);
	// A limit of 0 means no limit; blocks were then never taken from free_blocks or added to
	// i_blocks.
	if (!sbinfo->max_blocks)
		return;
	spin_guard g(sbinfo->stat_lock);
	sbinfo->free_blocks += pages;
	inode->i_blocks -= (u64)pages * BLOCKS_PER_PAGE;
}

// Under info->lock.
static void shmem_recount_inode(struct inode *inode)
{
	struct shmem_inode *info = SHMEM_I(inode);
	// The cache can drop pages without telling the inode. With 10 alloced, 3 swapped and 5 cached,
	// 2 are gone and their blocks go back. The result can be negative while a new page is in the
	// cache but not yet counted, and is then ignored.
	long freed = (long)info->alloced - (long)info->swapped - (long)inode->i_mapping->nr_pages;
	if (freed > 0) {
		info->alloced -= (unsigned long)freed;
		shmem_unacct_blocks(info->flags, freed);
		shmem_release_blocks(inode, freed);
	}
}

static struct page *shmem_index_page_alloc(struct inode *inode)
{
	// Zeroed because a zero slot means nothing is there; the private word starts the count of used
	// slots.
	struct page *page = alloc_page(mapping_gfp_mask(inode->i_mapping) | __GFP_ZERO);
	if (page)
		set_page_private(page, 0);
	return page;
}

static u64 *index_page_slots(struct page *page) { return (u64 *)page_address(page); }

// The slot of a page index, or none while an index page on the way is
// missing; a spare page, when given, fills the first gap and is consumed.
static u64 *shmem_index_slot(struct shmem_inode *info, unsigned long index, struct page **spare)
{
	// After the direct slots, the lower 256 slots of the top page point to entry pages and the
	// upper 256 to middle pages. With j = 1000, top slot 1 and offset 488 are used. With j =
	// 393729, k is 262657, which gives top slot 257, slot 1 of that middle page, and offset 1.
	if (index < SHMEM_NR_DIRECT)
		return info->direct + index;
	if (!info->indirect) {
		if (spare && *spare) {
			info->indirect = *spare;
			*spare = nullptr;
		}
		// Null even when the spare was just installed: a lower level is still missing, and the
		// caller comes back with another page.
		return nullptr;
	}
	unsigned long j = index - SHMEM_NR_DIRECT;
	u64 *top = index_page_slots(info->indirect);
	u64 *entry_slot;
	unsigned long offset;
	if (j < ENTRIES_PER_PAGE * (ENTRIES_PER_PAGE / 2)) {
		entry_slot = top + j / ENTRIES_PER_PAGE;
		offset = j % ENTRIES_PER_PAGE;
	} else {
		unsigned long k = j - ENTRIES_PER_PAGE * (ENTRIES_PER_PAGE / 2);
		u64 *middle_slot = top + ENTRIES_PER_PAGE / 2 + k / ENTRIES_PER_PAGEPAGE;
		if (!*middle_slot) {
			if (spare && *spare) {
				*middle_slot = (u64)*spare;
				*spare = nullptr;
			}
			return nullptr;
		}
		entry_slot = index_page_slots((struct page *)*middle_slot) + (k % ENTRIES_PER_PAGEPAGE) / ENTRIES_PER_PAGE;
		offset = k % ENTRIES_PER_PAGE;
	}
	// The last level, so with a spare the lookup can finish in this call.
	if (!*entry_slot) {
		if (!spare || !*spare)
			return nullptr;
		*entry_slot = (u64)*spare;
		*spare = nullptr;
	}
	return index_page_slots((struct page *)*entry_slot) + offset;
}

// Stores a swap entry in a slot; the inode counts its entries, and an
// entry page its own in its page record's private word.
static void shmem_index_set(struct shmem_inode *info, u64 *slot, u64 value)
{
	// Gives 1 for a slot being filled, -1 for one being emptied and 0 for a replacement. Added as
	// unsigned, -1 wraps round to a subtraction.
	long delta = (long)(value != 0) - (long)(*slot != 0);
	*slot = value;
	info->swapped += (unsigned long)delta;
	// Direct slots lie in the inode itself and have no page record to count in.
	if (slot < info->direct || slot >= info->direct + SHMEM_NR_DIRECT) {
		struct page *page = virt_to_page(slot);
		set_page_private(page, page_private(page) + (unsigned long)delta);
	}
}

// Frees the swap entries of indices [first, limit); under info->lock.
static void shmem_free_swap_range(struct shmem_inode *info, unsigned long first, unsigned long limit)
{
	// Ends early once the inode has no entries left, however large the range.
	for (unsigned long i = first; i < limit && info->swapped; i++) {
		u64 *slot = shmem_index_slot(info, i, nullptr);
		if (!slot) {
			// No entry page here: on to the next one.
			if (i >= SHMEM_NR_DIRECT)
				i = SHMEM_NR_DIRECT + ((i - SHMEM_NR_DIRECT) | (ENTRIES_PER_PAGE - 1));
			// The index now stands on the last slot of the missing page: 1000 past the direct
			// slots becomes 1023, and the loop's increment goes on to 1024.
			continue;
		}
		if (*slot) {
			swap_free_and_drop_cache(*slot);
			shmem_index_set(info, slot, 0);
		}
	}
}

// Reads as "no entry" for holes looked up in read mode.
static u64 shmem_no_entry;

// Under info->lock, which it may drop and retake to allocate index pages.
static u64 *shmem_index_slot_alloc(struct inode *inode, unsigned long index, enum shmem_mode mode, int *err)
{
	struct shmem_inode *info = SHMEM_I(inode);
	struct shmem_sb_limits *sbinfo = SHMEM_SB(inode->i_sb);
	struct page *spare = nullptr;
	// The size is rounded up to pages, so with 4096-byte pages a 4097-byte file has indices 0 and
	// 1, and 2 is beyond it. Tested again after each allocation, because the file may shrink while
	// the lock is dropped.
	auto beyond_size = [&] {
		return mode != SGP_WRITE && index >= (unsigned long)((inode->i_size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	};
	if (beyond_size()) {
		*err = -EINVAL;
		return nullptr;
	}
	u64 *slot;
	// Each round installs one page at the first gap, so an empty index can need three: top, middle
	// and entry page. Whenever the lookup returns null it has used up the spare, so the assignment
	// below loses no page.
	while (!(slot = shmem_index_slot(info, index, &spare))) {
		if (mode == SGP_READ) {
			// Callers see an empty slot without any index page being allocated.
			shmem_no_entry = 0;
			return &shmem_no_entry;
		}
		if (sbinfo->max_blocks) {
			spin_guard g(sbinfo->stat_lock);
			// One block stays for the data page itself.
			if (sbinfo->free_blocks <= 1) {
				*err = -ENOSPC;
				return nullptr;
			}
			// Taken before the allocation, so two threads cannot both count on the same block;
			// each failure below gives it back.
			sbinfo->free_blocks--;
			inode->i_blocks += BLOCKS_PER_PAGE;
		}
		// The allocation may sleep, which is not allowed under a spinlock.
		spin_unlock(&info->lock);
		spare = shmem_index_page_alloc(inode);
		spin_lock(&info->lock);
		if (!spare) {
			shmem_release_blocks(inode, 1);
			*err = -ENOMEM;
			return nullptr;
		}
		if (beyond_size()) {
			__free_page(spare);
			shmem_release_blocks(inode, 1);
			*err = -EINVAL;
			return nullptr;
		}
		// Raised before the index page goes in, because shmem_punch_range returns early for ranges
		// starting at or past next_index and would leave the page behind.
		if (index >= info->next_index)
			info->next_index = index + 1;
	}
	if (spare) {
		// Someone else installed the index page meanwhile.
		__free_page(spare);
		shmem_release_blocks(inode, 1);
	}
	if (index >= info->next_index)
		info->next_index = index + 1;
	return slot;
}

// The page at index is on swap at swap, its slot entry: brings it in,
// into *filepage when the caller holds one, else as the file's page.
// Called with info->lock held, returns without it: 0 with the page
// uptodate in *filepage, 1 to look again, or the error.
static int shmem_swap_in(struct inode *inode, unsigned long index, enum shmem_mode mode, u64 *entry, u64 swap,
			 struct page **filepage, int *fault_type)
{
	struct address_space *mapping = inode->i_mapping;
	struct shmem_inode *info = SHMEM_I(inode);
	int err;
	struct page *swappage = swap_cache_lookup(swap);
	if (!swappage) {
		spin_unlock(&info->lock);
		// One fault may pass here several times through retries, but is counted as major once.
		if (fault_type && !(*fault_type & VM_FAULT_MAJOR)) {
			count_vm_event(PGMAJFAULT);
			*fault_type |= VM_FAULT_MAJOR;
		}
		swappage = swapin_readaround(swap, mapping_gfp_mask(mapping), nullptr, 0);
		if (!swappage) {
			spin_lock(&info->lock);
			// The slot is looked up again because the lock was dropped. If it still holds the same
			// entry, memory really ran out; if it changed, another thread dealt with the page and
			// a retry will find it.
			entry = shmem_index_slot_alloc(inode, index, mode, &err);
			bool same = entry && *entry == swap;
			spin_unlock(&info->lock);
			if (!entry)
				return err;
			return same ? -ENOMEM : 1;
		}
		// Waits for the read to end and then starts over, since the slot may have changed without
		// the lock.
		wait_on_page_locked(swappage);
		page_cache_release(swappage);
		return 1;
	}
	// Sleeping for the page lock is not possible under info->lock, so the lock is dropped, the
	// page waited for and the lookup repeated.
	if (!trylock_page(swappage)) {
		spin_unlock(&info->lock);
		wait_on_page_locked(swappage);
		page_cache_release(swappage);
		return 1;
	}
	// The page may have left the swap cache or been given to another entry before it was locked;
	// writeback must also be over before it changes owner.
	if (PageWriteback(swappage) || !PageSwapCache(swappage) || page_private(swappage) != swap) {
		spin_unlock(&info->lock);
		wait_on_page_writeback(swappage);
		unlock_page(swappage);
		page_cache_release(swappage);
		return 1;
	}
	if (!PageUptodate(swappage)) {
		spin_unlock(&info->lock);
		unlock_page(swappage);
		page_cache_release(swappage);
		return -EIO;
	}
	// The caller's page already occupies this index, so the contents are copied into it instead of
	// moving the swap page.
	if (*filepage) {
		shmem_index_set(info, entry, 0);
		swap_cache_remove(swappage);
		spin_unlock(&info->lock);
		memcpy(page_address(*filepage), page_address(swappage), PAGE_SIZE);
		unlock_page(swappage);
		page_cache_release(swappage);
		SetPageUptodate(*filepage);
		set_page_dirty(*filepage);
		swap_slot_free(swap);
	} else if (!add_to_page_cache_locked(swappage, mapping, index, GFP_ATOMIC)) {
		info->flags |= SHMEM_PAGEIN;
		shmem_index_set(info, entry, 0);
		swap_cache_remove(swappage);
		spin_unlock(&info->lock);
		// Once the slot is freed this page is the sole copy, and a clean page could be dropped by
		// reclaim.
		set_page_dirty(swappage);
		swap_slot_free(swap);
		*filepage = swappage;
	} else {
		spin_unlock(&info->lock);
		unlock_page(swappage);
		page_cache_release(swappage);
		return 1;
	}
	return 0;
}

// Charges one block to the inode against the mount's limit or the
// memory accounting. Under info->lock; 0 or -ENOSPC.
static int shmem_charge_block(struct inode *inode)
{
	struct shmem_inode *info = SHMEM_I(inode);
	struct shmem_sb_limits *sbinfo = SHMEM_SB(inode->i_sb);
	// Without a block limit just the memory accounting applies, and i_blocks stays unchanged.
	if (!sbinfo->max_blocks)
		return shmem_acct_block(info->flags) ? -ENOSPC : 0;
	spin_lock(&sbinfo->stat_lock);
	// The limit is tested first, so a full mount never makes an accounting charge that would need
	// undoing.
	if (!sbinfo->free_blocks || shmem_acct_block(info->flags)) {
		spin_unlock(&sbinfo->stat_lock);
		return -ENOSPC;
	}
	sbinfo->free_blocks--;
	inode->i_blocks += BLOCKS_PER_PAGE;
	spin_unlock(&sbinfo->stat_lock);
	return 0;
}

// A new page for index, charged already, in the page cache. Called with
// info->lock held and dropped while allocating: 0 with the lock held again
// and the page in *filepage; 1 to look again or the error, the charge
// given back and the lock dropped.
static int shmem_new_page(struct inode *inode, unsigned long index, enum shmem_mode mode, struct page **filepage)
{
	struct address_space *mapping = inode->i_mapping;
	struct shmem_inode *info = SHMEM_I(inode);
	spin_unlock(&info->lock);
	struct page *page = alloc_page(mapping_gfp_mask(mapping));
	if (!page) {
		// The page is not in alloced yet, so a recount could not return this charge; it has to be
		// given back by hand.
		shmem_unacct_blocks(info->flags, 1);
		shmem_release_blocks(inode, 1);
		return -ENOMEM;
	}
	// Inserted before it is counted, so a recount never gives its block back twice.
	int err = page_cache_insert_lru(page, mapping, index, mapping_gfp_mask(mapping) & ~__GFP_HIGHMEM);
	// Retaken after the insertion and kept on success, so the caller can raise alloced before a
	// recount runs.
	spin_lock(&info->lock);
	if (!err && mode != SGP_WRITE && index >= (unsigned long)((inode->i_size + PAGE_SIZE - 1) >> PAGE_SHIFT)) {
		// Truncated meanwhile.
		page_cache_remove(page);
		unlock_page(page);
		page_cache_release(page); // the cache's reference
		err = -EINVAL;
	}
	if (err) {
		spin_unlock(&info->lock);
		page_cache_release(page);
		shmem_unacct_blocks(info->flags, 1);
		shmem_release_blocks(inode, 1);
		// Another thread has put a page at this index, and the retry will find that one.
		return err == -EEXIST ? 1 : err;
	}
	info->flags |= SHMEM_PAGEIN;
	*filepage = page;
	return 0;
}

// Obtains the page at index, locked and with a reference, for mode: found
// in the cache, brought in from swap, or allocated and cleared; a hole read
// in read mode gives no page. *pagep may hold a locked page to fill.
// 0 with the page in *pagep, or the error.
static int shmem_obtain_page(struct inode *inode, unsigned long index, struct page **pagep, enum shmem_mode mode,
			     int *fault_type)
{
	struct address_space *mapping = inode->i_mapping;
	struct shmem_inode *info = SHMEM_I(inode);
	struct page *filepage = *pagep;
	int err;
	if (index >= SHMEM_MAX_INDEX)
		return -EFBIG;
// Reached again whenever a helper slept or lost a race; both the cache and the index are then
// consulted afresh, since the page may have moved between them.
repeat:
	if (!filepage)
		filepage = find_lock_page(mapping, index);
	// Any page without valid contents, the caller's own included, goes on to be filled below.
	if (filepage && PageUptodate(filepage))
		goto done;
	{
		spin_lock(&info->lock);
		// Blocks of pages the cache has dropped are given back first, so that they can pay for
		// this one.
		shmem_recount_inode(inode);
		u64 *entry = shmem_index_slot_alloc(inode, index, mode, &err);
		if (!entry) {
			spin_unlock(&info->lock);
			goto failed;
		}
		// A nonzero slot means the contents are on swap. shmem_swap_in drops info->lock on each
		// way out, so no unlock follows.
		if (u64 swap = *entry) {
			err = shmem_swap_in(inode, index, mode, entry, swap, &filepage, fault_type);
			if (err > 0)
				goto repeat;
			if (err)
				goto failed;
			goto done;
		}
		// A hole read: no page, so nothing is allocated.
		if (mode == SGP_READ && !filepage) {
			spin_unlock(&info->lock);
			goto done;
		}
		// A caller's own page is charged here too, as it has not been counted before.
		if ((err = shmem_charge_block(inode))) {
			spin_unlock(&info->lock);
			goto failed;
		}
		if (!filepage && (err = shmem_new_page(inode, index, mode, &filepage))) {
			if (err > 0)
				goto repeat;
			goto failed;
		}
		info->alloced++;
		spin_unlock(&info->lock);
		// Done without the spinlock: the page is locked and not yet marked uptodate, so nobody
		// takes its contents as valid.
		memset(page_address(filepage), 0, PAGE_SIZE);
		SetPageUptodate(filepage);
		if (mode == SGP_DIRTY)
			set_page_dirty(filepage);
	}
done:
	*pagep = filepage;
	return 0;
failed:
	// Gives up a page this call found itself; one passed in stays locked with the caller.
	if (*pagep != filepage && filepage) {
		unlock_page(filepage);
		page_cache_release(filepage);
	}
	return err;
}

// --- Inodes ---

static bool shmem_take_inode_slot(struct super_block *sb)
{
	struct shmem_sb_limits *sbinfo = SHMEM_SB(sb);
	// As with blocks, a limit of 0 means unlimited, and nothing is counted.
	if (!sbinfo->max_inodes)
		return true;
	spin_guard g(sbinfo->stat_lock);
	if (!sbinfo->free_inodes)
		return false;
	sbinfo->free_inodes--;
	return true;
}

static void shmem_return_inode_slot(struct super_block *sb)
{
	struct shmem_sb_limits *sbinfo = SHMEM_SB(sb);
	if (!sbinfo->max_inodes)
		return;
	spin_guard g(sbinfo->stat_lock);
	sbinfo->free_inodes++;
}

// Null stands both for a full mount and for no memory; the callers that make names report either
// as -ENOSPC.
static struct inode *shmem_new_inode(struct super_block *sb, int mode, u32 dev)
{
	if (!shmem_take_inode_slot(sb))
		return nullptr;
	struct inode *inode = new_inode(sb);
	if (!inode) {
		shmem_return_inode_slot(sb);
		return nullptr;
	}
	inode->i_mode = (unsigned short)mode;
	inode->i_uid = current->fsuid;
	inode->i_gid = current->fsgid;
	inode->i_blocks = 0;
	inode->i_mapping->backing_dev_info = &shmem_backing_dev;
	inode->i_mapping->flags = (inode->i_mapping->flags & ~MAPPING_GFP_MASK) | SHMEM_PAGE_GFP;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(sb);
	// Part of the file handle, so that a handle to an old inode does not match a later one with
	// the same number.
	inode->i_generation = (u32)get_seconds();
	struct shmem_inode *info = SHMEM_I(inode);
	memset(&info->symlink, 0, sizeof(info->symlink));
	__spin_lock_init(&info->lock, "&info->lock", nullptr);
	INIT_LIST_HEAD(&info->swap_link);
	switch (mode & S_IFMT) {
	case S_IFREG:
		inode->i_mapping->a_ops = &shmem_aops;
		inode->i_op = &shmem_inode_operations;
		inode->i_fop = &shmem_file_operations;
		break;
	case S_IFDIR:
		// The second link is the directory's own "." entry.
		inode->i_nlink++;
		// Some things misbehave with a directory of size 0.
		inode->i_size = 2 * BOGO_DIRENT_SIZE;
		inode->i_op = &shmem_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		break;
	// shmem_make_symlink sets the operations, which depend on the length of the target.
	case S_IFLNK:
		break;
	default:
		inode->i_op = &shmem_special_inode_operations;
		init_special_inode(inode, (unsigned short)mode, dev);
		break;
	}
	return inode;
}

static struct inode *shmem_inode_alloc(struct super_block *sb)
{
	auto *info = (struct shmem_inode *)kmem_cache_alloc(shmem_inode_cachep, GFP_KERNEL);
	return info ? &info->vfs_inode : nullptr;
}

static void shmem_inode_free(struct inode *inode) { kmem_cache_free(shmem_inode_cachep, SHMEM_I(inode)); }

// The cache runs this when it sets up an object's memory, not at each allocation, so per-file
// state has to be set in shmem_new_inode.
static void shmem_init_once(void *p) { inode_init_once(&((struct shmem_inode *)p)->vfs_inode); }

// --- Truncation ---

// Frees an index subtree: an entry page (depth 0) or a middle page (depth 1);
// counts the pages into *freed.
static void shmem_free_index_page(struct page *page, int depth, unsigned long *freed)
{
	// Children go first, because their pointers are stored in the page about to be freed.
	if (depth) {
		u64 *slots = index_page_slots(page);
		for (unsigned long i = 0; i < ENTRIES_PER_PAGE; i++)
			if (slots[i])
				shmem_free_index_page((struct page *)slots[i], depth - 1, freed);
	}
	__free_page(page);
	(*freed)++;
	// May sleep, so callers detach the subtree under info->lock but free it without.
	cond_resched();
}

// Frees the index pages whose whole range lies in [first, upper); their
// swap entries are freed before.
static void shmem_punch_index(struct shmem_inode *info, unsigned long first, unsigned long upper, bool hole,
			      unsigned long *freed)
{
	if (!info->indirect)
		return;
	u64 *top = index_page_slots(info->indirect);
	// A page that is partly inside still serves indices outside. With first 600 past the direct
	// slots, the entry page for 512..1023 stays and the one from 1024 is freed.
	auto covered = [&](unsigned long lo, unsigned long span) { return lo >= first && lo + span <= upper; };
	for (unsigned long t = 0; t < ENTRIES_PER_PAGE; t++) {
		unsigned long lo, span;
		int depth;
		if (t < ENTRIES_PER_PAGE / 2) {
			lo = SHMEM_NR_DIRECT + t * ENTRIES_PER_PAGE;
			span = ENTRIES_PER_PAGE;
			depth = 0;
		} else {
			lo = SHMEM_NR_DIRECT + ENTRIES_PER_PAGEPAGE / 2 + (t - ENTRIES_PER_PAGE / 2) * ENTRIES_PER_PAGEPAGE;
			span = ENTRIES_PER_PAGEPAGE;
			depth = 1;
		}
		if (!top[t] || lo + span <= first || lo >= upper)
			continue;
		if (covered(lo, span)) {
			struct page *p;
			{
				// Punching a hole leaves the file size as it is, so other threads can still walk
				// these slots; the pointer is cleared under the lock before the page is freed.
				if (hole)
					spin_lock(&info->lock);
				p = (struct page *)top[t];
				top[t] = 0;
				if (hole)
					spin_unlock(&info->lock);
			}
			shmem_free_index_page(p, depth, freed);
			continue;
		}
		if (!depth)
			continue;
		// A middle page only partly covered is kept, but entry pages below it that lie wholly in
		// the range are freed.
		u64 *mid = index_page_slots((struct page *)top[t]);
		for (unsigned long m = 0; m < ENTRIES_PER_PAGE; m++) {
			unsigned long elo = lo + m * ENTRIES_PER_PAGE;
			if (!mid[m] || !covered(elo, ENTRIES_PER_PAGE))
				continue;
			if (hole)
				spin_lock(&info->lock);
			auto *p = (struct page *)mid[m];
			mid[m] = 0;
			if (hole)
				spin_unlock(&info->lock);
			shmem_free_index_page(p, 0, freed);
		}
	}
}

// Frees swap entries, index pages and late cache pages from start through end, where end is
// inclusive and -1 means a truncation to the end of the file.
static void shmem_punch_range(struct inode *inode, loff_t start, loff_t end)
{
	struct shmem_inode *info = SHMEM_I(inode);
	inode->i_ctime = inode->i_mtime = current_fs_time(inode->i_sb);
	// Rounded up, so a page that is cut in the middle keeps its entry: with 4096-byte pages, start
	// 5000 gives first 2.
	unsigned long first = (unsigned long)((start + PAGE_SIZE - 1) >> PAGE_SHIFT);
	if (first >= info->next_index)
		return;
	unsigned long limit, upper;
	bool hole = end != -1;
	struct page *top = nullptr;
	unsigned long freed = 0;
	spin_lock(&info->lock);
	// While this is set, shmem_page_to_swap accepts a page at or past next_index instead of
	// treating it as a bug.
	info->flags |= SHMEM_TRUNCATE;
	if (!hole) {
		limit = info->next_index;
		upper = SHMEM_MAX_INDEX;
		info->next_index = first;
	} else if (end + 1 >= inode->i_size) {
		limit = (unsigned long)((inode->i_size + PAGE_SIZE - 1) >> PAGE_SHIFT);
		upper = SHMEM_MAX_INDEX;
	} else {
		// The byte after end makes the limit exclusive: end 12287 gives 3 with 4096-byte pages, so
		// page 2 is the last one freed.
		limit = upper = (unsigned long)((end + 1) >> PAGE_SHIFT);
	}
	if (info->swapped)
		shmem_free_swap_range(info, first, limit);
	// No index past the direct slots survives, so the whole tree is detached in one step and freed
	// without the lock.
	if (!hole && first <= SHMEM_NR_DIRECT) {
		top = info->indirect;
		info->indirect = nullptr;
	}
	spin_unlock(&info->lock);
	if (top) {
		// Entry pages below slot 256, middle pages above.
		u64 *slots = index_page_slots(top);
		for (unsigned long t = 0; t < ENTRIES_PER_PAGE; t++)
			if (slots[t])
				shmem_free_index_page((struct page *)slots[t], t >= ENTRIES_PER_PAGE / 2, &freed);
		shmem_free_index_page(top, 0, &freed);
	} else if (limit > SHMEM_NR_DIRECT) {
		shmem_punch_index(info, first, upper, hole, &freed);
	}
	if (inode->i_mapping->nr_pages && (info->flags & SHMEM_PAGEIN)) {
		// A page came in during the walk: truncate the cache again.
		truncate_inode_pages_range(inode->i_mapping, start, end);
		if (hole)
			unmap_mapping_range(inode->i_mapping, start, end + 1 - start, 1);
	}
	spin_lock(&info->lock);
	info->flags &= ~SHMEM_TRUNCATE;
	spin_unlock(&info->lock);
	// Index pages are charged to the mount but never counted in alloced, so the recount below
	// would miss them.
	if (freed)
		shmem_release_blocks(inode, (long)freed);
	spin_lock(&info->lock);
	// Returns the blocks of data pages whose swap entries or cache pages went away above.
	shmem_recount_inode(inode);
	spin_unlock(&info->lock);
}

// The new i_size must be in place before this is called.
static void shmem_truncate_to_size(struct inode *inode) { shmem_punch_range(inode, inode->i_size, -1); }

static int shmem_set_attributes(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = dentry->d_inode;
	struct page *page = nullptr;
	if (S_ISREG(inode->i_mode) && (attr->ia_valid & IATTR_SIZE) && attr->ia_size < inode->i_size) {
		// Hold the partial page so truncation zeroes its tail rather than dropping it.
		if (attr->ia_size & (PAGE_SIZE - 1)) {
			// Read mode brings the page back from swap if need be but leaves a hole alone, as a
			// hole has no tail to zero.
			if (!shmem_obtain_page(inode, (unsigned long)(attr->ia_size >> PAGE_SHIFT), &page, SGP_READ,
					       nullptr) &&
			    page)
				unlock_page(page);
		}
		if (attr->ia_size) {
			spin_guard g(SHMEM_I(inode)->lock);
			// Cleared after the partial page came in, since that can set it. From here on the flag
			// means that a page arrived during the truncation, and makes shmem_punch_range clear
			// the cache again.
			SHMEM_I(inode)->flags &= ~SHMEM_PAGEIN;
		}
	}
	int err = inode_change_ok(inode, attr);
	if (!err)
		err = inode_setattr(inode, attr);
	if (page)
		page_cache_release(page);
	return err;
}

static void shmem_drop_inode_storage(struct inode *inode)
{
	struct shmem_inode *info = SHMEM_I(inode);
	// This operation marks the inodes that own pages: regular files and symlinks too long to be
	// stored inline.
	if (inode->i_op->truncate == shmem_truncate_to_size) {
		truncate_inode_pages(inode->i_mapping, 0);
		// The charge made for the whole file is returned from i_size, so this has to come before
		// the size is set to 0.
		if (info->flags & SHMEM_ACCOUNTED)
			vm_commit_account(-(long)((inode->i_size + PAGE_SIZE - 1) >> PAGE_SHIFT));
		inode->i_size = 0;
		shmem_truncate_to_size(inode);
		if (!list_empty(&info->swap_link)) {
			// shmem_reclaim_swap_entry walks the list under this mutex, so the inode cannot vanish
			// under that walk.
			mutex_guard g(shmem_swap_inodes_mutex);
			list_del_init(&info->swap_link);
		}
	}
	// Data and index pages have all given their blocks back by now; anything left is an accounting
	// error.
	BUG_ON(inode->i_blocks);
	shmem_return_inode_slot(inode->i_sb);
	clear_inode(inode);
}

// --- Files ---

static void shmem_touch_atime(struct file *file)
{
	if (!(file->f_flags & O_NOATIME))
		touch_atime(file->f_path.mnt, file->f_path.dentry);
}

static ssize_t shmem_read_iov(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos)
{
	struct file *file = iocb->file;
	struct inode *inode = file->f_mapping->host;
	size_t count;
	if (int err = generic_segment_checks(iov, &nr_segs, &count, VERIFY_WRITE); err)
		return err;
	// The kernel's own reads fill holes, so what it maps stays put.
	enum shmem_mode mode = current_thread_info()->addr_limit == KERNEL_ADDR_LIMIT ? SGP_DIRTY : SGP_READ;
	loff_t *ppos = &iocb->position;
	ssize_t done = 0;
	int error = 0;
	for (unsigned long seg = 0; seg < nr_segs && !error; seg++) {
		struct read_descriptor desc = {0, iov[seg].iov_len, (char *)iov[seg].iov_base, 0};
		while (desc.count) {
			loff_t size = inode->i_size;
			if (*ppos >= size)
				break;
			unsigned long index = (unsigned long)(*ppos >> PAGE_SHIFT);
			unsigned long offset = (unsigned long)(*ppos & (PAGE_SIZE - 1));
			struct page *page = nullptr;
			int err = shmem_obtain_page(inode, index, &page, mode, nullptr);
			if (err) {
				// -EINVAL means the file shrank below this index, which a reader sees as end of
				// file and not as an error.
				if (err != -EINVAL)
					desc.error = err;
				break;
			}
			// The reference is enough to keep the page. Copying to user memory can fault, and that
			// fault may need this same page's lock.
			if (page)
				unlock_page(page);
			// Read again because obtaining the page may have slept while the file was truncated.
			size = inode->i_size;
			if (*ppos >= size) {
				if (page)
					page_cache_release(page);
				break;
			}
			unsigned long nr = PAGE_SIZE - offset;
			// Stops at the end of the file: with 4096-byte pages, size 5000 and position 4096, 904
			// bytes are copied.
			if ((loff_t)nr > size - *ppos)
				nr = (unsigned long)(size - *ppos);
			// A hole reads as zeros from the shared zero page.
			struct page *src = page ? page : virt_to_page(empty_zero_page);
			// Small sequential reads within one page thus count as a single access.
			if (page && !offset)
				mark_page_accessed(page);
			unsigned long got = (unsigned long)file_read_copy_actor(&desc, src, offset, nr);
			if (page)
				page_cache_release(page);
			*ppos += (loff_t)got;
			if (got < nr || desc.error)
				break;
			cond_resched();
		}
		done += (ssize_t)desc.written;
		if (desc.error) {
			error = desc.error;
			break;
		}
		// Space left in this segment means end of file or a short copy, so later segments are not
		// tried.
		if (desc.count)
			break;
	}
	shmem_touch_atime(file);
	// Bytes already delivered take precedence over a later error.
	return done ? done : error;
}

static int shmem_begin_write(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
			     unsigned int flags, struct page **pagep, void **fsdata)
{
	*pagep = nullptr;
	// The page comes back locked and stays so until shmem_finish_write.
	return shmem_obtain_page(mapping->host, (unsigned long)(pos >> PAGE_SHIFT), pagep, SGP_WRITE, nullptr);
}

static int shmem_finish_write(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
			      unsigned int copied, struct page *page, void *fsdata)
{
	struct inode *inode = mapping->host;
	// The size grows after the data is in place and before the page is unlocked, so readers do not
	// see the new range without its contents.
	if (pos + copied > inode->i_size)
		inode->i_size = pos + copied;
	unlock_page(page);
	set_page_dirty(page);
	page_cache_release(page);
	return (int)copied;
}

static int shmem_fill_page(struct file *file, struct page *page)
{
	struct inode *inode = page->mapping->host;
	// The locked page is passed in to be filled where it is. On failure shmem_obtain_page leaves
	// it locked, so the unlock below fits both outcomes.
	int err = shmem_obtain_page(inode, page->index, &page, SGP_CACHE, nullptr);
	unlock_page(page);
	return err;
}

// Reclaim moves the page into the swap cache and keeps its entry in the
// index; everyone else only gets it redirtied.
static int shmem_page_to_swap(struct page *page, struct writeback_control *wbc)
{
	BUG_ON(page_mapped(page));
	struct address_space *mapping = page->mapping;
	struct inode *inode = mapping->host;
	struct shmem_inode *info = SHMEM_I(inode);
	unsigned long index = page->index;
	unsigned long swap = 0;
	// Allocated before the spinlock is taken; 0 means no slot, and the page then stays in the file
	// cache.
	if (!(info->flags & SHMEM_LOCKED) && swap_pages_total && wbc->for_reclaim)
		swap = swap_slot_alloc();
	spin_lock(&info->lock);
	// Such an index is legal just while a truncation is under way.
	if (index >= info->next_index) {
		BUG_ON(!(info->flags & SHMEM_TRUNCATE));
	} else if (u64 *slot = shmem_index_slot(info, index, nullptr)) {
		if (*slot) {
			// A stale copy from before the page came back.
			swap_free_and_drop_cache(*slot);
			shmem_index_set(info, slot, 0);
		}
		shmem_recount_inode(inode);
		// The move to the swap cache and the new index entry happen under one hold of info->lock.
		// A lookup that misses the file cache takes that lock next and finds the entry.
		if (swap && !swap_cache_add(page, swap, GFP_ATOMIC)) {
			page_cache_remove(page);
			shmem_index_set(info, slot, swap);
			// The index holds its own reference on the slot, which is dropped when the page comes
			// back or the range is freed.
			swap_slot_dup(swap);
			spin_unlock(&info->lock);
			// Done after info->lock is dropped, because the mutex comes first in the lock order.
			// The test is repeated under the mutex, since another page of this file may have been
			// added meanwhile.
			if (list_empty(&info->swap_link)) {
				mutex_guard g(shmem_swap_inodes_mutex);
				if (list_empty(&info->swap_link))
					list_add_tail(&info->swap_link, &shmem_swap_inodes);
			}
			page_cache_release(page); // the file cache's
			set_page_dirty(page);
			unlock_page(page);
			return 0;
		}
	}
	spin_unlock(&info->lock);
	// No index entry was made, so the slot goes back unused.
	if (swap)
		swap_slot_free(swap);
	set_page_dirty(page);
	// With this code the page goes back to reclaim still locked; the other returns unlock it.
	if (wbc->for_reclaim)
		return WRITEPAGE_ACTIVATE;
	unlock_page(page);
	return 0;
}

// Swapoff's question: does a tmpfs index hold the entry? The locked page
// then goes back into that file's cache.
extern "C" int shmem_reclaim_swap_entry(unsigned long swap, struct page *page)
{
	struct shmem_inode *found = nullptr;
	unsigned long index = 0;
	{
		mutex_guard g(shmem_swap_inodes_mutex);
		struct shmem_inode *info, *next;
		// The safe form of the walk is needed because inodes without entries are unlinked on the
		// way.
		list_for_each_entry_safe(info, next, &shmem_swap_inodes, swap_link) {
			spin_guard l(info->lock);
			if (!info->swapped) {
				list_del_init(&info->swap_link);
				continue;
			}
			for (unsigned long i = 0; i < info->next_index; i++) {
				u64 *slot = shmem_index_slot(info, i, nullptr);
				if (!slot) {
					if (i >= SHMEM_NR_DIRECT)
						i = SHMEM_NR_DIRECT + ((i - SHMEM_NR_DIRECT) | (ENTRIES_PER_PAGE - 1));
					continue;
				}
				if (*slot == swap) {
					found = info;
					index = i;
					break;
				}
			}
			if (found) {
				// Fails for an inode already being deleted. Otherwise the reference keeps the
				// inode after the mutex is dropped.
				if (!igrab(&found->vfs_inode))
					found = nullptr;
				break;
			}
		}
	}
	// Here the caller still owns the locked page; on every later path it is unlocked and released.
	if (!found)
		return 0;
	struct inode *inode = &found->vfs_inode;
	int err = radix_tree_preload(GFP_KERNEL);
	if (!err) {
		spin_lock(&found->lock);
		u64 *slot = shmem_index_slot(found, index, nullptr);
		// Checked again because info->lock was dropped after the search, and a read or truncation
		// may have emptied the slot.
		if (slot && *slot == swap) {
			struct page *cached = find_get_page(inode->i_mapping, index);
			if (cached && PageUptodate(cached)) {
				// The file already has the page: the swap copy is stale.
				shmem_index_set(found, slot, 0);
				spin_unlock(&found->lock);
				swap_slot_free(swap);
			} else if (!cached && !add_to_page_cache_locked(page, inode->i_mapping, index, GFP_ATOMIC)) {
				found->flags |= SHMEM_PAGEIN;
				shmem_index_set(found, slot, 0);
				swap_cache_remove(page);
				spin_unlock(&found->lock);
				set_page_dirty(page);
				swap_slot_free(swap);
			} else {
				// The cached page has no valid contents yet, or the insertion failed. The entry
				// stays in the index.
				spin_unlock(&found->lock);
				err = -EAGAIN;
			}
			if (cached)
				put_page(cached);
		} else {
			spin_unlock(&found->lock);
		}
	}
	unlock_page(page);
	put_page(page);
	iput(inode);
	// -EAGAIN is reported as 1 as well, so 1 does not promise that the entry is gone.
	return err == -EAGAIN ? 1 : err ? err : 1;
}

static int shmem_page_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct inode *inode = vma->vm_file->f_path.dentry->d_inode;
	// The size is rounded up to pages, so the whole last page can be mapped; beyond it the access
	// fails.
	if (vmf->pgoff >= (unsigned long)((inode->i_size + PAGE_SIZE - 1) >> PAGE_SHIFT))
		return VM_FAULT_SIGBUS;
	int type = 0;
	vmf->page = nullptr;
	int err = shmem_obtain_page(inode, vmf->pgoff, &vmf->page, SGP_CACHE, &type);
	if (err)
		return err == -ENOMEM ? VM_FAULT_OOM : VM_FAULT_SIGBUS;
	mark_page_accessed(vmf->page);
	// The page is handed over locked, and type carries VM_FAULT_MAJOR if it had to be read from
	// swap.
	return type | VM_FAULT_LOCKED;
}

static int shmem_map_file(struct file *file, struct vm_area_struct *vma)
{
	shmem_touch_atime(file);
	vma->vm_ops = &shmem_mapping_ops;
	vma->vm_flags |= VM_CAN_NONLINEAR;
	return 0;
}

const struct vm_operations shmem_mapping_ops = {
	.fault = shmem_page_fault,
};

// --- Names ---

static int shmem_make_node(struct inode *dir, struct dentry *dentry, int mode, u32 dev)
{
	struct inode *inode = shmem_new_inode(dir->i_sb, mode, dev);
	if (!inode)
		return -ENOSPC;
	int err = security_inode_init_security(inode, dir, nullptr, nullptr, nullptr);
	// -EOPNOTSUPP means no security label is to be set, which is no failure.
	if (err && err != -EOPNOTSUPP) {
		iput(inode);
		return err;
	}
	// In a set-group-ID directory new nodes take its group, and new subdirectories also its bit,
	// so the rule carries on downwards.
	if (dir->i_mode & S_ISGID) {
		inode->i_gid = dir->i_gid;
		if (S_ISDIR(mode))
			inode->i_mode |= S_ISGID;
	}
	dir->i_size += BOGO_DIRENT_SIZE;
	dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb);
	d_instantiate(dentry, inode);
	// The dentry is the only record of the name, so an extra reference pins it until
	// shmem_remove_name drops it.
	dget(dentry);
	return 0;
}

static int shmem_make_dir(struct inode *dir, struct dentry *dentry, int mode)
{
	int err = shmem_make_node(dir, dentry, mode | S_IFDIR, 0);
	// The new directory's ".." entry is a link to its parent.
	if (!err)
		dir->i_nlink++;
	return err;
}

static int shmem_create_regular(struct inode *dir, struct dentry *dentry, int mode, struct nameidata *nd)
{
	return shmem_make_node(dir, dentry, mode | S_IFREG, 0);
}

static int shmem_add_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = old_dentry->d_inode;
	// Every link takes an inode slot, so links cannot pin unbounded memory.
	if (!shmem_take_inode_slot(inode->i_sb))
		return -ENOSPC;
	dir->i_size += BOGO_DIRENT_SIZE;
	inode->i_ctime = dir->i_ctime = dir->i_mtime = current_fs_time(inode->i_sb);
	inode->i_nlink++;
	// The new dentry takes over this reference through d_instantiate.
	atomic_inc(&inode->i_count);
	dget(dentry);
	d_instantiate(dentry, inode);
	return 0;
}

static int shmem_remove_name(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	// Returns the slot of an additional link; the slot of the last one goes back when the inode is
	// deleted. Directories are left out because their higher count does not come from hard links.
	if (inode->i_nlink > 1 && !S_ISDIR(inode->i_mode))
		shmem_return_inode_slot(inode->i_sb);
	dir->i_size -= BOGO_DIRENT_SIZE;
	inode->i_ctime = dir->i_ctime = dir->i_mtime = current_fs_time(inode->i_sb);
	inode->i_nlink--;
	dput(dentry);
	return 0;
}

static int shmem_remove_dir(struct inode *dir, struct dentry *dentry)
{
	if (!simple_empty(dentry))
		return -ENOTEMPTY;
	// Drops the link for ".", so that shmem_remove_name takes away the last one.
	dentry->d_inode->i_nlink--;
	dir->i_nlink--;
	return shmem_remove_name(dir, dentry);
}

static int shmem_move_name(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			   struct dentry *new_dentry)
{
	struct inode *inode = old_dentry->d_inode;
	bool dirs = S_ISDIR(inode->i_mode);
	if (!simple_empty(new_dentry))
		return -ENOTEMPTY;
	if (new_dentry->d_inode) {
		(void)shmem_remove_name(new_dir, new_dentry);
		// The target directory loses one subdirectory and gains another, so just the old parent's
		// count falls.
		if (dirs)
			old_dir->i_nlink--;
	} else if (dirs) {
		old_dir->i_nlink--;
		new_dir->i_nlink++;
	}
	old_dir->i_size -= BOGO_DIRENT_SIZE;
	new_dir->i_size += BOGO_DIRENT_SIZE;
	old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = inode->i_ctime =
		current_fs_time(old_dir->i_sb);
	return 0;
}

static int shmem_make_symlink(struct inode *dir, struct dentry *dentry, const char *target)
{
	// Includes the terminating zero, while i_size below does not; the longest target is thus one
	// byte short of a page.
	size_t len = strlen(target) + 1;
	if (len > PAGE_SIZE)
		return -ENAMETOOLONG;
	struct inode *inode = shmem_new_inode(dir->i_sb, S_IFLNK | 0777, 0);
	if (!inode)
		return -ENOSPC;
	int err = security_inode_init_security(inode, dir, nullptr, nullptr, nullptr);
	if (err && err != -EOPNOTSUPP) {
		iput(inode);
		return err;
	}
	struct shmem_inode *info = SHMEM_I(inode);
	inode->i_size = (loff_t)(len - 1);
	// Short targets lie in the inode and need no page or block. Longer ones get the page-cache
	// operations, so their page can go to swap like file data.
	if (len <= SHMEM_SYMLINK_INLINE) {
		memcpy(info->symlink, target, len);
		inode->i_op = &shmem_symlink_inline_operations;
	} else {
		inode->i_mapping->a_ops = &shmem_aops;
		inode->i_op = &shmem_symlink_inode_operations;
		struct page *page = nullptr;
		err = shmem_obtain_page(inode, 0, &page, SGP_WRITE, nullptr);
		if (err) {
			iput(inode);
			return err;
		}
		memcpy(page_address(page), target, len);
		// SGP_WRITE returns the page without marking it dirty, so this is done here after the
		// copy.
		unlock_page(page);
		set_page_dirty(page);
		page_cache_release(page);
	}
	if (dir->i_mode & S_ISGID)
		inode->i_gid = dir->i_gid;
	dir->i_size += BOGO_DIRENT_SIZE;
	dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb);
	d_instantiate(dentry, inode);
	dget(dentry);
	return 0;
}

static void *shmem_follow_inline_link(struct dentry *dentry, struct nameidata *nd)
{
	nd_set_link(nd, SHMEM_I(dentry->d_inode)->symlink);
	return nullptr;
}

static void *shmem_follow_page_link(struct dentry *dentry, struct nameidata *nd)
{
	struct page *page = nullptr;
	int err = shmem_obtain_page(dentry->d_inode, 0, &page, SGP_READ, nullptr);
	// Read mode reports a hole as success without a page, and a link without contents is an error.
	if (!err && !page)
		err = -EIO;
	if (!err)
		unlock_page(page);
	nd_set_link(nd, err ? (char *)ERR_PTR(err) : (char *)page_address(page));
	// Returned as the cookie: the page stays referenced while the path is being followed, until
	// shmem_put_page_link. After an error it is null, which that function ignores.
	return page;
}

static void shmem_put_page_link(struct dentry *dentry, struct nameidata *nd, void *cookie)
{
	if (IS_ERR_OR_NULL(cookie))
		return;
	auto *page = (struct page *)cookie;
	mark_page_accessed(page);
	page_cache_release(page);
}

// --- Mounts ---

static int shmem_remount(struct super_block *sb, int *flags, char *data)
{
	struct shmem_sb_limits *sbinfo = SHMEM_SB(sb);
	// Options are parsed into a copy, so a bad one leaves the mount's limits untouched.
	struct shmem_sb_limits config = *sbinfo;
	if (shmem_parse_mount_options(data, &config, 1))
		return -EINVAL;
	spin_guard g(sbinfo->stat_lock);
	return shmem_limits_change(sbinfo, &config);
}

static int shmem_show_mount_options(struct seq_file *m, struct vfsmount *mnt)
{
	struct shmem_sb_limits *sbinfo = SHMEM_SB(mnt->mnt_sb);
	// Shown only if different from the default. The shift turns pages into KiB: 100 blocks of 4096
	// bytes print as 400k.
	if (sbinfo->max_blocks != shmem_default_block_limit())
		seq_printf(m, ",size=%luk", sbinfo->max_blocks << (PAGE_SHIFT - 10));
	if (sbinfo->max_inodes != shmem_default_inode_limit())
		seq_printf(m, ",nr_inodes=%lu", sbinfo->max_inodes);
	if (sbinfo->mode != 01777)
		seq_printf(m, ",mode=%03o", sbinfo->mode);
	if (sbinfo->uid)
		seq_printf(m, ",uid=%u", sbinfo->uid);
	if (sbinfo->gid)
		seq_printf(m, ",gid=%u", sbinfo->gid);
	return 0;
}

static int shmem_fs_stats(struct dentry *dentry, struct kstatfs *buf)
{
	struct shmem_sb_limits *sbinfo = SHMEM_SB(dentry->d_sb);
	buf->f_type = TMPFS_MAGIC;
	buf->f_bsize = PAGE_SIZE;
	buf->f_namelen = 255;
	spin_guard g(sbinfo->stat_lock);
	if (sbinfo->max_blocks) {
		buf->f_blocks = sbinfo->max_blocks;
		buf->f_bavail = buf->f_bfree = sbinfo->free_blocks;
	}
	if (sbinfo->max_inodes) {
		buf->f_files = sbinfo->max_inodes;
		buf->f_ffree = sbinfo->free_inodes;
	}
	return 0;
}

// File handles: generation, then the inode number's low and high words.
// The handle is found again through the inode hash, which tmpfs inodes
// join only once a handle names them.
static DEFINE_SPINLOCK(shmem_handle_lock);

static u64 shmem_handle_ino(const u32 *fh)
{
	return ((u64)fh[2] << 32) | fh[1];
}

int shmem_handle_matches(struct inode *inode, void *data)
{
	const u32 *fh = static_cast<const u32 *>(data);
	return inode->i_ino == shmem_handle_ino(fh) && inode->i_generation == fh[0];
}

int shmem_encode_handle(struct dentry *dentry, u32 *fh, int *len, int)
{
	// Lengths are in 32-bit words; 255 tells the caller that the handle did not fit.
	if (*len < 3)
		return 255;
	struct inode *inode = dentry->d_inode;
	// A first look without the lock spares it for inodes that are hashed already.
	if (hlist_unhashed(&inode->i_hash)) {
		// Two encoders racing must not hash the inode twice.
		spin_guard g(shmem_handle_lock);
		if (hlist_unhashed(&inode->i_hash))
			__insert_inode_hash(inode, (unsigned long)(inode->i_ino + inode->i_generation));
	}
	fh[0] = inode->i_generation;
	fh[1] = (u32)inode->i_ino;
	fh[2] = (u32)((u64)inode->i_ino >> 32);
	*len = 3;
	return 1;
}

struct dentry *shmem_handle_to_dentry(struct super_block *sb, u32 *fh, int len, int)
{
	if (len < 3)
		return nullptr;
	// The hash value has to be formed as in shmem_encode_handle, inode number plus generation, or
	// the lookup searches the wrong chain.
	struct inode *inode =
		ilookup5(sb, (unsigned long)(shmem_handle_ino(fh) + fh[0]), shmem_handle_matches, fh);
	if (!inode)
		return nullptr;
	struct dentry *dentry = d_alloc_anon(inode);
	if (!dentry) {
		// On success the dentry takes over the lookup's reference; here it must be dropped.
		iput(inode);
		return (struct dentry *)ERR_PTR(-ENOMEM);
	}
	return dentry;
}

struct dentry *shmem_handle_parent(struct dentry *)
{
	return (struct dentry *)ERR_PTR(-ESTALE);
}

static const struct export_operations shmem_export_ops = {
	.encode_fh = shmem_encode_handle,
	.fh_to_dentry = shmem_handle_to_dentry,
	.fh_to_parent = nullptr,
	.get_parent = shmem_handle_parent,
};

static void shmem_put_sb(struct super_block *sb)
{
	kfree(sb->s_fs_info);
	sb->s_fs_info = nullptr;
}

static int shmem_fill_sb(struct super_block *sb, void *data, int silent)
{
	auto *sbinfo = (struct shmem_sb_limits *)kzalloc(sizeof(struct shmem_sb_limits), GFP_KERNEL);
	if (!sbinfo)
		return -ENOMEM;
	sbinfo->mode = S_ISVTX | 0777;
	sbinfo->uid = current->fsuid;
	sbinfo->gid = current->fsgid;
	__spin_lock_init(&sbinfo->stat_lock, "&sbinfo->stat_lock", nullptr);
	sb->s_fs_info = sbinfo;
	// The internal mount is made with MS_NOUSER and keeps zero limits, which means unlimited, and
	// its options are not parsed.
	if (!(sb->s_flags & MS_NOUSER)) {
		sbinfo->max_blocks = shmem_default_block_limit();
		sbinfo->max_inodes = shmem_default_inode_limit();
		if (shmem_parse_mount_options((char *)data, sbinfo, 0)) {
			shmem_put_sb(sb);
			return -EINVAL;
		}
	}
	// Copied once the options have settled the maxima, and before the root inode takes its slot.
	sbinfo->free_blocks = sbinfo->max_blocks;
	sbinfo->free_inodes = sbinfo->max_inodes;
	sb->s_maxbytes = SHMEM_MAX_BYTES;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = TMPFS_MAGIC;
	sb->s_op = &shmem_ops;
	sb->s_time_gran = 1;
	sb->s_export_op = &shmem_export_ops;
	struct inode *inode = shmem_new_inode(sb, (int)(S_IFDIR | sbinfo->mode), 0);
	if (!inode) {
		shmem_put_sb(sb);
		return -ENOMEM;
	}
	inode->i_uid = sbinfo->uid;
	inode->i_gid = sbinfo->gid;
	struct dentry *root = d_alloc_root(inode);
	if (!root) {
		// Must come before shmem_put_sb: deleting the inode returns its slot to the limits that
		// shmem_put_sb frees.
		iput(inode);
		shmem_put_sb(sb);
		return -ENOMEM;
	}
	sb->s_root = root;
	return 0;
}

static int shmem_get_sb(struct file_system_type *type, int flags, const char *dev_name, void *data,
			struct vfsmount *mnt)
{
	return get_sb_nodev(type, flags, data, shmem_fill_sb, mnt);
}

// kill_litter_super also drops the extra dentry references that pin the names, which a plain
// unmount would leave behind.
static struct file_system_type shmem_fs_type = {
	.name = "tmpfs",
	.get_sb = shmem_get_sb,
	.kill_sb = kill_litter_super,
};

// generic_delete_inode deletes an inode with its last reference instead of caching it, as there is
// no disk to read it back from.
const struct super_operations shmem_ops = {
	.alloc_inode = shmem_inode_alloc,
	.destroy_inode = shmem_inode_free,
	.drop_inode = generic_delete_inode,
	.delete_inode = shmem_drop_inode_storage,
	.put_super = shmem_put_sb,
	.statfs = shmem_fs_stats,
	.remount_fs = shmem_remount,
	.show_options = shmem_show_mount_options,
};

const struct address_space_operations shmem_aops = {
	.writepage = shmem_page_to_swap,
	.readpage = shmem_fill_page,
	.set_page_dirty = set_page_dirty_no_writeback,
	.write_begin = shmem_begin_write,
	.write_end = shmem_finish_write,
};

const struct file_operations shmem_file_operations = {
	.llseek = generic_file_llseek,
	.read = do_sync_read,
	.write = do_sync_write,
	.aio_read = shmem_read_iov,
	.aio_write = generic_file_aio_write,
	.mmap = shmem_map_file,
	.fsync = simple_sync_file,
	.splice_write = generic_file_splice_write,
	.splice_read = generic_file_splice_read,
};

const struct inode_operations shmem_inode_operations = {
	.truncate = shmem_truncate_to_size,
	.setattr = shmem_set_attributes,
	.truncate_range = shmem_punch_range,
};

const struct inode_operations shmem_dir_inode_operations = {
	.create = shmem_create_regular,
	.lookup = simple_lookup,
	.link = shmem_add_link,
	.unlink = shmem_remove_name,
	.symlink = shmem_make_symlink,
	.mkdir = shmem_make_dir,
	.rmdir = shmem_remove_dir,
	.mknod = shmem_make_node,
	.rename = shmem_move_name,
};

const struct inode_operations shmem_symlink_inline_operations = {
	.readlink = generic_readlink,
	.follow_link = shmem_follow_inline_link,
};

// The truncate operation is what makes shmem_drop_inode_storage free the link's page and blocks.
const struct inode_operations shmem_symlink_inode_operations = {
	.readlink = generic_readlink,
	.follow_link = shmem_follow_page_link,
	.put_link = shmem_put_page_link,
	.truncate = shmem_truncate_to_size,
};

// --- What the rest of the kernel calls ---

EXTERN_C_BEGIN
struct file *shmem_create_file(const char *name, long long size, unsigned long flags)
{
	if (IS_ERR(shmem_internal_mount))
		return (struct file *)shmem_internal_mount;
	if (size < 0 || size > SHMEM_MAX_BYTES)
		return (struct file *)ERR_PTR(-EINVAL);
	long pages = (long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	bool charged = flags & SHMEM_ACCOUNTED;
	// An accounted file is charged for its full size now, and its pages are later not charged one
	// by one.
	if (charged && security_vm_enough_memory(pages))
		return (struct file *)ERR_PTR(-ENOMEM);
	struct file *file;
	struct inode *inode;
	int err = -ENOMEM;
	struct dentry *dentry = d_alloc_name(shmem_internal_mount->mnt_root, name);
	if (!dentry)
		goto unacct;
	err = -ENFILE;
	file = get_empty_filp();
	if (!file)
		goto put_dentry;
	err = -ENOSPC;
	inode = shmem_new_inode(shmem_internal_mount->mnt_sb, S_IFREG | 0777, 0);
	if (!inode) {
		file_put_unopened(file);
		goto put_dentry;
	}
	// From here the inode owns the charge and gives it back on deletion; failures before this
	// point undo it at the unacct label.
	SHMEM_I(inode)->flags = flags & SHMEM_ACCOUNTED;
	d_instantiate(dentry, inode);
	inode->i_size = size;
	// With no links left, the file's storage goes when the last reference does.
	inode->i_nlink = 0; // unlinked from the start
	(void)init_file(file, shmem_internal_mount, dentry, FILE_MODE_READ | FILE_MODE_WRITE, &shmem_file_operations);
	return file;
put_dentry:
	dput(dentry);
unacct:
	if (charged)
		vm_commit_account(-pages);
	return (struct file *)ERR_PTR(err);
}

int shmem_zero_mapping_setup(struct vm_area_struct *vma)
{
	// Of the region's flags, just the SHMEM_ACCOUNTED bit has an effect in shmem_create_file.
	struct file *file = shmem_create_file("dev/zero", (long long)(vma->vm_end - vma->vm_start), vma->vm_flags);
	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	// The old file is released after the new one exists, so a failure leaves the region as it was.
	if (vma->vm_file)
		fput(vma->vm_file);
	vma->vm_file = file;
	vma->vm_ops = &shmem_mapping_ops;
	return 0;
}

int shmem_lock_file(struct file *file, int lock, struct user_struct *user)
{
	struct inode *inode = file->f_path.dentry->d_inode;
	struct shmem_inode *info = SHMEM_I(inode);
	spin_guard g(info->lock);
	// Repeated locking or unlocking changes nothing, so the user is charged once. The charge
	// follows the file size, and the flag keeps shmem_page_to_swap from using swap.
	if (lock && !(info->flags & SHMEM_LOCKED)) {
		if (!shm_lock_user_pages((size_t)inode->i_size, user))
			return -ENOMEM;
		info->flags |= SHMEM_LOCKED;
	} else if (!lock && (info->flags & SHMEM_LOCKED) && user) {
		shm_unlock_user_pages((size_t)inode->i_size, user);
		info->flags &= ~SHMEM_LOCKED;
	}
	return 0;
}

int __init shmem_fs_init(void)
{
	int err = bdi_init(&shmem_backing_dev);
	if (err)
		goto out;
	shmem_inode_cachep = kmem_cache_create("shmem_inode_cache", sizeof(struct shmem_inode), 0, 0, shmem_init_once);
	err = -ENOMEM;
	if (!shmem_inode_cachep)
		goto out_bdi;
	err = register_filesystem(&shmem_fs_type);
	if (err) {
		printk(KERN_ERR "Could not register tmpfs\n");
		goto out_cache;
	}
	// Mounting calls shmem_fill_sb, which allocates an inode, so the inode cache has to exist
	// already.
	shmem_internal_mount = vfs_kern_mount(&shmem_fs_type, (int)MS_NOUSER, shmem_fs_type.name, nullptr);
	if (IS_ERR(shmem_internal_mount)) {
		err = (int)PTR_ERR(shmem_internal_mount);
		printk(KERN_ERR "Could not kern_mount tmpfs\n");
		(void)unregister_filesystem(&shmem_fs_type);
		goto out_cache;
	}
	return 0;
out_cache:
	kmem_cache_destroy(shmem_inode_cachep);
out_bdi:
	bdi_destroy(&shmem_backing_dev);
out:
	// Each failure ends here after undoing the earlier steps in reverse, leaving the error where
	// shmem_create_file looks for it.
	shmem_internal_mount = (struct vfsmount *)ERR_PTR(err);
	return err;
}
EXTERN_C_END
fs_initcall(shmem_fs_init);
