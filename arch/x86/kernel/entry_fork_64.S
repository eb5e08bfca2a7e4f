/*
 * The first return of every new task, and kernel_thread, which builds the
 * kernel-mode frame a new kernel thread starts from.
 */
#include <asm/ptrace.h>
#include <asm/entry_frame.h>
#include <asm/thread_info.h>
#include <generated/asm-offsets.h>

	.text

/*
 * Entered from the context switch on the new task's stack, which holds
 * the frame copied at fork; rax is the task switched away from.
 */
	.globl ret_from_fork
	.type ret_from_fork, @function
	.balign 16
ret_from_fork:
	pushq kernel_eflags(%rip)
	popfq
	movq %rax, %rdi
	call schedule_tail
	movq %gs:PDA_KERNELSTACK, %rcx
	testl $0x81, TI_flags + THREAD_STACK_OFFSET - THREAD_SIZE(%rcx)
	jnz 2f
1:	RESTORE_CALLEE
	/* Kernel threads and 32-bit tasks leave by IRET; a 64-bit child
	 * takes the SYSRET road with its frame's stack and flags. */
	testb $3, ER_CS(%rsp)
	jz int_ret_from_sys_call
	movq %gs:PDA_KERNELSTACK, %rcx
	btl $TI_IA32, TI_flags + THREAD_STACK_OFFSET - THREAD_SIZE(%rcx)
	jc int_ret_from_sys_call
	movq ER_RSP(%rsp), %rcx
	movq %rcx, %gs:PDA_OLDRSP
	movq ER_EFLAGS(%rsp), %rcx
	movq %rcx, ER_R11(%rsp)
	jmp ret_from_sys_call
	/* A traced child reports its first return. */
2:	movq %rsp, %rdi
	call trace_syscall_exit
	jmp 1b
	.size ret_from_fork, . - ret_from_fork

/* long kernel_thread(int (*fn)(void *), void *arg, unsigned long flags) */
	.globl kernel_thread
	.type kernel_thread, @function
	.balign 16
kernel_thread:
	pushq $0x18			/* ss */
	pushq $0			/* rsp: the child's own frame */
	pushq $0x200			/* eflags: interrupts on */
	pushq $0x10			/* cs */
	leaq child_rip(%rip), %rax
	pushq %rax			/* rip */
	pushq $0			/* orig_rax */
	pushq %rdi
	pushq %rsi
	pushq %rdx
	pushq %rcx
	pushq %rax
	pushq %r8
	pushq %r9
	pushq %r10
	pushq %r11
	pushq %rbx
	pushq %rbp
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	movq %rdx, %rdi
	orq $0x800100, %rdi		/* CLONE_VM | CLONE_UNTRACED */
	movq $-1, %rsi
	movq %rsp, %rdx
	xorl %ecx, %ecx
	xorl %r8d, %r8d
	xorl %r9d, %r9d
	call do_fork
	addq $ER_SIZE, %rsp
	ret
	.size kernel_thread, . - kernel_thread

/* The child: rdi is the routine, rsi its argument. */
	.type child_rip, @function
	.balign 16
child_rip:
	xorl %ebp, %ebp			/* the stack walk ends here */
	movq %rdi, %rax
	movq %rsi, %rdi
	call *%rax
	movq %rax, %rdi
	call do_exit
	ud2
	.size child_rip, . - child_rip

	.section .note.GNU-stack, "", @progbits
