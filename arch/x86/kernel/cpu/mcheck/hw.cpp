// The processor side: the banks through the fault-safe MSR accesses, so a
// bank the model lacks reads 0 instead of faulting inside the exception.
#include <quarn/compiler.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/tsc.h>
#include "mce_internal.h"

#define X86_CR4_MCE 0x40ul

extern "C" unsigned long mmu_cr4_features;

static u64 hw_rdmsr(u32 msr)
{
	u32 lo, hi;
	return rdmsr_safe(msr, &lo, &hi) ? 0 : (u64)hi << 32 | lo;
}

static void hw_wrmsr(u32 msr, u64 value) { (void)wrmsr_safe(msr, (u32)value, (u32)(value >> 32)); }

static u64 hw_rdtsc(void) { return native_read_tsc(); }

// The saved mask is what a CPU coming back from sleep loads.
static bool hw_cr4_mce(bool on)
{
	unsigned long cr4 = read_cr4();
	bool was = cr4 & X86_CR4_MCE;
	if (on) {
		write_cr4(cr4 | X86_CR4_MCE);
		mmu_cr4_features |= X86_CR4_MCE;
	} else {
		write_cr4(cr4 & ~X86_CR4_MCE);
		mmu_cr4_features &= ~X86_CR4_MCE;
	}
	return was;
}

static constexpr struct mce_hw_ops native_mce_hw = {
	.rdmsr = hw_rdmsr,
	.wrmsr = hw_wrmsr,
	.rdtsc = hw_rdtsc,
	.cr4_mce = hw_cr4_mce,
};
constinit const struct mce_hw_ops *mce_hw = &native_mce_hw;
