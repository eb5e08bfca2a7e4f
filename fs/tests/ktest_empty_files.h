#pragma once
// An empty descriptor table shaped as every task's first one, for the
// suites that give a case a table of its own (by files_struct_dup).
#include <quarn/file.h>
#include <quarn/string.h>

static inline void ktest_init_empty_files(struct files_struct *files) { files_struct_init_empty(files); }
