// The badness score and the choice of victim, over a fabricated task list.
#include <gtest/gtest.h>
#include <quarn/oom.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/notifier.h>
#include <quarn/ktime.h>
#include <quarn/mm_types.h>
#include <quarn/mmzone.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/time.h>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include "host_shims.h"

static std::set<std::pair<struct task_struct *, int>> granted; // capabilities
static std::vector<struct task_struct *> killed;		 // force_sig(SIGKILL) targets
static ktime_t now;
static int slept;

// Carries the panic out of the code under test: panic() must not return, so the fake throws. The
// text kept is the raw format string, with no arguments filled in.
struct oom_panic {
	std::string why;
};

extern "C" {
irq_rwlock_t tasklist_lock = __IRQ_RW_LOCK_UNLOCKED(tasklist_lock);
int security_capable(struct task_struct *p, int cap) { return granted.count({p, cap}) ? 0 : -EPERM; }
void force_sig(int sig, struct task_struct *p)
{
	if (sig == SIGKILL)
		killed.push_back(p);
}
ktime_t ktime_get(void) { return now; }
int printk_ratelimit(void) { return 1; }
void dump_stack(void) {}
void show_mem(void) {}
int task_nice(const struct task_struct *p) { return p->static_prio - NICE_0_PRIO; }
struct thread_info *host_current_thread_info(void) { return task_thread_info(current); }
long schedule_timeout_uninterruptible(long timeout)
{
	slept += (int)timeout;
	return 0;
}
void panic(const char *fmt, ...) { throw oom_panic{fmt}; }

// The zone walk: every listed zone at or below the highest index.
struct zonelist_entry *zonelist_next_zone(struct zonelist_entry *cursor, int highest_index, void *nodes,
					  struct zone **zone_out)
{
	// The entry with a null zone ends the walk. The cursor comes back on the match itself, so the
	// caller has to step past it before asking again.
	while (cursor->zone && cursor->zone_idx > highest_index)
		cursor++;
	*zone_out = cursor->zone;
	return cursor;
}

// One chain is enough here: the OOM notifiers.
static std::vector<struct notifier_block *> chain;
int blocking_notifier_chain_register(struct blocking_notifier_head *, struct notifier_block *nb)
{
	chain.push_back(nb);
	return 0;
}
int blocking_notifier_chain_unregister(struct blocking_notifier_head *, struct notifier_block *nb)
{
	std::erase(chain, nb);
	return 0;
}
int blocking_notifier_call_chain(struct blocking_notifier_head *, unsigned long event, void *data)
{
	for (struct notifier_block *nb : chain)
		nb->notifier_call(nb, event, data);
	return 0;
}
}

namespace {

struct fake_task {
	struct task_struct t = {};
	struct thread_info ti = {};
};

class oom : public ::testing::Test {
protected:
	// A deque does not move its elements when it grows at the end, so the task and mm pointers
	// handed out stay valid; a vector would break them.
	std::deque<fake_task> tasks;
	std::deque<struct mm_struct> mms;
	struct thread_info init_ti = {};
	struct task_struct *allocator;

	void SetUp() override
	{
		granted.clear();
		killed.clear();
		now = 0;
		slept = 0;
		host_log.clear();
		// The list heads live in the global init_task and would still point into the previous
		// test's destroyed tasks.
		INIT_LIST_HEAD(&init_task.tasks);
		INIT_LIST_HEAD(&init_task.thread_group);
		INIT_LIST_HEAD(&init_task.children);
		init_task.stack = &init_ti;
		allocator = task("alloc", nullptr);
		host_pda.pcurrent = allocator;
	}
	// A fresh task list within one test.
	void reset()
	{
		// The old tasks stay linked to init_task, and one of them stays current, until SetUp()
		// replaces both, so nothing may walk the list in between.
		tasks.clear();
		mms.clear();
		SetUp();
	}
	void TearDown() override { host_pda.pcurrent = &init_task; }

	struct mm_struct *mm(unsigned long pages)
	{
		mms.emplace_back();
		mms.back().total_vm = pages;
		return &mms.back();
	}
	struct task_struct *task(const char *name, struct mm_struct *m, struct task_struct *parent = nullptr)
	{
		tasks.emplace_back();
		struct task_struct *t = &tasks.back().t;
		t->stack = &tasks.back().ti;
		__builtin_strncpy(t->comm, name, TASK_COMM_LEN - 1);
		t->pid = t->tgid = (int)tasks.size() + 100;
		t->static_prio = NICE_0_PRIO;
		t->mm = t->active_mm = m;
		t->group_leader = t;
		spin_lock_init(&t->alloc_lock);
		INIT_LIST_HEAD(&t->thread_group);
		INIT_LIST_HEAD(&t->children);
		INIT_LIST_HEAD(&t->sibling);
		// Appended at the tail, so tasks are searched in the order a test makes them; the tie
		// between equal scores depends on this.
		list_add_tail(&t->tasks, &init_task.tasks);
		if (parent)
			list_add_tail(&t->sibling, &parent->children);
		return t;
	}
	struct zonelist zl = {};
	void handle() { oom_handle(&zl, GFP_KERNEL, 0); }
	bool victim(struct task_struct *t) { return test_ti_thread_flag(task_thread_info(t), THREAD_OOM_VICTIM); }
};

struct score_case {
	const char *what;
	unsigned long pages;
	int adj;
	unsigned int flags;
	u64 cpu_jiffies;
	unsigned long start_s, uptime_s;
	int nice;
	std::vector<int> caps;
	u64 expect;
};

TEST_F(oom, badness_score)
{
	// The adjustment shifts the score: 1000 << 3 = 8000 and 1000 >> 2 = 250. A score of 0 counts
	// as 1 first, so 1 << 15 = 32768. Processor time of 4 x 8192 jiffies halves the score, as does
	// an age of 16 x 1024 s, while less than one unit leaves it alone. Admin or resource rights
	// divide by 4, and raw I/O on top of admin by 4 again: 250, then 62 with the fraction dropped.
	const score_case cases[] = {
		{"plain", 1000, 0, 0, 0, 0, 0, 0, {}, 1000},
		{"adj 15 on nothing", 0, 15, 0, 0, 0, 0, 0, {}, 32768},
		{"adj 3", 1000, 3, 0, 0, 0, 0, 0, {}, 8000},
		{"adj -2", 1000, -2, 0, 0, 0, 0, 0, {}, 250},
		{"in swapoff", 10, -16, TASK_IN_SWAPOFF, 0, 0, 0, 0, {}, ~0ull},
		{"under 8 s of cpu", 1000, 0, 0, 8191, 0, 0, 0, {}, 1000},
		{"32 s of cpu", 1000, 0, 0, 4 * 8192, 0, 0, 0, {}, 500},
		{"under 1024 s old", 1000, 0, 0, 0, 0, 1023, 0, {}, 1000},
		{"16384 s old", 1000, 0, 0, 0, 0, 16 * 1024, 0, {}, 500},
		{"started after uptime", 1000, 0, 0, 0, 99999, 16 * 1024, 0, {}, 1000},
		{"niced", 1000, 0, 0, 0, 0, 0, 5, {}, 2000},
		{"admin", 1000, 0, 0, 0, 0, 0, 0, {CAP_SYS_ADMIN}, 250},
		{"resource", 1000, 0, 0, 0, 0, 0, 0, {CAP_SYS_RESOURCE}, 250},
		{"admin and raw io", 1000, 0, 0, 0, 0, 0, 0, {CAP_SYS_ADMIN, CAP_SYS_RAWIO}, 62},
	};
	for (const score_case &c : cases) {
		struct task_struct *t = task(c.what, mm(c.pages));
		t->oomkilladj = (s8)c.adj;
		t->flags = c.flags;
		t->utime = c.cpu_jiffies;
		// Start times are in nanoseconds, the uptime passed below in seconds. One row starts after
		// the uptime; its age must count as none rather than wrap to a huge number.
		t->start_time = (ktime_t)c.start_s * NSEC_PER_SEC;
		t->static_prio = NICE_0_PRIO + c.nice;
		for (int cap : c.caps)
			granted.insert({t, cap});
		EXPECT_EQ(oom_badness_score(t, c.uptime_s), c.expect) << c.what;
	}
}

TEST_F(oom, badness_counts_children_with_their_own_space)
{
	struct task_struct *parent = task("parent", mm(1000));
	task("own", mm(300), parent);
	task("sharer", parent->mm, parent);
	// The child with its own space adds 300 / 2 + 1 = 151; the one sharing the parent's adds
	// nothing, giving 1151.
	EXPECT_EQ(oom_badness_score(parent, 0), 1000u + 150 + 1);
	EXPECT_EQ(oom_badness_score(task("kthread", nullptr), 0), 0u);
}

TEST_F(oom, kills_the_largest_and_then_waits_for_it)
{
	task("small", mm(640));
	struct task_struct *big = task("big", mm(2560));
	task("mid", mm(1280));
	handle();
	ASSERT_EQ(killed, std::vector<struct task_struct *>{big});
	EXPECT_TRUE(victim(big));
	EXPECT_EQ(big->rt.time_slice, (unsigned)HZ);
	EXPECT_NE(host_log.find("alloc invoked oom-killer: gfp_mask=0x" ), std::string::npos);
	EXPECT_NE(host_log.find(", order=0, oomkilladj=0"), std::string::npos);
	EXPECT_NE(host_log.find("Out of memory: kill process " + std::to_string(big->pid) + " (big) score 2560 or a child"),
		  std::string::npos);
	EXPECT_NE(host_log.find("Killed process " + std::to_string(big->pid) + " (big)"), std::string::npos);
	EXPECT_EQ(slept, 1);

	killed.clear();
	// big still carries the victim mark from the first call, so this one sleeps and kills nobody.
	handle(); // still exiting: nobody else
	EXPECT_TRUE(killed.empty());
	EXPECT_EQ(slept, 2);
}

TEST_F(oom, exempt_tasks_and_their_sharers_are_never_chosen)
{
	struct task_struct *big = task("big", mm(2560));
	struct task_struct *mid = task("mid", mm(1280));
	struct task_struct *small = task("small", mm(640));
	big->oomkilladj = OOM_DISABLE;
	handle();
	EXPECT_EQ(killed, std::vector<struct task_struct *>{mid});

	// mid shares its space with an exempt task: the search goes on past it.
	reset();
	big = task("big", mm(2560));
	// Killing big would also take guard, which uses the same mm and is exempt, so the choice must
	// fall to small, with 640 pages against 2560.
	struct task_struct *guard = task("guard", big->mm);
	small = task("small", mm(640));
	guard->oomkilladj = OOM_DISABLE;
	handle();
	EXPECT_EQ(killed, std::vector<struct task_struct *>{small});
	EXPECT_FALSE(victim(big));
}

TEST_F(oom, a_kill_takes_every_sharer_and_a_child_first)
{
	struct task_struct *big = task("big", mm(2560));
	struct task_struct *other = task("other", big->mm);
	// The child has its own mm, so it can die in big's place; big still scores highest, at 2560 +
	// 10 / 2 + 1 = 2566.
	struct task_struct *child = task("child", mm(10), big);
	handle();
	// The child goes first; the parent's space is left alone.
	EXPECT_EQ(killed, std::vector<struct task_struct *>{child});
	EXPECT_FALSE(victim(big));
	EXPECT_FALSE(victim(other));

	reset();
	big = task("big", mm(2560));
	other = task("other", big->mm);
	handle();
	// With no child to take instead, both users of the mm go, since its memory comes back only
	// when the last one is gone.
	EXPECT_EQ(killed, (std::vector<struct task_struct *>{big, other}));
}

TEST_F(oom, equal_scores_choose_the_first_and_exiting_tasks_wait)
{
	struct task_struct *first = task("first", mm(100));
	task("second", mm(100));
	handle();
	EXPECT_EQ(killed, std::vector<struct task_struct *>{first});

	reset();
	task("big", mm(2560));
	// Still has its mm but is on the way out, so the handler waits for that memory although big is
	// far larger.
	task("leaving", mm(10))->flags |= TASK_EXITING;
	handle();
	EXPECT_TRUE(killed.empty());
}

TEST_F(oom, nobody_killable_panics)
{
	task("exempt", mm(2560))->oomkilladj = OOM_DISABLE;
	try {
		handle();
		ADD_FAILURE() << "no panic";
	} catch (const oom_panic &p) {
		EXPECT_EQ(p.why, "Out of memory and no killable processes...\n");
	}
	EXPECT_TRUE(killed.empty());
}

TEST_F(oom, notifiers_that_free_memory_spare_everyone)
{
	task("big", mm(2560));
	struct notifier_block nb = {};
	// The third argument points to a u64 that notifiers add to; a nonzero sum is enough for the
	// handler to kill nobody.
	nb.notifier_call = [](struct notifier_block *, unsigned long event, void *freed) {
		*(u64 *)freed += 1;
		return 0;
	};
	ASSERT_EQ(register_oom_notifier(&nb), 0);
	handle();
	EXPECT_TRUE(killed.empty());
	// nb lives in this stack frame and SetUp() does not empty the chain, so leaving it registered
	// would hand later tests a dead pointer.
	EXPECT_EQ(unregister_oom_notifier(&nb), 0);
}

TEST_F(oom, zone_marks_exclude_a_second_killer)
{
	struct zone a = {}, b = {};
	zl.entries[0] = {&a, ZONE_DMA32};
	zl.entries[1] = {&b, ZONE_DMA};
	b.flags = 1ul << ZONE_OOM_LOCKED;
	// Locking is all or nothing: b is already marked, so the call fails and must leave a unmarked.
	// Here 1 means success and 0 failure.
	EXPECT_EQ(oom_zones_lock(&zl, GFP_KERNEL), 0);
	EXPECT_EQ(a.flags, 0u);
	b.flags = 0;
	EXPECT_EQ(oom_zones_lock(&zl, GFP_KERNEL), 1);
	EXPECT_EQ(oom_zones_lock(&zl, GFP_KERNEL), 0);
	oom_zones_unlock(&zl, GFP_KERNEL);
	EXPECT_EQ(a.flags | b.flags, 0u);
}

} // namespace
