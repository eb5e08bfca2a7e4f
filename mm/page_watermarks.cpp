// Watermarks, lowmem reserves and per-CPU list sizes: the numbers the page
// allocator reads to decide whether a zone may still give memory and when
// pages move between a per-CPU list and the buddy lists.
#include <quarn/compiler.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/math64.h>
#include <quarn/mm.h>
#include <quarn/spinlock.h>
#include <quarn/sysctl.h>
#include "page_alloc_internal.h"

EXTERN_C_BEGIN
constinit int min_free_kbytes = 1024;
constinit int lowmem_reserve_ratio[MAX_NR_ZONES - 1] = {256, 256, 32};
constinit int percpu_pagelist_fraction;
constinit unsigned long total_reserve_pages;
EXTERN_C_END

int zone_pcp_batch(struct zone *zone)
{
	int batch = (int)(zone->present / 1024);
	if ((unsigned long)batch * PAGE_SIZE > 512 * 1024)
		batch = (512 * 1024) / PAGE_SIZE;
	batch /= 4;
	if (batch < 1)
		batch = 1;
	// One less than a power of two.
	return (1 << fls(batch + batch / 2)) / 2 - 1;
}

extern "C" void total_reserve_pages_update(void)
{
	unsigned long sum = 0;
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = &contig_page_data.zones[i];
		unsigned long max = 0;
		for (int j = i; j < MAX_NR_ZONES; j++)
			if (zone->lowmem_reserve[j] > max)
				max = zone->lowmem_reserve[j];
		max += zone->watermark_high;
		if (max > zone->present)
			max = zone->present;
		sum += max;
	}
	total_reserve_pages = sum;
}

extern "C" void zone_lowmem_reserve_setup(void)
{
	struct zone *zones = contig_page_data.zones;
	for (int j = 0; j < MAX_NR_ZONES; j++) {
		zones[j].lowmem_reserve[j] = 0;
		unsigned long pages = zones[j].present;
		for (int i = j - 1; i >= 0; i--) {
			if (lowmem_reserve_ratio[i] < 1)
				lowmem_reserve_ratio[i] = 1;
			zones[i].lowmem_reserve[j] = pages / (unsigned long)lowmem_reserve_ratio[i];
			pages += zones[i].present;
		}
	}
	total_reserve_pages_update();
}

// The zone's lowest Movable or Reserve pageblocks make up its reserve;
// Reserve blocks beyond the need go back to Movable. Zone lock held.
static void zone_reserve_blocks_setup(struct zone *zone)
{
	if (mobility_grouping_off)
		return;
	unsigned long reserve = (zone->watermark_min + pageblock_nr_pages - 1) >> pageblock_order;
	unsigned long end = zone->start_pfn + zone->spanned;
	for (unsigned long pfn = zone->start_pfn; pfn < end; pfn += pageblock_nr_pages) {
		if (!pfn_valid(pfn))
			continue;
		struct page *page = pfn_to_page(pfn);
		if (PageReserved(page))
			continue;
		int type = get_pageblock_migratetype(page);
		if (reserve > 0 && type == MIGRATE_RESERVE) {
			reserve--;
		} else if (reserve > 0 && type == MIGRATE_MOVABLE) {
			set_pageblock_migratetype(page, MIGRATE_RESERVE);
			pageblock_move_free(zone, page, MIGRATE_RESERVE);
			reserve--;
		} else if (reserve == 0 && type == MIGRATE_RESERVE) {
			set_pageblock_migratetype(page, MIGRATE_MOVABLE);
			pageblock_move_free(zone, page, MIGRATE_MOVABLE);
		}
	}
}

extern "C" void zone_watermarks_setup(void)
{
	unsigned long pages = (unsigned long)min_free_kbytes >> (PAGE_SHIFT - 10);
	unsigned long lowmem = 0;
	for_each_zone(zone)
		lowmem += zone->present;
	for_each_zone(zone) {
		irqsave_guard guard(zone->lock);
		unsigned long tmp = lowmem ? pages * zone->present / lowmem : 0;
		zone->watermark_min = tmp;
		zone->watermark_low = tmp + (tmp >> 2);
		zone->watermark_high = tmp + (tmp >> 1);
		zone_reserve_blocks_setup(zone);
	}
	total_reserve_pages_update();
}

extern "C" int __init zone_watermarks_init(void)
{
	unsigned long lowmem_kbytes = (unsigned long)nr_free_buffer_pages() * (PAGE_SIZE >> 10);
	long kb = (long)int_sqrt(lowmem_kbytes * 16);
	if (kb < 128)
		kb = 128;
	if (kb > 65536)
		kb = 65536;
	min_free_kbytes = (int)kb;
	zone_watermarks_setup();
	zone_lowmem_reserve_setup();
	return 0;
}
device_initcall(zone_watermarks_init);

// The sysctl handlers. A refused write leaves the value as it was and
// reports the parser's error to the writer.

extern "C" int min_free_kbytes_changed(struct ctl_table *table, int write, struct file *filp, void *buffer,
				       size_t *lenp, long long *ppos)
{
	int ret = proc_dointvec_minmax(table, write, filp, buffer, lenp, ppos);
	if (write)
		zone_watermarks_setup();
	return ret;
}

extern "C" int lowmem_reserve_ratio_changed(struct ctl_table *table, int write, struct file *filp, void *buffer,
					    size_t *lenp, long long *ppos)
{
	int ret = proc_dointvec_minmax(table, write, filp, buffer, lenp, ppos);
	zone_lowmem_reserve_setup();
	return ret;
}

// Lists are resized in place: pages already on them stay until the next
// free trims them.
extern "C" int percpu_pagelist_fraction_changed(struct ctl_table *table, int write, struct file *filp,
						void *buffer, size_t *lenp, long long *ppos)
{
	int ret = proc_dointvec_minmax(table, write, filp, buffer, lenp, ppos);
	if (!write || ret < 0)
		return ret;
	for_each_zone(zone) {
		if (!populated_zone(zone))
			continue;
		unsigned long high = zone->present / (unsigned long)percpu_pagelist_fraction;
		unsigned long batch = high / 4;
		if (batch < 1)
			batch = 1;
		if (high / 4 > 96)
			batch = 96;
		int cpu;
		for_each_online_cpu(cpu) {
			zone->pageset[cpu].pcp.high = (int)high;
			zone->pageset[cpu].pcp.batch = (int)batch;
		}
	}
	return 0;
}
