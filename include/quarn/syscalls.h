#pragma once
// The system-call bodies, by the names their table rows will use.
#include <quarn/compiler.h>
#include <quarn/types.h>

EXTERN_C_BEGIN
// Opening and closing files.
[[nodiscard]] long sys_open(const char *filename, int flags, int mode);
[[nodiscard]] long sys_openat(int dfd, const char *filename, int flags, int mode);
[[nodiscard]] long sys_creat(const char *pathname, int mode);
[[nodiscard]] long sys_close(unsigned int fd);
[[nodiscard]] long sys_vhangup(void);
EXTERN_C_END
