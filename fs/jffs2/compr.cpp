// The compressor registry, and decompression of a data node by its type.
#include "compr.h"
#include "jffs2_fs.h"
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>

namespace {

DEFINE_SPINLOCK(jffs2_compressor_list_lock);
LIST_HEAD(jffs2_compressor_list);

u32 none_stat_compr_size;

struct jffs2_compressor *find_compressor(u8 compr)
{
	struct jffs2_compressor *this_;
	list_for_each_entry(this_, &jffs2_compressor_list, list)
		if (this_->compr == compr && this_->decompress)
			return this_;
	return nullptr;
}

// One attempt with the lengths the caller gave; the use count keeps the
// compressor registered while it runs outside the lock.
int try_one(struct jffs2_compressor *comp, u8 *in, u8 *out, u32 *srclen, u32 *dstlen)
{
	comp->usecount++;
	spin_unlock(&jffs2_compressor_list_lock);
	int r = comp->compress(in, out, srclen, dstlen);
	spin_lock(&jffs2_compressor_list_lock);
	comp->usecount--;
	return r;
}

} // namespace

u32 jffs2_none_stat_compr_blocks;
u32 jffs2_none_stat_decompr_blocks;

extern "C" int jffs2_register_compressor(struct jffs2_compressor *comp)
{
	if (!comp->name) {
		printk(KERN_WARNING "NULL compressor name at registering JFFS2 compressor. Failed.\n");
		return -1;
	}
	comp->usecount = 0;
	comp->stat_compr_orig_size = comp->stat_compr_new_size = 0;
	comp->stat_compr_blocks = comp->stat_decompr_blocks = 0;
	spin_guard g(jffs2_compressor_list_lock);
	struct jffs2_compressor *this_;
	list_for_each_entry(this_, &jffs2_compressor_list, list)
		if (this_->priority < comp->priority) {
			list_add(&comp->list, this_->list.prev);
			return 0;
		}
	list_add_tail(&comp->list, &jffs2_compressor_list);
	return 0;
}

extern "C" int jffs2_unregister_compressor(struct jffs2_compressor *comp)
{
	spin_guard g(jffs2_compressor_list_lock);
	if (comp->usecount) {
		printk(KERN_WARNING "JFFS2: Compressor modul is in use. Unregister failed.\n");
		return -1;
	}
	list_del(&comp->list);
	return 0;
}

extern "C" u16 jffs2_try_compressors(struct jffs2_fs_info *, struct jffs2_inode_info *, u8 *data_in, u8 **cpage_out,
			      u32 *datalen, u32 *cdatalen)
{
	u32 orig_slen = *datalen, orig_dlen = *cdatalen;
	u8 *out = static_cast<u8 *>(kmalloc(orig_dlen, GFP_KERNEL));
	if (!out)
		printk(KERN_WARNING "JFFS2: No memory for compressor allocation. Compression failed.\n");
	u16 type = 0;
	if (out) {
		spin_guard g(jffs2_compressor_list_lock);
		struct jffs2_compressor *this_;
		list_for_each_entry(this_, &jffs2_compressor_list, list) {
			if (!this_->compress || this_->disabled)
				continue;
			*datalen = orig_slen;
			*cdatalen = orig_dlen;
			if (try_one(this_, data_in, out, datalen, cdatalen))
				continue;
			this_->stat_compr_blocks++;
			this_->stat_compr_orig_size += *datalen;
			this_->stat_compr_new_size += *cdatalen;
			type = this_->compr;
			break;
		}
	}
	if (type) {
		*cpage_out = out;
		return type;
	}
	kfree(out);
	// Stored as it is: as much as fits, never more than was offered.
	*cpage_out = data_in;
	*datalen = *cdatalen = orig_slen < orig_dlen ? orig_slen : orig_dlen;
	jffs2_none_stat_compr_blocks++;
	none_stat_compr_size += *datalen;
	return 0;
}

extern "C" void jffs2_free_comprbuf(u8 *comprbuf, u8 *orig)
{
	if (orig != comprbuf)
		kfree(comprbuf);
}

// zlib keeps its own work area, so workspace is not used.
extern "C" int jffs2_decompress(u8 compr, const u8 *src, u32 csize, u8 *dst, u32 dsize, void *)
{
	switch (compr) {
	case JFFS2_COMPR_NONE:
		if (csize != dsize)
			return -EIO;
		memcpy(dst, src, dsize);
		jffs2_none_stat_decompr_blocks++;
		return 0;
	case JFFS2_COMPR_ZERO:
		memset(dst, 0, dsize);
		return 0;
	}
	spin_lock(&jffs2_compressor_list_lock);
	struct jffs2_compressor *comp = find_compressor(compr);
	if (!comp) {
		spin_unlock(&jffs2_compressor_list_lock);
		printk(KERN_WARNING "JFFS2 compression type 0x%02x not available.\n", compr);
		return -EIO;
	}
	comp->usecount++;
	spin_unlock(&jffs2_compressor_list_lock);
	int r = comp->decompress(src, dst, csize, dsize);
	spin_guard g(jffs2_compressor_list_lock);
	comp->usecount--;
	if (r) {
		printk(KERN_WARNING "Decompressor \"%s\" returned %d\n", comp->name, r);
		return r;
	}
	comp->stat_decompr_blocks++;
	return 0;
}

// A compressor that cannot be set up is left out; the rest still work.
extern "C" int jffs2_compressors_init(void)
{
	jffs2_zlib_init();
	jffs2_rtime_init();
	jffs2_rubinmips_init();
	jffs2_dynrubin_init();
	return 0;
}

extern "C" int jffs2_compressors_exit(void)
{
	jffs2_dynrubin_exit();
	jffs2_rubinmips_exit();
	jffs2_rtime_exit();
	jffs2_zlib_exit();
	return 0;
}
