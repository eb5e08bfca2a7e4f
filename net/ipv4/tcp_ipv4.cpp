// TCP over IPv4: where every received segment enters TCP, the passive
// open (SYN, SYN-ACK, child socket), and the resets and bare ACKs sent for
// segments that have no full socket.
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/netdma.h>
#include <net/route.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include <quarn/checksum.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include <quarn/net.h>
#include <quarn/netdevice.h>
#include <quarn/printk.h>
#include <quarn/random.h>
#include <quarn/security.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/time.h>
#include <quarn/wait.h>

namespace {

constexpr u8 proto_tcp = 6;
// Port 179 is 0x00b3, so its wire bytes 00 b3 load on a little-endian host as 0xb300. That lets
// the constant be compared with th->source and th->dest without a swap.
constexpr u16 bgp_port_net = 0xb300; // 179, network order
constexpr int ip_xmit_congested = 2;
// Segments of at most this length are verified at once; longer ones when
// their data is first touched.
constexpr unsigned int csum_now_len = 76;
// A remembered peer stamp is trusted this long (seconds), and a SYN's may
// lag it by this much.
constexpr unsigned long paws_msl = 60;
constexpr s32 paws_window = 1;
// Counted in jiffies, since syn_flood_warn_due adds it to a jiffies value.
constexpr unsigned long syn_flood_warn_gap = 60000;

// Both helpers swap unconditionally, so this code assumes a little-endian host. The same swap
// converts in either direction.
inline u32 host32(u32 v) { return __builtin_bswap32(v); }
inline u16 host16(u16 v) { return __builtin_bswap16(v); }

// The route is asked first because tcp_v4_receive clears skb->dev before a socket handles the
// segment. listener_handler and tcp_v4_syn_recv_sock call this after that point, when the device
// is no longer there to ask.
int input_ifindex(const struct skbuff *skb)
{
	const struct rt_cache_entry *rt = skb_rt(skb);
	return rt ? rt->rt_iif : (skb->dev ? skb->dev->ifindex : 0);
}

// True when the checksum is known bad; verifies it now if not yet done.
bool csum_bad(struct skbuff *skb)
{
	if (skb->csum_mode == CHECKSUM_UNNECESSARY || skb->csum_mode == CHECKSUM_PARTIAL)
		return false;
	// This sums the whole segment on top of the pseudo-header seed that checksum_init left in
	// skb->csum, so checksum_init has to run first.
	return __skb_checksum_complete(skb) != 0;
}

// 0, or -1 for a short segment whose checksum is already known bad.
int checksum_init(struct skbuff *skb)
{
	const struct iphdr *iph = ip_hdr(skb);
	// The sum over the whole segment is already in skb->csum. Folded together with the
	// pseudo-header, an intact segment gives zero. Any other result is not taken as final: the
	// code below reseeds the sum and the segment is verified in software.
	if (skb->csum_mode == CHECKSUM_COMPLETE) {
		if (!csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len, proto_tcp, skb->csum)) {
			skb->csum_mode = CHECKSUM_UNNECESSARY;
			return 0;
		}
	}
	if (skb->csum_mode == CHECKSUM_UNNECESSARY || skb->csum_mode == CHECKSUM_PARTIAL)
		return 0;
	// Seeds the sum with the pseudo-header (addresses, length, protocol), so a later
	// __skb_checksum_complete needs nothing but the segment's bytes.
	skb->csum = csum_tcpudp_nofold(iph->saddr, iph->daddr, skb->len, proto_tcp, 0);
	// The length includes the TCP header: a bare 20-byte ACK or 20 + 56 = 76 bytes is verified
	// here, while 77 bytes or more return 0 unverified and are left to csum_bad or the established
	// path.
	if (skb->len <= csum_now_len)
		return __skb_checksum_complete(skb) ? -1 : 0;
	return 0;
}

// The order matters: the length test is cheap and spares a short segment the checksum. A header
// length beyond the segment would also make the payload length, skb->len - doff * 4, wrap around.
bool malformed(struct skbuff *skb, const struct tcphdr *th)
{
	return skb->len < th->doff * 4u || csum_bad(skb);
}

void fill_cb(struct skbuff *skb, const struct tcphdr *th)
{
	struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
	cb->seq = host32(th->seq);
	// SYN and FIN each occupy one sequence number, as a byte of data does. With seq 1000, a
	// 20-byte header, FIN set and skb->len 120, end_seq is 1000 + 0 + 1 + 120 - 20 = 1101. A bare
	// ACK gets end_seq equal to seq.
	cb->end_seq = cb->seq + th->syn + th->fin + skb->len - th->doff * 4;
	cb->ack_number = host32(th->ack_seq);
	// tcp_v4_conn_request reads this field as an initial sequence number chosen earlier, with zero
	// meaning none. It must be cleared here, or leftover control-block bytes would pass for such a
	// number.
	cb->when = 0;
	cb->flags = ip_hdr(skb)->tos;
	cb->sacked = 0;
}

// A reader waiting in receive takes the segment from the prequeue itself.
// The prequeue is only touched under the socket's spinlock while no user
// owns the socket, or by its owner: that serialises it without the queue's
// own lock.
bool prequeue(struct sock *sk, struct skbuff *skb)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct tcp_direct_reader *dr = &tp->direct_reader;
	if (sysctl_tcp_low_latency || !dr->reader_task)
		return false;
	skb_queue_tail_locked(&dr->prequeue, skb);
	dr->prequeue_mem += (int)skb->true_size;
	if (dr->prequeue_mem > sk->recv_buf) {
		// The queued segments together exceed the receive buffer, so the whole prequeue is
		// processed now, in arrival order and including the segment just added, instead of waiting
		// for the reader.
		while (struct skbuff *queued = skb_dequeue_locked(&dr->prequeue)) {
			sk->backlog_rcv(sk, queued);
			net_inc_stats_bh(sk->net, NET_MIB_TCPPREQUEUEDROPPED);
		}
		dr->prequeue_mem = 0;
	} else if (skb_queue_len(&dr->prequeue) == 1) {
		// The reader is woken for the first segment on an empty prequeue; later ones find it
		// already woken and just join the queue.
		if (sk->sleep)
			wake_up_interruptible(sk->sleep);
		struct inet_connection_sock *icsk = inet_csk(sk);
		// the peer still hears from us if the reader is slow
		if (!(icsk->ack_state.ack_pending & ICSK_ACK_SCHED)) {
			icsk->ack_state.ack_pending |= ICSK_ACK_TIMER;
			// Three quarters of the minimum retransmission timeout, so the delayed ACK can go out
			// before a peer using that same minimum would resend.
			icsk->ack_state.ack_timeout = jiffies + (3 * TCP_RTO_MIN) / 4;
			sk_reset_timer(sk, &icsk->delack_timer, icsk->ack_state.ack_timeout);
		}
	}
	return true;
}

// A user holds the socket: the segment waits on its backlog, unless that
// backlog and the socket's queues already hold more than both its buffers
// (the peer retransmits what is dropped).
void backlog_or_drop(struct sock *sk, struct skbuff *skb)
{
	// The sum is taken in long so that adding several int counters and two buffer sizes cannot
	// overflow int. With buffers of 87380 and 16384 bytes the limit is 103764: 103000 held plus a
	// 1000-byte segment is dropped, plus a 700-byte one is queued.
	long held = (long)sk->backlog.len + atomic_read(&sk->recv_alloc) + sk->send_queued;
	if (held + (long)skb->true_size > (long)sk->recv_buf + sk->send_buf) {
		atomic_inc(&sk->drops);
		kfree_skb(skb);
		return;
	}
	sock_backlog_append(sk, skb);
}

// The namespace's control socket; none only while it is being made.
struct sock *reply_sock_for(const struct skbuff *skb)
{
	const struct rt_cache_entry *rt = skb_rt(skb);
	// The route's device comes before skb->dev, which is null once tcp_v4_receive has handed the
	// segment to a socket.
	struct net_namespace *net = rt && rt->dst.dev ? rt->dst.dev->net : skb->dev ? skb->dev->net : nullptr;
	return net ? tcp_v4_control_sock(net) : nullptr;
}

// Sends a ready-made TCP header back to the segment's sender through the namespace's control
// socket. Without that socket or a route on the segment, nothing is sent and the caller is not
// told.
void send_reply(struct skbuff *skb, const void *hdr, unsigned int len, int oif)
{
	struct sock *ctl = reply_sock_for(skb);
	if (!ctl || !skb_rt(skb))
		return;
	const struct iphdr *iph = ip_hdr(skb);
	struct ip_reply_request arg = {};
	arg.base = hdr;
	arg.len = len;
	// The addresses are swapped because the reply travels the other way. This is just the
	// pseudo-header's share of the sum, and the offset below is in 16-bit words: 8 * 2 = byte 16
	// of the TCP header.
	arg.csum = csum_tcpudp_nofold(iph->daddr, iph->saddr, len, proto_tcp, 0);
	arg.csum_offset = 8; // the checksum's 16-bit word
	arg.bound_dev_if = oif;
	ip_send_unicast_reply(ctl, skb, &arg, len);
	tcp_inc_stats_bh(ctl->net, TCP_MIB_OUTSEGS);
}

// Consumes the caller's reference on tw, so tw must not be touched afterwards. The window is
// scaled down here because tcp_v4_ack_reply puts its low 16 bits on the wire as they are.
void tw_ack(struct inet_timewait_sock *tw, struct skbuff *skb)
{
	struct tcp_timewait_sock *tcptw = tcp_twsk(tw);
	tcp_v4_ack_reply(skb, tcptw->tw_send_seq, tcptw->tw_expect_seq, tcptw->tw_window >> tw->tw_recv_scale,
			 tcptw->tw_peer_stamp, tw->bound_ifindex);
	inet_twsk_put(tw);
}

// Whom a segment to a listener belongs to: a pending request's child, an
// established socket (returned locked), a cookie's child, the listener, or
// none (drop).
struct sock *listener_handler(struct sock *sk, struct skbuff *skb)
{
	const struct tcphdr *th = tcp_hdr(skb);
	const struct iphdr *iph = ip_hdr(skb);
	struct request_sock **prev;
	if (struct request_sock *req = inet_csk_search_req(sk, &prev, th->source, iph->saddr, iph->daddr))
		return tcp_check_req(sk, skb, req, prev);
	// The lookup in tcp_v4_receive ran before the listener was locked, and the segment may have
	// waited on a queue since then. The handshake can have completed meanwhile, so the established
	// table is searched again.
	struct sock *nsk = __inet_lookup_established(sk->net, &tcp_hashinfo, iph->saddr, th->source, iph->daddr,
						     host16(th->dest), input_ifindex(skb));
	if (nsk) {
		if (nsk->state != TCP_TIME_WAIT) {
			bh_lock_sock(nsk);
			return nsk;
		}
		// A time-wait entry is not a full socket and cannot be locked or given the segment, so its
		// reference is dropped and the segment with it.
		inet_twsk_put(inet_twsk(nsk));
		return nullptr;
	}
	// A bare ACK that matches no request may answer a SYN-ACK whose request was not kept, because
	// its state went into the cookie.
	if (th->ack && !th->syn && !th->rst)
		return syncookie_v4_validate(sk, skb, &IP_CB(skb)->options);
	return sk;
}

// The destructor must run before the slab object goes back, as it releases what the request owns,
// such as its IP options.
void request_free(struct request_sock *req)
{
	if (req->ops->destructor)
		req->ops->destructor(req);
	kmem_cache_free(req->ops->slab, req);
}

bool syn_flood_warn_due()
{
	static bool warned;
	static unsigned long last;
	// The warned flag lets the first call through whatever jiffies holds. Comparing with a zero
	// last alone could suppress it, as time_after is a signed comparison and jiffies may start on
	// the far side of zero.
	if (warned && !time_after(jiffies, last + syn_flood_warn_gap))
		return false;
	warned = true;
	last = jiffies;
	return true;
}

} // namespace

extern "C" {

// Runs with the socket locked, from tcp_v4_receive or later for a queued segment, and takes over
// skb. A nonzero result from the state handlers means that a reset is due and that skb is still
// ours: the reply reads its headers, so the free comes second.
int tcp_v4_do_rcv(struct sock *sk, struct skbuff *skb)
{
	struct tcphdr *th = tcp_hdr(skb);
	// Established sockets skip the malformed test below, because tcp_rcv_established checks length
	// and checksum itself and can combine the checksum with the copy to the reader.
	if (sk->state == TCP_ESTABLISHED) {
		if (tcp_rcv_established(sk, skb, th, skb->len)) {
			tcp_v4_reset_reply(sk, skb);
			kfree_skb(skb);
		}
		return 0;
	}
	if (malformed(skb, th)) {
		tcp_inc_stats_bh(sk->net, TCP_MIB_INERRS);
		kfree_skb(skb);
		return 0;
	}
	if (sk->state == TCP_LISTEN) {
		struct sock *nsk = listener_handler(sk, skb);
		if (!nsk) {
			kfree_skb(skb);
			return 0;
		}
		if (nsk != sk) {
			// The child arrives locked and referenced; tcp_child_process releases both, and here
			// the reset and the free of skb remain on failure.
			if (tcp_child_process(sk, nsk, skb)) {
				tcp_v4_reset_reply(nsk, skb);
				kfree_skb(skb);
			}
			return 0;
		}
	}
	if (tcp_rcv_state_process(sk, skb, th, skb->len)) {
		tcp_v4_reset_reply(sk, skb);
		kfree_skb(skb);
	}
	return 0;
}
EXPORT_SYMBOL(tcp_v4_do_rcv);

// Takes over skb and returns 0 on every path. Each socket found by a lookup carries a reference,
// which must be given back on each way out.
int tcp_v4_receive(struct skbuff *skb)
{
	struct net_namespace *net;
	const struct iphdr *iph;
	struct tcphdr *th;
	struct sock *sk;

	if (skb->pkt_class != PACKET_HOST)
		goto discard;
	net = skb->dev->net;
	tcp_inc_stats_bh(net, TCP_MIB_INSEGS);
	if (!pskb_may_pull(skb, sizeof(struct tcphdr)))
		goto discard;
	skb_reset_transport_header(skb);
	th = tcp_hdr(skb);
	if (th->doff < sizeof(struct tcphdr) / 4)
		goto bad_packet;
	if (!pskb_may_pull(skb, th->doff * 4u))
		goto discard;
	if (checksum_init(skb))
		goto bad_packet;
	// The second pskb_may_pull may have moved the headers to a new buffer, so the pointer taken
	// before it can be stale.
	th = tcp_hdr(skb);
	iph = ip_hdr(skb);
	fill_cb(skb, th);

	sk = __inet_lookup_established(net, &tcp_hashinfo, iph->saddr, th->source, iph->daddr, host16(th->dest),
				       input_ifindex(skb));
	if (!sk)
		sk = __inet_lookup_listener(net, &tcp_hashinfo, iph->daddr, host16(th->dest), input_ifindex(skb));
	if (!sk)
		goto no_tcp_socket;

process:
	// Time-wait entries share the established table with full sockets but have a smaller layout,
	// so this test must precede any access to full socket fields.
	if (sk->state == TCP_TIME_WAIT)
		goto do_time_wait;
	// The connection-tracking references are released now, since the segment may sit on a socket
	// queue for long and would pin them there.
	nf_conntrack_put(skb->ct_entry);
	skb->ct_entry = nullptr;
	kfree_skb(skb->ct_reasm);
	skb->ct_reasm = nullptr;
	if (sk_filter(sk, skb))
		goto discard_and_relse;
	// A queued segment holds no reference on its device, so the pointer is cleared before the
	// segment can outlive it. Later code takes the interface and namespace from the route.
	skb->dev = nullptr;

	bh_lock_sock(sk);
	if (!sock_owned_by_user(sk)) {
		struct tcp_direct_reader *dr = &tcp_conn(sk)->direct_reader;
		if (!dr->dma_chan && dr->pinned_list)
			dr->dma_chan = softnet_dma_take();
		// With a DMA channel the segment skips the prequeue and is processed at once, as the
		// established path can then start the copy into the reader's buffer.
		if (dr->dma_chan || !prequeue(sk, skb))
			(void)tcp_v4_do_rcv(sk, skb);
	} else {
		backlog_or_drop(sk, skb);
	}
	bh_unlock_sock(sk);
	sock_put(sk);
	return 0;

no_tcp_socket:
	// The appliance speaks BGP itself: no reset ever names its port.
	if (th->source == bgp_port_net || th->dest == bgp_port_net)
		goto discard;
	if (inet_dualstack_handler(proto_tcp, skb) == 0)
		goto discard;
	// A segment with a bad length or checksum gets no reset, since its ports and sequence numbers
	// cannot be relied on.
	if (malformed(skb, th))
		goto bad_packet;
	tcp_v4_reset_reply(nullptr, skb);
	goto discard;

bad_packet:
	tcp_inc_stats_bh(net, TCP_MIB_INERRS);
discard:
	kfree_skb(skb);
	return 0;

discard_and_relse:
	sock_put(sk);
	goto discard;

do_time_wait: {
	struct inet_timewait_sock *tw = inet_twsk(sk);
	if (malformed(skb, th)) {
		inet_twsk_put(tw);
		goto bad_packet;
	}
	switch (tcp_timewait_state_process(tw, skb, th)) {
	case TCP_TW_SYN:
		if (struct sock *listener = __inet_lookup_listener(net, &tcp_hashinfo, iph->daddr, host16(th->dest),
								   input_ifindex(skb))) {
			// The new SYN replaces the old connection: the time-wait entry is taken off its timer
			// and released before the listener handles the segment. Going back to process does not
			// run fill_cb again, so a sequence number left in the control block's when field
			// reaches tcp_v4_conn_request.
			inet_twsk_deschedule(tw, &tcp_death_row);
			inet_twsk_put(tw);
			sk = listener;
			goto process;
		}
		tw_ack(tw, skb);
		break;
	case TCP_TW_ACK:
		tw_ack(tw, skb);
		break;
	case TCP_TW_RST:
		goto no_tcp_socket;
	case TCP_TW_SUCCESS:
		break;
	}
	goto discard;
}
}
EXPORT_SYMBOL(tcp_v4_receive);

void tcp_v4_reset_reply(struct sock *sk, struct skbuff *skb)
{
	const struct tcphdr *th = tcp_hdr(skb);
	const struct rt_cache_entry *rt = skb_rt(skb);
	// A reset is not answered with another, or two hosts could go on resetting each other. The
	// route type test keeps segments sent to broadcast or multicast addresses from drawing a
	// reply.
	if (th->rst || !rt || rt->rt_type != RTN_LOCAL)
		return;
	struct tcphdr rep = {};
	rep.source = th->dest;
	rep.dest = th->source;
	rep.doff = sizeof(rep) / 4;
	rep.rst = 1;
	// The reset must be acceptable to the peer. If the segment had an ACK, its number is the
	// sequence the peer expects. Otherwise the reset acknowledges all that the segment occupied: a
	// SYN with seq 5000 and no data gets ack_seq 5001.
	if (th->ack) {
		rep.seq = th->ack_seq;
	} else {
		rep.ack = 1;
		rep.ack_seq = __builtin_bswap32(host32(th->seq) + th->syn + th->fin + skb->len - th->doff * 4);
	}
	send_reply(skb, &rep, sizeof(rep), 0);
	tcp_inc_stats_bh(rt->dst.dev->net, TCP_MIB_OUTRSTS);
}
EXPORT_SYMBOL(tcp_v4_reset_reply);

// Numbers come in host order, and win must already be scaled to fit 16 bits. A zero ts_echo means
// that no timestamp is sent; otherwise the header grows from 20 to 32 bytes and doff from 5 to 8.
void tcp_v4_ack_reply(struct skbuff *skb, u32 seq, u32 ack, u32 win, u32 ts_echo, int oif)
{
	const struct tcphdr *th = tcp_hdr(skb);
	struct {
		struct tcphdr th;
		u32 opt[3];
	} rep = {};
	unsigned int len = sizeof(rep.th);
	if (ts_echo) {
		rep.opt[0] = __builtin_bswap32(0x0101080a); // NOP, NOP, timestamp of 10 bytes
		rep.opt[1] = __builtin_bswap32((u32)jiffies);
		rep.opt[2] = __builtin_bswap32(ts_echo);
		len += sizeof(rep.opt);
	}
	rep.th.source = th->dest;
	rep.th.dest = th->source;
	rep.th.doff = (u16)(len / 4);
	rep.th.seq = __builtin_bswap32(seq);
	rep.th.ack_seq = __builtin_bswap32(ack);
	rep.th.ack = 1;
	rep.th.window = __builtin_bswap16((u16)win);
	send_reply(skb, &rep, len, oif);
}
EXPORT_SYMBOL(tcp_v4_ack_reply);

void tcp_v4_request_ack(struct skbuff *skb, struct request_sock *req)
{
	struct tcp_request_sock *treq = tcp_rsk(req);
	// Each side's SYN used one sequence number, so both numbers stand one past the initial ones: a
	// peer_isn of 5000 is acknowledged as 5001.
	tcp_v4_ack_reply(skb, treq->local_isn + 1, treq->peer_isn + 1, req->rcv_wnd, req->peer_stamp, 0);
}
EXPORT_SYMBOL(tcp_v4_request_ack);

// The pointer is null when there were no options or when tcp_v4_syn_recv_sock has moved them to
// the child; kfree ignores null.
void tcp_v4_request_free(struct request_sock *req) { kfree(inet_rsk(req)->opt); }
EXPORT_SYMBOL(tcp_v4_request_free);

int tcp_child_process(struct sock *parent, struct sock *child, struct skbuff *skb)
{
	int ret = 0;
	// Saved before processing, so that the step out of SYN_RECV, which makes the child ready for
	// accept, can be told from a child that was already past it.
	int state = child->state;
	if (!sock_owned_by_user(child)) {
		ret = tcp_rcv_state_process(child, skb, tcp_hdr(skb), skb->len);
		// accept may return now
		if (state == TCP_SYN_RECV && child->state != state)
			parent->data_ready(parent, 0);
	} else {
		backlog_or_drop(child, skb);
	}
	bh_unlock_sock(child);
	sock_put(child);
	return ret;
}
EXPORT_SYMBOL(tcp_child_process);

void tcp_v4_send_check(struct sock *sk, int len, struct skbuff *skb)
{
	const struct inet_sock_part *inet = inet_sk(sk);
	struct tcphdr *th = tcp_hdr(skb);
	if (skb->csum_mode == CHECKSUM_PARTIAL) {
		// The device will sum the segment from sum_start and store the result at byte 16. It needs
		// the pseudo-header sum there uncomplemented, so the ~ undoes the complement that
		// csum_tcpudp_magic applies.
		th->check = (u16)~csum_tcpudp_magic(inet->saddr, inet->dest_addr, (u32)len, proto_tcp, 0);
		skb->sum_start = (u16)skb->trans_hdr_off;
		skb->sum_offset = 16;
	} else {
		// The field lies inside the header being summed, so it has to be zero first. skb->csum
		// supplies the sum of the data, and the header is added to it.
		th->check = 0;
		th->check = csum_tcpudp_magic(inet->saddr, inet->dest_addr, (u32)len, proto_tcp,
					      csum_partial(th, th->doff * 4, skb->csum));
	}
}
EXPORT_SYMBOL(tcp_v4_send_check);

int tcp_v4_gso_check(struct skbuff *skb)
{
	if (!pskb_may_pull(skb, sizeof(struct tcphdr)))
		return -EINVAL;
	const struct iphdr *iph = ip_hdr(skb);
	struct tcphdr *th = tcp_hdr(skb);
	th->check = 0;
	th->check = (u16)~csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len, proto_tcp, 0);
	skb->sum_start = (u16)skb->trans_hdr_off;
	skb->sum_offset = 16;
	skb->csum_mode = CHECKSUM_PARTIAL;
	return 0;
}
EXPORT_SYMBOL(tcp_v4_gso_check);

// Consumes the caller's reference on dst, whatever the result; with a null dst it looks up a route
// itself. Returns 0 when the SYN-ACK was sent.
int tcp_v4_synack_emit(struct sock *sk, struct request_sock *req, struct dst *dst)
{
	const struct inet_request_sock *ireq = inet_rsk(req);
	if (!dst && !(dst = inet_csk_route_req(sk, req)))
		return -1;
	int err = -1;
	if (struct skbuff *skb = tcp_make_synack(sk, dst, req)) {
		struct tcphdr *th = tcp_hdr(skb);
		th->check = 0;
		th->check = csum_tcpudp_magic(ireq->local_addr, ireq->remote_addr, skb->len, proto_tcp,
					      csum_partial(th, (int)skb->len, skb->csum));
		err = ip_build_and_send_pkt(skb, sk, ireq->local_addr, ireq->remote_addr, ireq->opt);
		// A congestion report counts as sent: the request stays queued and its SYN-ACK can be sent
		// again later, whereas an error would make tcp_v4_conn_request free it.
		if (err == ip_xmit_congested)
			err = 0;
	}
	dst_release(dst);
	return err;
}
EXPORT_SYMBOL(tcp_v4_synack_emit);

int tcp_v4_synack_resend(struct sock *sk, struct request_sock *req) { return tcp_v4_synack_emit(sk, req, nullptr); }
EXPORT_SYMBOL(tcp_v4_synack_resend);

// Every path returns 0, so a refused SYN is dropped without a reset and the peer can simply try
// again.
int tcp_v4_conn_request(struct sock *sk, struct skbuff *skb)
{
	const struct iphdr *iph = ip_hdr(skb);
	const struct tcphdr *th = tcp_hdr(skb);
	u32 saddr = iph->saddr, daddr = iph->daddr;
	u32 isn = TCP_SKB_CB(skb)->when;
	struct tcp_connection *tp = tcp_conn(sk);
	struct listener_queue *queue = &inet_csk(sk)->accept_queue;
	const struct rt_cache_entry *in_rt = skb_rt(skb);
	struct dst *dst = nullptr;
	bool want_cookie = false;

	if (in_rt && (in_rt->rt_flags & (RT_F_BROADCAST | RT_F_MULTICAST)))
		return 0;
	if (!queue->syn_queue)
		return 0;
	// The shift is nonzero once pending reaches 2^max_len_log: with a log of 8, 255 >> 8 is 0 and
	// 256 >> 8 is 1. A SYN that already carries a sequence number from its time-wait entry passes
	// even when the table is full.
	if ((queue->syn_queue->pending >> queue->syn_queue->max_len_log) && !isn) {
		if (!sysctl_tcp_syncookies)
			return 0;
		want_cookie = true;
	}
	if (inet_csk_ack_backlog(sk) > sk->max_ack_backlog && queue->syn_queue->pending_young > 1)
		return 0;

	auto *req = (struct request_sock *)kmem_cache_alloc(tcp_v4_request_ops.slab, GFP_ATOMIC);
	if (!req)
		return 0;
	memset(req, 0, sizeof(struct tcp_request_sock));
	req->ops = &tcp_v4_request_ops;
	struct inet_request_sock *ireq = inet_rsk(req);
	struct tcp_request_sock *treq = tcp_rsk(req);

	struct tcp_rx_options opt = {};
	opt.mss_limit = TCP_MSS_DEFAULT;
	opt.mss_user = tp->opts.mss_user;
	tcp_parse_options(skb, &opt, 0);
	// A cookie carries no scale or SACK grant without timestamps to hold them.
	if (want_cookie && !opt.stamp_seen) {
		opt.stamps_ok = opt.scale_ok = 0;
		opt.send_scale = opt.recv_scale = 0;
		opt.sack_permitted = 0;
	}
	// A zero peer stamp stands for "no timestamps" in the request, and tcp_v4_ack_reply omits the
	// option for it, so a SYN with a zero stamp is treated as having none.
	if (opt.stamp_seen && !opt.seg_tsval)
		opt.stamp_seen = 0;
	opt.stamps_ok = opt.stamp_seen;

	req->rcv_wnd = 0;
	ireq->cookie_stamp = 0;
	treq->peer_isn = TCP_SKB_CB(skb)->seq;
	req->mss = opt.mss_limit;
	req->peer_stamp = opt.stamps_ok ? opt.seg_tsval : 0;
	ireq->stamps_ok = opt.stamps_ok;
	ireq->sack_permitted = opt.sack_permitted & TCP_SACK_PERMITTED;
	ireq->send_scale = opt.send_scale;
	ireq->scale_ok = opt.scale_ok;
	ireq->ecn_granted = 0;
	ireq->acked = 0;
	ireq->remote_port = th->source;

	if (security_inet_conn_request(sk, skb, req))
		goto drop_and_free;
	ireq->local_addr = daddr;
	ireq->remote_addr = saddr;
	if (unsigned int optlen = IP_CB(skb)->options.opt_len) {
		auto *copy = (struct ip_opts *)kmalloc(sizeof(struct ip_opts) + optlen, GFP_ATOMIC);
		// Options that cannot be allocated or echoed do not refuse the connection; the request
		// goes on without them.
		if (copy && ip_options_build_echo(copy, skb)) {
			kfree(copy);
			copy = nullptr;
		}
		ireq->opt = copy;
	}
	if (!want_cookie && sysctl_tcp_ecn && th->ece && th->cwr)
		ireq->ecn_granted = 1;

	if (want_cookie) {
		if (syn_flood_warn_due())
			printk(KERN_INFO "possible SYN flooding on port %d. Sending cookies.\n", host16(th->dest));
		ireq->cookie_stamp = ireq->stamps_ok;
		isn = syncookie_v4_isn(sk, skb, &req->mss);
	} else if (!isn) {
		struct inet_peer *peer = nullptr;
		if (opt.stamp_seen && tcp_death_row.tcp_tw_recycle && (dst = inet_csk_route_req(sk, req))) {
			struct rt_cache_entry *rt = rt_of_dst(dst);
			if (!rt->peer)
				rt_bind_peer(rt, 0);
			peer = rt->peer;
		}
		if (peer && peer->v4daddr == saddr) {
			// Within 60 seconds of the remembered stamp, a SYN may lag it by at most 1. Against a
			// remembered 5000, 4999 passes (difference 1) and 4998 is dropped (difference 2). The
			// signed difference keeps this right across a wrap.
			if (get_seconds() < peer->tcp_ts_stamp + paws_msl &&
			    (s32)(peer->tcp_ts - req->peer_stamp) > paws_window) {
				net_inc_stats_bh(sk->net, NET_MIB_PAWSPASSIVE);
				goto drop_and_release;
			}
		} else if (!sysctl_tcp_syncookies &&
			   sysctl_max_syn_backlog - queue->syn_queue->pending < (sysctl_max_syn_backlog >> 2) &&
			   (!peer || !peer->tcp_ts_stamp) && (!dst || !dst_metric(dst, RTAX_RTT))) {
			// Under pressure, keep the table for peers known to be alive.
			if (net_msg_warn && net_ratelimit()) {
				const u8 *a = (const u8 *)&saddr;
				printk(KERN_DEBUG "TCP: drop open request from %u.%u.%u.%u/%u\n", a[0], a[1], a[2], a[3],
				       host16(th->source));
			}
			// Reached when less than a quarter of the backlog is left: with a maximum of 1024, 769
			// pending leaves 255, below 256, while 768 does not.
			goto drop_and_release;
		}
		isn = secure_tcpv4_sequence_number(daddr, saddr, th->dest, th->source);
	}
	treq->local_isn = isn;
	// the emit releases the route
	if (tcp_v4_synack_emit(sk, req, dst) || want_cookie)
		goto drop_and_free;
	// From here the queue owns the request. A cookie's request does not get this far: it was freed
	// after its SYN-ACK, as the returning ACK carries what is needed.
	inet_csk_reqsk_queue_hash_add(sk, req, TCP_TIMEOUT_INIT);
	return 0;

drop_and_release:
	dst_release(dst);
drop_and_free:
	request_free(req);
	return 0;
}
EXPORT_SYMBOL(tcp_v4_conn_request);

struct sock *tcp_v4_syn_recv_sock(struct sock *sk, struct skbuff *skb, struct request_sock *req, struct dst *dst)
{
	struct inet_request_sock *ireq = inet_rsk(req);
	struct sock *newsk;
	if (inet_csk_ack_backlog(sk) > sk->max_ack_backlog) {
		net_inc_stats_bh(sk->net, NET_MIB_LISTENOVERFLOWS);
		goto drop;
	}
	if (!dst && !(dst = inet_csk_route_req(sk, req)))
		goto drop;
	newsk = tcp_create_openreq_child(sk, req, skb);
	if (!newsk)
		goto drop;
	{
		struct tcp_connection *newtp = tcp_conn(newsk);
		struct inet_sock_part *newinet = inet_sk(newsk);
		newsk->seg_kind = 1; // TCP over IPv4
		sk_setup_caps(newsk, dst);
		newinet->dest_addr = ireq->remote_addr;
		newinet->bound_addr = newinet->saddr = ireq->local_addr;
		newinet->sock_ip_opts = ireq->opt;
		// The options now belong to the child; without this, freeing the request would free them
		// under it.
		ireq->opt = nullptr;
		newinet->mcast_ifindex = input_ifindex(skb);
		newinet->mcast_ttl = ip_hdr(skb)->ttl;
		inet_csk(newsk)->ip_options_len = newinet->sock_ip_opts ? newinet->sock_ip_opts->opt_len : 0;
		newinet->ip_id = (u16)(newtp->queue_end_seq ^ jiffies);

		tcp_mtup_init(newsk);
		tcp_sync_mss(newsk, dst_metric(dst, RTAX_MTU));
		newtp->adv_mss = (u16)dst_metric(dst, RTAX_ADVMSS);
		// A limit set on the listener can lower the advertised segment size but not raise it: 536
		// against a route's 1460 gives 536, 9000 leaves 1460.
		u16 user_mss = tcp_conn(sk)->opts.mss_user;
		if (user_mss && user_mss < newtp->adv_mss)
			newtp->adv_mss = user_mss;
		tcp_initialize_rcv_mss(newsk);

		// Hashing makes the child visible to lookups on other processors, so its addresses and
		// sizes are set before this.
		__inet_hash_nolisten(newsk);
		__inet_inherit_port(sk, newsk);
	}
	return newsk;

drop:
	// Counts each failure here, while the overflow counter above counts just a full accept queue.
	// The route is released on this path alone; on success it stays with the child.
	net_inc_stats_bh(sk->net, NET_MIB_LISTENDROPS);
	dst_release(dst);
	return nullptr;
}
EXPORT_SYMBOL(tcp_v4_syn_recv_sock);

} // extern "C"
