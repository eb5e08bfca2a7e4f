// Migration on the host with four possible run queues of a stand-in
// scheduler core that records which queue holds each task: affinity
// changes that move a task through its processor's migration thread or at
// once, their refusals, and the scheduler's side of a processor's death
// (tasks moved away, counters folded, the idle task put back).
#include "../sched_rq.h"
#include <quarn/bug.h>
#include <quarn/completion.h>
#include <quarn/cpu.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/kthread.h>
#include <quarn/notifier.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>
#include "host_shims.h"

extern "C" int set_cpus_allowed_ptr(struct task_struct *p, const cpumask_t *new_mask);
extern "C" int migration_init(void);

namespace {

struct fake_task {
	struct task_struct t{};
	struct thread_info ti{};
	int (*fn)(void *) = nullptr;
	void *data = nullptr;
	bool woken = false, stop = false, turn_over = false;
	int runs = 0;
};

// Held by pointer so that task addresses stay put while the vector grows. SetUp clears it, which
// frees every task of the preceding test.
std::vector<std::unique_ptr<fake_task>> owned;
struct notifier_block *sched_notifier;

// Valid only for tasks made by new_task(): for any other task_struct, init_task included, the
// computed address has no fake_task around it.
fake_task *of(struct task_struct *t) { return container_of(t, fake_task, t); }

struct task_struct *new_task(const char *name)
{
	owned.push_back(std::make_unique<fake_task>());
	struct task_struct *p = &owned.back()->t;
	p->stack = &owned.back()->ti;
	// The structure starts zeroed, so leaving the last byte alone keeps a cut-off name terminated.
	__builtin_strncpy(p->comm, name, TASK_COMM_LEN - 1);
	// The size already counts the new entry, so the first task after a clear gets 101 and the
	// fifth, SetUp's caller, gets 105.
	p->pid = (int)owned.size() + 100;
	p->policy = POLICY_NORMAL;
	p->static_prio = NICE_TO_PRIO(0);
	p->prio = p->normal_prio = NICE_0_PRIO;
	p->sched_class = &fair_sched_class;
	// Linked to itself only: a task is not found through the task list until in_task_list() adds
	// it.
	INIT_LIST_HEAD(&p->tasks);
	cpus_setall(p->cpus_allowed);
	p->rt.nr_cpus_allowed = NR_CPUS;
	atomic_set(&p->usage, 1);
	return p;
}

// A thread runs, as a non-preemptive scheduler would let it, until it
// calls schedule().
void run(fake_task *t)
{
	struct task_struct *prev = host_pda.pcurrent;
	host_pda.pcurrent = &t->t;
	unsigned int cpu = host_pda.cpunumber;
	// The thread must find itself on the processor it is assigned to, whichever one the caller was
	// running on. Both saved values are put back afterwards, so runs can nest.
	host_pda.cpunumber = (unsigned int)task_cpu(&t->t);
	// Left over from the last turn, this would make kthread_should_stop() true before the thread
	// had done any work.
	t->turn_over = false;
	t->runs++;
	t->fn(t->data);
	host_pda.cpunumber = cpu;
	host_pda.pcurrent = prev;
}

} // namespace

irq_rwlock_t tasklist_lock = __IRQ_RW_LOCK_UNLOCKED(tasklist_lock);

namespace {
struct rq rqs[4];
std::vector<struct task_struct *> queued[4]; // in queueing order
int preempt_checks[4];
// What note() formatted, in call order, so a test can compare the exact sequence of class hooks.
std::vector<std::string> class_calls;

int rq_cpu(struct rq *rq) { return (int)(rq - rqs); }
void note(const char *what, struct task_struct *p, const cpumask_t *mask)
{
	char buf[64];
	snprintf(buf, sizeof(buf), "%s %s %lx", what, p->comm, mask->bits[0]);
	class_calls.push_back(buf);
}
// The real-time class counts the queued tasks that may move elsewhere.
void rt_set_cpus_allowed(struct task_struct *p, const cpumask_t *mask)
{
	note("rt allowed", p, mask);
	int weight = cpus_weight(*mask);
	// A queued task already has its share in nr_migratory, so only the difference is added: from 1
	// processor to 4 gives 1 - 0 = +1, from 4 to 1 gives -1, from 4 to 2 gives 0. This has to come
	// before the new weight overwrites nr_cpus_allowed.
	if (p->se.on_rq)
		task_rq(p)->rt.nr_migratory += (weight > 1) - (p->rt.nr_cpus_allowed > 1);
	p->cpus_allowed = *mask;
	p->rt.nr_cpus_allowed = weight;
}
void put_prev(struct rq *rq, struct task_struct *p) {}
} // namespace

extern "C" {
// The classes are chained through .next from real-time to fair to idle. They are defined in
// reverse order because each one takes the address of the next.
const struct sched_class idle_sched_class = {.put_prev = put_prev};
const struct sched_class fair_sched_class = {.next = &idle_sched_class, .put_prev = put_prev};
const struct sched_class rt_sched_class = {
	.next = &fair_sched_class, .put_prev = put_prev, .set_cpus_allowed = rt_set_cpus_allowed};

struct rq *cpu_rq(int cpu) { return &rqs[cpu]; }
struct rq *task_rq(struct task_struct *p) { return cpu_rq(task_cpu(p)); }
void update_rq_clock(struct rq *rq) {}
// Interrupts go off before the lock is taken, and task_rq_unlock() undoes both in the opposite
// order. The task's processor is not read again after locking, because threads here run only when
// called and none can move the task in between.
struct rq *task_rq_lock(struct task_struct *p, unsigned long *flags)
{
	local_irq_save(*flags);
	spin_lock(&task_rq(p)->lock);
	return task_rq(p);
}
void task_rq_unlock(struct rq *rq, unsigned long *flags)
{
	spin_unlock(&rq->lock);
	local_irq_restore(*flags);
}
// Expects interrupts to be off already, as it does not disable them itself. When both arguments
// are the same queue the lock is taken once, since a spin lock cannot be taken again by its
// holder.
void double_rq_lock(struct rq *rq1, struct rq *rq2)
{
	BUG_ON(!irqs_disabled());
	spin_lock(&rq1->lock);
	if (rq1 != rq2)
		spin_lock(&rq2->lock);
}
void double_rq_unlock(struct rq *rq1, struct rq *rq2)
{
	spin_unlock(&rq1->lock);
	if (rq1 != rq2)
		spin_unlock(&rq2->lock);
}
int task_is_current(struct task_struct *p) { return task_rq(p)->curr == p; }
void set_task_cpu(struct task_struct *p, int cpu) { __set_task_cpu(p, cpu); }
void activate_task(struct rq *rq, struct task_struct *p, int wakeup)
{
	// The task's processor must be set before it is queued, the queue's lock must be held, and a
	// task may not be queued twice. Callers therefore go through set_task_cpu() first, as
	// enqueue() does.
	BUG_ON(!spin_is_locked(&rq->lock) || p->se.on_rq || task_rq(p) != rq);
	queued[rq_cpu(rq)].push_back(p);
	p->se.on_rq = 1;
	rq->nr_running++;
	if (p->sched_class == &rt_sched_class && p->rt.nr_cpus_allowed > 1)
		rq->rt.nr_migratory++;
}
void deactivate_task(struct rq *rq, struct task_struct *p, int sleep)
{
	// The mirror of activate_task(): a move has to dequeue while the task still names its old
	// processor. The on_rq check also guards the erase below, which needs find() to succeed.
	BUG_ON(!spin_is_locked(&rq->lock) || !p->se.on_rq || task_rq(p) != rq);
	auto &q = queued[rq_cpu(rq)];
	q.erase(std::find(q.begin(), q.end(), p));
	p->se.on_rq = 0;
	rq->nr_running--;
	// Tests the same condition as activate_task(), so the count balances only if a mask change
	// made while queued adjusts it too, which rt_set_cpus_allowed() does.
	if (p->sched_class == &rt_sched_class && p->rt.nr_cpus_allowed > 1)
		rq->rt.nr_migratory--;
}
void check_preempt_curr(struct rq *rq, struct task_struct *p) { preempt_checks[rq_cpu(rq)]++; }
void __setscheduler(struct rq *rq, struct task_struct *p, int policy, int prio)
{
	// Switching class on a queued task would upset nr_migratory, which is added and removed
	// according to the class at that moment.
	BUG_ON(p->se.on_rq);
	p->policy = (unsigned int)policy;
	p->rt_priority = (unsigned int)prio;
	p->sched_class = policy == POLICY_FIFO || policy == POLICY_RR ? &rt_sched_class : &fair_sched_class;
}
void __put_task_struct(struct task_struct *t) {}
int printk_ratelimit(void) { return 1; }

// What the switch code picks, the fair class first when it holds all.
struct task_struct *pick_next_task(struct rq *rq, struct task_struct *prev)
{
	// Only looks at the longest-queued task and leaves it in place, so a caller that empties the
	// queue must dequeue each task itself. An empty queue gives null.
	auto &q = queued[rq_cpu(rq)];
	return q.empty() ? nullptr : q.front();
}

struct task_struct *kthread_create(int (*threadfn)(void *data), void *data, const char *namefmt, ...)
{
	char name[TASK_COMM_LEN];
	va_list ap;
	va_start(ap, namefmt);
	__builtin_vsnprintf(name, sizeof(name), namefmt, ap);
	va_end(ap);
	struct task_struct *p = new_task(name);
	// The new thread does not run yet: wait_for_completion() and kthread_stop() pass over threads
	// that were never woken.
	p->state = TASK_UNINTERRUPTIBLE;
	of(p)->fn = threadfn;
	of(p)->data = data;
	return p;
}
// Writes the mask and its weight directly, without the class hook, so the thread should not be
// queued at this point.
void kthread_bind(struct task_struct *k, unsigned int cpu)
{
	set_task_cpu(k, (int)cpu);
	k->cpus_allowed = cpumask_of_cpu((int)cpu);
	k->rt.nr_cpus_allowed = 1;
	k->flags |= TASK_CPU_BOUND;
}
// Also true once the thread has called schedule(), so that a thread function looping on this test
// returns to run() instead of spinning forever. The next run() clears turn_over and the thread can
// take another turn.
int kthread_should_stop(void) { return of(current)->stop || of(current)->turn_over; }
int kthread_stop(struct task_struct *k)
{
	fake_task *t = of(k);
	// Set before the run below so that the thread function sees the request. A thread that was
	// never woken is marked but its function is not entered.
	t->stop = true;
	if (t->woken)
		run(t);
	return 0;
}
// Returns at once without switching tasks; the caller goes on until it next tests
// kthread_should_stop().
void schedule(void) { of(current)->turn_over = true; }
// Only marks the thread as runnable; its function is entered later, from wait_for_completion() or
// kthread_stop().
int wake_up_process(struct task_struct *p)
{
	of(p)->woken = true;
	return 1;
}
void init_waitqueue_head(struct wait_queue_head *q) {}
void complete(struct completion *x) { x->done++; }
// What the waiter waits for happens while the woken threads run.
void wait_for_completion(struct completion *x)
{
	// A completion that is already done runs no thread. Otherwise each round gives every woken
	// thread one turn, and a wait still open after four rounds fails the test and returns rather
	// than hanging.
	for (int round = 0; !x->done; round++) {
		ASSERT_LT(round, 4) << "nobody completes the wait";
		// An index stays usable if a thread function creates tasks and the vector reallocates.
		for (size_t i = 0; i < owned.size(); i++)
			if (owned[i]->fn && owned[i]->woken)
				run(owned[i].get());
	}
	// Uses up one complete(), so the same completion can be waited for again.
	x->done--;
}
int register_cpu_notifier(struct notifier_block *nb)
{
	sched_notifier = nb;
	return 0;
}
} // extern "C"

namespace {

// Each test starts with four possible processors, of which 0 and 1 are online and active and 2 and
// 3 are not. Every run queue is empty with its idle task current, and the test itself runs as
// "caller" on processor 0.
class migration : public ::testing::Test {
protected:
	struct task_struct *idle[4];
	struct task_struct *me;

	void SetUp() override
	{
		owned.clear();
		host_log.clear();
		// The list head outlives the tests, so it is reset here to drop links to the tasks just
		// freed.
		INIT_LIST_HEAD(&init_task.tasks);
		cpus_clear(cpu_possible_map);
		for (int i = 0; i < 4; i++)
			cpu_set(i, cpu_possible_map);
		cpu_online_map = cpu_active_map = cpumask_of_cpu(0);
		cpu_set(1, cpu_online_map);
		cpu_set(1, cpu_active_map);
		class_calls.clear();
		for (int i = 0; i < 4; i++) {
			struct rq *rq = cpu_rq(i);
			*rq = {};
			spin_lock_init(&rq->lock);
			// A zeroed list head is not an empty list, so this must follow the clearing of the
			// queue.
			INIT_LIST_HEAD(&rq->migration_queue);
			rq->cpu = i;
			queued[i].clear();
			preempt_checks[i] = 0;
			idle[i] = new_task("idle");
			idle[i]->sched_class = &idle_sched_class;
			idle[i]->prio = idle[i]->normal_prio = IDLE_PRIO;
			__set_task_cpu(idle[i], i);
			rq->curr = rq->idle = idle[i];
		}
		me = new_task("caller");
		host_pda.pcurrent = me;
		host_pda.cpunumber = 0;

		// Registers the notifier that notify() calls. The events for processor 1 are then sent by
		// hand, as a bring-up would send them.
		ASSERT_EQ(migration_init(), 0);
		ASSERT_NE(sched_notifier, nullptr);
		EXPECT_EQ(notify(CPU_UP_PREPARE, 1), NOTIFY_OK);
		EXPECT_EQ(notify(CPU_ONLINE, 1), NOTIFY_OK);
	}
	// The current task belongs to the test and is freed by the next SetUp, so current goes back to
	// a task that lasts.
	void TearDown() override { host_pda.pcurrent = &init_task; }

	int notify(unsigned long event, int cpu)
	{
		// The processor number travels inside the pointer argument, as the notifier interface
		// expects.
		return sched_notifier->notifier_call(sched_notifier, event, (void *)(long)cpu);
	}
	void enqueue(struct task_struct *p, int cpu)
	{
		set_task_cpu(p, cpu);
		struct rq *rq = cpu_rq(cpu);
		unsigned long flags;
		spin_lock_irqsave(&rq->lock, flags);
		activate_task(rq, p, 0);
		spin_unlock_irqrestore(&rq->lock, flags);
	}
	void in_task_list(struct task_struct *p) { list_add_tail(&p->tasks, &init_task.tasks); }
	static cpumask_t only(int cpu) { return cpumask_of_cpu(cpu); }
};

TEST_F(migration, threads_are_named_bound_and_at_the_top_real_time_priority)
{
	for (int cpu = 0; cpu < 2; cpu++) {
		struct task_struct *t = cpu_rq(cpu)->migration_thread;
		ASSERT_NE(t, nullptr);
		EXPECT_STREQ(t->comm, ("migration/" + std::to_string(cpu)).c_str());
		EXPECT_EQ(task_cpu(t), cpu);
		EXPECT_TRUE(cpus_equal(t->cpus_allowed, only(cpu)));
		EXPECT_EQ(t->policy, (unsigned int)POLICY_FIFO);
		EXPECT_EQ(t->rt_priority, 99u);
		EXPECT_TRUE(of(t)->woken);
	}
}

TEST_F(migration, a_queued_task_outside_its_new_mask_is_moved_by_its_processors_thread)
{
	struct task_struct *p = new_task("worker");
	enqueue(p, 0);
	cpumask_t one = only(1);

	// The call returns only after the move: its wait is what gives the migration thread a turn,
	// hence exactly one run of processor 0's thread.
	EXPECT_EQ(set_cpus_allowed_ptr(p, &one), 0);
	EXPECT_EQ(of(cpu_rq(0)->migration_thread)->runs, 1);
	EXPECT_EQ(task_cpu(p), 1);
	EXPECT_TRUE(p->se.on_rq);
	EXPECT_EQ(cpu_rq(0)->nr_running, 0u);
	EXPECT_TRUE(queued[0].empty());
	EXPECT_EQ(cpu_rq(1)->nr_running, 1u);
	EXPECT_EQ(queued[1], std::vector<struct task_struct *>{p});
	// The arriving task has to be checked against what runs on its new processor.
	EXPECT_EQ(preempt_checks[1], 1);
	EXPECT_TRUE(list_empty(&cpu_rq(0)->migration_queue));
	EXPECT_TRUE(cpus_equal(p->cpus_allowed, one));
	EXPECT_EQ(p->rt.nr_cpus_allowed, 1);
}

TEST_F(migration, a_sleeping_task_moves_at_once_and_one_inside_its_mask_stays)
{
	struct task_struct *sleeper = new_task("sleeper");
	set_task_cpu(sleeper, 0);
	cpumask_t one = only(1);
	EXPECT_EQ(set_cpus_allowed_ptr(sleeper, &one), 0);
	EXPECT_EQ(task_cpu(sleeper), 1);
	// Moving a sleeper changes its processor number but must not queue it.
	EXPECT_FALSE(sleeper->se.on_rq);

	struct task_struct *stayer = new_task("stayer");
	enqueue(stayer, 1);
	// The mask becomes {0, 1}, which still holds the task's processor 1, so there is nothing to
	// move.
	cpumask_t both = only(0);
	cpu_set(1, both);
	EXPECT_EQ(set_cpus_allowed_ptr(stayer, &both), 0);
	EXPECT_EQ(task_cpu(stayer), 1);
	EXPECT_EQ(cpu_rq(1)->nr_running, 1u);
	EXPECT_TRUE(cpus_equal(stayer->cpus_allowed, both));

	// Neither needed the migration threads.
	EXPECT_EQ(of(cpu_rq(0)->migration_thread)->runs, 0);
	EXPECT_EQ(of(cpu_rq(1)->migration_thread)->runs, 0);
}

TEST_F(migration, refused_affinity_changes_leave_the_task_as_it_was)
{
	struct task_struct *p = new_task("worker");
	enqueue(p, 0);
	struct task_struct *bound = cpu_rq(1)->migration_thread;
	// The mask becomes {2, 3}: possible processors, but neither is online.
	cpumask_t offline = only(2);
	cpu_set(3, offline);
	cpumask_t empty = CPU_MASK_NONE, all = CPU_MASK_ALL;
	struct row {
		const char *what;
		struct task_struct *task;
		cpumask_t mask;
	} rows[] = {
		{"no processor", p, empty},
		{"offline processors only", p, offline},
		{"a bound thread of another task", bound, all},
	};
	for (const row &r : rows) {
		// Taken before the call, so that a refusal that had already altered the mask or the
		// processor would show.
		cpumask_t before = r.task->cpus_allowed;
		int cpu = task_cpu(r.task);
		EXPECT_EQ(set_cpus_allowed_ptr(r.task, &r.mask), -EINVAL) << r.what;
		EXPECT_TRUE(cpus_equal(r.task->cpus_allowed, before)) << r.what;
		EXPECT_EQ(task_cpu(r.task), cpu) << r.what;
	}
	EXPECT_EQ(cpu_rq(0)->nr_running, 1u);

	// The bound thread itself may change its own mask.
	host_pda.pcurrent = bound;
	// The mask {0, 1} includes the thread's own processor, so the change is accepted without a
	// move.
	cpumask_t one = only(1);
	cpu_set(0, one);
	EXPECT_EQ(set_cpus_allowed_ptr(bound, &one), 0);
	EXPECT_TRUE(cpus_equal(bound->cpus_allowed, one));
}

TEST_F(migration, a_dead_processors_tasks_and_counters_move_to_a_live_one)
{
	struct task_struct *pinned = new_task("pinned");
	pinned->mm = (struct mm_struct *)&pinned->mm; // a user process
	// No live processor will be left in this mask, so the task can only be moved by widening it.
	// The roamer keeps the full mask from new_task() and needs no widening.
	pinned->cpus_allowed = only(1);
	pinned->rt.nr_cpus_allowed = 1;
	set_task_cpu(pinned, 1);
	in_task_list(pinned);

	struct task_struct *roamer = new_task("roamer");
	roamer->mm = (struct mm_struct *)&roamer->mm;
	set_task_cpu(roamer, 1);
	in_task_list(roamer);

	// Off the task list already, still queued: an exiting real-time task.
	struct task_struct *exiting = new_task("exiting");
	exiting->policy = POLICY_FIFO;
	exiting->rt_priority = 10;
	exiting->sched_class = &rt_sched_class;
	exiting->cpus_allowed = only(1);
	exiting->rt.nr_cpus_allowed = 1;
	exiting->exit_state = EXIT_ZOMBIE;
	enqueue(exiting, 1);

	cpu_rq(0)->nr_uninterruptible = 2;
	cpu_rq(1)->nr_uninterruptible = 3;

	// Processor 1 leaves the maps and, on itself, raises its idle task.
	cpu_clear(1, cpu_active_map);
	cpu_clear(1, cpu_online_map);
	// sched_idle_next() acts on the processor it is called on, so the test poses as processor 1
	// for the call.
	host_pda.cpunumber = 1;
	sched_idle_next();
	host_pda.cpunumber = 0;
	EXPECT_EQ(idle[1]->policy, (unsigned int)POLICY_FIFO);
	EXPECT_TRUE(idle[1]->se.on_rq);

	// Kept now because the queue's pointer is null after the event; the fake task itself lives on
	// in owned.
	struct task_struct *thread1 = cpu_rq(1)->migration_thread;
	EXPECT_EQ(notify(CPU_DEAD, 1), NOTIFY_OK);

	for (struct task_struct *p : {pinned, roamer, exiting})
		EXPECT_EQ(task_cpu(p), 0) << p->comm;
	char msg[80];
	snprintf(msg, sizeof(msg), "<6>process %d (pinned) no longer affine to cpu1\n", pinned->pid);
	// The whole log is compared, so neither the roamer nor the exiting task may add a line.
	EXPECT_EQ(host_log, msg);
	EXPECT_TRUE(cpus_equal(pinned->cpus_allowed, cpu_possible_map));
	EXPECT_EQ(pinned->rt.nr_cpus_allowed, 4);
	EXPECT_TRUE(cpus_equal(exiting->cpus_allowed, cpu_possible_map));
	// Only the real-time class has a hook that records, so the fair task pinned does not appear.
	// The f is the mask of possible processors 0 to 3, binary 1111.
	EXPECT_EQ(class_calls, std::vector<std::string>{"rt allowed exiting f"});

	// The queued one is queued on the live processor, and the real-time
	// class's count of tasks that may move followed it.
	EXPECT_TRUE(exiting->se.on_rq);
	EXPECT_EQ(queued[0], std::vector<struct task_struct *>{exiting});
	// With one allowed processor the exiting task counted for nothing; widened to four it counts
	// 1, and that share must leave queue 1 with the task and arrive on queue 0.
	EXPECT_EQ(cpu_rq(0)->rt.nr_migratory, 1u);
	EXPECT_EQ(cpu_rq(1)->rt.nr_migratory, 0u);
	// Two tasks were queued there, the exiting one and the raised idle task; both must be gone.
	EXPECT_EQ(cpu_rq(1)->nr_running, 0u);

	// The dead processor's 3 is added to the 2 already here, and its own counter is cleared so
	// that the sum over all queues stays 5.
	EXPECT_EQ(cpu_rq(0)->nr_uninterruptible, 5u);
	EXPECT_EQ(cpu_rq(1)->nr_uninterruptible, 0u);

	// The thread was stopped; the idle task is idle again.
	EXPECT_TRUE(of(thread1)->stop);
	EXPECT_EQ(cpu_rq(1)->migration_thread, nullptr);
	EXPECT_FALSE(idle[1]->se.on_rq);
	EXPECT_EQ(idle[1]->static_prio, 140);
	EXPECT_EQ(idle[1]->policy, (unsigned int)POLICY_NORMAL);
	EXPECT_EQ(idle[1]->sched_class, &idle_sched_class);
}

TEST_F(migration, a_canceled_bring_up_stops_the_new_thread)
{
	EXPECT_EQ(notify(CPU_UP_PREPARE, 2), NOTIFY_OK);
	struct task_struct *t = cpu_rq(2)->migration_thread;
	ASSERT_NE(t, nullptr);
	// The frozen flag is or-ed into the event, so the notifier has to treat this value like the
	// plain cancel.
	EXPECT_EQ(notify(CPU_UP_CANCELED | CPU_TASKS_FROZEN, 2), NOTIFY_OK);
	EXPECT_TRUE(of(t)->stop);
	// The thread was made for processor 2, which never came online, so it has to be moved to a
	// live processor to be able to run and stop.
	EXPECT_TRUE(cpu_online(task_cpu(t)));
	EXPECT_EQ(cpu_rq(2)->migration_thread, nullptr);
}

} // namespace
