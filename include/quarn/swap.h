#pragma once
// Swap areas, the swap cache and the swap token. A swap entry names a slot
// of an area: the area number in bits 59-63, the slot below; 0 is no entry
// (slot 0 holds the header and is never handed out).
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/gfp.h>
#include <quarn/mm_types.h>
#include <quarn/memory.h>

struct file;
struct block_device;
struct sysinfo;
struct writeback_control;
struct vm_area_struct;
struct address_space;
struct super_block;

#define MAX_SWAPFILES 32
#define SWAPFILE_CLUSTER 256
#define SWAP_MAP_MAX 0x7fff
#define SWAP_MAP_BAD 0x8000
#define SWAP_FLAG_PREFER 0x8000
#define SWAP_FLAG_PRIO_MASK 0x7fff
#define SWAP_HEADER_MAX_BAD 637

// Area flags: in use, writable, plus one scanning step per task scanning it.
#define SWP_USED 1u
#define SWP_WRITEOK 2u
#define SWP_ACTIVE (SWP_USED | SWP_WRITEOK)
#define SWP_SCANNING 256u

static inline unsigned long swp_entry(unsigned int type, unsigned long offset)
{
	return (unsigned long)type << 59 | (offset & ((1ul << 59) - 1));
}
static inline unsigned int swp_type(unsigned long entry) { return (unsigned int)(entry >> 59); }
static inline unsigned long swp_offset(unsigned long entry) { return entry & ((1ul << 59) - 1); }
// In a page table: (offset << 8) | (type << 1), present and file bits clear.
static inline pte_t swp_entry_to_pte(unsigned long entry)
{
	return __pte(swp_offset(entry) << 8 | (unsigned long)swp_type(entry) << 1);
}
static inline unsigned long pte_to_swp_entry(pte_t pte)
{
	return swp_entry((unsigned int)(pte_val(pte) >> 1) & 31, pte_val(pte) >> 8);
}
static inline bool pte_is_swap(pte_t pte)
{
	return pte_val(pte) && !pte_present(pte) && !(pte_val(pte) & _PAGE_FILE);
}

struct swap_extent {
	struct list_head list;
	u64 first_slot, slot_count, first_disk_page;
};

struct swap_info;
// How one page reaches its disk page: started here, ended by
// swap_io_done(page, write, error), from any context. write is 0 for a
// read, else a write with the block layer's request bits (WRITE_SYNC).
struct swap_io_ops {
	int (*submit)(struct swap_info *si, void *data, u64 disk_page, struct page *page, int write);
};

struct swap_info {
	unsigned int flags;
	int priority;
	struct file *file;
	struct block_device *device;
	struct list_head extents;
	struct swap_extent *current_extent;
	unsigned int saved_block_size;
	u16 *slot_counts;
	unsigned int lowest_free, highest_free;
	unsigned int cluster_next, cluster_left;
	unsigned int good_pages;
	unsigned int max_slots;
	unsigned int used_slots;
	int next;
	// how the pages travel, and the device number the messages name
	const struct swap_io_ops *io;
	void *io_data;
	u32 dev;
};

// The swap header page: little-endian unless written byte-swapped.
struct swap_header {
	char bootbits[1024];
	u32 version;
	u32 last_page;
	u32 nr_badpages;
	char pad[500];
	u32 badpages[1];
};
static_assert(__builtin_offsetof(struct swap_header, badpages) == 1536);

EXTERN_C_BEGIN
extern long swap_pages_free, swap_pages_total;
extern int page_cluster;

unsigned long swap_slot_alloc(void);
int swap_slot_dup(unsigned long entry);
void swap_slot_free(unsigned long entry);
void swap_free_and_drop_cache(unsigned long entry);
struct swap_info *swap_entry_check(unsigned long entry);
void swap_entry_unlock(struct swap_info *si);
struct swap_info *swap_area_of(unsigned int type);
u64 swap_extent_map(struct swap_info *si, unsigned long slot);
int swap_readaround_range(unsigned long entry, unsigned long *first);
void swap_info_totals(struct sysinfo *val);
bool swap_page_exclusive(struct page *page);
int swap_exclusive_remove(struct page *page);
// The slot's count, 0 for a bad entry.
int swap_slot_count(unsigned long entry);

// The swap cache.
extern struct address_space swap_cache;
int swap_cache_add(struct page *page, unsigned long entry, gfp_t gfp);
void swap_cache_remove_locked(struct page *page);
void swap_cache_remove(struct page *page);
struct page *swap_cache_lookup(unsigned long entry);
struct page *swap_cache_read_async(unsigned long entry, gfp_t gfp, struct vm_area_struct *vma, unsigned long addr);
struct page *swapin_readaround(unsigned long entry, gfp_t gfp, struct vm_area_struct *vma, unsigned long addr);
int page_add_to_swap(struct page *page, gfp_t gfp);
void swap_cache_free_page(struct page *page);
void swap_cache_free_pages(struct page **pages, int nr);
void swap_cache_info_show(void);
unsigned long swap_cache_pages(void);
// The swap cache device's unplug: starts the queued I/O of the page's area.
struct backing_dev_info;
void swap_unplug(struct backing_dev_info *bdi, struct page *page);
// The mapping a page's I/O goes through: the swap cache for its pages
// (whose mapping field is unused), none for other anonymous pages.
struct address_space *page_mapping(struct page *page);
void swap_boot_setup(void);
// The node's reclaim thread, started once: 0, or -1 when it cannot be.
int kswapd_start(int nid);

// Swap I/O.
int swap_page_read(struct file *file, struct page *page);
int swap_page_write(struct page *page, struct writeback_control *wbc);
void swap_io_done(struct page *page, int write, int error);
// Areas on block devices and their files.
extern const struct swap_io_ops swap_bio_ops;
// A filesystem that moves swap pages itself names its super block here.
void swap_io_register(struct super_block *sb, const struct swap_io_ops *ops, void *data);

// The swap token.
void swap_token_grab(void);
void swap_token_grab_mm(struct mm_struct *mm);
void drop_swap_token(struct mm_struct *mm);
bool swap_token_held(struct mm_struct *mm);
extern struct mm_struct *swap_token_mm;

// swapon and swapoff of a kernel path.
long swap_on(const char *path, int flags);
long swap_off(const char *path);
// The same on an open file, which they take over; type from a record
// swap_record_alloc took.
long swap_on_file(int type, struct file *file, const char *path, int flags);
long swap_off_file(struct file *file);
int swap_record_alloc(void);

// tmpfs takes back a page whose entry one of its files holds: 1 when it
// took the locked page (unlocked and released then), 0 when none holds it.
int shmem_reclaim_swap_entry(unsigned long entry, struct page *page);

// Address spaces with swapped pages, under mmlist_lock.
extern spinlock_t mmlist_lock;
void swap_mm_listed(struct mm_struct *mm);

EXTERN_C_END
