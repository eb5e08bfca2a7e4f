/* The user programs the exec suite runs, as built under tools/userland. */
	.section .rodata.exec_blobs, "a"
	.balign 16
	.globl exec_blob_check, exec_blob_check_end
exec_blob_check:
	.incbin "userland/exec_check"
exec_blob_check_end:
	.balign 16
	.globl exec_blob_tiny, exec_blob_tiny_end
exec_blob_tiny:
	.incbin "userland/exec_tiny"
exec_blob_tiny_end:
	.balign 16
	.globl exec_blob_dynamic, exec_blob_dynamic_end
exec_blob_dynamic:
	.incbin "userland/exec_dynamic"
exec_blob_dynamic_end:
	.balign 16
	.globl exec_blob_loader, exec_blob_loader_end
exec_blob_loader:
	.incbin "userland/ld.so"
exec_blob_loader_end:
	.balign 16
	.globl exec_blob_busybox, exec_blob_busybox_end
exec_blob_busybox:
	.incbin "userland/busybox"
exec_blob_busybox_end:

	.section .note.GNU-stack, "", @progbits
