#pragma once
/* Saving and restoring an entry_regs frame, for the assembly entries. */
#include <asm/ptrace.h>
#include <asm/thread_info.h>

/* The work masks over the first 16 thread flags, from the flags' bits. */
#define TIF_BIT(n) (1 << (n))
/* Any of them sends a call down the traced road. */
#define WORK_SYSCALL_ENTRY                                                                     \
	(TIF_BIT(TI_SYSCALL_TRACE) | TIF_BIT(TI_SINGLESTEP) | TIF_BIT(TI_SYSCALL_EMU) |          \
	 TIF_BIT(TI_SYSCALL_AUDIT) | TIF_BIT(TI_SECCOMP))
/* Anything that blocks SYSRET. */
#define WORK_SYSCALL_EXIT (0xffff & ~TIF_BIT(TI_SECCOMP))
/* Work before the return to user mode: anything but the tracing bits. */
#define WORK_USER_RETURN (0xffff & ~WORK_SYSCALL_ENTRY)
/* The tracer's leave hook runs for these, and these are done after it. */
#define WORK_TRACE_LEAVE (TIF_BIT(TI_SYSCALL_TRACE) | TIF_BIT(TI_SINGLESTEP) | TIF_BIT(TI_SYSCALL_AUDIT))
#define WORK_TRACE_CLEAR (WORK_TRACE_LEAVE | TIF_BIT(TI_SYSCALL_EMU))
/* Notify-resume, a pending signal, a machine-check notification. */
#define WORK_NOTIFY (TIF_BIT(TI_NOTIFY_RESUME) | TIF_BIT(TI_SIGPENDING) | TIF_BIT(TI_MCE_NOTIFY))
/* A new task's first return reports to a tracer for these. */
#define WORK_FORK_TRACE (TIF_BIT(TI_SYSCALL_TRACE) | TIF_BIT(TI_SYSCALL_AUDIT))

#ifndef __ASSEMBLER__
/* The values user-visible tracing and the entry's own tests depend on. */
static_assert(WORK_SYSCALL_ENTRY == 0x1d1 && WORK_SYSCALL_EXIT == 0xfeff && WORK_USER_RETURN == 0xfe2e);
static_assert(WORK_TRACE_LEAVE == 0x91 && WORK_TRACE_CLEAR == 0xd1 && WORK_NOTIFY == 0x406 &&
	      WORK_FORK_TRACE == 0x81);
#endif

#ifdef __ASSEMBLER__
#include <generated/asm-offsets.h>

/* The flags and status words of the current task's thread_info, through
 * the pda's kernel stack pointer in reg. */
#define TI_FLAGS(reg) TI_flags + THREAD_STACK_OFFSET - THREAD_SIZE(reg)
#define TI_STATUS(reg) TI_status + THREAD_STACK_OFFSET - THREAD_SIZE(reg)

	/* The registers a C call preserves. */
	.macro SAVE_CALLEE
	movq %rbx, ER_RBX(%rsp)
	movq %rbp, ER_RBP(%rsp)
	movq %r12, ER_R12(%rsp)
	movq %r13, ER_R13(%rsp)
	movq %r14, ER_R14(%rsp)
	movq %r15, ER_R15(%rsp)
	.endm

	.macro RESTORE_CALLEE
	movq ER_R15(%rsp), %r15
	movq ER_R14(%rsp), %r14
	movq ER_R13(%rsp), %r13
	movq ER_R12(%rsp), %r12
	movq ER_RBP(%rsp), %rbp
	movq ER_RBX(%rsp), %rbx
	.endm

	.macro SAVE_REST_AFTER_RAX
	movq %rdi, ER_RDI(%rsp)
	movq %rsi, ER_RSI(%rsp)
	movq %rdx, ER_RDX(%rsp)
	movq %rcx, ER_RCX(%rsp)
	movq %r8, ER_R8(%rsp)
	movq %r9, ER_R9(%rsp)
	movq %r10, ER_R10(%rsp)
	movq %r11, ER_R11(%rsp)
	SAVE_CALLEE
	.endm

	/* The frame's argument registers and rax; leaves rsp at the return frame. */
	.macro RESTORE_ARGS
	movq ER_R11(%rsp), %r11
	movq ER_R10(%rsp), %r10
	movq ER_R9(%rsp), %r9
	movq ER_R8(%rsp), %r8
	movq ER_RAX(%rsp), %rax
	movq ER_RCX(%rsp), %rcx
	movq ER_RDX(%rsp), %rdx
	movq ER_RSI(%rsp), %rsi
	movq ER_RDI(%rsp), %rdi
	addq $ER_RIP, %rsp
	.endm

	/* A call that takes the whole frame: the handler goes in rax, the
	 * frame (above the stub's return address) in the argument register
	 * the handler expects it in, and common completes the call. */
	.macro PTREGSCALL label func arg common
	.globl \label
	.type \label, @function
	.balign 16
\label:
	leaq \func(%rip), %rax
	leaq 8(%rsp), \arg
	jmp \common
	.size \label, . - \label
	.endm

	.macro RESTORE_ALL
	RESTORE_CALLEE
	RESTORE_ARGS
	.endm
#endif
