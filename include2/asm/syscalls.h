#pragma once
// System calls and services that depend on the 64-bit machine.
#include <quarn/compiler.h>
#include <generated/syscall_handlers.h>

struct task_struct;
struct new_utsname;

EXTERN_C_BEGIN
// The system call a task is in, read from its saved entry frame: the
// number (-1 outside one), up to six arguments, its stack and instruction
// pointers. 0; -22 for more than six; -11 when the task ran meanwhile.
[[nodiscard]] int task_current_syscall(struct task_struct *target, long *callno, unsigned long args[6],
				       unsigned int maxargs, unsigned long *sp, unsigned long *pc);
EXTERN_C_END
