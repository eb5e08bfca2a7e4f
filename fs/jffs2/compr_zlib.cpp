// zlib for data nodes: the stream form of deflate, fed only as much as
// can still fit, and the shared inflater to read it back.
#include "compr.h"
#include <quarn/errno.h>
#include <quarn/mutex.h>
#include <quarn/vmalloc.h>
#include <quarn/deflate.h>
#include <quarn/inflate.h>
#include <quarn/printk.h>
#include <quarn/string.h>

namespace {

constexpr u32 stream_end_space = 12; // what finishing the stream may still need

bool zlib_header_ok(const u8 *src, u32 len)
{
	return len > 2 && (src[0] & 0x0F) == 8 && (src[0] >> 4) <= 7 && !(src[1] & 0x20) && (src[0] * 256 + src[1]) % 31 == 0;
}

} // namespace

extern "C" size_t jffs2_decompress_workspace_size(void) { return inflate_workspace_size(); }

extern "C" size_t jffs2_zlib_compress_workspace_size(void) { return raw_deflate_workspace_size(15, 8); }

extern "C" int jffs2_zlib_compress(const u8 *src, u8 *dst, u32 *srclen, u32 *dstlen, void *workspace)
{
	if (*dstlen <= stream_end_space)
		return -1;
	struct deflate_stream s = {};
	s.workspace = workspace;
	if (raw_deflate_init(&s, 3, 15, 8) != DEFLATE_OK) {
		printk(KERN_WARNING "deflateInit failed\n");
		return -1;
	}
	s.next_in = src;
	s.next_out = dst;
	while (s.total_out < *dstlen - stream_end_space && s.total_in < *srclen) {
		u32 room = *dstlen - stream_end_space - (u32)s.total_out;
		u32 left = *srclen - (u32)s.total_in;
		s.avail_out = room;
		s.avail_in = left < room ? left : room;
		if (raw_deflate(&s, DEFLATE_PARTIAL_FLUSH) != DEFLATE_OK) {
			raw_deflate_end(&s);
			return -1;
		}
	}
	s.avail_out += stream_end_space;
	int r = raw_deflate(&s, DEFLATE_FINISH);
	raw_deflate_end(&s);
	if (r != DEFLATE_STREAM_END || s.total_out >= s.total_in)
		return -1;
	*dstlen = (u32)s.total_out;
	*srclen = (u32)s.total_in;
	return 0;
}

// A stream with a good header is read raw past it, without the Adler-32
// check; the output not produced is zero-filled.
extern "C" int jffs2_zlib_decompress(const u8 *src, u32 csize, u8 *dst, u32 dsize, void *workspace)
{
	struct inflate_stream s = {};
	s.workspace = workspace;
	bool raw = zlib_header_ok(src, csize);
	if (inflate_init(&s, raw ? -((src[0] >> 4) + 8) : 15) != INFLATE_OK) {
		printk(KERN_WARNING "inflateInit failed\n");
		return 1;
	}
	s.next_in = raw ? src + 2 : src;
	s.avail_in = raw ? csize - 2 : csize;
	s.next_out = dst;
	s.avail_out = dsize;
	int r;
	do
		r = inflate_run(&s, INFLATE_FINISH);
	while (r == INFLATE_OK);
	if (r != INFLATE_STREAM_END)
		printk(KERN_NOTICE "inflate returned %d\n", r);
	memset(s.next_out, 0, s.avail_out);
	inflate_end(&s);
	return 0;
}

namespace {

// One work area each way, each under its own mutex.
DEFINE_MUTEX(deflate_mutex);
DEFINE_MUTEX(inflate_mutex);
void *deflate_workspace;
void *inflate_workspace;

int zlib_compress(const u8 *in, u8 *out, u32 *srclen, u32 *dstlen)
{
	mutex_guard g(deflate_mutex);
	return jffs2_zlib_compress(in, out, srclen, dstlen, deflate_workspace);
}

int zlib_decompress(const u8 *in, u8 *out, u32 srclen, u32 dstlen)
{
	mutex_guard g(inflate_mutex);
	return jffs2_zlib_decompress(in, srclen, out, dstlen, inflate_workspace);
}

struct jffs2_compressor jffs2_zlib_comp = {
	.priority = 60,
	.name = "zlib",
	.compr = JFFS2_COMPR_ZLIB,
	.compress = zlib_compress,
	.decompress = zlib_decompress,
};

void free_workspaces()
{
	vfree(deflate_workspace);
	vfree(inflate_workspace);
	deflate_workspace = inflate_workspace = nullptr;
}

} // namespace

extern "C" int jffs2_zlib_init(void)
{
	size_t dsize = jffs2_zlib_compress_workspace_size(), isize = jffs2_decompress_workspace_size();
	deflate_workspace = vmalloc(dsize);
	if (!deflate_workspace) {
		printk(KERN_WARNING "Failed to allocate %d bytes for deflate workspace\n", (int)dsize);
		return -ENOMEM;
	}
	inflate_workspace = vmalloc(isize);
	if (!inflate_workspace) {
		printk(KERN_WARNING "Failed to allocate %d bytes for inflate workspace\n", (int)isize);
		free_workspaces();
		return -ENOMEM;
	}
	int r = jffs2_register_compressor(&jffs2_zlib_comp);
	if (r)
		free_workspaces();
	return r;
}

extern "C" void jffs2_zlib_exit(void)
{
	if (deflate_workspace && !jffs2_unregister_compressor(&jffs2_zlib_comp))
		free_workspaces();
}
