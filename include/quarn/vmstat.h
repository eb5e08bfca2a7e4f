#pragma once
// Memory counters: per-zone page counters with their global sums, updated
// through per-CPU deltas folded past a threshold, and per-CPU events.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/atomic.h>
#include <quarn/mmzone.h>
#include <quarn/percpu.h>
#include <quarn/bitops.h>

enum vm_event_item {
	PGPGIN,
	PGPGOUT,
	PSWPIN,
	PSWPOUT,
	PGALLOC_DMA,
	PGALLOC_DMA32,
	PGALLOC_NORMAL,
	PGALLOC_MOVABLE,
	PGFREE,
	PGACTIVATE,
	PGDEACTIVATE,
	PGFAULT,
	PGMAJFAULT,
	PGREFILL_DMA,
	PGREFILL_DMA32,
	PGREFILL_NORMAL,
	PGREFILL_MOVABLE,
	PGSTEAL_DMA,
	PGSTEAL_DMA32,
	PGSTEAL_NORMAL,
	PGSTEAL_MOVABLE,
	PGSCAN_KSWAPD_DMA,
	PGSCAN_KSWAPD_DMA32,
	PGSCAN_KSWAPD_NORMAL,
	PGSCAN_KSWAPD_MOVABLE,
	PGSCAN_DIRECT_DMA,
	PGSCAN_DIRECT_DMA32,
	PGSCAN_DIRECT_NORMAL,
	PGSCAN_DIRECT_MOVABLE,
	PGINODESTEAL,
	SLABS_SCANNED,
	KSWAPD_STEAL,
	KSWAPD_INODESTEAL,
	PAGEOUTRUN,
	ALLOCSTALL,
	PGROTATED,
	HTLB_BUDDY_PGALLOC,
	HTLB_BUDDY_PGALLOC_FAIL,
	NR_VM_EVENT_ITEMS
};
static_assert(NR_VM_EVENT_ITEMS == 38 && NR_VM_ZONE_STAT_ITEMS == 15);

struct vm_event_state {
	unsigned long event[NR_VM_EVENT_ITEMS];
};

struct notifier_block;

EXTERN_C_BEGIN
// The 15 zone items, the 38 events and the five migrate types, in the
// order of /proc/vmstat and /proc/pagetypeinfo.
extern const char *const vmstat_text[(int)NR_VM_ZONE_STAT_ITEMS + (int)NR_VM_EVENT_ITEMS + (int)MIGRATE_TYPES];
extern atomic64_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
DECLARE_PER_CPU(struct vm_event_state, vm_event_states);
extern int stat_interval;

void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, int delta);
void __inc_zone_page_state(struct page *page, enum zone_stat_item item);
void __dec_zone_page_state(struct page *page, enum zone_stat_item item);
void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, int delta);
void inc_zone_page_state(struct page *page, enum zone_stat_item item);
void dec_zone_page_state(struct page *page, enum zone_stat_item item);
void zone_stat_inc(struct zone *zone, enum zone_stat_item item);
void zone_stat_dec(struct zone *zone, enum zone_stat_item item);
void zone_stat_inc_irqsafe(struct zone *zone, enum zone_stat_item item);
void all_vm_events(unsigned long *out);
void cpu_vm_events_fold(int cpu);
void cpu_zone_stats_fold(int cpu);
// The same from process context, with a reschedule point after each zone.
void cpu_zone_stats_fold_resched(int cpu);
void zone_stat_thresholds_refresh(void);
[[nodiscard]] int vmstat_init(void);
// The periodic fold of a processor's deltas, and its hot-plug handling.
void vmstat_work_start(int cpu);
// Ticks until the processor's fold is due: 0 once it is queued or running,
// -1 when it is not armed at all.
long vmstat_work_due(int cpu);
int vmstat_cpu_callback(struct notifier_block *nb, unsigned long action, void *hcpu);
void mem_free_areas_report(void);
EXTERN_C_END

// A reader sees the folded value; a negative one (deltas outstanding) as 0.
static inline unsigned long global_page_state(enum zone_stat_item item)
{
	long x = atomic64_read(&vm_stat[item]);
	return x < 0 ? 0 : (unsigned long)x;
}
static inline unsigned long zone_page_state(struct zone *zone, enum zone_stat_item item)
{
	long x = atomic64_read(&zone->vm_stat[item]);
	return x < 0 ? 0 : (unsigned long)x;
}

// Events are plain words of the counting processor; callers have
// interrupts off or accept a rare lost count.
static inline void __count_vm_events(enum vm_event_item item, long delta) { __get_cpu_var(vm_event_states).event[item] += delta; }
static inline void __count_vm_event(enum vm_event_item item) { __count_vm_events(item, 1); }
static inline void count_vm_events(enum vm_event_item item, long delta) { __count_vm_events(item, delta); }
static inline void count_vm_event(enum vm_event_item item) { __count_vm_events(item, 1); }
// The per-zone families: the zone's index added to the family's first.
static inline void __count_zone_vm_events(enum vm_event_item first, struct zone *zone, long delta)
{
	__count_vm_events((enum vm_event_item)(first + zone_idx(zone)), delta);
}

// The fold threshold for a zone: 2 x fls(cpus) x (1 + fls(present / 128 MiB)), at most 125.
static inline int zone_stat_threshold_calc(unsigned long present, unsigned int online_cpus)
{
	int t = 2 * fls((int)online_cpus) * (1 + fls64(present / 32768));
	return t > 125 ? 125 : t;
}
