// The batch machine and SRCU on a fake machine of several processors: the test
// plays each processor's tick and software interrupt by switching the
// processor number, and stands in for the cross-processor call and for
// sleeping, during which the other processors keep ticking.
#include <quarn/rcuclassic.h>
#include <quarn/completion.h>
#include <quarn/cpu.h>
#include <quarn/hardirq.h>
#include <quarn/interrupt.h>
#include <quarn/mutex.h>
#include <quarn/notifier.h>
#include <quarn/sched.h>
#include <quarn/srcu.h>
#include <asm/pda.h>

#include <functional>
#include <string>
#include <vector>

constexpr int FAKE_CPUS = 4;

cpumask_t cpu_online_map = CPU_MASK_CPU0;
// SRCU sums the counters of the possible processors: the fake ones.
cpumask_t cpu_possible_map = {{(1ul << FAKE_CPUS) - 1}};
extern "C" int __next_cpu(int n, const cpumask_t *mask)
{
	while (++n < NR_CPUS && !cpu_isset(n, *mask))
		;
	return n;
}
extern "C" int __first_cpu(const cpumask_t *mask) { return __next_cpu(-1, mask); }
int scheduler_running = 1;
int boot_threads_started = 1;

namespace {

bool softirq_pending[FAKE_CPUS];
bool cpu_idle[FAKE_CPUS];
std::vector<int> resched_sent_to;
int mutex_depth;
int mutex_taken;
// Run once when a mutex is next taken, as if its holder had run first.
std::function<void()> before_mutex;
int waits; // sleeps on a completion
// Run between the processors of a cross-processor call, as if their
// interrupts came at different times.
std::function<void(int cpu)> between_cross_calls;

void run_softirq(int cpu, int passes)
{
	host_pda.cpunumber = cpu;
	for (int pass = 0; pass < passes && softirq_pending[cpu]; pass++) {
		softirq_pending[cpu] = false;
		preempt_count() += SOFTIRQ_OFFSET;
		rcu_process_callbacks(nullptr);
		preempt_count() -= SOFTIRQ_OFFSET;
		rcu_bh_qsctr_inc(cpu);
	}
}

void tick(int cpu, int user_tick, int softirq_passes = 10)
{
	host_pda.cpunumber = cpu;
	preempt_count() += HARDIRQ_OFFSET;
	if (rcu_has_work(cpu))
		rcu_tick(cpu, user_tick);
	preempt_count() -= HARDIRQ_OFFSET;
	run_softirq(cpu, softirq_passes);
	host_pda.cpunumber = 0;
}

// Every online processor ticks once; those in quiet tick in user mode.
void tick_all(std::initializer_list<int> quiet = {})
{
	for (int cpu = 0; cpu < FAKE_CPUS; cpu++) {
		if (!cpu_online(cpu))
			continue;
		bool q = false;
		for (int c : quiet)
			q |= c == cpu;
		tick(cpu, q);
	}
}

bool any_work()
{
	for (int cpu = 0; cpu < FAKE_CPUS; cpu++)
		if (cpu_online(cpu) && rcu_has_work(cpu))
			return true;
	return false;
}

void settle()
{
	for (int i = 0; i < 100000 && any_work(); i++)
		tick_all({0, 1, 2, 3});
}

void set_online(int n)
{
	cpu_online_map = CPU_MASK_NONE;
	for (int cpu = 0; cpu < n; cpu++)
		cpu_set(cpu, cpu_online_map);
}

} // namespace

extern "C" {
void raise_softirq(unsigned int nr)
{
	if (nr == RCU_SOFTIRQ)
		softirq_pending[smp_processor_id()] = true;
}
void smp_send_reschedule(int cpu) { resched_sent_to.push_back(cpu); }
int idle_cpu(int cpu) { return cpu_idle[cpu]; }
int on_each_cpu(void (*func)(void *), void *info, int wait)
{
	int self = smp_processor_id();
	for (int cpu = FAKE_CPUS - 1; cpu >= 0; cpu--) {
		if (!cpu_online(cpu))
			continue;
		host_pda.cpunumber = cpu;
		func(info);
		host_pda.cpunumber = self;
		if (between_cross_calls)
			between_cross_calls(cpu);
	}
	return 0;
}
void mutex_lock(struct mutex *)
{
	if (before_mutex) {
		auto f = std::move(before_mutex);
		before_mutex = nullptr;
		f();
	}
	mutex_depth++;
	mutex_taken++;
}
void mutex_unlock(struct mutex *) { mutex_depth--; }
void __mutex_init(struct mutex *, const char *, void *) {}
// A sleep of the grace-period poll: the other processors tick meanwhile.
int polls;
std::function<void()> on_poll;
long schedule_timeout_interruptible(long timeout)
{
	polls++;
	if (on_poll)
		on_poll();
	tick_all({0, 1, 2, 3});
	return 0;
}
// The waiter sleeps: a context switch on its processor, while the others
// run user programs, until the event.
void wait_for_completion(struct completion *x)
{
	int self = smp_processor_id();
	waits++;
	for (int i = 0; i < 100000 && !x->done; i++) {
		rcu_note_context_switch(self);
		tick_all({0, 1, 2, 3});
	}
	host_pda.cpunumber = self;
	ASSERT_TRUE(x->done) << "the grace period never ended";
	x->done--;
}
}

namespace {

// A callback record that logs its name when it runs; it may queue a
// follow-up from inside the callback.
struct probe {
	struct rcu_head head;
	std::string name;
	std::vector<std::string> *log;
	probe *requeue = nullptr;
};

void probe_func(struct rcu_head *head)
{
	probe *p = container_of(head, probe, head);
	p->log->push_back(p->name);
	if (p->requeue)
		call_rcu(&p->requeue->head, probe_func);
}

long counted;
void count_func(struct rcu_head *) { counted++; }

alignas(16) unsigned long fake_stack[1024];
struct task_struct fake_task;

struct rcu_fixture : ::testing::Test {
	std::vector<std::string> log;
	void SetUp() override
	{
		fake_task.stack = fake_stack;
		host_pda.pcurrent = &fake_task;
		set_online(FAKE_CPUS);
		for (int cpu = 0; cpu < FAKE_CPUS; cpu++) {
			softirq_pending[cpu] = false;
			cpu_idle[cpu] = false;
		}
		settle();
		for (int cpu = 0; cpu < FAKE_CPUS; cpu++)
			rcu_cpu_notify(nullptr, CPU_UP_PREPARE, (void *)(long)cpu);
		resched_sent_to.clear();
		between_cross_calls = nullptr;
		counted = 0;
		waits = 0;
		mutex_taken = 0;
		polls = 0;
		before_mutex = nullptr;
		on_poll = nullptr;
	}
	void TearDown() override
	{
		between_cross_calls = nullptr;
		boot_threads_started = 1;
		set_online(FAKE_CPUS);
		rcu_barrier();
		rcu_barrier_bh();
		settle();
		EXPECT_FALSE(any_work());
		EXPECT_EQ(mutex_depth, 0);
		host_pda.cpunumber = 0;
		host_pda.pcurrent = &init_task;
	}
	probe *make(const std::string &name)
	{
		probes.push_back(std::make_unique<probe>());
		probe *p = probes.back().get();
		p->name = name;
		p->log = &log;
		return p;
	}
	std::vector<std::unique_ptr<probe>> probes;
};

TEST_F(rcu_fixture, batches_count_from_minus_300)
{
	// Holds when this case runs first in its process, as CTest runs it.
	if (rcu_batches_completed() != RCU_FIRST_BATCH)
		GTEST_SKIP() << "an earlier case ended batches";
	EXPECT_EQ(rcu_batches_completed_bh(), RCU_FIRST_BATCH);
	call_rcu(&make("a")->head, probe_func);
	settle();
	EXPECT_EQ(log, std::vector<std::string>{"a"});
	EXPECT_GT(rcu_batches_completed(), RCU_FIRST_BATCH);
	EXPECT_EQ(rcu_batches_completed_bh(), RCU_FIRST_BATCH);
}

TEST_F(rcu_fixture, callback_runs_only_after_every_online_cpu_passed_a_quiescent_state)
{
	struct row {
		const char *what;
		std::initializer_list<int> quiet;
		bool runs;
	} rows[] = {
		{"no processor quiet", {}, false},
		{"only the queueing processor quiet", {0}, false},
		{"all but processor 3 quiet", {0, 1, 2}, false},
		{"all processors quiet", {0, 1, 2, 3}, true},
	};
	for (const row &r : rows) {
		log.clear();
		call_rcu(&make("a")->head, probe_func);
		for (int i = 0; i < 20; i++)
			tick_all(r.quiet);
		EXPECT_EQ(!log.empty(), r.runs) << r.what;
		settle();
		EXPECT_EQ(log, std::vector<std::string>{"a"}) << r.what;
	}
}

TEST_F(rcu_fixture, offline_processor_owes_nothing)
{
	set_online(2);
	call_rcu(&make("a")->head, probe_func);
	for (int i = 0; i < 5; i++)
		tick_all({0, 1});
	EXPECT_EQ(log, std::vector<std::string>{"a"});
}

TEST_F(rcu_fixture, callback_queued_during_a_batch_waits_for_the_next)
{
	call_rcu(&make("early")->head, probe_func);
	tick(0, 0); // the request starts a batch for "early"
	s64 first = rcu_control.current_batch;
	EXPECT_EQ(rcu_cpu_data(0)->wait_batch, first);
	call_rcu(&make("late")->head, probe_func);
	for (int i = 0; i < 5 && rcu_batches_completed() != first; i++)
		tick_all({0, 1, 2, 3});
	ASSERT_EQ(rcu_batches_completed(), first);
	tick(0, 1);
	EXPECT_EQ(log, std::vector<std::string>{"early"}) << "late was queued after the batch began";
	EXPECT_EQ(rcu_cpu_data(0)->wait_batch, first + 1);
	settle();
	EXPECT_EQ(log, (std::vector<std::string>{"early", "late"}));
	EXPECT_EQ(rcu_batches_completed(), first + 1) << "two batches at most";
}

TEST_F(rcu_fixture, quiescent_states_seen_by_the_tick)
{
	struct row {
		const char *what;
		int user_tick;
		bool idle;
		unsigned int extra_count; // preemption-counter bits besides the tick's own interrupt
		bool normal, bh;
	} rows[] = {
		{"tick in kernel mode", 0, false, 0, false, true},
		{"tick in user mode", 1, false, 0, true, true},
		{"tick in the idle loop", 0, true, 0, true, true},
		{"idle, tick nested in another interrupt", 0, true, HARDIRQ_OFFSET, false, true},
		{"idle, tick during a software interrupt", 0, true, SOFTIRQ_OFFSET, false, false},
		{"kernel mode, software interrupt running", 0, false, SOFTIRQ_OFFSET, false, false},
	};
	host_pda.cpunumber = 1;
	for (const row &r : rows) {
		rcu_cpu_data(1)->qs_seen = 0;
		rcu_bh_cpu_data(1)->qs_seen = 0;
		cpu_idle[1] = r.idle;
		preempt_count() += HARDIRQ_OFFSET + r.extra_count;
		rcu_tick(1, r.user_tick);
		preempt_count() -= HARDIRQ_OFFSET + r.extra_count;
		cpu_idle[1] = false;
		EXPECT_EQ(rcu_cpu_data(1)->qs_seen != 0, r.normal) << r.what;
		EXPECT_EQ(rcu_bh_cpu_data(1)->qs_seen != 0, r.bh) << r.what;
		EXPECT_TRUE(softirq_pending[1]) << r.what;
		softirq_pending[1] = false;
	}
}

TEST_F(rcu_fixture, bottom_half_flavour_ends_on_kernel_mode_ticks)
{
	call_rcu_bh(&make("bh")->head, probe_func);
	call_rcu(&make("normal")->head, probe_func);
	for (int i = 0; i < 10; i++)
		tick_all();
	EXPECT_EQ(log, std::vector<std::string>{"bh"});
	settle();
	EXPECT_EQ(log, (std::vector<std::string>{"bh", "normal"}));
}

TEST_F(rcu_fixture, run_limit_bounds_each_pass)
{
	std::vector<rcu_head> heads(25);
	for (rcu_head &h : heads)
		call_rcu(&h, count_func);
	// One handler pass per tick, every processor quiet, until some run.
	for (int i = 0; i < 20 && !counted; i++)
		for (int cpu = 0; cpu < FAKE_CPUS; cpu++)
			tick(cpu, 1, 1);
	EXPECT_EQ(counted, 10);
	EXPECT_TRUE(softirq_pending[0]) << "the rest wait for another pass";
	run_softirq(0, 1);
	EXPECT_EQ(counted, 20);
	run_softirq(0, 1);
	EXPECT_EQ(counted, 25);
	EXPECT_FALSE(softirq_pending[0]);
	EXPECT_EQ(rcu_cpu_data(0)->queued, 0);
	EXPECT_EQ(rcu_cpu_data(0)->done_tail, &rcu_cpu_data(0)->done_list);
}

TEST_F(rcu_fixture, ten_thousand_and_one_callbacks_all_run_and_lift_the_limit)
{
	// A batch in progress that processors 1 to 3 owe.
	rcu_head first;
	call_rcu(&first, count_func);
	tick(0, 0);
	ASSERT_NE(rcu_control.current_batch, rcu_control.completed_batch);

	std::vector<rcu_head> heads(10000);
	for (rcu_head &h : heads)
		call_rcu(&h, count_func);
	EXPECT_EQ(rcu_cpu_data(0)->queued, 10001);
	EXPECT_EQ(rcu_cpu_data(0)->run_limit, RCU_RUN_ALL);
	EXPECT_TRUE(test_tsk_need_resched(current));
	EXPECT_EQ(resched_sent_to, (std::vector<int>{1, 2, 3}));
	EXPECT_EQ(rcu_control.resched_sent, 1u);

	// One more sends no second round in the same batch.
	rcu_head extra;
	call_rcu(&extra, count_func);
	EXPECT_EQ(resched_sent_to.size(), 3u);

	long low_seen = -1;
	for (int i = 0; i < 1000 && any_work(); i++) {
		tick_all({0, 1, 2, 3});
		if (rcu_cpu_data(0)->run_limit != RCU_RUN_ALL && low_seen < 0)
			low_seen = rcu_cpu_data(0)->queued;
	}
	EXPECT_EQ(counted, 10002);
	EXPECT_EQ(rcu_cpu_data(0)->queued, 0);
	EXPECT_EQ(rcu_cpu_data(0)->run_limit, 10);
	EXPECT_GE(low_seen, 0);
	EXPECT_LE(low_seen, 100);
}

TEST_F(rcu_fixture, callback_queued_by_callback_waits_for_a_later_batch)
{
	probe *second = make("second");
	probe *first = make("first");
	first->requeue = second;
	call_rcu(&first->head, probe_func);
	for (int i = 0; i < 20 && log.empty(); i++)
		tick_all({0, 1, 2, 3});
	s64 batch = rcu_batches_completed();
	EXPECT_EQ(log, std::vector<std::string>{"first"});
	settle();
	EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));
	EXPECT_GT(rcu_batches_completed(), batch);
}

TEST_F(rcu_fixture, synchronize_rcu_waits_for_a_full_grace_period)
{
	s64 before = rcu_batches_completed();
	synchronize_rcu();
	EXPECT_GT(rcu_batches_completed(), before);
	EXPECT_EQ(mutex_depth, 0);
}

TEST_F(rcu_fixture, barrier_waits_for_callbacks_on_every_cpu)
{
	struct row {
		const char *what;
		void (*queue)(struct rcu_head *, void (*)(struct rcu_head *));
		void (*wait_all)(void);
	} rows[] = {
		{"normal", call_rcu, rcu_barrier},
		{"bottom half", call_rcu_bh, rcu_barrier_bh},
		{"sched", call_rcu, rcu_barrier_sched},
	};
	for (const row &r : rows) {
		log.clear();
		for (int cpu = 0; cpu < FAKE_CPUS; cpu++) {
			host_pda.cpunumber = cpu;
			r.queue(&make("cpu" + std::to_string(cpu))->head, probe_func);
		}
		host_pda.cpunumber = 0;
		r.wait_all();
		EXPECT_EQ(log.size(), 4u) << r.what;
	}
}

// The first processor's barrier callback may finish while the call is still
// queueing on the others; the barrier must not end then.
TEST_F(rcu_fixture, barrier_not_ended_by_the_first_processor_before_the_rest_queue)
{
	host_pda.cpunumber = 0;
	call_rcu_bh(&make("cpu0")->head, probe_func);
	between_cross_calls = [](int cpu) {
		// Kernel-mode ticks end bottom-half batches; processor 3 goes
		// first each round, so its barrier callback runs before the
		// older one on processor 0.
		static const int order[] = {3, 0, 1, 2};
		if (cpu == 3)
			for (int i = 0; i < 200 && rcu_bh_cpu_data(3)->queued; i++)
				tick(order[i % 4], 0);
	};
	rcu_barrier_bh();
	between_cross_calls = nullptr;
	EXPECT_EQ(log, std::vector<std::string>{"cpu0"});
}

TEST_F(rcu_fixture, waiters_sleep_once_threads_run_even_on_one_processor)
{
	set_online(1);
	s64 before = rcu_batches_completed();
	synchronize_rcu();
	EXPECT_GT(rcu_batches_completed(), before);
	EXPECT_EQ(waits, 1);
	call_rcu(&make("a")->head, probe_func);
	rcu_barrier();
	EXPECT_EQ(log, std::vector<std::string>{"a"});
	EXPECT_EQ(waits, 2);
	EXPECT_EQ(mutex_taken, 1);
	EXPECT_EQ(mutex_depth, 0);
}

// Before the first threads nobody could wake a sleeper: the boot thread
// passes its own quiescent states and pushes the batches along.
TEST_F(rcu_fixture, boot_thread_drives_its_own_batches)
{
	set_online(1);
	boot_threads_started = 0;
	s64 before = rcu_batches_completed();
	synchronize_rcu();
	EXPECT_GT(rcu_batches_completed(), before);
	call_rcu(&make("a")->head, probe_func);
	call_rcu_bh(&make("b")->head, probe_func);
	rcu_barrier();
	ASSERT_FALSE(log.empty());
	EXPECT_EQ(log[0], "a");
	rcu_barrier_bh();
	EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
	EXPECT_EQ(waits, 0);
	EXPECT_EQ(mutex_taken, 2) << "the barrier's mutex is taken all the same";
	EXPECT_EQ(mutex_depth, 0);
	boot_threads_started = 1;
}

TEST_F(rcu_fixture, synchronize_srcu_polls_only_for_readers_of_the_old_parity)
{
	static struct srcu_struct sp;
	ASSERT_EQ(init_srcu_struct(&sp), 0);
	host_pda.cpunumber = 2;
	int old_idx = srcu_read_lock(&sp);
	host_pda.cpunumber = 0;
	int new_idx = -1;
	on_poll = [&] {
		if (polls == 1) {
			// A reader after the flip takes the other parity and stays.
			host_pda.cpunumber = 1;
			new_idx = srcu_read_lock(&sp);
		} else if (polls == 3) {
			// The old reader ends on another processor than it began.
			host_pda.cpunumber = 3;
			srcu_read_unlock(&sp, old_idx);
		}
		host_pda.cpunumber = 0;
	};
	synchronize_srcu(&sp);
	EXPECT_EQ(polls, 3);
	EXPECT_EQ(waits, 3) << "a normal grace period before the flip, after it and at the end";
	EXPECT_EQ(srcu_batches_completed(&sp), 1);
	EXPECT_NE(new_idx, old_idx);
	host_pda.cpunumber = 1;
	srcu_read_unlock(&sp, new_idx);
	host_pda.cpunumber = 0;
	cleanup_srcu_struct(&sp);
	EXPECT_EQ(sp.reader_counts, nullptr);
}

TEST_F(rcu_fixture, synchronize_srcu_returns_early_only_after_two_whole_flips)
{
	struct row {
		const char *what;
		int flips_meanwhile; // by other callers while this one waits for the mutex
		bool works;
	} rows[] = {
		{"none", 0, true},
		{"one: it may have begun before the call", 1, true},
		{"two: a whole grace period after the call", 2, false},
	};
	for (const row &r : rows) {
		static struct srcu_struct sp;
		ASSERT_EQ(init_srcu_struct(&sp), 0);
		// The others' flips, done while this caller waits for the mutex.
		before_mutex = [&] {
			for (int i = 0; i < r.flips_meanwhile; i++)
				WRITE_ONCE(sp.generation, sp.generation + 1);
		};
		waits = 0;
		synchronize_srcu(&sp);
		EXPECT_EQ(waits != 0, r.works) << r.what;
		EXPECT_EQ(srcu_batches_completed(&sp), r.flips_meanwhile + (r.works ? 1 : 0)) << r.what;
		EXPECT_EQ(mutex_depth, 0) << r.what;
		cleanup_srcu_struct(&sp);
	}
}

TEST_F(rcu_fixture, dead_processor_callbacks_run_on_a_survivor_in_order)
{
	struct row {
		const char *what;
		unsigned long event;
	} rows[] = {
		{"dead", CPU_DEAD},
		{"dead, frozen", CPU_DEAD | CPU_TASKS_FROZEN},
	};
	for (const row &r : rows) {
		log.clear();
		set_online(2);
		EXPECT_EQ(rcu_cpu_notify(nullptr, CPU_UP_PREPARE | (r.event & CPU_TASKS_FROZEN),
					 (void *)1l),
			  NOTIFY_OK);
		// 21 callbacks whose grace period ends while processor 1 runs one
		// handler pass per tick: 10 run, 11 stay done.
		host_pda.cpunumber = 1;
		for (int i = 0; i < 21; i++)
			call_rcu(&make("done" + std::to_string(i))->head, probe_func);
		for (int i = 0; i < 50 && log.empty(); i++) {
			tick(0, 1, 1);
			tick(1, 1, 1);
		}
		ASSERT_EQ(log.size(), 10u) << r.what;
		// One more pass starts a batch for "waiting", which processor 1
		// still owes, and leaves one callback done; "new" comes after.
		host_pda.cpunumber = 1;
		call_rcu(&make("waiting")->head, probe_func);
		tick(1, 0, 1);
		host_pda.cpunumber = 1;
		call_rcu(&make("new")->head, probe_func);
		tick(0, 0);
		ASSERT_EQ(log.size(), 20u) << r.what;
		ASSERT_TRUE(cpu_isset(1, rcu_control.owing_cpus)) << r.what;
		ASSERT_NE(rcu_control.current_batch, rcu_control.completed_batch) << r.what;

		set_online(1);
		host_pda.cpunumber = 0;
		EXPECT_EQ(rcu_cpu_notify(nullptr, r.event, (void *)1l), NOTIFY_OK) << r.what;
		EXPECT_FALSE(cpu_isset(1, rcu_control.owing_cpus)) << r.what;
		EXPECT_EQ(rcu_cpu_data(0)->queued, 3) << r.what;
		EXPECT_EQ(rcu_cpu_data(1)->queued, 0) << r.what;
		EXPECT_EQ(rcu_cpu_data(1)->new_list, nullptr) << r.what;
		for (int i = 0; i < 20 && log.size() < 23; i++)
			tick(0, 1);
		ASSERT_EQ(log.size(), 23u) << r.what;
		EXPECT_EQ(std::vector<std::string>(log.begin() + 20, log.end()),
			  (std::vector<std::string>{"done20", "waiting", "new"}))
			<< r.what;
		EXPECT_FALSE(rcu_has_work(0)) << r.what;
	}
}

TEST_F(rcu_fixture, hotplug_callback_answers_ok_to_every_event)
{
	for (unsigned long event = 1; event <= 9; event++) {
		if (event == CPU_DEAD)
			continue; // moves callbacks; covered above
		for (unsigned long frozen : {0ul, (unsigned long)CPU_TASKS_FROZEN})
			EXPECT_EQ(rcu_cpu_notify(nullptr, event | frozen, (void *)2l), NOTIFY_OK)
				<< event << " " << frozen;
	}
	// Preparing a processor again leaves it collecting for the last batch.
	EXPECT_EQ(rcu_cpu_data(2)->qs_batch, rcu_control.completed_batch);
	EXPECT_EQ(rcu_bh_cpu_data(2)->qs_batch, rcu_bh_control.completed_batch);
	EXPECT_EQ(rcu_cpu_data(2)->run_limit, 10);
	EXPECT_EQ(rcu_cpu_data(2)->cpu, 2);
}

} // namespace
