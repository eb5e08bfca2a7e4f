// Kernel page tables for a mapping of physical I/O space: the tables a
// range of the kernel's address space needs, and its last-level entries.
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/memory.h>
#include <quarn/mm.h>
#include <asm/ioremap.h>
#include <asm/page.h>
#include <asm/pgtable.h>

namespace {

// The end of the span of one entry of a level (size bytes each) that
// starts at addr, or end when that comes first.
unsigned long entry_span_end(unsigned long addr, unsigned long end, unsigned long size)
{
	unsigned long boundary = (addr + size) & ~(size - 1);
	return boundary - 1 < end - 1 ? boundary : end;
}

int fill_ptes(pmd_t *pmd, unsigned long addr, unsigned long end, unsigned long delta, u64 prot)
{
	if (!(pmd_val(*pmd) & _PAGE_PRESENT) && kernel_pte_table_alloc(pmd, addr) < 0)
		return -ENOMEM;
	for (pte_t *pte = pte_offset_kernel(pmd, addr); addr != end; addr += PAGE_SIZE, pte++) {
		// Only empty entries are written, so nothing needs a flush.
		BUG_ON(pte_val(*pte));
		set_pte(pte, __pte((((addr + delta) & PAGE_MASK) | prot) & __supported_pte_mask));
	}
	return 0;
}

int fill_pmds(pud_t *pud, unsigned long addr, unsigned long end, unsigned long delta, u64 prot)
{
	if (!pud_val(*pud) && page_table_mid_alloc(&init_mm, pud) < 0)
		return -ENOMEM;
	for (pmd_t *pmd = pmd_offset(pud, addr); addr != end; pmd++) {
		unsigned long next = entry_span_end(addr, end, PMD_SIZE);
		if (int err = fill_ptes(pmd, addr, next, delta, prot); err)
			return err;
		addr = next;
	}
	return 0;
}

int fill_puds(pgd_t *pgd, unsigned long addr, unsigned long end, unsigned long delta, u64 prot)
{
	if (!pgd_val(*pgd) && page_table_level_alloc(&init_mm, pgd) < 0)
		return -ENOMEM;
	for (pud_t *pud = pud_offset(pgd, addr); addr != end; pud++) {
		unsigned long next = entry_span_end(addr, end, PUD_SIZE);
		if (int err = fill_pmds(pud, addr, next, delta, prot); err)
			return err;
		addr = next;
	}
	return 0;
}

} // namespace

EXTERN_C int ioremap_fill_page_tables(unsigned long addr, unsigned long end, unsigned long phys, u64 prot)
{
	BUG_ON(addr >= end);
	const unsigned long delta = phys - addr;
	for (pgd_t *pgd = pgd_offset_k(addr); addr != end; pgd++) {
		unsigned long next = entry_span_end(addr, end, PGDIR_SIZE);
		// What was filled before a failure stays: the caller frees the
		// whole area, tables and all.
		if (int err = fill_puds(pgd, addr, next, delta, prot); err)
			return err;
		addr = next;
	}
	return 0;
}
