#pragma once
// What the region control calls share.
#include <quarn/compiler.h>

struct mm_struct;
struct vm_area_struct;

EXTERN_C_BEGIN
// Makes [start, end) of *vmap a region of its own, by merging it into
// *pprev or the next region when new_flags allow it, else by splitting; on
// return *vmap is that region and *pprev the region before what follows.
[[nodiscard]] int vma_reshape(struct mm_struct *mm, struct vm_area_struct **vmap, struct vm_area_struct **pprev,
			      unsigned long start, unsigned long end, unsigned long new_flags);
EXTERN_C_END
