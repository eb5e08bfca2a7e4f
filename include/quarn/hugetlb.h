#pragma once
// Huge pages: pools of 2 MiB (and 1 GiB) blocks mapped through huge-page
// files, their reservations and faults.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/fs.h>

struct mm_struct;
struct vm_area_struct;
struct inode;
struct file;
struct page;
struct address_space;
struct ctl_table;
struct kref;

#define HUGETLBFS_MAGIC 0x958458f6
#define HUGE_MAX_HSTATE 2
// The page allocator's largest block; pools above it are gigantic.
#define HUGE_MAX_BUDDY_ORDER 14

struct hstate {
	int next_nid;
	unsigned int order;
	unsigned long mask;
	// under huge_pool_lock:
	unsigned long max_huge_pages;
	unsigned long nr_huge_pages;
	unsigned long free_huge_pages;
	unsigned long resv_huge_pages;
	unsigned long surplus_huge_pages;
	unsigned long nr_overcommit_huge_pages;
	struct list_head hugepage_freelists[1];
	unsigned int nr_huge_pages_node[1];
	unsigned int free_huge_pages_node[1];
	unsigned int surplus_huge_pages_node[1];
	char name[32];
};

// One reserved range of huge-page indices: [from, to).
struct huge_region {
	struct list_head link;
	long from;
	long to;
};

// The reservations of a private mapping, shared by its splits.
struct huge_resv_map {
	int refs;
	struct list_head regions;
};

// Bits beside the map pointer in a private mapping's private word.
#define HPAGE_RESV_OWNER 0x1ul
#define HPAGE_RESV_UNMAPPED 0x2ul
#define HPAGE_RESV_MASK 0x3ul

// A hugetlbfs mount's limits; -1: none.
struct hugetlbfs_sb_info {
	spinlock_t stat_lock; // "&sbinfo->stat_lock"
	// under stat_lock:
	long max_blocks;
	long free_blocks;
	long max_inodes;
	long free_inodes;
	// constant after mount:
	struct hstate *hstate;
};

static inline unsigned long huge_page_size(const struct hstate *h) { return 4096ul << h->order; }
static inline unsigned long huge_pages_per_huge_page(const struct hstate *h) { return 1ul << h->order; }
static inline bool hstate_is_gigantic(const struct hstate *h) { return h->order > HUGE_MAX_BUDDY_ORDER; }

// Whether the file is a huge-page file: its mappings are charged to the
// pools, not to committed memory.
static inline bool is_file_hugepages(const struct file *file)
{
	return file && file->f_path.dentry && file->f_path.dentry->d_inode &&
	       file->f_path.dentry->d_inode->i_sb->s_magic == HUGETLBFS_MAGIC;
}

EXTERN_C_BEGIN
extern struct hstate hstates[HUGE_MAX_HSTATE];
extern unsigned int hugetlb_max_hstate;
extern unsigned long max_huge_pages;
extern unsigned long nr_overcommit_huge_pages;
extern int hugepages_treat_as_movable;
extern int sysctl_hugetlb_shm_group;

struct hstate *hugetlb_default_hstate(void);
// The pool of that page size, or null.
struct hstate *hugetlb_size_to_hstate(unsigned long size);

// Regions (huge-page indices).
[[nodiscard]] long hugetlb_region_chg(struct list_head *head, long f, long t);
long hugetlb_region_add(struct list_head *head, long f, long t);
long hugetlb_region_truncate(struct list_head *head, long end);
long hugetlb_region_count(struct list_head *head, long f, long t);

// Pools.
unsigned long hugetlb_set_pool_size(struct hstate *h, unsigned long count);
[[nodiscard]] int hugetlb_acct_pages(struct hstate *h, long delta);
void hugetlb_page_release(struct page *page);
unsigned long hugetlb_total_page_count(void);
int hugetlb_meminfo_lines(char *buf);
int hugetlb_node_meminfo_lines(int nid, char *buf);
void hugetlb_add_pool(unsigned int order);

// Reservations and the mapping hooks.
[[nodiscard]] int hugetlb_reserve_range(struct inode *inode, long from, long to, struct vm_area_struct *vma);
void hugetlb_unreserve_range(struct inode *inode, long offset, long freed);
void hugetlb_clear_private_resv(struct vm_area_struct *vma);
extern const struct vm_operations hugetlb_vm_ops;

// Faults and the walkers' hand-offs.
int hugetlb_handle_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int write);
[[nodiscard]] int hugetlb_copy_range(struct mm_struct *dst, struct mm_struct *src, struct vm_area_struct *vma);
void hugetlb_unmap_range(struct vm_area_struct *vma, unsigned long start, unsigned long end, struct page *page);
void hugetlb_unmap_range_locked(struct vm_area_struct *vma, unsigned long start, unsigned long end,
				struct page *page);
void hugetlb_change_prot(struct vm_area_struct *vma, unsigned long start, unsigned long end, u64 prot);
int hugetlb_follow_pages(struct mm_struct *mm, struct vm_area_struct *vma, struct page **pages,
			 struct vm_area_struct **vmas, unsigned long *position, int *length, int i, int write);
bool hugetlb_entry_present(struct vm_area_struct *vma, unsigned long addr);
// A huge region leaving its file, letting go of the middle tables other
// spaces share with it.
void hugetlb_file_unlink_vma(struct vm_area_struct *vma);
unsigned long hugetlb_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
					unsigned long pgoff, unsigned long flags);

// The sysctl handlers.
[[nodiscard]] int hugetlb_pool_sysctl(struct ctl_table *table, int write, struct file *filp, void *buffer,
				      size_t *lenp, long long *ppos);
[[nodiscard]] int hugetlb_overcommit_sysctl(struct ctl_table *table, int write, struct file *filp, void *buffer,
					    size_t *lenp, long long *ppos);
[[nodiscard]] int hugetlb_movable_sysctl(struct ctl_table *table, int write, struct file *filp, void *buffer,
					 size_t *lenp, long long *ppos);

// hugetlbfs: quota per mount, and the files of huge-page shared memory.
[[nodiscard]] int hugetlbfs_quota_take(struct address_space *mapping, long count);
void hugetlbfs_quota_return(struct address_space *mapping, long count);
struct file *hugetlbfs_file_create(const char *name, size_t size);
void hugetlbfs_exit(void);
EXTERN_C_END
