// Reverse mapping, the page side: map counts, and the walks from a page to
// the entries that map it, for ageing, unmapping and cleaning.
#include <quarn/bug.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/kallsyms.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/vmstat.h>
#include <quarn/memory.h>
#include <quarn/mm.h>
#include <quarn/pagemap.h>
#include <quarn/pagevec.h>
#include <quarn/rcupdate.h>
#include <quarn/rmap.h>
#include <quarn/sched.h>
#include <quarn/spinlock.h>
#include <quarn/swap.h>
#include <quarn/export.h>
#include <asm/tlbflush.h>

// Keeps page map counts and mapping words in step with page table entries, and uses them to find
// those entries again. An anonymous page leads through its tagged mapping word to an anon_vma's
// list of regions, a file page to its address space's priority tree; each region yields an
// address, which page_entry_lookup turns into a locked entry. Anonymous walks hold the anon_vma
// lock and file walks i_mmap_lock, with page table locks taken inside. Unmapping and cleaning also
// need the page lock.
EXTERN_C_BEGIN
static void anon_rmap_set(struct page *page, struct vm_area_struct *vma, unsigned long addr)
{
	// The tag bit tells an anon_vma pointer from an address space; page_lock_anon_vma masks it off
	// again.
	page->mapping = (struct address_space *)((unsigned long)vma->anon_vma | PAGE_MAPPING_ANON);
	// The inverse of vma_page_address: two pages past vm_start with vm_pgoff 5 gives index 7.
	page->index = ((addr - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	__inc_zone_page_state(page, NR_ANON_PAGES);
}

void page_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long addr)
{
	BUG_ON(addr < vma->vm_start || addr >= vma->vm_end);
	// The count is stored one below the number of mappings, so 0 means mapped once. The plain
	// store overwrites any earlier count, so the page must not be mapped yet.
	atomic_set(&page->mapcount, 0);
	anon_rmap_set(page, vma, addr);
}

void page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long addr)
{
	// Only the step from -1 to 0 is a first mapping; later mappers leave the mapping word, index
	// and statistic alone.
	if (atomic_inc_return(&page->mapcount) == 0)
		anon_rmap_set(page, vma, addr);
}

void page_add_file_rmap(struct page *page)
{
	if (atomic_inc_return(&page->mapcount) == 0)
		__inc_zone_page_state(page, NR_FILE_MAPPED);
}

void page_dup_rmap(struct page *page) { atomic_inc(&page->mapcount); }

static void mapcount_went_negative(struct page *page, struct vm_area_struct *vma)
{
	printk(KERN_EMERG "Eeek! page_mapcount(page) went negative! (%d)\n", page_mapcount(page));
	printk(KERN_EMERG "  page pfn = %lx\n", page_to_pfn(page));
	printk(KERN_EMERG "  page->flags = %lx\n", page->flags);
	printk(KERN_EMERG "  page->count = %x\n", page_count(page));
	printk(KERN_EMERG "  page->mapping = %p\n", (void *)page->mapping);
	if (vma && vma->vm_ops) {
		print_symbol(KERN_EMERG "  vma->vm_ops = %s\n", (unsigned long)vma->vm_ops);
		if (vma->vm_ops->fault)
			print_symbol(KERN_EMERG "  vma->vm_ops->fault = %s\n", (unsigned long)vma->vm_ops->fault);
	}
	if (vma && vma->vm_file && vma->vm_file->f_op && vma->vm_file->f_op->mmap)
		print_symbol(KERN_EMERG "  vma->vm_file->f_op->mmap = %s\n", (unsigned long)vma->vm_file->f_op->mmap);
	BUG();
}

void page_remove_rmap(struct page *page, struct vm_area_struct *vma)
{
	// Going from 1 to 0 leaves a mapping and returns here; going from 0 to -1 removes the last
	// one.
	if (!atomic_add_negative(-1, &page->mapcount))
		return;
	if (page_mapcount(page) < 0)
		mapcount_went_negative(page, vma);
	// The mapping word outlives the last mapping, so it can still choose the counter here, and
	// page_lock_anon_vma has to test the map count as well.
	__dec_zone_page_state(page, page_is_anon(page) ? NR_ANON_PAGES : NR_FILE_MAPPED);
}

// The anon_vma's memory outlives a free by a grace period, so reading it
// from the page is safe under the read lock; the map count is rechecked
// under its own lock by the walks.
struct anon_vma *page_lock_anon_vma(struct page *page)
{
	// Entered before the word is read, or the anon_vma's memory could go away before spin_lock. On
	// success both locks stay held until page_unlock_anon_vma.
	rcu_read_lock();
	unsigned long word = (unsigned long)READ_ONCE(page->mapping);
	if (!(word & PAGE_MAPPING_ANON) || !page_mapped(page)) {
		rcu_read_unlock();
		return nullptr;
	}
	auto *anon = (struct anon_vma *)(word & ~PAGE_MAPPING_ANON);
	spin_lock(&anon->lock);
	return anon;
}

void page_unlock_anon_vma(struct anon_vma *anon_vma)
{
	// The spinlock lies inside the anon_vma, so it is released while the read lock still keeps
	// that memory.
	spin_unlock(&anon_vma->lock);
	rcu_read_unlock();
}

// Returns the entry mapping the page at addr with its table lock held and stored in *ptl, or null
// with no lock held. Comparing the frame under the lock rejects regions that cover the index but
// hold another page there, such as a private copy.
pte_t *page_entry_lookup(struct page *page, struct mm_struct *mm, unsigned long addr, spinlock_t **ptl, int sync)
{
	pmd_t *pmd;
	pte_t *pte = mm_find_pte(mm, addr, &pmd);
	if (!pte || pmd_large(*pmd))
		return nullptr;
	// An unlocked glance may catch an entry that is empty for a moment while being rewritten, as
	// in mkclean_file. Callers that must not miss one pass sync and wait for the lock.
	if (!sync && !pte_present(*pte))
		return nullptr;
	spinlock_t *lock = pte_lockptr(pmd);
	spin_lock(lock);
	if (pte_present(*pte) && pte_pfn(*pte) == page_to_pfn(page)) {
		*ptl = lock;
		return pte;
	}
	spin_unlock(lock);
	return nullptr;
}
EXTERN_C_END

namespace {

// Whether this region used the page; *left counts the mappings not yet seen.
int referenced_in_vma(struct page *page, struct vm_area_struct *vma, unsigned int *left)
{
	unsigned long addr = vma_page_address(page, vma);
	if (IS_ERR_VALUE(addr))
		return 0;
	struct mm_struct *mm = vma->vm_mm;
	spinlock_t *ptl;
	pte_t *pte = page_entry_lookup(page, mm, addr, &ptl, 0);
	if (!pte)
		return 0;
	int referenced = 0;
	if (vma->vm_flags & VM_LOCKED) {
		*left = 1; // a locked mapping ends the walk
		referenced = 1;
	} else if (pte_clear_flush_young(vma, addr, pte)) {
		referenced = 1;
	}
	// The space swapping in now keeps its pages while its fault runs.
	if (mm != current->mm && swap_token_held(mm) && rwsem_is_locked(&mm->mmap_sem))
		referenced++;
	(*left)--;
	spin_unlock(ptl);
	return referenced;
}

int referenced_anon(struct page *page)
{
	struct anon_vma *anon = page_lock_anon_vma(page);
	if (!anon)
		return 0;
	int referenced = 0;
	// Falls by one for each entry found, so a page mapped twice ends the walk at its second entry.
	unsigned int left = page_mapcount(page);
	struct vm_area_struct *vma;
	list_for_each_entry(vma, &anon->head, anon_vma_node) {
		referenced += referenced_in_vma(page, vma, &left);
		if (!left)
			break;
	}
	page_unlock_anon_vma(anon);
	return referenced;
}

int referenced_file(struct page *page)
{
	struct address_space *mapping = page->mapping;
	BUG_ON(PageSwapCache(page));
	int referenced = 0;
	unsigned int left = page_mapcount(page);
	spin_guard g(mapping->i_mmap_lock);
	struct prio_tree_iter iter;
	// Asks for the regions covering this one index; nonlinear regions are not in the tree.
	prio_tree_iter_init(&iter, &mapping->i_mmap, page->index, page->index);
	for (struct vm_area_struct *vma = nullptr; (vma = vma_prio_tree_iter_next(vma, &iter));) {
		if ((vma->vm_flags & (VM_LOCKED | VM_MAYSHARE)) == (VM_LOCKED | VM_MAYSHARE)) {
			referenced++;
			break;
		}
		referenced += referenced_in_vma(page, vma, &left);
		if (!left)
			break;
	}
	return referenced;
}

// SWAP_AGAIN covers both an entry removed and none found; SWAP_FAIL means an entry has to stay,
// and ends the walk.
int unmap_one(struct page *page, struct vm_area_struct *vma, int migration)
{
	unsigned long addr = vma_page_address(page, vma);
	if (IS_ERR_VALUE(addr))
		return SWAP_AGAIN;
	struct mm_struct *mm = vma->vm_mm;
	spinlock_t *ptl;
	pte_t *pte = page_entry_lookup(page, mm, addr, &ptl, 0);
	if (!pte)
		return SWAP_AGAIN;
	int ret = SWAP_AGAIN;
	// The test clears the accessed bit, so a page used lately survives this attempt but not the
	// next, unless touched again. Migration skips both tests.
	if (!migration && ((vma->vm_flags & VM_LOCKED) || pte_test_clear_young(vma, addr, pte))) {
		ret = SWAP_FAIL;
	} else if (page_is_anon(page) && !PageSwapCache(page)) {
		// Without a swap slot the contents have nowhere to go.
		ret = SWAP_FAIL;
	} else {
		// The processor can set the dirty bit until the entry is emptied, so the bit is taken from
		// the exchanged value.
		pte_t old = pte_exchange_clear(pte);
		flush_tlb_page(vma, addr);
		if (pte_val(old) & _PAGE_DIRTY)
			SetPageDirty(page);
		unsigned long rss = (unsigned long)atomic64_read(&mm->file_rss) + (unsigned long)atomic64_read(&mm->anon_rss);
		if (mm->hiwater_rss < rss)
			mm->hiwater_rss = rss;
		if (page_is_anon(page)) {
			unsigned long entry = page_private(page);
			// The swap entry written below is one more user of the slot and needs its own
			// reference.
			swap_slot_dup(entry);
			swap_mm_listed(mm);
			atomic64_dec(&mm->anon_rss);
			set_pte(pte, swp_entry_to_pte(entry));
		} else {
			atomic64_dec(&mm->file_rss);
		}
		// Uncounted first, since put_page may free the page.
		page_remove_rmap(page, vma);
		put_page(page);
	}
	spin_unlock(ptl);
	return ret;
}

int unmap_anon(struct page *page, int migration)
{
	struct anon_vma *anon = page_lock_anon_vma(page);
	if (!anon)
		return SWAP_AGAIN;
	int ret = SWAP_AGAIN;
	struct vm_area_struct *vma;
	list_for_each_entry(vma, &anon->head, anon_vma_node) {
		ret = unmap_one(page, vma, migration);
		if (ret == SWAP_FAIL || !page_mapped(page))
			break;
	}
	page_unlock_anon_vma(anon);
	return ret;
}

// Nonlinear regions map a page at no known address: they are aged and
// unmapped a cluster at a time, each region's cursor (its private data)
// marking how far repeated passes have come.
constexpr unsigned long cluster_size = 32 * PAGE_SIZE;
constexpr unsigned long cluster_mask = ~(cluster_size - 1);
// unmap_cluster looks up one page table and steps through it with pte++, so an aligned cluster
// must not reach into the next table.
static_assert(cluster_size <= PMD_SIZE);

// The cluster at cursor within the region: unused entries are unmapped,
// used ones only lose their accessed bit.
void unmap_cluster(unsigned long cursor, long *mapcount, struct vm_area_struct *vma)
{
	struct mm_struct *mm = vma->vm_mm;
	// In pages: a region starting at page 40 with cursor 0 rounds down to 32 and is clamped to
	// 40..63; cursor 32 then gives 64..95.
	unsigned long addr = (vma->vm_start + cursor) & cluster_mask;
	unsigned long end = addr + cluster_size;
	if (addr < vma->vm_start)
		addr = vma->vm_start;
	if (end > vma->vm_end)
		end = vma->vm_end;
	pmd_t *pmd;
	pte_t *pte = mm_find_pte(mm, addr, &pmd);
	if (!pte || pmd_large(*pmd))
		return;
	spin_guard g(*pte_lockptr(pmd));
	unsigned long rss = (unsigned long)atomic64_read(&mm->file_rss) + (unsigned long)atomic64_read(&mm->anon_rss);
	if (mm->hiwater_rss < rss)
		mm->hiwater_rss = rss;
	for (; addr < end; pte++, addr += PAGE_SIZE) {
		if (!pte_present(*pte))
			continue;
		struct page *page = vma_normal_page(vma, addr, *pte);
		BUG_ON(!page || page_is_anon(page));
		if (pte_clear_flush_young(vma, addr, pte))
			continue;
		pte_t old = pte_exchange_clear(pte);
		flush_tlb_page(vma, addr);
		// A page away from its linear place leaves its index in the entry for a later fault: with
		// vm_pgoff 10, three pages in means index 13, so a page with index 20 is noted. A page in
		// its linear place needs no note.
		if (page->index != ((addr - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff)
			set_pte(pte, __pte(page->index << PAGE_SHIFT | _PAGE_FILE));
		if (pte_val(old) & _PAGE_DIRTY)
			SetPageDirty(page);
		page_remove_rmap(page, vma);
		put_page(page);
		atomic64_dec(&mm->file_rss);
		(*mapcount)--;
	}
}

unsigned long nl_cursor(struct vm_area_struct *vma) { return (unsigned long)vma->vm_private_data; }

// Unmaps clusters until as many entries are gone as the page has mappings, whichever pages they
// held. SWAP_AGAIN therefore does not say that this page was unmapped.
int unmap_nonlinear(struct page *page, struct address_space *mapping, int migration)
{
	struct list_head *head = &mapping->nonlinear_maps;
	struct vm_area_struct *vma;
	unsigned long max_cursor = 0, max_size = 0;
	list_for_each_entry(vma, head, vm_shared_link.vm_set.list) {
		if ((vma->vm_flags & VM_LOCKED) && !migration)
			continue;
		max_cursor = max(max_cursor, nl_cursor(vma));
		max_size = max(max_size, vma->vm_end - vma->vm_start);
	}
	if (!max_size)
		return SWAP_FAIL; // every nonlinear region is locked
	long mapcount = page_mapcount(page);
	if (!mapcount)
		return SWAP_AGAIN;
	cond_resched_lock(&mapping->i_mmap_lock);
	// With aligned regions of 64 and 32 pages and cursors at 0, the first round takes pages 0..31
	// of both and the second 32..63 of the larger; max_cursor then reaches 96 and ends the loop.
	max_size = (max_size + cluster_size - 1) & cluster_mask;
	if (!max_cursor)
		max_cursor = cluster_size;
	do {
		list_for_each_entry(vma, head, vm_shared_link.vm_set.list) {
			if ((vma->vm_flags & VM_LOCKED) && !migration)
				continue;
			unsigned long cursor = nl_cursor(vma);
			while (cursor < max_cursor && cursor < vma->vm_end - vma->vm_start) {
				unmap_cluster(cursor, &mapcount, vma);
				cursor += cluster_size;
				// Stored before the early return, so the next call resumes here.
				vma->vm_private_data = (void *)cursor;
				if (mapcount <= 0)
					return SWAP_AGAIN;
			}
			vma->vm_private_data = (void *)max_cursor;
		}
		cond_resched_lock(&mapping->i_mmap_lock);
		max_cursor += cluster_size;
	} while (max_cursor <= max_size);
	// Pages left only in locked regions must not make reclaim loop here:
	// the next pass starts from the beginning.
	list_for_each_entry(vma, head, vm_shared_link.vm_set.list)
		vma->vm_private_data = nullptr;
	return SWAP_AGAIN;
}

int unmap_file(struct page *page, int migration)
{
	struct address_space *mapping = page->mapping;
	int ret = SWAP_AGAIN;
	spin_guard g(mapping->i_mmap_lock);
	struct prio_tree_iter iter;
	prio_tree_iter_init(&iter, &mapping->i_mmap, page->index, page->index);
	for (struct vm_area_struct *vma = nullptr; (vma = vma_prio_tree_iter_next(vma, &iter));) {
		ret = unmap_one(page, vma, migration);
		if (ret == SWAP_FAIL || !page_mapped(page))
			return ret;
	}
	if (list_empty(&mapping->nonlinear_maps))
		return ret;
	return unmap_nonlinear(page, mapping, migration);
}

int mkclean_file(struct page *page, struct address_space *mapping)
{
	int cleaned = 0;
	spin_guard g(mapping->i_mmap_lock);
	struct prio_tree_iter iter;
	prio_tree_iter_init(&iter, &mapping->i_mmap, page->index, page->index);
	for (struct vm_area_struct *vma = nullptr; (vma = vma_prio_tree_iter_next(vma, &iter));) {
		// Writes through a private mapping go to a copy, not to this page.
		if (!(vma->vm_flags & VM_SHARED))
			continue;
		unsigned long addr = vma_page_address(page, vma);
		if (IS_ERR_VALUE(addr))
			continue;
		spinlock_t *ptl;
		pte_t *pte = page_entry_lookup(page, vma->vm_mm, addr, &ptl, 1);
		if (!pte)
			continue;
		if (pte_val(*pte) & (_PAGE_RW | _PAGE_DIRTY)) {
			// Emptied and flushed before the reduced entry goes in, so no dirty bit is set unseen
			// in between. The next store then faults for want of write permission. The old dirty
			// bit reaches the caller only through the returned count.
			pte_t old = pte_exchange_clear(pte);
			flush_tlb_page(vma, addr);
			set_pte(pte, __pte(pte_val(old) & ~(_PAGE_RW | _PAGE_DIRTY)));
			cleaned++;
		}
		spin_unlock(ptl);
	}
	return cleaned;
}

} // namespace

EXTERN_C_BEGIN
int page_referenced(struct page *page, int is_locked)
{
	int referenced = 0;
	if (page_flag_test(page, PG_referenced)) {
		ClearPageReferenced(page);
		referenced++;
	}
	if (!page_mapped(page) || !page->mapping)
		return referenced;
	if (page_is_anon(page))
		return referenced + referenced_anon(page);
	if (is_locked)
		return referenced + referenced_file(page);
	// Whoever holds the lock is working on the page, so it counts as used instead of being waited
	// for.
	if (!trylock_page(page))
		return referenced + 1;
	// Truncation may have detached the page before the lock was won.
	if (page->mapping)
		referenced += referenced_file(page);
	unlock_page(page);
	return referenced;
}

int try_to_unmap(struct page *page, int migration)
{
	BUG_ON(!PageLocked(page));
	int ret = page_is_anon(page) ? unmap_anon(page, migration) : unmap_file(page, migration);
	// The map count decides success, whatever the last region answered.
	return page_mapped(page) ? ret : SWAP_SUCCESS;
}

int page_mkclean(struct page *page)
{
	BUG_ON(!PageLocked(page));
	if (!page_mapped(page) || !page->mapping)
		return 0;
	BUG_ON(page_is_anon(page));
	return mkclean_file(page, page->mapping);
}
EXPORT_SYMBOL(page_mkclean);
EXTERN_C_END
