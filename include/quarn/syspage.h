#pragma once
// The shared system page: what process exit tells it.
#include <quarn/compiler.h>

struct task_struct;

EXTERN_C_BEGIN
// Frees the exiting task's time slot, if it holds one.
void syspage_ustime_release(struct task_struct *tsk);
EXTERN_C_END
