#pragma once
// TLB flushes of an address space. One processor runs user spaces for
// now, so each flushes the local TLB when the space is the loaded one.
#include <quarn/compiler.h>

struct mm_struct;
struct vm_area_struct;

EXTERN_C_BEGIN
void flush_tlb_mm(struct mm_struct *mm);
void flush_tlb_page(struct vm_area_struct *vma, unsigned long addr);
void flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end);
EXTERN_C_END
