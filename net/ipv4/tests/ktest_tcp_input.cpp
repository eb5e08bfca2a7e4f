// The established receive path in the running kernel, with bottom halves
// really disabled around it as the receive softirq has them: in-order
// segments with timestamps take header prediction, a segment past a hole
// is held with its SACK block. Also the benchmark's per-segment cost.
#include "tcp_loopback.h"
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include <quarn/bottom_half.h>
#include <quarn/jiffies.h>
#include <quarn/ktest.h>
#include <quarn/net.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/uaccess.h>
#include <quarn/uio.h>
#include <asm/processor.h>

namespace {

constexpr u32 peer_seq = 1000, payload = 1448;

void ignore_ready(struct sock *sk, int bytes) {}
void ignore_state(struct sock *sk) {}
void no_unhash(struct sock *sk) {}

struct transport_protocol rcv_prot = {};

// ACKs the path sends leave through here and go nowhere.
int discard_xmit(struct skbuff *skb, int ipfragok)
{
	kfree_skb(skb);
	return 0;
}
void no_check(struct sock *sk, int len, struct skbuff *skb) {}
const struct connection_af_ops discard_ops = {.queue_xmit = discard_xmit, .send_check = no_check,
					       .net_header_len = 20};

// An established connection with timestamps, its reader not waiting.
struct tcp_connection *connection_new(void)
{
	auto *tp = (struct tcp_connection *)kzalloc(sizeof(struct tcp_connection), GFP_KERNEL);
	if (!tp)
		return nullptr;
	struct sock *sk = &tp->sk;
	rcv_prot.unhash = no_unhash;
	sk->prot = &rcv_prot;
	sk->net = &init_net;
	atomic_set(&sk->refcnt, 1);
	sk->state = TCP_ESTABLISHED;
	sk->send_buf = 1 << 20;
	inet_csk(sk)->af_ops = &discard_ops;
	inet_csk(sk)->cc_ops = &tcp_init_congestion_ops;
	tcp_init_xmit_timers(sk);
	sk->recv_buf = 1 << 20;
	skb_queue_init(&sk->recv_queue);
	skb_queue_init(&sk->async_wait_queue);
	skb_queue_init(&tp->ofo_queue);
	sk->data_ready = ignore_ready;
	sk->state_change = ignore_state;
	sk->error_report = ignore_state;
	sk->write_space = ignore_state;
	tp->recv_next = tp->read_seq = tp->rcv_adv_seq = peer_seq;
	tp->recv_window = tp->rcv_thresh = tp->wnd_clamp = 65535;
	tp->send_next = tp->send_unacked = 5000;
	tp->send_wl1 = peer_seq;
	tp->send_window = 65535;
	tp->adv_mss = 1460;
	tp->hdr_len = 32;
	tp->opts.stamps_ok = 1;
	tp->opts.sack_permitted = TCP_SACK_PERMITTED;
	tp->opts.peer_stamp = 100;
	inet_csk(sk)->conn_rto = 200;
	inet_csk(sk)->ack_state.recv_mss_estimate = 1448;
	inet_csk(sk)->ack_state.ato = 40;
	tcp_fast_path_check(sk);
	return tp;
}

void connection_free(struct tcp_connection *tp)
{
	inet_csk_clear_xmit_timers(&tp->sk);
	skb_queue_purge(&tp->sk.recv_queue);
	skb_queue_purge(&tp->ofo_queue);
	kfree(tp);
}

struct skbuff *segment(struct tcp_connection *tp, u32 seq, u32 stamp)
{
	struct skbuff *skb = alloc_skb(128 + 32 + payload, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve_head(skb, 128);
	skb_reset_transport_header(skb);
	auto *th = (struct tcphdr *)skb_put(skb, 32);
	__builtin_memset(th, 0, 32);
	th->seq = __builtin_bswap32(seq);
	th->ack_seq = __builtin_bswap32(tp->send_unacked);
	th->doff = 8;
	th->ack = 1;
	th->window = 0xffff;
	u8 *opt = (u8 *)(th + 1);
	opt[0] = opt[1] = 1;
	opt[2] = 8;
	opt[3] = 10;
	u32 tsval = __builtin_bswap32(stamp);
	__builtin_memcpy(opt + 4, &tsval, 4);
	u8 *data = skb_put(skb, payload);
	for (u32 i = 0; i < payload; i++)
		data[i] = (u8)(seq + i);
	skb->csum_mode = CHECKSUM_UNNECESSARY;
	TCP_SKB_CB(skb)->seq = seq;
	TCP_SKB_CB(skb)->end_seq = seq + payload;
	TCP_SKB_CB(skb)->ack_number = tp->send_unacked;
	return skb;
}

int feed(struct tcp_connection *tp, struct skbuff *skb)
{
	local_bh_disable();
	int r = tcp_rcv_established(&tp->sk, skb, tcp_hdr(skb), skb->len);
	local_bh_enable();
	return r;
}

u64 hp_hits(void) { return snmp_pair_sum(snmp_pair(&init_net, SNMP_NETSTAT), NET_MIB_TCPHPHITS); }

void in_order_segments_take_the_fast_path(struct ktest *t)
{
	struct tcp_connection *tp = connection_new();
	if (!tp) {
		ktest_fail(t, __FILE__, __LINE__, "no memory for the connection");
		return;
	}
	u64 hits = hp_hits();
	u32 seq = peer_seq;
	for (u32 i = 0; i < 8; i++, seq += payload) {
		struct skbuff *skb = segment(tp, seq, 200 + i);
		KEXPECT(t, skb != nullptr);
		if (skb)
			KEXPECT_EQ(t, feed(tp, skb), 0);
	}
	KEXPECT_EQ(t, hp_hits() - hits, 8u);
	KEXPECT_EQ(t, tp->recv_next, seq);
	KEXPECT_EQ(t, skb_queue_len(&tp->sk.recv_queue), 8u);
	// every second full segment is acknowledged at once, so the last
	// segment's stamp is the one to echo
	KEXPECT_EQ(t, tp->rcv_adv_seq, seq);
	KEXPECT_EQ(t, tp->opts.peer_stamp, 207u);

	// past a hole: held out of order, reported by a SACK block
	struct skbuff *skb = segment(tp, seq + payload, 300);
	KEXPECT(t, skb != nullptr);
	if (skb)
		KEXPECT_EQ(t, feed(tp, skb), 0);
	KEXPECT_EQ(t, tp->recv_next, seq);
	KEXPECT_EQ(t, skb_queue_len(&tp->ofo_queue), 1u);
	KEXPECT_EQ(t, tp->opts.sack_block_count, 1);
	KEXPECT_EQ(t, tp->sack_blocks[0].start_seq, seq + payload);
	KEXPECT_EQ(t, tp->pred_word, 0u);
	connection_free(tp);
}

} // namespace

namespace {

// A segment from the client to the server of a loopback connection, as IPv4
// delivery hands it to TCP: the next in order, acknowledging everything,
// with the header prediction expects (its timestamp when they are on).
struct skbuff *loopback_segment(struct tcp_loopback *lo, u32 stamp)
{
	struct tcp_connection *tp = tcp_conn(lo->server->sk);
	struct inet_sock_part *peer = &tcp_conn(lo->client->sk)->inet;
	unsigned int th_len = tp->opts.stamps_ok ? 32 : 20;
	struct skbuff *skb = alloc_skb(128 + 20 + th_len + payload, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve_head(skb, 128 + 20);
	auto *th = (struct tcphdr *)skb_put(skb, th_len);
	__builtin_memset(th, 0, th_len);
	th->source = peer->source_port;
	th->dest = peer->dest_port;
	th->seq = __builtin_bswap32(tp->recv_next);
	th->ack_seq = __builtin_bswap32(tp->send_next);
	// data offset, flags and window as the prediction word has them
	__builtin_memcpy((u8 *)th + 12, &tp->pred_word, 4);
	if (th_len == 32) {
		u8 *opt = (u8 *)(th + 1);
		opt[0] = opt[1] = 1;
		opt[2] = 8;
		opt[3] = 10;
		u32 tsval = __builtin_bswap32(stamp), tsecr = __builtin_bswap32((u32)jiffies);
		__builtin_memcpy(opt + 4, &tsval, 4);
		__builtin_memcpy(opt + 8, &tsecr, 4);
	}
	u8 *data = skb_put(skb, payload);
	for (u32 i = 0; i < payload; i++)
		data[i] = (u8)i;
	auto *iph = (struct iphdr *)skb_push(skb, 20);
	__builtin_memset(iph, 0, 20);
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = 6;
	iph->tot_len = __builtin_bswap16((u16)skb->len);
	iph->saddr = iph->daddr = __builtin_bswap32(0x7f000001);
	skb_reset_network_header(skb);
	skb_pull(skb, 20);
	skb->dev = init_net.loopback_dev;
	skb->pkt_class = PACKET_HOST;
	skb->csum_mode = CHECKSUM_UNNECESSARY;
	return skb;
}

} // namespace

// The benchmark's in-order segment, fed to tcp_v4_receive on an established
// loopback connection whose reader is not waiting
// (kernel/tests/ktest_bench.cpp). Each must take header prediction: -1
// when one does not.
extern "C" int tcp_bench_rcv_segment(u64 *samples, int runs)
{
	struct tcp_loopback lo;
	if (tcp_loopback_open(&lo, 18091))
		return 0;
	struct tcp_connection *tp = tcp_conn(lo.server->sk);
	static u8 sink[payload];
	kernel_limit_guard g;
	struct iovec iov;
	struct msghdr msg = {};
	// The first segment takes the slow path to charge the socket its first
	// memory quantum, which the others then reuse.
	int done = -1;
	for (; done < runs; done++) {
		struct skbuff *skb = loopback_segment(&lo, tp->opts.peer_stamp + 1);
		if (!skb)
			break;
		u64 hits = hp_hits();
		local_bh_disable();
		u64 t0 = rdtsc();
		tcp_v4_receive(skb);
		u64 t1 = rdtsc();
		local_bh_enable();
		if (done >= 0) {
			samples[done] = t1 - t0;
			if (hp_hits() != hits + 1) {
				done = -1;
				break;
			}
		}
		// the reader's share, outside the measured span
		iov = {sink, sizeof(sink)};
		msg.msg_iov = &iov;
		msg.msg_iovlen = 1;
		if (sock_recvmsg(lo.server, &msg, sizeof(sink), MSG_DONTWAIT) != (int)payload) {
			done = -1;
			break;
		}
	}
	tcp_loopback_close(&lo);
	return done;
}

KTEST_SUITE(tcp_input, "tcp_input", KTEST_LATE,
	    {"in-order segments take the fast path", in_order_segments_take_the_fast_path});
