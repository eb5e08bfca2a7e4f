// The core's start-up and /proc/net/netfilter: "nf_queue" and "nf_log",
// one line per family naming its handler or NONE; the tunables' sysctl path.
#include <net/net_namespace.h>
#include <quarn/export.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/panic.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include <quarn/sysctl.h>
#include "nf_internal.h"

// Creates the netfilter directory under /proc/net at start-up, with two read-only files that list
// each family's queue handler or logger. Both files share the cursor and line helpers and differ
// in the table they read and the mutex they hold. For a read, seq_file calls start, then show and
// next in turn, then stop; the mutex taken in start is held until stop.
EXTERN_C_BEGIN
struct proc_dir_entry *proc_net_netfilter;
EXPORT_SYMBOL(proc_net_netfilter);
// The empty last element ends the path.
const struct ctl_path nf_net_netfilter_sysctl_path[] = {{"net", 3}, {"netfilter", 19}, {}};
EXPORT_SYMBOL(nf_net_netfilter_sysctl_path);
EXTERN_C_END

namespace {

// A family's line position, as a non-null cursor.
void *nf_family_start(struct seq_file *m, s64 *pos) { return *pos < NF_FAMILIES ? (void *)(*pos + 1) : nullptr; }

void *nf_family_next(struct seq_file *m, void *v, s64 *pos)
{
	// The position must advance even at the end, since a later read resumes from it.
	++*pos;
	return nf_family_start(m, pos);
}

void nf_family_line(struct seq_file *m, void *v, const char *name)
{
	// Undoes the cursor's +1: family 0 travels as 1, because a null cursor would end the listing.
	long long pf = (long long)(unsigned long)v - 1;
	if (name)
		seq_printf(m, "%2lld %s\n", pf, name);
	else
		seq_printf(m, "%2lld NONE\n", pf);
}

void *nf_queue_seq_start(struct seq_file *m, s64 *pos)
{
	// Taken even when the position is past the end, because seq_file calls stop after a null start
	// too.
	mutex_lock(&netfilter_queue_mutex);
	return nf_family_start(m, pos);
}

void nf_queue_seq_stop(struct seq_file *m, void *v) { mutex_unlock(&netfilter_queue_mutex); }

int nf_queue_seq_show(struct seq_file *m, void *v)
{
	// Clearing a slot needs the same mutex, so a handler found here cannot finish unregistering
	// before stop.
	const struct netfilter_queue_handler *qh = netfilter_queue_handlers[(unsigned long)v - 1];
	nf_family_line(m, v, qh ? qh->name : nullptr);
	return 0;
}

const struct seq_operations nf_queue_seq_ops = {
	.start = nf_queue_seq_start,
	.stop = nf_queue_seq_stop,
	.next = nf_family_next,
	.show = nf_queue_seq_show,
};

int nf_queue_open(struct inode *inode, struct file *file) { return seq_open(file, &nf_queue_seq_ops); }

const struct file_operations nf_queue_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = nf_queue_open,
	.release = seq_release,
};

void *nf_log_seq_start(struct seq_file *m, s64 *pos)
{
	mutex_lock(&netfilter_log_mutex);
	return nf_family_start(m, pos);
}

void nf_log_seq_stop(struct seq_file *m, void *v) { mutex_unlock(&netfilter_log_mutex); }

int nf_log_seq_show(struct seq_file *m, void *v)
{
	const struct netfilter_logger *logger = netfilter_loggers[(unsigned long)v - 1];
	nf_family_line(m, v, logger ? logger->name : nullptr);
	return 0;
}

const struct seq_operations nf_log_seq_ops = {
	.start = nf_log_seq_start,
	.stop = nf_log_seq_stop,
	.next = nf_family_next,
	.show = nf_log_seq_show,
};

int nf_log_open(struct inode *inode, struct file *file) { return seq_open(file, &nf_log_seq_ops); }

const struct file_operations nf_log_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = nf_log_open,
	.release = seq_release,
};

} // namespace

// The hook lists are built into the image already initialised.
void __init netfilter_core_init(void)
{
	// The directory comes first, as both files are created inside it.
	proc_net_netfilter = proc_mkdir("netfilter", init_net.proc_net);
	if (!proc_net_netfilter)
		panic("cannot create netfilter proc entry\n");
	if (!proc_create_data("nf_queue", 0444, proc_net_netfilter, &nf_queue_fops, nullptr))
		panic("cannot initialize nf_queue\n");
	if (!proc_create_data("nf_log", 0444, proc_net_netfilter, &nf_log_fops, nullptr))
		panic("cannot initialize nf_log\n");
}
