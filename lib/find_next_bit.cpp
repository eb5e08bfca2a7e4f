// Bit searches over bitmaps of 64-bit words.
#include <quarn/bitops.h>
#include <quarn/export.h>

// One search for both senses: invert is 0 to find a set bit, ~0UL to find a
// clear one. Whole words are scanned from the start word; the bits below the
// start are masked off in the first word and those beyond size in the last.
static unsigned long find_next(const unsigned long *addr, unsigned long size, unsigned long offset,
			       unsigned long invert)
{
	if (offset >= size)
		return size;
	unsigned long idx = offset / BITS_PER_LONG;
	unsigned long word = (addr[idx] ^ invert) & (~0UL << (offset % BITS_PER_LONG));
	unsigned long last = (size - 1) / BITS_PER_LONG;
	while (!word) {
		if (++idx > last)
			return size;
		word = addr[idx] ^ invert;
	}
	unsigned long bit = idx * BITS_PER_LONG + __ffs(word);
	return bit < size ? bit : size;
}

extern "C" unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
	return find_next(addr, size, offset, 0);
}
EXPORT_SYMBOL(find_next_bit);

extern "C" unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
	return find_next(addr, size, offset, ~0UL);
}
EXPORT_SYMBOL(find_next_zero_bit);

extern "C" unsigned long find_first_bit(const unsigned long *addr, unsigned long size)
{
	return find_next(addr, size, 0, 0);
}
EXPORT_SYMBOL(find_first_bit);

extern "C" unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size)
{
	return find_next(addr, size, 0, ~0UL);
}
EXPORT_SYMBOL(find_first_zero_bit);
