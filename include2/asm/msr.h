#pragma once
// Model-specific registers: the fault-safe accesses on this processor and
// the accesses on another one, through a cross call that waits.
#include <quarn/compiler.h>
#include <quarn/errno.h>
#include <asm/processor.h>

// 0, or -EFAULT when the register does not exist (the access faulted and
// the exception table resumed after it).
static inline int rdmsr_safe(u32 msr, u32 *lo, u32 *hi)
{
	int err;
	u32 l = 0, h = 0;
	__asm__ __volatile__("1:\trdmsr\n\t"
			     "xorl %0, %0\n\t"
			     "jmp 3f\n"
			     "2:\tmovl %4, %0\n"
			     "3:\n"
			     ".pushsection __ex_table,\"a\"\n\t.balign 8\n\t.quad 1b, 2b\n.popsection"
			     : "=r"(err), "+a"(l), "+d"(h)
			     : "c"(msr), "i"(-EFAULT));
	*lo = l;
	*hi = h;
	return err;
}

static inline int wrmsr_safe(u32 msr, u32 lo, u32 hi)
{
	int err;
	__asm__ __volatile__("1:\twrmsr\n\t"
			     "xorl %0, %0\n\t"
			     "jmp 3f\n"
			     "2:\tmovl %4, %0\n"
			     "3:\n"
			     ".pushsection __ex_table,\"a\"\n\t.balign 8\n\t.quad 1b, 2b\n.popsection"
			     : "=r"(err)
			     : "c"(msr), "a"(lo), "d"(hi), "i"(-EFAULT)
			     : "memory");
	return err;
}

EXTERN_C_BEGIN
// The result of the cross call (an offline processor's error among them);
// the safe forms then give -EFAULT for a register that faulted. The read
// forms always store both halves.
[[nodiscard]] int rdmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h);
[[nodiscard]] int wrmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h);
[[nodiscard]] int rdmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h);
[[nodiscard]] int wrmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h);
EXTERN_C_END
