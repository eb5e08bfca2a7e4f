// The IPv4 state of each network namespace and its route tables.
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/rculist.h>
#include <quarn/slab.h>
#include "fib_lookup.h"
#include "ipv4_internal.h"

// Keeps one IPv4 record per network namespace on a global list, and in each record a hash of route
// tables by id. Lookups go from namespace to record to table. Attaching must come first, since
// without a record neither finding nor obtaining a table succeeds. The lock guards the list of
// records, not the tables inside them.
static constinit spinlock_t netns_ipv4_lock = __SPIN_LOCK_UNLOCKED(netns_ipv4_lock);
static LIST_HEAD(netns_ipv4_list);

struct netns_ipv4 *netns_ipv4_of(struct net_namespace *net)
{
	spin_guard g(netns_ipv4_lock);
	struct netns_ipv4 *n;
	list_for_each_entry(n, &netns_ipv4_list, link)
	{
		if (n->net == net)
			return n;
	}
	return nullptr;
}

// The namespace's record, made on first use; none without memory.
struct netns_ipv4 *netns_ipv4_attach(struct net_namespace *net)
{
	// The lookup takes the lock itself, so it must run before the guard below.
	if (struct netns_ipv4 *n = netns_ipv4_of(net))
		return n;
	// This allocation may sleep, so it happens outside the spinlock. Zeroed memory leaves every
	// hash chain empty.
	struct netns_ipv4 *n = (struct netns_ipv4 *)kzalloc(sizeof(*n), GFP_KERNEL);
	if (!n)
		return nullptr;
	n->net = net;
	spin_guard g(netns_ipv4_lock);
	list_add_tail(&n->link, &netns_ipv4_list);
	return n;
}

void netns_ipv4_detach(struct net_namespace *net)
{
	struct netns_ipv4 *n = netns_ipv4_of(net);
	if (!n)
		return;
	{
		spin_guard g(netns_ipv4_lock);
		list_del(&n->link);
	}
	kfree(n);
}

struct fib_route_table *fib_route_table_find(struct net_namespace *net, u32 id)
{
	if (id == 0)
		id = RT_TABLE_MAIN;
	struct netns_ipv4 *n = netns_ipv4_of(net);
	if (!n)
		return nullptr;
	struct fib_route_table *tb;
	struct hlist_node *pos;
	// Masking picks a valid chain only while the hash size is a power of two.
	hlist_for_each_entry(tb, pos, &n->fib_table_hash[id & (FIB_TABLE_HASHSZ - 1)], tb_hlist)
	{
		if (tb->tb_id == id)
			return tb;
	}
	return nullptr;
}

struct fib_route_table *fib_route_table_obtain(struct net_namespace *net, u32 id)
{
	if (id == 0)
		id = RT_TABLE_MAIN;
	if (struct fib_route_table *tb = fib_route_table_find(net, id))
		return tb;
	struct netns_ipv4 *n = netns_ipv4_of(net);
	if (!n)
		return nullptr;
	struct fib_route_table *tb = fib_hash_table(id);
	if (!tb)
		return nullptr;
	barrier();
	hlist_add_head(&tb->tb_hlist, &n->fib_table_hash[id & (FIB_TABLE_HASHSZ - 1)]);
	return tb;
}
