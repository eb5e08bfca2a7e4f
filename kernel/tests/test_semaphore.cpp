// Semaphores: trylock and up, the hand-over of a unit to a queued
// sleeper, and the sleeping down variants with their time limits and
// interruptions, played out by fake tasks.
#include <quarn/semaphore.h>
#include <quarn/sched.h>
#include <quarn/errno.h>
#include "fake_tasks.h"

// A sleeper as down queues it: link, task, hand-over flag.
struct semaphore_waiter {
	// up reads these records through sem.waiters, so the order and types of the fields must stay
	// those the semaphore code uses.
	struct list_head list;
	struct task_struct *task;
	unsigned int up;
};

static std::vector<task_struct *> &woken = fake::woken;

TEST(semaphore, trylock_takes_a_unit_or_reports_none)
{
	struct row {
		const char *what;
		unsigned int count;
		// 0 means that a unit was taken and 1 that none was free, the reverse of a success flag.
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
	// The sleepers are queued by hand, so no task has to run; up touches just the list, the flag
	// and the task pointer.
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
	// With the queue empty, this unit goes to the count again.
	up(&sem);
	EXPECT_EQ(sem.count, 1u);
}

namespace {

// The count starts at 0, so a down that is to get a unit has to sleep until an up, unless a test
// sets the semaphore up anew.
struct semaphore_fixture : ::testing::Test {
	struct semaphore sem;
	struct task_struct *a, *b, *c;
	void SetUp() override
	{
		fake::reset();
		sema_init(&sem, 0);
		a = fake::task("a");
		b = fake::task("b");
		c = fake::task("c");
	}
};

TEST_F(semaphore_fixture, up_wakes_a_sleeper_which_keeps_the_count_at_zero)
{
	// 1 is neither success nor a negative error, so a call that has not returned cannot pass for a
	// result.
	int got = 1;
	fake::spawn(a, [&] { got = down_interruptible(&sem); });
	fake::settle();
	EXPECT_EQ(a->state, TASK_INTERRUPTIBLE);
	EXPECT_FALSE(list_empty(&sem.waiters));
	up(&sem);
	// Looked at before a has run again: up itself gave the unit away, and no moment exists in
	// which the count shows it as free.
	EXPECT_EQ(sem.count, 0u);
	fake::finish();
	EXPECT_EQ(got, 0);
	EXPECT_EQ(sem.count, 0u);
	EXPECT_TRUE(list_empty(&sem.waiters));
	EXPECT_FALSE(spin_is_locked(&sem.lock));
}

TEST_F(semaphore_fixture, units_go_to_sleepers_in_arrival_order_not_to_late_arrivals)
{
	std::string order;
	// Spawned as b, a, c so that the expected "ba" can come from the order of arrival but not from
	// the order of the names or of creation.
	for (task_struct *t : {b, a, c})
		fake::spawn(t, [&, t] {
			down(&sem);
			order += t->comm;
		});
	fake::settle();
	// Both calls come before a sleeper runs, so the first must take b off the queue, or the second
	// would pick b again and a would get nothing.
	up(&sem);
	up(&sem);
	// A newcomer finds no unit: both went to sleepers.
	EXPECT_EQ(down_trylock(&sem), 1);
	fake::settle();
	EXPECT_EQ(order, "ba");
	up(&sem);
	fake::finish();
	EXPECT_EQ(order, "bac");
	EXPECT_EQ(sem.count, 0u);
}

TEST_F(semaphore_fixture, failed_waits_leave_no_waiter_and_a_later_up_counts)
{
	// signal: 's' pending before the call, 'f' fatal before the call, 'S'
	// sent while asleep, 'F' fatal sent while asleep, '-' none (the wait
	// can only end by its time limit).
	struct row {
		const char *what;
		std::function<int(struct semaphore *)> down_fn;
		char signal;
		int result;
		// How often a is listed in fake::sleepers; it tells a call that gave up at once from one
		// that slept first.
		size_t sleeps;
	};
	const row rows[] = {
		{"timeout 0", [](struct semaphore *s) { return down_timeout(s, 0); }, '-', -ETIME, 0},
		{"negative timeout", [](struct semaphore *s) { return down_timeout(s, -5); }, '-', -ETIME, 0},
		{"timeout runs out", [](struct semaphore *s) { return down_timeout(s, 10); }, '-', -ETIME, 1},
		{"interruptible, signal pending", down_interruptible, 's', -EINTR, 0},
		{"interruptible, signal while asleep", down_interruptible, 'S', -EINTR, 1},
		{"killable, fatal signal pending", down_killable, 'f', -EINTR, 0},
		{"killable, fatal signal while asleep", down_killable, 'F', -EINTR, 1},
	};
	for (const row &r : rows) {
		// The framework calls SetUp once per test, so each row calls it again to drop the tasks,
		// signals and queue of the row before.
		SetUp();
		if (r.signal == 's')
			fake::signalled.insert(a);
		if (r.signal == 'f')
			fake::fatally_signalled.insert(a);
		int got = 1;
		fake::spawn(a, [&] { got = r.down_fn(&sem); });
		fake::spawn(b, [&] { down(&sem); }); // queued behind a
		fake::settle();
		if (r.signal == 'S' || r.signal == 'F') {
			fake::send_signal(a, r.signal == 'F');
			fake::settle();
		}
		EXPECT_EQ(got, r.result) << r.what;
		EXPECT_EQ(std::count(fake::sleepers.begin(), fake::sleepers.end(), a), (long)r.sleeps)
			<< r.what;
		// The second link leading back to the head means at most one entry; the up below, which
		// leaves the count at 0, shows that b is still there to take the unit.
		ASSERT_EQ(sem.waiters.next->next, &sem.waiters) << r.what << ": only b waits";
		EXPECT_EQ(sem.count, 0u) << r.what;
		up(&sem); // to b, the only sleeper left
		fake::finish();
		EXPECT_EQ(sem.count, 0u) << r.what;
		up(&sem);
		EXPECT_EQ(sem.count, 1u) << r.what << ": nobody waits any more";
		EXPECT_FALSE(spin_is_locked(&sem.lock)) << r.what;
		EXPECT_EQ(host_irq_flags & X86_EFLAGS_IF, X86_EFLAGS_IF) << r.what;
	}
}

TEST_F(semaphore_fixture, a_free_unit_is_taken_whatever_the_limit_or_signal)
{
	struct row {
		const char *what;
		std::function<int(struct semaphore *)> down_fn;
	};
	const row rows[] = {
		{"timeout 0", [](struct semaphore *s) { return down_timeout(s, 0); }},
		{"interruptible with a signal pending", down_interruptible},
		{"killable with a fatal signal pending", down_killable},
	};
	for (const row &r : rows) {
		SetUp();
		// SetUp left the count at 0; this row needs one free unit.
		sema_init(&sem, 1);
		// down_fn is called by the test's own task and not by a spawned one, so the signals are
		// set for main_task.
		fake::signalled.insert(fake::main_task);
		fake::fatally_signalled.insert(fake::main_task);
		EXPECT_EQ(r.down_fn(&sem), 0) << r.what;
		EXPECT_EQ(sem.count, 0u) << r.what;
		EXPECT_TRUE(fake::sleepers.empty()) << r.what;
	}
}

TEST_F(semaphore_fixture, unit_handed_over_together_with_a_signal_is_kept)
{
	int got = 1;
	fake::spawn(a, [&] { got = down_interruptible(&sem); });
	fake::settle();
	// up takes a off the queue and sets its flag before the signal comes. When a runs, the flag
	// has to count for more than the signal: with -EINTR returned here, the count would be 0 and
	// nobody would own the unit.
	up(&sem);
	fake::signalled.insert(a); // arrives before a runs again
	fake::finish();
	EXPECT_EQ(got, 0) << "the unit was already a's";
	EXPECT_EQ(sem.count, 0u);
	EXPECT_TRUE(list_empty(&sem.waiters));
}

} // namespace
