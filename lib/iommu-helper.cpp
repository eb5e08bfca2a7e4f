// The bitmap search of IOMMU drivers: runs of free translation entries.
// Callers serialise access to their bitmap.
#include <quarn/iommu-helper.h>
#include <quarn/bitops.h>
#include <quarn/bug.h>
#include <quarn/export.h>

// Finds, claims and releases runs of bits in a caller's bitmap, where a set bit is a taken entry.
EXTERN_C_BEGIN
bool span_crosses_boundary(unsigned long index, unsigned long nr, unsigned long shift,
			   unsigned long boundary_size)
{
	BUG_ON(!boundary_size || (boundary_size & (boundary_size - 1)));
	// With a boundary of 16 and no shift, 4 entries at index 12 just fit (16), but at 14 they
	// cross (18).
	return ((shift + index) & (boundary_size - 1)) + nr > boundary_size;
}

unsigned long iommu_area_alloc(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
			       unsigned long shift, unsigned long boundary_size, unsigned long align_mask)
{
	for (;;) {
		unsigned long index = find_next_zero_bit(map, size, start);
		// Rounds up: mask 7 turns index 5 into 8.
		index = (index + align_mask) & ~align_mask;
		unsigned long end = index + nr;
		// The second test catches a sum that wrapped round.
		if (end > size || end < index)
			return ~0ul;
		unsigned long busy = find_next_bit(map, end, index);
		if (busy < end) {
			// No run containing the busy bit can work, so the search resumes after it.
			start = busy + 1;
			continue;
		}
		if (span_crosses_boundary(index, nr, shift, boundary_size)) {
			start = index + 1;
			continue;
		}
		for (unsigned long i = index; i < end; i++)
			__set_bit(i, map);
		return index;
	}
}
EXPORT_SYMBOL(iommu_area_alloc);

void iommu_area_free(unsigned long *map, unsigned long start, unsigned int nr)
{
	for (unsigned long i = start; i < start + nr; i++)
		__clear_bit(i, map);
}
EXPORT_SYMBOL(iommu_area_free);
EXTERN_C_END
