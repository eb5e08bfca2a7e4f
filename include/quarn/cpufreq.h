#pragma once
// Processor frequency scaling: one driver sets the clock of each group of
// CPUs that share one, governors choose the frequency within a policy's
// limits, and listeners hear of policy changes and frequency transitions.
// All frequencies are kHz.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/cpumask.h>
#include <quarn/kobject.h>
#include <quarn/completion.h>
#include <quarn/workqueue.h>
#include <quarn/list.h>
#include <quarn/device.h>

struct module;
struct notifier_block;
struct cpufreq_governor;

#define CPUFREQ_NAME_LEN 16

// Driver flags.
#define CPUFREQ_STICKY 0x01 // stay registered without any policy
#define CPUFREQ_CONST_LOOPS 0x02 // changes leave the loop calibration alone
#define CPUFREQ_PM_NO_WARN 0x04 // no warning when suspend or resume finds a change

// Policies of drivers that choose the frequency themselves.
#define CPUFREQ_POLICY_POWERSAVE 1
#define CPUFREQ_POLICY_PERFORMANCE 2

// Governor events.
#define CPUFREQ_GOV_START 1
#define CPUFREQ_GOV_STOP 2
#define CPUFREQ_GOV_LIMITS 3

// Relations for a target frequency.
#define CPUFREQ_RELATION_L 0 // lowest supported at or above
#define CPUFREQ_RELATION_H 1 // highest supported at or below

// Notifier lists and their events.
#define CPUFREQ_TRANSITION_NOTIFIER 0
#define CPUFREQ_POLICY_NOTIFIER 1
#define CPUFREQ_ADJUST 0
#define CPUFREQ_INCOMPATIBLE 1
#define CPUFREQ_NOTIFY 2
#define CPUFREQ_START 3
#define CPUFREQ_PRECHANGE 0
#define CPUFREQ_POSTCHANGE 1
#define CPUFREQ_RESUMECHANGE 8
#define CPUFREQ_SUSPENDCHANGE 9

// Debug output types.
#define CPUFREQ_DEBUG_CORE 1
#define CPUFREQ_DEBUG_DRIVER 2
#define CPUFREQ_DEBUG_GOVERNOR 4

struct cpufreq_cpuinfo {
	u32 max_freq;
	u32 min_freq;
	u32 transition_latency;
};

struct cpufreq_real_policy {
	u32 min;
	u32 max;
	u32 policy;
	struct cpufreq_governor *governor;
};

struct cpufreq_policy {
	// constant after the driver's init (cpus changes under the state lock):
	cpumask_t cpus;
	cpumask_t related_cpus;
	u32 shared_type;
	u32 cpu; // owner: its semaphore guards the policy
	struct cpufreq_cpuinfo cpuinfo;
	// under the owner's write semaphore:
	u32 min;
	u32 max;
	u32 cur; // 0 while unknown
	u32 policy;
	struct cpufreq_governor *governor;
	struct work_struct update;
	struct cpufreq_real_policy user_policy;
	struct kobject kobj;
	struct completion kobj_released;
};

struct cpufreq_transition {
	u32 cpu;
	u32 old;
	u32 new_freq; // the new frequency ("new" is a C++ keyword)
	u8 flags; // the driver's flags, filled in by the core
};

struct cpufreq_governor {
	char name[CPUFREQ_NAME_LEN];
	int (*governor)(struct cpufreq_policy *policy, unsigned int event);
	ssize_t (*show_setspeed)(struct cpufreq_policy *policy, char *buf);
	int (*store_setspeed)(struct cpufreq_policy *policy, unsigned int freq);
	u32 max_transition_latency; // 0: no limit
	struct list_head governor_list;
	struct module *owner;
};

struct freq_attr {
	struct attribute attr;
	ssize_t (*show)(struct cpufreq_policy *policy, char *buf);
	ssize_t (*store)(struct cpufreq_policy *policy, const char *buf, size_t count);
};

struct cpufreq_driver {
	struct module *owner;
	char name[CPUFREQ_NAME_LEN];
	u8 flags;
	int (*init)(struct cpufreq_policy *policy);
	int (*verify)(struct cpufreq_policy *policy);
	int (*setpolicy)(struct cpufreq_policy *policy);
	int (*target)(struct cpufreq_policy *policy, unsigned int target_freq, unsigned int relation);
	unsigned int (*get)(unsigned int cpu);
	unsigned int (*getavg)(unsigned int cpu);
	int (*exit)(struct cpufreq_policy *policy);
	int (*suspend)(struct cpufreq_policy *policy, pm_message_t pmsg);
	int (*resume)(struct cpufreq_policy *policy);
	struct freq_attr **attr; // extra policy files, ending with null
};

EXTERN_C_BEGIN
[[nodiscard]] int cpufreq_register_driver(struct cpufreq_driver *driver);
[[nodiscard]] int cpufreq_unregister_driver(struct cpufreq_driver *driver);
[[nodiscard]] int cpufreq_register_governor(struct cpufreq_governor *governor);
void cpufreq_unregister_governor(struct cpufreq_governor *governor);
// list: CPUFREQ_TRANSITION_NOTIFIER or CPUFREQ_POLICY_NOTIFIER.
[[nodiscard]] int cpufreq_register_notifier(struct notifier_block *nb, unsigned int list);
[[nodiscard]] int cpufreq_unregister_notifier(struct notifier_block *nb, unsigned int list);
// Process context, interrupts on; event 0 before the change, 1 after.
void cpufreq_notify_transition(struct cpufreq_transition *freqs, unsigned int state);
// A reference on the policy and the driver's module, or null.
struct cpufreq_policy *cpufreq_cpu_get(unsigned int cpu);
void cpufreq_cpu_put(struct cpufreq_policy *policy);
[[nodiscard]] int cpufreq_get_policy(struct cpufreq_policy *policy, unsigned int cpu);
int cpufreq_update_policy(unsigned int cpu);
unsigned int cpufreq_get(unsigned int cpu);
// cur of the CPU's policy, without the semaphore; 0 without policy.
unsigned int cpufreq_quick_get(unsigned int cpu);
int cpufreq_driver_target(struct cpufreq_policy *policy, unsigned int target_freq, unsigned int relation);
// The caller holds the owner's write semaphore.
int __cpufreq_driver_target(struct cpufreq_policy *policy, unsigned int target_freq, unsigned int relation);
int __cpufreq_driver_getavg(struct cpufreq_policy *policy);
[[nodiscard]] int lock_policy_rwsem_read(int cpu);
[[nodiscard]] int lock_policy_rwsem_write(int cpu);
void unlock_policy_rwsem_read(int cpu);
void unlock_policy_rwsem_write(int cpu);
void cpufreq_debug_printk(unsigned int type, const char *prefix, const char *fmt, ...) __printf(3, 4);

extern struct cpufreq_governor cpufreq_gov_performance;
extern struct cpufreq_governor cpufreq_gov_userspace;
EXTERN_C_END
