#pragma once
// Wait queues: a head with a lock and a list of entries, each naming a
// sleeping task (or an asynchronous callback) and the function that wakes
// it. Exclusive entries sit at the tail, so one walk wakes every
// non-exclusive waiter before it counts exclusive ones.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/sched.h>

struct wait_queue_entry;
// (entry, state mask, sync hint, key) -> non-zero if it woke something.
typedef int (*wait_queue_func_t)(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key);

#define WQ_FLAG_EXCLUSIVE 0x01

// priv is the waiting task, none for a callback entry.
struct wait_queue_entry {
	unsigned int flags;
	void *priv;
	wait_queue_func_t func;
	struct list_head task_list; // self-linked when not queued
};
typedef struct wait_queue_entry wait_queue_t;

struct wait_queue_head {
	spinlock_t lock; // "&q->lock", always taken with interrupts saved and off
	struct list_head task_list;
};
typedef struct wait_queue_head wait_queue_head_t;

struct wait_bit_key {
	unsigned long *word;
	int bit;
};

struct wait_bit_queue {
	struct wait_bit_key key;
	struct wait_queue_entry wait;
};

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) {__SPIN_LOCK_UNLOCKED(name.lock), {&(name).task_list, &(name).task_list}}
#define DECLARE_WAIT_QUEUE_HEAD(name) struct wait_queue_head name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

EXTERN_C_BEGIN
void init_waitqueue_head(struct wait_queue_head *q);
void add_wait_queue(struct wait_queue_head *q, struct wait_queue_entry *wait);
void add_wait_queue_exclusive(struct wait_queue_head *q, struct wait_queue_entry *wait);
void remove_wait_queue(struct wait_queue_head *q, struct wait_queue_entry *wait);
void prepare_to_wait(struct wait_queue_head *q, struct wait_queue_entry *wait, int state);
void prepare_to_wait_exclusive(struct wait_queue_head *q, struct wait_queue_entry *wait, int state);
void finish_wait(struct wait_queue_head *q, struct wait_queue_entry *wait);
void abort_exclusive_wait(struct wait_queue_head *q, struct wait_queue_entry *wait, unsigned int mode,
			  void *key);
int default_wake_function(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key);
int autoremove_wake_function(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key);
int wake_bit_function(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key);
void __wake_up(struct wait_queue_head *q, unsigned int mode, int nr_exclusive, void *key);
void __wake_up_sync(struct wait_queue_head *q, unsigned int mode, int nr_exclusive);
void __wake_up_locked(struct wait_queue_head *q, unsigned int mode);

struct wait_queue_head *bit_waitqueue(void *word, int bit);
void __wake_up_bit(struct wait_queue_head *q, void *word, int bit);
void wake_up_bit(void *word, int bit);
[[nodiscard]] int __wait_on_bit(struct wait_queue_head *q, struct wait_bit_queue *wbq, int (*action)(void *),
		  unsigned int mode);
[[nodiscard]] int out_of_line_wait_on_bit(void *word, int bit, int (*action)(void *), unsigned int mode);
[[nodiscard]] int __wait_on_bit_lock(struct wait_queue_head *q, struct wait_bit_queue *wbq, int (*action)(void *),
		       unsigned int mode);
[[nodiscard]] int out_of_line_wait_on_bit_lock(void *word, int bit, int (*action)(void *), unsigned int mode);

void sleep_on(struct wait_queue_head *q);
long sleep_on_timeout(struct wait_queue_head *q, long timeout);
void interruptible_sleep_on(struct wait_queue_head *q);
long interruptible_sleep_on_timeout(struct wait_queue_head *q, long timeout);
EXTERN_C_END

static inline void init_waitqueue_entry(struct wait_queue_entry *q, struct task_struct *p)
{
	q->flags = 0;
	q->priv = p;
	q->func = default_wake_function;
	INIT_LIST_HEAD(&q->task_list);
}

static inline void init_waitqueue_func_entry(struct wait_queue_entry *q, wait_queue_func_t func)
{
	q->flags = 0;
	q->priv = nullptr;
	q->func = func;
	INIT_LIST_HEAD(&q->task_list);
}

#define DECLARE_WAITQUEUE(name, tsk) \
	struct wait_queue_entry name = {0, (tsk), default_wake_function, {&(name).task_list, &(name).task_list}}
#define DEFINE_WAIT(name) \
	struct wait_queue_entry name = {0, current, autoremove_wake_function, {&(name).task_list, &(name).task_list}}
#define DEFINE_WAIT_BIT(name, w, b)                                                              \
	struct wait_bit_queue name = {{(unsigned long *)(w), (b)},                               \
				      {0, current, wake_bit_function,                            \
				       {&(name).wait.task_list, &(name).wait.task_list}}}

static inline int waitqueue_active(struct wait_queue_head *q) { return !list_empty(&q->task_list); }

#define wake_up(x) __wake_up((x), TASK_NORMAL_SLEEP, 1, nullptr)
#define wake_up_nr(x, nr) __wake_up((x), TASK_NORMAL_SLEEP, (nr), nullptr)
#define wake_up_all(x) __wake_up((x), TASK_NORMAL_SLEEP, 0, nullptr)
#define wake_up_locked(x) __wake_up_locked((x), TASK_NORMAL_SLEEP)
#define wake_up_interruptible(x) __wake_up((x), TASK_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_nr(x, nr) __wake_up((x), TASK_INTERRUPTIBLE, (nr), nullptr)
#define wake_up_interruptible_all(x) __wake_up((x), TASK_INTERRUPTIBLE, 0, nullptr)
#define wake_up_interruptible_sync(x) __wake_up_sync((x), TASK_INTERRUPTIBLE, 1)

// Sleep until the condition holds, re-tested after every wake-up.
#define __wait_event_state(wq, condition, state, ret, sleep)                         \
	do {                                                                         \
		DEFINE_WAIT(__wait);                                                 \
		for (;;) {                                                           \
			prepare_to_wait(&(wq), &__wait, (state));                   \
			if (condition)                                               \
				break;                                               \
			if ((state) == TASK_INTERRUPTIBLE && signal_pending(current)) { \
				ret = -ERESTARTSYS;                                  \
				break;                                               \
			}                                                            \
			sleep;                                                       \
		}                                                                    \
		finish_wait(&(wq), &__wait);                                         \
	} while (0)

#define wait_event(wq, condition)                                                    \
	do {                                                                         \
		if (condition)                                                       \
			break;                                                       \
		long __ret = 0;                                                      \
		__wait_event_state(wq, condition, TASK_UNINTERRUPTIBLE, __ret, schedule()); \
		(void)__ret;                                                         \
	} while (0)

#define wait_event_interruptible(wq, condition)                                      \
	({                                                                           \
		long __ret = 0;                                                      \
		if (!(condition))                                                    \
			__wait_event_state(wq, condition, TASK_INTERRUPTIBLE, __ret, schedule()); \
		(int)__ret;                                                          \
	})

// As wait_event_timeout, but a pending signal ends the wait with
// -ERESTARTSYS.
#define wait_event_interruptible_timeout(wq, condition, timeout)                     \
	({                                                                           \
		long __ret = (timeout);                                              \
		if (!(condition)) {                                                  \
			long __sig = 0;                                              \
			__wait_event_state(wq, condition, TASK_INTERRUPTIBLE, __sig, \
					   { __ret = schedule_timeout(__ret); if (!__ret) break; }); \
			if (__sig)                                                   \
				__ret = __sig;                                       \
			else if ((condition) && !__ret)                              \
				__ret = 1;                                           \
		}                                                                    \
		__ret;                                                               \
	})

// The remaining jiffies (at least 1 when the condition came true), or 0
// on time-out.
#define wait_event_timeout(wq, condition, timeout)                                   \
	({                                                                           \
		long __ret = (timeout);                                              \
		if (!(condition)) {                                                  \
			long __dummy = 0;                                            \
			__wait_event_state(wq, condition, TASK_UNINTERRUPTIBLE, __dummy, \
					   { __ret = schedule_timeout(__ret); if (!__ret) break; }); \
			(void)__dummy;                                               \
			if ((condition) && !__ret)                                   \
				__ret = 1;                                           \
		}                                                                    \
		__ret;                                                               \
	})
