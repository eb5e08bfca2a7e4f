#pragma once
// How a filesystem names its files by handle and finds them again.
#include <quarn/types.h>

struct dentry;
struct super_block;

struct export_operations {
	// Fills up to *max_len words, sets *max_len to the count used and
	// returns the handle's type, or 255 when *max_len is too small.
	int (*encode_fh)(struct dentry *dentry, u32 *fh, int *max_len, int connectable);
	// A dentry of the file the handle names, null or an error pointer.
	struct dentry *(*fh_to_dentry)(struct super_block *sb, u32 *fh, int fh_len, int fh_type);
	struct dentry *(*fh_to_parent)(struct super_block *sb, u32 *fh, int fh_len, int fh_type);
	struct dentry *(*get_parent)(struct dentry *child);
};
