// Raw IPv4 sockets: whole packets of one IP protocol, copies of what the
// receive path delivers, ICMP errors about what they sent, the ICMP type
// filter, sends with a kernel-built or a user-built header, /proc/net/raw.
#include <net/icmp.h>
#include <net/neighbour.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/raw.h>
#include <net/route.h>
#include <net/snmp.h>
#include <net/udp.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/inet_abi.h>
#include <quarn/export.h>
#include <quarn/fs.h>
#include <quarn/jiffies.h>
#include <quarn/netdevice.h>
#include <quarn/netfilter.h>
#include <quarn/printk.h>
#include <quarn/proc_fs.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/seq_file.h>
#include <quarn/sock.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include "ip_sockglue_internal.h"

// Keeps raw sockets in a hash table keyed by IP protocol number, which these sockets store in
// local_port, and moves packets between them and the IP layer. Incoming packets and ICMP errors
// walk one chain under the table's read lock and serve each socket that raw_sock_matches()
// accepts. Sending settles address, options and route first, then either passes the user's own
// header on through raw_send_hdrinc() or lets the IP layer build one from pending data. Hashing
// takes a socket reference that unhashing gives back. The /proc listing walks the same table,
// holding its lock from start to stop.
EXTERN_C_BEGIN
struct raw_table raw_ipv4_table = {.lock = __IRQ_RW_LOCK_UNLOCKED(raw_ipv4_table.lock), .ht = {}};
EXTERN_C_END

namespace {

constexpr int MSG_CONFIRM_FLAG = 0x800;
constexpr int MSG_ERRQUEUE_FLAG = 0x2000;
constexpr int ICMP_DEST_UNREACH_T = 3, ICMP_SOURCE_QUENCH_T = 4, ICMP_PARAMETERPROB_T = 12;
constexpr int ICMP_FRAG_NEEDED_C = 4;
constexpr int ST_ESTABLISHED = 1, ST_CLOSE = 7;

bool raw_sock_matches(const struct sock *sk, struct net_namespace *net, unsigned short num, u32 raddr, u32 laddr,
		      int dif)
{
	const struct inet_sock_part *inet = inet_sk(sk);
	return sk->net == net && inet->local_port == num && (!inet->dest_addr || inet->dest_addr == raddr) &&
	       (!inet->bound_addr || inet->bound_addr == laddr) && (!sk->bound_ifindex || sk->bound_ifindex == dif);
}

struct sock *sk_of_node(struct hlist_node *n) { return n ? hlist_entry(n, struct sock, hash_link) : nullptr; }

// Types the socket's filter drops; a message too short to show its type
// is dropped too.
bool icmp_filtered(struct sock *sk, struct skbuff *skb)
{
	if (!pskb_may_pull(skb, sizeof(struct icmp_header)))
		return true;
	unsigned type = ((const struct icmp_header *)skb->data)->type;
	// One bit per type, set meaning drop: a filter of 0x100 drops type 8, since 0x100 >> 8 is 1.
	// Types from 32 up have no bit in the mask and pass.
	if (type < 32)
		return (raw_sk(sk)->icmp_type_filter >> type) & 1;
	return false;
}

// Expects skb->data at the quoted IP header and the transport header at the ICMP header.
void raw_icmp_error_one(struct sock *sk, struct skbuff *skb, u32 info)
{
	struct inet_sock_part *inet = inet_sk(sk);
	const struct icmp_header *icmph = (const struct icmp_header *)skb_transport_header(skb);
	int type = icmph->type, code = icmph->code;
	int err = 0, fatal = 0;
	bool harderr = false;
	// Without recv_errors, an unconnected socket is told nothing: it may send to many peers and
	// could not tell which one the error concerns.
	if (!inet->recv_errors && sk->state != ST_ESTABLISHED)
		return;
	switch (type) {
	default:
		err = EHOSTUNREACH;
		break;
	case ICMP_SOURCE_QUENCH_T:
		return;
	case ICMP_PARAMETERPROB_T:
		err = EPROTO;
		harderr = true;
		break;
	case ICMP_DEST_UNREACH_T:
		err = EHOSTUNREACH;
		// Codes above 15 are not looked up in icmp_err_convert; they keep EHOSTUNREACH and stay
		// non-fatal.
		if (code > 15)
			break;
		err = icmp_err_convert[code].error;
		harderr = icmp_err_convert[code].fatal;
		// Overrides the table: a packet too big for the path is a hard error unless the socket has
		// turned path MTU discovery off.
		if (code == ICMP_FRAG_NEEDED_C) {
			harderr = inet->pmtu_mode != IP_PMTUDISC_DONT;
			err = EMSGSIZE;
		}
		break;
	}
	fatal = harderr;
	if (inet->recv_errors) {
		// what the socket sent: its own header for header-included sockets
		const struct iphdr *iph = (const struct iphdr *)skb->data;
		u8 *payload = inet->hdr_include ? (u8 *)iph : (u8 *)iph + (iph->ihl << 2);
		ip_queue_icmp_error(sk, skb, err, 0, info, payload);
	}
	// With recv_errors set, soft errors are raised too. Without it, a connected socket hears of
	// the fatal ones alone, so an expired TTL, which takes the default case, goes unreported.
	if (inet->recv_errors || fatal) {
		sk->err = err;
		sk->error_report(sk);
	}
}

} // namespace

EXTERN_C_BEGIN

struct sock *raw_socket_lookup(struct net_namespace *net, struct sock *sk, unsigned short num, u32 raddr, u32 laddr,
			       int dif)
{
	// The test begins with sk itself, so a caller continuing a walk must pass the socket after its
	// last match. The caller holds the table lock, since the links are followed without taking it
	// here.
	for (; sk; sk = sk_of_node(sk->hash_link.next))
		if (raw_sock_matches(sk, net, num, raddr, laddr, dif))
			return sk;
	return nullptr;
}
EXPORT_SYMBOL(raw_socket_lookup);

// Consumes skb either way: it is queued, or freed and counted in drops. The return value 1 means
// dropped.
int raw_queue_rcv_skb(struct sock *sk, struct skbuff *skb)
{
	if (sock_queue_rcv_skb(sk, skb) < 0) {
		atomic_inc(&sk->drops);
		kfree_skb(skb);
		return 1;
	}
	return 0;
}
EXPORT_SYMBOL(raw_queue_rcv_skb);

int raw_receive(struct sock *sk, struct skbuff *skb)
{
	// A packet may wait long in the receive queue, so its reference to the connection tracking
	// entry is given up first. Clearing the pointer keeps the later free of the packet from
	// dropping that reference again.
	nf_conntrack_put(skb->ct_entry);
	skb->ct_entry = nullptr;
	// receivers get the whole packet, header included
	skb_push(skb, (unsigned int)(skb->data - skb_network_header(skb)));
	(void)raw_queue_rcv_skb(sk, skb);
	return 0;
}
EXPORT_SYMBOL(raw_receive);

// The caller keeps skb; each socket gets a clone. The result says whether a socket matched, not
// whether one received data: it is 1 even when the ICMP filter refused the packet or the clone
// could not be allocated.
int raw_deliver_copies(struct skbuff *skb, int protocol)
{
	// The mask picks the right bucket as long as RAW_HTABLE_SIZE is a power of two, and it must be
	// the same computation as in raw_hash_sk().
	struct hlist_head *head = &raw_ipv4_table.ht[protocol & (RAW_HTABLE_SIZE - 1)];
	if (hlist_empty(head))
		return 0;
	int delivered = 0;
	const struct iphdr *iph = ip_hdr(skb);
	struct net_namespace *net = skb->dev->net;
	read_lock_guard<irq_mode::unchanged> g(raw_ipv4_table.lock);
	struct sock *sk = raw_socket_lookup(net, sk_of_node(head->first), iph->protocol, iph->saddr, iph->daddr,
					    skb->dev->ifindex);
	while (sk) {
		delivered = 1;
		if (iph->protocol != 1 || !icmp_filtered(sk, skb)) {
			// The lock is held and this may run in interrupt context, so the allocation must not
			// sleep.
			struct skbuff *clone = skb_clone(skb, GFP_ATOMIC);
			if (clone)
				(void)raw_receive(sk, clone);
		}
		sk = raw_socket_lookup(net, sk_of_node(sk->hash_link.next), iph->protocol, iph->saddr, iph->daddr,
				       skb->dev->ifindex);
	}
	return delivered;
}
EXPORT_SYMBOL(raw_deliver_copies);

void raw_deliver_icmp_error(struct skbuff *skb, int protocol, u32 info)
{
	struct hlist_head *head = &raw_ipv4_table.ht[protocol & (RAW_HTABLE_SIZE - 1)];
	if (hlist_empty(head))
		return;
	// the quoted header of what was sent: its roles reversed
	const struct iphdr *iph = (const struct iphdr *)skb->data;
	struct net_namespace *net = skb->dev->net;
	read_lock_guard<irq_mode::unchanged> g(raw_ipv4_table.lock);
	// The quoted packet was sent from here, so its destination is passed as the remote address and
	// its source as the local one, the opposite of raw_deliver_copies().
	struct sock *sk = raw_socket_lookup(net, sk_of_node(head->first), (unsigned short)protocol, iph->daddr,
					    iph->saddr, skb->dev->ifindex);
	while (sk) {
		raw_icmp_error_one(sk, skb, info);
		iph = (const struct iphdr *)skb->data;
		sk = raw_socket_lookup(net, sk_of_node(sk->hash_link.next), (unsigned short)protocol, iph->daddr,
				       iph->saddr, skb->dev->ifindex);
	}
}
EXPORT_SYMBOL(raw_deliver_icmp_error);

void raw_hash_sk(struct sock *sk)
{
	struct hlist_head *head = &raw_ipv4_table.ht[inet_sk(sk)->local_port & (RAW_HTABLE_SIZE - 1)];
	{
		// Interrupts are off while the write lock is held; a receive path interrupting this CPU
		// would otherwise spin on a lock that its own CPU holds.
		write_lock_guard<irq_mode::save> g(raw_ipv4_table.lock);
		hlist_add_head(&sk->hash_link, head);
		// The table's own reference, taken before the lock is released so that no walker finds the
		// socket without it.
		sock_hold(sk);
	}
	sock_prot_inuse_add(sk->net, sk->prot, 1);
}
EXPORT_SYMBOL(raw_hash_sk);

void raw_unhash_sk(struct sock *sk)
{
	bool was_hashed = false;
	{
		write_lock_guard<irq_mode::save> g(raw_ipv4_table.lock);
		// A null pprev means not hashed. Because hlist_del_init() clears it, a second call finds
		// nothing to do, and neither the usage count nor the reference is dropped twice.
		if (sk->hash_link.pprev) {
			hlist_del_init(&sk->hash_link);
			was_hashed = true;
		}
	}
	if (was_hashed) {
		sock_prot_inuse_add(sk->net, sk->prot, -1);
		// the creator still holds its own reference
		WARN_ON(atomic_read(&sk->refcnt) == 1);
		sock_put(sk);
	}
}
EXPORT_SYMBOL(raw_unhash_sk);

EXTERN_C_END

namespace {

// Sends a packet whose IP header the user supplied, filling in just the fields left to the kernel.
// On success, and on failures after the packet is set up, the route reference has moved to the
// packet and *rtp is null; on earlier returns the caller still owns it.
int raw_send_hdrinc(struct sock *sk, void *from, size_t length, struct rt_cache_entry **rtp, unsigned int flags)
{
	struct inet_sock_part *inet = inet_sk(sk);
	struct rt_cache_entry *rt = *rtp;
	struct netdevice *dev = rt->dst.dev;
	struct net_namespace *net = sk->net;
	// The packet goes out as the user built it and is not split here, so one larger than the
	// device's MTU is refused. The MTU is also put on the error queue for the sender to read.
	if (length > dev->mtu) {
		ip_queue_local_error(sk, EMSGSIZE, rt->rt_dst, inet->dest_port, dev->mtu);
		return -EMSGSIZE;
	}
	if (flags & IP_MSG_PROBE)
		return 0;
	int err;
	// Rounds up to a multiple of 16 strictly above the header length: 14 gives 16, and 16 gives
	// 32. The 15 extra bytes requested below leave room for alignment.
	unsigned int reserve = (dev->hard_header_len & ~15u) + 16;
	struct skbuff *skb = sock_alloc_send_skb(sk, length + reserve + 15, flags & MSG_DONTWAIT, &err);
	if (!skb)
		goto error;
	skb_reserve_head(skb, reserve);
	skb->priority = sk->priority;
	skb->mark = sk->mark;
	// The packet now owns the route reference. Clearing the caller's pointer stops its cleanup
	// from releasing it as well; rt itself stays usable while the packet lives.
	skb->route = &rt->dst;
	*rtp = nullptr;
	skb_reset_network_header(skb);
	skb_put(skb, (unsigned int)length);
	skb->csum_mode = CHECKSUM_NONE;
	skb_reset_transport_header(skb);
	if (memcpy_fromiovecend(skb->data, (const struct iovec *)from, 0, (int)length)) {
		err = -EFAULT;
		kfree_skb(skb);
		goto error;
	}
	{
		struct iphdr *iph = ip_hdr(skb);
		unsigned int iphlen = iph->ihl * 4u;
		// a header the data cannot hold would be read past the packet's end
		if (length < sizeof(struct iphdr) || iphlen > length) {
			err = -EINVAL;
			kfree_skb(skb);
			goto error;
		}
		// A header length field below 5 words leaves the header untouched, with no source, length
		// or checksum filled in.
		if (iphlen >= sizeof(*iph)) {
			if (!iph->saddr)
				iph->saddr = rt->rt_src;
			iph->check = 0;
			iph->tot_len = inet_htons((u16)length);
			if (!iph->id) {
				// A packet that may not be fragmented needs no identification, so a zero is kept;
				// otherwise one is chosen for reassembly to work with.
				if (iph->frag_off & inet_htons(IP_DF))
					iph->id = 0;
				else
					__ip_select_ident(iph, &rt->dst, 0);
			}
			// Computed last, because it covers the source, length and identification set above.
			iph->check = ip_fast_csum(iph, iph->ihl);
		}
		if (iph->protocol == 1 && length > iphlen)
			icmp_count_out_type(net, skb->data[iphlen]);
	}
	err = ip_local_out(skb);
	// A positive result is a queueing verdict, not an errno. It becomes -ENOBUFS if the socket
	// asked for errors and the verdict is not 2; otherwise the send counts as successful.
	if (err > 0)
		err = inet->recv_errors && err != 2 ? -ENOBUFS : 0;
	if (err)
		goto error;
	return 0;
error:
	ip_inc_stats(net, IP_MIB_OUTDISCARDS);
	return err;
}

// The ICMP type and code of what an ICMP socket sends, for the route's key.
int raw_probe_icmp(struct msghdr *msg, struct flow_key *fl)
{
	u8 bytes[2];
	int got = 0;
	for (size_t i = 0; i < msg->msg_iovlen && got < 2; i++) {
		// The two bytes may be spread over several segments: with a first segment of 1 byte, the
		// type comes from it and the code from the next nonempty one. Bytes that do not exist
		// count as 0.
		const struct iovec *iov = &msg->msg_iov[i];
		size_t n = iov->iov_len < (size_t)(2 - got) ? iov->iov_len : (size_t)(2 - got);
		if (n && copy_from_user(bytes + got, iov->iov_base, n))
			return -EFAULT;
		got += (int)n;
	}
	fl->uli.icmpt.type = got > 0 ? bytes[0] : 0;
	fl->uli.icmpt.code = got > 1 ? bytes[1] : 0;
	return 0;
}

// Returns len on success and a negative errno otherwise. Once ipc is set up, exits go through out,
// which releases the route and any options that came with the message.
int raw_send_datagram(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len)
{
	static bool family_warned;
	struct inet_sock_part *inet = inet_sk(sk);
	if (len > 0xffff)
		return -EMSGSIZE;
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;
	// a user header shorter than the fixed one is refused before routing
	if (inet->hdr_include && len < sizeof(struct iphdr))
		return -EINVAL;
	u32 daddr;
	if (msg->msg_namelen) {
		auto *usin = (const struct inet_sockaddr_record *)msg->msg_name;
		if (msg->msg_namelen < (int)sizeof(*usin))
			return -EINVAL;
		if (usin->family != AF_INET) {
			// The exchange makes the warning appear once for the whole system, even with
			// concurrent senders. A family of 0 is then accepted as AF_INET; other values are
			// refused.
			if (!__atomic_exchange_n(&family_warned, true, __ATOMIC_RELAXED))
				printk(KERN_INFO "%s forgot to set AF_INET in raw sendmsg. Fix it!\n", current->comm);
			if (usin->family)
				return -EAFNOSUPPORT;
		}
		daddr = usin->addr;
	} else {
		if (sk->state != ST_ESTABLISHED)
			return -EDESTADDRREQ;
		daddr = inet->dest_addr;
	}

	struct ip_send_params ipc = {inet->saddr, sk->bound_ifindex, nullptr};
	bool free_opt = false;
	int err = 0;
	struct rt_cache_entry *rt = nullptr;
	u8 tos;
	u32 saddr;
	if (msg->msg_controllen) {
		err = ip_cmsg_parse_send(sk->net, msg, &ipc);
		if (err)
			goto out;
		if (ipc.opt)
			free_opt = true;
	}
	// ipc.addr changes its meaning here: up to now it was the source address, from the socket or a
	// control message, and from here on it is the final destination.
	saddr = ipc.addr;
	ipc.addr = daddr;
	if (!ipc.opt)
		ipc.opt = inet->sock_ip_opts;
	// Options cannot be combined with a user-built header, which would have to contain them
	// already. With a source route, the packet is routed to the first hop while ipc.addr keeps the
	// final destination.
	if (ipc.opt) {
		err = -EINVAL;
		if (inet->hdr_include)
			goto out;
		if (ipc.opt->srr_at) {
			if (!daddr)
				goto out;
			daddr = ipc.opt->first_hop;
		}
	}
	tos = (u8)((inet->tos & IPTOS_RT_MASK) |
		   ((test_bit(SOCK_LOCALROUTE, &sk->flags) || (msg->msg_flags & 4)) ? RTO_ONLINK : 0));
	if ((ip_ntohl(daddr) & 0xf0000000u) == 0xe0000000u) {
		if (!ipc.oif)
			ipc.oif = inet->mcast_ifindex;
		if (!saddr)
			saddr = inet->mcast_addr;
	}
	{
		struct flow_key fl = {};
		fl.oif = ipc.oif;
		fl.mark = sk->mark;
		fl.dst = daddr;
		fl.src = saddr;
		fl.tos = tos;
		fl.proto = inet->hdr_include ? 255 : sk->protocol;
		if (!inet->hdr_include && sk->protocol == 1) {
			err = raw_probe_icmp(msg, &fl);
			if (err)
				goto out;
		}
		security_sk_classify_flow(sk, &fl);
		err = ip_route_output_flow(sk->net, &rt, &fl, sk, 1);
	}
	if (err)
		goto out;
	err = -EACCES;
	if ((rt->rt_flags & RT_F_BROADCAST) && !test_bit(SOCK_BROADCAST, &sk->flags))
		goto out;
	if ((msg->msg_flags & MSG_CONFIRM_FLAG) && rt->dst.neighbour)
		rt->dst.neighbour->confirmed = jiffies;
	if ((msg->msg_flags & IP_MSG_PROBE) && len == 0) {
		err = 0;
		goto out;
	}
	if (inet->hdr_include) {
		err = raw_send_hdrinc(sk, msg->msg_iov, len, &rt, msg->msg_flags);
	} else {
		if (!ipc.addr)
			ipc.addr = rt->rt_dst;
		// Data sent with MSG_MORE stays pending on the socket for later calls to extend, so
		// appending and pushing happen under the socket lock. A failed append discards everything
		// pending, including data from earlier calls.
		lock_sock(sk);
		err = ip_append_pending(sk, ip_generic_getfrag, msg->msg_iov, (int)len, 0, &ipc, rt, msg->msg_flags);
		if (err)
			ip_flush_pending(sk);
		else if (!(msg->msg_flags & MSG_MORE))
			err = ip_push_pending(sk);
		release_sock(sk);
	}
out:
	// Options taken from the socket belong to it and must not be freed here.
	if (free_opt)
		kfree(ipc.opt);
	ip_rt_put(rt);
	return err < 0 ? err : (int)len;
}

int raw_recv_datagram(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags,
		      int *addr_len)
{
	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	if (addr_len)
		*addr_len = sizeof(struct inet_sockaddr_record);
	if (flags & MSG_ERRQUEUE_FLAG)
		return ip_read_error_queue(sk, msg, (int)len);
	int err;
	struct skbuff *skb = skb_recv_datagram(sk, (unsigned)flags, noblock, &err);
	if (!skb)
		return err;
	size_t copied = skb->len;
	// A 1500-byte packet read into 100 bytes copies 100 and sets MSG_TRUNC in msg_flags. The call
	// returns 100, or 1500 if the caller passed MSG_TRUNC. The rest of the packet is not kept for
	// a later read.
	if (len < copied) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, (int)copied);
	if (!err) {
		sock_recv_timestamp(msg, sk, skb);
		if (msg->msg_name) {
			auto *sin = (struct inet_sockaddr_record *)msg->msg_name;
			*sin = {};
			sin->family = AF_INET;
			sin->addr = ip_hdr(skb)->saddr;
		}
		if (inet_sk(sk)->cmsg_mask)
			ip_cmsg_recv(msg, skb);
		err = (flags & MSG_TRUNC) ? (int)skb->len : (int)copied;
	}
	skb_free_datagram(sk, skb);
	return err;
}

int raw_sock_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	struct inet_sock_part *inet = inet_sk(sk);
	auto *addr = (const struct inet_sockaddr_record *)uaddr;
	if (sk->state != ST_CLOSE || addr_len < (int)sizeof(*addr))
		return -EINVAL;
	int type = inet_addr_type(sk->net, addr->addr);
	if (addr->addr && type != RTN_LOCAL && type != RTN_MULTICAST && type != RTN_BROADCAST)
		return -EADDRNOTAVAIL;
	// bound_addr filters incoming packets and saddr is the source for sending. A multicast or
	// broadcast address can serve as the first but not the second, so saddr is cleared and routing
	// picks a source.
	inet->bound_addr = inet->saddr = addr->addr;
	if (type == RTN_MULTICAST || type == RTN_BROADCAST)
		inet->saddr = 0;
	// The cached route may have been chosen for the old source address.
	inet_drop_cached_route(sk);
	return 0;
}

void raw_sock_close(struct sock *sk, long timeout)
{
	// router-alert delivery ends before the socket does
	(void)ip_ra_set(sk, 0, nullptr);
	sk_common_release(sk);
}

int raw_sock_init(struct sock *sk)
{
	// The filter exists for ICMP sockets; a zero mask lets all types through.
	if (inet_sk(sk)->local_port == 1)
		raw_sk(sk)->icmp_type_filter = 0;
	return 0;
}

void raw_sock_destroy(struct sock *sk)
{
	// Frees data left over from sends with MSG_MORE that were not pushed.
	lock_sock(sk);
	ip_flush_pending(sk);
	release_sock(sk);
}

int raw_filter_set(struct sock *sk, user_in<char> optval, int optlen)
{
	if (optlen > 4)
		optlen = 4;
	// Starting from the current mask lets a short option replace just its leading bytes: with
	// optlen 2 the other two keep their values. A length of 0 changes nothing and succeeds.
	u32 filt = raw_sk(sk)->icmp_type_filter;
	if (optlen > 0 && copy_from((char *)&filt, optval, (unsigned long)optlen))
		return -EFAULT;
	raw_sk(sk)->icmp_type_filter = filt;
	return 0;
}

int raw_filter_get(struct sock *sk, user_inout<char> optval, user_inout<int> optlen)
{
	int len;
	if (copy_from(&len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	if (len > 4)
		len = 4;
	u32 filt = raw_sk(sk)->icmp_type_filter;
	// The length written back is the clamped one, at most 4, so the user learns how many bytes
	// were filled in.
	if (copy_to(optlen, &len) || copy_to(optval, (const char *)&filt, (unsigned long)len))
		return -EFAULT;
	return 0;
}

int raw_set_option(struct sock *sk, int level, int optname, user_in<char> optval, int optlen)
{
	if (level != SOL_RAW)
		return ip_setsockopt(sk, level, optname, optval, optlen);
	if (optname != ICMP_FILTER)
		return -ENOPROTOOPT;
	if (inet_sk(sk)->local_port != 1)
		return -EOPNOTSUPP;
	return raw_filter_set(sk, optval, optlen);
}

int raw_get_option(struct sock *sk, int level, int optname, user_inout<char> optval, user_inout<int> optlen)
{
	if (level != SOL_RAW)
		return ip_getsockopt(sk, level, optname, optval, optlen);
	if (optname != ICMP_FILTER)
		return -ENOPROTOOPT;
	if (inet_sk(sk)->local_port != 1)
		return -EOPNOTSUPP;
	return raw_filter_get(sk, optval, optlen);
}

// The filter is a plain 32-bit mask with the same layout for 32-bit callers, so only the IP-level
// options need the compat path.
int raw_set_option_compat(struct sock *sk, int level, int optname, user_in<char> optval, int optlen)
{
	if (level != SOL_RAW)
		return compat_ip_setsockopt(sk, level, optname, optval, optlen);
	return raw_set_option(sk, level, optname, optval, optlen);
}

int raw_get_option_compat(struct sock *sk, int level, int optname, user_inout<char> optval, user_inout<int> optlen)
{
	if (level != SOL_RAW)
		return compat_ip_getsockopt(sk, level, optname, optval, optlen);
	return raw_get_option(sk, level, optname, optval, optlen);
}

int raw_sock_ioctl(struct sock *sk, int cmd, unsigned long arg)
{
	int amount;
	switch (cmd) {
	case 0x5411:
		amount = atomic_read(&sk->send_alloc);
		break;
	case 0x541b: {
		// The lock keeps the first packet from being dequeued and freed while its length is read.
		// The result is the size of that one packet, not of the whole queue, and 0 if the queue is
		// empty.
		irqsave_guard g(sk->recv_queue.lock);
		struct skbuff *skb = skb_queue_first(&sk->recv_queue);
		amount = skb ? (int)skb->len : 0;
		break;
	}
	default:
		return -ENOIOCTLCMD;
	}
	return copy_to_user((void *)arg, &amount, sizeof(amount)) ? -EFAULT : 0;
}

} // namespace

// The table ties the functions above to the socket layer. There is no get_port because local_port
// holds the protocol number and no port is allocated. The backlog uses raw_queue_rcv_skb()
// directly, since raw_receive() has by then already prepared the packet.
EXTERN_C_BEGIN
struct transport_protocol raw_transport = {
	.close = raw_sock_close,
	.connect = ip4_datagram_connect,
	.disconnect = udp_disconnect,
	.accept = nullptr,
	.ioctl = raw_sock_ioctl,
	.init = raw_sock_init,
	.destroy = raw_sock_destroy,
	.shutdown = nullptr,
	.setsockopt = raw_set_option,
	.getsockopt = raw_get_option,
	.compat_setsockopt = raw_set_option_compat,
	.compat_getsockopt = raw_get_option_compat,
	.sendmsg = raw_send_datagram,
	.recvmsg = raw_recv_datagram,
	.sendpage = nullptr,
	.bind = raw_sock_bind,
	.backlog_rcv = raw_queue_rcv_skb,
	.hash = raw_hash_sk,
	.unhash = raw_unhash_sk,
	.get_port = nullptr,
	.obj_size = RAW_SOCK_OBJ_SIZE,
	.name = "RAW",
};
EXTERN_C_END

namespace {

int raw_seq_header; // the start token: the heading line

// The pos-th socket of the namespace, in chain order.
struct sock *raw_seq_idx(struct seq_file *seq, s64 pos)
{
	auto *state = (struct raw_iter_state *)seq->priv;
	for (int b = 0; b < RAW_HTABLE_SIZE; b++) {
		struct hlist_node *n;
		hlist_for_each(n, &state->table->ht[b])
		{
			struct sock *sk = sk_of_node(n);
			// The order of the tests matters: pos counts down only for sockets of this namespace.
			// The bucket is stored for raw_seq_show() to print.
			if (sk->net == state->p.net && pos-- == 0) {
				state->bucket = b;
				return sk;
			}
		}
	}
	return nullptr;
}

} // namespace

EXTERN_C_BEGIN

void *raw_seq_start(struct seq_file *seq, s64 *pos)
{
	// Held until raw_seq_stop(), which seq_file calls even when this returns null, so the sockets
	// handed out stay linked while they are shown.
	read_lock(&((struct raw_iter_state *)seq->priv)->table->lock);
	return *pos ? (void *)raw_seq_idx(seq, *pos - 1) : (void *)&raw_seq_header;
}
EXPORT_SYMBOL(raw_seq_start);

void *raw_seq_next(struct seq_file *seq, void *, s64 *pos)
{
	++*pos;
	// Position 0 is the heading, so position 1 is the socket with index 0. Each step counts again
	// from the first bucket, which makes a full listing quadratic in the number of sockets.
	return raw_seq_idx(seq, *pos - 1);
}
EXPORT_SYMBOL(raw_seq_next);

void raw_seq_stop(struct seq_file *seq, void *) { read_unlock(&((struct raw_iter_state *)seq->priv)->table->lock); }
EXPORT_SYMBOL(raw_seq_stop);

// The table and operations are parameters so that other raw socket tables can use the same
// iterator. The state is allocated by seq_open_net(), so the table can be set only after that
// succeeds.
int raw_seq_open(struct inode *inode, struct file *file, struct raw_table *table, const struct seq_operations *ops)
{
	if (int err = seq_open_net(inode, file, ops, sizeof(struct raw_iter_state)); err)
		return err;
	auto *state = (struct raw_iter_state *)((struct seq_file *)file->private_data)->priv;
	state->table = table;
	return 0;
}
EXPORT_SYMBOL(raw_seq_open);

EXTERN_C_END

namespace {

int raw_seq_show(struct seq_file *seq, void *v)
{
	if (v == &raw_seq_header) {
		seq_printf(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
				"inode ref pointer drops\n");
		return 0;
	}
	auto *sp = (struct sock *)v;
	const struct inet_sock_part *inet = inet_sk(sp);
	auto *state = (struct raw_iter_state *)seq->priv;
	// The local port column shows the protocol number, and the columns for the remote port, timers
	// and retransmits are constant zeros, as raw sockets have none.
	seq_printf(seq, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %lu %d %p %d\n",
		   state->bucket, inet->bound_addr, inet->local_port, inet->dest_addr, 0u, sp->state,
		   atomic_read(&sp->send_alloc), atomic_read(&sp->recv_alloc), 0, 0ul, 0, sock_i_uid(sp), 0,
		   sock_i_ino(sp), atomic_read(&sp->refcnt), (void *)sp, atomic_read(&sp->drops));
	return 0;
}

const struct seq_operations raw_seq_ops = {
	.start = raw_seq_start,
	.stop = raw_seq_stop,
	.next = raw_seq_next,
	.show = raw_seq_show,
};

int raw_v4_seq_open(struct inode *inode, struct file *file)
{
	return raw_seq_open(inode, file, &raw_ipv4_table, &raw_seq_ops);
}

const struct file_operations raw_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = raw_v4_seq_open,
	.release = seq_release_net,
};

int raw_init_net(struct net_namespace *net)
{
	return proc_net_fops_create(net, "raw", 0444, &raw_seq_fops) ? 0 : -ENOMEM;
}

void raw_exit_net(struct net_namespace *net) { proc_net_remove(net, "raw"); }

// Registering this runs the init function for existing namespaces and for those created later, so
// each has its own "raw" entry.
struct pernet_ops raw_net_ops = {.init = raw_init_net, .exit = raw_exit_net};

} // namespace

EXTERN_C_BEGIN
int raw_proc_init(void) { return register_pernet_subsys(&raw_net_ops); }
void raw_proc_exit(void) { unregister_pernet_subsys(&raw_net_ops); }
EXTERN_C_END
