#pragma once
// The slab allocator's own records, shared by the allocator, its debug
// checks, the general caches and the reports. Nothing outside mm/ sees
// them: other subsystems hold a cache only as an opaque pointer.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/atomic.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/rwsem.h>
#include <quarn/cpumask.h>
#include <quarn/slab.h>
#include <quarn/mm_types.h>
#include <quarn/bit_spinlock.h>
#include <asm/irqflags.h>

struct kmem_cache_cpu {
	void *freelist;     // first free object of the active slab
	struct page *page;  // the active slab, or null
	int node;           // -1 while the active slab is under debug checks
	unsigned int offset; // the cache's free-pointer offset in words
	unsigned int objsize; // bytes zeroed for GFP zero-fill
};

struct kmem_cache_node {
	spinlock_t list_lock;
	// under list_lock:
	unsigned long nr_partial;
	unsigned long min_partial;
	struct list_head partial;
	struct list_head full; // kept only with SLAB_STORE_USER
	// atomic:
	atomic64_t nr_slabs;
	atomic64_t total_objects;
};

struct kmem_cache {
	// constant while the cache has slabs (the geometry):
	unsigned long flags;
	int slab_size;   // stride of objects in a slab, metadata included
	int object_size; // largest size asked for by the names it serves
	int offset;      // of the free pointer; 0: the object's first word
	unsigned long order_objects; // order << 16 | objects per slab
	struct kmem_cache_node node;
	unsigned long max_order_objects;
	unsigned long min_order_objects;
	gfp_t page_gfp;
	// under slab_caches_lock:
	int refcount;
	void (*ctor)(void *);
	int inuse; // offset of the metadata
	int align;
	const char *name;
	struct list_head list;
	void *kobj;
	// only the owning processor (nr_cpu_ids entries are allocated):
	struct kmem_cache_cpu *cpu_slab[NR_CPUS];
};

// Flags of the debug options, and the groups that decide merging.
#define SLAB_DEBUG_FLAGS (SLAB_SANITY_CHECKS | SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER)
#define SLAB_DEBUG_SLAB_FLAGS (SLAB_DEBUG_FLAGS | SLAB_TRACE)
#define SLAB_NEVER_MERGE (SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER | SLAB_DESTROY_BY_RCU | SLAB_TRACE)
#define SLAB_MERGE_SAME (SLAB_SANITY_CHECKS | SLAB_CACHE_DMA | SLAB_RECLAIM_ACCOUNT)
static_assert(SLAB_DEBUG_FLAGS == 0x10d00 && SLAB_DEBUG_SLAB_FLAGS == 0x210d00);
static_assert(SLAB_NEVER_MERGE == 0x290c00 && SLAB_MERGE_SAME == 0x24100);

// Byte values of debugging.
#define POISON_FREE 0x6b
#define POISON_END 0xa5
#define POISON_INUSE 0x5a
#define SLUB_RED_INACTIVE 0xbb
#define SLUB_RED_ACTIVE 0xcc

#define SLAB_MAX_ORDER 14 // the page allocator's largest block
#define SLAB_MAX_OBJECTS 65535

enum slab_states { SLAB_DOWN, SLAB_PARTIAL, SLAB_UP, SLAB_SYSFS };

// How the slab allocator reads a page record: the 64-byte layout that the
// page map gives every frame. A slab keeps its counts in the map-count
// word, its cache in the first word of the union and its free list in the
// index word.
struct slab_page {
	unsigned long flags;
	int ref_count;
	u16 inuse;
	u16 objects;
	struct kmem_cache *slab; // for a tail page: the head page
	unsigned long union_rest[2];
	void *freelist;
	struct list_head lru; // second page of a compound block: order in .prev
};
static_assert(sizeof(struct slab_page) == sizeof(struct page));
static_assert(__builtin_offsetof(struct page, inuse) == __builtin_offsetof(struct slab_page, inuse) &&
	      __builtin_offsetof(struct page, objects) == __builtin_offsetof(struct slab_page, objects) &&
	      __builtin_offsetof(struct page, slab) == __builtin_offsetof(struct slab_page, slab) &&
	      __builtin_offsetof(struct page, first_page) == __builtin_offsetof(struct slab_page, slab) &&
	      __builtin_offsetof(struct page, freelist) == __builtin_offsetof(struct slab_page, freelist) &&
	      __builtin_offsetof(struct page, lru) == __builtin_offsetof(struct slab_page, lru));

// Page flag bits the allocator uses.
enum {
	SLAB_PG_LOCKED = 0, // the slab lock
	SLAB_PG_DEBUG = 1,  // "error": objects pass through the debug checks
	SLAB_PG_FROZEN = 6, // "active": some processor's active slab
	SLAB_PG_SLAB = 7,
	SLAB_PG_HEAD = 13,
	SLAB_PG_TAIL = 14,
};

static inline struct slab_page *sp(struct page *page) { return reinterpret_cast<struct slab_page *>(page); }
static inline bool page_flag(struct page *page, int bit) { return (__atomic_load_n(&sp(page)->flags, __ATOMIC_RELAXED) >> bit) & 1; }
static inline void page_flag_set(struct page *page, int bit) { __atomic_fetch_or(&sp(page)->flags, 1ul << bit, __ATOMIC_RELAXED); }
static inline void page_flag_clear(struct page *page, int bit) { __atomic_fetch_and(&sp(page)->flags, ~(1ul << bit), __ATOMIC_RELAXED); }
static inline bool PageSlab(struct page *page) { return page_flag(page, SLAB_PG_SLAB); }
static inline bool SlubDebug(struct page *page) { return page_flag(page, SLAB_PG_DEBUG); }
static inline bool SlabFrozen(struct page *page) { return page_flag(page, SLAB_PG_FROZEN); }
static inline bool PageCompound(struct page *page) { return page_flag(page, SLAB_PG_HEAD) || page_flag(page, SLAB_PG_TAIL); }

static inline struct page *compound_head(struct page *page)
{
	if (page_flag(page, SLAB_PG_TAIL))
		return reinterpret_cast<struct page *>(sp(page)->slab);
	return page;
}
static inline unsigned int compound_order(struct page *page)
{
	if (!page_flag(page, SLAB_PG_HEAD))
		return 0;
	return (unsigned int)(unsigned long)sp(page)[1].lru.prev;
}
static inline struct page *virt_to_head_page(const void *x) { return compound_head(virt_to_page(x)); }

static inline void slab_lock(struct page *page) { bit_spin_lock(SLAB_PG_LOCKED, &sp(page)->flags); }
static inline void slab_unlock(struct page *page) { bit_spin_unlock(SLAB_PG_LOCKED, &sp(page)->flags); }
static inline int slab_trylock(struct page *page) { return bit_spin_trylock(SLAB_PG_LOCKED, &sp(page)->flags); }

static inline int oo_order(unsigned long oo) { return (int)(oo >> 16); }
static inline int oo_objects(unsigned long oo) { return (int)(oo & 0xffff); }

static inline void *get_freepointer(const struct kmem_cache *s, void *object)
{
	return *(void **)((char *)object + s->offset);
}
static inline void set_freepointer(const struct kmem_cache *s, void *object, void *fp)
{
	*(void **)((char *)object + s->offset) = fp;
}

// Debug tracking record, two per object (allocation, then free).
struct slab_track {
	unsigned long addr; // caller; 0: holds nothing
	int cpu;
	int pid;
	unsigned long when;
};
static_assert(sizeof(struct slab_track) == 24);
enum slab_track_item { TRACK_ALLOC, TRACK_FREE };

// Cache list and state (mm/slub.cpp).
extern struct list_head slab_caches;
// Guards the cache list, creation, merging and destruction; creation
// allocates under it, so it sleeps.
extern struct rwsem slab_caches_lock;
extern int slab_state;
extern int kmem_size;
extern int slub_min_order, slub_max_order, slub_min_objects, slub_nomerge;
extern unsigned long slub_debug;
extern const char *slub_debug_slabs;

int cache_line_size(void);
int cache_calculate_order(int size);
int cache_calculate_sizes(struct kmem_cache *s, int forced_order);
bool kmem_cache_open(struct kmem_cache *s, gfp_t gfp, const char *name, size_t size, size_t align,
		     unsigned long flags, void (*ctor)(void *));
void *slab_alloc(struct kmem_cache *s, gfp_t gfp, void *caller);
void slab_free(struct kmem_cache *s, struct page *page, void *x, void *caller);
void slub_flush_all_cpus(struct kmem_cache *s);
void discard_slab(struct kmem_cache *s, struct page *page);
[[nodiscard]] int slab_sysfs_add(struct kmem_cache *s);
[[nodiscard]] int slab_sysfs_alias(struct kmem_cache *s, const char *name);
void slab_sysfs_remove(struct kmem_cache *s);
// Queues the directories of caches flagged SLAB_SYSFS_DEFERRED.
void slab_sysfs_schedule_deferred(void);
// The directory name of a mergeable cache: ":", the flags that keep caches
// apart ("d" DMA, "a" reclaimable, "F" sanity checks) and "-" when there
// are any, then the slab size in seven digits. Returns its length.
#define SLAB_UNIQUE_ID_LEN 64
int slab_unique_id(const struct kmem_cache *s, char *buf, size_t size);
#ifdef QUARN_HOST
void slab_sysfs_reset(void); // forgets the names kept for the tree
#endif
// The cache directories' files (mm/slab_report.cpp).
const struct attribute_group *slab_attr_group(void);
bool slab_unmergeable(struct kmem_cache *s);
static inline struct kmem_cache_node *get_node(struct kmem_cache *s) { return &s->node; }

// General caches (mm/kmalloc.cpp).
#define KMALLOC_CACHES 13
extern struct kmem_cache kmalloc_caches[KMALLOC_CACHES];
extern struct kmem_cache *kmalloc_dma_caches[KMALLOC_CACHES];
int kmalloc_index(size_t size);
void kmalloc_caches_init(void);

// Debug checks and reports (mm/slub_debug.cpp).
void slab_mark_object(struct kmem_cache *s, void *object, int allocated);
void slab_setup_object_debug(struct kmem_cache *s, struct page *page, void *object);
int slab_debug_alloc_checks(struct kmem_cache *s, struct page *page, void *object, void *caller);
int slab_debug_free_checks(struct kmem_cache *s, struct page *page, void *object, void *caller);
int slab_check_slab(struct kmem_cache *s, struct page *page);
int slab_on_freelist(struct kmem_cache *s, struct page *page, void *search);
int slab_check_object(struct kmem_cache *s, struct page *page, void *object, int allocated);
int slab_pad_check(struct kmem_cache *s, struct page *page);
int slab_check_valid_pointer(struct kmem_cache *s, struct page *page, const void *object);
struct slab_track *slab_get_track(struct kmem_cache *s, void *object, enum slab_track_item alloc);
void slab_print_tracking(struct kmem_cache *s, void *object);
void slab_remove_full(struct kmem_cache *s, struct page *page);
// The zone counts of a slab's pages as they come (pages > 0) and go, the
// going ones also as reclaimed under a reclaim state (slab_pages.cpp).
void slab_pages_account(struct page *page, int reclaimable, int pages);
void slab_err(struct kmem_cache *s, struct page *page, const char *fmt, ...) __printf(3, 4);
#ifdef QUARN_HOST
void slab_reset_cpu_reserves(void);
#endif
