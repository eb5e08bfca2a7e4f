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
// Laptop mode's write-back timer: not built yet, so a completed disk
// request starts nothing.
void laptop_io_done(void) {}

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
