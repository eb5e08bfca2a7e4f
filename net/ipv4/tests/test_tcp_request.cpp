// A segment meeting a pending request: retransmitted SYNs, wrong ACKs,
// resets, deferred accept, and the child the final ACK makes.
#include <gtest/gtest.h>
#include "inet_tables_fakes.h"

namespace {

struct req_log {
	int rtx, acks, resets, freed;
} rlog;
int log_rtx(struct sock *, struct request_sock *)
{
	rlog.rtx++;
	return 0;
}
void log_ack(struct skbuff *, struct request_sock *) { rlog.acks++; }
void log_reset(struct sock *, struct skbuff *) { rlog.resets++; }
void log_free(struct request_sock *) { rlog.freed++; }
bool refuse_child;
struct sock *make_child(struct sock *sk, struct skbuff *skb, struct request_sock *req, struct dst *)
{
	return refuse_child ? nullptr : tcp_create_openreq_child(sk, req, skb);
}

constexpr u32 peer_isn = 1000, local_isn = 70000;
enum : u8 { F = TCPHDR_FIN, S = TCPHDR_SYN, R = TCPHDR_RST, A = TCPHDR_ACK };
enum outcome { NONE, LISTENER, CHILD };

TEST(TcpRequest, SegmentsAgainstAPendingRequest)
{
	struct Case {
		const char *name;
		u8 flags;
		u32 seq;  // against peer_isn
		u32 ack;  // against local_isn
		u32 len;
		bool defer, refuse, abort_on_overflow;
		outcome result;
		int rtx, acks, resets;
		bool pending, acked;
		int embryonic, attempt_fails;
	} cases[] = {
		{"retransmitted SYN", S, 0, 0, 0, false, false, false, NONE, 1, 0, 0, true, false, 0, 0},
		{"ACK of something else", A, 1, 2, 0, false, false, false, LISTENER, 0, 0, 0, true, false, 0, 0},
		{"out of window", A, 100000, 1, 0, false, false, false, NONE, 0, 1, 0, true, false, 0, 0},
		{"in-window reset", R, 1, 0, 0, false, false, false, NONE, 0, 0, 0, false, false, 1, 1},
		{"in-window SYN", S, 5, 0, 0, false, false, false, NONE, 0, 0, 1, false, false, 1, 1},
		{"no ACK", 0, 1, 0, 10, false, false, false, NONE, 0, 0, 0, true, false, 0, 0},
		{"bare ACK, deferred accept", A, 1, 1, 0, true, false, false, NONE, 0, 0, 0, true, true, 0, 0},
		{"data, deferred accept", A, 1, 1, 100, true, false, false, CHILD, 0, 0, 0, false, false, 0, 0},
		{"final ACK", A, 1, 1, 0, false, false, false, CHILD, 0, 0, 0, false, false, 0, 0},
		{"no child: the peer retries", A, 1, 1, 0, false, true, false, NONE, 0, 0, 0, true, true, 0, 0},
		{"no child, abort on overflow", A, 1, 1, 0, false, true, true, NONE, 0, 0, 1, false, false, 1, 0},
	};
	for (const Case &c : cases) {
		inet_tables_fixture f;
		struct kmem_cache *cache = kmem_cache_create("request_sock_TCP", sizeof(struct tcp_request_sock), 0, 0,
							     nullptr);
		struct request_kind_ops ops = {.family = 2, .obj_size = sizeof(struct tcp_request_sock), .slab = cache,
					       .rtx_syn_ack = log_rtx, .send_ack = log_ack, .send_reset = log_reset,
					       .destructor = log_free};
		f.af_ops.syn_recv_sock = make_child;
		struct sock *sk = f.new_sock(ip4(192, 0, 2, 1));
		sk->state = TCP_LISTEN;
		ASSERT_EQ(reqsk_listen_queue_alloc(&inet_csk(sk)->accept_queue, 16), 0);
		inet_csk(sk)->accept_queue.defer_accept = c.defer ? 3 : 0;
		auto *req = (struct request_sock *)kmem_cache_alloc(cache, 0);
		__builtin_memset(req, 0, sizeof(struct tcp_request_sock));
		req->ops = &ops;
		req->rcv_wnd = 5840;
		req->window_clamp = 100000;
		req->mss = 1460;
		inet_rsk(req)->remote_addr = ip4(192, 0, 2, 254);
		inet_rsk(req)->local_addr = ip4(192, 0, 2, 1);
		inet_rsk(req)->remote_port = n16(5000);
		tcp_rsk(req)->peer_isn = peer_isn;
		tcp_rsk(req)->local_isn = local_isn;
		inet_csk_reqsk_queue_hash_add(sk, req, 3000);

		unsigned char buf[64] = {};
		auto *th = (struct tcphdr *)buf;
		th->doff = 5;
		th->fin = !!(c.flags & F);
		th->syn = !!(c.flags & S);
		th->rst = !!(c.flags & R);
		th->ack = !!(c.flags & A);
		th->window = n16(1000);
		th->ack_seq = __builtin_bswap32(local_isn + c.ack);
		struct skbuff skb = {};
		skb.head = skb.data = buf;
		skb.len = 20 + c.len;
		TCP_SKB_CB(&skb)->seq = peer_isn + c.seq;
		TCP_SKB_CB(&skb)->end_seq = peer_isn + c.seq + c.len + !!(c.flags & S) + !!(c.flags & F);

		struct request_sock **prev = nullptr;
		ASSERT_EQ(inet_csk_search_req(sk, &prev, n16(5000), ip4(192, 0, 2, 254), ip4(192, 0, 2, 1)), req);
		rlog = {};
		refuse_child = c.refuse;
		sysctl_tcp_abort_on_overflow = c.abort_on_overflow;
		u64 passive_before = snmp_pair_sum(snmp_pair(f.net.net.get(), SNMP_TCP), TCP_MIB_PASSIVEOPENS);
		struct sock *got = tcp_check_req(sk, &skb, req, prev);
		sysctl_tcp_abort_on_overflow = 0;

		struct syn_queue *q = inet_csk(sk)->accept_queue.syn_queue;
		switch (c.result) {
		case NONE:
			EXPECT_EQ(got, nullptr) << c.name;
			break;
		case LISTENER:
			EXPECT_EQ(got, sk) << c.name << ": the listener answers with a reset";
			break;
		case CHILD:
			ASSERT_NE(got, nullptr) << c.name;
			EXPECT_NE(got, sk) << c.name;
			EXPECT_EQ(got->state, TCP_SYN_RECV) << c.name;
			EXPECT_EQ(tcp_conn(got)->recv_next, peer_isn + 1) << c.name;
			EXPECT_EQ(tcp_conn(got)->send_next, local_isn + 1) << c.name;
			EXPECT_EQ(tcp_conn(got)->send_window, 1000u) << c.name;
			EXPECT_EQ(tcp_conn(got)->hdr_len, 20) << c.name;
			EXPECT_EQ(tcp_conn(got)->opts.mss_limit, 1460) << c.name;
			EXPECT_EQ(tcp_conn(got)->wnd_clamp, 65535u) << c.name << ": no window scaling";
			EXPECT_EQ(inet_sk(got)->dest_port, n16(5000)) << c.name;
			EXPECT_EQ(snmp_pair_sum(snmp_pair(f.net.net.get(), SNMP_TCP), TCP_MIB_PASSIVEOPENS) - passive_before, 1u);
			EXPECT_EQ(inet_csk(sk)->accept_queue.accept_head, req) << c.name;
			EXPECT_EQ(req->child, got) << c.name;
			EXPECT_EQ(inet_csk_ack_backlog(sk), 1) << c.name;
			{
				int err = 0;
				EXPECT_EQ(inet_csk_accept(sk, 04000, &err), got) << c.name << ": accept takes the child";
				EXPECT_EQ(inet_csk_ack_backlog(sk), 0) << c.name;
				EXPECT_EQ(inet_csk(sk)->accept_queue.accept_head, nullptr) << c.name;
			}
			break;
		}
		EXPECT_EQ(rlog.rtx, c.rtx) << c.name;
		EXPECT_EQ(rlog.acks, c.acks) << c.name;
		EXPECT_EQ(rlog.resets, c.resets) << c.name;
		EXPECT_EQ(q->pending, c.pending ? 1 : 0) << c.name;
		if (c.pending) {
			EXPECT_EQ((bool)inet_rsk(req)->acked, c.acked) << c.name;
		}
		if (!c.pending && c.result != CHILD) {
			EXPECT_EQ(rlog.freed, 1) << c.name << ": the request is freed";
		}
		EXPECT_EQ(f.net.netstat(NET_MIB_EMBRYONICRSTS), (u64)c.embryonic) << c.name;
		EXPECT_EQ(snmp_pair_sum(snmp_pair(f.net.net.get(), SNMP_TCP), TCP_MIB_ATTEMPTFAILS), (u64)c.attempt_fails)
			<< c.name;
		reqsk_listen_queue_destroy(&inet_csk(sk)->accept_queue);
		kmem_cache_destroy(cache);
	}
}

} // namespace
