// Filesystem statistics for a path or a descriptor.
#include <quarn/statfs.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/file.h>
#include <quarn/namei.h>
#include <quarn/security.h>
#include <quarn/string.h>
#include <quarn/super.h>
#include <quarn/syscalls.h>
#include <quarn/user_ptr.h>

// Fills a kstatfs through the filesystem's own statfs operation for two system calls, one starting
// from a descriptor and one from a path, which both copy the result out only on success.
EXTERN_C_BEGIN

int vfs_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	if (!dentry)
		return -ENODEV;
	const struct super_operations *op = dentry->d_sb->s_op;
	if (!op->statfs)
		return -ENOSYS;
	// Both system calls copy the whole structure to user space, so fields a filesystem leaves
	// unset must read as zero.
	memset(buf, 0, sizeof(*buf));
	if (int err = security_sb_statfs(dentry); err)
		return err;
	int err = op->statfs(dentry, buf);
	// A filesystem that reports f_bsize 4096 and leaves f_frsize zero gets 4096 for both.
	if (!err && !buf->f_frsize)
		buf->f_frsize = buf->f_bsize;
	return err;
}
EXPORT_SYMBOL(vfs_statfs);

long sys_fstatfs(unsigned int fd, user_out<struct kstatfs> buf)
{
	struct file *file = fget(fd);
	if (!file)
		return -EBADF;
	struct kstatfs tmp;
	int err = vfs_statfs(file->f_path.dentry, &tmp);
	if (!err)
		err = copy_to(buf, &tmp);
	fput(file);
	return err;
}

long sys_statfs(user_in<char> pathname, user_out<struct kstatfs> buf)
{
	struct path path;
	if (int err = user_path_at(AT_FDCWD, pathname, WALK_FOLLOW, &path); err)
		return err;
	struct kstatfs tmp;
	int err = vfs_statfs(path.dentry, &tmp);
	if (!err)
		err = copy_to(buf, &tmp);
	path_put(&path);
	return err;
}

EXTERN_C_END
