// Memory counters. A zone counter changes through its processor's signed
// 8-bit delta, folded into the zone and global sums when it passes the
// threshold, so the common update touches one local cache line.
#include <quarn/compiler.h>
#include <quarn/cpu.h>
#include <quarn/cpumask.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/printk.h>
#include <quarn/spinlock.h>
#include <quarn/vmstat.h>
#include <quarn/swap.h>
#include <quarn/sched.h>
#include <asm/irqflags.h>
#include <asm/pda.h>

EXTERN_C_BEGIN
constinit atomic64_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
DEFINE_PER_CPU(struct vm_event_state, vm_event_states);
constinit int stat_interval = 1000;

const char *const vmstat_text[(int)NR_VM_ZONE_STAT_ITEMS + (int)NR_VM_EVENT_ITEMS + (int)MIGRATE_TYPES] = {
	"nr_free_pages", "nr_inactive", "nr_active", "nr_anon_pages", "nr_mapped", "nr_file_pages",
	"nr_dirty", "nr_writeback", "nr_slab_reclaimable", "nr_slab_unreclaimable", "nr_page_table_pages",
	"nr_unstable", "nr_bounce", "nr_vmscan_write", "nr_writeback_temp",

	"pgpgin", "pgpgout", "pswpin", "pswpout", "pgalloc_dma", "pgalloc_dma32", "pgalloc_normal",
	"pgalloc_movable", "pgfree", "pgactivate", "pgdeactivate", "pgfault", "pgmajfault", "pgrefill_dma",
	"pgrefill_dma32", "pgrefill_normal", "pgrefill_movable", "pgsteal_dma", "pgsteal_dma32",
	"pgsteal_normal", "pgsteal_movable", "pgscan_kswapd_dma", "pgscan_kswapd_dma32",
	"pgscan_kswapd_normal", "pgscan_kswapd_movable", "pgscan_direct_dma", "pgscan_direct_dma32",
	"pgscan_direct_normal", "pgscan_direct_movable", "pginodesteal", "slabs_scanned", "kswapd_steal",
	"kswapd_inodesteal", "pageoutrun", "allocstall", "pgrotated", "htlb_buddy_alloc_success",
	"htlb_buddy_alloc_fail",

	"Unmovable", "Reclaimable", "Movable", "Reserve", "Isolate",
};
EXTERN_C_END

static inline void zone_page_state_add(long x, struct zone *zone, enum zone_stat_item item)
{
	atomic64_add(x, &zone->vm_stat[item]);
	atomic64_add(x, &vm_stat[item]);
}

static inline struct per_cpu_pageset *this_pageset(struct zone *zone) { return &zone->pageset[smp_processor_id()]; }

extern "C" void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, int delta)
{
	struct per_cpu_pageset *pcp = this_pageset(zone);
	long x = pcp->vm_stat_diff[item] + (long)delta;
	if (x > pcp->stat_threshold || x < -pcp->stat_threshold) {
		zone_page_state_add(x, zone, item);
		x = 0;
	}
	pcp->vm_stat_diff[item] = (s8)x;
}

extern "C" void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, int delta)
{
	unsigned long flags;
	local_irq_save(flags);
	__mod_zone_page_state(zone, item, delta);
	local_irq_restore(flags);
}

// A counter that keeps moving one way overshoots by half a threshold, so
// that the next fold comes 1.5 thresholds later rather than at once.
extern "C" void zone_stat_inc(struct zone *zone, enum zone_stat_item item)
{
	struct per_cpu_pageset *pcp = this_pageset(zone);
	int t = pcp->stat_threshold;
	int x = pcp->vm_stat_diff[item] + 1;
	if (x > t) {
		zone_page_state_add(x + t / 2, zone, item);
		x = -(t / 2);
	}
	pcp->vm_stat_diff[item] = (s8)x;
}

extern "C" void zone_stat_dec(struct zone *zone, enum zone_stat_item item)
{
	struct per_cpu_pageset *pcp = this_pageset(zone);
	int t = pcp->stat_threshold;
	int x = pcp->vm_stat_diff[item] - 1;
	if (x < -t) {
		zone_page_state_add(x - t / 2, zone, item);
		x = t / 2;
	}
	pcp->vm_stat_diff[item] = (s8)x;
}

extern "C" void zone_stat_inc_irqsafe(struct zone *zone, enum zone_stat_item item)
{
	unsigned long flags;
	local_irq_save(flags);
	zone_stat_inc(zone, item);
	local_irq_restore(flags);
}

extern "C" void __inc_zone_page_state(struct page *page, enum zone_stat_item item) { zone_stat_inc(page_zone(page), item); }
extern "C" void __dec_zone_page_state(struct page *page, enum zone_stat_item item) { zone_stat_dec(page_zone(page), item); }
extern "C" void inc_zone_page_state(struct page *page, enum zone_stat_item item) { zone_stat_inc_irqsafe(page_zone(page), item); }
extern "C" void dec_zone_page_state(struct page *page, enum zone_stat_item item)
{
	unsigned long flags;
	local_irq_save(flags);
	zone_stat_dec(page_zone(page), item);
	local_irq_restore(flags);
}

extern "C" void zone_stat_thresholds_refresh(void)
{
	unsigned int cpus = (unsigned int)num_online_cpus();
	for_each_zone(zone) {
		if (!populated_zone(zone))
			continue;
		int threshold = zone_stat_threshold_calc(zone->present, cpus);
		int cpu;
		for_each_online_cpu(cpu)
			zone->pageset[cpu].stat_threshold = (s8)threshold;
	}
}

// The periodic work gives the scheduler a chance after each zone; the
// other callers (the dead processor's callback, cross-calls of the tests)
// may run where sleeping is not allowed.
static void zone_stats_fold(int cpu, bool may_resched)
{
	long global_diff[NR_VM_ZONE_STAT_ITEMS] = {};
	for_each_zone(zone) {
		if (!populated_zone(zone))
			continue;
		struct per_cpu_pageset *p = &zone->pageset[cpu];
		for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
			if (!p->vm_stat_diff[i])
				continue;
			unsigned long flags;
			local_irq_save(flags);
			long v = p->vm_stat_diff[i];
			p->vm_stat_diff[i] = 0;
			local_irq_restore(flags);
			atomic64_add(v, &zone->vm_stat[i]);
			global_diff[i] += v;
		}
		if (may_resched)
			cond_resched();
	}
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		if (global_diff[i])
			atomic64_add(global_diff[i], &vm_stat[i]);
}

extern "C" void cpu_zone_stats_fold(int cpu) { zone_stats_fold(cpu, false); }
extern "C" void cpu_zone_stats_fold_resched(int cpu) { zone_stats_fold(cpu, true); }

extern "C" void all_vm_events(unsigned long *out)
{
	for (int i = 0; i < NR_VM_EVENT_ITEMS; i++)
		out[i] = 0;
	get_online_cpus();
	int cpu;
	for_each_online_cpu(cpu) {
		const struct vm_event_state *s = &per_cpu(vm_event_states, cpu);
		for (int i = 0; i < NR_VM_EVENT_ITEMS; i++)
			out[i] += s->event[i];
	}
	put_online_cpus();
}

extern "C" void cpu_vm_events_fold(int cpu)
{
	struct vm_event_state *dead = &per_cpu(vm_event_states, cpu);
	for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) {
		count_vm_events((enum vm_event_item)i, (long)dead->event[i]);
		dead->event[i] = 0;
	}
}


extern "C" void mem_free_areas_report(void)
{
	for_each_zone(zone) {
		if (!populated_zone(zone))
			continue;
		printk("%s per-cpu:\n", zone->name);
		int cpu;
		for_each_online_cpu(cpu) {
			struct per_cpu_pages *pcp = &zone->pageset[cpu].pcp;
			printk("CPU %4d: hi:%5d, btch:%4d usd:%4d\n", cpu, pcp->high, pcp->batch, pcp->count);
		}
	}

	printk("Active:%lu inactive:%lu dirty:%lu writeback:%lu unstable:%lu\n"
	       " free:%lu slab:%lu mapped:%lu pagetables:%lu bounce:%lu\n",
	       global_page_state(NR_ACTIVE), global_page_state(NR_INACTIVE), global_page_state(NR_FILE_DIRTY),
	       global_page_state(NR_WRITEBACK), global_page_state(NR_UNSTABLE_NFS), global_page_state(NR_FREE_PAGES),
	       global_page_state(NR_SLAB_RECLAIMABLE) + global_page_state(NR_SLAB_UNRECLAIMABLE),
	       global_page_state(NR_FILE_MAPPED), global_page_state(NR_PAGETABLE), global_page_state(NR_BOUNCE));

	for_each_zone(zone) {
		if (!populated_zone(zone))
			continue;
		printk("%s free:%lukB min:%lukB low:%lukB high:%lukB active:%lukB inactive:%lukB present:%lukB "
		       "pages_scanned:%lu all_unreclaimable? %s\n",
		       zone->name, zone_page_state(zone, NR_FREE_PAGES) * 4, zone->watermark_min * 4,
		       zone->watermark_low * 4, zone->watermark_high * 4, zone_page_state(zone, NR_ACTIVE) * 4,
		       zone_page_state(zone, NR_INACTIVE) * 4, zone->present * 4, zone->pages_scanned,
		       (zone->flags >> ZONE_ALL_UNRECLAIMABLE) & 1 ? "yes" : "no");
		printk("lowmem_reserve[]:");
		for (unsigned long r : zone->lowmem_reserve)
			printk(" %lu", r);
		printk("\n");
	}

	for_each_zone(zone) {
		if (!populated_zone(zone))
			continue;
		unsigned long nr[MAX_ORDER], total = 0;
		printk("%s: ", zone->name);
		{
			irqsave_guard guard(zone->lock);
			for (int o = 0; o < MAX_ORDER; o++) {
				nr[o] = zone->free_blocks[o].block_count;
				total += nr[o] << o;
			}
		}
		for (int o = 0; o < MAX_ORDER; o++)
			printk("%lu*%lukB ", nr[o], 4ul << o);
		printk("= %lukB\n", total * 4);
	}
	printk("%ld total pagecache pages\n", (long)global_page_state(NR_FILE_PAGES));
	swap_cache_info_show();
}
