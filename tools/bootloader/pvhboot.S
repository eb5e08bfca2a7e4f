/*
 * Stand-in boot loader: a 32-bit image with a PVH entry note that QEMU's
 * -kernel accepts. It carries the kernel's flat image, places it at
 * physical 0x200000, fills the boot parameter page from QEMU's start-of-day
 * information, enters 64-bit mode with the first GiB identity-mapped, and
 * jumps to the kernel's first byte with the page's address in RSI. It
 * runs from 1 MiB, so that it can still say why when the processor has no
 * 64-bit mode or the memory is too small for the kernel.
 */
#define KERNEL_PHYS 0x200000
#define START_INFO_MAGIC 0x336ec578
#define COMMAND_LINE_MAX 4096
/* Beyond the image: the kernel's uninitialised data and first tables. */
#define KERNEL_HEADROOM (8 << 20)
#define COM1 0x3f8
#define VGA_TEXT 0xb8000

	.section .note.pvh, "a"
	.balign 4
	.long 4			/* name size */
	.long 4			/* descriptor size */
	.long 18		/* physical 32-bit entry */
	.asciz "Xen"
	.long pvh_entry

	.text
	.code32
	.globl pvh_entry
pvh_entry:
	cli
	cld
	/* cpuid below clobbers EBX, which holds the start-of-day pointer. */
	movl %ebx, %ebp
	movl $stack_top, %esp

	/* 64-bit mode, or say plainly that there is none. */
	movl $0x80000000, %eax
	cpuid
	cmpl $0x80000001, %eax
	jb no_long_mode
	movl $0x80000001, %eax
	cpuid
	btl $29, %edx
	jnc no_long_mode

	/* The RAM region holding the kernel's place must hold the image and
	 * its headroom (known only from the start-of-day memory map). */
	cmpl $START_INFO_MAGIC, 0(%ebp)
	jne 9f
	cmpl $1, 4(%ebp)
	jb 9f
	movl 40(%ebp), %esi
	movl 48(%ebp), %ecx
	testl %ecx, %ecx
	jz 9f
8:	cmpl $1, 16(%esi)		/* usable RAM */
	jne 10f
	cmpl $0, 4(%esi)		/* starts below 4 GiB */
	jne 10f
	movl 0(%esi), %eax
	cmpl $KERNEL_PHYS, %eax
	ja 10f
	movl 8(%esi), %edx		/* its end, saturated at 4 GiB */
	addl %eax, %edx
	jc 9f
	cmpl $0, 12(%esi)
	jne 9f
	cmpl $KERNEL_PHYS, %edx
	jbe 10f
	cmpl $KERNEL_PHYS + KERNEL_HEADROOM + (kernel_image_end - kernel_image), %edx
	jae 9f
	jmp too_little_memory
10:	addl $24, %esi
	decl %ecx
	jnz 8b
	jmp too_little_memory
9:
	/* The kernel's flat image: its destination lies above the copy we
	 * carry and may overlap it, so the copy runs backwards. */
	movl $kernel_image_end - 1, %esi
	movl $KERNEL_PHYS + (kernel_image_end - kernel_image) - 1, %edi
	movl $kernel_image_end, %ecx
	subl $kernel_image, %ecx
	std
	rep movsb
	cld

	movl $boot_params, %edi
	movl $8192 / 4, %ecx
	xorl %eax, %eax
	rep stosl

	cmpl $START_INFO_MAGIC, 0(%ebp)
	jne no_info

	/* Memory map: 24-byte start-of-day entries to 20-byte map entries. */
	cmpl $1, 4(%ebp)
	jb 2f
	movl 40(%ebp), %esi
	movl 48(%ebp), %ecx
	cmpl $128, %ecx
	jbe 1f
	movl $128, %ecx
1:	movb %cl, boot_params + 0x1e8
	movl $boot_params + 0x2d0, %edi
	testl %ecx, %ecx
	jz 2f
3:	movl 0(%esi), %eax
	movl %eax, 0(%edi)
	movl 4(%esi), %eax
	movl %eax, 4(%edi)
	movl 8(%esi), %eax
	movl %eax, 8(%edi)
	movl 12(%esi), %eax
	movl %eax, 12(%edi)
	movl 16(%esi), %eax
	movl %eax, 16(%edi)
	addl $24, %esi
	addl $20, %edi
	decl %ecx
	jnz 3b
2:
	/* Command line: copied whole into our own buffer, terminated. */
	movl 24(%ebp), %esi
	testl %esi, %esi
	jz 4f
	movl $command_line, %edi
	movl $COMMAND_LINE_MAX - 1, %ecx
5:	lodsb
	testb %al, %al
	jz 6f
	stosb
	decl %ecx
	jnz 5b
6:	movb $0, (%edi)
	movl $command_line, boot_params + 0x228
4:
	/* The first module, if any, is the external RAM disk. */
	cmpl $0, 12(%ebp)
	je no_info
	movl 16(%ebp), %esi
	movl 0(%esi), %eax
	movl %eax, boot_params + 0x218
	movl 8(%esi), %eax
	movl %eax, boot_params + 0x21c

no_info:
	movb $0xff, boot_params + 0x210		/* loader type: not a known loader */
	movw $0x0209, boot_params + 0x206	/* boot protocol version */
	/* Text screen as the firmware left it: 80x25 VGA mode 3 with a
	   16-line font, its cursor; nothing when the firmware set up no
	   screen (no columns in its data area). */
	cmpw $0, 0x44a
	je no_screen
	movb 0x450, %al
	movb %al, boot_params + 0x00
	movb 0x451, %al
	movb %al, boot_params + 0x01
	movb $3, boot_params + 0x06
	movb $80, boot_params + 0x07
	movw $0x0003, boot_params + 0x0a
	movb $25, boot_params + 0x0e
	movb $1, boot_params + 0x0f
	movw $16, boot_params + 0x10
no_screen:

	/* The firmware leaves the PIT on vector 8: mask both 8259As. */
	movb $0xff, %al
	outb %al, $0xa1
	outb %al, $0x21

	/* Identity map of the first GiB in 2 MiB pages. */
	movl $pml4, %edi
	movl $pdpt + 0x003, 0(%edi)
	movl $pdpt, %edi
	movl $pd + 0x003, 0(%edi)
	movl $pd, %edi
	xorl %eax, %eax
	movl $512, %ecx
7:	movl %eax, %edx
	orl $0x083, %edx
	movl %edx, 0(%edi)
	movl $0, 4(%edi)
	addl $0x200000, %eax
	addl $8, %edi
	decl %ecx
	jnz 7b

	movl %cr4, %eax
	orl $0x20, %eax			/* PAE */
	movl %eax, %cr4
	movl $pml4, %eax
	movl %eax, %cr3
	movl $0xc0000080, %ecx
	rdmsr
	orl $0x100, %eax		/* long mode */
	wrmsr
	movl %cr0, %eax
	orl $0x80000001, %eax
	movl %eax, %cr0

	lgdt gdt_descr
	ljmp $0x08, $long_mode

	.code64
long_mode:
	movl $0x10, %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %ss
	movl $boot_params, %esi
	movl $KERNEL_PHYS, %eax
	jmp *%rax

	.code32
no_long_mode:
	movl $msg_no_long_mode, %esi
	jmp stop_with_message
too_little_memory:
	movl $msg_too_little_memory, %esi
	/* fall through */

/* The message at esi on the serial port and the screen's first row; then
 * the processor stops for good. */
stop_with_message:
	movl %esi, %ebx
	movl $VGA_TEXT, %edi
1:	lodsb
	testb %al, %al
	jz 3f
	movb %al, %cl
	movw $COM1 + 5, %dx
2:	inb %dx, %al
	testb $0x20, %al
	jz 2b
	movw $COM1, %dx
	movb %cl, %al
	outb %al, %dx
	movb %cl, (%edi)
	movb $0x07, 1(%edi)
	addl $2, %edi
	jmp 1b
3:	movw $COM1, %dx
	movb $13, %al
	outb %al, %dx
	movb $10, %al
	outb %al, %dx
4:	cli
	hlt
	jmp 4b

	.section .rodata
msg_no_long_mode:
	.asciz "Quarn boot loader: this processor has no 64-bit mode; Quarn needs an x86-64 processor."
msg_too_little_memory:
	.asciz "Quarn boot loader: the memory is too small to load this kernel image."
	.balign 8
gdt:
	.quad 0
	.quad 0x00af9a000000ffff	/* 64-bit code */
	.quad 0x00cf92000000ffff	/* data */
gdt_end:
gdt_descr:
	.word gdt_end - gdt - 1
	.long gdt

	/* Last, so that the copy to the kernel's place overwrites nothing
	 * of the loader's own. */
	.section .kernel_image, "a"
	.balign 16
kernel_image:
	.incbin KERNEL_BIN
kernel_image_end:

	.bss
	.balign 4096
boot_params:
	.skip 8192
pml4:
	.skip 4096
pdpt:
	.skip 4096
pd:
	.skip 4096
command_line:
	.skip COMMAND_LINE_MAX
	.skip 8192
stack_top:

	.section .note.GNU-stack, "", @progbits
