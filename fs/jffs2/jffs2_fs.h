#pragma once
// What a mounted JFFS2 filesystem knows after its scan: per inode number
// the latest metadata node, every data node and, for a directory, the
// names that won.
#include "jffs2_nodes.h"
#include <quarn/fs.h>
#include <quarn/mutex.h>

struct mtd_device;
struct jffs2_inode_info;

// A data node seen on flash, in version order within its inode.
struct jffs2_dnode_ref {
	u32 flash_ofs;
	u32 version;
	u32 offset;
	u32 dsize;
	u8 compr;
	struct jffs2_dnode_ref *next;
};

struct jffs2_dirent_ref {
	u32 version;
	u32 ino; // 0: the name was deleted
	u8 type;
	u8 nsize;
	struct jffs2_dirent_ref *next;
	char name[];
};

struct jffs2_inode_cache {
	u32 ino;
	u32 nlink; // entries naming this inode
	u32 meta_ofs; // the highest-version inode node
	u32 meta_version;
	bool has_meta;
	u32 child_dirs;
	struct jffs2_dnode_ref *nodes;
	struct jffs2_dirent_ref *dirents;
	struct jffs2_inode_cache *next;
};

#define JFFS2_INOCACHE_HASHSIZE 128

struct jffs2_sb_info {
	struct mtd_device *mtd;
	u32 flash_size;
	u32 sector_size;
	u32 highest_ino;
	bool rocompat; // a read-only compatible node was found
	struct jffs2_inode_cache *inocache_list[JFFS2_INOCACHE_HASHSIZE];
	struct mutex read_mutex; // the decompression work area
	void *workspace;
	u8 *node_buf; // one erase block
};

static inline struct jffs2_sb_info *JFFS2_SB_INFO(struct super_block *sb)
{
	return static_cast<struct jffs2_sb_info *>(sb->s_fs_info);
}

EXTERN_C_BEGIN
struct jffs2_inode_cache *jffs2_get_ino_cache(struct jffs2_sb_info *c, u32 ino);
struct jffs2_inode_cache *jffs2_ino_cache_add(struct jffs2_sb_info *c, u32 ino);
void jffs2_free_ino_caches(struct jffs2_sb_info *c);
int jffs2_flash_read(struct jffs2_sb_info *c, u32 ofs, size_t len, void *buf);
int jffs2_scan_medium(struct jffs2_sb_info *c);
int jffs2_build_filesystem(struct jffs2_sb_info *c);
struct inode *jffs2_get_vfs_inode(struct super_block *sb, unsigned long ino);
extern const struct file_operations jffs2_file_operations;
extern const struct file_operations jffs2_dir_operations;
extern const struct inode_operations jffs2_dir_inode_operations;
extern const struct inode_operations jffs2_symlink_inode_operations;
extern const struct address_space_operations jffs2_file_address_operations;
// Compresses with the first registered compressor that shrinks the data:
// the type (0: *cpage_out is data_in, *datalen what fits in *cdatalen).
u16 jffs2_compress(struct jffs2_sb_info *c, struct jffs2_inode_info *f, u8 *data_in, u8 **cpage_out, u32 *datalen,
		   u32 *cdatalen);
void jffs2_free_comprbuf(u8 *comprbuf, u8 *orig);
EXTERN_C_END
