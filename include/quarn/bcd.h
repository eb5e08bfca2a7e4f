#pragma once
// Binary-coded decimal, as clock chips keep their fields.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
unsigned int bcd2bin(unsigned char val);
unsigned char bin2bcd(unsigned int val);
EXTERN_C_END
