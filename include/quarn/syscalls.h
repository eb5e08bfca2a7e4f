#pragma once
// The system-call bodies, by the names their table rows will use.
#include <quarn/compiler.h>
#include <quarn/types.h>

EXTERN_C_BEGIN
// Opening and closing files.
[[nodiscard]] long sys_open(const char *filename, int flags, int mode);
[[nodiscard]] long sys_openat(int dfd, const char *filename, int flags, int mode);
[[nodiscard]] long sys_creat(const char *pathname, int mode);
[[nodiscard]] long sys_close(unsigned int fd);
[[nodiscard]] long sys_vhangup(void);
EXTERN_C_END

// Names, attributes and directories: making, linking, removing and renaming
// names, times, modes, owners and sizes, access tests, working and root
// directories.
struct timespec;
struct timeval;
struct utimbuf;
EXTERN_C_BEGIN
[[nodiscard]] long sys_utimensat(int dfd, const char *filename, const struct timespec *utimes, int flags);
[[nodiscard]] long sys_futimesat(int dfd, const char *filename, const struct timeval *utimes);
[[nodiscard]] long sys_utimes(const char *filename, const struct timeval *utimes);
[[nodiscard]] long sys_utime(const char *filename, const struct utimbuf *times);
[[nodiscard]] long sys_mkdirat(int dfd, const char *pathname, int mode);
[[nodiscard]] long sys_mkdir(const char *pathname, int mode);
[[nodiscard]] long sys_mknodat(int dfd, const char *filename, int mode, unsigned int dev);
[[nodiscard]] long sys_mknod(const char *filename, int mode, unsigned int dev);
[[nodiscard]] long sys_symlinkat(const char *oldname, int newdfd, const char *newname);
[[nodiscard]] long sys_symlink(const char *oldname, const char *newname);
[[nodiscard]] long sys_linkat(int olddfd, const char *oldname, int newdfd, const char *newname, int flags);
[[nodiscard]] long sys_link(const char *oldname, const char *newname);
[[nodiscard]] long sys_unlinkat(int dfd, const char *pathname, int flag);
[[nodiscard]] long sys_unlink(const char *pathname);
[[nodiscard]] long sys_rmdir(const char *pathname);
[[nodiscard]] long sys_renameat(int olddfd, const char *oldname, int newdfd, const char *newname);
[[nodiscard]] long sys_rename(const char *oldname, const char *newname);
[[nodiscard]] long sys_chmod(const char *filename, unsigned int mode);
[[nodiscard]] long sys_fchmod(unsigned int fd, unsigned int mode);
[[nodiscard]] long sys_fchmodat(int dfd, const char *filename, unsigned int mode);
[[nodiscard]] long sys_fchownat(int dfd, const char *filename, u32 user, u32 group, int flag);
[[nodiscard]] long sys_truncate(const char *pathname, long length);
[[nodiscard]] long sys_ftruncate(unsigned int fd, unsigned long length);
[[nodiscard]] long sys_fallocate(int fd, int mode, long offset, long len);
[[nodiscard]] long sys_access(const char *filename, int mode);
[[nodiscard]] long sys_faccessat(int dfd, const char *filename, int mode);
[[nodiscard]] long sys_chdir(const char *filename);
[[nodiscard]] long sys_fchdir(unsigned int fd);
[[nodiscard]] long sys_chroot(const char *filename);
EXTERN_C_END

EXTERN_C_BEGIN
// Descriptor controls.
long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
EXTERN_C_END

EXTERN_C_BEGIN
// File locks
long sys_flock(unsigned int fd, unsigned int cmd);
EXTERN_C_END
