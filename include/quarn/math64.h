#pragma once
// Integer routines the compiler does not give: a square root and a
// division of 64 bits by 32 that needs no 64-bit divide.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
unsigned long int_sqrt(unsigned long x);
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder);
EXTERN_C_END
