#pragma once
// The network namespace: devices, routes and sockets of a set of tasks,
// with its VRF identifier.
#include <quarn/atomic.h>
#include <quarn/compiler.h>
#include <quarn/list.h>
#include <quarn/types.h>

struct netdevice;

#define NETDEV_HASHBITS 8
#define NETDEV_HASHENTRIES (1 << NETDEV_HASHBITS)

struct net_namespace {
	atomic_t count;
	u32 vrf_id;
	// under dev_base_lock (written with the configuration lock held too):
	struct list_head dev_base_head; // registration order
	struct hlist_head *dev_name_head; // NETDEV_HASHENTRIES buckets
	struct hlist_head *dev_index_head;
	struct netdevice *loopback_dev;
};

EXTERN_C_BEGIN
extern struct net_namespace init_net;
// A new namespace with CLONE_NEWNET, else old with a reference; or an error pointer.
struct net_namespace *copy_net_ns(unsigned long flags, struct net_namespace *old);
void put_net(struct net_namespace *net);
// Calls fn on every namespace in list order until it answers non-zero; that answer.
// The namespace of a VRF identifier, or none.
struct net_namespace *get_net_ns_by_vrfid(u32 vrf_id);
int for_each_net_namespace(int (*fn)(struct net_namespace *net, void *data), void *data);
EXTERN_C_END
