// Attributes of a path or descriptor, and the link bodies readlink
// returns; the user records they are written in are built in
// user_records.cpp.
#include <quarn/stat.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/file.h>
#include <quarn/namei.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <quarn/user_ptr.h>
#include <quarn/fs.h>
#include <quarn/mm.h>
#include <quarn/writeback.h>

// Resolves a path or descriptor to a mount and dentry, collects the inode's attributes in a
// kernel-side kstat, and only then copies them out in the user's layout. The stat calls meet in
// vfs_getattr, where the security check comes before the filesystem's own getattr or the generic
// fill. References taken by a lookup are dropped before the copy to user memory. Reading a link
// body uses the same lookup without following the last link.
EXTERN_C_BEGIN

void generic_fillattr(struct inode *inode, struct kstat *stat)
{
	stat->dev = inode->i_sb->s_dev;
	stat->ino = inode->i_ino;
	stat->mode = inode->i_mode;
	stat->nlink = inode->i_nlink;
	stat->uid = inode->i_uid;
	stat->gid = inode->i_gid;
	stat->rdev = inode->i_rdev;
	stat->size = inode->i_size;
	stat->atime = inode->i_atime;
	stat->mtime = inode->i_mtime;
	stat->ctime = inode->i_ctime;
	// i_blkbits is a power of two, so 12 gives a block size of 4096.
	stat->blksize = 1ul << inode->i_blkbits;
	stat->blocks = inode->i_blocks;
}
EXPORT_SYMBOL(generic_fillattr);

// A filesystem's getattr replaces the generic fill entirely and has to set the fields itself.
int vfs_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat)
{
	struct inode *inode = dentry->d_inode;
	if (int err = security_inode_getattr(mnt, dentry); err)
		return err;
	if (inode->i_op && inode->i_op->getattr)
		return inode->i_op->getattr(mnt, dentry, stat);
	generic_fillattr(inode, stat);
	return 0;
}
EXPORT_SYMBOL(vfs_getattr);

int vfs_fstat(unsigned int fd, struct kstat *stat)
{
	struct file *f = fget(fd);
	if (!f)
		return -EBADF;
	// The reference from fget keeps the mount and dentry valid during the call and is dropped
	// whether or not it succeeds.
	int err = vfs_getattr(f->f_path.mnt, f->f_path.dentry, stat);
	fput(f);
	return err;
}
EXPORT_SYMBOL(vfs_fstat);

long sys_newfstat(unsigned int fd, user_out<struct stat> statbuf)
{
	struct kstat stat;
	if (int err = vfs_fstat(fd, &stat); err)
		return err;
	return stat_copy_new(&stat, statbuf);
}

// By name, relative to a directory descriptor.
static int stat_at(int dfd, user_in<char> filename, unsigned int flags, struct kstat *stat)
{
	struct path path;
	if (int err = user_path_at(dfd, filename, flags, &path); err)
		return err;
	int err = vfs_getattr(path.mnt, path.dentry, stat);
	path_put(&path);
	return err;
}

int stat_at_follow(int dfd, user_in<char> filename, struct kstat *stat)
{
	return stat_at(dfd, filename, WALK_FOLLOW, stat);
}

int stat_at_nofollow(int dfd, user_in<char> filename, struct kstat *stat) { return stat_at(dfd, filename, 0, stat); }

int vfs_stat(user_in<char> filename, struct kstat *stat) { return stat_at_follow(AT_FDCWD, filename, stat); }
EXPORT_SYMBOL(vfs_stat);

int vfs_lstat(user_in<char> filename, struct kstat *stat) { return stat_at_nofollow(AT_FDCWD, filename, stat); }
EXPORT_SYMBOL(vfs_lstat);

long sys_newstat(user_in<char> filename, user_out<struct stat> statbuf)
{
	struct kstat stat;
	if (int err = vfs_stat(filename, &stat); err)
		return err;
	return stat_copy_new(&stat, statbuf);
}

long sys_newlstat(user_in<char> filename, user_out<struct stat> statbuf)
{
	struct kstat stat;
	if (int err = vfs_lstat(filename, &stat); err)
		return err;
	return stat_copy_new(&stat, statbuf);
}

// AT_EMPTY_PATH is taken beside AT_SYMLINK_NOFOLLOW: the C library of the
// image's busybox makes fstat an empty name with it.
long sys_newfstatat(int dfd, user_in<char> filename, user_out<struct stat> statbuf, int flag)
{
	// Unknown flags are refused rather than ignored, so a caller learns that a request was not
	// honoured.
	if (flag & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
		return -EINVAL;
	struct kstat stat;
	int err;
	char first;
	// One byte is enough to tell an empty name. If it cannot be read, or dfd is AT_FDCWD, the
	// ordinary lookup runs and reports its own result.
	if ((flag & AT_EMPTY_PATH) && dfd != AT_FDCWD && !copy_from(&first, filename) && !first)
		err = vfs_fstat(dfd, &stat);
	else if (flag & AT_SYMLINK_NOFOLLOW)
		err = stat_at_nofollow(dfd, filename, &stat);
	else
		err = stat_at_follow(dfd, filename, &stat);
	if (err)
		return err;
	return stat_copy_new(&stat, statbuf);
}

long sys_readlinkat(int dfd, user_in<char> pathname, user_out<char> buf, int bufsiz)
{
	if (bufsiz <= 0)
		return -EINVAL;
	struct path path;
	if (int err = user_path_at(dfd, pathname, 0, &path); err)
		return err;
	struct inode *inode = path.dentry->d_inode;
	// The answer for anything without a readlink operation, such as a regular file.
	int err = -EINVAL;
	if (inode->i_op && inode->i_op->readlink) {
		err = security_inode_readlink(path.dentry);
		if (!err) {
			// The access time is touched only once the security check has allowed the read.
			touch_atime(path.mnt, path.dentry);
			err = inode->i_op->readlink(path.dentry, buf, bufsiz);
		}
	}
	path_put(&path);
	return err;
}

long sys_readlink(user_in<char> path, user_out<char> buf, int bufsiz) { return sys_readlinkat(AT_FDCWD, path, buf, bufsiz); }

EXTERN_C_END
