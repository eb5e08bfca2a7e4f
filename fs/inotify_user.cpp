// inotify instances: each is a core handle whose events queue as records a
// program reads from a descriptor. Lock order: the update mutex (adding
// watches), then the core's locks, then the event mutex (the queue).
#include <quarn/inotify.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fcntl.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/libfs.h>
#include <quarn/mount.h>
#include <quarn/namei.h>
#include <quarn/panic.h>
#include <quarn/poll.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/super.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/user.h>
#include <quarn/wait.h>

// The fs.inotify limits; set when the file system starts.
extern "C" {
// All three limits get their values in inotify_fs_setup. The instance and watch limits are
// compared when one is created, so lowering them leaves existing ones alone.
int inotify_max_user_instances;
int inotify_max_user_watches;
int inotify_max_queued_events;
}

#define INOTIFYFS_SUPER_MAGIC 0x2BAD1DEA

namespace {

constinit struct kmem_cache *watch_cachep;
constinit struct kmem_cache *event_cachep;
constinit struct vfsmount *inotify_mnt;

// count holds one reference for the open file and one for each watch, so the device lives until
// both the file and the last watch are gone. ev_mutex covers events, event_count and queue_size,
// which must change together.
struct inotify_device {
	struct wait_queue_head wq;
	struct mutex ev_mutex; // "&dev->ev_mutex": the queue and its counts
	struct mutex up_mutex; // "&dev->up_mutex": watch additions
	struct list_head events; // oldest first
	atomic_t count;
	struct user_struct *user;
	struct inotify_handle *ih;
	struct fasync_struct *fa;
	u32 queue_size; // bytes a read would need to drain the queue
	u32 event_count;
	u32 max_events; // max_queued_events when the instance was made
};

// The core works with a pointer to wdata and container_of gets back here from it, so wdata must
// stay embedded. dev is a counted reference.
struct inotify_user_watch {
	struct inotify_device *dev;
	struct inotify_watch wdata;
};

struct inotify_kernel_event {
	struct inotify_event event;
	struct list_head list;
	char *name; // padded to event.len, or none
};

// The padded length of a name: its bytes and a NUL, to a multiple of 16.
constexpr u32 padded_name_len(size_t len) { return (u32)((len + 1 + 15) & ~(size_t)15); }
// A 15-byte name and its NUL fill 16 bytes exactly; a 16-byte name needs 17 and so takes 32.
static_assert(padded_name_len(15) == 16 && padded_name_len(16) == 32);

void get_inotify_dev(struct inotify_device *dev) { atomic_inc(&dev->count); }

// The last put also gives back the instance's place in the user's count. That must come before
// free_uid, which may release the user structure.
void put_inotify_dev(struct inotify_device *dev)
{
	if (atomic_dec_and_test(&dev->count)) {
		atomic_dec(&dev->user->inotify_devs);
		free_uid(dev->user);
		kfree(dev);
	}
}

// Returns null if either allocation fails, with nothing left allocated. It runs inside a file
// system event, so GFP_NO_FS keeps memory reclaim from re-entering file system code whose locks
// may be held.
struct inotify_kernel_event *kernel_event(s32 wd, u32 mask, u32 cookie, const char *name)
{
	auto *kevent = (struct inotify_kernel_event *)kmem_cache_alloc(event_cachep, GFP_NO_FS);
	if (!kevent)
		return nullptr;
	kevent->event.wd = wd;
	kevent->event.mask = mask;
	kevent->event.cookie = cookie;
	kevent->event.len = 0;
	kevent->name = nullptr;
	INIT_LIST_HEAD(&kevent->list);
	if (name) {
		size_t len = strlen(name);
		u32 rem = padded_name_len(len);
		kevent->name = (char *)kmalloc(rem, GFP_NO_FS);
		if (!kevent->name) {
			kmem_cache_free(event_cachep, kevent);
			return nullptr;
		}
		memcpy(kevent->name, name, len);
		// All event.len bytes are copied to the program, so the padding must be cleared or old
		// heap contents would go with it. For "abc", 13 of the 16 bytes are zeroed.
		memset(kevent->name + len, 0, rem - len);
		kevent->event.len = rem;
	}
	return kevent;
}

void free_kevent(struct inotify_kernel_event *kevent)
{
	kfree(kevent->name);
	kmem_cache_free(event_cachep, kevent);
}

struct inotify_kernel_event *inotify_dev_get_last_event(struct inotify_device *dev)
{
	if (list_empty(&dev->events))
		return nullptr;
	return list_entry(dev->events.prev, struct inotify_kernel_event, list);
}

// The core's event callback, with the handle's mutex held.
void inotify_dev_queue_event(struct inotify_watch *w, u32 wd, u32 mask, u32 cookie, const char *name,
			     struct inode *ignored)
{
	auto *watch = container_of(w, struct inotify_user_watch, wdata);
	// Fetched before the put below, which may free the watch; after that put the code uses dev and
	// the arguments, not the watch.
	struct inotify_device *dev = watch->dev;
	mutex_guard g(dev->ev_mutex);

	// IN_IGNORED and a one-shot's event are the watch's last: drop it now.
	if ((mask & IN_IGNORED) || (w->mask & IN_ONESHOT))
		put_inotify_watch(w);

	// Fold a repeat of the newest record into it.
	if (struct inotify_kernel_event *last = inotify_dev_get_last_event(dev)) {
		// Comparing with the newest record alone keeps the order of events: A, A, B, A is queued
		// as A, B, A. A folded event changes no counts and wakes nobody, as the earlier record is
		// still waiting.
		if (last->event.mask == mask && last->event.wd == (s32)wd && last->event.cookie == cookie) {
			const char *lastname = last->name;
			if (!name && !lastname)
				return;
			if (name && lastname && !strcmp(lastname, name))
				return;
		}
	}

	// event_count may reach max_events + 1, the extra place being for the overflow record. With a
	// limit of 3 and no reads, the fourth event becomes IN_Q_OVERFLOW with wd -1 and the fifth is
	// dropped.
	if (dev->event_count > dev->max_events)
		return; // the overflow record is queued already
	struct inotify_kernel_event *kevent;
	if (dev->event_count == dev->max_events)
		kevent = kernel_event(-1, IN_Q_OVERFLOW, cookie, nullptr);
	else
		kevent = kernel_event((s32)wd, mask, cookie, name);
	if (!kevent)
		return;
	dev->event_count++;
	dev->queue_size += (u32)sizeof(struct inotify_event) + kevent->event.len;
	list_add_tail(&kevent->list, &dev->events);
	wake_up_interruptible(&dev->wq);
	kill_fasync(&dev->fa, SIGIO, POLL_IN);
}

// Needs ev_mutex. It unlinks without freeing, so the caller then owns the record and must pass it
// to free_kevent.
void remove_kevent(struct inotify_device *dev, struct inotify_kernel_event *kevent)
{
	list_del(&kevent->list);
	dev->event_count--;
	dev->queue_size -= (u32)sizeof(struct inotify_event) + kevent->event.len;
}

// Undoes create_watch's accounting, both as the core's destroy callback and when adding fails. The
// user's count is lowered first because the put may free dev.
void free_inotify_user_watch(struct inotify_watch *w)
{
	auto *watch = container_of(w, struct inotify_user_watch, wdata);
	struct inotify_device *dev = watch->dev;
	atomic_dec(&dev->user->inotify_watches);
	put_inotify_dev(dev);
	kmem_cache_free(watch_cachep, watch);
}

constexpr struct inotify_operations inotify_user_ops = {
	.handle_event = inotify_dev_queue_event,
	.destroy_watch = free_inotify_user_watch,
};

s32 create_watch(struct inotify_device *dev, struct inode *inode, u32 mask)
{
	if (atomic_read(&dev->user->inotify_watches) >= inotify_max_user_watches)
		return -ENOSPC;
	auto *watch = (struct inotify_user_watch *)kmem_cache_alloc(watch_cachep, GFP_KERNEL_NORMAL);
	if (!watch)
		return -ENOMEM;
	watch->dev = dev;
	// The reference and count are taken before the core sees the watch, since once added it can be
	// destroyed, which drops both.
	get_inotify_dev(dev);
	atomic_inc(&dev->user->inotify_watches);
	inotify_init_watch(&watch->wdata);
	s32 ret = inotify_add_watch(dev->ih, &watch->wdata, inode, mask);
	if (ret < 0)
		free_inotify_user_watch(&watch->wdata);
	return ret;
}

// Copies as many whole records as fit and sleeps only while it has copied none. With three 32-byte
// records queued and a count of 70, it returns 64 and leaves the third.
ssize_t inotify_read(struct file *file, char *buf, size_t count, loff_t *pos)
{
	auto *dev = (struct inotify_device *)file->private_data;
	const size_t event_size = sizeof(struct inotify_event);
	char *start = buf;
	ssize_t ret = 0;
	DEFINE_WAIT(wait);
	for (;;) {
		// The task state is set before the queue is checked, so an event arriving between the
		// check and schedule() makes the task runnable again and no wakeup is lost.
		prepare_to_wait(&dev->wq, &wait, TASK_INTERRUPTIBLE);
		struct inotify_kernel_event *kevent = nullptr;
		mutex_lock(&dev->ev_mutex);
		if (!list_empty(&dev->events)) {
			kevent = list_first_entry(&dev->events, struct inotify_kernel_event, list);
			if (event_size + kevent->event.len > count) {
				mutex_unlock(&dev->ev_mutex);
				ret = -EINVAL;
				break;
			}
			remove_kevent(dev, kevent);
		}
		// The record is off the queue by now, so no other reader can get it, and the copy, which
		// may fault and sleep, runs without holding up event delivery.
		mutex_unlock(&dev->ev_mutex);
		if (kevent) {
			ret = 0;
			if (copy_to_user(buf, &kevent->event, event_size) ||
			    (kevent->event.len && copy_to_user(buf + event_size, kevent->name, kevent->event.len)))
				ret = -EFAULT;
			buf += event_size + kevent->event.len;
			count -= event_size + kevent->event.len;
			free_kevent(kevent);
			if (ret)
				break;
			continue;
		}
		ret = -EAGAIN;
		if (file->f_flags & O_NONBLOCK)
			break;
		ret = -EINTR;
		if (signal_pending(current))
			break;
		if (buf != start)
			break;
		schedule();
	}
	finish_wait(&dev->wq, &wait);
	// Bytes already copied take precedence over -EAGAIN, -EINTR and -EINVAL, so a record that is
	// too big gives -EINVAL only when it is the first.
	if (buf != start && ret != -EFAULT)
		ret = buf - start;
	return ret;
}

unsigned int inotify_poll(struct file *file, poll_table *wait)
{
	auto *dev = (struct inotify_device *)file->private_data;
	// Registering on wq before looking at the queue means an event queued in between still wakes
	// the poller.
	poll_wait(file, &dev->wq, wait);
	mutex_guard g(dev->ev_mutex);
	return list_empty(&dev->events) ? 0 : POLLIN | POLLRDNORM;
}

long inotify_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	auto *dev = (struct inotify_device *)file->private_data;
	if (cmd != FIONREAD)
		return -ENOTTY;
	u32 size;
	{
		mutex_guard g(dev->ev_mutex);
		size = dev->queue_size;
	}
	return copy_to_user((void *)arg, &size, sizeof(size)) ? -EFAULT : 0;
}

int inotify_fasync(int fd, struct file *file, int on)
{
	auto *dev = (struct inotify_device *)file->private_data;
	// fasync_helper can answer with a positive value when the list changed; callers here see just
	// 0 or -EIO.
	return fasync_helper(fd, file, on, &dev->fa) >= 0 ? 0 : -EIO;
}

int inotify_release(struct inode *ignored, struct file *file)
{
	auto *dev = (struct inotify_device *)file->private_data;
	// The handle goes before the queue, so events queued while its watches are torn down are freed
	// by the loop below.
	inotify_destroy(dev->ih);
	{
		mutex_guard g(dev->ev_mutex);
		while (!list_empty(&dev->events)) {
			auto *kevent = list_first_entry(&dev->events, struct inotify_kernel_event, list);
			remove_kevent(dev, kevent);
			free_kevent(kevent);
		}
	}
	if (file->f_flags & FASYNC)
		(void)inotify_fasync(-1, file, 0);
	put_inotify_dev(dev);
	return 0;
}

const struct file_operations inotify_fops = {
	.llseek = no_llseek,
	.read = inotify_read,
	.poll = inotify_poll,
	.unlocked_ioctl = inotify_ioctl,
	.compat_ioctl = inotify_ioctl,
	.release = inotify_release,
	.fasync = inotify_fasync,
};

// The instance behind a descriptor, with a file reference, or an error.
struct file *inotify_file(int fd)
{
	struct file *file = fget((unsigned int)fd);
	if (!file)
		return (struct file *)ERR_PTR(-EBADF);
	// This comparison is what makes it valid for the callers to treat private_data as an
	// inotify_device.
	if (file->f_op != &inotify_fops) {
		fput(file);
		return (struct file *)ERR_PTR(-EINVAL);
	}
	return file;
}

int inotifyfs_get_sb(struct file_system_type *fs_type, int flags, const char *dev_name, void *data,
		     struct vfsmount *mnt)
{
	return get_sb_pseudo(fs_type, "inotify", nullptr, INOTIFYFS_SUPER_MAGIC, mnt);
}

// This file system exists to supply the mount and root dentry that each instance's file points to.
constinit struct file_system_type inotify_fs_type = {
	.name = "inotifyfs",
	.get_sb = inotifyfs_get_sb,
	.kill_sb = kill_anon_super,
};

} // namespace

EXTERN_C_BEGIN

long sys_inotify_init1(int flags)
{
	if (flags & ~(IN_CLOEXEC | IN_NONBLOCK))
		return -EINVAL;
	int fd = alloc_fd(0, (unsigned int)(flags & IN_CLOEXEC));
	if (fd < 0)
		return fd;
	struct file *filp = get_empty_filp();
	if (!filp) {
		put_unused_fd((unsigned int)fd);
		return -ENFILE;
	}
	// On success this user reference passes to dev->user and is returned by put_inotify_dev; on
	// failure out_free_uid returns it.
	struct user_struct *user = current->user;
	atomic_inc(&user->count);
	int ret;
	if (atomic_read(&user->inotify_devs) >= inotify_max_user_instances) {
		ret = -EMFILE;
		goto out_free_uid;
	}
	{
		auto *dev = (struct inotify_device *)kmalloc(sizeof(struct inotify_device), GFP_KERNEL_NORMAL);
		if (!dev) {
			ret = -ENOMEM;
			goto out_free_uid;
		}
		struct inotify_handle *ih = inotify_init(&inotify_user_ops);
		if (IS_ERR(ih)) {
			ret = (int)PTR_ERR(ih);
			kfree(dev);
			goto out_free_uid;
		}
		dev->ih = ih;
		dev->fa = nullptr;
		// No step from here on can fail, so the mount and dentry references need no undo path.
		filp->f_op = &inotify_fops;
		filp->f_path.mnt = mntget(inotify_mnt);
		filp->f_path.dentry = dget(inotify_mnt->mnt_root);
		filp->f_mapping = filp->f_path.dentry->d_inode->i_mapping;
		filp->f_mode = FILE_MODE_READ;
		// The caller's bit is stored as it is, so IN_NONBLOCK has to share the value of
		// O_NONBLOCK.
		filp->f_flags = O_RDONLY | (flags & O_NONBLOCK);
		filp->private_data = dev;

		INIT_LIST_HEAD(&dev->events);
		init_waitqueue_head(&dev->wq);
		mutex_init(&dev->ev_mutex);
		mutex_init(&dev->up_mutex);
		dev->event_count = 0;
		dev->queue_size = 0;
		dev->max_events = (u32)inotify_max_queued_events;
		dev->user = user;
		atomic_set(&dev->count, 0);
		get_inotify_dev(dev);
		atomic_inc(&user->inotify_devs);
		// This must come last: once installed, the descriptor can be used by other threads, so the
		// device has to be complete.
		fd_install((unsigned int)fd, filp);
		return fd;
	}
out_free_uid:
	free_uid(user);
	file_put_unopened(filp);
	put_unused_fd((unsigned int)fd);
	return ret;
}

long sys_inotify_init(void) { return sys_inotify_init1(0); }

long sys_inotify_add_watch(int fd, user_in<char> pathname, u32 mask)
{
	struct file *filp = inotify_file(fd);
	if (IS_ERR(filp))
		return PTR_ERR(filp);
	unsigned int flags = 0;
	if (!(mask & IN_DONT_FOLLOW))
		flags |= WALK_FOLLOW;
	if (mask & IN_ONLYDIR)
		flags |= WALK_DIRECTORY;
	struct path path;
	long ret = user_path_at(AT_FDCWD, pathname, flags, &path);
	if (ret) {
		fput(filp);
		return ret;
	}
	ret = inode_permission(path.dentry->d_inode, PERM_READ);
	if (!ret) {
		auto *dev = (struct inotify_device *)filp->private_data;
		struct inode *inode = path.dentry->d_inode;
		// Makes lookup and creation one step. Without it, two threads adding the same inode could
		// both see -ENOENT and both create a watch.
		mutex_guard g(dev->up_mutex);
		ret = inotify_find_update_watch(dev->ih, inode, mask);
		if (ret == -ENOENT)
			ret = create_watch(dev, inode, mask);
	}
	// The path is held until here so that the inode stays in place while the watch is attached.
	path_put(&path);
	fput(filp);
	return ret;
}

long sys_inotify_rm_watch(int fd, u32 wd)
{
	struct file *filp = inotify_file(fd);
	if (IS_ERR(filp))
		return PTR_ERR(filp);
	auto *dev = (struct inotify_device *)filp->private_data;
	// The file reference keeps the instance from being released while the core uses its handle.
	long ret = inotify_rm_wd(dev->ih, wd);
	fput(filp);
	return ret;
}

EXTERN_C_END

static int inotify_fs_setup(void)
{
	if (int err = register_filesystem(&inotify_fs_type); err)
		panic("inotify: register_filesystem returned %d!\n", err);
	inotify_mnt = kern_mount(&inotify_fs_type);
	if (IS_ERR(inotify_mnt))
		panic("inotify: kern_mount ret %ld!\n", PTR_ERR(inotify_mnt));
	inotify_max_queued_events = 16384;
	inotify_max_user_instances = 128;
	inotify_max_user_watches = 8192;
	// SLAB_PANIC stops the boot if a cache cannot be made, so the results need no check.
	watch_cachep = kmem_cache_create("inotify_watch_cache", sizeof(struct inotify_user_watch), 0, SLAB_PANIC,
					 nullptr);
	event_cachep = kmem_cache_create("inotify_event_cache", sizeof(struct inotify_kernel_event), 0, SLAB_PANIC,
					 nullptr);
	return 0;
}
fs_initcall(inotify_fs_setup);
