// Reader-writer semaphores: who is admitted at each release, with fake
// tasks that take the lock, note it, and hold it until the test lets them
// go on; the trylock conditions; the references a sleeper holds.
#include <quarn/rwsem.h>
#include "fake_tasks.h"

namespace {

struct rwsem_fixture : ::testing::Test {
	struct rwsem sem;
	std::string log; // "+X" when X got in, "-X" when it left
	void SetUp() override
	{
		fake::reset();
		init_rwsem(&sem);
		log.clear();
	}
	// A task that takes the lock (r: read, w: write), holds it until
	// woken, then releases it.
	struct task_struct *holder(const char *name, char kind)
	{
		struct task_struct *t = fake::task(name);
		fake::spawn(t, [this, t, kind] {
			kind == 'r' ? down_read(&sem) : down_write(&sem);
			log += std::string("+") + t->comm;
			fake::park();
			kind == 'r' ? up_read(&sem) : up_write(&sem);
			log += std::string("-") + t->comm;
		});
		return t;
	}
	std::string queue()
	{
		std::string q;
		struct rwsem_waiter *w;
		list_for_each_entry(w, &sem.waiters, list)
			q += (w->flags & RWSEM_WAITING_FOR_WRITE) ? 'W' : 'R';
		return q;
	}
	// Lets a holder go on and everyone run; returns the log since.
	std::string release(struct task_struct *t)
	{
		size_t from = log.size();
		wake_up_process(t);
		fake::settle();
		return log.substr(from);
	}
	std::string step(const std::function<void()> &fn)
	{
		size_t from = log.size();
		fn();
		fake::settle();
		return log.substr(from);
	}
	void expect_idle()
	{
		EXPECT_EQ(sem.activity, 0);
		EXPECT_TRUE(list_empty(&sem.waiters));
		EXPECT_FALSE(spin_is_locked(&sem.wait_lock));
		EXPECT_EQ(host_irq_flags & X86_EFLAGS_IF, X86_EFLAGS_IF);
		for (auto &t : fake::tasks)
			EXPECT_EQ(atomic_read(&t->usage), 1) << t->comm << ": a reference was kept";
	}
};

TEST_F(rwsem_fixture, up_write_admits_the_leading_readers_then_the_writer_then_the_rest)
{
	down_write(&sem);
	struct task_struct *r1 = holder("R1", 'r'), *r2 = holder("R2", 'r');
	struct task_struct *w2 = holder("W2", 'w'), *r3 = holder("R3", 'r');
	fake::settle();
	EXPECT_EQ(queue(), "RRWR");
	EXPECT_EQ(log, "");

	EXPECT_EQ(step([&] { up_write(&sem); }), "+R1+R2");
	EXPECT_EQ(sem.activity, 2);
	EXPECT_EQ(queue(), "WR");
	EXPECT_EQ(release(r1), "-R1") << "W2 waits for both readers";
	EXPECT_EQ(sem.activity, 1);
	EXPECT_EQ(release(r2), "-R2+W2");
	EXPECT_EQ(sem.activity, -1);
	EXPECT_EQ(queue(), "R");
	EXPECT_EQ(release(w2), "-W2+R3");
	EXPECT_EQ(sem.activity, 1);
	EXPECT_EQ(release(r3), "-R3");
	fake::finish();
	expect_idle();
}

TEST_F(rwsem_fixture, a_reader_never_passes_a_queued_writer)
{
	down_read(&sem);
	struct task_struct *w = holder("W", 'w');
	fake::settle();
	EXPECT_EQ(down_read_trylock(&sem), 0);
	struct task_struct *r2 = holder("R2", 'r');
	fake::settle();
	EXPECT_EQ(queue(), "WR");
	EXPECT_EQ(sem.activity, 1);
	EXPECT_EQ(step([&] { up_read(&sem); }), "+W");
	EXPECT_EQ(release(w), "-W+R2");
	EXPECT_EQ(release(r2), "-R2");
	fake::finish();
	expect_idle();
}

TEST_F(rwsem_fixture, downgrade_admits_waiting_readers_up_to_a_writer)
{
	struct row {
		const char *what;
		const char *queue; // kinds in arrival order
		const char *admitted; // by the downgrade
		int activity;
	};
	const row rows[] = {
		{"reader then writer", "rw", "+T0", 2},
		{"two readers then a writer then a reader", "rrwr", "+T0+T1", 3},
		{"writer first", "wr", "", 1},
		{"nobody", "", "", 1},
	};
	for (const row &r : rows) {
		SetUp();
		down_write(&sem);
		std::vector<struct task_struct *> ts;
		for (const char *k = r.queue; *k; k++) {
			static const char *names[] = {"T0", "T1", "T2", "T3"};
			ts.push_back(holder(names[k - r.queue], *k));
		}
		fake::settle();
		EXPECT_EQ(step([&] { downgrade_write(&sem); }), r.admitted) << r.what;
		EXPECT_EQ(sem.activity, r.activity) << r.what;
		EXPECT_EQ(down_write_trylock(&sem), 0) << r.what;
		// Everyone leaves in turn; each one's release lets the next in.
		step([&] { up_read(&sem); });
		for (struct task_struct *t : ts)
			release(t);
		fake::finish();
		for (struct task_struct *t : ts)
			EXPECT_NE(log.find(std::string("-") + t->comm), std::string::npos) << r.what;
		expect_idle();
	}
}

TEST_F(rwsem_fixture, trylocks_take_only_what_the_fast_paths_would)
{
	struct row {
		const char *what;
		int activity;
		bool queued; // a waiter in the queue
		int read_result, write_result;
	};
	const row rows[] = {
		{"idle", 0, false, 1, 1},
		{"readers inside", 2, false, 1, 0},
		{"writer inside", -1, false, 0, 0},
		{"readers inside, writer queued", 1, true, 0, 0},
		{"idle with a stale waiter", 0, true, 0, 0},
	};
	for (const row &r : rows) {
		struct rwsem_waiter w{};
		for (int which = 0; which < 2; which++) {
			SetUp();
			sem.activity = r.activity;
			if (r.queued)
				list_add_tail(&w.list, &sem.waiters);
			int got = which == 0 ? down_read_trylock(&sem) : down_write_trylock(&sem);
			int want = which == 0 ? r.read_result : r.write_result;
			EXPECT_EQ(got, want) << r.what << (which ? ": write" : ": read");
			int after = !got ? r.activity : which == 0 ? r.activity + 1 : -1;
			EXPECT_EQ(sem.activity, after) << r.what << (which ? ": write" : ": read");
			EXPECT_FALSE(spin_is_locked(&sem.wait_lock)) << r.what;
		}
	}
}

} // namespace
