// IOMMU area search: free runs, alignment, segment boundaries, the
// device's offset into its window, and exhaustion.
#include <gtest/gtest.h>
#include <quarn/iommu-helper.h>

namespace {

TEST(iommu_area, search_rows)
{
	struct row {
		const char *what;
		unsigned long taken; // bits already set, of 64
		unsigned long start;
		unsigned int nr;
		unsigned long shift, boundary, align;
		unsigned long result;
	} rows[] = {
		{"empty map: the first run", 0, 0, 4, 0, 64, 0, 0},
		{"past a taken run", 0xful, 0, 4, 0, 64, 0, 4},
		{"a taken bit inside the candidate", 0x4ul, 0, 4, 0, 64, 0, 3},
		{"aligned upward", 0x1ul, 0, 4, 0, 64, 7, 8},
		{"not across a 16-entry boundary", 0x3ffful, 0, 4, 0, 16, 0, 16},
		{"the window's offset counts", 0, 0, 4, 14, 16, 0, 2},
		{"from the start given", 0, 40, 2, 0, 64, 0, 40},
		{"exactly to the end", 0, 60, 4, 0, 64, 0, 60},
		{"no room", 0xfffffffffffffff0ul, 0, 8, 0, 64, 0, ~0ul},
		{"longer than the map", 0, 0, 65, 0, 128, 0, ~0ul},
	};
	for (const auto &r : rows) {
		unsigned long map = r.taken;
		unsigned long got = iommu_area_alloc(&map, 64, r.start, r.nr, r.shift, r.boundary, r.align);
		EXPECT_EQ(got, r.result) << r.what;
		unsigned long want = r.taken;
		if (r.result != ~0ul)
			want |= (r.nr == 64 ? ~0ul : ((1ul << r.nr) - 1)) << r.result;
		EXPECT_EQ(map, want) << r.what;
	}
}

TEST(iommu_area, a_run_may_end_at_the_map_end)
{
	for (unsigned int nr : {4u, 5u}) {
		unsigned long map = 0xfff;
		unsigned long got = iommu_area_alloc(&map, 16, 0, nr, 0, 16, 0);
		EXPECT_EQ(got, nr == 4 ? 12ul : ~0ul) << nr;
		EXPECT_EQ(map, nr == 4 ? 0xfffful : 0xffful) << nr;
	}
	// Alignment 4 with the first clear bit at 5: 8 is tried first.
	unsigned long map = 0x1f;
	EXPECT_EQ(iommu_area_alloc(&map, 64, 0, 2, 0, 64, 3), 8ul);
}

TEST(iommu_area, freed_run_is_found_again)
{
	unsigned long map = 0;
	EXPECT_EQ(iommu_area_alloc(&map, 64, 0, 8, 0, 64, 0), 0ul);
	EXPECT_EQ(iommu_area_alloc(&map, 64, 0, 8, 0, 64, 0), 8ul);
	iommu_area_free(&map, 0, 8);
	EXPECT_EQ(map, 0xff00ul);
	EXPECT_EQ(iommu_area_alloc(&map, 64, 0, 4, 0, 64, 0), 0ul);
	EXPECT_TRUE(span_crosses_boundary(3, 2, 0, 4));
	EXPECT_FALSE(span_crosses_boundary(2, 2, 0, 4));
}

} // namespace
