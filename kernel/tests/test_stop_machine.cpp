// stop_machine on the host, its stopper threads as real host threads: one
// per online processor, bound and at the top real-time priority; the
// function runs only once every thread is in the loop, on the chosen
// processors alone, with the results ORed; a thread that cannot be made
// undoes the others.
#include <quarn/stop_machine.h>
#include <quarn/completion.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/kthread.h>
#include <quarn/mutex.h>
#include <quarn/sched.h>
#include <gtest/gtest.h>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "host_shims.h"

namespace {

struct fake_thread {
	struct task_struct task{};
	struct thread_info info{};
	int (*fn)(void *) = nullptr;
	void *data = nullptr;
	std::thread host;
	int bound = -1, policy = -1, prio = -1;
	bool woken = false, stopped = false;
};

std::vector<std::unique_ptr<fake_thread>> threads;
std::string fail_name; // kthread_create of this name fails
std::atomic<int> in_loop; // stopper threads that have started
std::atomic<int> readers; // inside get_online_cpus
thread_local fake_thread *self;

fake_thread *of(struct task_struct *t) { return container_of(t, fake_thread, task); }

void join_all()
{
	for (auto &t : threads)
		if (t->host.joinable())
			t->host.join();
}

} // namespace

extern "C" {
struct task_struct *kthread_create(int (*threadfn)(void *data), void *data, const char *namefmt, ...)
{
	char name[TASK_COMM_LEN];
	va_list ap;
	va_start(ap, namefmt);
	__builtin_vsnprintf(name, sizeof(name), namefmt, ap);
	va_end(ap);
	if (name == fail_name)
		return err_or<task_struct>::error(-ENOMEM);
	threads.push_back(std::make_unique<fake_thread>());
	fake_thread *t = threads.back().get();
	t->task.stack = &t->info;
	__builtin_strcpy(t->task.comm, name);
	t->fn = threadfn;
	t->data = data;
	return &t->task;
}
void kthread_bind(struct task_struct *k, unsigned int cpu) { of(k)->bound = (int)cpu; }
int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param)
{
	of(p)->policy = policy;
	of(p)->prio = param->sched_priority;
	return 0;
}
int wake_up_process(struct task_struct *p)
{
	fake_thread *t = of(p);
	t->woken = true;
	t->host = std::thread([t] {
		self = t;
		in_loop++;
		t->fn(t->data);
	});
	return 1;
}
// A thread never woken returns without running its function.
int kthread_stop(struct task_struct *k)
{
	of(k)->stopped = true;
	return -EINTR;
}
void get_online_cpus(void) { readers++; }
void put_online_cpus(void) { readers--; }
void __mutex_init(struct mutex *lock, const char *name, void *key) {}
void mutex_lock(struct mutex *lock)
{
	if (lock->owner) {
		fprintf(stderr, "host: mutex taken twice\n");
		abort();
	}
	lock->owner = &init_task;
}
void mutex_unlock(struct mutex *lock) { lock->owner = nullptr; }
void init_waitqueue_head(struct wait_queue_head *q) {}
void complete(struct completion *x) { __atomic_fetch_add(&x->done, 1, __ATOMIC_SEQ_CST); }
void wait_for_completion(struct completion *x)
{
	while (!__atomic_load_n(&x->done, __ATOMIC_SEQ_CST))
		std::this_thread::yield();
	x->done--;
}
} // extern "C"

namespace {

struct probe {
	cpumask_t may_run; // where fn may run
	std::atomic<int> runs{0};
	std::atomic<int> early{0}; // runs before every stopper was in the loop
	std::atomic<int> stray{0}; // runs on a processor not chosen
	std::atomic<int> readers_seen{0};
};

int record(void *data)
{
	auto *p = static_cast<probe *>(data);
	int n = p->runs++;
	if (in_loop != (int)threads.size())
		p->early++;
	if (!cpu_isset(self->bound, p->may_run))
		p->stray++;
	p->readers_seen = readers.load();
	return 1 << n; // each run its own bit, so the OR shows them all
}

class stop_machine_test : public ::testing::Test {
protected:
	void SetUp() override
	{
		threads.clear();
		fail_name.clear();
		in_loop = 0;
		readers = 0;
	}
	void TearDown() override
	{
		join_all();
		threads.clear();
		cpu_online_map = CPU_MASK_CPU0;
	}
	static cpumask_t mask(std::initializer_list<int> cpus)
	{
		cpumask_t m = CPU_MASK_NONE;
		for (int c : cpus)
			cpu_set(c, m);
		return m;
	}
};

TEST_F(stop_machine_test, the_function_runs_on_the_chosen_processors_while_all_are_held)
{
	struct row {
		const char *what;
		cpumask_t online;
		bool given;
		cpumask_t cpus;
		cpumask_t may_run;
		int runs, result;
	} rows[] = {
		{"no mask: the first online", mask({0, 1, 2, 3}), false, {}, mask({0}), 1, 1},
		{"empty mask: the first online", mask({1, 2, 3}), true, mask({}), mask({1}), 1, 1},
		{"two of four", mask({0, 1, 2, 3}), true, mask({1, 3}), mask({1, 3}), 2, 3},
		{"offline ones are not run", mask({0, 2}), true, mask({1, 2}), mask({2}), 1, 1},
	};
	for (const row &r : rows) {
		SetUp();
		cpu_online_map = r.online;
		probe p;
		p.may_run = r.may_run;
		int ret = stop_machine(record, &p, r.given ? &r.cpus : nullptr);
		join_all();
		EXPECT_EQ(ret, r.result) << r.what;
		EXPECT_EQ(p.runs, r.runs) << r.what;
		EXPECT_EQ(p.early, 0) << r.what;
		EXPECT_EQ(p.stray, 0) << r.what;
		EXPECT_EQ(p.readers_seen, 1) << r.what;
		EXPECT_EQ(readers, 0) << r.what;

		// One woken thread per online processor, in order.
		ASSERT_EQ((int)threads.size(), cpus_weight(r.online)) << r.what;
		int i = 0, cpu;
		for_each_cpu_mask(cpu, r.online) {
			fake_thread *t = threads[i++].get();
			EXPECT_EQ(std::string(t->task.comm), "kstop" + std::to_string(cpu)) << r.what;
			EXPECT_EQ(t->bound, cpu) << r.what;
			EXPECT_EQ(t->policy, POLICY_FIFO) << r.what;
			EXPECT_EQ(t->prio, 99) << r.what;
			EXPECT_TRUE(t->woken) << r.what;
		}
		TearDown();
	}
}

TEST_F(stop_machine_test, a_thread_that_cannot_be_made_stops_the_others_and_nothing_runs)
{
	cpu_online_map = mask({0, 1, 2, 3});
	fail_name = "kstop2";
	probe p;
	p.may_run = mask({0, 1, 2, 3});
	EXPECT_EQ(stop_machine(record, &p, nullptr), -ENOMEM);
	EXPECT_EQ(p.runs, 0);
	EXPECT_EQ(readers, 0);
	ASSERT_EQ(threads.size(), 2u);
	for (auto &t : threads) {
		EXPECT_TRUE(t->stopped) << t->task.comm;
		EXPECT_FALSE(t->woken) << t->task.comm;
	}

	// Nothing was left held: the next one runs.
	threads.clear();
	fail_name.clear();
	EXPECT_EQ(stop_machine(record, &p, nullptr), 1);
	join_all();
	EXPECT_EQ(p.runs, 1);
}

} // namespace
