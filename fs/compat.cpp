// The file-system calls of 32-bit programs. Each reads the 32-bit record,
// runs the native operation and writes the answer back in 32-bit form.
// A native operation that wants a record at a user address gets it built
// in the caller's own stack, below its saved stack pointer: the address
// limit is never lifted.
#include <quarn/aio.h>
#include <quarn/binfmts.h>
#include <quarn/compat_fs.h>
#include <quarn/dirent.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fcntl.h>
#include <quarn/file.h>
#include <quarn/file_lock.h>
#include <quarn/fs.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/namei.h>
#include <quarn/nfsctl.h>
#include <quarn/path.h>
#include <quarn/printk.h>
#include <quarn/rcupdate.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/sched.h>
#include <quarn/stat.h>
#include <quarn/statfs.h>
#include <quarn/super.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/uio.h>
#include <quarn/user_copies.h>
#include <quarn/user_ptr.h>
#include <quarn/utime.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include "select_internal.h"
#include "vfs_internal.h"

// Converts arguments and results between 32-bit and native layouts around shared native helpers.
// Where a helper takes kernel data, the call copies the record in, widens it and passes it on;
// where the native call insists on a user address, the widened record goes to the area from
// compat_alloc_user_space and any answer is read back from there. That area is not reserved, so a
// system call asks once for all the scratch room it needs. The select family shares
// compat_select_core and compat_write_back_time, with a signal mask installed before the wait and
// restored after it. File and path references taken here are dropped before returning, on failure
// too.
EXTERN_C_BEGIN

void *compat_alloc_user_space(unsigned long len)
{
	// The registers saved at kernel entry sit at the very top of the task's kernel stack, so
	// stepping back one entry_regs from its end finds the caller's stack pointer. Nothing is
	// reserved: the saved pointer stays as it is, and a second call during the same system call
	// returns memory overlapping the first.
	const unsigned long top = (unsigned long)current->stack + THREAD_SIZE;
	const struct entry_regs *regs = (const struct entry_regs *)top - 1;
	// 8-byte aligned: the native records hold 64-bit fields.
	unsigned long usp = regs->sp;
	// Without this test the unsigned subtraction below would wrap: a pointer of 0x1000 and a
	// length of 0x2000 would give an address near the top of the address space.
	if (usp < len)
		return nullptr;
	// Rounding goes down, away from the caller's live stack, so the area still ends at or below
	// the stack pointer. With usp 0xffffd00c and len 16 the difference is 0xffffcffc and the
	// result 0xffffcff8.
	void *p = (void *)((usp - len) & ~7ul);
	// This checks the address range, not that pages are present: the copies into the area can
	// still fault and must be tested by the callers.
	return access_ok(p, len) ? p : nullptr;
}

// The sysctl table's "compat-log" row.
int compat_log = 1;

int compat_printk(const char *fmt, ...)
{
	// A silenced message reports 0 characters, as if nothing had been printed.
	if (!compat_log)
		return 0;
	va_list args;
	va_start(args, fmt);
	int n = vprintk(fmt, args);
	va_end(args);
	return n;
}

// Opening and times.

// Unlike the 64-bit open, no large-file flag is added: a 32-bit program
// asks for it.
long compat_sys_open(user_in<char> filename, int flags, int mode)
{
	return open_at_common(AT_FDCWD, filename, flags, mode);
}

long compat_sys_openat(int dfd, user_in<char> filename, int flags, int mode)
{
	return open_at_common(dfd, filename, flags, mode);
}

// A null record is handed on as null times rather than as a pointer to the unfilled array.
long compat_sys_utime(user_in<char> filename, user_in<struct compat_utimbuf> t)
{
	struct timespec ts[2];
	const user_in<struct compat_utimbuf> from = t;
	if (!from.is_null()) {
		struct compat_utimbuf buf;
		if (int err = copy_from(&buf, from); err)
			return err;
		// Access time goes first and modification time second, the order utimes_apply is given by
		// the other time calls too. The old record counts whole seconds, so the nanoseconds are
		// zero.
		ts[0] = {.tv_sec = buf.actime, .tv_nsec = 0};
		ts[1] = {.tv_sec = buf.modtime, .tv_nsec = 0};
	}
	return utimes_apply(AT_FDCWD, filename, from.is_null() ? nullptr : ts, 0);
}

long compat_sys_futimesat(unsigned int dfd, user_in<char> filename, user_in<struct compat_timeval> t)
{
	struct timespec ts[2];
	const user_in<struct compat_timeval> from = t;
	if (!from.is_null()) {
		struct compat_timeval tv[2];
		if (int err = copy_from(tv, from, 2); err)
			return err;
		// Both pairs are converted before anything is applied, so a refused value leaves the
		// file's times alone.
		if (int err = compat_timeval_widen(tv, ts, 2); err)
			return err;
	}
	return utimes_apply((int)dfd, filename, from.is_null() ? nullptr : ts, 0);
}

long compat_sys_utimes(user_in<char> filename, user_in<struct compat_timeval> t)
{
	// The negative AT_FDCWD passes through an unsigned parameter and is cast back to int in
	// compat_sys_futimesat, which restores its value.
	return compat_sys_futimesat((unsigned int)AT_FDCWD, filename, t);
}

long compat_sys_utimensat(unsigned int dfd, user_in<char> filename, user_in<struct compat_timespec> t, int flags)
{
	struct timespec ts[2];
	const user_in<struct compat_timespec> from = t;
	if (!from.is_null()) {
		struct compat_timespec ct[2];
		if (int err = copy_from(ct, from, 2); err)
			return err;
		for (int i = 0; i < 2; i++) {
			// The special values stand for a time of their own: seconds
			// given with them are a mistake.
			if ((ct[i].tv_nsec == UTIME_OMIT || ct[i].tv_nsec == UTIME_NOW) && ct[i].tv_sec)
				return -EINVAL;
			// The signed 32-bit seconds are sign-extended, so times before 1970 stay negative.
			ts[i] = {.tv_sec = ct[i].tv_sec, .tv_nsec = ct[i].tv_nsec};
		}
		// With both times omitted there is nothing to change, and success is returned before the
		// name or descriptor is looked at: a bad one goes unreported here.
		if (ts[0].tv_nsec == UTIME_OMIT && ts[1].tv_nsec == UTIME_OMIT)
			return 0;
	}
	return utimes_apply((int)dfd, filename, from.is_null() ? nullptr : ts, flags);
}

// Attributes and filesystem statistics.

int compat_stat_copy(const struct kstat *stat, user_out<struct compat_stat> ubuf)
{
	struct compat_stat tmp;
	// The record is completed in kernel memory first; if a value is refused, the caller's buffer
	// has not been touched.
	if (int err = compat_stat_fill(stat, &tmp); err)
		return err;
	return copy_to(ubuf, &tmp);
}

// The old record's size field is signed to its readers: a file past
// 2 GiB cannot be told in it.
static long old_stat_out(int err, const struct kstat *stat, user_out<struct old_stat> statbuf)
{
	// The callers pass the status of their look-up as an argument, so this test must come before
	// any read of *stat, which is unfilled after a failure.
	if (err)
		return err;
	if (!compat_size_fits(stat->size))
		return -EOVERFLOW;
	return stat_copy_old(stat, statbuf);
}

long sys_stat(user_in<char> filename, user_out<struct old_stat> statbuf)
{
	struct kstat stat;
	// The look-up runs while the arguments are evaluated; the second argument is just the address,
	// so old_stat_out sees the filled record whatever the evaluation order.
	return old_stat_out(vfs_stat(filename, &stat), &stat, statbuf);
}

long sys_lstat(user_in<char> filename, user_out<struct old_stat> statbuf)
{
	struct kstat stat;
	return old_stat_out(vfs_lstat(filename, &stat), &stat, statbuf);
}

long sys_fstat(unsigned int fd, user_out<struct old_stat> statbuf)
{
	struct kstat stat;
	return old_stat_out(vfs_fstat(fd, &stat), &stat, statbuf);
}

long compat_sys_newstat(user_in<char> filename, user_out<struct compat_stat> statbuf)
{
	struct kstat stat;
	if (int err = vfs_stat(filename, &stat); err)
		return err;
	return compat_stat_copy(&stat, statbuf);
}

long compat_sys_newlstat(user_in<char> filename, user_out<struct compat_stat> statbuf)
{
	struct kstat stat;
	if (int err = vfs_lstat(filename, &stat); err)
		return err;
	return compat_stat_copy(&stat, statbuf);
}

long compat_sys_newfstat(unsigned int fd, user_out<struct compat_stat> statbuf)
{
	struct kstat stat;
	if (int err = vfs_fstat(fd, &stat); err)
		return err;
	return compat_stat_copy(&stat, statbuf);
}

static int statfs_of_path(user_in<char> pathname, struct kstatfs *kbuf)
{
	struct path path;
	if (int err = user_path_at(AT_FDCWD, pathname, WALK_FOLLOW, &path); err)
		return err;
	int err = vfs_statfs(path.dentry, kbuf);
	// The look-up's reference on the path is dropped whether or not the statistics call worked;
	// after a failed look-up there is none to drop.
	path_put(&path);
	return err;
}

static int statfs_of_fd(unsigned int fd, struct kstatfs *kbuf)
{
	// fget's reference keeps the file and its dentry alive across vfs_statfs, even if another
	// thread closes the descriptor meanwhile.
	struct file *file = fget(fd);
	if (!file)
		return -EBADF;
	int err = vfs_statfs(file->f_path.dentry, kbuf);
	fput(file);
	return err;
}

static long statfs_out(int err, const struct kstatfs *kbuf, user_out<struct compat_statfs> ubuf)
{
	if (err)
		return err;
	struct compat_statfs tmp;
	// Filling this narrower record can fail, unlike the 64-bit form below, whose filler returns no
	// status.
	if ((err = compat_statfs_fill(kbuf, &tmp)))
		return err;
	return copy_to(ubuf, &tmp);
}

static long statfs64_out(int err, const struct kstatfs *kbuf, user_out<struct compat_statfs64> ubuf)
{
	if (err)
		return err;
	struct compat_statfs64 tmp;
	compat_statfs64_fill(kbuf, &tmp);
	return copy_to(ubuf, &tmp);
}

long compat_sys_statfs(user_in<char> pathname, user_out<struct compat_statfs> buf)
{
	struct kstatfs kbuf;
	return statfs_out(statfs_of_path(pathname, &kbuf), &kbuf, buf);
}

long compat_sys_fstatfs(unsigned int fd, user_out<struct compat_statfs> buf)
{
	struct kstatfs kbuf;
	return statfs_out(statfs_of_fd(fd, &kbuf), &kbuf, buf);
}

long compat_sys_statfs64(user_in<char> pathname, compat_size_t sz, user_out<struct compat_statfs64> buf)
{
	// The caller states the size of its record, and a mismatch is refused before the path is
	// looked up, so -EINVAL wins over a path error.
	if (sz != sizeof(struct compat_statfs64))
		return -EINVAL;
	struct kstatfs kbuf;
	return statfs64_out(statfs_of_path(pathname, &kbuf), &kbuf, buf);
}

long compat_sys_fstatfs64(unsigned int fd, compat_size_t sz, user_out<struct compat_statfs64> buf)
{
	if (sz != sizeof(struct compat_statfs64))
		return -EINVAL;
	struct kstatfs kbuf;
	return statfs64_out(statfs_of_fd(fd, &kbuf), &kbuf, buf);
}

// Locks.

// The native fcntl on the native lock record, built in the caller's
// stack; the answer read back into *l.
static long native_lock_call(unsigned int fd, unsigned int cmd, struct flock *l)
{
	// sys_fcntl takes the lock through a user address, hence the round trip through the caller's
	// stack instead of passing l itself.
	auto *scratch = (struct flock *)compat_alloc_user_space(sizeof(*l));
	if (!scratch || copy_to(user_out<struct flock>(scratch), l))
		return -EFAULT;
	long ret = sys_fcntl(fd, cmd, (unsigned long)scratch);
	// The record is read back after any success, also for the setting commands; whether it reaches
	// the 32-bit program is decided in compat_sys_fcntl64.
	if (ret == 0 && copy_from(l, user_in<struct flock>(scratch)))
		return -EFAULT;
	return ret;
}

long compat_sys_fcntl64(unsigned int fd, unsigned int cmd, compat_ulong_t arg)
{
	switch (cmd) {
	case F_GETLK:
	case F_SETLK:
	case F_SETLKW: {
		struct compat_flock cl;
		if (copy_from(&cl, user_in<struct compat_flock>((const struct compat_flock *)compat_ptr(arg))))
			return -EFAULT;
		struct flock l;
		compat_flock_widen(&cl, &l);
		long ret = native_lock_call(fd, cmd, &l);
		// Only a query has an answer to deliver. A set command ends here with its status, and the
		// caller's record stays as it was.
		if (ret || cmd != F_GETLK)
			return ret;
		// The lock found may have values the 32-bit record cannot express; the error is then
		// returned and nothing is written back.
		if (int err = compat_flock_narrow(&l, &cl); err)
			return err;
		return copy_to(user_out<struct compat_flock>((struct compat_flock *)compat_ptr(arg)), &cl);
	}
	case F_GETLK64:
	case F_SETLK64:
	case F_SETLKW64: {
		struct compat_flock64 cl;
		if (copy_from(&cl, user_in<struct compat_flock64>((const struct compat_flock64 *)compat_ptr(arg))))
			return -EFAULT;
		struct flock l;
		compat_flock64_widen(&cl, &l);
		// The 64-bit-offset commands differ from the plain ones just in the record's layout. Once
		// it is widened, F_SETLK64 becomes F_SETLK, and the native call sees a native command with
		// a native record.
		const unsigned int native = cmd == F_GETLK64 ? F_GETLK : cmd == F_SETLK64 ? F_SETLK : F_SETLKW;
		long ret = native_lock_call(fd, native, &l);
		if (ret || cmd != F_GETLK64)
			return ret;
		compat_flock64_narrow(&l, &cl);
		return copy_to(user_out<struct compat_flock64>((struct compat_flock64 *)compat_ptr(arg)), &cl);
	}
	default:
		// Other commands go straight through, with arg widened to the native argument type.
		return sys_fcntl(fd, cmd, arg);
	}
}

// Vectored reads and writes.

// The segments are checked in 32-bit form, then handed to the native
// vectored transfer as native segments in the caller's stack.
static long compat_rw_vector(int type, struct file *file, user_in<struct compat_iovec> uvec, unsigned long nr,
			     loff_t *pos)
{
	// An empty vector succeeds at once, before the limit and the file's operations are looked at.
	if (!nr)
		return 0;
	// The bound on nr also keeps the size products below from overflowing.
	if (nr > UIO_MAXIOV || !file->f_op)
		return -EINVAL;
	struct compat_iovec fast_c[UIO_FASTIOV];
	struct iovec fast[UIO_FASTIOV];
	struct compat_iovec *cvec = fast_c;
	struct iovec *vec = fast;
	long ret;
	if (nr > UIO_FASTIOV) {
		// One block holds both arrays, the 32-bit segments first and the native ones right behind,
		// so freeing cvec frees both. With 10 segments of 8 and 16 bytes it is 240 bytes long and
		// vec starts at byte 80, still aligned for 64-bit fields.
		cvec = (struct compat_iovec *)kmalloc(nr * (sizeof(*cvec) + sizeof(*vec)), GFP_KERNEL);
		if (!cvec)
			return -ENOMEM;
		vec = (struct iovec *)(cvec + nr);
	}
	// A null scratch is tested only after the segments have been read and widened, so a bad vector
	// reports its own error and a zero-length one returns 0 without needing the area.
	auto *scratch = (struct iovec *)compat_alloc_user_space(nr * sizeof(*vec));
	if (copy_from(cvec, uvec, nr))
		ret = -EFAULT;
	else if ((ret = compat_iovec_widen(cvec, nr, vec)) <= 0)
		;
	else if (!scratch || copy_to(user_out<struct iovec>(scratch), vec, nr))
		ret = -EFAULT;
	else {
		const user_in<struct iovec> native(scratch);
		ret = type == READ ? vfs_readv(file, native, nr, pos) : vfs_writev(file, native, nr, pos);
	}
	// Every outcome after the allocation comes through here; comparing with the on-stack array
	// tells whether there is a block to free.
	if (cvec != fast_c)
		kfree(cvec);
	return ret;
}

static long compat_rw_fd(int type, unsigned long fd, user_in<struct compat_iovec> vec, unsigned long vlen)
{
	struct file *file = fget((unsigned int)fd);
	if (!file)
		return -EBADF;
	long ret;
	const bool readable = file->f_mode & FILE_MODE_READ, writable = file->f_mode & FILE_MODE_WRITE;
	const struct file_operations *op = file->f_op;
	// The open mode is tested before the methods: a file not opened for this direction gives
	// -EBADF, one that is but whose driver lacks both the plain and the asynchronous method gives
	// -EINVAL.
	if (type == READ ? !readable : !writable)
		ret = -EBADF;
	else if (!op || (type == READ ? !op->read && !op->aio_read : !op->write && !op->aio_write))
		ret = -EINVAL;
	else {
		// The transfer advances a local copy of the position, which is stored back whatever the
		// result.
		loff_t pos = file->f_pos;
		ret = compat_rw_vector(type, file, vec, vlen, &pos);
		file->f_pos = pos;
	}
	fput(file);
	return ret;
}

long compat_sys_readv(unsigned long fd, user_in<struct compat_iovec> vec, unsigned long vlen)
{
	return compat_rw_fd(READ, fd, vec, vlen);
}

long compat_sys_writev(unsigned long fd, user_in<struct compat_iovec> vec, unsigned long vlen)
{
	return compat_rw_fd(WRITE, fd, vec, vlen);
}


// Directories.


long compat_sys_getdents(unsigned int fd, user_out<struct compat_dirent> dirent, unsigned int count)
{
	// The whole buffer's range is checked before the directory is read, since the fill callback
	// writes records into it one by one.
	if (!user_range_ok(dirent.as<u8>(), count))
		return -EFAULT;
	struct file *file = fget(fd);
	if (!file)
		return -EBADF;
	// The callback's room counter is a signed int, so larger counts are clamped; size is kept to
	// work out the bytes used afterwards.
	const int size = count > INT_MAX ? INT_MAX : (int)count;
	struct getdents_callback buf = {
		.current_dir = dirent.as<char>(),
		.previous = user_out<char>(nullptr),
		.count = size,
		.error = 0,
	};
	long error = vfs_readdir(file, compat_fill_dirent, &buf);
	if (error >= 0) {
		// vfs_readdir's success says nothing about whether a record fitted. The callback's error
		// stands if no record was written; once previous is set, the byte count replaces it.
		error = buf.error;
		if (!buf.previous.is_null()) {
			// The last record's offset field is filled here, because the position to resume from
			// is known only after the read stops. The address is a byte pointer plus the field's
			// offset, so the value is copied as bytes.
			const u32 next = (u32)file->f_pos;
			if (copy_to(buf.previous.at(__builtin_offsetof(struct compat_dirent, d_off)), (const char *)&next,
				    sizeof(next)))
				error = -EFAULT;
			else
				error = size - buf.count;
		}
	}
	fput(file);
	return error;
}

// The 64-bit entry is the native one: i386 readers take its wide fields
// at any alignment.
long compat_sys_getdents64(unsigned int fd, user_out<void> dirent, unsigned int count)
{
	return sys_getdents64(fd, dirent.as<struct dirent64>(), count);
}

long compat_sys_old_readdir(unsigned int fd, user_out<struct compat_old_dirent> dirent, unsigned int)
{
	struct file *file = fget(fd);
	if (!file)
		return -EBADF;
	struct compat_readdir_one buf = {.dirent = dirent, .result = 0};
	// The callback's result, an error or a count, takes precedence. If it stored none,
	// vfs_readdir's own status is returned, so 0 means that no entry was delivered.
	long error = vfs_readdir(file, compat_fill_old_dirent, &buf);
	if (buf.result)
		error = buf.result;
	fput(file);
	return error;
}

EXTERN_C_END

// select, pselect6 and ppoll.

namespace {

// The descriptor count capped at the table's size.
int capped_fd_count(int n)
{
	// The descriptor table can be replaced while another thread grows it; the read lock keeps the
	// one found here from being freed until max_fds is copied out.
	rcu_read_lock();
	unsigned int max_fds = files_fdtable(current->files)->max_fds;
	rcu_read_unlock();
	// n must not be negative: as unsigned it would exceed max_fds and come back as the full table
	// size. compat_select_core rejects that case first.
	return (unsigned int)n > max_fds ? (int)max_fds : n;
}

// A 32-bit set is a run of 32-bit words, low first: on this machine the
// bytes of a native set, only shorter by a word when the count ends in
// an odd one. The native sets are built in the caller's stack, each
// rounded up to whole 64-bit words with the extra word cleared, and only
// the caller's own words are written back.
long compat_select_core(int n, user_inout<compat_ulong_t> inp, user_inout<compat_ulong_t> outp, user_inout<compat_ulong_t> exp,
			s64 *timeout)
{
	if (n < 0)
		return -EINVAL;
	n = capped_fd_count(n);
	// With n = 70, a native set takes (70 + 63) / 64 = 2 words, 16 bytes, while the caller's set
	// has (70 + 31) / 32 = 3 words, leaving one 32-bit word of padding to clear.
	const unsigned long set_bytes = ((unsigned long)n + 63) / 64 * 8;
	const unsigned long user_words = ((unsigned long)n + 31) / 32;
	const user_inout<compat_ulong_t> user_sets[3] = {inp, outp, exp};
	// Scratch room on the caller's stack, in user memory.
	const user_inout<unsigned long> scratch((unsigned long *)compat_alloc_user_space(3 * set_bytes));
	if (scratch.is_null())
		return -EFAULT;
	const user_inout<unsigned long> none(nullptr);
	// A set the caller left out stays null here and is passed on as null.
	user_inout<unsigned long> native[3] = {none, none, none};
	for (int i = 0; i < 3; i++) {
		if (user_sets[i].is_null())
			continue;
		if (!user_range_ok(user_sets[i], user_words))
			return -EFAULT;
		// Each set has a fixed slot, whether or not the others are present. The index counts
		// 64-bit words: with 16-byte sets the slots start at words 0, 2 and 4.
		native[i] = scratch.at(i * set_bytes / 8);
		const user_inout<compat_ulong_t> words = native[i].as<compat_ulong_t>();
		if (copy_between(words, user_sets[i], user_words) ||
		    clear_to(words.at(user_words), set_bytes / 4 - user_words))
			return -EFAULT;
	}
	int ret = select_sets_common(n, native[0], native[1], native[2], timeout);
	// On an error the caller's sets keep their original contents, so a restarted call can read
	// them again.
	if (ret < 0)
		return ret;
	// A zero result is copied back as well, so after a time-out the caller's sets show what the
	// wait left in them.
	for (int i = 0; i < 3; i++)
		if (!user_sets[i].is_null() && copy_between(user_sets[i], native[i].as<compat_ulong_t>(), user_words))
			return -EFAULT;
	return ret;
}

// The time left in a 32-bit pair, never more than was given; false when
// the write faults.
template <typename T> bool compat_write_back_time(user_out<T> user, s32 secs_given, s32 sub_given, s64 timeout,
			    s32 sub_per_sec)
{
	s64 secs = 0, sub = 0;
	if (timeout > 0) {
		// The remainder is in jiffies and is scaled by the units in one jiffy. At HZ 1000 with
		// microseconds, 2500 jiffies give 2 seconds and 500 * 1000 = 500000.
		secs = timeout / HZ;
		sub = timeout % HZ * (sub_per_sec / HZ);
	}
	// Converting to whole jiffies can round up, and the time must not grow on its way back. At HZ
	// 1000, if 1500 microseconds became 2 jiffies, the 2000 computed here is replaced by the 1500
	// given. A negative timeout also yields the given values.
	if (timeout < 0 || secs > secs_given || (secs == secs_given && sub > sub_given)) {
		secs = secs_given;
		sub = sub_given;
	}
	// A nanosecond pair's fields are the same widths as a microsecond one's.
	static_assert(sizeof(T) == sizeof(struct compat_timeval));
	// Both casts keep the value: the seconds are now no greater than a 32-bit number, and the
	// fraction stays below one second or equals the one given.
	struct compat_timeval left = {.tv_sec = (s32)secs, .tv_usec = (s32)sub};
	return !copy_to(user.template as<struct compat_timeval>(), &left);
}

// pselect6's and ppoll's mask: the 32-bit set's two words are the
// native set's bytes.
int compat_mask_install(user_in<compat_sigset_word> set, compat_size_t size, sigset_t *saved)
{
	// The size is checked against the 32-bit layout, then the native size is passed on, since
	// select_mask_install gets the set as a native one.
	if (size != 2 * sizeof(compat_sigset_word))
		return -EINVAL;
	return select_mask_install(set.as<sigset_t>(), sizeof(sigset_t), saved);
}

} // namespace

EXTERN_C_BEGIN

long compat_sys_select(int n, user_inout<compat_ulong_t> inp, user_inout<compat_ulong_t> outp, user_inout<compat_ulong_t> exp,
		       user_inout<struct compat_timeval> tvp)
{
	struct compat_timeval tv = {};
	// Without a time record the timeout stays -1, and the write-back below is skipped.
	s64 timeout = -1;
	if (!tvp.is_null()) {
		if (copy_from(&tv, tvp))
			return -EFAULT;
		if (tv.tv_sec < 0 || tv.tv_usec < 0)
			return -EINVAL;
		timeout = compat_timeout_jiffies(tv.tv_sec, tv.tv_usec, USEC_PER_SEC);
	}
	long ret = compat_select_core(n, inp, outp, exp, &timeout);
	// A restarted call reads its time record again. If the remaining time was not stored, by
	// personality or because the write faulted, a restart would wait the full time anew, so the
	// restart status becomes a plain -EINTR. Other results, such as a count of ready descriptors,
	// are kept despite the fault.
	if (!tvp.is_null() && (select_sticky_timeouts() ||
		    !compat_write_back_time<struct compat_timeval>(tvp, tv.tv_sec, tv.tv_usec, timeout, USEC_PER_SEC)))
		if (ret == -ERESTARTNOHAND)
			ret = -EINTR;
	return ret;
}

long compat_sys_pselect6(int n, user_inout<compat_ulong_t> inp, user_inout<compat_ulong_t> outp, user_inout<compat_ulong_t> exp,
			 user_inout<struct compat_timespec> tsp, user_in<void> sig)
{
	// The last argument points to a pair, the mask's address and its size. Zeroing it lets a null
	// argument and a null address inside the pair both end as "no mask".
	struct compat_sigset_arg sigarg = {};
	if (!sig.is_null() && copy_from(&sigarg, sig.as<struct compat_sigset_arg>()))
		return -EFAULT;
	struct compat_timespec ts = {};
	s64 timeout = MAX_SCHEDULE_TIMEOUT;
	if (!tsp.is_null()) {
		if (copy_from(&ts, tsp))
			return -EFAULT;
		if (ts.tv_sec < 0 || ts.tv_nsec < 0)
			return -EINVAL;
		timeout = compat_timeout_jiffies(ts.tv_sec, ts.tv_nsec, NSEC_PER_SEC);
	}
	sigset_t saved;
	const user_in<compat_sigset_word> mask((const compat_sigset_word *)compat_ptr(sigarg.set));
	// The mask is installed after the other records have been read and checked, so the returns
	// above have nothing to restore. From here on there must be no early return.
	if (!mask.is_null())
		if (int err = compat_mask_install(mask, sigarg.size, &saved); err < 0)
			return err;
	long ret = compat_select_core(n, inp, outp, exp, &timeout);
	if (!tsp.is_null() && (select_sticky_timeouts() || !compat_write_back_time<struct compat_timespec>(tsp, ts.tv_sec,
									   ts.tv_nsec, timeout, NSEC_PER_SEC)))
		if (ret == -ERESTARTNOHAND)
			ret = -EINTR;
	// The restore comes after the time write-back and so receives the final status, with
	// -ERESTARTNOHAND already turned into -EINTR where that applies.
	if (!mask.is_null())
		select_mask_restore((int)ret, &saved);
	return ret;
}

long compat_sys_ppoll(user_inout<struct pollfd> ufds, unsigned int nfds, user_inout<struct compat_timespec> tsp,
		      user_in<compat_sigset_word> sigmask, compat_size_t sigsetsize)
{
	struct compat_timespec ts = {};
	s64 timeout = -1;
	if (!tsp.is_null()) {
		if (copy_from(&ts, tsp))
			return -EFAULT;
		timeout = compat_timeout_jiffies(ts.tv_sec, ts.tv_nsec, NSEC_PER_SEC);
	}
	sigset_t saved;
	if (!sigmask.is_null())
		if (int err = compat_mask_install(sigmask, sigsetsize, &saved); err < 0)
			return err;
	long ret = poll_fds_common(ufds, nfds, &timeout);
	// An interrupted poll is first marked restartable; the time write-back below takes that back
	// if the remaining time could not be stored.
	if (ret == -EINTR)
		ret = -ERESTARTNOHAND;
	if (!sigmask.is_null())
		select_mask_restore((int)ret, &saved);
	// A timeout that is negative after the poll is not written back, and the restart status then
	// stays as it is.
	if (!tsp.is_null() && timeout >= 0 &&
	    (select_sticky_timeouts() ||
	     !compat_write_back_time<struct compat_timespec>(tsp, ts.tv_sec, ts.tv_nsec, timeout, NSEC_PER_SEC)))
		if (ret == -ERESTARTNOHAND)
			ret = -EINTR;
	return ret;
}

EXTERN_C_END

// 32-bit exec: the vectors hold 32-bit pointers; the rest is the native
// program execution.
EXTERN_C_BEGIN
long compat_exec(const char *filename, user_in<compat_uptr_t> argv, user_in<compat_uptr_t> envp,
		      struct entry_regs *regs)
{
	// exec_file_vectors takes each vector as a pair, native pointers first and 32-bit ones second.
	// The native half is null, so the strings are found through the 32-bit half.
	user_in<const char *> none(nullptr);
	return exec_file_vectors(filename, {none, argv}, {none, envp}, regs);
}
EXTERN_C_END

// The rest: mount, vmsplice, signalfd and timerfd.
EXTERN_C_BEGIN

long compat_sys_mount(user_in<char> dev_name, user_in<char> dir_name, user_in<char> type, u32 flags, user_in<void> data)
{
	// The data block's layout depends on the file system, so its conversion is passed as a
	// function for mount_copied to use.
	return mount_copied(dev_name, dir_name, type, flags, data, compat_mount_data_widen);
}

long compat_sys_vmsplice(int fd, user_in<struct compat_iovec> iov, unsigned int nr_segs, unsigned int flags)
{
	// The limit comes first because nr_segs sizes the scratch area and the loop.
	if (nr_segs > UIO_MAXIOV)
		return -EINVAL;
	auto *scratch = (struct iovec *)compat_alloc_user_space(nr_segs * sizeof(struct iovec));
	if (!scratch)
		return -EFAULT;
	// Segments are converted one at a time, so no kernel array is needed. A fault part way returns
	// before any data has been spliced.
	for (unsigned int i = 0; i < nr_segs; i++) {
		struct compat_iovec v;
		if (copy_from(&v, iov.at(i)))
			return -EFAULT;
		// The length goes through the unsigned 32-bit type before widening: 0xffffffff becomes
		// 4294967295 and is not sign-extended to a huge 64-bit size.
		const struct iovec wide = {.iov_base = compat_ptr(v.iov_base), .iov_len = (size_t)(compat_size_t)v.iov_len};
		if (copy_to(user_out<struct iovec>(scratch + i), &wide))
			return -EFAULT;
	}
	return sys_vmsplice(fd, user_in<struct iovec>(scratch), nr_segs, flags);
}

// The 32-bit set's two words are the native set's bytes.
long compat_sys_signalfd4(int ufd, user_in<compat_sigset_word> mask, compat_size_t sizemask, int flags)
{
	if (sizemask != 2 * sizeof(compat_sigset_word))
		return -EINVAL;
	// The native call is given its own set size, not the caller's, because it checks for the
	// native one.
	return sys_signalfd4(ufd, mask.as<sigset_t>(), sizeof(sigset_t), flags);
}

long compat_sys_signalfd(int ufd, user_in<compat_sigset_word> mask, compat_size_t sizemask)
{
	// The older call has no flags argument, which equals a flags value of 0.
	return compat_sys_signalfd4(ufd, mask, sizemask, 0);
}

static void itimerspec_widen(const struct compat_itimerspec *in, struct itimerspec *out)
{
	out->it_interval = {.tv_sec = in->it_interval.tv_sec, .tv_nsec = in->it_interval.tv_nsec};
	out->it_value = {.tv_sec = in->it_value.tv_sec, .tv_nsec = in->it_value.tv_nsec};
}

static int itimerspec_narrow_out(const struct itimerspec *in, user_out<struct compat_itimerspec> out)
{
	const struct compat_itimerspec narrow = {
		.it_interval = {(compat_time_t)in->it_interval.tv_sec, (s32)in->it_interval.tv_nsec},
		.it_value = {(compat_time_t)in->it_value.tv_sec, (s32)in->it_value.tv_nsec}};
	return copy_to(out, &narrow);
}

// The new value in the caller's stack, the old one right behind it.
long compat_sys_timerfd_settime(int ufd, int flags, user_in<struct compat_itimerspec> utmr,
				user_out<struct compat_itimerspec> otmr)
{
	struct compat_itimerspec c;
	if (copy_from(&c, utmr))
		return -EFAULT;
	// t[0] is the new setting and t[1] receives the old one. Their room is requested together,
	// because two requests would return the same area and the old value would overwrite the new.
	struct itimerspec t[2];
	itimerspec_widen(&c, &t[0]);
	auto *scratch = (struct itimerspec *)compat_alloc_user_space(sizeof(t));
	if (!scratch || copy_to(user_out<struct itimerspec>(scratch), &t[0]))
		return -EFAULT;
	// The old value's slot is passed only if the caller wants it; otherwise the native call gets
	// null and the read-back is skipped.
	long ret = sys_timerfd_settime(ufd, flags, user_in<struct itimerspec>(scratch), user_out<struct itimerspec>(!otmr.is_null() ? scratch + 1 : nullptr));
	if (ret || otmr.is_null())
		return ret;
	// The timer has already been set by now: a fault here or in the final copy returns -EFAULT
	// without undoing the new setting.
	if (copy_from(&t[1], user_in<struct itimerspec>(scratch + 1)))
		return -EFAULT;
	return itimerspec_narrow_out(&t[1], otmr);
}

long compat_sys_timerfd_gettime(int ufd, user_out<struct compat_itimerspec> otmr)
{
	auto *scratch = (struct itimerspec *)compat_alloc_user_space(sizeof(struct itimerspec));
	if (!scratch)
		return -EFAULT;
	long ret = sys_timerfd_gettime(ufd, user_out<struct itimerspec>(scratch));
	// After a failure the scratch area may hold nothing but old stack bytes, so it is not read.
	if (ret)
		return ret;
	struct itimerspec t;
	if (copy_from(&t, user_in<struct itimerspec>(scratch)))
		return -EFAULT;
	return itimerspec_narrow_out(&t, otmr);
}

EXTERN_C_END

// File-server control: the 32-bit record read for its command, widened,
// and the answer (the same bytes in both forms) copied back.
EXTERN_C_BEGIN
long compat_sys_nfsservctl(int cmd, user_in<struct compat_nfsctl_arg> arg, user_out<void> res)
{
	// The three records live on the heap rather than on the kernel stack. They are zeroed, so
	// whatever the command's shorter copy does not cover reads as zero.
	auto *carg = (struct compat_nfsctl_arg *)kzalloc(sizeof(struct compat_nfsctl_arg), GFP_KERNEL);
	auto *karg = (struct nfsctl_arg *)kzalloc(sizeof(struct nfsctl_arg), GFP_KERNEL);
	auto *kres = (union nfsctl_res *)kzalloc(sizeof(union nfsctl_res), GFP_KERNEL);
	long ret = -ENOMEM;
	// All three allocations are tested together and freed together at the end; kfree accepts null,
	// so a partial failure needs no path of its own.
	if (carg && karg && kres) {
		// How much of the argument is read depends on the command; a negative answer is an error
		// code and goes back as the result. The steps then run as a chain, and the command is
		// carried out only if the copy and the widening both succeeded.
		long bytes = compat_nfsctl_arg_bytes(cmd);
		if (bytes < 0)
			ret = bytes;
		else if (copy_from((u8 *)carg, arg.as<u8>(), (unsigned long)bytes))
			ret = -EFAULT;
		else if (!(ret = compat_nfsctl_widen(cmd, carg, karg)))
			ret = nfsservctl_records(cmd, karg, kres);
		// Two commands have an answer to copy. For NFSCTL_GETFD that is the first 32 bytes of the
		// result union, for NFSCTL_GETFS the whole union.
		if (!ret && (cmd == NFSCTL_GETFD || cmd == NFSCTL_GETFS)) {
			const unsigned long res_bytes = cmd == NFSCTL_GETFD ? 32 : sizeof(union nfsctl_res);
			ret = copy_to(res.as<u8>(), (const u8 *)kres, res_bytes);
		}
	}
	kfree(carg);
	kfree(karg);
	kfree(kres);
	return ret;
}
EXTERN_C_END

// Asynchronous I/O: the 64-byte request and the 32-byte event are the same
// for both; the context id, the time-out and the request pointers are
// converted.
EXTERN_C_BEGIN
long compat_sys_io_setup(unsigned int nr_events, user_inout<u32> ctx32p)
{
	u32 id;
	if (copy_from(&id, ctx32p))
		return -EFAULT;
	// The word must be zero on entry, so that a context id still held in it is not overwritten by
	// the new one.
	if (id || !nr_events)
		return -EINVAL;
	return aio_ctx_setup_store(nr_events, ctx32p);
}

long compat_sys_io_getevents(u32 ctx_id, s32 min_nr, s32 nr, user_out<struct io_event> events,
			     user_in<struct compat_timespec> timeout)
{
	// A negative nr skips the range check, where its cast would make an enormous count, and is
	// left to sys_io_getevents.
	if (nr >= 0 && !user_range_ok(events, (unsigned long)nr))
		return -EFAULT;
	// Stays null if no time-out was given, and the native call then receives a null pointer too.
	struct timespec *native = nullptr;
	if (!timeout.is_null()) {
		struct compat_timespec ct;
		if (copy_from(&ct, timeout))
			return -EFAULT;
		const struct timespec ts = {ct.tv_sec, ct.tv_nsec};
		native = (struct timespec *)compat_alloc_user_space(sizeof(ts));
		if (!native || copy_to(user_out<struct timespec>(native), &ts))
			return -EFAULT;
	}
	return sys_io_getevents(ctx_id, min_nr, nr, events, user_in<struct timespec>(native));
}

// As many requests as one page of native pointers holds.
#define COMPAT_AIO_MAX_SUBMIT 512

long compat_sys_io_submit(u32 ctx_id, s32 nr, user_in<compat_uptr_t> iocbs)
{
	if (nr < 0)
		return -EINVAL;
	// A longer list is cut, not refused: 512 pointers of 8 bytes fill 4096 bytes. The native
	// result counts the requests accepted, so the caller can see that the rest remain to be
	// submitted.
	if (nr > COMPAT_AIO_MAX_SUBMIT)
		nr = COMPAT_AIO_MAX_SUBMIT;
	auto *native = (struct iocb **)compat_alloc_user_space((unsigned long)nr * sizeof(struct iocb *));
	if (!native)
		return -EFAULT;
	const user_in<compat_uptr_t> from = iocbs;
	user_out<struct iocb *> to(native);
	// The whole list is converted before the native call, so a fault at any entry returns with no
	// request submitted.
	for (s32 i = 0; i < nr; i++) {
		compat_uptr_t p;
		if (copy_from(&p, from.at((unsigned long)i)))
			return -EFAULT;
		// Just the pointer is widened. The request it points to stays where it is in the caller's
		// memory, as its layout is shared.
		struct iocb *wide = (struct iocb *)compat_ptr(p);
		if (copy_to(to.at((unsigned long)i), &wide))
			return -EFAULT;
	}
	return sys_io_submit(ctx_id, nr, user_in<struct iocb *>(native));
}
EXTERN_C_END
