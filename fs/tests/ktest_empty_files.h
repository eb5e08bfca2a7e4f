#pragma once
// An empty descriptor table shaped as every task's first one, for the
// suites that give a case a table of its own (by files_struct_dup).
#include <quarn/file.h>
#include <quarn/string.h>

static inline void ktest_init_empty_files(struct files_struct *files)
{
	memset(files, 0, sizeof(*files));
	atomic_set(&files->count, 1);
	spin_lock_init(&files->file_lock);
	files->fdtab.max_fds = NR_OPEN_DEFAULT;
	files->fdtab.fd = files->fd_array;
	files->fdtab.open_fds = files->open_fds_init;
	files->fdtab.close_on_exec = files->close_on_exec_init;
	files->fdt = &files->fdtab;
}
