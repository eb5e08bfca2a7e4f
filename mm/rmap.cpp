// Reverse mapping, the index side: anon_vma records shared by the regions
// that may map one anonymous page and the file mappings' priority trees of
// regions. The page side (map counts, walks) is in rmap_walk.cpp.
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/list.h>
#include <quarn/mm.h>
#include <quarn/rmap.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/file.h>

static struct kmem_cache *anon_vma_cachep;

EXTERN_C_BEGIN
void anon_vma_ctor(void *object)
{
	auto *anon = (struct anon_vma *)object;
	__spin_lock_init(&anon->lock, "&anon_vma->lock", nullptr);
	INIT_LIST_HEAD(&anon->head);
}

// Freed only after a grace period: a page's mapping word may still point here
// for a reader that rechecks the map count under the lock.
void anon_vma_init(void)
{
	anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(struct anon_vma), 0,
					    SLAB_DESTROY_BY_RCU | SLAB_PANIC, anon_vma_ctor);
}

int anon_vma_prepare(struct vm_area_struct *vma)
{
	might_sleep();
	if (vma->anon_vma)
		return 0;
	struct anon_vma *anon = anon_vma_neighbour(vma), *fresh = nullptr;
	if (!anon) {
		fresh = anon = (struct anon_vma *)kmem_cache_alloc(anon_vma_cachep, GFP_KERNEL);
		if (!anon)
			return -ENOMEM;
	}
	struct mm_struct *mm = vma->vm_mm;
	spin_lock(&anon->lock);
	spin_lock(&mm->page_table_lock);
	if (!vma->anon_vma) {
		vma->anon_vma = anon;
		list_add_tail(&vma->anon_vma_node, &anon->head);
		fresh = nullptr;
	}
	spin_unlock(&mm->page_table_lock);
	spin_unlock(&anon->lock);
	if (fresh)
		kmem_cache_free(anon_vma_cachep, fresh);
	return 0;
}

void anon_vma_link_locked(struct vm_area_struct *vma)
{
	list_add_tail(&vma->anon_vma_node, &vma->anon_vma->head);
}

void anon_vma_attach(struct vm_area_struct *vma)
{
	struct anon_vma *anon = vma->anon_vma;
	if (!anon)
		return;
	spin_guard g(anon->lock);
	anon_vma_link_locked(vma);
}

void anon_vma_merge_into(struct vm_area_struct *vma, struct vm_area_struct *next)
{
	BUG_ON(vma->anon_vma != next->anon_vma);
	list_del(&next->anon_vma_node);
}

void anon_vma_unlink_vma(struct vm_area_struct *vma)
{
	struct anon_vma *anon = vma->anon_vma;
	if (!anon)
		return;
	bool empty;
	{
		spin_guard g(anon->lock);
		list_del(&vma->anon_vma_node);
		empty = list_empty(&anon->head);
	}
	if (empty)
		kmem_cache_free(anon_vma_cachep, anon);
}

unsigned long page_address_in_vma(struct page *page, struct vm_area_struct *vma)
{
	if (page_is_anon(page)) {
		if ((unsigned long)vma->anon_vma != ((unsigned long)page->mapping & ~PAGE_MAPPING_ANON))
			return (unsigned long)-EFAULT;
	} else if (!vma->vm_file || vma->vm_file->f_mapping != page->mapping) {
		return (unsigned long)-EFAULT;
	}
	return vma_page_address(page, vma);
}

unsigned long vma_page_address(struct page *page, struct vm_area_struct *vma)
{
	unsigned long addr = vma->vm_start + ((page->index - vma->vm_pgoff) << PAGE_SHIFT);
	if (page->index < vma->vm_pgoff || addr < vma->vm_start || addr >= vma->vm_end)
		return (unsigned long)-EFAULT;
	return addr;
}

// The priority trees. A region's shared link is its tree node while it is
// in the tree (parent set); regions with the same range hang off it in a
// list (parent clear), whose first member's head points back to it.
static struct vm_area_struct *tree_vma(struct prio_tree_node *node)
{
	return container_of((struct raw_prio_tree_node *)node, struct vm_area_struct, vm_shared_link.prio_tree_node);
}

void vma_prio_tree_index(const struct prio_tree_node *node, unsigned long *radix, unsigned long *heap)
{
	const struct vm_area_struct *vma = tree_vma((struct prio_tree_node *)node);
	*radix = vma->vm_pgoff;
	*heap = vma->vm_pgoff + ((vma->vm_end - vma->vm_start) >> PAGE_SHIFT) - 1;
}

void vma_prio_tree_link(struct vm_area_struct *vma, struct vm_area_struct *old)
{
	BUG_ON(vma->vm_pgoff != old->vm_pgoff || vma->vm_end - vma->vm_start != old->vm_end - old->vm_start);
	auto &set = vma->vm_shared_link.vm_set;
	auto &old_set = old->vm_shared_link.vm_set;
	set.head = nullptr;
	set.parent = nullptr;
	if (!old_set.parent) {
		list_add(&set.list, &old_set.list);
	} else if (old_set.head) {
		list_add_tail(&set.list, &old_set.head->vm_shared_link.vm_set.list);
	} else {
		INIT_LIST_HEAD(&set.list);
		set.head = old;
		old_set.head = vma;
	}
}

void vma_prio_tree_insert_region(struct vm_area_struct *vma, struct prio_tree_root *root)
{
	vma->vm_shared_link.vm_set.head = nullptr;
	auto *node = (struct prio_tree_node *)&vma->vm_shared_link.prio_tree_node;
	struct prio_tree_node *found = prio_tree_insert(root, node);
	if (found != node)
		vma_prio_tree_link(vma, tree_vma(found));
}

void vma_prio_tree_unlink(struct vm_area_struct *vma, struct prio_tree_root *root)
{
	auto &set = vma->vm_shared_link.vm_set;
	if (!set.head) {
		if (!set.parent)
			list_del_init(&set.list);
		else
			prio_tree_remove(root, (struct prio_tree_node *)&vma->vm_shared_link.prio_tree_node);
		return;
	}
	BUG_ON(set.head->vm_shared_link.vm_set.head != vma);
	if (set.parent) {
		// The list head takes this region's place in the tree, and the
		// next list member (read before the tree links overwrite the
		// list) becomes the list head.
		struct vm_area_struct *head = set.head;
		auto &hs = head->vm_shared_link.vm_set;
		struct vm_area_struct *next = nullptr;
		if (!list_empty(&hs.list)) {
			next = list_entry(hs.list.next, struct vm_area_struct, vm_shared_link.vm_set.list);
			list_del_init(&hs.list);
		}
		prio_tree_replace(root, (struct prio_tree_node *)&vma->vm_shared_link.prio_tree_node,
				  (struct prio_tree_node *)&head->vm_shared_link.prio_tree_node);
		hs.head = next;
		if (next)
			next->vm_shared_link.vm_set.head = head;
	} else {
		struct vm_area_struct *member = set.head;
		if (!list_empty(&set.list)) {
			struct vm_area_struct *next =
				list_entry(set.list.next, struct vm_area_struct, vm_shared_link.vm_set.list);
			list_del_init(&set.list);
			member->vm_shared_link.vm_set.head = next;
			next->vm_shared_link.vm_set.head = member;
		} else {
			member->vm_shared_link.vm_set.head = nullptr;
		}
	}
}

struct vm_area_struct *vma_prio_tree_iter_next(struct vm_area_struct *vma, struct prio_tree_iter *iter)
{
	if (vma) {
		auto &set = vma->vm_shared_link.vm_set;
		if (set.parent) {
			if (set.head)
				return set.head;
		} else {
			struct vm_area_struct *next =
				list_entry(set.list.next, struct vm_area_struct, vm_shared_link.vm_set.list);
			if (!next->vm_shared_link.vm_set.head)
				return next;
		}
	}
	struct prio_tree_node *node = prio_tree_next(iter);
	return node ? tree_vma(node) : nullptr;
}

void vma_file_mapping_link(struct vm_area_struct *vma)
{
	struct address_space *mapping = vma->vm_file->f_mapping;
	// Each executable mapping holds a writer denial for as long as it lasts.
	if (vma->vm_flags & VM_DENYWRITE)
		atomic_dec(&mapping->host->i_writecount);
	if (vma->vm_flags & VM_SHARED)
		mapping->shared_writable_maps++;
	if (vma->vm_flags & VM_NONLINEAR)
		list_add_tail(&vma->vm_shared_link.vm_set.list, &mapping->nonlinear_maps);
	else
		vma_prio_tree_insert_region(vma, &mapping->i_mmap);
}

void vma_file_mapping_unlink(struct vm_area_struct *vma)
{
	struct address_space *mapping = vma->vm_file->f_mapping;
	if (vma->vm_flags & VM_DENYWRITE)
		atomic_inc(&mapping->host->i_writecount);
	if (vma->vm_flags & VM_SHARED)
		mapping->shared_writable_maps--;
	if (vma->vm_flags & VM_NONLINEAR)
		list_del_init(&vma->vm_shared_link.vm_set.list);
	else
		vma_prio_tree_unlink(vma, &mapping->i_mmap);
}
EXTERN_C_END
