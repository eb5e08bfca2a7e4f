// Stand-ins for the memory-management routines of this folder that are not
// built yet. Each goes when its owner lands.
#include <quarn/extable.h>
#include <quarn/printk.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/mmu_context.h>
#include <asm/fault.h>
#include <quarn/mm.h>
#include <quarn/string.h>

EXTERN_C_BEGIN
// Fault signals: every task shares one signal record until the process
// code gives each its own, so a forced fatal signal would end them all;
// the fault state is recorded and no signal is sent.
void send_fault_signal(int sig, int code, unsigned long addr, struct task_struct *tsk) {}

// Address-space switching: kernel threads only, all share one address space.
void switch_mm(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk) {}
// Address-space switching: no user address space to leave lazily.
void enter_lazy_tlb(struct mm_struct *mm, struct task_struct *tsk) {}
// Top-level tables of address spaces (the directory list): a zeroed page
// with the kernel half copied, on no list.
pgd_t *page_directory_alloc(struct mm_struct *mm)
{
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	if (!page)
		return nullptr;
	pgd_t *pgd = (pgd_t *)page_address(page);
	memcpy(pgd + KERNEL_PGD_INDEX, init_level4_pgt + KERNEL_PGD_INDEX,
	       (512 - KERNEL_PGD_INDEX) * sizeof(pgd_t));
	return pgd;
}
// Top-level tables of address spaces: on no list, so only freed.
void page_directory_free(struct mm_struct *mm, pgd_t *pgd) { __free_page(virt_to_page(pgd)); }
// Copies of the kernel's dynamic mappings: one address space, nothing to copy.
void sync_kernel_mappings(void) {}

EXTERN_C_END
