// Transport handlers of address translation: port and identifier choice
// and rewriting for TCP, UDP and ICMP, and the fallback for the rest.
#include <net/ip.h>
#include <quarn/checksum.h>
#include <quarn/export.h>
#include <quarn/netfilter.h>
#include <quarn/nf_nat.h>
#include <quarn/random.h>

static inline u16 nat_bswap16(u16 v) { return __builtin_bswap16(v); }

EXTERN_C_BEGIN

void nat_csum_replace4(u16 *sum, u32 from, u32 to)
{
	u32 diff[2] = {~from, to};
	*sum = csum_fold(csum_partial(diff, sizeof(diff), ~(u32)*sum & 0xffff));
}
EXPORT_SYMBOL(nat_csum_replace4);

void nat_csum_replace2(u16 *sum, u16 from, u16 to) { nat_csum_replace4(sum, (u32)from, (u32)to); }
EXPORT_SYMBOL(nat_csum_replace2);

bool nf_nat_proto_in_range(const struct conntrack_tuple *tuple, enum nat_manip_type type, const u16 *min,
			   const u16 *max)
{
	u16 port = type == NAT_MANIP_SRC ? tuple->src_port : tuple->dst_port;
	return nat_bswap16(port) >= nat_bswap16(*min) && nat_bswap16(port) <= nat_bswap16(*max);
}
EXPORT_SYMBOL(nf_nat_proto_in_range);

// Without a range a source port keeps its class: below 512, 600..1023, or
// the rest; a destination port never changes without one.
static bool nat_port_span(const struct nat_range *range, enum nat_manip_type type, u16 port, u32 *lowest,
			  u32 *count)
{
	if (!(range->flags & NAT_RANGE_PROTO_SPECIFIED)) {
		if (type == NAT_MANIP_DST)
			return false;
		u16 p = nat_bswap16(port);
		if (p < 512)
			*lowest = 1, *count = 511;
		else if (p < 1024)
			*lowest = 600, *count = 424;
		else
			*lowest = 1024, *count = 65535 - 1024 + 1;
		return true;
	}
	*lowest = nat_bswap16(range->min);
	*count = (u32)nat_bswap16(range->max) - *lowest + 1;
	// A wrapped range searches each of the 65536 values at most once.
	if (*count > 65536)
		*count = 65536;
	return true;
}

bool nf_nat_proto_unique_tuple(struct conntrack_tuple *tuple, const struct nat_range *range,
			       enum nat_manip_type type, const struct nf_conn *ct, u16 *rover)
{
	u16 *portptr = type == NAT_MANIP_SRC ? &tuple->src_port : &tuple->dst_port;
	u32 lowest, count;
	if (!nat_port_span(range, type, *portptr, &lowest, &count) || count == 0)
		return false;
	bool random = range->flags & NAT_RANGE_PROTO_RANDOM;
	u32 start = *rover;
	if (random)
		start = secure_ipv4_port_ephemeral(tuple->src_addr.ip, tuple->dst_addr.ip,
						   type == NAT_MANIP_SRC ? tuple->dst_port : tuple->src_port);
	for (u32 i = 0; i < count; i++) {
		u16 off = (u16)(start + i);
		*portptr = nat_bswap16((u16)(lowest + off % count));
		if (!nf_nat_used_tuple(tuple, ct)) {
			if (!random)
				*rover = off;
			return true;
		}
	}
	return false;
}
EXPORT_SYMBOL(nf_nat_proto_unique_tuple);

EXTERN_C_END

static u16 nat_tcp_rover, nat_udp_rover, nat_icmp_next_id;

static bool nat_tcp_unique(struct conntrack_tuple *t, const struct nat_range *r, enum nat_manip_type type,
			   const struct nf_conn *ct)
{
	return nf_nat_proto_unique_tuple(t, r, type, ct, &nat_tcp_rover);
}
static bool nat_udp_unique(struct conntrack_tuple *t, const struct nat_range *r, enum nat_manip_type type,
			   const struct nf_conn *ct)
{
	return nf_nat_proto_unique_tuple(t, r, type, ct, &nat_udp_rover);
}

// The address the header changes, for the pseudo-header part of the sum.
static void nat_addr_change(struct skbuff *skb, unsigned int iphdroff, const struct conntrack_tuple *t,
			    enum nat_manip_type type, u32 *oldip, u32 *newip)
{
	auto iph = (const struct iphdr *)(skb->data + iphdroff);
	if (type == NAT_MANIP_SRC)
		*oldip = iph->saddr, *newip = t->src_addr.ip;
	else
		*oldip = iph->daddr, *newip = t->dst_addr.ip;
}

// Replaces the port at hdr and, when csum is given, updates it.
static void nat_port_rewrite(u8 *hdr, u16 *csum, struct skbuff *skb, const struct conntrack_tuple *t,
			     enum nat_manip_type type, u32 oldip, u32 newip)
{
	u16 *port = (u16 *)(hdr + (type == NAT_MANIP_SRC ? 0 : 2));
	u16 newport = type == NAT_MANIP_SRC ? t->src_port : t->dst_port;
	u16 oldport = *port;
	*port = newport;
	if (!csum)
		return;
	inet_proto_csum_replace4(csum, skb, oldip, newip, 1);
	inet_proto_csum_replace4(csum, skb, oldport, newport, 0);
}

static bool nat_tcp_manip(struct skbuff *skb, unsigned int iphdroff, const struct conntrack_tuple *t,
			  enum nat_manip_type type)
{
	auto iph = (const struct iphdr *)(skb->data + iphdroff);
	unsigned int hoff = iphdroff + iph->ihl * 4u;
	bool full = skb->len >= hoff + 20;
	if (!skb_make_writable(skb, hoff + (full ? 20 : 8)))
		return false;
	u32 oldip, newip;
	nat_addr_change(skb, iphdroff, t, type, &oldip, &newip);
	u8 *hdr = skb->data + hoff;
	nat_port_rewrite(hdr, full ? (u16 *)(hdr + 16) : nullptr, skb, t, type, oldip, newip);
	return true;
}

static bool nat_udp_manip(struct skbuff *skb, unsigned int iphdroff, const struct conntrack_tuple *t,
			  enum nat_manip_type type)
{
	auto iph = (const struct iphdr *)(skb->data + iphdroff);
	unsigned int hoff = iphdroff + iph->ihl * 4u;
	if (!skb_make_writable(skb, hoff + 8))
		return false;
	u32 oldip, newip;
	nat_addr_change(skb, iphdroff, t, type, &oldip, &newip);
	u8 *hdr = skb->data + hoff;
	u16 *csum = (u16 *)(hdr + 6);
	bool sum = *csum || skb->csum_mode == CHECKSUM_PARTIAL;
	nat_port_rewrite(hdr, sum ? csum : nullptr, skb, t, type, oldip, newip);
	if (sum && !*csum)
		*csum = 0xFFFF;
	return true;
}

static bool nat_icmp_in_range(const struct conntrack_tuple *tuple, enum nat_manip_type, const u16 *min,
			      const u16 *max)
{
	return nat_bswap16(tuple->src_port) >= nat_bswap16(*min) && nat_bswap16(tuple->src_port) <= nat_bswap16(*max);
}

static bool nat_icmp_unique(struct conntrack_tuple *tuple, const struct nat_range *range, enum nat_manip_type,
			    const struct nf_conn *ct)
{
	u32 lowest = nat_bswap16(range->min), count = 65535;
	if (range->flags & NAT_RANGE_PROTO_SPECIFIED)
		count = (u32)nat_bswap16(range->max) - lowest + 1;
	if (count > 65536)
		count = 65536;
	for (u32 i = 0; i < count; i++) {
		tuple->src_port = nat_bswap16((u16)(lowest + nat_icmp_next_id % count));
		if (!nf_nat_used_tuple(tuple, ct))
			return true;
		nat_icmp_next_id++;
	}
	return false;
}

static bool nat_icmp_manip(struct skbuff *skb, unsigned int iphdroff, const struct conntrack_tuple *t,
			   enum nat_manip_type)
{
	auto iph = (const struct iphdr *)(skb->data + iphdroff);
	unsigned int hoff = iphdroff + iph->ihl * 4u;
	if (!skb_make_writable(skb, hoff + 8))
		return false;
	u8 *hdr = skb->data + hoff;
	u16 *id = (u16 *)(hdr + 4);
	inet_proto_csum_replace4((u16 *)(hdr + 2), skb, *id, t->src_port, 0);
	*id = t->src_port;
	return true;
}

static bool nat_unknown_in_range(const struct conntrack_tuple *, enum nat_manip_type, const u16 *, const u16 *)
{
	return true;
}
static bool nat_unknown_unique(struct conntrack_tuple *, const struct nat_range *, enum nat_manip_type,
			       const struct nf_conn *)
{
	return false;
}
static bool nat_unknown_manip(struct skbuff *, unsigned int, const struct conntrack_tuple *, enum nat_manip_type)
{
	return true;
}

EXTERN_C_BEGIN

bool nat_manip_pkt(u16 proto, struct skbuff *skb, unsigned int iphdroff, const struct conntrack_tuple *target,
		   enum nat_manip_type type)
{
	if (!skb_make_writable(skb, iphdroff + sizeof(struct iphdr)))
		return false;
	struct nf_nat_protocol *p = nf_nat_proto_find_get((u8)proto);
	bool ok = p->manip_pkt(skb, iphdroff, target, type);
	nf_nat_proto_put(p);
	if (!ok)
		return false;
	auto iph = (struct iphdr *)(skb->data + iphdroff);
	if (type == NAT_MANIP_SRC) {
		nat_csum_replace4(&iph->check, iph->saddr, target->src_addr.ip);
		iph->saddr = target->src_addr.ip;
	} else {
		nat_csum_replace4(&iph->check, iph->daddr, target->dst_addr.ip);
		iph->daddr = target->dst_addr.ip;
	}
	return true;
}
EXPORT_SYMBOL(nat_manip_pkt);

struct nf_nat_protocol nat_unknown_protocol = {
	.protocol = 0,
	.manip_pkt = nat_unknown_manip,
	.in_range = nat_unknown_in_range,
	.unique_tuple = nat_unknown_unique,
};
struct nf_nat_protocol nat_protocol_tcp = {
	.protocol = 6,
	.manip_pkt = nat_tcp_manip,
	.in_range = nf_nat_proto_in_range,
	.unique_tuple = nat_tcp_unique,
};
struct nf_nat_protocol nat_protocol_udp = {
	.protocol = 17,
	.manip_pkt = nat_udp_manip,
	.in_range = nf_nat_proto_in_range,
	.unique_tuple = nat_udp_unique,
};
struct nf_nat_protocol nat_protocol_icmp = {
	.protocol = 1,
	.manip_pkt = nat_icmp_manip,
	.in_range = nat_icmp_in_range,
	.unique_tuple = nat_icmp_unique,
};
EXTERN_C_END
