// The "sched_features" debug file: the fair class's feature bits by name.
#include <quarn/debugfs.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/libfs.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include "sched_rq.h"

// Shows the fair class's feature bits as text and switches them by name through debugfs. Reading
// and writing share one name table, where a name's index is its bit number in
// sysctl_sched_features, the word that sched_feat() tests.
extern unsigned int sysctl_sched_features;

// In bit order.
static const char *const sched_feat_names[] = {
	"NEW_FAIR_SLEEPERS", "NORMALIZED_SLEEPER", "WAKEUP_PREEMPT", "START_DEBIT",    "AFFINE_WAKEUPS",
	"CACHE_HOT_BUDDY",   "SYNC_WAKEUPS",       "HRTICK",         "DOUBLE_TICK",    "ASYM_GRAN",
	"LB_BIAS",           "LB_WAKEUP_UPDATE",   "ASYM_EFF_LOAD",
};
// The 13 names must end at bit 12; a name added or dropped without its bit stops the build.
static_assert(1u << (ARRAY_SIZE(sched_feat_names) - 1) == SCHED_FEAT_ASYM_EFF_LOAD);

static ssize_t sched_feat_read(struct file *filp, char *ubuf, size_t cnt, loff_t *ppos)
{
	// The longest entry, "NO_NORMALIZED_SLEEPER ", takes 22 of the 24 bytes allowed per name; the
	// last 2 hold the newline and the terminator.
	char buf[ARRAY_SIZE(sched_feat_names) * 24 + 2];
	size_t len = 0;
	for (size_t i = 0; i < ARRAY_SIZE(sched_feat_names); i++)
		len += scnprintf(buf + len, sizeof(buf) - len, sysctl_sched_features & (1u << i) ? "%s " : "NO_%s ",
				 sched_feat_names[i]);
	len += scnprintf(buf + len, sizeof(buf) - len, "\n");
	return simple_read_from_buffer(ubuf, cnt, ppos, buf, len);
}

static ssize_t sched_feat_write(struct file *filp, const char *ubuf, size_t cnt, loff_t *ppos)
{
	char buf[64];
	// Leaves the last byte of buf for the terminator that the string compares need.
	if (cnt > 63)
		cnt = 63;
	if (copy_from_user(buf, ubuf, cnt))
		return -EFAULT;
	buf[cnt] = '\0';
	const char *cmp = buf;
	bool neg = strncmp(buf, "NO_", 3) == 0;
	if (neg)
		cmp += 3;
	size_t i;
	for (i = 0; i < ARRAY_SIZE(sched_feat_names); i++) {
		// Comparing only the name's length lets the newline that echo appends pass.
		if (strncmp(cmp, sched_feat_names[i], strlen(sched_feat_names[i])) == 0) {
			// "NO_HRTICK" matches "HRTICK" at i = 7, so it clears 0x80; "HRTICK" sets it.
			if (neg)
				sysctl_sched_features &= ~(1u << i);
			else
				sysctl_sched_features |= 1u << i;
			break;
		}
	}
	// The loop runs to the end only when no name matched, and the bits are then unchanged.
	if (i == ARRAY_SIZE(sched_feat_names))
		return -EINVAL;
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

static const struct file_operations sched_feat_fops = {
	.read = sched_feat_read,
	.write = sched_feat_write,
};

static int __init sched_init_debug(void)
{
	// A debugging aid: without it the scheduler runs the same.
	(void)debugfs_create_file("sched_features", 0644, nullptr, nullptr, &sched_feat_fops);
	return 0;
}
late_initcall(sched_init_debug);
