#pragma once
// Control registers, model-specific registers and the time-stamp counter.
#include <quarn/compiler.h>

#define X86_CR4_PGE 0x80

#define DEFINE_CR(n)                                                                   \
	static __always_inline unsigned long read_cr##n(void)                          \
	{                                                                              \
		unsigned long v;                                                       \
		__asm__ __volatile__("mov %%cr" #n ", %0" : "=r"(v));                  \
		return v;                                                              \
	}                                                                              \
	static __always_inline void write_cr##n(unsigned long v)                       \
	{                                                                              \
		__asm__ __volatile__("mov %0, %%cr" #n : : "r"(v) : "memory");         \
	}
DEFINE_CR(0)
DEFINE_CR(2)
DEFINE_CR(3)
DEFINE_CR(4)
#undef DEFINE_CR

static __always_inline u64 rdmsr(u32 msr)
{
	u32 lo, hi;
	__asm__ __volatile__("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
	return ((u64)hi << 32) | lo;
}
static __always_inline void wrmsr(u32 msr, u64 v)
{
	__asm__ __volatile__("wrmsr" : : "c"(msr), "a"((u32)v), "d"((u32)(v >> 32)) : "memory");
}
static __always_inline u64 rdtsc(void)
{
	u32 lo, hi;
	__asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
	return ((u64)hi << 32) | lo;
}

#define MSR_EFER 0xc0000080
#define MSR_FS_BASE 0xc0000100
#define MSR_GS_BASE 0xc0000101
#define MSR_KERNEL_GS_BASE 0xc0000102

// Kernel-image and direct-map address conversions.
#include <asm/page.h>
