#pragma once
// The file-system calls of 32-bit programs: their records converted to and
// from the native ones, and the calls the 32-bit table reaches.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/time.h>
#include <quarn/user_ptr.h>
#include <asm/compat.h>
#include <generated/syscall_handlers.h>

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
// The copied data page of a 32-bit mount, widened in place for the types
// and versions whose records differ; any other passes unchanged.
void compat_mount_data_widen(const char *type, void *page);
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
	user_out<struct compat_old_dirent> dirent;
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
[[nodiscard]] int compat_stat_copy(const struct kstat *stat, user_out<struct compat_stat> ubuf);
// Native records built in the caller's own stack, just below the stack
// pointer its call saved: the address of len bytes there.
void *compat_alloc_user_space(unsigned long len);
// The switchable log of the 32-bit layer: its switch is
// /proc/sys/kernel/compat-log.
extern int compat_log;
int compat_printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

EXTERN_C_END

// Asynchronous I/O.
struct io_event;
