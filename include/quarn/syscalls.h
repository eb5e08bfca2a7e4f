#pragma once
// System-call bodies by their C names, for the table that dispatches them
// and for kernel code that calls them directly.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
// Descriptor controls.
long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
EXTERN_C_END
