/*
 * The 32-bit vDSO: the signal return code and the way into the kernel,
 * in one of three forms (IA32_DOOR: 0 int 0x80, 1 SYSCALL, 2 SYSENTER).
 * Offsets are fixed: signal return at 0x400, real-time signal return at
 * 0x410, the call entry at 0x420 and SYSENTER's return point at 0x430.
 */
#define NR_sigreturn 119
#define NR_rt_sigreturn 173

	/* After SYSCALL: ecx came back as the return address, the stack
	 * segment as the processor left it. */
	.macro enter_kernel
#if IA32_DOOR == 0
	int $0x80
#else
	pushl %ebp
	movl %ecx, %ebp
	syscall
	movl $0x2b, %ecx		/* user data */
	movl %ecx, %ss
	movl %ebp, %ecx
	popl %ebp
#endif
	.endm

	.text
	.globl __kernel_sigreturn, __kernel_rt_sigreturn, __kernel_vsyscall
	.type __kernel_sigreturn, @function
	.balign 16
__kernel_sigreturn:
	popl %eax
	movl $NR_sigreturn, %eax
#if IA32_DOOR == 1
	syscall
#else
	int $0x80
#endif
	.size __kernel_sigreturn, . - __kernel_sigreturn

	.org 0x10
	.type __kernel_rt_sigreturn, @function
__kernel_rt_sigreturn:
	movl $NR_rt_sigreturn, %eax
#if IA32_DOOR == 1
	syscall
#else
	int $0x80
#endif
	.size __kernel_rt_sigreturn, . - __kernel_rt_sigreturn

	.org 0x20
	.type __kernel_vsyscall, @function
__kernel_vsyscall:
#if IA32_DOOR == 2
	/* The kernel returns to 0x430 with ecx and edx lost: they and ebp,
	 * which carries the stack pointer in, wait on the stack. */
	pushl %ecx
	pushl %edx
	pushl %ebp
.Lenter:
	movl %esp, %ebp
	sysenter
	.space 7, 0x90
	jmp .Lenter
	.org 0x30
	popl %ebp
	popl %edx
	popl %ecx
	ret
#else
	enter_kernel
	ret
#endif
	.size __kernel_vsyscall, . - __kernel_vsyscall

	.section .note.GNU-stack, "", @progbits
