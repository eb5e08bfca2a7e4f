// The rubin arithmetic decoder: eight bit weights against a divider, one
// per bit position, the stream read most significant bit first.
#include "jffs2_nodes.h"

namespace {

struct rubin_reader {
	const u8 *in;
	u32 bits; // input length in bits
	u32 next;
	// Past the input every bit reads as zero.
	u32 pull()
	{
		u32 b = next < bits ? (in[next >> 3] >> (7 - (next & 7))) & 1 : 0;
		next++;
		return b;
	}
};

constexpr u32 upper_bit = 0x8000, lower_bits = 0x7FFF;

void rubin_decode(u32 divider, const u16 *weights, const u8 *in, u32 srclen, u8 *out, u32 destlen)
{
	rubin_reader r{in, srclen * 8, 0};
	u32 p = 0x10000, q = 0, rec_q = 0;
	for (int i = 0; i < 16; i++)
		rec_q = (rec_q << 1) | r.pull();
	for (u32 o = 0; o < destlen; o++) {
		u8 byte = 0;
		for (int bit = 0; bit < 8; bit++) {
			while (q >= upper_bit || p + q <= upper_bit) {
				q = (q & lower_bits) << 1;
				p <<= 1;
				rec_q = ((rec_q & lower_bits) << 1) | r.pull();
			}
			long i0 = (long)(divider - weights[bit]) * (long)p / (long)divider;
			if (i0 <= 0)
				i0 = 1;
			if (i0 >= (long)p)
				i0 = (long)p - 1;
			if (rec_q >= q + (u32)i0) {
				byte |= (u8)(1 << bit);
				q += (u32)i0;
				i0 = (long)p - i0;
			}
			p = (u32)i0;
		}
		out[o] = byte;
	}
}

constexpr u16 mips_weights[8] = {277, 249, 290, 267, 229, 341, 212, 241};

} // namespace

extern "C" int jffs2_rubinmips_decompress(const u8 *src, u8 *dst, u32 srclen, u32 destlen)
{
	rubin_decode(1043, mips_weights, src, srclen, dst, destlen);
	return 0;
}

extern "C" int jffs2_dynrubin_decompress(const u8 *src, u8 *dst, u32 srclen, u32 destlen)
{
	u16 weights[8] = {};
	for (u32 i = 0; i < 8 && i < srclen; i++)
		weights[i] = src[i];
	u32 skip = srclen < 8 ? srclen : 8;
	rubin_decode(256, weights, src + skip, srclen - skip, dst, destlen);
	return 0;
}
