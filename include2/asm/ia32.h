#pragma once
// The 32-bit system-call layer: its table and its doors.
#include <generated/syscall_sizes.h>

#ifndef __ASSEMBLER__
#include <quarn/compiler.h>
#include <generated/syscall_handlers.h>

EXTERN_C_BEGIN
// Slot n holds the handler of 32-bit call n.
extern const void *const ia32_syscall_table[IA32_NR_syscalls];
// The int 0x80 door, installed as a user-callable gate.
void ia32_syscall(void);

// The doors.
struct entry_regs;
// SYSENTER (Intel) and SYSCALL from compatibility mode (AMD).
void ia32_sysenter_target(void);
void ia32_cstar_target(void);
// Points this processor's SYSENTER and compatibility SYSCALL at the doors.
void ia32_cpu_setup(void);
// The common path of the calls that take the whole frame.
void ia32_ptregs_stub(void);
void stub32_fork(void);
void stub32_vfork(void);
void stub32_clone(void);
void stub32_execve(void);
void stub32_iopl(void);
EXTERN_C_END
#endif
