#pragma once
// What the ext3 files share besides the on-disk format.
#include <quarn/ext3_fs.h>
#include <quarn/fs.h>
#include <quarn/list.h>

struct journal_handle;

// Mount state bits (ext3_fs_info::s_state_bits) and the disk state.
constexpr unsigned long EXT3_VALID_FS = 0x1, EXT3_ERROR_FS = 0x2, EXT3_ORPHAN_FS = 0x4;
constexpr short EXT3_DFL_MAX_MNT_COUNT = 20;

// Inode state bits (ext3_incore_inode::i_state).
constexpr unsigned long EXT3_STATE_NEW = 0x2, EXT3_STATE_XATTR = 0x4;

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
	struct list_head i_orphan;
	void *i_block_alloc_info;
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
struct inode *ext3_load_inode(struct super_block *sb, unsigned long ino);
int ext3_reserve_inode_write(struct journal_handle *handle, struct inode *inode, struct ext3_iloc *iloc);
int ext3_do_update_inode(struct journal_handle *handle, struct inode *inode, struct ext3_iloc *iloc);
int ext3_mark_inode_changed(struct journal_handle *handle, struct inode *inode);
void ext3_flags_to_vfs(struct inode *inode);
void ext3_flags_from_vfs(struct inode *inode);
void ext3_dirty_inode(struct inode *inode);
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

// Interim forms (not_yet.cpp).
extern const struct inode_operations ext3_dir_ops;
int ext3_group_extend(struct super_block *sb, struct ext3_disk_super *es, u32 n_blocks_count);
EXTERN_C_END
