#pragma once
// The 32-bit wrappers reached through the 32-bit table: i386 arguments
// and records turned into the native calls' own. Arguments arrive
// zero-extended from the 32-bit registers; a 64-bit value comes as two
// halves, low first.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <asm/compat.h>
#include <generated/syscall_handlers.h>

struct kstat;
struct timezone;

EXTERN_C_BEGIN

// The stat64 family; the record must be writable for all its 96 bytes.
[[nodiscard]] int stat64_copy(const struct kstat *stat, user_out<struct stat64_32> ubuf);

EXTERN_C_END
