// Decompression of a data node by its type.
#include "jffs2_nodes.h"
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/string.h>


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
		return jffs2_zlib_decompress(src, csize, dst, dsize, workspace);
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
