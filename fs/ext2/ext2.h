#pragma once
// What the ext2 files share: the per-mount and in-core inode records, the
// option bits, and the routines of each file. The on-disk format is ext3's
// (ext3_fs.h), without the journal.
#include <quarn/compiler.h>
#include <quarn/ext3_fs.h>
#include <quarn/fs.h>
#include <quarn/mutex.h>
#include <quarn/percpu_counter.h>
#include <quarn/rbtree.h>
#include <quarn/rwsem.h>
#include <quarn/spinlock.h>
#include <quarn/types.h>

struct buffer_head;
struct seq_file;
struct kstatfs;

constexpr u16 EXT2_SUPER_MAGIC = 0xEF53;
constexpr unsigned EXT2_MIN_BLOCK_SIZE = 1024;
constexpr unsigned long EXT2_ROOT_INO = 2;
constexpr unsigned long EXT2_GOOD_OLD_FIRST_INO = 11;
constexpr unsigned EXT2_GOOD_OLD_INODE_SIZE = 128;
constexpr int EXT2_NDIR_BLOCKS = 12, EXT2_IND_BLOCK = 12, EXT2_DIND_BLOCK = 13, EXT2_TIND_BLOCK = 14;
constexpr int EXT2_N_BLOCKS = 15;
constexpr unsigned EXT2_NAME_LEN = 255;

// Option bits of ext2_mount_info::s_mount_opt.
constexpr unsigned long opt_check = 0x1;
constexpr unsigned long opt_oldalloc = 0x2;
constexpr unsigned long opt_grpid = 0x4;
constexpr unsigned long opt_debug = 0x8;
constexpr unsigned long opt_errors_cont = 0x10;
constexpr unsigned long opt_errors_ro = 0x20;
constexpr unsigned long opt_errors_panic = 0x40;
constexpr unsigned long opt_minix_df = 0x80;
constexpr unsigned long opt_nobh = 0x100;
constexpr unsigned long opt_no_uid32 = 0x200;
constexpr unsigned long opt_xattr_user = 0x4000;
constexpr unsigned long opt_reservation = 0x80000;
constexpr struct ext3_shared_option_bits EXT2_SHARED_OPTION_BITS = {
	.minix_df = opt_minix_df,
	.grpid = opt_grpid,
	.check = opt_check,
	.debug = opt_debug,
	.oldalloc = opt_oldalloc,
	.xattr_user = opt_xattr_user,
	.no_uid32 = opt_no_uid32,
	.nobh = opt_nobh,
	.errors_cont = opt_errors_cont,
	.errors_ro = opt_errors_ro,
	.errors_panic = opt_errors_panic,
};

// The superblock's default mount options and error behaviour.
constexpr u32 EXT2_DEFM_DEBUG = 0x1, EXT2_DEFM_BSDGROUPS = 0x2, EXT2_DEFM_XATTR_USER = 0x4, EXT2_DEFM_UID16 = 0x10;
constexpr unsigned EXT2_ERRORS_CONTINUE = 1, EXT2_ERRORS_PANIC = 3;

// State bits of the disk and of s_mount_state.
constexpr u16 EXT2_VALID_FS = 0x1, EXT2_ERROR_FS = 0x2;

constexpr u32 EXT2_FEATURE_COMPAT_HAS_JOURNAL = 0x4;
constexpr u32 EXT2_FEATURE_INCOMPAT_FILETYPE = 0x2, EXT2_FEATURE_INCOMPAT_META_BG = 0x10;
constexpr u32 EXT2_FEATURE_INCOMPAT_SUPP = EXT2_FEATURE_INCOMPAT_FILETYPE | EXT2_FEATURE_INCOMPAT_META_BG;
constexpr u32 EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER = 0x1, EXT2_FEATURE_RO_COMPAT_LARGE_FILE = 0x2;
constexpr u32 EXT2_FEATURE_RO_COMPAT_SUPP = 0x7;

// A file's reservation window: blocks [rsv_start, rsv_end] kept for its
// next allocations; rsv_end 0 is no window. Windows of a mount never
// overlap and lie in its tree ordered by start.
struct ext2_reserve_window_node {
	struct rb_node rsv_node;
	u32 rsv_goal_size; // 0: no windows for this file
	u32 rsv_alloc_hit;
	unsigned long rsv_start;
	unsigned long rsv_end;
};

// Of a mount.
struct ext2_mount_info {
	unsigned long s_frag_size;
	unsigned long s_frags_per_block;
	unsigned long s_inodes_per_block;
	unsigned long s_frags_per_group;
	unsigned long s_blocks_per_group;
	unsigned long s_inodes_per_group;
	unsigned long s_itb_per_group;
	unsigned long s_gdb_count;
	unsigned long s_desc_per_block;
	unsigned long s_groups_count;
	unsigned long s_overhead_last;
	unsigned long s_blocks_last;
	struct buffer_head *s_sbh;
	struct ext3_disk_super *s_es; // inside s_sbh: every later superblock access
	struct buffer_head **s_group_desc;
	unsigned long s_mount_opt;
	unsigned long s_sb_block; // in 1 KiB units
	u32 s_resuid;
	u32 s_resgid;
	u16 s_mount_state;
	int s_addr_per_block_bits;
	int s_desc_per_block_bits;
	int s_inode_size;
	int s_first_ino;
	spinlock_t s_next_gen_lock;
	u32 s_next_generation;
	u8 *s_debts;
	struct percpu_counter s_freeblocks_counter;
	struct percpu_counter s_freeinodes_counter;
	struct percpu_counter s_dirs_counter;
	bool s_counters_ready;
	// Lock of group g: g % 128. Guards its descriptor counters. Each on
	// a cache line of its own: allocators in different groups run apart.
	struct blockgroup_lock {
		struct alignas(128) {
			spinlock_t lock;
		} locks[128];
	} s_blockgroup_lock;
	// Guards the tree and every window's start and end.
	spinlock_t s_rsv_window_lock;
	struct rb_root s_rsv_window_root;
	struct ext2_reserve_window_node s_rsv_window_head;
};

static inline spinlock_t *ext2_group_lock(struct ext2_mount_info *sbi, unsigned long group)
{
	return &sbi->s_blockgroup_lock.locks[group % 128].lock;
}

// Of a regular file, from its first block mapping: the reservation goal
// the control commands set, and the last allocation for the next goal.
struct ext2_block_alloc_info {
	struct ext2_reserve_window_node rsv_window_node;
	u32 last_alloc_logical_block;
	unsigned long last_alloc_physical_block;
};
constexpr u32 EXT2_DEFAULT_RESERVE_BLOCKS = 8, EXT2_MAX_RESERVE_BLOCKS = 1027;
void ext2_init_block_alloc_info(struct inode *inode);

// In core, around the VFS inode.
struct ext2_incore_inode {
	u32 i_data[EXT2_N_BLOCKS];
	u32 i_flags;
	u32 i_faddr;
	u8 i_frag_no;
	u8 i_frag_size;
	u16 i_state;
	u32 i_file_acl;
	u32 i_dir_acl;
	u32 i_dtime;
	u32 i_block_group;
	u32 i_dir_start_lookup;
	void *i_block_alloc_info;
	struct rwsem xattr_sem;
	rwlock_t i_meta_lock;
	struct mutex truncate_mutex;
	struct inode vfs_inode;
};

static inline struct ext2_mount_info *EXT2_SB(struct super_block *sb)
{
	return (struct ext2_mount_info *)sb->s_fs_info;
}
static inline struct ext2_incore_inode *EXT2_I(struct inode *inode)
{
	return container_of(inode, struct ext2_incore_inode, vfs_inode);
}

EXTERN_C_BEGIN
// options.cpp
// The superblock location a leading "sb=N" names (1 KiB units), taken off
// the string; 1 without one or when N is not followed by "," or the end.
unsigned long ext2_get_sb_location(char **data);
// 1 when every option was understood, else 0; applied to the record.
int ext2_parse_options(char *options, struct ext2_mount_info *sbi);
// The options that differ from the superblock's defaults, as the mount
// table shows them.
void ext2_list_options(struct seq_file *m, const struct ext2_mount_info *sbi);
// Largest file for block-size bits.
loff_t ext2_max_size(int bits);

// super.cpp
extern const struct super_operations ext2_sops;
extern const struct export_operations ext2_export_ops;
// The inode a file handle names: -ESTALE for a number no file can have or
// a generation (when given) the inode no longer has.
struct inode *ext2_nfs_get_inode(struct super_block *sb, u64 ino, u32 generation);
void ext2_error(struct super_block *sb, const char *function, const char *fmt, ...) __printf(3, 4);
void ext2_warning(struct super_block *sb, const char *function, const char *fmt, ...) __printf(3, 4);
void ext2_update_dynamic_rev(struct super_block *sb);
void ext2_write_super(struct super_block *sb);
struct ext3_disk_group *ext2_get_group_desc(struct super_block *sb, unsigned long group, struct buffer_head **bh);
int ext2_bg_has_super(struct super_block *sb, unsigned long group);
unsigned long ext2_bg_num_gdb(struct super_block *sb, unsigned long group);
unsigned long ext2_count_free_blocks(struct super_block *sb);
unsigned long ext2_count_free_inodes(struct super_block *sb);
unsigned long ext2_count_dirs(struct super_block *sb);
// First block of a run of 1 to *count new blocks near goal (*count becomes
// the run's length), or 0 with *errp set.
unsigned long ext2_new_blocks(struct inode *inode, unsigned long goal, unsigned long *count, int *errp);
unsigned long ext2_new_block(struct inode *inode, unsigned long goal, int *errp);
void ext2_free_blocks(struct inode *inode, unsigned long block, unsigned long count);
void ext2_discard_reservation(struct inode *inode);
void ext2_rsv_window_add(struct super_block *sb, struct ext2_reserve_window_node *rsv);
// ialloc.cpp
struct inode *ext2_new_inode(struct inode *dir, int mode);
void ext2_free_inode(struct inode *inode);

// inode.cpp
// The slots leading to file block i_block: depth 1 to 4, or 0 (with a
// warning) for one the map cannot address.
int ext2_block_to_path(struct inode *inode, long i_block, int offsets[4], int *boundary);
struct inode *ext2_iget(struct super_block *sb, unsigned long ino);
int ext2_write_inode(struct inode *inode, int wait);
void ext2_delete_inode(struct inode *inode);
int ext2_get_block(struct inode *inode, u64 iblock, struct buffer_head *bh_result, int create);
void ext2_set_inode_flags(struct inode *inode);
void ext2_get_inode_flags(struct ext2_incore_inode *ei);
void ext2_truncate(struct inode *inode);
int ext2_setattr(struct dentry *dentry, struct iattr *iattr);
int ext2_sync_inode(struct inode *inode);
// The operation tables a new or read inode of each type takes.
void ext2_set_file_ops(struct inode *inode);
void ext2_set_dir_ops(struct inode *inode);
void ext2_set_symlink_ops(struct inode *inode, bool fast);
extern const struct file_operations ext2_file_operations;
extern const struct inode_operations ext2_file_inode_operations, ext2_fast_symlink_inode_operations,
	ext2_symlink_inode_operations, ext2_special_inode_operations;

// xattr.cpp
struct xattr_handler;
extern const struct xattr_handler *ext2_xattr_handlers[];
struct mb_cache;
extern struct mb_cache *ext2_xattr_cache;
int ext2_xattr_get(struct inode *inode, int index, const char *name, void *buffer, size_t size);
int ext2_xattr_set(struct inode *inode, int index, const char *name, const void *value, size_t len, int flags);
ssize_t ext2_xattr_list(struct dentry *dentry, char *buffer, size_t size);
void ext2_xattr_delete_inode(struct inode *inode);
void ext2_xattr_put_super(struct super_block *sb);
// ioctl.cpp
long ext2_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
long ext2_compat_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);

// dir.cpp, namei.cpp
extern const struct file_operations ext2_dir_operations;
extern const struct inode_operations ext2_dir_inode_operations;
unsigned long ext2_inode_by_name(struct inode *dir, struct dentry *dentry);
struct page;
struct ext3_dir_entry *ext2_find_entry_by_name(struct inode *dir, const struct qstr *name, struct page **page);
void ext2_put_page(struct page *page);
struct ext3_dir_entry *ext2_dotdot(struct inode *dir, struct page **page);
void ext2_set_link(struct inode *dir, struct ext3_dir_entry *de, struct page *page, struct inode *inode);
int ext2_add_link(struct dentry *dentry, struct inode *inode);
int ext2_delete_entry(struct ext3_dir_entry *de, struct page *page);
int ext2_make_empty(struct inode *inode, struct inode *parent);
int ext2_empty_dir(struct inode *inode);
// A dentry of the directory child's ".." names, anonymous when none is
// cached: -ENOENT without "..".
struct dentry *ext2_get_parent(struct dentry *child);
EXTERN_C_END
