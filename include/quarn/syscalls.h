#pragma once
// The system-call bodies, by the names their table rows will use.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/fs.h> // loff_t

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

#include <quarn/signal_types.h>

struct pollfd;
struct timeval;
struct timespec;
struct itimerspec;
struct epoll_event;

EXTERN_C_BEGIN
// Waiting for descriptors: select, poll, epoll and the event descriptors.
[[nodiscard]] long sys_select(int n, unsigned long *inp, unsigned long *outp, unsigned long *exp, struct timeval *tvp);
[[nodiscard]] long sys_pselect6(int n, unsigned long *inp, unsigned long *outp, unsigned long *exp,
				struct timespec *tsp, void *sig);
[[nodiscard]] long sys_poll(struct pollfd *ufds, unsigned int nfds, long timeout_msecs);
[[nodiscard]] long sys_ppoll(struct pollfd *ufds, unsigned int nfds, struct timespec *tsp,
			     const sigset_t *sigmask, size_t sigsetsize);
[[nodiscard]] long sys_epoll_create(int size);
[[nodiscard]] long sys_epoll_create1(int flags);
[[nodiscard]] long sys_epoll_ctl(int epfd, int op, int fd, struct epoll_event *event);
[[nodiscard]] long sys_epoll_wait(int epfd, struct epoll_event *events, int maxevents, int timeout);
[[nodiscard]] long sys_epoll_pwait(int epfd, struct epoll_event *events, int maxevents, int timeout,
				   const sigset_t *sigmask, size_t sigsetsize);
[[nodiscard]] long sys_signalfd(int ufd, sigset_t *user_mask, size_t sizemask);
[[nodiscard]] long sys_signalfd4(int ufd, sigset_t *user_mask, size_t sizemask, int flags);
[[nodiscard]] long sys_timerfd_create(int clockid, int flags);
[[nodiscard]] long sys_timerfd_settime(int ufd, int flags, const struct itimerspec *utmr, struct itimerspec *otmr);
[[nodiscard]] long sys_timerfd_gettime(int ufd, struct itimerspec *otmr);
[[nodiscard]] long sys_eventfd(unsigned int count);
[[nodiscard]] long sys_eventfd2(unsigned int count, int flags);
EXTERN_C_END

struct iovec;
EXTERN_C_BEGIN
// Pipes, splice, tee and vmsplice.
long sys_pipe(int *fds);
long sys_pipe2(int *fds, int flags);
long sys_splice(int fd_in, loff_t *off_in, int fd_out, loff_t *off_out, size_t len, unsigned int flags);
long sys_tee(int fd_in, int fd_out, size_t len, unsigned int flags);
long sys_vmsplice(int fd, const struct iovec *iov, unsigned long nr_segs, unsigned int flags);
EXTERN_C_END

struct stat;
struct old_stat;
struct kstatfs;
struct dirent;
struct dirent64;

EXTERN_C_BEGIN
// Reading, writing, seeking and sendfile.
[[nodiscard]] long sys_read(unsigned int fd, char *buf, size_t count);
[[nodiscard]] long sys_write(unsigned int fd, const char *buf, size_t count);
[[nodiscard]] long sys_lseek(unsigned int fd, loff_t offset, unsigned int origin);
[[nodiscard]] long sys_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low, loff_t *result,
			      unsigned int origin);
[[nodiscard]] long sys_pread64(unsigned int fd, char *buf, size_t count, loff_t pos);
[[nodiscard]] long sys_pwrite64(unsigned int fd, const char *buf, size_t count, loff_t pos);
[[nodiscard]] long sys_readv(unsigned long fd, const struct iovec *vec, unsigned long vlen);
[[nodiscard]] long sys_writev(unsigned long fd, const struct iovec *vec, unsigned long vlen);
[[nodiscard]] long sys_sendfile64(int out_fd, int in_fd, loff_t *offset, size_t count);
[[nodiscard]] long sys_sendfile(int out_fd, int in_fd, loff_t *offset, size_t count);
// sendfile with the offset (null: the file position) in kernel memory.
[[nodiscard]] long do_sendfile(int out_fd, int in_fd, loff_t *ppos, size_t count);

// Attributes, filesystem statistics and directory reading.
[[nodiscard]] long sys_newstat(const char *filename, struct stat *statbuf);
[[nodiscard]] long sys_newfstat(unsigned int fd, struct stat *statbuf);
[[nodiscard]] long sys_newlstat(const char *filename, struct stat *statbuf);
[[nodiscard]] long sys_newfstatat(int dfd, const char *filename, struct stat *statbuf, int flag);
[[nodiscard]] long sys_readlink(const char *path, char *buf, int bufsiz);
[[nodiscard]] long sys_readlinkat(int dfd, const char *pathname, char *buf, int bufsiz);
[[nodiscard]] long sys_statfs(const char *pathname, struct kstatfs *buf);
[[nodiscard]] long sys_fstatfs(unsigned int fd, struct kstatfs *buf);
[[nodiscard]] long sys_getdents(unsigned int fd, struct dirent *dirent, unsigned int count);
[[nodiscard]] long sys_getdents64(unsigned int fd, struct dirent64 *dirent, unsigned int count);
EXTERN_C_END

#include <quarn/signal_types.h>

struct entry_regs;
struct sigaltstack;
struct segment_record;
struct task_struct;

// The entry and the machine's own calls: frames, segments, ports.
EXTERN_C_BEGIN
extern const unsigned long sys_call_table[];
[[nodiscard]] long syscall_trace_enter(struct entry_regs *regs);
void syscall_trace_leave(struct entry_regs *regs);
[[nodiscard]] long exec_from_kernel(const char *path, const char *const argv[], const char *const envp[]);
// The same through another exec (the 32-bit one), whose vectors are its own.
[[nodiscard]] long exec_from_kernel_by(const char *path, const void *argv, const void *envp,
				       long (*exec)(const char *, const void *, const void *, struct entry_regs *));
[[nodiscard]] long sys_rt_sigreturn(struct entry_regs *regs);
[[nodiscard]] long sys_sigaltstack(const struct sigaltstack *uss, struct sigaltstack *uoss, struct entry_regs *regs);
[[nodiscard]] long sys_fork(struct entry_regs *regs);
[[nodiscard]] long sys_vfork(struct entry_regs *regs);
[[nodiscard]] long sys_clone(unsigned long clone_flags, unsigned long newsp, int *parent_tid, int *child_tid,
			     struct entry_regs *regs);
[[nodiscard]] long sys_execve(const char *name, const char *const argv[], const char *const envp[],
			      struct entry_regs *regs);
[[nodiscard]] long sys_iopl(unsigned int level, struct entry_regs *regs);
[[nodiscard]] long sys_ioperm(unsigned long from, unsigned long num, int turn_on);
[[nodiscard]] long sys_modify_ldt(int func, void *ptr, unsigned long bytecount);
[[nodiscard]] long sys_arch_prctl(int code, unsigned long addr);
[[nodiscard]] long arch_prctl_task(struct task_struct *task, int code, unsigned long addr);
EXTERN_C_END

EXTERN_C_BEGIN
// Mounting, unmounting and changing the root mount.
[[nodiscard]] long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags,
			     void *data);
[[nodiscard]] long sys_umount(const char *name, int flags);
// umount2 with no flags, the old calling convention's umount.
[[nodiscard]] long sys_umount_old(const char *name);
[[nodiscard]] long sys_pivot_root(const char *new_root, const char *put_old);
EXTERN_C_END

// The time calls.
struct timeval;
struct timezone;
struct sysinfo;
EXTERN_C_BEGIN
long sys_time(long *tloc);
[[nodiscard]] long sys_gettimeofday(struct timeval *tv, struct timezone *tz);
[[nodiscard]] long sys_settimeofday(struct timeval *tv, struct timezone *tz);
[[nodiscard]] long sys_sysinfo(struct sysinfo *info);
EXTERN_C_END

EXTERN_C_BEGIN
// The sysctl call: rows by number, the 80-byte argument block in one copy.
struct __sysctl_args;
[[nodiscard]] long sys_sysctl(struct __sysctl_args *args);
EXTERN_C_END

// POSIX clocks and timers, and the interval timers.
struct itimerval;
struct sigevent;
EXTERN_C_BEGIN
[[nodiscard]] long sys_timer_create(int which_clock, struct sigevent *timer_event_spec, int *created_timer_id);
[[nodiscard]] long sys_timer_settime(int timer_id, int flags, const struct itimerspec *new_setting,
				     struct itimerspec *old_setting);
[[nodiscard]] long sys_timer_gettime(int timer_id, struct itimerspec *setting);
[[nodiscard]] long sys_timer_getoverrun(int timer_id);
[[nodiscard]] long sys_timer_delete(int timer_id);
[[nodiscard]] long sys_clock_settime(int which_clock, const struct timespec *tp);
[[nodiscard]] long sys_clock_gettime(int which_clock, struct timespec *tp);
[[nodiscard]] long sys_clock_getres(int which_clock, struct timespec *tp);
[[nodiscard]] long sys_clock_nanosleep(int which_clock, int flags, const struct timespec *rqtp, struct timespec *rmtp);
[[nodiscard]] long sys_getitimer(int which, struct itimerval *value);
[[nodiscard]] long sys_setitimer(int which, const struct itimerval *value, struct itimerval *ovalue);
[[nodiscard]] long sys_alarm(unsigned int seconds);
EXTERN_C_END
