/*
 * The first code a secondary processor runs: copied to a page below 1 MiB,
 * entered in real mode at its start by the STARTUP IPI, it climbs through
 * protected mode into long mode and jumps to common_entry. Everything is
 * addressed relative to the copy's base, which only CS tells at run time;
 * the offsets are fixed so that the boot processor can patch and inspect
 * the copy.
 */
#include <asm/boot_map.h>

	.section .rodata, "a"
	.balign 4096
	.globl trampoline_data
trampoline_data:
	.code16
	cli
	wbinvd
	movw %cs, %ax
	movw %ax, %ds
	movw %ax, %es
	movw %ax, %ss
	/* The boot processor reads this to tell "stuck" from "never ran". */
	movl $0xa5a5a5a5, 0
	movw $0x1000, %sp
	movzwl %ax, %esi
	shll $4, %esi			/* esi = base, kept through every mode */
	call verify_cpu
	testl %eax, %eax
	jnz no_long_mode
	addl %esi, 0x190
	addl %esi, 0x198
	addl %esi, 0x172
	lidtl 0x169
	lgdtl 0x170
	movw $1, %ax
	lmsw %ax
	ljmpl *0x190

	.org trampoline_data + 0x50
	.code32
	movl $0x18, %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %ss
	movl $0x20, %eax		/* PAE */
	movl %eax, %cr4
	leal 0x1000(%esi), %eax
	movl %eax, %cr3
	movl $0xc0000080, %ecx		/* EFER.LME */
	movl $0x100, %eax
	xorl %edx, %edx
	wrmsr
	movl $0x80000001, %eax		/* PG | PE */
	movl %eax, %cr0
	ljmp *0x198(%esi)

	.org trampoline_data + 0x8c
	.code64
	movabsq $common_entry, %rax
	jmp *%rax

/*
 * 0 when this processor can run the kernel. SSE is tried before the
 * required set because some AMD parts come up with it switched off; the
 * required set contains it, so that order is what lets the retry matter.
 */
	.org trampoline_data + 0x98
	.code16
verify_cpu:
	pushfl
	popl %eax
	movl %eax, %ebx
	xorl $0x200000, %eax		/* ID flag */
	pushl %eax
	popfl
	pushfl
	popl %eax
	cmpl %eax, %ebx
	je 9f
	xorl %eax, %eax
	cpuid
	cmpl $1, %eax
	jb 9f
	xorw %di, %di
	cmpl $0x68747541, %ebx		/* "AuthenticAMD" */
	jne 1f
	cmpl $0x69746e65, %edx
	jne 1f
	cmpl $0x444d4163, %ecx
	jne 1f
	incw %di
1:	movl $1, %eax
	cpuid
	andl $0x6000000, %edx		/* SSE | SSE2 */
	cmpl $0x6000000, %edx
	je 2f
	cmpw $1, %di
	jne 9f
	incw %di			/* AMD: one retry only */
	movl $0xc0010015, %ecx
	rdmsr
	btrl $15, %eax
	wrmsr
	jmp 1b
2:	movl $1, %eax
	cpuid
	andl $0x700a161, %edx
	cmpl $0x700a161, %edx
	jne 9f
	movl $0x80000000, %eax
	cpuid
	cmpl $0x80000001, %eax
	jb 9f
	movl $0x80000001, %eax
	cpuid
	btl $29, %edx			/* long mode */
	jnc 9f
	xorl %eax, %eax
	ret
9:	movl $1, %eax
	ret

no_long_mode:
	hlt
	jmp no_long_mode

	.org trampoline_data + 0x169
	.word 0				/* IDT: none */
	.long 0
	.org trampoline_data + 0x170
	.word 0x20			/* GDT; its null entry overlaps this */
	.long 0x170
	.word 0
	.quad 0x00cf9b000000ffff	/* 0x08: 32-bit code */
	.quad 0x00af9b000000ffff	/* 0x10: 64-bit code */
	.quad 0x00cf93000000ffff	/* 0x18: data */
	.long 0x50			/* far pointers, base added at run time */
	.word 0x08
	.org trampoline_data + 0x198
	.long 0x8c
	.word 0x10

	.org trampoline_data + 0x1000
	.globl trampoline_l4_table
trampoline_l4_table:
	.quad ident_l3_table - START_MAP + PTE_TABLE
	.fill 510, 8, 0
	.quad kernel_l3_table - START_MAP + PTE_TABLE
	.globl trampoline_end
trampoline_end:

	.section .note.GNU-stack, "", @progbits
