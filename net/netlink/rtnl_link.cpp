// Routing netlink's link messages: a device described, asked for and
// dumped; changed attribute by attribute, moved into another namespace,
// made and deleted by link type; and announced to group 1 on its events.
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/kernel.h>
#include <quarn/kmod.h>
#include <quarn/list.h>
#include <quarn/netdevice.h>
#include <quarn/nsproxy.h>
#include <quarn/pid.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/rcupdate.h>
#include <quarn/rtnl_link.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include "netlink_internal.h"

namespace {

// Turns link requests into changes on network devices, and devices back into link messages.
// rtnl_fill_link writes the one message form used by answers, dumps and notifications, and
// link_msg_size must allow enough room for it. Requests go through parse_link_request; changes to
// an existing device then end in rtnl_set_link_attrs, while new devices come from rtnl_create_link
// and their link type's own functions. The list of link types and the devices are handled under
// rtnl, which rtnl_dispatch's caller already holds for the request handlers. Device events reach
// link_notify through a notifier registered at start.
constexpr int link_attr_max = 20;
constexpr int IFLA_MAP = 14, IFLA_MASTER = 10, IFLA_COST = 8, IFLA_PRIORITY = 9, IFLA_WEIGHT = 15,
	      IFLA_PROTINFO = 12, IFLA_LINKINFO = 18, IFLA_NET_NS_PID = 19;
constexpr int IFLA_INFO_KIND = 1, IFLA_INFO_DATA = 2, IFLA_INFO_XSTATS = 3, info_max = 3;

// Attribute 14: the device's legacy resources.
struct link_map_record {
	u64 mem_start, mem_end, base_addr;
	u16 irq;
	u8 dma, port;
	// Named padding, so the empty initialiser in rtnl_fill_link clears it before the whole record
	// is copied to user space.
	u8 pad[4];
};
static_assert(sizeof(link_map_record) == 32);

struct link_policy_table {
	struct attribute_policy p[link_attr_max + 1];
};

constexpr link_policy_table make_link_policy()
{
	link_policy_table t{};
	// For binary and string rows the number is the longest payload accepted. rtnl_create_link
	// copies an address by the attribute's own length, so this limit is what bounds that copy.
	t.p[IFLA_ADDRESS] = {policy_binary, MAX_ADDR_LEN};
	t.p[IFLA_BROADCAST] = {policy_binary, MAX_ADDR_LEN};
	t.p[IFLA_IFNAME] = {policy_string, IFNAMSIZ - 1};
	t.p[IFLA_MTU] = {policy_u32, 0};
	t.p[IFLA_TXQLEN] = {policy_u32, 0};
	// For this policy kind the number is the shortest payload accepted; rtnl_set_link_attrs copies
	// all 32 bytes relying on it.
	t.p[IFLA_MAP] = {policy_unspec, sizeof(link_map_record)};
	t.p[IFLA_WEIGHT] = {policy_u32, 0};
	t.p[IFLA_OPERSTATE] = {policy_u8, 0};
	t.p[IFLA_LINKMODE] = {policy_u8, 0};
	t.p[IFLA_LINKINFO] = {policy_nested, 0};
	t.p[IFLA_NET_NS_PID] = {policy_u32, 0};
	t.p[IFLA_VRF] = {policy_u32, 0};
	return t;
}

constexpr link_policy_table link_policy_rows = make_link_policy();
const struct attribute_policy *const link_policy = link_policy_rows.p;

constexpr struct attribute_policy info_policy[info_max + 1] = {
    {},
    {policy_string, 0},
    {policy_nested, 0},
    {},
};

// Registered link types; rtnl held.
LIST_HEAD(link_types);

struct rtnl_link_type *link_type_by_kind(const char *kind)
{
	struct rtnl_link_type *t;
	list_for_each_entry(t, &link_types, list) if (!strcmp(t->kind_name, kind)) return t;
	return nullptr;
}

// A put that does not fit leaves the link-type part out (0); a writer
// that fails loses the whole message (-EMSGSIZE).
int link_info_fill(struct skbuff *skb, const struct netdevice *dev)
{
	const struct rtnl_link_type *t = dev->link_type;
	struct netlink_attribute *info = nla_nest_start(skb, IFLA_LINKINFO);
	if (!info)
		return 0;
	if (nla_put_string(skb, IFLA_INFO_KIND, t->kind_name))
		goto trim;
	// Leaves the nest open on failure, because rtnl_fill_link cancels the whole message on a
	// nonzero result.
	if (t->write_xstats_fn && t->write_xstats_fn(skb, dev) < 0)
		return -EMSGSIZE;
	if (t->write_data_fn) {
		struct netlink_attribute *data = nla_nest_start(skb, IFLA_INFO_DATA);
		if (!data)
			goto trim;
		if (t->write_data_fn(skb, dev) < 0)
			return -EMSGSIZE;
		nla_nest_end(skb, data);
	}
	nla_nest_end(skb, info);
	return 0;
trim:
	// Cuts the message back to where the nest began, so a kind or statistics already put go too.
	nla_nest_cancel(skb, info);
	return 0;
}

// The answer or notification buffer's size for dev's message.
size_t link_msg_size(const struct netdevice *dev)
{
	// A link type with a four-letter name and no size functions gives 316 + 20 + 24 = 360,
	// returned as 376 after the last line adds 16 and rounds to 4. If a new attribute in
	// rtnl_fill_link is not counted here, the fill can fail with -EMSGSIZE, which trips the
	// WARN_ON in rtnl_getlink and link_notify.
	size_t size = 316;
	if (const struct rtnl_link_type *t = dev->link_type) {
		size += 20 + ((strlen(t->kind_name) + 20) & ~(size_t)3);
		if (t->data_size_fn)
			size += 20 + t->data_size_fn(dev);
		// Nothing is added for framing here, so the type's function must count its attribute
		// headers itself.
		if (t->xstats_size_fn)
			size += t->xstats_size_fn(dev);
	}
	return (size + 16 + 3) & ~(size_t)3;
}

// Returns the namespace with a reference the caller must drop with put_net, or null if no such
// process exists or it no longer has an nsproxy.
struct net_namespace *net_of_process(int pid)
{
	struct net_namespace *net = nullptr;
	rcu_read_lock();
	struct task_struct *p = find_task_by_vpid(pid);
	if (p) {
		struct nsproxy *ns = rcu_dereference(p->nsproxy);
		// The reference is taken inside the RCU section, since the nsproxy may be freed once the
		// section ends.
		if (ns)
			net = get_net(ns->net_ns);
	}
	rcu_read_unlock();
	return net;
}

// A device not yet registered takes the state without an event.
void operstate_transition(struct netdevice *dev, u8 v, bool announce = true)
{
	// Dormant is reached from up or unknown, and up from dormant or unknown when the device is not
	// marked dormant. Other requests change nothing: a device in IF_OPER_DOWN stays there
	// whichever value is asked for.
	u8 s = dev->operstate, next = s;
	if (v == IF_OPER_DORMANT && (s == IF_OPER_UP || s == IF_OPER_UNKNOWN))
		next = IF_OPER_DORMANT;
	else if (v == IF_OPER_UP && (s == IF_OPER_DORMANT || s == IF_OPER_UNKNOWN) && !netif_dormant(dev))
		next = IF_OPER_UP;
	if (next == s)
		return;
	if (!announce) {
		dev->operstate = next;
		return;
	}
	{
		write_lock_guard<irq_mode::bh> g(dev_base_lock);
		dev->operstate = next;
	}
	// Sent after the lock is released and the new state stored, and not at all when the state did
	// not change.
	netdev_state_change(dev);
}

// Applies the attributes in a fixed order and stops at the first that fails; earlier changes are
// not undone. The caller holds rtnl, has checked address lengths with addresses_fit, and passes
// modified as true if it has already changed the device itself.
int rtnl_set_link_attrs(struct netdevice *dev, const struct link_info_msg *ifm, struct netlink_attribute **tb, char *name,
		   bool modified)
{
	bool address_changed = false;
	int err = 0;
	if (tb[IFLA_NET_NS_PID]) {
		struct net_namespace *net = net_of_process((int)nla_get_u32(tb[IFLA_NET_NS_PID]));
		if (!net) {
			err = -ESRCH;
			goto out;
		}
		// The device may arrive under a new name, which matters when its old one is taken in the
		// target namespace.
		err = netdev_move_namespace(dev, net, name[0] ? name : nullptr);
		// Drops the reference from net_of_process whether or not the move succeeded.
		put_net(net);
		if (err)
			goto out;
		modified = true;
	}
	if (tb[IFLA_VRF]) {
		struct net_namespace *net = get_net_ns_by_vrfid(nla_get_u32(tb[IFLA_VRF]));
		if (!net) {
			err = -EINVAL;
			goto out;
		}
		err = netdev_move_vrf_namespace(dev, net);
		put_net(net);
		if (err)
			goto out;
		modified = true;
	}
	if (tb[IFLA_MAP]) {
		if (!dev->op_set_config) {
			err = -EOPNOTSUPP;
			goto out;
		}
		if (!netif_device_present(dev)) {
			err = -ENODEV;
			goto out;
		}
		struct link_map_record r;
		memcpy(&r, nla_data(tb[IFLA_MAP]), sizeof(r));
		struct ifmap_record map = {(unsigned long)r.mem_start, (unsigned long)r.mem_end, (unsigned short)r.base_addr,
					   (unsigned char)r.irq, r.dma, r.port};
		if ((err = dev->op_set_config(dev, &map)))
			goto out;
		modified = true;
	}
	if (tb[IFLA_ADDRESS]) {
		if (!dev->op_set_mac_address) {
			err = -EOPNOTSUPP;
			goto out;
		}
		if (!netif_device_present(dev)) {
			err = -ENODEV;
			goto out;
		}
		// The buffer is at least a full sockaddr, whose sa_data has 14 bytes: a 6-byte address
		// gives 2 + 14 = 16, a 20-byte one 2 + 20 = 22.
		size_t len = sizeof(u16) + (dev->addr_len > sizeof(((struct sockaddr *)nullptr)->sa_data)
						    ? dev->addr_len
						    : sizeof(((struct sockaddr *)nullptr)->sa_data));
		auto *sa = (struct sockaddr *)kzalloc(len, GFP_KERNEL);
		if (!sa) {
			err = -ENOMEM;
			goto out;
		}
		sa->sa_family = dev->type;
		// Reads addr_len bytes whatever the attribute's length, which is why addresses_fit has to
		// run first.
		memcpy(sa->sa_data, nla_data(tb[IFLA_ADDRESS]), dev->addr_len);
		err = dev->op_set_mac_address(dev, sa);
		kfree(sa);
		if (err)
			goto out;
		modified = true;
		address_changed = true;
	}
	if (tb[IFLA_MTU]) {
		if ((err = dev_set_mtu(dev, (int)nla_get_u32(tb[IFLA_MTU]))))
			goto out;
		modified = true;
	}
	// Renaming needs the index: a device found by name keeps it.
	if (ifm->ifi_index > 0 && name[0]) {
		if ((err = netdev_rename(dev, name)))
			goto out;
	}
	if (tb[IFLA_BROADCAST]) {
		memcpy(dev->broadcast, nla_data(tb[IFLA_BROADCAST]), dev->addr_len);
		address_changed = true;
	}
	// Both fields zero means the flags are left alone, so a request cannot clear all flags without
	// a change mask.
	if (ifm->ifi_flags || ifm->ifi_change) {
		unsigned int flags = ifm->ifi_flags;
		// Just the bits in the mask are taken from the request. With current flags 0x1002,
		// ifi_flags 1 and ifi_change 1, the result is 0x1003. A zero mask takes ifi_flags as the
		// complete new set.
		if (ifm->ifi_change)
			flags = (flags & ifm->ifi_change) | (dev_get_flags(dev) & ~ifm->ifi_change);
		(void)dev_change_flags(dev, flags);
	}
	if (tb[IFLA_TXQLEN])
		dev->tx_queue_len = nla_get_u32(tb[IFLA_TXQLEN]);
	if (tb[IFLA_OPERSTATE])
		operstate_transition(dev, nla_get_u8(tb[IFLA_OPERSTATE]));
	if (tb[IFLA_LINKMODE]) {
		write_lock_guard<irq_mode::bh> g(dev_base_lock);
		dev->link_mode = nla_get_u8(tb[IFLA_LINKMODE]);
	}
out:
	// Tells the administrator that the device was left half changed; a failure before any change
	// is reported through the return value alone.
	if (err < 0 && modified && net_ratelimit())
		printk(KERN_WARNING "A link change request failed with some changes comitted already. Interface %s may have been "
		       "left with an inconsistent configuration, please check.\n",
		       dev->name);
	// Runs on the failure path as well, because an address set before the failing step stays set.
	if (address_changed)
		netdev_event_notify(NETDEV_CHANGEADDR, dev);
	return err;
}

// The request's fixed header and attributes, against the link policy.
int parse_link_request(struct netlink_message *nlh, struct link_info_msg *ifm, struct netlink_attribute **tb, char *name)
{
	if (int err = nlmsg_parse(nlh, sizeof(*ifm), tb, link_attr_max, link_policy); err < 0)
		return err;
	memcpy(ifm, nlmsg_data(nlh), sizeof(*ifm));
	// An empty name stands for no name given, and the callers test name[0] on that basis.
	name[0] = 0;
	if (tb[IFLA_IFNAME])
		nla_strlcpy(name, tb[IFLA_IFNAME], IFNAMSIZ);
	return 0;
}

// An address longer than the device's passes and its excess is ignored; a shorter one is refused,
// since the copies in rtnl_set_link_attrs read addr_len bytes.
int addresses_fit(const struct netdevice *dev, struct netlink_attribute **tb)
{
	constexpr int addressed[] = {IFLA_ADDRESS, IFLA_BROADCAST};
	for (int t : addressed)
		if (tb[t] && nla_len(tb[t]) < dev->addr_len)
			return -EINVAL;
	return 0;
}

int rtnl_getlink(struct skbuff *in_skb, struct netlink_message *nlh, struct netlink_attribute **)
{
	struct netlink_attribute *tb[link_attr_max + 1];
	struct link_info_msg ifm;
	char name[IFNAMSIZ];
	if (int err = parse_link_request(nlh, &ifm, tb, name); err < 0)
		return err;
	if (ifm.ifi_index <= 0)
		return -EINVAL;
	struct net_namespace *net = in_skb->sk->net;
	struct netdevice *dev = dev_get_by_index(net, ifm.ifi_index);
	if (!dev)
		return -ENODEV;
	int err = -ENOBUFS;
	struct skbuff *skb = nlmsg_new(link_msg_size(dev), GFP_KERNEL);
	if (skb) {
		u32 port_id = NETLINK_CB(in_skb)->port_id;
		err = rtnl_fill_link(skb, dev, RTM_NEWLINK, port_id, nlh->sequence, 0, 0);
		if (err < 0) {
			// This failure means link_msg_size allowed too little room, not that the request was
			// bad.
			WARN_ON(err == -EMSGSIZE);
			kfree_skb(skb);
		} else {
			err = rtnl_unicast(skb, net, port_id);
		}
	}
	// Drops the reference that dev_get_by_index took, on success and failure alike.
	dev_put(dev);
	return err;
}

int rtnl_dump_ifinfo(struct skbuff *skb, struct netlink_dump_state *cb)
{
	struct net_namespace *net = cb->request_buffer->sk->net;
	u32 port_id = NETLINK_CB(cb->request_buffer)->port_id;
	// position[0] counts the devices already sent. If the fill fails at index 7, 7 is saved, and
	// the next call skips indexes 0 to 6 and begins with that device.
	long idx = 0, s_idx = cb->position[0];
	struct netdevice *dev;
	list_for_each_entry(dev, &net->dev_base_head, dev_list)
	{
		if (idx >= s_idx &&
		    rtnl_fill_link(skb, dev, RTM_NEWLINK, port_id, cb->request_header->sequence, 0, NLM_F_MULTI) <= 0)
			break;
		idx++;
	}
	cb->position[0] = idx;
	return (int)skb->len;
}

int rtnl_setlink(struct skbuff *in_skb, struct netlink_message *nlh, struct netlink_attribute **)
{
	struct netlink_attribute *tb[link_attr_max + 1];
	struct link_info_msg ifm;
	char name[IFNAMSIZ];
	if (int err = parse_link_request(nlh, &ifm, tb, name); err < 0)
		return err;
	struct net_namespace *net = in_skb->sk->net;
	struct netdevice *dev;
	// A positive index takes precedence; a name sent along with it is then the new name, not a
	// search key.
	if (ifm.ifi_index > 0)
		dev = dev_get_by_index(net, ifm.ifi_index);
	else if (tb[IFLA_IFNAME])
		dev = dev_get_by_name(net, name);
	else
		return -EINVAL;
	if (!dev)
		return -ENODEV;
	int err = addresses_fit(dev, tb);
	if (!err)
		err = rtnl_set_link_attrs(dev, &ifm, tb, name, false);
	dev_put(dev);
	return err;
}

// Takes no reference, unlike the lookups in rtnl_setlink, so the result may be used only while
// rtnl stays held.
struct netdevice *find_link(struct net_namespace *net, const struct link_info_msg *ifm, const char *name)
{
	if (ifm->ifi_index > 0)
		return __dev_get_by_index(net, ifm->ifi_index);
	if (name[0])
		return __dev_get_by_name(net, name);
	return nullptr;
}

int rtnl_dellink(struct skbuff *in_skb, struct netlink_message *nlh, struct netlink_attribute **)
{
	struct netlink_attribute *tb[link_attr_max + 1];
	struct link_info_msg ifm;
	char name[IFNAMSIZ];
	if (int err = parse_link_request(nlh, &ifm, tb, name); err < 0)
		return err;
	// An empty name attribute gets past this test, but find_link then returns null and the answer
	// is -ENODEV.
	if (ifm.ifi_index <= 0 && !tb[IFLA_IFNAME])
		return -EINVAL;
	struct netdevice *dev = find_link(in_skb->sk->net, &ifm, name);
	if (!dev)
		return -ENODEV;
	if (!dev->link_type)
		return -EOPNOTSUPP;
	// Needs no null test: __rtnl_link_register fills in delete_fn when the type has none. The
	// device may be gone after this call and must not be touched.
	dev->link_type->delete_fn(dev);
	return 0;
}

// Changes the device if the index or name finds one, and otherwise creates it when NLM_F_CREATE is
// set. The link type's attributes are parsed and checked before either path, so a bad request
// fails with nothing changed.
int rtnl_newlink(struct skbuff *in_skb, struct netlink_message *nlh, struct netlink_attribute **)
{
	struct net_namespace *net = in_skb->sk->net;
	bool asked_for_module = false;
// Everything below is looked up afresh after a module load, because rtnl was released meanwhile
// and devices or types may have changed.
replay:
	struct netlink_attribute *tb[link_attr_max + 1];
	struct link_info_msg ifm;
	char name[IFNAMSIZ];
	if (int err = parse_link_request(nlh, &ifm, tb, name); err < 0)
		return err;
	struct netdevice *dev = find_link(net, &ifm, name);
	if (dev)
		if (int err = addresses_fit(dev, tb); err)
			return err;
	struct netlink_attribute *info[info_max + 1] = {};
	char kind[56] = "";
	if (tb[IFLA_LINKINFO]) {
		if (int err = nla_parse_nested(info, info_max, tb[IFLA_LINKINFO], info_policy); err < 0)
			return err;
		if (info[IFLA_INFO_KIND])
			nla_strlcpy(kind, info[IFLA_INFO_KIND], sizeof(kind));
	}
	struct rtnl_link_type *type = kind[0] ? link_type_by_kind(kind) : nullptr;
	// Stays null when the type takes no data attributes or the request has none, so validate_fn,
	// change_fn and create_fn must accept null.
	struct netlink_attribute **data = nullptr;
	struct netlink_attribute *data_slots[RTNL_LINK_DATA_MAX + 1];
	if (type) {
		if (type->data_max_type > 0 && info[IFLA_INFO_DATA]) {
			// data_slots has RTNL_LINK_DATA_MAX + 1 entries, and parsing writes up to
			// data_max_type.
			if (type->data_max_type > RTNL_LINK_DATA_MAX)
				return -EINVAL;
			if (int err = nla_parse_nested(data_slots, type->data_max_type, info[IFLA_INFO_DATA],
						       type->data_policy);
			    err < 0)
				return err;
			data = data_slots;
		}
		if (type->validate_fn)
			if (int err = type->validate_fn(tb, data); err < 0)
				return err;
	}
	if (dev) {
		if (nlh->flags & NLM_F_EXCL)
			return -EEXIST;
		if (nlh->flags & NLM_F_REPLACE)
			return -EOPNOTSUPP;
		bool modified = false;
		if (info[IFLA_INFO_DATA]) {
			// Data can be understood only by the type that made the device, so a request naming
			// another kind, or none, is refused.
			if (!type || type != dev->link_type || !type->change_fn)
				return -EOPNOTSUPP;
			// The type's own change comes first; passing modified on lets a later failure be
			// logged as a partial change.
			if (int err = type->change_fn(dev, tb, data); err)
				return err;
			modified = true;
		}
		return rtnl_set_link_attrs(dev, &ifm, tb, name, modified);
	}
	if (!(nlh->flags & NLM_F_CREATE))
		return -ENODEV;
	// These apply to an existing device; a create that carries one is refused rather than having
	// it ignored.
	if (ifm.ifi_index || ifm.ifi_flags || ifm.ifi_change || tb[IFLA_MAP] || tb[IFLA_MASTER] || tb[IFLA_PROTINFO])
		return -EOPNOTSUPP;
	if (!type) {
		if (kind[0] && !asked_for_module) {
			// The module's init registers its link type, and rtnl_link_register takes rtnl, so
			// loading with the lock held would deadlock.
			__rtnl_unlock();
			(void)request_module("rtnl-link-%s", kind);
			rtnl_lock();
			// Limits the request to one module load, so a type that vanishes again before the
			// replay cannot make this loop.
			asked_for_module = true;
			if (link_type_by_kind(kind))
				goto replay;
		}
		return -EOPNOTSUPP;
	}
	if (!name[0])
		snprintf(name, IFNAMSIZ, "%s%%d", type->kind_name);
	dev = rtnl_create_link(net, name, type, tb);
	if (IS_ERR(dev))
		return (int)PTR_ERR(dev);
	// create_fn has to register the device itself. If it fails it must leave the device
	// unregistered and not freed, because free_netdev follows here.
	int err = type->create_fn ? type->create_fn(dev, tb, data) : register_netdevice(dev);
	if (err < 0)
		free_netdev(dev);
	return err;
}

// Announces dev to the link group, with change as the mask of flags that altered. The caller must
// know that the namespace's routing socket exists.
void link_notify(int type, struct netdevice *dev, u32 change)
{
	struct net_namespace *net = dev->net;
	int err = -ENOBUFS;
	struct skbuff *skb = nlmsg_new(link_msg_size(dev), GFP_KERNEL);
	if (skb) {
		err = rtnl_fill_link(skb, dev, type, 0, 0, change, 0);
		if (err >= 0) {
			err = rtnl_notify(skb, net, 0, RTNLGRP_LINK, nullptr, GFP_KERNEL);
			if (err >= 0)
				return;
		} else {
			WARN_ON(err == -EMSGSIZE);
			kfree_skb(skb);
		}
	}
	// Puts the error on the group's listeners, so they can learn that an event was lost and ask
	// for the state again.
	rtnl_set_sk_err(net, RTNLGRP_LINK, err);
}

int rtnl_device_event(struct notifier_block *, unsigned long event, void *data)
{
	auto *dev = (struct netdevice *)data;
	// The socket is null before rtnetlink_net_init and after rtnetlink_net_exit, and devices can
	// raise events at both times.
	if (!dev->net->rtnl)
		return NOTIFY_DONE;
	switch (event) {
	case NETDEV_UP:
	case NETDEV_DOWN:
		link_notify(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING);
		break;
	case NETDEV_CHANGE:
	case NETDEV_GOING_DOWN:
		break;
	case NETDEV_REGISTER:
		// A device that appears or disappears counts as changed in every flag, hence the full
		// mask.
		link_notify(RTM_NEWLINK, dev, ~0u);
		break;
	case NETDEV_UNREGISTER:
		link_notify(RTM_DELLINK, dev, ~0u);
		break;
	default:
		// Events not listed above, such as a new address or name, are announced with no flag
		// marked as changed.
		link_notify(RTM_NEWLINK, dev, 0);
		break;
	}
	return NOTIFY_DONE;
}

struct notifier_block link_event_block = {.notifier_call = rtnl_device_event};

} // namespace

void rtnl_link_layer_init(void)
{
	if (register_netdevice_notifier(&link_event_block))
		panic("rtnetlink_init: cannot register the link events\n");
	rtnl_register(AF_UNSPEC, RTM_GETLINK, rtnl_getlink, rtnl_dump_ifinfo);
	rtnl_register(AF_UNSPEC, RTM_SETLINK, rtnl_setlink, nullptr);
	rtnl_register(AF_UNSPEC, RTM_NEWLINK, rtnl_newlink, nullptr);
	rtnl_register(AF_UNSPEC, RTM_DELLINK, rtnl_dellink, nullptr);
}

extern "C" {

// Returns a positive length on success, which rtnl_dump_ifinfo relies on, or -EMSGSIZE with the
// message removed, so a dump buffer keeps only complete devices.
int rtnl_fill_link(struct skbuff *skb, struct netdevice *dev, int type, u32 port_id, u32 seq, u32 change, int flags)
{
	struct netlink_message *nlh = nlmsg_put(skb, port_id, seq, type, sizeof(struct link_info_msg), flags);
	if (!nlh)
		return -EMSGSIZE;
	auto *ifi = (struct link_info_msg *)nlmsg_data(nlh);
	*ifi = {0, 0, dev->type, dev->ifindex, dev_get_flags(dev), change};
	// A device that is not running is reported as down whatever state is stored in it.
	u8 op = netif_running(dev) ? dev->operstate : (u8)IF_OPER_DOWN;
	const struct qdisc *q = dev->tx_queues ? dev->tx_queues[0].qdisc_sleeping : nullptr;
	struct link_map_record map = {dev->io_mem_start, dev->io_mem_end, dev->io_base, (u16)dev->irq_line,
				      dev->dma_channel, dev->media_port, {}};
	const struct netdev_stats *s = dev->op_get_stats(dev);
	u32 st[23];
	for (int i = 0; i < 23; i++)
		st[i] = (u32)((const unsigned long *)s)[i];
	if (nla_put_string(skb, IFLA_IFNAME, dev->name) || nla_put_u32(skb, IFLA_TXQLEN, (u32)dev->tx_queue_len) ||
	    nla_put_u8(skb, IFLA_OPERSTATE, op) || nla_put_u8(skb, IFLA_LINKMODE, dev->link_mode) ||
	    nla_put_u32(skb, IFLA_MTU, dev->mtu))
		goto cancel;
	// Sent only for a device stacked on another, whose iflink differs from its own index.
	if (dev->ifindex != dev->iflink && nla_put_u32(skb, IFLA_LINK, (u32)dev->iflink))
		goto cancel;
	if (dev->master && nla_put_u32(skb, IFLA_MASTER, (u32)dev->master->ifindex))
		goto cancel;
	if (q && q->ops && nla_put_string(skb, IFLA_QDISC, q->ops->id))
		goto cancel;
	if (nla_put(skb, IFLA_MAP, sizeof(map), &map))
		goto cancel;
	// A device without hardware addresses sends neither attribute rather than empty ones.
	if (dev->addr_len && (nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->address) ||
			      nla_put(skb, IFLA_BROADCAST, dev->addr_len, dev->broadcast)))
		goto cancel;
	if (nla_put(skb, IFLA_STATS, sizeof(st), st))
		goto cancel;
	if (dev->link_type && link_info_fill(skb, dev))
		goto cancel;
	return nlmsg_end(skb, nlh);
cancel:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}
EXPORT_SYMBOL(rtnl_fill_link);

void rtnl_link_notify(int type, struct netdevice *dev, u32 change)
{
	// Devices change before their namespace's routing socket exists.
	if (dev->net->rtnl)
		link_notify(type, dev, change);
}
EXPORT_SYMBOL(rtnl_link_notify);

// The caller holds rtnl. The type itself is linked into the list, not a copy, so it must stay in
// place until __rtnl_link_unregister.
int __rtnl_link_register(struct rtnl_link_type *type)
{
	// The default lets rtnl_dellink and kill_links_in call delete_fn without testing it.
	if (!type->delete_fn)
		type->delete_fn = unregister_netdevice;
	list_add_tail(&type->list, &link_types);
	return 0;
}
EXPORT_SYMBOL(__rtnl_link_register);

int rtnl_link_register(struct rtnl_link_type *type)
{
	rtnl_lock();
	int err = __rtnl_link_register(type);
	rtnl_unlock();
	return err;
}
EXPORT_SYMBOL(rtnl_link_register);

static void kill_links_in(struct net_namespace *net, struct rtnl_link_type *type)
{
again:
	struct netdevice *dev;
	list_for_each_entry(dev, &net->dev_base_head, dev_list)
	{
		if (dev->link_type == type) {
			type->delete_fn(dev);
			// Deleting takes the device off the list being walked and may take related devices
			// with it, so the walk starts over. A delete_fn that left its device on the list would
			// loop here forever.
			goto again;
		}
	}
}

// The caller holds rtnl throughout, so no link of this type can be created between the deletions
// and the removal from the list.
void __rtnl_link_unregister(struct rtnl_link_type *type)
{
	(void)for_each_net_namespace(
	    [](struct net_namespace *net, void *data) {
		    kill_links_in(net, (struct rtnl_link_type *)data);
		    return 0;
	    },
	    type);
	// Comes last, after no device's link_type points to this type any more.
	list_del(&type->list);
}
EXPORT_SYMBOL(__rtnl_link_unregister);

void rtnl_link_unregister(struct rtnl_link_type *type)
{
	rtnl_lock();
	__rtnl_link_unregister(type);
	rtnl_unlock();
}
EXPORT_SYMBOL(rtnl_link_unregister);

void rtnl_kill_links(struct net_namespace *net, struct rtnl_link_type *type)
{
	rtnl_lock();
	kill_links_in(net, type);
	rtnl_unlock();
}
EXPORT_SYMBOL(rtnl_kill_links);

// Returns an allocated device that is not yet registered, or an error pointer, never null. The
// caller must register it or release it with free_netdev. tb must have been parsed with the link
// policy, which bounds the copies below.
struct netdevice *rtnl_create_link(struct net_namespace *net, const char *name, struct rtnl_link_type *type,
				   struct netlink_attribute **tb)
{
	struct netdevice *dev = alloc_netdev_mq(type->private_size, name, type->setup_fn, 1);
	if (!dev)
		return (struct netdevice *)ERR_PTR(-ENOMEM);
	// Set before the name is numbered, since names are unique within a namespace and
	// dev_alloc_name gets just the device.
	dev->net = net;
	if (strchr(dev->name, '%')) {
		int err = dev_alloc_name(dev, dev->name);
		if (err < 0) {
			free_netdev(dev);
			return (struct netdevice *)ERR_PTR(err);
		}
	}
	dev->link_type = type;
	if (tb[IFLA_MTU])
		dev->mtu = nla_get_u32(tb[IFLA_MTU]);
	if (tb[IFLA_ADDRESS])
		memcpy(dev->address, nla_data(tb[IFLA_ADDRESS]), (size_t)nla_len(tb[IFLA_ADDRESS]));
	if (tb[IFLA_BROADCAST])
		memcpy(dev->broadcast, nla_data(tb[IFLA_BROADCAST]), (size_t)nla_len(tb[IFLA_BROADCAST]));
	if (tb[IFLA_TXQLEN])
		dev->tx_queue_len = nla_get_u32(tb[IFLA_TXQLEN]);
	// No event is sent, because the device is not registered yet.
	if (tb[IFLA_OPERSTATE])
		operstate_transition(dev, nla_get_u8(tb[IFLA_OPERSTATE]), false);
	// Written without dev_base_lock, unlike in rtnl_set_link_attrs, as no one else can see the
	// device before it is registered.
	if (tb[IFLA_LINKMODE])
		dev->link_mode = nla_get_u8(tb[IFLA_LINKMODE]);
	return dev;
}
EXPORT_SYMBOL(rtnl_create_link);

} // extern "C"
