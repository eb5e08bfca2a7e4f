// The swap cache: a page cache indexed by swap entry, holding anonymous
// and tmpfs pages on their way to and from swap, and readaround of the
// slots around a faulting one.
#include <quarn/backing-dev.h>
#include <quarn/buffer_head.h>
#include <quarn/bug.h>
#include <quarn/cpu.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/mm.h>
#include <quarn/mmzone.h>
#include <quarn/notifier.h>
#include <quarn/pagemap.h>
#include <quarn/pagevec.h>
#include <quarn/printk.h>
#include <quarn/radix-tree.h>
#include <quarn/rmap.h>
#include <quarn/sched.h>
#include <quarn/spinlock.h>
#include <quarn/vmstat.h>
#include <quarn/writeback.h>
#include "swap_internal.h"

namespace {

// A wait on a swap page's lock or write-back unplugs the swap device.
const struct address_space_operations swap_cache_ops = {
	.writepage = swap_page_write,
	.sync_page = block_sync_page,
	.set_page_dirty = __set_page_dirty_nobuffers,
};

struct backing_dev_info swap_cache_bdi = {
	.readahead_pages = 0,
	.capabilities = BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_WRITEBACK | BDI_CAP_NO_ACCT_WB,
	.unplug = swap_unplug,
};

// added and deleted change under the cache's tree_lock. found and lookups count calls of
// swap_cache_lookup, not the searches that swap_cache_read_async makes itself.
struct {
	unsigned long added, deleted, found, lookups;
} stats;

} // namespace

EXTERN_C_BEGIN

struct address_space swap_cache = {
	.owner_inode = nullptr,
	.pages = RADIX_TREE_INIT(GFP_ATOMIC | __GFP_NOWARN),
	.tree_lock = __SPIN_LOCK_UNLOCKED(swap_cache.tree_lock),
	.nonlinear_maps = LIST_HEAD_INIT(swap_cache.nonlinear_maps),
	.i_mmap_lock = __SPIN_LOCK_UNLOCKED(swap_cache.i_mmap_lock),
	.ops = &swap_cache_ops,
	.bdi = &swap_cache_bdi,
	.private_lock = __SPIN_LOCK_UNLOCKED(swap_cache.private_lock),
	.private_list = LIST_HEAD_INIT(swap_cache.private_list),
};

unsigned long swap_cache_pages(void) { return swap_cache.nr_pages; }

// An anonymous page's mapping field holds a tagged pointer that is no address_space, so such a
// page yields the swap cache while it is in there and null otherwise.
struct address_space *page_mapping(struct page *page)
{
	if (PageSwapCache(page))
		return &swap_cache;
	auto *mapping = READ_ONCE(page->mapping);
	return (unsigned long)mapping & PAGE_MAPPING_ANON ? nullptr : mapping;
}

// The caller brings a reference on the slot, which belongs to the cache on success and stays with
// the caller on failure. Flag and entry are set before the insert, so that whoever finds the page
// in the tree can read its entry.
int swap_cache_add(struct page *page, unsigned long entry, gfp_t gfp)
{
	BUG_ON(!PageLocked(page) || PageSwapCache(page) || PagePrivate(page));
	if (int err = radix_tree_preload(gfp & ~__GFP_HIGHMEM); err)
		return err;
	get_page(page);
	SetPageSwapCache(page);
	set_page_private(page, entry);
	int err;
	{
		irqsave_guard guard(swap_cache.tree_lock);
		err = radix_tree_insert(&swap_cache.pages, entry, page);
		if (!err) {
			swap_cache.nr_pages++;
			__inc_zone_page_state(page, NR_FILE_PAGES);
			stats.added++;
		}
	}
	if (err) {
		set_page_private(page, 0);
		ClearPageSwapCache(page);
		put_page(page);
	}
	return err;
}

void swap_cache_remove_locked(struct page *page)
{
	BUG_ON(!PageLocked(page) || !PageSwapCache(page) || PageWriteback(page) || PagePrivate(page));
	radix_tree_delete(&swap_cache.pages, page_private(page));
	set_page_private(page, 0);
	ClearPageSwapCache(page);
	swap_cache.nr_pages--;
	__dec_zone_page_state(page, NR_FILE_PAGES);
	stats.deleted++;
}

// The entry is read first because removal zeroes it. The slot is freed after tree_lock is dropped,
// since swap_exclusive_remove takes tree_lock inside swap_lock and the reverse order could
// deadlock.
void swap_cache_remove(struct page *page)
{
	unsigned long entry = page_private(page);
	{
		irqsave_guard guard(swap_cache.tree_lock);
		swap_cache_remove_locked(page);
	}
	swap_slot_free(entry);
	put_page(page);
}

struct page *swap_cache_lookup(unsigned long entry)
{
	struct page *page = find_get_page(&swap_cache, entry);
	stats.lookups++;
	if (page)
		stats.found++;
	return page;
}

// Returns the page with a reference for the caller, perhaps still locked while the read runs, or
// null if the slot is free or memory is short. If another task inserts the entry first, the slot
// reference is given back and the loop looks again, keeping the fresh page for another try.
struct page *swap_cache_read_async(unsigned long entry, gfp_t gfp, struct vm_area_struct *vma, unsigned long addr)
{
	struct page *found = nullptr, *fresh = nullptr;
	for (;;) {
		found = find_get_page(&swap_cache, entry);
		if (found)
			break;
		if (!fresh && !(fresh = alloc_page(gfp)))
			break;
		// The slot may have been freed meanwhile: then nobody wants it.
		if (!swap_slot_dup(entry))
			break;
		__SetPageLocked(fresh);
		int err = swap_cache_add(fresh, entry, gfp & GFP_KERNEL);
		if (!err) {
			lru_add_active_deferred(fresh);
			swap_page_read(nullptr, fresh);
			return fresh;
		}
		__ClearPageLocked(fresh);
		swap_slot_free(entry);
		if (err == -ENOMEM)
			break;
	}
	if (fresh)
		put_page(fresh);
	return found;
}

// Neighbours are read first and their references dropped, as the cache holds its own; the target
// comes last and its reference goes to the caller.
struct page *swapin_readaround(unsigned long entry, gfp_t gfp, struct vm_area_struct *vma, unsigned long addr)
{
	unsigned long first = 0;
	int n = swap_readaround_range(entry, &first);
	for (int i = 0; i < n; i++) {
		unsigned long e = swp_entry(swp_type(entry), first + (unsigned long)i);
		if (e == entry)
			continue;
		struct page *page = swap_cache_read_async(e, gfp, vma, addr);
		if (!page)
			break;
		put_page(page);
	}
	lru_drain_local();
	return swap_cache_read_async(entry, gfp, vma, addr);
}

// The count of 1 from swap_slot_alloc becomes the cache's reference. Readaround can see the new
// slot in use and insert its own page there first; that gives -EEXIST, and another slot is tried.
// The page is set dirty because the slot has no copy of it yet.
int page_add_to_swap(struct page *page, gfp_t gfp)
{
	BUG_ON(!PageLocked(page) || !PageUptodate(page));
	for (;;) {
		unsigned long entry = swap_slot_alloc();
		if (!entry)
			return 0;
		int err = swap_cache_add(page, entry, gfp | __GFP_NOMEMALLOC | __GFP_NOWARN);
		if (!err) {
			SetPageDirty(page);
			return 1;
		}
		swap_slot_free(entry);
		if (err != -EEXIST)
			return 0;
	}
}

void swap_cache_free_page(struct page *page)
{
	if (PageSwapCache(page) && trylock_page(page)) {
		swap_exclusive_remove(page);
		unlock_page(page);
	}
	put_page(page);
}

void swap_cache_free_pages(struct page **pages, int nr)
{
	lru_drain_local();
	while (nr > 0) {
		int chunk = nr < PAGEVEC_SIZE ? nr : PAGEVEC_SIZE;
		for (int i = 0; i < chunk; i++) {
			struct page *page = pages[i];
			if (PageSwapCache(page) && trylock_page(page)) {
				swap_exclusive_remove(page);
				unlock_page(page);
			}
		}
		pages_release(pages, chunk, 0);
		pages += chunk;
		nr -= chunk;
	}
}

// The cache's own slot reference is taken off. Mapped once with slot count 1 gives 1 + 1 - 1 = 1,
// exclusive; with slot count 2 another swap entry exists and the sum is 2.
bool swap_page_exclusive(struct page *page)
{
	BUG_ON(!PageLocked(page));
	int count = page_mapcount(page);
	if (count <= 1 && PageSwapCache(page))
		count += swap_slot_count(page_private(page)) - 1;
	return count == 1;
}

// The 2 references are the cache's and the caller's. They are counted again under tree_lock, as a
// lookup may have added one since. The page turns dirty because its swap copy is given up, and the
// slot is freed after swap_lock is dropped, since swap_slot_free takes it again.
int swap_exclusive_remove(struct page *page)
{
	BUG_ON(PagePrivate(page));
	if (!PageSwapCache(page) || PageWriteback(page) || page_count(page) != 2)
		return 0;
	unsigned long entry = page_private(page);
	struct swap_info *si = swap_entry_check(entry);
	if (!si)
		return 0;
	bool removed = false;
	if (si->slot_counts[swp_offset(entry)] == 1) {
		irqsave_guard guard(swap_cache.tree_lock);
		if (page_count(page) == 2 && !PageWriteback(page)) {
			swap_cache_remove_locked(page);
			SetPageDirty(page);
			removed = true;
		}
	}
	spin_unlock(&swap_lock);
	if (removed) {
		swap_slot_free(entry);
		put_page(page);
	}
	return removed;
}

void swap_free_and_drop_cache(unsigned long entry)
{
	struct swap_info *si = swap_entry_check(entry);
	if (!si)
		return;
	struct page *page = nullptr;
	// A count of 1 may be just the cache's reference. The page lock is tried, not waited for,
	// because swap_lock is a spinlock.
	if (swap_slot_put(si, swp_offset(entry)) == 1) {
		page = find_get_page(&swap_cache, entry);
		if (page && !trylock_page(page)) {
			put_page(page);
			page = nullptr;
		}
	}
	spin_unlock(&swap_lock);
	if (!page)
		return;
	BUG_ON(PagePrivate(page));
	// With more than half of swap in use, the slot is worth freeing even if others hold the page:
	// 400 free of 1000 gives 800 < 1000.
	bool half_full = swap_pages_free * 2 < swap_pages_total;
	if (PageSwapCache(page) && !PageWriteback(page) && (page_count(page) == 2 || half_full)) {
		swap_cache_remove(page);
		SetPageDirty(page);
	}
	unlock_page(page);
	put_page(page);
}

void swap_cache_info_show(void)
{
	printk("%lu pages in swap cache\n", swap_cache.nr_pages);
	printk("Swap cache stats: add %lu, delete %lu, find %lu/%lu\n", stats.added, stats.deleted, stats.found,
	       stats.lookups);
	printk("Free swap  = %ldkB\n", swap_pages_free * 4);
	printk("Total swap = %lukB\n", (unsigned long)swap_pages_total * 4);
}

// vm.page-cluster: swap-in reads 2^page_cluster slots around a fault.
int page_cluster;

static int lru_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
	return lru_cpu_dead_callback(action, (int)(long)hcpu);
}

static struct notifier_block lru_cpu_nb = {.notifier_call = lru_cpu_notify};

void swap_boot_setup(void)
{
	if (int err = bdi_init(&swap_cache_bdi); err)
		printk(KERN_ERR "swap cache: no device counters (%d)\n", err);
	// Little memory reads around fewer slots.
	page_cluster = totalram_pages < (16ul << 20) / PAGE_SIZE ? 2 : 3;
	// A dead processor's committed delta and page vectors are handed over.
	(void)register_cpu_notifier(&lru_cpu_nb);
}

EXTERN_C_END
