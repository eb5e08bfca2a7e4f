#pragma once
// Division by an unchanging 32-bit divisor as a multiply and a shift.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
// x / k for 32-bit x is (x * reciprocal_value(k)) >> 32; k must not be 0.
u32 reciprocal_value(u32 k);
EXTERN_C_END

static inline u32 reciprocal_divide(u32 a, u32 r) { return (u32)(((u64)a * r) >> 32); }
