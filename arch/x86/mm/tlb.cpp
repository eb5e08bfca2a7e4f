// TLB flushes of user address spaces: this processor's TLB always (a test
// may have loaded a space by hand), then every other processor that may
// hold the space's translations; a lazy one leaves the space instead.
#include <quarn/mm.h>
#include <quarn/smp.h>
#include <asm/mmu_context.h>
#include <asm/pda.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

struct tlb_flush_request {
	struct mm_struct *mm;
	unsigned long addr; // ~0 for the whole space
};

// A processor only borrowing the space lazily leaves it rather than
// flush, so that it is not asked again.
static void flush_here(struct mm_struct *mm, unsigned long addr)
{
	if (read_pda(active_mm) == mm && read_pda(mmu_state) == TLBSTATE_LAZY) {
		leave_mm(smp_processor_id());
		return;
	}
	if (addr == ~0ul)
		__flush_tlb();
	else
		__flush_tlb_one(addr);
}

static void flush_tlb_func(void *info)
{
	auto *req = (struct tlb_flush_request *)info;
	if (read_pda(active_mm) == req->mm)
		flush_here(req->mm, req->addr);
}

static void flush_others(struct mm_struct *mm, unsigned long addr)
{
	cpumask_t others = mm->cpu_vm_mask;
	cpu_clear(smp_processor_id(), others);
	cpus_and(others, others, cpu_online_map);
	if (cpus_empty(others))
		return;
	struct tlb_flush_request req = {mm, addr};
	(void)smp_call_function_mask(others, flush_tlb_func, &req, 1); // online targets all answer
}

extern "C" void flush_tlb_mm(struct mm_struct *mm)
{
	flush_here(mm, ~0ul);
	flush_others(mm, ~0ul);
}

extern "C" void flush_tlb_page(struct vm_area_struct *vma, unsigned long addr)
{
	flush_here(vma->vm_mm, addr);
	flush_others(vma->vm_mm, addr);
}

extern "C" void flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	__flush_tlb();
	flush_others(vma->vm_mm, ~0ul);
}
