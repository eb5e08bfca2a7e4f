#pragma once
// The 64-bit signal frame as user programs see it, and the pure rules of
// delivery: where a frame goes and how an interrupted call resumes.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/errno.h>
#include <quarn/signal_types.h>

// The register context of a frame, 256 bytes.
struct user_sigcontext {
	u64 r8, r9, r10, r11, r12, r13, r14, r15;
	u64 rdi, rsi, rbp, rbx, rdx, rax, rcx, rsp, rip, eflags;
	u16 cs, gs, fs, pad0;
	u64 err, trapno, oldmask, cr2;
	u64 fpstate; // the FXSAVE image, or 0
	u64 reserved1[8];
};

struct user_stack_record {
	u64 ss_sp;
	s32 ss_flags;
	u32 pad;
	u64 ss_size;
};

struct user_ucontext {
	u64 uc_flags;
	u64 uc_link;
	struct user_stack_record uc_stack;
	struct user_sigcontext uc_mcontext;
	sigset_t uc_sigmask;
};

// At a 16-byte boundary minus 8, as if the handler had just been called.
struct user_signal_frame {
	u64 pretcode;
	struct user_ucontext uc;
	struct siginfo info;
};

#define SIGFRAME_OFFSET(m) __builtin_offsetof(struct user_signal_frame, m)
static_assert(SIGFRAME_OFFSET(uc.uc_flags) == 0x008);
static_assert(SIGFRAME_OFFSET(uc.uc_link) == 0x010);
static_assert(SIGFRAME_OFFSET(uc.uc_stack.ss_sp) == 0x018);
static_assert(SIGFRAME_OFFSET(uc.uc_stack.ss_flags) == 0x020);
static_assert(SIGFRAME_OFFSET(uc.uc_stack.ss_size) == 0x028);
static_assert(SIGFRAME_OFFSET(uc.uc_mcontext) == 0x030);
static_assert(SIGFRAME_OFFSET(uc.uc_sigmask) == 0x130);
static_assert(SIGFRAME_OFFSET(info) == 0x138);
static_assert(sizeof(struct user_signal_frame) == 0x1b8);
#define SIGCTX_OFFSET(m) __builtin_offsetof(struct user_sigcontext, m)
static_assert(SIGCTX_OFFSET(r8) == 0x00 && SIGCTX_OFFSET(r15) == 0x38);
static_assert(SIGCTX_OFFSET(rdi) == 0x40 && SIGCTX_OFFSET(rbx) == 0x58);
static_assert(SIGCTX_OFFSET(rdx) == 0x60 && SIGCTX_OFFSET(rax) == 0x68);
static_assert(SIGCTX_OFFSET(rcx) == 0x70 && SIGCTX_OFFSET(rsp) == 0x78);
static_assert(SIGCTX_OFFSET(rip) == 0x80 && SIGCTX_OFFSET(eflags) == 0x88);
static_assert(SIGCTX_OFFSET(cs) == 0x90 && SIGCTX_OFFSET(gs) == 0x92 && SIGCTX_OFFSET(fs) == 0x94);
static_assert(SIGCTX_OFFSET(err) == 0x98 && SIGCTX_OFFSET(trapno) == 0xa0);
static_assert(SIGCTX_OFFSET(oldmask) == 0xa8 && SIGCTX_OFFSET(cr2) == 0xb0);
static_assert(SIGCTX_OFFSET(fpstate) == 0xb8);
static_assert(sizeof(struct user_sigcontext) == 256);

// Below the interrupted stack pointer the red zone stays untouched.
#define SIGFRAME_RED_ZONE 128
#define FPSTATE_SIZE 512
// The flags sigreturn takes from the frame: AC, OF, DF, TF, SF, ZF, AF, PF, CF.
#define SIGRETURN_FLAGS_MASK 0x40dd5ul
// The call an interrupted restartable sleep resumes through.
#define NR_RESTART_SYSCALL_64 219

// The address below which a frame of size bytes goes: the red zone is
// skipped, and an on-stack handler moves to the alternate stack unless it
// is already there or none is set.
static inline unsigned long sigframe_stack(unsigned long sp, bool onstack, unsigned long ss_sp,
					   unsigned long ss_size, unsigned long size)
{
	sp -= SIGFRAME_RED_ZONE;
	if (onstack && ss_size && !(sp > ss_sp && sp - ss_sp <= ss_size))
		sp = ss_sp + ss_size;
	return (sp - size) & ~15ul;
}

// What an interrupted call's result becomes. handler: a handler runs now
// (restart then follows its SA_RESTART); otherwise the signal, if any, was
// not delivered. *rewind: the call instruction is issued again with the
// returned number.
static inline long syscall_restart_result(long ax, long orig_ax, bool handler, bool sa_restart, bool ia32,
					  bool *rewind)
{
	*rewind = false;
	if (orig_ax < 0)
		return ax;
	switch (ax) {
	case -ERESTART_RESTARTBLOCK:
		if (handler)
			return -EINTR;
		*rewind = true;
		return ia32 ? 0 : NR_RESTART_SYSCALL_64;
	case -ERESTARTNOHAND:
		if (handler)
			return -EINTR;
		*rewind = true;
		return orig_ax;
	case -ERESTARTSYS:
		if (handler && !sa_restart)
			return -EINTR;
		*rewind = true;
		return orig_ax;
	case -ERESTARTNOINTR:
		*rewind = true;
		return orig_ax;
	default:
		return ax;
	}
}

struct entry_regs;
struct k_sigaction;
EXTERN_C_BEGIN
// The report of a frame that cannot be used, then SIGSEGV to the task.
void signal_fault(struct entry_regs *regs, void *frame, const char *where);
unsigned long get_stack_for_frame(struct k_sigaction *ka, struct entry_regs *regs, unsigned long size);
EXTERN_C_END
