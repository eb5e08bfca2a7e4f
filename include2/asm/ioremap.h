#pragma once
// Mappings of device memory and other physical ranges outside RAM: the
// boot-time slots first, then areas of the vmalloc space.
#include <quarn/compiler.h>
#include <asm/pgtable.h>

// Cache types: the PWT and PCD bits of an entry.
#define IOREMAP_CACHE_WB 0x00ul
#define IOREMAP_CACHE_WC 0x08ul
#define IOREMAP_CACHE_UC_MINUS 0x10ul
#define IOREMAP_CACHE_UC 0x18ul

EXTERN_C_BEGIN
extern int early_ioremap_debug;
void early_ioremap_init(void);
void *early_ioremap(unsigned long phys, unsigned long size);
void early_iounmap(void *addr, unsigned long size);
void early_ioremap_clear(void);
// The final page tables own the slots from here on.
void early_ioremap_reset(void);

void *ioremap_nocache(unsigned long phys, unsigned long size);
void *ioremap_cache(unsigned long phys, unsigned long size);
void *ioremap_wc(unsigned long phys, unsigned long size);
void *ioremap_prot(unsigned long phys, unsigned long size, unsigned long prot);
void iounmap(volatile void *addr);
void *xlate_dev_mem_ptr(unsigned long phys);
// The kernel tables for [addr, end) (page aligned, addr below end) mapping
// phys onward with the entry bits prot; only empty entries are written.
// 0, or -ENOMEM with what was filled left for the caller to free with
// its area.
[[nodiscard]] int ioremap_fill_page_tables(unsigned long addr, unsigned long end, unsigned long phys, u64 prot);
void release_dev_mem_ptr(unsigned long phys, void *addr);
EXTERN_C_END
#define ioremap ioremap_nocache
