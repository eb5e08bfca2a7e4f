#pragma once
// System V semaphores: what process creation and exit tell them.
#include <quarn/compiler.h>

struct task_struct;

EXTERN_C_BEGIN
// CLONE_SYSVSEM shares the parent's undo list; otherwise the child has none.
[[nodiscard]] int copy_semundo(unsigned long clone_flags, struct task_struct *tsk);
// Applies the undo records when the last sharer leaves.
void exit_sem(struct task_struct *tsk);
EXTERN_C_END
