// The PF_INET family in the kernel: the protocol switch's order and its
// permanent entries, raw copies with their matching and the ICMP filter,
// and the error queue with its records and pending errors.
#include <net/icmp.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/protocol.h>
#include <net/raw.h>
#include <net/ip_fib.h>
#include <net/udp.h>
#include <quarn/checksum.h>
#include <quarn/etherdevice.h>
#include <quarn/errno.h>
#include <quarn/inet_abi.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/net.h>
#include <quarn/netdevice.h>
#include <quarn/skbuff.h>
#include <quarn/sock.h>
#include <quarn/string.h>
#include <quarn/sched.h>
#include <quarn/uaccess.h>
#include <quarn/err.h>

namespace {

u32 ip(u8 a, u8 b, u8 c, u8 d) { return ip_htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

void plain_close(struct sock *sk, long timeout) { sk_common_release(sk); }
struct transport_protocol any_proto = {
	.close = plain_close,
	.setsockopt = ip_setsockopt,
	.getsockopt = ip_getsockopt,
	.obj_size = sizeof(struct inet_sock),
	.name = "KTESTANY",
};
struct inet_protosw any_entry = {
	.type = SOCK_DGRAM, .protocol = 0, .prot = &any_proto, .ops = &inet_dgram_ops, .capability = -1,
	.no_check = 0, .flags = 0,
};
struct inet_protosw udp_override = {
	.type = SOCK_DGRAM, .protocol = 17, .prot = &any_proto, .ops = &inet_dgram_ops, .capability = -1,
	.no_check = 0, .flags = 0,
};

// The transport a new datagram socket of the protocol gets, or the error.
int dgram_prot(int protocol, struct transport_protocol **prot)
{
	struct socket *sock;
	int err = sock_create_kern(AF_INET, SOCK_DGRAM, protocol, &sock);
	if (err)
		return err;
	*prot = sock->sk->prot;
	sock_release(sock);
	return 0;
}

// A wildcard entry serves the protocols no permanent entry names, after
// them; a permanent entry can neither be overridden nor removed.
void switch_keeps_permanent_entries_first(struct ktest *t)
{
	KEXPECT_EQ(t, proto_register(&any_proto, 1), 0);
	struct transport_protocol *prot = nullptr;
	KEXPECT_EQ(t, dgram_prot(99, &prot), -EPROTONOSUPPORT);
	inet_register_protosw(&any_entry);
	KEXPECT_EQ(t, dgram_prot(99, &prot), 0);
	KEXPECT(t, prot == &any_proto);
	KEXPECT_EQ(t, dgram_prot(0, &prot), 0);
	KEXPECT(t, prot == &udp_prot);
	KEXPECT_EQ(t, dgram_prot(17, &prot), 0);
	KEXPECT(t, prot == &udp_prot);

	ktest_capture_start();
	inet_register_protosw(&udp_override);
	struct inet_protosw permanent = udp_override;
	permanent.flags = PROTOSW_F_PERMANENT;
	inet_unregister_protosw(&permanent);
	const char *log = ktest_capture_stop();
	KEXPECT_STR_CONTAINS(t, log, "Attempt to override permanent protocol 17.");
	KEXPECT_STR_CONTAINS(t, log, "Attempt to unregister permanent protocol 17.");
	KEXPECT_EQ(t, dgram_prot(17, &prot), 0);
	KEXPECT(t, prot == &udp_prot);

	inet_unregister_protosw(&any_entry);
	KEXPECT_EQ(t, dgram_prot(99, &prot), -EPROTONOSUPPORT);
	proto_unregister(&any_proto);
}

// An ICMP packet from src to dst of the given type and ICMP length, as
// local delivery hands it on: the data at the ICMP header.
struct skbuff *icmp_packet(u32 src, u32 dst, u8 type, unsigned int icmp_len)
{
	struct skbuff *skb = alloc_skb(64 + icmp_len, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve_head(skb, 32);
	skb_reset_network_header(skb);
	auto *iph = (struct iphdr *)skb_put(skb, sizeof(struct iphdr));
	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = 1;
	iph->saddr = src;
	iph->daddr = dst;
	iph->tot_len = ip_htons((u16)(20 + icmp_len));
	u8 *icmp = skb_put(skb, icmp_len);
	memset(icmp, 0, icmp_len);
	if (icmp_len)
		icmp[0] = type;
	skb_pull(skb, sizeof(struct iphdr));
	skb_reset_transport_header(skb);
	skb->dev = init_net.loopback_dev;
	return skb;
}

struct sock *raw_icmp_sock(struct ktest *t, struct socket **sockp)
{
	int err = sock_create_kern(AF_INET, SOCK_RAW, 1, sockp);
	KEXPECT_EQ(t, err, 0);
	return err ? nullptr : (*sockp)->sk;
}

// What reaching the raw sockets gives: 1 when some socket matched, and
// the packets queued on the socket since.
int deliver(struct sock *sk, struct skbuff *skb, u32 *queued)
{
	u32 before = skb_queue_len(&sk->recv_queue);
	int matched = raw_deliver_copies(skb, 1);
	kfree_skb(skb);
	*queued = skb_queue_len(&sk->recv_queue) - before;
	return matched;
}

void raw_copies_match_and_filter(struct ktest *t)
{
	struct socket *sock;
	struct sock *sk = raw_icmp_sock(t, &sock);
	if (!sk)
		return;
	u32 a = ip(10, 1, 1, 1), b = ip(10, 1, 1, 2);
	u32 queued = 0;
	static const struct {
		const char *name;
		u32 filter;
		u8 type;
		unsigned int len;
		int matched;
		u32 queued;
	} rows[] = {
		{"echo request, no filter", 0, 8, 8, 1, 1},
		{"echo request filtered: matched, not queued", 1u << 8, 8, 8, 1, 0},
		{"echo reply passes the filter", 1u << 8, 0, 8, 1, 1},
		{"type 40 is never filtered", 0xffffffffu, 40, 8, 1, 1},
		{"shorter than an ICMP header is filtered", 0, 8, 4, 1, 0},
	};
	for (auto &r : rows) {
		raw_sk(sk)->icmp_type_filter = r.filter;
		struct skbuff *skb = icmp_packet(a, b, r.type, r.len);
		KEXPECT(t, skb != nullptr);
		if (!skb)
			break;
		int matched = deliver(sk, skb, &queued);
		if (matched != r.matched || queued != r.queued)
			ktest_fail(t, __FILE__, __LINE__, "%s: matched %d queued %u", r.name, matched, queued);
	}
	// A copy holds the whole packet, header first.
	struct skbuff *first = skb_dequeue(&sk->recv_queue);
	KEXPECT(t, first != nullptr);
	if (first) {
		KEXPECT_EQ(t, first->len, 28u);
		KEXPECT_EQ(t, first->data[0], 0x45);
		kfree_skb(first);
	}
	skb_queue_purge(&sk->recv_queue);
	raw_sk(sk)->icmp_type_filter = 0;

	// A bound socket sees only its own address, a connected one only its peer.
	struct inet_sock_part *inet = inet_sk(sk);
	inet->bound_addr = ip(10, 1, 1, 9);
	KEXPECT_EQ(t, deliver(sk, icmp_packet(a, b, 8, 8), &queued), 0);
	inet->bound_addr = b;
	KEXPECT_EQ(t, deliver(sk, icmp_packet(a, b, 8, 8), &queued), 1);
	KEXPECT_EQ(t, queued, 1u);
	inet->dest_addr = ip(10, 1, 1, 7);
	KEXPECT_EQ(t, deliver(sk, icmp_packet(a, b, 8, 8), &queued), 0);
	inet->dest_addr = 0;
	inet->bound_addr = 0;
	sock_release(sock);
}

// The error queue: each record as queued, read in order, the socket's
// pending error always that of the next one.
void error_queue_records_and_pending_error(struct ktest *t)
{
	struct socket *sock;
	struct sock *sk = raw_icmp_sock(t, &sock);
	if (!sk)
		return;
	struct inet_sock_part *inet = inet_sk(sk);
	u32 dst = ip(10, 3, 3, 3);
	ip_queue_local_error(sk, EMSGSIZE, dst, ip_htons(53), 1500);
	KEXPECT_EQ(t, skb_queue_len(&sk->error_queue), 0u); // not asked for
	inet->recv_errors = 1;
	ip_queue_local_error(sk, EMSGSIZE, dst, ip_htons(53), 1500);
	struct skbuff *skb = skb_queue_first(&sk->error_queue);
	KEXPECT(t, skb != nullptr);
	if (!skb)
		goto out;
	{
		struct sock_exterr_cb *serr = SKB_EXT_ERR(skb);
		KEXPECT_EQ(t, serr->ee.ee_errno, (u32)EMSGSIZE);
		KEXPECT_EQ(t, serr->ee.ee_origin, SO_EE_ORIGIN_LOCAL);
		KEXPECT_EQ(t, serr->ee.ee_info, 1500u);
		KEXPECT_EQ(t, serr->ee.ee_type, 0);
		KEXPECT_EQ(t, serr->addr_offset, 16);
		KEXPECT_EQ(t, skb->len, 0u);
		u32 about;
		memcpy(&about, skb_network_header(skb) + serr->addr_offset, 4);
		KEXPECT_EQ(t, about, dst);
	}
	{
		// An ICMP error about a sent packet: 3/4, the quoted header to 10.2.2.2.
		struct skbuff *icmp = icmp_packet(ip(10, 9, 9, 9), ip(10, 1, 1, 2), 3, 8 + 20 + 8);
		KEXPECT(t, icmp != nullptr);
		if (!icmp)
			goto out;
		u8 *h = icmp->data;
		h[1] = 4;
		auto *quoted = (struct iphdr *)(h + 8);
		quoted->version = 4;
		quoted->ihl = 5;
		quoted->daddr = ip(10, 2, 2, 2);
		skb_pull(icmp, 8);
		ip_queue_icmp_error(sk, icmp, EHOSTUNREACH, ip_htons(7), 1400, (u8 *)quoted + 20);
		kfree_skb(icmp);
		KEXPECT_EQ(t, skb_queue_len(&sk->error_queue), 2u);
		struct skbuff *second = sk->error_queue.next->next;
		struct sock_exterr_cb *serr = SKB_EXT_ERR(second);
		KEXPECT_EQ(t, serr->ee.ee_errno, (u32)EHOSTUNREACH);
		KEXPECT_EQ(t, serr->ee.ee_origin, SO_EE_ORIGIN_ICMP);
		KEXPECT_EQ(t, serr->ee.ee_type, 3);
		KEXPECT_EQ(t, serr->ee.ee_code, 4);
		KEXPECT_EQ(t, serr->ee.ee_info, 1400u);
		u32 about;
		memcpy(&about, skb_network_header(second) + serr->addr_offset, 4);
		KEXPECT_EQ(t, about, ip(10, 2, 2, 2));
		KEXPECT_EQ(t, second->len, 8u); // the payload after the quoted header
	}
	{
		// Reads take the oldest; the pending error becomes the next one's.
		kernel_limit_guard kernel;
		struct inet_sockaddr_record from;
		struct iovec iov = {nullptr, 0};
		unsigned char control[64];
		struct msghdr msg = {};
		msg.msg_name = &from;
		msg.msg_iov = &iov;
		msg.msg_iovlen = 1;
		msg.msg_control = control;
		msg.msg_controllen = sizeof(control);
		KEXPECT_EQ(t, ip_read_error_queue(sk, &msg, 0), 0);
		KEXPECT_EQ(t, from.family, AF_INET);
		KEXPECT_EQ(t, from.addr, dst);
		KEXPECT_EQ(t, from.port, ip_htons(53));
		KEXPECT(t, msg.msg_flags & 0x2000);
		auto *cm = (struct cmsghdr *)control;
		KEXPECT_EQ(t, cm->cmsg_level, 0);
		KEXPECT_EQ(t, cm->cmsg_type, 11);
		KEXPECT_EQ(t, cm->cmsg_len, CMSG_LEN(32));
		struct sock_ee_record ee;
		memcpy(&ee, control + CMSG_LEN(0), sizeof(ee));
		KEXPECT_EQ(t, ee.ee_errno, (u32)EMSGSIZE);
		KEXPECT_EQ(t, ee.ee_origin, 1);
		KEXPECT_EQ(t, ee.ee_info, 1500u);
		u16 offender_family;
		memcpy(&offender_family, control + CMSG_LEN(0) + 16, 2);
		KEXPECT_EQ(t, offender_family, 0); // a local error has no offender
		KEXPECT_EQ(t, sk->err, EHOSTUNREACH);

		msg.msg_control = control;
		msg.msg_controllen = sizeof(control);
		msg.msg_flags = 0;
		KEXPECT_EQ(t, ip_read_error_queue(sk, &msg, 0), 0);
		KEXPECT(t, msg.msg_flags & MSG_TRUNC); // 8 payload bytes, no room
		memcpy(&ee, control + CMSG_LEN(0), sizeof(ee));
		KEXPECT_EQ(t, ee.ee_origin, 2);
		u32 offender;
		memcpy(&offender, control + CMSG_LEN(0) + 16 + 4, 4);
		KEXPECT_EQ(t, offender, ip(10, 9, 9, 9));
		KEXPECT_EQ(t, sk->err, 0);
		KEXPECT_EQ(t, ip_read_error_queue(sk, &msg, 0), -EAGAIN);
	}
out:
	skb_queue_purge(&sk->error_queue);
	sock_release(sock);
}

// Control sockets hold no reference on their namespace, and their release
// leaves every count as it was; other namespaces have no IGMP sockets.
void control_sockets_hold_no_namespace(struct ktest *t)
{
	struct net_namespace *net = netns_copy(CLONE_NEWNET, &init_net);
	KEXPECT(t, !IS_ERR(net));
	if (IS_ERR(net))
		return;
	int before = atomic_read(&net->count), init_before = atomic_read(&init_net.count);
	struct socket *sock = nullptr;
	KEXPECT_EQ(t, inet_ctl_sock_create(&sock, AF_INET, SOCK_RAW, 1, net), 0);
	if (sock) {
		KEXPECT(t, sock->sk->net == net);
		KEXPECT_EQ(t, atomic_read(&net->count), before);
		KEXPECT_EQ(t, atomic_read(&init_net.count), init_before);
		KEXPECT(t, sock->sk->hash_link.pprev == nullptr); // it takes no copies
		sock_release(sock);
	}
	KEXPECT_EQ(t, atomic_read(&net->count), before);
	KEXPECT_EQ(t, atomic_read(&init_net.count), init_before);

	// A protocol whose handler serves only the initial namespace (IGMP)
	// has no raw sockets elsewhere; ICMP's serves every namespace.
	struct socket *raw = nullptr;
	KEXPECT_EQ(t, net_sock_create_kern(net, AF_INET, SOCK_RAW, 2, &raw), -EAFNOSUPPORT);
	KEXPECT_EQ(t, net_sock_create_kern(net, AF_INET, SOCK_RAW, 1, &raw), 0);
	if (raw)
		sock_release(raw);
	KEXPECT_EQ(t, net_sock_create_kern(&init_net, AF_INET, SOCK_RAW, 2, &raw), 0);
	if (raw)
		sock_release(raw);
	put_net(net);
}

// A segmentation handler that cuts any packet into two 10-byte segments,
// each with a copy of the link and IPv4 headers in front.
struct skbuff *two_segments(struct skbuff *skb, int features)
{
	struct skbuff *first = nullptr, **tail = &first;
	for (int i = 0; i < 2; i++) {
		struct skbuff *seg = alloc_skb(64, GFP_KERNEL);
		if (!seg)
			break;
		u8 *p = skb_put(seg, 14 + 20 + 10);
		memset(p, 0, 14 + 20 + 10);
		memcpy(p + 14, skb_network_header(skb), 20);
		seg->link_hdr_len = 14;
		seg->net_hdr_off = (u32)(p + 14 - seg->head);
		*tail = seg;
		tail = &seg->next;
	}
	return first;
}
int no_check(struct skbuff *skb) { return 0; }
const struct inet_protocol segmenting = {.gso_send_check = no_check, .gso_segment = two_segments};

struct skbuff *ip_only_packet(u8 protocol, u8 ihl, u16 kinds)
{
	struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
	if (!skb)
		return nullptr;
	auto *iph = (struct iphdr *)skb_put(skb, 20 + 40);
	memset(iph, 0, 60);
	iph->version = 4;
	iph->ihl = ihl;
	iph->protocol = protocol;
	iph->id = ip_htons(700);
	iph->saddr = ip(10, 4, 4, 4);
	iph->daddr = ip(10, 4, 4, 5);
	skb_reset_network_header(skb);
	skb_info(skb)->seg_kinds = kinds;
	return skb;
}

// Each segment leaves as a datagram of its own: the next identification,
// its own length and a valid checksum; kinds IPv4 does not know, short
// headers and protocols without a handler are refused.
void segments_take_their_own_headers(struct ktest *t)
{
	KEXPECT_EQ(t, inet_add_protocol(&segmenting, 253), 0);
	struct skbuff *skb = ip_only_packet(253, 5, 1);
	struct skbuff *segs = skb ? ipv4_gso_segment(skb, 0) : nullptr;
	KEXPECT(t, segs && !IS_ERR(segs));
	if (segs && !IS_ERR(segs)) {
		u16 want_id = 700;
		int n = 0;
		for (struct skbuff *seg = segs; seg; n++) {
			const struct iphdr *iph = ip_hdr(seg);
			KEXPECT_EQ(t, ip_ntohs(iph->id), want_id++);
			KEXPECT_EQ(t, ip_ntohs(iph->tot_len), 30);
			KEXPECT_EQ(t, ip_fast_csum(iph, iph->ihl), 0);
			struct skbuff *next = seg->next;
			seg->next = nullptr;
			kfree_skb(seg);
			seg = next;
		}
		KEXPECT_EQ(t, n, 2);
	}
	kfree_skb(skb);
	static const struct {
		const char *name;
		u8 protocol, ihl;
		u16 kinds;
		long error;
	} refused[] = {
		{"kind 0x10", 253, 5, 0x10, -EINVAL},
		{"header length 4", 253, 4, 1, -EINVAL},
		{"no handler", 252, 5, 1, -EPROTONOSUPPORT},
	};
	for (auto &r : refused) {
		skb = ip_only_packet(r.protocol, r.ihl, r.kinds);
		if (!skb)
			break;
		segs = ipv4_gso_segment(skb, 0);
		if (!IS_ERR(segs) || PTR_ERR(segs) != r.error)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld", r.name, IS_ERR(segs) ? PTR_ERR(segs) : 0L);
		kfree_skb(skb);
	}
	skb = ip_only_packet(253, 5, 1);
	KEXPECT_EQ(t, skb ? ipv4_gso_send_check(skb) : -1, 0);
	KEXPECT_EQ(t, skb ? (int)(skb_transport_header(skb) - skb_network_header(skb)) : 0, 20);
	kfree_skb(skb);
	skb = ip_only_packet(252, 5, 1);
	KEXPECT_EQ(t, skb ? ipv4_gso_send_check(skb) : -1, -EPROTONOSUPPORT);
	kfree_skb(skb);
	KEXPECT_EQ(t, inet_del_protocol(&segmenting, 253), 0);
}

// An IPv4 packet as the transmit path holds it: a 14-byte link header
// first, the protocol set, the checksum partial over the payload.
struct skbuff *framed_packet(u8 protocol, u16 ether_type, u16 kinds)
{
	struct skbuff *skb = alloc_skb(160, GFP_KERNEL);
	if (!skb)
		return nullptr;
	u8 *link = skb_put(skb, 14);
	memset(link, 0, 14);
	struct skbuff *ip = ip_only_packet(protocol, 5, kinds);
	if (!ip) {
		kfree_skb(skb);
		return nullptr;
	}
	memcpy(skb_put(skb, ip->len), ip->data, ip->len);
	kfree_skb(ip);
	skb->net_hdr_off = (u32)(skb->data - skb->head) + 14;
	skb->protocol = ip_htons(ether_type);
	skb_info(skb)->seg_kinds = kinds;
	skb_info(skb)->seg_size = 10;
	skb->csum_mode = CHECKSUM_PARTIAL;
	return skb;
}

void free_list(struct skbuff *segs, int *count)
{
	*count = 0;
	while (segs) {
		struct skbuff *next = segs->next;
		segs->next = nullptr;
		kfree_skb(segs);
		segs = next;
		(*count)++;
	}
}

// The device path finds the protocol's cut by the packet's protocol, and
// gives the packet back at its link header whatever the outcome.
void device_segmentation_goes_through_the_protocol(struct ktest *t)
{
	KEXPECT_EQ(t, inet_add_protocol(&segmenting, 253), 0);
	struct skbuff *skb = framed_packet(253, 0x0800, 1);
	KEXPECT(t, skb != nullptr);
	if (skb) {
		unsigned char *start = skb->data;
		struct skbuff *segs = skb_gso_segment(skb, 0);
		KEXPECT(t, segs && !IS_ERR(segs));
		KEXPECT(t, skb->data == start);
		KEXPECT_EQ(t, skb->link_hdr_len, 14);
		int n = 0;
		if (segs && !IS_ERR(segs))
			free_list(segs, &n);
		KEXPECT_EQ(t, n, 2);
		// Not partial, and a device that takes TCPv4 segmentation: the
		// protocol's check passes and nothing is cut.
		skb->csum_mode = CHECKSUM_NONE;
		KEXPECT(t, skb_gso_segment(skb, NETIF_F_TSO) == nullptr);
		KEXPECT(t, skb->data == start);
		kfree_skb(skb);
	}
	skb = framed_packet(253, 0x88b5, 1);
	if (skb) {
		unsigned char *start = skb->data;
		struct skbuff *segs = skb_gso_segment(skb, 0);
		KEXPECT(t, IS_ERR(segs) && PTR_ERR(segs) == -EPROTONOSUPPORT);
		KEXPECT(t, skb->data == start);
		kfree_skb(skb);
	}
	// The protocol's refusal comes back as the error.
	skb = framed_packet(253, 0x0800, 0x10);
	if (skb) {
		struct skbuff *segs = skb_gso_segment(skb, 0);
		KEXPECT(t, IS_ERR(segs) && PTR_ERR(segs) == -EINVAL);
		kfree_skb(skb);
	}
	KEXPECT_EQ(t, inet_del_protocol(&segmenting, 253), 0);
}

// Three segments, each counted when freed; a driver that refuses one call
// when told to, and counts what it took.
int segs_freed;
void count_seg_free(struct skbuff *) { segs_freed++; }
struct skbuff *three_segments(struct skbuff *skb, int features)
{
	struct skbuff *first = nullptr, **tail = &first;
	for (int i = 0; i < 3; i++) {
		struct skbuff *seg = alloc_skb(64, GFP_KERNEL);
		if (!seg)
			break;
		u8 *p = skb_put(seg, 14 + 20 + 10);
		memset(p, 0, 14 + 20 + 10);
		memcpy(p + 14, skb_network_header(skb), 20);
		seg->link_hdr_len = 14;
		seg->net_hdr_off = (u32)(p + 14 - seg->head);
		seg->destructor = count_seg_free;
		*tail = seg;
		tail = &seg->next;
	}
	return first;
}
const struct inet_protocol cut_in_three = {.gso_send_check = no_check, .gso_segment = three_segments};

struct cut_priv {
	int calls, taken, refuse_call;
};
int refusing_xmit(struct skbuff *skb, struct netdevice *dev)
{
	auto *p = (cut_priv *)netdev_priv(dev);
	if (++p->calls == p->refuse_call)
		return NETDEV_TX_BUSY;
	p->taken++;
	kfree_skb(skb);
	return NETDEV_TX_OK;
}
void cut_setup(struct netdevice *dev)
{
	ether_setup(dev);
	dev->op_xmit = refusing_xmit;
	static const u8 mac[6] = {0x02, 0, 0, 0, 0x71, 0x72};
	memcpy(dev->address, mac, 6);
}
int packets_freed;
void count_packet_free(struct skbuff *) { packets_freed++; }

// A device without segmentation gets the segments one by one: a refusal
// keeps the rest on the packet for the next try, the discipline sends
// them first, and a packet freed half sent takes its segments along.
void a_device_without_segmentation_gets_the_segments(struct ktest *t)
{
	KEXPECT_EQ(t, inet_add_protocol(&cut_in_three, 253), 0);
	struct netdevice *dev = alloc_netdev(sizeof(cut_priv), "ktcut", cut_setup);
	KEXPECT(t, dev && register_netdev(dev) == 0);
	if (!dev) {
		KEXPECT_EQ(t, inet_del_protocol(&cut_in_three, 253), 0);
		return;
	}
	auto *p = (cut_priv *)netdev_priv(dev);
	dev->features = NETIF_F_SG | NETIF_F_HW_CSUM;
	struct dev_queue *txq = netdev_get_tx_queue(dev, 0);

	*p = {.calls = 0, .taken = 0, .refuse_call = 3};
	segs_freed = packets_freed = 0;
	struct skbuff *skb = framed_packet(253, 0x0800, 1);
	if (skb) {
		skb->dev = dev;
		skb->destructor = count_packet_free;
		KEXPECT_EQ(t, dev_xmit_to_driver(skb, dev, txq), NETDEV_TX_BUSY);
		KEXPECT_EQ(t, p->taken, 2);
		KEXPECT(t, skb->next && !skb->next->next);
		KEXPECT_EQ(t, packets_freed, 0);
		KEXPECT_EQ(t, dev_xmit_to_driver(skb, dev, txq), NETDEV_TX_OK);
		KEXPECT_EQ(t, p->taken, 3);
		KEXPECT_EQ(t, segs_freed, 3);
		KEXPECT_EQ(t, packets_freed, 1);
	}
	// Freed with a segment unsent: it goes too, and the packet's own
	// destructor still runs once.
	*p = {.calls = 0, .taken = 0, .refuse_call = 2};
	segs_freed = packets_freed = 0;
	skb = framed_packet(253, 0x0800, 1);
	if (skb) {
		skb->dev = dev;
		skb->destructor = count_packet_free;
		KEXPECT_EQ(t, dev_xmit_to_driver(skb, dev, txq), NETDEV_TX_BUSY);
		kfree_skb(skb);
		KEXPECT_EQ(t, segs_freed, 3);
		KEXPECT_EQ(t, packets_freed, 1);
	}
	// Through the discipline: the refused rest is sent first on the rerun.
	rtnl_lock();
	KEXPECT_EQ(t, dev_change_flags(dev, dev->flags | IFF_UP), 0);
	rtnl_unlock();
	*p = {.calls = 0, .taken = 0, .refuse_call = 2};
	skb = framed_packet(253, 0x0800, 1);
	if (skb) {
		skb->dev = dev;
		KEXPECT_EQ(t, dev_queue_xmit(skb), 0);
		(void)ktest_wait_until([&] { return READ_ONCE(p->taken) >= 3; });
		KEXPECT_EQ(t, p->taken, 3);
	}
	unregister_netdev(dev);
	free_netdev(dev);
	KEXPECT_EQ(t, inet_del_protocol(&cut_in_three, 253), 0);
}

// A 40-byte payload whose sum is partial at byte 6 of the transport part.
struct skbuff *partial_sum_packet(void)
{
	struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve_head(skb, 16);
	u8 *p = skb_put(skb, 20 + 40);
	for (int i = 0; i < 60; i++)
		p[i] = (u8)(i * 13 + 1);
	p[20 + 6] = p[20 + 7] = 0;
	skb->csum_mode = CHECKSUM_PARTIAL;
	skb->sum_start = (u16)(skb_headroom(skb) + 20);
	skb->sum_offset = 6;
	return skb;
}

// The software sum makes the region sum to zero; a clone's shared data
// is copied first, so the original keeps its bytes.
void software_checksum_fills_a_partial_sum(struct ktest *t)
{
	struct skbuff *skb = partial_sum_packet();
	KEXPECT(t, skb != nullptr);
	if (!skb)
		return;
	struct skbuff *clone = skb_clone(skb, GFP_KERNEL);
	KEXPECT(t, clone != nullptr);
	if (clone) {
		KEXPECT_EQ(t, skb_checksum_help(clone), 0);
		KEXPECT_EQ(t, clone->csum_mode, CHECKSUM_NONE);
		KEXPECT_EQ(t, csum_fold(skb_checksum(clone, 20, 40, 0)), 0);
		KEXPECT(t, skb->data[26] == 0 && skb->data[27] == 0);
		kfree_skb(clone);
	}
	KEXPECT_EQ(t, skb_checksum_help(skb), 0);
	KEXPECT_EQ(t, csum_fold(skb_checksum(skb, 20, 40, 0)), 0);
	// Nothing left to do: the bytes stay.
	u8 before[60];
	memcpy(before, skb->data, 60);
	KEXPECT_EQ(t, skb_checksum_help(skb), 0);
	KEXPECT_EQ(t, memcmp(before, skb->data, 60), 0);
	kfree_skb(skb);

	// A sum that would lie past the data is refused, the packet kept.
	skb = partial_sum_packet();
	if (skb) {
		skb->sum_offset = 39;
		ktest_capture_start();
		KEXPECT_EQ(t, skb_checksum_help(skb), -EINVAL);
		(void)ktest_capture_stop();
		KEXPECT_EQ(t, skb->csum_mode, CHECKSUM_PARTIAL);
		kfree_skb(skb);
	}
}

// A sock freed while still alive, or a stream sock freed before it is
// closed, is reported and left as it is: the system goes on.
void freeing_a_live_sock_is_reported_not_fatal(struct ktest *t)
{
	const struct {
		int type;
		const char *report;
	} rows[] = {
		{SOCK_DGRAM, "Attempt to release alive inet socket"},
		{SOCK_STREAM, "Attempt to release TCP socket in state"},
	};
	for (const auto &row : rows) {
		struct socket *sock;
		KEXPECT_EQ(t, sock_create_kern(AF_INET, row.type, 0, &sock), 0);
		if (!sock)
			continue;
		struct sock *sk = sock->sk;
		if (row.type == SOCK_STREAM)
			sk->state = 10; // listening: any state but closed (7)
		ktest_capture_start();
		inet_sock_destruct(sk);
		const char *log = ktest_capture_stop();
		KEXPECT(t, log && strstr(log, row.report) != nullptr);
		if (row.type == SOCK_STREAM)
			sk->state = 7;
		sock_release(sock);
	}
}

} // namespace

KTEST_SUITE(inet, "inet", KTEST_LATE,
	    {"switch keeps permanent entries first", switch_keeps_permanent_entries_first},
	    {"raw copies match and filter", raw_copies_match_and_filter},
	    {"error queue records and pending error", error_queue_records_and_pending_error},
	    {"control sockets hold no namespace", control_sockets_hold_no_namespace},
	    {"segments take their own headers", segments_take_their_own_headers},
	    {"device segmentation goes through the protocol", device_segmentation_goes_through_the_protocol},
	    {"software checksum fills a partial sum", software_checksum_fills_a_partial_sum},
	    {"a device without segmentation gets the segments", a_device_without_segmentation_gets_the_segments},
	    {"freeing a live sock is reported, not fatal", freeing_a_live_sock_is_reported_not_fatal});
