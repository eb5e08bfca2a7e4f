// Stand-ins for what this folder does not build yet; the code that brings
// each owner deletes its stand-in here.
#include <asm/mmu_context.h>
#include <asm/pgtable.h>

extern "C" {

// Address-space switching: kernel threads only, all share one address space.
void switch_mm(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk) {}
// Address-space switching: no user address space to leave lazily.
void enter_lazy_tlb(struct mm_struct *mm, struct task_struct *tsk) {}
// Copies of the kernel's dynamic mappings: one address space, nothing to copy.
void sync_kernel_mappings(void) {}

} // extern "C"
