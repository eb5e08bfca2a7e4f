#pragma once
// The compatibility layer's shared services.
#include <quarn/compiler.h>
#include <asm/compat.h>

EXTERN_C_BEGIN
// select with 32-bit descriptor sets and a 32-bit time-out.
[[nodiscard]] long compat_sys_select(int n, compat_ulong_t *inp, compat_ulong_t *outp, compat_ulong_t *exp,
				     struct compat_timeval *tvp);
// The layer's log: as printk, silent while kernel.compat-log is 0.
int compat_printk(const char *fmt, ...) __printf(1, 2);
EXTERN_C_END
