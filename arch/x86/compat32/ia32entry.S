/*
 * The int 0x80 door for 32-bit calls (64-bit code may knock too). The
 * processor has pushed the return frame; the i386 argument registers are
 * moved into the 64-bit argument positions, each cut to 32 bits so that no
 * upper half reaches a handler. The way back is always the IRET road: it
 * serves compatibility mode without a second exit to keep right.
 */
#include <asm/ia32.h>
#include <asm/entry_frame.h>
#include <asm/thread_info.h>
#include <quarn/errno.h>
#include <generated/asm-offsets.h>

	.text
	.globl ia32_syscall
	.type ia32_syscall, @function
	.balign 16
ia32_syscall:
	swapgs
	sti
	movl %eax, %eax
	pushq %rax			/* orig_rax */
	cld
	subq $ER_ORIG_RAX, %rsp
	movq %rdi, ER_RDI(%rsp)
	movq %rsi, ER_RSI(%rsp)
	movq %rdx, ER_RDX(%rsp)
	movq %rcx, ER_RCX(%rsp)
	movq %rax, ER_RAX(%rsp)
	movq %gs:PDA_KERNELSTACK, %r10
	orl $TST_COMPAT, TI_STATUS(%r10)
	testl $WORK_SYSCALL_ENTRY, TI_FLAGS(%r10)
	jnz ia32_tracesys
	cmpq $IA32_NR_syscalls - 1, %rax
	ja ia32_badsys
ia32_do_call:
	movl %edi, %r8d
	movl %ebp, %r9d
	xchgl %ecx, %esi
	movl %ebx, %edi
	movl %edx, %edx
	call *ia32_syscall_table(, %rax, 8)
	movq %rax, ER_RAX(%rsp)
ia32_leave:
	/* The 64-bit registers a 32-bit program cannot see read 0 after. */
	movq $0, ER_R8(%rsp)
	movq $0, ER_R9(%rsp)
	movq $0, ER_R10(%rsp)
	movq $0, ER_R11(%rsp)
	jmp int_ret_from_sys_call

ia32_badsys:
	movq $0, ER_ORIG_RAX(%rsp)
	movq $-ENOSYS, ER_RAX(%rsp)
	jmp ia32_leave

	/* The tracer sees the six arguments in the rbx..rbp slots and may
	 * change them and the number. */
ia32_tracesys:
	SAVE_CALLEE
	movq $0, ER_R8(%rsp)
	movq $0, ER_R9(%rsp)
	movq $0, ER_R10(%rsp)
	movq $0, ER_R11(%rsp)
	movq $-ENOSYS, ER_RAX(%rsp)
	movq %rsp, %rdi
	call syscall_trace_enter
	movq ER_RCX(%rsp), %rcx
	movq ER_RDX(%rsp), %rdx
	movq ER_RSI(%rsp), %rsi
	movq ER_RDI(%rsp), %rdi
	RESTORE_CALLEE
	cmpq $IA32_NR_syscalls - 1, %rax
	ja int_ret_from_sys_call
	jmp ia32_do_call
	.size ia32_syscall, . - ia32_syscall

	.section .note.GNU-stack, "", @progbits
