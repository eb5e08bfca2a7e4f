/* An old-style library for uselib: one segment at a fixed address, one
   known word of file data and bss that runs past the file's page. */
	.data
	.globl uselib_marker
uselib_marker:
	.long 0x5eb1ab1e
	.bss
	.space 9000
