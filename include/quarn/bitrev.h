#pragma once
// Bit reversal.
#include <quarn/types.h>
#include <quarn/compiler.h>

EXTERN_C_BEGIN
// Entry i is i with its 8 bits in reverse order.
extern const u8 byte_rev_table[256];
u16 bitrev16(u16 x);
u32 bitrev32(u32 x);
EXTERN_C_END
