// The sender's scoreboard: SACK and D-SACK blocks tag the write queue,
// reordering is learnt from holes filled late, and segments are marked
// lost from the head; peers without SACK count duplicate ACKs instead.
#include "tcp_ack_internal.h"

namespace {

struct sack_block_in {
	u32 start, end;
	bool dup; // the D-SACK
};

u32 get_be32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

struct skbuff *queue_next(struct sock *sk, struct skbuff *skb)
{
	skb = skb->next;
	return skb == (struct skbuff *)&sk->send_queue ? nullptr : skb;
}

// Only sent buffers are walked; a position at the send head is the end.
struct skbuff *sent_only(struct sock *sk, struct skbuff *skb) { return skb == sk->send_head ? nullptr : skb; }

u32 highest_sack_seq(const struct tcp_connection *tp)
{
	if (!tp->sacked_segs)
		return tp->send_unacked;
	if (!tp->highest_sacked)
		return tp->send_next;
	return TCP_SKB_CB(tp->highest_sacked)->seq;
}

// Whether a block can be believed: within what was sent, and above
// send_unacked unless it is a D-SACK inside the undo window.
bool sack_block_valid(const struct tcp_connection *tp, bool dsack, u32 start, u32 end)
{
	if (seq_after(end, tp->send_next) || !seq_before(start, end) || !seq_before(start, tp->send_next))
		return false;
	if (seq_after(start, tp->send_unacked))
		return true;
	if (!dsack || !tp->undo_seq || !seq_after(end, tp->send_unacked))
		return false;
	if (!seq_before(start, tp->undo_seq))
		return true;
	if (!seq_after(end, tp->undo_seq))
		return false;
	return !seq_before(start, end - tp->max_send_window);
}

} // namespace

// Walk helpers, named for their roles in the tagging walk.
static struct skbuff *tcp_sack_skip_to(struct skbuff *skb, struct sock *sk, u32 seq, u32 *fack_so_far)
{
	tcp_for_each_sent_from(skb, sk) {
		if (!seq_before(TCP_SKB_CB(skb)->end_seq, seq))
			break;
		*fack_so_far += tcp_segs(skb);
	}
	return skb;
}

// 1 when [start, end) covers the buffer (after splitting a multi-segment
// buffer at the block's edge), 0 when not, a negated error when the split
// failed.
static int tcp_sack_match_segment(struct sock *sk, struct skbuff *skb, u32 start, u32 end)
{
	const struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
	int covered = !seq_after(start, cb->seq) && !seq_before(end, cb->end_seq);
	if (tcp_segs(skb) > 1 && !covered && seq_after(cb->end_seq, start)) {
		covered = !seq_after(start, cb->seq);
		u32 len = covered ? end - cb->seq : start - cb->seq;
		if (int err = tcp_split_queued(sk, skb, len, skb_info(skb)->seg_size); err < 0)
			return err;
	}
	return covered;
}

// Tags one buffer that a block covers; fack_so_far counts the segments
// before it.
static int tcp_sack_tag_one(struct sock *sk, struct skbuff *skb, bool dup, u32 fack_so_far, u32 *reord)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
	u8 sacked = cb->sacked;
	u32 count = tcp_segs(skb);
	int flag = 0;

	if (dup && (sacked & TCPCB_RETRANS)) {
		if (seq_after(cb->end_seq, tp->undo_seq))
			tp->unproven_retrans--;
		if ((sacked & TCPCB_SACKED_ACKED) && fack_so_far < *reord)
			*reord = fack_so_far;
	}
	if (!seq_after(cb->end_seq, tp->send_unacked))
		return flag;

	if (!(sacked & TCPCB_SACKED_ACKED)) {
		if (sacked & TCPCB_SACKED_RETRANS) {
			// A retransmission not marked lost is believed still in flight.
			if (sacked & TCPCB_LOST) {
				cb->sacked &= (u8)~(TCPCB_LOST | TCPCB_SACKED_RETRANS);
				tp->lost_segs -= count;
				tp->retrans_segs -= count;
				tp->retransmit_hint = nullptr;
			}
		} else {
			if (!(sacked & TCPCB_EVER_RETRANS)) {
				// A hole below the highest SACK filled by an original: reordering.
				if (seq_before(cb->seq, highest_sack_seq(tp)) && fack_so_far < *reord)
					*reord = fack_so_far;
				if (!seq_after(cb->end_seq, tp->frto_high))
					flag |= TCP_ACKF_ORIG_ONLY_SACKED;
			}
			if (sacked & TCPCB_LOST) {
				cb->sacked &= (u8)~TCPCB_LOST;
				tp->lost_segs -= count;
				tp->retransmit_hint = nullptr;
			}
		}
		cb->sacked |= TCPCB_SACKED_ACKED;
		flag |= TCP_ACKF_NEW_SACKED;
		tp->sacked_segs += count;
		u32 fack = fack_so_far + count;
		if (!tcp_is_fack(tp) && tp->lost_hint && seq_before(cb->seq, TCP_SKB_CB(tp->lost_hint)->seq))
			tp->lost_count_hint += (s32)count;
		if (fack > tp->fack_segs)
			tp->fack_segs = fack;
		if (!seq_before(cb->seq, highest_sack_seq(tp)))
			tp->highest_sacked = queue_next(sk, skb);
	}
	if (dup && (cb->sacked & TCPCB_SACKED_RETRANS)) {
		cb->sacked &= (u8)~TCPCB_SACKED_RETRANS;
		tp->retrans_segs -= count;
		tp->retransmit_hint = nullptr;
	}
	return flag;
}

static struct skbuff *tcp_sack_tag_walk(struct skbuff *skb, struct sock *sk, const struct sack_block_in *next_dsack,
					u32 start, u32 end, bool dup, u32 *fack_so_far, u32 *reord, int *flag)
{
	tcp_for_each_sent_from(skb, sk) {
		if (!seq_before(TCP_SKB_CB(skb)->seq, end))
			break;
		int in_sack = 0;
		bool dup_here = dup;
		if (next_dsack && seq_before(TCP_SKB_CB(skb)->seq, next_dsack->end)) {
			in_sack = tcp_sack_match_segment(sk, skb, next_dsack->start, next_dsack->end);
			if (in_sack > 0)
				dup_here = true;
		}
		if (in_sack <= 0)
			in_sack = tcp_sack_match_segment(sk, skb, start, end);
		if (in_sack < 0)
			break; // no memory to split: the rest of this ACK's news is lost
		if (in_sack)
			*flag |= tcp_sack_tag_one(sk, skb, dup_here, *fack_so_far, reord);
		*fack_so_far += tcp_segs(skb);
	}
	return skb;
}

// Retransmissions sent before data the peer now SACKs were lost again.
static void tcp_mark_lost_retrans(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	u32 sacked_upto = highest_sack_seq(tp);
	if (!tcp_is_fack(tp) || !tp->retrans_segs || !seq_before(tp->retrans_low_mark, sacked_upto) ||
	    inet_csk(sk)->cc_state != TCP_CA_Recovery)
		return;
	u32 counted = 0, new_low = tp->send_next;
	struct skbuff *skb;
	tcp_for_each_sent(skb, sk) {
		struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
		if (counted == tp->retrans_segs)
			break;
		if (!seq_after(cb->end_seq, tp->send_unacked) || !(cb->sacked & TCPCB_SACKED_RETRANS))
			continue;
		if (seq_before(cb->ack_number, sacked_upto)) {
			cb->sacked &= (u8)~TCPCB_SACKED_RETRANS;
			tp->retrans_segs -= tcp_segs(skb);
			tp->retransmit_hint = nullptr;
			if (!(cb->sacked & (TCPCB_LOST | TCPCB_SACKED_ACKED))) {
				tp->lost_segs += tcp_segs(skb);
				cb->sacked |= TCPCB_LOST;
			}
			tcp_ack_count(sk, NET_MIB_TCPLOSTRETRANSMIT);
		} else {
			if (seq_before(cb->ack_number, new_low))
				new_low = cb->ack_number;
			counted += tcp_segs(skb);
		}
	}
	if (tp->retrans_segs)
		tp->retrans_low_mark = new_low;
}

// The option's blocks as sent, at most 4: their count.
static int sack_read_blocks(const u8 *opt, sack_block_in *wire)
{
	// The input path stores the offset only of a well-formed option.
	int nblocks = opt[1] >= 10 ? (opt[1] - 2) / 8 : 0;
	if (nblocks > 4)
		nblocks = 4;
	for (int i = 0; i < nblocks; i++) {
		const u8 *p = opt + 2 + 8 * i;
		wire[i].start = get_be32(p);
		wire[i].end = get_be32(p + 4);
		wire[i].dup = false;
	}
	return nblocks;
}

// Whether the first block reports a duplicate (below the ACK, or inside
// the second block), counted and noted on the connection.
static bool sack_first_is_dsack(struct sock *sk, const sack_block_in *wire, int nblocks, u32 ack, u32 prior,
				int *flag)
{
	struct tcp_connection *tp = tcp_conn(sk);
	bool dsack = false;
	if (nblocks > 0) {
		if (seq_before(wire[0].start, ack)) {
			dsack = true;
			tcp_ack_count(sk, NET_MIB_TCPDSACKRECV);
		} else if (nblocks > 1 && !seq_after(wire[0].end, wire[1].end) && !seq_before(wire[0].start, wire[1].start)) {
			dsack = true;
			tcp_ack_count(sk, NET_MIB_TCPDSACKOFORECV);
		}
	}
	if (dsack) {
		tp->opts.sack_permitted |= TCP_SACK_DSACK_SEEN;
		*flag |= TCP_ACKF_DSACK;
		if (!seq_after(wire[0].end, prior) && seq_after(wire[0].end, tp->undo_seq))
			tp->unproven_retrans--;
	}
	return dsack;
}

// The blocks worth walking, sorted by start: valid ones above what was
// acknowledged before; the others counted as their kind asks. Their count.
static int sack_keep_blocks(struct sock *sk, const sack_block_in *wire, int nblocks, bool dsack, u32 ack, u32 prior,
			    sack_block_in *kept)
{
	struct tcp_connection *tp = tcp_conn(sk);
	int nkept = 0;
	for (int i = 0; i < nblocks; i++) {
		bool is_dsack = dsack && i == 0;
		if (!sack_block_valid(tp, is_dsack, wire[i].start, wire[i].end)) {
			if (is_dsack)
				tcp_ack_count(sk, tp->undo_seq ? NET_MIB_TCPDSACKIGNOREDOLD : NET_MIB_TCPDSACKIGNOREDNOUNDO);
			else if (!(ack != tp->send_unacked && !seq_after(wire[i].end, tp->send_unacked)))
				tcp_ack_count(sk, NET_MIB_TCPSACKDISCARD);
			// else: ACKs overtook each other; nothing wrong
			continue;
		}
		if (!seq_after(wire[i].end, prior))
			continue; // already acknowledged
		kept[nkept] = wire[i];
		kept[nkept].dup = is_dsack;
		nkept++;
	}
	for (int i = nkept - 1; i > 0; i--)
		for (int j = 0; j < i; j++)
			if (seq_after(kept[j].start, kept[j + 1].start)) {
				sack_block_in t = kept[j];
				kept[j] = kept[j + 1];
				kept[j + 1] = t;
			}
	return nkept;
}

// Where the tagging walk stands: the segment it reached and the segments
// before it, the lowest reordering seen, the flags gathered, and the first
// of the last ACK's blocks (what lies inside them is tagged already) not
// yet passed.
struct sack_walk {
	struct skbuff *skb;
	u32 fack_so_far, reord;
	int flag, cache;
};

// Tags from start to end walking on from the walk's segment, or from the
// highest SACKed one when the block starts above it: false when that
// segment is no longer in the sent part of the queue.
static bool sack_walk_from(struct sock *sk, struct sack_walk *w, const sack_block_in *next_dsack, u32 start,
			   u32 end, bool dup)
{
	struct tcp_connection *tp = tcp_conn(sk);
	if (!seq_before(start, highest_sack_seq(tp))) {
		w->skb = sent_only(sk, tp->highest_sacked);
		if (!w->skb)
			return false;
		w->fack_so_far = tp->fack_segs;
	}
	w->skb = tcp_sack_skip_to(w->skb, sk, start, &w->fack_so_far);
	w->skb = tcp_sack_tag_walk(w->skb, sk, next_dsack, start, end, dup, &w->fack_so_far, &w->reord, &w->flag);
	return true;
}

// One block (b, with the duplicate block after it, if any): the parts the
// last ACK's blocks do not cover are tagged. False when the walk ran off
// the sent part of the queue.
static bool sack_walk_block(struct sock *sk, struct sack_walk *w, const sack_block_in *b,
			    const sack_block_in *next_dsack)
{
	struct tcp_connection *tp = tcp_conn(sk);
	const u32 start = b->start, end = b->end;
	for (;;) {
		while (w->cache < 4 && !seq_after(tp->last_sack_blocks[w->cache].end_seq, start))
			w->cache++;
		if (w->cache >= 4 || b->dup || !seq_after(end, tp->last_sack_blocks[w->cache].start_seq))
			return sack_walk_from(sk, w, next_dsack, start, end, b->dup);
		const struct tcp_sack_block &c = tp->last_sack_blocks[w->cache];
		if (seq_before(start, c.start_seq)) {
			w->skb = tcp_sack_skip_to(w->skb, sk, start, &w->fack_so_far);
			w->skb = tcp_sack_tag_walk(w->skb, sk, next_dsack, start, c.start_seq, b->dup, &w->fack_so_far,
						   &w->reord, &w->flag);
		}
		if (!seq_after(end, c.end_seq))
			return true;
		if (next_dsack && seq_before(next_dsack->start, c.end_seq)) {
			w->skb = tcp_sack_skip_to(w->skb, sk, next_dsack->start, &w->fack_so_far);
			w->skb = tcp_sack_tag_walk(w->skb, sk, nullptr, next_dsack->start, next_dsack->end, true,
						   &w->fack_so_far, &w->reord, &w->flag);
		}
		if (highest_sack_seq(tp) == c.end_seq) {
			w->skb = sent_only(sk, tp->highest_sacked);
			if (!w->skb)
				return false;
			w->fack_so_far = tp->fack_segs;
			w->cache++;
			w->skb = tcp_sack_tag_walk(w->skb, sk, next_dsack, start, end, b->dup, &w->fack_so_far, &w->reord,
						   &w->flag);
			return true;
		}
		w->skb = tcp_sack_skip_to(w->skb, sk, c.end_seq, &w->fack_so_far);
		w->cache++;
	}
}

// Every kept block walked in order, the flags of what they cover gathered.
static void sack_walk_blocks(struct sock *sk, struct sack_walk *w, const sack_block_in *kept, int nkept)
{
	struct tcp_connection *tp = tcp_conn(sk);
	for (int i = 0; i < nkept; i++) {
		const sack_block_in *next_dsack = i + 1 < nkept && kept[i + 1].dup ? &kept[i + 1] : nullptr;
		if (seq_after(kept[i].end, tp->recovery_point))
			w->flag |= TCP_ACKF_LOST_ABOVE;
		if (!sack_walk_block(sk, w, &kept[i], next_dsack))
			return;
		if (seq_after(kept[i].end, tp->frto_high))
			w->flag &= ~TCP_ACKF_ORIG_ONLY_SACKED;
	}
}

// After the walk: the blocks kept for the next ACK, lost retransmissions,
// the left-out counts and reordering.
static void sack_walk_done(struct sock *sk, const sack_block_in *kept, int nkept, u32 reord)
{
	struct tcp_connection *tp = tcp_conn(sk);
	for (int i = 0; i < 4 - nkept; i++)
		tp->last_sack_blocks[i] = {0, 0};
	for (int i = 0; i < nkept; i++)
		tp->last_sack_blocks[4 - nkept + i] = {kept[i].start, kept[i].end};

	tcp_mark_lost_retrans(sk);
	tcp_left_out_check(tp);
	if (reord < tp->fack_segs && (inet_csk(sk)->cc_state != TCP_CA_Loss || tp->undo_seq) &&
	    (!tp->frto_high || seq_after(tp->send_unacked, tp->frto_high)))
		tcp_reordering_raise(sk, (int)(tp->fack_segs - reord), 0);
	WARN_ON((s32)tp->sacked_segs < 0 || (s32)tp->lost_segs < 0 || (s32)tp->retrans_segs < 0 ||
		(s32)tcp_packets_in_flight(tp) < 0);
}

extern "C" {

int tcp_sack_tag_queue(struct sock *sk, struct skbuff *ack_skb, u32 prior)
{
	struct tcp_connection *tp = tcp_conn(sk);
	const struct tcphdr *th = tcp_hdr(ack_skb);
	const u8 *opt = (const u8 *)th + TCP_SKB_CB(ack_skb)->sacked;
	u32 ack = TCP_SKB_CB(ack_skb)->ack_number;
	sack_block_in wire[4];
	const int nblocks = sack_read_blocks(opt, wire);

	if (!tp->sacked_segs) {
		if (WARN_ON(tp->fack_segs))
			tp->fack_segs = 0;
		tp->highest_sacked = skb_queue_first(&sk->send_queue);
	}
	int flag = 0;
	const bool dsack = sack_first_is_dsack(sk, wire, nblocks, ack, prior, &flag);
	if (seq_before(ack, prior - tp->max_send_window))
		return 0; // too old to trust
	if (!tp->unacked_segs)
		return flag;

	sack_block_in kept[4];
	const int nkept = sack_keep_blocks(sk, wire, nblocks, dsack, ack, prior, kept);
	struct sack_walk w = {tcp_sent_first(sk), 0, tp->unacked_segs, flag, 0};
	if (!tp->sacked_segs)
		w.cache = 4;
	else
		while (w.cache < 4 && !tp->last_sack_blocks[w.cache].start_seq && !tp->last_sack_blocks[w.cache].end_seq)
			w.cache++;
	sack_walk_blocks(sk, &w, kept, nkept);
	sack_walk_done(sk, kept, nkept, w.reord);
	return w.flag;
}

void tcp_retrans_hint_check(struct tcp_connection *tp, const struct skbuff *skb)
{
	if (tp->retransmit_hint && seq_before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(tp->retransmit_hint)->seq))
		tp->retransmit_hint = nullptr;
}

void tcp_mark_lost_from_head(struct sock *sk, int n)
{
	struct tcp_connection *tp = tcp_conn(sk);
	WARN_ON(n > (int)tp->unacked_segs);
	struct skbuff *skb;
	int counted;
	if (tp->lost_hint) {
		skb = tp->lost_hint;
		counted = tp->lost_count_hint;
	} else {
		skb = tcp_sent_first(sk);
		counted = 0;
	}
	tcp_for_each_sent_from(skb, sk) {
		struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
		tp->lost_hint = skb;
		tp->lost_count_hint = counted;
		if (seq_after(cb->end_seq, tp->recovery_point))
			break;
		int before = counted;
		if (tcp_is_fack(tp) || !tcp_is_sack(tp) || (cb->sacked & TCPCB_SACKED_ACKED))
			counted += (int)tcp_segs(skb);
		if (counted > n) {
			if (tcp_is_sack(tp) || before >= n)
				break;
			// A peer without SACK: lose exactly n segments from the head.
			unsigned int mss = skb_info(skb)->seg_size;
			if (tcp_split_queued(sk, skb, (u32)(n - before) * mss, mss))
				break;
			counted = n;
		}
		if (!(cb->sacked & (TCPCB_SACKED_ACKED | TCPCB_LOST))) {
			cb->sacked |= TCPCB_LOST;
			tp->lost_segs += tcp_segs(skb);
			tcp_retrans_hint_check(tp, skb);
		}
	}
	tcp_left_out_check(tp);
}

void tcp_fack_off(struct tcp_connection *tp)
{
	if (tcp_is_fack(tp))
		tp->lost_hint = nullptr;
	tp->opts.sack_permitted &= ~TCP_SACK_FACK;
}

void tcp_reordering_raise(struct sock *sk, int metric, int from_stamps)
{
	struct tcp_connection *tp = tcp_conn(sk);
	if (metric <= tp->reordering)
		return;
	tp->reordering = (u8)(metric < 127 ? metric : 127);
	int field = from_stamps	       ? NET_MIB_TCPTSREORDER
		    : !tcp_is_sack(tp) ? NET_MIB_TCPRENOREORDER
		    : tcp_is_fack(tp)  ? NET_MIB_TCPFACKREORDER
				       : NET_MIB_TCPSACKREORDER;
	tcp_ack_count(sk, field);
	tcp_fack_off(tp);
}

int tcp_reno_sacked_limit(struct tcp_connection *tp)
{
	u32 holes = tp->lost_segs ? tp->lost_segs : 1;
	if (holes > tp->unacked_segs)
		holes = tp->unacked_segs;
	if (tp->sacked_segs + holes > tp->unacked_segs) {
		tp->sacked_segs = tp->unacked_segs - holes;
		return 1;
	}
	return 0;
}

// More duplicate ACKs than segments out: the network reorders.
void tcp_reno_reorder_check(struct sock *sk, int addend)
{
	struct tcp_connection *tp = tcp_conn(sk);
	if (tcp_reno_sacked_limit(tp))
		tcp_reordering_raise(sk, (int)tp->unacked_segs + addend, 0);
}

void tcp_reno_dupack_count(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	tp->sacked_segs++;
	tcp_reno_reorder_check(sk, 0);
	tcp_left_out_check(tp);
}

} // extern "C"
