// tmpfs: files that live in memory, and the unlinked files behind shared
// anonymous mappings.
#pragma once
#include <quarn/fs.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>

#define TMPFS_MAGIC 0x01021994
// Swap entries kept in the inode itself.
#define SHMEM_NR_DIRECT 16
// 16 direct + 256 x 512 singly + 256 x 512 x 512 doubly indirect.
#define SHMEM_MAX_INDEX 0x4020010ul
#define SHMEM_MAX_BYTES 0x4020010000ll
#define SHMEM_SYMLINK_INLINE 208

// Inode flags.
#define SHMEM_PAGEIN 0x1ul
#define SHMEM_TRUNCATE 0x2ul
#define SHMEM_LOCKED 0x2000ul
#define SHMEM_ACCOUNTED 0x100000ul // VM_ACCOUNT: the whole size is charged

struct shmem_inode {
	spinlock_t lock; // "&info->lock"
	union {
		struct {
			unsigned long flags;
			unsigned long alloced; // pages allocated and not given back
			unsigned long swapped; // swap entries in the index
			unsigned long next_index; // one past the highest index with a slot
			struct page *indirect; // top index page
			u64 direct[SHMEM_NR_DIRECT];
			struct list_head swap_link;
		};
		// A short symlink target lives here instead.
		char symlink[SHMEM_SYMLINK_INLINE];
	};
	struct inode vfs_inode;
};
static_assert(sizeof(((struct shmem_inode *)nullptr)->symlink) >= SHMEM_SYMLINK_INLINE);

struct shmem_sb_limits {
	unsigned long max_blocks; // 0: unlimited
	unsigned long free_blocks;
	unsigned long max_inodes; // 0: unlimited
	unsigned long free_inodes;
	spinlock_t stat_lock; // "&sbinfo->stat_lock"
	u32 uid, gid;
	unsigned int mode;
	void *policy; // always empty
};

static inline struct shmem_inode *SHMEM_I(struct inode *inode)
{
	return container_of(inode, struct shmem_inode, vfs_inode);
}

struct vm_area_struct;
struct user_struct;

EXTERN_C_BEGIN
extern struct vfsmount *shmem_internal_mount; // or an error pointer
// 0, or 1 with the reason logged.
[[nodiscard]] int shmem_parse_mount_options(char *options, struct shmem_sb_limits *sbinfo, int remount);
// Takes a remount's new limits when what is in use fits them; under stat_lock.
[[nodiscard]] int shmem_limits_change(struct shmem_sb_limits *sbinfo, const struct shmem_sb_limits *config);
struct file *shmem_create_file(const char *name, long long size, unsigned long flags);
int shmem_lock_file(struct file *file, int lock, struct user_struct *user);
int shmem_zero_mapping_setup(struct vm_area_struct *vma);
// The export operations' entries (handles of type 1, three words).
int shmem_encode_handle(struct dentry *dentry, u32 *fh, int *len, int connectable);
struct dentry *shmem_handle_to_dentry(struct super_block *sb, u32 *fh, int len, int type);
struct dentry *shmem_handle_parent(struct dentry *child);
int shmem_handle_matches(struct inode *inode, void *data);
EXTERN_C_END
