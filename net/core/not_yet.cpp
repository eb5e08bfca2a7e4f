// Stand-ins for what this folder does not build yet; the code that builds
// each owner deletes its stand-in here.
#include <net/net_namespace.h>
#include <quarn/errno.h>
#include <quarn/net.h>

extern "C" {

// The network namespace (network core): one record, held for the life of the system.
struct net_namespace init_net = {.count = ATOMIC_INIT(1)};
// Copying the network namespace: no devices exist yet, so every set shares the one record.
struct net_namespace *copy_net_ns(unsigned long flags, struct net_namespace *old)
{
	atomic_inc(&old->count);
	return old;
}
// Dropping a network namespace: the one record is never freed.
void put_net(struct net_namespace *net) { atomic_dec(&net->count); }
// Device look-up by name (network devices): no device exists yet.
int netdev_index_by_name(struct net_namespace *net, const char *name) { return -ENODEV; }
// Device ioctls (network devices): no device answers the interface range.
long dev_ioctl_dispatch(struct net_namespace *net, unsigned int cmd, void *arg)
{
	return cmd >= 0x8910 && cmd <= 0x89ff ? -ENODEV : -EINVAL;
}

} // extern "C"
