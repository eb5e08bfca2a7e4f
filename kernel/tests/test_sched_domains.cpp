// Scheduling domains over fake topologies: which levels survive pruning,
// their spans, groups and powers, isolated CPUs, partitions and the attach
// report; and the balancing arithmetic over fake run queues: the busiest
// group and queue, pinned tasks, the active-balance hand-off, intervals,
// and wake-up and fork placement.
#include "../sched_rq.h"
#include <quarn/sched_cpupri.h>
#include <quarn/cpu.h>
#include <quarn/jiffies.h>
#include <quarn/notifier.h>
#include <quarn/slab.h>
#include <quarn/sysctl.h>
#include <quarn/errno.h>
#include <quarn/string.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "host_shims.h"

namespace {
// Backs cpu_rq() below, so the balancing code and the tests see the same queues. SetUp wipes them
// between tests, after the old domains have been detached.
struct rq rqs[NR_CPUS];
cpumask_t siblings[NR_CPUS], core_groups[NR_CPUS];
// Counters kept by the fakes below: synchronize_rcu() adds to the first and wake_up_process() to
// the second. Tests compare them before and after a call to see whether a rebuild waited, or
// whether the migration thread was asked.
int grace_periods, wakeups;
struct ctl_table *registered; // the sysctl rows shown now
struct ctl_table_header fake_header;
std::vector<int> online_calls;

void note_online(struct rq *rq) { online_calls.push_back(rq->cpu); }
// Offline calls are stored as -cpu - 1 and not as -cpu, so that CPU 0 going offline (-1) differs
// from CPU 0 coming online (0). CPU 3 gives -4 and 3.
void note_offline(struct rq *rq) { online_calls.push_back(-rq->cpu - 1); }

// A class whose only balancing move is the first task that may go.
struct task_struct tasks[16], idle_tasks[NR_CPUS];
struct thread_info task_infos[16];
// Moves at most one task. Both queues' counts and weights are adjusted here by hand because
// deactivate_task() and activate_task() below do nothing; if those began to count, each move would
// be counted twice.
int move_first(struct rq *this_rq, int this_cpu, struct rq *busiest, struct sched_domain *sd, int idle,
	       int *all_pinned)
{
	for (auto &t : tasks) {
		// Unused entries of tasks[] also name a CPU, namely 0 after being zeroed, so on_rq has to
		// be tested as well as the CPU.
		if (task_cpu(&t) != busiest->cpu || !t.se.on_rq)
			continue;
		if (!can_migrate_task(&t, busiest, this_cpu, sd, idle, all_pinned))
			continue;
		__set_task_cpu(&t, this_cpu);
		busiest->nr_running--;
		busiest->load.weight -= t.se.load.weight;
		this_rq->nr_running++;
		this_rq->load.weight += t.se.load.weight;
		return 1;
	}
	return 0;
}
// The return value stands for the load moved: 1024 for one task whatever its real weight, or 0.
// all_pinned starts at 1 and is then passed to can_migrate_task(); nothing else in this class
// writes it, so the caller learns from it whether every task was refused for its CPU mask.
unsigned long fake_load_balance(struct rq *this_rq, int this_cpu, struct rq *busiest, unsigned long max_load_move,
				struct sched_domain *sd, int idle, int *all_pinned, int *this_best_prio)
{
	*all_pinned = 1;
	return move_first(this_rq, this_cpu, busiest, sd, idle, all_pinned) ? 1024 : 0;
}
int fake_move_one(struct rq *this_rq, int this_cpu, struct rq *busiest, struct sched_domain *sd, int idle)
{
	// The single-task move has no way to report pinning, so the flag goes into a local that is
	// dropped.
	int pinned = 1;
	return move_first(this_rq, this_cpu, busiest, sd, idle, &pinned);
}
// Leaves *all_pinned as it was. The fair and idle classes follow the rt class in the chain, and a
// write here would overwrite what fake_load_balance() reported.
unsigned long no_load_balance(struct rq *, int, struct rq *, unsigned long, struct sched_domain *, int, int *, int *)
{
	return 0;
}
int no_move_one(struct rq *, int, struct rq *, struct sched_domain *, int) { return 0; }
} // namespace

// No test advances this, so deadlines can be compared exactly, as in jiffies + 64. It is far
// enough from 0 that a next_balance of 0 lies in the past.
volatile unsigned long jiffies = 100000;

extern "C" {
const struct sched_class idle_sched_class = {.load_balance = no_load_balance, .move_one = no_move_one};
const struct sched_class fair_sched_class = {
	.next = &idle_sched_class, .load_balance = no_load_balance, .move_one = no_move_one};
// Heads the class chain and is the one class here that moves tasks. load() gives its tasks this
// class, and the online and offline hooks record how queues travel between root domains.
const struct sched_class rt_sched_class = {.next = &fair_sched_class,
					   .load_balance = fake_load_balance,
					   .move_one = fake_move_one,
					   .rq_online = note_online,
					   .rq_offline = note_offline};
unsigned int sysctl_sched_features = SCHED_FEAT_AFFINE_WAKEUPS; // no load history bias
unsigned int sysctl_sched_migration_cost = 500000;
unsigned int sysctl_sched_nr_migrate = 32;

struct rq *cpu_rq(int cpu) { return &rqs[cpu]; }
struct rq *task_rq(struct task_struct *p) { return cpu_rq(task_cpu(p)); }
cpumask_t thread_sibling_map(int cpu) { return siblings[cpu]; }
cpumask_t core_group_map(int cpu) { return core_groups[cpu]; }
void synchronize_rcu(void) { grace_periods++; }
// Keeps just the latest table, in which the tests look up rows by name. The fixed header lets
// unregister_sysctl_table() check that the caller gives back what it was handed.
struct ctl_table_header *register_sysctl_table(struct ctl_table *table)
{
	registered = table;
	return &fake_header;
}
void unregister_sysctl_table(struct ctl_table_header *header)
{
	EXPECT_EQ(header, &fake_header);
	registered = nullptr;
}
// The load is the queue's plain weight with no averaging, so the sums in the tables can be worked
// out from the arguments of load().
unsigned long weighted_cpuload(int cpu) { return rqs[cpu].load.weight; }
unsigned long cpu_avg_load_per_task(int cpu)
{
	// An empty queue has no average; the test avoids a division by zero.
	return rqs[cpu].nr_running ? rqs[cpu].load.weight / rqs[cpu].nr_running : 0;
}
// Idleness follows nr_running and not curr, so a test can make a CPU idle or busy by setting the
// count alone.
int idle_cpu(int cpu) { return rqs[cpu].nr_running == 0; }
void update_rq_clock(struct rq *rq) {}
void resched_task(struct task_struct *p) {}
// Nothing is run by a wake-up, so a test that expects work from the migration thread must call
// that work itself.
int wake_up_process(struct task_struct *p)
{
	wakeups++;
	return 1;
}
// Locks in argument order and has no case for a == b: callers must pass two different queues, or
// the second spin_lock() would wait on the first.
void double_rq_lock(struct rq *a, struct rq *b)
{
	spin_lock(&a->lock);
	spin_lock(&b->lock);
}
void double_rq_unlock(struct rq *a, struct rq *b)
{
	spin_unlock(&a->lock);
	spin_unlock(&b->lock);
}
int double_lock_balance(struct rq *this_rq, struct rq *busiest)
{
	// The caller already holds this_rq's lock. It is not dropped here, so what was read under it
	// still holds afterwards.
	spin_lock(&busiest->lock);
	return 0;
}
void deactivate_task(struct rq *rq, struct task_struct *p, int sleep) {}
void activate_task(struct rq *rq, struct task_struct *p, int wakeup) {}
void check_preempt_curr(struct rq *rq, struct task_struct *p) {}
void set_task_cpu(struct task_struct *p, int cpu) { __set_task_cpu(p, cpu); }
}

namespace {
cpumask_t mask_of(std::initializer_list<int> cpus)
{
	cpumask_t m = CPU_MASK_NONE;
	for (int c : cpus)
		cpu_set(c, m);
	return m;
}
cpumask_t range(int from, int to)
{
	// Both ends are included: range(0, 3) is four CPUs. With from above to the mask stays empty.
	cpumask_t m = CPU_MASK_NONE;
	for (int c = from; c <= to; c++)
		cpu_set(c, m);
	return m;
}
std::string list(const cpumask_t &m)
{
	char buf[64];
	cpulist_scnprintf(buf, sizeof(buf), m);
	return buf;
}
std::string groups_of(struct sched_domain *sd)
{
	// Walks the ring from the CPU's own sd->groups, so the text shows the order that CPU would
	// search in: CPU 5 of a pair 4-5 gives "5/1024 4/1024", CPU 4 the reverse. The domain must
	// have at least one group, and the ring must close on its start or the loop would not end.
	std::string s;
	struct sched_group *g = sd->groups;
	do {
		s += (s.empty() ? "" : " ") + list(g->cpumask) + "/" + std::to_string(g->cpu_power);
		g = g->next;
	} while (g != sd->groups);
	return s;
}
// Each CPU's chain, lowest first: "span level groups" per domain.
std::string chain(int cpu)
{
	// A CPU without domains gives an empty string. Reading span, level and groups as one line lets
	// a single comparison catch a wrong level, a wrong order or a wrong power.
	std::string s;
	for (struct sched_domain *sd = rqs[cpu].domain; sd; sd = sd->parent)
		s += (s.empty() ? "" : " | ") + list(sd->span) + " L" + std::to_string(sd->level) + " " + groups_of(sd);
	return s;
}

// threads per core, cores per package; the core group is the cache
// group, which without a cache description is the core.
void topology(int cpus, int threads, int cores, bool cache_spans_package = false)
{
	// Every CPU is cleared first, so a smaller topology does not inherit masks from a larger one
	// used in an earlier row.
	for (int c = 0; c < NR_CPUS; c++)
		siblings[c] = core_groups[c] = CPU_MASK_NONE;
	for (int c = 0; c < cpus; c++) {
		// Rounds down to the first CPU of the core and of the package. With 2 threads and 2 cores,
		// CPU 7 gets core_first 7 - 1 = 6 and pkg_first 7 - 3 = 4, so its siblings are 6-7 and a
		// package-wide cache covers 4-7.
		int core_first = c - c % threads, pkg_first = c - c % (threads * cores);
		siblings[c] = range(core_first, core_first + threads - 1);
		core_groups[c] = cache_spans_package ? range(pkg_first, pkg_first + threads * cores - 1) : siblings[c];
	}
}

class domains : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Must come before the queues are wiped: the old domains and roots are reached through
		// rqs[], and clearing that first would lose them and upset the allocation counts some
		// tests compare.
		partition_sched_domains(0, nullptr, nullptr);
		for (int i = 0; i < NR_CPUS; i++) {
			rqs[i] = {};
			rqs[i].cpu = i;
		}
		init_rootdomain(&def_root_domain);
		// One reference that belongs to the test and not to any queue, so the static default root
		// is not brought to zero when the last queue leaves it.
		atomic_set(&def_root_domain.refcount, 1);
		// Eight queues join the default root whatever number a test boots. That is why the
		// isolation test later finds 3-7 left in it though just four CPUs were booted.
		for (int i = 0; i < 8; i++)
			rq_attach_root(&rqs[i], &def_root_domain);
		cpu_isolated_map = CPU_MASK_NONE;
		default_relax_domain_level = -1;
		sched_mc_power_savings = sched_smt_power_savings = 0;
		// Reset after the detach above, which itself waits for a grace period when domains were
		// present.
		grace_periods = wakeups = 0;
		online_calls.clear();
		host_log.clear();
	}
	void boot(int cpus)
	{
		// The maps must be set before the domains are built from them. The log is emptied just
		// before the build, so that a test reads the report of this build alone.
		cpu_possible_map = cpu_online_map = cpu_active_map = range(0, cpus - 1);
		host_log.clear();
		partition_sched_domains(1, nullptr, nullptr);
	}
};

TEST_F(domains, levels_that_add_nothing_are_pruned)
{
	// The strings are in the format of chain(). CPU 5 is checked beside CPU 0 because its groups
	// must start with its own: a ring built for CPU 0 and shared unchanged would pass for CPU 0
	// and fail here. The last case has four CPUs, hence no string for CPU 5.
	struct {
		const char *name;
		int cpus, threads, cores;
		bool cache_spans_package;
		const char *cpu0, *cpu5;
	} cases[] = {
		// Two packages of two cores of two threads: the core level is the
		// sibling set again and goes.
		{"smt", 8, 2, 2, false, "0-1 L1 0/1024 1/1024 | 0-7 L3 0-1/1024 2-3/1024 4-5/1024 6-7/1024",
		 "4-5 L1 5/1024 4/1024 | 0-7 L3 4-5/1024 6-7/1024 0-1/1024 2-3/1024"},
		// One thread per core: the sibling level spans one CPU and goes.
		{"single threads", 8, 1, 1, false, "0-7 L3 0/1024 1/1024 2/1024 3/1024 4/1024 5/1024 6/1024 7/1024",
		 "0-7 L3 5/1024 6/1024 7/1024 0/1024 1/1024 2/1024 3/1024 4/1024"},
		// A shared cache over each package of four: the package level has
		// one group per package.
		{"shared cache", 8, 1, 4, true, "0-3 L2 0/1024 1/1024 2/1024 3/1024 | 0-7 L3 0-3/1024 4-7/1024",
		 "4-7 L2 5/1024 6/1024 7/1024 4/1024 | 0-7 L3 4-7/1024 0-3/1024"},
		// One package whose cache covers everything: the package level
		// repeats the core level and goes.
		{"one package", 4, 1, 4, true, "0-3 L2 0/1024 1/1024 2/1024 3/1024", nullptr},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		topology(c.cpus, c.threads, c.cores, c.cache_spans_package);
		boot(c.cpus);
		EXPECT_EQ(chain(0), c.cpu0);
		if (c.cpu5) {
			EXPECT_EQ(chain(5), c.cpu5);
		}
		EXPECT_EQ(host_log.find("ERROR"), std::string::npos) << host_log;
		// Pruning takes levels out of the chain; the lowest survivor must not keep a child pointer
		// to a level that was removed beneath it.
		for (int i = 0; i < c.cpus; i++)
			EXPECT_EQ(rqs[i].domain->child, nullptr);
	}
}

TEST_F(domains, attach_report)
{
	topology(8, 2, 2);
	boot(8);
	// CPU 2 is chosen because its groups do not begin at 0: the second level starts with its own
	// pair 2-3 and wraps round to 0-1. Each deeper level is indented by one more space.
	EXPECT_NE(host_log.find("<7>CPU2 attaching sched-domain:\n"
				"<7> domain 0: span 2-3 level SIBLING\n"
				"<7>  groups: 2 3\n"
				"<7>  domain 1: span 0-7 level CPU\n"
				"<7>   groups: 2-3 4-5 6-7 0-1\n"),
		  std::string::npos)
		<< host_log;
	host_log.clear();
	partition_sched_domains(0, nullptr, nullptr);
	EXPECT_NE(host_log.find("CPU7 attaching NULL sched-domain.\n"), std::string::npos) << host_log;
}

TEST_F(domains, isolated_cpus_get_no_domains)
{
	// One thread per core and no shared cache leave a single level, so the effect of isolation is
	// seen in one span.
	topology(4, 1, 1);
	cpu_isolated_map = mask_of({3});
	boot(4);
	EXPECT_EQ(chain(0), "0-2 L3 0/1024 1/1024 2/1024");
	EXPECT_EQ(rqs[3].domain, nullptr);
	// An isolated CPU stays in the default root, while the other three share a new one. The
	// default root's span then loses 0-2 and keeps the rest of the eight queues attached by SetUp.
	EXPECT_EQ(rqs[3].root, &def_root_domain);
	EXPECT_NE(rqs[0].root, &def_root_domain);
	EXPECT_EQ(list(rqs[0].root->span), "0-2");
	EXPECT_EQ(list(def_root_domain.span), "3-7");
	EXPECT_NE(host_log.find(" domain 0: span 0-2 level CPU\n"), std::string::npos) << host_log;
}

TEST_F(domains, partitions_detach_then_rebuild)
{
	topology(4, 1, 1);
	boot(4);
	// A list equal to the current partition changes nothing.
	auto *same = (cpumask_t *)kmalloc(sizeof(cpumask_t), GFP_KERNEL);
	*same = range(0, 3);
	// The root's address shows whether a rebuild took place, since a rebuild gives the queues
	// another root.
	struct root_domain *first = rqs[0].root;
	partition_sched_domains(1, same, nullptr);
	EXPECT_EQ(rqs[0].root, first);
	// Still zero although boot() built domains: there were none to detach then, so no wait was
	// needed.
	EXPECT_EQ(grace_periods, 0);
	// The default list always detaches and builds afresh.
	long live = host_kmalloc_live;
	partition_sched_domains(1, nullptr, nullptr);
	EXPECT_NE(rqs[0].root, &def_root_domain);
	EXPECT_EQ(grace_periods, 1);
	EXPECT_EQ(host_kmalloc_live, live - 1); // the old root and the list went, a root came
	partition_sched_domains(0, nullptr, nullptr);
	for (int i = 0; i < 4; i++) {
		EXPECT_EQ(rqs[i].domain, nullptr);
		EXPECT_EQ(rqs[i].root, &def_root_domain);
	}
	EXPECT_EQ(grace_periods, 2);
	EXPECT_LT(host_kmalloc_live, live); // the last rq left the old root
	partition_sched_domains(1, nullptr, nullptr);
	EXPECT_EQ(chain(1), "0-3 L3 1/1024 2/1024 3/1024 0/1024");

	// Online CPUs follow their rq from root to root; offline ones do not.
	online_calls.clear();
	partition_sched_domains(0, nullptr, nullptr);
	// Each CPU leaves its old root before it joins the new one, hence offline then online, CPU by
	// CPU. Queues 4 to 7 are not online and leave no entry.
	EXPECT_EQ(online_calls, (std::vector<int>{-1, 0, -2, 1, -3, 2, -4, 3}));
}

TEST_F(domains, hotplug_events_repartition)
{
	topology(4, 1, 1);
	// Boots three CPUs so that the fourth, brought online below, can be seen to enter the domains
	// in the last check.
	boot(3);
	struct {
		unsigned long action;
		int result;
	} cases[] = {
		{CPU_UP_PREPARE, NOTIFY_DONE}, {CPU_ONLINE, NOTIFY_OK}, {CPU_ONLINE | CPU_TASKS_FROZEN, NOTIFY_OK},
		{CPU_DEAD, NOTIFY_OK},	       {CPU_DEAD_FROZEN, NOTIFY_OK}, {CPU_DOWN_PREPARE, NOTIFY_DONE},
	};
	cpu_online_map = range(0, 3);
	for (auto &c : cases) {
		SCOPED_TRACE(c.action);
		int before = grace_periods;
		EXPECT_EQ(update_sched_domains(nullptr, c.action, (void *)3l), c.result);
		// One grace period per handled event shows that the domains were really rebuilt, and none
		// for the two prepare events shows that they were left alone.
		EXPECT_EQ(grace_periods - before, c.result == NOTIFY_OK ? 1 : 0);
	}
	EXPECT_EQ(chain(3), "0-3 L3 3/1024 0/1024 1/1024 2/1024");
}

TEST_F(domains, relax_level_and_power_saving_flags)
{
	topology(8, 2, 2);
	struct {
		int relax, mc_savings;
		int sibling_flags, cpu_flags;
	} cases[] = {
		{-1, 0, 0xbf, 0x2f},
		// Below the package level: no wake-idle or wake-balance there.
		{1, 0, 0xbf | SD_WAKE_IDLE_FAR | SD_WAKE_BALANCE, 0x2f},
		{3, 0, 0xbf | SD_WAKE_IDLE_FAR | SD_WAKE_BALANCE, 0x2f | SD_WAKE_IDLE_FAR | SD_WAKE_BALANCE},
		{-1, 1, 0xbf, 0x12f},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.relax);
		// Detaches first, so that each row's domains are built from the settings of that row.
		partition_sched_domains(0, nullptr, nullptr);
		default_relax_domain_level = c.relax;
		sched_mc_power_savings = c.mc_savings;
		boot(8);
		// With this topology the chain is level 1 (siblings) and then level 3 (package). A relax
		// value of 1 therefore reaches the first and not its parent, while 3 reaches both. The
		// power-saving row changes the parent's flags alone.
		EXPECT_EQ(rqs[6].domain->flags, c.sibling_flags);
		EXPECT_EQ(rqs[6].domain->parent->flags, c.cpu_flags);
	}
}

TEST_F(domains, power_saving_files_rebuild_the_domains)
{
	topology(8, 1, 4, true);
	boot(8);
	// The rows run in order and share state: a refused write shows the values left by the row
	// before, and the fifth row turns on smt after the fourth has turned mc off.
	struct {
		const char *write;
		int smt;
		ssize_t result;
		int cpu_flags;
		const char *mc_shown, *smt_shown;
	} cases[] = {
		{"1\n", 0, 2, 0x12f, "1\n", "0\n"},
		{"2", 0, -EINVAL, 0x12f, "1\n", "0\n"}, // refused, nothing rebuilt
		{"", 0, -EINVAL, 0x12f, "1\n", "0\n"},
		{"0", 0, 1, 0x2f, "0\n", "0\n"},
		{"1", 1, 1, 0x12f, "0\n", "1\n"},
		{"0x", 1, 2, 0x2f, "0\n", "0\n"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.write);
		int before = grace_periods;
		// Success returns the full length written, newline included, and just the first character
		// decides: "0x" is taken as 0 and returns 2. "2" and an empty write are refused.
		EXPECT_EQ(sched_power_savings_store(c.write, strlen(c.write), c.smt), c.result);
		EXPECT_EQ(grace_periods - before, c.result < 0 ? 0 : 1);
		EXPECT_EQ(rqs[5].domain->parent->flags, c.cpu_flags);
		char page[16];
		// Two bytes are the digit and its newline.
		EXPECT_EQ(sched_power_savings_show(page, 0), 2);
		EXPECT_STREQ(page, c.mc_shown);
		EXPECT_EQ(sched_power_savings_show(page, 1), 2);
		EXPECT_STREQ(page, c.smt_shown);
	}
}

struct ctl_table *row(struct ctl_table *dir, const char *name)
{
	// The table ends at a row with a null procname. A null dir is accepted and gives null, but the
	// result must be checked before its child is read.
	for (struct ctl_table *r = dir; r && r->procname; r++)
		if (!strcmp(r->procname, name))
			return r;
	return nullptr;
}

TEST_F(domains, sysctl_directory_follows_the_domains)
{
	// Two threads per core on four CPUs give two levels, the pair and the whole, so each CPU has
	// domain0 and domain1 and no domain2.
	topology(4, 2, 1);
	boot(4);
	ASSERT_NE(registered, nullptr);
	struct ctl_table *kernel = row(registered, "kernel");
	ASSERT_NE(kernel, nullptr);
	struct ctl_table *top = row(kernel->child, "sched_domain");
	ASSERT_NE(top, nullptr);
	EXPECT_EQ(top->mode, 0555u);
	struct ctl_table *cpu3 = row(top->child, "cpu3");
	ASSERT_NE(cpu3, nullptr);
	struct sched_domain *sd = rqs[3].domain;
	struct {
		const char *dir, *name;
		void *data;
		bool is_u64;
	} cases[] = {
		{"domain0", "min_interval", &sd->min_interval, true},
		{"domain0", "max_interval", &sd->max_interval, true},
		{"domain0", "busy_idx", &sd->busy_idx, false},
		{"domain0", "forkexec_idx", &sd->forkexec_idx, false},
		{"domain0", "cache_nice_tries", &sd->cache_nice_tries, false},
		{"domain1", "imbalance_pct", &sd->parent->imbalance_pct, false},
		{"domain1", "flags", &sd->parent->flags, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct ctl_table *dir = row(cpu3->child, c.dir);
		ASSERT_NE(dir, nullptr);
		struct ctl_table *r = row(dir->child, c.name);
		ASSERT_NE(r, nullptr);
		// The row must point into the live domain and not at a copy, so that a write takes effect.
		// Size and handler go together: 8 bytes with the unsigned long handler for the two
		// intervals, 4 with the int handler for the rest.
		EXPECT_EQ(r->data, c.data);
		EXPECT_EQ(r->mode, 0644u);
		EXPECT_EQ(r->maxlen, c.is_u64 ? 8 : 4);
		EXPECT_EQ(r->proc_handler, c.is_u64 ? proc_doulongvec_minmax : proc_dointvec_minmax);
	}
	EXPECT_EQ(row(cpu3->child, "domain2"), nullptr);
	int entries = 0;
	for (struct ctl_table *r = row(cpu3->child, "domain0")->child; r->procname; r++)
		entries++;
	EXPECT_EQ(entries, 11);

	// Without domains the CPUs' directories are empty; rebuilding and
	// dropping them again leaks nothing.
	partition_sched_domains(0, nullptr, nullptr);
	EXPECT_EQ(row(top->child, "cpu3")->child->procname, nullptr);
	// Measured after a first detach, so that the state before and after each round is the same.
	// Three rounds make a leak show even if the first rebuild left something behind once.
	long live = host_kmalloc_live;
	for (int i = 0; i < 3; i++) {
		partition_sched_domains(1, nullptr, nullptr);
		partition_sched_domains(0, nullptr, nullptr);
	}
	EXPECT_EQ(host_kmalloc_live, live);
}

TEST(group_power, zero_leaves_the_reciprocal)
{
	// The inverse is 2^32 / power rounded up: for 3, 1431655765.33 becomes 1431655766. For 1 the
	// quotient does not fit 32 bits and the largest value is expected. The row order matters:
	// power 0 has no inverse, so it keeps the 2097152 of the 2048 before it.
	struct {
		u32 power, inverse;
	} cases[] = {{1024, 4194304}, {3, 1431655766}, {1, 0xffffffffu}, {2048, 2097152}, {0, 2097152}};
	struct sched_group sg = {};
	for (auto &c : cases) {
		SCOPED_TRACE(c.power);
		sg_set_cpu_power(&sg, c.power);
		EXPECT_EQ(sg.cpu_power, c.power);
		EXPECT_EQ(sg.cpu_power_inverse, c.inverse);
	}
}

// Balancing: CPU 0 balances a two-group domain of CPUs 0 and 1 (or of
// the pairs 0-1 and 2-3) over hand-set loads.
class balancing : public domains {
protected:
	void SetUp() override
	{
		// The base goes first because it wipes rqs[]; curr and idle set before it would be lost.
		domains::SetUp();
		for (int i = 0; i < 16; i++) {
			tasks[i] = {};
			task_infos[i] = {};
			// A task's CPU is kept in the thread_info its stack points to, so this must be set
			// before load() calls __set_task_cpu().
			tasks[i].stack = &task_infos[i];
		}
		for (int i = 0; i < NR_CPUS; i++)
			rqs[i].curr = rqs[i].idle = &idle_tasks[i];
		sysctl_sched_migration_cost = 500000;
	}
	// n tasks of weight w queued on cpu; the first runs.
	void load(int cpu, int n, unsigned long w = 1024, cpumask_t allowed = CPU_MASK_ALL)
	{
		// Takes free entries of the 16 tasks. If fewer than n are free, it queues what there is
		// without complaint, so a test must stay within the pool.
		for (auto &t : tasks) {
			if (n == 0)
				break;
			if (t.se.on_rq)
				continue;
			t.se.on_rq = 1;
			t.se.load.weight = w;
			t.sched_class = &rt_sched_class;
			t.cpus_allowed = allowed;
			__set_task_cpu(&t, cpu);
			// Just the first task on an empty queue becomes curr. A second load() for the same CPU
			// adds waiting tasks, which is how a running and a pinned task are combined below.
			if (!rqs[cpu].nr_running)
				rqs[cpu].curr = &t;
			rqs[cpu].nr_running++;
			rqs[cpu].load.weight += w;
			n--;
		}
	}
	struct sched_domain *sd(int cpu) { return rqs[cpu].domain; }
};

TEST_F(balancing, busiest_group_and_imbalance)
{
	// Both groups have equal power, so loads compare directly. First row: 3072 against 0 averages
	// 1536, and CPU 0 lacks just that much. Third row: 2304 against 2048 is 112.5 per cent, still
	// tolerated. Fourth row: 2048 against 1024 is 512 from the average, less than a task, so a
	// whole 1024 is asked for.
	struct {
		const char *name;
		int n0;
		unsigned long w0;
		int n1;
		unsigned long w1;
		int idle;
		bool found;
		unsigned long imbalance;
	} cases[] = {
		{"idle pulls half the surplus", 0, 0, 3, 1024, CPU_IDLE, true, 1536},
		{"one task each is balanced", 1, 1024, 1, 1024, CPU_NOT_IDLE, false, 0},
		{"within imbalance_pct", 2, 1024, 2, 1152, CPU_NOT_IDLE, false, 0},
		{"small imbalance moves one task", 1, 1024, 2, 1024, CPU_NOT_IDLE, true, 1024},
		{"busier here", 3, 1024, 1, 1024, CPU_NOT_IDLE, false, 0},
		{"one heavy task is not split", 0, 0, 1, 3072, CPU_IDLE, false, 0},
	};
	topology(2, 1, 1);
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		// load() adds to what is queued, so every row needs empty queues, and then a boot, since
		// SetUp detaches the domains.
		SetUp();
		boot(2);
		load(0, c.n0, c.w0);
		load(1, c.n1, c.w1);
		// Starts at a value no row expects, so that a call which finds nothing must write the 0
		// itself.
		unsigned long imbalance = 99;
		int sd_idle = 0, balance = 1;
		cpumask_t cpus = CPU_MASK_ALL;
		struct sched_group *g = find_busiest_group(sd(0), 0, &imbalance, c.idle, &sd_idle, &cpus, &balance);
		EXPECT_EQ(g != nullptr, c.found);
		if (g) {
			EXPECT_EQ(list(g->cpumask), "1");
		}
		EXPECT_EQ(imbalance, c.imbalance);
		EXPECT_EQ(balance, 1);
	}
}

TEST_F(balancing, one_cpu_of_a_group_balances_for_it)
{
	topology(4, 2, 1);
	boot(4);
	// CPUs 2-3 are the busy pair. In the pair 0-1 just CPU 1 has a task.
	load(2, 3);
	load(1, 1);
	unsigned long imbalance = 0;
	int sd_idle = 0, balance = 1;
	cpumask_t cpus = CPU_MASK_ALL;
	// CPU 0 is the idle one of the pair 0-1, so CPU 1 leaves it to CPU 0.
	struct sched_domain *top = sd(1)->parent;
	// Null here does not mean balanced: balance turned to 0 tells the caller that another CPU of
	// its group does the work.
	EXPECT_EQ(find_busiest_group(top, 1, &imbalance, CPU_NOT_IDLE, &sd_idle, &cpus, &balance), nullptr);
	EXPECT_EQ(balance, 0);
	// Newly idle passes do not ask.
	balance = 1;
	EXPECT_NE(find_busiest_group(top, 1, &imbalance, CPU_NEWLY_IDLE, &sd_idle, &cpus, &balance), nullptr);
	EXPECT_EQ(balance, 1);
}

TEST_F(balancing, busiest_queue)
{
	topology(4, 4, 1);
	boot(4);
	// The load is n times w. In the second row CPU 1 has the largest load, 4096, but as a single
	// task above the imbalance of 1024 it is passed over for CPU 2 with 2048. Equal loads keep the
	// first CPU found.
	struct {
		const char *name;
		int n[4];
		unsigned long w[4];
		unsigned long imbalance;
		int expect;
	} cases[] = {
		{"largest load", {1, 2, 3, 2}, {1024, 1024, 1024, 1024}, 1024, 2},
		{"a lone task heavier than the imbalance stays", {0, 1, 2, 0}, {0, 4096, 1024, 0}, 1024, 2},
		{"the first of equals", {0, 2, 2, 0}, {0, 1024, 1024, 0}, 1024, 1},
		{"nothing loaded", {0, 0, 0, 0}, {0, 0, 0, 0}, 1024, -1},
	};
	struct sched_group g = {};
	g.cpumask = range(0, 3);
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		for (int i = 0; i < 4; i++) {
			// Each row sets all four queues, so nothing carries over and no task objects are
			// needed.
			rqs[i].nr_running = (u64)c.n[i];
			rqs[i].load.weight = c.w[i] * (u64)c.n[i];
		}
		cpumask_t cpus = CPU_MASK_ALL;
		struct rq *rq = find_busiest_queue(&g, CPU_NOT_IDLE, c.imbalance, &cpus);
		EXPECT_EQ(rq ? rq->cpu : -1, c.expect);
	}
}

TEST_F(balancing, pinned_tasks_stop_the_retry_and_stretch_the_interval)
{
	topology(2, 1, 1);
	boot(2);
	load(1, 3, 1024, mask_of({1}));
	// Every pass in which all tasks are pinned doubles the interval, up to 512, where it stays:
	// retrying soon cannot help while the masks forbid the move.
	u32 expect[] = {2, 4, 8, 16, 32, 64, 128, 256, 512, 512};
	int balance = 1;
	for (u32 e : expect) {
		EXPECT_EQ(load_balance(0, &rqs[0], sd(0), CPU_IDLE, &balance), 0);
		EXPECT_EQ(sd(0)->balance_interval, e);
	}
	EXPECT_EQ(rqs[1].nr_running, 3u);
	// Pinned tasks must not wake the migration thread either, as it could not move them.
	EXPECT_EQ(wakeups, 0);
}

TEST_F(balancing, repeated_failures_ask_the_migration_thread_once)
{
	topology(2, 1, 1);
	boot(2);
	// The running task may come, the other may not: nothing moves.
	load(1, 1);
	load(1, 1, 1024, mask_of({1}));
	struct task_struct migration = {};
	// The thread to be woken; without it the fourth failure would have nobody to ask.
	rqs[1].migration_thread = &migration;
	struct sched_domain *d = sd(0);
	int balance = 1;
	// The count rises to 3 and the fourth failure wakes the thread and leaves 2. The sixth brings
	// it back to 2 again but wakes nobody, as active_balance is still set from the first request.
	u32 failed[] = {1, 2, 3, 2, 3, 2};
	int woken[] = {0, 0, 0, 1, 1, 1};
	for (size_t i = 0; i < sizeof(failed) / sizeof(failed[0]); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(load_balance(0, &rqs[0], d, CPU_NOT_IDLE, &balance), 0);
		EXPECT_EQ(d->nr_balance_failed, failed[i]);
		EXPECT_EQ(wakeups, woken[i]);
	}
	EXPECT_EQ(rqs[1].active_balance, 1);
	EXPECT_EQ(rqs[1].push_cpu, 0);
	EXPECT_EQ(d->cache_nice_tries, 1u);

	// The migration thread, running there now, pushes the task over.
	rqs[1].curr = &migration;
	// Called by hand since the wake-up was merely counted. With curr now the migration task, the
	// first task is no longer the running one and may move to push_cpu.
	active_load_balance(&rqs[1], 1);
	EXPECT_EQ(rqs[0].nr_running, 1u);
	EXPECT_EQ(d->alb_pushed, 1u);
}

TEST_F(balancing, periodic_interval_and_newly_idle_without_domains)
{
	topology(2, 1, 1);
	boot(2);
	struct sched_domain *d = sd(0);
	// Makes the domain not yet due, so the handler moves nothing and just works out the next time:
	// 64 ticks on for a busy CPU.
	d->last_balance = jiffies;
	rqs[0].idle_at_tick = 0;
	rqs[0].nr_running = 1; // busy
	rqs[0].next_balance = 0;
	run_rebalance_domains(nullptr);
	EXPECT_EQ(rqs[0].next_balance, jiffies + 64);

	partition_sched_domains(0, nullptr, nullptr);
	rqs[1].next_balance = 0;
	idle_balance(1, &rqs[1]);
	// With no domain to give a nearer time, the next look is one second ahead and not at once.
	EXPECT_EQ(rqs[1].next_balance, jiffies + HZ);
	// Nor does the tick ask again at once for a CPU with no domains.
	rqs[0].next_balance = 0;
	run_rebalance_domains(nullptr);
	EXPECT_EQ(rqs[0].next_balance, jiffies + HZ);
}

TEST_F(balancing, placement_of_woken_and_new_tasks)
{
	topology(2, 2, 1);
	boot(2);
	struct task_struct waker = {}, wakee = {};
	struct thread_info waker_ti = {}, wakee_ti = {};
	waker.stack = &waker_ti;
	wakee.stack = &wakee_ti;
	load(0, 1); // the waker's queue
	load(1, 1); // where the wakee slept
	waker.se.load.weight = wakee.se.load.weight = 1024;
	waker.cpus_allowed = wakee.cpus_allowed = CPU_MASK_ALL;
	__set_task_cpu(&wakee, 1);
	// The waker lives on this test's stack, so the old current task is put back at the end;
	// otherwise later code would follow a dead pointer.
	struct task_struct *saved = host_pda.pcurrent;
	host_pda.pcurrent = &waker;
	EXPECT_EQ(select_task_rq_fair(&wakee, 1), 0);
	EXPECT_EQ(sd(0)->ttwu_move_affine, 0u); // the short-overlap path counts nothing
	// A long overlap makes it an ordinary attempt, which still finds the
	// waker's CPU no busier.
	waker.se.avg_overlap = 1000000;
	// The same CPU is chosen as before, so the affine counter is what shows that the other path
	// was taken.
	EXPECT_EQ(select_task_rq_fair(&wakee, 1), 0);
	EXPECT_EQ(wakee.se.nr_wakeups_affine, 1u);
	// Not allowed here: it stays where it slept.
	wakee.cpus_allowed = mask_of({1});
	EXPECT_EQ(select_task_rq_fair(&wakee, 1), 1);

	// A fork goes to the idle CPU.
	rqs[1].nr_running = 0;
	// Count and weight both go to zero: idleness is judged by the first and load by the second.
	rqs[1].load.weight = 0;
	EXPECT_EQ(sched_balance_self(0, SD_BALANCE_FORK), 1);
	// Fork placement goes by the current task's mask: with CPU 1 forbidden, the idle queue there
	// is no longer a choice.
	waker.cpus_allowed = mask_of({0});
	EXPECT_EQ(sched_balance_self(0, SD_BALANCE_FORK), 0);
	host_pda.pcurrent = saved;
}
} // namespace
