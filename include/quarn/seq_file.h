#pragma once
// Files whose text is produced a record at a time.
#include <quarn/compiler.h>

struct seq_file;

EXTERN_C_BEGIN
int seq_printf(struct seq_file *m, const char *fmt, ...);
EXTERN_C_END
