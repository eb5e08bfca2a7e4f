/*
 * The last code of this kernel. relocate_kernel_start runs in the kernel's
 * text: it switches to the image's identity tables (which still map the
 * text) and continues in the copy of relocate_kernel .. relocate_kernel_end
 * that machine_kexec placed in the image's control pages, where nothing
 * the entry list writes can reach it.
 *
 * rdi: the entry list's first word, rsi: the control pages' physical
 * address (code page, then stack page), rdx: the entry point, rcx: the
 * identity tables' physical address.
 */
#define RELOC_PAGE 4096
#define CR0_PE (1 << 0)
#define CR0_EM (1 << 2)
#define CR0_TS (1 << 3)
#define CR0_WP (1 << 16)
#define CR0_AM (1 << 18)
#define CR4_PAE (1 << 5)

	.text
	.code64
	.globl relocate_kernel_start
relocate_kernel_start:
	pushq $0
	popfq
	movq %rcx, %cr3
	jmpq *%rsi

	.section .rodata, "a"
	.balign 16
	.globl relocate_kernel
relocate_kernel:
identity_mapped:
	movq %rsi, %r8
	movq %rdx, %r10
	movq %rcx, %r9
	leaq 2 * RELOC_PAGE(%r8), %rsp
	/* The kernel text is left behind: no more mapping of it. */
	movq $0, 511 * 8(%r9)

	movq %cr0, %rax
	andq $~(CR0_EM | CR0_TS | CR0_WP | CR0_AM), %rax
	btsq $31, %rax
	orq $CR0_PE, %rax
	movq %rax, %cr0
	movq $CR4_PAE, %rax
	movq %rax, %cr4
	movq %r9, %cr3

	/* The entry list: destination, indirection, done, source. */
	movq %rdi, %rcx
	xorq %rdi, %rdi
	xorq %rbx, %rbx
	jmp 1f
0:	movq (%rbx), %rcx
	addq $8, %rbx
1:	testq $0x1, %rcx
	jz 2f
	movq %rcx, %rdi
	andq $~(RELOC_PAGE - 1), %rdi
	jmp 0b
2:	testq $0x2, %rcx
	jz 3f
	movq %rcx, %rbx
	andq $~(RELOC_PAGE - 1), %rbx
	jmp 0b
3:	testq $0x4, %rcx
	jnz 5f
	testq $0x8, %rcx
	jz 0b
	movq %rcx, %rsi
	andq $~(RELOC_PAGE - 1), %rsi
	movq $RELOC_PAGE / 8, %rcx
	cld
	rep movsq
	jmp 0b

5:	movq %cr3, %rax
	movq %rax, %cr3
	pushq %r10
	xorq %rax, %rax
	xorq %rbx, %rbx
	xorq %rcx, %rcx
	xorq %rdx, %rdx
	xorq %rsi, %rsi
	xorq %rdi, %rdi
	xorq %rbp, %rbp
	xorq %r8, %r8
	xorq %r9, %r9
	xorq %r10, %r10
	xorq %r11, %r11
	xorq %r12, %r12
	xorq %r13, %r13
	xorq %r14, %r14
	xorq %r15, %r15
	ret
	.globl relocate_kernel_end
relocate_kernel_end:
