#pragma once
// Sleeping locks with priority inheritance. While a task waits for an
// rt_mutex its owner runs at least at the waiter's priority, and the boost
// follows the chain of owners that are blocked on further rt_mutexes. A
// release hands the lock to the most urgent waiter as its pending owner;
// until that task runs, a strictly more urgent task may still take it.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/plist.h>
#include <quarn/spinlock.h>
#include <quarn/sched.h>

struct hrtimer_sleeper;

// Low bits of rt_mutex.owner. Any bit set makes both fast paths fail.
#define OWNER_PENDING_BIT 0x1ul // granted, not yet taken by the owner
#define HAS_WAITERS_BIT 0x2ul	// waiters may be non-empty
#define RT_MUTEX_OWNER_BITS (OWNER_PENDING_BIT | HAS_WAITERS_BIT)

struct rt_mutex {
	spinlock_t wait_lock;
	// under wait_lock:
	struct plist_head waiters; // by task priority
	// The owner and its two bits, empty when unlocked; outside wait_lock
	// only the fast paths' compare-and-exchange from and to a bare task.
	struct task_struct *owner;
};

// One per blocked task, on its stack. Priorities are the task's prio when
// it blocked, updated by propagation.
struct rt_waiter {
	struct plist_node lock_node;  // in lock->waiters
	struct plist_node owner_node; // in the owner's pi_waiters, top waiter only
	struct task_struct *task;     // empty once granted the lock or removed
	struct rt_mutex *lock;
};

static inline struct task_struct *rt_mutex_owner(const struct rt_mutex *lock)
{
	unsigned long v = (unsigned long)__atomic_load_n(&lock->owner, __ATOMIC_RELAXED);
	return (struct task_struct *)(v & ~RT_MUTEX_OWNER_BITS);
}

static inline int rt_mutex_is_locked(const struct rt_mutex *lock) { return rt_mutex_owner(lock) != nullptr; }

EXTERN_C_BEGIN
// The longest owner chain that priority propagation follows.
extern int max_lock_depth;

void __rt_mutex_init(struct rt_mutex *lock, const char *name);
void rt_mutex_destroy(struct rt_mutex *lock);
void rt_mutex_lock(struct rt_mutex *lock);
// 0, -EINTR on a pending signal, -EDEADLK when detect_deadlock is set and
// the owner chain leads back to the caller; the timed form adds
// -ETIMEDOUT when the sleeper's absolute expiry comes first. On an error
// the caller is not queued and its boost on the owners is undone.
[[nodiscard]] int rt_mutex_lock_interruptible(struct rt_mutex *lock, int detect_deadlock);
[[nodiscard]] int rt_mutex_timed_lock(struct rt_mutex *lock, struct hrtimer_sleeper *timeout,
				      int detect_deadlock);
// 1 when taken, 0 when not. Never sleeps.
[[nodiscard]] int rt_mutex_trylock(struct rt_mutex *lock);
void rt_mutex_unlock(struct rt_mutex *lock);

// For the priority-inheriting futexes.
void rt_mutex_init_owned(struct rt_mutex *lock, struct task_struct *task);
void rt_mutex_clear_owner(struct rt_mutex *lock, struct task_struct *task);
struct task_struct *rt_mutex_top_waiter_task(struct rt_mutex *lock);

// For the scheduler: propagate a blocked task's changed priority.
void pi_reapply(struct task_struct *task);

// The task's priority with the boost of the waiters on the locks it owns:
// the most urgent of normal_prio and its top boosting waiter. Under the
// task's pi_lock.
static inline int pi_effective_prio(struct task_struct *task)
{
	if (plist_head_empty(&task->pi_waiters))
		return task->normal_prio;
	int top = plist_first(&task->pi_waiters)->prio;
	return top < task->normal_prio ? top : task->normal_prio;
}
EXTERN_C_END

#define rt_mutex_init(l) __rt_mutex_init((l), #l)
