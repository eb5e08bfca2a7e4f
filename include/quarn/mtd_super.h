#pragma once
// Mounting a filesystem that lives on a flash device rather than a disk.
#include <quarn/super.h>

// Flash devices seen as block devices have this major; the minor is the
// device's index.
#define MTD_BLOCK_MAJOR 31

EXTERN_C_BEGIN
// dev_name is "mtd:NAME", "mtdN" or a path to a major-31 block device.
// 0 with the instance in mnt, or a negative error with nothing held.
[[nodiscard]] int get_sb_mtd(struct file_system_type *type, int flags, const char *dev_name, void *data,
			     fill_super_t fill, struct vfsmount *mnt);
void kill_mtd_super(struct super_block *sb);
EXTERN_C_END
