/* The 32-bit program the compatibility exec suite runs. */
	.section .rodata.compat_exec_blobs, "a"
	.balign 16
	.globl compat_exec_blob_files, compat_exec_blob_files_end
compat_exec_blob_files:
	.incbin "userland/ia32_files"
compat_exec_blob_files_end:

	.section .note.GNU-stack, "", @progbits
