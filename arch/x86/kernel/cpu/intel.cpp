// Intel processors.
#include <quarn/compiler.h>
#include "cacheinfo.h"
#include "cpu.h"

// Fills in the Intel-specific part of cpu_info: early_init_intel lifts the cap on CPUID leaves and
// sets early features, and init_intel adds those read from leaves and MSRs, the cache alignment
// and the core count. Both are reached through the intel_cpu_dev table.
unsigned long bts_debugctl_mask;

#define MISC_ENABLE_BTS_UNAVAIL (1ull << 11)
#define MISC_ENABLE_PEBS_UNAVAIL (1ull << 12)
#define MISC_ENABLE_LIMIT_CPUID (1ull << 22)

static void early_init_intel(struct cpu_info *c)
{
	// Firmware may cap the standard leaves for old operating systems.
	u64 misc;
	if (c->x86 == 6 && c->x86_model >= 0xf && !cpu_probe->rdmsr_safe(MSR_IA32_MISC_ENABLE, &misc) &&
	    (misc & MISC_ENABLE_LIMIT_CPUID)) {
		// The level is read again only if the write succeeded; the tests for leaves 4 and 10 below
		// depend on it.
		if (!cpu_probe->wrmsr_safe(MSR_IA32_MISC_ENABLE, misc & ~MISC_ENABLE_LIMIT_CPUID))
			c->cpuid_level = (s32)cpuid_eax(0);
	}
	if ((c->x86 == 0xf && c->x86_model >= 3) || (c->x86 == 6 && c->x86_model >= 0xe))
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
	set_cpu_cap(c, X86_FEATURE_SYSENTER32);
}

static int intel_num_cpu_cores(struct cpu_info *c)
{
	if (c->cpuid_level < 4)
		return 1;
	u32 eax = cpu_probe->cpuid(4, 0).eax;
	// Cache type 0 in the low five bits means the leaf describes nothing, so one core is assumed.
	// Otherwise 0x0c000121 gives 3 + 1 = 4 cores.
	return (eax & 0x1f) ? (int)(eax >> 26) + 1 : 1;
}

static void init_intel(struct cpu_info *c)
{
	(void)describe_intel_caches(c);
	if (c->cpuid_level >= 10) {
		u32 eax = cpuid_eax(10);
		// Needs a nonzero version and at least two counters: 0x0202 passes, 0x0102 does not.
		if ((eax & 0xff) && ((eax >> 8) & 0xff) > 1)
			set_cpu_cap(c, X86_FEATURE_ARCH_PERFMON);
	}
	u64 misc;
	if (boot_cpu_has(X86_FEATURE_DS) && !cpu_probe->rdmsr_safe(MSR_IA32_MISC_ENABLE, &misc)) {
		// These bits are set when the facility is missing, so a clear bit grants the feature.
		if (!(misc & MISC_ENABLE_BTS_UNAVAIL))
			set_cpu_cap(c, X86_FEATURE_BTS);
		if (!(misc & MISC_ENABLE_PEBS_UNAVAIL))
			set_cpu_cap(c, X86_FEATURE_PEBS);
	}
	// Debug-control bits 6, 7 and 9 drive the branch trace on these only.
	if (boot_cpu_has(X86_FEATURE_BTS) && c->x86 == 6 && c->x86_model == 15)
		bts_debugctl_mask = 0x2c0;
	if (c->x86 == 15)
		c->x86_cache_alignment = c->x86_clflush_size * 2;
	if (c->x86 == 6)
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);
	set_cpu_cap(c, X86_FEATURE_LFENCE_RDTSC);
	c->x86_max_cores = (u16)intel_num_cpu_cores(c);
}

static const struct cpu_dev intel_cpu_dev = {
	.c_vendor = "Intel",
	.c_ident = {"GenuineIntel", ""},
	.c_early_init = early_init_intel,
	.c_init = init_intel,
};
cpu_vendor_dev_register(X86_VENDOR_INTEL, intel_cpu_dev);
