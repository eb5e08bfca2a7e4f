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

#include <quarn/fs.h> // loff_t
struct iovec;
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

// Attributes, filesystem statistics and directory reading.
[[nodiscard]] long sys_newfstat(unsigned int fd, struct stat *statbuf);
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
