// The neighbour tables' statistics files in /proc/net/stat.
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/percpu.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include "neighbour_internal.h"

namespace {

// Position 0 is the header, position c + 1 processor c; elements are the
// header token or the processor number + 2.
void *const header_token = (void *)1;

void *stat_at(s64 *pos)
{
	if (*pos == 0)
		return header_token;
	for (int cpu = (int)*pos - 1; cpu < NR_CPUS; cpu++)
		if (cpu_possible(cpu)) {
			*pos = cpu + 1;
			return (void *)(long)(cpu + 2);
		}
	return nullptr;
}

void *stat_start(struct seq_file *, s64 *pos) { return stat_at(pos); }

void *stat_next(struct seq_file *, void *, s64 *pos)
{
	++*pos;
	return stat_at(pos);
}

void stat_stop(struct seq_file *, void *) {}

int stat_show(struct seq_file *m, void *v)
{
	auto *tbl = (struct neigh_table *)m->priv;
	if (v == header_token) {
		seq_printf(m, "entries  allocs destroys hash_grows  lookups hits  res_failed  rcv_probes_mcast "
			      "rcv_probes_ucast  periodic_gc_runs forced_gc_runs unresolved_discards\n");
		return 0;
	}
	const struct neigh_stats *st = per_cpu_ptr(tbl->stats, (int)(long)v - 2);
	seq_printf(m, "%08x  %08lx %08lx %08lx  %08lx %08lx  %08lx  %08lx %08lx  %08lx %08lx %08lx\n",
		   (unsigned)atomic_read(&tbl->entry_count), (unsigned long)st->allocs, (unsigned long)st->destroys,
		   (unsigned long)st->hash_grows, (unsigned long)st->lookups, (unsigned long)st->hits,
		   (unsigned long)st->res_failed, (unsigned long)st->rcv_probes_mcast,
		   (unsigned long)st->rcv_probes_ucast, (unsigned long)st->periodic_gc_runs,
		   (unsigned long)st->forced_gc_runs, (unsigned long)st->unresolved_discards);
	return 0;
}

constexpr struct seq_operations stat_ops = {
	.start = stat_start,
	.stop = stat_stop,
	.next = stat_next,
	.show = stat_show,
};

int stat_open(struct inode *inode, struct file *file)
{
	int err = seq_open(file, &stat_ops);
	if (!err)
		static_cast<struct seq_file *>(file->private_data)->priv = PDE(inode)->data;
	return err;
}

constexpr struct file_operations stat_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = stat_open,
	.release = seq_release,
};

} // namespace

extern "C" {

int neigh_proc_create(struct neigh_table *tbl)
{
	tbl->proc_entry = proc_create_data(tbl->id, 0444, init_net.proc_net_stat, &stat_fops, tbl);
	return tbl->proc_entry ? 0 : -ENOMEM;
}

void neigh_proc_remove(struct neigh_table *tbl)
{
	if (tbl->proc_entry)
		remove_proc_entry(tbl->id, init_net.proc_net_stat);
	tbl->proc_entry = nullptr;
}

} // extern "C"
