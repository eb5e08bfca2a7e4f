// The write-back thread pool: two to eight "pdflush" threads that run the
// periodic, background and laptop-mode passes. The pool grows when every
// thread has been busy for a second and shrinks by one a second when one
// has been idle that long.
#include <quarn/bug.h>
#include <quarn/cpumask.h>
#include <quarn/err.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kthread.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/writeback.h>
#include "pdflush.h"

constinit irq_spinlock_t pdflush_lock = __IRQ_SPIN_LOCK_UNLOCKED(pdflush_lock);
constinit struct list_head pdflush_list = LIST_HEAD_INIT(pdflush_list);

EXTERN_C_BEGIN
int nr_pdflush_threads;
EXTERN_C_END

namespace {

// When the idle list last became empty.
unsigned long last_empty_jifs;
// Threads asked for but not counted yet, so that threads finishing at
// once cannot start more than the pool may hold.
int pdflush_starting;

bool pdflush_thread_start(void);

int pdflush_run(struct pdflush_work *my_work)
{
	current->flags |= TASK_IS_FLUSHER | TASK_MAY_SWAPWRITE;
	my_work->fn = nullptr;
	my_work->who = current;
	INIT_LIST_HEAD(&my_work->list);

	spin_ops::lock_irq(&pdflush_lock);
	nr_pdflush_threads++;
	pdflush_starting--;
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		list_move(&my_work->list, &pdflush_list);
		my_work->slept_at = jiffies;
		spin_ops::unlock_irq(&pdflush_lock);
		schedule();
		spin_ops::lock_irq(&pdflush_lock);
		if (!list_empty(&my_work->list)) {
			// Woken by someone other than a dispatcher.
			my_work->fn = nullptr;
			continue;
		}
		if (!my_work->fn) {
			printk("pdflush: bogus wakeup\n");
			continue;
		}
		spin_ops::unlock_irq(&pdflush_lock);

		my_work->fn(my_work->arg);

		spin_ops::lock_irq(&pdflush_lock);
		if (time_after(jiffies, last_empty_jifs + HZ) && list_empty(&pdflush_list) &&
		    nr_pdflush_threads + pdflush_starting < PDFLUSH_MAX_THREADS) {
			pdflush_starting++;
			spin_ops::unlock_irq(&pdflush_lock);
			(void)pdflush_thread_start();
			spin_ops::lock_irq(&pdflush_lock);
		}
		my_work->fn = nullptr;
		if (list_empty(&pdflush_list) || nr_pdflush_threads <= PDFLUSH_MIN_THREADS)
			continue;
		struct pdflush_work *oldest = list_entry(pdflush_list.prev, struct pdflush_work, list);
		if (time_after(jiffies, oldest->slept_at + HZ)) {
			// Only one thread leaves per second.
			oldest->slept_at = jiffies;
			break;
		}
	}
	nr_pdflush_threads--;
	spin_ops::unlock_irq(&pdflush_lock);
	return 0;
}

int pdflush_thread(void *)
{
	struct pdflush_work my_work;
	set_user_nice(current, 0);
	(void)set_cpus_allowed_ptr(current, &cpu_possible_map);
	return pdflush_run(&my_work);
}

// The caller has counted the thread in pdflush_starting.
bool pdflush_thread_start(void)
{
	struct task_struct *k = kthread_create(pdflush_thread, nullptr, "pdflush");
	if (IS_ERR(k)) {
		irqsave_guard guard(pdflush_lock);
		pdflush_starting--;
		return false;
	}
	wake_up_process(k);
	return true;
}

int pdflush_boot_init(void)
{
	for (int i = 0; i < PDFLUSH_MIN_THREADS; i++) {
		{
			irqsave_guard guard(pdflush_lock);
			pdflush_starting++;
		}
		(void)pdflush_thread_start();
	}
	return 0;
}

} // namespace

EXTERN_C int pdflush_dispatch(void (*fn)(unsigned long), unsigned long arg)
{
	BUG_ON(!fn);
	irqsave_guard guard(pdflush_lock);
	if (list_empty(&pdflush_list))
		return -1;
	struct pdflush_work *pdf = list_entry(pdflush_list.next, struct pdflush_work, list);
	list_del_init(&pdf->list);
	if (list_empty(&pdflush_list))
		last_empty_jifs = jiffies;
	pdf->fn = fn;
	pdf->arg = arg;
	wake_up_process(pdf->who);
	return 0;
}

device_initcall(pdflush_boot_init);
