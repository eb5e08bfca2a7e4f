// Decompression of a data node by its type; zlib streams go through the
// shared inflater.
#include "jffs2_nodes.h"
#include <quarn/errno.h>
#include <quarn/inflate.h>
#include <quarn/printk.h>
#include <quarn/string.h>

namespace {

int zlib_decompress(const u8 *src, u32 csize, u8 *dst, u32 dsize, void *workspace)
{
	struct inflate_stream s = {};
	s.workspace = workspace;
	if (inflate_init(&s, 15) != INFLATE_OK)
		return -EIO;
	s.next_in = src;
	s.avail_in = csize;
	s.next_out = dst;
	s.avail_out = dsize;
	int r;
	do
		r = inflate_run(&s, INFLATE_SYNC_FLUSH);
	while (r == INFLATE_OK && s.avail_out && s.avail_in);
	if (r != INFLATE_OK && r != INFLATE_STREAM_END)
		printk(KERN_NOTICE "inflate returned %d\n", r);
	// A stream that ended early leaves zeros behind it, never old bytes.
	memset(s.next_out, 0, s.avail_out);
	inflate_end(&s);
	return 0;
}

} // namespace

extern "C" size_t jffs2_decompress_workspace_size(void) { return inflate_workspace_size(); }

extern "C" int jffs2_decompress(u8 compr, const u8 *src, u32 csize, u8 *dst, u32 dsize, void *workspace)
{
	switch (compr) {
	case JFFS2_COMPR_NONE:
		if (csize != dsize)
			return -EIO;
		memcpy(dst, src, dsize);
		return 0;
	case JFFS2_COMPR_ZERO:
		memset(dst, 0, dsize);
		return 0;
	case JFFS2_COMPR_ZLIB:
		return zlib_decompress(src, csize, dst, dsize, workspace);
	case JFFS2_COMPR_RTIME:
		return jffs2_rtime_decompress(src, dst, csize, dsize);
	case JFFS2_COMPR_RUBINMIPS:
		return jffs2_rubinmips_decompress(src, dst, csize, dsize);
	case JFFS2_COMPR_DYNRUBIN:
		return jffs2_dynrubin_decompress(src, dst, csize, dsize);
	}
	printk(KERN_WARNING "JFFS2 compression type 0x%02x not available.\n", compr);
	return -EIO;
}
