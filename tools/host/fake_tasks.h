#pragma once
// A one-processor scheduler for host tests of the sleeping locks. Each
// fake task is a host thread, but only the one holding the processor
// runs: schedule() hands it to the next runnable task in arrival order and
// wake_up_process() makes a sleeper runnable, so a test plays out real
// contention deterministically. The test body is a task too ("main");
// settle() lets every other task run until all of them sleep or finish.
// A sleeper with a time limit is woken, timed out, only when nothing else
// can run. A state from which nothing can run ends the program.
//
// Include from exactly one file of a test program: it defines the
// scheduler's entry points that the lock code calls.
#include <quarn/sched.h>
#include <quarn/hardirq.h>
#include <quarn/spinlock.h>
#include <quarn/plist.h>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "host_shims.h"

namespace fake {

inline std::mutex cpu_lock;
// One per task, so that a hand-over wakes only the task that gets the CPU.
inline std::map<struct task_struct *, std::condition_variable> cpu_handed;
inline struct task_struct *cpu_owner; // the task allowed to run
inline std::deque<struct task_struct *> runq;
inline std::vector<struct task_struct *> timer_sleepers; // oldest limit first
inline std::set<struct task_struct *> timed_out;
inline std::vector<std::thread> threads;
inline std::set<struct task_struct *> spawned, finished;

inline std::vector<struct task_struct *> woken;	   // wake_up_process calls, in order
inline std::vector<struct task_struct *> sleepers; // schedule calls that slept, by task
inline std::set<struct task_struct *> signalled, fatally_signalled;
inline std::vector<std::pair<struct task_struct *, int>> prio_changes; // rt_mutex_setprio
inline unsigned int irq_count;
inline std::vector<std::unique_ptr<struct task_struct>> tasks;
inline struct task_struct *main_task;

inline struct task_struct *task(const char *name, int prio = NICE_0_PRIO)
{
	tasks.push_back(std::make_unique<struct task_struct>());
	struct task_struct *t = tasks.back().get();
	__builtin_strncpy(t->comm, name, TASK_COMM_LEN - 1);
	t->pid = (int)tasks.size() + 100;
	t->prio = t->normal_prio = t->static_prio = prio;
	atomic_set(&t->usage, 1);
	irq_spin_lock_init(&t->pi_lock);
	plist_head_init(&t->pi_waiters);
	return t;
}

// Runs fn with current = t, for operations that never sleep.
inline void as(struct task_struct *t, const std::function<void()> &fn)
{
	struct task_struct *saved = host_pda.pcurrent;
	host_pda.pcurrent = t;
	fn();
	host_pda.pcurrent = saved;
}

[[noreturn]] inline void stuck(const char *why)
{
	fprintf(stderr, "fake scheduler: %s; asleep:", why);
	for (struct task_struct *t : spawned)
		if (!finished.count(t))
			fprintf(stderr, " %s(state %ld)", t->comm, t->state);
	fprintf(stderr, "\n");
	abort();
}

// Next to run; with nobody runnable, the oldest time limit expires.
inline struct task_struct *pick_next()
{
	if (runq.empty() && !timer_sleepers.empty()) {
		struct task_struct *t = timer_sleepers.front();
		timer_sleepers.erase(timer_sleepers.begin());
		timed_out.insert(t);
		t->state = TASK_RUNNING;
		return t;
	}
	if (runq.empty())
		return nullptr;
	struct task_struct *t = runq.front();
	runq.pop_front();
	return t;
}

inline void switch_to(struct task_struct *next)
{
	struct task_struct *me = host_pda.pcurrent;
	std::unique_lock<std::mutex> lk(cpu_lock);
	cpu_owner = next;
	cpu_handed[next].notify_one();
	cpu_handed[me].wait(lk, [&] { return cpu_owner == me; });
	host_pda.pcurrent = me;
}

// Sleeps until the test body wakes the task with wake_up_process.
inline void park()
{
	set_current_state(TASK_UNINTERRUPTIBLE);
	schedule();
}

// Starts a task running fn; it runs once the test body gives up the CPU.
inline void spawn(struct task_struct *t, std::function<void()> fn)
{
	spawned.insert(t);
	t->state = TASK_RUNNING;
	runq.push_back(t);
	threads.emplace_back([t, fn] {
		{
			std::unique_lock<std::mutex> lk(cpu_lock);
			cpu_handed[t].wait(lk, [&] { return cpu_owner == t; });
			host_pda.pcurrent = t;
		}
		fn();
		t->state = TASK_DEAD;
		finished.insert(t);
		struct task_struct *next = pick_next();
		if (!next)
			stuck("the last runnable task ended");
		std::lock_guard<std::mutex> lk(cpu_lock);
		cpu_owner = next;
		cpu_handed[next].notify_one();
	});
}

// The scheduler's choice of t over those woken before it.
inline void run_first(struct task_struct *t)
{
	std::erase(runq, t);
	runq.push_front(t);
}

// Lets the other tasks run until each sleeps (without a time limit) or ends.
inline void settle()
{
	for (;;) {
		if (runq.empty()) {
			if (timer_sleepers.empty())
				return;
			struct task_struct *t = timer_sleepers.front();
			timer_sleepers.erase(timer_sleepers.begin());
			timed_out.insert(t);
			t->state = TASK_RUNNING;
			runq.push_back(t);
		}
		struct task_struct *me = current;
		me->state = TASK_RUNNING;
		runq.push_back(me);
		switch_to(pick_next());
	}
}

// Settles and checks that every task ended; joins them.
inline void finish()
{
	settle();
	for (struct task_struct *t : spawned)
		if (!finished.count(t))
			stuck("a task still sleeps at the end of the test");
	for (std::thread &th : threads)
		th.join();
	threads.clear();
	spawned.clear();
	finished.clear();
}

// What signal delivery does: mark it, and wake a sleeper it may end.
inline void send_signal(struct task_struct *t, bool fatal = false);

inline void reset()
{
	runq.clear();
	timer_sleepers.clear();
	timed_out.clear();
	woken.clear();
	sleepers.clear();
	signalled.clear();
	fatally_signalled.clear();
	prio_changes.clear();
	irq_count = 0;
	host_log.clear();
	lock_debugging = 1;
	lock_debugging_silent = 0;
	main_task = task("main");
	host_pda.pcurrent = main_task;
	cpu_owner = main_task;
}

} // namespace fake

int lock_debugging = 1;
int lock_debugging_silent;

extern "C" {

int lock_debugging_off(void)
{
	return __atomic_exchange_n(&lock_debugging, 0, __ATOMIC_SEQ_CST) && !lock_debugging_silent;
}

unsigned int *preempt_count_ptr(void) { return &fake::irq_count; }
void __might_sleep(const char *file, int line) {}

// Fake tasks start with one reference, the test's own.
void __put_task_struct(struct task_struct *t)
{
	ADD_FAILURE() << t->comm << ": its last reference was dropped";
}

int wake_up_process(struct task_struct *p)
{
	fake::woken.push_back(p);
	if (p->state == TASK_RUNNING || p->state == TASK_DEAD)
		return 0;
	p->state = TASK_RUNNING;
	std::erase(fake::timer_sleepers, p);
	fake::runq.push_back(p);
	return 1;
}

void schedule(void)
{
	struct task_struct *me = current;
	if (me->state == TASK_RUNNING)
		return;
	fake::sleepers.push_back(me);
	struct task_struct *next = fake::pick_next();
	if (!next)
		fake::stuck("every task sleeps");
	if (next != me)
		fake::switch_to(next);
}

long schedule_timeout(long timeout)
{
	struct task_struct *me = current;
	if (timeout != MAX_SCHEDULE_TIMEOUT && me->state != TASK_RUNNING)
		fake::timer_sleepers.push_back(me);
	schedule();
	if (fake::timed_out.erase(me))
		return 0;
	return timeout;
}

int signal_pending(struct task_struct *p)
{
	return fake::signalled.count(p) || fake::fatally_signalled.count(p);
}
int fatal_signal_pending(struct task_struct *p) { return (int)fake::fatally_signalled.count(p); }

// The real-time class would requeue the task; here the new priority is
// recorded and stored.
void rt_mutex_setprio(struct task_struct *p, int prio)
{
	fake::prio_changes.push_back({p, prio});
	p->prio = prio;
}

} // extern "C"

inline void fake::send_signal(struct task_struct *t, bool fatal)
{
	(fatal ? fatally_signalled : signalled).insert(t);
	if ((t->state & TASK_INTERRUPTIBLE) || (fatal && (t->state & TASK_WAKEKILL)))
		wake_up_process(t);
}
