#pragma once
// debugfs: one in-memory instance in which kernel code publishes files
// for debugging, one call per file. Every creator returns the new entry
// or null; every entry holds a pin that keeps the instance mounted.
#include <quarn/compiler.h>
#include <quarn/types.h>

struct dentry;
struct file_operations;

struct debugfs_blob_wrapper {
	void *data;
	unsigned long size;
};

#define DEBUGFS_MAGIC 0x64626720

EXTERN_C_BEGIN
struct dentry *debugfs_create_file(const char *name, u16 mode, struct dentry *parent, void *data,
				   const struct file_operations *fops);
struct dentry *debugfs_create_dir(const char *name, struct dentry *parent);
struct dentry *debugfs_create_symlink(const char *name, struct dentry *parent, const char *target);
void debugfs_remove(struct dentry *dentry);
void debugfs_remove_recursive(struct dentry *dentry);
struct dentry *debugfs_rename(struct dentry *old_dir, struct dentry *old_dentry, struct dentry *new_dir,
			      const char *new_name);

struct dentry *debugfs_create_u8(const char *name, u16 mode, struct dentry *parent, u8 *value);
struct dentry *debugfs_create_u16(const char *name, u16 mode, struct dentry *parent, u16 *value);
struct dentry *debugfs_create_u32(const char *name, u16 mode, struct dentry *parent, u32 *value);
struct dentry *debugfs_create_u64(const char *name, u16 mode, struct dentry *parent, u64 *value);
struct dentry *debugfs_create_x8(const char *name, u16 mode, struct dentry *parent, u8 *value);
struct dentry *debugfs_create_x16(const char *name, u16 mode, struct dentry *parent, u16 *value);
struct dentry *debugfs_create_x32(const char *name, u16 mode, struct dentry *parent, u32 *value);
struct dentry *debugfs_create_bool(const char *name, u16 mode, struct dentry *parent, u32 *value);
struct dentry *debugfs_create_blob(const char *name, u16 mode, struct dentry *parent,
				   struct debugfs_blob_wrapper *blob);
EXTERN_C_END
