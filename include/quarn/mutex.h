#pragma once
// Sleeping locks with one owner. A task that finds the mutex taken sleeps
// on its waiter list; the holder's release wakes the oldest sleeper, which
// then competes for it again (there is no hand-off). The debugging checks
// are always built in and report through WARN until the first lock report
// of the boot switches lock debugging off.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/atomic.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>

struct task_struct;

struct mutex {
	atomic_t count; // 1 unlocked; 0 locked, nobody waits; -1 locked, waiters possible
	spinlock_t wait_lock; // taken on its ticket alone, interrupts saved and off
	// under wait_lock:
	struct list_head waiters; // oldest first
	struct task_struct *owner; // the holder, none while unlocked
	const char *name;
	void *magic; // the mutex itself while valid, none once destroyed
};

// One per sleeping task, on its stack: 0x11 bytes while being set up,
// 0x22 once retired, so a stale reference shows.
struct mutex_waiter {
	struct list_head list;
	struct task_struct *task;
	struct mutex *lock;
	void *magic; // the waiter itself
};
static_assert(sizeof(struct mutex_waiter) == 40);

#define __MUTEX_INITIALIZER(lockname)                                                   \
	{ATOMIC_INIT(1), __SPIN_LOCK_UNLOCKED(lockname.wait_lock),                       \
	 LIST_HEAD_INIT(lockname.waiters), nullptr, #lockname, &(lockname)}
#define DEFINE_MUTEX(mutexname) struct mutex mutexname = __MUTEX_INITIALIZER(mutexname)
#define mutex_init(m) __mutex_init((m), #m, nullptr)

static inline int mutex_is_locked(struct mutex *lock) { return atomic_read(&lock->count) != 1; }

EXTERN_C_BEGIN
void __mutex_init(struct mutex *lock, const char *name, void *key);
void mutex_lock(struct mutex *lock);
// 0, or -EINTR when a signal (a fatal one for the killable form) arrives
// while waiting; the mutex is then left as if the caller had never come.
[[nodiscard]] int mutex_lock_interruptible(struct mutex *lock);
[[nodiscard]] int mutex_lock_killable(struct mutex *lock);
// 1 when taken, 0 when someone else holds it. Never sleeps.
[[nodiscard]] int mutex_trylock(struct mutex *lock);
void mutex_unlock(struct mutex *lock);
void mutex_destroy(struct mutex *lock);
EXTERN_C_END

#ifdef __cplusplus
class [[nodiscard]] mutex_guard {
public:
	explicit mutex_guard(struct mutex &m) : m_(&m) { mutex_lock(m_); }
	~mutex_guard() { unlock(); }
	mutex_guard(const mutex_guard &) = delete;
	mutex_guard &operator=(const mutex_guard &) = delete;

	// Releases early; the guard then does nothing at the end of its scope.
	void unlock()
	{
		if (m_)
			mutex_unlock(m_);
		m_ = nullptr;
	}
private:
	struct mutex *m_;
};
#endif
