// The IPv4 route cache and its lookups: one table of cached decisions for
// every namespace, hit under RCU, filled by the slow paths through the
// forwarding table; and the start-up of the routing side.
#include <net/arp.h>
#include <net/igmp.h>
#include <net/inetdevice.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/inet_sock.h>
#include <net/ip_fib.h>
#include <net/snmp.h>
#include <net/net_namespace.h>
#include <quarn/bottom_half.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/hardirq.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/netdevice.h>
#include <quarn/printk.h>
#include <quarn/random.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include "ipv4_internal.h"
#include "route_internal.h"

// Finds the route for a packet by walking one hash bucket, and on a miss builds an entry and links
// it there. Input entries are keyed by the arrival interface and output entries by the requested
// one, and the lookups test both fields to keep the two kinds apart. The slow paths fill an entry
// that holds one reference and hand it to rt_cache_insert, which links it, swaps it for an equal
// one already cached, or drops it. Chains are changed under the bucket's lock. The table must be
// set up through ip_route_init before the first lookup.
struct rt_hash_bucket *rt_hash_table;
unsigned int rt_hash_mask, rt_hash_log;
bh_spinlock_t *rt_hash_locks;
DEFINE_PER_CPU(struct rt_cache_counters, rt_cache_stat);

namespace {

constexpr u16 eth_p_ip_net = 0x0008; // 0x0800 in network order
constexpr u32 loopback_addr = 0x0100007f; // 127.0.0.1 in network order

bool local_multicast(u32 a) { return (ip_ntohl(a) & 0xffffff00) == 0xe0000000; }

u8 packet_ip_protocol(const struct skbuff *skb)
{
	if (skb->protocol != eth_p_ip_net)
		return 0;
	return skb->head[skb->net_hdr_off + 9];
}

struct rt_cache_entry *rt_next(const struct rt_cache_entry *rt) { return rt_of_dst(rcu_dereference(rt->dst.next)); }

// The entry starts with one reference, which belongs to the caller until rt_cache_insert takes the
// entry over. It gets its own holds on the device and the inet device state, so callers still drop
// the references they took for themselves. On null no hold was taken.
struct rt_cache_entry *rt_new(struct netdevice *dev, struct in_device *idev)
{
	auto *rt = (struct rt_cache_entry *)dst_alloc(&rt_cache_dst_ops);
	if (!rt)
		return nullptr;
	atomic_set(&rt->dst.refcnt, 1);
	rt->dst.use = 1;
	rt->dst.flags = DST_F_HOST;
	rt->dst.dev = dev;
	dev_hold(dev);
	atomic_inc(&idev->refcnt);
	rt->idev = idev;
	return rt;
}

// Compares the key as it was asked, not the resolved addresses. The generation is left out because
// rt_cache_insert unlinks stale entries before it compares; the namespace is checked there beside
// this call.
bool same_key(const struct flow_key &a, const struct flow_key &b)
{
	return a.dst == b.dst && a.src == b.src && a.mark == b.mark && a.oif == b.oif && a.iif == b.iif &&
	       a.tos == b.tos && a.scope == b.scope;
}

// Fills the metrics and, given a result, the gateway and type. The caller must set dst.dev, rt_dst
// and rt_gateway first: the gateway is replaced only if the next hop has one of link scope, and
// the MTU rule compares it with rt_dst. Without a result only device values and defaults apply. A
// caller that wants another rt_type sets it afterwards.
void rt_cache_set_nexthop(struct rt_cache_entry *rt, const struct fib_lookup_result *res)
{
	struct netdevice *dev = rt->dst.dev;
	u32 *m = rt->dst.metrics;
	if (struct fib_info *fi = res ? res->fi : nullptr) {
		const struct fib_nexthop *nh = fib_res_nh(res);
		if (nh->gw && nh->scope == RT_SCOPE_LINK)
			rt->rt_gateway = nh->gw;
		memcpy(m, fi->metrics, sizeof(rt->dst.metrics));
		if (!fi->metrics[RTAX_MTU - 1]) {
			m[RTAX_MTU - 1] = dev->mtu;
			// Old routers may drop large frames to a locked gateway.
			if (dst_metric_locked(&rt->dst, RTAX_MTU) && rt->rt_gateway != rt->rt_dst && dev->mtu > 576)
				m[RTAX_MTU - 1] = 576;
		}
	} else {
		m[RTAX_MTU - 1] = dev->mtu;
	}
	if (!m[RTAX_HOPLIMIT - 1])
		m[RTAX_HOPLIMIT - 1] = (u32)sysctl_ip_default_ttl;
	if (m[RTAX_MTU - 1] > 65520)
		m[RTAX_MTU - 1] = 65520;
	if (!m[RTAX_ADVMSS - 1]) {
		// Leaves room for 20 bytes of IP and 20 of TCP header: a device MTU of 1500 gives 1460. An
		// MTU of 280 gives 240, which the default floor raises to 256. The test against 40 keeps
		// the unsigned subtraction from wrapping.
		u32 mss = dev->mtu > 40 ? dev->mtu - 40 : 0;
		m[RTAX_ADVMSS - 1] = mss > (u32)ip_rt_min_advmss ? mss : (u32)ip_rt_min_advmss;
	}
	if (m[RTAX_ADVMSS - 1] > 65495)
		m[RTAX_ADVMSS - 1] = 65495;
	if (res)
		rt->rt_type = res->type;
}

bool martian_logging(struct in_device *in_dev, struct net_namespace *net)
{
	return ipv4_devconf_get(in_dev, IPV4_DEVCONF_LOG_MARTIANS) || ipv4_devconf_all(net, IPV4_DEVCONF_LOG_MARTIANS);
}

#define NIPQUAD_FMT "%u.%u.%u.%u"
// Takes the address of its argument, so it needs a variable or field, not an expression. Bytes are
// taken in memory order, which is print order for a network-order address.
#define NIPQUAD(a) ((const u8 *)&(a))[0], ((const u8 *)&(a))[1], ((const u8 *)&(a))[2], ((const u8 *)&(a))[3]

void ip_log_martian_source(struct netdevice *dev, struct in_device *in_dev, struct skbuff *skb, u32 daddr,
			   u32 saddr)
{
	RT_CACHE_STAT_INC(in_martian_src);
	if (!martian_logging(in_dev, dev->net) || !net_ratelimit())
		return;
	printk(KERN_WARNING "martian source " NIPQUAD_FMT " from " NIPQUAD_FMT ", on dev %s\n", NIPQUAD(daddr),
	       NIPQUAD(saddr), dev->name);
	if (dev->hard_header_len && skb->link_hdr_off < skb->net_hdr_off) {
		const u8 *p = skb->head + skb->link_hdr_off;
		printk(KERN_WARNING "ll header: ");
		for (unsigned i = 0; i < dev->hard_header_len; i++)
			printk("%02x%s", p[i], i + 1 < dev->hard_header_len ? ":" : "");
		printk("\n");
	}
}

// The multicast input route of a joined group.
int ip_route_input_mc(struct skbuff *skb, u32 daddr, u32 saddr, u8 tos, struct netdevice *dev, int our)
{
	struct in_device *in_dev = in_dev_get(dev);
	if (!in_dev)
		return -EINVAL;
	int err = -EINVAL;
	u32 spec_dst = 0;
	// The entry hangs on the loopback device of the arrival device's own namespace, since the
	// lookups tell namespaces apart by dst.dev->net. The real interface is kept in fl.iif and
	// rt_iif.
	struct netdevice *lo = dev->net->loopback_dev;
	struct in_device *lo_idev = nullptr;
	struct rt_cache_entry *rt, *result;
	if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr) || ipv4_is_loopback(saddr) ||
	    skb->protocol != eth_p_ip_net)
		goto out;
	if (ipv4_is_zeronet(saddr)) {
		if (!local_multicast(daddr))
			goto out;
		spec_dst = inet_select_addr(dev, 0, RT_SCOPE_LINK);
	} else if (fib_check_source(saddr, 0, tos, 0, dev, &spec_dst) < 0) {
		goto out;
	}
	lo_idev = __in_dev_get(lo);
	err = -ENOBUFS;
	if (!lo_idev || !(rt = rt_new(lo, lo_idev)))
		goto out;
	if (ipv4_devconf_get(in_dev, IPV4_DEVCONF_NOPOLICY))
		rt->dst.flags |= DST_F_NOPOLICY;
	rt->dst.output = ip_rt_bug;
	rt->fl.dst = rt->rt_dst = rt->rt_gateway = daddr;
	rt->fl.tos = tos;
	rt->fl.mark = skb->mark;
	rt->fl.src = rt->rt_src = saddr;
	rt->fl.iif = rt->rt_iif = dev->ifindex;
	rt->rt_spec_dst = spec_dst;
	rt->generation = rt_genid(dev->net);
	rt->rt_flags = RT_F_MULTICAST;
	rt->rt_type = RTN_MULTICAST;
	if (our) {
		rt->dst.input = ip_deliver_local;
		rt->rt_flags |= RT_F_LOCAL;
	}
	RT_CACHE_STAT_INC(in_slow_mc);
	err = rt_cache_insert(rt_cache_hash(daddr, saddr, dev->ifindex, rt->generation, rt_hash_mask), rt, &result);
	// The insertion may return an older equal entry and drop rt, so only result may be used from
	// here on.
	if (!err)
		skb->route = &result->dst;
out:
	in_dev_put(in_dev);
	return err;
}

// What one input route is asked for: the packet, the device it came in on
// and its addresses.
struct input_route {
	struct skbuff *skb;
	struct netdevice *dev;
	struct in_device *in_dev;
	u32 daddr, saddr;
	u8 tos;
	bool is_ip;
};

// A forwarded packet's route, through the next hop res chose: its source
// checked against the way back, a redirect flagged where the sender could
// reach the next hop itself. Makes and caches the entry and sets the
// packet's route; 0 or the error.
int forward_route(const struct input_route *in, struct flow_key *key, struct fib_lookup_result *res)
{
	u32 flags = 0, spec_dst = 0;
	struct netdevice *dev = in->dev;
	// Comes before the first use of fib_res_nh, since the pick decides which next hop res names.
	if (res->fi->nhs > 1 && key->oif == 0)
		fib_pick_multipath(key, res);
	struct in_device *out_dev = in_dev_get(fib_res_nh(res)->dev);
	if (!out_dev) {
		if (net_ratelimit())
			printk(KERN_CRIT "Bug in ip_route_input_slow(). Please, report\n");
		return -EINVAL;
	}
	int err = -EINVAL;
	// Negative refuses the source as a martian and zero accepts it. A positive value also marks
	// the sender as directly reachable, which a redirect requires.
	int r = fib_check_source(in->saddr, in->daddr, in->tos, fib_res_nh(res)->oif, dev, &spec_dst);
	if (r < 0) {
		ip_log_martian_source(dev, in->in_dev, in->skb, in->daddr, in->saddr);
		goto out;
	}
	if (r)
		flags |= RT_F_DIRECTSRC;
	// A redirect makes sense only if the packet would leave by the interface it came in on and its
	// sender is directly reachable. Then a shared-media setting, or an on-link test of sender and
	// gateway, has to allow it.
	if (out_dev == in->in_dev && r &&
	    (ipv4_devconf_get(out_dev, IPV4_DEVCONF_SHARED_MEDIA) ||
	     ipv4_devconf_all(dev->net, IPV4_DEVCONF_SHARED_MEDIA) ||
	     in_dev_addr_onlink(out_dev, in->saddr, fib_res_nh(res)->gw)))
		flags |= RT_F_DOREDIRECT;
	// Not proxied back out of the interface it came from.
	if (!in->is_ip && out_dev == in->in_dev)
		goto out;
	{
		struct rt_cache_entry *rt = rt_new(out_dev->dev, out_dev), *result;
		err = -ENOBUFS;
		if (!rt)
			goto out;
		if (ipv4_devconf_get(in->in_dev, IPV4_DEVCONF_NOPOLICY))
			rt->dst.flags |= DST_F_NOPOLICY;
		if (ipv4_devconf_get(out_dev, IPV4_DEVCONF_NOXFRM))
			rt->dst.flags |= DST_F_NOXFRM;
		rt->fl.dst = rt->rt_dst = rt->rt_gateway = in->daddr;
		rt->fl.src = rt->rt_src = in->saddr;
		rt->fl.tos = in->tos;
		rt->fl.mark = key->mark;
		rt->fl.iif = rt->rt_iif = dev->ifindex;
		rt->rt_spec_dst = spec_dst;
		rt->dst.input = ip_forward;
		rt->dst.output = ip_unicast_output;
		rt->generation = rt_genid(out_dev->dev->net);
		rt_cache_set_nexthop(rt, res);
		rt->rt_flags = flags;
		err = rt_cache_insert(rt_cache_hash(in->daddr, in->saddr, key->iif, rt->generation, rt_hash_mask), rt,
				      &result);
		if (!err)
			in->skb->route = &result->dst;
	}
out:
	in_dev_put(out_dev);
	return err;
}

// A route that ends here, through the loopback device: local delivery, or
// for type RTN_UNREACHABLE an entry that answers with -err. Makes and
// caches the entry and sets the packet's route; 0 or the error.
int local_route(const struct input_route *in, u32 mark, unsigned type, u32 spec_dst, u32 flags, int err)
{
	struct net_namespace *net = in->dev->net;
	struct netdevice *lo = net->loopback_dev;
	struct in_device *lo_idev = __in_dev_get(lo);
	struct rt_cache_entry *rt = lo_idev ? rt_new(lo, lo_idev) : nullptr, *result;
	if (!rt)
		return -ENOBUFS;
	rt->dst.output = ip_rt_bug;
	rt->generation = rt_genid(net);
	if (ipv4_devconf_get(in->in_dev, IPV4_DEVCONF_NOPOLICY))
		rt->dst.flags |= DST_F_NOPOLICY;
	rt->fl.dst = rt->rt_dst = rt->rt_gateway = in->daddr;
	rt->fl.src = rt->rt_src = in->saddr;
	rt->fl.tos = in->tos;
	rt->fl.mark = mark;
	rt->fl.iif = rt->rt_iif = in->dev->ifindex;
	rt->rt_spec_dst = spec_dst;
	rt->dst.input = ip_deliver_local;
	rt->rt_flags = flags | RT_F_LOCAL;
	// dst.error holds the positive code that ip_route_error_input switches on: an err of
	// -ENETUNREACH is stored as ENETUNREACH. For other types the err passed in is not used.
	if (type == RTN_UNREACHABLE) {
		rt->dst.input = ip_route_error_input;
		rt->dst.error = (short)-err;
		rt->rt_flags &= ~RT_F_LOCAL;
	}
	rt->rt_type = type;
	err = rt_cache_insert(rt_cache_hash(in->daddr, in->saddr, in->dev->ifindex, rt->generation, rt_hash_mask),
			      rt, &result);
	if (!err)
		in->skb->route = &result->dst;
	return err;
}

// The slow path of input routes: a forwarding-table decision made into an
// entry, or the reason the packet is refused.
int ip_route_input_slow(struct skbuff *skb, u32 daddr, u32 saddr, u8 tos, struct netdevice *dev)
{
	struct in_device *in_dev = in_dev_get(dev);
	if (!in_dev)
		return -EINVAL;
	struct net_namespace *net = dev->net;
	struct fib_lookup_result res = {};
	struct flow_key key = {};
	key.iif = dev->ifindex;
	key.mark = skb->mark;
	key.dst = daddr;
	key.src = saddr;
	key.tos = tos;
	key.scope = RT_SCOPE_UNIVERSE;
	u32 flags = 0, spec_dst = 0;
	int err = -EINVAL;
	const struct input_route in = {skb, dev, in_dev, daddr, saddr, tos, skb->protocol == eth_p_ip_net};
	// Decides what an unroutable packet gets: with forwarding on, an entry is cached that answers
	// with an ICMP error; with it off, the packet is refused with -EHOSTUNREACH and nothing is
	// cached.
	bool forwarding = ipv4_devconf_get(in_dev, IPV4_DEVCONF_FORWARDING);
	int r;

	if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr) || ipv4_is_loopback(saddr))
		goto martian_source;
	if (ipv4_is_lbcast(daddr) || (daddr == 0 && saddr == 0))
		goto brd_input;
	if (ipv4_is_zeronet(saddr))
		goto martian_source;
	if (ipv4_is_zeronet(daddr) || ipv4_is_loopback(daddr))
		goto martian_destination;

	err = ipv4_fib_lookup(net, &key, &res);
	if (err) {
		if (!forwarding) {
			err = -EHOSTUNREACH;
			goto done;
		}
		RT_CACHE_STAT_INC(in_no_route);
		spec_dst = inet_select_addr(dev, 0, RT_SCOPE_UNIVERSE);
		res.type = RTN_UNREACHABLE;
		// Turned into a code that ip_route_error_input has an ICMP answer for.
		if (err == -ESRCH)
			err = -ENETUNREACH;
		goto local_input;
	}
	RT_CACHE_STAT_INC(in_slow_tot);
	if (res.type == RTN_BROADCAST)
		goto brd_input;
	if (res.type == RTN_LOCAL) {
		// Run for its verdict and the direct-source flag; the address it proposes is replaced by
		// daddr, the local address the packet was sent to.
		r = fib_check_source(saddr, daddr, tos, net->loopback_dev->ifindex, dev, &spec_dst);
		if (r < 0)
			goto martian_source;
		if (r)
			flags |= RT_F_DIRECTSRC;
		spec_dst = daddr;
		goto local_input;
	}
	if (!forwarding) {
		err = -EHOSTUNREACH;
		goto done;
	}
	if (res.type != RTN_UNICAST)
		goto martian_destination;
	err = forward_route(&in, &key, &res);
	goto done;

brd_input:
	if (!in.is_ip) {
		err = -EINVAL;
		goto done;
	}
	if (ipv4_is_zeronet(saddr)) {
		spec_dst = inet_select_addr(dev, 0, RT_SCOPE_LINK);
	} else {
		r = fib_check_source(saddr, 0, tos, 0, dev, &spec_dst);
		if (r < 0)
			goto martian_source;
		if (r)
			flags |= RT_F_DIRECTSRC;
	}
	flags |= RT_F_BROADCAST;
	res.type = RTN_BROADCAST;
	RT_CACHE_STAT_INC(in_brd);
local_input:
	err = local_route(&in, key.mark, res.type, spec_dst, flags, err);
	goto done;

martian_destination:
	RT_CACHE_STAT_INC(in_martian_dst);
	if (martian_logging(in_dev, net) && net_ratelimit())
		printk(KERN_WARNING "martian destination " NIPQUAD_FMT " from " NIPQUAD_FMT ", dev %s\n",
		       NIPQUAD(daddr), NIPQUAD(saddr), dev->name);
	err = -EHOSTUNREACH;
	goto done;

martian_source:
	ip_log_martian_source(dev, in_dev, skb, daddr, saddr);
	err = -EINVAL;

done:
	in_dev_put(in_dev);
	fib_result_release(&res);
	return err;
}

// The working state of an output slow path.
struct out_work {
	struct flow_key key;
	struct fib_lookup_result res;
	bool have_res;
	struct netdevice *dev; // held
	u8 type;
	u32 flags;
};

// Makes the output entry for the decision in w and caches it.
int ip_make_output_route(struct net_namespace *net, struct rt_cache_entry **rp, const struct flow_key *old,
			 struct out_work &w)
{
	struct netdevice *dev = w.dev;
	struct in_device *in_dev = __in_dev_get(dev);
	if (!in_dev)
		return -EINVAL;
	if (ipv4_is_loopback(w.key.src) && !(dev->flags & IFF_LOOPBACK))
		return -EINVAL;
	if (ipv4_is_lbcast(w.key.dst))
		w.type = RTN_BROADCAST;
	else if (ipv4_is_multicast(w.key.dst))
		w.type = RTN_MULTICAST;
	else if (ipv4_is_zeronet(w.key.dst))
		return -EINVAL;
	if (dev->flags & IFF_LOOPBACK)
		w.flags |= RT_F_LOCAL;
	struct fib_lookup_result *res = w.have_res ? &w.res : nullptr;
	if (w.type == RTN_BROADCAST) {
		w.flags |= RT_F_BROADCAST | RT_F_LOCAL;
		if (res)
			fib_result_release(res);
		res = nullptr;
	} else if (w.type == RTN_MULTICAST) {
		w.flags |= RT_F_MULTICAST;
		// If the group is joined on the sending interface, this host needs a copy of its own
		// packet. RT_F_LOCAL records that and, on a device other than loopback, selects
		// ip_multicast_output below.
		if (ip_mc_check_member(in_dev, old->dst, old->src, old->proto))
			w.flags |= RT_F_LOCAL;
		// No gateway for default multicast.
		if (res && res->fi && res->prefixlen < 4) {
			fib_result_release(res);
			res = nullptr;
		}
	}
	struct rt_cache_entry *rt = rt_new(dev, in_dev);
	if (!rt)
		return -ENOBUFS;
	if (ipv4_devconf_get(in_dev, IPV4_DEVCONF_NOXFRM))
		rt->dst.flags |= DST_F_NOXFRM;
	if (ipv4_devconf_get(in_dev, IPV4_DEVCONF_NOPOLICY))
		rt->dst.flags |= DST_F_NOPOLICY;
	// The asked key goes into fl, the resolved one into the rt_ fields. If the caller left the
	// source 0, fl.src stays 0 while rt_src gets the chosen address, so the same question hits
	// this entry next time. For the same reason the bucket below is computed from old, not from
	// w.key.
	rt->fl.dst = old->dst;
	rt->fl.src = old->src;
	rt->fl.oif = old->oif;
	rt->fl.mark = old->mark;
	rt->fl.tos = old->tos & (IPTOS_RT_MASK | RTO_ONLINK);
	rt->rt_dst = w.key.dst;
	rt->rt_src = w.key.src;
	rt->rt_iif = old->oif ? old->oif : dev->ifindex;
	rt->rt_gateway = w.key.dst;
	rt->rt_spec_dst = w.key.src;
	rt->dst.output = ip_unicast_output;
	rt->generation = rt_genid(dev->net);
	RT_CACHE_STAT_INC(out_slow_tot);
	if (w.flags & RT_F_LOCAL) {
		rt->dst.input = ip_deliver_local;
		rt->rt_spec_dst = w.key.dst;
	}
	// Overrides the local case above: a group or broadcast address cannot serve as this host's own
	// address.
	if (w.flags & (RT_F_BROADCAST | RT_F_MULTICAST)) {
		rt->rt_spec_dst = w.key.src;
		if ((w.flags & RT_F_LOCAL) && !(dev->flags & IFF_LOOPBACK)) {
			rt->dst.output = ip_multicast_output;
			RT_CACHE_STAT_INC(out_slow_mc);
		}
	}
	rt_cache_set_nexthop(rt, res);
	rt->rt_type = w.type;
	rt->rt_flags = w.flags;
	return rt_cache_insert(rt_cache_hash(old->dst, old->src, old->oif, rt->generation, rt_hash_mask), rt, rp);
}

void out_work_set_dev(struct out_work &w, struct netdevice *dev)
{
	// Takes the new hold before dropping the old one, so setting the same device again cannot let
	// its count reach zero.
	if (dev)
		dev_hold(dev);
	if (w.dev)
		dev_put(w.dev);
	w.dev = dev;
}

// Resolves the request step by step in w: a given source is checked, a named device is held, an
// empty destination becomes this host, and only then is the forwarding table asked. Broadcast and
// link-local multicast on a named device skip the table. A branch that jumps to make must leave
// w.dev held and w.key.dst set.
int ip_route_output_slow(struct net_namespace *net, struct rt_cache_entry **rp, const struct flow_key *old)
{
	struct out_work w = {};
	w.key.dst = old->dst;
	w.key.src = old->src;
	w.key.tos = old->tos & IPTOS_RT_MASK;
	w.key.scope = (old->tos & RTO_ONLINK) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
	w.key.mark = old->mark;
	w.key.iif = net->loopback_dev->ifindex;
	w.key.oif = old->oif;
	w.type = RTN_UNICAST;
	int err;

	if (old->src) {
		if (ipv4_is_multicast(old->src) || ipv4_is_lbcast(old->src) || ipv4_is_zeronet(old->src))
			return -EINVAL;
		// The source must be an address of this host. The device comes back held, and the hold
		// either moves to w.dev or is dropped right after.
		struct netdevice *owner = ip_dev_find(net, old->src);
		if (!owner)
			return -EINVAL;
		if (!old->oif && (ipv4_is_multicast(old->dst) || ipv4_is_lbcast(old->dst))) {
			// A socket bound to an address sends its multicast out of that device.
			w.dev = owner;
			w.key.oif = owner->ifindex;
			goto make;
		}
		dev_put(owner);
	}
	if (old->oif) {
		struct netdevice *dev = dev_get_by_index(net, old->oif);
		if (!dev)
			return -ENODEV;
		w.dev = dev;
		if (!__in_dev_get(dev)) {
			err = -ENODEV;
			goto out;
		}
		if (local_multicast(old->dst) || ipv4_is_lbcast(old->dst)) {
			if (!w.key.src)
				w.key.src = inet_select_addr(dev, 0, RT_SCOPE_LINK);
			goto make;
		}
		if (!w.key.src) {
			if (ipv4_is_multicast(old->dst))
				w.key.src = inet_select_addr(dev, 0, w.key.scope);
			else if (!old->dst)
				w.key.src = inet_select_addr(dev, 0, RT_SCOPE_HOST);
		}
	}
	if (!w.key.dst) {
		w.key.dst = w.key.src;
		if (!w.key.dst)
			w.key.dst = w.key.src = loopback_addr;
		out_work_set_dev(w, net->loopback_dev);
		w.key.oif = net->loopback_dev->ifindex;
		w.type = RTN_LOCAL;
		w.flags |= RT_F_LOCAL;
		goto make;
	}
	if (ipv4_fib_lookup(net, &w.key, &w.res)) {
		w.res.fi = nullptr;
		w.res.rule = nullptr;
		if (old->oif) {
			// The caller named the device: take the destination as on link.
			if (!w.key.src)
				w.key.src = inet_select_addr(w.dev, 0, RT_SCOPE_LINK);
			w.type = RTN_UNICAST;
			goto make;
		}
		err = -ENETUNREACH;
		goto out;
	}
	w.have_res = true;
	w.type = w.res.type;
	if (w.res.type == RTN_LOCAL) {
		if (!w.key.src)
			w.key.src = w.key.dst;
		// Local traffic goes through loopback whatever device was asked for. The result is
		// released here and have_res cleared, so the exit does not release it again.
		out_work_set_dev(w, net->loopback_dev);
		w.key.oif = net->loopback_dev->ifindex;
		fib_result_release(&w.res);
		w.have_res = false;
		w.flags |= RT_F_LOCAL;
		goto make;
	}
	// A caller who named a device has already narrowed the choice, so neither multipath nor
	// default-gateway selection runs for it.
	if (w.res.fi->nhs > 1 && !w.key.oif)
		fib_pick_multipath(&w.key, &w.res);
	else if (!w.res.prefixlen && w.res.type == RTN_UNICAST && !w.key.oif)
		fib_pick_default(net, &w.key, &w.res);
	if (!w.key.src)
		w.key.src = w.res.fi->prefsrc ? w.res.fi->prefsrc : fib_result_default_source(&w.res);
	out_work_set_dev(w, fib_res_nh(&w.res)->dev);
	w.key.oif = w.dev->ifindex;

make:
	err = ip_make_output_route(net, rp, old, w);
out:
	if (w.have_res)
		fib_result_release(&w.res);
	// Drops this function's own hold; the entry took another in rt_new.
	if (w.dev)
		dev_put(w.dev);
	return err;
}

} // namespace

extern "C" {

// Tries the cache, then a slow path. Returns 0 with skb->route set to a referenced entry, or a
// negative error with the route left alone. The masked tos is used both for comparing and for new
// entries, so the two agree.
int ip_route_input(struct skbuff *skb, u32 daddr, u32 saddr, u8 tos, struct netdevice *dev)
{
	tos &= IPTOS_RT_MASK;
	int iif = dev->ifindex;
	struct net_namespace *net = dev->net;
	u32 gen = rt_genid(net);
	u32 hash = rt_cache_hash(daddr, saddr, iif, gen, rt_hash_mask);

	rcu_read_lock();
	for (struct rt_cache_entry *rt = rcu_dereference(rt_hash_table[hash].chain);
	     rt; rt = rt_next(rt)) {
		// An entry of an older generation does not match, which is how a flush takes effect at
		// once although old entries are still linked.
		if (rt->fl.dst == daddr && rt->fl.src == saddr && rt->fl.iif == iif && rt->fl.oif == 0 &&
		    rt->fl.mark == skb->mark && rt->fl.tos == tos && rt->dst.dev->net == net && rt->generation == gen) {
			// The reference is taken inside the read section; after it ends, an unreferenced entry
			// could be freed.
			dst_use(&rt->dst, jiffies);
			RT_CACHE_STAT_INC(in_hit);
			rcu_read_unlock();
			skb->route = &rt->dst;
			return 0;
		}
		RT_CACHE_STAT_INC(in_hlist_search);
	}
	rcu_read_unlock();

	if (ipv4_is_multicast(daddr)) {
		rcu_read_lock();
		struct in_device *in_dev = __in_dev_get(dev);
		int our = in_dev && ip_mc_check_member(in_dev, daddr, saddr, packet_ip_protocol(skb));
		rcu_read_unlock();
		if (our)
			return ip_route_input_mc(skb, daddr, saddr, tos, dev, our);
		return -EINVAL;
	}
	return ip_route_input_slow(skb, daddr, saddr, tos, dev);
}
EXPORT_SYMBOL(ip_route_input);

int __ip_route_output_key(struct net_namespace *net, struct rt_cache_entry **rp, const struct flow_key *key)
{
	u32 gen = rt_genid(net);
	u32 hash = rt_cache_hash(key->dst, key->src, key->oif, gen, rt_hash_mask);

	// The counters are plain per-CPU increments that receive processing on the same CPU makes too,
	// so bottom halves stay off during the walk. They are on again before the slow path starts.
	local_bh_disable();
	rcu_read_lock();
	for (struct rt_cache_entry *rt = rcu_dereference(rt_hash_table[hash].chain);
	     rt; rt = rt_next(rt)) {
		if (rt->fl.dst == key->dst && rt->fl.src == key->src && rt->fl.iif == 0 && rt->fl.oif == key->oif &&
		    rt->fl.mark == key->mark && !((rt->fl.tos ^ key->tos) & (IPTOS_RT_MASK | RTO_ONLINK)) &&
		    rt->dst.dev->net == net && rt->generation == gen) {
			dst_use(&rt->dst, jiffies);
			RT_CACHE_STAT_INC(out_hit);
			rcu_read_unlock();
			local_bh_enable();
			*rp = rt;
			return 0;
		}
		RT_CACHE_STAT_INC(out_hlist_search);
	}
	rcu_read_unlock();
	local_bh_enable();
	return ip_route_output_slow(net, rp, key);
}
EXPORT_SYMBOL(__ip_route_output_key);

int ip_route_output_flow(struct net_namespace *net, struct rt_cache_entry **rp, struct flow_key *key,
			 struct sock *sk, int flags)
{
	int err = __ip_route_output_key(net, rp, key);
	if (err)
		return err;
	// Fills only the addresses the caller left open, and only for a key that names a protocol;
	// otherwise the answer is in rp alone.
	if (key->proto) {
		if (!key->src)
			key->src = (*rp)->rt_src;
		if (!key->dst)
			key->dst = (*rp)->rt_dst;
	}
	return 0;
}
EXPORT_SYMBOL(ip_route_output_flow);

int ip_route_output_key(struct net_namespace *net, struct rt_cache_entry **rp, struct flow_key *key)
{
	return ip_route_output_flow(net, rp, key, nullptr, 0);
}
EXPORT_SYMBOL(ip_route_output_key);

// Takes over the caller's reference to rt in every case. On success result is a referenced entry,
// possibly an older equal one in whose favour rt was dropped. On failure rt is dropped and result
// is not written. The bucket must come from the same key and generation as rt.
int rt_cache_insert(u32 bucket, struct rt_cache_entry *rt, struct rt_cache_entry **result)
{
	int attempts = in_softirq() ? 0 : 1;
	struct net_namespace *net = rt->dst.dev->net;
	// A retry scans the chain afresh, because the lock was released in between and the chain may
	// have changed.
	for (;;) {
		unsigned long now = jiffies;
		struct rt_cache_entry *cand = nullptr, **candp = nullptr;
		u32 min_score = ~0u;
		int length = 0;
		spin_bh_guard g(*rt_hash_lock_of(bucket));
		struct rt_cache_entry **rthp = &rt_hash_table[bucket].chain;
		while (struct rt_cache_entry *r = *rthp) {
			if (rt_cache_is_stale(r)) {
				*rthp = rt_of_dst(r->dst.next);
				rt_cache_free(r);
				continue;
			}
			if (same_key(r->fl, rt->fl) && r->dst.dev->net == net) {
				// Keep the first one made; move it to the front.
				*rthp = rt_of_dst(r->dst.next);
				rcu_assign_pointer(r->dst.next, (struct dst *)rt_hash_table[bucket].chain);
				rcu_assign_pointer(rt_hash_table[bucket].chain, r);
				dst_use(&r->dst, now);
				g.unlock();
				rt_cache_drop(rt);
				*result = r;
				return 0;
			}
			if (!atomic_read(&r->dst.refcnt)) {
				u32 score = rt_cache_score(r->rt_flags, r->dst.expires, rt_is_output_route(r),
							   now - r->dst.last_used);
				if (score <= min_score) {
					cand = r;
					candp = rthp;
					min_score = score;
				}
			}
			length++;
			rthp = (struct rt_cache_entry **)&r->dst.next;
		}
		// Evicts at most one entry per insertion. With the default elasticity of 8, a chain of 9
		// gives up its lowest-scored unreferenced entry, so it stops growing unless its entries
		// are all in use.
		if (cand && length > ip_rt_gc_elasticity) {
			*candp = rt_of_dst(cand->dst.next);
			rt_cache_free(cand);
		}
		// Unicast and output routes need their next hop's neighbour.
		if (rt->rt_type == RTN_UNICAST || rt_is_output_route(rt)) {
			// Done before the entry is linked, so that no reader finds one still waiting for its
			// neighbour.
			int err = arp_attach_neighbour(rt);
			if (err) {
				g.unlock();
				if (err != -ENOBUFS) {
					rt_cache_drop(rt);
					return err;
				}
				// The neighbour table is full, and cached routes hold on to neighbours. Outside
				// softirq one collection is forced, with elasticity 1 and no minimum interval, and
				// the insertion is repeated.
				if (attempts-- > 0) {
					int saved_elasticity = ip_rt_gc_elasticity, saved_min_interval = ip_rt_gc_min_interval;
					ip_rt_gc_elasticity = 1;
					ip_rt_gc_min_interval = 0;
					rt_cache_gc(&rt_cache_dst_ops);
					ip_rt_gc_min_interval = saved_min_interval;
					ip_rt_gc_elasticity = saved_elasticity;
					continue;
				}
				if (net_ratelimit())
					printk(KERN_WARNING "Neighbour table overflow.\n");
				rt_cache_drop(rt);
				return -ENOBUFS;
			}
		}
		// The next pointer is set before the entry is published, since a reader may follow it the
		// moment the head changes.
		rt->dst.next = (struct dst *)rt_hash_table[bucket].chain;
		rcu_assign_pointer(rt_hash_table[bucket].chain, rt);
		g.unlock();
		*result = rt;
		return 0;
	}
}

int ip_rt_bug(struct skbuff *skb)
{
	u32 src = 0, dst = 0;
	memcpy(&src, skb->head + skb->net_hdr_off + 12, 4);
	memcpy(&dst, skb->head + skb->net_hdr_off + 16, 4);
	printk(KERN_DEBUG "ip_rt_bug: " NIPQUAD_FMT " -> " NIPQUAD_FMT ", %s\n", NIPQUAD(src), NIPQUAD(dst),
	       skb->dev ? skb->dev->name : "?");
	kfree_skb(skb);
	return 0;
}

} // extern "C"

namespace {
constinit bh_spinlock_t rt_peer_lock = __BH_SPIN_LOCK_UNLOCKED(rt_peer_lock);
constinit bh_spinlock_t ip_ident_lock = __BH_SPIN_LOCK_UNLOCKED(ip_ident_lock);
constinit bh_spinlock_t ip_fallback_lock = __BH_SPIN_LOCK_UNLOCKED(ip_fallback_lock);
u32 ip_fallback_id;
} // namespace

extern "C" {

void rt_bind_peer(struct rt_cache_entry *rt, int create)
{
	// The lookup runs before the lock is taken. Whoever finds the field empty hands its reference
	// to the entry; the loser of a race still has peer set and gives its reference back.
	struct inet_peer *peer = inet_peer_lookup(rt->rt_dst, create);
	{
		spin_bh_guard g(rt_peer_lock);
		if (!rt->peer) {
			rt->peer = peer;
			peer = nullptr;
		}
	}
	if (peer)
		inet_peer_release(peer);
}

// Numbers come from the destination's peer, so entries that share the peer share one sequence. The
// more argument reserves extra numbers: with the counter at 100 and more at 3, this header gets
// 100 and the counter moves to 104, wrapping at 65536. Without a route or a peer, one global value
// under its own lock is used.
void __ip_select_ident(struct iphdr *iph, struct dst *dst, int more)
{
	u8 *h = (u8 *)iph;
	struct rt_cache_entry *rt = rt_of_dst(dst);
	u16 id;
	if (rt) {
		if (!rt->peer)
			rt_bind_peer(rt, 1);
		if (struct inet_peer *peer = rt->peer) {
			{
				spin_bh_guard g(ip_ident_lock);
				id = peer->ip_id_count;
				peer->ip_id_count = (u16)(id + 1 + more);
			}
			goto store;
		}
	} else {
		printk(KERN_DEBUG "rt_bind_peer(0) @%p\n", __builtin_return_address(0));
	}
	{
		u32 daddr;
		memcpy(&daddr, h + 16, 4);
		spin_bh_guard g(ip_fallback_lock);
		ip_fallback_id = secure_ipv4_id(ip_fallback_id ^ daddr);
		id = (u16)ip_fallback_id;
	}
store:
	h[4] = (u8)(id >> 8);
	h[5] = (u8)id;
}
EXPORT_SYMBOL(__ip_select_ident);

int ip_route_init(void)
{
	// The family's start-up calls it; the initcall below stays harmless.
	static bool done;
	if (done)
		return 0;
	done = true;
	rt_cache_maint_init(); // slab, table, locks, tunables, expiry work
	inet_peer_init();   // the peer tree and its collection timer
	inet_peer_sysctl_init(); // its tunables
	// The table follows the address chain before any device's state exists,
	// so the loopback address brings its routes.
	ip_fib_boot_init(); // tables, rules and the route front end
	inet_addr_init();   // device state, address ioctls and the address chain
	rt_cache_ns_init(); // generations, /proc files and flush per namespace, the route-get message
	return 0;
}

} // extern "C"

// Until the socket family's start-up runs it in its own order.
fs_initcall(ip_route_init);
