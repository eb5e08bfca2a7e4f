#pragma once
// Bitmaps: arrays of 64-bit words with a length in bits. The bits of the
// last word beyond the length are ignored by every operation that reads and
// left clear by every operation that writes a whole word. A length of zero
// or below is an empty bitmap. Nothing here locks: callers guard shared
// bitmaps.
#include <quarn/bitops.h>

#define DECLARE_BITMAP(name, bits) unsigned long name[BITS_TO_LONGS(bits)]

// Mask of the bits of the last word that lie within nbits.
#define BITMAP_LAST_WORD_MASK(nbits) \
	(((nbits) % BITS_PER_LONG) ? (1UL << ((nbits) % BITS_PER_LONG)) - 1 : ~0UL)

EXTERN_C_BEGIN
void __bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b, int bits);
void __bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b, int bits);
void __bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b, int bits);
void __bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b, int bits);
void __bitmap_complement(unsigned long *dst, const unsigned long *src, int bits);
int __bitmap_empty(const unsigned long *bitmap, int bits);
int __bitmap_full(const unsigned long *bitmap, int bits);
int __bitmap_equal(const unsigned long *a, const unsigned long *b, int bits);
int __bitmap_intersects(const unsigned long *a, const unsigned long *b, int bits);
int __bitmap_subset(const unsigned long *a, const unsigned long *b, int bits);
int __bitmap_weight(const unsigned long *bitmap, int bits);
// dst may be src; bits shifted out are lost and vacated bits are zero.
void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift, int bits);
void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift, int bits);

// Text forms: hexadecimal 32-bit chunks, most significant first, joined by
// ","; and the list form, ascending decimal numbers and ranges a-b.
int bitmap_chunk_text_length(int nbits);
int bitmap_scnprintf(char *buf, unsigned int buflen, const unsigned long *maskp, int nmaskbits);
// On failure the bitmap is left empty.
[[nodiscard]] int __bitmap_parse(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp,
				 int nmaskbits);
[[nodiscard]] int bitmap_parse_user(const char *ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits);
int bitmap_scnlistprintf(char *buf, unsigned int buflen, const unsigned long *maskp, int nmaskbits);
[[nodiscard]] int bitmap_parselist(const char *buf, unsigned long *maskp, int nmaskbits);

// Regions of 2^order bits at a multiple of 2^order.
[[nodiscard]] int bitmap_find_free_region(unsigned long *bitmap, int bits, int order);
[[nodiscard]] int bitmap_allocate_region(unsigned long *bitmap, int pos, int order);
void bitmap_release_region(unsigned long *bitmap, int pos, int order);

// Remapping through ordinals: the ordinal of a set bit is the number of set
// bits below it.
int bitmap_bit_ordinal(const unsigned long *buf, int pos, int bits);
int bitmap_ordinal_bit(const unsigned long *buf, int ord, int bits);
void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
		  const unsigned long *new_map, int bits);
int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *new_map, int bits);
void bitmap_onto(unsigned long *dst, const unsigned long *orig, const unsigned long *relmap, int bits);
void bitmap_fold(unsigned long *dst, const unsigned long *orig, int sz, int bits);
EXTERN_C_END

static inline int bitmap_words(int bits) { return bits > 0 ? (int)BITS_TO_LONGS(bits) : 0; }

static inline void bitmap_zero(unsigned long *dst, int bits)
{
	for (int i = 0; i < bitmap_words(bits); i++)
		dst[i] = 0;
}

static inline void bitmap_fill(unsigned long *dst, int bits)
{
	int n = bitmap_words(bits);
	for (int i = 0; i < n; i++)
		dst[i] = ~0UL;
	if (n)
		dst[n - 1] = BITMAP_LAST_WORD_MASK(bits);
}

static inline void bitmap_copy(unsigned long *dst, const unsigned long *src, int bits)
{
	for (int i = 0; i < bitmap_words(bits); i++)
		dst[i] = src[i];
}

static inline void bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b, int bits)
{
	__bitmap_and(dst, a, b, bits);
}

static inline void bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b, int bits)
{
	__bitmap_or(dst, a, b, bits);
}

static inline void bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b, int bits)
{
	__bitmap_xor(dst, a, b, bits);
}

static inline void bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b, int bits)
{
	__bitmap_andnot(dst, a, b, bits);
}

static inline void bitmap_complement(unsigned long *dst, const unsigned long *src, int bits)
{
	__bitmap_complement(dst, src, bits);
}

static inline int bitmap_empty(const unsigned long *src, int bits) { return __bitmap_empty(src, bits); }
static inline int bitmap_full(const unsigned long *src, int bits) { return __bitmap_full(src, bits); }
static inline int bitmap_weight(const unsigned long *src, int bits) { return __bitmap_weight(src, bits); }

static inline int bitmap_equal(const unsigned long *a, const unsigned long *b, int bits)
{
	return __bitmap_equal(a, b, bits);
}

static inline int bitmap_intersects(const unsigned long *a, const unsigned long *b, int bits)
{
	return __bitmap_intersects(a, b, bits);
}

static inline int bitmap_subset(const unsigned long *a, const unsigned long *b, int bits)
{
	return __bitmap_subset(a, b, bits);
}

static inline void bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int n, int bits)
{
	__bitmap_shift_right(dst, src, n, bits);
}

static inline void bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int n, int bits)
{
	__bitmap_shift_left(dst, src, n, bits);
}

// Parse a kernel buffer.
[[nodiscard]] static inline int bitmap_parse(const char *buf, unsigned int buflen, unsigned long *maskp,
					     int nmaskbits)
{
	return __bitmap_parse(buf, buflen, 0, maskp, nmaskbits);
}
