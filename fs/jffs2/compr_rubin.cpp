// The rubin arithmetic decoder: eight bit weights against a divider, one
// per bit position, the stream read most significant bit first.
#include "compr.h"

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

// Bits go out most significant first into a zeroed buffer; a write past
// its end is refused so the caller can stop before the byte that did not fit.
struct rubin_writer {
	u8 *out;
	u32 bits; // room in bits
	u32 next;
	bool push(u32 b)
	{
		if (next >= bits)
			return false;
		u8 mask = (u8)(0x80 >> (next & 7));
		out[next >> 3] = b ? (u8)(out[next >> 3] | mask) : (u8)(out[next >> 3] & ~mask);
		next++;
		return true;
	}
};

struct rubin_coder {
	u32 p = 0x10000, q = 0;
	rubin_writer w;

	// The decoder's steps, mirrored: the same renormalising and the same split.
	bool encode_bit(u32 divider, u16 weight, u32 bit)
	{
		while (q >= upper_bit || p + q <= upper_bit) {
			if (!w.push(q & upper_bit))
				return false;
			q = (q & lower_bits) << 1;
			p <<= 1;
		}
		long i0 = (long)(divider - weight) * (long)p / (long)divider;
		if (i0 <= 0)
			i0 = 1;
		if (i0 >= (long)p)
			i0 = (long)p - 1;
		if (bit) {
			q += (u32)i0;
			i0 = (long)p - i0;
		}
		p = (u32)i0;
		return true;
	}

	// The low end of the interval, 16 bits, is a value the decoder reads right.
	bool flush()
	{
		for (int i = 0; i < 16; i++) {
			if (!w.push(q & upper_bit))
				return false;
			q = (q & lower_bits) << 1;
		}
		return true;
	}
};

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

// Encodes whole bytes while they and the final 16 bits fit: 0 with the
// lengths updated when the output is smaller than the input it covers.
extern "C" int jffs2_rubin_encode(u32 divider, const u16 *weights, const u8 *src, u8 *dst, u32 *srclen, u32 *dstlen)
{
	rubin_coder c{0x10000, 0, rubin_writer{dst, *dstlen * 8, 0}};
	u32 pos = 0;
	while (pos < *srclen) {
		rubin_coder saved = c;
		bool ok = true;
		for (int bit = 0; bit < 8 && ok; bit++)
			ok = c.encode_bit(divider, weights[bit], (src[pos] >> bit) & 1);
		rubin_coder probe = c;
		if (!ok || !probe.flush()) {
			c = saved;
			break;
		}
		pos++;
	}
	if (!pos || !c.flush())
		return -1;
	u32 out = (c.w.next + 7) / 8;
	if (out >= pos)
		return -1;
	*srclen = pos;
	*dstlen = out;
	return 0;
}

// Weights from how often each bit position is set, scaled to 256 and kept
// off both ends so neither value of a bit gets a zero share.
extern "C" int jffs2_dynrubin_compress(const u8 *src, u8 *dst, u32 *srclen, u32 *dstlen)
{
	if (*dstlen <= 12 || !*srclen)
		return -1;
	u32 ones[8] = {};
	for (u32 i = 0; i < *srclen; i++)
		for (int bit = 0; bit < 8; bit++)
			ones[bit] += (src[i] >> bit) & 1;
	u16 weights[8];
	for (int bit = 0; bit < 8; bit++) {
		u32 w = (u32)(((u64)ones[bit] * 256 + *srclen / 2) / *srclen);
		weights[bit] = (u16)(w < 1 ? 1 : w > 255 ? 255 : w);
		dst[bit] = (u8)weights[bit];
	}
	u32 room = *dstlen - 8;
	u32 slen = *srclen;
	if (jffs2_rubin_encode(256, weights, src, dst + 8, &slen, &room) || room + 8 >= slen)
		return -1;
	*srclen = slen;
	*dstlen = room + 8;
	return 0;
}

namespace {

struct jffs2_compressor jffs2_rubinmips_comp = {
	.priority = 10,
	.name = "rubinmips",
	.compr = JFFS2_COMPR_RUBINMIPS,
	.compress = nullptr,
	.decompress = jffs2_rubinmips_decompress,
	.usecount = 0,
	.disabled = 1,
};

struct jffs2_compressor jffs2_dynrubin_comp = {
	.priority = 20,
	.name = "dynrubin",
	.compr = JFFS2_COMPR_DYNRUBIN,
	.compress = jffs2_dynrubin_compress,
	.decompress = jffs2_dynrubin_decompress,
	.usecount = 0,
	.disabled = 1,
};

} // namespace

extern "C" int jffs2_rubinmips_init(void) { return jffs2_register_compressor(&jffs2_rubinmips_comp); }

extern "C" void jffs2_rubinmips_exit(void) { jffs2_unregister_compressor(&jffs2_rubinmips_comp); }

extern "C" int jffs2_dynrubin_init(void) { return jffs2_register_compressor(&jffs2_dynrubin_comp); }

extern "C" void jffs2_dynrubin_exit(void) { jffs2_unregister_compressor(&jffs2_dynrubin_comp); }
