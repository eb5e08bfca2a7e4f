// IPv4 options: parsing (of received headers and of socket buffers),
// source routes on input, the rewrites of forwarding and output, the cut
// for fragments and the options of a reply.
#include <net/icmp.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/route.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/net.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/time.h>
#include <quarn/user_ptr.h>

namespace {

// Walks the option bytes behind an IPv4 header and records what it finds as offsets and flags in
// struct ip_opts, so that addresses and times can be patched in later without another walk.
// ip_options_parse serves received headers and socket option blocks alike, and moves a recording
// pointer past each slot it claims; later steps find the slot by counting back from that pointer.
// For a received packet, ip_options_srr_input follows the parsed source route and
// ip_options_rewrite_for_forward then fills in addresses and redoes the checksum. Offsets count
// from the start of the IP header, so for a socket opt_base assumes a header just before the
// option data.
u8 *opt_base(struct ip_opts *opt, struct skbuff *skb)
{
	return skb ? skb_network_header(skb) : ip_opts_data(opt) - sizeof(struct iphdr);
}

// RFC 791: a prespecified timestamp slot belongs to the host it names.
bool prespec_is_ours(struct net_namespace *net, const u8 *slot)
{
	u32 addr;
	// An option may start at any byte, so the address is copied out instead of being read through
	// a u32 pointer.
	memcpy(&addr, slot, 4);
	return inet_addr_type(net, addr) == RTN_LOCAL;
}

void param_problem(struct skbuff *skb, unsigned int offset)
{
	// The ICMP pointer is the top byte of a 32-bit word: offset 22 becomes 0x16000000 before the
	// byte swap.
	icmp_send(skb, ICMP_PARAMETERPROB, 0, ip_htonl(offset << 24));
}

// One parse of a header's options: received (skb set) or a socket's.
struct opt_parse {
	struct net_namespace *net;
	struct ip_opts *opt;
	struct skbuff *skb;
	u8 *iph;
	// Null for a socket and for a packet without a route; then no address is stored and the
	// NEEDADDR flag alone asks for one.
	struct rt_cache_entry *rt;
};

// Each option parser below takes the option at optptr, optlen bytes long,
// and returns nullptr when it is sound, else the byte at fault (any byte
// for a socket's options, which report no position).

// A loose or strict source route; a socket's loses its first hop, which
// the route takes.
u8 *parse_source_route(const struct opt_parse *c, u8 *optptr, int optlen)
{
	struct ip_opts *opt = c->opt;
	if (optlen < 3)
		return optptr + 1;
	// Option pointers count from 1 and three bytes precede the first address, so 4 is the smallest
	// valid value.
	if (optptr[2] < 4)
		return optptr + 2;
	if (opt->srr_at)
		return optptr;
	if (!c->skb) {
		// A socket's route must be unused and hold whole addresses, at least one: optlen is 7, 11,
		// 15 and so on.
		if (optptr[2] != 4 || optlen < 7 || ((optlen - 3) & 3))
			return optptr;
		memcpy(&opt->first_hop, &optptr[3], 4);
		// With hops A, B, C (optlen 15), A is now in first_hop and B, C move down. The last slot
		// is thereby free for the final destination, which ip_options_write stores.
		if (optlen > 7)
			memmove(&optptr[3], &optptr[7], optlen - 7);
	}
	if (*optptr == IPOPT_SSRR)
		opt->flags |= IPOPT_F_STRICT;
	// Zero can stand for "absent" because options follow the fixed header, so a real offset is at
	// least 20.
	opt->srr_at = (u8)(optptr - c->iph);
	return nullptr;
}

// Record route: this host's address goes in the next free slot.
u8 *parse_record_route(const struct opt_parse *c, u8 *optptr, int optlen)
{
	struct ip_opts *opt = c->opt;
	if (opt->rr_at)
		return optptr;
	if (optlen < 3)
		return optptr + 1;
	if (optptr[2] < 4)
		return optptr + 2;
	// A pointer past the end means the list is full: the option is noted but left as it is.
	if (optptr[2] <= optlen) {
		if (optptr[2] + 3 > optlen)
			return optptr + 2;
		if (c->rt) {
			memcpy(&optptr[optptr[2] - 1], &c->rt->rt_spec_dst, 4);
			opt->flags |= IPOPT_F_CHANGED;
		}
		// The slot is claimed even when no address was stored. A pointer of 4 becomes 8, and the
		// slot at index 3 is found again as pointer - 5.
		optptr[2] += 4;
		opt->flags |= IPOPT_F_RR_NEEDADDR;
	}
	opt->rr_at = (u8)(optptr - c->iph);
	return nullptr;
}

// A timestamp option with room left: this host's stamp (and address, or
// the prespecified slot that names it) in the next slot.
u8 *record_timestamp(const struct opt_parse *c, u8 *optptr, int optlen)
{
	struct ip_opts *opt = c->opt;
	u8 *timeptr = nullptr;
	if (optptr[2] + 3 > optlen)
		return optptr + 2;
	switch (optptr[3] & 0xf) {
	case IPOPT_TS_TSONLY:
		if (c->skb)
			timeptr = &optptr[optptr[2] - 1];
		// Also set when the stamp is written right here: ip_options_build_echo reads the flag to
		// decide whether the reply claims a further slot.
		opt->flags |= IPOPT_F_TS_NEEDTIME;
		optptr[2] += 4;
		opt->ts_at = (u8)(optptr - c->iph);
		break;
	case IPOPT_TS_TSANDADDR:
		if (optptr[2] + 7 > optlen)
			return optptr + 2;
		if (c->rt) {
			memcpy(&optptr[optptr[2] - 1], &c->rt->rt_spec_dst, 4);
			// With pointer 5 the address fills indexes 4 to 7 and the time 8 to 11. The pointer
			// then becomes 13, so later code finds them at pointer - 9 and pointer - 5.
			timeptr = &optptr[optptr[2] + 3];
		}
		opt->flags |= IPOPT_F_TS_NEEDADDR | IPOPT_F_TS_NEEDTIME;
		optptr[2] += 8;
		opt->ts_at = (u8)(optptr - c->iph);
		break;
	case IPOPT_TS_PRESPEC:
		if (optptr[2] + 7 > optlen)
			return optptr + 2;
		opt->ts_at = (u8)(optptr - c->iph);
		// A slot naming another host leaves the pointer alone, so that the named host can still
		// fill it.
		if (!prespec_is_ours(c->net, &optptr[optptr[2] - 1]))
			break;
		if (c->skb)
			timeptr = &optptr[optptr[2] + 3];
		opt->flags |= IPOPT_F_TS_NEEDTIME;
		optptr[2] += 8;
		break;
	default:
		if (!c->skb && !capable(CAP_NET_RAW))
			return optptr + 3;
		break;
	}
	if (timeptr) {
		u32 now = ip_options_timestamp();
		memcpy(timeptr, &now, 4);
		opt->flags |= IPOPT_F_CHANGED;
	}
	return nullptr;
}

// A timestamp option: stamped while it has room, else its overflow count
// goes up (a full count refuses it).
u8 *parse_timestamp(const struct opt_parse *c, u8 *optptr, int optlen)
{
	struct ip_opts *opt = c->opt;
	if (opt->ts_at)
		return optptr;
	if (optlen < 4)
		return optptr + 1;
	if (optptr[2] < 5)
		return optptr + 2;
	if (optptr[2] <= optlen)
		return record_timestamp(c, optptr, optlen);
	unsigned int overflow = optptr[3] >> 4;
	// The count has four bits; one more would wrap it to 0.
	if (overflow == 15)
		return optptr + 3;
	opt->ts_at = (u8)(optptr - c->iph);
	if (c->skb) {
		// The low four bits hold the mode and must survive: 0x21 becomes 0x31.
		optptr[3] = (u8)((optptr[3] & 0xf) | ((overflow + 1) << 4));
		opt->flags |= IPOPT_F_CHANGED;
	}
	return nullptr;
}

// One option of a kind other than end and no-op, by its type.
u8 *parse_option(const struct opt_parse *c, u8 *optptr, int optlen)
{
	struct ip_opts *opt = c->opt;
	switch (*optptr) {
	case IPOPT_SSRR:
	case IPOPT_LSRR:
		return parse_source_route(c, optptr, optlen);
	case IPOPT_RR:
		return parse_record_route(c, optptr, optlen);
	case IPOPT_TIMESTAMP:
		return parse_timestamp(c, optptr, optlen);
	case IPOPT_RA:
		if (optlen < 4)
			return optptr + 1;
		if (optptr[2] == 0 && optptr[3] == 0)
			opt->ra_at = (u8)(optptr - c->iph);
		return nullptr;
	case IPOPT_CIPSO:
		if ((!c->skb && !capable(CAP_NET_RAW)) || opt->cipso_at)
			return optptr;
		// Nothing here processes CIPSO labels: refuse the packet.
		opt->cipso_at = (u8)(optptr - c->iph);
		return optptr;
	default:
		// Unknown options in a received packet are skipped, while a socket needs CAP_NET_RAW to
		// send them.
		if (!c->skb && !capable(CAP_NET_RAW))
			return optptr;
		return nullptr;
	}
}

} // namespace

EXTERN_C_BEGIN

u32 ip_options_timestamp(void)
{
	struct timespec ts = current_kernel_time();
	// Milliseconds since midnight UTC, at most 86399999: 01:00:00.5 gives 3600500.
	return ip_htonl((u32)((ts.tv_sec % 86400) * 1000 + ts.tv_nsec / 1000000));
}

// Needs opt_len set and the offsets zero, since a stale offset would be taken for a duplicate
// option. It edits the option bytes in place, and after -EINVAL some of them may already have
// changed.
int ip_options_parse(struct net_namespace *net, struct ip_opts *opt, struct skbuff *skb)
{
	const struct opt_parse c = {net, opt, skb, opt_base(opt, skb), skb ? skb_rt(skb) : nullptr};
	u8 *optptr = c.iph + sizeof(struct iphdr);
	u8 *bad = nullptr;
	int l = opt->opt_len;

	while (l > 0) {
		if (*optptr == IPOPT_END) {
			// Whatever follows the end marker is overwritten with end markers; the CHANGED flag
			// records that the header checksum no longer fits.
			for (optptr++, l--; l > 0; optptr++, l--) {
				if (*optptr) {
					*optptr = IPOPT_END;
					opt->flags |= IPOPT_F_CHANGED;
				}
			}
			break;
		}
		if (*optptr == IPOPT_NOOP) {
			l--;
			optptr++;
			continue;
		}
		// The length counts the type and length bytes themselves. Without the lower bound a length
		// of 0 would keep the loop on the same option forever.
		if (l < 2 || optptr[1] < 2 || optptr[1] > l) {
			bad = optptr;
			break;
		}
		int optlen = optptr[1];
		if ((bad = parse_option(&c, optptr, optlen)))
			break;
		l -= optlen;
		optptr += optlen;
	}
	if (!bad)
		return 0;
	// Only a received header is answered; a socket's options just fail.
	if (skb)
		param_problem(skb, (unsigned int)(bad - c.iph));
	return -EINVAL;
}
EXPORT_SYMBOL(ip_options_parse);

// Returns 0 when the packet may go on, with skb->route possibly replaced by the route to the next
// listed hop, and -EINVAL when it must be dropped.
int ip_options_srr_input(struct skbuff *skb)
{
	struct ip_opts *opt = &IP_CB(skb)->options;
	if (!opt->srr_at)
		return 0;
	if (skb->pkt_class != PACKET_HOST)
		return -EINVAL;
	struct rt_cache_entry *rt = skb_rt(skb);
	if (rt->rt_type == RTN_UNICAST) {
		// The packet is addressed to another host. A loose route may pass through hosts it does
		// not list, a strict one may not; 16 is the offset of the destination address in the
		// header.
		if (!(opt->flags & IPOPT_F_STRICT))
			return 0;
		param_problem(skb, 16);
		return -EINVAL;
	}
	if (rt->rt_type != RTN_LOCAL)
		return -EINVAL;

	struct iphdr *iph = ip_hdr(skb);
	u8 *optptr = skb_network_header(skb) + opt->srr_at;
	int srrptr = optptr[2], srrspace = optptr[1];
	for (; srrptr <= srrspace; srrptr += 4) {
		if (srrptr + 3 > srrspace) {
			param_problem(skb, opt->srr_at + 2);
			return -EINVAL;
		}
		u32 nexthop;
		memcpy(&nexthop, &optptr[srrptr - 1], 4);
		// The old route is kept until the lookup has succeeded, so that a failure can put it back
		// and leave the packet with a valid route.
		struct dst *old = skb->route;
		skb->route = nullptr;
		int err = ip_route_input(skb, nexthop, iph->saddr, iph->tos, skb->dev);
		struct rt_cache_entry *rt2 = skb_rt(skb);
		if (err || (rt2->rt_type != RTN_UNICAST && rt2->rt_type != RTN_LOCAL)) {
			if (!err)
				ip_rt_put(rt2);
			skb->route = old;
			return -EINVAL;
		}
		dst_release(old);
		if (rt2->rt_type != RTN_LOCAL)
			break;
		// This host is the listed hop too: on to the next one.
		iph->daddr = nexthop;
		opt->flags |= IPOPT_F_CHANGED;
	}
	// Stopping inside the list means the next hop is another host. The option's pointer is not
	// moved here; ip_options_rewrite_for_forward does that.
	if (srrptr <= srrspace)
		opt->flags |= IPOPT_F_SRR_HIT | IPOPT_F_CHANGED;
	return 0;
}
EXPORT_SYMBOL(ip_options_srr_input);

void ip_options_rewrite_for_forward(struct skbuff *skb)
{
	struct ip_opts *opt = &IP_CB(skb)->options;
	struct rt_cache_entry *rt = skb_rt(skb);
	u8 *raw = skb_network_header(skb);

	if (opt->rr_at && (opt->flags & IPOPT_F_RR_NEEDADDR)) {
		u8 *optptr = raw + opt->rr_at;
		route_pick_source_address(&optptr[optptr[2] - 5], rt);
		opt->flags |= IPOPT_F_CHANGED;
	}
	if (opt->srr_at && (opt->flags & IPOPT_F_SRR_HIT)) {
		u8 *optptr = raw + opt->srr_at;
		int srrptr = optptr[2], srrspace = optptr[1];
		// ip_options_srr_input may have passed over hops that are this host without moving the
		// pointer, so the slot is searched for by the route's destination.
		for (; srrptr + 3 <= srrspace; srrptr += 4) {
			if (memcmp(&rt->rt_dst, &optptr[srrptr - 1], 4) == 0)
				break;
		}
		if (srrptr + 3 <= srrspace) {
			opt->flags |= IPOPT_F_CHANGED;
			route_pick_source_address(&optptr[srrptr - 1], rt);
			ip_hdr(skb)->daddr = rt->rt_dst;
			// The used slot now holds this host's address, and the pointer names the hop after it.
			optptr[2] = (u8)(srrptr + 4);
		} else if (net_ratelimit()) {
			printk(KERN_CRIT "ip_forward(): Argh! Destination lost!\n");
		}
		if (opt->ts_at && (opt->flags & IPOPT_F_TS_NEEDADDR)) {
			optptr = raw + opt->ts_at;
			route_pick_source_address(&optptr[optptr[2] - 9], rt);
			opt->flags |= IPOPT_F_CHANGED;
		}
	}
	// One checksum covers all the edits, including those flagged during parsing and source
	// routing, so it has to come last.
	if (opt->flags & IPOPT_F_CHANGED) {
		opt->flags &= ~IPOPT_F_CHANGED;
		ip_send_check(ip_hdr(skb));
	}
}

void ip_options_write(struct skbuff *skb, struct ip_opts *opt, u32 daddr, struct rt_cache_entry *rt, int is_frag)
{
	u8 *iph = skb_network_header(skb);
	// The packet gets its own copy of the state, and opt is pointed at it below: clearing offsets
	// and flags for a fragment must not touch the caller's options.
	memcpy(&IP_CB(skb)->options, opt, sizeof(struct ip_opts));
	memcpy(iph + sizeof(struct iphdr), ip_opts_data(opt), opt->opt_len);
	opt = &IP_CB(skb)->options;

	// The final destination goes in the last slot: with optlen 11 at index 7.
	if (opt->srr_at)
		memcpy(iph + opt->srr_at + iph[opt->srr_at + 1] - 4, &daddr, 4);
	if (!is_frag) {
		if (opt->flags & IPOPT_F_RR_NEEDADDR)
			route_pick_source_address(iph + opt->rr_at + iph[opt->rr_at + 2] - 5, rt);
		if (opt->flags & IPOPT_F_TS_NEEDADDR)
			route_pick_source_address(iph + opt->ts_at + iph[opt->ts_at + 2] - 9, rt);
		if (opt->flags & IPOPT_F_TS_NEEDTIME) {
			u32 now = ip_options_timestamp();
			memcpy(iph + opt->ts_at + iph[opt->ts_at + 2] - 5, &now, 4);
		}
		return;
	}
	if (opt->rr_at) {
		// No-ops of the same length keep the header size and the offsets of the other options.
		memset(iph + opt->rr_at, IPOPT_NOOP, iph[opt->rr_at + 1]);
		opt->rr_at = 0;
		opt->flags &= ~IPOPT_F_RR_NEEDADDR;
	}
	if (opt->ts_at) {
		memset(iph + opt->ts_at, IPOPT_NOOP, iph[opt->ts_at + 1]);
		opt->ts_at = 0;
		opt->flags &= ~(IPOPT_F_TS_NEEDADDR | IPOPT_F_TS_NEEDTIME);
	}
}

void ip_options_strip_for_fragment(struct skbuff *skb)
{
	struct ip_opts *opt = &IP_CB(skb)->options;
	u8 *optptr = skb_network_header(skb) + sizeof(struct iphdr);
	int l = opt->opt_len;
	while (l > 0) {
		if (*optptr == IPOPT_END)
			return;
		if (*optptr == IPOPT_NOOP) {
			l--;
			optptr++;
			continue;
		}
		if (l < 2 || optptr[1] < 2 || optptr[1] > l)
			return;
		int optlen = optptr[1];
		// Options without the copy bit belong in the first fragment only. Record route and
		// timestamp lack it, source routes have it.
		if (!(*optptr & IPOPT_COPY))
			memset(optptr, IPOPT_NOOP, optlen);
		l -= optlen;
		optptr += optlen;
	}
	opt->ts_at = 0;
	opt->rr_at = 0;
	opt->flags &= ~(IPOPT_F_RR_NEEDADDR | IPOPT_F_TS_NEEDADDR | IPOPT_F_TS_NEEDTIME);
}

// dopt must have room for MAX_IPOPTLEN bytes behind it. Addresses and times are not filled in
// here: the flags leave them to ip_options_write.
int ip_options_build_echo(struct ip_opts *dopt, struct skbuff *skb)
{
	memset(dopt, 0, sizeof(*dopt));
	const struct ip_opts *sopt = &IP_CB(skb)->options;
	if (!sopt->opt_len)
		return 0;
	const u8 *sptr = skb_network_header(skb);
	u8 *dptr = ip_opts_data(dopt);

	if (sopt->rr_at) {
		int optlen = sptr[sopt->rr_at + 1], soffset = sptr[sopt->rr_at + 2];
		dopt->rr_at = (u8)(dopt->opt_len + sizeof(struct iphdr));
		memcpy(dptr, sptr + sopt->rr_at, optlen);
		// Parsing has already claimed this host's slot for the way in; the reply claims one more
		// if there is room.
		if ((sopt->flags & IPOPT_F_RR_NEEDADDR) && soffset <= optlen) {
			if (soffset + 3 > optlen)
				return -EINVAL;
			dptr[2] = (u8)(soffset + 4);
			dopt->flags |= IPOPT_F_RR_NEEDADDR;
		}
		dptr += optlen;
		dopt->opt_len = (u8)(dopt->opt_len + optlen);
	}
	if (sopt->ts_at) {
		int optlen = sptr[sopt->ts_at + 1], soffset = sptr[sopt->ts_at + 2];
		dopt->ts_at = (u8)(dopt->opt_len + sizeof(struct iphdr));
		memcpy(dptr, sptr + sopt->ts_at, optlen);
		if (soffset <= optlen) {
			if (sopt->flags & IPOPT_F_TS_NEEDADDR) {
				if (soffset + 3 > optlen)
					return -EINVAL;
				dopt->flags |= IPOPT_F_TS_NEEDADDR;
				soffset += 4;
			}
			if (sopt->flags & IPOPT_F_TS_NEEDTIME) {
				if (soffset + 3 > optlen)
					return -EINVAL;
				// For prespecified slots the reply claims the next one only if it names this host
				// as well.
				if ((dptr[3] & 0xf) != IPOPT_TS_PRESPEC) {
					dopt->flags |= IPOPT_F_TS_NEEDTIME;
					soffset += 4;
				} else if (soffset + 7 <= optlen &&
					   prespec_is_ours(skb->route->dev->net, &dptr[soffset - 1])) {
					dopt->flags |= IPOPT_F_TS_NEEDTIME;
					soffset += 8;
				}
			}
			dptr[2] = (u8)soffset;
		}
		dptr += optlen;
		dopt->opt_len = (u8)(dopt->opt_len + optlen);
	}
	if (sopt->srr_at) {
		const u8 *start = sptr + sopt->srr_at;
		int optlen = start[1], soffset = start[2], doffset = 0;
		u32 faddr = 0;
		// A used-up route of length 15 gets pointer 16; less 4, that is 12, whose address at index
		// 11 is the last hop.
		if (soffset > optlen)
			soffset = optlen + 1;
		soffset -= 4;
		if (soffset > 3) {
			// The most recent hop is the first; the earlier ones reversed.
			memcpy(&faddr, &start[soffset - 1], 4);
			// Hops H1, H2, H3 give first_hop H3 and the list H2, H1, with doffset ending at 12. If
			// H1 is the sender, doffset drops to 8 and H1's slot becomes the one for the final
			// destination.
			for (soffset -= 4, doffset = 4; soffset > 3; soffset -= 4, doffset += 4)
				memcpy(&dptr[doffset - 1], &start[soffset - 1], 4);
			// RFC 1812: the sender listed itself first; it is the reply's end anyway.
			if (memcmp(&ip_hdr(skb)->saddr, &start[soffset + 3], 4) == 0)
				doffset -= 4;
		}
		if (doffset > 3) {
			dopt->first_hop = faddr;
			dptr[0] = start[0];
			// Three header bytes, the reversed hops and one last slot that ip_options_write fills:
			// doffset 12 gives length 15.
			dptr[1] = (u8)(doffset + 3);
			dptr[2] = 4;
			dptr += doffset + 3;
			dopt->srr_at = (u8)(dopt->opt_len + sizeof(struct iphdr));
			dopt->opt_len = (u8)(dopt->opt_len + doffset + 3);
			if (sopt->flags & IPOPT_F_STRICT)
				dopt->flags |= IPOPT_F_STRICT;
		}
	}
	// The header length counts 32-bit words, so the options must fill whole ones.
	while (dopt->opt_len & 3) {
		*dptr++ = IPOPT_END;
		dopt->opt_len++;
	}
	return 0;
}
EXPORT_SYMBOL(ip_options_build_echo);

struct ip_opts *ip_options_alloc(int optlen)
{
	// Rounded up so that the padding added by ip_options_install fits; zeroed because the parser
	// needs clear offsets.
	return (struct ip_opts *)kzalloc(sizeof(struct ip_opts) + ((optlen + 3) & ~3), GFP_KERNEL);
}

// Takes ownership of opt: it is freed on failure, leaving *optp as it was, and on success replaces
// the old block. A length of 0 installs an empty block, not a null pointer.
static int ip_options_install(struct net_namespace *net, struct ip_opts **optp, struct ip_opts *opt, int optlen)
{
	u8 *data = ip_opts_data(opt);
	while (optlen & 3)
		data[optlen++] = IPOPT_END;
	opt->opt_len = (u8)optlen;
	if (optlen && ip_options_parse(net, opt, nullptr)) {
		kfree(opt);
		return -EINVAL;
	}
	kfree(*optp);
	*optp = opt;
	return 0;
}

int ip_options_from_kernel(struct net_namespace *net, struct ip_opts **optp, unsigned char *data, int optlen)
{
	if (optlen < 0 || optlen > MAX_IPOPTLEN)
		return -EINVAL;
	struct ip_opts *opt = ip_options_alloc(optlen);
	if (!opt)
		return -ENOMEM;
	if (optlen)
		memcpy(ip_opts_data(opt), data, optlen);
	return ip_options_install(net, optp, opt, optlen);
}

int ip_options_from_user(struct net_namespace *net, struct ip_opts **optp, user_in<unsigned char> data, int optlen)
{
	if (optlen < 0 || optlen > MAX_IPOPTLEN)
		return -EINVAL;
	struct ip_opts *opt = ip_options_alloc(optlen);
	if (!opt)
		return -ENOMEM;
	if (optlen && copy_from(ip_opts_data(opt), data, optlen)) {
		kfree(opt);
		return -EFAULT;
	}
	return ip_options_install(net, optp, opt, optlen);
}

// Reverses in place what parsing did to a socket's options. It must run just once per parsed
// block, since a second run would shift the hops and pointers again.
void ip_options_restore_user(struct ip_opts *opt)
{
	u8 *data = ip_opts_data(opt) - sizeof(struct iphdr);
	if (opt->srr_at) {
		u8 *optptr = data + opt->srr_at;
		// The hops move up one slot, over the free last one, and the first hop returns to the
		// front.
		memmove(optptr + 7, optptr + 3, optptr[1] - 7);
		memcpy(optptr + 3, &opt->first_hop, 4);
	}
	if (opt->rr_at && (opt->flags & IPOPT_F_RR_NEEDADDR)) {
		u8 *optptr = data + opt->rr_at;
		optptr[2] -= 4;
		memset(&optptr[optptr[2] - 1], 0, 4);
	}
	if (opt->ts_at) {
		u8 *optptr = data + opt->ts_at;
		if (opt->flags & IPOPT_F_TS_NEEDTIME) {
			optptr[2] -= 4;
			memset(&optptr[optptr[2] - 1], 0, 4);
			// A prespecified slot was claimed with 8 bytes but only its time is cleared: the
			// address was given by the user and stays.
			if ((optptr[3] & 0xf) == IPOPT_TS_PRESPEC)
				optptr[2] -= 4;
		}
		if (opt->flags & IPOPT_F_TS_NEEDADDR) {
			optptr[2] -= 4;
			memset(&optptr[optptr[2] - 1], 0, 4);
		}
	}
}

EXTERN_C_END
