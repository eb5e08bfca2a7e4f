/* The 64-bit vDSO's image, built beside the kernel; start-up copies it. */
	.section ".init.rodata", "a"
	.balign 4096
	.globl vdso_start, vdso_end
vdso_start:
	.incbin QUARN_VDSO_IMAGE
vdso_end:
	.previous
