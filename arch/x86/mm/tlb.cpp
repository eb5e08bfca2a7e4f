// TLB flushes of user address spaces. One processor runs user spaces for
// now, so a flush touches the local TLB only; it flushes whether or not
// the space is loaded, which costs little and never misses a space that
// a test loaded by hand.
#include <quarn/mm.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

extern "C" void flush_tlb_mm(struct mm_struct *mm)
{
	__flush_tlb();
}

extern "C" void flush_tlb_page(struct vm_area_struct *vma, unsigned long addr)
{
	__flush_tlb_one(addr);
}

extern "C" void flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	__flush_tlb();
}
