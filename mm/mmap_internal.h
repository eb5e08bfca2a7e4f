#pragma once
// What the region code reads of swap and huge pages, owned by those layers.
#include <quarn/compiler.h>

// The size of a huge page region's pages: splits keep to its multiples.
#define HUGE_REGION_PAGE_SIZE (1ul << 21)

EXTERN_C_BEGIN
extern long swap_pages_free;  // swap slots not in use
extern long swap_pages_total; // all swap slots
extern unsigned long total_reserve_pages;
EXTERN_C_END

#include <quarn/personality.h>
