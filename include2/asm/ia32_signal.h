#pragma once
// Signals of 32-bit tasks: the i386 frames, their returns, the 32-bit
// signal calls, and the conversions of the signal records.
#include <quarn/compiler.h>
#include <quarn/signal.h>
#include <asm/compat.h>
#include <generated/syscall_handlers.h>

struct entry_regs;

static inline sigset_t sigset_from_compat(const compat_sigset_t *set)
{
	return set->sig[0] | (sigset_t)set->sig[1] << 32;
}

static inline compat_sigset_t sigset_to_compat(sigset_t set)
{
	compat_sigset_t c = {{(u32)set, (u32)(set >> 32)}};
	return c;
}

EXTERN_C_BEGIN
// The frames delivery builds for a TI_IA32 task: 0, or -EFAULT after
// SIGSEGV was forced on the task.
[[nodiscard]] int ia32_build_sigframe(int sig, struct k_sigaction *ka, sigset_t blocked,
				      struct entry_regs *regs);
[[nodiscard]] int ia32_build_rt_sigframe(int sig, struct k_sigaction *ka, struct siginfo *info, sigset_t blocked,
					 struct entry_regs *regs);

// The returns, through the frame stubs: the restored EAX; a frame that
// cannot be restored kills the task with SIGSEGV and gives 0.
// Their table entries: the frame completed, then the calls above.
void stub32_sigreturn(void);
void stub32_rt_sigreturn(void);
void stub32_sigaltstack(void);

// A native siginfo to a 32-bit user record and back: 0 or -EFAULT. Only
// the fields the record's class carries are written out.
[[nodiscard]] int siginfo_to_user32(user_out<struct compat_siginfo> to, const struct siginfo *from);
[[nodiscard]] int siginfo_from_user32(struct siginfo *to, user_in<struct compat_siginfo> from);

// The same on kernel records. siginfo_to_compat writes the leading bytes
// of to that the class carries and leaves the rest; it returns how many.
unsigned int siginfo_to_compat(struct compat_siginfo *to, const struct siginfo *from);
void siginfo_from_compat(struct siginfo *to, const struct compat_siginfo *from);
void sigaction_from_rt32(struct k_sigaction *to, const struct rt_sigaction32 *from);
void sigaction_to_rt32(struct rt_sigaction32 *to, const struct k_sigaction *from);
void sigaction_from_classic32(struct k_sigaction *to, const struct classic_sigaction32 *from);
void sigaction_to_classic32(struct classic_sigaction32 *to, const struct k_sigaction *from);
EXTERN_C_END
