#pragma once
// A task's I/O permission bitmap: bit n set means port n is denied. Only
// the leading words that hold an open port are copied into the processor.
#include <quarn/compiler.h>
#include <quarn/types.h>

#define IO_BITMAP_BITS 65536
#define IO_BITMAP_BYTES (IO_BITMAP_BITS / 8)
#define IO_BITMAP_WORDS (IO_BITMAP_BYTES / 8)

// False for a range that wraps or ends past the last port (empty ones too).
static inline bool io_range_valid(unsigned long from, unsigned long num)
{
	return from + num > from && from + num <= IO_BITMAP_BITS;
}

static inline void io_bitmap_set_range(u64 *bitmap, unsigned long from, unsigned long num, bool open)
{
	for (unsigned long port = from; port < from + num; port++) {
		u64 bit = 1ull << (port % 64);
		if (open)
			bitmap[port / 64] &= ~bit;
		else
			bitmap[port / 64] |= bit;
	}
}

// The bytes up to and including the last word with an open port; the
// first word always counts.
static inline u32 io_bitmap_used_bytes(const u64 *bitmap)
{
	unsigned int last = 0;
	for (unsigned int i = 0; i < IO_BITMAP_WORDS; i++)
		if (bitmap[i] != ~0ull)
			last = i;
	return (last + 1) * 8;
}
