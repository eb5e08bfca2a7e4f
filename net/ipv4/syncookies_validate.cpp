// The final ACK of a cookie connection: the listener kept no request, so
// one is rebuilt from what the cookie and the echoed timestamp carry, and
// the child is made as if the request had been queued.
#include <net/inet_connection_sock.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/tcp.h>
#include <quarn/security.h>
#include <quarn/slab.h>
#include <quarn/string.h>

namespace {

// The destructor runs before the slab free because it still reads the request. It goes through
// req->ops, so ops must be set before the first call here.
void request_free(struct request_sock *req)
{
	if (req->ops->destructor)
		req->ops->destructor(req);
	kmem_cache_free(req->ops->slab, req);
}

// Appends at the tail, so connections are accepted in arrival order. An empty queue is recognised
// by a null accept_tail, so whoever takes the last entry must clear the tail as well as the head.
void accept_queue_add(struct sock *sk, struct request_sock *req, struct sock *child)
{
	struct listener_queue *queue = &inet_csk(sk)->accept_queue;
	req->child = child;
	inet_csk_ack_backlog(sk)++;
	req->next = nullptr;
	if (queue->accept_tail)
		queue->accept_tail->next = req;
	else
		queue->accept_head = req;
	queue->accept_tail = req;
}

} // namespace

// Three results are possible: the listener itself when the ACK carries no valid cookie, null when
// rebuilding the request fails, and otherwise the new child, already on the accept queue.
extern "C" struct sock *syncookie_v4_validate(struct sock *sk, struct skbuff *skb, struct ip_opts *opt)
{
	int mss = syncookie_v4_check(sk, skb);
	if (mss <= 0)
		return sk;
	const struct tcphdr *th = tcp_hdr(skb);
	const struct iphdr *iph = ip_hdr(skb);
	struct tcp_rx_options rx = {};
	tcp_parse_options(skb, &rx, 0);
	if (rx.stamp_seen)
		cookie_check_timestamp(&rx);

	auto *req = (struct request_sock *)kmem_cache_alloc(tcp_v4_request_ops.slab, GFP_ATOMIC);
	if (!req)
		return nullptr;
	// Slab memory can hold old contents, and an early request_free hands the request to the
	// destructor before most fields are filled.
	memset(req, 0, sizeof(struct tcp_request_sock));
	req->ops = &tcp_v4_request_ops;
	struct inet_request_sock *ireq = inet_rsk(req);
	struct tcp_request_sock *treq = tcp_rsk(req);
	if (security_inet_conn_request(sk, skb, req)) {
		request_free(req);
		return nullptr;
	}
	// The SYN and the SYN-ACK each used one sequence number. A final ACK with seq 1001 therefore
	// gives a peer_isn of 1000, and ack_seq minus 1 is the cookie itself.
	treq->peer_isn = __builtin_bswap32(th->seq) - 1;
	treq->local_isn = __builtin_bswap32(th->ack_seq) - 1;
	req->mss = (u16)mss;
	ireq->remote_port = th->source;
	ireq->local_addr = iph->daddr;
	ireq->remote_addr = iph->saddr;
	ireq->ecn_granted = 0;
	ireq->send_scale = rx.send_scale;
	ireq->recv_scale = rx.recv_scale;
	ireq->sack_permitted = rx.sack_permitted & TCP_SACK_PERMITTED;
	ireq->scale_ok = rx.scale_ok;
	ireq->stamps_ok = rx.stamp_seen;
	req->peer_stamp = rx.stamp_seen ? rx.seg_tsval : 0;
	req->expires = 0;
	req->retrans = 0;
	if (opt && opt->opt_len) {
		auto *copy = (struct ip_opts *)kmalloc(sizeof(struct ip_opts) + opt->opt_len, GFP_ATOMIC);
		// Failing to copy the IP options is not fatal: ireq->opt stays null and the connection
		// goes on without them.
		if (copy && ip_options_build_echo(copy, skb)) {
			kfree(copy);
			copy = nullptr;
		}
		ireq->opt = copy;
	}

	struct flow_key fl = {};
	fl.oif = sk->bound_ifindex;
	// With a source route, the packet must first be routed to the first hop, not to the peer.
	fl.dst = opt && opt->srr_at ? opt->first_hop : ireq->remote_addr;
	fl.src = ireq->local_addr;
	fl.tos = (u8)((inet_sk(sk)->tos & 0x1e) | (test_bit(SOCK_LOCALROUTE, &sk->flags) ? RTO_ONLINK : 0));
	fl.proto = 6;
	fl.uli.ports.sport = th->dest;
	fl.uli.ports.dport = th->source;
	security_req_classify_flow(req, &fl);
	struct rt_cache_entry *rt;
	if (ip_route_output_key(sk->net, &rt, &fl)) {
		request_free(req);
		return nullptr;
	}

	struct tcp_connection *tp = tcp_conn(sk);
	req->window_clamp = tp->wnd_clamp ? tp->wnd_clamp : dst_metric(&rt->dst, RTAX_WINDOW);
	u8 recv_scale = 0;
	tcp_select_initial_window(tcp_space_full(sk), req->mss, &req->rcv_wnd, &req->window_clamp, ireq->scale_ok,
				  &recv_scale);
	ireq->recv_scale = recv_scale;

	// On success the accept queue takes over the request; on failure it is still owned here and
	// must be freed.
	struct sock *child = inet_csk(sk)->af_ops->syn_recv_sock(sk, skb, req, &rt->dst);
	if (child)
		accept_queue_add(sk, req, child);
	else
		request_free(req);
	return child;
}
