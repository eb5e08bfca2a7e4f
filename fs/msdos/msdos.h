#pragma once
// The msdos type's name rule, apart for tests.
#include <quarn/fat_fs.h>

EXTERN_C_BEGIN
// The 11-byte form of a user name under opts: 0 or -EINVAL.
int msdos_format_name(const unsigned char *name, int len, unsigned char *res, const struct fat_mount_settings *opts);
EXTERN_C_END
