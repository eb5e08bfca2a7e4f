#pragma once
// The system calls by their handlers' names, for the table and for the
// callers in the kernel. One block per owner.
#include <quarn/compiler.h>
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
