#pragma once
// A task's open-file table as the process code sees it: a count of the
// tasks sharing it; the descriptors themselves are the file layer's.
#include <quarn/atomic.h>
#include <quarn/compiler.h>

struct task_struct;

struct files_struct {
	atomic_t count; // tasks sharing the table
};

EXTERN_C_BEGIN
// A copy holding a reference on each open file, or null with the error
// stored in *errorp.
struct files_struct *files_struct_dup(struct files_struct *old, int *errorp);
// Drops one user; the last one closes every descriptor and frees the table.
void put_files_struct(struct files_struct *files);
// A counted reference under the task lock, or null.
struct files_struct *get_files_struct(struct task_struct *task);
// Installs a table in the current task and drops the one it had.
void reset_files_struct(struct files_struct *files);
// Detaches the task's table under its task lock, then drops it.
void exit_files(struct task_struct *tsk);
// A private table for the current task; the old one, when it was shared,
// comes back in *displaced for the caller to drop.
[[nodiscard]] int unshare_files(struct files_struct **displaced);
EXTERN_C_END
