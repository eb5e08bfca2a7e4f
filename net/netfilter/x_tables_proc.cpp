// The three /proc/net files of a family's rule tables (table, match and
// target names) and the start-up of the tables core.
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include <quarn/slab.h>
#include <net/net_namespace.h>
#include "x_tables_internal.h"

namespace {

// Lists the names of a family's tables, matches and targets through /proc, with one set of
// seq_file callbacks instantiated for each kind. xt_proto_init stores the family number in the
// proc entry, open copies it into the file's private data, and the callbacks use it to find the
// list and its lock. That lock is held from start to stop. The start-up code allocates the
// registries and has each namespace's table lists initialised. The numeric values matter, because
// they index the file name suffixes and the operations array.
enum xt_list_kind { XT_TABLES, XT_MATCHES, XT_TARGETS };

struct xt_seq_private {
	// Has to stay first, because seq_open_net and seq_release_net treat the private data as a
	// seq_net_private.
	struct seq_net_private p;
	int af;
};

template <xt_list_kind kind> struct list_head *xt_seq_head(struct seq_file *seq)
{
	auto *priv = (struct xt_seq_private *)seq->priv;
	// Tables belong to the namespace that the file was opened in, while matches and targets are
	// shared by all namespaces.
	if (kind == XT_TABLES)
		return &priv->p.net->xt_tables[priv->af];
	if (kind == XT_MATCHES)
		return &xt_families[priv->af].matches;
	return &xt_families[priv->af].targets;
}

template <xt_list_kind kind> void *xt_seq_start(struct seq_file *seq, s64 *pos)
{
	// The lock is taken even if the position is past the end of the list, since seq_file calls
	// stop after start in that case too.
	mutex_lock(&xt_families[((struct xt_seq_private *)seq->priv)->af].lock);
	return seq_list_start(xt_seq_head<kind>(seq), *pos);
}

template <xt_list_kind kind> void *xt_seq_next(struct seq_file *seq, void *v, s64 *pos)
{
	return seq_list_next(v, xt_seq_head<kind>(seq), pos);
}

void xt_seq_stop(struct seq_file *seq, void *v)
{
	mutex_unlock(&xt_families[((struct xt_seq_private *)seq->priv)->af].lock);
}

template <xt_list_kind kind> int xt_seq_show(struct seq_file *seq, void *v)
{
	auto *l = (struct list_head *)v;
	const char *name = kind == XT_TABLES ? list_entry(l, struct xt_table, list)->name
			   : kind == XT_MATCHES ? list_entry(l, struct xt_match, list)->name
						 : list_entry(l, struct xt_target, list)->name;
	// A record with an empty name produces no line, and the walk goes on to the next.
	if (!*name)
		return 0;
	return seq_printf(seq, "%s\n", name);
}

template <xt_list_kind kind> struct seq_operations xt_seq_ops = {
	.start = xt_seq_start<kind>,
	.stop = xt_seq_stop,
	.next = xt_seq_next<kind>,
	.show = xt_seq_show<kind>,
};

template <xt_list_kind kind> int xt_seq_open(struct inode *inode, struct file *file)
{
	// This call allocates the private data, so the family can be stored only after it succeeds.
	int err = seq_open_net(inode, file, &xt_seq_ops<kind>, sizeof(struct xt_seq_private));
	if (!err)
		((struct xt_seq_private *)((struct seq_file *)file->private_data)->priv)->af =
			(int)(long)PDE(inode)->data;
	return err;
}

template <xt_list_kind kind> const struct file_operations xt_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = xt_seq_open<kind>,
	.release = seq_release_net,
};

// The order must follow xt_list_kind, which is used as the index.
constexpr const char *xt_file_suffix[] = {"_tables_names", "_tables_matches", "_tables_targets"};

// The buffer must have room for 30 bytes. Family 2 and kind 0 give "ip_tables_names".
void xt_file_name(char *buf, int af, int kind) { snprintf(buf, 30, "%s%s", xt_prefix(af), xt_file_suffix[kind]); }

// The lists need valid heads before a table can be registered or a file read in this namespace.
int xt_net_init(struct net_namespace *net)
{
	for (int af = 0; af < XT_FAMILIES; af++)
		INIT_LIST_HEAD(&net->xt_tables[af]);
	return 0;
}

struct pernet_ops xt_net_ops = {.init = xt_net_init};

int xt_init(void)
{
	if (int err = xt_families_alloc(); err)
		return err;
	int err = register_pernet_subsys(&xt_net_ops);
	// If the registration fails the registries are freed again, and the pointer is cleared so that
	// it does not refer to freed memory.
	if (err) {
		kfree(xt_families);
		xt_families = nullptr;
	}
	return err;
}

} // namespace

EXTERN_C_BEGIN

int xt_proto_init(struct net_namespace *net, int af)
{
	if (af >= XT_FAMILIES)
		return -EINVAL;
	// Listed in enum order, so that each name gets the operations of the same kind.
	const struct file_operations *fops[] = {&xt_seq_fops<XT_TABLES>, &xt_seq_fops<XT_MATCHES>,
						&xt_seq_fops<XT_TARGETS>};
	char name[30];
	for (int kind = 0; kind < 3; kind++) {
		xt_file_name(name, af, kind);
		// The family number travels as the entry's data pointer, and xt_seq_open casts it back.
		if (proc_create_data(name, 0440, net->proc_net, fops[kind], (void *)(long)af))
			continue;
		// Removes the files created before the failure: if kind 2 fails, the loop removes 1 and
		// then 0. The name is rebuilt each time because the buffer holds that of the failed file.
		while (kind-- > 0) {
			xt_file_name(name, af, kind);
			proc_net_remove(net, name);
		}
		return -1;
	}
	return 0;
}
EXPORT_SYMBOL(xt_proto_init);

// Takes the same family number as xt_proto_init, since the names to remove are rebuilt from it.
void xt_proto_fini(struct net_namespace *net, int af)
{
	char name[30];
	static const int order[] = {XT_TABLES, XT_TARGETS, XT_MATCHES};
	for (int kind : order) {
		xt_file_name(name, af, kind);
		proc_net_remove(net, name);
	}
}
EXPORT_SYMBOL(xt_proto_fini);

EXTERN_C_END

fs_initcall(xt_init);

// For a build that can remove the core; the built-in one never runs it.
// The namespaces keep their table lists: the operation has no exit step.
[[maybe_unused]] static void xt_fini(void)
{
	unregister_pernet_subsys(&xt_net_ops);
	kfree(xt_families);
	xt_families = nullptr;
}
