// The network sysctl tree (a set per namespace over a set shared by all
// namespaces), the net.core settings shared by all namespaces with their
// start-up sizing, and the per-namespace setting somaxconn.
#include <net/net_namespace.h>
#include <quarn/bug.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/netdevice.h>
#include <quarn/ratelimit.h>
#include <quarn/kstrdup.h>
#include <quarn/nsproxy.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/sock.h>
#include <quarn/string.h>
#include <quarn/sysctl.h>

extern "C" {
int sysctl_wmem_max = SK_WMEM_DEFAULT;
int sysctl_rmem_max = SK_RMEM_DEFAULT;
int sysctl_wmem_default = SK_WMEM_DEFAULT;
int sysctl_rmem_default = SK_RMEM_DEFAULT;
int net_msg_warn = 1;
extern int sysctl_optmem_max;
extern struct rate_limit_state net_ratelimit_state;
extern unsigned long num_physpages;
}

namespace {

// Takes the namespace from the argument, not from the current task, so register_net_sysctl_table
// can choose the set by passing its own nsproxy.
struct ctl_table_set *net_sysctl_lookup(struct ctl_table_root *, struct nsproxy *namespaces)
{
	return &namespaces->net_ns->sysctl_set;
}

// A set is visible only to tasks whose network namespace owns it.
int net_sysctl_set_seen(struct ctl_table_set *set)
{
	return &current->nsproxy->net_ns->sysctl_set == set;
}

// Holders of network administration get the owner's bits for everyone.
int net_sysctl_permissions(struct ctl_table_root *, struct nsproxy *, struct ctl_table *table)
{
	if (capable(CAP_NET_ADMIN)) {
		// Mode 0644 gives 6 here and so 0666 as the result.
		int mode = (int)(table->mode >> 6) & 7;
		return (mode << 6) | (mode << 3) | mode;
	}
	return (int)table->mode;
}

// Shared tables can be changed from the initial namespace only.
int net_sysctl_ro_permissions(struct ctl_table_root *, struct nsproxy *namespaces, struct ctl_table *table)
{
	if (namespaces->net_ns == &init_net)
		return (int)table->mode;
	// Clears the write bits for owner, group and others: 0644 becomes 0444.
	return (int)(table->mode & ~0222u);
}

struct ctl_table_root net_sysctl_tree = {
	.lookup = net_sysctl_lookup,
	.permissions = net_sysctl_permissions,
};

// Without a lookup function this root has one set, its default_set, which the per-namespace sets
// name as their parent.
struct ctl_table_root net_sysctl_shared_tree = {
	.permissions = net_sysctl_ro_permissions,
};

int net_sysctl_set_init(struct net_namespace *net)
{
	setup_sysctl_set(&net->sysctl_set, &net_sysctl_shared_tree.default_set, net_sysctl_set_seen);
	return 0;
}

// Only warns. Whoever registered tables in the namespace must have unregistered them before this
// runs.
void net_sysctl_set_exit(struct net_namespace *net)
{
	if (!list_empty(&net->sysctl_set.list))
		WARN(1, KERN_WARNING "net sysctl tables still registered in a namespace that goes\n");
}

struct pernet_ops net_sysctl_ops = {.init = net_sysctl_set_init, .exit = net_sysctl_set_exit};

int net_sysctl_tree_init(void)
{
	// The per-namespace sets come first, since net_sysctl_lookup hands them out once the root is
	// registered.
	if (int err = register_pernet_subsys(&net_sysctl_ops); err)
		return err;
	register_sysctl_root(&net_sysctl_tree);
	setup_sysctl_set(&net_sysctl_shared_tree.default_set, nullptr, nullptr);
	register_sysctl_root(&net_sysctl_shared_tree);
	return 0;
}

// The row's size and handler are those of one plain int, so var must be an int that outlives the
// table. No range is enforced.
#define INT_ROW(num, name, var)                                                                                        \
	{.ctl_name = num, .procname = name, .data = &var, .maxlen = sizeof(int), .mode = 0644,                         \
	 .proc_handler = proc_dointvec}

// The empty last row ends the table. The message_cost row uses the jiffies handlers: it is read
// and written in seconds and stored in ticks.
struct ctl_table net_core_table[] = {
	INT_ROW(1, "wmem_max", sysctl_wmem_max),
	INT_ROW(2, "rmem_max", sysctl_rmem_max),
	INT_ROW(3, "wmem_default", sysctl_wmem_default),
	INT_ROW(4, "rmem_default", sysctl_rmem_default),
	INT_ROW(17, "dev_weight", weight_p),
	INT_ROW(6, "netdev_max_backlog", netdev_max_backlog),
	{
		.ctl_name = 8,
		.procname = "message_cost",
		.data = &net_ratelimit_state.interval,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_jiffies,
		.strategy = sysctl_jiffies,
	},
	INT_ROW(9, "message_burst", net_ratelimit_state.burst),
	INT_ROW(10, "optmem_max", sysctl_optmem_max),
	INT_ROW(19, "netdev_budget", netdev_budget),
	INT_ROW(22, "warnings", net_msg_warn),
	{},
};

constexpr struct ctl_path net_core_path[] = {{"net", 3 /* net */}, {"core", 1 /* core */}, {}};

struct ctl_table netns_core_table[] = {
	{
		.ctl_name = 18,
		.procname = "somaxconn",
		.data = &init_net.core.somaxconn,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{},
};

// The initial namespace registers the static table itself; any other gets a copy whose data
// pointer leads to its own value.
int net_core_sysctl_ns_init(struct net_namespace *net)
{
	// Set before the table is registered, so a reader never finds the field without its default.
	net->core.somaxconn = 128;
	struct ctl_table *tbl = netns_core_table;
	if (net != &init_net) {
		tbl = (struct ctl_table *)kmemdup(netns_core_table, sizeof(netns_core_table), GFP_KERNEL);
		if (!tbl)
			return -ENOMEM;
		// Works by position: somaxconn has to stay row 0, and a further row would need its own
		// pointer changed here, or it would act on init_net's value.
		tbl[0].data = &net->core.somaxconn;
	}
	net->core.sysctl_header = register_net_sysctl_table(net, net_core_path, tbl);
	if (!net->core.sysctl_header) {
		// Only a copy came from kmemdup; the static table must not reach kfree.
		if (tbl != netns_core_table)
			kfree(tbl);
		return -ENOMEM;
	}
	return 0;
}

void net_core_sysctl_ns_exit(struct net_namespace *net)
{
	// Read before unregistering, after which the header may no longer be used.
	struct ctl_table *tbl = net->core.sysctl_header->ctl_table_arg;
	unregister_net_sysctl_table(net->core.sysctl_header);
	// The initial namespace's table is static, so it must not come this way. The copy is freed
	// only once it is unregistered and out of readers' reach.
	BUG_ON(tbl == netns_core_table);
	kfree(tbl);
}

struct pernet_ops net_core_sysctl_ops = {.init = net_core_sysctl_ns_init, .exit = net_core_sysctl_ns_exit};

// The shared table's result is dropped, so the return value speaks only for the per-namespace
// part.
int net_core_sysctl_init(void)
{
	(void)register_net_sysctl_rotable(net_core_path, net_core_table);
	return register_pernet_subsys(&net_core_sysctl_ops);
}

} // namespace

extern "C" {

// Small machines get small buffers; large ones a larger ceiling.
void sock_buffer_defaults_init(void)
{
	// With 4 KiB pages the bounds are 16 MiB and 512 MiB. In between, the initial values stay; at
	// the upper bound only the maxima change and the defaults are kept.
	if (num_physpages <= 4096) {
		sysctl_wmem_max = sysctl_rmem_max = 32767;
		sysctl_wmem_default = sysctl_rmem_default = 32767;
	} else if (num_physpages >= 131072) {
		sysctl_wmem_max = sysctl_rmem_max = 131071;
	}
}

struct ctl_table_header *register_net_sysctl_table(struct net_namespace *net, const struct ctl_path *path,
						   struct ctl_table *table)
{
	// The calling task's namespaces with this network namespace in place.
	struct nsproxy namespaces = *current->nsproxy;
	// Changes only the local copy; the task itself stays in its namespace. net_sysctl_lookup then
	// picks the set of net.
	namespaces.net_ns = net;
	return __register_sysctl_paths(&net_sysctl_tree, &namespaces, path, table);
}
EXPORT_SYMBOL(register_net_sysctl_table);

struct ctl_table_header *register_net_sysctl_rotable(const struct ctl_path *path, struct ctl_table *table)
{
	// Tables registered here are shown in the other namespaces too, where
	// net_sysctl_ro_permissions removes the write bits.
	return __register_sysctl_paths(&net_sysctl_shared_tree, &init_nsproxy, path, table);
}
EXPORT_SYMBOL(register_net_sysctl_rotable);

void unregister_net_sysctl_table(struct ctl_table_header *header) { unregister_sysctl_table(header); }
EXPORT_SYMBOL(unregister_net_sysctl_table);

} // extern "C"

// Before every user of the tree; the tables register after the protocols.
subsys_initcall(net_sysctl_tree_init);
fs_initcall(net_core_sysctl_init);
