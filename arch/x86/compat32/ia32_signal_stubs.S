/*
 * The 32-bit signal calls that need the whole register frame: the
 * callee-saved registers go into the frame first, and whatever the call
 * changed there comes back into them, so that the return to user mode
 * carries the restored context.
 */
#include <asm/entry_frame.h>
#include <generated/asm-offsets.h>

	.macro PTREGSCALL32 label func arg
	.globl \label
	.type \label, @function
	.balign 16
\label:
	leaq \func(%rip), %rax
	leaq 8(%rsp), \arg
	jmp ia32_signal_ptregs
	.size \label, . - \label
	.endm

	.text
	PTREGSCALL32 stub32_sigreturn, ia32_sys_sigreturn, %rdi
	PTREGSCALL32 stub32_rt_sigreturn, ia32_sys_rt_sigreturn, %rdi
	PTREGSCALL32 stub32_sigaltstack, ia32_sys_sigaltstack, %rdx

	.balign 16
ia32_signal_ptregs:
	popq %r11
	SAVE_CALLEE
	movq %r11, %r15
	call *%rax
	movq %r15, %r11
	RESTORE_CALLEE
	pushq %r11
	ret
	.size ia32_signal_ptregs, . - ia32_signal_ptregs

	.section .note.GNU-stack, "", @progbits
