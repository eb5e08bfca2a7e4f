// The route tables of each network namespace.
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/slab.h>
#include "fib_lookup.h"
#include "ipv4_internal.h"

// Keeps a namespace's route tables in an array of hash chains, with the chain picked by the low
// bits of the table id. While the array pointer is null, lookups find nothing and no table can be
// added. Creation starts with a lookup, so callers must keep creators apart or one id could be
// added twice.
struct fib_route_table *fib_route_table_find(struct net_namespace *net, u32 id)
{
	if (id == 0)
		id = RT_TABLE_MAIN;
	if (!net->ipv4.fib_table_hash)
		return nullptr;
	struct fib_route_table *tb;
	struct hlist_node *pos;
	hlist_for_each_entry(tb, pos, &net->ipv4.fib_table_hash[id & (FIB_TABLE_HASHSZ - 1)], tb_hlist)
	{
		if (tb->tb_id == id)
			return tb;
	}
	return nullptr;
}

// Id 0 is mapped to RT_TABLE_MAIN before both search and insertion, so the two ids share one
// entry.
struct fib_route_table *fib_route_table_obtain(struct net_namespace *net, u32 id)
{
	if (id == 0)
		id = RT_TABLE_MAIN;
	if (struct fib_route_table *tb = fib_route_table_find(net, id))
		return tb;
	if (!net->ipv4.fib_table_hash)
		return nullptr;
	struct fib_route_table *tb = fib_hash_table(id);
	if (!tb)
		return nullptr;
	barrier(); // readers walk the chains without the configuration lock
	hlist_add_head(&tb->tb_hlist, &net->ipv4.fib_table_hash[id & (FIB_TABLE_HASHSZ - 1)]);
	return tb;
}

int fib_tables_ns_setup(struct net_namespace *net)
{
	net->ipv4.fib_table_hash =
		(struct hlist_head *)kzalloc(FIB_TABLE_HASHSZ * sizeof(struct hlist_head), GFP_KERNEL);
	if (!net->ipv4.fib_table_hash)
		return -ENOMEM;
	INIT_LIST_HEAD(&net->ipv4.rules_ops);
	__spin_lock_init(&net->ipv4.rules_mod_lock, "&net->rules_mod_lock", nullptr);
	if (int err = fib4_policy_ns_setup(net); err) {
		// Clearing the pointer after the free makes later lookups return null instead of walking
		// freed memory.
		kfree(net->ipv4.fib_table_hash);
		net->ipv4.fib_table_hash = nullptr;
		return err;
	}
	return 0;
}

void fib_tables_ns_teardown(struct net_namespace *net)
{
	fib4_policy_ns_teardown(net);
	for (int h = 0; h < FIB_TABLE_HASHSZ; h++) {
		struct hlist_head *head = &net->ipv4.fib_table_hash[h];
		// Unlinking comes before flush and free, so the head moves on and no chain leads to a
		// freed table.
		while (head->first) {
			struct fib_route_table *tb = hlist_entry(head->first, struct fib_route_table, tb_hlist);
			hlist_del(&tb->tb_hlist);
			tb->tb_flush(tb);
			fib_hash_table_free(tb);
		}
	}
	kfree(net->ipv4.fib_table_hash);
	net->ipv4.fib_table_hash = nullptr;
}
