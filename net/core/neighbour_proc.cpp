// The neighbour tables' statistics files in /proc/net/stat.
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <quarn/bug.h>
#include <quarn/cpumask.h>
#include <quarn/export.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/netdevice.h>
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

// The walk over a table's entries that protocols list in /proc.
namespace {

void *const walk_header = NEIGH_SEQ_HEADER;

bool walk_takes(struct neigh_walk_state *st, struct neighbour *n)
{
	if (n->dev->net != st->net)
		return false;
	if ((st->flags & NEIGH_SEQ_SKIP_NOARP) && n->state == NUD_NOARP)
		return false;
	return !st->accept || st->accept(st, n);
}

struct neighbour *walk_neigh_from(struct neigh_walk_state *st, struct neighbour *n)
{
	struct neigh_table *tbl = st->tbl;
	for (;;) {
		for (; n; n = n->next)
			if (walk_takes(st, n))
				return n;
		if (++st->bucket > tbl->bucket_mask)
			return nullptr;
		n = tbl->buckets[st->bucket];
	}
}

struct proxy_entry *walk_proxy_from(struct neigh_walk_state *st, struct proxy_entry *pe)
{
	for (;;) {
		for (; pe; pe = pe->next)
			if (pe->net == st->net)
				return pe;
		if (++st->bucket > PNEIGH_HASHMASK)
			return nullptr;
		pe = st->tbl->proxy_buckets[st->bucket];
	}
}

void *walk_first_neigh(struct neigh_walk_state *st)
{
	st->bucket = 0;
	st->flags &= ~NEIGH_SEQ_IS_PROXY;
	return walk_neigh_from(st, st->tbl->buckets[0]);
}

void *walk_first_proxy(struct neigh_walk_state *st)
{
	st->bucket = 0;
	st->flags |= NEIGH_SEQ_IS_PROXY;
	return walk_proxy_from(st, st->tbl->proxy_buckets[0]);
}

void *walk_next(struct neigh_walk_state *st, void *v)
{
	if (v == walk_header) {
		void *n = walk_first_neigh(st);
		if (!n && !(st->flags & NEIGH_SEQ_NEIGH_ONLY))
			n = walk_first_proxy(st);
		return n;
	}
	if (!(st->flags & NEIGH_SEQ_IS_PROXY)) {
		void *n = walk_neigh_from(st, ((struct neighbour *)v)->next);
		if (!n && !(st->flags & NEIGH_SEQ_NEIGH_ONLY))
			n = walk_first_proxy(st);
		return n;
	}
	BUG_ON(st->flags & NEIGH_SEQ_NEIGH_ONLY);
	return walk_proxy_from(st, ((struct proxy_entry *)v)->next);
}

} // namespace

extern "C" {

void *neigh_seq_start(struct seq_file *seq, s64 *pos, struct neigh_table *tbl, unsigned flags)
{
	auto *st = (struct neigh_walk_state *)seq->priv;
	st->tbl = tbl;
	st->bucket = 0;
	st->flags = flags & ~NEIGH_SEQ_IS_PROXY;
	st->irqflags = _read_lock_irqsave(&tbl->lock.raw);
	void *v = walk_header;
	for (s64 i = 0; v && i < *pos; i++)
		v = walk_next(st, v);
	return v;
}
EXPORT_SYMBOL(neigh_seq_start);

void *neigh_seq_next(struct seq_file *seq, void *v, s64 *pos)
{
	++*pos;
	return walk_next((struct neigh_walk_state *)seq->priv, v);
}
EXPORT_SYMBOL(neigh_seq_next);

void neigh_seq_stop(struct seq_file *seq, void *v)
{
	auto *st = (struct neigh_walk_state *)seq->priv;
	_read_unlock_irqrestore(&st->tbl->lock.raw, st->irqflags);
}
EXPORT_SYMBOL(neigh_seq_stop);

} // extern "C"
