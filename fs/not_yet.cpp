// Stand-ins for what this folder does not build yet; the code that brings
// each owner deletes its stand-in here.
#include <quarn/seq_file.h>
#include <quarn/printk.h>
#include <quarn/mnt_namespace.h>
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

// Copying the mount namespace: no root is mounted yet, so there is none to copy.
extern "C" struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns,
					    struct fs_struct *new_fs)
{
	return ns;
}
// Dropping a mount namespace: none exists yet.
extern "C" void put_mnt_ns(struct mnt_namespace *ns) {}
