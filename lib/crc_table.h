#pragma once
// The 256-entry table of a reflected CRC, built at compile time.
#include <quarn/types.h>

struct crc_table {
	u32 v[256];
};

// Entry i: the reflected CRC of byte i after 8 steps.
constexpr crc_table make_le_table(u32 poly)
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
