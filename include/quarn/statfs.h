#pragma once
// A filesystem's statistics as statfs reports them.
#include <quarn/types.h>

struct kstatfs {
	long f_type; // the filesystem's magic
	long f_bsize;
	u64 f_blocks, f_bfree, f_bavail;
	u64 f_files, f_ffree;
	struct {
		int val[2];
	} f_fsid;
	long f_namelen;
	long f_frsize;
	long f_spare[5];
};
// Copied out whole by statfs and fstatfs.
static_assert(sizeof(struct kstatfs) == 120);
static_assert(__builtin_offsetof(struct kstatfs, f_fsid) == 56 && __builtin_offsetof(struct kstatfs, f_namelen) == 64);
static_assert(__builtin_offsetof(struct kstatfs, f_frsize) == 72 && __builtin_offsetof(struct kstatfs, f_spare) == 80);
