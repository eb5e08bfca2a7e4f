// IPv4 forwarding: router-alert delivery, TTL, "fragmentation needed",
// redirects, the forward hook and the option rewrites on the way out.
#include <net/icmp.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/raw.h>
#include <net/route.h>
#include <net/snmp.h>
#include <quarn/export.h>
#include <quarn/gfp.h>
#include <quarn/netdevice.h>
#include <quarn/netfilter.h>
#include <quarn/skbuff.h>
#include <quarn/spinlock.h>

namespace {

// Priority bands by the TOS bits 1-4.
constexpr u8 ip_tos2prio[16] = {0, 1, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4};

// One less TTL; the checksum follows incrementally (RFC 1624).
void ip_decrease_ttl(struct iphdr *iph)
{
	// The TTL is the high byte of its 16-bit word, so lowering it by one adds 0x0100 to the
	// checksum, with the carry added back: 0xff50 gives 0x10050, then 0x0051. A sum of exactly
	// 0xffff becomes 0.
	u32 check = iph->check;
	check += ip_htons(0x0100);
	iph->check = (u16)(check + (check >= 0xffff));
	iph->ttl--;
}

// A private header with room for the output device's link header.
bool ip_forward_make_room(struct skbuff *skb, unsigned int headroom)
{
	unsigned int have = skb_headroom(skb);
	// A clone shares its header bytes, so it is copied even when there is room, with grow at 0. A
	// shortfall is rounded up to 16: with 10 bytes present and 16 needed, grow is 16.
	if (have >= headroom && !skb_is_clone(skb))
		return true;
	int grow = have < headroom ? (int)((headroom - have + 15) & ~15u) : 0;
	return pskb_expand_head(skb, grow, 0, GFP_ATOMIC) == 0;
}

} // namespace

EXTERN_C_BEGIN

int ip_ra_deliver(struct skbuff *skb)
{
	u8 protocol = ip_hdr(skb)->protocol;
	struct netdevice *dev = skb->dev;
	struct sock *last = nullptr;
	read_lock_guard<irq_mode::unchanged> g(ip_ra_lock);
	for (struct ip_ra_list *ra = ip_ra_list; ra; ra = ra->next) {
		struct sock *sk = ra->sk;
		if (!sk || inet_sk(sk)->local_port != protocol ||
		    (sk->bound_ifindex && sk->bound_ifindex != dev->ifindex) || sk->net != dev->net)
			continue;
		// Unless this fragment completes the datagram, ip_defrag has taken it, and 1 tells the
		// caller to leave skb alone. A rebuilt datagram has no fragment bits, so later sockets
		// skip this step.
		if (ip_hdr(skb)->frag_off & ip_htons(IP_MF | IP_OFFSET)) {
			if (ip_defrag(skb, IP_DEFRAG_CALL_RA_CHAIN))
				return 1;
		}
		if (last) {
			if (struct skbuff *copy = skb_clone(skb, GFP_ATOMIC))
				raw_receive(last, copy);
		}
		// Delivery runs one match behind, so earlier sockets get clones and the last one gets skb
		// itself.
		last = sk;
	}
	if (last) {
		raw_receive(last, skb);
		return 1;
	}
	return 0;
}

int ip_forward_send(struct skbuff *skb)
{
	// Runs after the forward hook, so packets the hook drops are not counted.
	ip_inc_stats_bh(skb->route->dev->net, IP_MIB_FORWDATAGRAMS);
	if (IP_CB(skb)->options.opt_len)
		ip_options_rewrite_for_forward(skb);
	return skb->route->output(skb);
}

int ip_forward(struct skbuff *skb)
{
	struct ip_opts *opt = &IP_CB(skb)->options;
	struct rt_cache_entry *rt;
	struct data_area_info *info = skb_info(skb);

	// Segments the card merged on receipt cannot be split again faithfully.
	if (info->seg_size && !info->seg_kinds) {
		__skb_warn_lro_forwarding(skb);
		goto drop;
	}
	if (opt->ra_at && ip_ra_deliver(skb))
		return 0;
	if (skb->pkt_class != PACKET_HOST)
		goto drop;
	// The header is about to change.
	if (skb->csum_mode == CHECKSUM_COMPLETE)
		skb->csum_mode = CHECKSUM_NONE;

	rt = skb_rt(skb);
	if (ip_hdr(skb)->ttl <= 1) {
		ip_inc_stats_bh(rt->dst.dev->net, IP_MIB_INHDRERRORS);
		icmp_send(skb, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0);
		goto drop;
	}
	// A strict source route allows no further router, so the next hop must be the destination
	// itself.
	if ((opt->flags & IPOPT_F_STRICT) && rt->rt_dst != rt->rt_gateway) {
		icmp_send(skb, ICMP_DEST_UNREACH, ICMP_SR_FAILED, 0);
		goto drop;
	}
	{
		u32 mtu = dst_metric(&rt->dst, RTAX_MTU);
		// Packets with a seg_size are exempt from the length test. At an MTU of 1500, a plain
		// packet of 1501 bytes with DF set is refused, and the ICMP error reports the 1500.
		if (skb->len > mtu && !info->seg_size && (ip_hdr(skb)->frag_off & ip_htons(IP_DF)) && !skb->frag_ok) {
			ip_inc_stats_bh(rt->dst.dev->net, IP_MIB_FRAGFAILS);
			icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, ip_htonl(mtu));
			goto drop;
		}
	}
	if (!ip_forward_make_room(skb, ip_link_reserve(rt->dst.dev) + rt->dst.header_len))
		goto drop;
	{
		// Fetched only now, because making room may have moved the header. The refusals above came
		// before any change to it, so their ICMP errors quote it with the TTL it arrived with.
		struct iphdr *iph = ip_hdr(skb);
		ip_decrease_ttl(iph);
		if ((rt->rt_flags & RT_F_DOREDIRECT) && !opt->srr_at)
			ip_send_redirect(skb);
		// TOS 0x10 gives index 8 and so priority 6.
		skb->priority = ip_tos2prio[(iph->tos >> 1) & 15];
	}
	return NF_HOOK(NF_PF_INET, NF_INET_FORWARD, skb, skb->dev, rt->dst.dev, ip_forward_send);

drop:
	kfree_skb(skb);
	return 1;
}
EXPORT_SYMBOL(ip_forward);

EXTERN_C_END
