// Stand-ins for what this folder does not build yet; the code that brings
// each owner deletes its stand-in here.
#include <quarn/seq_file.h>
#include <quarn/printk.h>
#include <quarn/path.h>
#include <quarn/fdtable.h>
#include <quarn/errno.h>
#include <stdarg.h>

// Sequence files: none exist yet, so the text goes to the log instead.
extern "C" int seq_printf(struct seq_file *m, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vprintk(fmt, ap);
	va_end(ap);
	return n;
}

extern "C" {
// Path references (dentry and mount caches): nothing is mounted, nothing counted.
void path_get(struct path *path) {}
// Path references (dentry and mount caches): nothing is mounted, nothing dropped.
void path_put(struct path *path) {}
// Copying an open-file table: no task has one yet, so none can be copied (-ENOMEM).
struct files_struct *files_struct_dup(struct files_struct *old, int *errorp)
{
	*errorp = -ENOMEM;
	return nullptr;
}
// Closing an open-file table: no task has one yet, nothing to close.
void put_files_struct(struct files_struct *files) {}
}
