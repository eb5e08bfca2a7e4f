// Taking buffers off a socket's receive queue, waiting when it is empty.
#include <quarn/sock.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/sched.h>
#include <quarn/signal.h>

namespace {

// 0 to look again, else the error that ends the receive.
int wait_for_packet(struct sock *sk, long *timeo)
{
	wait_queue_t wait;
	init_waitqueue_entry(&wait, current);
	prepare_to_wait_exclusive(sk->sleep, &wait, TASK_INTERRUPTIBLE);
	int err = 0;
	if (!skb_queue_empty(&sk->recv_queue) || sk->err || (sk->shutdown & RCV_SHUTDOWN))
		goto out;
	if (signal_pending(current)) {
		err = sock_intr_errno(*timeo);
		goto out;
	}
	*timeo = schedule_timeout(*timeo);
out:
	finish_wait(sk->sleep, &wait);
	return err;
}

} // namespace

EXTERN_C_BEGIN

struct skbuff *skb_recv_datagram(struct sock *sk, unsigned int flags, int noblock, int *errp)
{
	long timeo = sock_rcvtimeo(sk, noblock);
	for (;;) {
		if (int err = sock_error(sk); err) {
			*errp = err;
			return nullptr;
		}
		struct skbuff *skb;
		if (flags & MSG_PEEK) {
			irqsave_guard g(sk->recv_queue.lock);
			skb = sk->recv_queue.next;
			if (skb == (struct skbuff *)&sk->recv_queue)
				skb = nullptr;
			else
				atomic_inc(&skb->users);
		} else {
			skb = skb_dequeue(&sk->recv_queue);
		}
		if (skb)
			return skb;
		if (sk->shutdown & RCV_SHUTDOWN) {
			*errp = 0;
			return nullptr;
		}
		if (!timeo) {
			*errp = -EAGAIN;
			return nullptr;
		}
		if (int err = wait_for_packet(sk, &timeo); err) {
			*errp = err;
			return nullptr;
		}
	}
}
EXPORT_SYMBOL(skb_recv_datagram);

EXTERN_C_END
