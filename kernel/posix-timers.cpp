// POSIX clocks and timers. Clock ids 0-15 index a table of methods (an
// empty method means the common one); negative ids are the CPU-time
// clocks. A timer on a normal clock is an hrtimer that queues the signal
// record made at create time. A periodic timer is re-armed only when its
// signal is taken, so missed periods show as the overrun count.
//
// Lock order: idr_lock -> it_lock (lookup); tasklist_lock -> siglock
// (create); it_lock -> siglock (delete). The set and delete paths retry
// while a handler runs rather than wait for it under it_lock.
#include <quarn/posix-timers.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/idr.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/ktime.h>
#include <quarn/pid.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <quarn/tick.h>
#include <quarn/time.h>
#include <quarn/user_ptr.h>

namespace {

// Zeroed at start and filled by register_posix_clock, which copies the caller's record. An entry
// with neither clock_getres nor res counts as unregistered, so its id is refused.
struct posix_clock posix_clocks[MAX_CLOCKS];
struct kmem_cache *posix_timers_cache;
struct idr posix_timers_id;
// Guards posix_timers_id, and also the life of a timer: release_posix_timer takes the id out under
// it before freeing, so whatever a lookup finds while holding it is still allocated.
DEFINE_SPINLOCK(idr_lock);

// it_requeue_pending's bit 0: a periodic timer's signal is queued and
// its re-arm waits for the dequeue.
constexpr int requeue_pending = 1;

// SIGEV_THREAD_ID is a flag beside the kind, so SIGEV_SIGNAL | SIGEV_THREAD_ID has to compare
// equal to SIGEV_SIGNAL here.
int sigev_kind(const struct posix_timer *timr) { return timr->it_sigev_notify & ~SIGEV_THREAD_ID; }

bool invalid_clockid(clockid_t which)
{
	if (which < 0) // the CPU-time clocks check their own ids
		return false;
	if ((unsigned int)which >= MAX_CLOCKS)
		return true;
	return !posix_clocks[which].clock_getres && !posix_clocks[which].res;
}

bool timespec_ok(const struct timespec *ts)
{
	// The unsigned cast folds two tests into one: a tv_nsec of -1 becomes a huge number and fails,
	// as 1000000000 does, while 999999999 passes.
	return ts->tv_sec >= 0 && (unsigned long)ts->tv_nsec < (unsigned long)NSEC_PER_SEC;
}

// The common methods.

int common_clock_get(clockid_t, struct timespec *tp)
{
	getnstimeofday(tp);
	return 0;
}

int common_clock_set(clockid_t, struct timespec *tp) { return do_sys_settimeofday(tp, nullptr); }

int common_timer_create(struct posix_timer *timr)
{
	hrtimer_init(&timr->it.real.timer, timr->it_clock, HRTIMER_MODE_ABS);
	return 0;
}

int common_nsleep(clockid_t which, int flags, struct timespec *t, user_out<struct timespec> rmtp)
{
	return (int)hrtimer_nanosleep(t, rmtp, flags & TIMER_ABSTIME ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL, which);
}

ktime_t timer_base_now(const struct hrtimer *timer) { return timer->base->get_time(); }

// Runs under it_lock and may change the timer, not only read it. An all-zero result means
// disarmed, which is what a one-shot timer gives once it has fired or been cancelled.
void common_timer_get(struct posix_timer *timr, struct itimerspec *cur)
{
	struct hrtimer *timer = &timr->it.real.timer;
	const ktime_t interval = timr->it.real.interval;
	memset(cur, 0, sizeof(*cur));
	if (interval)
		cur->it_interval = ns_to_timespec(interval);
	else if (!hrtimer_active(timer) && sigev_kind(timr) != SIGEV_NONE)
		return;
	// With a 10 ms interval, an expiry at 100 ms and now at 125 ms, the forward moves the expiry
	// to 130 ms and adds 3 to it_overrun, and 5 ms are reported as remaining. Periods counted here
	// are not counted again at the re-arm, since that starts from the moved expiry.
	ktime_t now = timer_base_now(timer);
	// A periodic timer that is not running on its own is brought up to now.
	if (interval && ((timr->it_requeue_pending & requeue_pending) || sigev_kind(timr) == SIGEV_NONE))
		timr->it_overrun += (int)hrtimer_forward(timer, now, interval);
	ktime_t remaining = timer->expires - now;
	if (remaining > 0)
		cur->it_value = ns_to_timespec(remaining);
	else if (sigev_kind(timr) != SIGEV_NONE)
		cur->it_value.tv_nsec = 1; // expired but not yet handled: still armed
}

// Takes it_lock, which a set or delete may hold at that moment; that is why those only try to
// cancel. For a periodic timer the normal result is no restart: the signal carries the new
// it_requeue_pending, and do_schedule_next_timer re-arms when it is dequeued.
hrtimer_restart posix_timer_fn(struct hrtimer *timer)
{
	auto *timr = container_of(timer, struct posix_timer, it.real.timer);
	irqsave_guard guard(timr->it_lock);
	enum hrtimer_restart ret = HRTIMER_NORESTART;
	int si_private = 0;
	if (timr->it.real.interval)
		si_private = ++timr->it_requeue_pending;
	if (posix_timer_event(timr, si_private) && timr->it.real.interval) {
		// Ignored, so no dequeue will re-arm it: it runs on by itself, at
		// most once a tick so that a tiny period cannot hog the processor.
		ktime_t now = timer_base_now(timer);
		// Moving now 1 ms ahead forces the forward past that point: a 100 us period next fires
		// more than 1 ms from now, and the periods jumped over go into it_overrun.
		if (timr->it.real.interval < (ktime_t)NSEC_PER_MSEC)
			now += NSEC_PER_MSEC;
		timr->it_overrun += (int)hrtimer_forward(timer, now, timr->it.real.interval);
		// The count went odd above for a signal that was never queued. A second step makes it even
		// again, so common_timer_get does not treat the running timer as waiting for a dequeue.
		++timr->it_requeue_pending;
		ret = HRTIMER_RESTART;
	}
	return ret;
}

// Called with it_lock held, and possibly more than once for one request. The old setting has to be
// read before the interval is cleared, so only the first call can report it.
int common_timer_set(struct posix_timer *timr, int flags, struct itimerspec *nw, struct itimerspec *old)
{
	struct hrtimer *timer = &timr->it.real.timer;
	if (old)
		common_timer_get(timr, old);
	// Cleared before the cancel: if the handler is already running and waiting for it_lock, it
	// then sees a one-shot timer and does not restart itself, so the caller's retry comes to an
	// end.
	timr->it.real.interval = 0;
	if (hrtimer_try_to_cancel(timer) < 0)
		return TIMER_RETRY;
	// A signal still queued from the old setting no longer re-arms.
	timr->it_requeue_pending = (timr->it_requeue_pending + 2) & ~requeue_pending;
	timr->it_overrun_last = 0;
	// A zero it_value disarms. The timer is already cancelled and its interval cleared, so a
	// nonzero it_interval in the same request is dropped.
	if (!nw->it_value.tv_sec && !nw->it_value.tv_nsec)
		return 0;
	const enum hrtimer_mode mode = flags & TIMER_ABSTIME ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
	// The mode can differ from the last setting, so the hrtimer is set up again. This is allowed
	// only because the cancel succeeded and it is not queued; function and expiry are filled in
	// afterwards.
	hrtimer_init(timer, timr->it_clock, mode);
	timer->function = posix_timer_fn;
	timer->expires = ktime_from_timespec(&nw->it_value);
	timr->it.real.interval = ktime_from_timespec(&nw->it_interval);
	// The handler never runs for this kind, so common_timer_get works the reading out from the
	// expiry alone. ktime_add_safe caps a huge relative time instead of letting the sum wrap
	// negative.
	if (sigev_kind(timr) == SIGEV_NONE) {
		// Never queued: only its reading counts, against an absolute expiry.
		if (mode == HRTIMER_MODE_REL)
			timer->expires = ktime_add_safe(timer->expires, timer_base_now(timer));
		return 0;
	}
	hrtimer_start(timer, timer->expires, mode);
	return 0;
}

// On TIMER_RETRY the caller must drop it_lock before trying again, because the running handler may
// be spinning on it. The cleared interval keeps that handler from re-arming.
int common_timer_del(struct posix_timer *timr)
{
	timr->it.real.interval = 0;
	return hrtimer_try_to_cancel(&timr->it.real.timer) < 0 ? TIMER_RETRY : 0;
}

// Re-arms on the original grid of periods, not from the moment the signal was taken, so a late
// dequeue causes no drift.
void schedule_next_timer(struct posix_timer *timr)
{
	struct hrtimer *timer = &timr->it.real.timer;
	if (!timr->it.real.interval)
		return;
	// The count includes the period whose signal is now being taken, and the start value of -1
	// cancels that one. Expired at 100 ms with a 10 ms period and taken at 125 ms: the forward
	// returns 3, -1 + 3 = 2 missed periods.
	timr->it_overrun += (unsigned int)hrtimer_forward(timer, timer_base_now(timer), timr->it.real.interval);
	timr->it_overrun_last = timr->it_overrun;
	timr->it_overrun = -1;
	// Back to even: no signal is outstanding, and a stale one carrying the previous odd value no
	// longer matches.
	++timr->it_requeue_pending;
	hrtimer_start(timer, timer->expires, HRTIMER_MODE_ABS);
}

// The dispatch: CPU-time clocks, else the clock's method, else the common one.
struct posix_clock *clock_of(clockid_t which) { return &posix_clocks[which]; }

// The sign has to be tested before the table is touched, since a negative id would index in front
// of it. The upper bound is not tested here; callers go through invalid_clockid first.
int dispatch_clock_get(clockid_t which, struct timespec *tp)
{
	if (which < 0)
		return posix_cpu_clock_get(which, tp);
	auto *c = clock_of(which);
	return c->clock_get ? c->clock_get(which, tp) : common_clock_get(which, tp);
}

int dispatch_timer_set(struct posix_timer *timr, int flags, struct itimerspec *nw, struct itimerspec *old)
{
	if (timr->it_clock < 0)
		return posix_cpu_timer_set(timr, flags, nw, old);
	auto *c = clock_of(timr->it_clock);
	return c->timer_set ? c->timer_set(timr, flags, nw, old) : common_timer_set(timr, flags, nw, old);
}

void dispatch_timer_get(struct posix_timer *timr, struct itimerspec *cur)
{
	if (timr->it_clock < 0)
		return posix_cpu_timer_get(timr, cur);
	auto *c = clock_of(timr->it_clock);
	if (c->timer_get)
		c->timer_get(timr, cur);
	else
		common_timer_get(timr, cur);
}

int dispatch_timer_del(struct posix_timer *timr)
{
	if (timr->it_clock < 0)
		return posix_cpu_timer_del(timr);
	auto *c = clock_of(timr->it_clock);
	return c->timer_del ? c->timer_del(timr) : common_timer_del(timr);
}

// The coarse clocks (5 and 6): the time of the last tick. i386 C
// libraries read the coarse real-time clock for time().
int coarse_real_get(clockid_t, struct timespec *tp)
{
	*tp = current_kernel_time();
	return 0;
}

int coarse_mono_get(clockid_t, struct timespec *tp)
{
	struct timespec now, tomono;
	unsigned seq;
	// The wall time and its offset to monotonic form a pair. If the clock is set between the two
	// reads, their sum would be wrong by the size of the step, so both are read again.
	do {
		seq = read_seqbegin(&xtime_lock);
		now = current_kernel_time();
		tomono = wall_to_monotonic;
	} while (read_seqretry(&xtime_lock, seq));
	// The nanosecond parts can add up to more than a second: 700000000 + 600000000 is carried into
	// one more second and 300000000 ns.
	set_normalized_timespec(tp, now.tv_sec + tomono.tv_sec, now.tv_nsec + tomono.tv_nsec);
	return 0;
}

int no_timer_create(struct posix_timer *) { return -EOPNOTSUPP; }

// The signal record is allocated now so that an expiry, which runs in interrupt context, needs no
// memory. The zeroed it_process keeps posix_timer_lock from handing out the timer until
// attach_timer sets it.
struct posix_timer *alloc_posix_timer()
{
	auto *timr = (struct posix_timer *)kmem_cache_zalloc(posix_timers_cache, GFP_KERNEL);
	if (!timr)
		return nullptr;
	timr->sigq = sigqueue_alloc();
	if (!timr->sigq) {
		kmem_cache_free(posix_timers_cache, timr);
		return nullptr;
	}
	// posix_timer_event never sets si_overrun while do_schedule_next_timer adds to it, so the
	// record has to start from zero.
	memset(&timr->sigq->info, 0, sizeof(timr->sigq->info));
	return timr;
}

// The caller must not hold it_lock: idr_lock comes first in the order, and the lock is freed with
// the timer. id_set is false when creation failed before an id was assigned.
void release_posix_timer(struct posix_timer *timr, bool id_set)
{
	if (id_set) {
		irqsave_guard guard(idr_lock);
		idr_remove(&posix_timers_id, timr->it_id);
	}
	sigqueue_free(timr->sigq);
	kmem_cache_free(posix_timers_cache, timr);
}

// The timer with it_lock held, when the id names one of the caller's
// process; else none.
struct posix_timer *posix_timer_lock(timer_t timer_id, unsigned long *flags)
{
	if (timer_id < 0)
		return nullptr;
	spin_lock_irqsave(&idr_lock, *flags);
	auto *timr = (struct posix_timer *)idr_find(&posix_timers_id, timer_id);
	if (timr) {
		// Taken before idr_lock is dropped; in a gap between the two the timer could be deleted
		// and freed. Interrupts are already off, and the state saved in flags is restored later by
		// unlock_timer.
		spin_lock_irqs_off(&timr->it_lock);
		// A null it_process marks a timer still being created or already deleted. On a mismatch
		// it_lock is released before idr_lock, so a deleter waiting for idr_lock cannot free the
		// timer under this code.
		if (timr->it_id == timer_id && timr->it_process && same_thread_group(timr->it_process, current)) {
			spin_unlock(&idr_lock);
			return timr;
		}
		spin_unlock_irqs_off(&timr->it_lock);
	}
	spin_unlock_irqrestore(&idr_lock, *flags);
	return nullptr;
}

void unlock_timer(struct posix_timer *timr, unsigned long flags) { spin_unlock_irqrestore(&timr->it_lock, flags); }

// The task a sigevent names, under tasklist_lock: the caller's leader, or
// with SIGEV_THREAD_ID a thread of its own process; none when invalid.
struct task_struct *good_sigevent(const struct sigevent *event)
{
	struct task_struct *rtn = current->group_leader;
	const int kind = event->sigev_notify & ~SIGEV_THREAD_ID;
	if (event->sigev_notify & SIGEV_THREAD_ID) {
		rtn = find_task_by_vpid(event->sigev_notify_thread_id);
		if (!rtn || !same_thread_group(rtn, current) || kind != SIGEV_SIGNAL)
			return nullptr;
	}
	if (kind != SIGEV_NONE && (event->sigev_signo <= 0 || event->sigev_signo > SIGRTMAX))
		return nullptr;
	return rtn;
}

// Joins the timer to the target's process unless the target is exiting.
bool attach_timer(struct posix_timer *timr, struct task_struct *process)
{
	irqsave_guard guard(process->sighand->siglock);
	if (process->flags & TASK_EXITING)
		return false;
	timr->it_process = process;
	list_add(&timr->list, &process->signal->posix_timers);
	// Only a single thread is pinned, as it can exit before its process does. detach_target tests
	// the same flags, so whoever changes it_sigev_notify must settle the reference too.
	if (timr->it_sigev_notify == (SIGEV_SIGNAL | SIGEV_THREAD_ID))
		get_task_struct(process);
	return true;
}

// Drops the timer's hold on its target; the caller holds it_lock.
void detach_target(struct posix_timer *timr)
{
	if (!timr->it_process)
		return;
	if (timr->it_sigev_notify == (SIGEV_SIGNAL | SIGEV_THREAD_ID))
		put_task_struct(timr->it_process);
	timr->it_process = nullptr;
}

// exit_itimers' delete: the process is single-threaded by now.
void itimer_delete(struct posix_timer *timr)
{
	unsigned long flags;
	for (;;) {
		spin_lock_irqsave(&timr->it_lock, flags);
		if (dispatch_timer_del(timr) != TIMER_RETRY)
			break;
		spin_unlock_irqrestore(&timr->it_lock, flags);
		cpu_relax();
	}
	list_del(&timr->list);
	detach_target(timr);
	unlock_timer(timr, flags);
	release_posix_timer(timr, true);
}

template <class T> long put_record(user_out<T> uaddr, const T &value) { return copy_to(uaddr, &value); }

} // namespace

extern "C" {

// The record is copied, so a caller may pass a local one, as init_posix_timers does. The unsigned
// cast also turns negative ids away.
void register_posix_clock(clockid_t clock_id, struct posix_clock *new_clock)
{
	if ((unsigned int)clock_id >= MAX_CLOCKS) {
		printk("POSIX clock register failed for clock_id %d\n", clock_id);
		return;
	}
	posix_clocks[clock_id] = *new_clock;
}
EXPORT_SYMBOL(register_posix_clock);

int do_posix_clock_nosettime(clockid_t, struct timespec *) { return -EINVAL; }
EXPORT_SYMBOL(do_posix_clock_nosettime);

int do_posix_clock_nonanosleep(clockid_t, int, struct timespec *, user_out<struct timespec>) { return -EOPNOTSUPP; }
EXPORT_SYMBOL(do_posix_clock_nonanosleep);

// Called with it_lock held, since it may change the timer's target. A result above zero means the
// signal is ignored, which posix_timer_fn uses to keep a periodic timer going.
int posix_timer_event(struct posix_timer *timr, int si_private)
{
	struct siginfo *info = &timr->sigq->info;
	info->si_sys_private = si_private;
	info->si_signo = timr->it_sigev_signo;
	info->si_errno = 0;
	info->si_code = SI_TIMER;
	info->si_tid = timr->it_id;
	info->si_ptr = (void *)timr->it_sigev_value;
	if (timr->it_sigev_notify & SIGEV_THREAD_ID) {
		int ret = send_sigqueue(timr->sigq, timr->it_process, 0);
		if (ret >= 0)
			return ret;
		// The thread is gone: the process takes its signals from now on.
		struct task_struct *leader = timr->it_process->group_leader;
		// Clearing the thread flag goes with the put below: detach_target then finds no reference
		// left to drop. The leader is read beforehand because the put may free the thread.
		timr->it_sigev_notify = SIGEV_SIGNAL;
		put_task_struct(timr->it_process);
		timr->it_process = leader;
	}
	return send_sigqueue(timr->sigq, timr->it_process, 1);
}
EXPORT_SYMBOL_GPL(posix_timer_event);

void do_schedule_next_timer(struct siginfo *info)
{
	unsigned long flags;
	struct posix_timer *timr = posix_timer_lock(info->si_tid, &flags);
	if (!timr)
		return;
	// Example: the timer fires and the count goes from 0 to 1, which the signal carries. A settime
	// before the dequeue makes it (1 + 2) & ~1 = 2, so 1 no longer matches and the new setting is
	// left alone.
	if (timr->it_requeue_pending == info->si_sys_private) {
		if (timr->it_clock < 0)
			posix_cpu_timer_schedule(timr);
		else
			schedule_next_timer(timr);
		info->si_overrun += timr->it_overrun_last;
	}
	unlock_timer(timr, flags);
}

void exit_itimers(struct signal_struct *sig)
{
	// Each delete unlinks and frees the first entry, so the loop takes the head afresh instead of
	// following a pointer inside a freed timer.
	while (!list_empty(&sig->posix_timers))
		itimer_delete(list_entry(sig->posix_timers.next, struct posix_timer, list));
}

long do_timer_create(clockid_t which_clock, struct sigevent *event, user_out<timer_t> created_timer_id)
{
	if (invalid_clockid(which_clock))
		return -EINVAL;
	struct posix_timer *timr = alloc_posix_timer();
	if (!timr)
		return -EAGAIN;
	static struct irq_lock_class it_lock_class;
	__irq_spin_lock_init(&timr->it_lock, "&new_timer->it_lock", &it_lock_class);

	long error;
	bool id_set = false, created = false;
	int new_id;
	// idr_pre_get may sleep, so it runs outside the lock. Another creator can use up the memory it
	// set aside, in which case idr_get_new gives -EAGAIN and both steps are repeated.
	for (;;) {
		if (!idr_pre_get(&posix_timers_id, GFP_KERNEL)) {
			error = -EAGAIN;
			goto out;
		}
		{
			spin_irq_guard guard(idr_lock);
			error = idr_get_new(&posix_timers_id, timr, &new_id);
		}
		if (error != -EAGAIN)
			break;
	}
	if (error) {
		error = -EAGAIN; // no free id
		goto out;
	}
	id_set = true;
	timr->it_clock = which_clock;
	timr->it_id = new_id;
	timr->it_overrun = -1;

	if (which_clock < 0)
		error = posix_cpu_timer_create(timr);
	else if (clock_of(which_clock)->timer_create)
		error = clock_of(which_clock)->timer_create(timr);
	else
		error = common_timer_create(timr);
	if (error)
		goto out;
	// From here a failure undoes the clock's create too: a CPU-time
	// timer holds its task.
	created = true;

	// Written before the timer is attached, so a bad address is undone without touching the
	// process's list. The id cannot be used yet, because it_process is still null.
	if (put_record(created_timer_id, new_id)) {
		error = -EFAULT;
		goto out;
	}

	struct task_struct *process;
	if (event) {
		timr->it_sigev_notify = event->sigev_notify;
		timr->it_sigev_signo = event->sigev_signo;
		timr->it_sigev_value = event->sigev_value;
		// Held over both the search and the attach, so that the thread found cannot go away before
		// attach_timer has taken its reference.
		read_lock(&tasklist_lock);
		process = good_sigevent(event);
		if (process && !attach_timer(timr, process))
			process = nullptr;
		read_unlock(&tasklist_lock);
		if (!process) {
			error = -EINVAL;
			goto out;
		}
	} else {
		timr->it_sigev_notify = SIGEV_SIGNAL;
		timr->it_sigev_signo = SIGALRM;
		timr->it_sigev_value = (u64)new_id;
		process = current->group_leader;
		if (!attach_timer(timr, process)) {
			error = -EINVAL;
			goto out;
		}
	}
	// Once attached, the timer can be deleted by another thread that knows the id, so timr is not
	// touched again. The failure paths all leave before a successful attach and therefore need no
	// unlinking or detach_target.
	return 0;
out:
	if (created)
		(void)dispatch_timer_del(timr); // never armed: nothing runs to retry for
	release_posix_timer(timr, id_set);
	return error;
}

long do_timer_settime(timer_t timer_id, int flags, struct itimerspec *nw, struct itimerspec *old)
{
	if (!timespec_ok(&nw->it_interval) || !timespec_ok(&nw->it_value))
		return -EINVAL;
	int error;
	// Each round looks the id up again, as the timer may be deleted while unlocked. old is dropped
	// after the first round because common_timer_set has by then cleared the interval and a second
	// reading would lose it.
	do {
		unsigned long lock_flags;
		struct posix_timer *timr = posix_timer_lock(timer_id, &lock_flags);
		if (!timr)
			return -EINVAL;
		error = dispatch_timer_set(timr, flags, nw, old);
		unlock_timer(timr, lock_flags);
		// The old value was read on the first round.
		old = nullptr;
		if (error == TIMER_RETRY)
			cpu_relax();
	} while (error == TIMER_RETRY);
	return error;
}

long do_timer_gettime(timer_t timer_id, struct itimerspec *cur)
{
	unsigned long flags;
	struct posix_timer *timr = posix_timer_lock(timer_id, &flags);
	if (!timr)
		return -EINVAL;
	dispatch_timer_get(timr, cur);
	unlock_timer(timr, flags);
	return 0;
}

long do_clock_settime(clockid_t which_clock, struct timespec *tp)
{
	if (invalid_clockid(which_clock))
		return -EINVAL;
	if (which_clock < 0)
		return posix_cpu_clock_set(which_clock, tp);
	auto *c = clock_of(which_clock);
	return c->clock_set ? c->clock_set(which_clock, tp) : common_clock_set(which_clock, tp);
}

long do_clock_gettime(clockid_t which_clock, struct timespec *tp)
{
	if (invalid_clockid(which_clock))
		return -EINVAL;
	return dispatch_clock_get(which_clock, tp);
}

long do_clock_getres(clockid_t which_clock, struct timespec *tp)
{
	if (which_clock < 0)
		return posix_cpu_clock_getres(which_clock, tp);
	if (which_clock >= MAX_CLOCKS)
		return -EINVAL;
	auto *c = clock_of(which_clock);
	if (c->clock_getres)
		return c->clock_getres(which_clock, tp);
	if (!c->res)
		return -EINVAL;
	*tp = {0, c->res};
	return 0;
}

long do_clock_nanosleep(clockid_t which_clock, int flags, struct timespec *t, user_out<struct timespec> rmtp)
{
	if (invalid_clockid(which_clock))
		return -EINVAL;
	if (!timespec_ok(t))
		return -EINVAL;
	if (which_clock < 0)
		return posix_cpu_nsleep(which_clock, flags, t, rmtp);
	auto *c = clock_of(which_clock);
	return c->nsleep ? c->nsleep(which_clock, flags, t, rmtp) : common_nsleep(which_clock, flags, t, rmtp);
}

// The system calls.

long sys_timer_create(clockid_t which_clock, user_in<struct sigevent> timer_event_spec, user_out<timer_t> created_timer_id)
{
	// Without a sigevent the default applies: SIGALRM to the process, with the timer id as the
	// signal's value.
	if (timer_event_spec.is_null())
		return do_timer_create(which_clock, nullptr, created_timer_id);
	struct sigevent event;
	if (copy_from(&event, timer_event_spec))
		return -EFAULT;
	return do_timer_create(which_clock, &event, created_timer_id);
}

long sys_timer_settime(timer_t timer_id, int flags, user_in<struct itimerspec> new_setting,
		       user_out<struct itimerspec> old_setting)
{
	if (new_setting.is_null())
		return -EINVAL;
	struct itimerspec nw, old;
	if (copy_from(&nw, new_setting))
		return -EFAULT;
	long error = do_timer_settime(timer_id, flags, &nw, !old_setting.is_null() ? &old : nullptr);
	// By now the new setting is in force; a failed copy of the old one reports -EFAULT but does
	// not take it back.
	if (!error && !old_setting.is_null() && put_record(old_setting, old))
		return -EFAULT;
	return error;
}

long sys_timer_gettime(timer_t timer_id, user_out<struct itimerspec> setting)
{
	struct itimerspec cur;
	if (long error = do_timer_gettime(timer_id, &cur); error)
		return error;
	return put_record(setting, cur);
}

long sys_timer_getoverrun(timer_t timer_id)
{
	unsigned long flags;
	struct posix_timer *timr = posix_timer_lock(timer_id, &flags);
	if (!timr)
		return -EINVAL;
	// The count fixed when the last signal was taken, not the running it_overrun; common_timer_set
	// puts it back to 0.
	int overrun = timr->it_overrun_last;
	unlock_timer(timr, flags);
	return overrun;
}

long sys_timer_delete(timer_t timer_id)
{
	unsigned long flags;
	struct posix_timer *timr;
	for (;;) {
		timr = posix_timer_lock(timer_id, &flags);
		if (!timr)
			return -EINVAL;
		if (dispatch_timer_del(timr) != TIMER_RETRY)
			break;
		unlock_timer(timr, flags);
		cpu_relax();
	}
	{
		// The list belongs to the whole process and other threads may be adding to it. The
		// caller's own siglock is the right one, as posix_timer_lock has checked that the target
		// shares its thread group.
		irqsave_guard guard(current->sighand->siglock);
		list_del(&timr->list);
	}
	// Clearing it_process before it_lock is dropped makes a concurrent lookup of the same id fail,
	// so a second delete gets -EINVAL and the timer is freed once.
	detach_target(timr);
	unlock_timer(timr, flags);
	release_posix_timer(timr, true);
	return 0;
}

long sys_clock_settime(clockid_t which_clock, user_in<struct timespec> tp)
{
	if (invalid_clockid(which_clock))
		return -EINVAL;
	struct timespec ts;
	if (copy_from(&ts, tp))
		return -EFAULT;
	return do_clock_settime(which_clock, &ts);
}

long sys_clock_gettime(clockid_t which_clock, user_out<struct timespec> tp)
{
	struct timespec ts;
	if (long error = do_clock_gettime(which_clock, &ts); error)
		return error;
	return put_record(tp, ts);
}

long sys_clock_getres(clockid_t which_clock, user_out<struct timespec> tp)
{
	struct timespec ts;
	if (long error = do_clock_getres(which_clock, &ts); error)
		return error;
	// A null tp is allowed and merely asks whether the clock exists.
	return !tp.is_null() ? put_record(tp, ts) : 0;
}

long sys_clock_nanosleep(clockid_t which_clock, int flags, user_in<struct timespec> rqtp, user_out<struct timespec> rmtp)
{
	if (invalid_clockid(which_clock))
		return -EINVAL;
	struct timespec t;
	if (copy_from(&t, rqtp))
		return -EFAULT;
	return do_clock_nanosleep(which_clock, flags, &t, rmtp);
}

} // extern "C"

static int init_posix_timers(void)
{
	struct posix_clock clock_realtime = {.clock_getres = hrtimer_get_res};
	struct posix_clock clock_monotonic = {
		.clock_getres = hrtimer_get_res,
		.clock_set = do_posix_clock_nosettime,
		.clock_get = [](clockid_t, struct timespec *tp) {
			ktime_get_ts(tp);
			return 0;
		},
	};
	struct posix_clock clock_realtime_coarse = {
		.res = (int)TICK_NSEC,
		.clock_set = do_posix_clock_nosettime,
		.clock_get = coarse_real_get,
		.timer_create = no_timer_create,
		.nsleep = do_posix_clock_nonanosleep,
	};
	// Copied once the record above is complete, so only the reading method differs. Both coarse
	// clocks refuse timers at creation, so the other timer methods can stay empty.
	struct posix_clock clock_monotonic_coarse = clock_realtime_coarse;
	clock_monotonic_coarse.clock_get = coarse_mono_get;
	register_posix_clock(CLOCK_REALTIME, &clock_realtime);
	register_posix_clock(CLOCK_MONOTONIC, &clock_monotonic);
	register_posix_clock(CLOCK_REALTIME_COARSE, &clock_realtime_coarse);
	register_posix_clock(CLOCK_MONOTONIC_COARSE, &clock_monotonic_coarse);
	// SLAB_PANIC stops the boot if the cache cannot be made, so the result needs no check.
	posix_timers_cache = kmem_cache_create("posix_timers_cache", sizeof(struct posix_timer), 0, SLAB_PANIC, nullptr);
	idr_init(&posix_timers_id);
	// The boot task's group record is static: its interval timer is made here.
	hrtimer_init(&init_signals.real_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	init_signals.real_timer.function = it_real_fn;
	return 0;
}
device_initcall(init_posix_timers);
