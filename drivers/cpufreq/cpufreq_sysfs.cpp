// A policy's directory "cpufreq" under its owner CPU's device: the limits,
// the CPUs, the governor and the speeds.
#include <quarn/cpufreq.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/kmod.h>
#include <quarn/kstrdup.h>
#include <asm/page.h>
#include <quarn/mutex.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/sysfs.h>
#include "cpufreq_core.h"

// Past these lengths a list stops growing, so that its last entry and the
// newline still fit the page.
#define CPUFREQ_CPU_LIST_CUT 4090
#define CPUFREQ_GOVERNOR_LIST_CUT 4077

// An empty mask gives the newline alone. With CPUs 0 and 2 set the text is "0 2\n", because the
// space goes before an entry and just when something already stands in the buffer.
extern "C" ssize_t cpufreq_show_cpus(const cpumask_t &mask, char *buf)
{
	ssize_t i = 0;
	int cpu;
	for_each_cpu_mask(cpu, mask) {
		// The two bytes held back from the size in both calls are for the newline and the
		// terminating NUL that the closing sprintf adds without a bound of its own.
		if (i)
			i += scnprintf(&buf[i], PAGE_SIZE - i - 2, " ");
		i += scnprintf(&buf[i], PAGE_SIZE - i - 2, "%u", cpu);
		if (i > CPUFREQ_CPU_LIST_CUT)
			break;
	}
	i += sprintf(&buf[i], "\n");
	return i;
}

// The generated function runs under the read lock that cpufreq_attr_show holds, so it may read the
// policy's fields directly.
#define show_u32(file, expr)                                                     \
	static ssize_t show_##file(struct cpufreq_policy *policy, char *buf)      \
	{                                                                        \
		return sprintf(buf, "%u\n", (expr));                             \
	}

show_u32(cpuinfo_min_freq, policy->cpuinfo.min_freq);
show_u32(cpuinfo_max_freq, policy->cpuinfo.max_freq);
show_u32(scaling_min_freq, policy->min);
show_u32(scaling_max_freq, policy->max);
show_u32(scaling_cur_freq, policy->cur);

// A limit written: the copy's bound replaced, the policy set from it, and
// the user's request following what is in force either way.
static ssize_t store_limit(struct cpufreq_policy *policy, const char *buf, size_t count, bool max)
{
	struct cpufreq_policy new_policy;
	// Work on a copy: cpufreq_apply_policy compares the new bounds with those still in force in
	// the policy, so the policy itself must not change beforehand.
	if (cpufreq_get_policy(&new_policy, policy->cpu))
		return -EINVAL;
	unsigned int value;
	if (sscanf(buf, "%u", &value) != 1)
		return -EINVAL;
	(max ? new_policy.max : new_policy.min) = value;
	// The write lock this call expects was taken by cpufreq_attr_store. The driver may narrow the
	// value: a minimum of 500000 on hardware that starts at 800000 succeeds and leaves 800000 in
	// force, which is then what the user's request records.
	int ret = cpufreq_set_policy_locked(policy, &new_policy);
	if (max)
		policy->user_policy.max = policy->max;
	else
		policy->user_policy.min = policy->min;
	return ret ? ret : (ssize_t)count;
}

static ssize_t store_scaling_min_freq(struct cpufreq_policy *policy, const char *buf, size_t count)
{
	return store_limit(policy, buf, count, false);
}

static ssize_t store_scaling_max_freq(struct cpufreq_policy *policy, const char *buf, size_t count)
{
	return store_limit(policy, buf, count, true);
}

static ssize_t show_affected_cpus(struct cpufreq_policy *policy, char *buf)
{
	return cpufreq_show_cpus(policy->cpus, buf);
}

static ssize_t show_related_cpus(struct cpufreq_policy *policy, char *buf)
{
	// A driver that fills in no related CPUs leaves that mask empty, and the CPUs sharing the
	// policy are shown instead.
	return cpufreq_show_cpus(cpus_empty(policy->related_cpus) ? policy->cpus : policy->related_cpus, buf);
}

// cpufreq_apply_policy stores the policy field just for a driver with setpolicy, so the field is
// looked at first and a governor's name is the answer for the others. A policy with neither gives
// -EINVAL.
static ssize_t show_scaling_governor(struct cpufreq_policy *policy, char *buf)
{
	if (policy->policy == CPUFREQ_POLICY_POWERSAVE)
		return sprintf(buf, "powersave\n");
	if (policy->policy == CPUFREQ_POLICY_PERFORMANCE)
		return sprintf(buf, "performance\n");
	if (policy->governor)
		return scnprintf(buf, CPUFREQ_NAME_LEN, "%s\n", policy->governor->name);
	return -EINVAL;
}

// The governor named, loading "cpufreq_<name>" when none is registered;
// the loader runs without the governors' mutex, which a loading governor
// takes to register.
static struct cpufreq_governor *cpufreq_lookup_or_load(const char *name)
{
	mutex_lock(&cpufreq_governors_mutex);
	struct cpufreq_governor *t = cpufreq_find_governor(name);
	if (!t) {
		char *module = kasprintf(GFP_KERNEL, "cpufreq_%s", name);
		if (module) {
			mutex_unlock(&cpufreq_governors_mutex);
			int ret = request_module("%s", module);
			mutex_lock(&cpufreq_governors_mutex);
			// The mutex was dropped while the loader ran, so the list is searched again: a module
			// that loaded has had its chance to register. When the name cannot be allocated or the
			// loading fails, t stays null and the caller turns that into -EINVAL.
			if (ret == 0)
				t = cpufreq_find_governor(name);
			kfree(module);
		}
	}
	mutex_unlock(&cpufreq_governors_mutex);
	return t;
}

// Fills in one of the two results and leaves the other as it was: a driver with setpolicy knows
// two fixed words and gets *policy, one with target gets *governor. The caller passes fields of
// its policy copy, so the untouched one keeps the value in force.
static int cpufreq_parse_governor(const char *name, unsigned int *policy, struct cpufreq_governor **governor)
{
	struct cpufreq_driver *drv = cpufreq_current_driver;
	if (!drv)
		return -EINVAL;
	if (drv->setpolicy) {
		if (!strnicmp(name, "performance", CPUFREQ_NAME_LEN)) {
			*policy = CPUFREQ_POLICY_PERFORMANCE;
			return 0;
		}
		if (!strnicmp(name, "powersave", CPUFREQ_NAME_LEN)) {
			*policy = CPUFREQ_POLICY_POWERSAVE;
			return 0;
		}
		return -EINVAL;
	}
	*governor = cpufreq_lookup_or_load(name);
	return *governor ? 0 : -EINVAL;
}

static ssize_t store_scaling_governor(struct cpufreq_policy *policy, const char *buf, size_t count)
{
	struct cpufreq_policy new_policy;
	if (cpufreq_get_policy(&new_policy, policy->cpu))
		return -EINVAL;
	// Fifteen characters and the terminating NUL. The conversion skips leading white space and
	// stops at the next, so a trailing newline from the shell does not become part of the name.
	char name[16];
	if (sscanf(buf, "%15s", name) != 1)
		return -EINVAL;
	if (cpufreq_parse_governor(name, &new_policy.policy, &new_policy.governor))
		return -EINVAL;
	int ret = cpufreq_set_policy_locked(policy, &new_policy);
	// Both fields are copied back from the policy even after a failure. When the new governor does
	// not start and the old one runs again, the user's request names the old one too, and a later
	// cpufreq_update_policy does not retry the failed one.
	policy->user_policy.policy = policy->policy;
	policy->user_policy.governor = policy->governor;
	return ret ? ret : (ssize_t)count;
}

static ssize_t show_scaling_driver(struct cpufreq_policy *policy, char *buf)
{
	return scnprintf(buf, CPUFREQ_NAME_LEN, "%s\n", cpufreq_current_driver->name);
}

static ssize_t show_scaling_available_governors(struct cpufreq_policy *policy, char *buf)
{
	// Without target there is no governor to choose; the two words are those
	// cpufreq_parse_governor accepts for a setpolicy driver.
	if (!cpufreq_current_driver->target)
		return sprintf(buf, "performance powersave\n");
	ssize_t i = 0;
	struct cpufreq_governor *t;
	mutex_lock(&cpufreq_governors_mutex);
	list_for_each_entry(t, &cpufreq_governors, governor_list) {
		// Tested before an entry is added, so the text may pass the cut by one entry. With
		// five-character entries the 816th starts at 4075 and ends at 4080, and the loop stops
		// there.
		if (i > CPUFREQ_GOVERNOR_LIST_CUT)
			break;
		i += scnprintf(&buf[i], CPUFREQ_NAME_LEN, "%s ", t->name);
	}
	mutex_unlock(&cpufreq_governors_mutex);
	i += sprintf(&buf[i], "\n");
	return i;
}

static ssize_t show_scaling_setspeed(struct cpufreq_policy *policy, char *buf)
{
	if (!policy->governor || !policy->governor->show_setspeed)
		return sprintf(buf, "<unsupported>\n");
	return policy->governor->show_setspeed(policy, buf);
}

// A governor without the hook refuses the write with -EINVAL, while reading the same file gives
// the text "<unsupported>" and no error.
static ssize_t store_scaling_setspeed(struct cpufreq_policy *policy, const char *buf, size_t count)
{
	if (!policy->governor || !policy->governor->store_setspeed)
		return -EINVAL;
	unsigned int freq = 0;
	if (sscanf(buf, "%u", &freq) != 1)
		return -EINVAL;
	(void)policy->governor->store_setspeed(policy, freq);
	return count;
}

static ssize_t show_cpuinfo_cur_freq(struct cpufreq_policy *policy, char *buf)
{
	// The locked variant is used because cpufreq_attr_show already holds the policy's lock for
	// reading. Zero stands for a frequency that could not be had.
	unsigned int cur = cpufreq_get_locked(policy->cpu);
	if (!cur)
		return sprintf(buf, "<unknown>");
	return sprintf(buf, "%u\n", cur);
}

// The initializer gives name, owner and mode, then the two handlers. A read-only file has a null
// store, which cpufreq_attr_store answers with -EIO.
#define cpufreq_ro(file) static struct freq_attr file = {{#file, nullptr, 0444}, show_##file, nullptr}
#define cpufreq_rw(file) static struct freq_attr file = {{#file, nullptr, 0644}, show_##file, store_##file}

cpufreq_ro(cpuinfo_min_freq);
cpufreq_ro(cpuinfo_max_freq);
cpufreq_rw(scaling_min_freq);
cpufreq_rw(scaling_max_freq);
cpufreq_ro(affected_cpus);
cpufreq_ro(related_cpus);
cpufreq_rw(scaling_governor);
cpufreq_ro(scaling_driver);
cpufreq_ro(scaling_available_governors);
cpufreq_rw(scaling_setspeed);
cpufreq_ro(scaling_cur_freq);
// The hardware's own reading may cost a slow access: the owner's only.
static struct freq_attr cpuinfo_cur_freq = {{"cpuinfo_cur_freq", nullptr, 0400}, show_cpuinfo_cur_freq, nullptr};

// Files that do not depend on the driver's operations. The two current-frequency files are left
// out, since cpufreq_policy_add_files creates them just for drivers with get or target. The null
// entry ends the list.
static struct attribute *cpufreq_default_attrs[] = {
	&cpuinfo_min_freq.attr,
	&cpuinfo_max_freq.attr,
	&scaling_min_freq.attr,
	&scaling_max_freq.attr,
	&affected_cpus.attr,
	&related_cpus.attr,
	&scaling_governor.attr,
	&scaling_driver.attr,
	&scaling_available_governors.attr,
	&scaling_setspeed.attr,
	nullptr,
};

static struct freq_attr *to_freq_attr(struct attribute *attr) { return container_of(attr, struct freq_attr, attr); }
static struct cpufreq_policy *to_policy(struct kobject *kobj)
{
	return container_of(kobj, struct cpufreq_policy, kobj);
}

// Common entry for reading a policy file. The policy is looked up again by its CPU number to hold
// a reference during the call; a policy that is gone, or a lock that is refused, gives -EINVAL.
// The reference is dropped after the lock.
static ssize_t cpufreq_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct cpufreq_policy *policy = cpufreq_cpu_get(to_policy(kobj)->cpu);
	if (!policy)
		return -EINVAL;
	ssize_t ret = -EINVAL;
	if (lock_policy_rwsem_read(policy->cpu) == 0) {
		struct freq_attr *fattr = to_freq_attr(attr);
		ret = fattr->show ? fattr->show(policy, buf) : -EIO;
		unlock_policy_rwsem_read(policy->cpu);
	}
	cpufreq_cpu_put(policy);
	return ret;
}

// The same path as for reading but with the write lock, because the store handlers change the
// policy and call cpufreq_set_policy_locked, which relies on its caller for the lock.
static ssize_t cpufreq_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	struct cpufreq_policy *policy = cpufreq_cpu_get(to_policy(kobj)->cpu);
	if (!policy)
		return -EINVAL;
	ssize_t ret = -EINVAL;
	if (lock_policy_rwsem_write(policy->cpu) == 0) {
		struct freq_attr *fattr = to_freq_attr(attr);
		ret = fattr->store ? fattr->store(policy, buf, count) : -EIO;
		unlock_policy_rwsem_write(policy->cpu);
	}
	cpufreq_cpu_put(policy);
	return ret;
}

static const struct sysfs_ops cpufreq_sysfs_ops = {
	.show = cpufreq_attr_show,
	.store = cpufreq_attr_store,
};

// The kobject is embedded in the policy, so the release function here is what ends the policy's
// life when the last reference to the kobject is dropped.
struct ktype cpufreq_policy_ktype = {
	.release = cpufreq_policy_release,
	.sysfs_ops = &cpufreq_sysfs_ops,
	.default_attributes = cpufreq_default_attrs,
};

// The kobject must exist before files can be put under it, and adding it brings the default files.
// The driver's own list is optional and ends with a null entry, hence the test of both the array
// and the element.
extern "C" int cpufreq_policy_add_files(struct cpufreq_policy *policy, struct sys_device *sys_dev)
{
	struct cpufreq_driver *drv = cpufreq_current_driver;
	if (int ret = kobject_init_and_add(&policy->kobj, &cpufreq_policy_ktype, &sys_dev->kobj, "cpufreq"); ret)
		return ret;
	for (struct freq_attr **a = drv->attr; a && *a; a++)
		if (int ret = sysfs_create_file(&policy->kobj, &(*a)->attr); ret)
			return ret;
	if (drv->get)
		if (int ret = sysfs_create_file(&policy->kobj, &cpuinfo_cur_freq.attr); ret)
			return ret;
	if (drv->target)
		if (int ret = sysfs_create_file(&policy->kobj, &scaling_cur_freq.attr); ret)
			return ret;
	return 0;
}
