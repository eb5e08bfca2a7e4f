#pragma once
// The architecture's own debugfs directory, "x86" at the debugfs root.
#include <quarn/compiler.h>

struct dentry;

EXTERN_C_BEGIN
// Null until the directory is made (or when making it failed).
extern struct dentry *arch_debugfs_dir;
EXTERN_C_END
