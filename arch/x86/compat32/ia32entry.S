/*
 * The three doors of 32-bit calls: int 0x80 (64-bit code may knock too),
 * SYSENTER (Intel processors) and SYSCALL from compatibility mode (AMD
 * ones). Each builds the same frame, cuts the number and the six i386
 * arguments to 32 bits so that no upper half reaches a handler, and calls
 * slot n of ia32_syscall_table. The fast doors leave by SYSEXIT or SYSRET
 * only when no work is pending and the frame is theirs; everything else,
 * the frame-taking calls among it, leaves by the IRET road.
 */
#include <asm/ia32.h>
#include <asm/entry_frame.h>
#include <asm/thread_info.h>
#include <quarn/errno.h>
#include <quarn/extable.h>
#include <generated/asm-offsets.h>

#define IA32_USER_CS 0x23
#define IA32_USER_DS 0x2b
#define EFLAGS_IF 0x200
#define TI_SYSENTER_RETURN(reg) TI_sysenter_return + THREAD_STACK_OFFSET - THREAD_SIZE(reg)

	/* i386 registers to handler arguments: ebx, ecx, edx, esi, edi and
	 * the sixth (ebp, or already in r9d). */
	.macro IA32_ARGS sixth_from_ebp
	movl %edi, %r8d
	.if \sixth_from_ebp
	movl %ebp, %r9d
	.endif
	xchgl %ecx, %esi
	movl %ebx, %edi
	movl %edx, %edx
	.endm

	/* The argument registers as the frame holds them, after a tracer. */
	.macro IA32_RELOAD_ARGS
	movq ER_RCX(%rsp), %rcx
	movq ER_RDX(%rsp), %rdx
	movq ER_RSI(%rsp), %rsi
	movq ER_RDI(%rsp), %rdi
	.endm

	/* The frame below orig_rax: the registers a C call may clobber. */
	.macro IA32_SAVE_ARGS
	cld
	subq $ER_ORIG_RAX, %rsp
	movq %rdi, ER_RDI(%rsp)
	movq %rsi, ER_RSI(%rsp)
	movq %rdx, ER_RDX(%rsp)
	movq %rcx, ER_RCX(%rsp)
	movq %rax, ER_RAX(%rsp)
	.endm

	/* The fast doors' call, sixth argument in r9d: pending work after
	 * it sends the call down the IRET road, else it falls through with
	 * interrupts off. */
	.macro IA32_FAST_CALL
	cmpq $IA32_NR_syscalls - 1, %rax
	ja ia32_badsys
	IA32_ARGS 0
	call *ia32_syscall_table(, %rax, 8)
	movq %rax, ER_RAX(%rsp)
	movq %gs:PDA_KERNELSTACK, %r10
	cli
	testl $WORK_SYSCALL_EXIT, TI_FLAGS(%r10)
	jnz ia32_leave
	andl $~TST_COMPAT, TI_STATUS(%r10)
	.endm

	/* The tracer's look at the frame (callee-saved registers in it):
	 * the number to use comes back in rax, the arguments from the
	 * frame. */
	.macro IA32_TRACE_ENTER
	movq $-ENOSYS, ER_RAX(%rsp)
	movq %rsp, %rdi
	call trace_syscall_entry
	IA32_RELOAD_ARGS
	RESTORE_CALLEE
	.endm

	.macro CLEAR_R8_R11
	movq $0, ER_R8(%rsp)
	movq $0, ER_R9(%rsp)
	movq $0, ER_R10(%rsp)
	movq $0, ER_R11(%rsp)
	.endm

	.text
	.globl ia32_syscall
	.type ia32_syscall, @function
	.balign 16
ia32_syscall:
	swapgs
	sti
	movl %eax, %eax
	pushq %rax			/* orig_rax */
	IA32_SAVE_ARGS
	movq %gs:PDA_KERNELSTACK, %r10
	orl $TST_COMPAT, TI_STATUS(%r10)
	testl $WORK_SYSCALL_ENTRY, TI_FLAGS(%r10)
	jnz ia32_tracesys
	cmpq $IA32_NR_syscalls - 1, %rax
	ja ia32_badsys
ia32_do_call:
	IA32_ARGS 1
	call *ia32_syscall_table(, %rax, 8)
	movq %rax, ER_RAX(%rsp)
	/* The 64-bit registers a 32-bit program cannot see read 0 after. */
ia32_leave:
	CLEAR_R8_R11
	jmp int_ret_from_sys_call

ia32_badsys:
	movq $0, ER_ORIG_RAX(%rsp)
	movq $-ENOSYS, ER_RAX(%rsp)
	jmp ia32_leave

	/* The sixth argument could not be read: the handler never runs. */
ia32_badarg:
	movq $0, ER_ORIG_RAX(%rsp)
	movq $-EFAULT, ER_RAX(%rsp)
	jmp ia32_leave

	/* The tracer sees the six arguments in the rbx..rbp slots and may
	 * change them and the number. */
ia32_tracesys:
	SAVE_CALLEE
	CLEAR_R8_R11
	IA32_TRACE_ENTER
	cmpq $IA32_NR_syscalls - 1, %rax
	ja int_ret_from_sys_call
	jmp ia32_do_call
	.size ia32_syscall, . - ia32_syscall

/*
 * SYSENTER: the processor loaded only the kernel code selector and a
 * zero stack pointer, with interrupts off. The vDSO pushed ecx, edx and
 * ebp and passes its stack pointer in ebp; the way back is its return
 * point, recorded for the thread when the vDSO was mapped.
 */
	.globl ia32_sysenter_target
	.type ia32_sysenter_target, @function
	.balign 16
ia32_sysenter_target:
	swapgs
	movq %gs:PDA_KERNELSTACK, %rsp
	addq $THREAD_STACK_OFFSET, %rsp
	sti
	movl %ebp, %ebp
	pushq $IA32_USER_DS		/* ss */
	pushq %rbp			/* rsp */
	pushfq				/* eflags */
	movq %gs:PDA_KERNELSTACK, %r10
	movl TI_SYSENTER_RETURN(%r10), %r10d
	pushq $IA32_USER_CS		/* cs */
	pushq %r10			/* rip */
	movl %eax, %eax
	pushq %rax			/* orig_rax */
	IA32_SAVE_ARGS
	CLEAR_R8_R11
	movq %gs:PDA_KERNELSTACK, %r10
	orl $TST_COMPAT, TI_STATUS(%r10)
	/* The zero-extended ebp is a user address: the fixup covers it. */
1:	movl (%rbp), %r9d
	_ASM_EXTABLE(1b, ia32_badarg)
	testl $WORK_SYSCALL_ENTRY, TI_FLAGS(%r10)
	jnz sysenter_tracesys
sysenter_do_call:
	IA32_FAST_CALL
	/* popfq must not open interrupts before swapgs. */
	andl $~EFLAGS_IF, ER_EFLAGS(%rsp)
	movq ER_RSI(%rsp), %rsi
	movq ER_RDI(%rsp), %rdi
	movq ER_RIP(%rsp), %rdx
	movq ER_RSP(%rsp), %rcx
	xorl %r8d, %r8d
	xorl %r9d, %r9d
	xorl %r10d, %r10d
	xorl %r11d, %r11d
	addq $ER_EFLAGS, %rsp
	popfq
	swapgs
	sti				/* takes effect after sysexit */
	sysexitl

sysenter_tracesys:
	SAVE_CALLEE
	IA32_TRACE_ENTER
	cmpq $IA32_NR_syscalls - 1, %rax
	ja int_ret_from_sys_call
	movl %ebp, %ebp
2:	movl (%rbp), %r9d
	_ASM_EXTABLE(2b, ia32_badarg)
	jmp sysenter_do_call
	.size ia32_sysenter_target, . - ia32_sysenter_target

/*
 * SYSCALL from compatibility mode: the return address is in ecx, so the
 * second argument comes in ebp and the sixth on the user stack. The user
 * stack pointer and the flags (r11) are still the caller's.
 */
	.globl ia32_cstar_target
	.type ia32_cstar_target, @function
	.balign 16
ia32_cstar_target:
	swapgs
	movl %esp, %r8d
	movq %gs:PDA_KERNELSTACK, %rsp
	sti
	subq $ER_RIP, %rsp
	movl %eax, %eax
	movq %rax, ER_ORIG_RAX(%rsp)
	movq %rax, ER_RAX(%rsp)
	movq %rdi, ER_RDI(%rsp)
	movq %rsi, ER_RSI(%rsp)
	movq %rdx, ER_RDX(%rsp)
	movq %rbp, ER_RCX(%rsp)		/* the second argument */
	movl %ecx, %ecx
	movq %rcx, ER_RIP(%rsp)
	movq $IA32_USER_CS, ER_CS(%rsp)
	movq %r11, ER_EFLAGS(%rsp)
	movq %r8, ER_RSP(%rsp)
	movq $IA32_USER_DS, ER_SS(%rsp)
	CLEAR_R8_R11
	movl %ebp, %ecx
	movq %gs:PDA_KERNELSTACK, %r10
	orl $TST_COMPAT, TI_STATUS(%r10)
3:	movl (%r8), %r9d
	_ASM_EXTABLE(3b, ia32_badarg)
	testl $WORK_SYSCALL_ENTRY, TI_FLAGS(%r10)
	jnz cstar_tracesys
cstar_do_call:
	IA32_FAST_CALL
	movq ER_RDX(%rsp), %rdx
	movq ER_RSI(%rsp), %rsi
	movq ER_RDI(%rsp), %rdi
	movl ER_RIP(%rsp), %ecx
	movl ER_EFLAGS(%rsp), %r11d
	xorl %r8d, %r8d
	xorl %r9d, %r9d
	xorl %r10d, %r10d
	movl ER_RSP(%rsp), %esp
	swapgs
	sysretl

	/* The tracer finds the sixth argument in the rbp slot, as with the
	 * other doors; the user's ebp waits in the r9 slot meanwhile. */
cstar_tracesys:
	xchgl %r9d, %ebp
	SAVE_CALLEE
	movq %r9, ER_R9(%rsp)
	IA32_TRACE_ENTER
	movl %ebp, %r9d
	movq ER_R9(%rsp), %rbp
	movq $0, ER_R9(%rsp)
	cmpq $IA32_NR_syscalls - 1, %rax
	ja int_ret_from_sys_call
	jmp cstar_do_call
	.size ia32_cstar_target, . - ia32_cstar_target

/*
 * The calls that take the whole frame. The door called the stub: the
 * return address goes, the callee-saved registers join the frame, and the
 * way out is the IRET road, as the handler may have rewritten the frame.
 */
	PTREGSCALL stub32_fork, sys_fork, %rdi, ia32_ptregs_stub
	PTREGSCALL stub32_vfork, sys_vfork, %rdi, ia32_ptregs_stub
	PTREGSCALL stub32_clone, sys32_clone, %rdx, ia32_ptregs_stub
	PTREGSCALL stub32_execve, sys32_execve, %rcx, ia32_ptregs_stub
	PTREGSCALL stub32_iopl, sys_iopl, %rsi, ia32_ptregs_stub

	.globl ia32_ptregs_stub
	.type ia32_ptregs_stub, @function
	.balign 16
ia32_ptregs_stub:
	popq %r11
	SAVE_CALLEE
	call *%rax
	RESTORE_CALLEE
	movq %rax, ER_RAX(%rsp)
	jmp ia32_leave
	.size ia32_ptregs_stub, . - ia32_ptregs_stub

	.section .note.GNU-stack, "", @progbits
