#pragma once
// Signals of 32-bit tasks: the i386 frames, their returns, the 32-bit
// signal calls, and the conversions of the signal records.
#include <quarn/compiler.h>
#include <quarn/signal.h>
#include <asm/compat.h>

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
long ia32_sys_sigreturn(struct entry_regs *regs);
long ia32_sys_rt_sigreturn(struct entry_regs *regs);
[[nodiscard]] long ia32_sys_sigaltstack(const struct stack32 *uss, struct stack32 *uoss,
					struct entry_regs *regs);
// Their table entries: the frame completed, then the calls above.
void stub32_sigreturn(void);
void stub32_rt_sigreturn(void);
void stub32_sigaltstack(void);

[[nodiscard]] long sys32_sigaction(int sig, const struct classic_sigaction32 *act,
				   struct classic_sigaction32 *oact);
[[nodiscard]] long sys32_rt_sigaction(int sig, const struct rt_sigaction32 *act, struct rt_sigaction32 *oact,
				      unsigned int sigsetsize);
[[nodiscard]] long sys32_rt_sigprocmask(int how, const compat_sigset_t *set, compat_sigset_t *oset,
					unsigned int sigsetsize);
[[nodiscard]] long sys32_rt_sigpending(compat_sigset_t *set, unsigned int sigsetsize);
[[nodiscard]] long sys32_rt_sigqueueinfo(int pid, int sig, const struct compat_siginfo *uinfo);
[[nodiscard]] long sys32_sigsuspend(int history0, int history1, compat_sigset_word mask);
[[nodiscard]] long compat_sys_sigpending(compat_sigset_word *set);
[[nodiscard]] long compat_sys_sigprocmask(int how, const compat_sigset_word *set, compat_sigset_word *oset);
[[nodiscard]] long compat_sys_rt_sigtimedwait(const compat_sigset_t *uthese, struct compat_siginfo *uinfo,
					      const struct compat_timespec *uts, unsigned int sigsetsize);

// A native siginfo to a 32-bit user record and back: 0 or -EFAULT. Only
// the fields the record's class carries are written out.
[[nodiscard]] int siginfo_to_user32(struct compat_siginfo *to, const struct siginfo *from);
[[nodiscard]] int siginfo_from_user32(struct siginfo *to, const struct compat_siginfo *from);

// The same on kernel records. siginfo_to_compat writes the leading bytes
// of to that the class carries and leaves the rest; it returns how many.
unsigned int siginfo_to_compat(struct compat_siginfo *to, const struct siginfo *from);
void siginfo_from_compat(struct siginfo *to, const struct compat_siginfo *from);
void sigaction_from_rt32(struct k_sigaction *to, const struct rt_sigaction32 *from);
void sigaction_to_rt32(struct rt_sigaction32 *to, const struct k_sigaction *from);
void sigaction_from_classic32(struct k_sigaction *to, const struct classic_sigaction32 *from);
void sigaction_to_classic32(struct classic_sigaction32 *to, const struct k_sigaction *from);
EXTERN_C_END
