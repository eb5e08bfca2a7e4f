// Weights, scaled deltas and the fair class on one run queue with an
// injected clock: placement, slices, wake-up preemption, the buddy, and
// the pick order over random traffic against a brute-force model.
#include "../sched_rq.h"
#include <quarn/cpumask.h>
#include <gtest/gtest.h>
#include <random>
#include <vector>
#include <algorithm>
#include <asm/irqflags.h>
#include <quarn/sysctl.h>
#include <quarn/list.h>
#include <quarn/errno.h>
#include "host_shims.h"
#include <quarn/mutex.h>

// The bandwidth handler's mutex is never contended here.
extern "C" void mutex_lock(struct mutex *) {}
extern "C" void mutex_unlock(struct mutex *) {}

// The run queues' sums walk the boot processor's maps.
static const bool cpu0_maps = [] {
	// Runs while static objects are set up, before any test. With empty maps a sum over the CPUs,
	// such as nr_uninterruptible(), would visit no queue and read 0.
	cpu_set(0, cpu_possible_map);
	cpu_set(0, cpu_online_map);
	cpu_set(0, cpu_active_map);
	return true;
}();


// The one time source for every CPU. It stands still unless a test moves it, so run times, waits
// and sleeps can be checked to the nanosecond.
static u64 fake_clock;
static std::vector<int> reschedule_ipis;

extern "C" unsigned long long sched_clock_cpu(int cpu) { return fake_clock; }
extern "C" void smp_send_reschedule(int cpu) { reschedule_ipis.push_back(cpu); }
// Leaves a marker in the same log as the kernel messages, so a test can check that the trace comes
// after its message.
extern "C" void dump_stack(void) { host_log += "[stack]\n"; }
static int schedules;
// Returns at once without switching, so yield() comes back to the test on the same task.
extern "C" void schedule(void) { schedules++; }
extern "C" long schedule_timeout(long t) { return t; }

extern "C" int proc_dointvec(struct ctl_table *, int, struct file *, void *, size_t *, long long *) { return 0; }

// The bounded handler: the buffer holds the number to store.
extern "C" int proc_dointvec_minmax(struct ctl_table *table, int write, struct file *filp, void *buffer,
				    size_t *lenp, long long *ppos)
{
	// A read succeeds without touching the buffer or the value.
	if (!write)
		return 0;
	int v = *(int *)buffer;
	// Both bounds are allowed values. A refused number returns before the store, so the old
	// setting stays.
	if (v < *(int *)table->extra1 || v > *(int *)table->extra2)
		return -EINVAL;
	*(unsigned int *)table->data = (unsigned int)v;
	return 0;
}

namespace {

constexpr u64 MS = 1000000;

struct sched_fixture : ::testing::Test {
	struct rq *rq;
	struct task_struct idle{};
	struct task_struct tasks[64]{};
	// One for each task and the last, index 64, for the idle task. The reschedule flag and the CPU
	// number live here, not in task_struct.
	struct thread_info thread_infos[65]{};

	void SetUp() override
	{
		rq = cpu_rq(0);
		// The queue outlives each fixture object, so it is set up anew to drop pointers to the
		// tasks of the test before.
		init_rq(rq, 0);
		fake_clock = 0;
		reschedule_ipis.clear();
		host_log.clear();
		// Fixed here so that the results do not hang on the defaults, and written again for each
		// test because one of them adds a feature bit.
		sysctl_sched_features = 0x1e7c;
		sysctl_sched_latency = 100 * MS;
		sysctl_sched_min_granularity = 20 * MS;
		sysctl_sched_wakeup_granularity = 5 * MS;
		// 100 ms / 20 ms. The variables are written directly and not through the handler, which
		// would have worked this out, so the three must be kept in step by hand.
		sched_nr_latency = 5;
		idle.stack = &thread_infos[64];
		for (int i = 0; i < 64; i++)
			tasks[i].stack = &thread_infos[i];
		idle.sched_class = &idle_sched_class;
		idle.prio = idle.normal_prio = IDLE_PRIO;
		rq->curr = rq->idle = &idle;
		for (auto &t : tasks)
			make_task(&t, 0, POLICY_NORMAL);
		// The class methods are called directly and expect the queue's lock to be held, as the
		// scheduler core would hold it. Tests that call functions which take the lock themselves,
		// such as set_user_nice() or yield(), release it first and take it again.
		spin_lock(&rq->lock);
	}
	void TearDown() override
	{
		// Guards against unlocking a lock that a test has already released.
		if (spin_is_locked(&rq->lock))
			spin_unlock(&rq->lock);
	}
	static void make_task(struct task_struct *p, int nice, unsigned int policy)
	{
		// The order matters: normal_prio() and set_load_weight() read the policy and the static
		// priority, and the weight lies in se, so se must be wiped before the weight is set.
		// Clearing the tree node comes after the wipe for the same reason.
		p->policy = policy;
		p->static_prio = NICE_TO_PRIO(nice);
		p->prio = p->normal_prio = normal_prio(p);
		p->sched_class = &fair_sched_class;
		p->se = {};
		task_thread_info(p)->flags = 0;
		p->state = TASK_RUNNING;
		set_load_weight(p);
		RB_CLEAR_NODE(&p->se.tree_node);
	}
	void tick_to(u64 t)
	{
		// The queue keeps its own clock, which moves when it is updated; setting fake_clock alone
		// would leave the class working with the old time.
		fake_clock = t;
		update_rq_clock(rq);
	}
	// Runs p as the current task, as the switch code will.
	void run(struct task_struct *p)
	{
		// Picking takes the entity out of the tree and makes it the queue's running one; rq->curr
		// is then set here. If the wrong task is picked, the assertion leaves this helper but not
		// the test, and curr stays as it was.
		struct task_struct *next = fair_sched_class.pick_next(rq);
		ASSERT_EQ(next, p);
		rq->curr = p;
	}
};

TEST(sched_weights, rows_of_the_nice_tables_and_the_special_policies)
{
	// The inverse is 2^32 / weight: 4194304 for 1024. For 56 it would be 76695844.57, and the
	// table has the lower number. Both real-time rows are twice 88761 with half its inverse,
	// whatever the nice value.
	struct row {
		const char *what;
		unsigned int policy;
		int nice;
		u64 weight, inv;
	} rows[] = {
		{"nice -20", POLICY_NORMAL, -20, 88761, 48388},
		{"nice 0", POLICY_NORMAL, 0, 1024, 4194304},
		{"nice 13 is rounded down", POLICY_NORMAL, 13, 56, 76695844},
		{"nice 19", POLICY_NORMAL, 19, 15, 286331153},
		{"batch uses the nice row", POLICY_BATCH, 5, 335, 12820798},
		{"fifo: twice nice -20", POLICY_FIFO, 0, 177522, 24194},
		{"round robin as fifo", POLICY_RR, 0, 177522, 24194},
		{"idle policy", POLICY_IDLE, 0, 2, 2147483648ul},
	};
	for (const auto &r : rows) {
		struct task_struct p{};
		p.policy = r.policy;
		p.static_prio = NICE_TO_PRIO(r.nice);
		set_load_weight(&p);
		EXPECT_EQ(p.se.load.weight, r.weight) << r.what;
		EXPECT_EQ(p.se.load.inv_weight, r.inv) << r.what;
	}
}

TEST(sched_weights, priorities_nice_and_boost)
{
	struct task_struct p{};
	p.policy = POLICY_FIFO;
	p.rt_priority = 10;
	p.static_prio = NICE_TO_PRIO(0);
	p.prio = 120;
	// A real-time priority counts downwards from 99, so 10 gives 89.
	EXPECT_EQ(effective_prio(&p), 89);
	EXPECT_EQ(p.normal_prio, 89);
	p.policy = POLICY_NORMAL;
	p.prio = 50; // boosted: stays until the boost ends
	// 50 lies in the real-time range though the policy is normal, so the boost is kept while
	// normal_prio is still brought up to date for when it ends.
	EXPECT_EQ(effective_prio(&p), 50);
	EXPECT_EQ(p.normal_prio, 120);
	EXPECT_EQ(task_nice(&p), 0);
	// Shown relative to the start of the normal range: 50 - 100. task_nice() ignores the boost
	// because it reads the static priority.
	EXPECT_EQ(task_prio(&p), -50);
}

TEST(sched_weights, scale_delta_both_ranges_and_the_computed_inverse)
{
	// The result is d * w / weight by way of the inverse. 1000000 * 1024 stays under 2^32 and
	// 100000000 * 1024 does not, which covers both ranges. For weight 3 the inverse comes out as
	// 2^30, a quarter and not a third, so 3000 gives 750.
	struct row {
		const char *what;
		u64 d, w, lw_weight, lw_inv, expect, expect_inv;
	} rows[] = {
		{"small product, equal weights", 1000000, 1024, 1024, 4194304, 1000000, 4194304},
		{"large product, equal weights", 100000000, 1024, 1024, 4194304, 100000000, 4194304},
		// The computed inverse divides by weight + 1: slightly small.
		{"nice 0 share of two", 100000000, 1024, 2048, 0, 49975610, 2096129},
		{"inverse computed for weight 3", 3000, 1, 3, 0, 750, 1073741824},
		{"huge weight gets inverse 1", 1ull << 33, 1, 1ull << 32, 0, 2, 1},
	};
	for (const auto &r : rows) {
		// A local copy, because an inverse of 0 means not yet computed and scale_delta() fills it
		// in. The second check shows that the result was stored.
		struct load_weight lw = {r.lw_weight, r.lw_inv};
		EXPECT_EQ(scale_delta(r.d, r.w, &lw), r.expect) << r.what;
		EXPECT_EQ(lw.inv_weight, r.expect_inv) << r.what;
	}
}

TEST_F(sched_fixture, nr_latency_follows_writes_of_latency_and_granularity)
{
	// Static because the table row keeps pointers to them as its limits.
	static int min = 100000, max = 1000000000;
	struct ctl_table row = {};
	row.data = &sysctl_sched_min_granularity;
	row.extra1 = &min;
	row.extra2 = &max;
	size_t len = 4;
	long long pos = 0;
	// The latency stays at 100 ms: 100 / 30 is rounded up to 4, and 100 / 100 is 1. The rows build
	// on each other, so the read and the refused write must leave the 4 of the first row.
	struct case_row {
		const char *what;
		int write, value, ret;
		unsigned int nr_latency;
	} rows[] = {
		{"30 ms granularity", 1, 30000000, 0, 4},
		{"a read leaves it", 0, 1, 0, 4},
		{"below the minimum is refused", 1, 99999, -EINVAL, 4},
		{"100 ms granularity", 1, 100000000, 0, 1},
	};
	for (const auto &r : rows) {
		int v = r.value;
		EXPECT_EQ(sched_nr_latency_handler(&row, r.write, nullptr, &v, &len, &pos), r.ret) << r.what;
		EXPECT_EQ(sched_nr_latency, r.nr_latency) << r.what;
	}
}

TEST_F(sched_fixture, new_task_starts_one_period_past_the_floor)
{
	// period(n) is the latency up to 5 tasks, then 20 ms each.
	struct row {
		const char *what;
		int queued;
		u64 debit;
	} rows[] = {
		{"2 queued: period of 3", 2, 100 * MS},
		{"4 queued: period of 5", 4, 100 * MS},
		{"5 queued: period of 6 is stretched", 5, 120 * MS},
	};
	for (const auto &r : rows) {
		// Setting up the queue also resets its lock, held since SetUp in the first round, so it is
		// taken again next. Each round ends by releasing it, and the last line takes it for
		// TearDown.
		init_rq(rq, 0);
		spin_lock(&rq->lock);
		rq->curr = rq->idle = &idle;
		u64 floor = rq->cfs.min_vruntime;
		for (int i = 0; i <= r.queued; i++)
			make_task(&tasks[i], 0, POLICY_NORMAL);
		for (int i = 0; i < r.queued; i++) {
			// The first task sits exactly on the floor and the others above it, so queueing them
			// does not raise the floor the child is measured from.
			tasks[i].se.vruntime = floor + 1000 * (u64)i;
			fair_sched_class.enqueue(rq, &tasks[i], 0);
		}
		struct task_struct *child = &tasks[r.queued];
		fair_sched_class.task_new(rq, child);
		// The child counts towards the period: with 5 queued it is the sixth, and 6 * 20 ms = 120
		// ms. Up to five tasks share the plain 100 ms.
		EXPECT_EQ(child->se.vruntime - floor, r.debit) << r.what;
		EXPECT_EQ(rq->cfs.nr_running, (u64)r.queued + 1) << r.what;
		EXPECT_TRUE(test_tsk_need_resched(&idle)) << r.what;
		// The idle task is shared by all rounds and is not rebuilt by make_task(), so a flag left
		// here would make the next check pass by itself.
		clear_tsk_need_resched(&idle);
		spin_unlock(&rq->lock);
	}
	spin_lock(&rq->lock);
}

TEST_F(sched_fixture, child_runs_first_swaps_with_a_running_parent)
{
	struct task_struct *parent = &tasks[0], *child = &tasks[1];
	// Away from the wrap: the swap test compares unsigned values.
	rq->cfs.min_vruntime = 1000 * MS;
	parent->se.vruntime = rq->cfs.min_vruntime;
	fair_sched_class.enqueue(rq, parent, 0);
	run(parent);
	fair_sched_class.task_new(rq, child);
	// A new task would normally start behind its parent; a smaller value shows that the two were
	// exchanged. The difference is taken as signed so that it holds across a wrap.
	EXPECT_LT((s64)(child->se.vruntime - parent->se.vruntime), 0);
	EXPECT_TRUE(test_tsk_need_resched(parent));
}

TEST_F(sched_fixture, lone_nice0_task_advances_by_the_time_run_and_keeps_its_slice)
{
	struct task_struct *p = &tasks[0];
	p->se.vruntime = rq->cfs.min_vruntime;
	fair_sched_class.enqueue(rq, p, 0);
	run(p);
	u64 v0 = p->se.vruntime;
	// The odd 7 ns would be lost by any rounding. At weight 1024 virtual time runs at the speed of
	// real time, so all four values are the same.
	tick_to(3 * MS + 7);
	fair_sched_class.tick(rq, p, 0);
	EXPECT_EQ(p->se.vruntime - v0, 3 * MS + 7);
	EXPECT_EQ(p->se.sum_exec_runtime, 3 * MS + 7);
	EXPECT_EQ(p->se.exec_max, 3 * MS + 7);
	EXPECT_EQ(rq->cfs.exec_clock, 3 * MS + 7);
	// Alone it is never preempted by the tick, however long it runs.
	tick_to(500 * MS);
	fair_sched_class.tick(rq, p, 0);
	EXPECT_FALSE(test_tsk_need_resched(p));
}

TEST_F(sched_fixture, tick_ends_a_slice_only_after_it_is_used_up)
{
	struct task_struct *a = &tasks[0], *b = &tasks[1];
	a->se.vruntime = rq->cfs.min_vruntime;
	// One nanosecond behind, so that a is certain to be picked first.
	b->se.vruntime = rq->cfs.min_vruntime + 1;
	fair_sched_class.enqueue(rq, a, 0);
	fair_sched_class.enqueue(rq, b, 0);
	u64 v0 = a->se.vruntime;
	run(a);
	// Two nice-0 tasks: each slice is (about) half of 100 ms.
	tick_to(49 * MS);
	// The slice is a little under 50 ms, about 49.98, because the computed inverse comes out
	// slightly small. 49 ms is therefore inside it and 50 ms already past it.
	fair_sched_class.tick(rq, a, 0);
	EXPECT_FALSE(test_tsk_need_resched(a));
	tick_to(50 * MS);
	fair_sched_class.tick(rq, a, 0);
	EXPECT_TRUE(test_tsk_need_resched(a));
	// The running entity is weighted by the queue: 2 tasks, twice the time.
	EXPECT_EQ(a->se.vruntime - v0, 2 * 50 * MS);
}

TEST_F(sched_fixture, wakeup_preempts_only_past_the_granularity)
{
	struct row {
		const char *what;
		unsigned int policy;
		u64 lead;
		bool preempts;
	} rows[] = {
		// gran = 5 ms * queue weight 2048 / 1024 = 10 ms
		{"exactly gran behind", POLICY_NORMAL, 10 * MS, false},
		{"one nanosecond more", POLICY_NORMAL, 10 * MS + 1, true},
		{"ahead of the current task", POLICY_NORMAL, 0, false},
		{"batch never preempts at wake-up", POLICY_BATCH, 50 * MS, false},
	};
	for (const auto &r : rows) {
		init_rq(rq, 0);
		spin_lock(&rq->lock);
		rq->curr = rq->idle = &idle;
		struct task_struct *curr = &tasks[0], *p = &tasks[1];
		make_task(curr, 0, POLICY_NORMAL);
		make_task(p, 0, r.policy);
		task_thread_info(curr)->flags = 0;
		u64 floor = rq->cfs.min_vruntime;
		curr->se.vruntime = floor;
		fair_sched_class.enqueue(rq, curr, 0);
		run(curr);
		// Set after the pick so that curr is well above the floor; the wakee, placed lead behind
		// it, then stays at or above the floor except in the 50 ms row, where the policy alone
		// must prevent preemption.
		curr->se.vruntime = floor + 20 * MS;
		p->se.vruntime = curr->se.vruntime - r.lead;
		// Queued without the wake-up flag, so the vruntime chosen above is not adjusted by the
		// placement of woken tasks.
		fair_sched_class.enqueue(rq, p, 0);
		fair_sched_class.check_preempt(rq, p);
		EXPECT_EQ(test_tsk_need_resched(curr) != 0, r.preempts) << r.what;
		EXPECT_EQ(rq->cfs.next, &p->se) << r.what << ": the wakee is the buddy";
		spin_unlock(&rq->lock);
	}
	spin_lock(&rq->lock);
}

TEST_F(sched_fixture, light_current_task_uses_the_asymmetric_granularity)
{
	struct task_struct *curr = &tasks[0], *p = &tasks[1];
	make_task(curr, 5, POLICY_NORMAL); // weight 335
	u64 floor = rq->cfs.min_vruntime;
	curr->se.vruntime = floor;
	fair_sched_class.enqueue(rq, curr, 0);
	run(curr);
	// The vruntime p has does not matter, since curr is next set relative to it. Its weight does,
	// as it enters the queue's total.
	fair_sched_class.enqueue(rq, p, 0); // queue weight 1359
	// gran = 5 ms * (1359 + 1024 - 335) / 1024 = 10 ms
	curr->se.vruntime = p->se.vruntime + 10 * MS;
	fair_sched_class.check_preempt(rq, p);
	EXPECT_FALSE(test_tsk_need_resched(curr));
	curr->se.vruntime += 1;
	fair_sched_class.check_preempt(rq, p);
	EXPECT_TRUE(test_tsk_need_resched(curr));
}

TEST_F(sched_fixture, woken_task_keeps_its_time_above_the_floor_else_starts_there)
{
	struct task_struct *curr = &tasks[0], *sleeper = &tasks[1], *late = &tasks[2];
	u64 floor = rq->cfs.min_vruntime;
	curr->se.vruntime = floor;
	fair_sched_class.enqueue(rq, curr, 0);
	run(curr);
	// One task is above the floor and one below it, so that each side of the placement rule is
	// covered at the same clock.
	sleeper->se.vruntime = floor + 7 * MS;
	late->se.vruntime = floor - 30 * MS;
	late->se.sleep_start = 1; // slept since clock 1
	tick_to(1 * MS);
	fair_sched_class.enqueue(rq, sleeper, 1);
	fair_sched_class.enqueue(rq, late, 1);
	EXPECT_EQ(sleeper->se.vruntime, floor + 7 * MS);
	EXPECT_EQ(late->se.vruntime, rq->cfs.min_vruntime);
	// Zero means not asleep: the stamp is cleared when the sleep has been added up, or the same
	// sleep would be counted again at the next wake-up.
	EXPECT_EQ(late->se.sleep_start, 0u);
	EXPECT_EQ(late->se.sum_sleep_runtime, 1 * MS - 1);
	EXPECT_EQ(late->se.sleep_max, 1 * MS - 1);

	// With sleeper credit a woken task may start up to one latency back.
	sysctl_sched_features |= SCHED_FEAT_NEW_FAIR_SLEEPERS;
	struct task_struct *credited = &tasks[3];
	// 500 ms back is far more than the credit allows, so the result shows the limit: 100 ms below
	// the floor, one latency.
	credited->se.vruntime = floor - 500 * MS;
	fair_sched_class.enqueue(rq, credited, 1);
	EXPECT_EQ(credited->se.vruntime, rq->cfs.min_vruntime - 100 * MS);
}

TEST_F(sched_fixture, buddy_is_preferred_only_while_the_pairing_is_younger_than_its_slice)
{
	struct task_struct *a = &tasks[0], *b = &tasks[1], *buddy = &tasks[2];
	u64 floor = rq->cfs.min_vruntime;
	a->se.vruntime = floor;
	b->se.vruntime = floor + 1 * MS;
	buddy->se.vruntime = floor + 2 * MS;
	fair_sched_class.enqueue(rq, a, 0);
	fair_sched_class.enqueue(rq, b, 0);
	fair_sched_class.enqueue(rq, buddy, 0);
	// Set by hand, as a wake-up would do. The buddy has the largest vruntime of the three, so
	// picking it can come just from this hint.
	rq->cfs.next = &buddy->se;
	rq->cfs.pair_start = 0;
	// slice of a nice-0 entity among 3: about 100 ms / 3
	struct load_weight three = {3 * NICE_0_LOAD, 0};
	u64 slice = scale_delta(100 * MS, NICE_0_LOAD, &three);
	ASSERT_NEAR((double)slice, 100.0 * MS / 3, 100000);
	// The age of the pairing is now exactly one slice, which still counts as young; one nanosecond
	// more below does not.
	tick_to(slice);
	EXPECT_EQ(fair_sched_class.pick_next(rq), buddy);
	EXPECT_EQ(rq->cfs.next, nullptr) << "picking the buddy takes it out of the tree";
	// Puts the buddy back into the tree, so that the second pick again chooses among three tasks.
	// The hint was cleared by the first pick and has to be set again.
	fair_sched_class.put_prev(rq, buddy);
	rq->cfs.next = &buddy->se;
	tick_to(slice + 1);
	EXPECT_EQ(fair_sched_class.pick_next(rq), a);
	// A pick that passes over the buddy begins a new pairing at the present clock.
	EXPECT_EQ(rq->cfs.pair_start, slice + 1);
}

TEST_F(sched_fixture, dequeue_stamps_sleeps_and_ends_the_wait)
{
	struct task_struct *p = &tasks[0];
	p->se.vruntime = rq->cfs.min_vruntime;
	tick_to(10);
	fair_sched_class.enqueue(rq, p, 0);
	EXPECT_EQ(p->se.wait_start, 10u);
	tick_to(110);
	// Set before the dequeue, which reads the state to choose between block_start and sleep_start;
	// an interruptible sleeper would be stamped in the other field.
	p->state = TASK_UNINTERRUPTIBLE;
	fair_sched_class.dequeue(rq, p, 1);
	// Queued at 10 and taken off at 110 without having run, so the whole 100 ns counts as one
	// wait.
	EXPECT_EQ(p->se.wait_sum, 100u);
	EXPECT_EQ(p->se.wait_count, 1u);
	EXPECT_EQ(p->se.wait_start, 0u);
	EXPECT_EQ(p->se.block_start, 110u);
	EXPECT_EQ(p->se.sleep_start, 0u);
	EXPECT_EQ(rq->cfs.nr_running, 0u);
	EXPECT_EQ(rq->cfs.load.weight, 0u);
	EXPECT_EQ(rq->load.weight, 0u);
	EXPECT_TRUE(list_empty(&rq->cfs.tasks));
	EXPECT_EQ(rq->cfs.leftmost, nullptr);
}

TEST_F(sched_fixture, pick_order_over_random_traffic_matches_a_brute_force_model)
{
	// Model: queued tasks with their vruntime and arrival order; the pick
	// is the smallest key, the earliest among equals; the floor rises
	// only when the leftmost changes.
	struct entry {
		struct task_struct *p;
		u64 seq;
	};
	std::vector<entry> model;
	u64 seq = 0, floor = rq->cfs.min_vruntime;
	// A fixed seed, so a failing step number can be reached again.
	std::mt19937_64 rng(6);
	// The distance from the floor as a signed number: keys may lie below the floor, and plain
	// unsigned values would order wrongly across the wrap.
	auto key = [&](const entry &e) { return (s64)(e.p->se.vruntime - floor); };
	auto less = [&](const entry &a, const entry &b) {
		return key(a) < key(b) || (key(a) == key(b) && a.seq < b.seq);
	};
	auto leftmost = [&]() { return std::min_element(model.begin(), model.end(), less); };
	auto raise = [&](u64 v) {
		if ((s64)(v - floor) > 0)
			floor = v;
	};
	auto insert = [&](struct task_struct *p) {
		entry e{p, seq++};
		// True when the new entry comes before all others, and also when the model is empty. An
		// equal key does not count, as the newcomer has the later sequence number.
		bool left = std::none_of(model.begin(), model.end(), [&](const entry &o) { return !less(e, o); });
		model.push_back(e);
		if (left)
			raise(p->se.vruntime);
	};
	auto remove = [&](struct task_struct *p) {
		auto it = std::find_if(model.begin(), model.end(), [&](const entry &e) { return e.p == p; });
		// Looked up before the erase, which makes iterators into the vector invalid. The floor
		// then follows the new leftmost, and raise() refuses to move it back.
		bool was_left = it == leftmost();
		model.erase(it);
		if (was_left && !model.empty())
			raise(leftmost()->p->se.vruntime);
	};

	for (int i = 0; i < 64; i++)
		make_task(&tasks[i], (int)(rng() % 40) - 20, POLICY_NORMAL);
	for (int step = 0; step < 20000; step++) {
		int op = (int)(rng() % 3);
		struct task_struct *p = &tasks[rng() % 64];
		if (op == 0 && !p->se.on_rq) {
			// Keys cluster so that equal keys are common.
			p->se.vruntime = rq->cfs.min_vruntime + (rng() % 64) * 1000 - 16000;
			fair_sched_class.enqueue(rq, p, 0);
			insert(p);
		} else if (op == 1 && p->se.on_rq) {
			fair_sched_class.dequeue(rq, p, 0);
			remove(p);
		} else if (op == 2 && !model.empty()) {
			// Asked of the model before pick_next(), which changes the queue.
			struct task_struct *want = leftmost()->p;
			struct task_struct *got = fair_sched_class.pick_next(rq);
			ASSERT_EQ(got, want) << "step " << step;
			// The picked task leaves the tree, so it leaves the model too until it is put back.
			remove(want);
			ASSERT_EQ(rq->cfs.min_vruntime, floor) << "step " << step;
			rq->curr = got;
			tick_to(fake_clock + rng() % (2 * MS));
			// Charges the time just run to the task, so the model must insert it afterwards, with
			// its new vruntime and a new place among equals.
			fair_sched_class.put_prev(rq, got);
			rq->curr = &idle;
			insert(got);
		}
		ASSERT_EQ(rq->cfs.min_vruntime, floor) << "step " << step;
		// Compared after the operation, when no task is out of the tree, so the count and the
		// model's size must agree.
		ASSERT_EQ(rq->cfs.nr_running, model.size()) << "step " << step;
		// The cached pointer to the leftmost node has to match a real search after every insertion
		// and removal.
		ASSERT_EQ(rq->cfs.leftmost, rb_first(&rq->cfs.timeline)) << "step " << step;
	}
}

TEST_F(sched_fixture, compat_yield_moves_the_task_behind_all_others)
{
	struct task_struct *curr = &tasks[0], *other = &tasks[1];
	rq->cfs.min_vruntime = 1000 * MS; // the test is unsigned: away from the wrap
	u64 floor = rq->cfs.min_vruntime;
	curr->se.vruntime = floor;
	other->se.vruntime = floor + 9 * MS;
	fair_sched_class.enqueue(rq, curr, 0);
	fair_sched_class.enqueue(rq, other, 0);
	run(curr);
	fair_sched_class.yield(rq);
	EXPECT_EQ(curr->se.vruntime, floor) << "without compat yield the pick order decides";
	// The system call's path: counted, the class consulted, then schedule.
	host_pda.pcurrent = curr;
	// yield() takes the queue's lock itself and would wait for ever on the one held here.
	spin_unlock(&rq->lock);
	schedules = 0;
	yield();
	// The tasks end with this fixture, so the current task must not go on pointing at one.
	// Interrupts are then enabled by hand, since the counting schedule() does nothing about them.
	host_pda.pcurrent = &init_task;
	local_irq_enable();
	spin_lock(&rq->lock);
	// One, although the class method was also called directly above: the counting belongs to
	// yield() and not to the class.
	EXPECT_EQ(rq->yld_count, 1u);
	EXPECT_EQ(schedules, 1);
	sysctl_sched_compat_yield = 1;
	fair_sched_class.yield(rq);
	// Put back at once because SetUp does not reset this setting and later tests would inherit it.
	// The result is one past the last task's 9 ms, so curr sorts behind it.
	sysctl_sched_compat_yield = 0;
	EXPECT_EQ(curr->se.vruntime, floor + 9 * MS + 1);
}

TEST_F(sched_fixture, set_user_nice_requeues_with_the_new_weight)
{
	struct task_struct *p = &tasks[0];
	spin_unlock(&rq->lock);
	// Just outside the range of -20 to 19 at each end.
	set_user_nice(p, 20);
	set_user_nice(p, -21);
	EXPECT_EQ(p->static_prio, 120) << "out of range values change nothing";
	p->se.vruntime = rq->cfs.min_vruntime;
	spin_lock(&rq->lock);
	activate_task(rq, p, 0);
	spin_unlock(&rq->lock);
	set_user_nice(p, -5);
	EXPECT_EQ(p->static_prio, 115);
	EXPECT_EQ(p->prio, 115);
	// The task was queued with 1024. It has to be taken out with the old weight and put back with
	// the new one, or the two queue totals would not match the task's own 3121.
	EXPECT_EQ(p->se.load.weight, 3121u);
	EXPECT_EQ(rq->cfs.load.weight, 3121u);
	EXPECT_EQ(rq->load.weight, 3121u);
	EXPECT_TRUE(test_tsk_need_resched(&idle)) << "a raised priority asks for a reschedule";

	struct task_struct *rt = &tasks[1];
	rt->policy = POLICY_FIFO;
	rt->rt_priority = 1;
	rt->prio = rt->normal_prio = normal_prio(rt);
	set_load_weight(rt);
	set_user_nice(rt, 10);
	// For a real-time task the nice value is just stored for later: 120 + 10. The priority in
	// force, 99 - 1, and the weight do not change.
	EXPECT_EQ(rt->static_prio, 130);
	EXPECT_EQ(rt->prio, 98);
	EXPECT_EQ(rt->se.load.weight, WEIGHT_RT);
	spin_lock(&rq->lock);
}

// The queue's inverse weight is remembered for its last two weights: a
// slice reads the same as one computed afresh whichever weight comes
// back, a remembered one or one pushed out.
TEST_F(sched_fixture, slice_after_queue_weight_changes_matches_a_fresh_computation)
{
	// The first step queues nothing, so the slice is also read for a queue weight of 0. The next
	// three give 1024, 1359 and 1024 again, which brings back a remembered weight.
	struct task_struct *a = &tasks[0], *b = &tasks[1], *c = &tasks[2];
	make_task(b, 5, POLICY_NORMAL);
	make_task(c, -3, POLICY_NORMAL);
	struct step {
		struct task_struct *p;
		bool queue;
	} steps[] = {
		{nullptr, false}, {a, true},  {b, true},  {b, false}, {b, true}, {c, true},  {a, false},
		{b, false},	  {a, true},  {c, false}, {b, true},  {b, false}, {c, true}, {c, false},
	};
	int i = 0;
	for (const auto &s : steps) {
		if (s.p && s.queue)
			activate_task(rq, s.p, 0);
		else if (s.p)
			deactivate_task(rq, s.p, 0);
		// The zero inverse makes scale_delta() compute a new one. With at most three tasks queued
		// the period is the plain latency, and the slice is read for a even while a is not queued.
		struct load_weight fresh = {rq->cfs.load.weight, 0};
		u64 expect = scale_delta(sysctl_sched_latency, a->se.load.weight, &fresh);
		EXPECT_EQ(sched_slice(&rq->cfs, &a->se), expect) << "step " << i << ", queue weight " << fresh.weight;
		i++;
	}
}

TEST_F(sched_fixture, activate_and_deactivate_count_uninterruptible_load)
{
	struct task_struct *p = &tasks[0];
	p->se.vruntime = rq->cfs.min_vruntime;
	tick_to(5);
	activate_task(rq, p, 0);
	EXPECT_EQ(rq->nr_running, 1u);
	EXPECT_EQ(p->sched_info.last_queued, 5u);
	p->state = TASK_UNINTERRUPTIBLE;
	tick_to(25);
	deactivate_task(rq, p, 1);
	EXPECT_EQ(rq->nr_running, 0u);
	EXPECT_EQ(rq->nr_uninterruptible, 1u);
	// Queued at 5 and taken off at 25 without being run.
	EXPECT_EQ(p->sched_info.run_delay, 20u);
	EXPECT_EQ(p->sched_info.last_queued, 0u);
	EXPECT_EQ(nr_uninterruptible(), 1u);
	activate_task(rq, p, 1);
	EXPECT_EQ(rq->nr_uninterruptible, 0u);
	// Frozen sleepers are not load.
	deactivate_task(rq, p, 1);
	p->flags |= PF_FROZEN;
	activate_task(rq, p, 1);
	EXPECT_EQ((s64)rq->nr_uninterruptible, 1);
	// A negative sum (woken elsewhere) reads as no load.
	rq->nr_uninterruptible = (u64)-3;
	// The counter is unsigned, so the sum must be read as signed to see that it is below zero.
	// nr_active() then has just the one running task to report.
	EXPECT_EQ(nr_uninterruptible(), 0u);
	EXPECT_EQ(nr_active(), 1u);
}

TEST_F(sched_fixture, resched_task_sets_the_flag_once_and_spares_polling_cpus)
{
	struct task_struct remote{};
	struct thread_info remote_ti{}, polling_ti{};
	remote.stack = &remote_ti;
	remote_ti.cpu = 1; // host per-CPU data: every CPU sees the same rq
	resched_task(&remote);
	EXPECT_TRUE(test_tsk_need_resched(&remote));
	// The interrupt goes to the CPU named in the task's thread_info, not to the one making the
	// call.
	EXPECT_EQ(reschedule_ipis, std::vector<int>{1});
	resched_task(&remote);
	EXPECT_EQ(reschedule_ipis.size(), 1u) << "flag already set: no second interrupt";
	struct task_struct polling{};
	polling.stack = &polling_ti;
	polling_ti.cpu = 1;
	// A CPU polling in its idle loop watches the flag itself, so setting it is enough and the
	// interrupt is saved.
	polling_ti.status = TST_POLLING;
	resched_task(&polling);
	EXPECT_TRUE(test_tsk_need_resched(&polling));
	EXPECT_EQ(reschedule_ipis.size(), 1u);
}

TEST_F(sched_fixture, set_task_cpu_to_its_own_cpu_changes_nothing)
{
	struct task_struct *p = &tasks[0];
	p->se.vruntime = 12345;
	p->se.wait_start = 77;
	// The target is the CPU the task is already on, so its stamps must not be shifted nor a
	// migration counted.
	set_task_cpu(p, 0);
	EXPECT_EQ(p->se.vruntime, 12345u);
	EXPECT_EQ(p->se.wait_start, 77u);
	EXPECT_EQ(p->se.nr_migrations, 0u);
}

// A move off the CPU counts as forced when the task was still cache-hot
// there; the fixture's CPUs share one rq, so the clocks agree.
TEST_F(sched_fixture, set_task_cpu_counts_a_hot_task_moved_as_forced)
{
	struct {
		const char *name;
		u64 ran_at, now, forced;
	} cases[] = {
		{"ran just now", 10 * MS, 10 * MS + 1000, 1},
		{"ran long ago", 10 * MS, 20 * MS, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct task_struct *p = &tasks[1];
		make_task(p, 0, POLICY_NORMAL);
		// The time since this stamp decides: 1000 ns ago counts as still hot, 10 ms ago does not.
		p->se.exec_start = c.ran_at;
		tick_to(c.now);
		set_task_cpu(p, 1);
		EXPECT_EQ(p->se.nr_migrations, 1u);
		EXPECT_EQ(p->se.nr_forced2_migrations, c.forced);
		// make_task() does not reset the CPU, so without this the next row would ask for a move to
		// the CPU the task is already on, which counts nothing.
		__set_task_cpu(p, 0);
	}
}

TEST_F(sched_fixture, double_rq_lock_of_one_rq_takes_it_once)
{
	spin_unlock(&rq->lock);
	unsigned long flags;
	local_irq_save(flags);
	// Taking the same lock twice would spin for ever, so the function must notice that both
	// arguments are one queue, and the unlock must release it just once.
	double_rq_lock(rq, rq);
	EXPECT_TRUE(spin_is_locked(&rq->lock));
	double_rq_unlock(rq, rq);
	EXPECT_FALSE(spin_is_locked(&rq->lock));
	local_irq_restore(flags);
	spin_lock(&rq->lock);
}

TEST_F(sched_fixture, idle_class_picks_the_idle_task_and_complains_when_dequeued)
{
	EXPECT_EQ(idle_sched_class.pick_next(rq), &idle);
	EXPECT_EQ(rq->sched_goidle, 1u);
	idle_sched_class.dequeue(rq, &idle, 1);
	EXPECT_EQ(host_log, "<3>bad: scheduling from the idle thread!\n[stack]\n");
	// The caller of dequeue goes on using the queue, so the lock must be held again after the
	// message was printed.
	EXPECT_TRUE(spin_is_locked(&rq->lock));
	// Any task preempts the idle task.
	idle_sched_class.check_preempt(rq, &tasks[0]);
	EXPECT_TRUE(test_tsk_need_resched(&idle));
	// The classes are asked in this order, and the null from an empty real-time class is what
	// passes the choice on to the next one.
	EXPECT_EQ(rt_sched_class.next, &fair_sched_class);
	EXPECT_EQ(fair_sched_class.next, &idle_sched_class);
	EXPECT_EQ(rt_sched_class.pick_next(rq), nullptr);
}

} // namespace
