// Bitmap word operations, text forms, power-of-two regions and remapping.
#include <quarn/bitmap.h>
#include <quarn/ctype.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/export.h>
#include <quarn/user_ptr.h>

// Bit sets are arrays of unsigned long, bit 0 lowest in word 0, and the caller supplies both the
// storage and the length in bits. Bits of the last word past that length may hold anything on
// input: the queries mask them out, while complement and the shifts clear them in what they write.
// Text goes both ways, as comma-separated hex chunks or as decimal ranges, and a parse that fails
// leaves the map zeroed. The region calls claim and release power-of-two runs through one shared
// helper. Remapping ranks a bit among the set bits of one map and looks up that rank in another.
#define CHUNKSZ 32

// Word k of a bitmap of lim words, with the bits beyond the length cleared.
static inline unsigned long word_at(const unsigned long *bitmap, int k, int bits)
{
	return k == bitmap_words(bits) - 1 ? bitmap[k] & BITMAP_LAST_WORD_MASK(bits) : bitmap[k];
}

// Bits past the length are combined like the rest and not cleared, which the masking readers
// tolerate. Word k of the result depends only on word k of the inputs, so dst may be a or b.
extern "C" void __bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b, int bits)
{
	for (int k = 0; k < bitmap_words(bits); k++)
		dst[k] = a[k] & b[k];
}
EXPORT_SYMBOL(__bitmap_and);

extern "C" void __bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b, int bits)
{
	for (int k = 0; k < bitmap_words(bits); k++)
		dst[k] = a[k] | b[k];
}
EXPORT_SYMBOL(__bitmap_or);

extern "C" void __bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b, int bits)
{
	for (int k = 0; k < bitmap_words(bits); k++)
		dst[k] = a[k] ^ b[k];
}
EXPORT_SYMBOL(__bitmap_xor);

extern "C" void __bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b, int bits)
{
	for (int k = 0; k < bitmap_words(bits); k++)
		dst[k] = a[k] & ~b[k];
}
EXPORT_SYMBOL(__bitmap_andnot);

extern "C" void __bitmap_complement(unsigned long *dst, const unsigned long *src, int bits)
{
	int lim = bitmap_words(bits);
	for (int k = 0; k < lim; k++)
		dst[k] = ~src[k];
	// Inverting turns clear bits past the length into ones, so they are masked off again. A length
	// of zero has no last word, and dst[-1] must not be touched.
	if (lim)
		dst[lim - 1] &= BITMAP_LAST_WORD_MASK(bits);
}
EXPORT_SYMBOL(__bitmap_complement);

extern "C" int __bitmap_empty(const unsigned long *bitmap, int bits)
{
	for (int k = 0; k < bitmap_words(bits); k++)
		if (word_at(bitmap, k, bits))
			return 0;
	return 1;
}
EXPORT_SYMBOL(__bitmap_empty);

extern "C" int __bitmap_full(const unsigned long *bitmap, int bits)
{
	int lim = bitmap_words(bits);
	for (int k = 0; k < lim; k++) {
		// The last word is compared with its own mask, since stray bits must not count and missing
		// ones there must not fail the test. A map of zero bits skips the loop and counts as full
		// as well as empty.
		unsigned long mask = k == lim - 1 ? BITMAP_LAST_WORD_MASK(bits) : ~0UL;
		if ((bitmap[k] & mask) != mask)
			return 0;
	}
	return 1;
}
EXPORT_SYMBOL(__bitmap_full);

extern "C" int __bitmap_equal(const unsigned long *a, const unsigned long *b, int bits)
{
	for (int k = 0; k < bitmap_words(bits); k++)
		if (word_at(a, k, bits) != word_at(b, k, bits))
			return 0;
	return 1;
}
EXPORT_SYMBOL(__bitmap_equal);

extern "C" int __bitmap_intersects(const unsigned long *a, const unsigned long *b, int bits)
{
	// Masking one side is enough: the AND also drops whatever b holds past the length.
	for (int k = 0; k < bitmap_words(bits); k++)
		if (word_at(a, k, bits) & b[k])
			return 1;
	return 0;
}
EXPORT_SYMBOL(__bitmap_intersects);

extern "C" int __bitmap_subset(const unsigned long *a, const unsigned long *b, int bits)
{
	// Bits of a past the length are masked away, so b's bits there cannot matter. An empty a is a
	// subset of any b.
	for (int k = 0; k < bitmap_words(bits); k++)
		if (word_at(a, k, bits) & ~b[k])
			return 0;
	return 1;
}
EXPORT_SYMBOL(__bitmap_subset);

extern "C" int __bitmap_weight(const unsigned long *bitmap, int bits)
{
	int w = 0;
	for (int k = 0; k < bitmap_words(bits); k++)
		w += hweight64(word_at(bitmap, k, bits));
	return w;
}
EXPORT_SYMBOL(__bitmap_weight);

// Ascending word order, so that dst may be src: word k reads only words k
// and above.
extern "C" void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift, int bits)
{
	int lim = bitmap_words(bits);
	// A shift of 70 gives off 1 and rem 6: word 0 becomes src[1] >> 6 with the low 6 bits of
	// src[2] placed in its top 6.
	unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
	int k = 0;
	// Testing off against lim first means a shift by the whole map or more skips this loop, and
	// the fill below zeroes every word.
	for (; off < (unsigned int)lim && k < lim - (int)off; k++) {
		unsigned long lower = word_at(src, k + off, bits) >> rem;
		unsigned long upper = 0;
		// With rem 0 the counter-shift would be by a full word, which C++ leaves undefined, and no
		// bits cross words anyway.
		if (rem && k + (int)off + 1 < lim)
			upper = word_at(src, k + off + 1, bits) << (BITS_PER_LONG - rem);
		dst[k] = lower | upper;
	}
	for (; k < lim; k++)
		dst[k] = 0;
}
EXPORT_SYMBOL(__bitmap_shift_right);

// Descending word order, so that dst may be src: word k reads only words k
// and below.
extern "C" void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift, int bits)
{
	int lim = bitmap_words(bits);
	unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
	int k = lim - 1;
	for (; k >= 0 && (unsigned int)k >= off; k--) {
		// The source needs no masking here: bits only move up, so any from past the length stay
		// past it and the final mask drops them.
		unsigned long upper = src[k - off] << rem;
		unsigned long lower = 0;
		if (rem && (unsigned int)k >= off + 1)
			lower = src[k - off - 1] >> (BITS_PER_LONG - rem);
		dst[k] = upper | lower;
	}
	for (; k >= 0; k--)
		dst[k] = 0;
	if (lim)
		dst[lim - 1] &= BITMAP_LAST_WORD_MASK(bits);
}
EXPORT_SYMBOL(__bitmap_shift_left);

extern "C" int bitmap_chunk_text_length(int nbits)
{
	if (nbits <= 0)
		return 0;
	// One digit per 4 bits plus a comma between groups of 8 digits, without the terminator: 40
	// bits take 10 digits and 1 comma, so 11.
	int digits = DIV_ROUND_UP(nbits, 4);
	return digits + DIV_ROUND_UP(digits, 8) - 1;
}

extern "C" int bitmap_scnprintf(char *buf, unsigned int buflen, const unsigned long *maskp, int nmaskbits)
{
	int len = 0;
	// A map without bits prints nothing, but the buffer still holds a string.
	if (buflen)
		buf[0] = '\0';
	if (nmaskbits <= 0)
		return 0;
	// Only the leading chunk may be short. For 40 bits it covers 8 bits starting at bit 32,
	// printed as 2 digits, and the next covers bits 0 to 31 as 8 digits.
	int chunksz = nmaskbits % CHUNKSZ ? nmaskbits % CHUNKSZ : CHUNKSZ;
	const char *sep = "";
	for (int i = ALIGN(nmaskbits, CHUNKSZ) - CHUNKSZ; i >= 0; i -= CHUNKSZ) {
		// The 64-bit one keeps the shift defined for a full chunk of 32.
		u32 chunkmask = (u32)((1ULL << chunksz) - 1);
		unsigned long val = (maskp[i / BITS_PER_LONG] >> (i % BITS_PER_LONG)) & chunkmask;
		// scnprintf returns what it stored, not what it wanted to store, so a short buffer
		// truncates the text and buflen - len cannot wrap.
		len += scnprintf(buf + len, buflen - len, "%s%0*lx", sep, (chunksz + 3) / 4, val);
		chunksz = CHUNKSZ;
		sep = ",";
	}
	return len;
}
EXPORT_SYMBOL(bitmap_scnprintf);

// One character of the text; user text is copied in, and its fault is
// the parse's -EFAULT.
static inline int fetch_char(const char *p, int is_user, int *c)
{
	unsigned char ch;
	if (!is_user)
		ch = *(const unsigned char *)p;
	else if (int err = copy_from(&ch, user_in<unsigned char>((const unsigned char *)p)); err)
		return err;
	*c = ch;
	return 0;
}

static int parse_chunks(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp, int nmaskbits)
{
	int c = 0, old_c, totaldigits = 0, nchunks = 0, nbits = 0;
	bitmap_zero(maskp, nmaskbits);
	do {
		u32 chunk = 0;
		int ndigits = 0;
		while (buflen) {
			// The previous character shows whether a blank was just passed. Once a digit has been
			// seen, only more blanks, a terminator or the end may follow one, so "1, 2" is refused
			// while " 12 " passes.
			old_c = c;
			if (int err = fetch_char(buf++, is_user, &c); err < 0)
				return err;
			buflen--;
			if (isspace(c))
				continue;
			// White space between digits is not allowed.
			if (totaldigits && c && isspace(old_c))
				return -EINVAL;
			if (c == '\0' || c == ',')
				break;
			if (!isxdigit(c))
				return -EINVAL;
			// Another digit shifts the chunk up by 4, so its top 4 bits must still be clear.
			// Leading zeros never trip this, however many there are.
			if (chunk & ~((1U << (CHUNKSZ - 4)) - 1))
				return -EOVERFLOW;
			chunk = (chunk << 4) | (isdigit(c) ? c - '0' : tolower(c) - 'a' + 10);
			ndigits++;
			totaldigits++;
		}
		// Catches empty text and an empty chunk, as in "1,,2".
		if (ndigits == 0)
			return -EINVAL;
		// Leading zero chunks take no room in the map. The continue goes to the loop's condition,
		// so parsing resumes after the comma.
		if (nchunks == 0 && chunk == 0)
			continue;
		// Count before writing, so that a map too short for even the
		// first chunk is never written.
		nchunks++;
		// The first nonzero chunk counts only up to its highest set bit and later ones count in
		// full: "1,00000000" needs 1 + 32 = 33 bits.
		nbits += nchunks == 1 ? fls((int)chunk) : CHUNKSZ;
		if (nbits > nmaskbits)
			return -EOVERFLOW;
		// Chunks arrive most significant first, so each one pushes the earlier ones up 32 bits and
		// lands in the cleared low half of word 0.
		__bitmap_shift_left(maskp, maskp, CHUNKSZ, nmaskbits);
		*maskp |= chunk;
	} while (buflen && c == ',');
	return 0;
}

extern "C" int __bitmap_parse(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp,
			      int nmaskbits)
{
	int err = parse_chunks(buf, buflen, is_user, maskp, nmaskbits);
	// A refused text leaves no part of itself behind.
	if (err < 0)
		bitmap_zero(maskp, nmaskbits);
	return err;
}
EXPORT_SYMBOL(__bitmap_parse);

extern "C" int bitmap_parse_user(const char *ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits)
{
	return __bitmap_parse(ubuf, ulen, 1, maskp, nmaskbits);
}
EXPORT_SYMBOL(bitmap_parse_user);

extern "C" int bitmap_scnlistprintf(char *buf, unsigned int buflen, const unsigned long *maskp, int nmaskbits)
{
	if (buflen == 0)
		return 0;
	buf[0] = '\0';
	if (nmaskbits <= 0)
		return 0;
	unsigned long bits = nmaskbits;
	int len = 0;
	unsigned long cur = find_first_bit(maskp, bits);
	while (cur < bits) {
		unsigned long bot = cur, top = cur;
		// Extends the run while the next set bit is adjacent; otherwise cur already holds the
		// start of the next run. Bits 0, 1, 2 and 5 print as "0-2,5".
		while ((cur = find_next_bit(maskp, bits, top + 1)) < bits && cur == top + 1)
			top = cur;
		const char *sep = len ? "," : "";
		if (bot == top)
			len += scnprintf(buf + len, buflen - len, "%s%lu", sep, bot);
		else
			len += scnprintf(buf + len, buflen - len, "%s%lu-%lu", sep, bot, top);
	}
	return len;
}
EXPORT_SYMBOL(bitmap_scnlistprintf);

// A decimal number; values past INT_MAX stay at INT_MAX, which no bitmap
// length reaches, so an overlong number is out of range rather than wrapped.
static int parse_decimal(const char **p)
{
	long v = 0;
	while (isdigit(**p)) {
		// Clamping after each digit keeps v small enough that the next multiplication cannot
		// overflow a long.
		v = v * 10 + (**p - '0');
		if (v > INT_MAX)
			v = INT_MAX;
		(*p)++;
	}
	return (int)v;
}

static int parse_list(const char *bp, unsigned long *maskp, int nmaskbits)
{
	bitmap_zero(maskp, nmaskbits);
	do {
		if (!isdigit(*bp))
			return -EINVAL;
		int a = parse_decimal(&bp), b = a;
		if (*bp == '-') {
			bp++;
			if (!isdigit(*bp))
				return -EINVAL;
			b = parse_decimal(&bp);
		}
		if (a > b)
			return -EINVAL;
		// a <= b holds by now, so checking b bounds the whole range before any bit of it is set.
		if (b >= nmaskbits)
			return -ERANGE;
		for (int n = a; n <= b; n++)
			set_bit(n, maskp);
		// Any other character stays in place and fails the digit test on the next pass. A comma
		// just before the end is accepted.
		if (*bp == ',')
			bp++;
	} while (*bp != '\0' && *bp != '\n');
	return 0;
}

extern "C" int bitmap_parselist(const char *bp, unsigned long *maskp, int nmaskbits)
{
	int err = parse_list(bp, maskp, nmaskbits);
	if (err < 0)
		bitmap_zero(maskp, nmaskbits);
	return err;
}
EXPORT_SYMBOL(bitmap_parselist);

enum region_op { REG_OP_ISFREE, REG_OP_ALLOC, REG_OP_RELEASE };

// A region of up to 64 bits is one mask within one word; a larger one is
// 2^order / 64 whole words.
static int bitmap_region_op(unsigned long *bitmap, int pos, int order, region_op op)
{
	int nbits = 1 << order;
	int index = pos / BITS_PER_LONG;
	int nlongs = DIV_ROUND_UP(nbits, BITS_PER_LONG);
	unsigned long mask = nbits >= BITS_PER_LONG ? ~0UL : (1UL << nbits) - 1;
	// Correct only when pos is a multiple of the region size. Order 2 at pos 8 gives 0xf << 8,
	// whereas an unaligned region could lose bits off the top of the word.
	mask <<= pos % BITS_PER_LONG;
	for (int i = 0; i < nlongs; i++) {
		switch (op) {
		case REG_OP_ISFREE:
			if (bitmap[index + i] & mask)
				return 0;
			break;
		case REG_OP_ALLOC:
			bitmap[index + i] |= mask;
			break;
		case REG_OP_RELEASE:
			bitmap[index + i] &= ~mask;
			break;
		}
	}
	// Reaching the end of a free test means no bit was set, so it yields 1; the other two
	// operations yield 0.
	return op == REG_OP_ISFREE;
}

// Only regions that lie wholly within the length are offered: one that ran
// past it would set bits beyond the length or words beyond the map.
extern "C" int bitmap_find_free_region(unsigned long *bitmap, int bits, int order)
{
	// From order 31 on, the helper's int region size would overflow.
	if (order < 0 || order >= 31)
		return -ENOMEM;
	long size = 1L << order;
	// Stepping by the size keeps each candidate aligned as the helper needs, and long arithmetic
	// keeps pos + size from overflowing near INT_MAX.
	for (long pos = 0; pos + size <= bits; pos += size) {
		if (bitmap_region_op(bitmap, (int)pos, order, REG_OP_ISFREE)) {
			bitmap_region_op(bitmap, (int)pos, order, REG_OP_ALLOC);
			return (int)pos;
		}
	}
	return -ENOMEM;
}
EXPORT_SYMBOL(bitmap_find_free_region);

// The caller must pass a pos that is a multiple of 2^order, with the region inside the map;
// neither is checked. On -EBUSY the map is unchanged. Test and claim are separate passes, so
// callers sharing a map must serialise.
extern "C" int bitmap_allocate_region(unsigned long *bitmap, int pos, int order)
{
	if (!bitmap_region_op(bitmap, pos, order, REG_OP_ISFREE))
		return -EBUSY;
	bitmap_region_op(bitmap, pos, order, REG_OP_ALLOC);
	return 0;
}
EXPORT_SYMBOL(bitmap_allocate_region);

extern "C" void bitmap_release_region(unsigned long *bitmap, int pos, int order)
{
	bitmap_region_op(bitmap, pos, order, REG_OP_RELEASE);
}
EXPORT_SYMBOL(bitmap_release_region);

// Counts the set bits below pos: with bits 4 to 7 set, pos 6 gives 2. A clear or out-of-range pos
// gives -1.
extern "C" int bitmap_bit_ordinal(const unsigned long *buf, int pos, int bits)
{
	if (pos < 0 || pos >= bits || !test_bit(pos, buf))
		return -1;
	int ord = 0;
	for (int k = 0; k < pos / BITS_PER_LONG; k++)
		ord += hweight64(buf[k]);
	if (pos % BITS_PER_LONG)
		ord += hweight64(buf[pos / BITS_PER_LONG] & ((1UL << (pos % BITS_PER_LONG)) - 1));
	return ord;
}

// The inverse of bitmap_bit_ordinal. A result of 0 may mean bit 0 or no such bit, so the remapping
// callers first reduce ord below the map's weight.
extern "C" int bitmap_ordinal_bit(const unsigned long *buf, int ord, int bits)
{
	if (ord < 0 || ord >= bits)
		return 0;
	unsigned long n = find_first_bit(buf, bits);
	for (; n < (unsigned long)bits && ord > 0; n = find_next_bit(buf, bits, n + 1))
		ord--;
	return n < (unsigned long)bits && ord == 0 ? (int)n : 0;
}

// With old 4-7 and new_map 12-13, bit 5 has rank 1 and moves to 13, while bit 6 has rank 2, wraps
// to 0 and moves to 12. Bits outside old keep their place. dst is zeroed before the maps are read,
// so it must not be old or new_map either.
extern "C" void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
			     const unsigned long *new_map, int bits)
{
	if (dst == src)
		return;
	bitmap_zero(dst, bits);
	int w = bitmap_weight(new_map, bits);
	unsigned long n;
	// A negative length cast to unsigned long would become huge, so it is turned into zero.
	for_each_bit(n, src, (unsigned long)(bits > 0 ? bits : 0)) {
		int ord = bitmap_bit_ordinal(old, (int)n, bits);
		if (ord < 0 || w == 0)
			set_bit(n, dst);
		else
			set_bit(bitmap_ordinal_bit(new_map, ord % w, bits), dst);
	}
}
EXPORT_SYMBOL(bitmap_remap);

// The single-bit form of bitmap_remap; an oldbit that is out of range or not set in old comes back
// unchanged.
extern "C" int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *new_map, int bits)
{
	int w = bitmap_weight(new_map, bits);
	int ord = bitmap_bit_ordinal(old, oldbit, bits);
	if (ord < 0 || w == 0)
		return oldbit;
	return bitmap_ordinal_bit(new_map, ord % w, bits);
}
EXPORT_SYMBOL(bitmap_bitremap);

// Bit m of orig decides the m-th set bit of relmap, counting from 0: orig {1,3} onto relmap 10-13
// gives {11,13}. Bits of orig at or above relmap's weight are dropped.
extern "C" void bitmap_onto(unsigned long *dst, const unsigned long *orig, const unsigned long *relmap, int bits)
{
	if (dst == orig)
		return;
	bitmap_zero(dst, bits);
	unsigned long n, m = 0;
	for_each_bit(n, relmap, (unsigned long)(bits > 0 ? bits : 0)) {
		// m never exceeds n, so this read stays within the length.
		if (test_bit(m, orig))
			set_bit(n, dst);
		m++;
	}
}
EXPORT_SYMBOL(bitmap_onto);

// A fold size of zero or below has nothing to fold onto: the destination
// stays empty instead of dividing by zero.
extern "C" void bitmap_fold(unsigned long *dst, const unsigned long *orig, int sz, int bits)
{
	if (dst == orig)
		return;
	bitmap_zero(dst, bits);
	if (sz <= 0)
		return;
	unsigned long n;
	// Several bits may land on one: {1,5,6} folded by 4 gives {1,2}.
	for_each_bit(n, orig, (unsigned long)(bits > 0 ? bits : 0))
		set_bit(n % sz, dst);
}
EXPORT_SYMBOL(bitmap_fold);
