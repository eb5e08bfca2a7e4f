// The page allocator: buddy lists per zone, order and migrate type, with a
// per-CPU list of single pages in front of them. Zone locks are always
// taken with interrupts off: pages are freed from interrupts too.
#include <quarn/compiler.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/list.h>
#include <quarn/mm.h>
#include <quarn/prefetch.h>
#include <quarn/sysinfo.h>
#include <quarn/notifier.h>
#include <quarn/pagevec.h>
#include <quarn/cpu.h>
#include <quarn/smp.h>
#include <quarn/backing-dev.h>
#include <quarn/hardirq.h>
#include <quarn/jiffies.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/vmstat.h>
#include <asm/irqflags.h>
#include <asm/pda.h>
#include "page_alloc_internal.h"

EXTERN_C_BEGIN
constinit int mobility_grouping_off;
constinit unsigned long total_pagecache_pages;
constinit unsigned long totalram_pages;
EXTERN_C_END

// Page records and frames.

extern "C" struct page *(pfn_to_page)(unsigned long pfn) { return __pfn_to_page(pfn); }
extern "C" unsigned long (page_to_pfn)(const struct page *page) { return __page_to_pfn(page); }
extern "C" void *(page_address)(const struct page *page) { return __va(PFN_PHYS(__page_to_pfn(page))); }
extern "C" struct page *(virt_to_page)(const void *addr) { return __pfn_to_page(PFN_DOWN(__pa(addr))); }
extern "C" void set_page_count(struct page *page, int count) { atomic_set(&page->ref_count, count); }
extern "C" void __ClearPageReserved(struct page *page) { __page_flag_clear(page, PG_reserved); }

// Pageblock types: three bits per 512 frames in the section's bitmap.

static unsigned long *pageblock_bits(struct page *page, unsigned int *bit)
{
	unsigned long pfn = __page_to_pfn(page);
	*bit = (unsigned int)((pfn & (PAGES_PER_SECTION - 1)) >> pageblock_order) * PB_BITS;
	return __pfn_to_section(pfn)->pageblock_flags;
}

static __always_inline int pageblock_type_of(struct page *page)
{
	unsigned int bit;
	unsigned long *map = pageblock_bits(page, &bit);
	// One shift, and the next word's low bits when the field crosses.
	const unsigned int word = bit / 64, shift = bit % 64;
	unsigned long v = map[word] >> shift;
	if (shift > 64 - PB_BITS)
		v |= map[word + 1] << (64 - shift);
	return (int)(v & ((1u << PB_BITS) - 1));
}

int pageblock_type_raw(struct page *page) { return pageblock_type_of(page); }

// With grouping off every pageblock reads as Unmovable.
static __always_inline int pageblock_migratetype(struct page *page)
{
	return mobility_grouping_off ? MIGRATE_UNMOVABLE : pageblock_type_of(page);
}

extern "C" int get_pageblock_migratetype(struct page *page) { return pageblock_migratetype(page); }

// The list steps of the hot paths, in place: the same neighbour checks as
// the out-of-line forms, which take over when the checks fail.
static __always_inline void link_checked(struct list_head *entry, struct list_head *prev, struct list_head *next)
{
	if (unlikely(next->prev != prev || prev->next != next)) {
		__list_add(entry, prev, next);
		return;
	}
	next->prev = entry;
	entry->next = next;
	entry->prev = prev;
	WRITE_ONCE(prev->next, entry);
}

static __always_inline void unlink_checked(struct list_head *entry)
{
	struct list_head *prev = entry->prev, *next = entry->next;
	if (unlikely(prev->next != entry || next->prev != entry)) {
		list_del(entry);
		return;
	}
	__list_del(prev, next);
	entry->next = LIST_POISON1;
	entry->prev = LIST_POISON2;
}

extern "C" void set_pageblock_migratetype(struct page *page, int type)
{
	unsigned int bit;
	unsigned long *map = pageblock_bits(page, &bit);
	for (int i = 0; i < PB_BITS; i++) {
		unsigned long mask = 1ul << ((bit + i) % 64);
		if (type >> i & 1)
			map[(bit + i) / 64] |= mask;
		else
			map[(bit + i) / 64] &= ~mask;
	}
}

static int gfp_migratetype(gfp_t gfp)
{
	WARN_ON((gfp & (GFP_MOVABLE | GFP_RECLAIMABLE)) == (GFP_MOVABLE | GFP_RECLAIMABLE));
	if (mobility_grouping_off)
		return MIGRATE_UNMOVABLE;
	return ((gfp & GFP_MOVABLE) != 0) * 2 + ((gfp & GFP_RECLAIMABLE) != 0);
}

// Bad pages.

#define PAGE_FLAGS_CHECK_AT_PREP                                                                        \
	(1ul << PG_locked | 1ul << PG_dirty | 1ul << PG_lru | 1ul << PG_active | 1ul << PG_slab |        \
	 1ul << PG_reserved | 1ul << PG_private | 1ul << PG_writeback | 1ul << PG_swapcache | 1ul << PG_buddy)
#define PAGE_FLAGS_CHECK_AT_FREE                                                                        \
	(1ul << PG_locked | 1ul << PG_lru | 1ul << PG_active | 1ul << PG_slab | 1ul << PG_reserved |     \
	 1ul << PG_private | 1ul << PG_writeback | 1ul << PG_swapcache | 1ul << PG_buddy)
#define PAGE_FLAGS_CLEARED_BY_REPORT                                                                    \
	(1ul << PG_locked | 1ul << PG_dirty | 1ul << PG_lru | 1ul << PG_active | 1ul << PG_slab |        \
	 1ul << PG_private | 1ul << PG_writeback | 1ul << PG_swapcache | 1ul << PG_reclaim | 1ul << PG_buddy)
#define PAGE_FLAGS_CLEARED_AT_PREP                                                                      \
	(1ul << PG_error | 1ul << PG_referenced | 1ul << PG_uptodate | 1ul << PG_owner_priv_1 |          \
	 1ul << PG_arch_1 | 1ul << PG_mappedtodisk | 1ul << PG_reclaim)

// Reports the page and repairs what can be repaired; a reserved page stays
// reserved, so its callers keep it out of the lists for good.
void report_bad_page(struct page *page)
{
	printk(KERN_EMERG "Bad page state in process '%s'\n" KERN_EMERG
			  "page:%p flags:0x%0*lx mapping:%p mapcount:%d count:%d\n",
	       current->comm, page, 16, page->flags, page->mapping, page_mapcount(page), page_count(page));
	printk(KERN_EMERG "Trying to fix it up, but a reboot is needed\n" KERN_EMERG "Backtrace:\n");
	dump_stack();
	page->flags &= ~PAGE_FLAGS_CLEARED_BY_REPORT;
	set_page_count(page, 0);
	reset_page_mapcount(page);
	page->mapping = nullptr;
	add_taint(TAINT_BAD_PAGE);
}

static __always_inline bool page_state_bad(struct page *page, unsigned long flags)
{
	return atomic_read(&page->mapcount) != -1 || page->mapping || page_count(page) != 0 || (page->flags & flags);
}

// Counts the page as reserved (1) when it must not be freed.
static __always_inline int page_check_at_free(struct page *page)
{
	if (unlikely(page_state_bad(page, PAGE_FLAGS_CHECK_AT_FREE)))
		report_bad_page(page);
	if (PageDirty(page))
		__page_flag_clear(page, PG_dirty);
	return PageReserved(page) ? 1 : 0;
}

// Whether a page has no reference and no mapping count (map count -1),
// the two counts read as one word.
static __always_inline bool page_counts_unused(const struct page *page)
{
	static_assert(offsetof(struct page, mapcount) == offsetof(struct page, ref_count) + 4);
	unsigned long both;
	__builtin_memcpy(&both, &page->ref_count, sizeof(both));
	return both == 0xffffffff00000000ul;
}

// Whether page_check_at_prep would find nothing to report or refuse.
static __always_inline bool page_clean_at_prep(const struct page *page)
{
	constexpr unsigned long refused = PAGE_FLAGS_CHECK_AT_PREP | 1ul << PG_tail;
	return !(page->flags & refused) && !page->mapping && page_counts_unused(page);
}

// Nonzero when the block must be dropped and another taken.
static __always_inline int page_check_at_prep(struct page *page, unsigned int order, gfp_t gfp)
{
	if (unlikely(page_state_bad(page, PAGE_FLAGS_CHECK_AT_PREP)))
		report_bad_page(page);
	if (unlikely(PageReserved(page)))
		return 1;
	page->flags &= ~PAGE_FLAGS_CLEARED_AT_PREP;
	set_page_private(page, 0);
	set_page_count(page, 1);
	if (gfp & GFP_ZERO_FILL)
		memset(page_address(page), 0, PAGE_SIZE << order);
	if (order && (gfp & GFP_COMPOUND))
		compound_page_prepare(page, order);
	return 0;
}

// Compound pages.

extern "C" void compound_page_free(struct page *page);

extern "C" void compound_page_prepare(struct page *page, unsigned long order)
{
	page[1].lru.next = (struct list_head *)(void *)compound_page_free;
	page[1].lru.prev = (struct list_head *)order;
	__SetPageHead(page);
	for (unsigned long i = 1; i < (1ul << order); i++) {
		__SetPageTail(&page[i]);
		page[i].first_page = page;
	}
}

// Blocks above the largest order span sections: step through the records
// by frame number.
extern "C" void compound_page_prepare_large(struct page *page, unsigned long order)
{
	unsigned long pfn = page_to_pfn(page);
	page[1].lru.next = (struct list_head *)(void *)compound_page_free;
	page[1].lru.prev = (struct list_head *)order;
	__SetPageHead(page);
	for (unsigned long i = 1; i < (1ul << order); i++) {
		struct page *p = pfn_to_page(pfn + i);
		__SetPageTail(p);
		p->first_page = page;
	}
}

static void compound_page_check_and_clear(struct page *page, unsigned long order)
{
	if ((unsigned long)page[1].lru.prev != order || !PageHead(page))
		report_bad_page(page);
	__ClearPageHead(page);
	for (unsigned long i = 1; i < (1ul << order); i++) {
		struct page *p = page + i;
		if (!PageTail(p) || p->first_page != page)
			report_bad_page(page);
		__ClearPageTail(p);
	}
}

// The buddy lists (zone lock held).

static inline void set_page_order(struct page *page, unsigned int order)
{
	set_page_private(page, order);
	__SetPageBuddy(page);
}

static inline void rmv_page_order(struct page *page)
{
	__ClearPageBuddy(page);
	set_page_private(page, 0);
}

// Halves a block down to the wanted order; the upper halves go on the lists.
static void expand(struct zone *zone, struct page *page, unsigned int low, unsigned int high, int type)
{
	unsigned long size = 1ul << high;
	while (high > low) {
		high--;
		size >>= 1;
		struct free_area *area = &zone->free_blocks[high];
		link_checked(&page[size].lru, &area->lists[type], area->lists[type].next);
		area->block_count++;
		set_page_order(&page[size], high);
	}
}

// The takers leave nr_free_pages to their callers, which count a batch once.
static struct page *buddy_take_exact_type(struct zone *zone, unsigned int order, int type)
{
	for (unsigned int o = order; o < MAX_ORDER; o++) {
		struct free_area *area = &zone->free_blocks[o];
		if (list_empty(&area->lists[type]))
			continue;
		struct page *page = list_first_entry(&area->lists[type], struct page, lru);
		unlink_checked(&page->lru);
		rmv_page_order(page);
		area->block_count--;
		expand(zone, page, order, o, type);
		return page;
	}
	return nullptr;
}

// Where a type looks when its own lists are empty; Reserve is tried last,
// on its own, and Isolate never.
static constexpr int fallbacks[MIGRATE_TYPES][2] = {
	{MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE}, {MIGRATE_UNMOVABLE, MIGRATE_MOVABLE},
	{MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE}, {MIGRATE_UNMOVABLE, -1}, {-1, -1},
};

// Largest first: stealing a big block keeps the types from mixing.
static struct page *buddy_take_fallback(struct zone *zone, unsigned int order, int wanted)
{
	for (int o = MAX_ORDER - 1; o >= (int)order; o--) {
		struct free_area *area = &zone->free_blocks[o];
		for (int t : fallbacks[wanted]) {
			if (t < 0 || list_empty(&area->lists[t]))
				continue;
			struct page *page = list_first_entry(&area->lists[t], struct page, lru);
			area->block_count--;
			int list_type = t;
			if (o >= pageblock_order / 2 || wanted == MIGRATE_RECLAIMABLE) {
				if (pageblock_move_free(zone, page, wanted) >= (int)(pageblock_nr_pages / 2))
					set_pageblock_migratetype(page, wanted);
				list_type = wanted;
			}
			list_del(&page->lru);
			rmv_page_order(page);
			if (o == pageblock_order)
				set_pageblock_migratetype(page, wanted);
			expand(zone, page, order, o, list_type);
			return page;
		}
	}
	return nullptr;
}

static __always_inline struct page *buddy_take_uncounted(struct zone *zone, unsigned int order, int type)
{
	struct page *page = buddy_take_exact_type(zone, order, type);
	if (unlikely(!page) && type != MIGRATE_RESERVE)
		page = buddy_take_fallback(zone, order, type);
	if (unlikely(!page))
		page = buddy_take_exact_type(zone, order, MIGRATE_RESERVE);
	return page;
}

struct page *buddy_take(struct zone *zone, unsigned int order, int type)
{
	struct page *page = buddy_take_uncounted(zone, order, type);
	if (page)
		__mod_zone_page_state(zone, NR_FREE_PAGES, -(1 << order));
	return page;
}

// When the type's smallest free block has 2^o pages and at least that
// many single pages are wanted, successive single takes split it and hand
// out all of its pages in ascending order, leaving the lists as they were
// without it: the block is taken whole instead. Null when that is not so.
static struct page *buddy_take_block_of_pages(struct zone *zone, int want, int type, unsigned int *order)
{
	for (unsigned int o = 0; o < MAX_ORDER; o++) {
		struct free_area *area = &zone->free_blocks[o];
		if (list_empty(&area->lists[type]))
			continue;
		if ((1 << o) > want)
			return nullptr;
		struct page *page = list_first_entry(&area->lists[type], struct page, lru);
		unlink_checked(&page->lru);
		rmv_page_order(page);
		area->block_count--;
		*order = o;
		return page;
	}
	return nullptr;
}

// Fills a per-CPU list so that walking it from the end it is used from
// (head when hot, tail when cold) meets the pages in the order taken.
static int buddy_take_batch(struct zone *zone, unsigned int order, int count, struct list_head *list, int type,
			    bool cold)
{
	spin_guard guard(zone->lock);
	struct list_head *pos = list;
	int i;
	for (i = 0; i < count;) {
		unsigned int block_order = 0;
		struct page *page = order ? nullptr : buddy_take_block_of_pages(zone, count - i, type, &block_order);
		if (!page)
			page = buddy_take_uncounted(zone, order, type);
		if (!page)
			break;
		for (unsigned long j = 0; j < (1ul << block_order); j++, i++) {
			struct page *p = page + j;
			__ClearPageBuddy(p);
			struct list_head *entry = &p->lru;
			struct list_head *prev = cold ? pos->prev : pos, *next = cold ? pos : pos->next;
			if (i) {
				// The neighbours are the entry linked just before and
				// the one it was linked against: both written here.
				next->prev = entry;
				entry->next = next;
				entry->prev = prev;
				prev->next = entry;
			} else {
				link_checked(entry, prev, next);
			}
			pos = entry;
			set_page_private(p, type);
		}
	}
	if (i)
		__mod_zone_page_state(zone, NR_FREE_PAGES, -(i << order));
	return i;
}

extern "C" int pageblock_move_free(struct zone *zone, struct page *page, int type)
{
	unsigned long pfn = page_to_pfn(page);
	unsigned long start_pfn = pfn & ~(pageblock_nr_pages - 1);
	unsigned long end_pfn = start_pfn + pageblock_nr_pages - 1;
	if (start_pfn < zone->start_pfn)
		start_pfn = pfn;
	if (end_pfn >= zone->start_pfn + zone->spanned)
		return 0;
	BUG_ON(page_zone(pfn_to_page(start_pfn)) != page_zone(pfn_to_page(end_pfn)));

	int moved = 0;
	for (unsigned long p = start_pfn; p <= end_pfn;) {
		struct page *cur = pfn_to_page(p);
		if (!PageBuddy(cur)) {
			p++;
			continue;
		}
		unsigned int order = (unsigned int)page_private(cur);
		list_move(&cur->lru, &zone->free_blocks[order].lists[type]);
		p += 1ul << order;
		moved += 1 << order;
	}
	return moved;
}

static inline bool page_is_buddy(struct page *page, struct page *buddy, unsigned int order)
{
	return page_zonenum(buddy) == page_zonenum(page) && PageBuddy(buddy) && page_private(buddy) == order;
}

// Merging never leaves the 2^15-frame region of the page, so the buddy's
// record always exists: a section has records for all of its frames.
// type is the page's pageblock type; nr_free_pages is the caller's.
static __always_inline void buddy_merge_typed(struct page *page, struct zone *zone, unsigned int order, int type)
{
	if (PageCompound(page))
		compound_page_check_and_clear(page, order);
	unsigned long idx = page_to_pfn(page) & ((1ul << MAX_ORDER) - 1);
	struct page *base = page - idx;
	const unsigned long zone_bits = page->flags >> ZONES_PGSHIFT;
	struct free_area *area = &zone->free_blocks[order];
	while (order < MAX_ORDER - 1) {
		struct page *buddy = base + (idx ^ (1ul << order));
		const unsigned long flags = buddy->flags;
		if (!(flags & 1ul << PG_buddy) || page_private(buddy) != order || flags >> ZONES_PGSHIFT != zone_bits)
			break;
		BUG_ON(page_count(buddy) != 0);
		unlink_checked(&buddy->lru);
		area->block_count--;
		buddy->flags = flags & ~(1ul << PG_buddy);
		set_page_private(buddy, 0);
		idx &= ~(1ul << order);
		order++;
		area++;
	}
	page = base + idx;
	set_page_order(page, order);
	struct list_head *head = &area->lists[type];
	link_checked(&page->lru, head, head->next);
	area->block_count++;
}

static __always_inline void buddy_merge_uncounted(struct page *page, struct zone *zone, unsigned int order)
{
	buddy_merge_typed(page, zone, order, pageblock_migratetype(page));
}

void buddy_merge_free(struct page *page, struct zone *zone, unsigned int order)
{
	__mod_zone_page_state(zone, NR_FREE_PAGES, 1 << order);
	buddy_merge_uncounted(page, zone, order);
}

// Returns up to count pages from the list's tail; the number returned.
static int buddy_free_batch(struct zone *zone, int count, struct list_head *list, unsigned int order)
{
	spin_guard guard(zone->lock);
	__atomic_fetch_and(&zone->flags, ~(1ul << ZONE_ALL_UNRECLAIMABLE), __ATOMIC_SEQ_CST);
	zone->pages_scanned = 0;
	// Pageblock types change only under the zone lock: each pageblock's
	// is read once per batch.
	const bool grouping = !mobility_grouping_off;
	unsigned long last_block = ~0ul;
	int type = MIGRATE_UNMOVABLE;
	int i;
	for (i = 0; i < count && !list_empty(list); i++) {
		struct page *page = list_entry(list->prev, struct page, lru);
		// The merge writes the next page's list links and flags.
		if (page->lru.prev != list)
			prefetchw(list_entry(page->lru.prev, struct page, lru));
		unlink_checked(&page->lru);
		if (grouping) {
			if (unsigned long block = page_to_pfn(page) >> pageblock_order; block != last_block) {
				last_block = block;
				type = pageblock_type_of(page);
			}
		}
		buddy_merge_typed(page, zone, order, type);
	}
	if (i)
		__mod_zone_page_state(zone, NR_FREE_PAGES, i << order);
	return i;
}

// Taking a block.

// The first page of the wanted type, from the head when hot, the tail when cold.
static __always_inline struct page *pcp_find(struct list_head *head, int type, bool cold)
{
	const unsigned long want = (unsigned long)type;
	if (likely(!cold)) {
		for (struct list_head *p = head->next; p != head; p = p->next)
			if (page_private(list_entry(p, struct page, lru)) == want)
				return list_entry(p, struct page, lru);
		return nullptr;
	}
	for (struct list_head *p = head->prev; p != head; p = p->prev)
		if (page_private(list_entry(p, struct page, lru)) == want)
			return list_entry(p, struct page, lru);
	return nullptr;
}

// Interrupts off. Null only when the buddy lists gave nothing at all.
static __always_inline struct page *pcp_take(struct zone *zone, int type, bool cold)
{
	struct per_cpu_pages *pcp = &zone->pageset[smp_processor_id()].pcp;
	if (unlikely(!pcp->count)) {
		pcp->count = buddy_take_batch(zone, 0, pcp->batch, &pcp->list, type, cold);
		if (!pcp->count)
			return nullptr;
	}
	struct page *page = pcp_find(&pcp->list, type, cold);
	if (unlikely(!page)) {
		pcp->count += buddy_take_batch(zone, 0, pcp->batch, &pcp->list, type, cold);
		page = list_first_entry(&pcp->list, struct page, lru);
	}
	unlink_checked(&page->lru);
	pcp->count--;
	return page;
}

static __always_inline struct page *zone_take_block(struct zone *zone, int zone_index, unsigned int order, gfp_t gfp)
{
	bool cold = gfp & GFP_COLD_PAGE;
	int type = gfp_migratetype(gfp);
	struct page *page;
	unsigned long flags;
again:
	local_irq_save(flags);
	if (order == 0) {
		page = pcp_take(zone, type, cold);
	} else {
		spin_lock(&zone->lock);
		page = buddy_take(zone, order, type);
		spin_unlock(&zone->lock);
	}
	if (unlikely(!page)) {
		local_irq_restore(flags);
		return nullptr;
	}
	__count_vm_events((enum vm_event_item)(PGALLOC_DMA + zone_index), 1l << order);
	local_irq_restore(flags);

	if (unlikely(page_check_at_prep(page, order, gfp)))
		goto again;
	return page;
}

static __always_inline bool free_pages_ok(struct zone *zone, int order, unsigned long mark, int class_zone,
					  int alloc_flags)
{
	long free = (long)zone_page_state(zone, NR_FREE_PAGES) + 1 - (1l << order);
	long min = (long)mark;
	if (alloc_flags & ALLOC_HIGH)
		min -= min / 2;
	if (alloc_flags & ALLOC_HARDER)
		min -= min / 4;
	if ((unsigned long)free <= (unsigned long)min + zone->lowmem_reserve[class_zone])
		return false;
	for (int o = 0; o < order; o++) {
		free -= (long)zone->free_blocks[o].block_count << o;
		min >>= 1;
		if (free <= min)
			return false;
	}
	return true;
}

extern "C" bool zone_free_pages_ok(struct zone *zone, int order, unsigned long mark, int class_zone, int alloc_flags)
{
	return free_pages_ok(zone, order, mark, class_zone, alloc_flags);
}

// The list's next zone at or below high_zone, or the terminating entry.
static __always_inline struct zonelist_entry *next_zone_entry(struct zonelist_entry *e, int high_zone)
{
	while (e->zone && e->zone_idx > high_zone)
		e++;
	return e;
}

static __always_inline struct page *zonelist_alloc_pages(gfp_t gfp, unsigned int order, struct zonelist *zonelist,
							 int high_zone, int alloc_flags)
{
	struct zonelist_entry *e = next_zone_entry(zonelist->entries, high_zone);
	const int class_zone = e->zone_idx;
	for (; struct zone *zone = e->zone; e = next_zone_entry(e + 1, high_zone)) {
		if (!(alloc_flags & ALLOC_NO_WATERMARKS)) {
			unsigned long mark = (alloc_flags & ALLOC_WMARK_MIN)   ? zone->watermark_min
					     : (alloc_flags & ALLOC_WMARK_LOW) ? zone->watermark_low
									       : zone->watermark_high;
			if (!free_pages_ok(zone, (int)order, mark, class_zone, alloc_flags))
				continue;
		}
		if (struct page *page = zone_take_block(zone, e->zone_idx, order, gfp))
			return page;
	}
	return nullptr;
}

static noinline struct page *zonelist_alloc_any(gfp_t gfp, unsigned int order, struct zonelist *zonelist,
						int high_zone, int alloc_flags)
{
	return zonelist_alloc_pages(gfp, order, zonelist, high_zone, alloc_flags);
}

// The first pass, with a copy of its own for single pages: the common case.
static __always_inline struct page *zonelist_first_pass(gfp_t gfp, unsigned int order, struct zonelist *zonelist,
							int high_zone)
{
	if (order == 0)
		return zonelist_alloc_pages(gfp, 0, zonelist, high_zone, ALLOC_WMARK_LOW | ALLOC_CPUSET);
	return zonelist_alloc_any(gfp, order, zonelist, high_zone, ALLOC_WMARK_LOW | ALLOC_CPUSET);
}

static void wake_all_kswapd(unsigned int order, struct zonelist *zonelist, int high_zone)
{
	struct zone *zone;
	for (auto *e = zonelist_next_zone(zonelist->entries, high_zone, nullptr, &zone); zone;
	     e = zonelist_next_zone(e + 1, high_zone, nullptr, &zone))
		kswapd_wake(zone, (int)order);
}

static void allocation_failure_report(gfp_t gfp, unsigned int order)
{
	if ((gfp & GFP_QUIET) || !printk_ratelimit())
		return;
	printk(KERN_WARNING "%s: page allocation failure. order:%d, mode:0x%x\n", current->comm, order, gfp);
	dump_stack();
	show_mem();
}

// The passes after the first: down to the minimum mark, deeper for a
// caller that cannot sleep and for a real-time task (whose latency
// matters more than the reserve) unless it runs for an interrupt.
extern "C" int alloc_flags_after_first_pass(gfp_t gfp)
{
	const bool may_sleep = gfp & GFP_MAY_SLEEP;
	int alloc_flags = ALLOC_WMARK_MIN;
	if (!may_sleep || (current->prio < MAX_RT_PRIO && !in_interrupt()))
		alloc_flags |= ALLOC_HARDER;
	if (gfp & GFP_URGENT)
		alloc_flags |= ALLOC_HIGH;
	if (may_sleep)
		alloc_flags |= ALLOC_CPUSET;
	return alloc_flags;
}

// From the first pass's failure on; a restart runs that pass again.
static noinline struct page *alloc_pages_slow(gfp_t gfp, unsigned int order, struct zonelist *zonelist,
					      int high_zone)
{
	const bool may_sleep = gfp & GFP_MAY_SLEEP;
	unsigned long total_reclaimed = 0;
	struct page *page;
	int alloc_flags;
	goto first_pass_failed;

restart:
	if (!zonelist->entries[0].zone)
		return nullptr;
	page = zonelist_alloc_any(gfp | GFP_HARDWALL, order, zonelist, high_zone, ALLOC_WMARK_LOW | ALLOC_CPUSET);
	if (page)
		return page;

first_pass_failed:
	wake_all_kswapd(order, zonelist, high_zone);

	alloc_flags = alloc_flags_after_first_pass(gfp);
	page = zonelist_alloc_any(gfp, order, zonelist, high_zone, alloc_flags);
	if (page)
		return page;

rebalance:
	// Tasks in reclaim and OOM victims free memory by going on, so they
	// may dig below the watermarks.
	if (((current->flags & TASK_IN_RECLAIM) || test_thread_flag(THREAD_OOM_VICTIM)) && !in_interrupt()) {
		if (!(gfp & GFP_NO_EMERGENCY)) {
			for (;;) {
				page = zonelist_alloc_any(gfp, order, zonelist, high_zone, ALLOC_NO_WATERMARKS);
				if (page)
					return page;
				if (!(gfp & GFP_MUST_SUCCEED))
					break;
				(void)congestion_wait(1, HZ / 50);
			}
		}
		goto nopage;
	}
	if (!may_sleep)
		goto nopage;

	{
		unsigned long progress = reclaim_pages_direct(zonelist, (int)order, gfp);
		if (order > 0)
			pcp_drain_all_cpus();

		if (progress) {
			page = zonelist_alloc_any(gfp, order, zonelist, high_zone, alloc_flags);
			if (page)
				return page;
		} else if ((gfp & GFP_MAY_FS) && !(gfp & GFP_NO_RETRY)) {
			if (!oom_zones_lock(zonelist, gfp)) {
				schedule_timeout_uninterruptible(1); // another task is killing
				goto restart;
			}
			page = zonelist_alloc_any(gfp | GFP_HARDWALL, order, zonelist, high_zone,
						    ALLOC_WMARK_HIGH | ALLOC_CPUSET);
			if (page) {
				oom_zones_unlock(zonelist, gfp);
				return page;
			}
			if (order > 3) {
				oom_zones_unlock(zonelist, gfp);
				goto nopage;
			}
			oom_handle(zonelist, gfp, (int)order);
			oom_zones_unlock(zonelist, gfp);
			goto restart;
		}

		if (gfp & GFP_NO_RETRY)
			goto nopage;
		total_reclaimed += progress;
		if (order <= 3 || ((gfp & GFP_TRY_HARDER) && total_reclaimed < (1ul << order)) ||
		    (gfp & GFP_MUST_SUCCEED)) {
			// Give write-back a moment to free what reclaim queued.
			(void)congestion_wait(1, HZ / 50);
			goto rebalance;
		}
	}

nopage:
	allocation_failure_report(gfp, order);
	return nullptr;
}

static __always_inline struct page *alloc_pages_from(gfp_t gfp, unsigned int order, struct zonelist *zonelist)
{
	if (gfp & GFP_MAY_SLEEP)
		might_sleep();
	if (!zonelist->entries[0].zone)
		return nullptr;
	const int high_zone = gfp_zone(gfp);
	if (struct page *page = zonelist_first_pass(gfp | GFP_HARDWALL, order, zonelist, high_zone))
		return page;
	return alloc_pages_slow(gfp, order, zonelist, high_zone);
}

extern "C" struct page *__alloc_pages_internal(gfp_t gfp, unsigned int order, struct zonelist *zonelist,
					       void *nodemask)
{
	(void)nodemask;
	return alloc_pages_from(gfp, order, zonelist);
}

extern "C" struct page *alloc_pages_node_zonelist(gfp_t gfp, unsigned int order)
{
	if (order >= MAX_ORDER)
		return nullptr;
	return alloc_pages_from(gfp, order, &contig_page_data.zonelist);
}

// Up to nr single pages, each as alloc_page(gfp) gives it while its
// first pass finds the per-CPU list stocked: the first zone's watermark
// is the same for all of them (the list's pages are not counted free), so
// it is checked once, and the list is taken from under one interrupt-off
// section. Stops where a single allocation would do more (another zone,
// a refill); the caller asks alloc_page for the rest. Returns how many.
extern "C" unsigned int alloc_pages_bulk(gfp_t gfp, unsigned int nr, struct page **pages)
{
	struct zonelist *zonelist = &contig_page_data.zonelist;
	if (!nr || !zonelist->entries[0].zone)
		return 0;
	gfp |= GFP_HARDWALL;
	struct zonelist_entry *e = next_zone_entry(zonelist->entries, gfp_zone(gfp));
	struct zone *zone = e->zone;
	if (!zone || !free_pages_ok(zone, 0, zone->watermark_low, e->zone_idx, ALLOC_WMARK_LOW | ALLOC_CPUSET))
		return 0;
	const bool cold = gfp & GFP_COLD_PAGE;
	const int type = gfp_migratetype(gfp);
	unsigned int taken = 0;
	unsigned long flags;
	local_irq_save(flags);
	struct per_cpu_pages *pcp = &zone->pageset[smp_processor_id()].pcp;
	// A clean page (the common case) without zeroing is prepared in the
	// same pass. Any other ends the pass and gets the full check after the
	// section, as a single take's page does.
	const bool plain = !(gfp & GFP_ZERO_FILL);
	struct page *unchecked = nullptr;
	// One loop for each kind, the count in a register: the take stops
	// at nr pages or an empty list, whichever comes first.
	auto take = [&]<bool prepare, bool from_tail>() __attribute__((always_inline)) {
		const int count = pcp->count;
		const unsigned int limit = count > 0 ? min(nr, (unsigned int)count) : 0;
		while (taken < limit) {
			struct page *page = pcp_find(&pcp->list, type, from_tail);
			if (!page)
				break;
			unlink_checked(&page->lru);
			pages[taken++] = page;
			if (!prepare)
				continue;
			if (unlikely(!page_clean_at_prep(page))) {
				unchecked = page;
				break;
			}
			page->flags &= ~PAGE_FLAGS_CLEARED_AT_PREP;
			set_page_private(page, 0);
			atomic_set(&page->ref_count, 1);
		}
		pcp->count = count - (int)taken;
	};
	if (likely(plain))
		cold ? take.template operator()<true, true>() : take.template operator()<true, false>();
	else
		cold ? take.template operator()<false, true>() : take.template operator()<false, false>();
	if (taken)
		__count_vm_events((enum vm_event_item)(PGALLOC_DMA + e->zone_idx), taken);
	local_irq_restore(flags);
	if (likely(plain)) {
		// The unchecked page is the last one taken.
		if (unlikely(unchecked) && page_check_at_prep(unchecked, 0, gfp))
			taken--;
		return taken;
	}
	unsigned int given = 0;
	for (unsigned int i = 0; i < taken; i++)
		if (!page_check_at_prep(pages[i], 0, gfp))
			pages[given++] = pages[i];
	return given;
}

extern "C" unsigned long __get_free_pages(gfp_t gfp, unsigned int order)
{
	struct page *page = alloc_pages(gfp, order);
	return page ? (unsigned long)page_address(page) : 0;
}

extern "C" unsigned long get_zeroed_page(gfp_t gfp) { return __get_free_pages(gfp | GFP_ZERO_FILL, 0); }

extern "C" void page_block_split(struct page *page, unsigned int order)
{
	for (unsigned long i = 1; i < (1ul << order); i++)
		set_page_count(page + i, 1);
}

static unsigned int size_order(size_t size)
{
	unsigned int order = 0;
	while ((PAGE_SIZE << order) < size)
		order++;
	return order;
}

extern "C" unsigned long alloc_pages_exact(size_t size, gfp_t gfp)
{
	// Nothing asked, nothing given: a block freed at once must not be
	// handed back.
	if (!size)
		return 0;
	unsigned int order = size_order(size);
	unsigned long addr = __get_free_pages(gfp, order);
	if (!addr)
		return 0;
	page_block_split(virt_to_page((void *)addr), order);
	for (unsigned long used = addr + PAGE_ALIGN(size); used < addr + (PAGE_SIZE << order); used += PAGE_SIZE)
		free_page(used);
	return addr;
}

extern "C" void free_pages_exact(unsigned long addr, size_t size)
{
	for (unsigned long end = addr + PAGE_ALIGN(size); addr < end; addr += PAGE_SIZE)
		free_page(addr);
}

// Freeing.

// One page onto its zone's list, trimmed at the high mark. Interrupts off.
static __always_inline void pcp_list_page(struct page *page, int cpu, bool cold)
{
	struct zone *zone = page_zone(page);
	struct per_cpu_pages *pcp = &zone->pageset[cpu].pcp;
	struct list_head *head = &pcp->list;
	if (cold)
		link_checked(&page->lru, head->prev, head);
	else
		link_checked(&page->lru, head, head->next);
	if (++pcp->count >= pcp->high)
		pcp->count -= buddy_free_batch(zone, pcp->batch, head, 0);
}

static __always_inline void pcp_free_page(struct page *page, bool cold)
{
	if ((unsigned long)page->mapping & 1)
		page->mapping = nullptr;
	if (page_check_at_free(page))
		return;

	set_page_private(page, pageblock_migratetype(page));
	unsigned long flags;
	local_irq_save(flags);
	__count_vm_event(PGFREE);
	pcp_list_page(page, smp_processor_id(), cold);
	local_irq_restore(flags);
}

extern "C" void pcp_free_page_hot(struct page *page) { pcp_free_page(page, false); }
extern "C" void pcp_free_page_cold(struct page *page) { pcp_free_page(page, true); }

// Whether page_check_at_free would find nothing to report or refuse
// (a dirty mark it clears on its own).
static __always_inline bool page_clean_at_free(const struct page *page)
{
	constexpr unsigned long reported = PAGE_FLAGS_CHECK_AT_FREE | 1ul << PG_tail;
	return !(page->flags & reported) && !page->mapping && page_counts_unused(page);
}

// pcp_free_page for each page of a batch, with one interrupt-off section
// for the batch instead of one a page. Pages the check refuses stay out.
// With release, each page's reference is dropped first and only pages
// left without one are freed; the pages put_page must take (compound
// ones, and listed ones once their count reached 0, which get one
// reference back) are moved to the array's front for the caller to put
// once interrupts are on again. Returns how many.
template <bool cold, bool release = false>
static __always_inline unsigned int pcp_free_batch(struct page **pages, unsigned int nr)
{
	const int cpu = smp_processor_id();
	// Pages of one batch mostly share a pageblock and a zone: their type
	// and list looked up once. A pageblock is known by its records' offset
	// in the memory map, shifted.
	constexpr unsigned int block_shift = pageblock_order + __builtin_ctzl(sizeof(struct page));
	static_assert(sizeof(struct page) == 1ul << __builtin_ctzl(sizeof(struct page)));
	unsigned long last_block = ~0ul;
	unsigned long type = 0;
	struct zone *zone = nullptr;
	struct per_cpu_pages *pcp = nullptr;
	struct list_head *head = nullptr;
	// The list's count, kept here and stored back before a trim and at the end.
	int count = 0;
	// The entry last linked while it still sits at the end a page is
	// linked at: the next link's neighbours are then the ones just
	// written, with nothing to check. Null when they must be checked.
	struct list_head *linked = nullptr;
	long listed = 0;
	unsigned int later = 0;
	// The zone number of the list's pages, from their flags.
	unsigned long zone_bits = ~0ul;
	for (unsigned int i = 0; i < nr; i++) {
		struct page *page = pages[i];
		if (release) {
			if (unlikely(PageCompound(page))) {
				pages[later++] = page;
				continue;
			}
			if (!put_page_testzero(page))
				continue;
			if (unlikely(PageLRU(page))) {
				// Back to one reference, which put_page drops off the list.
				set_page_count(page, 1);
				pages[later++] = page;
				continue;
			}
		}
		if ((unsigned long)page->mapping & 1)
			page->mapping = nullptr;
		unsigned long flags;
		if (likely(page_clean_at_free(page))) {
			// Nothing else writes a free page's flags: kept in a register.
			flags = page->flags;
			if (flags & 1ul << PG_dirty)
				page->flags = flags & ~(1ul << PG_dirty);
		} else if (page_check_at_free(page)) {
			continue;
		} else {
			flags = page->flags;
		}
		if (unsigned long block = ((unsigned long)page - (unsigned long)vmemmap) >> block_shift;
		    unlikely(block != last_block)) {
			type = (unsigned long)pageblock_migratetype(page);
			last_block = block;
		}
		set_page_private(page, type);
		listed++;
		if (unsigned long zb = flags >> ZONES_PGSHIFT; unlikely(zb != zone_bits)) {
			if (pcp)
				pcp->count = count;
			zone_bits = zb;
			zone = page_zone(page);
			pcp = &zone->pageset[cpu].pcp;
			head = &pcp->list;
			count = pcp->count;
			linked = nullptr;
		}
		struct list_head *entry = &page->lru;
		if (likely(linked)) {
			struct list_head *prev = cold ? linked : head, *next = cold ? head : linked;
			next->prev = entry;
			entry->next = next;
			entry->prev = prev;
			prev->next = entry;
		} else {
			link_checked(entry, cold ? head->prev : head, cold ? head : head->next);
		}
		linked = entry;
		if (unlikely(++count >= pcp->high)) {
			pcp->count = count;
			pcp->count -= buddy_free_batch(zone, pcp->batch, head, 0);
			count = pcp->count;
			linked = nullptr;
		}
	}
	if (pcp)
		pcp->count = count;
	__count_vm_events(PGFREE, listed);
	return later;
}

extern "C" void pcp_free_pages(struct page **pages, unsigned int nr, bool cold)
{
	unsigned long flags;
	local_irq_save(flags);
	if (cold)
		pcp_free_batch<true>(pages, nr);
	else
		pcp_free_batch<false>(pages, nr);
	local_irq_restore(flags);
}

// pages_release of hot pages for callers whose pages are mostly on no
// LRU list: the pages this drops the last reference of are freed in one
// batch. Compound pages, and the rare page found listed once its count
// reached 0, take put_page's own path. The array is used as scratch.
extern "C" void pages_release_unlisted(struct page **pages, unsigned int nr)
{
	if (!nr)
		return;
	unsigned long flags;
	local_irq_save(flags);
	const unsigned int later = pcp_free_batch<false, true>(pages, nr);
	local_irq_restore(flags);
	for (unsigned int i = 0; i < later; i++)
		put_page(pages[i]);
}

static void free_pages_block(struct page *page, unsigned int order)
{
	int reserved = 0;
	for (unsigned long i = 0; i < (1ul << order); i++)
		reserved += page_check_at_free(page + i);
	if (reserved)
		return;

	unsigned long flags;
	local_irq_save(flags);
	__count_vm_events(PGFREE, 1l << order);
	struct zone *zone = page_zone(page);
	spin_lock(&zone->lock);
	__atomic_fetch_and(&zone->flags, ~(1ul << ZONE_ALL_UNRECLAIMABLE), __ATOMIC_SEQ_CST);
	zone->pages_scanned = 0;
	buddy_merge_free(page, zone, order);
	spin_unlock(&zone->lock);
	local_irq_restore(flags);
}

extern "C" void compound_page_free(struct page *page) { free_pages_block(page, compound_order(page)); }

extern "C" void __free_pages(struct page *page, unsigned int order)
{
	if (!put_page_testzero(page))
		return;
	if (order == 0)
		pcp_free_page_hot(page);
	else
		free_pages_block(page, order);
}

extern "C" void free_pages(unsigned long addr, unsigned int order)
{
	if (addr)
		__free_pages(virt_to_page((void *)addr), order);
}

// Zeroed table pages kept per processor.

namespace {
struct zeroed_tables {
	unsigned int count;
	struct page *pages[ZEROED_TABLES_KEPT];
};
struct zeroed_tables zeroed_tables_of[NR_CPUS];

struct page *zeroed_table_pop(int cpu)
{
	unsigned long flags;
	local_irq_save(flags);
	struct zeroed_tables *kept = &zeroed_tables_of[cpu];
	struct page *page = kept->count ? kept->pages[--kept->count] : nullptr;
	local_irq_restore(flags);
	return page;
}
} // namespace

extern "C" struct page *zeroed_table_take(gfp_t gfp)
{
	struct page *page = zeroed_table_pop(smp_processor_id());
	return page ? page : alloc_pages(gfp | GFP_ZERO_FILL, 0);
}

extern "C" void zeroed_table_keep(struct page *page)
{
	unsigned long flags;
	local_irq_save(flags);
	struct zeroed_tables *kept = &zeroed_tables_of[smp_processor_id()];
	// Only a page nobody else holds stays ours.
	bool keep = kept->count < ZEROED_TABLES_KEPT && page_count(page) == 1;
	if (keep)
		kept->pages[kept->count++] = page;
	local_irq_restore(flags);
	if (!keep)
		__free_page(page);
}

// Draining the per-CPU lists.

static void pcp_drain_cpu(int cpu)
{
	// The kept tables first: freeing them fills a per-CPU list.
	while (struct page *page = zeroed_table_pop(cpu))
		__free_page(page);
	for_each_zone(zone) {
		if (!populated_zone(zone))
			continue;
		unsigned long flags;
		local_irq_save(flags);
		struct per_cpu_pages *pcp = &zone->pageset[cpu].pcp;
		buddy_free_batch(zone, pcp->count, &pcp->list, 0);
		pcp->count = 0;
		local_irq_restore(flags);
	}
}

extern "C" void pcp_drain_local(void) { pcp_drain_cpu(smp_processor_id()); }

static void pcp_drain_here(void *unused) { pcp_drain_local(); }

extern "C" void pcp_drain_all_cpus(void) { (void)on_each_cpu(pcp_drain_here, nullptr, 1); } // the online ones all answer

int page_alloc_cpu_callback(struct notifier_block *nb, unsigned long action, void *hcpu)
{
	(void)nb;
	int cpu = (int)(unsigned long)hcpu;
	if (action == CPU_DEAD || action == CPU_DEAD_FROZEN) {
		pcp_drain_cpu(cpu);
		cpu_vm_events_fold(cpu);
		cpu_zone_stats_fold(cpu);
	}
	return NOTIFY_OK;
}

static struct notifier_block page_alloc_cpu_nb = {.notifier_call = page_alloc_cpu_callback};

extern "C" void __init page_alloc_cpu_register(void)
{
	(void)register_cpu_notifier(&page_alloc_cpu_nb); // cannot fail
}
extern "C" void page_alloc_init(void) __attribute__((alias("page_alloc_cpu_register"), copy(page_alloc_cpu_register)));

// Sizes the allocator's callers see.

static unsigned long zones_free_above_high(int highest)
{
	unsigned long sum = 0;
	for (int i = 0; i <= highest; i++) {
		struct zone *zone = &contig_page_data.zones[i];
		if (zone->present > zone->watermark_high)
			sum += zone->present - zone->watermark_high;
	}
	return sum;
}

extern "C" unsigned int nr_free_buffer_pages(void) { return (unsigned int)zones_free_above_high(ZONE_NORMAL); }
extern "C" unsigned long pagecache_pages_count(void) { return zones_free_above_high(ZONE_MOVABLE); }

// Isolation for memory hot-remove.

extern "C" int pageblock_isolate(struct page *page)
{
	struct zone *zone = page_zone(page);
	int ret = -EBUSY;
	{
		irqsave_guard guard(zone->lock);
		if (!mobility_grouping_off && pageblock_type_raw(page) == MIGRATE_MOVABLE) {
			set_pageblock_migratetype(page, MIGRATE_ISOLATE);
			pageblock_move_free(zone, page, MIGRATE_ISOLATE);
			ret = 0;
		}
	}
	if (!ret)
		pcp_drain_all_cpus();
	return ret;
}

extern "C" void pageblock_unisolate(struct page *page)
{
	struct zone *zone = page_zone(page);
	irqsave_guard guard(zone->lock);
	if (get_pageblock_migratetype(page) != MIGRATE_ISOLATE)
		return;
	set_pageblock_migratetype(page, MIGRATE_MOVABLE);
	pageblock_move_free(zone, page, MIGRATE_MOVABLE);
}

extern "C" int page_range_isolate(unsigned long start_pfn, unsigned long end_pfn)
{
	BUG_ON((start_pfn | end_pfn) & (pageblock_nr_pages - 1));
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
		if (pageblock_isolate(pfn_to_page(pfn))) {
			for (unsigned long undo = start_pfn; undo < pfn; undo += pageblock_nr_pages)
				pageblock_unisolate(pfn_to_page(undo));
			return -EBUSY;
		}
	}
	return 0;
}

extern "C" int page_range_unisolate(unsigned long start_pfn, unsigned long end_pfn)
{
	BUG_ON((start_pfn | end_pfn) & (pageblock_nr_pages - 1));
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
		struct page *page = pfn_to_page(pfn);
		if (get_pageblock_migratetype(page) == MIGRATE_ISOLATE)
			pageblock_unisolate(page);
	}
	return 0;
}

extern "C" int page_range_test_isolated(unsigned long start_pfn, unsigned long end_pfn)
{
	if (start_pfn >= end_pfn)
		return -EBUSY;
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages)
		if (get_pageblock_migratetype(pfn_to_page(pfn)) != MIGRATE_ISOLATE)
			return -EBUSY;
	struct zone *zone = page_zone(pfn_to_page(start_pfn));
	irqsave_guard guard(zone->lock);
	for (unsigned long pfn = start_pfn; pfn < end_pfn;) {
		struct page *page = pfn_to_page(pfn);
		if (PageBuddy(page))
			pfn += 1ul << page_private(page);
		else if (page_count(page) == 0 && page_private(page) == MIGRATE_ISOLATE)
			pfn++;
		else
			return -EBUSY;
	}
	return 0;
}

void si_meminfo(struct sysinfo *info)
{
	info->totalram = totalram_pages;
	info->freeram = global_page_state(NR_FREE_PAGES);
	info->sharedram = 0;
	info->bufferram = 0;
	info->totalhigh = 0;
	info->freehigh = 0;
	info->mem_unit = PAGE_SIZE;
}
