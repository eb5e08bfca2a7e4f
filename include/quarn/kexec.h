#pragma once
// Starting a loaded kernel image in place of this one.
#include <quarn/compiler.h>

struct entry_regs;

EXTERN_C_BEGIN
// Does not return when an image is loaded; otherwise -EINVAL.
[[nodiscard]] int kernel_kexec(void);
// A crash dump with the interrupted registers, when a dump kernel is loaded.
void crash_kexec(struct entry_regs *regs);
// Keeps a processor's registers for the dump's notes.
void crash_save_cpu(struct entry_regs *regs, int cpu);
EXTERN_C_END
