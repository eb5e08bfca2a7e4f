// CRC-32C (Castagnoli).
#include <quarn/crc32c.h>
#include <quarn/export.h>

namespace {

struct crc_table {
	u32 v[256];
};

constexpr crc_table make_table(u32 poly)
{
	crc_table t{};
	for (u32 i = 0; i < 256; i++) {
		u32 crc = i;
		for (int j = 0; j < 8; j++)
			crc = (crc >> 1) ^ (crc & 1 ? poly : 0);
		t.v[i] = crc;
	}
	return t;
}

constexpr crc_table crc32c_table = make_table(0x82f63b78);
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
		crc ^= (u32)*p++ << 24;
		for (int i = 0; i < 8; i++)
			crc = (crc << 1) ^ (crc & 0x80000000 ? 0x1edc6f41 : 0);
	}
	return crc;
}
EXPORT_SYMBOL(crc32c_be);
