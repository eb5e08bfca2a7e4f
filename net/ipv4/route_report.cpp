// What the route cache shows: route-get answers, the dump of cloned
// routes, /proc/net/rt_cache and /proc/net/stat/rt_cache.
#include <net/inetpeer.h>
#include <net/ip_fib.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <quarn/bottom_half.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/inet_abi.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/netdevice.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include <quarn/sock.h>
#include <quarn/socket_abi.h>
#include <quarn/string.h>
#include <quarn/time.h>
#include "route_internal.h"

namespace {

enum { RTA_DST = 1, RTA_SRC = 2, RTA_IIF = 3, RTA_OIF = 4, RTA_GATEWAY = 5, RTA_PREFSRC = 7, RTA_TABLE = 16 };
#define RTA_MAX 16
#define RTM_F_NOTIFY 0x100
#define RTM_F_CLONED 0x200
#define ROUTE_GET_ANSWER_BYTES 3712

const struct attribute_policy route_get_policy[RTA_MAX + 1] = {
	{},
	{policy_u32, 0}, // destination
	{policy_u32, 0}, // source
	{policy_u32, 0}, // input interface
	{policy_u32, 0}, // output interface
	{policy_u32, 0}, // gateway
	{policy_u32, 0}, // priority
	{policy_u32, 0}, // preferred source
	{policy_nested, 0}, // metrics
	{},
	{},
	{policy_u32, 0}, // flow
	{}, {}, {}, {},
	{policy_u32, 0}, // table
};

u32 attr_u32(struct netlink_attribute *a) { return a ? nla_get_u32(a) : 0; }

int fill_entry(struct skbuff *skb, struct rt_cache_entry *rt, u32 pid, u32 seq, int event, unsigned int flags)
{
	if (skb->paged_len)
		return -EMSGSIZE;
	struct netlink_message *nlh = nlmsg_put(skb, pid, seq, event, sizeof(struct rtmsg_record), flags);
	if (!nlh)
		return -EMSGSIZE;
	auto *r = (struct rtmsg_record *)nlmsg_data(nlh);
	r->rtm_family = AF_INET;
	r->rtm_dst_len = 32;
	r->rtm_src_len = rt->fl.src ? 32 : 0;
	r->rtm_tos = rt->fl.tos;
	r->rtm_table = RT_TABLE_MAIN;
	r->rtm_type = (u8)rt->rt_type;
	r->rtm_scope = RT_SCOPE_UNIVERSE;
	r->rtm_protocol = RTPROT_UNSPEC;
	r->rtm_flags = (rt->rt_flags & ~0xffffu) | RTM_F_CLONED;
	if (rt->rt_flags & RT_F_NOTIFY)
		r->rtm_flags |= RTM_F_NOTIFY;
	if (nla_put_u32(skb, RTA_TABLE, RT_TABLE_MAIN) < 0 || nla_put_u32(skb, RTA_DST, rt->rt_dst) < 0 ||
	    (rt->fl.src && nla_put_u32(skb, RTA_SRC, rt->fl.src) < 0) ||
	    (rt->dst.dev && nla_put_u32(skb, RTA_OIF, (u32)rt->dst.dev->ifindex) < 0))
		goto full;
	if (rt_is_input_route(rt)) {
		if (nla_put_u32(skb, RTA_PREFSRC, rt->rt_spec_dst) < 0)
			goto full;
	} else if (rt->rt_src != rt->fl.src && nla_put_u32(skb, RTA_PREFSRC, rt->rt_src) < 0) {
		goto full;
	}
	if (rt->rt_dst != rt->rt_gateway && nla_put_u32(skb, RTA_GATEWAY, rt->rt_gateway) < 0)
		goto full;
	if (rtnetlink_put_metrics(skb, rt->dst.metrics) < 0)
		goto full;
	if (rt_is_input_route(rt) && nla_put_u32(skb, RTA_IIF, (u32)rt->fl.iif) < 0)
		goto full;
	{
		u32 id = 0, ts = 0, tsage = 0;
		if (struct inet_peer *peer = rt->peer) {
			id = peer->ip_id_count;
			if (peer->tcp_ts_stamp) {
				ts = peer->tcp_ts;
				tsage = (u32)(get_seconds() - peer->tcp_ts_stamp);
			}
		}
		long expires = rt->dst.expires ? (long)(rt->dst.expires - jiffies) : 0;
		if (rtnl_put_cacheinfo(skb, &rt->dst, id, ts, tsage, expires, (u32)rt->dst.error) < 0)
			goto full;
	}
	return nlmsg_end(skb, nlh);
full:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

int inet_route_get(struct skbuff *in_skb, struct netlink_message *nlh, struct netlink_attribute **)
{
	struct net_namespace *net = in_skb->sk->net;
	struct netlink_attribute *tb[RTA_MAX + 1] = {};
	if (nlh->length < (u32)nlmsg_msg_size(sizeof(struct rtmsg_record)))
		return -EINVAL;
	if (int err = nlmsg_parse(nlh, sizeof(struct rtmsg_record), tb, RTA_MAX, route_get_policy); err < 0)
		return err;
	const auto *rtm = (const struct rtmsg_record *)nlmsg_data(nlh);
	struct skbuff *skb = alloc_skb(ROUTE_GET_ANSWER_BYTES, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	// The input lookup reads an IPv4 header; an empty one of protocol ICMP.
	skb_reset_network_header(skb);
	memset(skb->head + skb->net_hdr_off, 0, 20);
	skb->head[skb->net_hdr_off + 9] = 1;
	skb_reserve_head(skb, 52);

	u32 dst = attr_u32(tb[RTA_DST]), src = attr_u32(tb[RTA_SRC]);
	int iif = (int)attr_u32(tb[RTA_IIF]);
	int err;
	struct rt_cache_entry *rt = nullptr;
	if (iif) {
		struct netdevice *dev = dev_get_by_index(net, iif);
		if (!dev) {
			kfree_skb(skb);
			return -ENODEV;
		}
		skb->protocol = 0x0008;
		skb->dev = dev;
		local_bh_disable();
		err = ip_route_input(skb, dst, src, rtm->rtm_tos, dev);
		local_bh_enable();
		skb->dev = nullptr;
		dev_put(dev);
		rt = skb_rt(skb);
		if (!err && rt->dst.error)
			err = -rt->dst.error;
	} else {
		struct flow_key key = {};
		key.dst = dst;
		key.src = src;
		key.tos = rtm->rtm_tos;
		key.oif = (int)attr_u32(tb[RTA_OIF]);
		err = ip_route_output_key(net, &rt, &key);
		if (!err)
			skb->route = &rt->dst;
	}
	if (err) {
		kfree_skb(skb);
		return err;
	}
	if (rtm->rtm_flags & RTM_F_NOTIFY)
		rt->rt_flags |= RT_F_NOTIFY;
	u32 pid = NETLINK_CB(in_skb)->port_id;
	err = rt_cache_fill_msg(skb, pid, nlh->sequence, RTM_NEWROUTE, 0);
	if (err <= 0) {
		kfree_skb(skb);
		return err ? err : -EMSGSIZE;
	}
	err = rtnl_unicast(skb, net, pid);
	return err < 0 ? err : 0;
}

// /proc/net/rt_cache walks the buckets from the last one down, holding the
// read side from finding an entry until it leaves that entry's bucket. The
// walk keeps where its current entry is (bucket, and number among the
// bucket's shown entries), so that the next read resumes there instead of
// walking again from the first bucket.
struct rt_cache_iter {
	struct seq_net_private p;
	int bucket;
	int index;
	u32 genid;
	s64 pos; // the current entry's position; 0 when there is none
};

bool shown(const struct rt_cache_iter *st, const struct rt_cache_entry *rt, struct net_namespace *net)
{
	return rt->dst.dev->net == net && rt->generation == st->genid;
}

// The shown entry number st->index of bucket st->bucket, else the first of
// a lower bucket; with the read side held when one is found.
struct rt_cache_entry *iter_seek(struct seq_file *seq)
{
	auto *st = (struct rt_cache_iter *)seq->priv;
	struct net_namespace *net = seq_file_net(seq);
	for (; st->bucket >= 0; --st->bucket, st->index = 0) {
		local_bh_disable();
		rcu_read_lock();
		int n = 0;
		for (struct rt_cache_entry *r = rcu_dereference(rt_hash_table[st->bucket].chain); r;
		     r = rt_of_dst(rcu_dereference(r->dst.next)))
			if (shown(st, r, net) && n++ == st->index)
				return r;
		rcu_read_unlock();
		local_bh_enable();
	}
	return nullptr;
}

struct rt_cache_entry *iter_first(struct seq_file *seq)
{
	auto *st = (struct rt_cache_iter *)seq->priv;
	st->bucket = (int)rt_hash_mask;
	st->index = 0;
	return iter_seek(seq);
}

struct rt_cache_entry *iter_next(struct seq_file *seq, struct rt_cache_entry *r)
{
	auto *st = (struct rt_cache_iter *)seq->priv;
	struct net_namespace *net = seq_file_net(seq);
	for (r = rt_of_dst(rcu_dereference(r->dst.next)); r; r = rt_of_dst(rcu_dereference(r->dst.next)))
		if (shown(st, r, net)) {
			st->index++;
			return r;
		}
	rcu_read_unlock();
	local_bh_enable();
	--st->bucket;
	st->index = 0;
	return iter_seek(seq);
}

void *const header_token = (void *)1;

// Position pos: the header at 0, else entry pos. The position the last
// read stopped at, or the one after it, is found from where the walk
// stands; any other (a seek) is walked to from the first bucket.
void *rt_cache_seq_start(struct seq_file *seq, s64 *pos)
{
	auto *st = (struct rt_cache_iter *)seq->priv;
	if (*pos == 0) {
		st->genid = rt_genid(seq_file_net(seq));
		st->pos = 0;
		return header_token;
	}
	struct rt_cache_entry *r;
	if (st->pos && (*pos == st->pos || *pos == st->pos + 1)) {
		r = iter_seek(seq);
		if (r && *pos == st->pos + 1)
			r = iter_next(seq, r);
	} else {
		r = iter_first(seq);
		for (s64 n = *pos - 1; r && n > 0; n--)
			r = iter_next(seq, r);
	}
	st->pos = r ? *pos : 0;
	return r;
}

void *rt_cache_seq_next(struct seq_file *seq, void *v, s64 *pos)
{
	auto *st = (struct rt_cache_iter *)seq->priv;
	++*pos;
	struct rt_cache_entry *r =
		v == header_token ? iter_first(seq) : iter_next(seq, (struct rt_cache_entry *)v);
	st->pos = r ? *pos : 0;
	return r;
}

void rt_cache_seq_stop(struct seq_file *, void *v)
{
	if (v && v != header_token) {
		rcu_read_unlock();
		local_bh_enable();
	}
}

int rt_cache_seq_show(struct seq_file *seq, void *v)
{
	if (v == header_token) {
		seq_printf(seq, "%-127s\n",
			   "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource\t\tMTU\tWindow\tIRTT\tTOS\tHHRef\t"
			   "HHUptod\tSpecDst");
		return 0;
	}
	auto *r = (struct rt_cache_entry *)v;
	const u32 *m = r->dst.metrics;
	struct link_hdr_cache *hc = r->dst.hdr_cache;
	char line[256];
	int len = snprintf(line, sizeof(line), "%s\t%08lX\t%08lX\t%8X\t%d\t%u\t%d\t%08lX\t%d\t%u\t%u\t%02X\t%d\t%1d\t%08X",
			   r->dst.dev ? r->dst.dev->name : "*", (unsigned long)r->rt_dst, (unsigned long)r->rt_gateway,
			   r->rt_flags, atomic_read(&r->dst.refcnt), (unsigned)r->dst.use, 0, (unsigned long)r->rt_src,
			   m[RTAX_ADVMSS - 1] ? (int)m[RTAX_ADVMSS - 1] + 40 : 0, m[RTAX_WINDOW - 1],
			   (m[RTAX_RTT - 1] >> 3) + m[RTAX_RTTVAR - 1], r->fl.tos, hc ? atomic_read(&hc->refcnt) : -1,
			   hc ? (hc->output == dev_queue_xmit) : 0, r->rt_spec_dst);
	if (len > 127)
		len = 127;
	seq_printf(seq, "%s%*s\n", line, 127 - len, "");
	return 0;
}

const struct seq_operations rt_cache_seq_ops = {
	.start = rt_cache_seq_start,
	.stop = rt_cache_seq_stop,
	.next = rt_cache_seq_next,
	.show = rt_cache_seq_show,
};

int rt_cache_seq_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &rt_cache_seq_ops, sizeof(struct rt_cache_iter));
}

const struct file_operations rt_cache_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = rt_cache_seq_open,
	.release = seq_release_net,
};

// stat/rt_cache: position 0 the header, n the first possible CPU at or after n - 1.
void *stat_at(s64 *pos)
{
	if (*pos == 0)
		return header_token;
	for (int cpu = (int)*pos - 1; cpu < NR_CPUS && cpu < 64; cpu++)
		if (cpu_possible(cpu)) {
			*pos = cpu + 1;
			return &per_cpu(rt_cache_stat, cpu);
		}
	return nullptr;
}

void *stat_start(struct seq_file *, s64 *pos) { return stat_at(pos); }

void *stat_next(struct seq_file *, void *, s64 *pos)
{
	++*pos;
	return stat_at(pos);
}

void stat_stop(struct seq_file *, void *) {}

int stat_show(struct seq_file *seq, void *v)
{
	if (v == header_token) {
		seq_printf(seq, "entries  in_hit in_slow_tot in_slow_mc in_no_route in_brd in_martian_dst in_martian_src  "
				"out_hit out_slow_tot out_slow_mc  gc_total gc_ignored gc_goal_miss gc_dst_overflow "
				"in_hlist_search out_hlist_search\n");
		return 0;
	}
	auto *st = (const struct rt_cache_counters *)v;
	seq_printf(seq,
		   "%08x  %08x %08x %08x %08x %08x %08x %08x  %08x %08x %08x %08x %08x %08x %08x %08x %08x \n",
		   (unsigned)atomic_read(&rt_cache_dst_ops.entry_count), st->in_hit, st->in_slow_tot, st->in_slow_mc,
		   st->in_no_route, st->in_brd, st->in_martian_dst, st->in_martian_src, st->out_hit, st->out_slow_tot,
		   st->out_slow_mc, st->gc_total, st->gc_ignored, st->gc_goal_miss, st->gc_dst_overflow,
		   st->in_hlist_search, st->out_hlist_search);
	return 0;
}

const struct seq_operations stat_ops = {
	.start = stat_start,
	.stop = stat_stop,
	.next = stat_next,
	.show = stat_show,
};

int stat_open(struct inode *, struct file *file) { return seq_open(file, &stat_ops); }

const struct file_operations stat_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = stat_open,
	.release = seq_release,
};

} // namespace

extern "C" {

int rt_cache_fill_msg(struct skbuff *skb, u32 pid, u32 seq, int event, unsigned int flags)
{
	return fill_entry(skb, skb_rt(skb), pid, seq, event, flags);
}

int rt_cache_dump(struct skbuff *skb, struct netlink_dump_state *cb)
{
	struct net_namespace *net = cb->request_buffer->sk->net;
	long s_h = cb->position[0], s_idx = cb->position[1];
	long h, idx = 0;
	u32 pid = NETLINK_CB(cb->request_buffer)->port_id;
	for (h = s_h; h <= (long)rt_hash_mask; h++, s_idx = 0) {
		local_bh_disable();
		rcu_read_lock();
		idx = 0;
		for (struct rt_cache_entry *rt = rcu_dereference(rt_hash_table[h].chain); rt;
		     rt = rt_of_dst(rcu_dereference(rt->dst.next)), idx++) {
			if (rt->dst.dev->net != net || idx < s_idx || rt_cache_is_stale(rt))
				continue;
			skb->route = dst_clone(&rt->dst);
			int err = rt_cache_fill_msg(skb, pid, cb->request_header->sequence, RTM_NEWROUTE, NLM_F_MULTI);
			dst_release(skb->route);
			skb->route = nullptr;
			if (err <= 0) {
				rcu_read_unlock();
				local_bh_enable();
				goto done;
			}
		}
		rcu_read_unlock();
		local_bh_enable();
	}
done:
	cb->position[0] = h;
	cb->position[1] = idx;
	return (int)skb->len;
}

int rt_proc_net_init(struct net_namespace *net)
{
	if (!proc_net_fops_create(net, "rt_cache", 0444, &rt_cache_fops))
		return -ENOMEM;
	if (!proc_create("rt_cache", 0444, net->proc_net_stat, &stat_fops)) {
		proc_net_remove(net, "rt_cache");
		return -ENOMEM;
	}
	return 0;
}

void rt_proc_net_exit(struct net_namespace *net)
{
	remove_proc_entry("rt_cache", net->proc_net_stat);
	proc_net_remove(net, "rt_cache");
}

void rt_cache_report_register(void) { rtnl_register(AF_INET, RTM_GETROUTE, inet_route_get, nullptr); }

} // extern "C"
