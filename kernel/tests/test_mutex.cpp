// Mutexes: the count's states through lock, contention and release, the
// order sleepers are served in, interrupted waits and their aftermath,
// and the misuse reports that lock debugging gives once per boot.
#include <quarn/mutex.h>
#include <quarn/errno.h>
#include "fake_tasks.h"

namespace {

// The count reads 1 when the mutex is free, 0 when it is held with nobody queued, and -1 when it
// is held and sleepers may be queued. Besides a, b and c, the test body itself can lock, and then
// counts as fake::main_task.
struct mutex_fixture : ::testing::Test {
	struct mutex m;
	struct task_struct *a, *b, *c;
	// The table tests call this again before a row, so it has to bring back a fresh mutex, new
	// tasks and the reset fakes, not just prepare the first run.
	void SetUp() override
	{
		fake::reset();
		mutex_init(&m);
		a = fake::task("a");
		b = fake::task("b");
		c = fake::task("c");
	}
	// The state every completed operation must leave.
	void expect_consistent(const std::string &what)
	{
		EXPECT_FALSE(spin_is_locked(&m.wait_lock)) << what;
		EXPECT_EQ(host_irq_flags & X86_EFLAGS_IF, X86_EFLAGS_IF) << what;
		EXPECT_EQ(m.magic, &m) << what;
	}
};

TEST_F(mutex_fixture, uncontended_lock_and_unlock)
{
	EXPECT_EQ(atomic_read(&m.count), 1);
	mutex_lock(&m);
	EXPECT_EQ(atomic_read(&m.count), 0);
	EXPECT_EQ(m.owner, fake::main_task);
	EXPECT_EQ(fake::main_task->blocked_on, nullptr);
	EXPECT_TRUE(list_empty(&m.waiters));
	mutex_unlock(&m);
	EXPECT_EQ(atomic_read(&m.count), 1);
	EXPECT_EQ(m.owner, nullptr);
	EXPECT_TRUE(fake::sleepers.empty());
	EXPECT_TRUE(fake::woken.empty());
	EXPECT_TRUE(host_log.empty()) << host_log;
	expect_consistent("after unlock");
}

TEST_F(mutex_fixture, one_sleeper_is_woken_and_takes_the_mutex)
{
	mutex_lock(&m);
	fake::spawn(b, [&] { mutex_lock(&m); });
	fake::settle();
	// b sleeps in its waiter record, which the holder sees.
	EXPECT_EQ(atomic_read(&m.count), -1);
	ASSERT_NE(b->blocked_on, nullptr);
	EXPECT_EQ(b->blocked_on->magic, b->blocked_on);
	EXPECT_EQ(b->blocked_on->lock, &m);
	EXPECT_EQ(b->blocked_on->task, b);
	EXPECT_EQ(m.waiters.next, &b->blocked_on->list);
	EXPECT_EQ(b->state, TASK_UNINTERRUPTIBLE);

	mutex_unlock(&m);
	// The release frees the mutex instead of passing ownership on. b is woken but stays queued and
	// does not run before fake::finish, so another task can take the mutex in between.
	EXPECT_EQ(atomic_read(&m.count), 1);
	EXPECT_EQ(fake::woken, std::vector<task_struct *>{b});
	EXPECT_FALSE(list_empty(&m.waiters)) << "the woken task unlinks itself";
	fake::finish();
	EXPECT_EQ(m.owner, b);
	EXPECT_EQ(atomic_read(&m.count), 0) << "nobody waits any more";
	EXPECT_EQ(b->blocked_on, nullptr);
	EXPECT_TRUE(list_empty(&m.waiters));
	EXPECT_TRUE(host_log.empty()) << host_log;
	expect_consistent("after the hand-over");
}

TEST_F(mutex_fixture, sleepers_are_served_in_arrival_order)
{
	std::string order;
	mutex_lock(&m);
	// The arrival order c, a, b differs from the order in which SetUp made the tasks, so serving
	// them by creation would show.
	for (task_struct *t : {c, a, b})
		fake::spawn(t, [&, t] {
			mutex_lock(&m);
			// The name is added while the mutex is held. c makes the length 1 and a makes it 2,
			// both with others still queued, so they see -1; b makes it 3 and sees 0.
			order += t->comm;
			// Nobody new arrives, so the count says whether others wait.
			EXPECT_EQ(atomic_read(&m.count), order.size() < 3 ? -1 : 0) << order;
			mutex_unlock(&m);
		});
	fake::settle();
	EXPECT_EQ(fake::sleepers, (std::vector<task_struct *>{c, a, b}));
	mutex_unlock(&m);
	fake::finish();
	EXPECT_EQ(order, "cab");
	// Each release wakes one task: the test body wakes c, c wakes a, a wakes b, and b finds nobody
	// left.
	EXPECT_EQ(fake::woken, (std::vector<task_struct *>{c, a, b}));
	EXPECT_EQ(atomic_read(&m.count), 1);
	EXPECT_EQ(m.owner, nullptr);
	EXPECT_TRUE(host_log.empty()) << host_log;
	expect_consistent("after all three");
}

TEST_F(mutex_fixture, woken_sleeper_that_loses_the_race_sleeps_again)
{
	mutex_lock(&m);
	fake::spawn(b, [&] { mutex_lock(&m); });
	fake::settle();
	mutex_unlock(&m);
	// c takes it before the woken b runs.
	fake::as(c, [&] { EXPECT_EQ(mutex_trylock(&m), 1); });
	// The successful trylock must leave -1 and not 0: a count of 0 says that nobody waits, and c's
	// unlock could then leave b asleep.
	EXPECT_EQ(atomic_read(&m.count), -1) << "b still waits";
	fake::settle();
	// b is listed once for its first sleep and once more for going back to sleep after c got in
	// first.
	EXPECT_EQ(fake::sleepers, (std::vector<task_struct *>{b, b}));
	EXPECT_EQ(m.owner, c);
	fake::as(c, [&] { mutex_unlock(&m); });
	fake::finish();
	EXPECT_EQ(m.owner, b);
	EXPECT_EQ(atomic_read(&m.count), 0);
	EXPECT_TRUE(host_log.empty()) << host_log;
}

TEST_F(mutex_fixture, interrupted_waits_leave_the_mutex_as_they_found_it)
{
	// signal: 's' a signal pending before the call, 'f' a fatal one, 'S' a
	// signal sent while asleep, 'F' a fatal one sent while asleep, '-' none.
	struct row {
		const char *what;
		int (*lock)(struct mutex *);
		char signal;
		int result;
		// How many times b goes to sleep in the row. A signal that is already pending ends the
		// wait before any sleep, hence 0.
		size_t sleeps;
	};
	const row rows[] = {
		{"interruptible, signal pending", mutex_lock_interruptible, 's', -EINTR, 0},
		{"interruptible, signal while asleep", mutex_lock_interruptible, 'S', -EINTR, 1},
		{"killable, fatal signal pending", mutex_lock_killable, 'f', -EINTR, 0},
		{"killable, fatal signal while asleep", mutex_lock_killable, 'F', -EINTR, 1},
		{"killable sleeps through a plain signal", mutex_lock_killable, 'S', 0, 1},
		{"interruptible, no signal", mutex_lock_interruptible, '-', 0, 1},
	};
	for (const row &r : rows) {
		SetUp();
		fake::as(a, [&] { mutex_lock(&m); });
		if (r.signal == 's')
			fake::signalled.insert(b);
		if (r.signal == 'f')
			fake::fatally_signalled.insert(b);
		// Neither outcome gives 1, so a lock call that never returned is told apart from success
		// and from -EINTR.
		int got = 1;
		fake::spawn(b, [&] { got = r.lock(&m); });
		fake::settle();
		if (r.signal == 'S' || r.signal == 'F') {
			EXPECT_EQ(b->state, r.lock == mutex_lock_killable ? TASK_KILLABLE : TASK_INTERRUPTIBLE)
				<< r.what;
			fake::send_signal(b, r.signal == 'F');
			fake::settle();
		}
		// The holder lets go only where b is meant to get the mutex. In the other rows b has to
		// come back while a still holds it.
		if (r.result == 0)
			fake::as(a, [&] { mutex_unlock(&m); });
		fake::finish();
		EXPECT_EQ(got, r.result) << r.what;
		EXPECT_EQ(fake::sleepers.size(), r.sleeps) << r.what;
		EXPECT_EQ(b->blocked_on, nullptr) << r.what;
		EXPECT_TRUE(list_empty(&m.waiters)) << r.what;
		if (r.result) {
			EXPECT_EQ(m.owner, a) << r.what << ": the holder keeps it";
			// The count stays at -1 although b has left the queue. That is allowed: a's unlock
			// finds the list empty and sets the count to 1.
			EXPECT_EQ(atomic_read(&m.count), -1) << r.what;
			fake::as(a, [&] { mutex_unlock(&m); });
			EXPECT_EQ(atomic_read(&m.count), 1) << r.what;
			// A signal sent to a sleeping b accounts for one wake-up and a pending one for none,
			// so equality with the sleeps means that a's unlock added no wake-up.
			EXPECT_EQ(fake::woken.size(), r.sleeps) << r.what << ": nobody left to wake";
		} else {
			EXPECT_EQ(m.owner, b) << r.what;
			EXPECT_EQ(atomic_read(&m.count), 0) << r.what;
		}
		EXPECT_TRUE(host_log.empty()) << r.what << ": " << host_log;
		expect_consistent(r.what);
	}
}

TEST_F(mutex_fixture, trylock)
{
	fake::as(a, [&] {
		EXPECT_EQ(mutex_trylock(&m), 1);
		EXPECT_EQ(m.owner, a);
		EXPECT_EQ(atomic_read(&m.count), 0);
	});
	fake::as(b, [&] {
		EXPECT_EQ(mutex_trylock(&m), 0);
		EXPECT_EQ(m.owner, a) << "a failed attempt changes no owner";
		// The failed attempt queued nobody, so the count must still say 0.
		EXPECT_EQ(atomic_read(&m.count), 0);
	});
	fake::as(a, [&] { mutex_unlock(&m); });
	EXPECT_EQ(atomic_read(&m.count), 1);
	EXPECT_TRUE(fake::sleepers.empty());
	EXPECT_TRUE(host_log.empty()) << host_log;
	expect_consistent("after trylock");
}

TEST_F(mutex_fixture, misuse_is_reported_once_and_the_operation_still_happens)
{
	struct row {
		const char *what;
		// Both functions get the fixture as an argument because the table's lambdas capture
		// nothing from the test. The misuse runs twice, with debugging on and then off; the
		// aftermath is checked only after the first run.
		std::function<void(mutex_fixture &)> misuse;
		std::function<void(mutex_fixture &)> aftermath;
	};
	const row rows[] = {
		{"unlock by another task",
		 [](mutex_fixture &f) {
			 fake::as(f.a, [&] { mutex_lock(&f.m); });
			 fake::as(f.b, [&] { mutex_unlock(&f.m); });
		 },
		 [](mutex_fixture &f) {
			 EXPECT_EQ(atomic_read(&f.m.count), 1);
			 EXPECT_EQ(f.m.owner, nullptr);
		 }},
		{"destroy while held",
		 [](mutex_fixture &f) {
			 fake::as(f.a, [&] { mutex_lock(&f.m); });
			 mutex_destroy(&f.m);
		 },
		 [](mutex_fixture &f) { EXPECT_EQ(f.m.magic, nullptr); }},
		{"lock in interrupt context",
		 [](mutex_fixture &f) {
			 // The nonzero count stands for running inside a handler. It goes back to 0 before the
			 // checks, which run as ordinary task code.
			 fake::irq_count = HARDIRQ_OFFSET;
			 fake::as(f.a, [&] { mutex_lock(&f.m); });
			 fake::irq_count = 0;
		 },
		 [](mutex_fixture &f) { EXPECT_EQ(f.m.owner, f.a); }},
		{"trylock in a software interrupt",
		 [](mutex_fixture &f) {
			 fake::irq_count = SOFTIRQ_OFFSET;
			 fake::as(f.a, [&] { EXPECT_EQ(mutex_trylock(&f.m), 1); });
			 fake::irq_count = 0;
		 },
		 [](mutex_fixture &f) { EXPECT_EQ(f.m.owner, f.a); }},
		{"unlock finds its first waiter corrupted",
		 [](mutex_fixture &f) {
			 fake::as(f.a, [&] { mutex_lock(&f.m); });
			 fake::spawn(f.b, [&f] { mutex_lock(&f.m); });
			 fake::settle();
			 // The record is the one b sleeps in, so it can be spoiled only after fake::settle has
			 // put b to sleep and before the unlock that looks at it.
			 f.b->blocked_on->magic = nullptr;
			 fake::as(f.a, [&] { mutex_unlock(&f.m); });
			 fake::finish();
		 },
		 [](mutex_fixture &f) {
			 EXPECT_EQ(f.m.owner, f.b) << "the waiter was still woken";
			 EXPECT_EQ(atomic_read(&f.m.count), 0);
		 }},
		{"unlock of a mutex whose magic is gone",
		 [](mutex_fixture &f) {
			 fake::as(f.a, [&] { mutex_lock(&f.m); });
			 f.m.magic = nullptr;
			 fake::as(f.a, [&] { mutex_unlock(&f.m); });
		 },
		 [](mutex_fixture &f) { EXPECT_EQ(atomic_read(&f.m.count), 1); }},
	};
	for (const row &r : rows) {
		SetUp();
		r.misuse(*this);
		// The first report clears lock_debugging, and that is what keeps further reports away.
		EXPECT_EQ(lock_debugging, 0) << r.what;
		size_t at = host_log.find("WARNING: at ");
		EXPECT_NE(at, std::string::npos) << r.what;
		EXPECT_NE(host_log.find("kernel/mutex.cpp:"), std::string::npos) << r.what << ": " << host_log;
		EXPECT_EQ(host_log.find("WARNING", at + 1), std::string::npos)
			<< r.what << ": more than one report: " << host_log;
		r.aftermath(*this);
		// expect_consistent would not do here, since the destroyed mutex and the one whose magic
		// was cleared both end with a null magic.
		EXPECT_FALSE(spin_is_locked(&m.wait_lock)) << r.what;

		// Debugging is now off: the same misuse again stays silent.
		SetUp();
		// SetUp has turned debugging on again, as the next row's report needs, so this run has to
		// switch it off by hand.
		lock_debugging = 0;
		r.misuse(*this);
		EXPECT_TRUE(host_log.empty()) << r.what << ": " << host_log;
	}
}

} // namespace
