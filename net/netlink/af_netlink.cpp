// Netlink sockets (family 16): 32 protocols, each with port ids per
// namespace, multicast groups, unicast with the receiver's budget and
// blocking, broadcast with loss reporting, the request loop, dumps driven
// by the reader, and kernel sockets whose input function gets every
// message sent to them.
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <quarn/bitops.h>
#include <quarn/bottom_half.h>
#include <quarn/bug.h>
#include <quarn/capability.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/hardirq.h>
#include <quarn/init.h>
#include <quarn/mm.h>
#include <quarn/module.h>
#include <quarn/mutex.h>
#include <quarn/net.h>
#include <quarn/notifier.h>
#include <quarn/panic.h>
#include <quarn/poll.h>
#include <quarn/printk.h>
#include <quarn/proc_fs.h>
#include <quarn/random.h>
#include <quarn/jiffies.h>
#include <quarn/kmod.h>
#include <quarn/gfp.h>
#include <quarn/rcupdate.h>
#include <quarn/scm.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/seq_file.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/sock.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include "netlink_internal.h"

// Carries messages between sockets of one namespace, addressed by port id or multicast group. A
// send copies the user's bytes into a buffer, broadcasts it if a group is given, then looks up the
// unicast receiver: a kernel socket's input function runs at once in the sender's context, while a
// user socket gets the buffer queued and charged to its receive budget. Dumps are produced step by
// step as the reader drains its queue. The protocol table, port hashes and member lists share one
// lock, whose writers also wait until no table user is left.
extern "C" unsigned long num_physpages;

namespace {

constexpr u32 NETLINK_KERNEL_SOCKET = 0x1;
constexpr u32 NETLINK_RECV_PKTINFO = 0x2;
constexpr int NETLINK_CONNECTED = 1;
constexpr u32 ROVER_START = (u32)-4097;

struct netlink_endpoint {
	// Must stay the first member, because nl_ep casts a sock pointer straight to the endpoint.
	struct sock sk;
	// under nl_table_lock (written with it held for writing):
	u32 port_id;
	struct hlist_node port_node; // hashed while bound
	struct hlist_node member_node; // on member_list while joined_count > 0
	// The number of groups joined. netlink_release leaves it nonzero for a while after unlinking
	// the socket, because its later steps test it.
	u32 joined_count;
	// Bits that group_bits has room for. It can lag behind the protocol's group_count until
	// netlink_grow_groups runs, so walkers compare against it before they test a bit.
	u32 group_bit_count;
	unsigned long *group_bits;
	// the socket's own:
	u32 peer_port_id;
	// A group number counted from 1, not a mask; 0 means no group.
	u32 peer_group;
	u32 flags;
	int protocol;
	// Bit 0 is set by netlink_mark_overrun when a message was lost and cleared by rcv_wake once
	// the queue is empty. While it is set the socket counts as full whatever its budget says.
	unsigned long congestion_bits;
	struct wait_queue_head sender_wait;
	// Points at the mutex the protocol was registered with, or at own_dump_mutex when it was
	// registered without one.
	struct mutex *dump_mutex;
	struct mutex own_dump_mutex;
	struct netlink_dump_state *dump_state; // under *dump_mutex
	// Called by unicast_kernel; when it is null, a send to the kernel socket fails with
	// -ECONNREFUSED.
	void (*input_fn)(struct skbuff *skb);
	struct module *owner_module;
};

netlink_endpoint *nl_ep(struct sock *sk) { return (netlink_endpoint *)sk; }

// Ports of one protocol in every namespace: one bucket at first, doubled
// while buckets average more than one socket, reseeded when one bucket is
// long although the average is short.
struct port_hash {
	struct hlist_head *buckets;
	unsigned long next_rehash;
	// The bucket count minus one. The count is a power of two, so the mask selects a bucket, and
	// bucket_shift is the count's base-2 logarithm.
	u32 bucket_mask;
	u32 bucket_shift;
	u32 bound_count;
	u32 shift_limit;
	u32 seed;
};

struct nl_protocol {
	struct port_hash hash;
	struct hlist_head member_list;
	unsigned long *listener_bits; // read without the lock; replaced under RCU
	u32 unprivileged;
	u32 group_count;
	struct mutex *dump_mutex;
	struct module *owner_module;
	// Zero means the protocol is not registered: joining a group fails with -ENOENT, and creating
	// a socket first asks for the protocol's module.
	int kernel_socks;
};

struct nl_protocol *nl_table;

// Lookups read under it; walks that may sleep become table users instead,
// and writers wait until no user is left.
rwlock_t nl_table_lock = __RW_LOCK_UNLOCKED(nl_table_lock);
atomic_t nl_table_users = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(nl_table_wait);
u32 port_rover = ROVER_START; // under the write lock
ATOMIC_NOTIFIER_HEAD(netlink_chain);

// obj_size makes sk_alloc reserve room for a whole netlink_endpoint, on which the cast in nl_ep
// relies.
constinit struct transport_protocol netlink_proto = {.obj_size = sizeof(netlink_endpoint), .name = "NETLINK"};

// Holding the lock is not enough, since a table user may be walking a list without it. The lock is
// therefore dropped and retried until the user count is seen as zero while it is held. The wait
// can sleep, so callers need a context that allows it.
void netlink_table_write_lock()
{
	for (;;) {
		_write_lock_bh(&nl_table_lock);
		if (!atomic_read(&nl_table_users))
			return;
		_write_unlock_bh(&nl_table_lock);
		wait_event(nl_table_wait, !atomic_read(&nl_table_users));
	}
}

void netlink_table_write_unlock() { _write_unlock_bh(&nl_table_lock); }

// The count goes up under the read lock, so this cannot overlap a writer; until table_ungrab,
// writers back off and the caller may sleep during its walk. Taking the table's write lock in
// between would wait for the caller itself.
void table_grab()
{
	_read_lock_bh(&nl_table_lock);
	atomic_inc(&nl_table_users);
	_read_unlock_bh(&nl_table_lock);
}

void table_ungrab()
{
	if (atomic_dec_and_test(&nl_table_users))
		wake_up(&nl_table_wait);
}

// The lookup2 mix of one word with the seed.
u32 port_hashfn(u32 port_id, u32 seed)
{
	u32 a = port_id + 0x9e3779b9u, b = 0x9e3779b9u, c = seed;
	a -= b; a -= c; a ^= (c >> 13);
	b -= c; b -= a; b ^= (a << 8);
	c -= a; c -= b; c ^= (b >> 13);
	a -= b; a -= c; a ^= (c >> 12);
	b -= c; b -= a; b ^= (a << 16);
	c -= a; c -= b; c ^= (b >> 5);
	a -= b; a -= c; a ^= (c >> 3);
	b -= c; b -= a; b ^= (a << 10);
	c -= a; c -= b; c ^= (b >> 15);
	return c;
}

// The namespace is not part of the hash, so equal ids of different namespaces share a bucket and
// the caller has to compare namespaces. A resize changes both array and seed, which makes an
// earlier result stale.
struct hlist_head *port_bucket(int protocol, u32 port_id)
{
	struct port_hash *hash = &nl_table[protocol].hash;
	return &hash->buckets[port_hashfn(port_id, hash->seed) & hash->bucket_mask];
}

unsigned int pages_order(size_t size)
{
	unsigned int order = 0;
	// With 4096-byte pages, a size of 20000 passes 4096, 8192 and 16384 and stops at 32768, order
	// 3.
	while (((size_t)PAGE_SIZE << order) < size)
		order++;
	return order;
}

struct hlist_head *buckets_alloc(size_t size)
{
	// The caller holds the table's write lock and must not sleep, hence GFP_ATOMIC. buckets_free
	// has to be given the same size, since the size selects the allocator.
	if (size <= PAGE_SIZE)
		return (struct hlist_head *)kzalloc(size, GFP_ATOMIC);
	return (struct hlist_head *)__get_free_pages(GFP_ATOMIC | __GFP_ZERO, pages_order(size));
}

void buckets_free(struct hlist_head *table, size_t size)
{
	if (size <= PAGE_SIZE)
		kfree(table);
	else
		free_pages((unsigned long)table, pages_order(size));
}

// Write lock held. False when nothing changed.
bool netlink_port_hash_resize(struct port_hash *hash, bool grow)
{
	u32 shift = hash->bucket_shift, mask = hash->bucket_mask;
	if (grow) {
		// At the limit growth is refused and the chains just get longer; the bind that asked for
		// it still goes ahead.
		if (++shift > hash->shift_limit)
			return false;
		// Four buckets have mask 3, and 3 * 2 + 1 = 7 is the mask for eight.
		mask = mask * 2 + 1;
	}
	size_t size = ((size_t)mask + 1) * sizeof(struct hlist_head);
	struct hlist_head *table = buckets_alloc(size);
	if (!table)
		return false;
	struct hlist_head *old = hash->buckets;
	u32 old_mask = hash->bucket_mask;
	hash->buckets = table;
	hash->bucket_mask = mask;
	hash->bucket_shift = shift;
	// The new seed changes where ids fall, so the sockets are rehashed below even when the size
	// stays the same. The write lock keeps lookups out while the buckets are half filled.
	get_random_bytes(&hash->seed, sizeof(hash->seed));
	for (u32 i = 0; i <= old_mask; i++) {
		netlink_endpoint *ep;
		struct hlist_node *node, *tmp;
		hlist_for_each_entry_safe(ep, node, tmp, &old[i], port_node)
		{
			__hlist_del(&ep->port_node);
			hlist_add_head(&ep->port_node, &table[port_hashfn(ep->port_id, hash->seed) & mask]);
		}
	}
	buckets_free(old, ((size_t)old_mask + 1) * sizeof(struct hlist_head));
	hash->next_rehash = jiffies + 10 * 60 * HZ;
	return true;
}

// Write lock held; len is the length of the bucket the new port falls in.
bool port_hash_dilute(struct port_hash *hash, u32 len)
{
	// Eight sockets in four buckets give 8 >> 2 = 2 and the table grows; seven give 1 and it does
	// not.
	u32 avg = hash->bound_count >> hash->bucket_shift;
	if (avg > 1)
		return netlink_port_hash_resize(hash, true);
	// Reseeding keeps the size and helps when ids collide under the current seed. It waits for
	// next_rehash, set ten minutes ahead by each resize, so that an unlucky set of ids does not
	// cause a rehash on each bind.
	if (len > avg && time_after(jiffies, hash->next_rehash))
		return netlink_port_hash_resize(hash, false);
	return false;
}

bool is_kernel(struct sock *sk) { return nl_ep(sk)->flags & NETLINK_KERNEL_SOCKET; }

// Read lock held.
struct sock *__lookup(struct net_namespace *net, int protocol, u32 port_id)
{
	netlink_endpoint *ep;
	struct hlist_node *node;
	hlist_for_each_entry(ep, node, port_bucket(protocol, port_id), port_node)
	{
		if (ep->port_id == port_id && ep->sk.net == net)
			return &ep->sk;
	}
	return nullptr;
}

// The reference is taken before the lock is dropped, since netlink_release could otherwise free
// the socket in between. The caller owes a sock_put for a non-null result.
struct sock *lookup(struct net_namespace *net, int protocol, u32 port_id)
{
	_read_lock_bh(&nl_table_lock);
	struct sock *sk = __lookup(net, protocol, port_id);
	if (sk)
		sock_hold(sk);
	_read_unlock_bh(&nl_table_lock);
	return sk;
}

// The duplicate test and the test for an earlier bind run under the write lock that also covers
// the insertion, so two racing threads cannot both succeed. An id in use in this namespace gives
// -EADDRINUSE, a socket already bound gives -EBUSY. The hash holds its own reference on the socket
// until netlink_release unhashes it.
int netlink_bind_port(struct sock *sk, struct net_namespace *net, u32 port_id)
{
	netlink_endpoint *ep = nl_ep(sk);
	struct port_hash *hash = &nl_table[ep->protocol].hash;
	netlink_table_write_lock();
	struct hlist_head *head = port_bucket(ep->protocol, port_id);
	u32 len = 0;
	int err = 0;
	netlink_endpoint *o;
	struct hlist_node *node;
	hlist_for_each_entry(o, node, head, port_node)
	{
		if (o->port_id == port_id && o->sk.net == net) {
			err = -EADDRINUSE;
			break;
		}
		len++;
	}
	if (!err && !hlist_unhashed(&ep->port_node))
		err = -EBUSY;
	else if (!err && hash->bound_count == 0xffffffffu)
		err = -ENOMEM;
	if (!err) {
		// A resize has freed the old array, so the bucket must be looked up again before the
		// insertion below.
		if (len && port_hash_dilute(hash, len))
			head = port_bucket(ep->protocol, port_id);
		hash->bound_count++;
		ep->port_id = port_id;
		sock_hold(sk);
		hlist_add_head(&ep->port_node, head);
	}
	netlink_table_write_unlock();
	return err;
}

// The process's thread-group id first, then ids counting down from -4097.
int netlink_auto_port(struct socket *sock)
{
	struct sock *sk = sock->sk;
	netlink_endpoint *ep = nl_ep(sk);
	u32 port_id = (u32)current->tgid;
	for (;;) {
		_read_lock_bh(&nl_table_lock);
		// This is just a quick look: the id may be taken before netlink_bind_port gets the write
		// lock, which then answers -EADDRINUSE and sends the loop round again.
		bool taken = __lookup(sk->net, ep->protocol, port_id) != nullptr;
		_read_unlock_bh(&nl_table_lock);
		if (taken) {
			netlink_table_write_lock();
			port_id = port_rover--;
			// Counting below the smallest signed value wraps to a large positive one, which
			// compares greater than -4097 and puts the rover back at its start. Ids from the rover
			// therefore stay negative when read as signed numbers.
			if ((s32)port_rover > (s32)ROVER_START)
				port_rover = ROVER_START;
			netlink_table_write_unlock();
			cond_resched();
			continue;
		}
		int err = netlink_bind_port(sk, sk->net, port_id);
		if (err == -EADDRINUSE)
			continue;
		// Another thread bound the socket meanwhile.
		if (err == -EBUSY)
			return 0;
		return err;
	}
}

bool is_bound(netlink_endpoint *ep) { return !hlist_unhashed(&ep->port_node); }

bool allowed(const struct socket *sock, u32 flag)
{
	// A protocol can open an operation to everyone through netlink_set_nonroot; otherwise the
	// caller needs CAP_NET_ADMIN.
	return (nl_table[nl_ep(sock->sk)->protocol].unprivileged & flag) || capable(CAP_NET_ADMIN);
}

// Write lock held.
void update_listeners(struct nl_protocol *p)
{
	unsigned long *listeners = p->listener_bits;
	if (!listeners)
		return;
	u32 words = BITS_TO_LONGS(p->group_count);
	// Each word is the OR of that word over the members, so a group's bit goes away with its last
	// member. Members with 0x1 and 0x5 give 0x5; when the second one leaves, 0x1 remains.
	for (u32 i = 0; i < words; i++) {
		unsigned long mask = 0;
		netlink_endpoint *ep;
		struct hlist_node *node;
		hlist_for_each_entry(ep, node, &p->member_list, member_node)
		{
			if (i < BITS_TO_LONGS(ep->group_bit_count))
				mask |= ep->group_bits[i];
		}
		listeners[i] = mask;
	}
}

// Write lock held.
void netlink_set_subscriptions(netlink_endpoint *ep, u32 count)
{
	struct nl_protocol *p = &nl_table[ep->protocol];
	// A socket is on member_list once, however many groups it has joined, so it is linked or
	// unlinked only when the count leaves or reaches zero.
	if (ep->joined_count && !count)
		hlist_del_init(&ep->member_node);
	else if (!ep->joined_count && count)
		hlist_add_head(&ep->member_node, &p->member_list);
	ep->joined_count = count;
}

// Write lock held.
void netlink_set_membership(netlink_endpoint *ep, u32 group, bool on)
{
	unsigned long *bits = ep->group_bits;
	bool old = test_bit((int)group - 1, bits);
	// Repeating a join changes nothing: old and on are both 1 and cancel out. Groups are numbered
	// from 1 and bits from 0, hence the group - 1 around this line; the caller has to make sure
	// the bitmap covers the group.
	u32 count = ep->joined_count - old + on;
	if (on)
		__set_bit((int)group - 1, bits);
	else
		__clear_bit((int)group - 1, bits);
	netlink_set_subscriptions(ep, count);
	update_listeners(&nl_table[ep->protocol]);
}

// Brings the socket's bitmap up to the protocol's group_count; it has to succeed before a
// membership bit is set. The size is read and the bitmap replaced under one write lock, so no
// walker sees the old pointer with the new size.
int netlink_grow_groups(struct sock *sk)
{
	netlink_endpoint *ep = nl_ep(sk);
	struct nl_protocol *p = &nl_table[ep->protocol];
	int err = 0;
	netlink_table_write_lock();
	if (!p->kernel_socks) {
		err = -ENOENT;
	} else if (ep->group_bit_count < p->group_count) {
		size_t old_words = BITS_TO_LONGS(ep->group_bit_count);
		size_t words = BITS_TO_LONGS(p->group_count);
		auto *bits = (unsigned long *)krealloc(ep->group_bits, words * sizeof(long), GFP_ATOMIC);
		if (!bits) {
			err = -ENOMEM;
		} else {
			// krealloc leaves the added words undefined, and a stray bit there would count as a
			// membership. On the first call old_words is 0 and the whole bitmap is cleared.
			memset(bits + old_words, 0, (words - old_words) * sizeof(long));
			ep->group_bits = bits;
			ep->group_bit_count = p->group_count;
		}
	}
	netlink_table_write_unlock();
	return err;
}

void netlink_mark_overrun(struct sock *sk)
{
	// Testing and setting in one step reports ENOBUFS once per period of congestion, not once per
	// lost message.
	if (!test_and_set_bit(0, &nl_ep(sk)->congestion_bits)) {
		sk->err = ENOBUFS;
		sk->error_report(sk);
	}
}

void rcv_wake(struct sock *sk)
{
	netlink_endpoint *ep = nl_ep(sk);
	// The congested state ends when the queue is completely empty, not as soon as there is room
	// again. Until then waiting senders are left asleep, since is_full would still refuse them.
	if (skb_queue_empty(&sk->recv_queue))
		clear_bit(0, &ep->congestion_bits);
	if (!test_bit(0, &ep->congestion_bits))
		wake_up_interruptible(&ep->sender_wait);
}

void rfree(struct skbuff *skb)
{
	// Subtracts what set_owner_r added, so true_size must not change while the buffer is charged.
	atomic_sub((int)skb->true_size, &skb->sk->recv_alloc);
	sock_put(skb->sk);
}

// The buffer leaves any owner it had and is charged to the receiver.
void set_owner_r(struct skbuff *skb, struct sock *sk)
{
	if (skb->destructor)
		skb->destructor(skb);
	// Belongs to the buffer and is dropped by rfree, so the socket outlives the buffers charged to
	// it.
	sock_hold(sk);
	skb->sk = sk;
	skb->destructor = rfree;
	atomic_add((int)skb->true_size, &sk->recv_alloc);
}

void orphan(struct skbuff *skb)
{
	if (skb->destructor)
		skb->destructor(skb);
	skb->destructor = nullptr;
	skb->sk = nullptr;
}

bool is_full(struct sock *sk)
{
	return atomic_read(&sk->recv_alloc) > sk->recv_buf || test_bit(0, &nl_ep(sk)->congestion_bits);
}

// 0 when charged, 1 to look the receiver up again, or an error (skb freed).
// Consumes the reference on sk unless it answers 0.
int netlink_wait_for_room(struct sock *sk, struct skbuff *skb, long *timeo, struct sock *ssk)
{
	netlink_endpoint *ep = nl_ep(sk);
	if (is_full(sk)) {
		if (!*timeo) {
			// For a kernel sender the loss is recorded on the receiver as a socket error; a
			// user-space sender learns of it from -EAGAIN instead.
			if (!ssk || is_kernel(ssk))
				netlink_mark_overrun(sk);
			sock_put(sk);
			kfree_skb(skb);
			return -EAGAIN;
		}
		DECLARE_WAITQUEUE(wait, current);
		add_wait_queue(&ep->sender_wait, &wait);
		// The state is set before is_full is tested again, so a wake-up that falls between the
		// test and schedule_timeout is not lost. SOCK_DEAD is tested too, since a closed receiver
		// would not make room any more.
		set_current_state(TASK_INTERRUPTIBLE);
		if (is_full(sk) && !test_bit(SOCK_DEAD, &sk->flags))
			*timeo = schedule_timeout(*timeo);
		__set_current_state(TASK_RUNNING);
		remove_wait_queue(&ep->sender_wait, &wait);
		// The receiver may have been closed during the sleep, so its reference goes and the caller
		// looks the port up afresh.
		sock_put(sk);
		if (signal_pending(current)) {
			kfree_skb(skb);
			return sock_intr_errno(*timeo);
		}
		return 1;
	}
	set_owner_r(skb, sk);
	return 0;
}

// A buffer mostly unused at its end gives that room back before it is
// queued (a shared one through a clone; without one it stays as it is).
struct skbuff *trim(struct skbuff *skb, gfp_t gfp)
{
	u32 unused = skb->end - skb->tail;
	// With 3000 unused bytes and a true_size of 4000, 6000 is not below 4000 and the buffer is
	// shrunk to a true_size of 1000. With 1500 unused bytes, 3000 is below 4000 and it is left
	// alone.
	if (skb_info(skb)->frag_count || 2 * unused < skb->true_size)
		return skb;
	if (skb_is_shared(skb)) {
		struct skbuff *nskb = skb_clone(skb, gfp);
		if (!nskb)
			return skb;
		kfree_skb(skb);
		skb = nskb;
	}
	// true_size is what the receiver will be charged, so it is lowered only when the shrink has
	// really happened.
	if (!pskb_expand_head(skb, 0, -(int)unused, gfp))
		skb->true_size -= unused;
	return skb;
}

int send_skb(struct sock *sk, struct skbuff *skb)
{
	// Read before queueing, because a reader may take the buffer and free it as soon as it is on
	// the queue.
	int len = (int)skb->len;
	skb_queue_tail(&sk->recv_queue, skb);
	sk->data_ready(sk, len);
	sock_put(sk);
	return len;
}

int unicast_kernel(struct sock *sk, struct skbuff *skb)
{
	netlink_endpoint *ep = nl_ep(sk);
	int ret = -ECONNREFUSED;
	if (ep->input_fn) {
		// Saved first, because the input function may pull the data off the buffer, as
		// netlink_rcv_skb does. set_owner_r also points skb->sk at the kernel socket, which
		// netlink_ack uses as the sender of its answer.
		ret = (int)skb->len;
		set_owner_r(skb, sk);
		ep->input_fn(skb);
	}
	kfree_skb(skb);
	sock_put(sk);
	return ret;
}

// unicast_kernel hands messages to input_fn and does not queue them, so reaching this callback
// means the kernel itself went wrong.
void kernel_data_ready(struct sock *, int) { BUG(); }

struct broadcast_state {
	struct sock *exclude_sk;
	struct net_namespace *net;
	u32 port_id;
	u32 group;
	int failure;
	int congested;
	int delivered;
	gfp_t gfp;
	// skb2 is the buffer made ready for a member. It is kept for the next one when a member was
	// full, and is null again after a delivery or a refusal by the filter.
	struct skbuff *skb, *skb2;
};

// 0 when queued, else the member is full.
int broadcast_deliver(struct sock *sk, struct skbuff *skb)
{
	if (atomic_read(&sk->recv_alloc) <= sk->recv_buf && !test_bit(0, &nl_ep(sk)->congestion_bits)) {
		set_owner_r(skb, sk);
		skb_queue_tail(&sk->recv_queue, skb);
		sk->data_ready(sk, (int)skb->len);
		// The buffer is queued in this branch in either case: 1 says that it pushed the member
		// over its budget, 0 that there is still room. Only the -1 below leaves the buffer with
		// the caller.
		return atomic_read(&sk->recv_alloc) > sk->recv_buf;
	}
	return -1;
}

void do_one_broadcast(struct sock *sk, struct broadcast_state *p)
{
	netlink_endpoint *ep = nl_ep(sk);
	if (p->exclude_sk == sk)
		return;
	// Group 0 wraps to 0xffffffff in group - 1 and fails the range test, as does a group beyond
	// this member's bitmap.
	if (ep->port_id == p->port_id || p->group - 1 >= ep->group_bit_count ||
	    !test_bit((int)p->group - 1, ep->group_bits))
		return;
	if (sk->net != p->net)
		return;
	// After one failed clone no further one is tried, but the remaining members of the group are
	// still marked, so that they learn of the loss.
	if (p->failure) {
		netlink_mark_overrun(sk);
		return;
	}
	sock_hold(sk);
	if (!p->skb2) {
		// A shared buffer is copied; one nobody else holds is handed on.
		if (atomic_read(&p->skb->users) != 1) {
			p->skb2 = skb_clone(p->skb, p->gfp);
		} else {
			// The added reference is the member's, while the caller keeps its own. It raises users
			// to 2, so once this buffer has been queued and is still held, the next member gets a
			// clone.
			atomic_inc(&p->skb->users);
			p->skb2 = p->skb;
			orphan(p->skb2);
		}
	}
	int val;
	if (!p->skb2) {
		netlink_mark_overrun(sk);
		p->failure = 1;
	} else if (sk_filter(sk, p->skb2)) {
		kfree_skb(p->skb2);
		p->skb2 = nullptr;
	} else if ((val = broadcast_deliver(sk, p->skb2)) < 0) {
		netlink_mark_overrun(sk);
	} else {
		p->congested |= val;
		p->delivered = 1;
		p->skb2 = nullptr;
	}
	sock_put(sk);
}

int netlink_init_sock(struct net_namespace *net, struct socket *sock, struct mutex *dump_mutex, int protocol)
{
	// Set before the allocation that can fail, because netlink_kernel_create then releases the
	// socket through these operations.
	sock->ops = &netlink_ops;
	struct sock *sk = sk_alloc(net, AF_NETLINK, GFP_KERNEL, &netlink_proto);
	if (!sk)
		return -ENOMEM;
	sock_init_data(sock, sk);
	sk->family = AF_NETLINK;
	netlink_endpoint *ep = nl_ep(sk);
	__mutex_init(&ep->own_dump_mutex, "nlk->cb_mutex", nullptr);
	ep->dump_mutex = dump_mutex ? dump_mutex : &ep->own_dump_mutex;
	init_waitqueue_head(&ep->sender_wait);
	INIT_HLIST_NODE(&ep->port_node);
	INIT_HLIST_NODE(&ep->member_node);
	sk->destruct = netlink_destroy_sock;
	ep->protocol = protocol;
	return 0;
}

void free_dump_state(struct netlink_dump_state *cb)
{
	kfree_skb(cb->request_buffer);
	kfree(cb);
}

// One step of the dump in progress on sk.
int netlink_dump_step(struct sock *sk)
{
	netlink_endpoint *ep = nl_ep(sk);
	// A full reader gets no further step now; netlink_recvmsg tries again after the queue has
	// drained.
	if (atomic_read(&sk->recv_alloc) >= sk->recv_buf)
		return -ENOBUFS;
	struct skbuff *skb = skb_new(NLMSG_GOODSIZE, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	mutex_lock(ep->dump_mutex);
	struct netlink_dump_state *cb = ep->dump_state;
	// Callers look at dump_state without the mutex or drop it before calling, so the dump may have
	// ended by the time it is taken here.
	if (!cb) {
		mutex_unlock(ep->dump_mutex);
		kfree_skb(skb);
		return -EINVAL;
	}
	// A positive result means there is more to come, and dump_state stays for the next step. Zero
	// or a negative value ends the dump, and that value is what the NLMSG_DONE message carries to
	// the reader.
	int len = cb->dump_fn(skb, cb);
	if (len > 0) {
		mutex_unlock(ep->dump_mutex);
		if (sk_filter(sk, skb)) {
			kfree_skb(skb);
			return 0;
		}
		set_owner_r(skb, sk);
		skb_queue_tail(&sk->recv_queue, skb);
		sk->data_ready(sk, (int)skb->len);
		return 0;
	}
	struct netlink_message *nlh =
		nlmsg_put(skb, ep->port_id, cb->request_header->sequence, NLMSG_DONE, sizeof(len), NLM_F_MULTI);
	if (!nlh) {
		mutex_unlock(ep->dump_mutex);
		kfree_skb(skb);
		return -ENOBUFS;
	}
	memcpy(nlmsg_data(nlh), &len, sizeof(len));
	if (sk_filter(sk, skb)) {
		kfree_skb(skb);
	} else {
		set_owner_r(skb, sk);
		skb_queue_tail(&sk->recv_queue, skb);
		sk->data_ready(sk, (int)skb->len);
	}
	// done_fn runs before dump_state is cleared and with the mutex held, so netlink_dump_start
	// answers -EBUSY or waits until the old dump has cleaned up.
	if (cb->done_fn)
		cb->done_fn(cb);
	ep->dump_state = nullptr;
	mutex_unlock(ep->dump_mutex);
	free_dump_state(cb);
	return 0;
}

} // namespace

void netlink_destroy_sock(struct sock *sk)
{
	netlink_endpoint *ep = nl_ep(sk);
	// A dump cut short by closing the socket is finished here; netlink_dump_step clears dump_state
	// when it ends one, so done_fn is not called twice.
	if (ep->dump_state) {
		if (ep->dump_state->done_fn)
			ep->dump_state->done_fn(ep->dump_state);
		free_dump_state(ep->dump_state);
		ep->dump_state = nullptr;
	}
	skb_queue_purge(&sk->recv_queue);
	if (!test_bit(SOCK_DEAD, &sk->flags)) {
		printk(KERN_ERR "Freeing alive netlink socket %p\n", sk);
		return;
	}
	// A charged buffer holds a reference on the socket, so none should be left once the socket is
	// being destroyed.
	WARN_ON(atomic_read(&sk->recv_alloc));
	WARN_ON(atomic_read(&sk->send_alloc));
	WARN_ON(ep->group_bits);
	// A kernel socket holds no reference on its namespace; the final put
	// of the socket layer drops one, so it is pointed at the initial one.
	if (ep->flags & NETLINK_KERNEL_SOCKET)
		sk->net = get_net(&init_net);
}

int netlink_release(struct socket *sock)
{
	struct sock *sk = sock->sk;
	// The socket has no sock when netlink_init_sock failed to allocate one.
	if (!sk)
		return 0;
	netlink_endpoint *ep = nl_ep(sk);
	struct nl_protocol *p = &nl_table[ep->protocol];
	bool hashed = false;
	// Unlinking comes first, so that new lookups and broadcasts no longer find the socket. Senders
	// that already hold a reference are handled below by marking it dead and waking them.
	netlink_table_write_lock();
	if (is_bound(ep)) {
		hlist_del_init(&ep->port_node);
		p->hash.bound_count--;
		hashed = true;
	}
	if (ep->joined_count)
		hlist_del_init(&ep->member_node);
	netlink_table_write_unlock();
	if (hashed) {
		// The reference dropped next is the hash's; the one the socket itself holds is needed to
		// the end of this function.
		WARN_ON(atomic_read(&sk->refcnt) == 1);
		sock_put(sk);
	}

	local_bh_disable();
	sock_orphan(sk);
	local_bh_enable();
	sock->sk = nullptr;
	// Senders asleep in netlink_wait_for_room wake up, look the port up again and, finding no
	// socket, return -ECONNREFUSED. This has to follow sock_orphan, or they could see a live, full
	// socket and go back to sleep.
	wake_up_interruptible_all(&ep->sender_wait);
	skb_queue_purge(&sk->send_queue);

	// The notice goes out for a bound user socket without group memberships. This is one of the
	// tests that need joined_count still unchanged.
	if (ep->port_id && !(ep->flags & NETLINK_KERNEL_SOCKET) && !ep->joined_count && hashed) {
		struct netlink_release_notice n = {sk->net, ep->port_id, ep->protocol};
		atomic_notifier_call_chain(&netlink_chain, NETLINK_URELEASE, &n);
	}
	if (ep->owner_module)
		module_put(ep->owner_module);

	netlink_table_write_lock();
	if (ep->flags & NETLINK_KERNEL_SOCKET) {
		BUG_ON(p->kernel_socks == 0);
		if (--p->kernel_socks == 0) {
			kfree(p->listener_bits);
			p->listener_bits = nullptr;
			p->owner_module = nullptr;
		}
	} else if (ep->joined_count) {
		// The socket is already off member_list, so the recomputation leaves its groups out.
		// joined_count still has its old value and tells whether that is needed.
		update_listeners(p);
	}
	ep->joined_count = 0;
	netlink_table_write_unlock();

	kfree(ep->group_bits);
	ep->group_bits = nullptr;
	sock_put(sk);
	return 0;
}

namespace {

int netlink_bind(struct socket *sock, struct sockaddr *addr, int len)
{
	struct sock *sk = sock->sk;
	netlink_endpoint *ep = nl_ep(sk);
	if (len < (int)sizeof(struct netlink_address))
		return -EINVAL;
	struct netlink_address nla;
	memcpy(&nla, addr, sizeof(nla));
	if (nla.family != AF_NETLINK)
		return -EINVAL;
	// Permission and bitmap space are settled before the port is bound, so a refused group request
	// does not leave the socket bound as a side effect.
	if (nla.groups) {
		if (!allowed(sock, NL_NONROOT_RECV))
			return -EPERM;
		if (int err = netlink_grow_groups(sk); err)
			return err;
	}
	if (is_bound(ep)) {
		// A bound socket may call bind again with its own port id, which replaces its first 32
		// groups.
		if (nla.port_id != ep->port_id)
			return -EINVAL;
	} else {
		int err = nla.port_id ? netlink_bind_port(sk, sk->net, nla.port_id) : netlink_auto_port(sock);
		if (err)
			return err;
	}
	if (!nla.groups && (!ep->group_bits || !(ep->group_bits[0] & 0xffffffffUL)))
		return 0;
	netlink_table_write_lock();
	u32 old = ep->group_bits ? (u32)ep->group_bits[0] : 0;
	// The new count swaps the old low bits for the new ones: one joined group with mask 0x1
	// replaced by 0x5 gives 1 + 2 - 1 = 2.
	netlink_set_subscriptions(ep, ep->joined_count + hweight32(nla.groups) - hweight32(old));
	// The address covers 32 groups; higher ones joined through NETLINK_ADD_MEMBERSHIP keep their
	// bits.
	ep->group_bits[0] = (ep->group_bits[0] & ~0xffffffffUL) | nla.groups;
	update_listeners(&nl_table[ep->protocol]);
	netlink_table_write_unlock();
	return 0;
}

int netlink_connect(struct socket *sock, struct sockaddr *addr, int alen, int)
{
	struct sock *sk = sock->sk;
	netlink_endpoint *ep = nl_ep(sk);
	// The family alone is enough to disconnect with AF_UNSPEC, so a two-byte address passes here;
	// the full length is required further down.
	if (alen < (int)sizeof(u16))
		return -EINVAL;
	struct netlink_address nla = {};
	memcpy(&nla, addr, (size_t)alen < sizeof(nla) ? (size_t)alen : sizeof(nla));
	if (nla.family == AF_UNSPEC) {
		sk->state = 0;
		ep->peer_port_id = 0;
		ep->peer_group = 0;
		return 0;
	}
	if (nla.family != AF_NETLINK || alen < (int)sizeof(nla))
		return -EINVAL;
	if (nla.groups && !allowed(sock, NL_NONROOT_SEND))
		return -EPERM;
	if (!is_bound(ep)) {
		if (int err = netlink_auto_port(sock); err)
			return err;
	}
	sk->state = NETLINK_CONNECTED;
	ep->peer_port_id = nla.port_id;
	// One group can be the destination, the lowest in the mask: 0x6 gives group 2, which
	// netlink_getname reports as 0x2. netlink_sendmsg treats an explicit address the same way.
	ep->peer_group = (u32)ffs((int)nla.groups);
	return 0;
}

int netlink_getname(struct socket *sock, struct sockaddr *addr, int *len, int peer)
{
	netlink_endpoint *ep = nl_ep(sock->sk);
	struct netlink_address nla = {AF_NETLINK, 0, 0, 0};
	if (peer) {
		nla.port_id = ep->peer_port_id;
		nla.groups = ep->peer_group ? 1u << (ep->peer_group - 1) : 0;
	} else {
		nla.port_id = ep->port_id;
		nla.groups = ep->group_bits ? (u32)ep->group_bits[0] : 0;
	}
	memcpy(addr, &nla, sizeof(nla));
	*len = sizeof(nla);
	return 0;
}

unsigned int netlink_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
	struct sock *sk = sock->sk;
	poll_wait(file, sk->sleep, wait);
	unsigned int mask = 0;
	if (sk->err)
		mask |= POLLERR;
	if (!skb_queue_empty(&sk->recv_queue))
		mask |= POLLIN | POLLRDNORM;
	// Writable refers to this socket's own send charge; a send can still block or fail because its
	// receiver is full.
	if (atomic_read(&sk->send_alloc) < sk->send_buf)
		mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
	return mask;
}

int netlink_setsockopt(struct socket *sock, int level, int optname, user_in<char> optval, int optlen)
{
	struct sock *sk = sock->sk;
	netlink_endpoint *ep = nl_ep(sk);
	if (level != SOL_NETLINK)
		return -ENOPROTOOPT;
	int val = 0;
	// A shorter option leaves val at 0, which switches NETLINK_PKTINFO off and makes a membership
	// request fail with -EINVAL.
	if (optlen >= (int)sizeof(int) && copy_from((char *)&val, optval, sizeof(val)))
		return -EFAULT;
	switch (optname) {
	case NETLINK_PKTINFO:
		if (val)
			ep->flags |= NETLINK_RECV_PKTINFO;
		else
			ep->flags &= ~NETLINK_RECV_PKTINFO;
		return 0;
	case NETLINK_ADD_MEMBERSHIP:
	case NETLINK_DROP_MEMBERSHIP: {
		if (!allowed(sock, NL_NONROOT_RECV))
			return -EPERM;
		if (int err = netlink_grow_groups(sk); err)
			return err;
		// A negative val becomes a large unsigned number and is refused like a group beyond the
		// bitmap.
		if (!val || (u32)val > ep->group_bit_count)
			return -EINVAL;
		netlink_table_write_lock();
		netlink_set_membership(ep, (u32)val, optname == NETLINK_ADD_MEMBERSHIP);
		netlink_table_write_unlock();
		return 0;
	}
	}
	return -ENOPROTOOPT;
}

int netlink_getsockopt(struct socket *sock, int level, int optname, user_inout<char> optval, user_inout<int> optlen)
{
	netlink_endpoint *ep = nl_ep(sock->sk);
	if (level != SOL_NETLINK)
		return -ENOPROTOOPT;
	int len;
	if (copy_from(&len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	if (optname != NETLINK_PKTINFO)
		return -ENOPROTOOPT;
	if (len < (int)sizeof(int))
		return -EINVAL;
	int val = (ep->flags & NETLINK_RECV_PKTINFO) ? 1 : 0;
	len = sizeof(int);
	if (copy_to(optlen, &len) || copy_to(optval, (const char *)&val, sizeof(val)))
		return -EFAULT;
	return 0;
}

int netlink_sendmsg(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	netlink_endpoint *ep = nl_ep(sk);
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;
	struct sock_creds creds = {(u32)current->tgid, current->uid, current->gid};
	if (msg->msg_controllen) {
		struct scm_fp_list *fpl = nullptr;
		if (int err = __scm_send(sock, msg, &creds, &fpl); err)
			return err;
		// No descriptors travel with a netlink message, so a file list from the control data is
		// given back at once.
		if (fpl)
			scm_fp_put(fpl);
	}
	u32 dst_port_id, dst_group;
	if (msg->msg_name) {
		struct netlink_address addr;
		if (msg->msg_namelen < (int)sizeof(addr))
			return -EINVAL;
		memcpy(&addr, msg->msg_name, sizeof(addr));
		if (addr.family != AF_NETLINK)
			return -EINVAL;
		dst_port_id = addr.port_id;
		dst_group = (u32)ffs((int)addr.groups);
		if (dst_group && !allowed(sock, NL_NONROOT_SEND))
			return -EPERM;
	} else {
		dst_port_id = ep->peer_port_id;
		dst_group = ep->peer_group;
	}
	if (!is_bound(ep)) {
		if (int err = netlink_auto_port(sock); err)
			return err;
	}
	if (len > (size_t)sk->send_buf - 32)
		return -EMSGSIZE;
	struct skbuff *skb = skb_new((unsigned int)len, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	struct netlink_control_block *cb = NETLINK_CB(skb);
	*cb = {};
	cb->creds = creds;
	cb->port_id = ep->port_id;
	cb->dst_group = dst_group;
	cb->loginuid = 0xffffffffu;
	cb->sessionid = 0xffffffffu;
	security_task_getsecid(current, &cb->sid);
	if (memcpy_fromiovec(skb_put(skb, (unsigned int)len), msg->msg_iov, (int)len)) {
		kfree_skb(skb);
		return -EFAULT;
	}
	if (int err = security_netlink_send(sk, skb); err) {
		kfree_skb(skb);
		return err;
	}
	if (dst_group) {
		// netlink_broadcast and netlink_unicast consume one reference each, hence the extra one.
		// The unicast port is left out of the broadcast so that it gets the message once; with no
		// port given, the unicast goes to port 0, where the kernel socket is bound.
		atomic_inc(&skb->users);
		(void)netlink_broadcast(sk, skb, dst_port_id, dst_group, GFP_KERNEL);
	}
	return netlink_unicast(sk, skb, dst_port_id, msg->msg_flags & MSG_DONTWAIT);
}

int netlink_recvmsg(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t len, int flags)
{
	struct sock *sk = sock->sk;
	netlink_endpoint *ep = nl_ep(sk);
	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	int err = 0;
	struct skbuff *skb = skb_recv_datagram(sk, (unsigned int)flags, flags & MSG_DONTWAIT, &err);
	if (!skb)
		return err;
	size_t copied = skb->len;
	if (len < copied) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	err = memcpy_toiovec(msg->msg_iov, skb->data, (int)copied);
	const struct netlink_control_block *cb = NETLINK_CB(skb);
	if (msg->msg_name) {
		struct netlink_address addr = {AF_NETLINK, 0, cb->port_id,
					       cb->dst_group ? 1u << (cb->dst_group - 1) : 0};
		memcpy(msg->msg_name, &addr, sizeof(addr));
		msg->msg_namelen = sizeof(addr);
	}
	if (ep->flags & NETLINK_RECV_PKTINFO) {
		u32 group = cb->dst_group;
		(void)put_cmsg(msg, SOL_NETLINK, NETLINK_PKTINFO, sizeof(group), &group);
	}
	if (test_bit(SOCK_PASSCRED, &sock->flags)) {
		struct sock_creds creds = cb->creds;
		(void)put_cmsg(msg, SOL_SOCKET, SCM_CREDENTIALS, sizeof(creds), &creds);
	}
	// A 100-byte message read into 40 bytes returns 40, or 100 when the caller passed MSG_TRUNC
	// and so asked for the real length.
	if (flags & MSG_TRUNC)
		copied = skb->len;
	// Freed before the checks below, because dropping the last reference returns the charge and
	// makes the room they look for.
	kfree_skb(skb);
	// The reader drives the dump: another step runs once no more than half of the budget is in
	// use. Its result is ignored, since this read already has its message.
	if (ep->dump_state && atomic_read(&sk->recv_alloc) <= sk->recv_buf / 2)
		(void)netlink_dump_step(sk);
	rcv_wake(sk);
	return err ? err : (int)copied;
}

int netlink_create_socket(struct net_namespace *net, struct socket *sock, int protocol)
{
	sock->state = SS_UNCONNECTED;
	if (sock->type != SOCK_RAW && sock->type != SOCK_DGRAM)
		return -ESOCKTNOSUPPORT;
	if (protocol < 0 || protocol >= MAX_LINKS)
		return -EPROTONOSUPPORT;
	struct module *module = nullptr;
	struct mutex *dump_mutex = nullptr;
	table_grab();
	// A protocol nobody registered yet may come with its module; a socket
	// of a protocol that stays unregistered is made all the same.
	if (!nl_table[protocol].kernel_socks) {
		// A module that registers the protocol needs the table's write lock, which would wait for
		// this table user while the user waits for the module.
		table_ungrab();
		(void)request_module("net-pf-%d-proto-%d", AF_NETLINK, protocol);
		table_grab();
	}
	if (nl_table[protocol].kernel_socks) {
		module = nl_table[protocol].owner_module;
		if (module && !try_module_get(module))
			module = nullptr;
		dump_mutex = nl_table[protocol].dump_mutex;
	}
	// Still a table user, so the registration read above cannot change meanwhile; the allocation
	// inside may sleep, which a held lock would forbid.
	int err = netlink_init_sock(net, sock, dump_mutex, protocol);
	table_ungrab();
	if (err) {
		if (module)
			module_put(module);
		return err;
	}
	nl_ep(sock->sk)->owner_module = module;
	return 0;
}

// /proc/net/netlink: the sockets of the reader's namespace.
void *const nl_seq_header = (void *)1;
struct nl_seq_iter {
	struct seq_net_private p;
	int link;
	u32 bucket;
};

// Counts from the first bucket of the first protocol on each call, skipping other namespaces, so
// pos is simply the index among this namespace's sockets.
struct sock *nl_seq_idx(struct nl_seq_iter *iter, s64 pos)
{
	struct net_namespace *net = iter->p.net;
	for (int i = 0; i < MAX_LINKS; i++)
		for (u32 j = 0; j <= nl_table[i].hash.bucket_mask; j++) {
			netlink_endpoint *ep;
			struct hlist_node *node;
			hlist_for_each_entry(ep, node, &nl_table[i].hash.buckets[j], port_node)
			{
				if (ep->sk.net != net)
					continue;
				if (pos-- == 0) {
					iter->link = i;
					iter->bucket = j;
					return &ep->sk;
				}
			}
		}
	return nullptr;
}

void *nl_seq_start(struct seq_file *seq, s64 *pos)
{
	// The lock is kept across the calls for next and show until nl_seq_stop. Position 0 is the
	// header line, so position 1 is socket 0.
	_read_lock_bh(&nl_table_lock);
	return *pos ? nl_seq_idx((struct nl_seq_iter *)seq->priv, *pos - 1) : nl_seq_header;
}

void *nl_seq_next(struct seq_file *seq, void *, s64 *pos)
{
	++*pos;
	return nl_seq_idx((struct nl_seq_iter *)seq->priv, *pos - 1);
}

void nl_seq_stop(struct seq_file *, void *) { _read_unlock_bh(&nl_table_lock); }

int nl_seq_show(struct seq_file *seq, void *v)
{
	if (v == nl_seq_header) {
		seq_puts(seq, "sk       Eth Pid    Groups   Rmem     Wmem     Dump     Locks\n");
		return 0;
	}
	auto *sk = (struct sock *)v;
	netlink_endpoint *ep = nl_ep(sk);
	seq_printf(seq, "%p %-3d %-6d %08x %-8d %-8d %p %d\n", sk, ep->protocol, (int)ep->port_id,
		   ep->group_bits ? (u32)ep->group_bits[0] : 0, atomic_read(&sk->recv_alloc),
		   atomic_read(&sk->send_alloc), ep->dump_state, atomic_read(&sk->refcnt));
	return 0;
}

const struct seq_operations nl_seq_ops = {
	.start = nl_seq_start,
	.stop = nl_seq_stop,
	.next = nl_seq_next,
	.show = nl_seq_show,
};

int nl_seq_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &nl_seq_ops, sizeof(struct nl_seq_iter));
}

const struct file_operations nl_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = nl_seq_open,
	.release = seq_release_net,
};

int netlink_net_init(struct net_namespace *net)
{
	return proc_net_fops_create(net, "netlink", 0, &nl_seq_fops) ? 0 : -ENOMEM;
}

void netlink_net_exit(struct net_namespace *net) { proc_net_remove(net, "netlink"); }

struct pernet_ops netlink_net_ops = {.init = netlink_net_init, .exit = netlink_net_exit};

const struct protocol_family netlink_family = {.family = AF_NETLINK, .create = netlink_create_socket, .owner = nullptr};

int netlink_layer_init(void)
{
	if (int err = transport_protocol_register(&netlink_proto); err)
		return err;
	// Zeroed memory is a valid start: a mask and shift of 0 describe the single bucket allocated
	// below, and kernel_socks 0 marks the protocol as unregistered.
	nl_table = (struct nl_protocol *)kzalloc(sizeof(struct nl_protocol) * MAX_LINKS, GFP_KERNEL);
	if (!nl_table)
		panic("netlink_init: Cannot allocate nl_table\n");
	// The largest hash: about one bucket per 8 bytes of a share of memory.
	unsigned long pages = num_physpages;
	// With 262144 pages the limit is 512, the order 9 + 12 = 21, and 2097152 / 8 gives 262144
	// buckets, so shift_limit is 18.
	unsigned long limit = pages >= 131072 ? pages >> 9 : pages >> 11;
	unsigned int order = (unsigned int)(limit ? fls64(limit) - 1 : 0) + 12;
	unsigned long buckets = (1ul << order) / 8;
	if (buckets > 0xffffffffu)
		buckets = 0xffffffffu;
	u32 shift_limit = (u32)(fls64(buckets) - 1);
	for (int i = 0; i < MAX_LINKS; i++) {
		struct port_hash *hash = &nl_table[i].hash;
		hash->buckets = (struct hlist_head *)kzalloc(sizeof(struct hlist_head), GFP_ATOMIC);
		if (!hash->buckets) {
			while (i--)
				kfree(nl_table[i].hash.buckets);
			kfree(nl_table);
			panic("netlink_init: Cannot allocate nl_table\n");
		}
		hash->shift_limit = shift_limit;
		// Set to now, so the first reseeding does not have to wait ten minutes.
		hash->next_rehash = jiffies;
	}
	(void)sock_register(&netlink_family);
	if (register_pernet_subsys(&netlink_net_ops))
		panic("netlink_init: Cannot register /proc/net/netlink\n");
	// Comes last, when nl_table and the family are in place; netlink_kernel_create stops with a
	// BUG without the table.
	rtnl_layer_init();
	return 0;
}

} // namespace

const struct socket_ops netlink_ops = {
	.family = AF_NETLINK,
	.owner = nullptr,
	.release = netlink_release,
	.bind = netlink_bind,
	.connect = netlink_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = netlink_getname,
	.poll = netlink_poll,
	.ioctl = sock_no_ioctl,
	.listen = sock_no_listen,
	.shutdown = sock_no_shutdown,
	.setsockopt = netlink_setsockopt,
	.getsockopt = netlink_getsockopt,
	.sendmsg = netlink_sendmsg,
	.recvmsg = netlink_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = sock_no_sendpage,
};

extern "C" {

// Makes the socket that receives a protocol's messages in one namespace, or returns null on
// failure. The first such socket registers the protocol with its groups, dump mutex and module;
// later ones just raise the count, and their values for these are not stored.
struct sock *netlink_kernel_create(struct net_namespace *net, int protocol, unsigned int groups,
				   void (*input)(struct skbuff *skb), struct mutex *dump_mutex, struct module *module)
{
	BUG_ON(!nl_table);
	if (protocol < 0 || protocol >= MAX_LINKS)
		return nullptr;
	struct socket *sock;
	if (sock_create_lite(AF_NETLINK, SOCK_DGRAM, protocol, &sock))
		return nullptr;
	sock->type = SOCK_DGRAM;
	if (netlink_init_sock(net, sock, dump_mutex, protocol) < 0) {
		sock_release(sock);
		return nullptr;
	}
	struct sock *sk = sock->sk;
	// The namespace must not be kept alive by its own kernel socket.
	put_net(net);
	netlink_endpoint *ep = nl_ep(sk);
	if (groups < 32)
		groups = 32;
	auto *listeners = (unsigned long *)kzalloc(BITS_TO_LONGS(groups) * sizeof(long), GFP_KERNEL);
	if (!listeners)
		goto out_release;
	sk->data_ready = kernel_data_ready;
	ep->input_fn = input;
	// Port 0 stands for the kernel. The duplicate test covers one namespace, so each namespace can
	// have its own kernel socket, but a second one of the same protocol there is refused.
	if (netlink_bind_port(sk, net, 0))
		goto out_release;
	ep->flags |= NETLINK_KERNEL_SOCKET;
	netlink_table_write_lock();
	if (!nl_table[protocol].kernel_socks) {
		nl_table[protocol].group_count = groups;
		rcu_assign_pointer(nl_table[protocol].listener_bits, listeners);
		nl_table[protocol].dump_mutex = dump_mutex;
		nl_table[protocol].owner_module = module;
		nl_table[protocol].kernel_socks = 1;
	} else {
		kfree(listeners);
		nl_table[protocol].kernel_socks++;
	}
	netlink_table_write_unlock();
	return sk;

out_release:
	kfree(listeners);
	// The release path has to treat this as a kernel socket: netlink_release takes one off
	// kernel_socks, and netlink_destroy_sock makes up for the namespace reference already given
	// back.
	ep->flags |= NETLINK_KERNEL_SOCKET;
	nl_table[protocol].kernel_socks++;
	sock_release(sock);
	return nullptr;
}
EXPORT_SYMBOL(netlink_kernel_create);

void netlink_kernel_release(struct sock *sk)
{
	if (sk && sk->socket)
		sock_release(sk->socket);
}
EXPORT_SYMBOL(netlink_kernel_release);

int netlink_unicast(struct sock *ssk, struct skbuff *skb, u32 port_id, int nonblock)
{
	long timeo = nonblock ? 0 : sock_sndtimeo(ssk, false);
	netlink_endpoint *sep = nl_ep(ssk);
	// Any earlier charge is returned before trim, because the old owner's destructor must see the
	// true_size it was charged.
	orphan(skb);
	skb = trim(skb, in_interrupt() || irqs_disabled() ? GFP_ATOMIC : GFP_KERNEL);
	for (;;) {
		struct sock *sk = lookup(ssk->net, sep->protocol, port_id);
		if (!sk) {
			kfree_skb(skb);
			return -ECONNREFUSED;
		}
		// A connected user socket accepts unicasts from its peer's port alone.
		if (!is_kernel(sk) && sk->state == NETLINK_CONNECTED && nl_ep(sk)->peer_port_id != sep->port_id) {
			sock_put(sk);
			kfree_skb(skb);
			return -ECONNREFUSED;
		}
		if (is_kernel(sk))
			return unicast_kernel(sk, skb);
		// What the receiver's filter refuses is dropped, as if delivered.
		if (sk_filter(sk, skb)) {
			int len = (int)skb->len;
			kfree_skb(skb);
			sock_put(sk);
			return len;
		}
		// On success the buffer is charged and the reference on sk is still held, and send_skb
		// then drops it. In the other cases the reference is gone, and with an error so is the
		// buffer.
		int err = netlink_wait_for_room(sk, skb, &timeo, ssk);
		if (err == 1)
			continue;
		if (err)
			return err;
		return send_skb(sk, skb);
	}
}
EXPORT_SYMBOL(netlink_unicast);

int netlink_has_listeners(struct sock *sk, unsigned int group)
{
	BUG_ON(!is_kernel(sk));
	struct nl_protocol *p = &nl_table[nl_ep(sk)->protocol];
	int res = 0;
	rcu_read_lock();
	unsigned long *listeners = rcu_dereference(p->listener_bits);
	// Group 0 wraps around in group - 1 and is answered with 0, as is a protocol without a
	// listener bitmap.
	if (listeners && group - 1 < p->group_count)
		res = test_bit((int)group - 1, listeners);
	rcu_read_unlock();
	return res;
}
EXPORT_SYMBOL(netlink_has_listeners);

int netlink_broadcast(struct sock *ssk, struct skbuff *skb, u32 exclude_port_id, u32 group, gfp_t gfp)
{
	orphan(skb);
	skb = trim(skb, gfp);
	struct broadcast_state info = {};
	info.exclude_sk = ssk;
	info.net = ssk->net;
	info.port_id = exclude_port_id;
	info.group = group;
	info.gfp = gfp;
	info.skb = skb;

	// A table user instead of a lock holder, because cloning may sleep when gfp allows it.
	table_grab();
	netlink_endpoint *ep;
	struct hlist_node *node;
	hlist_for_each_entry(ep, node, &nl_table[nl_ep(ssk)->protocol].member_list, member_node)
		do_one_broadcast(&ep->sk, &info);
	kfree_skb(skb);
	table_ungrab();
	// Left over when a buffer had been prepared but the members after that were full.
	if (info.skb2)
		kfree_skb(info.skb2);

	if (info.delivered) {
		// Some member is now over its budget; a caller that may sleep gives the readers a chance
		// to run before it sends more.
		if (info.congested && (gfp & __GFP_WAIT))
			yield();
		return 0;
	}
	// -ENOBUFS tells that a clone could not be made, -ESRCH that nobody took the message. Members
	// that were full do not change the result, but are marked themselves.
	return info.failure ? -ENOBUFS : -ESRCH;
}
EXPORT_SYMBOL(netlink_broadcast);

void netlink_set_error(struct sock *ssk, u32 exclude_port_id, u32 group, int code)
{
	_read_lock_bh(&nl_table_lock);
	netlink_endpoint *ep;
	struct hlist_node *node;
	hlist_for_each_entry(ep, node, &nl_table[nl_ep(ssk)->protocol].member_list, member_node)
	{
		struct sock *sk = &ep->sk;
		if (sk == ssk || sk->net != ssk->net || ep->port_id == exclude_port_id)
			continue;
		if (group - 1 >= ep->group_bit_count || !test_bit((int)group - 1, ep->group_bits))
			continue;
		// code is a negative errno and the socket stores it positive, so -ENOBUFS is kept as
		// ENOBUFS.
		sk->err = -code;
		sk->error_report(sk);
	}
	_read_unlock_bh(&nl_table_lock);
}

// Consumes skb on each path: the broadcast takes one reference, the report another, and with
// neither it is freed. The port that gets the report is excluded from the broadcast. Only the
// unicast's error is returned.
int nlmsg_notify(struct sock *sk, struct skbuff *skb, u32 port_id, unsigned int group, int report, gfp_t gfp)
{
	int err = 0;
	if (group) {
		u32 exclude = 0;
		if (report) {
			atomic_inc(&skb->users);
			exclude = port_id;
		}
		NETLINK_CB(skb)->dst_group = group;
		(void)netlink_broadcast(sk, skb, exclude, group, gfp);
	}
	if (report)
		err = netlink_unicast(sk, skb, port_id, MSG_DONTWAIT);
	else if (!group)
		kfree_skb(skb); // nobody to send it to: not kept either
	return err < 0 ? err : 0;
}
EXPORT_SYMBOL(nlmsg_notify);

// Answers the port that sent in_skb, from the socket in_skb is charged to, so it works only while
// the input function has the buffer. When no buffer can be had, the requester gets ENOBUFS as a
// socket error instead of waiting for a lost answer.
void netlink_ack(struct skbuff *in_skb, struct netlink_message *nlh, int err)
{
	u32 port_id = NETLINK_CB(in_skb)->port_id;
	size_t payload = sizeof(struct netlink_error);
	if (err)
		payload += (size_t)nlmsg_len(nlh);
	struct skbuff *skb = nlmsg_new(payload, GFP_KERNEL);
	if (!skb) {
		if (struct sock *sk = lookup(in_skb->sk->net, nl_ep(in_skb->sk)->protocol, port_id)) {
			sk->err = ENOBUFS;
			sk->error_report(sk);
			sock_put(sk);
		}
		return;
	}
	struct netlink_message *rep =
		nlmsg_put(skb, port_id, nlh->sequence, NLMSG_ERROR, sizeof(struct netlink_error), 0);
	auto *errmsg = (struct netlink_error *)nlmsg_data(rep);
	errmsg->error = err;
	memcpy(&errmsg->request, nlh, sizeof(*nlh));
	(void)netlink_unicast(in_skb->sk, skb, port_id, MSG_DONTWAIT);
}
EXPORT_SYMBOL(netlink_ack);

int netlink_rcv_skb(struct skbuff *skb, int (*cb)(struct skbuff *skb, struct netlink_message *nlh))
{
	while (skb->len >= (u32)NLMSG_HDRLEN) {
		auto *nlh = (struct netlink_message *)skb->data;
		// A length below the header size could keep the loop from advancing, and one beyond the
		// buffer would let the callback read past it. Whatever is left of the buffer is then
		// ignored without an answer.
		if (nlh->length < (u32)NLMSG_HDRLEN || skb->len < nlh->length)
			return 0;
		int err = 0;
		if ((nlh->flags & NLM_F_REQUEST) && nlh->type >= NLMSG_MIN_TYPE)
			err = cb(skb, nlh);
		// -EINTR: a dump was started and answers for itself.
		if (err != -EINTR && ((nlh->flags & NLM_F_ACK) || err))
			netlink_ack(skb, nlh, err);
		// Messages start at aligned offsets, so a length of 21 moves on by 24. The last one may
		// lack its padding, hence the cap at what is left.
		u32 msglen = NLMSG_ALIGN(nlh->length);
		if (msglen > skb->len)
			msglen = skb->len;
		skb_pull(skb, msglen);
	}
	return 0;
}
EXPORT_SYMBOL(netlink_rcv_skb);

int netlink_dump_start(struct sock *ssk, struct skbuff *skb, const struct netlink_message *nlh,
		       int (*dump)(struct skbuff *skb, struct netlink_dump_state *cb),
		       int (*done)(struct netlink_dump_state *cb))
{
	auto *cb = (struct netlink_dump_state *)kzalloc(sizeof(struct netlink_dump_state), GFP_KERNEL);
	if (!cb)
		return -ENOBUFS;
	cb->dump_fn = dump;
	cb->done_fn = done;
	cb->request_header = (struct netlink_message *)nlh;
	// request_header points into this buffer and later steps still read it, so the dump keeps a
	// reference until free_dump_state.
	atomic_inc(&skb->users);
	cb->request_buffer = skb;

	struct sock *sk = lookup(ssk->net, nl_ep(ssk)->protocol, NETLINK_CB(skb)->port_id);
	if (!sk) {
		free_dump_state(cb);
		return -ECONNREFUSED;
	}
	netlink_endpoint *ep = nl_ep(sk);
	mutex_lock(ep->dump_mutex);
	// One dump per socket at a time; a second request is refused with -EBUSY and the running one
	// is not disturbed.
	if (ep->dump_state) {
		mutex_unlock(ep->dump_mutex);
		free_dump_state(cb);
		sock_put(sk);
		return -EBUSY;
	}
	ep->dump_state = cb;
	// Released before the first step, because netlink_dump_step takes the same mutex itself.
	mutex_unlock(ep->dump_mutex);
	(void)netlink_dump_step(sk);
	sock_put(sk);
	// The request loop sends no acknowledgement for a dump.
	return -EINTR;
}
EXPORT_SYMBOL(netlink_dump_start);

int netlink_change_ngroups(struct sock *sk, unsigned int groups)
{
	struct nl_protocol *p = &nl_table[nl_ep(sk)->protocol];
	if (groups < 32)
		groups = 32;
	unsigned long *old = nullptr;
	int err = 0;
	netlink_table_write_lock();
	// The bitmap is replaced only when more words are needed: with 64-bit longs, going from 32 to
	// 64 groups stays at one word, while 65 needs two.
	if (BITS_TO_LONGS(groups) > BITS_TO_LONGS(p->group_count)) {
		auto *bits = (unsigned long *)kzalloc(BITS_TO_LONGS(groups) * sizeof(long), GFP_ATOMIC);
		if (!bits) {
			err = -ENOMEM;
		} else {
			old = p->listener_bits;
			if (old)
				memcpy(bits, old, BITS_TO_LONGS(p->group_count) * sizeof(long));
			rcu_assign_pointer(p->listener_bits, bits);
		}
	}
	if (!err)
		p->group_count = groups;
	netlink_table_write_unlock();
	if (old) {
		// netlink_has_listeners may still read the old bitmap under RCU, so it is freed after a
		// grace period. The wait sleeps and therefore comes after the write lock is dropped.
		synchronize_rcu();
		kfree(old);
	}
	return err;
}
EXPORT_SYMBOL(netlink_change_ngroups);

void netlink_clear_multicast_users(struct sock *ksk, unsigned int group)
{
	netlink_table_write_lock();
	netlink_endpoint *ep;
	struct hlist_node *node, *tmp;
	// The safe form of the walk is needed because a member whose last group is cleared is unlinked
	// from this very list.
	hlist_for_each_entry_safe(ep, node, tmp, &nl_table[nl_ep(ksk)->protocol].member_list, member_node)
	{
		if (group - 1 < ep->group_bit_count)
			netlink_set_membership(ep, group, false);
	}
	netlink_table_write_unlock();
}
EXPORT_SYMBOL(netlink_clear_multicast_users);

void netlink_set_nonroot(int protocol, unsigned int flags)
{
	// The unsigned comparison also refuses negative protocol numbers.
	if ((unsigned int)protocol < MAX_LINKS)
		nl_table[protocol].unprivileged = flags;
}
EXPORT_SYMBOL(netlink_set_nonroot);

int netlink_register_notifier(struct notifier_block *nb) { return atomic_notifier_chain_register(&netlink_chain, nb); }
EXPORT_SYMBOL(netlink_register_notifier);

int netlink_unregister_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&netlink_chain, nb);
}
EXPORT_SYMBOL(netlink_unregister_notifier);

// For a message queue that notifies through netlink: the socket behind an
// open file, referenced; -ENOTSOCK or -EINVAL for another family.
struct sock *netlink_sock_of_file(struct file *file)
{
	int err;
	struct socket *sock = sock_from_file(file, &err);
	if (!sock)
		return (struct sock *)ERR_PTR(err);
	if (!sock->sk || !sock->ops || sock->ops->family != AF_NETLINK)
		return (struct sock *)ERR_PTR(-EINVAL);
	// The caller owns this reference; netlink_drop_queued is one way to give it back.
	sock_hold(sock->sk);
	return sock->sk;
}

// The queue's buffer it will not send, and its reference on the socket.
void netlink_drop_queued(struct sock *sk, struct skbuff *skb)
{
	kfree_skb(skb);
	sock_put(sk);
}

} // extern "C"

// After the namespaces and the socket layer, before every kernel user.
postcore_initcall(netlink_layer_init);
