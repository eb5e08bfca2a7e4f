// The page allocator on the machine's own memory: random block traffic
// leaves the free counts and the free blocks where they were, a bad page is reported and never
// handed out again, and an order past the largest is refused quietly.
#include <quarn/compiler.h>
#include <quarn/sched.h>
#include <quarn/ktest.h>
#include <quarn/rcupdate.h>
#include <quarn/mm.h>
#include <quarn/pagevec.h>
#include <quarn/string.h>
#include <quarn/vmstat.h>
#include <asm/pda.h>

namespace {

// Folded and drained: what the buddy lists hold, zone by zone.
void free_counts(unsigned long out[MAX_NR_ZONES])
{
	pcp_drain_local();
	cpu_zone_stats_fold(smp_processor_id());
	for (int z = 0; z < MAX_NR_ZONES; z++)
		out[z] = zone_page_state(&contig_page_data.zones[z], NR_FREE_PAGES);
}

unsigned long lcg_next(unsigned long *state)
{
	*state = *state * 6364136223846793005ul + 1442695040888963407ul;
	return *state >> 33;
}

// Random allocations of orders 0 to 10 in 64 slots, then all freed; how
// many allocations succeeded.
int random_block_traffic(struct ktest *t, unsigned long seed)
{
	constexpr int slots = 64;
	constexpr gfp_t gfp = GFP_KERNEL | GFP_NO_RETRY | GFP_QUIET;
	struct page *held[slots] = {};
	unsigned int order[slots] = {};
	int got = 0;

	for (int i = 0; i < 10000; i++) {
		int s = (int)(lcg_next(&seed) % slots);
		if (held[s]) {
			__free_pages(held[s], order[s]);
			held[s] = nullptr;
		}
		order[s] = (unsigned int)(lcg_next(&seed) % 11);
		held[s] = alloc_pages(gfp, order[s]);
		if (!held[s])
			continue;
		got++;
		unsigned long pfn = page_to_pfn(held[s]);
		KEXPECT_EQ(t, pfn & ((1ul << order[s]) - 1), 0);
		KEXPECT_EQ(t, page_count(held[s]), 1);
		KEXPECT(t, !PageBuddy(held[s]));
		// The block is really ours: its last byte is writable memory.
		((char *)page_address(held[s]))[(PAGE_SIZE << order[s]) - 1] = (char)i;
	}
	for (int s = 0; s < slots; s++)
		if (held[s])
			__free_pages(held[s], order[s]);
	return got;
}

void random_orders_return_to_baseline(struct ktest *t)
{
	unsigned long before[MAX_NR_ZONES], after[MAX_NR_ZONES];
	// Tasks that earlier suites reaped give their stacks back after a
	// grace period, and on several processors others may take or give
	// back a block meanwhile: a leak shows in every round, such traffic
	// in one now and then.
	bool same = false;
	for (int round = 0; round < 6 && !same; round++) {
		rcu_barrier();
		msleep(20);
		free_counts(before);
		KEXPECT(t, random_block_traffic(t, 0x5eed + round) > 5000);
		free_counts(after);
		same = memcmp(before, after, sizeof(before)) == 0;
	}
	for (int z = 0; z < MAX_NR_ZONES; z++)
		KEXPECT_EQ(t, after[z], before[z]);
}

// Drained: the free blocks of each order, zone by zone.
void free_blocks(unsigned long out[MAX_NR_ZONES][MAX_ORDER])
{
	pcp_drain_local();
	for (int z = 0; z < MAX_NR_ZONES; z++) {
		struct zone *zone = &contig_page_data.zones[z];
		unsigned long flags;
		spin_lock_irqsave(&zone->lock, flags);
		for (int o = 0; o < MAX_ORDER; o++)
			out[z][o] = zone->free_blocks[o].block_count;
		spin_unlock_irqrestore(&zone->lock, flags);
	}
}

// The free-page counter is raised before merging, so it comes back even
// when freed blocks stay split; with merging whole, the same free pages
// make the same blocks, order by order.
void freed_buddies_left_unmerged(struct ktest *t)
{
	static unsigned long before[MAX_NR_ZONES][MAX_ORDER], after[MAX_NR_ZONES][MAX_ORDER];
	free_blocks(before);
	KEXPECT(t, random_block_traffic(t, 0xb0dd1e5) > 5000);
	free_blocks(after);
	for (int z = 0; z < MAX_NR_ZONES; z++)
		for (int o = 0; o < MAX_ORDER; o++)
			if (after[z][o] != before[z][o])
				ktest_fail(t, __FILE__, __LINE__, "zone %s order %d: %lu free blocks, %lu before",
					   contig_page_data.zones[z].name, o, after[z][o], before[z][o]);
}

void a_bad_page_is_never_handed_out_again(struct ktest *t)
{
	struct page *bad = alloc_pages(GFP_KERNEL | GFP_ZONE_DMA, 0);
	KEXPECT(t, bad != nullptr);
	if (!bad)
		return;
	SetPageReserved(bad);
	ktest_capture_start();
	__free_pages(bad, 0);
	const char *log = ktest_capture_stop();
	KEXPECT_STR_CONTAINS(t, log, "Bad page state in process");

	// Take all the DMA zone will give, then give it back.
	static struct page *taken[4096];
	int n = 0;
	while (n < (int)ARRAY_SIZE(taken)) {
		struct page *p = alloc_pages(GFP_ATOMIC | GFP_ZONE_DMA | GFP_QUIET, 0);
		if (!p)
			break;
		KEXPECT(t, p != bad);
		taken[n++] = p;
	}
	KEXPECT(t, n > 0);
	while (n)
		__free_pages(taken[--n], 0);
	KEXPECT(t, PageReserved(bad));
}

void an_order_beyond_the_largest_is_refused(struct ktest *t)
{
	unsigned long before[MAX_NR_ZONES], after[MAX_NR_ZONES];
	// Tasks that earlier suites reaped give their stacks back after a
	// grace period: let that happen before counting.
	rcu_barrier();
	free_counts(before);
	KEXPECT(t, alloc_pages(GFP_KERNEL, MAX_ORDER) == nullptr);
	KEXPECT_EQ(t, __get_free_pages(GFP_ATOMIC, 31), 0);
	KEXPECT_EQ(t, alloc_pages_exact(0, GFP_KERNEL), 0);
	free_counts(after);
	for (int z = 0; z < MAX_NR_ZONES; z++)
		KEXPECT_EQ(t, after[z], before[z]);
}

// A batch release drops one reference from each page: a page still held
// elsewhere stays, a compound block and a page on an LRU list go their own
// way, the rest go back: nothing is lost, nothing is reported, and the
// listed page leaves its list.
void a_batch_release_frees_what_it_held_last(struct ktest *t)
{
	unsigned long before[MAX_NR_ZONES], after[MAX_NR_ZONES];
	rcu_barrier();
	lru_drain_local();
	free_counts(before);
	struct page *pages[5] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL),
				 alloc_pages(GFP_KERNEL | GFP_COMPOUND, 1), alloc_page(GFP_KERNEL)};
	for (struct page *p : pages)
		KEXPECT(t, p != nullptr);
	if (!pages[0] || !pages[1] || !pages[2] || !pages[3] || !pages[4])
		return;
	struct page *held = pages[1], *listed = pages[2];
	get_page(held);
	lru_add_deferred(listed);
	lru_drain_local();
	KEXPECT(t, PageLRU(listed));
	KEXPECT_EQ(t, page_count(listed), 1);
	ktest_capture_start();
	pages_release_unlisted(pages, 5);
	const char *log = ktest_capture_stop();
	KEXPECT(t, !strstr(log, "Bad page state"));
	KEXPECT_EQ(t, page_count(held), 1);
	KEXPECT(t, !PageLRU(listed));
	__free_pages(held, 0);
	free_counts(after);
	for (int z = 0; z < MAX_NR_ZONES; z++)
		KEXPECT_EQ(t, after[z], before[z]);
}

} // namespace

KTEST_SUITE(page_alloc, "page_alloc", KTEST_LATE, {"random orders return to baseline", random_orders_return_to_baseline},
	    {"a bad page is never handed out again", a_bad_page_is_never_handed_out_again},
	    {"an order beyond the largest is refused", an_order_beyond_the_largest_is_refused},
	    {"freed_buddies_left_unmerged", freed_buddies_left_unmerged},
	    {"a batch release frees what it held last", a_batch_release_frees_what_it_held_last});
