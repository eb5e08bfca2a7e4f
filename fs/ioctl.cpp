// The ioctl call: the commands every open file answers the same way, the
// regular-file ones, then the file's own methods.
#include <quarn/fcntl.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/security.h>
#include <quarn/spinlock.h>
#include <quarn/syscalls.h>
#include <quarn/user_ptr.h>

extern "C" long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	const struct file_operations *op = filp->f_op;
	if (!op)
		return -ENOTTY;
	if (op->unlocked_ioctl) {
		long err = op->unlocked_ioctl(filp, cmd, arg);
		// A driver's "not mine" is an invalid request to the caller.
		return err == -ENOIOCTLCMD ? -EINVAL : err;
	}
	if (op->ioctl) {
		lock_kernel();
		long err = op->ioctl(filp->f_path.dentry->d_inode, filp, cmd, arg);
		unlock_kernel();
		return err;
	}
	return -ENOTTY;
}

static long ioctl_fibmap(struct file *filp, int *argp)
{
	struct address_space *mapping = filp->f_mapping;
	if (!mapping || !mapping->a_ops || !mapping->a_ops->bmap)
		return -EINVAL;
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	int block;
	if (copy_from(&block, user_in<int>(argp)))
		return -EFAULT;
	lock_kernel();
	int res = (int)bmap(mapping->host, (unsigned long)block);
	unlock_kernel();
	return copy_to(user_out<int>(argp), &res);
}

static long file_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	struct inode *inode = filp->f_path.dentry->d_inode;
	int *argp = (int *)arg;
	switch (cmd) {
	case FIBMAP:
		return ioctl_fibmap(filp, argp);
	case FIGETBSZ: {
		int size = (int)inode->i_sb->s_blocksize;
		return copy_to(user_out<int>(argp), &size);
	}
	case FIONREAD: {
		// Beyond the end this is negative, as it is meant to be.
		int left = (int)(inode->i_size - filp->f_pos);
		return copy_to(user_out<int>(argp), &left);
	}
	}
	return vfs_ioctl(filp, cmd, arg);
}

// FIONBIO and FIOASYNC: an int from the caller switches one bit of
// f_flags. For FASYNC, whatever the fasync method answers short of an
// error, the flag follows the request: a method that reports the list
// change as 1 must still be able to switch notification on and off.
static long ioctl_set_flag(unsigned int fd, struct file *filp, int *argp, unsigned int bit)
{
	int on;
	lock_kernel();
	long err = copy_from(&on, user_in<int>(argp));
	if (!err && bit == FASYNC)
		err = file_fasync_change((int)fd, filp, on != 0, -ENOTTY);
	if (!err) {
		if (on)
			filp->f_flags |= bit;
		else
			filp->f_flags &= ~bit;
	}
	unlock_kernel();
	return err;
}

extern "C" long vfs_ioctl_dispatch(struct file *filp, unsigned int fd, unsigned int cmd, unsigned long arg)
{
	struct inode *inode = filp->f_path.dentry->d_inode;
	switch (cmd) {
	case FIOCLEX:
		set_close_on_exec(fd, 1);
		return 0;
	case FIONCLEX:
		set_close_on_exec(fd, 0);
		return 0;
	case FIONBIO:
		return ioctl_set_flag(fd, filp, (int *)arg, O_NONBLOCK);
	case FIOASYNC:
		return ioctl_set_flag(fd, filp, (int *)arg, FASYNC);
	case FIOQSIZE: {
		if (!S_ISDIR(inode->i_mode) && !S_ISREG(inode->i_mode) && !S_ISLNK(inode->i_mode))
			return -ENOTTY;
		loff_t bytes = inode_get_bytes(inode);
		return copy_to(user_out<loff_t>((loff_t *)arg), &bytes);
	}
	}
	if (S_ISREG(inode->i_mode))
		return file_ioctl(filp, cmd, arg);
	return vfs_ioctl(filp, cmd, arg);
}

extern "C" long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
	int fput_needed;
	struct file *filp = fget_fast(fd, &fput_needed);
	if (!filp)
		return -EBADF;
	long err = security_file_ioctl(filp, cmd, arg);
	if (!err)
		err = vfs_ioctl_dispatch(filp, fd, cmd, arg);
	if (fput_needed)
		fput(filp);
	return err;
}
