#pragma once
// Secure computing: the mode a task locks itself into, enforced at
// system-call entry.
#include <quarn/compiler.h>

#define PR_GET_SECCOMP 21
#define PR_SET_SECCOMP 22
#define SECCOMP_MODE_STRICT 1

EXTERN_C_BEGIN
// Whether mode 1 lets the call of this number through.
bool seccomp_mode1_allows(int nr, bool ia32);
// Returns when the current task may make the call; else it dies of SIGKILL.
void __secure_computing(int nr);
long prctl_get_seccomp(void);
// -EPERM once a mode is set, -EINVAL for any mode but 1.
long prctl_set_seccomp(unsigned long mode);
EXTERN_C_END
