// /proc/net/igmp (the groups of each device) and /proc/net/mcfilter (their
// sources), for the initial namespace.
#include <net/inetdevice.h>
#include <net/net_namespace.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/jiffies.h>
#include <quarn/netdevice.h>
#include <quarn/proc_fs.h>
#include <quarn/rcupdate.h>
#include <quarn/seq_file.h>
#include "igmp_internal.h"

namespace {

// The reader's position. While a record is shown the iterator holds the
// read lock of its device's group list and, for a source, its group's lock.
struct mc_iter {
	// Set together with in_dev when a record is found. release() leaves it alone, so it has
	// meaning only while in_dev is set.
	struct netdevice *dev;
	struct in_device *in_dev; // list lock held
	struct ip_mc_group *im;   // lock held (sources only)
	// Chooses what record_at counts: groups when false, the sources inside them when true.
	// mcfilter_open sets it once, before the first read.
	bool sources;
};

// Stands for the title line at position 0. It has to be non-null, since a null record ends the
// sequence, and distinct from the address of a real record.
void *const header = (void *)1;

// Drops the source lock before the list lock, the reverse of the order in which record_at takes
// them. Clearing both pointers makes a repeated call harmless, as happens when mc_stop follows a
// walk that ran off the end.
void release(struct mc_iter *it)
{
	if (it->im)
		_spin_unlock_bh(&it->im->lock.raw);
	if (it->in_dev)
		_read_unlock(&it->in_dev->mc_list_lock.raw);
	it->im = nullptr;
	it->in_dev = nullptr;
}

// Record pos (from 0): a group of igmp or a source of mcfilter, walked from
// the first device each time so that no pointer outlives its locks.
void *record_at(struct mc_iter *it, s64 pos)
{
	// The previous record's locks must go first, because the walk below may take the same ones
	// again.
	release(it);
	struct netdevice *dev;
	list_for_each_entry(dev, &init_net.dev_base_head, dev_list)
	{
		struct in_device *in_dev = __in_dev_get(dev);
		if (!in_dev)
			continue;
		// The plain lock is enough here: mc_start has already turned bottom halves off through
		// dev_base_lock.
		_read_lock(&in_dev->mc_list_lock.raw);
		for (struct ip_mc_group *im = in_dev->mc_list; im; im = im->next) {
			if (!it->sources) {
				// pos counts down across devices. With 2 groups on the first device and 3 on the
				// second, pos 3 has dropped to 1 at the second device, whose second group is
				// returned. The list lock stays held for the show call.
				if (pos-- == 0) {
					it->dev = dev;
					it->in_dev = in_dev;
					return im;
				}
				continue;
			}
			_spin_lock_bh(&im->lock.raw);
			for (struct ip_mc_group_source *psf = im->sources; psf; psf = psf->next) {
				if (pos-- == 0) {
					it->dev = dev;
					it->in_dev = in_dev;
					it->im = im;
					return psf;
				}
			}
			_spin_unlock_bh(&im->lock.raw);
		}
		_read_unlock(&in_dev->mc_list_lock.raw);
	}
	return nullptr;
}

void *mc_start(struct seq_file *m, s64 *pos)
{
	_read_lock_bh(&dev_base_lock);
	rcu_read_lock();
	auto *it = (struct mc_iter *)m->priv;
	// The header takes position 0, so record n sits at position n + 1.
	return *pos ? record_at(it, *pos - 1) : header;
}

void *mc_next(struct seq_file *m, void *v, s64 *pos)
{
	++*pos;
	return record_at((struct mc_iter *)m->priv, *pos - 1);
}

void mc_stop(struct seq_file *m, void *v)
{
	release((struct mc_iter *)m->priv);
	rcu_read_unlock();
	_read_unlock_bh(&dev_base_lock);
}

int igmp_show(struct seq_file *m, void *v)
{
	if (v == header) {
		seq_puts(m, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n");
		return 0;
	}
	auto *it = (struct mc_iter *)m->priv;
	auto *im = (struct ip_mc_group *)v;
	// The head of the list also prints the device's own line, so a device without groups does not
	// appear.
	if (im == it->in_dev->mc_list) {
		static const char *const querier[] = {"V1", "V2", "V3"};
		seq_printf(m, "%d\t%-10s: %5d %7s\n", it->dev->ifindex, it->dev->name, it->dev->mc_count,
			   querier[igmp_version_in_force(it->in_dev) - 1]);
	}
	unsigned long left = im->timer_running ? jiffies_to_clock_t(im->report_timer.expires - jiffies) : 0;
	seq_printf(m, "\t\t\t\t%08X %5d %d:%08lX\t\t%d\n", im->group, im->users, im->timer_running, left,
		   im->reporter);
	return 0;
}

int mcfilter_show(struct seq_file *m, void *v)
{
	if (v == header) {
		seq_printf(m, "%3s %6s %10s %10s %6s %6s\n", "Idx", "Device", "MCA", "SRC", "INC", "EXC");
		return 0;
	}
	auto *it = (struct mc_iter *)m->priv;
	auto *psf = (struct ip_mc_group_source *)v;
	seq_printf(m, "%3d %6.6s 0x%08x 0x%08x %6lu %6lu\n", it->dev->ifindex, it->dev->name,
		   __builtin_bswap32(it->im->group), __builtin_bswap32(psf->source), psf->count[MC_FILTER_INCLUDE],
		   psf->count[MC_FILTER_EXCLUDE]);
	return 0;
}

const struct seq_operations igmp_ops = {.start = mc_start, .stop = mc_stop, .next = mc_next, .show = igmp_show};
const struct seq_operations mcfilter_ops = {
	.start = mc_start, .stop = mc_stop, .next = mc_next, .show = mcfilter_show};

int igmp_open(struct inode *inode, struct file *file) { return seq_open_private(file, &igmp_ops, sizeof(mc_iter)); }

int mcfilter_open(struct inode *inode, struct file *file)
{
	int err = seq_open_private(file, &mcfilter_ops, sizeof(mc_iter));
	if (!err)
		((struct mc_iter *)((struct seq_file *)file->private_data)->priv)->sources = true;
	return err;
}

const struct file_operations igmp_fops = {
	.llseek = seq_lseek, .read = seq_read, .open = igmp_open, .release = seq_release_private};
const struct file_operations mcfilter_fops = {
	.llseek = seq_lseek, .read = seq_read, .open = mcfilter_open, .release = seq_release_private};

} // namespace

EXTERN_C_BEGIN
int igmp_mc_proc_init(void)
{
	igmp_sysctl_init();
	if (!proc_net_fops_create(&init_net, "igmp", 0444, &igmp_fops))
		return -ENOMEM;
	if (!proc_net_fops_create(&init_net, "mcfilter", 0444, &mcfilter_fops)) {
		// Without the second entry the first is withdrawn, so a failed init leaves neither behind.
		proc_net_remove(&init_net, "igmp");
		return -ENOMEM;
	}
	return 0;
}
EXTERN_C_END
