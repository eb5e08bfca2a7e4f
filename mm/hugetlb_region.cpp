// Reserved ranges of huge-page indices: sorted, disjoint [from, to) entries.
// A change is measured first (hugetlb_region_chg, which may allocate) and
// committed later (hugetlb_region_add, which never does), so a commit
// after a successful charge cannot fail.
#include <quarn/hugetlb.h>
#include <quarn/errno.h>
#include <quarn/slab.h>

static struct huge_region *next_region(struct huge_region *rg)
{
	return container_of(rg->link.next, struct huge_region, link);
}

EXTERN_C_BEGIN
// The first region that ends at or after f, or the list head.
static struct huge_region *region_at(struct list_head *head, long f)
{
	struct huge_region *rg;
	list_for_each_entry(rg, head, link)
		if (f <= rg->to)
			return rg;
	return container_of(head, struct huge_region, link);
}

long hugetlb_region_chg(struct list_head *head, long f, long t)
{
	struct huge_region *rg = region_at(head, f);
	if (&rg->link == head || t < rg->from) {
		// Room for the commit, made now so that it needs no allocation.
		auto *nrg = (struct huge_region *)kmalloc(sizeof(struct huge_region), GFP_KERNEL);
		if (!nrg)
			return -ENOMEM;
		nrg->from = f;
		nrg->to = f;
		list_add_tail(&nrg->link, &rg->link);
		return t - f;
	}
	if (f > rg->from)
		f = rg->from;
	long chg = t - f;
	for (struct huge_region *r = rg; &r->link != head; r = next_region(r)) {
		if (r->from > t)
			return chg;
		if (r->to > t) {
			// Reaches past t: the part beyond is already counted.
			chg += r->to - t;
			t = r->to;
		}
		chg -= r->to - r->from;
	}
	return chg;
}

long hugetlb_region_add(struct list_head *head, long f, long t)
{
	struct huge_region *rg = region_at(head, f);
	if (&rg->link == head)
		return 0; // no room was made: nothing was measured
	if (f > rg->from)
		f = rg->from;
	struct huge_region *nrg = rg;
	for (struct huge_region *r = rg, *next; &r->link != head; r = next) {
		next = next_region(r);
		if (r->from > t)
			break;
		if (r->to > t)
			t = r->to;
		if (r != rg) {
			list_del(&r->link);
			kfree(r);
		}
	}
	nrg->from = f;
	nrg->to = t;
	return 0;
}

long hugetlb_region_truncate(struct list_head *head, long end)
{
	struct huge_region *rg = region_at(head, end);
	if (&rg->link == head)
		return 0;
	long chg = 0;
	if (end > rg->from) {
		chg = rg->to - end;
		rg->to = end;
		rg = next_region(rg);
	}
	for (struct huge_region *next; &rg->link != head; rg = next) {
		next = next_region(rg);
		chg += rg->to - rg->from;
		list_del(&rg->link);
		kfree(rg);
	}
	return chg;
}

long hugetlb_region_count(struct list_head *head, long f, long t)
{
	long chg = 0;
	struct huge_region *rg;
	list_for_each_entry(rg, head, link) {
		if (rg->to <= f)
			continue;
		if (rg->from >= t)
			break;
		long s = rg->from > f ? rg->from : f;
		long e = rg->to < t ? rg->to : t;
		chg += e - s;
	}
	return chg;
}
EXTERN_C_END
