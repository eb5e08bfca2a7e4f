// Protection and cache type of ranges of kernel virtual memory. The direct
// mapping and the image mapping use large pages; changing part of one
// splits it. A change to one mapping of a frame is carried to its other
// mappings (the aliases), so that no frame is mapped with two cache types.
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/gfp.h>
#include <quarn/init.h>
#include <quarn/mm.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/smp.h>
#include <quarn/spinlock.h>
#include <asm/cacheflush.h>
#include <asm/cpufeature.h>
#include <asm/e820.h>
#include <asm/irqflags.h>
#include <asm/page.h>
#include <asm/pat.h>
#include <asm/pgtable.h>
#include <asm/processor.h>

// The setters turn a request into bits to set and bits to clear, and cpa_set_clear walks the range
// in steps, a step being one 4 KiB entry or the part of a large page that the range covers. A step
// changes the address asked for, then, unless only no-execute changes, the same frames at their
// other addresses. The request carries state both ways: a step writes back its page count and
// first frame. Flushing on all processors waits for the end of the walk. pgd_lock guards splits,
// large-page rewrites and the page pool; it is dropped to allocate, so entries are looked up again
// afterwards.
extern char _text[], _stext[], _etext[], _end[], __start_rodata[], __end_rodata[];

// Bits a change may touch that decide caching: PWT, PCD and the two PAT
// positions (4 KiB and large entries).
static constexpr u64 cpa_cache_mask = _PAGE_PWT | _PAGE_PCD | 0x80 | 0x1000;

namespace {

// Advanced in place: cpa_apply_range moves vaddr and resets numpages between steps, while the
// alias pass works on copies so that its results do not disturb the walk.
struct cpa_request {
	unsigned long vaddr;
	int numpages; // pages still to do; the handled count after one step
	// Clearing is applied before setting, so a bit in both masks ends up set.
	u64 mask_set, mask_clr;
	// Stays set once any step has rewritten or split an entry, so one change anywhere in the range
	// brings the final flush.
	bool flushtlb;
	unsigned long pfn; // frame of the page just handled
	bool force_split;
};

// The split pool, under pgd_lock.
struct split_pool {
	void *head; // free pages linked through their first word
	// lowmem is the fewest pages left after a pop, used counts pops, and failed counts refill
	// allocations that gave nothing.
	unsigned long pages, lowmem, used, failed;
};
constinit split_pool cpa_pool = {};
constexpr unsigned long cpa_pool_size = 1;

unsigned long directmap_end() { return PAGE_OFFSET + (mapped_end_pfn << PAGE_SHIFT); }
bool in_direct_mapping(unsigned long a) { return a >= PAGE_OFFSET && a < directmap_end(); }
bool in_range(unsigned long a, const void *start, const void *end)
{
	return a >= (unsigned long)start && a < (unsigned long)end;
}

// Returns the requested protection less the bits this page may not have. The answer can differ
// between neighbouring pages, so a large page has to be asked about page by page.
u64 static_protections(u64 prot, unsigned long address, unsigned long pfn)
{
	// The BIOS area is executed by firmware calls; the kernel text must
	// stay executable.
	if ((pfn >= 0xa0 && pfn < 0x100) || in_range(address, _text, _etext))
		prot &= ~_PAGE_NX;
	// Tested by frame, so read-only data cannot become writable through its direct-mapping alias
	// either. The bound is the frame of the last byte: data ending exactly on a page boundary does
	// not take in the next frame.
	if (pfn >= __pa_symbol(__start_rodata) >> PAGE_SHIFT && pfn <= (__pa_symbol(__end_rodata) - 1) >> PAGE_SHIFT)
		prot &= ~_PAGE_RW;
	return prot;
}

constexpr u64 entry_prot(u64 v) { return v & ~PTE_PFN_MASK; }

void pool_push(void *page)
{
	*static_cast<void **>(page) = cpa_pool.head;
	cpa_pool.head = page;
	cpa_pool.pages++;
}

// Needs pgd_lock held. The page is not cleared and still holds the old link in its first word;
// split_large_page overwrites all 512 entries before linking it.
void *pool_pop()
{
	void *p = cpa_pool.head;
	if (!p)
		return nullptr;
	cpa_pool.head = *static_cast<void **>(p);
	cpa_pool.pages--;
	if (cpa_pool.pages < cpa_pool.lowmem)
		cpa_pool.lowmem = cpa_pool.pages;
	cpa_pool.used++;
	return p;
}

// Refills the pool and, with ret, gets a page for immediate use. It
// allocates, so it must not recurse through reclaim into itself; the
// reclaim mark it sets is cleared on return, or every later allocation of
// the task would draw on the emergency reserve and skip later refills.
void cpa_pool_refill(void **ret)
{
	// Here *ret stays null, and split_large_page reports -ENOMEM.
	if (current->flags & TASK_IN_RECLAIM)
		return;
	current->flags |= TASK_IN_RECLAIM;
	gfp_t gfp = GFP_KERNEL_NORMAL;
	// With interrupts off the allocation must not sleep.
	if (!(gfp & GFP_MAY_SLEEP) || irqs_disabled())
		gfp = GFP_ATOMIC_HIGH | GFP_NO_RETRY | GFP_QUIET;
	for (;;) {
		unsigned long flags;
		spin_lock_irqsave(&pgd_lock, flags);
		// Judged afresh under the lock each round, since the allocation runs without it. With an
		// empty pool and *ret null, the first page goes to *ret, the second to the pool, and the
		// third check ends the loop.
		bool want = cpa_pool.pages < cpa_pool_size || (ret && !*ret);
		spin_unlock_irqrestore(&pgd_lock, flags);
		if (!want)
			break;
		void *p = (void *)__get_free_pages(gfp, 0);
		spin_lock_irqsave(&pgd_lock, flags);
		if (!p) {
			cpa_pool.failed++;
			spin_unlock_irqrestore(&pgd_lock, flags);
			break;
		}
		if (ret && !*ret)
			*ret = p;
		else
			pool_push(p);
		spin_unlock_irqrestore(&pgd_lock, flags);
	}
	current->flags &= ~TASK_IN_RECLAIM;
}

// 0 when the large page was kept (rewritten or left), 1 when it must be
// split, or -EINVAL.
int try_preserve_large_page(pte_t *kpte, unsigned long address, cpa_request *cpa)
{
	unsigned long flags;
	int do_split = 1;
	spin_lock_irqsave(&pgd_lock, flags);
	int level;
	pte_t *tmp = lookup_address(address, &level);
	// The caller looked the entry up without the lock. If it has changed, 1 sends the caller to
	// split_large_page, which notices the same and makes it walk again.
	if (tmp != kpte) {
		spin_unlock_irqrestore(&pgd_lock, flags);
		return 1;
	}
	unsigned long psize;
	switch (level) {
	case 2:
		psize = PMD_SIZE;
		break;
	case 3:
		psize = PUD_SIZE;
		break;
	default:
		spin_unlock_irqrestore(&pgd_lock, flags);
		return -EINVAL;
	}
	unsigned long pmask = ~(psize - 1);
	// The first address past this large page, which limits the step. Starting at the sixth small
	// page of a 2 MiB page, 0x200000 - 0x5000 leaves 507 pages.
	unsigned long next = (address + psize) & pmask;
	long numpages = (long)((next - address) >> PAGE_SHIFT);
	if (numpages < cpa->numpages)
		cpa->numpages = (int)numpages;

	u64 old = pte_val(*kpte);
	u64 old_prot = entry_prot(old);
	u64 req_prot = (old_prot & ~cpa->mask_clr) | cpa->mask_set;
	// pmask drops the low bits of the frame field, because bit 12 of a large entry is a PAT bit
	// and not part of the address.
	unsigned long pfn = ((old & PTE_PFN_MASK & pmask) >> PAGE_SHIFT) + ((address & ~pmask) >> PAGE_SHIFT);
	cpa->pfn = pfn;
	u64 new_prot = static_protections(req_prot, address, pfn);
	// One entry holds one protection, so a single page in the range with a different answer forces
	// the split.
	for (int i = 1; i < cpa->numpages; i++) {
		unsigned long a = address + ((unsigned long)i << PAGE_SHIFT);
		if (static_protections(req_prot, a, pfn + i) != new_prot)
			goto out;
	}
	// Nothing to change: the whole step is skipped without a split or a flush.
	if (new_prot == old_prot) {
		do_split = 0;
		goto out;
	}
	// Rewriting in place is right only if the step covers the entire large page: 512 pages from an
	// aligned 2 MiB address qualify, 511 do not.
	if (address == (address & pmask) && cpa->numpages == numpages) {
		set_pte(kpte, __pte((old & PTE_PFN_MASK & pmask) | new_prot));
		cpa->flushtlb = true;
		do_split = 0;
	}
out:
	spin_unlock_irqrestore(&pgd_lock, flags);
	return do_split;
}

int split_large_page(pte_t *kpte, unsigned long address)
{
	unsigned long flags;
	spin_lock_irqsave(&pgd_lock, flags);
	void *table = pool_pop();
	spin_unlock_irqrestore(&pgd_lock, flags);
	if (!table) {
		// Called with the lock dropped, as the allocation may sleep.
		cpa_pool_refill(&table);
		if (!table)
			return -ENOMEM;
	}
	spin_lock_irqsave(&pgd_lock, flags);
	int level;
	pte_t *tmp = lookup_address(address, &level);
	if (tmp != kpte || (level != 2 && level != 3)) {
		// Split by someone else meanwhile.
		pool_push(table);
		spin_unlock_irqrestore(&pgd_lock, flags);
		return 0;
	}
	u64 old = pte_val(*kpte);
	u64 prot = entry_prot(old);
	unsigned long pfn = (old & PTE_PFN_MASK) >> PAGE_SHIFT;
	u64 *entries = static_cast<u64 *>(table);
	// A 1 GiB page becomes 512 large entries 512 frames apart, which keep the large bit. A 2 MiB
	// page becomes 4 KiB entries, where that bit position means PAT and has to be cleared.
	if (level == 3) {
		pfn &= ~(PTRS_PER_TABLE * PTRS_PER_TABLE - 1);
		for (unsigned long i = 0; i < 512; i++)
			entries[i] = ((pfn + i * 512) << PAGE_SHIFT) | prot;
	} else {
		pfn &= ~(PTRS_PER_TABLE - 1);
		for (unsigned long i = 0; i < 512; i++)
			entries[i] = ((pfn + i) << PAGE_SHIFT) | (prot & ~_PAGE_PSE);
	}
	// Splitting one 2 MiB page takes 1 from level 2 and adds 512 to level 1, so the memory
	// accounted for stays the same.
	if (in_direct_mapping(address)) {
		directmap_counts[level]--;
		directmap_counts[level - 1] += 512;
	}
	// A table entry: the old protection, executable and present, no
	// large bit.
	u64 table_prot = ((prot & ~_PAGE_NX) | _PAGE_PRESENT) & ~_PAGE_PSE;
	// The table must be complete before this store, since a processor can walk it at once.
	set_pte(kpte, __pte(__pa(table) | table_prot));
	__flush_tlb_all();
	spin_unlock_irqrestore(&pgd_lock, flags);
	return 0;
}

// Does one step at cpa->vaddr. A non-primary call is for an alias, where an unmapped address is no
// error.
int change_page_attr(cpa_request *cpa, bool primary)
{
	unsigned long address = cpa->vaddr;
repeat:
	int level;
	pte_t *kpte = lookup_address(address, &level);
	if (!kpte || pte_none(*kpte)) {
		if (!primary)
			return 0;
		// A hole in the direct mapping counts as one page done, with its frame filled in for the
		// alias pass.
		if (in_direct_mapping(address)) {
			cpa->numpages = 1;
			cpa->pfn = __pa((void *)address) >> PAGE_SHIFT;
			return 0;
		}
		printk(KERN_WARNING "CPA: called for zero pte. vaddr = %lx cpa->vaddr = %lx\n", address,
		       cpa->vaddr);
		dump_stack();
		return -EINVAL;
	}
	if (level == 1) {
		u64 old = pte_val(*kpte);
		unsigned long pfn = pte_pfn(*kpte);
		u64 prot = (entry_prot(old) & ~cpa->mask_clr) | cpa->mask_set;
		prot = static_protections(prot, address, pfn);
		u64 v = (old & PTE_PFN_MASK) | prot;
		if (v != old) {
			__atomic_store_n(&kpte->pte, v, __ATOMIC_SEQ_CST);
			cpa->flushtlb = true;
		}
		cpa->pfn = pfn;
		cpa->numpages = 1;
		return 0;
	}
	int do_split = cpa->force_split ? 1 : try_preserve_large_page(kpte, address, cpa);
	if (do_split <= 0)
		return do_split;
	if (int err = split_large_page(kpte, address))
		return err;
	cpa->flushtlb = true;
	// kpte now points to a table, so the walk starts over. A 1 GiB page may come round twice,
	// first split to 2 MiB and then to 4 KiB.
	goto repeat;
}

int change_page_attr_alias(cpa_request *cpa)
{
	unsigned long pfn = cpa->pfn;
	// Frames between low_mapped_end_pfn and 4 GiB, or past mapped_end_pfn, have no direct mapping
	// to change.
	if (pfn >= mapped_end_pfn || (pfn >= low_mapped_end_pfn && pfn < (1ul << (32 - PAGE_SHIFT))))
		return 0;
	int err = 0;
	if (!in_direct_mapping(cpa->vaddr)) {
		cpa_request alias = *cpa;
		alias.vaddr = (unsigned long)__va(pfn << PAGE_SHIFT);
		err = change_page_attr(&alias, false);
		if (alias.flushtlb)
			cpa->flushtlb = true;
		if (err)
			return err;
	}
	unsigned long kstart = __pa_symbol(_text) >> PAGE_SHIFT, kend = (__pa_symbol(_end) - 1) >> PAGE_SHIFT;
	// Reached for a direct-mapping or vmalloc address whose frame belongs to the kernel image.
	if (!in_range(cpa->vaddr, _text, _end) && pfn >= kstart && pfn <= kend) {
		cpa_request alias = *cpa;
		alias.vaddr = (pfn << PAGE_SHIFT) + __START_KERNEL_map - phys_base;
		// The image alias may be mapped only in part: its result does
		// not count.
		(void)change_page_attr(&alias, false);
		if (alias.flushtlb)
			cpa->flushtlb = true;
	}
	return err;
}

// Stops at the first error; pages already done keep their new attributes.
int cpa_apply_range(cpa_request *cpa, bool checkalias)
{
	int numpages = cpa->numpages;
	while (numpages) {
		cpa->numpages = numpages;
		if (int err = change_page_attr(cpa, true))
			return err;
		if (checkalias)
			if (int err = change_page_attr_alias(cpa))
				return err;
		// A larger count would take numpages below zero, and the loop would run on past the range.
		BUG_ON(cpa->numpages > numpages);
		numpages -= cpa->numpages;
		cpa->vaddr += (unsigned long)cpa->numpages << PAGE_SHIFT;
	}
	return 0;
}

struct flush_request {
	bool cache;
};

void flush_kernel_map(void *info)
{
	__flush_tlb_all();
	if (static_cast<flush_request *>(info)->cache && boot_cpu_data.x86 >= 4)
		__asm__ __volatile__("wbinvd" : : : "memory");
}

void flush_tlb_everywhere(bool cache)
{
	// Waiting for other processors with interrupts off can deadlock if one of them is waiting for
	// this one.
	BUG_ON(irqs_disabled());
	flush_request req = {cache};
	(void)on_each_cpu(flush_kernel_map, &req, 1);
}

void clflush_page(unsigned long page)
{
	unsigned long step = boot_cpu_data.x86_clflush_size ? boot_cpu_data.x86_clflush_size : 64;
	// The fences order the flushes against the memory accesses before and after them.
	__asm__ __volatile__("mfence" : : : "memory");
	for (unsigned long a = page; a < page + PAGE_SIZE - 1; a += step)
		__asm__ __volatile__("clflush (%0)" : : "r"(a) : "memory");
	__asm__ __volatile__("clflush (%0)" : : "r"(page + PAGE_SIZE - 1) : "memory");
	__asm__ __volatile__("mfence" : : : "memory");
}

int cpa_set_clear(unsigned long addr, int numpages, u64 set, u64 clr, bool force_split)
{
	// Without no-execute support, set_memory_nx ends up with empty masks and returns 0 having done
	// nothing.
	set &= __supported_pte_mask;
	clr &= __supported_pte_mask;
	if (!set && !clr && !force_split)
		return 0;
	if (addr & ~PAGE_MASK) {
		WARN_ON_ONCE(1);
		addr &= PAGE_MASK;
	}
	cpa_request cpa = {addr, numpages, set, clr, false, 0, force_split};
	// Only the no-execute bit may differ between aliases.
	bool checkalias = (set | clr) != _PAGE_NX;
	int ret = cpa_apply_range(&cpa, checkalias);
	// Flushes after a failure too, because earlier steps may have changed entries.
	if (cpa.flushtlb) {
		// Only setting caching bits calls for a cache flush; a return to write-back passes them in
		// clr.
		bool cache = set & cpa_cache_mask;
		if (!ret && boot_cpu_has(X86_FEATURE_CLFLSH)) {
			WARN_ON_ONCE(addr & ~PAGE_MASK);
			// The old cacheable translations go first, or a processor could refill lines through
			// them after the clflush.
			flush_tlb_everywhere(false);
			if (cache)
				for (int i = 0; i < numpages; i++) {
					unsigned long a = addr + ((unsigned long)i << PAGE_SHIFT);
					int level;
					pte_t *pte = lookup_address(a, &level);
					// clflush faults on an address that is not mapped.
					if (pte && pte_present(*pte))
						clflush_page(a);
				}
		} else {
			flush_tlb_everywhere(cache);
		}
	}
	// Replaces a page taken by a split, so that the next split finds one ready.
	cpa_pool_refill(nullptr);
	return ret;
}

unsigned long page_vaddr(struct page *page) { return (unsigned long)page_address(page); }

} // namespace

EXTERN_C_BEGIN

pte_t *lookup_address(unsigned long address, int *level)
{
	*level = 0;
	// Walks the reference kernel tables. The result is the entry where the walk ends, cast to
	// pte_t, and level says its real size; level means nothing when the result is null.
	pgd_t *pgd = pgd_offset_k(address);
	if (pgd_none(*pgd))
		return nullptr;
	pud_t *pud = pud_offset(pgd, address);
	if (pud_none(*pud))
		return nullptr;
	*level = 3;
	// An entry that is not empty but not present is returned as a leaf, since there is no table
	// below it to follow.
	if (!pud_present(*pud) || pud_large(*pud))
		return reinterpret_cast<pte_t *>(pud);
	pmd_t *pmd = pmd_offset(pud, address);
	if (pmd_none(*pmd))
		return nullptr;
	*level = 2;
	if (!pmd_present(*pmd) || pmd_large(*pmd))
		return reinterpret_cast<pte_t *>(pmd);
	*level = 1;
	// May be an empty entry, so callers also check pte_none or pte_present.
	return pte_offset_kernel(pmd, address);
}

int _set_memory_uc(unsigned long addr, int numpages) { return cpa_set_clear(addr, numpages, _PAGE_PCD, 0, false); }
int _set_memory_wc(unsigned long addr, int numpages) { return cpa_set_clear(addr, numpages, _PAGE_PWT, 0, false); }
int _set_memory_wb(unsigned long addr, int numpages)
{
	return cpa_set_clear(addr, numpages, 0, _PAGE_PWT | _PAGE_PCD, false);
}

int set_memory_uc(unsigned long addr, int numpages)
{
	// The range must be physically contiguous, as only its start is translated, and numpages at
	// least 1: reserve_memtype stops on an empty range.
	u64 start = __pa((void *)addr), end = start + ((u64)numpages << PAGE_SHIFT);
	if (reserve_memtype(start, end, _PAGE_PCD, nullptr))
		return -EINVAL;
	return _set_memory_uc(addr, numpages);
}

// Write combining is not enabled: uncached is the nearest that is safe.
int set_memory_wc(unsigned long addr, int numpages) { return set_memory_uc(addr, numpages); }

int set_memory_wb(unsigned long addr, int numpages)
{
	u64 start = __pa((void *)addr);
	(void)free_memtype(start, start + ((u64)numpages << PAGE_SHIFT));
	return _set_memory_wb(addr, numpages);
}

// As only no-execute changes here, the aliases keep their own setting.
int set_memory_x(unsigned long addr, int numpages) { return cpa_set_clear(addr, numpages, 0, _PAGE_NX, false); }
int set_memory_nx(unsigned long addr, int numpages) { return cpa_set_clear(addr, numpages, _PAGE_NX, 0, false); }
int set_memory_ro(unsigned long addr, int numpages) { return cpa_set_clear(addr, numpages, 0, _PAGE_RW, false); }
int set_memory_rw(unsigned long addr, int numpages) { return cpa_set_clear(addr, numpages, _PAGE_RW, 0, false); }
// The frame number stays in the entry, so lookup_address still finds it.
int set_memory_np(unsigned long addr, int numpages)
{
	return cpa_set_clear(addr, numpages, 0, _PAGE_PRESENT, false);
}
// Both masks are empty; force_split alone gets past the early return. Each page is walked down to
// a 4 KiB entry, and aliases are split as well.
int set_memory_4k(unsigned long addr, int numpages) { return cpa_set_clear(addr, numpages, 0, 0, true); }
int split_direct_mapping(unsigned long addr, int numpages) __attribute__((alias("set_memory_4k")));

int set_pages_uc(struct page *page, int numpages) { return set_memory_uc(page_vaddr(page), numpages); }
int set_pages_wb(struct page *page, int numpages) { return set_memory_wb(page_vaddr(page), numpages); }
int set_pages_x(struct page *page, int numpages) { return set_memory_x(page_vaddr(page), numpages); }
int set_pages_nx(struct page *page, int numpages) { return set_memory_nx(page_vaddr(page), numpages); }
int set_pages_ro(struct page *page, int numpages) { return set_memory_ro(page_vaddr(page), numpages); }
int set_pages_rw(struct page *page, int numpages) { return set_memory_rw(page_vaddr(page), numpages); }

// Other mappings of an ioremapped range take its cache type.
int ioremap_apply_cache_attr(unsigned long vaddr, unsigned long size, unsigned long type)
{
	// Rounds up: 4097 bytes give 2 pages.
	int numpages = (int)((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	// The underscore forms leave reservations alone; devmem_range_check makes its own before
	// calling.
	switch (type & _PAGE_CACHE_MASK) {
	case 0:
		return _set_memory_wb(vaddr, numpages);
	case _PAGE_PWT:
		return _set_memory_wc(vaddr, numpages);
	default:
		return _set_memory_uc(vaddr, numpages);
	}
}

void __init cpa_pool_init(void)
{
	cpa_pool.lowmem = ~0ul;
	cpa_pool_refill(nullptr);
	// The low mark starts from the filled pool; starting from zero it could never fall.
	cpa_pool.lowmem = cpa_pool.pages;
	printk(KERN_DEBUG "CPA: page pool initialized %lu of %lu pages preallocated\n", cpa_pool.pages,
	       cpa_pool_size);
}

// From _stext: the boot head before it holds the live kernel page tables,
// which must stay writable.
void protect_kernel_rodata(void)
{
	unsigned long start = (unsigned long)_stext & PAGE_MASK;
	// Rounded up so that a partly filled last page is protected too.
	unsigned long end = ((unsigned long)__end_rodata + PAGE_SIZE - 1) & PAGE_MASK;
	printk(KERN_INFO "Write protecting the kernel read-only data: %luk\n", (end - start) >> 10);
	(void)set_memory_ro(start, (int)((end - start) >> PAGE_SHIFT));
	if (__supported_pte_mask & _PAGE_NX) {
		unsigned long ro_start = (unsigned long)__start_rodata & PAGE_MASK;
		(void)set_memory_nx(ro_start, (int)((end - ro_start) >> PAGE_SHIFT));
	}
}

EXTERN_C_END
