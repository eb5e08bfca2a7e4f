#pragma once
// What the ext3 files share besides the on-disk format.
#include <quarn/ext3_fs.h>
#include <quarn/ext3_resize_abi.h>
#include <quarn/fs.h>
#include <quarn/list.h>
#include <quarn/mutex.h>
#include <quarn/rbtree.h>
#include <quarn/rwsem.h>

struct journal_handle;

// A reservation window: blocks a regular file's allocations come from and
// others' avoid. Empty when last is 0.
struct ext3_window {
	struct rb_node node;
	u32 goal_size;
	u32 hits;
	u64 first, last;
};
struct ext3_alloc_info {
	struct ext3_window win;
	u32 last_logical;
	u64 last_physical; // 0: none yet
};
constexpr u32 EXT3_DEFAULT_WINDOW = 8, EXT3_MAX_WINDOW = 1027;

// Mount state bits (ext3_fs_info::s_state_bits) and the disk state.
constexpr unsigned long EXT3_VALID_FS = 0x1, EXT3_ERROR_FS = 0x2, EXT3_ORPHAN_FS = 0x4;
constexpr short EXT3_DFL_MAX_MNT_COUNT = 20;

// Inode state bits (ext3_incore_inode::i_state).
constexpr unsigned long EXT3_STATE_NEW = 0x2, EXT3_STATE_XATTR = 0x4;

// Where the last hashed look-up that found nothing saw room for its name
// in the leaf the name hashes to: the insertion that follows under the
// same directory lock starts there instead of scanning the leaf again.
struct ext3_dx_hint {
	u64 version; // the directory's i_version when it was taken
	u32 hash, block, offset, name_len;
	bool valid;
};

// The entry the last hashed look-up found and the one before it in its
// block, for the deletion that follows: no second walk to find it.
struct ext3_found_hint {
	u64 version; // the directory's i_version when it was taken
	u64 blocknr;
	u32 offset, prev; // prev: the block size for the block's first entry
	bool valid;
};

// ext3's bit of buffer_head::state, past the journal's: every entry of
// this directory block passed the entry checks since the block was read.
constexpr int BH_DirChecked = 24;

struct ext3_incore_inode {
	u32 i_data[EXT3_N_BLOCKS];
	u32 i_flags;
	u32 i_file_acl;
	u32 i_dir_acl;
	u32 i_dtime;
	u32 i_block_group;
	unsigned long i_state;
	u16 i_extra_isize;
	loff_t i_disksize;
	u32 i_dir_start_lookup;
	struct ext3_dx_hint i_dx_hint;
	struct ext3_found_hint i_found_hint;
	// The handle of the buffered write in progress (under i_mutex): the
	// block map and size changes made under it update the inode once, at
	// the write's end; i_write_changed says one is due.
	struct journal_handle *i_write_handle;
	bool i_write_changed;
	struct list_head i_orphan;
	struct ext3_alloc_info *i_block_alloc_info;
	struct mutex truncate_mutex; // allocation and truncation of the block map
	struct rwsem xattr_sem;      // readers get and list attributes, the writer sets
	struct inode vfs_inode;
};

static inline struct ext3_incore_inode *EXT3_I(struct inode *inode)
{
	return container_of(inode, struct ext3_incore_inode, vfs_inode);
}

// Where an inode's record lies.
struct ext3_iloc {
	struct buffer_head *bh;
	unsigned long offset;
	unsigned long block_group;
};

EXTERN_C_BEGIN
extern const struct super_operations ext3_sops;
int ext3_get_inode_loc(struct inode *inode, struct ext3_iloc *iloc, int in_mem);
int ext3_locate_inode(struct inode *inode, struct ext3_iloc *iloc);
struct inode *ext3_load_inode(struct super_block *sb, unsigned long ino);
// The inode a file handle names: -ESTALE for a number no file can have or
// a generation (when given) the inode no longer has.
struct inode *ext3_export_get_inode(struct super_block *sb, u64 ino, u32 generation);
int ext3_reserve_inode_write(struct journal_handle *handle, struct inode *inode, struct ext3_iloc *iloc);
int ext3_do_update_inode(struct journal_handle *handle, struct inode *inode, struct ext3_iloc *iloc);
int ext3_mark_inode_changed(struct journal_handle *handle, struct inode *inode);
void ext3_flags_to_vfs(struct inode *inode);
void ext3_flags_from_vfs(struct inode *inode);
void ext3_dirty_inode(struct inode *inode);
// Notes a change of the inode to be written at the end of the buffered
// write whose handle this is; false (nothing noted) under another handle.
bool ext3_defer_inode_mark(struct journal_handle *handle, struct inode *inode);
int ext3_flush_inode(struct inode *inode, int wait);
void ext3_delete_inode(struct inode *inode);
void ext3_clear_inode(struct inode *inode);
// Maps logical block iblock of inode; only existing blocks (no allocation).
int ext3_get_block(struct inode *inode, u64 iblock, struct buffer_head *bh_result, int create);
int ext3_force_commit(struct super_block *sb);
struct journal_handle *ext3_journal_start_sb(struct super_block *sb, int nblocks);
int ext3_journal_end(const char *where, struct journal_handle *handle);

void ext3_report_error(struct super_block *sb, const char *function, const char *fmt, ...) __printf(3, 4);
void ext3_report_abort(struct super_block *sb, const char *function, const char *fmt, ...) __printf(3, 4);
void ext3_report_errno(struct super_block *sb, const char *function, int err);
void ext3_apply_error_policy(struct super_block *sb);
void ext3_update_dynamic_rev(struct super_block *sb);
struct jbd_journal *ext3_open_inode_journal(struct super_block *sb, unsigned long inum);

// Block and inode allocation.
struct ext3_disk_group *ext3_get_group_desc(struct super_block *sb, unsigned long group, struct buffer_head **bh);
unsigned long ext3_sum_free_blocks(struct super_block *sb);
unsigned long ext3_sum_free_inodes(struct super_block *sb);
unsigned long ext3_sum_dirs(struct super_block *sb);
struct buffer_head *read_block_bitmap(struct super_block *sb, unsigned long group);
struct buffer_head *read_inode_bitmap(struct super_block *sb, unsigned long group);
void ext3_alloc_info_init(struct inode *inode);
void ext3_window_discard(struct inode *inode);
void ext3_discard_reservation(struct inode *inode);
u64 ext3_new_blocks(struct journal_handle *handle, struct inode *inode, u64 goal, unsigned long *count, int *errp);
u64 ext3_new_one_block(struct journal_handle *handle, struct inode *inode, u64 goal, int *errp);
void ext3_free_blocks(struct journal_handle *handle, struct inode *inode, u64 block, unsigned long count);
void ext3_free_blocks_sb(struct journal_handle *handle, struct super_block *sb, u64 block, unsigned long count,
			 unsigned long *freed);
bool ext3_may_allocate(struct ext3_fs_info *sbi);
bool ext3_retry_after_commit(struct super_block *sb, int *retries);
void ext3_window_map_dump(struct rb_root *root, int verbose, const char *fn);
struct inode *ext3_new_inode(struct journal_handle *handle, struct inode *dir, int mode);
void ext3_free_inode(struct journal_handle *handle, struct inode *inode);
struct inode *ext3_orphan_get(struct super_block *sb, unsigned long ino);
// Journal wrappers that report failures under the caller's name.
void ext3_abort_handle(const char *caller, const char *err_fn, struct buffer_head *bh, struct journal_handle *handle,
		       int err);
int __ext3_journal_get_write_access(const char *where, struct journal_handle *handle, struct buffer_head *bh);
int __ext3_journal_get_undo_access(const char *where, struct journal_handle *handle, struct buffer_head *bh);
int __ext3_journal_get_create_access(const char *where, struct journal_handle *handle, struct buffer_head *bh);
int __ext3_journal_dirty_metadata(const char *where, struct journal_handle *handle, struct buffer_head *bh);
int __ext3_journal_forget(const char *where, struct journal_handle *handle, struct buffer_head *bh);
int __ext3_journal_revoke(const char *where, struct journal_handle *handle, u64 blocknr, struct buffer_head *bh);

// Block mapping.
int ext3_read_branch_depth(struct inode *inode, int depth, const int *offsets);
int ext3_map_block_run(struct journal_handle *handle, struct inode *inode, u64 iblock, unsigned long maxblocks,
		       struct buffer_head *bh_result, int create, int extend_disksize);
struct buffer_head *ext3_getblk(struct journal_handle *handle, struct inode *inode, long block, int create, int *errp);
struct buffer_head *ext3_read_block(struct journal_handle *handle, struct inode *inode, long block, int create,
				    int *errp);

// Inodes, files and names.
constexpr int EXT3_RESERVE_TRANS_BLOCKS = 12;
constexpr unsigned long EXT3_STATE_JDATA = 0x1;
constexpr unsigned EXT3_LINK_MAX = 32000;
extern const struct inode_operations ext3_file_inode_ops, ext3_special_ops, ext3_inline_symlink_ops,
	ext3_page_symlink_ops;
extern const struct file_operations ext3_file_ops, ext3_dir_file_ops;
bool ext3_should_journal_data(struct inode *inode);
void ext3_choose_aops(struct inode *inode);
bool ext3_truncatable(struct inode *inode);
bool ext3_is_inline_symlink(struct inode *inode);
int ext3_truncate_credits(struct inode *inode);
void ext3_truncate(struct inode *inode);
int ext3_setattr(struct dentry *dentry, struct iattr *attr);
int ext3_journal_dirty_data(struct journal_handle *handle, struct buffer_head *bh);
int ext3_orphan_add(struct journal_handle *handle, struct inode *inode);
int ext3_orphan_del(struct journal_handle *handle, struct inode *inode);
void ext3_orphan_cleanup(struct super_block *sb, struct ext3_disk_super *es);
int ext3_file_fsync(struct file *file, struct dentry *dentry, int datasync);
long ext3_ioctl_entry(struct file *file, unsigned int cmd, unsigned long arg);
long ext3_ioctl32(struct file *file, unsigned int cmd, unsigned long arg);
int ext3_change_inode_journal_flag(struct inode *inode, int val);
unsigned char ext3_dtype(struct super_block *sb, unsigned char type);
// The hash an index's (or the superblock's) version means on this
// filesystem: the unsigned variant where its flags ask for one; -1 for a
// version the hashes do not know.
static inline int ext3_dir_hash_version(struct super_block *sb, int disk_version)
{
	if (disk_version < EXT3_HASH_LEGACY || disk_version > EXT3_HASH_TEA)
		return -1;
	return disk_version + EXT3_SB(sb)->s_hash_unsigned;
}
static inline u32 ext3_next_orphan(struct inode *inode) { return EXT3_I(inode)->i_dtime; }
static inline bool is_handle_aborted(const struct journal_handle *handle);
static inline bool ext3_inode_sync(struct inode *inode)
{
	return (inode->i_sb->s_flags & 0x10) || (inode->i_flags & 0x1);
}
static inline bool ext3_dir_sync(struct inode *dir)
{
	return (dir->i_sb->s_flags & (0x10 | 0x80)) || (dir->i_flags & (0x1 | 0x40));
}
bool ext3_dir_entry_ok(const char *function, struct inode *dir, struct ext3_dir_entry *de, struct buffer_head *bh,
		       unsigned long offset);
struct buffer_head *ext3_find_entry(struct inode *dir, const char *name, int namelen,
				    struct ext3_dir_entry **res_dir);
// Hash-order listing: the name tree of an open directory (dir.cpp) and its filling.
int ext3_name_tree_insert(struct file *dir_file, u32 hash, u32 minor_hash, struct ext3_dir_entry *de);
int ext3_name_tree_fill(struct file *dir_file, u32 start_hash, u32 start_minor_hash, u32 *next_hash);
// Extended attributes.
struct xattr_handler;
struct mb_cache;
extern struct mb_cache *ext3_xattr_cache;
extern const struct xattr_handler *ext3_xattr_handlers[];
int ext3_xattr_get(struct inode *inode, int name_index, const char *name, void *buffer, size_t buffer_size);
ssize_t ext3_xattr_list(struct dentry *dentry, char *buffer, size_t buffer_size);
int ext3_xattr_set(struct inode *inode, int name_index, const char *name, const void *value, size_t value_len,
		   int flags);
int ext3_xattr_set_handle(struct journal_handle *handle, struct inode *inode, int name_index, const char *name,
			  const void *value, size_t value_len, int flags);
void ext3_xattr_delete_inode(struct journal_handle *handle, struct inode *inode);
void ext3_xattr_put_super(struct super_block *sb);

// The group-add record of the control command.
// The add-group command's record, then what the checks compute.
struct ext3_new_group_data {
	u32 group;
	u32 block_bitmap;
	u32 inode_bitmap;
	u32 inode_table;
	u32 blocks_count;
	u16 reserved_blocks;
	u16 unused;
	u32 free_blocks_count;
};
static_assert(__builtin_offsetof(struct ext3_new_group_data, free_blocks_count) ==
	      sizeof(struct ext3_new_group_input));
int ext3_ioctl(struct inode *inode, struct file *filp, unsigned int cmd, unsigned long arg);
int ext3_group_add(struct super_block *sb, struct ext3_new_group_data *input);

extern const struct inode_operations ext3_dir_ops;
// A dentry of the directory child's ".." names, anonymous when none is
// cached: -ENOENT without "..", -EIO for a number no inode has.
struct dentry *ext3_get_parent(struct dentry *child);
extern const struct export_operations ext3_export_ops;
int ext3_group_extend(struct super_block *sb, struct ext3_disk_super *es, u32 n_blocks_count);
// Growth arithmetic (resize_layout.cpp): the next group holding backups
// (counters start at 1, 5 and 7), a bitmap's used tail, and the checks of
// a new group, each refusal warned; readable tells whether a block reads.
unsigned long ext3_next_backup_group(const struct ext3_fs_info *sbi, unsigned *three, unsigned *five,
				     unsigned *seven);
void ext3_mark_bitmap_tail(unsigned start, unsigned end, char *bitmap);
int ext3_verify_group_input(struct super_block *sb, struct ext3_new_group_data *input,
			    bool (*readable)(struct super_block *sb, u64 block));
EXTERN_C_END

#include <quarn/buffer_head.h>
#include <quarn/jbd.h>
static inline bool buffer_jbd(const struct buffer_head *bh) { return buffer_state(bh, BH_JBD); }
static inline bool buffer_freed(const struct buffer_head *bh) { return buffer_state(bh, BH_Freed); }
static_assert(BH_DirChecked > BH_Unshadow && BH_DirChecked < 8 * (int)sizeof(unsigned long));
static inline bool buffer_dir_checked(const struct buffer_head *bh) { return buffer_state(bh, BH_DirChecked); }
static inline bool is_handle_aborted(const struct journal_handle *handle)
{
	return handle->h_aborted || !handle->h_transaction || is_journal_aborted(handle->h_transaction->t_journal);
}
