#pragma once
// The compatibility layer's shared services.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
// The layer's log: as printk, silent while kernel.compat-log is 0.
int compat_printk(const char *fmt, ...) __printf(1, 2);
EXTERN_C_END
