// Reading a directory into the two user layouts of directory entries.
#include <quarn/dirent.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/security.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/user_ptr.h>
#include "../mm/filemap_internal.h"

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
	if (!(inode->i_flags & INODE_DEAD)) {
		res = file->f_op->readdir(file, buf, filler);
		if (!(file->f_flags & O_NOATIME))
			touch_atime(file->f_path.mnt, file->f_path.dentry);
	}
	mutex_unlock(&inode->i_mutex);
	return res;
}

EXTERN_C_END

namespace {

template <typename T> bool put_field(char *rec, unsigned long offset, T v)
{
	return !copy_to_user(rec + offset, &v, sizeof(v));
}

// The record's header and name; the two layouts differ only in where
// the type goes and in the provisional next-entry offset.
template <typename Record, bool type_last>
int fill_one(void *__buf, const char *name, int namelen, loff_t offset, u64 ino, unsigned int d_type)
{
	auto *buf = static_cast<struct getdents_callback *>(__buf);
	unsigned int reclen = dirent_reclen(namelen);
	buf->error = -EINVAL; // the buffer is too small for this entry
	if (reclen > (unsigned int)buf->count)
		return -EINVAL;
	char *prev = static_cast<char *>(buf->previous);
	if (prev && !put_field<s64>(prev, __builtin_offsetof(Record, d_off), offset))
		goto efault;
	{
		char *rec = static_cast<char *>(buf->current_dir);
		const unsigned long name_at = __builtin_offsetof(Record, d_name);
		if (!put_field<u64>(rec, __builtin_offsetof(Record, d_ino), ino) ||
		    (!type_last && !put_field<s64>(rec, __builtin_offsetof(Record, d_off), 0)) ||
		    !put_field<u16>(rec, __builtin_offsetof(Record, d_reclen), (u16)reclen) ||
		    copy_to_user(rec + name_at, name, (unsigned long)namelen) ||
		    !put_field<char>(rec, name_at + (unsigned long)namelen, 0) ||
		    !put_field<u8>(rec, type_last ? reclen - 1 : name_at - 1, (u8)d_type))
			goto efault;
		buf->previous = rec;
		buf->current_dir = rec + reclen;
		buf->count -= (int)reclen;
		return 0;
	}
efault:
	buf->error = -EFAULT;
	return -EFAULT;
}

template <typename Record>
long getdents_common(unsigned int fd, Record *dirent, unsigned int count, filldir_t filler)
{
	if (!access_ok(dirent, count))
		return -EFAULT;
	struct file *file = fget(fd);
	if (!file)
		return -EBADF;
	struct getdents_callback buf = {
		.current_dir = dirent,
		.previous = nullptr,
		.count = (int)count,
		.error = 0,
	};
	long error = vfs_readdir(file, filler, &buf);
	if (error >= 0) {
		error = buf.error;
		if (buf.previous) {
			if (!put_field<s64>(static_cast<char *>(buf.previous), __builtin_offsetof(Record, d_off),
					    file->f_pos))
				error = -EFAULT;
			else
				error = (long)count - buf.count;
		}
	}
	fput(file);
	return error;
}

} // namespace

EXTERN_C_BEGIN

int filldir(void *buf, const char *name, int namelen, loff_t offset, u64 ino, unsigned int d_type)
{
	return fill_one<struct dirent, true>(buf, name, namelen, offset, ino, d_type);
}

int filldir64(void *buf, const char *name, int namelen, loff_t offset, u64 ino, unsigned int d_type)
{
	return fill_one<struct dirent64, false>(buf, name, namelen, offset, ino, d_type);
}

long sys_getdents(unsigned int fd, struct dirent *dirent, unsigned int count)
{
	return getdents_common(fd, dirent, count, filldir);
}

long sys_getdents64(unsigned int fd, struct dirent64 *dirent, unsigned int count)
{
	return getdents_common(fd, dirent, count, filldir64);
}

EXTERN_C_END
