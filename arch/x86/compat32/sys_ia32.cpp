// The 32-bit wrappers: 64-bit values rebuilt from register halves, i386
// records converted to and from the native ones. Native bodies that would
// read or write a record take it in kernel memory here; the user's own
// pointers are never passed on with a lifted address limit.
#include <asm/sys_ia32.h>
#include <asm/compat_convert.h>
#include <asm/page.h>
#include <quarn/compat.h>
#include <quarn/compat_fs.h>
#include <quarn/dcookies.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/mm.h>
#include <quarn/mm_types.h>
#include <quarn/mman.h>
#include <quarn/namei.h>
#include <quarn/pagemap.h>
#include <quarn/personality.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/spinlock.h>
#include <quarn/stat.h>
#include <quarn/string.h>
#include <quarn/super.h>
#include <quarn/syscalls.h>
#include <quarn/sysctl.h>
#include <quarn/time.h>
#include <quarn/user_ptr.h>
#include <quarn/utsname.h>
#include <quarn/printk.h>

namespace {

// The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined. The
// low half is unsigned, so its top bit does not spread upwards: halves(0x80000001, 0) is 2 GiB +
// 1, and halves(1, 2) is 0x200000001.
constexpr u64 halves(u32 lo, u32 hi) { return (u64)hi << 32 | lo; }

// Only the bits under PER_MASK are compared, so flag bits outside the mask do not change the
// answer.
bool personality_32(void) { return (current->personality & PER_MASK) == PER_QUARN32; }

// The common end of both mmap calls; pgoff counts pages here, not bytes. An anonymous mapping
// ignores fd and passes a null file.
long map_pages(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags, unsigned int fd,
	       unsigned long pgoff)
{
	// Denying writes to a file mapped by anyone would let any reader block its writers.
	flags &= ~(MAP_DENYWRITE | MAP_EXECUTABLE);
	struct file *file = nullptr;
	if (!(flags & MAP_ANONYMOUS)) {
		file = fget(fd);
		if (!file)
			return -EBADF;
	}
	struct mm_struct *mm = current->mm;
	// The address space is changed under the write side of mmap_sem. The file reference is taken
	// before it and dropped after it, whether or not the mapping succeeded, so the file stays
	// alive throughout the call.
	down_write(&mm->mmap_sem);
	long ret = (long)do_mmap_pgoff(file, addr, len, prot, flags, pgoff);
	up_write(&mm->mmap_sem);
	if (file)
		fput(file);
	return ret;
}

} // namespace

extern "C" {

long sys32_pread(unsigned int fd, user_out<char> buf, u32 count, u32 pos_lo, u32 pos_hi)
{
	// A high half with its top bit set gives a negative position, which is left to the native call
	// to judge.
	return sys_pread64(fd, buf, count, (loff_t)halves(pos_lo, pos_hi));
}

long sys32_pwrite(unsigned int fd, user_in<char> buf, u32 count, u32 pos_lo, u32 pos_hi)
{
	return sys_pwrite64(fd, buf, count, (loff_t)halves(pos_lo, pos_hi));
}

long sys32_truncate64(user_in<char> path, u32 len_lo, u32 len_hi)
{
	return sys_truncate(path, (long)halves(len_lo, len_hi));
}

long sys32_ftruncate64(unsigned int fd, u32 len_lo, u32 len_hi)
{
	return sys_ftruncate(fd, halves(len_lo, len_hi));
}

long sys32_sync_file_range(int fd, u32 off_lo, u32 off_hi, u32 n_lo, u32 n_hi, int flags)
{
	return sys_sync_file_range(fd, (long long)halves(off_lo, off_hi), (long long)halves(n_lo, n_hi),
				   (unsigned int)flags);
}

long sys32_fallocate(int fd, int mode, u32 off_lo, u32 off_hi, u32 len_lo, u32 len_hi)
{
	return sys_fallocate(fd, mode, (long)halves(off_lo, off_hi), (long)halves(len_lo, len_hi));
}

long sys32_lookup_dcookie(u32 cookie_lo, u32 cookie_hi, user_out<char> buf, u32 len)
{
	return sys_lookup_dcookie(halves(cookie_lo, cookie_hi), buf, len);
}

// The offset is signed: -1 is one byte back, not 4 GiB on. A position the
// 32-bit result cannot show is refused and the old one kept.
long sys32_lseek(unsigned int fd, u32 offset, unsigned int whence)
{
	// The old position is read first because the move has already happened by the time the result
	// proves too large. Errors are negative and so pass the limit test unchanged.
	long before = sys_lseek(fd, 0, SEEK_CUR);
	long ret = sys_lseek(fd, (loff_t)(s32)offset, whence);
	if (ret <= 0x7fffffff)
		return ret;
	// With the position at 3 and the target at 4 GiB, the file is moved to 4 GiB, put back to 3,
	// and the caller gets -EOVERFLOW.
	if (before >= 0)
		(void)sys_lseek(fd, before, SEEK_SET);
	return -EOVERFLOW;
}

// Fills a kernel copy and writes it out in one piece; the stat calls below all end here.
int stat64_copy(const struct kstat *stat, user_out<struct stat64_32> ubuf)
{
	struct stat64_32 out;
	stat64_fill(stat, &out);
	return copy_to(ubuf, &out);
}

long sys32_fstat64(unsigned int fd, user_out<struct stat64_32> ubuf)
{
	struct kstat st;
	if (int err = vfs_fstat(fd, &st); err)
		return err;
	return stat64_copy(&st, ubuf);
}

// C libraries make fstat an empty path with AT_EMPTY_PATH, as natively.
long sys32_fstatat(unsigned int dfd, user_in<char> path, user_out<struct stat64_32> ubuf, int flag)
{
	if (flag & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
		return -EINVAL;
	struct kstat st;
	char first;
	int err;
	// The descriptor itself is examined only if the flag is set, dfd is a real descriptor and the
	// path's first byte reads as zero. If that byte cannot be read, the normal lookup runs and
	// reports the bad path.
	if ((flag & AT_EMPTY_PATH) && (int)dfd != AT_FDCWD && !copy_from(&first, path) && !first)
		err = vfs_fstat(dfd, &st);
	else if (flag & AT_SYMLINK_NOFOLLOW)
		err = stat_at_nofollow((int)dfd, path, &st);
	else
		err = stat_at_follow((int)dfd, path, &st);
	if (err)
		return err;
	return stat64_copy(&st, ubuf);
}

long sys32_stat64(user_in<char> path, user_out<struct stat64_32> ubuf)
{
	return sys32_fstatat((unsigned int)AT_FDCWD, path, ubuf, 0);
}

long sys32_lstat64(user_in<char> path, user_out<struct stat64_32> ubuf)
{
	return sys32_fstatat((unsigned int)AT_FDCWD, path, ubuf, AT_SYMLINK_NOFOLLOW);
}

long sys32_mmap(user_in<struct mmap_arg_struct32> arg)
{
	struct mmap_arg_struct32 a;
	if (copy_from(&a, arg))
		return -EFAULT;
	// This older call gives the offset in bytes, so it must be a multiple of the page size: with
	// 4096-byte pages 8192 becomes page 2, while 1 is refused.
	if (a.offset & ~PAGE_MASK)
		return -EINVAL;
	return map_pages(a.addr, a.len, a.prot, a.flags, a.fd, a.offset >> PAGE_SHIFT);
}

long sys32_mmap2(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags, unsigned long fd,
		 unsigned long pgoff)
{
	// The offset already counts pages, so it needs neither the alignment test nor the shift.
	return map_pages(addr, len, prot, flags, (unsigned int)fd, pgoff);
}

long sys32_gettimeofday(user_out<struct compat_timeval> tv, user_out<struct timezone> tz)
{
	if (!tv.is_null()) {
		struct timeval now;
		do_gettimeofday(&now);
		struct compat_timeval out;
		compat_timeval_narrow(&now, &out);
		if (copy_to(tv, &out))
			return -EFAULT;
	}
	if (!tz.is_null() && copy_to(tz, &sys_tz))
		return -EFAULT;
	return 0;
}

long sys32_settimeofday(user_in<struct compat_timeval> tv, user_in<struct timezone> tz)
{
	struct timespec ts;
	struct timezone zone;
	if (!tv.is_null()) {
		struct compat_timeval in;
		if (copy_from(&in, tv))
			return -EFAULT;
		ts.tv_sec = in.tv_sec;
		// Widened to long before multiplying: 999999 microseconds become 999999000 nanoseconds,
		// and an out-of-range count from the user does not overflow 32 bits.
		ts.tv_nsec = (long)in.tv_usec * NSEC_PER_USEC;
	}
	// Both records are read before anything is set, so a bad zone pointer leaves the clock
	// untouched as well.
	if (!tz.is_null() && copy_from(&zone, tz))
		return -EFAULT;
	return do_sys_settimeofday(tv.is_null() ? nullptr : &ts, tz.is_null() ? nullptr : &zone);
}

long sys32_sched_rr_get_interval(compat_pid_t pid, user_out<struct compat_timespec> interval)
{
	struct timespec t;
	if (long err = sched_rr_interval(pid, &t); err)
		return err;
	struct compat_timespec out;
	compat_timespec_narrow(&t, &out);
	return copy_to(interval, &out);
}

long sys32_olduname(user_out<struct old_utsname> name)
{
	struct old_utsname out;
	// The names are copied to the stack under uts_sem so that they belong together, and go to the
	// user after its release, as that copy may fault and sleep.
	down_read(&uts_sem);
	const struct new_utsname *u = utsname();
	memcpy(out.sysname, u->sysname, sizeof(out.sysname));
	memcpy(out.nodename, u->nodename, sizeof(out.nodename));
	memcpy(out.release, u->release, sizeof(out.release));
	memcpy(out.version, u->version, sizeof(out.version));
	memcpy(out.machine, u->machine, sizeof(out.machine));
	up_read(&uts_sem);
	// Five bytes are the four letters and the terminator. Bytes of the longer native name may
	// remain behind it, but string functions stop before them.
	if (personality_32())
		memcpy(out.machine, "i686", 5);
	return copy_to(name, &out);
}

// Each field cut to eight characters.
long sys32_oldolduname(user_out<struct oldold_utsname> name)
{
	struct oldold_utsname out;
	// strncpy adds no terminator when a name fills all OLDOLD_UTS_LEN characters; the zero left
	// here behind each field ends it.
	memset(&out, 0, sizeof(out));
	down_read(&uts_sem);
	const struct new_utsname *u = utsname();
	strncpy(out.sysname, u->sysname, OLDOLD_UTS_LEN);
	strncpy(out.nodename, u->nodename, OLDOLD_UTS_LEN);
	strncpy(out.release, u->release, OLDOLD_UTS_LEN);
	strncpy(out.version, u->version, OLDOLD_UTS_LEN);
	up_read(&uts_sem);
	strncpy(out.machine, personality_32() ? "i686" : "x86_64", OLDOLD_UTS_LEN);
	return copy_to(name, &out);
}

long sys32_ustat(unsigned int dev, user_out<struct compat_ustat> u32buf)
{
	struct ustat native;
	if (int err = ustat_fill(dev, &native); err)
		return err;
	struct compat_ustat out;
	// Clears the padding too, since the whole record is copied to the user.
	memset(&out, 0, sizeof(out));
	out.f_tfree = (u32)native.f_tfree;
	out.f_tinode = (u32)native.f_tinode;
	memcpy(out.f_fname, native.f_fname, sizeof(out.f_fname));
	memcpy(out.f_fpack, native.f_fpack, sizeof(out.f_fpack));
	return copy_to(u32buf, &out);
}

// The new offset goes back even after a failure: part may have been sent.
long sys32_sendfile(int out_fd, int in_fd, user_inout<compat_off_t> offset, s32 count)
{
	// Without an offset pointer do_sendfile gets a null position, and there is nothing to write
	// back.
	if (offset.is_null())
		return (s32)do_sendfile(out_fd, in_fd, nullptr, (size_t)(long)count);
	compat_off_t off;
	if (copy_from(&off, offset))
		return -EFAULT;
	// The signed count and offset are both widened with their sign, so a negative value stays
	// recognisable to the native code.
	loff_t pos = off;
	long ret = do_sendfile(out_fd, in_fd, &pos, (size_t)(long)count);
	off = (compat_off_t)pos;
	// A failed write-back hides the byte count: the caller sees -EFAULT even if data was sent.
	if (copy_to(offset, &off))
		return -EFAULT;
	return (s32)ret;
}

long sys32_old_select(user_in<struct sel_arg_struct> arg)
{
	// All five arguments come in one user record. Its 32-bit pointer fields are widened by
	// compat_ptr before they are passed on.
	struct sel_arg_struct a;
	if (copy_from(&a, arg))
		return -EFAULT;
	return compat_sys_select((int)a.n, user_inout<compat_ulong_t>((compat_ulong_t *)compat_ptr(a.inp)), user_inout<compat_ulong_t>((compat_ulong_t *)compat_ptr(a.outp)),
				 user_inout<compat_ulong_t>((compat_ulong_t *)compat_ptr(a.exp)), user_inout<struct compat_timeval>((struct compat_timeval *)compat_ptr(a.tvp)));
}

long sys32_vm86_warning(void)
{
	// One remembered name serves the whole system, not one per task, so two programs that call in
	// turn are each reported again.
	static char last[TASK_COMM_LEN];
	static DEFINE_SPINLOCK(last_lock);
	char comm[TASK_COMM_LEN];
	// A private, terminated copy, so that the name compared, remembered and printed is the same
	// one.
	memcpy(comm, current->comm, sizeof(comm));
	comm[TASK_COMM_LEN - 1] = 0;
	bool changed;
	{
		// The lock covers the compare and the update together, so callers with the same new name
		// log it once. The message itself is printed after the lock is dropped.
		spin_guard g(last_lock);
		changed = strncmp(last, comm, sizeof(last)) != 0;
		if (changed)
			memcpy(last, comm, sizeof(last));
	}
	if (changed)
		compat_printk(KERN_INFO "%s: vm86 mode not supported on 64 bit kernel\n", comm);
	return -ENOSYS;
}

// Readahead and advice: the offset, and fadvise64_64's length, in halves;
// fadvise64's length is one unsigned word.
long sys32_readahead(int fd, u32 off_lo, u32 off_hi, u32 count)
{
	return readahead_syscall(fd, (loff_t)halves(off_lo, off_hi), count);
}

long sys32_fadvise64(int fd, u32 off_lo, u32 off_hi, u32 len, int advice)
{
	// len is unsigned and widens without a sign: 0xffffffff means 4 GiB - 1, not -1.
	return fadvise_syscall(fd, (loff_t)halves(off_lo, off_hi), len, advice);
}

long sys32_fadvise64_64(int fd, u32 off_lo, u32 off_hi, u32 len_lo, u32 len_hi, int advice)
{
	return fadvise_syscall(fd, (loff_t)halves(off_lo, off_hi), (loff_t)halves(len_lo, len_hi), advice);
}

// The name and the two values are the caller's own memory, passed on as
// they are; only the old length differs in width, so a native one is
// built on the caller's stack and narrowed back afterwards.
long sys32_sysctl(user_in<struct compat_sysctl_args> args)
{
	struct compat_sysctl_args a;
	if (copy_from(&a, args))
		return -EFAULT;
	auto *lenp32 = (compat_size_t *)compat_ptr(a.oldlenp);
	size_t *lenp = nullptr;
	if (lenp32) {
		compat_size_t len32;
		if (copy_from(&len32, user_in<compat_size_t>(lenp32)))
			return -EFAULT;
		size_t len = len32;
		// do_sysctl reads and writes the length through a user pointer, so the widened copy must
		// lie in user memory; a kernel stack variable would not pass its address check.
		lenp = (size_t *)compat_alloc_user_space(sizeof(*lenp));
		if (!lenp || copy_to(user_out<size_t>(lenp), &len))
			return -EFAULT;
	}
	lock_kernel();
	int error = do_sysctl((int *)compat_ptr(a.name), a.nlen, compat_ptr(a.oldval), lenp, compat_ptr(a.newval),
			      a.newlen);
	unlock_kernel();
	// The length goes back even when do_sysctl failed, but only if an old-value buffer was given.
	// Testing lenp32 also keeps a null lenp from being read.
	if (a.oldval && lenp32) {
		size_t len;
		if (copy_from(&len, user_in<size_t>(lenp)))
			return -EFAULT;
		compat_size_t len32 = (compat_size_t)len;
		if (copy_to(user_out<compat_size_t>(lenp32), &len32))
			return -EFAULT;
	}
	return error;
}

} // extern "C"
