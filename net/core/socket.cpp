// The socket layer: the socket calls, the family registry, the socket
// pseudo filesystem and the file operations of every socket file.
#include <quarn/net.h>
#include <quarn/sock.h>
#include <quarn/aio.h>
#include <quarn/bug.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fcntl.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/kmod.h>
#include <quarn/module.h>
#include <quarn/libfs.h>
#include <quarn/mount.h>
#include <quarn/mutex.h>
#include <quarn/panic.h>
#include <quarn/percpu.h>
#include <quarn/poll.h>
#include <quarn/printk.h>
#include <quarn/rcupdate.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/super.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/user_ptr.h>
#include <quarn/netfilter.h>
#include <quarn/nsproxy.h>
#include <net/net_namespace.h>

#define SOCKFS_MAGIC 0x534F434B

namespace {

// The socket and its inode share one allocation, so each is reached from the other by container_of
// without a pointer between them. The inode's life therefore governs the socket's: once the inode
// is freed, pointers to the socket are dead too.
struct socket_alloc {
	struct socket socket;
	struct inode vfs_inode;
};

struct socket *SOCKET_I(struct inode *inode) { return &container_of(inode, struct socket_alloc, vfs_inode)->socket; }
struct inode *SOCK_INODE(struct socket *sock) { return &container_of(sock, struct socket_alloc, socket)->vfs_inode; }

constinit struct kmem_cache *sock_inode_cachep;
constinit struct vfsmount *sock_mnt;
constinit DEFINE_SPINLOCK(net_family_lock);
constinit const struct protocol_family *net_families[NPROTO];
// Sockets in use; summed over all CPUs for display only.
constinit atomic_t sockets_in_use = ATOMIC_INIT(0);

struct inode *sock_alloc_inode(struct super_block *sb)
{
	struct socket_alloc *ei = (struct socket_alloc *)kmem_cache_alloc(sock_inode_cachep, GFP_KERNEL);
	if (!ei)
		return nullptr;
	// Set on each allocation and not in the cache's constructor, since a freed object comes back
	// with whatever its last socket left in it. With ops and file null, sock_release can already
	// take the socket apart.
	init_waitqueue_head(&ei->socket.wait);
	ei->socket.async_list = nullptr;
	ei->socket.state = SS_UNCONNECTED;
	ei->socket.flags = 0;
	ei->socket.ops = nullptr;
	ei->socket.sk = nullptr;
	ei->socket.file = nullptr;
	return &ei->vfs_inode;
}

void sock_destroy_inode(struct inode *inode)
{
	kmem_cache_free(sock_inode_cachep, container_of(inode, struct socket_alloc, vfs_inode));
}

// Runs when the slab creates the object, not on each allocation, so it prepares only the parts of
// the inode that stay valid between uses.
void sock_inode_init_once(void *obj) { inode_init_once(&((struct socket_alloc *)obj)->vfs_inode); }

const struct super_operations sockfs_ops = {
	.alloc_inode = sock_alloc_inode,
	.destroy_inode = sock_destroy_inode,
	.statfs = simple_statfs,
};

int sockfs_get_sb(struct file_system_type *type, int flags, const char *dev_name, void *data, struct vfsmount *mnt)
{
	return get_sb_pseudo(type, "socket:", &sockfs_ops, SOCKFS_MAGIC, mnt);
}

constinit struct file_system_type sock_fs_type = {
	.name = "sockfs",
	.get_sb = sockfs_get_sb,
	.kill_sb = kill_anon_super,
};

int sockfs_delete_dentry(struct dentry *dentry)
{
	// The bit was cleared in sock_attach_file to make the dentry pass for hashed; putting it back
	// tells the dcache's release path that there is no hash entry to remove.
	dentry->d_flags |= DENTRY_UNHASHED;
	return 0;
}

char *sockfs_dname(struct dentry *dentry, char *buffer, int buflen)
{
	return dcache_dynamic_name(dentry, buffer, buflen, "socket:[%lu]", dentry->d_inode->i_ino);
}

const struct dentry_operations sockfs_dentry_operations = {
	.d_delete = sockfs_delete_dentry,
	.d_dname = sockfs_dname,
};

// Takes a descriptor number and an empty file, without joining them. Until fd_install nothing can
// be reached through the number, so a failing caller only has to return both, with
// file_put_unopened and put_unused_fd.
int sock_reserve_fd(struct file **filep, int flags)
{
	int fd = alloc_fd(0, flags & O_CLOEXEC);
	if (fd < 0)
		return fd;
	struct file *file = get_empty_filp();
	if (!file) {
		put_unused_fd(fd);
		return -ENFILE;
	}
	*filep = file;
	return fd;
}

int sock_attach_file(struct socket *sock, struct file *file, int flags)
{
	struct qstr name = {.hash = 0, .len = 0, .name = (const unsigned char *)""};
	struct dentry *dentry = d_alloc(sock_mnt->mnt_sb->s_root, &name);
	if (!dentry)
		return -ENOMEM;
	dentry->d_op = &sockfs_dentry_operations;
	// Hashed as far as the delete operation is concerned, yet in no hash.
	dentry->d_flags &= ~DENTRY_UNHASHED;
	d_instantiate(dentry, SOCK_INODE(sock));
	sock->file = file;
	if (int err = init_file(file, mntget(sock_mnt), dentry, FILE_MODE_READ | FILE_MODE_WRITE, &socket_file_ops);
	    err) {
		sock->file = nullptr;
		dput(dentry);
		mntput(sock_mnt);
		return err;
	}
	SOCK_INODE(sock)->i_fop = &socket_file_ops;
	// Of the caller's flags just O_NONBLOCK survives in the file; O_CLOEXEC belongs to the
	// descriptor and was used up in sock_reserve_fd.
	file->f_flags = O_RDWR | (flags & O_NONBLOCK);
	file->f_pos = 0;
	file->private_data = sock;
	return 0;
}

// Looks a socket up by descriptor for the length of one call. The flag fput_needed tells whether
// fget_fast took a reference; the caller has to remember it and pay it back, which sock_ref does.
struct socket *sockfd_lookup_fast(int fd, int *err, int *fput_needed)
{
	struct file *file = fget_fast((unsigned int)fd, fput_needed);
	if (!file) {
		*err = -EBADF;
		return nullptr;
	}
	struct socket *sock = sock_from_file(file, err);
	if (sock)
		return sock;
	// The file exists but is no socket, or has none attached: the reference goes back here, as the
	// caller gets no socket to reach it by.
	if (*fput_needed)
		fput(file);
	return nullptr;
}

// The file reference sockfd_lookup_fast took, given back at scope end.
struct sock_ref {
	struct socket *sock;
	int fput_needed = 0;
	int err = 0;
	explicit sock_ref(int fd) { sock = sockfd_lookup_fast(fd, &err, &fput_needed); }
	~sock_ref()
	{
		if (sock && fput_needed)
			fput(sock->file);
	}
	sock_ref(const sock_ref &) = delete;
	sock_ref &operator=(const sock_ref &) = delete;
};

int sockaddr_from_user(user_in<u8> uaddr, int ulen, void *kaddr)
{
	// The buffer at kaddr must have room for MAX_SOCK_ADDR bytes. The unsigned comparison also
	// refuses a negative length, and a length of 0 leaves the buffer untouched, without an error.
	if ((unsigned int)ulen > MAX_SOCK_ADDR)
		return -EINVAL;
	if (!ulen)
		return 0;
	return copy_from((u8 *)kaddr, uaddr, (unsigned long)ulen);
}

int sockaddr_to_user(const void *kaddr, int klen, user_out<u8> uaddr, user_inout<int> ulen)
{
	int len;
	if (copy_from(&len, ulen))
		return -EFAULT;
	// Copies the smaller of the two lengths but reports the full one, so the caller can tell that
	// the address was cut: an address of 28 bytes for a buffer of 16 copies 16 and stores 28.
	if (len > klen)
		len = klen;
	// Catches a negative length from the user, which the minimum above lets through.
	if ((unsigned int)len > MAX_SOCK_ADDR)
		return -EINVAL;
	if (len && copy_to(uaddr, (const u8 *)kaddr, (unsigned long)len))
		return -EFAULT;
	return copy_to(ulen, &klen);
}

int sock_create_in_net(struct net_namespace *net, int family, int type, int protocol, struct socket **res,
		       int kern)
{
	static bool warned_packet;
	if ((unsigned int)family >= NPROTO)
		return -EAFNOSUPPORT;
	if ((unsigned int)type > SOCK_MAX_TYPE)
		return -EINVAL;
	if (family == AF_INET && type == SOCK_PACKET) {
		if (once_due(&warned_packet)) {
			printk(KERN_INFO "%s uses obsolete (PF_INET,SOCK_PACKET)\n", current->comm);
		}
		family = AF_PACKET;
	}
	if (int err = security_socket_create(family, type, protocol, kern); err)
		return err;
	struct socket *sock = sockfs_new_socket();
	if (!sock) {
		if (net_ratelimit())
			printk(KERN_WARNING "socket: no more sockets\n");
		return -ENFILE;
	}
	sock->type = (u16)type;
	const struct protocol_family *pf = __atomic_load_n(&net_families[family], __ATOMIC_ACQUIRE);
	// An unregistered family gets one chance: its module is asked for by number and the slot is
	// read again, whatever the request returned.
	if (!pf) {
		(void)request_module("net-pf-%d", family);
		pf = __atomic_load_n(&net_families[family], __ATOMIC_ACQUIRE);
	}
	int err = -EAFNOSUPPORT;
	if (!pf || !try_module_get(pf->owner))
		goto out_release;
	err = pf->create(net, sock, protocol);
	if (err < 0) {
		// A failed create may have set ops already; with null ops sock_release skips the family's
		// release and the module_put and goes on to free the inode.
		sock->ops = nullptr;
		module_put(pf->owner);
		goto out_release;
	}
	// The socket keeps its own reference on the module behind its ops, which may differ from the
	// family's module; sock_release drops it. The family's reference was needed only while create
	// ran.
	if (!try_module_get(sock->ops->owner)) {
		sock->ops = nullptr;
		module_put(pf->owner);
		err = -EAFNOSUPPORT;
		goto out_release;
	}
	module_put(pf->owner);
	err = security_socket_post_create(sock, family, type, protocol, kern);
	if (err)
		goto out_release;
	*res = sock;
	return 0;
out_release:
	// After a refusal by the post-create hook ops is still set, so this runs the family's full
	// release; on the earlier failures it is null.
	sock_release(sock);
	return err;
}

int sock_msg_call(bool send, struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	// The request lives on this stack, so the call has to wait for a family that queued it;
	// returning earlier would leave the family with a dead iocb.
	struct kiocb iocb;
	init_sync_kiocb(&iocb, nullptr);
	int ret = send ? security_socket_sendmsg(sock, msg, (int)size)
		       : security_socket_recvmsg(sock, msg, (int)size, flags);
	if (ret)
		return ret;
	ret = send ? sock->ops->sendmsg(&iocb, sock, msg, size) : sock->ops->recvmsg(&iocb, sock, msg, size, flags);
	if (ret == -EIOCBQUEUED)
		ret = (int)wait_on_sync_kiocb(&iocb);
	return ret;
}

// The type proper lies within SOCK_TYPE_MASK; the creation flags share the same int, and any other
// bit is refused.
bool type_flags_ok(int type) { return !(type & ~(SOCK_TYPE_MASK | O_NONBLOCK | O_CLOEXEC)); }

// Copies the user's vector in and checks it: the total length, or an error.
long msg_iovec_import(struct msghdr *m, user_in<struct iovec> uvec, struct iovec *kvec)
{
	if (copy_from(kvec, uvec, m->msg_iovlen))
		return -EFAULT;
	m->msg_iov = kvec;
	unsigned long total = 0;
	for (size_t i = 0; i < m->msg_iovlen; i++) {
		// A length with the top bit set is an error, while merely large totals are trimmed: two
		// entries of 0x60000000 become 0x60000000 and 0x1fffffff, which add up to 0x7fffffff.
		// Later entries then get length 0.
		if ((long)kvec[i].iov_len < 0)
			return -EINVAL;
		// The sum stays below 2^31, so an int result cannot overflow.
		if (kvec[i].iov_len > 0x7fffffff - total)
			kvec[i].iov_len = 0x7fffffff - total;
		total += kvec[i].iov_len;
	}
	return (long)total;
}

} // namespace

EXTERN_C_BEGIN

struct socket *sockfs_new_socket(void)
{
	// The inode comes from sock_alloc_inode with ops, sk and file null; the caller fills these in,
	// or passes the socket to sock_release, which also takes back the count below.
	struct inode *inode = new_inode(sock_mnt->mnt_sb);
	if (!inode)
		return nullptr;
	// Dirty from the start, so it is never queued for write-back.
	inode->i_state = I_DIRTY;
	inode->i_flags |= INODE_PRIVATE;
	inode->i_mode = S_IFSOCK | 0777;
	inode->i_uid = current->fsuid;
	inode->i_gid = current->fsgid;
	atomic_inc(&sockets_in_use);
	return SOCKET_I(inode);
}
EXPORT_SYMBOL(sockfs_new_socket);

struct socket *sock_from_file(struct file *file, int *err)
{
	// Only a file with this operations table is known to keep a struct socket in private_data, so
	// the test must come before the cast.
	if (file->f_op != &socket_file_ops) {
		*err = -ENOTSOCK;
		return nullptr;
	}
	struct socket *sock = (struct socket *)file->private_data;
	if (!sock)
		*err = -EBADF;
	return sock;
}
EXPORT_SYMBOL(sock_from_file);

struct socket *sockfd_lookup(int fd, int *err)
{
	// Takes a full reference, unlike sockfd_lookup_fast; on success it stays with the caller, who
	// ends the use with fput on sock->file.
	struct file *file = fget((unsigned int)fd);
	if (!file) {
		*err = -EBADF;
		return nullptr;
	}
	struct socket *sock = sock_from_file(file, err);
	if (!sock)
		fput(file);
	return sock;
}
EXPORT_SYMBOL(sockfd_lookup);

// Ends a socket: the family lets go of its part, then the module reference goes, then the inode if
// no file holds it. It serves sockets that never got a file and, through sock_close, those whose
// file is closing.
void sock_release(struct socket *sock)
{
	if (sock->ops) {
		// Read before release, because ops is cleared afterwards and the module may only be let go
		// once its release code has returned.
		struct module *owner = sock->ops->owner;
		sock->ops->release(sock);
		sock->ops = nullptr;
		module_put(owner);
	}
	if (sock->async_list)
		printk(KERN_ERR "sock_release: fasync list not empty!\n");
	atomic_dec(&sockets_in_use);
	// Without a file nobody else will drop the inode, so it happens here and sock must not be used
	// afterwards. With a file the inode belongs to the file's dentry and is freed when that goes.
	if (!sock->file) {
		iput(SOCK_INODE(sock));
		return;
	}
	sock->file = nullptr;
}
EXPORT_SYMBOL(sock_release);

int sock_map_fd(struct socket *sock, int flags)
{
	struct file *file;
	int fd = sock_reserve_fd(&file, flags);
	if (fd < 0)
		return fd;
	if (int err = sock_attach_file(sock, file, flags); err) {
		file_put_unopened(file);
		put_unused_fd((unsigned int)fd);
		return err;
	}
	fd_install((unsigned int)fd, file);
	return fd;
}
EXPORT_SYMBOL(sock_map_fd);

int sock_register(const struct protocol_family *ops)
{
	if (ops->family >= NPROTO) {
		printk(KERN_CRIT "protocol %d >= NPROTO(%d)\n", ops->family, NPROTO);
		return -ENOBUFS;
	}
	int err = 0;
	{
		// The lock orders writers among themselves, so a family number goes to the first to
		// register and the second gets -EEXIST. The release store pairs with the acquire load in
		// sock_create_in_net, which does not take this lock: whoever sees the pointer sees a
		// filled record.
		spin_guard g(net_family_lock);
		if (net_families[ops->family])
			err = -EEXIST;
		else
			__atomic_store_n(&net_families[ops->family], ops, __ATOMIC_RELEASE);
	}
	printk(KERN_INFO "NET: Registered protocol family %d\n", ops->family);
	return err;
}
EXPORT_SYMBOL(sock_register);

void sock_unregister(int family)
{
	BUG_ON(family < 0 || family >= NPROTO);
	{
		spin_guard g(net_family_lock);
		__atomic_store_n(&net_families[family], nullptr, __ATOMIC_RELEASE);
	}
	synchronize_rcu();
	printk(KERN_INFO "NET: Unregistered protocol family %d\n", family);
}
EXPORT_SYMBOL(sock_unregister);

int sock_create(int family, int type, int protocol, struct socket **res)
{
	// A user's socket is made in the namespace of the calling task; the kernel variants below
	// choose another and set kern, which the security hooks receive.
	return sock_create_in_net(current->nsproxy->net_ns, family, type, protocol, res, 0);
}
EXPORT_SYMBOL(sock_create);

int sock_create_kern(int family, int type, int protocol, struct socket **res)
{
	return sock_create_in_net(&init_net, family, type, protocol, res, 1);
}
EXPORT_SYMBOL(sock_create_kern);

int net_sock_create_kern(struct net_namespace *net, int family, int type, int protocol, struct socket **res)
{
	return sock_create_in_net(net, family, type, protocol, res, 1);
}
EXPORT_SYMBOL(net_sock_create_kern);

int sock_create_lite(int family, int type, int protocol, struct socket **res)
{
	*res = nullptr;
	// No family is consulted: the socket comes back without ops and sk, for a caller that supplies
	// them itself.
	if (int err = security_socket_create(family, type, protocol, 1); err)
		return err;
	struct socket *sock = sockfs_new_socket();
	if (!sock)
		return -ENOMEM;
	sock->type = (u16)type;
	if (int err = security_socket_post_create(sock, family, type, protocol, 1); err) {
		sock_release(sock);
		return err;
	}
	*res = sock;
	return 0;
}
EXPORT_SYMBOL(sock_create_lite);

int sock_sendmsg(struct socket *sock, struct msghdr *msg, size_t size)
{
	return sock_msg_call(true, sock, msg, size, (int)msg->msg_flags);
}
EXPORT_SYMBOL(sock_sendmsg);

int sock_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	return sock_msg_call(false, sock, msg, size, flags);
}
EXPORT_SYMBOL(sock_recvmsg);

int sock_wake_async(struct socket *sock, int how, int band)
{
	// The -1 says there is nobody to signal; a notification held back by the tests below still
	// returns 0.
	if (!sock || !sock->async_list)
		return -1;
	switch (how) {
	case 1:
		if (test_bit(SOCK_ASYNC_WAITDATA, &sock->flags))
			break;
		kill_fasync(&sock->async_list, SIGIO, band);
		break;
	case 2:
		// Signals once per shortage: sock_alloc_send_skb sets the bit when it finds no room, and
		// clearing it here silences further wake-ups until it is set again.
		if (!test_and_clear_bit(SOCK_ASYNC_NOSPACE, &sock->flags))
			break;
		kill_fasync(&sock->async_list, SIGIO, band);
		break;
	case 0:
		kill_fasync(&sock->async_list, SIGIO, band);
		break;
	case 3:
		kill_fasync(&sock->async_list, SIGURG, band);
		break;
	}
	return 0;
}
EXPORT_SYMBOL(sock_wake_async);


// File operations.

// The message of a read or write: a family that queues an asynchronous
// request keeps using it after the call returns, so such a request's
// record lives until the request's destructor. The family consumes the
// vector as it copies; an asynchronous request's message works on its own
// copy, since the request's vector is how its caller counts what was done.
struct sock_io_state {
	struct msghdr msg;
	struct iovec iov[];
};

// Clears the pointer as well, so that running it again, from a new pass or as the destructor,
// frees nothing twice.
static void sock_io_state_free(struct kiocb *iocb)
{
	kfree(iocb->fs_private);
	iocb->fs_private = nullptr;
}

// The record of iocb: sync_state for a waiting caller, else one made for
// this pass of the request (with a copy of iov); none without memory.
static struct sock_io_state *sock_io_state_of(struct kiocb *iocb, struct sock_io_state *sync_state,
					      const struct iovec *iov, unsigned long nr_segs)
{
	// A waiting caller stays until the end, so its stack record and its own vector can be used
	// directly; the family then advances iov itself.
	if (is_sync_kiocb(iocb)) {
		sync_state->msg = {};
		sync_state->msg.msg_iov = (struct iovec *)iov;
		return sync_state;
	}
	// A retried request arrives with the record of its last pass, which has to go before
	// fs_private is overwritten.
	sock_io_state_free(iocb);
	auto *state = (struct sock_io_state *)kmalloc(sizeof(struct sock_io_state) + nr_segs * sizeof(struct iovec),
						      GFP_KERNEL);
	if (!state)
		return nullptr;
	iocb->fs_private = state;
	iocb->destructor = sock_io_state_free;
	state->msg = {};
	memcpy(state->iov, iov, nr_segs * sizeof(struct iovec));
	state->msg.msg_iov = state->iov;
	return state;
}

static ssize_t sock_file_rw(bool write, struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs,
			    loff_t pos)
{
	// Sockets have no position, so a read or write at an offset is refused as on a pipe.
	if (pos != 0)
		return -ESPIPE;
	struct file *file = iocb->file;
	struct socket *sock = (struct socket *)file->private_data;
	size_t size = 0;
	for (unsigned long i = 0; i < nr_segs; i++)
		size += iov[i].iov_len;
	// An empty read returns at once and cannot block waiting for data; an empty write goes on,
	// because it may be a message of length 0.
	if (!write && !size)
		return 0;
	struct sock_io_state sync_state;
	struct sock_io_state *state = sock_io_state_of(iocb, &sync_state, iov, nr_segs);
	if (!state)
		return -ENOMEM;
	struct msghdr &msg = state->msg;
	msg.msg_iovlen = nr_segs;
	int flags = (file->f_flags & O_NONBLOCK) ? MSG_DONTWAIT : 0;
	if (write && sock->type == SOCK_SEQPACKET)
		flags |= MSG_EOR;
	msg.msg_flags = (unsigned int)flags;
	int ret = write ? security_socket_sendmsg(sock, &msg, (int)size)
			: security_socket_recvmsg(sock, &msg, (int)size, flags);
	if (ret)
		return ret;
	return write ? sock->ops->sendmsg(iocb, sock, &msg, size) : sock->ops->recvmsg(iocb, sock, &msg, size, flags);
}

static ssize_t sock_file_read(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos)
{
	return sock_file_rw(false, iocb, iov, nr_segs, pos);
}

static ssize_t sock_file_write(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos)
{
	return sock_file_rw(true, iocb, iov, nr_segs, pos);
}

static unsigned int sock_file_poll(struct file *file, struct poll_table_struct *wait)
{
	struct socket *sock = (struct socket *)file->private_data;
	return sock->ops->poll(file, sock, wait);
}

EXTERN_C_END

namespace {

struct ioctl_hook {
	struct mutex lock;
	void *fn;
	const char *module;
};

constinit struct ioctl_hook bridge_hook = {__MUTEX_INITIALIZER(bridge_hook.lock), nullptr, "bridge"};
constinit struct ioctl_hook vlan_hook = {__MUTEX_INITIALIZER(vlan_hook.lock), nullptr, "8021q"};
constinit struct ioctl_hook dlci_hook = {__MUTEX_INITIALIZER(dlci_hook.lock), nullptr, "dlci"};

// Runs call(hook function) under the hook's mutex, asking for its module
// first when nobody has set it; -ENOPKG when still none.
template <typename F> long call_hook(struct ioctl_hook *h, F call)
{
	// Looked at without the mutex, just to decide on loading a module: the module sets the hook
	// through set_hook, which needs that same mutex, so it must not be held here. The pointer is
	// read again under the lock before use.
	if (!__atomic_load_n(&h->fn, __ATOMIC_ACQUIRE))
		(void)request_module("%s", h->module);
	mutex_lock(&h->lock);
	long err = h->fn ? call(h->fn) : -ENOPKG;
	mutex_unlock(&h->lock);
	return err;
}

void set_hook(struct ioctl_hook *h, void *fn)
{
	// Waits for a call in progress, since call_hook runs the hook under the same mutex; once a
	// module has set its hook to null, no further call goes through the old pointer.
	mutex_lock(&h->lock);
	__atomic_store_n(&h->fn, fn, __ATOMIC_RELEASE);
	mutex_unlock(&h->lock);
}

// One field of the caller's header, at its offset.
template <typename F> user_inout<F> umsg_field(user_inout<struct user_msghdr> umsg, size_t offset)
{
	return umsg.as<char>().at(offset).as<F>();
}

} // namespace

EXTERN_C_BEGIN

void brioctl_set(int (*hook)(struct net_namespace *, unsigned int, void *)) { set_hook(&bridge_hook, (void *)hook); }
EXPORT_SYMBOL(brioctl_set);
void vlan_ioctl_set(int (*hook)(struct net_namespace *, void *)) { set_hook(&vlan_hook, (void *)hook); }
EXPORT_SYMBOL(vlan_ioctl_set);
void dlci_ioctl_set(int (*hook)(unsigned int, void *)) { set_hook(&dlci_hook, (void *)hook); }
EXPORT_SYMBOL(dlci_ioctl_set);

static long sock_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct socket *sock = (struct socket *)file->private_data;
	struct net_namespace *net = sock->sk ? sock->sk->net : &init_net;
	void *argp = (void *)arg;
	int pid;
	if (cmd >= 0x89F0 && cmd <= 0x89FF)
		return dev_ioctl_dispatch(net, cmd, argp);
	switch (cmd) {
	case 0x8901: // set owner
	case 0x8902:
		if (copy_from(&pid, user_in<int>((const int *)argp)))
			return -EFAULT;
		return f_setown(file, pid, 1);
	case 0x8903: // get owner
	case 0x8904:
		pid = file_owner_get(file);
		return copy_to(user_out<int>((int *)argp), &pid);
	case 0x8940: // bridges
	case 0x8941:
	case 0x89A0:
	case 0x89A1:
		// The hook is stored as a plain pointer, so the cast must match the signature brioctl_set
		// accepts; the VLAN and DLCI hooks below have different ones.
		return call_hook(&bridge_hook, [&](void *fn) {
			return (long)((int (*)(struct net_namespace *, unsigned int, void *))fn)(net, cmd, argp);
		});
	case 0x8982: // VLANs
	case 0x8983:
		return call_hook(&vlan_hook,
				 [&](void *fn) { return (long)((int (*)(struct net_namespace *, void *))fn)(net, argp); });
	case 0x8980: // DLCI
	case 0x8981:
		return call_hook(&dlci_hook, [&](void *fn) { return (long)((int (*)(unsigned int, void *))fn)(cmd, argp); });
	}
	long err = sock->ops->ioctl(sock, cmd, arg);
	// With -ENOIOCTLCMD the family says the command is not its own, whereas any other result,
	// errors included, is final.
	if (err == -ENOIOCTLCMD)
		err = dev_ioctl_dispatch(net, cmd, argp);
	return err;
}

static long sock_file_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct socket *sock = (struct socket *)file->private_data;
	long err = -ENOIOCTLCMD;
	if (sock->ops->compat_ioctl)
		err = sock->ops->compat_ioctl(sock, cmd, arg);
	if (err == -ENOIOCTLCMD && cmd >= 0x8B00 && cmd <= 0x8BFF)
		err = -EINVAL;
	return err;
}

static int sock_file_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct socket *sock = (struct socket *)file->private_data;
	return sock->ops->mmap(file, sock, vma);
}

// Sockets come from the socket calls and not from open: this refuses the opening of a socket node,
// or of a socket's entry under /proc.
static int sock_file_open(struct inode *inode, struct file *file) { return -ENXIO; }

static int sock_file_fasync(int fd, struct file *file, int on)
{
	struct socket *sock = (struct socket *)file->private_data;
	if (!sock->sk)
		return -EINVAL;
	int err = fasync_helper(fd, file, on, &sock->async_list);
	// The helper returns a positive number when it changed the list, which is turned into plain
	// success here.
	return err < 0 ? err : 0;
}

// The local family's collector, told of every close of a socket
// descriptor while its reference is still held (a close that releases
// nothing may still leave passed sockets unreachable).
using close_hook_fn = void (*)(struct file *file);
static constinit close_hook_fn close_hook = nullptr;

void sock_set_close_hook(void (*hook)(struct file *file)) { __atomic_store_n(&close_hook, hook, __ATOMIC_RELEASE); }
EXPORT_SYMBOL(sock_set_close_hook);

static int sock_file_flush(struct file *file, struct files_struct *)
{
	// Loaded once into a local, so a hook cleared meanwhile cannot turn null between the test and
	// the call.
	if (auto hook = __atomic_load_n(&close_hook, __ATOMIC_ACQUIRE))
		hook(file);
	return 0;
}

// Runs when the last reference to the file goes. The file leaves the async list first, while the
// socket is intact; sock_release would complain about a list that is not empty.
static int sock_close(struct inode *inode, struct file *file)
{
	if (!inode) {
		printk(KERN_DEBUG "sock_close: NULL inode\n");
		return 0;
	}
	(void)sock_file_fasync(-1, file, 0);
	sock_release(SOCKET_I(inode));
	return 0;
}

static ssize_t sock_file_sendpage(struct file *file, struct page *page, int offset, size_t size, loff_t *ppos,
				  int more)
{
	struct socket *sock = (struct socket *)file->private_data;
	int flags = (file->f_flags & O_NONBLOCK) ? MSG_DONTWAIT : 0;
	if (more)
		flags |= MSG_MORE;
	return sock->ops->sendpage(sock, page, offset, size, flags);
}

static ssize_t sock_file_splice_read(struct file *file, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
				     unsigned int flags)
{
	struct socket *sock = (struct socket *)file->private_data;
	// This and compat_ioctl are tested for null, whereas poll, mmap and sendpage are called
	// unconditionally, so a family has to supply those, if only with the sock_no_ stubs.
	if (!sock->ops->splice_read)
		return -EINVAL;
	return sock->ops->splice_read(sock, ppos, pipe, len, flags);
}

const struct file_operations socket_file_ops = {
	.owner = nullptr,
	.llseek = no_llseek,
	.aio_read = sock_file_read,
	.aio_write = sock_file_write,
	.poll = sock_file_poll,
	.unlocked_ioctl = sock_file_ioctl,
	.compat_ioctl = sock_file_compat_ioctl,
	.mmap = sock_file_mmap,
	.open = sock_file_open,
	.flush = sock_file_flush,
	.release = sock_close,
	.fasync = sock_file_fasync,
	.sendpage = sock_file_sendpage,
	.splice_read = sock_file_splice_read,
};
EXPORT_SYMBOL(socket_file_ops);

// What a socket node in a filesystem gives on open.
const struct file_operations bad_sock_fops = {
	.owner = nullptr,
	.open = sock_file_open,
};

// The calls.

long sys_socket(int family, int type, int protocol)
{
	if (!type_flags_ok(type))
		return -EINVAL;
	struct socket *sock;
	if (int err = sock_create(family, type & SOCK_TYPE_MASK, protocol, &sock); err < 0)
		return err;
	// Once this succeeds the file owns the socket, and closing the descriptor releases it.
	int fd = sock_map_fd(sock, type & (O_NONBLOCK | O_CLOEXEC));
	if (fd < 0)
		sock_release(sock);
	return fd;
}

long sys_socketpair(int family, int type, int protocol, user_out<int> usockvec)
{
	if (!type_flags_ok(type))
		return -EINVAL;
	int flags = type & (O_NONBLOCK | O_CLOEXEC);
	type &= SOCK_TYPE_MASK;
	struct socket *sock1, *sock2;
	struct file *file1, *file2;
	int fd1, fd2, err;
	if ((err = sock_create(family, type, protocol, &sock1)) < 0)
		return err;
	if ((err = sock_create(family, type, protocol, &sock2)) < 0)
		goto out_release_1;
	if ((err = sock1->ops->socketpair(sock1, sock2)) < 0)
		goto out_release_both;
	// Both numbers and both files are reserved before either is attached, so that running out of
	// them is still undone without a visible descriptor.
	if ((fd1 = err = sock_reserve_fd(&file1, flags)) < 0)
		goto out_release_both;
	if ((fd2 = err = sock_reserve_fd(&file2, flags)) < 0) {
		file_put_unopened(file1);
		put_unused_fd((unsigned int)fd1);
		goto out_release_both;
	}
	if ((err = sock_attach_file(sock1, file1, flags)) < 0) {
		file_put_unopened(file2);
		put_unused_fd((unsigned int)fd2);
		file_put_unopened(file1);
		put_unused_fd((unsigned int)fd1);
		goto out_release_both;
	}
	if ((err = sock_attach_file(sock2, file2, flags)) < 0) {
		// Socket 1 already belongs to file1 and goes with its fput, whereas socket 2 is released
		// directly; the shared exit would release socket 1 a second time.
		file_put_unopened(file2);
		put_unused_fd((unsigned int)fd2);
		fput(file1); // releases socket 1
		put_unused_fd((unsigned int)fd1);
		sock_release(sock2);
		return err;
	}
	fd_install((unsigned int)fd1, file1);
	fd_install((unsigned int)fd2, file2);
	{
		// The descriptors are live by now, so a failed copy is undone by closing them as the user
		// would, and not through the labels below.
		int fds[2] = {fd1, fd2};
		err = copy_to(usockvec, fds, 2);
	}
	if (err) {
		(void)sys_close((unsigned int)fd2);
		(void)sys_close((unsigned int)fd1);
		return err;
	}
	return 0;
out_release_both:
	sock_release(sock2);
out_release_1:
	sock_release(sock1);
	return err;
}

long sys_bind(int fd, user_in<u8> umyaddr, int addrlen)
{
	char address[MAX_SOCK_ADDR];
	sock_ref s(fd);
	if (!s.sock)
		return s.err;
	if (int err = sockaddr_from_user(umyaddr, addrlen, address); err)
		return err;
	// The hook judges the kernel's copy, the same bytes the family gets, so the user cannot change
	// the address between check and use.
	if (int err = security_socket_bind(s.sock, (struct sockaddr *)address, addrlen); err)
		return err;
	return s.sock->ops->bind(s.sock, (struct sockaddr *)address, addrlen);
}

long sys_connect(int fd, user_in<u8> uservaddr, int addrlen)
{
	char address[MAX_SOCK_ADDR];
	sock_ref s(fd);
	if (!s.sock)
		return s.err;
	if (int err = sockaddr_from_user(uservaddr, addrlen, address); err)
		return err;
	if (int err = security_socket_connect(s.sock, (struct sockaddr *)address, addrlen); err)
		return err;
	return s.sock->ops->connect(s.sock, (struct sockaddr *)address, addrlen, (int)s.sock->file->f_flags);
}

long sys_listen(int fd, int backlog)
{
	sock_ref s(fd);
	if (!s.sock)
		return s.err;
	// The ceiling of the socket's own namespace (compared unsigned, so a
	// negative backlog gets the ceiling too).
	struct net_namespace *net = s.sock->sk ? s.sock->sk->net : current->nsproxy->net_ns;
	const unsigned int somaxconn = (unsigned int)net->core.somaxconn;
	// With a ceiling of 128, both 1000 and -1 become 128, while 0 stays 0.
	if ((unsigned int)backlog > somaxconn)
		backlog = (int)somaxconn;
	if (int err = security_socket_listen(s.sock, backlog); err)
		return err;
	return s.sock->ops->listen(s.sock, backlog);
}

long sys_accept_flags(int fd, user_out<u8> upeer_sockaddr, user_inout<int> upeer_addrlen, int flags)
{
	if (flags & ~(O_NONBLOCK | O_CLOEXEC))
		return -EINVAL;
	sock_ref s(fd);
	if (!s.sock)
		return s.err;
	struct socket *newsock = sockfs_new_socket();
	if (!newsock)
		return -ENFILE;
	newsock->type = s.sock->type;
	// The reference on the module can be taken without a look at the result: the listening socket
	// already holds one on the same owner, so the module cannot be going away.
	newsock->ops = s.sock->ops;
	(void)try_module_get(newsock->ops->owner);
	struct file *newfile;
	// Descriptor and file come before the family's accept, so a shortage of them does not cost a
	// connection already taken from the queue.
	int newfd = sock_reserve_fd(&newfile, flags);
	if (newfd < 0) {
		sock_release(newsock);
		return newfd;
	}
	int err = sock_attach_file(newsock, newfile, flags);
	if (err < 0) {
		file_put_unopened(newfile);
		put_unused_fd((unsigned int)newfd);
		sock_release(newsock);
		return err;
	}
	if ((err = security_socket_accept(s.sock, newsock)))
		goto out_fd;
	if ((err = s.sock->ops->accept(s.sock, newsock, (int)s.sock->file->f_flags)) < 0)
		goto out_fd;
	if (!upeer_sockaddr.is_null()) {
		char address[MAX_SOCK_ADDR];
		int len;
		// The peer may have gone between accept and here; the connection is then dropped as
		// aborted.
		if (newsock->ops->getname(newsock, (struct sockaddr *)address, &len, 2) < 0) {
			err = -ECONNABORTED;
			goto out_fd;
		}
		if ((err = sockaddr_to_user(address, len, upeer_sockaddr, upeer_addrlen)) < 0)
			goto out_fd;
	}
	fd_install((unsigned int)newfd, newfile);
	security_socket_post_accept(s.sock, newsock);
	return newfd;
out_fd:
	// The file owns newsock by now, so this fput also releases the socket, with any connection it
	// accepted.
	fput(newfile);
	put_unused_fd((unsigned int)newfd);
	return err;
}

long sys_accept(int fd, user_out<u8> upeer_sockaddr, user_inout<int> upeer_addrlen)
{
	return sys_accept_flags(fd, upeer_sockaddr, upeer_addrlen, 0);
}

static long sock_name_call(int fd, user_out<u8> uaddr, user_inout<int> ulen, int peer)
{
	sock_ref s(fd);
	if (!s.sock)
		return s.err;
	if (int err = peer ? security_socket_getpeername(s.sock) : security_socket_getsockname(s.sock); err)
		return err;
	char address[MAX_SOCK_ADDR];
	int len;
	if (int err = s.sock->ops->getname(s.sock, (struct sockaddr *)address, &len, peer); err)
		return err;
	return sockaddr_to_user(address, len, uaddr, ulen);
}

long sys_getsockname(int fd, user_out<u8> usockaddr, user_inout<int> usockaddr_len)
{
	return sock_name_call(fd, usockaddr, usockaddr_len, 0);
}

long sys_getpeername(int fd, user_out<u8> usockaddr, user_inout<int> usockaddr_len)
{
	return sock_name_call(fd, usockaddr, usockaddr_len, 1);
}

long sys_sendto(int fd, user_in<u8> buff, size_t len, unsigned int flags, user_in<u8> addr, int addr_len)
{
	sock_ref s(fd);
	if (!s.sock)
		return s.err;
	char address[MAX_SOCK_ADDR];
	// Results are ints: one call moves at most 2^31 - 1 bytes.
	if (len > 0x7fffffff)
		len = 0x7fffffff;
	// An iovec holds the user address as its record says.
	struct iovec iov = {(void *)buff.raw(), len};
	struct msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	// Without an address msg_name stays null, and the family has to use the connected peer or
	// refuse.
	if (!addr.is_null()) {
		if (int err = sockaddr_from_user(addr, addr_len, address); err)
			return err;
		msg.msg_name = address;
		msg.msg_namelen = addr_len;
	}
	if (s.sock->file->f_flags & O_NONBLOCK)
		flags |= MSG_DONTWAIT;
	msg.msg_flags = flags;
	return sock_sendmsg(s.sock, &msg, len);
}

long sys_recvfrom(int fd, user_out<u8> ubuf, size_t size, unsigned int flags, user_out<u8> addr,
		  user_inout<int> addr_len)
{
	sock_ref s(fd);
	if (!s.sock)
		return s.err;
	char address[MAX_SOCK_ADDR];
	if (size > 0x7fffffff)
		size = 0x7fffffff;
	// An iovec holds the user address as its record says.
	struct iovec iov = {ubuf.raw(), size};
	struct msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_name = address;
	msg.msg_namelen = MAX_SOCK_ADDR;
	if (s.sock->file->f_flags & O_NONBLOCK)
		flags |= MSG_DONTWAIT;
	int err = sock_recvmsg(s.sock, &msg, size, (int)flags);
	if (err >= 0 && !addr.is_null()) {
		if (int e = sockaddr_to_user(address, msg.msg_namelen, addr, addr_len); e < 0)
			err = e;
	}
	return err;
}

long sys_send(int fd, user_in<u8> buff, size_t len, unsigned int flags)
{
	return sys_sendto(fd, buff, len, flags, user_in<u8>(nullptr), 0);
}

long sys_recv(int fd, user_out<u8> ubuf, size_t size, unsigned int flags)
{
	return sys_recvfrom(fd, ubuf, size, flags, user_out<u8>(nullptr), user_inout<int>(nullptr));
}

long sys_shutdown(int fd, int how)
{
	sock_ref s(fd);
	if (!s.sock)
		return s.err;
	if (int err = security_socket_shutdown(s.sock, how); err)
		return err;
	return s.sock->ops->shutdown(s.sock, how);
}

long sys_setsockopt(int fd, int level, int optname, user_in<char> optval, int optlen)
{
	if (optlen < 0)
		return -EINVAL;
	sock_ref s(fd);
	if (!s.sock)
		return s.err;
	if (int err = security_socket_setsockopt(s.sock, level, optname); err)
		return err;
	// The common level is handled here for all families and does not reach their setsockopt.
	if (level == SOL_SOCKET)
		return sock_setsockopt(s.sock, level, optname, optval, optlen);
	return s.sock->ops->setsockopt(s.sock, level, optname, optval, optlen);
}

long sys_getsockopt(int fd, int level, int optname, user_inout<char> optval, user_inout<int> optlen)
{
	sock_ref s(fd);
	if (!s.sock)
		return s.err;
	if (int err = security_socket_getsockopt(s.sock, level, optname); err)
		return err;
	if (level == SOL_SOCKET)
		return sock_getsockopt_core(s.sock, level, optname, optval, optlen);
	return s.sock->ops->getsockopt(s.sock, level, optname, optval, optlen);
}

// Vectors up to this many entries stay on the stack.
#define UIO_FASTIOV_SOCK 8

// Larger vectors and control data are charged to the socket's option
// memory, so one socket cannot pin unbounded kernel memory with them.
static void *msg_buf_alloc(struct socket *sock, int size)
{
	// Sockets without sk have no budget to charge. The test in msg_buf_free looks at the same
	// pointer, so sk must not change in between.
	return sock->sk ? sock_kmalloc(sock->sk, size, GFP_KERNEL) : kmalloc((size_t)size, GFP_KERNEL);
}

static void msg_buf_free(struct socket *sock, void *mem, int size)
{
	if (sock->sk)
		sock_kfree_s(sock->sk, mem, size);
	else
		kfree(mem);
}

long sys_sendmsg(int fd, user_in<struct user_msghdr> umsg, unsigned int flags)
{
	struct user_msghdr m;
	if (copy_from(&m, umsg))
		return -EFAULT;
	sock_ref s(fd);
	if (!s.sock)
		return s.err;
	// Bounded before iov_size is computed, so that the product fits an int.
	if (m.msg_iovlen > UIO_MAXIOV)
		return -EMSGSIZE;
	struct iovec fast[UIO_FASTIOV_SOCK];
	struct iovec *iov = fast;
	const int iov_size = (int)(m.msg_iovlen * sizeof(struct iovec));
	if (m.msg_iovlen > UIO_FASTIOV_SOCK) {
		iov = (struct iovec *)msg_buf_alloc(s.sock, iov_size);
		if (!iov)
			return -ENOMEM;
	}
	char address[MAX_SOCK_ADDR];
	unsigned char ctl_fast[36];
	unsigned char *ctl = nullptr;
	struct msghdr msg = {};
	long err;
	msg.msg_iovlen = m.msg_iovlen;
	if (m.msg_name) {
		if ((err = sockaddr_from_user(user_in<u8>((const u8 *)m.msg_name), m.msg_namelen, address)))
			goto out;
		msg.msg_name = address;
		msg.msg_namelen = m.msg_namelen;
	}
	err = msg_iovec_import(&msg, user_in<struct iovec>((const struct iovec *)m.msg_iov), iov);
	if (err < 0)
		goto out;
	{
		// The -ENOBUFS serves both a control length beyond an int and a failed allocation; it is
		// overwritten once the copy begins.
		long total = err;
		err = -ENOBUFS;
		if (m.msg_controllen > 0x7fffffff)
			goto out;
		if (m.msg_controllen) {
			ctl = m.msg_controllen <= sizeof(ctl_fast) ? ctl_fast
								  : (unsigned char *)msg_buf_alloc(s.sock, (int)m.msg_controllen);
			if (!ctl)
				goto out;
			err = -EFAULT;
			if (copy_from(ctl, user_in<unsigned char>((const unsigned char *)m.msg_control), m.msg_controllen))
				goto out;
			msg.msg_control = ctl;
			msg.msg_controllen = m.msg_controllen;
		}
		if (s.sock->file->f_flags & O_NONBLOCK)
			flags |= MSG_DONTWAIT;
		msg.msg_flags = flags;
		err = sock_sendmsg(s.sock, &msg, (size_t)total);
	}
out:
	// Here ctl is null when no control data came or its allocation failed, and the stack arrays
	// are not freed. The sizes must equal those charged at allocation.
	if (ctl && ctl != ctl_fast)
		msg_buf_free(s.sock, ctl, (int)m.msg_controllen);
	if (iov != fast)
		msg_buf_free(s.sock, iov, iov_size);
	return err;
}

long sys_recvmsg(int fd, user_inout<struct user_msghdr> umsg, unsigned int flags)
{
	struct user_msghdr m;
	if (copy_from(&m, umsg))
		return -EFAULT;
	sock_ref s(fd);
	if (!s.sock)
		return s.err;
	if (m.msg_iovlen > UIO_MAXIOV)
		return -EMSGSIZE;
	struct iovec fast[UIO_FASTIOV_SOCK];
	struct iovec *iov = fast;
	const int iov_size = (int)(m.msg_iovlen * sizeof(struct iovec));
	if (m.msg_iovlen > UIO_FASTIOV_SOCK) {
		iov = (struct iovec *)msg_buf_alloc(s.sock, iov_size);
		if (!iov)
			return -ENOMEM;
	}
	char address[MAX_SOCK_ADDR];
	struct msghdr msg = {};
	msg.msg_iovlen = m.msg_iovlen;
	long err = msg_iovec_import(&msg, user_in<struct iovec>((const struct iovec *)m.msg_iov), iov);
	if (err >= 0) {
		long total = err;
		// The name buffer is offered with a length of 0; if the family reports no sender,
		// sockaddr_to_user copies no address bytes and stores 0.
		msg.msg_name = address;
		msg.msg_namelen = 0;
		// Unlike on the send side this remains the user's address, since control messages are
		// written straight to the user's buffer as they arise.
		msg.msg_control = m.msg_control;
		msg.msg_controllen = m.msg_controllen;
		msg.msg_flags = flags & (MSG_CMSG_CLOEXEC | MSG_CMSG_COMPAT);
		if (s.sock->file->f_flags & O_NONBLOCK)
			flags |= MSG_DONTWAIT;
		err = sock_recvmsg(s.sock, &msg, (size_t)total, (int)flags);
	}
	if (err >= 0 && m.msg_name) {
		if (long e = sockaddr_to_user(address, msg.msg_namelen, user_out<u8>((u8 *)m.msg_name),
					      umsg_field<int>(umsg, offsetof(struct user_msghdr, msg_namelen)));
		    e < 0)
			err = e;
	}
	if (err >= 0) {
		m.msg_flags = msg.msg_flags & ~MSG_CMSG_COMPAT;
		// The msg_control pointer moves forward as messages are written, so the distance from its
		// start is the length used: 40 bytes written give 40, none give 0.
		m.msg_controllen = (unsigned long)((char *)msg.msg_control - (char *)m.msg_control);
		if (copy_to(umsg_field<unsigned int>(umsg, offsetof(struct user_msghdr, msg_flags)), &m.msg_flags) ||
		    copy_to(umsg_field<unsigned long>(umsg, offsetof(struct user_msghdr, msg_controllen)),
			    &m.msg_controllen))
			err = -EFAULT;
	}
	if (iov != fast)
		msg_buf_free(s.sock, iov, iov_size);
	return err;
}

int sock_i_uid(struct sock *sk)
{
	// Held over both the test and the use, so that sk->socket is not detached between them.
	read_lock_guard<irq_mode::unchanged> g(sk->callback_lock);
	return sk->socket ? (int)SOCK_INODE(sk->socket)->i_uid : 0;
}
EXPORT_SYMBOL(sock_i_uid);

unsigned long sock_i_ino(struct sock *sk)
{
	read_lock_guard<irq_mode::unchanged> g(sk->callback_lock);
	return sk->socket ? SOCK_INODE(sk->socket)->i_ino : 0;
}
EXPORT_SYMBOL(sock_i_ino);

void sk_send_sigurg(struct sock *sk)
{
	if (sk->socket && sk->socket->file && file_owner_send_sigurg(&sk->socket->file->f_owner))
		sock_wake_async(sk->socket, 3, POLL_PRI);
}
EXPORT_SYMBOL(sk_send_sigurg);

// Every socket: "sockets: used N".
int sockets_in_use_count(void)
{
	int n = atomic_read(&sockets_in_use);
	return n < 0 ? 0 : n;
}

EXTERN_C_END

static int socket_layer_init(void)
{
	sock_buffer_defaults_init();
	skb_init();
	// The inodes of sockfs come from this cache, so it must exist before the file system is
	// mounted and before the first socket. SLAB_PANIC stops the boot on failure, hence no test.
	sock_inode_cachep = kmem_cache_create("sock_inode_cache", sizeof(struct socket_alloc), 0,
					      SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD | SLAB_PANIC,
					      sock_inode_init_once);
	if (int err = register_filesystem(&sock_fs_type); err)
		return err;
	// The inode and dentry of each socket hang on this internal mount, so without it no socket can
	// exist and the boot ends here.
	sock_mnt = kern_mount(&sock_fs_type);
	if (IS_ERR(sock_mnt))
		panic("socket_layer_init: cannot mount sockfs\n");
	netfilter_core_init();
	return 0;
}
core_initcall(socket_layer_init);
