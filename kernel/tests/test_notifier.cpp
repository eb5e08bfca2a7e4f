/*
 * Checks notifier chains of the raw, atomic, blocking and SRCU kinds, and the die and reboot
 * chains built on them. Most tests link probe blocks whose shared callback writes a name to the
 * fixture's log and returns a preset result; the test then compares the joined log, the return
 * value and the call count. chain_fixture owns the probes, and sleeping_fixture adds the two
 * chains whose callbacks may sleep, driven through a table of closures so that one test body
 * covers both. Where locking or waiting matters, fake tasks run the walks and changes while the
 * test body holds a lock or lets them finish.
 */
#include <quarn/notifier.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/percpu.h>
#include <asm/irqflags.h>
#include "fake_tasks.h"

// While this is zero, the blocking and SRCU chains are changed without taking their lock. It
// starts at 1, and the fixture and the one test that clears it put it back to 1.
int boot_threads_started = 1;

extern "C" long schedule_timeout_interruptible(long timeout)
{
	// The state is set before the call so that the timeout is slept as an interruptible wait.
	__set_current_state(TASK_INTERRUPTIBLE);
	return schedule_timeout(timeout);
}

namespace {

// A block that records the order of calls and answers a set result.
struct probe {
	// The chain links this member and hands its address to the callback, which gets back to the
	// surrounding probe from it.
	struct notifier_block nb;
	const char *name;
	int result;
	std::vector<std::string> *log;
	// Makes the callback take its own block off the chain below. add() sets that chain to raw, so
	// the flag suits only blocks registered there.
	bool unregister_self;
	struct raw_notifier_head *chain;
};

// What a block does inside its callback, beyond noting the call.
std::map<struct notifier_block *, std::function<void()>> during;

// The name is logged before anything else happens, so entries added by the extra action follow it.
// The result is read at the call, so a test may change it while the block is linked.
int probe_call(struct notifier_block *nb, unsigned long event, void *data)
{
	probe *p = container_of(nb, probe, nb);
	p->log->push_back(p->name);
	if (p->unregister_self) {
		EXPECT_EQ(raw_notifier_chain_unregister(p->chain, nb), 0);
	}
	if (auto it = during.find(nb); it != during.end())
		it->second();
	return p->result;
}

struct chain_fixture : ::testing::Test {
	// The macros declare the heads as members, and gtest builds a new fixture for each test, so
	// both chains start empty.
	RAW_NOTIFIER_HEAD(raw);
	ATOMIC_NOTIFIER_HEAD(atomic);
	std::vector<std::string> log;
	std::vector<probe *> probes;

	// Makes a block but does not register it. Each probe is allocated on its own because a linked
	// block must not move, and the fixture keeps it until the destructor, so callers never free
	// it.
	probe *add(const char *name, int prio, int result = NOTIFY_OK)
	{
		probe *p = new probe{{probe_call, nullptr, prio}, name, result, &log, false, &raw};
		probes.push_back(p);
		return p;
	}
	// Joins the log with commas: the entries a and b give "a,b", and an empty log gives an empty
	// string.
	std::string order() const
	{
		std::string s;
		for (auto &n : log)
			s += (s.empty() ? "" : ",") + n;
		return s;
	}
	// Runs after TearDown, so no fake task is still walking a chain when the blocks go away.
	~chain_fixture() override
	{
		for (probe *p : probes)
			delete p;
	}
};

struct order_case {
	const char *what;
	std::vector<std::pair<const char *, int>> blocks; // name, priority
	const char *expected;
};

TEST_F(chain_fixture, walk_order_follows_priority_then_registration)
{
	const order_case cases[] = {
		{"equal priorities keep registration order", {{"a10", 10}, {"b0", 0}, {"c10", 10}}, "a10,c10,b0"},
		{"higher priority goes to the front", {{"a0", 0}, {"b5", 5}}, "b5,a0"},
		{"negative priorities sort last", {{"m", -1}, {"n", 0}, {"o", -5}, {"p", 3}}, "p,n,m,o"},
		{"single block", {{"x", 0}}, "x"},
	};
	for (const auto &c : cases) {
		// Drops the blocks of the previous case without unregistering them; the probes vector
		// still owns them.
		raw.head = nullptr;
		log.clear();
		// A new block goes in front of the first one with a lower priority. For -1, 0, -5, 3 the
		// chain grows as m; n,m; n,m,o; p,n,m,o.
		for (auto &[name, prio] : c.blocks)
			EXPECT_EQ(raw_notifier_chain_register(&raw, &add(name, prio)->nb), 0);
		raw_notifier_call_chain(&raw, 0, nullptr);
		EXPECT_EQ(order(), c.expected) << c.what;
	}
}

struct limit_case {
	const char *what;
	int results[3];
	// The largest number of blocks to call, with -1 for no limit.
	int nr_to_call;
	int expected_ret;
	int expected_calls;
	const char *expected_order;
};

TEST_F(chain_fixture, walk_stops_on_stop_bit_or_limit)
{
	// The expected 0x8002 is written out so that the value of NOTIFY_BAD is pinned too. With a
	// limit of 2 the third block's NOTIFY_BAD is never reached, and the second block's result is
	// returned; with a limit of 0 the answer is NOTIFY_DONE.
	const limit_case cases[] = {
		{"all run, last result returned", {NOTIFY_OK, NOTIFY_DONE, NOTIFY_OK}, -1, NOTIFY_OK, 3, "a,b,c"},
		{"0x8002 stops the walk", {NOTIFY_OK, NOTIFY_BAD, NOTIFY_OK}, -1, 0x8002, 2, "a,b"},
		{"stop from the first block", {NOTIFY_STOP, NOTIFY_OK, NOTIFY_OK}, -1, NOTIFY_STOP, 1, "a"},
		{"n = 2 runs two", {NOTIFY_OK, NOTIFY_DONE, NOTIFY_BAD}, 2, NOTIFY_DONE, 2, "a,b"},
		{"n = 0 runs none", {NOTIFY_OK, NOTIFY_OK, NOTIFY_OK}, 0, NOTIFY_DONE, 0, ""},
		{"n beyond the chain", {NOTIFY_OK, NOTIFY_OK, NOTIFY_OK}, 7, NOTIFY_OK, 3, "a,b,c"},
	};
	for (const auto &c : cases) {
		raw.head = nullptr;
		log.clear();
		const char *names[] = {"a", "b", "c"};
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(raw_notifier_chain_register(&raw, &add(names[i], 0, c.results[i])->nb), 0);
		// Starts at 0 for each walk, so the check holds whether the walk sets the count or adds to
		// it.
		int calls = 0;
		int ret = __raw_notifier_call_chain(&raw, 0, nullptr, c.nr_to_call, &calls);
		EXPECT_EQ(ret, c.expected_ret) << c.what;
		EXPECT_EQ(calls, c.expected_calls) << c.what;
		EXPECT_EQ(order(), c.expected_order) << c.what;
	}
}

TEST_F(chain_fixture, empty_chain_returns_done)
{
	int calls = 0;
	EXPECT_EQ(__raw_notifier_call_chain(&raw, 3, nullptr, -1, &calls), NOTIFY_DONE);
	EXPECT_EQ(__atomic_notifier_call_chain(&atomic, 3, nullptr, -1, &calls), NOTIFY_DONE);
	EXPECT_EQ(calls, 0);
}

TEST_F(chain_fixture, unregister_of_absent_block_fails_and_leaves_chain)
{
	probe *a = add("a", 0), *b = add("b", 0), *stranger = add("s", 0);
	EXPECT_EQ(raw_notifier_chain_register(&raw, &a->nb), 0);
	EXPECT_EQ(raw_notifier_chain_register(&raw, &b->nb), 0);
	EXPECT_EQ(atomic_notifier_chain_register(&atomic, &add("x", 0)->nb), 0);

	EXPECT_EQ(raw_notifier_chain_unregister(&raw, &stranger->nb), -ENOENT);
	EXPECT_EQ(atomic_notifier_chain_unregister(&atomic, &stranger->nb), -ENOENT);
	// The failed removal must release the lock as well.
	EXPECT_FALSE(spin_is_locked(&atomic.lock));
	raw_notifier_call_chain(&raw, 0, nullptr);
	EXPECT_EQ(order(), "a,b");

	// Removing twice: the second time it is no longer there.
	EXPECT_EQ(raw_notifier_chain_unregister(&raw, &a->nb), 0);
	EXPECT_EQ(raw_notifier_chain_unregister(&raw, &a->nb), -ENOENT);
	log.clear();
	raw_notifier_call_chain(&raw, 0, nullptr);
	EXPECT_EQ(order(), "b");
}

TEST_F(chain_fixture, unregister_removes_head_middle_and_tail)
{
	for (const char *victim : {"a", "b", "c"}) {
		raw.head = nullptr;
		log.clear();
		probe *v = nullptr;
		for (const char *n : {"a", "b", "c"}) {
			probe *p = add(n, 0);
			EXPECT_EQ(raw_notifier_chain_register(&raw, &p->nb), 0);
			if (std::string(n) == victim)
				v = p;
		}
		// Unlinking the first block changes the head, the middle one joins its neighbours, and the
		// last one ends the chain earlier. Removing b, for example, must leave "a,c".
		EXPECT_EQ(raw_notifier_chain_unregister(&raw, &v->nb), 0);
		raw_notifier_call_chain(&raw, 0, nullptr);
		std::string expect;
		for (const char *n : {"a", "b", "c"})
			if (std::string(n) != victim)
				expect += (expect.empty() ? "" : ",") + std::string(n);
		EXPECT_EQ(order(), expect) << "removing " << victim;
	}
}

TEST_F(chain_fixture, callback_unregistering_itself_does_not_cut_the_walk)
{
	probe *a = add("a", 0), *b = add("b", 0), *c = add("c", 0);
	b->unregister_self = true;
	for (probe *p : {a, b, c})
		EXPECT_EQ(raw_notifier_chain_register(&raw, &p->nb), 0);
	// b is unlinked while the walk stands on it, and c must still be reached. The second walk no
	// longer meets b, so its callback does not try to unregister again.
	raw_notifier_call_chain(&raw, 0, nullptr);
	EXPECT_EQ(order(), "a,b,c");
	log.clear();
	raw_notifier_call_chain(&raw, 0, nullptr);
	EXPECT_EQ(order(), "a,c");
}

TEST_F(chain_fixture, atomic_chain_changes_restore_interrupts_and_lock)
{
	probe *a = add("a", 1), *b = add("b", 2);
	host_irq_flags = X86_EFLAGS_IF;
	EXPECT_EQ(atomic_notifier_chain_register(&atomic, &a->nb), 0);
	EXPECT_EQ(atomic_notifier_chain_register(&atomic, &b->nb), 0);
	EXPECT_TRUE(host_irq_flags & X86_EFLAGS_IF);
	EXPECT_FALSE(spin_is_locked(&atomic.lock));

	// Registration from code that already has interrupts off keeps them off.
	host_irq_flags = 0;
	probe *c = add("c", 0);
	EXPECT_EQ(atomic_notifier_chain_register(&atomic, &c->nb), 0);
	EXPECT_FALSE(host_irq_flags & X86_EFLAGS_IF);
	// Interrupts go back on so that the later check after the unregister tells something.
	host_irq_flags = X86_EFLAGS_IF;

	int calls = 0;
	EXPECT_EQ(__atomic_notifier_call_chain(&atomic, 0, nullptr, -1, &calls), NOTIFY_OK);
	EXPECT_EQ(order(), "b,a,c");
	EXPECT_EQ(calls, 3);
	EXPECT_EQ(atomic_notifier_chain_unregister(&atomic, &b->nb), 0);
	EXPECT_FALSE(spin_is_locked(&atomic.lock));
	EXPECT_TRUE(host_irq_flags & X86_EFLAGS_IF);
	log.clear();
	atomic_notifier_call_chain(&atomic, 0, nullptr);
	EXPECT_EQ(order(), "a,c");
}

// The die chain hands the trap's details to its callbacks and returns
// their verdict.
struct die_seen {
	unsigned long event;
	// Held by value because the test reads it after notify_die has returned.
	struct die_args args;
	int calls;
};
die_seen seen;

// Gives both kinds of verdict: trap 3 stops the walk, and another trap, such as 13, answers
// NOTIFY_DONE.
int die_watch(struct notifier_block *nb, unsigned long event, void *data)
{
	seen.event = event;
	seen.args = *(struct die_args *)data;
	seen.calls++;
	return seen.args.trap == 3 ? NOTIFY_STOP : NOTIFY_DONE;
}

TEST(die_chain, notify_die_passes_the_record_and_the_verdict)
{
	// The block lives on the stack while the die chain outlasts the test, so it has to be
	// unregistered before the test returns.
	struct notifier_block nb = {die_watch, nullptr, 0};
	seen = {};
	EXPECT_EQ(notify_die(1, "nothing yet", nullptr, 0, 0, 0), NOTIFY_DONE);
	EXPECT_EQ(seen.calls, 0);

	ASSERT_EQ(register_die_notifier(&nb), 0);
	// A made-up address that is only compared, never followed.
	auto *regs = reinterpret_cast<struct entry_regs *>(0x1234);
	// The numbers all differ, so arguments stored in the wrong fields would show.
	EXPECT_EQ(notify_die(2, "int3", regs, -7, 3, 5), NOTIFY_STOP);
	EXPECT_EQ(seen.calls, 1);
	EXPECT_EQ(seen.event, 2u);
	EXPECT_STREQ(seen.args.str, "int3");
	EXPECT_EQ(seen.args.regs, regs);
	EXPECT_EQ(seen.args.err, -7);
	EXPECT_EQ(seen.args.trap, 3);
	EXPECT_EQ(seen.args.signal, 5);
	EXPECT_EQ(notify_die(10, "general protection fault", regs, 0, 13, 11), NOTIFY_DONE);
	EXPECT_EQ(seen.calls, 2);

	EXPECT_EQ(unregister_die_notifier(&nb), 0);
	EXPECT_EQ(unregister_die_notifier(&nb), -ENOENT);
	// Trap 3 would be answered with NOTIFY_STOP if the block were still called.
	EXPECT_EQ(notify_die(2, "int3", regs, 0, 3, 5), NOTIFY_DONE);
	EXPECT_EQ(seen.calls, 2);
}

// Chains whose callbacks may sleep, each kind through the same table of
// operations so that every case runs on both.
struct sleeping_fixture : chain_fixture {
	struct blocking_notifier_head blocking;
	struct srcu_notifier_head srcu;

	struct kind {
		const char *name;
		std::function<int(notifier_block *)> reg, unreg;
		// Takes the limit and the place for the call count, which may be null, and returns the
		// walk's result.
		std::function<int(int, int *)> call;
		std::function<void()> lock, unlock;
		std::function<bool()> walker_inside; // what a walk holds
		std::function<bool()> idle;	     // nothing held, nobody queued
		// Points at the head's own pointer, so it follows later changes of the first block.
		struct notifier_block **head;
	};
	std::vector<kind> kinds;

	void SetUp() override
	{
		fake::reset();
		// The keys are addresses of probes that earlier tests have freed, and the actions refer to
		// locals of those tests.
		during.clear();
		boot_threads_started = 1;
		// SRCU counts the readers of the possible processors.
		cpu_set(0, cpu_possible_map);
		BLOCKING_INIT_NOTIFIER_HEAD(&blocking);
		srcu_init_notifier_head(&srcu);
		// The two kinds guard a walk differently. A blocking walk shows as one reader in the
		// semaphore; an SRCU walk shows as one counted reader while the mutex, which is for
		// changes, stays free.
		kinds = {
			{"blocking",
			 [this](notifier_block *nb) { return blocking_notifier_chain_register(&blocking, nb); },
			 [this](notifier_block *nb) { return blocking_notifier_chain_unregister(&blocking, nb); },
			 [this](int n, int *calls) {
				 return __blocking_notifier_call_chain(&blocking, 7, nullptr, n, calls);
			 },
			 [this] { down_write(&blocking.rwsem); }, [this] { up_write(&blocking.rwsem); },
			 [this] { return blocking.rwsem.activity == 1; },
			 [this] { return blocking.rwsem.activity == 0 && list_empty(&blocking.rwsem.waiters); },
			 &blocking.head},
			{"srcu",
			 [this](notifier_block *nb) { return srcu_notifier_chain_register(&srcu, nb); },
			 [this](notifier_block *nb) { return srcu_notifier_chain_unregister(&srcu, nb); },
			 [this](int n, int *calls) {
				 return __srcu_notifier_call_chain(&srcu, 7, nullptr, n, calls);
			 },
			 [this] { mutex_lock(&srcu.mutex); }, [this] { mutex_unlock(&srcu.mutex); },
			 [this] { return srcu_readers() == 1 && !mutex_is_locked(&srcu.mutex); },
			 [this] { return srcu_readers() == 0 && !mutex_is_locked(&srcu.mutex); },
			 &srcu.head},
		};
	}
	void TearDown() override
	{
		// Tasks finish first because cleanup_srcu_struct needs the readers gone. The log is
		// checked last, so a complaint from the cleanup counts as well.
		fake::finish();
		boot_threads_started = 1;
		cleanup_srcu_struct(&srcu.srcu);
		EXPECT_TRUE(host_log.empty()) << host_log;
	}
	// Adds both counters of each possible processor, since only the sum means something: a reader
	// may enter on one processor and leave on another, giving +1 and -1, which add up to 0.
	int srcu_readers()
	{
		int sum = 0;
		int cpu;
		for_each_possible_cpu(cpu)
			for (int idx = 0; idx < 2; idx++)
				sum += per_cpu_ptr(srcu.srcu.reader_counts, cpu)->c[idx];
		return sum;
	}
	// Reads the links without the chain's lock, so it is called only after fake::settle or
	// fake::finish, when no other task is in the middle of a change.
	bool on_chain(const kind &k, notifier_block *nb)
	{
		for (notifier_block *b = *k.head; b; b = b->next)
			if (b == nb)
				return true;
		return false;
	}
};

TEST_F(sleeping_fixture, walks_follow_priority_stop_and_limit_and_hold_the_walk_guard)
{
	for (const kind &k : kinds) {
		log.clear();
		probe *a = add("a", 10), *b = add("b", 0), *c = add("c", 10), *stranger = add("s", 10);
		bool guarded = true;
		for (probe *p : {a, b, c}) {
			// One callback outside the guard turns the flag false, and it stays false for the rest
			// of this kind's walks.
			during[&p->nb] = [&] { guarded = guarded && k.walker_inside(); };
			EXPECT_EQ(k.reg(&p->nb), 0) << k.name;
		}
		int calls = 0;
		EXPECT_EQ(k.call(-1, &calls), NOTIFY_OK) << k.name;
		EXPECT_EQ(order(), "a,c,b") << k.name;
		EXPECT_EQ(calls, 3) << k.name;
		EXPECT_TRUE(guarded) << k.name << ": a callback ran outside the walk's guard";

		log.clear();
		calls = 0;
		EXPECT_EQ(k.call(2, &calls), NOTIFY_OK) << k.name;
		EXPECT_EQ(order(), "a,c") << k.name;
		EXPECT_EQ(calls, 2) << k.name;

		log.clear();
		calls = 0;
		a->result = 0x8002;
		EXPECT_EQ(k.call(-1, &calls), 0x8002) << k.name;
		EXPECT_EQ(order(), "a") << k.name;
		EXPECT_EQ(calls, 1) << k.name;
		a->result = NOTIFY_OK;

		EXPECT_EQ(k.unreg(&stranger->nb), -ENOENT) << k.name;
		EXPECT_EQ(k.unreg(&c->nb), 0) << k.name;
		EXPECT_EQ(k.unreg(&c->nb), -ENOENT) << k.name;
		log.clear();
		k.call(-1, nullptr);
		EXPECT_EQ(order(), "a,b") << k.name;
		EXPECT_TRUE(k.idle()) << k.name;
		// The chain is emptied before the loop moves on, and the null head shows that nothing else
		// was left on it.
		EXPECT_EQ(k.unreg(&a->nb), 0) << k.name;
		EXPECT_EQ(k.unreg(&b->nb), 0) << k.name;
		EXPECT_EQ(*k.head, nullptr) << k.name;
	}
	EXPECT_TRUE(host_irq_flags & X86_EFLAGS_IF);
}

TEST_F(sleeping_fixture, blocking_walk_of_empty_chain_skips_the_semaphore)
{
	// A writer inside: a walk that took the semaphore would sleep.
	down_write(&blocking.rwsem);
	struct task_struct *t = fake::task("walker");
	int ret = -1, calls = 0;
	fake::spawn(t, [&] { ret = __blocking_notifier_call_chain(&blocking, 1, nullptr, -1, &calls); });
	fake::settle();
	// The walker has ended although the semaphore is still held for writing, so it did not wait
	// for it.
	EXPECT_EQ(t->state, TASK_DEAD);
	EXPECT_EQ(ret, NOTIFY_DONE);
	EXPECT_EQ(calls, 0);
	up_write(&blocking.rwsem);
	fake::finish();
}

TEST_F(sleeping_fixture, cond_register_adds_a_block_once)
{
	probe *a = add("a", 0), *b = add("b", 0);
	EXPECT_EQ(blocking_notifier_chain_register(&blocking, &a->nb), 0);
	EXPECT_EQ(blocking_notifier_chain_cond_register(&blocking, &b->nb), 0);
	EXPECT_EQ(blocking_notifier_chain_cond_register(&blocking, &b->nb), 0);
	EXPECT_EQ(blocking_notifier_chain_cond_register(&blocking, &a->nb), 0);
	// Even with its priority raised since, a block on the chain is found;
	// linking it twice would turn the chain into a loop.
	b->nb.priority = 5;
	EXPECT_EQ(blocking_notifier_chain_cond_register(&blocking, &b->nb), 0);
	int length = 0;
	// The bound of 10 ends the count even if the chain has become a loop.
	for (notifier_block *nb = blocking.head; nb && length < 10; nb = nb->next)
		length++;
	ASSERT_EQ(length, 2);
	blocking_notifier_call_chain(&blocking, 0, nullptr);
	// The raised priority does not move b, because the order is settled when a block is linked.
	EXPECT_EQ(order(), "a,b");
	EXPECT_TRUE(kinds[0].idle());
}

// Initcalls run beside other threads while the system still counts as
// booting: from the first thread on, changes must take the chain's lock or
// two of them at once can lose one.
TEST_F(sleeping_fixture, changes_take_the_lock_once_threads_run_though_still_booting)
{
	struct row {
		bool threads_started;
		bool unregister;
		bool done_while_locked; // the change went in past the held lock
	};
	const row rows[] = {
		{false, false, true},
		{false, true, true},
		{true, false, false},
		{true, true, false},
	};
	for (const kind &k : kinds) {
		for (const row &r : rows) {
			std::string what = std::string(k.name) + (r.unregister ? " unregister" : " register") +
					   (r.threads_started ? ", threads started" : ", single-threaded");
			probe *p = add("p", 0);
			if (r.unregister) {
				ASSERT_EQ(k.reg(&p->nb), 0) << what;
			}
			// Set only after the block for an unregister row is in place, so that preparation
			// still goes the ordinary way.
			boot_threads_started = r.threads_started;
			k.lock();
			struct task_struct *t = fake::task("changer");
			int ret = -1;
			fake::spawn(t, [&] { ret = r.unregister ? k.unreg(&p->nb) : k.reg(&p->nb); });
			fake::settle();
			EXPECT_EQ(t->state == TASK_DEAD, r.done_while_locked) << what;
			// A register that waits is not on the chain yet, and an unregister that waits still
			// is. Where the change went past the lock both turn round: with unregister and done
			// both true the comparison gives false, so the block is gone.
			EXPECT_EQ(on_chain(k, &p->nb), r.unregister != r.done_while_locked) << what;
			k.unlock();
			// The changer writes to locals of this loop, so it must have ended before the next
			// round.
			fake::finish();
			EXPECT_EQ(ret, 0) << what;
			EXPECT_EQ(on_chain(k, &p->nb), !r.unregister) << what;
			EXPECT_TRUE(k.idle()) << what;
			boot_threads_started = 1;
			// A register row leaves its block linked; it is removed so that the next row starts
			// with an empty chain.
			if (!r.unregister) {
				EXPECT_EQ(k.unreg(&p->nb), 0) << what;
			}
		}
	}
}

// A walker asleep in a block that is being removed: the removal returns
// only after the walker has left, and the walker goes on along the chain.
TEST_F(sleeping_fixture, srcu_unregister_waits_for_a_walker_asleep_in_the_block)
{
	probe *a = add("a", 1), *b = add("b", 0);
	// Sleeping three times inside the callback gives the remover the chance to run while the
	// walker is still in this block.
	during[&a->nb] = [&] {
		for (int i = 0; i < 3; i++)
			schedule_timeout_interruptible(1);
		log.push_back("a done");
	};
	ASSERT_EQ(srcu_notifier_chain_register(&srcu, &a->nb), 0);
	ASSERT_EQ(srcu_notifier_chain_register(&srcu, &b->nb), 0);
	int ret = -1;
	// The walker is spawned first so that it is inside a when the remover unlinks that block.
	fake::spawn(fake::task("walker"), [&] { srcu_notifier_call_chain(&srcu, 0, nullptr); });
	fake::spawn(fake::task("remover"), [&] {
		ret = srcu_notifier_chain_unregister(&srcu, &a->nb);
		log.push_back("removed");
	});
	fake::finish();
	EXPECT_EQ(ret, 0);
	// The removal waits for the whole walk and not just for a's callback, so b comes before
	// "removed". The walker still gets from the unlinked a to b.
	EXPECT_EQ(order(), "a,a done,b,removed");
	log.clear();
	srcu_notifier_call_chain(&srcu, 0, nullptr);
	EXPECT_EQ(order(), "b");
	EXPECT_EQ(srcu_notifier_chain_unregister(&srcu, &b->nb), 0);
}

struct reboot_seen {
	std::string calls;
};
reboot_seen reboot_log;

// Adds one entry per call as priority:event:data, with "-" for null data; priority 9, event 1 and
// "again" give "9:1:again ".
int reboot_watch(struct notifier_block *nb, unsigned long event, void *data)
{
	reboot_log.calls += std::to_string(nb->priority) + ":" + std::to_string(event) + ":" +
			    (data ? (const char *)data : "-") + " ";
	return NOTIFY_DONE;
}

TEST_F(sleeping_fixture, reboot_chain_tells_its_blocks_in_priority_order)
{
	// Both blocks are on the stack and reboot_chain is global, so they have to be off the chain
	// again before the test ends.
	struct notifier_block low = {reboot_watch, nullptr, 0}, high = {reboot_watch, nullptr, 9};
	reboot_log = {};
	ASSERT_EQ(register_reboot_notifier(&low), 0);
	ASSERT_EQ(register_reboot_notifier(&high), 0);
	EXPECT_EQ(blocking_notifier_call_chain(&reboot_chain, 1, (void *)"again"), NOTIFY_DONE);
	EXPECT_EQ(blocking_notifier_call_chain(&reboot_chain, 3, nullptr), NOTIFY_DONE);
	EXPECT_EQ(reboot_log.calls, "9:1:again 0:1:again 9:3:- 0:3:- ");

	EXPECT_EQ(unregister_reboot_notifier(&high), 0);
	EXPECT_EQ(unregister_reboot_notifier(&high), -ENOENT);
	EXPECT_EQ(unregister_reboot_notifier(&low), 0);
	EXPECT_EQ(reboot_chain.head, nullptr);
	EXPECT_EQ(reboot_chain.rwsem.activity, 0);
}

} // namespace
