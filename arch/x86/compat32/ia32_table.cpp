// The quiet stub lives here because only the 32-bit table has rows for it.
#include <quarn/compiler.h>
#include <quarn/errno.h>
#include <asm/ia32.h>

extern "C" long quiet_ni_syscall(void) { return -ENOSYS; }
