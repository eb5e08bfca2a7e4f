// Workqueues on the running kernel: the start-up threads, queueing,
// flushing, cancelling, and queues of our own.
#include <quarn/bottom_half.h>
#include <quarn/completion.h>
#include <quarn/cpumask.h>
#include <quarn/err.h>
#include <quarn/jiffies.h>
#include <quarn/kthread.h>
#include <quarn/ktest.h>
#include <quarn/sched.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/workqueue.h>
#include <asm/pda.h>

namespace {

// Processes whose name is exactly name.
int count_tasks_named(const char *name)
{
	struct task_struct *p;
	int n = 0;
	read_lock(&tasklist_lock);
	for_each_process(p) {
		if (!p->exit_state && !strcmp(p->comm, name))
			n++;
	}
	read_unlock(&tasklist_lock);
	return n;
}

struct task_struct *find_task_named(const char *name)
{
	struct task_struct *p, *found = nullptr;
	read_lock(&tasklist_lock);
	for_each_process(p) {
		if (!p->exit_state && !strcmp(p->comm, name))
			found = p;
	}
	read_unlock(&tasklist_lock);
	return found;
}

void start_up_threads_named(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned int policy;
		int static_prio; // for the normal policy; 0: any
		unsigned int rt_priority;
	} threads[] = {
		{"events/0", POLICY_NORMAL, 115, 0},
		{"ksoftirqd/0", POLICY_NORMAL, 0, 0},
		{"migration/0", POLICY_FIFO, 0, 99},
	};
	cpumask_t cpu0 = cpumask_of_cpu(0);
	for (const auto &c : threads) {
		int n = count_tasks_named(c.name);
		if (n != 1) {
			ktest_fail(t, __FILE__, __LINE__, "%d tasks named \"%s\"", n, c.name);
			continue;
		}
		struct task_struct *p = find_task_named(c.name);
		bool prio_ok = c.policy == POLICY_FIFO ? p->rt_priority == c.rt_priority
						       : !c.static_prio || p->static_prio == c.static_prio;
		if (p->policy != c.policy || !prio_ok || !cpus_equal(p->cpus_allowed, cpu0))
			ktest_fail(t, __FILE__, __LINE__, "%s: policy %u, static priority %d, rt priority %u",
				   c.name, p->policy, p->static_prio, p->rt_priority);
	}
}

// One work item and what its runs saw.
struct probe {
	struct work_struct work;
	int runs;
	char comm[16];
	unsigned int sleep_ms; // the function sleeps this long
	int started, finished;
};

void probe_func(struct work_struct *work)
{
	auto *p = container_of(work, probe, work);
	WRITE_ONCE(p->started, 1);
	p->runs++;
	memcpy(p->comm, current->comm, sizeof(p->comm));
	if (p->sleep_ms)
		msleep(p->sleep_ms);
	WRITE_ONCE(p->finished, 1);
}

void queue_twice_runs_once(struct ktest *t)
{
	// Queued from CPU 0, the item runs in CPU 0's worker.
	ktest_pin pin(t, 0);
	static probe p;
	p = {};
	INIT_WORK(&p.work, probe_func);
	KEXPECT_EQ(t, flush_work(&p.work), 0); // never queued
	KEXPECT_EQ(t, queue_work(keventd_wq, &p.work), 1);
	KEXPECT_EQ(t, queue_work(keventd_wq, &p.work), 0);
	KEXPECT(t, work_pending(&p.work));
	flush_workqueue(keventd_wq);
	KEXPECT_EQ(t, p.runs, 1);
	KEXPECT(t, !work_pending(&p.work));
	KEXPECT(t, !strcmp(p.comm, "events/0"));

	// Done with, it can be queued again.
	KEXPECT_EQ(t, schedule_work(&p.work), 1);
	KEXPECT_EQ(t, flush_work(&p.work), 1);
	KEXPECT_EQ(t, p.runs, 2);
}

void flush_waits_for_running_item(struct ktest *t)
{
	static probe p;
	p = {};
	p.sleep_ms = 50;
	INIT_WORK(&p.work, probe_func);
	KEXPECT_EQ(t, schedule_work(&p.work), 1);
	// Let the worker take it and go to sleep inside the function.
	ktest_wait_until([&] { return READ_ONCE(p.started) != 0; });
	KEXPECT(t, READ_ONCE(p.started));
	KEXPECT(t, !work_pending(&p.work));
	KEXPECT(t, !READ_ONCE(p.finished));
	unsigned long j = jiffies;
	flush_scheduled_work();
	KEXPECT(t, READ_ONCE(p.finished));
	KEXPECT(t, jiffies - j >= 20);

	// flush_work of a running item waits too.
	p = {};
	p.sleep_ms = 30;
	INIT_WORK(&p.work, probe_func);
	schedule_work(&p.work);
	ktest_wait_until([&] { return READ_ONCE(p.started) != 0; });
	KEXPECT_EQ(t, flush_work(&p.work), 1);
	KEXPECT(t, READ_ONCE(p.finished));
}

struct delayed_probe {
	struct delayed_work dwork;
	int runs;
	unsigned int sleep_ms;
	int started, finished;
};

void delayed_probe_func(struct work_struct *work)
{
	auto *d = container_of(work, delayed_probe, dwork.work);
	WRITE_ONCE(d->started, 1);
	d->runs++;
	if (d->sleep_ms)
		msleep(d->sleep_ms);
	WRITE_ONCE(d->finished, 1);
}

// flush_work waits for its item only, not for what was queued after it.
void flush_work_stops_at_its_item(struct ktest *t)
{
	static probe first, second;
	first = {};
	second = {};
	first.sleep_ms = 20;
	second.sleep_ms = 100;
	INIT_WORK(&first.work, probe_func);
	INIT_WORK(&second.work, probe_func);
	KEXPECT_EQ(t, schedule_work(&first.work), 1);
	KEXPECT_EQ(t, schedule_work(&second.work), 1);
	KEXPECT_EQ(t, flush_work(&first.work), 1);
	KEXPECT(t, READ_ONCE(first.finished));
	KEXPECT(t, !READ_ONCE(second.finished));
	flush_scheduled_work();
	KEXPECT(t, READ_ONCE(second.finished));
}

// A delayed item whose function is running: nothing pending to take away,
// but the cancel returns only once the function has.
void cancel_delayed_while_running(struct ktest *t)
{
	static delayed_probe d;
	d = {};
	d.sleep_ms = 30;
	INIT_DELAYED_WORK(&d.dwork, delayed_probe_func);
	KEXPECT_EQ(t, schedule_delayed_work(&d.dwork, 1), 1);
	ktest_wait_until([&] { return READ_ONCE(d.started) != 0; });
	KEXPECT(t, READ_ONCE(d.started));
	KEXPECT(t, !READ_ONCE(d.finished));
	KEXPECT_EQ(t, cancel_delayed_work_sync(&d.dwork), 0);
	KEXPECT(t, READ_ONCE(d.finished));
	KEXPECT_EQ(t, d.runs, 1);
	KEXPECT(t, !delayed_work_pending(&d.dwork));
}

void cancel_delayed_before_expiry(struct ktest *t)
{
	static delayed_probe d;
	d = {};
	INIT_DELAYED_WORK(&d.dwork, delayed_probe_func);
	KEXPECT_EQ(t, schedule_delayed_work(&d.dwork, 20), 1);
	KEXPECT_EQ(t, schedule_delayed_work(&d.dwork, 20), 0);
	KEXPECT_EQ(t, cancel_delayed_work_sync(&d.dwork), 1);
	KEXPECT(t, !delayed_work_pending(&d.dwork));
	msleep(50);
	KEXPECT_EQ(t, d.runs, 0);
	KEXPECT_EQ(t, cancel_delayed_work_sync(&d.dwork), 0);

	// Left alone, the same item runs once its delay is over.
	unsigned long j = jiffies;
	KEXPECT_EQ(t, schedule_delayed_work(&d.dwork, 5), 1);
	ktest_wait_until([&] { return READ_ONCE(d.runs) != 0; });
	KEXPECT_EQ(t, d.runs, 1);
	KEXPECT(t, jiffies - j >= 5);
	KEXPECT(t, !delayed_work_pending(&d.dwork));
}

// The timer has fired and put the item on the worker's list, but the
// worker has not run yet: cancelling takes it off the list.
void cancel_delayed_after_expiry(struct ktest *t)
{
	// The spin below keeps events/0 off its CPU only while we share it.
	ktest_pin pin(t, 0);
	static delayed_probe d;
	d = {};
	INIT_DELAYED_WORK(&d.dwork, delayed_probe_func);
	KEXPECT_EQ(t, schedule_delayed_work_on(0, &d.dwork, 1), 1);
	// Without sleeping, so that the worker cannot run. Jiffies advanced by
	// another processor can pass the expiry before this one's tick runs
	// the timer.
	unsigned long j = jiffies;
	while (jiffies - j < 3 || (timer_pending(&d.dwork.timer) && jiffies - j < KTEST_HANG_TICKS))
		cpu_relax();
	KEXPECT(t, !timer_pending(&d.dwork.timer));
	KEXPECT(t, delayed_work_pending(&d.dwork));
	KEXPECT(t, !list_empty(&d.dwork.work.entry));
	KEXPECT_EQ(t, cancel_delayed_work_sync(&d.dwork), 1);
	KEXPECT(t, list_empty(&d.dwork.work.entry));
	flush_scheduled_work();
	KEXPECT_EQ(t, d.runs, 0);

	// The inline cancel only stops a timer that is still pending.
	KEXPECT_EQ(t, schedule_delayed_work(&d.dwork, 10), 1);
	KEXPECT_EQ(t, cancel_delayed_work(&d.dwork), 1);
	KEXPECT(t, !delayed_work_pending(&d.dwork));
	KEXPECT_EQ(t, cancel_delayed_work(&d.dwork), 0);
	msleep(20);
	KEXPECT_EQ(t, d.runs, 0);
}

void cancel_work_sync_of_queued_item(struct ktest *t)
{
	static probe p;
	p = {};
	INIT_WORK(&p.work, probe_func);
	KEXPECT_EQ(t, schedule_work(&p.work), 1);
	KEXPECT_EQ(t, cancel_work_sync(&p.work), 1);
	flush_scheduled_work();
	KEXPECT_EQ(t, p.runs, 0);
	KEXPECT(t, !work_pending(&p.work));

	// A running item is waited for, and nothing was pending to take away.
	p.sleep_ms = 30;
	schedule_work(&p.work);
	ktest_wait_until([&] { return READ_ONCE(p.started) != 0; });
	KEXPECT_EQ(t, cancel_work_sync(&p.work), 0);
	KEXPECT(t, READ_ONCE(p.finished));
}

void own_queues_created_and_destroyed(struct ktest *t)
{
	// A per-CPU queue runs what CPU 0 queued in its worker for CPU 0.
	ktest_pin pin(t, 0);
	static const struct {
		const char *name;
		int singlethread;
		const char *thread;
	} cases[] = {
		{"ktest_wq", 0, "ktest_wq/0"},
		{"ktest_st", 1, "ktest_st"},
	};
	for (const auto &c : cases) {
		struct workqueue_struct *wq = c.singlethread ? create_singlethread_workqueue(c.name)
							     : create_workqueue(c.name);
		KEXPECT(t, wq != nullptr);
		if (!wq)
			continue;
		KEXPECT_EQ(t, count_tasks_named(c.thread), 1);

		static probe items[3];
		for (auto &p : items) {
			p = {};
			INIT_WORK(&p.work, probe_func);
			KEXPECT_EQ(t, queue_work(wq, &p.work), 1);
		}
		flush_workqueue(wq);
		for (auto &p : items) {
			KEXPECT_EQ(t, p.runs, 1);
			if (strcmp(p.comm, c.thread))
				ktest_fail(t, __FILE__, __LINE__, "%s ran in \"%s\"", c.name, p.comm);
		}

		// Destroying runs what is still queued, then stops the worker.
		items[0] = {};
		INIT_WORK(&items[0].work, probe_func);
		KEXPECT_EQ(t, queue_work(wq, &items[0].work), 1);
		destroy_workqueue(wq);
		KEXPECT_EQ(t, items[0].runs, 1);
		// The stopped worker leaves the task list as it finishes exiting.
		static const char *worker;
		worker = c.thread;
		KEXPECT_EQ(t, ktest_settles_at([]() -> long { return count_tasks_named(worker); }, 0), 0);
	}
}

// Queued from a timer, i.e. from interrupt context, it still runs in the
// worker.
struct timer_queue {
	struct wheel_timer timer;
	probe p;
	int queued;
};

void queue_from_timer(unsigned long data)
{
	auto *tq = (timer_queue *)data;
	tq->queued = schedule_work(&tq->p.work);
}

void queue_from_interrupt_context(struct ktest *t)
{
	// The timer fires on CPU 0, whose worker runs the item.
	ktest_pin pin(t, 0);
	static timer_queue tq;
	tq = {};
	INIT_WORK(&tq.p.work, probe_func);
	init_timer(&tq.timer);
	tq.timer.function = queue_from_timer;
	tq.timer.data = (unsigned long)&tq;
	mod_timer(&tq.timer, jiffies + 2);
	ktest_wait_until([&] { return READ_ONCE(tq.p.finished) != 0; });
	KEXPECT_EQ(t, tq.queued, 1);
	KEXPECT_EQ(t, tq.p.runs, 1);
	KEXPECT(t, !strcmp(tq.p.comm, "events/0"));
}

// A work function that returns with bottom halves still disabled is
// reported, and the run goes on with the next item, which repairs it.
void leave_bh_disabled(struct work_struct *work) { local_bh_disable(); }
void repair_bh(struct work_struct *work)
{
	local_bh_enable();
	probe_func(work);
}

void leaked_atomic_reported(struct ktest *t)
{
	// Both items go to the one worker of CPU 0.
	ktest_pin pin(t, 0);
	static struct work_struct leak;
	static probe after;
	INIT_WORK(&leak, leave_bh_disabled);
	after = {};
	INIT_WORK(&after.work, repair_bh);
	ktest_capture_start();
	// Both queued before the worker runs: one pass takes them in order.
	schedule_work(&leak);
	schedule_work(&after.work);
	flush_scheduled_work();
	const char *log = ktest_capture_stop();
	KEXPECT_STR_CONTAINS(t, log, "BUG: workqueue leaked lock or atomic: events/0/0x00000100/");
	KEXPECT_STR_CONTAINS(t, log, "    last function: ");
	KEXPECT_STR_CONTAINS(t, log, "leave_bh_disabled");
	KEXPECT_EQ(t, after.runs, 1);
}

// A work function that flushes its own queue runs the rest of the list
// itself instead of waiting for itself.
struct nested_flush {
	struct work_struct outer;
	probe inner;
	struct workqueue_struct *wq;
	int inner_ran_before_return;
	int was_keventd;
	struct completion returned;
};

void flush_own_queue(struct work_struct *work)
{
	auto *n = container_of(work, nested_flush, outer);
	queue_work(n->wq, &n->inner.work);
	flush_workqueue(n->wq);
	n->inner_ran_before_return = n->inner.runs;
	complete(&n->returned);
}

void flush_from_own_worker_runs_list(struct ktest *t)
{
	static nested_flush n;
	n = {};
	n.wq = create_singlethread_workqueue("ktest_nest");
	KEXPECT(t, n.wq != nullptr);
	if (!n.wq)
		return;
	INIT_WORK(&n.outer, flush_own_queue);
	INIT_WORK(&n.inner.work, probe_func);
	init_completion(&n.returned);
	queue_work(n.wq, &n.outer);
	flush_workqueue(n.wq);
	// The inner run reaches our flush's barrier before the outer item
	// returns; the barrier then waits for that return.
	if (!wait_for_completion_timeout(&n.returned, KTEST_HANG_TICKS)) {
		ktest_fail(t, __FILE__, __LINE__, "the outer item never returned");
		return; // the queue is busy still: leave it
	}
	KEXPECT_EQ(t, n.inner_ran_before_return, 1);
	KEXPECT(t, !strcmp(n.inner.comm, "ktest_nest"));
	destroy_workqueue(n.wq);
}

// The items run on all processors at once.
atomic_t each_cpu_runs;
atomic_t each_cpu_in_keventd;
void count_each_cpu(struct work_struct *work)
{
	atomic_inc(&each_cpu_runs);
	if (current_is_keventd())
		atomic_inc(&each_cpu_in_keventd);
}

struct deferred {
	struct wheel_timer timer;
	struct execute_work ew;
	int immediate_result, deferred_result;
	probe p;
};
deferred dfr;

void record_execute(struct work_struct *work)
{
	dfr.p.runs++;
	memcpy(dfr.p.comm, current->comm, sizeof(dfr.p.comm));
}

void execute_from_timer(unsigned long unused)
{
	dfr.deferred_result = execute_in_process_context(record_execute, &dfr.ew);
}

void events_helpers(struct ktest *t)
{
	// The timer fires on CPU 0, whose worker runs the deferred call.
	ktest_pin pin(t, 0);
	KEXPECT_EQ(t, keventd_up(), 1);
	KEXPECT_EQ(t, current_is_keventd(), 0);
	atomic_set(&each_cpu_runs, 0);
	atomic_set(&each_cpu_in_keventd, 0);
	KEXPECT_EQ(t, schedule_on_each_cpu(count_each_cpu), 0);
	KEXPECT_EQ(t, atomic_read(&each_cpu_runs), num_online_cpus());
	KEXPECT_EQ(t, atomic_read(&each_cpu_in_keventd), num_online_cpus());

	// From process context the function runs at once, in the caller.
	dfr = {};
	KEXPECT_EQ(t, execute_in_process_context(record_execute, &dfr.ew), 0);
	KEXPECT_EQ(t, dfr.p.runs, 1);
	KEXPECT(t, !strcmp(dfr.p.comm, current->comm));

	// From a timer it goes to "events".
	dfr = {};
	dfr.deferred_result = -1;
	init_timer(&dfr.timer);
	dfr.timer.function = execute_from_timer;
	mod_timer(&dfr.timer, jiffies + 1);
	ktest_wait_until([&] { return READ_ONCE(dfr.p.runs) != 0; });
	KEXPECT_EQ(t, dfr.deferred_result, 1);
	KEXPECT_EQ(t, dfr.p.runs, 1);
	KEXPECT(t, !strcmp(dfr.p.comm, "events/0"));
}

// Each level queues the next and flushes its own queue from inside the
// worker; the fourth nested run of the list is reported.
struct deep_flush {
	struct work_struct level[5];
	struct workqueue_struct *wq;
	int ran[5];
};
deep_flush deep;

void flush_deeper(struct work_struct *work)
{
	int i = (int)(work - deep.level);
	WRITE_ONCE(deep.ran[i], 1);
	if (i + 1 < 5) {
		queue_work(deep.wq, &deep.level[i + 1]);
		flush_workqueue(deep.wq);
	}
}

void deep_nested_flush_reported(struct ktest *t)
{
	deep = {};
	deep.wq = create_singlethread_workqueue("ktest_deep");
	KEXPECT(t, deep.wq != nullptr);
	if (!deep.wq)
		return;
	for (auto &w : deep.level)
		INIT_WORK(&w, flush_deeper);
	ktest_capture_start();
	queue_work(deep.wq, &deep.level[0]);
	flush_workqueue(deep.wq);
	// The deeper levels are queued behind our flush's barrier, which an
	// inner run reaches; it still waits for the outermost level to return,
	// and a second flush finds the worker out of them all.
	ktest_wait_until([&] { return READ_ONCE(deep.ran[4]) != 0; });
	flush_workqueue(deep.wq);
	const char *log = ktest_capture_stop();
	for (int r : deep.ran)
		KEXPECT_EQ(t, r, 1);
	KEXPECT_STR_CONTAINS(t, log, "run_workqueue: recursion depth exceeded: 4\n");
	KEXPECT_STR_CONTAINS(t, log, "run_workqueue: recursion depth exceeded: 5\n");
	destroy_workqueue(deep.wq);
}

// An outer item that flushes its own queue from inside, so that its worker
// runs the inner item nested in it, and then holds on. Others who flush or
// cancel the outer item from another processor must wait for its return,
// both while the inner item runs and after the nested run is over.
struct nested_hold {
	struct workqueue_struct *wq;
	struct work_struct outer, inner;
	int inner_hold, outer_hold;
	int inner_running, nested_done, outer_done;
};
nested_hold nh;

void hold_inner(struct work_struct *work)
{
	WRITE_ONCE(nh.inner_running, 1);
	while (READ_ONCE(nh.inner_hold))
		msleep(1);
}

void hold_outer(struct work_struct *work)
{
	queue_work(nh.wq, &nh.inner);
	flush_workqueue(nh.wq);
	WRITE_ONCE(nh.nested_done, 1);
	while (READ_ONCE(nh.outer_hold))
		msleep(1);
	WRITE_ONCE(nh.outer_done, 1);
}

enum nested_op { op_flush_work, op_cancel_work_sync, op_flush_workqueue };

struct nested_waiter {
	enum nested_op op;
	int ret;
	int outer_done_at_return;
	struct completion returned;
};

int wait_for_outer(void *arg)
{
	auto *w = static_cast<nested_waiter *>(arg);
	switch (w->op) {
	case op_flush_work:
		w->ret = flush_work(&nh.outer);
		break;
	case op_cancel_work_sync:
		w->ret = cancel_work_sync(&nh.outer);
		break;
	case op_flush_workqueue:
		flush_workqueue(nh.wq);
		w->ret = 0;
		break;
	}
	w->outer_done_at_return = READ_ONCE(nh.outer_done);
	complete(&w->returned);
	return 0;
}

bool wait_flag(int *flag)
{
	return ktest_wait_until([&] { return READ_ONCE(*flag) != 0; });
}

void waits_for_outer_item_of_nested_run(struct ktest *t)
{
	static const struct {
		const char *what;
		enum nested_op op;
		bool during_inner; // else after the nested run
		int want;
	} rows[] = {
		{"flush_work while the inner item runs", op_flush_work, true, 1},
		{"flush_work after the nested run", op_flush_work, false, 1},
		{"cancel_work_sync while the inner item runs", op_cancel_work_sync, true, 0},
		{"cancel_work_sync after the nested run", op_cancel_work_sync, false, 0},
		{"flush_workqueue while the inner item runs", op_flush_workqueue, true, 0},
		{"flush_workqueue after the nested run", op_flush_workqueue, false, 0},
	};
	// The worker on the last processor, the waiter on the first.
	int cpu, worker_cpu = 0;
	for_each_online_cpu(cpu)
		worker_cpu = cpu;
	for (const auto &r : rows) {
		nh = {};
		nh.wq = create_workqueue("ktest_hold");
		if (!nh.wq) {
			ktest_fail(t, __FILE__, __LINE__, "%s: no queue", r.what);
			return;
		}
		INIT_WORK(&nh.outer, hold_outer);
		INIT_WORK(&nh.inner, hold_inner);
		nh.inner_hold = r.during_inner;
		nh.outer_hold = 1;
		queue_work_on(worker_cpu, nh.wq, &nh.outer);
		if (!wait_flag(r.during_inner ? &nh.inner_running : &nh.nested_done)) {
			ktest_fail(t, __FILE__, __LINE__, "%s: the outer item never got there", r.what);
			return; // the queue is stuck: leave it
		}

		static nested_waiter w;
		w = {};
		w.op = r.op;
		w.ret = -1;
		init_completion(&w.returned);
		struct task_struct *k = kthread_create(wait_for_outer, &w, "ktest_waiter");
		if (IS_ERR(k)) {
			ktest_fail(t, __FILE__, __LINE__, "%s: no waiter: %ld", r.what, PTR_ERR(k));
			return;
		}
		kthread_bind(k, 0);
		wake_up_process(k);
		bool early = wait_for_completion_timeout(&w.returned, HZ / 10);
		// The inner item returns: the outer one still runs.
		if (!early && r.during_inner) {
			WRITE_ONCE(nh.inner_hold, 0);
			if (!wait_flag(&nh.nested_done))
				ktest_fail(t, __FILE__, __LINE__, "%s: the nested run never ended", r.what);
			early = wait_for_completion_timeout(&w.returned, HZ / 10);
		}
		if (early)
			ktest_fail(t, __FILE__, __LINE__, "%s: returned %d while the outer item ran", r.what,
				   w.ret);
		WRITE_ONCE(nh.inner_hold, 0);
		WRITE_ONCE(nh.outer_hold, 0);
		if (!early)
			wait_for_completion(&w.returned);
		else
			flush_workqueue(nh.wq);
		if (!early && (w.ret != r.want || !w.outer_done_at_return))
			ktest_fail(t, __FILE__, __LINE__, "%s: returned %d, outer item done %d", r.what, w.ret,
				   w.outer_done_at_return);
		destroy_workqueue(nh.wq);
	}
}

} // namespace

KTEST_SUITE(workqueue, "workqueue", KTEST_LATE,
	    {"start-up threads are named", start_up_threads_named},
	    {"queueing twice runs once", queue_twice_runs_once},
	    {"flush waits for a running item", flush_waits_for_running_item},
	    {"cancel of a delayed item before expiry", cancel_delayed_before_expiry},
	    {"cancel of a delayed item after expiry", cancel_delayed_after_expiry},
	    {"cancel of a running delayed item waits for it", cancel_delayed_while_running},
	    {"flush_work stops at its item", flush_work_stops_at_its_item},
	    {"cancel_work_sync of a queued item", cancel_work_sync_of_queued_item},
	    {"own queues created and destroyed", own_queues_created_and_destroyed},
	    {"queueing from interrupt context", queue_from_interrupt_context},
	    {"leaked atomic state is reported", leaked_atomic_reported},
	    {"flush from the own worker runs the list", flush_from_own_worker_runs_list},
	    {"waits_for_outer_item_of_nested_run", waits_for_outer_item_of_nested_run},
	    {"helpers of the events queue", events_helpers},
	    {"deeply nested flushes are reported", deep_nested_flush_reported});
