// Reclaim's page list pass on pages of a fake file: what it frees, keeps
// and activates, and the detach that frees a cache page.
#include <quarn/backing-dev.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/gfp.h>
#include <quarn/ktest.h>
#include <quarn/list.h>
#include <quarn/mm.h>
#include <quarn/mmzone.h>
#include <quarn/pagemap.h>
#include <quarn/pagevec.h>
#include <quarn/sched.h>
#include <quarn/spinlock.h>
#include <quarn/vmstat.h>
#include "../vmscan_internal.h"

namespace {

int writes_seen;

// Keeps the page (locked, as reclaim expects) and asks for it to stay active.
int activating_writepage(struct page *page, struct writeback_control *wbc)
{
	writes_seen++;
	return WRITEPAGE_ACTIVATE;
}

const struct address_space_operations activating_ops = {.writepage = activating_writepage};
struct backing_dev_info quiet_bdi = {.capabilities = BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_ACCT_WB};

struct fake_mapping {
	struct address_space mapping = {};
	fake_mapping()
	{
		spin_lock_init(&mapping.tree_lock);
		spin_lock_init(&mapping.i_mmap_lock);
		INIT_LIST_HEAD(&mapping.nonlinear_maps);
		mapping.bdi = &quiet_bdi;
		mapping.ops = &activating_ops;
		mapping_set_gfp_mask(&mapping, GFP_KERNEL);
	}
	// A cached page on the inactive list, unlocked, with the caller's
	// reference.
	struct page *add(unsigned long index)
	{
		struct page *page = find_or_create_page(&mapping, index, GFP_KERNEL);
		if (page)
			unlock_page(page);
		lru_drain_local();
		return page;
	}
	void drop_all()
	{
		for (unsigned long i = 0; i < 8; i++) {
			if (struct page *page = find_lock_page(&mapping, i)) {
				ClearPageDirty(page);
				page_cache_remove(page);
				unlock_page(page);
				put_page(page); // the cache's
				put_page(page);
			}
		}
	}
};

// Takes the page off its zone's list as reclaim would.
bool isolate(struct page *page, struct list_head *to)
{
	struct zone *zone = page_zone(page);
	spin_lock_irq(&zone->lru_lock);
	int active = PageActive(page);
	bool ok = page_isolate_lru(page, active) == 0;
	if (ok) {
		list_move(&page->lru, to);
		__mod_zone_page_state(zone, active ? NR_ACTIVE : NR_INACTIVE, -1);
	}
	spin_unlock_irq(&zone->lru_lock);
	return ok;
}

void the_list_pass_frees_clean_and_activates_on_request(struct ktest *t)
{
	fake_mapping f;
	struct page *clean = f.add(0), *dirty = f.add(1), *held = f.add(2);
	if (!clean || !dirty || !held) {
		KEXPECT(t, false);
		return;
	}
	SetPageUptodate(dirty);
	SetPageDirty(dirty);
	// No recent use: reclaim would keep a used dirty page unwritten.
	ClearPageReferenced(dirty);
	LIST_HEAD(list);
	KEXPECT(t, isolate(clean, &list) && isolate(dirty, &list) && isolate(held, &list));
	// The list holds the isolation references; the clean and dirty pages
	// keep only those and the cache's.
	put_page(clean);
	put_page(dirty);
	struct scan_control sc = {.gfp_mask = GFP_KERNEL, .may_writepage = 1, .may_swap = 1,
				  .swap_cluster_max = SWAP_CLUSTER_MAX, .swappiness = 60};
	writes_seen = 0;
	unsigned long freed = page_list_reclaim(&list, &sc, 0);
	KEXPECT_EQ(t, freed, 1ul);
	KEXPECT_EQ(t, sc.nr_scanned, 3ul);
	KEXPECT_EQ(t, writes_seen, 1);
	KEXPECT(t, find_get_page(&f.mapping, 0) == nullptr);
	KEXPECT(t, PageActive(dirty) && !PageLocked(dirty));
	KEXPECT(t, !PageActive(held) && !PageLocked(held));
	// Both kept pages are back on the list given.
	int kept = 0;
	struct page *page;
	list_for_each_entry(page, &list, lru) kept += page == dirty || page == held;
	KEXPECT_EQ(t, kept, 2);
	while (!list_empty(&list)) {
		page = list_entry(list.next, struct page, lru);
		list_del(&page->lru);
		ClearPageActive(page);
		put_page(page); // isolation's
	}
	put_page(held);
	f.drop_all();
}

// A dirty page on a congested device stays unwritten, unless the device is
// the one the reclaiming task is itself writing to.
void a_congested_device_is_written_only_by_its_own_writer(struct ktest *t)
{
	set_bdi_congested(&quiet_bdi, WRITE);
	for (int own = 0; own < 2; own++) {
		fake_mapping f;
		struct page *dirty = f.add(4);
		if (!dirty) {
			KEXPECT(t, false);
			break;
		}
		SetPageUptodate(dirty);
		SetPageDirty(dirty);
		ClearPageReferenced(dirty);
		LIST_HEAD(list);
		KEXPECT(t, isolate(dirty, &list));
		put_page(dirty);
		struct scan_control sc = {.gfp_mask = GFP_KERNEL, .may_writepage = 1, .may_swap = 1,
					  .swap_cluster_max = SWAP_CLUSTER_MAX, .swappiness = 60};
		writes_seen = 0;
		current->backing_dev_info = own ? &quiet_bdi : nullptr;
		KEXPECT_EQ(t, page_list_reclaim(&list, &sc, 0), 0ul);
		current->backing_dev_info = nullptr;
		KEXPECT_EQ(t, writes_seen, own ? 1 : 0);
		if (writes_seen != (own ? 1 : 0))
			ktest_fail(t, __FILE__, __LINE__, "own device %d: %d writes", own, writes_seen);
		while (!list_empty(&list)) {
			struct page *page = list_entry(list.next, struct page, lru);
			list_del(&page->lru);
			ClearPageActive(page);
			put_page(page);
		}
		f.drop_all();
	}
	clear_bdi_congested(&quiet_bdi, WRITE);
}

// Reclaim for a snapshot asked for more than memory holds: it frees a
// clean unused cache page, and leaves the task as it found it.
void reclaim_all_memory_frees_clean_cache_and_restores_the_task(struct ktest *t)
{
	fake_mapping f;
	struct page *clean = f.add(5);
	if (!clean) {
		KEXPECT(t, false);
		return;
	}
	put_page(clean); // only the cache holds it now
	const unsigned int flags = current->flags;
	unsigned long want = global_page_state(NR_ACTIVE) + global_page_state(NR_INACTIVE) + 1024;
	unsigned long freed = reclaim_all_memory(want);
	KEXPECT(t, freed > 0);
	KEXPECT(t, find_get_page(&f.mapping, 5) == nullptr);
	KEXPECT(t, current->reclaim_state == nullptr);
	KEXPECT_EQ(t, current->flags, flags);
	f.drop_all();
}

void detach_needs_exactly_the_cache_and_the_caller(struct ktest *t)
{
	fake_mapping f;
	struct page *page = f.add(3);
	if (!page) {
		KEXPECT(t, false);
		return;
	}
	lock_page(page);
	get_page(page);
	KEXPECT_EQ(t, page_detach_and_free_ref(&f.mapping, page), 0);
	put_page(page);
	SetPageUptodate(page);
	SetPageDirty(page);
	KEXPECT_EQ(t, page_detach_and_free_ref(&f.mapping, page), 0);
	KEXPECT_EQ(t, page_count(page), 2);
	ClearPageDirty(page);
	KEXPECT_EQ(t, page_detach_and_free_ref(&f.mapping, page), 1);
	KEXPECT_EQ(t, page_count(page), 1);
	KEXPECT(t, page->mapping == nullptr && find_get_page(&f.mapping, 3) == nullptr);
	unlock_page(page);
	put_page(page);
}

// How hard reclaim leans to mapped pages: distress at priority 0 alone
// reaches 100, swappiness 100 alone does, a calm balanced zone at the
// first priority with swappiness 0 does not while little memory is mapped.
void swap_tendency_follows_distress_and_swappiness(struct ktest *t)
{
	static struct zone zone; // only its counters and last priority are read
	atomic64_set(&zone.vm_stat[NR_ACTIVE], 100);
	atomic64_set(&zone.vm_stat[NR_INACTIVE], 100);
	unsigned long mapped = global_page_state(NR_ANON_PAGES) + global_page_state(NR_FILE_MAPPED);
	bool little_mapped = mapped * 100 / totalram_pages < 40;
	struct {
		int last_priority, priority, swappiness;
		bool at_least_100;
	} rows[] = {
		{12, 0, 0, true},
		{0, 12, 0, true}, // the zone's last pass was desperate
		{12, 12, 100, true},
	};
	for (auto &row : rows) {
		zone.last_scan_priority = row.last_priority;
		struct scan_control sc = {.swappiness = row.swappiness};
		KEXPECT_EQ(t, swap_tendency(&zone, &sc, row.priority) >= 100, row.at_least_100);
	}
	if (little_mapped) {
		zone.last_scan_priority = 12;
		struct scan_control sc = {.swappiness = 0};
		KEXPECT(t, swap_tendency(&zone, &sc, 12) < 100);
	}
	// A zone with far more active than inactive pages leans further.
	zone.last_scan_priority = 12;
	struct scan_control sc = {.swappiness = 0};
	int balanced = swap_tendency(&zone, &sc, 12);
	atomic64_set(&zone.vm_stat[NR_ACTIVE], 1000000);
	KEXPECT(t, swap_tendency(&zone, &sc, 12) >= balanced);
}

} // namespace

KTEST_SUITE(reclaim, "reclaim", KTEST_LATE,
	    {"the list pass frees clean pages and activates on request",
	     the_list_pass_frees_clean_and_activates_on_request},
	    {"detach needs exactly the cache and the caller", detach_needs_exactly_the_cache_and_the_caller},
	    {"a congested device is written only by its own writer",
	     a_congested_device_is_written_only_by_its_own_writer},
	    {"reclaim_all_memory frees clean cache and restores the task",
	     reclaim_all_memory_frees_clean_cache_and_restores_the_task},
	    {"swap tendency follows distress and swappiness", swap_tendency_follows_distress_and_swappiness});
