#pragma once
// The profiler's sample points.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
void profile_tick(int type);
void profile_hits(int type, void *ip, unsigned int nr_hits);
EXTERN_C_END
