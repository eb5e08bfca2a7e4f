// IPv4 receive: header checks, the input route, options, and delivery to
// raw sockets and the upper protocols.
#include <net/inet_sock.h>
#include <net/icmp.h>
#include <net/igmp.h>
#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/protocol.h>
#include <net/raw.h>
#include <net/route.h>
#include <net/snmp.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/gfp.h>
#include <quarn/net.h>
#include <quarn/netdevice.h>
#include <quarn/netfilter.h>
#include <quarn/printk.h>
#include <quarn/skbuff.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>

// Carries each received packet from the device layer to a protocol handler. ip_receive validates
// the header and enters the pre-routing hook. ip_receive_finish then finds a route, handles
// options and calls the route's input function. Local delivery reassembles fragments, passes the
// local-in hook and looks up the handler in inet_protocol_table. Registration changes that table
// under a lock, while packets read it without one. Each stage consumes the skb by passing it on or
// freeing it.
EXTERN_C_BEGIN

const struct inet_protocol *inet_protocol_table[INET_PROTOS];
static DEFINE_BH_SPINLOCK(inet_proto_lock);

int inet_add_protocol(const struct inet_protocol *prot, unsigned char protocol)
{
	spin_bh_guard g(inet_proto_lock);
	if (inet_protocol_table[protocol])
		return -1;
	// The release store pairs with the acquire load in ip_deliver_to_protocol: a CPU that sees the
	// pointer also sees the record's fields filled in.
	__atomic_store_n(&inet_protocol_table[protocol], prot, __ATOMIC_RELEASE);
	return 0;
}
EXPORT_SYMBOL(inet_add_protocol);

int inet_del_protocol(const struct inet_protocol *prot, unsigned char protocol)
{
	int ret = -1;
	{
		// The inner scope drops the lock before synchronize_net, which can sleep and so must not
		// run under a spinlock.
		spin_bh_guard g(inet_proto_lock);
		if (inet_protocol_table[protocol] == prot) {
			__atomic_store_n(&inet_protocol_table[protocol], nullptr, __ATOMIC_RELEASE);
			ret = 0;
		}
	}
	// Readers take no lock: the record stays in use until every CPU has
	// left the packet it was handling.
	synchronize_net();
	return ret;
}
EXPORT_SYMBOL(inet_del_protocol);

static int ip_drop(struct skbuff *skb)
{
	kfree_skb(skb);
	return 1;
}

int ip_deliver_to_protocol(struct skbuff *skb)
{
	struct net_namespace *net = skb->dev->net;
	unsigned int ihl = ip_hdrlen(skb);
	// Moves the data start to the payload; ip_hdr still works afterwards because it uses the saved
	// network header offset.
	skb_pull(skb, ihl);
	skb_reset_transport_header(skb);

	int protocol = ip_hdr(skb)->protocol;
	for (;;) {
		// Raw sockets get their copies first, since the handler below consumes the skb.
		int raw = raw_deliver_copies(skb, protocol);
		const struct inet_protocol *ipprot =
			__atomic_load_n(&inet_protocol_table[protocol & 0xff], __ATOMIC_ACQUIRE);
		// In other namespaces a handler without netns_ok counts as absent, so the packet takes the
		// raw or unknown-protocol path.
		if (ipprot && net != &init_net && !ipprot->netns_ok)
			ipprot = nullptr;
		if (ipprot) {
			if (!ipprot->no_policy) {
				// Most packets hold neither: no calls to drop nothing.
				if (skb->ct_entry) {
					nf_conntrack_put(skb->ct_entry);
					// Cleared because a resubmitted packet comes through here again and would drop
					// the same reference twice.
					skb->ct_entry = nullptr;
				}
				if (skb->ct_reasm) {
					kfree_skb(skb->ct_reasm);
					skb->ct_reasm = nullptr;
				}
			}
			int ret = ipprot->handler(skb);
			// A return of -50, for example, sends the packet round again with protocol 50,
			// including a new raw delivery. Zero or more ends the loop as delivered.
			if (ret < 0) {
				// The handler asks for delivery as another protocol.
				protocol = -ret;
				continue;
			}
			ip_inc_stats_bh(net, IP_MIB_INDELIVERS);
			return 0;
		}
		if (raw) {
			ip_inc_stats_bh(net, IP_MIB_INDELIVERS);
			kfree_skb(skb);
			return 0;
		}
		if (inet_dualstack_handler(0xff, skb) == 0) {
			ip_inc_stats_bh(net, IP_MIB_INDELIVERS);
		} else {
			ip_inc_stats_bh(net, IP_MIB_INUNKNOWNPROTOS);
			icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, 0);
		}
		kfree_skb(skb);
		return 0;
	}
}

int ip_deliver_local(struct skbuff *skb)
{
	// The first fragment has offset 0 but IP_MF set, the last has IP_MF clear but a nonzero
	// offset; testing both catches every fragment.
	if (ip_hdr(skb)->frag_off & ip_htons(IP_MF | IP_OFFSET)) {
		if (ip_defrag(skb, IP_DEFRAG_LOCAL_DELIVER))
			return 0;
	}
	return NF_HOOK(NF_PF_INET, NF_INET_LOCAL_IN, skb, skb->dev, nullptr, ip_deliver_to_protocol);
}
EXPORT_SYMBOL(ip_deliver_local);

// Options need a private header with room in front for what the rewrites
// and replies push.
static bool ip_header_private(struct skbuff *skb)
{
	unsigned int head = skb_headroom(skb);
	if (!skb_is_clone(skb) && head >= 16)
		return true;
	// Rounds the shortfall up to a multiple of 16: headroom 10 gives (6 + 15) & ~15 = 16. A clone
	// with enough room grows by 0 but still gets its own copy.
	int grow = head < 16 ? (int)((16 - head + 15) & ~15u) : 0;
	return pskb_expand_head(skb, grow, 0, GFP_ATOMIC) == 0;
}

static bool ip_receive_options(struct skbuff *skb)
{
	struct net_namespace *net = skb->dev->net;
	if (!ip_header_private(skb)) {
		ip_inc_stats_bh(net, IP_MIB_INDISCARDS);
		return false;
	}
	// Read only now, as ip_header_private may have moved the header.
	struct iphdr *iph = ip_hdr(skb);
	struct ip_opts *opt = &IP_CB(skb)->options;
	// An ihl of 8 gives 32 - 20 = 12 option bytes; the caller ensures ihl is above 5.
	opt->opt_len = (u8)(iph->ihl * 4 - sizeof(struct iphdr));
	if (ip_options_parse(net, opt, skb)) {
		ip_inc_stats_bh(net, IP_MIB_INHDRERRORS);
		return false;
	}
	if (opt->srr_at) {
		struct in_device *in_dev = __in_dev_get(skb->dev);
		if (in_dev) {
			if (!ipv4_devconf_all(net, IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE) ||
			    !ipv4_devconf_get(in_dev, IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE)) {
				if ((ipv4_devconf_all(net, IPV4_DEVCONF_LOG_MARTIANS) ||
				     ipv4_devconf_get(in_dev, IPV4_DEVCONF_LOG_MARTIANS)) &&
				    net_ratelimit()) {
					const u8 *s = (const u8 *)&iph->saddr, *d = (const u8 *)&iph->daddr;
					printk(KERN_INFO "source route option %u.%u.%u.%u -> %u.%u.%u.%u\n", s[0], s[1], s[2],
					       s[3], d[0], d[1], d[2], d[3]);
				}
				return false;
			}
		}
		if (ip_options_srr_input(skb))
			return false;
	}
	return true;
}

int ip_receive_finish(struct skbuff *skb)
{
	const struct iphdr *iph = ip_hdr(skb);
	if (!skb->route) {
		int err = ip_route_input(skb, iph->daddr, iph->saddr, iph->tos, skb->dev);
		if (err) {
			if (err == -EHOSTUNREACH)
				ip_inc_stats_bh(skb->dev->net, IP_MIB_INADDRERRORS);
			else if (err == -ENETUNREACH)
				ip_inc_stats_bh(skb->dev->net, IP_MIB_INNOROUTES);
			return ip_drop(skb);
		}
	}
	if (iph->ihl > 5 && !ip_receive_options(skb))
		return ip_drop(skb);

	struct rt_cache_entry *rt = skb_rt(skb);
	if (rt->rt_type == RTN_MULTICAST)
		ip_inc_stats_bh(rt->dst.dev->net, IP_MIB_INMCASTPKTS);
	else if (rt->rt_type == RTN_BROADCAST)
		ip_inc_stats_bh(rt->dst.dev->net, IP_MIB_INBCASTPKTS);
	return rt->dst.input(skb);
}

int ip_receive(struct skbuff *skb, struct netdevice *dev, struct ptype *pt, struct netdevice *orig_dev)
{
	// Frames heard only because the card listens promiscuously.
	if (skb->pkt_class == PACKET_OTHERHOST)
		return ip_drop(skb);

	struct net_namespace *net = dev->net;
	ip_inc_stats_bh(net, IP_MIB_INRECEIVES);

	// Other holders must not see the changes made below to the data pointers, length and control
	// block.
	if (skb_is_shared(skb)) {
		struct skbuff *clone = skb_clone(skb, GFP_ATOMIC);
		kfree_skb(skb);
		if (!clone) {
			ip_inc_stats_bh(net, IP_MIB_INDISCARDS);
			return 1;
		}
		skb = clone;
	}

	if (!pskb_may_pull(skb, sizeof(struct iphdr)))
		goto hdr_error;
	{
		const struct iphdr *iph = ip_hdr(skb);
		if (iph->ihl < 5 || iph->version != 4)
			goto hdr_error;
		unsigned int ihl = iph->ihl * 4u;
		if (!pskb_may_pull(skb, ihl))
			goto hdr_error;
		// The pull may have reallocated the head, leaving the old pointer stale.
		iph = ip_hdr(skb);
		if (ip_fast_csum(iph, iph->ihl))
			goto hdr_error;
		unsigned int len = ip_ntohs(iph->tot_len);
		if (skb->len < len) {
			ip_inc_stats_bh(net, IP_MIB_INTRUNCATEDPKTS);
			return ip_drop(skb);
		}
		if (len < ihl)
			goto hdr_error;
		// A 40-byte packet in a 46-byte Ethernet payload, for example, loses 6 trailing bytes
		// here.
		if (skb->len > len) {
			// Link-level padding; a sum over the whole frame no longer fits.
			if (skb->csum_mode == CHECKSUM_COMPLETE)
				skb->csum_mode = CHECKSUM_NONE;
			if (pskb_trim(skb, len)) {
				ip_inc_stats_bh(net, IP_MIB_INDISCARDS);
				return ip_drop(skb);
			}
		}
	}
	// Packets without options skip the parser, so whatever a lower layer left here would otherwise
	// be taken for parsed options.
	__builtin_memset(IP_CB(skb), 0, sizeof(struct ip_packet_cb));
	return NF_HOOK(NF_PF_INET, NF_INET_PRE_ROUTING, skb, dev, nullptr, ip_receive_finish);

hdr_error:
	ip_inc_stats_bh(net, IP_MIB_INHDRERRORS);
	return ip_drop(skb);
}

static struct ptype ip_packet_type = {
	.type = 0x0008, // 0x0800 in network order
	.dev = nullptr,
	.func = ip_receive,
	.gso_send_check = ipv4_gso_send_check,
	.gso_segment = ipv4_gso_segment,
};

void ip_packet_type_register(void) { dev_add_pack(&ip_packet_type); }

void ip_init(void)
{
	ip_route_init(); // the route cache and the peer records
	if (igmp_mc_proc_init())
		printk(KERN_ERR "IP: cannot create the IGMP files\n");
}

EXTERN_C_END
