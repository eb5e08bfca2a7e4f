#pragma once
// Sleeping on a wait queue whose entries are changed under a lock the
// caller already holds (taken with interrupts off): the lock is dropped
// only while asleep, so the condition is always tested under it.
#include <quarn/errno.h>
#include <quarn/list.h>
#include <quarn/sched.h>
#include <quarn/spinlock.h>
#include <quarn/wait.h>

// 0 once cond() holds, -ERESTARTSYS on a signal, or (with a time-out, in
// jiffies, left updated) 0 with *timeout 0 when it runs out first.
template <typename Cond>
int wait_locked_interruptible(struct wait_queue_head *q, Cond cond, spinlock_t *lock = nullptr,
			      bool exclusive = false, long *timeout = nullptr)
{
	if (!lock)
		lock = &q->lock;
	DECLARE_WAITQUEUE(wait, current);
	if (exclusive) {
		wait.flags |= WQ_FLAG_EXCLUSIVE;
		list_add_tail(&wait.task_list, &q->task_list);
	} else {
		list_add(&wait.task_list, &q->task_list);
	}
	int res = 0;
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (cond() || (timeout && !*timeout))
			break;
		if (signal_pending(current)) {
			res = -ERESTARTSYS;
			break;
		}
		spin_unlock_irq(lock);
		if (timeout)
			*timeout = schedule_timeout(*timeout);
		else
			schedule();
		spin_lock_irq(lock);
	}
	list_del_init(&wait.task_list);
	__set_current_state(TASK_RUNNING);
	return res;
}
