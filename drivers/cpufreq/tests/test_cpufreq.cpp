// The frequency-scaling core over a model driver and four CPU devices:
// policy setting and its checks, governor switches and their failure, the
// governor registry, transitions, the debug hold, the userspace governor,
// suspend and resume, and the policies' life with the files they show.
#include <gtest/gtest.h>
#include <quarn/cpu.h>
#include <quarn/cpufreq.h>
#include <quarn/errno.h>
#include <quarn/module.h>
#include <quarn/moduleparam.h>
#include <quarn/wait.h>
#include <quarn/kallsyms.h>
#include <quarn/string.h>
#include <asm/page.h>
#include <map>
#include <string>
#include <vector>
#include "../cpufreq_core.h"
#include "fake_kmod.h"
#include "host_shims.h"

// One thread: locks are never contended, chains are plain lists, work runs
// only when a test runs it.
namespace {
// Filled by schedule_work and emptied in SetUp. Work does not run by itself, so a test can check
// that something was queued and then call its function by hand.
std::vector<struct work_struct *> queued_work;
std::map<std::string, struct kobject *> links; // "cpuN" -> target
// Registrations minus removals: 1 while a driver is in place, 0 after a registration that was
// undone.
int hotplug_registered;

// New entries go to the front, so the newest listener is called first and priorities play no part.
void chain_add(struct notifier_block **head, struct notifier_block *nb)
{
	nb->next = *head;
	*head = nb;
}
// Walks the addresses of the links, so the first entry needs no case of its own. An absent entry
// gives -ENOENT, which TearDown ignores when a test did not register its listener.
int chain_del(struct notifier_block **head, struct notifier_block *nb)
{
	for (; *head; head = &(*head)->next)
		if (*head == nb) {
			*head = nb->next;
			return 0;
		}
	return -ENOENT;
}
// Calls the listeners in turn regardless of what they return and gives back the last result. The
// next link is read after the call, so a listener must stay in the chain while it runs.
int chain_call(struct notifier_block *nb, unsigned long event, void *data)
{
	int ret = 0;
	for (; nb; nb = nb->next)
		ret = nb->notifier_call(nb, event, data);
	return ret;
}
} // namespace

extern "C" {
// The activity count is 0 when free, the number of readers when read-locked and -1 when
// write-locked. The expectations in the functions below turn a wrong nesting or an unmatched write
// unlock into a test failure.
void __init_rwsem(struct rwsem *sem, const char *name, void *key) { sem->activity = 0; }
void down_read(struct rwsem *sem) { EXPECT_GE(sem->activity++, 0); }
void up_read(struct rwsem *sem) { sem->activity--; }
void down_write(struct rwsem *sem) { EXPECT_EQ(sem->activity, 0); sem->activity = -1; }
void up_write(struct rwsem *sem) { EXPECT_EQ(sem->activity, -1); sem->activity = 0; }
void __mutex_init(struct mutex *lock, const char *name, void *key) {}
// With one thread there is nobody to exclude, so mutexes do nothing here, and calls made under one
// are free to enter code that takes it again.
void mutex_lock(struct mutex *lock) {}
void mutex_unlock(struct mutex *lock) {}
int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *nb)
{
	chain_add(&nh->head, nb);
	return 0;
}
int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *nb)
{
	return chain_del(&nh->head, nb);
}
int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long event, void *data)
{
	return chain_call(nh->head, event, data);
}
void srcu_init_notifier_head(struct srcu_notifier_head *nh) { nh->head = nullptr; }
int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier_block *nb)
{
	chain_add(&nh->head, nb);
	return 0;
}
int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier_block *nb)
{
	return chain_del(&nh->head, nb);
}
int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long event, void *data)
{
	return chain_call(nh->head, event, data);
}
// Messages pass the rate limit, so tests can look for their text in host_log.
int printk_ratelimit(void) { return 1; }
int param_set_uint(char *val, const struct kernel_param *kp) { return 0; }
int param_get_uint(char *buffer, const struct kernel_param *kp) { return 0; }
void init_waitqueue_head(struct wait_queue_head *) {}
int sprint_symbol(char *buffer, unsigned long address) { return 0; }
int schedule_work(struct work_struct *work)
{
	queued_work.push_back(work);
	return 1;
}
bool try_module_get(struct module *mod) { return true; }
void module_put(struct module *mod) {}
int register_cpu_notifier(struct notifier_block *nb)
{
	hotplug_registered++;
	return 0;
}
void unregister_cpu_notifier(struct notifier_block *nb) { hotplug_registered--; }

// The object model as far as policies use it.
int kobject_init_and_add(struct kobject *kobj, struct ktype *ktype, struct kobject *parent, const char *fmt,
			 ...)
{
	*kobj = {};
	kobj->ktype = ktype;
	// The name is fixed and the format ignored, as the directory under test has this one name.
	kobj->name = "cpufreq";
	kobj->parent = parent;
	// The count starts at one. The put that brings it to zero runs the ktype's release, as in the
	// kernel, and so ends the policy.
	kref_init(&kobj->kref);
	kobj->state_initialized = 1;
	return 0;
}
struct kobject *kobject_get(struct kobject *kobj)
{
	kref_get(&kobj->kref);
	return kobj;
}
void kobject_put(struct kobject *kobj)
{
	// A lambda without captures converts to the plain function pointer kref_put takes.
	kref_put(&kobj->kref, [](struct kref *k) {
		struct kobject *o = container_of(k, struct kobject, kref);
		o->ktype->release(o);
	});
}
int kobject_uevent(struct kobject *kobj, enum kobject_action action) { return 0; }
// Files are not recorded. Tests reach them through the ktype's default attributes and its show and
// store operations instead.
int sysfs_create_file(struct kobject *kobj, const struct attribute *attr) { return 0; }
int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name)
{
	// Keyed by the CPU device that holds the link, not by the link's own name, since the links
	// share one name and would overwrite each other.
	links[kobject_name(kobj)] = target;
	return 0;
}
void sysfs_remove_link(struct kobject *kobj, const char *name) { links.erase(kobject_name(kobj)); }

// Four CPU devices; the class tells a driver of each when it registers.
struct sysdev_class cpu_sysdev_class = {"cpu", {}, nullptr, nullptr, nullptr, {}};
}

namespace {
struct sys_device cpu_devs[4];
const char *cpu_names[4] = {"cpu0", "cpu1", "cpu2", "cpu3"};
} // namespace

extern "C" struct sys_device *get_cpu_sysdev(unsigned int cpu) { return cpu < 4 ? &cpu_devs[cpu] : nullptr; }
extern "C" int sysdev_driver_register(struct sysdev_class *cls, struct sysdev_driver *drv)
{
	// The results of add are dropped, so a CPU whose setup fails does not stop the others; the
	// core has to notice by itself that no policy came out. Going from 0 to 3 makes CPUs 0 and 2
	// the owners of their pairs.
	for (auto &d : cpu_devs)
		(void)drv->add(&d);
	return 0;
}
extern "C" void sysdev_driver_unregister(struct sysdev_class *cls, struct sysdev_driver *drv)
{
	for (auto &d : cpu_devs)
		(void)drv->remove(&d);
}

namespace {

// The model driver: 800000-2000000 kHz in four steps, CPUs paired {0,1}
// and {2,3}; each target call is logged and announced.
struct model {
	std::vector<std::pair<unsigned, unsigned>> targets; // frequency, relation
	// Lets a test tell a request refused by the check of the limits in force from one that reached
	// the driver.
	int verify_calls = 0;
	unsigned get_value = 0; // what get reports
	// Bit n makes model_init fail for CPU n; 0xf fails all four.
	unsigned fail_init_mask = 0;
	// Given to the policy as its transition latency, which cpufreq_governor_event compares with a
	// governor's own limit.
	unsigned latency = 0;
	unsigned init_cur = 1000000;
	int pm_error = 0; // what the driver's suspend and resume give
} m;

constexpr unsigned freqs[] = {800000, 1000000, 1600000, 2000000};

int model_init(struct cpufreq_policy *p)
{
	if (m.fail_init_mask & (1u << p->cpu))
		return -EIO;
	unsigned first = p->cpu & ~1u;
	cpus_clear(p->cpus);
	// Just online CPUs join, so the online map has to be right before a hotplug callback adds a
	// CPU.
	for (unsigned c = first; c < first + 2; c++)
		if (cpu_online(c))
			cpu_set(c, p->cpus);
	p->cpuinfo = {2000000, 800000, m.latency};
	p->min = 800000;
	p->max = 2000000;
	p->cur = m.init_cur;
	return 0;
}
// Clamps to the hardware's range and then pulls a minimum above the maximum down to it, so a
// request that passes the core's own check ends as a valid range: 500000 - 2000000 becomes 800000
// - 2000000.
int model_verify(struct cpufreq_policy *p)
{
	m.verify_calls++;
	if (p->min < p->cpuinfo.min_freq)
		p->min = p->cpuinfo.min_freq;
	if (p->max > p->cpuinfo.max_freq)
		p->max = p->cpuinfo.max_freq;
	if (p->min > p->max)
		p->min = p->max;
	return 0;
}
int model_target(struct cpufreq_policy *p, unsigned int target, unsigned int relation)
{
	// Logs the request as it arrives, before a step is picked. A target of 3000000 is therefore
	// seen by tests as 3000000 although the table ends at 2000000.
	m.targets.push_back({target, relation});
	unsigned pick = relation == CPUFREQ_RELATION_L ? freqs[3] : freqs[0];
	for (unsigned f : freqs) {
		if (relation == CPUFREQ_RELATION_L && f >= target && f < pick)
			pick = f;
		if (relation == CPUFREQ_RELATION_H && f <= target && f > pick)
			pick = f;
	}
	// The transition carries the policy's current frequency as the old one. The core records the
	// new one from the two announcements; the model does not write it itself.
	struct cpufreq_transition t = {p->cpu, p->cur, pick, 0};
	cpufreq_notify_transition(&t, CPUFREQ_PRECHANGE);
	cpufreq_notify_transition(&t, CPUFREQ_POSTCHANGE);
	return 0;
}
// One value for all CPUs. The default of zero means unknown, so tests that do not set it see no
// correction of the frequency.
unsigned model_get(unsigned int cpu) { return m.get_value; }
int model_suspend(struct cpufreq_policy *, pm_message_t) { return m.pm_error; }
int model_resume(struct cpufreq_policy *) { return m.pm_error; }

struct cpufreq_driver model_driver = {
	.owner = nullptr,
	.name = "model",
	.flags = 0,
	.init = model_init,
	.verify = model_verify,
	.setpolicy = nullptr,
	.target = model_target,
	.get = model_get,
	.suspend = model_suspend,
	.resume = model_resume,
};

// What transition listeners saw.
struct seen {
	unsigned long event;
	struct cpufreq_transition t;
};
std::vector<seen> transitions;
// Keeps a copy, since the transition lives on the sender's stack and is gone after the call.
int record_transition(struct notifier_block *, unsigned long event, void *data)
{
	transitions.push_back({event, *static_cast<struct cpufreq_transition *>(data)});
	return 0;
}
struct notifier_block transition_listener = {record_transition, nullptr, 0};

// Shared by the suites below through aliases. A test starts without a driver and with a fresh
// model, brings the driver up itself, and TearDown takes the driver away and checks that nothing
// of it is left.
struct cpufreq_fixture : ::testing::Test {
	static void SetUpTestSuite()
	{
		// The aliases make several suites of one fixture class, so this function runs once for
		// each. A second registration of the two governors would be refused as a duplicate name.
		static bool once;
		if (once)
			return;
		once = true;
		for (unsigned i = 0; i < 4; i++) {
			cpu_devs[i].id = i;
			cpu_devs[i].kobj.name = cpu_names[i];
		}
		cpu_online_map.bits[0] = 0xf;
		cpu_possible_map.bits[0] = 0xf;
		ASSERT_EQ(cpufreq_register_governor(&cpufreq_gov_performance), 0);
		ASSERT_EQ(cpufreq_register_governor(&cpufreq_gov_userspace), 0);
		for (int c = 0; c < NR_CPUS; c++) {
			// No CPU has an owner yet. Done once before the first driver registers, together with
			// the locks, because the policy code uses both arrays.
			cpufreq_policy_owner[c] = -1;
			__init_rwsem(&cpu_policy_rwsem[c], "", nullptr);
		}
	}
	void SetUp() override
	{
		m = model{};
		// Tests write the flags directly into the shared driver, so they are not covered by the
		// reset of the model.
		model_driver.flags = 0;
		transitions.clear();
		queued_work.clear();
		host_log.clear();
		cpufreq_debug = 0;
		// The governor a CPU had when it left is remembered for its return; clearing it keeps one
		// test's choice out of the next test's policies.
		for (auto &g : cpufreq_saved_governor)
			g = nullptr;
	}
	void TearDown() override
	{
		// Some tests have already unregistered the driver or never had one, and a further call
		// would give -EINVAL.
		if (cpufreq_current_driver) {
			EXPECT_EQ(cpufreq_unregister_driver(cpufreq_current_driver), 0);
		}
		(void)cpufreq_unregister_notifier(&transition_listener, CPUFREQ_TRANSITION_NOTIFIER);
		// With the driver gone, a remaining link or policy would be a leftover of the removal
		// path.
		EXPECT_TRUE(links.empty());
		for (auto *p : cpufreq_cpu_policy)
			EXPECT_EQ(p, nullptr);
	}
	void up() { ASSERT_EQ(cpufreq_register_driver(&model_driver), 0); }
	// A policy file read through sysfs, or its error as text.
	static std::string read(unsigned cpu, const char *file)
	{
		struct cpufreq_policy *p = cpufreq_cpu_policy[cpu];
		if (!p)
			return "no policy";
		struct attribute *a = find(file);
		std::string buf(PAGE_SIZE, '\0');
		// Goes through the ktype's operations rather than the file's handler, so the reference and
		// the read lock of cpufreq_attr_show are exercised too.
		ssize_t n = p->kobj.ktype->sysfs_ops->show(&p->kobj, a, buf.data());
		return n < 0 ? std::to_string(n) : buf.substr(0, n);
	}
	// Returns what a write to the file would: the number of characters on success or a negative
	// error. The CPU must have a policy, as the pointer is used unchecked.
	static ssize_t write(unsigned cpu, const char *file, const char *text)
	{
		struct cpufreq_policy *p = cpufreq_cpu_policy[cpu];
		return p->kobj.ktype->sysfs_ops->store(&p->kobj, find(file), text, strlen(text));
	}
	// Searches the default files, so the current-frequency files, which are added one by one
	// according to the driver, cannot be read this way.
	static struct attribute *find(const char *file)
	{
		for (struct attribute **a = cpufreq_policy_ktype.default_attributes; *a; a++)
			if (!strcmp((*a)->name, file))
				return *a;
		ADD_FAILURE() << "no file " << file;
		return nullptr;
	}
};

using cpufreq_policy_setting = cpufreq_fixture;

// The first row shows the check: a maximum of 500000 is below the minimum in force of 800000, so
// the request ends before verify runs. The second row has the same minimum but overlaps the range,
// and the driver raises it to 800000.
TEST_F(cpufreq_policy_setting, limits_outside_those_in_force_are_refused_before_verify)
{
	struct row {
		const char *name;
		unsigned min, max;
		int result;
		bool verified;
		unsigned min_after, max_after;
	} rows[] = {
		{"both below the minimum in force", 500000, 500000, -EINVAL, false, 800000, 2000000},
		{"overlapping, narrowed by the driver", 500000, 2000000, 0, true, 800000, 2000000},
		{"above the maximum in force", 2500000, 3000000, -EINVAL, false, 800000, 2000000},
		{"inside", 1000000, 1600000, 0, true, 1000000, 1600000},
	};
	up();
	for (const row &r : rows) {
		struct cpufreq_policy *data = cpufreq_cpu_policy[0];
		// Put back for each row, since the comparison is with the limits in force and an earlier
		// row may have narrowed them.
		data->min = 800000;
		data->max = 2000000;
		struct cpufreq_policy n;
		ASSERT_EQ(cpufreq_get_policy(&n, 0), 0);
		n.min = r.min;
		n.max = r.max;
		m.verify_calls = 0;
		// cpufreq_set_policy_locked leaves the locking to its caller; through sysfs this is done
		// by cpufreq_attr_store.
		ASSERT_EQ(lock_policy_rwsem_write(0), 0);
		EXPECT_EQ(cpufreq_set_policy_locked(data, &n), r.result) << r.name;
		unlock_policy_rwsem_write(0);
		EXPECT_EQ(m.verify_calls > 0, r.verified) << r.name;
		EXPECT_EQ(data->min, r.min_after) << r.name;
		EXPECT_EQ(data->max, r.max_after) << r.name;
	}
}

// Fails the start alone. Stop and limits events succeed, so the switch gets as far as starting the
// new governor.
int failing_start(struct cpufreq_policy *, unsigned int event) { return event == CPUFREQ_GOV_START ? -EIO : 0; }

TEST_F(cpufreq_policy_setting, failing_governor_start_restarts_the_old_one_and_keeps_the_new_limits)
{
	struct cpufreq_governor failing = {"failing", failing_start, nullptr, nullptr, 0, {}, nullptr};
	ASSERT_EQ(cpufreq_register_governor(&failing), 0);
	up();
	m.targets.clear();
	// The switch stops userspace, fails to start the new governor and starts userspace again; the
	// error still reaches the writer, and the user's request follows the governor that runs.
	EXPECT_EQ(write(0, "scaling_governor", "failing"), -EINVAL);
	struct cpufreq_policy *p = cpufreq_cpu_policy[0];
	EXPECT_EQ(p->governor, &cpufreq_gov_userspace);
	EXPECT_EQ(p->user_policy.governor, &cpufreq_gov_userspace);
	// The limits are stored before the governor is touched.
	struct cpufreq_policy n;
	ASSERT_EQ(cpufreq_get_policy(&n, 0), 0);
	n.min = 1000000;
	n.governor = &failing;
	ASSERT_EQ(lock_policy_rwsem_write(0), 0);
	// The same failure with a changed minimum. The result is an error although 1000000 is already
	// in force, because the governor is switched after the limits are stored.
	EXPECT_EQ(cpufreq_set_policy_locked(p, &n), -EINVAL);
	unlock_policy_rwsem_write(0);
	EXPECT_EQ(p->min, 1000000u);
	EXPECT_EQ(p->governor, &cpufreq_gov_userspace);
	// Restarted, so the userspace governor still takes speeds.
	EXPECT_EQ(write(0, "scaling_setspeed", "1600000"), 7);
	ASSERT_FALSE(m.targets.empty());
	EXPECT_EQ(m.targets.back(), std::make_pair(1600000u, 0u));
	// The governor lives on this function's stack, so it has to leave the registry before the
	// function returns.
	cpufreq_unregister_governor(&failing);
}

TEST_F(cpufreq_policy_setting, governor_slower_than_the_hardware_falls_back_to_performance)
{
	struct cpufreq_governor slow = {"slow", failing_start, nullptr, nullptr, 1, {}, nullptr};
	ASSERT_EQ(cpufreq_register_governor(&slow), 0);
	// Above the governor's limit of 1. At the start event cpufreq_governor_event puts the
	// performance governor in its place, so failing_start is not called and the write succeeds
	// with the length of "slow".
	m.latency = 10;
	up();
	m.targets.clear();
	EXPECT_EQ(write(0, "scaling_governor", "slow"), 4);
	EXPECT_NE(host_log.find("<4>slow governor failed, too long transition latency of HW, fallback to "
				"performance governor\n"),
		  std::string::npos)
		<< host_log;
	EXPECT_EQ(cpufreq_cpu_policy[0]->governor, &cpufreq_gov_performance);
	// The performance governor asks for the maximum with relation 1, the highest step not above
	// the target.
	EXPECT_EQ(m.targets.back(), std::make_pair(2000000u, 1u));
	cpufreq_unregister_governor(&slow);
}

using cpufreq_governor_registry = cpufreq_fixture;

TEST_F(cpufreq_governor_registry, names_differing_only_in_case_are_taken)
{
	struct row {
		const char *name;
		int result;
	} rows[] = {{"PERFORMANCE", -EBUSY}, {"UserSpace", -EBUSY}, {"ondemand", 0}};
	for (const row &r : rows) {
		struct cpufreq_governor g = {"", failing_start, nullptr, nullptr, 0, {}, nullptr};
		// The name is an array inside the governor, so the row's text is copied in.
		strcpy(g.name, r.name);
		EXPECT_EQ(cpufreq_register_governor(&g), r.result) << r.name;
		if (r.result == 0) {
			// Lookup ignores case just as the check for duplicates does, so the spelling differs
			// here from the one registered.
			EXPECT_EQ(cpufreq_find_governor("OnDemand"), &g);
			cpufreq_unregister_governor(&g);
		}
	}
	EXPECT_EQ(cpufreq_register_governor(nullptr), -EINVAL);
}

using cpufreq_transitions = cpufreq_fixture;

// The transition is sent with an old frequency of 800000. In the first row the core knows 1000000
// and listeners see that; with constant loops, or with no known frequency, the sender's 800000
// goes through.
TEST_F(cpufreq_transitions, old_frequency_is_what_the_core_knew_unless_loops_are_constant)
{
	struct row {
		const char *name;
		u8 flags;
		unsigned cur, old;
		unsigned seen_old;
	} rows[] = {
		{"differing old replaced by cur", 0, 1000000, 800000, 1000000},
		{"constant loops pass it unchanged", CPUFREQ_CONST_LOOPS, 1000000, 800000, 800000},
		{"unknown cur leaves it", 0, 0, 800000, 800000},
	};
	up();
	ASSERT_EQ(cpufreq_register_notifier(&transition_listener, CPUFREQ_TRANSITION_NOTIFIER), 0);
	for (const row &r : rows) {
		transitions.clear();
		model_driver.flags = r.flags;
		cpufreq_cpu_policy[0]->cur = r.cur;
		struct cpufreq_transition t = {0, r.old, 1600000, 0};
		cpufreq_notify_transition(&t, CPUFREQ_PRECHANGE);
		cpufreq_notify_transition(&t, CPUFREQ_POSTCHANGE);
		ASSERT_EQ(transitions.size(), 2u) << r.name;
		EXPECT_EQ(transitions[0].event, 0u);
		EXPECT_EQ(transitions[1].event, 1u);
		EXPECT_EQ(transitions[0].t.old, r.seen_old) << r.name;
		// The transition was sent with flags of 0, so what the listener sees comes from the
		// driver.
		EXPECT_EQ(transitions[0].t.flags, r.flags) << r.name;
		EXPECT_EQ(cpufreq_cpu_policy[0]->cur, 1600000u) << r.name;
	}
	model_driver.flags = 0;
	EXPECT_EQ(cpufreq_register_notifier(&transition_listener, 2), -EINVAL);
}

TEST_F(cpufreq_fixture, debug_output_is_unlimited_again_once_the_driver_is_gone)
{
	EXPECT_GE(cpufreq_ratelimit_hold_count(), 1u);
	// Relative to the count before, since the starting value is not fixed by this test.
	// Registration gives up one hold and removal takes it back; the refused second removal must
	// not leave the count at zero.
	unsigned before = cpufreq_ratelimit_hold_count();
	up();
	EXPECT_EQ(cpufreq_ratelimit_hold_count(), before - 1);
	EXPECT_EQ(cpufreq_unregister_driver(&model_driver), 0);
	EXPECT_GE(cpufreq_ratelimit_hold_count(), 1u);
	EXPECT_EQ(cpufreq_unregister_driver(&model_driver), -EINVAL);
	EXPECT_GE(cpufreq_ratelimit_hold_count(), 1u);
}

TEST_F(cpufreq_fixture, no_driver_gives_nothing)
{
	EXPECT_EQ(cpufreq_get(0), 0u);
	EXPECT_EQ(cpufreq_quick_get(0), 0u);
	EXPECT_EQ(cpufreq_update_policy(0), -ENODEV);
	EXPECT_EQ(cpufreq_unregister_driver(&model_driver), -EINVAL);
	struct cpufreq_policy p;
	EXPECT_EQ(cpufreq_get_policy(&p, 0), -EINVAL);
	EXPECT_EQ(cpufreq_get_policy(nullptr, 0), -EINVAL);
}

TEST_F(cpufreq_fixture, incomplete_second_or_policyless_drivers_are_refused)
{
	struct cpufreq_driver no_verify = model_driver;
	no_verify.verify = nullptr;
	EXPECT_EQ(cpufreq_register_driver(&no_verify), -EINVAL);
	EXPECT_EQ(cpufreq_register_driver(nullptr), -EINVAL);
	// All four CPUs fail. The registration has to undo itself completely, including the hotplug
	// listener, before the sticky flag is tried with the same failures.
	m.fail_init_mask = 0xf;
	EXPECT_EQ(cpufreq_register_driver(&model_driver), -ENODEV);
	EXPECT_EQ(cpufreq_current_driver, nullptr);
	EXPECT_EQ(hotplug_registered, 0);
	model_driver.flags = CPUFREQ_STICKY;
	EXPECT_EQ(cpufreq_register_driver(&model_driver), 0);
	EXPECT_EQ(cpufreq_cpu_policy[0], nullptr);
	// Copied from the registered driver, so the refusal rests on a driver being present and not on
	// a flaw in this one.
	struct cpufreq_driver second = model_driver;
	EXPECT_EQ(cpufreq_register_driver(&second), -EBUSY);
	EXPECT_EQ(cpufreq_current_driver, &model_driver);
	EXPECT_EQ(cpufreq_unregister_driver(&second), -EINVAL);
}

using cpufreq_userspace = cpufreq_fixture;

// The rows build on each other. After 3000000 is asked for, the second row keeps the maximum at
// 2000000 and the limits event targets it with relation 1. After 0 is asked for, a minimum of
// 1000000 is above the remembered speed and becomes the target with relation 0.
TEST_F(cpufreq_userspace, speeds_are_kept_as_asked_and_applied_within_the_limits)
{
	struct row {
		const char *name;
		const char *file;
		const char *value;
		unsigned freq, relation; // the target call it makes
	} rows[] = {
		{"above max: max, remembered", "scaling_setspeed", "3000000", 2000000, 0},
		// The driver narrows 4000000 to its 2000000: still below the speed asked.
		{"max beyond the hardware", "scaling_max_freq", "4000000", 2000000, 1},
		{"0: the minimum", "scaling_setspeed", "0", 800000, 0},
		{"min raised above it", "scaling_min_freq", "1000000", 1000000, 0},
		{"back within", "scaling_setspeed", "1600000", 1600000, 0},
		{"max lowered below it", "scaling_max_freq", "1000000", 1000000, 1},
	};
	up();
	for (const row &r : rows) {
		// Cleared so that the last entry belongs to this row. A limit write reaches the driver
		// through the governor's limits event, a speed write directly.
		m.targets.clear();
		EXPECT_EQ(write(0, r.file, r.value), (ssize_t)strlen(r.value)) << r.name;
		ASSERT_FALSE(m.targets.empty()) << r.name;
		EXPECT_EQ(m.targets.back(), std::make_pair(r.freq, r.relation)) << r.name;
	}
}

TEST_F(cpufreq_userspace, remembered_speed_returns_when_the_hardware_allows_it)
{
	// A driver whose hardware goes to 4000000: the speed asked for above
	// the old maximum comes back when the maximum is raised.
	up();
	struct cpufreq_policy *p = cpufreq_cpu_policy[0];
	// Changed in the policy itself, because cpufreq_apply_policy copies the policy's hardware
	// range over the one in the request before the driver verifies it.
	p->cpuinfo.max_freq = 4000000;
	m.targets.clear();
	EXPECT_EQ(write(0, "scaling_setspeed", "3000000"), 7);
	EXPECT_EQ(m.targets.back(), std::make_pair(2000000u, 0u));
	struct cpufreq_policy n;
	ASSERT_EQ(cpufreq_get_policy(&n, 0), 0);
	n.max = 4000000;
	n.cpuinfo.max_freq = 4000000;
	ASSERT_EQ(lock_policy_rwsem_write(0), 0);
	EXPECT_EQ(cpufreq_set_policy_locked(p, &n), 0);
	unlock_policy_rwsem_write(0);
	// 3000000 now lies within 800000 - 4000000, so the limits event asks for it unclamped. The log
	// holds the target; the step the model picks is still 2000000.
	EXPECT_EQ(m.targets.back(), std::make_pair(3000000u, 0u));
}

TEST_F(cpufreq_userspace, unmanaged_cpu_is_refused_and_the_listener_goes_with_the_last_user)
{
	up();
	// Two policies run the governor: one listener.
	int listeners = 0;
	// The chain holds the governor's listener alone, since this test does not register the
	// fixture's own.
	for (struct notifier_block *nb = cpufreq_transition_chain.head; nb; nb = nb->next)
		listeners++;
	EXPECT_EQ(listeners, 1);
	// The first of two users leaves: the count goes from 2 to 1 and the listener has to stay for
	// the policy of CPU 2.
	EXPECT_EQ(write(0, "scaling_governor", "performance"), 11);
	EXPECT_EQ(cpufreq_transition_chain.head != nullptr, true);
	// Calls the hook directly, past the file. The CPU is no longer managed, so the governor itself
	// refuses, whereas the write below is refused because the performance governor has no such
	// hook.
	EXPECT_EQ(cpufreq_gov_userspace.store_setspeed(cpufreq_cpu_policy[0], 1000000), -EINVAL);
	EXPECT_EQ(read(0, "scaling_setspeed"), "<unsupported>\n");
	EXPECT_EQ(write(0, "scaling_setspeed", "1000000"), -EINVAL);
	EXPECT_EQ(write(2, "scaling_governor", "performance"), 11);
	EXPECT_EQ(cpufreq_transition_chain.head, nullptr);
}

using cpufreq_pm = cpufreq_fixture;

// The core has 1000000 recorded at the start of each row. A differing reading is announced as
// event 9 on suspend and 8 on resume, and becomes the current frequency. A reading of zero is
// taken as unknown and changes nothing.
TEST_F(cpufreq_pm, suspend_and_resume_follow_the_hardware)
{
	struct row {
		const char *name;
		bool resume;
		u8 flags;
		unsigned get_value;
		std::vector<unsigned long> events;
		unsigned cur_after;
		bool warned;
		// Resume asks for the policy to be evaluated again even when the frequency is unchanged or
		// not checked; suspend does not.
		bool update_queued;
	} rows[] = {
		{"suspend finds a change", false, 0, 1600000, {9}, 1600000, true, false},
		{"resume finds a change", true, 0, 1600000, {8}, 1600000, true, true},
		{"no warning asked", false, CPUFREQ_PM_NO_WARN, 1600000, {9}, 1600000, false, false},
		{"unchanged", true, 0, 1000000, {}, 1000000, false, true},
		{"constant loops: no check, update still queued", true, CPUFREQ_CONST_LOOPS, 1600000, {}, 1000000,
		 false, true},
		{"unknown hardware frequency", false, 0, 0, {}, 1000000, false, false},
	};
	up();
	ASSERT_EQ(cpufreq_register_notifier(&transition_listener, CPUFREQ_TRANSITION_NOTIFIER), 0);
	// Turns on the core's debug output, so that the warning about a changed frequency can be found
	// in the log.
	cpufreq_debug = CPUFREQ_DEBUG_CORE;
	for (const row &r : rows) {
		transitions.clear();
		queued_work.clear();
		host_log.clear();
		model_driver.flags = r.flags;
		m.get_value = r.get_value;
		cpufreq_cpu_policy[0]->cur = 1000000;
		int ret = r.resume ? cpufreq_sysdev_resume(&cpu_devs[0]) : cpufreq_sysdev_suspend(&cpu_devs[0], {0});
		EXPECT_EQ(ret, 0) << r.name;
		std::vector<unsigned long> events;
		for (auto &s : transitions)
			events.push_back(s.event);
		EXPECT_EQ(events, r.events) << r.name;
		EXPECT_EQ(cpufreq_cpu_policy[0]->cur, r.cur_after) << r.name;
		EXPECT_EQ(host_log.find("Warning: CPU frequency is") != std::string::npos, r.warned) << r.name;
		EXPECT_EQ(!queued_work.empty(), r.update_queued) << r.name;
		// A non-owner does nothing.
		EXPECT_EQ(r.resume ? cpufreq_sysdev_resume(&cpu_devs[1]) : cpufreq_sysdev_suspend(&cpu_devs[1], {0}),
			  0);
	}
	model_driver.flags = 0;
	m.get_value = 0;
}

// The driver's own step fails: its error comes back, reported, and the
// frequency is neither compared nor re-evaluated.
TEST_F(cpufreq_pm, a_failing_driver_step_is_reported_and_nothing_else_happens)
{
	up();
	ASSERT_EQ(cpufreq_register_notifier(&transition_listener, CPUFREQ_TRANSITION_NOTIFIER), 0);
	m.pm_error = -EIO;
	// Differs from the current 1000000, so a comparison made in spite of the driver's error would
	// show up as a transition.
	m.get_value = 1600000;
	for (bool resume : {false, true}) {
		SCOPED_TRACE(resume ? "resume" : "suspend");
		host_log.clear();
		queued_work.clear();
		int ret = resume ? cpufreq_sysdev_resume(&cpu_devs[0]) : cpufreq_sysdev_suspend(&cpu_devs[0], {0});
		EXPECT_EQ(ret, -EIO);
		EXPECT_EQ(host_log, resume ? "<3>cpufreq: resume failed in ->resume step on CPU 0\n"
					   : "<3>cpufreq: suspend failed in ->suspend step on CPU 0\n");
		EXPECT_TRUE(transitions.empty());
		EXPECT_TRUE(queued_work.empty());
		EXPECT_EQ(cpufreq_cpu_policy[0]->cur, 1000000u);
	}
}

using cpufreq_policy_life = cpufreq_fixture;

TEST_F(cpufreq_policy_life, pairs_share_one_policy_shown_under_the_owner)
{
	up();
	EXPECT_EQ(cpufreq_cpu_policy[0], cpufreq_cpu_policy[1]);
	EXPECT_EQ(cpufreq_cpu_policy[2], cpufreq_cpu_policy[3]);
	EXPECT_NE(cpufreq_cpu_policy[0], cpufreq_cpu_policy[2]);
	EXPECT_EQ(links["cpu1"], &cpufreq_cpu_policy[0]->kobj);
	EXPECT_EQ(links["cpu3"], &cpufreq_cpu_policy[2]->kobj);
	// The owner has the directory itself, so just its partner gets a link to it.
	EXPECT_EQ(links.count("cpu0"), 0u);
	EXPECT_EQ(read(1, "affected_cpus"), "0 1\n");
	// The model leaves the related CPUs empty, so the file falls back to the CPUs of the policy.
	EXPECT_EQ(read(0, "related_cpus"), "0 1\n");
	EXPECT_EQ(read(0, "scaling_governor"), "userspace\n");
	// The governor registered last comes first. A space follows every name, so there is one before
	// the newline too.
	EXPECT_EQ(read(0, "scaling_available_governors"), "userspace performance \n");
	EXPECT_EQ(read(0, "scaling_driver"), "model\n");
	EXPECT_EQ(read(0, "scaling_min_freq"), "800000\n");
	EXPECT_EQ(read(0, "cpuinfo_max_freq"), "2000000\n");
	EXPECT_EQ(read(0, "scaling_setspeed"), "1000000\n");
	EXPECT_EQ(cpufreq_quick_get(1), 1000000u);
	EXPECT_EQ(hotplug_registered, 1);
	// Adding a CPU that has a policy changes nothing.
	struct cpufreq_policy *p = cpufreq_cpu_policy[0];
	EXPECT_EQ(cpufreq_add_cpu(&cpu_devs[0]), 0);
	EXPECT_EQ(cpufreq_cpu_policy[0], p);
}

TEST_F(cpufreq_policy_life, cpus_leave_and_rejoin_with_their_governor)
{
	up();
	EXPECT_EQ(write(2, "scaling_governor", "performance"), 11);
	// A member leaves the group alone.
	cpufreq_hotplug_callback(nullptr, CPU_DOWN_PREPARE, (void *)3);
	// The order of the real event: the CPU is still online while the callback prepares its
	// removal, and leaves the map afterwards. For the return the map is set first, because
	// model_init looks at it.
	cpu_clear(3, cpu_online_map);
	EXPECT_EQ(read(2, "affected_cpus"), "2\n");
	EXPECT_EQ(links.count("cpu3"), 0u);
	cpu_set(3, cpu_online_map);
	cpufreq_hotplug_callback(nullptr, CPU_ONLINE, (void *)3);
	EXPECT_EQ(read(2, "affected_cpus"), "2 3\n");
	EXPECT_EQ(links["cpu3"], &cpufreq_cpu_policy[2]->kobj);
	// The owner takes the whole policy with it.
	cpufreq_hotplug_callback(nullptr, CPU_DOWN_PREPARE, (void *)2);
	cpu_clear(2, cpu_online_map);
	EXPECT_EQ(cpufreq_cpu_policy[2], nullptr);
	EXPECT_EQ(cpufreq_cpu_policy[3], nullptr);
	EXPECT_EQ(links.count("cpu3"), 0u);
	// cpufreq_remove_cpu is entered with the CPU's write lock held. CPU 3 lost its policy together
	// with the owner, so there is nothing to remove and the result is -EINVAL.
	EXPECT_EQ(lock_policy_rwsem_write(3), 0);
	EXPECT_EQ(cpufreq_remove_cpu(&cpu_devs[3]), -EINVAL);
	cpu_set(2, cpu_online_map);
	cpufreq_hotplug_callback(nullptr, CPU_ONLINE, (void *)2);
	// The policy is a new one; the performance governor comes from what was remembered for the CPU
	// when it left.
	EXPECT_EQ(read(2, "scaling_governor"), "performance\n");
	// CPU 3 joins when added again; CPU down failed adds too.
	cpufreq_hotplug_callback(nullptr, CPU_DOWN_FAILED, (void *)3);
	EXPECT_EQ(read(3, "affected_cpus"), "2 3\n");
}

TEST_F(cpufreq_policy_life, governor_list_stops_growing_before_the_page_is_full)
{
	// Sized once and not grown: the registry links the governors through a member inside them, so
	// they must not move while registered.
	std::vector<struct cpufreq_governor> many(900);
	for (size_t i = 0; i < many.size(); i++) {
		many[i] = {"", failing_start, nullptr, nullptr, 0, {}, nullptr};
		snprintf(many[i].name, sizeof(many[i].name), "g%03zu", i);
		ASSERT_EQ(cpufreq_register_governor(&many[i]), 0);
	}
	up();
	// Five characters an entry, newest first, none added past 4077.
	std::string text = read(0, "scaling_available_governors");
	// An entry is added while the text is at most 4077 long. After 815 entries it is 4075, the
	// 816th brings it to 4080 and the loop stops; the newline makes 4081. Counting down from g899,
	// the 816th is g084.
	EXPECT_EQ(text.size(), 816u * 5 + 1);
	EXPECT_EQ(text.substr(0, 10), "g899 g898 ");
	EXPECT_EQ(text.substr(text.size() - 6), "g084 \n");
	for (auto &g : many)
		cpufreq_unregister_governor(&g);
}

TEST_F(cpufreq_policy_life, limit_writes_check_the_limits_in_force_and_keep_the_request_in_step)
{
	up();
	struct cpufreq_policy *p = cpufreq_cpu_policy[0];
	m.verify_calls = 0;
	// 500000 is below the minimum in force, so verify is not reached, and the user's maximum stays
	// equal to the limit in force. The same number as a minimum overlaps the range and is
	// accepted, ending at 800000.
	EXPECT_EQ(write(0, "scaling_max_freq", "500000"), -EINVAL);
	EXPECT_EQ(m.verify_calls, 0);
	EXPECT_EQ(p->max, 2000000u);
	EXPECT_EQ(p->user_policy.max, 2000000u);
	EXPECT_EQ(write(0, "scaling_min_freq", "500000"), 6);
	EXPECT_GT(m.verify_calls, 0);
	EXPECT_EQ(p->min, 800000u);
	EXPECT_EQ(write(0, "scaling_min_freq", "x"), -EINVAL);
}

TEST_F(cpufreq_policy_life, unknown_governor_is_requested_as_a_module_and_refused)
{
	up();
	module_requests.clear();
	EXPECT_EQ(write(0, "scaling_governor", "nope"), -EINVAL);
	// One request with the prefix put before the name as written. The loader's answer brings no
	// such governor, so the write fails and the old governor stays.
	EXPECT_EQ(module_requests, std::vector<std::string>{"cpufreq_nope"});
	EXPECT_EQ(read(0, "scaling_governor"), "userspace\n");
	EXPECT_EQ(write(0, "scaling_governor", "PERFORMANCE"), 11);
	EXPECT_EQ(read(0, "scaling_governor"), "performance\n");
}

TEST_F(cpufreq_policy_life, hardware_reading_wins_over_what_the_core_assumed)
{
	struct freq_attr *cur = nullptr;
	up();
	(void)cur;
	ASSERT_EQ(cpufreq_register_notifier(&transition_listener, CPUFREQ_TRANSITION_NOTIFIER), 0);
	m.get_value = 0;
	ASSERT_EQ(lock_policy_rwsem_read(0), 0);
	// cpufreq_get_locked needs the lock held around it, while cpufreq_get below is called without.
	// A reading of zero causes neither a transition nor queued work.
	EXPECT_EQ(cpufreq_get_locked(0), 0u);
	unlock_policy_rwsem_read(0);
	EXPECT_TRUE(queued_work.empty());
	m.get_value = 1600000;
	EXPECT_EQ(cpufreq_get(0), 1600000u);
	// The difference between 1000000 and 1600000 is announced as a full change, both halves, so
	// listeners can follow it like one the core had asked for.
	ASSERT_EQ(transitions.size(), 2u);
	EXPECT_EQ(transitions[0].t.old, 1000000u);
	EXPECT_EQ(transitions[0].t.new_freq, 1600000u);
	EXPECT_EQ(cpufreq_quick_get(0), 1600000u);
	ASSERT_EQ(queued_work.size(), 1u);
	m.targets.clear();
	// Runs the queued update by hand. It goes through cpufreq_update_policy to a limits event, and
	// the userspace governor sends its remembered speed to the driver.
	queued_work[0]->func(queued_work[0]);
	// The user's policy applied again: the userspace governor's speed.
	ASSERT_FALSE(m.targets.empty());
	m.get_value = 0;
}

// Needs no driver or policy, just a mask and a buffer, and so does without the fixture.
TEST(cpufreq_cpu_list, every_cpu_in_order_then_a_newline)
{
	struct row {
		uint64_t mask;
		const char *text;
	} rows[] = {{0x1, "0\n"}, {0x5, "0 2\n"}, {0, "\n"}, {1ull << 63, "63\n"}};
	for (const row &r : rows) {
		cpumask_t m = {{r.mask}};
		std::string buf(PAGE_SIZE, '\0');
		ssize_t n = cpufreq_show_cpus(m, buf.data());
		EXPECT_EQ(buf.substr(0, n), r.text);
	}
	// All 64 possible CPUs fit far below the page's cut.
	cpumask_t all = {{~0ull}};
	std::string buf(PAGE_SIZE, '\0');
	ssize_t n = cpufreq_show_cpus(all, buf.data());
	EXPECT_EQ(buf.substr(0, 4), "0 1 ");
	// All 64 numbers take 118 digits, 63 spaces and a newline, 182 characters, so the last CPU is
	// still listed.
	EXPECT_EQ(buf.substr(n - 6, 6), "62 63\n");
}

} // namespace
