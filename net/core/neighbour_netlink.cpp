// Routing netlink requests on neighbour entries and tables: add, delete,
// list, and the table dump and set.
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include <quarn/netdevice.h>
#include <quarn/percpu.h>
#include <quarn/sock.h>
#include <quarn/string.h>
#include "neighbour_internal.h"

namespace {

using table_read = read_lock_guard<irq_mode::save>;
using table_write = write_lock_guard<irq_mode::save>;

struct net_namespace *request_net(struct skbuff *skb) { return skb->sk->net; }

// The request's payload and device; answers 0 or the request's error.
int neigh_request_checks(struct skbuff *skb, struct netlink_message *nlh, struct netlink_attribute **tb,
			 struct neigh_msg *m, struct netdevice **dev)
{
	if (nlh->length < (u32)nlmsg_msg_size(sizeof(struct neigh_msg)))
		return -EINVAL;
	memcpy(m, nlmsg_data(nlh), sizeof(*m));
	if (!tb[NDA_DST - 1])
		return -EINVAL;
	*dev = nullptr;
	if (m->ifindex) {
		*dev = __dev_get_by_index(request_net(skb), m->ifindex);
		if (!*dev)
			return -ENODEV;
		if (tb[NDA_LLADDR - 1] && nla_len(tb[NDA_LLADDR - 1]) < (*dev)->addr_len)
			return -EINVAL;
	}
	return 0;
}

struct neigh_table *neigh_table_of(int family)
{
	table_read g(neigh_tbl_lock);
	for (struct neigh_table *t = neigh_tables; t; t = t->next)
		if (t->family == family)
			return t;
	return nullptr;
}

} // namespace

extern "C" {

int neigh_msg_new(struct skbuff *skb, struct netlink_message *nlh, struct netlink_attribute **tb)
{
	struct neigh_msg m;
	struct netdevice *dev;
	if (int err = neigh_request_checks(skb, nlh, tb, &m, &dev); err < 0)
		return err;
	struct neigh_table *tbl = neigh_table_of(m.family);
	if (!tbl)
		return -EAFNOSUPPORT;
	struct netlink_attribute *dst = tb[NDA_DST - 1];
	if (nla_len(dst) < tbl->key_bytes)
		return -EINVAL;
	if (m.flags & NTF_PROXY) {
		struct proxy_entry *pe = pneigh_lookup(tbl, request_net(skb), nla_data(dst), dev, 1);
		if (!pe)
			return -ENOBUFS;
		pe->flags = m.flags;
		return 0;
	}
	if (!dev)
		return -EINVAL;
	const u8 *lladdr = tb[NDA_LLADDR - 1] ? (const u8 *)nla_data(tb[NDA_LLADDR - 1]) : nullptr;
	u32 flags = NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE;
	struct neighbour *n = neigh_lookup(tbl, nla_data(dst), dev);
	if (n) {
		if (nlh->flags & netlink_flag_excl) {
			neigh_release(n);
			return -EEXIST;
		}
		if (!(nlh->flags & netlink_flag_replace))
			flags &= ~NEIGH_UPDATE_F_OVERRIDE;
	} else {
		if (!(nlh->flags & netlink_flag_create))
			return -ENOENT;
		n = neigh_lookup(tbl, nla_data(dst), dev);
		if (!n) {
			n = neigh_create(tbl, nla_data(dst), dev);
			if (IS_ERR(n))
				return (int)PTR_ERR(n);
		}
	}
	int err = neigh_update(n, lladdr, (u8)m.state, flags);
	neigh_release(n);
	return err;
}

int neigh_msg_delete(struct skbuff *skb, struct netlink_message *nlh, struct netlink_attribute **tb)
{
	struct neigh_msg m;
	struct netdevice *dev;
	if (int err = neigh_request_checks(skb, nlh, tb, &m, &dev); err < 0)
		return err;
	struct neigh_table *tbl = neigh_table_of(m.family);
	if (!tbl)
		return -EAFNOSUPPORT;
	struct netlink_attribute *dst = tb[NDA_DST - 1];
	if (nla_len(dst) < tbl->key_bytes)
		return -EINVAL;
	if (m.flags & NTF_PROXY)
		return pneigh_remove(tbl, request_net(skb), nla_data(dst), dev);
	if (!dev)
		return -EINVAL;
	struct neighbour *n = neigh_lookup(tbl, nla_data(dst), dev);
	if (!n)
		return -ENOENT;
	int err = neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
	neigh_release(n);
	return err;
}

} // extern "C"

namespace {

// One table's entries of the namespace from the cursor on; -1 when the buffer filled.
int neigh_dump_table(struct neigh_table *tbl, struct skbuff *skb, struct netlink_dump_state *cb,
		     struct net_namespace *net)
{
	u32 port_id = NETLINK_CB(cb->request_buffer)->port_id;
	u32 seq = cb->request_header->sequence;
	u32 s_h = (u32)cb->position[1];
	long s_idx = cb->position[2], idx = 0;
	u32 h;
	int rc = 0;
	table_read g(tbl->lock);
	for (h = s_h; h <= tbl->bucket_mask; h++) {
		if (h > s_h)
			s_idx = 0;
		idx = 0;
		for (struct neighbour *n = tbl->buckets[h]; n; n = n->next) {
			if (n->dev->net != net)
				continue;
			if (idx >= s_idx && neigh_fill_message(skb, n, port_id, seq, RTM_NEWNEIGH, NLM_F_MULTI) < 0) {
				rc = -1;
				goto out;
			}
			idx++;
		}
	}
out:
	cb->position[1] = h;
	cb->position[2] = idx;
	return rc;
}

} // namespace

extern "C" int neigh_dump(struct skbuff *skb, struct netlink_dump_state *cb)
{
	struct net_namespace *net = cb->request_buffer->sk->net;
	int family = ((struct rtgenmsg *)nlmsg_data(cb->request_header))->rtgen_family;
	long t = 0, s_t = cb->position[0];
	table_read g(neigh_tbl_lock);
	for (struct neigh_table *tbl = neigh_tables; tbl; tbl = tbl->next, t++) {
		if (t < s_t || (family && tbl->family != family))
			continue;
		if (t > s_t) {
			cb->position[1] = 0;
			cb->position[2] = 0;
		}
		if (neigh_dump_table(tbl, skb, cb, net) < 0)
			break;
	}
	cb->position[0] = t;
	return (int)skb->len;
}

namespace {

u64 ms(long ticks) { return jiffies_to_msecs((unsigned long)ticks); }

int neigh_fill_parms(struct skbuff *skb, struct neigh_parms *p)
{
	struct netlink_attribute *nest = nla_nest_start(skb, NDTA_PARMS);
	if (!nest)
		return -ENOBUFS;
	if ((p->dev && nla_put_u32(skb, NDTPA_IFINDEX, (u32)p->dev->ifindex) < 0) ||
	    nla_put_u32(skb, NDTPA_REFCNT, (u32)atomic_read(&p->refcnt)) < 0 ||
	    nla_put_u32(skb, NDTPA_QUEUE_LEN, (u32)p->unres_qlen) < 0 ||
	    nla_put_u32(skb, NDTPA_PROXY_QLEN, (u32)p->proxy_qlen) < 0 ||
	    nla_put_u32(skb, NDTPA_APP_PROBES, (u32)p->app_solicit) < 0 ||
	    nla_put_u32(skb, NDTPA_UCAST_PROBES, (u32)p->ucast_solicit) < 0 ||
	    nla_put_u32(skb, NDTPA_MCAST_PROBES, (u32)p->mcast_solicit) < 0 ||
	    nla_put_u64(skb, NDTPA_REACHABLE_TIME, ms(p->reachable_time)) < 0 ||
	    nla_put_u64(skb, NDTPA_BASE_REACHABLE_TIME, ms(p->base_reachable_time)) < 0 ||
	    nla_put_u64(skb, NDTPA_GC_STALETIME, ms(p->gc_stale_time)) < 0 ||
	    nla_put_u64(skb, NDTPA_DELAY_PROBE_TIME, ms(p->delay_first_probe_time)) < 0 ||
	    nla_put_u64(skb, NDTPA_RETRANS_TIME, ms(p->retrans_time)) < 0 ||
	    nla_put_u64(skb, NDTPA_ANYCAST_DELAY, ms(p->anycast_delay)) < 0 ||
	    nla_put_u64(skb, NDTPA_PROXY_DELAY, ms(p->proxy_delay)) < 0 ||
	    nla_put_u64(skb, NDTPA_LOCKTIME, ms(p->locktime)) < 0) {
		nla_nest_cancel(skb, nest);
		return -EMSGSIZE;
	}
	return nla_nest_end(skb, nest);
}

int neigh_fill_table(struct skbuff *skb, struct neigh_table *tbl, u32 port_id, u32 seq)
{
	struct netlink_message *nlh = nlmsg_put(skb, port_id, seq, RTM_NEWNEIGHTBL, sizeof(struct neigh_table_msg),
						NLM_F_MULTI);
	if (!nlh)
		return -EMSGSIZE;
	auto *m = (struct neigh_table_msg *)nlmsg_data(nlh);
	memset(m, 0, sizeof(*m));
	m->family = (u8)tbl->family;
	table_read g(tbl->lock);
	unsigned long now = jiffies;
	struct neigh_table_config cfg = {
		.key_len = (u16)tbl->key_bytes,
		.entry_size = (u16)tbl->entry_bytes,
		.entries = (u32)atomic_read(&tbl->entry_count),
		.last_flush = jiffies_to_msecs(now - tbl->last_forced_gc),
		.last_rand = jiffies_to_msecs(now - tbl->last_reach_draw),
		.hash_rnd = tbl->hash_seed,
		.hash_mask = tbl->bucket_mask,
		.hash_chain_gc = tbl->gc_bucket,
		.proxy_qlen = tbl->proxy_pending.qlen,
	};
	struct neigh_table_stats st = {};
	int cpu;
	for_each_possible_cpu(cpu)
	{
		const struct neigh_stats *s = per_cpu_ptr(tbl->stats, cpu);
		st.allocs += s->allocs;
		st.destroys += s->destroys;
		st.hash_grows += s->hash_grows;
		st.res_failed += s->res_failed;
		st.lookups += s->lookups;
		st.hits += s->hits;
		st.rcv_probes_mcast += s->rcv_probes_mcast;
		st.rcv_probes_ucast += s->rcv_probes_ucast;
		st.periodic_gc_runs += s->periodic_gc_runs;
		st.forced_gc_runs += s->forced_gc_runs;
	}
	if (nla_put_string(skb, NDTA_NAME, tbl->id) < 0 || nla_put_u64(skb, NDTA_GC_INTERVAL, ms(tbl->gc_interval)) < 0 ||
	    nla_put_u32(skb, NDTA_THRESH1, (u32)tbl->gc_thresh1) < 0 ||
	    nla_put_u32(skb, NDTA_THRESH2, (u32)tbl->gc_thresh2) < 0 ||
	    nla_put_u32(skb, NDTA_THRESH3, (u32)tbl->gc_thresh3) < 0 || nla_put(skb, NDTA_CONFIG, sizeof(cfg), &cfg) < 0 ||
	    nla_put(skb, NDTA_STATS, sizeof(st), &st) < 0 || neigh_fill_parms(skb, &tbl->params) < 0) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	return nlmsg_end(skb, nlh);
}

int neigh_fill_parms_message(struct skbuff *skb, struct neigh_table *tbl, struct neigh_parms *p, u32 port_id,
			     u32 seq)
{
	struct netlink_message *nlh = nlmsg_put(skb, port_id, seq, RTM_NEWNEIGHTBL, sizeof(struct neigh_table_msg),
						NLM_F_MULTI);
	if (!nlh)
		return -EMSGSIZE;
	auto *m = (struct neigh_table_msg *)nlmsg_data(nlh);
	memset(m, 0, sizeof(*m));
	m->family = (u8)tbl->family;
	if (nla_put_string(skb, NDTA_NAME, tbl->id) < 0 || neigh_fill_parms(skb, p) < 0) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	return nlmsg_end(skb, nlh);
}

} // namespace

extern "C" int neigh_table_dump(struct skbuff *skb, struct netlink_dump_state *cb)
{
	struct net_namespace *net = cb->request_buffer->sk->net;
	int family = ((struct rtgenmsg *)nlmsg_data(cb->request_header))->rtgen_family;
	u32 port_id = NETLINK_CB(cb->request_buffer)->port_id;
	u32 seq = cb->request_header->sequence;
	long t = 0, s_t = cb->position[0];
	table_read g(neigh_tbl_lock);
	for (struct neigh_table *tbl = neigh_tables; tbl; tbl = tbl->next, t++) {
		if (t < s_t || (family && tbl->family != family))
			continue;
		long s_idx = t > s_t ? 0 : cb->position[1], idx = 0;
		if (neigh_fill_table(skb, tbl, port_id, seq) < 0)
			break;
		bool full = false;
		for (struct neigh_parms *p = tbl->params.next; p; p = p->next) {
			if (p->net != net)
				continue;
			if (idx >= s_idx && neigh_fill_parms_message(skb, tbl, p, port_id, seq) < 0) {
				full = true;
				break;
			}
			idx++;
		}
		cb->position[1] = idx;
		if (full)
			break;
		cb->position[1] = 0;
	}
	cb->position[0] = t;
	return (int)skb->len;
}

namespace {

constexpr struct attribute_policy table_policy[NDTA_MAX + 1] = {
	[NDTA_UNSPEC] = {},
	[NDTA_NAME] = {policy_string, 0},
	[NDTA_THRESH1] = {policy_u32, 0},
	[NDTA_THRESH2] = {policy_u32, 0},
	[NDTA_THRESH3] = {policy_u32, 0},
	[NDTA_CONFIG] = {},
	[NDTA_PARMS] = {policy_nested, 0},
	[NDTA_STATS] = {},
	[NDTA_GC_INTERVAL] = {policy_u64, 0},
};

constexpr struct attribute_policy parms_policy[NDTPA_MAX + 1] = {
	[NDTPA_UNSPEC] = {},
	[NDTPA_IFINDEX] = {policy_u32, 0},
	[NDTPA_REFCNT] = {},
	[NDTPA_REACHABLE_TIME] = {},
	[NDTPA_BASE_REACHABLE_TIME] = {policy_u64, 0},
	[NDTPA_RETRANS_TIME] = {policy_u64, 0},
	[NDTPA_GC_STALETIME] = {policy_u64, 0},
	[NDTPA_DELAY_PROBE_TIME] = {policy_u64, 0},
	[NDTPA_QUEUE_LEN] = {policy_u32, 0},
	[NDTPA_APP_PROBES] = {policy_u32, 0},
	[NDTPA_UCAST_PROBES] = {policy_u32, 0},
	[NDTPA_MCAST_PROBES] = {policy_u32, 0},
	[NDTPA_ANYCAST_DELAY] = {policy_u64, 0},
	[NDTPA_PROXY_DELAY] = {policy_u64, 0},
	[NDTPA_PROXY_QLEN] = {policy_u32, 0},
	[NDTPA_LOCKTIME] = {policy_u64, 0},
};

int ticks_of(const struct netlink_attribute *a) { return (int)msecs_to_jiffies((u32)nla_get_u64(a)); }

void neigh_parms_store(struct neigh_parms *p, struct netlink_attribute **tbp)
{
	struct {
		int type;
		int neigh_parms::*field;
		bool time;
	} constexpr rows[] = {
		{NDTPA_QUEUE_LEN, &neigh_parms::unres_qlen, false},
		{NDTPA_PROXY_QLEN, &neigh_parms::proxy_qlen, false},
		{NDTPA_APP_PROBES, &neigh_parms::app_solicit, false},
		{NDTPA_UCAST_PROBES, &neigh_parms::ucast_solicit, false},
		{NDTPA_MCAST_PROBES, &neigh_parms::mcast_solicit, false},
		{NDTPA_BASE_REACHABLE_TIME, &neigh_parms::base_reachable_time, true},
		{NDTPA_GC_STALETIME, &neigh_parms::gc_stale_time, true},
		{NDTPA_DELAY_PROBE_TIME, &neigh_parms::delay_first_probe_time, true},
		{NDTPA_RETRANS_TIME, &neigh_parms::retrans_time, true},
		{NDTPA_ANYCAST_DELAY, &neigh_parms::anycast_delay, true},
		{NDTPA_PROXY_DELAY, &neigh_parms::proxy_delay, true},
		{NDTPA_LOCKTIME, &neigh_parms::locktime, true},
	};
	for (auto &r : rows)
		if (const struct netlink_attribute *a = tbp[r.type])
			p->*r.field = r.time ? ticks_of(a) : (int)nla_get_u32(a);
}

} // namespace

extern "C" int neigh_table_set(struct skbuff *skb, struct netlink_message *nlh, struct netlink_attribute **)
{
	struct netlink_attribute *tb[NDTA_MAX + 1] = {};
	if (nlh->length < (u32)nlmsg_msg_size(sizeof(struct neigh_table_msg)))
		return -EINVAL;
	if (int err = nlmsg_parse(nlh, sizeof(struct neigh_table_msg), tb, NDTA_MAX, table_policy); err < 0)
		return err;
	if (!tb[NDTA_NAME])
		return -EINVAL;
	int family = ((struct neigh_table_msg *)nlmsg_data(nlh))->family;
	struct net_namespace *net = request_net(skb);
	table_read lg(neigh_tbl_lock);
	struct neigh_table *tbl = neigh_tables;
	for (; tbl; tbl = tbl->next)
		if ((!family || tbl->family == family) && !nla_strcmp(tb[NDTA_NAME], tbl->id))
			break;
	if (!tbl)
		return -ENOENT;
	table_write g(tbl->lock);
	if (tb[NDTA_PARMS]) {
		struct netlink_attribute *tbp[NDTPA_MAX + 1] = {};
		if (int err = nla_parse_nested(tbp, NDTPA_MAX, tb[NDTA_PARMS], parms_policy); err < 0)
			return err;
		int ifindex = tbp[NDTPA_IFINDEX] ? (int)nla_get_u32(tbp[NDTPA_IFINDEX]) : 0;
		struct neigh_parms *p = &tbl->params;
		if (ifindex) {
			for (p = tbl->params.next; p; p = p->next)
				if (p->net == net && p->dev && p->dev->ifindex == ifindex)
					break;
		}
		if (!p)
			return -ENOENT;
		neigh_parms_store(p, tbp);
	}
	if (tb[NDTA_THRESH1])
		tbl->gc_thresh1 = (int)nla_get_u32(tb[NDTA_THRESH1]);
	if (tb[NDTA_THRESH2])
		tbl->gc_thresh2 = (int)nla_get_u32(tb[NDTA_THRESH2]);
	if (tb[NDTA_THRESH3])
		tbl->gc_thresh3 = (int)nla_get_u32(tb[NDTA_THRESH3]);
	if (tb[NDTA_GC_INTERVAL])
		tbl->gc_interval = ticks_of(tb[NDTA_GC_INTERVAL]);
	return 0;
}

extern "C" void neigh_start(void)
{
	rtnl_register(AF_UNSPEC, RTM_NEWNEIGH, neigh_msg_new, nullptr);
	rtnl_register(AF_UNSPEC, RTM_DELNEIGH, neigh_msg_delete, nullptr);
	rtnl_register(AF_UNSPEC, RTM_GETNEIGH, nullptr, neigh_dump);
	rtnl_register(AF_UNSPEC, RTM_GETNEIGHTBL, nullptr, neigh_table_dump);
	rtnl_register(AF_UNSPEC, RTM_SETNEIGHTBL, neigh_table_set, nullptr);
}
