// rtime: each byte followed by how many of the next bytes repeat what
// followed that byte value's last occurrence.
#include "compr.h"
#include <quarn/errno.h>

extern "C" int jffs2_rtime_compress(const u8 *src, u8 *dst, u32 *srclen, u32 *dstlen)
{
	u16 positions[256] = {};
	u32 outpos = 0, pos = 0;
	while (pos < *srclen && outpos + 2 <= *dstlen) {
		u8 value = src[pos++];
		dst[outpos++] = value;
		u32 backpos = positions[value];
		positions[value] = (u16)pos;
		u32 runlen = 0;
		while (backpos < pos && pos < *srclen && src[pos] == src[backpos] && runlen < 255) {
			backpos++;
			pos++;
			runlen++;
		}
		dst[outpos++] = (u8)runlen;
	}
	if (outpos >= pos)
		return -1;
	*srclen = pos;
	*dstlen = outpos;
	return 0;
}

extern "C" int jffs2_rtime_decompress(const u8 *src, u8 *dst, u32 srclen, u32 destlen)
{
	u16 positions[256] = {};
	u32 outpos = 0, pos = 0;
	while (outpos < destlen && pos + 2 <= srclen) {
		u8 value = src[pos++];
		dst[outpos++] = value;
		u32 repeat = src[pos++];
		u32 backoffs = positions[value];
		positions[value] = (u16)outpos;
		while (repeat-- && outpos < destlen && backoffs < outpos)
			dst[outpos++] = dst[backoffs++];
	}
	// What the input did not cover reads as zeros, not as stale memory.
	while (outpos < destlen)
		dst[outpos++] = 0;
	return 0;
}

namespace {

struct jffs2_compressor jffs2_rtime_comp = {
	.priority = 50,
	.name = "rtime",
	.compr = JFFS2_COMPR_RTIME,
	.compress = jffs2_rtime_compress,
	.decompress = jffs2_rtime_decompress,
};

} // namespace

extern "C" int jffs2_rtime_init(void) { return jffs2_register_compressor(&jffs2_rtime_comp); }

extern "C" void jffs2_rtime_exit(void) { jffs2_unregister_compressor(&jffs2_rtime_comp); }
