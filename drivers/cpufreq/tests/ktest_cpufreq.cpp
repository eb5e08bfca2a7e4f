// Frequency scaling in the running kernel over a driver of the suite's
// own: what answers without a driver, the refusals of registration, the
// suspend and resume checks through the CPU class's operations, and the
// transitions listeners see.
#include <quarn/cpu.h>
#include <quarn/cpufreq.h>
#include <quarn/errno.h>
#include <quarn/ktest.h>
#include <quarn/notifier.h>
#include <quarn/string.h>
#include <quarn/sysdev.h>
#include <quarn/workqueue.h>
#include "../cpufreq_core.h"

namespace {

// 800000-2000000 kHz in four steps; CPUs in pairs.
struct kt_state {
	// Bit n makes kt_init fail for CPU n.
	unsigned fail_init_mask;
	// What kt_get reports for whichever CPU is asked; zero, the value after kt_reset, counts as
	// unknown.
	unsigned get_value;
} kt;

constexpr unsigned kt_freqs[] = {800000, 1000000, 1600000, 2000000};

// Clearing the lowest bit gives the first CPU of the pair, so CPUs 2 and 3 both start from 2.
// Offline CPUs stay out of the mask, which lets a policy be set up with one member.
int kt_init(struct cpufreq_policy *p)
{
	if (kt.fail_init_mask & (1u << p->cpu))
		return -EIO;
	unsigned first = p->cpu & ~1u;
	cpus_clear(p->cpus);
	for (unsigned c = first; c < first + 2 && c < NR_CPUS; c++)
		if (cpu_online(c))
			cpu_set(c, p->cpus);
	// The order is maximum, minimum, transition latency. A latency of zero keeps governors from
	// being replaced for slow hardware.
	p->cpuinfo = {2000000, 800000, 0};
	p->min = 800000;
	p->max = 2000000;
	p->cur = 1000000;
	return 0;
}

int kt_verify(struct cpufreq_policy *p)
{
	if (p->min < p->cpuinfo.min_freq)
		p->min = p->cpuinfo.min_freq;
	if (p->max > p->cpuinfo.max_freq)
		p->max = p->cpuinfo.max_freq;
	return 0;
}

// The pick starts at the end of the table that serves when no step fits. For 1500000, relation L
// moves from 2000000 down to 1600000 and relation H from 800000 up to 1000000. No hardware is
// touched: the two announcements are the whole change, and the core learns the new frequency from
// them.
int kt_target(struct cpufreq_policy *p, unsigned int target, unsigned int relation)
{
	unsigned pick = relation == CPUFREQ_RELATION_L ? kt_freqs[3] : kt_freqs[0];
	for (unsigned f : kt_freqs) {
		if (relation == CPUFREQ_RELATION_L && f >= target && f < pick)
			pick = f;
		if (relation == CPUFREQ_RELATION_H && f <= target && f > pick)
			pick = f;
	}
	struct cpufreq_transition t = {p->cpu, p->cur, pick, 0};
	cpufreq_notify_transition(&t, CPUFREQ_PRECHANGE);
	cpufreq_notify_transition(&t, CPUFREQ_POSTCHANGE);
	return 0;
}

unsigned kt_get(unsigned int cpu) { return kt.get_value; }

// With setpolicy null and target set, policies go through governors.
struct cpufreq_driver kt_driver = {
	.owner = nullptr,
	.name = "kt_freq",
	.flags = 0,
	.init = kt_init,
	.verify = kt_verify,
	.setpolicy = nullptr,
	.target = kt_target,
	.get = kt_get,
};

struct seen {
	unsigned long event;
	struct cpufreq_transition t;
};
seen kt_seen[8];
unsigned kt_nseen;

// The transition is copied because the sender keeps it on its stack. Beyond eight entries further
// ones are dropped and the count stays at eight.
int kt_listen(struct notifier_block *, unsigned long event, void *data)
{
	if (kt_nseen < 8)
		kt_seen[kt_nseen++] = {event, *static_cast<struct cpufreq_transition *>(data)};
	return 0;
}
struct notifier_block kt_listener = {kt_listen, nullptr, 0};

// Resets the model's state but does not unregister anything, so a test has to remove its own
// driver and listener before it ends.
void kt_reset(void)
{
	kt = {};
	kt_driver.flags = 0;
	kt_nseen = 0;
}

void without_a_driver(struct ktest *t)
{
	kt_reset();
	KEXPECT_EQ(t, cpufreq_current_driver, nullptr);
	KEXPECT_EQ(t, cpufreq_get(0), 0u);
	KEXPECT_EQ(t, cpufreq_quick_get(0), 0u);
	KEXPECT_EQ(t, cpufreq_update_policy(0), -ENODEV);
	KEXPECT_EQ(t, cpufreq_unregister_driver(&kt_driver), -EINVAL);
	// Listeners can come and go with no driver present. The last call passes a list number that is
	// neither of the known kinds.
	KEXPECT_EQ(t, cpufreq_register_notifier(&kt_listener, CPUFREQ_TRANSITION_NOTIFIER), 0);
	KEXPECT_EQ(t, cpufreq_unregister_notifier(&kt_listener, CPUFREQ_TRANSITION_NOTIFIER), 0);
	KEXPECT_EQ(t, cpufreq_register_notifier(&kt_listener, 2), -EINVAL);
}

void second_driver_refused(struct ktest *t)
{
	kt_reset();
	KEXPECT_EQ(t, cpufreq_register_driver(&kt_driver), 0);
	// A copy with the same contents at another address: the core tells drivers apart by pointer,
	// so the copy can neither register beside the first nor unregister it.
	struct cpufreq_driver other = kt_driver;
	KEXPECT_EQ(t, cpufreq_register_driver(&other), -EBUSY);
	KEXPECT_EQ(t, cpufreq_current_driver, &kt_driver);
	KEXPECT_EQ(t, cpufreq_quick_get(0), 1000000u);
	// CPU 1 has a policy to compare just when it is online; on a machine with one CPU the check is
	// left out.
	if (cpu_online(1))
		KEXPECT_EQ(t, cpufreq_cpu_policy[1], cpufreq_cpu_policy[0]);
	KEXPECT_EQ(t, cpufreq_unregister_driver(&other), -EINVAL);
	KEXPECT_EQ(t, cpufreq_unregister_driver(&kt_driver), 0);
	KEXPECT_EQ(t, cpufreq_cpu_policy[0], nullptr);
	KEXPECT_EQ(t, cpufreq_cpu_policy[1], nullptr);
	KEXPECT(t, cpufreq_ratelimit_hold_count() >= 1);
}

void init_failing_everywhere(struct ktest *t)
{
	kt_reset();
	// With no CPU getting a policy the registration is undone and gives -ENODEV. The sticky flag
	// set below turns the same situation into success, with the driver kept and no policy behind
	// it.
	kt.fail_init_mask = ~0u;
	KEXPECT_EQ(t, cpufreq_register_driver(&kt_driver), -ENODEV);
	KEXPECT_EQ(t, cpufreq_current_driver, nullptr);
	kt_driver.flags = CPUFREQ_STICKY;
	KEXPECT_EQ(t, cpufreq_register_driver(&kt_driver), 0);
	KEXPECT_EQ(t, cpufreq_current_driver, &kt_driver);
	KEXPECT_EQ(t, cpufreq_cpu_policy[0], nullptr);
	KEXPECT_EQ(t, cpufreq_get(0), 0u);
	KEXPECT_EQ(t, cpufreq_unregister_driver(&kt_driver), 0);
	kt_reset();
}

void suspend_and_resume(struct ktest *t)
{
	kt_reset();
	KEXPECT_EQ(t, cpufreq_register_driver(&kt_driver), 0);
	KEXPECT_EQ(t, cpufreq_register_notifier(&kt_listener, CPUFREQ_TRANSITION_NOTIFIER), 0);
	struct sys_device *dev = get_cpu_sysdev(0);
	// Differs from the 1000000 the core took from kt_init, so the suspend check has a change to
	// report: one event with old 1000000 and new 1600000.
	kt.get_value = 1600000;
	KEXPECT_EQ(t, cpufreq_sysdev_driver.suspend(dev, {0}), 0);
	KEXPECT_EQ(t, kt_nseen, 1u);
	KEXPECT_EQ(t, kt_seen[0].event, (unsigned long)CPUFREQ_SUSPENDCHANGE);
	KEXPECT_EQ(t, kt_seen[0].t.old, 1000000u);
	KEXPECT_EQ(t, kt_seen[0].t.new_freq, 1600000u);
	KEXPECT_EQ(t, cpufreq_quick_get(0), 1600000u);
	// Now compared with the 1600000 recorded at suspend, which makes resume report a second event.
	kt.get_value = 2000000;
	KEXPECT_EQ(t, cpufreq_sysdev_driver.resume(dev), 0);
	KEXPECT_EQ(t, kt_nseen, 2u);
	KEXPECT_EQ(t, kt_seen[1].event, (unsigned long)CPUFREQ_RESUMECHANGE);
	KEXPECT_EQ(t, cpufreq_quick_get(0), 2000000u);
	// The update the resume queued has run before the policy goes.
	flush_scheduled_work();
	KEXPECT_EQ(t, cpufreq_unregister_notifier(&kt_listener, CPUFREQ_TRANSITION_NOTIFIER), 0);
	KEXPECT_EQ(t, cpufreq_unregister_driver(&kt_driver), 0);
}

void listener_sees_both_halves(struct ktest *t)
{
	kt_reset();
	KEXPECT_EQ(t, cpufreq_register_driver(&kt_driver), 0);
	// Registered after the driver, so transitions made while the policies were being set up are
	// not in the count.
	KEXPECT_EQ(t, cpufreq_register_notifier(&kt_listener, CPUFREQ_TRANSITION_NOTIFIER), 0);
	struct cpufreq_policy *p = cpufreq_cpu_get(0);
	KEXPECT(t, p != nullptr);
	if (p) {
		// Between two steps on purpose: 1500000 with relation L has to end at 1600000.
		KEXPECT_EQ(t, cpufreq_driver_target(p, 1500000, CPUFREQ_RELATION_L), 0);
		// The reference goes back before the driver is unregistered below.
		cpufreq_cpu_put(p);
	}
	KEXPECT_EQ(t, kt_nseen, 2u);
	for (unsigned i = 0; i < kt_nseen && i < 2; i++) {
		// The loop index serves as the expected event: the half before the change is 0 and the
		// half after it is 1.
		KEXPECT_EQ(t, kt_seen[i].event, (unsigned long)i);
		KEXPECT_EQ(t, kt_seen[i].t.cpu, 0u);
		KEXPECT_EQ(t, kt_seen[i].t.old, 1000000u);
		KEXPECT_EQ(t, kt_seen[i].t.new_freq, 1600000u);
	}
	KEXPECT_EQ(t, cpufreq_quick_get(0), 1600000u);
	KEXPECT_EQ(t, cpufreq_unregister_notifier(&kt_listener, CPUFREQ_TRANSITION_NOTIFIER), 0);
	KEXPECT_EQ(t, cpufreq_unregister_driver(&kt_driver), 0);
}

void policy_follows_a_cpu_off_and_on_line(struct ktest *t)
{
	// Needs the second CPU of the first pair and passes without checks where it is not online.
	if (!cpu_online(1))
		return;
	kt_reset();
	KEXPECT_EQ(t, cpufreq_register_driver(&kt_driver), 0);
	KEXPECT_EQ(t, cpu_down(1), 0);
	struct cpufreq_policy *p = cpufreq_cpu_policy[0];
	// CPU 0 owns the policy, so it outlives its partner and merely loses it from the mask; on
	// return CPU 1 gets the same policy object again.
	KEXPECT(t, p && !cpu_isset(1, p->cpus));
	KEXPECT_EQ(t, cpufreq_cpu_policy[1], nullptr);
	KEXPECT_EQ(t, cpu_up(1), 0);
	KEXPECT_EQ(t, cpufreq_cpu_policy[1], cpufreq_cpu_policy[0]);
	KEXPECT_EQ(t, cpufreq_unregister_driver(&kt_driver), 0);
}

} // namespace

KTEST_SUITE(cpufreq, "cpufreq", KTEST_LATE, {"without a driver", without_a_driver},
	    {"second driver refused", second_driver_refused}, {"init failing everywhere", init_failing_everywhere},
	    {"suspend and resume", suspend_and_resume}, {"listener sees both halves", listener_sees_both_halves},
	    {"policy follows a CPU off and on line", policy_follows_a_cpu_off_and_on_line});
