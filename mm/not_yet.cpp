// Stand-ins for the routines of this folder that are not built yet. Each
// goes when its owner lands.
#include <quarn/bug.h>
#include <quarn/prio_tree.h>

EXTERN_C_BEGIN
// The mappings' priority trees: no mapping exists yet, so a raw tree is a bug.
void vma_prio_tree_index(const struct prio_tree_node *node, unsigned long *radix,
			 unsigned long *heap)
{
	BUG();
}
EXTERN_C_END
