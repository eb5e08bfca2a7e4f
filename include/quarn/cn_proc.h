#pragma once
// Process events for listeners on the connector.
#include <quarn/compiler.h>

#define PROC_EVENT_UID 0x00000004
#define PROC_EVENT_GID 0x00000040

struct task_struct;

EXTERN_C_BEGIN
void proc_id_connector(struct task_struct *task, int which_id);
void proc_fork_connector(struct task_struct *task);
void proc_exit_connector(struct task_struct *task);
void proc_exec_connector(struct task_struct *task);
EXTERN_C_END
