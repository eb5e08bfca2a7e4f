// ICMP: checking and dispatching received messages, answering echo and
// timestamp requests, passing errors to the protocols they quote, and
// sending errors for the rest of the stack through per-CPU control sockets.
#include <net/dst.h>
#include <net/icmp.h>
#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/protocol.h>
#include <net/route.h>
#include <net/snmp.h>
#include <quarn/bottom_half.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/kernel.h>
#include <quarn/net.h>
#include <quarn/netfilter.h>
#include <quarn/netdevice.h>
#include <quarn/printk.h>
#include <quarn/rcupdate.h>
#include <quarn/skbuff.h>
#include <quarn/slab.h>
#include <quarn/smp.h>
#include <quarn/sock.h>
#include <quarn/socket_abi.h>
#include <quarn/string.h>
#include <quarn/sysctl.h>
#include "icmp_rules.h"
#include <net/inet_sock.h>
#include <net/raw.h>

namespace {

// Takes in ICMP messages and sends replies and errors. A received packet enters icmp_receive,
// which checks it, strips the header and picks a handler by type. The echo and timestamp handlers
// fill an icmp_reply for icmp_send_reply, while icmp_send fills one on behalf of other code. Both
// senders lock this CPU's control socket, look up a route, ask the rate limiter and let icmp_push
// build the message and its checksum. Sockets and settings belong to a namespace, and
// icmp_net_init must have made them before anything can be sent.
constexpr u8 proto_icmp = 1;
constexpr u8 tos_mask = 0x1e;
constexpr u8 prec_internetcontrol = 0xc0;
constexpr int ctl_sock_sndbuf = 131520;

// The swap is its own inverse, so it also turns host constants into wire order, as icmp_send does
// with IP_OFFSET.
constexpr u16 ntohs16(u16 v) { return (u16)((v >> 8) | (v << 8)); }
u32 ntohl32(u32 v) { return __builtin_bswap32(v); }

// Ones' complement sums, folded to 16 bits at the end.
u32 sum_add(u32 a, u32 b)
{
	a += b;
	// A carry out of bit 31 is added back at the bottom: 0xffffffff + 2 wraps to 1, which is less
	// than 2, so the result is 2.
	return a + (a < b);
}
// Adds 16-bit words with the first byte as the low half, and a last odd byte as a low half on its
// own. Bytes 01 02 03 give 0x0201 + 0x03 = 0x0204. The 64-bit accumulator collects the carries,
// which are folded back before returning.
u32 sum_bytes(const void *p, unsigned len, u32 sum)
{
	const u8 *b = (const u8 *)p;
	u64 acc = sum;
	for (unsigned i = 0; i + 1 < len; i += 2)
		acc += (u32)(b[i] | (b[i + 1] << 8));
	if (len & 1)
		acc += b[len - 1];
	while (acc >> 32)
		acc = (acc & 0xffffffffu) + (acc >> 32);
	return (u32)acc;
}
u16 sum_fold(u32 sum)
{
	// One fold can itself carry, hence the second: 0x1ffff becomes 0x10000, then 1, and the
	// complement is 0xfffe. Data that includes a correct checksum sums to 0xffff and so yields 0.
	sum = (sum & 0xffff) + (sum >> 16);
	sum = (sum & 0xffff) + (sum >> 16);
	return (u16)~sum;
}
// A block's sum placed at an odd offset has its bytes swapped.
u32 sum_block_add(u32 sum, u32 block, int offset)
{
	// Swapping inside each 16-bit half turns 0x1234 into 0x3412, which is what the block would
	// have summed to one byte further on.
	if (offset & 1)
		block = ((block & 0x00ff00ffu) << 8) | ((block >> 8) & 0x00ff00ffu);
	return sum_add(sum, block);
}

// What a reply or error carries: the ICMP header (and timestamps), where
// its quoted data lies in the packet answered, and the echoed options.
struct icmp_reply {
	// icmp_push copies head_len bytes from the start of this struct, so the times must directly
	// follow the header.
	struct {
		struct icmp_header hdr;
		u32 times[3];
	} data;
	struct skbuff *skb;
	// Counted from skb->data, and negative when data has already moved past the IP header.
	int offset;
	int data_len;
	int head_len;
	// The room member reserves space behind ip_opts for the option bytes themselves.
	union {
		struct ip_opts opt;
		u8 room[sizeof(struct ip_opts) + MAX_IPOPTLEN];
	} replyopts;
};

// A packet without a device must carry a route, as that is then the only way to its namespace.
struct net_namespace *net_of(struct skbuff *skb) { return skb->dev ? skb->dev->net : skb->route->dev->net; }

// This CPU's control socket, locked with softirqs off; none when it is
// busy (a sender interrupted on this CPU must not wait for itself).
struct sock *icmp_xmit_lock(struct net_namespace *net)
{
	// Softirqs go off before the CPU number is read, so the task cannot move to another CPU and
	// use the wrong socket. On success they stay off until icmp_xmit_unlock, and a null return has
	// already turned them back on.
	local_bh_disable();
	struct sock *sk = net->ipv4.icmp_sk ? net->ipv4.icmp_sk[smp_processor_id()] : nullptr;
	if (!sk || !_spin_trylock(&sk->lock.slock.raw)) {
		local_bh_enable();
		return nullptr;
	}
	return sk;
}

void icmp_xmit_unlock(struct sock *sk)
{
	_spin_unlock(&sk->lock.slock.raw);
	local_bh_enable();
}

// Types outside the rate mask and routes over loopback pass without touching the limiter. The rest
// are charged to the destination entry of the outgoing route.
bool icmp_rate_allow(struct net_namespace *net, struct rt_cache_entry *rt, int type, int code)
{
	if (!icmp_type_limited((unsigned)type, (unsigned)code, (u32)net->ipv4.sysctl_icmp_ratemask))
		return true;
	if (rt->dst.dev && (rt->dst.dev->flags & IFF_LOOPBACK))
		return true;
	return xrlim_allow(&rt->dst, net->ipv4.sysctl_icmp_ratelimit) != 0;
}

// Copies quoted data out of the packet answered, summing as it goes.
int icmp_glue_bits(void *from, char *to, int offset, int len, int odd, struct skbuff *skb)
{
	auto *param = (struct icmp_reply *)from;
	u32 csum = skb_copy_and_csum_bits(param->skb, param->offset + offset, (u8 *)to, len, 0);
	skb->csum = sum_block_add(skb->csum, csum, odd);
	// An error travels as related to the connection of what it quotes;
	// a buffer filled in several pieces takes its reference once.
	if (icmp_type_is_error(param->data.hdr.type) && !skb->ct_entry)
		nf_ct_attach(skb, param->skb);
	return 0;
}

// The caller must hold the socket's lock, because the pending queue belongs to the socket. The
// length passed includes the header, whose space is reserved now and filled in once the data has
// been summed.
void icmp_push(struct sock *sk, struct icmp_reply *param, struct ip_send_params *ipc, struct rt_cache_entry *rt)
{
	if (ip_append_pending(sk, icmp_glue_bits, param, param->data_len + param->head_len, param->head_len, ipc, rt,
			      IP_MSG_DONTWAIT) < 0) {
		// Pieces queued before the failure are dropped, or they would end up in the next message
		// sent from this socket.
		ip_flush_pending(sk);
		return;
	}
	struct skbuff *first = skb_queue_first(&sk->send_queue);
	if (!first)
		return;
	u32 csum = 0;
	// The queue is circular and its head stands in as the end marker. Each buffer holds the sum of
	// the data copied into it, so only the header is left to add.
	for (struct skbuff *p = first; p != (struct skbuff *)&sk->send_queue; p = p->next)
		csum = sum_add(csum, p->csum);
	auto *icmph = (struct icmp_header *)skb_transport_header(first);
	memcpy(icmph, &param->data, (size_t)param->head_len);
	// The field must be zero while it is summed. For replies it still holds the checksum copied
	// from the request.
	icmph->checksum = 0;
	csum = sum_bytes(icmph, (unsigned)param->head_len, csum);
	icmph->checksum = sum_fold(csum);
	// The checksum is complete at this point, so the device must not be asked for one.
	first->csum_mode = CHECKSUM_NONE;
	(void)ip_push_pending(sk);
}

// Echo and timestamp answers: back along the request's route.
void icmp_send_reply(struct icmp_reply *param, struct skbuff *skb)
{
	struct rt_cache_entry *rt = skb_rt(skb);
	struct net_namespace *net = rt->dst.dev->net;
	// Done before the lock is taken, so this failure needs no unlock.
	if (ip_options_build_echo(&param->replyopts.opt, skb))
		return;
	struct sock *sk = icmp_xmit_lock(net);
	if (!sk)
		return;
	struct ip_send_params ipc = {};
	ipc.addr = rt->rt_src;
	ipc.opt = param->replyopts.opt.opt_len ? &param->replyopts.opt : nullptr;
	u32 daddr = ipc.addr;
	// With a source route the packet is routed to the first hop, while ipc.addr still names the
	// requester.
	if (ipc.opt && ipc.opt->srr_at)
		daddr = param->replyopts.opt.first_hop;
	struct flow_key fl = {};
	fl.dst = daddr;
	fl.src = rt->rt_spec_dst;
	fl.tos = ip_hdr(skb)->tos & IPTOS_RT_MASK;
	fl.proto = proto_icmp;
	struct rt_cache_entry *out;
	if (ip_route_output_key(net, &out, &fl) == 0) {
		if (icmp_rate_allow(net, out, param->data.hdr.type, param->data.hdr.code))
			icmp_push(sk, param, &ipc, out);
		// The route reference is dropped whether or not the limiter let the reply out.
		ip_rt_put(out);
	}
	icmp_xmit_unlock(sk);
}

typedef void (*icmp_handler_t)(struct skbuff *skb, const struct icmp_header *h);

// On entry skb->data is at the quoted IP header, since icmp_receive has pulled the ICMP header and
// passes a copy of it in h. The quoted header names the protocol to be told, and info carries the
// MTU or the parameter pointer to it, or 0.
void icmp_handle_error(struct skbuff *skb, const struct icmp_header *h)
{
	struct net_namespace *net = net_of(skb);
	if (!pskb_may_pull(skb, sizeof(struct iphdr)))
		goto bad;
	{
		auto *iph = (const struct iphdr *)skb->data;
		if (iph->ihl < 5)
			goto bad;
		u32 info = 0;
		if (h->type == ICMP_DEST_UNREACH) {
			const u8 *d = (const u8 *)&iph->daddr;
			switch (h->code) {
			case ICMP_FRAG_NEEDED:
				if (ipv4_config.no_pmtu_disc) {
					if (net_ratelimit())
						printk(KERN_INFO "ICMP: %u.%u.%u.%u: fragmentation needed and DF set.\n", d[0], d[1],
						       d[2], d[3]);
				} else {
					// A result of 0 ends the handling, and no socket or protocol hears of the
					// message. Otherwise the result replaces the MTU the message gave.
					info = rt_cache_frag_needed(net, iph, ntohs16(h->un.frag.mtu), skb->dev);
					if (!info)
						return;
				}
				break;
			case ICMP_SR_FAILED:
				if (net_ratelimit())
					printk(KERN_INFO "ICMP: %u.%u.%u.%u: Source Route Failed.\n", d[0], d[1], d[2], d[3]);
				break;
			default:
				break;
			}
			// Checked after the switch, so codes beyond the known range stop here before reaching
			// any protocol.
			if (h->code > NR_ICMP_UNREACH)
				return;
		} else if (h->type == ICMP_PARAMETERPROB) {
			// The pointer is the first byte on the wire: 14 00 00 00 in hex reads as 0x14000000,
			// and the shift leaves 20.
			info = ntohl32(h->un.gateway) >> 24;
		}

		// With the setting nonzero this test is skipped and such messages are handled like others.
		// With 0 they are dropped and, within the log's rate limit, reported.
		if (!net->ipv4.sysctl_icmp_ignore_bogus_error_responses &&
		    inet_addr_type(net, iph->daddr) == RTN_BROADCAST) {
			if (net_ratelimit()) {
				const u8 *s = (const u8 *)&ip_hdr(skb)->saddr, *d = (const u8 *)&iph->daddr;
				printk(KERN_WARNING "%u.%u.%u.%u sent an invalid ICMP type %u, code %u error to a broadcast: "
				       "%u.%u.%u.%u on %s\n",
				       s[0], s[1], s[2], s[3], h->type, h->code, d[0], d[1], d[2], d[3],
				       skb->dev ? skb->dev->name : "");
			}
			return;
		}
		// Protocols need the quoted header with its options plus 8 bytes of what follows to find
		// the connection. With ihl 5 that is 28 bytes.
		if (!pskb_may_pull(skb, iph->ihl * 4u + 8))
			return;
		// The pull may have moved the data, so the older pointer can no longer be used.
		iph = (const struct iphdr *)skb->data;
		int protocol = iph->protocol;
		raw_deliver_icmp_error(skb, protocol, info);
		// The read lock keeps the protocol entry in place while its handler runs.
		rcu_read_lock();
		const struct inet_protocol *ipprot = rcu_dereference(inet_protocol_table[protocol]);
		if (ipprot && ipprot->err_handler)
			ipprot->err_handler(skb, info);
		rcu_read_unlock();
		return;
	}
bad:
	icmp_inc_stats_bh(net, ICMP_MIB_INERRORS);
}

void icmp_handle_redirect(struct skbuff *skb, const struct icmp_header *h)
{
	// A message too short to quote an IP header counts as an input error, while a failed pull
	// below returns uncounted.
	if (skb->len < sizeof(struct iphdr)) {
		icmp_inc_stats_bh(net_of(skb), ICMP_MIB_INERRORS);
		return;
	}
	if (!pskb_may_pull(skb, sizeof(struct iphdr)))
		return;
	auto *iph = (const struct iphdr *)skb->data;
	// Codes 4-7 are unknown, 8 and up wrap around.
	switch (h->code & 7) {
	case ICMP_REDIR_NET:
	case ICMP_REDIR_NETTOS:
	case ICMP_REDIR_HOST:
	case ICMP_REDIR_HOSTTOS:
		// The redirect's sender and its suggested gateway come from the message itself, the
		// destination and source from the packet it quotes.
		rt_cache_redirect(ip_hdr(skb)->saddr, iph->daddr, h->un.gateway, iph->saddr, skb->dev);
		break;
	default:
		break;
	}
}

void icmp_handle_echo(struct skbuff *skb, const struct icmp_header *h)
{
	if (net_of(skb)->ipv4.sysctl_icmp_echo_ignore_all)
		return;
	struct icmp_reply param = {};
	// Copying the whole header keeps the identifier and sequence number, by which the requester
	// matches the answer.
	param.data.hdr = *h;
	param.data.hdr.type = ICMP_ECHOREPLY;
	param.skb = skb;
	param.offset = 0;
	// The ICMP header is already pulled, so a 64-byte request leaves 56 bytes here, and with the
	// 8-byte header the reply is 64 again.
	param.data_len = (int)skb->len;
	param.head_len = sizeof(struct icmp_header);
	icmp_send_reply(&param, skb);
}

void icmp_handle_timestamp(struct skbuff *skb, const struct icmp_header *h)
{
	if (skb->len < 4) {
		icmp_inc_stats_bh(net_of(skb), ICMP_MIB_INERRORS);
		return;
	}
	struct icmp_reply param = {};
	param.data.times[1] = ip_options_timestamp();
	// Receive and transmit time are the same reading. The first slot takes the sender's own time
	// from the request, already in wire order.
	param.data.times[2] = param.data.times[1];
	if (skb_copy_bits(skb, 0, &param.data.times[0], 4))
		return;
	param.data.hdr = *h;
	param.data.hdr.type = ICMP_TIMESTAMPREPLY;
	param.data.hdr.code = 0;
	param.skb = skb;
	param.offset = 0;
	param.data_len = 0;
	// All three times travel as part of the header, 8 + 12 = 20 bytes, so no data is quoted and
	// icmp_push sums everything from param.data.
	param.head_len = sizeof(struct icmp_header) + 12;
	icmp_send_reply(&param, skb);
}

// Changes no state and only logs a mask that fits none of the device's addresses. It acts for
// directly connected senders, on a forwarding interface with martian logging on for the device or
// for all.
void icmp_handle_mask_reply(struct skbuff *skb, const struct icmp_header *h)
{
	struct rt_cache_entry *rt = skb_rt(skb);
	struct netdevice *dev = skb->dev;
	if (skb->len < 4 || !(rt->rt_flags & RT_F_DIRECTSRC))
		return;
	rcu_read_lock();
	struct in_device *in_dev = __in_dev_get(dev);
	if (!in_dev || !in_dev->ifa_list || !ipv4_devconf_get(in_dev, IPV4_DEVCONF_FORWARDING) ||
	    !(ipv4_devconf_get(in_dev, IPV4_DEVCONF_LOG_MARTIANS) ||
	      ipv4_devconf_all(dev->net, IPV4_DEVCONF_LOG_MARTIANS))) {
		rcu_read_unlock();
		return;
	}
	u32 mask;
	if (skb_copy_bits(skb, 0, &mask, 4)) {
		rcu_read_unlock();
		return;
	}
	// One address with the same mask and the sender in its subnet is enough to stay quiet. The
	// list may only be walked under the RCU read lock.
	for (struct inet_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
		if (mask == ifa->ifa_mask && ifa_same_subnet(rt->rt_src, ifa->ifa_address, ifa->ifa_mask)) {
			rcu_read_unlock();
			return;
		}
	rcu_read_unlock();
	if (net_ratelimit()) {
		const u8 *m = (const u8 *)&mask, *s = (const u8 *)&rt->rt_src;
		printk(KERN_INFO "Wrong address mask %u.%u.%u.%u from %s/%u.%u.%u.%u\n", m[0], m[1], m[2], m[3], dev->name, s[0],
		       s[1], s[2], s[3]);
	}
}

void icmp_discard(struct skbuff *skb, const struct icmp_header *) { icmp_discard_to_diverters(skb); }

// By type 0-18; address mask requests (17) have no handler and are dropped.
constexpr icmp_handler_t icmp_type_table[NR_ICMP_TYPES + 1] = {
	icmp_discard,          icmp_discard,          icmp_discard,           icmp_handle_error,
	icmp_handle_error,     icmp_handle_redirect,  icmp_discard,           icmp_discard,
	icmp_handle_echo,      icmp_discard,          icmp_discard,           icmp_handle_error,
	icmp_handle_error,     icmp_handle_timestamp, icmp_discard,           icmp_discard,
	icmp_discard,          nullptr,               icmp_handle_mask_reply,
};

// A received message's checksum over the whole packet from its ICMP header.
bool icmp_checksum_ok(struct skbuff *skb)
{
	switch (skb->csum_mode) {
	case CHECKSUM_UNNECESSARY:
	case CHECKSUM_PARTIAL:
		return true;
	case CHECKSUM_COMPLETE:
		// A sum from the device that fails is not final: the code falls through and sums the
		// packet itself before rejecting it.
		if (!sum_fold(skb->csum))
			return true;
		[[fallthrough]];
	default:
		return !sum_fold(skb_checksum(skb, 0, (int)skb->len, 0));
	}
}

} // namespace

EXTERN_C_BEGIN

void icmp_discard_to_diverters(struct skbuff *skb) { (void)inet_dualstack_handler(1, skb); }

void icmp_count_out_type(struct net_namespace *net, int type)
{
	// Sent types are counted from ICMPMSG_OUT_BASE on, received ones from 0, in the same set of
	// counters. The mask keeps the index within 256 slots.
	icmpmsg_inc_stats(net, ICMPMSG_OUT_BASE + (type & 0xff));
	icmp_inc_stats(net, ICMP_MIB_OUTMSGS);
}

// Takes over the packet: both exits free it and return 0, even for bad input, so handlers must not
// free it.
int icmp_receive(struct skbuff *skb)
{
	struct rt_cache_entry *rt = skb_rt(skb);
	struct net_namespace *net = net_of(skb);
	icmp_inc_stats_bh(net, ICMP_MIB_INMSGS);
	// Must come before the header is pulled, since the sum starts at skb->data and has to cover
	// the header.
	if (!icmp_checksum_ok(skb))
		goto error;
	if (!pskb_may_pull(skb, sizeof(struct icmp_header)))
		goto error;
	{
		struct icmp_header h;
		// Handlers get this copy because their own pulls may move the packet's data.
		memcpy(&h, skb->data, sizeof(h));
		skb_pull(skb, sizeof(h));
		icmpmsg_inc_stats(net, h.type);
		// Bounds the index into icmp_type_table, which ends at NR_ICMP_TYPES.
		if (h.type > NR_ICMP_TYPES)
			goto error;
		// For broadcast and multicast, echo and timestamp requests depend on the setting and
		// address mask messages pass. Any other type counts as an error, so one packet cannot
		// deliver error reports to many hosts.
		if (rt && (rt->rt_flags & (RT_F_BROADCAST | RT_F_MULTICAST))) {
			bool request = h.type == ICMP_ECHO || h.type == ICMP_TIMESTAMP;
			if (request && net->ipv4.sysctl_icmp_echo_ignore_broadcasts)
				goto error;
			if (!request && h.type != ICMP_ADDRESS && h.type != ICMP_ADDRESSREPLY)
				goto error;
		}
		// Reassembled datagrams may have lost the header's checksum.
		if (skb_is_nonlinear(skb))
			ip_send_check(ip_hdr(skb));
		// A result of 0 from the first call keeps the message from its handler.
		if (inet_dualstack_handler(1, skb) != 0 && icmp_type_table[h.type])
			icmp_type_table[h.type](skb, &h);
	}
	kfree_skb(skb);
	return 0;
error:
	icmp_inc_stats_bh(net, ICMP_MIB_INERRORS);
	kfree_skb(skb);
	return 0;
}

// Sends a message about skb_in, which stays with the caller. Nothing is returned: a packet that
// must not be answered, a busy socket, a missing route or the rate limit all end in silence.
void icmp_send(struct skbuff *skb_in, int type, int code, u32 info)
{
	struct rt_cache_entry *rt = skb_rt(skb_in);
	if (!rt)
		return;
	struct net_namespace *net = rt->dst.dev->net;
	struct iphdr *iph = ip_hdr(skb_in);
	// The IP header is read directly below, so it must lie wholly inside the buffer's linear part.
	if ((u8 *)iph < skb_in->head || (u8 *)iph + sizeof(*iph) > skb_tail_pointer(skb_in))
		return;
	if (skb_in->pkt_class != PACKET_HOST)
		return;
	if (rt->rt_flags & (RT_F_BROADCAST | RT_F_MULTICAST))
		return;
	// Only the first fragment has the transport header that a receiver needs to match the error.
	if (iph->frag_off & ntohs16(IP_OFFSET))
		return;
	// No errors about errors.
	if (icmp_type_is_error((unsigned)type) && iph->protocol == proto_icmp) {
		// If data already stands at the transport header, the IP header is at -20, and with ihl 5
		// this gives 0, the ICMP type byte. Unknown types are treated like errors, while a quoted
		// echo request may be answered with one.
		int at = (int)((u8 *)iph - skb_in->data) + iph->ihl * 4;
		u8 inner;
		if (skb_copy_bits(skb_in, at, &inner, 1))
			return;
		if (inner > NR_ICMP_TYPES || icmp_type_is_error(inner))
			return;
	}

	struct sock *sk = icmp_xmit_lock(net);
	if (!sk)
		return;
	// A packet meant for this host is answered from the address it was sent to. For others, 0
	// leaves the choice to the route lookup, unless the setting asks for an address of the
	// interface the packet came in on.
	u32 saddr = iph->daddr;
	if (!(rt->rt_flags & RT_F_LOCAL)) {
		saddr = 0;
		if (skb_in->in_ifindex && net->ipv4.sysctl_icmp_errors_use_inbound_ifaddr) {
			if (struct netdevice *dev = dev_get_by_index(net, skb_in->in_ifindex)) {
				saddr = inet_select_addr(dev, 0, RT_SCOPE_LINK);
				dev_put(dev);
			}
		}
	}
	// Errors keep the bits under tos_mask and add the precedence, so 0x10 becomes 0xd0. The route
	// key then takes the part under IPTOS_RT_MASK.
	u8 tos = icmp_type_is_error((unsigned)type) ? (u8)((iph->tos & tos_mask) | prec_internetcontrol) : iph->tos;

	struct icmp_reply param = {};
	// The lock is held from here on, so failures must leave through out_unlock.
	if (ip_options_build_echo(&param.replyopts.opt, skb_in))
		goto out_unlock;
	param.data.hdr.type = (u8)type;
	param.data.hdr.code = (u8)code;
	// Stored without a byte swap, so callers pass info in wire order.
	param.data.hdr.un.gateway = info;
	param.skb = skb_in;
	param.offset = (int)((u8 *)iph - skb_in->data);
	param.head_len = sizeof(struct icmp_header);
	{
		struct ip_send_params ipc = {};
		ipc.addr = iph->saddr;
		ipc.opt = param.replyopts.opt.opt_len ? &param.replyopts.opt : nullptr;
		struct flow_key fl = {};
		fl.dst = (ipc.opt && ipc.opt->srr_at) ? param.replyopts.opt.first_hop : iph->saddr;
		fl.src = saddr;
		fl.tos = tos & IPTOS_RT_MASK;
		fl.proto = proto_icmp;
		fl.uli.icmpt.type = (u8)type;
		fl.uli.icmpt.code = (u8)code;
		struct rt_cache_entry *out;
		if (__ip_route_output_key(net, &out, &fl))
			goto out_unlock;
		if (icmp_rate_allow(net, out, type, code)) {
			// Length from the IP header to the end of the packet: with len 40 and offset -20 it is
			// 60.
			unsigned whole = (unsigned)((int)skb_in->len - param.offset);
			unsigned mtu = dst_metric(&out->dst, RTAX_MTU);
			// A route without an MTU metric falls back to the MTU of its device.
			if (!mtu && out->dst.dev)
				mtu = out->dst.dev->mtu;
			param.data_len = (int)icmp_quote_len(whole, mtu, param.replyopts.opt.opt_len);
			icmp_push(sk, &param, &ipc, out);
		}
		ip_rt_put(out);
	}
out_unlock:
	icmp_xmit_unlock(sk);
}
EXPORT_SYMBOL(icmp_send);

EXTERN_C_END

// Settings and control sockets, per namespace.
namespace {

// The rows point at init_net's fields. Their order must match icmp_fields, which supplies the
// addresses for other namespaces by row number.
struct ctl_table icmp_table[] = {
	{57, "icmp_echo_ignore_all", &init_net.ipv4.sysctl_icmp_echo_ignore_all, sizeof(int), 0644, nullptr, nullptr,
	 proc_dointvec},
	{58, "icmp_echo_ignore_broadcasts", &init_net.ipv4.sysctl_icmp_echo_ignore_broadcasts, sizeof(int), 0644,
	 nullptr, nullptr, proc_dointvec},
	{64, "icmp_ignore_bogus_error_responses", &init_net.ipv4.sysctl_icmp_ignore_bogus_error_responses,
	 sizeof(int), 0644, nullptr, nullptr, proc_dointvec},
	{109, "icmp_errors_use_inbound_ifaddr", &init_net.ipv4.sysctl_icmp_errors_use_inbound_ifaddr, sizeof(int),
	 0644, nullptr, nullptr, proc_dointvec},
	{89, "icmp_ratelimit", &init_net.ipv4.sysctl_icmp_ratelimit, sizeof(int), 0644, nullptr, nullptr,
	 proc_dointvec_ms_jiffies, sysctl_ms_jiffies},
	{90, "icmp_ratemask", &init_net.ipv4.sysctl_icmp_ratemask, sizeof(int), 0644, nullptr, nullptr, proc_dointvec},
	{},
};
// Leaves out the empty row that ends the table, which has no field to point at.
constexpr int icmp_rows = sizeof(icmp_table) / sizeof(icmp_table[0]) - 1;

const struct ctl_path net_ipv4_path[] = {{"net", 3}, {"ipv4", 5}, {}};

int *icmp_fields(struct net_namespace *net, int i)
{
	int *fields[] = {
		&net->ipv4.sysctl_icmp_echo_ignore_all,
		&net->ipv4.sysctl_icmp_echo_ignore_broadcasts,
		&net->ipv4.sysctl_icmp_ignore_bogus_error_responses,
		&net->ipv4.sysctl_icmp_errors_use_inbound_ifaddr,
		&net->ipv4.sysctl_icmp_ratelimit,
		&net->ipv4.sysctl_icmp_ratemask,
	};
	return fields[i];
}

int icmp_sysctl_init(struct net_namespace *net)
{
	struct ctl_table *table = icmp_table;
	// The first namespace uses the static table directly. Others get a copy whose data pointers
	// lead to their own settings, so a write there does not change init_net.
	if (net != &init_net) {
		table = (struct ctl_table *)kmalloc(sizeof(icmp_table), GFP_KERNEL);
		if (!table)
			return -ENOMEM;
		memcpy(table, icmp_table, sizeof(icmp_table));
		for (int i = 0; i < icmp_rows; i++)
			table[i].data = icmp_fields(net, i);
	}
	net->ipv4.icmp_hdr = register_net_sysctl_table(net, net_ipv4_path, table);
	if (!net->ipv4.icmp_hdr) {
		if (table != icmp_table)
			kfree(table);
		return -ENOMEM;
	}
	return 0;
}

void icmp_sysctl_exit(struct net_namespace *net)
{
	// The table pointer is read before unregistering, as the header may be gone afterwards. The
	// copy is freed only once nothing can reach it through sysctl.
	struct ctl_table *table = net->ipv4.icmp_hdr ? net->ipv4.icmp_hdr->ctl_table_arg : nullptr;
	unregister_net_sysctl_table(net->ipv4.icmp_hdr);
	net->ipv4.icmp_hdr = nullptr;
	if (table && table != icmp_table)
		kfree(table);
}

// Also cleans up after a partly failed init: the array starts zeroed, so CPUs without a socket are
// skipped.
void icmp_socks_release(struct net_namespace *net)
{
	if (!net->ipv4.icmp_sk)
		return;
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		if (struct sock *sk = net->ipv4.icmp_sk[cpu])
			sock_release(sk->socket);
	kfree(net->ipv4.icmp_sk);
	net->ipv4.icmp_sk = nullptr;
}

int icmp_net_init(struct net_namespace *net)
{
	net->ipv4.icmp_sk = (struct sock **)kzalloc(NR_CPUS * sizeof(struct sock *), GFP_KERNEL);
	if (!net->ipv4.icmp_sk)
		return -ENOMEM;
	int err = 0;
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		struct socket *sock;
		err = inet_ctl_sock_create(&sock, AF_INET, SOCK_RAW, proto_icmp, net);
		if (err < 0)
			goto fail;
		sock->sk->send_buf = ctl_sock_sndbuf;
		net->ipv4.icmp_sk[cpu] = sock->sk;
	}
	// Defaults are set before the sysctl table is registered, so they cannot overwrite a value
	// written by a user.
	net->ipv4.sysctl_icmp_echo_ignore_all = 0;
	net->ipv4.sysctl_icmp_echo_ignore_broadcasts = 1;
	net->ipv4.sysctl_icmp_ignore_bogus_error_responses = 1;
	net->ipv4.sysctl_icmp_errors_use_inbound_ifaddr = 0;
	// Kept in jiffies, while the sysctl row converts to and from milliseconds. Multiplying first
	// keeps precision: 1000 ms at HZ 250 gives 250.
	net->ipv4.sysctl_icmp_ratelimit = ICMP_RATELIMIT_MS * HZ / 1000;
	net->ipv4.sysctl_icmp_ratemask = ICMP_RATEMASK_DEFAULT;
	err = icmp_sysctl_init(net);
	if (err)
		goto fail;
	return 0;
fail:
	icmp_socks_release(net);
	return err;
}

void icmp_net_exit(struct net_namespace *net)
{
	// Settings go first, in reverse order of icmp_net_init.
	icmp_sysctl_exit(net);
	icmp_socks_release(net);
}

// Registering these hooks in icmp_init runs the init for namespaces that already exist and for
// those created later.
struct pernet_ops icmp_net_ops = {.init = icmp_net_init, .exit = icmp_net_exit};

} // namespace

EXTERN_C_BEGIN
int icmp_init(void) { return register_pernet_subsys(&icmp_net_ops); }
EXTERN_C_END
