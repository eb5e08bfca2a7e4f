#pragma once
// Process events for listeners on the connector.
#include <quarn/compiler.h>
#include <quarn/netlink_abi.h>

struct task_struct;

EXTERN_C_BEGIN
void cn_proc_fork_event(struct task_struct *task);
void cn_proc_exec_event(struct task_struct *task);
void cn_proc_id_event(struct task_struct *task, int which_id);
void cn_proc_exit_event(struct task_struct *task);
// The names process management calls.
void proc_id_connector(struct task_struct *task, int which_id);
void proc_fork_connector(struct task_struct *task);
void proc_exit_connector(struct task_struct *task);
void proc_exec_connector(struct task_struct *task);
EXTERN_C_END
