#pragma once
// Reverse mapping: from a page to the page-table entries that map it,
// through the anon_vma of anonymous pages and the file mapping's tree.
// The anon_vma entry points are in quarn/mm.h.
#include <quarn/compiler.h>
#include <quarn/mm_types.h>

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
EXTERN_C_END

// An anonymous page's mapping word holds its anon_vma with bit 0 set.
#define PAGE_MAPPING_ANON 1ul
static inline bool page_is_anon(const struct page *page)
{
	return (unsigned long)page->mapping & PAGE_MAPPING_ANON;
}
