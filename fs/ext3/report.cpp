// ext3's warnings, reported with the device (no error policy), and the
// texts its error reports give errors.
#include <quarn/ext3_fs.h>
#include <quarn/fs.h>
#include <quarn/errno.h>
#include <quarn/jbd.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>

void ext3_report_warning(struct super_block *sb, const char *function, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	printk(KERN_WARNING "EXT3-fs warning (device %s): %s: ", sb->s_id, function);
	vprintk(fmt, args);
	printk("\n");
	va_end(args);
}

const char *ext3_error_text(struct super_block *sb, int err, char buf[16])
{
	switch (err) {
	case -EIO:
		return "IO failure";
	case -ENOMEM:
		return "Out of memory";
	case -EROFS:
		if (!sb || (EXT3_SB(sb)->s_journal && is_journal_aborted(EXT3_SB(sb)->s_journal)))
			return "Journal has aborted";
		return "Readonly filesystem";
	}
	if (!buf)
		return nullptr;
	snprintf(buf, 16, "error %d", -err);
	return buf;
}
