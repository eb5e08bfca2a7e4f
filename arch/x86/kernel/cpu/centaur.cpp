// Centaur processors.
#include <quarn/compiler.h>
#include "cpu.h"

// Two hooks add capabilities by family and model, and the record below offers them to the common
// code under the vendor string "CentaurHauls".
static void early_init_centaur(struct cpu_info *c)
{
	if (c->x86 == 6 && c->x86_model >= 0xf)
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
	set_cpu_cap(c, X86_FEATURE_SYSENTER32);
}

static void init_centaur(struct cpu_info *c)
{
	if (c->x86 == 6 && c->x86_model >= 0xf) {
		// Aligns to two flush lines: a 64-byte flush size gives 128.
		c->x86_cache_alignment = c->x86_clflush_size * 2;
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);
	}
	set_cpu_cap(c, X86_FEATURE_LFENCE_RDTSC);
}

static const struct cpu_dev centaur_cpu_dev = {
	.c_vendor = "Centaur",
	.c_ident = {"CentaurHauls", ""},
	.c_early_init = early_init_centaur,
	.c_init = init_centaur,
};
cpu_vendor_dev_register(X86_VENDOR_CENTAUR, centaur_cpu_dev);
