// The send calls: user data and pages onto the write queue, in buffers of
// the size goal, pushed out as the windows allow.
#include <net/tcp.h>
#include <quarn/checksum.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/gfp.h>
#include <quarn/mm.h>
#include <quarn/mm_types.h>
#include <quarn/net.h>
#include <quarn/netdevice.h>
#include <quarn/pagevec.h>
#include <quarn/uaccess.h>

namespace {

constexpr int PAGE_BYTES = 4096;
// A linear area that, with all fragment slots full, still fits the largest
// segment a route without offload sends.
constexpr u32 SEND_LINEAR_SMALL = 3552;

constexpr bool in_states(const struct sock *sk, unsigned mask) { return (TCPF_STATE(sk->state) & mask) != 0; }

bool route_can_segment(const struct sock *sk)
{
	u32 need = (u32)sk->seg_kind << 16;
	return need && ((u32)sk->route_caps & need) == need;
}

int linear_size(const struct sock *sk)
{
	const struct tcp_connection *tp = tcp_conn_const(sk);
	u32 mss = tp->cur_mss;
	if (!(sk->route_caps & NETIF_F_SG))
		return (int)mss;
	if (route_can_segment(sk))
		return 0;
	if (mss >= SEND_LINEAR_SMALL && mss <= SEND_LINEAR_SMALL + 17 * PAGE_BYTES)
		return (int)SEND_LINEAR_SMALL;
	return (int)mss;
}

// Under memory shortage a socket's send buffer shrinks towards what it
// really has queued, unless the user fixed its size.
void moderate_send_buf(struct sock *sk)
{
	if (sk->user_locks & SOCK_SNDBUF_LOCK)
		return;
	int half = sk->send_queued / 2;
	int buf = sk->send_buf < half ? sk->send_buf : half;
	sk->send_buf = buf > SOCK_MIN_SNDBUF ? buf : SOCK_MIN_SNDBUF;
}

struct skbuff *queue_tail(struct sock *sk) { return sk->send_queue.qlen ? sk->send_queue.prev : nullptr; }

void mark_push(struct tcp_connection *tp, struct skbuff *skb)
{
	TCP_SKB_CB(skb)->flags |= TCPHDR_PSH;
	tp->last_push_seq = tp->queue_end_seq;
}

bool forced_push(const struct tcp_connection *tp)
{
	return seq_after(tp->queue_end_seq, tp->last_push_seq + (tp->max_send_window >> 1));
}

void entail(struct sock *sk, struct skbuff *skb)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
	skb->csum = 0;
	cb->seq = cb->end_seq = tp->queue_end_seq;
	cb->flags = TCPHDR_ACK;
	cb->sacked = 0;
	// Clones sent from here carry headers of their own.
	skb->payload_only = 1;
	atomic_add(1 << SKB_DATAREF_SHIFT, &skb_info(skb)->data_refs);
	skb_queue_tail_locked(&sk->send_queue, skb);
	if (!sk->send_head) {
		sk->send_head = skb;
		if (!tp->highest_sacked)
			tp->highest_sacked = skb;
	}
	sk->send_queued += (int)skb->true_size;
	sock_mem_charge(sk, (int)skb->true_size);
	tp->nagle_bits &= ~TCP_NAGLE_PUSH;
}

void push(struct sock *sk, int flags, unsigned int mss_now, int nagle)
{
	struct tcp_connection *tp = tcp_conn(sk);
	if (!sk->send_head)
		return;
	struct skbuff *skb = queue_tail(sk);
	if (!(flags & MSG_MORE) || forced_push(tp))
		mark_push(tp, skb);
	if (flags & MSG_OOB) {
		tp->urg_sending = 1;
		tp->send_up = tp->queue_end_seq;
	}
	tcp_push_send_queue(sk, mss_now, (flags & MSG_MORE) ? TCP_NAGLE_CORK : nagle);
}

// Copies user bytes to kernel memory at byte offset pos of the buffer's
// payload, summing them unless the device will; 0 or -EFAULT.
int copy_user_bytes(struct skbuff *skb, void *to, const void *from, int copy, int pos)
{
	if (skb->csum_mode == CHECKSUM_PARTIAL)
		return copy_from_user(to, from, (unsigned long)copy) ? -EFAULT : 0;
	int err = 0;
	u32 sum = csum_partial_copy_from_user(from, to, copy, 0, &err);
	if (err)
		return -EFAULT;
	skb->csum = csum_combine_at(skb->csum, sum, pos);
	return 0;
}

void unlink_empty(struct sock *sk, struct skbuff *skb)
{
	skb_unlink_locked(skb, &sk->send_queue);
	if (sk->send_head == skb)
		sk->send_head = nullptr;
	if (tcp_conn(sk)->highest_sacked == skb)
		tcp_conn(sk)->highest_sacked = nullptr;
	sk->send_queued -= (int)skb->true_size;
	sock_mem_uncharge(sk, (int)skb->true_size);
	kfree_skb(skb);
}

// Attaches copy bytes of a page to the buffer's fragment i, or grows
// fragment i - 1 when merging.
void add_fragment(struct sock *sk, struct skbuff *skb, int i, bool merge, struct page *page, int off, int copy)
{
	struct data_area_info *info = skb_info(skb);
	if (merge) {
		info->frags[i - 1].size += (u32)copy;
	} else {
		info->frags[i] = {page, (u32)off, (u32)copy};
		info->frag_count = (u16)(i + 1);
	}
	skb->len += (u32)copy;
	skb->paged_len += (u32)copy;
	skb->true_size += (u32)copy;
	sk->send_queued += copy;
	sock_mem_charge(sk, copy);
}

// Send pages taken from the per-CPU list together for the pages a call
// will fill; what it does not use goes back when it ends or waits.
struct page_stash {
	unsigned int nr = 0, next = 0;
	struct page *pages[16];
	// Only the slots below nr are ever read: none is cleared.
	page_stash() {}
	struct page *take(gfp_t gfp, size_t left)
	{
		if (next == nr) {
			next = nr = 0;
			size_t want = (left + PAGE_BYTES - 1) / PAGE_BYTES;
			if (want > 16)
				want = 16;
			if (want > 1)
				nr = alloc_pages_bulk(gfp, (unsigned int)want, pages);
			if (!nr)
				return alloc_page(gfp);
		}
		return pages[next++];
	}
	// Stocks an empty stash for left more bytes, a single page when the
	// bulk take finds nothing: false when not even that is had.
	bool refill(gfp_t gfp, size_t left)
	{
		struct page *page = take(gfp, left);
		if (!page)
			return false;
		if (nr)
			next--;
		else
			pages[0] = page, nr = 1;
		return true;
	}
	void give_back()
	{
		if (next < nr)
			pages_release(pages + next, (int)(nr - next), 0);
		next = nr = 0;
	}
};

// One tcp_sendmsg call: its flags, the bytes it queued, the MSS and
// segment size goal it builds to, and how long it may still wait; the
// bytes it was given and its page stash.
struct send_call {
	struct sock *sk;
	int flags;
	int copied;
	unsigned int mss_now;
	int size_goal;
	long timeo;
	size_t size;
	struct page_stash stash;
	int pending_stop = 0; // met by copy_whole_pages after the pages it queued
	send_call(struct sock *s, int f, size_t n) : sk(s), flags(f), copied(0), mss_now(0), size_goal(0), timeo(0), size(n) {}
};

// Why queue_chunk queued nothing: the send buffer or memory is short, the
// tail segment is full of fragments, or a user address was bad (the
// segment's own bytes rolled back, or in a page).
enum send_stop { stop_sndbuf = -1, stop_memory = -2, stop_segment = -3, stop_fault_linear = -4, stop_fault = -5 };

// copy bytes into the segment's linear room: copy or stop_fault_linear.
int copy_to_linear(struct skbuff *skb, const unsigned char *from, int copy)
{
	int room = (int)skb_tailroom(skb);
	if (copy > room)
		copy = room;
	u32 old_len = skb->len;
	unsigned char *to = skb_put(skb, (unsigned int)copy);
	if (copy_user_bytes(skb, to, from, copy, (int)old_len)) {
		skb_trim(skb, old_len);
		return stop_fault_linear;
	}
	return copy;
}

// copy bytes into the socket's send page as the segment's next fragment
// (merged with the last when it continues it), a fresh page when the old
// one is full: the count copied or a send_stop.
int copy_to_page(struct send_call *c, struct skbuff *skb, const unsigned char *from, int copy)
{
	struct sock *sk = c->sk;
	struct data_area_info *info = skb_info(skb);
	int i = info->frag_count;
	struct page *page = sk->send_page;
	int off = (int)sk->send_page_off;
	bool merge = false;
	if (i > 0 && page && info->frags[i - 1].page == page &&
	    (int)(info->frags[i - 1].page_off + info->frags[i - 1].size) == off && off < PAGE_BYTES) {
		merge = true;
	} else if (i == MAX_SKB_FRAGS || (!i && !(sk->route_caps & NETIF_F_SG))) {
		mark_push(tcp_conn(sk), skb);
		return stop_segment;
	} else if (page) {
		if (off == PAGE_BYTES) {
			put_page(page);
			sk->send_page = page = nullptr;
			off = 0;
		}
	} else {
		off = 0;
	}
	if (copy > PAGE_BYTES - off)
		copy = PAGE_BYTES - off;
	if (!sock_wmem_reserve(sk, copy))
		return stop_memory;
	bool fresh = false;
	if (!page) {
		page = c->stash.take(sk->alloc_flags, c->size - (size_t)c->copied);
		if (!page) {
			if (sk->prot->enter_memory_pressure)
				sk->prot->enter_memory_pressure(sk);
			moderate_send_buf(sk);
			return stop_memory;
		}
		fresh = true;
	}
	if (copy_user_bytes(skb, (unsigned char *)page_address(page) + off, from, copy, (int)skb->len)) {
		// Keep a fresh page for the next write rather than lose it.
		if (fresh) {
			sk->send_page = page;
			sk->send_page_off = 0;
		}
		return stop_fault;
	}
	add_fragment(sk, skb, i, merge, page, off, copy);
	if (!merge) {
		if (sk->send_page) {
			get_page(page);
		} else if (off + copy < PAGE_BYTES) {
			get_page(page);
			sk->send_page = page;
		}
	}
	sk->send_page_off = (u32)(off + copy);
	return copy;
}

// Whether the next bytes would go into the cached send page (it has room,
// or the segment's last fragment continues it), or the segment takes no
// fragment: then copy_to_page's own rules apply.
bool cached_page_open(const struct sock *sk, const struct skbuff *skb)
{
	const struct data_area_info *info = skb_info(skb);
	if (info->frag_count >= MAX_SKB_FRAGS || !(sk->route_caps & NETIF_F_SG))
		return true;
	return sk->send_page && sk->send_page_off < PAGE_BYTES;
}

// The run of stash pages from next on whose direct-map addresses follow
// one another, at most max: one user copy fills them all. Their fragment
// slots from frags on are written as it goes; only the ones the copy
// fills are counted in.
unsigned int contiguous_run(const struct page_stash *st, unsigned int max, struct frag_desc *frags)
{
	struct page *const *pages = st->pages + st->next;
	unsigned int end = st->nr - st->next;
	if (max > end)
		max = end;
	frags[0] = {pages[0], 0, PAGE_BYTES};
	const unsigned char *next = (const unsigned char *)page_address(pages[0]) + PAGE_BYTES;
	unsigned int n = 1;
	while (n < max && (const unsigned char *)page_address(pages[n]) == next) {
		frags[n] = {pages[n], 0, PAGE_BYTES};
		next += PAGE_BYTES;
		n++;
	}
	return n;
}

// Whole fresh pages as the segment's next fragments, for a partial-sum
// segment that cannot merge into the cached page: what copy_to_page does
// page by page, with each run of adjacent pages filled by one user copy.
// The count copied (whole pages; a stop met after them is the next
// chunk's answer) or the send_stop of the first page.
int copy_whole_pages(struct send_call *c, struct skbuff *skb, const unsigned char *from, int copy)
{
	struct sock *sk = c->sk;
	struct data_area_info *info = skb_info(skb);
	const unsigned int i = info->frag_count;
	unsigned int want = (unsigned int)copy / PAGE_BYTES;
	if (want > MAX_SKB_FRAGS - i)
		want = MAX_SKB_FRAGS - i;
	if (struct page *old = sk->send_page) {
		put_page(old);
		sk->send_page = nullptr;
	}
	sk->send_page_off = 0;
	unsigned int done = 0;
	int stop = 0;
	while (done < want) {
		// As page by page: the charge is reserved before a page is taken.
		if (!sock_wmem_reserve(sk, PAGE_BYTES)) {
			stop = stop_memory;
			break;
		}
		size_t left_in_call = c->size - (size_t)c->copied - (size_t)done * PAGE_BYTES;
		if (c->stash.next == c->stash.nr && !c->stash.refill(sk->alloc_flags, left_in_call)) {
			if (sk->prot->enter_memory_pressure)
				sk->prot->enter_memory_pressure(sk);
			moderate_send_buf(sk);
			stop = stop_memory;
			break;
		}
		unsigned int run = contiguous_run(&c->stash, want - done, info->frags + i + done);
		sock_mem_charge(sk, PAGE_BYTES);
		unsigned int charged = 1;
		// The pages the prepaid amount still covers reserve without
		// scheduling: charged together.
		if (sk_accounts(sk) && sk->prepaid >= PAGE_BYTES) {
			unsigned int covered = (unsigned int)(sk->prepaid / PAGE_BYTES);
			if (covered > run - charged)
				covered = run - charged;
			sk->prepaid -= (int)covered * PAGE_BYTES;
			charged += covered;
		}
		while (charged < run && sock_wmem_reserve(sk, PAGE_BYTES)) {
			sock_mem_charge(sk, PAGE_BYTES);
			charged++;
		}
		struct page **pages = c->stash.pages + c->stash.next;
		unsigned long bytes = (unsigned long)charged * PAGE_BYTES;
		unsigned long missed = copy_from_user(page_address(pages[0]), from + (size_t)done * PAGE_BYTES, bytes);
		unsigned int filled = (unsigned int)((bytes - missed) / PAGE_BYTES);
		sock_mem_uncharge(sk, (int)(charged - filled) * PAGE_BYTES);
		c->stash.next += filled;
		done += filled;
		if (missed) {
			// Keep the page the fault hit for the next write rather than lose it.
			sk->send_page = c->stash.pages[c->stash.next++];
			stop = stop_fault;
			break;
		}
		if (charged < run) {
			stop = stop_memory;
			break;
		}
	}
	if (!done)
		return stop;
	c->pending_stop = stop;
	u32 bytes = done * PAGE_BYTES;
	info->frag_count = (u16)(i + done);
	skb->len += bytes;
	skb->paged_len += bytes;
	skb->true_size += bytes;
	sk->send_queued += (int)bytes;
	sk->send_page_off = sk->send_page ? 0 : PAGE_BYTES;
	return (int)bytes;
}

// Up to seglen bytes at the end of the send queue: in the tail segment
// while it is under the size goal, else in a new one. The count queued or
// a send_stop; *skbp the segment written to.
int queue_chunk(struct send_call *c, const unsigned char *from, size_t seglen, struct skbuff **skbp)
{
	struct sock *sk = c->sk;
	if (int stop = c->pending_stop) {
		c->pending_stop = 0;
		return stop;
	}
	struct skbuff *skb = queue_tail(sk);
	int copy = 0;
	bool fresh = !sk->send_head || !skb || (copy = c->size_goal - (int)skb->len) <= 0;
	for (;;) {
		if (fresh) {
			if (sk->send_queued >= sk->send_buf)
				return stop_sndbuf;
			skb = tcp_send_buf_alloc(sk, linear_size(sk), sk->alloc_flags);
			if (!skb)
				return stop_memory;
			if (sk->route_caps & NETIF_F_ALL_CSUM)
				skb->csum_mode = CHECKSUM_PARTIAL;
			entail(sk, skb);
			copy = c->size_goal;
		}
		*skbp = skb;
		if ((size_t)copy > seglen)
			copy = (int)seglen;
		if (skb_tailroom(skb) > 0)
			return copy_to_linear(skb, from, copy);
		if (copy >= PAGE_BYTES && skb->csum_mode == CHECKSUM_PARTIAL && !cached_page_open(sk, skb))
			return copy_whole_pages(c, skb, from, copy);
		const int got = copy_to_page(c, skb, from, copy);
		if (got != stop_segment)
			return got;
		fresh = true;
	}
}

// copy bytes now queued in skb: its sequence and the connection's move on.
void chunk_queued(struct send_call *c, struct skbuff *skb, int copy)
{
	struct tcp_connection *tp = tcp_conn(c->sk);
	if (!c->copied)
		TCP_SKB_CB(skb)->flags &= ~TCPHDR_PSH;
	tp->queue_end_seq += (u32)copy;
	TCP_SKB_CB(skb)->end_seq += (u32)copy;
	skb_info(skb)->seg_count = 0;
	c->copied += copy;
}

// A full segment, mid-message: everything pushed when too much is unpushed,
// else the head sent if it is this one.
void full_segment(struct send_call *c, struct skbuff *skb)
{
	struct sock *sk = c->sk;
	if (forced_push(tcp_conn(sk))) {
		mark_push(tcp_conn(sk), skb);
		tcp_push_send_queue(sk, c->mss_now, TCP_NAGLE_PUSH);
	} else if (skb == sk->send_head) {
		tcp_push_head(sk, c->mss_now);
	}
}

// Waits for send-buffer room or memory, what is queued pushed first; the
// MSS and goal read again after. 0 or the wait's error.
int wait_for_room(struct send_call *c, struct socket *sock, bool sndbuf)
{
	c->stash.give_back();
	if (sndbuf)
		set_bit(SOCK_NOSPACE, &sock->flags);
	if (c->copied)
		push(c->sk, c->flags & ~MSG_MORE, c->mss_now, TCP_NAGLE_PUSH);
	int err = sk_stream_wait_memory(c->sk, &c->timeo);
	if (err)
		return err;
	c->mss_now = tcp_send_mss_now(c->sk, !(c->flags & MSG_OOB));
	c->size_goal = tcp_conn(c->sk)->size_goal;
	return 0;
}

// The message's bytes queued chunk by chunk: 0, or the error that stopped it.
int queue_message(struct send_call *c, struct socket *sock, struct msghdr *msg)
{
	for (size_t seg = 0; seg < msg->msg_iovlen; seg++) {
		size_t seglen = msg->msg_iov[seg].iov_len;
		const unsigned char *from = (const unsigned char *)msg->msg_iov[seg].iov_base;
		while (seglen > 0) {
			struct skbuff *skb = nullptr;
			const int copy = queue_chunk(c, from, seglen, &skb);
			if (copy == stop_fault_linear) {
				if (!skb->len)
					unlink_empty(c->sk, skb);
				return -EFAULT;
			}
			if (copy == stop_fault)
				return -EFAULT;
			if (copy < 0) {
				const int err = wait_for_room(c, sock, copy == stop_sndbuf);
				if (err)
					return err;
				continue;
			}
			chunk_queued(c, skb, copy);
			from += copy;
			seglen -= (size_t)copy;
			if (!seglen && seg + 1 == msg->msg_iovlen)
				return 0;
			if ((int)skb->len >= c->size_goal && !(c->flags & MSG_OOB))
				full_segment(c, skb);
		}
	}
	return 0;
}

// A connection able to send, waited for if it is still being made: 0,
// else the error (-EPIPE once it failed or was shut for sending).
int send_ready(struct send_call *c, struct socket *sock)
{
	struct sock *sk = c->sk;
	if (!in_states(sk, TCPF_ESTABLISHED | TCPF_CLOSE_WAIT)) {
		int err = sk_stream_wait_connect(sk, &c->timeo);
		if (err)
			return err;
	}
	clear_bit(SOCK_ASYNC_NOSPACE, &sock->flags);
	c->mss_now = tcp_send_mss_now(sk, !(c->flags & MSG_OOB));
	c->size_goal = tcp_conn(sk)->size_goal;
	if (sk->err || (sk->shutdown & SEND_SHUTDOWN))
		return -EPIPE;
	return 0;
}

} // namespace

EXTERN_C_BEGIN

struct skbuff *tcp_send_buf_alloc(struct sock *sk, int size, gfp_t gfp)
{
	size = (size + 3) & ~3;
	struct skbuff *skb = skb_new_pair((unsigned int)(size + sk->prot->max_hdr_len), gfp);
	if (skb) {
		if (sock_wmem_reserve(sk, (int)skb->true_size)) {
			skb_reserve_head(skb, skb_tailroom(skb) - (unsigned int)size);
			return skb;
		}
		kfree_skb(skb);
	} else {
		if (sk->prot->enter_memory_pressure)
			sk->prot->enter_memory_pressure(sk);
		moderate_send_buf(sk);
	}
	return nullptr;
}
EXPORT_SYMBOL(tcp_send_buf_alloc);

int tcp_sendmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size)
{
	struct sock *sk = sock->sk;
	struct send_call c(sk, (int)msg->msg_flags, size);
	lock_sock(sk);
	c.timeo = sock_sndtimeo(sk, c.flags & MSG_DONTWAIT);
	int err = send_ready(&c, sock);
	if (!err)
		err = queue_message(&c, sock, msg);
	c.stash.give_back();
	// Bytes queued are the answer even when an error stopped the rest.
	if (!err || c.copied) {
		if (c.copied)
			push(sk, c.flags, c.mss_now, tcp_conn(sk)->nagle_bits);
		release_sock(sk);
		return c.copied;
	}
	err = sk_stream_error(sk, c.flags, err);
	release_sock(sk);
	return err;
}
EXPORT_SYMBOL(tcp_sendmsg);

ssize_t tcp_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags)
{
	struct sock *sk = sock->sk;
	if (!(sk->route_caps & NETIF_F_SG) || !(sk->route_caps & NETIF_F_ALL_CSUM))
		return sock_no_sendpage(sock, page, offset, size, flags);
	// One page is passed: a range past its end would reach memory that is
	// not the caller's.
	if (offset < 0 || offset >= PAGE_BYTES)
		return -EINVAL;
	if (size > (size_t)(PAGE_BYTES - offset))
		size = (size_t)(PAGE_BYTES - offset);

	struct tcp_connection *tp = tcp_conn(sk);
	int copied = 0;
	int err;
	unsigned int mss_now;
	int size_goal;
	lock_sock(sk);
	long timeo = sock_sndtimeo(sk, flags & MSG_DONTWAIT);
	if (!in_states(sk, TCPF_ESTABLISHED | TCPF_CLOSE_WAIT)) {
		err = sk_stream_wait_connect(sk, &timeo);
		if (err)
			goto out_err;
	}
	clear_bit(SOCK_ASYNC_NOSPACE, &sock->flags);
	mss_now = tcp_send_mss_now(sk, !(flags & MSG_OOB));
	size_goal = tp->size_goal;
	err = -EPIPE;
	if (sk->err || (sk->shutdown & SEND_SHUTDOWN))
		goto out_err;

	while (size > 0) {
		struct skbuff *skb = queue_tail(sk);
		int copy = 0;
		if (!sk->send_head || !skb || (copy = size_goal - (int)skb->len) <= 0) {
		new_segment:
			if (sk->send_queued >= sk->send_buf)
				goto wait_for_sndbuf;
			skb = tcp_send_buf_alloc(sk, 0, sk->alloc_flags);
			if (!skb)
				goto wait_for_memory;
			entail(sk, skb);
			copy = size_goal;
		}
		if ((size_t)copy > size)
			copy = (int)size;
		{
			struct data_area_info *info = skb_info(skb);
			int i = info->frag_count;
			bool merge = i > 0 && info->frags[i - 1].page == page &&
				     (int)(info->frags[i - 1].page_off + info->frags[i - 1].size) == offset;
			if (!merge && i >= MAX_SKB_FRAGS) {
				mark_push(tp, skb);
				goto new_segment;
			}
			if (!sock_wmem_reserve(sk, copy))
				goto wait_for_memory;
			if (!merge)
				get_page(page);
			add_fragment(sk, skb, i, merge, page, offset, copy);
			skb->csum_mode = CHECKSUM_PARTIAL;
		}
		if (!copied)
			TCP_SKB_CB(skb)->flags &= ~TCPHDR_PSH;
		tp->queue_end_seq += (u32)copy;
		TCP_SKB_CB(skb)->end_seq += (u32)copy;
		skb_info(skb)->seg_count = 0;
		copied += copy;
		offset += copy;
		size -= (size_t)copy;
		if (!size)
			goto out;
		if ((int)skb->len < size_goal || (flags & MSG_OOB))
			continue;
		if (forced_push(tp)) {
			mark_push(tp, skb);
			tcp_push_send_queue(sk, mss_now, TCP_NAGLE_PUSH);
		} else if (skb == sk->send_head) {
			tcp_push_head(sk, mss_now);
		}
		continue;

	wait_for_sndbuf:
		set_bit(SOCK_NOSPACE, &sock->flags);
	wait_for_memory:
		if (copied)
			push(sk, flags & ~MSG_MORE, mss_now, TCP_NAGLE_PUSH);
		err = sk_stream_wait_memory(sk, &timeo);
		if (err)
			goto do_error;
		mss_now = tcp_send_mss_now(sk, !(flags & MSG_OOB));
		size_goal = tp->size_goal;
	}
out:
	if (copied)
		push(sk, flags, mss_now, tp->nagle_bits);
	release_sock(sk);
	return copied;
do_error:
	if (copied)
		goto out;
out_err:
	err = sk_stream_error(sk, flags, err);
	release_sock(sk);
	return err;
}
EXPORT_SYMBOL(tcp_sendpage);

EXTERN_C_END
