// CRC-32 in both bit orders from one table-driven loop; the little-endian
// one, which checks the boot's archive and every gzip member, eight bytes
// a step through eight tables.
#include <quarn/crc32.h>
#include <quarn/export.h>
#include "crc_table.h"

namespace {

// Entry i: the most-significant-first CRC of byte i, stored byte-swapped so
// that the reflected loop below works on a byte-swapped running value.
constexpr crc_table make_be_table(u32 poly)
{
	crc_table t{};
	for (u32 i = 0; i < 256; i++) {
		u32 crc = i << 24;
		for (int j = 0; j < 8; j++)
			crc = (crc << 1) ^ (crc & 0x80000000 ? poly : 0);
		t.v[i] = __builtin_bswap32(crc);
	}
	return t;
}

constexpr crc_table crc32_table_le = make_le_table(0xedb88320);
constexpr crc_table crc32_table_be = make_be_table(0x04c11db7);
static_assert(crc32_table_le.v[1] == 0x77073096);
static_assert(crc32_table_be.v[1] == 0xb71dc104);

inline u32 crc_step(u32 crc, const crc_table &t) { return (crc >> 8) ^ t.v[crc & 0xff]; }

// Bytes one at a time up to a 4-byte boundary, then whole aligned words
// (little-endian, as the bytes come), then the tail. Equal to the
// byte-at-a-time definition at every alignment.
u32 crc32_body(u32 crc, const unsigned char *p, size_t len, const crc_table &t)
{
	while (len && ((unsigned long)p & 3)) {
		crc = crc_step(crc ^ *p++, t);
		len--;
	}
	for (; len >= 4; len -= 4, p += 4) {
		u32 word;
		__builtin_memcpy(&word, p, 4);
		crc ^= word;
		crc = crc_step(crc, t);
		crc = crc_step(crc, t);
		crc = crc_step(crc, t);
		crc = crc_step(crc, t);
	}
	while (len--)
		crc = crc_step(crc ^ *p++, t);
	return crc;
}

// Table k, entry i: the CRC of byte i followed by k zero bytes.
struct crc_tables8 {
	u32 v[8][256];
};

constexpr crc_tables8 make_tables8(const crc_table &t0)
{
	crc_tables8 t{};
	for (u32 i = 0; i < 256; i++)
		t.v[0][i] = t0.v[i];
	for (int k = 1; k < 8; k++)
		for (u32 i = 0; i < 256; i++)
			t.v[k][i] = (t.v[k - 1][i] >> 8) ^ t0.v[t.v[k - 1][i] & 0xff];
	return t;
}

constexpr crc_tables8 crc32_tables8_le = make_tables8(crc32_table_le);

// One word of the eight-table step at byte off of p, by hand: a byte
// register's high half gives every other index without a shift.
#define CRC32_WORD8(off)                                                                                  \
	"movl " #off "(%[p]), %k[lo]\n\t"                                                                \
	"xorl %k[crc], %k[lo]\n\t"                                                                       \
	"movl " #off "+4(%[p]), %k[hi]\n\t"                                                              \
	"movzbl %b[lo], %k[idx]\n\t"                                                                     \
	"movl 7168(%[t],%[idx],4), %k[crc]\n\t"                                                          \
	"movzbl %h[lo], %k[idx]\n\t"                                                                     \
	"xorl 6144(%[t],%[idx],4), %k[crc]\n\t"                                                          \
	"shrl $16, %k[lo]\n\t"                                                                           \
	"movzbl %b[lo], %k[idx]\n\t"                                                                     \
	"xorl 5120(%[t],%[idx],4), %k[crc]\n\t"                                                          \
	"movzbl %h[lo], %k[idx]\n\t"                                                                     \
	"xorl 4096(%[t],%[idx],4), %k[crc]\n\t"                                                          \
	"movzbl %b[hi], %k[idx]\n\t"                                                                     \
	"xorl 3072(%[t],%[idx],4), %k[crc]\n\t"                                                          \
	"movzbl %h[hi], %k[idx]\n\t"                                                                     \
	"xorl 2048(%[t],%[idx],4), %k[crc]\n\t"                                                          \
	"shrl $16, %k[hi]\n\t"                                                                           \
	"movzbl %b[hi], %k[idx]\n\t"                                                                     \
	"xorl 1024(%[t],%[idx],4), %k[crc]\n\t"                                                          \
	"movzbl %h[hi], %k[idx]\n\t"                                                                     \
	"xorl (%[t],%[idx],4), %k[crc]\n\t"

// The eight-table step over [p, end), end - p a multiple of 8: on x86-64
// eight words a turn of the loop, then one at a time; 21 instructions a
// word and the loop's three, where the compiler's loop takes 28.
inline u32 crc32_words8(u32 crc, const unsigned char *p, const unsigned char *end, const u32 (&t)[8][256])
{
#ifdef __x86_64__
	unsigned long lo, hi, idx;
	const unsigned char *const end64 = p + ((end - p) & ~63l);
	if (p != end64)
		__asm__("1:\n\t" CRC32_WORD8(0) CRC32_WORD8(8) CRC32_WORD8(16) CRC32_WORD8(24)
			CRC32_WORD8(32) CRC32_WORD8(40) CRC32_WORD8(48) CRC32_WORD8(56)
			"addq $64, %[p]\n\t"
			"cmpq %[end], %[p]\n\t"
			"jne 1b"
			: [crc] "+r"(crc), [p] "+r"(p), [lo] "=&Q"(lo), [hi] "=&Q"(hi), [idx] "=&D"(idx)
			: [end] "r"(end64), [t] "r"(t)
			: "cc", "memory");
	if (p != end)
		__asm__("1:\n\t" CRC32_WORD8(0)
			"addq $8, %[p]\n\t"
			"cmpq %[end], %[p]\n\t"
			"jne 1b"
			: [crc] "+r"(crc), [p] "+r"(p), [lo] "=&Q"(lo), [hi] "=&Q"(hi), [idx] "=&D"(idx)
			: [end] "r"(end), [t] "r"(t)
			: "cc", "memory");
	return crc;
#else
	for (; p < end; p += 8) {
		u64 word;
		__builtin_memcpy(&word, p, 8);
		const u32 lo = (u32)word ^ crc, hi = (u32)(word >> 32);
		crc = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
		      t[3][hi & 0xff] ^ t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
	}
	return crc;
#endif
}

} // namespace

extern "C" u32 crc32_le(u32 crc, const unsigned char *p, size_t len)
{
	const auto &t = crc32_tables8_le.v;
	while (len && ((unsigned long)p & 7)) {
		crc = crc_step(crc ^ *p++, crc32_table_le);
		len--;
	}
	if (len >= 8) {
		const unsigned char *const end = p + (len & ~(size_t)7);
		len &= 7;
		crc = crc32_words8(crc, p, end, t);
		p = end;
	}
	while (len--)
		crc = crc_step(crc ^ *p++, crc32_table_le);
	return crc;
}
EXPORT_SYMBOL(crc32_le);

extern "C" u32 crc32_be(u32 crc, const unsigned char *p, size_t len)
{
	return __builtin_bswap32(crc32_body(__builtin_bswap32(crc), p, len, crc32_table_be));
}
EXPORT_SYMBOL(crc32_be);
