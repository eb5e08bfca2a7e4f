// Mutexes, always with their debugging checks. There is no lock-free fast
// path: every operation decides under the internal lock, which is the
// wait_lock's ticket taken by hand so that the spinlock checks do not
// report on the mutex's own bookkeeping. A free mutex is taken without a
// waiter record: one would be linked and unlinked again before wait_lock
// drops, and none of its checks can fail in between.
#include <quarn/mutex.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/hardirq.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/export.h>
#include <asm/irqflags.h>

// A misuse report: only while lock debugging is on, and the first one
// switches it off for the rest of the boot.
#define MUTEX_WARN_ON(cond)                                                 \
	({                                                                  \
		bool __bad = !!(cond);                                      \
		if (unlikely(__bad) && lock_debugging && lock_debugging_off()) \
			warn_on_slowpath(__FILE__, __LINE__);               \
		__bad;                                                      \
	})

// Inline in every operation: the internal lock is most of an uncontended
// one's work.
static __always_inline unsigned long mutex_lock_internal(struct mutex *lock)
{
	MUTEX_WARN_ON(in_interrupt());
	unsigned long flags;
	local_irq_save(flags);
	u16 *pair = (u16 *)&lock->wait_lock.slock;
	u16 drawn = __atomic_fetch_add(pair, 0x100, __ATOMIC_ACQUIRE);
	u8 ticket = (u8)(drawn >> 8);
	// Served already when drawn: the pair need not be read again.
	if (unlikely((u8)drawn != ticket))
		while ((__atomic_load_n(pair, __ATOMIC_ACQUIRE) & 0xff) != ticket)
			cpu_relax();
	MUTEX_WARN_ON(lock->magic != lock);
	return flags;
}

// One instruction: only the holder moves the serving byte, and the add
// leaves the ticket byte beside it to the lockers' own atomic adds.
static __always_inline void mutex_unlock_internal(struct mutex *lock, unsigned long flags)
{
	u8 *serving = (u8 *)&lock->wait_lock.slock;
	__atomic_fetch_add(serving, 1, __ATOMIC_RELEASE);
	local_irq_restore(flags);
}

// Volatile so that the pattern reaches the dying stack record.
static inline void mutex_fill_waiter(struct mutex_waiter *waiter, u8 byte)
{
	typedef u64 __attribute__((may_alias)) word;
	volatile word *w = reinterpret_cast<volatile word *>(waiter);
	u64 pattern = byte * 0x0101010101010101ull;
	static_assert(sizeof(*waiter) == 5 * sizeof(u64));
	w[0] = pattern;
	w[1] = pattern;
	w[2] = pattern;
	w[3] = pattern;
	w[4] = pattern;
}

static void mutex_retire_waiter(struct mutex_waiter *waiter)
{
	MUTEX_WARN_ON(!list_empty(&waiter->list));
	mutex_fill_waiter(waiter, 0x22);
}

// Takes the waiter off the list once it owns the mutex or gives up.
static void mutex_remove_waiter(struct mutex *lock, struct mutex_waiter *waiter)
{
	struct task_struct *task = current;
	MUTEX_WARN_ON(list_empty(&waiter->list));
	MUTEX_WARN_ON(waiter->task != task);
	MUTEX_WARN_ON(task->blocked_on != waiter);
	task->blocked_on = nullptr;
	list_del_init(&waiter->list);
	waiter->task = nullptr;
}

// The mutex is held: queue a waiter and sleep until it is ours. Entered
// with the internal lock taken.
static noinline int mutex_lock_wait(struct mutex *lock, long state, unsigned long flags)
{
	struct task_struct *task = current;
	struct mutex_waiter waiter;

	mutex_fill_waiter(&waiter, 0x11);
	waiter.magic = &waiter;
	INIT_LIST_HEAD(&waiter.list);
	MUTEX_WARN_ON(!spin_is_locked(&lock->wait_lock));
	task->blocked_on = &waiter;
	waiter.lock = lock;
	list_add_tail(&waiter.list, &lock->waiters);
	waiter.task = task;

	// Leaving -1 behind makes the holder's release wake the next sleeper.
	while (atomic_xchg(&lock->count, -1) != 1) {
		if ((state == TASK_INTERRUPTIBLE && signal_pending(task)) ||
		    (state == TASK_KILLABLE && fatal_signal_pending(task))) {
			mutex_remove_waiter(lock, &waiter);
			mutex_unlock_internal(lock, flags);
			mutex_retire_waiter(&waiter);
			return -EINTR;
		}
		__set_current_state(state);
		mutex_unlock_internal(lock, flags);
		schedule();
		flags = mutex_lock_internal(lock);
	}
	__set_current_state(TASK_RUNNING);

	mutex_remove_waiter(lock, &waiter);
	lock->owner = task;
	if (list_empty(&lock->waiters))
		atomic_set(&lock->count, 0);
	mutex_unlock_internal(lock, flags);
	mutex_retire_waiter(&waiter);
	return 0;
}

// Out of line so that a release nobody waits for needs no frame. The woken
// task unlinks itself once it wins the mutex.
static noinline void mutex_wake_oldest(struct mutex *lock)
{
	struct mutex_waiter *waiter = list_first_entry(&lock->waiters, struct mutex_waiter, list);
	MUTEX_WARN_ON(!spin_is_locked(&lock->wait_lock));
	MUTEX_WARN_ON(waiter->magic != waiter);
	MUTEX_WARN_ON(list_empty(&waiter->list));
	wake_up_process(waiter->task);
}

static __always_inline int mutex_lock_common(struct mutex *lock, long state)
{
	unsigned long flags = mutex_lock_internal(lock);
	if (unlikely(atomic_read(&lock->count) != 1))
		return mutex_lock_wait(lock, state, flags);
	struct task_struct *task = current;
	task->state = TASK_RUNNING;
	lock->owner = task;
	// Sleepers woken but not yet back keep it at -1.
	if (likely(list_empty(&lock->waiters)))
		atomic_set(&lock->count, 0);
	else
		atomic_set(&lock->count, -1);
	mutex_unlock_internal(lock, flags);
	return 0;
}

extern "C" {

void __mutex_init(struct mutex *lock, const char *name, void *key)
{
	atomic_set(&lock->count, 1);
	__spin_lock_init(&lock->wait_lock, "&lock->wait_lock", key);
	INIT_LIST_HEAD(&lock->waiters);
	lock->owner = nullptr;
	lock->name = name;
	lock->magic = lock;
}
EXPORT_SYMBOL(__mutex_init);

void mutex_lock(struct mutex *lock)
{
	might_sleep();
	(void)mutex_lock_common(lock, TASK_UNINTERRUPTIBLE);
}
EXPORT_SYMBOL(mutex_lock);

int mutex_lock_interruptible(struct mutex *lock)
{
	might_sleep();
	return mutex_lock_common(lock, TASK_INTERRUPTIBLE);
}
EXPORT_SYMBOL(mutex_lock_interruptible);

int mutex_lock_killable(struct mutex *lock)
{
	might_sleep();
	return mutex_lock_common(lock, TASK_KILLABLE);
}
EXPORT_SYMBOL(mutex_lock_killable);

int mutex_trylock(struct mutex *lock)
{
	unsigned long flags = mutex_lock_internal(lock);
	int taken = atomic_xchg(&lock->count, -1) == 1;
	if (taken)
		lock->owner = current;
	// A failed attempt leaves a held mutex without sleepers at 0 too.
	if (list_empty(&lock->waiters))
		atomic_set(&lock->count, 0);
	mutex_unlock_internal(lock, flags);
	return taken;
}
EXPORT_SYMBOL(mutex_trylock);

void mutex_unlock(struct mutex *lock)
{
	unsigned long flags = mutex_lock_internal(lock);
	if (lock_debugging) {
		MUTEX_WARN_ON(lock->magic != lock);
		MUTEX_WARN_ON(lock->owner != current);
		MUTEX_WARN_ON(!lock->waiters.prev && !lock->waiters.next);
	}
	atomic_set(&lock->count, 1);
	if (unlikely(!list_empty(&lock->waiters)))
		mutex_wake_oldest(lock);
	lock->owner = nullptr;
	mutex_unlock_internal(lock, flags);
}
EXPORT_SYMBOL(mutex_unlock);

void mutex_destroy(struct mutex *lock)
{
	MUTEX_WARN_ON(mutex_is_locked(lock));
	lock->magic = nullptr;
}
EXPORT_SYMBOL_GPL(mutex_destroy);

} // extern "C"
