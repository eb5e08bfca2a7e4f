// ext3's warnings: reported with the device, no error policy.
#include <quarn/ext3_fs.h>
#include <quarn/fs.h>
#include <quarn/printk.h>

void ext3_report_warning(struct super_block *sb, const char *function, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	printk("<4>EXT3-fs warning (device %s): %s: ", sb->s_id, function);
	vprintk(fmt, args);
	printk("\n");
	va_end(args);
}
