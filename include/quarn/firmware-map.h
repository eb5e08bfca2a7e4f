#pragma once
// The firmware's memory map as it handed it over, before any command-line
// change, kept for user space (/sys/firmware/memmap).
#include <quarn/compiler.h>
#include <quarn/types.h>

EXTERN_C_BEGIN
// end is inclusive; type is a static string. 0 or -ENOMEM.
[[nodiscard]] int firmware_map_add_early(u64 start, u64 end, const char *type);
// The same once the allocators are up; does not sleep.
[[nodiscard]] int firmware_map_add_late(u64 start, u64 end, const char *type);
EXTERN_C_END
