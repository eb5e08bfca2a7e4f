#include <quarn/rcupdate.h>
#include <asm/pda.h>

namespace {

// A callback record that logs its name when it runs; it may queue a
// follow-up from inside the callback.
struct probe {
	struct rcu_head head;
	const char *name;
	std::vector<std::string> *log;
	probe *requeue;
};

void probe_func(struct rcu_head *head)
{
	probe *p = container_of(head, probe, head);
	p->log->push_back(p->name);
	if (p->requeue)
		call_rcu(&p->requeue->head, probe_func);
}

struct rcu_fixture : ::testing::Test {
	std::vector<std::string> log;
	void TearDown() override
	{
		host_pda.isidle = 0;
		rcu_barrier();
		rcu_barrier();
		EXPECT_EQ(rcu_has_work(0), 0);
	}
};

TEST_F(rcu_fixture, callback_waits_for_a_quiescent_state)
{
	probe a{{}, "a", &log, nullptr};
	call_rcu(&a.head, probe_func);
	EXPECT_EQ(rcu_has_work(0), 1);
	// A tick that interrupted the kernel may have interrupted a reader.
	rcu_tick(0, 0);
	EXPECT_TRUE(log.empty());
	rcu_note_context_switch(0);
	EXPECT_TRUE(log.empty()) << "callbacks run from the tick, not the switch";
	rcu_tick(0, 0);
	EXPECT_EQ(log, std::vector<std::string>{"a"});
	EXPECT_EQ(rcu_has_work(0), 0);
}

TEST_F(rcu_fixture, quiescent_ticks)
{
	struct row {
		const char *what;
		int user_tick;
		short idle;
		bool runs;
	} rows[] = {
		{"tick in kernel mode", 0, 0, false},
		{"tick in user mode", 1, 0, true},
		{"tick in the idle loop", 0, 1, true},
	};
	for (const row &r : rows) {
		log.clear();
		probe a{{}, "a", &log, nullptr};
		call_rcu(&a.head, probe_func);
		host_pda.isidle = r.idle;
		rcu_tick(0, r.user_tick);
		host_pda.isidle = 0;
		EXPECT_EQ(!log.empty(), r.runs) << r.what;
		rcu_barrier();
		EXPECT_EQ(log.size(), 1u) << r.what;
	}
}

TEST_F(rcu_fixture, synchronize_runs_pending_callbacks_in_order)
{
	probe a{{}, "a", &log, nullptr}, b{{}, "b", &log, nullptr}, c{{}, "c", &log, nullptr};
	call_rcu(&a.head, probe_func);
	call_rcu(&b.head, probe_func);
	call_rcu(&c.head, probe_func);
	synchronize_rcu();
	EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(rcu_fixture, callback_queued_by_callback_waits_for_the_next_grace_period)
{
	probe second{{}, "second", &log, nullptr};
	probe first{{}, "first", &log, &second};
	call_rcu(&first.head, probe_func);
	rcu_barrier();
	EXPECT_EQ(log, std::vector<std::string>{"first"});
	EXPECT_EQ(rcu_has_work(0), 1);
	rcu_tick(0, 0);
	EXPECT_EQ(log, std::vector<std::string>{"first"});
	rcu_tick(0, 1);
	EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));
}

} // namespace
