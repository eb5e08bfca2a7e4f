#pragma once
// ISO 9660's records in memory and on disc, shared by the files of fs/isofs.
#include <quarn/compiler.h>
#include <quarn/fs.h>
#include <quarn/kernel.h>
#include <quarn/types.h>

struct buffer_head;
struct nls_table;

#define ISOFS_BLOCK_BITS 11
#define ISOFS_BLOCK_SIZE 2048
#define ISOFS_SUPER_MAGIC 0x9660

// Directory record fields (little-endian halves of both-endian numbers).
#define ISO_REC_LENGTH 0
#define ISO_REC_EXT_ATTR 1
#define ISO_REC_EXTENT 2
#define ISO_REC_SIZE 10
#define ISO_REC_DATE 18
#define ISO_REC_FLAGS 25
#define ISO_REC_UNIT_SIZE 26
#define ISO_REC_INTERLEAVE 27
#define ISO_REC_NAME_LEN 32
#define ISO_REC_NAME 33

#define ISO_FLAG_HIDDEN 0x01
#define ISO_FLAG_DIRECTORY 0x02
#define ISO_FLAG_ASSOCIATED 0x04
#define ISO_FLAG_MORE_SECTIONS 0x80

struct isofs_mount_info {
	unsigned long inode_total;
	unsigned long volume_blocks;
	unsigned long max_size;
	unsigned long root_dir_block;
	unsigned char logical_block_log2;
	unsigned char high_sierra;
	unsigned char mapping;
	unsigned char rock;
	int su_area_skip;
	unsigned char joliet_level;
	unsigned char utf8;
	unsigned char cruft;
	unsigned char nocompress;
	unsigned char hide;
	unsigned char showassoc;
	unsigned int fmode;
	unsigned int dmode;
	u32 uid;
	u32 gid;
	struct nls_table *joliet_charset;
};

struct isofs_inode_info {
	unsigned long record_block;
	unsigned long record_offset;
	unsigned long first_extent_block;
	unsigned char data_format;
	unsigned char compress_params[3];
	unsigned long first_section_bytes;
	unsigned long following_section_block;
	unsigned long following_section_offset;
	struct inode vfs_inode;
};

#define ISOFS_FORMAT_NORMAL 0
#define ISOFS_FORMAT_ZISOFS 2
// compress_params: header size in 4-byte units, then the log2 of the block size.
#define ZF_HEADER_SIZE 0
#define ZF_BLOCK_LOG2 1

static inline struct isofs_mount_info *ISOFS_SB(struct super_block *sb)
{
	return (struct isofs_mount_info *)sb->s_fs_info;
}
static inline struct isofs_inode_info *ISOFS_I(struct inode *inode)
{
	return container_of(inode, struct isofs_inode_info, vfs_inode);
}

static inline u32 isonum_731(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
static inline u32 isonum_733(const u8 *p) { return isonum_731(p); }
static inline u16 isonum_721(const u8 *p) { return (u16)(p[0] | p[1] << 8); }
static inline u16 isonum_723(const u8 *p) { return isonum_721(p); }

// The flags byte: one byte earlier on High Sierra discs.
static inline u8 iso_rec_flags(const struct isofs_mount_info *sbi, const u8 *de)
{
	return de[ISO_REC_FLAGS - sbi->high_sierra];
}

// The mount's dentry-operation sets: (Joliet ? 2 : 0) + (relaxed ? 1 : 0).
EXTERN_C_BEGIN
extern const struct dentry_operations isofs_dentry_ops[4];
extern const struct inode_operations isofs_dir_inode_operations;
extern const struct file_operations isofs_dir_operations;
extern const struct address_space_operations isofs_symlink_aops;
extern const struct address_space_operations zisofs_aops;
extern const struct export_operations isofs_export_ops;
extern const struct super_operations isofs_sops;

// Inodes (inode.cpp).
struct inode *isofs_inode_at(struct super_block *sb, unsigned long block, unsigned long offset);
// The same for the target of a child link: its own links are not followed.
struct inode *isofs_inode_at_nocl(struct super_block *sb, unsigned long block, unsigned long offset);
[[nodiscard]] int isofs_get_blocks(struct inode *inode, long iblock, struct buffer_head **bh, unsigned long nblocks);
int isofs_get_block(struct inode *inode, u64 iblock, struct buffer_head *bh_result, int create);
struct buffer_head *isofs_read_file_block(struct inode *inode, unsigned long block);
long isofs_time_to_unix(const u8 *date, int high_sierra);
struct inode *isofs_sop_alloc_inode(struct super_block *sb);
void isofs_sop_destroy_inode(struct inode *inode);

// Names (dir.cpp, joliet.cpp, rock.cpp).
int isofs_normal_name_map(const u8 *name, int len, char *out);
int isofs_acorn_name(const u8 *de, int len, char *out, struct inode *inode);
int isofs_joliet_name(const u8 *de, char *out, struct inode *inode);
// A record's name as the mount shows it; -1 for an entry to hide.
int isofs_display_name(const u8 *de, char *out, struct inode *dir);
int isofs_rr_get_name(const u8 *de, char *out, struct inode *inode);
int isofs_rr_parse_inode(const u8 *de, struct inode *inode, bool follow_cl);
// Of the 2048-byte sector walk that readdir and lookup share: the next
// record at or after *pos (1), the directory's end (0), or -EIO.
struct isofs_dir_cursor {
	struct inode *dir;
	loff_t pos;
	struct buffer_head *bh;
	u8 *tmp; // room for a record assembled from two blocks
	unsigned long rec_block, rec_offset; // where the record yielded lies
};
int isofs_dir_next(struct isofs_dir_cursor *c, const u8 **rec);
void isofs_dir_done(struct isofs_dir_cursor *c);
bool isofs_entry_shown(const struct isofs_mount_info *sbi, const u8 *de);

// Compressed files (compress.cpp).
[[nodiscard]] int zisofs_init(void);
void zisofs_cleanup(void);
EXTERN_C_END

#include <quarn/buffer_head.h>
// A block of the device in the mount's block size, read.
static inline struct buffer_head *isofs_bread(struct super_block *sb, unsigned long block)
{
	return __bread(sb->s_bdev, block, (unsigned)sb->s_blocksize);
}
