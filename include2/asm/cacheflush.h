#pragma once
// Changing the caching of kernel mappings.
#include <quarn/compiler.h>

struct page;

EXTERN_C_BEGIN
// Protection and cache type of numpages pages of kernel memory from addr:
// 0 or a negated error. A large page that is changed in part is split.
[[nodiscard]] int set_memory_uc(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_wc(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_wb(unsigned long addr, int numpages);
// The same without a memory-type reservation: for a caller that holds one.
[[nodiscard]] int _set_memory_uc(unsigned long addr, int numpages);
[[nodiscard]] int _set_memory_wc(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_x(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_nx(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_ro(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_rw(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_np(unsigned long addr, int numpages);
// Splits the large pages of the range without changing them.
[[nodiscard]] int set_memory_4k(unsigned long addr, int numpages);
[[nodiscard]] int split_direct_mapping(unsigned long addr, int numpages);
// The same on a page's direct-mapping address.
[[nodiscard]] int set_pages_uc(struct page *page, int numpages);
[[nodiscard]] int set_pages_wb(struct page *page, int numpages);
[[nodiscard]] int set_pages_x(struct page *page, int numpages);
[[nodiscard]] int set_pages_nx(struct page *page, int numpages);
[[nodiscard]] int set_pages_ro(struct page *page, int numpages);
[[nodiscard]] int set_pages_rw(struct page *page, int numpages);
// Fills the pool of pages kept for splits (once, at the memory hand-over).
void cpa_pool_init(void);
// Text and read-only data become read-only, the read-only data also
// non-executable.
void protect_kernel_rodata(void);
// Start-up code and data go back to the page allocator, poisoned; once.
void free_init_range(const char *what, unsigned long start, unsigned long end);
// Reserved pages of the direct map go back to the page allocator, each
// filled with the byte given; the caller frees each page only once.
void free_reserved_range(const char *what, unsigned long start, unsigned long end, int fill);
void free_kernel_init_memory(void);
// Makes every other mapping of the range agree; 0 or a negated error.
[[nodiscard]] int ioremap_apply_cache_attr(unsigned long vaddr, unsigned long size, unsigned long type);
EXTERN_C_END
