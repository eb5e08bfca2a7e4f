#pragma once
// Page reclaim's steps, for the cases that drive them on their own.
#include <quarn/compiler.h>
#include <quarn/types.h>

struct page;
struct zone;
struct list_head;

// What one reclaim pass may do and what it did.
struct scan_control {
	unsigned long nr_scanned;
	gfp_t gfp_mask;
	int may_writepage;
	int may_swap;
	int swap_cluster_max;
	int swappiness;
	int all_unreclaimable;
	int order;
};

// Isolation modes.
#define ISOLATE_INACTIVE 0
#define ISOLATE_ACTIVE 1
#define ISOLATE_BOTH 2

// 0, -EINVAL when it is not listed or on the other list, -EBUSY when it
// is being freed.
int page_isolate_lru(struct page *page, int mode);
// Under the zone's lru_lock: up to n pages from src's tail to dst.
unsigned long lru_isolate_pages(unsigned long n, struct list_head *src, struct list_head *dst, unsigned long *scanned,
				int order, int mode);
// Frees what it can of a list of isolated pages; the rest stays on it.
unsigned long page_list_reclaim(struct list_head *page_list, struct scan_control *sc, int sync);
// How strongly reclaim leans to mapped pages: 100 or more unmaps them.
int swap_tendency(struct zone *zone, struct scan_control *sc, int priority);
unsigned long zone_shrink(int priority, struct zone *zone, struct scan_control *sc);
