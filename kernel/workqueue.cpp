// Workqueues: the per-processor parts, queueing with and without delay,
// the worker threads, flushing, cancelling, and the reaction to processors
// coming and going.
#include <quarn/workqueue.h>
#include <quarn/completion.h>
#include <quarn/cpu.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/export.h>
#include <quarn/hardirq.h>
#include <quarn/jiffies.h>
#include <quarn/kallsyms.h>
#include <quarn/kthread.h>
#include <quarn/percpu.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/wait.h>

// Set in a task's preemption counter while it is being preempted; the
// only bit a work function may leave behind.
#define WORK_PREEMPT_ACTIVE 0x10000000u
#define MAX_RUN_DEPTH 3

// The part of a workqueue that serves one processor, padded to two cache
// lines so that processors working their own lists do not share one.
#define CWQ_BYTES 128
struct cwq_run;
struct cwq {
	irq_spinlock_t lock; // items come from interrupts and timers
	// under lock:
	struct list_head worklist;
	struct work_struct *current_work; // the innermost of running
	struct cwq_run *running;
	// constant after creation, the thread changing only under the
	// processor-map lock:
	wait_queue_head_t more_work;
	struct workqueue_struct *wq;
	struct task_struct *thread;
	// only the worker:
	int run_depth;
	char pad[CWQ_BYTES - 116]; // the assertion below keeps the sum right
};
static_assert(sizeof(struct cwq) == CWQ_BYTES, "one cwq per processor takes two cache lines");
static_assert(alignof(struct cwq) > WORK_STRUCT_FLAG_MASK, "the low bits of work->data are flags");

struct workqueue_struct {
	struct cwq *cpu_wq; // one per possible processor
	struct list_head list; // on workqueues; self-linked for single-thread queues
	const char *name; // the caller's text, not copied
	int singlethread;
	int freezeable;
};
static_assert(sizeof(struct workqueue_struct) <= 64, "workqueues come from the 64-byte cache");

struct workqueue_struct *keventd_wq;
static DEFINE_SPINLOCK(workqueue_lock);
// Per-processor queues only; changes and walks are under the processor-map
// lock too, so hot-plug callbacks walk it without workqueue_lock.
static LIST_HEAD(workqueues);
// Processors that may have workers: the online ones and one coming up.
static cpumask_t cpu_populated_map = CPU_MASK_NONE;
static int singlethread_cpu;
static cpumask_t cpu_singlethread_map = CPU_MASK_NONE;

static inline const cpumask_t *wq_cpu_map(const struct workqueue_struct *wq)
{
	return wq->singlethread ? &cpu_singlethread_map : &cpu_populated_map;
}

static inline struct cwq *wq_per_cpu(struct workqueue_struct *wq, int cpu)
{
	if (wq->singlethread)
		cpu = singlethread_cpu;
	return per_cpu_ptr(wq->cpu_wq, cpu);
}

static inline struct cwq *get_wq_data(const struct work_struct *work)
{
	return (struct cwq *)(__atomic_load_n(&work->data, __ATOMIC_ACQUIRE) & WORK_STRUCT_WQ_DATA_MASK);
}

// Only the owner of the pending bit moves an item, so the flag bits cannot
// change under the store.
static inline void set_wq_data(struct work_struct *work, struct cwq *cwq)
{
	BUG_ON(!work_pending(work));
	unsigned long flags = __atomic_load_n(&work->data, __ATOMIC_RELAXED) & WORK_STRUCT_FLAG_MASK;
	__atomic_store_n(&work->data, (unsigned long)cwq | flags, __ATOMIC_RELEASE);
}

// Links the item in front of next; the cwq address is published before the
// link, so cancel and flush can tell an item that moved.
static void insert_work(struct cwq *cwq, struct work_struct *work, struct list_head *next)
{
	set_wq_data(work, cwq);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	list_add_tail(&work->entry, next);
	wake_up(&cwq->more_work);
}

static void __queue_work(struct cwq *cwq, struct work_struct *work)
{
	irqsave_guard guard(cwq->lock);
	insert_work(cwq, work, &cwq->worklist);
}

extern "C" int queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
	if (test_and_set_bit(WORK_PENDING, &work->data))
		return 0;
	BUG_ON(!list_empty(&work->entry));
	__queue_work(wq_per_cpu(wq, cpu), work);
	return 1;
}
EXPORT_SYMBOL_GPL(queue_work_on);

extern "C" int queue_work(struct workqueue_struct *wq, struct work_struct *work)
{
	return queue_work_on(smp_processor_id(), wq, work);
}
EXPORT_SYMBOL_GPL(queue_work);

// Runs in the TIMER softirq of the processor whose wheel fired.
extern "C" void delayed_work_timer_fn(unsigned long data)
{
	struct delayed_work *dwork = (struct delayed_work *)data;
	struct cwq *cwq = get_wq_data(&dwork->work);
	__queue_work(wq_per_cpu(cwq->wq, smp_processor_id()), &dwork->work);
}

extern "C" int queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
				     unsigned long delay)
{
	struct wheel_timer *timer = &dwork->timer;
	struct work_struct *work = &dwork->work;

	if (test_and_set_bit(WORK_PENDING, &work->data))
		return 0;
	BUG_ON(timer_pending(timer));
	BUG_ON(!list_empty(&work->entry));
	// Timer statistics name whoever asked for the delay, not this code.
	if (!timer->start_site) {
		timer->start_site = __builtin_return_address(0);
		memcpy(timer->start_comm, current->comm, sizeof(timer->start_comm));
		timer->start_pid = current->pid;
	}
	// The timer function finds the queue through the recorded cwq.
	set_wq_data(work, wq_per_cpu(wq, smp_processor_id()));
	timer->expires = jiffies + delay;
	timer->data = (unsigned long)dwork;
	timer->function = delayed_work_timer_fn;
	if (cpu >= 0)
		queue_timer_on_cpu(timer, cpu);
	else
		__mod_timer(timer, timer->expires);
	return 1;
}
EXPORT_SYMBOL_GPL(queue_delayed_work_on);

extern "C" int queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	if (delay == 0)
		return queue_work(wq, &dwork->work);
	return queue_delayed_work_on(-1, wq, dwork, delay);
}
EXPORT_SYMBOL_GPL(queue_delayed_work);

static void wq_barrier_func(struct work_struct *work);

// One item in the hands of the worker, on the worker's stack. A work
// function that flushes its own queue runs the list inside itself, so
// these nest: the items of the outer runs are still running while the
// inner run empties the list.
struct cwq_run {
	struct work_struct *work;
	struct cwq_run *outer;
	// Barriers the inner runs reached: only this outermost item's return
	// ends everything that was queued in front of them.
	struct list_head deferred;
};

// cwq->lock held.
static struct cwq_run *find_run(struct cwq *cwq, const struct work_struct *work)
{
	for (struct cwq_run *r = cwq->running; r; r = r->outer)
		if (r->work == work)
			return r;
	return nullptr;
}

static struct cwq_run *outermost_run(struct cwq *cwq)
{
	struct cwq_run *r = cwq->running;
	while (r && r->outer)
		r = r->outer;
	return r;
}

// nested: run by the worker flushing its own queue from inside an item.
// A barrier reached there stands behind the items still running around
// this run, so it is answered when the outermost of them returns.
static void run_workqueue(struct cwq *cwq, bool nested)
{
	spin_lock_irq(&cwq->lock);
	cwq->run_depth++;
	if (cwq->run_depth > MAX_RUN_DEPTH) {
		printk("%s: recursion depth exceeded: %d\n", "run_workqueue", cwq->run_depth);
		dump_stack();
	}
	while (!list_empty(&cwq->worklist)) {
		struct work_struct *work = list_entry(cwq->worklist.next, struct work_struct, entry);
		work_func_t f = work->func;

		if (f == wq_barrier_func && nested && cwq->running) {
			list_move_tail(&work->entry, &outermost_run(cwq)->deferred);
			continue;
		}
		struct cwq_run run = {work, cwq->running, LIST_HEAD_INIT(run.deferred)};
		cwq->running = &run;
		cwq->current_work = work;
		list_del_init(&work->entry);
		spin_unlock_irq(&cwq->lock);

		BUG_ON(get_wq_data(work) != cwq);
		// From here the item may be queued again, also by itself.
		work_clear_pending(work);
		f(work);

		if (unlikely((preempt_count() & ~WORK_PREEMPT_ACTIVE) != 0)) {
			printk(KERN_ERR "BUG: workqueue leaked lock or atomic: %s/0x%08x/%d\n", current->comm,
			       preempt_count(), current->pid);
			printk(KERN_ERR "    last function: ");
			print_symbol("%s\n", (unsigned long)f);
			dump_stack();
		}

		spin_lock_irq(&cwq->lock);
		// A nested run returns to the item that started it: that one runs on.
		cwq->running = run.outer;
		cwq->current_work = run.outer ? run.outer->work : nullptr;
		while (!list_empty(&run.deferred)) {
			struct work_struct *barr = list_entry(run.deferred.next, struct work_struct, entry);
			list_del_init(&barr->entry);
			wq_barrier_func(barr);
		}
	}
	cwq->run_depth--;
	spin_unlock_irq(&cwq->lock);
}

static int worker_thread(void *arg)
{
	struct cwq *cwq = (struct cwq *)arg;
	DEFINE_WAIT(wait);

	set_user_nice(current, -5);
	for (;;) {
		prepare_to_wait(&cwq->more_work, &wait, TASK_INTERRUPTIBLE);
		if (!kthread_should_stop() && list_empty(&cwq->worklist))
			schedule();
		finish_wait(&cwq->more_work, &wait);
		if (kthread_should_stop())
			break;
		run_workqueue(cwq, false);
	}
	return 0;
}

// Lives on the stack of a task that flushes or cancels.
struct wq_barrier {
	struct work_struct work;
	struct completion done;
};

static void wq_barrier_func(struct work_struct *work)
{
	complete(&container_of(work, struct wq_barrier, work)->done);
}

// cwq->lock held.
static void insert_wq_barrier(struct cwq *cwq, struct wq_barrier *barr, struct list_head *next)
{
	INIT_WORK(&barr->work, wq_barrier_func);
	__set_bit(WORK_PENDING, &barr->work.data);
	init_completion(&barr->done);
	insert_work(cwq, &barr->work, next);
}

static int flush_cpu_workqueue(struct cwq *cwq)
{
	if (cwq->thread == current) {
		// Waiting for ourselves would never end: run the list here.
		run_workqueue(cwq, true);
		return 1;
	}

	struct wq_barrier barr;
	int active = 0;
	spin_lock_irq(&cwq->lock);
	if (!list_empty(&cwq->worklist) || cwq->current_work != nullptr) {
		insert_wq_barrier(cwq, &barr, &cwq->worklist);
		active = 1;
	}
	spin_unlock_irq(&cwq->lock);
	if (active)
		wait_for_completion(&barr.done);
	return active;
}

extern "C" void flush_workqueue(struct workqueue_struct *wq)
{
	const cpumask_t *cpu_map = wq_cpu_map(wq);
	int cpu;

	might_sleep();
	for_each_cpu_mask(cpu, *cpu_map)
		flush_cpu_workqueue(per_cpu_ptr(wq->cpu_wq, cpu));
}
EXPORT_SYMBOL_GPL(flush_workqueue);

extern "C" int flush_work(struct work_struct *work)
{
	might_sleep();
	struct cwq *cwq = get_wq_data(work);
	if (!cwq)
		return 0;

	struct wq_barrier barr;
	struct list_head *next = nullptr;
	spin_lock_irq(&cwq->lock);
	if (!list_empty(&work->entry)) {
		// Re-read under the lock: the item may have moved on.
		if (get_wq_data(work) == cwq)
			next = work->entry.next;
	} else if (find_run(cwq, work)) {
		next = cwq->worklist.next;
	}
	if (next)
		insert_wq_barrier(cwq, &barr, next);
	spin_unlock_irq(&cwq->lock);
	if (!next)
		return 0;
	wait_for_completion(&barr.done);
	return 1;
}
EXPORT_SYMBOL_GPL(flush_work);

// 1: a queued instance was taken off its list; 0: the item was idle and
// the caller now owns its pending bit; -1: it is being queued or moved
// right now, try again.
static int try_to_grab_pending(struct work_struct *work)
{
	if (!test_and_set_bit(WORK_PENDING, &work->data))
		return 0;

	struct cwq *cwq = get_wq_data(work);
	if (!cwq)
		return -1;

	int ret = -1;
	spin_lock_irq(&cwq->lock);
	if (!list_empty(&work->entry) && get_wq_data(work) == cwq) {
		list_del_init(&work->entry);
		ret = 1;
	}
	spin_unlock_irq(&cwq->lock);
	return ret;
}

static void wait_on_cpu_work(struct cwq *cwq, struct work_struct *work)
{
	struct wq_barrier barr;
	int running = 0;

	spin_lock_irq(&cwq->lock);
	if (unlikely(find_run(cwq, work) != nullptr)) {
		insert_wq_barrier(cwq, &barr, cwq->worklist.next);
		running = 1;
	}
	spin_unlock_irq(&cwq->lock);
	if (unlikely(running))
		wait_for_completion(&barr.done);
}

static void wait_on_work(struct work_struct *work)
{
	might_sleep();
	struct cwq *cwq = get_wq_data(work);
	if (!cwq)
		return;

	struct workqueue_struct *wq = cwq->wq;
	const cpumask_t *cpu_map = wq_cpu_map(wq);
	int cpu;
	for_each_cpu_mask(cpu, *cpu_map)
		wait_on_cpu_work(per_cpu_ptr(wq->cpu_wq, cpu), work);
}

static int __cancel_work_timer(struct work_struct *work, struct wheel_timer *timer)
{
	int ret;
	for (;;) {
		ret = timer && del_timer(timer);
		if (!ret)
			ret = try_to_grab_pending(work);
		wait_on_work(work);
		if (likely(ret >= 0))
			break;
		// Whoever is queueing or moving it must get to run.
		cond_resched();
	}
	work_clear_pending(work);
	return ret;
}

extern "C" int cancel_work_sync(struct work_struct *work) { return __cancel_work_timer(work, nullptr); }
EXPORT_SYMBOL_GPL(cancel_work_sync);

extern "C" int cancel_delayed_work_sync(struct delayed_work *dwork)
{
	return __cancel_work_timer(&dwork->work, &dwork->timer);
}
EXPORT_SYMBOL(cancel_delayed_work_sync);

extern "C" int schedule_work(struct work_struct *work) { return queue_work(keventd_wq, work); }
EXPORT_SYMBOL(schedule_work);

extern "C" int schedule_work_on(int cpu, struct work_struct *work) { return queue_work_on(cpu, keventd_wq, work); }
EXPORT_SYMBOL(schedule_work_on);

extern "C" int schedule_delayed_work(struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work(keventd_wq, dwork, delay);
}
EXPORT_SYMBOL(schedule_delayed_work);

extern "C" int schedule_delayed_work_on(int cpu, struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work_on(cpu, keventd_wq, dwork, delay);
}
EXPORT_SYMBOL(schedule_delayed_work_on);

extern "C" void flush_scheduled_work(void) { flush_workqueue(keventd_wq); }
EXPORT_SYMBOL(flush_scheduled_work);

extern "C" int schedule_on_each_cpu(work_func_t func)
{
	struct work_struct *works = alloc_percpu(struct work_struct);
	if (!works)
		return -ENOMEM;

	int cpu;
	get_online_cpus();
	for_each_online_cpu(cpu) {
		struct work_struct *work = per_cpu_ptr(works, cpu);
		INIT_WORK(work, func);
		schedule_work_on(cpu, work);
	}
	for_each_online_cpu(cpu)
		flush_work(per_cpu_ptr(works, cpu));
	put_online_cpus();
	free_percpu(works);
	return 0;
}

extern "C" int execute_in_process_context(work_func_t fn, struct execute_work *ew)
{
	if (!in_interrupt()) {
		fn(&ew->work);
		return 0;
	}
	INIT_WORK(&ew->work, fn);
	schedule_work(&ew->work);
	return 1;
}
EXPORT_SYMBOL_GPL(execute_in_process_context);

extern "C" int keventd_up(void) { return keventd_wq != nullptr; }

extern "C" int current_is_keventd(void)
{
	BUG_ON(!keventd_wq);
	return current == per_cpu_ptr(keventd_wq->cpu_wq, smp_processor_id())->thread;
}

static struct cwq *init_cpu_workqueue(struct workqueue_struct *wq, int cpu)
{
	struct cwq *cwq = per_cpu_ptr(wq->cpu_wq, cpu);
	cwq->wq = wq;
	irq_spin_lock_init(&cwq->lock);
	INIT_LIST_HEAD(&cwq->worklist);
	init_waitqueue_head(&cwq->more_work);
	return cwq;
}

static int create_workqueue_thread(struct cwq *cwq, int cpu)
{
	struct workqueue_struct *wq = cwq->wq;
	struct task_struct *p = wq->singlethread ? kthread_create(worker_thread, cwq, "%s", wq->name)
						 : kthread_create(worker_thread, cwq, "%s/%d", wq->name, cpu);
	if (IS_ERR(p))
		return (int)PTR_ERR(p);
	cwq->thread = p;
	return 0;
}

// cpu -1: leave the thread unbound.
static void start_workqueue_thread(struct cwq *cwq, int cpu)
{
	struct task_struct *p = cwq->thread;
	if (!p)
		return;
	if (cpu >= 0)
		kthread_bind(p, cpu);
	wake_up_process(p);
}

static void cleanup_workqueue_thread(struct cwq *cwq)
{
	if (!cwq->thread)
		return;
	flush_cpu_workqueue(cwq);
	kthread_stop(cwq->thread);
	cwq->thread = nullptr;
}

extern "C" struct workqueue_struct *__create_workqueue_key(const char *name, int singlethread, int freezeable,
							   void *key, const char *lock_name)
{
	struct workqueue_struct *wq = (struct workqueue_struct *)kzalloc(sizeof(*wq), GFP_KERNEL);
	if (!wq)
		return nullptr;
	wq->cpu_wq = alloc_percpu(struct cwq);
	if (!wq->cpu_wq) {
		kfree(wq);
		return nullptr;
	}
	wq->name = name;
	wq->singlethread = singlethread;
	wq->freezeable = freezeable;
	INIT_LIST_HEAD(&wq->list);

	int err = 0;
	if (singlethread) {
		struct cwq *cwq = init_cpu_workqueue(wq, singlethread_cpu);
		err = create_workqueue_thread(cwq, singlethread_cpu);
		start_workqueue_thread(cwq, -1);
	} else {
		int cpu;
		cpu_maps_update_begin();
		spin_lock(&workqueue_lock);
		list_add(&wq->list, &workqueues);
		spin_unlock(&workqueue_lock);
		// Every possible processor's part is set up, so that destroying
		// after a failure and later hot-plug find them ready.
		for_each_possible_cpu(cpu) {
			struct cwq *cwq = init_cpu_workqueue(wq, cpu);
			if (err || !cpu_online(cpu))
				continue;
			err = create_workqueue_thread(cwq, cpu);
			start_workqueue_thread(cwq, cpu);
		}
		cpu_maps_update_done();
	}

	if (err) {
		destroy_workqueue(wq);
		return nullptr;
	}
	return wq;
}
EXPORT_SYMBOL_GPL(__create_workqueue_key);

extern "C" void destroy_workqueue(struct workqueue_struct *wq)
{
	const cpumask_t *cpu_map = wq_cpu_map(wq);
	int cpu;

	cpu_maps_update_begin();
	spin_lock(&workqueue_lock);
	list_del_init(&wq->list);
	spin_unlock(&workqueue_lock);
	for_each_cpu_mask(cpu, *cpu_map)
		cleanup_workqueue_thread(per_cpu_ptr(wq->cpu_wq, cpu));
	cpu_maps_update_done();

	free_percpu(wq->cpu_wq);
	kfree(wq);
}
EXPORT_SYMBOL_GPL(destroy_workqueue);

extern "C" int workqueue_cpu_callback(struct notifier_block *nb, unsigned long action, void *hcpu)
{
	int cpu = (int)(unsigned long)hcpu;
	int ret = NOTIFY_OK;
	struct workqueue_struct *wq;

	action &= ~(unsigned long)CPU_TASKS_FROZEN;
	if (action == CPU_UP_PREPARE)
		cpu_set(cpu, cpu_populated_map);
undo:
	list_for_each_entry(wq, &workqueues, list) {
		struct cwq *cwq = per_cpu_ptr(wq->cpu_wq, cpu);
		switch (action) {
		case CPU_UP_PREPARE:
			if (!create_workqueue_thread(cwq, cpu))
				break;
			printk(KERN_ERR "workqueue [%s] for %i failed\n", wq->name, cpu);
			// Take back every queue's thread for this processor.
			action = CPU_UP_CANCELED;
			ret = NOTIFY_BAD;
			goto undo;
		case CPU_ONLINE:
			start_workqueue_thread(cwq, cpu);
			break;
		case CPU_UP_CANCELED:
			// It must run to take the flush barrier and its stop.
			start_workqueue_thread(cwq, -1);
			[[fallthrough]];
		case CPU_POST_DEAD:
			cleanup_workqueue_thread(cwq);
			break;
		}
	}
	if (action == CPU_UP_CANCELED || action == CPU_POST_DEAD)
		cpu_clear(cpu, cpu_populated_map);
	return ret;
}

static struct notifier_block workqueue_cpu_nb = {.notifier_call = workqueue_cpu_callback};

extern "C" void __init init_workqueues(void)
{
	cpu_populated_map = cpu_online_map;
	singlethread_cpu = first_cpu(cpu_possible_map);
	cpu_singlethread_map = cpumask_of_cpu(singlethread_cpu);
	(void)register_cpu_notifier(&workqueue_cpu_nb); // cannot fail
	keventd_wq = create_workqueue("events");
	BUG_ON(!keventd_wq);
}
