// Placing received data: the receive queue for in-sequence bytes, the
// out-of-order queue for bytes past a hole with the SACK and D-SACK blocks
// the next ACK reports, a received FIN, the urgent byte, and reclaiming
// receive memory by collapsing and pruning.
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include <quarn/bitops.h>
#include <quarn/bottom_half.h>
#include <quarn/bug.h>
#include <quarn/export.h>
#include <quarn/fcntl.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include "tcp_rcv_internal.h"

namespace {

// A collapsed buffer fills one page less the data area's trailer.
constexpr int collapse_page_room = 3712;

// Adjacent ranges count as touching: 100-200 and 200-300 merge into one block.
inline bool ranges_touch(u32 start, u32 end, const struct tcp_sack_block &b)
{
	return !seq_after(start, b.end_seq) && !seq_after(b.start_seq, end);
}

// The list head stands in as the end marker of a walk. It carries no segment, so its control block
// must not be read.
inline struct skbuff *queue_end(struct packet_queue *q) { return (struct skbuff *)q; }

void sack_blocks_clear(struct tcp_connection *tp)
{
	tp->opts.dsack = 0;
	tp->opts.sack_blocks_sent = 0;
	tp->opts.sack_block_count = 0;
}

// Block 0 grew: later blocks it now touches join it.
void sack_coalesce(struct tcp_connection *tp)
{
	struct tcp_sack_block *sp = tp->sack_blocks;
	for (int i = 1; i < tp->opts.sack_block_count;) {
		if (!ranges_touch(sp[i].start_seq, sp[i].end_seq, sp[0])) {
			i++;
			continue;
		}
		if (seq_before(sp[i].start_seq, sp[0].start_seq))
			sp[0].start_seq = sp[i].start_seq;
		if (seq_after(sp[i].end_seq, sp[0].end_seq))
			sp[0].end_seq = sp[i].end_seq;
		// Closes the gap by shifting the later blocks down. The index stays put, because the next
		// candidate now sits at i.
		for (int j = i; j + 1 < tp->opts.sack_block_count; j++)
			sp[j] = sp[j + 1];
		tp->opts.sack_block_count--;
		tp->opts.sack_blocks_sent--;
	}
}

// Keeps the most recently changed block first, as SACK reporting wants it. With 300-400 and
// 100-200 held, adding 200-300 first grows block 0 to 200-400, then sack_coalesce joins the other
// into 100-400.
void sack_add(struct tcp_connection *tp, u32 seq, u32 end_seq)
{
	struct tcp_sack_block *sp = tp->sack_blocks;
	int count = tp->opts.sack_block_count;
	for (int i = 0; i < count; i++) {
		if (!ranges_touch(seq, end_seq, sp[i]))
			continue;
		struct tcp_sack_block grown = sp[i];
		if (seq_before(seq, grown.start_seq))
			grown.start_seq = seq;
		if (seq_after(end_seq, grown.end_seq))
			grown.end_seq = end_seq;
		for (; i > 0; i--)
			sp[i] = sp[i - 1];
		sp[0] = grown;
		if (count > 1)
			sack_coalesce(tp);
		return;
	}
	if (count >= 4)
		count = 3; // the oldest is forgotten
	for (int i = count; i > 0; i--)
		sp[i] = sp[i - 1];
	sp[0] = {seq, end_seq};
	tp->opts.sack_block_count = (u8)(count + 1);
	tp->opts.sack_blocks_sent = (u8)(tp->opts.sack_block_count + tp->opts.dsack);
}

// recv_next advanced: blocks it covers are no longer news.
void sack_trim(struct tcp_connection *tp)
{
	// With nothing left out of order there is nothing to report but a pending D-SACK.
	if (skb_queue_empty(&tp->ofo_queue)) {
		tp->opts.sack_block_count = 0;
		tp->opts.sack_blocks_sent = tp->opts.dsack;
		return;
	}
	int kept = 0;
	for (int i = 0; i < tp->opts.sack_block_count; i++) {
		struct tcp_sack_block b = tp->sack_blocks[i];
		// Runs after ofo_drain, so a block that starts at or below recv_next should lie wholly
		// below it; the warning checks that.
		if (!seq_after(b.start_seq, tp->recv_next)) {
			WARN_ON(seq_after(b.end_seq, tp->recv_next));
			continue;
		}
		tp->sack_blocks[kept++] = b;
	}
	if (kept != tp->opts.sack_block_count) {
		tp->opts.sack_block_count = (u8)kept;
		tp->opts.sack_blocks_sent = (u8)(kept + tp->opts.dsack);
	}
}

// Moves what the out-of-order queue holds at recv_next onto the receive queue.
void ofo_drain(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	// Fixed at the value on entry: queued bytes below it arrived twice. With recv_next 500 and a
	// queued 400-700, the D-SACK covers 400-500 and recv_next moves to 700.
	u32 dsack_limit = tp->recv_next;
	while (struct skbuff *skb = skb_queue_first(&tp->ofo_queue)) {
		const struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
		if (seq_after(cb->seq, tp->recv_next))
			break;
		if (seq_before(cb->seq, dsack_limit)) {
			u32 high = dsack_limit;
			if (seq_before(cb->end_seq, dsack_limit))
				dsack_limit = cb->end_seq;
			tcp_dsack_widen(sk, cb->seq, high);
		}
		// Must leave this queue before tcp_fin runs below, since tcp_fin purges whatever the
		// out-of-order queue still holds.
		skb_unlink(skb, &tp->ofo_queue);
		if (!seq_after(cb->end_seq, tp->recv_next)) {
			if (tcp_sk_debug(sk))
				printk(KERN_DEBUG "ofo packet was already received \n");
			kfree_skb(skb);
			continue;
		}
		if (tcp_sk_debug(sk))
			printk(KERN_DEBUG "ofo requeuing : rcv_next %X seq %X - %X\n", tp->recv_next, cb->seq,
			       cb->end_seq);
		skb_queue_tail(&sk->recv_queue, skb);
		tp->recv_next = cb->end_seq;
		const struct tcphdr *th = tcp_hdr(skb);
		if (th->fin)
			tcp_fin(skb, sk, th);
	}
}

// Takes over the buffer, queueing or freeing it, and keeps the queue sorted by sequence with
// duplicate bytes reported through D-SACK. The caller has already charged its memory to the
// socket.
void ofo_insert(struct sock *sk, struct skbuff *skb)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct packet_queue *ofo = &tp->ofo_queue;
	// Copied out because the buffer may be freed before add_sack uses the range.
	u32 seq = TCP_SKB_CB(skb)->seq, end_seq = TCP_SKB_CB(skb)->end_seq;

	if (skb_queue_empty(ofo)) {
		if (tcp_is_sack(tp)) {
			tp->opts.sack_block_count = 1;
			tp->opts.sack_blocks_sent = 1;
			tp->opts.dsack = 0;
			tp->sack_blocks[0] = {seq, end_seq};
		}
		skb_queue_tail(ofo, skb);
		return;
	}
	struct skbuff *last = ofo->prev;
	// Shortcut for segments arriving in order behind a hole. Nothing queued lies beyond the tail,
	// so extending block 0 cannot make it touch a later range.
	if (seq == TCP_SKB_CB(last)->end_seq) {
		skb_append(last, skb, ofo);
		if (tp->opts.sack_block_count && tp->sack_blocks[0].end_seq == seq) {
			tp->sack_blocks[0].end_seq = end_seq;
			return;
		}
		goto add_sack;
	}
	{
		// Searches from the tail, where new data usually belongs, for the last buffer starting at
		// or before seq.
		struct skbuff *prev = last;
		while (prev != queue_end(ofo) && seq_after(TCP_SKB_CB(prev)->seq, seq))
			prev = prev->prev;
		if (prev != queue_end(ofo) && seq_before(seq, TCP_SKB_CB(prev)->end_seq)) {
			u32 prev_end = TCP_SKB_CB(prev)->end_seq;
			if (!seq_after(end_seq, prev_end)) {
				kfree_skb(skb);
				tcp_dsack_record(sk, seq, end_seq);
				goto add_sack;
			}
			// With 100-300 queued and 200-400 arriving, 200-300 is the duplicate part and the new
			// buffer goes behind the old one, overlap included.
			if (seq_after(seq, TCP_SKB_CB(prev)->seq))
				tcp_dsack_record(sk, seq, prev_end);
			else
				prev = prev->prev; // same start: the new one goes first and covers it
		}
		if (prev == queue_end(ofo))
			skb_queue_head(ofo, skb);
		else
			skb_append(prev, skb, ofo);

		// Successors the new segment covers are removed, and skb->next is read afresh after each
		// removal. One it covers in part stays: 200-500 ahead of 400-600 reports 400-500 and
		// stops.
		for (struct skbuff *next = skb->next; next != queue_end(ofo); next = skb->next) {
			const struct tcp_segment_cb *ncb = TCP_SKB_CB(next);
			if (!seq_after(end_seq, ncb->seq))
				break;
			if (seq_before(end_seq, ncb->end_seq)) {
				tcp_dsack_widen(sk, ncb->seq, end_seq);
				break;
			}
			skb_unlink(next, ofo);
			tcp_dsack_widen(sk, ncb->seq, ncb->end_seq);
			kfree_skb(next);
		}
	}
add_sack:
	if (tcp_is_sack(tp))
		sack_add(tp, seq, end_seq);
}

// Whether collapsing starts at this buffer.
bool collapse_starts_at(const struct skbuff *skb, const struct skbuff *stop, u32 start)
{
	const struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
	if (tcp_hdr(skb)->syn || tcp_hdr(skb)->fin)
		return false;
	return tcp_window_of((int)skb->true_size) > (int)skb->len || seq_before(cb->seq, start) ||
	       (skb->next != stop && cb->end_seq != TCP_SKB_CB(skb->next)->seq);
}

inline bool has_syn_or_fin(const struct skbuff *skb) { return tcp_hdr(skb)->syn || tcp_hdr(skb)->fin; }

} // namespace

extern "C" {

void tcp_dsack_record(struct sock *sk, u32 start, u32 end)
{
	struct tcp_connection *tp = tcp_conn(sk);
	if (!tcp_is_sack(tp) || !sysctl_tcp_dsack)
		return;
	// Below recv_next the duplicate was already accepted in sequence; above it, it is a second
	// copy of out-of-order data.
	net_inc_stats_bh(sk->net, seq_before(start, tp->recv_next) ? NET_MIB_TCPDSACKOLDSENT : NET_MIB_TCPDSACKOFOSENT);
	tp->dsack_block = {start, end};
	tp->opts.dsack = 1;
	tp->opts.sack_blocks_sent = (u8)(tp->opts.sack_block_count + 1);
}

void tcp_dsack_widen(struct sock *sk, u32 start, u32 end)
{
	struct tcp_connection *tp = tcp_conn(sk);
	if (!tp->opts.dsack) {
		tcp_dsack_record(sk, start, end);
		return;
	}
	// There is a single D-SACK block per ACK, so a duplicate range apart from the recorded one
	// goes unreported.
	if (!ranges_touch(start, end, tp->dsack_block))
		return;
	if (seq_before(start, tp->dsack_block.start_seq))
		tp->dsack_block.start_seq = start;
	if (seq_after(end, tp->dsack_block.end_seq))
		tp->dsack_block.end_seq = end;
}

// Returns 1 if it had anything to free. Discarding data already reported by SACK is allowed, as a
// sender keeps it until the cumulative ACK covers it, but the blocks must go too, or later ACKs
// would still claim it.
int tcp_ofo_purge(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	if (skb_queue_empty(&tp->ofo_queue))
		return 0;
	net_inc_stats_bh(sk->net, NET_MIB_OFOPRUNED);
	skb_queue_purge(&tp->ofo_queue);
	if (tcp_is_sack(tp))
		sack_blocks_clear(tp);
	sock_mem_trim(sk);
	return 1;
}

// Copies the bytes from start to end out of the buffers between first and stop into tightly filled
// ones. Buffers wholly below start are freed, and well-packed ones at the front are skipped. The
// stop buffer is not touched, so a caller may continue from it.
void tcp_rcv_collapse(struct sock *sk, struct packet_queue *queue, struct skbuff *first, struct skbuff *stop,
		      u32 start, u32 end)
{
	struct skbuff *skb = first;
	while (skb != stop) {
		struct skbuff *next = skb->next;
		if (!seq_after(TCP_SKB_CB(skb)->end_seq, start)) {
			skb_unlink(skb, queue);
			kfree_skb(skb);
			net_inc_stats_bh(sk->net, NET_MIB_TCPRCVCOLLAPSED);
			skb = next;
			continue;
		}
		if (collapse_starts_at(skb, stop, start))
			break;
		start = TCP_SKB_CB(skb)->end_seq;
		skb = next;
	}
	if (skb == stop || has_syn_or_fin(skb))
		return;

	while (seq_before(start, end)) {
		int headroom = (int)skb_headroom(skb);
		int copy = collapse_page_room - headroom;
		if (copy <= 0)
			return;
		if ((u32)copy > end - start)
			copy = (int)(end - start);
		struct skbuff *nskb = alloc_skb((unsigned int)(copy + headroom), GFP_ATOMIC);
		// Giving up here is harmless to the queue: the filled buffers replaced their sources, and
		// the rest are still linked in order.
		if (!nskb)
			return;
		skb_reserve_head(nskb, (unsigned int)headroom);
		// Headers and control block come along because later code still reads the TCP header and
		// flags from the new buffer; equal headroom keeps the copied offsets valid.
		__builtin_memcpy(nskb->head, skb->head, (size_t)headroom);
		nskb->link_hdr_off = skb->link_hdr_off;
		nskb->net_hdr_off = skb->net_hdr_off;
		nskb->trans_hdr_off = skb->trans_hdr_off;
		__builtin_memcpy(nskb->control, skb->control, sizeof(nskb->control));
		// Starts as an empty range and grows with each copied piece, so it describes just what the
		// buffer holds.
		TCP_SKB_CB(nskb)->seq = TCP_SKB_CB(nskb)->end_seq = start;
		skb_insert(skb, nskb, queue);
		sock_own_rbuf(nskb, sk);

		while (copy > 0) {
			// How far into the source the next wanted byte lies. For a source starting at 1000 and
			// start at 1200, the first 200 bytes are skipped as already copied or read.
			s32 offset = (s32)(start - TCP_SKB_CB(skb)->seq);
			s32 size = (s32)(TCP_SKB_CB(skb)->end_seq - start);
			if (offset < 0 || (u32)offset > skb->len)
				return; // never for the queues' own order; stop rather than copy wrong bytes
			if (size > 0) {
				if (size > copy)
					size = copy;
				if (size > (s32)(skb->len - (u32)offset))
					size = (s32)(skb->len - (u32)offset);
				if (size <= 0 || skb_copy_bits(skb, offset, skb_put(nskb, (unsigned int)size), size))
					return;
				TCP_SKB_CB(nskb)->end_seq += (u32)size;
				copy -= size;
				start += (u32)size;
			}
			// The source is used up, so its memory is returned before the next one is read. The
			// new buffer is complete up to here if the walk ends.
			if (!seq_before(start, TCP_SKB_CB(skb)->end_seq)) {
				struct skbuff *next = skb->next;
				skb_unlink(skb, queue);
				kfree_skb(skb);
				net_inc_stats_bh(sk->net, NET_MIB_TCPRCVCOLLAPSED);
				skb = next;
				if (skb == stop || has_syn_or_fin(skb))
					return;
			}
		}
	}
}

// Frees receive memory in rising order of cost: adjust limits, collapse both queues, then drop
// out-of-order data. Returns 0 once usage fits recv_buf and -1 when the new segment has to be
// dropped.
int tcp_rcv_prune(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	if (tcp_sk_debug(sk))
		printk(KERN_DEBUG "prune_queue: c=%x\n", tp->read_seq);
	net_inc_stats_bh(sk->net, NET_MIB_PRUNECALLED);

	if (atomic_read(&sk->recv_alloc) >= sk->recv_buf) {
		inet_csk(sk)->ack_state.ack_quick = 0;
		if (sk->recv_buf < sysctl_tcp_rmem[2] && !(sk->user_locks & SOCK_RCVBUF_LOCK) && !tcp_memory_pressure &&
		    atomic_read(&tcp_memory_allocated) < sysctl_tcp_mem[0]) {
			int used = atomic_read(&sk->recv_alloc);
			// Usage is at or above recv_buf here, so this accepts what is already held, up to the
			// configured maximum, instead of dropping it.
			sk->recv_buf = used < sysctl_tcp_rmem[2] ? used : sysctl_tcp_rmem[2];
		}
		if (atomic_read(&sk->recv_alloc) > sk->recv_buf) {
			u32 two = 2u * tp->adv_mss;
			tp->rcv_thresh = tp->wnd_clamp < two ? tp->wnd_clamp : two;
		}
	} else if (tcp_memory_pressure) {
		u32 four = 4u * tp->adv_mss;
		if (tp->rcv_thresh > four)
			tp->rcv_thresh = four;
	}

	// every contiguous run of the out-of-order queue
	struct packet_queue *ofo = &tp->ofo_queue;
	if (struct skbuff *head = skb_queue_first(ofo)) {
		u32 start = TCP_SKB_CB(head)->seq, end = TCP_SKB_CB(head)->end_seq;
		for (struct skbuff *skb = head->next;; skb = skb->next) {
			// A run ends where the next buffer starts past its end. For 100-200, 200-300 and
			// 500-600 the first call covers 100-300 and the second 500-600.
			if (skb == queue_end(ofo) || seq_after(TCP_SKB_CB(skb)->seq, end) ||
			    seq_before(TCP_SKB_CB(skb)->end_seq, start)) {
				tcp_rcv_collapse(sk, ofo, head, skb, start, end);
				if (skb == queue_end(ofo))
					break;
				// The old head may have been freed by the collapse, while skb was its stop buffer
				// and is still valid.
				head = skb;
				start = TCP_SKB_CB(skb)->seq;
				end = TCP_SKB_CB(skb)->end_seq;
			} else {
				if (seq_before(TCP_SKB_CB(skb)->seq, start))
					start = TCP_SKB_CB(skb)->seq;
				if (seq_after(TCP_SKB_CB(skb)->end_seq, end))
					end = TCP_SKB_CB(skb)->end_seq;
			}
		}
	}
	// Starting at read_seq frees bytes the application has already consumed instead of copying
	// them.
	if (struct skbuff *first = skb_queue_first(&sk->recv_queue))
		tcp_rcv_collapse(sk, &sk->recv_queue, first, queue_end(&sk->recv_queue), tp->read_seq, tp->recv_next);
	sock_mem_trim(sk);
	if (atomic_read(&sk->recv_alloc) <= sk->recv_buf)
		return 0;

	tcp_ofo_purge(sk);
	if (atomic_read(&sk->recv_alloc) <= sk->recv_buf)
		return 0;
	net_inc_stats_bh(sk->net, NET_MIB_RCVPRUNED);
	// Turns header prediction off, so following segments take the full path while memory is short.
	tp->pred_word = 0;
	return -1;
}

int tcp_rcv_mem_admit(struct sock *sk, unsigned int size)
{
	// Tests current usage without adding size, so one segment may take the charge past recv_buf.
	// The next one then goes through pruning.
	if (atomic_read(&sk->recv_alloc) <= sk->recv_buf && sock_rmem_reserve(sk, (int)size))
		return 0;
	if (tcp_rcv_prune(sk) < 0)
		return -1;
	if (sock_rmem_reserve(sk, (int)size))
		return 0;
	if (!tcp_ofo_purge(sk))
		return -1;
	return sock_rmem_reserve(sk, (int)size) ? 0 : -1;
}

void tcp_fin(struct skbuff *skb, struct sock *sk, const struct tcphdr *th)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);

	icsk->ack_state.ack_pending |= ICSK_ACK_SCHED;
	sk->shutdown |= RCV_SHUTDOWN;
	set_bit(SOCK_DONE, &sk->flags);

	switch (sk->state) {
	case TCP_SYN_RECV:
	case TCP_ESTABLISHED:
		tcp_set_state(sk, TCP_CLOSE_WAIT);
		// The ACK may wait here, as the application is likely to answer or close soon and can
		// carry it.
		icsk->ack_state.ack_pingpong = 1;
		break;
	case TCP_CLOSE_WAIT:
	case TCP_CLOSING:
	case TCP_LAST_ACK:
		break; // a retransmitted FIN
	case TCP_FIN_WAIT1:
		// Our FIN is still unacknowledged, so both sides are closing at once.
		tcp_ack_now(sk);
		tcp_set_state(sk, TCP_CLOSING);
		break;
	case TCP_FIN_WAIT2:
		tcp_ack_now(sk);
		tcp_enter_time_wait(sk, TCP_TIME_WAIT, 0);
		break;
	default:
		printk(KERN_ERR "%s: Impossible, sk->sk_state=%d\n", "tcp_fin", sk->state);
		break;
	}

	// data after a FIN is never delivered
	skb_queue_purge(&tp->ofo_queue);
	if (tcp_is_sack(tp))
		sack_blocks_clear(tp);
	sock_mem_trim(sk);

	if (!test_bit(SOCK_DEAD, &sk->flags)) {
		sk->state_change(sk);
		// With both directions shut the connection is over and pollers get a hang-up. With the
		// receive side alone shut, they are told to read and find the end of data.
		if (sk->shutdown == SHUTDOWN_MASK || sk->state == TCP_CLOSE)
			sk_wake_async(sk, 1, POLL_HUP);
		else
			sk_wake_async(sk, 1, POLL_IN);
	}
}
EXPORT_SYMBOL(tcp_fin);

void tcp_urgent_input(struct sock *sk, struct skbuff *skb, const struct tcphdr *th)
{
	struct tcp_connection *tp = tcp_conn(sk);
	u32 seq = __builtin_bswap32(th->seq);

	if (th->urg) {
		u32 ptr = __builtin_bswap16(th->urg_ptr);
		// The pointer names the byte after the urgent one unless tcp_stdurg is set: sequence 1000
		// with pointer 5 means byte 1004, or 1005 with the setting.
		if (ptr && !sysctl_tcp_stdurg)
			ptr--;
		ptr += seq;
		// Ignores a mark at data already read or received, and one not beyond the mark in force,
		// so repeated announcements raise one signal.
		if (!seq_before(ptr, tp->read_seq) && !seq_before(ptr, tp->recv_next) &&
		    !(tp->urg_state && !seq_after(ptr, tp->rcv_urg_seq))) {
			sk_send_sigurg(sk);
			// the old urgent byte was the last one read: step over it
			if (tp->urg_state && tp->rcv_urg_seq == tp->read_seq && !test_bit(SOCK_URGINLINE, &sk->flags) &&
			    tp->read_seq != tp->recv_next) {
				struct skbuff *head = skb_queue_first(&sk->recv_queue);
				tp->read_seq++;
				if (head && !seq_before(tp->read_seq, TCP_SKB_CB(head)->end_seq)) {
					skb_unlink(head, &sk->recv_queue);
					kfree_skb(head);
				}
			}
			tp->urg_state = TCP_URG_NOTYET;
			tp->rcv_urg_seq = ptr;
			tp->pred_word = 0;
		}
	}

	// the announced byte may be in this segment; one before it is data
	// ahead of the mark, never a byte of the header
	if (tp->urg_state == TCP_URG_NOTYET && !seq_before(tp->rcv_urg_seq, seq + th->syn)) {
		// Needs the TCP header still in front of the data. Byte 1004 of a segment at 1000 with a
		// 20-byte header lies at offset 24; a SYN takes a number but no byte, hence the
		// subtraction.
		u32 offset = tp->rcv_urg_seq - seq + th->doff * 4 - th->syn;
		u8 byte;
		if (offset < skb->len && !skb_copy_bits(skb, (int)offset, &byte, 1)) {
			tp->urg_state = (u16)(TCP_URG_VALID | byte);
			if (!test_bit(SOCK_DEAD, &sk->flags))
				sk->data_ready(sk, 0);
		}
	}
}
EXPORT_SYMBOL(tcp_urgent_input);

// Consumes the buffer on each path and expects its data to begin at the TCP header. Segments
// overlapping recv_next from below join the in-order path, later ones go behind the hole, and the
// rest are dropped with a prompt ACK.
void tcp_data_enqueue(struct sock *sk, struct skbuff *skb)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
	struct tcp_direct_reader *dr = &tp->direct_reader;
	const struct tcphdr *th = tcp_hdr(skb);
	bool eaten = false;
	int copied = 0;

	if (cb->seq == cb->end_seq) {
		kfree_skb(skb);
		return;
	}
	skb_pull(skb, th->doff * 4);
	if (th->cwr)
		tp->ecn_bits &= (u8)~TCP_ECN_DEMAND_CWR;
	// The D-SACK block described an earlier segment; a new one is recorded below if this one
	// repeats data.
	if (tp->opts.dsack) {
		tp->opts.dsack = 0;
		tp->opts.sack_blocks_sent = tp->opts.sack_block_count;
	}

	if (cb->seq == tp->recv_next) {
		if (!tcp_receive_window(tp))
			goto out_of_window;
		// Copies straight to the waiting reader if it is the running task, owns the socket, has
		// read everything so far and no urgent byte is pending.
		if (dr->reader_task == current && tp->read_seq == tp->recv_next && dr->reader_len &&
		    sock_owned_by_user(sk) && !tp->urg_state) {
			int chunk = (int)skb->len < dr->reader_len ? (int)skb->len : dr->reader_len;
			__set_current_state(TASK_RUNNING);
			// The copy to user memory may fault and sleep, which is not allowed with bottom halves
			// disabled.
			local_bh_enable();
			if (!skb_copy_datagram_iovec(skb, 0, dr->reader_iov, chunk)) {
				dr->reader_len -= chunk;
				tp->read_seq += (u32)chunk;
				copied = chunk;
				// A segment with FIN is still queued after a full copy, so that the reader finds
				// the end of the stream there.
				eaten = chunk == (int)skb->len && !th->fin;
				tcp_rcv_buffer_tune(sk);
			}
			local_bh_disable();
		}
	queue_in_order:
		if (!eaten) {
			// Once bytes have reached the reader, read_seq has moved and the segment can no longer
			// be refused, so the memory check is skipped.
			if (!copied && tcp_rcv_mem_admit(sk, skb->true_size)) {
				kfree_skb(skb);
				return;
			}
			skb_queue_tail(&sk->recv_queue, skb);
			sock_own_rbuf(skb, sk);
		}
		// Advanced before the calls below, which measure the round trip, drain the out-of-order
		// queue and trim SACK blocks against the new value.
		tp->recv_next = cb->end_seq;
		if (skb->len)
			tcp_data_arrived(sk, skb);
		if (th->fin)
			tcp_fin(skb, sk, th);
		if (!skb_queue_empty(&tp->ofo_queue)) {
			ofo_drain(sk);
			// The last hole is filled; leaving ping-pong mode lets the sender hear of it soon.
			if (skb_queue_empty(&tp->ofo_queue))
				inet_csk(sk)->ack_state.ack_pingpong = 0;
		}
		if (tp->opts.sack_block_count)
			sack_trim(tp);
		tcp_fast_path_check(sk);
		if (eaten)
			kfree_skb(skb);
		else if (!test_bit(SOCK_DEAD, &sk->flags))
			sk->data_ready(sk, 0);
		return;
	}

	if (!seq_after(cb->end_seq, tp->recv_next)) {
		net_inc_stats_bh(sk->net, NET_MIB_DELAYEDACKLOST);
		tcp_dsack_record(sk, cb->seq, cb->end_seq);
		goto out_of_window;
	}
	if (!seq_before(cb->seq, tp->recv_next + tcp_receive_window(tp)))
		goto out_of_window;
	if (seq_before(cb->seq, tp->recv_next)) {
		tcp_quickack_enter(sk);
		if (tcp_sk_debug(sk))
			printk(KERN_DEBUG "partial packet: rcv_next %X seq %X - %X\n", tp->recv_next, cb->seq,
			       cb->end_seq);
		// For recv_next 500 and a segment 400-700, bytes 400-500 are the duplicate. The whole
		// buffer is queued, and its sequence numbers tell readers which part is old.
		tcp_dsack_record(sk, cb->seq, tp->recv_next);
		if (!tcp_receive_window(tp))
			goto out_of_window;
		goto queue_in_order;
	}

	// ahead of a hole
	tcp_quickack_enter(sk);
	// In-order data gets this check through tcp_data_arrived, which this path does not call.
	tcp_ecn_check_ce(sk, skb);
	if (tcp_rcv_mem_admit(sk, skb->true_size)) {
		kfree_skb(skb);
		return;
	}
	tp->pred_word = 0;
	inet_csk(sk)->ack_state.ack_pending |= ICSK_ACK_SCHED;
	if (tcp_sk_debug(sk))
		printk(KERN_DEBUG "out of order segment: rcv_next %X seq %X - %X\n", tp->recv_next, cb->seq,
		       cb->end_seq);
	// Charged before insertion, because ofo_insert may free the buffer and the charge has to be
	// released with it.
	sock_own_rbuf(skb, sk);
	ofo_insert(sk, skb);
	return;

out_of_window:
	tcp_quickack_enter(sk);
	inet_csk(sk)->ack_state.ack_pending |= ICSK_ACK_SCHED;
	kfree_skb(skb);
}
EXPORT_SYMBOL(tcp_data_enqueue);

} // extern "C"
