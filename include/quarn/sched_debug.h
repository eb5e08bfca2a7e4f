#pragma once
// The scheduler's debug texts and the task dump.
#include <quarn/compiler.h>

struct seq_file;
struct task_struct;

EXTERN_C_BEGIN
// /proc/sched_debug's text.
int sched_debug_show(struct seq_file *m, void *v);
// The same text on the console.
void sysrq_sched_debug_show(void);
// The per-process "sched" file, and what a write to it does.
void proc_sched_show_task(struct task_struct *p, struct seq_file *m);
void proc_sched_set_task(struct task_struct *p);
// One line and the stack of a task (show_state_filter's line).
void sched_show_task(struct task_struct *p);
EXTERN_C_END
