// Taking pages out of the page cache: truncation removes every page of a
// range, waiting for locks and write-back; the gentle invalidation drops
// only pages nobody uses.
#include <quarn/pagemap.h>
#include <quarn/bug.h>
#include <quarn/pagevec.h>
#include <quarn/sched.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/vmstat.h>
#include <quarn/fs.h>
#include <quarn/mm.h>
#include <quarn/writeback.h>

namespace {

// The page_mapcount test spares the range walk for a page that no table maps. The index is widened
// to loff_t before the shift, so index 3 becomes byte offset 12288 with 4 KiB pages.
void unmap_one_page(struct address_space *mapping, struct page *page)
{
	if (page_mapcount(page))
		unmap_mapping_range(mapping, (loff_t)page->index << PAGE_SHIFT, PAGE_SIZE, 0);
}

// Page locked; the cache's reference goes with it.
void page_truncate_whole(struct address_space *mapping, struct page *page)
{
	// The page may have left this mapping between the look-up and the lock. The look-up's
	// reference keeps the page itself, not its place in the cache.
	if (page->mapping != mapping)
		return;
	// Private data goes first, while page->mapping still leads page_invalidate_call to the file
	// system's operations. Offset 0 means the whole page.
	if (PagePrivate(page))
		page_invalidate_call(page, 0);
	// This must come before the removal, because cancel_dirty_page finds the dirty counters
	// through page->mapping.
	cancel_dirty_page(page, PAGE_SIZE);
	page_cache_remove(page);
	page_flag_clear_atomic(page, PG_mappedtodisk);
	put_page(page);
}

// page_truncate_whole for locked pages of one look-up that are neither
// mapped nor have buffers (nothing to wait for): their dirt dropped, then
// all of them leave the cache under one hold of the tree lock. The
// look-up's references stay, so the cache's go without a free.
void pages_truncate_whole(struct address_space *mapping, struct page **pages, unsigned int n)
{
	// The array is compacted in place. Since kept never passes i, no unread entry is overwritten:
	// of A, B, C with B gone from the mapping, A and C remain and kept is 2.
	unsigned int kept = 0;
	for (unsigned int i = 0; i < n; i++) {
		struct page *page = pages[i];
		if (page->mapping != mapping) {
			// A page dropped from the batch must be unlocked here, because the second loop sees
			// only the kept ones.
			unlock_page(page);
			continue;
		}
		cancel_dirty_page(page, PAGE_SIZE);
		pages[kept++] = page;
	}
	page_cache_remove_batch(mapping, pages, kept);
	for (unsigned int i = 0; i < kept; i++) {
		struct page *page = pages[i];
		page_flag_clear_atomic(page, PG_mappedtodisk);
		const bool last = put_page_testzero(page);
		BUG_ON(last);
		unlock_page(page);
	}
}

// The strong invalidation's removal of a locked page: 1 when it went.
bool page_invalidate_locked(struct address_space *mapping, struct page *page)
{
	if (page->mapping != mapping)
		return false;
	// Releasing buffers with GFP_KERNEL may sleep, so it is done before the tree lock is taken.
	if (PagePrivate(page) && !try_to_release_page(page, GFP_KERNEL))
		return false;
	{
		irqsave_guard guard(mapping->tree_lock);
		// The page may have been dirtied again since its caller laundered it. Testing under the
		// tree lock keeps such a page and its data in the cache, where truncation would throw the
		// data away.
		if (PageDirty(page))
			return false;
		BUG_ON(PagePrivate(page));
		page_cache_remove_locked(page);
	}
	put_page(page);
	return true;
}

// The index to look up next, which never moves backwards: next 5 and a page at 9 give 10. The
// largest index wraps to 0, which the callers test for.
unsigned long max_next(unsigned long next, unsigned long index) { return (index > next ? index : next) + 1; }

} // namespace

EXTERN_C_BEGIN

void page_invalidate_call(struct page *page, unsigned long offset)
{
	const struct address_space_operations *ops = page->mapping ? page->mapping->ops : nullptr;
	if (ops && ops->invalidatepage)
		ops->invalidatepage(page, offset);
	else
		block_invalidatepage(page, offset);
}

void page_invalidate_buffers(struct page *page, unsigned long offset) { page_invalidate_call(page, offset); }

void cancel_dirty_page(struct page *page, unsigned int size)
{
	// The fetch-and-clear is one atomic step, so of several callers only the one that saw the bit
	// set lowers the counters.
	if (!(__atomic_fetch_and(&page->flags, ~(1ul << PG_dirty), __ATOMIC_SEQ_CST) & (1ul << PG_dirty)))
		return;
	struct address_space *mapping = page->mapping;
	if (mapping && mapping_cap_account_dirty(mapping)) {
		dec_zone_page_state(page, NR_FILE_DIRTY);
		percpu_counter_dec(&mapping->bdi->counters[BDI_RECLAIMABLE]);
	}
}

void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend)
{
	if (!mapping->nr_pages)
		return;
	// lend must be the last byte of a page, such as 8191. An lend of -1 passes too, because adding
	// one wraps it to 0.
	BUG_ON(((unsigned long)lend + 1) & (PAGE_SIZE - 1));
	// The start is rounded up so that a page cut by lstart is not removed: lstart 5000 gives start
	// 2 and partial 904, and page 1 keeps its first 904 bytes.
	unsigned long start = ((unsigned long)lstart + PAGE_SIZE - 1) >> PAGE_SHIFT;
	unsigned long partial = (unsigned long)lstart & (PAGE_SIZE - 1);
	unsigned long end = (unsigned long)lend >> PAGE_SHIFT;
	struct pagevec pvec;

	// First pass: whatever can be taken without waiting.
	pagevec_init(&pvec, 0);
	unsigned long next = start;
	while (next <= end && pagevec_lookup(&pvec, mapping, next, PAGEVEC_SIZE)) {
		struct page *locked[PAGEVEC_SIZE];
		unsigned int nr_locked = 0;
		for (unsigned int i = 0; i < pagevec_count(&pvec); i++) {
			struct page *page = pvec.pages[i];
			if (page->index > end) {
				next = end + 1;
				break;
			}
			next = max_next(next, page->index);
			// A page locked by someone else is left to the second pass; next has already moved
			// past it.
			if (!trylock_page(page))
				continue;
			if (PageWriteback(page)) {
				unlock_page(page);
				continue;
			}
			if (!page_mapcount(page) && !PagePrivate(page)) {
				// Batched pages stay locked until pages_truncate_whole unlocks them.
				locked[nr_locked++] = page;
				continue;
			}
			unmap_one_page(mapping, page);
			page_truncate_whole(mapping, page);
			unlock_page(page);
		}
		// The batch must be finished before pagevec_release, since pages_truncate_whole relies on
		// the look-up's references to keep its pages from being freed.
		pages_truncate_whole(mapping, locked, nr_locked);
		pagevec_release(&pvec);
		cond_resched();
		if (next == 0)
			break;
	}

	// A nonzero partial means lstart was rounded up, so the cut page is the one before start. The
	// test of start keeps start - 1 from wrapping.
	if (partial && start) {
		if (struct page *page = find_lock_page(mapping, start - 1)) {
			// Zeroing waits for write-back so that the data does not change while it is being
			// written out.
			wait_on_page_writeback(page);
			memset((char *)page_address(page) + partial, 0, PAGE_SIZE - partial);
			if (PagePrivate(page))
				page_invalidate_call(page, partial);
			unlock_page(page);
			put_page(page);
		}
	}

	// Second pass: wait for everything, until a lookup from start finds
	// nothing up to end.
	next = start;
	for (;;) {
		cond_resched();
		if (!pagevec_lookup(&pvec, mapping, next, PAGEVEC_SIZE)) {
			// Pages may have been added behind the scan, so an empty look-up ends the loop only
			// when it began at start; otherwise the scan begins again.
			if (next == start)
				break;
			next = start;
			continue;
		}
		if (pvec.pages[0]->index > end) {
			pagevec_release(&pvec);
			break;
		}
		for (unsigned int i = 0; i < pagevec_count(&pvec); i++) {
			struct page *page = pvec.pages[i];
			if (page->index > end)
				break;
			lock_page(page);
			wait_on_page_writeback(page);
			// Mappings go before the page leaves the cache, or a process could go on using a page
			// the file no longer has.
			unmap_one_page(mapping, page);
			next = max_next(next, page->index);
			page_truncate_whole(mapping, page);
			unlock_page(page);
		}
		pagevec_release(&pvec);
		if (next == 0) // the largest index was removed
			next = start;
	}
}

void truncate_inode_pages(struct address_space *mapping, loff_t lstart)
{
	truncate_inode_pages_range(mapping, lstart, (loff_t)-1);
}

unsigned long invalidate_mapping_range_clean(struct address_space *mapping, unsigned long start,
					     unsigned long end, bool atomic)
{
	struct pagevec pvec;
	unsigned long next = start, count = 0;
	pagevec_init(&pvec, 0);
	while (next <= end && pagevec_lookup(&pvec, mapping, next, PAGEVEC_SIZE)) {
		bool stop = false;
		for (unsigned int i = 0; i < pagevec_count(&pvec) && !stop; i++) {
			struct page *page = pvec.pages[i];
			bool locked = trylock_page(page);
			// Without the lock this index may be changing, which is why next is advanced through
			// max_next rather than set from it.
			unsigned long index = page->index;
			next = max_next(next, index);
			if (locked) {
				// Whatever is in use or would need waiting is skipped, and only pages that were
				// really detached are counted.
				if (page->mapping == mapping && !PageDirty(page) && !PageWriteback(page) &&
				    !page_mapcount(page) && (!PagePrivate(page) || try_to_release_page(page, 0)) &&
				    page_detach_and_free_ref(mapping, page))
					count++;
				unlock_page(page);
			}
			if (next > end || next == 0)
				stop = true;
		}
		pagevec_release(&pvec);
		if (!atomic)
			cond_resched();
		if (next == 0)
			break;
	}
	return count;
}

unsigned long invalidate_mapping_pages(struct address_space *mapping, unsigned long start, unsigned long end)
{
	return invalidate_mapping_range_clean(mapping, start, end, false);
}

int invalidate_inode_pages2_range(struct address_space *mapping, unsigned long start, unsigned long end)
{
	struct pagevec pvec;
	unsigned long next = start;
	bool unmapped = false, wrapped = false;
	int ret = 0;
	pagevec_init(&pvec, 0);
	while (next <= end && !wrapped) {
		// want is one less than the number of pages to look up, as the full count could overflow
		// for the range 0 to ~0ul. With next 10 and end 12 it is 2, and three pages are asked for.
		unsigned long want = end - next < PAGEVEC_SIZE - 1 ? end - next : PAGEVEC_SIZE - 1;
		if (!pagevec_lookup(&pvec, mapping, next, (unsigned int)want + 1))
			break;
		for (unsigned int i = 0; i < pagevec_count(&pvec); i++) {
			struct page *page = pvec.pages[i];
			lock_page(page);
			if (page->mapping != mapping) {
				unlock_page(page);
				continue;
			}
			unsigned long index = page->index;
			next = index + 1;
			// After the largest index next is 0, which would satisfy next <= end again, so a flag
			// has to end the loop.
			if (next == 0)
				wrapped = true;
			if (index > end) {
				unlock_page(page);
				break;
			}
			wait_on_page_writeback(page);
			if (page_mapcount(page)) {
				// The first mapped page unmaps the rest of the range at once.
				loff_t from = (loff_t)index << PAGE_SHIFT;
				// With index 4 and end 9 the first call covers six pages, 24576 bytes. A page
				// found mapped after that was missed or mapped anew, and is unmapped alone.
				loff_t len = unmapped ? (loff_t)PAGE_SIZE : (loff_t)((end - index + 1) << PAGE_SHIFT);
				unmap_mapping_range(mapping, from, len, 0);
				unmapped = true;
			}
			BUG_ON(page_mapcount(page));
			int err = 0;
			if (PageDirty(page) && page->mapping == mapping && mapping->ops && mapping->ops->launder_page)
				err = mapping->ops->launder_page(page);
			// A failure is remembered but does not stop the scan, so the other pages are still
			// dropped; the last error is the one returned.
			if (err) {
				ret = err;
			} else if (!page_invalidate_locked(mapping, page)) {
				ret = -EBUSY;
			}
			unlock_page(page);
		}
		pagevec_release(&pvec);
		cond_resched();
	}
	return ret;
}

int invalidate_inode_pages2(struct address_space *mapping)
{
	return invalidate_inode_pages2_range(mapping, 0, ~0ul);
}

EXTERN_C_END
