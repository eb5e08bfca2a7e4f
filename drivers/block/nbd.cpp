// Network block devices of major 43: a unit's sectors are served by a
// program at the other end of a connected stream socket. The task inside
// do-it receives the replies; a per-unit thread sends the requests.
#include <quarn/bio.h>
#include <quarn/blkdev.h>
#include <quarn/blockdev.h>
#include <quarn/bug.h>
#include <quarn/capability.h>
#include <quarn/device.h>
#include <quarn/elevator.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/genhd.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/kthread.h>
#include <quarn/list.h>
#include <quarn/mm.h>
#include <quarn/module.h>
#include <quarn/mutex.h>
#include <quarn/nbd.h>
#include <quarn/net.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/sock.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/sysfs.h>
#include <quarn/timer.h>
#include <quarn/uaccess.h>
#include <quarn/wait.h>

#include "brd.h"
#include "nbd_wire.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "nbd."
#include <quarn/moduleparam.h>

namespace {

constexpr int NBD_MAJOR = 43;
constexpr u32 NBD_DEV_MAGIC = 0x68797548;
constexpr unsigned BLKROSET_CMD = 0x125d;
constexpr unsigned BLKRRPART_CMD = 0x125f;

// debugflags bits
constexpr int DBG_IOCTL = 0x4;
constexpr int DBG_INIT = 0x10;
constexpr int DBG_BLKDEV = 0x100;
constexpr int DBG_RX = 0x200;
constexpr int DBG_TX = 0x400;

struct nbd_device {
	u32 magic; // NBD_DEV_MAGIC while the record is valid
	irq_spinlock_t queue_lock; // taken inside the request function
	// under queue_lock:
	struct list_head sent_list;    // sent, awaiting their reply
	struct list_head pending_list; // from the block layer, not yet sent
	struct request *active_req;    // being sent right now
	u64 last_handle;
	wait_queue_head_t active_wait;	// woken after each send
	wait_queue_head_t pending_wait; // the send thread waits here
	struct mutex tx_lock;		// serialises sends and socket changes
	// under tx_lock; the request function and the receiver only read peer_socket:
	struct socket *peer_socket;
	struct file *socket_file;
	struct task_struct *send_thread; // set while do-it serves
	// the ioctls', under the big kernel lock:
	struct gendisk *disk;
	int blk_size;
	u64 byte_size;
	int owner_pid;
	int xmit_timeout; // jiffies, 0: none
	int hard_error;	  // what ended the last connection
};

int nbds_max = 16;
int max_part;
int debugflags;
int part_shift;
struct nbd_device *nbd_dev;
// Every unit's queue lock.
DEFINE_IRQ_SPINLOCK(nbd_lock);

#define dprintk(flag, fmt, ...)                                  \
	do {                                                     \
		if (debugflags & (flag))                         \
			printk(KERN_DEBUG fmt, ##__VA_ARGS__);   \
	} while (0)

const char *disk_name_of(struct nbd_device *nbd) { return nbd->disk->name; }

// The request's protocol type and handle live in its command block while
// the unit handles it; file-system requests do not use the block.
u8 req_type(const struct request *rq) { return rq->command[0]; }
u64 req_handle(const struct request *rq)
{
	u64 h;
	memcpy(&h, rq->command + 8, sizeof(h));
	return h;
}

const char *cmd_name(u8 type)
{
	switch (type) {
	case NBD_CMD_READ:
		return "read";
	case NBD_CMD_WRITE:
		return "write";
	case NBD_CMD_DISC:
		return "disconnect";
	}
	return "invalid";
}

const char *ioctl_name(unsigned cmd)
{
	switch (cmd) {
	case NBD_SET_SOCK:
		return "set-sock";
	case NBD_SET_BLKSIZE:
		return "set-blksize";
	case NBD_SET_SIZE:
		return "set-size";
	case NBD_DO_IT:
		return "do-it";
	case NBD_CLEAR_SOCK:
		return "clear-sock";
	case NBD_CLEAR_QUE:
		return "clear-que";
	case NBD_PRINT_DEBUG:
		return "print-debug";
	case NBD_SET_SIZE_BLOCKS:
		return "set-size-blocks";
	case NBD_DISCONNECT:
		return "disconnect";
	case BLKROSET_CMD:
		return "set-read-only";
	case BLKFLSBUF:
		return "flush-buffer-cache";
	}
	return "unknown";
}

// Ends all of the request's bytes, failed when its error_status is set.
void nbd_end_request(struct request *rq)
{
	int error = rq->error_status ? -EIO : 0;
	struct nbd_device *nbd = static_cast<struct nbd_device *>(rq->disk->private_data);
	dprintk(DBG_BLKDEV, "%s: request %p: %s\n", disk_name_of(nbd), rq, error ? "failed" : "done");
	irqsave_guard g(nbd_lock);
	(void)__blk_end_request(rq, error, (unsigned)(rq->sectors_left << 9));
}

void nbd_fail_request(struct request *rq)
{
	rq->error_status = -EIO;
	nbd_end_request(rq);
}

// Forgets the socket after shutting both directions; senders already hold
// tx_lock, the receiver takes it here.
void sock_shutdown(struct nbd_device *nbd, bool lock)
{
	if (lock)
		mutex_lock(&nbd->tx_lock);
	if (nbd->peer_socket) {
		printk(KERN_WARNING "%s: shutting down socket\n", disk_name_of(nbd));
		(void)nbd->peer_socket->ops->shutdown(nbd->peer_socket, SHUT_RDWR);
		__atomic_store_n(&nbd->peer_socket, nullptr, __ATOMIC_RELEASE);
	}
	if (lock)
		mutex_unlock(&nbd->tx_lock);
}

void xmit_timeout_fn(unsigned long data)
{
	auto *task = reinterpret_cast<struct task_struct *>(data);
	printk(KERN_WARNING "nbd: killing hung xmit (%s, pid: %d)\n", task->comm, task->pid);
	(void)send_sig(SIGKILL, task, 1);
}

// Sends or receives all of buf: its length, or 0 or less on failure.
int sock_xmit(struct nbd_device *nbd, bool send, void *buf, int size, int msg_flags)
{
	struct socket *sock = __atomic_load_n(&nbd->peer_socket, __ATOMIC_ACQUIRE);
	if (!sock) {
		printk(KERN_ERR "%s: Attempted %s on closed socket in sock_xmit\n", disk_name_of(nbd), send ? "send" : "recv");
		return -EINVAL;
	}
	sigset_t blocked = ~sigmask(SIGKILL), oldset;
	(void)sigprocmask(SIG_SETMASK, &blocked, &oldset); // SETMASK cannot fail
	int done = 0, result;
	do {
		// Socket memory must never wait for block I/O, which may be ours.
		sock->sk->alloc_flags = GFP_NOIO;
		struct iovec iov = {static_cast<char *>(buf) + done, (size_t)(size - done)};
		struct msghdr msg = {};
		if (send) {
			msg.msg_flags = msg_flags | MSG_NOSIGNAL;
			struct wheel_timer timer;
			// Read once: a set-timeout meanwhile must not leave the timer armed.
			int timeout = __atomic_load_n(&nbd->xmit_timeout, __ATOMIC_RELAXED);
			if (timeout) {
				init_timer(&timer);
				timer.function = xmit_timeout_fn;
				timer.data = reinterpret_cast<unsigned long>(current);
				(void)mod_timer(&timer, jiffies + timeout);
			}
			result = kernel_sendmsg(sock, &msg, &iov, 1, size - done);
			if (timeout)
				(void)del_timer_sync(&timer);
		} else {
			msg.msg_flags = msg_flags;
			result = kernel_recvmsg(sock, &msg, &iov, 1, size - done, msg_flags);
		}
		if (signal_pending(current)) {
			struct siginfo info;
			int sig;
			{
				irqsave_guard g(current->sighand->siglock);
				sig = dequeue_signal(current, &current->blocked, &info);
			}
			printk(KERN_WARNING "nbd (pid %d: %s) got signal %d\n", current->pid, current->comm, sig);
			// At once, not behind tx_lock: a sender stuck on a full
			// socket holds it and only the shutdown frees it.
			(void)sock->ops->shutdown(sock, SHUT_RDWR);
			sock_shutdown(nbd, !send);
			result = -EINTR;
			break;
		}
		if (result <= 0) {
			if (result == 0)
				result = -EPIPE;
			break;
		}
		done += result;
	} while (done < size);
	(void)sigprocmask(SIG_SETMASK, &oldset, nullptr);
	return result <= 0 ? result : done;
}

template <typename F> int for_each_segment(struct request *rq, F fn)
{
	for (struct bio *bio = rq->bio_head; bio; bio = bio->next)
		for (int i = bio->vec_index; i < bio->vec_count; i++) {
			bool last = !bio->next && i == bio->vec_count - 1;
			if (int err = fn(&bio->vecs[i], last))
				return err;
		}
	return 0;
}

char *bvec_address(struct bio_vec *v) { return static_cast<char *>(page_address(v->page)) + v->offset; }

int nbd_send_req(struct nbd_device *nbd, struct request *rq)
{
	const char *name = disk_name_of(nbd);
	u8 type = req_type(rq);
	u64 from = rq->sector << 9;
	unsigned long len = rq->sectors_left << 9;
	struct nbd_request hdr;
	nbd_build_request(&hdr, type, req_handle(rq), from, (u32)len);
	dprintk(DBG_TX, "%s: request %p: sending control (%s@%llu,%luB)\n", name, rq, cmd_name(type),
		(unsigned long long)from, len);
	int result = sock_xmit(nbd, true, &hdr, sizeof(hdr), type == NBD_CMD_WRITE ? MSG_MORE : 0);
	if (result <= 0) {
		printk(KERN_ERR "%s: Send control failed (result %d)\n", name, result);
		return -EIO;
	}
	if (type != NBD_CMD_WRITE)
		return 0;
	return for_each_segment(rq, [&](struct bio_vec *v, bool last) {
		dprintk(DBG_TX, "%s: request %p: sending %d bytes data\n", name, rq, (int)v->len);
		int r = sock_xmit(nbd, true, bvec_address(v), (int)v->len, last ? 0 : MSG_MORE);
		if (r <= 0) {
			printk(KERN_ERR "%s: Send data failed (result %d)\n", name, r);
			return -EIO;
		}
		return 0;
	});
}

bool sending_handle(struct nbd_device *nbd, u64 handle)
{
	irqsave_guard g(nbd->queue_lock);
	return nbd->active_req && req_handle(nbd->active_req) == handle;
}

// The sent request a reply names, taken off the sent list; none when no
// such request is outstanding.
struct request *nbd_find_request(struct nbd_device *nbd, u64 handle)
{
	// A reply can overtake the end of its own send.
	if (int err = wait_event_interruptible(nbd->active_wait, !sending_handle(nbd, handle)))
		return static_cast<struct request *>(ERR_PTR(err));
	irqsave_guard g(nbd->queue_lock);
	struct request *rq;
	list_for_each_entry(rq, &nbd->sent_list, list)
		if (req_handle(rq) == handle) {
			list_del_init(&rq->list);
			return rq;
		}
	return nullptr;
}

// The next answered request, or an error that ends the connection.
struct request *nbd_read_stat(struct nbd_device *nbd)
{
	const char *name = disk_name_of(nbd);
	struct nbd_reply reply;
	int result = sock_xmit(nbd, false, &reply, sizeof(reply), MSG_WAITALL);
	if (result <= 0) {
		printk(KERN_ERR "%s: Receive control failed (result %d)\n", name, result);
		return static_cast<struct request *>(ERR_PTR(result ? result : -EPIPE));
	}
	u32 error, magic;
	u64 handle;
	if (nbd_parse_reply(&reply, &error, &handle, &magic)) {
		printk(KERN_ERR "%s: Wrong magic (0x%lx)\n", name, (unsigned long)magic);
		return static_cast<struct request *>(ERR_PTR(-EPROTO));
	}
	struct request *rq = nbd_find_request(nbd, handle);
	if (IS_ERR(rq))
		return rq;
	if (!rq) {
		printk(KERN_ERR "%s: Unexpected reply (%p)\n", name, reinterpret_cast<void *>(handle));
		return static_cast<struct request *>(ERR_PTR(-EBADR));
	}
	if (error) {
		printk(KERN_ERR "%s: Other side returned error (%d)\n", name, (int)error);
		rq->error_status = -EIO;
		return rq;
	}
	dprintk(DBG_RX, "%s: request %p: got reply\n", name, rq);
	if (req_type(rq) == NBD_CMD_READ) {
		(void)for_each_segment(rq, [&](struct bio_vec *v, bool) {
			int r = sock_xmit(nbd, false, bvec_address(v), (int)v->len, MSG_WAITALL);
			if (r <= 0) {
				printk(KERN_ERR "%s: Receive data failed (result %d)\n", name, r);
				rq->error_status = -EIO;
				return -EIO;
			}
			dprintk(DBG_RX, "%s: request %p: got %d bytes data\n", name, rq, (int)v->len);
			return 0;
		});
	}
	return rq;
}

int nbd_do_it(struct nbd_device *nbd)
{
	BUG_ON(nbd->magic != NBD_DEV_MAGIC);
	struct request *rq;
	while (!IS_ERR(rq = nbd_read_stat(nbd)))
		nbd_end_request(rq);
	return (int)PTR_ERR(rq);
}

// Fails every request still waiting for a reply or for its send.
void nbd_clear_que(struct nbd_device *nbd)
{
	BUG_ON(nbd->magic != NBD_DEV_MAGIC);
	LIST_HEAD(failed);
	{
		irqsave_guard g(nbd->queue_lock);
		list_splice_init(&nbd->sent_list, &failed);
		list_splice_tail_init(&nbd->pending_list, &failed);
	}
	while (!list_empty(&failed)) {
		struct request *rq = list_first_entry(&failed, struct request, list);
		list_del_init(&rq->list);
		nbd_fail_request(rq);
	}
}

void nbd_handle_req(struct nbd_device *nbd, struct request *rq)
{
	const char *name = disk_name_of(nbd);
	if (!blk_fs_request(rq)) {
		nbd_fail_request(rq);
		return;
	}
	rq->command[0] = rq_data_dir(rq) ? NBD_CMD_WRITE : NBD_CMD_READ;
	rq->error_status = 0;
	mutex_lock(&nbd->tx_lock);
	if (!nbd->peer_socket) {
		mutex_unlock(&nbd->tx_lock);
		printk(KERN_ERR "%s: Attempted send on closed socket\n", name);
		nbd_fail_request(rq);
		return;
	}
	{
		irqsave_guard g(nbd->queue_lock);
		u64 handle = ++nbd->last_handle;
		memcpy(rq->command + 8, &handle, sizeof(handle));
		nbd->active_req = rq;
	}
	bool failed = nbd_send_req(nbd, rq) != 0;
	{
		// On the sent list and no longer active in one step, so that the
		// receiver never sees it as neither.
		irqsave_guard g(nbd->queue_lock);
		if (!failed)
			list_add(&rq->list, &nbd->sent_list);
		nbd->active_req = nullptr;
	}
	mutex_unlock(&nbd->tx_lock);
	wake_up_all(&nbd->active_wait);
	if (failed) {
		printk(KERN_ERR "%s: Request send failed\n", name);
		nbd_fail_request(rq);
	}
}

void flush_own_signals()
{
	struct siginfo info;
	irqsave_guard g(current->sighand->siglock);
	sigset_t all = 0;
	while (dequeue_signal(current, &all, &info) > 0) {
	}
}

int nbd_thread(void *data)
{
	auto *nbd = static_cast<struct nbd_device *>(data);
	// The send time-out kills this thread to end a stuck send.
	(void)allow_signal(SIGKILL);
	for (;;) {
		(void)wait_event_interruptible(nbd->pending_wait,
					       kthread_should_stop() || !list_empty_careful(&nbd->pending_list));
		if (signal_pending(current))
			flush_own_signals();
		struct request *rq = nullptr;
		{
			irqsave_guard g(nbd->queue_lock);
			if (!list_empty(&nbd->pending_list)) {
				rq = list_first_entry(&nbd->pending_list, struct request, list);
				list_del_init(&rq->list);
			}
		}
		if (rq)
			nbd_handle_req(nbd, rq);
		else if (kthread_should_stop())
			break;
	}
	return 0;
}

// Called with the queue lock held.
void do_nbd_request(struct request_queue *q)
{
	struct request *rq;
	while ((rq = elv_next_request(q))) {
		elv_dequeue_request(q, rq);
		auto *nbd = static_cast<struct nbd_device *>(rq->disk->private_data);
		BUG_ON(nbd->magic != NBD_DEV_MAGIC);
		dprintk(DBG_BLKDEV, "%s: request %p: dequeued (flags=%x)\n", disk_name_of(nbd), rq, rq->flags);
		if (!__atomic_load_n(&nbd->peer_socket, __ATOMIC_ACQUIRE)) {
			printk(KERN_ERR "%s: Attempted send on closed socket\n", disk_name_of(nbd));
			rq->error_status = -EIO;
			(void)__blk_end_request(rq, -EIO, (unsigned)(rq->sectors_left << 9));
			continue;
		}
		{
			spin_lock_guard<irq_mode::irq> g(nbd->queue_lock);
			list_add_tail(&rq->list, &nbd->pending_list);
		}
		wake_up(&nbd->pending_wait);
	}
}

struct nbd_device *nbd_of(struct inode *inode) { return static_cast<struct nbd_device *>(inode->i_bdev->disk->private_data); }

ssize_t pid_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct gendisk *disk = dev_to_disk(dev);
	auto *nbd = static_cast<struct nbd_device *>(disk->private_data);
	return snprintf(buf, PAGE_SIZE, "%ld\n", (long)nbd->owner_pid);
}

struct device_attribute pid_attr = {{"pid", nullptr, 0444}, pid_show, nullptr};

struct block_device *whole_of(struct block_device *bdev) { return bdev->contains ? bdev->contains : bdev; }

int apply_size(struct nbd_device *nbd, struct block_device *bdev)
{
	struct block_device *whole = whole_of(bdev);
	whole->inode->i_size = (loff_t)nbd->byte_size;
	if (int err = set_blocksize(whole, nbd->blk_size))
		return err;
	set_capacity(nbd->disk, nbd->byte_size >> 9);
	return 0;
}

int size_ioctl(struct nbd_device *nbd, struct block_device *bdev, int (*rule)(struct nbd_size *, unsigned long),
	       unsigned long arg)
{
	struct nbd_size s = {nbd->blk_size, nbd->byte_size};
	if (int err = rule(&s, arg))
		return err;
	struct nbd_size old = {nbd->blk_size, nbd->byte_size};
	nbd->blk_size = s.blk_size;
	nbd->byte_size = s.byte_size;
	if (int err = apply_size(nbd, bdev)) {
		nbd->blk_size = old.blk_size;
		nbd->byte_size = old.byte_size;
		(void)apply_size(nbd, bdev);
		return err;
	}
	return 0;
}

int nbd_set_sock(struct nbd_device *nbd, struct block_device *bdev, unsigned long arg)
{
	if (nbd->socket_file)
		return -EBUSY;
	if (arg > 0x7fffffffu)
		return -EINVAL;
	struct file *file = fget((unsigned)arg);
	if (!file)
		return -EINVAL;
	int err;
	struct socket *sock = sock_from_file(file, &err);
	if (!sock) {
		fput(file);
		return -EINVAL;
	}
	mutex_lock(&nbd->tx_lock);
	nbd->socket_file = file;
	__atomic_store_n(&nbd->peer_socket, sock, __ATOMIC_RELEASE);
	mutex_unlock(&nbd->tx_lock);
	if (max_part > 0)
		whole_of(bdev)->invalidated = 1;
	return 0;
}

int nbd_clear_sock(struct nbd_device *nbd)
{
	mutex_lock(&nbd->tx_lock);
	// The receive loop holds its own reference: wake it rather than pull
	// the socket from under it.
	if (nbd->send_thread)
		sock_shutdown(nbd, false);
	__atomic_store_n(&nbd->peer_socket, nullptr, __ATOMIC_RELEASE);
	struct file *file = nbd->socket_file;
	nbd->socket_file = nullptr;
	mutex_unlock(&nbd->tx_lock);
	nbd_clear_que(nbd);
	WARN_ON(!list_empty_careful(&nbd->sent_list));
	if (file)
		fput(file);
	return 0;
}

int nbd_disconnect(struct nbd_device *nbd)
{
	printk(KERN_INFO "%s: NBD_DISCONNECT\n", disk_name_of(nbd));
	if (!nbd->peer_socket)
		return -EINVAL;
	struct nbd_request hdr;
	mutex_lock(&nbd->tx_lock);
	u64 handle;
	{
		irqsave_guard g(nbd->queue_lock);
		handle = ++nbd->last_handle;
	}
	nbd_build_request(&hdr, NBD_CMD_DISC, handle, 0, 0);
	dprintk(DBG_TX, "%s: request %p: sending control (%s@%llu,%luB)\n", disk_name_of(nbd), (void *)nullptr,
		cmd_name(NBD_CMD_DISC), 0ull, 0ul);
	(void)sock_xmit(nbd, true, &hdr, sizeof(hdr), 0);
	mutex_unlock(&nbd->tx_lock);
	return 0;
}

int nbd_serve(struct nbd_device *nbd, struct block_device *bdev)
{
	if (!nbd->socket_file)
		return -EINVAL;
	if (nbd->send_thread)
		return -EBUSY;
	// Ours for the whole connection, whatever clear-sock does meanwhile.
	struct file *file = get_file(nbd->socket_file);
	struct task_struct *thread = kthread_create(nbd_thread, nbd, "%s", nbd->disk->name);
	if (IS_ERR(thread)) {
		fput(file);
		return (int)PTR_ERR(thread);
	}
	set_user_nice(thread, -20);
	nbd->send_thread = thread;
	wake_up_process(thread);
	nbd->owner_pid = current->pid;
	if (int err = sysfs_create_file(&nbd->disk->dev.kobj, &pid_attr.attr)) {
		printk(KERN_ERR "nbd: sysfs_create_file failed!");
		(void)kthread_stop(thread);
		nbd->send_thread = nullptr;
		fput(file);
		return err;
	}
	int error = nbd_do_it(nbd);
	sysfs_remove_file(&nbd->disk->dev.kobj, &pid_attr.attr);
	nbd->hard_error = error;
	// Nothing answers the sends any more; a send stuck on a peer that
	// stopped reading would keep the thread from stopping.
	int err;
	struct socket *sock = sock_from_file(file, &err);
	(void)sock->ops->shutdown(sock, SHUT_RDWR);
	(void)kthread_stop(thread);
	sock_shutdown(nbd, true);
	mutex_lock(&nbd->tx_lock);
	nbd->send_thread = nullptr;
	struct file *own = nbd->socket_file;
	nbd->socket_file = nullptr;
	mutex_unlock(&nbd->tx_lock);
	if (own)
		fput(own);
	fput(file);
	nbd_clear_que(nbd);
	printk(KERN_WARNING "%s: queue cleared\n", disk_name_of(nbd));
	nbd->byte_size = 0;
	whole_of(bdev)->inode->i_size = 0;
	set_capacity(nbd->disk, 0);
	if (max_part > 0)
		(void)ioctl_by_bdev(whole_of(bdev), BLKRRPART_CMD, 0);
	return nbd->hard_error;
}

int nbd_ioctl(struct inode *inode, struct file *file, unsigned cmd, unsigned long arg)
{
	struct nbd_device *nbd = nbd_of(inode);
	struct block_device *bdev = inode->i_bdev;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	BUG_ON(nbd->magic != NBD_DEV_MAGIC);
	dprintk(DBG_IOCTL, "%s: nbd_ioctl cmd=%s(0x%x) arg=%lu\n", disk_name_of(nbd), ioctl_name(cmd), cmd, arg);
	switch (cmd) {
	case NBD_DISCONNECT:
		return nbd_disconnect(nbd);
	case NBD_CLEAR_SOCK:
		return nbd_clear_sock(nbd);
	case NBD_SET_SOCK:
		return nbd_set_sock(nbd, bdev, arg);
	case NBD_SET_BLKSIZE:
		return size_ioctl(nbd, bdev, nbd_set_blksize, arg);
	case NBD_SET_SIZE:
		return size_ioctl(nbd, bdev, nbd_set_size, arg);
	case NBD_SET_SIZE_BLOCKS:
		return size_ioctl(nbd, bdev, nbd_set_size_blocks, arg);
	case NBD_SET_TIMEOUT: {
		unsigned long ticks;
		// Deviation: a timeout whose ticks do not fit the int field is
		// refused rather than stored wrapped (negative or too short).
		if (__builtin_mul_overflow(arg, 1000ul, &ticks) || ticks > 0x7fffffff)
			return -EINVAL;
		__atomic_store_n(&nbd->xmit_timeout, (int)ticks, __ATOMIC_RELAXED);
		return 0;
	}
	case NBD_DO_IT:
		return nbd_serve(nbd, bdev);
	case NBD_CLEAR_QUE:
		return 0;
	case NBD_PRINT_DEBUG:
		printk(KERN_INFO "%s: next = %p, prev = %p, head = %p\n", disk_name_of(nbd), nbd->sent_list.next,
		       nbd->sent_list.prev, &nbd->sent_list);
		return 0;
	}
	return -EINVAL;
}

const struct block_device_operations nbd_fops = {
	.ioctl = nbd_ioctl,
};

int nbd_init(void)
{
	if (max_part < 0) {
		printk(KERN_CRIT "nbd: max_part must be >= 0\n");
		return -EINVAL;
	}
	if (int err = brd_part_shift(max_part, &part_shift))
		return err;
	// Deviation: a device count the array or the minor numbers cannot
	// hold is refused rather than sized from a negative or wrapped value.
	if (nbds_max <= 0 || (long)nbds_max > (1L << (MINORBITS - part_shift)))
		return -EINVAL;
	nbd_dev = static_cast<struct nbd_device *>(kcalloc(nbds_max, sizeof(struct nbd_device), GFP_KERNEL));
	if (!nbd_dev)
		return -ENOMEM;
	int i, err = -ENOMEM;
	for (i = 0; i < nbds_max; i++) {
		struct gendisk *disk = alloc_disk(1 << part_shift);
		if (!disk)
			goto out;
		struct request_queue *q = blk_init_queue(do_nbd_request, &nbd_lock);
		if (!q) {
			put_disk(disk);
			goto out;
		}
		disk->queue = q;
		nbd_dev[i].disk = disk;
		struct elevator *old = q->scheduler;
		if (elevator_init(q, "deadline") == 0 || elevator_init(q, "noop") == 0)
			elevator_exit(old);
	}
	if (register_blkdev(NBD_MAJOR, "nbd")) {
		err = -EIO;
		goto out;
	}
	printk(KERN_INFO "nbd: registered device at major %d\n", NBD_MAJOR);
	dprintk(DBG_INIT, "nbd: debugflags=0x%x\n", debugflags);
	for (i = 0; i < nbds_max; i++) {
		struct gendisk *disk = nbd_dev[i].disk;
		nbd_dev[i].magic = NBD_DEV_MAGIC;
		irq_spin_lock_init(&nbd_dev[i].queue_lock);
		mutex_init(&nbd_dev[i].tx_lock);
		INIT_LIST_HEAD(&nbd_dev[i].sent_list);
		INIT_LIST_HEAD(&nbd_dev[i].pending_list);
		init_waitqueue_head(&nbd_dev[i].active_wait);
		init_waitqueue_head(&nbd_dev[i].pending_wait);
		nbd_dev[i].blk_size = 1024;
		nbd_dev[i].byte_size = 0;
		disk->major = NBD_MAJOR;
		disk->minor_base = i << part_shift;
		disk->ops = &nbd_fops;
		disk->private_data = &nbd_dev[i];
		snprintf(disk->name, sizeof(disk->name), "nbd%d", i);
		set_capacity(disk, 0);
		add_disk(disk);
	}
	return 0;
out:
	while (i--) {
		blk_cleanup_queue(nbd_dev[i].disk->queue);
		put_disk(nbd_dev[i].disk);
	}
	kfree(nbd_dev);
	nbd_dev = nullptr;
	return err;
}

} // namespace

// Built into the image the driver is never unloaded; this is what an
// unload would run.
extern "C" void nbd_exit(void)
{
	if (!nbd_dev)
		return;
	for (int i = 0; i < nbds_max; i++) {
		struct gendisk *disk = nbd_dev[i].disk;
		nbd_dev[i].magic = 0;
		if (disk) {
			del_gendisk(disk);
			blk_cleanup_queue(disk->queue);
			put_disk(disk);
		}
	}
	unregister_blkdev(NBD_MAJOR, "nbd");
	kfree(nbd_dev);
	nbd_dev = nullptr;
	printk(KERN_INFO "nbd: unregistered device at major %d\n", NBD_MAJOR);
}

module_param(nbds_max, int, 0444);
module_param(max_part, int, 0444);
module_param(debugflags, int, 0644);
device_initcall(nbd_init);
