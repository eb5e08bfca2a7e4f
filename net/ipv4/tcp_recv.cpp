// The receive calls: in-sequence data to the reader, urgent data, peeking,
// the direct reader and its prequeue, reading into a pipe, and the ACKs
// that reading makes due.
#include <net/net_namespace.h>
#include <net/netdma.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include <quarn/bottom_half.h>
#include <quarn/bug.h>
#include <quarn/dmaengine.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/net.h>
#include <quarn/printk.h>
#include <quarn/sched.h>

namespace {

constexpr unsigned int SPLICE_NONBLOCK = 0x02;

// The sequence space a queued segment's payload starts at: after its SYN.
u32 payload_offset(const struct skbuff *skb, u32 seq)
{
	u32 offset = seq - TCP_SKB_CB(skb)->seq;
	if (tcp_hdr(skb)->syn)
		offset--;
	return offset;
}

// The queued segment holding seq (or whose FIN is at seq), and the offset
// of seq in it; none when there is none.
struct skbuff *segment_at(struct sock *sk, u32 seq, u32 *off)
{
	for (struct skbuff *skb = sk->recv_queue.next; skb != (struct skbuff *)&sk->recv_queue; skb = skb->next) {
		u32 offset = payload_offset(skb, seq);
		if (offset < skb->len || tcp_hdr(skb)->fin) {
			*off = offset;
			return skb;
		}
	}
	return nullptr;
}

void add_netstat(struct sock *sk, int field, u64 n)
{
	snmp_add(snmp_pair(sk->net, SNMP_NETSTAT), snmp_copy_of_context(), field, n);
}

// Under the socket's lock, which guards the receive queue.
void eat_segment(struct sock *sk, struct skbuff *skb)
{
	skb_unlink_locked(skb, &sk->recv_queue);
	kfree_skb(skb);
}

// A segment whose copy a DMA channel may still be doing is kept until the
// copy is done.
void eat_segment_copied(struct sock *sk, struct skbuff *skb, bool copied_early, dma_cookie_t cookie)
{
	if (!copied_early) {
		eat_segment(sk, skb);
		return;
	}
	skb_unlink(skb, &sk->recv_queue);
	skb->dma_cookie = cookie;
	skb_queue_tail(&sk->async_wait_queue, skb);
}

// Whether a copy with the given cookie is done, given the channel's last
// completed and last issued cookies, which may have wrapped between them.
bool dma_cookie_done(dma_cookie_t cookie, dma_cookie_t done, dma_cookie_t used)
{
	if (done <= used)
		return cookie <= done || cookie > used;
	return cookie <= done && cookie > used;
}

// Waits for the reader's DMA copies, freeing their segments as they
// complete.
void dma_copies_settle(struct sock *sk, struct dma_chan *chan)
{
	struct tcp_direct_reader *reader = &tcp_conn(sk)->direct_reader;
	dma_cookie_t done, used;
	chan->device->issue_pending(chan);
	while (chan->device->is_tx_complete(chan, reader->dma_cookie, &done, &used) == DMA_IN_PROGRESS) {
		struct skbuff *skb;
		while (sk->async_wait_queue.qlen && (skb = sk->async_wait_queue.next) &&
		       dma_cookie_done(skb->dma_cookie, done, used)) {
			skb_unlink(skb, &sk->async_wait_queue);
			kfree_skb(skb);
		}
	}
	skb_queue_purge(&sk->async_wait_queue);
}

// Gives the reader's channel and pinned pages back, its copies done.
void dma_copies_finish(struct sock *sk)
{
	struct tcp_direct_reader *reader = &tcp_conn(sk)->direct_reader;
	if (struct dma_chan *chan = reader->dma_chan) {
		dma_copies_settle(sk, chan);
		dma_chan_put(chan);
		reader->dma_chan = nullptr;
	}
	if (reader->pinned_list) {
		iovec_unpin_user_pages(reader->pinned_list);
		reader->pinned_list = nullptr;
	}
}

int recv_urgent(struct sock *sk, struct msghdr *msg, size_t len, int flags)
{
	struct tcp_connection *tp = tcp_conn(sk);
	if (test_bit(SOCK_URGINLINE, &sk->flags) || !tp->urg_state || tp->urg_state == TCP_URG_READ)
		return -EINVAL;
	if (sk->state == TCP_CLOSE && !test_bit(SOCK_DONE, &sk->flags))
		return -ENOTCONN;
	if (tp->urg_state & TCP_URG_VALID) {
		unsigned char c = (unsigned char)tp->urg_state;
		if (!(flags & MSG_PEEK))
			tp->urg_state = TCP_URG_READ;
		msg->msg_flags |= MSG_OOB;
		if (!len) {
			msg->msg_flags |= MSG_TRUNC;
			return 0;
		}
		if (!(flags & MSG_TRUNC) && memcpy_toiovec(msg->msg_iov, &c, 1))
			return -EFAULT;
		return 1;
	}
	// Announced but not arrived: an out-of-band read never waits for it.
	if (sk->state == TCP_CLOSE || (sk->shutdown & RCV_SHUTDOWN))
		return 0;
	return -EAGAIN;
}

} // namespace

EXTERN_C_BEGIN

void tcp_rbuf_cleanup(struct sock *sk, int copied)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_csk_ack_state *ack = &inet_csk(sk)->ack_state;
	bool time_to_ack = false;
	struct skbuff *head = sk->recv_queue.qlen ? sk->recv_queue.next : nullptr;
	WARN_ON(head && !seq_before(tp->read_seq, TCP_SKB_CB(head)->end_seq));

	if (ack->ack_pending & ICSK_ACK_SCHED) {
		if (ack->ack_blocked || tp->recv_next - tp->rcv_adv_seq > ack->recv_mss_estimate ||
		    (copied > 0 && !atomic_read(&sk->recv_alloc) &&
		     ((ack->ack_pending & ICSK_ACK_PUSHED2) ||
		      ((ack->ack_pending & ICSK_ACK_PUSHED) && !ack->ack_pingpong))))
			time_to_ack = true;
	}
	// The reader emptied enough of the buffer that a window update is
	// worth sending now rather than with the next data.
	if (copied > 0 && !time_to_ack && !(sk->shutdown & RCV_SHUTDOWN)) {
		u32 now = tcp_receive_window(tp);
		if (2 * now <= tp->wnd_clamp) {
			u32 offer = tcp_window_offer(sk);
			if (offer && offer >= 2 * now)
				time_to_ack = true;
		}
	}
	if (time_to_ack)
		tcp_ack_now(sk);
}
EXPORT_SYMBOL(tcp_rbuf_cleanup);

void tcp_prequeue_run(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	net_inc_stats(sk->net, NET_MIB_TCPPREQUEUED);
	// The segments are processed as the receive softirq would.
	local_bh_disable();
	struct skbuff *skb;
	// The owner's: no softirq queues more meanwhile (see the input path).
	while ((skb = skb_dequeue_locked(&tp->direct_reader.prequeue)) != nullptr)
		sk->backlog_rcv(sk, skb);
	local_bh_enable();
	tp->direct_reader.prequeue_mem = 0;
}
EXPORT_SYMBOL(tcp_prequeue_run);

EXTERN_C_END

namespace {

// What one tcp_recvmsg call carries from step to step.
struct recv_call {
	struct sock *sk;
	struct tcp_connection *tp;
	struct tcp_direct_reader *reader;
	struct msghdr *msg;
	size_t len;
	int flags;
	int copied;
	u32 peek_seq; // where a MSG_PEEK call reads from
	size_t target;
	long timeo;
	struct task_struct *user_recv; // the caller once installed as the direct reader

	u32 &seq() { return (flags & MSG_PEEK) ? peek_seq : tp->read_seq; }
};

enum class recv_found { none, data, fin };
enum class recv_step { more, stop, fin };

// The sequence to read from, how much must arrive before the call may
// return, and, for a long read that the queue cannot satisfy, the caller's
// pages pinned so that a DMA channel can copy into them.
void recv_begin(recv_call &c)
{
	struct sock *sk = c.sk;
	c.peek_seq = c.tp->read_seq;
	c.target = (c.flags & MSG_WAITALL) ? c.len : ((size_t)sk->recv_lowat < c.len ? (size_t)sk->recv_lowat : c.len);
	if (!c.target)
		c.target = 1;
	c.reader->dma_chan = nullptr;
	struct skbuff *last = sk->recv_queue.qlen ? sk->recv_queue.prev : nullptr;
	size_t available = last ? TCP_SKB_CB(last)->seq + last->len - c.seq() : 0;
	if (available < c.target && c.len > (size_t)sysctl_tcp_dma_copybreak && !(c.flags & MSG_PEEK) &&
	    !sysctl_tcp_low_latency && softnet_dma_present())
		c.reader->pinned_list = iovec_pin_user_pages(c.msg->msg_iov, c.len, c.msg->msg_iovlen);
}

// The queued segment holding the next byte to read (data), or the one
// whose FIN comes next (fin); none when the queue holds nothing for it.
recv_found recv_find(recv_call &c, struct skbuff **found, u32 *offset)
{
	struct sock *sk = c.sk;
	for (struct skbuff *skb = sk->recv_queue.next; skb != (struct skbuff *)&sk->recv_queue; skb = skb->next) {
		if (seq_before(c.seq(), TCP_SKB_CB(skb)->seq)) {
			printk(KERN_INFO "recvmsg bug: copied %X seq %X\n", c.seq(), TCP_SKB_CB(skb)->seq);
			return recv_found::none;
		}
		*offset = payload_offset(skb, c.seq());
		*found = skb;
		if (*offset < skb->len)
			return recv_found::data;
		if (tcp_hdr(skb)->fin)
			return recv_found::fin;
		WARN_ON(!(c.flags & MSG_PEEK));
	}
	return recv_found::none;
}

// With nothing queued to read: whether the call ends now instead of
// waiting, with its result in copied.
bool recv_ends(recv_call &c)
{
	struct sock *sk = c.sk;
	if ((size_t)c.copied >= c.target && !sk->backlog.tail)
		return true;
	if (c.copied)
		return sk->err || sk->state == TCP_CLOSE || (sk->shutdown & RCV_SHUTDOWN) || !c.timeo ||
		       signal_pending(current) || (c.flags & MSG_PEEK);
	if (test_bit(SOCK_DONE, &sk->flags))
		return true;
	int err = 0;
	if (sk->err)
		err = sock_error(sk);
	else if (sk->shutdown & RCV_SHUTDOWN)
		return true;
	else if (sk->state == TCP_CLOSE)
		err = -ENOTCONN; // never connected: a finished one is done
	else if (!c.timeo)
		err = -EAGAIN;
	else if (signal_pending(current))
		err = sock_intr_errno(c.timeo);
	else
		return false;
	c.copied = err;
	return true;
}

// Counts what the direct copy put into the caller's buffer since its
// length was last set.
void recv_take_direct(recv_call &c, int field)
{
	int chunk = (int)c.len - c.reader->reader_len;
	if (chunk) {
		add_netstat(c.sk, field, (u64)chunk);
		c.len -= (size_t)chunk;
		c.copied += chunk;
	}
}

void recv_run_prequeue(recv_call &c)
{
	tcp_prequeue_run(c.sk);
	recv_take_direct(c, NET_MIB_TCPDIRECTCOPYFROMPREQUEUE);
}

void recv_peek_race_check(recv_call &c)
{
	if ((c.flags & MSG_PEEK) && c.peek_seq != c.tp->read_seq) {
		if (net_ratelimit())
			printk(KERN_DEBUG "TCP(%s:%d): Application bug, race in MSG_PEEK.\n", current->comm, current->pid);
		c.peek_seq = c.tp->read_seq;
	}
}

// Installs the caller as the direct reader, then runs its prequeue or
// waits for data (or only lets the backlog in when enough is copied) and
// counts what arrived straight into its buffer meanwhile.
void recv_wait(recv_call &c)
{
	struct sock *sk = c.sk;
	struct tcp_direct_reader *reader = c.reader;
	tcp_rbuf_cleanup(sk, c.copied);
	if (!sysctl_tcp_low_latency && reader->reader_task == c.user_recv) {
		if (!c.user_recv && !(c.flags & (MSG_TRUNC | MSG_PEEK))) {
			c.user_recv = current;
			reader->reader_task = c.user_recv;
			reader->reader_iov = c.msg->msg_iov;
		}
		reader->reader_len = (int)c.len;
		WARN_ON(c.tp->read_seq != c.tp->recv_next && !(c.flags & (MSG_PEEK | MSG_TRUNC)));
		if (reader->prequeue.qlen) {
			recv_run_prequeue(c);
			recv_peek_race_check(c);
			return;
		}
	}
	if ((size_t)c.copied >= c.target) {
		release_sock(sk);
		lock_sock(sk);
	} else {
		sk_wait_data(sk, &c.timeo);
	}
	reader->reader_woken = 0;
	if (c.user_recv) {
		recv_take_direct(c, NET_MIB_TCPDIRECTCOPYFROMBACKLOG);
		if (c.tp->recv_next == c.tp->read_seq && reader->prequeue.qlen)
			recv_run_prequeue(c);
	}
	recv_peek_race_check(c);
}

// Copies used bytes from offset of the segment to the caller, by DMA when
// a channel serves the call; 0 or -EFAULT.
int recv_copy_out(recv_call &c, struct skbuff *skb, u32 offset, size_t used, bool &copied_early)
{
	struct tcp_direct_reader *reader = c.reader;
	if (!reader->dma_chan && reader->pinned_list)
		reader->dma_chan = softnet_dma_take();
	if (!reader->dma_chan)
		return skb_copy_datagram_iovec(skb, (int)offset, c.msg->msg_iov, (int)used) ? -EFAULT : 0;
	reader->dma_cookie =
		skb_dma_copy_to_iovec(reader->dma_chan, skb, (int)offset, c.msg->msg_iov, used, reader->pinned_list);
	if (reader->dma_cookie < 0) {
		printk(KERN_ALERT "dma_cookie < 0\n");
		return -EFAULT;
	}
	copied_early = offset + used == skb->len;
	return 0;
}

// Reads from the segment holding the next byte, stopping at the urgent
// byte and stepping over it when it is not read inline; more to go on,
// fin when its FIN comes next, stop on a fault.
recv_step recv_copy(recv_call &c, struct skbuff *skb, u32 offset, bool &copied_early)
{
	struct sock *sk = c.sk;
	struct tcp_connection *tp = c.tp;
	size_t used = skb->len - offset;
	if (c.len < used)
		used = c.len;
	bool skip = false;
	if (tp->urg_state) {
		u32 urg_offset = tp->rcv_urg_seq - c.seq();
		if (urg_offset < used) {
			if (!urg_offset) {
				if (!test_bit(SOCK_URGINLINE, &sk->flags)) {
					++c.seq();
					offset++;
					used--;
					skip = !used;
				}
			} else {
				used = urg_offset;
			}
		}
	}
	if (!skip) {
		if (!(c.flags & MSG_TRUNC) && recv_copy_out(c, skb, offset, used, copied_early)) {
			if (!c.copied)
				c.copied = -EFAULT;
			return recv_step::stop;
		}
		c.seq() += (u32)used;
		c.copied += (int)used;
		c.len -= used;
		tcp_rcv_buffer_tune(sk);
	}
	if (tp->urg_state && seq_after(tp->read_seq, tp->rcv_urg_seq)) {
		tp->urg_state = 0;
		tcp_fast_path_check(sk);
	}
	if (used + offset < skb->len)
		return recv_step::more;
	if (tcp_hdr(skb)->fin)
		return recv_step::fin;
	if (!(c.flags & MSG_PEEK))
		eat_segment_copied(sk, skb, copied_early, c.reader->dma_cookie);
	return recv_step::more;
}

// The last prequeued segments, the direct reader removed, the DMA copies
// finished and a window update sent when reading made one due.
void recv_finish(recv_call &c)
{
	struct tcp_direct_reader *reader = c.reader;
	if (c.user_recv) {
		if (reader->prequeue.qlen) {
			reader->reader_len = c.copied > 0 ? (int)c.len : 0;
			tcp_prequeue_run(c.sk);
			if (c.copied > 0)
				recv_take_direct(c, NET_MIB_TCPDIRECTCOPYFROMPREQUEUE);
		}
		reader->reader_task = nullptr;
		reader->reader_len = 0;
	}
	dma_copies_finish(c.sk);
	if (c.copied >= 0)
		tcp_rbuf_cleanup(c.sk, c.copied);
}

} // namespace

EXTERN_C_BEGIN

int tcp_recvmsg(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len, int nonblock, int flags,
		int *addr_len)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct recv_call c = {sk, tp, &tp->direct_reader, msg, len, flags};

	lock_sock(sk);
	if (sk->state == TCP_LISTEN) {
		c.copied = -ENOTCONN;
		goto out;
	}
	c.timeo = sock_rcvtimeo(sk, nonblock);
	if (flags & MSG_OOB) {
		c.copied = recv_urgent(sk, msg, len, flags);
		goto out;
	}
	recv_begin(c);
	while (c.len > 0) {
		if (tp->urg_state && tp->rcv_urg_seq == c.seq()) {
			if (c.copied)
				break;
			if (signal_pending(current)) {
				c.copied = c.timeo ? sock_intr_errno(c.timeo) : -EAGAIN;
				break;
			}
		}
		struct skbuff *skb = nullptr;
		u32 offset = 0;
		bool copied_early = false;
		recv_found found = recv_find(c, &skb, &offset);
		if (found == recv_found::none) {
			if (recv_ends(c))
				break;
			recv_wait(c);
			continue;
		}
		recv_step step = found == recv_found::fin ? recv_step::fin : recv_copy(c, skb, offset, copied_early);
		if (step == recv_step::more)
			continue;
		if (step == recv_step::fin) {
			++c.seq();
			if (!(flags & MSG_PEEK))
				eat_segment_copied(sk, skb, copied_early, c.reader->dma_cookie);
		}
		break;
	}
	recv_finish(c);
out:
	release_sock(sk);
	return c.copied;
}
EXPORT_SYMBOL(tcp_recvmsg);

int tcp_read_sock(struct sock *sk, struct tcp_read_desc *desc, tcp_read_actor_t actor)
{
	struct tcp_connection *tp = tcp_conn(sk);
	if (sk->state == TCP_LISTEN)
		return -ENOTCONN;
	u32 seq = tp->read_seq;
	u32 offset;
	int copied = 0;
	struct skbuff *skb;
	while ((skb = segment_at(sk, seq, &offset)) != nullptr) {
		if (offset < skb->len) {
			size_t len = skb->len - offset;
			if (tp->urg_state) {
				u32 urg_offset = tp->rcv_urg_seq - seq;
				if (urg_offset < len)
					len = urg_offset;
				if (!len)
					break;
			}
			int used = actor(desc, skb, offset, len);
			if (used < 0) {
				if (!copied)
					copied = used;
				break;
			}
			if ((size_t)used <= len) {
				seq += (u32)used;
				copied += used;
			}
			// The actor may have let go of the lock, and the queue may have
			// been collapsed meanwhile: find the segment again.
			skb = segment_at(sk, seq - 1, &offset);
			if (!skb || offset + 1 != skb->len)
				break;
		}
		if (tcp_hdr(skb)->fin) {
			eat_segment(sk, skb);
			++seq;
			break;
		}
		eat_segment(sk, skb);
		if (!desc->count)
			break;
	}
	tp->read_seq = seq;
	tcp_rcv_buffer_tune(sk);
	if (copied > 0)
		tcp_rbuf_cleanup(sk, copied);
	return copied;
}
EXPORT_SYMBOL(tcp_read_sock);

int tcp_splice_actor(struct tcp_read_desc *desc, struct skbuff *skb, unsigned int offset, size_t len)
{
	unsigned int want = (unsigned int)(desc->count < len ? desc->count : len);
	ssize_t ret = skb_splice_into_pipe(skb, offset, (struct pipe_inode_info *)desc->target, want, desc->flags);
	if (ret > 0)
		desc->count -= (size_t)ret;
	return (int)ret;
}
EXPORT_SYMBOL(tcp_splice_actor);

ssize_t tcp_splice_read(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			unsigned int flags)
{
	struct sock *sk = sock->sk;
	if (ppos && *ppos)
		return -ESPIPE;
	ssize_t spliced = 0;
	ssize_t ret = 0;
	lock_sock(sk);
	long timeo = sock_rcvtimeo(sk, flags & SPLICE_NONBLOCK);
	while (len) {
		struct tcp_read_desc desc = {len, pipe, flags};
		ret = tcp_read_sock(sk, &desc, tcp_splice_actor);
		if (ret < 0)
			break;
		if (!ret) {
			if (spliced)
				break;
			if (test_bit(SOCK_DONE, &sk->flags))
				break;
			if (sk->err) {
				ret = sock_error(sk);
				break;
			}
			if (sk->shutdown & RCV_SHUTDOWN)
				break;
			if (sk->state == TCP_CLOSE) {
				ret = -ENOTCONN;
				break;
			}
			if (!timeo) {
				ret = -EAGAIN;
				break;
			}
			sk_wait_data(sk, &timeo);
			if (signal_pending(current)) {
				ret = sock_intr_errno(timeo);
				break;
			}
			continue;
		}
		len -= (size_t)ret;
		spliced += ret;
		if (!timeo)
			break;
		release_sock(sk);
		lock_sock(sk);
		if (sk->err || sk->state == TCP_CLOSE || (sk->shutdown & RCV_SHUTDOWN) || signal_pending(current))
			break;
	}
	release_sock(sk);
	return spliced ? spliced : ret;
}
EXPORT_SYMBOL(tcp_splice_read);

EXTERN_C_END
