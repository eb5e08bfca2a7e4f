#pragma once
// The profiler's sample points.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
void profile_tick(int type);
void profile_hits(int type, void *ip, unsigned int nr_hits);
// Tells the profiler that the mapping at addr is going away.
void munmap_profile_notify(unsigned long addr);
EXTERN_C_END
