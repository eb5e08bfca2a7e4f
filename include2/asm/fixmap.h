#pragma once
// Fixed-address slots: kernel pages whose virtual address is a compile-time
// constant, for hardware that must be reached before (or without) any
// allocator. Slot i is at FIXADDR_TOP - i pages, so slots count down.
#include <quarn/compiler.h>
#include <asm/page.h>
#include <asm/pgtable.h>

#define FIXADDR_TOP 0xffffffffffdff000ul

// Boot-time mappings: 4 nesting levels of 64 slots each.
#define NR_FIX_BTMAPS 64
#define FIX_BTMAPS_NESTING 4

enum fixed_addresses {
	FIX_HOLE = 0,
	FIX_APIC_BASE,
	FIX_IO_APIC_BASE_0,
	FIX_IO_APIC_BASE_END = FIX_IO_APIC_BASE_0 + 127,
	FIX_EARLYCON_MEM_BASE, // the early serial console's registers
	FIX_ACPI_BEGIN, // a firmware table read before ioremap works
	FIX_ACPI_END = FIX_ACPI_BEGIN + 3,
	// The vsyscall page's user mapping, at 0xffffffffff600000.
	FIX_VSYSCALL_FIRST_PAGE = 2047,
	// The HPET's registers for the user-mode clock read, right below it.
	FIX_HPET_BASE = 2048,
	FIX_BTMAP_END = 2560,
	FIX_BTMAP_BEGIN = FIX_BTMAP_END + NR_FIX_BTMAPS * FIX_BTMAPS_NESTING - 1,
	__end_of_fixed_addresses
};
static_assert(FIX_BTMAP_BEGIN == 2815 && __end_of_fixed_addresses == 2816);

#define FIXADDR_SIZE ((unsigned long)__end_of_fixed_addresses << PAGE_SHIFT)
#define FIXADDR_START (FIXADDR_TOP - FIXADDR_SIZE)

constexpr unsigned long fix_to_virt(unsigned int idx) { return FIXADDR_TOP - ((unsigned long)idx << PAGE_SHIFT); }
constexpr unsigned int virt_to_fix(unsigned long va) { return (FIXADDR_TOP - (va & PAGE_MASK)) >> PAGE_SHIFT; }
#define __fix_to_virt(x) fix_to_virt(x)
static_assert(fix_to_virt(FIX_BTMAP_BEGIN) == 0xffffffffff300000ul);
static_assert(fix_to_virt(FIX_VSYSCALL_FIRST_PAGE) == 0xffffffffff600000ul);
static_assert(fix_to_virt(FIX_HPET_BASE) == 0xffffffffff5ff000ul);
static_assert(fix_to_virt(FIX_BTMAP_END) == 0xffffffffff3ff000ul);

EXTERN_C_BEGIN
// Installs one kernel page at a fixed virtual address; prints and returns
// when the reference directory lacks the fixed-address entry.
void fixmap_pte_set(unsigned long vaddr, pte_t entry);
// Maps the page holding phys at slot idx (idx < __end_of_fixed_addresses).
void fixmap_set(unsigned int idx, unsigned long phys, pgprot_t prot);
// How many slots fixmap_set has filled.
extern int fixmaps_set;
// The boot-time slot table, before the final page tables own the slots.
void early_fixmap_set(unsigned int idx, unsigned long phys, pgprot_t prot);
EXTERN_C_END
// Other start-up code calls it by this name.
#define set_fixmap(idx, phys) fixmap_set((idx), (phys), PAGE_KERNEL)
