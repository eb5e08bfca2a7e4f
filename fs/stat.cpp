// Attributes of a path or descriptor, and the two user records they are
// written in.
#include <quarn/stat.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/identity.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <quarn/user_ptr.h>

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
	stat->blksize = 1ul << inode->i_blkbits;
	stat->blocks = inode->i_blocks;
}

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

int vfs_fstat(unsigned int fd, struct kstat *stat)
{
	struct file *f = fget(fd);
	if (!f)
		return -EBADF;
	int err = vfs_getattr(f->f_path.mnt, f->f_path.dentry, stat);
	fput(f);
	return err;
}

void stat_fill_new(const struct kstat *stat, struct stat *out)
{
	memset(out, 0, sizeof(*out));
	out->st_dev = new_encode_dev(stat->dev);
	out->st_ino = stat->ino;
	out->st_nlink = stat->nlink;
	out->st_mode = stat->mode;
	out->st_uid = stat->uid;
	out->st_gid = stat->gid;
	out->st_rdev = new_encode_dev(stat->rdev);
	out->st_size = stat->size;
	out->st_blksize = (s64)stat->blksize;
	out->st_blocks = (s64)stat->blocks;
	out->st_atime = (u64)stat->atime.tv_sec;
	out->st_atime_nsec = (u64)stat->atime.tv_nsec;
	out->st_mtime = (u64)stat->mtime.tv_sec;
	out->st_mtime_nsec = (u64)stat->mtime.tv_nsec;
	out->st_ctime = (u64)stat->ctime.tv_sec;
	out->st_ctime_nsec = (u64)stat->ctime.tv_nsec;
}

int stat_fill_old(const struct kstat *stat, struct old_stat *out)
{
	memset(out, 0, sizeof(*out));
	out->st_dev = old_encode_dev(stat->dev);
	out->st_ino = (u16)stat->ino;
	if (out->st_ino != stat->ino)
		return -EOVERFLOW;
	out->st_mode = stat->mode;
	out->st_nlink = (u16)stat->nlink;
	if (out->st_nlink != stat->nlink)
		return -EOVERFLOW;
	out->st_uid = high2lowuid(stat->uid);
	out->st_gid = high2lowgid(stat->gid);
	out->st_rdev = old_encode_dev(stat->rdev);
	out->st_size = (u32)stat->size;
	out->st_atime = (u32)stat->atime.tv_sec;
	out->st_mtime = (u32)stat->mtime.tv_sec;
	out->st_ctime = (u32)stat->ctime.tv_sec;
	return 0;
}

int stat_copy_new(const struct kstat *stat, struct stat *statbuf)
{
	struct stat tmp;
	stat_fill_new(stat, &tmp);
	return copy_to(user_out<struct stat>(statbuf), &tmp);
}

// Old binaries are told to be rebuilt a few times per boot, not on every
// call they make.
static int old_stat_warnings = 5;

int stat_copy_old(const struct kstat *stat, struct old_stat *statbuf)
{
	if (old_stat_warnings > 0) {
		old_stat_warnings--;
		printk(KERN_WARNING "VFS: Warning: %s using old stat() call. Recompile your binary.\n", current->comm);
	}
	struct old_stat tmp;
	if (int err = stat_fill_old(stat, &tmp); err)
		return err;
	return copy_to(user_out<struct old_stat>(statbuf), &tmp);
}

long sys_newfstat(unsigned int fd, struct stat *statbuf)
{
	struct kstat stat;
	if (int err = vfs_fstat(fd, &stat); err)
		return err;
	return stat_copy_new(&stat, statbuf);
}

EXTERN_C_END
