// Protocol-side sockets: protocol registration, the life of a sock, the
// default wake-ups and the socket lock with its backlog.
#include <quarn/sock.h>
#include <quarn/kstrdup.h>
#include <net/request_sock.h>
#include <net/inet_timewait_sock.h>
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
#include <quarn/filter.h>
#include <quarn/module.h>
#include <quarn/security.h>
#include <quarn/timer.h>
#include <quarn/bottom_half.h>
#include <quarn/cpumask.h>
#include <quarn/init.h>
#include <quarn/panic.h>
#include <quarn/percpu.h>
#include <net/net_namespace.h>

namespace {

// In-use slots handed to protocols; the last one is shared once all are gone.
unsigned long proto_inuse_idx[PROTO_INUSE_NR / (8 * sizeof(unsigned long))];

// Runs under proto_list_lock, which protects the bitmap. The last index is handed out without
// setting its bit, so protocols that share it also share their counts.
unsigned int assign_proto_idx(struct transport_protocol *prot)
{
	for (unsigned int i = 0; i < PROTO_INUSE_NR - 1; i++) {
		if (!test_bit(i, proto_inuse_idx)) {
			__set_bit(i, proto_inuse_idx);
			return i;
		}
	}
	printk(KERN_ERR "PROTO_INUSE_NR exhausted\n");
	return PROTO_INUSE_NR - 1;
}

void release_proto_idx(struct transport_protocol *prot)
{
	// The shared last index may still serve other protocols and never had a bit to clear.
	if (prot->inuse_index != PROTO_INUSE_NR - 1)
		__clear_bit(prot->inuse_index, proto_inuse_idx);
}

void sock_lock_init(struct sock *sk)
{
	spin_lock_init(&sk->lock.slock.raw);
	sk->lock.owned = 0;
	init_waitqueue_head(&sk->lock.waiters);
}

// Allocates a zeroed sock, attaches its security state and pins the protocol's module. The labels
// undo these steps in reverse order, so a failure leaves nothing held.
struct sock *sk_prot_alloc(struct transport_protocol *prot, gfp_t gfp, int family)
{
	struct sock *sk = prot->slab ? (struct sock *)kmem_cache_zalloc(prot->slab, gfp)
				     : (struct sock *)kzalloc(prot->obj_size, gfp);
	if (!sk)
		return nullptr;
	if (security_sk_alloc(sk, family, gfp))
		goto out_free;
	if (prot->owner && !try_module_get(prot->owner))
		goto out_free_sec;
	return sk;
out_free_sec:
	security_sk_free(sk);
out_free:
	if (prot->slab)
		kmem_cache_free(prot->slab, sk);
	else
		kfree(sk);
	return nullptr;
}

void sk_prot_free(struct transport_protocol *prot, struct sock *sk)
{
	struct module *owner = prot->owner;
	security_sk_free(sk);
	if (prot->slab)
		kmem_cache_free(prot->slab, sk);
	else
		kfree(sk);
	// Comes last: once the module is released it may unload, and the protocol with its cache could
	// go with it.
	if (owner)
		module_put(owner);
}

int net_inuse_net_init(struct net_namespace *net)
{
	net->core.inuse = alloc_percpu(struct net_inuse);
	return net->core.inuse ? 0 : -ENOMEM;
}

void net_inuse_net_exit(struct net_namespace *net)
{
	free_percpu(net->core.inuse);
	net->core.inuse = nullptr;
}

struct pernet_ops net_inuse_ops = {.init = net_inuse_net_init, .exit = net_inuse_net_exit};

} // namespace

EXTERN_C_BEGIN

int sysctl_optmem_max = 20480;

void sock_prot_inuse_add(struct net_namespace *net, struct transport_protocol *prot, int delta)
{
	// Keeps the task on this CPU and holds off softirqs, either of which could otherwise upset the
	// plain += on the counter.
	local_bh_disable();
	per_cpu_ptr(net->core.inuse, smp_processor_id())->val[prot->inuse_index] += delta;
	local_bh_enable();
}
EXPORT_SYMBOL(sock_prot_inuse_add);

int sock_prot_inuse_get(struct net_namespace *net, struct transport_protocol *prot)
{
	int sum = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		sum += per_cpu_ptr(net->core.inuse, cpu)->val[prot->inuse_index];
	// One CPU's count can be negative: a socket added on CPU 0 and removed on CPU 1 leaves +1 and
	// -1, which sum to 0. Counters may change during the walk, so a passing negative total is
	// reported as 0.
	return sum < 0 ? 0 : sum;
}
EXPORT_SYMBOL(sock_prot_inuse_get);

LIST_HEAD(proto_list);
DEFINE_RWLOCK(proto_list_lock);

// The caches of a protocol's pending requests and time-wait sockets,
// named after it. Caches of one size may be merged, so each name is kept
// by its owner rather than asked of the cache.
static void drop_side_cache(struct kmem_cache **c, char **name)
{
	// The cache goes before the name it was created with. Either may be null after a registration
	// that failed halfway.
	if (*c)
		kmem_cache_destroy(*c);
	kfree(*name);
	*c = nullptr;
	*name = nullptr;
}

static void proto_drop_side_caches(struct transport_protocol *prot)
{
	if (auto *rsk = (struct request_kind_ops *)prot->request_ops)
		drop_side_cache(&rsk->slab, &rsk->slab_name);
	if (auto *tw = (struct timewait_sock_ops *)prot->timewait_ops)
		drop_side_cache(&tw->slab, &tw->slab_name);
}

// On failure the name may already be stored; proto_drop_side_caches frees it on the caller's error
// path.
static struct kmem_cache *proto_side_cache(char **name, const char *fmt, const char *proto, size_t size)
{
	*name = kasprintf(GFP_KERNEL, fmt, proto);
	if (!*name)
		return nullptr;
	return kmem_cache_create(*name, size, 0, SLAB_HWCACHE_ALIGN, nullptr);
}

// Creates the caches first and lists the protocol last, so a failed registration never shows up in
// proto_list. Without with_slab, socks come from kzalloc with obj_size bytes.
int proto_register(struct transport_protocol *prot, int with_slab)
{
	if (with_slab) {
		prot->slab = kmem_cache_create(prot->name, prot->obj_size, 0, SLAB_HWCACHE_ALIGN, nullptr);
		if (!prot->slab) {
			printk(KERN_CRIT "%s: Can't create sock SLAB cache!\n", prot->name);
			return -ENOBUFS;
		}
		if (auto *rsk = (struct request_kind_ops *)prot->request_ops) {
			rsk->slab = proto_side_cache(&rsk->slab_name, "request_sock_%s", prot->name, rsk->obj_size);
			if (!rsk->slab) {
				printk(KERN_CRIT "%s: Can't create request sock SLAB cache!\n", prot->name);
				goto out_free;
			}
		}
		if (auto *tw = (struct timewait_sock_ops *)prot->timewait_ops) {
			tw->slab = proto_side_cache(&tw->slab_name, "tw_sock_%s", prot->name, tw->obj_size);
			if (!tw->slab)
				goto out_free;
		}
	}
	{
		// Covers both the list and the index bitmap, so two registrations can't pick the same free
		// index.
		write_lock_guard<irq_mode::unchanged> g(proto_list_lock);
		list_add(&prot->node, &proto_list);
		prot->inuse_index = assign_proto_idx(prot);
	}
	return 0;
out_free:
	proto_drop_side_caches(prot);
	kmem_cache_destroy(prot->slab);
	prot->slab = nullptr;
	return -ENOBUFS;
}
EXPORT_SYMBOL(proto_register);

// All socks of the protocol must be gone by now, since its cache is destroyed here.
void proto_unregister(struct transport_protocol *prot)
{
	{
		write_lock_guard<irq_mode::unchanged> g(proto_list_lock);
		release_proto_idx(prot);
		list_del(&prot->node);
	}
	if (prot->slab) {
		kmem_cache_destroy(prot->slab);
		prot->slab = nullptr;
	}
	proto_drop_side_caches(prot);
}
EXPORT_SYMBOL(proto_unregister);

// Returns a sock with one reference, holding a count on the namespace that sk_free gives back.
// Queues, callbacks and buffer limits are left to sock_init_data.
struct sock *sk_alloc(struct net_namespace *net, int family, gfp_t gfp, struct transport_protocol *prot)
{
	struct sock *sk = sk_prot_alloc(prot, gfp, family);
	if (!sk)
		return nullptr;
	sk->family = (u16)family;
	sk->prot = sk->alloc_prot = prot;
	sock_lock_init(sk);
	atomic_inc(&net->count);
	sk->net = net;
	atomic_set(&sk->refcnt, 1);
	atomic_inc(&prot->inuse);
	return sk;
}
EXPORT_SYMBOL(sk_alloc);

// Final teardown, reached from sock_put when the last reference goes. destruct runs first, while
// the queues, filter and namespace are still in place.
void sk_free(struct sock *sk)
{
	if (sk->destruct)
		sk->destruct(sk);
	skb_queue_purge(&sk->recv_queue);
	skb_queue_purge(&sk->error_queue);
	if (struct attached_filter *filter = sk->filter) {
		sk->filter = nullptr;
		// Must precede the opt_alloc check below, or the filter's own charge would be reported as
		// a leak.
		sk_filter_uncharge(sk, filter);
	}
	if (test_bit(SOCK_TIMESTAMPING_ENABLED, &sk->flags)) {
		__clear_bit(SOCK_TIMESTAMPING_ENABLED, &sk->flags);
		net_disable_timestamp();
	}
	if (atomic_read(&sk->opt_alloc))
		printk(KERN_DEBUG "%s: optmem leakage (%d bytes) detected.\n", "sk_free", atomic_read(&sk->opt_alloc));
	if (atomic_read(&sk->send_alloc))
		printk(KERN_DEBUG "sk_free: freeing a socket with %d send bytes charged\n", atomic_read(&sk->send_alloc));
	put_net(sk->net);
	atomic_dec(&sk->prot->inuse);
	sk_prot_free(sk->alloc_prot, sk);
}
EXPORT_SYMBOL(sk_free);

void sock_hold(struct sock *sk) { atomic_inc(&sk->refcnt); }
EXPORT_SYMBOL(sock_hold);

void sock_put(struct sock *sk)
{
	// Only the caller that takes the count to zero frees the sock, so sk must not be touched after
	// giving up one's own reference.
	if (atomic_dec_and_test(&sk->refcnt))
		sk_free(sk);
}
EXPORT_SYMBOL(sock_put);

// Copies a sock into a new one for the same protocol, then resets what must not be shared: locks,
// queues, memory charges, route and the link to a socket. The clone is returned with its spinlock
// held, so the caller must call bh_unlock_sock on it.
struct sock *sk_clone(const struct sock *sk, gfp_t flags)
{
	struct sock *n = sk_prot_alloc(sk->prot, flags, sk->family);
	if (!n)
		return nullptr;
	// The copy overwrites this pointer with the parent's, so it is saved and put back; otherwise
	// both socks would free the same security state and the new one would leak.
	void *sec = n->security;
	memcpy((void *)n, (const void *)sk, sk->prot->obj_size);
	n->security = sec;
	security_sk_clone(sk, n);
	// The net pointer came with the copy, but the reference behind it did not.
	atomic_inc(&n->net->count);
	n->hash_link.pprev = nullptr;
	// The copied lock reflects the parent's state, perhaps owned with waiters queued, so it is
	// built afresh before being taken.
	sock_lock_init(n);
	bh_lock_sock(n);
	n->backlog.head = n->backlog.tail = nullptr;
	n->backlog.len = 0;
	atomic_set(&n->recv_alloc, 0);
	atomic_set(&n->send_alloc, 0);
	atomic_set(&n->opt_alloc, 0);
	skb_queue_init(&n->recv_queue);
	skb_queue_init(&n->send_queue);
	skb_queue_init(&n->async_wait_queue);
	skb_queue_init(&n->error_queue);
	rwlock_init(&n->route_lock.raw);
	rwlock_init(&n->callback_lock.raw);
	n->route = nullptr;
	n->send_queued = 0;
	n->prepaid = 0;
	n->send_head = nullptr;
	n->user_locks = (u8)(n->user_locks & ~SOCK_BINDPORT_LOCK);
	__clear_bit(SOCK_DONE, &n->flags);
	// The filter is shared with the parent, and sk_free will uncharge it once for each sock. The
	// charge follows the reset of opt_alloc, which would otherwise wipe it.
	if (n->filter)
		sk_filter_charge(n, n->filter);
	n->err = 0;
	n->priority = 0;
	// Two references, so it takes two sock_put calls to free the clone.
	atomic_set(&n->refcnt, 2);
	n->socket = nullptr;
	n->sleep = nullptr;
	atomic_inc(&n->prot->inuse);
	if (n->prot->sockets_allocated)
		atomic_inc(n->prot->sockets_allocated);
	return n;
}
EXPORT_SYMBOL(sk_clone);

// Unhashes before orphaning, so that lookups stop finding the sock first. Others may still hold
// references, so the final sock_put need not free it.
void sk_common_release(struct sock *sk)
{
	if (sk->prot->destroy)
		sk->prot->destroy(sk);
	if (sk->prot->unhash)
		sk->prot->unhash(sk);
	sock_orphan(sk);
	sock_put(sk);
}
EXPORT_SYMBOL(sk_common_release);

void sk_reset_timer(struct sock *sk, struct wheel_timer *timer, unsigned long expires)
{
	// mod_timer returns 0 when the timer was idle, and only then is a reference needed; a pending
	// timer already has one. The timer's handler must drop it after firing.
	if (!mod_timer(timer, expires))
		sock_hold(sk);
}
EXPORT_SYMBOL(sk_reset_timer);

void sk_stop_timer(struct sock *sk, struct wheel_timer *timer)
{
	// del_timer returns 0 if the timer has already fired; its reference then belongs to the
	// handler and must be left alone.
	if (timer_pending(timer) && del_timer(timer))
		atomic_dec(&sk->refcnt); // the timer's reference is never the last
}
EXPORT_SYMBOL(sk_stop_timer);

// The spinlock guards only the owned flag and the backlog. Ownership outlasts it, so the holder
// may sleep while softirqs queue packets instead of waiting.
void lock_sock_nested(struct sock *sk, int subclass)
{
	(void)subclass;
	might_sleep();
	spin_bh_guard g(sk->lock.slock);
	if (sk->lock.owned) {
		wait_queue_t wait;
		init_waitqueue_entry(&wait, current);
		for (;;) {
			// Queued before owned is tested, so a release between the test and schedule() still
			// wakes this task. Being exclusive, one wake-up doesn't rouse all the waiters.
			prepare_to_wait_exclusive(&sk->lock.waiters, &wait, TASK_UNINTERRUPTIBLE);
			if (!sk->lock.owned)
				break;
			_spin_unlock_bh(&sk->lock.slock.raw);
			schedule();
			// Taken again before the next test of owned, and because the guard will unlock it on
			// the way out.
			_spin_lock_bh(&sk->lock.slock.raw);
		}
		finish_wait(&sk->lock.waiters, &wait);
	}
	sk->lock.owned = 1;
}
EXPORT_SYMBOL(lock_sock_nested);

// Handles the packets that arrived while the socket was owned, then gives up ownership.
void release_sock(struct sock *sk)
{
	spin_bh_guard g(sk->lock.slock);
	// Packets can arrive while a batch is processed, so the head is tested again under the lock.
	// owned is cleared in the same locked stretch that found the backlog empty, so no packet is
	// left stranded.
	while (struct skbuff *skb = sk->backlog.head) {
		sk->backlog.head = sk->backlog.tail = nullptr;
		sk->backlog.len = 0;
		// Drops the spinlock but leaves bottom halves off, as backlog_rcv expects when called from
		// softirq. owned stays set, so new arrivals queue behind this batch and order is kept.
		_spin_unlock(&sk->lock.slock.raw);
		do {
			// Read first, since backlog_rcv takes over the packet and may free it.
			struct skbuff *next = skb->next;
			skb->next = nullptr;
			sk->backlog_rcv(sk, skb);
			cond_resched_softirq();
			skb = next;
		} while (skb);
		_spin_lock(&sk->lock.slock.raw);
	}
	sk->lock.owned = 0;
	if (waitqueue_active(&sk->lock.waiters))
		wake_up(&sk->lock.waiters);
}
EXPORT_SYMBOL(release_sock);

// The caller must hold the socket's spinlock, since release_sock detaches the whole list under it.
void sock_backlog_append(struct sock *sk, struct skbuff *skb)
{
	skb->next = nullptr;
	if (!sk->backlog.tail)
		sk->backlog.head = skb;
	else
		sk->backlog.tail->next = skb;
	sk->backlog.tail = skb;
	sk->backlog.len += (int)skb->true_size;
}
EXPORT_SYMBOL(sock_backlog_append);

// Consumes both the packet and the caller's reference on sk, whatever the outcome. A filtered or
// queued packet returns 0.
int sk_receive_skb(struct sock *sk, struct skbuff *skb, int nested)
{
	int rc = 0;
	if (sk_filter(sk, skb)) {
		kfree_skb(skb);
	} else {
		// The packet may sit in the backlog for a while, and no reference on the device is held
		// for it.
		skb->dev = nullptr;
		bh_lock_sock(sk);
		if (!sock_owned_by_user(sk))
			rc = sk->backlog_rcv(sk, skb);
		else
			sock_backlog_append(sk, skb);
		bh_unlock_sock(sk);
	}
	sock_put(sk);
	return rc;
}
EXPORT_SYMBOL(sk_receive_skb);

void sock_def_wakeup(struct sock *sk)
{
	// sock_orphan clears sleep and socket under the write side, so both stay valid while this is
	// held. The other default callbacks rely on the same rule.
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
	// Only a socket with async readers has a signal to send.
	if (sk->socket && sk->socket->async_list)
		sock_wake_async(sk->socket, 1, POLL_IN);
}

static void sock_def_error_report(struct sock *sk)
{
	read_lock_guard<irq_mode::unchanged> g(sk->callback_lock);
	if (sk->sleep && waitqueue_active(sk->sleep))
		wake_up_interruptible(sk->sleep);
	if (sk->socket)
		sock_wake_async(sk->socket, 0, POLL_ERR);
}

static void sock_def_destruct(struct sock *sk) { kfree(sk->proto_private); }

static void sock_def_write_space(struct sock *sk)
{
	read_lock_guard<irq_mode::unchanged> g(sk->callback_lock);
	// With a send_buf of 1000, 600 bytes in flight return here. At 500 sleepers are woken but no
	// signal goes out; at 499 both happen.
	if (atomic_read(&sk->send_alloc) * 2 > sk->send_buf)
		return;
	if (sk->sleep && waitqueue_active(sk->sleep))
		wake_up_interruptible_sync(sk->sleep);
	// The signal only once less than half the budget is in flight.
	if (atomic_read(&sk->send_alloc) < sk->send_buf / 2 && sk->socket && sk->socket->async_list)
		sock_wake_async(sk->socket, 2, POLL_OUT);
}

// Takes callback_lock itself, so it is for callers that don't hold it; the default callbacks do,
// and call sock_wake_async directly.
void sk_wake_async(struct sock *sk, int how, int band)
{
	read_lock_guard<irq_mode::unchanged> g(sk->callback_lock);
	if (sk->socket)
		sock_wake_async(sk->socket, how, band);
}
EXPORT_SYMBOL(sk_wake_async);

// Fills in the defaults after sk_alloc; a protocol replaces callbacks only after this call, or
// they would be overwritten. backlog_rcv is not among them and must be set by the protocol before
// packets arrive.
void sock_init_data(struct socket *sock, struct sock *sk)
{
	skb_queue_init(&sk->recv_queue);
	skb_queue_init(&sk->send_queue);
	skb_queue_init(&sk->error_queue);
	skb_queue_init(&sk->async_wait_queue);
	sk->send_head = nullptr;
	init_timer(&sk->timer);
	sk->alloc_flags = GFP_KERNEL;
	sk->recv_buf = sysctl_rmem_default;
	sk->send_buf = sysctl_wmem_default;
	sk->state = 7;
	sk->socket = sock;
	__set_bit(SOCK_ZAPPED, &sk->flags);
	if (sock) {
		sk->type = sock->type;
		sk->sleep = &sock->wait;
		sock->sk = sk;
	} else {
		// Without a socket there is no wait queue; the default callbacks test sleep and socket
		// before using them.
		sk->sleep = nullptr;
	}
	rwlock_init(&sk->route_lock.raw);
	rwlock_init(&sk->callback_lock.raw);
	sk->state_change = sock_def_wakeup;
	sk->data_ready = sock_def_readable;
	sk->write_space = sock_def_write_space;
	sk->error_report = sock_def_error_report;
	sk->destruct = sock_def_destruct;
	sk->send_page = nullptr;
	sk->send_page_off = 0;
	sk->peer_cred = {0, 0xffffffffu, 0xffffffffu};
	sk->write_pending = 0;
	sk->recv_lowat = 1;
	sk->recv_timeout = sk->send_timeout = MAX_SCHEDULE_TIMEOUT;
	sk->stamp = -1000000000ll;
	atomic_set(&sk->refcnt, 1);
	atomic_set(&sk->drops, 0);
}
EXPORT_SYMBOL(sock_init_data);

// The socket goes away from under its sock: wake-ups must stop reaching it.
void sock_orphan(struct sock *sk)
{
	// Waits for callbacks already running to finish, so none still uses the socket once this
	// returns.
	write_lock_guard<irq_mode::save> g(sk->callback_lock);
	__set_bit(SOCK_DEAD, &sk->flags);
	sk->socket = nullptr;
	sk->sleep = nullptr;
}
EXPORT_SYMBOL(sock_orphan);

// Attaches a sock to a socket, such as a clone that sk_clone left without one. sleep and socket
// change together under the lock, so callbacks never see just one of them.
void sock_graft(struct sock *sk, struct socket *parent)
{
	write_lock_guard<irq_mode::save> g(sk->callback_lock);
	sk->sleep = &parent->wait;
	parent->sk = sk;
	sk->socket = parent;
}
EXPORT_SYMBOL(sock_graft);

long sock_sndtimeo(const struct sock *sk, bool noblock) { return noblock ? 0 : sk->send_timeout; }
EXPORT_SYMBOL(sock_sndtimeo);
long sock_rcvtimeo(const struct sock *sk, bool noblock) { return noblock ? 0 : sk->recv_timeout; }
EXPORT_SYMBOL(sock_rcvtimeo);

// A signal ends a wait: restart it when it had no time limit.
int sock_intr_errno(long timeo) { return timeo == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR; }
EXPORT_SYMBOL(sock_intr_errno);

int sock_error(struct sock *sk)
{
	// Fetches and clears in one step, so an error is reported once even with two readers. A stored
	// 104 returns -104, and no error returns 0.
	int err = __atomic_exchange_n(&sk->err, 0, __ATOMIC_SEQ_CST);
	return -err;
}
EXPORT_SYMBOL(sock_error);


EXTERN_C_END

// Every namespace, the boot ones included, gets its in-use counters.
static int net_inuse_init(void)
{
	// sock_prot_inuse_add uses the counters without a null check, so booting on without them is
	// not an option.
	if (register_pernet_subsys(&net_inuse_ops))
		panic("Cannot initialize net inuse counters");
	return 0;
}
postcore_initcall(net_inuse_init);
