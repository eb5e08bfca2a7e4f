#pragma once
// Who may look into or take hold of another task.
#include <quarn/compiler.h>

struct task_struct;

// Access modes: reading state through /proc and the like, or attaching.
#define PTRACE_MODE_READ 1
#define PTRACE_MODE_ATTACH 2

EXTERN_C_BEGIN
// 0 or -EPERM; the caller holds the task's lock.
[[nodiscard]] int __ptrace_may_access(struct task_struct *task, unsigned int mode);
// Whether the calling task may inspect task in this mode.
bool ptrace_may_access(struct task_struct *task, unsigned int mode);
EXTERN_C_END
