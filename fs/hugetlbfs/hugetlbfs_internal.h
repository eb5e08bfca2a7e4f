#pragma once
// hugetlbfs: what the mount option parser fills.
#include <quarn/hugetlb.h>

struct hugetlbfs_config {
	long nr_blocks; // -1: no limit
	long nr_inodes; // -1: no limit
	u32 uid, gid;
	unsigned int mode;
	struct hstate *hstate;
};

EXTERN_C_BEGIN
// Fills what the options name; 0, or -EINVAL with the reason printed.
[[nodiscard]] int hugetlbfs_parse_options(char *options, struct hugetlbfs_config *config);
EXTERN_C_END
