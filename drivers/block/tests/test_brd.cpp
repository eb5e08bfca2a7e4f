// The RAM disk's arithmetic: which backing pages a segment touches, and the
// minor split of units.
#include <gtest/gtest.h>
#include "../brd.h"

TEST(brd, a_segment_touches_the_pages_of_its_sectors)
{
	struct row {
		u64 sector;
		size_t len;
		unsigned long first;
		bool second;
	} rows[] = {
		{7, 4096, 0, true}, // 512 bytes in page 0, 3584 in page 1
		{8, 4096, 1, false},
		{15, 512, 1, false},
		{0, 512, 0, false},
	};
	for (const row &r : rows) {
		bool second;
		EXPECT_EQ(brd_first_page(r.sector, r.len, &second), r.first) << "sector " << r.sector;
		EXPECT_EQ(second, r.second) << "sector " << r.sector;
	}
}

TEST(brd, partition_shift_follows_max_part_and_refuses_what_leaves_no_units)
{
	struct row {
		int max_part;
		int err;
		int shift;
	} rows[] = {
		{0, 0, 0}, {1, 0, 1}, {15, 0, 4}, {16, 0, 5}, {(1 << 20) - 1, 0, 20},
		{1 << 20, -EINVAL, 0}, {-1, -EINVAL, 0},
	};
	for (const row &r : rows) {
		int shift = -7;
		EXPECT_EQ(brd_part_shift(r.max_part, &shift), r.err) << "max_part " << r.max_part;
		if (!r.err) {
			EXPECT_EQ(shift, r.shift) << "max_part " << r.max_part;
		}
	}
}
