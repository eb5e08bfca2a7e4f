#pragma once
// The range arithmetic of remap_file_pages, kept apart so that it can be
// checked without a kernel.
#include <quarn/memory.h>

// A file entry keeps its page offset in the frame bits.
inline constexpr unsigned long file_entry_pages = 1ul << 34;
static_assert(file_entry_pages - 1 == PTE_FRAME_MASK >> PAGE_SHIFT);

// Whether start and size, rounded down to pages, name a non-empty range
// that does not wrap and whose file offsets from pgoff fit a file entry.
inline constexpr bool remap_file_range_ok(unsigned long start, unsigned long size, unsigned long pgoff)
{
	start &= PAGE_MASK;
	size &= PAGE_MASK;
	if (!size || start + size <= start)
		return false;
	const unsigned long pages = size >> PAGE_SHIFT;
	return pgoff < file_entry_pages && pages < file_entry_pages - pgoff;
}
