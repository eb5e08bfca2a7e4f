/* Module images for the module suite, as the build made them. */
	.section .rodata.ktest_modules, "a"
	.balign 8
	.globl ktest_qtest_a_ko, ktest_qtest_a_ko_end, ktest_qtest_fail_ko, ktest_qtest_fail_ko_end
ktest_qtest_a_ko:
	.incbin "qtest_a.ko"
ktest_qtest_a_ko_end:
	.balign 8
ktest_qtest_fail_ko:
	.incbin "qtest_fail.ko"
ktest_qtest_fail_ko_end:

	.section .note.GNU-stack, "", @progbits
