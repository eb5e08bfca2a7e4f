#pragma once
// Memory nodes and zones: the one node contig_page_data with its four
// zones, the zone list allocations walk, the sparse sections that say which
// frames have page records, and the table of active frame ranges.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/spinlock.h>
#include <quarn/cpumask.h>
#include <quarn/mm_types.h>

#define MAX_ORDER 15 // orders 0 to 14
#define MAX_ORDER_NR_PAGES (1ul << (MAX_ORDER - 1))
#define MAX_NR_ZONES 4
#define MAX_NUMNODES 1

// A zone's page counters (include/quarn/vmstat.h updates them).
enum zone_stat_item {
	NR_FREE_PAGES,
	NR_INACTIVE,
	NR_ACTIVE,
	NR_ANON_PAGES,
	NR_FILE_MAPPED,
	NR_FILE_PAGES,
	NR_FILE_DIRTY,
	NR_WRITEBACK,
	NR_SLAB_RECLAIMABLE,
	NR_SLAB_UNRECLAIMABLE,
	NR_PAGETABLE,
	NR_UNSTABLE_NFS,
	NR_BOUNCE,
	NR_VMSCAN_WRITE,
	NR_WRITEBACK_TEMP,
	NR_VM_ZONE_STAT_ITEMS
};

enum zone_type { ZONE_DMA = 0, ZONE_DMA32 = 1, ZONE_NORMAL = 2, ZONE_MOVABLE = 3 };

enum migrate_type {
	MIGRATE_UNMOVABLE = 0,
	MIGRATE_RECLAIMABLE = 1,
	MIGRATE_MOVABLE = 2,
	MIGRATE_RESERVE = 3,
	MIGRATE_ISOLATE = 4,
	MIGRATE_TYPES = 5,
};

// A pageblock: the naturally aligned 512 pages (2 MiB) that share a type.
#define pageblock_order 9
#define pageblock_nr_pages (1ul << pageblock_order)
#define PB_BITS 3

// Zone limits the processor layer passes: 16 MiB and 4 GiB.
#define MAX_DMA_PFN 0x1000ul
#define MAX_DMA32_PFN 0x100000ul

struct per_cpu_pages {
	int count; // pages on the list
	int high;  // trimmed at this count
	int batch; // moved to or from the buddy lists at a time
	struct list_head list;
};

// Touched only by its own processor, with interrupts off.
struct __attribute__((aligned(64))) per_cpu_pageset {
	struct per_cpu_pages pcp;
	s8 stat_threshold;
	s8 vm_stat_diff[NR_VM_ZONE_STAT_ITEMS];
};

struct free_area {
	struct list_head lists[MIGRATE_TYPES];
	unsigned long block_count; // free blocks of this order, all types
};

struct pglist_data;
struct wait_queue_head;

// Zone flag bits (atomic bit operations).
#define ZONE_ALL_UNRECLAIMABLE 0
#define ZONE_OOM_LOCKED 2

struct zone {
	// read by the allocator without a lock:
	unsigned long watermark_min, watermark_low, watermark_high;
	unsigned long lowmem_reserve[MAX_NR_ZONES];
	struct per_cpu_pageset pageset[NR_CPUS];

	spinlock_t lock; // "&zone->lock"
	// under lock:
	struct free_area free_blocks[MAX_ORDER];

	__attribute__((aligned(64))) spinlock_t lru_lock; // "&zone->lru_lock"
	// under lru_lock:
	struct list_head lru_active, lru_inactive;
	unsigned long scan_credit_active, scan_credit_inactive;
	unsigned long pages_scanned;
	unsigned long flags;

	// atomic:
	atomic64_t vm_stat[NR_VM_ZONE_STAT_ITEMS];

	int last_scan_priority;
	struct wait_queue_head *page_waitqueues;
	unsigned long page_waitqueue_count; // a power of two
	unsigned long page_waitqueue_bits;

	// constant after set-up:
	struct pglist_data *node;
	unsigned long start_pfn;
	unsigned long spanned; // frames from first to last, holes included
	unsigned long present; // usable frames
	const char *name;
} __attribute__((aligned(64)));

struct zonelist_entry {
	struct zone *zone;
	int zone_idx;
};

struct zonelist {
	void *cache; // always null here
	struct zonelist_entry entries[MAX_NR_ZONES + 1];
};

struct bootmem_region;
struct task_struct;

struct pglist_data {
	struct zone zones[MAX_NR_ZONES];
	struct zonelist zonelist;
	int nr_zones; // highest populated zone index plus one
	struct bootmem_region *bootmem;
	unsigned long start_pfn, present_pages, spanned_pages;
	int node_id;
	// The reclaim thread and its wait queue come with reclaim.
	struct task_struct *reclaim_thread;
	int reclaim_order;
};
typedef struct pglist_data pg_data_t;

// Sparse memory: sections of 2^15 frames (128 MiB); 2^17 of them, under
// 512 roots of 256 records each.
#define PFN_SECTION_SHIFT 15
#define PAGES_PER_SECTION (1ul << PFN_SECTION_SHIFT)
#define NR_MEM_SECTIONS (1ul << 17)
#define SECTIONS_PER_ROOT 256ul
#define NR_SECTION_ROOTS (NR_MEM_SECTIONS / SECTIONS_PER_ROOT)
#define MAX_PHYSMEM_PFN (1ul << 32)
#define SECTION_MARKED_PRESENT 0x1ul
#define SECTION_HAS_MEM_MAP 0x2ul
#define SECTION_MAP_MASK (~3ul)
#define SECTION_BLOCKFLAGS_BYTES 24 // 64 pageblocks x 3 bits

struct mem_section {
	unsigned long section_mem_map;
	unsigned long *pageblock_flags;
};
static_assert(sizeof(struct mem_section) * SECTIONS_PER_ROOT == 4096);

// The active frame ranges the firmware map registers.
#define MAX_ACTIVE_REGIONS 256
struct node_active_region {
	unsigned long start_pfn;
	unsigned long end_pfn; // exclusive
	int nid;
};

// The nodes with memory, one bit each: node 0 only. Dump readers look for it.
typedef struct {
	unsigned long bits[(MAX_NUMNODES + 63) / 64];
} nodemask_t;

EXTERN_C_BEGIN
extern struct pglist_data contig_page_data;
extern nodemask_t node_online_map;
extern struct mem_section *mem_section[NR_SECTION_ROOTS];
extern struct node_active_region early_node_map[MAX_ACTIVE_REGIONS];
extern int nr_nodemap_entries;
extern unsigned long dma_reserve, nr_kernel_pages, nr_all_pages;
extern unsigned long required_kernelcore, required_movablecore;
extern int movable_zone;
extern int mminit_loglevel;
extern int mobility_grouping_off;
extern unsigned long total_pagecache_pages;
extern const char *const zone_names[MAX_NR_ZONES];

// Boot-time set-up, in the order the processor layer calls it.
void add_active_range(int nid, unsigned long start_pfn, unsigned long end_pfn);
void remove_active_range(int nid, unsigned long start_pfn, unsigned long end_pfn);
void active_ranges_clear(void);
void active_ranges_free_to_bootmem(int nid, unsigned long max_low_pfn);
unsigned long active_ranges_min_pfn(void);
unsigned long range_absent_pages(unsigned long start_pfn, unsigned long end_pfn);
void pfn_range_validate(unsigned long *start_pfn, unsigned long *end_pfn);
void dma_reserve_set(unsigned long pages);
void sections_mark_present(int nid, unsigned long start_pfn, unsigned long end_pfn);
void sections_init_page_map(void);
void zones_setup_all(const unsigned long *max_zone_pfn);
void zonelists_build_all(void);
struct mem_section *section_root_alloc(void);
[[nodiscard]] int page_map_populate(struct page *first, unsigned long count, int nid);
void *page_map_alloc_block(unsigned long size, int nid);
[[nodiscard]] int zone_waitqueues_init(struct zone *zone, unsigned long frames);
struct kobject;
int mm_kobj_init(void);
extern struct kobject *mm_kobj; // /sys/kernel/mm

struct zonelist_entry *zonelist_next_zone(struct zonelist_entry *cursor, int highest_index, void *nodes,
					  struct zone **zone_out);
struct pglist_data *first_memory_node(void);
struct pglist_data *next_memory_node(struct pglist_data *node);
struct zone *zone_next(struct zone *zone);

// Hash flag: allocate from the boot allocator.
#define HASH_EARLY 0x1
void *alloc_system_hash_table(const char *name, unsigned long bucket_size, unsigned long entries, int scale,
			      int flags, unsigned int *shift_out, unsigned int *mask_out, unsigned long limit);

// The watermark tunables and their sysctl handlers.
extern int min_free_kbytes;
extern int lowmem_reserve_ratio[MAX_NR_ZONES - 1];
extern int percpu_pagelist_fraction;
struct ctl_table;
struct file;
[[nodiscard]] int min_free_kbytes_changed(struct ctl_table *table, int write, struct file *filp, void *buffer,
					  size_t *lenp, long long *ppos);
[[nodiscard]] int lowmem_reserve_ratio_changed(struct ctl_table *table, int write, struct file *filp, void *buffer,
					       size_t *lenp, long long *ppos);
[[nodiscard]] int percpu_pagelist_fraction_changed(struct ctl_table *table, int write, struct file *filp,
						   void *buffer, size_t *lenp, long long *ppos);
EXTERN_C_END

// Other subsystems call these by their older names.
#define alloc_large_system_hash alloc_system_hash_table
#define NODE_DATA(nid) (&contig_page_data)

static inline int zone_idx(const struct zone *zone) { return (int)(zone - contig_page_data.zones); }
static inline bool populated_zone(const struct zone *zone) { return zone->present != 0; }

static inline struct mem_section *__nr_to_section(unsigned long nr)
{
	struct mem_section *root = mem_section[nr / SECTIONS_PER_ROOT];
	return root ? &root[nr % SECTIONS_PER_ROOT] : nullptr;
}
static inline unsigned long pfn_to_section_nr(unsigned long pfn) { return pfn >> PFN_SECTION_SHIFT; }
static inline unsigned long section_nr_to_pfn(unsigned long nr) { return nr << PFN_SECTION_SHIFT; }
static inline struct mem_section *__pfn_to_section(unsigned long pfn) { return __nr_to_section(pfn_to_section_nr(pfn)); }
static inline bool valid_section(const struct mem_section *ms) { return ms && (ms->section_mem_map & SECTION_MARKED_PRESENT); }
static inline bool section_has_mem_map(const struct mem_section *ms) { return ms && (ms->section_mem_map & SECTION_HAS_MEM_MAP); }
// A frame is valid when it lies below 2^32 in a section with a page map.
static inline bool pfn_valid(unsigned long pfn)
{
	return pfn < MAX_PHYSMEM_PFN && section_has_mem_map(__pfn_to_section(pfn));
}

#define for_each_zone(z) for (struct zone *z = contig_page_data.zones; z < contig_page_data.zones + MAX_NR_ZONES; z++)
