#pragma once
// The sysfs filesystem, as the rest of the kernel starts it.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
[[nodiscard]] int sysfs_init(void);
EXTERN_C_END
