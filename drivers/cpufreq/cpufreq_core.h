#pragma once
// What the frequency-scaling core shares with the policy lifecycle and the
// policy files of this folder.
#include <quarn/cpufreq.h>
#include <quarn/mutex.h>
#include <quarn/notifier.h>
#include <quarn/rwsem.h>
#include <quarn/spinlock.h>
#include <quarn/sysdev.h>

#define cpufreq_core_debug(msg...) cpufreq_debug_printk(CPUFREQ_DEBUG_CORE, "cpufreq-core", msg)

EXTERN_C_BEGIN
// The debug output's types ("cpufreq.debug").
extern unsigned int cpufreq_debug;
// Guards the driver pointer and the per-CPU policy pointers; innermost.
extern spinlock_t cpufreq_state_lock;
extern struct cpufreq_driver *cpufreq_current_driver;
extern struct cpufreq_policy *cpufreq_cpu_policy[NR_CPUS];
extern struct cpufreq_governor *cpufreq_saved_governor[NR_CPUS];
extern int cpufreq_policy_owner[NR_CPUS];
extern struct rwsem cpu_policy_rwsem[NR_CPUS];
// Newest first, under cpufreq_governors_mutex.
extern struct list_head cpufreq_governors;
extern struct mutex cpufreq_governors_mutex;
extern struct blocking_notifier_head cpufreq_policy_chain;
extern struct srcu_notifier_head cpufreq_transition_chain;
extern struct sysdev_driver cpufreq_sysdev_driver;
extern struct notifier_block cpufreq_cpu_notifier;
extern struct ktype cpufreq_policy_ktype;

void cpufreq_ratelimit_off(void);
void cpufreq_ratelimit_on(void);
unsigned int cpufreq_ratelimit_hold_count(void);
// The caller holds the owner's write semaphore of the current policy.
int cpufreq_set_policy_locked(struct cpufreq_policy *data, struct cpufreq_policy *policy);
int cpufreq_governor_event(struct cpufreq_policy *policy, unsigned int event);
struct cpufreq_governor *cpufreq_find_governor(const char *name);
unsigned int cpufreq_get_locked(unsigned int cpu);
void cpufreq_resync(unsigned int cpu, unsigned int old_freq, unsigned int new_freq);
void cpufreq_update_work(struct work_struct *work);

int cpufreq_add_cpu(struct sys_device *sys_dev);
int cpufreq_sysdev_remove(struct sys_device *sys_dev);
int cpufreq_remove_cpu(struct sys_device *sys_dev);
int cpufreq_hotplug_callback(struct notifier_block *nb, unsigned long action, void *hcpu);
int cpufreq_sysdev_suspend(struct sys_device *sysdev, pm_message_t pmsg);
int cpufreq_sysdev_resume(struct sys_device *sysdev);
void cpufreq_policy_release(struct kobject *kobj);
// Creates the policy's directory and its files; the caller undoes a failure
// by dropping the object's reference.
int cpufreq_policy_add_files(struct cpufreq_policy *policy, struct sys_device *sys_dev);
// A CPU list as the policy files show it: increasing, one space between,
// cut once the text is longer than 4090 characters, then a newline.
ssize_t cpufreq_show_cpus(const cpumask_t &mask, char *buf);
EXTERN_C_END
