// Priority-inheriting mutexes on the one-processor fake scheduler: owners
// run at their top waiter's priority along whole chains and drop back on
// release, the pending owner and who may take the lock from it, deadlock
// detection, interrupted and timed waits with their aftermath, the chain
// depth limit, and priority changes of blocked tasks.
#include <quarn/rtmutex.h>
#include <quarn/hrtimer.h>
#include <quarn/errno.h>
#include <deque>
#include "fake_tasks.h"

namespace {
bool timer_due_at_start; // hrtimer_start finds the expiry already past
std::vector<struct hrtimer *> timers_cancelled;

// The priority that the task's top boosting waiter lends it, or -1.
int top_booster_prio(struct task_struct *t)
{
	return plist_head_empty(&t->pi_waiters) ? -1 : plist_first(&t->pi_waiters)->prio;
}

struct rt_waiter *top_booster(struct task_struct *t)
{
	return plist_head_empty(&t->pi_waiters)
		       ? nullptr
		       : plist_first_entry(&t->pi_waiters, struct rt_waiter, owner_node);
}

unsigned long owner_word(const struct rt_mutex &l) { return (unsigned long)l.owner; }
unsigned long word(struct task_struct *t, unsigned long bits = 0) { return (unsigned long)t | bits; }

// The sleeper's timer goes off: what the real timer's handler does.
void fire(struct hrtimer_sleeper *sl)
{
	sl->timer.state = HRTIMER_STATE_INACTIVE;
	struct task_struct *t = sl->task;
	sl->task = nullptr;
	if (t)
		wake_up_process(t);
}
} // namespace

extern "C" {
int hrtimer_start(struct hrtimer *timer, ktime_t tim, enum hrtimer_mode mode)
{
	EXPECT_EQ(mode, HRTIMER_MODE_ABS);
	timer->expires = tim;
	timer->state = timer_due_at_start ? HRTIMER_STATE_INACTIVE : HRTIMER_STATE_ENQUEUED;
	return 0;
}
int hrtimer_cancel(struct hrtimer *timer)
{
	timers_cancelled.push_back(timer);
	int was = timer->state != HRTIMER_STATE_INACTIVE;
	timer->state = HRTIMER_STATE_INACTIVE;
	return was;
}
}

namespace {

struct rtmutex_fixture : ::testing::Test {
	struct rt_mutex l1, l2;
	void SetUp() override
	{
		fake::reset();
		timer_due_at_start = false;
		timers_cancelled.clear();
		max_lock_depth = 1024;
		rt_mutex_init(&l1);
		rt_mutex_init(&l2);
	}
	// A task neither boosted nor blocked, holding no reference of ours.
	static void expect_at_rest(struct task_struct *t)
	{
		EXPECT_EQ(t->prio, t->normal_prio) << t->comm;
		EXPECT_EQ(t->pi_blocked_on, nullptr) << t->comm;
		EXPECT_TRUE(plist_head_empty(&t->pi_waiters)) << t->comm;
		EXPECT_EQ(atomic_read(&t->usage), 1) << t->comm;
		EXPECT_FALSE(spin_is_locked(&t->pi_lock)) << t->comm;
	}
	static void expect_free(struct rt_mutex &l)
	{
		EXPECT_EQ(l.owner, nullptr);
		EXPECT_TRUE(plist_head_empty(&l.waiters));
		EXPECT_FALSE(spin_is_locked(&l.wait_lock));
	}
};

TEST_F(rtmutex_fixture, uncontended_operations_stay_on_the_fast_path)
{
	struct task_struct *a = fake::task("a"), *b = fake::task("b");
	fake::as(a, [&] { rt_mutex_lock(&l1); });
	EXPECT_EQ(owner_word(l1), word(a));
	EXPECT_TRUE(rt_mutex_is_locked(&l1));
	fake::as(b, [&] { EXPECT_EQ(rt_mutex_trylock(&l1), 0); });
	fake::as(a, [&] { EXPECT_EQ(rt_mutex_trylock(&l1), 0) << "no recursion"; });
	EXPECT_EQ(owner_word(l1), word(a)) << "a failed try leaves no waiters bit";
	fake::as(a, [&] { rt_mutex_unlock(&l1); });
	expect_free(l1);
	fake::as(b, [&] {
		EXPECT_EQ(rt_mutex_lock_interruptible(&l1, 0), 0);
		rt_mutex_unlock(&l1);
		EXPECT_EQ(rt_mutex_lock_interruptible(&l1, 1), 0) << "detection takes the slow path";
		EXPECT_EQ(owner_word(l1), word(b));
		rt_mutex_unlock(&l1);
		EXPECT_EQ(rt_mutex_trylock(&l1), 1);
		rt_mutex_unlock(&l1);
	});
	expect_free(l1);
	EXPECT_TRUE(fake::sleepers.empty());
	EXPECT_TRUE(fake::prio_changes.empty());
	rt_mutex_destroy(&l1);
	EXPECT_TRUE(host_log.empty()) << host_log;
	expect_at_rest(a);
	expect_at_rest(b);
}

TEST_F(rtmutex_fixture, destroying_an_owned_lock_warns)
{
	struct task_struct *a = fake::task("a");
	rt_mutex_init_owned(&l1, a);
	EXPECT_EQ(owner_word(l1), word(a));
	rt_mutex_destroy(&l1);
	EXPECT_NE(host_log.find("WARNING"), std::string::npos) << host_log;
	rt_mutex_clear_owner(&l1, a);
	expect_free(l1);
}

TEST_F(rtmutex_fixture, holder_runs_at_its_top_waiter_priority_until_release)
{
	struct task_struct *a = fake::task("a", 120), *b = fake::task("b", 10), *c = fake::task("c", 20);
	fake::as(a, [&] { rt_mutex_lock(&l1); });
	std::string order;
	for (struct task_struct *t : {c, b})
		fake::spawn(t, [&, t] {
			rt_mutex_lock(&l1);
			order += t->comm;
			rt_mutex_unlock(&l1);
		});
	fake::settle();
	EXPECT_EQ(a->prio, 10);
	EXPECT_EQ(owner_word(l1), word(a, HAS_WAITERS_BIT));
	ASSERT_NE(b->pi_blocked_on, nullptr);
	EXPECT_EQ(b->pi_blocked_on->lock, &l1);
	EXPECT_EQ(b->pi_blocked_on->task, b);
	EXPECT_EQ(b->state, TASK_UNINTERRUPTIBLE);
	EXPECT_EQ(rt_mutex_top_waiter_task(&l1), b);
	EXPECT_EQ(top_booster(a), b->pi_blocked_on) << "only the lock's top waiter boosts";
	EXPECT_FALSE(plist_node_empty(&c->pi_blocked_on->lock_node));
	EXPECT_TRUE(plist_node_empty(&c->pi_blocked_on->owner_node));

	struct rt_waiter *c_waiter = c->pi_blocked_on;
	fake::as(a, [&] { rt_mutex_unlock(&l1); });
	expect_at_rest(a);
	EXPECT_EQ(owner_word(l1), word(b, OWNER_PENDING_BIT | HAS_WAITERS_BIT));
	EXPECT_EQ(b->pi_blocked_on, nullptr);
	EXPECT_EQ(top_booster(b), c_waiter) << "the pending owner inherits from the rest at once";
	EXPECT_EQ(fake::woken, std::vector<task_struct *>{b});

	fake::finish();
	EXPECT_EQ(order, "bc");
	EXPECT_EQ(fake::prio_changes, (std::vector<std::pair<task_struct *, int>>{{a, 20}, {a, 10}, {a, 120}}));
	expect_free(l1);
	for (struct task_struct *t : {a, b, c})
		expect_at_rest(t);
	EXPECT_TRUE(host_log.empty()) << host_log;
}

TEST_F(rtmutex_fixture, two_lock_chain_boosts_both_owners)
{
	struct task_struct *a = fake::task("a", 120), *d = fake::task("d", 130), *b = fake::task("b", 10);
	fake::as(d, [&] { rt_mutex_lock(&l2); });
	fake::spawn(a, [&] {
		rt_mutex_lock(&l1);
		rt_mutex_lock(&l2);
		rt_mutex_unlock(&l2);
		rt_mutex_unlock(&l1);
	});
	fake::settle();
	EXPECT_EQ(d->prio, 120) << "a's own priority passes to d";
	fake::spawn(b, [&] {
		rt_mutex_lock(&l1);
		rt_mutex_unlock(&l1);
	});
	fake::settle();
	EXPECT_EQ(a->prio, 10);
	EXPECT_EQ(d->prio, 10);
	EXPECT_EQ(a->pi_blocked_on->lock_node.prio, 10) << "a's waiter is requeued at its new priority";
	EXPECT_EQ(atomic_read(&a->usage), 1) << "the walk keeps no reference";
	EXPECT_EQ(atomic_read(&d->usage), 1);

	fake::as(d, [&] { rt_mutex_unlock(&l2); });
	expect_at_rest(d);
	EXPECT_EQ(a->prio, 10) << "b still waits on the lock a holds";
	fake::finish();
	EXPECT_EQ(fake::prio_changes,
		  (std::vector<std::pair<task_struct *, int>>{{d, 120}, {a, 10}, {d, 10}, {d, 130}, {a, 120}}));
	expect_free(l1);
	expect_free(l2);
	for (struct task_struct *t : {a, b, d})
		expect_at_rest(t);
	EXPECT_TRUE(host_log.empty()) << host_log;
}

// A held l1 is released to b (priority 10) while c (20) still waits;
// before b runs, a task of the given priority tries for it.
TEST_F(rtmutex_fixture, only_a_strictly_more_urgent_task_takes_the_lock_from_its_pending_owner)
{
	struct row {
		const char *what;
		int prio;
		bool blocking_lock; // rt_mutex_lock rather than the trylock
		bool steals;
	};
	static constexpr row rows[] = {
		{"more urgent, trylock", 5, false, true},
		{"more urgent, lock", 5, true, true},
		{"as urgent", 10, false, false},
		{"less urgent", 15, false, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		SetUp();
		struct task_struct *a = fake::task("a", 120), *b = fake::task("b", 10), *c = fake::task("c", 20),
				   *t = fake::task("t", r.prio);
		fake::as(a, [&] { rt_mutex_lock(&l1); });
		for (struct task_struct *w : {b, c})
			fake::spawn(w, [&] {
				rt_mutex_lock(&l1);
				rt_mutex_unlock(&l1);
			});
		fake::settle();
		struct rt_waiter *c_waiter = c->pi_blocked_on;
		fake::as(a, [&] { rt_mutex_unlock(&l1); });
		ASSERT_EQ(owner_word(l1), word(b, OWNER_PENDING_BIT | HAS_WAITERS_BIT));

		fake::as(t, [&] {
			if (r.blocking_lock)
				rt_mutex_lock(&l1);
			else
				EXPECT_EQ(rt_mutex_trylock(&l1), (int)r.steals);
		});
		if (r.steals) {
			EXPECT_EQ(owner_word(l1), word(t, HAS_WAITERS_BIT));
			EXPECT_TRUE(plist_head_empty(&b->pi_waiters)) << "the boost goes with the lock";
			EXPECT_EQ(top_booster(t), c_waiter);
			// b finds the lock gone and queues again, now boosting t.
			fake::settle();
			EXPECT_EQ(fake::sleepers, (std::vector<task_struct *>{b, c, b}));
			ASSERT_NE(b->pi_blocked_on, nullptr);
			EXPECT_EQ(top_booster(t), b->pi_blocked_on);
			EXPECT_EQ(t->prio, 5);
			fake::as(t, [&] { rt_mutex_unlock(&l1); });
			expect_at_rest(t);
		} else {
			EXPECT_EQ(owner_word(l1), word(b, OWNER_PENDING_BIT | HAS_WAITERS_BIT));
			EXPECT_EQ(top_booster(b), c_waiter);
		}
		fake::finish();
		expect_free(l1);
		for (struct task_struct *w : {a, b, c, t})
			expect_at_rest(w);
		EXPECT_TRUE(host_log.empty()) << host_log;
	}
}

// t's waiter leads the lock when t, woken by a signal, takes the lock from
// the pending owner b: the waiter after it must then boost t.
TEST_F(rtmutex_fixture, stealing_as_top_waiter_keeps_the_next_waiter_boosting)
{
	struct task_struct *a = fake::task("a", 120), *b = fake::task("b", 10), *t = fake::task("t", 20),
			   *c = fake::task("c", 30);
	int t_ret = -1;
	struct rt_waiter *t_booster = nullptr;
	fake::as(a, [&] { rt_mutex_lock(&l1); });
	fake::spawn(b, [&] {
		rt_mutex_lock(&l1);
		rt_mutex_unlock(&l1);
	});
	fake::spawn(t, [&] {
		t_ret = rt_mutex_lock_interruptible(&l1, 0);
		t_booster = top_booster(t);
		fake::park();
		rt_mutex_unlock(&l1);
	});
	fake::spawn(c, [&] {
		rt_mutex_lock(&l1);
		rt_mutex_unlock(&l1);
	});
	fake::settle();
	struct rt_waiter *c_waiter = c->pi_blocked_on;
	fake::as(a, [&] { rt_mutex_unlock(&l1); });
	// t became more urgent than b; the propagation of that has not run.
	t->prio = t->normal_prio = 5;
	fake::send_signal(t);
	fake::run_first(t);
	fake::settle();
	EXPECT_EQ(t_ret, 0) << "the lock is taken before the signal is looked at";
	EXPECT_EQ(t_booster, c_waiter);
	EXPECT_EQ(owner_word(l1), word(t, HAS_WAITERS_BIT));
	EXPECT_EQ(t->pi_blocked_on, nullptr);
	EXPECT_TRUE(plist_head_empty(&b->pi_waiters));
	// b found the lock gone and queued again in front of c.
	ASSERT_NE(b->pi_blocked_on, nullptr);
	EXPECT_EQ(top_booster(t), b->pi_blocked_on);
	EXPECT_EQ(rt_mutex_top_waiter_task(&l1), b);
	wake_up_process(t);
	fake::finish();
	expect_free(l1);
	for (struct task_struct *w : {a, b, c, t})
		expect_at_rest(w);
	EXPECT_TRUE(host_log.empty()) << host_log;
}

// c's priority rose while b was in front of it; once b gives up, the owner
// must run at c's new priority, not the one c blocked with.
TEST_F(rtmutex_fixture, waiter_raised_while_behind_boosts_at_its_new_priority)
{
	struct task_struct *a = fake::task("a", 120), *b = fake::task("b", 10), *c = fake::task("c", 50);
	int b_ret = 1;
	fake::as(a, [&] { rt_mutex_lock(&l1); });
	fake::spawn(b, [&] { b_ret = rt_mutex_lock_interruptible(&l1, 0); });
	fake::spawn(c, [&] {
		rt_mutex_lock(&l1);
		rt_mutex_unlock(&l1);
	});
	fake::settle();
	c->normal_prio = 20;
	rt_mutex_setprio(c, 20);
	pi_reapply(c);
	EXPECT_EQ(a->prio, 10);
	fake::send_signal(b);
	fake::settle();
	EXPECT_EQ(b_ret, -EINTR);
	EXPECT_EQ(a->prio, 20);
	EXPECT_EQ(top_booster_prio(a), 20);
	fake::as(a, [&] { rt_mutex_unlock(&l1); });
	fake::finish();
	expect_free(l1);
	for (struct task_struct *w : {a, b, c})
		expect_at_rest(w);
	EXPECT_TRUE(host_log.empty()) << host_log;
}

// The caller holds l[0]; owner k of l[k] waits on l[k-1]; the caller then
// asks for l[n]: a cycle of n + 1 tasks (n = 0: its own lock).
TEST_F(rtmutex_fixture, deadlock_cycles_are_reported_only_when_detection_is_asked)
{
	struct row {
		int others;
		int detect;
	};
	static constexpr row rows[] = {{0, 1}, {1, 1}, {3, 1}, {0, 0}, {1, 0}, {3, 0}};
	for (const row &r : rows) {
		SCOPED_TRACE("others " + std::to_string(r.others) + " detect " + std::to_string(r.detect));
		SetUp();
		std::deque<struct rt_mutex> locks(r.others + 1);
		std::vector<struct task_struct *> owners;
		struct task_struct *me = fake::task("me", 10);
		for (struct rt_mutex &l : locks)
			rt_mutex_init(&l);
		fake::as(me, [&] { rt_mutex_lock(&locks[0]); });
		for (int k = 1; k <= r.others; k++) {
			struct task_struct *o = fake::task("o", 120);
			owners.push_back(o);
			fake::as(o, [&] { rt_mutex_lock(&locks[k]); });
			fake::spawn(o, [&, k] {
				rt_mutex_lock(&locks[k - 1]);
				rt_mutex_unlock(&locks[k - 1]);
				rt_mutex_unlock(&locks[k]);
			});
			fake::settle();
		}
		int ret = 1;
		bool clean = false;
		fake::spawn(me, [&] {
			ret = rt_mutex_lock_interruptible(&locks[r.others], r.detect);
			// Nothing of the failed wait is left, the boosts included.
			clean = plist_head_empty(&locks[r.others].waiters) && !me->pi_blocked_on &&
				owner_word(locks[r.others]) == word(r.others ? owners.back() : me);
			for (struct task_struct *o : owners)
				clean = clean && o->prio == 120;
			rt_mutex_unlock(&locks[0]);
		});
		fake::settle();
		if (r.detect) {
			EXPECT_EQ(ret, -EDEADLK);
		} else {
			EXPECT_EQ(ret, 1) << "asleep in the cycle";
			for (struct task_struct *o : owners)
				EXPECT_EQ(o->prio, 10) << "boosted around the cycle";
			fake::send_signal(me);
			fake::settle();
			EXPECT_EQ(ret, -EINTR);
		}
		EXPECT_TRUE(clean);
		fake::finish();
		for (struct rt_mutex &l : locks)
			expect_free(l);
		expect_at_rest(me);
		for (struct task_struct *o : owners)
			expect_at_rest(o);
		EXPECT_TRUE(host_log.empty()) << host_log;
	}
}

// b (priority 10) waits on l1 held by a (120) and gives up.
TEST_F(rtmutex_fixture, interrupted_and_timed_out_waits_leave_no_waiter_and_no_boost)
{
	enum event { SIGNAL_BEFORE, SIGNAL_ASLEEP, DUE_AT_START, TIMER_FIRES, RELEASED };
	struct row {
		const char *what;
		bool timed;
		event ev;
		int expect;
		bool slept;
	};
	static constexpr row rows[] = {
		{"signal pending before", false, SIGNAL_BEFORE, -EINTR, false},
		{"signal while asleep", false, SIGNAL_ASLEEP, -EINTR, true},
		{"timed, signal while asleep", true, SIGNAL_ASLEEP, -EINTR, true},
		{"expiry already past", true, DUE_AT_START, -ETIMEDOUT, false},
		{"timer fires while asleep", true, TIMER_FIRES, -ETIMEDOUT, true},
		{"released before the timer", true, RELEASED, 0, true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		SetUp();
		struct task_struct *a = fake::task("a", 120), *b = fake::task("b", 10);
		struct hrtimer_sleeper sl = {};
		sl.task = b;
		sl.timer.expires = 5000;
		timer_due_at_start = r.ev == DUE_AT_START;
		if (r.ev == SIGNAL_BEFORE)
			fake::signalled.insert(b);
		fake::as(a, [&] { rt_mutex_lock(&l1); });
		int ret = 1;
		long state_after = -1;
		fake::spawn(b, [&] {
			ret = r.timed ? rt_mutex_timed_lock(&l1, &sl, 0) : rt_mutex_lock_interruptible(&l1, 0);
			state_after = b->state;
			if (!ret)
				rt_mutex_unlock(&l1);
		});
		fake::settle();
		if (r.slept) {
			EXPECT_EQ(ret, 1);
			EXPECT_EQ(b->state, TASK_INTERRUPTIBLE);
			EXPECT_EQ(a->prio, 10);
			if (r.ev == SIGNAL_ASLEEP)
				fake::send_signal(b);
			else if (r.ev == TIMER_FIRES)
				fire(&sl);
			else
				fake::as(a, [&] { rt_mutex_unlock(&l1); });
			fake::settle();
		}
		EXPECT_EQ(ret, r.expect);
		EXPECT_EQ(state_after, TASK_RUNNING);
		EXPECT_EQ(fake::sleepers.size(), r.slept ? 1u : 0u);
		if (r.expect) {
			EXPECT_EQ(owner_word(l1), word(a)) << "no waiters bit left behind";
			EXPECT_TRUE(plist_head_empty(&l1.waiters));
			using changes = std::vector<std::pair<task_struct *, int>>;
			EXPECT_EQ(fake::prio_changes, r.slept ? (changes{{a, 10}, {a, 120}}) : changes{});
			fake::as(a, [&] { rt_mutex_unlock(&l1); });
		}
		using timers = std::vector<struct hrtimer *>;
		EXPECT_EQ(timers_cancelled, r.timed ? timers{&sl.timer} : timers{});
		EXPECT_FALSE(hrtimer_active(&sl.timer));
		fake::finish();
		expect_free(l1);
		expect_at_rest(a);
		expect_at_rest(b);
		EXPECT_TRUE(host_log.empty()) << host_log;
	}
}

// t (priority 10) blocks on l[0]; owner k of l[k] waits on l[k+1], the
// last owner on nothing. Rows run in order: the message comes once per
// limit value.
TEST_F(rtmutex_fixture, propagation_stops_at_max_lock_depth_and_says_so_once_per_limit)
{
	struct row {
		int limit;
		int owners;
		int detect;
		int boosted; // owners from the first one raised to 10
		bool message;
	};
	static constexpr row rows[] = {
		{4, 4, 0, 4, false},
		{4, 5, 0, 5, true},
		{4, 6, 0, 5, false}, // this limit was reported already
		{5, 7, 1, 0, true},  // the walk's error ends the wait
		{1024, 1025, 0, 1025, true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE("limit " + std::to_string(r.limit) + " owners " + std::to_string(r.owners));
		SetUp();
		max_lock_depth = r.limit;
		std::deque<struct rt_mutex> locks(r.owners);
		std::vector<struct task_struct *> owners;
		for (int k = 0; k < r.owners; k++) {
			rt_mutex_init(&locks[k]);
			owners.push_back(fake::task("o", 120));
			fake::as(owners[k], [&] { rt_mutex_lock(&locks[k]); });
		}
		for (int k = 0; k + 1 < r.owners; k++)
			fake::spawn(owners[k], [&, k] {
				rt_mutex_lock(&locks[k + 1]);
				rt_mutex_unlock(&locks[k + 1]);
				rt_mutex_unlock(&locks[k]);
			});
		fake::settle();
		struct task_struct *t = fake::task("top", 10);
		int ret = 1;
		fake::spawn(t, [&] {
			ret = rt_mutex_lock_interruptible(&locks[0], r.detect);
			if (!ret)
				rt_mutex_unlock(&locks[0]);
		});
		fake::settle();
		int boosted = 0;
		while (boosted < r.owners && owners[boosted]->prio == 10)
			boosted++;
		EXPECT_EQ(boosted, r.boosted);
		for (int k = boosted; k < r.owners; k++)
			EXPECT_EQ(owners[k]->prio, 120) << k;
		std::string msg = "<4>Maximum lock depth " + std::to_string(r.limit) + " reached task: top (" +
				  std::to_string(t->pid) + ")\n";
		EXPECT_EQ(host_log, r.message ? msg : "");
		EXPECT_EQ(ret, r.detect ? -EDEADLK : 1);
		fake::as(owners.back(), [&] { rt_mutex_unlock(&locks.back()); });
		fake::finish();
		EXPECT_EQ(ret, r.detect ? -EDEADLK : 0);
		for (struct rt_mutex &l : locks)
			expect_free(l);
		for (struct task_struct *o : owners)
			expect_at_rest(o);
		expect_at_rest(t);
	}
}

// What the scheduler does after changing a blocked task's priority.
TEST_F(rtmutex_fixture, priority_changes_of_a_blocked_task_travel_up_the_chain)
{
	struct task_struct *a = fake::task("a", 120), *d = fake::task("d", 120), *b = fake::task("b", 50),
			   *c = fake::task("c", 30);
	fake::as(d, [&] { rt_mutex_lock(&l2); });
	fake::spawn(a, [&] {
		rt_mutex_lock(&l1);
		rt_mutex_lock(&l2);
		rt_mutex_unlock(&l2);
		rt_mutex_unlock(&l1);
	});
	fake::settle();
	fake::spawn(b, [&] {
		rt_mutex_lock(&l1);
		rt_mutex_unlock(&l1);
	});
	fake::settle();
	ASSERT_EQ(a->prio, 50);
	ASSERT_EQ(d->prio, 50);

	struct row {
		const char *what;
		struct task_struct *who;
		int prio;
		int a_prio; // both a and d follow
	};
	const row rows[] = {
		{"b raised", b, 10, 10},
		{"b lowered below c", b, 60, 60},
		{"c arrives", nullptr, 0, 30},
		{"b raised past c", b, 20, 20},
		{"c raised past b", c, 5, 5},
		{"b lowered behind c", b, 90, 5},
		{"c lowered", c, 100, 90},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		if (!r.who) {
			fake::spawn(c, [&] {
				rt_mutex_lock(&l1);
				rt_mutex_unlock(&l1);
			});
			fake::settle();
		} else {
			r.who->normal_prio = r.prio;
			rt_mutex_setprio(r.who, r.prio);
			pi_reapply(r.who);
			EXPECT_EQ(r.who->pi_blocked_on->lock_node.prio, r.prio);
		}
		EXPECT_EQ(a->prio, r.a_prio);
		EXPECT_EQ(d->prio, r.a_prio);
		EXPECT_EQ(a->pi_blocked_on->lock_node.prio, r.a_prio);
	}
	// A task that waits for nothing: nothing to propagate.
	fake::prio_changes.clear();
	pi_reapply(d);
	EXPECT_TRUE(fake::prio_changes.empty());

	fake::as(d, [&] { rt_mutex_unlock(&l2); });
	fake::finish();
	expect_free(l1);
	expect_free(l2);
	for (struct task_struct *t : {a, b, c, d})
		expect_at_rest(t);
	EXPECT_TRUE(host_log.empty()) << host_log;
}

// A top waiter that falls behind another waiter of its lock lowers that
// lock's owner, and the walk carries the drop on to the owners above:
// none keeps a boost its waiters no longer give.
TEST_F(rtmutex_fixture, a_deboost_travels_past_the_lock_where_the_top_waiter_changed)
{
	struct rt_mutex l3;
	rt_mutex_init(&l3);
	struct task_struct *e = fake::task("e", 120), *d = fake::task("d", 120), *c = fake::task("c", 40),
			   *a = fake::task("a", 120), *b = fake::task("b", 10);
	fake::as(e, [&] { rt_mutex_lock(&l3); });
	fake::spawn(d, [&] {
		rt_mutex_lock(&l2);
		rt_mutex_lock(&l3);
		rt_mutex_unlock(&l3);
		rt_mutex_unlock(&l2);
	});
	fake::settle();
	fake::spawn(c, [&] {
		rt_mutex_lock(&l2);
		rt_mutex_unlock(&l2);
	});
	fake::settle();
	fake::spawn(a, [&] {
		rt_mutex_lock(&l1);
		rt_mutex_lock(&l2);
		rt_mutex_unlock(&l2);
		rt_mutex_unlock(&l1);
	});
	fake::settle();
	fake::spawn(b, [&] {
		rt_mutex_lock(&l1);
		rt_mutex_unlock(&l1);
	});
	fake::settle();
	ASSERT_EQ(a->prio, 10);
	ASSERT_EQ(d->prio, 10);
	ASSERT_EQ(e->prio, 10);

	// b falls to 90: a's waiter drops behind c's on l2, so d and e are
	// left with c's 40.
	b->normal_prio = 90;
	rt_mutex_setprio(b, 90);
	pi_reapply(b);
	EXPECT_EQ(a->prio, 90);
	EXPECT_EQ(d->prio, 40);
	EXPECT_EQ(e->prio, 40);

	fake::as(e, [&] { rt_mutex_unlock(&l3); });
	fake::finish();
	expect_free(l1);
	expect_free(l2);
	expect_free(l3);
	for (struct task_struct *t : {a, b, c, d, e})
		expect_at_rest(t);
	EXPECT_TRUE(host_log.empty()) << host_log;
}

} // namespace
