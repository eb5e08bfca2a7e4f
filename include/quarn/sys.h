#pragma once
// The handler of every system-call slot without one of its own.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
[[nodiscard]] long sys_ni_syscall(void);
EXTERN_C_END
