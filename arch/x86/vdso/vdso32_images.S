/* The three 32-bit vDSO images; start-up copies one. */
	.section ".init.rodata", "a"
	.balign 16
	.globl vdso32_int80_start, vdso32_int80_end
vdso32_int80_start:
	.incbin QUARN_VDSO32_INT80
vdso32_int80_end:
	.balign 16
	.globl vdso32_syscall_start, vdso32_syscall_end
vdso32_syscall_start:
	.incbin QUARN_VDSO32_SYSCALL
vdso32_syscall_end:
	.balign 16
	.globl vdso32_sysenter_start, vdso32_sysenter_end
vdso32_sysenter_start:
	.incbin QUARN_VDSO32_SYSENTER
vdso32_sysenter_end:
	.previous

	.section .note.GNU-stack, "", @progbits
