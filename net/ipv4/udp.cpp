// UDP over IPv4 (and the routines UDP-Lite shares): receive with checksum
// and coverage checks, best-match and multicast delivery, corked sends on
// the pending-datagram service, options, ICMP errors, connect.
#include <net/icmp.h>
#include <net/igmp.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/neighbour.h>
#include <net/route.h>
#include <net/snmp.h>
#include <net/udp.h>
#include <quarn/checksum.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fs.h>
#include <quarn/inet_abi.h>
#include <quarn/jiffies.h>
#include <quarn/netdevice.h>
#include <quarn/poll.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/sock.h>
#include <quarn/socket_abi.h>
#include <quarn/user_ptr.h>

extern "C" int net_msg_warn;
// The socket layer's arrival stamp for a receive (the family's addition to it).
extern "C" void sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct skbuff *skb);

// UDP's per-packet data starts where IP's ends in the packet's control area. Both must fit
// together, because IP's part is still needed while UDP handles the packet.
static_assert(UDP_PACKET_CB_OFFSET == IP_CB_NEXT_OFFSET);
static_assert(UDP_PACKET_CB_OFFSET + sizeof(struct udp_packet_cb) <= sizeof(((struct skbuff *)nullptr)->control));

namespace {

constexpr int TCP_ESTABLISHED = 1, TCP_CLOSE = 7;
constexpr int UDP_CSUM_NOXMIT = 1;
constexpr unsigned MSG_DONTROUTE_FLAG = 0x4, MSG_PROBE_FLAG = 0x10, MSG_CONFIRM_FLAG = 0x800,
		   MSG_ERRQUEUE_FLAG = 0x2000;
constexpr u8 IPTOS_TOS_BITS = 0x1e;

u16 be16(unsigned v) { return __builtin_bswap16((u16)v); }
unsigned host16(u16 v) { return __builtin_bswap16(v); }

struct udp_header *udp_hdr(const struct skbuff *skb) { return (struct udp_header *)skb_transport_header(skb); }

// PARTIAL carries the UNNECESSARY bit: a locally made packet whose sum the
// device would have finished needs no check on the way in.
bool csum_verified(const struct skbuff *skb) { return skb->csum_mode & CHECKSUM_UNNECESSARY; }

// Sums the covered bytes unless the packet is already verified. It relies on checksum_init having
// set cov_len and put the pseudo-header's sum in skb->csum.
bool checksum_bad(struct skbuff *skb)
{
	return !csum_verified(skb) && __skb_checksum_complete_head(skb, UDP_SKB_CB(skb)->cov_len);
}

bool net_warn() { return net_msg_warn && net_ratelimit(); }

const char *lite_suffix(bool lite) { return lite ? "-Lite" : ""; }

// Expands to four arguments for "%u.%u.%u.%u", with the first octet in the lowest byte. The
// address is evaluated four times, so it must have no side effects.
#define IP4_PARTS(a) ((a) & 0xff), ((a) >> 8 & 0xff), ((a) >> 16 & 0xff), ((a) >> 24)

// Coverage and the checksum's starting point; 0, or -1 to drop (counted as
// a bad checksum).
int checksum_init(struct skbuff *skb, struct udp_header *uh, bool lite, int proto)
{
	struct udp_packet_cb *cb = UDP_SKB_CB(skb);
	cb->cov_partial = 0;
	cb->cov_len = skb->len;
	if (lite) {
		// UDP-Lite uses the length field for coverage. 0 means the whole packet, otherwise it must
		// be at least the 8 header bytes and no more than the packet. With 20 in a packet of 108
		// bytes, only the first 20 are checked.
		unsigned cov = host16(uh->len);
		if (uh->check == 0) {
			if (net_warn())
				printk(KERN_DEBUG "UDPLITE: zeroed checksum field\n");
			return -1;
		}
		if (cov == 0) {
			cov = skb->len;
		} else if (cov < 8 || cov > skb->len) {
			if (net_warn())
				printk(KERN_DEBUG "UDPLITE: bad csum coverage %d/%d\n", cov, skb->len);
			return -1;
		} else if (cov < skb->len) {
			cb->cov_len = cov;
			cb->cov_partial = 1;
			// The device summed the whole packet, which is of no use for checking a part of it.
			if (skb->csum_mode == CHECKSUM_COMPLETE)
				skb->csum_mode = CHECKSUM_NONE;
		}
	}
	// A zero field means the sender made no checksum. Only plain UDP gets here with it; UDP-Lite
	// was turned away above.
	if (uh->check == 0) {
		skb->csum_mode = CHECKSUM_UNNECESSARY;
		return 0;
	}
	const struct iphdr *iph = ip_hdr(skb);
	// The device's sum combined with the pseudo-header comes to zero for an intact packet. If it
	// does not, the packet is not dropped here but falls through to be summed in software later.
	if (skb->csum_mode == CHECKSUM_COMPLETE &&
	    !csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len, proto, skb->csum)) {
		skb->csum_mode = CHECKSUM_UNNECESSARY;
		return 0;
	}
	if (!csum_verified(skb)) {
		// Only the pseudo-header is summed now. The payload waits until checksum_bad or the copy
		// to the user, so that the data need not be read twice.
		skb->csum = csum_tcpudp_nofold(iph->saddr, iph->daddr, skb->len, proto, 0);
		skb->csum_mode = CHECKSUM_NONE;
	}
	return 0;
}

// Every matching socket of the port gets a copy; the last the packet.
int deliver_multicast(struct skbuff *skb, struct udp_header *uh, u32 saddr, u32 daddr, struct hlist_head *table)
{
	struct net_namespace *net = skb->dev->net;
	unsigned port = host16(uh->dest_port);
	int dif = skb->dev->ifindex;
	struct sock *matches[16];
	int n = 0;
	bool any = false;

	// A chain mixes ports and namespaces, so both are compared again. A zero address, port or
	// interface in the socket matches anything.
	auto matching = [&](struct sock *sk) {
		const struct inet_sock_part *inet = inet_sk(sk);
		return sk->net == net && sk->hash == port && (!inet->dest_addr || inet->dest_addr == saddr) &&
		       (!inet->dest_port || inet->dest_port == uh->source_port) &&
		       (!inet->bound_addr || inet->bound_addr == daddr) &&
		       (!sk->bound_ifindex || sk->bound_ifindex == dif) &&
		       ip_mc_source_allowed(sk, daddr, saddr, dif);
	};
	auto queue = [](struct sock *sk, struct skbuff *copy) {
		// A positive result means that the packet was not consumed, so it is freed here. With 0 or
		// -1 udp_queue_packet has already disposed of it.
		if (udp_queue_packet(sk, copy) > 0)
			kfree_skb(copy);
	};
	{
		// Held until the last copy is queued. The sockets in matches are used without a reference,
		// and the lock is what keeps them in the table.
		rw_lock_guard<false, irq_mode::unchanged> guard(udp_hash_lock);
		struct sock *sk;
		struct hlist_node *node;
		// Matches are delivered a batch behind, so the last one found
		// takes the packet itself.
		hlist_for_each_entry (sk, node, &table[udp_hash_chain(net, port)], hash_link) {
			if (!matching(sk))
				continue;
			any = true;
			// The full batch is flushed only when a further match turns up, so at least one socket
			// is left for the original packet. With 17 matches the first 16 get clones and the
			// last gets the packet. A failed clone costs just that socket its copy.
			if (n == (int)(sizeof(matches) / sizeof(matches[0]))) {
				for (int i = 0; i < n; i++)
					if (struct skbuff *copy = skb_clone(skb, GFP_ATOMIC))
						queue(matches[i], copy);
				n = 0;
			}
			matches[n++] = sk;
		}
		for (int i = 0; i < n - 1; i++)
			if (struct skbuff *copy = skb_clone(skb, GFP_ATOMIC))
				queue(matches[i], copy);
		if (n)
			queue(matches[n - 1], skb);
	}
	if (!any) {
		(void)inet_dualstack_handler(IPPROTO_UDP_NR, skb);
		kfree_skb(skb);
	}
	return 0;
}

// The receiver of encapsulation modes 0 to 2: nothing here unwraps them.
int udp_encap_discard(struct sock *sk, struct skbuff *skb)
{
	// Returning 0 tells udp_queue_packet that the packet is consumed, and it then counts it as
	// received.
	kfree_skb(skb);
	return 0;
}

} // namespace

extern "C" {

atomic_t udp_memory_allocated;
EXPORT_SYMBOL(udp_memory_allocated);

// Takes over the packet. 0 means it is finished with. A negative value -N comes from an
// encapsulation receiver that returned -N: the packet is not freed here and goes back to the
// caller with that number.
int udp_receive_common(struct skbuff *skb, struct hlist_head *table, int proto)
{
	bool lite = proto == IPPROTO_UDPLITE_NR;
	struct net_namespace *net = skb->dev->net;
	struct rt_cache_entry *rt = skb_rt(skb);
	u32 saddr = ip_hdr(skb)->saddr, daddr = ip_hdr(skb)->daddr;
	struct udp_header *uh;
	unsigned ulen;

	// The header must be in the linear part of the packet before its fields are read.
	if (!pskb_may_pull(skb, sizeof(struct udp_header)))
		goto drop;
	uh = udp_hdr(skb);
	ulen = host16(uh->len);
	if (ulen > skb->len)
		goto short_packet;
	// A UDP-Lite header carries no datagram length, only coverage, so checking and trimming to
	// ulen applies to plain UDP alone.
	if (!lite) {
		if (ulen < sizeof(struct udp_header))
			goto short_packet;
		// Bytes after the datagram are padding. The device's sum included them, so it is given up
		// after the trim, and the header pointer is fetched again in case the trim moved the data.
		if (ulen < skb->len) {
			if (pskb_trim(skb, ulen))
				goto short_packet;
			if (skb->csum_mode == CHECKSUM_COMPLETE)
				skb->csum_mode = CHECKSUM_NONE;
			uh = udp_hdr(skb);
		}
	}
	if (checksum_init(skb, uh, lite, proto) < 0)
		goto csum_error;

	if (rt && (rt->rt_flags & (RT_F_BROADCAST | RT_F_MULTICAST)))
		return deliver_multicast(skb, uh, saddr, daddr, table);

	if (struct sock *sk = udp_socket_lookup(net, saddr, uh->source_port, daddr, uh->dest_port,
						rt ? rt->rt_iif : skb->dev->ifindex, table)) {
		// The look-up returned the socket with a reference, which keeps it alive while the packet
		// is queued.
		int ret = udp_queue_packet(sk, skb);
		sock_put(sk);
		return ret > 0 ? -ret : 0;
	}
	if (inet_dualstack_handler(IPPROTO_UDP_NR, skb) == 0) {
		kfree_skb(skb);
		return 0;
	}
	// The sum is checked before the sender is told that the port is unreachable: in a damaged
	// packet the port number itself may be wrong.
	if (checksum_bad(skb))
		goto csum_error;
	udp_inc_stats_bh(net, UDP_MIB_NOPORTS, lite);
	icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
	kfree_skb(skb);
	return 0;

short_packet:
	if (net_warn())
		printk(KERN_DEBUG "UDP%s: short packet: From %u.%u.%u.%u:%u %d/%d to %u.%u.%u.%u:%u\n", lite_suffix(lite),
		       IP4_PARTS(saddr), host16(udp_hdr(skb)->source_port), ulen, skb->len, IP4_PARTS(daddr),
		       host16(udp_hdr(skb)->dest_port));
	goto drop;
csum_error:
	if (net_warn())
		printk(KERN_DEBUG "UDP%s: bad checksum. From %u.%u.%u.%u:%u to %u.%u.%u.%u:%u ulen %d\n", lite_suffix(lite),
		       IP4_PARTS(saddr), host16(udp_hdr(skb)->source_port), IP4_PARTS(daddr),
		       host16(udp_hdr(skb)->dest_port), host16(udp_hdr(skb)->len));
drop:
	udp_inc_stats_bh(net, UDP_MIB_INERRORS, lite);
	kfree_skb(skb);
	return 0;
}

int udp_receive(struct skbuff *skb) { return udp_receive_common(skb, udp_hash, IPPROTO_UDP_NR); }

// The last step of delivery, run with the socket's spinlock held or from the backlog once the
// owner lets go. A full buffer, -ENOMEM, raises RCVBUFERRORS and the socket's drop count as well
// as INERRORS. On failure the packet is freed here.
int udp_queue_direct(struct sock *sk, struct skbuff *skb)
{
	bool lite = udp_sk_is_lite(sk);
	if (int rc = sock_queue_rcv_skb(sk, skb); rc < 0) {
		if (rc == -ENOMEM) {
			udp_inc_stats_bh(sk->net, UDP_MIB_RCVBUFERRORS, lite);
			atomic_inc(&sk->drops);
		}
		udp_inc_stats_bh(sk->net, UDP_MIB_INERRORS, lite);
		kfree_skb(skb);
		return -1;
	}
	return 0;
}

// Returns 0 when the packet is queued or consumed, -1 when it was dropped and freed, and a
// positive number when an encapsulation receiver wants it processed further, in which case the
// caller still owns it.
int udp_queue_packet(struct sock *sk, struct skbuff *skb)
{
	struct udp_sock_part *up = udp_sk(sk);
	bool lite = udp_sk_is_lite(sk);
	int rc;

	// A packet may sit in the queue for long, and should not pin its connection-tracking entry
	// meanwhile. The pointer is cleared so that freeing the packet does not drop the reference
	// again.
	nf_conntrack_put(skb->ct_entry);
	skb->ct_entry = nullptr;

	if (up->encap_mode && skb->len > sizeof(struct udp_header) && up->encap_receive) {
		// A positive answer means that the datagram is ordinary data and goes on to the socket.
		// Zero or less means the receiver dealt with it, and the value is passed up with its sign
		// turned.
		int ret = up->encap_receive(sk, skb);
		if (ret <= 0) {
			udp_inc_stats_bh(sk->net, UDP_MIB_INDATAGRAMS, lite);
			return -ret;
		}
	}
	if ((up->lite_flags & UDPLITE_RECV_CC) && UDP_SKB_CB(skb)->cov_partial) {
		unsigned cov = UDP_SKB_CB(skb)->cov_len;
		// A minimum of 0, once set by the option, demands full coverage, so a partly covered
		// packet is refused. Otherwise the coverage must reach the minimum: 12 fails where 20 is
		// required.
		if (up->recv_cov == 0) {
			if (net_ratelimit())
				printk(KERN_WARNING "UDPLITE: partial coverage %d while full coverage %d requested\n", cov, skb->len);
			goto drop;
		}
		if (cov < up->recv_cov) {
			if (net_ratelimit())
				printk(KERN_WARNING "UDPLITE: coverage %d too small, need min %d\n", cov, up->recv_cov);
			goto drop;
		}
	}
	// A filter looks at the contents, so the sum must hold before it runs. Without a filter the
	// check waits until the data is read.
	if (sk->filter && checksum_bad(skb))
		goto drop;

	rc = 0;
	// The spinlock keeps softirq and user context apart. If a process owns the socket, the packet
	// goes on the backlog, which is fed to udp_queue_direct through udp_prot.backlog_rcv.
	bh_lock_sock(sk);
	if (!sock_owned_by_user(sk))
		rc = udp_queue_direct(sk, skb);
	else
		sock_backlog_append(sk, skb);
	bh_unlock_sock(sk);
	return rc;

drop:
	udp_inc_stats_bh(sk->net, UDP_MIB_INERRORS, lite);
	kfree_skb(skb);
	return -1;
}

void udp_icmp_error_common(struct skbuff *skb, u32 info, struct hlist_head *table)
{
	// ICMP quotes at least the header and 8 bytes; a shorter quote names no port.
	if (!pskb_may_pull(skb, sizeof(struct iphdr)) ||
	    !pskb_may_pull(skb, ((const struct iphdr *)skb->data)->ihl * 4u + sizeof(struct udp_header)))
		return;
	// skb->data holds the quoted header of a datagram sent from here, so its source is the local
	// end. The look-up below therefore gets the addresses and ports the other way round.
	const struct iphdr *iph = (const struct iphdr *)skb->data;
	const struct udp_header *uh = (const struct udp_header *)(skb->data + iph->ihl * 4);
	const struct icmp_header *icmph = (const struct icmp_header *)skb_transport_header(skb);
	int type = icmph->type, code = icmph->code;
	struct net_namespace *net = skb->dev->net;
	int err;
	bool fatal = false;

	struct sock *sk = udp_socket_lookup(net, iph->daddr, uh->dest_port, iph->saddr, uh->source_port,
					    skb->dev->ifindex, table);
	if (!sk) {
		if (inet_dualstack_handler(255, skb) != 0)
			icmp_inc_stats_bh(net, ICMP_MIB_INERRORS);
		return;
	}
	struct inet_sock_part *inet = inet_sk(sk);
	switch (type) {
	default:
	case ICMP_TIME_EXCEEDED:
		err = EHOSTUNREACH;
		break;
	case ICMP_SOURCE_QUENCH:
		goto out;
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		fatal = true;
		break;
	case ICMP_DEST_UNREACH:
		if (code == ICMP_FRAG_NEEDED) {
			// A socket that does no path MTU discovery has no use for this error.
			if (inet->pmtu_mode == IP_PMTUDISC_DONT)
				goto out;
			err = EMSGSIZE;
			fatal = true;
			break;
		}
		err = EHOSTUNREACH;
		// The code comes from the network and indexes a table, so it is checked first. One out of
		// range stays a non-fatal EHOSTUNREACH.
		if (code <= NR_ICMP_UNREACH) {
			err = icmp_err_convert[code].error;
			fatal = icmp_err_convert[code].fatal;
		}
		break;
	}
	// With recv_errors set the error is queued in full and reported whatever its kind. Without it,
	// only a fatal error on a connected socket gets through, since an unconnected one could not
	// tell which peer it concerns.
	if (inet->recv_errors) {
		ip_queue_icmp_error(sk, skb, err, uh->dest_port, info, (u8 *)(uh + 1));
	} else if (!fatal || sk->state != TCP_ESTABLISHED) {
		goto out;
	}
	sk->err = err;
	sk->error_report(sk);
out:
	sock_put(sk);
}

void udp_icmp_error(struct skbuff *skb, u32 info) { udp_icmp_error_common(skb, info, udp_hash); }

// Throws away a half-built datagram, if there is one. The socket lock must be held, as
// pending_family and the send queue have to change together.
void udp_flush_pending_frames(struct sock *sk)
{
	struct udp_sock_part *up = udp_sk(sk);
	if (up->pending_family) {
		up->pending_len = 0;
		up->pending_family = 0;
		ip_flush_pending(sk);
	}
}

// The checksum of a UDP datagram in one piece that is summed.
static inline void udp_sum_single(struct skbuff *skb, struct udp_header *uh, u32 src, u32 dst, unsigned len)
{
	if (skb->csum_mode == CHECKSUM_PARTIAL) {
		// The device finishes the sum: it adds up from sum_start and stores the result at
		// sum_offset. The field is seeded with the uncomplemented pseudo-header sum, which the
		// device's pass then includes.
		skb->sum_start = (u16)skb->trans_hdr_off;
		skb->sum_offset = __builtin_offsetof(struct udp_header, check);
		uh->check = ~csum_tcpudp_magic(src, dst, len, IPPROTO_UDP_NR, 0);
		return;
	}
	// skb->csum already holds the payload's sum, gathered during the copy, so only the header is
	// still to be added.
	u32 csum = csum_add(csum_partial(uh, sizeof(*uh), 0), skb->csum);
	uh->check = csum_tcpudp_magic(src, dst, len, IPPROTO_UDP_NR, csum);
	// Zero on the wire means that there is no checksum. 0xffff is the same value in ones'
	// complement arithmetic, so the receiver's check still works.
	if (uh->check == 0)
		uh->check = 0xffff;
}

// The UDP header's fields but the checksum, which starts at 0.
static inline struct udp_header *udp_header_fill(struct sock *sk, struct skbuff *skb, u16 dport, unsigned len)
{
	struct udp_header *uh = udp_hdr(skb);
	uh->source_port = inet_sk(sk)->source_port;
	uh->dest_port = dport;
	uh->len = be16((u16)len);
	// The field lies inside the summed range, so it must be zero before any sum is taken.
	uh->check = 0;
	return uh;
}

// The header and checksum of the datagram whose pieces queue holds (at
// least one), then the datagram sent; OutDatagrams counts a success.
static int udp_send_pieces(struct sock *sk, struct packet_queue *queue, struct ip_cork *cork, u16 dport, u32 src,
			   u32 dst, unsigned pending_len)
{
	struct udp_sock_part *up = udp_sk(sk);
	struct skbuff *skb = skb_queue_first(queue);
	bool lite = udp_sk_is_lite(sk);
	int err = 0;
	{
		struct udp_header *uh = udp_header_fill(sk, skb, dport, pending_len);
		u32 csum = 0;

		if (lite) {
			unsigned cov = pending_len;
			// With 108 bytes and send_cov 20, the header says 20 and 20 bytes are summed. A
			// send_cov of 0 is written as 0, the code for full coverage, and cov keeps the whole
			// length.
			if ((up->lite_flags & UDPLITE_SEND_CC) && up->send_cov < pending_len) {
				uh->len = be16(up->send_cov);
				if (up->send_cov)
					cov = up->send_cov;
			}
			skb->csum_mode = CHECKSUM_NONE;
			// Coverage runs from the header across the pieces in order.
			for (struct skbuff *p = skb; p != (struct skbuff *)queue && cov; p = p->next) {
				// Skips what lies ahead of the transport header in the piece, so that IP header
				// bytes stay out of the sum.
				unsigned off = p->trans_hdr_off - (u32)(p->data - p->head);
				unsigned n = p->len - off < cov ? p->len - off : cov;
				csum = csum_add(csum, skb_checksum(p, off, n, 0));
				cov -= n;
			}
		} else if (sk->no_check == UDP_CSUM_NOXMIT) {
			skb->csum_mode = CHECKSUM_NONE;
			goto send;
		} else if (skb_queue_len(queue) == 1) {
			udp_sum_single(skb, uh, src, dst, pending_len);
			goto send;
		} else if (skb->csum_mode == CHECKSUM_PARTIAL) {
			// The device can finish the sum of one packet but not of a datagram spread over
			// several. The sum is done here instead, and the pieces are marked so that the device
			// leaves them alone.
			for (struct skbuff *p = skb; p != (struct skbuff *)queue; p = p->next) {
				unsigned off = p->trans_hdr_off - (u32)(p->data - p->head);
				csum = csum_add(csum, skb_checksum(p, off, p->len - off, 0));
				p->csum_mode = CHECKSUM_NONE;
			}
		} else {
			// Each piece's csum was gathered as its data was copied in, so only the header and
			// these partial sums are combined.
			csum = csum_partial(uh, sizeof(*uh), 0);
			for (struct skbuff *p = skb; p != (struct skbuff *)queue; p = p->next)
				csum = csum_add(csum, p->csum);
		}
		uh->check = csum_tcpudp_magic(src, dst, pending_len, lite ? IPPROTO_UDPLITE_NR : IPPROTO_UDP_NR,
					      csum);
		if (uh->check == 0)
			uh->check = 0xffff;
	}
send:
	err = ip_push_from(sk, queue, cork);
	if (!err)
		udp_inc_stats(sk->net, UDP_MIB_OUTDATAGRAMS, lite);
	return err;
}

// Sends what is corked on the socket; needs the socket lock. The pending state is cleared even
// when sending fails, so the next send starts a new datagram. An empty queue sends nothing and
// returns 0.
int udp_push_datagram(struct sock *sk)
{
	struct udp_sock_part *up = udp_sk(sk);
	int err = 0;
	if (!skb_queue_empty(&sk->send_queue))
		err = udp_send_pieces(sk, &sk->send_queue, &inet_sk(sk)->cork, up->cork_dport, up->cork_saddr,
				      up->cork_daddr, up->pending_len);
	up->pending_len = 0;
	up->pending_family = 0;
	return err;
}

// UDP-Lite sums its coverage in one pass at push time.
static int udplite_getfrag(void *from, char *to, int offset, int len, int odd, struct skbuff *skb)
{
	return memcpy_fromiovecend((unsigned char *)to, (struct iovec *)from, offset, len);
}

// The cached route while still valid, referenced; none after dropping a
// stale one.
static struct rt_cache_entry *cached_route(struct sock *sk)
{
	// A write lock, because a stale route is cleared from the socket here. The release waits until
	// the lock is dropped.
	rw_lock_guard<true, irq_mode::save> guard(sk->route_lock);
	struct dst *d = sk->route;
	if (!d)
		return nullptr;
	if (d->obsolete && (!d->ops || !d->ops->check || !d->ops->check(d, 0))) {
		sk->route = nullptr;
		guard.unlock();
		dst_release(d);
		return nullptr;
	}
	// Taken before the lock is released. Otherwise set_cached_route on another CPU could drop the
	// last reference first.
	dst_hold(d);
	return rt_of_dst(d);
}

static void set_cached_route(struct sock *sk, struct rt_cache_entry *rt)
{
	// The socket gets a reference of its own, taken before the route becomes visible to others, so
	// the caller keeps the one it had.
	if (rt)
		dst_hold(&rt->dst);
	struct dst *old;
	{
		rw_lock_guard<true, irq_mode::save> guard(sk->route_lock);
		old = sk->route;
		sk->route = rt ? &rt->dst : nullptr;
	}
	if (old)
		dst_release(old);
}

// One datagram's way out as udp_sendmsg works it out: the send's IP
// parameters, the route, and the destination and source it settles on.
struct udp_send_ctx {
	struct ip_send_params ipc;
	struct rt_cache_entry *rt;
	bool free_opt, connected; // connected: the socket's cached route may serve
	u32 daddr, saddr;
	u16 dport;
};

// The destination: the message's name, else the connected peer.
static int udp_send_dest(struct sock *sk, const struct msghdr *msg, struct udp_send_ctx *c)
{
	struct inet_sock_part *inet = inet_sk(sk);
	// A message with a name never counts as connected, even if it names the peer, so it neither
	// uses nor replaces the cached route. Family 0 is accepted as IPv4.
	if (msg->msg_name) {
		const struct inet_sockaddr_record *sin = (const struct inet_sockaddr_record *)msg->msg_name;
		if (msg->msg_namelen < (int)sizeof(*sin))
			return -EINVAL;
		if (sin->family != 2 && sin->family != 0)
			return -EAFNOSUPPORT;
		c->daddr = sin->addr;
		c->dport = sin->port;
		return c->dport == 0 ? -EINVAL : 0;
	}
	if (sk->state != TCP_ESTABLISHED)
		return -EDESTADDRREQ;
	c->daddr = inet->dest_addr;
	c->dport = inet->dest_port;
	c->connected = true;
	return 0;
}

// Source, interface and IP options: the socket's, or the control messages'.
static int udp_send_options(struct sock *sk, struct msghdr *msg, struct udp_send_ctx *c)
{
	struct inet_sock_part *inet = inet_sk(sk);
	c->ipc.addr = inet->saddr;
	c->ipc.oif = sk->bound_ifindex;
	// Control messages may change the source, interface or options, so the cached route may no
	// longer fit. Options that come from them belong to this send, while the socket's own options
	// must not be freed.
	if (msg->msg_controllen) {
		int err = ip_cmsg_parse_send(sk->net, msg, &c->ipc);
		if (err)
			return err;
		if (c->ipc.opt)
			c->free_opt = true;
		c->connected = false;
	}
	if (!c->ipc.opt)
		c->ipc.opt = inet->sock_ip_opts;
	return 0;
}

// A route looked up for the first hop faddr from saddr; kept as the
// socket's when it serves a plain send to the peer.
static int udp_send_lookup(struct sock *sk, struct msghdr *msg, struct udp_send_ctx *c, u32 faddr, u32 saddr, u8 tos)
{
	struct flow_key fl = {};
	fl.oif = c->ipc.oif;
	fl.mark = sk->mark;
	fl.dst = faddr;
	fl.src = saddr;
	fl.tos = tos;
	fl.proto = sk->protocol;
	fl.uli.ports.sport = inet_sk(sk)->source_port;
	fl.uli.ports.dport = c->dport;
	int err = ip_route_output_flow(sk->net, &c->rt, &fl, sk, !(msg->msg_flags & MSG_DONTWAIT));
	if (err) {
		// Leaves no stale pointer behind for udp_send_end to release.
		c->rt = nullptr;
		if (err == -ENETUNREACH)
			ip_inc_stats(sk->net, IP_MIB_OUTNOROUTES);
		return err;
	}
	// The route stays in c and udp_send_end releases it. Broadcast needs the socket's explicit
	// consent.
	if ((c->rt->rt_flags & RT_F_BROADCAST) && !(sk->flags & (1ul << SOCK_BROADCAST)))
		return -EACCES;
	if (c->connected)
		set_cached_route(sk, c->rt);
	return 0;
}

// The route and the addresses it settles: source routes, on-link sends and
// multicast take their own look-up. 1 when a confirming probe of no data
// is all the send asks.
static int udp_send_route(struct sock *sk, struct msghdr *msg, size_t len, struct udp_send_ctx *c)
{
	struct inet_sock_part *inet = inet_sk(sk);
	// ipc.addr changes meaning here: it came in as the source and goes on as the destination, so
	// the source must be saved first.
	u32 saddr = c->ipc.addr, faddr = c->daddr;
	c->ipc.addr = c->daddr;
	if (c->ipc.opt && c->ipc.opt->srr_at) {
		if (!c->daddr)
			return -EINVAL;
		// With a source route the look-up goes to the first hop, while daddr remains the final
		// destination. The cached route leads to the peer and cannot serve.
		faddr = c->ipc.opt->first_hop;
		c->connected = false;
	}
	u8 tos = inet->tos & IPTOS_TOS_BITS;
	if ((sk->flags & (1ul << SOCK_LOCALROUTE)) || (msg->msg_flags & MSG_DONTROUTE_FLAG) ||
	    (c->ipc.opt && (c->ipc.opt->flags & IPOPT_F_STRICT))) {
		tos |= RTO_ONLINK;
		c->connected = false;
	}
	// Interface and source given by the caller win; the socket's multicast defaults only fill the
	// gaps.
	if (ipv4_is_multicast(c->daddr)) {
		if (!c->ipc.oif)
			c->ipc.oif = inet->mcast_ifindex;
		if (!saddr)
			saddr = inet->mcast_addr;
		c->connected = false;
	}
	if (c->connected)
		c->rt = cached_route(sk);
	if (!c->rt) {
		int err = udp_send_lookup(sk, msg, c, faddr, saddr, tos);
		if (err)
			return err;
	}
	// The caller vouches that the neighbour answers, so its entry is refreshed. A probe without
	// data wants nothing more; the 1 returned becomes success in udp_sendmsg.
	if (msg->msg_flags & MSG_CONFIRM_FLAG) {
		if (c->rt->dst.neighbour)
			c->rt->dst.neighbour->confirmed = jiffies;
		if ((msg->msg_flags & MSG_PROBE_FLAG) && !len)
			return 1;
	}
	c->saddr = c->rt->rt_src;
	// An unset destination is replaced by the one the route settled on.
	if (!c->ipc.addr)
		c->daddr = c->ipc.addr = c->rt->rt_dst;
	return 0;
}

// With the socket locked and a datagram pending: ulen more bytes of it,
// then the datagram sent unless corked. Releases the socket.
static int udp_send_append(struct sock *sk, struct msghdr *msg, int ulen, struct udp_send_ctx *c, bool corkreq)
{
	struct udp_sock_part *up = udp_sk(sk);
	// The first call brings the header's 8 bytes along and later ones do not: 100 bytes followed
	// by 50 give 108 + 50 = 158. The length is added before the append, and a failure resets it by
	// flushing the whole datagram, earlier parts included.
	up->pending_len += ulen;
	int err = ip_append_pending(sk, udp_sk_is_lite(sk) ? udplite_getfrag : ip_generic_getfrag, msg->msg_iov,
				    ulen, sizeof(struct udp_header), &c->ipc, c->rt,
				    corkreq ? msg->msg_flags | MSG_MORE : msg->msg_flags);
	if (err)
		udp_flush_pending_frames(sk);
	else if (!corkreq)
		err = udp_push_datagram(sk);
	else if (skb_queue_empty(&sk->send_queue))
		up->pending_family = 0;
	release_sock(sk);
	return err;
}

// A new datagram to the settled destination, unless another send started
// one meanwhile.
static int udp_send_start(struct sock *sk, struct msghdr *msg, int ulen, struct udp_send_ctx *c, bool corkreq)
{
	struct udp_sock_part *up = udp_sk(sk);
	lock_sock(sk);
	// The route was looked up without the lock, so another thread may have begun a datagram since.
	// Two destinations cannot share one pending datagram, so this send is refused.
	if (up->pending_family) {
		release_sock(sk);
		if (net_ratelimit())
			printk(KERN_DEBUG "udp cork app bug 2\n");
		return -EINVAL;
	}
	up->cork_daddr = c->daddr;
	up->cork_dport = c->dport;
	up->cork_saddr = c->saddr;
	up->pending_family = 2;
	return udp_send_append(sk, msg, ulen, c, corkreq);
}

// A datagram that is not corked, built and sent whole on a queue and cork
// of this call's own. The socket lock would guard only the socket's
// pending datagram, which this send never touches: it takes effect as if
// it had run between whatever the lock orders.
static int udp_send_whole(struct sock *sk, struct msghdr *msg, int ulen, struct udp_send_ctx *c)
{
	// Only this call sees the queue: its lock is never taken.
	struct packet_queue queue;
	// An empty queue is a ring that points at itself, which is also how the loops over the pieces
	// know where to stop.
	queue.next = queue.prev = (struct skbuff *)&queue;
	queue.qlen = 0;
	int err;
	if (!udp_sk_is_lite(sk)) {
		// One piece needs no queue.
		struct skbuff *skb = ip_single_piece(sk, ip_generic_getfrag, msg->msg_iov, ulen, sizeof(struct udp_header),
						     &c->ipc, c->rt, msg->msg_flags, &err);
		if (err)
			return err;
		// No packet and no error means that the data does not suit a single piece, and the general
		// way below takes over.
		if (skb) {
			struct udp_header *uh = udp_header_fill(sk, skb, c->dport, (unsigned)ulen);
			if (sk->no_check == UDP_CSUM_NOXMIT)
				skb->csum_mode = CHECKSUM_NONE;
			else
				udp_sum_single(skb, uh, c->saddr, c->daddr, (u16)ulen);
			// The route reference passes to the packet. c->rt is cleared so that udp_send_end does
			// not drop it a second time, and this holds for a failed push too.
			err = ip_push_single(sk, skb, c->rt);
			c->rt = nullptr; // the packet's now
			if (!err)
				udp_inc_stats(sk->net, UDP_MIB_OUTDATAGRAMS, false);
			return err;
		}
	}
	struct ip_cork cork = {};
	err = ip_append_to(sk, &queue, &cork, udp_sk_is_lite(sk) ? udplite_getfrag : ip_generic_getfrag,
			       msg->msg_iov, ulen, sizeof(struct udp_header), &c->ipc, c->rt, msg->msg_flags);
	if (err) {
		// The queue and cork live on this call's stack, so whatever was appended must be freed
		// before returning.
		ip_flush_from(&queue, &cork);
		return err;
	}
	if (skb_queue_empty(&queue))
		return 0;
	return udp_send_pieces(sk, &queue, &cork, c->dport, c->saddr, c->daddr, (u16)ulen);
}

// Drops what the send held and counts a failure for want of room.
static int udp_send_end(struct sock *sk, struct udp_send_ctx *c, int err, size_t len)
{
	ip_rt_put(c->rt);
	if (c->free_opt)
		kfree(c->ipc.opt);
	if (!err)
		return (int)len;
	// Besides -ENOBUFS, a failure while the socket is flagged as out of send space counts as a
	// lack of room.
	if (err == -ENOBUFS || (sk->socket && (sk->socket->flags & (1ul << SOCK_NOSPACE))))
		udp_inc_stats(sk->net, UDP_MIB_SNDBUFERRORS, udp_sk_is_lite(sk));
	return err;
}

// A send joins a pending datagram, starts a corked one, or builds and sends one at once. Only the
// first two touch the socket's pending state and take its lock; destination, options and route are
// worked out without it.
int udp_sendmsg(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len)
{
	struct udp_sock_part *up = udp_sk(sk);
	const bool corkreq = up->cork_flag || (msg->msg_flags & MSG_MORE);
	struct udp_send_ctx c = {};
	if (len > 0xFFFF)
		return -EMSGSIZE;
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;

	if (up->pending_family) {
		lock_sock(sk);
		// Looked at without the lock first, then again with it, since the datagram may have been
		// sent in between. If so, this becomes a new datagram.
		if (up->pending_family) {
			if (up->pending_family != 2) {
				release_sock(sk);
				return -EINVAL;
			}
			// More of a corked datagram: its header is counted already.
			return udp_send_end(sk, &c, udp_send_append(sk, msg, (int)len, &c, corkreq), len);
		}
		release_sock(sk);
	}
	int err = udp_send_dest(sk, msg, &c);
	if (!err)
		err = udp_send_options(sk, msg, &c);
	if (err)
		return err;
	err = udp_send_route(sk, msg, len, &c);
	if (!err) {
		// A new datagram counts its header as well: 100 bytes of data give 108.
		int ulen = (int)len + (int)sizeof(struct udp_header);
		// A datagram pending now goes the locked way, which reports it.
		if (!corkreq && !__atomic_load_n(&up->pending_family, __ATOMIC_RELAXED))
			err = udp_send_whole(sk, msg, ulen, &c);
		else
			err = udp_send_start(sk, msg, ulen, &c, corkreq);
	}
	return udp_send_end(sk, &c, err > 0 ? 0 : err, len);
}

int udp_send_page(struct sock *sk, struct page *page, int offset, size_t size, int flags)
{
	struct udp_sock_part *up = udp_sk(sk);
	int ret;

	// An empty send with MSG_MORE opens the datagram and settles its route. It carries no name, so
	// with nothing pending the socket must be connected, or the call ends in -EDESTADDRREQ.
	if (!up->pending_family) {
		struct msghdr msg = {};
		msg.msg_flags = flags | MSG_MORE;
		ret = udp_sendmsg(nullptr, sk, &msg, 0);
		if (ret < 0)
			return ret;
	}
	lock_sock(sk);
	// The lock was not held after the empty send, so another thread may have pushed or flushed the
	// datagram.
	if (!up->pending_family) {
		release_sock(sk);
		if (net_ratelimit())
			printk(KERN_DEBUG "udp cork app bug 3\n");
		return -EINVAL;
	}
	ret = ip_append_pending_page(sk, page, offset, size, flags);
	if (ret == -EOPNOTSUPP) {
		release_sock(sk);
		return sock_no_sendpage(sk->socket, page, offset, size, flags);
	}
	if (ret < 0) {
		udp_flush_pending_frames(sk);
		goto out;
	}
	// Only the page's bytes are added, as the opening send has counted the header. Without a cork
	// or MSG_MORE this page completes the datagram.
	up->pending_len += size;
	if (!(up->cork_flag || (flags & MSG_MORE)))
		ret = udp_push_datagram(sk);
	if (!ret)
		ret = (int)size;
out:
	release_sock(sk);
	return ret;
}

// skb_free_datagram as under the socket lock. While no user holds the
// socket its spinlock shuts the receive path out just the same, the
// backlog is empty and nobody waits for the lock, so taking and releasing
// the lock itself would change nothing.
static void udp_free_received(struct sock *sk, struct skbuff *skb)
{
	{
		spin_bh_guard g(sk->lock.slock);
		if (!sock_owned_by_user(sk)) {
			skb_free_datagram(sk, skb);
			return;
		}
	}
	lock_sock(sk);
	skb_free_datagram(sk, skb);
	release_sock(sk);
}

int udp_recv_datagram(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags,
		      int *addr_len)
{
	bool lite = udp_sk_is_lite(sk);
	if (addr_len)
		*addr_len = sizeof(struct inet_sockaddr_record);
	if (flags & MSG_ERRQUEUE_FLAG)
		return ip_read_error_queue(sk, msg, (int)len);

	// Goes round again only when a blocking reader meets a datagram with a bad checksum; that one
	// is dropped and the next awaited.
	for (;;) {
		int peeked = 0, err = 0;
		struct skbuff *skb = __skb_recv_datagram(sk, flags | (noblock ? MSG_DONTWAIT : 0), &peeked, &err);
		if (!skb)
			return err;

		// skb->len includes the UDP header. With 300 bytes of payload and room for 100, 100 are
		// copied and MSG_TRUNC is set; the call returns 100, or 300 if the caller passed
		// MSG_TRUNC.
		unsigned ulen = skb->len - sizeof(struct udp_header);
		unsigned copied = len;
		if (copied > ulen)
			copied = ulen;
		else if (copied < ulen)
			msg->msg_flags |= MSG_TRUNC;

		bool bad = false;
		// A short read does not touch the whole datagram, and partial coverage does not match what
		// is copied. In both cases the sum is checked beforehand; otherwise copying and summing
		// share one pass.
		if ((copied < ulen || UDP_SKB_CB(skb)->cov_partial) && checksum_bad(skb))
			bad = true;
		if (!bad) {
			if (csum_verified(skb))
				err = skb_copy_datagram_iovec(skb, sizeof(struct udp_header), msg->msg_iov, copied);
			else if (skb_copy_and_csum_datagram_iovec(skb, sizeof(struct udp_header), msg->msg_iov) == -EINVAL)
				bad = true;
			else
				err = 0;
		}
		if (bad) {
			lock_sock(sk);
			// Counted only when skb_kill_datagram returns 0, so a datagram that this call did not
			// itself remove is not counted here.
			if (!skb_kill_datagram(sk, skb, flags))
				udp_inc_stats_bh(sk->net, UDP_MIB_INERRORS, lite);
			release_sock(sk);
			if (noblock)
				return -EAGAIN;
			continue;
		}
		if (!err) {
			// A datagram that was already peeked at was counted then.
			if (!peeked)
				udp_inc_stats(sk->net, UDP_MIB_INDATAGRAMS, lite);
			sock_recv_timestamp(msg, sk, skb);
			if (msg->msg_name) {
				struct inet_sockaddr_record *sin = (struct inet_sockaddr_record *)msg->msg_name;
				*sin = {};
				sin->family = 2;
				sin->port = udp_hdr(skb)->source_port;
				sin->addr = ip_hdr(skb)->saddr;
			}
			if (inet_sk(sk)->cmsg_mask)
				ip_cmsg_recv(msg, skb);
			err = (flags & MSG_TRUNC) ? (int)ulen : (int)copied;
		}
		udp_free_received(sk, skb);
		return err;
	}
}

int udp_lib_setsockopt(struct sock *sk, int level, int name, user_in<char> value, int len, int (*push)(struct sock *sk))
{
	struct udp_sock_part *up = udp_sk(sk);
	bool lite = udp_sk_is_lite(sk);
	int val;

	if (len < (int)sizeof(int))
		return -EINVAL;
	if (copy_from(&val, value.as<int>()))
		return -EFAULT;

	switch (name) {
	case UDP_OPT_CORK:
		if (val) {
			up->cork_flag = 1;
		} else {
			up->cork_flag = 0;
			// Uncorking sends what has gathered. The push works on the socket's send queue and
			// needs the lock; with nothing pending it does no harm.
			lock_sock(sk);
			(void)push(sk);
			release_sock(sk);
		}
		return 0;
	case UDP_OPT_ENCAP:
		switch (val) {
		case 0:
		case 1:
		case 2:
			// Mode 0 switches encapsulation off, since udp_queue_packet consults the receiver only
			// for a non-zero mode. Modes 1 and 2 drop what arrives with a payload. Mode 3 below
			// leaves the installed receiver as it is.
			up->encap_receive = udp_encap_discard;
			up->encap_mode = (u16)val;
			return 0;
		case 3:
			up->encap_mode = 3;
			return 0;
		default:
			return -ENOPROTOOPT;
		}
	case UDPLITE_OPT_SEND_CSCOV:
	case UDPLITE_OPT_RECV_CSCOV:
		if (!lite)
			return -ENOPROTOOPT;
		// Coverage takes in at least the 8 header bytes and must fit 16 bits: 5 becomes 8, 70000
		// becomes 65535, and 0 stays as the sign for full coverage.
		if (val != 0 && val < 8)
			val = 8;
		else if (val > 0xFFFF)
			val = 0xFFFF;
		if (name == UDPLITE_OPT_SEND_CSCOV) {
			up->send_cov = (u16)val;
			up->lite_flags |= UDPLITE_SEND_CC;
		} else {
			up->recv_cov = (u16)val;
			up->lite_flags |= UDPLITE_RECV_CC;
		}
		return 0;
	default:
		return -ENOPROTOOPT;
	}
}

int udp_lib_getsockopt(struct sock *sk, int level, int name, user_inout<char> value, user_inout<int> len)
{
	struct udp_sock_part *up = udp_sk(sk);
	int ulen, val;

	if (copy_from(&ulen, len))
		return -EFAULT;
	if (ulen < 0)
		return -EINVAL;
	// A smaller buffer gets just the first ulen bytes of the value, and the length actually used
	// is written back.
	if (ulen > (int)sizeof(int))
		ulen = sizeof(int);
	switch (name) {
	case UDP_OPT_CORK:
		val = up->cork_flag;
		break;
	case UDP_OPT_ENCAP:
		val = up->encap_mode;
		break;
	case UDPLITE_OPT_SEND_CSCOV:
		val = up->send_cov;
		break;
	case UDPLITE_OPT_RECV_CSCOV:
		val = up->recv_cov;
		break;
	default:
		return -ENOPROTOOPT;
	}
	if (copy_to(len, &ulen) || copy_to(value, (const char *)&val, (unsigned long)ulen))
		return -EFAULT;
	return 0;
}

int udp_disconnect(struct sock *sk, int flags)
{
	struct inet_sock_part *inet = inet_sk(sk);
	sk->state = TCP_CLOSE;
	inet->dest_addr = 0;
	inet->dest_port = 0;
	sk->bound_ifindex = 0;
	// What the user bound explicitly survives a disconnect; only an address or port that was
	// chosen automatically is given up. The unhash comes before source_port is cleared and returns
	// the port to the table.
	if (!(sk->user_locks & SOCK_BINDADDR_LOCK)) {
		inet->bound_addr = 0;
		inet->saddr = 0;
	}
	if (!(sk->user_locks & SOCK_BINDPORT_LOCK)) {
		sk->prot->unhash(sk);
		inet->source_port = 0;
	}
	set_cached_route(sk, nullptr);
	return 0;
}
EXPORT_SYMBOL(udp_disconnect);

int udp_ioctl(struct sock *sk, int cmd, unsigned long arg)
{
	int amount;
	switch (cmd) {
	case 0x5411:
		amount = atomic_read(&sk->send_alloc);
		break;
	case 0x541b: {
		// The lock keeps a reader from taking and freeing the first datagram while its length is
		// read. The answer is 0 both for an empty queue and for a datagram without payload.
		irqsave_guard guard(sk->recv_queue.lock);
		struct skbuff *skb = skb_queue_first(&sk->recv_queue);
		amount = skb ? (int)(skb->len - sizeof(struct udp_header)) : 0;
		break;
	}
	default:
		return -ENOIOCTLCMD;
	}
	return copy_to(user_out<int>((int *)arg), &amount);
}

unsigned int udp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
	unsigned int mask = datagram_poll(file, sock, wait);
	struct sock *sk = sock->sk;
	bool lite = udp_sk_is_lite(sk);

	// A datagram whose sum fails would make a blocking reader wait after
	// poll said readable: drop those first.
	if ((mask & POLLRDNORM) && !(file->f_flags & O_NONBLOCK) && !(sk->shutdown & RCV_SHUTDOWN)) {
		struct packet_queue *rcvq = &sk->recv_queue;
		for (;;) {
			struct skbuff *bad;
			{
				// The datagram is checked and unlinked under one hold of the lock, so no reader
				// can take it in between. Counting and freeing follow outside. The loop ends at
				// the first intact datagram, or on an empty queue, when the readable bits are
				// cleared.
				irqsave_guard guard(rcvq->lock);
				bad = skb_queue_first(rcvq);
				if (!bad) {
					mask &= ~(POLLIN | POLLRDNORM);
					break;
				}
				if (!checksum_bad(bad))
					break;
				skb_unlink_locked(bad, rcvq);
			}
			udp_inc_stats_bh(sk->net, UDP_MIB_INERRORS, lite);
			kfree_skb(bad);
		}
	}
	return mask;
}

int ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	struct inet_sock_part *inet = inet_sk(sk);
	const struct inet_sockaddr_record *usin = (const struct inet_sockaddr_record *)uaddr;
	struct rt_cache_entry *rt = nullptr;

	if (addr_len < (int)sizeof(*usin))
		return -EINVAL;
	if (usin->family != 2)
		return -EAFNOSUPPORT;
	// The old route leads to the former peer, so it goes first and stays gone even if this connect
	// fails.
	set_cached_route(sk, nullptr);

	int oif = sk->bound_ifindex;
	u32 saddr = inet->saddr;
	if (ipv4_is_multicast(usin->addr)) {
		if (!oif)
			oif = inet->mcast_ifindex;
		if (!saddr)
			saddr = inet->mcast_addr;
	}
	u8 tos = inet->tos & IPTOS_TOS_BITS;
	if (sk->flags & (1ul << SOCK_LOCALROUTE))
		tos |= RTO_ONLINK;

	struct flow_key fl = {};
	fl.oif = oif;
	fl.mark = sk->mark;
	fl.dst = usin->addr;
	fl.src = saddr;
	fl.tos = tos;
	fl.proto = sk->protocol;
	fl.uli.ports.sport = inet->source_port;
	fl.uli.ports.dport = usin->port;
	int err = 0;
	// With an address missing, a first look-up serves only to fill it in. Its route is dropped,
	// and the real look-up is made with both addresses known.
	if (!fl.src || !fl.dst) {
		err = __ip_route_output_key(sk->net, &rt, &fl);
		if (!err) {
			if (!fl.src)
				fl.src = rt->rt_src;
			if (!fl.dst)
				fl.dst = rt->rt_dst;
			ip_rt_put(rt);
			rt = nullptr;
		}
	}
	if (!err)
		err = ip_route_output_flow(sk->net, &rt, &fl, sk, 1);
	if (err) {
		if (err == -ENETUNREACH)
			ip_inc_stats(sk->net, IP_MIB_OUTNOROUTES);
		return err;
	}
	if ((rt->rt_flags & RT_F_BROADCAST) && !(sk->flags & (1ul << SOCK_BROADCAST))) {
		ip_rt_put(rt);
		return -EACCES;
	}
	// Only unset addresses are filled from the route, so an explicit bind keeps its own.
	if (!inet->saddr)
		inet->saddr = rt->rt_src;
	if (!inet->bound_addr)
		inet->bound_addr = rt->rt_src;
	// Taken from the route, not from the caller, whose address may have been 0.
	inet->dest_addr = rt->rt_dst;
	inet->dest_port = usin->port;
	sk->state = TCP_ESTABLISHED;
	inet->ip_id = (u16)jiffies;
	set_cached_route(sk, rt);
	// The cache holds its own reference, so the one from the look-up is released.
	ip_rt_put(rt);
	return 0;
}
EXPORT_SYMBOL(ip4_datagram_connect);

void udp_sock_close(struct sock *sk, long timeout) { sk_common_release(sk); }

void udp_sock_destroy(struct sock *sk)
{
	// Corked data that was never pushed is freed here, under the lock that guards the pending
	// datagram.
	lock_sock(sk);
	udp_flush_pending_frames(sk);
	release_sock(sk);
}

// Levels 17 and 136 are this transport's; the rest are IP's.
int udp_set_option(struct sock *sk, int level, int name, user_in<char> value, int len)
{
	if (level == IPPROTO_UDP_NR || level == IPPROTO_UDPLITE_NR)
		return udp_lib_setsockopt(sk, level, name, value, len, udp_push_datagram);
	return ip_setsockopt(sk, level, name, value, len);
}

int udp_get_option(struct sock *sk, int level, int name, user_inout<char> value, user_inout<int> len)
{
	if (level == IPPROTO_UDP_NR || level == IPPROTO_UDPLITE_NR)
		return udp_lib_getsockopt(sk, level, name, value, len);
	return ip_getsockopt(sk, level, name, value, len);
}

int udp_set_option_compat(struct sock *sk, int level, int name, user_in<char> value, int len)
{
	if (level == IPPROTO_UDP_NR || level == IPPROTO_UDPLITE_NR)
		return udp_lib_setsockopt(sk, level, name, value, len, udp_push_datagram);
	return compat_ip_setsockopt(sk, level, name, value, len);
}

int udp_get_option_compat(struct sock *sk, int level, int name, user_inout<char> value, user_inout<int> len)
{
	if (level == IPPROTO_UDP_NR || level == IPPROTO_UDPLITE_NR)
		return udp_lib_getsockopt(sk, level, name, value, len);
	return compat_ip_getsockopt(sk, level, name, value, len);
}

int sysctl_udp_mem[3];
// The minimum receive and send buffer sizes that udp_prot points to, each starting at one memory
// quantum.
int sysctl_udp_rmem_min = SK_MEM_QUANTUM;
int sysctl_udp_wmem_min = SK_MEM_QUANTUM;

// How the socket layer reaches the functions above. backlog_rcv must be the step that takes no
// spinlock, since udp_queue_packet would lock the socket again. hashinfo names the same table that
// udp_receive searches, so bound sockets are found.
struct transport_protocol udp_prot = {
	.close = udp_sock_close,
	.connect = ip4_datagram_connect,
	.disconnect = udp_disconnect,
	.ioctl = udp_ioctl,
	.destroy = udp_sock_destroy,
	.setsockopt = udp_set_option,
	.getsockopt = udp_get_option,
	.compat_setsockopt = udp_set_option_compat,
	.compat_getsockopt = udp_get_option_compat,
	.sendmsg = udp_sendmsg,
	.recvmsg = udp_recv_datagram,
	.sendpage = udp_send_page,
	.backlog_rcv = udp_queue_direct,
	.unhash = udp_sock_unhash,
	.get_port = udp_ipv4_get_port,
	.memory_allocated = &udp_memory_allocated,
	.mem_limits = sysctl_udp_mem,
	.wmem_limits = &sysctl_udp_wmem_min,
	.rmem_limits = &sysctl_udp_rmem_min,
	.obj_size = UDP_SOCK_OBJ_SIZE,
	.hashinfo = udp_hash,
	.name = "UDP",
};
EXPORT_SYMBOL(udp_prot);

} // extern "C"
