// CRC-32C (Castagnoli).
#include <quarn/crc32c.h>
#include <quarn/export.h>
#include "crc_table.h"

namespace {

// Two byte-at-a-time CRC updates over one polynomial, one for each bit order. Neither inverts the
// value, so a result passed back as crc continues over the next buffer.
constexpr crc_table crc32c_table = make_le_table(0x82f63b78);
static_assert(crc32c_table.v[1] == 0xf26b8303);

} // namespace

extern "C" u32 crc32c_le(u32 crc, const unsigned char *p, size_t len)
{
	while (len--)
		crc = (crc >> 8) ^ crc32c_table.v[(crc ^ *p++) & 0xff];
	return crc;
}
EXPORT_SYMBOL(crc32c_le);

// Rarely used: one bit per step, no table.
extern "C" u32 crc32c_be(u32 crc, const unsigned char *p, size_t len)
{
	while (len--) {
		// The byte enters at the top because this order shifts left.
		crc ^= (u32)*p++ << 24;
		for (int i = 0; i < 8; i++)
			crc = (crc << 1) ^ (crc & 0x80000000 ? 0x1edc6f41 : 0);
	}
	return crc;
}
EXPORT_SYMBOL(crc32c_be);
