/*
 * ia32_syscall_table: one handler address per 32-bit call number,
 * generated from arch/x86/syscalls.list.
 */
#include <generated/syscall_sizes.h>

	.section .rodata, "a"
	.balign 8
	.globl ia32_syscall_table
	.type ia32_syscall_table, @object
ia32_syscall_table:
#include <generated/ia32_syscall_table.inc>
	.if . - ia32_syscall_table - IA32_NR_syscalls * 8
	.error "ia32_syscall_table: not IA32_NR_syscalls slots"
	.endif
	.size ia32_syscall_table, . - ia32_syscall_table

	.section .note.GNU-stack, "", @progbits
