#pragma once
// Early reservations of physical memory, before the boot allocator exists.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
void early_reserve(u64 start, u64 end, const char *name);
void early_reserve_soft(u64 start, u64 end, const char *name);
void early_unreserve(u64 start, u64 end);
EXTERN_C_END
