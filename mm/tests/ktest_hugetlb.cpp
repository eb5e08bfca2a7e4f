// Huge-page pools on the real page allocator: shrinking below the pages
// promised leaves surplus that goes once given back, and surplus pages
// within the overcommit limit, all or nothing.
#include <quarn/errno.h>
#include <quarn/hugetlb.h>
#include <quarn/ktest.h>

namespace {

struct pool_counts {
	unsigned long total, free_pages, resv, surplus;
};

bool counts_are(struct hstate *h, pool_counts c)
{
	return h->nr_huge_pages == c.total && h->free_huge_pages == c.free_pages && h->resv_huge_pages == c.resv &&
	       h->surplus_huge_pages == c.surplus;
}

void shrink_below_promised_pages_leaves_surplus(struct ktest *t)
{
	struct hstate *h = hugetlb_default_hstate();
	KEXPECT_EQ(t, hugetlb_set_pool_size(h, 4), 4);
	KEXPECT_EQ(t, hugetlb_acct_pages(h, 2), 0);
	KEXPECT(t, counts_are(h, {4, 4, 2, 0}));
	// Two free pages go now; the two promised stay, marked surplus.
	KEXPECT_EQ(t, hugetlb_set_pool_size(h, 0), 0);
	KEXPECT(t, counts_are(h, {2, 2, 2, 2}));
	// Growing again turns surplus back into persistent pages first.
	KEXPECT_EQ(t, hugetlb_set_pool_size(h, 1), 1);
	KEXPECT(t, counts_are(h, {2, 2, 2, 1}));
	KEXPECT_EQ(t, hugetlb_acct_pages(h, -2), 0);
	KEXPECT(t, counts_are(h, {1, 1, 0, 0}));
	KEXPECT_EQ(t, hugetlb_set_pool_size(h, 0), 0);
	KEXPECT(t, counts_are(h, {0, 0, 0, 0}));
}

void surplus_within_the_overcommit_limit(struct ktest *t)
{
	struct hstate *h = hugetlb_default_hstate();
	unsigned long saved = h->nr_overcommit_huge_pages;
	h->nr_overcommit_huge_pages = 2;
	KEXPECT_EQ(t, hugetlb_acct_pages(h, 2), 0);
	KEXPECT(t, counts_are(h, {2, 2, 2, 2}));
	// One more than the limit allows: nothing is taken.
	KEXPECT_EQ(t, hugetlb_acct_pages(h, 1), -ENOMEM);
	KEXPECT(t, counts_are(h, {2, 2, 2, 2}));
	KEXPECT_EQ(t, hugetlb_acct_pages(h, -2), 0);
	KEXPECT(t, counts_are(h, {0, 0, 0, 0}));
	h->nr_overcommit_huge_pages = saved;
}

} // namespace

KTEST_SUITE(hugetlb, "hugetlb", KTEST_LATE,
	    {"shrink below promised pages leaves surplus", shrink_below_promised_pages_leaves_surplus},
	    {"surplus within the overcommit limit", surplus_within_the_overcommit_limit});
