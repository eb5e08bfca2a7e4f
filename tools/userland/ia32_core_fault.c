/*
 * Dies of SIGSEGV with known values in every general register, for the
 * 32-bit core check to find in the core's status note: the load through
 * EAX at ia32_fault_at faults on an unmapped page. It has used the FPU
 * (1.0 in ST0) and a TLS slot, so the core holds its two FPU images and
 * its TLS segments too.
 */
#include "ia32_rt.h"

const char ia32_program_name[] = "ia32_core_fault";

/* The 16-byte segment record of set_thread_area: a 32-bit data segment
   of 4 GiB in pages, at a base the check knows. */
struct segment {
	unsigned int entry_number, base_addr, limit, flags;
};

__attribute__((__noinline__)) int test_main(int argc, char **argv, char **envp, unsigned int *aux)
{
	struct segment tls = {0xffffffffu, 0x12345000, 0xfffff, 0x51};
	check(sys1(IA32_NR_set_thread_area, (long)&tls) == 0 && tls.entry_number - 12 < 3, 1);
	__asm__ __volatile__("fld1\n\t"
			     "movl $0x1b1b1b1b, %%ebx\n\t"
			     "movl $0x1c1c1c1c, %%ecx\n\t"
			     "movl $0x1d1d1d1d, %%edx\n\t"
			     "movl $0x15151515, %%esi\n\t"
			     "movl $0x1e1e1e1e, %%edi\n\t"
			     "movl $0x1f1f1f1f, %%ebp\n\t"
			     "movl $0x00000bad, %%eax\n\t"
			     ".globl ia32_fault_at\n"
			     "ia32_fault_at:\n\t"
			     "movl (%%eax), %%eax"
			     :
			     :
			     : "memory");
	return 1;
}
