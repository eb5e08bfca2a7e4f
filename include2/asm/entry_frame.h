#pragma once
/* Saving and restoring an entry_regs frame, for the assembly entries. */
#include <asm/ptrace.h>

#ifdef __ASSEMBLER__
#include <generated/asm-offsets.h>

/* Thread flags that send a call down the slow roads, in and out. */
#define WORK_SYSCALL_ENTRY 0x1d1	/* trace, step, emulation, audit, seccomp */
#define WORK_SYSCALL_EXIT 0xfeff	/* anything that blocks SYSRET */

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
