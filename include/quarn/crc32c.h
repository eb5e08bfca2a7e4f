#pragma once
// CRC-32C (Castagnoli, polynomial 0x1EDC6F41) in both bit orders, on a
// running value the caller seeds and finishes.
#include <quarn/types.h>
#include <quarn/compiler.h>

EXTERN_C_BEGIN
// Least significant bit first (reflected, 0x82F63B78).
u32 crc32c_le(u32 crc, const unsigned char *p, size_t len);
// Most significant bit first.
u32 crc32c_be(u32 crc, const unsigned char *p, size_t len);
EXTERN_C_END
