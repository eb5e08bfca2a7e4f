// Stand-ins for what this folder does not build yet; the code that brings
// each owner deletes its stand-in here.
#include <quarn/seq_file.h>
#include <quarn/printk.h>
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
