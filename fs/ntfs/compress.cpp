// LZNT1, the compression of NTFS's compressed files: a block of up to
// sixteen 4096-byte sub-blocks, each stored raw or as tokens.
#include "ntfs.h"
#include <quarn/errno.h>
#include <quarn/string.h>

namespace {

constexpr u32 sb_size = 4096;

// One compressed sub-block's tokens into dst[0, sb_size): the bytes made.
int decode_sub_block(u8 *dst, const u8 *src, const u8 *src_end)
{
	u32 pos = 0;
	while (src < src_end && pos < sb_size) {
		u8 tag = *src++;
		for (int bit = 0; bit < 8 && src < src_end && pos < sb_size; bit++, tag >>= 1) {
			if (!(tag & 1)) {
				dst[pos++] = *src++;
				continue;
			}
			if (src + 2 > src_end)
				return -EIO;
			u16 token = le16(src);
			src += 2;
			// The split between length and offset follows how far into the sub-block we are.
			int lg = 0;
			for (u32 i = pos - 1; pos && i >= 0x10; i >>= 1)
				lg++;
			u32 back = (u32)(token >> (12 - lg)) + 1;
			u32 len = (u32)(token & (0xfff >> lg)) + 3;
			if (back > pos)
				return -EOVERFLOW;
			if (len > sb_size - pos)
				len = sb_size - pos;
			// Byte by byte: an overlapping copy repeats what it just wrote.
			for (u32 k = 0; k < len; k++, pos++)
				dst[pos] = dst[pos - back];
		}
	}
	return (int)pos;
}

} // namespace

extern "C" int ntfs_decompress(u8 *dst, u32 dlen, const u8 *src, u32 clen)
{
	const u8 *end = src + clen;
	u32 out = 0;
	while (out < dlen) {
		if (src + 2 > end)
			break;
		u16 head = le16(src);
		if (!head)
			break;
		u32 total = (head & 0xfff) + 3;
		if (src + total > end || dlen - out < sb_size)
			return -EIO;
		if (head & 0x8000) {
			int made = decode_sub_block(dst + out, src + 2, src + total);
			if (made < 0)
				return made;
			memset(dst + out + made, 0, sb_size - (u32)made);
		} else {
			if (total - 2 != sb_size)
				return -EIO;
			memcpy(dst + out, src + 2, sb_size);
		}
		out += sb_size;
		src += total;
	}
	memset(dst + out, 0, dlen - out);
	return 0;
}
