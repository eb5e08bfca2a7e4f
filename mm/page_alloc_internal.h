#pragma once
// What the page allocator's own files share: the buddy operations under
// the zone lock, the bad-page report, and the entry points of reclaim and
// of the OOM killer that the allocator calls.
#include <quarn/compiler.h>
#include <quarn/mm.h>

struct notifier_block;

// Zone lock held.
struct page *buddy_take(struct zone *zone, unsigned int order, int type);
void buddy_merge_free(struct page *page, struct zone *zone, unsigned int order);
// The pageblock's stored type, whether or not grouping is on.
int pageblock_type_raw(struct page *page);
void report_bad_page(struct page *page);
int page_alloc_cpu_callback(struct notifier_block *nb, unsigned long action, void *hcpu);
// Zone set-up sizes each CPU's list from this (watermark code).
int zone_pcp_batch(struct zone *zone);
// The watermark flags of the slow path's passes after the first.
EXTERN_C int alloc_flags_after_first_pass(gfp_t gfp);

// Freed page-table pages are all zero (every entry below was cleared
// first); each processor keeps a few for the next tables, which then need
// neither the free lists nor a clearing. The take falls back to a zeroed
// allocation; the keep frees what does not fit.
#define ZEROED_TABLES_KEPT 16
EXTERN_C_BEGIN
struct page *zeroed_table_take(gfp_t gfp);
void zeroed_table_keep(struct page *page);
EXTERN_C_END

EXTERN_C_BEGIN
// Reclaim (mm/vmscan.cpp).
void kswapd_wake(struct zone *zone, int order);
unsigned long reclaim_pages_direct(struct zonelist *zonelist, int order, gfp_t gfp);
// The OOM killer (mm/oom_kill.cpp): 1 when this task now holds the
// out-of-memory locks of the list's zones, 0 when another task does.
int oom_zones_lock(struct zonelist *zonelist, gfp_t gfp);
void oom_zones_unlock(struct zonelist *zonelist, gfp_t gfp);
void oom_handle(struct zonelist *zonelist, gfp_t gfp, int order);
EXTERN_C_END
