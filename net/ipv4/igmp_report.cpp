// IGMP messages this host sends: version 1 and 2 reports and leaves, and
// version 3 current-state and state-change reports built record by record
// into packets of the device's MTU.
#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/route.h>
#include <quarn/netdevice.h>
#include <quarn/skbuff.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include "igmp_internal.h"

// quarn/checksum.h and net/ip.h both define the header checksum.
extern "C" u16 ip_compute_csum(const void *buf, int len);

namespace {

constexpr u8 IGMP_PROTOCOL = 2;
constexpr unsigned int IGMP_IP_HEADER = sizeof(struct iphdr) + 4; // with the router alert
constexpr unsigned int V3_REPORT_HEAD = 8;
constexpr unsigned int V3_RECORD_HEAD = 8;

u16 be16(u16 v) { return __builtin_bswap16(v); }

u16 get_be16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }
void put_be16(u8 *p, u16 v)
{
	p[0] = (u8)(v >> 8);
	p[1] = (u8)v;
}

// Room for the link header, rounded as the device layer likes it.
unsigned int link_space(const struct netdevice *dev) { return (dev->hard_header_len & ~15u) + 16; }

// A route out of the device that names a source, or none.
struct rt_cache_entry *igmp_route(struct netdevice *dev, u32 dst)
{
	struct flow_key fl = {};
	fl.oif = dev->ifindex;
	fl.dst = dst;
	fl.proto = IGMP_PROTOCOL;
	struct rt_cache_entry *rt;
	if (ip_route_output_key(dev->net, &rt, &fl))
		return nullptr;
	if (!rt->rt_src) {
		ip_rt_put(rt);
		return nullptr;
	}
	return rt;
}

// Every IGMP message: TOS 0xc0, TTL 1, don't fragment, router alert.
void write_ip_header(struct skbuff *skb, u32 src, u32 dst)
{
	skb_reset_network_header(skb);
	auto *iph = (struct iphdr *)skb_put(skb, IGMP_IP_HEADER);
	iph->version = 4;
	iph->ihl = IGMP_IP_HEADER / 4;
	iph->tos = 0xc0;
	iph->tot_len = 0;
	iph->id = 0;
	iph->frag_off = be16(IP_DF);
	iph->ttl = 1;
	iph->protocol = IGMP_PROTOCOL;
	iph->check = 0;
	iph->saddr = src;
	iph->daddr = dst;
	u8 *ra = (u8 *)(iph + 1);
	ra[0] = 0x94;
	ra[1] = 4;
	ra[2] = ra[3] = 0;
	// the IGMP part starts past the header just written (data stays at its start)
	skb->trans_hdr_off = skb->net_hdr_off + IGMP_IP_HEADER;
}

// Total length and header checksum, which output fills too; the local
// output path may not yet run the full header pass.
void seal_ip_header(struct skbuff *skb)
{
	struct iphdr *iph = ip_hdr(skb);
	iph->tot_len = be16((u16)skb->len);
	iph->check = 0;
	iph->check = ip_fast_csum(iph, iph->ihl);
}

struct skbuff *alloc_with_route(struct netdevice *dev, unsigned int size, u32 dst)
{
	struct skbuff *skb = alloc_skb(size + link_space(dev), GFP_ATOMIC);
	if (!skb)
		return nullptr;
	struct rt_cache_entry *rt = igmp_route(dev, dst);
	if (!rt) {
		kfree_skb(skb);
		return nullptr;
	}
	skb->route = &rt->dst;
	skb->dev = dev;
	skb_reserve_head(skb, link_space(dev));
	write_ip_header(skb, rt->rt_src, dst);
	return skb;
}

struct skbuff *new_report_packet(struct netdevice *dev)
{
	struct skbuff *skb = alloc_with_route(dev, dev->mtu, IGMPV3_ALL_REPORTERS);
	if (!skb)
		return nullptr;
	u8 *head = skb_put(skb, V3_REPORT_HEAD);
	memset(head, 0, V3_REPORT_HEAD);
	head[0] = IGMP_V3_REPORT;
	return skb;
}

unsigned int space_left(const struct skbuff *skb)
{
	// no packet yet counts as full, so that the next write starts one
	return skb ? skb->dev->mtu - skb->len : 0;
}

u16 record_count(const struct skbuff *skb) { return get_be16(skb_transport_header(skb) + 6); }

void finish_and_send(struct skbuff *skb)
{
	u8 *ig = skb_transport_header(skb);
	int len = (int)(skb_tail_pointer(skb) - ig);
	ig[2] = ig[3] = 0;
	u16 sum = ip_compute_csum(ig, len);
	memcpy(ig + 2, &sum, 2);
	seal_ip_header(skb);
	(void)ip_local_out(skb);
}

// Appends a record head; *rec points at it for its source count.
struct skbuff *append_record_header(struct skbuff *skb, struct ip_mc_group *im, int type, u8 **rec)
{
	if (!skb) {
		skb = new_report_packet(im->in_dev->dev);
		if (!skb)
			return nullptr;
	}
	u8 *r = skb_put(skb, V3_RECORD_HEAD);
	r[0] = (u8)type;
	r[1] = 0;
	put_be16(r + 2, 0);
	memcpy(r + 4, &im->group, 4);
	u8 *ig = skb_transport_header(skb);
	put_be16(ig + 6, (u16)(get_be16(ig + 6) + 1));
	*rec = r;
	return skb;
}

// One group record of the type into the packet in progress (started when
// none), continued in further packets when the MTU is reached; none when
// a packet could not be started.
struct skbuff *append_group_record(struct skbuff *skb, struct ip_mc_group *im, int type, bool group_deleted,
				   bool source_deleted)
{
	if (im->group == IGMP_ALL_HOSTS)
		return skb;
	bool current_state = type == IGMPV3_MODE_IS_INCLUDE || type == IGMPV3_MODE_IS_EXCLUDE;
	bool truncating = type == IGMPV3_MODE_IS_EXCLUDE || type == IGMPV3_CHANGE_TO_EXCLUDE;
	struct ip_mc_group_source **head = source_deleted ? &im->tomb : &im->sources;
	u8 *rec = nullptr;
	unsigned int written = 0;

	if (*head) {
		if (truncating && skb && record_count(skb)) {
			// an excluding record should not straddle packets: start it in a fresh one
			unsigned int qualifying = 0;
			for (struct ip_mc_group_source *psf = *head; psf; psf = psf->next)
				if (igmpv3_source_qualifies(im, psf, type, group_deleted, source_deleted))
					qualifying++;
			if (space_left(skb) < V3_RECORD_HEAD + 4 * qualifying) {
				finish_and_send(skb);
				skb = nullptr;
			}
		}
		struct ip_mc_group_source *prev = nullptr, *next;
		for (struct ip_mc_group_source *psf = *head; psf; psf = next) {
			next = psf->next;
			if (!igmpv3_source_qualifies(im, psf, type, group_deleted, source_deleted)) {
				prev = psf;
				continue;
			}
			if (current_state)
				psf->gs_response = 0;
			if (space_left(skb) < 4 + (rec ? 0 : V3_RECORD_HEAD)) {
				if (truncating && rec)
					break; // the sources that do not fit are left out
				if (rec)
					put_be16(rec + 2, (u16)written);
				if (skb)
					finish_and_send(skb);
				skb = nullptr;
				rec = nullptr;
				written = 0;
			}
			if (!rec) {
				skb = append_record_header(skb, im, type, &rec);
				if (!skb)
					return nullptr;
			}
			memcpy(skb_put(skb, 4), &psf->source, 4);
			written++;
			if ((type == IGMPV3_ALLOW_NEW_SOURCES || type == IGMPV3_BLOCK_OLD_SOURCES) && psf->change_count) {
				if (--psf->change_count == 0 && (group_deleted || source_deleted)) {
					// reported for the last time: the departed source is spent
					if (prev)
						prev->next = next;
					else
						*head = next;
					kfree(psf);
					continue;
				}
			}
			prev = psf;
		}
	}
	if (!written) {
		if (type == IGMPV3_ALLOW_NEW_SOURCES || type == IGMPV3_BLOCK_OLD_SOURCES)
			return skb;
		if (current_state || im->change_count) {
			if (skb && space_left(skb) < V3_RECORD_HEAD) {
				finish_and_send(skb);
				skb = nullptr;
			}
			skb = append_record_header(skb, im, type, &rec);
			if (!skb)
				return nullptr;
		}
	}
	if (rec)
		put_be16(rec + 2, (u16)written);
	if (current_state)
		im->gs_query = 0;
	return skb;
}

int current_state_type(const struct ip_mc_group *im)
{
	return im->mode_count[MC_FILTER_EXCLUDE] ? IGMPV3_MODE_IS_EXCLUDE : IGMPV3_MODE_IS_INCLUDE;
}

// Frees the sources of a list whose change reports are spent.
void drop_spent_sources(struct ip_mc_group_source **head)
{
	while (*head) {
		struct ip_mc_group_source *psf = *head;
		if (psf->change_count) {
			head = &psf->next;
			continue;
		}
		*head = psf->next;
		kfree(psf);
	}
}

} // namespace

EXTERN_C_BEGIN

void igmpv3_send_state_report(struct in_device *in_dev, struct ip_mc_group *im)
{
	struct skbuff *skb = nullptr;
	if (im) {
		spin_bh_guard g(im->lock);
		skb = append_group_record(skb, im, current_state_type(im), false, false);
	} else {
		read_lock_guard<irq_mode::unchanged> lg(in_dev->mc_list_lock);
		for (struct ip_mc_group *pmc = in_dev->mc_list; pmc; pmc = pmc->next) {
			if (pmc->group == IGMP_ALL_HOSTS)
				continue;
			spin_bh_guard g(pmc->lock);
			skb = append_group_record(skb, pmc, current_state_type(pmc), false, false);
		}
	}
	if (skb)
		finish_and_send(skb);
}

void igmpv3_send_change_report(struct in_device *in_dev)
{
	struct skbuff *skb = nullptr;
	read_lock_guard<irq_mode::unchanged> lg(in_dev->mc_list_lock);
	{
		spin_bh_guard tg(in_dev->mc_tomb_lock);
		struct ip_mc_group **pp = &in_dev->mc_tomb;
		while (*pp) {
			struct ip_mc_group *pmc = *pp;
			if (pmc->filter_mode == MC_FILTER_INCLUDE) {
				skb = append_group_record(skb, pmc, IGMPV3_BLOCK_OLD_SOURCES, true, false);
				skb = append_group_record(skb, pmc, IGMPV3_BLOCK_OLD_SOURCES, true, true);
			}
			if (pmc->change_count) {
				if (pmc->filter_mode == MC_FILTER_EXCLUDE)
					skb = append_group_record(skb, pmc, IGMPV3_CHANGE_TO_INCLUDE, true, false);
				if (--pmc->change_count == 0) {
					drop_spent_sources(&pmc->tomb);
					drop_spent_sources(&pmc->sources);
				}
			}
			if (!pmc->change_count && !pmc->tomb && !pmc->sources) {
				*pp = pmc->next;
				in_dev_put(pmc->in_dev);
				kfree(pmc);
				continue;
			}
			pp = &pmc->next;
		}
	}
	for (struct ip_mc_group *pmc = in_dev->mc_list; pmc; pmc = pmc->next) {
		spin_bh_guard g(pmc->lock);
		int type, dtype;
		if (pmc->mode_count[MC_FILTER_EXCLUDE]) {
			type = IGMPV3_BLOCK_OLD_SOURCES;
			dtype = IGMPV3_ALLOW_NEW_SOURCES;
		} else {
			type = IGMPV3_ALLOW_NEW_SOURCES;
			dtype = IGMPV3_BLOCK_OLD_SOURCES;
		}
		skb = append_group_record(skb, pmc, type, false, false);
		skb = append_group_record(skb, pmc, dtype, false, true);
		if (pmc->change_count) {
			type = pmc->filter_mode == MC_FILTER_EXCLUDE ? IGMPV3_CHANGE_TO_EXCLUDE : IGMPV3_CHANGE_TO_INCLUDE;
			skb = append_group_record(skb, pmc, type, false, false);
			pmc->change_count--;
		}
	}
	lg.unlock();
	if (skb)
		finish_and_send(skb);
}

int igmp_send_message(struct in_device *in_dev, struct ip_mc_group *im, int type)
{
	if (type == IGMP_V3_REPORT) {
		igmpv3_send_state_report(in_dev, im);
		return 0;
	}
	u32 group = im ? im->group : 0;
	u32 dst = type == IGMP_LEAVE ? IGMP_ALL_ROUTERS : group;
	struct netdevice *dev = in_dev->dev;
	struct skbuff *skb = alloc_with_route(dev, IGMP_IP_HEADER + 8, dst);
	if (!skb)
		return -1;
	u8 *ig = skb_put(skb, 8);
	ig[0] = (u8)type;
	ig[1] = 0;
	ig[2] = ig[3] = 0;
	memcpy(ig + 4, &group, 4);
	u16 sum = ip_compute_csum(ig, 8);
	memcpy(ig + 2, &sum, 2);
	seal_ip_header(skb);
	return ip_local_out(skb);
}

EXTERN_C_END
