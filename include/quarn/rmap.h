#pragma once
// Reverse mapping: from a page to the page-table entries that map it,
// through the anon_vma of anonymous pages and the file mapping's tree.
// The anon_vma entry points are in quarn/mm.h.
#include <quarn/compiler.h>
#include <quarn/mm_types.h>
#include <quarn/prio_tree.h>
#include <quarn/spinlock.h>
#include <asm/pgtable.h>

struct vm_area_struct;

EXTERN_C_BEGIN
// A page that was never mapped.
void page_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long addr);
void page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long addr);
void page_add_file_rmap(struct page *page);
// One more mapping of a page that is already mapped (fork's copy).
void page_dup_rmap(struct page *page);
void page_remove_rmap(struct page *page, struct vm_area_struct *vma);
// Links a copied region to the anon_vma of the region it was copied from.
void anon_vma_attach(struct vm_area_struct *vma);
void anon_vma_ctor(void *object);
void anon_vma_init(void);

// The page's address in the region, or -EFAULT when it is not mapped there.
unsigned long page_address_in_vma(struct page *page, struct vm_area_struct *vma);
// The same from the index alone, for a region already known to hold the page.
unsigned long vma_page_address(struct page *page, struct vm_area_struct *vma);

// Regions of a file mapping's tree; the caller holds its i_mmap_lock.
void vma_prio_tree_insert_region(struct vm_area_struct *vma, struct prio_tree_root *root);
// vma joins old, which has the same range and is in the tree or its list.
void vma_prio_tree_link(struct vm_area_struct *vma, struct vm_area_struct *old);
void vma_prio_tree_unlink(struct vm_area_struct *vma, struct prio_tree_root *root);
// Every region overlapping the iterator's range, sharers included; start
// with none.
struct vm_area_struct *vma_prio_tree_iter_next(struct vm_area_struct *vma, struct prio_tree_iter *iter);

// The entry mapping page at addr in mm, with its table lock held in *ptl;
// without sync a non-present entry is turned away before locking.
pte_t *page_entry_lookup(struct page *page, struct mm_struct *mm, unsigned long addr, spinlock_t **ptl, int sync);
struct anon_vma *page_lock_anon_vma(struct page *page);
void page_unlock_anon_vma(struct anon_vma *anon_vma);
// How many mappings used the page since the last call; clears the bits.
int page_referenced(struct page *page, int is_locked);
// The page is locked. SWAP_SUCCESS when no mapping is left.
int try_to_unmap(struct page *page, int migration);
// Write-protects and cleans every shared mapping of a locked page: the
// number of entries cleaned.
int page_mkclean(struct page *page);
EXTERN_C_END

#define SWAP_SUCCESS 0
#define SWAP_AGAIN 1
#define SWAP_FAIL 2

// An anonymous page's mapping word holds its anon_vma with bit 0 set.
#define PAGE_MAPPING_ANON 1ul
static inline bool page_is_anon(const struct page *page)
{
	return (unsigned long)page->mapping & PAGE_MAPPING_ANON;
}
