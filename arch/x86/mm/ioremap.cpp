// Device mappings: boot-time mappings through four nesting levels of 64
// fixed-address slots, then areas of the vmalloc space with a cache type.
#include <quarn/compiler.h>
#include <quarn/export.h>
#include <quarn/bug.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/memory.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/vmalloc.h>
#include <asm/fixmap.h>
#include <asm/ioremap.h>
#include <asm/page.h>
#include <asm/cacheflush.h>
#include <asm/pat.h>
#include <asm/pgtable.h>
#include <asm/processor.h>

// Gives physical device memory a virtual address in two ways. Early in boot, early_ioremap and
// early_iounmap work as a stack over fixed slots, written first into bm_pte and, after
// early_ioremap_reset, into the final tables. Later, ioremap_core checks the range, reserves a
// cache type, takes a kernel address area and fills its page tables; iounmap finds the area again
// by its address and undoes this. The /dev/mem helpers choose between the direct mapping and such
// an area by whether the frame is RAM.
EXTERN_C_BEGIN
extern pmd_t fixmap_l2_table[512];
extern void *high_memory; // arch/x86/kernel/setup.cpp
extern int system_state;  // init/main.cpp: 0 while booting
int early_ioremap_debug;
EXTERN_C_END

// The slots' own last-level table until the final page tables take over.
static pte_t bm_pte[PTRS_PER_TABLE] __section(".bss.page_aligned") __aligned(PAGE_SIZE);
// Levels in use, which is also the number of the next free level.
static int early_ioremap_nested;
// Chooses where slot writes go: bm_pte while 0, the final page tables once set.
static int after_paging_init;

static int __init early_ioremap_debug_setup(char *)
{
	early_ioremap_debug = 1;
	return 0;
}
early_param("early_ioremap_debug", early_ioremap_debug_setup);

// The slots lie under the boot tables' last upper entry.
static pmd_t *early_ioremap_pmd(unsigned long addr) { return &fixmap_l2_table[pmd_index(addr)]; }

// Hooks bm_pte in under the slots; it must run before the first early_ioremap. bm_pte is a single
// table, so the first and the last slot have to share one middle entry, which the check below
// tests.
extern "C" void __init early_ioremap_init(void)
{
	if (early_ioremap_debug)
		printk(KERN_INFO "early_ioremap_init()\n");
	pmd_t *pmd = early_ioremap_pmd(fix_to_virt(FIX_BTMAP_BEGIN));
	memset(bm_pte, 0, sizeof(bm_pte));
	// bm_pte is part of the kernel image, so its physical address comes from the image mapping,
	// not the direct mapping.
	set_pmd(pmd, __pmd(__pa_symbol(bm_pte) | _PAGE_TABLE));
	if (pmd != early_ioremap_pmd(fix_to_virt(FIX_BTMAP_END))) {
		WARN_ON(1);
		printk(KERN_WARNING "pmd %p != %p\n", pmd, early_ioremap_pmd(fix_to_virt(FIX_BTMAP_END)));
		printk(KERN_WARNING "fix_to_virt(FIX_BTMAP_BEGIN): %08lx\n", fix_to_virt(FIX_BTMAP_BEGIN));
		printk(KERN_WARNING "fix_to_virt(FIX_BTMAP_END):   %08lx\n", fix_to_virt(FIX_BTMAP_END));
		printk(KERN_WARNING "FIX_BTMAP_END:       %d\n", FIX_BTMAP_END);
		printk(KERN_WARNING "FIX_BTMAP_BEGIN:     %d\n", FIX_BTMAP_BEGIN);
	}
}

extern "C" void __init early_ioremap_clear(void)
{
	if (early_ioremap_debug)
		printk(KERN_INFO "early_ioremap_clear()\n");
	set_pmd(early_ioremap_pmd(fix_to_virt(FIX_BTMAP_BEGIN)), __pmd(0));
	__flush_tlb_all();
}

// Carries the live boot mappings over to the final tables, so pointers handed out earlier keep
// working at the same addresses. Only the frame is copied; the attributes become PAGE_KERNEL, as
// early_set_fixmap gives them.
extern "C" void __init early_ioremap_reset(void)
{
	after_paging_init = 1;
	for (unsigned int idx = FIX_BTMAP_BEGIN; idx >= FIX_BTMAP_END; idx--) {
		pte_t pte = bm_pte[pte_index(fix_to_virt(idx))];
		if (pte_present(pte))
			fixmap_set(idx, pte_val(pte) & PTE_PFN_MASK, PAGE_KERNEL);
	}
}

// A protection of 0 clears the slot. Only the position within one table is taken from the address,
// so idx must be a slot that bm_pte covers.
extern "C" void early_fixmap_set(unsigned int idx, unsigned long phys, pgprot_t prot)
{
	BUG_ON(idx >= __end_of_fixed_addresses);
	unsigned long addr = fix_to_virt(idx);
	pte_t *pte = &bm_pte[pte_index(addr)];
	if (pgprot_val(prot))
		set_pte(pte, __pte(((phys & PAGE_MASK) | pgprot_val(prot)) & __supported_pte_mask));
	else
		set_pte(pte, __pte(0));
	__flush_tlb_one(addr);
}

static void early_set_fixmap(unsigned int idx, unsigned long phys)
{
	if (after_paging_init)
		fixmap_set(idx, phys, PAGE_KERNEL);
	else
		early_fixmap_set(idx, phys, PAGE_KERNEL);
}

static void early_clear_fixmap(unsigned int idx)
{
	if (after_paging_init)
		fixmap_pte_set(fix_to_virt(idx), __pte(0));
	else
		early_fixmap_set(idx, 0, __pgprot(0));
}

// Maps size bytes at phys into the next free level and returns the address of the first byte, or
// nullptr with a warning. Each success must be matched by an early_iounmap of the same size, last
// mapped first.
extern "C" void *__init early_ioremap(unsigned long phys, unsigned long size)
{
	WARN_ON(system_state != 0);
	int nesting = early_ioremap_nested;
	if (early_ioremap_debug) {
		printk(KERN_INFO "early_ioremap(%08lx, %08lx) [%d] => ", phys, size, nesting);
		dump_stack();
	}
	unsigned long last_addr = phys + size - 1;
	// Refuses an empty range and one that wraps past the top of the address space.
	if (!size || last_addr < phys) {
		WARN_ON(1);
		return nullptr;
	}
	if (nesting >= FIX_BTMAPS_NESTING) {
		WARN_ON(1);
		return nullptr;
	}
	unsigned long offset = phys & ~PAGE_MASK;
	phys &= PAGE_MASK;
	// Counts the pages touched, not size alone. For phys 0x1ffc and size 8, the last byte is
	// 0x2003, the offset 0xffc, and the pages run from 0x1000 to 0x3000, so 2.
	unsigned long nrpages = (PAGE_ALIGN(last_addr + 1) - phys) >> PAGE_SHIFT;
	if (nrpages > NR_FIX_BTMAPS) {
		WARN_ON(1);
		return nullptr;
	}
	// Raised only after the last check, so a refused call leaves nothing to undo.
	early_ioremap_nested++;

	// A level has NR_FIX_BTMAPS slots, so level 1 starts that many indexes below level 0. A
	// falling index means a rising address, which is why idx counts down while phys goes up.
	unsigned int idx0 = FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * nesting;
	for (unsigned int idx = idx0; nrpages; idx--, nrpages--, phys += PAGE_SIZE)
		early_set_fixmap(idx, phys);
	if (early_ioremap_debug)
		printk("%08lx + %08lx\n", offset, fix_to_virt(idx0));
	return (void *)(fix_to_virt(idx0) + offset);
}

extern "C" void __init early_iounmap(void *addr, unsigned long size)
{
	// An unbalanced unmap must not take the count below zero: the next
	// mapping would pick slots past the last level.
	if (early_ioremap_nested == 0) {
		WARN_ON(1);
		return;
	}
	// The level to clear comes from the count, not from addr. Unmapping out of order would clear
	// the slots of a mapping still in use.
	int nesting = --early_ioremap_nested;
	if (early_ioremap_debug) {
		printk(KERN_INFO "early_iounmap(%p, %08lx) [%d]\n", addr, size, nesting);
		dump_stack();
	}
	unsigned long virt_addr = (unsigned long)addr;
	if (virt_addr < fix_to_virt(FIX_BTMAP_BEGIN)) {
		WARN_ON(1);
		return;
	}
	unsigned long offset = virt_addr & ~PAGE_MASK;
	// The offset kept in addr makes this match the count used for mapping: 0xffc + 8 is 0x1004,
	// again 2 pages.
	unsigned long nrpages = PAGE_ALIGN(offset + size) >> PAGE_SHIFT;
	for (unsigned int idx = FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * nesting; nrpages; idx--, nrpages--)
		early_clear_fixmap(idx);
}

static int __init early_ioremap_leak_check(void)
{
	// Boot is over by this point, so a level still held means an unmap was missed.
	if (!early_ioremap_nested)
		return 0;
	WARN(1, KERN_WARNING "Debug warning: early ioremap leak of %d areas detected.\n",
	     early_ioremap_nested);
	printk(KERN_WARNING "please boot with early_ioremap_debug and report the dmesg.\n");
	return 1;
}
late_initcall(early_ioremap_leak_check);

static pgprot_t cache_prot(unsigned long type)
{
	switch (type) {
	case IOREMAP_CACHE_WB:
		return PAGE_KERNEL;
	case IOREMAP_CACHE_WC:
		return PAGE_KERNEL_WC;
	case IOREMAP_CACHE_UC_MINUS:
		return PAGE_KERNEL_UC_MINUS;
	// Any other value gets the strictest type, uncached.
	default:
		return PAGE_KERNEL_NOCACHE;
	}
}

static bool phys_addr_valid(unsigned long addr)
{
	// Before the processor's address width is known, 36 bits are assumed, so addresses from 64 GiB
	// up are refused.
	unsigned int bits = boot_cpu_data.x86_phys_bits ? boot_cpu_data.x86_phys_bits : 36;
	return !(addr >> bits);
}

static void release_memtype(unsigned long start, unsigned long end)
{
	(void)free_memtype(start, end); // the stand-in keeps no types to refuse
}

namespace {

// Kernel page tables for a mapping of physical I/O space: the tables a
// range of the kernel's address space needs, and its last-level entries.

// The end of the span of one entry of a level (size bytes each) that
// starts at addr, or end when that comes first.
unsigned long entry_span_end(unsigned long addr, unsigned long end, unsigned long size)
{
	// With 2 MiB spans, addr 0x1ff000 and end 0x203000 give 0x200000 first, then 0x203000.
	// Comparing both sides less one handles the top of the address space: a boundary that wraps to
	// 0 becomes the largest value, and end is chosen.
	unsigned long boundary = (addr + size) & ~(size - 1);
	return boundary - 1 < end - 1 ? boundary : end;
}

// Fills one last-level table, adding it if missing. addr and end must be page aligned, as the loop
// stops only when they are equal.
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
	// Adding this to a virtual address gives its physical one. It may wrap below zero, and the
	// unsigned addition wraps back.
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

// Returns the address for phys, or nullptr. After the memory type is reserved, the failure paths
// below release it, and once the area exists they free that too.
static void *ioremap_core(unsigned long phys, unsigned long size, unsigned long type, void *caller)
{
	// The last byte, not the end, so that a range reaching the very top does not wrap.
	unsigned long last_addr = phys + size - 1;
	if (!size || last_addr < phys)
		return nullptr;
	if (!phys_addr_valid(phys)) {
		printk(KERN_WARNING "ioremap: invalid physical address %llx\n", (unsigned long long)phys);
		WARN_ON_ONCE(1);
		return nullptr;
	}
	// The legacy hole is in the direct mapping already.
	if (phys >= 0xa0000 && last_addr < 0x100000)
		return __va(phys);

	// RAM in use is never mapped twice with another cache type; that
	// includes the page of the last byte.
	for (unsigned long pfn = phys >> PAGE_SHIFT; pfn <= last_addr >> PAGE_SHIFT; pfn++) {
		if (!frame_is_ram(pfn))
			continue;
		// RAM that the page allocator may hand out is refused. Reserved RAM gets through with one
		// warning.
		if (pfn_valid(pfn) && !PageReserved(pfn_to_page(pfn)))
			return nullptr;
		WARN_ON_ONCE(1);
	}

	// Tables map whole pages, so the range is widened and the offset added back on return. For
	// phys 0xfebf1010 and size 0x20, one page at 0xfebf1000 is mapped and 0x10 added.
	unsigned long offset = phys & ~PAGE_MASK;
	phys &= PAGE_MASK;
	size = PAGE_ALIGN(last_addr + 1) - phys;

	unsigned long granted = type;
	if (reserve_memtype(phys, phys + size, type, &granted))
		return nullptr;
	if (granted != type) {
		// Another type than asked for is accepted unless it is more cached than the caller can
		// bear: a device wanting uncached access must not get write-back or write combining, and
		// one wanting write combining must not get write-back. A write-back request granted as
		// uncached goes on.
		if ((type == IOREMAP_CACHE_UC_MINUS &&
		     (granted == IOREMAP_CACHE_WB || granted == IOREMAP_CACHE_WC)) ||
		    (type == IOREMAP_CACHE_WC && granted == IOREMAP_CACHE_WB)) {
			release_memtype(phys, phys + size);
			return nullptr;
		}
	}
	// Built from the type granted, so that this mapping agrees with others of the same memory.
	pgprot_t prot = cache_prot(granted);

	struct vm_struct *area = get_vm_area_for_caller(size, VM_AREA_IOREMAP, caller);
	if (!area) {
		release_memtype(phys, phys + size);
		return nullptr;
	}
	// iounmap has only the virtual address, and reads this to release the memory type.
	area->phys_addr = phys;
	unsigned long vaddr = (unsigned long)area->addr;
	if (ioremap_fill_page_tables(vaddr, vaddr + size, phys, pgprot_val(prot))) {
		release_memtype(phys, phys + size);
		free_vm_area(area);
		return nullptr;
	}
	if (ioremap_apply_cache_attr(vaddr, size, granted)) {
		release_memtype(phys, phys + size);
		free_vm_area(area);
		return nullptr;
	}
	return (void *)(vaddr + offset);
}

extern "C" void *ioremap_nocache(unsigned long phys, unsigned long size)
{
	// The return address is taken here, not in ioremap_core, so the area is recorded under the
	// code that asked for the mapping.
	return ioremap_core(phys, size, IOREMAP_CACHE_UC_MINUS, __builtin_return_address(0));
}

extern "C" void *ioremap_cache(unsigned long phys, unsigned long size)
{
	return ioremap_core(phys, size, IOREMAP_CACHE_WB, __builtin_return_address(0));
}
EXPORT_SYMBOL(ioremap_cache);

// Write combining is never enabled here.
extern "C" void *ioremap_wc(unsigned long phys, unsigned long size)
{
	return ioremap_core(phys, size, IOREMAP_CACHE_UC_MINUS, __builtin_return_address(0));
}

extern "C" void *ioremap_prot(unsigned long phys, unsigned long size, unsigned long prot)
{
	// Only the cache bits of prot count; access bits from the caller are dropped.
	return ioremap_core(phys, size, prot & _PAGE_CACHE_MASK, __builtin_return_address(0));
}

extern "C" void iounmap(volatile void *addr)
{
	// Addresses in the direct mapping have no area behind them, so there is nothing to free.
	if ((void *)addr <= high_memory)
		return;
	// ioremap_core returns direct-mapping addresses for the legacy hole, so these calls are
	// legitimate and do nothing.
	if (addr >= __va(0xa0000) && addr < __va(0x100000))
		return;
	// Drops the offset that ioremap_core added, as areas are recorded by their first page.
	void *start = (void *)((unsigned long)addr & PAGE_MASK);

	struct vm_struct *p;
	read_lock(&vm_area_list_lock);
	for (p = vm_area_list; p; p = p->next)
		if (p->addr == start)
			break;
	read_unlock(&vm_area_list_lock);
	if (!p) {
		printk(KERN_ERR "iounmap: bad address %p\n", (void *)addr);
		dump_stack();
		return;
	}
	// The area counts one page more than was mapped, so that page is left out to match the range
	// reserved. This comes before the removal, while the area still holds its address and size.
	release_memtype(p->phys_addr, p->phys_addr + p->size - PAGE_SIZE);
	struct vm_struct *o = vm_area_remove(start);
	// The list lock was dropped after the search, so two unmaps of one address must not run
	// together; this catches the area having changed in between.
	BUG_ON(o != p);
	kfree(p);
}
EXPORT_SYMBOL(iounmap);

extern "C" void *xlate_dev_mem_ptr(unsigned long phys)
{
	if (frame_is_ram(phys >> PAGE_SHIFT))
		return __va(phys);
	unsigned long start = phys & PAGE_MASK, type = IOREMAP_CACHE_UC_MINUS;
	if (reserve_memtype(start, start + PAGE_SIZE, ~0ul, &type))
		return nullptr;
	// The reservation served only to learn the type. ioremap_core makes its own, and iounmap
	// releases just one.
	release_memtype(start, start + PAGE_SIZE);
	char *v = (char *)ioremap_core(start, PAGE_SIZE, type, __builtin_return_address(0));
	return v ? v + (phys & ~PAGE_MASK) : nullptr;
}

// Needs the same phys as xlate_dev_mem_ptr, because the RAM test decides again whether there is a
// mapping to remove.
extern "C" void release_dev_mem_ptr(unsigned long phys, void *addr)
{
	if (frame_is_ram(phys >> PAGE_SHIFT))
		return;
	iounmap((void *)((unsigned long)addr & PAGE_MASK));
}
