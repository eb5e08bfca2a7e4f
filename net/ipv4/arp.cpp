// ARP: the IPv4 neighbour table, receiving and answering requests,
// probing, proxies, and binding routes to their next hop.
#include <net/arp.h>
#include <net/dst.h>
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/snmp.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/jhash.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/netdevice.h>
#include <quarn/netfilter.h>
#include <quarn/notifier.h>
#include <quarn/printk.h>
#include <quarn/rcupdate.h>
#include <quarn/skbuff.h>
#include <quarn/string.h>
#include "arp_rules.h"
#include "ipv4_internal.h"

namespace {

using entry_read = read_lock_guard<irq_mode::save>;

// The neighbour settings' place in the numbered sysctl tree: net.ipv4.neigh.
constexpr int NET_IPV4_SYSCTL_ID = 5, NET_IPV4_NEIGH_SYSCTL_ID = 17;

// Link-level hook points of ARP (family 0).
constexpr int nf_arp_family = 0;
constexpr unsigned nf_arp_in = 0, nf_arp_out = 1;

constexpr u16 htons16(u16 v) { return (u16)((v >> 8) | (v << 8)); }

int dev_conf(const struct in_device *in_dev, int n) { return ipv4_devconf_get(in_dev, n); }
int all_conf(const struct in_device *in_dev, int n) { return ipv4_devconf_all(in_dev->dev->net, n); }
int conf_max(const struct in_device *in_dev, int n)
{
	int a = all_conf(in_dev, n), d = dev_conf(in_dev, n);
	return a > d ? a : d;
}
bool conf_either(const struct in_device *in_dev, int n) { return all_conf(in_dev, n) || dev_conf(in_dev, n); }

u32 arp_hash(const void *key, const struct netdevice *dev);
int arp_neigh_init(struct neighbour *n);
void arp_send_probe(struct neighbour *n, struct skbuff *skb);
void arp_report_error(struct neighbour *n, struct skbuff *skb);

int queue_xmit(struct skbuff *skb) { return dev_queue_xmit(skb); }

// A proxied request back from its delay.
void arp_proxy_redo(struct skbuff *skb) { arp_process_packet(skb); }

} // namespace

EXTERN_C_BEGIN

const struct neigh_ops arp_resolve_ops = {
	.family = 2,
	.send_solicit = arp_send_probe,
	.report_unreachable = arp_report_error,
	.slow_output = neigh_resolve_output,
	.fast_output = neigh_connected_output,
	.cached_output = queue_xmit,
	.xmit = queue_xmit,
};

const struct neigh_ops arp_cached_ops = {
	.family = 2,
	.send_solicit = arp_send_probe,
	.report_unreachable = arp_report_error,
	.slow_output = neigh_resolve_output,
	.fast_output = neigh_resolve_output,
	.cached_output = queue_xmit,
	.xmit = queue_xmit,
};

const struct neigh_ops arp_plain_ops = {
	.family = 2,
	.send_solicit = nullptr,
	.report_unreachable = nullptr,
	.slow_output = queue_xmit,
	.fast_output = queue_xmit,
	.cached_output = queue_xmit,
	.xmit = queue_xmit,
};

const struct neigh_ops arp_broken_ops = {
	.family = 2,
	.send_solicit = arp_send_probe,
	.report_unreachable = arp_report_error,
	.slow_output = neigh_compat_output,
	.fast_output = neigh_compat_output,
	.cached_output = queue_xmit,
	.xmit = queue_xmit,
};
EXPORT_SYMBOL(arp_broken_ops);

struct neigh_table arp_tbl = {
	.family = 2,
	.entry_bytes = sizeof(struct neighbour) + 4,
	.key_bytes = 4,
	.hash = arp_hash,
	.entry_init = arp_neigh_init,
	.proxy_answer = arp_proxy_redo,
	.id = "arp_cache",
	.params =
		{
			.base_reachable_time = 30 * HZ,
			.retrans_time = 1 * HZ,
			.gc_stale_time = 60 * HZ,
			.delay_first_probe_time = 5 * HZ,
			.unres_qlen = 3,
			.ucast_solicit = 3,
			.app_solicit = 0,
			.mcast_solicit = 3,
			.anycast_delay = 1 * HZ,
			.proxy_delay = (8 * HZ) / 10,
			.proxy_qlen = 64,
			.locktime = 1 * HZ,
		},
	.gc_interval = 30 * HZ,
	.gc_thresh1 = 128,
	.gc_thresh2 = 512,
	.gc_thresh3 = 1024,
};
EXPORT_SYMBOL(arp_tbl);

int arp_map_multicast(u32 addr, u8 *haddr, struct netdevice *dev, int dir)
{
	return arp_mc_map(addr, haddr, dev->type, dev->broadcast, dev->addr_len, dir);
}
EXPORT_SYMBOL(arp_map_multicast);

EXTERN_C_END

namespace {

u32 arp_hash(const void *key, const struct netdevice *dev)
{
	u32 addr;
	memcpy(&addr, key, 4);
	return jhash_3words(addr, dev ? (u32)dev->ifindex : 0, 0, arp_tbl.hash_seed);
}

int arp_neigh_init(struct neighbour *n)
{
	u32 addr;
	memcpy(&addr, n->key, 4);
	struct netdevice *dev = n->dev;
	rcu_read_lock();
	struct in_device *in_dev = __in_dev_get(dev);
	if (!in_dev || !in_dev->arp_parms) {
		rcu_read_unlock();
		return -EINVAL;
	}
	n->type = (u8)inet_addr_type(dev->net, addr);
	auto *parms = (struct neigh_parms *)in_dev->arp_parms;
	neigh_parms_put(n->params);
	atomic_inc(&parms->refcnt);
	n->params = parms;
	rcu_read_unlock();

	if (!dev->header_ops) {
		n->state = NUD_NOARP;
		n->ops = &arp_plain_ops;
		n->output = n->ops->xmit;
		return 0;
	}
	if (n->type == RTN_MULTICAST) {
		n->state = NUD_NOARP;
		arp_map_multicast(addr, n->hw_addr, dev, 1);
	} else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
		n->state = NUD_NOARP;
		memcpy(n->hw_addr, dev->address, dev->addr_len);
	} else if (n->type == RTN_BROADCAST || (dev->flags & IFF_POINTOPOINT)) {
		n->state = NUD_NOARP;
		memcpy(n->hw_addr, dev->broadcast, dev->addr_len);
	}
	n->ops = dev->header_ops->cache ? &arp_cached_ops : &arp_resolve_ops;
	n->output = (n->state & NUD_VALID) ? n->ops->fast_output : n->ops->slow_output;
	return 0;
}

void arp_report_error(struct neighbour *n, struct skbuff *skb)
{
	if (skb->route && skb->route->ops && skb->route->ops->link_failure)
		skb->route->ops->link_failure(skb);
	kfree_skb(skb);
}

// The source address a probe for target carries, by arp_announce.
u32 probe_source(struct netdevice *dev, struct skbuff *skb, u32 target)
{
	u32 saddr = 0;
	struct in_device *in_dev = in_dev_get(dev);
	if (!in_dev)
		return inet_select_addr(dev, target, RT_SCOPE_LINK);
	if (skb) {
		u32 src;
		memcpy(&src, skb_network_header(skb) + 12, 4);
		switch (conf_max(in_dev, IPV4_DEVCONF_ARP_ANNOUNCE)) {
		case 1:
			if (inet_addr_type(dev->net, src) == RTN_LOCAL && in_dev_addr_onlink(in_dev, target, src))
				saddr = src;
			break;
		case 2:
			break;
		default:
			if (inet_addr_type(dev->net, src) == RTN_LOCAL)
				saddr = src;
			break;
		}
	}
	in_dev_put(in_dev);
	if (!saddr)
		saddr = inet_select_addr(dev, target, RT_SCOPE_LINK);
	return saddr;
}

void arp_send_probe(struct neighbour *n, struct skbuff *skb)
{
	struct netdevice *dev = n->dev;
	u32 target;
	memcpy(&target, n->key, 4);
	u32 saddr = probe_source(dev, skb, target);
	u8 dst_hw[MAX_ADDR_LEN];
	const u8 *dst = nullptr;
	switch (arp_probe_kind_of(atomic_read(&n->probes), n->params->ucast_solicit, n->params->app_solicit)) {
	case ARP_PROBE_UNICAST:
		if (!(n->state & NUD_VALID))
			printk(KERN_DEBUG "trying to ucast probe in NUD_INVALID\n");
		{
			entry_read g(n->lock);
			memcpy(dst_hw, n->hw_addr, dev->addr_len);
		}
		dst = dst_hw;
		break;
	case ARP_PROBE_NONE:
		return;
	case ARP_PROBE_BROADCAST:
		break;
	}
	arp_send(ARPOP_REQUEST, ETH_P_ARP, target, dev, saddr, dst, dev->address, nullptr);
}

// arp_ignore's verdict on a request from sip for tip: true refuses it.
bool arp_should_ignore(struct in_device *in_dev, u32 sip, u32 tip)
{
	struct arp_ignore_rule r = arp_ignore_rule_of(conf_max(in_dev, IPV4_DEVCONF_ARP_IGNORE));
	if (r.verdict == ARP_IGNORE_ANSWER)
		return false;
	if (r.verdict == ARP_IGNORE_REFUSE)
		return true;
	return !inet_addr_confirm_on(in_dev, r.keep_sender ? sip : 0, tip, r.scope);
}

// arp_filter: answer only when the route back to the sender leaves here.
bool arp_filter_refuses(u32 sip, u32 tip, struct netdevice *dev)
{
	struct flow_key fl = {};
	fl.dst = sip;
	fl.src = tip;
	struct rt_cache_entry *rt;
	if (ip_route_output_key(dev->net, &rt, &fl) < 0)
		return true;
	bool refuse = rt->dst.dev != dev;
	if (refuse)
		net_inc_stats_bh(dev->net, NET_MIB_ARPFILTER);
	ip_rt_put(rt);
	return refuse;
}

// Proxy ARP for a target routed through rt: by proxy_arp and medium ids.
bool arp_fwd_proxy(struct in_device *in_dev, struct rt_cache_entry *rt)
{
	if (!conf_either(in_dev, IPV4_DEVCONF_PROXY_ARP))
		return false;
	int imi = dev_conf(in_dev, IPV4_DEVCONF_MEDIUM_ID);
	if (imi == 0)
		return true;
	if (imi == -1)
		return false;
	int omi = 0;
	rcu_read_lock();
	if (struct in_device *out = __in_dev_get(rt->dst.dev))
		omi = dev_conf(out, IPV4_DEVCONF_MEDIUM_ID);
	rcu_read_unlock();
	return omi != imi && omi != -1;
}

} // namespace

EXTERN_C_BEGIN

struct skbuff *arp_create(int op, int ptype, u32 dest_ip, struct netdevice *dev, u32 src_ip,
			  const u8 *dest_hw, const u8 *src_hw, const u8 *target_hw)
{
	unsigned reserve = (dev->hard_header_len & ~15u) + 16;
	unsigned len = arp_packet_len(dev->addr_len);
	struct skbuff *skb = alloc_skb(len + reserve, GFP_ATOMIC);
	if (!skb)
		return nullptr;
	skb_reserve_head(skb, reserve);
	skb_reset_network_header(skb);
	auto *arp = (struct arp_header *)skb_put(skb, len);
	skb->dev = dev;
	skb->protocol = htons16(ETH_P_ARP);
	if (!src_hw)
		src_hw = dev->address;
	if (!dest_hw)
		dest_hw = dev->broadcast;
	if (dev->header_ops && dev->header_ops->create(skb, dev, (unsigned short)ptype, dest_hw, src_hw, skb->len) < 0) {
		kfree_skb(skb);
		return nullptr;
	}
	switch (dev->type) {
	case ARPHRD_AX25:
	case ARPHRD_NETROM:
		arp->hw_type = htons16(dev->type);
		arp->proto = htons16(0xcc);
		break;
	case ARPHRD_FDDI:
		arp->hw_type = htons16(ARPHRD_ETHER);
		arp->proto = htons16(ETH_P_IP);
		break;
	case ARPHRD_IEEE802_TR:
		arp->hw_type = htons16(ARPHRD_IEEE802);
		arp->proto = htons16(ETH_P_IP);
		break;
	default:
		arp->hw_type = htons16(dev->type);
		arp->proto = htons16(ETH_P_IP);
		break;
	}
	arp->hw_len = dev->addr_len;
	arp->proto_len = 4;
	arp->op = htons16((u16)op);
	u8 *p = (u8 *)(arp + 1);
	memcpy(p, src_hw, dev->addr_len);
	p += dev->addr_len;
	memcpy(p, &src_ip, 4);
	p += 4;
	if (target_hw)
		memcpy(p, target_hw, dev->addr_len);
	else
		memset(p, 0, dev->addr_len);
	p += dev->addr_len;
	memcpy(p, &dest_ip, 4);
	return skb;
}
EXPORT_SYMBOL(arp_create);

void arp_xmit(struct skbuff *skb) { NF_HOOK(nf_arp_family, nf_arp_out, skb, nullptr, skb->dev, queue_xmit); }
EXPORT_SYMBOL(arp_xmit);

void arp_send(int op, int ptype, u32 dest_ip, struct netdevice *dev, u32 src_ip, const u8 *dest_hw,
	      const u8 *src_hw, const u8 *target_hw)
{
	if (dev->flags & IFF_NOARP)
		return;
	struct skbuff *skb = arp_create(op, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw);
	if (skb)
		arp_xmit(skb);
}
EXPORT_SYMBOL(arp_send);

int arp_process_packet(struct skbuff *skb)
{
	struct netdevice *dev = skb->dev;
	struct net_namespace *net = dev->net;
	struct in_device *in_dev = in_dev_get(dev);
	if (!in_dev)
		goto out_free;
	{
		(void)inet_dualstack_handler(0xff, skb);
		auto *arp = (struct arp_header *)skb_network_header(skb);
		if (!arp_hw_proto_ok(dev->type, htons16(arp->hw_type), htons16(arp->proto)))
			goto out;
		u16 op = htons16(arp->op);
		if (op != ARPOP_REQUEST && op != ARPOP_REPLY)
			goto out;

		const u8 *p = (const u8 *)(arp + 1);
		const u8 *sha = p;
		u32 sip, tip;
		memcpy(&sip, p + dev->addr_len, 4);
		memcpy(&tip, p + 2 * dev->addr_len + 4, 4);
		if (ipv4_is_multicast(tip) || ipv4_is_loopback(tip))
			goto out;
		if (dev->type == ARPHRD_DLCI)
			sha = dev->broadcast;

		// Duplicate address detection: the prober has no address yet.
		if (sip == 0) {
			if (op == ARPOP_REQUEST && inet_addr_type(net, tip) == RTN_LOCAL &&
			    !arp_should_ignore(in_dev, sip, tip))
				arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->address, sha);
			goto out;
		}

		if (op == ARPOP_REQUEST && ip_route_input(skb, tip, sip, 0, dev) == 0) {
			struct rt_cache_entry *rt = skb_rt(skb);
			if (rt->rt_type == RTN_LOCAL) {
				struct neighbour *n = neigh_event_ns(&arp_tbl, sha, &sip, dev);
				if (n) {
					bool refuse = arp_should_ignore(in_dev, sip, tip);
					if (!refuse && conf_either(in_dev, IPV4_DEVCONF_ARPFILTER))
						refuse = arp_filter_refuses(sip, tip, dev);
					if (!refuse)
						arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->address, sha);
					neigh_release(n);
				}
				goto out;
			}
			if (dev_conf(in_dev, IPV4_DEVCONF_FORWARDING) && rt->rt_type == RTN_UNICAST && rt->dst.dev != dev &&
			    (arp_fwd_proxy(in_dev, rt) || pneigh_lookup(&arp_tbl, net, &tip, dev, 0))) {
				if (struct neighbour *n = neigh_event_ns(&arp_tbl, sha, &sip, dev))
					neigh_release(n);
				auto *parms = (struct neigh_parms *)in_dev->arp_parms;
				if ((NEIGH_CB(skb)->flags & NEIGH_CB_QUEUED_LOCALLY) || skb->pkt_class == PACKET_HOST ||
				    parms->proxy_delay == 0) {
					arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->address, sha);
				} else {
					pneigh_enqueue(&arp_tbl, parms, skb);
					in_dev_put(in_dev);
					return 0;
				}
				goto out;
			}
		}

		// Learn or refresh the sender, never creating it from a request.
		struct neighbour *n = neigh_lookup(&arp_tbl, &sip, dev);
		if (!n && all_conf(in_dev, IPV4_DEVCONF_ARP_ACCEPT) && op == ARPOP_REPLY &&
		    inet_addr_type(net, sip) == RTN_UNICAST) {
			n = neigh_create(&arp_tbl, &sip, dev);
			if (IS_ERR(n))
				n = nullptr;
		}
		if (n) {
			struct arp_update u = arp_update_of(op == ARPOP_REPLY, skb->pkt_class == PACKET_HOST, jiffies,
							    n->updated, (unsigned long)n->params->locktime);
			(void)neigh_update(n, sha, u.state, u.flags);
			neigh_release(n);
		}
	}
out:
	in_dev_put(in_dev);
out_free:
	kfree_skb(skb);
	return 0;
}

int arp_receive(struct skbuff *skb, struct netdevice *dev, struct ptype *pt, struct netdevice *orig_dev)
{
	if (!pskb_may_pull(skb, arp_packet_len(dev->addr_len)))
		goto free;
	{
		auto *arp = (const struct arp_header *)skb_network_header(skb);
		if (arp->hw_len != dev->addr_len || (dev->flags & IFF_NOARP) || skb->pkt_class == PACKET_OTHERHOST ||
		    skb->pkt_class == PACKET_LOOPBACK || arp->proto_len != 4)
			goto free;
	}
	if (skb_is_shared(skb)) {
		struct skbuff *copy = skb_clone(skb, GFP_ATOMIC);
		kfree_skb(skb);
		if (!copy)
			return 0;
		skb = copy;
	}
	memset(NEIGH_CB(skb), 0, sizeof(struct neigh_proxy_cb));
	return NF_HOOK(nf_arp_family, nf_arp_in, skb, dev, nullptr, arp_process_packet);
free:
	kfree_skb(skb);
	return 0;
}

int arp_find(u8 *haddr, struct skbuff *skb)
{
	struct netdevice *dev = skb->dev;
	if (!skb->route) {
		printk(KERN_DEBUG "arp_find is called with dst==NULL\n");
		kfree_skb(skb);
		return 1;
	}
	u32 gw = skb_rt(skb)->rt_gateway;
	switch (inet_addr_type(dev->net, gw)) {
	case RTN_LOCAL:
		printk(KERN_DEBUG "ARP: arp called for own IP address\n");
		memcpy(haddr, dev->address, dev->addr_len);
		return 0;
	case RTN_MULTICAST:
		arp_map_multicast(gw, haddr, dev, 1);
		return 0;
	case RTN_BROADCAST:
		memcpy(haddr, dev->broadcast, dev->addr_len);
		return 0;
	default:
		break;
	}
	struct neighbour *n = neigh_lookup(&arp_tbl, &gw, dev);
	if (!n) {
		n = neigh_create(&arp_tbl, &gw, dev);
		if (IS_ERR(n)) {
			kfree_skb(skb);
			return 1;
		}
	}
	n->used = jiffies;
	if ((n->state & NUD_VALID) || !neigh_event_send(n, skb, jiffies)) {
		{
			entry_read g(n->lock);
			memcpy(haddr, n->hw_addr, dev->addr_len);
		}
		neigh_release(n);
		return 0;
	}
	neigh_release(n);
	return 1;
}
EXPORT_SYMBOL(arp_find);

int arp_attach_neighbour(struct rt_cache_entry *rt)
{
	struct dst *dst = &rt->dst;
	struct netdevice *dev = dst->dev;
	if (!dev)
		return -EINVAL;
	if (dst->neighbour)
		return 0;
	u32 next = rt->rt_gateway;
	if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT))
		next = 0;
	struct neighbour *n = neigh_lookup(&arp_tbl, &next, dev);
	if (!n)
		n = neigh_create(&arp_tbl, &next, dev);
	if (IS_ERR(n))
		return (int)PTR_ERR(n);
	dst->neighbour = n;
	return 0;
}

void arp_device_down(struct netdevice *dev) { neigh_ifdown(&arp_tbl, dev); }

u8 fib_gateway_nud_state(u32 gw, struct netdevice *dev)
{
	struct neighbour *n = neigh_lookup(&arp_tbl, &gw, dev);
	if (!n)
		return 0;
	u8 state = n->state;
	neigh_release(n);
	return state;
}

EXTERN_C_END

namespace {

struct ptype arp_packet_type = {
	.type = htons16(ETH_P_ARP),
	.dev = nullptr,
	.func = arp_receive,
};

int arp_netdev_event(struct notifier_block *nb, unsigned long event, void *ptr)
{
	auto *dev = (struct netdevice *)ptr;
	if (event == NETDEV_CHANGEADDR) {
		neigh_changeaddr(&arp_tbl, dev);
		rt_cache_purge(dev->net, 0);
	}
	return NOTIFY_DONE;
}

struct notifier_block arp_netdev_notifier = {.notifier_call = arp_netdev_event};

} // namespace

EXTERN_C_BEGIN
int arp_proc_start(void);

void arp_start(void)
{
	neigh_table_init(&arp_tbl);
	dev_add_pack(&arp_packet_type);
	if (arp_proc_start())
		printk(KERN_ERR "ARP: cannot create /proc/net/arp\n");
	if (neigh_sysctl_register(nullptr, &arp_tbl.params, NET_IPV4_SYSCTL_ID, NET_IPV4_NEIGH_SYSCTL_ID, "ipv4",
				  nullptr, nullptr))
		printk(KERN_ERR "ARP: cannot register the neighbour settings\n");
	if (register_netdevice_notifier(&arp_netdev_notifier))
		printk(KERN_ERR "ARP: cannot follow device events\n");
}
EXTERN_C_END
