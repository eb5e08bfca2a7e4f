// Huge-page mappings: reservations per mapping, faults and copy-on-write,
// and what fork, munmap, mprotect and get_user_pages do with huge entries.
// A huge entry is a middle-level (2 MiB) or upper-level (1 GiB) entry with
// the large-page bit; the generic walkers never see them.
#include <quarn/hugetlb.h>
#include <quarn/bug.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/kernel.h>
#include <quarn/memory.h>
#include <quarn/mm.h>
#include <quarn/mman.h>
#include <quarn/mutex.h>
#include <quarn/pagemap.h>
#include <quarn/pagevec.h>
#include <quarn/printk.h>
#include <quarn/rmap.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <asm/string.h>
#include <asm/tlbflush.h>
#include "hugetlb_internal.h"

// Serialises every huge-page fault, so an index is never filled twice.
static DEFINE_MUTEX(huge_fault_mutex);

EXTERN_C_BEGIN

static struct hstate *inode_hstate(struct inode *inode)
{
	return ((struct hugetlbfs_sb_info *)inode->i_sb->s_fs_info)->hstate;
}

static struct hstate *vma_hstate(struct vm_area_struct *vma) { return inode_hstate(file_inode(vma->vm_file)); }

// --- Reservations of one mapping ---

static long file_index(struct hstate *h, struct vm_area_struct *vma, unsigned long addr)
{
	return (long)(((addr - vma->vm_start) >> (PAGE_SHIFT + h->order)) + (vma->vm_pgoff >> h->order));
}

static bool may_share(const struct vm_area_struct *vma) { return vma->vm_flags & VM_MAYSHARE; }

// A private mapping's map (null for shared ones and children).
static struct huge_resv_map *vma_resv_map(struct vm_area_struct *vma)
{
	if (may_share(vma))
		return nullptr;
	return (struct huge_resv_map *)((unsigned long)vma->vm_private_data & ~HPAGE_RESV_MASK);
}

static bool vma_resv_flag(struct vm_area_struct *vma, unsigned long flag)
{
	return !may_share(vma) && ((unsigned long)vma->vm_private_data & flag);
}

static void vma_set_resv_flag(struct vm_area_struct *vma, unsigned long flag)
{
	vma->vm_private_data = (void *)((unsigned long)vma->vm_private_data | flag);
}

static struct list_head *file_regions(struct inode *inode) { return &inode->i_mapping->private_list; }

static void resv_map_put(struct huge_resv_map *map)
{
	if (__atomic_sub_fetch(&map->refs, 1, __ATOMIC_ACQ_REL))
		return;
	(void)hugetlb_region_truncate(&map->regions, 0);
	kfree(map);
}

int hugetlb_reserve_range(struct inode *inode, long from, long to, struct vm_area_struct *vma)
{
	struct hstate *h = inode_hstate(inode);
	if (vma && (vma->vm_flags & VM_NORESERVE))
		return 0;
	struct huge_resv_map *map = nullptr;
	long chg;
	if (!vma || may_share(vma)) {
		chg = hugetlb_region_chg(file_regions(inode), from, to);
		if (chg < 0)
			return (int)chg;
	} else {
		map = (struct huge_resv_map *)kmalloc(sizeof(struct huge_resv_map), GFP_KERNEL);
		if (!map)
			return -ENOMEM;
		map->refs = 1;
		INIT_LIST_HEAD(&map->regions);
		chg = to - from;
	}
	int err = hugetlbfs_quota_take(inode->i_mapping, chg) ? -ENOSPC : 0;
	if (!err) {
		err = hugetlb_acct_pages(h, chg);
		if (err)
			hugetlbfs_quota_return(inode->i_mapping, chg);
	}
	if (err) {
		// The mapping is never made, so nothing would free its map.
		kfree(map);
		return err;
	}
	if (map)
		vma->vm_private_data = (void *)((unsigned long)map | HPAGE_RESV_OWNER);
	else
		(void)hugetlb_region_add(file_regions(inode), from, to);
	return 0;
}

void hugetlb_unreserve_range(struct inode *inode, long offset, long freed)
{
	struct hstate *h = inode_hstate(inode);
	long chg = hugetlb_region_truncate(file_regions(inode), offset);
	{
		spin_guard g(inode->i_lock);
		inode->i_blocks -= (u64)freed * (huge_page_size(h) / 512);
	}
	hugetlbfs_quota_return(inode->i_mapping, chg - freed);
	(void)hugetlb_acct_pages(h, -(chg - freed));
}

void hugetlb_clear_private_resv(struct vm_area_struct *vma)
{
	if (!may_share(vma))
		vma->vm_private_data = nullptr;
}

static void hugetlb_vm_open(struct vm_area_struct *vma)
{
	if (struct huge_resv_map *map = vma_resv_map(vma))
		__atomic_add_fetch(&map->refs, 1, __ATOMIC_ACQ_REL);
}

static void hugetlb_vm_close(struct vm_area_struct *vma)
{
	struct huge_resv_map *map = vma_resv_map(vma);
	if (!map)
		return;
	struct hstate *h = vma_hstate(vma);
	long start = file_index(h, vma, vma->vm_start);
	long end = file_index(h, vma, vma->vm_end);
	long reserve = (end - start) - hugetlb_region_count(&map->regions, start, end);
	resv_map_put(map);
	if (reserve > 0) {
		(void)hugetlb_acct_pages(h, -reserve);
		hugetlbfs_quota_return(vma->vm_file->f_mapping, reserve);
	}
}

// Faults reach hugetlb_handle_fault directly, never through a slot.
const struct vm_operations hugetlb_vm_ops = {
	.open = hugetlb_vm_open,
	.close = hugetlb_vm_close,
};

// How many reservations a fault at addr still needs: 0 when one is held.
static long needs_reservation(struct hstate *h, struct vm_area_struct *vma, unsigned long addr)
{
	long idx = file_index(h, vma, addr);
	if (may_share(vma))
		return hugetlb_region_chg(file_regions(file_inode(vma->vm_file)), idx, idx + 1);
	if (!vma_resv_flag(vma, HPAGE_RESV_OWNER))
		return 1;
	long err = hugetlb_region_chg(&vma_resv_map(vma)->regions, idx, idx + 1);
	return err < 0 ? err : 0;
}

static void commit_reservation(struct hstate *h, struct vm_area_struct *vma, unsigned long addr)
{
	long idx = file_index(h, vma, addr);
	if (may_share(vma))
		(void)hugetlb_region_add(file_regions(file_inode(vma->vm_file)), idx, idx + 1);
	else if (vma_resv_flag(vma, HPAGE_RESV_OWNER))
		(void)hugetlb_region_add(&vma_resv_map(vma)->regions, idx, idx + 1);
}

// A page for a fault at addr, count 1; -ENOSPC (quota), -ENOMEM (pool).
static struct page *alloc_page_for(struct vm_area_struct *vma, unsigned long addr, bool avoid_reserve)
{
	struct hstate *h = vma_hstate(vma);
	struct address_space *mapping = vma->vm_file->f_mapping;
	long chg = needs_reservation(h, vma, addr);
	if (chg < 0)
		return (struct page *)ERR_PTR(chg);
	if (chg && hugetlbfs_quota_take(mapping, chg))
		return (struct page *)ERR_PTR(-ENOSPC);
	bool has_reserves = may_share(vma) || vma_resv_flag(vma, HPAGE_RESV_OWNER);
	struct page *page =
		hugetlb_dequeue_for_fault(h, has_reserves, avoid_reserve, vma->vm_flags & VM_NORESERVE);
	if (!page) {
		page = hugetlb_alloc_surplus_page(h);
		if (!page) {
			hugetlbfs_quota_return(mapping, chg);
			return (struct page *)ERR_PTR(-ENOMEM);
		}
	}
	set_page_count(page, 1);
	set_page_private(page, (unsigned long)mapping);
	commit_reservation(h, vma, addr);
	return page;
}

// A quota refusal is a bus error; anything else is out of memory.
static int alloc_error_result(struct page *page)
{
	return PTR_ERR(page) == -ENOSPC ? VM_FAULT_SIGBUS : VM_FAULT_OOM;
}

// --- Entries ---

// The upper entry of addr, or null when the top level is missing.
static pud_t *upper_entry(struct mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = (pgd_t *)mm->pgd + pgd_index(addr);
	return pgd_present(*pgd) ? pud_offset(pgd, addr) : nullptr;
}

static u64 *hugetlb_pte_find(struct mm_struct *mm, unsigned long addr)
{
	pud_t *pud = upper_entry(mm, addr);
	if (!pud)
		return nullptr;
	if ((pud_val(*pud) & (_PAGE_PSE | _PAGE_PRESENT)) == (_PAGE_PSE | _PAGE_PRESENT))
		return &pud->pud;
	if (!pud_present(*pud))
		return nullptr;
	return &pmd_offset(pud, addr)->pmd;
}

// The middle table of svma's space that vma may use at addr as well: svma
// maps file page idx at the same slot of a 1 GiB block it covers whole,
// with the same flags but for locking.
static pmd_t *shareable_table(struct vm_area_struct *svma, struct vm_area_struct *vma, unsigned long addr,
			      unsigned long idx)
{
	unsigned long saddr = ((idx - svma->vm_pgoff) << PAGE_SHIFT) + svma->vm_start;
	unsigned long sbase = saddr & PUD_MASK;
	if (pmd_index(saddr) != pmd_index(addr) || (svma->vm_flags & ~VM_LOCKED) != (vma->vm_flags & ~VM_LOCKED))
		return nullptr;
	if (sbase < svma->vm_start || svma->vm_end - sbase < PUD_SIZE)
		return nullptr;
	pud_t *pud = upper_entry(svma->vm_mm, saddr);
	if (!pud)
		return nullptr;
	pud_t v = __pud(READ_ONCE(pud->pud));
	if (!pud_present(v) || pud_large(v))
		return nullptr;
	return pud_table(v);
}

// Another space mapping the same file range the same way may already hold
// the middle table of addr's block: vma's empty upper entry takes it, with
// a reference on the table's page.
static void share_middle_table(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, pud_t *pud)
{
	unsigned long base = addr & PUD_MASK;
	if (!(vma->vm_flags & VM_MAYSHARE) || !vma->vm_file || base < vma->vm_start || vma->vm_end - base < PUD_SIZE)
		return;
	unsigned long idx = ((addr - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	struct address_space *mapping = vma->vm_file->f_mapping;
	spin_guard mg(mapping->i_mmap_lock);
	struct prio_tree_iter iter;
	prio_tree_iter_init(&iter, &mapping->i_mmap, idx, idx);
	pmd_t *table = nullptr;
	for (struct vm_area_struct *svma = nullptr; !table && (svma = vma_prio_tree_iter_next(svma, &iter));)
		if (svma != vma)
			table = shareable_table(svma, vma, addr, idx);
	if (!table)
		return;
	// The tree lock keeps the holder from letting go meanwhile.
	struct page *table_page = virt_to_page(table);
	get_page(table_page);
	spin_guard g(mm->page_table_lock);
	if (pud_none(*pud))
		set_pud(pud, __pud(__pa(table) | _PAGE_TABLE));
	else
		put_page(table_page);
}

static u64 *hugetlb_pte_alloc(struct mm_struct *mm, unsigned long addr, unsigned long size)
{
	pgd_t *pgd = (pgd_t *)mm->pgd + pgd_index(addr);
	if (!pgd_present(*pgd) && page_table_level_alloc(mm, pgd) < 0)
		return nullptr;
	pud_t *pud = pud_offset(pgd, addr);
	if (size == PUD_SIZE)
		return &pud->pud;
	BUG_ON(size != PMD_SIZE);
	if (pud_none(*pud)) {
		struct vm_area_struct *vma = find_vma(mm, addr);
		if (vma && vma->vm_start <= addr)
			share_middle_table(mm, vma, addr, pud);
	}
	if (!pud_present(*pud) && page_table_mid_alloc(mm, pud) < 0)
		return nullptr;
	BUG_ON(pud_large(*pud));
	return &pmd_offset(pud, addr)->pmd;
}

// Page-table lock held. A middle table other spaces hold as well is not
// this space's to empty: its upper entry lets go of it instead, and *addr
// moves to the last huge page of the block. Returns 1 when it did.
static int hugetlb_pmd_unshare(struct mm_struct *mm, unsigned long *addr, u64 *e)
{
	pud_t *pud = upper_entry(mm, *addr);
	if (!pud || e == &pud->pud)
		return 0;
	struct page *table = virt_to_page(e);
	if (page_count(table) == 1)
		return 0;
	set_pud(pud, __pud(0));
	put_page(table);
	*addr = (*addr & PUD_MASK) + PUD_SIZE - PMD_SIZE;
	return 1;
}

// Whether e is still the entry of addr in this space's tables: a truncation
// may have let go of a shared table while a fault filled it.
static bool entry_still_ours(struct mm_struct *mm, unsigned long addr, u64 *e)
{
	pud_t *pud = upper_entry(mm, addr);
	if (!pud)
		return false;
	if (e == &pud->pud)
		return true;
	pud_t v = __pud(READ_ONCE(pud->pud));
	return pud_present(v) && !pud_large(v) && pud_table(v) + pmd_index(addr) == (pmd_t *)e;
}

static struct page *entry_page(u64 v) { return pfn_to_page((v & PTE_FRAME_MASK) >> PAGE_SHIFT); }

static u64 make_entry(struct vm_area_struct *vma, struct page *page, bool writable)
{
	u64 v = (page_to_pfn(page) << PAGE_SHIFT) | vma->vm_page_prot;
	if (writable)
		v |= _PAGE_RW | _PAGE_DIRTY;
	else
		v &= ~_PAGE_RW;
	return (v | _PAGE_ACCESSED | _PAGE_PSE) & __supported_pte_mask;
}

static u64 entry_exchange_clear(u64 *e) { return __atomic_exchange_n(e, 0ul, __ATOMIC_SEQ_CST); }

// Clears page by page with a reschedule point between, the big pages'
// records reached through their frame numbers.
static void clear_huge_page(struct page *page, struct hstate *h)
{
	unsigned long pfn = page_to_pfn(page);
	for (unsigned long i = 0; i < huge_pages_per_huge_page(h); i++) {
		cond_resched();
		clear_page(page_address(pfn_to_page(pfn + i)));
	}
}

static void copy_huge_page(struct page *dst, struct page *src, struct hstate *h)
{
	unsigned long d = page_to_pfn(dst), s = page_to_pfn(src);
	for (unsigned long i = 0; i < huge_pages_per_huge_page(h); i++) {
		cond_resched();
		copy_page(page_address(pfn_to_page(d + i)), page_address(pfn_to_page(s + i)));
	}
}

// --- Unmapping ---

void hugetlb_unmap_range_locked(struct vm_area_struct *vma, unsigned long start, unsigned long end,
				struct page *ref_page)
{
	struct mm_struct *mm = vma->vm_mm;
	WARN_ON(!(vma->vm_flags & VM_HUGETLB));
	struct hstate *h = vma_hstate(vma);
	unsigned long sz = huge_page_size(h);
	BUG_ON(start & ~h->mask);
	BUG_ON(end & ~h->mask);
	LIST_HEAD(pages);
	{
		spin_guard g(mm->page_table_lock);
		for (unsigned long addr = start; addr < end; addr += sz) {
			u64 *e = hugetlb_pte_find(mm, addr);
			if (!e || hugetlb_pmd_unshare(mm, &addr, e) || !READ_ONCE(*e))
				continue;
			if (ref_page) {
				if (entry_page(READ_ONCE(*e)) != ref_page)
					continue;
				// The owner keeps the page; this mapping's next touch
				// there is told why it failed.
				vma_set_resv_flag(vma, HPAGE_RESV_UNMAPPED);
			}
			u64 v = entry_exchange_clear(e);
			struct page *page = entry_page(v);
			if (v & _PAGE_DIRTY)
				SetPageDirty(page);
			list_add(&page->lru, &pages);
		}
	}
	flush_tlb_range(vma, start, end);
	struct page *page, *tmp;
	list_for_each_entry_safe(page, tmp, &pages, lru) {
		list_del(&page->lru);
		put_page(page);
	}
}

void hugetlb_unmap_range(struct vm_area_struct *vma, unsigned long start, unsigned long end, struct page *page)
{
	// A region whose mmap failed has lost its file and was never faulted.
	if (!vma->vm_file)
		return;
	struct address_space *mapping = vma->vm_file->f_mapping;
	spin_guard g(mapping->i_mmap_lock);
	hugetlb_unmap_range_locked(vma, start, end, page);
}

void hugetlb_file_unlink_vma(struct vm_area_struct *vma)
{
	if (!vma->vm_file)
		return;
	struct mm_struct *mm = vma->vm_mm;
	spin_guard mg(vma->vm_file->f_mapping->i_mmap_lock);
	// Out of the tree, the region's tables can gain no other holder; those
	// others hold already stay theirs, so the space frees only its own.
	bool unshared = false;
	{
		spin_guard g(mm->page_table_lock);
		for (unsigned long addr = vma->vm_start & PUD_MASK; addr < vma->vm_end; addr += PUD_SIZE) {
			unsigned long at = addr;
			if (u64 *e = hugetlb_pte_find(mm, at))
				unshared |= hugetlb_pmd_unshare(mm, &at, e);
		}
	}
	if (unshared)
		flush_tlb_range(vma, vma->vm_start, vma->vm_end);
	file_unlink_vma_locked(vma);
}

// The owner of a private reservation could not get a page for its
// copy-on-write: the other mappings of the page (children) lose it.
static void unmap_other_private(struct vm_area_struct *vma, struct page *page, unsigned long addr)
{
	struct hstate *h = vma_hstate(vma);
	addr &= h->mask;
	unsigned long pgoff = ((addr - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	struct address_space *mapping = file_inode(vma->vm_file)->i_mapping;
	spin_guard g(mapping->i_mmap_lock);
	struct prio_tree_iter iter;
	prio_tree_iter_init(&iter, &mapping->i_mmap, pgoff, pgoff);
	for (struct vm_area_struct *other = nullptr; (other = vma_prio_tree_iter_next(other, &iter));) {
		if (other == vma || vma_resv_flag(other, HPAGE_RESV_OWNER))
			continue;
		hugetlb_unmap_range_locked(other, addr, addr + huge_page_size(h), page);
	}
}

// --- Faults ---

// Page-table lock held on entry and exit; dropped to allocate and copy.
static int cow_page(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, u64 *e, u64 entry,
		    struct page *pagecache_page)
{
	struct hstate *h = vma_hstate(vma);
	struct page *old = entry_page(entry);
	for (;;) {
		if (page_count(old) == 1) {
			WRITE_ONCE(*e, entry | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED);
			flush_tlb_range(vma, addr & h->mask, (addr & h->mask) + huge_page_size(h));
			return 0;
		}
		bool outside = !may_share(vma) && vma_resv_flag(vma, HPAGE_RESV_OWNER) && old != pagecache_page;
		get_page(old);
		spin_unlock(&mm->page_table_lock);
		struct page *copy = alloc_page_for(vma, addr, outside);
		if (IS_ERR(copy)) {
			put_page(old);
			if (outside) {
				unmap_other_private(vma, old, addr);
				spin_lock(&mm->page_table_lock);
				if (READ_ONCE(*e) != entry)
					return 0;
				if (page_count(old) == 1)
					continue;
				// Still shared (a pin): give up as out of memory.
				return VM_FAULT_OOM;
			}
			spin_lock(&mm->page_table_lock);
			return alloc_error_result(copy);
		}
		copy_huge_page(copy, old, h);
		SetPageUptodate(copy);
		spin_lock(&mm->page_table_lock);
		if (READ_ONCE(*e) == entry) {
			(void)entry_exchange_clear(e);
			flush_tlb_range(vma, addr & h->mask, (addr & h->mask) + huge_page_size(h));
			WRITE_ONCE(*e, make_entry(vma, copy, true));
			copy = old; // the mapping's reference goes below
		}
		spin_unlock(&mm->page_table_lock);
		put_page(copy);
		put_page(old);
		spin_lock(&mm->page_table_lock);
		return 0;
	}
}

static int no_page_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, u64 *e, int write)
{
	if (vma_resv_flag(vma, HPAGE_RESV_UNMAPPED)) {
		printk(KERN_WARNING "PID %d killed due to inadequate hugepage pool\n", current->pid);
		return VM_FAULT_SIGBUS;
	}
	struct hstate *h = vma_hstate(vma);
	struct address_space *mapping = vma->vm_file->f_mapping;
	struct inode *inode = mapping->host;
	unsigned long idx = (unsigned long)file_index(h, vma, addr);
	struct page *page;
	for (;;) {
		page = find_lock_page(mapping, idx);
		if (page)
			break;
		if (idx >= (unsigned long)(inode->i_size >> (PAGE_SHIFT + h->order)))
			return VM_FAULT_SIGBUS;
		page = alloc_page_for(vma, addr, false);
		if (IS_ERR(page))
			return alloc_error_result(page);
		clear_huge_page(page, h);
		SetPageUptodate(page);
		__SetPageLocked(page);
		if (!may_share(vma))
			break;
		int err = add_to_page_cache_locked(page, mapping, idx, GFP_KERNEL);
		if (!err) {
			spin_guard g(inode->i_lock);
			inode->i_blocks += huge_page_size(h) / 512;
			break;
		}
		__ClearPageLocked(page);
		put_page(page);
		if (err != -EEXIST)
			return VM_FAULT_SIGBUS;
	}
	int ret = 0;
	if (write && !(vma->vm_flags & VM_SHARED) && needs_reservation(h, vma, addr) < 0) {
		ret = VM_FAULT_OOM;
		goto backout;
	}
	spin_lock(&mm->page_table_lock);
	if (idx >= (unsigned long)(inode->i_size >> (PAGE_SHIFT + h->order))) {
		spin_unlock(&mm->page_table_lock);
		ret = VM_FAULT_SIGBUS;
		goto backout;
	}
	if (READ_ONCE(*e) || !entry_still_ours(mm, addr, e)) {
		spin_unlock(&mm->page_table_lock);
		goto backout;
	}
	{
		u64 entry = make_entry(vma, page, (vma->vm_flags & (VM_WRITE | VM_SHARED)) == (VM_WRITE | VM_SHARED));
		WRITE_ONCE(*e, entry);
		if (write && !(vma->vm_flags & VM_SHARED))
			ret = cow_page(mm, vma, addr, e, entry, page);
	}
	spin_unlock(&mm->page_table_lock);
	unlock_page(page);
	return ret;
backout:
	unlock_page(page);
	put_page(page);
	return ret;
}

int hugetlb_handle_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int write)
{
	struct hstate *h = vma_hstate(vma);
	u64 *e = hugetlb_pte_alloc(mm, addr, huge_page_size(h));
	if (!e)
		return VM_FAULT_OOM;
	mutex_guard fault_guard(huge_fault_mutex);
	u64 entry = READ_ONCE(*e);
	if (!entry)
		return no_page_fault(mm, vma, addr, e, write);
	if (!write || (entry & _PAGE_RW))
		return 0;
	if (needs_reservation(h, vma, addr) < 0)
		return VM_FAULT_OOM;
	struct page *pagecache_page = nullptr;
	if (!may_share(vma))
		pagecache_page = find_lock_page(vma->vm_file->f_mapping, (unsigned long)file_index(h, vma, addr));
	int ret = 0;
	spin_lock(&mm->page_table_lock);
	if (READ_ONCE(*e) == entry && entry_still_ours(mm, addr, e))
		ret = cow_page(mm, vma, addr, e, entry, pagecache_page);
	spin_unlock(&mm->page_table_lock);
	if (pagecache_page) {
		unlock_page(pagecache_page);
		put_page(pagecache_page);
	}
	return ret;
}

// --- Fork, mprotect, get_user_pages ---

int hugetlb_copy_range(struct mm_struct *dst, struct mm_struct *src, struct vm_area_struct *vma)
{
	struct hstate *h = vma_hstate(vma);
	bool cow = (vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE;
	for (unsigned long addr = vma->vm_start; addr < vma->vm_end; addr += huge_page_size(h)) {
		u64 *s = hugetlb_pte_find(src, addr);
		if (!s)
			continue;
		u64 *d = hugetlb_pte_alloc(dst, addr, huge_page_size(h));
		if (!d)
			return -ENOMEM;
		// A table the copy shares, with the source or a third space, is
		// filled by faults alone: its entries are file pages.
		if (d == s || page_count(virt_to_page(d)) > 1)
			continue;
		spin_guard dg(dst->page_table_lock);
		spin_guard sg(src->page_table_lock);
		u64 v = READ_ONCE(*s);
		if (!v)
			continue;
		if (cow) {
			__atomic_fetch_and(s, ~_PAGE_RW, __ATOMIC_SEQ_CST);
			v &= ~_PAGE_RW;
		}
		get_page(entry_page(v));
		WRITE_ONCE(*d, v);
	}
	return 0;
}

void hugetlb_change_prot(struct vm_area_struct *vma, unsigned long start, unsigned long end, u64 prot)
{
	struct mm_struct *mm = vma->vm_mm;
	struct hstate *h = vma_hstate(vma);
	constexpr u64 keep = PTE_FRAME_MASK | _PAGE_PWT | _PAGE_PCD | _PAGE_ACCESSED | _PAGE_DIRTY | _PAGE_SPECIAL;
	spin_guard mg(vma->vm_file->f_mapping->i_mmap_lock);
	{
		spin_guard g(mm->page_table_lock);
		for (unsigned long addr = start & h->mask; addr < end; addr += huge_page_size(h)) {
			u64 *e = hugetlb_pte_find(mm, addr);
			if (!e || hugetlb_pmd_unshare(mm, &addr, e) || !READ_ONCE(*e))
				continue;
			u64 old = entry_exchange_clear(e);
			WRITE_ONCE(*e, (old & keep) | ((prot | _PAGE_PSE) & ~keep & __supported_pte_mask));
		}
	}
	// Before the tree lock goes: a table let go of stays alive, for
	// walkers on this space's processors, until the others can free it.
	flush_tlb_range(vma, start, end);
}

int hugetlb_follow_pages(struct mm_struct *mm, struct vm_area_struct *vma, struct page **pages,
			 struct vm_area_struct **vmas, unsigned long *position, int *length, int i, int write)
{
	struct hstate *h = vma_hstate(vma);
	unsigned long vaddr = *position;
	int remainder = *length;
	spin_lock(&mm->page_table_lock);
	while (vaddr < vma->vm_end && remainder) {
		u64 *e = hugetlb_pte_find(mm, vaddr & h->mask);
		u64 v = e ? READ_ONCE(*e) : 0;
		if (!v || (write && !(v & _PAGE_RW))) {
			spin_unlock(&mm->page_table_lock);
			int ret = hugetlb_handle_fault(mm, vma, vaddr, write);
			spin_lock(&mm->page_table_lock);
			if (!(ret & (VM_FAULT_OOM | VM_FAULT_SIGBUS)))
				continue;
			remainder = 0;
			if (!i)
				i = -EFAULT;
			break;
		}
		unsigned long base = page_to_pfn(entry_page(v & ~(huge_page_size(h) - 1)));
		unsigned long pfn_offset = (vaddr & ~h->mask) >> PAGE_SHIFT;
		do {
			if (pages) {
				pages[i] = pfn_to_page(base + pfn_offset);
				get_page(pages[i]);
			}
			if (vmas)
				vmas[i] = vma;
			vaddr += PAGE_SIZE;
			pfn_offset++;
			remainder--;
			i++;
		} while (remainder && vaddr < vma->vm_end && pfn_offset < huge_pages_per_huge_page(h));
	}
	spin_unlock(&mm->page_table_lock);
	*length = remainder;
	*position = vaddr;
	return i;
}

bool hugetlb_entry_present(struct vm_area_struct *vma, unsigned long addr)
{
	struct mm_struct *mm = vma->vm_mm;
	spin_guard g(mm->page_table_lock);
	u64 *e = hugetlb_pte_find(mm, addr & vma_hstate(vma)->mask);
	return e && READ_ONCE(*e);
}

// --- Where huge mappings go ---

unsigned long hugetlb_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
					unsigned long pgoff, unsigned long flags)
{
	struct hstate *h = inode_hstate(file_inode(file));
	unsigned long sz = huge_page_size(h);
	struct mm_struct *mm = current->mm;
	if (len & ~h->mask)
		return (unsigned long)-EINVAL;
	if (len > TASK_SIZE)
		return (unsigned long)-ENOMEM;
	if (flags & MAP_FIXED)
		return (addr & ~h->mask) ? (unsigned long)-EINVAL : addr;
	if (addr) {
		addr = (addr + sz - 1) & h->mask;
		struct vm_area_struct *vma = find_vma(mm, addr);
		if (TASK_SIZE - len >= addr && (!vma || addr + len <= vma->vm_start))
			return addr;
	}
	addr = (TASK_UNMAPPED_BASE + sz - 1) & h->mask;
	for (struct vm_area_struct *vma = find_vma(mm, addr);; vma = vma->vm_next) {
		if (TASK_SIZE - len < addr)
			return (unsigned long)-ENOMEM;
		if (!vma || addr + len <= vma->vm_start)
			return addr;
		addr = (vma->vm_end + sz - 1) & h->mask;
	}
}
EXTERN_C_END
