#pragma once
// Dirty pages and their write-back.
#include <quarn/compiler.h>

struct page;

EXTERN_C_BEGIN
// Marks a page dirty and, when that dirtied it or after page_mkwrite,
// throttles the writer against its mapping's dirty limits.
void page_dirty_balance(struct page *page, int after_mkwrite);
EXTERN_C_END
