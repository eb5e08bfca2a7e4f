/*
 * The 32-bit program the compatibility exec suite runs, and its way in:
 * long ktest_compat_exec(const char *path, const compat_uptr_t *argv,
 *			  const compat_uptr_t *envp)
 * builds the frame a kernel-side process execs from, as exec_from_kernel
 * does, and runs the 32-bit exec on it; on success the IRET road enters
 * the new program.
 */
#include <asm/entry_frame.h>
#include <generated/asm-offsets.h>

	.section .rodata.compat_exec_blobs, "a"
	.balign 16
	.globl compat_exec_blob_files, compat_exec_blob_files_end
compat_exec_blob_files:
	.incbin "userland/ia32_files"
compat_exec_blob_files_end:

	.text
	.globl ktest_compat_exec
	.type ktest_compat_exec, @function
	.balign 16
ktest_compat_exec:
	pushq $0x18			/* ss */
	pushq $0			/* rsp */
	pushq $0x200			/* eflags */
	pushq $0x10			/* cs */
	pushq $0			/* rip */
	pushq $0			/* orig_rax */
	subq $ER_ORIG_RAX, %rsp
	SAVE_REST_AFTER_RAX
	movq %rax, ER_RAX(%rsp)
	movq %rsp, %rcx
	call compat_do_execve
	movslq %eax, %rax
	movq %rax, ER_RAX(%rsp)
	testq %rax, %rax
	jz int_ret_from_sys_call
	addq $ER_SIZE, %rsp
	ret
	.size ktest_compat_exec, . - ktest_compat_exec

	.section .note.GNU-stack, "", @progbits
