// The processor probes of the identification code, on the real processor.
// A register that may not exist is read under an exception-table entry, so
// a fault resumes at the fix-up, also before the trap set-up.
#include <quarn/compiler.h>
#include <quarn/errno.h>
#include "cpu.h"

static struct cpuid_regs probe_cpuid(u32 leaf, u32 subleaf) { return native_cpuid(leaf, subleaf); }

static int probe_rdmsr_safe(u32 msr, u64 *value)
{
	u32 lo = 0, hi = 0;
	int err;
	__asm__ __volatile__("1:\trdmsr\n\t"
			     "xorl %0, %0\n\t"
			     "jmp 3f\n"
			     "2:\tmovl %4, %0\n"
			     "3:\n"
			     ".pushsection __ex_table,\"a\"\n\t.balign 8\n\t.quad 1b, 2b\n.popsection"
			     : "=r"(err), "+a"(lo), "+d"(hi)
			     : "c"(msr), "i"(-EIO));
	*value = err ? 0 : ((u64)hi << 32 | lo);
	return err;
}

static int probe_wrmsr_safe(u32 msr, u64 value)
{
	int err;
	__asm__ __volatile__("1:\twrmsr\n\t"
			     "xorl %0, %0\n\t"
			     "jmp 3f\n"
			     "2:\tmovl %4, %0\n"
			     "3:\n"
			     ".pushsection __ex_table,\"a\"\n\t.balign 8\n\t.quad 1b, 2b\n.popsection"
			     : "=r"(err)
			     : "c"(msr), "a"((u32)value), "d"((u32)(value >> 32)), "i"(-EIO)
			     : "memory");
	return err;
}

// The marker survives unless the long NOP faults and the fix-up clears it.
static bool probe_nopl_works(void)
{
	u32 v = 0x3141592;
	__asm__ __volatile__("1:\t.byte 0x0f, 0x1f, 0xc0\n\t"
			     "jmp 3f\n"
			     "2:\txorl %0, %0\n"
			     "3:\n"
			     ".pushsection __ex_table,\"a\"\n\t.balign 8\n\t.quad 1b, 2b\n.popsection"
			     : "+a"(v));
	return v == 0x3141592;
}

constinit const struct cpu_probe_ops native_cpu_probe = {
	.cpuid = probe_cpuid,
	.rdmsr_safe = probe_rdmsr_safe,
	.wrmsr_safe = probe_wrmsr_safe,
	.nopl_works = probe_nopl_works,
};
constinit const struct cpu_probe_ops *cpu_probe = &native_cpu_probe;
