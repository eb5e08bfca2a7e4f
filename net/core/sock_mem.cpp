// What a socket's packets and options cost it: the per-socket budgets, the
// page counter of protocols that account memory globally, buffer ownership,
// send-buffer allocation with waiting for room, and the datagram receive.
#include <quarn/sock.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/slab.h>

namespace {

// Sleeps for send room; what remains of the time-out.
long sock_wait_for_wmem(struct sock *sk, long timeo)
{
	wait_queue_t wait;
	init_waitqueue_entry(&wait, current);
	// Drops the bit sock_alloc_send_skb has just set: a task that sleeps for the room itself
	// leaves nothing for sock_wake_async to signal in its case 2.
	clear_bit(SOCK_ASYNC_NOSPACE, &sk->socket->flags);
	for (;;) {
		if (!timeo || signal_pending(current))
			break;
		set_bit(SOCK_NOSPACE, &sk->socket->flags);
		// Queued before the budget is read. With the test first, a packet freed in between would
		// wake nobody and the task could sleep through its whole time-out.
		prepare_to_wait(sk->sleep, &wait, TASK_INTERRUPTIBLE);
		if (atomic_read(&sk->send_alloc) < sk->send_buf || (sk->shutdown & SEND_SHUTDOWN) || sk->err)
			break;
		timeo = schedule_timeout(timeo);
	}
	finish_wait(sk->sleep, &wait);
	return timeo;
}

} // namespace

EXTERN_C_BEGIN

int __sk_mem_schedule(struct sock *sk, int size, int kind)
{
	struct transport_protocol *prot = sk->prot;
	int amount = sk_mem_pages(size);
	// Whole pages are booked first, on the socket and on the protocol's counter, and judged
	// afterwards; each return of 1 keeps the booking, and only the refusal at the end undoes both.
	sk->prepaid += amount * SK_MEM_QUANTUM;
	int allocated = atomic_add_return(amount, prot->memory_allocated);

	if (allocated <= prot->mem_limits[0]) {
		if (prot->memory_pressure && *prot->memory_pressure)
			*prot->memory_pressure = 0;
		return 1;
	}
	if (allocated > prot->mem_limits[1] && prot->enter_memory_pressure)
		prot->enter_memory_pressure(sk);
	// Up to the last limit the outcome depends on the socket: one still below its protocol's
	// minimum is let through even under pressure. Above that limit these exceptions do not apply.
	if (allocated <= prot->mem_limits[2]) {
		bool stream = sk->type == SOCK_STREAM;
		if (kind == SK_MEM_RECV) {
			if (atomic_read(&sk->recv_alloc) < prot->rmem_limits[0])
				return 1;
		} else if ((stream ? sk->send_queued : atomic_read(&sk->send_alloc)) < prot->wmem_limits[0]) {
			return 1;
		}
		if (prot->memory_pressure) {
			if (!*prot->memory_pressure)
				return 1;
			// Takes this socket as typical: were all sockets as large, would the protocol stay
			// below its last limit? With 100 sockets and 5 pages here the estimate is 500 pages.
			// The product is taken in long, so a large count does not overflow an int.
			int sockets = prot->sockets_allocated ? atomic_read(prot->sockets_allocated) : 0;
			if ((long)sockets * sk_mem_pages(sk->send_queued + atomic_read(&sk->recv_alloc) + sk->prepaid) <
			    prot->mem_limits[2])
				return 1;
		}
	}
	// refused: a stream writer already at its (moderated) budget may block instead
	if (kind == SK_MEM_SEND && sk->type == SOCK_STREAM) {
		if (!(sk->user_locks & SOCK_SNDBUF_LOCK)) {
			// The smaller of the budget and half the queued bytes, but at least SOCK_MIN_SNDBUF:
			// 60000 queued under a budget of 100000 gives 30000, if the minimum is lower. A size
			// the user has set is left alone.
			int budget = sk->send_queued / 2 < sk->send_buf ? sk->send_queued / 2 : sk->send_buf;
			sk->send_buf = budget > SOCK_MIN_SNDBUF ? budget : SOCK_MIN_SNDBUF;
		}
		if (sk->send_queued + size >= sk->send_buf)
			return 1;
	}
	sk->prepaid -= amount * SK_MEM_QUANTUM;
	atomic_sub(amount, prot->memory_allocated);
	return 0;
}
EXPORT_SYMBOL(__sk_mem_schedule);

// Gives back the whole quanta of the prepaid amount and keeps the remainder on the socket: of two
// and a half quanta, two return to the counter and half a one stays. The mask works only if
// SK_MEM_QUANTUM is a power of two.
void __sk_mem_reclaim(struct sock *sk)
{
	struct transport_protocol *prot = sk->prot;
	atomic_sub(sk->prepaid / SK_MEM_QUANTUM, prot->memory_allocated);
	sk->prepaid &= SK_MEM_QUANTUM - 1;
	if (prot->memory_pressure && *prot->memory_pressure && atomic_read(prot->memory_allocated) < prot->mem_limits[0])
		*prot->memory_pressure = 0;
}
EXPORT_SYMBOL(__sk_mem_reclaim);

void sock_rfree(struct skbuff *skb)
{
	struct sock *sk = skb->sk;
	atomic_sub((int)skb->true_size, &sk->recv_alloc);
	sock_mem_uncharge(sk, (int)skb->true_size);
}
EXPORT_SYMBOL(sock_rfree);

void sock_own_rbuf(struct skbuff *skb, struct sock *sk)
{
	skb->sk = sk;
	skb->destructor = sock_rfree;
	atomic_add((int)skb->true_size, &sk->recv_alloc);
	sock_mem_charge(sk, (int)skb->true_size);
}
EXPORT_SYMBOL(sock_own_rbuf);

// Destructor of a sent packet. The charge goes first, so that write_space already sees the room,
// and the reference taken by sock_own_wbuf goes last, since sk is used until then.
void sock_wfree(struct skbuff *skb)
{
	struct sock *sk = skb->sk;
	atomic_sub((int)skb->true_size, &sk->send_alloc);
	if (!test_bit(SOCK_USE_WRITE_QUEUE, &sk->flags))
		sk->write_space(sk);
	sock_put(sk);
}
EXPORT_SYMBOL(sock_wfree);

void sock_own_wbuf(struct skbuff *skb, struct sock *sk)
{
	sock_hold(sk);
	skb->sk = sk;
	skb->destructor = sock_wfree;
	atomic_add((int)skb->true_size, &sk->send_alloc);
}
EXPORT_SYMBOL(sock_own_wbuf);

struct skbuff *sock_wmalloc(struct sock *sk, unsigned long size, int force, gfp_t flags)
{
	if (!force && atomic_read(&sk->send_alloc) >= sk->send_buf)
		return nullptr;
	struct skbuff *skb = skb_new((unsigned int)size, flags);
	if (skb)
		sock_own_wbuf(skb, sk);
	return skb;
}
EXPORT_SYMBOL(sock_wmalloc);

struct skbuff *sock_recv_buffer_alloc(struct sock *sk, unsigned long size, int force, gfp_t flags)
{
	if (!force && atomic_read(&sk->recv_alloc) >= sk->recv_buf)
		return nullptr;
	struct skbuff *skb = skb_new((unsigned int)size, flags);
	if (skb)
		sock_own_rbuf(skb, sk);
	return skb;
}
EXPORT_SYMBOL(sock_recv_buffer_alloc);

void *sock_kmalloc(struct sock *sk, int size, gfp_t flags)
{
	// The unsigned comparison turns a negative size into a huge one and refuses it; it also bounds
	// size before the addition that follows.
	if ((unsigned int)size > (unsigned int)sysctl_optmem_max ||
	    atomic_read(&sk->opt_alloc) + size >= sysctl_optmem_max)
		return nullptr;
	// Charged before kmalloc, which may sleep, so that other callers meanwhile see the memory as
	// taken; a failed allocation takes the charge back.
	atomic_add(size, &sk->opt_alloc);
	void *mem = kmalloc((size_t)size, flags);
	if (!mem)
		atomic_sub(size, &sk->opt_alloc);
	return mem;
}
EXPORT_SYMBOL(sock_kmalloc);

void sock_kfree_s(struct sock *sk, void *mem, int size)
{
	kfree(mem);
	atomic_sub(size, &sk->opt_alloc);
}
EXPORT_SYMBOL(sock_kfree_s);

struct skbuff *sock_alloc_send_skb(struct sock *sk, unsigned long size, int noblock, int *errcode)
{
	gfp_t gfp = sk->alloc_flags;
	if (gfp & __GFP_WAIT)
		gfp |= __GFP_REPEAT;
	long timeo = noblock ? 0 : sk->send_timeout;
	for (;;) {
		if (int err = sock_error(sk); err) {
			*errcode = err;
			return nullptr;
		}
		if (sk->shutdown & SEND_SHUTDOWN) {
			*errcode = -EPIPE;
			return nullptr;
		}
		if (atomic_read(&sk->send_alloc) < sk->send_buf) {
			struct skbuff *skb = skb_new((unsigned int)size, gfp);
			if (!skb) {
				*errcode = -ENOBUFS;
				return nullptr;
			}
			sock_own_wbuf(skb, sk);
			return skb;
		}
		set_bit(SOCK_ASYNC_NOSPACE, &sk->socket->flags);
		set_bit(SOCK_NOSPACE, &sk->socket->flags);
		if (!timeo) {
			*errcode = -EAGAIN;
			return nullptr;
		}
		if (signal_pending(current)) {
			*errcode = sock_intr_errno(timeo);
			return nullptr;
		}
		timeo = sock_wait_for_wmem(sk, timeo);
	}
}
EXPORT_SYMBOL(sock_alloc_send_skb);

int sock_queue_rcv_skb(struct sock *sk, struct skbuff *skb)
{
	if ((unsigned int)atomic_read(&sk->recv_alloc) + skb->true_size >= (unsigned int)sk->recv_buf)
		return -ENOMEM;
	if (int err = sk_filter(sk, skb); err)
		return err;
	if (sk_accounts(sk) && (int)skb->true_size > sk->prepaid &&
	    !__sk_mem_schedule(sk, (int)skb->true_size, SK_MEM_RECV))
		return -ENOBUFS;
	skb->dev = nullptr;
	sock_own_rbuf(skb, sk);
	// Read before queueing: once on the queue the packet may be received and freed by another CPU.
	int len = (int)skb->len;
	skb_queue_tail(&sk->recv_queue, skb);
	if (!test_bit(SOCK_DEAD, &sk->flags))
		sk->data_ready(sk, len);
	return 0;
}
EXPORT_SYMBOL(sock_queue_rcv_skb);

EXTERN_C_END
