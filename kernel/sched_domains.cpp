// Building the scheduling domains and root domains: each CPU gets a
// sibling, a multi-core and a package level, levels that add nothing are
// pruned, and the groups of each level carry the CPU power balancing
// divides by. Rebuilt whenever a CPU comes or goes.
#include "sched_rq.h"
#include <quarn/bug.h>
#include <quarn/cpu.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/mutex.h>
#include <quarn/notifier.h>
#include <quarn/printk.h>
#include <quarn/rcupdate.h>
#include <quarn/sched_cpupri.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/kstrdup.h>
#include <quarn/sysctl.h>
#include <asm/topology.h>

// Builds a chain of balancing levels for each CPU, prunes it and publishes it through the CPU's
// run queue. A change runs through partition_sched_domains: the sysctl directory comes down,
// partitions that no longer match are detached and a grace period is waited out, new ones are
// built, and the directory is registered again. The domain and group records are static and reused
// in place, so detaching must come before building. sched_domains_mutex serializes these changes.
// Boot options and power-saving levels act only when a chain is built.
struct root_domain def_root_domain;
cpumask_t cpu_isolated_map;
// Negative means no request, which leaves the flags of the level templates as they are.
int default_relax_domain_level = -1;
int sched_mc_power_savings, sched_smt_power_savings;

extern "C" void init_rootdomain(struct root_domain *rd)
{
	// The reference count starts at 0; references come from rq_attach_root. cpupri_init has to
	// follow the memset, which would otherwise wipe the locks and per-CPU entries it sets up.
	memset(rd, 0, sizeof(*rd));
	cpupri_init(&rd->cpupri);
}

// Does nothing if the queue is online already, so the class hooks run once per transition. The
// root's online bit is set before the hooks run, and set_rq_offline clears it only after its
// hooks, so in both directions they see this CPU as online in the root.
extern "C" void set_rq_online(struct rq *rq)
{
	if (rq->online)
		return;
	cpu_set(rq->cpu, rq->root->online);
	rq->online = 1;
	for (const struct sched_class *c = sched_class_highest; c; c = c->next)
		if (c->rq_online)
			c->rq_online(rq);
}

extern "C" void set_rq_offline(struct rq *rq)
{
	if (!rq->online)
		return;
	for (const struct sched_class *c = sched_class_highest; c; c = c->next)
		if (c->rq_offline)
			c->rq_offline(rq);
	cpu_clear(rq->cpu, rq->root->online);
	rq->online = 0;
}

// The default root domain starts with a reference of its own, so it is
// never freed.
extern "C" void rq_attach_root(struct rq *rq, struct root_domain *rd)
{
	struct root_domain *old = nullptr;
	unsigned long flags;
	spin_lock_irqsave(&rq->lock, flags);
	if (rq->root) {
		// set_rq_offline works on rq->root, so the queue must go offline while it still points to
		// the old root. old stays non-null only if this was the last reference, which makes the
		// kfree at the end a no-op in the other cases.
		old = rq->root;
		if (cpu_isset(rq->cpu, old->online))
			set_rq_offline(rq);
		cpu_clear(rq->cpu, old->span);
		if (!atomic_dec_and_test(&old->refcount))
			old = nullptr;
	}
	atomic_inc(&rd->refcount);
	rq->root = rd;
	cpu_set(rq->cpu, rd->span);
	// A CPU that is not up yet joins the span but not the online mask.
	if (cpu_isset(rq->cpu, cpu_online_map))
		set_rq_online(rq);
	spin_unlock_irqrestore(&rq->lock, flags);
	kfree(old);
}

// The reciprocal lets balancing divide by the power with a multiply;
// power 1 would need 2^32, so it saturates.
extern "C" void sg_set_cpu_power(struct sched_group *sg, u32 power)
{
	sg->cpu_power = power;
	if (!power)
		return;
	// Rounds up: power 1024 gives exactly 4194304, and power 3 gives 1431655766 rather than
	// 1431655765. The early return above keeps a power of 0 away from this division.
	u64 inv = ((1ull << 32) + power - 1) / power;
	sg->cpu_power_inverse = inv > 0xffffffffull ? 0xffffffffu : (u32)inv;
}

// Level templates.
static struct sched_domain sd_template(int level)
{
	// Fields that a level does not set stay 0, such as cache_nice_tries and the load indexes of
	// the sibling level. last_balance starts at the current jiffies, not at 0.
	struct sched_domain sd = {};
	sd.level = level;
	sd.min_interval = 1;
	sd.busy_factor = 64;
	sd.balance_interval = 1;
	sd.last_balance = jiffies;
	switch (level) {
	case SD_LV_SIBLING:
		sd.max_interval = 2;
		sd.imbalance_pct = 110;
		sd.flags = SD_LOAD_BALANCE | SD_BALANCE_NEWLY_IDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK |
			   SD_WAKE_IDLE | SD_WAKE_AFFINE | SD_SHARE_CPU_POWER;
		break;
	case SD_LV_MC:
		sd.max_interval = 4;
		sd.imbalance_pct = 125;
		sd.cache_nice_tries = 1;
		sd.busy_idx = 2;
		sd.wake_idx = sd.forkexec_idx = 1;
		sd.flags = SD_LOAD_BALANCE | SD_BALANCE_NEWLY_IDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK |
			   SD_WAKE_AFFINE | SD_SHARE_PACKAGE;
		// The power-saving levels are read here, at build time, so changing one has no effect on
		// existing domains until they are rebuilt.
		if (sched_smt_power_savings)
			sd.flags |= SD_POWERSAVINGS_BALANCE;
		break;
	default:
		sd.max_interval = 4;
		sd.imbalance_pct = 125;
		sd.cache_nice_tries = 1;
		sd.busy_idx = 2;
		sd.idle_idx = 1;
		sd.newidle_idx = 2;
		sd.wake_idx = sd.forkexec_idx = 1;
		sd.flags = SD_LOAD_BALANCE | SD_BALANCE_NEWLY_IDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK |
			   SD_WAKE_AFFINE;
		if (sched_smt_power_savings || sched_mc_power_savings)
			sd.flags |= SD_POWERSAVINGS_BALANCE;
		break;
	}
	return sd;
}

static int __init setup_relax_domain_level(char *str)
{
	// Base 0 accepts decimal, octal and 0x forms. Returning 1 tells the boot code that the option
	// was handled.
	default_relax_domain_level = (int)simple_strtol(str, nullptr, 0);
	return 1;
}
__setup("relax_domain_level=", setup_relax_domain_level);

static int __init isolated_cpu_setup(char *str)
{
	// Parsed into a local mask first, so a bad list leaves cpu_isolated_map untouched. The option
	// counts as handled either way.
	cpumask_t map;
	if (cpulist_parse(str, map)) {
		printk(KERN_WARNING "isolcpus: bad CPU list '%s'\n", str);
		return 1;
	}
	cpu_isolated_map = map;
	return 1;
}
__setup("isolcpus=", isolated_cpu_setup);

// The partition's own level wins over the boot option if it is 0 or more. With a request of 1, the
// sibling level (1) gains the far idle and wake balancing flags, while the core level (2) and the
// package level (3) lose SD_WAKE_IDLE and SD_WAKE_BALANCE. A request of 0 clears those two flags
// on all three levels.
static void set_domain_attribute(struct sched_domain *sd, struct sched_domain_attr *attr)
{
	int request = attr && attr->relax_domain_level >= 0 ? attr->relax_domain_level : default_relax_domain_level;
	if (request < 0)
		return;
	if (request < sd->level)
		sd->flags &= ~(SD_WAKE_IDLE | SD_WAKE_BALANCE);
	else
		sd->flags |= SD_WAKE_IDLE_FAR | SD_WAKE_BALANCE;
}

// One domain and one group record per CPU and level; a group is the
// record of the CPU it is named after.
static struct sched_domain sibling_domains[NR_CPUS], core_domains[NR_CPUS], phys_domains[NR_CPUS];
// Group records are shared: the domains of all CPUs in a group point to the same one, whereas each
// CPU has domain records of its own.
static struct sched_group sibling_groups[NR_CPUS], core_groups[NR_CPUS], phys_groups[NR_CPUS];

// At the sibling level each CPU is a group by itself, so the group number is the CPU number.
static int cpu_to_cpu_group(int cpu, const cpumask_t &cpu_map, struct sched_group **sg)
{
	if (sg)
		*sg = &sibling_groups[cpu];
	return cpu;
}

// The group record of the first CPU of mask within cpu_map.
static int first_group(cpumask_t mask, const cpumask_t &cpu_map, struct sched_group *records,
		       struct sched_group **sg)
{
	// mask is a by-value copy, so the caller's map is not changed. Limiting it to cpu_map makes
	// CPUs of one set agree on a number even when the set's lowest CPU is outside the partition:
	// siblings 0 and 4 with only 4 in the map give group 4.
	cpus_and(mask, mask, cpu_map);
	int group = first_cpu(mask);
	if (sg)
		*sg = &records[group];
	return group;
}

static int cpu_to_core_group(int cpu, const cpumask_t &cpu_map, struct sched_group **sg)
{
	return first_group(thread_sibling_map(cpu), cpu_map, core_groups, sg);
}

static int cpu_to_phys_group(int cpu, const cpumask_t &cpu_map, struct sched_group **sg)
{
	return first_group(core_group_map(cpu), cpu_map, phys_groups, sg);
}

// Maps a CPU to its group number at one level and, when sg is not null, also hands back the
// group's record. Two CPUs share a group exactly when their numbers are equal.
typedef int (*group_fn)(int cpu, const cpumask_t &cpu_map, struct sched_group **sg);

// Splits span into groups and links them into a ring. With CPUs 0 to 3 and cores {0,1} and {2,3},
// CPU 0 opens group 0 and covers 1, CPU 1 is skipped, and CPU 2 opens group 2, giving the ring 0,
// 2, 0. A single group points to itself, which the pruning tests rely on.
static void init_sched_build_groups(const cpumask_t &span, const cpumask_t &cpu_map, group_fn fn)
{
	struct sched_group *first = nullptr, *last = nullptr;
	cpumask_t covered = CPU_MASK_NONE;
	int i, j;
	for_each_cpu_mask(i, span) {
		if (cpu_isset(i, covered))
			continue;
		struct sched_group *sg;
		int group = fn(i, cpu_map, &sg);
		// The record may still hold the mask and power of an earlier build, so both are reset
		// before it is filled.
		cpus_clear(sg->cpumask);
		sg->cpu_power = 0;
		for_each_cpu_mask(j, span) {
			if (fn(j, cpu_map, nullptr) != group)
				continue;
			cpu_set(j, covered);
			cpu_set(j, sg->cpumask);
		}
		if (!first)
			first = sg;
		if (last)
			last->next = sg;
		last = sg;
	}
	// Closes the ring. An empty span has no groups and leaves nothing to close.
	if (last)
		last->next = first;
}

// The groups of a level once per set of CPUs, by the set's first CPU.
static void build_groups_per_set(const cpumask_t &map, cpumask_t (*set_of)(int cpu), group_fn fn)
{
	int i;
	for_each_cpu_mask(i, map) {
		cpumask_t span = set_of(i);
		cpus_and(span, span, map);
		// CPUs of the same set would yield the same groups, so only the lowest one in the map
		// builds them.
		if (i == first_cpu(span))
			init_sched_build_groups(span, map, fn);
	}
}

// Sets the power of the group this CPU belongs to. Since the record is shared, only the group's
// first CPU does the work. Sums read the child level's groups, so the narrower level must already
// have its power.
static void init_sched_groups_power(int cpu, struct sched_domain *sd)
{
	if (WARN_ON(!sd) || WARN_ON(!sd->groups))
		return;
	if (cpu != first_cpu(sd->groups->cpumask))
		return;
	struct sched_domain *child = sd->child;
	sg_set_cpu_power(sd->groups, 0);
	// Threads of one core, or cores of one package, count as one CPU
	// unless power saving wants them told apart.
	if (!child || (!(sd->flags & SD_POWERSAVINGS_BALANCE) &&
		       (child->flags & (SD_SHARE_CPU_POWER | SD_SHARE_PACKAGE)))) {
		sg_set_cpu_power(sd->groups, SCHED_LOAD_SCALE);
		return;
	}
	// With both power-saving levels on, a package of two cores with two threads each adds up as
	// follows: each thread is 1024, each core 2048 and the package 4096. With both off, the branch
	// above gives 1024 at each level.
	u32 power = 0;
	struct sched_group *group = child->groups;
	do {
		power += group->cpu_power;
		group = group->next;
	} while (group != child->groups);
	sg_set_cpu_power(sd->groups, power);
}

// Tells whether a level is of no use by itself. One CPU leaves nothing to balance. The wake-up
// flags keep a level even if it has a single group, whereas the balancing and sharing flags count
// only if there are at least two groups to compare.
static int sd_degenerate(struct sched_domain *sd)
{
	if (cpus_weight(sd->span) == 1)
		return 1;
	if (sd->flags & (SD_WAKE_IDLE | SD_WAKE_AFFINE | SD_WAKE_BALANCE))
		return 0;
	if (sd->flags & (SD_LOAD_BALANCE | SD_BALANCE_NEWLY_IDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK |
			 SD_SHARE_CPU_POWER | SD_SHARE_PACKAGE)) {
		if (sd->groups != sd->groups->next)
			return 0;
	}
	return 1;
}

// Tells whether parent adds nothing to sd. It must span the same CPUs and, after the flags that do
// not matter are dropped, carry no flag that sd lacks.
static int sd_parent_degenerate(struct sched_domain *sd, struct sched_domain *parent)
{
	if (sd_degenerate(parent))
		return 1;
	if (!cpus_equal(sd->span, parent->span))
		return 0;
	int pflags = parent->flags;
	if (sd->flags & SD_WAKE_AFFINE)
		pflags &= ~SD_WAKE_BALANCE;
	// Balancing needs two groups, so with a single group these flags do not justify keeping the
	// parent.
	if (parent->groups == parent->groups->next)
		pflags &= ~(SD_LOAD_BALANCE | SD_BALANCE_NEWLY_IDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK |
			    SD_SHARE_CPU_POWER | SD_SHARE_PACKAGE);
	// The bits set in pflags but clear in sd->flags; any such bit keeps the parent.
	return !(~sd->flags & pflags);
}

static const char *sd_level_name(int level)
{
	static const char *const names[] = {"NONE", "SIBLING", "MC", "CPU", "NODE", "ALLNODES"};
	// The range test keeps the index inside the table, which has one name for each level below
	// SD_LV_MAX.
	return level >= 0 && level < SD_LV_MAX ? names[level] : "MAX";
}

// fmt must contain exactly one %s, which receives the CPU list.
static void print_cpulist(const char *fmt, const cpumask_t &mask)
{
	char buf[256];
	cpulist_scnprintf(buf, sizeof(buf), mask);
	printk(fmt, buf);
}

// 0 to go on to the parent, -1 when the report stops here.
static int sched_domain_debug_one(struct sched_domain *sd, int cpu, int level)
{
	// The level doubles as the field width of an empty string, which indents each wider domain by
	// one more column.
	printk(KERN_DEBUG "%*s domain %d: ", level, "", level);
	if (!(sd->flags & SD_LOAD_BALANCE)) {
		printk("does not load-balance\n");
		if (sd->parent)
			printk(KERN_ERR "ERROR: !SD_LOAD_BALANCE domain has parent");
		return -1;
	}
	print_cpulist("span %s ", sd->span);
	printk("level %s\n", sd_level_name(sd->level));
	if (!cpu_isset(cpu, sd->span))
		printk(KERN_ERR "ERROR: domain->span does not contain CPU%d\n", cpu);
	if (!sd->groups || !cpu_isset(cpu, sd->groups->cpumask))
		printk(KERN_ERR "ERROR: domain->groups does not contain CPU%d\n", cpu);

	printk(KERN_DEBUG "%*s groups:", level + 1, "");
	cpumask_t groupmask = CPU_MASK_NONE;
	struct sched_group *group = sd->groups;
	// Follows the ring until it is back at the start. Each fault ends the walk, because a broken
	// ring might not return to its first group; the null test has to come first, as the others
	// read through the pointer.
	do {
		if (!group) {
			printk("\n");
			printk(KERN_ERR "ERROR: group is NULL\n");
			break;
		}
		if (!group->cpu_power) {
			printk("\n");
			printk(KERN_ERR "ERROR: domain->cpu_power not set\n");
			break;
		}
		if (cpus_empty(group->cpumask)) {
			printk("\n");
			printk(KERN_ERR "ERROR: empty group\n");
			break;
		}
		if (cpus_intersects(groupmask, group->cpumask)) {
			printk("\n");
			printk(KERN_ERR "ERROR: repeated CPUs\n");
			break;
		}
		cpus_or(groupmask, groupmask, group->cpumask);
		print_cpulist(" %s", group->cpumask);
		group = group->next;
	} while (group != sd->groups);
	printk("\n");
	// After an early break the mask covers just the groups seen so far, so this message can follow
	// one of the errors above.
	if (!cpus_equal(sd->span, groupmask))
		printk(KERN_ERR "ERROR: groups don't span domain->span\n");
	if (sd->parent && !cpus_subset(sd->span, sd->parent->span))
		printk(KERN_ERR "ERROR: parent span is not a superset of domain->span\n");
	return 0;
}

static void sched_domain_debug(struct sched_domain *sd, int cpu)
{
	if (!sd) {
		printk(KERN_DEBUG "CPU%d attaching NULL sched-domain.\n", cpu);
		return;
	}
	printk(KERN_DEBUG "CPU%d attaching sched-domain:\n", cpu);
	for (int level = 0; sd; level++, sd = sd->parent)
		if (sched_domain_debug_one(sd, cpu, level))
			break;
}

// Prunes the chain, moves the CPU to rd and then publishes the result; a null sd detaches the CPU
// from balancing. Take four single-threaded cores in one package with power saving off: the
// package level spans the same CPUs as the core level and is cut out, then the one-CPU sibling
// level is dropped, leaving the core level alone.
extern "C" void cpu_attach_domain(struct sched_domain *sd, struct root_domain *rd, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	for (struct sched_domain *tmp = sd; tmp && tmp->parent;) {
		struct sched_domain *parent = tmp->parent;
		if (sd_parent_degenerate(tmp, parent)) {
			// tmp does not advance after a cut, so its new parent is tested as well. The child
			// link is repaired along with the parent link to keep both directions consistent.
			tmp->parent = parent->parent;
			if (parent->parent)
				parent->parent->child = tmp;
		} else {
			tmp = parent;
		}
	}
	// The loop only removes parents, so the lowest level is tested separately. The next level then
	// becomes the bottom and must not point back to the dropped one.
	if (sd && sd_degenerate(sd)) {
		sd = sd->parent;
		if (sd)
			sd->child = nullptr;
	}
	sched_domain_debug(sd, cpu);
	rq_attach_root(rq, rd);
	// The release store pairs with the acquire load in for_each_domain: a CPU that sees the new
	// pointer also sees the finished domains and groups behind it.
	__atomic_store_n(&rq->domain, sd, __ATOMIC_RELEASE);
}

// One level of cpu's chain: the template, the span within map, the link
// to the wider level and the group cpu belongs to.
static void init_level(struct sched_domain *sd, int level, struct sched_domain_attr *attr, const cpumask_t &span,
		       struct sched_domain *parent, group_fn fn, int cpu, const cpumask_t &map)
{
	*sd = sd_template(level);
	// The template has just overwritten the whole record, links included, and set the level and
	// flags that this call adjusts.
	set_domain_attribute(sd, attr);
	cpus_and(sd->span, span, map);
	sd->parent = parent;
	if (parent)
		parent->child = sd;
	// Only points to the group record; its mask, ring and power are filled in later by
	// build_sched_domains.
	fn(cpu, map, &sd->groups);
}

// Builds and attaches the domains of one partition; 0 or -ENOMEM. The records of its CPUs are
// overwritten, so none of them may still be in use by a reader: callers detach the old tree first.
// The allocation may sleep.
extern "C" int build_sched_domains(const cpumask_t *cpu_map, struct sched_domain_attr *attr)
{
	auto *rd = (struct root_domain *)kmalloc(sizeof(struct root_domain), GFP_KERNEL);
	if (!rd) {
		printk(KERN_WARNING "Cannot alloc root domain\n");
		return -ENOMEM;
	}
	init_rootdomain(rd);
	const cpumask_t &map = *cpu_map;
	int i;
	for_each_cpu_mask(i, map) {
		// From the widest level down, because initializing a level clears its child link; a parent
		// set up after its child would lose the link to it.
		init_level(&phys_domains[i], SD_LV_CPU, attr, cpu_online_map, nullptr, cpu_to_phys_group, i, map);
		init_level(&core_domains[i], SD_LV_MC, attr, core_group_map(i), &phys_domains[i], cpu_to_core_group,
			   i, map);
		init_level(&sibling_domains[i], SD_LV_SIBLING, attr, thread_sibling_map(i), &core_domains[i],
			   cpu_to_cpu_group, i, map);
	}
	// Three kinds of rings: single CPUs within a core, cores within a package, and packages within
	// the whole partition.
	build_groups_per_set(map, thread_sibling_map, cpu_to_cpu_group);
	build_groups_per_set(map, core_group_map, cpu_to_core_group);
	cpumask_t online;
	cpus_and(online, cpu_online_map, map);
	init_sched_build_groups(online, map, cpu_to_phys_group);

	// One level at a time over all CPUs, since the wider levels may add up the power of the
	// narrower ones.
	for_each_cpu_mask(i, map)
		init_sched_groups_power(i, &sibling_domains[i]);
	for_each_cpu_mask(i, map)
		init_sched_groups_power(i, &core_domains[i]);
	for_each_cpu_mask(i, map)
		init_sched_groups_power(i, &phys_domains[i]);

	// Attaching comes last, when groups and power are complete: it prunes the child links used for
	// the power, and it makes the chains visible to other CPUs.
	for_each_cpu_mask(i, map)
		cpu_attach_domain(&sibling_domains[i], rd, i);
	// An empty map attached nothing, so nothing holds the new root.
	if (!atomic_read(&rd->refcount))
		kfree(rd);
	return 0;
}

static void detach_destroy_domains(const cpumask_t &cpu_map)
{
	int i;
	for_each_cpu_mask(i, cpu_map)
		cpu_attach_domain(nullptr, &def_root_domain, i);
	// Readers may still be walking the old chains after the pointers were cleared. Waiting for a
	// grace period lets the caller reuse the static records.
	synchronize_rcu();
}

// kernel/sched_domain/cpuN/domainN/: each domain's tunables, rebuilt with
// the domains. Rows and names are allocated; a directory that cannot be
// made entirely is not registered at all.
static struct ctl_table_header *sd_sysctl_header;
// The second, zeroed row ends the table. The child of the first is filled in by
// register_sched_domain_sysctl.
static struct ctl_table sd_ctl_root[2] = {{.procname = "sched_domain", .mode = 0555}, {}};
static struct ctl_table sd_ctl_dir[2] = {{.procname = "kernel", .mode = 0555, .child = sd_ctl_root}, {}};

static struct ctl_table *sd_alloc_ctl_entry(int n)
{
	// Zeroed memory: a row without a procname ends a table, so callers ask for one row more than
	// they fill.
	return (struct ctl_table *)kcalloc((size_t)n, sizeof(struct ctl_table), GFP_KERNEL);
}

// The names and rows below table; not table itself.
static void sd_free_ctl_entry(struct ctl_table *table)
{
	for (struct ctl_table *entry = table; entry->procname; entry++) {
		// Children go first, depth first. The walk stops at the first row without a name, so a
		// partly filled table can be freed too.
		if (entry->child) {
			sd_free_ctl_entry(entry->child);
			kfree(entry->child);
		}
		// Directory names were allocated; the tunables' are constants.
		if (entry->mode & 0111)
			kfree(entry->procname);
	}
}

static void set_table_entry(struct ctl_table *entry, const char *name, void *data, int maxlen, bool is_u64)
{
	entry->procname = name;
	entry->data = data;
	entry->maxlen = maxlen;
	entry->mode = 0644;
	// The handler has to match the field's width: the two intervals are 64-bit, the other tunables
	// 32-bit.
	entry->proc_handler = is_u64 ? proc_doulongvec_minmax : proc_dointvec_minmax;
}

static struct ctl_table *sd_alloc_ctl_domain_table(struct sched_domain *sd)
{
	// Eleven tunables and the empty row that ends the table. The rows point straight into the
	// domain, so a write takes effect on the live record and is lost when that record is built
	// again.
	struct ctl_table *t = sd_alloc_ctl_entry(12);
	if (!t)
		return nullptr;
	set_table_entry(&t[0], "min_interval", &sd->min_interval, sizeof(u64), true);
	set_table_entry(&t[1], "max_interval", &sd->max_interval, sizeof(u64), true);
	set_table_entry(&t[2], "busy_idx", &sd->busy_idx, sizeof(int), false);
	set_table_entry(&t[3], "idle_idx", &sd->idle_idx, sizeof(int), false);
	set_table_entry(&t[4], "newidle_idx", &sd->newidle_idx, sizeof(int), false);
	set_table_entry(&t[5], "wake_idx", &sd->wake_idx, sizeof(int), false);
	set_table_entry(&t[6], "forkexec_idx", &sd->forkexec_idx, sizeof(int), false);
	set_table_entry(&t[7], "busy_factor", &sd->busy_factor, sizeof(int), false);
	set_table_entry(&t[8], "imbalance_pct", &sd->imbalance_pct, sizeof(int), false);
	set_table_entry(&t[9], "cache_nice_tries", &sd->cache_nice_tries, sizeof(int), false);
	set_table_entry(&t[10], "flags", &sd->flags, sizeof(int), false);
	return t;
}

// A directory row named fmt % n holding child; false when out of memory.
static bool set_dir_entry(struct ctl_table *entry, const char *fmt, int n, struct ctl_table *child)
{
	// Takes ownership of child. A null child, from a failed allocation in the caller's argument,
	// counts as failure here too. On failure child is freed and the row keeps no name, so freeing
	// the table afterwards stops at this row and does not free child twice.
	entry->child = child;
	entry->procname = child ? kasprintf(GFP_KERNEL, fmt, n) : nullptr;
	entry->mode = 0555;
	if (entry->procname)
		return true;
	if (child) {
		sd_free_ctl_entry(child);
		kfree(child);
	}
	entry->child = nullptr;
	return false;
}

static struct ctl_table *sd_alloc_ctl_cpu_table(int cpu)
{
	int n = 0;
	struct sched_domain *sd;
	// The first pass counts the levels to size the table, the second fills it. A CPU without
	// domains gets an empty table, not null, since null means out of memory.
	for_each_domain(cpu, sd)
		n++;
	struct ctl_table *table = sd_alloc_ctl_entry(n + 1);
	if (!table)
		return nullptr;
	int i = 0;
	for_each_domain(cpu, sd) {
		if (!set_dir_entry(&table[i], "domain%d", i, sd_alloc_ctl_domain_table(sd))) {
			sd_free_ctl_entry(table);
			kfree(table);
			return nullptr;
		}
		i++;
	}
	return table;
}

static void register_sched_domain_sysctl(void)
{
	struct ctl_table *entry = sd_alloc_ctl_entry(num_possible_cpus() + 1);
	if (!entry) {
		printk(KERN_WARNING "sched: no memory for the sched_domain sysctl directory\n");
		return;
	}
	int i = 0, cpu;
	for_each_possible_cpu(cpu) {
		if (!set_dir_entry(&entry[i], "cpu%d", cpu, sd_alloc_ctl_cpu_table(cpu))) {
			sd_free_ctl_entry(entry);
			kfree(entry);
			printk(KERN_WARNING "sched: no memory for the sched_domain sysctl directory\n");
			return;
		}
		i++;
	}
	// The root row takes over the tree only when it is complete. If registration fails, it is
	// freed and the pointer cleared, so the next unregister does not free it again.
	sd_ctl_root[0].child = entry;
	sd_sysctl_header = register_sysctl_table(sd_ctl_dir);
	if (!sd_sysctl_header) {
		printk(KERN_WARNING "sched: the sched_domain sysctl directory is not registered\n");
		sd_free_ctl_entry(entry);
		kfree(entry);
		sd_ctl_root[0].child = nullptr;
	}
}

static void unregister_sched_domain_sysctl(void)
{
	// The tables must be unregistered before they are freed, as the sysctl code refers to them
	// until then. Clearing both pointers makes a second call harmless.
	if (sd_sysctl_header)
		unregister_sysctl_table(sd_sysctl_header);
	sd_sysctl_header = nullptr;
	if (sd_ctl_root[0].child) {
		sd_free_ctl_entry(sd_ctl_root[0].child);
		kfree(sd_ctl_root[0].child);
		sd_ctl_root[0].child = nullptr;
	}
}

// The partitions in use. When a list cannot be allocated the built-in
// one stands in.
static DEFINE_MUTEX(sched_domains_mutex);
static cpumask_t fallback_doms;
// The current list and its attributes, which partition_sched_domains frees on the next change
// unless the list is fallback_doms.
static cpumask_t *doms_cur;
static struct sched_domain_attr *dattr_cur;
static int ndoms_cur;

static bool dattrs_equal(struct sched_domain_attr *cur, int i, struct sched_domain_attr *nw, int j)
{
	if (!cur && !nw)
		return true;
	// A missing array stands for -1 in each entry, so null equals an array whose entry is -1.
	struct sched_domain_attr none = {-1};
	const struct sched_domain_attr &a = cur ? cur[i] : none, &b = nw ? nw[j] : none;
	return a.relax_domain_level == b.relax_domain_level;
}

static void default_partition(cpumask_t *dom) { cpus_andnot(*dom, cpu_online_map, cpu_isolated_map); }

// Replaces the partitions in use. Ownership of doms_new and dattr_new passes to this function,
// which frees them at a later change, so they must come from kmalloc. With a null doms_new, the
// default partition is used and ndoms_new is 1 to build it or 0 to leave all CPUs detached.
extern "C" void partition_sched_domains(int ndoms_new, cpumask_t *doms_new, struct sched_domain_attr *dattr_new)
{
	mutex_guard g(sched_domains_mutex);
	unregister_sched_domain_sysctl();
	// A null list makes n 0, so no old partition matches and all of them are detached.
	int n = doms_new ? ndoms_new : 0;
	for (int i = 0; i < ndoms_cur; i++) {
		bool matched = false;
		for (int j = 0; j < n && !matched; j++)
			matched = cpus_equal(doms_cur[i], doms_new[j]) && dattrs_equal(dattr_cur, i, dattr_new, j);
		if (!matched)
			detach_destroy_domains(doms_cur[i]);
	}
	if (!doms_new) {
		// Must follow the detach loop: doms_cur may itself be fallback_doms, which is overwritten
		// here. With ndoms_cur at 0 the build loop finds no match either, so the default partition
		// is built even if its CPUs are the same as before.
		ndoms_cur = 0;
		doms_new = &fallback_doms;
		default_partition(doms_new);
		dattr_new = nullptr;
	}
	for (int i = 0; i < ndoms_new; i++) {
		bool matched = false;
		for (int j = 0; j < ndoms_cur && !matched; j++)
			matched = cpus_equal(doms_new[i], doms_cur[j]) && dattrs_equal(dattr_new, i, dattr_cur, j);
		// An unchanged partition was not detached above and keeps running on its existing records;
		// building it again would overwrite them under its readers.
		if (matched)
			continue;
		// A failure is only logged: the CPUs of this partition stay detached and the remaining
		// ones are still built.
		if (int err = build_sched_domains(&doms_new[i], dattr_new ? dattr_new + i : nullptr); err)
			printk(KERN_WARNING "sched: no domains for a partition (%d); its CPUs are not balanced\n",
			       err);
	}
	// Freed only now, because the build loop still compares against the old list. The static
	// fallback must not reach kfree.
	if (doms_cur != &fallback_doms)
		kfree(doms_cur);
	kfree(dattr_cur);
	doms_cur = doms_new;
	dattr_cur = dattr_new;
	ndoms_cur = ndoms_new;
	register_sched_domain_sysctl();
}

// Every CPU that comes or goes changes the default partition.
extern "C" int update_sched_domains(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
	// Masking out the frozen bit treats CPUs that go down and up during suspend and resume like
	// any others.
	switch (action & ~(unsigned long)CPU_TASKS_FROZEN) {
	case CPU_ONLINE:
	case CPU_DEAD:
		// A count of 1 with a null list rebuilds from the current online mask and replaces
		// whatever partitions were set before.
		partition_sched_domains(1, nullptr, nullptr);
		return NOTIFY_OK;
	default:
		return NOTIFY_DONE;
	}
}

static struct notifier_block domains_notifier = {.notifier_call = update_sched_domains};

// The first partition: the online CPUs that are not isolated.
extern "C" void arch_init_sched_domains(void)
{
	// There is no old tree to detach here, so the first list is built directly rather than through
	// partition_sched_domains.
	mutex_guard g(sched_domains_mutex);
	doms_cur = (cpumask_t *)kmalloc(sizeof(cpumask_t), GFP_KERNEL);
	if (!doms_cur)
		doms_cur = &fallback_doms;
	default_partition(doms_cur);
	dattr_cur = nullptr;
	ndoms_cur = 1;
	if (int err = build_sched_domains(doms_cur, nullptr); err)
		printk(KERN_WARNING "sched: no domains (%d); CPUs are not balanced\n", err);
	register_sched_domain_sysctl();
	(void)register_cpu_notifier(&domains_notifier); // cannot fail
}

// Every domain again, as the power-saving levels changed.
extern "C" int arch_reinit_sched_domains(void)
{
	// Holds off CPU hotplug, so the online mask cannot change between the two calls. The first
	// detaches all CPUs, the second builds the default partition again.
	get_online_cpus();
	partition_sched_domains(0, nullptr, nullptr);
	partition_sched_domains(1, nullptr, nullptr);
	put_online_cpus();
	return 0;
}

// The power-saving files of the CPU device class: smt selects the thread
// level's, else the core level's.
extern "C" ssize_t sched_power_savings_show(char *page, int smt)
{
	return snprintf(page, 16, "%u\n", (unsigned int)(smt ? sched_smt_power_savings : sched_mc_power_savings));
}

extern "C" ssize_t sched_power_savings_store(const char *buf, size_t count, int smt)
{
	// Only the first character decides, so "1" followed by a newline is accepted; empty input or
	// any other first character gives -EINVAL and changes nothing.
	if (!count || (buf[0] != '0' && buf[0] != '1'))
		return -EINVAL;
	int level = buf[0] == '1';
	if (smt)
		sched_smt_power_savings = level;
	else
		sched_mc_power_savings = level;
	// Flags and group power are computed during a build, so the new level needs a rebuild to take
	// effect. Returning count reports the whole write as consumed.
	int err = arch_reinit_sched_domains();
	return err ? err : (ssize_t)count;
}
