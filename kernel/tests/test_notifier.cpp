#include <quarn/notifier.h>
#include <quarn/errno.h>
#include <asm/irqflags.h>

namespace {

// A block that records the order of calls and answers a set result.
struct probe {
	struct notifier_block nb;
	const char *name;
	int result;
	std::vector<std::string> *log;
	bool unregister_self;
	struct raw_notifier_head *chain;
};

int probe_call(struct notifier_block *nb, unsigned long event, void *data)
{
	probe *p = container_of(nb, probe, nb);
	p->log->push_back(p->name);
	if (p->unregister_self) {
		EXPECT_EQ(raw_notifier_chain_unregister(p->chain, nb), 0);
	}
	return p->result;
}

struct chain_fixture : ::testing::Test {
	RAW_NOTIFIER_HEAD(raw);
	ATOMIC_NOTIFIER_HEAD(atomic);
	std::vector<std::string> log;
	std::vector<probe *> probes;

	probe *add(const char *name, int prio, int result = NOTIFY_OK)
	{
		probe *p = new probe{{probe_call, nullptr, prio}, name, result, &log, false, &raw};
		probes.push_back(p);
		return p;
	}
	std::string order() const
	{
		std::string s;
		for (auto &n : log)
			s += (s.empty() ? "" : ",") + n;
		return s;
	}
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
		raw.head = nullptr;
		log.clear();
		for (auto &[name, prio] : c.blocks)
			EXPECT_EQ(raw_notifier_chain_register(&raw, &add(name, prio)->nb), 0);
		raw_notifier_call_chain(&raw, 0, nullptr);
		EXPECT_EQ(order(), c.expected) << c.what;
	}
}

struct limit_case {
	const char *what;
	int results[3];
	int nr_to_call;
	int expected_ret;
	int expected_calls;
	const char *expected_order;
};

TEST_F(chain_fixture, walk_stops_on_stop_bit_or_limit)
{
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
			raw_notifier_chain_register(&raw, &add(names[i], 0, c.results[i])->nb);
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
	raw_notifier_chain_register(&raw, &a->nb);
	raw_notifier_chain_register(&raw, &b->nb);
	atomic_notifier_chain_register(&atomic, &add("x", 0)->nb);

	EXPECT_EQ(raw_notifier_chain_unregister(&raw, &stranger->nb), -ENOENT);
	EXPECT_EQ(atomic_notifier_chain_unregister(&atomic, &stranger->nb), -ENOENT);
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
			raw_notifier_chain_register(&raw, &p->nb);
			if (std::string(n) == victim)
				v = p;
		}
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
		raw_notifier_chain_register(&raw, &p->nb);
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
	struct die_args args;
	int calls;
};
die_seen seen;

int die_watch(struct notifier_block *nb, unsigned long event, void *data)
{
	seen.event = event;
	seen.args = *(struct die_args *)data;
	seen.calls++;
	return seen.args.trap == 3 ? NOTIFY_STOP : NOTIFY_DONE;
}

TEST(die_chain, notify_die_passes_the_record_and_the_verdict)
{
	struct notifier_block nb = {die_watch, nullptr, 0};
	seen = {};
	EXPECT_EQ(notify_die(1, "nothing yet", nullptr, 0, 0, 0), NOTIFY_DONE);
	EXPECT_EQ(seen.calls, 0);

	ASSERT_EQ(register_die_notifier(&nb), 0);
	auto *regs = reinterpret_cast<struct entry_regs *>(0x1234);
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
	EXPECT_EQ(notify_die(2, "int3", regs, 0, 3, 5), NOTIFY_DONE);
	EXPECT_EQ(seen.calls, 2);
}

} // namespace
