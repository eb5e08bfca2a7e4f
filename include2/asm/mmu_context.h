#pragma once
// Switching the address space on a context switch.
#include <quarn/compiler.h>

struct mm_struct;
struct task_struct;

// The per-CPU TLB state (pda mmu_state): the processor uses its active
// space, or only borrows it lazily for a kernel thread.
#define TLBSTATE_OK 1
#define TLBSTATE_LAZY 2

EXTERN_C_BEGIN
void switch_mm(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk);
void enter_lazy_tlb(struct mm_struct *mm, struct task_struct *tsk);
// The current task leaves mm: its user segment selectors name nothing.
void deactivate_mm(struct task_struct *tsk, struct mm_struct *mm);
EXTERN_C_END
