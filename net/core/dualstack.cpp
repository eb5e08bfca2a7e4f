// The dual-stack diverter: a driver module's callbacks see the packets the
// system's stack leaves alone, each offered with a code; the 802.2 handler
// feeds it the SNAP frames of the system's own identifier.
#include <quarn/netdevice.h>
#include <net/net_namespace.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/mutex.h>
#include <quarn/rcupdate.h>
#include <quarn/sock.h>
#include <quarn/string.h>

static DEFINE_MUTEX(diverter_mutex);
// under diverter_mutex, read by the offering points without it:
static struct dualstack_diverter *diverters;

static int snap_dualstack_rcv(struct skbuff *skb, struct netdevice *dev, struct ptype *, struct netdevice *)
{
	static const u8 oui[3] = DUALSTACK_SNAP_OUI;
	const u8 pattern[8] = {0xAA, 0xAA, 0x03, oui[0], oui[1], oui[2], 0x20, 0x00};
	if (skb->len >= 8 && !memcmp(skb->data, pattern, 8)) {
		skb->vrf_id = (u8)dev->net->vrf_id;
		(void)inet_dualstack_handler(255, skb);
	}
	kfree_skb(skb);
	return 0;
}

static struct ptype snap_dualstack = {
	.type = 0x0400, // 802.2, network order
	.dev = nullptr,
	.func = snap_dualstack_rcv,
	.af_packet_priv = nullptr,
	.list = {nullptr, nullptr},
};
// under diverter_mutex:
static bool snap_listed;

EXTERN_C_BEGIN

int register_dualstack_diverter(struct dualstack_diverter *d)
{
	mutex_guard g(diverter_mutex);
	d->next = diverters;
	rcu_assign_pointer(diverters, d);
	// One handler for every diverter: it comes with the first.
	if (!snap_listed) {
		dev_add_pack(&snap_dualstack);
		snap_listed = true;
	}
	return 0;
}
EXPORT_SYMBOL(register_dualstack_diverter);

int deregister_dualstack_diverter(struct dualstack_diverter *d)
{
	int err = -ENOENT;
	{
		mutex_guard g(diverter_mutex);
		for (struct dualstack_diverter **pp = &diverters; *pp; pp = &(*pp)->next) {
			if (*pp == d) {
				rcu_assign_pointer(*pp, d->next);
				err = 0;
				break;
			}
		}
		// It goes with the last.
		if (!diverters && snap_listed) {
			__dev_remove_pack(&snap_dualstack);
			snap_listed = false;
		}
	}
	// The lockless dispatch may still be inside the record: wait it out
	// before the module that owns it can go.
	synchronize_net();
	return err;
}
EXPORT_SYMBOL(deregister_dualstack_diverter);

int inet_dualstack_handler(int code, struct skbuff *skb)
{
	if (!skb->dev)
		return 1;
	skb->vrf_id = (u8)skb->dev->net->vrf_id;
	rcu_read_lock();
	for (struct dualstack_diverter *d = rcu_dereference(diverters); d; d = rcu_dereference(d->next)) {
		if (d->callback(code, skb) == 0) {
			rcu_read_unlock();
			return 0;
		}
	}
	rcu_read_unlock();
	return 1;
}
EXPORT_SYMBOL(inet_dualstack_handler);

EXTERN_C_END
