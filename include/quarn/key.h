#pragma once
// Key rings: what other subsystems tell them.
#include <quarn/compiler.h>

struct task_struct;

struct signal_struct;

EXTERN_C_BEGIN
// A new task's keys, and a new thread group's; dropped at exit and with
// the group's record.
[[nodiscard]] int copy_keys(unsigned long clone_flags, struct task_struct *tsk);
[[nodiscard]] int copy_thread_group_keys(struct task_struct *tsk);
void exit_keys(struct task_struct *tsk);
void exit_thread_group_keys(struct signal_struct *sig);
// The file-system id a task's key searches run as has changed.
void key_fsuid_changed(struct task_struct *tsk);
void key_fsgid_changed(struct task_struct *tsk);
struct key;
// Makes the keyring (a reference is taken) the task's group's session keyring.
[[nodiscard]] int install_session_keyring(struct task_struct *tsk, struct key *keyring);
EXTERN_C_END
