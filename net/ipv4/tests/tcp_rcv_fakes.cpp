/*
 * Stands in for everything the TCP receive path calls out to, so that tcp_rcv_established can run
 * on a connection built in memory. The C functions mostly count their calls in the shared
 * rcv_calls and do just enough to the socket for the path to go on. The fixture's constructor
 * clears those counts and sets up the socket; a test then builds a segment, feeds it, and reads
 * rcv_calls, the queues and the connection's fields. Payload bytes follow from their sequence
 * numbers, which lets the receive queue be checked without a stored copy.
 */
#include "tcp_rcv_fakes.h"
#include <cstdarg>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/uio.h>
#include <quarn/wait.h>

tcp_rcv_calls rcv_calls;
unsigned long host_rcv_seconds = 100000;

extern "C" {
// Keeps only the flag of the latest call. Nothing on the connection moves, so send_unacked stays
// where the test put it.
int tcp_ack_process(struct sock *sk, struct skbuff *skb, int flag)
{
	rcv_calls.ack_process++;
	rcv_calls.ack_process_flag = flag;
	return 1;
}
void tcp_write_space_check(struct sock *sk) { rcv_calls.write_space++; }
// Clears ack_pending as a sent ACK would, so that later segments don't find an ACK still owed.
void tcp_ack_now(struct sock *sk)
{
	rcv_calls.ack_now++;
	inet_csk(sk)->ack_state.ack_pending = 0;
}
void tcp_ack_later(struct sock *sk) { rcv_calls.ack_later++; }
unsigned int tcp_send_mss_now(struct sock *sk, int large_allowed) { return tcp_conn(sk)->cur_mss; }
void tcp_push_send_queue(struct sock *sk, unsigned int cur_mss, int nagle) { rcv_calls.push++; }
void tcp_rbuf_cleanup(struct sock *sk, int copied) { rcv_calls.rbuf_cleanup++; }
// The list keeps the order of the transitions, repeats included.
void tcp_set_state(struct sock *sk, int state)
{
	rcv_calls.states.push_back(state);
	sk->state = (u8)state;
}
// Writes the state directly, so a close through here raises done but adds no TCP_CLOSE to
// rcv_calls.states.
void tcp_done(struct sock *sk)
{
	rcv_calls.done++;
	sk->state = TCP_CLOSE;
	sk->shutdown = SHUTDOWN_MASK;
}
// Drops state and timeo: a test sees time-wait entry only as one more done call.
void tcp_enter_time_wait(struct sock *sk, int state, int timeo) { tcp_done(sk); }
void sk_send_sigurg(struct sock *sk) { rcv_calls.sigurg++; }
// The clock stands still until a test changes host_rcv_seconds, which is how a stored peer
// timestamp can be made to age.
unsigned long get_seconds(void) { return host_rcv_seconds; }
int printk(const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	// Text beyond 255 characters is cut in last_printk, but the result is still the full formatted
	// length.
	int n = vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	rcv_calls.last_printk = buf;
	return n;
}
// The settings the receive side reads, at their defaults, without the
// settings table behind them.
int sysctl_tcp_timestamps = 1, sysctl_tcp_window_scaling = 1, sysctl_tcp_sack = 1, sysctl_tcp_dsack = 1;
int sysctl_tcp_adv_win_scale = 2, sysctl_tcp_app_win = 31, sysctl_tcp_moderate_rcvbuf = 1, sysctl_tcp_stdurg;
// What the buffer and socket-memory code links and these tests never reach.
int sysctl_optmem_max = 20480;
int default_wake_function(struct wait_queue_entry *wait, unsigned mode, int flags, void *key) { return 0; }
void *page_address(const struct page *page) { return nullptr; }
int sock_error(struct sock *sk) { return 0; }
void sock_hold(struct sock *sk) {}
void sock_put(struct sock *sk) {}
int sock_intr_errno(long timeo) { return -4; }
// The reader's vector is kernel memory here.
int skb_copy_datagram_iovec(const struct skbuff *skb, int offset, struct iovec *to, int count)
{
	if (skb_copy_bits(skb, offset, to->iov_base, count))
		return -14;
	// Base and length move together, and only after a good copy, so the next call carries on where
	// this one stopped. Just the first vector entry is used; it must have room for count bytes.
	to->iov_base = (u8 *)to->iov_base + count;
	to->iov_len -= (size_t)count;
	return 0;
}
int skb_copy_and_csum_datagram_iovec(struct skbuff *skb, int skip, struct iovec *iov)
{
	// Verifies no checksum and copies all that follows skip: a length of 100 with skip 20 gives 80
	// bytes.
	return skb_copy_datagram_iovec(skb, skip, iov, (int)skb->len - skip);
}
int skb_dma_copy_to_iovec(struct dma_chan *chan, struct skbuff *skb, int offset, struct iovec *to, size_t count,
			  struct dma_pinned_list *pinned_list)
{
	return -1;
}
}

namespace {
void on_data_ready(struct sock *, int) { rcv_calls.data_ready++; }
void on_state_change(struct sock *) { rcv_calls.state_change++; }
void on_error_report(struct sock *) { rcv_calls.error_report++; }
void on_unhash(struct sock *) {}
} // namespace

void tcp_rcv_predict(struct tcp_connection *tp)
{
	// Builds the header word holding data offset, flags and window, then swaps it to network
	// order. A 20-byte header with an unscaled window of 65535 gives 0x5010ffff before the swap;
	// with timestamps the 32-byte header makes it 0x8010ffff.
	tp->pred_word = __builtin_bswap32(((u32)(tp->hdr_len >> 2) << 28) | ((u32)TCPHDR_ACK << 16) |
					  (tp->send_window >> tp->opts.send_scale));
}

tcp_rcv_fixture::tcp_rcv_fixture(bool stamps)
{
	skb_init(); // once; later calls keep the caches
	rcv_calls = {};
	sk = s.sk();
	tp = s.tp();
	prot.unhash = on_unhash;
	sk->prot = &prot;
	sk->net = net.net.get();
	sk->state = TCP_ESTABLISHED;
	sk->recv_buf = 87380;
	sk->send_buf = 16384;
	skb_queue_init(&sk->recv_queue);
	skb_queue_init(&sk->send_queue);
	skb_queue_init(&sk->async_wait_queue);
	skb_queue_init(&tp->ofo_queue);
	sk->data_ready = on_data_ready;
	sk->state_change = on_state_change;
	sk->error_report = on_error_report;
	// Nothing is unread and the next byte expected is 1000; on the sending side nothing is in
	// flight.
	tp->recv_next = tp->read_seq = tp->rcv_adv_seq = 1000;
	tp->recv_window = 65535;
	tp->send_next = tp->send_unacked = 5000;
	tp->send_wl1 = 1000;
	tp->send_window = 65535;
	tp->adv_mss = 1460;
	tp->rcv_thresh = tp->wnd_clamp = 65535;
	tp->opts.sack_permitted = TCP_SACK_PERMITTED;
	inet_csk(sk)->conn_rto = 200;
	inet_csk(sk)->ack_state.recv_mss_estimate = 536;
	inet_csk(sk)->ack_state.ato = 40;
	inet_csk(sk)->ack_state.last_rcv_time = (u32)jiffies;
	// The 12 extra bytes are the aligned option that stamped() writes, so its segments have the
	// predicted header length.
	tp->hdr_len = stamps ? 32 : 20;
	if (stamps) {
		tp->opts.stamps_ok = 1;
		tp->opts.peer_stamp = 500;
		tp->opts.peer_stamp_time = (long)host_rcv_seconds;
	}
	// Has to come after hdr_len and send_window are set, as the word is made from both. A test
	// that changes either must call it again.
	tcp_rcv_predict(tp);
}

tcp_rcv_fixture::~tcp_rcv_fixture()
{
	skb_queue_purge(&sk->recv_queue);
	skb_queue_purge(&tp->ofo_queue);
	skb_queue_purge(&sk->async_wait_queue);
}

struct skbuff *tcp_rcv_fixture::segment(u32 seq, u32 len, u8 flags, const std::vector<u8> &options, u16 window,
					 u16 urg_ptr, int doff)
{
	// Rounds the options up to whole words: 10 bytes take 12. The padding stays zero from the
	// memset below, which TCP reads as end of options.
	u32 optlen = (u32)(options.size() + 3) & ~3u;
	u32 hlen = (u32)sizeof(struct tcphdr) + optlen;
	struct skbuff *skb = alloc_skb(64 + hlen + len, GFP_ATOMIC);
	skb_reserve_head(skb, 64);
	skb_reset_transport_header(skb);
	auto *th = (struct tcphdr *)skb_put(skb, hlen);
	__builtin_memset(th, 0, hlen);
	th->source = __builtin_bswap16(80);
	th->dest = __builtin_bswap16(4000);
	th->seq = __builtin_bswap32(seq);
	th->ack_seq = __builtin_bswap32(tp->send_unacked);
	// A nonzero doff may disagree with the bytes really present, which lets a test send a header
	// that lies about its length.
	th->doff = doff ? doff : hlen / 4;
	((u8 *)th)[13] = flags;
	th->window = __builtin_bswap16(window);
	th->urg_ptr = __builtin_bswap16(urg_ptr);
	if (!options.empty())
		__builtin_memcpy(th + 1, options.data(), options.size());
	u8 *data = skb_put(skb, len);
	for (u32 i = 0; i < len; i++)
		data[i] = (u8)(seq + i);
	// The header's checksum field is left at zero, so the segment has to arrive marked as already
	// verified.
	skb->csum_mode = CHECKSUM_UNNECESSARY;
	struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
	cb->seq = seq;
	// SYN and FIN each take one sequence number: 100 bytes at 1000 with FIN end at 1101.
	cb->end_seq = seq + len + !!(flags & TCPHDR_SYN) + !!(flags & TCPHDR_FIN);
	cb->ack_number = tp->send_unacked;
	cb->flags = 0;
	cb->sacked = 0;
	return skb;
}

struct skbuff *tcp_rcv_fixture::stamped(u32 seq, u32 len, u32 tsval, u32 tsecr, u8 flags)
{
	// Two one-byte no-ops put the 10-byte timestamp option's values on a word boundary; both
	// values follow in network order.
	std::vector<u8> opt = {1, 1, 8, 10};
	for (u32 v : {tsval, tsecr})
		for (int i = 3; i >= 0; i--)
			opt.push_back((u8)(v >> (8 * i)));
	return segment(seq, len, flags, opt);
}

int tcp_rcv_fixture::feed(struct skbuff *skb)
{
	return tcp_rcv_established(sk, skb, tcp_hdr(skb), skb->len);
}

// Returns how many bytes from read_seq on are right. On a failure the top bit is set and the low
// bits still tell how many were good before it.
u32 tcp_rcv_fixture::queued_bytes_intact()
{
	u32 seq = tp->read_seq, bytes = 0;
	for (struct skbuff *skb = sk->recv_queue.next; skb != (struct skbuff *)&sk->recv_queue; skb = skb->next) {
		const struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
		// The FIN counts in end_seq but has no byte in the buffer.
		u32 payload_end = cb->end_seq - (tcp_hdr(skb)->fin ? 1 : 0);
		// seq runs on from one buffer to the next, so overlap is checked once: after 1000-1100, a
		// buffer holding 1050-1150 is read from offset 50. The hole test comes first and keeps
		// that offset from going negative.
		for (; seq_before(seq, payload_end); seq++) {
			u8 byte;
			if (seq_before(seq, cb->seq) || skb_copy_bits(skb, (int)(seq - cb->seq), &byte, 1) ||
			    byte != (u8)seq)
				return bytes | 0x80000000u; // a hole or a wrong byte
			bytes++;
		}
	}
	return bytes;
}

std::vector<std::pair<u32, u32>> tcp_rcv_fixture::sack_blocks()
{
	std::vector<std::pair<u32, u32>> out;
	for (int i = 0; i < tp->opts.sack_block_count; i++)
		out.push_back({tp->sack_blocks[i].start_seq, tp->sack_blocks[i].end_seq});
	return out;
}
