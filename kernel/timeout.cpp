// Sleeping on the timer wheel: a timed schedule and the msleep family.
#include <quarn/sched.h>
#include <quarn/timer.h>
#include <quarn/jiffies.h>
#include <quarn/export.h>
#include <quarn/printk.h>


// Puts the current task to sleep until a wheel timer or another wakeup ends it, and reports the
// jiffies left. The caller sets the task state first, as the wrappers do, because schedule() would
// otherwise leave the task runnable. The msleep pair loops over the wrappers, feeding each
// remainder back in.
static void schedule_timeout_wakeup(unsigned long data) { wake_up_process((struct task_struct *)data); }

static noinline long schedule_timeout_timed(long timeout);

// Most sleeps have no limit: they set up no timer and no frame for one.
extern "C" long __sched schedule_timeout(long timeout)
{
	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		schedule();
		return MAX_SCHEDULE_TIMEOUT;
	}
	return schedule_timeout_timed(timeout);
}
EXPORT_SYMBOL(schedule_timeout);

static noinline long __sched schedule_timeout_timed(long timeout)
{
	if (timeout < 0) {
		printk(KERN_ERR "schedule_timeout: wrong timeout value %lx\n", timeout);
		dump_stack();
		// The caller may already have marked itself sleeping; with no timer armed, its next
		// schedule() might never return.
		__set_current_state(TASK_RUNNING);
		return 0;
	}
	unsigned long expire = jiffies + timeout;
	struct wheel_timer timer;
	init_timer(&timer);
	timer.function = schedule_timeout_wakeup;
	timer.data = (unsigned long)current;
	__mod_timer(&timer, expire);
	schedule();
	// The timer lives in this stack frame, so an early wakeup must unlink it and wait out a
	// running handler before returning.
	del_timer_sync(&timer);
	// The signed difference survives jiffies wrapping: with expire 1000, waking at 990 leaves 10,
	// while waking at 1003 gives -3, returned as 0.
	long left = (long)(expire - jiffies);
	return left < 0 ? 0 : left;
}

extern "C" long __sched schedule_timeout_interruptible(long timeout)
{
	__set_current_state(TASK_INTERRUPTIBLE);
	return schedule_timeout(timeout);
}
EXPORT_SYMBOL(schedule_timeout_interruptible);

extern "C" long __sched schedule_timeout_uninterruptible(long timeout)
{
	__set_current_state(TASK_UNINTERRUPTIBLE);
	return schedule_timeout(timeout);
}
EXPORT_SYMBOL(schedule_timeout_uninterruptible);

extern "C" long __sched schedule_timeout_killable(long timeout)
{
	__set_current_state(TASK_KILLABLE);
	return schedule_timeout(timeout);
}
EXPORT_SYMBOL(schedule_timeout_killable);

extern "C" void msleep(unsigned int msecs)
{
	// The current tick is already partly over, so one more keeps the sleep from ending short.
	unsigned long timeout = msecs_to_jiffies(msecs) + 1;
	while (timeout)
		timeout = schedule_timeout_uninterruptible(timeout);
}
EXPORT_SYMBOL(msleep);

extern "C" unsigned long msleep_interruptible(unsigned int msecs)
{
	unsigned long timeout = msecs_to_jiffies(msecs) + 1;
	while (timeout && !signal_pending(current))
		timeout = schedule_timeout_interruptible(timeout);
	return jiffies_to_msecs(timeout);
}
EXPORT_SYMBOL(msleep_interruptible);
