// Routing netlink (protocol 0): the handler table per family and message
// type, the dispatcher that checks a request and collects its attributes,
// each namespace's routing socket; the link messages are rtnl_link.cpp's.
#include <net/dst.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <quarn/bug.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include <quarn/mutex.h>
#include <quarn/netdevice.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/security.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include "netlink_internal.h"

namespace {

// Takes requests from each namespace's routing socket, picks the handler for the message's family
// and type, and calls it with the attributes laid out by type. rtnl_input holds rtnl over the
// whole received buffer, which lets requests share one attribute array and the handler table. A
// dump is instead handed to netlink_dump_start with rtnl released, and its steps run under that
// same mutex later. rtnl_layer_init has to allocate the array before a socket can receive. The
// other functions register handlers, send through a namespace's socket, or add route attributes to
// a message.
constexpr int RTNLGRP_MAX = 20;
constexpr int RTA_MAX_SLOTS = 20;

struct rtnl_link {
	rtnl_request_fn request_fn;
	rtnl_dump_fn dump_step_fn;
};

// Per family: none, or RTM_NR_MSGTYPES entries. Under rtnl.
struct rtnl_link *rtnl_handler_table[RTNL_FAMILY_MAX + 1];

// Per group of four types: the shortest message and the highest attribute type.
constexpr u8 rtm_min[RTM_NR_FAMILIES] = {32, 24, 28, 28, 28, 36, 36, 36, 20, 0, 17, 17, 20, 0, 0};
// The group is (type - RTM_BASE) >> 2: type 26 with base 16 gives 10, so group 2, with at least 28
// bytes and attribute types up to 16. No entry may exceed RTA_MAX_SLOTS, because rtnl_dispatch
// clears and fills the shared array up to this number.
constexpr u8 rta_max[RTM_NR_FAMILIES] = {20, 7, 16, 4, 16, 8, 8, 8, 1, 0, 0, 0, 8, 0, 0};

// Reused by every request; rtnl held.
struct netlink_attribute **rtnl_attr_array;

void check_slot(int family, int msgtype)
{
	BUG_ON(family < 0 || family > RTNL_FAMILY_MAX);
	BUG_ON(msgtype < RTM_BASE || msgtype > RTM_MAX);
}

// A family with no handler of its own for the type falls back to table 0, that of AF_UNSPEC; null
// means neither has one. The type passed in is already counted from RTM_BASE.
rtnl_request_fn get_request_fn(int family, int type)
{
	struct rtnl_link *tab = rtnl_handler_table[family];
	if (!tab || !tab[type].request_fn)
		tab = rtnl_handler_table[0];
	return tab ? tab[type].request_fn : nullptr;
}

rtnl_dump_fn get_dump_fn(int family, int type)
{
	struct rtnl_link *tab = rtnl_handler_table[family];
	if (!tab || !tab[type].dump_step_fn)
		tab = rtnl_handler_table[0];
	return tab ? tab[type].dump_step_fn : nullptr;
}

int rtnl_dispatch(struct skbuff *skb, struct netlink_message *nlh)
{
	struct net_namespace *net = skb->sk->net;
	int type = nlh->type;
	if (type > RTM_MAX)
		return -EOPNOTSUPP;
	type -= RTM_BASE;
	// Nothing past the header: no family byte to act on.
	if (nlh->length <= (u32)NLMSG_HDRLEN)
		return 0;
	int family = ((struct rtgenmsg *)nlmsg_data(nlh))->rtgen_family;
	if (family > RTNL_FAMILY_MAX)
		return -EAFNOSUPPORT;
	// Type 26 less 16 is 10: group 2, kind 2. Within a group the kinds run new, delete, get, set,
	// so a get is the one kind that needs no CAP_NET_ADMIN.
	int sz_idx = type >> 2;
	int kind = type & 3;
	if (kind != 2 && security_netlink_recv(skb, CAP_NET_ADMIN))
		return -EPERM;

	if (kind == 2 && (nlh->flags & NLM_F_DUMP)) {
		rtnl_dump_fn dump = get_dump_fn(family, type);
		if (!dump)
			return -EOPNOTSUPP;
		// Dump steps take rtnl themselves: it is the socket's dump mutex.
		__rtnl_unlock();
		int err = netlink_dump_start(net->rtnl, skb, nlh, dump, nullptr);
		// rtnl_input unlocks once, after the whole buffer, so the lock must be held again on
		// return.
		rtnl_lock();
		return err;
	}

	// Clears what an earlier request left. Slots past this group's maximum are not cleared, so a
	// handler must not read beyond it.
	memset(rtnl_attr_array, 0, sizeof(*rtnl_attr_array) * rta_max[sz_idx]);
	u32 min_len = rtm_min[sz_idx];
	if (nlh->length < min_len)
		return -EINVAL;
	if (nlh->length > min_len) {
		// Attributes start at the aligned end of the fixed part: a 17-byte minimum puts them at
		// offset 20. A 40-byte link request (minimum 32) leaves 8 bytes, room for one u32
		// attribute.
		int attrlen = (int)(nlh->length - NLMSG_ALIGN(min_len));
		auto *attr = (struct netlink_attribute *)((u8 *)nlh + NLMSG_ALIGN(min_len));
		while (nla_ok(attr, attrlen)) {
			unsigned int flavor = attr->type;
			if (flavor) {
				if (flavor > rta_max[sz_idx])
					return -EINVAL;
				// Slot 0 holds type 1. The pointers lead into the request itself, so they are
				// valid no longer than it is; when a type is repeated, the last one wins.
				rtnl_attr_array[flavor - 1] = attr;
			}
			attr = nla_next(attr, &attrlen);
		}
	}
	rtnl_request_fn request = get_request_fn(family, type);
	if (!request)
		return -EOPNOTSUPP;
	return request(skb, nlh, rtnl_attr_array);
}

void rtnl_input(struct skbuff *skb)
{
	rtnl_lock();
	(void)netlink_rcv_skb(skb, rtnl_dispatch);
	rtnl_unlock();
}

// Each family with a dump for the request's type, once, resuming where
// the buffer filled.
int rtnl_dump_every_family(struct skbuff *skb, struct netlink_dump_state *cb)
{
	int type = cb->request_header->type - RTM_BASE;
	int s_idx = cb->resume_family;
	if (s_idx == 0)
		s_idx = 1;
	int idx;
	// Starting at 1 leaves out table 0, where this function itself is registered, so it cannot
	// call itself.
	for (idx = 1; idx <= RTNL_FAMILY_MAX; idx++) {
		if (idx < s_idx || idx == AF_PACKET)
			continue;
		struct rtnl_link *tab = rtnl_handler_table[idx];
		if (!tab || !tab[type].dump_step_fn)
			continue;
		// The saved position belongs to the family being resumed; a later family has to begin from
		// zero.
		if (idx > s_idx)
			memset(cb->position, 0, sizeof(cb->position));
		// A step that returns nonzero ends this pass and is asked again in the next one; once it
		// returns 0 the loop moves on to the next family.
		if (tab[type].dump_step_fn(skb, cb))
			break;
	}
	cb->resume_family = idx;
	return (int)skb->len;
}

int rtnetlink_net_init(struct net_namespace *net)
{
	// Passing rtnl_mutex as the socket's dump mutex is what makes dump steps run under rtnl.
	struct sock *sk = netlink_kernel_create(net, NETLINK_ROUTE, RTNLGRP_MAX, rtnl_input, &rtnl_mutex, nullptr);
	if (!sk)
		return -ENOMEM;
	net->rtnl = sk;
	return 0;
}

void rtnetlink_net_exit(struct net_namespace *net)
{
	netlink_kernel_release(net->rtnl);
	net->rtnl = nullptr;
}

struct pernet_ops rtnetlink_net_ops = {.init = rtnetlink_net_init, .exit = rtnetlink_net_exit};

} // namespace

// The array comes before the namespace operations, because registering those creates sockets whose
// input fills it.
void rtnl_layer_init(void)
{
	rtnl_attr_array = (struct netlink_attribute **)kzalloc(sizeof(*rtnl_attr_array) * RTA_MAX_SLOTS, GFP_KERNEL);
	if (!rtnl_attr_array)
		panic("rtnetlink_init: cannot allocate rta_buf\n");
	if (register_pernet_subsys(&rtnetlink_net_ops))
		panic("rtnetlink_init: cannot initialize rtnetlink\n");
	netlink_set_nonroot(NETLINK_ROUTE, NL_NONROOT_RECV);
	rtnl_link_layer_init();
	rtnl_register(AF_UNSPEC, RTM_GETADDR, nullptr, rtnl_dump_every_family);
	rtnl_register(AF_UNSPEC, RTM_GETROUTE, nullptr, rtnl_dump_every_family);
}

extern "C" {

int __rtnl_register(int family, int msgtype, rtnl_request_fn request, rtnl_dump_fn dump)
{
	check_slot(family, msgtype);
	int idx = msgtype - RTM_BASE;
	struct rtnl_link *tab = rtnl_handler_table[family];
	if (!tab) {
		// Zeroed, so types not registered read as null and the lookups fall back to table 0.
		tab = (struct rtnl_link *)kzalloc(sizeof(struct rtnl_link) * RTM_NR_MSGTYPES, GFP_KERNEL);
		if (!tab)
			return -ENOBUFS;
		rtnl_handler_table[family] = tab;
	}
	// A null argument keeps what the slot had, so the request and dump functions may come from
	// separate calls.
	if (request)
		tab[idx].request_fn = request;
	if (dump)
		tab[idx].dump_step_fn = dump;
	return 0;
}
EXPORT_SYMBOL(__rtnl_register);

void rtnl_register(int family, int msgtype, rtnl_request_fn request, rtnl_dump_fn dump)
{
	if (__rtnl_register(family, msgtype, request, dump) < 0)
		panic("Unable to register rtnetlink message handler, protocol = %d, message type = %d\n", family,
		      msgtype);
}
EXPORT_SYMBOL(rtnl_register);

int rtnl_unregister(int family, int msgtype)
{
	check_slot(family, msgtype);
	struct rtnl_link *tab = rtnl_handler_table[family];
	if (!tab)
		return -ENOENT;
	tab[msgtype - RTM_BASE] = {};
	return 0;
}
EXPORT_SYMBOL(rtnl_unregister);

void rtnl_unregister_all(int family)
{
	BUG_ON(family < 0 || family > RTNL_FAMILY_MAX);
	kfree(rtnl_handler_table[family]);
	// Null sends later lookups to table 0 and lets __rtnl_register allocate a new table.
	rtnl_handler_table[family] = nullptr;
}
EXPORT_SYMBOL(rtnl_unregister_all);

int rtnl_unicast(struct skbuff *skb, struct net_namespace *net, u32 port_id)
{
	return netlink_unicast(net->rtnl, skb, port_id, MSG_DONTWAIT);
}
EXPORT_SYMBOL(rtnl_unicast);

int rtnl_notify(struct skbuff *skb, struct net_namespace *net, u32 port_id, u32 group, struct netlink_message *nlh,
		gfp_t gfp)
{
	// nlh is the request that caused the change, or null if there was none; its echo flag asks for
	// a copy to port_id as well as to the group.
	int report = nlh && (nlh->flags & NLM_F_ECHO);
	return nlmsg_notify(net->rtnl, skb, port_id, group, report, gfp);
}
EXPORT_SYMBOL(rtnl_notify);

int rtnl_send_to_group(struct skbuff *skb, struct net_namespace *net, u32 port_id, u32 group, int echo)
{
	NETLINK_CB(skb)->dst_group = group;
	// The broadcast and the unicast each consume one reference, so an echo needs a second one.
	if (echo)
		skb_take_ref(skb);
	netlink_broadcast(net->rtnl, skb, port_id, group, GFP_KERNEL);
	if (echo)
		return netlink_unicast(net->rtnl, skb, port_id, MSG_DONTWAIT);
	return 0;
}

void rtnl_set_sk_err(struct net_namespace *net, u32 group, int error)
{
	netlink_set_error(net->rtnl, 0, group, error);
}
EXPORT_SYMBOL(rtnl_set_sk_err);

// Nests the nonzero metrics, with index i becoming attribute type i + 1: metrics[1] = 1500 is put
// as type 2. With no metric set the empty nest is removed and 0 returned, so callers should test
// for a negative result.
int rtnetlink_put_metrics(struct skbuff *skb, u32 *metrics)
{
	struct netlink_attribute *mx = nla_nest_start(skb, RTA_METRICS);
	if (!mx)
		return -ENOBUFS;
	bool any = false;
	for (int i = 0; i < RTAX_MAX; i++) {
		if (!metrics[i])
			continue;
		any = true;
		if (nla_put_u32(skb, i + 1, metrics[i])) {
			nla_nest_cancel(skb, mx);
			return -EMSGSIZE;
		}
	}
	if (!any) {
		nla_nest_cancel(skb, mx);
		return 0;
	}
	return nla_nest_end(skb, mx);
}
EXPORT_SYMBOL(rtnetlink_put_metrics);

// A signed span of ticks in user clock ticks.
static s32 ticks_to_clock(long ticks)
{
	// The conversion takes an unsigned count, so the sign is removed first and put back after. At
	// 1000 ticks and 100 clock ticks a second, -500 becomes -50.
	if (ticks < 0)
		return -(s32)jiffies_to_clock_t((unsigned long)-ticks);
	return (s32)jiffies_to_clock_t((unsigned long)ticks);
}

int rtnl_put_cacheinfo(struct skbuff *skb, struct dst *dst, u32 id, u32 ts, u32 tsage, long expires, u32 error)
{
	struct rta_cacheinfo ci = {};
	ci.rta_clntref = (u32)atomic_read(&dst->refcnt);
	// Unsigned subtraction keeps the age right when jiffies has wrapped since the last use.
	ci.rta_lastuse = (u32)jiffies_to_clock_t(jiffies - dst->last_used);
	ci.rta_expires = expires ? ticks_to_clock(expires) : 0;
	ci.rta_error = error;
	ci.rta_used = (u32)dst->use;
	ci.rta_id = id;
	ci.rta_ts = ts;
	ci.rta_tsage = tsage;
	return nla_put(skb, RTA_CACHEINFO, sizeof(ci), &ci);
}
EXPORT_SYMBOL(rtnl_put_cacheinfo);

} // extern "C"
