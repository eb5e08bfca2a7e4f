#pragma once
// The 32-bit forms of the process, limit and time calls: 32-bit records
// converted to the native ones in kernel memory, the native bodies run on
// those, the results narrowed back to the caller's records.
#include <quarn/compiler.h>
#include <asm/compat.h>
#include <generated/syscall_handlers.h>

struct restart_block;

EXTERN_C_BEGIN
// Of the 32-bit signal information only the child's fields are written:
// the first six 32-bit words.
// The interval timers and the POSIX clocks and timers.
// Runs a nanosleep interrupted in 32-bit mode again.
[[nodiscard]] long compat_nanosleep_restart(struct restart_block *restart);
EXTERN_C_END

// The clock discipline's call on the 32-bit timex record.
