#pragma once
// The SmartMedia ECC: three bytes over each 256 data bytes, which the
// SDDR09 driver computes itself because the reader moves raw NAND pages.
#include <quarn/types.h>

struct nand_ecc_tables {
	u8 parity[256]; // 1: an odd number of bits set
	u8 ecc2[256];
	constexpr nand_ecc_tables() : parity(), ecc2()
	{
		for (int i = 1; i < 256; i++)
			parity[i] = parity[i & (i - 1)] ^ 1;
		for (int i = 0; i < 256; i++) {
			int a = 0;
			for (int j = 0; j < 8; j++) {
				if (!(i & (1 << j)))
					continue;
				if (!(j & 1))
					a ^= 0x04;
				if (!(j & 2))
					a ^= 0x10;
				if (!(j & 4))
					a ^= 0x40;
			}
			ecc2[i] = (u8)~(a ^ (a << 1) ^ (parity[i] ? 0xa8 : 0));
		}
	}
};

inline constexpr nand_ecc_tables nand_ecc = {};

// The ECC of 256 bytes.
constexpr void nand_compute_ecc(const u8 *data, u8 *ecc)
{
	u8 par = 0, bits[8] = {};
	for (int i = 0; i < 256; i++) {
		par ^= data[i];
		for (int j = 0; j < 8; j++)
			if (!(i & (1 << j)))
				bits[j] ^= nand_ecc.parity[data[i]];
	}
	const int a0 = bits[3] << 6 | bits[2] << 4 | bits[1] << 2 | bits[0];
	const int a1 = bits[7] << 6 | bits[6] << 4 | bits[5] << 2 | bits[4];
	const int m = nand_ecc.parity[par] ? 0xaa : 0;
	ecc[0] = (u8)~(a0 ^ (a0 << 1) ^ m);
	ecc[1] = (u8)~(a1 ^ (a1 << 1) ^ m);
	ecc[2] = nand_ecc.ecc2[par];
}

constexpr bool nand_compare_ecc(const u8 *a, const u8 *b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }
