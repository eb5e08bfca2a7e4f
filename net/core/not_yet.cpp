// Stand-ins for what this folder does not build yet; the code that builds
// each owner deletes its stand-in here.
#include <net/net_namespace.h>
#include <quarn/errno.h>
#include <quarn/net.h>
#include <quarn/skbuff.h>

extern "C" {

// The network namespace (network core): one record, held for the life of the system.
struct net_namespace init_net = {
	.count = ATOMIC_INIT(1),
	.vrf_id = 0,
	.dev_base_head = LIST_HEAD_INIT(init_net.dev_base_head),
	.dev_name_head = nullptr,
	.dev_index_head = nullptr,
	.loopback_dev = nullptr,
};
// Walking the namespaces: there is only the one.
int for_each_net_namespace(int (*fn)(struct net_namespace *net, void *data), void *data) { return fn(&init_net, data); }
// The namespace of a VRF: only VRF 0 exists.
struct net_namespace *get_net_ns_by_vrfid(u32 vrf_id) { return vrf_id == 0 ? &init_net : nullptr; }
// Copying the network namespace: no devices exist yet, so every set shares the one record.
struct net_namespace *copy_net_ns(unsigned long flags, struct net_namespace *old)
{
	atomic_inc(&old->count);
	return old;
}
// Dropping a network namespace: the one record is never freed.
void put_net(struct net_namespace *net) { atomic_dec(&net->count); }

} // extern "C"

extern "C" {
// Routes and tracked connections: none exist yet, so no buffer carries one.
void dst_hold(struct dst *dst) {}
void dst_release(struct dst *dst) {}
void nf_conntrack_get(struct nf_conn *ct) {}
void nf_conntrack_put(struct nf_conn *ct) {}
} // extern "C"
