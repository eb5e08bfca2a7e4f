#pragma once
// The arithmetic of mapping a caller's buffer into a packet request, kept
// apart so that host tests can check it.
#include <quarn/types.h>

constexpr unsigned long BLK_MAP_CHUNK_MAX = 1ul << 20;
constexpr unsigned long BLK_MAP_CHUNK_PAGES = 256;

// The bytes of the next chunk at addr with remaining bytes still to map:
// at most 1 MiB, and one page less when that would touch more than 256
// pages (an address off a page boundary).
constexpr unsigned long blk_map_chunk_len(unsigned long addr, unsigned long remaining)
{
	unsigned long len = remaining < BLK_MAP_CHUNK_MAX ? remaining : BLK_MAP_CHUNK_MAX;
	unsigned long first = addr >> 12, end = (addr + len + 4095) >> 12;
	if (end - first > BLK_MAP_CHUNK_PAGES)
		len -= 4096;
	return len;
}

// A buffer goes to the device in place only when neither its address nor
// its length has a bit in the queue's alignment or padding mask.
constexpr bool blk_map_in_place(unsigned long addr, unsigned long len, unsigned long alignment, unsigned long pad)
{
	return !((addr | len) & (alignment | pad));
}
