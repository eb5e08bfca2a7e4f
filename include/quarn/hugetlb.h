#pragma once
// Huge pages: pools of 2 MiB blocks mapped through huge-page files.
#include <quarn/compiler.h>

struct mm_struct;
struct vm_area_struct;

EXTERN_C_BEGIN
// A fault in a huge-page region: fault result bits.
int hugetlb_handle_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int write);
EXTERN_C_END
