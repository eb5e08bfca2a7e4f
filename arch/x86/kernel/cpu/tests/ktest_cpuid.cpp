// The boot processor's identification against the processor itself, the
// patched text, and the cpuinfo text (printed, so that boot checks can
// compare it with the emulated model).
#include <quarn/ktest.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <asm/alternative.h>
#include "../cpu.h"

static void identification_matches_cpuid(struct ktest *t)
{
	struct cpuid_regs r0 = native_cpuid(0, 0), r1 = native_cpuid(1, 0);
	char vendor[13];
	memcpy(vendor, &r0.ebx, 4);
	memcpy(vendor + 4, &r0.edx, 4);
	memcpy(vendor + 8, &r0.ecx, 4);
	vendor[12] = 0;
	KEXPECT(t, !strcmp(boot_cpu_data.x86_vendor_id, vendor));
	KEXPECT_EQ(t, boot_cpu_data.cpuid_level, (s32)r0.eax);
	unsigned int family = (r1.eax >> 8) & 0xf;
	if (family == 0xf)
		family += (r1.eax >> 20) & 0xff;
	KEXPECT_EQ(t, boot_cpu_data.x86, family);
	KEXPECT_EQ(t, boot_cpu_data.x86_mask, r1.eax & 0xf);
	KEXPECT_EQ(t, boot_cpu_data.x86_capability[4] & ~cleared_cpu_caps[4], r1.ecx & ~cleared_cpu_caps[4]);
	if (!strcmp(vendor, "AuthenticAMD"))
		KEXPECT_EQ(t, boot_cpu_data.x86_vendor, X86_VENDOR_AMD);
	if (!strcmp(vendor, "GenuineIntel"))
		KEXPECT_EQ(t, boot_cpu_data.x86_vendor, X86_VENDOR_INTEL);
	// Every 64-bit processor runs the long NOP.
	KEXPECT(t, boot_cpu_has(X86_FEATURE_NOPL));
}

static noinline int patched_site(void)
{
	int v;
	__asm__ __volatile__(ALTERNATIVE("movl $1, %0\n\t.byte 0x90, 0x90, 0x90", "movl $2, %0",
					 X86_FEATURE_FPU)
			     : "=r"(v));
	return v;
}

static noinline int unpatched_site(void)
{
	int v;
	__asm__ __volatile__(ALTERNATIVE("movl $1, %0", "movl $2, %0", X86_FEATURE_IA64) : "=r"(v));
	return v;
}

static void sites_follow_capabilities(struct ktest *t)
{
	KEXPECT_EQ(t, patched_site(), 2);
	KEXPECT_EQ(t, unpatched_site(), 1);
}

// Every write hint is a read hint (0F 18 /1) that becomes the exclusive
// form (0F 0D /1) of one length, and is patched only where the processor
// has it.
static void write_hints_follow_3dnow(struct ktest *t)
{
	int n = 0;
	for (const struct patch_record *r = __alt_instructions; r < __alt_instructions_end; r++) {
		if (r->cpuid != X86_FEATURE_3DNOW)
			continue;
		n++;
		const u8 *site = r->instr, *repl = r->replacement;
		KEXPECT_EQ(t, r->instrlen, r->replacementlen);
		KEXPECT(t, r->replacementlen >= 3 && repl[0] == 0x0f && repl[1] == 0x0d && ((repl[2] >> 3) & 7) == 1);
		if (boot_cpu_has(X86_FEATURE_3DNOW))
			KEXPECT(t, !memcmp(site, repl, r->instrlen));
		else
			KEXPECT(t, site[0] == 0x0f && site[1] == 0x18 && ((site[2] >> 3) & 7) == 1 &&
					   !memcmp(site + 2, repl + 2, r->instrlen - 2));
	}
	KEXPECT(t, n > 0);
}

static void print_cpuinfo(struct ktest *t)
{
	static char text[4096];
	printk(KERN_INFO "CPU: ");
	print_cpu_info(&boot_cpu_data);
	int n = cpuinfo_format(text, sizeof(text), &boot_cpu_data, 0, 1);
	KEXPECT(t, n > 0 && n < (int)sizeof(text));
	KEXPECT_STR_CONTAINS(t, text, "\nflags\t\t: fpu ");
	printk(KERN_INFO "%s", text);
}

KTEST_SUITE(cpuid, "cpuid", KTEST_LATE, {"identification_matches_cpuid", identification_matches_cpuid},
	    {"sites_follow_capabilities", sites_follow_capabilities},
	    {"write_hints_follow_3dnow", write_hints_follow_3dnow}, {"print_cpuinfo", print_cpuinfo});
