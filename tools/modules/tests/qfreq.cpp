// A frequency driver for the test image: 800000, 1000000, 1600000 and
// 2000000 kHz, CPUs grouped by "per_policy", moving by target or set by
// policy, announcing each change, and logging every target call
// ("frequency/relation\n") in the read-only parameter "log".
#include <quarn/cpufreq.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/module.h>
#include <quarn/moduleparam.h>
#include <quarn/string.h>

// How many neighbouring CPUs share a policy; qfreq_init treats a value outside 1 to NR_CPUS as 1.
static int per_policy = 1;
module_param(per_policy, int, 0444);
static int use_setpolicy;
module_param(use_setpolicy, bool, 0444);
static int sticky;
module_param(sticky, bool, 0444);
static int const_loops;
module_param(const_loops, bool, 0444);
static unsigned int latency;
module_param(latency, uint, 0444);
// The CPUs whose init fails, as a mask.
static unsigned int fail_init;
module_param(fail_init, uint, 0444);
// What get reports; 0: the hardware cannot tell.
static unsigned int get_khz;
module_param(get_khz, uint, 0644);
static char log[1024];
module_param_string(log, log, sizeof(log), 0444);

static constexpr unsigned int qfreq_table[] = {800000, 1000000, 1600000, 2000000};
static unsigned int qfreq_cur[NR_CPUS];

static int qfreq_init(struct cpufreq_policy *p)
{
	// The mask has 32 bits, so CPU numbers wrap: bit 1 stands for CPU 1 and also for CPU 33.
	if (fail_init & (1u << (p->cpu & 31)))
		return -EIO;
	unsigned int group = per_policy > 0 && per_policy <= NR_CPUS ? (unsigned int)per_policy : 1;
	// Rounds down to the group's first CPU: with groups of 4, CPU 5 gives 4 and the policy spans 4
	// to 7, less those that are offline or past NR_CPUS.
	unsigned int first = p->cpu / group * group;
	cpus_clear(p->cpus);
	for (unsigned int c = first; c < first + group && c < NR_CPUS; c++)
		if (cpu_online(c))
			cpu_set(c, p->cpus);
	p->cpuinfo = {2000000, 800000, latency};
	p->min = 800000;
	p->max = 2000000;
	if (use_setpolicy)
		p->policy = CPUFREQ_POLICY_PERFORMANCE;
	// Zero means that no frequency was set yet. A CPU initialised again keeps the one it last had.
	if (!qfreq_cur[p->cpu])
		qfreq_cur[p->cpu] = 2000000;
	p->cur = qfreq_cur[p->cpu];
	return 0;
}

static int qfreq_verify(struct cpufreq_policy *p)
{
	if (p->min < p->cpuinfo.min_freq)
		p->min = p->cpuinfo.min_freq;
	if (p->max > p->cpuinfo.max_freq)
		p->max = p->cpuinfo.max_freq;
	// Comes after the two clamps and lets the maximum win: 1700000 to 1200000 becomes 1200000 for
	// both.
	if (p->min > p->max)
		p->min = p->max;
	return 0;
}

static void qfreq_move(struct cpufreq_policy *p, unsigned int freq)
{
	// The old frequency is read before the loop overwrites it, and the same record serves both
	// notices, which must enclose the change.
	struct cpufreq_transition t = {p->cpu, qfreq_cur[p->cpu], freq, 0};
	cpufreq_notify_transition(&t, CPUFREQ_PRECHANGE);
	int cpu;
	for_each_cpu_mask(cpu, p->cpus)
		qfreq_cur[cpu] = freq;
	cpufreq_notify_transition(&t, CPUFREQ_POSTCHANGE);
}

static int qfreq_target(struct cpufreq_policy *p, unsigned int target, unsigned int relation)
{
	size_t used = strlen(log);
	// The longest record is two ten-digit numbers, a slash, a newline and the NUL, 23 bytes, so 24
	// leaves room for it.
	if (used + 24 >= sizeof(log))
		used = 0; // full: start again rather than lose the newest calls
	snprintf(log + used, sizeof(log) - used, "%u/%u\n", target, relation);
	// Zero means nothing found yet. For a target of 1200000 with all frequencies allowed,
	// RELATION_L picks 1600000, the lowest at or above it, and RELATION_H picks 1000000, the
	// highest at or below it.
	unsigned int pick = 0;
	for (unsigned int f : qfreq_table) {
		if (f < p->min || f > p->max)
			continue;
		if (relation == CPUFREQ_RELATION_L && f >= target && (!pick || f < pick))
			pick = f;
		if (relation == CPUFREQ_RELATION_H && f <= target && f > pick)
			pick = f;
	}
	// No allowed table frequency lies on the wanted side, so a policy limit is used, even one that
	// is not in the table.
	if (!pick)
		pick = relation == CPUFREQ_RELATION_L ? p->max : p->min;
	qfreq_move(p, pick);
	return 0;
}

static int qfreq_setpolicy(struct cpufreq_policy *p)
{
	qfreq_move(p, p->policy == CPUFREQ_POLICY_POWERSAVE ? p->min : p->max);
	return 0;
}

static unsigned int qfreq_get(unsigned int cpu) { return get_khz; }

static struct cpufreq_driver qfreq_driver = {
	.owner = THIS_MODULE,
	.name = "qfreq",
	.flags = 0,
	.init = qfreq_init,
	.verify = qfreq_verify,
	.setpolicy = nullptr,
	.target = qfreq_target,
	.get = qfreq_get,
};

static int __init qfreq_module_init(void)
{
	// The driver offers either setpolicy or target, chosen before registration.
	if (use_setpolicy) {
		qfreq_driver.setpolicy = qfreq_setpolicy;
		qfreq_driver.target = nullptr;
	}
	qfreq_driver.flags = (sticky ? CPUFREQ_STICKY : 0) | (const_loops ? CPUFREQ_CONST_LOOPS : 0);
	return cpufreq_register_driver(&qfreq_driver);
}

static void qfreq_module_exit(void) { (void)cpufreq_unregister_driver(&qfreq_driver); }

module_init(qfreq_module_init);
module_exit(qfreq_module_exit);
MODULE_LICENSE("GPL");
