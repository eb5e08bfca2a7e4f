// The generic data path between the read, write and seek calls and a
// file's own methods: every transfer passes the same range check, and a
// filesystem that has only asynchronous methods is driven synchronously.
#include <quarn/fs.h>
#include <quarn/aio.h>
#include <quarn/bitops.h>
#include <quarn/dnotify.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/file.h>
#include <quarn/file_lock.h>
#include <quarn/inotify.h>
#include <quarn/pagemap.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/slab.h>
#include <quarn/splice.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/uio.h>
#include <quarn/user_ptr.h>

#include "read_write_internal.h"

namespace {

// A descriptor looked up for the length of one call; single-threaded
// callers take no reference.
struct fast_file {
	struct file *file;
	int fput_needed;
	explicit fast_file(unsigned int fd) { file = fget_fast(fd, &fput_needed); }
	~fast_file()
	{
		if (fput_needed)
			fput(file);
	}
	fast_file(const fast_file &) = delete;
	fast_file &operator=(const fast_file &) = delete;
};

bool mandatory_locking(const struct inode *inode)
{
	return (inode->i_sb->s_flags & MS_MANDLOCK) && (inode->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID;
}

// Inline in the transfers, so that telling nobody costs no frame of its own.
__always_inline void notify(struct file *file, u32 inotify_mask, unsigned long dnotify_event)
{
	struct dentry *dentry = file->f_path.dentry;
	struct inode *inode = dentry->d_inode;
	u32 mask = inotify_mask;
	if (S_ISDIR(inode->i_mode))
		mask |= IN_ISDIR;
	dnotify_parent(dentry, dnotify_event);
	inotify_dentry_parent_queue_event(dentry, mask, 0, dentry->d_name.name);
	inotify_inode_queue_event(inode, mask, 0, nullptr, nullptr);
}

void access_notify(struct file *file) { notify(file, IN_ACCESS, DN_ACCESS); }
void modify_notify(struct file *file) { notify(file, IN_MODIFY, DN_MODIFY); }

// A method that asked to be retried runs again once it kicks the request.
void wait_for_kick(struct kiocb *iocb)
{
	set_current_state(TASK_UNINTERRUPTIBLE);
	if (!test_bit(KIF_KICKED, &iocb->state_bits))
		schedule();
	else
		clear_bit(KIF_KICKED, &iocb->state_bits);
	__set_current_state(TASK_RUNNING);
}

using aio_method = ssize_t (*)(struct kiocb *, const struct iovec *, unsigned long, loff_t);

// One synchronous request over the whole vector; the position moves by
// what the method reports. Inline: a plain read or write of a file with
// only asynchronous methods (a pipe) runs it in its own frame.
__always_inline ssize_t sync_rw(struct file *file, aio_method fn, const struct iovec *iov, unsigned long nr_segs,
				size_t len, loff_t *ppos)
{
	struct kiocb kiocb;
	init_sync_kiocb(&kiocb, file);
	kiocb.position = *ppos;
	kiocb.nbytes = len;
	kiocb.bytes_left = len;
	ssize_t ret;
	for (;;) {
		ret = fn(&kiocb, iov, nr_segs, kiocb.position);
		if (ret != -EIOCBRETRY)
			break;
		wait_for_kick(&kiocb);
	}
	if (ret == -EIOCBQUEUED)
		ret = wait_on_sync_kiocb(&kiocb);
	*ppos = kiocb.position;
	return ret;
}

// The plain method once per segment: a short segment or an error ends
// the walk, and an error counts only when nothing moved before it.
template <typename Method>
ssize_t loop_rw(struct file *file, Method fn, const struct iovec *iov, unsigned long nr_segs, loff_t *ppos)
{
	ssize_t total = 0;
	for (unsigned long i = 0; i < nr_segs; i++) {
		ssize_t nr = fn(file, (char *)iov[i].iov_base, iov[i].iov_len, ppos);
		if (nr < 0) {
			if (!total)
				total = nr;
			break;
		}
		total += nr;
		if ((size_t)nr != iov[i].iov_len)
			break;
	}
	return total;
}

ssize_t do_readv_writev(int type, struct file *file, user_in<struct iovec> uvector, unsigned long nr_segs,
			loff_t *pos)
{
	struct iovec fast[UIO_FASTIOV];
	struct iovec *iov = fast;
	ssize_t ret = iovec_copy_check(type, uvector, nr_segs, UIO_FASTIOV, fast, &iov);
	if (ret > 0) {
		size_t total = (size_t)ret;
		ret = rw_area_check(type, file, pos, total);
		if (ret >= 0) {
			const struct file_operations *op = file->f_op;
			aio_method afn = type == READ ? op->aio_read : op->aio_write;
			if (afn)
				ret = sync_rw(file, afn, iov, nr_segs, total, pos);
			else if (type == READ)
				ret = loop_rw(file, op->read, iov, nr_segs, pos);
			else
				ret = loop_rw(file, op->write, iov, nr_segs, pos);
		}
	}
	if (iov != fast)
		kfree(iov);
	// A vectored read tells watchers even when it moved nothing; a write
	// only when it moved something.
	if (type == READ ? ret >= 0 : ret > 0)
		(type == READ ? access_notify : modify_notify)(file);
	return ret;
}

// rw_area_check's steps, inline in the plain transfers.
__always_inline ssize_t area_check(int type, struct file *file, loff_t *ppos, size_t count)
{
	if ((ssize_t)count < 0)
		return -EINVAL;
	loff_t pos = *ppos;
	// Computed unsigned: the sum may wrap past the largest position.
	if (pos < 0 || (loff_t)((u64)pos + count) < 0)
		return -EINVAL;
	struct inode *inode = file_inode(file);
	if (unlikely(inode->i_flock) && mandatory_locking(inode)) {
		int err = locks_mandatory_area(type == READ ? FLOCK_VERIFY_READ : FLOCK_VERIFY_WRITE, inode, file,
					       pos, count);
		if (err < 0)
			return err;
	}
	if (int err = security_file_permission(file, type == READ ? PERM_READ : PERM_WRITE); err)
		return err;
	return count > MAX_RW_COUNT ? MAX_RW_COUNT : (ssize_t)count;
}

// vfs_read and vfs_write, inline in them and in the read and write calls.
// The user range and the position are checked before the method runs;
// only a transfer that moved something is notified. A file whose plain
// method is the synchronous wrapper goes to its asynchronous one
// directly: the same request, one call fewer.
template <int type, typename Buf>
__always_inline ssize_t checked_rw(struct file *file, Buf *buf, size_t count, loff_t *pos)
{
	if (!(file->f_mode & (type == READ ? FILE_MODE_READ : FILE_MODE_WRITE)))
		return -EBADF;
	const struct file_operations *op = file->f_op;
	if (!op)
		return -EINVAL;
	ssize_t (*method)(struct file *, Buf *, size_t, loff_t *);
	aio_method afn;
	bool wrapper;
	if constexpr (type == READ) {
		method = op->read;
		afn = op->aio_read;
		wrapper = method == do_sync_read;
	} else {
		method = op->write;
		afn = op->aio_write;
		wrapper = method == do_sync_write;
	}
	if (!method && !afn)
		return -EINVAL;
	if (!access_ok(buf, count))
		return -EFAULT;
	ssize_t ret = area_check(type, file, pos, count);
	if (ret < 0)
		return ret;
	if (!method || wrapper) {
		struct iovec iov = {(void *)buf, (size_t)ret};
		ret = sync_rw(file, afn, &iov, 1, (size_t)ret, pos);
	} else {
		ret = method(file, buf, (size_t)ret, pos);
	}
	if (ret > 0)
		notify(file, type == READ ? IN_ACCESS : IN_MODIFY, type == READ ? DN_ACCESS : DN_MODIFY);
	return ret;
}

// The file operations' read and write slots take a plain buffer, and
// every driver fills them: the user pointer leaves its type here.
template <int type, typename T, user_dir dir>
__always_inline ssize_t user_rw(struct file *file, user_ptr<T, dir> buf, size_t count, loff_t *pos)
{
	return checked_rw<type>(file, buf.raw(), count, pos);
}

// A call on the descriptor's own position: copied out, moved by the
// transfer, stored back.
template <typename Fn> __always_inline long at_file_pos(unsigned int fd, Fn fn)
{
	fast_file f(fd);
	if (!f.file)
		return -EBADF;
	loff_t pos = f.file->f_pos;
	ssize_t ret = fn(f.file, &pos);
	f.file->f_pos = pos;
	return ret;
}

// A call at a position of its own; the descriptor's stays.
template <typename Fn> long at_given_pos(unsigned int fd, loff_t pos, unsigned int mode, Fn fn)
{
	if (pos < 0)
		return -EINVAL;
	fast_file f(fd);
	if (!f.file)
		return -EBADF;
	if (!(f.file->f_mode & mode))
		return -ESPIPE;
	return fn(f.file, &pos);
}

} // namespace

EXTERN_C_BEGIN

ssize_t rw_area_check(int type, struct file *file, loff_t *ppos, size_t count)
{
	return area_check(type, file, ppos, count);
}

ssize_t do_sync_read(struct file *filp, char *buf, size_t len, loff_t *ppos)
{
	struct iovec iov = {buf, len};
	return sync_rw(filp, filp->f_op->aio_read, &iov, 1, len, ppos);
}
EXPORT_SYMBOL(do_sync_read);

ssize_t do_sync_write(struct file *filp, const char *buf, size_t len, loff_t *ppos)
{
	struct iovec iov = {(void *)buf, len};
	return sync_rw(filp, filp->f_op->aio_write, &iov, 1, len, ppos);
}
EXPORT_SYMBOL(do_sync_write);

ssize_t vfs_read(struct file *file, char *buf, size_t count, loff_t *pos)
{
	return checked_rw<READ>(file, buf, count, pos);
}
EXPORT_SYMBOL(vfs_read);

ssize_t vfs_write(struct file *file, const char *buf, size_t count, loff_t *pos)
{
	return checked_rw<WRITE>(file, buf, count, pos);
}
EXPORT_SYMBOL(vfs_write);

ssize_t iovec_copy_check(int type, user_in<struct iovec> uvector, unsigned long nr_segs, unsigned long fast_segs,
			 struct iovec *fast_pointer, struct iovec **ret_pointer)
{
	struct iovec *iov = fast_pointer;
	ssize_t ret = 0;
	if (!nr_segs)
		goto out;
	if (nr_segs > UIO_MAXIOV) {
		ret = -EINVAL;
		goto out;
	}
	if (nr_segs > fast_segs) {
		iov = static_cast<struct iovec *>(kmalloc(nr_segs * sizeof(struct iovec), GFP_KERNEL));
		if (!iov) {
			iov = fast_pointer;
			ret = -ENOMEM;
			goto out;
		}
	}
	if (copy_from(iov, uvector, nr_segs)) {
		ret = -EFAULT;
		goto out;
	}
	for (unsigned long seg = 0; seg < nr_segs; seg++) {
		size_t len = iov[seg].iov_len;
		ssize_t sum;
		if ((ssize_t)len < 0 || __builtin_add_overflow(ret, (ssize_t)len, &sum)) {
			ret = -EINVAL;
			goto out;
		}
		if (!access_ok(iov[seg].iov_base, len)) {
			ret = -EFAULT;
			goto out;
		}
		ret = sum;
	}
out:
	*ret_pointer = iov;
	return ret;
}
EXPORT_SYMBOL(iovec_copy_check);

unsigned long iov_shorten(struct iovec *iov, unsigned long nr_segs, size_t to)
{
	unsigned long seg = 0;
	size_t len = 0;
	while (seg < nr_segs) {
		seg++;
		if (len + iov->iov_len >= to) {
			iov->iov_len = to - len;
			break;
		}
		len += iov->iov_len;
		iov++;
	}
	return seg;
}
EXPORT_SYMBOL(iov_shorten);

ssize_t vfs_readv(struct file *file, user_in<struct iovec> vec, unsigned long vlen, loff_t *pos)
{
	if (!(file->f_mode & FILE_MODE_READ))
		return -EBADF;
	if (!file->f_op || (!file->f_op->aio_read && !file->f_op->read))
		return -EINVAL;
	return do_readv_writev(READ, file, vec, vlen, pos);
}
EXPORT_SYMBOL(vfs_readv);

ssize_t vfs_writev(struct file *file, user_in<struct iovec> vec, unsigned long vlen, loff_t *pos)
{
	if (!(file->f_mode & FILE_MODE_WRITE))
		return -EBADF;
	if (!file->f_op || (!file->f_op->aio_write && !file->f_op->write))
		return -EINVAL;
	return do_readv_writev(WRITE, file, vec, vlen, pos);
}
EXPORT_SYMBOL(vfs_writev);

// Seeking.

loff_t seek_target(loff_t offset, int origin, loff_t size, loff_t cur)
{
	u64 base = origin == SEEK_END ? (u64)size : origin == SEEK_CUR ? (u64)cur : 0;
	return (loff_t)(base + (u64)offset);
}

static loff_t seek_store(struct file *file, loff_t pos)
{
	if (pos != file->f_pos) {
		file->f_pos = pos;
		file->f_version = 0;
	}
	return pos;
}

loff_t no_llseek(struct file *file, loff_t offset, int origin) { return -ESPIPE; }
EXPORT_SYMBOL(no_llseek);

loff_t default_llseek(struct file *file, loff_t offset, int origin)
{
	lock_kernel();
	loff_t pos = seek_target(offset, origin, file_inode(file)->i_size, file->f_pos);
	if (pos >= 0)
		seek_store(file, pos);
	else
		pos = -EINVAL;
	unlock_kernel();
	return pos;
}
EXPORT_SYMBOL(default_llseek);

loff_t generic_file_llseek_unlocked(struct file *file, loff_t offset, int origin)
{
	struct inode *inode = file->f_mapping->host;
	loff_t pos = seek_target(offset, origin, inode->i_size, file->f_pos);
	if (pos < 0 || (u64)pos > inode->i_sb->s_maxbytes)
		return -EINVAL;
	return seek_store(file, pos);
}
EXPORT_SYMBOL(generic_file_llseek_unlocked);

loff_t generic_file_llseek(struct file *file, loff_t offset, int origin)
{
	struct inode *inode = file_inode(file);
	mutex_lock(&inode->i_mutex);
	loff_t pos = generic_file_llseek_unlocked(file, offset, origin);
	mutex_unlock(&inode->i_mutex);
	return pos;
}
EXPORT_SYMBOL(generic_file_llseek);

loff_t vfs_llseek(struct file *file, loff_t offset, int origin)
{
	loff_t (*fn)(struct file *, loff_t, int) = no_llseek;
	if (file->f_mode & FILE_MODE_SEEK)
		fn = file->f_op && file->f_op->llseek ? file->f_op->llseek : default_llseek;
	return fn(file, offset, origin);
}
EXPORT_SYMBOL(vfs_llseek);

// sendfile.

int sendfile_limit(loff_t pos, size_t *count, u64 limit)
{
	if (pos < 0)
		return -EINVAL;
	if ((u64)pos + *count > limit) {
		if ((u64)pos >= limit)
			return -EOVERFLOW;
		*count = (size_t)(limit - (u64)pos);
	}
	return 0;
}

ssize_t sendfile_common(int out_fd, int in_fd, loff_t *ppos, size_t count, u64 limit)
{
	fast_file in((unsigned int)in_fd);
	if (!in.file || !(in.file->f_mode & FILE_MODE_READ))
		return -EBADF;
	struct inode *in_inode = in.file->f_path.dentry ? in.file->f_path.dentry->d_inode : nullptr;
	if (!in_inode || !in.file->f_op || !in.file->f_op->splice_read)
		return -EINVAL;
	if (!ppos)
		ppos = &in.file->f_pos;
	else if (!(in.file->f_mode & FILE_MODE_PREAD))
		return -ESPIPE;
	ssize_t ret = rw_area_check(READ, in.file, ppos, count);
	if (ret < 0)
		return ret;
	count = (size_t)ret;

	fast_file out((unsigned int)out_fd);
	if (!out.file || !(out.file->f_mode & FILE_MODE_WRITE))
		return -EBADF;
	if (!out.file->f_op || !out.file->f_op->sendpage)
		return -EINVAL;
	ret = rw_area_check(WRITE, out.file, &out.file->f_pos, count);
	if (ret < 0)
		return ret;
	count = (size_t)ret;

	if (!limit) {
		u64 in_max = in_inode->i_sb->s_maxbytes, out_max = file_inode(out.file)->i_sb->s_maxbytes;
		limit = in_max < out_max ? in_max : out_max;
	}
	if (int err = sendfile_limit(*ppos, &count, limit); err)
		return err;
	ret = splice_direct(in.file, ppos, out.file, count, 0);
	if ((u64)*ppos > limit)
		ret = -EOVERFLOW;
	return ret;
}

// The system calls.

// The transfer inline in the call: the descriptor's look-up and the method
// share one frame.
long sys_read(unsigned int fd, user_out<char> buf, size_t count)
{
	return at_file_pos(fd, [=](struct file *file, loff_t *pos) __attribute__((always_inline)) {
		return user_rw<READ>(file, buf, count, pos);
	});
}

long sys_write(unsigned int fd, user_in<char> buf, size_t count)
{
	return at_file_pos(fd, [=](struct file *file, loff_t *pos) __attribute__((always_inline)) {
		return user_rw<WRITE>(file, buf, count, pos);
	});
}

long sys_pread64(unsigned int fd, user_out<char> buf, size_t count, loff_t pos)
{
	return at_given_pos(fd, pos, FILE_MODE_PREAD,
			    [=](struct file *file, loff_t *ppos) { return user_rw<READ>(file, buf, count, ppos); });
}

long sys_pwrite64(unsigned int fd, user_in<char> buf, size_t count, loff_t pos)
{
	return at_given_pos(fd, pos, FILE_MODE_PWRITE,
			    [=](struct file *file, loff_t *ppos) { return user_rw<WRITE>(file, buf, count, ppos); });
}

long sys_readv(unsigned long fd, user_in<struct iovec> vec, unsigned long vlen)
{
	return at_file_pos((unsigned int)fd,
			   [=](struct file *file, loff_t *pos) { return vfs_readv(file, vec, vlen, pos); });
}

long sys_writev(unsigned long fd, user_in<struct iovec> vec, unsigned long vlen)
{
	return at_file_pos((unsigned int)fd,
			   [=](struct file *file, loff_t *pos) { return vfs_writev(file, vec, vlen, pos); });
}

long sys_lseek(unsigned int fd, loff_t offset, unsigned int origin)
{
	fast_file f(fd);
	if (!f.file)
		return -EBADF;
	if (origin > SEEK_MAX)
		return -EINVAL;
	return vfs_llseek(f.file, offset, (int)origin);
}

long sys_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low, user_out<loff_t> result,
		unsigned int origin)
{
	fast_file f(fd);
	if (!f.file)
		return -EBADF;
	if (origin > SEEK_MAX)
		return -EINVAL;
	loff_t offset = (loff_t)(((u64)offset_high << 32) + (u32)offset_low);
	loff_t pos = vfs_llseek(f.file, offset, (int)origin);
	if (pos < 0)
		return pos;
	return copy_to(result, &pos);
}

static long sendfile_user(int out_fd, int in_fd, user_inout<loff_t> offset, size_t count, u64 limit)
{
	if (offset.is_null())
		return sendfile_common(out_fd, in_fd, nullptr, count, limit);
	loff_t pos;
	if (copy_from(&pos, offset))
		return -EFAULT;
	long ret = sendfile_common(out_fd, in_fd, &pos, count, limit);
	if (copy_to(offset, &pos))
		return -EFAULT;
	return ret;
}

long sys_sendfile64(int out_fd, int in_fd, user_inout<loff_t> offset, size_t count)
{
	return sendfile_user(out_fd, in_fd, offset, count, 0);
}

long sys_sendfile(int out_fd, int in_fd, user_inout<loff_t> offset, size_t count)
{
	return sendfile_user(out_fd, in_fd, offset, count, MAX_NON_LFS);
}

long do_sendfile(int out_fd, int in_fd, loff_t *ppos, size_t count)
{
	return sendfile_common(out_fd, in_fd, ppos, count, MAX_NON_LFS);
}

EXTERN_C_END
