#pragma once
// Reader-writer semaphores: many readers or one writer. Waiters are served
// strictly in arrival order, except that a run of readers at the head of
// the queue is admitted together; a reader never passes a queued writer.
#include <quarn/compiler.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>

struct task_struct;

struct rwsem {
	int activity; // 0 idle; n > 0: n readers inside; -1: one writer inside
	spinlock_t wait_lock; // "&sem->wait_lock", taken with interrupts off
	struct list_head waiters; // under wait_lock, oldest first
};

#define RWSEM_WAITING_FOR_READ 0x1
#define RWSEM_WAITING_FOR_WRITE 0x2

// On the sleeper's stack. The granter empties task as its last touch of
// the record: from then on the sleeper may return and the record vanish.
struct rwsem_waiter {
	struct list_head list;
	struct task_struct *task;
	unsigned int flags;
};

#define __RWSEM_INITIALIZER(name) {0, __SPIN_LOCK_UNLOCKED((name).wait_lock), LIST_HEAD_INIT((name).waiters)}
#define DECLARE_RWSEM(name) struct rwsem name = __RWSEM_INITIALIZER(name)
#define init_rwsem(sem) __init_rwsem((sem), #sem, nullptr)

static inline int rwsem_is_locked(const struct rwsem *sem) { return READ_ONCE(sem->activity) != 0; }

EXTERN_C_BEGIN
void __init_rwsem(struct rwsem *sem, const char *name, void *key);
void down_read(struct rwsem *sem);
void down_write(struct rwsem *sem);
// 1 when taken, 0 when not. Never sleep.
[[nodiscard]] int down_read_trylock(struct rwsem *sem);
[[nodiscard]] int down_write_trylock(struct rwsem *sem);
void up_read(struct rwsem *sem);
void up_write(struct rwsem *sem);
// The writer stays inside as a reader and lets the waiting readers in.
void downgrade_write(struct rwsem *sem);

// The same without the might-sleep check; the nesting class has no effect.
void __down_read(struct rwsem *sem);
void __down_write(struct rwsem *sem);
void __down_write_nested(struct rwsem *sem, int subclass);
[[nodiscard]] int __down_read_trylock(struct rwsem *sem);
[[nodiscard]] int __down_write_trylock(struct rwsem *sem);
void __up_read(struct rwsem *sem);
void __up_write(struct rwsem *sem);
void __downgrade_write(struct rwsem *sem);
EXTERN_C_END

#ifdef __cplusplus
class [[nodiscard]] read_guard {
public:
	explicit read_guard(struct rwsem &s) : s_(&s) { down_read(s_); }
	~read_guard() { unlock(); }
	read_guard(const read_guard &) = delete;
	read_guard &operator=(const read_guard &) = delete;

	// Releases early; the guard then does nothing at the end of its scope.
	void unlock()
	{
		if (s_)
			up_read(s_);
		s_ = nullptr;
	}
private:
	struct rwsem *s_;
};

class [[nodiscard]] write_guard {
public:
	explicit write_guard(struct rwsem &s) : s_(&s) { down_write(s_); }
	~write_guard() { unlock(); }
	write_guard(const write_guard &) = delete;
	write_guard &operator=(const write_guard &) = delete;

	// Releases early; the guard then does nothing at the end of its scope.
	void unlock()
	{
		if (s_)
			up_write(s_);
		s_ = nullptr;
	}
private:
	struct rwsem *s_;
};
#endif
