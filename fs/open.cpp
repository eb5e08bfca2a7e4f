// Opening and closing: the open calls over open_by_name, the filler that
// turns a looked-up entry into an open file (undone step by step when a
// later step fails), close and the hang-up of the controlling terminal.
#include <quarn/namei.h>
#include <quarn/bitops.h>
#include <quarn/bug.h>
#include <quarn/capability.h>
#include <quarn/dnotify.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/file.h>
#include <quarn/file_lock.h>
#include <quarn/fs.h>
#include <quarn/inotify.h>
#include <quarn/module.h>
#include <quarn/mount.h>
#include <quarn/mutex.h>
#include <quarn/pagemap.h>
#include <quarn/printk.h>
#include <quarn/rcupdate.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/signal.h>
#include <quarn/spinlock.h>
#include <quarn/syscalls.h>
#include <quarn/tty.h>
#include "namei_internal.h"
#include <quarn/mm.h>
#include <quarn/writeback.h>

namespace {

// An open: IN_OPEN to the parent's watchers with the name, then the inode's.
void notify_open(struct dentry *dentry)
{
	u32 mask = IN_OPEN;
	if (S_ISDIR(dentry->d_inode->i_mode))
		mask |= IN_ISDIR;
	inotify_dentry_parent_queue_event(dentry, mask, 0, dentry->d_name.name);
	inotify_inode_queue_event(dentry->d_inode, mask, 0, nullptr, nullptr);
}

// The owner's operations with a module reference, or none while the
// module goes away.
const struct file_operations *fops_get(const struct file_operations *fop)
{
	if (fop && !try_module_get(fop->owner))
		return nullptr;
	return fop;
}

bool is_restart(long err)
{
	return err == -ERESTARTSYS || err == -ERESTARTNOINTR || err == -ERESTARTNOHAND ||
	       err == -ERESTART_RESTARTBLOCK;
}

} // namespace

extern "C" {

long open_at_common(int dfd, user_in<char> filename, int flags, int mode)
{
	char *tmp = getname(filename);
	if (IS_ERR(tmp))
		return PTR_ERR(tmp);
	// The descriptor is reserved before the open, so running out of descriptors cannot leave
	// behind effects of the open, such as a file made by O_CREAT.
	long fd = alloc_fd(0, (unsigned int)flags);
	if (fd >= 0) {
		struct file *f = open_by_name(dfd, tmp, flags, mode);
		if (IS_ERR(f)) {
			put_unused_fd((unsigned int)fd);
			fd = PTR_ERR(f);
		} else {
			// Must precede fd_install: once the descriptor is visible, another thread may close it
			// and drop the last reference to f.
			notify_open(f->f_path.dentry);
			fd_install((unsigned int)fd, f);
		}
	}
	putname(tmp);
	return fd;
}

long sys_open(user_in<char> filename, int flags, int mode)
{
	return open_at_common(AT_FDCWD, filename, flags | O_LARGEFILE, mode);
}

long sys_openat(int dfd, user_in<char> filename, int flags, int mode)
{
	return open_at_common(dfd, filename, flags | O_LARGEFILE, mode);
}

long sys_creat(user_in<char> pathname, int mode) { return sys_open(pathname, O_CREAT | O_WRONLY | O_TRUNC, mode); }

// Takes over the caller's references on dentry and mnt, and the unopened f: success keeps them in
// the file, failure gives them up and returns an error pointer. A null open selects the open
// operation of the inode's own f_op, if there is one.
struct file *dentry_open_file(struct dentry *dentry, struct vfsmount *mnt, int flags, struct file *f,
			      int (*open)(struct inode *, struct file *))
{
	struct inode *inode = dentry->d_inode;
	int err;
	f->f_flags = (unsigned int)flags;
	// Adding one turns O_RDONLY, O_WRONLY and O_RDWR, which are 0, 1 and 2, into 1, 2 and 3, where
	// read and write are separate bits.
	f->f_mode = ((unsigned int)(flags + 1) & O_ACCMODE) | FILE_MODE_SEEK | FILE_MODE_PREAD | FILE_MODE_PWRITE;
	if (f->f_mode & FILE_MODE_WRITE) {
		err = get_write_access(inode);
		if (err)
			goto put_unopened;
		// Special inodes take no write hold on the mount; undo_all repeats this test so as not to
		// drop a hold that was never taken.
		if (!special_inode(inode)) {
			err = mnt_want_write(mnt);
			if (err) {
				// Just the inode's write count is held so far. Going through undo_all would also
				// drop a mount hold and a module reference that were not taken.
				writer_count_put(inode);
				goto put_unopened;
			}
		}
	}
	f->f_mapping = inode->i_mapping;
	f->f_path.dentry = dentry;
	f->f_path.mnt = mnt;
	f->f_pos = 0;
	f->f_op = fops_get(inode->i_fop);
	file_list_move(f, &inode->i_sb->s_files);

	err = security_dentry_open(f);
	if (err)
		goto undo_all;
	if (!open && f->f_op)
		open = f->f_op->open;
	if (open) {
		err = open(inode, f);
		if (err)
			goto undo_all;
	}
	f->f_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
	file_ra_state_init(&f->f_ra, f->f_mapping->host->i_mapping);
	if (f->f_flags & O_DIRECT) {
		const struct address_space_operations *a_ops = f->f_mapping->a_ops;
		if (!a_ops || (!a_ops->direct_IO && !a_ops->get_xip_mem)) {
			// opened already: the full release runs
			fput(f);
			return (struct file *)ERR_PTR(-EINVAL);
		}
	}
	return f;

undo_all:
	module_put(f->f_op ? f->f_op->owner : nullptr);
	if (f->f_mode & FILE_MODE_WRITE) {
		writer_count_put(inode);
		if (!special_inode(inode))
			mnt_drop_write(mnt);
	}
	file_list_remove(f);
	f->f_path.dentry = nullptr;
	f->f_path.mnt = nullptr;
put_unopened:
	file_put_unopened(f);
	dput(dentry);
	mntput(mnt);
	return (struct file *)ERR_PTR(err);
}
EXPORT_SYMBOL(dentry_open_file);

struct file *dentry_open(struct dentry *dentry, struct vfsmount *mnt, int flags)
{
	if (!mnt) {
		printk(KERN_WARNING "%s called with NULL vfsmount\n", "dentry_open");
		dump_stack();
		return (struct file *)ERR_PTR(-EINVAL);
	}
	struct file *f = get_empty_filp();
	if (!f) {
		dput(dentry);
		mntput(mnt);
		return (struct file *)ERR_PTR(-ENFILE);
	}
	return dentry_open_file(dentry, mnt, flags, f, nullptr);
}
EXPORT_SYMBOL(dentry_open);

struct file *nd_to_open_file(struct nameidata *nd, int flags)
{
	// The lookup may already have filled this file: a set dentry means it is open, so the path's
	// references are dropped. Otherwise dentry_open_file takes them over. Either way the caller
	// must not put nd->path again.
	struct file *filp = nd->intent.open.file;
	if (IS_ERR(filp) || filp->f_path.dentry) {
		// opened by the filesystem during the lookup, or failed there
		path_put(&nd->path);
		return filp;
	}
	return dentry_open_file(nd->path.dentry, nd->path.mnt, flags, filp, nullptr);
}
EXPORT_SYMBOL(nd_to_open_file);

struct file *lookup_instantiate_filp(struct nameidata *nd, struct dentry *dentry,
				     int (*open)(struct inode *, struct file *))
{
	if (IS_ERR(nd->intent.open.file))
		return nd->intent.open.file;
	if (IS_ERR(dentry)) {
		open_intent_release(nd);
		// The error replaces the file in the intent, where nd_to_open_file finds it and returns
		// it.
		nd->intent.open.file = (struct file *)dentry;
		return nd->intent.open.file;
	}
	BUG_ON(!atomic_read(&dentry->d_count));
	// The extra references are the ones dentry_open_file consumes, so the caller keeps its own.
	// The intent holds the access mode already raised by one, and the - 1 undoes that: 2 becomes
	// O_WRONLY, 1, before dentry_open_file adds one again.
	nd->intent.open.file = dentry_open_file(dget(dentry), mntget(nd->path.mnt), nd->intent.open.flags - 1,
						nd->intent.open.file, open);
	return nd->intent.open.file;
}
EXPORT_SYMBOL(lookup_instantiate_filp);

int generic_file_open(struct inode *inode, struct file *filp)
{
	if (!(filp->f_flags & O_LARGEFILE) && inode->i_size > MAX_NON_LFS)
		return -EOVERFLOW;
	return 0;
}
EXPORT_SYMBOL(generic_file_open);

int nonseekable_open(struct inode *inode, struct file *filp)
{
	// Takes back the three bits dentry_open_file grants before it calls the open hook.
	filp->f_mode &= ~(FILE_MODE_SEEK | FILE_MODE_PREAD | FILE_MODE_PWRITE);
	return 0;
}
EXPORT_SYMBOL(nonseekable_open);

// The reference is dropped whatever flush returns; its error is merely passed on, so a caller must
// not close again after a failure. With a count of 0 there is no reference to drop, and nothing
// but the message happens.
int filp_close(struct file *filp, struct files_struct *id)
{
	if (!file_count(filp)) {
		printk(KERN_ERR "VFS: Close: file count is 0\n");
		return 0;
	}
	int retval = 0;
	if (filp->f_op && filp->f_op->flush)
		retval = filp->f_op->flush(filp, id);
	dnotify_flush(filp, id);
	locks_remove_posix(filp, id);
	fput(filp);
	return retval;
}
EXPORT_SYMBOL(filp_close);

long sys_close(unsigned int fd)
{
	struct files_struct *files = current->files;
	struct file *filp;
	{
		// Lookup and clearing share one hold of the lock, so of two threads closing the same
		// descriptor one gets the file and the other -EBADF. filp_close runs after the lock is
		// released, since a flush may sleep.
		spin_guard g(files->file_lock);
		struct fdtable *fdt = files_fdtable(files);
		if (fd >= fdt->max_fds)
			return -EBADF;
		filp = fdt->fd[fd];
		if (!filp)
			return -EBADF;
		rcu_assign_pointer(fdt->fd[fd], nullptr);
		__clear_bit(fd, fdt->close_on_exec);
		__clear_bit(fd, fdt->open_fds);
		// Lowers the hint when a smaller number comes free: closing 3 while next_fd is 7 sets it
		// to 3, closing 9 leaves it at 7.
		if ((int)fd < files->next_fd)
			files->next_fd = (int)fd;
	}
	long retval = filp_close(filp, files);
	// the descriptor is gone: a restart would close another
	if (is_restart(retval))
		retval = -EINTR;
	return retval;
}

int truncate_dentry(struct dentry *dentry, s64 length, unsigned int time_attrs, struct file *filp)
{
	if (length < 0)
		return -EINVAL;
	struct iattr attrs = {};
	attrs.ia_size = length;
	attrs.ia_valid = time_attrs | IATTR_SIZE;
	if (filp) {
		attrs.ia_file = filp;
		attrs.ia_valid |= IATTR_FILE;
	}
	// Cutting a file may also require its set-id bits to be cleared; those flags join the size in
	// a single notify_change call.
	attrs.ia_valid |= (unsigned int)should_remove_suid(dentry);
	// Callers must not already hold i_mutex, which is taken here around notify_change.
	mutex_lock(&dentry->d_inode->i_mutex);
	int err = notify_change(dentry, &attrs);
	mutex_unlock(&dentry->d_inode->i_mutex);
	return err;
}
EXPORT_SYMBOL(truncate_dentry);

long sys_vhangup(void)
{
	if (!capable(CAP_SYS_TTY_CONFIG))
		return -EPERM;
	tty_vhangup(current->signal->tty);
	return 0;
}

} // extern "C"
