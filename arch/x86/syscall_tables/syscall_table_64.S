/*
 * sys_call_table: one handler address per 64-bit call number, generated
 * from arch/x86/syscalls.list.
 */
#include <generated/syscall_sizes.h>

	.section .rodata, "a"
	.balign 8
	.globl sys_call_table
	.type sys_call_table, @object
sys_call_table:
#include <generated/syscall_table_64.inc>
	.if . - sys_call_table - NR_syscalls * 8
	.error "sys_call_table: not NR_syscalls slots"
	.endif
	.size sys_call_table, . - sys_call_table

	.section .note.GNU-stack, "", @progbits
