#pragma once
// The 32-bit wrappers reached through the 32-bit table: i386 arguments
// and records turned into the native calls' own. Arguments arrive
// zero-extended from the 32-bit registers; a 64-bit value comes as two
// halves, low first.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <asm/compat.h>

struct kstat;
struct timezone;

EXTERN_C_BEGIN
[[nodiscard]] long sys32_pread(unsigned int fd, char *buf, u32 count, u32 pos_lo, u32 pos_hi);
[[nodiscard]] long sys32_pwrite(unsigned int fd, const char *buf, u32 count, u32 pos_lo, u32 pos_hi);
[[nodiscard]] long sys32_truncate64(const char *path, u32 len_lo, u32 len_hi);
[[nodiscard]] long sys32_ftruncate64(unsigned int fd, u32 len_lo, u32 len_hi);
[[nodiscard]] long sys32_sync_file_range(int fd, u32 off_lo, u32 off_hi, u32 n_lo, u32 n_hi, int flags);
[[nodiscard]] long sys32_fallocate(int fd, int mode, u32 off_lo, u32 off_hi, u32 len_lo, u32 len_hi);
[[nodiscard]] long sys32_lookup_dcookie(u32 cookie_lo, u32 cookie_hi, char *buf, u32 len);
[[nodiscard]] long sys32_lseek(unsigned int fd, u32 offset, unsigned int whence);

// The stat64 family; the record must be writable for all its 96 bytes.
[[nodiscard]] int stat64_copy(const struct kstat *stat, struct stat64_32 *ubuf);
[[nodiscard]] long sys32_stat64(const char *path, struct stat64_32 *ubuf);
[[nodiscard]] long sys32_lstat64(const char *path, struct stat64_32 *ubuf);
[[nodiscard]] long sys32_fstat64(unsigned int fd, struct stat64_32 *ubuf);
[[nodiscard]] long sys32_fstatat(unsigned int dfd, const char *path, struct stat64_32 *ubuf, int flag);

[[nodiscard]] long sys32_mmap(struct mmap_arg_struct32 *arg);
[[nodiscard]] long sys32_mmap2(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
			       unsigned long fd, unsigned long pgoff);

[[nodiscard]] long sys32_gettimeofday(struct compat_timeval *tv, struct timezone *tz);
[[nodiscard]] long sys32_settimeofday(struct compat_timeval *tv, struct timezone *tz);
[[nodiscard]] long sys32_sched_rr_get_interval(compat_pid_t pid, struct compat_timespec *interval);

[[nodiscard]] long sys32_olduname(struct old_utsname *name);
[[nodiscard]] long sys32_oldolduname(struct oldold_utsname *name);
[[nodiscard]] long sys32_ustat(unsigned int dev, struct compat_ustat *u32buf);
[[nodiscard]] long sys32_sendfile(int out_fd, int in_fd, compat_off_t *offset, s32 count);
[[nodiscard]] long sys32_old_select(struct sel_arg_struct *arg);
[[nodiscard]] long sys32_readahead(int fd, u32 off_lo, u32 off_hi, u32 count);
[[nodiscard]] long sys32_fadvise64(int fd, u32 off_lo, u32 off_hi, u32 len, int advice);
[[nodiscard]] long sys32_fadvise64_64(int fd, u32 off_lo, u32 off_hi, u32 len_lo, u32 len_hi, int advice);
// The old length is a 32-bit word; it is written back whenever an old value was asked for.
[[nodiscard]] long sys32_sysctl(struct compat_sysctl_args *args);
// Both vm86 calls: -ENOSYS, said once for each new command name in a row.
[[nodiscard]] long sys32_vm86_warning(void);
EXTERN_C_END
