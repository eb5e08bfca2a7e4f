/*
 * ia32_syscall_table: 333 handler addresses, slot n for 32-bit call n, laid
 * out from ia32_syscall_table.h. A row that reuses a 64-bit handler takes
 * it only when the 64-bit table lists it, so that a handler not built yet
 * falls back to sys_ni_syscall instead of failing the link.
 */
#define SYSCALL(nr, sym) .set native_##sym, 1;
#include "../kernel/syscall_table_64.h"
#undef SYSCALL

	.macro slot_N sym
	.ifdef native_\sym
	.quad \sym
	.else
	.quad sys_ni_syscall
	.endif
	.endm

	.irp k, W, F, P, U, L, Q, G
	.macro slot_\k sym
	.quad \sym
	.endm
	.endr

	.section .rodata, "a"
	.balign 8
	.globl ia32_syscall_table
	.type ia32_syscall_table, @object
ia32_syscall_table:
#define IA32_SYSCALL(nr, kind, sym) slot_##kind sym;
#include "ia32_syscall_table.h"
#undef IA32_SYSCALL
	.if . - ia32_syscall_table - 333 * 8
	.error "ia32_syscall_table: not 333 slots"
	.endif
	.size ia32_syscall_table, . - ia32_syscall_table

	.section .note.GNU-stack, "", @progbits
