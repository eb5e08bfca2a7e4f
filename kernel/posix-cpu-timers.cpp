// CPU-time clocks and timers: the profiling (user + system jiffies),
// virtual (user jiffies) and scheduler (run-time nanoseconds) clocks of a
// thread or a process, the POSIX timers and the sleep on them, the process
// interval timers and the CPU-time limits.
//
// Every thread caches one threshold per flavour; the tick compares it with
// the thread's own counters and only takes locks once one is reached. A
// process timer is spread over the threads as shares of the time left, so
// whichever thread runs into its share looks at the whole process.
//
// Lock order: tasklist_lock, then the process's siglock; a timer's it_lock
// is taken before both (the calls on a timer) or after both are dropped
// (the tick firing what it collected).
#include <quarn/posix-timers.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/bug.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/kernel_stat.h>
#include <quarn/pid.h>
#include <quarn/printk.h>
#include <quarn/resource.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/string.h>
#include <quarn/time.h>
#include <quarn/user_ptr.h>
#include <asm/irqflags.h>
#include <asm/thread_info.h>
#include "posix-cpu-timers.h"

namespace {

// At most this many timers leave each list per tick: a burst of expiries
// is spread over ticks instead of lengthening one.
constexpr int maxfire = 20;

// The fixed ids 2 and 3 are the caller's process and thread run time.
clockid_t cpu_clock_id(clockid_t id)
{
	if (id == CLOCK_PROCESS_CPUTIME_ID)
		return MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED);
	if (id == CLOCK_THREAD_CPUTIME_ID)
		return MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED);
	return id;
}

clockid_t timer_clock(const struct posix_timer *timer) { return cpu_clock_id(timer->it_clock); }

u64 timespec_to_sample(clockid_t clock, const struct timespec *ts)
{
	if (CPUCLOCK_WHICH(clock) == CPUCLOCK_SCHED)
		return (u64)ts->tv_sec * NSEC_PER_SEC + (u64)ts->tv_nsec;
	return timespec_to_jiffies(ts);
}

struct timespec sample_to_timespec(clockid_t clock, u64 sample)
{
	if (CPUCLOCK_WHICH(clock) == CPUCLOCK_SCHED)
		return ns_to_timespec((s64)sample);
	struct timespec ts;
	jiffies_to_timespec(sample, &ts);
	return ts;
}

u64 *thread_threshold(struct task_struct *t, int which)
{
	switch (which) {
	case CPUCLOCK_PROF:
		return &t->it_prof_expires;
	case CPUCLOCK_VIRT:
		return &t->it_virt_expires;
	default:
		return &t->it_sched_expires;
	}
}

// A thread's clock; precise adds the run time not yet charged on its CPU.
u64 thread_sample(int which, struct task_struct *t, bool precise)
{
	switch (which) {
	case CPUCLOCK_PROF:
		return t->utime + t->stime;
	case CPUCLOCK_VIRT:
		return t->utime;
	default:
		return precise ? task_sched_runtime(t) : t->se.sum_exec_runtime;
	}
}

struct group_times {
	u64 utime, stime, sched;
	u64 of(int which) const
	{
		switch (which) {
		case CPUCLOCK_PROF:
			return utime + stime;
		case CPUCLOCK_VIRT:
			return utime;
		default:
			return sched;
		}
	}
};

// The process's clocks: the released threads' sums and every live
// thread's counters; precise costs each thread's run-queue lock.
// tasklist_lock and the siglock held.
group_times group_sample(struct task_struct *p, bool precise)
{
	struct signal_struct *sig = p->signal;
	group_times g = {sig->utime, sig->stime, sig->sum_sched_runtime};
	struct task_struct *t = p;
	do {
		g.utime += t->utime;
		g.stime += t->stime;
		g.sched += thread_sample(CPUCLOCK_SCHED, t, precise);
	} while_each_thread(p, t);
	return g;
}

// The clock's task, held: the caller or its leader for pid 0, else a thread
// of the caller's group (thread clock) or a group leader (process clock).
// tasklist_lock held.
struct task_struct *clock_task(clockid_t clock)
{
	int pid = CPUCLOCK_PID(clock);
	if (CPUCLOCK_PERTHREAD(clock)) {
		if (!pid)
			return current;
		struct task_struct *p = find_task_by_vpid(pid);
		return p && same_thread_group(p, current) ? p : nullptr;
	}
	if (!pid)
		return current->group_leader;
	struct task_struct *p = find_task_by_vpid(pid);
	return p && thread_group_leader(p) ? p : nullptr;
}

// The timer's list: its thread's or its process's, by flavour.
struct list_head *timer_head(struct posix_timer *timer)
{
	clockid_t clock = timer_clock(timer);
	struct task_struct *p = timer->it.cpu.task;
	int which = CPUCLOCK_WHICH(clock);
	return CPUCLOCK_PERTHREAD(clock) ? &p->cpu_timers[which] : &p->signal->cpu_timers[which];
}

// Lowers each live thread's threshold for the flavour so that one of them
// notices the process reaching expires. The siglock held.
void process_timer_rebalance(struct task_struct *p, int which, u64 expires, u64 now)
{
	unsigned int n = (unsigned int)atomic_read(&p->signal->live);
	if (!n)
		return;
	u64 left = cpu_timer_share(expires, now, n);
	struct task_struct *t = p;
	do {
		if (!(t->flags & TASK_EXITING))
			cpu_timer_lower(thread_threshold(t, which), thread_sample(which, t, false) + left);
	} while_each_thread(p, t);
}

// Queues a timer in expiry order (equal expiries keep their arrival order)
// and, when it is the first, brings the thresholds down to it.
// tasklist_lock and the siglock held, interrupts off.
void arm_timer(struct posix_timer *timer, u64 now)
{
	struct cpu_timer_list *nt = &timer->it.cpu;
	struct task_struct *p = nt->task;
	clockid_t clock = timer_clock(timer);
	int which = CPUCLOCK_WHICH(clock);
	struct list_head *head = timer_head(timer), *pos = head;
	struct cpu_timer_list *next;
	list_for_each_entry(next, head, entry) {
		if (next->expires > nt->expires)
			break;
		pos = &next->entry;
	}
	list_add(&nt->entry, pos);
	if (pos != head)
		return;
	if (CPUCLOCK_PERTHREAD(clock)) {
		cpu_timer_lower(thread_threshold(p, which), nt->expires);
		return;
	}
	struct signal_struct *sig = p->signal;
	switch (which) {
	case CPUCLOCK_PROF:
		if (sig->it_prof_expires && sig->it_prof_expires <= nt->expires)
			return;
		if (sig->rlim[RLIMIT_CPU].rlim_cur != RLIM_INFINITY &&
		    sig->rlim[RLIMIT_CPU].rlim_cur <= nt->expires / HZ)
			return;
		break;
	case CPUCLOCK_VIRT:
		if (sig->it_virt_expires && sig->it_virt_expires <= nt->expires)
			return;
		break;
	}
	process_timer_rebalance(p, which, nt->expires, now);
}

// The target has exited, not yet reaped: keep what was left of the timer
// as its value, relative, off the lists (the release must not count it
// again), and let go of the task. The siglock held.
void clear_dead_task(struct posix_timer *timer, u64 now)
{
	list_del_init(&timer->it.cpu.entry);
	put_task_struct(timer->it.cpu.task);
	timer->it.cpu.task = nullptr;
	u64 e = timer->it.cpu.expires;
	timer->it.cpu.expires = e > now ? e - now : 0;
}

void bump_cpu_timer(struct posix_timer *timer, u64 now)
{
	timer->it_overrun += (int)cpu_timer_forward(&timer->it.cpu.expires, timer->it.cpu.incr, now);
}

bool notify_none(const struct posix_timer *timer)
{
	return (timer->it_sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE;
}

// it_lock held. A timer without a signal is a sleeper's: it wakes it.
void cpu_timer_fire(struct posix_timer *timer)
{
	if (!timer->sigq) {
		timer->it.cpu.expires = 0;
		wake_up_process(timer->it_process);
	} else if (!timer->it.cpu.incr) {
		(void)posix_timer_event(timer, 0);
		timer->it.cpu.expires = 0;
	} else if (posix_timer_event(timer, ++timer->it_requeue_pending)) {
		// Not queued (ignored): nothing will be dequeued to re-arm it.
		posix_cpu_timer_schedule(timer);
	}
}

// Moves up to maxfire due timers of each list onto firing; returns the
// first expiry left on each (0 for none).
void collect_expired(struct list_head lists[3], const u64 now[3], u64 next[3], struct list_head *firing)
{
	for (int which = 0; which < 3; which++) {
		next[which] = 0;
		for (int n = 0; !list_empty(&lists[which]); n++) {
			auto *t = list_first_entry(&lists[which], struct cpu_timer_list, entry);
			if (n == maxfire || t->expires > now[which]) {
				next[which] = t->expires;
				break;
			}
			t->firing = 1;
			list_move_tail(&t->entry, firing);
		}
	}
}

void check_thread_timers(struct task_struct *tsk, struct list_head *firing)
{
	const u64 now[3] = {tsk->utime + tsk->stime, tsk->utime, tsk->se.sum_exec_runtime};
	u64 next[3];
	collect_expired(tsk->cpu_timers, now, next, firing);
	tsk->it_prof_expires = next[CPUCLOCK_PROF];
	tsk->it_virt_expires = next[CPUCLOCK_VIRT];
	tsk->it_sched_expires = next[CPUCLOCK_SCHED];
}

// RLIMIT_RTTIME, in microseconds, against the ticks a real-time thread ran
// without sleeping; past the soft limit one SIGXCPU per second more.
void check_rt_watchdog(struct task_struct *tsk)
{
	struct rlimit *lim = &tsk->signal->rlim[RLIMIT_RTTIME];
	if (lim->rlim_cur == RLIM_INFINITY)
		return;
	if (lim->rlim_max != RLIM_INFINITY && tsk->rt.timeout > DIV_ROUND_UP(lim->rlim_max, USEC_PER_SEC / HZ)) {
		(void)__group_send_sig_info(SIGKILL, SEND_SIG_PRIV, tsk);
		return;
	}
	if (tsk->rt.timeout > DIV_ROUND_UP(lim->rlim_cur, USEC_PER_SEC / HZ)) {
		// Never past the hard limit: the pair stays one setrlimit accepts.
		if (lim->rlim_cur < lim->rlim_max)
			lim->rlim_cur = min(lim->rlim_cur + USEC_PER_SEC, lim->rlim_max);
		printk(KERN_INFO "RT Watchdog Timeout: %s[%d]\n", tsk->comm, tsk->pid);
		(void)__group_send_sig_info(SIGXCPU, SEND_SIG_PRIV, tsk);
	}
}

// One process interval timer: due at the sample, it reloads from the
// sample and signals; what stays armed joins the flavour's next expiry.
void check_itimer(struct task_struct *tsk, u64 *expires, u64 incr, u64 now, int sig, u64 *next)
{
	if (!*expires)
		return;
	if (now >= *expires) {
		*expires = incr ? now + incr : 0;
		(void)__group_send_sig_info(sig, SEND_SIG_PRIV, tsk);
	}
	if (*expires)
		cpu_timer_lower(next, *expires);
}

void check_process_timers(struct task_struct *tsk, struct list_head *firing)
{
	struct signal_struct *sig = tsk->signal;
	struct rlimit *cpu = &sig->rlim[RLIMIT_CPU];
	if (list_empty(&sig->cpu_timers[0]) && list_empty(&sig->cpu_timers[1]) && list_empty(&sig->cpu_timers[2]) &&
	    !sig->it_prof_expires && !sig->it_virt_expires && cpu->rlim_cur == RLIM_INFINITY)
		return;
	group_times g = group_sample(tsk, false);
	const u64 now[3] = {g.of(CPUCLOCK_PROF), g.of(CPUCLOCK_VIRT), g.of(CPUCLOCK_SCHED)};
	u64 next[3];
	collect_expired(sig->cpu_timers, now, next, firing);
	check_itimer(tsk, &sig->it_prof_expires, sig->it_prof_incr, now[CPUCLOCK_PROF], SIGPROF, &next[CPUCLOCK_PROF]);
	check_itimer(tsk, &sig->it_virt_expires, sig->it_virt_incr, now[CPUCLOCK_VIRT], SIGVTALRM,
		     &next[CPUCLOCK_VIRT]);
	if (cpu->rlim_cur != RLIM_INFINITY) {
		// The limits are seconds of profiling time; raised and read here
		// under the siglock, as the tick cannot take the leader's alloc_lock.
		u64 secs = now[CPUCLOCK_PROF] / HZ;
		if (secs >= cpu->rlim_max) {
			(void)__group_send_sig_info(SIGKILL, SEND_SIG_PRIV, tsk);
			return;
		}
		if (secs >= cpu->rlim_cur) {
			(void)__group_send_sig_info(SIGXCPU, SEND_SIG_PRIV, tsk);
			if (cpu->rlim_cur < cpu->rlim_max)
				cpu->rlim_cur++;
		}
		cpu_timer_lower(&next[CPUCLOCK_PROF], cpu->rlim_cur * HZ);
	}
	for (int which = 0; which < 3; which++)
		if (next[which])
			process_timer_rebalance(tsk, which, next[which], now[which]);
}

// The timer's target while it can still be sampled: null once it was
// reaped, the reference then dropped. Its release took the timer off the
// lists with the time that was left, which stays the timer's value.
// tasklist_lock held.
struct task_struct *live_target(struct posix_timer *timer)
{
	struct task_struct *p = timer->it.cpu.task;
	if (!p->signal) {
		put_task_struct(p);
		timer->it.cpu.task = nullptr;
		return nullptr;
	}
	return p;
}

// The sample of the timer's clock; true when the thread or the whole
// process has exited, so that the timer can never fire again.
// tasklist_lock and the siglock held.
bool timer_sample(struct posix_timer *timer, u64 *now)
{
	clockid_t clock = timer_clock(timer);
	struct task_struct *p = timer->it.cpu.task;
	if (CPUCLOCK_PERTHREAD(clock)) {
		*now = thread_sample(CPUCLOCK_WHICH(clock), p, true);
		return p->exit_state != 0;
	}
	int which = CPUCLOCK_WHICH(clock);
	*now = group_sample(p, which == CPUCLOCK_SCHED).of(which);
	return p->exit_state && thread_group_empty(p);
}

} // namespace

extern "C" {

static int check_clock(clockid_t which_clock)
{
	if (CPUCLOCK_WHICH(which_clock) >= CPUCLOCK_MAX)
		return -EINVAL;
	if (!CPUCLOCK_PID(which_clock))
		return 0;
	read_lock_guard<irq_mode::save> g(tasklist_lock);
	return clock_task(which_clock) ? 0 : -EINVAL;
}

int posix_cpu_clock_getres(clockid_t which_clock, struct timespec *tp)
{
	which_clock = cpu_clock_id(which_clock);
	if (int err = check_clock(which_clock); err)
		return err;
	tp->tv_sec = 0;
	tp->tv_nsec = CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED ? 1 : NSEC_PER_SEC / HZ;
	return 0;
}

int posix_cpu_clock_set(clockid_t which_clock, struct timespec *tp)
{
	if (int err = check_clock(cpu_clock_id(which_clock)); err)
		return err;
	return -EPERM;
}

int posix_cpu_clock_get(clockid_t which_clock, struct timespec *tp)
{
	which_clock = cpu_clock_id(which_clock);
	int which = CPUCLOCK_WHICH(which_clock);
	if (which >= CPUCLOCK_MAX)
		return -EINVAL;
	u64 sample;
	if (CPUCLOCK_PERTHREAD(which_clock) && !CPUCLOCK_PID(which_clock)) {
		sample = thread_sample(which, current, true);
	} else {
		read_lock_guard<irq_mode::save> g(tasklist_lock);
		struct task_struct *p = clock_task(which_clock);
		if (!p || !p->signal)
			return -EINVAL;
		if (CPUCLOCK_PERTHREAD(which_clock)) {
			sample = thread_sample(which, p, true);
		} else {
			irqs_off_guard s(p->sighand->siglock);
			sample = group_sample(p, which == CPUCLOCK_SCHED).of(which);
		}
	}
	*tp = sample_to_timespec(which_clock, sample);
	return 0;
}

int posix_cpu_timer_create(struct posix_timer *timer)
{
	clockid_t clock = timer_clock(timer);
	if (CPUCLOCK_WHICH(clock) >= CPUCLOCK_MAX)
		return -EINVAL;
	// A timer made on id 2 or 3 is then one of the CPU-time clocks it
	// stands for, and every later call on it comes here.
	timer->it_clock = clock;
	INIT_LIST_HEAD(&timer->it.cpu.entry);
	timer->it.cpu.expires = timer->it.cpu.incr = 0;
	timer->it.cpu.firing = 0;
	read_lock_guard<irq_mode::save> g(tasklist_lock);
	struct task_struct *p = clock_task(clock);
	timer->it.cpu.task = p;
	if (!p)
		return -EINVAL;
	get_task_struct(p);
	return 0;
}

int posix_cpu_timer_del(struct posix_timer *timer)
{
	struct task_struct *p = timer->it.cpu.task;
	if (!p)
		return 0;
	{
		read_lock_guard<irq_mode::save> g(tasklist_lock);
		// A reaped target took the timer off its list at exit.
		if (p->signal) {
			irqs_off_guard s(p->sighand->siglock);
			if (timer->it.cpu.firing)
				return TIMER_RETRY;
			list_del_init(&timer->it.cpu.entry);
		}
	}
	timer->it.cpu.task = nullptr;
	put_task_struct(p);
	return 0;
}

int posix_cpu_timer_set(struct posix_timer *timer, int flags, struct itimerspec *nw, struct itimerspec *old)
{
	clockid_t clock = timer_clock(timer);
	if (!timer->it.cpu.task)
		return -ESRCH;
	u64 new_expires = timespec_to_sample(clock, &nw->it_value);
	u64 now;
	bool due;
	{
		read_lock_guard<irq_mode::save> g(tasklist_lock);
		struct task_struct *p = timer->it.cpu.task;
		if (!p->signal) {
			g.unlock();
			put_task_struct(p);
			timer->it.cpu.task = nullptr;
			return -ESRCH;
		}
		irqs_off_guard s(p->sighand->siglock);
		u64 old_expires = timer->it.cpu.expires;
		int ret = 0;
		if (timer->it.cpu.firing) {
			// The tick holds it on its firing list: that expiry is
			// reported as an overrun, and the caller comes back.
			timer->it.cpu.firing = -1;
			ret = TIMER_RETRY;
		} else {
			list_del_init(&timer->it.cpu.entry);
		}
		(void)timer_sample(timer, &now);
		if (old) {
			old->it_value = {};
			if (old_expires) {
				bump_cpu_timer(timer, now);
				if (now < timer->it.cpu.expires)
					old->it_value = sample_to_timespec(clock, timer->it.cpu.expires - now);
				else
					old->it_value = {0, 1};
			}
			old->it_interval = sample_to_timespec(clock, timer->it.cpu.incr);
		}
		if (ret)
			return ret;
		if (new_expires && !(flags & TIMER_ABSTIME))
			new_expires += now;
		timer->it.cpu.expires = new_expires;
		due = new_expires && !notify_none(timer) && new_expires <= now;
		if (new_expires && !notify_none(timer) && now < new_expires)
			arm_timer(timer, now);
	}
	timer->it.cpu.incr = timespec_to_sample(clock, &nw->it_interval);
	// A new generation: a signal still queued from the old setting no
	// longer re-arms the timer.
	timer->it_requeue_pending = (timer->it_requeue_pending + 2) & ~1;
	timer->it_overrun_last = 0;
	timer->it_overrun = -1;
	// Already passed: it fires now even if the clock never advances again.
	if (due)
		cpu_timer_fire(timer);
	return 0;
}

void posix_cpu_timer_get(struct posix_timer *timer, struct itimerspec *itp)
{
	clockid_t clock = timer_clock(timer);
	itp->it_interval = sample_to_timespec(clock, timer->it.cpu.incr);
	itp->it_value = {};
	if (!timer->it.cpu.expires)
		return;
	read_lock_guard<irq_mode::save> g(tasklist_lock);
	struct task_struct *p = timer->it.cpu.task ? live_target(timer) : nullptr;
	if (!p) {
		// The value left when its task died.
		itp->it_value = sample_to_timespec(clock, timer->it.cpu.expires);
		return;
	}
	irqs_off_guard s(p->sighand->siglock);
	u64 now;
	if (timer_sample(timer, &now)) {
		clear_dead_task(timer, now);
		itp->it_value = sample_to_timespec(clock, timer->it.cpu.expires);
		return;
	}
	if (notify_none(timer)) {
		// Never armed: its expiries are only counted here.
		if (!timer->it.cpu.incr && timer->it.cpu.expires <= now) {
			timer->it.cpu.expires = 0;
			return;
		}
		bump_cpu_timer(timer, now);
	} else if (timer->it.cpu.incr && list_empty(&timer->it.cpu.entry) && !timer->it.cpu.firing) {
		// Fired and waiting for its signal to be taken: the periods since
		// count as overruns. An armed one is not moved, or its list
		// would lose its order.
		bump_cpu_timer(timer, now);
	}
	if (now < timer->it.cpu.expires)
		itp->it_value = sample_to_timespec(clock, timer->it.cpu.expires - now);
	else
		itp->it_value = {0, 1}; // due, not fired yet
}

void posix_cpu_timer_schedule(struct posix_timer *timer)
{
	if (timer->it.cpu.task) {
		read_lock_guard<irq_mode::save> g(tasklist_lock);
		struct task_struct *p = live_target(timer);
		if (!p) {
			timer->it.cpu.expires = 0;
		} else {
			irqs_off_guard s(p->sighand->siglock);
			u64 now;
			bool dead = timer_sample(timer, &now);
			bump_cpu_timer(timer, now);
			if (dead)
				clear_dead_task(timer, now);
			else
				arm_timer(timer, now);
		}
	}
	timer->it_overrun_last = timer->it_overrun;
	timer->it_overrun = -1;
	++timer->it_requeue_pending;
}

// Called by setitimer with the tasklist_lock and the siglock held: *newval
// is relative and becomes absolute, *oldval absolute and becomes what was
// left. Without oldval (the RLIMIT_CPU change) *newval is already absolute.
void set_process_cpu_timer(struct task_struct *tsk, unsigned int clock_idx, u64 *newval, u64 *oldval)
{
	BUG_ON(clock_idx == CPUCLOCK_SCHED);
	u64 now = group_sample(tsk, false).of((int)clock_idx);
	if (oldval) {
		if (*oldval)
			*oldval = *oldval <= now ? 1 : *oldval - now;
		if (!*newval)
			return;
		*newval += now;
		// The CPU limit comes first: its check is already there.
		if (tsk->signal->rlim[RLIMIT_CPU].rlim_cur < *newval / HZ)
			return;
	}
	struct list_head *head = &tsk->signal->cpu_timers[clock_idx];
	if (list_empty(head) || list_first_entry(head, struct cpu_timer_list, entry)->expires >= *newval)
		process_timer_rebalance(tsk, (int)clock_idx, *newval, now);
}

// Enforced from the tick that reaches it, unless the profiling timer's
// earlier expiry already brings the check there.
void update_rlimit_cpu(unsigned long rlim_new)
{
	read_lock_guard<irq_mode::save> g(tasklist_lock);
	irqs_off_guard s(current->sighand->siglock);
	struct signal_struct *sig = current->signal;
	u64 expires = (u64)rlim_new * HZ;
	if (!sig->it_prof_expires || sig->it_prof_expires / HZ >= rlim_new)
		set_process_cpu_timer(current, CPUCLOCK_PROF, &expires, nullptr);
}

void run_posix_cpu_timers(struct task_struct *tsk)
{
	BUG_ON(!irqs_disabled());
	u64 prof = tsk->utime + tsk->stime;
	if ((!tsk->it_prof_expires || tsk->it_prof_expires > prof) &&
	    (!tsk->it_virt_expires || tsk->it_virt_expires > tsk->utime) &&
	    (!tsk->it_sched_expires || tsk->it_sched_expires > tsk->se.sum_exec_runtime))
		return;
	LIST_HEAD(firing);
	{
		read_lock_guard<irq_mode::unchanged> g(tasklist_lock);
		if (tsk->signal) {
			irqs_off_guard s(tsk->sighand->siglock);
			check_thread_timers(tsk, &firing);
			check_rt_watchdog(tsk);
			check_process_timers(tsk, &firing);
		}
	}
	// Fired with only it_lock, which set and delete hold while they look
	// at firing.
	struct cpu_timer_list *t, *next;
	list_for_each_entry_safe(t, next, &firing, entry) {
		auto *timer = container_of(t, struct posix_timer, it.cpu);
		irqs_off_guard s(timer->it_lock);
		list_del_init(&t->entry);
		int was = t->firing;
		t->firing = 0;
		// -1: a reset met the firing and counted it as an overrun.
		if (was >= 0)
			cpu_timer_fire(timer);
	}
}

// At a thread's release: its timers leave the lists with what was left.
static void cleanup_timers(struct list_head lists[3], const u64 now[3])
{
	for (int which = 0; which < 3; which++) {
		struct cpu_timer_list *t, *next;
		list_for_each_entry_safe(t, next, &lists[which], entry) {
			list_del_init(&t->entry);
			t->expires = t->expires > now[which] ? t->expires - now[which] : 0;
		}
	}
}

void posix_cpu_timers_exit(struct task_struct *tsk)
{
	const u64 now[3] = {tsk->utime + tsk->stime, tsk->utime, tsk->se.sum_exec_runtime};
	cleanup_timers(tsk->cpu_timers, now);
}

// The last thread: the others' times are in the signal record already.
void posix_cpu_timers_exit_group(struct task_struct *tsk)
{
	struct signal_struct *sig = tsk->signal;
	const u64 now[3] = {tsk->utime + tsk->stime + sig->utime + sig->stime, tsk->utime + sig->utime,
			    tsk->se.sum_exec_runtime + sig->sum_sched_runtime};
	cleanup_timers(sig->cpu_timers, now);
}

// The sleeper's own timer, on its stack: it has no signal, and firing wakes
// the sleeper. Returns 0 once the time is reached, -ERESTART_RESTARTBLOCK
// when a signal came first (*rqtp then holds the absolute end, it the
// time left), or the create's error.
static int do_cpu_nanosleep(clockid_t which_clock, int flags, struct timespec *rqtp, struct itimerspec *it)
{
	struct posix_timer timer = {};
	irq_spin_lock_init(&timer.it_lock);
	timer.it_clock = which_clock;
	timer.it_overrun = -1;
	if (int err = posix_cpu_timer_create(&timer); err)
		return err;
	timer.it_process = current;
	*it = {};
	it->it_value = *rqtp;
	int ret;
	spin_lock_irq(&timer.it_lock);
	ret = posix_cpu_timer_set(&timer, flags, it, nullptr);
	while (!ret && !signal_pending(current)) {
		if (!timer.it.cpu.expires)
			break; // fired
		__set_current_state(TASK_INTERRUPTIBLE);
		spin_unlock_irq(&timer.it_lock);
		schedule();
		spin_lock_irq(&timer.it_lock);
	}
	if (!ret && timer.it.cpu.expires) {
		// Interrupted: disarm, learning the time left. The timer lives on
		// this stack, so it must be off the tick's firing list too.
		*rqtp = sample_to_timespec(which_clock, timer.it.cpu.expires);
		struct itimerspec zero = {};
		while ((ret = posix_cpu_timer_set(&timer, 0, &zero, it)) == TIMER_RETRY) {
			spin_unlock_irq(&timer.it_lock);
			cpu_relax();
			spin_lock_irq(&timer.it_lock);
		}
		ret = (it->it_value.tv_sec | it->it_value.tv_nsec) ? -ERESTART_RESTARTBLOCK : 0;
	}
	while (posix_cpu_timer_del(&timer) == TIMER_RETRY) {
		spin_unlock_irq(&timer.it_lock);
		cpu_relax();
		spin_lock_irq(&timer.it_lock);
	}
	spin_unlock_irq(&timer.it_lock);
	return ret;
}

// Stores the restart of an interrupted relative sleep: it ends when this
// one would have.
static long cpu_sleep_interrupted(clockid_t which_clock, const struct timespec *end, const struct itimerspec *it,
				  user_out<struct timespec> rmtp)
{
	if (!rmtp.is_null()) {
		if (int err = copy_to(rmtp, &it->it_value); err)
			return err;
	}
	struct restart_block *restart = &current_thread_info()->restart_block;
	restart->fn = posix_cpu_nsleep_restart;
	restart->arg0 = (unsigned long)which_clock;
	restart->arg1 = rmtp.addr();
	restart->arg2 = (unsigned long)end->tv_sec;
	restart->arg3 = (unsigned long)end->tv_nsec;
	return -ERESTART_RESTARTBLOCK;
}

int posix_cpu_nsleep(clockid_t which_clock, int flags, struct timespec *rqtp, user_out<struct timespec> rmtp)
{
	which_clock = cpu_clock_id(which_clock);
	// The caller's own thread clock stands still while it sleeps.
	if (CPUCLOCK_PERTHREAD(which_clock) &&
	    (!CPUCLOCK_PID(which_clock) || CPUCLOCK_PID(which_clock) == current->pid))
		return -EINVAL;
	struct timespec end = *rqtp;
	struct itimerspec it;
	int err = do_cpu_nanosleep(which_clock, flags, &end, &it);
	if (err != -ERESTART_RESTARTBLOCK)
		return err;
	if (flags & TIMER_ABSTIME)
		return -ERESTARTNOHAND;
	return (int)cpu_sleep_interrupted(which_clock, &end, &it, rmtp);
}

long posix_cpu_nsleep_restart(struct restart_block *restart_block)
{
	clockid_t which_clock = (clockid_t)restart_block->arg0;
	// The restart block keeps where the time left goes as a number.
	const user_out<struct timespec> rmtp((struct timespec *)restart_block->arg1);
	struct timespec end = {(long)restart_block->arg2, (long)restart_block->arg3};
	restart_block->fn = no_restart_syscall;
	struct itimerspec it;
	int err = do_cpu_nanosleep(which_clock, TIMER_ABSTIME, &end, &it);
	if (err != -ERESTART_RESTARTBLOCK)
		return err;
	return cpu_sleep_interrupted(which_clock, &end, &it, rmtp);
}

} // extern "C"

// Ids 2 and 3, the caller's process and thread run time, in the clock table.
static int __init init_posix_cpu_timers(void)
{
	struct posix_clock cpu_clock = {
		.clock_getres = posix_cpu_clock_getres,
		.clock_set = posix_cpu_clock_set,
		.clock_get = posix_cpu_clock_get,
		.timer_create = posix_cpu_timer_create,
		.nsleep = posix_cpu_nsleep,
		.nsleep_restart = posix_cpu_nsleep_restart,
		.timer_set = posix_cpu_timer_set,
		.timer_del = posix_cpu_timer_del,
		.timer_get = posix_cpu_timer_get,
	};
	register_posix_clock(CLOCK_PROCESS_CPUTIME_ID, &cpu_clock);
	register_posix_clock(CLOCK_THREAD_CPUTIME_ID, &cpu_clock);
	return 0;
}
device_initcall(init_posix_cpu_timers);
