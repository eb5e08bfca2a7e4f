// Counting semaphores. A sleeper owns its unit as soon as up has set its
// flag, so after waking it checks the flag before anything else: a signal
// or an expired time limit arriving together with the unit loses nothing.
#include <quarn/semaphore.h>
#include <quarn/errno.h>
#include <quarn/sched.h>
#include <quarn/export.h>

struct semaphore_waiter {
	struct list_head list;
	struct task_struct *task;
	unsigned int up; // set by the waker when it hands the unit over
};

// Entered and left with sem->lock held and interrupts off.
static int down_slow(struct semaphore *sem, long state, long timeout)
{
	struct task_struct *task = current;
	struct semaphore_waiter waiter;
	list_add_tail(&waiter.list, &sem->waiters);
	waiter.task = task;
	waiter.up = 0;

	int err;
	for (;;) {
		if (state == TASK_INTERRUPTIBLE && signal_pending(task)) {
			err = -EINTR;
			break;
		}
		if (state == TASK_KILLABLE && fatal_signal_pending(task)) {
			err = -EINTR;
			break;
		}
		if (timeout <= 0) {
			err = -ETIME;
			break;
		}
		__set_current_state(state);
		spin_unlock_irq(&sem->lock);
		timeout = schedule_timeout(timeout);
		spin_lock_irq(&sem->lock);
		if (waiter.up)
			return 0;
	}
	list_del(&waiter.list);
	return err;
}

static int down_common(struct semaphore *sem, long state, long timeout)
{
	irqsave_guard guard(sem->lock);
	if (sem->count > 0) {
		sem->count--;
		return 0;
	}
	return down_slow(sem, state, timeout);
}

extern "C" void down(struct semaphore *sem)
{
	(void)down_common(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}
EXPORT_SYMBOL(down);

extern "C" int down_interruptible(struct semaphore *sem)
{
	return down_common(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}
EXPORT_SYMBOL(down_interruptible);

extern "C" int down_killable(struct semaphore *sem)
{
	return down_common(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT);
}
EXPORT_SYMBOL(down_killable);

extern "C" int down_timeout(struct semaphore *sem, long jiffies)
{
	return down_common(sem, TASK_UNINTERRUPTIBLE, jiffies);
}
EXPORT_SYMBOL(down_timeout);

extern "C" int down_trylock(struct semaphore *sem)
{
	irqsave_guard guard(sem->lock);
	if (sem->count == 0)
		return 1;
	sem->count--;
	return 0;
}
EXPORT_SYMBOL(down_trylock);

extern "C" void up(struct semaphore *sem)
{
	irqsave_guard guard(sem->lock);
	if (list_empty(&sem->waiters)) {
		sem->count++;
		return;
	}
	struct semaphore_waiter *w = container_of(sem->waiters.next, struct semaphore_waiter, list);
	list_del(&w->list);
	w->up = 1;
	wake_up_process(w->task);
}
EXPORT_SYMBOL(up);
