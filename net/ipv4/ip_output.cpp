// IPv4 output: headers of local packets, pending datagrams, replies
// without a socket, and the way of every packet from its route to the
// link layer.
#include <net/icmp.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/neighbour.h>
#include <net/route.h>
#include <net/snmp.h>
#include <quarn/bug.h>
#include <quarn/checksum.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/gfp.h>
#include <quarn/mm.h>
#include <quarn/mm_types.h>
#include <quarn/net.h>
#include <quarn/netdevice.h>
#include <quarn/netfilter.h>
#include <quarn/printk.h>
#include <quarn/seqlock.h>
#include <quarn/skbuff.h>
#include <quarn/slab.h>
#include <quarn/sock.h>
#include <quarn/string.h>
#include "ip_fragment_internal.h"

EXTERN_C_BEGIN
// The socket core's cached route (checked against its generation) and the
// offload capabilities it gives.
struct dst *__sk_dst_check(struct sock *sk, u32 cookie);
void sk_setup_caps(struct sock *sk, struct dst *dst);
EXTERN_C_END

namespace {

inline struct net_namespace *route_net(const struct skbuff *skb) { return skb->route->dev->net; }

int ip_select_ttl(const struct inet_sock_part *inet, const struct dst *dst)
{
	int ttl = inet->unicast_ttl;
	return ttl < 0 ? (int)dst_metric(dst, RTAX_HOPLIMIT) : ttl;
}

// Connection paths: mode 2, or 1 on a route whose MTU is not locked.
bool ip_dont_fragment(const struct sock *sk, const struct dst *dst)
{
	int mode = inet_sk(sk)->pmtu_mode;
	return mode == IP_PMTUDISC_DO || (mode == IP_PMTUDISC_WANT && !dst_metric_locked(dst, RTAX_MTU));
}

// more: further segments of an offload packet, which take the next numbers.
void ip_select_ident_more(struct iphdr *iph, struct dst *dst, struct sock *sk, int more)
{
	if (iph->frag_off & ip_htons(IP_DF)) {
		struct inet_sock_part *inet = sk ? inet_sk(sk) : nullptr;
		if (inet && inet->dest_addr) {
			// Datagram sends without a cork take a number without the socket lock.
			iph->id = ip_htons(__atomic_fetch_add(&inet->ip_id, (u16)(1 + more), __ATOMIC_RELAXED));
		} else {
			iph->id = 0;
		}
	} else {
		__ip_select_ident(iph, dst, more);
	}
}

int dst_output(struct skbuff *skb) { return skb->route->output(skb); }

// The cached link header lies right-aligned in its first (len + 15) & ~15
// bytes, so one aligned copy puts it in front of the data.
int hdr_cache_output(struct link_hdr_cache *hc, struct skbuff *skb)
{
	unsigned int seq, alen;
	do {
		seq = read_seqbegin(&hc->lock);
		alen = (hc->len + 15u) & ~15u;
		// An Ethernet header: one block, copied in place.
		if (alen == 16)
			__builtin_memcpy(skb->data - 16, hc->data, 16);
		else
			memcpy(skb->data - alen, hc->data, alen);
	} while (read_seqretry(&hc->lock, seq));
	skb_push(skb, hc->len);
	return hc->output(skb);
}

void ip_cork_release(struct ip_cork *cork)
{
	cork->cork_flags &= ~IP_CORK_OPT;
	kfree(cork->options_copy);
	cork->options_copy = nullptr;
	if (cork->route) {
		ip_rt_put(cork->route);
		cork->route = nullptr;
	}
}

inline u32 csum_sub(u32 sum, u32 piece) { return csum_combine_at(sum, ~piece, 0); }

} // namespace

EXTERN_C_BEGIN

int ip_local_output(struct skbuff *skb)
{
	struct iphdr *iph = ip_hdr(skb);
	iph->tot_len = ip_htons((u16)skb->len);
	ip_send_check(iph);
	return nf_hook(NF_PF_INET, NF_INET_LOCAL_OUT, skb, nullptr, skb->route->dev, dst_output);
}

int ip_local_out(struct skbuff *skb)
{
	int err = ip_local_output(skb);
	if (err == 1)
		err = dst_output(skb);
	return err;
}
EXPORT_SYMBOL(ip_local_out);

int ip_finish_output2(struct skbuff *skb)
{
	struct rt_cache_entry *rt = skb_rt(skb);
	struct netdevice *dev = rt->dst.dev;
	unsigned int hh_len = ip_link_reserve(dev);

	if (rt->rt_type == RTN_MULTICAST)
		ip_inc_stats(dev->net, IP_MIB_OUTMCASTPKTS);
	else if (rt->rt_type == RTN_BROADCAST)
		ip_inc_stats(dev->net, IP_MIB_OUTBCASTPKTS);

	if (skb_headroom(skb) < hh_len && dev->header_ops) {
		struct skbuff *skb2 = skb_realloc_headroom(skb, hh_len);
		if (!skb2) {
			kfree_skb(skb);
			return -ENOMEM;
		}
		if (skb->sk)
			sock_own_wbuf(skb2, skb->sk);
		kfree_skb(skb);
		skb = skb2;
	}
	if (rt->dst.hdr_cache)
		return hdr_cache_output(rt->dst.hdr_cache, skb);
	if (rt->dst.neighbour)
		return rt->dst.neighbour->output(skb);
	if (net_ratelimit())
		printk(KERN_DEBUG "ip_finish_output2: No header cache and no neighbour!\n");
	kfree_skb(skb);
	return -EINVAL;
}

int ip_output_finish(struct skbuff *skb)
{
	if (skb->len > ip_skb_dst_mtu(skb) && !skb_info(skb)->seg_size)
		return ip_fragment(skb, ip_finish_output2);
	return ip_finish_output2(skb);
}

int ip_loopback_copy_xmit(struct skbuff *skb)
{
	skb_reset_link_header(skb);
	skb_pull(skb, (unsigned int)(skb_network_header(skb) - skb->data));
	skb->pkt_class = PACKET_LOOPBACK;
	skb->csum_mode = CHECKSUM_UNNECESSARY;
	WARN_ON(!skb->route);
	netif_rx(skb);
	return 0;
}

int ip_unicast_output(struct skbuff *skb)
{
	struct netdevice *dev = skb->route->dev;
	ip_inc_stats(dev->net, IP_MIB_OUTREQUESTS);
	skb->dev = dev;
	skb->protocol = ip_htons(ETH_P_IP);
	return NF_HOOK(NF_PF_INET, NF_INET_POST_ROUTING, skb, nullptr, dev, ip_output_finish);
}
EXPORT_SYMBOL(ip_unicast_output);

static void ip_loop_back_copy(struct skbuff *skb)
{
	if (struct skbuff *copy = skb_clone(skb, GFP_ATOMIC))
		NF_HOOK(NF_PF_INET, NF_INET_POST_ROUTING, copy, nullptr, copy->dev, ip_loopback_copy_xmit);
}

int ip_multicast_output(struct skbuff *skb)
{
	struct rt_cache_entry *rt = skb_rt(skb);
	struct netdevice *dev = rt->dst.dev;
	ip_inc_stats(dev->net, IP_MIB_OUTREQUESTS);
	skb->dev = dev;
	skb->protocol = ip_htons(ETH_P_IP);

	if (rt->rt_flags & RT_F_MULTICAST) {
		if (!skb->sk || inet_sk(skb->sk)->mcast_loop)
			ip_loop_back_copy(skb);
		// TTL 0 stays on this host.
		if (ip_hdr(skb)->ttl == 0) {
			kfree_skb(skb);
			return 0;
		}
	}
	if (rt->rt_flags & RT_F_BROADCAST)
		ip_loop_back_copy(skb);
	return NF_HOOK(NF_PF_INET, NF_INET_POST_ROUTING, skb, nullptr, dev, ip_output_finish);
}
EXPORT_SYMBOL(ip_multicast_output);

int ip_queue_xmit(struct skbuff *skb, int ipfragok)
{
	struct sock *sk = skb->sk;
	struct inet_sock_part *inet = inet_sk(sk);
	struct ip_opts *opt = inet->sock_ip_opts;
	struct rt_cache_entry *rt = skb_rt(skb);

	if (!rt) {
		rt = rt_of_dst(__sk_dst_check(sk, 0));
		if (!rt) {
			u32 daddr = inet->dest_addr;
			if (opt && opt->srr_at)
				daddr = opt->first_hop;
			struct flow_key fl = {};
			fl.oif = sk->bound_ifindex;
			fl.mark = sk->mark;
			fl.dst = daddr;
			fl.src = inet->saddr;
			fl.tos = (u8)((inet->tos & 0x1e) | (test_bit(SOCK_LOCALROUTE, &sk->flags) ? 1 : 0));
			fl.proto = sk->protocol;
			fl.uli.ports.sport = inet->source_port;
			fl.uli.ports.dport = inet->dest_port;
			if (ip_route_output_flow(sk->net, &rt, &fl, sk, 0))
				goto no_route;
			sk_setup_caps(sk, &rt->dst);
		}
		skb->route = dst_clone(&rt->dst);
	}
	if (opt && (opt->flags & IPOPT_F_STRICT) && rt->rt_dst != rt->rt_gateway)
		goto no_route;
	{
		unsigned int optlen = opt ? opt->opt_len : 0;
		struct iphdr *iph = (struct iphdr *)skb_push(skb, sizeof(struct iphdr) + optlen);
		skb_reset_network_header(skb);
		iph->version = 4;
		iph->ihl = 5;
		iph->tos = inet->tos;
		iph->frag_off = ip_dont_fragment(sk, &rt->dst) && !ipfragok ? ip_htons(IP_DF) : 0;
		iph->ttl = (u8)ip_select_ttl(inet, &rt->dst);
		iph->protocol = sk->protocol;
		iph->saddr = rt->rt_src;
		iph->daddr = rt->rt_dst;
		if (optlen) {
			iph->ihl = (u8)(iph->ihl + (optlen >> 2));
			ip_options_write(skb, opt, inet->dest_addr, rt, 0);
		}
		u16 segs = skb_info(skb)->seg_count;
		ip_select_ident_more(iph, &rt->dst, sk, segs ? segs - 1 : 0);
		skb->priority = sk->priority;
		skb->mark = sk->mark;
		return ip_local_out(skb);
	}

no_route:
	ip_inc_stats(sk->net, IP_MIB_OUTNOROUTES);
	kfree_skb(skb);
	return -EHOSTUNREACH;
}
EXPORT_SYMBOL(ip_queue_xmit);

int ip_build_and_send_pkt(struct skbuff *skb, struct sock *sk, u32 saddr, u32 daddr, struct ip_opts *opt)
{
	struct inet_sock_part *inet = inet_sk(sk);
	struct rt_cache_entry *rt = skb_rt(skb);
	unsigned int optlen = opt ? opt->opt_len : 0;
	struct iphdr *iph = (struct iphdr *)skb_push(skb, sizeof(struct iphdr) + optlen);
	skb_reset_network_header(skb);
	iph->version = 4;
	iph->ihl = 5;
	iph->tos = inet->tos;
	iph->frag_off = ip_dont_fragment(sk, &rt->dst) ? ip_htons(IP_DF) : 0;
	iph->ttl = (u8)ip_select_ttl(inet, &rt->dst);
	iph->daddr = rt->rt_dst;
	iph->saddr = rt->rt_src;
	iph->protocol = sk->protocol;
	if (optlen) {
		iph->ihl = (u8)(iph->ihl + (optlen >> 2));
		ip_options_write(skb, opt, daddr, rt, 0);
	}
	ip_select_ident_more(iph, &rt->dst, sk, 0);
	skb->priority = sk->priority;
	skb->mark = sk->mark;
	return ip_local_out(skb);
}
EXPORT_SYMBOL(ip_build_and_send_pkt);

int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, struct skbuff *skb)
{
	struct iovec *iov = (struct iovec *)from;
	if (skb->csum_mode == CHECKSUM_PARTIAL) {
		// A whole send from one buffer.
		if (offset == 0 && iov->iov_len >= (size_t)len)
			return copy_from_user(to, iov->iov_base, (unsigned long)len) ? -EFAULT : 0;
		if (memcpy_fromiovecend((unsigned char *)to, iov, offset, len) < 0)
			return -EFAULT;
	} else {
		u32 csum = 0;
		if (csum_partial_copy_fromiovecend((unsigned char *)to, iov, offset, (unsigned int)len, &csum) < 0)
			return -EFAULT;
		skb->csum = csum_combine_at(skb->csum, csum, odd);
	}
	return 0;
}
EXPORT_SYMBOL(ip_generic_getfrag);

// A new datagram: its route, options (copied into the cork) and MTU hold
// until the push. *opt is the cork's copy of the options, or none. 0 or
// -ENOBUFS.
static int start_cork(struct sock *sk, struct ip_cork *cork, struct ip_send_params *ipc, struct rt_cache_entry *rt,
		      struct ip_opts **opt)
{
	struct inet_sock_part *inet = inet_sk(sk);
	*opt = ipc->opt;
	if (*opt) {
		if (!cork->options_copy) {
			cork->options_copy = (struct ip_opts *)kmalloc(IP_CORK_OPT_BYTES, sk->alloc_flags);
			if (!cork->options_copy)
				return -ENOBUFS;
		}
		memcpy(cork->options_copy, *opt, sizeof(struct ip_opts) + (*opt)->opt_len);
		cork->cork_flags |= IP_CORK_OPT;
		cork->final_addr = ipc->addr;
		*opt = cork->options_copy;
	}
	cork->route = ip_rt_hold(rt);
	cork->piece_mtu = inet->pmtu_mode == IP_PMTUDISC_PROBE ? rt->dst.dev->mtu : dst_metric(rt->dst.path, RTAX_MTU);
	cork->pending_len = 0;
	if (cork == &inet->cork) {
		sk->send_page = nullptr;
		sk->send_page_off = 0;
	}
	return 0;
}

// Appends at most *copy bytes of from at offset to skb's last page
// fragment: the socket's send page while it has room (a new fragment
// unless it is the piece's last one already), else a new page that
// becomes the send page. *copy is cut to what the page holds. 0 or the
// error.
static int ip_append_to_page(struct sock *sk, struct skbuff *skb, ip_getfrag_t getfrag, void *from, int offset,
			     int *copy)
{
	struct data_area_info *info = skb_info(skb);
	unsigned int i = info->frag_count;
	struct frag_desc *frag = i ? &info->frags[i - 1] : nullptr;
	struct page *page = sk->send_page;
	unsigned int off = sk->send_page_off;
	if (page && off < PAGE_SIZE) {
		if (*copy > (int)(PAGE_SIZE - off))
			*copy = (int)(PAGE_SIZE - off);
		if (!frag || frag->page != page || frag->page_off + frag->size != off) {
			if (i == MAX_SKB_FRAGS)
				return -EMSGSIZE;
			get_page(page);
			info->frags[i] = {page, off, 0};
			frag = &info->frags[info->frag_count++];
		}
	} else {
		if (i == MAX_SKB_FRAGS)
			return -EMSGSIZE;
		if (*copy > (int)PAGE_SIZE)
			*copy = (int)PAGE_SIZE;
		page = alloc_pages(sk->alloc_flags, 0);
		if (!page)
			return -ENOMEM;
		sk->send_page = page;
		sk->send_page_off = 0;
		info->frags[i] = {page, 0, 0};
		frag = &info->frags[info->frag_count++];
		skb->true_size += PAGE_SIZE;
		atomic_add((int)PAGE_SIZE, &sk->send_alloc);
	}
	char *to = (char *)page_address(frag->page) + frag->page_off + frag->size;
	if (getfrag(from, to, offset, *copy, (int)skb->len, skb) < 0)
		return -EFAULT;
	sk->send_page_off += (u32)*copy;
	frag->size += (u32)*copy;
	skb->len += (u32)*copy;
	skb->paged_len += (u32)*copy;
	skb->true_size += (u32)*copy;
	atomic_add(*copy, &sk->send_alloc);
	return 0;
}

// A UDP datagram for a card that cuts UDP fragments itself: one packet
// (made on the first call) with the headers in its head and the data in
// page fragments, and the MTU's payload as its segment size. 0 or the
// error.
static int ip_ufo_append(struct sock *sk, struct packet_queue *queue, ip_getfrag_t getfrag, void *from, int length,
			 int hh_len, int fragheaderlen, int transhdrlen, int mtu, unsigned int flags)
{
	struct skbuff *skb = skb_queue_empty(queue) ? nullptr : queue->prev;
	if (!skb) {
		int err = 0;
		skb = sock_alloc_send_skb(sk, (unsigned long)(hh_len + fragheaderlen + transhdrlen + 20),
					  flags & IP_MSG_DONTWAIT, &err);
		if (!skb)
			return err ? err : -ENOBUFS;
		skb_reserve_head(skb, (unsigned int)hh_len);
		unsigned char *data = skb_put(skb, (unsigned int)(fragheaderlen + transhdrlen));
		skb->net_hdr_off = (u32)(data - skb->head);
		skb->trans_hdr_off = skb->net_hdr_off + (u32)fragheaderlen;
		skb->csum_mode = CHECKSUM_PARTIAL;
		skb->csum = 0;
		skb_queue_tail_locked(queue, skb);
	}
	skb_info(skb)->seg_size = (u16)(mtu - fragheaderlen);
	skb_info(skb)->seg_kinds = NETIF_F_UFO >> 16;
	return skb_append_datato_frags(sk, skb, getfrag, from, length - transhdrlen);
}

// A new piece of size bytes: the first of a datagram waits for send room,
// later ones come from the socket's write allowance or fail at once.
static struct skbuff *alloc_piece(struct sock *sk, int size, bool first, unsigned int flags, int *err)
{
	if (first)
		return sock_alloc_send_skb(sk, (unsigned long)size, flags & IP_MSG_DONTWAIT, err);
	struct skbuff *skb = nullptr;
	if (atomic_read(&sk->send_alloc) <= 2 * sk->send_buf)
		skb = sock_wmalloc(sk, (unsigned long)size, 1, sk->alloc_flags);
	if (!skb)
		*err = -ENOBUFS;
	return skb;
}

// copy bytes into a linear piece's tail; what a fault left is cut off.
static int append_linear(struct skbuff *skb, ip_getfrag_t getfrag, void *from, int offset, int copy)
{
	int off = (int)skb->len;
	if (getfrag(from, (char *)skb_put(skb, (unsigned int)copy), offset, copy, off, skb) < 0) {
		skb_trim(skb, (unsigned int)off);
		return -EFAULT;
	}
	return 0;
}

// The first call of a datagram starts the cork and takes the route's
// extension header room; a later one goes on with the cork's route.
static int append_setup(struct sock *sk, struct packet_queue *queue, struct ip_cork *cork, struct ip_send_params *ipc,
			struct rt_cache_entry **rt, struct ip_opts **opt, int *exthdrlen, int *transhdrlen)
{
	if (skb_queue_empty(queue)) {
		if (int err = start_cork(sk, cork, ipc, *rt, opt); err)
			return err;
		*exthdrlen = (*rt)->dst.header_len;
		*transhdrlen += *exthdrlen;
		return 0;
	}
	*rt = cork->route;
	*opt = (cork->cork_flags & IP_CORK_OPT) ? cork->options_copy : nullptr;
	*transhdrlen = 0;
	*exthdrlen = 0;
	return 0;
}

// Appends length bytes that getfrag takes from from to the pending
// datagram of queue and cork (started here when none is), in pieces that
// fragment on 8-byte boundaries. 0 or the error, the pending length
// unchanged by what was refused. The queue is the socket lock's or the
// caller's own: its own lock is not taken.
int ip_append_to(struct sock *sk, struct packet_queue *queue, struct ip_cork *cork, ip_getfrag_t getfrag, void *from,
		 int length, int transhdrlen, struct ip_send_params *ipc, struct rt_cache_entry *rt, unsigned int flags)
{
	struct inet_sock_part *inet = inet_sk(sk);
	if (flags & IP_MSG_PROBE)
		return 0;

	struct ip_opts *opt;
	int exthdrlen;
	if (int err = append_setup(sk, queue, cork, ipc, &rt, &opt, &exthdrlen, &transhdrlen); err)
		return err;
	length += exthdrlen;
	struct netdevice *dev = rt->dst.dev;
	// The socket's own datagram takes its data into shared pages on a
	// scatter-gather device; a send's private queue has no socket lock
	// to guard the page cursor, so its pieces stay linear.
	bool paged = (dev->features & NETIF_F_SG) && cork == &inet->cork;
	int mtu = (int)cork->piece_mtu;
	int hh_len = (int)ip_link_reserve(dev);
	int fragheaderlen = (int)sizeof(struct iphdr) + (opt ? opt->opt_len : 0);
	int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen;

	if (cork->pending_len + length > IP_MAX_PACKET - fragheaderlen) {
		ip_queue_local_error(sk, EMSGSIZE, rt->rt_dst, inet->dest_port, (u32)(mtu - exthdrlen));
		return -EMSGSIZE;
	}

	int csummode = CHECKSUM_NONE;
	if (transhdrlen && length + fragheaderlen <= mtu &&
	    (dev->features & (NETIF_F_IP_CSUM | NETIF_F_HW_CSUM | NETIF_F_NO_CSUM)) && !exthdrlen)
		csummode = CHECKSUM_PARTIAL;

	cork->pending_len += length;

	int offset = 0, err = 0;
	struct skbuff *skb = skb_queue_empty(queue) ? nullptr : queue->prev;
	if ((length > mtu || skb) && sk->protocol == 17 && (dev->features & NETIF_F_UFO)) {
		if ((err = ip_ufo_append(sk, queue, getfrag, from, length, hh_len, fragheaderlen, transhdrlen, mtu, flags)))
			goto error;
		return 0;
	}
	while (length > 0) {
		int copy = skb ? mtu - (int)skb->len : 0;
		if (skb && copy < length)
			copy = maxfraglen - (int)skb->len;
		// Linear pieces: never past the room a piece was made with.
		if (skb && !paged && copy > (int)skb_tailroom(skb))
			copy = (int)skb_tailroom(skb);
		if (!skb || copy <= 0) {
			// A new piece; the bytes of the previous one beyond maxfraglen
			// move here so that every piece but the last holds 8s.
			struct skbuff *skb_prev = skb;
			int fraggap = skb_prev && (int)skb_prev->len > maxfraglen ? (int)skb_prev->len - maxfraglen : 0;
			int datalen = length + fraggap;
			if (datalen > mtu - fragheaderlen)
				datalen = maxfraglen - fragheaderlen;
			int fraglen = datalen + fragheaderlen;
			// More data announced: room for a whole piece, to fill later
			// (paged pieces take it into pages instead).
			int alloclen = (flags & IP_MSG_MORE) && !paged ? mtu : fraglen;
			if (datalen == length + fraggap)
				alloclen += rt->dst.trailer_len;

			if (!(skb = alloc_piece(sk, alloclen + hh_len + 15, transhdrlen != 0, flags, &err)))
				goto error;
			skb->csum_mode = (u8)csummode;
			skb->csum = 0;
			skb_reserve_head(skb, (unsigned int)hh_len);
			unsigned char *data = skb_put(skb, (unsigned int)fraglen);
			skb->net_hdr_off = (u32)(data - skb->head) + (u32)exthdrlen;
			skb->trans_hdr_off = skb->net_hdr_off + (u32)fragheaderlen;
			data += fragheaderlen;
			if (fraggap) {
				skb->csum = skb_copy_and_csum_bits(skb_prev, maxfraglen, data + transhdrlen, fraggap, 0);
				skb_prev->csum = csum_sub(skb_prev->csum, skb->csum);
				data += fraggap;
				// The gap may lie in the previous piece's pages.
				if (pskb_trim(skb_prev, (unsigned int)maxfraglen)) {
					kfree_skb(skb);
					err = -ENOMEM;
					goto error;
				}
			}
			copy = datalen - transhdrlen - fraggap;
			if (copy > 0 && getfrag(from, (char *)data + transhdrlen, offset, copy, fraggap, skb) < 0) {
				err = -EFAULT;
				kfree_skb(skb);
				goto error;
			}
			offset += copy;
			length -= datalen - fraggap;
			transhdrlen = 0;
			exthdrlen = 0;
			csummode = CHECKSUM_NONE;
			skb_queue_tail_locked(queue, skb);
			continue;
		}
		if (copy > length)
			copy = length;
		if ((err = paged ? ip_append_to_page(sk, skb, getfrag, from, offset, &copy)
				 : append_linear(skb, getfrag, from, offset, copy)))
			goto error;
		offset += copy;
		length -= copy;
	}
	return 0;

error:
	cork->pending_len -= length;
	ip_inc_stats(sk->net, IP_MIB_OUTDISCARDS);
	return err;
}
EXPORT_SYMBOL(ip_append_to);

int ip_append_pending(struct sock *sk, ip_getfrag_t getfrag, void *from, int length, int transhdrlen,
		      struct ip_send_params *ipc, struct rt_cache_entry *rt, unsigned int flags)
{
	return ip_append_to(sk, &sk->send_queue, &inet_sk(sk)->cork, getfrag, from, length, transhdrlen, ipc, rt,
			    flags);
}
EXPORT_SYMBOL(ip_append_pending);

// A new piece for page data: the header area and the bytes of prev past
// its last 8-byte boundary, prev trimmed to it. The piece or none.
static struct skbuff *ip_page_piece(struct sock *sk, struct skbuff *prev, int maxfraglen, int fragheaderlen,
				    int hh_len)
{
	int fraggap = (int)prev->len > maxfraglen ? (int)prev->len - maxfraglen : 0;
	struct skbuff *skb = sock_wmalloc(sk, (unsigned long)(hh_len + fragheaderlen + fraggap + 15), 1, sk->alloc_flags);
	if (!skb)
		return nullptr;
	skb->csum_mode = CHECKSUM_NONE;
	skb->csum = 0;
	skb_reserve_head(skb, (unsigned int)hh_len);
	unsigned char *data = skb_put(skb, (unsigned int)(fragheaderlen + fraggap));
	skb->net_hdr_off = (u32)(data - skb->head);
	skb->trans_hdr_off = skb->net_hdr_off + (u32)fragheaderlen;
	if (fraggap) {
		skb->csum = skb_copy_and_csum_bits(prev, maxfraglen, data + fragheaderlen, fraggap, 0);
		prev->csum = csum_sub(prev->csum, skb->csum);
		if (pskb_trim(prev, (unsigned int)maxfraglen)) {
			kfree_skb(skb);
			return nullptr;
		}
	}
	return skb;
}

int ip_append_pending_page(struct sock *sk, struct page *page, int offset, size_t size, int flags)
{
	struct inet_sock_part *inet = inet_sk(sk);
	struct ip_cork *cork = &inet->cork;
	if (inet->hdr_include)
		return -EPERM;
	if (flags & IP_MSG_PROBE)
		return 0;
	if (skb_queue_empty(&sk->send_queue))
		return -EINVAL;
	struct rt_cache_entry *rt = cork->route;
	struct netdevice *dev = rt->dst.dev;
	if (!(dev->features & NETIF_F_SG))
		return -EOPNOTSUPP;
	struct ip_opts *opt = (cork->cork_flags & IP_CORK_OPT) ? cork->options_copy : nullptr;
	int mtu = (int)cork->piece_mtu;
	int hh_len = (int)ip_link_reserve(dev);
	int fragheaderlen = (int)sizeof(struct iphdr) + (opt ? opt->opt_len : 0);
	int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen;
	if (cork->pending_len + size > (size_t)(IP_MAX_PACKET - fragheaderlen)) {
		ip_queue_local_error(sk, EMSGSIZE, rt->rt_dst, inet->dest_port, (u32)mtu);
		return -EMSGSIZE;
	}
	cork->pending_len += (u32)size;

	int err = 0;
	struct skbuff *skb = sk->send_queue.prev;
	// A card that cuts UDP fragments takes the whole datagram in one packet.
	bool ufo = sk->protocol == 17 && (dev->features & NETIF_F_UFO);
	if (ufo) {
		skb_info(skb)->seg_size = (u16)(mtu - fragheaderlen);
		skb_info(skb)->seg_kinds = NETIF_F_UFO >> 16;
	}
	while (size > 0) {
		int len = ufo ? (int)size : mtu - (int)skb->len;
		if (len < (int)size)
			len = maxfraglen - (int)skb->len;
		if (len <= 0) {
			struct skbuff *piece = ip_page_piece(sk, skb, maxfraglen, fragheaderlen, hh_len);
			if (!piece) {
				err = -ENOBUFS;
				goto error;
			}
			skb_queue_tail_locked(&sk->send_queue, piece);
			skb = piece;
			continue;
		}
		if (len > (int)size)
			len = (int)size;
		// The caller's page joins the piece, continuing its last
		// fragment where it ends on the same page.
		struct data_area_info *info = skb_info(skb);
		struct frag_desc *last = info->frag_count ? &info->frags[info->frag_count - 1] : nullptr;
		if (last && last->page == page && last->page_off + last->size == (u32)offset) {
			last->size += (u32)len;
		} else if (info->frag_count < MAX_SKB_FRAGS) {
			get_page(page);
			info->frags[info->frag_count++] = {page, (u32)offset, (u32)len};
		} else {
			err = -EMSGSIZE;
			goto error;
		}
		if (skb->csum_mode == CHECKSUM_NONE) {
			u32 sum = csum_partial((const char *)page_address(page) + offset, len, 0);
			skb->csum = csum_combine_at(skb->csum, sum, (int)skb->len);
		}
		skb->len += (u32)len;
		skb->paged_len += (u32)len;
		skb->true_size += (u32)len;
		atomic_add(len, &sk->send_alloc);
		offset += len;
		size -= (size_t)len;
	}
	return 0;

error:
	cork->pending_len -= (u32)size;
	ip_inc_stats(sk->net, IP_MIB_OUTDISCARDS);
	return err;
}
EXPORT_SYMBOL(ip_append_pending_page);

namespace {
// Steps 3 to 6 of the push: the header of a datagram whose data starts at
// its IP header and which holds its route reference already, then the
// send; OutDiscards counts a failure.
[[gnu::always_inline]] inline int ip_push_packet(struct sock *sk, struct skbuff *skb, struct rt_cache_entry *rt,
						 struct ip_opts *opt, u32 final_addr)
{
	struct inet_sock_part *inet = inet_sk(sk);
	if (inet->pmtu_mode < IP_PMTUDISC_DO)
		skb->frag_ok = 1;
	u16 df = 0;
	if (inet->pmtu_mode >= IP_PMTUDISC_DO ||
	    (inet->pmtu_mode == IP_PMTUDISC_WANT && skb->len <= dst_metric(&rt->dst, RTAX_MTU) &&
	     !dst_metric_locked(&rt->dst, RTAX_MTU)))
		df = ip_htons(IP_DF);

	int ttl = rt->rt_type == RTN_MULTICAST ? inet->mcast_ttl : ip_select_ttl(inet, &rt->dst);
	struct iphdr *iph = (struct iphdr *)skb->data;
	iph->version = 4;
	iph->ihl = 5;
	if (opt) {
		iph->ihl = (u8)(iph->ihl + (opt->opt_len >> 2));
		ip_options_write(skb, opt, final_addr, rt, 0);
	}
	iph->tos = inet->tos;
	iph->frag_off = df;
	ip_select_ident_more(iph, &rt->dst, sk, 0);
	iph->ttl = (u8)ttl;
	iph->protocol = sk->protocol;
	iph->saddr = rt->rt_src;
	iph->daddr = rt->rt_dst;
	skb->priority = sk->priority;
	skb->mark = sk->mark;
	if (iph->protocol == 1)
		icmp_count_out_type(sk->net, *skb_transport_header(skb));

	int err = ip_local_out(skb);
	if (err > 0)
		err = !inet->recv_errors || err == 2 ? 0 : -ENOBUFS;
	if (err)
		ip_inc_stats(sk->net, IP_MIB_OUTDISCARDS);
	return err;
}
} // namespace

struct skbuff *ip_single_piece(struct sock *sk, ip_getfrag_t getfrag, void *from, int length, int transhdrlen,
			       struct ip_send_params *ipc, struct rt_cache_entry *rt, unsigned int flags, int *err)
{
	*err = 0;
	if (ipc->opt || rt->dst.header_len || !transhdrlen || (flags & (IP_MSG_PROBE | IP_MSG_MORE)))
		return nullptr;
	struct netdevice *dev = rt->dst.dev;
	int mtu = (int)(inet_sk(sk)->pmtu_mode == IP_PMTUDISC_PROBE ? dev->mtu : dst_metric(rt->dst.path, RTAX_MTU));
	int fraglen = length + (int)sizeof(struct iphdr);
	// Longer ones are cut, or refused with the local error.
	if (fraglen > mtu || length > IP_MAX_PACKET - (int)sizeof(struct iphdr))
		return nullptr;
	int hh_len = (int)ip_link_reserve(dev);
	struct skbuff *skb =
		sock_alloc_send_skb(sk, (unsigned long)(fraglen + rt->dst.trailer_len + hh_len + 15),
				    flags & IP_MSG_DONTWAIT, err);
	if (!skb)
		goto error;
	skb->csum_mode = (dev->features & (NETIF_F_IP_CSUM | NETIF_F_HW_CSUM | NETIF_F_NO_CSUM)) ? CHECKSUM_PARTIAL
												  : CHECKSUM_NONE;
	skb->csum = 0;
	{
		// The new buffer has the room asked for: the headroom and put
		// cannot fail their checks.
		unsigned char *data = skb->data + hh_len;
		skb->data = data;
		skb->tail += (u32)(hh_len + fraglen);
		skb->len = (u32)fraglen;
		skb->net_hdr_off = (u32)(data - skb->head);
		skb->trans_hdr_off = skb->net_hdr_off + (u32)sizeof(struct iphdr);
		int copy = length - transhdrlen;
		if (copy > 0 &&
		    getfrag(from, (char *)data + sizeof(struct iphdr) + transhdrlen, 0, copy, 0, skb) < 0) {
			kfree_skb(skb);
			*err = -EFAULT;
			goto error;
		}
	}
	return skb;
error:
	ip_inc_stats(sk->net, IP_MIB_OUTDISCARDS);
	return nullptr;
}
EXPORT_SYMBOL(ip_single_piece);

int ip_push_single(struct sock *sk, struct skbuff *skb, struct rt_cache_entry *rt)
{
	skb->route = &rt->dst;
	return ip_push_packet(sk, skb, rt, nullptr, 0);
}
EXPORT_SYMBOL(ip_push_single);

int ip_push_from(struct sock *sk, struct packet_queue *queue, struct ip_cork *cork)
{
	struct rt_cache_entry *rt = cork->route;
	int err = 0;
	struct skbuff *skb = skb_dequeue_locked(queue);
	if (!skb)
		goto out;
	{
		skb_pull(skb, (unsigned int)(skb_network_header(skb) - skb->data));
		struct skbuff **tail = &skb_info(skb)->frag_chain;
		while (struct skbuff *tmp = skb_dequeue_locked(queue)) {
			skb_pull(tmp, tmp->trans_hdr_off - tmp->net_hdr_off);
			*tail = tmp;
			tail = &tmp->next;
			skb->len += tmp->len;
			skb->paged_len += tmp->len;
			skb->true_size += tmp->true_size;
			// The head's charge now covers the piece.
			tmp->destructor = nullptr;
			tmp->sk = nullptr;
			sock_put(sk);
		}

		struct ip_opts *opt = (cork->cork_flags & IP_CORK_OPT) ? cork->options_copy : nullptr;
		skb->route = dst_clone(&rt->dst);
		err = ip_push_packet(sk, skb, rt, opt, cork->final_addr);
	}
out:
	ip_cork_release(cork);
	return err;
}
EXPORT_SYMBOL(ip_push_from);

int ip_push_pending(struct sock *sk) { return ip_push_from(sk, &sk->send_queue, &inet_sk(sk)->cork); }
EXPORT_SYMBOL(ip_push_pending);

void ip_flush_from(struct packet_queue *queue, struct ip_cork *cork)
{
	while (struct skbuff *skb = skb_dequeue_locked(queue))
		kfree_skb(skb);
	ip_cork_release(cork);
}
EXPORT_SYMBOL(ip_flush_from);

void ip_flush_pending(struct sock *sk)
{
	while (struct skbuff *skb = skb_dequeue_tail(&sk->send_queue))
		kfree_skb(skb);
	ip_cork_release(&inet_sk(sk)->cork);
}
EXPORT_SYMBOL(ip_flush_pending);

static int ip_reply_glue_bits(void *dptr, char *to, int offset, int len, int odd, struct skbuff *skb)
{
	u32 csum = csum_partial_copy_nocheck((const char *)dptr + offset, to, len, 0);
	skb->csum = csum_combine_at(skb->csum, csum, odd);
	return 0;
}

void ip_send_unicast_reply(struct sock *sk, struct skbuff *skb, struct ip_reply_request *arg, unsigned int len)
{
	struct inet_sock_part *inet = inet_sk(sk);
	struct rt_cache_entry *rt = skb_rt(skb);
	struct {
		struct ip_opts opt;
		unsigned char data[MAX_IPOPTLEN];
	} replyopts;
	if (ip_options_build_echo(&replyopts.opt, skb))
		return;

	struct ip_send_params ipc = {.addr = rt->rt_src, .oif = 0, .opt = nullptr};
	u32 daddr = ipc.addr;
	if (replyopts.opt.opt_len) {
		ipc.opt = &replyopts.opt;
		if (replyopts.opt.srr_at)
			daddr = replyopts.opt.first_hop;
	}
	struct flow_key fl = {};
	fl.oif = arg->bound_dev_if;
	fl.dst = daddr;
	fl.src = rt->rt_spec_dst;
	fl.tos = ip_hdr(skb)->tos & 0x1e;
	fl.proto = sk->protocol;
	const u16 *ports = (const u16 *)skb_transport_header(skb);
	fl.uli.ports.sport = ports[1];
	fl.uli.ports.dport = ports[0];
	struct rt_cache_entry *out;
	if (ip_route_output_key(sk->net, &out, &fl))
		return;

	// Several CPUs may answer through the same control socket at once.
	{
		bh_lock_sock(sk);
		inet->tos = ip_hdr(skb)->tos;
		sk->priority = skb->priority;
		sk->protocol = ip_hdr(skb)->protocol;
		sk->bound_ifindex = arg->bound_dev_if;
		if (ip_append_pending(sk, ip_reply_glue_bits, (void *)arg->base, (int)len, 0, &ipc, out,
				      IP_MSG_DONTWAIT) == 0) {
			if (struct skbuff *piece = (struct skbuff *)skb_queue_first(&sk->send_queue)) {
				if (arg->csum_offset >= 0) {
					u16 *field = (u16 *)skb_transport_header(piece) + arg->csum_offset;
					*field = csum_fold(csum_combine_at(piece->csum, arg->csum, 0));
					piece->csum_mode = CHECKSUM_NONE;
				}
				(void)ip_push_pending(sk);
			}
		} else {
			ip_flush_pending(sk);
		}
		bh_unlock_sock(sk);
	}
	ip_rt_put(out);
}

EXTERN_C_END
