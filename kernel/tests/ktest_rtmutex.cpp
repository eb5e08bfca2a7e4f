// Priority-inheriting mutexes between real kernel threads: a real-time
// thread blocked on a lock that the start-up thread holds lends it its
// priority until the release, and a timed wait ends on the real timer.
#include <quarn/completion.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/hrtimer.h>
#include <quarn/kthread.h>
#include <quarn/ktest.h>
#include <quarn/ktime.h>
#include <quarn/rtmutex.h>
#include "../sched_rq.h"

namespace {

// Two cases run the start-up thread against one contender kthread over a single rt_mutex. In the
// first the caller holds the lock and the contender blocks on it, lending its priority; in the
// second the contender holds it and the caller's timed lock runs out. The completions in the
// shared struct order the two threads: holding says the lock is taken, release lets a holding
// contender go on, and done comes after its unlock.
struct contender {
	struct rt_mutex *lock;
	struct completion holding, release, done;
	bool hold; // keep the lock until release is completed
	int got;
};

int contender_thread(void *data)
{
	auto *c = static_cast<contender *>(data);
	rt_mutex_lock(c->lock);
	c->got = 1;
	if (c->hold) {
		complete(&c->holding);
		wait_for_completion(&c->release);
	}
	rt_mutex_unlock(c->lock);
	complete(&c->done);
	return 0;
}

void start_contender(struct ktest *t, contender *c, struct rt_mutex *lock, bool hold, int rt_priority,
		     bool *started)
{
	c->lock = lock;
	c->hold = hold;
	c->got = 0;
	init_completion(&c->holding);
	init_completion(&c->release);
	init_completion(&c->done);
	// Created but not yet woken, so the policy set below is in force before the thread first tries
	// the lock.
	struct task_struct *k = kthread_create(contender_thread, c, "ktest-rtmutex");
	*started = !IS_ERR(k);
	KEXPECT(t, *started);
	if (!*started)
		return;
	if (rt_priority) {
		struct sched_param sp = {rt_priority};
		KEXPECT(t, sched_setscheduler_nocheck(k, POLICY_FIFO, &sp) == 0);
	}
	wake_up_process(k);
}

void holder_runs_at_the_waiters_priority_until_release(struct ktest *t)
{
	static struct rt_mutex lock;
	static contender c;
	rt_mutex_init(&lock);
	struct task_struct *me = current;
	int normal = me->prio;
	KEXPECT(t, normal >= MAX_RT_PRIO);

	rt_mutex_lock(&lock);
	bool started;
	start_contender(t, &c, &lock, false, 50, &started);
	if (!started) {
		rt_mutex_unlock(&lock);
		return;
	}
	// The boost appears only once the contender has run and blocked, hence the poll. A larger
	// rt_priority gives a smaller prio, so 50 becomes MAX_RT_PRIO - 51.
	KEXPECT(t, ktest_wait_until([&] { return READ_ONCE(me->prio) == MAX_RT_PRIO - 1 - 50; }));
	KEXPECT(t, me->sched_class == &rt_sched_class);
	KEXPECT(t, !c.got);
	rt_mutex_unlock(&lock);
	// Checked without polling: the loan must be gone by the time the unlock returns.
	KEXPECT(t, me->prio == normal);
	KEXPECT(t, me->sched_class == &fair_sched_class);
	wait_for_completion(&c.done);
	KEXPECT(t, c.got);
	KEXPECT(t, !rt_mutex_is_locked(&lock));
	KEXPECT(t, plist_head_empty(&me->pi_waiters));
	rt_mutex_destroy(&lock);
}

void timed_wait_ends_on_its_expiry(struct ktest *t)
{
	static struct rt_mutex lock;
	static contender c;
	rt_mutex_init(&lock);
	bool started;
	start_contender(t, &c, &lock, true, 0, &started);
	if (!started)
		return;
	// Without this wait the caller could reach the lock first and take it instead of timing out.
	wait_for_completion(&c.holding);

	struct hrtimer_sleeper sl;
	hrtimer_init(&sl.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	hrtimer_init_sleeper(&sl, current);
	ktime_t start = ktime_get();
	// Absolute expiry in nanoseconds: 20 ms after start.
	sl.timer.expires = start + 20 * 1000000ll;
	int ret = rt_mutex_timed_lock(&lock, &sl, 0);
	KEXPECT(t, ret == -ETIMEDOUT);
	KEXPECT(t, ktime_get() - start >= 20 * 1000000ll);
	// A timed-out waiter must leave nothing behind: no running timer, no queue entry, no changed
	// priority.
	KEXPECT(t, !hrtimer_active(&sl.timer));
	KEXPECT(t, current->pi_blocked_on == nullptr);
	KEXPECT(t, plist_head_empty(&lock.waiters));
	KEXPECT(t, current->prio == current->normal_prio);

	complete(&c.release);
	wait_for_completion(&c.done);
	KEXPECT(t, !rt_mutex_is_locked(&lock));
}

} // namespace

KTEST_SUITE(rtmutex, "rtmutex", KTEST_LATE,
	    {"holder runs at the waiter's priority until release", holder_runs_at_the_waiters_priority_until_release},
	    {"timed wait ends on its expiry", timed_wait_ends_on_its_expiry});
