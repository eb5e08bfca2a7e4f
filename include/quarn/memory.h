#pragma once
// User page tables and demand paging: walks and table allocation, the
// copy at fork, unmapping, driver insertions, page pinning and the fault
// resolution that the processor's fault entry calls. The gather and the
// unmapping entry points that the region code calls are in quarn/mm.h.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/mm_types.h>
#include <asm/pgtable.h>

struct mm_struct;
struct vm_area_struct;
struct task_struct;

// Software bits of last-level entries.
#define _PAGE_SPECIAL 0x200ul  // a raw frame: no page accounting
#define _PAGE_PROTNONE 0x080ul // not present for the processor, present for us
#define _PAGE_FILE 0x040ul     // not present: bits 12-45 hold a file page offset
// A table entry of a user table as it is installed.
#define _PAGE_TABLE_USER 0x067ul
// The frame field of a user entry (bits 12-45).
#define PTE_FRAME_MASK 0x3ffffffff000ul

// Follow flags of follow_user_page.
#define FOLL_WRITE 0x01
#define FOLL_TOUCH 0x02
#define FOLL_GET 0x04
#define FOLL_ANON 0x08
// The page every untouched private anonymous page reads as under
// FOLL_ANON, in the kernel image (its page record reserved, count one).
extern char empty_zero_page[4096];

// Pages a TLB gather queues before it flushes and frees them.
#define TLB_GATHER_PAGES 506

// A batch of unmapped pages waiting for one TLB flush. nr all ones: the
// pages are freed at once (one processor online).
struct mmu_gather {
	struct mm_struct *mm;
	unsigned int nr;
	bool need_flush;
	bool fullmm; // the whole space is being torn down
	struct page *pages[TLB_GATHER_PAGES];
};

// What an unmapping of a file range keeps (details of unmap_vma_list).
struct address_space;
struct zap_details {
	struct vm_area_struct *nonlinear_vma;
	struct address_space *check_mapping; // only its pages go; none: private copies too
	unsigned long first_index, last_index;
	spinlock_t *i_mmap_lock; // held by the caller: return early on a reschedule
	unsigned long truncate_count;
};

// The callbacks of page_table_walk; each is optional.
struct mm_walk {
	int (*pgd_entry)(pgd_t *pgd, unsigned long addr, unsigned long end, struct mm_walk *walk);
	int (*pud_entry)(pud_t *pud, unsigned long addr, unsigned long end, struct mm_walk *walk);
	int (*pmd_entry)(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk);
	int (*pte_entry)(pte_t *pte, unsigned long addr, unsigned long end, struct mm_walk *walk);
	int (*pte_hole)(unsigned long addr, unsigned long end, struct mm_walk *walk);
	struct mm_struct *mm;
	void *private_;
};

typedef int (*pte_fn_t)(pte_t *pte, struct page *table, unsigned long addr, void *data);

EXTERN_C_BEGIN
// Table allocation: 0 or -ENOMEM.
[[nodiscard]] int page_table_level_alloc(struct mm_struct *mm, pgd_t *pgd);
[[nodiscard]] int page_table_mid_alloc(struct mm_struct *mm, pud_t *pud);
[[nodiscard]] int pte_table_alloc(struct mm_struct *mm, pmd_t *pmd, unsigned long addr);
[[nodiscard]] int kernel_pte_table_alloc(pmd_t *pmd, unsigned long addr);
// A last-level table page: zeroed, its lock set up, counted as a
// page-table page; or null. The kernel's: zeroed only.
struct page *pte_page_alloc(struct mm_struct *mm, unsigned long addr);
pte_t *pte_page_alloc_kernel(struct mm_struct *mm, unsigned long addr);
// Entry updates that widen access (table lock held). set_access_flags
// stores entry and flushes addr only when it differs and dirty is set;
// whether it differed. test_clear_young clears the accessed bit and says
// whether it was set; clear_flush_young also flushes addr when it was.
int pte_set_access_flags(struct vm_area_struct *vma, unsigned long addr, pte_t *pte, pte_t entry, int dirty);
int pte_test_clear_young(struct vm_area_struct *vma, unsigned long addr, pte_t *pte);
int pte_clear_flush_young(struct vm_area_struct *vma, unsigned long addr, pte_t *pte);
// The entry of addr with its table lock held, missing levels allocated; or null.
pte_t *get_locked_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl);
// The last-level entry of addr, or null when a level is missing (no lock).
pte_t *mm_find_pte(struct mm_struct *mm, unsigned long addr, pmd_t **pmdp);
spinlock_t *pte_lockptr(pmd_t *pmd);
struct page *vma_normal_page(struct vm_area_struct *vma, unsigned long addr, pte_t pte);

[[nodiscard]] int copy_vma_page_tables(struct mm_struct *dst, struct mm_struct *src, struct vm_area_struct *vma);
unsigned long zap_page_range(struct vm_area_struct *vma, unsigned long addr, unsigned long size,
			     struct zap_details *details);
// Punches a hole [offset, end] (bytes, end included) in a file and its mappings.
struct inode;
[[nodiscard]] int vmtruncate_range(struct inode *inode, long offset, long end);
[[nodiscard]] int zap_vma_ptes(struct vm_area_struct *vma, unsigned long addr, unsigned long size);
void free_table_range(struct mmu_gather *tlb, unsigned long start, unsigned long end, unsigned long floor,
		      unsigned long ceiling);

[[nodiscard]] int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
				  unsigned long size, pgprot_t prot);
[[nodiscard]] int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page);
[[nodiscard]] int vm_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn);
[[nodiscard]] int vm_insert_mixed(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn);
[[nodiscard]] int remap_vmalloc_range(struct vm_area_struct *vma, void *addr, unsigned long pgoff);
[[nodiscard]] int apply_to_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn,
				      void *data);
[[nodiscard]] int page_table_walk(unsigned long start, unsigned long end, struct mm_walk *walk);

struct page *follow_user_page(struct vm_area_struct *vma, unsigned long addr, unsigned int flags);
[[nodiscard]] int get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start, int len,
				 int write, int force, struct page **pages, struct vm_area_struct **vmas);
// The current space's pages from start on: what the tables grant without
// locks, the rest through get_user_pages; the count pinned or an error.
[[nodiscard]] int get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages);
int task_access_memory(struct task_struct *tsk, unsigned long addr, void *buf, int len, int write);
// The access operation of VM_IO and VM_PFNMAP regions (no page records to pin).
int access_phys_mapping(struct vm_area_struct *vma, unsigned long addr, void *buf, int len, int write);

void report_bad_pgd(pgd_t *pgd, const char *file, int line);
void report_bad_pud(pud_t *pud, const char *file, int line);
void report_bad_pmd(pmd_t *pmd, const char *file, int line);

// Demand paging: result bits (VM_FAULT_*), 0 for success.
int mm_handle_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int write);
int do_file_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, pmd_t *pmd,
		  unsigned long pgoff, unsigned int flags, pte_t orig);
int write_protect_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, pte_t *pte,
			pmd_t *pmd, spinlock_t *ptl, pte_t orig);
// Whether a write may reuse an anonymous page outside the swap cache in place.
bool swap_page_exclusive(struct page *page);
EXTERN_C_END
