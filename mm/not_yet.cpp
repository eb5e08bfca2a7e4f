// Stand-ins for the routines of this folder that are not built yet. Each
// goes when its owner lands.
#include <quarn/bug.h>
#include <quarn/prio_tree.h>
#include <quarn/mm.h>
#include <quarn/memory.h>
#include <quarn/rmap.h>
#include <quarn/hugetlb.h>
#include <quarn/writeback.h>
#include <quarn/slab.h>

EXTERN_C_BEGIN
// The mappings' priority trees: no mapping exists yet, so a raw tree is a bug.
void vma_prio_tree_index(const struct prio_tree_node *node, unsigned long *radix,
			 unsigned long *heap)
{
	BUG();
}
// The boot address space (its set-up at boot): a record no task uses yet.
struct mm_struct init_mm;
// Region lookup (the region code): a walk of the address-ordered list.
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr)
{
	for (struct vm_area_struct *vma = mm->vma_list; vma; vma = vma->vm_next)
		if (vma->vm_end > addr)
			return vma;
	return nullptr;
}
// Region lookup with stack growth (the region code): no growth, the region
// must contain the address.
struct vm_area_struct *find_vma_extend(struct mm_struct *mm, unsigned long addr)
{
	struct vm_area_struct *vma = find_vma(mm, addr);
	return vma && vma->vm_start <= addr ? vma : nullptr;
}
// Stack growth (the region code): the region moves down to the page of
// the address, without limit checks.
int stack_expand(struct vm_area_struct *vma, unsigned long address)
{
	address &= PAGE_MASK;
	vma->vm_mm->total_vm += (vma->vm_start - address) >> PAGE_SHIFT;
	vma->vm_pgoff -= (vma->vm_start - address) >> PAGE_SHIFT;
	vma->vm_start = address;
	return 0;
}
// Mapping counters by kind (the region code): only the total is kept.
void mm_vm_stat_account(struct mm_struct *mm, unsigned long flags, struct file *file, long pages) {}
// Committed-memory accounting (the region code): nothing is charged.
void vm_commit_account(long pages) {}
// The file mapping's tree (the region code): no region has a file yet.
void file_unlink_vma(struct vm_area_struct *vma) {}
// Tear-down of all regions (the region code): unmaps every region, frees
// the tables and the region records.
void mm_release_mappings(struct mm_struct *mm)
{
	unsigned long nr_accounted = 0;
	struct mmu_gather *tlb = tlb_gather_begin(mm, 1);
	unsigned long end = unmap_vma_list(&tlb, mm->vma_list, 0, ~0ul, &nr_accounted, nullptr);
	free_region_tables(&tlb, mm->vma_list, 0, 0);
	tlb_gather_finish(tlb, 0, end);
	for (struct vm_area_struct *vma = mm->vma_list, *next; vma; vma = next) {
		next = vma->vm_next;
		if (vma->vm_ops && vma->vm_ops->close)
			vma->vm_ops->close(vma);
		kmem_cache_free(vm_area_cachep, vma);
	}
	mm->vma_list = nullptr;
	mm->vma_tree = RB_ROOT;
	mm->map_count = 0;
}

// The anon_vma records (reverse mapping): every region shares one anchor
// and nothing walks it.
static struct anon_vma shared_anon_vma;
int anon_vma_prepare(struct vm_area_struct *vma)
{
	vma->anon_vma = &shared_anon_vma;
	return 0;
}
// The anon_vma records: nothing is linked.
void anon_vma_attach(struct vm_area_struct *vma) {}
// The anon_vma records: nothing is linked.
void anon_vma_unlink_vma(struct vm_area_struct *vma) {}
// Reverse mapping of a new anonymous page: the map count and the anchor only.
void page_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long addr)
{
	atomic_set(&page->mapcount, 0);
	page->mapping = (struct address_space *)((unsigned long)vma->anon_vma | PAGE_MAPPING_ANON);
	page->index = ((addr - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
}
// Reverse mapping: the map count only.
void page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long addr)
{
	if (atomic_inc_return(&page->mapcount) == 0)
		page_add_new_anon_rmap(page, vma, addr);
}
// Reverse mapping: the map count only.
void page_add_file_rmap(struct page *page) { atomic_inc(&page->mapcount); }
// Reverse mapping: the map count only.
void page_dup_rmap(struct page *page) { atomic_inc(&page->mapcount); }
// Reverse mapping: the map count only.
void page_remove_rmap(struct page *page, struct vm_area_struct *vma) { atomic_dec(&page->mapcount); }

// Page release (the LRU code): no page is on an LRU list, so the last
// reference frees it.
void put_page(struct page *page) { __free_page(page); }
// The LRU lists: pages are not queued.
void lru_add_active_deferred(struct page *page) {}
// Dirty pages (write-back): marked, never throttled.
void page_dirty_balance(struct page *page, int after_mkwrite) { SetPageDirty(page); }
// Huge pages: no huge-page region can be made, so a fault there is a bus error.
int hugetlb_handle_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int write)
{
	return VM_FAULT_SIGBUS;
}
EXTERN_C_END
