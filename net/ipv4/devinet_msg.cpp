// Address messages of routing netlink: add, delete, dump and the
// notifications of every address change.
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <quarn/errno.h>
#include <quarn/inet_abi.h>
#include <quarn/netdevice.h>
#include <quarn/netlink_abi.h>
#include <quarn/sock.h>
#include <quarn/string.h>
#include "ipv4_internal.h"

#define IFA_MAX 7
#define RTNLGRP_IPV4_IFADDR 5

static const struct attribute_policy ifa_policy[IFA_MAX + 1] = {
	{},
	{policy_u32, 0}, // address
	{policy_u32, 0}, // local
	{policy_string, IFNAMSIZ - 1}, // label
	{policy_u32, 0}, // broadcast
};

static int inet_fill_ifaddr(struct skbuff *skb, struct inet_ifaddr *ifa, u32 pid, u32 seq, int event,
			    unsigned int flags)
{
	struct netlink_message *nlh = nlmsg_put(skb, pid, seq, event, sizeof(struct ifaddrmsg_record), flags);
	if (!nlh)
		return -EMSGSIZE;
	auto *ifm = (struct ifaddrmsg_record *)nlmsg_data(nlh);
	ifm->ifa_family = AF_INET;
	ifm->ifa_prefixlen = ifa->ifa_prefixlen;
	ifm->ifa_flags = ifa->ifa_flags | IFA_F_PERMANENT;
	ifm->ifa_scope = ifa->ifa_scope;
	ifm->ifa_index = ifa->ifa_dev->dev->ifindex;
	if ((ifa->ifa_address && nla_put_u32(skb, IFA_ADDRESS, ifa->ifa_address) < 0) ||
	    (ifa->ifa_local && nla_put_u32(skb, IFA_LOCAL, ifa->ifa_local) < 0) ||
	    (ifa->ifa_broadcast && nla_put_u32(skb, IFA_BROADCAST, ifa->ifa_broadcast) < 0) ||
	    (ifa->ifa_label[0] && nla_put_string(skb, IFA_LABEL, ifa->ifa_label) < 0)) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	return nlmsg_end(skb, nlh);
}

void inet_addr_notify(int event, struct inet_ifaddr *ifa, const struct netlink_message *nlh, u32 pid)
{
	struct net_namespace *net = ifa->ifa_dev->dev->net;
	u32 seq = nlh ? nlh->sequence : 0;
	int err = -ENOBUFS;
	struct skbuff *skb = nlmsg_new(68, GFP_KERNEL);
	if (skb) {
		err = inet_fill_ifaddr(skb, ifa, pid, seq, event, 0);
		if (err < 0) {
			kfree_skb(skb);
		} else {
			err = rtnl_notify(skb, net, pid, RTNLGRP_IPV4_IFADDR, (struct netlink_message *)nlh, GFP_KERNEL);
			if (err >= 0)
				return;
		}
	}
	rtnl_set_sk_err(net, RTNLGRP_IPV4_IFADDR, err);
}

static struct net_namespace *request_net(struct skbuff *skb) { return skb->sk->net; }
// A dump's output buffer belongs to no socket yet: the request names the namespace.
static struct net_namespace *dump_net(struct netlink_dump_state *cb) { return cb->request_buffer->sk->net; }

static int inet_addr_new_msg(struct skbuff *skb, struct netlink_message *nlh, struct netlink_attribute **)
{
	ASSERT_RTNL();
	struct net_namespace *net = request_net(skb);
	struct netlink_attribute *tb[IFA_MAX + 1] = {};
	if (nlh->length < (u32)nlmsg_msg_size(sizeof(struct ifaddrmsg_record)))
		return -EINVAL;
	if (nlmsg_parse(nlh, sizeof(struct ifaddrmsg_record), tb, IFA_MAX, ifa_policy) < 0)
		return -EINVAL;
	auto *ifm = (struct ifaddrmsg_record *)nlmsg_data(nlh);
	if (ifm->ifa_prefixlen > 32 || !tb[IFA_LOCAL])
		return -EINVAL;
	struct netdevice *dev = __dev_get_by_index(net, ifm->ifa_index);
	if (!dev)
		return -ENODEV;
	struct in_device *in_dev = __in_dev_get(dev);
	if (!in_dev)
		return -ENOBUFS;
	struct inet_ifaddr *ifa = inet_alloc_ifa();
	if (!ifa)
		return -ENOBUFS;
	// An explicit address pins every setting against later "default" writes.
	in_dev->cnf.state = (1u << IPV4_DEVCONF_MAX) - 1;
	atomic_inc(&in_dev->refcnt);
	ifa->ifa_dev = in_dev;
	ifa->ifa_prefixlen = ifm->ifa_prefixlen;
	ifa->ifa_mask = inet_make_mask(ifm->ifa_prefixlen);
	ifa->ifa_flags = ifm->ifa_flags;
	ifa->ifa_scope = ifm->ifa_scope;
	ifa->ifa_local = nla_get_u32(tb[IFA_LOCAL]);
	ifa->ifa_address = tb[IFA_ADDRESS] ? nla_get_u32(tb[IFA_ADDRESS]) : ifa->ifa_local;
	if (tb[IFA_BROADCAST])
		ifa->ifa_broadcast = nla_get_u32(tb[IFA_BROADCAST]);
	if (tb[IFA_LABEL])
		nla_strlcpy(ifa->ifa_label, tb[IFA_LABEL], IFNAMSIZ);
	else
		memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
	return inet_addr_insert(ifa, nlh, NETLINK_CB(skb)->port_id);
}

static int inet_addr_del_msg(struct skbuff *skb, struct netlink_message *nlh, struct netlink_attribute **)
{
	ASSERT_RTNL();
	struct net_namespace *net = request_net(skb);
	struct netlink_attribute *tb[IFA_MAX + 1] = {};
	if (nlh->length < (u32)nlmsg_msg_size(sizeof(struct ifaddrmsg_record)))
		return -EINVAL;
	if (nlmsg_parse(nlh, sizeof(struct ifaddrmsg_record), tb, IFA_MAX, ifa_policy) < 0)
		return -EINVAL;
	auto *ifm = (struct ifaddrmsg_record *)nlmsg_data(nlh);
	struct in_device *in_dev = inetdev_by_index(net, ifm->ifa_index);
	if (!in_dev)
		return -ENODEV;
	int err = -EADDRNOTAVAIL;
	for (struct inet_ifaddr **ifap = &in_dev->ifa_list, *ifa; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next) {
		if (tb[IFA_LOCAL] && ifa->ifa_local != nla_get_u32(tb[IFA_LOCAL]))
			continue;
		if (tb[IFA_LABEL] && nla_strcmp(tb[IFA_LABEL], ifa->ifa_label))
			continue;
		if (tb[IFA_ADDRESS] && (ifm->ifa_prefixlen != ifa->ifa_prefixlen ||
					!ifa_same_subnet(nla_get_u32(tb[IFA_ADDRESS]), ifa->ifa_address, ifa->ifa_mask)))
			continue;
		inet_addr_delete(in_dev, ifap, 1, nlh, NETLINK_CB(skb)->port_id);
		err = 0;
		break;
	}
	in_dev_put(in_dev);
	return err;
}

// Positions: 0 device, 1 address within it.
static int inet_addr_dump(struct skbuff *skb, struct netlink_dump_state *cb)
{
	struct net_namespace *net = dump_net(cb);
	int s_idx = cb->position[0], s_ip_idx = cb->position[1];
	int idx = 0, ip_idx = 0;
	struct netdevice *dev;
	read_lock_guard<irq_mode::bh> g(dev_base_lock);
	list_for_each_entry(dev, &net->dev_base_head, dev_list)
	{
		if (idx < s_idx)
			goto cont;
		if (idx > s_idx)
			s_ip_idx = 0;
		{
			struct in_device *in_dev = __in_dev_get(dev);
			if (!in_dev)
				goto cont;
			ip_idx = 0;
			for (struct inet_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next, ip_idx++) {
				if (ip_idx < s_ip_idx)
					continue;
				if (inet_fill_ifaddr(skb, ifa, NETLINK_CB(cb->request_buffer)->port_id,
						     cb->request_header->sequence, RTM_NEWADDR, NLM_F_MULTI) <= 0)
					goto done;
			}
		}
	cont:
		idx++;
	}
done:
	cb->position[0] = idx;
	cb->position[1] = ip_idx;
	return skb->len;
}

void inet_addr_msg_register(void)
{
	rtnl_register(AF_INET, RTM_NEWADDR, inet_addr_new_msg, nullptr);
	rtnl_register(AF_INET, RTM_DELADDR, inet_addr_del_msg, nullptr);
	rtnl_register(AF_INET, RTM_GETADDR, nullptr, inet_addr_dump);
}
