// Reading a directory into the two user layouts of directory entries.
#include <quarn/dirent.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/file.h>
#include <quarn/kernel.h>
#include <quarn/security.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/user_copies.h>
#include <quarn/fs.h>
#include <quarn/mm.h>
#include <quarn/writeback.h>

// Lists a directory by running its readdir method under the inode mutex, with a filler callback
// that packs entries into the caller's buffer. The two system calls differ only in record layout
// and filler; one template does the rest. The fill state carries the room left, the last record
// written and any error from the filler back to that template, which turns them into a byte count.
EXTERN_C_BEGIN

int vfs_readdir(struct file *file, filldir_t filler, void *buf)
{
	if (!file->f_op || !file->f_op->readdir)
		return -ENOTDIR;
	if (int err = security_file_permission(file, PERM_READ); err)
		return err;
	struct inode *inode = file_inode(file);
	if (int err = mutex_lock_killable(&inode->i_mutex); err)
		return err;
	int res = -ENOENT;
	// Tested under the mutex, so a directory removed while we waited gives -ENOENT and its method
	// is not run.
	if (!(inode->i_flags & INODE_DEAD)) {
		res = file->f_op->readdir(file, buf, filler);
		if (!(file->f_flags & O_NOATIME))
			touch_atime(file->f_path.mnt, file->f_path.dentry);
	}
	mutex_unlock(&inode->i_mutex);
	return res;
}
EXPORT_SYMBOL(vfs_readdir);

EXTERN_C_END

namespace {

template <typename Record>
long getdents_common(unsigned int fd, user_out<Record> dirent, unsigned int count, filldir_t filler)
{
	if (!user_range_ok(dirent.template as<char>(), count))
		return -EFAULT;
	struct file *file = fget(fd);
	if (!file)
		return -EBADF;
	// The fill state counts in an int: a larger buffer is used only up to
	// its largest value, never taken as negative.
	const int size = count > INT_MAX ? INT_MAX : (int)count;
	struct getdents_callback buf = {
		.current_dir = dirent.template as<char>(),
		.previous = user_out<char>(nullptr),
		.count = size,
		.error = 0,
	};
	long error = vfs_readdir(file, filler, &buf);
	if (error >= 0) {
		error = buf.error;
		// A last record means that something was stored, which outranks the filler's error. Its
		// d_off receives the position to resume from, known only now; 4096 bytes given with 1000
		// left returns 3096.
		if (!buf.previous.is_null()) {
			s64 next = file->f_pos;
			if (copy_to(buf.previous.at(__builtin_offsetof(Record, d_off)), (const char *)&next, sizeof(next)))
				error = -EFAULT;
			else
				error = size - buf.count;
		}
	}
	fput(file);
	return error;
}

} // namespace

EXTERN_C_BEGIN

long sys_getdents(unsigned int fd, user_out<struct dirent> dirent, unsigned int count)
{
	return getdents_common(fd, dirent, count, filldir);
}

long sys_getdents64(unsigned int fd, user_out<struct dirent64> dirent, unsigned int count)
{
	return getdents_common(fd, dirent, count, filldir64);
}

EXTERN_C_END
