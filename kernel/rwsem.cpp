// Reader-writer semaphores. Sleepers queue under wait_lock with interrupts
// off, never hold it while asleep, and watch their own waiter record, whose
// task the granter empties once the lock is theirs.
//
// An acquisition that finds no one queued, and every release, changes
// activity with one atomic step and no wait_lock; under wait_lock activity
// changes atomically too, so neither side loses the other's step. What
// would race stays decided in arrival order: a fast acquirer that finds a
// sleeper queued behind its step gives the lock back and decides again
// under wait_lock; a release that leaves the lock free looks at the queue
// after its step, and a new sleeper looks at activity after queueing
// itself, so at least one of the two sees the other and runs the wake step.
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/export.h>

static bool rwsem_no_waiters(const struct rwsem *sem) { return READ_ONCE(sem->waiters.next) == &sem->waiters; }

static int rwsem_activity(const struct rwsem *sem) { return __atomic_load_n(&sem->activity, __ATOMIC_RELAXED); }

// On failure *old holds what activity was.
static bool rwsem_activity_swap(struct rwsem *sem, int *old, int now)
{
	return __atomic_compare_exchange_n(&sem->activity, old, now, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
}

// n readers more unless a writer is inside.
static bool rwsem_add_readers(struct rwsem *sem, int n)
{
	int a = rwsem_activity(sem);
	while (a >= 0)
		if (rwsem_activity_swap(sem, &a, a + n))
			return true;
	return false;
}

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

// Under wait_lock: a writer at the head gets the lock alone when writers
// may come in and no one is inside; a run of readers at the head all come
// in unless a writer is inside.
static void rwsem_wake(struct rwsem *sem, bool writers_allowed)
{
	if (list_empty(&sem->waiters))
		return;
	struct rwsem_waiter *waiter = list_first_entry(&sem->waiters, struct rwsem_waiter, list);
	if (waiter->flags & RWSEM_WAITING_FOR_WRITE) {
		int idle = 0;
		if (writers_allowed && rwsem_activity_swap(sem, &idle, -1))
			rwsem_grant(waiter);
		return;
	}
	int readers = 0;
	list_for_each_entry(waiter, &sem->waiters, list) {
		if (waiter->flags & RWSEM_WAITING_FOR_WRITE)
			break;
		readers++;
	}
	if (!rwsem_add_readers(sem, readers))
		return;
	while (readers--)
		rwsem_grant(list_first_entry(&sem->waiters, struct rwsem_waiter, list));
}

// After a release left the lock free for someone queued.
static void rwsem_wake_queued(struct rwsem *sem, bool writers_allowed)
{
	if (rwsem_no_waiters(sem))
		return;
	irqsave_guard guard(sem->wait_lock);
	rwsem_wake(sem, writers_allowed);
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
	// A holder that left by its fast path before the queueing saw no one.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	rwsem_wake(sem, true);
	spin_unlock_irqrestore(&sem->wait_lock, flags);
	for (;;) {
		if (!__atomic_load_n(&waiter.task, __ATOMIC_ACQUIRE))
			break;
		schedule();
		set_current_state(TASK_UNINTERRUPTIBLE);
	}
	__set_current_state(TASK_RUNNING);
}

static bool rwsem_read_fast(struct rwsem *sem)
{
	if (!rwsem_no_waiters(sem))
		return false;
	int a = rwsem_activity(sem);
	if (a < 0 || !rwsem_activity_swap(sem, &a, a + 1))
		return false;
	if (rwsem_no_waiters(sem))
		return true;
	// Someone queued before the step: they come first.
	__up_read(sem);
	return false;
}

static bool rwsem_write_fast(struct rwsem *sem)
{
	int idle = 0;
	if (!rwsem_no_waiters(sem) || !rwsem_activity_swap(sem, &idle, -1))
		return false;
	if (rwsem_no_waiters(sem))
		return true;
	__up_write(sem);
	return false;
}

// Under wait_lock: the acquisitions' conditions.
static bool rwsem_read_locked(struct rwsem *sem) { return list_empty(&sem->waiters) && rwsem_add_readers(sem, 1); }

static bool rwsem_write_locked(struct rwsem *sem)
{
	int idle = 0;
	return list_empty(&sem->waiters) && rwsem_activity_swap(sem, &idle, -1);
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
	if (rwsem_read_fast(sem))
		return;
	unsigned long flags;
	spin_lock_irqsave(&sem->wait_lock, flags);
	if (rwsem_read_locked(sem)) {
		spin_unlock_irqrestore(&sem->wait_lock, flags);
		return;
	}
	rwsem_sleep(sem, RWSEM_WAITING_FOR_READ, flags);
}
EXPORT_SYMBOL(__down_read);

void __down_write_nested(struct rwsem *sem, int subclass)
{
	if (rwsem_write_fast(sem))
		return;
	unsigned long flags;
	spin_lock_irqsave(&sem->wait_lock, flags);
	if (rwsem_write_locked(sem)) {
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
	if (rwsem_read_fast(sem))
		return 1;
	irqsave_guard guard(sem->wait_lock);
	return rwsem_read_locked(sem);
}
EXPORT_SYMBOL(__down_read_trylock);

int __down_write_trylock(struct rwsem *sem)
{
	if (rwsem_write_fast(sem))
		return 1;
	irqsave_guard guard(sem->wait_lock);
	return rwsem_write_locked(sem);
}
EXPORT_SYMBOL(__down_write_trylock);

// The last reader out finds a writer at the head: readers behind a
// writer were queued only because of it.
void __up_read(struct rwsem *sem)
{
	if (__atomic_sub_fetch(&sem->activity, 1, __ATOMIC_SEQ_CST) == 0)
		rwsem_wake_queued(sem, true);
}
EXPORT_SYMBOL(__up_read);

void __up_write(struct rwsem *sem)
{
	__atomic_store_n(&sem->activity, 0, __ATOMIC_SEQ_CST);
	rwsem_wake_queued(sem, true);
}
EXPORT_SYMBOL(__up_write);

// Nothing else changes activity while a writer is inside.
void __downgrade_write(struct rwsem *sem)
{
	__atomic_store_n(&sem->activity, 1, __ATOMIC_SEQ_CST);
	rwsem_wake_queued(sem, false);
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
