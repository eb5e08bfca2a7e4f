// Wait queues, the wake-up walk, bit waits, completions and the old
// sleep-on calls. Sleeping itself is schedule(); these only queue, set
// the state and wake.
#include <quarn/wait.h>
#include <quarn/completion.h>
#include <quarn/errno.h>
#include <quarn/mm.h>
#include <quarn/mmzone.h>
#include <asm/irqflags.h>

extern "C" void init_waitqueue_head(struct wait_queue_head *q)
{
	__spin_lock_init(&q->lock, "&q->lock", nullptr);
	INIT_LIST_HEAD(&q->task_list);
}

extern "C" void add_wait_queue(struct wait_queue_head *q, struct wait_queue_entry *wait)
{
	wait->flags &= ~WQ_FLAG_EXCLUSIVE;
	irqsave_guard g(q->lock);
	list_add(&wait->task_list, &q->task_list);
}

extern "C" void add_wait_queue_exclusive(struct wait_queue_head *q, struct wait_queue_entry *wait)
{
	wait->flags |= WQ_FLAG_EXCLUSIVE;
	irqsave_guard g(q->lock);
	list_add_tail(&wait->task_list, &q->task_list);
}

extern "C" void remove_wait_queue(struct wait_queue_head *q, struct wait_queue_entry *wait)
{
	irqsave_guard g(q->lock);
	list_del_init(&wait->task_list);
}

// The state is set after queueing, and the caller tests its condition
// after this: a waker that changed the condition first then finds the
// entry queued and the state set.
// Plain lock calls rather than a guard: its release tests for an early
// one, a test that every sleep would pay.
extern "C" void prepare_to_wait(struct wait_queue_head *q, struct wait_queue_entry *wait, int state)
{
	wait->flags &= ~WQ_FLAG_EXCLUSIVE;
	unsigned long flags;
	spin_lock_irqsave(&q->lock, flags);
	if (list_empty(&wait->task_list))
		list_add(&wait->task_list, &q->task_list);
	if (wait->priv)
		set_current_state(state);
	spin_unlock_irqrestore(&q->lock, flags);
}

extern "C" void prepare_to_wait_exclusive(struct wait_queue_head *q, struct wait_queue_entry *wait, int state)
{
	wait->flags |= WQ_FLAG_EXCLUSIVE;
	irqsave_guard g(q->lock);
	if (list_empty(&wait->task_list))
		list_add_tail(&wait->task_list, &q->task_list);
	if (wait->priv)
		set_current_state(state);
}

static noinline void finish_wait_unlink(struct wait_queue_head *q, struct wait_queue_entry *wait)
{
	irqsave_guard g(q->lock);
	list_del_init(&wait->task_list);
}

// Only a wake function under the lock unlinks the entry, and it leaves it
// self-linked, so the unlocked look sees either state whole. A woken
// waiter, the usual case, makes no call and needs no frame.
extern "C" void finish_wait(struct wait_queue_head *q, struct wait_queue_entry *wait)
{
	__set_current_state(TASK_RUNNING);
	if (!list_empty_careful(&wait->task_list))
		finish_wait_unlink(q, wait);
}

static __always_inline int __wake_up_common(struct wait_queue_head *q, unsigned int mode, int nr_exclusive, int sync,
					    void *key);

// A waiter giving up after it was already chosen passes the wake-up on,
// so an exclusive wake-up is not lost with it.
extern "C" void abort_exclusive_wait(struct wait_queue_head *q, struct wait_queue_entry *wait, unsigned int mode,
				     void *key)
{
	__set_current_state(TASK_RUNNING);
	irqsave_guard g(q->lock);
	if (!list_empty(&wait->task_list))
		list_del_init(&wait->task_list);
	else if (waitqueue_active(q))
		__wake_up_common(q, mode, 1, 0, key);
}

extern "C" int default_wake_function(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key)
{
	return try_to_wake_up((struct task_struct *)wait->priv, mode, sync);
}

static __always_inline int autoremove_wake(struct wait_queue_entry *wait, unsigned int mode, int sync)
{
	int ret = try_to_wake_up((struct task_struct *)wait->priv, mode, sync);
	if (ret)
		list_del_init(&wait->task_list);
	return ret;
}

extern "C" int autoremove_wake_function(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key)
{
	return autoremove_wake(wait, mode, sync);
}

// The entry's wake function; the usual one is done in place, saving its
// frame and the indirect call on every wake-up of a sleeper.
static __always_inline int wake_entry(struct wait_queue_entry *curr, unsigned int mode, int sync, void *key)
{
	if (curr->func == autoremove_wake_function)
		return autoremove_wake(curr, mode, sync);
	return curr->func(curr, mode, sync, key);
}

// An entry may unlink itself, so the next one is taken first; its flags
// are read before the call for the same reason. Non-exclusive waiters
// never count towards nr_exclusive (0 wakes everyone). Inline in each
// caller, whose arguments then fold.
static __always_inline int __wake_up_common(struct wait_queue_head *q, unsigned int mode, int nr_exclusive, int sync,
					    void *key)
{
	struct list_head *pos, *next;
	list_for_each_safe(pos, next, &q->task_list) {
		struct wait_queue_entry *curr = list_entry(pos, struct wait_queue_entry, task_list);
		unsigned int flags = curr->flags;
		if (wake_entry(curr, mode, sync, key) && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive)
			break;
	}
	return 0;
}

extern "C" void __wake_up(struct wait_queue_head *q, unsigned int mode, int nr_exclusive, void *key)
{
	irqsave_guard g(q->lock);
	__wake_up_common(q, mode, nr_exclusive, 0, key);
}

extern "C" void __wake_up_locked(struct wait_queue_head *q, unsigned int mode)
{
	__wake_up_common(q, mode, 1, 0, nullptr);
}

// The sync hint tells the woken task's class that the waker is about to
// sleep; it means nothing when everyone is woken.
extern "C" void __wake_up_sync(struct wait_queue_head *q, unsigned int mode, int nr_exclusive)
{
	if (unlikely(!q))
		return;
	int sync = nr_exclusive ? 1 : 0;
	irqsave_guard g(q->lock);
	__wake_up_common(q, mode, nr_exclusive, sync, nullptr);
}

// Bit waiters share their zone's small hashed table of queues.
extern "C" struct wait_queue_head *bit_waitqueue(void *word, int bit)
{
	const struct zone *zone = page_zone(virt_to_page(word));
	u64 val = (u64)word * 64 + (u64)bit;
	// A one-queue table would need a shift by 64, which the processor
	// takes as a shift by 0.
	if (!zone->page_waitqueue_bits)
		return &zone->page_waitqueues[0];
	u64 hash = (val * 0x9e37fffffffc0001ull) >> (64 - zone->page_waitqueue_bits);
	return &zone->page_waitqueues[hash];
}

extern "C" void __wake_up_bit(struct wait_queue_head *q, void *word, int bit)
{
	struct wait_bit_key key = {(unsigned long *)word, bit};
	if (waitqueue_active(q))
		__wake_up(q, TASK_NORMAL_SLEEP, 1, &key);
}

extern "C" void wake_up_bit(void *word, int bit) { __wake_up_bit(bit_waitqueue(word, bit), word, bit); }

// Several bits share a bucket: only waiters on this bit, once it is
// clear, are woken, and the others do not count as woken.
extern "C" int wake_bit_function(struct wait_queue_entry *wait, unsigned int mode, int sync, void *arg)
{
	struct wait_bit_key *key = (struct wait_bit_key *)arg;
	struct wait_bit_queue *wbq = container_of(wait, struct wait_bit_queue, wait);
	if (wbq->key.word != key->word || wbq->key.bit != key->bit || test_bit(key->bit, key->word))
		return 0;
	return autoremove_wake_function(wait, mode, sync, key);
}

extern "C" int __sched __wait_on_bit(struct wait_queue_head *q, struct wait_bit_queue *wbq, int (*action)(void *),
			     unsigned int mode)
{
	int ret = 0;
	do {
		prepare_to_wait(q, &wbq->wait, (int)mode);
		if (test_bit(wbq->key.bit, wbq->key.word))
			ret = action(wbq->key.word);
	} while (test_bit(wbq->key.bit, wbq->key.word) && !ret);
	finish_wait(q, &wbq->wait);
	return ret;
}

extern "C" int __sched out_of_line_wait_on_bit(void *word, int bit, int (*action)(void *), unsigned int mode)
{
	DEFINE_WAIT_BIT(wait, word, bit);
	return __wait_on_bit(bit_waitqueue(word, bit), &wait, action, mode);
}

extern "C" int __sched __wait_on_bit_lock(struct wait_queue_head *q, struct wait_bit_queue *wbq, int (*action)(void *),
				  unsigned int mode)
{
	do {
		prepare_to_wait_exclusive(q, &wbq->wait, (int)mode);
		if (test_bit(wbq->key.bit, wbq->key.word)) {
			if (int ret = action(wbq->key.word); ret) {
				abort_exclusive_wait(q, &wbq->wait, mode, &wbq->key);
				return ret;
			}
		}
	} while (test_and_set_bit(wbq->key.bit, wbq->key.word));
	finish_wait(q, &wbq->wait);
	return 0;
}

extern "C" int __sched out_of_line_wait_on_bit_lock(void *word, int bit, int (*action)(void *), unsigned int mode)
{
	DEFINE_WAIT_BIT(wait, word, bit);
	return __wait_on_bit_lock(bit_waitqueue(word, bit), &wait, action, mode);
}

extern "C" void complete(struct completion *x)
{
	irqsave_guard g(x->wait.lock);
	x->done++;
	__wake_up_common(&x->wait, TASK_NORMAL_SLEEP, 1, 0, nullptr);
}

extern "C" void complete_all(struct completion *x)
{
	irqsave_guard g(x->wait.lock);
	x->done += 0x7fffffffu;
	__wake_up_common(&x->wait, TASK_NORMAL_SLEEP, 0, 0, nullptr);
}

static int signal_stops_wait(long state, struct task_struct *p)
{
	if (state == TASK_INTERRUPTIBLE)
		return signal_pending(p);
	if (state == TASK_KILLABLE)
		return fatal_signal_pending(p);
	return 0;
}

// Returns the time left (1 when it completed exactly as the time ran out,
// so that completion is never mistaken for a timeout), 0 on timeout or
// -ERESTARTSYS when a signal came first, with done left as it was.
// Inline in each kind of wait, so that its state and limit fold away.
static __always_inline long wait_for_common(struct completion *x, long timeout, long state)
{
	__might_sleep(__FILE__, __LINE__);
	spin_lock_irq(&x->wait.lock);
	if (!x->done) {
		DECLARE_WAITQUEUE(wait, current);
		wait.flags |= WQ_FLAG_EXCLUSIVE;
		list_add_tail(&wait.task_list, &x->wait.task_list);
		do {
			if (signal_stops_wait(state, current)) {
				timeout = -ERESTARTSYS;
				break;
			}
			__set_current_state(state);
			spin_unlock_irq(&x->wait.lock);
			timeout = schedule_timeout(timeout);
			spin_lock_irq(&x->wait.lock);
		} while (!x->done && timeout);
		list_del(&wait.task_list);
		if (!x->done) {
			spin_unlock_irq(&x->wait.lock);
			return timeout;
		}
	}
	x->done--;
	spin_unlock_irq(&x->wait.lock);
	return timeout ? timeout : 1;
}

extern "C" void __sched wait_for_completion(struct completion *x)
{
	wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}

extern "C" unsigned long __sched wait_for_completion_timeout(struct completion *x, unsigned long timeout)
{
	return (unsigned long)wait_for_common(x, (long)timeout, TASK_UNINTERRUPTIBLE);
}

extern "C" int __sched wait_for_completion_interruptible(struct completion *x)
{
	long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE);
	return t == -ERESTARTSYS ? (int)t : 0;
}

extern "C" long __sched wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout)
{
	return wait_for_common(x, (long)timeout, TASK_INTERRUPTIBLE);
}

extern "C" int __sched wait_for_completion_killable(struct completion *x)
{
	long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE);
	return t == -ERESTARTSYS ? (int)t : 0;
}

extern "C" int try_wait_for_completion(struct completion *x)
{
	irqsave_guard g(x->wait.lock);
	if (!x->done)
		return 0;
	x->done--;
	return 1;
}

extern "C" int completion_done(struct completion *x)
{
	irqsave_guard g(x->wait.lock);
	return x->done ? 1 : 0;
}

// A wake-up between the caller's test and the queueing is lost: these
// calls are kept for old callers that tolerate it.
static long __sched sleep_on_common(struct wait_queue_head *q, long state, long timeout)
{
	unsigned long flags;
	DECLARE_WAITQUEUE(wait, current);

	__set_current_state(state);
	spin_lock_irqsave(&q->lock, flags);
	list_add(&wait.task_list, &q->task_list);
	spin_unlock(&q->lock);
	timeout = schedule_timeout(timeout);
	spin_lock_irq(&q->lock);
	list_del(&wait.task_list);
	spin_unlock_irqrestore(&q->lock, flags);
	return timeout;
}

extern "C" void __sched sleep_on(struct wait_queue_head *q)
{
	sleep_on_common(q, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

extern "C" long __sched sleep_on_timeout(struct wait_queue_head *q, long timeout)
{
	return sleep_on_common(q, TASK_UNINTERRUPTIBLE, timeout);
}

extern "C" void __sched interruptible_sleep_on(struct wait_queue_head *q)
{
	sleep_on_common(q, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

extern "C" long __sched interruptible_sleep_on_timeout(struct wait_queue_head *q, long timeout)
{
	return sleep_on_common(q, TASK_INTERRUPTIBLE, timeout);
}
