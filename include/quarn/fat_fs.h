#pragma once
// The FAT core shared by the "msdos" and "vfat" types: on-disk records,
// the per-mount and per-inode records, and the calls the front ends use.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/fs.h>
#include <quarn/list.h>
#include <quarn/mutex.h>
#include <quarn/spinlock.h>
#include <quarn/buffer_head.h>

struct buffer_head;
struct nls_table;
struct seq_file;

// Little-endian on disk and on this machine: fields are used as read.

#define MSDOS_SUPER_MAGIC 0x4D44
#define FAT_ROOT_INO 1
#define FAT_DIR_BITS 5 // 32-byte entries
#define FAT_DIR_ENTRY_SIZE 32
#define FAT_MAX_DIR_ENTRIES 65536
#define FAT_MAX_DIR_SIZE (FAT_MAX_DIR_ENTRIES << FAT_DIR_BITS)
#define FAT_NAME_LEN 11
#define FAT_SLOT_CHARS 13
#define FAT_MAX_SLOTS 20
#define FAT_LONG_NAME_MAX 255
#define FAT_EOF 0x0FFFFFFF
#define FAT_FREE 0
#define FAT_START_ENT 2
#define FAT_MAX_CACHE 8

// Attribute bits
#define ATTR_NONE 0
#define ATTR_RO 0x01
#define ATTR_HIDDEN 0x02
#define ATTR_SYS 0x04
#define ATTR_VOLUME 0x08
#define ATTR_DIR 0x10
#define ATTR_ARCH 0x20
#define ATTR_EXT 0x0F // a long-name slot
#define ATTR_UNUSED (ATTR_VOLUME | ATTR_ARCH | ATTR_SYS | ATTR_HIDDEN)

// Case flags of an 8.3 entry
#define CASE_LOWER_BASE 0x08
#define CASE_LOWER_EXT 0x10

#define DELETED_FLAG 0xE5
#define IS_FREE(n) (!*(n) || *(const unsigned char *)(n) == DELETED_FLAG)

// shortname bits: display rules, then creation rules
#define VFAT_SFN_DISPLAY_LOWER 0x0001
#define VFAT_SFN_DISPLAY_WIN95 0x0002
#define VFAT_SFN_DISPLAY_WINNT 0x0004
#define VFAT_SFN_CREATE_WIN95 0x0100
#define VFAT_SFN_CREATE_WINNT 0x0200

// ioctls
#define VFAT_IOCTL_READDIR_BOTH 0x82307201u
#define VFAT_IOCTL_READDIR_SHORT 0x82307202u
#define VFAT_IOCTL_READDIR_BOTH32 0x82187201u
#define VFAT_IOCTL_READDIR_SHORT32 0x82187202u
#define FAT_IOCTL_GET_ATTRIBUTES 0x80047210u
#define FAT_IOCTL_SET_ATTRIBUTES 0x40047211u

struct msdos_dir_entry {
	u8 name[FAT_NAME_LEN];
	u8 attr;
	u8 lcase;
	u8 ctime_cs;
	u16 ctime;
	u16 cdate;
	u16 adate;
	u16 starthi;
	u16 time, date, start;
	u32 size;
};
static_assert(sizeof(struct msdos_dir_entry) == 32 && __builtin_offsetof(struct msdos_dir_entry, ctime) == 14 &&
	      __builtin_offsetof(struct msdos_dir_entry, size) == 28);

struct msdos_dir_slot {
	u8 id;
	u8 name0_4[10];
	u8 attr;
	u8 reserved;
	u8 alias_checksum;
	u8 name5_10[12];
	u16 start;
	u8 name11_12[4];
};
static_assert(sizeof(struct msdos_dir_slot) == 32 && __builtin_offsetof(struct msdos_dir_slot, start) == 26);

// The records of the readdir ioctls, native and 32-bit.
struct fat_dirent_user {
	u64 d_ino;
	s64 d_off;
	u16 d_reclen;
	char d_name[256];
} __attribute__((aligned(8)));
static_assert(sizeof(struct fat_dirent_user) == 280);
struct compat_fat_dirent_user {
	u32 d_ino;
	s32 d_off;
	u16 d_reclen;
	char d_name[256];
} __attribute__((aligned(4)));
static_assert(sizeof(struct compat_fat_dirent_user) == 268);

struct fat_mount_settings {
	u32 owner_uid, owner_gid;
	unsigned short file_perm_mask, dir_perm_mask;
	unsigned short allow_utime;
	unsigned short codepage;
	char *iocharset;
	unsigned short shortname;
	unsigned char name_strictness;
	unsigned quiet : 1, showexec : 1, sys_immutable : 1, dotsOK : 1, utf8 : 1, escape_untranslatable : 1,
		numeric_tail : 1, usefree : 1, flush : 1, nocase : 1, times_in_utc : 1, vfat_mode : 1,
		allow_utime_given : 1;
};

struct fat_entry_access;

struct fat_sb_info {
	unsigned short cluster_sectors;
	unsigned short cluster_shift;
	unsigned int cluster_bytes;
	unsigned char fat_copies;
	unsigned char fat_width;
	unsigned short first_fat_sector;
	unsigned long fat_sectors;
	unsigned long root_dir_sector;
	unsigned long root_dir_capacity;
	unsigned long first_data_sector;
	unsigned long cluster_limit;
	unsigned long root_dir_cluster;
	unsigned long fsinfo_location;
	struct mutex fat_lock;
	unsigned long next_free_hint;
	unsigned long free_cluster_count;
	unsigned int free_count_trusted;
	struct fat_mount_settings options;
	struct nls_table *disk_codepage;
	struct nls_table *user_charset;
	const struct inode_operations *frontend_dir_ops;
	int dirents_per_block;
	int dirents_per_block_log2;
	int fat_entry_log2;
	const struct fat_entry_access *entry_access_ops;
	spinlock_t inode_hash_lock;
	struct hlist_head inode_hashtable[256];
};

struct fat_inode_info {
	spinlock_t cache_lru_lock;
	struct list_head cache_lru;
	int cache_entries;
	unsigned int cache_generation;
	loff_t zero_filled_size;
	int first_cluster;
	int dirent_first_cluster;
	int dos_attrs;
	loff_t i_pos;
	struct hlist_node i_fat_hash;
	struct inode vfs_inode;
};

// One entry's place and its name's slots, as searches and additions give it.
struct fat_name_slots {
	loff_t i_pos;
	loff_t first_slot_offset;
	int slot_count;
	struct msdos_dir_entry *de;
	struct buffer_head *bh;
};

// The walking state over FAT entries; reused across calls.
struct fat_entry_cursor {
	int entry;
	union {
		u8 *ent12_p[2];
		u16 *ent16_p;
		u32 *ent32_p;
	} u;
	int held_buffer_count;
	struct buffer_head *held_buffers[2];
};

static inline struct fat_sb_info *FAT_SB(struct super_block *sb) { return (struct fat_sb_info *)sb->s_fs_info; }
static inline struct fat_inode_info *FAT_I(struct inode *inode)
{
	return (struct fat_inode_info *)((char *)inode - __builtin_offsetof(struct fat_inode_info, vfs_inode));
}

static inline void fatent_init(struct fat_entry_cursor *c)
{
	c->held_buffer_count = 0;
	c->entry = 0;
	c->u.ent32_p = nullptr;
	c->held_buffers[0] = c->held_buffers[1] = nullptr;
}
static inline void fatent_set_entry(struct fat_entry_cursor *c, int entry)
{
	c->entry = entry;
	c->u.ent32_p = nullptr;
}

// First sector of a cluster.
static inline u64 fat_clus_to_blknr(const struct fat_sb_info *sbi, int clus)
{
	return (u64)sbi->first_data_sector + (u64)(clus - FAT_START_ENT) * sbi->cluster_sectors;
}

static inline int fat_dirent_cluster(const struct fat_sb_info *sbi, const struct msdos_dir_entry *de)
{
	int c = de->start;
	if (sbi->fat_width == 32)
		c |= (int)de->starthi << 16;
	return c;
}
static inline void fat_set_dirent_cluster(const struct fat_sb_info *sbi, struct msdos_dir_entry *de, int c)
{
	de->start = (u16)c;
	de->starthi = sbi->fat_width == 32 ? (u16)(c >> 16) : 0;
}

static inline struct buffer_head *fat_bread(struct super_block *sb, u64 block)
{
	return __bread(sb->s_bdev, block, (unsigned)sb->s_blocksize);
}
static inline struct buffer_head *fat_getblk(struct super_block *sb, u64 block)
{
	return __getblk(sb->s_bdev, block, (unsigned)sb->s_blocksize);
}

EXTERN_C_BEGIN
// The geometry of a boot sector as the mount derives it; pure, for tests.
struct fat_boot_geometry {
	unsigned logical_sector_size, sectors_per_cluster, reserved, fats, media;
	unsigned long fat_sectors, root_entries, total_sectors, clusters;
	unsigned long root_dir_cluster, fsinfo_sector;
	unsigned fat_width;
	unsigned long first_data_sector, root_dir_sector;
};
// Checks of sector 0 before the block size is settled: 0, or -EINVAL after
// the message (unless silent).
int fat_check_boot_fields(const u8 *bs, int silent);
// Geometry at block size blocksize: 0 or -EINVAL with the message.
int fat_boot_geometry_from(const u8 *bs, unsigned blocksize, struct fat_boot_geometry *g, int silent);
// The checksum of an 11-byte name.
u8 fat_checksum(const u8 *name);

// DOS times (tz_minutes_west ignored when utc).
long fat_dos_time_to_unix_tz(int tz_minutes_west, int utc, u16 time, u16 date);
void fat_unix_to_dos_tz(int tz_minutes_west, int utc, long unix_seconds, u16 *time, u16 *date);

// FAT12/16/32 entry bytes; pure, for tests.
int fat12_ent_decode(const u8 *p0, const u8 *p1, int entry);
void fat12_ent_encode(u8 *p0, u8 *p1, int entry, int value);
int fat16_ent_decode(u16 raw);
int fat32_ent_decode(u32 raw);
u32 fat32_ent_encode(u32 old, int value);

// Options: parse into opts (0 or -EINVAL / -ENOMEM), list for show_options.
int fat_parse_options(char *options, int is_vfat, int silent, int *debug, struct fat_mount_settings *opts);
void fat_default_options(struct fat_mount_settings *opts, int is_vfat, u32 uid, u32 gid, int umask);
void fat_free_options(struct fat_mount_settings *opts);
void fat_list_options(struct seq_file *m, const struct fat_mount_settings *o, const char *codepage,
		      const char *iocharset);
extern const char fat_default_iocharset[];

// Super block.
int fat_fill_super(struct super_block *sb, void *data, int silent, const struct inode_operations *fs_dir_inode_ops,
		   int isvfat);
void fat_fs_panic(struct super_block *s, const char *fmt, ...) __printf(2, 3);
void fat_fsinfo_writeback(struct super_block *sb);

// The allocation table, cluster chains and their cache.
int fat_entry_fetch(struct inode *inode, struct fat_entry_cursor *c, int entry);
int fat_entry_store(struct inode *inode, struct fat_entry_cursor *c, int new_value, int wait);
void fatent_brelse(struct fat_entry_cursor *c);
int fat_allocate_chain(struct inode *inode, int *cluster, int nr_cluster);
int fat_free_clusters(struct inode *inode, int cluster);
int fat_tally_free(struct super_block *sb);
int fat_get_cluster(struct inode *inode, int cluster, int *fclus, int *dclus);
int fat_bmap_cluster(struct inode *inode, int cluster);
int fat_map_sector(struct inode *inode, u64 sector, u64 *phys, unsigned long *mapped_blocks);
int fat_extend_chain(struct inode *inode, int new_dclus, int nr_cluster);
void fat_cache_drop_inode(struct inode *inode);
int fat_write_buffers_sync(struct buffer_head **bhs, int nr_bhs);
void fat_cache_inode_init_once(struct fat_inode_info *fi);
int fat_cache_init(void);
void fat_cache_destroy(void);
void fat_ent_access_init(struct super_block *sb);
int fat_chain_length(struct inode *inode, loff_t *size);

// Directories.
int fat_search_long(struct inode *dir, const unsigned char *name, int name_len, struct fat_name_slots *sinfo);
int fat_scan(struct inode *dir, const unsigned char *name, struct fat_name_slots *sinfo);
int fat_get_dotdot_entry(struct inode *dir, struct buffer_head **bh, struct msdos_dir_entry **de, loff_t *i_pos);
int fat_dir_empty(struct inode *dir);
int fat_count_subdirs(struct inode *dir);
int fat_add_entries(struct inode *dir, void *slots, int nr_slots, struct fat_name_slots *sinfo);
int fat_remove_entries(struct inode *dir, struct fat_name_slots *sinfo);
int fat_alloc_new_dir(struct inode *dir, struct timespec *ts);
extern const struct file_operations fat_dir_operations;

// Inodes.
struct inode *fat_build_inode(struct super_block *sb, struct msdos_dir_entry *de, loff_t i_pos);
void fat_attach(struct inode *inode, loff_t i_pos);
void fat_detach(struct inode *inode);
struct inode *fat_find_cached_inode(struct super_block *sb, loff_t i_pos);
int fat_sync_inode(struct inode *inode);
int fat_setattr(struct dentry *dentry, struct iattr *attr);
int fat_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat);
int fat_flush_inodes(struct super_block *sb, struct inode *i1, struct inode *i2);

// A rename as msdos and vfat make it: the entries, a moved directory's
// ".." and what a failure undoes.
struct fat_rename {
	struct inode *old_dir, *new_dir, *old_inode, *new_inode;
	struct fat_name_slots old_sinfo, sinfo;
	struct buffer_head *dotdot_bh;
	struct msdos_dir_entry *dotdot_de;
	bool is_dir, update_dotdot;
	int old_attrs; // the attributes a rollback restores, or -1 to leave them
	loff_t new_i_pos;
	const char *who; // the caller a rollback's panic names
};
// Written at once on a synchronous mount, else marked dirty.
int fat_sync_or_dirty(struct inode *inode);
// The moved inode at new_i_pos, hidden (1), not (0) or as it was (-1),
// its ".." repointed, the old entry removed: 0, or the error after
// fat_rename_rollback.
int fat_rename_move(struct fat_rename *r, int hidden, struct timespec *ts);
void fat_rename_rollback(struct fat_rename *r, bool dotdot_changed);
int fat_get_block(struct inode *inode, u64 iblock, struct buffer_head *bh_result, int create);
void fat_iop_truncate(struct inode *inode);
void fat_time_fat2unix(struct fat_sb_info *sbi, struct timespec *ts, u16 time, u16 date, u8 cs);
void fat_time_unix2fat(struct fat_sb_info *sbi, const struct timespec *ts, u16 *time, u16 *date, u8 *cs);
void fat_date_unix2dos(long unix_date, u16 *time, u16 *date, int utc);
long fat_fop_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
int fat_fill_root_inode(struct inode *inode);
int fat_inode_cache_init(void);
void fat_inode_cache_destroy(void);
struct inode *fat_sop_alloc_inode(struct super_block *sb);
void fat_sop_destroy_inode(struct inode *inode);
int fat_sop_write_inode(struct inode *inode, int wait);
void fat_sop_delete_inode(struct inode *inode);
void fat_sop_clear_inode(struct inode *inode);
void fat_hash_init(struct super_block *sb);
extern const struct export_operations fat_export_ops;
extern const struct file_operations fat_file_operations;
extern const struct inode_operations fat_file_inode_operations;
extern const struct address_space_operations fat_aops;

// Shared display of names (dir.cpp).
int fat_short_name_display(struct super_block *sb, const struct msdos_dir_entry *de, unsigned char *out,
			   int out_size);
int fat_names_equal(struct super_block *sb, const unsigned char *a, int alen, const unsigned char *b, int blen);
EXTERN_C_END
