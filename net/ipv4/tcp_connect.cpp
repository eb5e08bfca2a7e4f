// TCP over IPv4 from the connecting side: the active open, ICMP errors
// quoted for our segments, and the peer timestamps kept across
// connections so that a reused port pair is safe from old duplicates.
#include <net/dst.h>
#include <net/icmp.h>
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_sock.h>
#include <net/inet_timewait_sock.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/inet_abi.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/netdevice.h>
#include <quarn/random.h>
#include <quarn/security.h>
#include <quarn/slab.h>
#include <quarn/time.h>

namespace {

constexpr int seg_kind_tcpv4 = 1; // the route's TCP-over-IPv4 offload bit, NETIF_F_TSO >> 16
constexpr unsigned long paws_msl_seconds = 60;

void drop_request(struct sock *sk, struct request_sock *req, struct request_sock **prev)
{
	struct listener_queue *queue = &inet_csk(sk)->accept_queue;
	struct syn_queue *q = queue->syn_queue;
	unsigned long flags;
	write_lock_irqsave(&queue->syn_wait_lock, flags);
	*prev = req->next;
	write_unlock_irqrestore(&queue->syn_wait_lock, flags);
	// pending_young covers the requests whose SYN-ACK has not been retransmitted, pending all of
	// them. When the last one goes, the listener's timer has nothing left to watch.
	if (req->retrans == 0)
		q->pending_young--;
	if (--q->pending == 0)
		inet_csk_delete_keepalive_timer(sk);
	if (req->ops->destructor)
		req->ops->destructor(req);
	kmem_cache_free(req->ops->slab, req);
}

// A listener hears of the SYN-ACK of one of its requests.
void listener_error(struct sock *sk, const struct iphdr *iph, const struct tcphdr *th, u32 seq)
{
	if (sock_owned_by_user(sk))
		return;
	struct request_sock **prev;
	// The quoted header is from a segment we sent, so its destination is the peer and its source
	// is our own address.
	struct request_sock *req = inet_csk_search_req(sk, &prev, th->dest, iph->daddr, iph->saddr);
	if (!req)
		return;
	WARN_ON(req->child);
	// The error must quote the sequence number of our SYN-ACK; a stale one must not remove a live
	// request.
	if (seq != tcp_rsk(req)->local_isn) {
		net_inc_stats_bh(sk->net, NET_MIB_OUTOFWINDOWICMPS);
		return;
	}
	// the peer cannot take the connection: forget it quietly
	drop_request(sk, req, prev);
}

void mtu_reduced(struct sock *sk, u32 mtu)
{
	if (sk->state == TCP_LISTEN)
		return;
	struct dst *dst = __sk_dst_check(sk, 0);
	if (!dst)
		return;
	struct inet_sock_part *inet = inet_sk(sk);
	if (dst->ops && dst->ops->update_pmtu)
		dst->ops->update_pmtu(dst, mtu);
	// Read back after the update because the route need not take the reported value. The decisions
	// below go by what the route now holds.
	u32 route_mtu = dst_metric(dst, RTAX_MTU);
	bool no_fragments = inet->pmtu_mode == IP_PMTUDISC_DO ||
			    (inet->pmtu_mode == IP_PMTUDISC_WANT && !dst_metric_locked(dst, RTAX_MTU));
	// kept in case the connection cannot recover
	if (mtu < route_mtu && no_fragments)
		sk->soft_err = EMSGSIZE;
	// Acts when the path has become narrower than the connection assumes: a pmtu_cookie of 1500
	// against a route at 1400. The MSS is lowered first, so that the retransmission already uses
	// the new size.
	if (inet->pmtu_mode != IP_PMTUDISC_DONT && inet_csk(sk)->pmtu_cookie > route_mtu) {
		tcp_sync_mss(sk, route_mtu);
		tcp_simple_retransmit(sk);
	}
}

// Whether the record keeps the connection's stamp rather than its own.
bool peer_takes_stamp(const struct inet_peer *peer, u32 stamp, long stamp_time)
{
	// The signed difference keeps the order across a wrap: a record of 0xfffffff0 and a stamp of
	// 0x10 give -32, so the stamp is taken. One that looks older is taken only when the record is
	// over 60 seconds old and was not made after stamp_time.
	return (s32)(peer->tcp_ts - stamp) <= 0 ||
	       (peer->tcp_ts_stamp + paws_msl_seconds < get_seconds() && peer->tcp_ts_stamp <= (unsigned long)stamp_time);
}

void keep_stamp(struct inet_peer *peer, u32 stamp, long stamp_time)
{
	if (peer_takes_stamp(peer, stamp, stamp_time)) {
		peer->tcp_ts_stamp = (unsigned long)stamp_time;
		peer->tcp_ts = stamp;
	}
}

} // namespace

EXTERN_C_BEGIN

int tcp_v4_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	struct inet_sock_part *inet = inet_sk(sk);
	struct tcp_connection *tp = tcp_conn(sk);
	const struct inet_sockaddr_record *usin = (const struct inet_sockaddr_record *)uaddr;
	struct rt_cache_entry *rt = nullptr;

	if (addr_len < (int)sizeof(*usin))
		return -EINVAL;
	if (usin->family != 2)
		return -EAFNOSUPPORT;

	u32 daddr = usin->addr, nexthop = usin->addr;
	const struct ip_opts *opt = inet->sock_ip_opts;
	bool source_routed = opt && opt->srr_at;
	if (source_routed) {
		// A source route sends the packet to its first hop, so the route is looked up for that
		// while daddr stays the final destination. A zero final address could not be filled in
		// from such a route, so it is refused.
		if (!daddr)
			return -EINVAL;
		nexthop = opt->first_hop;
	}

	struct flow_key fl = {};
	fl.oif = sk->bound_ifindex;
	fl.mark = sk->mark;
	fl.dst = nexthop;
	fl.src = inet->saddr;
	fl.tos = (u8)((inet->tos & 0x1e) | ((sk->flags & (1ul << SOCK_LOCALROUTE)) ? RTO_ONLINK : 0));
	fl.proto = 6;
	fl.uli.ports.sport = inet->source_port;
	fl.uli.ports.dport = usin->port;
	int err = 0;
	// A missing address is filled in by a preliminary lookup, whose route is released again at
	// once. The security classification and the real lookup then see both ends.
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
	if (!err) {
		security_sk_classify_flow(sk, &fl);
		err = ip_route_output_flow(sk->net, &rt, &fl, sk, 1);
	}
	if (err) {
		if (err == -ENETUNREACH)
			ip_inc_stats(sk->net, IP_MIB_OUTNOROUTES);
		return err;
	}
	if (rt->rt_flags & (RT_F_MULTICAST | RT_F_BROADCAST)) {
		ip_rt_put(rt);
		return -ENETUNREACH;
	}

	if (!source_routed)
		daddr = rt->rt_dst;
	if (!inet->saddr)
		inet->saddr = rt->rt_src;
	inet->bound_addr = inet->saddr;

	// a stamp of another peer says nothing about this one
	if (tp->opts.peer_stamp_time && inet->dest_addr != daddr) {
		tp->opts.peer_stamp = 0;
		tp->opts.peer_stamp_time = 0;
		// Zero makes the code below draw a new initial sequence number, as the old one belonged to
		// a connection with another peer.
		tp->queue_end_seq = 0;
	}
	// With recycling on, a stamp recorded for this host in the last 60 seconds is carried over, so
	// that older segments can be told apart. Under a source route rt_dst can differ from daddr,
	// and the record would then be another host's.
	if (tcp_death_row.tcp_tw_recycle && !tp->opts.peer_stamp_time && rt->rt_dst == daddr) {
		rt_bind_peer(rt, 0);
		struct inet_peer *peer = rt->peer;
		if (peer && peer->tcp_ts_stamp + paws_msl_seconds >= get_seconds()) {
			tp->opts.peer_stamp_time = (long)peer->tcp_ts_stamp;
			tp->opts.peer_stamp = peer->tcp_ts;
		}
	}

	inet->dest_port = usin->port;
	inet->dest_addr = daddr;
	inet_csk(sk)->ip_options_len = opt ? opt->opt_len : 0;
	tp->opts.mss_limit = TCP_MSS_DEFAULT;

	// From here on a failure must leave the socket as it was: closed,
	// without route or destination port.
	tcp_set_state(sk, TCP_SYN_SENT);
	// The source port may be chosen here, so the ports are compared with the flow key afterwards
	// and the route is looked up again if they differ.
	err = inet_hash_connect(&tcp_death_row, sk);
	if (err)
		goto failure;
	if (inet->source_port != fl.uli.ports.sport || inet->dest_port != fl.uli.ports.dport) {
		// Released before the new lookup, and rt is null if that lookup fails, so the failure path
		// cannot release the old route twice.
		ip_rt_put(rt);
		rt = nullptr;
		fl.uli.ports.sport = inet->source_port;
		fl.uli.ports.dport = inet->dest_port;
		security_sk_classify_flow(sk, &fl);
		err = ip_route_output_flow(sk->net, &rt, &fl, sk, 0);
		if (err) {
			rt = nullptr;
			goto failure;
		}
	}

	sk->seg_kind = seg_kind_tcpv4;
	sk_setup_caps(sk, &rt->dst); // the socket now holds the route
	rt = nullptr;
	// Waits until here because the initial number is computed from both addresses and both ports.
	// A nonzero value, as tcp_disconnect or tcp_twsk_unique leaves it, is kept because it was
	// placed beyond the old connection's window.
	if (!tp->queue_end_seq)
		tp->queue_end_seq =
			secure_tcpv4_sequence_number(inet->saddr, inet->dest_addr, inet->source_port, inet->dest_port);
	inet->ip_id = (u16)(tp->queue_end_seq ^ (u32)jiffies);

	err = tcp_connect(sk);
	if (err)
		goto failure;
	return 0;

failure:
	tcp_set_state(sk, TCP_CLOSE);
	// Before sk_setup_caps the route reference is in rt; afterwards rt is null and the reference
	// is dropped through sk->route below.
	ip_rt_put(rt);
	{
		struct dst *old;
		{
			write_lock_guard<irq_mode::save> g(sk->route_lock);
			old = sk->route;
			sk->route = nullptr;
		}
		dst_release(old);
	}
	sk->route_caps = 0;
	inet->dest_port = 0;
	return err;
}
EXPORT_SYMBOL(tcp_v4_connect);

void tcp_v4_icmp_error(struct skbuff *skb, u32 info)
{
	struct net_namespace *net = skb->dev->net;
	// The data starts at the quoted IP header. The first pull makes ihl readable, the second
	// covers the header with its options and 8 bytes of TCP, enough for the ports and the sequence
	// number: 28 bytes when ihl is 5. Pointers are taken afterwards because a pull can move the
	// data.
	if (!pskb_may_pull(skb, sizeof(struct iphdr)) || ((const struct iphdr *)skb->data)->ihl < 5 ||
	    !pskb_may_pull(skb, ((const struct iphdr *)skb->data)->ihl * 4u + 8)) {
		icmp_inc_stats_bh(net, ICMP_MIB_INERRORS);
		return;
	}
	const struct iphdr *iph = (const struct iphdr *)skb->data;
	const struct tcphdr *th = (const struct tcphdr *)(skb->data + iph->ihl * 4);
	const struct icmp_header *icmph = (const struct icmp_header *)skb_transport_header(skb);
	int type = icmph->type, code = icmph->code;

	struct sock *sk = inet_lookup(net, &tcp_hashinfo, iph->daddr, th->dest, iph->saddr, th->source,
				      skb->dev->ifindex);
	if (!sk) {
		icmp_inc_stats_bh(net, ICMP_MIB_INERRORS);
		return;
	}
	// A timewait entry is a smaller record than a socket, so it is released by its own put before
	// any code touches socket fields.
	if (sk->state == TCP_TIME_WAIT) {
		inet_twsk_put(inet_twsk(sk));
		return;
	}

	bh_lock_sock(sk);
	// the owner's state is left alone; only the soft error may change
	bool owned = sock_owned_by_user(sk);
	if (owned)
		net_inc_stats_bh(net, NET_MIB_LOCKDROPPEDICMPS);
	struct tcp_connection *tp = tcp_conn(sk);
	u32 seq = __builtin_bswap32(th->seq);
	int err;
	if (sk->state == TCP_CLOSE)
		goto out;
	// The quoted segment must lie in the range sent and not yet acknowledged, or it belongs to
	// older traffic. A listener has no such range; listener_error compares with the request's own
	// number instead.
	if (sk->state != TCP_LISTEN && !seq_between(seq, tp->send_unacked, tp->send_next)) {
		net_inc_stats_bh(net, NET_MIB_OUTOFWINDOWICMPS);
		goto out;
	}

	switch (type) {
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		break;
	case ICMP_TIME_EXCEEDED:
		err = EHOSTUNREACH;
		break;
	case ICMP_DEST_UNREACH:
		// Keeps the index into icmp_err_convert within the known codes.
		if (code > NR_ICMP_UNREACH)
			goto out;
		if (code == ICMP_FRAG_NEEDED) {
			if (!owned)
				mtu_reduced(sk, info);
			goto out;
		}
		err = icmp_err_convert[code].error;
		break;
	default: // source quench and the rest say nothing about the connection
		goto out;
	}

	switch (sk->state) {
	case TCP_LISTEN:
		listener_error(sk, iph, th, seq);
		break;
	case TCP_SYN_SENT:
	case TCP_SYN_RECV:
		// There is no connection to save yet, so the error is final. It is stored before
		// error_report, which lets the owner find it, and tcp_done comes last.
		if (!owned) {
			sk->err = err;
			sk->error_report(sk);
			tcp_done(sk);
		} else {
			sk->soft_err = err;
		}
		break;
	default:
		// An established connection may outlive the error, so it is reported at once only if the
		// socket asked for that with recv_errors; otherwise it is kept as the soft error.
		if (!owned && inet_sk(sk)->recv_errors) {
			sk->err = err;
			sk->error_report(sk);
		} else {
			sk->soft_err = err;
		}
	}
out:
	bh_unlock_sock(sk);
	sock_put(sk);
}
EXPORT_SYMBOL(tcp_v4_icmp_error);

int tcp_v4_remember_stamp(struct sock *sk)
{
	struct inet_sock_part *inet = inet_sk(sk);
	struct tcp_connection *tp = tcp_conn(sk);
	struct rt_cache_entry *rt = sk->route ? rt_of_dst(sk->route) : nullptr;
	struct inet_peer *peer;
	bool release = false;
	// The route's peer record can serve only if the route leads to the destination itself, which a
	// source route need not do. A looked-up record carries its own reference, to be released; the
	// route's is borrowed.
	if (!rt || rt->rt_dst != inet->dest_addr) {
		peer = inet_peer_lookup(inet->dest_addr, 1);
		release = true;
	} else {
		if (!rt->peer)
			rt_bind_peer(rt, 1);
		peer = rt->peer;
	}
	if (!peer)
		return 0;
	keep_stamp(peer, tp->opts.peer_stamp, tp->opts.peer_stamp_time);
	if (release)
		inet_peer_release(peer);
	return 1;
}
EXPORT_SYMBOL(tcp_v4_remember_stamp);

int tcp_v4_tw_save_stamp(struct inet_timewait_sock *tw)
{
	struct inet_peer *peer = inet_peer_lookup(tw->tw_dest_addr, 1);
	if (!peer)
		return 0;
	const struct tcp_timewait_sock *tcptw = tcp_twsk(tw);
	keep_stamp(peer, tcptw->tw_peer_stamp, tcptw->tw_peer_stamp_time);
	inet_peer_release(peer);
	return 1;
}

int tcp_twsk_unique(struct sock *sk, struct inet_timewait_sock *tw)
{
	const struct tcp_timewait_sock *tcptw = tcp_twsk(tw);
	struct tcp_connection *tp = tcp_conn(sk);
	// only a peer that stamps its segments can tell the new connection's
	// from the old one's, and only once its clock has moved on
	if (!tcptw->tw_peer_stamp_time || !sysctl_tcp_tw_reuse ||
	    get_seconds() - (unsigned long)tcptw->tw_peer_stamp_time <= 1)
		return 0;
	// Starts beyond the largest unscaled window of the old connection: a tw_send_seq of 1000 gives
	// 66537. A result of 0 becomes 1, since tcp_v4_connect would otherwise replace it.
	tp->queue_end_seq = tcptw->tw_send_seq + 65535 + 2;
	if (!tp->queue_end_seq)
		tp->queue_end_seq = 1;
	tp->opts.peer_stamp = tcptw->tw_peer_stamp;
	tp->opts.peer_stamp_time = tcptw->tw_peer_stamp_time;
	// Together with the result 1 the caller receives a reference on the timewait record.
	atomic_inc(&tw->refcnt);
	return 1;
}
EXPORT_SYMBOL_GPL(tcp_twsk_unique);

EXTERN_C_END
