// Stand-ins for the routines of this folder that are not built yet. Each
// goes when its owner lands.
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/mm.h>
#include <quarn/memory.h>
#include <quarn/hugetlb.h>
#include <quarn/writeback.h>
#include <quarn/file.h>
#include "mmap_internal.h"
#include "page_alloc_internal.h"

EXTERN_C_BEGIN
// Huge pages: no pool.
unsigned long huge_pool_pages(void) { return 0; }

// Huge pages: no huge-page region can be made, so a fault there is a bus error.
int hugetlb_handle_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int write)
{
	return VM_FAULT_SIGBUS;
}
EXTERN_C_END
