// The entry's tracing hooks: they change nothing until there is a tracer.
#include <quarn/compiler.h>
#include <quarn/syscalls.h>
#include <asm/ptrace.h>

// The number to run: the tracer's, once there is one; past the table none runs.
extern "C" long syscall_trace_enter(struct entry_regs *regs) { return (long)regs->orig_ax; }

extern "C" void syscall_trace_leave(struct entry_regs *regs) {}
