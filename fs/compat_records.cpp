// The 32-bit records of the file-system calls: converted in kernel memory,
// or, for directory entries, written one field at a time into the caller's
// buffer.
#include <quarn/compat_fs.h>
#include <quarn/dirent.h>
#include <quarn/errno.h>
#include <quarn/file_lock.h>
#include <quarn/identity.h>
#include <quarn/jiffies.h>
#include <quarn/nfsctl.h>
#include <quarn/stat.h>
#include <quarn/statfs.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/uio.h>

namespace {
// As bytes: a field of a record may sit at any alignment.
template <typename T> bool put_field(user_out<char> rec, unsigned long offset, T v)
{
	// True means the whole field was written, since a nonzero return from copy_to counts as
	// failure. T sets the width, so callers name it: put_field<u16> writes two bytes whatever type
	// the argument had.
	return !copy_to(rec.at(offset), (const char *)&v, sizeof(v));
}

// The old encoding has a byte each for major and minor.
bool old_dev_fits(u32 dev) { return MAJOR(dev) < 256 && MINOR(dev) < 256; }
// A signed value cast to u64 fails here when negative: -1 becomes all ones and its upper half is
// not zero.
bool fits_u32(u64 v) { return !(v >> 32); }
} // namespace

EXTERN_C_BEGIN

int compat_stat_fill(const struct kstat *stat, struct compat_stat *out)
{
	// Every refusal comes before the first write, so out is untouched on -EOVERFLOW. The link
	// count needs its own test because 65536 would become 0 in 16 bits. User and group ids are not
	// tested: they go through the high2low helpers and never fail the call.
	if (!old_dev_fits(stat->dev) || !old_dev_fits(stat->rdev) || !fits_u32(stat->ino) ||
	    !compat_size_fits(stat->size) || stat->nlink > 0xffff)
		return -EOVERFLOW;
	// Clears padding and any member not assigned below, so no stale bytes of the caller's memory
	// stay in the record.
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
	// Only the two file counts may be all ones; the same value in a block count is refused. So
	// f_files of ~0 becomes 0xffffffff, while f_blocks of 0x100000000 gives -EOVERFLOW with out
	// untouched.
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

// There is no overflow result, unlike compat_statfs_fill: the five counts are assigned without a
// narrowing cast.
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
	// A start past 0x7fffffff is refused because a cut value would name another place in the file.
	// A length past it is only clamped, as the range still begins where it should: 0x80000000
	// becomes 0x7fffffff.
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

// Start and length are assigned with no range check or clamp, so this direction cannot fail,
// unlike compat_flock_narrow.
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
	// The running total is kept in 32 bits so that the byte count returned fits a 32-bit caller:
	// lengths 0x7fffffff and 1 give -EINVAL. Negative lengths are tested first, since adding one
	// could lower the total without overflowing. On failure the entries before the bad one are
	// already in out; with nr of 0 the result is 0.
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
		// Microseconds must lie in 0 to 999999; 500000 becomes 500000000 nanoseconds. Seconds are
		// not checked, and the entries before a bad one have already been written.
		if (in[i].tv_usec < 0 || in[i].tv_usec >= USEC_PER_SEC)
			return -EINVAL;
		out[i] = {.tv_sec = in[i].tv_sec, .tv_nsec = (long)in[i].tv_usec * NSEC_PER_USEC};
	}
	return 0;
}

s64 compat_timeout_jiffies(s32 secs, s32 sub, s32 sub_per_sec)
{
	const s64 per_msec = sub_per_sec / 1000;
	// Rounds the fraction up to whole milliseconds, so a short nonzero wait does not become zero:
	// with sub_per_sec of 1000000, 1 gives (1 + 999) / 1000 = 1, and 1500 gives 2. sub_per_sec
	// must be at least 1000, or the divisor is zero. The 64-bit casts keep large second counts
	// from overflowing in the product.
	return ((s64)sub + per_msec - 1) / per_msec + (s64)secs * HZ;
}

int compat_fill_dirent(void *__buf, const char *name, int namelen, loff_t offset, u64 ino, unsigned int d_type)
{
	auto *buf = static_cast<struct getdents_callback *>(__buf);
	// The record holds the fixed head, the name, a NUL and, in its very last byte, the type. The
	// length must therefore cover at least name_at + namelen + 2, or the type would overwrite the
	// NUL.
	const unsigned int reclen = compat_dirent_reclen(namelen);
	buf->error = -EINVAL; // the space left is too small for this entry
	// Compared as signed, so a negative count also refuses the entry.
	if ((int)reclen > buf->count)
		return -EINVAL;
	if (ino >> 32) {
		buf->error = -EOVERFLOW;
		return -EOVERFLOW;
	}
	const user_out<char> prev = buf->previous, rec = buf->current_dir;
	const unsigned long name_at = __builtin_offsetof(struct compat_dirent, d_name);
	// The offset passed in belongs to this entry, and is stored as d_off of the record before it,
	// telling where to resume after that one. The first entry has no predecessor and skips this;
	// the d_off of the last record is not filled here. The chain stops at the first failed copy,
	// so part of a record may already be in the buffer.
	if ((!prev.is_null() && !put_field<u32>(prev, __builtin_offsetof(struct compat_dirent, d_off), (u32)offset)) ||
	    !put_field<u32>(rec, __builtin_offsetof(struct compat_dirent, d_ino), (u32)ino) ||
	    !put_field<u16>(rec, __builtin_offsetof(struct compat_dirent, d_reclen), (u16)reclen) ||
	    copy_to(rec.at(name_at), name, (unsigned long)namelen) ||
	    !put_field<char>(rec, name_at + (unsigned long)namelen, 0) ||
	    !put_field<u8>(rec, reclen - 1, (u8)d_type)) {
		buf->error = -EFAULT;
		return -EFAULT;
	}
	// The state moves on only after every field is written, so a failed entry uses up no space.
	// This record becomes the one whose d_off the next call fills. With 100 bytes left, a 24-byte
	// record leaves 76.
	buf->previous = rec;
	buf->current_dir = rec.at(reclen);
	buf->count -= (int)reclen;
	return 0;
}

int compat_fill_old_dirent(void *__buf, const char *name, int namelen, loff_t offset, u64 ino, unsigned int)
{
	auto *buf = static_cast<struct compat_readdir_one *>(__buf);
	// Zero means no entry yet, 1 means one was stored, and negative is an error; anything but zero
	// stops further entries and is left as it stands.
	if (buf->result)
		return -EINVAL; // exactly one entry per call
	if (ino >> 32) {
		buf->result = -EOVERFLOW;
		return -EOVERFLOW;
	}
	// Counted before the copy; a fault below replaces the 1 with -EFAULT.
	buf->result++;
	const user_out<char> rec = buf->dirent.as<char>();
	const unsigned long name_at = __builtin_offsetof(struct compat_old_dirent, d_name);
	// Here the offset goes into the entry's own record, and d_namlen is the name length without
	// the NUL.
	if (!put_field<u32>(rec, 0, (u32)ino) ||
	    !put_field<u32>(rec, __builtin_offsetof(struct compat_old_dirent, d_offset), (u32)offset) ||
	    !put_field<u16>(rec, __builtin_offsetof(struct compat_old_dirent, d_namlen), (u16)namelen) ||
	    copy_to(rec.at(name_at), name, (unsigned long)namelen) ||
	    !put_field<char>(rec, name_at + (unsigned long)namelen, 0)) {
		buf->result = -EFAULT;
		return -EFAULT;
	}
	return 0;
}

long compat_nfsctl_arg_bytes(int cmd)
{
	// The size is the head before the union plus the one arm the command uses, not the whole
	// union. The commands here must match those in compat_nfsctl_widen, which reads the same arm.
	const unsigned long head = __builtin_offsetof(struct compat_nfsctl_arg, u);
	switch (cmd) {
	case NFSCTL_SVC:
		return head + sizeof(struct compat_nfsctl_svc);
	case NFSCTL_ADDCLIENT:
	case NFSCTL_DELCLIENT:
		return head + sizeof(struct compat_nfsctl_client);
	case NFSCTL_EXPORT:
	case NFSCTL_UNEXPORT:
		return head + sizeof(struct compat_nfsctl_export);
	case NFSCTL_GETFD:
	case NFSCTL_GETFS:
		return head + sizeof(struct compat_nfsctl_fdparm);
	default:
		return -EINVAL;
	}
}

// Field by field; the names take 1024 bytes, the rest of out stays as the
// caller zeroed it.
int compat_nfsctl_widen(int cmd, const struct compat_nfsctl_arg *in, struct nfsctl_arg *out)
{
	out->ca_version = in->ca_version;
	switch (cmd) {
	case NFSCTL_SVC:
		out->u.u_svc.svc_port = in->u.u_svc.svc_port;
		out->u.u_svc.svc_nthreads = in->u.u_svc.svc_nthreads;
		return 0;
	case NFSCTL_ADDCLIENT:
	case NFSCTL_DELCLIENT: {
		const struct compat_nfsctl_client *c = &in->u.u_client;
		struct nfsctl_client *n = &out->u.u_client;
		// Copies a fixed 1024 bytes without stopping at a NUL or adding one.
		memcpy(n->cl_ident, c->cl_ident, 1024);
		n->cl_naddr = c->cl_naddr;
		memcpy(n->cl_addrlist, c->cl_addrlist, sizeof(n->cl_addrlist));
		n->cl_fhkeytype = c->cl_fhkeytype;
		n->cl_fhkeylen = c->cl_fhkeylen;
		memcpy(n->cl_fhkey, c->cl_fhkey, sizeof(n->cl_fhkey));
		return 0;
	}
	case NFSCTL_EXPORT:
	case NFSCTL_UNEXPORT: {
		const struct compat_nfsctl_export *c = &in->u.u_export;
		struct nfsctl_export *n = &out->u.u_export;
		memcpy(n->ex_client, c->ex_client, 1024);
		memcpy(n->ex_path, c->ex_path, 1024);
		n->ex_dev = c->ex_dev;
		n->ex_ino = c->ex_ino;
		n->ex_flags = c->ex_flags;
		n->ex_anon_uid = low2highuid(c->ex_anon_uid);
		n->ex_anon_gid = low2highgid(c->ex_anon_gid);
		return 0;
	}
	case NFSCTL_GETFD:
	// Both commands use the u_getfd arm, in line with the single size compat_nfsctl_arg_bytes
	// gives for them.
	case NFSCTL_GETFS: {
		const struct compat_nfsctl_fdparm *c = &in->u.u_getfd;
		struct nfsctl_fdparm *n = &out->u.u_getfd;
		memcpy(n->gd_addr, c->gd_addr, sizeof(n->gd_addr));
		memcpy(n->gd_path, c->gd_path, sizeof(n->gd_path));
		n->gd_version = c->gd_version;
		return 0;
	}
	default:
		return -EINVAL;
	}
}

EXTERN_C_END
