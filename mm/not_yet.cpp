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

#include <quarn/fs.h>
EXTERN_C_BEGIN
// The page cache's truncation: no inode caches pages yet, so nothing to drop.
void truncate_inode_pages(struct address_space *mapping, loff_t lstart) {}
// The page cache's invalidation: no pages cached yet, none dropped (0).
unsigned long invalidate_mapping_pages(struct address_space *mapping, unsigned long start, unsigned long end)
{
	return 0;
}
// The default backing device: a bare record until backing devices land.
struct backing_dev_info {
	unsigned long ra_pages;
} default_backing_dev_info;
EXTERN_C_END
