/*
 * The image's first byte: the boot loader jumps here in 64-bit mode with
 * the image identity-mapped and the boot parameter page's physical address
 * in RSI. Until common_entry has jumped to the linked address, everything
 * here runs at the physical address and must be position-independent.
 */
#define LOAD_PHYS 0x200000
#define PTE_TABLE_USER 0x067
#define PTE_LARGE 0x1e3
#include <asm/msr-index.h>
#include <asm/boot_map.h>

	.section .text.head, "ax"
	.code64
	.globl image_entry
image_entry:
	leaq image_entry(%rip), %rbp
	movq %rbp, %rax
	subq $LOAD_PHYS, %rbp		/* rbp = load offset */

	/* A load the tables cannot express: stop where nothing can print. */
	testl $0x1fffff, %ebp
	jnz bad_load
	movq $0x8000000000, %rdx
	cmpq %rdx, %rax
	jae bad_load

	addq %rbp, init_level4_pgt + 0 * 8(%rip)
	addq %rbp, init_level4_pgt + 272 * 8(%rip)
	addq %rbp, init_level4_pgt + 511 * 8(%rip)
	addq %rbp, ident_l3_table + 0 * 8(%rip)
	addq %rbp, kernel_l3_table + 510 * 8(%rip)
	addq %rbp, kernel_l3_table + 511 * 8(%rip)
	addq %rbp, fixmap_l2_table + 506 * 8(%rip)
	addq %rbp, trampoline_l4_table + 0 * 8(%rip)
	addq %rbp, trampoline_l4_table + 511 * 8(%rip)

	/* Keep the 2 MiB that holds this code identity-mapped when it lies
	 * beyond the first GiB that ident_l2_table covers. */
	movq %rax, %rdi
	andq $~0x1fffff, %rdi		/* p */
	movq %rdi, %rbx
	shrq $30, %rbx
	andq $511, %rbx			/* g */
	jz 1f
	leaq spare_l2_table(%rip), %rdx
	orq $PTE_TABLE, %rdx
	leaq ident_l3_table(%rip), %rcx
	movq %rdx, (%rcx, %rbx, 8)
	movq %rdi, %rbx
	shrq $21, %rbx
	andq $511, %rbx
	movq %rdi, %rdx
	orq $PTE_LARGE, %rdx
	leaq spare_l2_table(%rip), %rcx
	movq %rdx, (%rcx, %rbx, 8)
1:
	/* Only present entries of the image mapping move with the image. */
	leaq kernel_l2_table(%rip), %rdi
	movl $512, %ecx
2:	testq $1, (%rdi)
	jz 3f
	addq %rbp, (%rdi)
3:	addq $8, %rdi
	decl %ecx
	jnz 2b

	addq %rbp, phys_base(%rip)
	jmp common_entry

bad_load:
	jmp bad_load

/*
 * Shared with the secondary processors, which arrive here from the
 * trampoline with their own entry_target and entry_stack.
 */
	.globl common_entry
common_entry:
	movl $0xa0, %eax		/* PAE | PGE */
	movq %rax, %cr4
	movq $(init_level4_pgt - START_MAP), %rax
	addq phys_base(%rip), %rax
	movq %rax, %cr3
	movabsq $1f, %rax
	jmp *%rax
1:
	/* cpuid clobbers rbx only among what we keep; RSI survives. */
	movl $0x80000001, %eax
	cpuid
	movl %edx, %edi
	movl $MSR_EFER, %ecx
	rdmsr
	btsl $0, %eax			/* SCE */
	btl $20, %edi
	jnc 2f
	btsl $11, %eax			/* NXE */
2:	wrmsr

	movl $0x80050033, %eax
	movq %rax, %cr0

	movq entry_stack(%rip), %rsp
	pushq $0
	popfq

	lgdt early_gdt_descr(%rip)
	movl $0x18, %eax
	movl %eax, %ds
	movl %eax, %ss
	movl %eax, %es
	movl %eax, %fs
	movl %eax, %gs

	/* Per-CPU reads before the pda exists see zeros. */
	movabsq $empty_zero_page, %rax
	movq %rax, %rdx
	shrq $32, %rdx
	movl $MSR_GS_BASE, %ecx
	wrmsr

	movl %esi, %edi
	pushq $0
	pushq $0x10
	pushq entry_target(%rip)
	lretq

/*
 * Early exception stubs, 10 bytes apart: each pushes its vector; the
 * handler knows which vectors also left an error code.
 */
	.balign 16
	.globl early_exception_stubs
early_exception_stubs:
	i = 0
	.rept 32
	.byte 0x6a, i			/* pushq $i */
	.byte 0xe9			/* jmp rel32 */
	.long early_exception_common - (. + 4)
	.fill early_exception_stubs + 10 * (i + 1) - ., 1, 0xcc
	i = i + 1
	.endr

early_exception_common:
	pushq %rax
	pushq %rcx
	pushq %rdx
	pushq %rsi
	pushq %rdi
	pushq %r8
	pushq %r9
	pushq %r10
	pushq %r11
	cld
	movq 72(%rsp), %rdi		/* vector */
	leaq 80(%rsp), %rsi		/* error code or interrupted RIP */
	call early_exception_handler
	/* Resumes only when the handler fixed the fault up; it returns how
	 * many bytes of vector and error code lie above the saved RIP. */
	movq %rax, 72(%rsp)
	popq %r11
	popq %r10
	popq %r9
	popq %r8
	popq %rdi
	popq %rsi
	popq %rdx
	popq %rcx
	popq %rax
	addq (%rsp), %rsp
	iretq

/*
 * The boot page tables: eight pages right after the first 4096 bytes of
 * entry code. Addresses are those of a load at 0x200000; image_entry moves
 * them by the load offset.
 */
	.org 0x1000
	.globl init_level4_pgt
init_level4_pgt:
	.quad ident_l3_table - START_MAP + PTE_TABLE
	.fill 271, 8, 0
	.quad ident_l3_table - START_MAP + PTE_TABLE
	.fill 238, 8, 0
	.quad kernel_l3_table - START_MAP + PTE_TABLE_USER

	.globl ident_l3_table
ident_l3_table:
	.quad ident_l2_table - START_MAP + PTE_TABLE
	.fill 511, 8, 0

	.globl kernel_l3_table
kernel_l3_table:
	.fill 510, 8, 0
	.quad kernel_l2_table - START_MAP + PTE_TABLE
	.quad fixmap_l2_table - START_MAP + PTE_TABLE_USER

	.globl fixmap_l2_table
fixmap_l2_table:
	.fill 506, 8, 0
	.quad fixmap_l1_table - START_MAP + PTE_TABLE_USER
	.fill 5, 8, 0

	.globl fixmap_l1_table
fixmap_l1_table:
	.fill 512, 8, 0

	.globl ident_l2_table
ident_l2_table:
	i = 0
	.rept 512
	.quad (i << 21) + PTE_LARGE
	i = i + 1
	.endr

	/* 512 MiB for the image; the rest is never present. */
	.globl kernel_l2_table
kernel_l2_table:
	i = 0
	.rept 256
	.quad (i << 21) + PTE_LARGE
	i = i + 1
	.endr
	.fill 256, 8, 0

	.globl spare_l2_table
spare_l2_table:
	.fill 512, 8, 0

	.data
	.balign 8
	.globl phys_base
phys_base:
	.quad 0
	.globl entry_stack
entry_stack:
	.quad init_thread_union + 8192 - 8
	.globl entry_target
entry_target:
	.quad early_start_64

	.balign 16
	.globl early_gdt_descr
early_gdt_descr:
	.word 16 * 8 - 1
	.quad gdt_page
	.balign 16
	.globl idt_descriptor
idt_descriptor:
	.word 256 * 16 - 1
	.quad idt_table

	.section .note.GNU-stack, "", @progbits
