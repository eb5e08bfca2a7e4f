// Policies are born and end with their CPUs: the operations the core
// registers with the CPU system-device class and on the hot-plug chain,
// and the checks of the frequency around system suspend and resume.
#include <quarn/cpu.h>
#include <quarn/cpufreq.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/module.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/sysfs.h>
#include "cpufreq_core.h"

// Another CPU of the group already has the policy: this one joins it
// through a link, and the new record goes. Called with this CPU's write
// semaphore held; returns with it released.
static int cpufreq_join_policy(struct cpufreq_policy *policy, struct cpufreq_policy *managed,
			       struct sys_device *sys_dev)
{
	struct cpufreq_driver *drv = cpufreq_current_driver;
	unsigned int cpu = sys_dev->id;
	// The link holds the policy only: the driver's unregistration removes
	// every link before its module can go, and a link holding the module
	// would keep the module from ever being removed.
	module_put(drv->owner);
	unlock_policy_rwsem_write(cpu);
	cpufreq_policy_owner[cpu] = managed->cpu;
	if (lock_policy_rwsem_write(cpu) < 0) {
		// Gone offline meanwhile: nothing to join.
		kobject_put(&managed->kobj);
		if (drv->exit)
			drv->exit(policy);
		return 0;
	}
	{
		spin_lock_guard<irq_mode::save> g(cpufreq_state_lock);
		managed->cpus = policy->cpus;
		cpufreq_cpu_policy[cpu] = managed;
	}
	cpufreq_core_debug("CPU already managed, adding link\n");
	// The look-up's reference on the policy now belongs to the link.
	int ret = sysfs_create_link(&sys_dev->kobj, &managed->kobj, "cpufreq");
	if (drv->exit)
		drv->exit(policy);
	unlock_policy_rwsem_write(cpu);
	return ret;
}

// The first other CPU of the group that already has a policy, with a
// reference on it; or null.
static struct cpufreq_policy *cpufreq_find_group_policy(struct cpufreq_policy *policy, unsigned int cpu)
{
	int j;
	for_each_cpu_mask(j, policy->cpus) {
		if ((unsigned int)j == cpu)
			continue;
		if (struct cpufreq_policy *managed = cpufreq_cpu_get(j))
			return managed;
	}
	return nullptr;
}

static void cpufreq_remove_member_links(struct cpufreq_policy *policy, const cpumask_t &linked)
{
	int j;
	for_each_cpu_mask(j, linked) {
		sysfs_remove_link(&get_cpu_sysdev(j)->kobj, "cpufreq");
		kobject_put(&policy->kobj);
	}
}

// Links every other online member's "cpufreq" to the policy's directory,
// recording in linked the CPUs that got one.
static int cpufreq_link_members(struct cpufreq_policy *policy, cpumask_t &linked)
{
	int j;
	for_each_cpu_mask(j, policy->cpus) {
		if ((unsigned int)j == policy->cpu || !cpu_online(j))
			continue;
		cpufreq_core_debug("CPU %u already managed, adding link\n", j);
		kobject_get(&policy->kobj); // the link's
		if (int ret = sysfs_create_link(&get_cpu_sysdev(j)->kobj, &policy->kobj, "cpufreq"); ret) {
			kobject_put(&policy->kobj);
			return ret;
		}
		cpu_set(j, linked);
	}
	return 0;
}

// The new policy gets its directory, its members and its governor. Called
// with the owner's write semaphore held; on failure everything is undone
// but the driver's exit, the semaphore and the memory.
static int cpufreq_publish_policy(struct cpufreq_policy *policy, struct sys_device *sys_dev)
{
	struct cpufreq_policy new_policy;
	memcpy(&new_policy, policy, sizeof(new_policy));
	cpumask_t linked = CPU_MASK_NONE;
	int ret = cpufreq_policy_add_files(policy, sys_dev);
	if (!ret) {
		spin_lock_guard<irq_mode::save> g(cpufreq_state_lock);
		int j;
		for_each_cpu_mask(j, policy->cpus) {
			cpufreq_cpu_policy[j] = policy;
			cpufreq_policy_owner[j] = policy->cpu;
		}
	}
	if (!ret)
		ret = cpufreq_link_members(policy, linked);
	if (!ret) {
		// Starts the copy's governor: the default or the restored one.
		policy->governor = nullptr;
		ret = cpufreq_set_policy_locked(policy, &new_policy);
		policy->user_policy.policy = policy->policy;
		policy->user_policy.governor = policy->governor;
		if (ret)
			cpufreq_core_debug("setting policy failed\n");
	}
	if (!ret)
		return 0;
	cpufreq_remove_member_links(policy, linked);
	{
		spin_lock_guard<irq_mode::save> g(cpufreq_state_lock);
		int j;
		for_each_cpu_mask(j, policy->cpus)
			cpufreq_cpu_policy[j] = nullptr;
	}
	kobject_put(&policy->kobj);
	wait_for_completion(&policy->kobj_released);
	return ret;
}

// Runs the driver's init on a fresh record for this CPU and either joins
// the group's existing policy or publishes the new one. Called with the
// CPU's write semaphore held; returns with it released, and *published
// set when the record lives on as the policy.
static int cpufreq_init_policy(struct cpufreq_policy *policy, struct sys_device *sys_dev, bool *published)
{
	struct cpufreq_driver *drv = cpufreq_current_driver;
	unsigned int cpu = sys_dev->id;
	if (int ret = drv->init(policy); ret) {
		cpufreq_core_debug("initialization failed\n");
		unlock_policy_rwsem_write(cpu);
		return ret;
	}
	policy->user_policy.min = policy->cpuinfo.min_freq;
	policy->user_policy.max = policy->cpuinfo.max_freq;
	blocking_notifier_call_chain(&cpufreq_policy_chain, CPUFREQ_START, policy);
	if (cpufreq_saved_governor[cpu]) {
		policy->governor = cpufreq_saved_governor[cpu];
		cpufreq_core_debug("Restoring governor %s for cpu %d\n", policy->governor->name, (int)cpu);
	}
	if (struct cpufreq_policy *managed = cpufreq_find_group_policy(policy, cpu))
		return cpufreq_join_policy(policy, managed, sys_dev);
	if (int ret = cpufreq_publish_policy(policy, sys_dev); ret) {
		if (drv->exit)
			drv->exit(policy);
		unlock_policy_rwsem_write(cpu);
		return ret;
	}
	*published = true;
	unlock_policy_rwsem_write(cpu);
	(void)kobject_uevent(&policy->kobj, KOBJ_ADD);
	return 0;
}

// A fresh record for the CPU, with its semaphore taken; null with *ret set
// when there is none to make.
static struct cpufreq_policy *cpufreq_alloc_policy(unsigned int cpu, int *ret)
{
	auto *policy = static_cast<struct cpufreq_policy *>(kzalloc(sizeof(struct cpufreq_policy), GFP_KERNEL));
	if (!policy) {
		*ret = -ENOMEM;
		return nullptr;
	}
	policy->cpu = cpu;
	policy->cpus = cpumask_of_cpu(cpu);
	cpufreq_policy_owner[cpu] = cpu;
	if (lock_policy_rwsem_write(cpu) < 0) {
		kfree(policy); // went offline meanwhile
		*ret = 0;
		return nullptr;
	}
	init_completion(&policy->kobj_released);
	INIT_WORK(&policy->update, cpufreq_update_work);
	policy->governor = &cpufreq_gov_userspace;
	return policy;
}

extern "C" int cpufreq_add_cpu(struct sys_device *sys_dev)
{
	unsigned int cpu = sys_dev->id;
	if (cpu >= NR_CPUS || !cpu_online(cpu))
		return 0;
	cpufreq_ratelimit_off();
	cpufreq_core_debug("adding CPU %u\n", cpu);
	int ret = 0;
	struct module *owner = cpufreq_current_driver->owner;
	if (struct cpufreq_policy *existing = cpufreq_cpu_get(cpu)) {
		cpufreq_cpu_put(existing);
	} else if (!try_module_get(owner)) {
		ret = -EINVAL;
	} else {
		if (struct cpufreq_policy *policy = cpufreq_alloc_policy(cpu, &ret)) {
			bool published = false;
			ret = cpufreq_init_policy(policy, sys_dev, &published);
			if (!published)
				kfree(policy);
			else
				cpufreq_core_debug("initialization complete\n");
		}
		module_put(owner);
	}
	cpufreq_ratelimit_on();
	return ret;
}

// Called with the CPU's write semaphore held; releases it.
extern "C" int cpufreq_remove_cpu(struct sys_device *sys_dev)
{
	unsigned int cpu = sys_dev->id;
	cpufreq_ratelimit_off();
	cpufreq_core_debug("unregistering CPU %u\n", cpu);
	unsigned long flags;
	spin_lock_irqsave(&cpufreq_state_lock, flags);
	struct cpufreq_policy *data = cpufreq_cpu_policy[cpu];
	if (!data) {
		spin_unlock_irqrestore(&cpufreq_state_lock, flags);
		cpufreq_ratelimit_on();
		unlock_policy_rwsem_write(cpu);
		return -EINVAL;
	}
	cpufreq_cpu_policy[cpu] = nullptr;
	if (cpu != data->cpu) {
		cpufreq_core_debug("removing link\n");
		cpu_clear(cpu, data->cpus);
		spin_unlock_irqrestore(&cpufreq_state_lock, flags);
		sysfs_remove_link(&sys_dev->kobj, "cpufreq");
		kobject_put(&data->kobj); // the link's
		cpufreq_ratelimit_on();
		unlock_policy_rwsem_write(cpu);
		return 0;
	}
	cpufreq_saved_governor[cpu] = data->governor;
	int j;
	for_each_cpu_mask(j, data->cpus)
		if ((unsigned int)j != cpu)
			cpufreq_cpu_policy[j] = nullptr;
	spin_unlock_irqrestore(&cpufreq_state_lock, flags);
	for_each_cpu_mask(j, data->cpus) {
		if ((unsigned int)j == cpu)
			continue;
		cpufreq_core_debug("removing link for cpu %u\n", j);
		cpufreq_saved_governor[j] = data->governor;
		sysfs_remove_link(&get_cpu_sysdev(j)->kobj, "cpufreq");
		kobject_put(&data->kobj); // the link's
	}
	if (cpufreq_current_driver->target)
		(void)cpufreq_governor_event(data, CPUFREQ_GOV_STOP);
	unlock_policy_rwsem_write(cpu);
	kobject_put(&data->kobj);
	cpufreq_core_debug("waiting for dropping of refcount\n");
	wait_for_completion(&data->kobj_released);
	cpufreq_core_debug("wait complete\n");
	if (cpufreq_current_driver->exit)
		cpufreq_current_driver->exit(data);
	kfree(data);
	cpufreq_ratelimit_on();
	return 0;
}

extern "C" int cpufreq_sysdev_remove(struct sys_device *sys_dev)
{
	unsigned int cpu = sys_dev->id;
	if (cpu >= NR_CPUS || !cpu_online(cpu))
		return 0;
	if (lock_policy_rwsem_write(cpu) < 0)
		return 0;
	return cpufreq_remove_cpu(sys_dev);
}

extern "C" void cpufreq_policy_release(struct kobject *kobj)
{
	struct cpufreq_policy *policy = container_of(kobj, struct cpufreq_policy, kobj);
	cpufreq_core_debug("last reference is dropped\n");
	complete(&policy->kobj_released);
}

extern "C" int cpufreq_hotplug_callback(struct notifier_block *nb, unsigned long action, void *hcpu)
{
	unsigned int cpu = (unsigned int)(unsigned long)hcpu;
	struct sys_device *sys_dev = get_cpu_sysdev(cpu);
	if (!sys_dev)
		return NOTIFY_OK;
	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_ONLINE:
	case CPU_DOWN_FAILED:
		(void)cpufreq_add_cpu(sys_dev);
		break;
	case CPU_DOWN_PREPARE:
		if (lock_policy_rwsem_write(cpu) == 0)
			(void)cpufreq_remove_cpu(sys_dev);
		break;
	}
	return NOTIFY_OK;
}

struct notifier_block cpufreq_cpu_notifier = {
	.notifier_call = cpufreq_hotplug_callback,
	.next = nullptr,
	.priority = 0,
};

// What suspend and resume share: the owner's policy, and the check that the
// hardware still runs at the frequency the core believes.
struct cpufreq_pm_step {
	const char *name; // "suspend" or "resume"
	unsigned int event;
};

static void cpufreq_pm_check_freq(struct cpufreq_policy *policy, const cpufreq_pm_step &step)
{
	struct cpufreq_driver *drv = cpufreq_current_driver;
	if (drv->flags & CPUFREQ_CONST_LOOPS)
		return;
	unsigned int freq = drv->get ? drv->get(policy->cpu) : 0;
	if (!freq || !policy->cur) {
		printk(KERN_ERR "cpufreq: %s failed to assert current frequency is what timing core thinks it is.\n",
		       step.name);
		return;
	}
	if (freq == policy->cur)
		return;
	if (!(drv->flags & CPUFREQ_PM_NO_WARN))
		cpufreq_core_debug("Warning: CPU frequency is %u, cpufreq assumed %u kHz.\n", freq, policy->cur);
	struct cpufreq_transition freqs = {policy->cpu, policy->cur, freq, drv->flags};
	srcu_notifier_call_chain(&cpufreq_transition_chain, step.event, &freqs);
	policy->cur = freq;
}

// The owner's policy with a reference, or null with *ret the result for a
// CPU that has nothing to do.
static struct cpufreq_policy *cpufreq_pm_policy(struct sys_device *sysdev, int *ret)
{
	unsigned int cpu = sysdev->id;
	*ret = 0;
	if (cpu >= NR_CPUS || !cpu_online(cpu))
		return nullptr;
	struct cpufreq_policy *policy = cpufreq_cpu_get(cpu);
	if (!policy) {
		*ret = -EINVAL;
		return nullptr;
	}
	if (cpu != policy->cpu) {
		cpufreq_cpu_put(policy);
		return nullptr;
	}
	return policy;
}

extern "C" int cpufreq_sysdev_suspend(struct sys_device *sysdev, pm_message_t pmsg)
{
	cpufreq_core_debug("suspending cpu %u\n", sysdev->id);
	int ret;
	struct cpufreq_policy *policy = cpufreq_pm_policy(sysdev, &ret);
	if (!policy)
		return ret;
	if (cpufreq_current_driver->suspend) {
		ret = cpufreq_current_driver->suspend(policy, pmsg);
		if (ret) {
			printk(KERN_ERR "cpufreq: suspend failed in ->suspend step on CPU %u\n", policy->cpu);
			cpufreq_cpu_put(policy);
			return ret;
		}
	}
	cpufreq_pm_check_freq(policy, {"suspend", CPUFREQ_SUSPENDCHANGE});
	cpufreq_cpu_put(policy);
	return 0;
}

extern "C" int cpufreq_sysdev_resume(struct sys_device *sysdev)
{
	cpufreq_core_debug("resuming cpu %u\n", sysdev->id);
	int ret;
	struct cpufreq_policy *policy = cpufreq_pm_policy(sysdev, &ret);
	if (!policy)
		return ret;
	if (cpufreq_current_driver->resume) {
		ret = cpufreq_current_driver->resume(policy);
		if (ret) {
			printk(KERN_ERR "cpufreq: resume failed in ->resume step on CPU %u\n", policy->cpu);
			cpufreq_cpu_put(policy);
			return ret;
		}
	}
	cpufreq_pm_check_freq(policy, {"resume", CPUFREQ_RESUMECHANGE});
	schedule_work(&policy->update);
	cpufreq_cpu_put(policy);
	return 0;
}

struct sysdev_driver cpufreq_sysdev_driver = {
	.entry = {},
	.add = cpufreq_add_cpu,
	.remove = cpufreq_sysdev_remove,
	.shutdown = nullptr,
	.suspend = cpufreq_sysdev_suspend,
	.resume = cpufreq_sysdev_resume,
};
