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

	/* Into 32-bit code at code32 by the far pointer at FARPTR (esi);
	 * the one after it leads back to 64-bit code at code64. The stack
	 * pointer waits in r12. */
	.macro enter_compat code32 code64
	movl $FARPTR, %esi
	leaq \code32(%rip), %rax
	movl %eax, (%rsi)
	movw $0x23, 4(%rsi)
	leaq \code64(%rip), %rax
	movl %eax, 8(%rsi)
	movw $0x33, 12(%rsi)
	movq %rsp, %r12
	ljmpl *(%rsi)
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

	/* A handler's siginfo: signal, code and address into R(0..2). */
	.macro info_head
	movq %rdi, R(0)
	movslq 8(%rsi), %rax
	movq %rax, R(1)
	movq 16(%rsi), %rax
	movq %rax, R(2)
	.endm

	/* rt_sigprocmask(how, MASK, none). */
	.macro procmask how
	movl $\how, %edi
	movl $MASK, %esi
	xorl %edx, %edx
	movl $8, %r10d
	sys 14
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
	.set n, 0
	.irp nr, 134, 295, -1, 110
	movq $\nr, %rax
	syscall
	movq %rax, R(n)
	.set n, n + 1
	.endr
	/* rbx, rbp, rdx, rsi, rdi, r8, r9, r10, r12 to r15 get 0x0101...
	 * times their place in this list, and go to R(4) onwards. */
	.set n, 1
	.irp reg, rbx, rbp, rdx, rsi, rdi, r8, r9, r10, r12, r13, r14, r15
	movabs $0x0101010101010101 * n, %\reg
	.set n, n + 1
	.endr
	movq $110, %rax
	syscall
	.set n, 4
	.irp reg, rbx, rbp, rdx, rsi, rdi, r8, r9, r10, r12, r13, r14, r15
	movq %\reg, R(n)
	.set n, n + 1
	.endr
	movq %rsp, R(16)
	exit0

	/* SYSCALL from 32-bit code runs the 32-bit table and comes back
	 * there; the sixth argument is the word at the user stack pointer,
	 * and a stack on no page fails the call before its handler. Each
	 * stack pointer after a call goes from word 8 up. */
	.globl ucase_compat
ucase_compat:
	enter_compat 1f, 2f
	.code32
1:	movl $DATA + 0x7f0, %esp
	movl $20, %eax			/* getpid */
	syscall
	movl %eax, %edi
	movl %esp, DATA + 0x40
	movl $333, %eax
	syscall
	movl %eax, %ebp
	movl %esp, DATA + 0x48
	movl $0x10, %esp
	movl $20, %eax
	syscall
	movl %eax, %ebx
	movl %esp, DATA + 0x50
	ljmpl *8(%esi)
	.code64
2:	movq %r12, %rsp
	movslq %edi, %rdi
	movq %rdi, R(0)
	movslq %ebp, %rbp
	movq %rbp, R(1)
	movslq %ebx, %rbx
	movq %rbx, R(2)
	exit0

	/* SYSENTER from 32-bit code: the stack in ebp, whose word is the
	 * sixth argument; the way back is the thread's recorded return
	 * point, ucase_sysenter_back, for each of the three calls (ebx
	 * counts them). A stack on no page fails the call. */
	.globl ucase_sysenter, ucase_sysenter_back
ucase_sysenter:
	enter_compat 1f, 2f
	.code32
1:	xorl %ebx, %ebx
	movl $DATA + 0x7f0, %ebp
	movl $20, %eax			/* getpid */
	sysenter
ucase_sysenter_back:
	movl %eax, DATA(, %ebx, 8)
	movl %esp, DATA + 0x40(, %ebx, 8)
	incl %ebx
	cmpl $1, %ebx
	je 3f
	cmpl $2, %ebx
	je 4f
	ljmpl *8(%esi)
3:	movl $DATA + 0x7f0, %ebp
	movl $333, %eax
	sysenter
4:	movl $0x10, %ebp
	movl $20, %eax
	sysenter
	.code64
2:	movq %r12, %rsp
	exit0

	/* int 0x80 from 64-bit code runs the 32-bit table: number and
	 * arguments cut to 32 bits, r8-r11 read 0 after. */
	.globl ucase_int80
ucase_int80:
	movq $-1, %r8
	movq $-1, %r9
	movq $-1, %r10
	movq $-1, %r11
	movabsq $0x100000014, %rax	/* getpid */
	int $0x80
	movq %rax, R(0)
	.set n, 1
	.irp reg, r8, r9, r10, r11
	movq %\reg, R(n)
	.set n, n + 1
	.endr
	sys 39
	movq %rax, R(5)
	movl $333, %eax
	int $0x80
	movq %rax, R(6)
	movabsq $0x100000000 + DEFBUF, %rbx
	movabsq $0x100000000 + 64, %rcx
	movl $183, %eax			/* getcwd */
	int $0x80
	movq %rax, R(7)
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
	procmask 0			/* SIG_BLOCK */
	leaq 1f(%rip), %rax
	movq %rax, R(5)
1:	ud2
	movq $1, R(6)
	exit0
h_siginfo:
	info_head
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

	/* A handler, but no stack to put its frame on. */
	.globl ucase_no_stack
ucase_no_stack:
	handle SIGUSR1, h_count, SA_RESTORER
	sys 39
	movq %rax, %rdi
	movl $0x10000, %esp
	movl $SIGUSR1, %esi
	sys 62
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

	/* arch_prctl set code, base into R(set_slot); after a sleep, get
	 * code into R(get_slot). */
	.macro base_round set get base set_slot get_slot
	movl $\set, %edi
	movabs $\base, %rsi
	sys 158
	movq %rax, R(\set_slot)
	sleep1
	movl $\get, %edi
	movl $R(\get_slot), %esi
	sys 158
	.endm

	/* FS and GS bases below and above 4 GB, across sleeps. */
	.globl ucase_bases
ucase_bases:
	movq $0, SLEEP
	movq $1000000, SLEEP + 8
	base_round 0x1001, 0x1004, 0x1000, 0, 1
	base_round 0x1001, 0x1004, 0x100000000, 2, 3
	movl $0x1001, %edi
	movabs $0x7ffffffff000, %rsi
	sys 158
	movq %rax, R(4)
	base_round 0x1002, 0x1003, 0x2000, 5, 6
	base_round 0x1002, 0x1003, 0x200000000, 8, 7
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
	/* A forked child has a copy of the table, loaded with its space. */
	sys 57
	testq %rax, %rax
	jnz 1f
	/* Its memory is its own: it reports in its exit code, the bytes
	 * read from its table plus 0x40 when GS found the marker. */
	ldt 0, (LDTBUF+0x80), 16
	movq %rax, %rbx
	movl $7, %eax
	movl %eax, %gs
	movq %gs:0, %rax
	movabs $0xfeedfacecafe0001, %rcx
	cmpq %rcx, %rax
	jne 2f
	orq $0x40, %rbx
2:	movq %rbx, %rdi
	sys 60
1:	movq %rax, %rdi
	movl $R(7), %esi
	xorl %edx, %edx
	xorl %r10d, %r10d
	sys 61
	movq %rax, R(9)
	ldt 0, (LDTBUF+0x40), 16
	movq %rax, R(6)
	exit0

	/* Port access: the bad arguments, then one port opened and read. */
	.globl ucase_ports
ucase_ports:
	.macro ioperm from num slot
	movl $\from, %edi
	movl $\num, %esi
	movl $1, %edx
	sys 173
	movq %rax, R(\slot)
	.endm
	.macro iopl level slot
	movl $\level, %edi
	sys 172
	movq %rax, R(\slot)
	.endm
	ioperm 65535, 2, 0
	ioperm 10, 0, 1
	iopl 4, 2
	ioperm 0x80, 1, 3
	iopl 3, 4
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
	movl R(31), %r12d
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

	/* A breakpoint from user mode comes back as SIGTRAP after it. */
	.globl ucase_int3
ucase_int3:
	handle 5, h_count, SA_RESTORER
	int3
	movq $1, R(1)
	exit0

	/* A sleep cut short by a handler, and one that a stop and a
	 * continue leave whole: it resumes through the restart call. */
	.globl ucase_restart
ucase_restart:
	handle SIGUSR1, h_count, SA_RESTORER
	movl $0x80111 & ~0x80000, %edi	/* CLONE_VM | SIGCHLD */
	movl $CHILD_STACK_TOP, %esi
	xorl %edx, %edx
	xorl %r10d, %r10d
	sys 56
	testq %rax, %rax
	jz 2f
	movq %rax, %r12			/* the sleeper */
	movq $0, SLEEP
	movq $50000000, SLEEP + 8	/* 50 ms */
	.irp sig, 10, 19, 18		/* SIGUSR1, SIGSTOP, SIGCONT */
	movl $SLEEP, %edi
	xorl %esi, %esi
	sys 35
	movq %r12, %rdi
	movl $\sig, %esi
	sys 62
	.endr
	movq %r12, %rdi
	xorl %esi, %esi
	xorl %edx, %edx
	xorl %r10d, %r10d
	sys 61
	movq %rax, R(3)
	exit0
2:	movq $0, SLEEP + 0x10
	movq $200000000, SLEEP + 0x18	/* 200 ms */
	movl $(SLEEP+0x10), %edi
	xorl %esi, %esi
	sys 35
	movq %rax, R(1)
	rdtsc
	movl %eax, %ebx
	shlq $32, %rdx
	orq %rdx, %rbx
	movl $(SLEEP+0x10), %edi
	xorl %esi, %esi
	sys 35
	movq %rax, R(2)
	rdtsc
	shlq $32, %rdx
	orq %rdx, %rax
	subq %rbx, %rax
	movq %rax, R(4)
	exit0

	/* Blocked, SIGUSR1 five times arrives once; SIGRTMIN five times
	 * arrives five times, in order, each with its value. */
#define SIGRTMIN 34
#define INFO (DATA + 0x900)
	.globl ucase_queue
ucase_queue:
	handle SIGUSR1, h_count, SA_RESTORER
	handle SIGRTMIN, h_rt, SA_SIGINFO | SA_RESTORER
	movabs $(1 << 9) | (1 << 33), %rax
	movq %rax, MASK
	procmask 0			/* SIG_BLOCK */
	sys 39
	movq %rax, %r12
	xorl %r13d, %r13d
1:	movq %r12, %rdi
	movl $SIGUSR1, %esi
	sys 62
	movl $SIGRTMIN, INFO
	movl $0, INFO + 4
	movl $-1, INFO + 8		/* SI_QUEUE */
	movl %r12d, INFO + 16
	movl $0, INFO + 20
	leaq 100(%r13), %rax
	movq %rax, INFO + 24		/* the value */
	movq %r12, %rdi
	movl $SIGRTMIN, %esi
	movl $INFO, %edx
	sys 129
	orq %rax, R(7)
	incl %r13d
	cmpl $5, %r13d
	jne 1b
	procmask 1			/* SIG_UNBLOCK */
	exit0
h_rt:
	movq R(1), %rax
	movq 24(%rsi), %rcx
	movq %rcx, R(2)(, %rax, 8)
	incq R(1)
	ret

	/* A divide error: SIGFPE at the idiv, to a handler or to the end. */
	.globl ucase_divide_handled
ucase_divide_handled:
	handle 8, h_fpe, SA_SIGINFO | SA_RESTORER
	.globl ucase_divide
ucase_divide:
	leaq 1f(%rip), %rax
	movq %rax, R(5)
	movl $1, %eax
	cltd
	xorl %ecx, %ecx
1:	idivl %ecx
	movq $1, R(6)
	exit0
h_fpe:
	info_head
	addq $2, UC_RIP(%rdx)
	ret

	/* fork and vfork: each child ends at once with its own code, and
	 * the parent reaps it. */
	.macro fork_round nr code status_slot
	sys \nr
	testq %rax, %rax
	jnz 1f
	movl $\code, %edi
	sys 60
1:	movq %rax, %rdi
	movl $R(\status_slot), %esi
	xorl %edx, %edx
	xorl %r10d, %r10d
	sys 61
	.endm

	.globl ucase_forks
ucase_forks:
	fork_round 57, 5, 0
	movq %rax, R(2)
	fork_round 58, 6, 1
	movq %rax, R(3)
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
