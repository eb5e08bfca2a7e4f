// The two reporters every NTFS message goes through: one buffer for the
// text, a rate limit in front, so a damaged volume cannot flood the log.
#include "ntfs.h"
#include <quarn/jiffies.h>
#include <quarn/printk.h>
#include <quarn/ratelimit.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>

namespace {

DEFINE_SPINLOCK(ntfs_msg_lock);
char ntfs_msg_buf[1024];
// The kernel's window, but a limit of NTFS's own and a larger burst: one
// mount's checks can say a dozen things at once, and the kernel's shared
// ten would drop the reasons a volume was refused.
DEFINE_RATELIMIT_STATE(ntfs_msg_limit, 5 * HZ, 100);

void report(const struct super_block *sb, const char *kind, const char *function, const char *fmt, va_list ap)
{
	if (!__ratelimit(&ntfs_msg_limit))
		return;
	if (!function)
		function = "";
	spin_guard guard(ntfs_msg_lock);
	vsnprintf(ntfs_msg_buf, sizeof(ntfs_msg_buf), fmt, ap);
	if (sb)
		printk(KERN_ERR "NTFS-fs %s (device %s): %s(): %s\n", kind, sb->s_id, function, ntfs_msg_buf);
	else
		printk(KERN_ERR "NTFS-fs %s: %s(): %s\n", kind, function, ntfs_msg_buf);
}

} // namespace

extern "C" void ntfs_report_error(const struct super_block *sb, const char *function, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	report(sb, "error", function, fmt, ap);
	va_end(ap);
}

extern "C" void ntfs_report_warning(const struct super_block *sb, const char *function, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	report(sb, "warning", function, fmt, ap);
	va_end(ap);
}
