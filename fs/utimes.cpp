// The time-setting calls: utime, utimes, futimesat and utimensat, one core
// over notify_change. Setting both times to now needs only write
// permission; any explicit time needs ownership or CAP_FOWNER.
#include <quarn/fs.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/mount.h>
#include <quarn/mutex.h>
#include <quarn/namei.h>
#include <quarn/sched.h>
#include <quarn/syscalls.h>
#include <quarn/user_ptr.h>
#include <quarn/utime.h>

// Each call turns its own form of times into a timespec pair, or null for now, and ends in
// utimes_apply. That checks the nanoseconds and flags, finds the inode by descriptor or by path,
// and hands it to utimes_change. There the pair becomes an iattr request, checked for permission
// if both times are now, and applied under i_mutex. Whatever pins the path, a file reference or
// the walked path itself, is dropped only after the change has returned.
static bool nsec_valid(long nsec)
{
	return nsec == UTIME_NOW || nsec == UTIME_OMIT || (nsec >= 0 && nsec <= 999999999);
}

// times is null for "both now".
static int utimes_change(struct path *path, struct timespec *times)
{
	struct inode *inode = path->dentry->d_inode;
	if (int err = mnt_want_write(path->mnt); err)
		return err;
	// A pair of two UTIME_NOW is folded into null, so it gets the same permission check as a call
	// without times.
	if (times && times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW)
		times = nullptr;
	// A time bit without its _SET partner asks for the current time; ctime stays requested even if
	// one of the two is omitted.
	struct iattr req = {.ia_valid = IATTR_ATIME | IATTR_MTIME | IATTR_CTIME};
	int err = 0;
	if (times) {
		if (times[0].tv_nsec == UTIME_OMIT) {
			req.ia_valid &= ~IATTR_ATIME;
		} else if (times[0].tv_nsec != UTIME_NOW) {
			req.ia_atime = times[0];
			req.ia_valid |= IATTR_ATIME_SET;
		}
		if (times[1].tv_nsec == UTIME_OMIT) {
			req.ia_valid &= ~IATTR_MTIME;
		} else if (times[1].tv_nsec != UTIME_NOW) {
			req.ia_mtime = times[1];
			req.ia_valid |= IATTR_MTIME_SET;
		}
		// Any explicit request is the owner's, even one of now and omit.
		req.ia_valid |= IATTR_TIMES_SET;
	} else if (inode->i_flags & INODE_IMMUTABLE) {
		err = -EACCES;
	} else if (current->fsuid != inode->i_uid && !capable(CAP_FOWNER)) {
		// The owner and holders of CAP_FOWNER get past without write permission on the file.
		err = inode_permission(inode, PERM_WRITE);
	}
	if (!err) {
		mutex_lock(&inode->i_mutex);
		err = notify_change(path->dentry, &req);
		mutex_unlock(&inode->i_mutex);
	}
	// Reached on failure too, to pair with mnt_want_write above.
	mnt_drop_write(path->mnt);
	return err;
}

extern "C" long utimes_apply(int dfd, user_in<char> filename, struct timespec *times, int flags)
{
	if (times && (!nsec_valid(times[0].tv_nsec) || !nsec_valid(times[1].tv_nsec)))
		return -EINVAL;
	if (flags & ~AT_SYMLINK_NOFOLLOW)
		return -EINVAL;
	// A null name with a real descriptor means the open file itself. With AT_FDCWD there is no
	// file to take, so a null name goes on to the path walk.
	if (filename.is_null() && dfd != AT_FDCWD) {
		// No walk happens here, so there is no final link for the flag to act on.
		if (flags & AT_SYMLINK_NOFOLLOW)
			return -EINVAL;
		struct file *file = fget((unsigned int)dfd);
		if (!file)
			return -EBADF;
		long err = utimes_change(&file->f_path, times);
		fput(file);
		return err;
	}
	struct path path;
	unsigned int walk = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : WALK_FOLLOW;
	if (int err = user_path_at(dfd, filename, walk, &path); err)
		return err;
	long err = utimes_change(&path, times);
	path_put(&path);
	return err;
}

extern "C" long sys_utimensat(int dfd, user_in<char> filename, user_in<struct timespec> utimes, int flags)
{
	struct timespec times[2];
	const user_in<struct timespec> from = utimes;
	if (!from.is_null()) {
		if (int err = copy_from(times, from, 2); err)
			return err;
		// Nothing to change: not even the name is looked at.
		if (times[0].tv_nsec == UTIME_OMIT && times[1].tv_nsec == UTIME_OMIT)
			return 0;
	}
	return utimes_apply(dfd, filename, from.is_null() ? nullptr : times, flags);
}

extern "C" long sys_futimesat(int dfd, user_in<char> filename, user_in<struct timeval> utimes)
{
	struct timespec times[2];
	const user_in<struct timeval> from = utimes;
	if (!from.is_null()) {
		// A local of its own: the user's pair is in microseconds and must be checked before it is
		// scaled.
		struct timeval tv[2];
		if (int err = copy_from(tv, from, 2); err)
			return err;
		for (int i = 0; i < 2; i++) {
			// Microseconds have no special values.
			if (tv[i].tv_usec < 0 || tv[i].tv_usec >= USEC_PER_SEC)
				return -EINVAL;
			// The largest value let through, 999999, becomes 999999000, so the result stays within
			// what nsec_valid accepts as a plain time.
			times[i] = {.tv_sec = tv[i].tv_sec, .tv_nsec = tv[i].tv_usec * NSEC_PER_USEC};
		}
	}
	return utimes_apply(dfd, filename, from.is_null() ? nullptr : times, 0);
}

extern "C" long sys_utimes(user_in<char> filename, user_in<struct timeval> utimes)
{
	return sys_futimesat(AT_FDCWD, filename, utimes);
}

extern "C" long sys_utime(user_in<char> filename, user_in<struct utimbuf> times)
{
	struct timespec ts[2];
	const user_in<struct utimbuf> from = times;
	if (!from.is_null()) {
		struct utimbuf buf;
		if (int err = copy_from(&buf, from); err)
			return err;
		// Whole seconds only, so the nanoseconds are zero and can't be mistaken for UTIME_NOW or
		// UTIME_OMIT.
		ts[0] = {.tv_sec = buf.actime, .tv_nsec = 0};
		ts[1] = {.tv_sec = buf.modtime, .tv_nsec = 0};
	}
	return utimes_apply(AT_FDCWD, filename, from.is_null() ? nullptr : ts, 0);
}
