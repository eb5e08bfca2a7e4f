// The LZNT1 decoder's speed over one 64 KiB compression block of text
// (kernel/tests/ktest_bench.cpp reports it). The block is made here by a
// greedy encoder: the same token layout the decoder reads.
#include <quarn/kernel.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/vmalloc.h>
#include "../ntfs.h"

namespace {

constexpr u32 unit = 65536, sub = 4096;

// The offset bits grow with the position in the sub-block, from 4 up.
int length_shift(u32 pos)
{
	int lg = 0;
	for (u32 i = pos - 1; pos && i >= 0x10; i >>= 1)
		lg++;
	return lg;
}

// One sub-block as tokens (header included): its bytes.
u32 encode_sub_block(const u8 *src, u8 *dst, u16 *last)
{
	u8 *out = dst + 2;
	u32 pos = 0;
	for (u32 i = 0; i < 4096; i++)
		last[i] = 0xFFFF;
	while (pos < sub) {
		u8 *tag = out++;
		*tag = 0;
		for (int bit = 0; bit < 8 && pos < sub; bit++) {
			int lg = length_shift(pos);
			u32 best = 0, back = 0;
			u32 h = pos + 3 <= sub ? ((src[pos] << 4) ^ (src[pos + 1] << 2) ^ src[pos + 2]) & 4095 : 4096;
			if (h < 4096 && last[h] != 0xFFFF && pos - last[h] <= (1u << (4 + lg))) {
				u32 cand = last[h], max = (0xfffu >> lg) + 3, n = 0;
				while (n < max && pos + n < sub && src[cand + n] == src[pos + n])
					n++;
				if (n >= 3)
					best = n, back = pos - cand;
			}
			if (h < 4096)
				last[h] = (u16)pos;
			if (best) {
				u16 token = (u16)(((back - 1) << (12 - lg)) | (best - 3));
				out[0] = (u8)token, out[1] = (u8)(token >> 8);
				out += 2;
				*tag |= (u8)(1 << bit);
				pos += best;
			} else {
				*out++ = src[pos++];
			}
		}
	}
	u32 size = (u32)(out - dst);
	dst[0] = (u8)((size - 3) & 0xff);
	dst[1] = (u8)(0xB0 | ((size - 3) >> 8));
	return size;
}

} // namespace

extern "C" int ntfs_bench_lznt1_unit(u64 *samples, int runs)
{
	u8 *text = (u8 *)vmalloc(3 * unit), *packed = text + unit, *out = text + 2 * unit;
	u16 *last = (u16 *)kmalloc(4096 * sizeof(u16), GFP_KERNEL);
	if (!text || !last) {
		vfree(text);
		kfree(last);
		return 0;
	}
	for (u32 at = 0, line = 0; at < unit; line++)
		at += (u32)snprintf((char *)text + at, unit - at + 1 > 64 ? 64 : unit - at + 1, "line %u of the text\n", line);
	u32 clen = 0;
	for (u32 s = 0; s < unit; s += sub)
		clen += encode_sub_block(text + s, packed + clen, last);
	int n = 0;
	if (!ntfs_decompress(out, unit, packed, clen) && !memcmp(out, text, unit))
		for (; n < runs; n++) {
			u64 t0 = __builtin_ia32_rdtsc();
			int err = ntfs_decompress(out, unit, packed, clen);
			u64 t1 = __builtin_ia32_rdtsc();
			if (err)
				break;
			samples[n] = t1 - t0;
		}
	vfree(text);
	kfree(last);
	return n;
}
