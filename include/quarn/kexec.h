#pragma once
// Starting a loaded kernel image in place of this one.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
// Does not return when an image is loaded; otherwise -EINVAL.
[[nodiscard]] int kernel_kexec(void);
EXTERN_C_END
