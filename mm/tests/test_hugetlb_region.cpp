// Reserved ranges of huge-page indices: what a change would cost, the
// commit, truncation and counting, as one sequence over one list.
#include <gtest/gtest.h>
#include <quarn/errno.h>
#include <quarn/hugetlb.h>
#include <string>

namespace {

// Takes one list of half-open ranges through a fixed sequence of calls and compares both the
// return value and the whole list, written out as text, after each step. The rows build on each
// other, so they cannot be reordered or run alone: a chg makes the room, shown as an empty range
// such as [5,5), that the matching add then fills.
std::string render(struct list_head *head)
{
	std::string s;
	struct huge_region *rg;
	list_for_each_entry(rg, head, link)
		s += "[" + std::to_string(rg->from) + "," + std::to_string(rg->to) + ")";
	return s;
}

enum op { chg, add, trunc, count };

TEST(hugetlb_region, sequence_of_changes)
{
	struct row {
		const char *what;
		op o;
		// A truncation uses only f, so its t is a filler.
		long f, t;
		// A chg returns the indices not yet covered: 1 to 4 over [0,2) costs 2. A truncation
		// returns those removed: cutting [0,6)[8,9) at 2 drops 4 + 1 = 5.
		long result;
		const char *list;
	} rows[] = {
		{"first range costs its length", chg, 0, 2, 2, "[0,0)"},
		{"commit fills the room made", add, 0, 2, 0, "[0,2)"},
		{"overlap costs only the new part", chg, 1, 4, 2, "[0,2)"},
		{"commit extends the region", add, 1, 4, 0, "[0,4)"},
		{"inside costs nothing", chg, 1, 3, 0, "[0,4)"},
		{"a gap gets room of its own", chg, 5, 6, 1, "[0,4)[5,5)"},
		{"commit after the gap", add, 5, 6, 0, "[0,4)[5,6)"},
		{"bridging costs the hole", chg, 3, 5, 1, "[0,4)[5,6)"},
		{"bridging merges both", add, 3, 5, 0, "[0,6)"},
		{"counted part of a query", count, 4, 10, 2, "[0,6)"},
		{"room after the last region", chg, 8, 9, 1, "[0,6)[8,8)"},
		{"commit there", add, 8, 9, 0, "[0,6)[8,9)"},
		{"counted across two regions", count, 0, 10, 7, "[0,6)[8,9)"},
		{"truncation cuts and drops the rest", trunc, 2, 0, 5, "[0,2)"},
		{"truncation at the end removes nothing", trunc, 2, 0, 0, "[0,2)"},
		{"truncation to zero empties", trunc, 0, 0, 2, ""},
	};
	LIST_HEAD(head);
	for (const auto &r : rows) {
		long got = 0;
		switch (r.o) {
		case chg:
			got = hugetlb_region_chg(&head, r.f, r.t);
			break;
		case add:
			got = hugetlb_region_add(&head, r.f, r.t);
			break;
		case trunc:
			got = hugetlb_region_truncate(&head, r.f);
			break;
		case count:
			got = hugetlb_region_count(&head, r.f, r.t);
			break;
		}
		EXPECT_EQ(got, r.result) << r.what;
		EXPECT_EQ(render(&head), r.list) << r.what;
	}
}

} // namespace
