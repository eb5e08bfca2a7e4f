#include "tcp_ipv4_fakes.h"
#include <quarn/string.h>
#include <quarn/checksum.h>
#include <quarn/panic.h>
#include <quarn/slab.h>
#include <cstdlib>

std::vector<host_reply> host_replies;
int host_diverter_answer = -1, host_diverter_calls;
struct tcp_rx_options host_parsed_options;
struct sock *host_ctl_sock;
struct rt_cache_entry *host_output_route;

#define WEAK __attribute__((weak))

extern "C" {
// IPv4's output: the reply as it would leave, checksum included.
void ip_send_unicast_reply(struct sock *sk, struct skbuff *skb, struct ip_reply_request *arg, unsigned int len)
{
	host_reply r;
	r.bytes.assign((const u8 *)arg->base, (const u8 *)arg->base + len);
	r.bound_dev_if = arg->bound_dev_if;
	if (arg->csum_offset >= 0) {
		u16 *field = (u16 *)r.bytes.data() + arg->csum_offset;
		*field = csum_fold(csum_partial(r.bytes.data(), (int)len, arg->csum));
	}
	host_replies.push_back(r);
}
int ip_build_and_send_pkt(struct skbuff *skb, struct sock *sk, u32 saddr, u32 daddr, struct ip_opts *opt)
{
	kfree_skb(skb);
	return 0;
}
struct sock *tcp_v4_control_sock(struct net_namespace *net) { return host_ctl_sock; }
struct request_kind_ops tcp_v4_request_ops;
int inet_dualstack_handler(int code, struct skbuff *skb)
{
	host_diverter_calls++;
	return host_diverter_answer;
}
void sock_backlog_append(struct sock *sk, struct skbuff *skb)
{
	skb->next = nullptr;
	if (!sk->backlog.tail)
		sk->backlog.head = skb;
	else
		sk->backlog.tail->next = skb;
	sk->backlog.tail = skb;
	sk->backlog.len += (int)skb->true_size;
}
u32 secure_tcpv4_sequence_number(u32 saddr, u32 daddr, u16 sport, u16 dport) { return 0x10000; }
void rt_bind_peer(struct rt_cache_entry *rt, int create) {}
int ip_route_output_key(struct net_namespace *net, struct rt_cache_entry **rp, struct flow_key *key)
{
	if (!host_output_route)
		return -101;
	atomic_inc(&host_output_route->dst.refcnt);
	*rp = host_output_route;
	return 0;
}
int security_inet_conn_request(struct sock *sk, struct skbuff *skb, struct request_sock *req) { return 0; }
void security_req_classify_flow(const struct request_sock *req, struct flow_key *fl) {}
void sk_setup_caps(struct sock *sk, struct dst *dst) {}
// What the packet buffers call; no page-backed data and no tracking here.
void *page_address(const struct page *page) { return nullptr; }
// The settings the receive path reads, without the rest of the table.
int sysctl_tcp_low_latency, sysctl_tcp_ecn;
// The segments here carry no IP options.
int ip_options_build_echo(struct ip_opts *dopt, struct skbuff *skb)
{
	memset(dopt, 0, sizeof(*dopt));
	return 0;
}

// The other TCP areas, until they are linked.
WEAK int tcp_rcv_established(struct sock *sk, struct skbuff *skb, const struct tcphdr *th, unsigned int len)
{
	kfree_skb(skb);
	return 0;
}
WEAK int tcp_rcv_state_process(struct sock *sk, struct skbuff *skb, struct tcphdr *th, unsigned int len)
{
	return 1;
}
WEAK void tcp_parse_options(struct skbuff *skb, struct tcp_rx_options *opt, int established)
{
	opt->stamp_seen = host_parsed_options.stamp_seen;
	opt->seg_tsval = host_parsed_options.seg_tsval;
	opt->seg_tsecr = host_parsed_options.seg_tsecr;
}
WEAK void tcp_initialize_rcv_mss(struct sock *sk) {}
WEAK int tcp_space_full(const struct sock *sk) { return sk->recv_buf; }
WEAK struct skbuff *tcp_make_synack(struct sock *sk, struct dst *dst, struct request_sock *req) { return nullptr; }
WEAK void tcp_mtup_init(struct sock *sk) {}
WEAK unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu) { return 536; }
WEAK void tcp_select_initial_window(int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp, int wscale_ok,
				    u8 *rcv_wscale)
{
	*rcv_wnd = 65535;
	*rcv_wscale = wscale_ok ? 7 : 0;
}
}
