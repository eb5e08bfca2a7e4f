#pragma once
// The network namespace: devices, routes and sockets of a set of tasks,
// with its VRF identifier.
#include <quarn/atomic.h>
#include <quarn/compiler.h>

struct net_namespace {
	atomic_t count;
};

EXTERN_C_BEGIN
extern struct net_namespace init_net;
// A new namespace with CLONE_NEWNET, else old with a reference; or an error pointer.
struct net_namespace *copy_net_ns(unsigned long flags, struct net_namespace *old);
void put_net(struct net_namespace *net);
EXTERN_C_END
