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
#include <generated/syscall_handlers.h>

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
// The page lock has no plain set or clear: it is taken with lock_page or
// trylock_page and released only by unlock_page, which wakes its waiters.
static inline bool PageLocked(const struct page *p) { return page_flag_test(p, PG_locked); }
static inline void __SetPageLocked(struct page *p) { __page_flag_set(p, PG_locked); }
// For a page nobody else can see yet.
static inline void __ClearPageLocked(struct page *p) { __page_flag_clear(p, PG_locked); }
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
static inline bool page_mapped(struct page *page) { return atomic_read(&page->mapcount) >= 0; }
static inline void reset_page_mapcount(struct page *page) { atomic_set(&page->mapcount, -1); }
static inline unsigned long page_private(const struct page *page) { return page->private_; }
static inline void set_page_private(struct page *page, unsigned long v) { page->private_ = v; }

EXTERN_C_BEGIN
void set_page_count(struct page *page, int count);
void __ClearPageReserved(struct page *page);

// The page allocator's core and its helpers.
struct page *__alloc_pages_internal(gfp_t gfp, unsigned int order, struct zonelist *zonelist, void *nodemask);
void page_block_split(struct page *page, unsigned int order);
void pcp_free_page_hot(struct page *page);
void pcp_free_page_cold(struct page *page);
void pcp_free_pages(struct page **pages, unsigned int nr, bool cold);
void pages_release_unlisted(struct page **pages, unsigned int nr);
unsigned int alloc_pages_bulk(gfp_t gfp, unsigned int nr, struct page **pages);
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
// Page frames up to the highest RAM address.
extern unsigned long num_physpages;

// The boot-time hand-over of all free memory and its summary line.
void memory_init_report(void);

struct sysinfo;
// The memory figures of the summary, in pages (mem_unit = the page size).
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

// Address spaces and their regions.
struct file;
struct task_struct;
struct mmu_gather;
struct zap_details;

// The user address limit and where bottom-up mappings start (a third of
// the limit, page-rounded). A 32-bit task stops two pages below 4 GiB,
// where its vDSO sits, or at 3 GiB with that personality bit.
#define TASK_SIZE_64 0x7ffffffff000ul
#define TASK_UNMAPPED_BASE_64 0x2aaaaaaab000ul
#define TASK_SIZE_32 0xffffe000ul
#define TASK_SIZE_32_3GB 0xc0000000ul
// The calling task's limit, by its width and personality.
EXTERN_C unsigned long current_task_size(void);
#define TASK_SIZE current_task_size()
#define TASK_UNMAPPED_BASE PAGE_ALIGN(TASK_SIZE / 3)
// The bottom-up window of MAP_32BIT requests.
#define MAP_32BIT_WINDOW_START 0x40000000ul
#define MAP_32BIT_WINDOW_END 0x80000000ul

// Protection bits of a new region's entries, by vm_flags & 0xf.
EXTERN_C const unsigned long protection_map[16];

// Tunables of user memory and the committed-page count.
EXTERN_C_BEGIN
extern int max_map_count;		 // vm.max_map_count
extern unsigned long mmap_min_addr;	 // vm.mmap_min_addr
extern int overcommit_memory;		 // vm.overcommit_memory: 0 heuristic, 1 always, 2 strict
extern int overcommit_ratio;		 // vm.overcommit_ratio, percent of RAM in strict mode
extern int legacy_va_layout;		 // vm.legacy_va_layout
extern int randomize_va_space;		 // kernel.randomize_va_space
extern atomic64_t vm_committed_space; // pages
EXTERN_C_END
#define OVERCOMMIT_GUESS 0
#define OVERCOMMIT_ALWAYS 1
#define OVERCOMMIT_NEVER 2
#define DEFAULT_MAX_MAP_COUNT 65536

EXTERN_C_BEGIN
// Lookup, under mmap_sem.
struct vm_area_struct *find_vma_and_prev(struct mm_struct *mm, unsigned long addr,
					 struct vm_area_struct **pprev);
struct vm_area_struct *find_vma_links(struct mm_struct *mm, unsigned long addr,
				      struct vm_area_struct **pprev, struct rb_node ***rb_link,
				      struct rb_node **rb_parent);
struct vm_area_struct *find_vma_extend(struct mm_struct *mm, unsigned long addr);
struct anon_vma *anon_vma_neighbour(struct vm_area_struct *vma);

// The region index, under mmap_sem held for writing.
[[nodiscard]] int insert_vma(struct mm_struct *mm, struct vm_area_struct *vma);
[[nodiscard]] int map_special_pages(struct mm_struct *mm, unsigned long addr, unsigned long len,
				    unsigned long vm_flags, struct page **pages);
[[nodiscard]] int vma_split(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr,
			    int new_below);
void vma_resize(struct vm_area_struct *vma, unsigned long start, unsigned long end, unsigned long pgoff,
		struct vm_area_struct *insert);
struct vm_area_struct *vma_try_merge(struct mm_struct *mm, struct vm_area_struct *prev, unsigned long addr,
				     unsigned long end, unsigned long vm_flags, struct anon_vma *anon_vma,
				     struct file *file, unsigned long pgoff);
void link_vma(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
	      struct rb_node **rb_link, struct rb_node *rb_parent);
struct vm_area_struct *vma_free_one(struct vm_area_struct *vma);
void mm_vm_stat_account(struct mm_struct *mm, unsigned long flags, struct file *file, long pages);
bool vma_needs_write_notify(struct vm_area_struct *vma);
void file_unlink_vma(struct vm_area_struct *vma);
void file_unlink_vma_locked(struct vm_area_struct *vma);
bool vm_limit_check(struct mm_struct *mm, unsigned long npages);
struct vm_area_struct *vma_copy_to(struct vm_area_struct **vmap, unsigned long addr, unsigned long len,
				   unsigned long pgoff);
[[nodiscard]] int stack_expand(struct vm_area_struct *vma, unsigned long address);
void mm_release_mappings(struct mm_struct *mm);
// The mapping flag bit that marks a file mapping locked by mm_lock_all
// (above the allocation mask and the write-error bits).
#define AS_MM_ALL_LOCKS 23
[[nodiscard]] int mm_lock_all(struct mm_struct *mm);
void mm_unlock_all(struct mm_struct *mm);
[[nodiscard]] int vm_commit_check(struct mm_struct *mm, long pages, int cap_sys_admin);
unsigned long vm_get_page_prot(unsigned long vm_flags);
struct vm_area_struct *gate_vma_of_task(struct task_struct *tsk);
int gate_area_contains(struct task_struct *tsk, unsigned long addr);
const char *arch_special_vma_name(struct vm_area_struct *vma);

// Mapping, unmapping and the heap, under mmap_sem held for writing.
unsigned long do_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
			    unsigned long flags, unsigned long pgoff);
unsigned long get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
				unsigned long flags);
unsigned long mmap_region_install(struct file *file, unsigned long addr, unsigned long len, unsigned long flags,
				  unsigned long vm_flags, unsigned long pgoff, int accountable);
[[nodiscard]] int do_munmap(struct mm_struct *mm, unsigned long start, unsigned long len);
void unmap_region_range(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
			unsigned long start, unsigned long end);
unsigned long do_brk(unsigned long addr, unsigned long len);
void pick_mmap_layout(struct mm_struct *mm);
void unmap_area_bottomup(struct mm_struct *mm, unsigned long addr);
void unmap_area_topdown(struct mm_struct *mm, unsigned long addr);
// The layout's two free-range searches.
unsigned long arch_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
				     unsigned long pgoff, unsigned long flags);
unsigned long arch_get_unmapped_area_topdown(struct file *file, unsigned long addr, unsigned long len,
					     unsigned long pgoff, unsigned long flags);

// The region control calls, and their per-region steps (under mmap_sem
// held for writing; *pprev ends as the region before what follows).
[[nodiscard]] int mprotect_apply(struct vm_area_struct *vma, struct vm_area_struct **pprev, unsigned long start,
				 unsigned long end, unsigned long new_flags);
[[nodiscard]] int mlock_apply(struct vm_area_struct *vma, struct vm_area_struct **pprev, unsigned long start,
			      unsigned long end, unsigned long new_flags);
int mlockall_apply(int flags);
unsigned long move_region_tables(struct vm_area_struct *vma, unsigned long old_addr, struct vm_area_struct *new_vma,
				 unsigned long new_addr, unsigned long len);
// Nonlinear file regions: the call, and its per-page step, which leaves
// a file entry for pgoff at addr (under mmap_sem held for writing).
[[nodiscard]] int install_file_pte(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr,
				   unsigned long pgoff);

// The record and its references (the process code releases users).
extern struct mm_struct init_mm;
void mmput(struct mm_struct *mm);
void __mmdrop(struct mm_struct *mm);
struct mm_struct *mm_alloc(void);
struct mm_struct *dup_mm(struct task_struct *tsk);
struct mm_struct *get_task_mm(struct task_struct *tsk);
void mm_release(struct task_struct *tsk, struct mm_struct *mm);
void exit_mm(struct task_struct *tsk);

// Page tables (unmapping, freeing, faulting in).
struct mmu_gather *tlb_gather_begin(struct mm_struct *mm, unsigned int full_mm);
void tlb_gather_finish(struct mmu_gather *tlb, unsigned long start, unsigned long end);
unsigned long unmap_vma_list(struct mmu_gather **tlbp, struct vm_area_struct *vma, unsigned long start,
			     unsigned long end, unsigned long *nr_accounted, struct zap_details *details);
void free_region_tables(struct mmu_gather **tlbp, struct vm_area_struct *vma, unsigned long floor,
			unsigned long ceiling);
[[nodiscard]] int fault_in_range(unsigned long start, unsigned long end);

// Reverse mapping of anonymous pages.
[[nodiscard]] int anon_vma_prepare(struct vm_area_struct *vma);
void anon_vma_link_locked(struct vm_area_struct *vma);
void anon_vma_merge_into(struct vm_area_struct *vma, struct vm_area_struct *next);
void anon_vma_unlink_vma(struct vm_area_struct *vma);

EXTERN_C_END

static inline unsigned long vma_pages(const struct vm_area_struct *vma)
{
	return (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
}

EXTERN_C_BEGIN
// Whether the caller may lock memory at all.
bool can_do_mlock(void);
struct user_struct;
// Locked System V and tmpfs memory, charged to its user within RLIMIT_MEMLOCK.
int shm_lock_user_pages(size_t size, struct user_struct *user);
void shm_unlock_user_pages(size_t size, struct user_struct *user);
// Turns a shared anonymous region into a mapping of a fresh shared-memory object.
[[nodiscard]] int shmem_zero_mapping_setup(struct vm_area_struct *vma);
// The region records' and address-space records' caches.
extern struct kmem_cache *vm_area_cachep;
extern struct kmem_cache *mm_cachep;
EXTERN_C_END

// A file's mappings: a range unmapped from every one of them, and
// truncation over them.
struct address_space;
struct inode;
EXTERN_C_BEGIN
void unmap_mapping_range(struct address_space *mapping, long holebegin, long holelen, int even_cows);
[[nodiscard]] int vmtruncate(struct inode *inode, long offset);

// What the region code needs of a mapped file: the mapping's i_mmap_lock
// around its region index; a region joining or leaving the mapping's
// priority tree (or its nonlinear list), taking or giving back its writer
// denial and shared-writable count.
void vma_file_mapping_lock(struct file *file);
void vma_file_mapping_unlock(struct file *file);
void vma_file_mapping_link(struct vm_area_struct *vma);
void vma_file_mapping_unlink(struct vm_area_struct *vma);
unsigned long vma_file_truncate_seq(struct file *file);
// Whether the file's backing device accounts dirty pages.
bool vma_file_accounts_dirty(struct file *file);
// mmap's checks on the file and the call of its mmap operation.
[[nodiscard]] int vma_file_mmap_checks(struct file *file, unsigned long flags, unsigned long prot,
				       unsigned long *vm_flags, int *accountable);
[[nodiscard]] int vma_file_mmap(struct file *file, struct vm_area_struct *vma);
// The file's own free-range search, or none.
unsigned long (*vma_file_get_unmapped_area(struct file *file))(struct file *, unsigned long, unsigned long,
							       unsigned long, unsigned long);
bool vma_file_noexec(struct file *file); // on a no-exec mount
[[nodiscard]] int vma_file_deny_write(struct file *file);
void vma_file_allow_write(struct file *file);
EXTERN_C_END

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
// Hung on a reclaiming task: the slab adds the pages it gives back while
// the shrinkers run, and reclaim counts them as freed.
struct reclaim_state {
	unsigned long reclaimed_slab;
};
EXTERN_C_BEGIN
// Frees up to nr pages from every zone, for a snapshot of memory: the
// pages freed.
unsigned long reclaim_all_memory(unsigned long nr);
void register_shrinker(struct shrinker *shrinker);
void unregister_shrinker(struct shrinker *shrinker);
unsigned long shrink_slab(unsigned long scanned, gfp_t gfp_mask, unsigned long lru_pages);
unsigned long shrink_slab_caches(unsigned long scanned, gfp_t gfp_mask, unsigned long lru_pages); // shrink_slab
// The memory report of the out-of-memory and allocation-failure paths.
void show_mem(void);
EXTERN_C_END
