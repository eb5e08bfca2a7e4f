// Priority-inheriting mutexes. The fast paths are one compare-and-exchange
// of the owner word; everything else runs under the lock's wait_lock.
// Lock order: a wait_lock, then a task's pi_lock with interrupts off. The
// propagation walk holds at most one of each and takes the next wait_lock
// only by trylock, so walks along crossing chains cannot deadlock.
#include <quarn/rtmutex.h>
#include <quarn/sched.h>
#include <quarn/hrtimer.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/export.h>
#include <asm/irqflags.h>

// Sysctl "max_lock_depth" under kernel, mode 0644.
int max_lock_depth = 1024;
// The limit last reported, so that each setting is reported once.
static int last_reported_depth;

static unsigned long owner_word(const struct rt_mutex *lock)
{
	return (unsigned long)__atomic_load_n(&lock->owner, __ATOMIC_RELAXED);
}

static bool owner_cmpxchg(struct rt_mutex *lock, unsigned long old, unsigned long val)
{
	struct task_struct *expected = (struct task_struct *)old;
	return __atomic_compare_exchange_n(&lock->owner, &expected, (struct task_struct *)val, false,
					   __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
}

static bool owner_is_pending(const struct rt_mutex *lock) { return owner_word(lock) & OWNER_PENDING_BIT; }

static bool has_waiters(const struct rt_mutex *lock) { return !plist_head_empty(&lock->waiters); }

// Under wait_lock; the lock must have waiters.
static struct rt_waiter *top_waiter(struct rt_mutex *lock)
{
	struct rt_waiter *w = plist_first_entry(&lock->waiters, struct rt_waiter, lock_node);
	BUG_ON(w->lock != lock);
	return w;
}

static bool has_boosters(struct task_struct *task) { return !plist_head_empty(&task->pi_waiters); }

static struct rt_waiter *top_booster(struct task_struct *task)
{
	return plist_first_entry(&task->pi_waiters, struct rt_waiter, owner_node);
}

// Under wait_lock. The waiters bit follows the list.
static void set_owner(struct rt_mutex *lock, struct task_struct *owner, unsigned long bits)
{
	unsigned long val = (unsigned long)owner | bits;
	if (has_waiters(lock))
		val |= HAS_WAITERS_BIT;
	__atomic_store_n(&lock->owner, (struct task_struct *)val, __ATOMIC_RELEASE);
}

// Under wait_lock, after a slow path that set the waiters bit
// unconditionally. With the bit set no fast path can change the word.
static void fixup_waiters_bit(struct rt_mutex *lock)
{
	if (!has_waiters(lock))
		__atomic_store_n(&lock->owner, (struct task_struct *)(owner_word(lock) & ~HAS_WAITERS_BIT),
				 __ATOMIC_RELEASE);
}

// Under the owner's pi_lock. The waiter's lock_node carries its current
// priority; its owner_node may be stale when it becomes a lock's top.
static void add_booster(struct task_struct *owner, struct rt_waiter *w)
{
	w->owner_node.prio = w->lock_node.prio;
	plist_add(&w->owner_node, &owner->pi_waiters);
}

// Under the task's pi_lock.
static void pi_adjust_task_locked(struct task_struct *task)
{
	int prio = pi_effective_prio(task);
	if (task->prio != prio)
		rt_mutex_setprio(task, prio);
}

static void pi_adjust_task(struct task_struct *task)
{
	irqsave_guard g(task->pi_lock);
	pi_adjust_task_locked(task);
}

// Follows the owner chain from task, which the caller holds a reference
// on (dropped here), requeueing each blocked task's waiter at the task's
// priority and passing the change on to the lock's owner. orig_lock and
// orig_waiter are the lock and waiter the walk started from (none when a
// priority change started it); top_task is the task at the chain's head.
static int pi_chain_walk(struct task_struct *task, int detect, struct rt_mutex *orig_lock,
			 struct rt_waiter *orig_waiter, struct task_struct *top_task)
{
	struct rt_waiter *prev_top = orig_waiter; // the top waiter the change came through
	int depth = 0;
	int ret = 0;
	unsigned long flags;

	for (;;) {
		if (++depth > max_lock_depth) {
			if (last_reported_depth != max_lock_depth) {
				last_reported_depth = max_lock_depth;
				printk(KERN_WARNING "Maximum lock depth %d reached task: %s (%d)\n", max_lock_depth,
				       top_task->comm, top_task->pid);
			}
			put_task_struct(task);
			return detect ? -EDEADLK : 0;
		}

		struct rt_waiter *waiter;
		struct rt_mutex *lock;
		for (;;) {
			spin_lock_irqsave(&task->pi_lock, flags);
			waiter = task->pi_blocked_on;
			// The chain ends, or changed under us: whoever changed
			// it propagates from there.
			if (!waiter || !waiter->task)
				goto out_unlock_pi;
			if (orig_waiter && !orig_waiter->task)
				goto out_unlock_pi;
			if (prev_top && (!has_boosters(task) || top_booster(task) != prev_top))
				goto out_unlock_pi;
			if (!detect && waiter->lock_node.prio == task->prio)
				goto out_unlock_pi;
			lock = waiter->lock;
			if (spin_trylock(&lock->wait_lock))
				break;
			spin_unlock_irqrestore(&task->pi_lock, flags);
			cpu_relax();
		}

		if (lock == orig_lock || rt_mutex_owner(lock) == top_task) {
			spin_unlock(&lock->wait_lock);
			ret = detect ? -EDEADLK : 0;
			goto out_unlock_pi;
		}

		struct rt_waiter *old_top = top_waiter(lock);
		plist_del(&waiter->lock_node, &lock->waiters);
		waiter->lock_node.prio = task->prio;
		plist_add(&waiter->lock_node, &lock->waiters);
		spin_unlock_irqrestore(&task->pi_lock, flags);
		put_task_struct(task);

		task = rt_mutex_owner(lock);
		get_task_struct(task);
		spin_lock_irqsave(&task->pi_lock, flags);
		struct rt_waiter *new_top = top_waiter(lock);
		bool owner_changed = true;
		if (waiter == new_top) {
			// Boost: the requeued waiter leads the lock now.
			plist_del(&old_top->owner_node, &task->pi_waiters);
			add_booster(task, waiter);
			pi_adjust_task_locked(task);
		} else if (waiter == old_top) {
			// Deboost: it led and fell behind another waiter, which
			// leads instead.
			plist_del(&waiter->owner_node, &task->pi_waiters);
			add_booster(task, new_top);
			pi_adjust_task_locked(task);
		} else {
			owner_changed = false;
		}
		spin_unlock_irqrestore(&task->pi_lock, flags);
		prev_top = top_waiter(lock);
		spin_unlock(&lock->wait_lock);
		// Without detection, a move behind the lock's top waiter
		// changed nothing further up. A top waiter that fell back
		// did change the owner: the walk goes on, or the owners
		// further up would keep a boost nobody gives them any more.
		if (!detect && !owner_changed)
			break;
	}
	put_task_struct(task);
	return ret;

out_unlock_pi:
	spin_unlock_irqrestore(&task->pi_lock, flags);
	put_task_struct(task);
	return ret;
}

// Under wait_lock: takes a lock granted to a pending owner that has not
// run yet, when current is strictly more urgent; 1 on success.
static int steal_pending(struct rt_mutex *lock, struct task_struct *pending)
{
	struct rt_waiter *next = nullptr;
	{
		irqsave_guard g(pending->pi_lock);
		if (current->prio >= pending->prio)
			return 0;
		// The boost of the lock's top waiter goes with the lock.
		if (has_waiters(lock)) {
			next = top_waiter(lock);
			plist_del(&next->owner_node, &pending->pi_waiters);
			pi_adjust_task_locked(pending);
		}
	}
	// Our own waiter boosts nobody; it leaves once we have the lock.
	if (next && next->task != current) {
		irqsave_guard g(current->pi_lock);
		add_booster(current, next);
		pi_adjust_task_locked(current);
	}
	return 1;
}

// Under wait_lock. Takes the lock for current when it is free, pending
// for current, or pending for a less urgent task; 1 on success.
static int rt_mutex_try_take(struct rt_mutex *lock)
{
	// Sends the owner's fast unlock into the slow path, where wait_lock
	// orders it after us.
	for (;;) {
		unsigned long old = owner_word(lock);
		if (owner_cmpxchg(lock, old, old | HAS_WAITERS_BIT))
			break;
	}

	struct task_struct *owner = rt_mutex_owner(lock);
	if (owner) {
		if (!owner_is_pending(lock))
			return 0;
		if (owner != current && !steal_pending(lock, owner))
			return 0;
	}
	set_owner(lock, current, 0);
	return 1;
}

// Under wait_lock, which is dropped for a chain walk. Queues the waiter
// for current and boosts the owner; the result is the walk's.
static int task_blocks_on(struct rt_mutex *lock, struct rt_waiter *waiter, int detect)
{
	struct task_struct *owner = rt_mutex_owner(lock);
	struct rt_waiter *prev_top = waiter;
	bool walk = false;
	{
		irqsave_guard g(current->pi_lock);
		pi_adjust_task_locked(current);
		waiter->task = current;
		waiter->lock = lock;
		plist_node_init(&waiter->lock_node, current->prio);
		plist_node_init(&waiter->owner_node, current->prio);
		if (has_waiters(lock))
			prev_top = top_waiter(lock);
		plist_add(&waiter->lock_node, &lock->waiters);
		current->pi_blocked_on = waiter;
	}

	if (waiter == top_waiter(lock)) {
		irqsave_guard g(owner->pi_lock);
		if (prev_top != waiter)
			plist_del(&prev_top->owner_node, &owner->pi_waiters);
		add_booster(owner, waiter);
		pi_adjust_task_locked(owner);
		walk = owner->pi_blocked_on != nullptr;
	} else if (detect) {
		walk = true;
	}
	if (!walk)
		return 0;

	get_task_struct(owner);
	spin_unlock(&lock->wait_lock);
	int ret = pi_chain_walk(owner, detect, lock, waiter, current);
	spin_lock(&lock->wait_lock);
	return ret;
}

// Under wait_lock, which is dropped for a chain walk. Takes current's
// waiter off the lock and gives the boost it caused to the next waiter.
static void remove_waiter(struct rt_mutex *lock, struct rt_waiter *waiter)
{
	bool was_top = waiter == top_waiter(lock);
	struct task_struct *owner = rt_mutex_owner(lock);
	bool walk = false;
	{
		irqsave_guard g(current->pi_lock);
		plist_del(&waiter->lock_node, &lock->waiters);
		waiter->task = nullptr;
		current->pi_blocked_on = nullptr;
	}

	if (was_top && owner) {
		irqsave_guard g(owner->pi_lock);
		// Our record is off every booster list when we took the lock
		// from a pending owner, and on our own when we blocked on a
		// lock we hold; either way the next waiter boosts the owner.
		if (!plist_node_empty(&waiter->owner_node))
			plist_del(&waiter->owner_node, &owner->pi_waiters);
		if (has_waiters(lock))
			add_booster(owner, top_waiter(lock));
		pi_adjust_task_locked(owner);
		walk = owner != current && owner->pi_blocked_on != nullptr;
	}
	WARN_ON(!plist_node_empty(&waiter->owner_node));
	if (!walk)
		return;

	get_task_struct(owner);
	spin_unlock(&lock->wait_lock);
	(void)pi_chain_walk(owner, 0, lock, nullptr, current);
	spin_lock(&lock->wait_lock);
}

static int rt_mutex_lock_slow(struct rt_mutex *lock, long state, struct hrtimer_sleeper *timeout, int detect)
{
	struct rt_waiter waiter = {};
	plist_node_init(&waiter.lock_node, MAX_PRIO);
	plist_node_init(&waiter.owner_node, MAX_PRIO);

	spin_lock(&lock->wait_lock);
	if (rt_mutex_try_take(lock)) {
		spin_unlock(&lock->wait_lock);
		return 0;
	}

	set_current_state(state);
	if (timeout) {
		hrtimer_start(&timeout->timer, timeout->timer.expires, HRTIMER_MODE_ABS);
		// Due already: nothing will wake us for it.
		if (!hrtimer_active(&timeout->timer))
			timeout->task = nullptr;
	}

	int ret = 0;
	for (;;) {
		if (rt_mutex_try_take(lock))
			break;
		if (state == TASK_INTERRUPTIBLE) {
			if (signal_pending(current))
				ret = -EINTR;
			else if (timeout && !timeout->task)
				ret = -ETIMEDOUT;
			if (ret)
				break;
		}
		// First pass, or woken as pending owner and robbed.
		if (!waiter.task) {
			ret = task_blocks_on(lock, &waiter, detect);
			// Granted the lock while the walk had wait_lock dropped:
			// whatever the walk found no longer matters.
			if (!waiter.task) {
				ret = 0;
				continue;
			}
			if (ret)
				break;
		}
		spin_unlock(&lock->wait_lock);
		if (waiter.task)
			schedule();
		spin_lock(&lock->wait_lock);
		set_current_state(state);
	}

	__set_current_state(TASK_RUNNING);
	if (waiter.task)
		remove_waiter(lock, &waiter);
	fixup_waiters_bit(lock);
	spin_unlock(&lock->wait_lock);
	if (timeout)
		hrtimer_cancel(&timeout->timer);
	// A boost received as pending owner outlives a failed wait otherwise.
	if (ret)
		pi_adjust_task(current);
	return ret;
}

static void rt_mutex_unlock_slow(struct rt_mutex *lock)
{
	spin_lock(&lock->wait_lock);
	if (!has_waiters(lock)) {
		__atomic_store_n(&lock->owner, (struct task_struct *)nullptr, __ATOMIC_RELEASE);
		spin_unlock(&lock->wait_lock);
		return;
	}

	struct rt_waiter *waiter;
	struct task_struct *pending;
	{
		irqsave_guard g(current->pi_lock);
		waiter = top_waiter(lock);
		plist_del(&waiter->lock_node, &lock->waiters);
		plist_del(&waiter->owner_node, &current->pi_waiters);
		pending = waiter->task;
		waiter->task = nullptr;
		set_owner(lock, pending, OWNER_PENDING_BIT);
	}
	{
		// The new owner inherits from the remaining waiters at once.
		irqsave_guard g(pending->pi_lock);
		struct rt_waiter *blocked = pending->pi_blocked_on;
		WARN_ON(!blocked);
		WARN_ON(blocked && blocked != waiter);
		WARN_ON(blocked && blocked->lock != lock);
		pending->pi_blocked_on = nullptr;
		if (has_waiters(lock))
			add_booster(pending, top_waiter(lock));
	}
	wake_up_process(pending);
	spin_unlock(&lock->wait_lock);
	pi_adjust_task(current);
}

static int rt_mutex_trylock_slow(struct rt_mutex *lock)
{
	int taken = 0;
	spin_lock(&lock->wait_lock);
	if (rt_mutex_owner(lock) != current) {
		taken = rt_mutex_try_take(lock);
		fixup_waiters_bit(lock);
	}
	spin_unlock(&lock->wait_lock);
	return taken;
}

extern "C" {

void __rt_mutex_init(struct rt_mutex *lock, const char *name)
{
	lock->owner = nullptr;
	__spin_lock_init(&lock->wait_lock, "&lock->wait_lock", nullptr);
	plist_head_init(&lock->waiters);
}
EXPORT_SYMBOL_GPL(__rt_mutex_init);

void rt_mutex_destroy(struct rt_mutex *lock) { WARN_ON(rt_mutex_is_locked(lock)); }
EXPORT_SYMBOL_GPL(rt_mutex_destroy);

void rt_mutex_lock(struct rt_mutex *lock)
{
	__might_sleep(__FILE__, __LINE__);
	if (likely(owner_cmpxchg(lock, 0, (unsigned long)current)))
		return;
	(void)rt_mutex_lock_slow(lock, TASK_UNINTERRUPTIBLE, nullptr, 0);
}
EXPORT_SYMBOL_GPL(rt_mutex_lock);

int rt_mutex_lock_interruptible(struct rt_mutex *lock, int detect_deadlock)
{
	__might_sleep(__FILE__, __LINE__);
	if (!detect_deadlock && likely(owner_cmpxchg(lock, 0, (unsigned long)current)))
		return 0;
	return rt_mutex_lock_slow(lock, TASK_INTERRUPTIBLE, nullptr, detect_deadlock);
}
EXPORT_SYMBOL_GPL(rt_mutex_lock_interruptible);

int rt_mutex_timed_lock(struct rt_mutex *lock, struct hrtimer_sleeper *timeout, int detect_deadlock)
{
	__might_sleep(__FILE__, __LINE__);
	if (!detect_deadlock && likely(owner_cmpxchg(lock, 0, (unsigned long)current)))
		return 0;
	return rt_mutex_lock_slow(lock, TASK_INTERRUPTIBLE, timeout, detect_deadlock);
}
EXPORT_SYMBOL_GPL(rt_mutex_timed_lock);

int rt_mutex_trylock(struct rt_mutex *lock)
{
	if (likely(owner_cmpxchg(lock, 0, (unsigned long)current)))
		return 1;
	return rt_mutex_trylock_slow(lock);
}
EXPORT_SYMBOL_GPL(rt_mutex_trylock);

void rt_mutex_unlock(struct rt_mutex *lock)
{
	if (likely(owner_cmpxchg(lock, (unsigned long)current, 0)))
		return;
	rt_mutex_unlock_slow(lock);
}
EXPORT_SYMBOL_GPL(rt_mutex_unlock);

void rt_mutex_init_owned(struct rt_mutex *lock, struct task_struct *task)
{
	__rt_mutex_init(lock, nullptr);
	set_owner(lock, task, 0);
}

void rt_mutex_clear_owner(struct rt_mutex *lock, struct task_struct *task)
{
	__atomic_store_n(&lock->owner, (struct task_struct *)(owner_word(lock) & HAS_WAITERS_BIT),
			 __ATOMIC_RELEASE);
}

struct task_struct *rt_mutex_top_waiter_task(struct rt_mutex *lock)
{
	return has_waiters(lock) ? top_waiter(lock)->task : nullptr;
}

void pi_reapply(struct task_struct *task)
{
	{
		irqsave_guard g(task->pi_lock);
		struct rt_waiter *waiter = task->pi_blocked_on;
		if (!waiter || waiter->lock_node.prio == task->prio)
			return;
		get_task_struct(task);
	}
	(void)pi_chain_walk(task, 0, nullptr, nullptr, task);
}

} // extern "C"
