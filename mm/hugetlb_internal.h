#pragma once
// What the huge-page fault code takes from the pools.
#include <quarn/hugetlb.h>

EXTERN_C_BEGIN
// A free page for a fault, or null when taking it would break a
// reservation; lowers the reserved count when the fault uses one.
struct page *hugetlb_dequeue_for_fault(struct hstate *h, bool has_reserves, bool avoid_reserve, bool noreserve);
// A surplus page with count 0, counted in the pool, or null.
struct page *hugetlb_alloc_surplus_page(struct hstate *h);
EXTERN_C_END
