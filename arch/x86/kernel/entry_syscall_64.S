/*
 * The 64-bit system-call entry and its two ways back to user mode.
 *
 * The fast entry saves only what a C call may clobber, plus the number and
 * the return address; the callee-saved registers and the top words of the
 * frame (rcx, cs, eflags, rsp, ss) are written only on the roads that hand
 * the whole frame to C. SYSRET returns only frames whose rip the SYSCALL
 * itself left: every road that may rewrite rip or the flags leaves by IRET.
 */
#include <asm/ptrace.h>
#include <asm/entry_frame.h>
#include <asm/thread_info.h>
#include <quarn/errno.h>
#include <generated/asm-offsets.h>
#include <generated/syscall_sizes.h>

#define USER_CS 0x33
#define USER_DS 0x2b


	/* Completes the frame the fast entry left half-written. */
	.macro FIXUP_TOP_OF_STACK tmp
	movq %gs:PDA_OLDRSP, \tmp
	movq \tmp, ER_RSP(%rsp)
	movq $USER_DS, ER_SS(%rsp)
	movq $USER_CS, ER_CS(%rsp)
	movq $-1, ER_RCX(%rsp)
	movq ER_R11(%rsp), \tmp
	movq \tmp, ER_EFLAGS(%rsp)
	.endm

	/* Takes back what C may have changed for the SYSRET road. */
	.macro RESTORE_TOP_OF_STACK tmp
	movq ER_RSP(%rsp), \tmp
	movq \tmp, %gs:PDA_OLDRSP
	movq ER_EFLAGS(%rsp), \tmp
	movq \tmp, ER_R11(%rsp)
	.endm

	.text

/*
 * SYSCALL: number in rax, arguments in rdi, rsi, rdx, r10, r8, r9, return
 * address in rcx, user flags in r11; interrupts, TF, DF, NT and IOPL were
 * cleared by the flag mask.
 */
	.globl system_call
	.type system_call, @function
	.balign 16
system_call:
	swapgs
	movq %rsp, %gs:PDA_OLDRSP
	movq %gs:PDA_KERNELSTACK, %rsp
	sti
	subq $ER_RIP, %rsp
	movq %r11, ER_R11(%rsp)
	movq %r10, ER_R10(%rsp)
	movq %r9, ER_R9(%rsp)
	movq %r8, ER_R8(%rsp)
	movq %rax, ER_RAX(%rsp)
	movq %rdx, ER_RDX(%rsp)
	movq %rsi, ER_RSI(%rsp)
	movq %rdi, ER_RDI(%rsp)
	movq %rax, ER_ORIG_RAX(%rsp)
	movq %rcx, ER_RIP(%rsp)
	movq %gs:PDA_KERNELSTACK, %rcx
	testl $WORK_SYSCALL_ENTRY, TI_FLAGS(%rcx)
	jnz tracesys
	cmpq $NR_syscalls - 1, %rax
	ja badsys
	movq %r10, %rcx
	call *sys_call_table(, %rax, 8)
	movq %rax, ER_RAX(%rsp)

	/* The SYSRET check, with interrupts off until the return. */
	.globl ret_from_sys_call
ret_from_sys_call:
	cli
	movq %gs:PDA_KERNELSTACK, %rcx
	movl TI_FLAGS(%rcx), %edx
	andl $WORK_SYSCALL_EXIT, %edx
	jnz sysret_careful
	movq ER_RIP(%rsp), %rcx
	movq ER_R11(%rsp), %r11
	movq ER_R10(%rsp), %r10
	movq ER_R9(%rsp), %r9
	movq ER_R8(%rsp), %r8
	movq ER_RAX(%rsp), %rax
	movq ER_RDX(%rsp), %rdx
	movq ER_RSI(%rsp), %rsi
	movq ER_RDI(%rsp), %rdi
	movq %gs:PDA_OLDRSP, %rsp
	swapgs
	sysretq

sysret_careful:
	btl $TI_NEED_RESCHED, %edx
	jnc sysret_signal
	sti
	call schedule
	jmp ret_from_sys_call

	/* Signals and the like may rewrite the frame: whole frame, then IRET. */
sysret_signal:
	sti
	SAVE_CALLEE
	FIXUP_TOP_OF_STACK %rcx
	movq %rsp, %rdi
	xorl %esi, %esi
	call do_notify_resume
	RESTORE_CALLEE
	movl $WORK_USER_RETURN, %edi
	cli
	jmp int_with_check

badsys:
	movq $-ENOSYS, ER_RAX(%rsp)
	jmp ret_from_sys_call

	/* A tracer may look at and change the whole frame, the number too. */
tracesys:
	SAVE_CALLEE
	movq $-ENOSYS, ER_RAX(%rsp)
	FIXUP_TOP_OF_STACK %rdi
	movq %rsp, %rdi
	call trace_syscall_entry
	RESTORE_CALLEE
	movq ER_RDI(%rsp), %rdi
	movq ER_RSI(%rsp), %rsi
	movq ER_RDX(%rsp), %rdx
	movq ER_R10(%rsp), %rcx
	movq ER_R8(%rsp), %r8
	movq ER_R9(%rsp), %r9
	cmpq $NR_syscalls - 1, %rax
	ja int_ret_from_sys_call
	call *sys_call_table(, %rax, 8)
	movq %rax, ER_RAX(%rsp)
	/* fall through to the IRET road */

/*
 * The IRET road: the way back for whole frames, also of the kernel-mode
 * frames of kernel threads. Callee-saved registers are live, not taken
 * from the frame.
 */
	.globl int_ret_from_sys_call
int_ret_from_sys_call:
	cli
	testl $3, ER_CS(%rsp)
	jz int_restore_args
	movl $WORK_SYSCALL_EXIT, %edi
	/* edi: the working mask */
int_with_check:
	movq %gs:PDA_KERNELSTACK, %rcx
	movl TI_FLAGS(%rcx), %edx
	andl %edi, %edx
	jnz int_careful
	andl $~TST_COMPAT, TI_STATUS(%rcx)
	swapgs
int_restore_args:
	RESTORE_ARGS
	jmp irq_return

int_careful:
	btl $TI_NEED_RESCHED, %edx
	jnc int_very_careful
	sti
	pushq %rdi
	call schedule
	popq %rdi
	cli
	jmp int_with_check

int_very_careful:
	sti
	SAVE_CALLEE
	testl $WORK_TRACE_LEAVE, %edx
	jz int_signal
	movl %edi, %ebx
	movq %rsp, %rdi
	call trace_syscall_exit
	andl $~WORK_TRACE_CLEAR, %ebx
	movl %ebx, %edi
	jmp int_restore_rest
int_signal:
	testl $WORK_NOTIFY, %edx
	jz 1f
	movq %rsp, %rdi
	xorl %esi, %esi
	call do_notify_resume
1:	movl $WORK_USER_RETURN, %edi
int_restore_rest:
	RESTORE_CALLEE
	cli
	jmp int_with_check
	.size system_call, . - system_call

/*
 * The calls that need the whole frame. Each stub passes the frame in the
 * argument register its handler expects it in; the common part completes
 * the frame and gives back what the handler changed to the SYSRET road.
 */
	PTREGSCALL stub_clone, sys_clone, %r8, ptregscall_common
	PTREGSCALL stub_fork, sys_fork, %rdi, ptregscall_common
	PTREGSCALL stub_vfork, sys_vfork, %rdi, ptregscall_common
	PTREGSCALL stub_sigaltstack, sys_sigaltstack, %rdx, ptregscall_common
	PTREGSCALL stub_iopl, sys_iopl, %rsi, ptregscall_common

	.balign 16
ptregscall_common:
	popq %r11
	SAVE_CALLEE
	movq %r11, %r15
	FIXUP_TOP_OF_STACK %r11
	call *%rax
	RESTORE_TOP_OF_STACK %r11
	movq %r15, %r11
	RESTORE_CALLEE
	pushq %r11
	ret

	.globl stub_execve
	.type stub_execve, @function
	.balign 16
stub_execve:
	addq $8, %rsp
	SAVE_CALLEE
	FIXUP_TOP_OF_STACK %r11
	movq %rsp, %rcx
	call sys_execve
	movq %rax, ER_RAX(%rsp)
	RESTORE_CALLEE
	jmp int_ret_from_sys_call
	.size stub_execve, . - stub_execve

	.globl stub_rt_sigreturn
	.type stub_rt_sigreturn, @function
	.balign 16
stub_rt_sigreturn:
	addq $8, %rsp
	SAVE_CALLEE
	FIXUP_TOP_OF_STACK %r11
	movq %rsp, %rdi
	call sys_rt_sigreturn
	movq %rax, ER_RAX(%rsp)
	RESTORE_CALLEE
	jmp int_ret_from_sys_call
	.size stub_rt_sigreturn, . - stub_rt_sigreturn

/*
 * long exec_from_kernel(const char *path, const char *const argv[],
 *			 const char *const envp[])
 * long exec_from_kernel_by(path, argv, envp, exec)
 * Runs a program from a kernel thread: on success the frame built here
 * describes the new program and the IRET road enters it. The second form
 * runs it through the exec given (the 32-bit one, with its vectors).
 */
	.globl exec_from_kernel
	.type exec_from_kernel, @function
	.balign 16
exec_from_kernel:
	leaq sys_execve(%rip), %rcx
	.globl exec_from_kernel_by
exec_from_kernel_by:
	pushq $0x18			/* ss */
	pushq $0			/* rsp */
	pushq $0x200			/* eflags */
	pushq $0x10			/* cs */
	pushq $0			/* rip */
	pushq $0			/* orig_rax */
	subq $ER_ORIG_RAX, %rsp
	SAVE_REST_AFTER_RAX
	movq %rax, ER_RAX(%rsp)
	movq %rcx, %rax
	movq %rsp, %rcx
	call *%rax
	movq %rax, ER_RAX(%rsp)
	testq %rax, %rax
	jz int_ret_from_sys_call
	addq $ER_SIZE, %rsp
	ret
	.size exec_from_kernel, . - exec_from_kernel

	.section .note.GNU-stack, "", @progbits
