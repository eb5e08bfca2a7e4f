/*
 * sys_call_table: 295 handler addresses, slot n for call n, laid out from
 * syscall_table_64.h. Each listed slot gets a symbol of its own; the others
 * fall back to sys_ni_syscall.
 */
#define SYSCALL(nr, sym) .set slot_##nr, sym;
#include "syscall_table_64.h"
#undef SYSCALL

	.altmacro
	.macro table_slot n
	.ifdef slot_\n
	.quad slot_\n
	.else
	.quad sys_ni_syscall
	.endif
	.endm

	.section .rodata, "a"
	.balign 8
	.globl sys_call_table
	.type sys_call_table, @object
sys_call_table:
	slot_nr = 0
	.rept 295
	table_slot %slot_nr
	slot_nr = slot_nr + 1
	.endr
	.if . - sys_call_table - 295 * 8
	.error "sys_call_table: not 295 slots"
	.endif
	.size sys_call_table, . - sys_call_table

	.section .note.GNU-stack, "", @progbits
