#pragma once
// An empty descriptor table to copy from, shaped as every task's first
// one, for cases that give a task a table of its own.
#include <quarn/file.h>
#include <quarn/string.h>

static inline void ktest_init_empty_files(struct files_struct *f)
{
	memset(f, 0, sizeof(*f));
	atomic_set(&f->count, 1);
	spin_lock_init(&f->file_lock);
	f->fdtab.max_fds = NR_OPEN_DEFAULT;
	f->fdtab.fd = f->fd_array;
	f->fdtab.open_fds = f->open_fds_init;
	f->fdtab.close_on_exec = f->close_on_exec_init;
	f->fdt = &f->fdtab;
}
