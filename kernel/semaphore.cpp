// Counting semaphores: the paths that never sleep. The sleeping down
// variants arrive with the scheduler; until then nobody can be queued, but
// up already hands its unit to the oldest sleeper when there is one.
#include <quarn/semaphore.h>
#include <quarn/sched.h>

struct semaphore_waiter {
	struct list_head list;
	struct task_struct *task;
	unsigned int up; // set by the waker when it hands the unit over
};

// The scheduler provides the wake-up; until it is linked in no task can be
// waiting, so the reference may stay unresolved.
extern "C" __weak int wake_up_process(struct task_struct *task);

extern "C" int down_trylock(struct semaphore *sem)
{
	irqsave_guard guard(sem->lock);
	if (sem->count == 0)
		return 1;
	sem->count--;
	return 0;
}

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
	if (wake_up_process)
		wake_up_process(w->task);
}
