/*
 * User-mode code for the "syscall" suite. The suite copies everything
 * between user_blob_start and user_blob_end to a user page and enters one
 * case; the code refers to itself only relative to rip, and to its data
 * page and stacks at the fixed addresses the suite maps. Each case leaves
 * its results in words of the data page and ends with exit(0) unless the
 * case is about how the process dies.
 */
#include <asm/entry_frame.h>

#define DATA 0x600000
#define R(n) (DATA + 8 * (n))
#define ACT (DATA + 0x200)		/* a sigaction record */
#define MASK (DATA + 0x280)
#define ALTREC (DATA + 0x300)		/* a sigaltstack record */
#define SLEEP (DATA + 0x380)		/* 1 ms */
#define LDTBUF (DATA + 0x400)
#define DEFBUF (DATA + 0x500)
#define SEGREC (DATA + 0x600)
#define FARPTR (DATA + 0x700)
#define SAMPLES (DATA + 0x1000)
#define ALT_STACK 0x720000
#define CHILD_STACK_TOP 0x730000

#define SA_SIGINFO 0x4
#define SA_ONSTACK 0x08000000
#define SA_RESTORER 0x04000000
#define SIGILL 4
#define SIGUSR1 10

/* uc offsets: the handler's third argument points at uc_flags. */
#define UC_SS_FLAGS 0x18
#define UC_RIP 0xa8
#define UC_EFLAGS 0xb0
#define UC_CS 0xb8
#define UC_TRAPNO 0xc8
#define UC_SIGMASK 0x128

	.macro sys nr
	movl $\nr, %eax
	syscall
	.endm

	.macro exit0
	xorl %edi, %edi
	sys 60
	.endm

	/* sigaction(sig, handler, flags), restorer always given. */
	.macro handle sig handler flags
	leaq \handler(%rip), %rax
	movq %rax, ACT
	movq $\flags, ACT + 8
	leaq restorer(%rip), %rax
	movq %rax, ACT + 16
	movq $0, ACT + 24
	movl $\sig, %edi
	movl $ACT, %esi
	xorl %edx, %edx
	movl $8, %r10d
	sys 13
	.endm

	.macro raise sig
	sys 39
	movq %rax, %rdi
	movl $\sig, %esi
	sys 62
	.endm

	.section .rodata, "a"
	.balign 16
	.globl user_blob_start
user_blob_start:

restorer:
	sys 15
	ud2

h_count:
	incq R(0)
	ret

	/* 134, 295 and 2^64-1 fail; getppid works; only rax, rcx and r11
	 * may change across a call. */
	.globl ucase_entry
ucase_entry:
	movq $134, %rax
	syscall
	movq %rax, R(0)
	movq $295, %rax
	syscall
	movq %rax, R(1)
	movq $-1, %rax
	syscall
	movq %rax, R(2)
	movq $110, %rax
	syscall
	movq %rax, R(3)
	movabs $0x0101010101010101, %rbx
	movabs $0x0202020202020202, %rbp
	movabs $0x0303030303030303, %rdx
	movabs $0x0404040404040404, %rsi
	movabs $0x0505050505050505, %rdi
	movabs $0x0606060606060606, %r8
	movabs $0x0707070707070707, %r9
	movabs $0x0808080808080808, %r10
	movabs $0x0909090909090909, %r12
	movabs $0x0a0a0a0a0a0a0a0a, %r13
	movabs $0x0b0b0b0b0b0b0b0b, %r14
	movabs $0x0c0c0c0c0c0c0c0c, %r15
	movq $110, %rax
	syscall
	movq %rbx, R(4)
	movq %rbp, R(5)
	movq %rdx, R(6)
	movq %rsi, R(7)
	movq %rdi, R(8)
	movq %r8, R(9)
	movq %r9, R(10)
	movq %r10, R(11)
	movq %r12, R(12)
	movq %r13, R(13)
	movq %r14, R(14)
	movq %r15, R(15)
	movq %rsp, R(16)
	exit0

	/* SYSCALL from 32-bit code gets -ENOSYS and comes back there. */
	.globl ucase_compat
ucase_compat:
	movl $FARPTR, %esi
	leaq 1f(%rip), %rax
	movl %eax, (%rsi)
	movw $0x23, 4(%rsi)
	leaq 2f(%rip), %rax
	movl %eax, 8(%rsi)
	movw $0x33, 12(%rsi)
	ljmpl *(%rsi)
	.code32
1:	movl $39, %eax
	syscall
	movl %eax, %edi
	ljmpl *8(%esi)
	.code64
2:	movslq %edi, %rdi
	movq %rdi, R(0)
	exit0

	.globl ucase_int80
ucase_int80:
	int $0x80
	exit0

	/* NT set by the program survives in its flags, and the kernel's
	 * own return does not trip over it. */
	.globl ucase_nt
ucase_nt:
	handle SIGUSR1, h_count, SA_RESTORER
	pushfq
	orq $0x4000, (%rsp)
	popfq
	raise SIGUSR1
	movq %rax, R(1)
	pushfq
	popq %rax
	movq %rax, R(2)
	pushfq
	andq $~0x4000, (%rsp)
	popfq
	exit0

	/* clone with CLONE_SETTLS: the child's FS base is r8. */
	.globl ucase_settls
ucase_settls:
	movl $0x80111, %edi		/* CLONE_VM | CLONE_SETTLS | SIGCHLD */
	movl $CHILD_STACK_TOP, %esi
	xorl %edx, %edx
	xorl %r10d, %r10d
	movl $0x12345000, %r8d
	sys 56
	testq %rax, %rax
	jz 1f
	movq %rax, R(1)
	movq $-1, %rdi
	xorl %esi, %esi
	xorl %edx, %edx
	xorl %r10d, %r10d
	sys 61
	movq %rax, R(2)
	movl $0x1003, %edi
	movl $R(3), %esi
	sys 158
	exit0
1:	movl $0x1003, %edi
	movl $R(0), %esi
	sys 158
	exit0

	/* An SA_SIGINFO handler for a ud2 reads its frame and skips it. */
	.globl ucase_siginfo
ucase_siginfo:
	handle SIGILL, h_siginfo, SA_SIGINFO | SA_RESTORER
	movq $0x800, MASK		/* SIGUSR2 */
	xorl %edi, %edi			/* SIG_BLOCK */
	movl $MASK, %esi
	xorl %edx, %edx
	movl $8, %r10d
	sys 14
	leaq 1f(%rip), %rax
	movq %rax, R(5)
1:	ud2
	movq $1, R(6)
	exit0
h_siginfo:
	movq %rdi, R(0)
	movslq 8(%rsi), %rax
	movq %rax, R(1)
	movq 16(%rsi), %rax
	movq %rax, R(2)
	movq UC_RIP(%rdx), %rax
	movq %rax, R(3)
	movq UC_SIGMASK(%rdx), %rax
	movq %rax, R(4)
	movq UC_TRAPNO(%rdx), %rax
	movq %rax, R(7)
	movq %rsi, %rax
	subq %rdx, %rax
	movq %rax, R(8)
	movq %rsp, R(9)
	addq $2, UC_RIP(%rdx)
	ret

	/* xmm0 as the program left it, whatever the handler did. */
	.globl ucase_xmm
ucase_xmm:
	handle SIGUSR1, h_clobber, SA_RESTORER
	movabs $0x1122334455667788, %rax
	movq %rax, %xmm0
	raise SIGUSR1
	movq %xmm0, %rax
	movq %rax, R(0)
	exit0
h_clobber:
	movl $0xdead, %eax
	movq %rax, %xmm0
	movq %xmm0, R(1)
	ret

	/* A handler without a way back: the delivery itself kills. */
	.globl ucase_norestorer
ucase_norestorer:
	leaq h_count(%rip), %rax
	movq %rax, ACT
	movq $0, ACT + 8
	movq $0, ACT + 16
	movq $0, ACT + 24
	movl $SIGUSR1, %edi
	movl $ACT, %esi
	xorl %edx, %edx
	movl $8, %r10d
	sys 13
	raise SIGUSR1
	exit0

	/* sigreturn to kernel code: the return itself faults. */
	.globl ucase_kernel_cs
ucase_kernel_cs:
	handle SIGUSR1, h_cs, SA_RESTORER
	raise SIGUSR1
	exit0
h_cs:
	movw $0x10, UC_CS(%rdx)
	ret

	/* IOPL 3 and IF clear in a frame are not taken back. */
	.globl ucase_flags
ucase_flags:
	handle SIGUSR1, h_flags, SA_RESTORER
	raise SIGUSR1
	pushfq
	popq %rax
	movq %rax, R(0)
	exit0
h_flags:
	orq $0x3000, UC_EFLAGS(%rdx)
	andq $~0x200, UC_EFLAGS(%rdx)
	ret

	/* sigreturn with no frame under the stack pointer. */
	.globl ucase_bad_frame
ucase_bad_frame:
	movl $0x10000, %esp
	sys 15
	exit0

	/* The alternate stack: too small, taken by SA_ONSTACK, fixed while
	 * in use. */
	.globl ucase_altstack
ucase_altstack:
	movq $ALT_STACK, ALTREC
	movq $0, ALTREC + 8
	movq $2047, ALTREC + 16
	movl $ALTREC, %edi
	xorl %esi, %esi
	sys 131
	movq %rax, R(0)
	movq $8192, ALTREC + 16
	movl $ALTREC, %edi
	xorl %esi, %esi
	sys 131
	movq %rax, R(1)
	handle SIGUSR1, h_alt, SA_ONSTACK | SA_RESTORER
	raise SIGUSR1
	exit0
h_alt:
	movq %rsp, R(2)
	movslq UC_SS_FLAGS(%rdx), %rax
	movq %rax, R(4)
	movl $ALTREC, %edi
	xorl %esi, %esi
	sys 131
	movq %rax, R(3)
	ret

	.macro sleep1
	movl $SLEEP, %edi
	xorl %esi, %esi
	sys 35
	.endm

	/* FS and GS bases below and above 4 GB, across sleeps. */
	.globl ucase_bases
ucase_bases:
	movq $0, SLEEP
	movq $1000000, SLEEP + 8
	movl $0x1001, %edi
	movl $0x1000, %esi
	sys 158
	movq %rax, R(0)
	sleep1
	movl $0x1004, %edi
	movl $R(1), %esi
	sys 158
	movl $0x1001, %edi
	movabs $0x100000000, %rsi
	sys 158
	movq %rax, R(2)
	sleep1
	movl $0x1004, %edi
	movl $R(3), %esi
	sys 158
	movl $0x1001, %edi
	movabs $0x7ffffffff000, %rsi
	sys 158
	movq %rax, R(4)
	movl $0x1002, %edi
	movl $0x2000, %esi
	sys 158
	movq %rax, R(5)
	sleep1
	movl $0x1003, %edi
	movl $R(6), %esi
	sys 158
	movl $0x1002, %edi
	movabs $0x200000000, %rsi
	sys 158
	sleep1
	movl $0x1003, %edi
	movl $R(7), %esi
	sys 158
	movl $0x1002, %edi
	xorl %esi, %esi
	sys 158
	exit0

	.macro ldt func buf count
	movl $\func, %edi
	movl $\buf, %esi
	movl $\count, %edx
	sys 154
	.endm

	/* modify_ldt, and a segment of its table loaded into GS. */
	.globl ucase_ldt
ucase_ldt:
	ldt 0, LDTBUF, 16
	movq %rax, R(0)
	movl $8191, SEGREC
	movl $0, SEGREC + 4
	movl $0xfff, SEGREC + 8
	movl $1, SEGREC + 12
	ldt 0x11, SEGREC, 16
	movq %rax, R(1)
	movl $8192, SEGREC
	ldt 0x11, SEGREC, 16
	movq %rax, R(2)
	ldt 2, DEFBUF, 200
	movq %rax, R(3)
	movl $0, SEGREC
	movl $(DATA + 0x800), SEGREC + 4
	movl $0xfffff, SEGREC + 8
	movl $0x11, SEGREC + 12		/* 32-bit, limit in pages */
	ldt 0x11, SEGREC, 16
	movq %rax, R(4)
	movl $7, %eax			/* entry 0 of the LDT, level 3 */
	movl %eax, %gs
	sleep1
	movq %gs:0, %rax
	movq %rax, R(5)
	xorl %eax, %eax
	movl %eax, %gs
	ldt 0, (LDTBUF+0x40), 16
	movq %rax, R(6)
	exit0

	/* Port access: the bad arguments, then one port opened and read. */
	.globl ucase_ports
ucase_ports:
	movl $65535, %edi
	movl $2, %esi
	movl $1, %edx
	sys 173
	movq %rax, R(0)
	movl $10, %edi
	xorl %esi, %esi
	movl $1, %edx
	sys 173
	movq %rax, R(1)
	movl $4, %edi
	sys 172
	movq %rax, R(2)
	movl $0x80, %edi
	movl $1, %esi
	movl $1, %edx
	sys 173
	movq %rax, R(3)
	movl $3, %edi
	sys 172
	movq %rax, R(4)
	pushfq
	popq %rax
	movq %rax, R(6)
	xorl %edi, %edi
	sys 172
	inb $0x80, %al
	movq $1, R(5)
	exit0

	/* getppid round trips, in processor cycles. */
	.globl ucase_bench
ucase_bench:
	movl $SAMPLES, %ebx
	movl $512, %r12d
1:	rdtsc
	movl %eax, %r13d
	shlq $32, %rdx
	orq %rdx, %r13
	movl $110, %eax
	syscall
	rdtsc
	shlq $32, %rdx
	orq %rdx, %rax
	subq %r13, %rax
	movq %rax, (%rbx)
	addq $8, %rbx
	decl %r12d
	jnz 1b
	exit0

	.globl user_blob_end
user_blob_end:

/* void ktest_enter_user(struct entry_regs *regs): leaves for user mode by
 * the system call's return road with the frame start_thread filled in. */
	.text
	.globl ktest_enter_user
	.type ktest_enter_user, @function
ktest_enter_user:
	movq %rdi, %rsp
	RESTORE_CALLEE
	jmp int_ret_from_sys_call
	.size ktest_enter_user, . - ktest_enter_user

	.section .note.GNU-stack, "", @progbits
