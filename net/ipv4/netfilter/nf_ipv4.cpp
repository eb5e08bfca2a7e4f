// The services IPv4 offers to filtering: checksum checks, re-routing a
// packet whose addresses changed, and the queue path's routing key.
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <quarn/checksum.h>
#include <quarn/export.h>
#include <quarn/gfp.h>
#include <quarn/netdevice.h>
#include <quarn/netfilter.h>
#include <quarn/nf_ipv4.h>
#include <quarn/skbuff.h>
#include <quarn/sock.h>

// Checks transport checksums, finds a packet a new route when its addresses have changed, and
// remembers the routing key of queued packets. nf_ip_saveroute stores the key when a packet is
// queued, and nf_ip_reroute compares it afterwards and calls ip_route_me_harder only on a
// difference; both act on locally sent packets alone. ip_route_me_harder chooses between an output
// route and a simulated input route, then makes room for the new device's link header. The family
// record at the end passes the checksum and routing callbacks to the netfilter core.
EXTERN_C_BEGIN

u16 nf_ip_checksum(struct skbuff *skb, unsigned int hook, unsigned int dataoff, u8 protocol)
{
	const struct iphdr *iph = ip_hdr(skb);
	switch (skb->csum_mode) {
	// Either the sum has been verified already or it is still to be filled in on output, so there
	// is nothing to compare. Zero means accepted throughout; nonzero means a bad sum.
	case CHECKSUM_UNNECESSARY:
	case CHECKSUM_PARTIAL:
		return 0;
	case CHECKSUM_COMPLETE:
		// Away from the two receive hooks, the device's sum is not consulted and the packet is
		// accepted.
		if (hook != NF_INET_PRE_ROUTING && hook != NF_INET_LOCAL_IN)
			return 0;
		if ((protocol == 0 && !csum_fold(skb->csum)) ||
		    !csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len - dataoff, protocol, skb->csum)) {
			// Remembered, so a later check of this packet returns at once. On a mismatch the
			// device's sum is discarded and the packet is summed in software below.
			skb->csum_mode = CHECKSUM_UNNECESSARY;
			return 0;
		}
		break;
	}
	// The sum runs from the network header; its own sum is neutral.
	skb->csum = protocol ? csum_tcpudp_nofold(iph->saddr, iph->daddr, skb->len - dataoff, protocol, 0) : 0;
	return __skb_checksum_complete(skb);
}
EXPORT_SYMBOL(nf_ip_checksum);

EXTERN_C_END

static u16 nf_ip_checksum_partial(struct skbuff *skb, unsigned int hook, unsigned int dataoff, unsigned int len,
				  u8 protocol)
{
	const struct iphdr *iph = ip_hdr(skb);
	switch (skb->csum_mode) {
	case CHECKSUM_UNNECESSARY:
	case CHECKSUM_PARTIAL:
		return 0;
	case CHECKSUM_COMPLETE:
		// A range that reaches the end of the packet is an ordinary full check, which can use the
		// device's sum. A shorter range cannot, as that sum covers bytes outside it.
		if (len == skb->len - dataoff)
			return nf_ip_checksum(skb, hook, dataoff, protocol);
		break;
	}
	// The pseudo-header carries the full transport length although only the first dataoff + len
	// bytes are summed.
	skb->csum = csum_tcpudp_nofold(iph->saddr, iph->daddr, skb->len - dataoff, protocol, 0);
	skb->csum_mode = CHECKSUM_NONE;
	return __skb_checksum_complete_head(skb, (int)(dataoff + len));
}

// Re-routes skb through a local output route towards its destination.
static int route_me_local(struct skbuff *skb, const struct iphdr *iph, int src_type)
{
	struct flow_key key = {};
	key.dst = iph->daddr;
	// A source that is not one of our addresses is left out of the key, as an output look-up
	// expects a local source.
	key.src = src_type == RTN_LOCAL ? iph->saddr : 0;
	key.tos = iph->tos & 0x1e;
	key.oif = skb->sk ? skb->sk->bound_ifindex : 0;
	key.mark = skb->mark;
	struct rt_cache_entry *rt;
	if (ip_route_output_key(&init_net, &rt, &key) != 0)
		return -1;
	// The old route is released only after the new one is found, so on failure skb keeps the route
	// it had. The new reference passes to skb.
	dst_release(skb->route);
	skb->route = &rt->dst;
	return 0;
}

// A forwarded packet: routed as input on the device that leads back to
// its source.
static int route_me_forwarded(struct skbuff *skb, const struct iphdr *iph)
{
	struct flow_key key = {};
	key.dst = iph->saddr;
	struct rt_cache_entry *rt;
	if (ip_route_output_key(&init_net, &rt, &key) != 0)
		return -1;
	// ip_route_input replaces skb->route, so the old pointer is saved first and released only on
	// success. The route to the source is borrowed for its device and released on both paths.
	struct dst *old = skb->route;
	if (ip_route_input(skb, iph->daddr, iph->saddr, iph->tos & 0x1e, rt->dst.dev) != 0) {
		dst_release(&rt->dst);
		return -1;
	}
	dst_release(&rt->dst);
	dst_release(old);
	return 0;
}

EXTERN_C_BEGIN

int ip_route_me_harder(struct skbuff *skb, unsigned int addr_type)
{
	const struct iphdr *iph = ip_hdr(skb);
	int src_type = inet_addr_type(&init_net, iph->saddr);
	// With no type given, the source address decides: a local source is routed as output, another
	// as if it had arrived from outside.
	if (addr_type == RTN_UNSPEC)
		addr_type = (unsigned int)src_type;
	int err = addr_type == RTN_LOCAL ? route_me_local(skb, iph, src_type) : route_me_forwarded(skb, iph);
	if (err)
		return -1;
	// A look-up can succeed and still yield a route that carries an error.
	if (!skb->route || skb->route->error)
		return -1;
	unsigned int hh_len = skb->route->dev->hard_header_len;
	// The new device may need a longer link header: with 14 bytes wanted and 10 free, the head
	// grows by 4. This can move the packet data, so callers must fetch header pointers again
	// afterwards.
	if (skb_headroom(skb) < hh_len &&
	    pskb_expand_head(skb, (int)(hh_len - skb_headroom(skb)), 0, GFP_ATOMIC))
		return -1;
	return 0;
}
EXPORT_SYMBOL(ip_route_me_harder);

EXTERN_C_END

struct ip_route_key {
	// This key occupies the space behind the queue entry that the family record requests through
	// route_key_len.
	u32 daddr;
	u32 saddr;
	u8 tos;
};

static void nf_ip_saveroute(const struct skbuff *skb, struct netfilter_queue_entry *entry)
{
	if (entry->hook_number != NF_INET_LOCAL_OUT)
		return;
	auto key = (struct ip_route_key *)nf_queue_entry_route_key(entry);
	const struct iphdr *iph = ip_hdr(skb);
	key->daddr = iph->daddr;
	key->saddr = iph->saddr;
	key->tos = iph->tos;
}

static int nf_ip_reroute(struct skbuff *skb, const struct netfilter_queue_entry *entry)
{
	if (entry->hook_number != NF_INET_LOCAL_OUT)
		return 0;
	auto key = (const struct ip_route_key *)nf_queue_entry_route_key(const_cast<struct netfilter_queue_entry *>(entry));
	const struct iphdr *iph = ip_hdr(skb);
	if (iph->daddr != key->daddr || iph->saddr != key->saddr || iph->tos != key->tos)
		return ip_route_me_harder(skb, RTN_UNSPEC);
	return 0;
}

// The family record's look-up takes a flow key; the hook core names it
// only by an incomplete type.
static int nf_ip_route(struct dst **dst, struct flowi *fl)
{
	// *dst is written only on success, and the route's reference then belongs to the caller. fl
	// must really point to a struct flow_key.
	struct rt_cache_entry *rt;
	int err = ip_route_output_key(&init_net, &rt, (struct flow_key *)fl);
	if (!err)
		*dst = &rt->dst;
	return err;
}

static struct netfilter_family_info nf_ip_afinfo = {
	.family = NF_PF_INET,
	.checksum = nf_ip_checksum,
	.checksum_range = nf_ip_checksum_partial,
	.route_lookup = nf_ip_route,
	.save_route_key = nf_ip_saveroute,
	.restore_route = nf_ip_reroute,
	.route_key_len = sizeof(struct ip_route_key),
};

int nf_ipv4_family_init(void) { return nf_register_afinfo(&nf_ip_afinfo); }
