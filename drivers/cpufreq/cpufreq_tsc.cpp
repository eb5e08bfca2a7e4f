// The time-stamp counter's calibration follows the processor clock on
// processors whose counter rate changes with it.
#include <quarn/cpufreq.h>
#include <quarn/init.h>
#include <quarn/notifier.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <asm/tsc.h>
#include "cpufreq_core.h"

static struct notifier_block tsc_freq_notifier = {
	.notifier_call = tsc_freq_change,
	.next = nullptr,
	.priority = 0,
};

static int cpufreq_tsc_init(void)
{
	if (!boot_cpu_has(X86_FEATURE_TSC) || boot_cpu_has(X86_FEATURE_CONSTANT_TSC))
		return 0;
	return cpufreq_register_notifier(&tsc_freq_notifier, CPUFREQ_TRANSITION_NOTIFIER);
}
core_initcall(cpufreq_tsc_init);

// "cpu MHz" in /proc/cpuinfo shows what frequency scaling knows.
static int cpufreq_cpuinfo_init(void)
{
	cpuinfo_cur_khz = cpufreq_quick_get;
	return 0;
}
core_initcall(cpufreq_cpuinfo_init);
