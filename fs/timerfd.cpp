// Timer descriptors: a high-resolution timer whose expiries are counted
// and read as one number. A periodic timer is re-armed only when read (or
// queried), so a very short period cannot flood the processor.
#include <quarn/anon_inodes.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/hrtimer.h>
#include <quarn/ktime.h>
#include <quarn/poll.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/syscalls.h>
#include <quarn/time.h>
#include <quarn/uaccess.h>

#include "wait_locked.h"

#define TFD_TIMER_ABSTIME 1
#define TFD_CLOEXEC 0x80000 // O_CLOEXEC
#define TFD_NONBLOCK 0x800  // O_NONBLOCK

// Seconds from which a setting saturates to the largest time.
#define TIMERFD_SEC_MAX 9223372035l

namespace {

// One per descriptor, freed on release. ticks says whether there is something to read, while
// expired says that the timer has fired and was not armed again. They part when a query re-arms a
// timer whose ticks are still unread.
struct timerfd_ctx {
	struct hrtimer tmr;
	ktime_t tintv; // 0: one shot
	wait_queue_head_t wqh; // its lock guards the whole record
	u64 ticks; // expiries not yet read
	int expired;
	int clockid;
};

// Runs as the timer's callback and never restarts it; read or gettime does that. The wake-up is
// the locked kind because the queue's lock is already held.
enum hrtimer_restart timerfd_expire(struct hrtimer *htmr)
{
	struct timerfd_ctx *ctx = container_of(htmr, struct timerfd_ctx, tmr);
	irqsave_guard g(ctx->wqh.lock);
	ctx->expired = 1;
	ctx->ticks++;
	wake_up_locked(&ctx->wqh);
	return HRTIMER_NORESTART;
}

ktime_t timerfd_now(struct timerfd_ctx *ctx) { return ctx->tmr.base->get_time(); }

// Moves an expired periodic timer past now and arms it again; the
// intervals skipped beyond the first, already counted, are added.
void timerfd_rearm(struct timerfd_ctx *ctx)
{
	// Due at 10 with interval 10 and read at 35, the timer moves on 3 intervals to 40. ticks
	// becomes 1 + 3 - 1 = 3, for 10, 20 and 30.
	ctx->ticks += hrtimer_forward(&ctx->tmr, timerfd_now(ctx), ctx->tintv) - 1;
	(void)hrtimer_start(&ctx->tmr, ctx->tmr.expires, HRTIMER_MODE_ABS);
}

ktime_t timerfd_remaining(struct timerfd_ctx *ctx)
{
	// A timer already past due reports 0, not a negative time.
	ktime_t remaining = hrtimer_get_remaining(&ctx->tmr);
	return remaining < 0 ? 0 : remaining;
}

// The last second converted, 9223372035, still fits with 999999999 ns added; one second more could
// overflow an s64.
ktime_t timerfd_ktime(const struct timespec *ts)
{
	if (ts->tv_sec > TIMERFD_SEC_MAX)
		return KTIME_MAX;
	return (s64)ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}

// Needs the lock held and the old timer cancelled, because it initialises the timer afresh. Unread
// ticks are dropped, and a zero it_value leaves the timer disarmed.
void timerfd_setup(struct timerfd_ctx *ctx, int flags, const struct itimerspec *ktmr)
{
	enum hrtimer_mode htmode = (flags & TFD_TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
	ktime_t texp = timerfd_ktime(&ktmr->it_value);
	ctx->expired = 0;
	ctx->ticks = 0;
	ctx->tintv = timerfd_ktime(&ktmr->it_interval);
	hrtimer_init(&ctx->tmr, ctx->clockid, htmode);
	ctx->tmr.expires = texp;
	ctx->tmr.function = timerfd_expire;
	if (texp != 0)
		(void)hrtimer_start(&ctx->tmr, texp, htmode);
}

// The cancel waits for a running callback, which still uses the context, so it must precede the
// kfree and must not be made under the lock.
int timerfd_release(struct inode *inode, struct file *file)
{
	auto *ctx = (struct timerfd_ctx *)file->private_data;
	(void)hrtimer_cancel(&ctx->tmr);
	kfree(ctx);
	return 0;
}

unsigned int timerfd_poll(struct file *file, poll_table *wait)
{
	auto *ctx = (struct timerfd_ctx *)file->private_data;
	// Queued before ticks is looked at, so an expiry in between still wakes the poller.
	poll_wait(file, &ctx->wqh, wait);
	irqsave_guard g(ctx->wqh.lock);
	return ctx->ticks ? POLLIN : 0;
}

// Waits for a tick unless the descriptor is non-blocking, then hands over the count and resets it.
// With no ticks the result is -EAGAIN or whatever the interrupted wait returned.
ssize_t timerfd_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	auto *ctx = (struct timerfd_ctx *)file->private_data;
	if (count < sizeof(u64))
		return -EINVAL;
	ssize_t res = -EAGAIN;
	u64 ticks = 0;
	{
		spin_irq_guard g(ctx->wqh.lock);
		if (!ctx->ticks && !(file->f_flags & O_NONBLOCK))
			res = wait_locked_interruptible(&ctx->wqh, [&] { return ctx->ticks != 0; });
		if (ctx->ticks) {
			// Re-arming comes before the count is taken, so intervals that passed unread are part
			// of this result.
			if (ctx->expired && ctx->tintv)
				timerfd_rearm(ctx);
			ticks = ctx->ticks;
			ctx->expired = 0;
			ctx->ticks = 0;
		}
	}
	// Copied after the lock is dropped, since touching user memory may sleep.
	if (ticks)
		res = copy_to_user(buf, &ticks, sizeof(ticks)) ? -EFAULT : (ssize_t)sizeof(ticks);
	return res;
}

const struct file_operations timerfd_fops = {
	.read = timerfd_read,
	.poll = timerfd_poll,
	.release = timerfd_release,
};

bool timespec_valid_setting(const struct timespec *ts)
{
	// The unsigned comparison refuses negative nanoseconds as well as a full second or more.
	return ts->tv_sec >= 0 && (unsigned long)ts->tv_nsec < (unsigned long)NSEC_PER_SEC;
}

struct itimerspec timerfd_report(struct timerfd_ctx *ctx)
{
	struct itimerspec t;
	t.it_value = ns_to_timespec(timerfd_remaining(ctx));
	t.it_interval = ns_to_timespec(ctx->tintv);
	return t;
}

} // namespace

EXTERN_C_BEGIN

long sys_timerfd_create(int clockid, int flags)
{
	// The cast turns a negative clock into a huge number, so one comparison refuses both ends.
	if ((flags & ~(TFD_CLOEXEC | TFD_NONBLOCK)) || (unsigned int)clockid > CLOCK_MONOTONIC)
		return -EINVAL;
	auto *ctx = (struct timerfd_ctx *)kzalloc(sizeof(struct timerfd_ctx), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	init_waitqueue_head(&ctx->wqh);
	ctx->clockid = clockid;
	hrtimer_init(&ctx->tmr, clockid, HRTIMER_MODE_ABS);
	int ufd = anon_inode_getfd("[timerfd]", &timerfd_fops, ctx, flags);
	// No file took over the context, so release will never free it.
	if (ufd < 0)
		kfree(ctx);
	return ufd;
}

long sys_timerfd_settime(int ufd, int flags, user_in<struct itimerspec> utmr, user_out<struct itimerspec> otmr)
{
	struct itimerspec ktmr;
	if (copy_from(&ktmr, utmr))
		return -EFAULT;
	if ((unsigned int)flags > TFD_TIMER_ABSTIME || !timespec_valid_setting(&ktmr.it_value) ||
	    !timespec_valid_setting(&ktmr.it_interval))
		return -EINVAL;
	struct file *file = anon_inode_fget(ufd, &timerfd_fops);
	if (IS_ERR(file))
		return PTR_ERR(file);
	auto *ctx = (struct timerfd_ctx *)file->private_data;
	struct itimerspec kotmr;
	// A running timer function holds the lock we would need: let it end.
	for (;;) {
		// The loop is left with the lock held, and it stays held until the new setting is in
		// place, so no expiry can slip in between.
		spin_lock_irq(&ctx->wqh.lock);
		if (hrtimer_try_to_cancel(&ctx->tmr) >= 0)
			break;
		spin_unlock_irq(&ctx->wqh.lock);
		cpu_relax();
	}
	// Makes the old setting report the time to its next expiry instead of 0. The skipped intervals
	// go uncounted, as the setup below clears ticks anyway.
	if (ctx->expired && ctx->tintv)
		(void)hrtimer_forward(&ctx->tmr, timerfd_now(ctx), ctx->tintv);
	kotmr = timerfd_report(ctx);
	timerfd_setup(ctx, flags, &ktmr);
	spin_unlock_irq(&ctx->wqh.lock);
	fput(file);
	// The new setting is already in force, and stays so even if this copy fails.
	if (!otmr.is_null() && copy_to(otmr, &kotmr))
		return -EFAULT;
	return 0;
}

long sys_timerfd_gettime(int ufd, user_out<struct itimerspec> otmr)
{
	struct file *file = anon_inode_fget(ufd, &timerfd_fops);
	if (IS_ERR(file))
		return PTR_ERR(file);
	auto *ctx = (struct timerfd_ctx *)file->private_data;
	struct itimerspec kotmr;
	{
		spin_irq_guard g(ctx->wqh.lock);
		if (ctx->expired && ctx->tintv) {
			// Cleared while ticks is kept: the next read still gets the count but does not re-arm
			// the running timer again.
			ctx->expired = 0;
			timerfd_rearm(ctx);
		}
		kotmr = timerfd_report(ctx);
	}
	fput(file);
	return copy_to(otmr, &kotmr) ? -EFAULT : 0;
}

EXTERN_C_END
