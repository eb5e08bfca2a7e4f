// The performance governor: every policy at its maximum.
#include <quarn/cpufreq.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include "cpufreq_core.h"

// Starting and a change of limits lead to the same request, so a new maximum takes effect at once;
// other events do nothing and return 0. The call is the variant without locking, because the
// policy's write semaphore is already held while a policy is being set.
static int performance_governor_event(struct cpufreq_policy *policy, unsigned int event)
{
	switch (event) {
	case CPUFREQ_GOV_START:
	case CPUFREQ_GOV_LIMITS:
		cpufreq_debug_printk(CPUFREQ_DEBUG_GOVERNOR, "performance", "setting to %u kHz because of event %u\n",
				     policy->max, event);
		(void)__cpufreq_driver_target(policy, policy->max, CPUFREQ_RELATION_H);
		break;
	}
	return 0;
}

struct cpufreq_governor cpufreq_gov_performance = {
	.name = "performance",
	.governor = performance_governor_event,
	.show_setspeed = nullptr,
	.store_setspeed = nullptr,
	.max_transition_latency = 0,
	.governor_list = {},
	.owner = nullptr,
};
EXPORT_SYMBOL(cpufreq_gov_performance);

// Fails with -EBUSY if the name is already taken.
static int cpufreq_gov_performance_init(void) { return cpufreq_register_governor(&cpufreq_gov_performance); }
fs_initcall(cpufreq_gov_performance_init);
