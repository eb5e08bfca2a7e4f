// Stand-ins for the memory-management routines of this folder that are not
// built yet. Each goes when its owner lands.
#include <quarn/extable.h>
#include <quarn/printk.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/mmu_context.h>

EXTERN_C_BEGIN
// The fault handler: a kernel fault is covered by a fixup or is an oops.
void page_fault_handler(struct entry_regs *regs, long error_code)
{
	if (!user_mode(regs) && apply_exception_fixup(regs))
		return;
	printk(KERN_ALERT "page fault at %016lx\n", read_cr2());
	die("page fault", regs, error_code);
}

// Address-space switching: kernel threads only, all share one address space.
void switch_mm(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk) {}
// Address-space switching: no user address space to leave lazily.
void enter_lazy_tlb(struct mm_struct *mm, struct task_struct *tsk) {}
// Copies of the kernel's dynamic mappings: one address space, nothing to copy.
void sync_kernel_mappings(void) {}

EXTERN_C_END
