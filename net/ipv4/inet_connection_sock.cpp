// Connection sockets: local ports for bind and listen with the conflict
// rule, entering and leaving the listening state, accept, the SYN table
// and its pruner, children and the connection timers.
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_port_range.h>
#include <net/inet_sock.h>
#include <net/inet6_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include <quarn/bitops.h>
#include <quarn/bottom_half.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include <quarn/random.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/slab.h>
#include <quarn/socket_abi.h>
#include <quarn/vmalloc.h>
#include <quarn/wait.h>

#define O_NONBLOCK_FLAG 04000

// Converts between host and network order on a little-endian machine; swapping twice restores the
// value.
static inline u16 net16(u16 v) { return __builtin_bswap16(v); }

extern "C" {

// Caps the backlog used for sizing the SYN table. At 256, inet_csk_listen_start makes at most 512
// slots.
int sysctl_max_syn_backlog = 256;
// Used by the pruner when the socket sets no retry limit of its own.
int sysctl_tcp_synack_retries = 5;
const char inet_csk_timer_bug_msg[] = "inet_csk BUG: unknown timer value\n";
EXPORT_SYMBOL(inet_csk_timer_bug_msg);

static bool sk_ipv6_only(const struct sock *sk)
{
	// Time-wait entries share the owner lists but are a different structure, so the state has to
	// be tested before the entry is read as a full socket. sk_bound_addr does the same.
	if (sk->state == TCP_TIME_WAIT)
		return ((const struct inet_timewait_sock *)sk)->tw_ipv6only;
	const struct ipv6_part *np = inet_sk(sk)->ipv6;
	return sk->family == AF_INET6 && np && np->ipv6only;
}

static u32 sk_bound_addr(const struct sock *sk)
{
	if (sk->state == TCP_TIME_WAIT)
		return ((const struct inet_timewait_sock *)sk)->tw_bound_addr;
	return inet_sk(sk)->bound_addr;
}

// Returns 1 when another owner of the port clashes with sk. Two sockets can share it if they are
// bound to different devices, if both allow reuse and the other is not listening, or if their
// addresses differ. An unset address matches every address.
int inet_csk_bind_conflict(const struct sock *sk, const struct bind_bucket *tb)
{
	u32 addr = inet_sk(sk)->bound_addr;
	const struct hlist_node *node;
	for (node = tb->owners.first; node; node = node->next) {
		const struct sock *sk2 = hlist_entry(node, struct sock, bind_link);
		// Skipping sk itself lets a bound socket pass this test again when it starts to listen. An
		// IPv6-only owner takes no IPv4 traffic and cannot clash.
		if (sk2 == sk || sk_ipv6_only(sk2))
			continue;
		if (sk->bound_ifindex && sk2->bound_ifindex && sk->bound_ifindex != sk2->bound_ifindex)
			continue;
		if (sk->reuse && sk2->reuse && sk2->state != TCP_LISTEN)
			continue;
		u32 addr2 = sk_bound_addr(sk2);
		if (!addr || !addr2 || addr == addr2)
			return 1;
	}
	return 0;
}
EXPORT_SYMBOL(inet_csk_bind_conflict);

// The caller holds the chain's lock. The chain is shared by ports that hash alike, and equal ports
// in different namespaces have separate buckets, so both fields are compared.
static struct bind_bucket *find_bucket(struct bind_hash_head *head, const struct net_namespace *net, u16 port)
{
	struct bind_bucket *tb;
	struct hlist_node *node;
	hlist_for_each_entry(tb, node, &head->chain, link)
		if (tb->net == net && tb->port == port)
			return tb;
	return nullptr;
}

// Binds sk to snum, or to a free port of the local range when snum is 0. Returns 0 on success and
// 1 on failure. The chain lock is held from the lookup until the socket is an owner, so two
// binders cannot both take the port.
int inet_csk_get_port(struct sock *sk, unsigned short snum)
{
	struct inet_hash_tables *h = (struct inet_hash_tables *)sk->prot->hashinfo;
	struct bind_hash_head *head = nullptr;
	struct bind_bucket *tb = nullptr;
	local_bh_disable();
	if (!snum) {
		int low, high;
		inet_get_local_port_range(&low, &high);
		int remaining = high - low + 1;
		// The search starts at a random port and wraps from high to low, trying each port of the
		// range once. With the range 32768 to 61000, the port after 61000 is 32768.
		int rover = (int)(random32() % (u32)remaining) + low;
		for (int n = 0; n < remaining; n++, rover = rover >= high ? low : rover + 1) {
			head = &h->bhash[inet_bhashfn(sk->net, (u16)rover, h->bhash_count)];
			_spin_lock(&head->lock.raw);
			// The automatic choice takes only ports that have no bucket at all; shared use needs
			// an explicit port.
			if (!find_bucket(head, sk->net, (u16)rover)) {
				snum = (u16)rover;
				break;
			}
			_spin_unlock(&head->lock.raw);
		}
		if (!snum) {
			local_bh_enable();
			return 1;
		}
		// the head stays locked: the port has no bucket yet
	} else {
		head = &h->bhash[inet_bhashfn(sk->net, snum, h->bhash_count)];
		_spin_lock(&head->lock.raw);
		tb = find_bucket(head, sk->net, snum);
	}
	int ret = 1;
	if (tb && !hlist_empty(&tb->owners)) {
		// A positive reuse_state says that every owner allows reuse and none was listening when
		// recorded, so the walk over the owners can be skipped.
		if (tb->reuse_state > 0 && sk->reuse && sk->state != TCP_LISTEN)
			goto success;
		if (inet_csk(sk)->af_ops->bind_conflict(sk, tb))
			goto fail;
	}
	if (!tb) {
		tb = bind_bucket_create(h->bind_bucket_cache, sk->net, head, snum);
		if (!tb)
			goto fail;
	}
	// The first owner sets the shortcut flag. A later owner can clear it but not set it again,
	// because the earlier owners are not re-examined.
	if (hlist_empty(&tb->owners))
		tb->reuse_state = sk->reuse && sk->state != TCP_LISTEN ? 1 : 0;
	else if (tb->reuse_state && (!sk->reuse || sk->state == TCP_LISTEN))
		tb->reuse_state = 0;
success:
	// On listen after bind the socket already owns the bucket and must not be added twice.
	if (!inet_csk(sk)->bind_bucket)
		bind_bucket_add_owner(sk, tb, snum);
	WARN_ON(inet_csk(sk)->bind_bucket != tb);
	ret = 0;
fail:
	_spin_unlock(&head->lock.raw);
	local_bh_enable();
	return ret;
}
EXPORT_SYMBOL(inet_csk_get_port);

// entries must be a power of two, because inet_synq_hash masks with table_size - 1. Returns
// -ENOMEM without touching the queue when the table cannot be had.
int reqsk_listen_queue_alloc(struct listener_queue *queue, unsigned int entries)
{
	size_t size = sizeof(struct syn_queue) + entries * sizeof(struct request_sock *);
	struct syn_queue *q;
	// Tables above 4096 bytes come from vmalloc and need clearing by hand. With 8-byte pointers,
	// 512 slots alone fill 4096 bytes, so the header pushes that table over. reqsk_table_free
	// repeats this test to pick the matching free, so the two must change together.
	if (size > 4096) {
		q = (struct syn_queue *)vmalloc(size);
		if (q)
			__builtin_memset(q, 0, size);
	} else {
		q = (struct syn_queue *)kzalloc(size, GFP_KERNEL);
	}
	if (!q)
		return -ENOMEM;
	q->table_size = entries;
	// The smallest power of two, at least 8, that covers the table: 512 entries give 9. The pruner
	// takes half of it as its pressure mark.
	for (q->max_len_log = 3; (1u << q->max_len_log) < entries; q->max_len_log++)
		;
	get_random_bytes(&q->hash_key, sizeof(q->hash_key));
	rwlock_init(&queue->syn_wait_lock.raw);
	queue->accept_head = queue->accept_tail = nullptr;
	unsigned long flags;
	write_lock_irqsave(&queue->syn_wait_lock, flags);
	queue->syn_queue = q;
	write_unlock_irqrestore(&queue->syn_wait_lock, flags);
	return 0;
}

static void reqsk_table_free(struct syn_queue *q)
{
	if (sizeof(struct syn_queue) + q->table_size * sizeof(struct request_sock *) > 4096)
		vfree(q);
	else
		kfree(q);
}

static void reqsk_free(struct request_sock *req)
{
	if (req->ops->destructor)
		req->ops->destructor(req);
	kmem_cache_free(req->ops->slab, req);
}

void reqsk_listen_queue_destroy(struct listener_queue *queue)
{
	unsigned long flags;
	write_lock_irqsave(&queue->syn_wait_lock, flags);
	struct syn_queue *q = queue->syn_queue;
	// The table is detached under the lock before it is emptied, so later lookups through the
	// queue find null instead of memory being freed.
	queue->syn_queue = nullptr;
	write_unlock_irqrestore(&queue->syn_wait_lock, flags);
	if (!q)
		return;
	// pending lets the scan stop as soon as the last request is gone, without visiting the
	// remaining slots.
	for (u32 i = 0; q->pending && i < q->table_size; i++) {
		while (struct request_sock *req = q->table[i]) {
			q->table[i] = req->next;
			q->pending--;
			reqsk_free(req);
		}
	}
	WARN_ON(q->pending != 0);
	reqsk_table_free(q);
}

// Moves a socket into the listening state, or returns it to TCP_CLOSE with the SYN table freed
// when its port cannot be used.
int inet_csk_listen_start(struct sock *sk, int backlog)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	int n = backlog < sysctl_max_syn_backlog ? backlog : sysctl_max_syn_backlog;
	if (n < 8)
		n = 8;
	// Picks the power of two above n: a backlog of 5 is raised to 8 and gives 16 slots, and 128
	// gives 256.
	unsigned int entries = 1;
	while (entries <= (unsigned int)n)
		entries <<= 1;
	if (reqsk_listen_queue_alloc(&icsk->accept_queue, entries) < 0)
		return -ENOMEM;
	sk->max_ack_backlog = 0;
	inet_csk_ack_backlog(sk) = 0;
	__builtin_memset(&icsk->ack_state, 0, sizeof(icsk->ack_state));
	// The state is set before get_port because the conflict rule is stricter for listeners. The
	// socket is hashed only after that check succeeds, so incoming packets do not find it earlier.
	sk->state = TCP_LISTEN;
	if (!sk->prot->get_port(sk, inet_sk(sk)->local_port)) {
		inet_sk(sk)->source_port = net16(inet_sk(sk)->local_port);
		sk->route = nullptr;
		sk->prot->hash(sk);
		return 0;
	}
	sk->state = TCP_CLOSE;
	reqsk_listen_queue_destroy(&icsk->accept_queue);
	return -EADDRINUSE;
}
EXPORT_SYMBOL(inet_csk_listen_start);

// Ends listening: the pruning timer goes first, then the half-open requests, then the finished
// connections that nobody accepted.
void inet_csk_listen_stop(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	inet_csk_delete_keepalive_timer(sk);
	// The accept list is taken off the queue first, because its children need a full shutdown and
	// not just the freeing of a request.
	struct request_sock *acc_req = icsk->accept_queue.accept_head;
	icsk->accept_queue.accept_head = icsk->accept_queue.accept_tail = nullptr;
	reqsk_listen_queue_destroy(&icsk->accept_queue);
	while (struct request_sock *req = acc_req) {
		struct sock *child = req->child;
		acc_req = req->next;
		local_bh_disable();
		bh_lock_sock(child);
		WARN_ON(sock_owned_by_user(child));
		// inet_csk_destroy_sock drops a reference, so this extra one keeps the child valid until
		// it has been unlocked.
		sock_hold(child);
		sk->prot->disconnect(child, O_NONBLOCK_FLAG);
		sock_orphan(child);
		// Balances the decrement in inet_csk_destroy_sock.
		atomic_inc(sk->prot->orphan_count);
		inet_csk_destroy_sock(child);
		bh_unlock_sock(child);
		local_bh_enable();
		sock_put(child);
		inet_csk_ack_backlog(sk)--;
		kmem_cache_free(req->ops->slab, req);
	}
	WARN_ON(inet_csk_ack_backlog(sk));
}
EXPORT_SYMBOL(inet_csk_listen_stop);

// 0 once the accept list has an entry, else the error that ended the wait.
static int inet_csk_wait_for_connect(struct sock *sk, long timeo)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	DEFINE_WAIT(wait);
	int err;
	for (;;) {
		// Queued before the socket lock is released, so a connection arriving in between still
		// wakes this task. An exclusive wait avoids waking all the accepting tasks for one
		// connection.
		prepare_to_wait_exclusive(sk->sleep, &wait, TASK_INTERRUPTIBLE);
		release_sock(sk);
		if (!icsk->accept_queue.accept_head)
			timeo = schedule_timeout(timeo);
		// Anything may have changed while the lock was free. The checks run in order of priority:
		// a ready connection wins over a closed listener, then a signal, then the timeout.
		lock_sock(sk);
		err = 0;
		if (icsk->accept_queue.accept_head)
			break;
		err = -EINVAL;
		if (sk->state != TCP_LISTEN)
			break;
		err = sock_intr_errno(timeo);
		if (signal_pending(current))
			break;
		err = -EAGAIN;
		if (!timeo)
			break;
	}
	finish_wait(sk->sleep, &wait);
	return err;
}

// Takes the oldest finished connection, waiting if the socket's timeout allows. err is written
// only on failure, when null is returned.
struct sock *inet_csk_accept(struct sock *sk, int flags, int *err)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct sock *newsk = nullptr;
	int error;
	lock_sock(sk);
	error = -EINVAL;
	if (sk->state != TCP_LISTEN)
		goto out;
	if (!icsk->accept_queue.accept_head) {
		long timeo = sock_rcvtimeo(sk, flags & O_NONBLOCK_FLAG);
		error = -EAGAIN;
		if (!timeo)
			goto out;
		error = inet_csk_wait_for_connect(sk, timeo);
		if (error)
			goto out;
	}
	{
		struct request_sock *req = icsk->accept_queue.accept_head;
		WARN_ON(!req);
		icsk->accept_queue.accept_head = req->next;
		// An emptied list must lose its tail as well, or the next entry would be linked behind a
		// freed request.
		if (!icsk->accept_queue.accept_head)
			icsk->accept_queue.accept_tail = nullptr;
		inet_csk_ack_backlog(sk)--;
		newsk = req->child;
		WARN_ON(!newsk);
		kmem_cache_free(req->ops->slab, req);
		WARN_ON(newsk && newsk->state == TCP_SYN_RECV);
	}
	release_sock(sk);
	return newsk;
out:
	release_sock(sk);
	*err = error;
	return nullptr;
}
EXPORT_SYMBOL(inet_csk_accept);

// The random key of the table makes chain positions differ between listeners. The mask keeps the
// result in range only for power-of-two sizes.
static u32 inet_synq_hash(u32 raddr, u16 rport, u32 rnd, u32 synq_hsize)
{
	return jhash_2words(raddr, (u32)rport, rnd) & (synq_hsize - 1);
}

void inet_csk_reqsk_queue_hash_add(struct sock *sk, struct request_sock *req, unsigned long timeout)
{
	struct listener_queue *queue = &inet_csk(sk)->accept_queue;
	struct syn_queue *q = queue->syn_queue;
	u32 h = inet_synq_hash(inet_rsk(req)->remote_addr, inet_rsk(req)->remote_port, q->hash_key, q->table_size);
	// All fields are filled before the request is linked into the chain, where walkers can reach
	// it.
	req->expires = jiffies + timeout;
	req->retrans = 0;
	req->child = nullptr;
	{
		unsigned long flags;
		write_lock_irqsave(&queue->syn_wait_lock, flags);
		req->next = q->table[h];
		q->table[h] = req;
		write_unlock_irqrestore(&queue->syn_wait_lock, flags);
	}
	q->pending_young++;
	// The first pending request starts the pruning timer. After that inet_csk_reqsk_queue_prune
	// keeps it running while requests remain.
	if (q->pending++ == 0)
		inet_csk_reset_keepalive_timer(sk, timeout);
}
EXPORT_SYMBOL(inet_csk_reqsk_queue_hash_add);

// Finds the half-open request for an IPv4 peer, or null. On a match prevp receives the link that
// points to it, so the caller can unlink it without a second walk; otherwise prevp is not written.
struct request_sock *inet_csk_search_req(const struct sock *sk, struct request_sock ***prevp, u16 rport, u32 raddr,
					 u32 laddr)
{
	struct syn_queue *q = inet_csk_const(sk)->accept_queue.syn_queue;
	struct request_sock *req, **prev;
	for (prev = &q->table[inet_synq_hash(raddr, rport, q->hash_key, q->table_size)]; (req = *prev);
	     prev = &req->next) {
		const struct inet_request_sock *ireq = inet_rsk(req);
		if (ireq->remote_port == rport && ireq->remote_addr == raddr && ireq->local_addr == laddr &&
		    req->ops->family == AF_INET) {
			WARN_ON(req->child);
			*prevp = prev;
			break;
		}
	}
	return req;
}
EXPORT_SYMBOL(inet_csk_search_req);

// One timer step over part of the SYN table: expired requests get another SYN-ACK or are dropped.
// Successive calls go on from clock_hand, so the work is spread over many ticks.
void inet_csk_reqsk_queue_prune(struct sock *parent, unsigned long interval, unsigned long timeout,
				unsigned long max_rto)
{
	struct inet_connection_sock *icsk = inet_csk(parent);
	struct listener_queue *queue = &icsk->accept_queue;
	struct syn_queue *q = queue->syn_queue;
	int max_retries = icsk->syn_retries ? icsk->syn_retries : sysctl_tcp_synack_retries;
	int thresh = max_retries;
	if (!q || !q->pending)
		return;
	// Once the table is half full, old requests get fewer retries to make room for young ones.
	// With 100 pending, 30 young and a limit of 5, young goes 60, then 120, and the limit ends at
	// 4. It is not lowered below 2.
	if (q->pending >= (1 << (q->max_len_log - 1))) {
		int young = q->pending_young << 1;
		while (thresh > 2) {
			if (q->pending < young)
				break;
			thresh--;
			young <<= 1;
		}
	}
	if (queue->defer_accept)
		max_retries = queue->defer_accept;
	// The budget covers the table about twice per timeout. With a timeout of 15 intervals and 512
	// slots, 512 / 15 = 34, so 68 slots are visited. The guards avoid division by zero and an
	// empty step.
	unsigned long per = timeout / interval;
	u32 budget = 2 * (q->table_size / (per ? per : 1));
	if (!budget)
		budget = 1;
	u32 i = (u32)q->clock_hand;
	unsigned long now = jiffies;
	do {
		struct request_sock **reqp = &q->table[i];
		while (struct request_sock *req = *reqp) {
			// The signed difference keeps the comparison right when jiffies wraps around.
			if ((long)(now - req->expires) >= 0) {
				// A request whose peer has already acknowledged may use the larger limit, which
				// defer_accept can replace. A failed retransmission also leads to the drop below.
				if ((req->retrans < thresh || (inet_rsk(req)->acked && req->retrans < max_retries)) &&
				    !req->ops->rtx_syn_ack(parent, req)) {
					// A request is young until its first retransmission, so the young count falls
					// only then, or when a request is dropped before one.
					if (req->retrans++ == 0)
						q->pending_young--;
					// The wait doubles with each retry up to max_rto: a timeout of 3 seconds gives
					// 6, then 12.
					unsigned long t = timeout << req->retrans;
					req->expires = now + (t < max_rto ? t : max_rto);
					reqp = &req->next;
					continue;
				}
				{
					unsigned long flags;
					write_lock_irqsave(&queue->syn_wait_lock, flags);
					*reqp = req->next;
					write_unlock_irqrestore(&queue->syn_wait_lock, flags);
				}
				if (req->retrans == 0)
					q->pending_young--;
				q->pending--;
				reqsk_free(req);
				continue;
			}
			reqp = &req->next;
		}
		// Wraps from the last slot to the first, again relying on a power-of-two size.
		i = (i + 1) & (q->table_size - 1);
	} while (--budget > 0);
	q->clock_hand = (int)i;
	if (q->pending)
		inet_csk_reset_keepalive_timer(parent, interval);
}
EXPORT_SYMBOL(inet_csk_reqsk_queue_prune);

// Finds the route for answering a connection request. On success the caller receives the route's
// reference; on failure the no-route counter rises and null is returned.
struct dst *inet_csk_route_req(struct sock *sk, const struct request_sock *req)
{
	const struct inet_request_sock *ireq = inet_rsk((struct request_sock *)req);
	const struct ip_opts *opt = ireq->opt;
	struct flow_key key = {};
	key.oif = sk->bound_ifindex;
	key.mark = sk->mark;
	// With a source route the packet must first go to the first hop instead of the peer.
	key.dst = opt && opt->srr_at ? opt->first_hop : ireq->remote_addr;
	key.src = ireq->local_addr;
	key.tos = (inet_sk(sk)->tos & IPTOS_RT_MASK) | (test_bit(SOCK_LOCALROUTE, &sk->flags) ? RTO_ONLINK : 0);
	key.proto = sk->protocol;
	key.uli.ports.sport = inet_sk(sk)->source_port;
	key.uli.ports.dport = ireq->remote_port;
	struct rt_cache_entry *rt = nullptr;
	if (ip_route_output_flow(sk->net, &rt, &key, sk, 0) < 0)
		goto no_route;
	// a strict source route must reach its first hop directly
	if (opt && (opt->flags & IPOPT_F_STRICT) && rt->rt_dst != rt->rt_gateway) {
		ip_rt_put(rt);
		goto no_route;
	}
	return &rt->dst;
no_route:
	ip_inc_stats_bh(sk->net, IP_MIB_OUTNOROUTES);
	return nullptr;
}
EXPORT_SYMBOL(inet_csk_route_req);

// Makes the child socket for a request by copying the listener, then resets what must not be
// shared. Returns null when the copy fails.
struct sock *inet_csk_clone(struct sock *sk, const struct request_sock *req, gfp_t priority)
{
	struct sock *newsk = sk_clone(sk, priority);
	if (!newsk)
		return nullptr;
	struct inet_connection_sock *newicsk = inet_csk(newsk);
	newsk->state = TCP_SYN_RECV;
	// The copied pointer belongs to the listener; the child is not yet on the bucket's owner list.
	newicsk->bind_bucket = nullptr;
	inet_sk(newsk)->dest_port = inet_rsk((struct request_sock *)req)->remote_port;
	newsk->write_space = sk_stream_write_space;
	newicsk->retransmits = 0;
	newicsk->backoff = 0;
	newicsk->probes_out = 0;
	// Without this the child would point at the listener's SYN table and accept list.
	__builtin_memset(&newicsk->accept_queue, 0, sizeof(newicsk->accept_queue));
	security_inet_csk_clone(newsk, req);
	return newsk;
}
EXPORT_SYMBOL(inet_csk_clone);

// Final teardown of a socket that is closed, orphaned and unhashed. The caller must have counted
// it in orphan_count and should hold its own reference if it uses sk afterwards.
void inet_csk_destroy_sock(struct sock *sk)
{
	WARN_ON(sk->state != TCP_CLOSE);
	WARN_ON(!test_bit(SOCK_DEAD, &sk->flags));
	WARN_ON(!hlist_unhashed(&sk->hash_link));
	WARN_ON(inet_sk(sk)->local_port && !inet_csk(sk)->bind_bucket);
	sk->prot->destroy(sk);
	sk_stream_kill_queues(sk);
	atomic_dec(sk->prot->orphan_count);
	sock_put(sk);
}
EXPORT_SYMBOL(inet_csk_destroy_sock);

// Each timer gets the socket as its argument, and no event is marked as pending. The keepalive
// timer is the socket's general one, which on a listener also paces the SYN table pruning.
void inet_csk_init_xmit_timers(struct sock *sk, void (*retransmit_handler)(unsigned long),
			       void (*delack_handler)(unsigned long), void (*keepalive_handler)(unsigned long))
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	init_timer(&icsk->retransmit_timer);
	icsk->retransmit_timer.function = retransmit_handler;
	icsk->retransmit_timer.data = (unsigned long)sk;
	init_timer(&icsk->delack_timer);
	icsk->delack_timer.function = delack_handler;
	icsk->delack_timer.data = (unsigned long)sk;
	init_timer(&sk->timer);
	sk->timer.function = keepalive_handler;
	sk->timer.data = (unsigned long)sk;
	icsk->pending_timer = 0;
	icsk->ack_state.ack_pending = 0;
}
EXPORT_SYMBOL(inet_csk_init_xmit_timers);

void inet_csk_clear_xmit_timers(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	// The marks are cleared before the timers are stopped, so a handler reading them afterwards
	// sees no event due.
	icsk->pending_timer = 0;
	icsk->ack_state.ack_pending = 0;
	icsk->ack_state.ack_blocked = 0;
	sk_stop_timer(sk, &icsk->retransmit_timer);
	sk_stop_timer(sk, &icsk->delack_timer);
	sk_stop_timer(sk, &sk->timer);
}
EXPORT_SYMBOL(inet_csk_clear_xmit_timers);

void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long len)
{
	sk_reset_timer(sk, &sk->timer, jiffies + len);
}
EXPORT_SYMBOL(inet_csk_reset_keepalive_timer);

void inet_csk_delete_keepalive_timer(struct sock *sk) { sk_stop_timer(sk, &sk->timer); }
EXPORT_SYMBOL(inet_csk_delete_keepalive_timer);

// Writes the peer's port and address as stored, already in network order. The buffer needs at
// least 8 bytes, and anything beyond them is left unchanged.
void inet_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr)
{
	// family, port, address: the layout of an IPv4 socket address
	auto *b = (u8 *)uaddr;
	u16 family = AF_INET;
	__builtin_memcpy(b, &family, 2);
	__builtin_memcpy(b + 2, &inet_sk(sk)->dest_port, 2);
	__builtin_memcpy(b + 4, &inet_sk(sk)->dest_addr, 4);
}
EXPORT_SYMBOL(inet_csk_addr2sockaddr);

int inet_csk_compat_setsockopt(struct sock *sk, int level, int optname, user_in<char> optval, int optlen)
{
	const struct connection_af_ops *ops = inet_csk(sk)->af_ops;
	// An address family without a compat handler gets the ordinary one with the same arguments;
	// inet_csk_compat_getsockopt falls back likewise.
	if (ops->compat_setsockopt)
		return ops->compat_setsockopt(sk, level, optname, optval, optlen);
	return ops->setsockopt(sk, level, optname, optval, optlen);
}
EXPORT_SYMBOL(inet_csk_compat_setsockopt);

int inet_csk_compat_getsockopt(struct sock *sk, int level, int optname, user_inout<char> optval, user_inout<int> optlen)
{
	const struct connection_af_ops *ops = inet_csk(sk)->af_ops;
	if (ops->compat_getsockopt)
		return ops->compat_getsockopt(sk, level, optname, optval, optlen);
	return ops->getsockopt(sk, level, optname, optval, optlen);
}
EXPORT_SYMBOL(inet_csk_compat_getsockopt);

} // extern "C"
