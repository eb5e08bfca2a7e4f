// CRC-32, CRC-32C and bit reversal against the published check values and
// against one-bit-per-step references written from the polynomials.
#include <quarn/crc32.h>
#include <quarn/crc32c.h>
#include <quarn/bitrev.h>
#include "host_shims.h"

namespace {

// The array also holds a terminating zero, so callers pass length 9 to leave it out.
const char check_text[] = "123456789";

// Takes the low bit of each byte first and shifts right. It inverts neither the seed nor the
// result; that is left to the caller, as with the functions under test.
u32 ref_reflected(u32 crc, const u8 *p, size_t len, u32 poly)
{
	while (len--) {
		crc ^= *p++;
		for (int i = 0; i < 8; i++)
			crc = crc & 1 ? (crc >> 1) ^ poly : crc >> 1;
	}
	return crc;
}

// The mirror of the routine above: the byte enters at the top, and the bit shifted out of the
// 32-bit value selects the xor.
u32 ref_msb_first(u32 crc, const u8 *p, size_t len, u32 poly)
{
	while (len--) {
		crc ^= (u32)*p++ << 24;
		for (int i = 0; i < 8; i++)
			crc = crc & 0x80000000 ? (crc << 1) ^ poly : crc << 1;
	}
	return crc;
}

using crc_fn = u32 (*)(u32, const unsigned char *, size_t);

// The same bytes at a buffer offset, so that each alignment is tried.
u32 at_offset(crc_fn fn, u32 seed, const void *data, size_t len, size_t offset)
{
	// Aligning the buffer to 16 makes the offset alone set the data's alignment. The longest use,
	// 300 bytes at offset 7, fits.
	alignas(16) u8 buf[512 + 16];
	__builtin_memcpy(buf + offset, data, len);
	return fn(seed, buf + offset, len);
}

TEST(crc, check_values_at_every_alignment)
{
	struct row {
		const char *what;
		crc_fn fn;
		u32 expect;
	} rows[] = {
		{"crc32_le", crc32_le, 0xcbf43926},
		{"crc32c_le", crc32c_le, 0xe3069283},
		{"crc32_be", crc32_be, 0xfc891918},
	};
	for (auto &r : rows)
		for (size_t off = 0; off < 8; off++)
			EXPECT_EQ(~at_offset(r.fn, ~0U, check_text, 9, off), r.expect)
				<< r.what << " at offset " << off;
}

TEST(crc, table_entry_one)
{
	const u8 one = 1;
	EXPECT_EQ(crc32_le(0, &one, 1), 0x77073096U);
	EXPECT_EQ(crc32c_le(0, &one, 1), 0xf26b8303U);
	// With a zero seed the single 1 bit reaches bit 31 after seven shifts, and the eighth replaces
	// it with the polynomial, so the result is the polynomial itself.
	EXPECT_EQ(crc32_be(0, &one, 1), 0x04c11db7U);
	EXPECT_EQ(crc32c_be(0, &one, 1), 0x1edc6f41U);
}

TEST(crc, match_bitwise_references_at_every_length_and_alignment)
{
	struct row {
		const char *what;
		crc_fn fn;
		bool reflected;
		u32 poly;
	} rows[] = {
		{"crc32_le", crc32_le, true, 0xedb88320},
		{"crc32c_le", crc32c_le, true, 0x82f63b78},
		{"crc32_be", crc32_be, false, 0x04c11db7},
		{"crc32c_be", crc32c_be, false, 0x1edc6f41},
	};
	std::mt19937 rng(7);
	u8 data[300];
	for (auto &b : data)
		b = rng();
	for (auto &r : rows)
		for (size_t len = 0; len <= 300; len++)
			for (size_t off = 0; off < 8; off++) {
				// Random seeds check that the starting value is mixed in properly; at length 0 the
				// seed must come back unchanged.
				u32 seed = rng();
				u32 want = r.reflected ? ref_reflected(seed, data, len, r.poly)
						       : ref_msb_first(seed, data, len, r.poly);
				ASSERT_EQ(at_offset(r.fn, seed, data, len, off), want)
					<< r.what << " len " << len << " offset " << off << " seed " << seed;
			}
}

TEST(crc, running_value_carries_across_pieces)
{
	std::mt19937 rng(8);
	u8 data[200];
	for (auto &b : data)
		b = rng();
	// This holds only if the functions return the raw running value: an inversion inside them
	// would break the chain. Cut 0 also tries an empty first piece.
	for (crc_fn fn : {crc32_le, crc32_be, crc32c_le, crc32c_be})
		for (size_t cut = 0; cut <= sizeof(data); cut += 7)
			ASSERT_EQ(fn(fn(~0U, data, cut), data + cut, sizeof(data) - cut), fn(~0U, data, sizeof(data)))
				<< "cut at " << cut;
}

TEST(bitrev, values)
{
	EXPECT_EQ(bitrev32(1), 0x80000000U);
	EXPECT_EQ(bitrev16(0x0001), 0x8000);
	// The bytes swap and each is reversed: 0x34 becomes 0x2c and 0x12 becomes 0x48.
	EXPECT_EQ(bitrev16(0x1234), 0x2c48);
	EXPECT_EQ(bitrev32(0x12345678), 0x1e6a2c48U);
	EXPECT_EQ(byte_rev_table[0x01], 0x80);
	EXPECT_EQ(byte_rev_table[0xf0], 0x0f);
	std::mt19937 rng(9);
	for (int i = 0; i < 1000; i++) {
		u32 x = rng();
		ASSERT_EQ(bitrev32(bitrev32(x)), x);
		// Reversing twice would also succeed for a function that returned its input, so the result
		// is built separately, moving bit b to 31 - b.
		u32 want = 0;
		for (int b = 0; b < 32; b++)
			want |= ((x >> b) & 1) << (31 - b);
		ASSERT_EQ(bitrev32(x), want) << std::hex << x;
	}
}

// The two bit orders of one polynomial are mirror images: the MSB-first
// CRC of the bit-reversed bytes is the bit reversal of the reflected CRC.
TEST(crc, bit_orders_mirror_each_other)
{
	std::mt19937 rng(10);
	u8 data[64], mirrored[64];
	for (size_t i = 0; i < sizeof(data); i++) {
		data[i] = rng();
		// Bits are reversed within each byte, but the bytes keep their order.
		mirrored[i] = byte_rev_table[data[i]];
	}
	for (size_t len = 0; len <= sizeof(data); len++) {
		u32 seed = rng();
		// The seed is register state, so it must be mirrored too; at length 0 both sides reduce to
		// bitrev32(seed).
		ASSERT_EQ(crc32_be(bitrev32(seed), mirrored, len), bitrev32(crc32_le(seed, data, len))) << len;
		ASSERT_EQ(crc32c_be(bitrev32(seed), mirrored, len), bitrev32(crc32c_le(seed, data, len))) << len;
	}
}

} // namespace
