// Stand-ins for the routines of this folder that are not built yet. Each
// goes when its owner lands.
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/mm.h>
#include <quarn/memory.h>
#include <quarn/hugetlb.h>
#include <quarn/writeback.h>
#include <quarn/file.h>
#include "mmap_internal.h"
#include "page_alloc_internal.h"

EXTERN_C_BEGIN
// Swap areas: none, so no free or total swap.
long swap_pages_free;
// Swap areas: none, so no free or total swap.
long swap_pages_total;
// Huge pages: no pool.
unsigned long huge_pool_pages(void) { return 0; }

// The shared-memory file system: not built, so shared anonymous mmap fails.
int shmem_zero_mapping_setup(struct vm_area_struct *vma) { return -ENODEV; }

// Dirty pages (write-back): marked, never throttled.
void page_dirty_balance(struct page *page, int after_mkwrite) { SetPageDirty(page); }
// Huge pages: no huge-page region can be made, so a fault there is a bus error.
int hugetlb_handle_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int write)
{
	return VM_FAULT_SIGBUS;
}
EXTERN_C_END

#include <quarn/pagemap.h>
#include <quarn/spinlock.h>
#include <quarn/fs.h>
EXTERN_C_BEGIN
// Write-back: not built, so no writer is reached and nothing is written (0).
int mapping_write_pages(struct address_space *mapping, struct writeback_control *wbc) { return 0; }
// The write-back thread pool: not built, so no background pass starts (-1).
int pdflush_wake_background(long nr_pages) { return -1; }
// The write-back thread pool: no thread to hand the work to (-1).
int pdflush_dispatch(void (*fn)(unsigned long), unsigned long arg) { return -1; }
// Laptop mode: not built, so it stays off.
int laptop_mode;
// Laptop mode: no timer to cancel.
void laptop_sync_done(void) {}
// Dirty throttling: not built, writers are never held back.
void balance_dirty_pages_ratelimited_nr(struct address_space *mapping, unsigned long nr) {}
// Background reclaim: no reclaim threads yet, so none is woken.
void kswapd_wake(struct zone *zone, int order) {}
// Direct reclaim: not built, so nothing is reclaimed (0 pages).
unsigned long reclaim_pages_direct(struct zonelist *zonelist, int order, gfp_t gfp) { return 0; }
EXTERN_C_END

// Write-back's page transitions, until write-back lands (the block layer's
// completions call them). Kernel only: the host tests that link this file
// fake the page allocator these would pull in.
#ifndef QUARN_HOST
#include <quarn/pagemap.h>
#include <quarn/wait.h>
EXTERN_C_BEGIN
// Write-back: the page is locked around the dirtying so that a truncation
// cannot take it from its mapping meanwhile.
int set_page_dirty_lock(struct page *page)
{
	lock_page(page);
	int ret = set_page_dirty(page);
	unlock_page(page);
	return ret;
}
// Write-back: the bit alone (no tag or count is kept for it yet).
int test_set_page_writeback(struct page *page)
{
	return (__atomic_fetch_or(&page->flags, 1ul << PG_writeback, __ATOMIC_SEQ_CST) >> PG_writeback) & 1;
}
// Write-back: clears the bit and wakes its waiters.
void end_page_writeback(struct page *page)
{
	__atomic_fetch_and(&page->flags, ~(1ul << PG_writeback), __ATOMIC_SEQ_CST);
	// the page cache's hashed queue for the page's bits
	const struct zone *zone = page_zone(page);
	struct wait_queue_head *q = &zone->page_waitqueues[0];
	if (zone->page_waitqueue_bits)
		q = &zone->page_waitqueues[((u64)page * 0x9e37fffffffc0001ull) >> (64 - zone->page_waitqueue_bits)];
	__wake_up_bit(q, &page->flags, PG_writeback);
}
EXTERN_C_END
EXTERN_C_BEGIN
// Write-back: the walk over a mapping's dirty pages finds none yet (0).
int write_cache_pages(struct address_space *mapping, struct writeback_control *wbc, writepage_t writepage,
		      void *data)
{
	return 0;
}
// Write-back: a mapping's dirty pages are not written yet (0).
int generic_writepages(struct address_space *mapping, struct writeback_control *wbc) { return 0; }
// Write-back: the page goes back to dirty, counted as skipped.
int redirty_page_for_writepage(struct writeback_control *wbc, struct page *page)
{
	wbc->pages_skipped++;
	return __set_page_dirty_nobuffers(page);
}
EXTERN_C_END
#endif
