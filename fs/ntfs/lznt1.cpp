// LZNT1, the compression of NTFS's compressed files: a block of up to
// sixteen 4096-byte sub-blocks, each stored raw or as tokens.
#include "ntfs.h"
#include <quarn/errno.h>
#include <quarn/printk.h>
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
				return -EOVERFLOW;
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

// One sub-block at src (header included, at most end) into dst (none:
// skipped); the bytes it took, or -EOVERFLOW.
long decode_one(u8 *dst, const u8 *src, const u8 *end)
{
	u16 head = le16(src);
	u32 total = (head & 0xfff) + 3;
	if (end - src < 6 || (s64)total > end - src)
		return -EOVERFLOW;
	if (!dst)
		return total;
	if (!(head & 0x8000)) {
		if (total - 2 != sb_size)
			return -EOVERFLOW;
		memcpy(dst, src + 2, sb_size);
		return total;
	}
	int made = decode_sub_block(dst, src + 2, src + total);
	if (made < 0)
		return made;
	memset(dst + made, 0, sb_size - (u32)made);
	return total;
}

// A block's sub-blocks into its pages (a missing one is skipped); pages
// after the chain's end are zeros.
} // namespace

extern "C" int ntfs_decompress_pages(u8 *const *pages, u32 npages, const u8 *src, u32 clen)
{
	const u8 *end = src + clen;
	u32 i = 0;
	for (; i < npages && end - src >= 2 && le16(src); i++) {
		long took = decode_one(pages[i], src, end);
		if (took < 0) {
			printk(KERN_ERR "NTFS-fs error: ntfs_decompress(): Failed. Returning -EOVERFLOW.\n");
			return (int)took;
		}
		src += took;
	}
	for (; i < npages; i++)
		if (pages[i])
			memset(pages[i], 0, sb_size);
	return 0;
}

extern "C" int ntfs_decompress(u8 *dst, u32 dlen, const u8 *src, u32 clen)
{
	u8 *pages[NTFS_MAX_CLUSTER_SIZE / sb_size];
	u32 n = dlen / sb_size;
	if (dlen % sb_size || n > sizeof(pages) / sizeof(pages[0]))
		return -EINVAL;
	for (u32 i = 0; i < n; i++)
		pages[i] = dst + i * sb_size;
	return ntfs_decompress_pages(pages, n, src, clen);
}

