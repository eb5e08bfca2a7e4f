// Reports of neighbour changes: the network event chain and the routing
// netlink notifications of new and deleted entries.
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include <quarn/netdevice.h>
#include <quarn/notifier.h>
#include <quarn/string.h>

namespace {
ATOMIC_NOTIFIER_HEAD(netevent_chain);
}

extern "C" {

int register_netevent_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&netevent_chain, nb);
}
EXPORT_SYMBOL(register_netevent_notifier);

int unregister_netevent_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&netevent_chain, nb);
}
EXPORT_SYMBOL(unregister_netevent_notifier);

int call_netevent_notifiers(unsigned long event, void *data)
{
	return atomic_notifier_call_chain(&netevent_chain, event, data);
}
EXPORT_SYMBOL(call_netevent_notifiers);

int neigh_fill_message(struct skbuff *skb, struct neighbour *n, u32 port_id, u32 seq, int type, unsigned flags)
{
	struct netlink_message *nlh = nlmsg_put(skb, port_id, seq, type, sizeof(struct neigh_msg), flags);
	if (!nlh)
		return -EMSGSIZE;
	auto *m = (struct neigh_msg *)nlmsg_data(nlh);
	memset(m, 0, sizeof(*m));
	m->family = (u8)n->ops->family;
	m->ifindex = n->dev->ifindex;
	m->flags = n->flags;
	m->type = n->type;
	struct neigh_cacheinfo ci;
	u8 hw[NEIGH_HW_ADDR_BYTES];
	{
		read_lock_guard<irq_mode::save> g(n->lock);
		m->state = n->state;
		memcpy(hw, n->hw_addr, n->dev->addr_len);
		unsigned long now = jiffies;
		ci.confirmed = (u32)jiffies_to_clock_t(now - n->confirmed);
		ci.used = (u32)jiffies_to_clock_t(now - n->used);
		ci.updated = (u32)jiffies_to_clock_t(now - n->updated);
	}
	ci.refcnt = (u32)(atomic_read(&n->refcnt) - 1);
	if (nla_put(skb, NDA_DST, n->table->key_bytes, n->key) < 0 ||
	    ((m->state & NUD_VALID) && nla_put(skb, NDA_LLADDR, n->dev->addr_len, hw) < 0) ||
	    nla_put_u32(skb, NDA_PROBES, (u32)atomic_read(&n->probes)) < 0 ||
	    nla_put(skb, NDA_CACHEINFO, sizeof(ci), &ci) < 0) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	return nlmsg_end(skb, nlh);
}

void neigh_send_event(struct neighbour *n, int type, int flags)
{
	struct net_namespace *net = n->dev->net;
	int err = -ENOBUFS;
	struct skbuff *skb = nlmsg_new(128 - NLMSG_HDRLEN, GFP_ATOMIC);
	if (skb) {
		err = neigh_fill_message(skb, n, 0, 0, type, (unsigned)flags);
		if (err < 0) {
			// 128 bytes hold every entry's message.
			WARN_ON(err == -EMSGSIZE);
			kfree_skb(skb);
		} else {
			err = rtnl_notify(skb, net, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
		}
	}
	if (err < 0)
		rtnl_set_sk_err(net, RTNLGRP_NEIGH, err);
}

void neigh_report_update(struct neighbour *n)
{
	call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, n);
	neigh_send_event(n, RTM_NEWNEIGH, 0);
}

} // extern "C"
