// Page reclaim: the zones' active and inactive lists are scanned from
// their tails, by the node's "kswapd" thread to keep zones above their high
// watermark and by allocating tasks that found no page. Clean unused cache
// pages are freed, dirty ones written through their mapping, mapped ones
// unmapped first; the shrinkers free slab objects in proportion.
#include <quarn/backing-dev.h>
#include <quarn/bug.h>
#include <quarn/buffer_head.h>
#include <quarn/cpu.h>
#include <quarn/notifier.h>
#include <quarn/cpumask.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kthread.h>
#include <quarn/list.h>
#include <quarn/mm.h>
#include <quarn/mmzone.h>
#include <quarn/pagemap.h>
#include <quarn/pagevec.h>
#include <quarn/prefetch.h>
#include <quarn/printk.h>
#include <quarn/rmap.h>
#include <quarn/sched.h>
#include <quarn/spinlock.h>
#include <quarn/swap.h>
#include <quarn/vmstat.h>
#include <quarn/wait.h>
#include <asm/irqflags.h>
#include <quarn/writeback.h>
#include "vmscan_internal.h"

// vm.swappiness: how readily reclaim takes mapped pages (0..100).
EXTERN_C_BEGIN
int vm_swappiness = 60;
EXTERN_C_END

// Under tree_lock the count is frozen from 2 (the cache and the caller)
// to 0, so that a lockless lookup cannot take a reference while the page
// goes; a dirty page stays.
static int page_detach_if_unused(struct address_space *mapping, struct page *page)
{
	BUG_ON(!PageLocked(page));
	BUG_ON(mapping != (PageSwapCache(page) ? &swap_cache : page->mapping));
	irqsave_guard guard(mapping->tree_lock);
	if (atomic_cmpxchg(&page->ref_count, 2, 0) != 2)
		return 0;
	if (PageDirty(page)) {
		atomic_set(&page->ref_count, 2);
		return 0;
	}
	if (PageSwapCache(page)) {
		unsigned long entry = page_private(page);
		swap_cache_remove_locked(page);
		guard.unlock();
		swap_slot_free(entry);
		return 1;
	}
	page_cache_remove_locked(page);
	return 1;
}

extern "C" int page_detach_and_free_ref(struct address_space *mapping, struct page *page)
{
	if (!page_detach_if_unused(mapping, page))
		return 0;
	atomic_set(&page->ref_count, 1); // the caller's
	return 1;
}

namespace {

constexpr int DEF_PRIORITY = 12;
constexpr int COSTLY_ORDER = 3;

// The reclaim thread of the one node sleeps here.
constinit struct wait_queue_head reclaim_wait = __WAIT_QUEUE_HEAD_INITIALIZER(reclaim_wait);

struct page *lru_tail(struct list_head *list) { return list_entry(list->prev, struct page, lru); }

// The walks take pages from the tail and change each one's flags, so the
// page after this one is fetched for writing while this one is handled.
static __always_inline void lru_prefetch_next(struct page *page, struct list_head *list)
{
	if (page->lru.prev != list)
		prefetchw(&list_entry(page->lru.prev, struct page, lru)->flags);
}

// The swap cache holds anonymous pages on their way out.
struct address_space *page_file_mapping(struct page *page)
{
	if (PageSwapCache(page))
		return &swap_cache;
	return page_is_anon(page) ? nullptr : page->mapping;
}

bool current_is_kswapd() { return current->flags & TASK_IS_KSWAPD; }

unsigned long zone_lru_pages(struct zone *zone)
{
	return zone_page_state(zone, NR_ACTIVE) + zone_page_state(zone, NR_INACTIVE);
}

// In use: mapped, in the swap cache, or its file is mapped somewhere.
bool page_in_use(struct page *page)
{
	if (page_mapped(page) || PageSwapCache(page))
		return true;
	struct address_space *mapping = page_file_mapping(page);
	return mapping && (!prio_tree_empty(&mapping->i_mmap) || !list_empty(&mapping->nonlinear_maps));
}

void page_list_clear_active(struct list_head *list)
{
	struct page *page;
	list_for_each_entry(page, list, lru) ClearPageActive(page);
}

// Pages freed here have no reference left; they go back in batches.
struct free_batch {
	struct page *pages[PAGEVEC_SIZE];
	unsigned int nr = 0;
	void add(struct page *page)
	{
		pages[nr++] = page;
		if (nr == PAGEVEC_SIZE)
			flush();
	}
	void flush()
	{
		for (unsigned int i = 0; i < nr; i++)
			pcp_free_page_cold(pages[i]);
		nr = 0;
	}
};

enum pageout_result { PAGE_KEEP, PAGE_ACTIVATE, PAGE_SUCCESS, PAGE_CLEAN };

pageout_result reclaim_pageout(struct page *page, struct address_space *mapping, int sync)
{
	// Only the caller and the cache may hold it (and its buffers).
	if (page_count(page) != 2 + (PagePrivate(page) ? 1 : 0))
		return PAGE_KEEP;
	if (!mapping) {
		// Truncated under its buffers: once they go, nothing is left to write.
		if (PagePrivate(page) && try_to_free_buffers(page)) {
			ClearPageDirty(page);
			printk("%s: orphaned page\n", "pageout");
			return PAGE_CLEAN;
		}
		return PAGE_KEEP;
	}
	if (!mapping->ops || !mapping->ops->writepage)
		return PAGE_ACTIVATE;
	// A congested device waits, unless this task is the one writing to
	// it: then its own dirt is what it waits for.
	if (!(current->flags & TASK_MAY_SWAPWRITE) && bdi_write_congested(mapping->bdi) &&
	    mapping->bdi != current->backing_dev_info)
		return PAGE_KEEP;
	if (!clear_page_dirty_for_io(page))
		return PAGE_CLEAN;
	struct writeback_control wbc = {
		.sync_mode = WB_SYNC_NONE,
		.pages_to_write = SWAP_CLUSTER_MAX,
		.range_start = 0,
		.range_end = __LONG_MAX__,
		.nonblocking = 1,
		.for_reclaim = 1,
	};
	SetPageReclaim(page);
	int res = mapping->ops->writepage(page, &wbc);
	if (res < 0) {
		lock_page(page);
		if (page->mapping == mapping)
			mapping_set_error(mapping, res);
		unlock_page(page);
	}
	if (res == WRITEPAGE_ACTIVATE) {
		ClearPageReclaim(page);
		return PAGE_ACTIVATE;
	}
	if (sync && PageWriteback(page))
		wait_on_page_writeback(page);
	if (!PageWriteback(page))
		ClearPageReclaim(page);
	inc_zone_page_state(page, NR_VMSCAN_WRITE);
	return PAGE_SUCCESS;
}

} // namespace

unsigned long page_list_reclaim(struct list_head *page_list, struct scan_control *sc, int sync)
{
	LIST_HEAD(kept);
	free_batch freed;
	unsigned long nr_reclaimed = 0;
	while (!list_empty(page_list)) {
		cond_resched();
		struct page *page = lru_tail(page_list);
		lru_prefetch_next(page, page_list);
		list_del(&page->lru);
		if (!trylock_page(page))
			goto keep;
		sc->nr_scanned++;
		{
			if (!sc->may_swap && page_mapped(page))
				goto keep_locked;
			// Mapped pages cost double: the slab caches get more pressure.
			if (page_mapped(page) || PageSwapCache(page))
				sc->nr_scanned++;
			bool may_enter_fs = (sc->gfp_mask & GFP_MAY_FS) || (PageSwapCache(page) && (sc->gfp_mask & GFP_MAY_IO));
			if (PageWriteback(page)) {
				if (!(sync && may_enter_fs))
					goto keep_locked;
				wait_on_page_writeback(page);
			}
			int referenced = page_referenced(page, 1);
			if (sc->order <= COSTLY_ORDER && referenced && page_in_use(page))
				goto activate_locked;
			if (page_is_anon(page) && !PageSwapCache(page) && !page_add_to_swap(page, GFP_ATOMIC))
				goto activate_locked;
			struct address_space *mapping = page_file_mapping(page);
			if (page_mapped(page) && mapping) {
				switch (try_to_unmap(page, 0)) {
				case SWAP_FAIL:
					goto activate_locked;
				case SWAP_AGAIN:
					goto keep_locked;
				default:
					break;
				}
			}
			if (PageDirty(page)) {
				if ((sc->order <= COSTLY_ORDER && referenced) || !may_enter_fs || !sc->may_writepage)
					goto keep_locked;
				switch (reclaim_pageout(page, mapping, sync)) {
				case PAGE_KEEP:
					goto keep_locked;
				case PAGE_ACTIVATE:
					goto activate_locked;
				case PAGE_SUCCESS:
					if (PageWriteback(page) || PageDirty(page))
						goto keep;
					if (!trylock_page(page))
						goto keep;
					if (PageDirty(page) || PageWriteback(page))
						goto keep_locked;
					mapping = page_file_mapping(page);
					break;
				case PAGE_CLEAN:
					break;
				}
			}
			if (PagePrivate(page)) {
				if (!try_to_release_page(page, sc->gfp_mask))
					goto activate_locked;
				if (!mapping && page_count(page) == 1) {
					unlock_page(page);
					if (put_page_testzero(page))
						goto free_it;
					// A speculative reference holds it a moment more;
					// its holder frees it.
					nr_reclaimed++;
					continue;
				}
			}
			if (!mapping || !page_detach_if_unused(mapping, page))
				goto keep_locked;
			unlock_page(page);
		}
	free_it:
		nr_reclaimed++;
		freed.add(page);
		continue;
	activate_locked:
		SetPageActive(page);
		__count_vm_event(PGACTIVATE);
	keep_locked:
		unlock_page(page);
	keep:
		list_add(&page->lru, &kept);
	}
	list_splice(&kept, page_list);
	freed.flush();
	return nr_reclaimed;
}

int page_isolate_lru(struct page *page, int mode)
{
	if (!PageLRU(page))
		return -EINVAL;
	if (mode != ISOLATE_BOTH && (int)PageActive(page) != mode)
		return -EINVAL;
	if (!atomic_inc_not_zero(&page->ref_count))
		return -EBUSY; // being freed
	ClearPageLRU(page);
	return 0;
}

unsigned long lru_isolate_pages(unsigned long n, struct list_head *src, struct list_head *dst, unsigned long *scanned,
				int order, int mode)
{
	unsigned long taken = 0, scan;
	for (scan = 0; scan < n && !list_empty(src); scan++) {
		struct page *page = lru_tail(src);
		lru_prefetch_next(page, src);
		int ret = page_isolate_lru(page, mode);
		if (ret == -EBUSY) {
			list_move(&page->lru, src);
			continue;
		}
		BUG_ON(ret != 0);
		list_move(&page->lru, dst);
		taken++;
		if (!order)
			continue;
		// Lumpy: the rest of the aligned block, for a high-order request.
		const unsigned long pfn = page_to_pfn(page);
		const unsigned long first = pfn & ~((1ul << order) - 1);
		struct zone *zone = page_zone(page);
		for (unsigned long p = first; p < first + (1ul << order); p++) {
			if (p == pfn || !pfn_valid(p))
				continue;
			struct page *cursor = pfn_to_page(p);
			if (page_zone(cursor) != zone)
				continue;
			ret = page_isolate_lru(cursor, mode);
			if (ret == 0) {
				list_move(&cursor->lru, dst);
				taken++;
				scan++;
			} else if (ret == -EBUSY) {
				list_move(&cursor->lru, src);
			}
		}
	}
	*scanned = scan;
	return taken;
}

int swap_tendency(struct zone *zone, struct scan_control *sc, int priority)
{
	int p = zone->last_scan_priority < priority ? zone->last_scan_priority : priority;
	long distress = 100 >> p;
	unsigned long ram = totalram_pages ? totalram_pages : 1;
	long mapped_ratio =
		(long)((global_page_state(NR_ANON_PAGES) + global_page_state(NR_FILE_MAPPED)) * 100 / ram);
	unsigned long imbalance = zone_page_state(zone, NR_ACTIVE) / (zone_page_state(zone, NR_INACTIVE) + 1);
	imbalance = imbalance * (unsigned long)(vm_swappiness + 1) / 100;
	imbalance = imbalance * (unsigned long)mapped_ratio / 100;
	return (int)(mapped_ratio / 2 + distress + sc->swappiness + (long)imbalance);
}

namespace {

// Puts a list back on the zone's lists, releasing the isolation references
// in batches with the lock dropped.
// Inactive batches shed their buffers first while buffer heads run over
// their limit.
void lru_putback(struct zone *zone, struct list_head *list, bool strip_buffers = false)
{
	struct pagevec pvec;
	pagevec_init(&pvec, 1);
	spin_lock_irq(&zone->lru_lock);
	while (!list_empty(list)) {
		struct page *page = lru_tail(list);
		lru_prefetch_next(page, list);
		BUG_ON(PageLRU(page));
		SetPageLRU(page);
		list_del(&page->lru);
		if (PageActive(page)) {
			list_add(&page->lru, &zone->lru_active);
			__mod_zone_page_state(zone, NR_ACTIVE, 1);
		} else {
			list_add(&page->lru, &zone->lru_inactive);
			__mod_zone_page_state(zone, NR_INACTIVE, 1);
		}
		if (!pagevec_add(&pvec, page)) {
			spin_unlock_irq(&zone->lru_lock);
			if (strip_buffers && bh_over_limit)
				pagevec_release_buffers(&pvec);
			__pagevec_release(&pvec);
			spin_lock_irq(&zone->lru_lock);
		}
	}
	spin_unlock_irq(&zone->lru_lock);
	if (strip_buffers && bh_over_limit)
		pagevec_release_buffers(&pvec);
	pagevec_release(&pvec);
}

void lru_shrink_active(unsigned long n, struct zone *zone, struct scan_control *sc, int priority)
{
	int reclaim_mapped = 0;
	if (sc->may_swap) {
		if (zone->pages_scanned >= 3 * zone_lru_pages(zone))
			reclaim_mapped = 1; // near out of memory
		else
			reclaim_mapped = swap_tendency(zone, sc, priority) >= 100;
	}
	lru_drain_local();
	LIST_HEAD(hold);
	unsigned long scanned;
	spin_lock_irq(&zone->lru_lock);
	unsigned long taken = lru_isolate_pages(n, &zone->lru_active, &hold, &scanned, sc->order, ISOLATE_ACTIVE);
	zone->pages_scanned += scanned;
	__mod_zone_page_state(zone, NR_ACTIVE, -(int)taken);
	spin_unlock_irq(&zone->lru_lock);

	LIST_HEAD(stay);
	LIST_HEAD(go);
	long deactivated = 0;
	while (!list_empty(&hold)) {
		cond_resched();
		struct page *page = lru_tail(&hold);
		lru_prefetch_next(page, &hold);
		list_del(&page->lru);
		if (page_mapped(page) && (!reclaim_mapped || (swap_pages_total == 0 && page_is_anon(page)) ||
					  page_referenced(page, 0))) {
			list_add(&page->lru, &stay);
			continue;
		}
		ClearPageActive(page);
		list_add(&page->lru, &go);
		deactivated++;
	}
	lru_putback(zone, &go, true);
	lru_putback(zone, &stay);
	__count_zone_vm_events(PGREFILL_DMA, zone, (long)scanned);
	__count_vm_events(PGDEACTIVATE, deactivated);
}

unsigned long lru_shrink_inactive(unsigned long max_scan, struct zone *zone, struct scan_control *sc)
{
	unsigned long total_scanned = 0, total_freed = 0;
	lru_drain_local();
	do {
		LIST_HEAD(list);
		unsigned long scanned;
		const int mode = sc->order > COSTLY_ORDER ? ISOLATE_BOTH : ISOLATE_INACTIVE;
		spin_lock_irq(&zone->lru_lock);
		unsigned long taken = lru_isolate_pages((unsigned long)sc->swap_cluster_max, &zone->lru_inactive,
							&list, &scanned, sc->order, mode);
		long active = 0;
		struct page *page;
		list_for_each_entry(page, &list, lru) active += PageActive(page);
		page_list_clear_active(&list);
		__count_vm_events(PGDEACTIVATE, active);
		__mod_zone_page_state(zone, NR_ACTIVE, -(int)active);
		__mod_zone_page_state(zone, NR_INACTIVE, -(int)(taken - (unsigned long)active));
		zone->pages_scanned += scanned;
		spin_unlock_irq(&zone->lru_lock);

		total_scanned += scanned;
		unsigned long freed = page_list_reclaim(&list, sc, 0);
		if (freed < taken && !current_is_kswapd() && sc->order > COSTLY_ORDER) {
			(void)congestion_wait(1, HZ / 10);
			page_list_clear_active(&list);
			freed += page_list_reclaim(&list, sc, 1);
		}
		total_freed += freed;
		{
			unsigned long flags;
			local_irq_save(flags);
			if (current_is_kswapd()) {
				__count_zone_vm_events(PGSCAN_KSWAPD_DMA, zone, (long)scanned);
				__count_vm_events(KSWAPD_STEAL, (long)freed);
			} else {
				__count_zone_vm_events(PGSCAN_DIRECT_DMA, zone, (long)scanned);
			}
			__count_zone_vm_events(PGSTEAL_DMA, zone, (long)freed);
			local_irq_restore(flags);
		}
		if (!taken)
			break;
		lru_putback(zone, &list);
	} while (total_scanned < max_scan);
	return total_freed;
}

} // namespace

unsigned long zone_shrink(int priority, struct zone *zone, struct scan_control *sc)
{
	const unsigned long cluster = (unsigned long)sc->swap_cluster_max;
	unsigned long nr_active = 0, nr_inactive = 0;
	zone->scan_credit_active += (zone_page_state(zone, NR_ACTIVE) >> priority) + 1;
	if (zone->scan_credit_active >= cluster) {
		nr_active = zone->scan_credit_active;
		zone->scan_credit_active = 0;
	}
	zone->scan_credit_inactive += (zone_page_state(zone, NR_INACTIVE) >> priority) + 1;
	if (zone->scan_credit_inactive >= cluster) {
		nr_inactive = zone->scan_credit_inactive;
		zone->scan_credit_inactive = 0;
	}
	unsigned long freed = 0;
	while (nr_active || nr_inactive) {
		if (nr_active) {
			unsigned long n = nr_active < cluster ? nr_active : cluster;
			nr_active -= n;
			lru_shrink_active(n, zone, sc, priority);
		}
		if (nr_inactive) {
			unsigned long n = nr_inactive < cluster ? nr_inactive : cluster;
			nr_inactive -= n;
			freed += lru_shrink_inactive(n, zone, sc);
		}
	}
	vm_writeout_throttle(sc->gfp_mask);
	return freed;
}

namespace {

bool zone_unreclaimable(struct zone *zone) { return zone->flags & (1ul << ZONE_ALL_UNRECLAIMABLE); }

} // namespace

EXTERN_C_BEGIN

unsigned long reclaim_pages_direct(struct zonelist *zonelist, int order, gfp_t gfp)
{
	struct scan_control sc = {
		.gfp_mask = gfp,
		.may_writepage = !laptop_mode,
		.may_swap = 1,
		.swap_cluster_max = SWAP_CLUSTER_MAX,
		.swappiness = vm_swappiness,
		.order = order,
	};
	// Allocations made while reclaiming must not reclaim in turn.
	const unsigned int had = current->flags & TASK_IN_RECLAIM;
	current->flags |= TASK_IN_RECLAIM;
	struct reclaim_state rs = {};
	struct reclaim_state *outer = current->reclaim_state;
	current->reclaim_state = &rs;
	count_vm_event(ALLOCSTALL);
	const int high = gfp_zone(gfp);
	unsigned long lru_pages = 0, freed = 0, total_scanned = 0, result = 0;
	struct zone *zone;
	for (auto *e = zonelist_next_zone(zonelist->entries, high, nullptr, &zone); zone;
	     e = zonelist_next_zone(e + 1, high, nullptr, &zone))
		lru_pages += zone_lru_pages(zone);

	int priority;
	for (priority = DEF_PRIORITY; priority >= 0; priority--) {
		sc.nr_scanned = 0;
		sc.all_unreclaimable = 1;
		if (!priority)
			drop_swap_token(swap_token_mm);
		for (auto *e = zonelist_next_zone(zonelist->entries, high, nullptr, &zone); zone;
		     e = zonelist_next_zone(e + 1, high, nullptr, &zone)) {
			if (!populated_zone(zone))
				continue;
			if (priority < zone->last_scan_priority)
				zone->last_scan_priority = priority;
			if (zone_unreclaimable(zone) && priority != DEF_PRIORITY)
				continue;
			sc.all_unreclaimable = 0;
			freed += zone_shrink(priority, zone, &sc);
		}
		(void)shrink_slab(sc.nr_scanned, gfp, lru_pages);
		freed += rs.reclaimed_slab;
		rs.reclaimed_slab = 0;
		total_scanned += sc.nr_scanned;
		if (freed >= SWAP_CLUSTER_MAX) {
			result = freed;
			break;
		}
		// Dirty pages in the way: get write-back going, and write from
		// here too.
		if (total_scanned > SWAP_CLUSTER_MAX + SWAP_CLUSTER_MAX / 2) {
			(void)pdflush_wake_background(laptop_mode ? 0 : (long)total_scanned);
			sc.may_writepage = 1;
		}
		if (sc.nr_scanned && priority < DEF_PRIORITY - 2)
			(void)congestion_wait(1, HZ / 10);
	}
	if (priority < 0) {
		priority = 0;
		result = sc.all_unreclaimable ? 0 : freed;
	}
	for (auto *e = zonelist_next_zone(zonelist->entries, high, nullptr, &zone); zone;
	     e = zonelist_next_zone(e + 1, high, nullptr, &zone))
		zone->last_scan_priority = priority;
	current->reclaim_state = outer;
	current->flags = (current->flags & ~TASK_IN_RECLAIM) | had;
	return result;
}

// One pass of reclaim_all_memory over every zone at a priority: pass 0
// scans the inactive lists only, later passes the active ones too, and
// from pass 4 on every list is scanned whatever its credit.
static unsigned long all_zones_shrink(unsigned long nr, int priority, int pass, struct scan_control *sc)
{
	unsigned long freed = 0;
	for_each_zone(zone) {
		if (!populated_zone(zone) || (zone_unreclaimable(zone) && priority != DEF_PRIORITY))
			continue;
		if (pass > 0) {
			zone->scan_credit_active += (zone_page_state(zone, NR_ACTIVE) >> priority) + 1;
			if (zone->scan_credit_active >= nr || pass > 3) {
				zone->scan_credit_active = 0;
				unsigned long active = zone_page_state(zone, NR_ACTIVE);
				lru_shrink_active(nr < active ? nr : active, zone, sc, priority);
			}
		}
		zone->scan_credit_inactive += (zone_page_state(zone, NR_INACTIVE) >> priority) + 1;
		if (zone->scan_credit_inactive >= nr || pass > 3) {
			zone->scan_credit_inactive = 0;
			unsigned long inactive = zone_page_state(zone, NR_INACTIVE);
			freed += lru_shrink_inactive(nr < inactive ? nr : inactive, zone, sc);
			if (freed >= nr)
				break;
		}
	}
	return freed;
}

unsigned long reclaim_all_memory(unsigned long nr)
{
	struct scan_control sc = {
		.gfp_mask = GFP_KERNEL,
		.may_writepage = 1,
		.may_swap = 0,
		.swap_cluster_max = nr > (unsigned long)__INT_MAX__ ? __INT_MAX__ : (int)nr,
		.swappiness = vm_swappiness,
	};
	// As in direct reclaim, its own allocations must not reclaim (and
	// take the reclaim state away from under it).
	const unsigned int had = current->flags & TASK_IN_RECLAIM;
	current->flags |= TASK_IN_RECLAIM;
	struct reclaim_state rs = {};
	struct reclaim_state *outer = current->reclaim_state;
	current->reclaim_state = &rs;
	const unsigned long lru_pages = global_page_state(NR_ACTIVE) + global_page_state(NR_INACTIVE);
	unsigned long freed = 0;

	// Slab first while it holds more than the lists.
	while (freed < nr && global_page_state(NR_SLAB_RECLAIMABLE) >= lru_pages) {
		rs.reclaimed_slab = 0;
		(void)shrink_slab(nr, GFP_KERNEL, lru_pages);
		if (!rs.reclaimed_slab)
			break;
		freed += rs.reclaimed_slab;
	}
	for (int pass = 0; pass < 5 && freed < nr; pass++) {
		if (pass > 2) {
			sc.may_swap = 1;
			sc.swappiness = 100;
		}
		for (int priority = DEF_PRIORITY; priority >= 0 && freed < nr; priority--) {
			sc.nr_scanned = 0;
			freed += all_zones_shrink(nr - freed, priority, pass, &sc);
			if (freed >= nr)
				break;
			rs.reclaimed_slab = 0;
			(void)shrink_slab(sc.nr_scanned, GFP_KERNEL, lru_pages);
			freed += rs.reclaimed_slab;
			if (freed < nr && sc.nr_scanned && priority < DEF_PRIORITY - 2)
				(void)congestion_wait(1, HZ / 10);
		}
	}
	// The lists gave nothing: what the slab still gives.
	if (!freed) {
		do {
			rs.reclaimed_slab = 0;
			(void)shrink_slab(nr, GFP_KERNEL, lru_pages);
			freed += rs.reclaimed_slab;
		} while (freed < nr && rs.reclaimed_slab);
	}
	current->reclaim_state = outer;
	current->flags = (current->flags & ~TASK_IN_RECLAIM) | had;
	return freed;
}

void kswapd_wake(struct zone *zone, int order)
{
	if (!populated_zone(zone))
		return;
	if (zone_free_pages_ok(zone, order, zone->watermark_low, 0, 0))
		return;
	struct pglist_data *node = zone->node;
	if (node->reclaim_order < order)
		node->reclaim_order = order;
	if (waitqueue_active(&reclaim_wait))
		wake_up_interruptible(&reclaim_wait);
}

EXTERN_C_END

namespace {

// One balancing run over the node: until every zone is above its high
// watermark or 32 pages were freed at some priority.
unsigned long kswapd_balance(struct pglist_data *node, int order)
{
	int temp_priority[MAX_NR_ZONES];
	unsigned long freed;
again:
	freed = 0;
	unsigned long total_scanned = 0;
	struct scan_control sc = {
		.gfp_mask = GFP_KERNEL,
		.may_writepage = !laptop_mode,
		.may_swap = 1,
		.swap_cluster_max = SWAP_CLUSTER_MAX,
		.swappiness = vm_swappiness,
		.order = order,
	};
	count_vm_event(PAGEOUTRUN);
	for (int i = 0; i < node->nr_zones; i++)
		temp_priority[i] = DEF_PRIORITY;
	bool all_ok = true;
	for (int priority = DEF_PRIORITY; priority >= 0; priority--) {
		all_ok = true;
		int end_zone = -1;
		if (!priority)
			drop_swap_token(swap_token_mm);
		for (int i = node->nr_zones - 1; i >= 0; i--) {
			struct zone *zone = node->zones + i;
			if (!populated_zone(zone) || (zone_unreclaimable(zone) && priority != DEF_PRIORITY))
				continue;
			if (!zone_free_pages_ok(zone, order, zone->watermark_high, 0, 0)) {
				end_zone = i;
				break;
			}
		}
		if (end_zone < 0)
			break; // balanced
		unsigned long lru_pages = 0;
		for (int i = 0; i <= end_zone; i++)
			lru_pages += zone_lru_pages(node->zones + i);
		for (int i = 0; i <= end_zone; i++) {
			struct zone *zone = node->zones + i;
			if (!populated_zone(zone) || (zone_unreclaimable(zone) && priority != DEF_PRIORITY))
				continue;
			if (!zone_free_pages_ok(zone, order, zone->watermark_high, end_zone, 0))
				all_ok = false;
			temp_priority[i] = priority;
			sc.nr_scanned = 0;
			if (priority < zone->last_scan_priority)
				zone->last_scan_priority = priority;
			if (!zone_free_pages_ok(zone, order, 8 * zone->watermark_high, end_zone, 0))
				freed += zone_shrink(priority, zone, &sc);
			unsigned long nr_slab = shrink_slab(sc.nr_scanned, GFP_KERNEL, lru_pages);
			freed += current->reclaim_state->reclaimed_slab;
			current->reclaim_state->reclaimed_slab = 0;
			total_scanned += sc.nr_scanned;
			if (zone_unreclaimable(zone))
				continue;
			if (nr_slab == 0 && zone->pages_scanned >= 6 * zone_lru_pages(zone))
				__atomic_fetch_or(&zone->flags, 1ul << ZONE_ALL_UNRECLAIMABLE, __ATOMIC_SEQ_CST);
			if (total_scanned > SWAP_CLUSTER_MAX * 2 && total_scanned > freed + freed / 2)
				sc.may_writepage = 1;
		}
		if (all_ok)
			break;
		if (total_scanned && priority < DEF_PRIORITY - 2)
			(void)congestion_wait(1, HZ / 10);
		if (freed >= SWAP_CLUSTER_MAX)
			break;
	}
	for (int i = 0; i < node->nr_zones; i++)
		node->zones[i].last_scan_priority = temp_priority[i];
	if (!all_ok) {
		cond_resched();
		goto again;
	}
	return freed;
}

int kswapd_main(void *data)
{
	auto *node = (struct pglist_data *)data;
	struct reclaim_state rs = {};
	current->reclaim_state = &rs;
	current->flags |= TASK_IN_RECLAIM | TASK_MAY_SWAPWRITE | TASK_IS_KSWAPD;
	int order = 0;
	for (;;) {
		DEFINE_WAIT(wait);
		prepare_to_wait(&reclaim_wait, &wait, TASK_INTERRUPTIBLE);
		int new_order = node->reclaim_order;
		node->reclaim_order = 0;
		if (order < new_order) {
			order = new_order; // a larger request came while balancing
		} else {
			schedule();
			order = node->reclaim_order;
		}
		finish_wait(&reclaim_wait, &wait);
		(void)kswapd_balance(node, order);
	}
	return 0;
}

// A processor coming back gives the reclaim thread its node's processors
// again, once it may run on one of them.
int kswapd_cpu_callback(struct notifier_block *, unsigned long action, void *)
{
	if (action != CPU_ONLINE && action != (CPU_ONLINE | CPU_TASKS_FROZEN))
		return NOTIFY_OK;
	struct pglist_data *node = &contig_page_data; // one node: every processor is its
	if (node->reclaim_thread && any_online_cpu(cpu_possible_map) < NR_CPUS)
		(void)set_cpus_allowed_ptr(node->reclaim_thread, &cpu_possible_map);
	return NOTIFY_OK;
}

struct notifier_block kswapd_cpu_nb = {.notifier_call = kswapd_cpu_callback};

int kswapd_boot_init(void)
{
	swap_boot_setup();
	(void)kswapd_start(contig_page_data.node_id);
	(void)register_cpu_notifier(&kswapd_cpu_nb);
	return 0;
}

} // namespace

extern "C" int kswapd_start(int nid)
{
	struct pglist_data *node = &contig_page_data;
	if (nid != node->node_id)
		return -1;
	if (node->reclaim_thread)
		return 0;
	struct task_struct *k = kthread_run(kswapd_main, node, "kswapd%d", nid);
	if (IS_ERR(k)) {
		// Without it nothing reclaims in the background.
		BUG_ON(system_state == SYSTEM_BOOTING);
		printk("Failed to start kswapd on node %d\n", nid);
		return -1;
	}
	node->reclaim_thread = k;
	return 0;
}

device_initcall(kswapd_boot_init);
