// Protocol-side sockets: allocation, reference counts, send-buffer
// accounting, the default wake-ups and the level-1 options.
#include <quarn/sock.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fcntl.h>
#include <quarn/capability.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/poll.h>
#include <net/net_namespace.h>

EXTERN_C_BEGIN

int transport_protocol_register(struct transport_protocol *prot)
{
	prot->slab = kmem_cache_create(prot->name, prot->obj_size, 0, SLAB_HWCACHE_ALIGN, nullptr);
	return prot->slab ? 0 : -ENOBUFS;
}
EXPORT_SYMBOL(transport_protocol_register);

struct sock *sk_alloc(struct net_namespace *net, int family, gfp_t gfp, struct transport_protocol *prot)
{
	struct sock *sk = (struct sock *)kmem_cache_zalloc(prot->slab, gfp);
	if (!sk)
		return nullptr;
	sk->family = (u16)family;
	sk->prot = prot;
	atomic_inc(&net->count);
	sk->net = net;
	atomic_set(&sk->refcnt, 1);
	atomic_inc(&prot->inuse);
	return sk;
}
EXPORT_SYMBOL(sk_alloc);

void sock_hold(struct sock *sk) { atomic_inc(&sk->refcnt); }
EXPORT_SYMBOL(sock_hold);

void sock_put(struct sock *sk)
{
	if (!atomic_dec_and_test(&sk->refcnt))
		return;
	if (sk->destruct)
		sk->destruct(sk);
	skb_queue_purge(&sk->recv_queue);
	if (atomic_read(&sk->send_alloc))
		printk(KERN_DEBUG "sock_put: freeing a socket with %d send bytes charged\n",
		       atomic_read(&sk->send_alloc));
	put_net(sk->net);
	atomic_dec(&sk->prot->inuse);
	kmem_cache_free(sk->prot->slab, sk);
}
EXPORT_SYMBOL(sock_put);

void sock_def_wakeup(struct sock *sk)
{
	read_lock_guard<irq_mode::unchanged> g(sk->callback_lock);
	if (sk->sleep && waitqueue_active(sk->sleep))
		wake_up_interruptible_all(sk->sleep);
}
EXPORT_SYMBOL(sock_def_wakeup);

static void sock_def_readable(struct sock *sk, int bytes)
{
	read_lock_guard<irq_mode::unchanged> g(sk->callback_lock);
	if (sk->sleep && waitqueue_active(sk->sleep))
		wake_up_interruptible_sync(sk->sleep);
	if (sk->socket)
		sock_wake_async(sk->socket, 1, POLL_IN);
}

static void sock_def_write_space(struct sock *sk)
{
	read_lock_guard<irq_mode::unchanged> g(sk->callback_lock);
	if (atomic_read(&sk->send_alloc) * 2 > sk->send_buf)
		return;
	if (sk->sleep && waitqueue_active(sk->sleep))
		wake_up_interruptible_sync(sk->sleep);
	if (sk->socket)
		sock_wake_async(sk->socket, 2, POLL_OUT);
}

void sk_wake_async(struct sock *sk, int how, int band)
{
	read_lock_guard<irq_mode::unchanged> g(sk->callback_lock);
	if (sk->socket)
		sock_wake_async(sk->socket, how, band);
}
EXPORT_SYMBOL(sk_wake_async);

void sock_init_data(struct socket *sock, struct sock *sk)
{
	rwlock_init(&sk->callback_lock.raw);
	skb_queue_init(&sk->recv_queue);
	sk->send_buf = SK_WMEM_DEFAULT;
	sk->recv_buf = SK_RMEM_DEFAULT;
	sk->state = 7;
	sk->recv_lowat = 1;
	sk->recv_timeout = sk->send_timeout = MAX_SCHEDULE_TIMEOUT;
	sk->state_change = sock_def_wakeup;
	sk->data_ready = sock_def_readable;
	sk->write_space = sock_def_write_space;
	sk->error_report = sock_def_wakeup;
	sk->peer_cred = {0xffffffffu, 0xffffffffu, 0xffffffffu};
	if (sock) {
		sk->type = sock->type;
		sk->sleep = &sock->wait;
		sock->sk = sk;
	}
	sk->socket = sock;
}
EXPORT_SYMBOL(sock_init_data);

// The socket goes away from under its sock: wake-ups must stop reaching it.
void sock_orphan(struct sock *sk)
{
	write_lock_guard<irq_mode::save> g(sk->callback_lock);
	__set_bit(SOCK_DEAD, &sk->flags);
	sk->socket = nullptr;
	sk->sleep = nullptr;
}
EXPORT_SYMBOL(sock_orphan);

void sock_graft(struct sock *sk, struct socket *parent)
{
	write_lock_guard<irq_mode::save> g(sk->callback_lock);
	sk->sleep = &parent->wait;
	parent->sk = sk;
	sk->socket = parent;
}
EXPORT_SYMBOL(sock_graft);

void sock_wfree(struct skbuff *skb)
{
	struct sock *sk = skb->sk;
	atomic_sub((int)skb->true_size, &sk->send_alloc);
	if (!test_bit(SOCK_DEAD, &sk->flags))
		sk->write_space(sk);
	sock_put(sk);
}
EXPORT_SYMBOL(sock_wfree);

void skb_set_owner_w(struct skbuff *skb, struct sock *sk)
{
	sock_hold(sk);
	skb->sk = sk;
	skb->destructor = sock_wfree;
	atomic_add((int)skb->true_size, &sk->send_alloc);
}
EXPORT_SYMBOL(skb_set_owner_w);

long sock_sndtimeo(const struct sock *sk, bool noblock) { return noblock ? 0 : sk->send_timeout; }
EXPORT_SYMBOL(sock_sndtimeo);
long sock_rcvtimeo(const struct sock *sk, bool noblock) { return noblock ? 0 : sk->recv_timeout; }
EXPORT_SYMBOL(sock_rcvtimeo);

// A signal ends a wait: restart it when it had no time limit.
int sock_intr_errno(long timeo) { return timeo == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR; }
EXPORT_SYMBOL(sock_intr_errno);

int sock_error(struct sock *sk)
{
	int err = __atomic_exchange_n(&sk->err, 0, __ATOMIC_SEQ_CST);
	return -err;
}
EXPORT_SYMBOL(sock_error);

// Waits for send room; 0 with a timeout left, else the error.
static long sock_wait_for_wmem(struct sock *sk, long timeo)
{
	wait_queue_t wait;
	init_waitqueue_entry(&wait, current);
	set_bit(SOCK_NOSPACE, &sk->socket->flags);
	for (;;) {
		prepare_to_wait(sk->sleep, &wait, TASK_INTERRUPTIBLE);
		if (atomic_read(&sk->send_alloc) < sk->send_buf || sk->err || (sk->shutdown & SEND_SHUTDOWN) ||
		    !timeo || signal_pending(current))
			break;
		timeo = schedule_timeout(timeo);
	}
	finish_wait(sk->sleep, &wait);
	return timeo;
}

struct skbuff *sock_alloc_send_skb(struct sock *sk, unsigned long size, int noblock, int *errcode)
{
	long timeo = sock_sndtimeo(sk, noblock);
	for (;;) {
		int err = sock_error(sk);
		if (err) {
			*errcode = err;
			return nullptr;
		}
		if (sk->shutdown & SEND_SHUTDOWN) {
			*errcode = -EPIPE;
			return nullptr;
		}
		if (atomic_read(&sk->send_alloc) < sk->send_buf) {
			struct skbuff *skb = skb_new((unsigned int)size, GFP_KERNEL);
			if (!skb) {
				*errcode = -ENOBUFS;
				return nullptr;
			}
			skb_set_owner_w(skb, sk);
			return skb;
		}
		set_bit(SOCK_ASYNC_NOSPACE, &sk->socket->flags);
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

EXTERN_C_END
