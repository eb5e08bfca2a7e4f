#pragma once
// Key rings: what other subsystems tell them.
#include <quarn/compiler.h>

struct task_struct;

EXTERN_C_BEGIN
// The file-system id a task's key searches run as has changed.
void key_fsuid_changed(struct task_struct *tsk);
void key_fsgid_changed(struct task_struct *tsk);
EXTERN_C_END
