#pragma once
// The 32-bit system-call layer: its table and its doors.
#define IA32_NR_syscalls 333

#ifndef __ASSEMBLER__
#include <quarn/compiler.h>

EXTERN_C_BEGIN
// Slot n holds the handler of 32-bit call n.
extern const void *const ia32_syscall_table[IA32_NR_syscalls];
// The int 0x80 door, installed as a user-callable gate.
void ia32_syscall(void);
// The not-implemented rows that have no 64-bit counterpart: -ENOSYS.
[[nodiscard]] long quiet_ni_syscall(void);
EXTERN_C_END
#endif
