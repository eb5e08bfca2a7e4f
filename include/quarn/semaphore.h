#pragma once
// Counting semaphores: a spinlock, a count of free units and the sleepers
// in arrival order. A unit given back while someone sleeps goes straight to
// the oldest sleeper, so a late arrival cannot take it first.
#include <quarn/compiler.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>

struct semaphore {
	spinlock_t lock; // always taken with interrupts saved and disabled
	// under lock:
	unsigned int count;
	struct list_head waiters; // oldest first
};

#define __SEMAPHORE_INITIALIZER(name, n) \
	{__SPIN_LOCK_UNLOCKED((name).lock), (n), LIST_HEAD_INIT((name).waiters)}
#define DEFINE_SEMAPHORE(name, n) struct semaphore name = __SEMAPHORE_INITIALIZER(name, n)

static inline void sema_init(struct semaphore *sem, unsigned int count)
{
	spin_lock_init(&sem->lock);
	sem->count = count;
	INIT_LIST_HEAD(&sem->waiters);
}

EXTERN_C_BEGIN
// Waits for a unit, uninterruptibly.
void down(struct semaphore *sem);
// 0, or -EINTR when a signal (a fatal one for the killable form) ends the
// wait; the sleeper then leaves the queue and takes nothing.
[[nodiscard]] int down_interruptible(struct semaphore *sem);
[[nodiscard]] int down_killable(struct semaphore *sem);
// 0, or -ETIME when no unit came within the given jiffies.
[[nodiscard]] int down_timeout(struct semaphore *sem, long jiffies);
// 0 when a unit was taken, 1 when none was free. Never sleeps.
[[nodiscard]] int down_trylock(struct semaphore *sem);
// Gives a unit back; callable from any context.
void up(struct semaphore *sem);
EXTERN_C_END
