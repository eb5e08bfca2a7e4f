// The range remap_file_pages accepts: rounding to pages, wrapping, and
// the offsets a file entry can hold.
#include "host_shims.h"
#include "../fremap.h"
#include <gtest/gtest.h>

namespace {

constexpr unsigned long P = 4096;
constexpr unsigned long last = file_entry_pages - 1;

struct range_case {
	const char *what;
	unsigned long start, size, pgoff;
	bool ok;
};

const range_case cases[] = {
	{"one page", 0x10000, P, 0, true},
	{"start rounded down", 0x10fff, P, 7, true},
	{"size rounded down to a page", 0x10000, 2 * P - 1, 0, true},
	{"size rounded down to nothing", 0x10000, P - 1, 0, false},
	{"size 0", 0x10000, 0, 0, false},
	{"end wraps to 0", ~0ul & ~(P - 1), P, 0, false},
	{"end wraps past 0", 0x10000, ~0ul & ~(P - 1), 0, false},
	{"ends just below the top", ~0ul & ~(2 * P - 1), P, 0, true},
	{"offsets up to the last but one", 0x10000, 2 * P, last - 2, true},
	{"offsets reaching the last", 0x10000, 2 * P, last - 1, false},
	{"offset the width itself", 0x10000, P, file_entry_pages, false},
	// The sum would wrap to a small number.
	{"offset near the top of the word", 0x10000, 2 * P, ~0ul, false},
};

TEST(fremap, range_checks)
{
	for (const auto &c : cases)
		EXPECT_EQ(remap_file_range_ok(c.start, c.size, c.pgoff), c.ok) << c.what;
}

} // namespace
