// The list of address-space directories and the propagation of the
// reference directory's vmalloc-area entries into them.
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/e820.h>
#include <asm/ioremap.h>
#include <quarn/slab.h>
#include <quarn/vmalloc.h>
#include <quarn/string.h>
#include <quarn/gfp.h>
#include <quarn/memory.h>

namespace {

void vmalloc_entries_reach_listed_directories(struct ktest *t)
{
	const unsigned int slot = pgd_index(VMALLOC_START);
	const pgd_t ref = init_level4_pgt[slot];
	KEXPECT(t, !pgd_none(ref));
	pgd_t *pgd = page_directory_alloc(nullptr);
	KEXPECT(t, pgd);
	if (!pgd)
		return;
	KEXPECT_EQ(t, pgd_val(pgd[slot]), pgd_val(ref));
	// as if the slot's table had been made after this directory
	set_pgd(&pgd[slot], __pgd(0));
	vmalloc_sync_directories();
	KEXPECT_EQ(t, pgd_val(pgd[slot]), pgd_val(ref));
	// the user half and the slots outside the area are left alone
	KEXPECT_EQ(t, pgd_val(pgd[0]), 0ul);
	KEXPECT_EQ(t, pgd_val(pgd[pgd_index(PAGE_OFFSET)]), pgd_val(init_level4_pgt[pgd_index(PAGE_OFFSET)]));
	set_pgd(&pgd[slot], __pgd(0));
	// the older name, used when a die notifier is registered, does the same
	sync_kernel_mappings();
	KEXPECT_EQ(t, pgd_val(pgd[slot]), pgd_val(ref));
	page_directory_free(nullptr, pgd);
}

// A directory made from a page that held other data: the user part all
// clear, the kernel part the reference's.
void new_directory_holds_nothing_old(struct ktest *t)
{
	unsigned long dirty = __get_free_page(GFP_KERNEL);
	KEXPECT(t, dirty);
	if (!dirty)
		return;
	memset((void *)dirty, 0xa5, PAGE_SIZE);
	free_page(dirty); // the next page this CPU takes, most likely
	pgd_t *pgd = page_directory_alloc(nullptr);
	KEXPECT(t, pgd);
	if (!pgd)
		return;
	for (unsigned int i = 0; i < ARRAY_SIZE(init_level4_pgt); i++) {
		unsigned long want = i < KERNEL_PGD_INDEX ? 0 : pgd_val(init_level4_pgt[i]);
		if (pgd_val(pgd[i]) != want) {
			ktest_fail(t, __FILE__, __LINE__, "entry %u: %lx, not %lx", i, pgd_val(pgd[i]), want);
			break;
		}
	}
	page_directory_free(nullptr, pgd);
}

char mapped_word;

void kernel_address_mapped_needs_a_page_record(struct ktest *t)
{
	void *heap = kmalloc(64, GFP_KERNEL);
	char *area = (char *)vmalloc(PAGE_SIZE);
	void *io = ioremap_nocache(0xfee00000ul, PAGE_SIZE); // the local APIC: no RAM behind it
	// The APIC's page where RAM ends below it; else past the last RAM's
	// gigabyte (page records may cover a hole between RAM ranges).
	unsigned long ram_end = highest_ram_pfn << PAGE_SHIFT;
	unsigned long past_ram = ram_end <= 0xfee00000ul ? 0xfee00000ul : ((ram_end + 0x3ffffffful) & ~0x3ffffffful) + 0x1000;
	KEXPECT(t, heap && area && io);
	const struct {
		const char *what;
		unsigned long addr;
		int mapped;
	} rows[] = {
		{"the kernel image", (unsigned long)&mapped_word, 1},
		{"the direct mapping", (unsigned long)heap, 1},
		{"a vmalloc page", (unsigned long)area, 1},
		{"its guard page", (unsigned long)area + PAGE_SIZE, 0},
		// Above RAM's end only: a hole below it may have page records.
		{"an I/O mapping", (unsigned long)io, ram_end <= 0xfee00000ul ? 0 : -1},
		{"past the direct mapping of RAM", (unsigned long)__va(past_ram), 0},
		{"a kernel hole", 0xffff800000001000ul, 0},
		{"bits 48-63 mixed", 0x0001880000000000ul, 0},
	};
	for (const auto &r : rows)
		if (r.mapped >= 0 && kernel_address_mapped(r.addr) != r.mapped)
			ktest_fail(t, __FILE__, __LINE__, "%s (%lx): not %d", r.what, r.addr, r.mapped);
	iounmap(io);
	vfree(area);
	kfree(heap);
}

// A 2 MiB range past the end of RAM, under a middle table that exists:
// each wrapper fills one empty middle entry with its large-page value.
void extra_kernel_range_fills_empty_middle_entries(struct ktest *t)
{
	unsigned long phys = ((highest_ram_pfn << PAGE_SHIFT) + PMD_SIZE) & PMD_MASK;
	unsigned long vaddr = (unsigned long)__va(phys);
	pgd_t *pgd = pgd_offset_k(vaddr);
	KEXPECT(t, pgd_present(*pgd));
	if (!pgd_present(*pgd))
		return;
	pud_t *pud = pud_offset(pgd, vaddr);
	if (!pud_present(*pud) || pud_large(*pud))
		return; // a gigabyte boundary right at the end of RAM: nothing to fill
	pmd_t *pmd = pmd_offset(pud, vaddr);
	KEXPECT(t, pmd_none(pmd[0]) && pmd_none(pmd[1]));
	if (!pmd_none(pmd[0]) || !pmd_none(pmd[1]) || pmd_index(vaddr) == 511)
		return;
	map_extra_kernel_range_wb(phys, PMD_SIZE);
	KEXPECT_EQ(t, pmd_val(pmd[0]), (phys | __PAGE_KERNEL_LARGE) & __supported_pte_mask);
	KEXPECT(t, pmd_none(pmd[1]));
	map_extra_kernel_range_uc(phys + PMD_SIZE, PMD_SIZE);
	KEXPECT_EQ(t, pmd_val(pmd[1]), ((phys + PMD_SIZE) | __PAGE_KERNEL_LARGE_NOCACHE) & __supported_pte_mask);
	// no page records: mapped, but not for the readers of kernel memory
	KEXPECT_EQ(t, kernel_address_mapped(vaddr), 0);
	set_pmd(&pmd[0], __pmd(0));
	set_pmd(&pmd[1], __pmd(0));
	flush_tlb_all();
}

// The last-level entry of a kernel address, or null.
pte_t *kernel_entry(unsigned long addr)
{
	pgd_t *pgd = pgd_offset_k(addr);
	if (!pgd_present(*pgd))
		return nullptr;
	pud_t *pud = pud_offset(pgd, addr);
	if (!pud_present(*pud) || pud_large(*pud))
		return nullptr;
	pmd_t *pmd = pmd_offset(pud, addr);
	if (!pmd_present(*pmd) || pmd_large(*pmd))
		return nullptr;
	return pte_offset_kernel(pmd, addr);
}

// Three pages from a page below a 2 MiB boundary: one entry in the first
// table, two in the next; a second fill beside them reuses both tables.
void io_tables_fill_across_a_middle_boundary(struct ktest *t)
{
	struct vm_struct *area = get_vm_area_any(3 * PMD_SIZE, VM_AREA_IOREMAP);
	KEXPECT(t, area);
	if (!area)
		return;
	const unsigned long start = (((unsigned long)area->addr + PMD_SIZE) & PMD_MASK) - PAGE_SIZE;
	const unsigned long phys = 0xfed00000ul; // never touched through the mapping
	const u64 prot = _PAGE_PRESENT | _PAGE_RW | _PAGE_PCD | _PAGE_NX;
	KEXPECT_EQ(t, ioremap_fill_page_tables(start, start + 3 * PAGE_SIZE, phys, prot), 0);
	for (unsigned long i = 0; i < 3; i++) {
		pte_t *pte = kernel_entry(start + i * PAGE_SIZE);
		KEXPECT(t, pte);
		if (pte)
			KEXPECT_EQ(t, pte_val(*pte), ((phys + i * PAGE_SIZE) | prot) & __supported_pte_mask);
	}
	pte_t *first = kernel_entry(start), *second = kernel_entry(start + PAGE_SIZE);
	KEXPECT(t, first && second && ((unsigned long)first & PAGE_MASK) != ((unsigned long)second & PAGE_MASK));
	// The neighbours of what was filled stay empty.
	KEXPECT(t, first && pte_val(first[-1]) == 0 && pte_val(second[2]) == 0);
	const pmd_t *pmd = pmd_offset(pud_offset(pgd_offset_k(start), start), start);
	const u64 tables[2] = {pmd_val(pmd[0]), pmd_val(pmd[1])};
	KEXPECT_EQ(t, ioremap_fill_page_tables(start - PAGE_SIZE, start, phys - PAGE_SIZE, prot), 0);
	KEXPECT_EQ(t, ioremap_fill_page_tables(start + 3 * PAGE_SIZE, start + 4 * PAGE_SIZE, phys, prot), 0);
	KEXPECT(t, pmd_val(pmd[0]) == tables[0] && pmd_val(pmd[1]) == tables[1]);
	KEXPECT(t, first && pte_val(first[-1]) == (((phys - PAGE_SIZE) | prot) & __supported_pte_mask));
	free_vm_area(area);
}

// The fault path's and reclaim's updates of the accessed and dirty bits.
void entry_updates_widen_only_when_asked(struct ktest *t)
{
	struct vm_area_struct vma = {};
	vma.vm_mm = &init_mm;
	const unsigned long addr = VMALLOC_START; // only flushed, never used
	const u64 base = 0x123000ul | _PAGE_PRESENT | _PAGE_USER;
	pte_t pte = __pte(base);
	// A new value without the dirty flag is not stored.
	KEXPECT_EQ(t, pte_set_access_flags(&vma, addr, &pte, __pte(base | _PAGE_ACCESSED), 0), 1);
	KEXPECT_EQ(t, pte_val(pte), base);
	KEXPECT_EQ(t, pte_set_access_flags(&vma, addr, &pte, __pte(base | _PAGE_ACCESSED | _PAGE_DIRTY), 1), 1);
	KEXPECT_EQ(t, pte_val(pte), base | _PAGE_ACCESSED | _PAGE_DIRTY);
	KEXPECT_EQ(t, pte_set_access_flags(&vma, addr, &pte, pte, 1), 0);
	// Young is cleared once, and only the accessed bit goes.
	KEXPECT_EQ(t, pte_test_clear_young(&vma, addr, &pte), 1);
	KEXPECT_EQ(t, pte_val(pte), base | _PAGE_DIRTY);
	KEXPECT_EQ(t, pte_test_clear_young(&vma, addr, &pte), 0);
	pte = __pte(pte_val(pte) | _PAGE_ACCESSED);
	KEXPECT_EQ(t, pte_clear_flush_young(&vma, addr, &pte), 1);
	KEXPECT_EQ(t, pte_clear_flush_young(&vma, addr, &pte), 0);
	KEXPECT_EQ(t, pte_val(pte), base | _PAGE_DIRTY);
}

} // namespace

KTEST_SUITE(pgd, "pgd", KTEST_LATE,
	    {"io tables fill across a middle boundary", io_tables_fill_across_a_middle_boundary},
	    {"entry updates widen only when asked", entry_updates_widen_only_when_asked},
	    {"vmalloc entries reach listed directories", vmalloc_entries_reach_listed_directories},
	    {"new directory holds nothing old", new_directory_holds_nothing_old},
	    {"kernel_address_mapped needs a page record", kernel_address_mapped_needs_a_page_record},
	    {"extra kernel range fills empty middle entries", extra_kernel_range_fills_empty_middle_entries});
