// Top-level page tables of address spaces. Every one is on a list so that
// changes to the kernel half reach them all. Also the entry updates that
// faults and reclaim make to the accessed and dirty bits.
#include <quarn/gfp.h>
#include <quarn/bug.h>
#include <quarn/list.h>
#include <quarn/memory.h>
#include <quarn/mm.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

// Under pgd_lock, through each directory page's lru link.
LIST_HEAD(pgd_list);

extern "C" pgd_t *page_directory_alloc(struct mm_struct *mm)
{
	// Only the user part is cleared: the kernel part is overwritten below.
	auto *pgd = (pgd_t *)__get_free_page(GFP_KERNEL);
	if (!pgd)
		return nullptr;
	memset(pgd, 0, KERNEL_PGD_INDEX * sizeof(pgd_t));
	irqsave_guard g(pgd_lock);
	// The kernel half is copied under the lock so that no update of the
	// reference directory falls between the copy and the listing.
	memcpy(pgd + KERNEL_PGD_INDEX, init_level4_pgt + KERNEL_PGD_INDEX,
	       (ARRAY_SIZE(init_level4_pgt) - KERNEL_PGD_INDEX) * sizeof(pgd_t));
	list_add(&virt_to_page(pgd)->lru, &pgd_list);
	return pgd;
}

extern "C" void page_directory_free(struct mm_struct *mm, pgd_t *pgd)
{
	{
		irqsave_guard g(pgd_lock);
		list_del(&virt_to_page(pgd)->lru);
	}
	free_page((unsigned long)pgd);
}

// A new top-level table of the vmalloc area is made in the reference
// directory only; address spaces made before it learn of it here (or on
// their first fault there).
extern "C" void vmalloc_sync_directories(void)
{
	for (unsigned long addr = VMALLOC_START & ~(PGDIR_SIZE - 1); addr <= VMALLOC_END; addr += PGDIR_SIZE) {
		const pgd_t ref = *pgd_offset_k(addr);
		if (pgd_none(ref))
			continue;
		irqsave_guard g(pgd_lock);
		for (struct list_head *p = pgd_list.next; p != &pgd_list; p = p->next) {
			pgd_t *pgd = (pgd_t *)page_address(list_entry(p, struct page, lru)) + pgd_index(addr);
			if (pgd_none(*pgd))
				set_pgd(pgd, ref);
			else
				BUG_ON(pgd_table(*pgd) != pgd_table(ref));
		}
	}
}

extern "C" void sync_kernel_mappings(void) { vmalloc_sync_directories(); }

extern "C" int pte_set_access_flags(struct vm_area_struct *vma, unsigned long addr, pte_t *pte, pte_t entry,
				    int dirty)
{
	const int changed = pte_val(*pte) != pte_val(entry);
	// The processor sets the accessed bit itself: only a new dirty or
	// writable entry is worth a store and a flush.
	if (changed && dirty) {
		set_pte(pte, entry);
		flush_tlb_page(vma, addr);
	}
	return changed;
}

extern "C" int pte_test_clear_young(struct vm_area_struct *, unsigned long, pte_t *pte)
{
	return (__atomic_fetch_and(&pte->pte, ~_PAGE_ACCESSED, __ATOMIC_SEQ_CST) & _PAGE_ACCESSED) != 0;
}

extern "C" int pte_clear_flush_young(struct vm_area_struct *vma, unsigned long addr, pte_t *pte)
{
	const int young = pte_test_clear_young(vma, addr, pte);
	if (young)
		flush_tlb_page(vma, addr);
	return young;
}
