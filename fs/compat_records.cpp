// The 32-bit records of the file-system calls, converted in kernel memory.
#include <quarn/compat_fs.h>
#include <quarn/errno.h>
#include <quarn/file_lock.h>
#include <quarn/identity.h>
#include <quarn/jiffies.h>
#include <quarn/stat.h>
#include <quarn/statfs.h>
#include <quarn/string.h>
#include <quarn/uio.h>

namespace {
// The old encoding has a byte each for major and minor.
bool old_dev_fits(u32 dev) { return MAJOR(dev) < 256 && MINOR(dev) < 256; }
bool fits_u32(u64 v) { return !(v >> 32); }
} // namespace

EXTERN_C_BEGIN

int compat_stat_fill(const struct kstat *stat, struct compat_stat *out)
{
	if (!old_dev_fits(stat->dev) || !old_dev_fits(stat->rdev) || !fits_u32(stat->ino) ||
	    !compat_size_fits(stat->size) || stat->nlink > 0xffff)
		return -EOVERFLOW;
	memset(out, 0, sizeof(*out));
	out->st_dev = old_encode_dev(stat->dev);
	out->st_ino = (u32)stat->ino;
	out->st_mode = stat->mode;
	out->st_nlink = (u16)stat->nlink;
	out->st_uid = high2lowuid(stat->uid);
	out->st_gid = high2lowgid(stat->gid);
	out->st_rdev = old_encode_dev(stat->rdev);
	out->st_size = (u32)stat->size;
	out->st_blksize = (u32)stat->blksize;
	out->st_blocks = (u32)stat->blocks;
	out->st_atime = (u32)stat->atime.tv_sec;
	out->st_atime_nsec = (u32)stat->atime.tv_nsec;
	out->st_mtime = (u32)stat->mtime.tv_sec;
	out->st_mtime_nsec = (u32)stat->mtime.tv_nsec;
	out->st_ctime = (u32)stat->ctime.tv_sec;
	out->st_ctime_nsec = (u32)stat->ctime.tv_nsec;
	return 0;
}

int compat_statfs_fill(const struct kstatfs *kbuf, struct compat_statfs *out)
{
	// All ones is "unknown" and passes as the 32-bit all ones.
	auto count_fits = [](u64 v) { return fits_u32(v) || v == ~0ull; };
	if (!fits_u32((u64)kbuf->f_bsize) || !fits_u32((u64)kbuf->f_frsize) || !fits_u32(kbuf->f_blocks) ||
	    !fits_u32(kbuf->f_bfree) || !fits_u32(kbuf->f_bavail) || !count_fits(kbuf->f_files) ||
	    !count_fits(kbuf->f_ffree))
		return -EOVERFLOW;
	memset(out, 0, sizeof(*out));
	out->f_type = (u32)kbuf->f_type;
	out->f_bsize = (u32)kbuf->f_bsize;
	out->f_blocks = (u32)kbuf->f_blocks;
	out->f_bfree = (u32)kbuf->f_bfree;
	out->f_bavail = (u32)kbuf->f_bavail;
	out->f_files = (u32)kbuf->f_files;
	out->f_ffree = (u32)kbuf->f_ffree;
	out->f_fsid[0] = kbuf->f_fsid.val[0];
	out->f_fsid[1] = kbuf->f_fsid.val[1];
	out->f_namelen = (u32)kbuf->f_namelen;
	out->f_frsize = (u32)kbuf->f_frsize;
	return 0;
}

void compat_statfs64_fill(const struct kstatfs *kbuf, struct compat_statfs64 *out)
{
	memset(out, 0, sizeof(*out));
	out->f_type = (u32)kbuf->f_type;
	out->f_bsize = (u32)kbuf->f_bsize;
	out->f_blocks = kbuf->f_blocks;
	out->f_bfree = kbuf->f_bfree;
	out->f_bavail = kbuf->f_bavail;
	out->f_files = kbuf->f_files;
	out->f_ffree = kbuf->f_ffree;
	out->f_fsid[0] = kbuf->f_fsid.val[0];
	out->f_fsid[1] = kbuf->f_fsid.val[1];
	out->f_namelen = (u32)kbuf->f_namelen;
	out->f_frsize = (u32)kbuf->f_frsize;
}

void compat_flock_widen(const struct compat_flock *in, struct flock *out)
{
	*out = {.l_type = in->l_type, .l_whence = in->l_whence, .l_start = in->l_start, .l_len = in->l_len,
		.l_pid = in->l_pid};
}

int compat_flock_narrow(const struct flock *in, struct compat_flock *out)
{
	if (in->l_start > 0x7fffffff)
		return -EOVERFLOW;
	*out = {.l_type = in->l_type, .l_whence = in->l_whence, .l_start = (s32)in->l_start,
		.l_len = in->l_len > 0x7fffffff ? 0x7fffffff : (s32)in->l_len, .l_pid = in->l_pid};
	return 0;
}

void compat_flock64_widen(const struct compat_flock64 *in, struct flock *out)
{
	*out = {.l_type = in->l_type, .l_whence = in->l_whence, .l_start = in->l_start, .l_len = in->l_len,
		.l_pid = in->l_pid};
}

void compat_flock64_narrow(const struct flock *in, struct compat_flock64 *out)
{
	out->l_type = in->l_type;
	out->l_whence = in->l_whence;
	out->l_start = in->l_start;
	out->l_len = in->l_len;
	out->l_pid = in->l_pid;
}

long compat_iovec_widen(const struct compat_iovec *in, unsigned long nr, struct iovec *out)
{
	s32 total = 0;
	for (unsigned long i = 0; i < nr; i++) {
		if (in[i].iov_len < 0 || __builtin_add_overflow(total, in[i].iov_len, &total))
			return -EINVAL;
		out[i].iov_base = compat_ptr(in[i].iov_base);
		out[i].iov_len = (size_t)in[i].iov_len;
	}
	return total;
}

int compat_timeval_widen(const struct compat_timeval *in, struct timespec *out, int n)
{
	for (int i = 0; i < n; i++) {
		if (in[i].tv_usec < 0 || in[i].tv_usec >= USEC_PER_SEC)
			return -EINVAL;
		out[i] = {.tv_sec = in[i].tv_sec, .tv_nsec = (long)in[i].tv_usec * NSEC_PER_USEC};
	}
	return 0;
}

s64 compat_timeout_jiffies(s32 secs, s32 sub, s32 sub_per_sec)
{
	const s64 per_msec = sub_per_sec / 1000;
	return ((s64)sub + per_msec - 1) / per_msec + (s64)secs * HZ;
}

EXTERN_C_END
