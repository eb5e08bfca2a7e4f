// Workqueues on the host: queueing, flushing, cancelling, the worker's
// reports, thread naming, and the threads that follow processors coming
// up. Workers run only when something waits for them (see the fakes).
#include <gtest/gtest.h>
#include <quarn/workqueue.h>
#include <quarn/hardirq.h>
#include <quarn/gfp.h>
#include "fake_hotplug.h"

// Memory runs out at the n-th allocation from now (0: never).
static int fail_alloc_at;
// Counts fail_alloc_at down and fails the call that brings it to 0, which also turns the failing
// off: with 2, the first call succeeds, the second returns null and the third succeeds again.
// Successes raise host_kmalloc_live, so a test can compare it before and after to find a leak.
extern "C" void *__kmalloc(size_t size, gfp_t flags)
{
	if (fail_alloc_at && --fail_alloc_at == 0)
		return nullptr;
	// A request for 0 bytes becomes 1, because the C library may answer 0 with null, which the
	// caller would take for running out of memory.
	void *p = (flags & __GFP_ZERO) ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
	if (p)
		host_kmalloc_live++;
	return p;
}

// The records below hold C++ members next to the kernel's, so they are not
// standard layout; g++ lays them out in order all the same, as container_of needs.
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace {

// Holds a plain and a delayed item side by side, so one object can be queued either way; both
// share the count, the worker names and the hook.
struct counted {
	struct work_struct work;
	struct delayed_work dwork;
	int runs = 0;
	std::vector<std::string> ran_in; // the worker of each run
	std::function<void(counted *)> also;
};

// The run is counted before the hook is called, so a hook sees 1 in runs on the first run and can
// decide by it whether to queue again.
void count_run(counted *c)
{
	c->runs++;
	c->ran_in.push_back(current->comm);
	if (c->also)
		c->also(c);
}
void count_fn(struct work_struct *w) { count_run(container_of(w, counted, work)); }
// The function gets the work item inside the delayed one, so the step back to the record goes
// through the nested member dwork.work.
void count_delayed_fn(struct work_struct *w) { count_run(container_of(w, counted, dwork.work)); }

class workqueue : public ::testing::Test {
protected:
	struct workqueue_struct *wq = nullptr;
	counted a, b;

	void SetUp() override
	{
		// The workqueue code keeps its own queue and workers in globals, so it is started by the
		// first test only and shared by the later ones.
		static bool started;
		fake::reset(true);
		if (!started) {
			// Processors 0 to 2 are possible and present, but only 0 and 1 are online; 2 stays
			// down so that a test can bring it up.
			cpus_clear(cpu_possible_map);
			for (int i = 0; i < 3; i++)
				cpu_set(i, cpu_possible_map);
			cpu_present_map = cpu_possible_map;
			cpu_online_map = cpumask_of_cpu(0);
			cpu_set(1, cpu_online_map);
			cpu_active_map = cpu_online_map;
			cpu_hotplug_init();
			init_workqueues();
			started = true;
		}
		for (counted *c : {&a, &b}) {
			INIT_WORK(&c->work, count_fn);
			INIT_DELAYED_WORK(&c->dwork, count_delayed_fn);
			// As the wheel's own init_timer leaves it.
			c->dwork.timer.start_site = nullptr;
		}
		// Cleared before the queue is made, or a count left by an earlier test would fail this
		// creation.
		fail_alloc_at = 0;
		wq = create_workqueue("q");
		ASSERT_NE(wq, nullptr);
		// From here on the record holds only what the test itself causes.
		fake::events.clear();
	}
	void TearDown() override
	{
		if (wq)
			destroy_workqueue(wq);
	}
};

TEST_F(workqueue, events_has_one_bound_worker_per_online_cpu)
{
	EXPECT_TRUE(keventd_up());
	for (int cpu : {0, 1}) {
		fake::thread *t = fake::named("events/" + std::to_string(cpu));
		ASSERT_NE(t, nullptr) << cpu;
		EXPECT_EQ(t->bound_cpu, cpu);
		EXPECT_TRUE(t->woken);
		EXPECT_NE(t->task.static_prio, NICE_TO_PRIO(-5)) << "nice is the worker's own first step";
	}
	EXPECT_EQ(fake::named("events/2"), nullptr);
	EXPECT_FALSE(current_is_keventd());
	host_pda.pcurrent = &fake::named("events/0")->task;
	EXPECT_TRUE(current_is_keventd());
	// The current task is still the worker of processor 0; only the processor number changes, and
	// the answer must follow it.
	host_pda.cpunumber = 1;
	EXPECT_FALSE(current_is_keventd()) << "another processor's worker";
}

TEST_F(workqueue, queueing_twice_returns_1_then_0_and_the_item_runs_once)
{
	EXPECT_EQ(queue_work(wq, &a.work), 1);
	EXPECT_EQ(queue_work(wq, &a.work), 0);
	// Being pending belongs to the item, not to a queue or processor, so naming another of either
	// is refused just the same.
	EXPECT_EQ(queue_work_on(1, wq, &a.work), 0) << "another processor named";
	EXPECT_EQ(queue_work(keventd_wq, &a.work), 0) << "another queue named";
	EXPECT_TRUE(work_pending(&a.work));
	flush_workqueue(wq);
	EXPECT_EQ(a.runs, 1);
	EXPECT_EQ(a.ran_in, std::vector<std::string>{"q/0"});
	EXPECT_FALSE(work_pending(&a.work));
	// The worker sets its nice value when it first runs, so it can be seen only now, after a flush
	// has made it run.
	EXPECT_EQ(fake::named("q/0")->task.static_prio, NICE_TO_PRIO(-5));

	EXPECT_EQ(queue_work(wq, &a.work), 1) << "idle again after running";
	flush_workqueue(wq);
	EXPECT_EQ(a.runs, 2);
}

TEST_F(workqueue, flush_workqueue_waits_for_items_on_every_cpu)
{
	EXPECT_EQ(queue_work_on(0, wq, &a.work), 1);
	EXPECT_EQ(queue_work_on(1, wq, &b.work), 1);
	flush_workqueue(wq);
	EXPECT_EQ(a.ran_in, std::vector<std::string>{"q/0"});
	EXPECT_EQ(b.ran_in, std::vector<std::string>{"q/1"});
}

TEST_F(workqueue, a_work_function_may_queue_its_own_item_again)
{
	// Queueing from inside succeeds because the item stops being pending before its function is
	// called. The hook queues after runs 1 and 2 and stops at 3.
	a.also = [this](counted *c) {
		if (c->runs < 3) {
			EXPECT_EQ(queue_work(wq, &c->work), 1);
		}
	};
	queue_work(wq, &a.work);
	flush_workqueue(wq);
	EXPECT_EQ(a.runs, 3);
	EXPECT_FALSE(work_pending(&a.work));
}

TEST_F(workqueue, flush_work_waits_only_for_a_queued_or_running_item)
{
	EXPECT_EQ(flush_work(&a.work), 0) << "never queued";
	queue_work(wq, &a.work);
	EXPECT_EQ(flush_work(&a.work), 1);
	EXPECT_EQ(a.runs, 1);
	EXPECT_EQ(flush_work(&a.work), 0) << "ran already";

	// Running: a flush from inside its own function finds it current.
	int inner = -1;
	a.also = [&](counted *c) {
		// The flush has to come from a task other than the worker, so current is switched for the
		// call and put back before the worker goes on.
		host_pda.pcurrent = &fake::main_task;
		inner = flush_work(&c->work);
		host_pda.pcurrent = &fake::named("q/0")->task;
	};
	queue_work(wq, &a.work);
	flush_workqueue(wq);
	EXPECT_EQ(inner, 1);
}

TEST_F(workqueue, cancel_work_sync_takes_a_queued_item_away)
{
	EXPECT_EQ(cancel_work_sync(&a.work), 0) << "idle";
	EXPECT_FALSE(work_pending(&a.work));

	queue_work(wq, &a.work);
	queue_work(wq, &b.work);
	// No worker has run yet, as nothing has waited, so the item is still on the list and is taken
	// off before its first run.
	EXPECT_EQ(cancel_work_sync(&a.work), 1);
	EXPECT_FALSE(work_pending(&a.work));
	flush_workqueue(wq);
	EXPECT_EQ(a.runs, 0);
	EXPECT_EQ(b.runs, 1) << "the other item is untouched";

	EXPECT_EQ(queue_work(wq, &a.work), 1) << "can be queued again";
	flush_workqueue(wq);
	EXPECT_EQ(a.runs, 1);
}

TEST_F(workqueue, cancel_delayed_work_sync_before_expiry_returns_1_and_it_never_runs)
{
	EXPECT_EQ(queue_delayed_work(wq, &a.dwork, 10), 1);
	EXPECT_TRUE(timer_pending(&a.dwork.timer));
	EXPECT_EQ(a.dwork.timer.expires, jiffies + 10);
	EXPECT_NE(a.dwork.timer.start_site, nullptr) << "statistics name who asked for the delay";
	EXPECT_STREQ(a.dwork.timer.start_comm, "main");
	EXPECT_EQ(a.dwork.timer.start_pid, 1);
	// The item is pending from the moment its timer is armed, not from its expiry, so a second
	// request is refused.
	EXPECT_EQ(queue_delayed_work(wq, &a.dwork, 10), 0);
	EXPECT_EQ(cancel_delayed_work_sync(&a.dwork), 1);
	EXPECT_FALSE(timer_pending(&a.dwork.timer));
	EXPECT_FALSE(delayed_work_pending(&a.dwork));
	flush_workqueue(wq);
	EXPECT_EQ(a.runs, 0);
	EXPECT_EQ(queue_delayed_work(wq, &a.dwork, 5), 1) << "can be queued again";
	EXPECT_EQ(cancel_delayed_work(&a.dwork), 1);
	EXPECT_FALSE(delayed_work_pending(&a.dwork));
}

TEST_F(workqueue, delay_0_queues_at_once_without_a_timer)
{
	EXPECT_EQ(queue_delayed_work(wq, &a.dwork, 0), 1);
	EXPECT_FALSE(timer_pending(&a.dwork.timer));
	// An idle timer could also have been armed and removed; the empty record shows that none was
	// armed at all.
	EXPECT_TRUE(fake::events.empty());
	flush_workqueue(wq);
	EXPECT_EQ(a.runs, 1);
}

TEST_F(workqueue, a_delayed_item_runs_on_the_cpu_whose_wheel_fired)
{
	EXPECT_EQ(queue_delayed_work(wq, &a.dwork, 3), 1);
	EXPECT_EQ(queue_delayed_work_on(1, wq, &b.dwork, 3), 1);
	// Only a delayed item with a named processor arms its timer there; the other uses the plain
	// call.
	EXPECT_EQ(fake::events, (std::vector<std::string>{"timer", "timer on 1"}));

	// The wheels fire: a's on processor 1, b's on processor 1 as asked.
	host_pda.cpunumber = 1;
	for (counted *c : {&a, &b}) {
		// The wheel detaches a timer before it calls the handler, so the same is done by hand
		// here. a was armed on processor 0 but its handler runs on 1, and that decides the worker.
		del_timer(&c->dwork.timer);
		c->dwork.timer.function(c->dwork.timer.data);
	}
	host_pda.cpunumber = 0;
	flush_workqueue(wq);
	EXPECT_EQ(a.ran_in, std::vector<std::string>{"q/1"});
	EXPECT_EQ(b.ran_in, std::vector<std::string>{"q/1"});
}

TEST_F(workqueue, thread_names_single_is_the_name_per_cpu_adds_the_cpu)
{
	struct workqueue_struct *single = create_singlethread_workqueue("one_worker");
	ASSERT_NE(single, nullptr);
	fake::thread *t = fake::named("one_worker");
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(t->bound_cpu, -1);
	EXPECT_TRUE(t->woken);
	// Processor 1 is named, yet a single-threaded queue has one worker for everything, so the item
	// must land there.
	queue_work_on(1, single, &a.work);
	flush_workqueue(single);
	EXPECT_EQ(a.ran_in, std::vector<std::string>{"one_worker"});
	destroy_workqueue(single);
	EXPECT_TRUE(t->stopped);

	EXPECT_NE(fake::named("q/0"), nullptr);
	EXPECT_NE(fake::named("q/1"), nullptr);
	EXPECT_EQ(fake::named("q/2"), nullptr) << "processor 2 is offline";
}

TEST_F(workqueue, a_failed_thread_creation_returns_none_and_leaks_nothing)
{
	long live = host_kmalloc_live;
	// The worker of processor 0 is made before this one fails, so the creation has something to
	// undo: it must stop that thread and free the queue.
	fake::fail_thread = "broken/1";
	EXPECT_EQ(create_workqueue("broken"), nullptr);
	EXPECT_EQ(host_kmalloc_live, live);
	fake::thread *t = fake::named("broken/0");
	ASSERT_NE(t, nullptr);
	EXPECT_TRUE(t->stopped);

	fake::fail_thread = "lonely";
	EXPECT_EQ(create_singlethread_workqueue("lonely"), nullptr);
	EXPECT_EQ(host_kmalloc_live, live);
}

TEST_F(workqueue, destroy_runs_what_is_queued_stops_the_threads_and_frees)
{
	long live = host_kmalloc_live;
	struct workqueue_struct *other = create_workqueue("other");
	ASSERT_NE(other, nullptr);
	queue_work_on(1, other, &a.work);
	// Nothing flushes before this, so the run counted below can only come from the destruction
	// itself.
	destroy_workqueue(other);
	EXPECT_EQ(a.runs, 1);
	EXPECT_TRUE(fake::named("other/0")->stopped);
	EXPECT_TRUE(fake::named("other/1")->stopped);
	EXPECT_EQ(host_kmalloc_live, live);
}

TEST_F(workqueue, bringing_up_a_cpu_whose_thread_fails_leaves_no_thread_there)
{
	// Gives the walk a queue that succeeds before the one that fails, so there is a thread to take
	// back.
	struct workqueue_struct *second = create_workqueue("second");
	ASSERT_NE(second, nullptr);
	// Newest first: second, q, events. The walk fails at the second.
	fake::fail_thread = "q/2";
	EXPECT_EQ(workqueue_cpu_callback(nullptr, CPU_UP_PREPARE, (void *)2ul), NOTIFY_BAD);
	EXPECT_EQ(host_log, "<3>workqueue [q] for 2 failed\n");
	EXPECT_EQ(fake::named("q/2"), nullptr);
	EXPECT_EQ(fake::named("events/2"), nullptr) << "the walk stops at the failure";
	fake::thread *first = fake::named("second/2");
	ASSERT_NE(first, nullptr);
	EXPECT_TRUE(first->woken) << "woken unbound so that it can take its stop";
	EXPECT_EQ(first->bound_cpu, -1);
	EXPECT_TRUE(first->stopped);
	// The processor is no longer populated: flushing does not look there.
	queue_work_on(2, second, &a.work);
	flush_workqueue(second);
	EXPECT_EQ(a.runs, 0);
	// The item was left on the list of processor 2, where no worker took it. Removing it clears
	// its pending mark, without which the later queueing on processor 2 would be refused.
	EXPECT_EQ(cancel_work_sync(&a.work), 1);

	fake::fail_thread.clear();
	// The frozen flag is added to the action and must not change how it is handled. This step only
	// creates the threads; CPU_ONLINE then binds and wakes them.
	EXPECT_EQ(workqueue_cpu_callback(nullptr, CPU_UP_PREPARE | CPU_TASKS_FROZEN, (void *)2ul), NOTIFY_OK);
	EXPECT_EQ(workqueue_cpu_callback(nullptr, CPU_ONLINE, (void *)2ul), NOTIFY_OK);
	for (const char *name : {"q/2", "second/2", "events/2"}) {
		fake::thread *t = fake::named(name);
		ASSERT_NE(t, nullptr) << name;
		EXPECT_EQ(t->bound_cpu, 2) << name;
		EXPECT_TRUE(t->woken) << name;
		EXPECT_FALSE(t->stopped) << name;
	}
	// Items on the processor run before its workers go at CPU_POST_DEAD.
	queue_work_on(2, second, &a.work);
	EXPECT_EQ(workqueue_cpu_callback(nullptr, CPU_POST_DEAD, (void *)2ul), NOTIFY_OK);
	EXPECT_EQ(a.ran_in, std::vector<std::string>{"second/2"});
	for (const char *name : {"q/2", "second/2", "events/2"})
		EXPECT_TRUE(fake::named(name)->stopped) << name;
	// TearDown destroys only wq, so this queue has to go here.
	destroy_workqueue(second);
}

TEST_F(workqueue, a_work_function_that_leaks_a_lock_is_reported_and_the_run_goes_on)
{
	a.also = [](counted *) { fake::preempt++; };
	queue_work(wq, &a.work);
	queue_work(wq, &b.work);
	flush_workqueue(wq);
	// The leak is still in the shared count and has to be cleared before anything that checks for
	// atomic context.
	fake::preempt = 0;
	EXPECT_EQ(b.runs, 1);
	char want[128];
	__builtin_snprintf(want, sizeof(want), "<3>BUG: workqueue leaked lock or atomic: q/0/0x00000001/%d\n<3>    last function: ",
			   fake::named("q/0")->task.pid);
	// A search limited to position 0 matches only at the very start. The function's name comes
	// after that and is not compared.
	EXPECT_EQ(host_log.rfind(want, 0), 0u) << host_log;
	EXPECT_NE(host_log.find("[stack]"), std::string::npos);
}

TEST_F(workqueue, nested_flushes_from_the_worker_past_depth_3_are_reported)
{
	counted chain[4];
	for (int i = 0; i < 4; i++) {
		INIT_WORK(&chain[i].work, count_fn);
		// Each item queues the next and flushes from within the worker, which then has to run it
		// itself, one level deeper. Item 0 runs at depth 1 and item 3 at depth 4, the only one
		// past 3, so the log must hold exactly one report.
		chain[i].also = [&, i](counted *) {
			if (i + 1 < 4) {
				queue_work(wq, &chain[i + 1].work);
				flush_workqueue(wq);
			}
		};
	}
	queue_work(wq, &chain[0].work);
	flush_workqueue(wq);
	for (counted &c : chain)
		EXPECT_EQ(c.runs, 1);
	EXPECT_EQ(host_log, "run_workqueue: recursion depth exceeded: 4\n[stack]\n");
}

TEST_F(workqueue, execute_in_process_context_runs_at_once_unless_in_interrupt)
{
	struct execute_work ew;
	static int ran;
	ran = 0;
	auto fn = [](struct work_struct *) { ran++; };
	EXPECT_EQ(execute_in_process_context(fn, &ew), 0);
	EXPECT_EQ(ran, 1);

	// A hardirq count in the preemption count is what makes the code believe it is in an
	// interrupt.
	fake::preempt = HARDIRQ_OFFSET;
	EXPECT_EQ(execute_in_process_context(fn, &ew), 1);
	// Back to process context before the flush, which may sleep. ew must stay alive until then, as
	// the queued item lives inside it.
	fake::preempt = 0;
	EXPECT_EQ(ran, 1);
	flush_scheduled_work();
	EXPECT_EQ(ran, 2);
}

TEST_F(workqueue, schedule_on_each_cpu_runs_in_every_online_events_worker)
{
	static std::vector<std::string> where;
	where.clear();
	long live = host_kmalloc_live;
	EXPECT_EQ(schedule_on_each_cpu([](struct work_struct *) { where.push_back(current->comm); }), 0);
	EXPECT_EQ(where, (std::vector<std::string>{"events/0", "events/1"}));
	EXPECT_EQ(host_kmalloc_live, live);
}

TEST_F(workqueue, cancelling_a_running_item_waits_and_takes_only_a_new_instance_away)
{
	static const struct {
		bool delayed;
		bool requeue; // queued again from its own function, before the cancel
		int want;
	} cases[] = {
		{false, false, 0},
		{false, true, 1},
		{true, false, 0},
		{true, true, 1}, // its timer still pending
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "delayed " << c.delayed << " requeue " << c.requeue);
		a.runs = 0;
		int got = -1;
		bool pending_after = true;
		a.also = [&](counted *self) {
			// A second run would mean the cancel had failed; the hook then does nothing, so the
			// run count below shows it.
			if (self->runs > 1)
				return;
			if (c.requeue) {
				// After this the new instance is either on the worker's list or still waiting for
				// its timer, and the cancel must find it in both places.
				EXPECT_EQ(c.delayed ? queue_delayed_work(wq, &self->dwork, 5) : queue_work(wq, &self->work), 1);
			}
			// Another task cancels while the function runs.
			host_pda.pcurrent = &fake::main_task;
			got = c.delayed ? cancel_delayed_work_sync(&self->dwork) : cancel_work_sync(&self->work);
			pending_after = c.delayed ? delayed_work_pending(&self->dwork) : work_pending(&self->work);
			host_pda.pcurrent = &fake::named("q/0")->task;
		};
		// A delay of 0 queues the delayed item at once, so its function runs in the flush without
		// any timer having to fire.
		EXPECT_EQ(c.delayed ? queue_delayed_work(wq, &a.dwork, 0) : queue_work(wq, &a.work), 1);
		flush_workqueue(wq);
		EXPECT_EQ(got, c.want);
		EXPECT_FALSE(pending_after);
		EXPECT_FALSE(timer_pending(&a.dwork.timer));
		EXPECT_EQ(a.runs, 1) << "the new instance never runs";
	}
}

TEST_F(workqueue, out_of_memory_fails_cleanly)
{
	static const struct {
		int singlethread;
		int fail_at; // 1: the workqueue, 2: its per-processor parts
	} cases[] = {{0, 1}, {0, 2}, {1, 1}, {1, 2}};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "single " << c.singlethread << " allocation " << c.fail_at);
		long live = host_kmalloc_live;
		// No thread may be started before the memory is there, so the number of threads must not
		// change either.
		size_t threads = fake::threads.size();
		fail_alloc_at = c.fail_at;
		EXPECT_EQ(__create_workqueue_key("nomem", c.singlethread, 0, nullptr, nullptr), nullptr);
		EXPECT_EQ(host_kmalloc_live, live);
		EXPECT_EQ(fake::threads.size(), threads);
	}
	// A processor coming up finds no trace of them.
	EXPECT_EQ(workqueue_cpu_callback(nullptr, CPU_UP_PREPARE, (void *)2ul), NOTIFY_OK);
	// The walk for a new processor visits the queues on the kernel's list. One left there after
	// its creation failed would have got a worker of this name.
	EXPECT_EQ(fake::named("nomem/2"), nullptr);
	// Takes back the threads just made for processor 2, so that later tests find it down.
	EXPECT_EQ(workqueue_cpu_callback(nullptr, CPU_UP_CANCELED, (void *)2ul), NOTIFY_OK);

	static int ran;
	ran = 0;
	long live = host_kmalloc_live;
	fail_alloc_at = 1;
	EXPECT_EQ(schedule_on_each_cpu([](struct work_struct *) { ran++; }), -ENOMEM);
	// If an item had been queued before the failure, this flush would run it and ran would no
	// longer be 0.
	flush_scheduled_work();
	EXPECT_EQ(ran, 0);
	EXPECT_EQ(host_kmalloc_live, live);
}

} // namespace
