// Top-level page tables of address spaces. Every one is on a list so that
// changes to the kernel half reach them all.
#include <quarn/gfp.h>
#include <quarn/list.h>
#include <quarn/mm.h>
#include <quarn/spinlock.h>
#include <asm/page.h>
#include <asm/pgtable.h>

// Under pgd_lock, through each directory page's lru link.
LIST_HEAD(pgd_list);

extern "C" pgd_t *page_directory_alloc(struct mm_struct *mm)
{
	auto *pgd = (pgd_t *)get_zeroed_page(GFP_KERNEL);
	if (!pgd)
		return nullptr;
	irqsave_guard g(pgd_lock);
	// The kernel half is copied under the lock so that no update of the
	// reference directory falls between the copy and the listing.
	for (unsigned int i = KERNEL_PGD_INDEX; i < 512; i++)
		pgd[i] = init_level4_pgt[i];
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
