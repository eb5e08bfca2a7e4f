// The LRU lists on real pages: deferred additions, the ageing step and the
// release of the last reference.
#include <quarn/gfp.h>
#include <quarn/ktest.h>
#include <quarn/list.h>
#include <quarn/mm.h>
#include <quarn/mmzone.h>
#include <quarn/pagevec.h>
#include <quarn/spinlock.h>
#include <quarn/vmstat.h>

namespace {

// The zone counter with every processor's pending difference.
long zone_count(struct zone *zone, enum zone_stat_item item)
{
	// The shared counter alone can lag behind, since each processor collects changes in its own
	// difference first. Without adding those in, the exact plus-one checks below could miss a
	// change just made.
	long n = atomic64_read(&zone->vm_stat[item]);
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		n += zone->pageset[cpu].vm_stat_diff[item];
	return n;
}

// Compares list nodes by address under lru_lock with interrupts off, so the list can't change
// during the walk. An empty list gives false, as the head itself is never compared.
bool on_list(struct zone *zone, struct list_head *head, struct page *page)
{
	unsigned long flags;
	bool found = false;
	spin_lock_irqsave(&zone->lru_lock, flags);
	for (struct list_head *p = head->next; p != head; p = p->next)
		if (p == &page->lru)
			found = true;
	spin_unlock_irqrestore(&zone->lru_lock, flags);
	return found;
}

void deferred_add_then_two_accesses_activate(struct ktest *t)
{
	struct page *page = alloc_pages(GFP_KERNEL_NORMAL, 0);
	KEXPECT(t, page);
	if (!page)
		return;
	struct zone *zone = page_zone(page);
	// Taken before the add, so the later checks compare differences and don't depend on how many
	// pages the lists already hold.
	long inactive = zone_count(zone, NR_INACTIVE), active = zone_count(zone, NR_ACTIVE);
	lru_add_deferred(page);
	KEXPECT_EQ(t, page_count(page), 2); // the vector holds one
	KEXPECT(t, !PageLRU(page));
	// Draining moves the page onto the inactive list and drops the vector's reference, so the
	// count goes from 2 to 1.
	lru_drain_local();
	KEXPECT_EQ(t, page_count(page), 1);
	KEXPECT(t, PageLRU(page) && !PageActive(page));
	KEXPECT(t, on_list(zone, &zone->lru_inactive, page));
	KEXPECT_EQ(t, zone_count(zone, NR_INACTIVE), inactive + 1);

	// The first access only sets the referenced flag. The second finds it set, clears it and
	// activates the page, and the third sets it again on the active list.
	mark_page_accessed(page);
	KEXPECT(t, !PageActive(page) && PageReferenced(page));
	mark_page_accessed(page);
	KEXPECT(t, PageActive(page) && !PageReferenced(page));
	KEXPECT(t, on_list(zone, &zone->lru_active, page));
	KEXPECT_EQ(t, zone_count(zone, NR_INACTIVE), inactive);
	KEXPECT_EQ(t, zone_count(zone, NR_ACTIVE), active + 1);
	mark_page_accessed(page);
	KEXPECT(t, PageActive(page) && PageReferenced(page));

	// The last reference takes it off its list before it is freed.
	long free_before = zone_count(zone, NR_FREE_PAGES);
	put_page(page);
	KEXPECT_EQ(t, zone_count(zone, NR_ACTIVE), active);
	KEXPECT(t, !on_list(zone, &zone->lru_active, page));
	KEXPECT(t, !PageLRU(page) && !PageActive(page));
	// A freed page may wait in this processor's own page cache, where NR_FREE_PAGES doesn't count
	// it. Draining may release other pages too, hence the lower bound.
	pcp_drain_local();
	KEXPECT(t, zone_count(zone, NR_FREE_PAGES) >= free_before + 1);
}

// A full vector flushes itself; releasing a vector of listed pages
// unlists and frees them all.
void full_vector_flushes_and_release_unlists(struct ktest *t)
{
	struct page *pages[PAGEVEC_SIZE];
	for (auto &p : pages)
		p = alloc_pages(GFP_KERNEL_NORMAL, 0);
	for (auto *p : pages)
		KEXPECT(t, p);
	for (auto *p : pages)
		if (!p)
			return;
	struct zone *zone = page_zone(pages[0]);
	long inactive = zone_count(zone, NR_INACTIVE);
	// Starts from an empty local vector, so exactly PAGEVEC_SIZE additions fill it and the last
	// one triggers the flush.
	lru_drain_local();
	for (auto *p : pages)
		lru_add_deferred(p);
	for (auto *p : pages)
		KEXPECT(t, PageLRU(p));
	struct pagevec pvec;
	pagevec_init(&pvec, 0);
	for (auto *p : pages)
		pagevec_add(&pvec, p);
	pagevec_release(&pvec);
	KEXPECT_EQ(t, pagevec_count(&pvec), 0);
	for (auto *p : pages)
		KEXPECT(t, !PageLRU(p));
	KEXPECT_EQ(t, zone_count(zone, NR_INACTIVE), inactive);
}

void put_pages_list_drops_each(struct ktest *t)
{
	LIST_HEAD(list);
	struct page *a = alloc_pages(GFP_KERNEL_NORMAL, 0), *b = alloc_pages(GFP_KERNEL_NORMAL, 0);
	KEXPECT(t, a && b);
	if (!a || !b)
		return;
	// The extra reference takes a to 2, so the list's put leaves 1, while b drops from 1 to 0 and
	// is freed.
	get_page(a);
	list_add(&a->lru, &list);
	list_add(&b->lru, &list);
	put_pages_list(&list);
	KEXPECT(t, list_empty(&list));
	KEXPECT_EQ(t, page_count(a), 1);
	put_page(a);
}

} // namespace

KTEST_SUITE(lru, "lru", KTEST_LATE,
	    {"a deferred add, then two accesses activate", deferred_add_then_two_accesses_activate},
	    {"a full vector flushes and its release unlists", full_vector_flushes_and_release_unlists},
	    {"put_pages_list drops each page", put_pages_list_drops_each});
