#pragma once
// Pages: their flags, reference counts, zones and frame numbers, and the
// page allocator's entry points beyond the plain ones of gfp.h.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/atomic.h>
#include <quarn/mm_types.h>
#include <quarn/mmzone.h>
#include <quarn/gfp.h>
#include <asm/page.h>
#include <asm/pgtable.h>

enum pageflags {
	PG_locked = 0,
	PG_error = 1,
	PG_referenced = 2,
	PG_uptodate = 3,
	PG_dirty = 4,
	PG_lru = 5,
	PG_active = 6,
	PG_slab = 7,
	PG_owner_priv_1 = 8,
	PG_arch_1 = 9,
	PG_reserved = 10,
	PG_private = 11,
	PG_writeback = 12,
	PG_head = 13,
	PG_tail = 14,
	PG_swapcache = 15,
	PG_mappedtodisk = 16,
	PG_reclaim = 17,
	PG_buddy = 18,
	NR_PAGEFLAGS = 19,
};
#define ZONES_PGSHIFT 62
#define ZONES_MASK 3ul

// Where the page records live: a fixed kernel address; host tests put a
// buffer in its place (tools/host/shims.cpp).
#ifdef QUARN_HOST
EXTERN_C_BEGIN
extern struct page *host_vmemmap;
EXTERN_C_END
#define vmemmap host_vmemmap
#else
#define vmemmap ((struct page *)VMEMMAP_START)
#endif

static inline unsigned long __page_to_pfn(const struct page *page) { return (unsigned long)(page - vmemmap); }
static inline struct page *__pfn_to_page(unsigned long pfn) { return vmemmap + pfn; }

static inline bool page_flag_test(const struct page *page, int bit) { return (READ_ONCE(page->flags) >> bit) & 1; }
static inline void page_flag_set_atomic(struct page *page, int bit) { __atomic_fetch_or(&page->flags, 1ul << bit, __ATOMIC_SEQ_CST); }
static inline void page_flag_clear_atomic(struct page *page, int bit) { __atomic_fetch_and(&page->flags, ~(1ul << bit), __ATOMIC_SEQ_CST); }
static inline void __page_flag_set(struct page *page, int bit) { page->flags |= 1ul << bit; }
static inline void __page_flag_clear(struct page *page, int bit) { page->flags &= ~(1ul << bit); }

#define PAGE_FLAG_OPS(name, bit)                                                                  \
	static inline bool Page##name(const struct page *p) { return page_flag_test(p, bit); }    \
	static inline void SetPage##name(struct page *p) { page_flag_set_atomic(p, bit); }        \
	static inline void ClearPage##name(struct page *p) { page_flag_clear_atomic(p, bit); }    \
	static inline void __SetPage##name(struct page *p) { __page_flag_set(p, bit); }
PAGE_FLAG_OPS(Locked, PG_locked)
PAGE_FLAG_OPS(Error, PG_error)
PAGE_FLAG_OPS(Referenced, PG_referenced)
PAGE_FLAG_OPS(Uptodate, PG_uptodate)
PAGE_FLAG_OPS(Dirty, PG_dirty)
PAGE_FLAG_OPS(LRU, PG_lru)
PAGE_FLAG_OPS(Active, PG_active)
PAGE_FLAG_OPS(Slab, PG_slab)
PAGE_FLAG_OPS(Reserved, PG_reserved)
PAGE_FLAG_OPS(Private, PG_private)
PAGE_FLAG_OPS(Writeback, PG_writeback)
PAGE_FLAG_OPS(Head, PG_head)
PAGE_FLAG_OPS(Tail, PG_tail)
PAGE_FLAG_OPS(SwapCache, PG_swapcache)
PAGE_FLAG_OPS(Reclaim, PG_reclaim)
PAGE_FLAG_OPS(Buddy, PG_buddy)
#undef PAGE_FLAG_OPS
static inline void __ClearPageBuddy(struct page *p) { __page_flag_clear(p, PG_buddy); }
static inline void __ClearPageHead(struct page *p) { __page_flag_clear(p, PG_head); }
static inline void __ClearPageTail(struct page *p) { __page_flag_clear(p, PG_tail); }

static inline bool PageCompound(const struct page *p) { return p->flags & (1ul << PG_head | 1ul << PG_tail); }
static inline struct page *compound_head(struct page *page) { return PageTail(page) ? page->first_page : page; }
static inline unsigned int compound_order(const struct page *page)
{
	return PageHead(page) ? (unsigned int)(unsigned long)page[1].lru.prev : 0;
}

static inline int page_zonenum(const struct page *page) { return (int)(page->flags >> ZONES_PGSHIFT); }
static inline struct zone *page_zone(const struct page *page) { return &contig_page_data.zones[page_zonenum(page)]; }
static inline void set_page_zone(struct page *page, int zone)
{
	page->flags = (page->flags & ~(ZONES_MASK << ZONES_PGSHIFT)) | ((unsigned long)zone << ZONES_PGSHIFT);
}

static inline int page_count(struct page *page) { return atomic_read(&compound_head(page)->ref_count); }
static inline void get_page(struct page *page) { atomic_inc(&compound_head(page)->ref_count); }
static inline int put_page_testzero(struct page *page) { return atomic_dec_and_test(&page->ref_count); }
static inline int page_mapcount(struct page *page) { return atomic_read(&page->mapcount) + 1; }
static inline void reset_page_mapcount(struct page *page) { atomic_set(&page->mapcount, -1); }
static inline unsigned long page_private(const struct page *page) { return page->private_; }
static inline void set_page_private(struct page *page, unsigned long v) { page->private_ = v; }

EXTERN_C_BEGIN
// Out of line for callers that must not see the page map's layout.
struct page *pfn_to_page(unsigned long pfn);
unsigned long page_to_pfn(const struct page *page);
void set_page_count(struct page *page, int count);
void __ClearPageReserved(struct page *page);

// The page allocator's core and its helpers.
struct page *__alloc_pages_internal(gfp_t gfp, unsigned int order, struct zonelist *zonelist, void *nodemask);
void page_block_split(struct page *page, unsigned int order);
void pcp_free_page_hot(struct page *page);
void pcp_free_page_cold(struct page *page);
void pcp_drain_local(void);
void pcp_drain_all_cpus(void);
bool zone_free_pages_ok(struct zone *zone, int order, unsigned long mark, int class_zone, int alloc_flags);
unsigned int nr_free_buffer_pages(void);
unsigned long pagecache_pages_count(void);
void compound_page_prepare(struct page *page, unsigned long order);
void compound_page_prepare_large(struct page *page, unsigned long order);
void compound_page_free(struct page *page);
int get_pageblock_migratetype(struct page *page);
void set_pageblock_migratetype(struct page *page, int type);
int pageblock_move_free(struct zone *zone, struct page *page, int type);
[[nodiscard]] int pageblock_isolate(struct page *page);
void pageblock_unisolate(struct page *page);
[[nodiscard]] int page_range_isolate(unsigned long start_pfn, unsigned long end_pfn);
[[nodiscard]] int page_range_unisolate(unsigned long start_pfn, unsigned long end_pfn);
[[nodiscard]] int page_range_test_isolated(unsigned long start_pfn, unsigned long end_pfn);
void page_alloc_cpu_register(void);
void zone_page_map_init(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn);
void page_links_verify(struct page *page, unsigned long zone, int nid, unsigned long pfn);

// Pages handed to the allocator at boot.
extern unsigned long totalram_pages;

// The boot-time hand-over of all free memory and its summary line.
void memory_init_report(void);

struct sysinfo;
void si_meminfo(struct sysinfo *info);
EXTERN_C_END

// Pass flags of zonelist_alloc_pages.
#define ALLOC_NO_WATERMARKS 0x01
#define ALLOC_WMARK_MIN 0x02
#define ALLOC_WMARK_LOW 0x04
#define ALLOC_WMARK_HIGH 0x08
#define ALLOC_HARDER 0x10
#define ALLOC_HIGH 0x20
#define ALLOC_CPUSET 0x40

// The start-up sequence and other pieces call these by other names; each
// is an alias of the symbol above, not a second implementation.
EXTERN_C_BEGIN
void build_all_zonelists(void);	 // zonelists_build_all
void page_alloc_init(void);	 // page_alloc_cpu_register
void mem_init(void);		 // memory_init_report
void boot_memory_handover(void); // memory_init_report
EXTERN_C_END

// Address spaces: the first mapping that ends above addr, or null.
struct mm_struct;
struct vm_area_struct;
EXTERN_C struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr);

// Shrinkers: caches that give objects back when reclaim scans pages.
// shrink(nr, gfp) scans nr objects (0: only count them) and returns the
// objects left, or -1 when it cannot scan now.
struct shrinker {
	int (*shrink)(int nr_to_scan, gfp_t gfp_mask);
	int seeks; // cost of re-creating an object
	struct list_head list;
	long nr; // scan work carried over between calls
};
#define DEFAULT_SEEKS 2
#define SHRINK_BATCH 128
#define SWAP_CLUSTER_MAX 32
EXTERN_C_BEGIN
void register_shrinker(struct shrinker *shrinker);
void unregister_shrinker(struct shrinker *shrinker);
unsigned long shrink_slab(unsigned long scanned, gfp_t gfp_mask, unsigned long lru_pages);
unsigned long shrink_slab_caches(unsigned long scanned, gfp_t gfp_mask, unsigned long lru_pages); // shrink_slab
EXTERN_C_END
