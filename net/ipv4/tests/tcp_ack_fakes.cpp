/*
 * Keeps a send queue of already sent segments in memory and stands in for the output-side calls
 * that ACK processing makes. An ack_conn builds the queue and sets the connection's counters to
 * match, an ack_segment supplies the incoming ACK, and the functions here then trim, split or free
 * queued buffers, or just record that they were called. The ack_fake globals carry switches in and
 * counts out. Constructing an ack_conn resets them, except live_buffers, so a test sets its
 * switches afterwards.
 */
#include "tcp_ack_fakes.h"
#include <quarn/errno.h>
#include <quarn/ktime.h>

namespace ack_fake {
int split_fails;
int head_sendable;
std::vector<u32> retransmitted;
int queue_walks;
int simple_retransmits;
int fast_path_checks;
int write_space_calls;
long live_buffers;
} // namespace ack_fake

namespace {

// Rounds up, so 250 bytes at an mss of 100 make 3 segments; an empty buffer still counts as one.
u16 segs_for(u32 len, u32 mss) { return (u16)(len ? (len + mss - 1) / mss : 1); }

struct skbuff *new_buffer(u32 seq, u32 len, u32 mss, u32 when)
{
	auto *skb = new skbuff{};
	// No payload is stored: len is only a number, and head has room for the data_area_info alone,
	// so nothing may read the segment's bytes.
	skb->head = new unsigned char[sizeof(struct data_area_info)]{};
	skb->data = skb->head;
	skb->end = 0;
	skb->len = len;
	skb->true_size = len + 256;
	atomic_set(&skb->users, 1);
	skb_info(skb)->seg_size = (u16)mss;
	skb_info(skb)->seg_count = segs_for(len, mss);
	TCP_SKB_CB(skb)->seq = seq;
	TCP_SKB_CB(skb)->end_seq = seq + len;
	TCP_SKB_CB(skb)->when = when;
	TCP_SKB_CB(skb)->flags = TCPHDR_ACK;
	ack_fake::live_buffers++;
	return skb;
}

void count_write_space(struct sock *) { ack_fake::write_space_calls++; }

} // namespace

extern "C" {
// The tunables the ACK side reads, at their defaults, without the sysctl
// table that holds them.
int sysctl_tcp_reordering = 3;
int sysctl_tcp_frto = 2;
int sysctl_tcp_frto_response = 0;

void skb_queue_tail(struct packet_queue *list, struct skbuff *skb)
{
	struct skbuff *tail = list->prev;
	skb->next = (struct skbuff *)list;
	skb->prev = tail;
	tail->next = skb;
	list->prev = skb;
	list->qlen++;
}
void skb_append(struct skbuff *old, struct skbuff *n, struct packet_queue *list)
{
	// The new buffer takes its links from old before old->next is overwritten; otherwise the rest
	// of the queue would be lost.
	n->prev = old;
	n->next = old->next;
	old->next->prev = n;
	old->next = n;
	list->qlen++;
}
void skb_unlink(struct skbuff *skb, struct packet_queue *list)
{
	skb->prev->next = skb->next;
	skb->next->prev = skb->prev;
	skb->next = skb->prev = nullptr;
	list->qlen--;
}
void skb_unlink_locked(struct skbuff *skb, struct packet_queue *list) { skb_unlink(skb, list); }
// Frees at once without looking at users, so the buffer must already be off its queue and its head
// must come from new[].
void kfree_skb(struct skbuff *skb)
{
	delete[] skb->head;
	delete skb;
	ack_fake::live_buffers--;
}
unsigned long msecs_to_jiffies(unsigned int m) { return m; }
unsigned int jiffies_to_usecs(unsigned long j) { return (unsigned int)(j * 1000); }
ktime_t ktime_get_real(void) { return 0; }
void tcp_reset_xmit_timer(struct sock *sk, int what, unsigned long when, unsigned long max_when)
{
	inet_csk(sk)->pending_timer = (u8)what;
	inet_csk(sk)->xmit_timer_expires = jiffies + (when < max_when ? when : max_when);
}

int tcp_trim_acked(struct sock *sk, struct skbuff *skb, u32 len)
{
	struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
	// Only the start moves. Trimming 100 bytes from 1000..1300 at a seg_size of 100 leaves
	// 1100..1300 and 2 segments.
	cb->seq += len;
	skb->len -= len;
	skb_info(skb)->seg_count = segs_for(cb->end_seq - cb->seq, skb_info(skb)->seg_size);
	return 0;
}
int tcp_split_queued(struct sock *sk, struct skbuff *skb, u32 len, unsigned int mss)
{
	if (ack_fake::split_fails)
		return -ENOMEM;
	struct tcp_connection *tp = tcp_conn(sk);
	struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
	// Built before cb->end_seq shrinks, because the remainder's length comes from the old end.
	// Splitting 1000..1300 at 100 gives 1000..1100 and 1100..1300, both with the same send time
	// and sacked bits.
	struct skbuff *rest = new_buffer(cb->seq + len, cb->end_seq - cb->seq - len, mss, cb->when);
	TCP_SKB_CB(rest)->sacked = cb->sacked;
	cb->end_seq = cb->seq + len;
	skb->len = len;
	skb_info(skb)->seg_count = segs_for(len, mss);
	skb_append(skb, rest, &sk->send_queue);
	tcp_hints_clear(tp);
	return 0;
}
unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu) { return tcp_conn(sk)->cur_mss; }
int tcp_mtu_for_mss(struct sock *sk, int mss) { return mss + 40; }
int tcp_head_sendable(struct sock *sk) { return ack_fake::head_sendable; }
int tcp_retransmit_segment(struct sock *sk, struct skbuff *skb)
{
	// Only the sequence number is noted; the buffer's sacked bits and retrans_segs stay as they
	// were.
	ack_fake::retransmitted.push_back(TCP_SKB_CB(skb)->seq);
	return 0;
}
void tcp_retransmit_queue_walk(struct sock *sk) { ack_fake::queue_walks++; }
void tcp_simple_retransmit(struct sock *sk) { ack_fake::simple_retransmits++; }
void tcp_fast_path_check(struct sock *sk) { ack_fake::fast_path_checks++; }
}

// The groups must add up to segs, since unacked_segs is taken from segs but send_next from the
// groups. With 4 segments in groups {1, 3}, the buffers cover 1000..1100 and 1100..1400.
ack_conn::ack_conn(int segs, std::vector<int> groups)
{
	jiffies = 100000;
	ack_fake::split_fails = 0;
	ack_fake::head_sendable = 0;
	ack_fake::retransmitted.clear();
	ack_fake::queue_walks = 0;
	ack_fake::simple_retransmits = 0;
	ack_fake::fast_path_checks = 0;
	ack_fake::write_space_calls = 0;
	struct sock *sk = s.sk();
	struct tcp_connection *tp = s.tp();
	sk->net = ns.net.get();
	sk->prot = &prot;
	sk->write_space = count_write_space;
	sk->send_queue.next = sk->send_queue.prev = (struct skbuff *)&sk->send_queue;
	sk->state = TCP_ESTABLISHED;
	if (groups.empty())
		groups.assign(segs, 1);
	u32 seq = isn;
	for (int g : groups) {
		struct skbuff *skb = new_buffer(seq, (u32)g * mss, mss, (u32)jiffies);
		skb_queue_tail(&sk->send_queue, skb);
		sk->send_queued += (int)skb->true_size;
		seq += (u32)g * mss;
	}
	tp->send_unacked = tp->send_wl1 = isn;
	tp->send_next = seq;
	tp->unacked_segs = (u32)segs;
	tp->cur_mss = mss;
	tp->cwnd = 10;
	tp->send_window = tp->max_send_window = 65535;
	tp->recovery_point = isn;
	s.conn->csk.cc_ops = &tcp_reno;
	s.conn->csk.conn_rto = 300;
}

ack_conn::~ack_conn()
{
	struct sock *sk = s.sk();
	while (sk->send_queue.next != (struct skbuff *)&sk->send_queue) {
		struct skbuff *skb = sk->send_queue.next;
		skb_unlink(skb, &sk->send_queue);
		kfree_skb(skb);
	}
}

struct skbuff *ack_conn::buffer_at(u32 seq)
{
	struct sock *sk = s.sk();
	// Each buffer covers a half-open range, so send_next itself matches nothing and yields null.
	for (struct skbuff *skb = sk->send_queue.next; skb != (struct skbuff *)&sk->send_queue; skb = skb->next)
		if (!seq_before(seq, TCP_SKB_CB(skb)->seq) && seq_before(seq, TCP_SKB_CB(skb)->end_seq))
			return skb;
	return nullptr;
}

std::vector<u8> ack_conn::sacked_bits()
{
	std::vector<u8> bits;
	struct sock *sk = s.sk();
	for (struct skbuff *skb = sk->send_queue.next; skb != (struct skbuff *)&sk->send_queue; skb = skb->next)
		bits.push_back(TCP_SKB_CB(skb)->sacked);
	return bits;
}

// Counters rise per segment even when the bit is already set, so marking one twice counts it
// twice. Marking all of a three-segment buffer adds 3. Each segment must still be queued, as the
// lookup result is used unchecked.
void ack_conn::mark(int first, int last, u8 bits)
{
	struct tcp_connection *t = tp();
	for (int i = first; i <= last; i++) {
		struct skbuff *skb = buffer_at(seg(i));
		TCP_SKB_CB(skb)->sacked |= bits;
		if (bits & TCPCB_SACKED_ACKED)
			t->sacked_segs++;
		if (bits & TCPCB_LOST)
			t->lost_segs++;
		if (bits & TCPCB_SACKED_RETRANS)
			t->retrans_segs++;
	}
}

ack_segment::ack_segment(u32 seq, u32 ack, u16 window, std::vector<std::pair<u32, u32>> blocks, bool ece,
			 u32 data_len)
{
	// Two NOPs, a kind and a length byte, then 8 bytes per block. Two blocks give 40 header bytes
	// and a doff of 10; four blocks are the most that TCP's option space can hold.
	size_t opt_len = blocks.empty() ? 0 : 4 + 8 * blocks.size();
	bytes.assign(20 + opt_len, 0);
	auto *th = (struct tcphdr *)bytes.data();
	th->doff = (u16)((20 + opt_len) / 4);
	th->ack = 1;
	th->ece = ece;
	th->window = __builtin_bswap16(window);
	if (!blocks.empty()) {
		u8 *p = bytes.data() + 20;
		p[0] = p[1] = 1; // NOP NOP
		p[2] = 5;
		p[3] = (u8)(2 + 8 * blocks.size());
		for (size_t i = 0; i < blocks.size(); i++) {
			u32 edges[2] = {blocks[i].first, blocks[i].second};
			for (int e = 0; e < 2; e++)
				for (int b = 0; b < 4; b++)
					p[4 + 8 * i + 4 * e + b] = (u8)(edges[e] >> (24 - 8 * b));
		}
	}
	skb.head = skb.data = bytes.data();
	skb.trans_hdr_off = 0;
	struct tcp_segment_cb *cb = TCP_SKB_CB(&skb);
	// Sequence and ACK numbers go only into the control block; the header's own fields stay zero.
	cb->seq = seq;
	cb->end_seq = seq + data_len;
	cb->ack_number = ack;
	// Offset of the SACK option's kind byte: 20 header bytes plus the two NOPs. Zero means no SACK
	// option.
	cb->sacked = blocks.empty() ? 0 : 22;
}
