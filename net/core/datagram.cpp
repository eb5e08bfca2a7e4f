// What every message protocol shares on receive: taking packets off the
// receive queue (waiting when allowed), copying them into I/O vectors, the
// datagram poll rule; and the copies between I/O vectors and kernel memory.
#include <quarn/sock.h>
#include <quarn/bug.h>
#include <quarn/checksum.h>
#include <quarn/dmaengine.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/mm.h>
#include <quarn/netdevice.h>
#include <quarn/poll.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/uio.h>

namespace {

inline unsigned char *frag_address(const struct frag_desc *f) { return (unsigned char *)page_address(f->page) + f->page_off; }

// The walk of the packet copies: fn(kernel address, count, position) for
// the linear part and each fragment; page_fn(page, offset, count) instead
// for fragments when given. Returns the first error, or -EFAULT when the
// packet ends before count bytes.
template <class F, class P>
int walk_to(const struct skbuff *skb, int offset, int count, int pos, F &fn, P *page_fn)
{
	// start is the packet offset at which the current part begins, and offset is the next byte
	// wanted. With 100 linear bytes, offset 80 and count 50, the first call gets 20 bytes; offset
	// becomes 100, and the first fragment supplies the other 30 from its beginning.
	int start = (int)skb_linear_len(skb);
	int copy = start - offset;
	if (copy > 0) {
		if (copy > count)
			copy = count;
		// fn is passed by reference all the way down, so a running checksum or cookie carries over
		// from part to part.
		if (int err = fn(skb->data + offset, copy, pos); err)
			return err;
		if (!(count -= copy))
			return 0;
		offset += copy;
		pos += copy;
	}
	const struct data_area_info *info = skb_info(skb);
	for (unsigned int i = 0; i < info->frag_count; i++) {
		WARN_ON(start > offset + count);
		int end = start + (int)info->frags[i].size;
		if ((copy = end - offset) > 0) {
			if (copy > count)
				copy = count;
			const struct frag_desc *f = &info->frags[i];
			// The linear part goes through fn even when page_fn is given, so a caller with page_fn
			// must supply both.
			int err = page_fn ? (*page_fn)(f->page, f->page_off + (u32)(offset - start), copy)
					  : fn(frag_address(f) + (offset - start), copy, pos);
			if (err)
				return err;
			if (!(count -= copy))
				return 0;
			offset += copy;
			pos += copy;
		}
		start = end;
	}
	// Chained packets are walked by recursion, with the offset made relative to each one. pos is
	// passed on unchanged, since it counts from the start of the whole copy.
	for (const struct skbuff *m = info->frag_chain; m; m = m->next) {
		WARN_ON(start > offset + count);
		int end = start + (int)m->len;
		if ((copy = end - offset) > 0) {
			if (copy > count)
				copy = count;
			if (int err = walk_to(m, offset - start, copy, pos, fn, page_fn); err)
				return err;
			if (!(count -= copy))
				return 0;
			offset += copy;
			pos += copy;
		}
		start = end;
	}
	// nothing asked for (an empty datagram, or a read of no bytes) is no fault
	return count ? -EFAULT : 0;
}

using no_page_fn = int (*)(struct page *, u32, int);

// Positive, so it cannot be mistaken for success (0) or for a negative error.
constexpr int try_general = 1;

// The bytes of fragments from i on that follow src in memory, up to want:
// one user copy takes them together. *i and *start move past them.
int adjacent_bytes(const struct data_area_info *info, unsigned int *i, int *start, const unsigned char *src, int want)
{
	int n = 0;
	// The first fragment that does not start exactly where the last one ended stops the run.
	while (n < want && *i < info->frag_count && frag_address(&info->frags[*i]) == src + n) {
		int size = (int)info->frags[*i].size;
		// The last fragment may be taken only in part. *start still moves by its full size, which
		// does no harm because want is then reached and the caller's loop ends.
		n += size < want - n ? size : want - n;
		*start += size;
		++*i;
	}
	return n;
}

// The fragments' part of copy_into_one_segment, from *done on (start: the
// first fragment's offset in the packet); *done counts what was copied.
noinline int copy_frags_to_user(const struct data_area_info *info, int start, int offset, int count,
				unsigned char *to, int *done)
{
	unsigned int i = 0;
	int d = *done;
	// There is no check of i against the fragment count: the caller has made sure that offset +
	// count lies within the packet and that no chain holds part of it.
	while (d < count) {
		int end = start + (int)info->frags[i].size;
		// Passes over fragments that end before the first wanted byte.
		if (offset + d >= end) {
			start = end;
			i++;
			continue;
		}
		const unsigned char *src = frag_address(&info->frags[i]) + (offset + d - start);
		int copy = end - (offset + d) < count - d ? end - (offset + d) : count - d;
		start = end;
		i++;
		// Two 4096-byte fragments that lie back to back, with 6000 bytes wanted, give 4096 + 1904
		// and so a single user copy. When the first piece already meets the count, nothing is
		// asked for and nothing is added.
		copy += adjacent_bytes(info, &i, &start, src + copy, count - d - copy);
		if (copy_to_user(to + d, src, (unsigned long)copy)) {
			*done = d;
			return -EFAULT;
		}
		d += copy;
	}
	*done = d;
	return 0;
}

// A copy whose bytes all go into one I/O vector segment, from a packet
// without a chain: its pieces straight to the user, adjacent fragments in
// one copy. try_general for any other shape.
int copy_into_one_segment(const struct skbuff *skb, int offset, struct iovec *iov, int count)
{
	const struct data_area_info *info = skb_info(skb);
	// Anything refused here or below has copied nothing and left the vector as it was, so the
	// general walk can start from the beginning.
	if (info->frag_chain || offset < 0 || count < 0 || (u32)offset + (u32)count > skb->len)
		return try_general;
	// Moves only the local pointer; the caller's array keeps its empty segments.
	while (!iov->iov_len && count)
		iov++;
	if (iov->iov_len < (size_t)count)
		return try_general;
	unsigned char *to = (unsigned char *)iov->iov_base;
	int done = 0;
	int start = (int)skb_linear_len(skb);
	if (offset < start) {
		done = start - offset < count ? start - offset : count;
		if (copy_to_user(to, skb->data + offset, (unsigned long)done))
			return -EFAULT;
	}
	int err = done < count ? copy_frags_to_user(info, start, offset, count, to, &done) : 0;
	// Also done after a failure among the fragments, so the segment then shows how much was
	// delivered before it.
	iov->iov_base = to + done;
	iov->iov_len -= (size_t)done;
	return err;
}

// 0 to look again, else the error that ends the receive (0 for end of file
// through *eof).
int wait_for_packet(struct sock *sk, long *timeo, int *err)
{
	wait_queue_t wait;
	init_waitqueue_entry(&wait, current);
	// The task is on the wait queue before the conditions are read, so a wake-up that comes
	// between a check and the sleep is not lost. Being exclusive, it need not be woken together
	// with every other waiting reader.
	prepare_to_wait_exclusive(sk->sleep, &wait, TASK_INTERRUPTIBLE);
	int ret = 1;
	// The order decides what the reader sees: an error comes before a packet, and a packet before
	// the end of file, so data queued ahead of a shutdown is still delivered.
	if (sk->err) {
		*err = sock_error(sk);
	} else if (!skb_queue_empty(&sk->recv_queue)) {
		ret = 0;
	} else if (sk->shutdown & RCV_SHUTDOWN) {
		*err = 0;
	} else if ((sk->type == SOCK_STREAM || sk->type == SOCK_SEQPACKET) && sk->state != 1 && sk->state != 10) {
		*err = -ENOTCONN;
	} else if (signal_pending(current)) {
		*err = sock_intr_errno(*timeo);
	} else {
		*timeo = schedule_timeout(*timeo);
		// Also after a timeout. *timeo is then 0, and the caller looks at the queue once more
		// before it gives -EAGAIN.
		ret = 0;
	}
	finish_wait(sk->sleep, &wait);
	return ret;
}

} // namespace

EXTERN_C_BEGIN

int memcpy_fromiovec(unsigned char *to, struct iovec *iov, int len)
{
	// The vector has no count here, so its segments must hold at least len bytes in total. They
	// are used up in place, which lets the next call go on where this one stopped; after -EFAULT
	// the segments already copied stay used up.
	while (len > 0) {
		if (iov->iov_len) {
			int copy = (int)(iov->iov_len < (size_t)len ? iov->iov_len : (size_t)len);
			if (copy_from_user(to, iov->iov_base, (unsigned long)copy))
				return -EFAULT;
			to += copy;
			len -= copy;
			iov->iov_base = (char *)iov->iov_base + copy;
			iov->iov_len -= (size_t)copy;
		}
		iov++;
	}
	return 0;
}
EXPORT_SYMBOL(memcpy_fromiovec);

int memcpy_toiovec(struct iovec *iov, const unsigned char *from, int len)
{
	// Same contract as memcpy_fromiovec, in the other direction: at least len bytes of room, and
	// the vector advanced as it fills. The packet walk relies on that to continue across
	// fragments.
	while (len > 0) {
		if (iov->iov_len) {
			int copy = (int)(iov->iov_len < (size_t)len ? iov->iov_len : (size_t)len);
			if (copy_to_user(iov->iov_base, from, (unsigned long)copy))
				return -EFAULT;
			from += copy;
			len -= copy;
			iov->iov_base = (char *)iov->iov_base + copy;
			iov->iov_len -= (size_t)copy;
		}
		iov++;
	}
	return 0;
}
EXPORT_SYMBOL(memcpy_toiovec);

int memcpy_fromiovecend(unsigned char *kdata, const struct iovec *iov, int offset, int count)
{
	// The vector is const and stays as it is, so the position comes from offset. With elements of
	// 10 and 20 bytes, offset 15 starts 5 bytes into the second.
	while (offset >= (int)iov->iov_len) {
		offset -= (int)iov->iov_len;
		iov++;
	}
	while (count > 0) {
		const u8 *base = (const u8 *)iov->iov_base + offset;
		int copy = (int)iov->iov_len - offset < count ? (int)iov->iov_len - offset : count;
		// Applies only to the first element; the later ones are read from their beginning.
		offset = 0;
		if (copy_from_user(kdata, base, (unsigned long)copy))
			return -EFAULT;
		count -= copy;
		kdata += copy;
		iov++;
	}
	return 0;
}
EXPORT_SYMBOL(memcpy_fromiovecend);

int csum_partial_copy_fromiovecend(unsigned char *kdata, const struct iovec *iov, int offset, unsigned int count,
				   u32 *sump)
{
	// Copies and checksums in one pass, keeping the summed pieces to multiples of four so that an
	// element of odd length does not shift the 16-bit words after it. Elements of 6 and 10 bytes
	// with count 16: 4 bytes are summed and 2 held over, then 2 more complete that group, and the
	// last 8 are summed together. *sump changes only on success.
	u32 csum = *sump;
	int partial = 0;
	while (offset >= (int)iov->iov_len) {
		offset -= (int)iov->iov_len;
		iov++;
	}
	while (count > 0) {
		const u8 *base = (const u8 *)iov->iov_base + offset;
		unsigned int copy = (unsigned int)(iov->iov_len - (size_t)offset);
		offset = 0;
		// finish the group of four begun in the previous element
		if (partial) {
			int par_len = 4 - partial;
			if ((int)copy < par_len) {
				if (copy_from_user(kdata, base, copy))
					return -EFAULT;
				kdata += copy;
				base += copy;
				partial += (int)copy;
				count -= copy;
				iov++;
				if (count)
					continue;
				*sump = csum_partial(kdata - partial, partial, csum);
				return 0;
			}
			if (copy_from_user(kdata, base, (unsigned long)par_len))
				return -EFAULT;
			// The group lies across two elements in user memory but is contiguous in kdata, so it
			// is summed there, starting partial bytes back.
			csum = csum_partial(kdata - partial, 4, csum);
			kdata += par_len;
			base += par_len;
			copy -= (unsigned int)par_len;
			count -= (unsigned int)par_len;
			partial = 0;
		}
		if (count > copy) {
			// The last few bytes are copied now but left out of the sum until the next element
			// completes their group.
			partial = (int)(copy % 4);
			if (partial) {
				copy -= (unsigned int)partial;
				if (copy_from_user(kdata + copy, base + copy, (unsigned long)partial))
					return -EFAULT;
			}
		} else {
			copy = count;
		}
		if (copy) {
			int err = 0;
			csum = csum_partial_copy_from_user(base, kdata, (int)copy, csum, &err);
			if (err)
				return err;
		}
		// The bytes held over are already copied, so they count as done here although their sum is
		// still to come.
		count -= copy + (unsigned int)partial;
		kdata += copy + (unsigned int)partial;
		iov++;
	}
	*sump = csum;
	return 0;
}
EXPORT_SYMBOL(csum_partial_copy_fromiovecend);

int msg_iovec_import(struct msghdr *msg, struct iovec *iov, void *address, int mode)
{
	// The native counterpart of compat_msg_iovec_import: mode 0 copies the name in, any other mode
	// only points at the buffer. The caller must have limited msg_iovlen to what iov can hold.
	if (msg->msg_namelen) {
		if (mode == 0) {
			if ((unsigned int)msg->msg_namelen > MAX_SOCK_ADDR)
				return -EINVAL;
			if (copy_from_user(address, msg->msg_name, (unsigned long)msg->msg_namelen))
				return -EFAULT;
		}
		msg->msg_name = address;
	} else {
		msg->msg_name = nullptr;
	}
	if (copy_from_user(iov, msg->msg_iov, msg->msg_iovlen * sizeof(struct iovec)))
		return -EFAULT;
	msg->msg_iov = iov;
	int total = 0;
	for (size_t i = 0; i < msg->msg_iovlen; i++) {
		// the sum is kept in 32 bits: a total past 2 GiB turns negative
		total = (int)((u32)total + (u32)iov[i].iov_len);
		// The second test catches lengths whose low 32 bits are small: 0x100000000 adds nothing to
		// the sum and would pass the first.
		if (total < 0 || iov[i].iov_len > 0x7fffffff)
			return -EMSGSIZE;
	}
	return total;
}
EXPORT_SYMBOL(msg_iovec_import);

int skb_copy_datagram_iovec(const struct skbuff *skb, int offset, struct iovec *to, int count)
{
	// The direct copy handles the common simple shape; only try_general leads on to the walk.
	if (int err = copy_into_one_segment(skb, offset, to, count); err != try_general)
		return err;
	auto fn = [to](unsigned char *p, int n, int) { return memcpy_toiovec(to, p, n); };
	return walk_to(skb, offset, count, 0, fn, (no_page_fn *)nullptr) ? -EFAULT : 0;
}
EXPORT_SYMBOL(skb_copy_datagram_iovec);

int skb_copy_datagram_from_iovec(struct skbuff *skb, int offset, struct iovec *from, int count)
{
	// Fills the packet's existing bytes from the vector; it does not lengthen the packet, so a
	// count past its end gives -EFAULT.
	auto fn = [from](unsigned char *p, int n, int) { return memcpy_fromiovec(p, from, n); };
	return walk_to(skb, offset, count, 0, fn, (no_page_fn *)nullptr) ? -EFAULT : 0;
}
EXPORT_SYMBOL(skb_copy_datagram_from_iovec);

int skb_copy_csum_to_user(const struct skbuff *skb, int offset, u8 *to, int count, u32 *sum)
{
	u32 csum = *sum;
	auto fn = [&csum, to](unsigned char *p, int n, int pos) {
		int err = 0;
		// The first piece continues the caller's sum. Later ones are summed from zero and then
		// combined by position: after a first piece of 101 bytes the next begins at an odd offset,
		// where its bytes fall in the opposite halves of the 16-bit words.
		if (pos == 0) {
			csum = csum_partial_copy_to_user(p, to, n, csum, &err);
		} else {
			u32 piece = csum_partial_copy_to_user(p, to + pos, n, 0, &err);
			csum = csum_combine_at(csum, piece, pos);
		}
		return err ? -EFAULT : 0;
	};
	if (walk_to(skb, offset, count, 0, fn, (no_page_fn *)nullptr))
		return -EFAULT;
	*sum = csum;
	return 0;
}
EXPORT_SYMBOL(skb_copy_csum_to_user);

int skb_copy_and_csum_datagram_iovec(struct skbuff *skb, int skip, struct iovec *iov)
{
	// Checks the checksum while delivering everything after skip. -EINVAL means a bad checksum and
	// -EFAULT a failed copy.
	int chunk = (int)skb->len - skip;
	if (!chunk)
		return 0;
	// At least one segment must have room, since nothing else stops this search.
	while (!iov->iov_len)
		iov++;
	// The combined pass needs one flat destination. When the first usable segment is too short,
	// the packet is verified first and copied afterwards.
	if (iov->iov_len < (size_t)chunk) {
		if (__skb_checksum_complete(skb))
			return -EINVAL;
		return skb_copy_datagram_iovec(skb, skip, iov, chunk) ? -EFAULT : 0;
	}
	// The checksum also covers the skipped header, so its bytes are added before the payload.
	u32 csum = skb_checksum(skb, 0, skip, skb->csum);
	if (skb_copy_csum_to_user(skb, skip, (u8 *)iov->iov_base, chunk, &csum))
		return -EFAULT;
	// Unlike on the split path, the data is already in the user's buffer at this point. The
	// segment has not been advanced, so the bytes do not count as delivered.
	if (csum_fold(csum))
		return -EINVAL;
	if (skb->csum_mode == CHECKSUM_COMPLETE)
		netdev_rx_csum_fault(skb->dev);
	iov->iov_base = (u8 *)iov->iov_base + chunk;
	iov->iov_len -= (size_t)chunk;
	return 0;
}
EXPORT_SYMBOL(skb_copy_and_csum_datagram_iovec);

int skb_dma_copy_to_iovec(struct dma_chan *chan, struct skbuff *skb, int offset, struct iovec *to, size_t count,
			  struct dma_pinned_list *pinned_list)
{
	// Each piece overwrites the cookie, so the packet and the caller get that of the last copy
	// started. An error may come after earlier pieces were already handed to the channel.
	int cookie = 0;
	auto fn = [&](unsigned char *p, int n, int) {
		cookie = dma_copy_to_pinned_iovec(chan, to, pinned_list, p, (size_t)n);
		return cookie < 0 ? -EFAULT : 0;
	};
	auto page_fn = [&](struct page *page, u32 off, int n) {
		cookie = dma_copy_page_to_pinned_iovec(chan, to, pinned_list, page, off, (size_t)n);
		return cookie < 0 ? -EFAULT : 0;
	};
	if (walk_to(skb, offset, (int)count, 0, fn, &page_fn))
		return -EFAULT;
	skb->dma_cookie = cookie;
	return cookie;
}
EXPORT_SYMBOL(skb_dma_copy_to_iovec);

struct skbuff *__skb_recv_datagram(struct sock *sk, unsigned int flags, int *seen, int *err)
{
	// The exchange that takes the error is needed only when there is one.
	if (__atomic_load_n(&sk->err, __ATOMIC_RELAXED)) {
		if (int e = sock_error(sk); e) {
			*err = e;
			return nullptr;
		}
	}
	// A timeout of 0 still allows one look at the queue before -EAGAIN.
	long timeo = (flags & MSG_DONTWAIT) ? 0 : sk->recv_timeout;
	for (;;) {
		{
			// The lock is held for the look and the removal only; it is released at the end of
			// this block, because the wait below sleeps.
			irqsave_guard g(sk->recv_queue.lock);
			if (struct skbuff *skb = skb_queue_first(&sk->recv_queue)) {
				*seen = skb->peek_seen;
				// A peek leaves the packet queued and takes an extra reference for the caller.
				// Otherwise the queue's own reference passes to the caller. Either way the caller
				// has one to release.
				if (flags & MSG_PEEK) {
					skb->peek_seen = 1;
					skb_take_ref(skb);
				} else {
					skb_unlink_locked(skb, &sk->recv_queue);
				}
				return skb;
			}
		}
		if (!timeo) {
			*err = -EAGAIN;
			return nullptr;
		}
		if (wait_for_packet(sk, &timeo, err))
			return nullptr;
	}
}
EXPORT_SYMBOL(__skb_recv_datagram);

struct skbuff *skb_recv_datagram(struct sock *sk, unsigned int flags, int nonblocking, int *err)
{
	int seen;
	return __skb_recv_datagram(sk, flags | (nonblocking ? MSG_DONTWAIT : 0), &seen, err);
}
EXPORT_SYMBOL(skb_recv_datagram);

void skb_free_datagram(struct sock *sk, struct skbuff *skb)
{
	kfree_skb(skb);
	sock_mem_trim(sk);
}
EXPORT_SYMBOL(skb_free_datagram);

int skb_kill_datagram(struct sock *sk, struct skbuff *skb, unsigned int flags)
{
	int err = 0;
	// A peeked packet is still queued, unless another reader took it in the meantime. It is
	// removed only if it is still first; otherwise the result is -ENOENT.
	if (flags & MSG_PEEK) {
		err = -ENOENT;
		irqsave_guard g(sk->recv_queue.lock);
		if (skb == skb_queue_first(&sk->recv_queue)) {
			skb_unlink_locked(skb, &sk->recv_queue);
			// Drops the queue's reference. It cannot be the last, because the caller's is held
			// until kfree_skb() below.
			atomic_dec(&skb->users);
			err = 0;
		}
	}
	kfree_skb(skb);
	sock_mem_trim(sk);
	return err;
}
EXPORT_SYMBOL(skb_kill_datagram);

unsigned int datagram_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
	struct sock *sk = sock->sk;
	// Registers before the state is read, so that a change after the checks wakes the poller.
	if (sk->sleep && wait)
		poll_wait(file, sk->sleep, wait);
	unsigned int mask = 0;
	if (sk->err || !skb_queue_empty(&sk->error_queue))
		mask |= POLLERR;
	if (sk->shutdown & RCV_SHUTDOWN)
		mask |= POLLRDHUP;
	if (sk->shutdown == SHUTDOWN_MASK)
		mask |= POLLHUP;
	// A receive side that has been shut down counts as readable, because a read then returns at
	// once with end of file.
	if (!skb_queue_empty(&sk->recv_queue) || (sk->shutdown & RCV_SHUTDOWN))
		mask |= POLLIN | POLLRDNORM;
	if (sk->type == SOCK_STREAM || sk->type == SOCK_SEQPACKET) {
		if (sk->state == 7)
			mask |= POLLHUP;
		// In this state the socket is not reported as writable, however empty its send buffer is.
		if (sk->state == 2)
			return mask;
	}
	// Writable while less than half the send buffer is in use: with send_buf at 200000, below
	// 100000. Otherwise the flag records that a poller found no room.
	if (atomic_read(&sk->send_alloc) < sk->send_buf / 2)
		mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
	else
		set_bit(SOCK_ASYNC_NOSPACE, &sock->flags);
	return mask;
}
EXPORT_SYMBOL(datagram_poll);

EXTERN_C_END
