#pragma once
// Stand-ins for what hot-plug and workqueue code call around them, for
// host tests on one thread: a mutex that must be free when taken, the
// architecture's processor start and stop, and kernel threads that run
// only when a test (or a wait for a completion) runs them.
//
// Include from exactly one file of a test program.
#include <quarn/sched.h>
#include <quarn/completion.h>
#include <quarn/cpu.h>
#include <quarn/cpumask.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/mutex.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <quarn/timer.h>
#include <quarn/wait.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "host_shims.h"

namespace fake {

struct thread {
	struct task_struct task;
	struct thread_info info;
	int (*fn)(void *);
	void *data;
	int bound_cpu = -1;
	bool woken = false;
	bool stop = false;
	bool stopped = false;
	bool exited = false;
};

inline std::vector<std::unique_ptr<thread>> threads;
inline std::string fail_thread; // kthread_create of this name fails
inline struct task_struct main_task;
inline struct thread_info main_info;
inline int arch_up_error; // what __cpu_up returns
inline int arch_disable_error; // what __cpu_disable returns
inline std::vector<std::string> events; // arch and scheduler calls, in order
inline std::function<void()> on_schedule; // what "other tasks" do while we sleep
inline unsigned int preempt;

inline thread *of(struct task_struct *t) { return container_of(t, thread, task); }

// Threads live on when asked, for fixtures whose queues outlive a case.
inline void reset(bool keep_threads = false)
{
	if (!keep_threads)
		threads.clear();
	fail_thread.clear();
	arch_up_error = 0;
	arch_disable_error = 0;
	events.clear();
	on_schedule = nullptr;
	preempt = 0;
	main_task = {};
	main_info = {};
	main_info.task = &main_task;
	main_task.stack = &main_info;
	__builtin_strcpy(main_task.comm, "main");
	main_task.pid = 1;
	host_pda.pcurrent = &main_task;
	host_pda.cpunumber = 0;
	INIT_LIST_HEAD(&init_task.tasks);
	host_log.clear();
}

// Runs a thread as a non-preemptive scheduler would, until it sleeps:
// a call of schedule() by the thread itself ends its turn.
inline bool run(thread *t)
{
	if (t->exited || !t->woken)
		return false;
	struct task_struct *prev = host_pda.pcurrent;
	host_pda.pcurrent = &t->task;
	t->stop = false;
	if (t->fn(t->data) == 0 && t->stopped)
		t->exited = true;
	host_pda.pcurrent = prev;
	return true;
}

inline void run_all()
{
	for (size_t i = 0; i < threads.size(); i++)
		run(threads[i].get());
}

// The newest thread of that name.
inline thread *named(const std::string &name)
{
	for (auto it = threads.rbegin(); it != threads.rend(); ++it)
		if (name == (*it)->task.comm)
			return it->get();
	return nullptr;
}

} // namespace fake

extern "C" {
volatile unsigned long jiffies = 1000;
irq_rwlock_t tasklist_lock = __IRQ_RW_LOCK_UNLOCKED(tasklist_lock);

unsigned int *preempt_count_ptr(void) { return &fake::preempt; }
void __might_sleep(const char *file, int line) {}
void dump_stack(void) { host_log += "[stack]\n"; }
int printk_ratelimit(void) { return 1; }

void __mutex_init(struct mutex *lock, const char *name, void *key)
{
	atomic_set(&lock->count, 1);
	lock->owner = nullptr;
	lock->name = name;
}
void mutex_lock(struct mutex *lock)
{
	if (atomic_read(&lock->count) != 1) {
		fprintf(stderr, "host: mutex %s taken twice\n", lock->name);
		abort();
	}
	atomic_set(&lock->count, 0);
	lock->owner = current;
}
void mutex_unlock(struct mutex *lock)
{
	if (atomic_read(&lock->count) == 1) {
		fprintf(stderr, "host: mutex %s released while free\n", lock->name);
		abort();
	}
	atomic_set(&lock->count, 1);
	lock->owner = nullptr;
}

void synchronize_rcu(void) { fake::events.push_back("synchronize_rcu"); }

void schedule(void)
{
	if (current != &fake::main_task) {
		// A worker going to sleep: its turn is over.
		fake::of(current)->stop = true;
		current->state = TASK_RUNNING;
		return;
	}
	fake::events.push_back("schedule");
	if (!fake::on_schedule)
		host_bug(__FILE__, __LINE__); // nothing could wake us
	auto other = fake::on_schedule;
	fake::on_schedule = nullptr;
	other();
	current->state = TASK_RUNNING;
}
int _cond_resched(void) { return 0; }
void yield(void) {}
int wake_up_process(struct task_struct *p)
{
	if (p == &fake::main_task) {
		fake::events.push_back("wake main");
		return 1;
	}
	fake::of(p)->woken = true;
	return 1;
}

struct task_struct *kthread_create(int (*threadfn)(void *data), void *data, const char *namefmt, ...)
{
	char name[TASK_COMM_LEN];
	va_list ap;
	va_start(ap, namefmt);
	__builtin_vsnprintf(name, sizeof(name), namefmt, ap);
	va_end(ap);
	if (name == fake::fail_thread)
		return err_or<task_struct>::error(-ENOMEM);
	auto t = std::make_unique<fake::thread>();
	t->task.stack = &t->info;
	t->task.state = TASK_UNINTERRUPTIBLE;
	__builtin_strcpy(t->task.comm, name);
	t->task.pid = 200 + (int)fake::threads.size();
	t->fn = threadfn;
	t->data = data;
	fake::threads.push_back(std::move(t));
	return &fake::threads.back()->task;
}
void kthread_bind(struct task_struct *k, unsigned int cpu)
{
	fake::of(k)->bound_cpu = (int)cpu;
	__set_task_cpu(k, (int)cpu);
}
void set_user_nice(struct task_struct *p, long nice) { p->static_prio = NICE_TO_PRIO((int)nice); }
int kthread_should_stop(void) { return current != &fake::main_task && fake::of(current)->stop; }
int kthread_stop(struct task_struct *k)
{
	fake::thread *t = fake::of(k);
	t->stopped = true;
	if (!t->woken)
		return -EINTR;
	// The thread sees the stop at its next check and returns.
	struct task_struct *prev = host_pda.pcurrent;
	host_pda.pcurrent = k;
	t->stop = true;
	int ret = t->fn(t->data);
	host_pda.pcurrent = prev;
	t->exited = true;
	return ret;
}

// Wait queues: the single thread never really sleeps on them.
void init_waitqueue_head(struct wait_queue_head *q)
{
	spin_lock_init(&q->lock);
	INIT_LIST_HEAD(&q->task_list);
}
void __wake_up(struct wait_queue_head *q, unsigned int mode, int nr_exclusive, void *key) {}
void prepare_to_wait(struct wait_queue_head *q, struct wait_queue_entry *wait, int state)
{
	current->state = state;
}
void finish_wait(struct wait_queue_head *q, struct wait_queue_entry *wait) { current->state = TASK_RUNNING; }
int autoremove_wake_function(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key) { return 1; }

void complete(struct completion *x) { x->done++; }
// What a sleeper waits for happens while the other threads run.
void wait_for_completion(struct completion *x)
{
	for (int round = 0; !x->done; round++) {
		if (round > 8)
			host_bug(__FILE__, __LINE__); // nobody completes it
		fake::run_all();
	}
	x->done--;
}

// Timers: pending or not, and what fired them is up to the test.
void init_timer(struct wheel_timer *t)
{
	t->link.next = nullptr;
	t->base = nullptr;
}
void init_timer_deferrable(struct wheel_timer *t) { init_timer(t); }
int __mod_timer(struct wheel_timer *t, unsigned long expires)
{
	int was = timer_pending(t);
	t->expires = expires;
	t->link.next = &t->link;
	fake::events.push_back("timer");
	return was;
}
void queue_timer_on_cpu(struct wheel_timer *t, int cpu)
{
	t->link.next = &t->link;
	fake::events.push_back("timer on " + std::to_string(cpu));
}
int del_timer(struct wheel_timer *t)
{
	int was = timer_pending(t);
	t->link.next = nullptr;
	return was;
}
}

// The architecture's and the scheduler's side of a transition.
extern "C" {
int __cpu_up(unsigned int cpu)
{
	fake::events.push_back("arch up " + std::to_string(cpu));
	if (fake::arch_up_error)
		return fake::arch_up_error;
	cpu_set((int)cpu, cpu_online_map);
	return 0;
}
int __cpu_disable(void)
{
	fake::events.push_back("arch disable " + std::to_string(smp_processor_id()));
	if (fake::arch_disable_error)
		return fake::arch_disable_error;
	cpu_clear(smp_processor_id(), cpu_online_map);
	return 0;
}
void __cpu_die(unsigned int cpu) { fake::events.push_back("arch die " + std::to_string(cpu)); }
void sched_idle_next(void) { fake::events.push_back("idle next"); }
int idle_cpu(int cpu) { return 1; }
// The one chosen processor runs fn, as itself, with interrupts off.
int __stop_machine(int (*fn)(void *data), void *data, const cpumask_t *cpus)
{
	int cpu = first_cpu(*cpus);
	fake::events.push_back("stop_machine on " + std::to_string(cpu));
	unsigned int me = host_pda.cpunumber;
	unsigned long flags;
	local_irq_save(flags);
	host_pda.cpunumber = (unsigned int)cpu;
	int ret = fn(data);
	host_pda.cpunumber = me;
	local_irq_restore(flags);
	return ret;
}
int set_cpus_allowed_ptr(struct task_struct *p, const cpumask_t *new_mask)
{
	char buf[32];
	__builtin_snprintf(buf, sizeof(buf), "%lx", new_mask->bits[0]);
	fake::events.push_back(std::string("allowed ") + buf);
	p->cpus_allowed = *new_mask;
	return 0;
}
}
