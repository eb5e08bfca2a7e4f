#pragma once
// What the debugfs files share with its inode code.
#include <quarn/fs.h>

EXTERN_C_BEGIN
extern struct file_system_type debugfs_fs_type;
extern const struct file_operations debugfs_file_operations;
EXTERN_C_END
