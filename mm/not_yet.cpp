// Stand-ins for the routines of this folder that are not built yet. Each
// goes when its owner lands.
#include <quarn/bug.h>
#include <quarn/prio_tree.h>
#include <quarn/mm.h>

EXTERN_C_BEGIN
// The mappings' priority trees: no mapping exists yet, so a raw tree is a bug.
void vma_prio_tree_index(const struct prio_tree_node *node, unsigned long *radix,
			 unsigned long *heap)
{
	BUG();
}
// Address spaces and their mappings: none exist yet, so no address is mapped.
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr) { return nullptr; }
EXTERN_C_END
