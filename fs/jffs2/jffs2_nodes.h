#pragma once
// The nodes a JFFS2 filesystem keeps on flash: little-endian, 4-byte
// aligned, each with a header CRC over its first 8 bytes (the accurate bit
// forced on) and a CRC of its own fixed part.
#include <quarn/compiler.h>
#include <quarn/types.h>

#define JFFS2_MAGIC_BITMASK 0x1985
#define JFFS2_OLD_MAGIC_BITMASK 0x1984
#define KSAMTIB_CIGAM_2SFFJ 0x8519 // the other byte order
#define JFFS2_SUPER_MAGIC 0x72B6

#define JFFS2_ACCURATE_BIT 0x2000
#define JFFS2_COMPAT_MASK 0xC000
#define JFFS2_FEATURE_INCOMPAT 0xC000
#define JFFS2_FEATURE_ROCOMPAT 0x8000
#define JFFS2_FEATURE_RWCOMPAT_COPY 0x4000
#define JFFS2_FEATURE_RWCOMPAT_DELETE 0x0000

#define JFFS2_NODETYPE_DIRENT 0xE001
#define JFFS2_NODETYPE_INODE 0xE002
#define JFFS2_NODETYPE_CLEANMARKER 0x2003
#define JFFS2_NODETYPE_PADDING 0x2004

#define JFFS2_COMPR_NONE 0
#define JFFS2_COMPR_ZERO 1
#define JFFS2_COMPR_RTIME 2
#define JFFS2_COMPR_DYNRUBIN 3
#define JFFS2_COMPR_RUBINMIPS 5
#define JFFS2_COMPR_ZLIB 6

#define JFFS2_HEADER_SIZE 12
#define JFFS2_INODE_SIZE 68
#define JFFS2_DIRENT_SIZE 40

struct jffs2_unknown_node {
	u16 magic;
	u16 nodetype;
	u32 totlen;
	u32 hdr_crc;
};
static_assert(sizeof(struct jffs2_unknown_node) == JFFS2_HEADER_SIZE);

struct jffs2_raw_inode {
	u16 magic;
	u16 nodetype;
	u32 totlen;
	u32 hdr_crc;
	u32 ino;
	u32 version;
	u32 mode;
	u16 uid;
	u16 gid;
	u32 isize;
	u32 atime;
	u32 mtime;
	u32 ctime;
	u32 offset;
	u32 csize;
	u32 dsize;
	u8 compr;
	u8 usercompr;
	u16 flags;
	u32 data_crc;
	u32 node_crc;
};
static_assert(sizeof(struct jffs2_raw_inode) == JFFS2_INODE_SIZE);
static_assert(__builtin_offsetof(struct jffs2_raw_inode, compr) == 56);
static_assert(__builtin_offsetof(struct jffs2_raw_inode, node_crc) == 64);

struct jffs2_raw_dirent {
	u16 magic;
	u16 nodetype;
	u32 totlen;
	u32 hdr_crc;
	u32 pino;
	u32 version;
	u32 ino;
	u32 mctime;
	u8 nsize;
	u8 type;
	u8 unused[2];
	u32 node_crc;
	u32 name_crc;
	u8 name[];
};
static_assert(sizeof(struct jffs2_raw_dirent) == JFFS2_DIRENT_SIZE);
static_assert(__builtin_offsetof(struct jffs2_raw_dirent, node_crc) == 32);

// What a node's fixed part says about itself.
enum jffs2_node_verdict {
	JFFS2_NODE_OK,
	JFFS2_NODE_BAD_HEADER, // magic, header CRC or length: skip 4 bytes
	JFFS2_NODE_BAD_NODE, // node CRC or a size that does not fit: skip whole
	JFFS2_NODE_OBSOLETE, // accurate bit clear
};

EXTERN_C_BEGIN
u32 jffs2_crc(const void *p, size_t len);
// The header CRC as written: bytes 0..7 with the accurate bit on.
u32 jffs2_header_crc(const struct jffs2_unknown_node *n);
// Checks the header of the node at p with room bytes left in its block.
int jffs2_check_header(const void *p, u32 room);
// Checks an inode node's or dirent's fixed part once the header passed.
int jffs2_check_inode(const struct jffs2_raw_inode *ri);
int jffs2_check_dirent(const struct jffs2_raw_dirent *rd);
// Decompresses an inode node's data of type compr: 0 or -EIO.
int jffs2_decompress(u8 compr, const u8 *src, u32 csize, u8 *dst, u32 dsize, void *workspace);
int jffs2_rtime_decompress(const u8 *src, u8 *dst, u32 srclen, u32 destlen);
int jffs2_rtime_compress(const u8 *src, u8 *dst, u32 *srclen, u32 *dstlen);
int jffs2_rubinmips_decompress(const u8 *src, u8 *dst, u32 srclen, u32 destlen);
int jffs2_dynrubin_decompress(const u8 *src, u8 *dst, u32 srclen, u32 destlen);
size_t jffs2_decompress_workspace_size(void);
size_t jffs2_zlib_compress_workspace_size(void);
// Compresses as much of src as fits in *dstlen: 0 with both lengths
// updated, -1 when the result would not be smaller.
int jffs2_zlib_compress(const u8 *src, u8 *dst, u32 *srclen, u32 *dstlen, void *workspace);
int jffs2_zlib_decompress(const u8 *src, u32 csize, u8 *dst, u32 dsize, void *workspace);
EXTERN_C_END
