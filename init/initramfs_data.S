/* The built-in archive, packed from init/rootfs.list at build time. */
	.section .rodata.initramfs, "a"
	.balign 4
	.globl __initramfs_start, __initramfs_end
__initramfs_start:
	.incbin "rootfs/bootstrap.cpio.gz"
__initramfs_end:

	.section .note.GNU-stack, "", @progbits
