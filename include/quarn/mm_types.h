#pragma once
// The little of page records that the runtime library needs: a page record
// stands for one page of memory, and every page is in the direct mapping,
// so a page's kernel address is always at hand.
#include <quarn/compiler.h>
#include <quarn/types.h>

#ifndef PAGE_SHIFT
#define PAGE_SHIFT 12
#define PAGE_SIZE (1ul << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
#endif

struct page;

EXTERN_C_BEGIN
void *page_address(const struct page *page);
struct page *virt_to_page(const void *addr);
// 2^order whole pages, zeroed with __GFP_ZERO; 0 when none are free.
unsigned long __get_free_pages(gfp_t gfp, unsigned int order);
void free_pages(unsigned long addr, unsigned int order);
EXTERN_C_END

static inline unsigned long __get_free_page(gfp_t gfp) { return __get_free_pages(gfp, 0); }
static inline void free_page(unsigned long addr) { free_pages(addr, 0); }
static inline unsigned long offset_in_page(const void *p) { return (unsigned long)p & ~PAGE_MASK; }
