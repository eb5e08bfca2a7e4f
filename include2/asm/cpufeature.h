#pragma once
// Processor capability bits: bit n of capability word w is capability
// w * 32 + n. The words' sources are fixed (see struct cpu_info), so the
// numbers below are shared with the patch records of alternative.h and
// with loadable modules.
#include <quarn/compiler.h>

#define NCAPINTS 8

// Word 0: CPUID 1 EDX.
#define X86_FEATURE_FPU (0 * 32 + 0)
#define X86_FEATURE_VME (0 * 32 + 1)
#define X86_FEATURE_DE (0 * 32 + 2)
#define X86_FEATURE_PSE (0 * 32 + 3)
#define X86_FEATURE_TSC (0 * 32 + 4)
#define X86_FEATURE_MSR (0 * 32 + 5)
#define X86_FEATURE_PAE (0 * 32 + 6)
#define X86_FEATURE_MCE (0 * 32 + 7)
#define X86_FEATURE_CX8 (0 * 32 + 8)
#define X86_FEATURE_APIC (0 * 32 + 9)
#define X86_FEATURE_SEP (0 * 32 + 11)
#define X86_FEATURE_MTRR (0 * 32 + 12)
#define X86_FEATURE_PGE (0 * 32 + 13)
#define X86_FEATURE_MCA (0 * 32 + 14)
#define X86_FEATURE_CMOV (0 * 32 + 15)
#define X86_FEATURE_PAT (0 * 32 + 16)
#define X86_FEATURE_PSE36 (0 * 32 + 17)
#define X86_FEATURE_CLFLSH (0 * 32 + 19)
#define X86_FEATURE_DS (0 * 32 + 21)
#define X86_FEATURE_ACPI (0 * 32 + 22)
#define X86_FEATURE_MMX (0 * 32 + 23)
#define X86_FEATURE_FXSR (0 * 32 + 24)
#define X86_FEATURE_XMM (0 * 32 + 25)
#define X86_FEATURE_XMM2 (0 * 32 + 26)
#define X86_FEATURE_HT (0 * 32 + 28)
#define X86_FEATURE_IA64 (0 * 32 + 30)
// Word 1: CPUID 0x80000001 EDX.
#define X86_FEATURE_SYSCALL (1 * 32 + 11)
#define X86_FEATURE_NX (1 * 32 + 20)
#define X86_FEATURE_GBPAGES (1 * 32 + 26)
#define X86_FEATURE_RDTSCP (1 * 32 + 27)
#define X86_FEATURE_LM (1 * 32 + 29)
#define X86_FEATURE_3DNOW (1 * 32 + 31)
// Word 3: bits this kernel defines.
#define X86_FEATURE_K8 (3 * 32 + 4)
#define X86_FEATURE_CONSTANT_TSC (3 * 32 + 8)
#define X86_FEATURE_UP (3 * 32 + 9)
#define X86_FEATURE_FXSAVE_LEAK (3 * 32 + 10)
#define X86_FEATURE_ARCH_PERFMON (3 * 32 + 11)
#define X86_FEATURE_PEBS (3 * 32 + 12)
#define X86_FEATURE_BTS (3 * 32 + 13)
#define X86_FEATURE_SYSCALL32 (3 * 32 + 14)
#define X86_FEATURE_SYSENTER32 (3 * 32 + 15)
#define X86_FEATURE_REP_GOOD (3 * 32 + 16)
#define X86_FEATURE_MFENCE_RDTSC (3 * 32 + 17)
#define X86_FEATURE_LFENCE_RDTSC (3 * 32 + 18)
#define X86_FEATURE_11AP (3 * 32 + 19)
#define X86_FEATURE_NOPL (3 * 32 + 20)
#define X86_FEATURE_AMDC1E (3 * 32 + 21)
// Word 4: CPUID 1 ECX.
#define X86_FEATURE_XMM3 (4 * 32 + 0)
#define X86_FEATURE_MWAIT (4 * 32 + 3)
#define X86_FEATURE_CX16 (4 * 32 + 13)
#define X86_FEATURE_XMM4_1 (4 * 32 + 19)
#define X86_FEATURE_XMM4_2 (4 * 32 + 20)
// Word 6: CPUID 0x80000001 ECX.
#define X86_FEATURE_LAHF_LM (6 * 32 + 0)
#define X86_FEATURE_CMP_LEGACY (6 * 32 + 1)
// Word 7: scattered bits.
#define X86_FEATURE_IDA (7 * 32 + 0)

// Tests and updates of one record's words (struct cpu_info's capability
// array). Numbers above 255 name no bit: tests say no, updates do nothing.
static inline bool cap_test(const u32 *caps, unsigned int bit)
{
	return bit < NCAPINTS * 32 && ((caps[bit / 32] >> (bit % 32)) & 1);
}
static inline void cap_set(u32 *caps, unsigned int bit)
{
	if (bit < NCAPINTS * 32)
		caps[bit / 32] |= 1u << (bit % 32);
}
static inline void cap_clear(u32 *caps, unsigned int bit)
{
	if (bit < NCAPINTS * 32)
		caps[bit / 32] &= ~(1u << (bit % 32));
}

#define cpu_has(c, bit) cap_test((c)->x86_capability, (bit))
#define boot_cpu_has(bit) cpu_has(&boot_cpu_data, (bit))
#define set_cpu_cap(c, bit) cap_set((c)->x86_capability, (bit))
#define clear_cpu_cap(c, bit) cap_clear((c)->x86_capability, (bit))
#define cpu_has_fxsr boot_cpu_has(X86_FEATURE_FXSR)
#define cpu_has_gbpages boot_cpu_has(X86_FEATURE_GBPAGES)
