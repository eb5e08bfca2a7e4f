// Directory notification: F_NOTIFY requests on an open directory, each
// answered by a signal to the file's owner when an entry changes.
#include <quarn/dcache.h>
#include <quarn/dnotify.h>
#include <quarn/errno.h>
#include <quarn/fcntl.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/pid.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/stat.h>
#include <quarn/export.h>

// Keep the request after it has fired.
constexpr unsigned long dn_multishot = 0x80000000ul;

struct dnotify_struct {
	struct dnotify_struct *dn_next;
	unsigned long dn_mask;
	int dn_fd;
	struct file *dn_file;
	void *dn_owner; // the requester's files_struct
};

// fs.dir-notify-enable.
extern "C" {
int dir_notify_enable = 1;
}

static struct kmem_cache *dn_cache;

// Requests linked anywhere: while there are none, no directory can want an
// event, and a read or write need not look at its parent.
static atomic_t dnotify_requests = ATOMIC_INIT(0);

// Under i_lock.
static void dnotify_recalc_mask(struct inode *inode)
{
	unsigned long new_mask = 0;
	for (struct dnotify_struct *dn = inode->i_dnotify; dn; dn = dn->dn_next)
		new_mask |= dn->dn_mask & ~dn_multishot;
	inode->i_dnotify_mask = new_mask;
}

extern "C" {

void dnotify_flush(struct file *filp, struct files_struct *id)
{
	// Files the kernel makes for itself may have no entry.
	struct dentry *dentry = filp->f_path.dentry;
	struct inode *inode = dentry ? dentry->d_inode : nullptr;
	if (!inode || !S_ISDIR(inode->i_mode))
		return;
	struct dnotify_struct *gone = nullptr;
	{
		spin_guard g(inode->i_lock);
		for (struct dnotify_struct **prev = &inode->i_dnotify; *prev; prev = &(*prev)->dn_next) {
			struct dnotify_struct *dn = *prev;
			if (dn->dn_owner == id && dn->dn_file == filp) {
				*prev = dn->dn_next;
				dnotify_recalc_mask(inode);
				atomic_dec(&dnotify_requests);
				gone = dn;
				break;
			}
		}
	}
	if (gone)
		kmem_cache_free(dn_cache, gone);
}

// Under i_lock: the descriptor still names the file in the caller's table.
static bool fd_still_names(struct files_struct *files, int fd, struct file *filp)
{
	struct fdtable *fdt = files_fdtable(files);
	return fd >= 0 && (unsigned)fd < fdt->max_fds && fdt->fd[fd] == filp;
}

int fcntl_dirnotify(int fd, struct file *filp, unsigned long arg)
{
	struct files_struct *id = current->files;
	if ((arg & ~dn_multishot) == 0) {
		dnotify_flush(filp, id);
		return 0;
	}
	if (!dir_notify_enable)
		return -EINVAL;
	struct inode *inode = filp->f_path.dentry->d_inode;
	if (!S_ISDIR(inode->i_mode))
		return -ENOTDIR;
	auto *dn = static_cast<struct dnotify_struct *>(kmem_cache_alloc(dn_cache, GFP_KERNEL));
	if (!dn)
		return -ENOMEM;
	int error = 0;
	{
		spin_guard g(inode->i_lock);
		for (struct dnotify_struct *odn = inode->i_dnotify; odn; odn = odn->dn_next) {
			if (odn->dn_owner == id && odn->dn_file == filp) {
				odn->dn_fd = fd;
				odn->dn_mask |= arg;
				inode->i_dnotify_mask |= arg & ~dn_multishot;
				goto out_free;
			}
		}
		// A close that won the race has already run its flush.
		rcu_read_lock();
		bool still = fd_still_names(id, fd, filp);
		rcu_read_unlock();
		if (!still)
			goto out_free;
		error = __f_setown(filp, task_pid(current), PIDTYPE_PID, 0);
		if (error)
			goto out_free;
		dn->dn_mask = arg;
		dn->dn_fd = fd;
		dn->dn_file = filp;
		dn->dn_owner = id;
		inode->i_dnotify_mask |= arg & ~dn_multishot;
		dn->dn_next = inode->i_dnotify;
		inode->i_dnotify = dn;
		atomic_inc(&dnotify_requests);
		dn = nullptr;
	}
	if (filp->f_op && filp->f_op->dir_notify)
		return filp->f_op->dir_notify(filp, arg);
	return 0;
out_free:
	kmem_cache_free(dn_cache, dn);
	return error;
}

void __inode_dir_notify(struct inode *inode, unsigned long event)
{
	struct dnotify_struct *gone = nullptr;
	{
		spin_guard g(inode->i_lock);
		bool changed = false;
		struct dnotify_struct **prev = &inode->i_dnotify;
		while (struct dnotify_struct *dn = *prev) {
			if (!(dn->dn_mask & event)) {
				prev = &dn->dn_next;
				continue;
			}
			file_owner_send_sigio(&dn->dn_file->f_owner, dn->dn_fd, POLL_MSG);
			if (dn->dn_mask & dn_multishot) {
				prev = &dn->dn_next;
				continue;
			}
			*prev = dn->dn_next;
			dn->dn_next = gone; // freed after the lock
			gone = dn;
			atomic_dec(&dnotify_requests);
			changed = true;
		}
		if (changed)
			dnotify_recalc_mask(inode);
	}
	while (gone) {
		struct dnotify_struct *next = gone->dn_next;
		kmem_cache_free(dn_cache, gone);
		gone = next;
	}
}
EXPORT_SYMBOL(__inode_dir_notify);

void dnotify_parent(struct dentry *dentry, unsigned long event)
{
	if (!dir_notify_enable || !atomic_read(&dnotify_requests))
		return;
	spin_lock(&dentry->d_lock);
	struct dentry *parent = dentry->d_parent;
	// Entries of the kernel's own pseudo files may have no parent.
	if (parent && parent->d_inode && (parent->d_inode->i_dnotify_mask & event)) {
		parent = dget(parent);
		spin_unlock(&dentry->d_lock);
		__inode_dir_notify(parent->d_inode, event);
		dput(parent);
	} else {
		spin_unlock(&dentry->d_lock);
	}
}
EXPORT_SYMBOL(dnotify_parent);

static int __init dnotify_cache_init(void)
{
	dn_cache = kmem_cache_create("dnotify_cache", sizeof(struct dnotify_struct), 0, SLAB_PANIC, nullptr);
	return 0;
}

} // extern "C"
device_initcall(dnotify_cache_init);
