#pragma once
// The system-call handlers (their prototypes are generated from
// arch/x86/syscalls.list) and the calls beside them that no table holds.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/fs.h> // loff_t
#include <generated/syscall_handlers.h>

struct entry_regs;
struct task_struct;

EXTERN_C_BEGIN
// The native sendfile (the 32-bit sendfile's body).
[[nodiscard]] long sys_sendfile(int out_fd, int in_fd, user_inout<loff_t> offset, size_t count);
// sendfile with the offset (null: the file position) in kernel memory.
[[nodiscard]] long do_sendfile(int out_fd, int in_fd, loff_t *ppos, size_t count);

// The entry and the machine's own calls: frames, segments, ports.
extern const unsigned long sys_call_table[];
[[nodiscard]] long syscall_trace_enter(struct entry_regs *regs);
void syscall_trace_leave(struct entry_regs *regs);
[[nodiscard]] long exec_from_kernel(const char *path, const char *const argv[], const char *const envp[]);
// The same through another exec (the 32-bit one), whose vectors are its own.
[[nodiscard]] long exec_from_kernel_by(const char *path, const void *argv, const void *envp,
				       long (*exec)(const char *, const void *, const void *, struct entry_regs *));
// Maps an old-style library at its fixed address (32-bit programs only).
[[nodiscard]] long arch_prctl_task(struct task_struct *task, int code, unsigned long addr);
EXTERN_C_END
