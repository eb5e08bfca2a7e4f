#include "tcp_open_fakes.h"
#include <cstdlib>
#include <cstring>
#include <net/icmp.h>
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/snmp.h>
#include <quarn/errno.h>
#include <quarn/netdevice.h>
#include <quarn/slab.h>

open_calls host_open;
route_answer host_route;
struct rt_cache_entry *host_route_entry;
struct sock *host_lookup_result;
struct inet_peer host_peer;
bool host_peer_present;
unsigned long host_seconds = 1000000;
int host_read_locks_held;

extern "C" {
// Tunables the code reads.
int sysctl_tcp_fack = 1, sysctl_tcp_fin_timeout = 60000, sysctl_tcp_keepalive_time = 7200000;
int sysctl_tcp_nometrics_save, sysctl_tcp_reordering = 3, sysctl_tcp_tw_reuse;
struct inet_hash_tables tcp_hashinfo;
struct inet_timewait_death_row tcp_death_row;
const struct icmp_err_entry icmp_err_convert[NR_ICMP_UNREACH + 1] = {
	{ENETUNREACH, 0}, {EHOSTUNREACH, 0}, {ENOPROTOOPT, 1}, {ECONNREFUSED, 1}, {EMSGSIZE, 0},
	{EOPNOTSUPP, 0},  {ENETUNREACH, 1},  {EHOSTDOWN, 1},   {ENONET, 1},	 {ENETUNREACH, 1},
	{EHOSTUNREACH, 1}, {ENETUNREACH, 0}, {EHOSTUNREACH, 0}, {EHOSTUNREACH, 1}, {EHOSTUNREACH, 1},
	{EHOSTUNREACH, 1},
};

struct congestion_ops tcp_init_congestion_ops;
// one host thread: the read side of a lock never waits, only counts
unsigned long _read_lock_irqsave(rwlock_t *lock)
{
	host_read_locks_held++;
	return 0;
}
void _read_unlock_irqrestore(rwlock_t *lock, unsigned long flags) { host_read_locks_held--; }
void skb_queue_init(struct packet_queue *list)
{
	list->next = list->prev = (struct skbuff *)list;
	list->qlen = 0;
}
unsigned char *__pskb_pull_tail(struct skbuff *skb, int delta) { return nullptr; } // every test buffer is linear
unsigned long get_seconds(void) { return host_seconds; }
unsigned long msecs_to_jiffies(unsigned int m) { return m; }
unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)j; }
unsigned long jiffies_to_clock_t(unsigned long j) { return j / 10; }
void __kfree_skb(struct skbuff *skb)
{
	host_open.freed++;
	delete skb;
}
void kfree_skb(struct skbuff *skb) { __kfree_skb(skb); }
void sk_reset_timer(struct sock *sk, struct wheel_timer *timer, unsigned long expires)
{
	timer->expires = expires;
	timer->link.next = &timer->link;
}
void security_inet_conn_established(struct sock *sk, struct skbuff *skb) {}

// The receive side.
void tcp_parse_options(struct skbuff *skb, struct tcp_rx_options *opt, int estab)
{
	if (host_open.parse)
		host_open.parse(opt);
}
int tcp_parse_options_fast(struct skbuff *skb, const struct tcphdr *th, struct tcp_connection *tp)
{
	if (host_open.parse)
		host_open.parse(&tp->opts);
	return host_open.parse_fast_result;
}
bool tcp_paws_discard(struct sock *sk, const struct skbuff *skb) { return host_open.paws_fails; }
void tcp_peer_stamp_update(struct tcp_connection *tp, u32 seq) { host_open.stamp_updates++; }
void tcp_data_send_check(struct sock *sk) { host_open.pushes++; }
void tcp_ack_check(struct sock *sk) { host_open.ack_decides++; }
void tcp_reset_received(struct sock *sk)
{
	host_open.resets_received++;
	tcp_done(sk);
}
void tcp_dupack_send(struct sock *sk, struct skbuff *skb) { host_open.dupacks++; }
void tcp_ack_decide(struct sock *sk, int ofo_possible) { host_open.ack_decides++; }
void tcp_urgent_input(struct sock *sk, struct skbuff *skb, const struct tcphdr *th) { host_open.urgent++; }
void tcp_data_enqueue(struct sock *sk, struct skbuff *skb)
{
	host_open.enqueued++;
	delete skb;
}
void tcp_quickack_add(struct sock *sk) {}
void tcp_quickack_enter(struct sock *sk) {}
void tcp_initialize_rcv_mss(struct sock *sk) {}
void tcp_buffers_init(struct sock *sk) {}
void tcp_fast_path_check(struct sock *sk) {}

// The ACK side.
int tcp_ack_process(struct sock *sk, struct skbuff *skb, int flag)
{
	if (host_open.ack_result > 0 && host_open.ack_moves_una)
		tcp_conn(sk)->send_unacked = TCP_SKB_CB(skb)->ack_number;
	return host_open.ack_result;
}
void tcp_rtt_from_timestamp(struct sock *sk) { host_open.rtt_from_stamp++; }
u32 tcp_rto_floor(const struct sock *sk) { return TCP_RTO_MIN; }
u32 tcp_initial_cwnd(const struct tcp_connection *tp, const struct dst *dst) { return host_open.initial_cwnd; }
void tcp_write_space_check(struct sock *sk) {}

// Sending.
unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu)
{
	host_open.sync_mss_calls++;
	host_open.sync_mss_pmtu = pmtu;
	return tcp_conn(sk)->cur_mss;
}
void tcp_mtup_init(struct sock *sk) {}
unsigned int tcp_send_mss_now(struct sock *sk, int large_allowed) { return 536; }
void tcp_push_send_queue(struct sock *sk, unsigned int cur_mss, int nonagle) { host_open.pushes++; }
void tcp_simple_retransmit(struct sock *sk) { host_open.simple_retransmits++; }
void tcp_ack_now(struct sock *sk) { host_open.acks_now++; }
int tcp_send_synack(struct sock *sk)
{
	host_open.synacks++;
	return 0;
}
int tcp_connect(struct sock *sk)
{
	host_open.connects++;
	return host_open.connect_result;
}
void tcp_cc_assign(struct sock *sk) { host_open.cc_assigned++; }

// Time-wait and the connection sockets.
void tcp_enter_time_wait(struct sock *sk, int state, int timeo)
{
	host_open.time_waits++;
	host_open.time_wait_state = state;
	host_open.time_wait_timeo = timeo;
	tcp_done(sk);
}
void inet_put_port(struct sock *sk)
{
	host_open.ports_put++;
	inet_csk(sk)->bind_bucket = nullptr;
}
void inet_csk_clear_xmit_timers(struct sock *sk) {}
void inet_csk_destroy_sock(struct sock *sk) { host_open.destroyed++; }
void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long len) { sk_reset_timer(sk, &sk->timer, jiffies + len); }
void inet_csk_delete_keepalive_timer(struct sock *sk) { sk->timer.link.next = nullptr; }
int inet_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk)
{
	if (host_open.hash_connect_result)
		return host_open.hash_connect_result;
	inet_sk(sk)->local_port = host_open.hash_connect_port;
	inet_sk(sk)->source_port = __builtin_bswap16(host_open.hash_connect_port);
	return 0;
}
struct sock *inet_lookup(struct net_namespace *net, struct inet_hash_tables *hashinfo, u32 saddr, u16 sport, u32 daddr,
			 u16 dport, int dif)
{
	if (host_lookup_result)
		atomic_inc(&host_lookup_result->refcnt);
	return host_lookup_result;
}
void inet_twsk_put(struct inet_timewait_sock *tw) { atomic_dec(&tw->refcnt); }
struct request_sock *inet_csk_search_req(const struct sock *sk, struct request_sock ***prevp, u16 rport, u32 raddr,
					 u32 laddr)
{
	struct syn_queue *q = inet_csk_const(sk)->accept_queue.syn_queue;
	for (u32 i = 0; q && i < q->table_size; i++)
		for (struct request_sock **prev = &q->table[i]; *prev; prev = &(*prev)->next) {
			struct inet_request_sock *ireq = inet_rsk(*prev);
			if (ireq->remote_port == rport && ireq->remote_addr == raddr && ireq->local_addr == laddr) {
				*prevp = prev;
				return *prev;
			}
		}
	return nullptr;
}

// Routing and peers.
static int route_lookup(struct rt_cache_entry **rp)
{
	host_route.lookups++;
	if (host_route.err)
		return host_route.err;
	auto *rt = new rt_cache_entry{};
	rt->rt_flags = host_route.rt_flags;
	rt->rt_src = host_route.rt_src;
	rt->rt_dst = host_route.rt_dst;
	atomic_set(&rt->dst.refcnt, 1);
	host_route_entry = rt;
	*rp = rt;
	return 0;
}
int __ip_route_output_key(struct net_namespace *net, struct rt_cache_entry **rp, const struct flow_key *key)
{
	return route_lookup(rp);
}
int ip_route_output_flow(struct net_namespace *net, struct rt_cache_entry **rp, struct flow_key *key, struct sock *sk,
			 int flags)
{
	return route_lookup(rp);
}
void dst_release(struct dst *dst)
{
	if (dst && atomic_dec_and_test(&dst->refcnt))
		delete rt_of_dst(dst);
}
void sk_setup_caps(struct sock *sk, struct dst *dst)
{
	dst_release(sk->route);
	sk->route = dst;
	sk->route_caps = 1;
}
struct dst *__sk_dst_check(struct sock *sk, u32 cookie) { return sk->route; }
void rt_bind_peer(struct rt_cache_entry *rt, int create)
{
	if (host_peer_present || create)
		rt->peer = &host_peer;
}
struct inet_peer *inet_peer_lookup(u32 daddr, int create)
{
	return host_peer_present || create ? &host_peer : nullptr;
}
void inet_peer_release(struct inet_peer *p) {}
u32 secure_tcpv4_sequence_number(u32 saddr, u32 daddr, u16 sport, u16 dport) { return 0x12345678; }
}

static void fake_unhash(struct sock *sk) { host_open.unhashed++; }
static int fake_conn_request(struct sock *sk, struct skbuff *skb)
{
	host_open.conn_requests++;
	return host_open.conn_request_result;
}
static int fake_rebuild_header(struct sock *sk)
{
	host_open.rebuilds++;
	return 0;
}
static void fake_state_change(struct sock *sk) { host_open.state_changes++; }
static void fake_error_report(struct sock *sk) { host_open.error_reports++; }

open_fixture::open_fixture()
{
	host_open = {};
	host_route = {};
	host_lookup_result = nullptr;
	host_peer = {};
	host_peer_present = false;
	for (int table : {SNMP_IP, SNMP_ICMP})
		for (int copy = 0; copy < 2; copy++)
			net.net->ipv4.mibs[2 * table + copy] = __alloc_percpu(SNMP_NETSTAT_SIZE * sizeof(u64));
	dev = (struct netdevice *)calloc(1, sizeof(struct netdevice));
	dev->net = net.net.get();
	struct sock *sk = s.sk();
	sk->family = 2;
	sk->net = net.net.get();
	sk->prot = &prot;
	sk->recv_buf = 87380;
	atomic_set(&sk->refcnt, 1);
	prot.unhash = fake_unhash;
	af.conn_request = fake_conn_request;
	af.rebuild_header = fake_rebuild_header;
	s.conn->csk.af_ops = &af;
	s.conn->csk.conn_rto = TCP_TIMEOUT_INIT;
	sk->state_change = fake_state_change;
	sk->error_report = fake_error_report;
	skb_queue_init(&s.conn->ofo_queue);
	s.conn->recv_window = 65535;
	s.conn->hdr_len = 20;
	s.conn->adv_mss = 1460;
	s.conn->wnd_clamp = 1 << 20;
}

open_fixture::~open_fixture()
{
	dst_release(s.sk()->route);
	free(dev);
}

open_fixture::segment open_fixture::make(u8 flags, u32 seq, u32 ack, u32 payload, u16 window)
{
	segment g{new skbuff{}, {}};
	u8 *f = (u8 *)&g.th + 13;
	*f = flags;
	g.th.doff = 5;
	g.th.seq = __builtin_bswap32(seq);
	g.th.ack_seq = __builtin_bswap32(ack);
	g.th.window = __builtin_bswap16(window);
	struct tcp_segment_cb *cb = TCP_SKB_CB(g.skb);
	cb->seq = seq;
	cb->end_seq = seq + payload + !!(flags & TCPHDR_SYN) + !!(flags & TCPHDR_FIN);
	cb->ack_number = ack;
	g.skb->len = payload + 20;
	return g;
}

int open_fixture::feed(u8 flags, u32 seq, u32 ack, u32 payload, u16 window)
{
	segment g = make(flags, seq, ack, payload, window);
	int freed = host_open.freed, enqueued = host_open.enqueued;
	int r = tcp_rcv_state_process(sk(), g.skb, &g.th, g.skb->len);
	// a reset answer leaves the segment with the caller
	if (r == 1 && host_open.freed == freed && host_open.enqueued == enqueued)
		delete g.skb;
	return r;
}
