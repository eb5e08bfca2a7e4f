// The slab's pages in the zone counts (the memory report's "Slab:" line)
// and in the count of a reclaiming task. Apart from the allocator, whose
// header cannot meet the page helpers of the rest of memory management.
#include <quarn/mm.h>
#include <quarn/sched.h>
#include <quarn/vmstat.h>

struct page;

// Declared in slub.h.
void slab_pages_account(struct page *page, int reclaimable, int pages);

void slab_pages_account(struct page *page, int reclaimable, int pages)
{
	mod_zone_page_state(page_zone(page), reclaimable ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE, pages);
	// Given back while a reclaiming task runs the shrinkers: reclaimed.
	if (pages < 0 && current->reclaim_state)
		current->reclaim_state->reclaimed_slab += (unsigned long)-pages;
}
