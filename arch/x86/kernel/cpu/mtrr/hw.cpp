// The processor side of a register change: MSRs through the fault-safe
// accesses, and the caches switched off around the rewrite as the
// architecture asks (CD set, NW clear, written back, global pages off).
#include <quarn/compiler.h>
#include <asm/processor.h>
#include <asm/msr.h>
#include "mtrr.h"

#define CR0_CD (1ul << 30)
#define CR0_NW (1ul << 29)
#define CR4_PGE (1ul << 7)

static struct cpuid_regs hw_cpuid(u32 leaf, u32 subleaf) { return native_cpuid(leaf, subleaf); }

static int hw_rdmsr(u32 msr, u64 *value)
{
	u32 lo, hi;
	int err = rdmsr_safe(msr, &lo, &hi);
	*value = err ? 0 : (u64)hi << 32 | lo;
	return err;
}

static int hw_wrmsr(u32 msr, u64 value) { return wrmsr_safe(msr, (u32)value, (u32)(value >> 32)); }

static unsigned long hw_caches_off(void)
{
	write_cr0((read_cr0() | CR0_CD) & ~CR0_NW);
	__asm__ __volatile__("wbinvd" ::: "memory");
	unsigned long cr4 = read_cr4();
	if (cr4 & CR4_PGE)
		write_cr4(cr4 & ~CR4_PGE);
	write_cr3(read_cr3());
	return cr4;
}

static void hw_caches_on(unsigned long cr4)
{
	__asm__ __volatile__("wbinvd" ::: "memory");
	write_cr3(read_cr3());
	write_cr0(read_cr0() & ~CR0_CD);
	write_cr4(cr4);
}

static constexpr struct mtrr_hw_ops native_mtrr_hw = {
	.cpuid = hw_cpuid,
	.rdmsr = hw_rdmsr,
	.wrmsr = hw_wrmsr,
	.caches_off = hw_caches_off,
	.caches_on = hw_caches_on,
};
constinit const struct mtrr_hw_ops *mtrr_hw = &native_mtrr_hw;
