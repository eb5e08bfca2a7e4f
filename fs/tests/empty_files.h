#pragma once
// A descriptor table with no open file, shaped as every task's first one,
// for suites that give a case a table of its own (through
// files_struct_dup, which the table is copied from).
#include <quarn/file.h>
#include <quarn/slab.h>
#include <quarn/string.h>

inline void init_empty_files(struct files_struct *empty)
{
	if (!files_cachep)
		// made by the process caches' start-up step once it is there
		files_cachep = kmem_cache_create("files_cache", sizeof(struct files_struct), 64, 0, nullptr);
	memset(empty, 0, sizeof(*empty));
	atomic_set(&empty->count, 1);
	spin_lock_init(&empty->file_lock);
	empty->fdtab.max_fds = NR_OPEN_DEFAULT;
	empty->fdtab.fd = empty->fd_array;
	empty->fdtab.open_fds = empty->open_fds_init;
	empty->fdtab.close_on_exec = empty->close_on_exec_init;
	empty->fdt = &empty->fdtab;
}
