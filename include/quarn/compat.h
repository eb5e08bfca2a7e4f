#pragma once
// Entry points of the 32-bit compatibility layer that other folders call.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <asm/compat.h>
#include <generated/syscall_handlers.h>

EXTERN_C_BEGIN
// The layer's log: as printk, silent while kernel.compat-log is 0.
int compat_printk(const char *fmt, ...) __printf(1, 2);

// 32-bit ioctl translation.
[[nodiscard]] long ioctl32_dispatch(unsigned int fd, unsigned int cmd, unsigned int arg);
[[nodiscard]] int ioctl32_table_init(void);
EXTERN_C_END
