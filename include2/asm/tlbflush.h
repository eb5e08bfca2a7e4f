#pragma once
// TLB flushes of an address space: the local TLB and every processor in
// the space's mask.
#include <quarn/compiler.h>

struct mm_struct;
struct vm_area_struct;

EXTERN_C_BEGIN
void flush_tlb_mm(struct mm_struct *mm);
void flush_tlb_page(struct vm_area_struct *vma, unsigned long addr);
void flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end);
// On a lazy processor only: out of its borrowed space's mask, onto the
// kernel's tables.
void leave_mm(int cpu);
EXTERN_C_END
