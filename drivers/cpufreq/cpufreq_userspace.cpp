// The userspace governor: a policy runs at the speed a user wrote to its
// "scaling_setspeed", kept within the limits; the speed asked for is kept
// as asked and applied again whenever the limits change.
#include <quarn/cpu.h>
#include <quarn/cpufreq.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/mutex.h>
#include <quarn/notifier.h>
#include "cpufreq_core.h"

#define userspace_debug(msg...) cpufreq_debug_printk(CPUFREQ_DEBUG_GOVERNOR, "userspace", msg)

// Indexed by a policy's owner CPU; under userspace_mutex, except that the
// transition listener writes cpu_cur_freq alone.
static u32 cpu_min_freq[NR_CPUS];
// The limits are copies taken at start and at a limits event, so that userspace_set_speed can
// clamp against them under this governor's own mutex.
static u32 cpu_max_freq[NR_CPUS];
static u32 cpu_cur_freq[NR_CPUS];
// The speed as asked, before clamping. It may lie outside the limits, and userspace_limits
// compares it with new ones.
static u32 cpu_set_freq[NR_CPUS];
static u32 cpu_managed[NR_CPUS];
// Counts policies running this governor, not CPUs; the transition listener is registered while it
// is above zero.
static unsigned int userspace_users;
static DEFINE_MUTEX(userspace_mutex);

// Runs for both halves of a transition, so the new frequency is recorded from the first. It must
// not take userspace_mutex: userspace_set_speed and userspace_limits hold it while the driver
// changes the speed, and the driver's announcement comes back here on the same path.
static int userspace_cpufreq_notifier(struct notifier_block *nb, unsigned long event, void *data)
{
	auto *freq = static_cast<struct cpufreq_transition *>(data);
	if (freq->cpu >= NR_CPUS || !cpu_managed[freq->cpu])
		return 0;
	userspace_debug("saving cpu_cur_freq of cpu %u to be %u kHz\n", freq->cpu, freq->new_freq);
	cpu_cur_freq[freq->cpu] = freq->new_freq;
	return 0;
}

static struct notifier_block userspace_freq_notifier = {
	.notifier_call = userspace_cpufreq_notifier,
	.next = nullptr,
	.priority = 0,
};

static int userspace_set_speed(struct cpufreq_policy *policy, unsigned int freq)
{
	unsigned int cpu = policy->cpu;
	userspace_debug("cpufreq_set for cpu %u, freq %u kHz\n", cpu, freq);
	mutex_lock(&userspace_mutex);
	int ret = -EINVAL;
	if (cpu_managed[cpu]) {
		// Stored before the clamping below. With limits of 800000 - 2000000 kHz and 3000000 asked,
		// 3000000 is remembered and the driver is given 2000000.
		cpu_set_freq[cpu] = freq;
		if (freq < cpu_min_freq[cpu])
			freq = cpu_min_freq[cpu];
		if (freq > cpu_max_freq[cpu])
			freq = cpu_max_freq[cpu];
		ret = __cpufreq_driver_target(policy, freq, CPUFREQ_RELATION_L);
	}
	mutex_unlock(&userspace_mutex);
	return ret;
}

static ssize_t userspace_show_speed(struct cpufreq_policy *policy, char *buf)
{
	return sprintf(buf, "%u\n", cpu_cur_freq[policy->cpu]);
}

static int userspace_start(struct cpufreq_policy *policy)
{
	unsigned int cpu = policy->cpu;
	if (!cpu_online(cpu))
		return -EINVAL;
	// The current frequency becomes the remembered speed below, and the next limits event sends
	// that to the driver, so a start with zero would ask for a meaningless speed.
	BUG_ON(!policy->cur);
	mutex_lock(&userspace_mutex);
	if (userspace_users++ == 0 &&
	    cpufreq_register_notifier(&userspace_freq_notifier, CPUFREQ_TRANSITION_NOTIFIER))
		WARN_ON(1);
	cpu_managed[cpu] = 1;
	cpu_min_freq[cpu] = policy->min;
	cpu_max_freq[cpu] = policy->max;
	cpu_cur_freq[cpu] = policy->cur;
	cpu_set_freq[cpu] = policy->cur;
	userspace_debug("managing cpu %u started (%u - %u kHz, currently %u kHz)\n", cpu, cpu_min_freq[cpu],
			cpu_max_freq[cpu], cpu_cur_freq[cpu]);
	mutex_unlock(&userspace_mutex);
	return 0;
}

static void userspace_stop(struct cpufreq_policy *policy)
{
	unsigned int cpu = policy->cpu;
	mutex_lock(&userspace_mutex);
	// The first test keeps the unsigned count from wrapping below zero on a stop without a start.
	if (userspace_users && --userspace_users == 0 &&
	    cpufreq_unregister_notifier(&userspace_freq_notifier, CPUFREQ_TRANSITION_NOTIFIER))
		WARN_ON(1);
	cpu_managed[cpu] = 0;
	cpu_min_freq[cpu] = 0;
	cpu_max_freq[cpu] = 0;
	cpu_set_freq[cpu] = 0;
	userspace_debug("managing cpu %u stopped\n", cpu);
	mutex_unlock(&userspace_mutex);
}

static void userspace_limits(struct cpufreq_policy *policy)
{
	unsigned int cpu = policy->cpu;
	mutex_lock(&userspace_mutex);
	userspace_debug("limit event for cpu %u: %u - %u kHz, currently %u kHz, last set to %u kHz\n", cpu,
			policy->min, policy->max, cpu_cur_freq[cpu], cpu_set_freq[cpu]);
	// The remembered speed decides, not the current one. At the maximum the relation asks for a
	// step not above it, at the minimum for one not below it. A speed of 1600000 with the maximum
	// lowered to 1000000 gives a target of 1000000 and stays remembered as 1600000.
	if (policy->max < cpu_set_freq[cpu])
		(void)__cpufreq_driver_target(policy, policy->max, CPUFREQ_RELATION_H);
	else if (policy->min > cpu_set_freq[cpu])
		(void)__cpufreq_driver_target(policy, policy->min, CPUFREQ_RELATION_L);
	else
		(void)__cpufreq_driver_target(policy, cpu_set_freq[cpu], CPUFREQ_RELATION_L);
	cpu_min_freq[cpu] = policy->min;
	cpu_max_freq[cpu] = policy->max;
	// Read after the target call, so that it holds the frequency the change ended at and not the
	// one before it.
	cpu_cur_freq[cpu] = policy->cur;
	mutex_unlock(&userspace_mutex);
}

static int userspace_governor_event(struct cpufreq_policy *policy, unsigned int event)
{
	switch (event) {
	case CPUFREQ_GOV_START:
		return userspace_start(policy);
	case CPUFREQ_GOV_STOP:
		userspace_stop(policy);
		break;
	case CPUFREQ_GOV_LIMITS:
		userspace_limits(policy);
		break;
	}
	return 0;
}

// A transition latency limit of zero means none: cpufreq_governor_event compares latencies just
// when the limit is nonzero, so this governor is not replaced on slow hardware.
struct cpufreq_governor cpufreq_gov_userspace = {
	.name = "userspace",
	.governor = userspace_governor_event,
	.show_setspeed = userspace_show_speed,
	.store_setspeed = userspace_set_speed,
	.max_transition_latency = 0,
	.governor_list = {},
	.owner = nullptr,
};
EXPORT_SYMBOL(cpufreq_gov_userspace);

static int cpufreq_gov_userspace_init(void) { return cpufreq_register_governor(&cpufreq_gov_userspace); }
fs_initcall(cpufreq_gov_userspace_init);
