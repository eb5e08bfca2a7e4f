/*
 * Declares the two file system types, the inode calls and operation tables of ramfs, and the
 * start-up calls, whose int results draw a compiler warning when a caller ignores them.
 */
#pragma once
// ramfs and rootfs.
#include <quarn/super.h>

#define RAMFS_MAGIC 0x858458f6

EXTERN_C_BEGIN
extern struct file_system_type ramfs_fs_type;
extern struct file_system_type rootfs_fs_type;
// Both operation tables are const, unlike the two types above, so no per-mount or per-file state
// can live in them.
extern const struct file_operations ramfs_file_operations;
extern const struct inode_operations ramfs_file_inode_operations;

struct inode *ramfs_get_inode(struct super_block *sb, int mode, u32 dev);
int ramfs_fill_super(struct super_block *sb, void *data, int silent);
int ramfs_mknod(struct inode *dir, struct dentry *dentry, int mode, u32 dev);
int ramfs_create(struct inode *dir, struct dentry *dentry, int mode, struct nameidata *nd);
int ramfs_mkdir(struct inode *dir, struct dentry *dentry, int mode);
int ramfs_symlink(struct inode *dir, struct dentry *dentry, const char *symname);
[[nodiscard]] int ramfs_init(void);
void ramfs_exit(void);
// Called by the mount start-up before the first mount.
[[nodiscard]] int rootfs_init(void);
EXTERN_C_END
