// The TCP tracker: a state machine over each packet's flags, and per
// direction a model of the sender's sequence space and the receiver's
// window that segments must fall inside.
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include <quarn/nf_conntrack_expect.h>
#include <quarn/nf_conntrack_tracker.h>
#include <quarn/seq_file.h>
#include <quarn/spinlock.h>
#include <quarn/sysctl.h>
#include "nf_conntrack_tcp_internal.h"

// Turns each TCP packet into a verdict and a new connection state. tcp_conntrack_error vets the
// header, tcp_conntrack_new seeds a connection from its first packet, and tcp_conntrack_packet
// parses the header and runs tcp_step under the write lock. Inside that step the transition table
// proposes a state, the window check may refuse the packet, and only then is the state stored.
// Logging, killing and timer refreshes follow once the lock is released, driven by the step's
// return code.
#define CT_TCP_PROTO 6
#define sNO TCP_CONNTRACK_NONE
#define sSS TCP_CONNTRACK_SYN_SENT
#define sSR TCP_CONNTRACK_SYN_RECV
#define sES TCP_CONNTRACK_ESTABLISHED
#define sFW TCP_CONNTRACK_FIN_WAIT
#define sCW TCP_CONNTRACK_CLOSE_WAIT
#define sLA TCP_CONNTRACK_LAST_ACK
#define sTW TCP_CONNTRACK_TIME_WAIT
#define sCL TCP_CONNTRACK_CLOSE
#define sLI TCP_CONNTRACK_LISTEN
#define sIV TCP_CONNTRACK_MAX
#define sIG TCP_CONNTRACK_IGNORE

// One lock serves all TCP connections. The bh guards keep softirqs off the CPU while it is held,
// so packet processing cannot interrupt a holder and spin on the same lock.
static DEFINE_RWLOCK(conntrack_tcp_lock);

// Nonzero lets tcp_conntrack_new pick up a connection in mid-stream from a plain ACK; zero leaves
// a SYN as the only way to start one.
EXTERN_C_BEGIN
int nf_ct_tcp_loose = 1;
// Nonzero accepts packets outside the window in every connection, not just those flagged
// CT_TCP_FLAG_BE_LIBERAL.
int nf_ct_tcp_be_liberal = 0;
int nf_ct_tcp_max_retrans = 3;
// This limit and the next only ever shorten a state's timeout; tcp_choose_timeout applies them
// when the state's own value is larger.
unsigned int nf_ct_tcp_timeout_max_retrans = 300 * HZ;
unsigned int nf_ct_tcp_timeout_unacknowledged = 300 * HZ;
// Indexed by state, in jiffies. ESTABLISHED gets 432000 seconds, which is five days. The zeros
// belong to NONE and LISTEN, which no cell of the transition table leads to.
unsigned int tcp_state_timeouts[TCP_CONNTRACK_MAX] = {
	0, 120 * HZ, 60 * HZ, 432000 * HZ, 120 * HZ, 60 * HZ, 30 * HZ, 120 * HZ, 10 * HZ, 0,
};

// Indexed by state like the timeouts above, so a change to the state order has to be made in both
// arrays and in the columns of the transition table.
const char *const tcp_conntrack_names[TCP_CONNTRACK_MAX] = {
	"NONE", "SYN_SENT", "SYN_RECV", "ESTABLISHED", "FIN_WAIT",
	"CLOSE_WAIT", "LAST_ACK", "TIME_WAIT", "CLOSE", "LISTEN",
};

// [direction][flag class][state]
const u8 tcp_conntrack_transitions[2][TCP_FLAG_CLASSES][TCP_CONNTRACK_MAX] = {
	{
		/* syn */ {sSS, sSS, sIG, sIG, sIG, sIG, sIG, sSS, sSS, sIV},
		/* synack */ {sIV, sIV, sIV, sIV, sIV, sIV, sIV, sIV, sIV, sIV},
		/* fin */ {sIV, sIV, sFW, sFW, sLA, sLA, sLA, sTW, sCL, sIV},
		/* ack */ {sES, sIV, sES, sES, sCW, sCW, sTW, sTW, sCL, sIV},
		/* rst */ {sIV, sCL, sCL, sCL, sCL, sCL, sCL, sCL, sCL, sIV},
		/* none */ {sIV, sIV, sIV, sIV, sIV, sIV, sIV, sIV, sIV, sIV},
	},
	{
		/* syn */ {sIV, sIV, sIV, sIV, sIV, sIV, sIV, sIV, sIV, sIV},
		/* synack */ {sIV, sSR, sSR, sIG, sIG, sIG, sIG, sIG, sIG, sIV},
		/* fin */ {sIV, sIV, sFW, sFW, sLA, sLA, sLA, sTW, sCL, sIV},
		/* ack */ {sIV, sIG, sSR, sES, sCW, sCW, sTW, sTW, sCL, sIV},
		/* rst */ {sIV, sCL, sCL, sCL, sCL, sCL, sCL, sCL, sCL, sIV},
		/* none */ {sIV, sIV, sIV, sIV, sIV, sIV, sIV, sIV, sIV, sIV},
	},
};
EXTERN_C_END

static inline u16 ntoh16(u16 v) { return __builtin_bswap16(v); }
// Built byte by byte, so the pointer needs no alignment.
static inline u32 get_be32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }
// Compares by signed distance so that order survives the 32-bit wrap: 0x00000010 is after
// 0xfffffff0, because b - a is -32. This holds only while the two numbers are less than 2^31
// apart.
static inline bool seq_after(u32 a, u32 b) { return (s32)(b - a) < 0; }
static inline bool seq_before(u32 a, u32 b) { return (s32)(a - b) < 0; }

// Picks the row of the transition table. The order of the tests is the priority: RST beats
// everything, SYN beats FIN, and ACK counts alone only when none of them is set, so FIN with ACK
// is a FIN.
unsigned int tcp_packet_index(u8 flags)
{
	if (flags & TCPF_RST)
		return TCP_RST_SET;
	if (flags & TCPF_SYN)
		return flags & TCPF_ACK ? TCP_SYNACK_SET : TCP_SYN_SET;
	if (flags & TCPF_FIN)
		return TCP_FIN_SET;
	if (flags & TCPF_ACK)
		return TCP_ACK_SET;
	return TCP_NONE_SET;
}

// SYN and FIN each take one sequence number; the arithmetic wraps at 32 bits.
static inline u32 tcp_segment_end(const struct tcp_segment *seg, unsigned int len, unsigned int dataoff)
{
	// The result is one past the last number used: a bare SYN at 1000 ends at 1001, and 100 data
	// bytes at 1000 end at 1100. The header length must not exceed the bytes after dataoff, or the
	// unsigned subtraction wraps.
	return seg->seq + (len - dataoff - seg->hdrlen) + !!(seg->flags & TCPF_SYN) + !!(seg->flags & TCPF_FIN);
}

// Copies the fixed fields out, because h may point at the local hbuf. The options stay behind a
// pointer that may lead into the packet or into seg's own optbuf, so seg must not outlive the
// packet, and a plain copy of the struct would still point at the first one's buffer.
static __always_inline bool tcp_segment_read_inline(const struct skbuff *skb, unsigned int dataoff,
						    struct tcp_segment *seg)
{
	u8 hbuf[20];
	auto h = (const u8 *)nf_ct_header_pointer(skb, dataoff, 20, hbuf);
	if (!h)
		return false;
	seg->seq = get_be32(h + 4);
	seg->ack = get_be32(h + 8);
	// The upper four bits count 32-bit words: 0x80 gives 8 * 4 = 32 bytes, of which 12 are
	// options. The largest value, 15, gives 60 bytes and so at most 40 of options.
	seg->hdrlen = (h[12] >> 4) * 4u;
	seg->flags = h[13];
	seg->win = (u32)h[14] << 8 | h[15];
	seg->optlen = 0;
	seg->opts = seg->optbuf;
	// If the options do not fit the packet or cannot be read, optlen stays 0 and the segment is
	// still usable; the option walkers then simply find nothing.
	if (seg->hdrlen > 20 && seg->hdrlen <= skb->len - dataoff) {
		auto o = (const u8 *)nf_ct_header_pointer(skb, dataoff + 20, seg->hdrlen - 20, seg->optbuf);
		if (o) {
			seg->opts = o;
			seg->optlen = seg->hdrlen - 20;
		}
	}
	seg->end = tcp_segment_end(seg, skb->len, dataoff);
	return true;
}

bool tcp_segment_read(const struct skbuff *skb, unsigned int dataoff, struct tcp_segment *seg)
{
	return tcp_segment_read_inline(skb, dataoff, seg);
}

// Walks the options: fn(kind, option bytes, length) answers true to stop.
template <class F> static void tcp_walk_options(const struct tcp_segment *seg, F fn)
{
	unsigned int i = 0;
	while (i < seg->optlen) {
		u8 kind = seg->opts[i];
		// Kind 0 ends the list and kind 1 is a single padding byte with no length; other kinds
		// carry a length byte that counts the whole option.
		if (kind == 0)
			return;
		if (kind == 1) {
			i++;
			continue;
		}
		if (i + 1 >= seg->optlen)
			return;
		u8 len = seg->opts[i + 1];
		// A length of 0 would keep the loop on the same spot for ever, and one beyond the
		// remaining bytes would let fn read past the options.
		if (len < 2 || len > seg->optlen - i)
			return;
		if (fn(kind, &seg->opts[i], len))
			return;
		i += len;
	}
}

void tcp_read_options(const struct tcp_segment *seg, struct conntrack_tcp_window *w)
{
	// Clears every flag of this direction, not only the two that options can set, so flags that
	// must survive have to be set after this call.
	w->scale = 0;
	w->flags = 0;
	tcp_walk_options(seg, [w](u8 kind, const u8 *opt, u8 len) {
		if (kind == 4 && len == 2) {
			w->flags |= CT_TCP_FLAG_SACK_PERM;
		} else if (kind == 3 && len == 3) {
			w->flags |= CT_TCP_FLAG_WINDOW_SCALE;
			// The window scale option allows a shift of at most 14; with that limit even 65535
			// shifted still fits in 32 bits.
			w->scale = opt[2] > 14 ? 14 : opt[2];
		}
		return false;
	});
}

// Starts from the sack passed in, normally the segment's ACK number, and returns it unchanged
// unless some block reaches further.
u32 tcp_highest_sack(const struct tcp_segment *seg, u32 sack)
{
	// The common timestamp-only layout carries no SACK.
	if (seg->optlen == 12 && seg->opts[0] == 1 && seg->opts[1] == 1 && seg->opts[2] == 8 && seg->opts[3] == 10)
		return sack;
	tcp_walk_options(seg, [&sack](u8 kind, const u8 *opt, u8 len) {
		// A SACK option is two bytes followed by blocks of eight, so 10 and 18 are valid lengths
		// while 12 is not.
		if (kind != 5 || len < 10 || (len - 2) % 8)
			return false;
		for (unsigned int i = 2; i < len; i += 8) {
			// Each block holds a left and then a right edge; the right one, four bytes in, is how
			// far the data has arrived.
			u32 edge = get_be32(opt + i + 4);
			if (seq_after(edge, sack))
				sack = edge;
		}
		return true;
	});
	return sack;
}

// The order has to follow the TCP_WINDOW_ result codes, because tcp_conntrack_packet indexes this
// by the distance from TCP_WINDOW_SEQ_OVER.
static const char *const tcp_window_messages[4] = {
	"nf_ct_tcp: SEQ is over the upper bound (over the window of the receiver) ",
	"nf_ct_tcp: SEQ is under the lower bound (already ACKed data retransmitted) ",
	"nf_ct_tcp: ACK is over the upper bound (ACKed data not seen yet) ",
	"nf_ct_tcp: ACK is under the lower bound (possible overly delayed ACK) ",
};

// An uninitialised sender, or one that restarted its handshake, takes its
// window from this packet.
static void tcp_window_init_sender(struct conntrack_tcp_state *st, const struct tcp_segment *seg, int dir,
				   struct conntrack_tcp_window *sender, struct conntrack_tcp_window *receiver)
{
	u32 win = seg->win ? seg->win : 1;
	// An end of 0 marks a direction not heard from yet, which is how tcp_conntrack_new leaves the
	// reply side.
	if (!sender->end) {
		if ((seg->flags & (TCPF_SYN | TCPF_ACK)) == (TCPF_SYN | TCPF_ACK)) {
			sender->end = sender->max_end = seg->end;
			sender->max_win = win;
			tcp_read_options(seg, sender);
			// Scaling applies only if both ends offered it in their handshake packets, so one
			// missing offer resets both shifts.
			if (!(sender->flags & CT_TCP_FLAG_WINDOW_SCALE && receiver->flags & CT_TCP_FLAG_WINDOW_SCALE))
				sender->scale = receiver->scale = 0;
		} else {
			// Without a handshake packet the other end's window is unknown, so the sender's own
			// window stands in for how far it may send.
			sender->end = seg->end;
			sender->max_win = win;
			sender->max_end = sender->end + sender->max_win;
		}
	} else if (((st->state == TCP_CONNTRACK_SYN_SENT && dir == CT_DIR_ORIGINAL) ||
		    (st->state == TCP_CONNTRACK_SYN_RECV && dir == CT_DIR_REPLY)) &&
		   seq_after(seg->end, sender->end)) {
		// A handshake packet sent again with newer numbers replaces the earlier record, options
		// included; an older or equal one leaves it alone.
		sender->end = sender->max_end = seg->end;
		sender->max_win = win;
		tcp_read_options(seg, sender);
	}
}

// A segment inside the window moves both directions' records on.
static __always_inline void tcp_window_advance(struct conntrack_tcp_state *st, const struct tcp_segment *seg, int dir,
			       unsigned int index, u32 seq, u32 ack, u32 end, u32 sack)
{
	struct conntrack_tcp_window *sender = &st->windows[dir], *receiver = &st->windows[!dir];
	u32 win = seg->win;
	// The window field of a SYN segment is never scaled, even when that segment carries the scale
	// option.
	if (!(seg->flags & TCPF_SYN))
		win <<= sender->scale;
	// The window counts from the ACK number, so selectively acknowledged data widens it: ack 1000,
	// sack 1500 and win 4000 give 4500 measured back from the sack edge.
	u32 swin = win + (sack - ack);
	if (sender->max_win < swin)
		sender->max_win = swin;
	if (seq_after(end, sender->end)) {
		sender->end = end;
		sender->flags |= CT_TCP_FLAG_DATA_UNACKNOWLEDGED;
	}
	// A segment that starts in the window may end beyond it. The excess shows that the receiver's
	// window was larger than recorded: with max_end 5000, an end of 5001 adds 1.
	if (seq_after(end, sender->max_end))
		receiver->max_win += end - sender->max_end;
	// The window this side advertises limits what the other side may send, hence the write to the
	// receiver's max_end. A zero window still leaves room for one number, so a window probe
	// passes.
	if (seq_after(sack + win, receiver->max_end - 1)) {
		receiver->max_end = sack + win;
		if (!win)
			receiver->max_end++;
	}
	if (ack == receiver->end)
		receiver->flags &= ~CT_TCP_FLAG_DATA_UNACKNOWLEDGED;
	if (index != TCP_ACK_SET)
		return;
	// A plain ACK-class segment identical to the previous one from the same side counts as a
	// retransmission. prev_win keeps only 16 bits, so the scaled window is cut the same way before
	// comparing: 70000 is stored and matched as 4464.
	if (st->prev_dir == dir && st->prev_seq == seq && st->prev_ack == ack && st->prev_end == end &&
	    st->prev_win == (u16)win) {
		st->retransmits++;
	} else {
		st->prev_dir = (u8)dir;
		st->prev_seq = seq;
		st->prev_ack = ack;
		st->prev_end = end;
		st->prev_win = (u16)win;
		st->retransmits = 0;
	}
}

static __always_inline int tcp_window_check_inline(struct conntrack_tcp_state *st, const struct tcp_segment *seg,
						  int dir, unsigned int index)
{
	struct conntrack_tcp_window *sender = &st->windows[dir], *receiver = &st->windows[!dir];
	u32 seq = seg->seq, ack = seg->ack, end = seg->end;
	// An end announces SACK permission to say that it can receive such blocks, so the flag to
	// consult is the receiver's.
	u32 sack = receiver->flags & CT_TCP_FLAG_SACK_PERM ? tcp_highest_sack(seg, ack) : ack;
	// Past the handshake with a known sender nothing is taken from the packet.
	if (!sender->end || st->state == TCP_CONNTRACK_SYN_SENT || st->state == TCP_CONNTRACK_SYN_RECV)
		tcp_window_init_sender(st, seg, dir, sender, receiver);
	// Without the ACK flag the field means nothing, and some resets carry ACK with a zero number.
	// Both take receiver->end, which lies inside the two ACK bounds.
	if (!(seg->flags & TCPF_ACK))
		ack = sack = receiver->end;
	else if ((seg->flags & (TCPF_ACK | TCPF_RST)) == (TCPF_ACK | TCPF_RST) && !seg->ack)
		ack = sack = receiver->end;
	// An empty segment is judged at sender->end instead of its own number. A reset keeps its real
	// number and has to fit the window, except one with number 0 that answers a SYN.
	if (seq == end && (!(seg->flags & TCPF_RST) || (!seq && st->state == TCP_CONNTRACK_SYN_SENT)))
		seq = end = sender->end;
	u32 maxack = sender->max_win < 66000 ? 66000 : sender->max_win;
	// With sender end 5000 and max_end 9000, and receiver max_win 3000, a segment may start at
	// 9000 at the latest and must end at 2000 or later. In the same way the sack edge may not pass
	// receiver->end nor lag it by more than maxack.
	bool seq_over = !seq_before(seq, sender->max_end + 1);
	bool seq_under = !seq_after(end, sender->end - receiver->max_win - 1);
	bool ack_over = !seq_before(sack, receiver->end + 1);
	bool ack_under = !seq_after(sack, receiver->end - maxack - 1);
	if (!(seq_over | seq_under | ack_over | ack_under)) {
		tcp_window_advance(st, seg, dir, index, seq, ack, end, sack);
		return TCP_WINDOW_OK;
	}
	// The liberal path accepts the packet but skips tcp_window_advance, so the records of both
	// directions and the retransmission count do not move.
	if (sender->flags & CT_TCP_FLAG_BE_LIBERAL || READ_ONCE(nf_ct_tcp_be_liberal))
		return TCP_WINDOW_OK;
	return seq_over ? TCP_WINDOW_SEQ_OVER
	       : seq_under ? TCP_WINDOW_SEQ_UNDER
	       : ack_over  ? TCP_WINDOW_ACK_OVER
			   : TCP_WINDOW_ACK_UNDER;
}

int tcp_window_check(struct conntrack_tcp_state *st, const struct tcp_segment *seg, int dir, unsigned int index)
{
	return tcp_window_check_inline(st, seg, dir, index);
}

static bool tcp_to_tuple(const struct skbuff *skb, unsigned int dataoff, struct conntrack_tuple *tuple)
{
	// Eight bytes are enough for both ports. They are copied as they stand, in network byte order,
	// and swapped only for printing.
	u8 buf[8];
	auto hdr = (const u8 *)nf_ct_header_pointer(skb, dataoff, 8, buf);
	if (!hdr)
		return false;
	__builtin_memcpy(&tuple->src_port, hdr, 2);
	__builtin_memcpy(&tuple->dst_port, hdr + 2, 2);
	return true;
}

static bool tcp_invert(struct conntrack_tuple *inverse, const struct conntrack_tuple *orig)
{
	inverse->src_port = orig->dst_port;
	inverse->dst_port = orig->src_port;
	return true;
}

static int tcp_print_tuple(struct seq_file *s, const struct conntrack_tuple *tuple)
{
	return seq_printf(s, "sport=%hu dport=%hu ", ntoh16(tuple->src_port), ntoh16(tuple->dst_port));
}

static int tcp_print_state(struct seq_file *s, const struct nf_conn *ct)
{
	// The state is copied under the lock and printed after it is released, which keeps the
	// formatting out of the critical section.
	u8 state;
	{
		read_lock_guard<irq_mode::bh> g(conntrack_tcp_lock);
		state = ct->proto_state.tcp.state;
	}
	return seq_printf(s, "%s ", tcp_conntrack_names[state < TCP_CONNTRACK_MAX ? state : 0]);
}

int tcp_conntrack_error(struct skbuff *skb, unsigned int dataoff, enum conntrack_info *, int family,
			unsigned int hooknum)
{
	u8 buf[20];
	auto h = (const u8 *)nf_ct_header_pointer(skb, dataoff, 20, buf);
	if (!h) {
		nf_ct_log_invalid_packet(CT_TCP_PROTO, family, skb, "nf_ct_tcp: short packet ");
		return -NF_ACCEPT;
	}
	// The 20 bytes just read guarantee that skb->len - dataoff does not wrap. The length field can
	// claim anything from 0 to 60, so it is checked against both the minimum and the packet.
	unsigned int hdrlen = (h[12] >> 4) * 4u;
	if (hdrlen < 20 || hdrlen > skb->len - dataoff) {
		nf_ct_log_invalid_packet(CT_TCP_PROTO, family, skb, "nf_ct_tcp: truncated/malformed packet ");
		return -NF_ACCEPT;
	}
	// Only input is checked: output skips the call.
	if (hooknum == NF_INET_PRE_ROUTING && nf_ct_checksum_due(family, hooknum) &&
	    nf_ct_checksum(skb, family, dataoff, CT_TCP_PROTO)) {
		nf_ct_log_invalid_packet(CT_TCP_PROTO, family, skb, "nf_ct_tcp: bad TCP checksum ");
		return -NF_ACCEPT;
	}
	if (!tcp_valid_flag_sets(h[13])) {
		nf_ct_log_invalid_packet(CT_TCP_PROTO, family, skb, "nf_ct_tcp: invalid TCP flag combination ");
		return -NF_ACCEPT;
	}
	return NF_ACCEPT;
}

bool tcp_conntrack_new(struct nf_conn *ct, const struct skbuff *skb, unsigned int dataoff)
{
	struct tcp_segment seg;
	if (!tcp_segment_read(skb, dataoff, &seg))
		return false;
	// Column NONE of the original direction admits two beginnings: a SYN gives SYN_SENT and a
	// plain ACK gives ESTABLISHED. SYN-ACK, FIN, RST and flagless packets give an invalid state
	// and are refused.
	u8 new_state = tcp_conntrack_transitions[0][tcp_packet_index(seg.flags)][TCP_CONNTRACK_NONE];
	if (new_state >= TCP_CONNTRACK_MAX)
		return false;
	struct conntrack_tcp_state *st = &ct->proto_state.tcp;
	struct conntrack_tcp_window *orig = &st->windows[0], *repl = &st->windows[1];
	if (new_state == TCP_CONNTRACK_SYN_SENT) {
		// After a SYN nothing more may be sent until the other end has advertised a window, so
		// max_end equals end.
		orig->end = orig->max_end = seg.end;
		orig->max_win = seg.win ? seg.win : 1;
		tcp_read_options(&seg, orig);
		repl->flags = 0;
	} else {
		if (!READ_ONCE(nf_ct_tcp_loose))
			return false;
		orig->end = seg.end;
		orig->max_win = seg.win ? seg.win : 1;
		orig->max_end = orig->end + orig->max_win;
		orig->scale = 0;
		// The scale factors were exchanged in a handshake that was not seen, so the true windows
		// are unknown. Both directions are made liberal and SACK is assumed to be allowed.
		orig->flags = repl->flags = CT_TCP_FLAG_SACK_PERM | CT_TCP_FLAG_BE_LIBERAL;
	}
	repl->end = 0;
	repl->max_end = 0;
	repl->max_win = 1;
	repl->scale = 0;
	// The state stays NONE rather than new_state: tcp_step makes the first transition itself, from
	// the same column of the table.
	st->state = TCP_CONNTRACK_NONE;
	st->prev_index = TCP_NONE_SET;
	return true;
}

// The idle timeout of a connection now in state.
static unsigned int tcp_choose_timeout(const struct conntrack_tcp_state *st, u8 state)
{
	// Three repeated ACKs in ESTABLISHED cut 432000 seconds to 300 with the defaults, while CLOSE
	// keeps its 10 because that is already below the limit. The retransmission limit is tested
	// first and wins over the unacknowledged one.
	unsigned int timeout = READ_ONCE(tcp_state_timeouts[state]);
	if (st->retransmits >= READ_ONCE(nf_ct_tcp_max_retrans) && timeout > READ_ONCE(nf_ct_tcp_timeout_max_retrans))
		return READ_ONCE(nf_ct_tcp_timeout_max_retrans);
	if ((st->windows[0].flags | st->windows[1].flags) & CT_TCP_FLAG_DATA_UNACKNOWLEDGED &&
	    timeout > READ_ONCE(nf_ct_tcp_timeout_unacknowledged))
		return READ_ONCE(nf_ct_tcp_timeout_unacknowledged);
	return timeout;
}

// Under the write lock: what the state machine makes of the packet.
static int tcp_step(struct nf_conn *ct, const struct tcp_segment *seg, int dir, struct tcp_step_result *r)
{
	struct conntrack_tcp_state *st = &ct->proto_state.tcp;
	unsigned int index = tcp_packet_index(seg->flags);
	r->old_state = st->state;
	// In a normal opening the original SYN gives SYN_SENT, the reply's SYN-ACK gives SYN_RECV and
	// the original ACK gives ESTABLISHED. IGNORE and the invalid marker are not states and must
	// never reach st->state.
	u8 new_state = tcp_conntrack_transitions[dir][index][st->state];
	// A SYN on a finished connection may reuse its ports. It reopens only if a side was seen
	// closing or the same side has just sent a reset; otherwise it is ignored and remembered.
	if (new_state == TCP_CONNTRACK_SYN_SENT && st->state >= TCP_CONNTRACK_TIME_WAIT) {
		if ((st->windows[0].flags | st->windows[1].flags) & CT_TCP_FLAG_CLOSE_INIT ||
		    (st->prev_dir == dir && st->prev_index == TCP_RST_SET))
			return TCP_STEP_REOPEN;
		new_state = TCP_CONNTRACK_IGNORE;
	}
	if (new_state == TCP_CONNTRACK_IGNORE) {
		// A SYN-ACK that acknowledges the SYN ignored just before shows that the other end took it
		// as new, so this entry is stale. An ignored SYN at 7000 left prev_end at 7001, and an ack
		// of 7001 matches it.
		if (index == TCP_SYNACK_SET && st->prev_index == TCP_SYN_SET && st->prev_dir != dir &&
		    seg->ack == st->prev_end)
			return TCP_STEP_OUT_OF_SYNC;
		st->prev_index = (u8)index;
		st->prev_dir = (u8)dir;
		st->prev_seq = seg->seq;
		st->prev_end = seg->end;
		return TCP_STEP_IGNORED;
	}
	if (new_state >= TCP_CONNTRACK_MAX)
		return TCP_STEP_INVALID;
	// A reset that acknowledges exactly the end of the last packet is a direct answer to it, so
	// its own sequence number is not held against the window.
	bool rst_answers = new_state == TCP_CONNTRACK_CLOSE && index == TCP_RST_SET && seg->ack == st->prev_end &&
			   ((nf_ct_test_bit(ct, CT_SEEN_REPLY_BIT) && st->prev_index == TCP_SYN_SET) ||
			    (!nf_ct_test_bit(ct, CT_ASSURED_BIT) && st->prev_index == TCP_ACK_SET));
	if (!rst_answers) {
		r->window = tcp_window_check_inline(st, seg, dir, index);
		if (r->window != TCP_WINDOW_OK)
			return TCP_STEP_OUT_OF_WINDOW;
	}
	// Recorded only after the window check, so a refused packet leaves no trace in the fields that
	// later resets and SYN-ACKs are compared with.
	st->prev_index = (u8)index;
	st->prev_dir = (u8)dir;
	// Marks the side whose packet moved the connection into FIN_WAIT, which later allows a reopen.
	// The test needs the old state, as does the window check, so st->state is stored after both.
	if (new_state == TCP_CONNTRACK_FIN_WAIT && st->state != new_state)
		st->windows[dir].flags |= CT_TCP_FLAG_CLOSE_INIT;
	st->state = new_state;
	r->new_state = new_state;
	r->timeout = tcp_choose_timeout(st, new_state);
	return TCP_STEP_ACCEPT;
}

int tcp_conntrack_packet(struct nf_conn *ct, const struct skbuff *skb, unsigned int dataoff, enum conntrack_info info,
			 int family, unsigned int)
{
	struct tcp_segment seg;
	if (!tcp_segment_read_inline(skb, dataoff, &seg))
		return -NF_ACCEPT;
	int dir = nf_ct_dir(info);
	struct tcp_step_result r = {};
	int step;
	{
		write_lock_guard<irq_mode::bh> g(conntrack_tcp_lock);
		step = tcp_step(ct, &seg, dir, &r);
	}
	switch (step) {
	case TCP_STEP_REOPEN:
		// The old entry is removed and the caller is asked to run the same SYN again, so that it
		// starts a fresh connection. If nf_ct_kill answers false the SYN is dropped.
		return nf_ct_kill(ct) ? -NF_REPEAT : NF_DROP;
	case TCP_STEP_OUT_OF_SYNC:
		nf_ct_log_invalid_packet(CT_TCP_PROTO, family, skb, "nf_ct_tcp: killing out of sync session ");
		nf_ct_kill(ct);
		return NF_DROP;
	// The packet passes, but neither the state nor the timer has changed.
	case TCP_STEP_IGNORED:
		nf_ct_log_invalid_packet(CT_TCP_PROTO, family, skb, "nf_ct_tcp: invalid packet ignored ");
		return NF_ACCEPT;
	case TCP_STEP_INVALID:
		nf_ct_log_invalid_packet(CT_TCP_PROTO, family, skb, "nf_ct_tcp: invalid state ");
		return -NF_ACCEPT;
	case TCP_STEP_OUT_OF_WINDOW:
		nf_ct_log_invalid_packet(CT_TCP_PROTO, family, skb, tcp_window_messages[r.window - TCP_WINDOW_SEQ_OVER]);
		return -NF_ACCEPT;
	}
	// A reset before any reply ends the attempt, so the entry goes at once instead of waiting for
	// its timeout.
	if (!nf_ct_test_bit(ct, CT_SEEN_REPLY_BIT) && seg.flags & TCPF_RST) {
		nf_ct_kill_acct(ct, info, skb);
		return NF_ACCEPT;
	}
	// The old state matters: a connection picked up in mid-stream goes from NONE to ESTABLISHED on
	// its first packet and must see a further one before it is assured.
	if (nf_ct_test_bit(ct, CT_SEEN_REPLY_BIT) && !nf_ct_test_bit(ct, CT_ASSURED_BIT) &&
	    (r.old_state == TCP_CONNTRACK_SYN_RECV || r.old_state == TCP_CONNTRACK_ESTABLISHED) &&
	    r.new_state == TCP_CONNTRACK_ESTABLISHED)
		nf_ct_set_bit(ct, CT_ASSURED_BIT);
	if (!nf_ct_refresh_changes_nothing(ct, r.timeout, 1))
		nf_ct_refresh_acct(ct, info, skb, r.timeout);
	return NF_ACCEPT;
}

EXTERN_C_BEGIN
void nf_conntrack_tcp_update(const struct skbuff *skb, unsigned int dataoff, struct nf_conn *ct, int dir)
{
	// Reads skb->data directly, so the whole TCP header must lie in the linear part of the buffer.
	// The new end is worked out before the lock is taken.
	const u8 *h = skb->data + dataoff;
	u32 seq = get_be32(h + 4);
	unsigned int hdrlen = (h[12] >> 4) * 4u;
	u32 end = seq + (skb->len - dataoff - hdrlen) + !!(h[13] & TCPF_SYN) + !!(h[13] & TCPF_FIN);
	write_lock_guard<irq_mode::bh> g(conntrack_tcp_lock);
	struct conntrack_tcp_state *st = &ct->proto_state.tcp;
	// The window's end only moves forward, but prev_end is replaced every time, because tcp_step
	// matches the ack of a reset or SYN-ACK against the latest packet.
	if (seq_after(end, st->windows[dir].end))
		st->windows[dir].end = end;
	st->prev_end = end;
}
EXPORT_SYMBOL(nf_conntrack_tcp_update);
EXTERN_C_END

#define TCP_TIMEOUT_ROW(state, var)                                                                          \
	{.procname = "nf_conntrack_tcp_timeout_" state, .data = &(var), .maxlen = sizeof(unsigned int),      \
	 .mode = 0644, .proc_handler = proc_dointvec_jiffies}

static unsigned int tcp_sysctl_users;
static struct ctl_table_header *tcp_sysctl_header;
// The rows point straight at the variables the packet path loads, so a write counts from the next
// packet on. Timeouts convert between seconds and jiffies; the last three settings are plain
// integers.
static struct ctl_table tcp_sysctl_table[] = {
	TCP_TIMEOUT_ROW("syn_sent", tcp_state_timeouts[TCP_CONNTRACK_SYN_SENT]),
	TCP_TIMEOUT_ROW("syn_recv", tcp_state_timeouts[TCP_CONNTRACK_SYN_RECV]),
	TCP_TIMEOUT_ROW("established", tcp_state_timeouts[TCP_CONNTRACK_ESTABLISHED]),
	TCP_TIMEOUT_ROW("fin_wait", tcp_state_timeouts[TCP_CONNTRACK_FIN_WAIT]),
	TCP_TIMEOUT_ROW("close_wait", tcp_state_timeouts[TCP_CONNTRACK_CLOSE_WAIT]),
	TCP_TIMEOUT_ROW("last_ack", tcp_state_timeouts[TCP_CONNTRACK_LAST_ACK]),
	TCP_TIMEOUT_ROW("time_wait", tcp_state_timeouts[TCP_CONNTRACK_TIME_WAIT]),
	TCP_TIMEOUT_ROW("close", tcp_state_timeouts[TCP_CONNTRACK_CLOSE]),
	TCP_TIMEOUT_ROW("max_retrans", nf_ct_tcp_timeout_max_retrans),
	TCP_TIMEOUT_ROW("unacknowledged", nf_ct_tcp_timeout_unacknowledged),
	{.ctl_name = 17, .procname = "nf_conntrack_tcp_loose", .data = &nf_ct_tcp_loose, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec},
	{.ctl_name = 18, .procname = "nf_conntrack_tcp_be_liberal", .data = &nf_ct_tcp_be_liberal,
	 .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
	{.ctl_name = 19, .procname = "nf_conntrack_tcp_max_retrans", .data = &nf_ct_tcp_max_retrans,
	 .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
	{},
};

// Both families share one table, header and user counter, so a tunable applies to IPv4 and IPv6
// alike; only l3_family differs between the two trackers.
#define TCP_TRACKER(fam)                                                                                       \
	{                                                                                                      \
		.l3_family = fam, .l4_protocol = CT_TCP_PROTO, .packet_to_tuple = tcp_to_tuple,                \
		.invert_tuple = tcp_invert, .packet = tcp_conntrack_packet, .new_conn = tcp_conntrack_new,    \
		.error = tcp_conntrack_error, .print_tuple = tcp_print_tuple, .print_state = tcp_print_state, \
		.ctl_table_header = &tcp_sysctl_header, .ctl_table = tcp_sysctl_table,                         \
		.ctl_table_users = &tcp_sysctl_users, .name = "tcp",                                           \
	}

EXTERN_C_BEGIN
struct conntrack_l4_tracker nf_conntrack_l4proto_tcp4 = TCP_TRACKER(2);
EXPORT_SYMBOL(nf_conntrack_l4proto_tcp4);
struct conntrack_l4_tracker nf_conntrack_l4proto_tcp6 = TCP_TRACKER(10);
EXPORT_SYMBOL(nf_conntrack_l4proto_tcp6);
EXTERN_C_END
