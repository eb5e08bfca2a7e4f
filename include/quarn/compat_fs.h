#pragma once
// The file-system calls of 32-bit programs: their records converted to and
// from the native ones, and the calls the 32-bit table reaches.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/time.h>
#include <asm/compat.h>

struct kstat;
struct kstatfs;
struct flock;
struct iovec;
struct old_stat;
struct file;
struct pollfd;

EXTERN_C_BEGIN
// The records built in kernel memory: 0, or -EOVERFLOW for a value the
// 32-bit field cannot hold.
[[nodiscard]] int compat_stat_fill(const struct kstat *stat, struct compat_stat *out);
[[nodiscard]] int compat_statfs_fill(const struct kstatfs *kbuf, struct compat_statfs *out);
void compat_statfs64_fill(const struct kstatfs *kbuf, struct compat_statfs64 *out);
void compat_flock_widen(const struct compat_flock *in, struct flock *out);
// F_GETLK's answer: -EOVERFLOW for a start past 2 GiB; a longer length is cut.
[[nodiscard]] int compat_flock_narrow(const struct flock *in, struct compat_flock *out);
void compat_flock64_widen(const struct compat_flock64 *in, struct flock *out);
void compat_flock64_narrow(const struct flock *in, struct compat_flock64 *out);
// The segments widened into out: their total, or -EINVAL for a negative
// length or a total past the 32-bit range.
[[nodiscard]] long compat_iovec_widen(const struct compat_iovec *in, unsigned long nr, struct iovec *out);
// Microsecond pairs as nanosecond ones: 0, or -EINVAL out of range.
[[nodiscard]] int compat_timeval_widen(const struct compat_timeval *in, struct timespec *out, int n);
// A time-out in jiffies: sub-second units (per second) rounded up to
// milliseconds, at 64-bit width.
s64 compat_timeout_jiffies(s32 secs, s32 sub, s32 sub_per_sec);
// The old stat's size and the 32-bit stat's both end below 2 GiB - 1.
static inline bool compat_size_fits(s64 size) { return size >= 0 && size < 0x7fffffff; }

// The directory fill callbacks: getdents' entries into a
// getdents_callback (the error it stopped with kept there), and the old
// readdir's single entry into a compat_readdir_one, whose result is 1
// once the entry is written.
struct compat_readdir_one {
	struct compat_old_dirent *dirent;
	int result;
};
int compat_fill_dirent(void *buf, const char *name, int namelen, s64 offset, u64 ino, unsigned int d_type);
int compat_fill_old_dirent(void *buf, const char *name, int namelen, s64 offset, u64 ino, unsigned int d_type);

// The file-server control call's 32-bit argument: its length for a
// command (-EINVAL for one there is none for), and widened into a zeroed
// native record.
struct nfsctl_arg;
long compat_nfsctl_arg_bytes(int cmd);
[[nodiscard]] int compat_nfsctl_widen(int cmd, const struct compat_nfsctl_arg *in, struct nfsctl_arg *out);

// The 32-bit record written to user memory: 0, -EOVERFLOW or -EFAULT.
[[nodiscard]] int compat_stat_copy(const struct kstat *stat, struct compat_stat *ubuf);
// Native records built in the caller's own stack, just below the stack
// pointer its call saved: the address of len bytes there.
void *compat_alloc_user_space(unsigned long len);
// The switchable log of the 32-bit layer: its switch is
// /proc/sys/kernel/compat-log.
extern int compat_log;
int compat_printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The calls of the 32-bit table.
[[nodiscard]] long compat_sys_open(const char *filename, int flags, int mode);
[[nodiscard]] long compat_sys_openat(int dfd, const char *filename, int flags, int mode);
[[nodiscard]] long compat_sys_utime(const char *filename, const struct compat_utimbuf *t);
[[nodiscard]] long compat_sys_utimes(const char *filename, const struct compat_timeval *t);
[[nodiscard]] long compat_sys_futimesat(unsigned int dfd, const char *filename, const struct compat_timeval *t);
[[nodiscard]] long compat_sys_utimensat(unsigned int dfd, const char *filename, const struct compat_timespec *t,
					int flags);
[[nodiscard]] long sys_stat(const char *filename, struct old_stat *statbuf);
[[nodiscard]] long sys_lstat(const char *filename, struct old_stat *statbuf);
[[nodiscard]] long sys_fstat(unsigned int fd, struct old_stat *statbuf);
[[nodiscard]] long compat_sys_newstat(const char *filename, struct compat_stat *statbuf);
[[nodiscard]] long compat_sys_newlstat(const char *filename, struct compat_stat *statbuf);
[[nodiscard]] long compat_sys_newfstat(unsigned int fd, struct compat_stat *statbuf);
[[nodiscard]] long compat_sys_statfs(const char *pathname, struct compat_statfs *buf);
[[nodiscard]] long compat_sys_fstatfs(unsigned int fd, struct compat_statfs *buf);
[[nodiscard]] long compat_sys_statfs64(const char *pathname, compat_size_t sz, struct compat_statfs64 *buf);
[[nodiscard]] long compat_sys_fstatfs64(unsigned int fd, compat_size_t sz, struct compat_statfs64 *buf);
[[nodiscard]] long compat_sys_fcntl64(unsigned int fd, unsigned int cmd, compat_ulong_t arg);
[[nodiscard]] long compat_sys_readv(unsigned long fd, const struct compat_iovec *vec, unsigned long vlen);
[[nodiscard]] long compat_sys_writev(unsigned long fd, const struct compat_iovec *vec, unsigned long vlen);
[[nodiscard]] long compat_sys_old_readdir(unsigned int fd, struct compat_old_dirent *dirent, unsigned int count);
[[nodiscard]] long compat_sys_getdents(unsigned int fd, struct compat_dirent *dirent, unsigned int count);
[[nodiscard]] long compat_sys_getdents64(unsigned int fd, void *dirent, unsigned int count);
[[nodiscard]] long compat_sys_select(int n, compat_ulong_t *inp, compat_ulong_t *outp, compat_ulong_t *exp,
				     struct compat_timeval *tvp);
[[nodiscard]] long compat_sys_pselect6(int n, compat_ulong_t *inp, compat_ulong_t *outp, compat_ulong_t *exp,
				       struct compat_timespec *tsp, void *sig);
[[nodiscard]] long compat_sys_ppoll(struct pollfd *ufds, unsigned int nfds, struct compat_timespec *tsp,
				    const compat_sigset_word *sigmask, compat_size_t sigsetsize);
[[nodiscard]] long compat_sys_mount(const char *dev_name, const char *dir_name, const char *type, u32 flags,
				    void *data);
[[nodiscard]] long compat_sys_vmsplice(int fd, const struct compat_iovec *iov, unsigned int nr_segs,
				       unsigned int flags);
[[nodiscard]] long compat_sys_signalfd(int ufd, const compat_sigset_word *mask, compat_size_t sizemask);
[[nodiscard]] long compat_sys_signalfd4(int ufd, const compat_sigset_word *mask, compat_size_t sizemask, int flags);
[[nodiscard]] long compat_sys_timerfd_settime(int ufd, int flags, const struct compat_itimerspec *utmr,
					      struct compat_itimerspec *otmr);
[[nodiscard]] long compat_sys_timerfd_gettime(int ufd, struct compat_itimerspec *otmr);
[[nodiscard]] long compat_sys_nfsservctl(int cmd, struct compat_nfsctl_arg *arg, void *res);
EXTERN_C_END

// Asynchronous I/O.
struct io_event;
EXTERN_C_BEGIN
[[nodiscard]] long compat_sys_io_setup(unsigned int nr_events, u32 *ctx32p);
[[nodiscard]] long compat_sys_io_getevents(u32 ctx_id, s32 min_nr, s32 nr, struct io_event *events,
					   const struct compat_timespec *timeout);
[[nodiscard]] long compat_sys_io_submit(u32 ctx_id, s32 nr, const compat_uptr_t *iocbs);
EXTERN_C_END
