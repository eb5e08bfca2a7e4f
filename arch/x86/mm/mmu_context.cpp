// Address-space switching on this processor, and the lazy-TLB state.
#include <quarn/cpumask.h>
#include <quarn/mm.h>
#include <asm/mmu_context.h>
#include <asm/ldt.h>
#include <asm/page.h>
#include <asm/pda.h>
#include <asm/traps.h>

static inline void load_page_directory(pgd_t *pgd)
{
	__asm__ __volatile__("mov %0, %%cr3" : : "r"(__pa(pgd)) : "memory");
}

// The local descriptor table comes with the address space; most have
// none, and LDTR stays 0 between two such.
extern "C" void switch_mm(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk)
{
	int cpu = smp_processor_id();
	if (prev != next) {
		if (prev)
			cpu_clear(cpu, prev->cpu_vm_mask);
		write_pda(mmu_state, (short)TLBSTATE_OK);
		write_pda(active_mm, next);
		cpu_set(cpu, next->cpu_vm_mask);
		load_page_directory(next->pgd);
		if (unlikely(prev ? prev->context.ldt != next->context.ldt : next->context.ldt_size))
			load_ldt_register(&next->context);
		return;
	}
	write_pda(mmu_state, (short)TLBSTATE_OK);
	// Flush IPIs skip a processor outside the mask, so one that left it
	// while lazy may hold stale entries: reload.
	if (!cpu_test_and_set(cpu, next->cpu_vm_mask))
		load_page_directory(next->pgd);
}

extern "C" void enter_lazy_tlb(struct mm_struct *mm, struct task_struct *tsk)
{
	if (read_pda(mmu_state) == TLBSTATE_OK)
		write_pda(mmu_state, (short)TLBSTATE_LAZY);
}

// A selector of the old program's descriptor tables must not be loaded
// again once those tables are gone.
extern "C" void deactivate_mm(struct task_struct *tsk, struct mm_struct *mm)
{
	native_load_gs_index(0);
	__asm__ __volatile__("movl %0, %%fs" : : "r"(0));
}
