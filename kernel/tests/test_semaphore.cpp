// The semaphore paths that never sleep: trylock and up, including the
// hand-over of a unit to a queued sleeper.
#include <quarn/semaphore.h>
#include <quarn/sched.h>

// A sleeper as down queues it: link, task, hand-over flag.
struct semaphore_waiter {
	struct list_head list;
	struct task_struct *task;
	unsigned int up;
};

static std::vector<task_struct *> woken;
extern "C" int wake_up_process(struct task_struct *task)
{
	woken.push_back(task);
	return 1;
}

TEST(semaphore, trylock_takes_a_unit_or_reports_none)
{
	struct row {
		const char *what;
		unsigned int count;
		int result;
		unsigned int count_after;
	};
	const row rows[] = {
		{"no unit free", 0, 1, 0},
		{"the last unit", 1, 0, 0},
		{"one of several", 3, 0, 2},
	};
	for (const row &r : rows) {
		struct semaphore sem;
		sema_init(&sem, r.count);
		EXPECT_EQ(down_trylock(&sem), r.result) << r.what;
		EXPECT_EQ(sem.count, r.count_after) << r.what;
		EXPECT_FALSE(spin_is_locked(&sem.lock)) << r.what;
	}
}

TEST(semaphore, up_without_sleepers_adds_a_unit)
{
	DEFINE_SEMAPHORE(sem, 0);
	up(&sem);
	EXPECT_EQ(sem.count, 1u);
	EXPECT_EQ(down_trylock(&sem), 0);
	EXPECT_EQ(down_trylock(&sem), 1);
}

TEST(semaphore, up_hands_the_unit_to_the_oldest_sleeper)
{
	DEFINE_SEMAPHORE(sem, 0);
	task_struct t1{}, t2{};
	semaphore_waiter w1{{}, &t1, 0}, w2{{}, &t2, 0};
	list_add_tail(&w1.list, &sem.waiters);
	list_add_tail(&w2.list, &sem.waiters);
	woken.clear();
	up(&sem);
	EXPECT_EQ(sem.count, 0u) << "the unit went to the sleeper, not the count";
	EXPECT_EQ(w1.up, 1u);
	EXPECT_EQ(w2.up, 0u);
	ASSERT_EQ(woken.size(), 1u);
	EXPECT_EQ(woken[0], &t1);
	EXPECT_EQ(down_trylock(&sem), 1) << "a late arrival cannot take it";
	EXPECT_EQ(sem.waiters.next, &w2.list);
	up(&sem);
	EXPECT_EQ(w2.up, 1u);
	EXPECT_TRUE(list_empty(&sem.waiters));
	up(&sem);
	EXPECT_EQ(sem.count, 1u);
}
