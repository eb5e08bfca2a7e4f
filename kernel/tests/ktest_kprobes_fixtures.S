/* Small functions whose first instruction a probe case needs to be of one
 * kind: RIP-relative, boostable, faulting with a fixup, an int3. */
#include <quarn/extable.h>

	.text
	.globl kp_rip_load
	.type kp_rip_load, @function
kp_rip_load:
	movq kp_rip_value(%rip), %rax
	ret
	.size kp_rip_load, .-kp_rip_load

	.globl kp_boost_target
	.type kp_boost_target, @function
kp_boost_target:
	leaq 1(%rdi), %rax
	ret
	.size kp_boost_target, .-kp_boost_target

	/* The word at rdi, or -14 when reading it faults. */
	.globl kp_load_or_fault
	.type kp_load_or_fault, @function
kp_load_or_fault:
1:	movq (%rdi), %rax
	ret
2:	movq $-14, %rax
	ret
	_ASM_EXTABLE(1b, 2b)
	.size kp_load_or_fault, .-kp_load_or_fault

	.globl kp_int3_site
	.type kp_int3_site, @function
kp_int3_site:
	int3
	.globl kp_int3_after
kp_int3_after:
	movl $7, %eax
	ret
	.size kp_int3_site, .-kp_int3_site

	.data
	.balign 8
	.globl kp_rip_value
kp_rip_value:
	.quad 0x1122334455667788
