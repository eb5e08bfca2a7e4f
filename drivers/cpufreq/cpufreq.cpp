// The frequency-scaling core: the one registered driver, the governor
// registry, the two notifier chains, references and locks of policies, the
// queries, and the debug output.
#include <quarn/cpu.h>
#include <quarn/cpufreq.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/module.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/bug.h>
#include <asm/irqflags.h>
#include "cpufreq_core.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "cpufreq."
#include <quarn/moduleparam.h>

DEFINE_SPINLOCK(cpufreq_state_lock);
struct cpufreq_driver *cpufreq_current_driver;
struct cpufreq_policy *cpufreq_cpu_policy[NR_CPUS];
// Filled when a policy goes with its owner CPU, so that bringing a CPU back starts it with the
// governor it had before.
struct cpufreq_governor *cpufreq_saved_governor[NR_CPUS];
// Index of the semaphore that protects a CPU's policy. If CPU 1 belongs to the policy of CPU 0,
// entry 1 holds 0 and both CPUs lock cpu_policy_rwsem[0]. It is -1 until the CPU is first added.
int cpufreq_policy_owner[NR_CPUS];
struct rwsem cpu_policy_rwsem[NR_CPUS];
LIST_HEAD(cpufreq_governors);
DEFINE_MUTEX(cpufreq_governors_mutex);
BLOCKING_NOTIFIER_HEAD(cpufreq_policy_chain);
struct srcu_notifier_head cpufreq_transition_chain;
static bool cpufreq_transition_chain_ready;

// Debug output: the types shown, and whether the message rate limit
// applies while no operation holds it off.
unsigned int cpufreq_debug;
module_param_named(debug, cpufreq_debug, uint, 0644);
static unsigned int debug_ratelimit = 1;
module_param(debug_ratelimit, uint, 0644);

// Unlimited debug output while non-zero: no driver registered, or an
// operation in progress.
static DEFINE_SPINLOCK(cpufreq_ratelimit_lock);
// The initial 1 stands for "no driver". A successful registration drops it and a successful
// unregistration puts it back.
static unsigned int cpufreq_ratelimit_hold = 1;

extern "C" void cpufreq_ratelimit_off(void)
{
	spin_lock_guard<irq_mode::save> g(cpufreq_ratelimit_lock);
	cpufreq_ratelimit_hold++;
}

extern "C" void cpufreq_ratelimit_on(void)
{
	spin_lock_guard<irq_mode::save> g(cpufreq_ratelimit_lock);
	// The counter is unsigned: a decrement at zero would wrap to a huge value and leave the output
	// unlimited.
	if (cpufreq_ratelimit_hold)
		cpufreq_ratelimit_hold--;
}

extern "C" unsigned int cpufreq_ratelimit_hold_count(void)
{
	spin_lock_guard<irq_mode::save> g(cpufreq_ratelimit_lock);
	return cpufreq_ratelimit_hold;
}

extern "C" void cpufreq_debug_printk(unsigned int type, const char *prefix, const char *fmt, ...)
{
	if (!(type & cpufreq_debug))
		return;
	// printk_ratelimit() comes last because asking it uses up part of the allowance; held-off
	// messages must not count against it.
	if (debug_ratelimit && !cpufreq_ratelimit_hold_count() && !printk_ratelimit())
		return;
	char buf[256];
	WARN_ON(!prefix);
	// scnprintf returns the characters really stored, at most 255 here, so buf + len stays inside
	// the buffer and at least one byte remains for the message.
	int len = scnprintf(buf, sizeof(buf), KERN_DEBUG "%s: ", prefix ? prefix : "");
	va_list args;
	va_start(args, fmt);
	len += vscnprintf(buf + len, sizeof(buf) - len, fmt, args);
	va_end(args);
	WARN_ON(len < 5);
	// The text is already formatted; passing it as an argument keeps a percent sign in it from
	// being read as a conversion.
	printk("%s", buf);
}
EXPORT_SYMBOL(cpufreq_debug_printk);

// References: the driver's module, then the policy's object.
extern "C" struct cpufreq_policy *cpufreq_cpu_get(unsigned int cpu)
{
	if (cpu >= NR_CPUS)
		return nullptr;
	// The lock keeps the driver pointer and the policy pointer from changing between the look-up
	// and the taking of the references.
	spin_lock_guard<irq_mode::save> g(cpufreq_state_lock);
	if (!cpufreq_current_driver || !try_module_get(cpufreq_current_driver->owner))
		return nullptr;
	struct cpufreq_policy *data = cpufreq_cpu_policy[cpu];
	// Without a policy the caller gets null and will not call cpufreq_cpu_put, so the module
	// reference has to be returned here.
	if (!data || !kobject_get(&data->kobj)) {
		module_put(cpufreq_current_driver->owner);
		return nullptr;
	}
	return data;
}
EXPORT_SYMBOL_GPL(cpufreq_cpu_get);

// Undoes cpufreq_cpu_get in reverse order. Removing a CPU waits for the policy's last reference
// before it frees the record, so a reference that is never put blocks the removal for good.
extern "C" void cpufreq_cpu_put(struct cpufreq_policy *data)
{
	kobject_put(&data->kobj);
	module_put(cpufreq_current_driver->owner);
}
EXPORT_SYMBOL_GPL(cpufreq_cpu_put);

// The owner's semaphore, re-checking that the CPU stayed online while the
// caller waited for it.
extern "C" int lock_policy_rwsem_read(int cpu)
{
	int owner = cpufreq_policy_owner[cpu];
	// A CPU that was never added has no owner, and -1 would index in front of the semaphore array.
	BUG_ON(owner == -1);
	down_read(&cpu_policy_rwsem[owner]);
	if (unlikely(!cpu_online(cpu))) {
		up_read(&cpu_policy_rwsem[owner]);
		// Nothing is held after -1, so the caller must not unlock.
		return -1;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(lock_policy_rwsem_read);

extern "C" int lock_policy_rwsem_write(int cpu)
{
	int owner = cpufreq_policy_owner[cpu];
	BUG_ON(owner == -1);
	down_write(&cpu_policy_rwsem[owner]);
	if (unlikely(!cpu_online(cpu))) {
		up_write(&cpu_policy_rwsem[owner]);
		return -1;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(lock_policy_rwsem_write);

// Looks the owner up again, so the entry must not change between lock and unlock.
// cpufreq_join_policy therefore releases the semaphore before it gives the CPU a new owner.
extern "C" void unlock_policy_rwsem_read(int cpu) { up_read(&cpu_policy_rwsem[cpufreq_policy_owner[cpu]]); }
EXPORT_SYMBOL_GPL(unlock_policy_rwsem_read);

extern "C" void unlock_policy_rwsem_write(int cpu) { up_write(&cpu_policy_rwsem[cpufreq_policy_owner[cpu]]); }
EXPORT_SYMBOL_GPL(unlock_policy_rwsem_write);

// Notifiers.
extern "C" int cpufreq_register_notifier(struct notifier_block *nb, unsigned int list)
{
	switch (list) {
	case CPUFREQ_TRANSITION_NOTIFIER:
		// Only the transition chain is set up at run time; the policy
		// chain is ready from the start.
		WARN_ON(!cpufreq_transition_chain_ready);
		return srcu_notifier_chain_register(&cpufreq_transition_chain, nb);
	case CPUFREQ_POLICY_NOTIFIER:
		return blocking_notifier_chain_register(&cpufreq_policy_chain, nb);
	default:
		return -EINVAL;
	}
}
EXPORT_SYMBOL(cpufreq_register_notifier);

extern "C" int cpufreq_unregister_notifier(struct notifier_block *nb, unsigned int list)
{
	switch (list) {
	case CPUFREQ_TRANSITION_NOTIFIER:
		return srcu_notifier_chain_unregister(&cpufreq_transition_chain, nb);
	case CPUFREQ_POLICY_NOTIFIER:
		return blocking_notifier_chain_unregister(&cpufreq_policy_chain, nb);
	default:
		return -EINVAL;
	}
}
EXPORT_SYMBOL(cpufreq_unregister_notifier);

extern "C" void cpufreq_notify_transition(struct cpufreq_transition *freqs, unsigned int state)
{
	// Listeners on an SRCU chain may sleep, which is impossible with interrupts off.
	BUG_ON(irqs_disabled());
	// Overwrites whatever the caller put in flags, which is why cpufreq_resync can pass 0.
	freqs->flags = cpufreq_current_driver ? cpufreq_current_driver->flags : 0;
	cpufreq_core_debug("notification %u of frequency transition to %u kHz\n", state, freqs->new_freq);
	struct cpufreq_policy *policy = freqs->cpu < NR_CPUS ? cpufreq_cpu_policy[freqs->cpu] : nullptr;
	switch (state) {
	case CPUFREQ_PRECHANGE:
		// A driver that disturbs the loop calibration starts from what the
		// core last knew, not from what it assumes.
		if (!(freqs->flags & CPUFREQ_CONST_LOOPS) && policy && policy->cpu == freqs->cpu && policy->cur &&
		    policy->cur != freqs->old) {
			cpufreq_core_debug("Warning: CPU frequency is %u, cpufreq assumed %u kHz.\n", freqs->old,
					   policy->cur);
			// With policy->cur at 800000 and a driver reporting 1000000 as the old frequency, the
			// listeners are told 800000, which matches the end of the last transition they saw.
			freqs->old = policy->cur;
		}
		srcu_notifier_call_chain(&cpufreq_transition_chain, CPUFREQ_PRECHANGE, freqs);
		break;
	case CPUFREQ_POSTCHANGE:
		srcu_notifier_call_chain(&cpufreq_transition_chain, CPUFREQ_POSTCHANGE, freqs);
		// Updated after the listeners have run: one that reads policy->cur during POSTCHANGE still
		// sees the old frequency. A transition reported for a CPU other than the policy's own
		// leaves cur alone.
		if (policy && policy->cpu == freqs->cpu)
			policy->cur = freqs->new_freq;
		break;
	}
}
EXPORT_SYMBOL_GPL(cpufreq_notify_transition);

extern "C" void cpufreq_resync(unsigned int cpu, unsigned int old_freq, unsigned int new_freq)
{
	cpufreq_core_debug("Warning: CPU frequency out of sync: cpufreq and timing core thinks of %u, is %u kHz.\n",
			   old_freq, new_freq);
	// The hardware has already changed, but listeners get the usual pair of events, and the second
	// one also brings policy->cur up to date.
	struct cpufreq_transition freqs = {cpu, old_freq, new_freq, 0};
	cpufreq_notify_transition(&freqs, CPUFREQ_PRECHANGE);
	cpufreq_notify_transition(&freqs, CPUFREQ_POSTCHANGE);
}

// Governors.
extern "C" struct cpufreq_governor *cpufreq_find_governor(const char *name)
{
	// The caller holds cpufreq_governors_mutex, since the list is walked without a lock here. Case
	// is ignored: "Performance" finds "performance".
	struct cpufreq_governor *t;
	list_for_each_entry(t, &cpufreq_governors, governor_list) {
		if (!strnicmp(name, t->name, CPUFREQ_NAME_LEN))
			return t;
	}
	return nullptr;
}

extern "C" int cpufreq_register_governor(struct cpufreq_governor *governor)
{
	if (!governor)
		return -EINVAL;
	// Held over both the search and the insertion, so two governors of the same name cannot both
	// find it free; the second gets -EBUSY.
	mutex_lock(&cpufreq_governors_mutex);
	int err = -EBUSY;
	if (!cpufreq_find_governor(governor->name)) {
		list_add(&governor->governor_list, &cpufreq_governors);
		err = 0;
	}
	mutex_unlock(&cpufreq_governors_mutex);
	return err;
}
EXPORT_SYMBOL_GPL(cpufreq_register_governor);

extern "C" void cpufreq_unregister_governor(struct cpufreq_governor *governor)
{
	if (!governor)
		return;
	mutex_lock(&cpufreq_governors_mutex);
	// The governor must be on the list, because list_del follows its links.
	list_del(&governor->governor_list);
	mutex_unlock(&cpufreq_governors_mutex);
}
EXPORT_SYMBOL_GPL(cpufreq_unregister_governor);

// Queries.
extern "C" unsigned int cpufreq_quick_get(unsigned int cpu)
{
	struct cpufreq_policy *policy = cpufreq_cpu_get(cpu);
	if (!policy)
		return 0;
	// The last frequency the core recorded, without asking the hardware or taking the policy's
	// semaphore; cpufreq_get does both.
	unsigned int ret = policy->cur;
	cpufreq_cpu_put(policy);
	return ret;
}
EXPORT_SYMBOL(cpufreq_quick_get);

extern "C" unsigned int cpufreq_get_locked(unsigned int cpu)
{
	// The caller has made sure that the CPU has a policy and holds its semaphore, as cpufreq_get
	// does; neither pointer is checked here.
	struct cpufreq_driver *drv = cpufreq_current_driver;
	struct cpufreq_policy *policy = cpufreq_cpu_policy[cpu];
	if (!drv->get)
		return 0;
	unsigned int freq = drv->get(cpu);
	// The hardware is the truth: tell the listeners of the jump and apply
	// the user's policy again.
	if (freq && policy->cur && !(drv->flags & CPUFREQ_CONST_LOOPS) && freq != policy->cur) {
		// If cur is 1600000 and the hardware reports 800000, listeners see a change from 1600000
		// to 800000. A zero on either side means unknown and is not treated as a mismatch.
		cpufreq_resync(cpu, policy->cur, freq);
		schedule_work(&policy->update);
	}
	return freq;
}

extern "C" unsigned int cpufreq_get(unsigned int cpu)
{
	struct cpufreq_policy *policy = cpufreq_cpu_get(cpu);
	if (!policy)
		return 0;
	// Stays 0 when the CPU goes offline before the semaphore is taken, the same answer as for a
	// CPU without a policy.
	unsigned int ret = 0;
	if (lock_policy_rwsem_read(cpu) == 0) {
		ret = cpufreq_get_locked(cpu);
		unlock_policy_rwsem_read(cpu);
	}
	cpufreq_cpu_put(policy);
	return ret;
}
EXPORT_SYMBOL(cpufreq_get);

extern "C" int cpufreq_get_policy(struct cpufreq_policy *policy, unsigned int cpu)
{
	if (!policy)
		return -EINVAL;
	struct cpufreq_policy *data = cpufreq_cpu_get(cpu);
	if (!data)
		return -EINVAL;
	// A flat copy: the kobject and pointers inside it carry no reference of their own, so it
	// serves for reading values, not for holding the policy.
	memcpy(policy, data, sizeof(*policy));
	cpufreq_cpu_put(data);
	return 0;
}
EXPORT_SYMBOL(cpufreq_get_policy);

// For callers that already hold the policy's write semaphore, such as governors handling an event;
// others use cpufreq_driver_target. A driver with setpolicy but no target gives -EINVAL.
extern "C" int __cpufreq_driver_target(struct cpufreq_policy *policy, unsigned int target_freq,
				       unsigned int relation)
{
	if (!cpu_online(policy->cpu) || !cpufreq_current_driver->target)
		return -EINVAL;
	return cpufreq_current_driver->target(policy, target_freq, relation);
}
EXPORT_SYMBOL_GPL(__cpufreq_driver_target);

extern "C" int cpufreq_driver_target(struct cpufreq_policy *policy, unsigned int target_freq, unsigned int relation)
{
	// Only the CPU number is taken from the caller's record. The work is done on the registered
	// policy, with a reference that keeps it alive while waiting for the semaphore.
	policy = policy ? cpufreq_cpu_get(policy->cpu) : nullptr;
	if (!policy)
		return -EINVAL;
	int ret = -EINVAL;
	if (lock_policy_rwsem_write(policy->cpu) == 0) {
		ret = __cpufreq_driver_target(policy, target_freq, relation);
		unlock_policy_rwsem_write(policy->cpu);
	}
	cpufreq_cpu_put(policy);
	return ret;
}
EXPORT_SYMBOL_GPL(cpufreq_driver_target);

extern "C" int __cpufreq_driver_getavg(struct cpufreq_policy *policy)
{
	policy = policy ? cpufreq_cpu_get(policy->cpu) : nullptr;
	if (!policy)
		return -EINVAL;
	// 0 also means that the CPU is offline or the driver cannot measure an average; a missing
	// policy is -EINVAL.
	int ret = 0;
	if (cpu_online(policy->cpu) && cpufreq_current_driver->getavg)
		ret = cpufreq_current_driver->getavg(policy->cpu);
	cpufreq_cpu_put(policy);
	return ret;
}
EXPORT_SYMBOL_GPL(__cpufreq_driver_getavg);

// Drivers.
static void cpufreq_install_driver(struct cpufreq_driver *driver)
{
	spin_lock_guard<irq_mode::save> g(cpufreq_state_lock);
	cpufreq_current_driver = driver;
}

static bool cpufreq_any_policy(void)
{
	for (int i = 0; i < NR_CPUS; i++)
		if (cpu_possible(i) && cpufreq_cpu_policy[i])
			return true;
	return false;
}

extern "C" int cpufreq_register_driver(struct cpufreq_driver *driver)
{
	// A driver must offer at least one way to change speed: setpolicy, which takes a whole policy,
	// or target, which takes a frequency.
	if (!driver || !driver->verify || !driver->init || (!driver->setpolicy && !driver->target))
		return -EINVAL;
	cpufreq_core_debug("trying to register driver %s\n", driver->name);
	// This flag turns off the core's comparisons of the real frequency with policy->cur, in
	// transitions, queries, suspend and resume.
	if (driver->setpolicy)
		driver->flags |= CPUFREQ_CONST_LOOPS;
	{
		// The pointer must be set before the system-device registration, since cpufreq_add_cpu
		// reads it. The lock ends with this block because adding a CPU takes it again.
		spin_lock_guard<irq_mode::save> g(cpufreq_state_lock);
		if (cpufreq_current_driver)
			return -EBUSY;
		cpufreq_current_driver = driver;
	}
	if (int err = sysdev_driver_register(&cpu_sysdev_class, &cpufreq_sysdev_driver); err) {
		cpufreq_install_driver(nullptr);
		return err;
	}
	// Looks for a policy in the table to learn whether any CPU was taken on. A sticky driver stays
	// registered even with none.
	if (!(driver->flags & CPUFREQ_STICKY) && !cpufreq_any_policy()) {
		cpufreq_core_debug("no CPU initialized for driver %s\n", driver->name);
		sysdev_driver_unregister(&cpu_sysdev_class, &cpufreq_sysdev_driver);
		cpufreq_install_driver(nullptr);
		return -ENODEV;
	}
	if (register_cpu_notifier(&cpufreq_cpu_notifier))
		printk(KERN_WARNING "cpufreq: CPUs coming online later get no policy\n");
	cpufreq_core_debug("driver %s up and running\n", driver->name);
	// Releases the hold that stood for "no driver". The failing returns above skip this, so debug
	// output stays unlimited after them.
	cpufreq_ratelimit_on();
	return 0;
}
EXPORT_SYMBOL_GPL(cpufreq_register_driver);

extern "C" int cpufreq_unregister_driver(struct cpufreq_driver *driver)
{
	// On success this hold is kept until the next driver registers; only the error path gives it
	// back.
	cpufreq_ratelimit_off();
	if (!cpufreq_current_driver || driver != cpufreq_current_driver) {
		cpufreq_ratelimit_on();
		return -EINVAL;
	}
	cpufreq_core_debug("unregistering driver %s\n", driver->name);
	// The driver pointer is cleared last, because removing the CPUs still calls the driver's exit
	// and the governor's stop through it.
	sysdev_driver_unregister(&cpu_sysdev_class, &cpufreq_sysdev_driver);
	unregister_cpu_notifier(&cpufreq_cpu_notifier);
	cpufreq_install_driver(nullptr);
	return 0;
}
EXPORT_SYMBOL_GPL(cpufreq_unregister_driver);

// Start-up: the transition chain before its first listener (the
// time-stamp counter's), then the per-CPU owners and semaphores.
static int cpufreq_transition_chain_init(void)
{
	srcu_init_notifier_head(&cpufreq_transition_chain);
	cpufreq_transition_chain_ready = true;
	return 0;
}
pre_smp_initcall(cpufreq_transition_chain_init);

static int cpufreq_core_init(void)
{
	// One static key for the whole array puts all the semaphores in a single lock-checking class.
	static struct lock_class_key {
		char c;
	} key;
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		// Makes the BUG_ON in the lock functions catch a CPU that is locked before cpufreq_add_cpu
		// has given it an owner.
		cpufreq_policy_owner[cpu] = -1;
		__init_rwsem(&cpu_policy_rwsem[cpu], "&per_cpu(cpu_policy_rwsem, cpu)", &key);
	}
	return 0;
}
core_initcall(cpufreq_core_init);
