// User page tables: table allocation and walks, the copy at fork, unmapping
// with batched TLB flushes, driver insertions and page pinning; and demand
// paging, which resolves faults inside regions. Faults run under mmap_sem
// held for reading; every sleep is followed by a check that the entry is
// still as seen.
#include <quarn/memory.h>
#include <quarn/mm.h>
#include <quarn/pagevec.h>
#include <quarn/rmap.h>
#include <quarn/sched.h>
#include <quarn/errno.h>
#include <quarn/bug.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <asm/string.h>
#include <quarn/vmstat.h>
#include <quarn/cpumask.h>
#include <quarn/rwsem.h>
#include <asm/irqflags.h>
#include <quarn/vmalloc.h>
#include <quarn/uaccess.h>
#include <quarn/writeback.h>
#include <quarn/hugetlb.h>
#include <quarn/err.h>
#include <asm/pda.h>
#include <asm/tlbflush.h>
#include <quarn/spinlock.h>
#include <quarn/export.h>
#include <quarn/resource.h>
#include <quarn/signal.h>
#include <quarn/mutex.h>
#include <quarn/pagemap.h>
#include <quarn/fs.h>
#include <quarn/swap.h>
#include <asm/ioremap.h>
#include "page_alloc_internal.h"

// Table pages: zeroed, may retry hard (a fault must not fail lightly).
static constexpr gfp_t table_gfp = GFP_KERNEL | __GFP_REPEAT | __GFP_ZERO;
// The check pins the combined value, so a change to the bits of one of these three flags stops the
// build here instead of quietly changing how tables are allocated.
static_assert(table_gfp == 0x84d0);

// Gives the address of the top-level slot, filled or not, so callers must test the entry before
// they go down a level. For init_mm it reaches the kernel's own table in the same way.
static pgd_t *mm_pgd_entry(struct mm_struct *mm, unsigned long addr)
{
	return (pgd_t *)mm->pgd + pgd_index(addr);
}

// The shift binds tighter than the or, so the frame's physical address is built first and the flag
// bits fill the low twelve: frame 0x1234 becomes 0x1234000 with _PAGE_TABLE_USER added.
static u64 table_entry(struct page *table) { return page_to_pfn(table) << PAGE_SHIFT | _PAGE_TABLE_USER; }

// The lock sits in the page record of the table itself, so work in different 2 MiB spans does not
// contend. The entry is followed unchecked: it must already point at a table, and that table must
// stay in place while the lock is used.
extern "C" spinlock_t *pte_lockptr(pmd_t *pmd) { return &virt_to_page(pmd_table(*pmd))->ptl; }

// A last-level table whose unmapping left entries behind (file entries
// of a nonlinear region) says so in its index: it is cleared before a
// new table may reuse it.
static void table_left_entries(pmd_t *pmd) { virt_to_page(pmd_table(*pmd))->index = 1; }

// The lock shares its words with the mapping and private fields, which
// the allocator expects clear on free.
static void pte_table_page_release(struct page *table)
{
	table->mapping = nullptr;
	set_page_private(table, 0);
	zeroed_table_keep(table);
}

static void report_bad_entry(const char *level, u64 *entry, const char *file, int line)
{
	// Printed before it is cleared, because the value is read from the entry itself. After the
	// clearing the slot counts as empty, so later walks pass it by; whatever it pointed at is not
	// freed here.
	printk("%s:%d: bad %s %p(%016lx).\n", file, line, level, (void *)entry, (unsigned long)READ_ONCE(*entry));
	WRITE_ONCE(*entry, 0);
}
extern "C" void report_bad_pgd(pgd_t *pgd, const char *file, int line) { report_bad_entry("pgd", &pgd->pgd, file, line); }
extern "C" void report_bad_pud(pud_t *pud, const char *file, int line) { report_bad_entry("pud", &pud->pud, file, line); }
extern "C" void report_bad_pmd(pmd_t *pmd, const char *file, int line) { report_bad_entry("pmd", &pmd->pmd, file, line); }

// A table entry of a user table is bad when it carries more than the
// table bits or a frame beyond bit 45.
static bool user_table_bad(u64 v) { return table_entry_bad(v) || (v & ~0x3ffffffffffful); }

// Empty or bad (reported and cleared): nothing below.
static bool entry_none_or_clear_bad(const char *level, u64 *entry)
{
	// One read serves both tests below, so another thread that installs a table in between cannot
	// make them judge two different values.
	u64 v = READ_ONCE(*entry);
	if (!v)
		return true;
	if (user_table_bad(v)) {
		report_bad_entry(level, entry, __FILE__, __LINE__);
		return true;
	}
	return false;
}
static bool pgd_none_or_clear_bad(pgd_t *pgd) { return entry_none_or_clear_bad("pgd", &pgd->pgd); }
static bool pud_none_or_clear_bad(pud_t *pud) { return entry_none_or_clear_bad("pud", &pud->pud); }
static bool pmd_none_or_clear_bad(pmd_t *pmd) { return entry_none_or_clear_bad("pmd", &pmd->pmd); }

// The lock under which a space's upper tables go in: the kernel half's
// tables share one lock with those that vmalloc installs.
static spinlock_t *upper_table_lock(struct mm_struct *mm)
{
	return mm == &init_mm ? &kernel_pgt_lock : &mm->page_table_lock;
}

// Upper tables: allocated unlocked, installed under the space's table lock
// unless another thread installed one meanwhile (the loser's page goes back).
static int upper_table_alloc(struct mm_struct *mm, u64 *entry)
{
	struct page *table = zeroed_table_take(table_gfp);
	if (!table)
		return -ENOMEM;
	spinlock_t *lock = upper_table_lock(mm);
	spin_lock(lock);
	bool lost = READ_ONCE(*entry) & _PAGE_PRESENT;
	// The table is zeroed before this store makes it reachable, so a walker that reads the entry
	// without the lock finds empty slots below it.
	if (!lost)
		WRITE_ONCE(*entry, table_entry(table));
	spin_unlock(lock);
	if (lost)
		zeroed_table_keep(table);
	// Losing the race counts as success as well: callers read the entry again afterwards and go on
	// with the winner's table.
	return 0;
}

extern "C" int page_table_level_alloc(struct mm_struct *mm, pgd_t *pgd) { return upper_table_alloc(mm, &pgd->pgd); }

extern "C" int page_table_mid_alloc(struct mm_struct *mm, pud_t *pud) { return upper_table_alloc(mm, &pud->pud); }

// Readies a last-level table for use before anyone can reach it. The lock must be initialised
// before the middle entry points here, since other threads may take it from then on. The page is
// already counted in NR_PAGETABLE, so a caller that does not install it must take the count back.
extern "C" struct page *pte_page_alloc(struct mm_struct *mm, unsigned long addr)
{
	struct page *table = zeroed_table_take(table_gfp);
	if (!table)
		return nullptr;
	__spin_lock_init(&table->ptl, "__pte_lockptr(page)", nullptr);
	table->index = 0;
	inc_zone_page_state(table, NR_PAGETABLE);
	return table;
}

// Kernel tables come straight from the page allocator, with no lock set up and no NR_PAGETABLE
// count, which is why kernel_pte_table_alloc returns a surplus one with plain __free_page.
extern "C" pte_t *pte_page_alloc_kernel(struct mm_struct *mm, unsigned long addr)
{
	struct page *table = alloc_page(table_gfp);
	return table ? (pte_t *)page_address(table) : nullptr;
}

extern "C" int pte_table_alloc(struct mm_struct *mm, pmd_t *pmd, unsigned long addr)
{
	struct page *table = pte_page_alloc(mm, addr);
	if (!table)
		return -ENOMEM;
	spin_lock(&mm->page_table_lock);
	// Tested again under the lock, because the caller's own test was made without it and the
	// allocation above may have slept.
	bool lost = pmd_present(*pmd);
	if (!lost) {
		// The count moves under the same lock as the entry and only for the thread that installs;
		// free_pte_table takes it down again.
		mm->nr_ptes++;
		set_pmd(pmd, __pmd(table_entry(table)));
	}
	spin_unlock(&mm->page_table_lock);
	if (lost) {
		// The loser undoes the count made by pte_page_alloc, then clears the words the lock used
		// before the page is kept for another table.
		dec_zone_page_state(table, NR_PAGETABLE);
		pte_table_page_release(table);
	}
	return 0;
}

extern "C" int kernel_pte_table_alloc(pmd_t *pmd, unsigned long addr)
{
	pte_t *entries = pte_page_alloc_kernel(&init_mm, addr);
	if (!entries)
		return -ENOMEM;
	struct page *table = virt_to_page(entries);
	spin_lock(&kernel_pgt_lock);
	bool lost = pmd_present(*pmd);
	// Uses the kernel's table flags rather than those of table_entry, and kernel_pgt_lock, the
	// lock that upper_table_lock also picks for init_mm.
	if (!lost)
		set_pmd(pmd, __pmd(page_to_pfn(table) << PAGE_SHIFT | _KERNPG_TABLE));
	spin_unlock(&kernel_pgt_lock);
	if (lost)
		__free_page(table);
	return 0;
}

// The middle entry of addr, missing upper levels allocated; null on failure.
static pmd_t *pmd_alloc_walk(struct mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = mm_pgd_entry(mm, addr);
	// The unlocked test merely saves an allocation in the common case. upper_table_alloc decides
	// under the lock whether its table goes in, so two threads may both get here for the same
	// hole.
	if (!pgd_present(*pgd) && page_table_level_alloc(mm, pgd) < 0)
		return nullptr;
	pud_t *pud = pud_offset(pgd, addr);
	if (!pud_present(*pud) && page_table_mid_alloc(mm, pud) < 0)
		return nullptr;
	return pmd_offset(pud, addr);
}

// Returns the entry without locking it. Null means that a table could not be allocated. The middle
// entry is handed back through pmdp, when asked for, because pte_lockptr needs it to find the
// lock.
static pte_t *pte_alloc_walk(struct mm_struct *mm, unsigned long addr, pmd_t **pmdp)
{
	pmd_t *pmd = pmd_alloc_walk(mm, addr);
	if (!pmd)
		return nullptr;
	if (!pmd_present(*pmd) && pte_table_alloc(mm, pmd, addr) < 0)
		return nullptr;
	if (pmdp)
		*pmdp = pmd;
	return pte_offset_kernel(pmd, addr);
}

// On success the table's lock is held and the caller must release it through *ptl. On failure
// nothing is locked and *ptl is not written.
extern "C" pte_t *get_locked_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl)
{
	pmd_t *pmd;
	pte_t *pte = pte_alloc_walk(mm, addr, &pmd);
	if (!pte)
		return nullptr;
	*ptl = pte_lockptr(pmd);
	spin_lock(*ptl);
	return pte;
}

// The counterpart of pte_alloc_walk that allocates nothing: a hole at any of the three upper
// levels gives null, and a bad entry met on the way is reported and cleared. The entry returned is
// unlocked and may itself be empty.
extern "C" pte_t *mm_find_pte(struct mm_struct *mm, unsigned long addr, pmd_t **pmdp)
{
	pgd_t *pgd = mm_pgd_entry(mm, addr);
	if (pgd_none_or_clear_bad(pgd))
		return nullptr;
	pud_t *pud = pud_offset(pgd, addr);
	if (pud_none_or_clear_bad(pud))
		return nullptr;
	pmd_t *pmd = pmd_offset(pud, addr);
	if (pmd_none_or_clear_bad(pmd))
		return nullptr;
	if (pmdp)
		*pmdp = pmd;
	return pte_offset_kernel(pmd, addr);
}

// The special bit alone decides. remap_pfn_range and insert_special set it for frames mapped
// without a reference, a reverse mapping or an rss count, and null tells callers to leave all
// three alone. The entry passed in should be a present one, since the frame bits of a swap or file
// entry mean something else.
extern "C" struct page *vma_normal_page(struct vm_area_struct *vma, unsigned long addr, pte_t pte)
{
	if (pte_val(pte) & _PAGE_SPECIAL)
		return nullptr;
	return pfn_to_page(pte_pfn(pte));
}

// Both amounts may be negative, as when zapping. Zero amounts are skipped to spare an atomic
// operation on a counter the whole space shares.
static void add_rss(struct mm_struct *mm, long file, long anon)
{
	if (file)
		atomic64_add(file, &mm->file_rss);
	if (anon)
		atomic64_add(anon, &mm->anon_rss);
}

// Fork's copy.

// Regions whose pages faults cannot bring back: raw frames, inserted
// pages, nonlinear files, huge pages.
static constexpr unsigned long vm_copy_always = VM_HUGETLB | VM_NONLINEAR | VM_PFNMAP | VM_INSERTPAGE;
static_assert(vm_copy_always == 0x2c00400);

// How many entries from an 8-aligned pte, in whole groups of eight before
// end, are empty: sparse areas are passed over in tight loops, 32 entries
// a step where the alignment and the span allow.
static __always_inline u64 ptes_or8(const pte_t *p)
{
	// The or of eight entries is zero only when all eight are zero, so one comparison settles the
	// group.
	return pte_val(p[0]) | pte_val(p[1]) | pte_val(p[2]) | pte_val(p[3]) | pte_val(p[4]) | pte_val(p[5]) |
	       pte_val(p[6]) | pte_val(p[7]);
}

static __always_inline unsigned long ptes_none_run(const pte_t *pte, unsigned long addr, unsigned long end)
{
	// A run starts on a 64-byte boundary only. From slot 3 this returns 0, so the caller steps
	// singly over slots 3 to 7 and gets its first run at slot 8.
	if ((unsigned long)pte & (8 * sizeof(pte_t) - 1))
		return 0;
	// The span is rounded down to whole groups, so nothing at or past end is read: with 45 pages
	// left, stop lies 40 entries on, and the caller handles the last five one at a time.
	const pte_t *p = pte, *stop = pte + (((end - addr) >> PAGE_SHIFT) & ~7ul);
	// Groups of eight lead up to a 32-entry boundary. From slot 8 with 88 pages left, this loop
	// covers slots 8 to 31 and the next covers 32 to 95 in two steps.
	while (p != stop && ((unsigned long)p & (32 * sizeof(pte_t) - 1)) && !ptes_or8(p))
		p += 8;
	// If p is still unaligned here, the first loop ended at stop or at a group with something in
	// it, and the run is complete.
	if (!((unsigned long)p & (32 * sizeof(pte_t) - 1))) {
		const pte_t *stop32 = p + (((unsigned long)(stop - p)) & ~31ul);
		while (p != stop32 && !(ptes_or8(p) | ptes_or8(p + 8) | ptes_or8(p + 16) | ptes_or8(p + 24)))
			p += 32;
		// Passes the empty groups left after the big steps: those before the first filled one in a
		// block of 32, or a tail shorter than 32.
		while (p != stop && !ptes_or8(p))
			p += 8;
	}
	return (unsigned long)(p - pte);
}

// Copies one entry; returns the units of progress it cost.
static int copy_one_pte(struct mm_struct *dst_mm, pte_t *dst, pte_t *src, struct vm_area_struct *vma,
			unsigned long addr, long *rss)
{
	pte_t pte = *src;
	if (pte_none(pte))
		return 1;
	if (!pte_present(pte)) {
		// A swap entry gains a user; swapoff must now search the child too.
		if (!(pte_val(pte) & _PAGE_FILE)) {
			swap_slot_dup(pte_to_swp_entry(pte));
			swap_mm_listed(dst_mm);
		}
		// A swap or file entry is copied as it stands. It names a place rather than a frame, so
		// there is no page to reference or count.
		set_pte(dst, pte);
		return 8;
	}
	unsigned long flags = vma->vm_flags;
	// May-write without shared means a private mapping, whose pages are copied on write. The right
	// is taken from parent and child alike, so the next write from either side faults and reaches
	// write_protect_fault.
	if ((flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE && (pte_val(pte) & _PAGE_RW)) {
		// The update is atomic because a processor running the parent may set the accessed or
		// dirty bit in the same entry at this moment, and a plain store could lose it. No flush is
		// done here, so a cached writable translation of the parent lasts until its TLB is
		// flushed.
		__atomic_fetch_and(&src->pte, ~_PAGE_RW, __ATOMIC_SEQ_CST);
		pte = __pte(pte_val(pte) & ~_PAGE_RW);
	}
	// The parent's entry keeps its dirty bit, so clearing the child's copy does not lose the fact
	// that the shared page was written.
	if (flags & VM_SHARED)
		pte = __pte(pte_val(pte) & ~_PAGE_DIRTY);
	pte = __pte(pte_val(pte) & ~_PAGE_ACCESSED);
	struct page *page = vma_normal_page(vma, addr, pte);
	if (page) {
		get_page(page);
		page_dup_rmap(page);
		// page_is_anon serves as the index: slot 0 counts file pages and slot 1 anonymous ones, in
		// the order add_rss takes them.
		rss[page_is_anon(page)]++;
	}
	set_pte(dst, pte);
	return 8;
}

// Copies the span below one source middle entry in batches. Each round looks up or allocates the
// child's table while no lock is held, because that may sleep, then copies under both table locks
// until the span ends or a reschedule is due. The next round resumes at the address reached.
static int copy_pte_range(struct mm_struct *dst_mm, struct mm_struct *src_mm, pmd_t *dst_pmd, pmd_t *src_pmd,
			  struct vm_area_struct *vma, unsigned long addr, unsigned long end)
{
	while (addr != end) {
		pte_t *dst = pte_alloc_walk(dst_mm, addr, &dst_pmd);
		if (!dst)
			return -ENOMEM;
		pte_t *src = pte_offset_kernel(src_pmd, addr);
		spinlock_t *dst_ptl = pte_lockptr(dst_pmd), *src_ptl = pte_lockptr(src_pmd);
		long rss[2] = {0, 0};
		int progress = 0;
		// The child's lock is taken before the parent's. Code that holds both must keep to this
		// order, or two threads could wait for each other.
		spin_lock(dst_ptl);
		spin_lock(src_ptl);
		do {
			// A filled entry costs 8 units and an empty one 1, so the scheduler is asked after
			// about four copied entries or 32 empty ones; a long empty run counts in one go.
			if (progress >= 32) {
				progress = 0;
				if (need_resched())
					break;
			}
			if (unsigned long n = ptes_none_run(src, addr, end)) {
				// The new table is empty already.
				progress += (int)n;
				dst += n;
				src += n;
				addr += n * PAGE_SIZE;
				// In a do-while loop, continue goes to the condition, so a run that ends exactly
				// at end leaves the loop without touching another entry.
				continue;
			}
			progress += copy_one_pte(dst_mm, dst, src, vma, addr, rss);
			dst++;
			src++;
			addr += PAGE_SIZE;
		} while (addr != end);
		spin_unlock(src_ptl);
		spin_unlock(dst_ptl);
		// The batch's counts are added even when the next round fails for lack of memory, so the
		// child's totals match the entries it has received.
		add_rss(dst_mm, rss[0], rss[1]);
		if (addr != end)
			cond_resched();
	}
	return 0;
}

// On an error the entries copied so far stay in the child with their references and counts, so the
// caller has to tear that space down.
extern "C" int copy_vma_page_tables(struct mm_struct *dst_mm, struct mm_struct *src_mm, struct vm_area_struct *vma)
{
	// With no anon_vma the region has no private copies, and faults can fetch its pages again from
	// the file. Skipping it makes fork cheaper at the price of later faults in the child.
	if (!(vma->vm_flags & vm_copy_always) && !vma->anon_vma)
		return 0;
	if (vma->vm_flags & VM_HUGETLB)
		return hugetlb_copy_range(dst_mm, src_mm, vma);
	for (unsigned long addr = vma->vm_start, end = vma->vm_end, next; addr != end; addr = next) {
		next = span_end(addr, end, PMD_SIZE);
		pgd_t *src_pgd = mm_pgd_entry(src_mm, addr);
		if (pgd_none_or_clear_bad(src_pgd)) {
			// An empty top-level entry lets the walk jump to the end of its 512 GiB span, or to
			// the region's end, instead of trying every 2 MiB step in it.
			next = span_end(addr, end, PGDIR_SIZE);
			continue;
		}
		pud_t *src_pud = pud_offset(src_pgd, addr);
		if (pud_none_or_clear_bad(src_pud)) {
			next = span_end(addr, end, PUD_SIZE);
			continue;
		}
		pmd_t *src_pmd = pmd_offset(src_pud, addr);
		if (pmd_none_or_clear_bad(src_pmd))
			continue;
		if (int err = copy_pte_range(dst_mm, src_mm, nullptr, src_pmd, vma, addr, next); err < 0)
			return err;
	}
	return 0;
}

// TLB gathers: one per processor, never held across a sleep.
static struct mmu_gather tlb_gathers[NR_CPUS];

// The table pages each gather frees: they wait for its flush even when
// user pages go at once, and are then kept for new tables.
static constexpr unsigned int gather_tables_max = 16;
// Runs parallel to tlb_gathers: slot n belongs to the gather of processor n.
static struct gather_tables {
	unsigned int nr;
	struct page *pages[gather_tables_max];
} gather_tables_of[NR_CPUS];

// The position of tlb within tlb_gathers is the processor number, so this works for pointers into
// that array and no others.
static struct gather_tables *tables_of(struct mmu_gather *tlb) { return &gather_tables_of[tlb - tlb_gathers]; }

extern "C" struct mmu_gather *tlb_gather_begin(struct mm_struct *mm, unsigned int fullmm)
{
	struct mmu_gather *tlb = &tlb_gathers[smp_processor_id()];
	tlb->mm = mm;
	// All ones in nr marks the mode for a single online processor: user pages are then freed as
	// they are removed, since no other processor can hold a stale translation, and nr is not used
	// as an index.
	tlb->nr = num_online_cpus() > 1 ? 0 : ~0u;
	tlb->need_flush = false;
	tlb->fullmm = fullmm;
	tables_of(tlb)->nr = 0;
	return tlb;
}

// The flush comes before the freeing. In the other order a processor with a stale translation
// could still reach a page that already had a new user. If nothing was removed since the last
// flush, neither step is done.
static void tlb_flush_and_free(struct mmu_gather *tlb)
{
	if (!tlb->need_flush)
		return;
	tlb->need_flush = false;
	flush_tlb_mm(tlb->mm);
	for (struct gather_tables *tables = tables_of(tlb); tables->nr;)
		zeroed_table_keep(tables->pages[--tables->nr]);
	// The marker must survive the flush: setting nr to 0 here would switch the gather to
	// collecting pages halfway through.
	if (tlb->nr == ~0u)
		return;
	// The last user of a swapped-in page also gives up its slot.
	swap_cache_free_pages(tlb->pages, (int)tlb->nr);
	tlb->nr = 0;
}

extern "C" void tlb_gather_finish(struct mmu_gather *tlb, unsigned long start, unsigned long end)
{
	// The whole space is flushed, whatever range is given. Every gather begun must end here, or
	// the pages it still holds are not freed and their translations are not flushed.
	tlb_flush_and_free(tlb);
}

// Takes over the reference that the cleared entry held, so the caller must not drop it as well.
// The reverse mapping must already be gone.
static void tlb_remove_page(struct mmu_gather *tlb, struct page *page)
{
	tlb->need_flush = true;
	if (tlb->nr == ~0u) {
		swap_cache_free_page(page);
		return;
	}
	tlb->pages[tlb->nr++] = page;
	// Emptying the array as soon as it fills keeps the store above within bounds on the next call.
	if (tlb->nr == TLB_GATHER_PAGES)
		tlb_flush_and_free(tlb);
}

static void tlb_remove_table(struct mmu_gather *tlb, struct page *table)
{
	struct gather_tables *tables = tables_of(tlb);
	tlb->need_flush = true;
	tables->pages[tables->nr++] = table;
	if (tables->nr == gather_tables_max)
		tlb_flush_and_free(tlb);
}

// Unmapping.

// Work units between reschedule checks: an empty entry costs 1, a page 4096.
static constexpr long zap_work_budget = 4194304;

// Clears entries until end or until the work budget is used up, and returns the address reached,
// from which the caller resumes. Every entry that is not empty costs PAGE_SIZE units, even one
// that is kept, so a budget of 4194304 covers 1024 of them.
static unsigned long zap_pte_range(struct mmu_gather *tlb, struct vm_area_struct *vma, pmd_t *pmd,
				   unsigned long addr, unsigned long end, long *work, struct zap_details *details)
{
	struct mm_struct *mm = tlb->mm;
	spinlock_t *ptl = pte_lockptr(pmd);
	pte_t *pte = pte_offset_kernel(pmd, addr);
	long file_rss = 0, anon_rss = 0;
	spin_lock(ptl);
	do {
		if (unsigned long n = ptes_none_run(pte, addr, end)) {
			// The loop's step passes the last.
			*work -= (long)n;
			pte += n - 1;
			addr += (n - 1) * PAGE_SIZE;
			// Every continue in this loop evaluates the condition below, whose comma list steps
			// pte and addr by one. After a run of eight, seven are added here and the eighth
			// there.
			continue;
		}
		pte_t v = *pte;
		if (pte_none(v)) {
			(*work)--;
			continue;
		}
		*work -= PAGE_SIZE;
		if (pte_present(v)) {
			struct page *page = vma_normal_page(vma, addr, v);
			if (page && details) {
				// With check_mapping set, a page that belongs to another mapping stays. That is
				// how private copies survive when just the file's own pages are to go.
				if (details->check_mapping && details->check_mapping != page->mapping)
					continue;
				if (details->nonlinear_vma &&
				    (page->index < details->first_index || page->index > details->last_index))
					continue;
			}
			// When the whole space goes away, a plain read and store are used. Otherwise the entry
			// is fetched and cleared in one exchange, so that accessed and dirty bits set by
			// another processor up to that point arrive in v.
			v = tlb->fullmm ? __pte(pte->pte) : pte_exchange_clear(pte);
			if (tlb->fullmm)
				set_pte(pte, __pte(0));
			// Set for special entries too: they have no page to free, but a processor may still
			// have the translation cached.
			tlb->need_flush = true;
			if (!page)
				continue;
			if (page_is_anon(page)) {
				anon_rss--;
			} else {
				if (vma->vm_flags & VM_NONLINEAR) {
					// The file page this address would show in a linear mapping. In a region with
					// vm_pgoff 10, the fourth page gives 13. If the page there has index 20, a
					// file entry naming 20 replaces it, so a later fault brings back page 20 and
					// not 13.
					unsigned long linear = ((addr - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
					if (linear != page->index) {
						set_pte(pte, __pte(page->index << PAGE_SHIFT | _PAGE_FILE));
						table_left_entries(pmd);
					}
				}
				// The dirty and accessed bits move to the page record now, because the entry that
				// held them is gone and the file's page lives on.
				if (pte_val(v) & _PAGE_DIRTY)
					SetPageDirty(page);
				if (pte_val(v) & _PAGE_ACCESSED)
					SetPageReferenced(page);
				file_rss--;
			}
			// The reverse mapping goes first, while the entry's reference still holds the page.
			// The gather may free it as soon as it has it.
			page_remove_rmap(page, vma);
			tlb_remove_page(tlb, page);
			continue;
		}
		// Not present: a details pass keeps file and swap entries.
		if (details)
			continue;
		if (!(pte_val(v) & _PAGE_FILE))
			swap_free_and_drop_cache(pte_to_swp_entry(v));
		set_pte(pte, __pte(0));
	} while (pte++, addr += PAGE_SIZE, addr != end && *work > 0);
	// Both sums are zero or negative here, one off for every page removed.
	add_rss(mm, file_rss, anon_rss);
	spin_unlock(ptl);
	return addr;
}

// Walks the region by middle entries. A hole costs one unit, so even a sparse region uses up the
// budget in time. When zap_pte_range stops early, addr lies inside the span, and the next call
// walks down to that entry again.
static unsigned long zap_one_vma(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long addr,
				 unsigned long end, long *work, struct zap_details *details)
{
	while (addr != end && *work > 0) {
		pgd_t *pgd = mm_pgd_entry(tlb->mm, addr);
		if (pgd_none_or_clear_bad(pgd)) {
			(*work)--;
			addr = span_end(addr, end, PGDIR_SIZE);
			continue;
		}
		pud_t *pud = pud_offset(pgd, addr);
		if (pud_none_or_clear_bad(pud)) {
			(*work)--;
			addr = span_end(addr, end, PUD_SIZE);
			continue;
		}
		pmd_t *pmd = pmd_offset(pud, addr);
		unsigned long next = span_end(addr, end, PMD_SIZE);
		if (pmd_none_or_clear_bad(pmd)) {
			(*work)--;
			addr = next;
			continue;
		}
		addr = zap_pte_range(tlb, vma, pmd, addr, next, work, details);
	}
	return addr;
}

extern "C" unsigned long unmap_vma_list(struct mmu_gather **tlbp, struct vm_area_struct *vma, unsigned long start,
					unsigned long end, unsigned long *nr_accounted, struct zap_details *details)
{
	if (details && !details->check_mapping && !details->nonlinear_vma)
		details = nullptr;
	long work = zap_work_budget;
	bool fullmm = (*tlbp)->fullmm;
	struct mm_struct *mm = (*tlbp)->mm;
	for (; vma && vma->vm_start < end; vma = vma->vm_next) {
		unsigned long s = vma->vm_start > start ? vma->vm_start : start;
		unsigned long e = vma->vm_end < end ? vma->vm_end : end;
		if (s >= e)
			continue;
		// Accounting goes by the span of addresses, whether or not pages were mapped there,
		// because the charge was for the right to write them.
		if (vma->vm_flags & VM_ACCOUNT)
			*nr_accounted += (e - s) >> PAGE_SHIFT;
		if (vma->vm_flags & VM_HUGETLB) {
			// Truncation walks hold the mapping's index lock already.
			if (details && details->i_mmap_lock)
				hugetlb_unmap_range_locked(vma, s, e, nullptr);
			else
				hugetlb_unmap_range(vma, s, e, nullptr);
			// Huge regions cost one unit for each 2 MiB, which is charged after the whole piece
			// has been unmapped.
			work -= (long)((e - s) / PMD_SIZE);
			continue;
		}
		while (s != e) {
			s = zap_one_vma(*tlbp, vma, s, e, &work, details);
			if (work > 0)
				continue;
			// A gather belongs to a processor, and the task may move to another when it yields. It
			// is therefore finished first and a new one begun afterwards, with the same fullmm
			// setting.
			tlb_gather_finish(*tlbp, start, s);
			if (need_resched() && details && details->i_mmap_lock) {
				*tlbp = nullptr;
				// The gather is already finished: the null keeps the caller from finishing it
				// twice, and s tells it where to go on.
				return s;
			}
			cond_resched();
			*tlbp = tlb_gather_begin(mm, fullmm);
			work = zap_work_budget;
		}
	}
	return end;
}

// The range may reach past vma, since the walk follows vm_next. A result below addr + size means
// that the walk stopped early, and the caller must resume from there.
extern "C" unsigned long zap_page_range(struct vm_area_struct *vma, unsigned long addr, unsigned long size,
					struct zap_details *details)
{
	unsigned long nr_accounted = 0;
	struct mmu_gather *tlb = tlb_gather_begin(vma->vm_mm, false);
	unsigned long end = unmap_vma_list(&tlb, vma, addr, addr + size, &nr_accounted, details);
	if (tlb)
		tlb_gather_finish(tlb, addr, end);
	return end;
}

// Unmapping a file range from every region that maps it. A region's
// vm_truncate_count says how far a pass got: the pass's count when done,
// or a page-aligned restart address when the pass stopped to reschedule.

static bool is_restart_addr(unsigned long count) { return !(count & (PAGE_SIZE - 1)); }

// Needed when the pass counter wraps: a count left from long ago could equal a new one, and its
// region would then be skipped as done. Zero reads as a restart address that lies before every
// region, so nothing is passed over.
static void reset_vma_truncate_counts(struct address_space *mapping)
{
	struct prio_tree_iter iter;
	prio_tree_iter_init(&iter, &mapping->i_mmap, 0, ~0ul);
	for (struct vm_area_struct *vma = nullptr; (vma = vma_prio_tree_iter_next(vma, &iter));)
		vma->vm_truncate_count = 0;
	struct vm_area_struct *vma;
	list_for_each_entry(vma, &mapping->nonlinear_maps, vm_shared_link.vm_set.list)
		vma->vm_truncate_count = 0;
}

// -EINTR when the lock was dropped to reschedule: the walk starts over,
// skipping the regions already done.
static int unmap_mapping_range_vma(struct vm_area_struct *vma, unsigned long start, unsigned long end,
				   struct zap_details *details)
{
	const unsigned long restart = vma->vm_truncate_count;
	// A page-aligned count is where an earlier pass stopped. Pass numbers are never page-aligned,
	// because unmap_mapping_range skips such values, so the two meanings cannot be mixed up.
	if (is_restart_addr(restart) && start < restart) {
		start = restart;
		if (start >= end) {
			// The saved address lies past the part asked for, so nothing is left to do in this
			// region.
			vma->vm_truncate_count = details->truncate_count;
			return 0;
		}
	}
	for (;;) {
		unsigned long reached = zap_page_range(vma, start, end - start, details);
		const bool need_break = need_resched();
		if (reached >= end) {
			vma->vm_truncate_count = details->truncate_count;
			if (!need_break)
				return 0;
		} else {
			// Saved before the lock is dropped, so that the restarted walk, or another pass that
			// comes in between, continues here instead of at the region's start.
			vma->vm_truncate_count = reached;
			if (!need_break) {
				start = reached;
				continue;
			}
		}
		spin_unlock(details->i_mmap_lock);
		cond_resched();
		spin_lock(details->i_mmap_lock);
		// Returned even when this region was finished. While the lock was free the tree or list
		// may have changed, so the caller's iterator can no longer be used.
		return -EINTR;
	}
}

static void unmap_mapping_range_tree(struct prio_tree_root *root, struct zap_details *details)
{
restart:
	struct prio_tree_iter iter;
	prio_tree_iter_init(&iter, root, details->first_index, details->last_index);
	for (struct vm_area_struct *vma = nullptr; (vma = vma_prio_tree_iter_next(vma, &iter));) {
		// A region already marked with this pass's number is skipped, which is what lets the walk
		// move forward after each restart.
		if (vma->vm_truncate_count == details->truncate_count)
			continue;
		const unsigned long vba = vma->vm_pgoff;
		// The last file page the region shows, inclusive. A region with vm_pgoff 10 and 20 pages
		// covers 10 to 29; for a hole of pages 15 to 24 the addresses cleared run from vm_start +
		// 5 pages up to vm_start + 15 pages.
		const unsigned long vea = vba + ((vma->vm_end - vma->vm_start) >> PAGE_SHIFT) - 1;
		const unsigned long zba = details->first_index > vba ? details->first_index : vba;
		const unsigned long zea = details->last_index < vea ? details->last_index : vea;
		if (unmap_mapping_range_vma(vma, ((zba - vba) << PAGE_SHIFT) + vma->vm_start,
					    ((zea - vba + 1) << PAGE_SHIFT) + vma->vm_start, details) < 0)
			goto restart;
	}
}

// A nonlinear region may hold any page of the file anywhere: searched whole.
static void unmap_mapping_range_list(struct list_head *head, struct zap_details *details)
{
restart:
	struct vm_area_struct *vma;
	list_for_each_entry(vma, head, vm_shared_link.vm_set.list) {
		if (vma->vm_truncate_count == details->truncate_count)
			continue;
		// With this set, zap_pte_range compares each page's own index with the hole, since an
		// address in such a region says nothing about the file offset.
		details->nonlinear_vma = vma;
		if (unmap_mapping_range_vma(vma, vma->vm_start, vma->vm_end, details) < 0)
			goto restart;
	}
}

extern "C" void unmap_mapping_range(struct address_space *mapping, loff_t holebegin, loff_t holelen, int even_cows)
{
	// Rounds down, so a caller that wants to keep a partly used page adds PAGE_SIZE - 1 first.
	// vmtruncate to 5000 passes 9095, which gives page 2, and page 1 with the new end in it stays
	// mapped.
	const unsigned long first = (unsigned long)holebegin >> PAGE_SHIFT;
	const unsigned long pages = ((unsigned long)holelen + PAGE_SIZE - 1) >> PAGE_SHIFT;
	struct zap_details details = {};
	// With even_cows the filter is off and private copies go along with the file's own pages.
	details.check_mapping = even_cows ? nullptr : mapping;
	details.first_index = first;
	details.last_index = first + pages - 1;
	if (details.last_index < details.first_index) // a length of 0, or a wrap: to the end
		details.last_index = ~0ul;
	details.i_mmap_lock = &mapping->i_mmap_lock;

	spin_lock(&mapping->i_mmap_lock);
	mapping->truncate_seq++;
	// A page-aligned number would read as a restart address, so it is passed over: 0x1000 becomes
	// 0x1001. Zero means that the counter has wrapped, and the old counts must go before numbers
	// are used again.
	if (unlikely(is_restart_addr(mapping->truncate_seq))) {
		if (mapping->truncate_seq == 0)
			reset_vma_truncate_counts(mapping);
		mapping->truncate_seq++;
	}
	details.truncate_count = mapping->truncate_seq;
	// The tree comes first, while nonlinear_vma is still null. The list walk sets it and leaves it
	// set.
	if (!prio_tree_empty(&mapping->i_mmap))
		unmap_mapping_range_tree(&mapping->i_mmap, &details);
	if (!list_empty(&mapping->nonlinear_maps))
		unmap_mapping_range_list(&mapping->nonlinear_maps, &details);
	spin_unlock(&mapping->i_mmap_lock);
}
EXPORT_SYMBOL(unmap_mapping_range);

// Growing is checked against the caller's file size limit, which also sends SIGXFSZ, and then
// against the filesystem's maximum. Shrinking skips both but is refused for a swap file. The file
// system's own truncate operation runs last in either case.
extern "C" int vmtruncate(struct inode *inode, loff_t offset)
{
	struct address_space *mapping = inode->i_mapping;
	if (inode->i_size < offset) {
		const unsigned long limit = current->signal->rlim[RLIMIT_FSIZE].rlim_cur;
		if (limit != RLIM_INFINITY && (unsigned long)offset > limit) {
			(void)send_sig(SIGXFSZ, current, 0);
			return -EFBIG;
		}
		if ((u64)offset > inode->i_sb->s_maxbytes)
			return -EFBIG;
		inode->i_size = offset;
	} else {
		if (inode->i_flags & INODE_SWAPFILE)
			return -ETXTBSY;
		// The size drops before the unmapping, so a fault that comes in meanwhile can already see
		// the new end.
		inode->i_size = offset;
		// Private copies go too: no page past the end may stay mapped.
		// The second pass catches copies made while the cache shrank.
		unmap_mapping_range(mapping, offset + PAGE_SIZE - 1, 0, 1);
		truncate_inode_pages(mapping, offset);
		unmap_mapping_range(mapping, offset + PAGE_SIZE - 1, 0, 1);
	}
	if (inode->i_op && inode->i_op->truncate)
		inode->i_op->truncate(inode);
	return 0;
}
EXPORT_SYMBOL(vmtruncate);

// Removes a range from the middle of a file without changing its size. Filesystems that do not
// offer truncate_range get -ENOSYS before anything is locked or unmapped.
extern "C" int vmtruncate_range(struct inode *inode, long offset, long end)
{
	struct address_space *mapping = inode->i_mapping;
	if (!inode->i_op || !inode->i_op->truncate_range)
		return -ENOSYS;
	mutex_lock(&inode->i_mutex);
	down_write(&inode->i_alloc_sem);
	unmap_mapping_range(mapping, offset, end - offset, 1);
	truncate_inode_pages_range(mapping, offset, end);
	// Repeated because a fault may have mapped a page of the range again before it left the cache.
	unmap_mapping_range(mapping, offset, end - offset, 1);
	inode->i_op->truncate_range(inode, offset, end);
	up_write(&inode->i_alloc_sem);
	mutex_unlock(&inode->i_mutex);
	return 0;
}

extern "C" int zap_vma_ptes(struct vm_area_struct *vma, unsigned long addr, unsigned long size)
{
	// Limited to raw frame mappings and to a range inside the region; otherwise -1 is returned and
	// nothing is touched.
	if (addr < vma->vm_start || addr + size > vma->vm_end || !(vma->vm_flags & VM_PFNMAP))
		return -1;
	zap_page_range(vma, addr, size, nullptr);
	return 0;
}
EXPORT_SYMBOL(zap_vma_ptes);

// Freeing page tables: a table goes only when everything it covers lies
// between floor and ceiling, so neighbours keep theirs.

// Whether the table covering [addr & ~(size - 1), + size) lies wholly
// between floor and ceiling (0: the top), so that no neighbour uses it.
static bool table_span_free(unsigned long addr, unsigned long end, unsigned long size, unsigned long floor,
			    unsigned long ceiling)
{
	// For a 1 GiB span and addr 0x40200000, the table starts at 0x40000000. With floor 0 and a
	// ceiling of 0x80000000 it may go. With a ceiling of 0x60000000, which rounds down to
	// 0x40000000, it must stay, because the neighbour above uses it.
	if ((addr & ~(size - 1)) < floor)
		return false;
	if (ceiling) {
		ceiling &= ~(size - 1);
		if (!ceiling)
			return false;
	}
	// Taking one from both sides turns a ceiling of 0 into the highest address, so "no limit"
	// needs no case of its own.
	return end - 1 <= ceiling - 1;
}

static void free_pte_table(struct mmu_gather *tlb, pmd_t *pmd)
{
	struct page *table = virt_to_page(pmd_table(*pmd));
	// Only a table kept empty may serve a new one as it is.
	if (table->index) {
		clear_page(pmd_table(*pmd));
		table->index = 0;
	}
	// Unhooked before the page joins the gather. The table is not kept for reuse until the flush,
	// as a processor may still have the old middle entry cached and walk through it.
	set_pmd(pmd, __pmd(0));
	tlb->mm->nr_ptes--;
	dec_zone_page_state(table, NR_PAGETABLE);
	table->mapping = nullptr;
	set_page_private(table, 0);
	tlb_remove_table(tlb, table);
}

// The table an upper entry points at goes once nothing outside
// [floor, ceiling) can use it.
static void free_upper_table(struct mmu_gather *tlb, u64 *entry, unsigned long start, unsigned long end,
			     unsigned long size, unsigned long floor, unsigned long ceiling)
{
	if (!table_span_free(start, end, size, floor, ceiling))
		return;
	struct page *table = virt_to_page(__va(READ_ONCE(*entry) & PTE_PFN_MASK));
	WRITE_ONCE(*entry, 0);
	tlb_remove_table(tlb, table);
}

static void free_pmd_level(struct mmu_gather *tlb, pud_t *pud, unsigned long addr, unsigned long end,
			   unsigned long floor, unsigned long ceiling)
{
	// The loop moves addr, and the final test needs the range as it was on entry.
	unsigned long start = addr;
	// A middle table another space still holds keeps its huge entries:
	// this space only lets go of it.
	struct page *table = virt_to_page(pud_table(*pud));
	if (WARN_ON_ONCE(page_count(table) > 1)) {
		if (table_span_free(start, end, PUD_SIZE, floor, ceiling)) {
			set_pud(pud, __pud(0));
			put_page(table);
		}
		return;
	}
	for (unsigned long next; addr != end; addr = next) {
		next = span_end(addr, end, PMD_SIZE);
		pmd_t *pmd = pmd_offset(pud, addr);
		if (!pmd_none_or_clear_bad(pmd))
			free_pte_table(tlb, pmd);
	}
	free_upper_table(tlb, &pud->pud, start, end, PUD_SIZE, floor, ceiling);
}

static void free_pud_level(struct mmu_gather *tlb, pgd_t *pgd, unsigned long addr, unsigned long end,
			   unsigned long floor, unsigned long ceiling)
{
	unsigned long start = addr;
	for (unsigned long next; addr != end; addr = next) {
		next = span_end(addr, end, PUD_SIZE);
		pud_t *pud = pud_offset(pgd, addr);
		if (!pud_none_or_clear_bad(pud))
			free_pmd_level(tlb, pud, addr, next, floor, ceiling);
	}
	// The upper table goes last, because its entries were needed to reach the tables below it.
	free_upper_table(tlb, &pgd->pgd, start, end, PGDIR_SIZE, floor, ceiling);
}

// Frees the tables that serve addr to end and nothing outside floor and ceiling. The pages must
// already be unmapped, since the tables are not searched for entries that still map something.
extern "C" void free_table_range(struct mmu_gather *tlb, unsigned long addr, unsigned long end, unsigned long floor,
				 unsigned long ceiling)
{
	// Whole middle units between floor and ceiling.
	addr &= PMD_MASK;
	// For a region from 0x500000 to 0x700000 with floor 0x480000, addr rounds to 0x400000, falls
	// below floor and moves up to 0x600000. A ceiling of 0x780000 rounds to 0x600000, which pulls
	// end back to 0x500000. Nothing is left, as both tables are shared with neighbours.
	if (addr < floor) {
		addr += PMD_SIZE;
		if (!addr)
			return;
	}
	if (ceiling) {
		ceiling &= PMD_MASK;
		if (!ceiling)
			return;
	}
	if (end - 1 > ceiling - 1)
		end -= PMD_SIZE;
	if (addr > end - 1)
		return;
	for (unsigned long next; addr != end; addr = next) {
		next = span_end(addr, end, PGDIR_SIZE);
		pgd_t *pgd = mm_pgd_entry(tlb->mm, addr);
		if (!pgd_none_or_clear_bad(pgd))
			free_pud_level(tlb, pgd, addr, next, floor, ceiling);
	}
}

extern "C" void free_region_tables(struct mmu_gather **tlbp, struct vm_area_struct *vma, unsigned long floor,
				   unsigned long ceiling)
{
	struct mmu_gather *tlb = *tlbp;
	while (vma) {
		struct vm_area_struct *next = vma->vm_next;
		unsigned long addr = vma->vm_start;
		// The region leaves the reverse mappings before its tables go, so that a search from a
		// page or a file no longer leads into tables that are being freed.
		anon_vma_unlink_vma(vma);
		if (vma->vm_flags & VM_HUGETLB)
			hugetlb_file_unlink_vma(vma);
		else
			file_unlink_vma(vma);
		if (!(vma->vm_flags & VM_HUGETLB)) {
			// Neighbours within one middle unit free their tables together.
			while (next && next->vm_start <= vma->vm_end + PMD_SIZE && !(next->vm_flags & VM_HUGETLB)) {
				vma = next;
				next = vma->vm_next;
				anon_vma_unlink_vma(vma);
				file_unlink_vma(vma);
			}
		}
		// The next region's start is the ceiling, so a table shared with it waits for that
		// region's turn. The floor stays the same throughout, because the regions in between have
		// been dealt with.
		free_table_range(tlb, addr, vma->vm_end, floor, next ? next->vm_start : ceiling);
		vma = next;
	}
}

// Driver insertions.

extern "C" int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
			       unsigned long size, pgprot_t prot)
{
	unsigned long end = addr + PAGE_ALIGN(size);
	// A private writable mapping must be filled whole in one call, as vm_pgoff is then overwritten
	// with the first frame, and that can describe just one contiguous run.
	if ((vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE) {
		if (addr != vma->vm_start || end != vma->vm_end)
			return -EINVAL;
		vma->vm_pgoff = pfn;
	}
	vma->vm_flags |= VM_IO | VM_RESERVED | VM_PFNMAP;
	for (; addr != end; addr += PAGE_SIZE, pfn++) {
		spinlock_t *ptl;
		pte_t *pte = get_locked_pte(vma->vm_mm, addr, &ptl);
		if (!pte)
			return -ENOMEM;
		// The slot must be empty: mapping over an old entry would lose its reference and counts.
		// Callers have to unmap a range before they remap it.
		BUG_ON(!pte_none(*pte));
		// The special bit makes vma_normal_page return null for these entries, so fork and
		// unmapping take no reference and drop none. On a failure partway, the entries already set
		// remain.
		set_pte(pte, __pte((pfn << PAGE_SHIFT | pgprot_val(prot) | _PAGE_SPECIAL) & __supported_pte_mask));
		spin_unlock(ptl);
	}
	return 0;
}
EXPORT_SYMBOL(remap_pfn_range);

extern "C" int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page)
{
	if (addr < vma->vm_start || addr >= vma->vm_end)
		return -EFAULT;
	if (!page_count(page) || page_is_anon(page))
		return -EINVAL;
	// Marks the region for fork, which must copy such pages because a fault could not bring them
	// back.
	vma->vm_flags |= VM_INSERTPAGE;
	spinlock_t *ptl;
	pte_t *pte = get_locked_pte(vma->vm_mm, addr, &ptl);
	if (!pte)
		return -ENOMEM;
	int err = -EBUSY;
	// The mapping takes a reference of its own and the caller keeps its one. An occupied slot
	// gives -EBUSY and changes nothing.
	if (pte_none(*pte)) {
		get_page(page);
		page_add_file_rmap(page);
		add_rss(vma->vm_mm, 1, 0);
		set_pte(pte, pfn_pte(page_to_pfn(page), __pgprot(vma->vm_page_prot)));
		err = 0;
	}
	spin_unlock(ptl);
	return err;
}
EXPORT_SYMBOL(vm_insert_page);

// Maps a bare frame with no reference, reverse mapping or rss count, so the caller must keep the
// frame usable for as long as it is mapped.
static int insert_special(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
	if (addr < vma->vm_start || addr >= vma->vm_end)
		return -EFAULT;
	spinlock_t *ptl;
	pte_t *pte = get_locked_pte(vma->vm_mm, addr, &ptl);
	if (!pte)
		return -ENOMEM;
	int err = -EBUSY;
	if (pte_none(*pte)) {
		set_pte(pte, __pte((pfn << PAGE_SHIFT | vma->vm_page_prot | _PAGE_SPECIAL) & __supported_pte_mask));
		err = 0;
	}
	spin_unlock(ptl);
	return err;
}

extern "C" int vm_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
	// Storing the tests in bools reduces each flag to 0 or 1. The comparison below then catches
	// both flags set as well as neither.
	bool pfnmap = vma->vm_flags & VM_PFNMAP, mixed = vma->vm_flags & VM_MIXEDMAP;
	BUG_ON(pfnmap == mixed);
	BUG_ON(pfnmap && (vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE);
	BUG_ON(mixed && frame_is_ram(pfn));
	return insert_special(vma, addr, pfn);
}
EXPORT_SYMBOL(vm_insert_pfn);

extern "C" int vm_insert_mixed(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
	BUG_ON(!(vma->vm_flags & VM_MIXEDMAP));
	return insert_special(vma, addr, pfn);
}
EXPORT_SYMBOL(vm_insert_mixed);

// Calls fn for every page's entry, allocating missing tables on the way. The table lock is held
// during the calls, so fn must not sleep. Its first nonzero result ends the walk and is returned;
// earlier changes stay. The loops stop on equality, so addr and size must be page multiples.
extern "C" int apply_to_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn,
				   void *data)
{
	unsigned long end = addr + size;
	while (addr != end) {
		unsigned long next = span_end(addr, end, PMD_SIZE);
		pmd_t *pmd = pmd_alloc_walk(mm, addr);
		if (!pmd)
			return -ENOMEM;
		BUG_ON(pmd_large(*pmd));
		if (!pmd_present(*pmd) && pte_table_alloc(mm, pmd, addr) < 0)
			return -ENOMEM;
		spinlock_t *ptl = pte_lockptr(pmd);
		struct page *table = virt_to_page(pmd_table(*pmd));
		spin_lock(ptl);
		int err = 0;
		for (; addr != next && !err; addr += PAGE_SIZE)
			err = fn(pte_offset_kernel(pmd, addr), table, addr, data);
		spin_unlock(ptl);
		if (err)
			return err;
	}
	return 0;
}
EXPORT_SYMBOL(apply_to_page_range);

// One step of the walk: the hole callback for an empty entry, else the
// level's callback; descend says whether the levels below are walked.
static int walk_step(u64 *entry, const char *level, unsigned long a, unsigned long n, struct mm_walk *walk,
		     int (*cb)(u64 *entry, unsigned long a, unsigned long n, struct mm_walk *walk), bool *descend)
{
	*descend = false;
	if (entry_none_or_clear_bad(level, entry))
		return walk->pte_hole ? walk->pte_hole(a, n, walk) : 0;
	// A nonzero result from a callback ends the whole walk, and each level passes it up unchanged.
	if (int e = cb ? cb(entry, a, n, walk) : 0)
		return e;
	*descend = true;
	return 0;
}

// These three adapters give the typed callbacks the common u64 form that walk_step takes. They are
// passed on only where the callback exists, so they need no null test.
static int walk_pgd_cb(u64 *e, unsigned long a, unsigned long n, struct mm_walk *w)
{
	return w->pgd_entry((pgd_t *)e, a, n, w);
}
static int walk_pud_cb(u64 *e, unsigned long a, unsigned long n, struct mm_walk *w)
{
	return w->pud_entry((pud_t *)e, a, n, w);
}
static int walk_pmd_cb(u64 *e, unsigned long a, unsigned long n, struct mm_walk *w)
{
	return w->pmd_entry((pmd_t *)e, a, n, w);
}

static int walk_pmd_range(pud_t *pud, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	for (unsigned long next; addr != end; addr = next) {
		next = span_end(addr, end, PMD_SIZE);
		pmd_t *pmd = pmd_offset(pud, addr);
		bool descend;
		if (int e = walk_step(&pmd->pmd, "pmd", addr, next, walk, walk->pmd_entry ? walk_pmd_cb : nullptr,
				      &descend))
			return e;
		if (!descend || !walk->pte_entry)
			continue;
		// Called for every slot of the table, empty ones included and without its lock. The loop
		// ends on equality, so a walk with pte_entry needs page-aligned bounds.
		for (unsigned long a = addr; a != next; a += PAGE_SIZE)
			if (int e = walk->pte_entry(pte_offset_kernel(pmd, a), a, a + PAGE_SIZE, walk))
				return e;
	}
	return 0;
}

static int walk_pud_range(pgd_t *pgd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	for (unsigned long next; addr != end; addr = next) {
		next = span_end(addr, end, PUD_SIZE);
		pud_t *pud = pud_offset(pgd, addr);
		bool descend;
		if (int e = walk_step(&pud->pud, "pud", addr, next, walk, walk->pud_entry ? walk_pud_cb : nullptr,
				      &descend))
			return e;
		if (descend && (walk->pmd_entry || walk->pte_entry))
			if (int e = walk_pmd_range(pud, addr, next, walk))
				return e;
	}
	return 0;
}

// Walks [start, end) from the top level down and enters a level only if some callback below wants
// it. No lock is taken here; the caller must keep the tables in place.
extern "C" int page_table_walk(unsigned long start, unsigned long end, struct mm_walk *walk)
{
	if (start >= end)
		return 0;
	if (!walk->mm)
		return -EINVAL;
	for (unsigned long addr = start, next; addr != end; addr = next) {
		next = span_end(addr, end, PGDIR_SIZE);
		pgd_t *pgd = mm_pgd_entry(walk->mm, addr);
		bool descend;
		if (int e = walk_step(&pgd->pgd, "pgd", addr, next, walk, walk->pgd_entry ? walk_pgd_cb : nullptr,
				      &descend))
			return e;
		if (descend && (walk->pud_entry || walk->pmd_entry || walk->pte_entry))
			if (int e = walk_pud_range(pgd, addr, next, walk))
				return e;
	}
	return 0;
}

// Page lookup and pinning.

// The page of addr inside a 1 GiB or 2 MiB entry; never pinned, since
// such entries belong to huge-page code that counts its own references.
static struct page *large_entry_page(u64 v, unsigned long size, unsigned long addr, unsigned int flags)
{
	BUG_ON(flags & FOLL_GET);
	// The entry's aligned base plus the offset within the large page. With a 2 MiB entry at
	// 0x40000000 and an address 0x5000 into it, this is 0x40005000, frame 0x40005.
	return pfn_to_page(((v & PTE_FRAME_MASK & ~(size - 1)) + (addr & (size - 1))) >> PAGE_SHIFT);
}

// What a lookup that found no page gives: with FOLL_ANON, a read of a
// page never written, the shared zero page, saving a fault and a page.
static struct page *no_page(unsigned int flags)
{
	if (!(flags & FOLL_ANON))
		return nullptr;
	// A writer must fault and get a page of its own; handing it the zero page would let it change
	// what every reader sees.
	BUG_ON(flags & FOLL_WRITE);
	struct page *page = virt_to_page(empty_zero_page);
	if (flags & FOLL_GET)
		get_page(page);
	return page;
}

// There are three kinds of result: a page, with a reference if FOLL_GET is set; null, when the
// caller should fault and look again; and an error pointer for a special entry, which has no page
// that could be given.
extern "C" struct page *follow_user_page(struct vm_area_struct *vma, unsigned long addr, unsigned int flags)
{
	struct mm_struct *mm = vma->vm_mm;
	pgd_t *pgd = mm_pgd_entry(mm, addr);
	if (pgd_none_or_clear_bad(pgd))
		return no_page(flags);
	pud_t *pud = pud_offset(pgd, addr);
	// Large entries are picked out before the bad-entry test, which would see their extra bits as
	// damage and clear them.
	if (pud_large(*pud))
		return large_entry_page(pud_val(*pud), PUD_SIZE, addr, flags);
	if (pud_none_or_clear_bad(pud))
		return no_page(flags);
	pmd_t *pmd = pmd_offset(pud, addr);
	if (pmd_large(*pmd))
		return large_entry_page(pmd_val(*pmd), PMD_SIZE, addr, flags);
	if (pmd_none_or_clear_bad(pmd))
		return no_page(flags);
	spinlock_t *ptl = pte_lockptr(pmd);
	pte_t *pte = pte_offset_kernel(pmd, addr);
	struct page *page = nullptr;
	spin_lock(ptl);
	pte_t v = *pte;
	if (pte_none(v)) {
		spin_unlock(ptl);
		return no_page(flags);
	}
	// A swapped-out page, or a read-only one wanted for writing, gives null and so leads to a
	// fault. It must not become the zero page, because it has contents.
	if (!pte_present(v) || ((flags & FOLL_WRITE) && !(pte_val(v) & _PAGE_RW)))
		goto out;
	if (pte_val(v) & _PAGE_SPECIAL) {
		page = (struct page *)ERR_PTR(-EFAULT);
		goto out;
	}
	page = pfn_to_page(pte_pfn(v));
	// Taken while the table lock still keeps the entry in place. After the unlock the page could
	// be unmapped and freed before it was referenced.
	if (flags & FOLL_GET)
		get_page(page);
	if (flags & FOLL_TOUCH) {
		if ((flags & FOLL_WRITE) && !(pte_val(v) & _PAGE_DIRTY) && !PageDirty(page))
			SetPageDirty(page);
		SetPageReferenced(page);
	}
out:
	spin_unlock(ptl);
	return page;
}

// The vsyscall page lies in no region: a read of it is served from the
// kernel's own tables, which every space shares.
static int gate_page(struct task_struct *tsk, unsigned long addr, int write, struct page **pagep)
{
	if (write)
		return -EFAULT;
	pgd_t *pgd = pgd_offset_k(addr);
	if (!pgd_present(*pgd))
		return -EFAULT;
	pud_t *pud = pud_offset(pgd, addr);
	if (!pud_present(*pud) || pud_large(*pud))
		return -EFAULT;
	pmd_t *pmd = pmd_offset(pud, addr);
	if (!pmd_present(*pmd) || pmd_large(*pmd))
		return -EFAULT;
	pte_t v = *pte_offset_kernel(pmd, addr);
	if (!pte_present(v))
		return -EFAULT;
	// Without pagep this just confirms that the address can be read. With it, the caller gets a
	// reference to drop.
	if (pagep) {
		struct page *page = pfn_to_page(pte_pfn(v));
		get_page(page);
		*pagep = page;
	}
	return 0;
}

// Looks up or faults in len pages from start and returns how many it got. The caller holds
// mmap_sem and must put every page it receives. Either array may be null; without pages nothing is
// referenced and the call just makes the range present.
extern "C" int get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start, int len,
			      int write, int force, struct page **pages, struct vm_area_struct **vmas)
{
	// With force, the right the region could be given is enough. A debugger's write to read-only
	// program text thus needs VM_MAYWRITE instead of VM_WRITE.
	unsigned long want = write ? (force ? VM_MAYWRITE : VM_WRITE) : (force ? VM_MAYREAD : VM_READ);
	int i = 0;
	int err = 0;
	while (i < len) {
		struct vm_area_struct *vma = find_vma_extend(mm, start);
		if (!vma && gate_area_contains(tsk ? tsk : current, start)) {
			err = gate_page(tsk ? tsk : current, start, write, pages ? &pages[i] : nullptr);
			if (err)
				break;
			if (vmas)
				vmas[i] = gate_vma_of_task(tsk ? tsk : current);
			i++;
			start += PAGE_SIZE;
			continue;
		}
		// I/O and raw frame regions are refused because their frames are mapped without page
		// references.
		if (!vma || (vma->vm_flags & (VM_IO | VM_PFNMAP)) || !(vma->vm_flags & want)) {
			err = -EFAULT;
			break;
		}
		if (vma->vm_flags & VM_HUGETLB) {
			int left = len - i;
			// The huge-page code moves start, left and i itself, so the outer loop can continue
			// with the next region.
			i = hugetlb_follow_pages(mm, vma, pages, vmas, &start, &left, i, write);
			if (i < 0)
				return i;
			if (!left)
				break; // done, or stopped by a fault error
			continue;
		}
		unsigned int foll = FOLL_TOUCH | (pages ? FOLL_GET : 0);
		// Only reads of private, unlocked regions without a fault operation may be given the zero
		// page. Elsewhere an empty entry could stand for file data, or the page must really be
		// present.
		if (!write && !(vma->vm_flags & (VM_LOCKED | VM_SHARED)) && !(vma->vm_ops && vma->vm_ops->fault))
			foll |= FOLL_ANON;
		if (write)
			foll |= FOLL_WRITE;
		do {
			// A task picked to die for memory must not pin more of it.
			if (unlikely(test_thread_flag(THREAD_OOM_VICTIM))) {
				err = -ENOMEM;
				goto stop;
			}
			cond_resched();
			struct page *page;
			// The lookup is repeated after every fault, because the fault returns no page and the
			// entry may have changed again before it is read.
			while (!(page = follow_user_page(vma, start, foll))) {
				int ret = mm_handle_fault(mm, vma, start, foll & FOLL_WRITE);
				if (ret & VM_FAULT_ERROR) {
					err = (ret & VM_FAULT_OOM) ? -ENOMEM : -EFAULT;
					goto stop;
				}
				if (tsk) {
					if (ret & VM_FAULT_MAJOR)
						tsk->maj_flt++;
					else
						tsk->min_flt++;
				}
				// The copy-on-write break is done; the entry may stay read-only.
				if (ret & VM_FAULT_WRITE)
					foll &= ~FOLL_WRITE;
				cond_resched();
			}
			if (IS_ERR(page)) {
				err = (int)PTR_ERR(page);
				goto stop;
			}
			if (pages)
				pages[i] = page;
			if (vmas)
				vmas[i] = vma;
			i++;
			start += PAGE_SIZE;
		} while (i < len && start < vma->vm_end);
	}
stop:
	// Partial success hides the error: a failure on the fourth page returns 3, so that the caller
	// knows which pages to release. The error itself shows only when no page was obtained.
	return i ? i : err;
}
EXPORT_SYMBOL(get_user_pages);

// One entry of the lock-free walk: the rights it must grant.
static bool fast_entry_ok(u64 v, int write)
{
	// All required bits are tested at once, and at every level, as the processor would do.
	// Demanding the user bit keeps kernel addresses out.
	u64 need = _PAGE_PRESENT | _PAGE_USER | (write ? _PAGE_RW : 0);
	return (v & need) == need;
}

// References on the pages of a large entry that [addr, end) covers.
static int fast_take_large(u64 v, unsigned long size, unsigned long addr, unsigned long end,
			   struct page **pages, int nr)
{
	struct page *head = pfn_to_page(((v & PTE_FRAME_MASK) & ~(size - 1)) >> PAGE_SHIFT);
	for (; addr != end; addr += PAGE_SIZE) {
		// References go to the first page of the large one, one for each page handed out, while
		// the array receives the exact page for every address.
		get_page(head);
		pages[nr++] = head + ((addr & (size - 1)) >> PAGE_SHIFT);
	}
	return nr;
}

// Pins what the tables already grant, without locks; interrupts stay off
// so that no table is freed under the walk. Returns the pages taken.
static int fast_walk(struct mm_struct *mm, unsigned long addr, unsigned long end, int write, struct page **pages)
{
	int nr = 0;
	while (addr != end) {
		// Each entry is read once into a local, and the next level is computed from that copy. The
		// value that was checked is then the value that is followed, even if the entry changes
		// meanwhile.
		u64 g = READ_ONCE(mm_pgd_entry(mm, addr)->pgd);
		if (!fast_entry_ok(g, write))
			break;
		u64 u = READ_ONCE(pud_offset((pgd_t *)&g, addr)->pud);
		if (!fast_entry_ok(u, write))
			break;
		if (u & _PAGE_PSE) {
			unsigned long next = span_end(addr, end, PUD_SIZE);
			nr = fast_take_large(u, PUD_SIZE, addr, next, pages, nr);
			addr = next;
			continue;
		}
		u64 m = READ_ONCE(pmd_offset((pud_t *)&u, addr)->pmd);
		if (!fast_entry_ok(m, write))
			break;
		unsigned long next = span_end(addr, end, PMD_SIZE);
		if (m & _PAGE_PSE) {
			nr = fast_take_large(m, PMD_SIZE, addr, next, pages, nr);
			addr = next;
			continue;
		}
		pte_t *pte = pte_offset_kernel((pmd_t *)&m, addr);
		for (; addr != next; addr += PAGE_SIZE, pte++) {
			u64 v = READ_ONCE(pte->pte);
			// Swapped-out, read-only and special entries end the walk here. The pages already
			// taken are returned, and the caller sends the rest through the slow path.
			if (!fast_entry_ok(v, write) || (v & _PAGE_SPECIAL))
				return nr;
			struct page *page = pfn_to_page(pte_pfn(__pte(v)));
			get_page(page);
			pages[nr++] = page;
		}
	}
	return nr;
}

// Tries the lock-free walk first and hands the remainder to get_user_pages. It works on the
// current task's space and takes mmap_sem itself, so the caller must not hold it and must be able
// to sleep.
extern "C" int get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages)
{
	struct mm_struct *mm = current->mm;
	start &= PAGE_MASK;
	unsigned long end = start + ((unsigned long)nr_pages << PAGE_SHIFT);
	int nr = 0;
	// end > start rejects a wrapped range and a count of zero or less. The shift keeps the walk
	// below bit 47, the top of the user half.
	if (end > start && !(end >> 47)) {
		unsigned long flags;
		local_irq_save(flags);
		nr = fast_walk(mm, start, end, write, pages);
		local_irq_restore(flags);
		if (nr == nr_pages)
			return nr;
	}
	down_read(&mm->mmap_sem);
	int got = get_user_pages(current, mm, start + ((unsigned long)nr << PAGE_SHIFT), nr_pages - nr, write, 0,
				 pages + nr, nullptr);
	up_read(&mm->mmap_sem);
	// An error after some pages were pinned is reported as a short count, since those pages are
	// the caller's to release. If the walk took 4 of 10 and the slow path 3 more, the result is 7.
	if (got < 0)
		return nr ? nr : got;
	return nr + got;
}
EXPORT_SYMBOL(get_user_pages_fast);

extern "C" int fault_in_range(unsigned long start, unsigned long end)
{
	struct vm_area_struct *vma = find_vma(current->mm, start);
	if (!vma || vma->vm_start > start)
		return -ENOMEM;
	BUG_ON(end <= start || end > vma->vm_end);
	// Counts every page touched, even partly: from 0x1800 to 0x3001 the bounds become 0x1000 and
	// 0x4000, which is 3 pages.
	int len = (int)((PAGE_ALIGN(end) - (start & PAGE_MASK)) >> PAGE_SHIFT);
	// Asks for write access where the region allows it, so private pages are copied now and not at
	// the first write. No page array is passed, so nothing stays pinned.
	int got = get_user_pages(current, current->mm, start & PAGE_MASK, len, !!(vma->vm_flags & VM_WRITE), 0,
				 nullptr, nullptr);
	// The error numbers are turned into those mlock reports: an address that cannot be used gives
	// -ENOMEM, and a real shortage of memory gives -EAGAIN.
	if (got == -EFAULT)
		return -ENOMEM;
	if (got == -ENOMEM)
		return -EAGAIN;
	if (got < 0)
		return got;
	return got < len ? -ENOMEM : 0;
}

// The access operation of I/O and frame mappings, which have no page
// records to pin: the frame the entry names is mapped for the copy alone,
// with the entry's cache type. A copy ends at the page's end.
extern "C" int access_phys_mapping(struct vm_area_struct *vma, unsigned long addr, void *buf, int len, int write)
{
	if (!(vma->vm_flags & (VM_IO | VM_PFNMAP)) || len < 0)
		return -EINVAL;
	pgd_t *pgd = mm_pgd_entry(vma->vm_mm, addr);
	if (pgd_none_or_clear_bad(pgd))
		return -EINVAL;
	pud_t *pud = pud_offset(pgd, addr);
	if (pud_large(*pud) || pud_none_or_clear_bad(pud))
		return -EINVAL;
	pmd_t *pmd = pmd_offset(pud, addr);
	if (pmd_large(*pmd) || pmd_none_or_clear_bad(pmd))
		return -EINVAL;
	spinlock_t *ptl = pte_lockptr(pmd);
	spin_lock(ptl);
	// The entry is copied under the lock and the lock dropped before the frame is mapped, because
	// setting up that mapping may sleep.
	pte_t v = *pte_offset_kernel(pmd, addr);
	spin_unlock(ptl);
	if (!pte_present(v) || (write && !(pte_val(v) & _PAGE_RW)))
		return -EINVAL;
	const unsigned long offset = addr & ~PAGE_MASK;
	// With offset 0xff0 and len 64, 16 bytes are copied and 16 is returned; task_access_memory
	// then asks again for the rest at the next page.
	if ((unsigned long)len > PAGE_SIZE - offset)
		len = (int)(PAGE_SIZE - offset);
	char *map = (char *)ioremap_prot(pte_pfn(v) << PAGE_SHIFT, PAGE_SIZE, pte_val(v) & _PAGE_CACHE_MASK);
	if (!map)
		return -ENOMEM;
	if (write)
		__memcpy_toio(map + offset, buf, (size_t)len);
	else
		__memcpy_fromio(buf, map + offset, (size_t)len);
	iounmap(map);
	return len;
}
EXPORT_SYMBOL(access_phys_mapping);

// Copies between a kernel buffer and another task's memory, one page or less at a time. It returns
// the bytes done, which may be fewer than asked, and 0 if the task has no space.
extern "C" int task_access_memory(struct task_struct *tsk, unsigned long addr, void *buf, int len, int write)
{
	struct mm_struct *mm = get_task_mm(tsk);
	if (!mm)
		return 0;
	down_read(&mm->mmap_sem);
	int done = 0;
	char *p = (char *)buf;
	while (done < len) {
		struct page *page;
		struct vm_area_struct *vma;
		// Each step ends at a page boundary, since one page is mapped at a time: 100 bytes at
		// 0x1ff0 go as 16 and then 84.
		int n = (int)(PAGE_SIZE - (addr & ~PAGE_MASK));
		if (n > len - done)
			n = len - done;
		// Force is set, so a page that the task itself may not write can still be changed,
		// provided its region may be made writable.
		if (get_user_pages(tsk, mm, addr, 1, write, 1, &page, &vma) <= 0) {
			// The region is looked up again because a failed call may not have set vma. Its access
			// operation, such as access_phys_mapping, serves mappings that have no pages to pin.
			vma = find_vma(mm, addr);
			if (!vma || vma->vm_start > addr || !vma->vm_ops || !vma->vm_ops->access)
				break;
			int r = vma->vm_ops->access(vma, addr, p, n, write);
			if (r <= 0)
				break;
			n = r;
		} else {
			char *kaddr = (char *)page_address(page) + (addr & ~PAGE_MASK);
			if (write) {
				memcpy(kaddr, p, n);
				SetPageDirty(page);
			} else {
				memcpy(p, kaddr, n);
			}
			put_page(page);
		}
		done += n;
		p += n;
		addr += n;
	}
	up_read(&mm->mmap_sem);
	// The semaphore is part of mm, so it is released before the reference that keeps mm alive.
	mmput(mm);
	return done;
}

extern "C" int remap_vmalloc_range(struct vm_area_struct *vma, void *addr, unsigned long pgoff)
{
	// Only buffers made for user mapping come zeroed and whole-page.
	struct vm_struct *area = nullptr;
	read_lock(&vm_area_list_lock);
	for (struct vm_struct *a = vm_area_list; a; a = a->next)
		if (a->addr == addr)
			area = a;
	read_unlock(&vm_area_list_lock);
	if (!area || !(area->flags & VM_AREA_USER))
		return -EINVAL;
	unsigned long usize = vma->vm_end - vma->vm_start;
	if (((pgoff << PAGE_SHIFT) + usize) > area->size - PAGE_SIZE)
		return -EINVAL;
	char *kaddr = (char *)addr + (pgoff << PAGE_SHIFT);
	// Neighbouring pages of the buffer need not be neighbours in memory, so every one is looked up
	// separately. vm_insert_page takes a reference for each; on an error the pages inserted before
	// it stay mapped.
	for (unsigned long uaddr = vma->vm_start; uaddr < vma->vm_end; uaddr += PAGE_SIZE, kaddr += PAGE_SIZE)
		if (int err = vm_insert_page(vma, uaddr, vmalloc_to_page(kaddr)); err < 0)
			return err;
	vma->vm_flags |= VM_RESERVED;
	return 0;
}

// Demand paging.

// Anonymous pages come zeroed; copies are filled over at once.
static constexpr gfp_t anon_gfp = GFP_HIGHUSER_MOVABLE | __GFP_ZERO;
static constexpr gfp_t copy_gfp = GFP_HIGHUSER_MOVABLE;
static_assert(anon_gfp == 0x1280d2 && copy_gfp == 0x1200d2);

// A fault or page_mkwrite result that ends the fault.
static constexpr int fault_stop_mask = VM_FAULT_ERROR | VM_FAULT_NOPAGE;

static pte_t mk_pte(struct page *page, unsigned long prot)
{
	return pfn_pte(page_to_pfn(page), __pgprot(prot));
}

static bool pte_same(pte_t a, pte_t b) { return pte_val(a) == pte_val(b); }


// Does the bookkeeping for a new private page. Both callers hold the table lock and set the entry
// right afterwards, so the count and the reverse mapping match it when the lock is dropped.
static void anon_page_map(struct vm_area_struct *vma, struct page *page, unsigned long addr)
{
	atomic64_inc(&vma->vm_mm->anon_rss);
	lru_add_active_deferred(page);
	page_add_new_anon_rmap(page, vma, addr);
}

static int anonymous_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, pte_t *pte,
			   pmd_t *pmd)
{
	// Done with no lock held, as it may need memory. The reverse mapping made below depends on it.
	if (anon_vma_prepare(vma) < 0)
		return VM_FAULT_OOM;
	struct page *page = alloc_page(anon_gfp);
	if (!page)
		return VM_FAULT_OOM;
	SetPageUptodate(page);
	unsigned long prot = vma->vm_page_prot;
	// A read fault also gets a writable entry where the region permits, which saves a second fault
	// at the first write. Dirty is set with it.
	if (vma->vm_flags & VM_WRITE)
		prot |= _PAGE_RW | _PAGE_DIRTY;
	pte_t entry = mk_pte(page, prot);
	spinlock_t *ptl = pte_lockptr(pmd);
	spin_lock(ptl);
	// Another thread filled the slot while this one was allocating. Its page stands, this one is
	// given back, and 0 lets the access run again.
	bool lost = !pte_none(*pte);
	if (!lost) {
		anon_page_map(vma, page, addr);
		set_pte(pte, entry);
	}
	spin_unlock(ptl);
	if (lost)
		put_page(page);
	return 0;
}

// page_mkwrite with the page unlocked; 0 when the page may be written, a
// stopping result, or -1 when the page lost its mapping (retry).
static int call_page_mkwrite(struct vm_area_struct *vma, struct page *page, unsigned long addr)
{
	struct vm_fault vmf = {
		.flags = FAULT_FLAG_WRITE | FAULT_FLAG_MKWRITE,
		.pgoff = page->index,
		.virtual_address = (void *)(addr & PAGE_MASK),
		.page = page,
	};
	int ret = vma->vm_ops->page_mkwrite(vma, &vmf);
	if (ret & fault_stop_mask)
		return ret;
	// A result of 0 means the page is locked, whether the driver locked it or this line did. The
	// caller must hold a reference throughout, since the page is unlocked while the driver runs.
	if (!(ret & VM_FAULT_LOCKED))
		lock_page(page);
	// A page without a mapping was truncated while it was unlocked, and mapping it now would show
	// data that is no longer in the file.
	if (!page->mapping) {
		unlock_page(page);
		return -1;
	}
	return 0;
}

// Serves linear and nonlinear file faults. The driver supplies the page with a reference; then a
// private write gets a copy, a shared write asks page_mkwrite, and a read maps the page itself.
// orig is the entry as first seen, and nothing is mapped if it has changed by the time the lock is
// taken.
extern "C" int do_file_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, pmd_t *pmd,
			     unsigned long pgoff, unsigned int flags, pte_t orig)
{
	struct vm_fault vmf = {
		.flags = flags,
		.pgoff = pgoff,
		.virtual_address = (void *)(addr & PAGE_MASK),
		.page = nullptr,
	};
	int ret = vma->vm_ops->fault(vma, &vmf);
	if (ret & fault_stop_mask)
		return ret;
	struct page *page = vmf.page;
	if (!(ret & VM_FAULT_LOCKED))
		lock_page(page);
	bool write = flags & FAULT_FLAG_WRITE;
	struct page *copy = nullptr;
	bool mkwrite_called = false;
	// The copy is made now, as mapping the file's page first would lead straight to a second fault
	// for the same write.
	if (write && !(vma->vm_flags & VM_SHARED)) {
		if (anon_vma_prepare(vma) < 0 || !(copy = alloc_page(copy_gfp))) {
			unlock_page(page);
			put_page(page);
			return VM_FAULT_OOM;
		}
		memcpy(page_address(copy), page_address(page), PAGE_SIZE);
		SetPageUptodate(copy);
	} else if (write && vma->vm_ops->page_mkwrite) {
		unlock_page(page);
		int r = call_page_mkwrite(vma, page, addr);
		if (r) {
			put_page(page);
			// A page that lost its mapping is reported as 0, so the access faults again and finds
			// the current state.
			return r < 0 ? 0 : r;
		}
		mkwrite_called = true;
	}

	struct page *dirty_page = nullptr;
	bool mapped = false;
	spinlock_t *ptl = pte_lockptr(pmd);
	pte_t *pte = pte_offset_kernel(pmd, addr);
	spin_lock(ptl);
	if (pte_same(*pte, orig)) {
		struct page *target = copy ? copy : page;
		unsigned long prot = vma->vm_page_prot;
		if (write) {
			prot |= _PAGE_DIRTY;
			if (vma->vm_flags & VM_WRITE)
				prot |= _PAGE_RW;
		}
		if (copy) {
			anon_page_map(vma, copy, addr);
		} else {
			atomic64_inc(&mm->file_rss);
			page_add_file_rmap(page);
			if (write) {
				dirty_page = page;
				// An extra reference for the work after the unlock: by then another thread may
				// have unmapped the page and dropped the one the mapping holds.
				get_page(page);
			}
		}
		set_pte(pte, mk_pte(target, prot));
		mapped = true;
	}
	spin_unlock(ptl);
	if (copy && !mapped)
		put_page(copy);

	if (dirty_page) {
		unlock_page(dirty_page);
		page_dirty_balance(dirty_page, mkwrite_called);
		put_page(dirty_page);
		// A write through the mapping changes the file as write() would.
		if (vma->vm_file)
			file_update_time(vma->vm_file);
	} else {
		unlock_page(page);
	}
	// The region's mapping holds the file page; a copy or a lost race
	// leaves the fault's reference to drop.
	if (copy || !mapped)
		put_page(page);
	// VM_FAULT_LOCKED concerns the driver and this function alone; the page is unlocked by now.
	return ret & ~VM_FAULT_LOCKED;
}

// Called with the table lock held; drops it.
extern "C" int write_protect_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr,
				   pte_t *pte, pmd_t *pmd, spinlock_t *ptl, pte_t orig)
{
	struct page *old = vma_normal_page(vma, addr, orig);
	struct page *dirty_page = nullptr;
	bool mkwrite = false;
	bool shared_writable = (vma->vm_flags & (VM_WRITE | VM_SHARED)) == (VM_WRITE | VM_SHARED);
	bool reuse = false;
	if (!old) {
		// A raw frame in a shared writable region just gets its write right back. In a private
		// region it is copied below.
		reuse = shared_writable;
	} else if (page_is_anon(old)) {
		// Sleeping is not allowed under the table lock, so the page lock is only tried. If it is
		// taken, the page is copied, which costs more but gives the right result.
		if (trylock_page(old)) {
			reuse = swap_page_exclusive(old);
			unlock_page(old);
		}
	} else if (shared_writable) {
		if (vma->vm_ops && vma->vm_ops->page_mkwrite) {
			get_page(old);
			spin_unlock(ptl);
			int r = call_page_mkwrite(vma, old, addr);
			if (r) {
				put_page(old);
				return r < 0 ? 0 : r;
			}
			spin_lock(ptl);
			// The lock was dropped for page_mkwrite. If the entry changed meanwhile, everything is
			// released and 0 lets the access fault afresh.
			if (!pte_same(*pte, orig)) {
				spin_unlock(ptl);
				unlock_page(old);
				put_page(old);
				return 0;
			}
			mkwrite = true;
			dirty_page = old;
		} else {
			dirty_page = old;
			get_page(old);
		}
		reuse = true;
	}

	if (reuse) {
		pte_t entry = __pte(pte_val(orig) | _PAGE_ACCESSED | _PAGE_DIRTY |
				    ((vma->vm_flags & VM_WRITE) ? _PAGE_RW : 0));
		// A false result means the entry already had these bits, so a stale translation in this
		// processor caused the fault, and dropping that one is enough.
		if (!pte_set_access_flags(vma, addr, pte, entry, 1))
			__flush_tlb_one(addr);
		spin_unlock(ptl);
		if (dirty_page) {
			if (mkwrite) {
				unlock_page(dirty_page);
			} else {
				// Wait out a holder of the page lock.
				lock_page(dirty_page);
				unlock_page(dirty_page);
			}
			page_dirty_balance(dirty_page, mkwrite);
			put_page(dirty_page);
			if (vma->vm_file)
				file_update_time(vma->vm_file);
		}
		// Tells callers that the copy-on-write break is done. get_user_pages needs this because
		// the entry stays read-only when the region lacks VM_WRITE.
		return VM_FAULT_WRITE;
	}

	// Copy.
	if (old)
		get_page(old);
	spin_unlock(ptl);
	struct page *copy = nullptr;
	// Runs with no lock held, since it may sleep. The reference taken above keeps the old page
	// alive until its contents are copied.
	if (anon_vma_prepare(vma) < 0 || !(copy = alloc_page(copy_gfp))) {
		if (old)
			put_page(old);
		return VM_FAULT_OOM;
	}
	if (old) {
		copy_page(page_address(copy), page_address(old));
	} else if (mm != current->mm ||
		   copy_from_user(page_address(copy), (const void *)(addr & PAGE_MASK), PAGE_SIZE)) {
		// A raw frame that cannot be read reads as zeros.
		memset(page_address(copy), 0, PAGE_SIZE);
	}
	SetPageUptodate(copy);
	int ret = 0;
	spin_lock(ptl);
	// The copy is used only if the entry still holds what was copied. Otherwise it is dropped
	// below and 0 is returned, so the access is tried again.
	if (pte_same(*pte, orig)) {
		// A file page replaced by a copy moves one count from file to anonymous. A raw frame was
		// never counted and adds one. An anonymous page replaced by its copy changes nothing.
		if (old && !page_is_anon(old)) {
			atomic64_dec(&mm->file_rss);
			atomic64_inc(&mm->anon_rss);
		} else if (!old) {
			atomic64_inc(&mm->anon_rss);
		}
		unsigned long prot = vma->vm_page_prot | _PAGE_DIRTY | _PAGE_ACCESSED;
		if (vma->vm_flags & VM_WRITE)
			prot |= _PAGE_RW;
		// Every processor that may hold the space drops the old page's
		// entry: one lazily borrowing it would read the old page on its
		// return, and its next user's data once it is freed.
		set_pte(pte, __pte(0));
		flush_tlb_page(vma, addr);
		set_pte(pte, mk_pte(copy, prot));
		lru_add_active_deferred(copy);
		page_add_new_anon_rmap(copy, vma, addr);
		if (old) {
			page_remove_rmap(old, vma);
			put_page(old); // the mapping's reference
		}
		// The mapping owns the copy now, and the null keeps the cleanup below from dropping it.
		copy = nullptr;
		ret = VM_FAULT_WRITE;
	}
	spin_unlock(ptl);
	if (copy)
		put_page(copy);
	if (old)
		put_page(old);
	return ret;
}

static void report_bad_file_pte(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, pte_t pte)
{
	printk(KERN_ERR "Bad pte = %08llx, process = %s, vm_flags = %lx, vaddr = %lx\n",
	       (unsigned long long)pte_val(pte), vma->vm_mm == current->mm ? current->comm : "???", vma->vm_flags,
	       addr);
	dump_stack();
}

// A swapped-out page comes back from the swap cache or the area.
static int swap_in_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, pte_t *pte, pmd_t *pmd,
			 int write, pte_t orig)
{
	unsigned long swap = pte_to_swp_entry(orig);
	spinlock_t *ptl = pte_lockptr(pmd);
	int ret = 0;
	struct page *page = swap_cache_lookup(swap);
	if (!page) {
		swap_token_grab();
		page = swapin_readaround(swap, copy_gfp, vma, addr);
		if (!page) {
			// Failing to get the page matters only if the entry is unchanged. If it differs,
			// another thread has dealt with it and the fault simply ends.
			spin_lock(ptl);
			bool same = pte_same(*pte, orig);
			spin_unlock(ptl);
			return same ? VM_FAULT_OOM : 0;
		}
		ret = VM_FAULT_MAJOR;
		count_vm_event(PGMAJFAULT);
	}
	mark_page_accessed(page);
	// The page lock may sleep, so it is taken before the table lock, and the entry must be
	// compared again afterwards.
	lock_page(page);
	spin_lock(ptl);
	if (!pte_same(*pte, orig) || !PageUptodate(page)) {
		// An unchanged entry whose page is not up to date means the read from the swap area
		// failed, hence SIGBUS. With a changed entry the fault just ends.
		if (pte_same(*pte, orig))
			ret = VM_FAULT_SIGBUS;
		spin_unlock(ptl);
		unlock_page(page);
		put_page(page);
		return ret;
	}
	atomic64_inc(&mm->anon_rss);
	unsigned long prot = vma->vm_page_prot;
	// If nobody else uses the page or its slot, it becomes writable at once, and clearing write
	// skips the copy step below.
	if (write && swap_page_exclusive(page)) {
		prot |= _PAGE_DIRTY;
		if (vma->vm_flags & VM_WRITE)
			prot |= _PAGE_RW;
		write = 0;
	}
	pte_t entry = mk_pte(page, prot);
	set_pte(pte, entry);
	page_add_anon_rmap(page, vma, addr);
	// Gives up the slot user that the replaced entry stood for. The swap cache may keep the slot
	// itself.
	swap_slot_free(swap);
	// Once less than half the swap space is free, the slot is released early: with 1000 pages in
	// all, from 499 free downwards. Until then it is kept, so that an unchanged page can be
	// dropped again without being written out.
	if (swap_pages_free * 2 < swap_pages_total)
		swap_exclusive_remove(page);
	unlock_page(page);
	if (write) {
		// The table lock is still held, as write_protect_fault expects, and that function releases
		// it. It is given the entry just set, not the old swap entry.
		int r = write_protect_fault(mm, vma, addr, pte, pmd, ptl, entry);
		return (r & VM_FAULT_ERROR) ? (r & VM_FAULT_ERROR) : (ret | r);
	}
	spin_unlock(ptl);
	return ret;
}

// The caller holds mmap_sem and has already checked that the region allows the access. A result
// without an error bit means the access may be tried again, not that the page is certainly mapped,
// because every lost race also ends in 0.
extern "C" int mm_handle_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int write)
{
	// The fault may sleep, and a task that was already marked as waiting could then miss being
	// scheduled again.
	__set_current_state(TASK_RUNNING);
	count_vm_event(PGFAULT);
	if (vma->vm_flags & VM_HUGETLB)
		return hugetlb_handle_fault(mm, vma, addr, write);
	spinlock_t *ptl;
	pmd_t *pmd;
	pte_t *pte;
	{
		// The table levels, each allocated as needed and then checked as a
		// walk does; the entry comes unlocked.
		pgd_t *pgd = mm_pgd_entry(mm, addr);
		if (!pgd_present(*pgd) && page_table_level_alloc(mm, pgd) < 0)
			return VM_FAULT_OOM;
		if (pgd_none_or_clear_bad(pgd))
			return VM_FAULT_OOM;
		pud_t *pud = pud_offset(pgd, addr);
		if (!pud_present(*pud) && page_table_mid_alloc(mm, pud) < 0)
			return VM_FAULT_OOM;
		if (pud_none_or_clear_bad(pud))
			return VM_FAULT_OOM;
		pmd = pmd_offset(pud, addr);
		if (!pmd_present(*pmd) && pte_table_alloc(mm, pmd, addr) < 0)
			return VM_FAULT_OOM;
		if (pmd_none_or_clear_bad(pmd))
			return VM_FAULT_OOM;
		pte = pte_offset_kernel(pmd, addr);
		ptl = pte_lockptr(pmd);
	}
	// Read without the lock just to choose the path. Each path compares the entry again under the
	// lock before it changes anything.
	pte_t entry = __pte(READ_ONCE(pte->pte));
	if (pte_present(entry)) {
		spin_lock(ptl);
		// Another thread changed the entry first; returning 0 repeats the access against the new
		// one.
		if (!pte_same(*pte, entry)) {
			spin_unlock(ptl);
			return 0;
		}
		// The lock passes to write_protect_fault, which drops it, so there is no unlock on this
		// path.
		if (write && !(pte_val(entry) & _PAGE_RW))
			return write_protect_fault(mm, vma, addr, pte, pmd, ptl, entry);
		pte_t young = __pte(pte_val(entry) | _PAGE_ACCESSED | (write ? _PAGE_DIRTY : 0));
		// An entry already as wanted: a stale one in this processor's TLB
		// faulted.
		if (!pte_set_access_flags(vma, addr, pte, young, write) && write)
			__flush_tlb_one(addr);
		spin_unlock(ptl);
		return 0;
	}
	if (pte_none(entry)) {
		if (vma->vm_ops && vma->vm_ops->fault) {
			// With vm_start 0x400000, vm_pgoff 2 and a fault at 0x403123, the page address
			// 0x403000 lies 3 pages in, which makes it file page 5.
			unsigned long pgoff = ((addr & PAGE_MASK) - vma->vm_start) / PAGE_SIZE + vma->vm_pgoff;
			return do_file_fault(mm, vma, addr, pmd, pgoff, write ? FAULT_FLAG_WRITE : 0, entry);
		}
		return anonymous_fault(mm, vma, addr, pte, pmd);
	}
	if (pte_val(entry) & _PAGE_FILE) {
		// A file entry is valid only in a nonlinear region whose driver supports such faults.
		// Anywhere else the table is damaged, so it is reported and the fault fails.
		if ((vma->vm_flags & (VM_NONLINEAR | VM_CAN_NONLINEAR)) != (VM_NONLINEAR | VM_CAN_NONLINEAR) ||
		    !vma->vm_ops || !vma->vm_ops->fault) {
			report_bad_file_pte(mm, vma, addr, entry);
			return VM_FAULT_OOM;
		}
		// Undoes the encoding of zap_pte_range, which stores the file page number where a present
		// entry has its frame. The address plays no part in finding the page here.
		unsigned long pgoff = (pte_val(entry) & PTE_FRAME_MASK) >> PAGE_SHIFT;
		return do_file_fault(mm, vma, addr, pmd, pgoff, FAULT_FLAG_NONLINEAR | (write ? FAULT_FLAG_WRITE : 0),
				     entry);
	}
	// What remains is neither present, empty nor a file entry, so it names a swap slot.
	return swap_in_fault(mm, vma, addr, pte, pmd, write, entry);
}
