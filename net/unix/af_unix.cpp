// Local sockets: family 1, addressed by a filesystem path or an abstract
// name; stream, datagram and sequenced-packet types.
#include <quarn/bug.h>
#include <quarn/net.h>
#include <quarn/sock.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fcntl.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/fs_struct.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/list.h>
#include <quarn/mount.h>
#include <quarn/mutex.h>
#include <quarn/namei.h>
#include <quarn/path.h>
#include <quarn/poll.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <net/net_namespace.h>
#include <quarn/kstrdup.h>
#include <quarn/seq_file.h>
#include <quarn/sysctl.h>

#include "af_unix.h"

namespace {

// Moves data between processes on one machine by putting buffers straight onto the receiving
// socket's queue. Sockets sit in a shared table under local_table_lock. Connects and addressed
// sends look up a target there and take a reference, then lock the target and check that it is
// still alive, because lookup and locking are separate steps. Connect, send, shutdown and close
// coordinate through the per-socket state lock, while readlock serialises binders and readers. A
// stream or seqpacket connect builds the server-side socket itself and queues it on the listener
// for accept to collect. Close unlinks the peer, drains the queue and may start a collection of
// files still in flight.
constexpr int TCP_ESTABLISHED = 1, TCP_SYN_SENT = 2, TCP_CLOSE = 7, TCP_LISTEN = 10;
constexpr u32 UNBOUND_BUCKET = 256;

// The extra last list holds sockets that have no lookup key of their own: unbound ones, and
// accepted ones that merely share their listener's name. Searches by name or inode use the other
// lists and so do not meet them.
constinit struct list_head local_table[UNBOUND_BUCKET + 1];
constinit DEFINE_SPINLOCK(local_table_lock);
constinit atomic_t local_nr_socks = ATOMIC_INIT(0);

constinit struct transport_protocol unix_proto = {.obj_size = sizeof(struct unix_sock), .name = "UNIX"};

// The cast works because sk is the first member of unix_sock; moving that member would break each
// conversion here.
struct unix_sock *unix_sk(struct sock *sk) { return (struct unix_sock *)sk; }
struct sock *unix_peer(struct sock *sk) { return unix_sk(sk)->peer; }
bool sock_dead(struct sock *sk) { return test_bit(SOCK_DEAD, &sk->flags); }
// Views the buffer's control area as this family's per-message data. The assertion below stops the
// build if that data outgrows the area.
struct local_buffer_info *lbi(struct skbuff *skb) { return (struct local_buffer_info *)skb->control; }
static_assert(sizeof(struct local_buffer_info) <= sizeof(((struct skbuff *)nullptr)->control));

// Holds a socket's state lock for a scope, so early returns release it too. After unlock() the
// pointer is null and the destructor does nothing; a second unlock() would pass that null on, so
// call it at most once.
struct state_guard {
	spinlock_t *l;
	explicit state_guard(struct sock *sk) : l(&unix_sk(sk)->lock) { spin_lock(l); }
	~state_guard()
	{
		if (l)
			spin_unlock(l);
	}
	void unlock()
	{
		spin_unlock(l);
		l = nullptr;
	}
	state_guard(const state_guard &) = delete;
	state_guard &operator=(const state_guard &) = delete;
};

// Takes two state locks in address order, so two threads locking the same pair from opposite ends
// cannot deadlock. If both arguments are the same socket, or b is null, one lock is taken; locking
// the same spinlock twice would hang.
void local_lock_pair(struct sock *a, struct sock *b)
{
	if (a == b || !b) {
		spin_lock(&unix_sk(a)->lock);
		return;
	}
	if (a < b) {
		spin_lock(&unix_sk(a)->lock);
		spin_lock(&unix_sk(b)->lock);
	} else {
		spin_lock(&unix_sk(b)->lock);
		spin_lock(&unix_sk(a)->lock);
	}
}

// Mirrors the cases of local_lock_pair, so it must be given the same pair. Release order does not
// matter for deadlock.
void local_unlock_pair(struct sock *a, struct sock *b)
{
	spin_unlock(&unix_sk(a)->lock);
	if (b && a != b)
		spin_unlock(&unix_sk(b)->lock);
}

// Returns the peer with a reference the caller must drop, or null. The reference is taken under
// the state lock; otherwise a concurrent close could clear the link and drop the last reference
// between the read and the hold.
struct sock *unix_peer_get(struct sock *s)
{
	state_guard g(s);
	struct sock *peer = unix_peer(s);
	if (peer)
		sock_hold(peer);
	return peer;
}

// Names are counted because an accepted socket shares its listener's name. The last holder frees
// it, and null is accepted for unbound sockets.
void local_name_put(struct local_name *addr)
{
	if (addr && atomic_dec_and_test(&addr->refs))
		kfree(addr);
}

// A socket counts as writable while at most a quarter of its send buffer is in use: with send_buf
// 100000, up to 25000 bytes may be outstanding.
bool local_writable(struct sock *sk) { return atomic_read(&sk->send_alloc) * 4 <= sk->send_buf; }

// The comparison is strict, so a queue may hold one entry more than the backlog: with a backlog of
// 10 it is full at 11, and a backlog of 0 still admits one.
bool recvq_full(struct sock *sk) { return skb_queue_len(&sk->recv_queue) > sk->max_ack_backlog; }

// Leaves the link pointing at itself, so removing a socket twice is harmless and the destructor's
// list_empty check holds. The caller holds local_table_lock.
void table_remove_locked(struct sock *sk)
{
	list_del_init(&unix_sk(sk)->table_link);
}

void table_insert_locked(u32 bucket, struct sock *sk)
{
	list_add(&unix_sk(sk)->table_link, &local_table[bucket]);
}

// Compares namespace, length and raw bytes, but not the type. That is enough because the bucket is
// the name's hash XORed with the type: for hash 0x40, types 1 and 2 land in 0x41 and 0x42. It
// reads bound_name without a null check, so sockets in the lists it searches must have a name. The
// result carries no reference; the caller must keep holding the table lock or take one.
struct sock *find_abstract_locked(struct net_namespace *net, struct sockaddr_un *sunname, int len, u32 bucket)
{
	struct unix_sock *u;
	list_for_each_entry(u, &local_table[bucket], table_link) {
		if (u->sk.net != net)
			continue;
		if (u->bound_name->name_len == len && !memcmp(&u->bound_name->name, sunname, (size_t)len))
			return &u->sk;
	}
	return nullptr;
}

struct sock *find_by_inode(struct net_namespace *net, struct inode *inode)
{
	spin_guard g(local_table_lock);
	struct unix_sock *u;
	// Path-bound sockets are filed by the low eight bits of their inode number, so inode 1000 is
	// sought in list 232. unix_bind must use the same rule when inserting.
	list_for_each_entry(u, &local_table[inode->i_ino & 255], table_link) {
		if (u->sk.net == net && u->fs_entry && u->fs_entry->d_inode == inode) {
			// The reference must be taken before the guard releases the table lock, or the socket
			// could be freed on the way back to the caller.
			sock_hold(&u->sk);
			return &u->sk;
		}
	}
	return nullptr;
}

// Turns an address into a referenced socket, or returns null with the reason in *error. A nonzero
// first path byte means a filesystem lookup, a zero one an abstract name. The result is not locked
// and may die at once, so callers recheck sock_dead under its state lock.
struct sock *local_find_target(struct net_namespace *net, struct sockaddr_un *sunname, int len, int type, u32 hash,
			       int *error)
{
	if (sunname->sun_path[0]) {
		struct nameidata nd;
		int err = path_lookup(sunname->sun_path, WALK_FOLLOW, &nd);
		if (err) {
			*error = err;
			return nullptr;
		}
		struct inode *inode = nd.path.dentry->d_inode;
		// Connecting or sending to a path requires write permission on the socket's inode.
		err = inode_permission(inode, PERM_WRITE);
		struct sock *u = nullptr;
		if (!err) {
			// Set in advance, this covers both an inode that is not a socket and a socket file
			// that no live socket in this namespace is bound to.
			err = -ECONNREFUSED;
			if (S_ISSOCK(inode->i_mode))
				u = find_by_inode(net, inode);
		}
		path_put(&nd.path);
		if (!u) {
			*error = err;
			return nullptr;
		}
		// The inode search ignores the type, so it is checked here; the abstract search gets the
		// same effect from its bucket number.
		if (u->type != type) {
			sock_put(u);
			*error = -EPROTOTYPE;
			return nullptr;
		}
		return u;
	}
	spin_guard g(local_table_lock);
	struct sock *u = find_abstract_locked(net, sunname, len, hash ^ (u32)type);
	if (!u) {
		*error = -ECONNREFUSED;
		return nullptr;
	}
	sock_hold(u);
	return u;
}

// Called when send buffer space is freed. Wakes sleepers and signals asynchronous waiters only
// once usage is back to a quarter of the buffer, so a blocked writer is not woken for each small
// release.
void unix_write_space(struct sock *sk)
{
	read_lock_guard<irq_mode::unchanged> g(sk->callback_lock);
	if (!local_writable(sk))
		return;
	if (sk->sleep && waitqueue_active(sk->sleep))
		wake_up_interruptible_sync(sk->sleep);
	if (sk->socket)
		sock_wake_async(sk->socket, 2, POLL_OUT);
}

// Final teardown once the last reference is gone. By now the socket must be off the table,
// detached from its struct socket and charged for no send memory. One that was never marked dead
// is reported and left alone, so its name and its place in the count are kept.
void unix_sock_destructor(struct sock *sk)
{
	struct unix_sock *u = unix_sk(sk);
	skb_queue_purge(&sk->recv_queue);
	WARN_ON(atomic_read(&sk->send_alloc));
	WARN_ON(!list_empty(&u->table_link));
	WARN_ON(sk->socket);
	if (!sock_dead(sk)) {
		printk("Attempt to release alive unix socket: %p\n", sk);
		return;
	}
	local_name_put(u->bound_name);
	atomic_dec(&local_nr_socks);
}

struct sock *local_create_sock(struct net_namespace *net, struct socket *sock)
{
	// Counting first and comparing afterwards lets racing creators see each other. With a file
	// limit of 1000 the 2001st socket is refused, and each failure path gives its count back.
	if (atomic_inc_return(&local_nr_socks) > 2 * get_max_files()) {
		atomic_dec(&local_nr_socks);
		return nullptr;
	}
	struct sock *sk = sk_alloc(net, AF_UNIX, GFP_KERNEL, &unix_proto);
	if (!sk) {
		atomic_dec(&local_nr_socks);
		return nullptr;
	}
	sock_init_data(sock, sk);
	struct unix_sock *u = unix_sk(sk);
	sk->write_space = unix_write_space;
	// The namespace's sysctl is sampled here, so a later change affects new sockets only.
	// unix_listen replaces the value with its own backlog.
	sk->max_ack_backlog = (u16)unix_net_max_dgram_qlen(net);
	sk->destruct = unix_sock_destructor;
	spin_lock_init(&u->lock);
	mutex_init(&u->readlock);
	init_waitqueue_head(&u->room_wait);
	INIT_LIST_HEAD(&u->table_link);
	INIT_LIST_HEAD(&u->gc_link);
	atomic_set(&u->inflight_count, 0);
	// Inserting comes last, since the table makes the socket visible to other threads.
	spin_guard g(local_table_lock);
	table_insert_locked(UNBOUND_BUCKET, sk);
	return sk;
}

// A sleep for room in other's queue; the caller holds other's state lock,
// which this releases.
long local_wait_for_room(struct sock *other, long timeo)
{
	// The caller keeps its reference to other, because the wait queue lives inside that socket.
	// After the return it must lock other again and repeat all its checks.
	struct unix_sock *u = unix_sk(other);
	wait_queue_t wait;
	init_waitqueue_entry(&wait, current);
	// Queue on room_wait before testing the condition: a wakeup that arrives between the test and
	// the sleep then makes schedule_timeout return early instead of being lost.
	prepare_to_wait_exclusive(&u->room_wait, &wait, TASK_INTERRUPTIBLE);
	bool sched = !sock_dead(other) && !(other->shutdown & RCV_SHUTDOWN) && recvq_full(other);
	spin_unlock(&u->lock);
	if (sched)
		timeo = schedule_timeout(timeo);
	finish_wait(&u->room_wait, &wait);
	return timeo;
}

// Gives an unbound socket a generated abstract name. Succeeds without change if it already has
// one, so callers may test bound_name without a lock first.
int local_auto_name(struct socket *sock)
{
	static u32 ordernum = 1;
	struct sock *sk = sock->sk;
	struct unix_sock *u = unix_sk(sk);
	// Another binder may sleep in the file system with it held.
	if (mutex_lock_interruptible(&u->readlock))
		return -ERESTARTSYS;
	int err = 0;
	if (u->bound_name)
		goto out;
	{
		// Allocated before the spinlock is taken, because a GFP_KERNEL allocation may sleep.
		struct local_name *addr = (struct local_name *)kzalloc(sizeof(*addr) + 16, GFP_KERNEL);
		err = -ENOMEM;
		if (!addr)
			goto out;
		atomic_set(&addr->refs, 1);
		for (;;) {
			spin_lock(&local_table_lock);
			u32 n = ordernum;
			// The counter is shared by all namespaces, guarded by the table lock, and wraps at 20
			// bits: 0xFFFFF is followed by 0.
			ordernum = (ordernum + 1) & 0xFFFFF;
			local_auto_name_fill(addr, n);
			addr->bucket = local_name_bucket(&addr->name, addr->name_len) ^ sk->type;
			// A free name leaves the loop with the table lock still held, so no other binder can
			// claim it between this test and the insertion below.
			if (!find_abstract_locked(sk->net, &addr->name, addr->name_len, addr->bucket))
				break;
			spin_unlock(&local_table_lock);
			// After a run of taken names, give up the processor now and then; this must happen
			// with the spinlock dropped.
			if (!(ordernum & 0xFF))
				yield();
		}
		table_remove_locked(sk);
		u->bound_name = addr;
		table_insert_locked(addr->bucket, sk);
		spin_unlock(&local_table_lock);
		err = 0;
	}
out:
	mutex_unlock(&u->readlock);
	return err;
}

// Shuts a socket down for good and drops the reference it was created with. embryo is true for a
// connection that was queued on a listener but not accepted, whose client must then see a reset.
int unix_release_sock(struct sock *sk, bool embryo)
{
	struct unix_sock *u = unix_sk(sk);
	{
		// Leaving the table first stops new lookups. A thread that already found the socket will
		// see SOCK_DEAD, which sock_orphan sets under the state lock below.
		spin_guard g(local_table_lock);
		table_remove_locked(sk);
	}
	struct dentry *dentry;
	struct vfsmount *mnt;
	struct sock *skpair;
	int state;
	{
		state_guard g(sk);
		sock_orphan(sk);
		sk->shutdown = SHUTDOWN_MASK;
		dentry = u->fs_entry;
		u->fs_entry = nullptr;
		mnt = u->fs_mount;
		u->fs_mount = nullptr;
		// The old state must be saved, as it decides below whether queued buffers carry data or
		// unaccepted connections.
		state = sk->state;
		sk->state = TCP_CLOSE;
		skpair = u->peer;
		u->peer = nullptr;
	}
	// Threads waiting for room in this queue must wake to find the socket dead; nothing will drain
	// it for them any more.
	wake_up_interruptible_all(&u->room_wait);
	if (skpair) {
		if (sk->type == SOCK_STREAM || sk->type == SOCK_SEQPACKET) {
			{
				state_guard g(skpair);
				skpair->shutdown = SHUTDOWN_MASK;
				// Unread data, or a connection that was not accepted, means the peer's bytes were
				// lost, so it gets ECONNRESET rather than a plain end of stream.
				if (!skb_queue_empty(&sk->recv_queue) || embryo)
					skpair->err = ECONNRESET;
			}
			skpair->state_change(skpair);
			sk_wake_async(skpair, 1, POLL_HUP);
		}
		// Drops the reference that the peer pointer owned.
		sock_put(skpair);
	}
	while (struct skbuff *skb = skb_dequeue(&sk->recv_queue)) {
		// On a listener each buffer stands for an embryo reached through skb->sk. The recursion
		// goes one level deep, because an embryo is in the established state, not listening.
		if (state == TCP_LISTEN)
			unix_release_sock(skb->sk, true);
		kfree_skb(skb);
	}
	if (dentry)
		dput(dentry);
	if (mnt)
		mntput(mnt);
	sock_put(sk);
	// Closing this socket may have cut the last way to files that were passed over sockets but not
	// received, so a collection is run if such files exist.
	if (local_inflight_any())
		local_collect_garbage();
	return 0;
}

int unix_release(struct socket *sock)
{
	struct sock *sk = sock->sk;
	if (!sk)
		return 0;
	// Clearing the pointer makes a repeated release return early.
	sock->sk = nullptr;
	return unix_release_sock(sk, false);
}

// Binds to a path by creating a socket inode, or to an abstract name by claiming it in the table.
// An address that holds nothing but the family asks for an automatic name. A socket can be bound
// once; a second try gives EINVAL.
int unix_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	struct sock *sk = sock->sk;
	struct unix_sock *u = unix_sk(sk);
	struct sockaddr_un *sunaddr = (struct sockaddr_un *)uaddr;
	if (addr_len >= (int)sizeof(short) && sunaddr->sun_family != AF_UNIX)
		return -EINVAL;
	if (addr_len == sizeof(short))
		return local_auto_name(sock);
	u32 hash = 0;
	int len = local_check_name(sunaddr, addr_len, &hash);
	if (len < 0)
		return len;
	// Held throughout, so two binds of one socket cannot both see it unnamed. It is a mutex
	// because the filesystem work below may sleep.
	if (mutex_lock_interruptible(&u->readlock))
		return -ERESTARTSYS;
	int err = -EINVAL;
	struct local_name *addr = nullptr;
	struct nameidata nd;
	struct dentry *dentry = nullptr;
	if (u->bound_name)
		goto out;
	err = -ENOMEM;
	addr = (struct local_name *)kmalloc(sizeof(*addr) + 1, GFP_KERNEL);
	if (!addr)
		goto out;
	memcpy(&addr->name, sunaddr, (size_t)len);
	addr->name_len = len;
	addr->bucket = hash ^ sk->type;
	atomic_set(&addr->refs, 1);
	if (sunaddr->sun_path[0]) {
		err = path_lookup(sunaddr->sun_path, WALK_PARENT, &nd);
		if (err)
			goto out_free;
		struct inode *dir = nd.path.dentry->d_inode;
		// Looks up the last path component with the parent directory's i_mutex taken. The mutex is
		// held even when this returns an error, which is why the unlock below runs on both paths.
		dentry = lookup_create(&nd, 0);
		err = (int)PTR_ERR(dentry);
		if (!IS_ERR(dentry)) {
			int mode = S_IFSOCK | (0777 & ~current->fs->umask);
			// Write access to the mount must be held around vfs_mknod, and fails here on a
			// read-only mount.
			err = mnt_want_write(nd.path.mnt);
			if (!err) {
				err = vfs_mknod(dir, dentry, mode, 0);
				mnt_drop_write(nd.path.mnt);
			}
			if (err)
				dput(dentry);
		}
		mutex_unlock(&dir->i_mutex);
		if (err) {
			path_put(&nd.path);
			// An existing file at the path is reported as an address in use, as socket callers
			// expect.
			if (err == -EEXIST)
				err = -EADDRINUSE;
			goto out_free;
		}
		// Only the parent's dentry is dropped. The mount reference in nd and the new dentry's
		// reference move into the socket, and unix_release_sock drops them.
		dput(nd.path.dentry);
		addr->bucket = UNBOUND_BUCKET;
		spin_guard g(local_table_lock);
		table_remove_locked(sk);
		u->fs_entry = dentry;
		u->fs_mount = nd.path.mnt;
		u->bound_name = addr;
		// Filed by inode number, not by addr->bucket, because find_by_inode searches by inode. The
		// same path may be reached under different names, but the inode is the same.
		table_insert_locked((u32)(dentry->d_inode->i_ino & 255), sk);
		err = 0;
		goto out;
	}
	{
		spin_guard g(local_table_lock);
		err = -EADDRINUSE;
		// The test and the insertion share one hold of the table lock, so two binders cannot claim
		// the same name. The guard releases it on either goto, before the labels run.
		if (find_abstract_locked(sk->net, sunaddr, len, addr->bucket))
			goto out_free;
		table_remove_locked(sk);
		u->bound_name = addr;
		table_insert_locked(addr->bucket, sk);
		err = 0;
		goto out;
	}
out_free:
	kfree(addr);
out:
	mutex_unlock(&u->readlock);
	return err;
}

// Makes a bound, unconnected socket accept connections. Calling it again on a listener is allowed
// and changes the backlog.
int unix_listen(struct socket *sock, int backlog)
{
	struct sock *sk = sock->sk;
	struct unix_sock *u = unix_sk(sk);
	if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
		return -EOPNOTSUPP;
	if (!u->bound_name)
		return -EINVAL;
	state_guard g(sk);
	if (sk->state != TCP_CLOSE && sk->state != TCP_LISTEN)
		return -EINVAL;
	// A larger backlog may make room, so connecting threads asleep in local_wait_for_room are
	// woken to look again. They need the state lock held here, so they see the new value.
	if (backlog > sk->max_ack_backlog)
		wake_up_interruptible_all(&u->room_wait);
	sk->max_ack_backlog = (u16)backlog;
	sk->state = TCP_LISTEN;
	// Records the listener's effective ids at this moment; each connecting client copies them as
	// its peer's credentials.
	sk->peer_cred = {(u32)current->tgid, current->euid, current->egid};
	return 0;
}

// Builds the server's end of the connection, links both ends and queues the new socket on the
// listener. The caller does not wait for accept; it sleeps only when the listener's queue is full.
// Allocation is done before any state lock is taken, since it may sleep.
int unix_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags)
{
	struct sockaddr_un *sunaddr = (struct sockaddr_un *)uaddr;
	struct sock *sk = sock->sk;
	struct net_namespace *net = sk->net;
	struct unix_sock *u = unix_sk(sk);
	u32 hash = 0;
	int err = local_check_name(sunaddr, addr_len, &hash);
	if (err < 0)
		return err;
	addr_len = err;
	if (test_bit(SOCK_PASSCRED, &sock->flags) && !u->bound_name && (err = local_auto_name(sock)))
		return err;
	long timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);
	struct sock *other = nullptr;
	struct skbuff *skb = nullptr;
	struct sock *newsk = local_create_sock(net, nullptr);
	err = -ENOMEM;
	if (!newsk)
		goto out;
	// The new socket has no struct socket whose wait queue it could use, so it borrows its own
	// room_wait.
	newsk->sleep = &unix_sk(newsk)->room_wait;
	skb = skb_new(1, GFP_KERNEL);
	if (!skb)
		goto out;
	// Ties the buffer to the new socket, which is how unix_accept later finds it through skb->sk.
	sock_own_wbuf(skb, newsk);
restart:
	other = local_find_target(net, sunaddr, addr_len, sk->type, hash, &err);
	if (!other)
		goto out;
	spin_lock(&unix_sk(other)->lock);
	if (sock_dead(other)) {
		spin_unlock(&unix_sk(other)->lock);
		sock_put(other);
		// The target died between lookup and lock. Searching again may find a new socket bound to
		// the same name, or end with an error.
		goto restart;
	}
	err = -ECONNREFUSED;
	if (other->state != TCP_LISTEN || (other->shutdown & RCV_SHUTDOWN))
		goto out_unlock;
	if (recvq_full(other)) {
		err = -EAGAIN;
		if (!timeo)
			goto out_unlock;
		// Returns with other unlocked and timeo reduced to the time left. Everything is then
		// looked up afresh; if the time has run out and the queue is still full, the next pass
		// returns EAGAIN.
		timeo = local_wait_for_room(other, timeo);
		err = sock_intr_errno(timeo);
		if (signal_pending(current))
			goto out;
		sock_put(other);
		goto restart;
	}
	{
		int st = sk->state;
		// Tested before our own lock is taken, while the listener's is held. That rules out
		// deadlock: other is listening and we must be closed, so we are neither locking ourselves
		// nor facing a thread that does the same the other way round.
		if (st != TCP_CLOSE) {
			err = st == TCP_ESTABLISHED ? -EISCONN : -EINVAL;
			goto out_unlock;
		}
		spin_lock(&u->lock);
		// The first look at the state was made without our lock, so another thread may have
		// connected this socket meanwhile; if so, start over.
		if (sk->state != st) {
			spin_unlock(&u->lock);
			spin_unlock(&unix_sk(other)->lock);
			sock_put(other);
			goto restart;
		}
	}
	err = security_unix_stream_connect(sock, other->socket, newsk);
	if (err) {
		spin_unlock(&u->lock);
		goto out_unlock;
	}
	{
		struct unix_sock *newu = unix_sk(newsk), *otheru = unix_sk(other);
		// Each peer pointer owns a reference to the socket it names, so both directions take one.
		sock_hold(sk);
		newu->peer = sk;
		newsk->state = TCP_ESTABLISHED;
		newsk->type = sk->type;
		newsk->peer_cred = {(u32)current->tgid, current->euid, current->egid};
		if (otheru->bound_name) {
			atomic_inc(&otheru->bound_name->refs);
			// The accepted socket reports the listener's address but stays on the unbound list, so
			// a lookup of that name still finds the listener.
			newu->bound_name = otheru->bound_name;
		}
		if (otheru->fs_entry) {
			newu->fs_entry = dget(otheru->fs_entry);
			newu->fs_mount = mntget(otheru->fs_mount);
		}
		sk->peer_cred = other->peer_cred;
		sock->state = SS_CONNECTED;
		sk->state = TCP_ESTABLISHED;
		sock_hold(newsk);
		u->peer = newsk;
	}
	spin_unlock(&u->lock);
	// Queued under the listener's lock, where it was just seen alive, listening and with room.
	// Close takes the same lock before it drains the queue, so the buffer cannot be left behind.
	skb_queue_tail(&other->recv_queue, skb);
	spin_unlock(&unix_sk(other)->lock);
	other->data_ready(other, 0);
	sock_put(other);
	return 0;
out_unlock:
	spin_unlock(&unix_sk(other)->lock);
out:
	if (skb)
		kfree_skb(skb);
	// A new socket that was not connected has no peer or name yet, so releasing it undoes just its
	// creation.
	if (newsk)
		unix_release_sock(newsk, false);
	if (other)
		sock_put(other);
	return err;
}

// Links two fresh sockets, each holding a reference to the other. Both get the caller's
// credentials, since one process made both ends. Datagram pairs keep their unconnected state and
// rely on the peer pointer alone.
int unix_socketpair(struct socket *socka, struct socket *sockb)
{
	struct sock *ska = socka->sk, *skb = sockb->sk;
	sock_hold(ska);
	sock_hold(skb);
	unix_sk(ska)->peer = skb;
	unix_sk(skb)->peer = ska;
	ska->peer_cred = skb->peer_cred = {(u32)current->tgid, current->euid, current->egid};
	if (ska->type != SOCK_DGRAM) {
		ska->state = skb->state = TCP_ESTABLISHED;
		socka->state = sockb->state = SS_CONNECTED;
	}
	return 0;
}

// Takes a finished connection off the listener's queue and attaches it to newsock. The handshake
// was completed in unix_stream_connect, so nothing is negotiated here.
int unix_accept(struct socket *sock, struct socket *newsock, int flags)
{
	struct sock *sk = sock->sk;
	if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
		return -EOPNOTSUPP;
	if (sk->state != TCP_LISTEN)
		return -EINVAL;
	int err = 0;
	struct skbuff *skb = skb_recv_datagram(sk, 0, flags & O_NONBLOCK, &err);
	// No buffer and no error is what a listener that was shut down gives, and it is reported as
	// EINVAL.
	if (!skb)
		return err ? err : -EINVAL;
	struct sock *tsk = skb->sk;
	// The buffer's reference goes with it; the embryo's own passes to the new socket.
	sock_hold(tsk);
	kfree_skb(skb);
	// One queue slot became free, so one waiting connector can go on; they wait exclusively.
	wake_up_interruptible(&unix_sk(sk)->room_wait);
	{
		state_guard g(tsk);
		newsock->state = SS_CONNECTED;
		sock_graft(tsk, newsock);
	}
	sock_put(tsk);
	return 0;
}

// Reports the socket's own address or its peer's. Without a name the result is just the family,
// with length sizeof(short). Both branches take a reference, so one sock_put serves both.
int unix_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer)
{
	struct sock *sk = sock->sk;
	struct sockaddr_un *sunaddr = (struct sockaddr_un *)uaddr;
	if (peer) {
		sk = unix_peer_get(sk);
		if (!sk)
			return -ENOTCONN;
	} else {
		sock_hold(sk);
	}
	{
		state_guard g(sk);
		struct local_name *addr = unix_sk(sk)->bound_name;
		if (!addr) {
			sunaddr->sun_family = AF_UNIX;
			sunaddr->sun_path[0] = 0;
			*uaddr_len = sizeof(short);
		} else {
			*uaddr_len = addr->name_len;
			memcpy(sunaddr, &addr->name, (size_t)addr->name_len);
		}
	}
	sock_put(sk);
	return 0;
}

// Gives the receiver the sender's address; an unbound sender leaves a name length of 0.
void unix_copy_addr(struct msghdr *msg, struct sock *sk)
{
	struct unix_sock *u = unix_sk(sk);
	msg->msg_namelen = 0;
	if (u->bound_name) {
		msg->msg_namelen = u->bound_name->name_len;
		memcpy(msg->msg_name, &u->bound_name->name, (size_t)u->bound_name->name_len);
	}
}

int unix_shutdown(struct socket *sock, int mode)
{
	struct sock *sk = sock->sk;
	// Turns the call's 0, 1 or 2 into one bit per direction: 0 becomes 1, 1 becomes 2 and 2
	// becomes 3, which is both. A value of 3 gives 4, which masks to 0, and the call does nothing.
	mode = (mode + 1) & (RCV_SHUTDOWN | SEND_SHUTDOWN);
	if (!mode)
		return 0;
	struct sock *other;
	{
		state_guard g(sk);
		sk->shutdown |= (u8)mode;
		other = unix_peer(sk);
		if (other)
			sock_hold(other);
	}
	sk->state_change(sk);
	if (other && (sk->type == SOCK_STREAM || sk->type == SOCK_SEQPACKET)) {
		// Directions cross over: when we stop receiving, the peer can no longer send, and when we
		// stop sending, the peer has no more to receive.
		int peer_mode = 0;
		if (mode & RCV_SHUTDOWN)
			peer_mode |= SEND_SHUTDOWN;
		if (mode & SEND_SHUTDOWN)
			peer_mode |= RCV_SHUTDOWN;
		{
			// The two sockets are locked one after the other, not together, so no lock order is
			// needed here.
			state_guard g(other);
			other->shutdown |= (u8)peer_mode;
		}
		other->state_change(other);
		if (peer_mode == SHUTDOWN_MASK)
			sk_wake_async(other, 1, POLL_HUP);
		else if (peer_mode & RCV_SHUTDOWN)
			sk_wake_async(other, 1, POLL_IN);
	}
	if (other)
		sock_put(other);
	return 0;
}

int unix_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;
	int amount;
	switch (cmd) {
	case 0x5411: // output queue
		amount = atomic_read(&sk->send_alloc);
		break;
	case 0x541B: { // input queue
		if (sk->state == TCP_LISTEN)
			return -EINVAL;
		// Keeps the list stable during the walk. The guard ends with this block, so copy_to_user,
		// which may fault and sleep, runs without the lock.
		irqsave_guard g(sk->recv_queue.lock);
		amount = 0;
		for (struct skbuff *skb = sk->recv_queue.next; skb != (struct skbuff *)&sk->recv_queue;
		     skb = skb->next) {
			amount += (int)skb->len;
			// A datagram receive returns one message, so only the first one counts; the other
			// types add up the whole queue. With messages of 100 and 50 bytes, a datagram socket
			// reports 100 and the others 150.
			if (sk->type == SOCK_DGRAM)
				break;
		}
		break;
	}
	default:
		return -ENOIOCTLCMD;
	}
	return copy_to_user((void *)arg, &amount, sizeof(amount)) ? -EFAULT : 0;
}

unsigned int unix_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
	struct sock *sk = sock->sk;
	poll_wait(file, sk->sleep, wait);
	unsigned int mask = 0;
	if (sk->err)
		mask |= POLLERR;
	if (sk->shutdown == SHUTDOWN_MASK)
		mask |= POLLHUP;
	// End of stream counts as readable, because a read then returns at once instead of blocking.
	if (sk->shutdown & RCV_SHUTDOWN)
		mask |= POLLRDHUP | POLLIN | POLLRDNORM;
	if (!skb_queue_empty(&sk->recv_queue))
		mask |= POLLIN | POLLRDNORM;
	if ((sk->type == SOCK_STREAM || sk->type == SOCK_SEQPACKET) && sk->state == TCP_CLOSE)
		mask |= POLLHUP;
	if (local_writable(sk))
		mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
	return mask;
}

// Differs from unix_poll in that writability also depends on room in a connected peer's queue,
// matching the check in unix_dgram_sendmsg.
unsigned int unix_dgram_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
	struct sock *sk = sock->sk;
	poll_wait(file, sk->sleep, wait);
	unsigned int mask = 0;
	if (sk->err)
		mask |= POLLERR;
	if (sk->shutdown & RCV_SHUTDOWN)
		mask |= POLLRDHUP | POLLIN | POLLRDNORM;
	if (sk->shutdown == SHUTDOWN_MASK)
		mask |= POLLHUP;
	if (!skb_queue_empty(&sk->recv_queue))
		mask |= POLLIN | POLLRDNORM;
	if (sk->type == SOCK_SEQPACKET) {
		if (sk->state == TCP_CLOSE)
			mask |= POLLHUP;
		if (sk->state == TCP_SYN_SENT)
			return mask;
	}
	bool writable = local_writable(sk);
	if (writable) {
		// A full peer's queue is read under no wait: the peer may go away
		// before this poll ends, so its room queue is not slept on.
		struct sock *other = unix_peer_get(sk);
		if (other) {
			// A peer that is connected back to this socket is exempt from the queue limit, just as
			// when sending.
			if (unix_peer(other) != sk && recvq_full(other))
				writable = false;
			sock_put(other);
		}
	}
	if (writable)
		mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
	else
		set_bit(SOCK_ASYNC_NOSPACE, &sock->flags);
	return mask;
}

// After sk drops or changes its peer, messages still queued from before are discarded and blocked
// senders are woken. If the old peer still points at sk, it learns of the loss through ECONNRESET.
// Nothing happens when the queue was empty.
void local_dgram_drop_peer(struct sock *sk, struct sock *other)
{
	if (skb_queue_empty(&sk->recv_queue))
		return;
	skb_queue_purge(&sk->recv_queue);
	wake_up_interruptible_all(&unix_sk(sk)->room_wait);
	if (!sock_dead(other) && unix_peer(other) == sk) {
		other->err = ECONNRESET;
		other->error_report(other);
	}
}

// Sets the default destination of a datagram socket, or clears it when the family is AF_UNSPEC.
// The target is not asked and keeps its own peer as it is.
int unix_dgram_connect(struct socket *sock, struct sockaddr *addr, int alen, int flags)
{
	struct sock *sk = sock->sk;
	struct net_namespace *net = sk->net;
	struct sockaddr_un *sunaddr = (struct sockaddr_un *)addr;
	struct sock *other;
	int err;
	if (alen >= (int)sizeof(short) && addr->sa_family == AF_UNSPEC) {
		other = nullptr;
		spin_lock(&unix_sk(sk)->lock);
	} else {
		u32 hash = 0;
		alen = local_check_name(sunaddr, alen, &hash);
		if (alen < 0)
			return alen;
		if (test_bit(SOCK_PASSCRED, &sock->flags) && !unix_sk(sk)->bound_name && (err = local_auto_name(sock)))
			return err;
	restart:
		other = local_find_target(net, sunaddr, alen, sock->type, hash, &err);
		if (!other)
			return err;
		local_lock_pair(sk, other);
		if (sock_dead(other)) {
			local_unlock_pair(sk, other);
			sock_put(other);
			goto restart;
		}
		err = -EPERM;
		// A target connected to some other socket accepts messages from that socket alone.
		if (unix_peer(other) && unix_peer(other) != sk)
			goto out_unlock;
		err = security_unix_may_send(sk->socket, other->socket);
		if (err)
			goto out_unlock;
	}
	{
		struct sock *old = unix_peer(sk);
		// The reference from the lookup passes to the peer pointer, so it is not dropped on
		// success. The old peer's reference is released below, after both locks are gone.
		unix_sk(sk)->peer = other;
		local_unlock_pair(sk, other);
		if (old) {
			local_dgram_drop_peer(sk, old);
			sock_put(old);
		}
	}
	return 0;
out_unlock:
	local_unlock_pair(sk, other);
	sock_put(other);
	return err;
}

// These per-message credentials use the real user and group ids, unlike the peer_cred fields,
// which hold the effective ones.
void fill_creds(struct local_buffer_info *info)
{
	info->sender_creds = {(u32)current->tgid, current->uid, current->gid};
	info->sender_secid = 0;
}

// The message's control data: 0, or the error that ends the send.
int local_scm_send(struct socket *sock, struct msghdr *msg, struct local_buffer_info *info, bool with_secid)
{
	local_gc_wait();
	fill_creds(info);
	info->passed_files = nullptr;
	// Without a security module there is no id: the receiver gets no context.
	if (with_secid && security_socket_getpeersec_dgram(sock, nullptr, &info->sender_secid))
		info->sender_secid = 0;
	return __scm_send(sock, msg, &info->sender_creds, &info->passed_files);
}

// Sends one message whole, to the given address or else to the connected peer. The buffer is
// allocated and filled before the receiver is locked, because both steps may sleep.
int unix_dgram_sendmsg(struct kiocb *kiocb, struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	struct net_namespace *net = sk->net;
	struct sockaddr_un *sunaddr = (struct sockaddr_un *)msg->msg_name;
	struct sock *other = nullptr;
	int namelen = 0;
	u32 hash = 0;
	struct skbuff *skb;
	long timeo;
	struct local_buffer_info info;
	int err = local_scm_send(sock, msg, &info, true);
	if (err < 0)
		return err;
	err = -EOPNOTSUPP;
	if (msg->msg_flags & MSG_OOB)
		goto out;
	if (msg->msg_namelen) {
		err = local_check_name(sunaddr, msg->msg_namelen, &hash);
		if (err < 0)
			goto out;
		namelen = err;
	} else {
		sunaddr = nullptr;
		err = -ENOTCONN;
		other = unix_peer_get(sk);
		if (!other)
			goto out;
	}
	if (test_bit(SOCK_PASSCRED, &sock->flags) && !unix_sk(sk)->bound_name && (err = local_auto_name(sock)))
		goto out;
	err = -EMSGSIZE;
	// A message is not split, so it must fit the send buffer less 32 bytes: with send_buf 1000 the
	// largest is 968.
	if (len > (size_t)sk->send_buf - 32)
		goto out;
	skb = sock_alloc_send_skb(sk, len, msg->msg_flags & MSG_DONTWAIT, &err);
	if (!skb)
		goto out;
	*lbi(skb) = info;
	// The structure copy also brought the file list pointer, which info still owns and releases
	// itself. It is cleared so that the buffer holds only what local_attach_files gives it.
	lbi(skb)->passed_files = nullptr;
	err = local_attach_files(skb, info.passed_files);
	if (err)
		goto out_free;
	err = memcpy_fromiovec(skb_put(skb, (unsigned int)len), msg->msg_iov, (int)len);
	if (err)
		goto out_free;
	timeo = sock_sndtimeo(sk, msg->msg_flags & MSG_DONTWAIT);
restart:
	// other is null here either for an addressed send or after a dead target was dropped. With no
	// address to look up again, the send ends in ECONNRESET.
	if (!other) {
		err = -ECONNRESET;
		if (!sunaddr)
			goto out_free;
		other = local_find_target(net, sunaddr, namelen, sk->type, hash, &err);
		if (!other)
			goto out_free;
	}
	spin_lock(&unix_sk(other)->lock);
	err = -EPERM;
	if (unix_peer(other) && unix_peer(other) != sk)
		goto out_unlock;
	if (sock_dead(other)) {
		spin_unlock(&unix_sk(other)->lock);
		err = 0;
		spin_lock(&unix_sk(sk)->lock);
		// The dead socket is our own peer: forget it, drop the pointer's reference as well as
		// ours, and report a refused connection. If the target came from an address instead, err
		// stays 0 and the address is looked up again.
		if (unix_peer(sk) == other) {
			unix_sk(sk)->peer = nullptr;
			spin_unlock(&unix_sk(sk)->lock);
			local_dgram_drop_peer(sk, other);
			sock_put(other);
			err = -ECONNREFUSED;
		} else {
			spin_unlock(&unix_sk(sk)->lock);
		}
		sock_put(other);
		other = nullptr;
		if (err)
			goto out_free;
		goto restart;
	}
	err = -EPIPE;
	if (other->shutdown & RCV_SHUTDOWN)
		goto out_unlock;
	// Seqpacket sockets had their security check when they connected, so it is not repeated for
	// each message.
	if (sk->type != SOCK_SEQPACKET) {
		err = security_unix_may_send(sk->socket, other->socket);
		if (err)
			goto out_unlock;
	}
	// The queue limit does not apply between two sockets connected to each other.
	if (unix_peer(other) != sk && recvq_full(other)) {
		if (!timeo) {
			err = -EAGAIN;
			goto out_unlock;
		}
		timeo = local_wait_for_room(other, timeo);
		err = sock_intr_errno(timeo);
		if (signal_pending(current))
			goto out_free;
		// other is kept across the wait with its reference, so the retry skips the lookup but
		// locks it and repeats each check, including whether it died.
		goto restart;
	}
	skb_queue_tail(&other->recv_queue, skb);
	spin_unlock(&unix_sk(other)->lock);
	other->data_ready(other, (int)len);
	sock_put(other);
	local_files_put(&info);
	return (int)len;
out_unlock:
	spin_unlock(&unix_sk(other)->lock);
out_free:
	kfree_skb(skb);
	local_files_put(&info);
	if (other)
		sock_put(other);
	return err;
out:
	local_files_put(&info);
	if (other)
		sock_put(other);
	return err;
}

// Requires an established connection and clears the name length, so an address given by the caller
// is ignored and the message goes to the peer.
int unix_seqpacket_sendmsg(struct kiocb *kiocb, struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	int err = sock_error(sk);
	if (err)
		return err;
	if (sk->state != TCP_ESTABLISHED)
		return -ENOTCONN;
	msg->msg_namelen = 0;
	return unix_dgram_sendmsg(kiocb, sock, msg, len);
}

// Cuts the data into buffers and queues each on the peer. There is no test of the peer's queue
// length; the writer is held back by sock_alloc_send_skb, which charges the buffers to its own
// send limit. Once something was queued, a later failure returns the short count instead of the
// error.
int unix_stream_sendmsg(struct kiocb *kiocb, struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	struct sock *other = nullptr;
	size_t sent = 0;
	struct local_buffer_info info;
	int err = local_scm_send(sock, msg, &info, false);
	if (err < 0)
		return err;
	err = -EOPNOTSUPP;
	if (msg->msg_flags & MSG_OOB)
		goto out_err;
	if (msg->msg_namelen) {
		err = sk->state == TCP_ESTABLISHED ? -EISCONN : -EOPNOTSUPP;
		goto out_err;
	}
	err = -ENOTCONN;
	other = unix_peer(sk);
	if (!other)
		goto out_err;
	if (sk->shutdown & SEND_SHUTDOWN)
		goto pipe_err;
	while (sent < len) {
		size_t size = len - sent;
		// Half the send buffer, so that two pieces fit.
		size_t half = sk->send_buf / 2 > 64 ? (size_t)(sk->send_buf / 2 - 64) : 1;
		// With send_buf 20000 a piece is at most 9936 bytes. With 110000 half would be 54936, so
		// the 16000 cap applies, and 40000 bytes go out as 16000, 16000 and 8000.
		if (size > half)
			size = half;
		if (size > 16000)
			size = 16000;
		struct skbuff *skb = sock_alloc_send_skb(sk, size, msg->msg_flags & MSG_DONTWAIT, &err);
		if (!skb)
			goto out_err;
		if (size > skb_tailroom(skb))
			size = skb_tailroom(skb);
		*lbi(skb) = info;
		lbi(skb)->passed_files = nullptr;
		if ((err = local_attach_files(skb, info.passed_files))) {
			kfree_skb(skb);
			goto out_err;
		}
		err = memcpy_fromiovec(skb_put(skb, (unsigned int)size), msg->msg_iov, (int)size);
		if (err) {
			kfree_skb(skb);
			goto out_err;
		}
		spin_lock(&unix_sk(other)->lock);
		// The peer may close between pieces, so this is checked each time under its lock, together
		// with the queueing.
		if (sock_dead(other) || (other->shutdown & RCV_SHUTDOWN)) {
			spin_unlock(&unix_sk(other)->lock);
			kfree_skb(skb);
			goto pipe_err;
		}
		skb_queue_tail(&other->recv_queue, skb);
		spin_unlock(&unix_sk(other)->lock);
		other->data_ready(other, (int)size);
		sent += size;
	}
	local_files_put(&info);
	return (int)sent;
pipe_err:
	// The signal is sent only when no byte went out; otherwise the caller gets the short count and
	// meets the error on its next send.
	if (!sent && !(msg->msg_flags & MSG_NOSIGNAL))
		(void)send_sig(SIGPIPE, current, 0);
	err = -EPIPE;
out_err:
	local_files_put(&info);
	return sent ? (int)sent : err;
}

// Receives one message per call, for datagram and seqpacket sockets. A short buffer gets the start
// of the message with MSG_TRUNC set, and unless MSG_PEEK is given the rest is lost.
int unix_dgram_recvmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	struct sock *sk = sock->sk;
	struct unix_sock *u = unix_sk(sk);
	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	msg->msg_namelen = 0;
	// A reader ahead of us may hold it across its whole wait for data.
	if (mutex_lock_interruptible(&u->readlock))
		return sock_intr_errno(sock_rcvtimeo(sk, flags & MSG_DONTWAIT));
	int err = 0;
	struct skbuff *skb = skb_recv_datagram(sk, flags, flags & MSG_DONTWAIT, &err);
	if (!skb) {
		// On a seqpacket socket whose sending side is finished, an empty queue means end of data,
		// reported as 0.
		if (sk->type == SOCK_SEQPACKET && err == -EAGAIN && (sk->shutdown & RCV_SHUTDOWN))
			err = 0;
		goto out;
	}
	// A message has left the queue, so a sender waiting in local_wait_for_room may now fit.
	wake_up_interruptible_sync(&u->room_wait);
	if (msg->msg_name)
		unix_copy_addr(msg, skb->sk);
	if (size > skb->len)
		size = skb->len;
	else if (size < skb->len)
		msg->msg_flags |= MSG_TRUNC;
	err = memcpy_toiovec(msg->msg_iov, skb->data, (int)size);
	if (err)
		goto out_free;
	{
		// Peeking must leave the passed files with the queued message, so the flag tells
		// local_take_files not to remove them.
		struct local_recv rcv = {lbi(skb)->sender_creds, true, local_take_files(skb, flags & MSG_PEEK), true,
					 lbi(skb)->sender_secid};
		local_recv_finish(sock, msg, &rcv);
	}
	err = (int)size;
out_free:
	kfree_skb(skb);
out:
	mutex_unlock(&u->readlock);
	return err;
}

// Sleeps until data, an error, a shutdown, a signal or the timeout, and returns the time left. The
// caller must find out which it was. Senders queue under the same state lock, which is dropped
// just for the sleep.
long unix_stream_data_wait(struct sock *sk, long timeo)
{
	wait_queue_t wait;
	init_waitqueue_entry(&wait, current);
	spin_lock(&unix_sk(sk)->lock);
	for (;;) {
		// Joining the wait queue comes before the test on each pass, so data that arrives after
		// the test still ends the sleep.
		prepare_to_wait(sk->sleep, &wait, TASK_INTERRUPTIBLE);
		if (!skb_queue_empty(&sk->recv_queue) || sk->err || (sk->shutdown & RCV_SHUTDOWN) ||
		    signal_pending(current) || !timeo)
			break;
		set_bit(SOCK_ASYNC_WAITDATA, &sk->socket->flags);
		spin_unlock(&unix_sk(sk)->lock);
		timeo = schedule_timeout(timeo);
		spin_lock(&unix_sk(sk)->lock);
		clear_bit(SOCK_ASYNC_WAITDATA, &sk->socket->flags);
	}
	finish_wait(sk->sleep, &wait);
	spin_unlock(&unix_sk(sk)->lock);
	return timeo;
}

// Copies bytes from as many buffers as needed. It stops early at a change of writer, after a
// buffer that carried files, when peeking, or when the queue is empty and the target is met. As in
// the send, a partial count wins over an error.
int unix_stream_recvmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	struct sock *sk = sock->sk;
	struct unix_sock *u = unix_sk(sk);
	if (sk->state != TCP_ESTABLISHED)
		return -EINVAL;
	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	// The least to collect before an empty queue may end the call: the whole size for MSG_WAITALL,
	// else the smaller of recv_lowat and size. With size 4096 and recv_lowat 1 it is 1. It is at
	// least 1, and more is taken if already queued.
	size_t target = (flags & MSG_WAITALL) ? size : ((size_t)sk->recv_lowat < size ? (size_t)sk->recv_lowat : size);
	if (!target)
		target = 1;
	long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
	msg->msg_namelen = 0;
	struct local_recv rcv = {};
	size_t copied = 0;
	int err = 0;
	if (mutex_lock_interruptible(&u->readlock))
		return sock_intr_errno(timeo);
	do {
		spin_lock(&u->lock);
		struct skbuff *skb = skb_dequeue(&sk->recv_queue);
		spin_unlock(&u->lock);
		if (!skb) {
			if (copied >= target)
				break;
			if ((err = sock_error(sk)))
				break;
			if (sk->shutdown & RCV_SHUTDOWN)
				break;
			err = -EAGAIN;
			if (!timeo)
				break;
			// readlock is dropped for the sleep so that other readers and binders are not blocked.
			// Another reader may take the data first, so the loop starts again at the dequeue.
			mutex_unlock(&u->readlock);
			timeo = unix_stream_data_wait(sk, timeo);
			if (signal_pending(current)) {
				err = sock_intr_errno(timeo);
				goto out;
			}
			if (mutex_lock_interruptible(&u->readlock)) {
				err = sock_intr_errno(timeo);
				goto out;
			}
			err = 0;
			continue;
		}
		// Data of different writers is never joined in one receive.
		if (rcv.have_creds) {
			if (memcmp(&rcv.creds, &lbi(skb)->sender_creds, sizeof(rcv.creds))) {
				// Put back at the head, the buffer is the first one the next call sees and byte
				// order is kept.
				skb_queue_head(&sk->recv_queue, skb);
				break;
			}
		} else {
			rcv.creds = lbi(skb)->sender_creds;
			rcv.have_creds = true;
			if (msg->msg_name)
				unix_copy_addr(msg, skb->sk);
		}
		size_t chunk = skb->len < size ? skb->len : size;
		if (memcpy_toiovec(msg->msg_iov, skb->data, (int)chunk)) {
			skb_queue_head(&sk->recv_queue, skb);
			if (!copied)
				err = -EFAULT;
			break;
		}
		copied += chunk;
		size -= chunk;
		if (flags & MSG_PEEK) {
			rcv.files = local_take_files(skb, true);
			skb_queue_head(&sk->recv_queue, skb);
			// The buffer is back at the head of the queue, so another pass would copy the same
			// bytes again.
			break;
		}
		skb_pull(skb, (unsigned int)chunk);
		rcv.files = local_take_files(skb, false);
		bool had_files = rcv.files != nullptr;
		// Part of the buffer is left: reading 30 bytes of 100 returns 70 to the head, without the
		// files, which went out with the first part.
		if (skb->len) {
			skb_queue_head(&sk->recv_queue, skb);
			break;
		}
		kfree_skb(skb);
		// Stopping here keeps one buffer's files from being overwritten by the next one's.
		if (had_files)
			break;
	} while (size);
	mutex_unlock(&u->readlock);
	local_recv_finish(sock, msg, &rcv);
out:
	return copied ? (int)copied : err;
}

const struct socket_ops unix_stream_ops = {
	.family = AF_UNIX,
	.owner = nullptr,
	.release = unix_release,
	.bind = unix_bind,
	.connect = unix_stream_connect,
	.socketpair = unix_socketpair,
	.accept = unix_accept,
	.getname = unix_getname,
	.poll = unix_poll,
	.ioctl = unix_ioctl,
	.listen = unix_listen,
	.shutdown = unix_shutdown,
	.setsockopt = sock_no_setsockopt,
	.getsockopt = sock_no_getsockopt,
	.sendmsg = unix_stream_sendmsg,
	.recvmsg = unix_stream_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = sock_no_sendpage,
};

const struct socket_ops unix_dgram_ops = {
	.family = AF_UNIX,
	.owner = nullptr,
	.release = unix_release,
	.bind = unix_bind,
	.connect = unix_dgram_connect,
	.socketpair = unix_socketpair,
	.accept = sock_no_accept,
	.getname = unix_getname,
	.poll = unix_dgram_poll,
	.ioctl = unix_ioctl,
	.listen = sock_no_listen,
	.shutdown = unix_shutdown,
	.setsockopt = sock_no_setsockopt,
	.getsockopt = sock_no_getsockopt,
	.sendmsg = unix_dgram_sendmsg,
	.recvmsg = unix_dgram_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = sock_no_sendpage,
};

// Connections are made as for streams, while messages keep their boundaries through the datagram
// receive and poll.
const struct socket_ops unix_seqpacket_ops = {
	.family = AF_UNIX,
	.owner = nullptr,
	.release = unix_release,
	.bind = unix_bind,
	.connect = unix_stream_connect,
	.socketpair = unix_socketpair,
	.accept = unix_accept,
	.getname = unix_getname,
	.poll = unix_dgram_poll,
	.ioctl = unix_ioctl,
	.listen = unix_listen,
	.shutdown = unix_shutdown,
	.setsockopt = sock_no_setsockopt,
	.getsockopt = sock_no_getsockopt,
	.sendmsg = unix_seqpacket_sendmsg,
	.recvmsg = unix_dgram_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = sock_no_sendpage,
};

int unix_create(struct net_namespace *net, struct socket *sock, int protocol)
{
	if (protocol && protocol != AF_UNIX)
		return -EPROTONOSUPPORT;
	sock->state = SS_UNCONNECTED;
	switch (sock->type) {
	case SOCK_STREAM:
		sock->ops = &unix_stream_ops;
		break;
	case SOCK_RAW:
		// The type itself is rewritten, so later type checks and bucket numbers treat the socket
		// as a datagram one.
		sock->type = SOCK_DGRAM;
		[[fallthrough]];
	case SOCK_DGRAM:
		sock->ops = &unix_dgram_ops;
		break;
	case SOCK_SEQPACKET:
		sock->ops = &unix_seqpacket_ops;
		break;
	default:
		return -ESOCKTNOSUPPORT;
	}
	return local_create_sock(net, sock) ? 0 : -ENOMEM;
}

const struct protocol_family unix_family_ops = {
	.family = AF_UNIX,
	.create = unix_create,
	.owner = nullptr,
};

} // namespace

// Returns the socket behind a file, or null if it is not a socket of this family. No reference is
// taken, so the result is good only while the caller keeps the file.
struct sock *local_sock_of_file(struct file *file)
{
	int err;
	struct socket *sock = sock_from_file(file, &err);
	if (sock && sock->ops && sock->ops->family == AF_UNIX)
		return sock->sk;
	return nullptr;
}

namespace {

// /proc/net/unix: the reader's namespace's sockets, bucket by bucket.
void *const unix_seq_header = (void *)1;

// Finds the pos-th socket of one namespace by walking the table from the start. pos drops only for
// sockets that match, because && tests the namespace first. The table lock must be held.
struct sock *unix_seq_idx(struct net_namespace *net, s64 pos)
{
	for (auto &bucket : local_table) {
		struct unix_sock *u;
		list_for_each_entry(u, &bucket, table_link)
		{
			if (u->sk.net == net && pos-- == 0)
				return &u->sk;
		}
	}
	return nullptr;
}

// Takes the table lock for the whole batch until unix_seq_stop, so nothing between them may sleep.
// Position 0 is the heading line and position n is socket n - 1: position 3 shows the third
// socket.
void *unix_seq_start(struct seq_file *seq, s64 *pos)
{
	spin_lock(&local_table_lock);
	return *pos ? unix_seq_idx(seq_file_net(seq), *pos - 1) : unix_seq_header;
}

void *unix_seq_next(struct seq_file *seq, void *, s64 *pos)
{
	++*pos;
	return unix_seq_idx(seq_file_net(seq), *pos - 1);
}

void unix_seq_stop(struct seq_file *, void *) { spin_unlock(&local_table_lock); }

int unix_seq_show(struct seq_file *seq, void *v)
{
	if (v == unix_seq_header) {
		seq_puts(seq, "Num       RefCount Protocol Flags    Type St Inode Path\n");
		return 0;
	}
	auto *sk = (struct sock *)v;
	struct unix_sock *u = unix_sk(sk);
	// The state lock nests inside the table lock here, so code that holds a state lock must not go
	// on to take the table lock.
	spin_guard g(u->lock);
	struct socket *sock = sk->socket;
	// A socket not yet accepted has no struct socket or file and prints inode 0.
	unsigned long ino = sock && sock->file ? sock->file->f_path.dentry->d_inode->i_ino : 0;
	int st = sock ? (sock->state == SS_CONNECTED ? 3 : 1) : (sk->state == TCP_ESTABLISHED ? 4 : 2);
	seq_printf(seq, "%p: %08X %08X %08X %04X %02X %5lu", sk, (unsigned)atomic_read(&sk->refcnt), 0u,
		   sk->state == TCP_LISTEN ? 0x10000u : 0u, (unsigned)sk->type, (unsigned)st, ino);
	if (struct local_name *n = u->bound_name) {
		const char *p;
		bool abstract;
		int len = local_name_shown(n, &p, &abstract);
		seq_putc(seq, ' ');
		if (abstract)
			seq_putc(seq, '@');
		// Written byte by byte for the given length, so a zero byte inside a name does not cut it
		// short.
		for (int i = 0; i < len; i++)
			seq_putc(seq, p[i]);
	}
	seq_putc(seq, '\n');
	return 0;
}

const struct seq_operations unix_seq_ops = {
	.start = unix_seq_start,
	.stop = unix_seq_stop,
	.next = unix_seq_next,
	.show = unix_seq_show,
};

int unix_seq_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &unix_seq_ops, sizeof(struct seq_net_private));
}

const struct file_operations unix_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = unix_seq_open,
	.release = seq_release_net,
};

const struct ctl_table unix_table_template[] = {
	{
		.ctl_name = 3,
		.procname = "max_dgram_qlen",
		.data = nullptr,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{},
};

constexpr struct ctl_path unix_path[] = {{"net", 3}, {"unix", 4}, {}};

// Sets up the namespace's queue limit, its sysctl entry and its /proc file. Each failure undoes
// the earlier steps in reverse order.
int unix_net_init(struct net_namespace *net)
{
	net->unx.sysctl_max_dgram_qlen = 10;
	// Each namespace needs its own copy, because the data pointer set below refers to that
	// namespace's field. The copy includes the empty entry that ends the table.
	auto *table = (struct ctl_table *)kmemdup(unix_table_template, sizeof(unix_table_template), GFP_KERNEL);
	if (!table)
		return -ENOMEM;
	table[0].data = &net->unx.sysctl_max_dgram_qlen;
	net->unx.ctl = register_net_sysctl_table(net, unix_path, table);
	if (!net->unx.ctl) {
		kfree(table);
		return -ENOMEM;
	}
	if (!proc_net_fops_create(net, "unix", 0, &unix_seq_fops)) {
		unregister_net_sysctl_table(net->unx.ctl);
		kfree(table);
		return -ENOMEM;
	}
	return 0;
}

void unix_net_exit(struct net_namespace *net)
{
	// The table pointer must be read before unregistering, which gives up the header it is read
	// from.
	struct ctl_table *table = net->unx.ctl->ctl_table_arg;
	unregister_net_sysctl_table(net->unx.ctl);
	kfree(table);
	proc_net_remove(net, "unix");
}

struct pernet_ops unix_net_ops = {.init = unix_net_init, .exit = unix_net_exit};

} // namespace

static int af_unix_init(void)
{
	// The list heads must point to themselves before any socket can be created, so this precedes
	// registering the family.
	for (auto &bucket : local_table)
		INIT_LIST_HEAD(&bucket);
	if (int err = transport_protocol_register(&unix_proto); err) {
		printk(KERN_CRIT "%s: Cannot create unix_sock SLAB cache!\n", "af_unix_init");
		return err;
	}
	(void)sock_register(&unix_family_ops);
	sock_set_close_hook(local_collect_on_close);
	(void)register_pernet_subsys(&unix_net_ops);
	return 0;
}
fs_initcall(af_unix_init);
