/*
 * Declares the node tree behind sysfs and the calls that change it. A sysfs_dirent is one
 * directory, attribute, binary attribute or link; its type bits in s_flags tell which union member
 * holds its data. Nodes are added and removed between sysfs_change_begin and sysfs_change_end,
 * which share a sysfs_change_ctx, and inodes are made from nodes through sysfs_dirent_inode. Two
 * counts are kept apart: s_count for references to the node, s_active for callers at work inside
 * it.
 */
#pragma once
// sysfs internals: the node tree that stands apart from the dentry and
// inode caches, which are built from it on demand and dropped freely.
#include <quarn/sysfs.h>
#include <quarn/atomic.h>
#include <quarn/fs.h>
#include <quarn/list.h>
#include <quarn/mutex.h>
#include <quarn/wait.h>
#include <asm/page.h>

struct sysfs_open_record;

struct sysfs_elem_dir {
	struct kobject *kobj;
	struct sysfs_dirent *children; // in increasing inode-number order
};
struct sysfs_elem_symlink {
	struct sysfs_dirent *target_sd; // counted
};
struct sysfs_elem_attr {
	struct attribute *attr;
	struct sysfs_open_record *open;
};
struct sysfs_elem_bin_attr {
	struct bin_attribute *bin_attr;
};

// Attributes kept with the node through saved_attributes, as the inode may be dropped at any time
// and built again.
struct sysfs_inode_attrs {
	u16 mode;
	u32 uid, gid;
	struct timespec atime, mtime, ctime;
};

struct sysfs_dirent {
	atomic_t s_count;
	atomic_t s_active; // callers inside; biased negative once removal began
	struct sysfs_dirent *s_parent;
	// The next sibling; once removed, the removal list; while being
	// deactivated, the remover's completion.
	struct sysfs_dirent *s_sibling;
	const char *s_name; // copied for directories and links
	// Pick the member by sysfs_type. A link's s_symlink.target_sd, for one, is filled in right
	// after sysfs_dirent_new and before the node is added.
	union {
		struct sysfs_elem_dir s_dir;
		struct sysfs_elem_symlink s_symlink;
		struct sysfs_elem_attr s_attr;
		struct sysfs_elem_bin_attr s_bin_attr;
	};
	unsigned int s_flags;
	unsigned int s_ino;
	u16 s_mode;
	struct sysfs_inode_attrs *saved_attributes;
};

// The lowest int. Added to a count of callers it makes the sum negative yet keeps the count: 3
// callers give -2147483645, and the sum is back at the bare bias when the last one leaves.
#define SD_DEACTIVATED_BIAS ((int)0x80000000)

// The low byte holds the type, one bit for each kind, so that a group such as SYSFS_COPY_NAME can
// be tested with one mask. Flags such as SYSFS_FLAG_REMOVED lie above it and leave sysfs_type
// unchanged.
#define SYSFS_TYPE_MASK 0x00ff
#define SYSFS_DIR 0x0001
#define SYSFS_KOBJ_ATTR 0x0002
#define SYSFS_KOBJ_BIN_ATTR 0x0004
#define SYSFS_KOBJ_LINK 0x0008
#define SYSFS_COPY_NAME (SYSFS_DIR | SYSFS_KOBJ_LINK)
#define SYSFS_FLAG_REMOVED 0x0200

static inline unsigned int sysfs_type(const struct sysfs_dirent *sd) { return sd->s_flags & SYSFS_TYPE_MASK; }

// One add/remove bracket.
struct sysfs_change_ctx {
	struct sysfs_dirent *parent_sd;
	struct inode *parent_inode; // cached inode of the parent, its mutex held
	int cnt;
	// Nodes taken out in this bracket, chained through s_sibling.
	struct sysfs_dirent *removed;
};

EXTERN_C_BEGIN
extern struct sysfs_dirent sysfs_root_node;
extern struct super_block *sysfs_sb;
extern struct vfsmount *sysfs_mount;
extern struct mutex sysfs_tree_mutex;
extern struct mutex sysfs_move_mutex;
extern spinlock_t sysfs_kobject_lock;
extern const struct file_operations sysfs_dir_operations;
extern const struct inode_operations sysfs_dir_inode_operations;
extern const struct file_operations sysfs_file_operations;
extern const struct file_operations sysfs_bin_operations;
extern const struct inode_operations sysfs_symlink_inode_operations;
extern const struct dentry_operations sysfs_dentry_ops;
extern const struct super_operations sysfs_super_ops;
extern struct backing_dev_info sysfs_backing_dev_info;
extern struct kmem_cache *sysfs_dir_cachep;

struct sysfs_dirent *sysfs_dirent_new(const char *name, u16 mode, int type);
struct sysfs_dirent *sysfs_dirent_get(struct sysfs_dirent *sd);
bool sysfs_active_get(struct sysfs_dirent *sd);
void sysfs_active_put(struct sysfs_dirent *sd);
bool sysfs_active_get_two(struct sysfs_dirent *sd);
void sysfs_active_put_two(struct sysfs_dirent *sd);
void sysfs_change_begin(struct sysfs_change_ctx *ctx, struct sysfs_dirent *parent_sd);
// The form without a warning, for callers that expect a name may be taken. On error the node stays
// the caller's, who must put it.
[[nodiscard]] int __sysfs_change_add(struct sysfs_change_ctx *ctx, struct sysfs_dirent *sd);
[[nodiscard]] int sysfs_change_add(struct sysfs_change_ctx *ctx, struct sysfs_dirent *sd);
void sysfs_change_remove(struct sysfs_change_ctx *ctx, struct sysfs_dirent *sd);
void sysfs_change_end(struct sysfs_change_ctx *ctx);
struct sysfs_dirent *sysfs_dirent_find(struct sysfs_dirent *parent_sd, const char *name);
// sysfs_fill_super calls this with sysfs_tree_mutex held and takes a null result as out of memory.
struct inode *sysfs_dirent_inode(struct super_block *sb, struct sysfs_dirent *sd);
void sysfs_inode_fill(struct inode *inode, struct sysfs_dirent *sd);
[[nodiscard]] int sysfs_setattr(struct dentry *dentry, struct iattr *iattr);
[[nodiscard]] int sysfs_add_file(struct sysfs_dirent *dir_sd, const struct attribute *attr, int type);
[[nodiscard]] int sysfs_add_file_mode(struct sysfs_dirent *dir_sd, const struct attribute *attr, int type,
				      u16 amode);
void sysfs_hash_and_remove(struct sysfs_dirent *dir_sd, const char *name);
EXTERN_C_END
