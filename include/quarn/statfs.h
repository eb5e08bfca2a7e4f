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
