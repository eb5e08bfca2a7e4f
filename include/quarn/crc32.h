#pragma once
// CRC-32 (polynomial 0x04C11DB7) in both bit orders. The running value is
// taken and returned as is: callers choose the seed and any final
// inversion (the common check value starts at ~0 and inverts at the end).
#include <quarn/types.h>
#include <quarn/compiler.h>

EXTERN_C_BEGIN
// Least significant bit first (reflected, 0xEDB88320).
u32 crc32_le(u32 crc, const unsigned char *p, size_t len);
// Most significant bit first.
u32 crc32_be(u32 crc, const unsigned char *p, size_t len);
EXTERN_C_END
