#pragma once
// Page sizes and the fixed translations between kernel virtual and physical
// addresses: the direct mapping of all memory and the kernel image mapping.
#include <quarn/compiler.h>
#include <quarn/types.h>

#define PAGE_SHIFT 12
#define PAGE_SIZE (1ul << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
#define PMD_SHIFT 21
#define PMD_SIZE (1ul << PMD_SHIFT)
#define PMD_MASK (~(PMD_SIZE - 1))
#define PUD_SHIFT 30
#define PUD_SIZE (1ul << PUD_SHIFT)
#define PUD_MASK (~(PUD_SIZE - 1))
#define PGDIR_SHIFT 39
#define PGDIR_SIZE (1ul << PGDIR_SHIFT)
#define PTRS_PER_TABLE 512

#define __START_KERNEL_map 0xffffffff80000000ul
#define PAGE_OFFSET 0xffff880000000000ul
// The image window: 512 MiB from __START_KERNEL_map.
#define KERNEL_IMAGE_SIZE (512ul << 20)

#define PAGE_ALIGN(x) (((unsigned long)(x) + PAGE_SIZE - 1) & PAGE_MASK)
#define PFN_UP(x) (((unsigned long)(x) + PAGE_SIZE - 1) >> PAGE_SHIFT)
#define PFN_DOWN(x) ((unsigned long)(x) >> PAGE_SHIFT)
#define PFN_PHYS(x) ((unsigned long)(x) << PAGE_SHIFT)

EXTERN_C_BEGIN
// How far the boot loader moved the image from its linked load address.
extern unsigned long phys_base;
// Exported form of the translation below.
unsigned long __phys_addr(unsigned long vaddr);
#ifdef QUARN_HOST
// Host tests stand a buffer in for physical memory: its address plays the
// direct mapping's base (tools/host/shims.cpp keeps the real one).
extern unsigned long host_page_offset;
#endif
EXTERN_C_END

#ifdef QUARN_HOST
#define __direct_map_base host_page_offset
#else
#define __direct_map_base PAGE_OFFSET
#endif

static inline unsigned long __pa_symbol(const void *x) { return (unsigned long)x - __START_KERNEL_map + phys_base; }
static inline void *__va(unsigned long phys) { return (void *)(phys + __direct_map_base); }
// Image addresses go through the image offset, everything else is taken
// to be in the direct mapping.
static inline unsigned long __phys_addr_inline(unsigned long vaddr)
{
	if (vaddr >= __START_KERNEL_map)
		return vaddr - __START_KERNEL_map + phys_base;
	return vaddr - __direct_map_base;
}
static inline unsigned long __pa(const volatile void *vaddr) { return __phys_addr_inline((unsigned long)vaddr); }
#define virt_to_phys(x) __pa(x)
#define phys_to_virt(x) __va(x)
