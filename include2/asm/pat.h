#pragma once
// The memory-type layer: which caching each physical range is mapped with.
#include <quarn/compiler.h>
#include <quarn/types.h>

EXTERN_C_BEGIN
// req_type ~0ul asks for the range's present type; 0 or a negated error.
[[nodiscard]] int reserve_memtype(u64 start, u64 end, unsigned long req_type, unsigned long *new_type);
[[nodiscard]] int free_memtype(u64 start, u64 end);
EXTERN_C_END
