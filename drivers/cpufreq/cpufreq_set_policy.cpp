// Setting a policy: limits checked against those in force, narrowed by the
// driver and the policy listeners, then handed to the driver or the
// governor; and the re-evaluation of the user's last request.
#include <quarn/cpufreq.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/kernel.h>
#include <quarn/module.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include "cpufreq_core.h"

extern "C" int cpufreq_governor_event(struct cpufreq_policy *policy, unsigned int event)
{
	struct cpufreq_governor *gov = policy->governor;
	// A policy whose first setting failed has none to tell.
	if (!gov)
		return -EINVAL;
	if (gov->max_transition_latency && policy->cpuinfo.transition_latency > gov->max_transition_latency) {
		printk(KERN_WARNING "%s governor failed, too long transition latency of HW, fallback to %s governor\n",
		       gov->name, cpufreq_gov_performance.name);
		policy->governor = gov = &cpufreq_gov_performance;
	}
	if (!try_module_get(gov->owner))
		return -EINVAL;
	cpufreq_core_debug("__cpufreq_governor for CPU %u, event %u\n", policy->cpu, event);
	int ret = gov->governor(policy, event);
	// A start keeps its reference until the matching stop drops it.
	if (event != CPUFREQ_GOV_START || ret)
		module_put(gov->owner);
	if (event == CPUFREQ_GOV_STOP && !ret)
		module_put(gov->owner);
	return ret;
}

// Stops the old governor and starts the new one; when the start fails the
// old one runs again and the result is -EINVAL.
static int cpufreq_switch_governor(struct cpufreq_policy *data, struct cpufreq_governor *gov)
{
	struct cpufreq_governor *old = data->governor;
	cpufreq_core_debug("governor switch\n");
	if (old)
		(void)cpufreq_governor_event(data, CPUFREQ_GOV_STOP);
	data->governor = gov;
	if (cpufreq_governor_event(data, CPUFREQ_GOV_START) == 0)
		return 0;
	cpufreq_core_debug("starting governor %s failed\n", data->governor->name);
	if (old) {
		data->governor = old;
		(void)cpufreq_governor_event(data, CPUFREQ_GOV_START);
	}
	return -EINVAL;
}

static int cpufreq_apply_policy(struct cpufreq_policy *data, struct cpufreq_policy *policy)
{
	struct cpufreq_driver *drv = cpufreq_current_driver;
	memcpy(&policy->cpuinfo, &data->cpuinfo, sizeof(data->cpuinfo));
	// Checked against the limits in force, not the hardware's.
	if (policy->min > data->max || policy->max < data->min)
		return -EINVAL;
	if (int ret = drv->verify(policy); ret)
		return ret;
	blocking_notifier_call_chain(&cpufreq_policy_chain, CPUFREQ_ADJUST, policy);
	blocking_notifier_call_chain(&cpufreq_policy_chain, CPUFREQ_INCOMPATIBLE, policy);
	if (int ret = drv->verify(policy); ret)
		return ret;
	blocking_notifier_call_chain(&cpufreq_policy_chain, CPUFREQ_NOTIFY, policy);
	data->min = policy->min;
	data->max = policy->max;
	cpufreq_core_debug("new min and max freqs are %u - %u kHz\n", data->min, data->max);
	if (drv->setpolicy) {
		data->policy = policy->policy;
		cpufreq_core_debug("setting range\n");
		return drv->setpolicy(policy);
	}
	if (policy->governor != data->governor) {
		if (int ret = cpufreq_switch_governor(data, policy->governor); ret)
			return ret;
	}
	cpufreq_core_debug("governor: change or update limits\n");
	(void)cpufreq_governor_event(data, CPUFREQ_GOV_LIMITS);
	return 0;
}

extern "C" int cpufreq_set_policy_locked(struct cpufreq_policy *data, struct cpufreq_policy *policy)
{
	cpufreq_ratelimit_off();
	cpufreq_core_debug("setting new policy for CPU %u: %u - %u kHz\n", policy->cpu, policy->min, policy->max);
	int ret = cpufreq_apply_policy(data, policy);
	cpufreq_ratelimit_on();
	return ret;
}

extern "C" int cpufreq_update_policy(unsigned int cpu)
{
	struct cpufreq_policy *data = cpufreq_cpu_get(cpu);
	if (!data)
		return -ENODEV;
	if (lock_policy_rwsem_write(cpu) < 0) {
		cpufreq_cpu_put(data);
		return -EINVAL;
	}
	cpufreq_core_debug("updating policy for CPU %u\n", cpu);
	struct cpufreq_policy policy;
	memcpy(&policy, data, sizeof(policy));
	policy.min = data->user_policy.min;
	policy.max = data->user_policy.max;
	policy.policy = data->user_policy.policy;
	policy.governor = data->user_policy.governor;
	// The hardware is the truth, whatever the driver's flags.
	if (cpufreq_current_driver->get) {
		policy.cur = cpufreq_current_driver->get(cpu);
		if (!data->cur) {
			cpufreq_core_debug("Driver did not initialize current freq");
			data->cur = policy.cur;
		} else if (data->cur != policy.cur) {
			cpufreq_resync(cpu, data->cur, policy.cur);
		}
	}
	int ret = cpufreq_set_policy_locked(data, &policy);
	unlock_policy_rwsem_write(cpu);
	cpufreq_cpu_put(data);
	return ret;
}
EXPORT_SYMBOL(cpufreq_update_policy);

extern "C" void cpufreq_update_work(struct work_struct *work)
{
	struct cpufreq_policy *policy = container_of(work, struct cpufreq_policy, update);
	cpufreq_core_debug("handle_update for cpu %u called\n", policy->cpu);
	(void)cpufreq_update_policy(policy->cpu);
}
