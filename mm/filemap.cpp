// The page cache: lock-free lookups under the tree's read section with a
// speculative reference, insertion and removal under tree_lock, the page
// lock over the hashed bit queues, and write-out with its stored errors.
#include <quarn/pagemap.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/pagevec.h>
#include <quarn/radix-tree.h>
#include <quarn/rcupdate.h>
#include <quarn/sched.h>
#include <quarn/spinlock.h>
#include <quarn/vmstat.h>
#include <quarn/wait.h>
#include <quarn/aio.h>
#include <quarn/capability.h>
#include <quarn/resource.h>
#include <quarn/security.h>
#include <quarn/signal.h>
#include <quarn/string.h>
#include <quarn/swap.h>
#include <quarn/uaccess.h>
#include <quarn/uio.h>
#include <quarn/mutex.h>
#include <asm/thread_info.h>
#include <quarn/fs.h>
#include <quarn/mm.h>
#include <quarn/writeback.h>
#include <quarn/blockdev.h>
#include <quarn/genhd.h>

namespace {

// A slot value with bit 0 set is an interior node met during a tree change.
bool slot_is_indirect(void *v) { return (unsigned long)v & RADIX_TREE_INDIRECT_PTR; }

// Takes a reference unless the page is being freed (count 0).
bool page_cache_get_speculative(struct page *page) { return atomic_inc_not_zero(&page->ref_count); }

struct page *page_of_word(void *word) { return (struct page *)word; }

// Sleepers on a page's bits share a hashed queue of its zone, keyed by the
// page, so that the page record needs no queue of its own.
struct wait_queue_head *page_wait_queue(struct page *page)
{
	const struct zone *zone = page_zone(page);
	if (!zone->page_waitqueue_bits)
		return &zone->page_waitqueues[0];
	u64 hash = ((u64)page * 0x9e37fffffffc0001ull) >> (64 - zone->page_waitqueue_bits);
	return &zone->page_waitqueues[hash];
}

int page_bit_wait(struct page *page, int bit, int (*action)(void *), unsigned int mode, bool lock)
{
	DEFINE_WAIT_BIT(wait, &page->flags, bit);
	struct wait_queue_head *q = page_wait_queue(page);
	return lock ? __wait_on_bit_lock(q, &wait, action, mode) : __wait_on_bit(q, &wait, action, mode);
}

int page_sync_action(void *word)
{
	struct page *page = page_of_word(word);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	struct address_space *mapping = page_mapping(page);
	if (mapping && mapping->ops && mapping->ops->sync_page)
		mapping->ops->sync_page(page);
	io_schedule();
	return 0;
}

int page_sync_killable_action(void *word)
{
	page_sync_action(word);
	return fatal_signal_pending(current) ? -EINTR : 0;
}

int page_lock_sleep(void *word)
{
	io_schedule();
	return 0;
}

} // namespace

EXTERN_C_BEGIN

struct page *find_get_page(struct address_space *mapping, unsigned long index)
{
	struct page *page;
	rcu_read_lock();
repeat:
	page = nullptr;
	if (void **slot = radix_tree_lookup_slot(&mapping->pages, index)) {
		page = (struct page *)rcu_dereference(*slot);
		if (!page || slot_is_indirect(page))
			goto repeat;
		if (!page_cache_get_speculative(page))
			goto repeat;
		if (page != rcu_dereference(*slot)) {
			put_page(page);
			goto repeat;
		}
	}
	rcu_read_unlock();
	return page;
}

struct page *find_lock_page(struct address_space *mapping, unsigned long index)
{
	for (;;) {
		struct page *page = find_get_page(mapping, index);
		if (!page)
			return nullptr;
		lock_page(page);
		if (page->mapping == mapping)
			return page;
		unlock_page(page);
		put_page(page);
	}
}

struct page *find_or_create_page(struct address_space *mapping, unsigned long index, gfp_t gfp)
{
	for (;;) {
		if (struct page *page = find_lock_page(mapping, index))
			return page;
		struct page *page = alloc_page(gfp);
		if (!page)
			return nullptr;
		int err = page_cache_insert_lru(page, mapping, index, gfp);
		if (!err)
			return page;
		put_page(page);
		if (err != -EEXIST)
			return nullptr;
	}
}

struct page *grab_cache_page_nowait(struct address_space *mapping, unsigned long index)
{
	if (struct page *page = find_get_page(mapping, index)) {
		if (trylock_page(page))
			return page;
		put_page(page);
		return nullptr;
	}
	struct page *page = alloc_page(mapping_gfp_mask(mapping) & ~__GFP_FS);
	if (page && page_cache_insert_lru(page, mapping, index, GFP_KERNEL)) {
		put_page(page);
		page = nullptr;
	}
	return page;
}

struct page *grab_cache_page_write_begin(struct address_space *mapping, unsigned long index, unsigned int flags)
{
	gfp_t nofs = (flags & WRITE_NOFS) ? __GFP_FS : 0;
	for (;;) {
		if (struct page *page = find_lock_page(mapping, index))
			return page;
		struct page *page = alloc_page(mapping_gfp_mask(mapping) & ~nofs);
		if (!page)
			return nullptr;
		int err = page_cache_insert_lru(page, mapping, index, GFP_KERNEL & ~nofs);
		if (!err)
			return page;
		put_page(page);
		if (err != -EEXIST)
			return nullptr;
	}
}

} // EXTERN_C_END, reopened below

namespace {

// The walk the three gang lookups share. With contig, stops at the first
// page that is not the next expected one.
unsigned int gang_get(struct address_space *mapping, unsigned long start, unsigned int n, struct page **pages,
		      int tag, bool contig)
{
	void **slots[16];
	unsigned int taken = 0;
	rcu_read_lock();
restart:
	taken = 0;
	while (taken < n) {
		unsigned int want = n - taken < 16 ? n - taken : 16;
		unsigned long from = taken ? (contig ? start + taken : pages[taken - 1]->index + 1) : start;
		unsigned int found = tag < 0 ? radix_tree_gang_lookup_slot(&mapping->pages, slots, from, want)
					     : radix_tree_gang_lookup_tag_slot(&mapping->pages, slots, from, want,
									       (unsigned int)tag);
		if (!found)
			break;
		unsigned int i;
		for (i = 0; i < found; i++) {
		again:
			struct page *page = (struct page *)rcu_dereference(*slots[i]);
			if (!page)
				continue;
			if (slot_is_indirect(page) || page == (struct page *)~0ul)
				goto restart;
			if (contig && (!page->mapping || page->index != start + taken))
				goto out;
			if (!page_cache_get_speculative(page))
				goto again;
			if (page != rcu_dereference(*slots[i])) {
				put_page(page);
				goto again;
			}
			pages[taken++] = page;
		}
		if (found < want)
			break;
	}
out:
	rcu_read_unlock();
	return taken;
}

} // namespace

EXTERN_C_BEGIN

unsigned int page_cache_gang_get(struct address_space *mapping, unsigned long start, unsigned int n,
				 struct page **pages)
{
	return gang_get(mapping, start, n, pages, -1, false);
}

unsigned int find_get_pages_contig(struct address_space *mapping, unsigned long start, unsigned int n,
				   struct page **pages)
{
	return gang_get(mapping, start, n, pages, -1, true);
}

unsigned int find_get_pages_tag(struct address_space *mapping, unsigned long *index, int tag, unsigned int n,
				struct page **pages)
{
	unsigned int got = gang_get(mapping, *index, n, pages, tag, false);
	if (got)
		*index = pages[got - 1]->index + 1;
	return got;
}

unsigned int pagevec_lookup(struct pagevec *pvec, struct address_space *mapping, unsigned long start,
			    unsigned int nr)
{
	pvec->nr = page_cache_gang_get(mapping, start, nr, pvec->pages);
	return pagevec_count(pvec);
}

unsigned int pagevec_lookup_tag(struct pagevec *pvec, struct address_space *mapping, unsigned long *index, int tag,
				unsigned int nr)
{
	pvec->nr = find_get_pages_tag(mapping, index, tag, nr, pvec->pages);
	return pagevec_count(pvec);
}

int add_to_page_cache_locked(struct page *page, struct address_space *mapping, unsigned long index, gfp_t gfp)
{
	if (int err = radix_tree_preload(gfp & ~__GFP_HIGHMEM); err)
		return err;
	get_page(page);
	page->mapping = mapping;
	page->index = index;
	int err;
	{
		irqsave_guard guard(mapping->tree_lock);
		err = radix_tree_insert(&mapping->pages, index, page);
		if (!err) {
			mapping->nr_pages++;
			__inc_zone_page_state(page, NR_FILE_PAGES);
		}
	}
	if (err) {
		page->mapping = nullptr;
		put_page(page);
	}
	return err;
}

int page_cache_insert_lru(struct page *page, struct address_space *mapping, unsigned long index, gfp_t gfp)
{
	__SetPageLocked(page);
	int err = add_to_page_cache_locked(page, mapping, index, gfp);
	if (err) {
		__ClearPageLocked(page);
		return err;
	}
	lru_add_deferred(page);
	return 0;
}

void page_cache_remove_locked(struct page *page)
{
	struct address_space *mapping = page->mapping;
	radix_tree_delete(&mapping->pages, page->index);
	page->mapping = nullptr;
	mapping->nr_pages--;
	__dec_zone_page_state(page, NR_FILE_PAGES);
	BUG_ON(page_mapcount(page) != 0);
	// A dirty page leaving the cache no longer counts as dirty.
	if (PageDirty(page) && mapping_cap_account_dirty(mapping)) {
		__dec_zone_page_state(page, NR_FILE_DIRTY);
		percpu_counter_dec(&mapping->bdi->counters[BDI_RECLAIMABLE]);
	}
}

// page_cache_remove of each page (locked, all of this mapping, ascending)
// under one hold of the tree lock, their slots deleted leaf by leaf.
void page_cache_remove_batch(struct address_space *mapping, struct page **pages, unsigned int n)
{
	unsigned long indices[PAGEVEC_SIZE];
	BUG_ON(n > PAGEVEC_SIZE);
	const bool account = mapping_cap_account_dirty(mapping);
	irqsave_guard guard(mapping->tree_lock);
	for (unsigned int i = 0; i < n; i++) {
		BUG_ON(!PageLocked(pages[i]) || pages[i]->mapping != mapping);
		indices[i] = pages[i]->index;
	}
	radix_tree_delete_batch(&mapping->pages, indices, n);
	mapping->nr_pages -= n;
	long dirty = 0;
	for (unsigned int i = 0; i < n;) {
		// a run of one zone counted at once
		struct zone *zone = page_zone(pages[i]);
		int run = 0;
		for (; i < n && page_zone(pages[i]) == zone; i++, run++) {
			struct page *page = pages[i];
			page->mapping = nullptr;
			BUG_ON(page_mapcount(page) != 0);
			if (PageDirty(page) && account) {
				__dec_zone_page_state(page, NR_FILE_DIRTY);
				dirty++;
			}
		}
		__mod_zone_page_state(zone, NR_FILE_PAGES, -run);
	}
	if (dirty)
		percpu_counter_add(&mapping->bdi->counters[BDI_RECLAIMABLE], -dirty);
}

void page_cache_remove(struct page *page)
{
	BUG_ON(!PageLocked(page));
	irqsave_guard guard(page->mapping->tree_lock);
	page_cache_remove_locked(page);
}

void __lock_page(struct page *page)
{
	while (page_bit_wait(page, PG_locked, page_sync_action, TASK_UNINTERRUPTIBLE, true))
		;
}

int page_lock_killable_wait(struct page *page)
{
	return page_bit_wait(page, PG_locked, page_sync_killable_action, TASK_KILLABLE, true);
}

void page_lock_wait_nosync(struct page *page)
{
	while (page_bit_wait(page, PG_locked, page_lock_sleep, TASK_UNINTERRUPTIBLE, true))
		;
}

void wake_up_page(struct page *page, int bit)
{
	struct wait_queue_head *q = page_wait_queue(page);
	if (waitqueue_active(q))
		__wake_up_bit(q, &page->flags, bit);
}

void unlock_page(struct page *page)
{
	unsigned long old = __atomic_fetch_and(&page->flags, ~(1ul << PG_locked), __ATOMIC_RELEASE);
	BUG_ON(!(old & (1ul << PG_locked)));
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	// most unlocks find nobody waiting: the wake-up's call only for a sleeper
	struct wait_queue_head *q = page_wait_queue(page);
	if (waitqueue_active(q))
		__wake_up_bit(q, &page->flags, PG_locked);
}

void wait_on_page_bit(struct page *page, int bit)
{
	if (page_flag_test(page, bit))
		(void)page_bit_wait(page, bit, page_sync_action, TASK_UNINTERRUPTIBLE, false);
}

struct page *read_cache_page_async(struct address_space *mapping, unsigned long index, page_filler_t filler,
				   void *data)
{
	struct page *page;
	int err;
retry:
	page = find_get_page(mapping, index);
	if (!page) {
		page = page_cache_alloc_cold(mapping);
		if (!page)
			return (struct page *)ERR_PTR(-ENOMEM);
		err = page_cache_insert_lru(page, mapping, index, GFP_KERNEL);
		if (err) {
			put_page(page);
			if (err == -EEXIST)
				goto retry;
			return (struct page *)ERR_PTR(err);
		}
		err = filler(data, page);
		if (err < 0) {
			put_page(page);
			return (struct page *)ERR_PTR(err);
		}
	}
	if (PageUptodate(page))
		goto out;
	lock_page(page);
	if (!page->mapping) {
		unlock_page(page);
		put_page(page);
		goto retry;
	}
	if (PageUptodate(page)) {
		unlock_page(page);
		goto out;
	}
	err = filler(data, page);
	if (err < 0) {
		put_page(page);
		return (struct page *)ERR_PTR(err);
	}
out:
	mark_page_accessed(page);
	return page;
}

struct page *read_cache_page(struct address_space *mapping, unsigned long index, page_filler_t filler, void *data)
{
	struct page *page = read_cache_page_async(mapping, index, filler, data);
	if (IS_ERR(page))
		return page;
	wait_on_page_locked(page);
	if (!PageUptodate(page)) {
		put_page(page);
		return (struct page *)ERR_PTR(-EIO);
	}
	return page;
}

int try_to_release_page(struct page *page, gfp_t gfp)
{
	BUG_ON(!PageLocked(page));
	if (PageWriteback(page))
		return 0;
	struct address_space *mapping = page->mapping;
	if (mapping && mapping->ops && mapping->ops->releasepage)
		return mapping->ops->releasepage(page, gfp);
	return try_to_free_buffers(page);
}

void pagevec_release_buffers(struct pagevec *pvec)
{
	for (unsigned int i = 0; i < pagevec_count(pvec); i++) {
		struct page *page = pvec->pages[i];
		if (!PagePrivate(page) || !trylock_page(page))
			continue;
		if (PagePrivate(page))
			(void)try_to_release_page(page, 0);
		unlock_page(page);
	}
}

int mapping_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end, int sync_mode)
{
	if (!mapping_cap_writeback_dirty(mapping))
		return 0;
	struct writeback_control wbc = {
		.sync_mode = sync_mode,
		.pages_to_write = __LONG_MAX__,
		.pages_skipped = 0,
		.range_start = start,
		.range_end = end,
	};
	return mapping_write_pages(mapping, &wbc);
}

int filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end)
{
	return mapping_fdatawrite_range(mapping, start, end, WB_SYNC_ALL);
}

int filemap_fdatawrite(struct address_space *mapping)
{
	return mapping_fdatawrite_range(mapping, 0, __LONG_MAX__, WB_SYNC_ALL);
}

int filemap_flush(struct address_space *mapping)
{
	return mapping_fdatawrite_range(mapping, 0, __LONG_MAX__, WB_SYNC_NONE);
}

int mapping_wait_writeback_range(struct address_space *mapping, unsigned long first, unsigned long last)
{
	int ret = 0;
	if (last < first)
		return 0;
	unsigned long index = first;
	struct page *pages[14];
	while (index <= last) {
		unsigned long left = last - index + 1;
		unsigned int n = find_get_pages_tag(mapping, &index, PAGECACHE_TAG_WRITEBACK,
						    left < 14 ? (unsigned int)left : 14, pages);
		if (!n)
			break;
		for (unsigned int i = 0; i < n; i++) {
			struct page *page = pages[i];
			if (page->index <= last) {
				wait_on_page_writeback(page);
				if (PageError(page))
					ret = -EIO;
			}
			put_page(page);
		}
		cond_resched();
		if (index == 0) // wrapped past the largest index
			break;
	}
	// No space is tested first, so with both recorded the caller sees -EIO.
	if (__atomic_fetch_and(&mapping->flags, ~(1ul << MAPPING_ENOSPC), __ATOMIC_SEQ_CST) & (1ul << MAPPING_ENOSPC))
		ret = -ENOSPC;
	if (__atomic_fetch_and(&mapping->flags, ~(1ul << MAPPING_EIO), __ATOMIC_SEQ_CST) & (1ul << MAPPING_EIO))
		ret = -EIO;
	return ret;
}

int filemap_fdatawait(struct address_space *mapping)
{
	loff_t size = mapping->host ? mapping->host->i_size : 0;
	if (size == 0)
		return mapping_wait_writeback_range(mapping, 1, 0);
	return mapping_wait_writeback_range(mapping, 0, (unsigned long)(size - 1) >> PAGE_SHIFT);
}

int filemap_write_and_wait(struct address_space *mapping)
{
	if (!mapping->nr_pages)
		return 0;
	int err = filemap_fdatawrite(mapping);
	if (err == -EIO)
		return err;
	int err2 = filemap_fdatawait(mapping);
	return err ? err : err2;
}

int mapping_write_and_wait_range(struct address_space *mapping, loff_t start, loff_t end)
{
	if (!mapping->nr_pages)
		return 0;
	int err = filemap_fdatawrite_range(mapping, start, end);
	if (err == -EIO)
		return err;
	int err2 = mapping_wait_writeback_range(mapping, (unsigned long)start >> PAGE_SHIFT,
						(unsigned long)end >> PAGE_SHIFT);
	return err ? err : err2;
}

int filemap_write_wait_range(struct address_space *mapping, loff_t start, loff_t end)
{
	return mapping_write_and_wait_range(mapping, start, end);
}

} // EXTERN_C_END, reopened below

namespace {

int sync_range(struct inode *inode, struct address_space *mapping, loff_t pos, loff_t count, bool lock)
{
	if (!mapping_cap_writeback_dirty(mapping) || !count)
		return 0;
	int ret = filemap_fdatawrite_range(mapping, pos, pos + count - 1);
	if (!ret) {
		if (lock)
			mutex_lock(&inode->i_mutex);
		ret = generic_osync_inode(inode, mapping, OSYNC_METADATA);
		if (lock)
			mutex_unlock(&inode->i_mutex);
	}
	if (!ret)
		ret = mapping_wait_writeback_range(mapping, (unsigned long)pos >> PAGE_SHIFT,
						   (unsigned long)(pos + count - 1) >> PAGE_SHIFT);
	return ret;
}

} // namespace

EXTERN_C_BEGIN

int sync_page_range(struct inode *inode, struct address_space *mapping, loff_t pos, loff_t count)
{
	return sync_range(inode, mapping, pos, count, true);
}

int sync_page_range_nolock(struct inode *inode, struct address_space *mapping, loff_t pos, loff_t count)
{
	return sync_range(inode, mapping, pos, count, false);
}

EXTERN_C_END

// The generic read, write and fault paths.

namespace {

bool kernel_address_limit() { return current_thread_info()->addr_limit == KERNEL_ADDR_LIMIT; }

loff_t file_size(struct file *file) { return file->f_mapping->host->i_size; }

void file_accessed(struct file *file)
{
	if (!(file->f_flags & O_NOATIME))
		touch_atime(file->f_vfsmnt, file->f_dentry);
}

// The file's window is cut to a quarter after a read that did not bring
// its page up to date.
void readahead_shrink_on_error(struct file_ra_state *ra) { ra->ra_pages /= 4; }

// Copies from the iterator's segments into kaddr; stops at the first
// short segment.
size_t copy_from_segments(char *kaddr, const struct iov_iter *iter, size_t bytes, bool atomic)
{
	const struct iovec *iov = iter->segments;
	size_t base = iter->seg_offset, copied = 0;
	unsigned long segs = iter->nr_segments;
	while (bytes && segs) {
		size_t len = iov->iov_len - base;
		if (len > bytes)
			len = bytes;
		const char *from = (const char *)iov->iov_base + base;
		// A faulting copy zero-fills the rest of its destination; probing
		// the piece's ends first keeps the page's old bytes past a bad
		// segment.
		if (len && (__get_user_1(from).err || __get_user_1(from + len - 1).err))
			break;
		size_t left = atomic ? __copy_from_user_inatomic(kaddr + copied, from, len)
				     : copy_from_user(kaddr + copied, from, len);
		copied += len - left;
		bytes -= len - left;
		if (left)
			break;
		iov++;
		segs--;
		base = 0;
	}
	return copied;
}

} // namespace

EXTERN_C_BEGIN

int iov_iter_fault_in_readable(struct iov_iter *iter, size_t bytes)
{
	const struct iovec *iov = iter->segments;
	size_t left = iov->iov_len - iter->seg_offset;
	if (bytes > left)
		bytes = left;
	if (!bytes)
		return 0;
	const char *p = (const char *)iov->iov_base + iter->seg_offset;
	if (__get_user_1(p).err)
		return -EFAULT;
	const char *last = p + bytes - 1;
	if (((unsigned long)p ^ (unsigned long)last) & PAGE_MASK)
		if (__get_user_1(last).err)
			return -EFAULT;
	return 0;
}

size_t iov_iter_copy_from_user_atomic(struct page *page, struct iov_iter *iter, unsigned long offset, size_t bytes)
{
	return copy_from_segments((char *)page_address(page) + offset, iter, bytes, true);
}

size_t iov_iter_copy_from_user(struct page *page, struct iov_iter *iter, unsigned long offset, size_t bytes)
{
	return copy_from_segments((char *)page_address(page) + offset, iter, bytes, false);
}

void iov_iter_advance(struct iov_iter *iter, size_t bytes)
{
	BUG_ON(iter->count < bytes);
	// within the current segment (a write's usual step): nothing to skip
	if (bytes && iter->nr_segments && iter->segments->iov_len - iter->seg_offset > bytes) {
		iter->count -= bytes;
		iter->seg_offset += bytes;
		return;
	}
	const struct iovec *iov = iter->segments;
	size_t base = iter->seg_offset;
	unsigned long segs = iter->nr_segments;
	// Zero-length segments are skipped even once the bytes are used up.
	while (bytes || (iter->count != bytes && segs && iov->iov_len == base)) {
		size_t step = iov->iov_len - base;
		if (step > bytes)
			step = bytes;
		bytes -= step;
		iter->count -= step;
		base += step;
		if (iov->iov_len == base) {
			iov++;
			segs--;
			base = 0;
		}
		if (!segs)
			break;
	}
	iter->segments = iov;
	iter->nr_segments = segs;
	iter->seg_offset = base;
}

size_t iov_iter_single_seg_count(const struct iov_iter *iter)
{
	if (iter->nr_segments == 1)
		return iter->count;
	size_t left = iter->segments->iov_len - iter->seg_offset;
	return iter->count < left ? iter->count : left;
}

int generic_segment_checks(const struct iovec *iov, unsigned long *nr_segs, size_t *count, int access)
{
	size_t cnt = 0;
	for (unsigned long seg = 0; seg < *nr_segs; seg++) {
		long len = (long)iov[seg].iov_len;
		cnt += (size_t)len;
		if (len < 0 || (long)cnt < 0)
			return -EINVAL;
		if (access_ok(iov[seg].iov_base, (unsigned long)len))
			continue;
		if (seg == 0)
			return -EFAULT;
		*nr_segs = seg;
		cnt -= (size_t)len;
		break;
	}
	*count = cnt;
	return 0;
}

int generic_write_checks(struct file *file, loff_t *pos, size_t *count, int is_block_device)
{
	struct inode *inode = file->f_mapping->host;
	if (*pos < 0)
		return -EINVAL;
	if (!is_block_device) {
		if (file->f_flags & O_APPEND)
			*pos = inode->i_size;
		unsigned long limit, max;
		if (!task_rlimit(current, RLIMIT_FSIZE, &limit, &max) && limit != RLIM_INFINITY) {
			if ((unsigned long)*pos >= limit) {
				(void)send_sig(SIGXFSZ, current, 0);
				return -EFBIG;
			}
			if (*count > limit - (unsigned long)*pos)
				*count = limit - (unsigned long)*pos;
		}
	}
	if ((unsigned long)*pos + *count > (unsigned long)MAX_NON_LFS && !(file->f_flags & O_LARGEFILE)) {
		if (*pos >= MAX_NON_LFS)
			return -EFBIG;
		if (*count > (size_t)(MAX_NON_LFS - *pos))
			*count = (size_t)(MAX_NON_LFS - *pos);
	}
	if (!is_block_device) {
		unsigned long maxbytes = inode->i_sb->s_maxbytes;
		if ((unsigned long)*pos >= maxbytes) {
			if (*count || (unsigned long)*pos > maxbytes)
				return -EFBIG;
		}
		if (*count > maxbytes - (unsigned long)*pos)
			*count = maxbytes - (unsigned long)*pos;
	} else {
		if (bdev_read_only(I_BDEV(inode)))
			return -EPERM;
		unsigned long size = (unsigned long)inode->i_size;
		if ((unsigned long)*pos >= size) {
			if (*count || (unsigned long)*pos > size)
				return -ENOSPC;
		}
		if (*count > size - (unsigned long)*pos)
			*count = size - (unsigned long)*pos;
	}
	return 0;
}

int file_read_copy_actor(struct read_descriptor *desc, struct page *page, unsigned long offset, unsigned long size)
{
	if (size > desc->count)
		size = desc->count;
	// No page lock is held here, so the copy may fault and sleep.
	unsigned long left = copy_to_user(desc->user_buf, (char *)page_address(page) + offset, size);
	if (left) {
		size -= left;
		desc->error = -EFAULT;
	}
	desc->count -= size;
	desc->written += size;
	desc->user_buf += size;
	return (int)size;
}

void generic_file_read_loop(struct file *file, loff_t *ppos, struct read_descriptor *desc, read_actor_t actor)
{
	struct address_space *mapping = file->f_mapping;
	struct inode *inode = mapping->host;
	struct file_ra_state *ra = &file->f_ra;
	unsigned long index = (unsigned long)*ppos >> PAGE_SHIFT;
	unsigned long offset = (unsigned long)*ppos & ~PAGE_MASK;
	unsigned long prev_index = (unsigned long)(ra->prev_pos >> PAGE_SHIFT);
	unsigned long prev_offset = (unsigned long)ra->prev_pos & ~PAGE_MASK;
	unsigned long last_index = ((unsigned long)*ppos + desc->count + PAGE_SIZE - 1) >> PAGE_SHIFT;
	int error = 0;

	for (;;) {
		struct page *page;
		unsigned long nr;
		loff_t isize;
		int ret;

		cond_resched();
	find_page:
		page = find_get_page(mapping, index);
		if (!page) {
			page_cache_sync_readahead(mapping, ra, file, index, last_index - index);
			page = find_get_page(mapping, index);
			if (!page)
				goto no_cached_page;
		}
		if (page_readahead_marked(page))
			page_cache_async_readahead(mapping, ra, file, page, index, last_index - index);
		if (!PageUptodate(page)) {
			if (inode->i_blkbits == PAGE_SHIFT || !mapping->ops->is_partially_uptodate)
				goto page_not_up_to_date;
			if (!trylock_page(page))
				goto page_not_up_to_date;
			if (!mapping->ops->is_partially_uptodate(page, desc, offset))
				goto page_not_up_to_date_locked;
			unlock_page(page);
		}
	page_ok:
		isize = inode->i_size;
		if (!isize || index > (unsigned long)(isize - 1) >> PAGE_SHIFT) {
			put_page(page);
			goto out;
		}
		nr = PAGE_SIZE;
		if (index == (unsigned long)(isize - 1) >> PAGE_SHIFT) {
			nr = (((unsigned long)isize - 1) & ~PAGE_MASK) + 1;
			if (nr <= offset) {
				put_page(page);
				goto out;
			}
		}
		nr -= offset;
		// A page read in small pieces counts as one access.
		if (prev_index != index || prev_offset != offset)
			mark_page_accessed(page);
		prev_index = index;

		ret = actor(desc, page, offset, nr);
		offset += (unsigned long)ret;
		index += offset >> PAGE_SHIFT;
		offset &= ~PAGE_MASK;
		prev_offset = offset;
		put_page(page);
		if ((unsigned long)ret == nr && desc->count)
			continue;
		goto out;

	page_not_up_to_date:
		if (page_lock_killable_wait(page)) {
			error = -EIO;
			goto readpage_error;
		}
	page_not_up_to_date_locked:
		if (!page->mapping) {
			unlock_page(page);
			put_page(page);
			continue;
		}
		if (PageUptodate(page)) {
			unlock_page(page);
			goto page_ok;
		}
	readpage:
		error = mapping->ops->readpage(file, page);
		if (error) {
			if (error == WRITE_TRUNCATED) {
				put_page(page);
				goto find_page;
			}
			goto readpage_error;
		}
		if (!PageUptodate(page)) {
			if (page_lock_killable_wait(page)) {
				error = -EIO;
				goto readpage_error;
			}
			if (!PageUptodate(page)) {
				if (!page->mapping) {
					unlock_page(page);
					put_page(page);
					goto find_page;
				}
				unlock_page(page);
				readahead_shrink_on_error(ra);
				error = -EIO;
				goto readpage_error;
			}
			unlock_page(page);
		}
		goto page_ok;

	readpage_error:
		desc->error = error;
		put_page(page);
		goto out;

	no_cached_page:
		page = page_cache_alloc_cold(mapping);
		if (!page) {
			desc->error = -ENOMEM;
			goto out;
		}
		error = page_cache_insert_lru(page, mapping, index, GFP_KERNEL);
		if (error) {
			put_page(page);
			if (error == -EEXIST)
				goto find_page;
			desc->error = error;
			goto out;
		}
		goto readpage;
	}
out:
	ra->prev_pos = (loff_t)((prev_index << PAGE_SHIFT) + prev_offset);
	*ppos = (loff_t)((index << PAGE_SHIFT) + offset);
	file_accessed(file);
}

ssize_t generic_file_aio_read(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos)
{
	struct file *file = iocb->file;
	size_t count;
	loff_t *ppos = &iocb->position;
	if (int err = generic_segment_checks(iov, &nr_segs, &count, VERIFY_WRITE); err)
		return err;

	ssize_t retval = 0;
	if (file->f_flags & O_DIRECT) {
		struct address_space *mapping = file->f_mapping;
		if (!count)
			return 0;
		if (pos < file_size(file)) {
			retval = mapping_write_and_wait_range(mapping, pos, pos + (loff_t)count - 1);
			if (!retval && mapping->ops->direct_IO)
				retval = mapping->ops->direct_IO(0, iocb, iov, pos, nr_segs);
			if (retval > 0)
				*ppos = pos + retval;
			if (retval) {
				file_accessed(file);
				return retval;
			}
		}
	}

	for (unsigned long seg = 0; seg < nr_segs; seg++) {
		struct read_descriptor desc = {
			.written = 0,
			.count = iov[seg].iov_len,
			.user_buf = (char *)iov[seg].iov_base,
			.error = 0,
		};
		if (!desc.count)
			continue;
		generic_file_read_loop(file, ppos, &desc, file_read_copy_actor);
		retval += (ssize_t)desc.written;
		if (desc.error) {
			retval = retval ? retval : desc.error;
			break;
		}
		if (desc.count > 0)
			break;
	}
	return retval;
}

int should_remove_suid(struct dentry *dentry)
{
	unsigned int mode = dentry->d_inode->i_mode;
	int kill = 0;
	if (mode & S_ISUID)
		kill = IATTR_KILL_SUID;
	// Set-group-id without group execute marks mandatory locking.
	if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP))
		kill |= IATTR_KILL_SGID;
	if (kill && !capable(CAP_FSETID))
		return kill;
	return 0;
}

int file_remove_suid(struct file *file)
{
	struct dentry *dentry = file->f_dentry;
	int killsuid = should_remove_suid(dentry);
	int killpriv = security_inode_need_killpriv(dentry);
	int error = 0;
	if (killpriv < 0)
		return killpriv;
	if (killpriv)
		error = security_inode_killpriv(dentry);
	if (!error && killsuid) {
		struct iattr newattrs = {};
		newattrs.ia_valid = (unsigned int)killsuid | IATTR_FORCE;
		error = notify_change(dentry, &newattrs);
	}
	return error;
}

int pagecache_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
			  unsigned int flags, struct page **pagep, void **fsdata)
{
	const struct address_space_operations *aops = mapping->ops;
	if (aops->write_begin)
		return aops->write_begin(file, mapping, pos, len, flags, pagep, fsdata);
	struct inode *inode = mapping->host;
	struct page *page = grab_cache_page_write_begin(mapping, (unsigned long)pos >> PAGE_SHIFT, flags);
	if (!page)
		return -ENOMEM;
	*pagep = page;
	unsigned int offset = (unsigned int)(pos & ~PAGE_MASK);
	int ret = aops->prepare_write(file, page, offset, offset + len);
	if (ret) {
		unlock_page(page);
		put_page(page);
		if (pos + len > inode->i_size)
			(void)vmtruncate(inode, inode->i_size);
	}
	return ret;
}

int pagecache_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
			unsigned int copied, struct page *page, void *fsdata)
{
	const struct address_space_operations *aops = mapping->ops;
	if (aops->write_end) {
		mark_page_accessed(page);
		return aops->write_end(file, mapping, pos, len, copied, page, fsdata);
	}
	struct inode *inode = mapping->host;
	unsigned int offset = (unsigned int)(pos & ~PAGE_MASK);
	int ret = aops->commit_write(file, page, offset, offset + len);
	unlock_page(page);
	mark_page_accessed(page);
	put_page(page);
	if (ret < 0) {
		if (pos + len > inode->i_size)
			(void)vmtruncate(inode, inode->i_size);
		return ret;
	}
	if (ret > 0)
		return (int)copied < ret ? (int)copied : ret;
	return (int)copied;
}

EXTERN_C_END

namespace {

ssize_t perform_write(struct file *file, struct iov_iter *iter, loff_t pos)
{
	struct address_space *mapping = file->f_mapping;
	const struct address_space_operations *aops = mapping->ops;
	unsigned int flags = kernel_address_limit() ? WRITE_UNINTERRUPTIBLE : 0;
	ssize_t written = 0;
	long status = 0;

	while (iter->count) {
		unsigned long offset = (unsigned long)pos & ~PAGE_MASK;
		size_t bytes = PAGE_SIZE - offset < iter->count ? PAGE_SIZE - offset : iter->count;
	again:
		// Fault the source in now: a fault while the page is locked
		// could need that very page.
		if (iov_iter_fault_in_readable(iter, bytes)) {
			status = -EFAULT;
			break;
		}
		struct page *page;
		void *fsdata = nullptr;
		status = aops->write_begin(file, mapping, pos, (unsigned int)bytes, flags, &page, &fsdata);
		if (status)
			break;
		size_t copied = iov_iter_copy_from_user_atomic(page, iter, offset, bytes);
		status = aops->write_end(file, mapping, pos, (unsigned int)bytes, (unsigned int)copied, page, fsdata);
		if (status < 0)
			break;
		copied = (size_t)status;
		cond_resched();
		iov_iter_advance(iter, copied);
		if (!copied) {
			// A copy that straddles a faulting segment is retried one
			// segment at a time.
			size_t single = iov_iter_single_seg_count(iter);
			bytes = PAGE_SIZE - offset < single ? PAGE_SIZE - offset : single;
			goto again;
		}
		pos += (loff_t)copied;
		written += (ssize_t)copied;
		balance_dirty_pages_ratelimited_nr(mapping, 1);
	}
	return written ? written : status;
}

ssize_t perform_write_copy(struct file *file, struct iov_iter *iter, loff_t pos)
{
	struct address_space *mapping = file->f_mapping;
	const struct address_space_operations *aops = mapping->ops;
	struct inode *inode = mapping->host;
	ssize_t written = 0;
	long status = 0;

	while (iter->count) {
		unsigned long offset = (unsigned long)pos & ~PAGE_MASK;
		size_t bytes = PAGE_SIZE - offset < iter->count ? PAGE_SIZE - offset : iter->count;
		struct page *src = nullptr;
		if (iov_iter_fault_in_readable(iter, bytes)) {
			status = -EFAULT;
			break;
		}
		struct page *page = grab_cache_page_write_begin(mapping, (unsigned long)pos >> PAGE_SHIFT, 0);
		if (!page) {
			status = -ENOMEM;
			break;
		}
		size_t copied = bytes;
		if (!PageUptodate(page) && !kernel_address_limit()) {
			unlock_page(page);
			src = alloc_page(GFP_KERNEL);
			if (!src) {
				put_page(page);
				status = -ENOMEM;
				break;
			}
			copied = iov_iter_copy_from_user(src, iter, offset, bytes);
			if (!copied) {
				put_page(src);
				put_page(page);
				status = -EFAULT;
				break;
			}
			bytes = copied;
			lock_page(page);
			if (!page->mapping) {
				unlock_page(page);
				put_page(src);
				put_page(page);
				continue;
			}
		}
		status = aops->prepare_write(file, page, (unsigned int)offset, (unsigned int)(offset + bytes));
		if (status)
			goto write_error;
		if (src)
			memcpy((char *)page_address(page) + offset, (char *)page_address(src) + offset, bytes);
		else
			copied = iov_iter_copy_from_user_atomic(page, iter, offset, bytes);
		status = aops->commit_write(file, page, (unsigned int)offset, (unsigned int)(offset + bytes));
		if (status < 0)
			goto write_error;
		if (status > 0 && (size_t)status < copied)
			copied = (size_t)status;
		unlock_page(page);
		mark_page_accessed(page);
		put_page(page);
		if (src)
			put_page(src);
		iov_iter_advance(iter, copied);
		pos += (loff_t)copied;
		written += (ssize_t)copied;
		balance_dirty_pages_ratelimited_nr(mapping, 1);
		cond_resched();
		continue;
	write_error:
		unlock_page(page);
		put_page(page);
		if (src)
			put_page(src);
		if (pos + (loff_t)bytes > inode->i_size)
			(void)vmtruncate(inode, inode->i_size);
		break;
	}
	return written ? written : status;
}

} // namespace

EXTERN_C_BEGIN

ssize_t generic_file_buffered_write(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos,
				    loff_t *ppos, size_t count, ssize_t written)
{
	struct file *file = iocb->file;
	struct address_space *mapping = file->f_mapping;
	struct iov_iter iter = {.segments = iov, .nr_segments = nr_segs, .seg_offset = 0, .count = count + (size_t)written};
	iov_iter_advance(&iter, (size_t)written);

	ssize_t status = mapping->ops->write_begin ? perform_write(file, &iter, pos) : perform_write_copy(file, &iter, pos);
	if (status >= 0) {
		written += status;
		*ppos = pos + status;
	}
	if ((file->f_flags & O_DIRECT) && written > 0) {
		int err = mapping_write_and_wait_range(mapping, pos, pos + written - 1);
		if (err < 0)
			status = err;
	}
	return written ? written : status;
}

EXTERN_C_END

namespace {

// O_DIRECT: write around the cache, flushing and dropping what it holds of
// the range first; a short direct write is finished buffered by the caller.
ssize_t direct_write(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos, loff_t *ppos,
		     size_t count)
{
	struct file *file = iocb->file;
	struct address_space *mapping = file->f_mapping;
	struct inode *inode = mapping->host;
	if (!mapping->ops->direct_IO)
		return 0;
	loff_t end = pos + (loff_t)count - 1;
	if (int err = mapping_write_and_wait_range(mapping, pos, end); err)
		return err;
	unsigned long first = (unsigned long)pos >> PAGE_SHIFT, last = (unsigned long)end >> PAGE_SHIFT;
	if (mapping->nr_pages) {
		// A page that cannot be dropped sends the write through the cache.
		int err = invalidate_inode_pages2_range(mapping, first, last);
		if (err)
			return err == -EBUSY ? 0 : err;
	}
	ssize_t written = mapping->ops->direct_IO(1, iocb, iov, pos, nr_segs);
	if (mapping->nr_pages)
		(void)invalidate_inode_pages2_range(mapping, first, last);
	if (written > 0) {
		loff_t at = pos + written;
		if (at > inode->i_size && !S_ISBLK(inode->i_mode)) {
			inode->i_size = at;
			__mark_inode_dirty(inode, I_DIRTY_SYNC | I_DIRTY_DATASYNC);
		}
		*ppos = at;
	}
	return written;
}

ssize_t file_aio_write_body(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t *ppos)
{
	struct file *file = iocb->file;
	struct address_space *mapping = file->f_mapping;
	struct inode *inode = mapping->host;
	size_t ocount, count;
	loff_t pos = *ppos;

	if (int err = generic_segment_checks(iov, &nr_segs, &ocount, VERIFY_READ); err)
		return err;
	count = ocount;
	// A frozen filesystem takes no writes until it thaws.
	while (inode->i_sb->s_frozen >= 1)
		wait_event(inode->i_sb->s_wait_unfrozen, inode->i_sb->s_frozen < 1);

	if (int err = generic_write_checks(file, &pos, &count, S_ISBLK(inode->i_mode)); err)
		return err;
	if (!count)
		return 0;
	if (int err = file_remove_suid(file); err)
		return err;
	file_update_time(file);

	ssize_t written = 0;
	if (file->f_flags & O_DIRECT) {
		written = direct_write(iocb, iov, nr_segs, pos, ppos, count);
		if (written < 0 || (size_t)written == count)
			return written;
		loff_t from = pos + written;
		ssize_t buffered = generic_file_buffered_write(iocb, iov, nr_segs, from, ppos, count - (size_t)written, 0);
		if (buffered < 0)
			return buffered;
		loff_t last = from + buffered - 1;
		if (buffered && !mapping_write_and_wait_range(mapping, from, last)) {
			(void)invalidate_mapping_pages(mapping, (unsigned long)from >> PAGE_SHIFT,
						       (unsigned long)last >> PAGE_SHIFT);
			return written + buffered;
		}
		return written;
	}
	return generic_file_buffered_write(iocb, iov, nr_segs, pos, ppos, count, 0);
}

// While it writes, the task names the device it dirties: reclaim may
// write its pages there even when that device is congested.
ssize_t file_aio_write_common(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t *ppos)
{
	struct backing_dev_info *outer = current->backing_dev_info;
	current->backing_dev_info = iocb->file->f_mapping->bdi;
	ssize_t ret = file_aio_write_body(iocb, iov, nr_segs, ppos);
	current->backing_dev_info = outer;
	return ret;
}

} // namespace

EXTERN_C_BEGIN

ssize_t generic_file_aio_write_nolock(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs,
				      loff_t pos)
{
	BUG_ON(iocb->position != pos);
	return file_aio_write_common(iocb, iov, nr_segs, &iocb->position);
}

ssize_t generic_file_aio_write(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos)
{
	struct inode *inode = iocb->file->f_mapping->host;
	BUG_ON(iocb->position != pos);
	mutex_lock(&inode->i_mutex);
	ssize_t ret = file_aio_write_common(iocb, iov, nr_segs, &iocb->position);
	mutex_unlock(&inode->i_mutex);
	return ret;
}

const struct vm_operations generic_file_vm_ops = {
	.fault = filemap_fault,
};

int generic_file_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct address_space *mapping = file->f_mapping;
	if (!mapping->ops || !mapping->ops->readpage)
		return -ENOEXEC;
	file_accessed(file);
	vma->vm_ops = &generic_file_vm_ops;
	vma->vm_flags |= VM_CAN_NONLINEAR;
	return 0;
}

int generic_file_readonly_mmap(struct file *file, struct vm_area_struct *vma)
{
	if ((vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_MAYWRITE))
		return -EINVAL;
	return generic_file_mmap(file, vma);
}

EXTERN_C_END

namespace {

// Reads a page that is not cached into the cache; 0, or the error.
int page_cache_read_into(struct file *file, unsigned long offset)
{
	struct address_space *mapping = file->f_mapping;
	int ret;
	do {
		struct page *page = page_cache_alloc_cold(mapping);
		if (!page)
			return -ENOMEM;
		ret = page_cache_insert_lru(page, mapping, offset, GFP_KERNEL);
		if (ret == 0)
			ret = mapping->ops->readpage(file, page);
		else if (ret == -EEXIST)
			ret = 0;
		put_page(page);
	} while (ret == WRITE_TRUNCATED);
	return ret;
}

unsigned long size_in_pages(struct inode *inode) { return ((unsigned long)inode->i_size + PAGE_SIZE - 1) >> PAGE_SHIFT; }

} // namespace

EXTERN_C_BEGIN

int filemap_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct file *file = vma->vm_file;
	struct address_space *mapping = file->f_mapping;
	struct file_ra_state *ra = &file->f_ra;
	struct inode *inode = mapping->host;
	struct page *page;
	bool did_readaround = false;
	int ret = 0, error;

	if (vmf->pgoff >= size_in_pages(inode))
		return VM_FAULT_SIGBUS;
	if (vma->vm_flags & VM_RAND_READ)
		goto no_cached_page;
retry_find:
	page = find_lock_page(mapping, vmf->pgoff);
	if (vma->vm_flags & VM_SEQ_READ) {
		if (!page) {
			page_cache_sync_readahead(mapping, ra, file, vmf->pgoff, 1);
			page = find_lock_page(mapping, vmf->pgoff);
			if (!page)
				goto no_cached_page;
		}
		if (page_readahead_marked(page))
			page_cache_async_readahead(mapping, ra, file, page, vmf->pgoff, 1);
	}
	if (!page) {
		ra->mmap_miss++;
		if (ra->mmap_miss > MMAP_LOTSAMISS)
			goto no_cached_page;
		if (!did_readaround) {
			ret = VM_FAULT_MAJOR;
			count_vm_event(PGMAJFAULT);
		}
		did_readaround = true;
		unsigned long n = readahead_page_limit(ra->ra_pages);
		if (n) {
			unsigned long start = vmf->pgoff > n / 2 ? vmf->pgoff - n / 2 : 0;
			(void)readahead_range_uncongested(mapping, file, start, n);
		}
		page = find_lock_page(mapping, vmf->pgoff);
		if (!page)
			goto no_cached_page;
	}
	if (!did_readaround)
		ra->mmap_miss--;
	if (!PageUptodate(page))
		goto page_not_uptodate;
	if (vmf->pgoff >= size_in_pages(inode)) {
		unlock_page(page);
		put_page(page);
		return VM_FAULT_SIGBUS;
	}
	mark_page_accessed(page);
	ra->prev_pos = (loff_t)(page->index << PAGE_SHIFT);
	vmf->page = page;
	return ret | VM_FAULT_LOCKED;

no_cached_page:
	error = page_cache_read_into(file, vmf->pgoff);
	if (error >= 0)
		goto retry_find;
	return error == -ENOMEM ? VM_FAULT_OOM : VM_FAULT_SIGBUS;

page_not_uptodate:
	if (!did_readaround) {
		ret = VM_FAULT_MAJOR;
		count_vm_event(PGMAJFAULT);
	}
	ClearPageError(page);
	error = mapping->ops->readpage(file, page);
	if (!error) {
		wait_on_page_locked(page);
		if (!PageUptodate(page))
			error = -EIO;
	}
	put_page(page);
	if (!error || error == WRITE_TRUNCATED)
		goto retry_find;
	readahead_shrink_on_error(ra);
	return VM_FAULT_SIGBUS;
}

EXTERN_C_END
