// Reader-writer semaphores. Every decision is made under wait_lock with
// interrupts off; sleepers never hold it and watch their own waiter
// record, whose task the granter empties once the lock is theirs.
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/export.h>

// The sleeper's reference keeps its task record alive between the store
// that releases the sleeper and the wake-up that follows it.
static void rwsem_grant(struct rwsem_waiter *waiter)
{
	list_del(&waiter->list);
	struct task_struct *task = waiter->task;
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	__atomic_store_n(&waiter->task, nullptr, __ATOMIC_RELAXED);
	wake_up_process(task);
	put_task_struct(task);
}

// With the queue not empty: a writer at the head gets the lock alone when
// writers may come in; a run of readers at the head all come in.
static void rwsem_wake(struct rwsem *sem, bool writers_allowed)
{
	struct rwsem_waiter *waiter = list_first_entry(&sem->waiters, struct rwsem_waiter, list);
	if (waiter->flags & RWSEM_WAITING_FOR_WRITE) {
		if (writers_allowed) {
			sem->activity = -1;
			rwsem_grant(waiter);
		}
		return;
	}
	int granted = 0;
	while (!list_empty(&sem->waiters)) {
		waiter = list_first_entry(&sem->waiters, struct rwsem_waiter, list);
		if (waiter->flags & RWSEM_WAITING_FOR_WRITE)
			break;
		rwsem_grant(waiter);
		granted++;
	}
	sem->activity += granted;
}

// Entered with wait_lock held (interrupts saved in flags); returns once
// the lock has been granted.
static void rwsem_sleep(struct rwsem *sem, unsigned int kind, unsigned long flags)
{
	struct task_struct *task = current;
	struct rwsem_waiter waiter;
	set_current_state(TASK_UNINTERRUPTIBLE);
	waiter.task = task;
	waiter.flags = kind;
	list_add_tail(&waiter.list, &sem->waiters);
	get_task_struct(task);
	spin_unlock_irqrestore(&sem->wait_lock, flags);
	for (;;) {
		if (!__atomic_load_n(&waiter.task, __ATOMIC_ACQUIRE))
			break;
		schedule();
		set_current_state(TASK_UNINTERRUPTIBLE);
	}
	__set_current_state(TASK_RUNNING);
}

extern "C" {

void __init_rwsem(struct rwsem *sem, const char *name, void *key)
{
	sem->activity = 0;
	__spin_lock_init(&sem->wait_lock, "&sem->wait_lock", key);
	INIT_LIST_HEAD(&sem->waiters);
}
EXPORT_SYMBOL(__init_rwsem);

void __down_read(struct rwsem *sem)
{
	unsigned long flags;
	spin_lock_irqsave(&sem->wait_lock, flags);
	if (sem->activity >= 0 && list_empty(&sem->waiters)) {
		sem->activity++;
		spin_unlock_irqrestore(&sem->wait_lock, flags);
		return;
	}
	rwsem_sleep(sem, RWSEM_WAITING_FOR_READ, flags);
}
EXPORT_SYMBOL(__down_read);

void __down_write_nested(struct rwsem *sem, int subclass)
{
	unsigned long flags;
	spin_lock_irqsave(&sem->wait_lock, flags);
	if (sem->activity == 0 && list_empty(&sem->waiters)) {
		sem->activity = -1;
		spin_unlock_irqrestore(&sem->wait_lock, flags);
		return;
	}
	rwsem_sleep(sem, RWSEM_WAITING_FOR_WRITE, flags);
}
EXPORT_SYMBOL(__down_write_nested);

void __down_write(struct rwsem *sem) { __down_write_nested(sem, 0); }
EXPORT_SYMBOL(__down_write);

int __down_read_trylock(struct rwsem *sem)
{
	irqsave_guard guard(sem->wait_lock);
	if (sem->activity >= 0 && list_empty(&sem->waiters)) {
		sem->activity++;
		return 1;
	}
	return 0;
}
EXPORT_SYMBOL(__down_read_trylock);

int __down_write_trylock(struct rwsem *sem)
{
	irqsave_guard guard(sem->wait_lock);
	if (sem->activity == 0 && list_empty(&sem->waiters)) {
		sem->activity = -1;
		return 1;
	}
	return 0;
}
EXPORT_SYMBOL(__down_write_trylock);

// The last reader out finds a writer at the head: readers behind a
// writer were queued only because of it.
void __up_read(struct rwsem *sem)
{
	irqsave_guard guard(sem->wait_lock);
	if (--sem->activity == 0 && !list_empty(&sem->waiters)) {
		sem->activity = -1;
		rwsem_grant(list_first_entry(&sem->waiters, struct rwsem_waiter, list));
	}
}
EXPORT_SYMBOL(__up_read);

void __up_write(struct rwsem *sem)
{
	irqsave_guard guard(sem->wait_lock);
	sem->activity = 0;
	if (!list_empty(&sem->waiters))
		rwsem_wake(sem, true);
}
EXPORT_SYMBOL(__up_write);

void __downgrade_write(struct rwsem *sem)
{
	irqsave_guard guard(sem->wait_lock);
	sem->activity = 1;
	if (!list_empty(&sem->waiters))
		rwsem_wake(sem, false);
}
EXPORT_SYMBOL(__downgrade_write);

void down_read(struct rwsem *sem)
{
	__might_sleep(__FILE__, __LINE__);
	__down_read(sem);
}
EXPORT_SYMBOL(down_read);

void down_write(struct rwsem *sem)
{
	__might_sleep(__FILE__, __LINE__);
	__down_write(sem);
}
EXPORT_SYMBOL(down_write);

int down_read_trylock(struct rwsem *sem) { return __down_read_trylock(sem); }
EXPORT_SYMBOL(down_read_trylock);

int down_write_trylock(struct rwsem *sem) { return __down_write_trylock(sem); }
EXPORT_SYMBOL(down_write_trylock);

void up_read(struct rwsem *sem) { __up_read(sem); }
EXPORT_SYMBOL(up_read);

void up_write(struct rwsem *sem) { __up_write(sem); }
EXPORT_SYMBOL(up_write);

void downgrade_write(struct rwsem *sem) { __downgrade_write(sem); }
EXPORT_SYMBOL(downgrade_write);

} // extern "C"
