/*
 * The 32-bit signal calls that need the whole register frame. They go
 * through the doors' frame stub, so the callee-saved registers are in the
 * frame and whatever the call restored there comes back through IRET,
 * whichever door the call came in by.
 */
#include <asm/entry_frame.h>
#include <generated/asm-offsets.h>

	.text
	PTREGSCALL stub32_sigreturn, ia32_sys_sigreturn, %rdi, ia32_ptregs_stub
	PTREGSCALL stub32_rt_sigreturn, ia32_sys_rt_sigreturn, %rdi, ia32_ptregs_stub
	PTREGSCALL stub32_sigaltstack, ia32_sys_sigaltstack, %rdx, ia32_ptregs_stub

	.section .note.GNU-stack, "", @progbits
