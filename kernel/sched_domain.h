#pragma once
// Scheduling domains: for each CPU a chain of levels from its hardware
// threads up to the whole machine, each split into groups that balancing
// compares. Read without locks by balancing and wake-up code; replaced
// only after every CPU using a tree was detached and a grace period passed.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/cpumask.h>

#define SD_LOAD_BALANCE 0x1
#define SD_BALANCE_NEWLY_IDLE 0x2
#define SD_BALANCE_EXEC 0x4 // placement at exec
#define SD_BALANCE_FORK 0x8 // placement at fork
#define SD_WAKE_IDLE 0x10
#define SD_WAKE_AFFINE 0x20
#define SD_WAKE_BALANCE 0x40
#define SD_SHARE_CPU_POWER 0x80
#define SD_POWERSAVINGS_BALANCE 0x100
#define SD_SHARE_PACKAGE 0x200
#define SD_SERIALIZE 0x400
#define SD_WAKE_IDLE_FAR 0x800

enum sd_level { SD_LV_NONE, SD_LV_SIBLING, SD_LV_MC, SD_LV_CPU, SD_LV_NODE, SD_LV_ALLNODES, SD_LV_MAX };

// Idle kinds of a balancing pass, which also index the statistics.
enum cpu_idle_type { CPU_IDLE, CPU_NOT_IDLE, CPU_NEWLY_IDLE, CPU_MAX_IDLE_TYPES };

#define SCHED_LOAD_SCALE 1024ul // the power of one full CPU

struct sched_group {
	struct sched_group *next; // circular
	cpumask_t cpumask;
	u32 cpu_power;
	u32 cpu_power_inverse; // 2^32 / cpu_power, rounded up
};

struct sched_domain {
	struct sched_domain *parent, *child;
	struct sched_group *groups; // the first holds this CPU
	cpumask_t span;
	u64 min_interval, max_interval; // ms
	u32 busy_factor;
	u32 imbalance_pct;
	u32 cache_nice_tries;
	u32 busy_idx, idle_idx, newidle_idx, wake_idx, forkexec_idx;
	int flags;
	int level;
	u64 last_balance; // jiffies
	u32 balance_interval; // ms
	u32 nr_balance_failed;
	u32 lb_count[CPU_MAX_IDLE_TYPES], lb_failed[CPU_MAX_IDLE_TYPES], lb_balanced[CPU_MAX_IDLE_TYPES];
	u32 lb_imbalance[CPU_MAX_IDLE_TYPES], lb_gained[CPU_MAX_IDLE_TYPES], lb_hot_gained[CPU_MAX_IDLE_TYPES];
	u32 lb_nobusyg[CPU_MAX_IDLE_TYPES], lb_nobusyq[CPU_MAX_IDLE_TYPES];
	u32 alb_count, alb_failed, alb_pushed;
	u32 sbe_count, sbe_balanced, sbe_pushed;
	u32 sbf_count, sbf_balanced, sbf_pushed;
	u32 ttwu_wake_remote, ttwu_move_affine, ttwu_move_balance;
};

// One partition's request: -1 takes the boot option's relax level.
struct sched_domain_attr {
	int relax_domain_level;
};

struct rq;
struct root_domain;
struct notifier_block;

EXTERN_C_BEGIN
extern struct root_domain def_root_domain;
extern cpumask_t cpu_isolated_map;
extern int default_relax_domain_level;
void init_rootdomain(struct root_domain *rd);
void rq_attach_root(struct rq *rq, struct root_domain *rd);
[[nodiscard]] int build_sched_domains(const cpumask_t *cpu_map, struct sched_domain_attr *attr);
void partition_sched_domains(int ndoms_new, cpumask_t *doms_new, struct sched_domain_attr *dattr_new);
void cpu_attach_domain(struct sched_domain *sd, struct root_domain *rd, int cpu);
// The first build, at start-up; it also watches CPUs come and go.
void arch_init_sched_domains(void);
int update_sched_domains(struct notifier_block *nfb, unsigned long action, void *hcpu);
// Rebuilds every domain; 0.
int arch_reinit_sched_domains(void);
// The group's power; 0 leaves the reciprocal as it was.
void sg_set_cpu_power(struct sched_group *sg, u32 power);
EXTERN_C_END

#define for_each_domain(cpu, __sd) \
	for (__sd = __atomic_load_n(&cpu_rq(cpu)->domain, __ATOMIC_ACQUIRE); __sd; __sd = __sd->parent)
