#pragma once
// System-call bodies of the 64-bit table, one block per owner.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
// File locks
long sys_flock(unsigned int fd, unsigned int cmd);
EXTERN_C_END
