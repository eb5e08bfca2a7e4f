// Workqueues on the running kernel: the start-up threads, queueing,
// flushing, cancelling, and queues of our own.
#include <quarn/completion.h>
#include <quarn/err.h>
#include <quarn/jiffies.h>
#include <quarn/kthread.h>
#include <quarn/ktest.h>
#include <quarn/sched.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/workqueue.h>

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

void start_up_threads_named(struct ktest *t)
{
	static const char *const names[] = {"events/0", "ksoftirqd/0", "migration/0"};
	for (const char *name : names) {
		int n = count_tasks_named(name);
		if (n != 1)
			ktest_fail(t, __FILE__, __LINE__, "%d tasks named \"%s\"", n, name);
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
	for (int i = 0; i < 100 && !READ_ONCE(p.started); i++)
		msleep(1);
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
	for (int i = 0; i < 100 && !READ_ONCE(p.started); i++)
		msleep(1);
	KEXPECT_EQ(t, flush_work(&p.work), 1);
	KEXPECT(t, READ_ONCE(p.finished));
}

struct delayed_probe {
	struct delayed_work dwork;
	int runs;
};

void delayed_probe_func(struct work_struct *work)
{
	container_of(work, delayed_probe, dwork.work)->runs++;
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
	for (int i = 0; i < 100 && !READ_ONCE(d.runs); i++)
		msleep(1);
	KEXPECT_EQ(t, d.runs, 1);
	KEXPECT(t, jiffies - j >= 5);
	KEXPECT(t, !delayed_work_pending(&d.dwork));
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
	for (int i = 0; i < 100 && !READ_ONCE(p.started); i++)
		msleep(1);
	KEXPECT_EQ(t, cancel_work_sync(&p.work), 0);
	KEXPECT(t, READ_ONCE(p.finished));
}

void own_queues_created_and_destroyed(struct ktest *t)
{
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
		KEXPECT_EQ(t, count_tasks_named(c.thread), 0);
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
	static timer_queue tq;
	tq = {};
	INIT_WORK(&tq.p.work, probe_func);
	init_timer(&tq.timer);
	tq.timer.function = queue_from_timer;
	tq.timer.data = (unsigned long)&tq;
	mod_timer(&tq.timer, jiffies + 2);
	for (int i = 0; i < 100 && !READ_ONCE(tq.p.finished); i++)
		msleep(1);
	KEXPECT_EQ(t, tq.queued, 1);
	KEXPECT_EQ(t, tq.p.runs, 1);
	KEXPECT(t, !strcmp(tq.p.comm, "events/0"));
}

} // namespace

KTEST_SUITE(workqueue, "workqueue", KTEST_LATE,
	    {"start-up threads are named", start_up_threads_named},
	    {"queueing twice runs once", queue_twice_runs_once},
	    {"flush waits for a running item", flush_waits_for_running_item},
	    {"cancel of a delayed item before expiry", cancel_delayed_before_expiry},
	    {"cancel_work_sync of a queued item", cancel_work_sync_of_queued_item},
	    {"own queues created and destroyed", own_queues_created_and_destroyed},
	    {"queueing from interrupt context", queue_from_interrupt_context});
