#pragma once
// The compressor registry: tried in descending priority when a data node
// is written, looked up by type number when one is read.
#include "jffs2_nodes.h"
#include <quarn/list.h>

struct jffs2_compressor {
	struct list_head list;
	int priority;
	const char *name;
	u8 compr; // the node's compression type
	// 0 with both lengths updated (the input may be covered in part), else failure.
	int (*compress)(const u8 *in, u8 *out, u32 *srclen, u32 *dstlen);
	int (*decompress)(const u8 *in, u8 *out, u32 srclen, u32 dstlen);
	int usecount; // raised while it runs outside the registry lock
	int disabled;
	u32 stat_compr_orig_size;
	u32 stat_compr_new_size;
	u32 stat_compr_blocks;
	u32 stat_decompr_blocks;
};

EXTERN_C_BEGIN
int jffs2_register_compressor(struct jffs2_compressor *comp);
int jffs2_unregister_compressor(struct jffs2_compressor *comp);
int jffs2_compressors_init(void);
int jffs2_compressors_exit(void);
int jffs2_zlib_init(void);
void jffs2_zlib_exit(void);
int jffs2_rtime_init(void);
void jffs2_rtime_exit(void);
int jffs2_rubinmips_init(void);
void jffs2_rubinmips_exit(void);
int jffs2_dynrubin_init(void);
void jffs2_dynrubin_exit(void);
int jffs2_dynrubin_compress(const u8 *src, u8 *dst, u32 *srclen, u32 *dstlen);
// The coder both rubin types share, exposed for the fixed-weight vectors.
int jffs2_rubin_encode(u32 divider, const u16 *weights, const u8 *src, u8 *dst, u32 *srclen, u32 *dstlen);
// Blocks stored uncompressed: written and read.
extern u32 jffs2_none_stat_compr_blocks;
extern u32 jffs2_none_stat_decompr_blocks;
EXTERN_C_END
