#pragma once
// Runs of translation entries in an IOMMU's bitmap, kept clear of the
// device's segment boundaries.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
// Whether nr entries from index, shift entries into the device's window,
// cross a boundary of boundary_size entries (a power of two).
bool span_crosses_boundary(unsigned long index, unsigned long nr, unsigned long shift,
			   unsigned long boundary_size);
// The first entry of nr free ones at or after start, aligned by
// align_mask, not crossing a boundary, now taken; all ones when none.
unsigned long iommu_area_alloc(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
			       unsigned long shift, unsigned long boundary_size, unsigned long align_mask);
void iommu_area_free(unsigned long *map, unsigned long start, unsigned int nr);
EXTERN_C_END
