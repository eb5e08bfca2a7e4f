#pragma once
// A task's place in the file tree: root, working directory and the
// file-creation mask, shared by the tasks cloned with CLONE_FS.
#include <quarn/atomic.h>
#include <quarn/compiler.h>
#include <quarn/path.h>
#include <quarn/spinlock.h>

struct task_struct;

struct fs_struct {
	atomic_t count;
	rwlock_t lock; // "&fs->lock"
	// under lock (umask is also exchanged atomically):
	int umask;
	struct path root, pwd;
};

EXTERN_C_BEGIN
// The boot task's: empty paths until a root is mounted, mask 0022.
extern struct fs_struct init_fs;
// A private copy with references on both paths, or null.
struct fs_struct *copy_fs_struct(struct fs_struct *old);
void put_fs_struct(struct fs_struct *fs);
// Store a referenced copy of the path as the root or working directory;
// the old path's references are dropped after the lock is released.
void fs_set_root(struct fs_struct *fs, struct path *path);
void fs_set_pwd(struct fs_struct *fs, struct path *path);
// Detaches the task's record under its task lock, then drops it.
void exit_fs(struct task_struct *tsk);
void fs_cache_init(void);
EXTERN_C_END
