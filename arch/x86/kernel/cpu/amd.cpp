// AMD processors.
#include <quarn/compiler.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <asm/cacheflush.h>
#include <asm/e820.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include "cacheinfo.h"
#include "cpu.h"

static void early_init_amd(struct cpu_info *c)
{
	if (c->extended_cpuid_level >= 0x80000008) {
		u32 ecx = cpuid_ecx(0x80000008);
		c->x86_max_cores = (u16)((ecx & 0xff) + 1);
		unsigned int bits = (ecx >> 12) & 0xf;
		if (!bits)
			while ((1u << bits) < c->x86_max_cores)
				bits++;
		c->x86_coreid_bits = (u8)bits;
	}
	if (c->x86_power & (1 << 8))
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
	set_cpu_cap(c, X86_FEATURE_SYSCALL32);
}

static void init_amd(struct cpu_info *c)
{
	if (c->x86 == 0xf) {
		u64 hwcr;
		if (!cpu_probe->rdmsr_safe(MSR_K8_HWCR, &hwcr) && !(hwcr & (1 << 6)))
			(void)cpu_probe->wrmsr_safe(MSR_K8_HWCR, hwcr | (1 << 6));
	}
	// Bit 31 of word 0 is 3DNow on these, reported again in word 1.
	clear_cpu_cap(c, 0 * 32 + 31);

	u32 level = cpuid_eax(1);
	if (c->x86 == 0xf && ((level >= 0xf48 && level <= 0xf4f) || level > 0xf57))
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);
	if (c->x86 == 0x10 || c->x86 == 0x11)
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);
	if (c->x86 == 0x10)
		fam10h_check_enable_mmcfg();
	// FXSAVE leaves the last x87 error pointers of another task behind.
	if (c->x86 > 5)
		set_cpu_cap(c, X86_FEATURE_FXSAVE_LEAK);
	if (!c->x86_model_id[0] && c->x86 == 0xf)
		strlcpy(c->x86_model_id, "Hammer", sizeof(c->x86_model_id));
	display_cacheinfo(c);

	if (c->extended_cpuid_level >= 0x80000008) {
		unsigned int bits = c->x86_coreid_bits;
		c->cpu_core_id = (u16)(c->initial_apicid & ((1u << bits) - 1));
		c->phys_proc_id = (u16)(c->initial_apicid >> bits);
	}
	// The cache description's leaves: an L3 makes a fourth.
	num_cache_leaves =
		(c->extended_cpuid_level >= 0x80000006 && (cpuid_edx(0x80000006) & 0xf000)) ? 4 : 3;
	if (c->x86 >= 0xf && c->x86 <= 0x11)
		set_cpu_cap(c, X86_FEATURE_K8);
	set_cpu_cap(c, X86_FEATURE_MFENCE_RDTSC);

	// The SMM memory's cache type differs from the RAM around it: the
	// 2-MB page of the direct mapping that holds its base is split so
	// that only its own 4-KB pages carry that type.
	u64 tseg;
	if (c == &boot_cpu_data && c->x86 >= 0xf && c->x86 <= 0x11 &&
	    !cpu_probe->rdmsr_safe(MSR_K8_TSEG_ADDR, &tseg)) {
		printk(KERN_DEBUG "tseg: %010llx\n", (unsigned long long)tseg);
		u64 pmd = tseg >> PMD_SHIFT;
		constexpr int per_pmd = PMD_SHIFT - PAGE_SHIFT;
		if (pmd < (low_mapped_end_pfn >> per_pmd) ||
		    (pmd < (mapped_end_pfn >> per_pmd) && pmd >= (1ull << (32 - PMD_SHIFT))))
			(void)set_memory_4k((unsigned long)__va(tseg), 1); // a failed split only costs speed
	}
}

static const struct cpu_dev amd_cpu_dev = {
	.c_vendor = "AMD",
	.c_ident = {"AuthenticAMD", ""},
	.c_early_init = early_init_amd,
	.c_init = init_amd,
};
cpu_vendor_dev_register(X86_VENDOR_AMD, amd_cpu_dev);
